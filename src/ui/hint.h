// TNelvo2DHint: the one tool-tip of the process (GlobalHint).
//
// Hidden, hit-free and parentless until ShowFor; then on the control's
// window, fading in over 0.5 s after 0.5 s, shown for 4 s, fading out over
// 0.5 s, then hidden and parentless again. ShowFor for another control
// restarts the cycle; HideFor hides it at once. The pictures are the skins
// "app_hint_left", "app_hint_middle", "app_hint_right" and
// "app_hint_arrow_" + "left" / "right" / "up" / "down".
#pragma once

#include "platform/gui/animation.h"
#include "platform/gui/control.h"
#include "ui/control.h"
#include "ui/kit.h"

namespace nelvo::ui {

class TNelvo2DHint : public gui::Layout {
 public:
  explicit TNelvo2DHint(gui::Object* AOwner = nullptr);
  // Clears GlobalHint when it names this one (freed with a window that is
  // not a kit window, say), so the next kit window makes a new one.
  ~TNelvo2DHint() override;

  void ShowFor(TNelvo2DControl* C);
  void HideFor(TNelvo2DControl* C);
  void HandleFadeFinish(gui::Animation& Sender);

  gui::Image* ArrowImage;
  gui::Image* LeftPiece;
  gui::Image* MiddlePiece;
  gui::Image* RightPiece;
  gui::Label* TextLabel;
  gui::FloatAnimation* FadeAnimation;

 private:
  void Place(THintPlacement placement, QPointF at, float cw, float ch);
};

}  // namespace nelvo::ui
