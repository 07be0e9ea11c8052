// TNelvo2DFocus: the process-wide keeper of the kit windows, the active one,
// and the one kit control that has the kit's own focus (FocusManager).
//
// Forms lists every constructed kit window in construction order; indexes
// are positions in it at the time. ActiveIndex names the active window; a
// window shown with ShowForm remembers the one below it in PrevActiveIndex.
// FocusedControl is weak: a control freed while focused leaves it nil.
//
// The chain of windows runs from the active window down through each one's
// PrevActiveIndex. What must stay true of it, however windows are shown,
// shown again, hidden and closed:
//  1. Only the active window's controls are on; every other window of the
//     chain had its controls taken exactly once. (Taken twice, a control
//     saves "off" as its state and never comes back.)
//  2. A window is in the chain at most once: shown again, it leaves its
//     place and comes to the top; hidden, it leaves it, and the window over
//     it takes over its link.
//  3. A window outside the chain has PrevActiveIndex -1.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "platform/gui/timer.h"
#include "ui/kit.h"

namespace nelvo::ui {

class TNelvo2DForm;

class TNelvo2DFocus : public gui::Layout {
 public:
  explicit TNelvo2DFocus(gui::Object* AOwner = nullptr);
  // Clears FocusManager when it names this one.
  ~TNelvo2DFocus() override;

  void AddForm(TNelvo2DForm* Form);
  void RemoveForm(TNelvo2DForm* Form);
  bool HasForms() const { return !Forms.empty(); }
  // Position in Forms of the kit window that contains Obj (Obj itself or a
  // parent), -1 when none.
  int FormIndexOf(gui::Object* Obj) const;
  void DisableFormControls(int Index);
  void EnableFormControls(int Index);
  void ClearFocus();
  void ClearIfFocused(gui::Control* Control);
  void SetFocusedControl(gui::Control* N);

  gui::Control* FocusedControl() const { return m_focused.get(); }
  // Drops the reference without any of ClearFocus's work (failure paths).
  void ForgetFocusedControl() { m_focused.reset(); }

  std::int32_t ActiveIndex = 0;
  std::vector<TNelvo2DForm*> Forms;
  gui::Timer* FocusTimer = nullptr;  // owned, one-shot, driven by the transformer

 private:
  gui::Weak<gui::Control> m_focused;
};

// The suite's main-window variables, which the kit's modality leaves alone.
// This program never sets them.
extern std::array<gui::Weak<TNelvo2DForm>, 3> MainWindows;

}  // namespace nelvo::ui
