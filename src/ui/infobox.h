// Message boxes: the one box window of the process (TInfoBoxForm, made at
// start-up by the program's entry into InfoBoxForm) and the process-wide
// InfoBoxManager that fills and shows it.
//
// A box has a kind (caption, icon and sound), a mini-HTML message, a row of
// buttons named by a comma-separated list and optional check boxes named by
// a "|"-separated list. Showing a box blocks the caller in a nested event
// loop of the GUI layer: timers, painting and the other windows keep running
// while the kit controls of the window below are disabled by the kit's
// modality. The call returns:
//   0..n-1  the index of the pressed button;
//   -1      the box closed without a button (title buttons, the system's
//           close command, the program's end), or the box was refused:
//           another box is waiting, there is no window to centre it on, or
//           no box window exists. A refusal is never 0, so a question whose
//           first button means "yes" can never read a refused box as yes.
//
// Box layout (ContentPanel P at (16, 55) in the window, window = P + (40, 80)):
//   one button:  icon 128 centred at y 4 (none for kind 0), message centred
//                below it, check boxes under the message, button centred + 2
//                at P.H - 32;
//   two buttons: icon 64 at (8, 8), message right of it, check boxes under
//                the message, buttons at x 8 and at the right edge - 2;
//   other counts are not laid out. P is at least 250 wide. A one-line message
//   wider than 400 wraps to about half its width, aligned left and top.
//
// Buttons and check boxes live until the next box begins; then the numbers
// (1-based) of the checked boxes go to CheckedBoxes and both are freed.
// Main thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/gui/control.h"
#include "ui/button.h"
#include "ui/html_text.h"
#include "ui/infobox_kind.h"
#include "ui/label.h"
#include "ui/sprites.h"
#include "ui/window.h"

namespace nelvo::ui {

// The kind of the last box requested.
extern TInfoBoxKind CurrentBoxKind;

// What a kind brings: its caption, its icon folder in the resource pack
// (empty: none), its sound setting in the profile store and its sound name
// (both empty: none).
struct TInfoBoxKindLook {
  WideString Caption;
  WideString IconFolder;
  std::string SoundSetting;
  WideString Sound;
};
TInfoBoxKindLook InfoBoxKindLook(TInfoBoxKind Kind);

class TInfoBoxForm : public TNelvo2DForm {
 public:
  explicit TInfoBoxForm(gui::Object* AOwner = nullptr);
  ~TInfoBoxForm() override;

  // Places the frame for the client size (the window's resize handler).
  void FormResize();
  void HandleButtonClick(gui::Object* Sender);
  void HandleTitleButton(gui::Object* Sender);
  // The window's close handler (any close but a box button).
  void FormClose();
  // A key released on the box (pressed on it too): Escape acts as the title's
  // close button, Return and Space press the box button that has the kit's
  // focus.
  void HandleKey(int key);
  // The left title button's look follows MinimizeCloses.
  void ApplyTitleLook();

  bool MinimizeCloses = false;
  // The key last pressed on the box; a release acts only on it, so the
  // release of a key pressed before the box opened answers nothing.
  int PressedKey = 0;
  gui::Image* TopLeft = nullptr;
  gui::Image* TopMiddle = nullptr;
  gui::Image* TopRight = nullptr;
  gui::Image* BottomLeft = nullptr;
  gui::Image* BottomMiddle = nullptr;
  gui::Image* BottomRight = nullptr;
  gui::Image* CentreLeft = nullptr;
  gui::Image* CentreRight = nullptr;
  gui::Image* HeaderLeft = nullptr;
  gui::Image* HeaderMiddle = nullptr;
  gui::Image* HeaderRight = nullptr;
  TYOXAdvancedButton* TitleMinimizeButton = nullptr;
  TYOXAdvancedButton* TitleCloseButton = nullptr;
  TYOXHTMLText* CaptionText = nullptr;
  TYOXHTMLText* MessageText = nullptr;
  gui::Image* IconImage = nullptr;
  TYOX3DIcons* IconSprites = nullptr;
  gui::Rectangle* ContentPanel = nullptr;
  gui::Layout* CheckBoxPanel = nullptr;
  // The current box has been closed; its result is the window's tag.
  bool Closed = false;
  // Kept for the caller; the box does not act on it.
  int ModalResult = 0;
};

// The one box window; the program's entry makes it at start-up.
extern TInfoBoxForm* InfoBoxForm;

class TInfoBoxManager {
 public:
  TInfoBoxManager();
  ~TInfoBoxManager();
  TInfoBoxManager(const TInfoBoxManager&) = delete;
  TInfoBoxManager& operator=(const TInfoBoxManager&) = delete;

  // `Form`: the window the box is centred on (nullptr shows nothing).
  // `CheckBoxCaptions` separated by "|", `ButtonCaptions` by ","; captions
  // are trimmed. The first `CheckedCount` check boxes start checked.
  int ShowKind(gui::Form* Form, TInfoBoxKind Kind, const WideString& Message, const WideString& CheckBoxCaptions,
               const WideString& ButtonCaptions, int ModalResult, int CheckedCount);
  int Ask(gui::Form* Form, TInfoBoxKind Kind, const WideString& Message, const WideString& ButtonCaptions,
          int ModalResult);
  // One "Ok" button, kinds 1, 3 and 4.
  void Information(gui::Form* Form, const WideString& Message);
  void Warning(gui::Form* Form, const WideString& Message);
  void Error(gui::Form* Form, const WideString& Message);
  int ShowBox(gui::Form* Form, const WideString& Caption, const WideString& Message,
              const WideString& CheckBoxCaptions, const WideString& ButtonCaptions, int ModalResult,
              int CheckedCount, bool MinimizeCloses);
  void LayoutBox();

  bool Busy = false;
  // The current box's controls (null once freed with their window).
  std::vector<gui::Weak<TYOXButton>> Buttons;
  std::vector<gui::Weak<TYOXCheckBox>> CheckBoxes;
  // Numbers (1-based, as text) of the check boxes that were checked when
  // the next box began.
  std::vector<WideString> CheckedBoxes;

 private:
  void FreeControls();
};

// Made by InitializeNelvo2D, freed by FinalizeNelvo2D.
extern TInfoBoxManager* InfoBoxManager;

}  // namespace nelvo::ui
