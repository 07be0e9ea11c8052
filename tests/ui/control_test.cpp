/*
 * Checks what kit controls share: their entry in the window's control list, the kit's own focus,
 * and the tool tip. One FocusManager and one GlobalHint serve the controls of all windows; they
 * are globals that appear with a kit window, so tests that use them need one alive. The hint tests
 * hover a control of known bounds, advance the fixture's clock through delay and fade, and read
 * the tip's parent, opacity and position.
 */
#include <QGuiApplication>
#include <cmath>
#include <memory>

#include "kit_fixture.h"
#include "platform/gui/resources.h"
#include "ui/control.h"
#include "ui/window.h"

namespace nelvo::ui {
namespace {

using Control = KitTest;

// A skin as the kit loads it: at the pixel ratio of the screens (2 here, so
// the double-size pictures).
QImage skin(const char16_t* name) { return gui::Resources::instance().image(name, qGuiApp->devicePixelRatio()); }

// With no window made, the global FocusManager is still null, so both the constructor and the
// destructor of a control have to manage without it.
TEST_F(Control, UnplacedControlDiesWithoutAnyWindow) {
  auto* c = new TNelvo2DControl();
  EXPECT_EQ(FocusManager, nullptr);
  EXPECT_TRUE(c->TakesFocus);
  EXPECT_FALSE(c->hit_test());
  delete c;
}

TEST_F(Control, SetControlParentKeepsEachWindowsListRight) {
  TNelvo2DForm a, b;
  auto* frame = new gui::Frame(&a);
  frame->set_parent(&a);
  auto* layout = new gui::Layout(&b);
  layout->set_parent(&b);
  // The control is owned by window a throughout, yet it moves to b's list below: the list follows
  // the window that the parent sits in, not the owner. The frame and the layout show that the
  // window is found through a parent that is not itself a window.
  auto* c = new TNelvo2DControl(&a);
  SetControlParent(c, frame);
  SetControlParent(c, frame);
  EXPECT_EQ(a.Controls.size(), 1u) << "the same parent twice: one entry";
  SetControlParent(c, layout);
  EXPECT_TRUE(a.Controls.empty());
  EXPECT_EQ(b.Controls, std::vector<TNelvo2DControl*>{c});
  EXPECT_EQ(c->parent(), layout);
  SetControlParent(c, nullptr);
  EXPECT_TRUE(b.Controls.empty());
  EXPECT_EQ(c->parent(), nullptr);
  SetControlParent(c, &b);
  delete c;
  EXPECT_TRUE(b.Controls.empty()) << "a destroyed control leaves its list";
}

// Keeps the default TakesFocus of true, so in the test below it is the KitScrollBarSeam base that
// sets it apart from an ordinary control.
class ScrollBar : public TNelvo2DControl, public KitScrollBarSeam {
 public:
  using TNelvo2DControl::TNelvo2DControl;
};

TEST_F(Control, APressTakesTheKitFocusAwayUnlessItShouldNot) {
  TNelvo2DForm form;
  form.set_bounds(0, 0, 300, 100);
  auto make = [&](TNelvo2DControl* c, float x) {
    SetControlParent(c, &form);
    c->set_bounds(x, 0, 50, 50);
    // Controls take no hits by default, and without this the simulated clicks would not reach
    // them.
    c->set_hit_test(true);
    return c;
  };
  auto* field = make(new TNelvo2DControl(&form), 0);
  auto* label = make(new TNelvo2DControl(&form), 60);
  label->TakesFocus = false;
  auto* bar = make(new ScrollBar(&form), 120);
  auto* button = make(new TNelvo2DControl(&form), 180);
  form.show();

  FocusManager->SetFocusedControl(field);
  EXPECT_TRUE(field->Focused);
  gui::testing::click(form, *label);
  EXPECT_EQ(FocusManager->FocusedControl(), field) << "labels take no focus";
  gui::testing::click(form, *bar);
  EXPECT_EQ(FocusManager->FocusedControl(), field) << "scroll bars never take the focus away";
  gui::testing::click(form, *field);
  EXPECT_EQ(FocusManager->FocusedControl(), field) << "a press on the focused control keeps it";
  gui::testing::click(form, *button);
  EXPECT_EQ(FocusManager->FocusedControl(), nullptr);
  EXPECT_FALSE(button->Focused) << "the press itself gives no focus";

  FocusManager->SetFocusedControl(button);
  delete button;
  EXPECT_EQ(FocusManager->FocusedControl(), nullptr) << "a freed control is never left focused";
}

TEST_F(Control, FocusEnterRaisesOnFocusEnter) {
  TNelvo2DForm form;
  auto* c = new TNelvo2DControl(&form);
  gui::Object* sender = nullptr;
  c->OnFocusEnter = [&](gui::Object* s) { sender = s; };
  FocusManager->SetFocusedControl(c);
  // The sender is the manager that moved the focus, not the control that received it.
  EXPECT_EQ(sender, FocusManager);
  FocusManager->ClearFocus();
  EXPECT_EQ(FocusManager->FocusedControl(), nullptr);
  ClearKitFocus();  // nothing focused: nothing happens
}

// A 400x300 window with a 120x20 control at (100, 100).
class HintTest : public KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    form = std::make_unique<TNelvo2DForm>();
    form->set_bounds(0, 0, 400, 300);
    control = new TNelvo2DControl(form.get());
    SetControlParent(control, form.get());
    control->set_bounds(100, 100, 120, 20);
    form->show();
  }
  void TearDown() override {
    form.reset();
    KitTest::TearDown();
  }
  std::unique_ptr<TNelvo2DForm> form;
  TNelvo2DControl* control = nullptr;
};

// The clock adds up from the hover: the tip is parented at once but stays at opacity 0 until 500
// ms, fades in until 1000, holds until 5000 and fades out until 5500. 499 + 251 = 750 is the
// middle of the fade-in, hence the range around 0.5.
TEST_F(HintTest, FadesInAfterHalfASecondAndOutFourSecondsLater) {
  control->SetHint(1, u"Close");
  EXPECT_TRUE(control->hit_test());
  gui::testing::hover(*form, *control);
  EXPECT_EQ(GlobalHint->parent(), form.get());
  EXPECT_TRUE(GlobalHint->visible());
  EXPECT_EQ(GlobalHint->opacity(), 0);
  clock.advance(499);
  EXPECT_EQ(GlobalHint->opacity(), 0) << "still invisible at 499 ms";
  clock.advance(251);
  EXPECT_GT(GlobalHint->opacity(), 0.4);
  EXPECT_LT(GlobalHint->opacity(), 0.6);
  clock.advance(250);
  EXPECT_EQ(GlobalHint->opacity(), 1) << "opaque at 1000 ms";
  clock.advance(4000);
  EXPECT_EQ(GlobalHint->opacity(), 1) << "held for 4 s";
  clock.advance(250);
  EXPECT_LT(GlobalHint->opacity(), 1);
  EXPECT_TRUE(GlobalHint->visible());
  clock.advance(250);
  EXPECT_FALSE(GlobalHint->visible());
  EXPECT_EQ(GlobalHint->parent(), nullptr);
}

TEST_F(HintTest, LeavingOrPressingHidesAtOnce) {
  control->SetHint(3, u"Options");
  gui::testing::hover(*form, *control);
  clock.advance(1000);
  gui::testing::move_to(*form, {350, 250});
  EXPECT_FALSE(GlobalHint->visible());
  EXPECT_EQ(GlobalHint->parent(), nullptr);
  gui::testing::hover(*form, *control);
  gui::testing::press(*form, *control);
  EXPECT_EQ(GlobalHint->parent(), nullptr);
  // Ten seconds outlast the whole 5.5 s run of a tip, so a delay or fade left running by the press
  // would show up here.
  clock.advance(10000);
  EXPECT_EQ(GlobalHint->parent(), nullptr);
}

TEST_F(HintTest, NoHintWhileDisabledOrWithoutText) {
  gui::testing::hover(*form, *control);
  EXPECT_EQ(GlobalHint->parent(), nullptr) << "no hint set";
  control->SetHint(1, u"Close");
  HintsEnabled = false;
  // The pointer is still on the control from the first hover. It has to leave before the next
  // hover can count as entering.
  gui::testing::move_to(*form, {390, 290});
  gui::testing::hover(*form, *control);
  EXPECT_EQ(GlobalHint->parent(), nullptr);
  // HintsEnabled is a global, so it is switched back on for the tests that follow.
  HintsEnabled = true;
}

struct PlacementCase {
  THintPlacement placement;
  float control_width;
  const char16_t* arrow;
  // Expected tool-tip position; NAN where the case checks centring instead.
  float x, y, height;
};

// GoogleTest finds this by argument lookup and uses it to describe a failing case. The int cast
// makes the placement print as a number.
void PrintTo(const PlacementCase& c, std::ostream* os) { *os << "placement " << int(c.placement) << " width " << c.control_width; }


class HintPlacementTest : public HintTest, public ::testing::WithParamInterface<PlacementCase> {};

TEST_P(HintPlacementTest, SitsWhereThePlacementSays) {
  const PlacementCase& p = GetParam();
  control->set_width(p.control_width);
  control->SetHint(p.placement, u"Close this window");
  gui::testing::hover(*form, *control);
  const float w = std::floor(GlobalHint->TextLabel->width());
  // The text overlaps each 12-wide end piece by 7. A text of width 100 gives a middle of 86 and a
  // row of 12 + 86 + 12 = 110, in which the text runs from 5 to 105.
  EXPECT_FLOAT_EQ(GlobalHint->MiddlePiece->width(), w - 14);
  EXPECT_FLOAT_EQ(GlobalHint->height(), p.height);
  EXPECT_FLOAT_EQ(GlobalHint->x(), std::floor(GlobalHint->x())) << "whole-pixel X";
  // NAN compares unequal to everything, itself included, so those cases cannot use the equality
  // check and test the centring instead. One unit of tolerance allows for X being cut to a whole
  // pixel.
  if (std::isnan(p.x)) {
    const float pieces = GlobalHint->RightPiece->x() + GlobalHint->RightPiece->width();
    EXPECT_NEAR(GlobalHint->x() + pieces / 2, 100 + p.control_width / 2, 1.0) << "centred on the control";
  } else {
    EXPECT_FLOAT_EQ(GlobalHint->x(), p.x);
  }
  EXPECT_FLOAT_EQ(GlobalHint->y(), p.y);
  EXPECT_EQ(GlobalHint->ArrowImage->bitmap(), skin(p.arrow))
      << "arrow " << wide_to_utf8(p.arrow);
  EXPECT_FLOAT_EQ(GlobalHint->TextLabel->x(), GlobalHint->LeftPiece->x() + 12 - 7);
}

// The control spans x 100 to 220, or to 160 when 60 wide, and y 100 to 120. With the arrow above
// or below, the height is 19 + 12 = 31; beside the text it adds none, leaving 19. Placement 1 at y
// 67 ends at 98, 2 above the control, and placement 2 at x 222 starts 2 past its right edge.
INSTANTIATE_TEST_SUITE_P(
    Placements, HintPlacementTest,
    ::testing::Values(
        PlacementCase{1, 120, u"app_hint_arrow_down", NAN, 67, 31},
        PlacementCase{2, 120, u"app_hint_arrow_left", 222, 101, 19},
        PlacementCase{3, 120, u"app_hint_arrow_up", NAN, 120, 31},
        PlacementCase{4, 120, u"app_hint_arrow_down", 100, 67, 31},
        PlacementCase{4, 60, u"app_hint_arrow_down", 125, 67, 31},
        PlacementCase{6, 120, u"app_hint_arrow_up", 99, 122, 31}));

TEST_F(HintTest, LeftPlacementEndsAtTheControl) {
  control->SetHint(0, u"Back");
  gui::testing::hover(*form, *control);
  EXPECT_FLOAT_EQ(GlobalHint->y(), 101);
  EXPECT_EQ(GlobalHint->ArrowImage->bitmap(), skin(u"app_hint_arrow_right"));
  EXPECT_FLOAT_EQ(GlobalHint->x() + GlobalHint->width(), 100);
  EXPECT_FLOAT_EQ(GlobalHint->width(), GlobalHint->ArrowImage->x() + 12);
}

TEST_F(HintTest, RightEndPlacementsPutTheArrowUnderTheControlsCentre) {
  for (THintPlacement placement : {THintPlacement{5}, THintPlacement{7}}) {
    control->SetHint(placement, u"Minimise");
    gui::testing::move_to(*form, {390, 290});
    gui::testing::hover(*form, *control);
    // The arrow is 12 wide, so 6 leads to its middle. That must hit the control's centre at 160
    // whatever the length of the text.
    const float arrow_centre = GlobalHint->x() + GlobalHint->ArrowImage->x() + 6;
    EXPECT_FLOAT_EQ(arrow_centre, 100 + 120 / 2.0f) << int(placement);
  }
}

TEST_F(HintTest, PictureEventsRouteToTheirControl) {
  control->SetHint(1, u"Close");
  auto* picture = new gui::Image(form.get());
  picture->set_parent(control);
  picture->set_bounds(0, 0, 20, 20);
  control->RouteMouseEvents(*picture);
  gui::testing::hover(*form, *picture);
  EXPECT_EQ(GlobalHint->parent(), form.get());

  // A picture under something that is not a kit control is an invalid cast.
  auto* plain = new gui::Layout(form.get());
  plain->set_parent(form.get());
  auto* orphan = new gui::Image(form.get());
  orphan->set_parent(plain);
  EXPECT_THROW(control->HandleMouseEnter(orphan), std::bad_cast);
}

}  // namespace
}  // namespace nelvo::ui

namespace nelvo::ui {
namespace {

TEST_F(Control, AToolTipFreedWithAPlainWindowIsMadeAgain) {
  // This first kit window brings GlobalHint into being. Hovering then hands the tip to the plain
  // window, which frees it as a child at the end of the block. Once the kit window is gone too,
  // the next one has to make a new tip.
  auto* kit = new TNelvo2DForm();
  {
    gui::Form plain;  // a kit control on a window that is not a kit window
    plain.set_bounds(0, 0, 200, 100);
    auto* c = new TNelvo2DControl(&plain);
    c->set_parent(&plain);
    c->set_bounds(10, 10, 50, 20);
    c->SetHint(1, u"Plain");
    plain.show();
    gui::testing::hover(plain, *c);
    EXPECT_EQ(GlobalHint->parent(), &plain);
  }
  EXPECT_EQ(GlobalHint, nullptr) << "freed with the plain window, and forgotten";
  delete kit;
  TNelvo2DForm next;
  EXPECT_NE(GlobalHint, nullptr);
}

}  // namespace
}  // namespace nelvo::ui
