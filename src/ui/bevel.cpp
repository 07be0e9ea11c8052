/*
 * Builds a thin separator from three pictures made once in the constructor; a resize then changes
 * only the middle's width and the right cap's place.
 */
#include "ui/bevel.h"

namespace nelvo::ui {

namespace {
gui::Image* MakePiece(TYOXBevel& bevel, const WideString& name, float x, float w) {
  auto* img = new gui::Image(&bevel);
  img->set_parent(&bevel);
  LoadResourceImage(*img, name);
  img->set_bounds(x, 0, w, 2);
  img->set_smooth(false);
  img->set_hit_test(false);
  return img;
}
}  // namespace

TYOXBevel::TYOXBevel(gui::Object* AOwner) : TNelvo2DControl(AOwner) {
  LeftImage = MakePiece(*this, u"app_bevel_left", 0, 80);
  MiddleImage = MakePiece(*this, u"app_bevel_middle", 80, 1);
  MiddleImage->set_wrap_mode(gui::WrapMode::stretch);
  RightImage = MakePiece(*this, u"app_bevel_right", 0, 80);
  set_hit_test(false);
  on_resize = [this](gui::Control&) { Arrange(); };
  set_height(2);
  Arrange();
}

void TYOXBevel::Arrange() {
  // A bevel narrower than its two caps gets an empty middle, never a
  // negative one.
  MiddleImage->set_width(gui::round_even(width() - 160));
  // Taken from the middle, so it must come after the middle's new width: a bevel 300 wide gives
  // 140, then 80 + 140 = 220.
  RightImage->set_x(gui::round_even(MiddleImage->width() + MiddleImage->x()));
}

}  // namespace nelvo::ui
