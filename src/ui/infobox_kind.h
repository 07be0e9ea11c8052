// The kind of a message box, apart from the box itself, so that the dialog
// seams of the programs above the kit can name it without the box's window.
#pragma once

#include <cstdint>

namespace nelvo::ui {

// Callers pass the kind as a number through their dialogs, so the numbers
// must never change. Any number above the error box has no caption, icon or
// sound.
using TInfoBoxKind = std::uint8_t;
enum : TInfoBoxKind {
  kPlainBox = 0,  // information without icon or sound
  kInformationBox = 1,
  kConfirmationBox = 2,
  kWarningBox = 3,
  kErrorBox = 4,
};

}  // namespace nelvo::ui
