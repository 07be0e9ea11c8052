// TYOXDialogStyler: turns a kit window into the kit's borderless "glass"
// window.
//
// The styler widens the window by a frame margin (80 wider, 85 higher), lays
// a nine-piece glass frame with a header strip and gloss highlights around
// the client area, shows the window caption in the header, adds a close and
// a minimize button and two navigation arrows that fade in and out, and lets
// the user drag the window by any spot that takes no mouse hits. The
// window's own frames and kit controls move into the glass body.
//
// Geometry for client width CW and height CH (window coordinates):
//
//   TopLeft 79x77 (0,0) | Top (79,0) CW-159 x 26        | TopRight 80x77 (CW-80,0)
//   Left (0,77) 28 x CH-160                            | Right (CW-28,77) 28 x CH-160
//   BottomLeft 79x83 (0,CH-83) | Bottom (79,CH-32) CW-159 x 32 | BottomRight 80x83
//   Body (28,26) CW-56 x CH-58: the window's frames at +(20,47), kit controls
//     at +(22,48) from where they were
//   Header: HeaderLeft 8x28 (64,30), HeaderCentre from 72 to HeaderRight at
//     Body.W-15; caption across the centre strip
//   Title buttons 20x20 at y 33: minimize x 36, close x CW-54
//   Arrow bases 28x47 at x 26 and x CW-54, y CH div 2 - 23.5
//   Gloss: x (Body.W-300)/2, size Body.W-x+28 square, y 24; shown only while
//     x >= 32 (a body of at least 364)
//
// Pieces made later lie above earlier ones; the frame pieces, the body and
// the gloss take no mouse hits, so a press on them starts the window drag.
//
// Themes: 0 white glass, 1 black glass. The body's check boxes, radio
// buttons, progress sliders and transformers take the opposite theme at every
// SetTheme; controls owned by the window's frames get it once, at creation.
//
// The styler is owned by the window it styles (it is made with the window as
// owner and dies with it); the window owns every part, the styler only
// refers to them. Main thread only.
#pragma once

#include <QPointer>
#include <array>
#include <functional>

#include "platform/gui/animation.h"
#include "platform/gui/control.h"
#include "ui/button.h"
#include "ui/html_text.h"
#include "ui/kit.h"
#include "ui/window.h"

class QObject;

namespace nelvo::ui {

// Watches a kit window's native events for what the platform form does not
// report as events of its own: a press that hits no node (it starts the
// window drag) and the window becoming active. Both callbacks may be empty.
// The watcher lives with the window's native widget; returns it so the
// caller can remove it earlier.
QObject* WatchWindow(gui::Form& form, std::function<void()> on_free_press, std::function<void()> on_activate);

class TYOXDialogStyler : public gui::Object {
 public:
  // Styles `Form` at once: call it right after the window's own controls
  // exist. The styler becomes one of the window's components.
  TYOXDialogStyler(TNelvo2DForm* Form, bool HasMinimizeButton);
  ~TYOXDialogStyler() override;

  // Places every part for the window's current client size; also the
  // window's resize handler. Any window but a kit window is an invalid cast
  // (std::bad_cast).
  void LayoutFrame(gui::Form& Form);
  WideString GetCaption() const;
  // The caption's (mini-HTML) text; lays the frame out again.
  void SetCaption(const WideString& Text);

  void ShowLeftArrow();
  void HideLeftArrow();
  void ShowRightArrow();
  void HideRightArrow();

  // 0 white, 1 black; any other value changes no picture but is still handed
  // on (as 0) to the body's controls.
  void SetTheme(TNelvo2DTheme NewTheme);

  bool HasMinimizeButton = false;
  gui::Image* TopLeft = nullptr;
  gui::Image* Top = nullptr;
  gui::Image* TopRight = nullptr;
  gui::Image* Left = nullptr;
  gui::Image* Right = nullptr;
  gui::Image* BottomLeft = nullptr;
  gui::Image* Bottom = nullptr;
  gui::Image* BottomRight = nullptr;
  gui::Image* HeaderLeft = nullptr;
  gui::Image* HeaderCentre = nullptr;
  gui::Image* HeaderRight = nullptr;
  // The glass fill; parent and owner of the window's kit controls, parent of
  // its frames.
  gui::Image* Body = nullptr;
  gui::Image* GlossBig = nullptr;
  gui::Image* GlossBig2 = nullptr;
  gui::Image* GlossSmall = nullptr;
  gui::Image* LeftArrowBase = nullptr;
  gui::Image* RightArrowBase = nullptr;
  gui::Image* LeftArrow = nullptr;
  gui::Image* RightArrow = nullptr;
  gui::BitmapAnimation* LeftArrowHover = nullptr;
  gui::BitmapAnimation* RightArrowHover = nullptr;
  TYOXAdvancedButton* CloseButton = nullptr;
  TYOXAdvancedButton* MinimizeButton = nullptr;
  TYOXHTMLText* CaptionText = nullptr;
  TNelvo2DTheme Theme = TNelvo2DTheme::White;
  TNelvo2DForm* Form = nullptr;
  std::function<void(gui::Object* Sender)> OnLeftArrowClick;
  std::function<void(gui::Object* Sender)> OnRightArrowClick;
  gui::FloatAnimation* LeftFadeOut = nullptr;
  gui::FloatAnimation* RightFadeOut = nullptr;
  gui::FloatAnimation* LeftFadeIn = nullptr;
  gui::FloatAnimation* RightFadeIn = nullptr;

  // Handlers, public as the window and its parts call them.
  void HandleArrowClick(gui::Object* Sender);
  void HandleWindowButton(gui::Object* Sender);
  void HandleActivate();
  void HandleFormMouseDown();
  // Gives the progress sliders and check boxes owned by `Frame` the theme
  // opposite to the glass.
  void ApplyFrameTheme(gui::Frame& Frame);

 private:
  void ShowArrow(gui::Image* base, gui::Image* arrow, gui::FloatAnimation* fade_in, gui::FloatAnimation* fade_out);
  void HideArrow(gui::Image* base, gui::Image* arrow, gui::FloatAnimation* fade_in, gui::FloatAnimation* fade_out);

  gui::Weak<TNelvo2DForm> m_form;
  std::array<gui::Weak<gui::Image>, 2> m_arrows;
  std::array<gui::Weak<TYOXAdvancedButton>, 2> m_buttons;
  QPointer<QObject> m_watcher;
};

}  // namespace nelvo::ui
