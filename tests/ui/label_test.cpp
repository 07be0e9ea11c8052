/*
 * Tests the small text controls, namely label, check box and radio button, by placing them in a
 * shown window and sending it mouse input. Placeholder images replace the skins, so a test can ask
 * which named image a mark shows, and the driven clock steps the fades. Setters change state
 * silently while user input raises events, so the tests use setters to prepare a state and clicks
 * to provoke the handlers. An owner frees its controls and also defines the group of a radio
 * button; a parent only places them.
 */
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kit_fixture.h"
#include "skin_placeholders.h"
#include "ui/label.h"
#include "ui/window.h"

namespace nelvo::ui {
namespace {

using testing::SkinPlaceholders;

// All marks are 16 square, which the layout checks depend on. Only the radio button has hover
// images, as only its marks are tested for a fade.
const std::vector<SkinPlaceholders::Skin> kMarks = {
    {u"app_checkbox_empty_white", 16, 16},          {u"app_checkbox_empty_black", 16, 16},
    {u"app_checkbox_checked_white", 16, 16},        {u"app_checkbox_checked_black", 16, 16},
    {u"app_radiobutton_empty_white", 16, 16},       {u"app_radiobutton_empty_black", 16, 16},
    {u"app_radiobutton_empty_hover_white", 16, 16}, {u"app_radiobutton_empty_hover_black", 16, 16},
    {u"app_radiobutton_checked_white", 16, 16},     {u"app_radiobutton_checked_black", 16, 16},
    {u"app_radiobutton_checked_hover_white", 16, 16}, {u"app_radiobutton_checked_hover_black", 16, 16},
};

// A shown 500x300 window with the mark skins in place.
class SmallText : public KitTest {
 protected:
  void SetUp() override {
    // The order matters: the kit comes first, then the skins, because controls already load their
    // images when they are made.
    KitTest::SetUp();
    skins = std::make_unique<SkinPlaceholders>(kMarks);
    form = std::make_unique<TNelvo2DForm>();
    form->set_bounds(0, 0, 500, 300);
    form->show();
  }
  void TearDown() override {
    // The window goes first and takes its controls with it, so no control outlives the skins and
    // the focus manager is gone when KitTest::TearDown looks for it.
    form.reset();
    skins.reset();
    KitTest::TearDown();
  }
  // Makes a control that `owner` will free, so the returned pointer is borrowed. Owner and parent
  // are separate arguments because the radio tests need them to differ.
  template <class T>
  T* place(gui::Object* owner, gui::Object* parent, float x, float y) {
    auto* c = new T(owner);
    SetControlParent(c, parent);
    c->set_position(x, y);
    return c;
  }
  // Release at a node's centre with `button`, after a press there.
  void click_with(const gui::Control& c, Qt::MouseButton button) {
    // The input goes to a point of the window, not to the node, so whatever lies on top there
    // receives it. Aiming at an empty mark that is covered by the checked one presses the checked
    // one.
    const QPoint p = gui::testing::center_of(c);
    gui::testing::move_to(*form, p);
    gui::testing::press_at(*form, p, button);
    gui::testing::release_at(*form, p, button);
  }

  std::unique_ptr<SkinPlaceholders> skins;
  std::unique_ptr<TNelvo2DForm> form;
};

TEST_F(SmallText, LabelIsAsWideAsItsTextAndWrapsItInItsColour) {
  auto* label = place<TYOXLabel>(form.get(), form.get(), 10, 10);
  EXPECT_FALSE(label->TakesFocus);
  // With hit testing off, the text lets the mouse through to the label behind it.
  EXPECT_FALSE(label->TextControl->hit_test());
  KitHtmlTextSeam& html = HtmlOf(*label->TextControl);

  label->SetText(u"Checking for updates");
  EXPECT_EQ(html.GetHtmlText(), u"<font color=\"#A5A5A5\">Checking for updates</font>");
  EXPECT_EQ(label->PlainText, u"Checking for updates");
  EXPECT_EQ(label->GetPlainText(), u"Checking for updates");
  const float w = html.GetTextWidth();
  // Without a real width, the comparisons below could pass with everything at zero.
  EXPECT_GT(w, 50);
  EXPECT_FLOAT_EQ(label->width(), w);
  EXPECT_FLOAT_EQ(label->TextControl->width(), w);
  EXPECT_FLOAT_EQ(label->height(), 14);

  label->SetColor(u"#FF0000");
  EXPECT_EQ(label->TextColor, u"#FF0000");
  // Changing the colour wraps the present text anew; SetText need not be called again.
  EXPECT_EQ(html.GetHtmlText(), u"<font color=\"#FF0000\">Checking for updates</font>");

  // Unwrapped, the markup goes to the text control as given, tags included.
  label->ColorWrap = false;
  label->SetText(u"<b>Nelvo</b> <i>Setup");
  EXPECT_EQ(html.GetHtmlText(), u"<b>Nelvo</b> <i>Setup");
  EXPECT_EQ(label->PlainText, u"<b>Nelvo</b> <i>Setup");
  EXPECT_FLOAT_EQ(label->width(), html.GetTextWidth());
}

TEST_F(SmallText, LabelLinkReportsTheTextControlNotTheTarget) {
  auto* label = place<TYOXLabel>(form.get(), form.get(), 10, 10);
  label->HandleAnchorClick(label->TextControl, u"https://example.org/");  // nothing assigned: nothing happens
  gui::Object* sender = nullptr;
  // The handler receives only a sender, so a listener cannot learn the link's target from it.
  label->OnLinkClick = [&](gui::Object* s) { sender = s; };
  label->SetTextHitTest(true);
  EXPECT_TRUE(label->TextControl->hit_test());
  label->HandleAnchorClick(label->TextControl, u"https://example.org/");
  EXPECT_EQ(sender, label->TextControl);
}

// Both controls follow the same rule: the mark's column takes 20 and the caption the rest.
TEST_F(SmallText, BoxesAreTheirCaptionPlusTwentyWideAndAsHighAsIt) {
  auto* box = place<TYOXCheckBox>(form.get(), form.get(), 10, 10);
  auto* radio = place<TYOXRadioButton>(form.get(), form.get(), 10, 40);
  // Before any text is set the two differ, 14 against 16; SetText brings both to 16.
  EXPECT_FLOAT_EQ(box->height(), 14);
  EXPECT_FLOAT_EQ(radio->height(), 16);
  for (auto [control, caption] : {std::pair<gui::Control*, gui::Text*>{box, box->Caption},
                                 std::pair<gui::Control*, gui::Text*>{radio, radio->Caption}}) {
    // The pair holds the controls as gui::Control, so the text is set through the original, typed
    // pointers.
    if (control == box) {
      box->SetText(u"Start with the system");
    } else {
      radio->SetText(u"Start with the system");
    }
    KitHtmlTextSeam& html = HtmlOf(*caption);
    EXPECT_EQ(html.GetHtmlText(), u"<font color=\"#A5A5A5\">Start with the system</font>");
    EXPECT_FLOAT_EQ(caption->width(), html.GetTextWidth());
    // A caption 120 wide would give a control 140 wide.
    EXPECT_FLOAT_EQ(control->width(), html.GetTextWidth() + 20);
    EXPECT_FLOAT_EQ(control->height(), 16);
    EXPECT_FLOAT_EQ(caption->x(), 20);
    // Raised by one so that the letters stand level with the mark, which the next test measures in
    // pixels.
    EXPECT_FLOAT_EQ(caption->y(), -1);
    // Presses on the caption must reach the control behind it, or clicking the words would do
    // nothing.
    EXPECT_FALSE(caption->hit_test());
  }
}

// Rows (in window pixels) where `with` and `without` differ, right of
// column `from_x`; (-1, -1) when they do not.
std::pair<int, int> changed_rows(const QImage& with, const QImage& without, int from_x) {
  // Both rows are inclusive. The images must have the same size, because the bounds are taken from
  // `with` alone.
  int top = -1, bottom = -1;
  for (int y = 0; y < with.height(); ++y) {
    for (int x = from_x; x < with.width(); ++x) {
      if (with.pixel(x, y) != without.pixel(x, y)) {
        if (top < 0) top = y;
        bottom = y;
        // One differing pixel settles the row; the rest of it need not be read.
        break;
      }
    }
  }
  return {top, bottom};
}

// A caption is read against its mark: its letters must stand level with the
// 16 rows of the box or button, not hang below them.
TEST_F(SmallText, CaptionInkStandsLevelWithTheMark) {
  // The two stand 80 apart, so the rows of one caption cannot mix with those of the other.
  auto* box = place<TYOXCheckBox>(form.get(), form.get(), 10, 40);
  auto* radio = place<TYOXRadioButton>(form.get(), form.get(), 10, 120);
  const struct {
    const char* name;
    TNelvo2DControl* control;
    // Wraps SetText, because the table holds both controls by their common base.
    std::function<void(const WideString&)> set_text;
    gui::Image* mark;
  } cases[] = {
      {"check box", box, [&](const WideString& t) { box->SetText(t); }, box->EmptyImage},
      {"radio button", radio, [&](const WideString& t) { radio->SetText(t); }, radio->EmptyImage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Has a capital, a descender, brackets and bold, so the ink reaches about as far up and down
    // as the font goes.
    c.set_text(u"I agree to the <b>terms</b> (Hg)");
    const QImage with = gui::testing::render_to_image(*form);
    // The same window with an empty caption is the background; what differs between the two
    // pictures is the caption's ink.
    c.set_text(u"");
    const QImage without = gui::testing::render_to_image(*form);
    const QRectF mark = c.mark->form_rect();
    // Starts right of the mark, so its own pixels cannot count as caption.
    const auto [top, bottom] = changed_rows(with, without, static_cast<int>(mark.right()) + 1);
    ASSERT_GE(top, 0) << "the caption drew something";
    EXPECT_GE(top, mark.top());
    // Strict because `bottom` is the last inked row: a mark from 40 to 56 covers rows 40 to 55.
    EXPECT_LT(bottom, mark.bottom());
  }
}

TEST_F(SmallText, CheckBoxTogglesOnALeftPressOnly) {
  auto* box = place<TYOXCheckBox>(form.get(), form.get(), 10, 10);
  box->SetText(u"Remember");
  EXPECT_EQ(box->Theme, TNelvo2DTheme::White);
  EXPECT_TRUE(skins->shows(*box->EmptyImage, u"app_checkbox_empty_black")) << "made with the black images";
  EXPECT_FALSE(box->CheckedImage->visible());

  std::vector<gui::Object*> changes;
  // Collects the senders, so both the number of events and their source can be checked.
  box->OnChange = [&](gui::Object* s) { changes.push_back(s); };
  box->SetChecked(true);
  EXPECT_TRUE(box->Checked);
  EXPECT_TRUE(box->CheckedImage->visible());
  EXPECT_TRUE(skins->shows(*box->CheckedImage, u"app_checkbox_checked_white")) << "checking loads Theme's images";
  box->SetChecked(false);
  EXPECT_FALSE(box->CheckedImage->visible());
  EXPECT_TRUE(changes.empty()) << "setters raise no event";

  // A full right click must change neither the state nor the list.
  click_with(*box, Qt::RightButton);
  EXPECT_FALSE(box->Checked);
  EXPECT_TRUE(changes.empty());

  click_with(*box->EmptyImage, Qt::LeftButton);
  EXPECT_TRUE(box->Checked);
  EXPECT_TRUE(box->CheckedImage->visible());
  // Exactly one event for press and release together, so the release does not toggle a second
  // time.
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0], box->EmptyImage) << "Sender is what was pressed";

  // The checked mark now lies on top and takes the press.
  click_with(*box->EmptyImage, Qt::LeftButton);
  EXPECT_FALSE(box->Checked);
  EXPECT_FALSE(box->CheckedImage->visible());
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[1], box->CheckedImage);

  // A press on the caption area goes to the box itself.
  const QPoint on_caption = box->Caption->form_rect().center().toPoint();
  // Pressed at a point, since the caption takes no hits and the box is expected as the sender.
  gui::testing::press_at(*form, on_caption);
  gui::testing::release_at(*form, on_caption);
  EXPECT_TRUE(box->Checked);
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[2], box);

  // Reloads both images at once, the checked one included, without waiting for the next change of
  // state.
  box->SetTheme(TNelvo2DTheme::Black);
  EXPECT_TRUE(skins->shows(*box->EmptyImage, u"app_checkbox_empty_black"));
  EXPECT_TRUE(skins->shows(*box->CheckedImage, u"app_checkbox_checked_black"));
  box->SetTheme(static_cast<TNelvo2DTheme>(7));
  EXPECT_TRUE(skins->shows(*box->EmptyImage, u"app_checkbox_empty_white")) << "any value but 1 is white";
}

TEST_F(SmallText, RadioClickMovesTheCheckWithinItsOwnersGroup) {
  auto* a = place<TYOXRadioButton>(form.get(), form.get(), 10, 10);
  auto* b = place<TYOXRadioButton>(form.get(), form.get(), 10, 40);
  a->SetText(u"Light");
  b->SetText(u"Dark");
  // Another owner's radio buttons are another group.
  auto* panel = new gui::Layout(form.get());
  panel->set_parent(form.get());
  panel->set_bounds(200, 0, 200, 200);
  auto* other = place<TYOXRadioButton>(panel, panel, 10, 10);
  auto* other2 = place<TYOXRadioButton>(panel, panel, 10, 40);
  // Checked by code so that a click in the other group has something to disturb.
  other->SetChecked(true);

  std::vector<std::string> events;
  // All four write to one list, which gives the order across controls. Names and pointers are
  // copied into the handlers, since the loop's variables end with each round.
  for (auto [r, name] : {std::pair{a, "a"}, std::pair{b, "b"}, std::pair{other, "other"}, std::pair{other2, "o2"}}) {
    r->OnChange = [&events, r, n = std::string(name)](gui::Object* s) {
      // A wrong sender adds a question mark, which makes the comparison of the list fail.
      events.push_back(n + ".change" + (s == r ? "" : "?"));
    };
    r->OnUncheck = [&events, n = std::string(name)](gui::Object*) { events.push_back(n + ".uncheck"); };
  }
  a->SetChecked(true);
  EXPECT_TRUE(events.empty()) << "setters raise no event";
  EXPECT_TRUE(skins->shows(*a->CheckedImage, u"app_radiobutton_checked_black")) << "Theme 1 at creation";

  click_with(*b, Qt::LeftButton);
  // The old button is unchecked before the new one reports its change, so a handler of OnChange
  // already sees the old one cleared.
  EXPECT_EQ(events, (std::vector<std::string>{"a.uncheck", "b.change"}));
  EXPECT_FALSE(a->Checked);
  EXPECT_FALSE(a->CheckedImage->visible());
  EXPECT_TRUE(b->Checked);
  EXPECT_TRUE(b->CheckedImage->visible());
  EXPECT_TRUE(other->Checked) << "the panel's group is untouched";

  // A right release selects too; the press landed on the empty mark.
  events.clear();
  click_with(*a->EmptyImage, Qt::RightButton);
  EXPECT_EQ(events, (std::vector<std::string>{"b.uncheck", "a.change"}));
  EXPECT_TRUE(a->Checked);

  // A release on the checked one changes nothing on it.
  events.clear();
  click_with(*a->CheckedImage, Qt::LeftButton);
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(a->Checked);

  // Unchecked by code, a click checks it again.
  a->SetChecked(false);
  // Shows that the click goes by the present state and not by which button was clicked last.
  click_with(*a, Qt::LeftButton);
  EXPECT_EQ(events, (std::vector<std::string>{"a.change"}));
  EXPECT_TRUE(a->Checked);
  EXPECT_TRUE(a->CheckedImage->visible());
}

TEST_F(SmallText, ReleaseOnACheckedOneStillUnchecksTheOthers) {
  auto* a = place<TYOXRadioButton>(form.get(), form.get(), 10, 10);
  auto* b = place<TYOXRadioButton>(form.get(), form.get(), 10, 40);
  a->SetChecked(true);
  // The setter leaves the rest of the group alone, so two buttons can be checked at once. That is
  // the state this test needs.
  b->SetChecked(true);
  int changes = 0, unchecks = 0;
  a->OnChange = [&](gui::Object*) { ++changes; };
  b->OnUncheck = [&](gui::Object*) { ++unchecks; };
  click_with(*a, Qt::LeftButton);
  EXPECT_TRUE(a->Checked);
  EXPECT_FALSE(b->Checked);
  // The clicked button was checked already and reports nothing, yet the click still clears the
  // others.
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(unchecks, 1);
}

TEST_F(SmallText, LoneRadioGroupsUpTheChainAndChecksWhenAlone) {
  // A radio owned by the form but sitting in a panel that owns no other
  // radio: the search climbs to the form, whose radio is its group.
  auto* panel = new gui::Layout(form.get());
  panel->set_parent(form.get());
  panel->set_bounds(0, 0, 300, 300);
  auto* inner = new gui::Layout(panel);
  inner->set_parent(panel);
  inner->set_bounds(0, 0, 300, 300);
  auto* top = place<TYOXRadioButton>(form.get(), form.get(), 350, 10);
  // Owned by the panel but placed in the inner layout. The panel owns no second radio button, so
  // the search goes on to the form, where it finds `top`.
  auto* deep = place<TYOXRadioButton>(panel, inner, 10, 10);
  top->SetChecked(true);
  int top_unchecks = 0;
  top->OnUncheck = [&](gui::Object*) { ++top_unchecks; };
  click_with(*deep, Qt::LeftButton);
  EXPECT_TRUE(deep->Checked);
  EXPECT_FALSE(top->Checked) << "the nearest ancestor that owns another radio is the group";
  EXPECT_EQ(top_unchecks, 1);

  // Alone all the way up: checked once its owner was examined; the climb ends
  // at the top.
  auto lone_form = std::make_unique<TNelvo2DForm>();
  lone_form->set_bounds(0, 0, 200, 100);
  auto* lone = new TYOXRadioButton(lone_form.get());
  SetControlParent(lone, lone_form.get());
  lone->set_position(10, 10);
  lone_form->show();
  int changes = 0;
  // A right sender adds 1 and a wrong one 100, so a total of 1 means one event from the right
  // source.
  lone->OnChange = [&](gui::Object* s) { changes += s == lone ? 1 : 100; };
  const QPoint p = gui::testing::center_of(*lone);
  // Sent to lone_form directly, because click_with works on the fixture's window only.
  gui::testing::press_at(*lone_form, p);
  gui::testing::release_at(*lone_form, p);
  EXPECT_TRUE(lone->Checked);
  EXPECT_EQ(changes, 1);
}

TEST_F(SmallText, RadioMarksFadeToTheirHoverLookAndBack) {
  auto* r = place<TYOXRadioButton>(form.get(), form.get(), 10, 10);
  // Radio buttons start with the black images, so the white ones are chosen before they are
  // compared.
  r->SetTheme(TNelvo2DTheme::White);
  EXPECT_TRUE(skins->shows(*r->EmptyImage, u"app_radiobutton_empty_white"));
  gui::testing::hover(*form, *r->EmptyImage);
  // Half of the 200 ms fade: the mark is a blend and matches neither image.
  clock.advance(100);
  EXPECT_FALSE(skins->shows(*r->EmptyImage, u"app_radiobutton_empty_white")) << "halfway through the fade";
  EXPECT_FALSE(skins->shows(*r->EmptyImage, u"app_radiobutton_empty_hover_white"));
  clock.advance(100);
  EXPECT_TRUE(skins->shows(*r->EmptyImage, u"app_radiobutton_empty_hover_white")) << "0.2 s";
  // A point far from the radio button, so the pointer leaves it and the fade runs back.
  gui::testing::move_to(*form, {450, 250});
  clock.advance(200);
  EXPECT_TRUE(skins->shows(*r->EmptyImage, u"app_radiobutton_empty_white"));
}

}  // namespace
}  // namespace nelvo::ui
