// The whole program, run in-process from its entry against nginx from Debian
// on loopback: a CA made with openssl, packages made with zip and signed with
// pkgsign, a NELVO_ROOT sandbox whose system store trusts them. The message
// loop is the test's own pump: it runs the main thread's queue and Qt's
// events and moves the driven clock one millisecond at a time, so the
// updater thread (sleeping on the clock in blocking mode) makes one step per
// turn while its HTTPS requests run for real. The wizard is driven with
// QTest clicks on its controls.
#pragma once

#include <QCoreApplication>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/dispatcher.h"
#include "core/os.h"
#include "runtime/process.h"
#include "core/resources.h"
#include "core/util.h"
#include "fs/fs.h"
#include "platform/firewall.h"
#include "platform/gui/application.h"
#include "platform/gui/testing.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "runtime/units.h"
#include "runtime/entry.h"
#include "setup/package.h"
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
#include "support/certs.h"
#include "support/child_process.h"
#include "support/nginx_server.h"
#include "support/sandbox.h"
#include "support/scoped_env.h"
#include "ui/infobox.h"
#include "ui/kit.h"
#include "ui/label.h"
#include "platform/error.h"
#include "support/source_paths.h"

namespace nelvo::setup {

namespace stdfs = std::filesystem;
namespace gui = platform::gui;
using namespace runtime;
using platform::Hive;
using platform::RegistryStore;
using platform::RegValue;

inline std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const stdfs::path& p, const std::string& data) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

// Boxes that record what they were asked and answer "closed".
class RecordedDialogs final : public SetupDialogs {
 public:
  std::vector<std::string> asked;
  int Ask(gui::Form*, ui::TInfoBoxKind, const WideString& message, const WideString&, int) override {
    asked.push_back("ask:" + wide_to_utf8(message));
    return -1;
  }
  void Error(gui::Form*, const WideString& message) override { asked.push_back("error:" + wide_to_utf8(message)); }
  void Warning(gui::Form*, const WideString& message) override {
    asked.push_back("warning:" + wide_to_utf8(message));
  }
};

// The applications table of other running programs: a live row keeps a
// fresh heartbeat until it is asked to quit, as a suite application does.
class LiveAppsTable final : public core::AppsTable {
 public:
  struct Row {
    std::int64_t app_id;
    bool alive;
    std::int64_t quit = 0;
  };
  std::vector<Row> rows;
  int row_count() override { return static_cast<int>(rows.size()); }
  std::optional<std::int64_t> field(int row, std::string_view name) override {
    const Row& r = rows.at(static_cast<std::size_t>(row));
    if (name == "app_id") return r.app_id;
    if (name == "_upd_") return r.alive ? core::local_unix_seconds() : 0;
    if (name == "_del_") return 0;
    if (name == "quit") return r.quit;
    if (name == "status") return 0;
    return std::nullopt;
  }
  void set_field(int row, std::string_view name, std::int64_t value) override {
    Row& r = rows.at(static_cast<std::size_t>(row));
    if (name == "quit") {
      r.quit = value;
      if (value != 0) r.alive = false;
    }
    if (name == "_upd_" && value == 0) r.alive = false;
  }
};

// The driven clock as the run sees it: the main thread's own waits pass at
// once (as on the manual clock), while a worker's wait ends only when the
// pump has moved the clock past it, so the updater makes one step per turn.
class DrivenClock final : public core::Clock {
 public:
  explicit DrivenClock(core::ManualClock& inner) : m_inner(inner), m_main(std::this_thread::get_id()) {}
  std::uint64_t ticks() override { return m_inner.ticks(); }
  std::int64_t unix_ms() override { return m_inner.unix_ms(); }
  bool is_manual() const override { return true; }
  void sleep(std::uint32_t ms) override {
    if (std::this_thread::get_id() == m_main) {
      m_inner.sleep(ms);
      return;
    }
    const std::uint64_t deadline = m_inner.ticks() + ms;
    std::unique_lock lock(m_mutex);
    m_moved.wait(lock, [&] { return !m_holding || m_inner.ticks() >= deadline; });
  }
  // Called after each move of the inner clock.
  void moved() {
    std::lock_guard lock(m_mutex);
    m_moved.notify_all();
  }
  // Workers wait for the pump while held; released, they run freely.
  void hold(bool on) {
    std::lock_guard lock(m_mutex);
    m_holding = on;
    m_moved.notify_all();
  }

 private:
  core::ManualClock& m_inner;
  std::thread::id m_main;
  std::mutex m_mutex;
  std::condition_variable m_moved;
  bool m_holding = false;
};

struct Package {
  int id;
  std::string name;
  std::string fullname;  // as written in the XML attribute
  std::string file;
  std::string version;
};

class ProgramRun;

// The platform application of a driven run: the wizard is registered and
// made as the program makes it, and `drive` stands for the message loop.
class DrivenApplication final : public EntryApplication {
 public:
  explicit DrivenApplication(ProgramRun& test) : m_test(test) {}
  void initialize(const WideString& title) override {
    ui::InitializeNelvo2D();  // as the program's application does
    gui::Application::instance().set_title(title);
  }
  void register_forms() override {
    ++registered;
    gui::Application::instance().create_form(SetupForm);
    gui::Application::instance().create_form(ui::InfoBoxForm);
  }
  void create_forms_hidden() override {
    auto& app = gui::Application::instance();
    app.create_forms();
    if (gui::Form* main = app.main_form()) main->hide();
  }
  int run() override;
  void terminate() override { gui::Application::instance().terminate(); }
  void show_error(const WideString& text) override { errors.push_back(wide_to_utf8(text)); }
  void free_forms() override {
    delete SetupForm;
    SetupForm = nullptr;
    delete ui::InfoBoxForm;
    ui::InfoBoxForm = nullptr;
    gui::Application::instance().reset();
  }

  std::function<void()> drive;
  int registered = 0;
  int runs = 0;
  bool ever_shown = false;  // the wizard's first visible show happened
  std::vector<std::string> errors;

 private:
  ProgramRun& m_test;
};

class ProgramRun : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    s_dir = std::make_unique<testing::TempDir>();
    stdfs::create_directories(s_dir->path() / "ca");
    s_ca = std::make_unique<testing::TestCa>(s_dir->path() / "ca");
    auto cert = s_ca->issue("server", {"127.0.0.1", "localhost"});
    s_server = std::make_unique<testing::NginxServer>(testing::NginxOptions{
        cert.cert, cert.key, "    location = /software/sync.php { default_type application/xml; }\n", ""});
    s_stage = s_dir->path() / "stage";
    stdfs::create_directories(s_stage);
    testing::run_checked({pkgsign(), "keygen", (s_stage / "pkg").string()});
    stdfs::create_directories(s_server->www() / "software/updates");
    make_package("update.zip", {{"Setup.exe", "#!/bin/sh\necho updater\n"}});
    make_package("libraries.zip", {{"libraries/readme.txt", "shared"}});
    make_package("plimet.zip", {{"plimet.exe", "#!/bin/sh\necho plimet 1\n"}});
    make_package("sennio.zip", {{"sennio.exe", "#!/bin/sh\necho sennio 1\n"}});
    make_package("plimet_2.zip", {{"plimet.exe", "#!/bin/sh\necho plimet 2\n"}});
    make_package("sennio_2.zip", {{"sennio.exe", "#!/bin/sh\necho sennio 2\n"}});
    write_file(s_server->www() / "software/sync.php", catalogue(first_suite()));
    // The program's resource pack, as the build packed it for the program.
    s_pack = slurp(nelvo::testing::tools_dir() / "../app/nelvo_setup_RESOURCES_BIN.bin");
  }
  static void TearDownTestSuite() {
    s_server.reset();
    s_ca.reset();
    s_dir.reset();
  }

  static std::string pkgsign() { return nelvo::testing::tools_dir().string() + "/pkgsign/pkgsign"; }
  static stdfs::path built_program() { return nelvo::testing::tools_dir() / "../app/nelvo-setup"; }

  static void make_package(const std::string& file, const std::map<std::string, std::string>& files) {
    const auto src = s_stage / (file + ".d");
    std::set<std::string> tops;
    for (const auto& [rel, content] : files) {
      write_file(src / rel, content);
      stdfs::permissions(src / rel, stdfs::perms::owner_all, stdfs::perm_options::add);
      tops.insert(rel.substr(0, rel.find('/')));
    }
    const auto served = s_server->www() / "software/updates" / file;
    std::vector<std::string> argv{"zip", "-q", "-r", "-X", served.string()};
    argv.insert(argv.end(), tops.begin(), tops.end());
    testing::run_checked(argv, src);
    testing::run_checked({pkgsign(), "sign", (s_stage / "pkg.key").string(), served.string()});
  }

  static std::vector<Package> first_suite() {
    return {{0, "update", "&lt;b&gt;Nelvo Software&lt;/b&gt; Update", "update.zip", "1.6.10"},
            {100, "libraries", "&lt;b&gt;Run-Time&lt;/b&gt; Libraries &amp; Graphics", "libraries.zip", "3.2.5"},
            {2, "plimet", "&lt;b&gt;Nelvo&lt;/b&gt; Plimet", "plimet.zip", "1.0.31"},
            {5, "sennio", "&lt;b&gt;Nelvo&lt;/b&gt; Sennio", "sennio.zip", "1.0.8"}};
  }
  static std::vector<Package> newer_suite() {
    auto pkgs = first_suite();
    pkgs[2].file = "plimet_2.zip";
    pkgs[2].version = "1.0.40";
    pkgs[3].file = "sennio_2.zip";
    pkgs[3].version = "1.0.9";
    return pkgs;
  }
  static std::string catalogue(const std::vector<Package>& pkgs) {
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<software>\n";
    for (const auto& p : pkgs) {
      const auto size = stdfs::file_size(s_server->www() / "software/updates" / p.file);
      x += "  <application id=\"" + std::to_string(p.id) + "\" name=\"" + p.name + "\" fullname=\"" + p.fullname +
           "\" version=\"" + p.version + "\" filename=\"" + p.file + "\" size=\"" + std::to_string(size) +
           "\" winsize=\"" + std::to_string(size * 2) + "\"><description>&lt;p&gt;" + p.name +
           "&lt;/p&gt;</description></application>\n";
    }
    return x + "</software>\n";
  }

  void SetUp() override {
    m_sandbox = std::make_unique<testing::TempDir>();
    const auto& root = m_sandbox->path();
    env.set("NELVO_ROOT", root.string());
    env.set("HOME", (root / "home/user").string());
    for (const char* v : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_DESKTOP_DIR", "PKEXEC_UID", "DISPLAY",
                          "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR", "NELVO_ELEVATE"}) {
      env.clear(v);
    }
    env.set("NELVO_AS_ADMIN", "1");
    // Not root, whoever runs the tests: only the sandbox's switch makes an
    // administrator.
    platform::set_effective_uid_for_tests(1000);
    stdfs::create_directories(root / "home/user/Desktop");
    set_setting(u"UpdateServer", s_server->url(""));
    set_setting(u"PackagePublicKey", slurp(s_stage / "pkg.pub"));
    set_setting(u"ExtraCAFile", s_ca->root_cert().string());
    core::register_embedded_resource(
        "RESOURCES_BIN", {reinterpret_cast<const std::uint8_t*>(s_pack.data()), s_pack.size()});
    // The program copies itself before it installs; a small stand-in keeps
    // that cheap where the copy is never run.
    m_own = root / "build/nelvo-setup";
    write_file(m_own, "#!/bin/sh\nexit 0\n");
    stdfs::permissions(m_own, stdfs::perms::owner_all);
    SetOwnProgramPath(m_own);
    SetDialogs(&boxes);
    Launcher() = [this](const stdfs::path& p) -> std::expected<void, platform::Error> {
      launched.push_back(p);
      return {};
    };
    Firewall().open_port = [](const std::string& name, int port) -> std::expected<void, platform::Error> {
      auto r = platform::open_firewall_port(name, port);
      if (!r) return std::unexpected(r.error().message);
      return {};
    };
    Firewall().authorize_application = [](const std::string& name,
                                          const stdfs::path& exe) -> std::expected<void, platform::Error> {
      auto r = platform::authorize_firewall_application(name, exe);
      if (!r) return std::unexpected(r.error().message);
      return {};
    };
    gui::Application::instance().reset();
    m_units = std::make_unique<runtime::UnitScope>();
  }

  void TearDown() override {
    if (core::apps_table() == &apps) core::set_apps_table(nullptr);
    m_units.reset();
    SetDialogs(nullptr);
    ResetLauncher();
    ResetFirewall();
    SetOwnProgramPath({});
    core::unregister_embedded_resource("RESOURCES_BIN");
    platform::set_effective_uid_for_tests(std::nullopt);
    gui::Application::instance().reset();
  }

  void set_setting(std::u16string_view name, const std::string& value) {
    auto opened = RegistryStore::open(Hive::local_machine);
    ASSERT_TRUE(opened);
    ASSERT_TRUE(RegistryStore(opened->file(), false).set_value(kSettingsKey, name,
                                                               RegValue::of_string(utf8_to_wide(value))));
  }
  void set_uac(bool on) {
    auto opened = RegistryStore::open(Hive::local_machine);
    ASSERT_TRUE(RegistryStore(opened->file(), false)
                    .set_value(u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System", u"EnableLUA",
                               RegValue::of_integer(on ? 1 : 0)));
  }
  std::optional<RegValue> value(std::u16string_view key, std::u16string_view name) {
    auto store = RegistryStore::open(Hive::local_machine);
    if (!store) return std::nullopt;
    auto v = store->value(key, name);
    return v ? *v : std::nullopt;
  }
  bool key_exists(std::u16string_view key) {
    auto store = RegistryStore::open(Hive::local_machine);
    auto r = store ? store->key_exists(key) : std::expected<bool, platform::Error>(false);
    return r && *r;
  }
  WideString installed_version(const std::string& key) {
    auto v = value(u"Software\\Nelvo\\" + utf8_to_wide(key), u"version");
    return v ? v->text : WideString();
  }

  stdfs::path program() const { return platform::program_folder(); }
  stdfs::path user_transactions() const {
    return platform::rooted(m_sandbox->path() / "home/user") / ".local/share/Nelvo/transactions";
  }
  stdfs::path admin_transactions() const { return m_sandbox->path() / "var/lib/Nelvo/transactions"; }

  // Runs the program with `params`; `drive` is the message loop.
  int run(const std::vector<std::string>& params, std::function<void()> drive = {}) {
    if (app) {
      // A later run is a new process: the units start afresh. The earlier
      // one's heartbeat in the apps table has aged past the running limit,
      // as it has when a user starts the program again.
      m_units.reset();
      clock.advance(static_cast<std::uint64_t>(core::kHeartbeatSeconds) * 1000);
      m_units = std::make_unique<runtime::UnitScope>();
    }
    app = std::make_unique<DrivenApplication>(*this);
    app->drive = std::move(drive);
    return RunProgram(params, *app);
  }

  // --- the pump -----------------------------------------------------------

  // One turn: the main thread's queue, Qt's events, one millisecond.
  void turn() {
    core::dispatcher().run_pending();
    QCoreApplication::processEvents();
    if (SetupForm != nullptr && SetupForm->WasShown) app->ever_shown = true;
    clock.advance(1);
    driven.moved();
  }
  // Turns until `done` holds or the program was told to end; false when
  // neither came within `limit` turns.
  bool pump_until(const std::function<bool()>& done, int limit = 200000) {
    for (int i = 0; i < limit; ++i) {
      core::dispatcher().run_pending();
      QCoreApplication::processEvents();
      if (done()) return true;
      if (gui::Application::instance().terminated()) return done();
      turn();
    }
    return false;
  }
  // Lets animations end (their longest runs well under a second).
  void settle() {
    for (int i = 0; i < 1000 && !gui::Application::instance().terminated(); ++i) turn();
  }
  std::string entry() const { return SetupForm != nullptr ? SetupForm->CurrentEntry() : std::string(); }
  bool terminated() const { return gui::Application::instance().terminated(); }

  // Waits for `name` on `frame`, with the right arrow shown, and clicks it.
  void next_from(const std::string& name) {
    ASSERT_TRUE(pump_until([&] { return entry() == name && SetupForm->Styler()->RightArrowShown(); }))
        << "waiting on " << name << ", at " << entry() << "; " << (Updater ? Updater->LastError() : "");
    settle();
    gui::testing::click(*SetupForm, *SetupForm->Styler()->RightArrow());
    settle();
  }
  void click(const gui::Control& c) {
    gui::testing::click(*SetupForm, c);
    settle();
  }
  // Waits for the ThankYou frame and clicks Finish.
  void finish() {
    ASSERT_TRUE(pump_until([&] { return entry() == "ThankYouFrame"; }))
        << "at " << entry() << "; " << (Updater ? Updater->LastError() : "");
    settle();
    ASSERT_TRUE(SetupForm->ThankYouFrame->ThankYouButton->visible());
    gui::testing::click(*SetupForm, *SetupForm->ThankYouFrame->ThankYouButton);
    EXPECT_TRUE(pump_until([&] { return terminated(); }));
  }

  // Installs `id` through the wizard as the administrator.
  void install(std::uint8_t id) {
    std::vector<std::string> params;
    if (id != 2) params.push_back("+app:" + std::to_string(id));
    ASSERT_EQ(run(params, [&] {
                next_from("WelcomeFrame");
                // With a parameter the Update frame stays in the list.
                if (entry() == "UpdateFrame") next_from("UpdateFrame");
                ASSERT_EQ(entry(), "LicenseFrame");
                click(*SetupForm->LicenseFrame->LicenseStepCheckBox);
                next_from("LicenseFrame");
                finish();
              }),
              0);
  }

  testing::ScopedEnv env;
  gui::testing::GuiClock clock;
  DrivenClock driven{clock.manual()};
  LiveAppsTable apps;
  RecordedDialogs boxes;
  std::vector<stdfs::path> launched;
  std::unique_ptr<DrivenApplication> app;
  std::unique_ptr<testing::TempDir> m_sandbox;
  stdfs::path m_own;
  std::unique_ptr<runtime::UnitScope> m_units;

  static inline std::unique_ptr<testing::TempDir> s_dir;
  static inline std::unique_ptr<testing::TestCa> s_ca;
  static inline std::unique_ptr<testing::NginxServer> s_server;
  static inline stdfs::path s_stage;
  static inline std::string s_pack;
};

inline int DrivenApplication::run() {
  ++runs;
  auto& a = gui::Application::instance();
  a.create_forms();
  if (a.terminated()) return 0;
  // From here on the updater's waits end only as the pump moves the clock.
  m_test.driven.hold(true);
  core::set_clock(&m_test.driven);
  // As the platform's loop does: the main form is shown (a silent wizard
  // hides itself again at once).
  if (gui::Form* main = a.main_form()) main->show();
  if (drive) drive();
  // Whatever the drive left, the run ends now; waiting workers go on.
  core::set_clock(&m_test.clock.manual());
  m_test.driven.hold(false);
  return 0;
}

// Waits (on inotify, not on time) until `file` exists in its folder, which
// must exist; false after `guard_ms` without it.
inline bool wait_for_file(const stdfs::path& file, int guard_ms) {
  const int fd = ::inotify_init1(IN_CLOEXEC);
  if (fd < 0) return false;
  ::inotify_add_watch(fd, file.parent_path().c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE);
  bool found = stdfs::exists(file);
  while (!found) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, guard_ms) <= 0) break;
    char buffer[4096];
    (void)::read(fd, buffer, sizeof buffer);
    found = stdfs::exists(file);
  }
  ::close(fd);
  return found;
}

}  // namespace nelvo::setup
