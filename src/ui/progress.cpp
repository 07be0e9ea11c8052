/*
 * Draws and drives two progress displays. In the slider, SetValue and SetStartValue turn a value
 * into an x through handle_x, move a cap and size the fill, then finish in Arrange, which places
 * the track and calls SetTheme; that call puts the fill next to the start cap, so no placement is
 * complete without it. Mouse input runs the other way: a press sets Dragging, then HandleDrag
 * turns x into a value through value_at, raises the event and calls the setter. The round bar
 * repaints its arc and text from Value and Maximum on each SetValue.
 */
#include "ui/progress.h"

#include <QPainter>
#include <algorithm>
#include <cmath>
#include <string>

namespace nelvo::ui {

namespace {
// Room the handles keep apart in range mode, and the least fill between them.
constexpr float kHandleGap = 6;
constexpr float kMinRangeFill = 12;

gui::Image* make_piece(TYOXProgressSlider* owner, float x, float y, float w, float h, gui::WrapMode wrap) {
  auto* piece = new gui::Image(owner);
  piece->set_parent(owner);
  // Mouse events must land on the slider itself: its handlers compare X with the pieces' x in
  // slider coordinates.
  piece->set_hit_test(false);
  piece->set_smooth(false);
  piece->set_wrap_mode(wrap);
  piece->set_bounds(x, y, w, h);
  return piece;
}

WideString slider_skin(const char16_t* piece, std::uint8_t theme) {
  return WideString(u"app_progress_slider_") + piece + (theme == 0 ? u"_white" : u"_black");
}
}  // namespace

TYOXProgressSlider::TYOXProgressSlider(gui::Object* AOwner) : TNelvo2DControl(AOwner) {
  // Sized before on_resize is hooked, because Arrange dereferences the pieces, which are made
  // further down.
  set_size(120, 9);
  set_auto_capture(true);
  set_visible(false);
  set_cursor(Qt::PointingHandCursor);
  // Press and release reach the overridden slots through the base's routing.
  on_mouse_move = [this](gui::Control& s, Qt::KeyboardModifiers k, float x, float y) { HandleDrag(&s, k, x, y); };
  on_resize = [this](gui::Control&) { Arrange(); };
  BaseLeft = make_piece(this, 0, 0, 5, 9, gui::WrapMode::original);
  BaseRight = make_piece(this, width() - 5, 0, 5, 9, gui::WrapMode::original);
  BaseCenter = make_piece(this, 5, 0, width() - 10, 9, gui::WrapMode::stretch);
  StartPiece = make_piece(this, 1, 1, 6, 7, gui::WrapMode::original);
  FillPiece = make_piece(this, 0, 1, 1, 7, gui::WrapMode::stretch);
  EndPiece = make_piece(this, 0, 1, 6, 7, gui::WrapMode::original);
  EndPiece->set_auto_capture(true);
  set_fill_visible(false);
  Minimum = 0;
  Maximum = 100;
  StartValue = -1;
  EndValue = -1;
  set_hit_test(Mode != kProgressBarMode);
  // With the start cap at 1, handle_x gives -1, the fill width is -1 and the end cap lands at -4;
  // being below 2, that hides the fill and both caps, so an empty bar shows just its track.
  SetValue(0);
}

TYOXProgressSlider::~TYOXProgressSlider() = default;

void TYOXProgressSlider::set_fill_visible(bool on) {
  StartPiece->set_visible(on);
  FillPiece->set_visible(on);
  EndPiece->set_visible(on);
}

void TYOXProgressSlider::SetTheme(std::uint8_t theme) {
  CustomFlag1 = true;
  Theme = theme;
  LoadResourceImage(*BaseLeft, slider_skin(u"base_left", Theme));
  LoadResourceImage(*BaseCenter, slider_skin(u"base_center", Theme));
  LoadResourceImage(*BaseRight, slider_skin(u"base_right", Theme));
  LoadResourceImage(*StartPiece, slider_skin(Mode == kRangeMode ? u"left_pin" : u"left", Theme));
  LoadResourceImage(*FillPiece, slider_skin(u"center", Theme));
  LoadResourceImage(*EndPiece, slider_skin(Mode == kSliderMode || Mode == kRangeMode ? u"right_pin" : u"right", Theme));
  // The loader draws pictures at their own size; the two middles stretch.
  BaseCenter->set_wrap_mode(gui::WrapMode::stretch);
  FillPiece->set_wrap_mode(gui::WrapMode::stretch);
  FillPiece->set_x(StartPiece->x() + 2.5f);
  // Works for either order of SetMode and SetTheme. Once both flags are set, a setter that ends
  // here also shows a bar its host has hidden.
  if (CustomFlag2 && !visible()) set_visible(true);
}

void TYOXProgressSlider::SetMode(TProgressSliderMode mode) {
  CustomFlag2 = true;
  Mode = mode;
  if (Mode == kSliderMode || Mode == kRangeMode) {
    set_hit_test(true);
    set_cursor(Qt::PointingHandCursor);
  } else {
    set_hit_test(false);
    set_cursor(Qt::ArrowCursor);
  }
  if (Mode == kProgressBarMode) {
    FillPiece->bring_to_front();
  } else if (Mode == kRangeMode) {
    StartPiece->bring_to_front();
  } else if (Mode == kSliderMode) {
    EndPiece->bring_to_front();
  }
  if (CustomFlag1) SetTheme(Theme);
}

void TYOXProgressSlider::SetMin(float value) {
  Minimum = value;
  SetTheme(Theme);
}

// Moves no cap: they keep their x until the next SetValue or SetStartValue, which divides by the
// new Maximum.
void TYOXProgressSlider::SetMax(float value) {
  Maximum = value;
  SetTheme(Theme);
}

// The 6 taken off the width is the handle's own. At width 120 and Maximum 200, value 50 is 25
// percent, so 1.14 * 25 - 1 = 27.5.
float TYOXProgressSlider::handle_x(float v) const {
  // A zero maximum admits only the value 0, which sits at the start.
  const float percent = Maximum != 0 ? v * 100 / Maximum : 0;
  return (width() - 6) / 100 * percent - 1;
}

void TYOXProgressSlider::SetStartValue(float value) {
  StartValue = value;
  if (value > Maximum || value < Minimum) return;
  if (!StartPiece->visible()) set_fill_visible(true);
  float x = handle_x(value);
  if (x < 1) x = 1;
  // With the end cap at 50 and a start cap 6 wide, an x of 45 becomes 50 - 6 - 6 = 38. Only the
  // drawn place is limited; StartValue keeps what was passed.
  if (Mode == kRangeMode && EndPiece->x() - kHandleGap < x + StartPiece->width()) {
    x = EndPiece->x() - kHandleGap - StartPiece->width();
  }
  StartPiece->set_x(x);
  FillPiece->set_width(EndPiece->x() - StartPiece->x() + 1);
  SetTheme(Theme);
  Arrange();
}

void TYOXProgressSlider::SetValue(float value) {
  EndValue = value;
  if (value > Maximum || value < 0) return;
  if (!StartPiece->visible()) set_fill_visible(true);
  float x = handle_x(value);
  // Keeps a slider's handle on screen at value 0: x 2 puts the end cap at 2.5, just above the
  // limit of 2 under which the pieces are hidden.
  if (Mode == kSliderMode && x < 2) x = 2;
  // With the start cap at 1, an x of 4.7 grows to 12.7. The finite test matters for minus
  // infinity, which adding 1 leaves unchanged, so the loop would not end.
  if (Mode == kRangeMode) {
    // Whole steps, so the end cap stays on the same pixel grid as before.
    while (std::isfinite(x) && x - StartPiece->x() + 1 < kMinRangeFill) x += 1;
  }
  const float fill_width = x - StartPiece->x() + 1;
  FillPiece->set_width(fill_width);
  // The fill starts 2.5 right of the start cap, so this comes to x + 0.5 wherever that cap is: for
  // x 56 and a start cap at 1, 56 + 3.5 - 3 = 56.5.
  EndPiece->set_x(fill_width + FillPiece->x() - 3);
  if (EndPiece->x() < 2) set_fill_visible(false);
  if (!CustomFlag1) SetTheme(Theme);
  Arrange();
}

void TYOXProgressSlider::Arrange() {
  BaseRight->set_x(width() - BaseRight->width());
  // The extra 0.7 runs the middle slightly under the right cap's edge: at width 120 it spans 5 to
  // 115.7 while the cap starts at 115.
  BaseCenter->set_width(BaseRight->x() - BaseLeft->width() + 0.7f);
  SetTheme(Theme);
}

void TYOXProgressSlider::HandleMouseDown(gui::Object* Sender, Qt::MouseButton Button, Qt::KeyboardModifiers Shift,
                                         float X, float Y) {
  TNelvo2DControl::HandleMouseDown(Sender, Button, Shift, X, Y);
  if (Button != Qt::LeftButton) return;
  Dragging = true;
  // Between the handles the nearer one is taken, measured from their facing edges. With the start
  // cap at 20 to 26 and the end cap at 80, a press at 40 is 14 from one and 40 from the other, so
  // the start moves; a press at 60 moves the end.
  if (Mode == kRangeMode) {
    if (X > EndPiece->x()) {
      DragStart = false;
    } else if (X < StartPiece->x()) {
      DragStart = true;
    } else {
      DragStart = EndPiece->x() - X > X - (StartPiece->x() + StartPiece->width());
    }
  }
  // Makes the press itself move the handle. Dragging and DragStart must be set by now, since
  // HandleDrag reads both.
  HandleDrag(Sender, Shift, X, Y);
  LastX = X;
}

void TYOXProgressSlider::HandleMouseUp(gui::Object* Sender, Qt::MouseButton Button, Qt::KeyboardModifiers Shift,
                                       float X, float Y) {
  Dragging = false;
  TNelvo2DControl::HandleMouseUp(Sender, Button, Shift, X, Y);
}

// The inverse scale also counts from 0, not from Minimum: at width 120 and Maximum 200, x 60 gives
// 100. Captured moves can lie outside the bar, hence the clamp.
float TYOXProgressSlider::value_at(float x) const {
  float v = x * 100 / width() * Maximum / 100;
  if (v < Minimum) v = Minimum;
  if (v > Maximum) v = Maximum;
  return v;
}

void TYOXProgressSlider::HandleDrag(gui::Object*, Qt::KeyboardModifiers, float X, float) {
  if (Mode == kProgressBarMode || !Dragging || X == LastX) return;
  // A slider with no width has no scale to map the pointer onto.
  if (width() <= 0) return;
  if (Mode == kSliderMode || !DragStart) {
    const float v = value_at(X + 2);
    // The handler still reads the old EndValue, and a value it sets itself is overwritten by the
    // next line.
    if (v != EndValue && OnChange) OnChange(v, Maximum);
    SetValue(v);
  } else {
    const float v = value_at(X - 2);
    if (v != StartValue && OnStartChange) OnStartChange(v, Maximum);
    SetStartValue(v);
  }
  repaint();
  LastX = X;
}

TYOXRoundProgressBar::TYOXRoundProgressBar(gui::Object* AOwner) : TNelvo2DControl(AOwner) {
  set_hit_test(false);
  set_size(128, 128);
  BaseImage = new gui::Image(this);
  BaseImage->set_parent(this);
  BaseImage->set_align(gui::Align::client);
  BaseImage->set_smooth(true);
  BaseImage->set_hit_test(false);
  LoadResourceImage(*BaseImage, u"round_progress_base");
  for (gui::Image** overlay : {&Overlay1, &Overlay2}) {
    *overlay = new gui::Image(this);
    (*overlay)->set_parent(this);
    (*overlay)->set_align(gui::Align::client);
    (*overlay)->set_hit_test(false);
    (*overlay)->set_wrap_mode(gui::WrapMode::fit);
    (*overlay)->set_smooth(true);
  }
  PercentText = new gui::Text(this);
  PercentText->set_parent(this);
  PercentText->set_align(gui::Align::client);
  PercentText->set_margins({18, 18, 18, 18});
  gui::TextStyle style = PercentText->style();
  style.pixel_size = 13;
  PercentText->set_style(style);
  PercentText->set_h_align(Qt::AlignHCenter);
  PercentText->set_v_align(Qt::AlignVCenter);
  PercentText->set_word_wrap(false);
  PercentText->set_hit_test(false);
  PercentText->set_text(u"0%");
}

TYOXRoundProgressBar::~TYOXRoundProgressBar() = default;

// Only stores the limit; the arc and text stay as they are until the next SetValue, which clamps
// to it.
void TYOXRoundProgressBar::SetMax(std::int64_t value) { Maximum = value < 0 ? 0 : value; }

// Rounds down, so 999 of 1000 gives 99 and a clamped Value reaches 100 only at Maximum.
int TYOXRoundProgressBar::Percent() const {
  if (Maximum <= 0) return 0;
  // In 128 bits: a byte count times 100 may not fit 64.
  return static_cast<int>(static_cast<__int128>(Value) * 100 / Maximum);
}

void TYOXRoundProgressBar::SetValue(std::int64_t value) {
  // The clamp needs a Maximum of at least 0, which SetMax keeps. A Value above 0 then implies a
  // Maximum above 0, so the division for the arc cannot be by zero.
  Value = std::clamp<std::int64_t>(value, 0, Maximum);
  const int percent = Percent();
  PercentText->set_text(utf8_to_wide(std::to_string(percent) + "%"));
  // Drawn at twice the base picture's 128 pixels, on its track (radius 53,
  // 9 wide there), and scaled with the control like the base.
  constexpr int kSide = 256;
  QImage arc(kSide, kSide, QImage::Format_ARGB32_Premultiplied);
  arc.fill(Qt::transparent);
  if (Value > 0) {
    QPainter p(&arc);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(0x2F, 0x6F, 0xDE), 18, Qt::SolidLine, Qt::FlatCap));
    const double r = 106;
    const QRectF track(kSide / 2.0 - r, kSide / 2.0 - r, 2 * r, 2 * r);
    // Qt counts sixteenths of a degree, counter-clockwise from three o'clock.
    const double fraction = static_cast<double>(Value) / static_cast<double>(Maximum);
    // 90 * 16 is twelve o'clock and the minus sign turns clockwise: a quarter done spans -1440.
    p.drawArc(track, 90 * 16, -static_cast<int>(std::lround(fraction * 360 * 16)));
  }
  // Set even when nothing was drawn, so a return to 0 replaces the old arc with a transparent
  // picture.
  Overlay1->set_bitmap(arc);
}

}  // namespace nelvo::ui
