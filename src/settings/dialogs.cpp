/*
 * Routes the settings windows' questions and errors to the kit's message boxes, or to a substitute
 * installed through SetDialogs, which stays in force until it is replaced or reset with nullptr.
 */
#include "settings/dialogs.h"

#include "ui/infobox.h"

namespace nelvo::settings {

namespace {

class KitDialogs final : public SettingsDialogs {
 public:
  int Ask(platform::gui::Form* form, ui::TInfoBoxKind kind, const WideString& message,
          const WideString& buttons) override {
    if (ui::InfoBoxManager == nullptr) return -1;
    return ui::InfoBoxManager->ShowKind(form, kind, message, u"", buttons, 0, 0);
  }
  void Error(platform::gui::Form* form, const WideString& message) override {
    if (ui::InfoBoxManager != nullptr) ui::InfoBoxManager->Error(form, message);
  }
};

// Not owned: whoever installs it must keep it alive while it is set.
SettingsDialogs* g_override = nullptr;

}  // namespace

SettingsDialogs& Dialogs() {
  static KitDialogs kit;
  return g_override != nullptr ? *g_override : kit;
}

void SetDialogs(SettingsDialogs* dialogs) { g_override = dialogs; }

}  // namespace nelvo::settings
