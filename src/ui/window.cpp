#include "ui/window.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "core/clock.h"
#include "platform/gui/screens.h"
#include "ui/control.h"
#include "ui/focus.h"
#include "ui/hint.h"

namespace nelvo::ui {

TNelvo2DForm::TNelvo2DForm(gui::Object* AOwner) : gui::Form(AOwner) {
  // The kit has no keyboard navigation between its controls.
  on_key_down = [](gui::Form&, int, QChar, Qt::KeyboardModifiers) {};
  on_key_up = [](gui::Form&, int, QChar, Qt::KeyboardModifiers) {};
  if (GlobalHint == nullptr) GlobalHint = new TNelvo2DHint();
  if (FocusManager == nullptr) FocusManager = new TNelvo2DFocus();
  FocusManager->AddForm(this);
}

TNelvo2DForm::~TNelvo2DForm() {
  if (FocusManager != nullptr) FocusManager->RemoveForm(this);
  Controls.clear();
  // The shared tool-tip and focus manager may sit on this window; they are
  // not its to free.
  for (gui::Control* shared : {static_cast<gui::Control*>(GlobalHint), static_cast<gui::Control*>(FocusManager)}) {
    if (shared != nullptr && shared->form() == this) shared->set_parent(nullptr);
  }
  // The window's own components and tree go now, while the shared objects
  // still exist for their destructors.
  while (!components().empty()) delete components().back();
  while (!children().empty()) delete children().back();
  if (FocusManager == nullptr || !FocusManager->HasForms()) {
    delete GlobalHint;
    GlobalHint = nullptr;
    delete FocusManager;
    FocusManager = nullptr;
  }
}

void TNelvo2DForm::set_bounds(int ALeft, int ATop, int AWidth, int AHeight) {
  auto clamp = [](int v, int lo, int hi) {
    if (lo > 0 && v < lo) v = lo;
    if (hi > 0 && v > hi) v = hi;
    return v;
  };
  AWidth = clamp(AWidth, Constraints.MinWidth, Constraints.MaxWidth);
  AHeight = clamp(AHeight, Constraints.MinHeight, Constraints.MaxHeight);
  ALeft = clamp(ALeft, Constraints.MinLeft, Constraints.MaxLeft);
  ATop = clamp(ATop, Constraints.MinTop, Constraints.MaxTop);
  gui::Form::set_bounds(ALeft, ATop, AWidth, AHeight);
}

namespace {

TNelvo2DForm* FormAt(int i) {
  const auto& forms = FocusManager->Forms;
  return i >= 0 && i < static_cast<int>(forms.size()) ? forms[static_cast<std::size_t>(i)] : nullptr;
}

// The windows of the chain from the active one down to (not including) the
// window at `target`, when the chain reaches it; nullopt when it does not.
// The walk is bounded, so that no chain can hold it.
std::optional<std::vector<TNelvo2DForm*>> ChainAbove(int target) {
  std::vector<TNelvo2DForm*> above;
  int i = FocusManager->ActiveIndex;
  for (std::size_t steps = 0; steps <= FocusManager->Forms.size(); ++steps) {
    if (i == target) return above;
    TNelvo2DForm* f = FormAt(i);
    if (f == nullptr) return std::nullopt;
    above.push_back(f);
    i = f->PrevActiveIndex;
  }
  return std::nullopt;
}

// The keyboard follows the input: to the window at `index` when it is shown,
// else to the application's main window, so that no window is left without
// it when the last one over the main window closes. A window left on the
// task bar stays there.
void HandKeyboardTo(int index, const TNelvo2DForm* leaving) {
  TNelvo2DForm* next = FormAt(index);
  if (next == nullptr || !next->visible() || next->minimized()) {
    next = nullptr;
    for (const auto& main : MainWindows) {
      if (main && main->visible() && !main->minimized()) {
        next = main.get();
        break;
      }
    }
  }
  if (next != nullptr && next != leaving) next->activate();
}

}  // namespace

void TNelvo2DForm::ShowForm() {
  // A window that a box waits over stays under it: showing it again brings
  // the top of its chain (the box, or what the box opened) to the front
  // instead, and the box keeps the input until it is answered.
  if (TNelvo2DForm* top = BlockingWindowOver()) {
    top->activate();
    return;
  }
  const bool shown = visible();
  TakeFocusState();
  if (shown) {
    activate();
  } else {
    show();
  }
}

void TNelvo2DForm::HideForm() {
  hide();
  // A window never shown still gives back what ShowForm took.
  ReturnFocusState();
}

TNelvo2DForm* TNelvo2DForm::BlockingWindowOver() const {
  if (FocusManager == nullptr) return nullptr;
  const int self = FocusManager->FormIndexOf(const_cast<TNelvo2DForm*>(this));
  if (self < 0 || self == FocusManager->ActiveIndex) return nullptr;
  const auto above = ChainAbove(self);
  if (!above) return nullptr;
  for (TNelvo2DForm* f : *above) {
    if (f->blocking()) return above->front();
  }
  return nullptr;
}

void TNelvo2DForm::TakeFocusState() {
  if (FocusManager == nullptr) return;
  auto& forms = FocusManager->Forms;
  auto it = std::find(forms.begin(), forms.end(), this);
  if (it == forms.end()) return;
  const int i = static_cast<int>(it - forms.begin());
  if (i == FocusManager->ActiveIndex) return;
  for (const auto& main : MainWindows) {
    if (main == this) return;
  }
  FocusManager->ClearFocus();
  if (ChainAbove(i)) {
    // Shown again while other windows lie over it: it leaves its place in
    // the chain (the window over it now sits on the one below it) and comes
    // to the top with its controls back. Taking the chain's link as it
    // stands instead would lose the way back to the window below, and its
    // controls, taken by the window over it, would never come back.
    for (TNelvo2DForm* f : forms) {
      if (f != this && f->PrevActiveIndex == i) f->PrevActiveIndex = PrevActiveIndex;
    }
    FocusManager->EnableFormControls(i);
  }
  FocusManager->DisableFormControls(FocusManager->ActiveIndex);
  PrevActiveIndex = FocusManager->ActiveIndex;
  FocusManager->ActiveIndex = i;
}

void TNelvo2DForm::ReturnFocusState() {
  if (FocusManager == nullptr) return;
  const int self = FocusManager->FormIndexOf(this);
  const bool active = self == FocusManager->ActiveIndex;
  // The bottom of the chain (a window shown again over the others, say)
  // took the input from nobody; when it goes from under other windows it
  // still leaves the chain.
  if (PrevActiveIndex == -1 && (active || self < 0 || !ChainAbove(self))) {
    // Nothing to give back; the keyboard still goes to the main window.
    if (active && !visible()) HandKeyboardTo(-1, this);
    return;
  }
  const int below = PrevActiveIndex;
  // Once given back, the input is not this window's to give again.
  PrevActiveIndex = -1;
  if (!active) {
    // A window shown over this one still holds the input: it hands it, when
    // it goes, to the window this one took it from. This window's own
    // controls, taken by that window, come back now, or they would stay
    // dead the next time it is shown.
    for (TNelvo2DForm* f : FocusManager->Forms) {
      if (f != this && f->PrevActiveIndex == self) f->PrevActiveIndex = below;
    }
    FocusManager->EnableFormControls(self);
    return;
  }
  FocusManager->ClearFocus();
  FocusManager->ActiveIndex = below;
  FocusManager->EnableFormControls(below);
  HandKeyboardTo(below, this);
}

void TNelvo2DForm::pressing() {
  if (FocusManager == nullptr || !visible()) return;
  const int self = FocusManager->FormIndexOf(this);
  if (self < 0 || self == FocusManager->ActiveIndex || !ChainAbove(self)) return;
  ShowForm();
}

void TNelvo2DForm::hidden() {
  // However the window went (HideForm, its caption's close button, the end
  // of a blocking wait), the window below gets its controls back.
  ReturnFocusState();
}

void TNelvo2DForm::ResetLink(const WideString& Text) {
  try {
    const std::uint64_t now = core::ticks();
    if (now >= LinkClickTick && now - LinkClickTick < 500) return;
    auto swap_look = [](TNelvo2DControl* link, bool highlight) {
      auto* seam = dynamic_cast<KitLinkSeam*>(link);
      if (seam == nullptr) return;
      const WideString normal = seam->ImageName();
      const WideString hover = seam->HoverImageName();
      seam->SetImage(hover);
      seam->SetHoverImage(normal);
      seam->SetCaptionBold(highlight);
      seam->SetText(seam->Caption());
    };
    TNelvo2DControl* current = GlobalLink.get();
    const WideString key = current != nullptr ? current->KeyText : WideString();
    for (TNelvo2DControl* link : AllLinks) {
      if (link != current) continue;
      if (Text.find(key) == WideString::npos) {
        swap_look(link, false);
        GlobalLink.reset();
        LinkClickTick = 0;
      }
      break;
    }
    if (!GlobalLink) {
      for (TNelvo2DControl* link : AllLinks) {
        if (link->KeyText.empty() || !Text.starts_with(link->KeyText)) continue;
        LinkClickTick = now;
        GlobalLink.reset(link);
        swap_look(link, true);
        link->KeyText = Text;
        break;
      }
    }
  } catch (...) {
    // The highlight stays as far as it got; a link's failure never reaches
    // the caller, which is only reporting a new location.
  }
}

void TNelvo2DForm::HideShadow() {
  if (ShadowPieces[0] == nullptr) return;
  for (gui::Control* p : ShadowPieces) {
    if (p != nullptr) p->set_visible(false);
  }
}

float TNelvo2DForm::ShadowOpacity() const { return ShadowPieces[0] != nullptr ? ShadowPieces[0]->opacity() : 0.0f; }

void TNelvo2DForm::SetShadowOpacity(float value) {
  if (ShadowPieces[0] == nullptr) return;
  for (gui::Control* p : ShadowPieces) {
    if (p != nullptr) p->set_opacity(value);
  }
}

void KeepInsideScreen(gui::Form& form) {
  const QPoint centre(form.left() + form.width() / 2, form.top() + form.height() / 2);
  const QRect area = gui::Screens::current().screen_at(centre).available;
  if (area.isEmpty()) return;
  // Right and bottom first, so that an oversized form ends at the left and
  // top edges, where its caption is.
  int left = std::min(form.left(), area.x() + area.width() - form.width());
  int top = std::min(form.top(), area.y() + area.height() - form.height());
  left = std::max(left, area.x());
  top = std::max(top, area.y());
  if (left != form.left() || top != form.top()) form.set_position(left, top);
}

void CentreOver(gui::Form& form, const gui::Form* owner) {
  QRect over;
  if (owner != nullptr && owner->visible())
    over = QRect(owner->left(), owner->top(), owner->width(), owner->height());
  else
    over = gui::Screens::current().primary().available;
  if (!over.isEmpty())
    form.set_position(over.x() + (over.width() - form.width()) / 2, over.y() + (over.height() - form.height()) / 2);
  KeepInsideScreen(form);
}

}  // namespace nelvo::ui
