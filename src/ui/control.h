// TNelvo2DControl: the base of every kit control.
//
// A layout node (no hits until it gets a tool-tip) with what the kit's
// windows need of a control: a tool-tip text and placement, membership in
// its window's `Controls` (through SetControlParent only), the enabled state
// saved by the kit's modality, the kit focus, and six virtual operations to
// which the constructor routes the platform's mouse events. Derived controls
// override them and call the inherited ones; a child picture whose events a
// control routes to itself arrives with the picture as Sender.
//
// Invariants:
//  - a control is in at most one window's `Controls`: the window among whose
//    parents SetControlParent last placed it;
//  - FocusDisabled, once set by the focus manager, stays set;
//  - a destroyed control leaves its window's list and is never left as the
//    focus manager's FocusedControl (that reference is weak).
#pragma once

#include <cstdint>
#include <functional>

#include "platform/gui/control.h"
#include "ui/kit.h"

namespace nelvo::ui {

// Where a tool-tip goes: 0 left (arrow right), 1 above centred (arrow down),
// 2 right (arrow left), 3 below centred (arrow up), 4 above from the left
// end, 5 above to the right end, 6 below from the left end, 7 below to the
// right end.
using THintPlacement = std::uint8_t;

class TNelvo2DControl : public gui::Layout {
 public:
  explicit TNelvo2DControl(gui::Object* AOwner = nullptr);
  ~TNelvo2DControl() override;

  void SetHint(THintPlacement Placement, const WideString& Text);
  // A window under another has its controls taken (saved, then off) and
  // given back (the saved state). While taken, the program may still turn
  // a control on or off: that takes effect and becomes the state given
  // back, so the program's last word stands when the window comes back.
  void SaveAndDisable();
  void RestoreEnabled();
  void set_enabled(bool on) override;

  // Slots 1..6.
  virtual void HandleFocusLeave(gui::Object* Sender);
  virtual void HandleFocusEnter(gui::Object* Sender);
  virtual void HandleMouseEnter(gui::Object* Sender);
  virtual void HandleMouseLeave(gui::Object* Sender);
  virtual void HandleMouseDown(gui::Object* Sender, Qt::MouseButton Button, Qt::KeyboardModifiers Shift, float X,
                               float Y);
  virtual void HandleMouseUp(gui::Object* Sender, Qt::MouseButton Button, Qt::KeyboardModifiers Shift, float X,
                             float Y);

  // Routes a child picture's mouse events to slots 3..6 of this control.
  void RouteMouseEvents(gui::Control& child);

  bool SavedEnabled = false;
  bool FocusDisabled = false;
  bool CustomFlag1 = false;
  bool CustomFlag2 = false;
  bool Focused = false;
  bool TakesFocus = true;
  WideString HintText;
  bool HasHint = false;
  THintPlacement HintPlacement = 0;
  std::function<void(gui::Object* Sender)> OnFocusEnter;
  std::int32_t UserValue = 0;
  WideString KeyText;

 private:
  bool m_taken = false;  // between SaveAndDisable and RestoreEnabled
};

// The only way kit controls are placed, so each window's Controls stays
// right. `NewParent` nullptr takes the control off its parent.
void SetControlParent(TNelvo2DControl* Control, gui::Object* NewParent);

}  // namespace nelvo::ui
