// The settings window: every page in the glass window, the service form for
// FTP, SFTP and a cloud type, and every page of the login window, in one
// colour scheme, 1x and 2x. A throw-away machine root holds a signed-in
// profile with a few locations, and three installed applications fill the
// uninstall list.
#include <QDir>
#include <QString>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "core/clock.h"
#include "core/dispatcher.h"
#include "core/os.h"
#include "fs/fs.h"
#include "settings/uid_form.h"
#include "settings/window.h"
#include "ui/kit.h"
#include "uid/uid.h"

#include "review.h"

namespace {

using namespace nelvo;
using namespace nelvo::settings;

// Owns the global objects the settings pages work on: the constructor sets them up and the
// destructor takes them down in reverse order. Only one may exist at a time, since a second would
// overwrite the same globals.
class Machine {
 public:
  Machine() {
    // Set before tos is constructed, so that the throw-away root is already in the environment by
    // then. The folder itself exists because members are initialised before this body runs.
    setenv("NELVO_ROOT", qPrintable(m_root.path()), 1);
    core::g_os = new core::tos();
    nelvo::fs::g_fs = new nelvo::fs::tfs(u"reviewer", u"review", u"0000000000000000", 0);
    uid::g_uid = new uid::tuid();
    uid::g_uid->Start();
    while (!uid::g_uid->ready) core::sleep_ms(1);
    // Reached only once the store has reported ready, so nothing is written while it is still
    // starting.
    uid::g_uid->alias = u"reviewer";
    uid::g_uid->user_name = u"reviewer";
    uid::g_uid->state = uid::TUIDState::connecting;
    uid::g_uid->open_profile();
    uid::g_uid->set_profile_value("alias", WideString(u"Reviewer"));
    uid::g_uid->set_profile_value("text", WideString(u"Looking at pictures"));
    struct Row {
      WideString id, type, alias, ip;
      std::int64_t security;
      double total, free;
    };
    // Sizes are written as doubles for the short notation and cast to whole numbers when stored:
    // 512e9 becomes 512000000000. The first row uses this machine's own id; the FTP row has no
    // address and no sizes.
    const Row rows[] = {{core::g_os->machine_id(0), u"Lin", u"This computer", u"192.168.1.20", 1, 512e9, 204e9},
                        {u"A1B2C3D4E5", u"Win", u"Office desktop", u"10.0.0.7", 0, 1000e9, 400e9},
                        {u"F6E5D4C3B2", u"Mac", u"Studio laptop", u"10.0.0.9", 2, 256e9, 30e9},
                        {u"0F1E2D3C4B", u"FTP", u"Backup server", u"", 0, 0, 0},
                        {u"9A8B7C6D5E", u"Android", u"Phone", u"10.0.0.31", 1, 64e9, 12e9}};
    int i = 0;
    for (const Row& r : rows) {
      // Captures i by reference, so each call writes to the row the loop has reached.
      auto set = [&](const char* f, const uid::Variant& v) { uid::g_uid->set_location_value_at(i, f, v); };
      set("location_id", r.id);
      set("location_type", r.type);
      set("alias", r.alias);
      set("ip", r.ip);
      set("security", r.security);
      set("total_size", static_cast<std::int64_t>(r.total));
      set("free_size", static_cast<std::int64_t>(r.free));
      if (r.type == u"FTP") set("uri", WideString(u"ftp://backup.example"));
      ++i;
    }
    // Row 0 is this computer, the only location given band and index settings.
    uid::g_uid->set_location_value_at(0, "upload_band_allow", std::int64_t{750});
    uid::g_uid->set_location_value_at(0, "index_location", true);
    uid::g_uid->set_location_value_at(0, "index_priority", std::int64_t{3});
    // Replaces the function that supplies the list of installed applications, so the uninstall
    // page does not depend on what this computer has. The destructor puts it back.
    InstalledApplications() = [] {
      std::vector<setup::TRemoteApplicationInfo> apps(3);
      const std::uint8_t ids[] = {0, 2, 5};
      const char16_t* names[] = {u"<b>Nelvo Software</b> Update", u"<b>Nelvo</b> Plimet", u"<b>Nelvo</b> Sennio"};
      const char16_t* versions[] = {u"1.6.10", u"1.0.31", u"1.0.8"};
      for (int k = 0; k < 3; ++k) {
        apps[static_cast<std::size_t>(k)].id = ids[k];
        apps[static_cast<std::size_t>(k)].fullname = names[k];
        apps[static_cast<std::size_t>(k)].version = versions[k];
        // Gives sizes of 10, 15 and 20 million for the three entries.
        apps[static_cast<std::size_t>(k)].winsize = 5000000LL * (k + 2);
      }
      return apps;
    };
  }
  ~Machine() {
    ResetInstalledApplications();
    // The store must be told to stop and waited for before it is deleted, or its thread could go
    // on using freed memory.
    uid::g_uid->Terminate();
    uid::g_uid->WaitFor();
    delete uid::g_uid;
    uid::g_uid = nullptr;
    delete nelvo::fs::g_fs;
    nelvo::fs::g_fs = nullptr;
    delete core::g_os;
    core::g_os = nullptr;
    unsetenv("NELVO_ROOT");
  }

 private:
  // Destroyed after the destructor's body, so the folder outlasts the objects that were set up
  // with it.
  QTemporaryDir m_root;
};

// Moves time on first and then runs the queue, so that work which has just come due is done before
// a picture is taken. A clock that is not manual is left alone.
void settle() {
  if (auto* clock = dynamic_cast<core::ManualClock*>(&core::clock())) clock->advance(1000);
  core::dispatcher().run_pending();
}

bool render_window(const QDir& out, ui::TNelvo2DTheme theme) {
  // The settings form takes 1 for Black and 0 for any other theme.
  const std::uint8_t t = theme == ui::TNelvo2DTheme::Black ? 1 : 0;
  const QString word = QString::fromStdU16String(ui::ThemeWord(theme));
  bool ok = true;
  TYOXSettingsForm form;
  const char16_t* pages[] = {u"WelcomeFrame",          u"ProfilePasswordFrame",   u"ProfileEditFrame",
                             u"AudioSettingsFrame",    u"BackgroundSettingsFrame", u"GraphicsRenderingFrame",
                             u"VideoSettingsFrame",    u"StorageFrame",           u"RemoteServicesFrame",
                             u"TwoKeyCredentialsFrame", u"ThreeKeysCredentialsFrame", u"UpdateConfigureFrame",
                             u"UpdateUninstallFrame",  u"NelvoFrame",             u"NelvoAboutFrame",
                             u"NelvoContactFrame",     u"NelvoPrivacyPolicyFrame"};
  for (const char16_t* page : pages) {
    // Each page starts again from the welcome frame, so pages do not pile up on one another; the
    // welcome page itself needs no push.
    form.ShowFrame(u"WelcomeFrame", t);
    if (WideString(page) != u"WelcomeFrame") form.PushFrame(page);
    // Opens the second entry of the list, which exists because the replaced function returns
    // three.
    if (WideString(page) == u"UpdateUninstallFrame") form.UninstallRowClick(form.UninstallElements[1].UpdateFrame);
    settle();
    ok = review::save_png(form, out, QStringLiteral("settings_%1_%2").arg(QString::fromStdU16String(page)).arg(word)) && ok;
  }
  // The service form: FTP and SFTP (server address and port), Google Drive
  // (a cloud type).
  const struct {
    std::uint8_t type;
    const char* name;
    const char16_t* address;
  } services[] = {{5, "ftp", u"ftp://files.example/pub"}, {14, "sftp", u"sftp://shell.example"}, {12, "cloud", u""}};
  for (const auto& s : services) {
    form.ShowFrame(u"RemoteServicesFrame", t);
    // The form is reused, so the user name typed in the previous round is cleared before
    // OpenService. The sample values go in after that call, so that opening the service cannot
    // replace them.
    form.RemoteServicesConfigurationFrame->AddressEdit->SetText(s.address);
    form.RemoteServicesConfigurationFrame->UserEdit->SetText(u"");
    form.OpenService(s.type, u"");
    form.RemoteServicesConfigurationFrame->AliasEdit->SetText(u"My files");
    form.RemoteServicesConfigurationFrame->UserEdit->SetText(u"alice");
    form.RemoteServicesConfigurationFrame->PasswordEdit->SetText(u"password");
    form.RemoteServicesConfigurationFrame->StatusLabel->set_visible(true);
    settle();
    ok = review::save_png(form, out, QStringLiteral("settings_service_%1_%2").arg(s.name).arg(word)) && ok;
  }
  return ok;
}

// Steps one login form through its frames and saves a picture of each. A failed save makes the
// result false but does not stop the rest.
bool render_login(const QDir& out, ui::TNelvo2DTheme theme) {
  const QString word = QString::fromStdU16String(ui::ThemeWord(theme));
  bool ok = true;
  TUIDForm form;
  form.SetTheme(theme);
  form.ShowStateFrame();
  for (const char16_t* page :
       {u"LoginFrame", u"RegisterFrame", u"WelcomeFrame", u"inFrame", u"LogoutFrame", u"UnlockFrame"}) {
    form.SwitchFrame(page);
    settle();
    ok = review::save_png(form, out, QStringLiteral("login_%1_%2").arg(QString::fromStdU16String(page)).arg(word)) && ok;
  }
  return ok;
}

}  // namespace

// The clock goes in before the Machine is built and comes out after it is gone. The Machine lives
// inside the try block, so an exception from either render function still tears it down before the
// message is printed.
bool render_settings(const QDir& out, nelvo::ui::TNelvo2DTheme theme) {
  core::ManualClock clock;
  core::set_clock(&clock);
  review::ReviewPack pack;
  bool ok = true;
  try {
    Machine machine;
    ok = render_window(out, theme) && ok;
    ok = render_login(out, theme) && ok;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "nelvo-review: settings: %s\n", e.what());
    ok = false;
  }
  core::dispatcher().reset();
  core::set_clock(nullptr);
  return ok;
}
