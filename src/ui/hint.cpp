/*
 * Assembles the tool-tip from three skin pieces, an arrow and a label, and runs its life cycle
 * with a single opacity animation. ShowFor moves the hint to the control's window, sets the text,
 * lets Place size and position everything from the measured label, and starts the delayed fade-in.
 * When that ends, HandleFadeFinish starts the same animation in reverse, and its second finish
 * hides and detaches the hint. ShowFor and HideFor can cut in at any point, so both first stop the
 * animation and hide the hint.
 */
#include "ui/hint.h"

#include <cmath>

#include "platform/gui/form.h"

namespace nelvo::ui {

namespace {
constexpr float kPieceWidth = 12;
constexpr float kPieceHeight = 19;
constexpr float kArrowSize = 12;

gui::Image* make_piece(TNelvo2DHint* hint, const char16_t* skin, float w, float h) {
  auto* img = new gui::Image(hint);
  img->set_parent(hint);
  img->set_hit_test(false);
  img->set_smooth(false);
  img->set_size(w, h);
  if (skin != nullptr) LoadResourceImage(*img, skin);
  return img;
}
}  // namespace

TNelvo2DHint::TNelvo2DHint(gui::Object* AOwner) : gui::Layout(AOwner) {
  ArrowImage = make_piece(this, nullptr, kArrowSize, kArrowSize);
  LeftPiece = make_piece(this, u"app_hint_left", kPieceWidth, kPieceHeight);
  MiddlePiece = make_piece(this, u"app_hint_middle", 0, kPieceHeight);
  // Only the middle piece varies in width, so it alone stretches. The mode is set after make_piece
  // has loaded the skin, because loading sets the picture to its own size.
  MiddlePiece->set_wrap_mode(gui::WrapMode::stretch);
  RightPiece = make_piece(this, u"app_hint_right", kPieceWidth, kPieceHeight);
  TextLabel = new gui::Label(this);
  TextLabel->set_parent(this);
  gui::TextStyle style;
  style.color = QColor::fromRgba(0xFFFFFFFF);
  TextLabel->set_style(style);
  TextLabel->set_word_wrap(false);
  // Place takes the hint's width from the label, so the label has to follow its text.
  TextLabel->set_auto_size(true);
  FadeAnimation = new gui::FloatAnimation(this);
  FadeAnimation->set_parent(this);
  FadeAnimation->set_property_name(u"Opacity");
  FadeAnimation->set_trigger(u"IsOpen=true");
  FadeAnimation->set_trigger_inverse(u"IsOpen=false");
  FadeAnimation->on_finish = [this](gui::Animation& a) { HandleFadeFinish(a); };
  set_hit_test(false);
  set_visible(false);
}

TNelvo2DHint::~TNelvo2DHint() {
  if (GlobalHint == this) GlobalHint = nullptr;
}

// Restarts the cycle from whatever state it was in. A control that is on no window leaves the hint
// hidden and without a parent.
void TNelvo2DHint::ShowFor(TNelvo2DControl* C) {
  if (!HintsEnabled || C == nullptr || !C->HasHint) return;
  FadeAnimation->stop_at_current();
  FadeAnimation->set_enabled(false);
  set_visible(false);
  gui::Form* form = C->form();
  if (form == nullptr) {
    set_parent(nullptr);
    return;
  }
  set_parent(form);
  bring_to_front();
  // Must come before Place, which reads the label's width for this text.
  TextLabel->set_text(C->HintText);
  const QPointF at = C->local_to_form(QPointF(0, 0));
  Place(C->HintPlacement, at, C->width(), C->height());
  // The fade waits 0.5 s before it starts; without this the hint would stand there at its old
  // opacity during the wait.
  set_opacity(0);
  set_visible(true);
  FadeAnimation->set_delay(0.5f);
  FadeAnimation->set_duration(0.5f);
  FadeAnimation->set_start_value(0);
  FadeAnimation->set_stop_value(1);
  // Undoes the reversal that HandleFadeFinish leaves behind after an earlier cycle.
  FadeAnimation->set_inverse(false);
  FadeAnimation->set_enabled(true);
}

// Lays out the pieces inside the hint, then puts the hint beside the control, whose window
// position is `at` and size cw by ch. The pieces together are 10 wider than the text: a 60 wide
// label gives 12 + 46 + 12 = 70 and starts 5 in from the left.
void TNelvo2DHint::Place(THintPlacement placement, QPointF at, float cw, float ch) {
  const float ax = static_cast<float>(at.x());
  const float ay = static_cast<float>(at.y());
  const float fx = std::floor(ax);
  const float w = std::floor(TextLabel->width());
  const float aw = kArrowSize;
  // One row per placement: arrow skin, total height and LeftPiece's position. Hints above or below
  // are 31 high, the 19 of the pieces plus 12 for the arrow; those at the side need only 19.
  struct Look {
    const char16_t* arrow;
    float height;
    QPointF left;
  };
  static const Look looks[8] = {
      {u"right", 19, {14, 0}}, {u"down", 31, {0, 2}},  {u"left", 19, {8, 0}},  {u"up", 31, {0, 12}},
      {u"down", 31, {-2, 2}},  {u"down", 31, {2, 2}},  {u"up", 31, {0, 10}},   {u"up", 31, {2, 12}},
  };
  const Look& look = looks[placement < 8 ? placement : 0];
  LoadResourceImage(*ArrowImage, WideString(u"app_hint_arrow_") + look.arrow);
  ArrowImage->set_size(aw, aw);
  LeftPiece->set_position(static_cast<float>(look.left.x()), static_cast<float>(look.left.y()));
  MiddlePiece->set_bounds(LeftPiece->x() + LeftPiece->width(), LeftPiece->y(), w - 14, kPieceHeight);
  RightPiece->set_position(MiddlePiece->x() + MiddlePiece->width(), LeftPiece->y());
  const float pieces_end = RightPiece->x() + RightPiece->width();
  const float height = look.height;
  float x = 0, y = 0, width = pieces_end;
  switch (placement) {
    case 0:
      ArrowImage->set_position(pieces_end, 3);
      // The arrow lies beyond the pieces and adds to the width. With a 60 wide text the pieces end
      // at 84 and the hint is 96 wide, so its right edge meets the control's left edge.
      width = ArrowImage->x() + aw;
      x = fx - width;
      y = ay + ch / 2 - 9;
      break;
    case 1:
      ArrowImage->set_position(pieces_end / 2 - aw / 2, 19);
      x = fx + cw / 2 - pieces_end / 2;
      y = ay - height - 2;
      break;
    case 2:
      ArrowImage->set_position(-2, 3);
      x = fx + cw + 2;
      y = ay + ch / 2 - 9;
      break;
    case 3:
      ArrowImage->set_position(pieces_end / 2 - aw / 2, 2);
      x = fx + cw / 2 - pieces_end / 2;
      y = ay + ch;
      break;
    case 4:
      ArrowImage->set_position(0, 19);
      // A control narrower than 100 gets the arrow near its middle instead of a left-aligned hint:
      // at x 100 and width 20 the hint starts at 105, and the arrow's centre is at 111.
      x = cw >= 100 ? fx : fx + cw / 2 - aw / 2 + 1;
      y = ay - height - 2;
      break;
    case 5:
      ArrowImage->set_position(pieces_end - 14, 19);
      // Puts the arrow's centre on the control's centre. With a 60 wide text the arrow is at 58; a
      // control at 100, 40 wide, gives 100 + 40 - 58 - 26 = 56, and 56 + 58 + 6 = 120.
      x = fx + cw - ArrowImage->x() - (cw / 2 + aw / 2);
      y = ay - height - 2;
      break;
    case 6:
      ArrowImage->set_position(4, 0);
      x = fx - 1;
      y = ay + ch + 2;
      break;
    default:  // 7
      ArrowImage->set_position(pieces_end - 18, 1);
      x = fx + cw - ArrowImage->x() - (cw / 2 + aw / 2);
      y = ay + ch;
      break;
  }
  TextLabel->set_position(LeftPiece->x() + LeftPiece->width() - 7, LeftPiece->y());
  set_bounds(std::floor(x), y, width, height);
}

// Does not look at HintsEnabled, so a hint already on screen can still be removed after hints are
// switched off.
void TNelvo2DHint::HideFor(TNelvo2DControl* C) {
  if (C == nullptr || !C->HasHint) return;
  FadeAnimation->stop_at_current();
  FadeAnimation->set_enabled(false);
  set_visible(false);
  set_parent(nullptr);
}

// Called at the end of both fades and tells them apart by opacity: exactly 1 means the fade-in is
// complete. The 4 s display time is simply the delay before the reversed run.
void TNelvo2DHint::HandleFadeFinish(gui::Animation&) {
  FadeAnimation->set_enabled(false);
  if (opacity() != 1.0f) {
    // A fade-out ended.
    set_visible(false);
    set_parent(nullptr);
    return;
  }
  FadeAnimation->set_delay(4.0f);
  FadeAnimation->set_inverse(true);
  FadeAnimation->set_enabled(true);
}

}  // namespace nelvo::ui
