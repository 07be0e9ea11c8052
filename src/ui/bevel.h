// TYOXBevel: a 2-pixel horizontal separator of three skin pieces, an 80-pixel
// left cap ("app_bevel_left"), a stretched middle ("app_bevel_middle") and an
// 80-pixel right cap ("app_bevel_right"). The middle is width - 160 wide (0
// when the bevel is narrower) and the right cap follows it.
#pragma once

#include "ui/control.h"

namespace nelvo::ui {

class TYOXBevel : public TNelvo2DControl {
 public:
  explicit TYOXBevel(gui::Object* AOwner = nullptr);

  // Places the middle and right pieces for the current width (the resize
  // event).
  void Arrange();

  gui::Image* LeftImage = nullptr;
  gui::Image* MiddleImage = nullptr;
  gui::Image* RightImage = nullptr;
};

}  // namespace nelvo::ui
