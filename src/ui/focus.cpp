/*
 * Keeps the registered windows and the one control that has the kit focus, and takes or gives back
 * a window's controls as a group. SetFocusedControl first ends what the old control was doing and
 * then records and informs the new one, while ClearFocus drops the focus with no successor. The
 * focused control is held weakly, so it can vanish between calls.
 */
#include "ui/focus.h"

#include <algorithm>

#include "ui/control.h"
#include "ui/transformer.h"
#include "ui/window.h"

namespace nelvo::ui {

std::array<gui::Weak<TNelvo2DForm>, 3> MainWindows;

TNelvo2DFocus::TNelvo2DFocus(gui::Object* AOwner) : gui::Layout(AOwner) {
  set_width(1);
  FocusTimer = new gui::Timer(this);
}

TNelvo2DFocus::~TNelvo2DFocus() {
  // Another manager may have taken the global place by now, and that one must stay.
  if (FocusManager == this) FocusManager = nullptr;
}

void TNelvo2DFocus::AddForm(TNelvo2DForm* Form) { Forms.push_back(Form); }

void TNelvo2DFocus::RemoveForm(TNelvo2DForm* Form) {
  auto it = std::find(Forms.begin(), Forms.end(), Form);
  if (it != Forms.end()) Forms.erase(it);
}

// Starts at the object itself and stops at the nearest window; if that one is not registered the
// result is -1, even if a window further up is.
int TNelvo2DFocus::FormIndexOf(gui::Object* Obj) const {
  for (gui::Object* o = Obj; o != nullptr; o = o->parent()) {
    if (auto* f = dynamic_cast<TNelvo2DForm*>(o)) {
      auto it = std::find(Forms.begin(), Forms.end(), f);
      return it == Forms.end() ? -1 : static_cast<int>(it - Forms.begin());
    }
  }
  return -1;
}

void TNelvo2DFocus::DisableFormControls(int Index) {
  if (Index < 0 || Index >= static_cast<int>(Forms.size())) return;
  // A copy, because set_enabled is virtual and an override that changes the window's list would
  // upset the loop.
  const auto controls = Forms[static_cast<std::size_t>(Index)]->Controls;
  for (TNelvo2DControl* c : controls) {
    if (c != nullptr) c->SaveAndDisable();
  }
}

void TNelvo2DFocus::EnableFormControls(int Index) {
  if (Index < 0 || Index >= static_cast<int>(Forms.size())) return;
  const auto controls = Forms[static_cast<std::size_t>(Index)]->Controls;
  for (TNelvo2DControl* c : controls) {
    if (c != nullptr) c->RestoreEnabled();
  }
}

void TNelvo2DFocus::ClearFocus() {
  gui::Control* f = m_focused.get();
  if (f == nullptr) return;
  FocusTimer->set_enabled(false);
  set_parent(nullptr);
  set_visible(false);
  if (auto* t = dynamic_cast<KitTransformerSeam*>(f)) t->LeaveField();
  // Cleared last, so m_focused still names the field while LeaveField runs.
  m_focused.reset();
}

void TNelvo2DFocus::ClearIfFocused(gui::Control* Control) {
  if (Control != nullptr && Control == m_focused.get()) ClearFocus();
}

void TNelvo2DFocus::SetFocusedControl(gui::Control* N) {
  gui::Control* f = m_focused.get();
  // At most one branch runs, and the order matters: a running message comes before the button and
  // field cases, and ClearFocus is left for other controls that really lose the focus.
  if (dynamic_cast<TNelvo2DControl*>(f) != nullptr && FocusTimer->enabled()) {
    // A timed message of the transformer was up: it ends instead of the
    // field being left.
    FocusTimer->set_enabled(false);
    if (auto* t = dynamic_cast<KitTransformerSeam*>(f)) t->RaiseMessageEnd(this);
  } else if (auto* b = dynamic_cast<TNelvo2DControl*>(f); b != nullptr && dynamic_cast<KitButtonSeam*>(f) != nullptr) {
    b->HandleFocusLeave(this);
  } else if (auto* t = dynamic_cast<KitTransformerSeam*>(f)) {
    t->LeaveField();
  } else if (f != nullptr && f != N) {
    ClearFocus();
  }
  // A timed message still up on a field that did not have the focus ends
  // too: the focus moves on without it.
  EndTimedMessage(this);
  // Recorded before the handlers run, so they already find the new control. With a null N both
  // casts below give null and nothing more happens.
  m_focused.reset(N);
  if (auto* k = dynamic_cast<TNelvo2DControl*>(N)) k->HandleFocusEnter(this);
  if (auto* t = dynamic_cast<KitTransformerSeam*>(N)) {
    switch (t->TransformerKind()) {
      case 1: case 2: case 3: case 4: case 5: case 7: t->HidePlaceholder(); break;
      default: break;
    }
  }
}

}  // namespace nelvo::ui
