#include "setup/wizard/dialogs.h"

#include "ui/infobox.h"

namespace nelvo::setup {

namespace {

// The kit's message boxes. Without the box manager (or its window) a box is
// refused, which answers -1: never the first button.
class KitDialogs final : public SetupDialogs {
 public:
  int Ask(gui::Form* form, ui::TInfoBoxKind kind, const WideString& message, const WideString& buttons,
          int modal_result) override {
    if (ui::InfoBoxManager == nullptr) return -1;
    return ui::InfoBoxManager->Ask(form, kind, message, buttons, modal_result);
  }
  void Error(gui::Form* form, const WideString& message) override {
    if (ui::InfoBoxManager != nullptr) ui::InfoBoxManager->Error(form, message);
  }
  void Warning(gui::Form* form, const WideString& message) override {
    if (ui::InfoBoxManager != nullptr) ui::InfoBoxManager->Warning(form, message);
  }
};

SetupDialogs* g_override = nullptr;

}  // namespace

SetupDialogs& Dialogs() {
  static KitDialogs kit;
  return g_override != nullptr ? *g_override : kit;
}

void SetDialogs(SetupDialogs* dialogs) { g_override = dialogs; }

}  // namespace nelvo::setup
