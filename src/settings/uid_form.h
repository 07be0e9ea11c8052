// TUIDForm: the suite's login window, captioned "Rizadezez UZ". It shows one
// of six pages, picked by the profile store's state:
//
//   no open profile            -> LoginFrame   (sign-in state set to ready)
//   open profile, locked       -> UnlockFrame
//   open profile               -> inFrame
//   RegisterFrame (reconnecting), WelcomeFrame and LogoutFrame are switched to
//   by the sign-in steps.
//
// A switch hides every other page, moves the board picture and the fade-in
// into the new page, and prepares it (PrepareFrame). LogoutFrame keeps the
// inputs hidden with the loading indicator running until another page comes.
//
// The pages' 880 x 615 design does not fit the 800 x 500 client inside the
// glass; each page takes the glass body's room from x 28 instead.
//
// The window's "frame animations are on" flag is what the kit's sprite
// player reads (ui::UidAnimationFlag) while this window exists. Main thread
// only.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/types.h"
#include "platform/gui/animation.h"
#include "settings/frames.h"
#include "ui/glass.h"
#include "ui/window.h"

namespace nelvo::settings {

class TUIDPage : public gui::Frame {
 public:
  TUIDPage(gui::Object* owner, std::u16string_view name);
};

class TUIDForm : public ui::TNelvo2DForm {
 public:
  TUIDForm();
  ~TUIDForm() override;

  // The glass's theme; the pages' controls take the opposite one.
  void SetTheme(ui::TNelvo2DTheme theme);
  void ShowStateFrame();
  void ShowIfLocked();
  // The page's index (see the .cpp); -1 when no page has that name.
  std::int32_t SwitchFrame(const WideString& name);
  void PrepareFrame(TUIDPage* page);
  void HideInputControls();
  void ShowInputControls();

  TUIDPage* FindPage(const WideString& name) const;
  TUIDPage* VisiblePage() const;

  bool m_frame_animations = false;
  ui::TYOXDialogStyler* DialogStyler = nullptr;
  gui::FloatAnimation* InOpacityFloatAnimation = nullptr;
  ui::TYOX3DIcons* Animator = nullptr;

  TUIDPage* LoginFrame = nullptr;
  TUIDPage* RegisterFrame = nullptr;
  TUIDPage* WelcomeFrame = nullptr;
  TUIDPage* inFrame = nullptr;
  TUIDPage* LogoutFrame = nullptr;
  TUIDPage* UnlockFrame = nullptr;

  gui::Image* BoardImage = nullptr;
  gui::Image* AnimationImage = nullptr;
  gui::Image* ChipImage = nullptr;
  gui::Image* ChipUIDImage = nullptr;
  gui::Image* ChipNelvoImage = nullptr;
  ui::TYOXHTMLText* StatusLabel = nullptr;
  ui::TYOXHTMLText* LogoutAuthLabel = nullptr;
  ui::TYOXHTMLText* InAuthLabel = nullptr;
  ui::TYOXHTMLText* LoggedInInfo = nullptr;

  ui::TYOXTransformer* LoginUserEdit = nullptr;
  ui::TYOXTransformer* LoginPasswordEdit = nullptr;
  std::vector<ui::TYOXTransformer*> RegisterEdits;
  std::vector<ui::TYOXTransformer*> UnlockEdits;
  // The pages' other labels and buttons, shown and hidden with the edits.
  std::vector<gui::Control*> InputControls;
  ui::TYOXButton* LoginButton = nullptr;
  ui::TYOXButton* RegisterButton = nullptr;
  ui::TYOXButton* UnlockButton = nullptr;
  ui::TYOXHTMLText* RegisterLink = nullptr;
  gui::Image* LoadingIndicator = nullptr;
  ui::TYOX3DIcons* LoadingAnimator = nullptr;

  bool FadeSwitch = true;
  std::vector<WideString> PageNames;
  std::int32_t CurrentPageIndex = -1;
  std::uint8_t RegisterStep = 0;
  gui::BitmapAnimation* ChipUIDAnimation = nullptr;
  gui::BitmapAnimation* ChipNelvoAnimation = nullptr;
  bool ChipUIDKeepRunning = false;
  bool ChipNelvoKeepRunning = false;

  // The sign-in steps of the profile store, when it offers them (user name,
  // password); unset, the buttons do nothing.
  std::function<void(const WideString&, const WideString&)> OnSignIn;
  std::function<void(const WideString&, const WideString&)> OnRegister;
  std::function<void(const WideString&, const WideString&)> OnUnlock;

 private:
  void BuildPages();
  void SetEye(ui::TYOXTransformer* edit, bool shown);
  void PlayUid();
};

// The login window while it exists (nullptr otherwise).
extern TUIDForm* g_uid_form;

}  // namespace nelvo::settings
