/*
 * Checks the progress slider and the round progress bar by placing them in a form and reading back
 * their child images, values and events. The shared fixture registers one-colour pictures, builds
 * a form with a slider and records the slider's change events; the round-bar tests reuse it under
 * another name. Tests set mode, theme and values through the setters, then send the mouse through
 * the form or call the handlers directly. Expected pictures come from the same table that was
 * registered, so a wrong cap or theme shows up as a wrong colour.
 */
#include <QBuffer>
#include <QGuiApplication>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "kit_fixture.h"
#include "platform/gui/form.h"
#include "platform/gui/resources.h"
#include "ui/control.h"
#include "ui/progress.h"
#include "ui/window.h"

namespace nelvo::ui {
namespace {

struct Skin {
  std::u16string name;
  int w, h;
  QColor color;
};

// Stand-ins for the slider's and the indicator's pictures, one plain colour
// each, so a test can tell which picture a piece shows.
const std::vector<Skin>& skins() {
  static const std::vector<Skin> all = [] {
    std::vector<Skin> v;
    // The centre pieces are 1 pixel wide because the controls stretch them. The caps keep their
    // own width, and the geometry tests count on it: 5 for the track's ends, 6 for the handles.
    const struct {
      const char16_t* piece;
      int w, h;
    } pieces[] = {{u"base_left", 5, 9}, {u"base_center", 1, 9}, {u"base_right", 5, 9},
                  {u"left", 6, 7},      {u"left_pin", 6, 7},    {u"center", 1, 7},
                  {u"right", 6, 7},     {u"right_pin", 6, 7}};
    // Counts pictures, not pieces, in step with the index in v: a white picture has an even index
    // and its black twin follows. The fill, "center", is the sixth piece and gets 10 and 11, which
    // the colour test uses directly, so a piece inserted before it would shift them.
    int i = 0;
    for (const auto& p : pieces) {
      for (bool white : {true, false}) {
        // White shades fall from 230 to 188 at index 14, black ones rise from 23 to 65 at index
        // 15, so no two slider pictures share a colour.
        const int shade = white ? 230 - 3 * i : 20 + 3 * i;
        v.push_back({u"app_progress_slider_" + std::u16string(p.piece) + (white ? u"_white" : u"_black"), p.w, p.h,
                     QColor(shade, shade, white ? 255 : 0)});
        ++i;
      }
    }
    // Added last so that the slider pictures keep their indexes.
    v.push_back({u"round_progress_base", 128, 128, QColor(90, 160, 220)});
    return v;
  }();
  return all;
}

// PNG is lossless, so the decoded picture keeps the exact colour and can be compared pixel for
// pixel.
QByteArray png_of(const Skin& s) {
  QImage img(s.w, s.h, QImage::Format_ARGB32_Premultiplied);
  img.fill(s.color);
  QByteArray bytes;
  QBuffer buf(&bytes);
  buf.open(QIODevice::WriteOnly);
  img.save(&buf, "PNG");
  return bytes;
}

// Looks the expected picture up at the application's pixel ratio. Comparing it with a piece's
// bitmap compares the pixels, not the names.
QImage skin(const std::u16string& name) {
  return gui::Resources::instance().image(name, qGuiApp->devicePixelRatio());
}

// A window with a slider at (10, 10), the pictures in place.
class Slider : public KitTest {
 protected:
  // Registers the pictures and drops cached ones before the slider exists, so that it cannot pick
  // up a picture decoded for an earlier test.
  void SetUp() override {
    for (const auto& s : skins()) gui::Resources::instance().add(s.name, png_of(s));
    gui::Resources::instance().clear_cache();
    KitTest::SetUp();
    form = std::make_unique<TNelvo2DForm>();
    form->set_bounds(0, 0, 300, 60);
    slider = new TYOXProgressSlider(form.get());
    SetControlParent(slider, form.get());
    slider->set_position(10, 10);
    // Copies the slider's stored value at the moment of the event. The event comes before the new
    // value is stored, so the third number is the old value.
    slider->OnChange = [this](float v, float max) { changes.push_back({v, max, slider->EndValue}); };
    slider->OnStartChange = [this](float v, float max) { start_changes.push_back({v, max, slider->StartValue}); };
    form->show();
  }
  // The form goes first, while the kit and the pictures its controls show are still in place.
  void TearDown() override {
    form.reset();
    KitTest::TearDown();
    for (const auto& s : skins()) gui::Resources::instance().remove(s.name);
    gui::Resources::instance().clear_cache();
  }
  // A point of the window at x of the slider, on its middle line.
  QPoint at(int x) const { return QPoint(10 + x, 14); }

  struct Change {
    float value, max, before;
  };
  std::unique_ptr<TNelvo2DForm> form;
  TYOXProgressSlider* slider = nullptr;
  std::vector<Change> changes, start_changes;
};

// A slider stays hidden until it has both a mode and a theme, in either order. At width 120 the
// 5-wide right end sits at 115; the centre starts at 5 and is 0.7 wider than the 110 between the
// ends, so it reaches slightly under the right one.
TEST_F(Slider, ShowsOnceAModeIsChosenWithTheTrackAndNoFill) {
  EXPECT_FALSE(slider->visible());
  EXPECT_FLOAT_EQ(slider->width(), 120);
  EXPECT_FLOAT_EQ(slider->height(), 9);
  EXPECT_FALSE(slider->hit_test()) << "a progress bar ignores the mouse";
  EXPECT_EQ(slider->EndValue, 0);
  EXPECT_EQ(slider->StartValue, -1);
  slider->SetTheme(0);
  EXPECT_FALSE(slider->visible()) << "no mode yet";
  slider->SetMode(kSliderMode);
  EXPECT_TRUE(slider->visible());
  EXPECT_TRUE(slider->hit_test());
  EXPECT_EQ(slider->cursor(), Qt::PointingHandCursor);
  EXPECT_EQ(slider->BaseLeft->bitmap(), skin(u"app_progress_slider_base_left_white"));
  EXPECT_EQ(slider->BaseCenter->bitmap(), skin(u"app_progress_slider_base_center_white"));
  EXPECT_EQ(slider->BaseRight->bitmap(), skin(u"app_progress_slider_base_right_white"));
  EXPECT_FALSE(slider->FillPiece->visible()) << "value 0 draws no fill";
  EXPECT_FALSE(slider->EndPiece->visible());
  // The track spans the width.
  EXPECT_FLOAT_EQ(slider->BaseRight->x(), 115);
  EXPECT_FLOAT_EQ(slider->BaseCenter->x(), 5);
  EXPECT_FLOAT_EQ(slider->BaseCenter->width(), 110.7f);
  slider->set_width(200);
  EXPECT_FLOAT_EQ(slider->BaseRight->x(), 195);
  EXPECT_FLOAT_EQ(slider->BaseCenter->width(), 190.7f);

  auto* other = new TYOXProgressSlider(form.get());
  other->SetMode(kRangeMode);
  other->SetTheme(1);
  EXPECT_TRUE(other->visible()) << "theme after mode shows it too";
  other->SetMode(kProgressBarMode);
  EXPECT_FALSE(other->hit_test());
  EXPECT_EQ(other->cursor(), Qt::ArrowCursor);
  EXPECT_TRUE(changes.empty());
}

// The numbers fit a travel of the width less 6: half of 114 is 57, and the end cap sits 0.5 left
// of that. The fill runs from 3.5 to 59.5, the middle of the 6-wide cap. Theme 7 shows that a
// number other than 0 and 1 gets the black pictures.
TEST_F(Slider, AValueOf50FillsTo56AndPutsTheEndCapAt56Point5InEitherTheme) {
  struct Case {
    std::uint8_t theme;
    const char16_t* t;
  } cases[] = {{0, u"_white"}, {1, u"_black"}, {7, u"_black"}};
  for (const auto& c : cases) {
    slider->SetMode(kSliderMode);
    slider->SetTheme(c.theme);
    slider->SetValue(50);
    EXPECT_FLOAT_EQ(slider->StartPiece->x(), 1);
    EXPECT_FLOAT_EQ(slider->FillPiece->x(), 3.5f);
    EXPECT_FLOAT_EQ(slider->FillPiece->width(), 56);
    EXPECT_FLOAT_EQ(slider->EndPiece->x(), 56.5f);
    EXPECT_TRUE(slider->FillPiece->visible());
    EXPECT_TRUE(slider->EndPiece->visible());
    const std::u16string t = c.t;
    EXPECT_EQ(slider->StartPiece->bitmap(), skin(u"app_progress_slider_left" + t)) << int(c.theme);
    EXPECT_EQ(slider->FillPiece->bitmap(), skin(u"app_progress_slider_center" + t)) << int(c.theme);
    EXPECT_EQ(slider->EndPiece->bitmap(), skin(u"app_progress_slider_right_pin" + t)) << int(c.theme);
    EXPECT_EQ(slider->BaseLeft->bitmap(), skin(u"app_progress_slider_base_left" + t)) << int(c.theme);
    EXPECT_EQ(slider->FillPiece->wrap_mode(), gui::WrapMode::stretch);
    EXPECT_EQ(slider->BaseCenter->wrap_mode(), gui::WrapMode::stretch);
    EXPECT_EQ(slider->EndPiece->wrap_mode(), gui::WrapMode::original);

    // The fill is drawn stretched over its width in the theme's colour.
    const QImage img = gui::testing::render_to_image(*form);
    // Indexes 10 and 11 are the fill, 2 and 3 the track's centre. Slider x 30 lies inside the
    // fill; x 100 lies well past the end cap.
    const QColor fill = skins()[c.theme == 0 ? 10 : 11].color;
    EXPECT_EQ(img.pixelColor(at(30)).rgb(), fill.rgb()) << int(c.theme);
    EXPECT_EQ(img.pixelColor(at(100)).rgb(), skins()[c.theme == 0 ? 2 : 3].color.rgb()) << "the empty track";
  }
  EXPECT_TRUE(changes.empty()) << "setters raise no event";
}

// One slider goes through the modes in turn, so each SetMode has to swap the caps and reorder the
// children again. The last child is the one on top.
TEST_F(Slider, ModesPickTheirCapsAndTheHandleOnTop) {
  struct Case {
    TProgressSliderMode mode;
    const char16_t* start;
    const char16_t* end;
    gui::Image* TYOXProgressSlider::*front;
  } cases[] = {{kProgressBarMode, u"app_progress_slider_left_white", u"app_progress_slider_right_white",
                &TYOXProgressSlider::FillPiece},
               {kSliderMode, u"app_progress_slider_left_white", u"app_progress_slider_right_pin_white",
                &TYOXProgressSlider::EndPiece},
               {kRangeMode, u"app_progress_slider_left_pin_white", u"app_progress_slider_right_pin_white",
                &TYOXProgressSlider::StartPiece}};
  slider->SetTheme(0);
  for (const auto& c : cases) {
    slider->SetMode(c.mode);
    EXPECT_EQ(slider->StartPiece->bitmap(), skin(c.start)) << int(c.mode);
    EXPECT_EQ(slider->EndPiece->bitmap(), skin(c.end)) << int(c.mode);
    EXPECT_EQ(slider->children().back(), slider->*c.front) << int(c.mode);
  }
}

// The setters store what they are given, but a value out of range leaves the pieces where the last
// good one put them. A drag clamps its value instead.
TEST_F(Slider, ValuesOutsideTheRangeAreStoredButMoveNothing) {
  slider->SetMode(kSliderMode);
  slider->SetTheme(0);
  slider->SetValue(50);
  slider->SetValue(150);
  EXPECT_EQ(slider->EndValue, 150);
  EXPECT_FLOAT_EQ(slider->EndPiece->x(), 56.5f);
  slider->SetValue(-3);
  EXPECT_EQ(slider->EndValue, -3);
  EXPECT_FLOAT_EQ(slider->FillPiece->width(), 56);
  slider->SetStartValue(101);
  EXPECT_EQ(slider->StartValue, 101);
  EXPECT_FLOAT_EQ(slider->StartPiece->x(), 1);

  // A later drag compares against the stored value: 100 differs from 150.
  slider->SetValue(150);
  gui::testing::press_at(*form, at(118));
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_FLOAT_EQ(changes[0].value, 100);
  EXPECT_FLOAT_EQ(changes[0].before, 150) << "raised before the value changes";
  gui::testing::release_at(*form, at(118));
  EXPECT_EQ(slider->EndValue, 100);
}

// A pointer at x gives the share (x + 2) / width of the maximum, for a press and a move alike: 28
// gives 30 / 120, so 25.
TEST_F(Slider, APressAndAMoveToTheSamePlaceGiveTheSameValue) {
  slider->SetMode(kSliderMode);
  slider->SetTheme(1);
  gui::testing::press_at(*form, at(58));  // (58 + 2) / 120 of 100
  EXPECT_TRUE(slider->Dragging);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_FLOAT_EQ(changes[0].value, 50);
  EXPECT_FLOAT_EQ(changes[0].max, 100);
  EXPECT_FLOAT_EQ(slider->EndPiece->x(), 56.5f);
  gui::testing::move_to(*form, at(58));
  EXPECT_EQ(changes.size(), 1u) << "a move to the same x raises nothing";
  gui::testing::move_to(*form, at(28));
  gui::testing::move_to(*form, at(58));
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_FLOAT_EQ(changes[1].value, 25);
  EXPECT_FLOAT_EQ(changes[2].value, 50);
  // The capture keeps the moves coming outside; values stay in the range.
  gui::testing::move_to(*form, at(250));
  // Both 250 and 260 would give more than 200 and are clamped to 100, so only the first raises an
  // event. The move to -40 is clamped to 0.
  gui::testing::move_to(*form, at(260));
  EXPECT_EQ(changes.size(), 4u) << "the clamped value did not change the second time";
  EXPECT_EQ(slider->EndValue, 100);
  gui::testing::move_to(*form, at(-40));
  EXPECT_EQ(slider->EndValue, 0);
  gui::testing::release_at(*form, at(-40));
  EXPECT_FALSE(slider->Dragging);
  gui::testing::move_to(*form, at(70));
  EXPECT_EQ(slider->EndValue, 0) << "moves after the release do nothing";

  gui::testing::press_at(*form, at(40), Qt::RightButton);
  EXPECT_FALSE(slider->Dragging) << "only the left button drags";
  gui::testing::release_at(*form, at(40), Qt::RightButton);
  // The drag raised five events, 50, 25, 50, 100 and 0; the right press must not add a sixth.
  EXPECT_EQ(changes.size(), 5u);
}

TEST_F(Slider, AProgressBarIgnoresTheMouse) {
  slider->SetMode(kProgressBarMode);
  slider->SetTheme(0);
  slider->SetValue(30);
  gui::testing::press_at(*form, at(90));
  // Goes past the form's hit test straight to the handlers, which have to refuse this mode
  // themselves.
  slider->HandleMouseDown(slider, Qt::LeftButton, {}, 90, 4);
  slider->HandleDrag(slider, {}, 95, 4);
  EXPECT_EQ(slider->EndValue, 30);
  EXPECT_TRUE(changes.empty());
  slider->HandleMouseUp(slider, Qt::LeftButton, {}, 95, 4);
  gui::testing::release_at(*form, at(90));
}

TEST_F(Slider, RangeHandlesKeepApartAndTheFillKeepsTwelvePixels) {
  slider->SetMode(kRangeMode);
  slider->SetTheme(0);
  slider->set_width(106);  // one pixel per unit: x = v - 1
  slider->SetValue(81);
  slider->SetStartValue(21);
  EXPECT_FLOAT_EQ(slider->StartPiece->x(), 20);
  EXPECT_FLOAT_EQ(slider->FillPiece->x(), 22.5f);
  EXPECT_FLOAT_EQ(slider->EndPiece->x(), 80.5f);

  // The start handle stops 6 pixels before the end handle.
  slider->SetStartValue(79);
  EXPECT_EQ(slider->StartValue, 79);
  // The value 79 alone would put the start handle at 78. It is held at 68.5, its own width and a
  // 6-pixel gap before the end handle, while StartValue keeps 79.
  EXPECT_FLOAT_EQ(slider->StartPiece->x(), 80.5f - 6 - 6);
  EXPECT_GE(slider->EndPiece->x() - (slider->StartPiece->x() + slider->StartPiece->width()), 6);

  // The end handle is pushed right until the fill is 12 wide.
  slider->SetStartValue(21);
  for (float v : {21.0f, 25.0f, 5.0f}) {
    // With the start handle at 20 the fill begins at 22.5. A value of 25 would put the end handle
    // at 24.5, too near for a fill of 12, and 5 would put it left of the start handle.
    slider->SetValue(v);
    EXPECT_GE(slider->FillPiece->width(), 12) << v;
    EXPECT_LT(slider->FillPiece->width(), 13) << v;
    EXPECT_TRUE(slider->EndPiece->visible()) << v;
  }
  EXPECT_TRUE(changes.empty());
  EXPECT_TRUE(start_changes.empty());
}

TEST_F(Slider, ARangePressMovesTheNearerHandleAndTheEndOneAtTheMiddle) {
  slider->SetMode(kRangeMode);
  slider->SetTheme(1);
  slider->set_width(106);
  slider->SetValue(81);
  slider->SetStartValue(21);
  const float start_right = slider->StartPiece->x() + slider->StartPiece->width();
  // The start handle spans 20 to 26 and the end handle begins at 80.5, so the middle of the gap is
  // 53.25.
  const float middle = (slider->EndPiece->x() + start_right) / 2;

  struct Case {
    float x;
    bool start;
  } cases[] = {{middle, false}, {middle - 1, true}, {middle + 1, false}, {10, true}, {95, false}};
  for (const auto& c : cases) {
    // The end value goes back first, because the start handle's place is limited by the end
    // handle's.
    slider->SetValue(81);
    slider->SetStartValue(21);
    changes.clear();
    start_changes.clear();
    // Puts the remembered x far from the points tried here, so that the case before cannot make a
    // press look like a pointer that has not moved.
    slider->LastX = -1000;
    slider->HandleMouseDown(slider, Qt::LeftButton, {}, c.x, 4);
    slider->HandleMouseUp(slider, Qt::LeftButton, {}, c.x, 4);
    EXPECT_EQ(slider->DragStart, c.start) << c.x;
    EXPECT_EQ(start_changes.size(), c.start ? 1u : 0u) << c.x;
    EXPECT_EQ(changes.size(), c.start ? 0u : 1u) << c.x;
    // The start handle reads 2 pixels left of the pointer, the end one 2 right.
    const float want = (c.x + (c.start ? -2 : 2)) * 100 / 106;
    EXPECT_FLOAT_EQ(c.start ? slider->StartValue : slider->EndValue, want) << c.x;
  }
}

// With a zero maximum or width a scale has no divisor, and a NaN or infinity would spread into the
// pieces' positions. The geometry has to stay finite, and a press has to raise nothing.
TEST_F(Slider, AZeroMaximumOrWidthLeavesTheGeometryFinite) {
  slider->SetMode(kSliderMode);
  slider->SetTheme(0);
  slider->SetMax(0);
  slider->SetValue(0);
  EXPECT_TRUE(std::isfinite(slider->EndPiece->x()));
  EXPECT_TRUE(std::isfinite(slider->FillPiece->width()));
  slider->SetStartValue(0);
  EXPECT_TRUE(std::isfinite(slider->StartPiece->x()));
  slider->SetMax(100);
  slider->set_width(0);
  slider->HandleMouseDown(slider, Qt::LeftButton, {}, 5, 4);
  EXPECT_TRUE(changes.empty()) << "no width, no scale";
  slider->HandleMouseUp(slider, Qt::LeftButton, {}, 5, 4);
}

using RoundProgress = Slider;

TEST_F(RoundProgress, IsAFixedRoundBaseWithACentredPercentage) {
  auto* round = new TYOXRoundProgressBar(form.get());
  SetControlParent(round, form.get());
  EXPECT_FLOAT_EQ(round->width(), 128);
  EXPECT_FLOAT_EQ(round->height(), 128);
  EXPECT_EQ(round->Value, 0);
  EXPECT_EQ(round->Maximum, 100);
  EXPECT_EQ(round->BaseImage->bitmap(), skin(u"round_progress_base"));
  EXPECT_EQ(round->BaseImage->form_rect(), round->form_rect());
  EXPECT_EQ(round->Overlay1->form_rect(), round->form_rect());
  EXPECT_TRUE(round->Overlay1->bitmap().isNull());
  EXPECT_EQ(round->PercentText->text(), u"0%");
  EXPECT_FLOAT_EQ(round->PercentText->style().pixel_size, 13);
  EXPECT_EQ(round->PercentText->form_rect(), round->form_rect().adjusted(18, 18, -18, -18));

  round->set_position(160, 0);
  // The bar now spans x 160 to 288, so 224 is its middle and lies clear of the slider.
  EXPECT_EQ(form->hit(QPointF(224, 30)), nullptr) << "no part takes mouse hits";

  struct Case {
    // A negative maximum is kept as 0. INT64_MIN has no positive counterpart, so it also catches a
    // limit made by negating.
    std::int64_t given, kept;
  } cases[] = {{250, 250}, {-5, 0}, {0, 0}, {INT64_MIN, 0}};
  for (const auto& c : cases) {
    round->SetMax(c.given);
    EXPECT_EQ(round->Maximum, c.kept) << c.given;
  }
}

// The ring shows how far the work is: an arc from twelve o'clock clockwise
// over the part done, and the whole percent, for sizes beyond 32 bits too.
TEST_F(RoundProgress, DrawsTheDonePartAsAnArcWithItsPercentage) {
  auto* round = new TYOXRoundProgressBar(form.get());
  SetControlParent(round, form.get());
  // 3 GiB is past the signed 32-bit range, and 4 GiB cut to 32 bits would be 0, so a narrowed size
  // would turn the 100% case into 0%.
  constexpr std::int64_t kGiB = std::int64_t{1} << 30;
  struct Case {
    std::int64_t max, value;
    const char16_t* text;
    double fraction;  // of the circle covered
  } cases[] = {
      {0, 0, u"0%", 0},
      {100, 0, u"0%", 0},
      {100, 30, u"30%", 0.30},
      {3 * kGiB, 3 * kGiB / 2, u"50%", 0.50},
      {3 * kGiB, 3 * kGiB / 4 * 3, u"75%", 0.75},
      {3 * kGiB, 4 * kGiB, u"100%", 1.0},
      {100, -7, u"0%", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    round->SetMax(c.max);
    round->SetValue(c.value);
    EXPECT_EQ(round->PercentText->text(), c.text);
    const QImage arc = round->Overlay1->bitmap();
    ASSERT_FALSE(arc.isNull());
    // Eight points on the track, each in the middle of its eighth.
    for (int i = 0; i < 8; ++i) {
      // The points lie at 0.0625, 0.1875, 0.3125 and so on of a turn. A fraction of 0.30 covers
      // two of them, 0.50 four and 0.75 six, and none lies on an arc's end.
      const double turn = (i + 0.5) / 8;
      const double a = turn * 2 * M_PI;
      // The radius is a share of the bitmap's width, so the points fit whatever pixel size it has.
      // Sine goes to x and minus cosine to y because the turn starts at twelve o'clock and y grows
      // downwards.
      const double cx = arc.width() / 2.0, r = arc.width() * 106.0 / 256;
      const QPoint at(static_cast<int>(cx + r * std::sin(a)), static_cast<int>(cx - r * std::cos(a)));
      const QColor px = arc.pixelColor(at);
      EXPECT_EQ(px.alpha() > 200 && px.blue() > 180, turn < c.fraction) << "point " << i;
    }
  }
}

}  // namespace
}  // namespace nelvo::ui
