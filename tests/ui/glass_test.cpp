/*
 * Checks the glass frame that TYOXDialogStyler puts round a kit window: its layout, pictures,
 * caption, title buttons, arrows and dragging. Creating a styler enlarges the window, moves the
 * content already there onto its Body and hands that content a theme, so most tests fill the
 * window before they make it. Later size changes lay the frame out again, and SetTheme swaps the
 * pictures. The window owns the styler, which hooks its own handlers into the window and the
 * buttons and has to take them out again if it is freed first. Fades run on the fixture's clock.
 */
#include <QGuiApplication>
#include <QWidget>
#include <typeinfo>
#include <vector>

#include "kit_fixture.h"
#include "platform/gui/resources.h"
#include "ui/glass.h"
#include "ui/label.h"
#include "ui/progress.h"

namespace nelvo::ui {
namespace {

namespace t = gui::testing;

using Glass = KitTest;

// Position and size relative to the parent, which for parts inside the header is the header and
// not the window.
QRectF bounds(const gui::Control* c) { return {c->x(), c->y(), c->width(), c->height()}; }

QImage skin(const WideString& name) {
  return gui::Resources::instance().image(name, qGuiApp->devicePixelRatio());
}

class FakeTransformer : public TNelvo2DControl, public KitTransformerSeam {
 public:
  using TNelvo2DControl::TNelvo2DControl;
  std::uint8_t TransformerKind() const override { return 0; }
  void LeaveField() override {}
  void RaiseMessageEnd(gui::Object*) override {}
  void HidePlaceholder() override {}
  void SetTheme(std::uint8_t theme) override { handed = theme; }
  // -1 is no theme number, so it tells a control that was never handed a theme from one that was
  // handed 0.
  int handed = -1;
};

TEST_F(Glass, A700x450ClientGrowsTo780x535WithEveryPartInPlace) {
  TNelvo2DForm form;
  form.set_size(700, 450);
  auto* label = new TYOXLabel(&form);
  SetControlParent(label, &form);
  label->set_position(10, 20);
  auto* frame = new gui::Frame(&form);
  frame->set_parent(&form);
  frame->set_bounds(5, 6, 300, 200);
  // Made last, because the constructor takes over the controls and frames it finds on the window.
  // The client grows by 80 and 85: 700x450 becomes 780x535.
  auto* styler = new TYOXDialogStyler(&form, true);

  EXPECT_EQ(form.width(), 780);
  EXPECT_EQ(form.height(), 535);
  EXPECT_EQ(styler->owner(), &form) << "the window frees its styler";

  EXPECT_EQ(label->parent(), styler->Body);
  // A kit control changes its owner along with its parent, whereas a frame changes its parent
  // alone. (10, 20) + (22, 48) gives (32, 68); the frame's (5, 6) + (20, 47) gives (25, 53).
  EXPECT_EQ(label->owner(), styler->Body);
  EXPECT_EQ(label->position(), QPointF(32, 68)) << "kit controls move by (22, 48)";
  EXPECT_EQ(std::count(form.Controls.begin(), form.Controls.end(), label), 1) << "still one of the window's controls";
  EXPECT_EQ(frame->parent(), styler->Body);
  EXPECT_EQ(frame->owner(), &form) << "frames stay the window's";
  EXPECT_EQ(frame->position(), QPointF(25, 53)) << "frames move by (20, 47)";
  EXPECT_FALSE(frame->hit_test());

  struct Part {
    const char* name;
    const gui::Control* node;
    QRectF rect;
  };
  // The corners keep their size and the edges fill what is left: Top is 780 - 79 - 80 = 621 wide,
  // Left is 535 - 77 - 83 = 375 high. Body is the client less 56 and 58, so 724x477. The arrow
  // bases are 47 high and centred: 535 / 2 in whole numbers is 267, less 23.5 gives 243.5.
  const Part parts[] = {
      {"TopLeft", styler->TopLeft, {0, 0, 79, 77}},
      {"Top", styler->Top, {79, 0, 621, 26}},
      {"TopRight", styler->TopRight, {700, 0, 80, 77}},
      {"Left", styler->Left, {0, 77, 28, 375}},
      {"Right", styler->Right, {752, 77, 28, 375}},
      {"BottomLeft", styler->BottomLeft, {0, 452, 79, 83}},
      {"BottomRight", styler->BottomRight, {700, 452, 80, 83}},
      {"Bottom", styler->Bottom, {79, 503, 621, 32}},
      {"Body", styler->Body, {28, 26, 724, 477}},
      {"HeaderLeft", styler->HeaderLeft, {64, 30, 8, 28}},
      {"HeaderCentre", styler->HeaderCentre, {72, 30, 637, 28}},
      {"HeaderRight", styler->HeaderRight, {709, 30, 8, 28}},
      {"GlossBig", styler->GlossBig, {212, 24, 540, 540}},
      {"GlossBig2", styler->GlossBig2, {212, 24, 540, 540}},
      {"GlossSmall (in the header)", styler->GlossSmall, {148, 0, 178, 26}},
      {"CaptionText (in the header)", styler->CaptionText, {0, 1, 637, 24}},
      {"CloseButton", styler->CloseButton, {726, 33, 20, 20}},
      {"MinimizeButton", styler->MinimizeButton, {36, 33, 20, 20}},
      {"LeftArrowBase", styler->LeftArrowBase, {26, 243.5, 28, 47}},
      {"RightArrowBase", styler->RightArrowBase, {726, 243.5, 28, 47}},
      {"LeftArrow", styler->LeftArrow, {3, 13, 20, 20}},
      {"RightArrow", styler->RightArrow, {5, 13, 20, 20}},
  };
  for (const Part& p : parts) EXPECT_EQ(bounds(p.node), p.rect) << p.name;
  EXPECT_EQ(styler->GlossSmall->parent(), styler->HeaderCentre);
  EXPECT_EQ(styler->CaptionText->parent(), styler->HeaderCentre);
  for (const gui::Image* piece :
       {styler->TopLeft, styler->Top, styler->Body, styler->GlossBig, styler->HeaderCentre, styler->GlossSmall}) {
    EXPECT_FALSE(piece->hit_test());
  }
  EXPECT_FALSE(styler->LeftArrowBase->visible());
  EXPECT_FALSE(styler->RightArrowBase->visible());
  EXPECT_TRUE(styler->GlossBig->visible());
}

struct SizeCase {
  int cw, ch;
  bool gloss;
};

TEST_F(Glass, BodyHeaderAndGlossFollowTheClientSize) {
  // The big gloss starts at half the body width less 150, and all three gloss pictures show from x
  // 32 on. A client of 780 has a body of 724 and x 212; one of 300 has a body of 244 and x -28, so
  // no gloss.
  const SizeCase cases[] = {
      {780, 535, true},
      {420, 300, true},   // body 364: gloss x exactly 32
      {419, 300, false},  // body 363: gloss x 31.5
      {300, 200, false},
  };
  TNelvo2DForm form;
  form.set_size(400, 300);
  auto* styler = new TYOXDialogStyler(&form, false);
  for (const SizeCase& c : cases) {
    // No layout call follows: the styler listens to the window's size, so set_size alone has to
    // move the parts.
    form.set_size(c.cw, c.ch);
    SCOPED_TRACE(testing::Message() << c.cw << "x" << c.ch);
    EXPECT_EQ(styler->Body->width(), c.cw - 56);
    EXPECT_EQ(styler->Body->height(), c.ch - 58);
    EXPECT_EQ(styler->HeaderCentre->x(), 72);
    // The header ends 15 short of the body's width: for a client of 780 that is 724 - 15 = 709.
    EXPECT_EQ(styler->HeaderCentre->x() + styler->HeaderCentre->width(), styler->Body->width() - 15);
    EXPECT_EQ(styler->CloseButton->x(), c.cw - 54);
    EXPECT_EQ(styler->RightArrowBase->x(), c.cw - 54);
    // ch / 2 is a whole-number division, so 535 gives 267 and not 267.5. Dividing as a float would
    // put the expected place half a unit lower for odd heights.
    EXPECT_EQ(styler->LeftArrowBase->y(), c.ch / 2 - 23.5f);
    for (const gui::Control* g : {styler->GlossBig, styler->GlossBig2, styler->GlossSmall}) {
      EXPECT_EQ(g->visible(), c.gloss);
    }
  }
  gui::Form plain;
  EXPECT_THROW(styler->LayoutFrame(plain), std::bad_cast) << "only kit windows";
}

class GlassTheme : public KitTest, public ::testing::WithParamInterface<TNelvo2DTheme> {};

TEST_P(GlassTheme, PicturesAndOpacitiesOfTheTheme) {
  const TNelvo2DTheme theme = GetParam();
  const WideString w = ThemeWord(theme);
  TNelvo2DForm form;
  form.set_size(700, 450);
  auto* styler = new TYOXDialogStyler(&form, true);
  // Made white; the other theme is loaded over it.
  styler->SetTheme(theme);
  EXPECT_EQ(styler->Theme, theme);
  struct Pic {
    const gui::Image* image;
    WideString name;
    bool stretched;
  };
  // Frame pieces are named glass_, theme word, piece, and arrows start with the theme word. The
  // three gloss pictures carry no theme word: both themes share them and differ in their opacity.
  const WideString g = u"glass_" + w + u"_";
  const Pic pics[] = {
      {styler->TopLeft, g + u"tl", false},     {styler->Top, g + u"t", true},
      {styler->TopRight, g + u"tr", false},    {styler->Left, g + u"l", true},
      {styler->Right, g + u"r", true},         {styler->BottomLeft, g + u"bl", false},
      {styler->Bottom, g + u"b", true},        {styler->BottomRight, g + u"br", false},
      {styler->Body, g + u"pxl", true},        {styler->HeaderLeft, g + u"hd_l", false},
      {styler->HeaderCentre, g + u"hd_c", true}, {styler->HeaderRight, g + u"hd_r", false},
      {styler->GlossBig, u"glass_blick_big", true}, {styler->GlossBig2, u"glass_blick_big", true},
      {styler->GlossSmall, u"glass_blick_small", false},
      {styler->LeftArrowBase, w + u"_navigation_left_base", false},
      {styler->LeftArrow, w + u"_navigation_left", false},
      {styler->RightArrowBase, w + u"_navigation_right_base", false},
      {styler->RightArrow, w + u"_navigation_right", false},
  };
  for (const Pic& p : pics) {
    SCOPED_TRACE(wide_to_utf8(p.name));
    EXPECT_TRUE(p.image->bitmap() == skin(p.name));
    EXPECT_EQ(p.image->wrap_mode(), p.stretched ? gui::WrapMode::stretch : gui::WrapMode::original);
    if (p.stretched) {
      EXPECT_FALSE(p.image->smooth()) << "stretched pieces draw without interpolation";
    }
  }
  EXPECT_TRUE(styler->LeftArrowHover->stop_value() == skin(w + u"_navigation_left_over"));
  EXPECT_TRUE(styler->LeftArrowHover->start_value() == skin(w + u"_navigation_left"));
  EXPECT_TRUE(styler->RightArrowHover->stop_value() == skin(w + u"_navigation_right_over"));
  EXPECT_EQ(styler->LeftArrowHover->trigger(), u"IsMouseOver=true");

  const bool white = theme == TNelvo2DTheme::White;
  EXPECT_FLOAT_EQ(styler->GlossBig->opacity(), 0.11f);
  EXPECT_FLOAT_EQ(styler->GlossBig2->opacity(), white ? 0.001f : 0.1f);
  EXPECT_FLOAT_EQ(styler->GlossSmall->opacity(), white ? 0.75f : 0.21f);
  EXPECT_EQ(styler->CaptionText->style().pixel_size, 15);
  EXPECT_EQ(styler->CaptionText->Fill().Color, 0xFFF7F7F7u);

  // An unknown theme changes no picture.
  styler->SetTheme(static_cast<TNelvo2DTheme>(7));
  EXPECT_TRUE(styler->TopLeft->bitmap() == skin(g + u"tl"));
  EXPECT_EQ(static_cast<int>(styler->Theme), 7);
}

// The caption is read in the header bar: all of its ink lies on the bar's
// rows and its middle stays near the bar's middle.
TEST_P(GlassTheme, CaptionInkSitsInsideTheHeaderBar) {
  TNelvo2DForm form;
  form.set_size(512, 378);
  auto* styler = new TYOXDialogStyler(&form, true);
  styler->SetTheme(GetParam());
  styler->SetCaption(u"<b>License</b> Agreement (Hg)");
  const QImage with = t::render_to_image(form);
  styler->SetCaption(u"");
  // The two shots differ by the caption alone, so the rows in which they differ are the rows that
  // hold its ink.
  const QImage without = t::render_to_image(form);
  int top = -1, bottom = -1;
  for (int y = 0; y < with.height(); ++y) {
    for (int x = 0; x < with.width(); ++x) {
      // One differing pixel is enough for a row. The first such row sets top, and each later one
      // moves bottom down.
      if (with.pixel(x, y) != without.pixel(x, y)) {
        if (top < 0) top = y;
        bottom = y;
        break;
      }
    }
  }
  // form_rect gives the bar in window coordinates, the same as the rows of the shot. The bar's own
  // x and y would do only as long as its parent is the window.
  const QRectF bar = styler->HeaderCentre->form_rect();
  ASSERT_GE(top, 0) << "the caption drew something";
  EXPECT_GE(top, bar.top());
  // bar.bottom() is top plus height and so the first row below the bar, which is why the last ink
  // row has to be less, not equal.
  EXPECT_LT(bottom, bar.bottom());
  // Both rows belong to the ink, so its middle is half of top + bottom + 1: rows 36 to 51 give 44,
  // the middle of a bar from 30 to 58.
  EXPECT_NEAR((top + bottom + 1) / 2.0, bar.center().y(), 3);
}

TEST_P(GlassTheme, ArrowsFadeInAndOutIn200Ms) {
  TNelvo2DForm form;
  form.set_size(700, 450);
  auto* styler = new TYOXDialogStyler(&form, true);
  styler->SetTheme(GetParam());
  // Member pointers let one loop run the same steps on the left and the right arrow. The base is
  // what fades and hides; the arrow carries the cursor.
  struct Arrow {
    const char* name;
    void (TYOXDialogStyler::*show)();
    void (TYOXDialogStyler::*hide)();
    gui::Image* base;
    gui::Image* arrow;
  };
  const Arrow arrows[] = {
      {"left", &TYOXDialogStyler::ShowLeftArrow, &TYOXDialogStyler::HideLeftArrow, styler->LeftArrowBase,
       styler->LeftArrow},
      {"right", &TYOXDialogStyler::ShowRightArrow, &TYOXDialogStyler::HideRightArrow, styler->RightArrowBase,
       styler->RightArrow},
  };
  for (const Arrow& a : arrows) {
    SCOPED_TRACE(a.name);
    (styler->*a.show)();
    // Show makes the base visible at once but leaves it at opacity 0, and the fade does the rest.
    // Checking visible() alone therefore does not tell whether the arrow can be seen yet.
    EXPECT_TRUE(a.base->visible());
    EXPECT_EQ(a.base->opacity(), 0);
    EXPECT_EQ(a.arrow->cursor(), Qt::PointingHandCursor);
    EXPECT_EQ(form.children().back(), a.base) << "brought to the front";
    clock.advance(100);
    EXPECT_NEAR(a.base->opacity(), 0.5, 0.1);
    (styler->*a.show)();  // a second show does not start again
    EXPECT_NEAR(a.base->opacity(), 0.5, 0.1);
    clock.advance(100);
    EXPECT_EQ(a.base->opacity(), 1);
    EXPECT_TRUE(a.base->visible());

    (styler->*a.hide)();
    // The hand cursor goes as soon as hiding starts, not when the fade ends.
    EXPECT_EQ(a.arrow->cursor(), Qt::ArrowCursor);
    clock.advance(100);
    EXPECT_NEAR(a.base->opacity(), 0.5, 0.1);
    EXPECT_TRUE(a.base->visible()) << "visible while it fades out";
    clock.advance(100);
    EXPECT_FALSE(a.base->visible());
    EXPECT_EQ(a.base->opacity(), 0);

    (styler->*a.hide)();  // already hidden: stays hidden
    EXPECT_FALSE(a.base->visible());
    clock.advance(200);
    EXPECT_FALSE(a.base->visible());

    // A show while the arrow fades out brings it back.
    (styler->*a.show)();
    clock.advance(200);
    (styler->*a.hide)();
    // Half-way through the fade-out, show is called again. The 200 ms complete the fade-in, and
    // the 400 ms after it give the interrupted fade-out time to end, which must not hide the base
    // any more.
    clock.advance(100);
    (styler->*a.show)();
    clock.advance(200);
    EXPECT_TRUE(a.base->visible());
    EXPECT_EQ(a.base->opacity(), 1);
    clock.advance(400);
    EXPECT_TRUE(a.base->visible()) << "no late fade-out hides it";
  }
}

// The theme word becomes the end of the test name, so it has to be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Themes, GlassTheme, ::testing::Values(TNelvo2DTheme::White, TNelvo2DTheme::Black),
                         [](const auto& info) { return wide_to_utf8(ThemeWord(info.param)); });

TEST_F(Glass, ControlsOnTheGlassTakeTheOppositeTheme) {
  TNelvo2DForm form;
  form.set_size(700, 450);
  auto* box = new TYOXCheckBox(&form);
  SetControlParent(box, &form);
  auto* radio = new TYOXRadioButton(&form);
  SetControlParent(radio, &form);
  auto* slider = new TYOXProgressSlider(&form);
  SetControlParent(slider, &form);
  auto* transformer = new FakeTransformer(&form);
  SetControlParent(transformer, &form);
  auto* frame = new gui::Frame(&form);
  frame->set_parent(&form);
  auto* framed_box = new TYOXCheckBox(frame);
  SetControlParent(framed_box, frame);
  auto* framed_slider = new TYOXProgressSlider(frame);
  SetControlParent(framed_slider, frame);
  // Starts the framed slider at 0 so that the 1 expected below can come from nowhere but the
  // styler's constructor.
  framed_slider->SetTheme(0);

  auto* styler = new TYOXDialogStyler(&form, true);
  // White glass: the dark control images (1).
  EXPECT_EQ(box->Theme, TNelvo2DTheme::Black);
  EXPECT_EQ(radio->Theme, TNelvo2DTheme::Black);
  EXPECT_EQ(slider->Theme, 1);
  EXPECT_EQ(transformer->handed, 1);
  EXPECT_EQ(framed_box->Theme, TNelvo2DTheme::Black);
  EXPECT_EQ(framed_slider->Theme, 1);

  // A later change reaches the controls directly on the body, which flip to the opposite theme.
  // Those inside a frame were given a theme once, at creation, and stay at it even though it now
  // matches the glass.
  styler->SetTheme(TNelvo2DTheme::Black);
  EXPECT_EQ(box->Theme, TNelvo2DTheme::White);
  EXPECT_EQ(radio->Theme, TNelvo2DTheme::White);
  EXPECT_EQ(slider->Theme, 0);
  EXPECT_EQ(transformer->handed, 0);
  EXPECT_EQ(framed_box->Theme, TNelvo2DTheme::Black) << "controls of frames keep the theme of their creation";
  EXPECT_EQ(framed_slider->Theme, 1);

  styler->SetTheme(static_cast<TNelvo2DTheme>(5));
  EXPECT_EQ(transformer->handed, 0) << "any theme but white hands on 0";
}

// One way to press a title button and what it should do to the window. Without a minimize function
// the second button is not left out but closes as well, with the red hover picture and the Close
// hint.
struct TitleCase {
  const char* what;
  bool has_minimize;
  bool press_close;  // else the minimize button
  bool closes;
};

TEST_F(Glass, TitleButtonsCloseOrMinimize) {
  const TitleCase cases[] = {
      {"close", true, true, true},
      {"minimize", true, false, false},
      {"close without minimize", false, true, true},
      {"second close button", false, false, true},
  };
  for (const TitleCase& c : cases) {
    SCOPED_TRACE(c.what);
    TNelvo2DForm form;
    form.set_size(500, 300);
    auto* styler = new TYOXDialogStyler(&form, c.has_minimize);
    EXPECT_EQ(styler->CloseButton->HintText, u"Close");
    EXPECT_EQ(styler->CloseButton->HintPlacement, 1);
    EXPECT_EQ(styler->CloseButton->GetHoverImage(), u"app_hd_window_controls_red");
    EXPECT_EQ(styler->MinimizeButton->HintText, c.has_minimize ? u"Minimize" : u"Close");
    EXPECT_EQ(styler->MinimizeButton->GetHoverImage(),
              c.has_minimize ? u"app_hd_window_controls_yellow" : u"app_hd_window_controls_red");
    EXPECT_EQ(styler->MinimizeButton->GetImage(), u"app_hd_window_controls_blank");
    int closed = 0;
    form.on_close = [&](gui::Form&) { ++closed; };
    form.show();
    TYOXAdvancedButton* b = c.press_close ? styler->CloseButton : styler->MinimizeButton;
    // The click lands on the picture inside the button, so this also covers the way from the
    // picture's mouse events to the button's OnClick.
    t::click(form, *b->Image);
    EXPECT_EQ(closed, c.closes ? 1 : 0);
    EXPECT_EQ(form.visible(), !c.closes);
    // Each press does exactly one of the two: a window that stays visible must be minimized, and a
    // closed one must not be.
    EXPECT_EQ(form.widget()->isMinimized(), !c.closes);
    form.hide();
  }
}

// The input goes back to the window below however a window is closed: a
// login window and a settings window closed with their caption's close
// button, then the login window shown again, take and give back the input
// as they did the first time, and its controls (its own close button
// among them) work.
TEST_F(Glass, ClosingWithTheCaptionButtonGivesTheInputBack) {
  struct Window {
    TNelvo2DForm form;
    TYOXDialogStyler* styler = nullptr;
    TNelvo2DControl* control = nullptr;
  };
  auto make = [](Window& w) {
    w.form.set_size(400, 300);
    w.styler = new TYOXDialogStyler(&w.form, true);
    w.control = new TNelvo2DControl(&w.form);
    SetControlParent(w.control, &w.form);
  };
  Window main, login, settings;
  for (Window* w : {&main, &login, &settings}) make(*w);
  // Puts a window from the stack into the global slot. The slot is emptied on the last line,
  // before that window goes out of scope.
  MainWindows[0].reset(&main.form);
  auto index = [](Window& w) { return FocusManager->FormIndexOf(&w.form); };
  // Looks at a control made by the test and at the styler's own close button, as both have to be
  // switched off and on together with the window.
  auto usable = [](Window& w) { return w.control->enabled() && w.styler->CloseButton->enabled(); };
  // An ASSERT leaves only the function it stands in, here the lambda. The test itself goes on
  // after a failure.
  auto close_by_caption = [](Window& w) {
    t::click(w.form, *w.styler->CloseButton->Image);
    ASSERT_FALSE(w.form.visible());
  };

  main.form.ShowForm();
  // The second round shows the login window again after it and the settings window have both been
  // closed, so anything left over from the first round would show.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    login.form.ShowForm();
    EXPECT_FALSE(usable(main));
    EXPECT_TRUE(usable(login));
    close_by_caption(login);
    EXPECT_EQ(FocusManager->ActiveIndex, index(main));
    EXPECT_TRUE(usable(main));
    settings.form.ShowForm();
    EXPECT_TRUE(usable(settings));
    close_by_caption(settings);
    EXPECT_TRUE(usable(main));
  }
  // Sign-out: the login window comes back and answers its close button.
  login.form.ShowForm();
  EXPECT_TRUE(usable(login));
  close_by_caption(login);
  EXPECT_TRUE(usable(main));

  // A window hidden while another one lies over it: the one over it gives
  // the input, when it goes, to the window below both.
  login.form.ShowForm();
  settings.form.ShowForm();
  EXPECT_FALSE(usable(login));
  login.form.hide();
  EXPECT_TRUE(usable(login)) << "its controls work again when it is next shown";
  // The settings window still lies over the main one. Hiding the login window between them must
  // not hand the input down early.
  EXPECT_FALSE(usable(main));
  close_by_caption(settings);
  EXPECT_EQ(FocusManager->ActiveIndex, index(main));
  EXPECT_TRUE(usable(main));
  MainWindows[0].reset();
}

TEST_F(Glass, PartsMadeLaterLieAboveAndTheCloseButtonOnTop) {
  TNelvo2DForm form;
  form.set_size(500, 300);
  auto* styler = new TYOXDialogStyler(&form, true);
  // A child's index in the window's list is its place in depth: a higher index is drawn later and
  // so lies above.
  auto z = [&](const gui::Object* node) {
    const auto& c = form.children();
    return std::find(c.begin(), c.end(), node) - c.begin();
  };
  const std::vector<const gui::Object*> back_to_front = {
      styler->Body,     styler->GlossBig,    styler->GlossBig2,   styler->TopLeft,    styler->Top,
      styler->TopRight, styler->Left,        styler->Right,       styler->BottomLeft, styler->BottomRight,
      styler->Bottom,   styler->HeaderLeft,  styler->HeaderCentre, styler->HeaderRight, styler->CloseButton};
  // Comparing neighbours is enough, since a chain of less-than steps orders the whole list.
  for (std::size_t i = 1; i < back_to_front.size(); ++i) EXPECT_LT(z(back_to_front[i - 1]), z(back_to_front[i])) << i;
  EXPECT_LT(z(styler->MinimizeButton), z(styler->TopLeft)) << "only the close button is brought to the front";
  EXPECT_EQ(styler->HeaderCentre->children().back(), styler->CaptionText);
}

TEST_F(Glass, ActivationDropsTheMinimizeButtonsHoverLook) {
  for (bool has_minimize : {true, false}) {
    TNelvo2DForm form;
    form.set_size(500, 300);
    auto* styler = new TYOXDialogStyler(&form, has_minimize);
    const QImage hover = skin(u"app_hd_window_controls_red");
    // Forces the hover picture, as if the window had been minimized with the pointer on the
    // button. Activation must bring back the blank picture when the button minimizes; as a second
    // close button it keeps the hover picture, so the comparison has to equal has_minimize.
    styler->MinimizeButton->Image->set_bitmap(hover);
    QEvent activate(QEvent::WindowActivate);
    // sendEvent delivers before it returns, so the event can live on the stack and the result can
    // be read in the next line.
    QCoreApplication::sendEvent(form.widget(), &activate);
    EXPECT_EQ(styler->MinimizeButton->Image->bitmap() == skin(u"app_hd_window_controls_blank"), has_minimize);
  }
}

TEST_F(Glass, ArrowClicksRaiseTheirEvents) {
  TNelvo2DForm form;
  form.set_size(700, 450);
  auto* styler = new TYOXDialogStyler(&form, true);
  form.show();
  // The arrow bases start hidden, and a hidden arrow could not be clicked.
  styler->ShowLeftArrow();
  styler->ShowRightArrow();
  clock.advance(200);
  t::click(form, *styler->LeftArrow);  // no handler yet: nothing happens
  std::vector<gui::Object*> left, right;
  styler->OnLeftArrowClick = [&](gui::Object* s) { left.push_back(s); };
  styler->OnRightArrowClick = [&](gui::Object* s) { right.push_back(s); };
  t::click(form, *styler->LeftArrow);
  t::click(form, *styler->RightArrow);
  t::click(form, *styler->RightArrow);
  EXPECT_EQ(left, std::vector<gui::Object*>{styler->LeftArrow});
  // The sender is the arrow, not its base or the styler, and two clicks give two entries. The
  // outer parentheses keep the comma in the list from splitting the macro's arguments.
  EXPECT_EQ(right, (std::vector<gui::Object*>{styler->RightArrow, styler->RightArrow}));
  form.hide();
}

TEST_F(Glass, AFreeSpotDragsTheWindowAndAButtonDoesNot) {
  TNelvo2DForm form;
  form.set_bounds(100, 100, 500, 300);
  auto* styler = new TYOXDialogStyler(&form, true);
  form.show();
  const QPoint start(form.left(), form.top());
  // The header strip and its caption take no hits.
  const QPoint header = styler->CaptionText->form_rect().center().toPoint();
  // No control answers at this point, which is what makes it a free spot. The drag checks below
  // depend on that.
  ASSERT_EQ(form.hit(header), nullptr);
  // A click, and a press that moves less than a drag's distance, move
  // nothing: a window manager told to move the window after the button is
  // already up would keep it on the pointer.
  t::move_to(form, header);
  t::press_at(form, header);
  t::release_at(form, header);
  t::move_to(form, header + QPoint(40, 20));
  t::move_to(form, header);
  t::press_at(form, header);
  t::move_to(form, header + QPoint(2, 1));
  t::release_at(form, header + QPoint(2, 1));
  EXPECT_EQ(QPoint(form.left(), form.top()), start);
  t::move_to(form, header);
  t::press_at(form, header);
  t::move_to(form, header + QPoint(40, 20));
  t::release_at(form, header + QPoint(40, 20));
  // The window moves by as much as the pointer did: 40 to the right and 20 down.
  EXPECT_EQ(QPoint(form.left(), form.top()), start + QPoint(40, 20));

  const QPoint moved(form.left(), form.top());
  const QPoint button = t::center_of(*styler->MinimizeButton);
  t::move_to(form, button);
  // The same kind of drag, well past the distance that moved the window above, but begun on a
  // button. The press belongs to the button, so the window stays.
  t::press_at(form, button);
  t::move_to(form, button + QPoint(30, 30));
  t::release_at(form, button + QPoint(30, 30));
  EXPECT_EQ(QPoint(form.left(), form.top()), moved);
  form.hide();
}

TEST_F(Glass, CaptionComesFromTheWindowAndCanBeSet) {
  TNelvo2DForm form;
  // Set before the styler is made, because its constructor takes the window's title over as the
  // first caption.
  form.set_caption(u"Nelvo Setup");
  form.set_size(600, 400);
  auto* styler = new TYOXDialogStyler(&form, true);
  EXPECT_EQ(styler->GetCaption(), u"Nelvo Setup");
  styler->SetCaption(u"<b>Nelvo</b> Update");
  EXPECT_EQ(styler->CaptionText->text(), u"<b>Nelvo</b> Update");
  // The label stays as wide as the header bar whatever the text, so a new caption needs no new
  // layout.
  EXPECT_EQ(styler->CaptionText->width(), styler->HeaderCentre->width());
  EXPECT_EQ(form.caption(), u"Nelvo Setup") << "the window's own title stays";
}

TEST_F(Glass, AStylerFreedBeforeItsWindowLeavesNothingCallingIt) {
  TNelvo2DForm form;
  form.set_size(600, 400);
  auto* styler = new TYOXDialogStyler(&form, true);
  // The arrow and the close button outlive the styler, as they are still read after it is deleted.
  // That is why their handlers matter.
  gui::Image* arrow = styler->LeftArrow;
  TYOXAdvancedButton* close = styler->CloseButton;
  delete styler;
  form.set_size(640, 420);  // no resize handler left
  form.show();
  // The handlers lead back into the styler, so its destructor has to clear them. One left behind
  // would call into a freed object at the next click, as a resize handler would at the set_size
  // above.
  EXPECT_FALSE(close->OnClick);
  EXPECT_FALSE(arrow->on_click);
  EXPECT_TRUE(form.visible());
  form.hide();
}

}  // namespace
}  // namespace nelvo::ui
