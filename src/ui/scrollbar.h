// TYOXScrollBar: the kit's thin overlay scroll bar.
//
// A black rounded thumb at 40 % opacity on an invisible 8-pixel strip, placed
// inside the panel whose content it scrolls. The bar knows the content's
// height (`Extent`) and the scroll offset (`Position`) in pixels; a left-button
// drag moves `Position` in hundredths of the scroll range and raises
// `OnChange` after each step, and the host moves its content there. Wheel
// steps are the host's: it moves `Position` by `Step` and calls SetPosition.
//
// Invariants:
//  - 0 <= Position <= round(Extent - the parent's height) after SetParams;
//  - Step < StepLimit; both stay above 0;
//  - only a vertical bar whose content does not fit is ever visible;
//  - the thumb is at least 24 high and never leaves the bar;
//  - a press on the bar never takes the kit focus from another control;
//  - the setters raise no event; only a drag does.
#pragma once

#include <cstdint>
#include <functional>

#include "core/i18n.h"
#include "ui/control.h"
#include "ui/seams.h"

namespace nelvo::ui {

class TYOXScrollBar : public TNelvo2DControl, public KitScrollBarSeam, public core::ii18n {
 public:
  // `position` is the bar's own Position, passed by reference.
  using TScrollChangeEvent = std::function<void(gui::Object* Sender, std::int32_t& position)>;

  explicit TYOXScrollBar(gui::Object* AOwner = nullptr);
  ~TYOXScrollBar() override;

  // Vertical: thumb 6 x 64, bar 8 wide; horizontal: thumb 64 x 6, bar 8
  // high. The thumb goes back to (0, 0).
  void SetVertical(bool on);
  void SetMax(std::int32_t extent);
  void SetPosition(std::int32_t position);
  void SetParams(std::int32_t position, std::int32_t minimum, std::int32_t extent, std::uint16_t step_limit,
                 std::uint16_t step);
  // Shows or hides the bar and places the thumb (also on every resize).
  void UpdateThumb();

  void HandleMouseDown(gui::Object* Sender, Qt::MouseButton Button, Qt::KeyboardModifiers Shift, float X,
                       float Y) override;
  void HandleMouseUp(gui::Object* Sender, Qt::MouseButton Button, Qt::KeyboardModifiers Shift, float X,
                     float Y) override;
  // The mouse-move handler; Y in the bar's coordinates.
  void HandleDrag(gui::Object* Sender, Qt::KeyboardModifiers Shift, float X, float Y);

  // The message catalogue's interface: nothing to translate here.
  void language_changed(std::uint16_t) override {}
  std::uint32_t get_label() override { return 0; }
  void set_label(std::uint32_t) override {}

  bool Dragging = false;
  std::int32_t Minimum = 0;
  std::int32_t Extent = 0;
  std::int32_t Position = 0;
  std::uint16_t Step = 1;
  std::uint16_t StepLimit = 5;
  bool Vertical = false;
  TScrollChangeEvent OnChange;
  gui::Rectangle* Thumb = nullptr;
  float LastY = 0;

 private:
  // The height of whatever the bar sits in (a control or a window).
  float parent_height() const;
};

}  // namespace nelvo::ui
