/*
 * Scrolls by moving a surface upwards inside a clipped panel. Dragging the bar and turning the
 * wheel both set the surface's y to the negated bar position, so position 40 puts it at -40. Call
 * SetContentHeight when the content changes height, since nothing here measures it.
 */
#include "setup/wizard/panel.h"

namespace nelvo::setup {

ScrollPanel::ScrollPanel(gui::Object* owner) : ui::TNelvo2DControl(owner) {
  set_hit_test(true);
  set_clip_children(true);
  Background = new gui::Rectangle(this);
  Background->set_parent(this);
  Background->set_hit_test(false);
  Background->set_stroke(Qt::transparent, 0);
  Background->set_corner_radius(4);
  Surface = new gui::Layout(this);
  Surface->set_parent(this);
  ScrollBar = new ui::TYOXScrollBar(this);
  ui::SetControlParent(ScrollBar, this);
  ScrollBar->SetVertical(true);
  ScrollBar->set_align(gui::Align::right);
  ScrollBar->SetParams(0, 0, 0, 64, WheelStep);
  ScrollBar->OnChange = [this](gui::Object*, std::int32_t& position) { Surface->set_y(-position); };
  on_mouse_wheel = [this](gui::Control&, Qt::KeyboardModifiers, int delta, bool& handled) {
    ScrollTo(ScrollBar->Position + (delta < 0 ? WheelStep : -WheelStep));
    handled = true;
  };
}

void ScrollPanel::SetSurfaceColour(std::uint32_t argb) { Background->set_fill(QColor::fromRgba(argb)); }

void ScrollPanel::SetContentHeight(float height) {
  Surface->set_height(height);
  ScrollBar->SetParams(0, 0, static_cast<std::int32_t>(std::nearbyint(height)), 64, WheelStep);
  Surface->set_y(0);
}

void ScrollPanel::ScrollTo(std::int32_t position) {
  ScrollBar->SetPosition(position);
  // Reads the position back from the bar, so that a request beyond the range does not move the
  // surface past it.
  Surface->set_y(static_cast<float>(-ScrollBar->Position));
}

void ScrollPanel::resized() {
  Background->set_bounds(0, 0, width(), height());
  Surface->set_width(width());
  ScrollBar->UpdateThumb();
}

}  // namespace nelvo::setup
