#include "setup/wizard/window.h"

#include <cxxabi.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <set>
#include <cstdio>
#include <system_error>

#include "core/os.h"
#include "core/util.h"
#include "fs/fs.h"
#include "platform/gui/application.h"
#include "platform/gui/screens.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/shell.h"
#include "setup/package.h"
#include "setup/program.h"
#include "core/suite.h"
#include "setup/wizard/chrome.h"
#include "setup/wizard/dialogs.h"
#include "setup/wizard/entry_actions.h"
#include "setup/wizard/frames.h"
#include "setup/wizard/services.h"
#include "setup/wizard/thank_you.h"
#include "setup/wizard/update_list.h"
#include "ui/html_text.h"
#include "ui/sprites.h"
#include "ui/tray.h"

namespace nelvo::setup {

TSetupForm* SetupForm = nullptr;

namespace {

namespace stdfs = std::filesystem;

// Frames sit at (8, 8) of the client area; the glass moves them by (20, 47).
constexpr float kFrameClientLeft = 8;
constexpr float kFrameClientTop = 8;
constexpr float kFrameLeft = 28;

// The frame names as FrameList holds them.
constexpr std::string_view kWelcome = "WelcomeFrame";
constexpr std::string_view kUpdate = "UpdateFrame";
constexpr std::string_view kLicense = "LicenseFrame";
constexpr std::string_view kUAC = "UACFrame";
constexpr std::string_view kInstall = "InstallFrame";
constexpr std::string_view kThankYou = "ThankYouFrame";
constexpr std::string_view kNetworkError = "NetworkErrorFrame";
constexpr std::string_view kNoInternet = "NoInternetFrame";
constexpr std::string_view kUpToDate = "UpToDateFrame";
constexpr std::string_view kNelvoRunning = "NelvoRunningFrame";

int IndexOfFrame(std::string_view name) {
  return FrameList != nullptr ? FrameList->IndexOf(ByteString(name)) : -1;
}

int FrameCount() { return FrameList != nullptr ? FrameList->GetCount() : 0; }

WideString ClassNameOf(const std::exception& e) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : typeid(e).name();
  std::free(demangled);
  // The class's own name, without the namespaces around it.
  if (const auto at = name.rfind("::"); at != std::string::npos) name.erase(0, at + 2);
  return utf8_to_wide(name);
}

// A removal step that failed, with the text the user is shown.
class ERemovalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where the updater's registration records its start at login (the value
// that the autostart entry mirrors).
constexpr std::u16string_view kRunKey = u"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr std::u16string_view kRunValue = u"Nelvo Update";

WideString WithoutDelimiter(WideString folder) {
  while (folder.size() > 1 && (folder.back() == u'/' || folder.back() == u'\\')) folder.pop_back();
  return folder;
}

stdfs::path PathOf(const WideString& text) { return stdfs::path(wide_to_utf8(text)); }

// The last application is gone: the working folder that this user's own
// applications kept (each writes its resource pack there at start) goes
// too, beside this run's, which the end of the run removes. That is another
// folder only where this process stands in for the administrator without
// being root (a sandbox's run). Root leaves a user's folders to that user's
// own wizard, which removes them once the elevated copy has ended. Links
// inside are removed, never followed; the rest of the data folder (the
// profile and its backups) stays.
void RemoveUsersWorkingFolder(const WideString& transactions) {
  if (platform::effective_uid() == 0) return;
  auto own = platform::user_data_root();
  if (!own) return;
  const stdfs::path folder = (*own / "transactions").lexically_normal();
  if (folder == PathOf(WithoutDelimiter(transactions)).lexically_normal()) return;
  (void)core::tutil::delete_folder(utf8_to_wide(folder.string()));
}

}  // namespace

TSetupForm::TSetupForm() : ui::TNelvo2DForm(nullptr) {
  set_caption(u"Setup");
  set_size(kClientWidth, kClientHeight);
  on_show = [this](gui::Form&) { FormShow(); };
  on_close_query = [this](gui::Form&, bool& can_close) { FormCloseQuery(can_close); };
  FormCreate();
  // The window opens centred on the desktop's free area, once the glass has
  // given it its final size.
  const QRect area = gui::Screens::current().primary().available;
  set_position(area.x() + (area.width() - width()) / 2, area.y() + (area.height() - height()) / 2);
}

TSetupForm::~TSetupForm() {
  FormDestroy();
  if (Updater != nullptr) {
    for (TNotifyEvent* e : {&Updater->OnDownloadStart, &Updater->OnUpdateNetworkError, &Updater->OnUpdateAvailable,
                            &Updater->OnUpToDate, &Updater->OnInstallNetworkError, &Updater->OnInstallRequired,
                            &Updater->OnAlreadyInstalled, &Updater->OnDownloadProgress,
                            &Updater->OnInstallProgress, &Updater->OnRegistering, &Updater->OnFinished}) {
      *e = nullptr;
    }
  }
  // The frames and their rows go while the kit's shared objects still exist.
  while (!components().empty()) delete components().back();
  m_styler.reset();
  if (SetupForm == this) SetupForm = nullptr;
}

TUpdateMode TSetupForm::Mode() const { return Updater != nullptr ? Updater->Mode : umSetup; }

void TSetupForm::Terminate(int exit_code) { gui::Application::instance().terminate(exit_code); }

std::string TSetupForm::CurrentEntry() const {
  if (FrameList == nullptr || FrameIndex < 0 || FrameIndex >= FrameList->GetCount()) return {};
  return FrameList->Get(FrameIndex);
}

TSetupFrame* TSetupForm::FindFrame(std::string_view name) const {
  for (gui::Object* c : components()) {
    if (auto* f = dynamic_cast<TSetupFrame*>(c); f != nullptr && f->frame_name() == name) return f;
  }
  return nullptr;
}

WideString TSetupForm::GetModeTitle() const {
  switch (Mode()) {
    case umSetup: return u"<b>Nelvo Installer</b>";
    case umUninstall: return u"<b>Uninstall Nelvo</b>";
    case umUpdate: return u"<b>Nelvo Update</b>";
    case umRepair: return u"<b>Nelvo Repair</b>";
  }
  return {};
}

// --- creation ---------------------------------------------------------------------

void TSetupForm::FormCreate() {
  TrayIcon = nullptr;
  Animator = nullptr;
  ui::InitializeNelvo2D();
  BuildFrames();
  SetCaptions();
  // The glass takes the frames into its body, so it comes after them.
  m_styler = MakeDialogChrome(*this);
  m_styler->OnLeftArrowClick = [this](gui::Object*) { PreviousFrame(); };
  m_styler->OnRightArrowClick = [this](gui::Object*) { NextFrame(); };
  ApplyColourScheme();

  OutSlideFloatAnimation = new gui::FloatAnimation(this);
  OutSlideFloatAnimation->set_property_name(u"Position.X");
  OutSlideFloatAnimation->set_duration(0.3f);
  OutSlideFloatAnimation->set_start_value(0);
  OutOpacityFloatAnimation = new gui::FloatAnimation(this);
  OutOpacityFloatAnimation->set_property_name(u"Opacity");
  OutOpacityFloatAnimation->set_duration(0.1f);
  OutOpacityFloatAnimation->set_inverse(true);
  OutOpacityFloatAnimation->set_start_value(0);
  OutOpacityFloatAnimation->set_stop_value(1);
  OutOpacityFloatAnimation->on_finish = [](gui::Animation& a) {
    if (gui::Control* frame = a.target()) frame->set_visible(false);
  };
  InSlideFloatAnimation = new gui::FloatAnimation(this);
  InSlideFloatAnimation->set_property_name(u"Position.X");
  InSlideFloatAnimation->set_duration(0.4f);
  InSlideFloatAnimation->set_inverse(true);
  InSlideFloatAnimation->set_start_value(0);
  InOpacityFloatAnimation = new gui::FloatAnimation(this);
  InOpacityFloatAnimation->set_property_name(u"Opacity");
  InOpacityFloatAnimation->set_delay(0.2f);
  InOpacityFloatAnimation->set_duration(0.5f);
  InOpacityFloatAnimation->set_start_value(0);
  InOpacityFloatAnimation->set_stop_value(1);

  ProcessRunning = new gui::Timer(this);
  ProcessRunning->set_interval(kProcessRunningInterval);
  ProcessRunning->set_enabled(false);
  ProcessRunning->on_timer = [this](gui::Timer&) { ProcessRunningTimer(); };
  IdleTimer = new gui::Timer(this);
  IdleTimer->set_interval(kIdleInterval);
  IdleTimer->set_enabled(false);
  IdleTimer->on_timer = [this](gui::Timer&) { IdleTimerTimer(); };

  WasShown = false;
  if (Updater != nullptr && (Updater->Mode == umUpdate || Updater->Mode == umRepair)) Updater->OnlyTarget = 0;
  WireUpdater();
  if (Updater != nullptr) {
    if (StartUpdaterThread) Updater->Start(true);
    else Updater->CompareBuild = 1;
  }
  IdleTimer->set_enabled(true);
}

void TSetupForm::BuildFrames() {
  auto add = [&](TSetupFrame* f) {
    f->set_parent(this);
    f->set_position(kFrameClientLeft, kFrameClientTop);
    return f;
  };
  WelcomeFrame = static_cast<TWelcomeFrame*>(add(new TWelcomeFrame(this)));
  LicenseFrame = static_cast<TLicenseFrame*>(add(new TLicenseFrame(this)));
  UACFrame = static_cast<TUACFrame*>(add(new TUACFrame(this)));
  InstallFrame = static_cast<TInstallFrame*>(add(new TInstallFrame(this)));
  UpdateFrame = static_cast<TUpdateFrame*>(add(new TUpdateFrame(*this)));
  ThankYouFrame = static_cast<TThankYouFrame*>(add(new TThankYouFrame(this)));
  NetworkErrorFrame = static_cast<TNetworkErrorFrame*>(add(new TNetworkErrorFrame(this, GetModeTitle())));
  NelvoRunningFrame = static_cast<TNelvoRunningFrame*>(add(new TNelvoRunningFrame(this)));
  UpToDateFrame = static_cast<TUpToDateFrame*>(add(new TUpToDateFrame(this)));
  NoInternetFrame = static_cast<TNoInternetFrame*>(add(new TNoInternetFrame(this)));

  WelcomeFrame->WelcomeUninstallCheckBox->set_visible(Mode() == umUninstall);
  WelcomeFrame->WelcomeUninstallCheckBox->OnChange = [this](gui::Object*) {
    if (WelcomeFrame->WelcomeUninstallCheckBox->Checked) m_styler->ShowRightArrow();
    else m_styler->HideRightArrow();
  };
  LicenseFrame->LicenseStepCheckBox->OnChange = [this](gui::Object*) {
    if (LicenseFrame->LicenseStepCheckBox->Checked) m_styler->ShowRightArrow();
    else m_styler->HideRightArrow();
  };
  auto exit = [this](gui::Control&) { Terminate(); };
  UpToDateFrame->UpToDateButton->on_click = exit;
  NetworkErrorFrame->NetworkCloseButton->on_click = exit;
  NoInternetFrame->NetworkCloseButton->on_click = exit;
  NetworkErrorFrame->NetworkTryAgainButton->on_click = [this](gui::Control&) {
    if (Updater != nullptr && Updater->HasWork()) {
      Updater->RetryAfterFailure();
      JumpToFrame(kInstall);
    } else {
      JumpToFrame(kUpToDate);
    }
  };
  NelvoRunningFrame->NelvoRunningButton->on_click = [this](gui::Control&) {
    AskSuiteApplicationsToQuit();
    // Once per run: the quit requests stand until the applications read them.
    NelvoRunningFrame->NelvoRunningButton->set_enabled(false);
  };
  ThankYouFrame->ThankYouButton->on_click = [this](gui::Control&) { ThankYouFrame->ApplicationExit(*this); };
}

void TSetupForm::SetCaptions() {
  const WideString title = TargetTitle();
  const TUpdateMode mode = Mode();
  auto by_mode = [&](std::u16string_view setup, std::u16string_view uninstall, std::u16string_view update,
                     std::u16string_view repair) {
    switch (mode) {
      case umUninstall: return WideString(uninstall);
      case umUpdate: return WideString(update);
      case umRepair: return WideString(repair);
      default: return WideString(setup);
    }
  };
  WelcomeFrame->set_tag_string(
      by_mode(u"<b>Welcome to </b>", u"<b>Uninstall </b>", u"<b>Update </b>", u"<b>Repair </b>") + title);
  InstallFrame->set_tag_string(
      by_mode(u"<b>Installing </b>", u"<b>Uninstalling </b>", u"<b>Updating </b>", u"<b>Repairing </b>") + title);
  ThankYouFrame->set_tag_string(by_mode(u"<b>Installation</b> Complete", u"<b>Uninstallation</b> Complete",
                                        u"<b>Update</b> Complete", u"<b>Repair</b> Complete"));
  UpdateFrame->set_tag_string(mode == umRepair ? WideString(u"<b>List of repairs</b> to be done")
                                               : WideString(u"<b>New updates</b> are available"));
  LicenseFrame->set_tag_string(u"<b>License</b> Agreement");
  UACFrame->set_tag_string(u"<b>Administrator</b> Authorisation");
  NetworkErrorFrame->set_tag_string(u"<b>Problem</b> with Network");
  NoInternetFrame->set_tag_string(u"<b>Internet</b> Unavailable");
  UpToDateFrame->set_tag_string(u"<b>Nelvo Software</b> is up to date");
  NelvoRunningFrame->set_tag_string(u"<b>Nelvo Software</b> is currently running!");
}

void TSetupForm::ApplyColourScheme() {
  const bool dark = core::TargetAppId >= 1 && core::TargetAppId <= 3;
  if (dark) m_styler->SetTheme(ui::TNelvo2DTheme::Black);
  const WideString colour = dark ? u"blue" : u"gray";
  const auto box_theme = dark ? ui::TNelvo2DTheme::White : ui::TNelvo2DTheme::Black;
  InstallFrame->InstallProgress->SetTheme(dark ? 0 : 1);
  for (ui::TYOXCheckBox* box :
       {WelcomeFrame->WelcomeUninstallCheckBox, LicenseFrame->LicenseStepCheckBox,
        ThankYouFrame->ThankYouAddToFirewallCheckBox, ThankYouFrame->ThankYouAutomaticallyLaunchCheckBox}) {
    box->SetTheme(box_theme);
  }
  for (ui::TYOXButton* b : {UpToDateFrame->UpToDateButton, NelvoRunningFrame->NelvoRunningButton,
                            ThankYouFrame->ThankYouButton}) {
    b->SetColor(colour);
  }
}

void TSetupForm::WireUpdater() {
  if (Updater == nullptr) return;
  Updater->OnDownloadStart = [this](TNelvoUpdate* s) { UpdaterDownloadStart(s); };
  Updater->OnUpdateNetworkError = [this](TNelvoUpdate* s) { UpdaterUpdateNetworkError(s); };
  Updater->OnUpdateAvailable = [this](TNelvoUpdate* s) { UpdaterWorkFound(s); };
  Updater->OnUpToDate = [this](TNelvoUpdate* s) { UpdaterUpToDate(s); };
  Updater->OnInstallNetworkError = [this](TNelvoUpdate* s) { UpdaterInstallNetworkError(s); };
  Updater->OnInstallRequired = [this](TNelvoUpdate* s) { UpdaterWorkFound(s); };
  Updater->OnAlreadyInstalled = [this](TNelvoUpdate* s) { UpdaterAlreadyInstalled(s); };
  Updater->OnDownloadProgress = [this](TNelvoUpdate* s) { UpdaterDownloadProgress(s); };
  Updater->OnInstallProgress = [this](TNelvoUpdate* s) { UpdaterInstallProgress(s); };
  Updater->OnRegistering = [this](TNelvoUpdate* s) { UpdaterRegistering(s); };
  Updater->OnFinished = [this](TNelvoUpdate* s) { UpdaterFinished(s); };
}

void TSetupForm::FormDestroy() {
  if (TrayIcon != nullptr) {
    ui::TTrayIcon* icon = TrayIcon;
    TrayIcon = nullptr;
    delete icon;
  }
  if (Animator != nullptr) {
    delete Animator;
    Animator = nullptr;
  }
}

// --- show and close -------------------------------------------------------------------

void TSetupForm::FormShow() {
  // To the foreground; a headless platform has no foreground to give.
  if (QWidget* w = widget(); w != nullptr && QGuiApplication::platformName() != QLatin1String("offscreen")) {
    w->raise();
    w->activateWindow();
  }
  if (WasShown) return;
  if (SilentRun) {
    // The window is mapped right after this handler; it goes again at once.
    gui::Weak<TSetupForm> self(this);
    core::dispatcher().post([self] {
      if (self && SilentRun && !self->WasShown) self->HideForm();
    });
    return;
  }
  if (Animator == nullptr) {
    Animator = new ui::TYOX3DIcons(20);
    Animator->CycleDelay = 0;
  }
  WasShown = true;
  CurrentFrame = nullptr;
  const std::string entry = CurrentEntry();
  for (gui::Object* c : components()) {
    auto* f = dynamic_cast<TSetupFrame*>(c);
    if (f == nullptr) continue;
    if (f->frame_name() == entry) {
      CurrentFrame = f;
      SetCaptionFrom(f);
      f->set_opacity(1);
      f->set_position(kFrameLeft, f->y());
      f->set_visible(true);
    } else {
      f->set_visible(false);
    }
  }
  if (CurrentFrame != nullptr) EnterFrame(CurrentFrame);
  m_styler->LayoutFrame();
}

void TSetupForm::FormCloseQuery(bool& CanClose) {
  const std::string entry = CurrentEntry();
  CanClose = true;
  if (entry == kInstall || entry == kUAC || entry == kNelvoRunning) {
    const int answer = Dialogs().Ask(this, ui::kConfirmationBox,
                                     u"Are you sure you wish to cancel installation process?", u"Yes,No", 1);
    CanClose = answer == 0;
  }
  if (CanClose) {
    ui::StopAllAnimations();
    HideForm();
  }
}

void TSetupForm::SetCaptionFrom(TSetupFrame* frame) {
  m_styler->SetCaption(frame->tag_string());
  gui::Application::instance().set_title(ui::StripHTMLTags(m_styler->GetCaption()));
}

// --- navigation -----------------------------------------------------------------------

void TSetupForm::NextFrame() {
  if (Animator != nullptr) Animator->Stop();
  if (FrameIndex + 1 >= FrameCount()) return;
  ShowIncoming(true);
}

void TSetupForm::PreviousFrame() {
  if (Animator != nullptr) Animator->Stop();
  if (FrameIndex <= 0) return;
  ShowIncoming(false);
}

void TSetupForm::ShowIncoming(bool forward) {
  const std::string target = FrameList->Get(FrameIndex + (forward ? 1 : -1));
  TSetupFrame* incoming = nullptr;
  std::vector<TSetupFrame*> outgoing;
  for (gui::Object* c : components()) {
    auto* f = dynamic_cast<TSetupFrame*>(c);
    if (f == nullptr) continue;
    if (incoming == nullptr && f->frame_name() == target) {
      incoming = f;
      InSlideFloatAnimation->set_enabled(false);
      InOpacityFloatAnimation->set_enabled(false);
      InSlideFloatAnimation->set_parent(f);
      InOpacityFloatAnimation->set_parent(f);
      const float w = f->width();
      if (ui::GdiPlusCanvasActive) {
        f->set_opacity(1);
        f->set_visible(true);
        f->set_x(kFrameLeft);
      } else {
        f->set_opacity(0);
        f->set_visible(true);
        // The inverse slide runs from the stop value back to 28.
        InSlideFloatAnimation->set_start_value(kFrameLeft);
        InSlideFloatAnimation->set_stop_value(forward ? w : -w);
        f->set_x(forward ? w : -w);
      }
      SetCaptionFrom(f);
      FrameIndex += forward ? 1 : -1;
    } else if (f->visible()) {
      outgoing.push_back(f);
    }
  }
  for (TSetupFrame* f : outgoing) {
    OutSlideFloatAnimation->stop();
    OutOpacityFloatAnimation->stop();
    OutSlideFloatAnimation->set_parent(f);
    OutSlideFloatAnimation->set_start_value(f->x());
    OutSlideFloatAnimation->set_stop_value(forward ? -f->width() : f->width());
    OutOpacityFloatAnimation->set_parent(f);
    if (ui::GdiPlusCanvasActive) {
      f->set_x(forward ? -f->width() : f->width());
      f->set_visible(false);
    }
  }
  if (Animator != nullptr) Animator->Stop();
  if (!ui::GdiPlusCanvasActive) {
    if (incoming != nullptr) {
      InSlideFloatAnimation->start();
      InOpacityFloatAnimation->start();
    }
    if (!outgoing.empty()) {
      OutSlideFloatAnimation->start();
      OutOpacityFloatAnimation->start();
    }
  }
  if (incoming != nullptr) {
    CurrentFrame = incoming;
    EnterFrame(incoming);
  }
}

void TSetupForm::JumpToFrame(std::string_view name) {
  const int at = IndexOfFrame(name);
  if (at < 0) return;
  FrameIndex = at - 1;
  NextFrame();
}

void TSetupForm::TrimToFrame(std::string_view name) {
  while (FrameIndex + 1 < FrameCount() && FrameList->Get(FrameIndex + 1) != name) {
    FrameList->Delete(FrameIndex + 1);
  }
}

void TSetupForm::PruneFrames() {
  if (Updater == nullptr) return;
  const TUpdateMode mode = Updater->Mode;
  if (mode == umUpdate && Updater->ListArrived && !Updater->HasWork()) {
    for (std::string_view n : {kLicense, kUAC, kUpdate, kInstall, kThankYou, kNetworkError, kNelvoRunning}) {
      RemoveFrame(n);
    }
  }
  if ((mode == umSetup || mode == umUpdate || mode == umRepair) && Updater->ListArrived && FrameIndex == 0 &&
      FrameCount() > 1 && CurrentEntry() == kWelcome) {
    m_styler->ShowRightArrow();
  }
}

// --- timers ----------------------------------------------------------------------------

void TSetupForm::RestartIdleTimer() {
  IdleTimer->set_enabled(false);
  IdleTimer->set_enabled(true);
}

void TSetupForm::IdleTimerTimer() { Terminate(); }

void TSetupForm::ProcessRunningTimer() {
  if (core::g_os != nullptr && core::g_os->running_app_count() > 1) return;
  ProcessRunning->set_enabled(false);
  JumpToFrame(kInstall);
}

// --- entry actions ----------------------------------------------------------------------

void TSetupForm::EnterFrame(TSetupFrame* frame) {
  if (frame == nullptr) return;
  if (Animator != nullptr) Animator->CycleDelay = 0;
  const std::string name = frame->frame_name();
  auto play = [this](gui::Image* image, const WideString& folder) {
    if (Animator != nullptr) Animator->Play(image, folder);
  };
  auto play_then = [this](gui::Image* image, const WideString& first, const WideString& second) {
    if (Animator != nullptr) Animator->PlayThen(image, first, second);
  };
  if (name == kWelcome) {
    RestartIdleTimer();
    if (Animator != nullptr) Animator->CycleDelay = 512;
    switch (core::TargetAppId) {
      case 1: play(WelcomeFrame->WelcomeImage3D, u"skorra256"); break;
      case 2: play(WelcomeFrame->WelcomeImage3D, u"plimet256"); break;
      case 5: play(WelcomeFrame->WelcomeImage3D, u"sennio256"); break;
      default: break;
    }
    PruneFrames();
    if (Mode() == umUninstall) {
      ui::TYOXCheckBox* box = WelcomeFrame->WelcomeUninstallCheckBox;
      box->set_x(WelcomeFrame->width() / 2 - box->width() / 2);
    }
    m_styler->HideLeftArrow();
  } else if (name == kUpdate) {
    RestartIdleTimer();
    if (Updater == nullptr || !Updater->ListArrived) {
      JumpToFrame(kUpToDate);
      return;
    }
    if (FrameIndex < 1) m_styler->HideLeftArrow();
    else m_styler->ShowLeftArrow();
    m_styler->ShowRightArrow();
    play_then(UpdateFrame->UpdateStepUpdateIcon, u"update128_35", u"update128_56");
    UpdateFrame->BuildRows();
  } else if (name == kLicense) {
    RestartIdleTimer();
    m_styler->ShowLeftArrow();
    if (LicenseFrame->LicenseStepCheckBox->Checked) m_styler->ShowRightArrow();
    else m_styler->HideRightArrow();
    ScrollPanelTo(*LicenseFrame->whitebox, 0);
    LicenseFrame->set_y(32);
  } else if (name == kUAC) {
    IdleTimer->set_enabled(false);
    const TUpdateMode mode = Mode();
    if (FrameIndex > 0 && (mode == umUninstall || mode == umUpdate || mode == umRepair)) m_styler->ShowLeftArrow();
    m_styler->ShowRightArrow();
    play_then(UACFrame->UACImage3D, u"uac256_37", u"uac256_148");
  } else if (name == kInstall) {
    InstallFrameEnter();
  } else if (name == kThankYou) {
    ThankYouFrame->Enter(*this);
  } else if (name == kUpToDate) {
    RestartIdleTimer();
    m_styler->HideLeftArrow();
    m_styler->HideRightArrow();
    play(UpToDateFrame->UpToDateImage3D, u"nelvo256");
  } else if (name == kNelvoRunning) {
    IdleTimer->set_enabled(false);
    m_styler->HideLeftArrow();
    m_styler->HideRightArrow();
    play(NelvoRunningFrame->RunningImage3D, u"nelvo256");
    ProcessRunning->set_enabled(true);
  } else if (name == kNetworkError) {
    RestartIdleTimer();
    m_styler->HideLeftArrow();
    m_styler->HideRightArrow();
    play(NetworkErrorFrame->ErrorImage3D, u"error256");
  } else if (name == kNoInternet) {
    RestartIdleTimer();
    m_styler->HideLeftArrow();
    m_styler->HideRightArrow();
    play(NoInternetFrame->ErrorImage3D, u"error256");
    ui::TYOXHTMLText* d = NoInternetFrame->NetworkProblemDescription;
    d->set_text(GetModeTitle() + u" was unable to connect to server!");
    d->set_size(280, 100);
    d->SetURLColor(0xFF808080);
    d->SetFill({0xFFA5A5A5});
    d->set_hit_test(false);
    ui::TYOXButton* b = NoInternetFrame->NetworkCloseButton;
    b->set_position(std::nearbyint(NoInternetFrame->width() / 2 - b->width() / 2),
                    NetworkErrorFrame->NetworkProblemDescription->height() + d->y() - 8);
  }
}

void TSetupForm::InstallFrameEnter() {
  if (core::g_os != nullptr && core::g_os->running_app_count() > 1) {
    IdleTimer->set_enabled(false);
    JumpToFrame(kNelvoRunning);
    return;
  }
  IdleTimer->set_enabled(false);
  m_styler->HideLeftArrow();
  m_styler->HideRightArrow();
  try {
    const TUpdateMode mode = Mode();
    if (Animator != nullptr) {
      if (mode == umSetup || mode == umUninstall) Animator->Play(InstallFrame->UpdateImage3D, u"install256");
      else Animator->PlayThen(InstallFrame->UpdateImage3D, u"update256_137", u"update256_207");
    }
    if (nelvo::fs::g_fs == nullptr || core::g_os == nullptr) throw std::runtime_error("the file services are not up");
    const WideString T = nelvo::fs::g_fs->transactions_folder();
    const WideString P = nelvo::fs::g_fs->program_folder();
    const stdfs::path own = OwnProgramPath();
    const WideString own_path = utf8_to_wide(own.string());
    const WideString own_copy = T + core::tutil::extract_file_name(own_path);
    if (own_path != own_copy) {
      std::error_code ec;
      stdfs::remove(PathOf(own_copy), ec);
      nelvo::fs::g_fs->copy_file(own_path, own_copy, true);
      // The copy is this user's own program: only this user may run or
      // change it.
      stdfs::permissions(PathOf(own_copy), stdfs::perms::owner_all, ec);
    }
    if (nelvo::fs::g_fs->file_exists(P + u"resources.bin")) {
      nelvo::fs::g_fs->copy_file(P + u"resources.bin", T + u"resources.bin", false);
    }
    const bool elevate = !core::g_os->is_admin() && core::g_os->uac_enabled();
    if (elevate || own_path == P + u"update.exe") {
      if (Animator != nullptr) Animator->Play(InstallFrame->UpdateImage3D, u"update256_137");
      InstallFrame->InstallerStepStatus->set_text(u"Authorizing...");
      InstallFrame->InstallProgress->SetValue(100);
      if (!nelvo::fs::g_fs->file_exists(T + u"resources.bin")) {
        nelvo::fs::g_fs->copy_file(P + u"resources.bin", T + u"resources.bin", false);
      }
      const WideString catalogue = T + u"update.xml";
      // The copy reads the saved catalogue, not the ticks of this window.
      if (mode == umUpdate || mode == umRepair) {
        std::set<std::uint8_t> unticked;
        for (const auto& [id, ticked] : UpdateTicks) {
          if (!ticked) unticked.insert(id);
        }
        if (!unticked.empty()) {
          auto left_out = LeaveOutOfSavedCatalogue(PathOf(catalogue), unticked);
          if (!left_out) throw std::runtime_error(left_out.error().message);
        }
      }
      if (elevate) {
        auto pid = core::g_os->run_elevated(
            this, own_copy, ElevatedParameters(mode, core::TargetAppId, StartupRun, catalogue));
        if (!pid) throw std::runtime_error("The installer cannot ask for administrator rights: " + pid.error().message);
        if (*pid == 0) throw std::runtime_error("The installer's copy is missing: " + wide_to_utf8(own_copy));
        // pkexec serves only a living parent: this process stays, hidden,
        // until the elevated copy has done the job.
        HideForm();
        auto code = core::g_os->wait_elevated(*pid);
        if (!code) throw std::runtime_error("The administrator authorisation failed: " + code.error().message);
        // The elevated copy works in root's data folder and never sees this
        // user's working files (the copy started above, the resource pack,
        // the catalogue): once it has removed the last application, they go
        // from here. The profile and the rest of the data folder stay.
        if (mode == umUninstall && InstalledSuiteApplications() == 0) (void)core::tutil::delete_folder(T);
        // The elevated copy reported its own failures; its code is ours.
        Terminate(*code);
        return;
      }
      if (own_path != own_copy &&
          !core::g_os->shell_open_params(own_copy, PlainParameters(mode, core::TargetAppId, catalogue))) {
        throw std::runtime_error("The installer's copy cannot be started: " + wide_to_utf8(own_copy));
      }
      Terminate();
      return;
    }
    if (mode == umUninstall) {
      InstallFrame->InstallerStepStatus->set_text(u"Preparing the uninstall process...");
    } else {
      InstallFrame->InstallerStepStatus->set_text(u"Initializing...");
      ProceedRun = true;
    }
    InstallFrame->InstallProgress->SetMax(100);
    InstallFrame->InstallProgress->SetValue(0);
    if (mode == umUninstall) {
      Uninstall();
    } else if (Updater != nullptr) {
      m_proceeding = true;
      Updater->Proceed();
      m_proceeding = false;
    }
  } catch (const std::exception& e) {
    m_proceeding = false;
    FailInstall(utf8_to_wide(e.what()));
  } catch (...) {
    m_proceeding = false;
    FailInstall(u"An unknown error stopped the installation.");
  }
}

void TSetupForm::FailInstall(const WideString& reason) {
  // A failure never ends the run without a word: the standard error says
  // why (also under the box, so that a run nobody watches, such as an
  // elevated copy, leaves the reason in its log), the box says it to the
  // person, and the exit code says it failed.
  std::fprintf(stderr, "nelvo-setup: %s\n", wide_to_utf8(reason).c_str());
  if (!SilentRun) Dialogs().Error(this, reason);
  Terminate(1);
}

void TSetupForm::Uninstall() {
  InstallFrame->InstallerStepStatus->set_text(u"Uninstalling application...");
  InstallFrame->InstallProgress->SetMax(100);
  InstallFrame->InstallProgress->SetValue(100);
  const WideString P = nelvo::fs::g_fs->program_folder();
  const core::TSuiteApplication* row = core::find_suite_application(core::TargetAppId);
  const WideString plain_title = core::tutil::strip_tags(row != nullptr ? utf8_to_wide(row->title) : WideString());
  bool failed = false;
  try {
    std::error_code ec;
    if (const std::string exe = OwnExecutable(core::TargetAppId); !exe.empty()) {
      const stdfs::path file = PathOf(P) / exe;
      // remove() never follows a link: a link is removed, its target stays.
      if (!stdfs::remove(file, ec) && ec) throw ERemovalError("Cannot delete " + file.string() + ": " + ec.message());
    }
    // Shortcuts are desktop entries here: the ".lnk" name with ".desktop".
    // The installation made two, on the desktop and in the programs menu;
    // a menu entry left behind would start a program that is gone.
    if (!plain_title.empty()) {
      const std::string entry = wide_to_utf8(plain_title) + ".desktop";
      std::vector<stdfs::path> shortcuts{PathOf(nelvo::fs::g_fs->desktop_folder()) / entry};
      if (auto menu = platform::programs_menu_folder()) shortcuts.push_back(*menu / entry);
      for (const stdfs::path& shortcut : shortcuts) {
        if (!stdfs::exists(stdfs::symlink_status(shortcut, ec))) continue;
        if (!stdfs::remove(shortcut, ec) && ec) {
          throw ERemovalError("Cannot delete " + shortcut.string() + ": " + ec.message());
        }
      }
    }
    auto store = platform::RegistryStore::open(platform::Hive::local_machine);
    if (!store) throw ERemovalError(store.error().message);
    if (!plain_title.empty()) {
      auto r = store->delete_key(u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + plain_title);
      if (!r) throw ERemovalError(r.error().message);
    }
    if (row != nullptr) {
      const WideString key = u"Software\\Nelvo\\" + utf8_to_wide(row->key);
      auto exists = store->key_exists(key);
      if (!exists) throw ERemovalError(exists.error().message);
      if (*exists) {
        auto r = store->delete_key(key);
        if (!r) throw ERemovalError(r.error().message);
      }
    }
  } catch (const std::exception& e) {
    failed = true;
    Dialogs().Error(this, u"Exception class name = " + ClassNameOf(e));
    Dialogs().Error(this, u"Exception message = " + utf8_to_wide(e.what()));
  }
  // Counted here from the table and the store: the catalogue may lack an
  // installed application, and the folder must outlive every one of them.
  if (InstalledSuiteApplications() == 0) {
    RemoveProgramFolder = true;
    std::error_code ec;
    stdfs::remove(PathOf(P) / "update.exe", ec);
    // What stays of the program folder makes the uninstallation a failure.
    if (!core::tutil::delete_folder(WithoutDelimiter(P))) failed = true;
    RemoveAutostart();
    TakeBackFirewall();
    RemoveUsersWorkingFolder(nelvo::fs::g_fs->transactions_folder());
    auto store = platform::RegistryStore::open(platform::Hive::local_machine);
    auto nelvo = store ? store->key_exists(u"Software\\Nelvo") : std::unexpected(store.error());
    if (nelvo && *nelvo) {
      const std::pair<std::u16string_view, std::u16string_view> keys[] = {
          {u"Software\\Nelvo\\libraries", u"\\Software\\Nelvo\\libraries"},
          {u"Software\\Nelvo\\update", u"\\Software\\Nelvo\\update"},
          {u"Software\\Nelvo", u"\\Software\\Nelvo\\"}};
      for (const auto& [key, shown] : keys) {
        auto r = store->delete_key(key);
        if (!r) Dialogs().Warning(this, u"Unable to delete system store key \"" + WideString(shown) + u"\"");
      }
    }
  }
  if (failed) ThankYouFrame->set_tag_string(u"<b>Uninstallation</b> Failed");
  JumpToFrame(kThankYou);
}

void TSetupForm::RemoveAutostart() {
  // The updater's start at login, as its registration wrote it: the
  // autostart entry and the store's value that it mirrors. Both name the
  // program folder, which is gone: left behind, they would fail at every
  // login.
  const std::string name = stdfs::path(kAutostartEntryName).stem().string();
  if (auto r = platform::remove_autostart_entry(name); !r) {
    Dialogs().Warning(this, u"Unable to delete the autostart entry: " + utf8_to_wide(r.error().message));
  }
  auto store = platform::RegistryStore::open(platform::Hive::local_machine);
  auto removed = store ? store->delete_value(kRunKey, kRunValue) : std::unexpected(store.error());
  if (!removed) {
    Dialogs().Warning(this, u"Unable to delete the autostart value \"" + WideString(kRunValue) + u"\": " +
                                utf8_to_wide(removed.error().message));
  }
}

void TSetupForm::TakeBackFirewall() {
  // The rules the installations added (one that was there before stays):
  // an open port for a program that is gone is one nobody watches.
  if (Firewall().take_back) {
    if (auto r = Firewall().take_back(); !r) {
      Dialogs().Warning(this, u"Unable to take back the firewall rules: " + utf8_to_wide(r.error().message));
    }
  }
  // Whatever became of the rules, a new installation offers the firewall
  // again: taking back what is still noted is tried at the next removal.
  ForgetFirewallRegistrations();
}

// --- updater events --------------------------------------------------------------------

void TSetupForm::UpdaterDownloadStart(TNelvoUpdate* Sender) {
  // The user's choice in the update list decides what is fetched: an
  // unticked application leaves the list before the first download.
  if (!UpdateTicks.empty()) {
    auto& list = Sender->Downloads;
    std::erase_if(list, [this](const TRemoteApplicationInfo* e) {
      auto it = UpdateTicks.find(e->id);
      return e->id != core::kUpdaterAppId && e->id != core::kLibrariesAppId && it != UpdateTicks.end() && !it->second;
    });
  }
  float maximum = 0;
  InstallFrame->InstallProgress->SetMax(0);
  for (int i = 0; i < Sender->GetDownloadCount(); ++i) {
    const TRemoteApplicationInfo* e = Sender->GetDownload(i);
    maximum += static_cast<float>(e->size + e->winsize);
    InstallFrame->InstallProgress->SetMax(maximum);
  }
}

bool TSetupForm::HandleWorkFailure() {
  if (CurrentEntry() != kInstall || !WasShown) return false;
  // The answer to a Proceed made before the catalogue was read: the
  // catalogue's arrival runs the Install action again. The updater says so
  // from the state it saw; ListArrived read here could already be set by a
  // reply still being read, and the window would leave the Install frame
  // that the arrival looks for.
  if (m_proceeding && (Updater == nullptr || Updater->ProceedAwaitsList)) return false;
  const bool with_list = Updater != nullptr && Updater->ListArrived;
  const std::string_view target = with_list ? kNetworkError : kNoInternet;
  if (IndexOfFrame(target) < 0) FrameList->Insert(FrameIndex + 1, ByteString(target));
  JumpToFrame(target);
  return true;
}

void TSetupForm::UpdaterUpdateNetworkError(TNelvoUpdate*) {
  if (SilentRun || !WasShown) {
    Terminate();
    return;
  }
  if (HandleWorkFailure()) return;
  TrimToFrame(kNoInternet);
  if (Mode() != umUninstall && CurrentEntry() == kWelcome) m_styler->ShowRightArrow();
}

void TSetupForm::UpdaterInstallNetworkError(TNelvoUpdate*) {
  if (HandleWorkFailure()) return;
  TrimToFrame(kNoInternet);
  if (Mode() != umUninstall && CurrentEntry() == kWelcome) m_styler->ShowRightArrow();
}

void TSetupForm::UpdaterWorkFound(TNelvoUpdate*) {
  const std::string entry = CurrentEntry();
  if (!PopupRun && entry == kInstall) InstallFrameEnter();
  if (!SilentRun && (entry == kInstall || entry == kUpdate || entry == kUpToDate)) return;
  if (SilentRun) {
    if (PopupRun) {
      gui::Application::instance().set_title(u"Nelvo Update");
      if (TrayIcon == nullptr) {
        TrayIcon = new ui::TTrayIcon(this);
        TrayIcon->SilentFlag = &SilentRun;
      }
      TrayIcon->SetHint(u"New updates are available from Nelvo.\nPlease click here to review and install the updates!");
      // The icon's click clears SilentRun and raises the window but leaves
      // showing it to us: the balloon promised the updates to review.
      if (gui::TrayIcon* tray = TrayIcon->Manager()->tray()) {
        gui::Weak<TSetupForm> self(this);
        for (std::function<void()>* handler : {&tray->on_click, &tray->on_message_click}) {
          *handler = [self, kit = *handler] {
            if (kit) kit();
            if (self && !SilentRun && !self->visible()) self->ShowForm();
          };
        }
      }
      return;
    }
    SilentRun = false;
    HideForm();
    ShowForm();
    return;
  }
  if (Mode() != umUninstall && CurrentEntry() == kWelcome) m_styler->ShowRightArrow();
}

void TSetupForm::UpdaterUpToDate(TNelvoUpdate* Sender) {
  if (Sender->HasWork()) return;
  if (SilentRun || !WasShown) {
    Terminate();
    return;
  }
  TrimToFrame(kUpToDate);
  if (Mode() != umUninstall && CurrentEntry() == kWelcome) m_styler->ShowRightArrow();
}

void TSetupForm::UpdaterAlreadyInstalled(TNelvoUpdate* Sender) {
  TrimToFrame(kUpToDate);
  if (Sender->ListArrived && FrameIndex == 0 && CurrentEntry() == kWelcome) m_styler->ShowRightArrow();
}

namespace {

WideString StepText(int step, int of, const char* verb, const WideString& title, std::int64_t done,
                    std::int64_t size) {
  // The size is the catalogue's claim; the bytes are what arrived or was
  // unpacked. A claim too small never shows more than 100 %.
  const std::int64_t p = size > 0 ? std::clamp<std::int64_t>(done, 0, size) * 100 / size : 0;
  // The catalogue's titles are HTML; the status line is plain text.
  return utf8_to_wide("Step " + std::to_string(step) + " of " + std::to_string(of) + ": " + verb + " ") +
         ui::StripHTMLTags(title) +
         utf8_to_wide(" (" + std::to_string(p) + "%)");
}

void ProcessMessages() { QCoreApplication::processEvents(); }

// Moves the slider on by `bytes`; the catalogue's sizes set its maximum, so
// a package larger than claimed stops it at the maximum, never beyond.
void AdvanceSlider(ui::TYOXProgressSlider& bar, std::int64_t bytes) {
  bar.SetValue(std::clamp(bar.EndValue + static_cast<float>(bytes), 0.0f, std::max(bar.Maximum, 0.0f)));
}

}  // namespace

void TSetupForm::UpdaterDownloadProgress(TNelvoUpdate* Sender) {
  InstallFrame->InstallerStepStatus->set_text(
      StepText(Sender->DownloadStep(), Sender->DownloadStepCount() + Sender->StepCount() + 1, "Downloading",
               Sender->CurrentTitle(), Sender->GetDownloadedBytes(), Sender->DownloadSize()));
  AdvanceSlider(*InstallFrame->InstallProgress, Sender->GetDownloadBlockBytes());
  ProcessMessages();
}

void TSetupForm::UpdaterInstallProgress(TNelvoUpdate* Sender) {
  InstallFrame->InstallerStepStatus->set_text(
      StepText(Sender->DownloadStep() + Sender->InstallStep(), Sender->DownloadStepCount() + Sender->StepCount() + 1,
               "Installing", Sender->CurrentTitle(), Sender->GetInstalledBytes(), Sender->InstallSize()));
  AdvanceSlider(*InstallFrame->InstallProgress, Sender->GetInstallBlockBytes());
  ProcessMessages();
}

void TSetupForm::UpdaterRegistering(TNelvoUpdate*) {
  InstallFrame->InstallerStepStatus->set_text(u"Registering components...");
  InstallFrame->InstallProgress->SetValue(InstallFrame->InstallProgress->Maximum);
  ProcessMessages();
}

void TSetupForm::UpdaterFinished(TNelvoUpdate*) {
  if (IndexOfFrame(kThankYou) < 0) FrameList->Add(ByteString(kThankYou));
  JumpToFrame(kThankYou);
}

TSetupForm* CreateSetupForm() {
  SetupForm = new TSetupForm();
  return SetupForm;
}

}  // namespace nelvo::setup
