// The demo program's uninstall page over a machine the real installer set
// up: the program's entry installs two applications from nginx on loopback
// into the sandbox (the wizard clicked through), then the demo program's
// windows open on the same sandbox with their own updater, and the page
// lists what the installer wrote, with Repair and Uninstall on offer.
#include <gtest/gtest.h>

#include "core/os.h"
#include "fs/fs.h"
#include "progress/transfer.h"
#include "runtime/interop/program_run.h"
#include "settings/dialogs.h"
#include "settings/frames.h"
#include "settings/window.h"
#include "suite.h"
#include "uid/uid.h"
#include "uid/uid_internal.h"

namespace nelvo::setup {
namespace {

namespace gt = platform::gui::testing;

class NoSettingsBoxes final : public settings::SettingsDialogs {
 public:
  std::vector<std::string> shown;
  int Ask(gui::Form*, ui::TInfoBoxKind, const WideString& message, const WideString&) override {
    shown.push_back("ask:" + wide_to_utf8(message));
    return 0;
  }
  void Error(gui::Form*, const WideString& message) override { shown.push_back("error:" + wide_to_utf8(message)); }
};

using SuiteOverInstall = ProgramRun;

TEST_F(SuiteOverInstall, TheUninstallPageListsWhatTheInstallerInstalled) {
  install(2);
  install(5);
  ASSERT_EQ(installed_version("plimet"), u"1.0.31");
  ASSERT_EQ(installed_version("sennio"), u"1.0.8");
  // The installer's run has ended and freed its updater: the list below
  // comes from the demo program's own.
  ASSERT_EQ(Updater, nullptr);

  core::dispatcher().set_main_thread();
  core::set_clock(&clock.manual());
  uid::tuid::credential_iterations = 1000;
  core::g_os = new core::tos();
  nelvo::fs::g_fs = new nelvo::fs::tfs(u"tester", u"pc", u"0", 2);
  uid::g_uid = new uid::tuid();
  uid::g_uid->backup_s2k_iterations = 1024;
  // No router here: the overlay counts as on line so that the registration
  // goes on at once.
  uid::g_uid->neighbours.on_line = [] { return true; };
  progress::progress_unit_initialize();
  NoSettingsBoxes boxes_shown;
  settings::SetDialogs(&boxes_shown);
  auto windows = std::make_unique<suite::SuiteWindows>();
  auto done = [&] {
    windows.reset();
    core::dispatcher().run_pending();
    settings::SetDialogs(nullptr);
    delete uid::g_uid;
    uid::g_uid = nullptr;
    delete nelvo::fs::g_fs;
    nelvo::fs::g_fs = nullptr;
    delete core::g_os;
    core::g_os = nullptr;
  };

  windows->Show();
  auto& login = windows->LoginForm();
  gt::click(login, *login.RegisterLink);
  login.RegisterEdits[0]->SetText(u"ann");
  login.RegisterEdits[1]->SetText(u"a secret");
  login.RegisterEdits[2]->SetText(u"a secret");
  gt::click(login, *login.RegisterButton);
  for (int i = 0; i < 50 && uid::g_uid->state != uid::TUIDState::signed_in; ++i) {
    uid::StoreInternals::machine_step(*uid::g_uid);
    clock.advance(500);
  }
  clock.advance(500);
  windows->Refresh();
  EXPECT_EQ(uid::g_uid->state, uid::TUIDState::signed_in);
  if (uid::g_uid->state == uid::TUIDState::signed_in) {
    login.HideForm();
    windows->OpenSettings();
    settings::TYOXSettingsForm& w = *windows->SettingsWindow();
    w.PushFrame(u"UpdateUninstallFrame");
    EXPECT_EQ(w.UninstallElements.size(), 2u);
    if (w.UninstallElements.size() == 2u) {
      auto* f = w.UpdateUninstallFrame;
      EXPECT_FALSE(f->RepairButton->enabled());
      gt::click(w, *w.UninstallElements[0].UpdateFrame);
      EXPECT_EQ(f->UninstallApp->text(), u"Nelvo Plimet");
      EXPECT_EQ(f->UninstallVersion->text(), u"1.0.31");
      EXPECT_TRUE(f->RepairButton->enabled());
      EXPECT_TRUE(f->UninstallButton->enabled());
      gt::click(w, *w.UninstallElements[1].UpdateFrame);
      EXPECT_EQ(f->UninstallApp->text(), u"Nelvo Sennio");
      EXPECT_EQ(f->UninstallVersion->text(), u"1.0.8");
    }
  }
  EXPECT_TRUE(boxes_shown.shown.empty());
  done();
}

}  // namespace
}  // namespace nelvo::setup
