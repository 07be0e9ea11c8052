// The message boxes of the settings windows: the kit's boxes unless a test
// puts its own in place.
#pragma once

#include "core/types.h"
#include "platform/gui/form.h"
#include "ui/infobox_kind.h"

namespace nelvo::settings {

class SettingsDialogs {
 public:
  virtual ~SettingsDialogs() = default;
  // The pressed button's index; -1 when the box closed without one or was
  // refused (never the first button).
  virtual int Ask(platform::gui::Form* form, ui::TInfoBoxKind kind, const WideString& message,
                  const WideString& buttons) = 0;
  virtual void Error(platform::gui::Form* form, const WideString& message) = 0;
};

SettingsDialogs& Dialogs();
// nullptr: the kit's boxes again.
void SetDialogs(SettingsDialogs* dialogs);

}  // namespace nelvo::settings
