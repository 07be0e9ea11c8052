// TNelvo2DForm: the base of every kit window, and its position and size
// limits.
//
// Adds to the platform form: limits applied to every bounds change, the
// registration with the process-wide focus manager (focus.h), the list of kit
// controls placed on the window (so that showing a secondary window disables
// the controls of the one below it and hiding it enables them again: the
// kit's modality), the shared tool-tip (hint.h) and the highlight of one
// navigation link per window (ResetLink).
//
// The first kit window creates FocusManager and GlobalHint, the last one's
// destruction frees them; a later window creates them anew.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "platform/gui/form.h"
#include "ui/kit.h"

namespace nelvo::ui {

// Limits of a window's bounds; 0 or less means no limit.
struct TFormConstraints {
  int MaxHeight = 0;
  int MaxLeft = 0;
  int MaxWidth = 0;
  int MaxTop = 0;
  int MinHeight = 0;
  int MinLeft = 0;
  int MinWidth = 0;
  int MinTop = 0;
};

enum class TApplicationStyle : std::uint8_t { msFull, msMini };
enum TApplicationStates : std::uint8_t { msMaximized = 1, msFullScreen = 2 };
using TApplicationState = std::uint8_t;  // a set of TApplicationStates

class TNelvo2DForm : public gui::Form {
 public:
  explicit TNelvo2DForm(gui::Object* AOwner = nullptr);
  ~TNelvo2DForm() override;

  // Clamps (minimum first, then maximum, so a maximum below its minimum
  // wins), then moves and resizes.
  void set_bounds(int ALeft, int ATop, int AWidth, int AHeight) override;
  void SetBounds(int ALeft, int ATop, int AWidth, int AHeight) { set_bounds(ALeft, ATop, AWidth, AHeight); }
  void StartWindowDrag() { start_window_drag(); }
  void StartWindowResize(Qt::Edges edges) { start_window_resize(edges); }

  // Shows the window above the others with the input; a window already
  // shown comes to the top with it, wherever it was in the chain of windows
  // (focus.h). A window that a box waits over stays under it: its box comes
  // to the front instead.
  void ShowForm();
  void HideForm();
  void TakeFocusState();
  // Gives the input back to the window this one took it from, which gets
  // the keyboard too (the main window, when that one is not shown).
  void ReturnFocusState();

  void ResetLink(const WideString& Text);
  void HideShadow();
  float ShadowOpacity() const;
  void SetShadowOpacity(float value);

  std::int32_t PrevActiveIndex = -1;
  TFormConstraints Constraints;
  TApplicationStyle Style = TApplicationStyle::msFull;
  TApplicationState State = 0;
  std::array<gui::Control*, 8> ShadowPieces{};
  std::vector<TNelvo2DControl*> Controls;
  gui::Weak<TNelvo2DControl> GlobalLink;

 protected:
  void hidden() override;
  // A press on a window that the one over it faded brings it to the top
  // with the input, so that the press works there; under a box, the box
  // comes forward instead.
  void pressing() override;

 private:
  // The active window when a window of the chain between it and this one
  // runs a blocking wait (a box waits over this window); else null.
  TNelvo2DForm* BlockingWindowOver() const;
};

// Moves `form` into the available area (the screen without its panels and
// docks) of the screen that holds the form's centre, so that a window
// placed against another one opens whole and with its caption on screen.
// A form larger than the area keeps its top-left corner inside it. Its
// size is left as it is.
void KeepInsideScreen(gui::Form& form);

// Puts `form` in the middle of `owner` when there is one and it is shown,
// else in the middle of the primary screen's available area, then keeps it
// on screen (KeepInsideScreen): a window opened from another opens over it,
// not at the screen's corner.
void CentreOver(gui::Form& form, const gui::Form* owner);

}  // namespace nelvo::ui
