// TYOXSettingsForm: the suite's settings window. One glass window holding
// every settings page as a frame, exactly one visible at a time.
//
// Navigation:
//   ShowFrame(name, theme)   history := [name], PageIndex 0, window opened
//                            centred over the running application's main form
//   push a sub-page          PageHistory += key; PageIndex := count - 2;
//                            NextFrame()  (PushFrame does exactly that)
//   NextFrame()              shows PageHistory[PageIndex + 1], PageIndex++
//   back arrow               shows PageHistory[PageIndex - 1], PageIndex--
// Each step shows the page by the same steps (caption, opacity 0, x 20,
// FadeIn moved onto it), fits the window around it (client = page + 96 x 124,
// kept centred on the same point) and runs its entry action (EnterFrame).
//
// What must stay true:
//  - 0 <= PageIndex < PageHistory.size() once a page is shown, and the
//    visible page is PageHistory[PageIndex];
//  - the back arrow is shown exactly when PageIndex != 0, except on the
//    welcome page, which never shows it;
//  - ConfiguredAdapter is either a temporary adapter owned here (a new
//    service, TemporaryAdapter holds it) or one of the registry's adapters,
//    which is only referenced;
//  - a password or secret typed into a page goes only to the profile store's
//    accessors and to the adapter in memory, never into a log or an error
//    text.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/types.h"
#include "fs/registry.h"
#include "platform/gui/animation.h"
#include "platform/gui/timer.h"
#include "settings/frames.h"
#include "settings/storage.h"
#include "setup/catalogue.h"
#include "ui/glass.h"
#include "ui/window.h"

namespace nelvo::settings {

// The main forms the settings and login windows centre on: the Plimet
// application's (running application id 2) and the suite's shared one.
// Either may be null; without one the windows centre on the primary screen.
inline gui::Form* PlimetMainForm = nullptr;
inline gui::Form* SharedMainForm = nullptr;
gui::Form* RunningMainForm();

// Starts this program with one argument (the uninstall page's
// "+repair:<id>" and "+uninstall:<id>"); tests record the array instead.
using RelaunchCall = std::function<void(const std::vector<std::string>& argv)>;
RelaunchCall& Relauncher();
void ResetRelauncher();

// The installed suite applications the uninstall page lists (id, full name,
// version, sizes): the updater's list unless a test puts its own in place.
using InstalledListCall = std::function<std::vector<setup::TRemoteApplicationInfo>()>;
InstalledListCall& InstalledApplications();
void ResetInstalledApplications();

// The picture file the profile-edit page's picture button takes for the
// avatar (empty: the person chose none): the file dialog unless a test puts
// its own in place.
using PictureChooserCall = std::function<WideString()>;
PictureChooserCall& AvatarPictureChooser();
void ResetAvatarPictureChooser();

class TYOXSettingsForm : public ui::TNelvo2DForm {
 public:
  TYOXSettingsForm();
  ~TYOXSettingsForm() override;

  void ShowFrame(const WideString& name, std::uint8_t theme);
  void NextFrame();
  // The back arrow's action.
  void PreviousFrame();
  void EnterFrame(TSettingsFrame* frame);
  // Opens `name` as a sub-page of the current page.
  void PushFrame(const WideString& name);

  TSettingsFrame* FindFrame(const WideString& name) const;
  TSettingsFrame* CurrentFrame() const;
  bool BackArrowShown() const { return m_back_shown; }

  // --- entry actions (pages.cpp, services.cpp) ---
  void WelcomeFrameEnter();
  void ProfilePasswordFrameEnter();
  void ProfileEditFrameEnter();
  void AudioSettingsFrameEnter();
  void BackgroundSettingsFrameEnter();
  void GraphicsRenderingFrameEnter();
  void StorageFrameEnter();
  void RemoteServicesFrameEnter();
  void RemoteServicesConfigurationFrameEnter();
  void LayoutServiceForm();
  void UpdateConfigureFrameEnter();
  void UpdateUninstallFrameEnter();
  void NelvoFrameEnter();
  void NelvoAboutFrameEnter();
  void NelvoContactFrameEnter();
  void NelvoPrivacyPolicyFrameEnter();

  // --- handlers ---
  void UninstallRowClick(gui::Object* sender);
  void UninstallRowHoverEnd(gui::Object* sender);
  void UninstallButtonClick(bool repair);
  void BackgroundMouseClick(gui::Object* sender);
  void RemoteServicesTimerTick();
  // Opens the configuration page for a service type (a new one when
  // `location_id` is empty).
  void OpenService(std::uint8_t type, const WideString& location_id);
  void ToggleConnection();
  void SaveService();
  // The connect button follows the adapter's connection.
  void ShowConnectionState();
  // The profile-edit page's save control.
  void SaveProfile();
  // The profile-edit page's picture button: the chosen picture becomes the
  // user's avatar, shown in the page's tile; a refusal says why.
  void ChooseAvatarPicture();
  // The avatar file of the signed-in user: sync folder + cache name + ".pgp".
  static WideString AvatarFilePath();

  std::vector<WideString> PageHistory;
  std::int32_t PageIndex = 0;
  ui::TYOXDialogStyler* DialogStyler = nullptr;
  gui::FloatAnimation* InOpacityFloatAnimation = nullptr;
  gui::Timer* WindowTimer = nullptr;
  gui::Timer* RemoteServicesTimer = nullptr;
  std::int32_t SelectedUninstallIndex = -1;
  WideString NewServiceUri, EditAlias, EditUri, EditPort, EditUser, EditSecret;
  std::uint8_t ServiceFlag = 0;
  // The adapter being configured (see the invariants above).
  fs::tfs_nelvo_adapter* ConfiguredAdapter = nullptr;
  fs::AdapterPtr ConfiguredShared;
  fs::AdapterPtr TemporaryAdapter;
  std::vector<TUpdateElement> UninstallElements;

  TWelcomeFrame* WelcomeFrame = nullptr;
  TProfilePasswordFrame* ProfilePasswordFrame = nullptr;
  TProfileEditFrame* ProfileEditFrame = nullptr;
  TAudioSettingsFrame* AudioSettingsFrame = nullptr;
  TBackgroundSettingsFrame* BackgroundSettingsFrame = nullptr;
  TGraphicsRenderingFrame* GraphicsRenderingFrame = nullptr;
  TVideoSettingsFrame* VideoSettingsFrame = nullptr;
  TStorageFrame* StorageFrame = nullptr;
  TRemoteServicesFrame* RemoteServicesFrame = nullptr;
  TTwoKeyCredentialsFrame* TwoKeyCredentialsFrame = nullptr;
  TThreeKeysCredentialsFrame* ThreeKeysCredentialsFrame = nullptr;
  TRemoteServicesConfigurationFrame* RemoteServicesConfigurationFrame = nullptr;
  TUpdateConfigureFrame* UpdateConfigureFrame = nullptr;
  TUpdateUninstallFrame* UpdateUninstallFrame = nullptr;
  TNelvoFrame* NelvoFrame = nullptr;
  TNelvoAboutFrame* NelvoAboutFrame = nullptr;
  TNelvoContactFrame* NelvoContactFrame = nullptr;
  TNelvoPrivacyPolicyFrame* NelvoPrivacyPolicyFrame = nullptr;

 private:
  void BuildFrames();
  void WirePages();
  // Steps 1 and 2 of showing a page.
  void ShowPage(TSettingsFrame* frame);
  // Step 3: the window around the page, centred on the same point.
  void FitTo(TSettingsFrame* frame);
  void SetBackArrow(bool shown);
  void StopWebcam();
  void DropConfiguredAdapter();
  void FreeUninstallRows();
  void BuildRemoteServiceTiles();

  bool m_back_shown = false;
  WideString m_services_signature;
};

// The window once made (nullptr before and after).
extern TYOXSettingsForm* SettingsForm;

}  // namespace nelvo::settings
