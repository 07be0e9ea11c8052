// TNelvo2DFocus: the process-wide keeper of the kit windows, the active one,
// and the one kit control that has the kit's own focus (FocusManager).
//
// Forms lists every constructed kit window in construction order; indexes
// are positions in it at the time. ActiveIndex names the active window; a
// window shown with ShowForm remembers the one below it in PrevActiveIndex.
// FocusedControl is weak: a control freed while focused leaves it nil.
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
