// The shared fixture of the wizard tests: a NELVO_ROOT sandbox with the
// services the wizard uses (tos, tfs, the profile store), an applications
// table the test fills with heartbeats, the updater on the fake machine of
// the updater tests (its steps run by the test on the main thread), message
// boxes that answer from a queue, and the driven clock. Every node made by a
// test must be freed by its end.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/os.h"
#include "core/util.h"
#include "fs/fs.h"
#include "platform/gui/application.h"
#include "platform/gui/object.h"
#include "platform/gui/testing.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "setup/fake_host.h"
#include "setup/program.h"
#include "core/suite.h"
#include "setup/updater.h"
#include "setup/wizard/chrome.h"
#include "setup/wizard/dialogs.h"
#include "setup/wizard/frames.h"
#include "setup/wizard/services.h"
#include "setup/wizard/thank_you.h"
#include "setup/wizard/update_list.h"
#include "setup/wizard/window.h"
#include "support/sandbox.h"
#include "support/scoped_env.h"
#include "ui/kit.h"
#include "uid/uid.h"
#include "platform/error.h"

namespace nelvo::setup {

namespace stdfs = std::filesystem;

// Boxes that answer from a queue and record what they were asked.
class QueuedDialogs final : public SetupDialogs {
 public:
  // Taken from the front, one for each question, so tests push the answers in the order in which
  // they expect to be asked.
  std::deque<int> answers;
  std::vector<std::string> asked;  // "ask:", "error:" or "warning:" + text
  int Ask(gui::Form*, ui::TInfoBoxKind, const WideString& message, const WideString&, int) override {
    asked.push_back("ask:" + wide_to_utf8(message));
    // An unexpected question does not block the test: it gets the same -1 as a box closed without
    // a choice, and can still be found in `asked`.
    if (answers.empty()) return -1;
    const int a = answers.front();
    answers.pop_front();
    return a;
  }
  // Errors and warnings are only recorded; they use up no queued answer.
  void Error(gui::Form*, const WideString& message) override { asked.push_back("error:" + wide_to_utf8(message)); }
  void Warning(gui::Form*, const WideString& message) override {
    asked.push_back("warning:" + wide_to_utf8(message));
  }
};

// The applications table with the rows a test gives: (app_id, heartbeat
// fresh?).
class FakeAppsTable final : public core::AppsTable {
 public:
  struct Row {
    std::int64_t app_id;
    std::int64_t upd;
    std::int64_t quit = 0;
  };
  std::vector<Row> rows;
  void add(std::int64_t id, bool fresh) {
    // A fresh heartbeat is the current time in seconds. A stale one is 0, so old that no
    // reasonable limit accepts it.
    rows.push_back({id, fresh ? core::local_unix_seconds() : 0});
  }
  int row_count() override { return static_cast<int>(rows.size()); }
  std::optional<std::int64_t> field(int row, std::string_view name) override {
    // at() throws on a row out of range, which ends the test instead of reading stray memory.
    const Row& r = rows.at(static_cast<std::size_t>(row));
    if (name == "app_id") return r.app_id;
    if (name == "_upd_") return r.upd;
    // This column and "status" read as 0 whatever is written to them, as set_field() stores only
    // "quit" and "_upd_".
    if (name == "_del_") return 0;
    if (name == "quit") return r.quit;
    if (name == "status") return 0;
    // An unknown column gives no value, which a caller can tell from a stored 0.
    return std::nullopt;
  }
  void set_field(int row, std::string_view name, std::int64_t value) override {
    Row& r = rows.at(static_cast<std::size_t>(row));
    if (name == "quit") r.quit = value;
    if (name == "_upd_") r.upd = value;
  }
};

// Reads in binary so that the bytes come back unchanged. A file that cannot be opened gives an
// empty string, so a test that cares must check separately that it exists.
inline std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A catalogue entry and its package.
struct Pkg {
  // Also decides what serve() packs: 0 gives the updater, 100 the libraries, anything else an
  // application.
  int id;
  std::string name;
  std::string version;
  std::string fullname;
  // Goes into the XML as it stands, so it must be well formed; brackets meant as text have to be
  // given as entities.
  std::string description = "<p>What is new</p>";
};

class WizardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The environment comes first, so that the services made below start inside the sandbox and
    // not in the real home directory.
    env.set("NELVO_ROOT", dir.str());
    env.set("HOME", (dir.path() / "home/tester").string());
    env.clear("XDG_DATA_HOME");
    env.clear("XDG_CONFIG_HOME");
    env.clear("NELVO_AS_ADMIN");
    env.clear("PKEXEC_UID");
    // An ordinary user by default, whoever really runs the tests.
    platform::set_effective_uid_for_tests(1000);
    ui::InitializeNelvo2D();
    // Taken after the kit is initialised, so nodes that the kit itself keeps are not counted
    // against the test.
    live_before = gui::Object::live_count();
    core::g_os = new core::tos();
    nelvo::fs::g_fs = new nelvo::fs::tfs(u"tester", u"host", u"0000000000000000", 0);
    uid::g_uid = new uid::tuid();
    uid::g_uid->Start();
    while (!uid::g_uid->ready) core::sleep_ms(1);
    core::set_apps_table(&apps);
    // The list is filled before any form exists, which lets a test remove entries ahead of
    // show_form().
    frame_list_unit_initialize();
    FillFrameList();
    // These are globals of the whole process; a value left by an earlier test would change how the
    // form behaves.
    SilentRun = PopupRun = ProceedRun = StartupRun = SkipWelcome = ModeChosen = RemoveProgramFolder = false;
    core::TargetAppId = 2;
    core::RunningAppId = 0;
    core::local_catalogue_path.clear();
    host = std::make_unique<testing::FakeHost>(dir.path());
    // No thread is started: run_updater() performs the steps on the test's own thread, which makes
    // their order repeatable.
    StartUpdaterThread = false;
    SetDialogs(&boxes);
    own_program = dir.path() / "build/nelvo-setup";
    stdfs::create_directories(own_program.parent_path());
    // The temporary stream closes at the end of the statement, so the script is complete on disk
    // before its path is handed on.
    std::ofstream(own_program) << "#!/bin/sh\nexit 0\n";
    SetOwnProgramPath(own_program);
    // The firewall and the launcher are replaced by recorders, so no test touches the machine; the
    // calls are kept in the order they came. `firewall_fails` is read on each call, so a test may
    // set it at any time, and it affects only this function, not the one for applications.
    Firewall().open_port = [this](const std::string& name, int port) -> std::expected<void, platform::Error> {
      firewall_calls.push_back("port " + name + " " + std::to_string(port));
      if (firewall_fails) return std::unexpected(std::string("no firewall"));
      return {};
    };
    Firewall().authorize_application = [this](const std::string& name,
                                              const stdfs::path& exe) -> std::expected<void, platform::Error> {
      firewall_calls.push_back("app " + name + " " + exe.string());
      return {};
    };
    Launcher() = [this](const stdfs::path& p) -> std::expected<void, platform::Error> {
      launched.push_back(p);
      return {};
    };
    gui::Application::instance().reset();
  }

  void TearDown() override {
    // The form goes first, while the updater and the services it works with still exist.
    delete SetupForm;
    SetupForm = nullptr;
    if (Updater != nullptr) {
      delete Updater;
      Updater = nullptr;
    }
    // From here the replaced hooks go back to their defaults, since they outlive the fixture.
    SetDialogs(nullptr);
    ResetFirewall();
    ResetLauncher();
    SetOwnProgramPath({});
    StartUpdaterThread = true;
    frame_list_unit_finalize();
    core::set_apps_table(nullptr);
    // The thread is told to stop and then waited for; deleting the object while it still runs
    // would pull its data away.
    uid::g_uid->Terminate();
    uid::g_uid->WaitFor();
    delete uid::g_uid;
    uid::g_uid = nullptr;
    delete nelvo::fs::g_fs;
    nelvo::fs::g_fs = nullptr;
    delete core::g_os;
    core::g_os = nullptr;
    gui::Application::instance().reset();
    // Checked once everything the fixture owns is gone, so any surplus is a node that the test
    // itself failed to free.
    EXPECT_EQ(gui::Object::live_count(), live_before) << "nodes left alive";
    platform::set_effective_uid_for_tests(std::nullopt);
  }

  // Publishes a catalogue of `pkgs` and a signed package for each (2000
  // bytes; the application packages hold "<name>.exe").
  void serve(const std::vector<Pkg>& pkgs) {
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<software>\n";
    for (const auto& p : pkgs) {
      x += "<application id=\"" + std::to_string(p.id) + "\" name=\"" + p.name + "\" fullname=\"" +
           testing::escape_xml_attribute(p.fullname) + "\" version=\"" + p.version + "\" filename=\"" + p.name +
           ".zip\" size=\"2000\" winsize=\"100\"><description>" + p.description +
           "</description></application>\n";
      std::vector<testing::FakeEntry> entries;
      // The contents depend on the id and not on the name. An application's file holds its
      // version, as in "app 2.0.0", so a test can tell which release was installed.
      if (p.id == 0) entries = {{"Setup.exe", false, {{"Setup.exe", "updater"}}}};
      else if (p.id == 100) entries = {{"libraries", true, {{"libraries/a.so", "lib"}}}};
      else entries = {{p.name + ".exe", false, {{p.name + ".exe", "app " + p.version}}}};
      // The 2000 bytes match the size announced in the catalogue entry; change both together.
      host->publish(p.name + ".zip", std::string(2000, 'p'), std::move(entries));
    }
    // A second call replaces the catalogue, which lets a test publish a newer one midway.
    host->server.replies["/software/sync.php"] = {200, x + "</software>\n"};
  }
  static std::vector<Pkg> suite(const std::string& version = "1.2.3") {
    // Id 2 is the target that SetUp chooses, so a plain setup run finds its application here.
    return {{0, "update", version, "<b>Nelvo Software</b> Update"},
            {100, "libraries", version, "Libraries"},
            {2, "plimet", version, "<b>Nelvo</b> Plimet"}};
  }

  // The updater in `mode` on the fake machine.
  TNelvoUpdate& make_updater(TUpdateMode mode) {
    // The pointer is overwritten, so an earlier updater must be deleted first. The host is only
    // borrowed and stays alive until after TearDown.
    Updater = new TNelvoUpdate(host.get());
    Updater->Mode = mode;
    return *Updater;
  }
  TSetupForm& make_form() {
    // A test that needs another mode must call make_updater() before this.
    if (Updater == nullptr) make_updater(umSetup);
    CreateSetupForm();
    return *SetupForm;
  }
  // The first visible show.
  TSetupForm& show_form() {
    TSetupForm& f = make_form();
    f.ShowForm();
    // Carries out what is due right after the show. Tests that count time have to allow for this
    // millisecond.
    clock.advance(1);
    return f;
  }
  std::vector<std::string> frames() const {
    std::vector<std::string> out;
    for (int i = 0; i < FrameList->GetCount(); ++i) out.push_back(FrameList->Get(i));
    return out;
  }
  // Runs the updater's steps until it is idle again.
  void run_updater(int limit = 1000) {
    // The limit keeps an updater that never comes to rest from hanging the test.
    for (int i = 0; i < limit; ++i) {
      if (!Updater->RunStep()) return;
      // The first step is exempt because the updater may still be in one of these two states just
      // after it starts, and stopping there would end the run before any work was done.
      if (i > 0 && (Updater->GetState() == usIdle || Updater->GetState() == usCheck)) return;
    }
  }
  // The system store, writable whatever the process counts as.
  static platform::RegistryStore system_store() {
    auto opened = platform::RegistryStore::open(platform::Hive::local_machine);
    return platform::RegistryStore(opened->file(), false);
  }
  static void set_installed(const std::string& key, const std::string& version = "1.0.0") {
    ASSERT_TRUE(system_store().set_value(u"Software\\Nelvo\\" + utf8_to_wide(key), u"version",
                                         platform::RegValue::of_string(utf8_to_wide(version))));
  }
  static bool key_exists(const std::u16string& key) {
    // A failed lookup counts as a missing key.
    auto r = system_store().key_exists(key);
    return r && *r;
  }
  static void set_uac(bool on) {
    // EnableLUA is the Windows setting that turns User Account Control on or off.
    ASSERT_TRUE(system_store().set_value(u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System",
                                         u"EnableLUA", platform::RegValue::of_integer(on ? 1 : 0)));
  }
  bool terminated() const { return gui::Application::instance().terminated(); }
  // Needs a form, so call make_form() or show_form() first.
  std::string caption() const { return wide_to_utf8(SetupForm->Styler()->GetCaption()); }
  stdfs::path transactions() const { return stdfs::path(wide_to_utf8(nelvo::fs::g_fs->transactions_folder())); }
  stdfs::path program() const { return stdfs::path(wide_to_utf8(nelvo::fs::g_fs->program_folder())); }

  // Declared first and therefore destroyed last, after the host that works inside this directory.
  testing::TempDir dir;
  testing::ScopedEnv env;
  gui::testing::GuiClock clock;
  FakeAppsTable apps;
  QueuedDialogs boxes;
  std::unique_ptr<testing::FakeHost> host;
  stdfs::path own_program;
  std::vector<std::string> firewall_calls;
  bool firewall_fails = false;
  std::vector<stdfs::path> launched;
  std::int64_t live_before = 0;
};

}  // namespace nelvo::setup
