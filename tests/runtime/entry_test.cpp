// The program's entry: the switch table and its order effects, the pauses on
// the driven clock, the frame list at start, the decision to run the message
// loop, the rejection of unknown application ids, and the end of the run.
#include "runtime/entry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/os.h"
#include "runtime/process.h"
#include "core/resources.h"
#include "core/util.h"
#include "fs/fs.h"
#include "platform/paths.h"
#include "runtime/units.h"
#include "setup/program.h"
#include "core/suite.h"
#include "setup/updater.h"
#include "support/sandbox.h"
#include "support/scoped_env.h"
#include "ui/kit.h"
#include "uid/uid.h"

namespace nelvo::runtime {
namespace {

using namespace setup;

namespace stdfs = std::filesystem;

// Copies the global FrameList in its own order, so a comparison checks the sequence as well as the
// content. FrameList must exist, so call this only between its set-up, by reset() or Startup, and
// its finalizing.
std::vector<std::string> frames() {
  std::vector<std::string> out;
  for (int i = 0; i < FrameList->GetCount(); ++i) out.push_back(FrameList->Get(i));
  return out;
}

// kFrameNames without the given ones.
std::vector<std::string> all_but(std::initializer_list<std::string_view> gone) {
  // The result follows kFrameNames' order whatever the order of the arguments. A name that
  // kFrameNames lacks is ignored and removes nothing.
  std::vector<std::string> out;
  for (auto name : kFrameNames) {
    if (std::find(gone.begin(), gone.end(), name) == gone.end()) out.emplace_back(name);
  }
  return out;
}

// --- reading the switches -----------------------------------------------

class CommandLine : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override {
    // The frame list and the catalogue path are globals, so they are cleared here for the tests
    // that run later in the same process.
    frame_list_unit_finalize();
    core::local_catalogue_path.clear();
  }
  // A fresh start: the full frame list, every flag clear, target 2.
  void reset() {
    // Tests call this again for each case, so the list left by the previous case goes before a new
    // one is made and filled.
    frame_list_unit_finalize();
    frame_list_unit_initialize();
    FillFrameList();
    // ReadCommandLine reports these switches through globals. Without this line a flag set by one
    // case would still be true in the next.
    SilentRun = PopupRun = ProceedRun = StartupRun = SkipWelcome = ModeChosen = false;
    // No switch in this fixture's tests names 2 as its id, so a target still at 2 shows that
    // nothing changed it.
    core::TargetAppId = 2;
    core::local_catalogue_path.clear();
    m_catalogue = (m_dir.path() / "update.xml").string();
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // before a switch refers to it.
    std::ofstream(m_catalogue) << "<software/>";
  }

  testing::TempDir m_dir;
  std::string m_catalogue;  // an existing saved catalogue
};

// One row of the switch table. The rows are filled by position and the trailing flags default to
// false, so the order of these fields matters. The autostart row ends in false, true, false,
// false, true, true: no catalogue, silent, no popup, no proceed, startup, skip_welcome.
struct SwitchCase {
  const char* what;
  std::vector<std::string> params;  // "@" stands for the saved catalogue's path
  TUpdateMode mode;
  std::uint8_t target;
  std::vector<std::string> frames;
  bool catalogue_set;  // local_catalogue_path is the saved catalogue
  bool silent = false, popup = false, proceed = false, startup = false, skip_welcome = false;
};

// Each row compares the whole outcome, so an unexpected side effect of a switch fails as well.
// Order is the main point: "+silent" before "+setup:@" drops WelcomeFrame, LicenseFrame and
// UpdateFrame, while the reverse order keeps WelcomeFrame.
TEST_F(CommandLine, SwitchesInTheirOrder) {
  const std::vector<SwitchCase> cases = {
      {"uninstall first, then a catalogue: not read as one", {"+uninstall:5", "+setup:@"}, umUninstall, 5,
       all_but({"UpdateFrame", "LicenseFrame", "NetworkErrorFrame", "UpToDateFrame"}), false},
      {"catalogue first: setup mode stays, the uninstall frames still go", {"+setup:@", "+uninstall:5"}, umSetup, 5,
       all_but({"UpdateFrame", "LicenseFrame", "NetworkErrorFrame", "UpToDateFrame"}), true},
      {"silent before the catalogue drops Welcome", {"+silent", "+setup:@"}, umSetup, 2,
       all_but({"WelcomeFrame", "LicenseFrame", "UpdateFrame"}), true, true},
      {"silent after the catalogue keeps Welcome", {"+setup:@", "+silent"}, umSetup, 2,
       all_but({"LicenseFrame", "UpdateFrame"}), true, true},
      {"silent must be the whole parameter", {"+silently"}, umSetup, 2, all_but({}), false},
      {"popup anywhere in a parameter", {"x+popupy"}, umSetup, 2, all_but({}), false, false, true},
      {"popup wins over a target in the same parameter", {"+popup+app:300"}, umSetup, 2, all_but({}), false, false,
       true},
      {"update catalogue: update mode, no Welcome", {"+update:@"}, umUpdate, 2,
       all_but({"WelcomeFrame", "LicenseFrame"}), true},
      {"repair fixes the mode before a catalogue", {"+repair:3", "+update:@"}, umRepair, 3,
       all_but({"WelcomeFrame", "LicenseFrame"}), true},
      {"background update line", {"+popup", "+silent", "+update:@", "+app:5"}, umUpdate, 5,
       all_but({"WelcomeFrame", "LicenseFrame"}), true, true, true},
      {"autostart line", {"-welcome", "+silent", "+startup"}, umSetup, 2, all_but({"LicenseFrame"}), false, true,
       false, false, true, true},
      {"proceed", {"+proceed"}, umSetup, 2, all_but({"UpdateFrame"}), false, false, false, true},
      {"the libraries row is an id", {"+app:100"}, umSetup, 100, all_but({}), false},
      {"leading zeros are still decimal", {"+repair:007"}, umRepair, 7, all_but({"LicenseFrame"}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    // The table is const and the catalogue's path is known only at run time, so the "@" is
    // replaced in a copy.
    std::vector<std::string> params = c.params;
    for (auto& p : params) {
      if (auto at = p.find('@'); at != std::string::npos) p.replace(at, 1, m_catalogue);
    }
    // The mode goes in as umSetup and is changed in place. With "+repair:3" first it becomes
    // umRepair, and a later "+update:@" sets the catalogue path but leaves the mode alone.
    TUpdateMode mode = umSetup;
    const CommandLineReading r = ReadCommandLine(params, mode);
    EXPECT_TRUE(r.rejected.empty());
    EXPECT_FALSE(r.terminate);
    EXPECT_EQ(mode, c.mode);
    EXPECT_EQ(core::TargetAppId, c.target);
    EXPECT_EQ(frames(), c.frames);
    // In the first row the catalogue follows "+uninstall:5" and is not read, so the path must stay
    // empty although the file exists.
    EXPECT_EQ(core::local_catalogue_path, c.catalogue_set ? utf8_to_wide(m_catalogue) : WideString());
    EXPECT_EQ(SilentRun, c.silent);
    EXPECT_EQ(PopupRun, c.popup);
    EXPECT_EQ(ProceedRun, c.proceed);
    EXPECT_EQ(StartupRun, c.startup);
    // Reading "-welcome" only sets this flag: the autostart row still expects WelcomeFrame in the
    // list. The frame is gone after Startup, as the administrator test checks.
    EXPECT_EQ(SkipWelcome, c.skip_welcome);
  }
}

TEST_F(CommandLine, CatalogueThatDoesNotExistTerminatesButReadingGoesOn) {
  // Three ways to have no catalogue: a path that does not exist, a switch without a colon, and a
  // colon with nothing after it.
  for (const std::string missing : {"+setup:/no/such/update.xml", "+setup", "+update:"}) {
    SCOPED_TRACE(missing);
    reset();
    TUpdateMode mode = umSetup;
    const auto r = ReadCommandLine({missing, "+app:5"}, mode);
    // A missing catalogue sets terminate and leaves rejected empty. An unknown id does the
    // opposite and also stops the reading.
    EXPECT_TRUE(r.terminate);
    EXPECT_TRUE(r.rejected.empty());
    EXPECT_EQ(core::TargetAppId, 5);  // later parameters are still read
  }
  reset();
  // Everything after the first colon is the path, colons included.
  const auto odd = m_dir.path() / "a:b.xml";
  // The file name itself holds a colon. Cutting the parameter at its last colon would give
  // "b.xml", and cutting at each colon would end the path in "a"; the test creates neither file.
  std::ofstream(odd) << "<software/>";
  TUpdateMode mode = umSetup;
  EXPECT_FALSE(ReadCommandLine({"+setup:" + odd.string()}, mode).terminate);
  EXPECT_EQ(core::local_catalogue_path, utf8_to_wide(odd.string()));
}

// The bad values cover numbers outside the table, missing numbers, signs, blanks, trailing letters
// and a value too large for 64 bits. Ids are 8 bits wide, so 257 cut down to a byte would become 1
// and has to be refused before it is narrowed.
TEST_F(CommandLine, UnknownApplicationIdsAreRejectedBeforeAnythingChanges) {
  for (const std::string bad : {"+uninstall:257", "+app:x", "+repair:", "+uninstall", "+app:9", "+app:-1",
                                "+app: 5", "+app:5x", "+repair:99999999999999999999"}) {
    SCOPED_TRACE(bad);
    reset();
    TUpdateMode mode = umSetup;
    // The bad parameter stands between two good ones, so the flags show where reading stopped:
    // PopupRun is set and SilentRun is not.
    const auto r = ReadCommandLine({"+popup", bad, "+silent"}, mode);
    EXPECT_FALSE(r.rejected.empty());
    EXPECT_NE(r.rejected.find(u"Nelvo suite"), WideString::npos);
    EXPECT_EQ(mode, umSetup);
    EXPECT_EQ(core::TargetAppId, 2);
    // Holds for "+uninstall:257" too, so the id is checked before the uninstall switch takes its
    // frames out.
    EXPECT_EQ(frames(), all_but({}));
    EXPECT_TRUE(PopupRun);    // read before the bad one
    EXPECT_FALSE(SilentRun);  // never reached
  }
}

// The check is membership, not a range: 8 and 100 are accepted while 9 between them is not. 256
// would wrap to 0, which is a listed id, so it must be refused as a full number. In "+app:1:2"
// everything after the first colon counts, and "1:2" is not a number.
TEST(ApplicationNumber, OnlyIdsOfTheTable) {
  const std::vector<std::pair<std::string, std::optional<std::uint8_t>>> cases = {
      {"+app:0", 0},         {"+app:8", 8},          {"+app:100", 100},     {"+app:9", std::nullopt},
      {"+app:255", std::nullopt}, {"+app:256", std::nullopt}, {"+app:", std::nullopt}, {"+app", std::nullopt},
      {"+app:1:2", std::nullopt}, {"+app:+1", std::nullopt},
  };
  for (const auto& [text, id] : cases) EXPECT_EQ(ParseApplicationNumber(text), id) << text;
}

// --- start-up and end ---------------------------------------------------

// Records what the entry asks of the application.
class RecordingApplication final : public EntryApplication {
 public:
  void initialize(const WideString& title) override { titles.push_back(title); }
  void register_forms() override { ++registered; }
  void create_forms_hidden() override { ++created_hidden; }
  // Returns at once, so a test that reaches the message loop does not block; the count shows
  // whether it was entered.
  int run() override {
    ++runs;
    return 0;
  }
  void terminate() override { ++terminated; }
  void show_error(const WideString& text) override { errors.push_back(text); }
  void free_forms() override { ++freed; }

  std::vector<WideString> titles;
  std::vector<WideString> errors;
  int registered = 0, created_hidden = 0, runs = 0, terminated = 0, freed = 0;
};

// A table of applications that the test fills, installed in place of the
// profile store's.
class FakeApps final : public core::AppsTable {
 public:
  struct Row {
    std::int64_t app_id, upd;
  };
  int row_count() override { return static_cast<int>(rows.size()); }
  // A row index is not checked, so callers must stay below row_count(). Rows always read as not
  // deleted, and an unknown column gives nullopt.
  std::optional<std::int64_t> field(int row, std::string_view name) override {
    if (name == "app_id") return rows[row].app_id;
    if (name == "_upd_") return rows[row].upd;
    if (name == "_del_") return 0;
    return std::nullopt;
  }
  // Only the "_upd_" column is kept; writes to other columns are dropped. Tests therefore see
  // changes through Row::upd alone.
  void set_field(int row, std::string_view name, std::int64_t value) override {
    if (name == "_upd_") rows[row].upd = value;
  }
  std::vector<Row> rows;
};

// The driven clock, noting each pause the main thread takes (the service
// threads' own short waits are not the entry's).
class PauseRecorder final : public core::Clock {
 public:
  // The constructing thread is taken as the main one, so build the recorder on the thread that
  // calls Startup.
  explicit PauseRecorder(core::ManualClock& inner) : m_inner(inner), m_main(std::this_thread::get_id()) {}
  std::uint64_t ticks() override { return m_inner.ticks(); }
  std::int64_t unix_ms() override { return m_inner.unix_ms(); }
  void sleep(std::uint32_t ms) override {
    // Pauses under 1000 ms are left out on the main thread too. The thread test comes first, so
    // only the main thread touches the vector and it needs no lock.
    if (std::this_thread::get_id() == m_main && ms >= 1000) pauses.push_back(ms);
    // The sleep is still passed on, recorded or not, so the driven clock sees the same calls as
    // without the recorder.
    m_inner.sleep(ms);
  }
  bool is_manual() const override { return true; }
  std::vector<std::uint32_t> pauses;

 private:
  core::ManualClock& m_inner;
  std::thread::id m_main;
};

class EntryRun : public ::testing::Test {
 protected:
  EntryRun() {
    m_env.set("NELVO_ROOT", m_root.str());
    m_env.set("HOME", "/home/tester");
    // XDG_DATA_HOME would move the data folder away from the place transactions() expects, and the
    // other variables could change the user the run sees.
    for (const char* v : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "NELVO_AS_ADMIN", "PKEXEC_UID"}) m_env.clear(v);
    // A fixed ordinary uid makes the tests start as a standard user even when the test process
    // runs as root.
    platform::set_effective_uid_for_tests(1000);
    // A resource pack with one folder "t" holding "a".
    m_pack = "KzR" + core::tutil::u16_to_bytes(1) + core::tutil::u32_to_bytes(1) +
             core::tutil::u32_to_bytes(core::tutil::crc32_text("t")) + core::tutil::u16_to_bytes(1) +
             core::tutil::u32_to_bytes(core::tutil::crc32_text("t\\a")) + core::tutil::u32_to_bytes(27) +
             core::tutil::u32_to_bytes(3) + "xyz";
    // The bytes before "xyz" are 3 for "KzR", then 2, 4, 4, 2, 4, 4 and 4, which makes 27: the
    // offset written in the pack, followed by the length 3. A change to this header must change
    // the offset. The registration points into m_pack, so leave the string alone while it is
    // registered.
    core::register_embedded_resource(
        "RESOURCES_BIN", {reinterpret_cast<const std::uint8_t*>(m_pack.data()), m_pack.size()});
  }
  ~EntryRun() override {
    // This body runs before the members are destroyed. m_apps and m_pack go before m_units, so the
    // table and the resource are detached here, while both still exist.
    if (core::apps_table() == &m_apps) core::set_apps_table(nullptr);
    core::unregister_embedded_resource("RESOURCES_BIN");
    platform::set_effective_uid_for_tests(std::nullopt);
  }

  stdfs::path transactions() const { return m_root.path() / "home/tester/.local/share/Nelvo/transactions"; }

  // Declaration order matters: destruction runs backwards, so m_units ends while the clock, the
  // environment and the folder are still there.
  testing::TempDir m_root;
  testing::ScopedEnv m_env;
  core::ScopedManualClock m_clock;
  runtime::UnitScope m_units;
  RecordingApplication m_app;
  FakeApps m_apps;
  std::string m_pack;
};

TEST_F(EntryRun, NoParametersNoPauseAndTheFullSetupFrameList) {
  PauseRecorder pauses(*m_clock);
  core::set_clock(&pauses);
  const StartupResult r = Startup({}, m_app);
  // The recorder is a local object, so the fixture's clock goes back before it leaves scope. This
  // also keeps EndRun's pauses out of the record.
  core::set_clock(&*m_clock);
  EXPECT_TRUE(pauses.pauses.empty());
  EXPECT_TRUE(r.run_loop);
  EXPECT_FALSE(r.rejected);
  ASSERT_NE(Updater, nullptr);
  EXPECT_FALSE(Updater->Started());  // the wizard starts it when it is made
  EXPECT_EQ(Updater->Mode, umSetup);
  EXPECT_EQ(core::TargetAppId, 2);
  EXPECT_EQ(core::RunningAppId, 0);
  // A standard user with UAC on (no "EnableLUA" in the store) keeps the UAC frame.
  EXPECT_EQ(frames(), all_but({"UpdateFrame"}));
  EXPECT_EQ(m_app.titles, std::vector<WideString>{u"Nelvo Software Update"});
  EXPECT_EQ(m_app.registered, 1);
  EXPECT_EQ(m_app.created_hidden, 0);
  EXPECT_NE(ui::ResourcePack, nullptr);
  EndRun();
  EXPECT_EQ(Updater, nullptr);
  EXPECT_EQ(ui::ResourcePack, nullptr);
}

TEST_F(EntryRun, AdministratorHasNoUacFrameAndWelcomeCanBeSkipped) {
  // The uid stays 1000 from the fixture, so this variable is what makes the run an
  // administrator's.
  m_env.set("NELVO_AS_ADMIN", "1");
  Startup({"-welcome"}, m_app);
  // With parameters the Update frame stays unless a switch drops it.
  EXPECT_EQ(frames(), all_but({"UACFrame", "WelcomeFrame"}));
  EndRun();
}

TEST_F(EntryRun, PausesRunOnTheDrivenClock) {
  const auto catalogue = m_root.path() / "saved.xml";
  std::ofstream(catalogue) << "<software/>";
  struct Case {
    std::vector<std::string> params;
    std::vector<std::uint32_t> pauses;
  };
  // The parameter pause is taken once per run, not per parameter: the rows with two switches
  // expect it once. Both orders of "+startup" and "+update" give the same pauses, so the second
  // one depends on the outcome of all the switches.
  const std::vector<Case> cases = {
      {{"+app:5"}, {kParameterPauseMs}},
      {{"+startup"}, {kParameterPauseMs}},  // setup mode: no second pause
      {{"+startup", "+update:" + catalogue.string()}, {kParameterPauseMs, kStartupUpdatePauseMs}},
      {{"+update:" + catalogue.string(), "+startup"}, {kParameterPauseMs, kStartupUpdatePauseMs}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.front() + " x" + std::to_string(c.params.size()));
    PauseRecorder pauses(*m_clock);
    core::set_clock(&pauses);
    Startup(c.params, m_app);
    core::set_clock(&*m_clock);
    EXPECT_EQ(pauses.pauses, c.pauses);
    EndRun();
  }
}

TEST_F(EntryRun, UnknownIdEndsTheRunBeforeAnyUpdaterWork) {
  // A rejected id gives exit code 2 and one error text. The forms are freed even though none were
  // registered.
  EXPECT_EQ(RunProgram({"+uninstall:257"}, m_app), 2);
  ASSERT_EQ(m_app.errors.size(), 1u);
  EXPECT_EQ(m_app.registered, 0);
  EXPECT_EQ(m_app.created_hidden, 0);
  EXPECT_EQ(m_app.runs, 0);
  EXPECT_EQ(m_app.freed, 1);
  EXPECT_EQ(Updater, nullptr);
  EXPECT_EQ(nelvo::fs::g_fs, nullptr);  // the singletons are stopped
}

TEST_F(EntryRun, MissingCatalogueTerminatesTheApplication) {
  EXPECT_EQ(RunProgram({"+setup:/no/such.xml"}, m_app), 0);
  EXPECT_EQ(m_app.terminated, 1);
  EXPECT_EQ(m_app.runs, 1);  // the loop starts and ends at once
}

TEST_F(EntryRun, WhetherTheMessageLoopRuns) {
  const auto catalogue = m_root.path() / "saved.xml";
  std::ofstream(catalogue) << "<software/>";
  const std::string update = "+update:" + catalogue.string();
  struct Case {
    const char* what;
    std::vector<std::string> params;
    std::optional<bool> app_update;  // the profile setting; unset: the default
    bool other_updater;
    bool run_loop;
    int created_hidden;
  };
  // The row that relies on the default setting comes before the rows that write app_update, since
  // all of them share one sandbox.
  const std::vector<Case> cases = {
      {"silent update, setting on by default", {"+silent", update}, std::nullopt, false, true, 1},
      {"silent update not wanted", {"+silent", update}, false, false, false, 0},
      {"a popup shows it anyway", {"+popup", "+silent", update}, false, false, true, 1},
      {"not silent: the setting does not matter", {update}, false, false, true, 0},
      {"another updater runs", {}, std::nullopt, true, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    m_app = RecordingApplication();
    // The setting must be in place before Startup decides about the loop, so the process is
    // started here by hand to write it first.
    runtime::g_process->startup();
    if (c.app_update) uid::g_uid->set_config_value("app_update", *c.app_update);
    m_apps.rows.clear();
    // A row with id 0 and a current time stands for another live updater. It is added first, so it
    // is rows[0] in the check after EndRun.
    if (c.other_updater) m_apps.rows.push_back({0, core::local_unix_seconds()});
    m_apps.rows.push_back({3, core::local_unix_seconds()});  // a running suite application does not count
    core::set_apps_table(&m_apps);
    const StartupResult r = Startup(c.params, m_app);
    EXPECT_EQ(r.run_loop, c.run_loop);
    EXPECT_EQ(m_app.created_hidden, c.created_hidden);
    // Passing other_updater on tells EndRun that the heartbeat belongs to someone else. Called
    // without it, EndRun sets the id 0 row to zero, as the unfinished run below shows.
    EndRun(r.other_updater);
    // The other updater's heartbeat outlives this run.
    if (c.other_updater) {
      EXPECT_NE(m_apps.rows[0].upd, 0);
    }
  }
}

TEST_F(EntryRun, FinishedInstallationRemovesTheTransactionFiles) {
  Startup({}, m_app);
  std::ofstream(transactions() / "update.xml") << "<software/>";
  std::ofstream(transactions() / "plimet.zip") << "zip";
  // Startup has to have written this file; otherwise its absence after EndRun would prove nothing.
  ASSERT_TRUE(stdfs::exists(transactions() / "resources.bin"));
  // Set between the two calls because Startup creates the Updater and EndRun destroys it.
  Updater->Finished = 1;
  EndRun();
  EXPECT_FALSE(stdfs::exists(transactions() / "resources.bin"));
  EXPECT_FALSE(stdfs::exists(transactions() / "update.xml"));
  EXPECT_TRUE(stdfs::exists(transactions() / "plimet.zip"));  // only those two
}

TEST_F(EntryRun, UnfinishedRunKeepsTheFilesAndClearsTheUpdaterHeartbeat) {
  Startup({}, m_app);
  // The table is installed after Startup, so its id 0 row is not taken for another updater and
  // counts as this run's own heartbeat.
  m_apps.rows = {{0, core::local_unix_seconds()}, {2, core::local_unix_seconds()}};
  core::set_apps_table(&m_apps);
  std::ofstream(transactions() / "update.xml") << "<software/>";
  EndRun();
  EXPECT_TRUE(stdfs::exists(transactions() / "resources.bin"));
  EXPECT_TRUE(stdfs::exists(transactions() / "update.xml"));
  EXPECT_EQ(m_apps.rows[0].upd, 0);
  EXPECT_NE(m_apps.rows[1].upd, 0);
}

// After the last application is removed the program folder goes, and with
// it the updater's own working files; the user's data stays.
TEST_F(EntryRun, ProgramFolderGoesOnlyWhenTheWizardSaysSo) {
  for (const bool remove : {false, true}) {
    SCOPED_TRACE(remove);
    Startup({}, m_app);
    const stdfs::path program = platform::program_folder();
    stdfs::create_directories(program / "libraries");
    std::ofstream(program / "update.exe") << "x";
    // The updater's working files, and the user's data beside them.
    std::ofstream(transactions() / "nelvo-setup") << "program";
    std::ofstream(transactions() / "update.xml") << "<software/>";
    ASSERT_TRUE(stdfs::exists(transactions() / "resources.bin"));
    const stdfs::path profile = transactions().parent_path() / "profile.db";
    std::ofstream(profile) << "db";
    // This is the only difference between the two passes, so what survives in one and not in the
    // other depends on this flag.
    RemoveProgramFolder = remove;
    EndRun();
    EXPECT_EQ(stdfs::exists(program), !remove);
    for (const char* name : {"nelvo-setup", "update.xml", "resources.bin"}) {
      EXPECT_EQ(stdfs::exists(transactions() / name), !remove) << name;
    }
    EXPECT_TRUE(stdfs::exists(profile)) << "the user's data stays";
    EXPECT_TRUE(stdfs::exists(transactions().parent_path() / "sync"));
    // Appending an empty name adds a trailing separator, and paths with and without one compare
    // unequal. ProgramFolderPath must therefore end in a separator.
    EXPECT_EQ(stdfs::path(wide_to_utf8(ProgramFolderPath)).lexically_normal(), (program / "").lexically_normal());
  }
}

}  // namespace
}  // namespace nelvo::runtime
