// ScrollPanel: a clipped panel with a surface colour whose content scrolls
// vertically under an overlay scroll bar, by dragging the bar or by the
// wheel. The wizard's licence text, update descriptions and update rows sit
// on such panels.
#pragma once

#include <cstdint>

#include "platform/gui/control.h"
#include "ui/control.h"
#include "ui/scrollbar.h"

namespace nelvo::setup {

namespace gui = platform::gui;

class ScrollPanel : public ui::TNelvo2DControl {
 public:
  explicit ScrollPanel(gui::Object* owner = nullptr);

  void SetSurfaceColour(std::uint32_t argb);
  // Depth in pixels of the fade at the top and bottom edges (kept for the
  // look; the plain panel draws none).
  void SetFadeDepth(int depth) { FadeDepth = depth; }
  // The content's height: the scroll range; the position goes back to 0.
  void SetContentHeight(float height);
  // Scrolls the surface to `position` (clamped by the bar).
  void ScrollTo(std::int32_t position);
  void SetTheme(std::uint8_t theme) { Theme = theme; }

  gui::Rectangle* Background = nullptr;
  // The content goes here; it moves up as the panel scrolls.
  gui::Layout* Surface = nullptr;
  ui::TYOXScrollBar* ScrollBar = nullptr;
  int FadeDepth = 0;
  std::uint8_t Theme = 0;
  // Pixels per wheel step.
  std::uint16_t WheelStep = 8;

 protected:
  void resized() override;
};

}  // namespace nelvo::setup
