// TYOXProgressSlider: the kit's thin horizontal bar drawn from skin pieces,
// as a progress bar (mode 0), a one-handle slider (mode 1) or a two-handle
// range selector (mode 2); TYOXRoundProgressBar: a 128 x 128 round indicator
// with a centred percentage text.
//
// The slider's pieces, back to front:
//   BaseLeft 5x9 at (0,0) | BaseRight 5x9 at the right end | BaseCenter 9 high
//   from x 5 (stretched)  | StartPiece 6x7 at y 1 | FillPiece 7 high at y 1,
//   x = StartPiece x + 2.5 (stretched) | EndPiece 6x7 at y 1.
// Skin names (t is "_white" for theme 0, "_black" for any other value):
//   "app_progress_slider_base_left|base_center|base_right" + t (5x9, 1x9, 5x9)
//   start cap "app_progress_slider_left_pin" + t in range mode, else
//     "app_progress_slider_left" + t (6x7)
//   fill "app_progress_slider_center" + t (1x7)
//   end cap "app_progress_slider_right_pin" + t in modes 1 and 2, else
//     "app_progress_slider_right" + t (6x7)
//
// Invariants:
//  - the slider stays hidden until a theme has been applied (CustomFlag1) and
//    a mode chosen (CustomFlag2); creation already draws value 0 in theme 0,
//    so in practice the first SetMode shows it;
//  - values are stored as given; one outside the range moves no piece;
//  - in range mode the fill is at least 12 wide and the start handle keeps
//    6 pixels from the end handle;
//  - setters raise no event; OnChange and OnStartChange come from the mouse
//    only, before the value changes, and only when it does change.
#pragma once

#include <cstdint>
#include <functional>

#include "core/i18n.h"
#include "ui/control.h"

namespace nelvo::ui {

// What the bar shows. Callers may pass any number: one above kRangeMode
// shows the bar without a handle, like kProgressBarMode, and takes no mouse.
using TProgressSliderMode = std::uint8_t;
enum : TProgressSliderMode {
  kProgressBarMode = 0,
  kSliderMode = 1,  // one handle, at the end value
  kRangeMode = 2,   // handles at the start and the end value
};

class TYOXProgressSlider : public TNelvo2DControl, public core::ii18n {
 public:
  // The new value, then Maximum.
  using TSliderChangeEvent = std::function<void(float value, float maximum)>;

  explicit TYOXProgressSlider(gui::Object* AOwner = nullptr);
  ~TYOXProgressSlider() override;

  // 0 the white pieces, any other value the black ones.
  void SetTheme(std::uint8_t theme);
  void SetMode(TProgressSliderMode mode);
  void SetMin(float value);
  void SetMax(float value);
  void SetStartValue(float value);
  // The end value.
  void SetValue(float value);
  // The resize handling: places the right cap and the track's middle.
  void Arrange();

  void HandleMouseDown(gui::Object* Sender, Qt::MouseButton Button, Qt::KeyboardModifiers Shift, float X,
                       float Y) override;
  void HandleMouseUp(gui::Object* Sender, Qt::MouseButton Button, Qt::KeyboardModifiers Shift, float X,
                     float Y) override;
  // The mouse-move handler.
  void HandleDrag(gui::Object* Sender, Qt::KeyboardModifiers Shift, float X, float Y);

  void language_changed(std::uint16_t) override {}
  std::uint32_t get_label() override { return 0; }
  void set_label(std::uint32_t) override {}

  std::uint8_t Theme = 0;
  TProgressSliderMode Mode = kProgressBarMode;
  float Minimum = 0;
  float Maximum = 100;
  float StartValue = -1;
  float EndValue = -1;
  gui::Image* BaseLeft = nullptr;
  gui::Image* BaseCenter = nullptr;
  gui::Image* BaseRight = nullptr;
  gui::Image* StartPiece = nullptr;
  gui::Image* FillPiece = nullptr;
  gui::Image* EndPiece = nullptr;
  bool Dragging = false;
  bool DragStart = false;
  float LastX = 0;
  TSliderChangeEvent OnStartChange;
  TSliderChangeEvent OnChange;

 private:
  // x of a handle for value v: (width - 6) / 100 x (v x 100 / Maximum) - 1.
  float handle_x(float v) const;
  // The value under the pointer's x, clamped to [Minimum, Maximum].
  float value_at(float x) const;
  void set_fill_visible(bool on);
};

class TYOXRoundProgressBar : public TNelvo2DControl, public core::ii18n {
 public:
  explicit TYOXRoundProgressBar(gui::Object* AOwner = nullptr);
  ~TYOXRoundProgressBar() override;

  // A negative maximum stores 0.
  void SetMax(std::int64_t value);
  // The progress: `value` (clamped to 0 .. Maximum) as an arc on the base's
  // track from twelve o'clock clockwise, in Overlay1, and as the percentage.
  // With a maximum of 0 nothing is done yet: no arc, "0%".
  void SetValue(std::int64_t value);
  // The whole percent that Value is of Maximum.
  int Percent() const;

  void language_changed(std::uint16_t) override {}
  std::uint32_t get_label() override { return 0; }
  void set_label(std::uint32_t) override {}

  std::int64_t Value = 0;
  std::int64_t Maximum = 100;
  // "round_progress_base", 128 x 128.
  gui::Image* BaseImage = nullptr;
  // The progress arc (drawn by SetValue) and a second, unused overlay.
  gui::Image* Overlay1 = nullptr;
  gui::Image* Overlay2 = nullptr;
  gui::Text* PercentText = nullptr;
};

}  // namespace nelvo::ui
