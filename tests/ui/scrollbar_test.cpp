/*
 * Checks the scroll bar: how the thumb's length and place follow from the numbers set, and how a
 * drag turns pointer places back into positions. The fixture puts a 200-high bar into a panel of
 * the same height and records the positions passed to OnChange. Tests use the setters, which raise
 * no event, or send presses, moves and releases to the form. The scroll range is the maximum less
 * the parent's height, so a maximum of 1000 gives 800.
 */
#include <memory>
#include <vector>

#include "kit_fixture.h"
#include "platform/gui/form.h"
#include "ui/control.h"
#include "ui/scrollbar.h"
#include "ui/window.h"

namespace nelvo::ui {
namespace {

// A 200-high panel at (50, 20) of a window, with a vertical bar along its
// right edge, the whole panel high.
class ScrollBarTest : public KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    form = std::make_unique<TNelvo2DForm>();
    form->set_bounds(0, 0, 300, 300);
    panel = new gui::Layout(form.get());
    panel->set_parent(form.get());
    panel->set_bounds(50, 20, 100, 200);
    bar = new TYOXScrollBar(form.get());
    SetControlParent(bar, panel);
    bar->SetVertical(true);
    // Set after SetVertical, since choosing a direction can set a size too: turning horizontal
    // makes the bar 8 high.
    bar->set_bounds(92, 0, 8, 200);
    bar->OnChange = [this](gui::Object* sender, std::int32_t& position) {
      EXPECT_EQ(sender, bar);
      changes.push_back(position);
    };
    form->show();
  }
  void TearDown() override {
    form.reset();
    KitTest::TearDown();
  }
  // A point of the window at (x, y) of the bar.
  QPoint at(int x, int y) const { return QPoint(50 + 92 + x, 20 + y); }

  std::unique_ptr<TNelvo2DForm> form;
  gui::Layout* panel = nullptr;
  TYOXScrollBar* bar = nullptr;
  std::vector<std::int32_t> changes;
};

TEST_F(ScrollBarTest, ThumbLengthFollowsStepAndExtentWithAFloorOf24) {
  struct Case {
    std::int32_t extent;
    std::uint16_t step_limit;
    // The thumb is the bar's height times step over extent, at least 24. The larger steps come
    // with a larger limit because a step not below the limit is refused.
    std::uint16_t step;
    float thumb;
  } cases[] = {
      {1000, 5, 1, 24},      // 0.2 raised to the floor
      {1000, 9, 8, 24},      // 1.6 raised to the floor
      {400, 1000, 100, 50},  // 200 x 100 / 400
      {400, 1000, 160, 80},
  };
  for (const auto& c : cases) {
    bar->SetParams(0, 0, c.extent, c.step_limit, c.step);
    EXPECT_EQ(bar->Step, c.step);
    EXPECT_TRUE(bar->visible());
    EXPECT_FLOAT_EQ(bar->Thumb->height(), c.thumb) << c.extent << "/" << c.step;
    EXPECT_FLOAT_EQ(bar->Thumb->width(), 6);
    EXPECT_FLOAT_EQ(bar->Thumb->y(), 0);
  }
  EXPECT_TRUE(changes.empty()) << "setters raise no event";
}

// The rows share one bar and build on each other, so their order matters. The limit is tried
// before the step: in the row 3, 2 the limit 3 meets the step 3 left by the row before and is
// taken, and only then does the step drop to 2. A refused value leaves the old one.
TEST_F(ScrollBarTest, StepAndStepLimitTakeOnlyValuesThatKeepStepBelowTheLimit) {
  struct Case {
    std::uint16_t step_limit, step;
    std::uint16_t want_limit, want_step;
  } cases[] = {
      {5, 4, 5, 4},     // below the limit: taken
      {5, 5, 5, 4},     // at the limit: refused
      {0, 3, 5, 3},     // a zero limit is refused
      {2, 3, 5, 3},     // a limit below the step is refused
      {3, 2, 3, 2},     // a limit at the step is taken, then a smaller step
      {20, 0, 20, 2},   // a zero step is refused
      {20, 19, 20, 19},
  };
  for (const auto& c : cases) {
    bar->SetParams(0, 0, 1000, c.step_limit, c.step);
    EXPECT_EQ(bar->StepLimit, c.want_limit) << c.step_limit << "/" << c.step;
    EXPECT_EQ(bar->Step, c.want_step) << c.step_limit << "/" << c.step;
  }
}

// The thumb's place is 200 times position over range, held to at most 200 - 24 = 176 so that the
// 24-high thumb stays inside the bar.
TEST_F(ScrollBarTest, PositionStaysWithinTheScrollRangeOfTheParent) {
  bar->SetMax(1000);
  struct Case {
    std::int32_t position, stored;
    float thumb_y;
  } cases[] = {
      {5000, 800, 176},  // 200 x 800 / 800 = 200, kept inside the bar
      {-10, 0, 0},
      {400, 400, 100},  // 200 x 400 / 800
      {800, 800, 176},
  };
  for (const auto& c : cases) {
    bar->SetPosition(c.position);
    EXPECT_EQ(bar->Position, c.stored) << c.position;
    EXPECT_FLOAT_EQ(bar->Thumb->y(), c.thumb_y) << c.position;
  }
  bar->SetParams(50, -7, 1000, 5, 1);
  EXPECT_EQ(bar->Minimum, 0) << "a negative minimum is kept at 0";
  EXPECT_TRUE(changes.empty()) << "setters raise no event";
}

TEST_F(ScrollBarTest, OnlyAVerticalBarWhoseContentDoesNotFitIsVisible) {
  bar->SetMax(200);
  EXPECT_FALSE(bar->visible()) << "content as high as the bar fits";
  bar->SetMax(201);
  EXPECT_TRUE(bar->visible());
  bar->SetVertical(false);
  EXPECT_FLOAT_EQ(bar->height(), 8);
  EXPECT_FLOAT_EQ(bar->Thumb->width(), 64);
  bar->SetMax(5000);
  EXPECT_FALSE(bar->visible()) << "horizontal bars are never shown";
}

// The pointer's y becomes whole hundredths of the bar's height, and these a share of the range: y
// 102 is 51 %, so 408. The press only starts the drag; the position changes with the next move or
// release.
TEST_F(ScrollBarTest, DraggingMovesInHundredthsOfTheRangeAndTheThumbFollowsThePointer) {
  bar->SetMax(1000);
  auto* field = new TNelvo2DControl(form.get());
  SetControlParent(field, form.get());
  FocusManager->SetFocusedControl(field);

  gui::testing::press_at(*form, at(4, 150));
  EXPECT_TRUE(bar->Dragging);
  EXPECT_FLOAT_EQ(bar->Thumb->y(), 0) << "the press itself does not move the thumb";
  EXPECT_TRUE(changes.empty());
  EXPECT_EQ(FocusManager->FocusedControl(), field) << "a press on a scroll bar keeps the kit focus";

  gui::testing::move_to(*form, at(4, 100));
  EXPECT_EQ(bar->Position, 400) << "50 % of 800";
  EXPECT_FLOAT_EQ(bar->Thumb->y(), 88) << "12 above the pointer";
  gui::testing::move_to(*form, at(4, 102));
  EXPECT_EQ(bar->Position, 408) << "one hundredth further";
  // The capture keeps the moves coming outside the bar.
  gui::testing::move_to(*form, at(40, 290));
  EXPECT_EQ(bar->Position, 800) << "kept at the end of the range";
  EXPECT_FLOAT_EQ(bar->Thumb->y(), 176);
  gui::testing::move_to(*form, at(4, -5));
  EXPECT_EQ(bar->Position, 800) << "a pointer above the bar changes nothing";
  gui::testing::release_at(*form, at(4, 20));
  EXPECT_FALSE(bar->Dragging);
  EXPECT_EQ(bar->Position, 80) << "the release point is the last step";
  // Four moves and a release give four events, as the move above the bar raises none.
  EXPECT_EQ(changes, (std::vector<std::int32_t>{400, 408, 800, 80}));

  gui::testing::move_to(*form, at(4, 60));
  EXPECT_EQ(bar->Position, 80) << "moves without a press do nothing";
  EXPECT_EQ(changes.size(), 4u);
}

TEST_F(ScrollBarTest, OnlyALeftPressStartsADragButAnyReleaseEndsIt) {
  bar->SetMax(1000);
  bar->SetPosition(100);
  gui::testing::press_at(*form, at(4, 50), Qt::RightButton);
  EXPECT_FALSE(bar->Dragging);
  gui::testing::move_to(*form, at(4, 100));
  gui::testing::release_at(*form, at(4, 100), Qt::RightButton);
  EXPECT_EQ(bar->Position, 100) << "a release without a left press changes nothing";
  EXPECT_TRUE(changes.empty());

  gui::testing::press_at(*form, at(4, 50));
  // Called directly to end a left drag with another button. y 150 is 75 % of 800, so 600. The real
  // release at y 50 finds no drag running; otherwise it would bring the position to 200.
  bar->HandleMouseUp(bar, Qt::MiddleButton, {}, 4, 150);
  EXPECT_FALSE(bar->Dragging);
  EXPECT_EQ(bar->Position, 600);
  gui::testing::release_at(*form, at(4, 50));
  EXPECT_EQ(changes, std::vector<std::int32_t>{600}) << "the drag had ended";
}

TEST_F(ScrollBarTest, TheHostMayCorrectThePositionInTheChangeEvent) {
  bar->SetMax(1000);
  // The bar stores what the handler leaves in its reference argument. This handler replaces the
  // recording one from SetUp.
  bar->OnChange = [](gui::Object*, std::int32_t& position) { position -= position % 100; };
  gui::testing::press_at(*form, at(4, 10));
  gui::testing::move_to(*form, at(4, 66));
  EXPECT_EQ(bar->Position, 200) << "33 % of 800 is 264, rounded down by the host";
  gui::testing::release_at(*form, at(4, 66));
}

TEST_F(ScrollBarTest, ThumbIsASoftBlackPillOnAnInvisibleStrip) {
  bar->SetMax(400);
  // The range is 400 - 200 = 200, so position 100 gives 200 x 100 / 200. The pixel at y 125 is the
  // thumb's middle, clear of its rounded ends.
  bar->SetParams(100, 0, 400, 1000, 100);  // thumb 50 high at y 100
  const QImage img = gui::testing::render_to_image(*form);
  const QColor thumb = img.pixelColor(at(3, 125));
  EXPECT_EQ(thumb.red(), 0);
  EXPECT_NEAR(thumb.alpha(), 102, 2) << "40 % opacity";
  EXPECT_EQ(img.pixelColor(at(3, 60)).alpha(), 0) << "the strip itself draws nothing";
  EXPECT_EQ(img.pixelColor(at(7, 125)).alpha(), 0) << "the thumb is 6 wide";
}

}  // namespace
}  // namespace nelvo::ui
