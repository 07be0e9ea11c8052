/*
 * Keeps a scroll offset and a thumb in step, from two directions. The host's setters all go
 * through SetParams, which limits the values and calls UpdateThumb to place the thumb from
 * Position. A drag goes through HandleDrag, which works out Position from the pointer, and
 * UpdateThumb then places the thumb from LastY instead. Dragging chooses between the two, so it
 * must stay set until the last drag step is done.
 */
#include "ui/scrollbar.h"

#include <algorithm>
#include <cmath>

#include "platform/gui/form.h"

namespace nelvo::ui {

namespace {
constexpr float kThumbMinimum = 24;
// While dragging, the thumb's top follows the pointer this far above it.
constexpr float kGrabOffset = 12;

// Clamps before the cast, because converting a double outside the int32 range is undefined; NaN
// and infinities become 0.
std::int32_t round_to_int(double v) {
  if (!std::isfinite(v)) return 0;
  v = std::nearbyint(v);
  return static_cast<std::int32_t>(std::clamp(v, -2147483648.0, 2147483647.0));
}
}  // namespace

TYOXScrollBar::TYOXScrollBar(gui::Object* AOwner) : TNelvo2DControl(AOwner) {
  Thumb = new gui::Rectangle(this);
  Thumb->set_parent(this);
  Thumb->set_fill(QColor::fromRgba(0xFF000000));
  Thumb->set_stroke(QColor::fromRgba(0xFF000000));
  Thumb->set_corner_radius(3);
  Thumb->set_opacity(0.4f);
  Thumb->set_position(0, 0);
  Thumb->set_hit_test(false);
  // The press and release reach the overridden slots through the base's
  // routing; moves are the drag.
  set_auto_capture(true);
  on_mouse_move = [this](gui::Control& s, Qt::KeyboardModifiers k, float x, float y) { HandleDrag(&s, k, x, y); };
  set_clip_children(true);
  set_align(gui::Align::none);
  set_cursor(Qt::PointingHandCursor);
  on_resize = [this](gui::Control&) { UpdateThumb(); };
  set_hit_test(true);
}

TYOXScrollBar::~TYOXScrollBar() = default;

float TYOXScrollBar::parent_height() const {
  if (auto* c = dynamic_cast<gui::Control*>(parent())) return c->height();
  if (auto* f = dynamic_cast<gui::Form*>(parent())) return static_cast<float>(f->height());
  return 0;
}

void TYOXScrollBar::SetVertical(bool on) {
  Vertical = on;
  if (on) {
    Thumb->set_size(6, 64);
    set_width(8);
  } else {
    Thumb->set_size(64, 6);
    set_height(8);
  }
  Thumb->set_position(0, 0);
}

void TYOXScrollBar::SetMax(std::int32_t extent) { SetParams(Position, Minimum, extent, StepLimit, Step); }

void TYOXScrollBar::SetPosition(std::int32_t position) { SetParams(position, Minimum, Extent, StepLimit, Step); }

void TYOXScrollBar::SetParams(std::int32_t position, std::int32_t minimum, std::int32_t extent,
                              std::uint16_t step_limit, std::uint16_t step) {
  // The upper limit comes first and the floor of 0 last: content of 300 in a parent of 500 gives a
  // limit of -200, which the floor turns back into 0.
  const std::int32_t limit = round_to_int(static_cast<double>(extent) - parent_height());
  if (position > limit) position = limit;
  Minimum = std::max(minimum, 0);
  Extent = extent;
  Position = std::max(position, 0);
  // StepLimit goes first so that Step is checked against the new one: from 1 and 5, a call with 50
  // and 20 takes both. A value that fails its test is ignored and the old one stays.
  if (step_limit != StepLimit && step_limit >= Step && step_limit > 0) StepLimit = step_limit;
  if (step != Step && step > 0 && step < StepLimit) Step = step;
  UpdateThumb();
}

void TYOXScrollBar::UpdateThumb() {
  const float h = height();
  // Leaving here also keeps both divisions below from a zero divisor.
  if (!Vertical || static_cast<float>(Extent) <= h) {
    set_visible(false);
    return;
  }
  set_visible(true);
  float thumb_h = h * Step / static_cast<float>(Extent);
  // For height 400, Extent 2000 and Position 800, y is 400 * 800 / 1600 = 200. At Position 1600 it
  // would be 400, so the clamp below, which needs the final thumb height, pulls it up.
  float y = Dragging ? LastY - kGrabOffset : h * Position / (static_cast<float>(Extent) - h);
  if (y < 0) y = 0;
  if (thumb_h < kThumbMinimum) thumb_h = kThumbMinimum;
  if (y > h - thumb_h) y = h - thumb_h;
  Thumb->set_bounds(Thumb->x(), y, Thumb->width(), thumb_h);
}

void TYOXScrollBar::HandleMouseDown(gui::Object* Sender, Qt::MouseButton Button, Qt::KeyboardModifiers Shift, float X,
                                    float Y) {
  TNelvo2DControl::HandleMouseDown(Sender, Button, Shift, X, Y);
  if (Button == Qt::LeftButton && !Dragging) Dragging = true;
}

void TYOXScrollBar::HandleMouseUp(gui::Object* Sender, Qt::MouseButton Button, Qt::KeyboardModifiers Shift, float X,
                                  float Y) {
  if (!Dragging) return;
  // Must run before Dragging is cleared, or HandleDrag would return; it makes a plain click scroll
  // to the release point.
  HandleDrag(Sender, Shift, X, Y);
  Dragging = false;
  TNelvo2DControl::HandleMouseUp(Sender, Button, Shift, X, Y);
}

void TYOXScrollBar::HandleDrag(gui::Object* Sender, Qt::KeyboardModifiers, float, float Y) {
  if (Y < 0 || !Dragging) return;
  LastY = Y;
  const float h = height();
  // A bar with no height has no scale to map the pointer onto.
  if (Vertical && h > 0) {
    // At height 400 and Extent 2000, Y 100 is 25 percent and Position becomes 25 * 1600 / 100 =
    // 400. A pointer below the bar gives over 100 percent, which the limit cuts back.
    const std::int32_t percent = round_to_int(static_cast<double>(Y) / h * 100);
    Position = round_to_int(static_cast<double>(percent) * (static_cast<double>(Extent) - h) / 100);
    const std::int32_t limit = round_to_int(static_cast<double>(Extent) - parent_height());
    if (Position > limit) Position = limit;
  }
  UpdateThumb();
  // Raised for each accepted move, even when Position is unchanged. A handler may alter Position
  // through the reference; the thumb has already been placed by then.
  if (OnChange) OnChange(Sender, Position);
}

}  // namespace nelvo::ui
