// The message boxes of the wizard: a confirmation question, error and
// warning boxes, each blocking until answered. The kit's boxes are the
// default; tests put their own answers in.
#pragma once

#include "core/types.h"
#include "platform/gui/form.h"
#include "ui/infobox_kind.h"

namespace nelvo::setup {

namespace gui = platform::gui;

class SetupDialogs {
 public:
  virtual ~SetupDialogs() = default;
  // `buttons` are captions joined by ","; the answer is the index of the
  // button pressed, -1 when the box was closed otherwise.
  virtual int Ask(gui::Form* form, ui::TInfoBoxKind kind, const WideString& message, const WideString& buttons,
                  int modal_result) = 0;
  virtual void Error(gui::Form* form, const WideString& message) = 0;
  virtual void Warning(gui::Form* form, const WideString& message) = 0;
};

// The boxes in use.
SetupDialogs& Dialogs();
// Puts `dialogs` (not owned) in place of the kit's boxes; nullptr restores
// them.
void SetDialogs(SetupDialogs* dialogs);

}  // namespace nelvo::setup
