/*
 * Gives the kit's controls their mouse, focus, tool-tip and enabled-state behaviour, working with
 * the shared FocusManager and GlobalHint, either of which may be null. Mouse events arrive through
 * lambdas that call the virtual handlers; these show or hide the tool-tip, and a press can also
 * end another control's focus. SetControlParent and the destructor keep the windows' control lists
 * in step with where controls really are.
 */
#include "ui/control.h"

#include <algorithm>
#include <typeinfo>

#include "ui/focus.h"
#include "ui/hint.h"
#include "ui/window.h"

namespace nelvo::ui {

TNelvo2DControl::TNelvo2DControl(gui::Object* AOwner) : gui::Layout(AOwner) {
  // The events reach the slots of the object's own class, so an override in
  // a derived control is what they call.
  RouteMouseEvents(*this);
  set_cursor(Qt::ArrowCursor);
}

TNelvo2DControl::~TNelvo2DControl() {
  if (FocusManager != nullptr) {
    for (TNelvo2DForm* f : FocusManager->Forms) {
      auto it = std::find(f->Controls.begin(), f->Controls.end(), this);
      if (it != f->Controls.end()) {
        f->Controls.erase(it);
        // A control is in one window's list at most, so the search can end at the first hit.
        break;
      }
    }
  }
}

// The lambdas hold a plain pointer to this control, so the child must not send events after the
// control is gone.
void TNelvo2DControl::RouteMouseEvents(gui::Control& child) {
  child.on_mouse_enter = [this](gui::Control& s) { HandleMouseEnter(&s); };
  child.on_mouse_leave = [this](gui::Control& s) { HandleMouseLeave(&s); };
  child.on_mouse_down = [this](gui::Control& s, Qt::MouseButton b, Qt::KeyboardModifiers k, float x, float y) {
    HandleMouseDown(&s, b, k, x, y);
  };
  child.on_mouse_up = [this](gui::Control& s, Qt::MouseButton b, Qt::KeyboardModifiers k, float x, float y) {
    HandleMouseUp(&s, b, k, x, y);
  };
}

void TNelvo2DControl::SetHint(THintPlacement Placement, const WideString& Text) {
  HintText = Text;
  HasHint = true;
  HintPlacement = Placement;
  // The tool-tip needs mouse-enter events.
  set_hit_test(true);
}

void TNelvo2DControl::SaveAndDisable() {
  FocusDisabled = true;
  SavedEnabled = enabled();
  if (SavedEnabled) set_enabled(false);
  // Set last: with the flag already on, the set_enabled(false) above would store false in
  // SavedEnabled, and an enabled control would come back disabled.
  m_taken = true;
}

void TNelvo2DControl::RestoreEnabled() {
  m_taken = false;
  // FocusDisabled is false for a control that was never taken, such as one added while the window
  // was covered. Its SavedEnabled is still the initial false and must not be applied.
  if (FocusDisabled && enabled() != SavedEnabled) set_enabled(SavedEnabled);
}

void TNelvo2DControl::set_enabled(bool on) {
  if (m_taken) SavedEnabled = on;
  gui::Layout::set_enabled(on);
}

void TNelvo2DControl::HandleFocusLeave(gui::Object*) { Focused = false; }

void TNelvo2DControl::HandleFocusEnter(gui::Object* Sender) {
  if (FocusManager != nullptr && Sender == FocusManager->FocusedControl()) return;
  Focused = true;
  if (OnFocusEnter) OnFocusEnter(Sender);
}

namespace {
// The control a hint event is about: the control itself, or the kit control
// that holds a routed child picture. Anything else is no hint event; a
// picture under something that is not a kit control is an invalid cast.
TNelvo2DControl* hint_subject(gui::Object* Sender) {
  if (auto* c = dynamic_cast<TNelvo2DControl*>(Sender)) return c;
  if (auto* img = dynamic_cast<gui::Image*>(Sender)) {
    auto* owner = dynamic_cast<TNelvo2DControl*>(img->parent());
    if (owner == nullptr) throw std::bad_cast();
    return owner;
  }
  return nullptr;
}
}  // namespace

void TNelvo2DControl::HandleMouseEnter(gui::Object* Sender) {
  // Tested before the sender is looked up, so a picture with an unsuitable parent can throw only
  // when this control has a tool-tip.
  if (!HasHint) return;
  if (TNelvo2DControl* c = hint_subject(Sender); c != nullptr && GlobalHint != nullptr) GlobalHint->ShowFor(c);
}

void TNelvo2DControl::HandleMouseLeave(gui::Object* Sender) {
  if (!HasHint) return;
  if (TNelvo2DControl* c = hint_subject(Sender); c != nullptr && GlobalHint != nullptr) GlobalHint->HideFor(c);
}

void TNelvo2DControl::HandleMouseDown(gui::Object* Sender, Qt::MouseButton, Qt::KeyboardModifiers, float, float) {
  // A press ends the focus of another control but does not give it to this one. A press that comes
  // from a scroll bar leaves the focus where it is.
  if (TakesFocus && FocusManager != nullptr && FocusManager->FocusedControl() != nullptr &&
      FocusManager->FocusedControl() != this && dynamic_cast<KitScrollBarSeam*>(Sender) == nullptr) {
    try {
      FocusManager->FocusTimer->set_enabled(false);
      FocusManager->ClearIfFocused(FocusManager->FocusedControl());
    } catch (...) {
      // Whatever failed, the old focus is gone.
      FocusManager->ForgetFocusedControl();
    }
  }
  if (GlobalHint != nullptr) GlobalHint->HideFor(this);
}

void TNelvo2DControl::HandleMouseUp(gui::Object*, Qt::MouseButton, Qt::KeyboardModifiers, float, float) {}

void SetControlParent(TNelvo2DControl* Control, gui::Object* NewParent) {
  if (Control == nullptr) return;
  // The old window is found through the parent chain, so the control must leave its list before
  // the parent changes. Placing it in the same window again moves it to the end of the list.
  if (Control->parent() != nullptr && FocusManager != nullptr) {
    const int i = FocusManager->FormIndexOf(Control->parent());
    if (i >= 0) {
      auto& list = FocusManager->Forms[static_cast<std::size_t>(i)]->Controls;
      auto it = std::find(list.begin(), list.end(), Control);
      if (it != list.end()) list.erase(it);
    }
  }
  if (NewParent != nullptr) {
    const int i = FocusManager != nullptr ? FocusManager->FormIndexOf(NewParent) : -1;
    Control->set_parent(NewParent);
    if (i >= 0) FocusManager->Forms[static_cast<std::size_t>(i)]->Controls.push_back(Control);
  } else {
    Control->set_parent(nullptr);
  }
}

}  // namespace nelvo::ui
