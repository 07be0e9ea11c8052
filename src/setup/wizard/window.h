// TSetupForm: the program's one wizard window. It holds ten frames, shows
// one at a time in the order of FrameList (program.h), moves between them
// with slide and fade animations, sets the caption and the application
// title from the frame shown, runs each frame's entry action and reacts to
// the updater's events.
//
// States of a run, as the window sees them:
//
//   created (FormCreate: frames built, updater wired and started, idle timer on)
//      |
//      +-- first visible show (FormShow, SilentRun clear): the entry at
//      |   FrameIndex becomes the current frame and its entry action runs
//      |
//      +-- frame changes only through NextFrame / PreviousFrame (directly,
//          by the arrows, or through JumpToFrame); each runs EnterFrame
//
// What must stay true:
//  1. The current frame is always the entry of FrameList at FrameIndex, once
//     the window has been shown; a name occurs at most once in FrameList.
//  2. Everything here runs on the main thread; the updater reaches the
//     window only through its events, raised while it waits.
//  3. The idle timer ends the program 1200000 ms after the last entry of a
//     frame that restarted it; the frames that wait for the user or for
//     other programs (UAC, Install, running applications) switch it off.
//  4. A failure reported by the updater once work has begun never leaves the
//     window on the Install frame: it moves to the NetworkError frame (Try
//     Again) or, without a catalogue, to the NoInternet frame.
//  5. Updates unticked in the update list are never installed: the ticks
//     are the window's own (UpdateTicks), the download list is cut to them
//     when the download starts, and a relaunched copy gets a saved catalogue
//     without them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/types.h"
#include "platform/gui/animation.h"
#include "platform/gui/control.h"
#include "platform/gui/timer.h"
#include "setup/updater.h"
#include "ui/window.h"

namespace nelvo::ui {
class TYOX3DIcons;
class TYOXScrollBar;
class TTrayIcon;
}  // namespace nelvo::ui

namespace nelvo::setup {

namespace gui = platform::gui;

class DialogChrome;
class TWelcomeFrame;
class TLicenseFrame;
class TUACFrame;
class TInstallFrame;
class TUpdateFrame;
class TThankYouFrame;
class TNetworkErrorFrame;
class TNelvoRunningFrame;
class TUpToDateFrame;
class TNoInternetFrame;

// The frame size and place inside the window's client area.
inline constexpr float kFrameWidth = 494;
inline constexpr float kFrameHeight = 364;
// The window's client area before the glass widens it. The frames keep
// their own layouts, several of which place controls below the frame's
// height (the agree box, the error buttons, the finishing frame's button);
// the client is tall enough that the glass body holds every one of them,
// below the header strip and with a margin, in every mode: the transparent
// margin around the body shows black without a compositor.
inline constexpr float kClientWidth = 512;
inline constexpr float kClientHeight = 420;
inline constexpr std::uint32_t kIdleInterval = 1200000;
inline constexpr std::uint32_t kProcessRunningInterval = 100;

// The base of the ten frames: a platform frame whose name is its entry in
// FrameList and whose tag string is its HTML caption.
class TSetupFrame : public gui::Frame {
 public:
  TSetupFrame(gui::Object* owner, std::u16string_view name);
  std::string frame_name() const { return wide_to_utf8(name()); }
};

class TSetupForm : public ui::TNelvo2DForm {
 public:
  // Runs FormCreate: builds the frames, wires the updater (Updater, when
  // set) and starts it.
  TSetupForm();
  ~TSetupForm() override;

  void FormCreate();
  void FormShow();
  void FormCloseQuery(bool& CanClose);
  void FormDestroy();

  // Navigation.
  void NextFrame();
  void PreviousFrame();
  void JumpToFrame(std::string_view name);
  void TrimToFrame(std::string_view name);
  void EnterFrame(TSetupFrame* frame);
  void PruneFrames();
  // The mode's title; empty for a mode outside 0..3.
  WideString GetModeTitle() const;

  // Timers.
  void IdleTimerTimer();
  void ProcessRunningTimer();
  // Switches the idle timer off and on again, so it fires kIdleInterval ms
  // from now.
  void RestartIdleTimer();

  // The entry of FrameList at FrameIndex ("" when there is none).
  std::string CurrentEntry() const;
  // The frame whose name is `name`, or nullptr.
  TSetupFrame* FindFrame(std::string_view name) const;
  // The mode of the run (the updater's; setup without an updater).
  TUpdateMode Mode() const;
  // Ends the program through the platform application.
  void Terminate(int exit_code = 0);
  // Reports a failure of the Install frame and ends the run with code 1.
  void FailInstall(const WideString& reason);

  // --- the system's fields ---
  bool WasShown = false;
  ui::TTrayIcon* TrayIcon = nullptr;
  TSetupFrame* CurrentFrame = nullptr;
  ui::TYOX3DIcons* Animator = nullptr;
  ui::TYOXScrollBar* UpdatesScrollBar = nullptr;

  TWelcomeFrame* WelcomeFrame = nullptr;
  TLicenseFrame* LicenseFrame = nullptr;
  TUACFrame* UACFrame = nullptr;
  TInstallFrame* InstallFrame = nullptr;
  TUpdateFrame* UpdateFrame = nullptr;
  TThankYouFrame* ThankYouFrame = nullptr;
  TNetworkErrorFrame* NetworkErrorFrame = nullptr;
  TNelvoRunningFrame* NelvoRunningFrame = nullptr;
  TUpToDateFrame* UpToDateFrame = nullptr;
  TNoInternetFrame* NoInternetFrame = nullptr;

  gui::FloatAnimation* OutSlideFloatAnimation = nullptr;
  gui::FloatAnimation* OutOpacityFloatAnimation = nullptr;
  gui::FloatAnimation* InSlideFloatAnimation = nullptr;
  gui::FloatAnimation* InOpacityFloatAnimation = nullptr;
  gui::Timer* ProcessRunning = nullptr;
  gui::Timer* IdleTimer = nullptr;

  // The glass frame around the window (caption, arrows, theme).
  DialogChrome* Styler() const { return m_styler.get(); }

  // The ticks of the update list by application id: an id mapped to false
  // was unticked by the user and is left out of the download.
  std::map<std::uint8_t, bool> UpdateTicks;

  // --- updater event handlers ---
  void UpdaterDownloadStart(TNelvoUpdate* Sender);
  void UpdaterUpdateNetworkError(TNelvoUpdate* Sender);
  void UpdaterInstallNetworkError(TNelvoUpdate* Sender);
  void UpdaterWorkFound(TNelvoUpdate* Sender);
  void UpdaterUpToDate(TNelvoUpdate* Sender);
  void UpdaterAlreadyInstalled(TNelvoUpdate* Sender);
  void UpdaterDownloadProgress(TNelvoUpdate* Sender);
  void UpdaterInstallProgress(TNelvoUpdate* Sender);
  void UpdaterRegistering(TNelvoUpdate* Sender);
  void UpdaterFinished(TNelvoUpdate* Sender);

  // The Install frame's action (also run again when work is reported while
  // the Install frame is current).
  void InstallFrameEnter();
  // True while InstallFrameEnter hands the work to the updater.
  bool Proceeding() const { return m_proceeding; }

 private:
  void BuildFrames();
  void SetCaptions();
  void ApplyColourScheme();
  void WireUpdater();
  void ShowIncoming(bool forward);
  void SetCaptionFrom(TSetupFrame* frame);
  void Uninstall();
  // Removes the updater's start at login; a failure is a warning box.
  void RemoveAutostart();
  // Takes back what the installations opened in the firewall and their
  // registrations; a failure is a warning box.
  void TakeBackFirewall();
  void Relaunch();
  // A failure of the updater's work while the Install frame is current.
  bool HandleWorkFailure();

  std::unique_ptr<DialogChrome> m_styler;
  bool m_proceeding = false;
};

// Whether making the window starts the updater's thread (the program
// always does). Headless drivers that run the updater's steps themselves on
// the main thread clear it.
inline bool StartUpdaterThread = true;

// The one wizard window (nullptr until made and after it is freed).
extern TSetupForm* SetupForm;

// Makes the wizard window into SetupForm and returns it.
TSetupForm* CreateSetupForm();

}  // namespace nelvo::setup
