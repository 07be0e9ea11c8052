/*
 * Tests what the wizard does on entering its Install frame: relaunch itself elevated, start a
 * plain copy, install in this process, or uninstall. Two tests call pure functions that build the
 * relaunch parameters and trim the catalogue; the others prepare files, store keys, environment
 * variables and globals such as TargetAppId, build the form, and jump to a frame. The jump runs
 * the frame's action before it returns, so whatever the action reads has to be in place
 * beforehand, and results are checked straight after. The fixtures stack: InstallFrameTest adds a
 * script in place of the elevation command, and UninstallTest adds an administrator's run over a
 * populated machine.
 */
#include "setup/wizard/entry_actions.h"

#include <sys/stat.h>

#include <map>
#include <set>
#include <sstream>

#include "platform/firewall.h"
#include "wizard_fixture.h"

namespace nelvo::setup {
namespace {

using Names = std::vector<std::string>;

// The id 5 and the catalogue path are the same in each row, so the rows differ by mode and startup
// alone. An uninstallation passes no catalogue path, while a repair hands it over with +update:
// just as an update does.
TEST(RelaunchParameters, EachModeContinuesTheSameJob) {
  const WideString x = u"/t/update.xml";
  struct Case {
    TUpdateMode mode;
    bool startup;
    std::string elevated, plain;
  };
  // Only an update reacts to startup: with true its elevated line gains -welcome, with false it
  // equals the plain line. The two setup rows expect the same text either way, and
  // PlainParameters() is not given startup at all.
  const Case cases[] = {
      {umUninstall, false, "-welcome +proceed +uninstall:5", "-welcome \"+uninstall:5\""},
      {umSetup, false, "-welcome +app:5 +proceed \"+setup:/t/update.xml\"", "+app:5 \"+setup:/t/update.xml\""},
      {umSetup, true, "-welcome +app:5 +proceed \"+setup:/t/update.xml\"", "+app:5 \"+setup:/t/update.xml\""},
      {umUpdate, true, "-welcome +app:5 +proceed \"+update:/t/update.xml\"",
       "+app:5 +proceed \"+update:/t/update.xml\""},
      {umUpdate, false, "+app:5 +proceed \"+update:/t/update.xml\"", "+app:5 +proceed \"+update:/t/update.xml\""},
      {umRepair, false, "+repair:5 +proceed \"+update:/t/update.xml\"",
       "+repair:5 +proceed \"+update:/t/update.xml\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wide_to_utf8(ElevatedParameters(c.mode, 5, c.startup, x)), c.elevated) << int(c.mode);
    EXPECT_EQ(wide_to_utf8(PlainParameters(c.mode, 5, x)), c.plain) << int(c.mode);
  }
}

// The trimmed text is read back through CatalogueDocument and compared by id, so differences in
// spacing or layout do not matter. For example, leaving out 2 and 5 from a catalogue of 0, 2 and 5
// must leave an entry list of just 0.
TEST(CatalogueWithoutTest, TakesOutOnlyTheNamedApplications) {
  const std::string app2 = R"(<application id="2" name="plimet" version="2" size="9"><description>a</description></application>)";
  const std::string app5 = R"(<application id="5" name="sennio" version="2" size="9"><description>b</description></application>)";
  const std::string app0 = R"(<application id="0" name="update" version="2" size="9"><description>c</description></application>)";
  struct Case {
    std::string text;
    std::set<std::uint8_t> left_out;
    std::vector<std::uint8_t> ids;  // what the updater reads afterwards
  };
  // The third text nests one software element in another and puts application 5 after the outer
  // one closes, so taking out 2 has to reach the inner level and still yield 0 and 5 in that
  // order. The last row shows that an empty set removes nothing.
  const Case cases[] = {
      {"<software>" + app0 + app2 + app5 + "</software>", {5}, {0, 2}},
      {"<software>" + app0 + app2 + app5 + "</software>", {2, 5}, {0}},
      {"<software>" + app0 + "<software>" + app2 + "</software></software>" + app5, {2}, {0, 5}},
      {"<software>" + app2 + "</software>", {}, {2}},
  };
  for (const Case& c : cases) {
    const auto out = CatalogueWithout(c.text, c.left_out);
    // This has to be an ASSERT, since the result is dereferenced in the lines that follow.
    ASSERT_TRUE(out) << c.text;
    CatalogueDocument doc;
    // load() reports success with a value that tests false, the reverse of read_entries() below.
    ASSERT_FALSE(doc.load(*out)) << *out;
    ApplicationList entries;
    ASSERT_TRUE(doc.read_entries(entries));
    std::vector<std::uint8_t> ids;
    for (const auto& e : entries) ids.push_back(e->id);
    EXPECT_EQ(ids, c.ids) << c.text;
  }
  // Both inputs give no result rather than a partial text: the first breaks off inside a tag, and
  // the second is complete but carries a document type declaration with an entity.
  EXPECT_FALSE(CatalogueWithout("<software><application", {2}));
  EXPECT_FALSE(CatalogueWithout("<!DOCTYPE x [<!ENTITY a \"b\">]><software/>", {2}));
}

// NELVO_ELEVATE points to a script in the test's own folder. Because the script writes args_file
// before it does anything else, the existence of that file tells a test whether elevation was
// attempted.
class InstallFrameTest : public WizardTest {
 protected:
  void SetUp() override {
    WizardTest::SetUp();
    args_file = dir.path() / "elevate.args";
    elevate = dir.path() / "elevate.sh";
    // Both paths must be set by now: the script is written to one and has the other built into its
    // text.
    write_elevate(0);
    env.set("NELVO_ELEVATE", elevate.string());
  }
  // The stand-in for the elevation command: records its arguments, then
  // runs them (the copy, with NELVO_AS_ADMIN=1 in the sandbox), or refuses
  // with `refuse` as pkexec does.
  void write_elevate(int refuse) {
    // The printf format repeats for each argument, which gives one line per argument for
    // recorded() to split. The record is made before a refusal, so args_file exists in both cases.
    // With exec the script's process becomes the command, whose exit status is then the one the
    // wizard sees. The stream is a temporary, so the file is closed at the end of this statement,
    // before anything tries to run it.
    std::ofstream(elevate) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << args_file.string() << "'\n"
                           << (refuse ? "exit " + std::to_string(refuse) + "\n" : "exec \"$@\"\n");
    // A newly created file has no execute permission, and without it the script could not be
    // started.
    stdfs::permissions(elevate, stdfs::perms::owner_all);
  }
  // Splitting on line ends relies on no argument holding a newline; one that did would come back
  // as two entries.
  Names recorded() const {
    Names out;
    std::istringstream in(slurp(args_file));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  stdfs::path args_file;
  stdfs::path elevate;
};

// Follows the relaunch from start to end: the program is copied to the transactions folder, the
// elevation command is started on that copy, and this process hides its window and terminates
// without asking anything.
TEST_F(InstallFrameTest, StandardUserWithUacRelaunchesTheCopyElevatedAndEnds) {
  RemoveFrame("UpdateFrame");
  TSetupForm& f = show_form();
  f.JumpToFrame("InstallFrame");
  const stdfs::path copy = transactions() / "nelvo-setup";
  ASSERT_TRUE(stdfs::exists(copy));
  EXPECT_EQ(slurp(copy), slurp(own_program));
  // Only this user may run or change the copy.
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const Names args = recorded();
  // Six is the env at the front plus the five entries compared as the tail below; the check also
  // keeps args.end() - 5 inside the list.
  ASSERT_GE(args.size(), 6u);
  EXPECT_EQ(args.front(), "env");
  // The variables for env are searched for rather than compared by position, so their order and
  // number may change without breaking the test.
  EXPECT_NE(std::find(args.begin(), args.end(), "NELVO_ROOT=" + dir.str()), args.end());
  EXPECT_NE(std::find(args.begin(), args.end(), "NELVO_AS_ADMIN=1"), args.end());
  // The last five entries are the program to run and its four parameters. The +setup: parameter
  // arrives as one argument without the quotes that ElevatedParameters() puts around it.
  const Names tail(args.end() - 5, args.end());
  EXPECT_EQ(tail, (Names{copy.string(), "-welcome", "+app:2", "+proceed",
                         "+setup:" + (transactions() / "update.xml").string()}));
  EXPECT_EQ(wide_to_utf8(f.InstallFrame->InstallerStepStatus->text()), "Authorizing...");
  EXPECT_FLOAT_EQ(f.InstallFrame->InstallProgress->EndValue, 100);
  EXPECT_FALSE(f.visible());
  EXPECT_TRUE(terminated());
  EXPECT_TRUE(boxes.asked.empty());
}

// The elevated copy removes applications in its own data folder; this
// user's working files (the copy, the resource pack, the catalogue) go once
// no application is left in the system store, and the user's data stays.
struct AfterElevation {
  const char* name;
  TUpdateMode mode;
  // A null pointer means that no application is left. That alone does not decide the expected
  // result: with nothing left, an uninstallation removes the transactions folder but a setup keeps
  // it.
  const char* left;  // what the elevated copy left installed
  bool removed;
};

class ElevatedRunEndTest : public InstallFrameTest, public ::testing::WithParamInterface<AfterElevation> {};

// The store is filled before the wizard runs, as if the elevated copy had already finished. The
// wizard then has to judge by the mode and by what is installed, without counting the updater or
// the libraries.
TEST_P(ElevatedRunEndTest, TheWaitingWizardRemovesItsWorkingFilesOnlyWhenTheLastApplicationIsGone) {
  const AfterElevation& c = GetParam();
  if (c.left != nullptr) set_installed(c.left);
  set_installed("update");  // the updater and the libraries are no applications
  set_installed("libraries");
  stdfs::create_directories(program());
  std::ofstream(program() / "resources.bin") << "pack";
  // The data folder is taken to be two levels above the transactions folder. A file placed there
  // shows that the clean-up stops short of the user's own data.
  const stdfs::path data = transactions().parent_path().parent_path();
  std::ofstream(data / "profile.db") << "the user's profile";
  RemoveFrame("UpdateFrame");
  make_updater(c.mode);
  TSetupForm& f = show_form();
  f.JumpToFrame("InstallFrame");
  // Confirms that the elevation command ran; without that, the checks below would say nothing
  // about the end of an elevated run.
  ASSERT_TRUE(stdfs::exists(args_file));
  ASSERT_TRUE(terminated());
  EXPECT_EQ(gui::Application::instance().exit_code(), 0);
  EXPECT_TRUE(boxes.asked.empty());
  EXPECT_EQ(stdfs::exists(transactions()), !c.removed);
  EXPECT_EQ(slurp(data / "profile.db"), "the user's profile");
  // The pack in the program folder stays in each case, even when the transactions folder goes.
  EXPECT_TRUE(stdfs::exists(program() / "resources.bin"));
}

// The last argument names the tests after the rows. GoogleTest needs these names to be unique and
// made of letters, digits and underscores, so a new row must keep to that.
INSTANTIATE_TEST_SUITE_P(Cases, ElevatedRunEndTest,
                         ::testing::Values(AfterElevation{"UninstallWithSennioLeft", umUninstall, "sennio", false},
                                           AfterElevation{"UninstallOfTheLast", umUninstall, nullptr, true},
                                           AfterElevation{"SetupThatInstalledNothing", umSetup, nullptr, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The ticks reach the elevated copy through the catalogue file, not through parameters: the wizard
// rewrites update.xml before relaunching. Application 5 is unticked and goes, 2 is ticked and
// stays, and 0, the updater, stays although it has no tick entry.
TEST_F(InstallFrameTest, TheRelaunchedUpdateInstallsOnlyWhatIsTicked) {
  core::TargetAppId = 2;
  make_updater(umUpdate);
  TSetupForm& f = show_form();
  stdfs::create_directories(transactions());
  // The file is written before the jump because the Install action trims it in place, and the
  // relaunched copy is given this same path.
  std::ofstream(transactions() / "update.xml")
      << "<?xml version=\"1.0\"?><software>"
         "<application id=\"0\" name=\"update\" version=\"2.0.0\" size=\"9\"><description>u</description></application>"
         "<application id=\"2\" name=\"plimet\" version=\"2.0.0\" size=\"9\"><description>p</description></application>"
         "<application id=\"5\" name=\"sennio\" version=\"2.0.0\" size=\"9\"><description>s</description></application>"
         "</software>";
  f.UpdateTicks = {{2, true}, {5, false}};
  f.JumpToFrame("InstallFrame");
  const Names args = recorded();
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(args.back(), "+update:" + (transactions() / "update.xml").string());
  CatalogueDocument doc;
  ASSERT_FALSE(doc.load(slurp(transactions() / "update.xml")));
  ApplicationList entries;
  ASSERT_TRUE(doc.read_entries(entries));
  std::vector<int> ids;
  for (const auto& e : entries) ids.push_back(e->id);
  EXPECT_EQ(ids, (std::vector<int>{0, 2}));
  EXPECT_TRUE(terminated());
}

TEST_F(InstallFrameTest, RefusedElevationShowsTheErrorBoxAndFails) {
  // Replaces the script from SetUp(), so it must come before the jump. The command does start here
  // and then exits with 126, unlike in the next test, where it cannot start at all.
  write_elevate(126);
  RemoveFrame("UpdateFrame");
  TSetupForm& f = show_form();
  f.JumpToFrame("InstallFrame");
  // The record shows that the command ran and refused, rather than failing to start.
  EXPECT_TRUE(stdfs::exists(args_file));
  EXPECT_TRUE(terminated());
  EXPECT_EQ(gui::Application::instance().exit_code(), 1);
  ASSERT_EQ(boxes.asked.size(), 1u);
  EXPECT_TRUE(boxes.asked[0].starts_with("error:")) << boxes.asked[0];
  EXPECT_NE(boxes.asked[0].find("refused"), std::string::npos) << boxes.asked[0];
}

TEST_F(InstallFrameTest, ElevatorThatCannotStartShowsTheErrorBox) {
  // Nothing exists at this path, so the start itself fails. The user must see the same outcome as
  // for a refusal: one error box and exit code 1.
  env.set("NELVO_ELEVATE", (transactions() / "no-such-elevator").string());
  RemoveFrame("UpdateFrame");
  TSetupForm& f = show_form();
  f.JumpToFrame("InstallFrame");
  EXPECT_TRUE(terminated());
  EXPECT_EQ(gui::Application::instance().exit_code(), 1);
  ASSERT_EQ(boxes.asked.size(), 1u);
  EXPECT_TRUE(boxes.asked[0].starts_with("error:")) << boxes.asked[0];
}

// An administrator needs no elevation, but the program runs from the folder that the update will
// write to. It therefore copies itself to the transactions folder, starts that copy plainly and
// ends.
TEST_F(InstallFrameTest, AdministratorRunningAsTheInstalledUpdaterStartsAPlainCopy) {
  env.set("NELVO_AS_ADMIN", "1");
  core::TargetAppId = 5;
  const stdfs::path installed = program() / "update.exe";
  stdfs::create_directories(program());
  // A real program, so the plain start is done when the call returns.
  stdfs::copy_file("/bin/true", installed);
  // The wizard takes this path as its own program, which is what makes it look like the installed
  // updater; the copy is then expected under the same file name, update.exe.
  SetOwnProgramPath(installed);
  make_updater(umUpdate);
  TSetupForm& f = show_form();
  f.JumpToFrame("InstallFrame");
  EXPECT_TRUE(stdfs::exists(transactions() / "update.exe"));
  EXPECT_FALSE(stdfs::exists(args_file));  // no elevation
  EXPECT_TRUE(terminated());
}

// With UAC off there is nothing to elevate, so the wizard goes on in this process: no script is
// run, the application does not terminate, and the updater moves on to downloading.
TEST_F(InstallFrameTest, StandardUserWithUacOffInstallsInThisProcess) {
  set_uac(false);
  host->server.replies["/software/sync.php"] = {200,
                                                "<software><application id=\"2\" name=\"plimet\" fullname=\"P\" "
                                                "version=\"1.0.31\" filename=\"plimet.zip\" size=\"4\" "
                                                "winsize=\"6\"><description>d</description></application>"
                                                "</software>"};
  RemoveFrame("UpdateFrame");
  TSetupForm& f = show_form();
  // The catalogue has to be read before the jump, because the Install action needs the list to set
  // the progress maximum and to begin the download.
  run_updater();
  ASSERT_TRUE(Updater->ListArrived);
  f.JumpToFrame("InstallFrame");
  EXPECT_FALSE(stdfs::exists(args_file));
  EXPECT_FALSE(terminated());
  EXPECT_TRUE(ProceedRun);
  EXPECT_EQ(wide_to_utf8(f.InstallFrame->InstallerStepStatus->text()), "Initializing...");
  // The jump only puts the updater into this state. No further updater steps are run in this test,
  // so the download does not advance.
  EXPECT_EQ(Updater->GetState(), usDownload);
  // The progress maximum is the list's download and installed sizes.
  EXPECT_FLOAT_EQ(f.InstallFrame->InstallProgress->Maximum, 10);
  // While the installation runs, the idle timer is off and neither arrow is shown, so the user
  // cannot leave the frame.
  EXPECT_FALSE(f.IdleTimer->enabled());
  EXPECT_FALSE(f.Styler()->LeftArrowShown());
  EXPECT_FALSE(f.Styler()->RightArrowShown());
}

// The running program is already at the place it would be copied to, so the copy step has to leave
// it alone. Its recognisable content shows that it was not rewritten.
TEST_F(InstallFrameTest, ACopyAlreadyInTheTransactionsFolderIsNotCopiedAgain) {
  env.set("NELVO_AS_ADMIN", "1");
  stdfs::create_directories(transactions());
  const stdfs::path self = transactions() / "nelvo-setup";
  std::ofstream(self) << "the running copy";
  SetOwnProgramPath(self);
  // The program folder's pack goes to the transactions folder once, never
  // over one that is there.
  stdfs::create_directories(program());
  std::ofstream(program() / "resources.bin") << "pack";
  TSetupForm& f = show_form();
  f.JumpToFrame("InstallFrame");
  EXPECT_EQ(slurp(self), "the running copy");
  EXPECT_EQ(slurp(transactions() / "resources.bin"), "pack");
  // Changing the source and entering the frame a second time tells a single copy apart from one
  // repeated at each entry: the transactions folder must still hold the first pack.
  std::ofstream(program() / "resources.bin") << "newer pack";
  f.JumpToFrame("InstallFrame");
  EXPECT_EQ(slurp(transactions() / "resources.bin"), "pack");
}

// One running application is allowed, since the updater counts itself. With the updater and
// application 2 both running, the wizard moves to NelvoRunningFrame and the ProcessRunning timer
// takes over from the idle timer until one of them has quit.
TEST_F(InstallFrameTest, RunningApplicationsHoldTheInstallUntilOnlyOneRuns) {
  env.set("NELVO_AS_ADMIN", "1");
  apps.add(0, true);  // this updater
  apps.add(2, true);  // the application being installed
  TSetupForm& f = show_form();
  f.JumpToFrame("InstallFrame");
  EXPECT_EQ(f.CurrentEntry(), "NelvoRunningFrame");
  EXPECT_FALSE(f.IdleTimer->enabled());
  EXPECT_TRUE(f.ProcessRunning->enabled());
  clock.advance(1000);
  EXPECT_EQ(f.CurrentEntry(), "NelvoRunningFrame");
  // Row 1 is application 2, added second above. Setting its upd to 0 makes its heartbeat stale,
  // which counts as having quit, and the next 100 on the clock are enough for the timer to notice.
  apps.rows[1].upd = 0;  // it has quit
  clock.advance(100);
  EXPECT_EQ(f.CurrentEntry(), "InstallFrame");
  EXPECT_FALSE(f.ProcessRunning->enabled());
}

// The request is a quit flag in each application's row. Two rows must stay at 0: the updater, 0,
// which must not ask itself to quit, and 4, whose heartbeat is stale.
TEST_F(InstallFrameTest, ForceUpdateAsksEveryRunningSuiteApplicationToQuitOnce) {
  for (int id : {0, 1, 3, 5, 6, 8}) apps.add(id, true);
  apps.add(4, false);  // a stale heartbeat: not running
  TSetupForm& f = show_form();
  f.JumpToFrame("NelvoRunningFrame");
  ui::TYOXButton* button = f.NelvoRunningFrame->NelvoRunningButton;
  gui::testing::click(f, *button);
  // Keying by application id makes the comparison independent of the order of the rows.
  std::map<std::int64_t, std::int64_t> quit;
  for (const auto& r : apps.rows) quit[r.app_id] = r.quit;
  EXPECT_EQ(quit, (std::map<std::int64_t, std::int64_t>{{0, 0}, {1, 1}, {3, 1}, {4, 0}, {5, 1}, {6, 1}, {8, 1}}));
  // The disabled button is what keeps the request from being sent a second time.
  EXPECT_FALSE(button->enabled());
}

// Running as an administrator lets the removal happen in this process, without a relaunch, so the
// tests can check files and keys as soon as uninstall() returns.
class UninstallTest : public InstallFrameTest {
 protected:
  void SetUp() override {
    InstallFrameTest::SetUp();
    env.set("NELVO_AS_ADMIN", "1");
    stdfs::create_directories(program());
    // Each file holds its own name as content. The set includes programs of several applications,
    // so a test can tell the removal of one program from the removal of the whole folder.
    for (const char* f : {"update.exe", "plimet.exe", "sennio.exe", "durvel.exe", "resources.bin"}) {
      std::ofstream(program() / f) << f;
    }
    desktop = stdfs::path(wide_to_utf8(nelvo::fs::g_fs->desktop_folder()));
    menu = *platform::programs_menu_folder();
    autostart = *platform::autostart_folder() / kAutostartEntryName;
    for (const stdfs::path& folder : {desktop, menu, autostart.parent_path()}) stdfs::create_directories(folder);
    std::ofstream(autostart) << "[Desktop Entry]\n";
    // Starting at login is recorded twice, as the desktop entry above and as this Run value; an
    // uninstallation of the last application has to clear both.
    ASSERT_TRUE(system_store().set_value(kRun, u"Nelvo Update", platform::RegValue::of_string(u"update.exe")));
    // Two applications get shortcuts and uninstall entries, so that removing one shows that the
    // other's are left alone.
    for (const char* name : {"Nelvo Plimet", "Nelvo Durvel"}) {
      std::ofstream(desktop / (std::string(name) + ".desktop")) << "[Desktop Entry]\n";
      std::ofstream(menu / (std::string(name) + ".desktop")) << "[Desktop Entry]\n";
      ASSERT_TRUE(system_store().set_value(kUninstall + utf8_to_wide(name), u"DisplayName",
                                           platform::RegValue::of_string(utf8_to_wide(name))));
    }
    set_installed("update");
    set_installed("libraries");
    for (const std::string& key : {std::string("Software\\Nelvo\\Setup")}) {
      ASSERT_TRUE(system_store().set_value(utf8_to_wide(key), u"update_server",
                                           platform::RegValue::of_string(u"https://x")));
    }
    FillFrameList();
    for (const char* n : {"UpdateFrame", "LicenseFrame", "NetworkErrorFrame", "UpToDateFrame"}) RemoveFrame(n);
  }
  // The target and the mode are set before the form is built. When this returns, the
  // uninstallation has run to its end or to its first error.
  TSetupForm& uninstall(std::uint8_t target) {
    core::TargetAppId = target;
    make_updater(umUninstall);
    TSetupForm& f = show_form();
    f.JumpToFrame("InstallFrame");
    return f;
  }
  // Either record counts, so a false result proves that both are gone, while a true one does not
  // say which is left. The value is tested twice because a successful read may still find no
  // value.
  bool starts_at_login() {
    auto v = system_store().value(kRun, u"Nelvo Update");
    return (v && v->has_value()) || stdfs::exists(autostart);
  }
  // The firewall registration of `title` as the Finish page makes it,
  // through the platform's layer (the sandbox keeps its rules in a file).
  void register_with_firewall(std::uint8_t id, const std::string& title, const std::string& exe) {
    // In GoogleTest a failed ASSERT in a helper returns from that helper only; the calling test
    // goes on.
    ASSERT_TRUE(Firewall().open_port(title, kFirewallPort));
    ASSERT_TRUE(Firewall().authorize_application(title, program() / exe));
    ASSERT_TRUE(uid::g_uid->set_config_value(FirewalledSetting(id), true));
  }
  static bool firewalled(std::uint8_t id) {
    return uid::variant_to_bool(uid::g_uid->config_value(FirewalledSetting(id)));
  }
  // Returns one entry per rule in file order, with the fields still joined by tabs, so that whole
  // lists can be compared.
  static std::vector<std::string> firewall_rules() {
    std::vector<std::string> out;
    std::istringstream in(slurp(platform::firewall_record_file()));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // This user's own working folder, as the user's applications fill it,
  // with a link to a folder outside, and the user's profile beside it.
  void fill_users_working_folder() {
    // The members users_folder and outside are set here and stay empty in tests that do not call
    // this.
    users_folder = *platform::user_data_root() / "transactions";
    stdfs::create_directories(users_folder / "sub");
    std::ofstream(users_folder / "resources.bin") << "pack";
    std::ofstream(users_folder / "sub/part") << "part";
    outside = dir.path() / "outside";
    stdfs::create_directories(outside);
    std::ofstream(outside / "keep") << "keep";
    // There is one link at the top and one in a subfolder, so a removal that follows links at
    // either depth would delete the file outside.
    stdfs::create_directory_symlink(outside, users_folder / "link");
    stdfs::create_directory_symlink(outside, users_folder / "sub/link");
    std::ofstream(*platform::user_data_root() / "profile.db") << "the user's profile";
  }
  // This key ends in a backslash so that an application's name can be appended directly; kRun is
  // used whole.
  const std::u16string kUninstall = u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
  const std::u16string kRun = u"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  stdfs::path desktop;
  stdfs::path menu;
  stdfs::path autostart;
  stdfs::path users_folder;
  stdfs::path outside;
};

// SetUp() marks the updater and the libraries as installed, but they do not count as applications.
// Plimet is therefore the last one, and the whole Nelvo key goes, including the parts that
// applications share.
TEST_F(UninstallTest, TheLastApplicationTakesTheProgramFolderAndTheKeysWithIt) {
  set_installed("plimet");
  TSetupForm& f = uninstall(2);
  EXPECT_EQ(f.CurrentEntry(), "ThankYouFrame");
  EXPECT_EQ(caption(), "<b>Uninstallation</b> Complete");
  EXPECT_FALSE(stdfs::exists(program()));
  EXPECT_TRUE(RemoveProgramFolder);
  EXPECT_FALSE(key_exists(u"Software\\Nelvo"));
  EXPECT_FALSE(key_exists(kUninstall + u"Nelvo Plimet"));
  // Durvel's entry stays because the uninstall entries and shortcuts are removed for the target
  // alone, even when the program folder goes as a whole.
  EXPECT_TRUE(key_exists(kUninstall + u"Nelvo Durvel"));
  // Its shortcuts go, another application's stay; the updater no longer
  // starts at login.
  EXPECT_FALSE(stdfs::exists(desktop / "Nelvo Plimet.desktop"));
  EXPECT_FALSE(stdfs::exists(menu / "Nelvo Plimet.desktop"));
  EXPECT_TRUE(stdfs::exists(desktop / "Nelvo Durvel.desktop"));
  EXPECT_TRUE(stdfs::exists(menu / "Nelvo Durvel.desktop"));
  EXPECT_FALSE(stdfs::exists(autostart));
  EXPECT_FALSE(starts_at_login());
  EXPECT_TRUE(boxes.asked.empty());
  EXPECT_EQ(wide_to_utf8(f.InstallFrame->InstallerStepStatus->text()), "Uninstalling application...");
}

TEST_F(UninstallTest, AnotherInstalledApplicationKeepsTheFolderAndTheSharedKeys) {
  set_installed("plimet");
  set_installed("sennio");
  TSetupForm& f = uninstall(2);
  EXPECT_EQ(f.CurrentEntry(), "ThankYouFrame");
  EXPECT_FALSE(stdfs::exists(program() / "plimet.exe"));
  EXPECT_TRUE(stdfs::exists(program() / "sennio.exe"));
  EXPECT_TRUE(stdfs::exists(program() / "update.exe"));
  EXPECT_FALSE(RemoveProgramFolder);
  EXPECT_FALSE(key_exists(u"Software\\Nelvo\\plimet"));
  EXPECT_FALSE(stdfs::exists(menu / "Nelvo Plimet.desktop"));
  EXPECT_TRUE(stdfs::exists(autostart));
  EXPECT_TRUE(starts_at_login());
  // Sennio still needs the updater, the libraries and the shared settings, so only Plimet's own
  // key may be missing.
  for (const char16_t* key : {u"Software\\Nelvo\\sennio", u"Software\\Nelvo\\update", u"Software\\Nelvo\\libraries",
                              u"Software\\Nelvo\\Setup"}) {
    EXPECT_TRUE(key_exists(key)) << wide_to_utf8(key);
  }
}

// Firewall rules are taken back together with the last application, not one application at a time.
// While Sennio remains, even Plimet's own rule and its setting stay.
TEST_F(UninstallTest, AnotherInstalledApplicationKeepsTheFirewallRulesAndTheUsersWorkingFolder) {
  ResetFirewall();
  set_installed("plimet");
  set_installed("sennio");
  register_with_firewall(2, "Nelvo Plimet", "plimet.exe");
  const auto rules = firewall_rules();
  fill_users_working_folder();
  uninstall(2);
  EXPECT_EQ(firewall_rules(), rules);
  EXPECT_TRUE(firewalled(2));
  EXPECT_TRUE(stdfs::exists(users_folder / "resources.bin"));
  EXPECT_TRUE(boxes.asked.empty());
}

TEST_F(UninstallTest, TheLastApplicationTakesBackTheFirewallRulesItsInstallationsAdded) {
  ResetFirewall();
  // The administrator's own rule for the port was there first.
  const std::string admins = "open-port\tAdmin's rule\ttcp\t32769";
  stdfs::create_directories(platform::firewall_record_file().parent_path());
  std::ofstream(platform::firewall_record_file()) << admins << "\n";
  // Sennio was installed and removed before; Plimet is the last.
  register_with_firewall(5, "Nelvo Sennio", "sennio.exe");
  register_with_firewall(2, "Nelvo Plimet", "plimet.exe");
  set_installed("plimet");
  // The port is already open, so each registration adds only its program: 1 rule of the
  // administrator plus 2 programs makes 3.
  EXPECT_EQ(firewall_rules().size(), 3u);
  TSetupForm& f = uninstall(2);
  EXPECT_EQ(caption(), "<b>Uninstallation</b> Complete");
  EXPECT_EQ(firewall_rules(), std::vector<std::string>{admins});
  // A new installation of either offers the firewall again.
  EXPECT_FALSE(firewalled(2));
  EXPECT_FALSE(firewalled(5));
  EXPECT_TRUE(boxes.asked.empty());
  f.JumpToFrame("ThankYouFrame");
  EXPECT_FALSE(f.ThankYouFrame->ThankYouAddToFirewallCheckBox->visible());  // an uninstallation only confirms
}

TEST_F(UninstallTest, ARuleThatCannotBeTakenBackIsAWarningAndTheOfferReturnsAllTheSame) {
  ResetFirewall();
  register_with_firewall(2, "Nelvo Plimet", "plimet.exe");
  // A note of a system firewall's rule: a sandbox never runs a firewall tool.
  std::ofstream(platform::firewall_added_file(), std::ios::app) << "ufw\topen-port\tNelvo Plimet\ttcp\t32769\n";
  set_installed("plimet");
  uninstall(2);
  ASSERT_EQ(boxes.asked.size(), 1u);
  EXPECT_TRUE(boxes.asked[0].starts_with("warning:Unable to take back the firewall rules:")) << boxes.asked[0];
  EXPECT_TRUE(firewall_rules().empty());
  EXPECT_FALSE(firewalled(2));
  // The warning does not stop the uninstallation: the program folder is still removed.
  EXPECT_FALSE(stdfs::exists(program()));
}

TEST_F(UninstallTest, TheLastApplicationTakesThisUsersWorkingFolderAndNeverFollowsALink) {
  set_installed("plimet");
  fill_users_working_folder();
  uninstall(2);
  EXPECT_TRUE(RemoveProgramFolder);
  // symlink_status() looks at the path itself without following it, so even a dangling link left
  // in this place would count as existing.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(users_folder)));
  EXPECT_EQ(slurp(outside / "keep"), "keep");
  EXPECT_EQ(slurp(*platform::user_data_root() / "profile.db"), "the user's profile");
  EXPECT_TRUE(boxes.asked.empty());
}

TEST_F(UninstallTest, AnApplicationWithoutItsOwnExecutableStillLosesShortcutAndKeys) {
  set_installed("durvel");
  // Plimet keeps the program folder from being removed as a whole; otherwise the check that
  // durvel.exe stays could not hold.
  set_installed("plimet");
  uninstall(4);
  EXPECT_TRUE(stdfs::exists(program() / "durvel.exe"));
  EXPECT_FALSE(stdfs::exists(desktop / "Nelvo Durvel.desktop"));
  EXPECT_FALSE(key_exists(u"Software\\Nelvo\\durvel"));
  EXPECT_FALSE(key_exists(kUninstall + u"Nelvo Durvel"));
  EXPECT_TRUE(key_exists(u"Software\\Nelvo\\plimet"));
}

// Plimet is the last application, so a complete run would have removed the program folder and its
// key. That both are still there shows that the run stopped at the error.
TEST_F(UninstallTest, ARemovalErrorIsShownAndNeverReportedAsComplete) {
  set_installed("plimet");
  // An executable that cannot be deleted: a folder with something in it.
  stdfs::remove(program() / "plimet.exe");
  stdfs::create_directories(program() / "plimet.exe/inside");
  TSetupForm& f = uninstall(2);
  EXPECT_EQ(f.CurrentEntry(), "ThankYouFrame");
  EXPECT_EQ(caption(), "<b>Uninstallation</b> Failed");
  // One error is reported in two boxes, first the exception's class name and then its message.
  ASSERT_EQ(boxes.asked.size(), 2u);
  EXPECT_EQ(boxes.asked[0], "error:Exception class name = ERemovalError");
  EXPECT_TRUE(boxes.asked[1].starts_with("error:Exception message = Cannot delete")) << boxes.asked[1];
  // The steps after the error did not run, so the application still counts
  // as installed and the folder stays.
  EXPECT_TRUE(key_exists(u"Software\\Nelvo\\plimet"));
  EXPECT_TRUE(stdfs::exists(program() / "update.exe"));
  EXPECT_FALSE(RemoveProgramFolder);
}

}  // namespace
}  // namespace nelvo::setup
