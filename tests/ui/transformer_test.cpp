/*
 * Checks the kinds of TYOXTransformer, from a plain edit box to a collapsible panel, by comparing
 * geometry, colours and callbacks with worked values. Tests build a control through the fixture,
 * act on it by pointer, key or direct call, then move the driven clock and read the result at an
 * exact moment. Heights change in steps of 38 ms. Two globals tie controls together: FocusManager,
 * through which opening one drop-down closes another, and HeightAnimationQueue, in which the
 * animation at the front runs while the others wait. Button flags and the theme are set before
 * SetKind, which builds the parts.
 */
#include <QGuiApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>
#include <memory>
#include <vector>

#include "kit_fixture.h"
#include "platform/gui/form.h"
#include "platform/gui/resources.h"
#include "ui/bevel.h"
#include "ui/button.h"
#include "ui/focus.h"
#include "ui/scrollbar.h"
#include "ui/sprites.h"
#include "ui/transformer.h"
#include "ui/window.h"

namespace nelvo::ui {
namespace {

namespace tk = transformer_kind;
namespace gt = gui::testing;

// Loads the expected picture from the same resource store and at the same device pixel ratio as
// the running application, so that it can be compared with a control's bitmap. Without an
// application the ratio is 1.
QImage skin(const std::u16string& name) {
  const qreal dpr = qGuiApp != nullptr ? qGuiApp->devicePixelRatio() : 1.0;
  return gui::Resources::instance().image(name, dpr);
}

// Numbering starts at 1, so row index 2 carries "item 3".
std::vector<WideString> numbered(int n) {
  std::vector<WideString> v;
  for (int i = 1; i <= n; ++i) v.push_back(u"item " + utf8_to_wide(std::to_string(i)));
  return v;
}

// A 400 x 400 kit window with transformers 200 wide, at x 20.
class TransformerTest : public KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    form = std::make_unique<TNelvo2DForm>();
    form->set_bounds(0, 0, 400, 400);
    form->show();
  }
  void TearDown() override {
    form.reset();
    KitTest::TearDown();
  }
  // The theme is written before SetKind so that the parts are built with it. The height of 100
  // holds for kinds without a height of their own, such as panel and memo; a drop-down, for
  // example, becomes 19 high. With None, SetKind is not called and the control stays as
  // constructed.
  TYOXTransformer* make(TTransformerKind kind, float y = 20, std::uint8_t theme = 1) {
    auto* t = new TYOXTransformer(form.get());
    SetControlParent(t, form.get());
    t->set_bounds(20, y, 200, 100);
    t->Theme = theme;
    if (kind != tk::None) t->SetKind(kind);
    return t;
  }
  // A drop-down whose list is filled with `n` items.
  TYOXTransformer* drop_down(int n, float y = 20, std::uint8_t theme = 1) {
    TYOXTransformer* t = make(tk::DropDown, y, theme);
    // A drop-down already owns a list when it asks for items, so the handler may assign through
    // the pointer.
    t->OnFillList = [n](std::unique_ptr<TStringList>& items) { *items = numbered(n); };
    return t;
  }
  // A list of `kind` whose list is filled with `n` items.
  TYOXTransformer* listed(TTransformerKind kind, int n, float y) {
    TYOXTransformer* t = make(kind, y);
    // Search boxes start with a null list, so this handler puts a new one in place; writing
    // through the pointer, as drop_down does, would dereference null.
    t->OnFillList = [n](std::unique_ptr<TStringList>& items) { items = std::make_unique<TStringList>(numbered(n)); };
    return t;
  }
  // Heights seen at each 38 ms step until the animation ends.
  std::vector<float> heights_until_done(TYOXTransformer* t) {
    std::vector<float> seen;
    // HeightTimer goes null when the animation ends, so the last value is the final height, and
    // the result is empty if nothing was running. The limit of 40 steps, 1520 ms, keeps a
    // never-ending animation from hanging the test.
    for (int i = 0; i < 40 && t->HeightTimer != nullptr; ++i) {
      clock.advance(38);
      seen.push_back(t->height());
    }
    return seen;
  }

  std::unique_ptr<TNelvo2DForm> form;
};

// ---- Kinds and parts

TEST_F(TransformerTest, NewControlHasNoPartsAndEmptyText) {
  TYOXTransformer* t = make(tk::None);
  EXPECT_TRUE(t->Parts.Empty());
  EXPECT_EQ(t->Kind, tk::None);
  // A layout pass over a control without parts must cope with finding nothing and must not create
  // anything.
  t->LayoutParts(t);
  EXPECT_TRUE(t->children().empty());
  EXPECT_EQ(t->GetText(), u"");
  EXPECT_EQ(t->GetInteger(), 0);
  EXPECT_EQ(t->Theme, 1);
  EXPECT_EQ(t->VisibleRows, 6);
  EXPECT_EQ(t->ExpandedHeight, 2);
  EXPECT_TRUE(t->Interactive);
  EXPECT_TRUE(t->UseAnimationQueue);
}

// Each row lists which parts a kind must and must not have, tested by null pointers. For frame,
// shadow and slider the first piece stands for the whole set. Panel and memo keep the height of
// 100 given by make, while the other kinds set their own.
TEST_F(TransformerTest, EachKindBuildsItsPartsAndHeight) {
  using P = TTransformerPart;
  struct Case {
    TTransformerKind kind;
    float height;
    bool edit, memo, surface, scroll, frame, list_glow, slider, items;
  } cases[] = {
      {tk::Edit, 19, true, false, false, false, true, false, false, false},
      {tk::DropDown, 19, true, false, true, true, true, true, false, true},
      {tk::Search, 19, true, false, true, true, true, true, false, false},
      {tk::LargeSearch, 23, true, false, true, true, true, true, false, false},
      {tk::PathBar, 23, true, false, true, true, true, true, false, false},
      {tk::Panel, 100, false, false, true, true, true, false, false, false},
      {tk::Memo, 100, false, true, false, true, true, false, false, false},
      {tk::Collapsible, 2, false, false, true, false, false, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    TYOXTransformer* t = make(c.kind);
    EXPECT_EQ(t->Kind, c.kind);
    EXPECT_FLOAT_EQ(t->height(), c.height);
    EXPECT_EQ(t->Edit != nullptr, c.edit);
    EXPECT_EQ(t->Memo != nullptr, c.memo);
    EXPECT_EQ(t->EditBox != nullptr, c.edit || c.memo);
    EXPECT_EQ(t->Parts.Has(P::EditBox), c.edit || c.memo);
    EXPECT_EQ(t->Surface != nullptr, c.surface);
    EXPECT_EQ(t->ScrollBar != nullptr, c.scroll);
    EXPECT_EQ(t->FramePieces[0] != nullptr, c.frame);
    EXPECT_EQ(t->ShadowPieces[0] != nullptr, c.frame);
    EXPECT_EQ(t->BottomGlow != nullptr, c.frame);
    EXPECT_EQ(t->ListGlow != nullptr, c.list_glow);
    if (t->ListGlow != nullptr) {
      EXPECT_FALSE(t->ListGlow->visible());
    }
    EXPECT_EQ(t->SliderPieces[0] != nullptr, c.slider);
    EXPECT_EQ(t->Bevel != nullptr, c.slider);
    EXPECT_EQ(t->Items != nullptr, c.items);
    EXPECT_EQ(t->Parts.Has(P::PathStrip), c.kind == tk::PathBar);
    EXPECT_EQ(t->Parts.Has(P::NoHandCursor), c.kind == tk::Panel);
    EXPECT_EQ(t->ArrowButton != nullptr, c.kind == tk::DropDown) << "only kind 2 always has its arrow";
    delete t;
  }
}

// 9 is none of the kinds, and SetKind must leave the control empty.
TEST_F(TransformerTest, UnknownKindBuildsNothing) {
  TYOXTransformer* t = make(9);
  EXPECT_TRUE(t->Parts.Empty());
  EXPECT_TRUE(t->children().empty());
}

// OnReset is raised by every change of kind and once more by the destructor: Edit, Edit, Panel,
// None and the delete make 5. A rebuild keeps nothing, so text entered before is lost.
TEST_F(TransformerTest, SetKindAgainRebuildsFromNothingAndRaisesOnReset) {
  TYOXTransformer* t = make(tk::None);
  int resets = 0;
  t->OnReset = [&](gui::Object* sender) {
    EXPECT_EQ(sender, t);
    ++resets;
  };
  // Counted after the control itself exists, so reaching the same number again with kind None
  // shows that the parts of all the kinds in between were freed.
  const auto before = gui::Object::live_count();
  t->SetKind(tk::Edit);
  t->SetText(u"kept?");
  t->SetKind(tk::Edit);
  EXPECT_EQ(resets, 2);
  EXPECT_EQ(t->GetText(), u"") << "a rebuilt field starts empty";
  t->SetKind(tk::Panel);
  EXPECT_EQ(resets, 3);
  EXPECT_EQ(t->Edit, nullptr);
  EXPECT_EQ(t->DisplayLabel, nullptr);
  EXPECT_EQ(t->Placeholder, nullptr);
  for (gui::Object* o : t->children()) EXPECT_EQ(dynamic_cast<gui::Label*>(o), nullptr) << "stale label";
  t->SetKind(tk::None);
  EXPECT_EQ(gui::Object::live_count(), before) << "every part freed";
  delete t;
  EXPECT_EQ(resets, 5) << "destruction raises OnReset too";
}

TEST_F(TransformerTest, CollapsibleStartsTwoHighWithOnlyTheBevel) {
  for (std::uint8_t theme : {0, 1}) {
    TYOXTransformer* t = make(tk::Collapsible, 20, theme);
    EXPECT_FLOAT_EQ(t->height(), 2);
    ASSERT_NE(t->Bevel, nullptr);
    EXPECT_TRUE(t->Bevel->visible());
    EXPECT_FLOAT_EQ(t->Bevel->width(), 200);
    for (gui::Image* p : t->SliderPieces) EXPECT_FALSE(p->visible());
    EXPECT_FALSE(t->clip_children());
    EXPECT_EQ(t->SurfaceColour, theme == 0 ? 0xFF000000u : 0xFFFFFFFFu);
    EXPECT_EQ(t->SliderPieces[TYOXTransformer::SlMiddle]->bitmap(),
              skin(theme == 0 ? u"slider_black_middle" : u"slider_white_middle"));
    delete t;
  }
}

// ---- Frames, shadow and theme

TEST_F(TransformerTest, FrameShadowAndGlowsFollowTheSize) {
  TYOXTransformer* t = make(tk::Search);
  t->set_size(200, 60);
  struct Piece {
    gui::Control* c;
    QRectF want;
  } pieces[] = {
      {t->FramePieces[TYOXTransformer::FrTopRight], {192, 0, 8, 8}},
      {t->FramePieces[TYOXTransformer::FrBottomLeft], {0, 52, 8, 8}},
      {t->FramePieces[TYOXTransformer::FrTop], {7, 0, 186, 8}},
      {t->FramePieces[TYOXTransformer::FrMiddle], {0, 7, 200, 46}},
      {t->ShadowPieces[TYOXTransformer::ShTopLeftHalf], {8, 0, 91, 8}},
      {t->ShadowPieces[TYOXTransformer::ShTopRightHalf], {101, 0, 91, 8}},
      {t->ShadowPieces[TYOXTransformer::ShTopMiddle], {99, 0, 2, 8}},
      {t->ShadowPieces[TYOXTransformer::ShRight], {192, 8, 8, 44}},
      {t->ShadowPieces[TYOXTransformer::ShBottomMiddle], {8, 52, 184, 8}},
      {t->BottomGlow, {0, 52, 200, 8}},
      {t->ListGlow, {0, 11, 200, 8}},
  };
  for (const auto& p : pieces) {
    EXPECT_EQ(QRectF(p.c->position(), QSizeF(p.c->width(), p.c->height())), p.want);
  }
  // The shadow and then the bottom glow lie on top of everything.
  const auto& kids = t->children();
  EXPECT_EQ(kids.back(), t->BottomGlow);
  EXPECT_EQ(kids[kids.size() - 2], t->ShadowPieces[TYOXTransformer::ShBottomMiddle]);
}

// SetTheme on a finished control must reload the shadow pictures and recolour the surface in
// place. The second half makes the same call through the base class, so it also checks that the
// call reaches this class.
TEST_F(TransformerTest, ThemeZeroIsBlackAndOneIsWhite) {
  TYOXTransformer* t = make(tk::Panel);
  struct Case {
    std::uint8_t theme;
    const char16_t* shadow;
    std::uint32_t colour;
  } cases[] = {{0, u"left_black_shadow", 0xFF000000}, {1, u"left_white_shadow", 0xFFFFFFFF}};
  for (const auto& c : cases) {
    t->SetTheme(c.theme);
    EXPECT_EQ(t->Theme, c.theme);
    EXPECT_EQ(t->ShadowPieces[TYOXTransformer::ShLeft]->bitmap(), skin(c.shadow));
    EXPECT_EQ(t->ShadowPieces[TYOXTransformer::ShLeft]->wrap_mode(), gui::WrapMode::stretch);
    EXPECT_EQ(t->SurfaceColour, c.colour);
    EXPECT_EQ(t->Surface->fill().rgba(), c.colour);
  }
  // The window's styler reaches it through the seam.
  KitTransformerSeam* seam = t;
  seam->SetTheme(0);
  EXPECT_EQ(t->Theme, 0);
  EXPECT_EQ(seam->TransformerKind(), tk::Panel);
}

// ---- Edit box layout

TEST_F(TransformerTest, EditBoxLayoutByKindAndButtons) {
  struct Case {
    TTransformerKind kind;
    bool eye, arrow, reload;
    QRectF box;
    QRectF button;  // the one button, if any
    float font;
  } cases[] = {
      {tk::Edit, false, false, false, {2, 1, 196, 17}, {}, 12},
      {tk::Edit, true, false, false, {2, 1, 172, 17}, {176, 5, 16, 10}, 12},
      {tk::DropDown, false, false, false, {2, 1, 175, 17}, {183, 3, 13, 14}, 12},
      {tk::Search, false, false, false, {2, 1, 196, 17}, {}, 12},
      {tk::Search, false, true, false, {2, 1, 174, 17}, {182, 3, 14, 14}, 12},
      {tk::LargeSearch, false, true, false, {2, 1, 174, 21}, {180, 4, 14, 14}, 15},
      {tk::LargeSearch, false, false, false, {2, 1, 196, 21}, {}, 15},
      {tk::Memo, false, false, false, {2, 2, 196, 96}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.kind) << " eye " << c.eye << " arrow " << c.arrow);
    auto* t = new TYOXTransformer(form.get());
    SetControlParent(t, form.get());
    t->set_bounds(20, 20, 200, 100);
    t->WithEyeButton = c.eye;
    t->WithArrowButton = c.arrow;
    t->WithReloadButton = c.reload;
    t->SetKind(c.kind);
    const QRectF box(t->EditBox->position(), QSizeF(t->EditBox->width(), t->EditBox->height()));
    EXPECT_EQ(box, c.box);
    TYOXAdvancedButton* b = t->EyeButton != nullptr ? t->EyeButton : t->ArrowButton;
    if (c.button.isNull()) {
      EXPECT_EQ(b, nullptr);
    } else {
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(QRectF(b->position(), QSizeF(b->width(), b->height())), c.button);
      // Later children are drawn over earlier ones, so the button has to come after the edit box
      // in the list.
      EXPECT_GT(std::find(t->children().begin(), t->children().end(), b),
                std::find(t->children().begin(), t->children().end(), t->EditBox))
          << "buttons lie over the edit box";
    }
    // The memo row carries 0 to skip the font check.
    if (c.font > 0) {
      EXPECT_FLOAT_EQ(t->DisplayLabel->style().pixel_size, c.font);
    }
    delete t;
  }
}

// The button is 16 wide and starts at 178, which leaves 6 to the right edge, and the box gives up
// the room for it.
TEST_F(TransformerTest, PathBarReloadButtonSitsAtTheRight) {
  auto* t = new TYOXTransformer(form.get());
  SetControlParent(t, form.get());
  t->set_bounds(20, 20, 200, 100);
  t->WithReloadButton = true;
  t->SetKind(tk::PathBar);
  // With WithReloadButton set, the path bar has its reload button.
  ASSERT_NE(t->ReloadButton, nullptr);
  EXPECT_FLOAT_EQ(t->ReloadButton->x(), 178);
  EXPECT_FLOAT_EQ(t->ReloadButton->y(), 4);
  EXPECT_FLOAT_EQ(t->EditBox->width(), 172);
}

// ---- Drop-down list

TEST_F(TransformerTest, DropDownGrowsByHalvingStepsAndClosesOnARowClick) {
  for (std::uint8_t theme : {0, 1}) {
    SCOPED_TRACE(int(theme));
    struct Case {
      int items;
      std::vector<float> steps;
    } cases[] = {
        {3, {38, 48, 52, 54, 57}},
        {10, {67, 91, 103, 109, 111, 114}},
    };
    for (const auto& c : cases) {
      TYOXTransformer* t = drop_down(c.items, 20, theme);
      t->ToggleList(t->ArrowButton);
      EXPECT_TRUE(t->Open);
      ASSERT_TRUE(t->Rows.has_value());
      EXPECT_EQ(t->Rows->size(), static_cast<std::size_t>(c.items));
      EXPECT_FLOAT_EQ(t->TargetHeight, std::min(c.items, 6) * 19.0f);
      EXPECT_TRUE(t->ListGlow->visible());
      EXPECT_TRUE(t->ArrowButton->Rotation->running());
      // Checks the moment just before the first step, so that an animation that moves at once
      // would be noticed.
      clock.advance(37);
      EXPECT_FLOAT_EQ(t->height(), 19) << "nothing moves before the first 38 ms";
      std::vector<float> seen;
      clock.advance(1);
      seen.push_back(t->height());
      const auto rest = heights_until_done(t);
      seen.insert(seen.end(), rest.begin(), rest.end());
      EXPECT_EQ(seen, c.steps);
      EXPECT_EQ(t->HeightTimer, nullptr);
      EXPECT_TRUE(HeightAnimationQueue.empty());
      delete t;
    }
  }
}

// The list has to be fully open before the click, so that the third row, at 2 * 19 = 38, lies in
// the visible part. The click takes the text and closes the list, but the row objects stay alive
// after it.
TEST_F(TransformerTest, ClickingTheThirdRowTakesItsTextAndClosesTheList) {
  TYOXTransformer* t = drop_down(10);
  int changes = 0;
  t->OnChange = [&](gui::Object*) { ++changes; };
  t->ToggleList(t->ArrowButton);
  heights_until_done(t);
  ASSERT_FLOAT_EQ(t->height(), 114);
  TTransformerItemSelector* third = (*t->Rows)[2];
  EXPECT_FLOAT_EQ(third->y(), 38);
  EXPECT_FLOAT_EQ(third->width(), 200);
  gt::click(*form, *third);
  EXPECT_EQ(t->GetText(), u"item 3");
  // At least one call is asked for, not exactly one, so the test leaves open how many changes
  // setting the text raises.
  EXPECT_GE(changes, 1);
  EXPECT_FALSE(t->Open);
  EXPECT_FLOAT_EQ(t->TargetHeight, 19);
  EXPECT_FALSE(t->ListGlow->visible());
  EXPECT_TRUE(t->ArrowButton->Rotation->inverse()) << "the arrow turns back";
  heights_until_done(t);
  EXPECT_FLOAT_EQ(t->height(), 19);
  EXPECT_EQ(t->Rows->size(), 10u) << "rows stay until the next opening";
}

// Even rows are grey and odd rows white by index. Hovering paints over that, so leaving a row must
// work its colour out again from its index and not from where it stands on screen.
TEST_F(TransformerTest, RowsStripeByPositionAndRestoreItAfterHoverAndScroll) {
  TYOXTransformer* t = drop_down(10);
  t->ToggleList(t->ArrowButton);
  heights_until_done(t);
  auto& rows = *t->Rows;
  EXPECT_EQ(rows[0]->fill().rgba(), 0xFFF5F5F5u);
  EXPECT_EQ(rows[1]->fill().rgba(), 0xFFFFFFFFu);
  gt::hover(*form, *rows[1]);
  EXPECT_EQ(rows[1]->fill().rgba(), 0xFFA9A9A9u);
  EXPECT_EQ(rows[1]->Caption->style().color.rgba(), 0xFFFFFFFFu);
  gt::hover(*form, *rows[2]);
  EXPECT_EQ(rows[1]->fill().rgba(), 0xFFFFFFFFu);
  EXPECT_EQ(rows[1]->Caption->style().color.rgba(), 0xFFA5A5A5u);
  // Scrolled by one wheel notch, the row under the pointer changes, and the
  // one left keeps the stripe of its own position.
  gt::wheel(*form, *rows[2], -120);
  ASSERT_EQ(t->ScrollOffset, 17);
  gt::hover(*form, *rows[3]);
  gt::hover(*form, *rows[4]);
  EXPECT_EQ(rows[3]->fill().rgba(), 0xFFFFFFFFu);
  EXPECT_EQ(rows[2]->fill().rgba(), 0xFFF5F5F5u);
}

// The range is 10 * 19 + 19 = 209 minus the open height of 114, which is 95. So the notch from 85
// would reach 102 but stops at 95, and the notch back goes to 95 - 17 = 78.
TEST_F(TransformerTest, WheelNotchMovesSeventeenUpToTheRangeEnd) {
  TYOXTransformer* t = drop_down(10);
  t->ToggleList(t->ArrowButton);
  heights_until_done(t);
  ASSERT_EQ(t->ScrollBar->Extent, 10 * 19 + 19);
  TTransformerItemSelector* first = (*t->Rows)[0];
  struct Step {
    int delta;
    std::int32_t offset;
  } steps[] = {{-120, 17}, {-120, 34}, {120, 17}, {-120, 34}, {-120, 51}, {-120, 68},
               {-120, 85}, {-120, 95}, {-120, 95}, {120, 78}};
  for (const auto& s : steps) {
    gt::wheel(*form, *t->Surface, s.delta);
    EXPECT_EQ(t->ScrollOffset, s.offset);
    EXPECT_EQ(t->ScrollBar->Position, s.offset);
    EXPECT_FLOAT_EQ(first->y(), static_cast<float>(-s.offset));
    // The tag keeps the row's place in the unscrolled list, so scrolling must not write to it.
    EXPECT_EQ(first->tag(), 0);
  }
  // From 78, five notches reach the top; the other five must leave it there.
  for (int i = 0; i < 10; ++i) gt::wheel(*form, *t->Surface, 120);
  EXPECT_EQ(t->ScrollOffset, 0) << "never above the top";
}

// Toggling marks the list open even when there is nothing to show, whether no handler is set or
// the handler adds no items. No rows are made and no animation starts, so the next toggle only has
// to reset the state.
TEST_F(TransformerTest, OpeningWithoutItemsShowsNothingAndTheNextToggleCloses) {
  for (bool with_handler : {false, true}) {
    TYOXTransformer* t = make(tk::DropDown);
    if (with_handler) t->OnFillList = [](std::unique_ptr<TStringList>&) {};
    t->ToggleList(t);
    EXPECT_TRUE(t->Open);
    EXPECT_FALSE(t->Rows.has_value());
    EXPECT_EQ(t->HeightTimer, nullptr);
    EXPECT_FALSE(t->ListGlow->visible());
    t->ToggleList(t);
    EXPECT_FALSE(t->Open);
    heights_until_done(t);
    EXPECT_FLOAT_EQ(t->height(), 19);
    delete t;
  }
}

// The handler gets the owning pointer itself and may put a new list in it, which a search box
// needs because it has none. Rows take the height of the field, 23 for the large box, so two of
// them ask for 46.
TEST_F(TransformerTest, FillListHandlerMayReplaceTheListOfASearchBox) {
  TYOXTransformer* t = make(tk::LargeSearch);
  ASSERT_EQ(t->Items, nullptr) << "search boxes start without a list";
  t->OnFillList = [](std::unique_ptr<TStringList>& items) {
    items = std::make_unique<TStringList>(TStringList{u"a", u"b"});
  };
  t->ToggleList(t);
  ASSERT_TRUE(t->Rows.has_value());
  EXPECT_EQ(t->Rows->size(), 2u);
  EXPECT_FLOAT_EQ(t->RowHeight, 23);
  EXPECT_FLOAT_EQ(t->TargetHeight, 46);
  EXPECT_FLOAT_EQ((*t->Rows)[1]->height(), 23);
}

// Opening a list also moves the focus to its control. Losing it closes a drop-down but leaves a
// search box's list open. The handler makes a list only if there is none, so it serves both kinds.
TEST_F(TransformerTest, LeavingADropDownClosesItsListButASearchKeepsIt) {
  for (TTransformerKind kind : {tk::DropDown, tk::Search}) {
    TYOXTransformer* t = make(kind);
    t->OnFillList = [](std::unique_ptr<TStringList>& items) {
      if (!items) items = std::make_unique<TStringList>();
      *items = numbered(3);
    };
    t->ToggleList(t);
    ASSERT_TRUE(t->Open);
    ASSERT_EQ(FocusManager->FocusedControl(), t);
    FocusManager->ClearFocus();
    EXPECT_EQ(t->Open, kind == tk::Search) << int(kind);
    delete t;
  }
}

// Opening gives the control the focus itself, so this covers the case where it already has it and
// no change of focus takes place. The target is 3 * 19 = 57.
TEST_F(TransformerTest, ToggleOnAFocusedDropDownStillOpensIt) {
  TYOXTransformer* t = drop_down(3);
  FocusManager->SetFocusedControl(t);
  ASSERT_EQ(FocusManager->FocusedControl(), t);
  t->ToggleList(t);
  EXPECT_TRUE(t->Open);
  EXPECT_FLOAT_EQ(t->TargetHeight, 57);
  heights_until_done(t);
  EXPECT_FLOAT_EQ(t->height(), 57);
}

// ---- Height animation queue

TEST_F(TransformerTest, QueuedAnimationsRunOneAfterAnother) {
  // Search boxes: leaving one does not close its list.
  TYOXTransformer* a = listed(tk::Search, 3, 20);
  TYOXTransformer* b = listed(tk::Search, 10, 200);
  a->ToggleList(a);
  b->ToggleList(b);
  ASSERT_TRUE(a->Open);
  ASSERT_EQ(HeightAnimationQueue.size(), 2u);
  EXPECT_EQ(HeightAnimationQueue.front(), a->HeightTimer);
  struct Step {
    float a, b;
  } steps[] = {{38, 19}, {48, 19}, {52, 19}, {54, 19},
               // a arrives and leaves the queue; b takes its turn in the same tick.
               {57, 67}, {57, 91}, {57, 103}, {57, 109}, {57, 111}, {57, 114}};
  for (const auto& s : steps) {
    clock.advance(38);
    EXPECT_FLOAT_EQ(a->height(), s.a);
    EXPECT_FLOAT_EQ(b->height(), s.b);
  }
  EXPECT_EQ(a->HeightTimer, nullptr);
  EXPECT_EQ(b->HeightTimer, nullptr);
  EXPECT_TRUE(HeightAnimationQueue.empty());
}

// Opening b takes the focus from a, which closes a. No time has passed between the two toggles, so
// a has not grown yet and stays at 19, and b goes on to its full 57.
TEST_F(TransformerTest, OpeningAnotherDropDownClosesTheFirst) {
  TYOXTransformer* a = drop_down(3, 20);
  TYOXTransformer* b = drop_down(3, 200);
  a->ToggleList(a);
  b->ToggleList(b);
  EXPECT_FALSE(a->Open) << "a's field was left";
  EXPECT_TRUE(b->Open);
  heights_until_done(b);
  EXPECT_FLOAT_EQ(a->height(), 19);
  EXPECT_FLOAT_EQ(b->height(), 57);
}

// A destroyed control must take its entry out of the queue; a dead one left at the front would
// block all those behind it. At the next step b makes its first move, from 19 to 38.
TEST_F(TransformerTest, DestroyingTheHeadLetsTheNextAnimationContinue) {
  TYOXTransformer* a = listed(tk::Search, 3, 20);
  TYOXTransformer* b = listed(tk::Search, 3, 200);
  a->ToggleList(a);
  b->ToggleList(b);
  clock.advance(38);
  ASSERT_FLOAT_EQ(a->height(), 38);
  delete a;
  ASSERT_EQ(HeightAnimationQueue.size(), 1u);
  clock.advance(38);
  EXPECT_FLOAT_EQ(b->height(), 38);
}

// With UseAnimationQueue off, neither animation enters the shared queue, so both make their first
// step on the same tick.
TEST_F(TransformerTest, WithoutTheQueueAnimationsRunTogether) {
  TYOXTransformer* a = listed(tk::Search, 3, 20);
  TYOXTransformer* b = listed(tk::Search, 3, 200);
  a->UseAnimationQueue = false;
  b->UseAnimationQueue = false;
  a->ToggleList(a);
  b->ToggleList(b);
  EXPECT_TRUE(HeightAnimationQueue.empty());
  clock.advance(38);
  EXPECT_FLOAT_EQ(a->height(), 38);
  EXPECT_FLOAT_EQ(b->height(), 38);
}

// From 2 to 3 half the distance is 0.5, which would round to 0 and never arrive, so such a small
// rest has to be covered in a single step.
TEST_F(TransformerTest, HeightDifferenceOfOneEndsAtOnce) {
  TYOXTransformer* t = make(tk::Collapsible);
  t->AnimateHeight(3);
  t->Expand();
  clock.advance(38);
  EXPECT_FLOAT_EQ(t->height(), 3);
  EXPECT_EQ(t->HeightTimer, nullptr);
}

// ---- Collapsible panel

TEST_F(TransformerTest, CollapsibleExpandsAndCollapsesOnTheQueue) {
  TYOXTransformer* t = make(tk::Collapsible);
  t->AnimateHeight(50);
  EXPECT_FLOAT_EQ(t->height(), 2) << "collapsed: nothing changes on screen";
  EXPECT_EQ(t->HeightTimer, nullptr);
  EXPECT_EQ(t->ExpandedHeight, 50);
  t->Expand();
  // The repeated call must not queue a second animation for the same panel.
  t->Expand();
  EXPECT_EQ(HeightAnimationQueue.size(), 1u) << "a second Expand animates once";
  EXPECT_FALSE(t->Bevel->visible());
  EXPECT_TRUE(t->SliderPieces[0]->visible());
  EXPECT_TRUE(t->clip_children());
  EXPECT_EQ(heights_until_done(t), (std::vector<float>{26, 38, 44, 47, 50}));
  // While expanded, AnimateHeight moves straight to the new height.
  t->AnimateHeight(60);
  heights_until_done(t);
  EXPECT_FLOAT_EQ(t->height(), 60);
  t->Collapse();
  heights_until_done(t);
  EXPECT_FLOAT_EQ(t->height(), 2);
  EXPECT_TRUE(t->Bevel->visible());
  EXPECT_FALSE(t->SliderPieces[0]->visible());
  EXPECT_FALSE(t->clip_children());
  t->Collapse();
  EXPECT_EQ(t->HeightTimer, nullptr) << "Collapse on a collapsed panel does nothing";
}

// A drag counts from the offset at the press and not from zero: 40 plus 10 upwards is 50, and 60
// downwards from the same point is 40 - 60 = -20.
TEST_F(TransformerTest, DraggingCollapsibleContentContinuesFromItsOffset) {
  TYOXTransformer* t = make(tk::Collapsible);
  t->AnimateHeight(104);
  t->Expand();
  heights_until_done(t);
  auto* content = new gui::Rectangle(t);
  content->set_parent(t->Surface);
  content->set_bounds(0, 0, 200, 400);
  // The content must not take the pointer, or the press would go to it and not to the surface that
  // handles dragging.
  content->set_hit_test(false);
  // ScrollContent takes the position by reference, so it needs a variable and not a literal.
  std::int32_t start = 40;
  t->ScrollContent(t, start);
  ASSERT_FLOAT_EQ(content->y(), -40);
  const QPoint p = gt::center_of(*t->Surface);
  gt::move_to(*form, p);
  gt::press_at(*form, p);
  EXPECT_TRUE(t->Pressed);
  gt::move_to(*form, p - QPoint(0, 10));
  EXPECT_EQ(t->ScrollOffset, 50);
  EXPECT_FLOAT_EQ(content->y(), -50);
  gt::move_to(*form, p + QPoint(0, 60));
  EXPECT_EQ(t->ScrollOffset, -20) << "without a scroll bar nothing clamps";
  gt::release_at(*form, p + QPoint(0, 60));
  EXPECT_FALSE(t->Pressed);
}

// ---- Panel and content

TEST_F(TransformerTest, PanelScrollsItsContentViewByOffsetAndIgnoresTheWheel) {
  TYOXTransformer* t = make(tk::Panel);
  auto* view = new TContentView(t);
  view->set_parent(t->Surface);
  view->set_align(gui::Align::client);
  view->SetHtml(u"<p>one</p><p>two</p><img src=\"http://example.invalid/x.png\">");
  EXPECT_EQ(view->GetPlainText().substr(0, 3), u"one");
  // The range is set by hand because the text is too short to give the bar anything to scroll.
  t->ScrollBar->SetMax(400);
  std::int32_t position = 30;
  t->ScrollBar->OnChange(t->ScrollBar, position);
  EXPECT_EQ(view->VerticalOffset(), 30);
  EXPECT_FLOAT_EQ(view->y(), 0) << "the view is not moved";
  EXPECT_EQ(t->ScrollOffset, 30);
  gt::wheel(*form, *t->Surface, -120);
  EXPECT_EQ(t->ScrollOffset, 30) << "panels scroll by their bar only";
  const QRectF surface(t->Surface->position(), QSizeF(t->Surface->width(), t->Surface->height()));
  EXPECT_EQ(surface, QRectF(2, 2, 196, 96));
  EXPECT_EQ(t->Surface->cursor(), Qt::ArrowCursor);
}

// Samples one column in the middle of the surface, at 9 and 15 below its top, at the centre, and
// at 85, which is 11 above the bottom. The points near the edges lie inside the 20 deep band but
// clear of the shadow.
TEST_F(TransformerTest, FadeBandFadesFromTheSurfaceColourAtTheEdges) {
  TYOXTransformer* t = make(tk::Panel, 20, 1);
  t->FadeDepth = 20;
  // Written to the field and not through SetTheme, so the fill stays white while the band uses
  // red, and the two can be told apart in the picture.
  t->SurfaceColour = 0xFFFF0000;
  const QImage img = gt::render_to_image(*form);
  // Surface at (22, 22) in the window, 196 x 96, white; the shadow covers
  // its outer 6 pixels.
  const QColor near_top = img.pixelColor(120, 22 + 9);
  const QColor deeper = img.pixelColor(120, 22 + 15);
  const QColor middle = img.pixelColor(120, 22 + 48);
  const QColor near_bottom = img.pixelColor(120, 22 + 85);
  EXPECT_EQ(middle, QColor(Qt::white)) << "away from the band the fill shows";
  EXPECT_GT(near_top.red(), 240);
  EXPECT_LT(near_top.green(), 150) << "red towards the edge";
  EXPECT_GT(deeper.green(), near_top.green()) << "fading inwards";
  EXPECT_LT(near_bottom.green(), 200);
  t->FadeDepth = 0;
  EXPECT_EQ(gt::render_to_image(*form).pixelColor(120, 22 + 9), QColor(Qt::white));
}

// ---- Text field

TEST_F(TransformerTest, EmptyTextWithAHintShowsTheHintInGrey) {
  TYOXTransformer* t = make(tk::Edit);
  t->SetPlaceholder(u"Your name");
  EXPECT_TRUE(t->Placeholder->visible());
  t->SetText(u"Ada");
  EXPECT_FALSE(t->Placeholder->visible());
  EXPECT_TRUE(t->Edit->visible());
  EXPECT_EQ(t->GetText(), u"Ada");
  EXPECT_EQ(t->DisplayLabel->text(), u"Ada");
  t->SetText(u"");
  EXPECT_TRUE(t->Placeholder->visible());
  EXPECT_FALSE(t->Edit->visible());
  EXPECT_EQ(t->Placeholder->style().color.rgba(), 0xFFC0C0C0u);
  EXPECT_FLOAT_EQ(t->Placeholder->x(), 4);
}

// Only the label shown outside editing is masked; the field keeps the real text, so turning the
// mode off brings "abc" back. OnChange passes the inner edit as sender and not the transformer.
TEST_F(TransformerTest, PasswordModeMasksTheDisplayAndKeepsTheText) {
  TYOXTransformer* t = make(tk::Edit);
  std::vector<gui::Object*> senders;
  t->OnChange = [&](gui::Object* s) { senders.push_back(s); };
  t->SetPassword(true);
  EXPECT_TRUE(t->PasswordMode);
  QTest::keyClicks(t->Edit->line_edit(), QStringLiteral("abc"));
  EXPECT_EQ(t->DisplayLabel->text(), u"***");
  EXPECT_EQ(t->Edit->line_edit()->echoMode(), QLineEdit::Password);
  ASSERT_FALSE(senders.empty());
  EXPECT_EQ(senders.back(), t->Edit);
  t->SetPassword(false);
  EXPECT_EQ(t->GetText(), u"abc");
  EXPECT_EQ(t->DisplayLabel->text(), u"abc");
}

// A label takes an ampersand as the mark of an accelerator, so the label's text is an escaped
// form; stripping it gives what the user sees.
TEST_F(TransformerTest, DisplayShowsAmpersandsAsTyped) {
  TYOXTransformer* t = make(tk::Edit);
  t->SetText(u"Tom & Jerry");
  EXPECT_EQ(gui::Label::strip_accelerators(gui::to_qstring(t->DisplayLabel->text())), QStringLiteral("Tom & Jerry"));
}

// Reading stops at the first character that is no digit, so "12abc" gives 12 and a memo stops at
// its line break. A leading space is skipped. No number at all gives 0, and so does one outside 32
// bits, such as 2147483648.
TEST_F(TransformerTest, GetIntegerReadsTheLeadingWholeNumber) {
  TYOXTransformer* t = make(tk::Edit);
  struct Case {
    const char16_t* text;
    std::int32_t want;
  } cases[] = {{u"", 0},          {u"42", 42},           {u"-17", -17},          {u"12abc", 12},
               {u"abc", 0},       {u" 7", 7},            {u"2147483647", 2147483647},
               {u"-2147483648", -2147483647 - 1},        {u"2147483648", 0},      {u"99999999999", 0}};
  for (const auto& c : cases) {
    t->SetText(c.text);
    EXPECT_EQ(t->GetInteger(), c.want) << wide_to_utf8(c.text);
  }
  TYOXTransformer* memo = make(tk::Memo, 150);
  memo->SetText(u"305\nmore");
  EXPECT_EQ(memo->GetInteger(), 305);
  EXPECT_EQ(memo->GetText(), u"305\nmore");
}

// Return reaches both handlers with its key set to 0, while an ordinary key reaches OnKeyUp
// unchanged.
TEST_F(TransformerTest, EnterInAnEditRaisesOnEnterKeyThenKeyUpWithKeyZero) {
  TYOXTransformer* t = make(tk::Edit);
  std::vector<std::uint16_t> enter_keys, up_keys;
  t->OnKeyUp = [&](gui::Object*, std::uint16_t& k, char16_t, Qt::KeyboardModifiers) { up_keys.push_back(k); };
  // OnKeyUp is handed to the inner edit when the parts are built, so setting it needs a rebuild.
  // OnEnterKey is looked up when the key arrives and may be set afterwards.
  t->SetKind(tk::Edit);  // the handlers are taken at build time
  t->OnEnterKey = [&](gui::Object* s, std::uint16_t& k) {
    EXPECT_EQ(s, t->Edit);
    enter_keys.push_back(k);
  };
  QTest::keyClick(t->Edit->line_edit(), Qt::Key_A);
  QTest::keyClick(t->Edit->line_edit(), Qt::Key_Return);
  EXPECT_EQ(enter_keys, (std::vector<std::uint16_t>{0}));
  EXPECT_EQ(up_keys, (std::vector<std::uint16_t>{'A', 0}));
}

// Enter reports the typed text as it stands, without the closing separator that a crumb click
// adds, and at once, with no timer to wait for. Key_Enter is the keypad key, so together with the
// test above both Enter keys are covered.
TEST_F(TransformerTest, EnterInAPathBarNavigatesToTheTypedText) {
  TYOXTransformer* t = make(tk::PathBar);
  t->Context = 7;
  std::vector<std::pair<std::uint32_t, WideString>> went;
  t->OnNavigate = [&](std::uint32_t c, const WideString& p) { went.emplace_back(c, p); };
  t->OnEnterKey = [&](gui::Object*, std::uint16_t&) { ADD_FAILURE() << "only kind 1 raises OnEnterKey"; };
  QTest::keyClicks(t->Edit->line_edit(), QStringLiteral("C:\\data"));
  QTest::keyClick(t->Edit->line_edit(), Qt::Key_Enter);
  ASSERT_EQ(went.size(), 1u);
  EXPECT_EQ(went[0].first, 7u);
  EXPECT_EQ(went[0].second, u"C:\\data");
}

// Taking the focus hides the hint and the label and shows the editor; losing it goes back. OnLeave
// gets the transformer itself as sender, unlike OnChange, which gets the inner edit.
TEST_F(TransformerTest, FocusEnterEditsAndLeaveRaisesOnLeave) {
  TYOXTransformer* t = make(tk::Edit);
  t->SetPlaceholder(u"hint");
  std::vector<gui::Object*> left;
  t->OnLeave = [&](gui::Object* s) { left.push_back(s); };
  FocusManager->SetFocusedControl(t);
  EXPECT_EQ(FocusManager->FocusedControl(), t);
  EXPECT_FALSE(t->Placeholder->visible());
  EXPECT_TRUE(t->Edit->visible());
  EXPECT_FALSE(t->DisplayLabel->visible());
  FocusManager->ClearFocus();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0], t);
  EXPECT_TRUE(t->Placeholder->visible()) << "empty field: the hint again";
  EXPECT_TRUE(t->DisplayLabel->visible());
  EXPECT_FALSE(t->Edit->visible());
}

// The empty memo is hidden behind its hint, so the press lands on the edit box, and that has to
// bring the editor up. OnMouseDown is called once for it, and Pressed lasts until the release.
TEST_F(TransformerTest, PressOnTheEditBoxStartsEditing) {
  TYOXTransformer* t = make(tk::Memo);
  std::vector<float> downs;
  t->OnMouseDown = [&](gui::Object*, Qt::MouseButton, Qt::KeyboardModifiers, float, float y) { downs.push_back(y); };
  t->SetPlaceholder(u"notes");
  t->SetText(u"");
  ASSERT_FALSE(t->Memo->visible());
  gt::press(*form, *t->EditBox);
  EXPECT_TRUE(t->Pressed);
  EXPECT_EQ(downs.size(), 1u);
  EXPECT_FALSE(t->Placeholder->visible());
  EXPECT_TRUE(t->Memo->visible());
  gt::release(*form, *t->EditBox);
  EXPECT_FALSE(t->Pressed);
}

// ---- Timed messages

TEST_F(TransformerTest, TimedMessageShowsThenEndsAndFocusesTheField) {
  TYOXTransformer* t = make(tk::Edit);
  t->SetText(u"wrong");
  std::vector<gui::Object*> ended;
  t->OnMessageEnd = [&](gui::Object* s) { ended.push_back(s); };
  t->ShowTimedMessage(u"Too short", 1500, 0xFFFF0000);
  EXPECT_EQ(t->GetText(), u"") << "the field is emptied";
  EXPECT_TRUE(t->Placeholder->visible());
  EXPECT_EQ(t->Placeholder->text(), u"Too short");
  EXPECT_EQ(t->Placeholder->style().color.rgba(), 0xFFFF0000u);
  clock.advance(1499);
  EXPECT_TRUE(ended.empty());
  EXPECT_NE(FocusManager->FocusedControl(), t);
  clock.advance(1);
  EXPECT_EQ(ended, (std::vector<gui::Object*>{t}));
  EXPECT_EQ(FocusManager->FocusedControl(), t);
  EXPECT_FALSE(t->Placeholder->visible());
  EXPECT_EQ(t->Placeholder->text(), u"Too short") << "kept until a new hint";
  // A long wait afterwards shows that the timer fires once and does not repeat.
  clock.advance(5000);
  EXPECT_EQ(ended.size(), 1u);
}

// One timed message runs at a time across all fields. The second starts at 500 ms and ends the
// first, whose handler gets the replacing field as sender.
TEST_F(TransformerTest, ASecondTimedMessageReplacesTheFirst) {
  TYOXTransformer* a = make(tk::Edit, 20);
  TYOXTransformer* b = make(tk::Edit, 60);
  std::vector<gui::Object*> a_ended, b_ended;
  a->OnMessageEnd = [&](gui::Object* s) { a_ended.push_back(s); };
  b->OnMessageEnd = [&](gui::Object* s) { b_ended.push_back(s); };
  a->ShowTimedMessage(u"first", 1000, 0xFFFF0000);
  clock.advance(500);
  b->ShowTimedMessage(u"second", 1000, 0xFF0000FF);
  EXPECT_EQ(a_ended, (std::vector<gui::Object*>{b})) << "replaced: a hears it from b";
  // Now at 1100 ms, past the 1000 ms at which the first message would have ended and taken the
  // focus. The second ends at 500 + 1000 = 1500 ms, after the next 400.
  clock.advance(600);
  EXPECT_NE(FocusManager->FocusedControl(), a) << "a never takes the focus";
  EXPECT_EQ(a->Placeholder->text(), u"first");
  clock.advance(400);
  EXPECT_EQ(b_ended, (std::vector<gui::Object*>{b}));
  EXPECT_EQ(FocusManager->FocusedControl(), b);
  EXPECT_EQ(a_ended.size(), 1u);
}

// The field is deleted with its message still running, so the timer's end at 100 ms must find no
// control to focus and no handler to call.
TEST_F(TransformerTest, TimedMessageOnAFreedFieldEndsQuietly) {
  TYOXTransformer* t = make(tk::Edit);
  t->ShowTimedMessage(u"bye", 100, 0xFFFF0000);
  delete t;
  clock.advance(200);
  EXPECT_EQ(FocusManager->FocusedControl(), nullptr);
}

// A panel has no hint label to show the text in, but callers may wait for OnMessageEnd, so the
// timer has to run all the same.
TEST_F(TransformerTest, TimedMessageWithoutPlaceholderStillRunsItsTimer) {
  TYOXTransformer* t = make(tk::Panel);
  int ended = 0;
  t->OnMessageEnd = [&](gui::Object*) { ++ended; };
  t->ShowTimedMessage(u"nowhere", 300, 0xFFFF0000);
  clock.advance(300);
  EXPECT_EQ(ended, 1);
}


// A height cannot go below zero, so a negative target could never be reached and the animation
// would run for ever. Both ways to get one are tried: a panel expanded to -40, and a drop-down
// with -2 visible rows of 19, which makes -38.
TEST_F(TransformerTest, NegativeTargetsEndAtZero) {
  TYOXTransformer* t = make(tk::Collapsible);
  t->AnimateHeight(-40);
  t->Expand();
  heights_until_done(t);
  EXPECT_EQ(t->HeightTimer, nullptr) << "the animation ends";
  EXPECT_FLOAT_EQ(t->height(), 0);
  TYOXTransformer* d = drop_down(3, 200);
  d->VisibleRows = -2;
  d->ToggleList(d);
  heights_until_done(d);
  EXPECT_EQ(d->HeightTimer, nullptr);
  EXPECT_FLOAT_EQ(d->height(), 0);
}

// Without an active window Qt gives no widget the keyboard focus, and has_focus would stay false.
// Both the focus manager and the inner editor lose the focus here, and OnLeave must still be
// raised once.
TEST_F(TransformerTest, PlatformFocusFollowsTheFieldAndLeavingIsReportedOnce) {
  QApplication::setActiveWindow(form->widget());
  ASSERT_EQ(QApplication::activeWindow(), form->widget()) << "the form is the active window";
  TYOXTransformer* t = make(tk::Edit);
  int leaves = 0;
  t->OnLeave = [&](gui::Object*) { ++leaves; };
  FocusManager->SetFocusedControl(t);
  EXPECT_TRUE(t->Edit->has_focus());
  FocusManager->ClearFocus();
  EXPECT_FALSE(t->Edit->has_focus());
  EXPECT_EQ(leaves, 1);
  EXPECT_FALSE(t->Edit->visible());
  EXPECT_TRUE(t->DisplayLabel->visible());
}

// The memo follows the same rules as the single-line field, with its inner editor as the sender of
// OnChange. Its scroll bar starts at 192, 8 before the right edge, and is as high as the edit box.
TEST_F(TransformerTest, MemoReportsChangesAndShowsItsHintWhenEmpty) {
  TYOXTransformer* t = make(tk::Memo);
  std::vector<gui::Object*> senders;
  t->OnChange = [&](gui::Object* s) { senders.push_back(s); };
  t->SetPlaceholder(u"Notes");
  EXPECT_TRUE(t->Placeholder->visible());
  EXPECT_FLOAT_EQ(t->Placeholder->y(), 2);
  QTest::keyClicks(t->Memo->text_edit(), QStringLiteral("hi"));
  EXPECT_EQ(t->GetText(), u"hi");
  EXPECT_EQ(t->DisplayLabel->text(), u"hi");
  ASSERT_FALSE(senders.empty());
  EXPECT_EQ(senders.back(), t->Memo);
  EXPECT_FLOAT_EQ(t->ScrollBar->x(), 192);
  EXPECT_FLOAT_EQ(t->ScrollBar->height(), t->EditBox->height());
}


// A single child is placed at minus the offset. With several children each one goes to its tag
// minus the offset, so the tags must hold the unscrolled tops: at 40 the tags 0 and 300 give -40
// and 260.
TEST_F(TransformerTest, ScrollingMovesOneChildOrEveryChildByItsTag) {
  TYOXTransformer* t = make(tk::Panel);
  std::int32_t position = 25;
  t->ScrollContent(t, position);
  EXPECT_EQ(t->ScrollOffset, 25) << "an empty surface still records the offset";
  auto* only = new gui::Rectangle(t);
  only->set_parent(t->Surface);
  only->set_bounds(0, 0, 100, 300);
  t->ScrollContent(t, position);
  EXPECT_FLOAT_EQ(only->y(), -25);
  auto* second = new gui::Rectangle(t);
  second->set_parent(t->Surface);
  only->set_tag(0);
  second->set_tag(300);
  position = 40;
  t->ScrollContent(t, position);
  EXPECT_FLOAT_EQ(only->y(), -40);
  EXPECT_FLOAT_EQ(second->y(), 260);
}

// The flag is checked at each event and not when the list opens, so switching it works on an open
// list both ways. The surface handlers are called directly with a drag of 40, far enough to scroll
// if it were obeyed.
TEST_F(TransformerTest, ANonInteractiveListIgnoresWheelAndDrag) {
  TYOXTransformer* t = drop_down(10);
  t->ToggleList(t);
  heights_until_done(t);
  t->Interactive = false;
  gt::wheel(*form, *t->Surface, -120);
  EXPECT_EQ(t->ScrollOffset, 0);
  t->HandleSurfaceMouseDown(t->Surface, Qt::LeftButton, {}, 5, 50);
  t->HandleSurfaceMouseMove(t->Surface, {}, 5, 10);
  EXPECT_EQ(t->ScrollOffset, 0);
  t->HandleSurfaceMouseUp(t->Surface, Qt::LeftButton, {}, 5, 10);
  EXPECT_FALSE(t->Pressed);
  t->Interactive = true;
  gt::wheel(*form, *t->Surface, -120);
  EXPECT_EQ(t->ScrollOffset, 17);
}

// The offset is the anchor minus the pointer's y: 80 - 50 = 30. Moving on to -200 would give 280,
// which the bar cuts to its range, 10 * 19 + 19 - 114 = 95.
TEST_F(TransformerTest, DraggingAnOpenListScrollsWithinTheBarsRange) {
  TYOXTransformer* t = listed(tk::Search, 10, 20);
  t->ToggleList(t);
  heights_until_done(t);
  t->HandleSurfaceMouseDown(t->Surface, Qt::LeftButton, {}, 5, 80);
  EXPECT_FLOAT_EQ(t->DragAnchor, 80);
  t->HandleSurfaceMouseMove(t->Surface, {}, 5, 50);
  EXPECT_EQ(t->ScrollOffset, 30);
  t->HandleSurfaceMouseMove(t->Surface, {}, 5, -200);
  EXPECT_EQ(t->ScrollOffset, 95) << "clamped by the scroll bar";
  t->HandleSurfaceMouseUp(t->Surface, Qt::LeftButton, {}, 5, -200);
  EXPECT_FALSE(t->Pressed);
}


// GetText must return what was set, although the label holds an escaped form. The double ampersand
// checks this, since it could pass for one that is already escaped. The caption is inset by 4 on
// each side, so a row 10 wide leaves it 2.
TEST_F(TransformerTest, RowCaptionKeepsItsTextAndFillsTheRow) {
  struct Case {
    const char16_t* text;
    float width, height;
  } cases[] = {{u"plain", 200, 19}, {u"R&D", 120, 23}, {u"&&", 50, 19}, {u"", 10, 19}};
  for (const auto& c : cases) {
    auto* row = new TTransformerItemSelector(form.get());
    row->set_parent(form.get());
    row->set_size(c.width, c.height);
    row->SetText(c.text);
    EXPECT_EQ(row->GetText(), c.text);
    EXPECT_EQ(gui::Label::strip_accelerators(gui::to_qstring(row->Caption->text())), gui::to_qstring(c.text))
        << "shown as it is";
    EXPECT_FLOAT_EQ(row->Caption->x(), 4);
    EXPECT_FLOAT_EQ(row->Caption->width(), c.width - 8);
    EXPECT_FLOAT_EQ(row->Caption->height(), c.height);
    // The caption covers nearly the whole row, so it must let the pointer through for the row to
    // get its hovers and clicks.
    EXPECT_FALSE(row->Caption->hit_test());
    delete row;
  }
}

}  // namespace
}  // namespace nelvo::ui
