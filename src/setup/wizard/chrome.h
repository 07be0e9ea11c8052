// DialogChrome: what the wizard needs of the glass frame around its window:
// the caption, the two navigation arrows and their clicks, the colour theme,
// and the body that the frames sit on. MakeDialogChrome puts the kit's glass
// frame (TYOXDialogStyler) on a window; tests look at the same interface.
//
// What must stay true:
//  - an arrow is "shown" from its Show call until its Hide call, whatever its
//    fade is doing; a click on an arrow that is not shown does nothing;
//  - the body is owned by the window and dies with it.
#pragma once

#include <functional>
#include <memory>

#include "core/types.h"
#include "platform/gui/control.h"
#include "ui/kit.h"
#include "ui/window.h"

namespace nelvo::setup {

namespace gui = platform::gui;

class DialogChrome {
 public:
  virtual ~DialogChrome() = default;

  virtual WideString GetCaption() const = 0;
  virtual void SetCaption(const WideString& text) = 0;
  virtual void ShowLeftArrow() = 0;
  virtual void HideLeftArrow() = 0;
  virtual void ShowRightArrow() = 0;
  virtual void HideRightArrow() = 0;
  virtual bool LeftArrowShown() const = 0;
  virtual bool RightArrowShown() const = 0;
  virtual void SetTheme(ui::TNelvo2DTheme theme) = 0;
  virtual ui::TNelvo2DTheme Theme() const = 0;
  // Places every part for the window's current size.
  virtual void LayoutFrame() = 0;
  // Where the frames go (their parent).
  virtual gui::Control* Body() const = 0;
  // The clickable arrows (for input helpers).
  virtual gui::Control* LeftArrow() const = 0;
  virtual gui::Control* RightArrow() const = 0;

  std::function<void(gui::Object* Sender)> OnLeftArrowClick;
  std::function<void(gui::Object* Sender)> OnRightArrowClick;
};

// The glass frame of `form`, with a minimize button, made once the window's
// frames exist: they move into the glass body (by +20, +47) and the window
// grows by the frame's margins.
std::unique_ptr<DialogChrome> MakeDialogChrome(ui::TNelvo2DForm& form);

}  // namespace nelvo::setup
