/*
 * Tests the updater engine TNelvoUpdate from catalogue to finished installation against a fake
 * host, a manual clock and a store kept under a temporary root. A test usually publishes packages
 * with serve(), records versions with installed(), builds an engine with make() and drives it
 * through RunStep() or through its own thread. One step reads the catalogue and raises an event,
 * Proceed() hands over a download list, and later steps download, install and register. Root and
 * host must be in place before make(), since the engine gets a raw host pointer. The handlers log
 * into `events`, which tests compare along with files, registry values and server requests.
 */
#include "setup/updater.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <sstream>

#include "core/clock.h"
#include "core/dispatcher.h"
#include "core/util.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "support/child_process.h"
#include "support/crash_mode.h"
#include "support/scoped_env.h"
#include "setup/fake_host.h"
#include "core/suite.h"

namespace nelvo::setup {
namespace {

using platform::Hive;
using platform::RegistryStore;
using platform::RegValue;
using testing::FakeEntry;
using testing::FakeHost;

const std::u16string kUninstall = u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

// One catalogue entry as the tests describe it. Ids 0 and 100 get special archive contents in
// serve(), and a `size` set here counts only when the entry goes to catalogue_xml() directly,
// because serve() overwrites it.
struct Pkg {
  int id;
  std::string name;
  std::string version;
  std::string fullname;
  std::string filename;
  std::int64_t size;
};

// The full name and the file name are escaped because full names carry markup such as <b>, which
// would break an XML attribute. `name` and `version` are inserted as they are, so they have to be
// plain text.
std::string catalogue_xml(const std::vector<Pkg>& pkgs) {
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<software>\n";
  for (const auto& p : pkgs) {
    x += "  <application id=\"" + std::to_string(p.id) + "\" name=\"" + p.name + "\" fullname=\"" +
         testing::escape_xml_attribute(p.fullname) + "\" version=\"" + p.version + "\" filename=\"" +
         testing::escape_xml_attribute(p.filename) + "\" size=\"" + std::to_string(p.size) +
         "\" winsize=\"100\"><description><p>What is new</p></description></application>\n";
  }
  return x + "</software>\n";
}

// Reads in binary so that comparisons are byte for byte. A file that cannot be opened gives an
// empty string, the same as an empty file, so a test that must tell the two apart also asks
// exists().
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class UpdaterTest : public ::testing::Test {
 public:
  // Gives each test the same start: its own root, administrator rights for the system store,
  // application 2 as the target and no local catalogue. The core:: variables are global, so values
  // left by an earlier test would otherwise carry over. The screen size matters to the query test
  // at the end.
  void SetUp() override {
    env.set("NELVO_ROOT", dir.str());
    env.set("NELVO_AS_ADMIN", "1");
    host = std::make_unique<FakeHost>(dir.path());
    core::TargetAppId = 2;
    core::RunningAppId = 0;
    core::local_catalogue_path.clear();
    set_screen_size({1920, 1080});
  }
  void TearDown() override { core::local_catalogue_path.clear(); }

  // The standard suite: the updater, the libraries and plimet (serve() sets
  // their sizes; a catalogue entry needs one).
  std::vector<Pkg> suite(const std::string& version = "1.2.3") {
    // Tests rely on this order: they reach plimet as element 2 and insert further entries at
    // position 2, behind the updater and the libraries.
    return {{0, "update", version, "<b>Nelvo Software</b> Update", "update.zip", 1},
            {100, "libraries", version, "Libraries", "libraries.zip", 1},
            {2, "plimet", version, "<b>Nelvo</b> Plimet", "plimet.zip", 1}};
  }

  // Publishes the catalogue and a package per entry (bytes of the given size).
  void serve(std::vector<Pkg> pkgs, std::size_t package_bytes = 2000) {
    // `pkgs` is a copy, so the sizes set here reach the published catalogue but not the caller's
    // list. Size and body length come from the same `package_bytes`, which keeps an unspoiled
    // download from failing on a length mismatch.
    for (auto& p : pkgs) {
      p.size = static_cast<std::int64_t>(package_bytes);
      std::vector<FakeEntry> entries;
      if (p.id == 0) entries = {{"Setup.exe", false, {{"Setup.exe", "updater"}}}};
      else if (p.id == 100) entries = {{"libraries", true, {{"libraries/a.so", "lib"}}}};
      else entries = {{p.name + ".exe", false, {{p.name + ".exe", "app " + p.version}}},
                      {"data", true, {{"data/x.txt", "xx"}, {"data/y/z.txt", "zzz"}}}};
      // The body is filler made of the letter p. What gets installed comes from `entries`, so the
      // package size and the installed bytes are independent of each other.
      host->publish(p.filename, std::string(package_bytes, 'p'), std::move(entries));
    }
    host->server.replies["/software/sync.php"] = {200, catalogue_xml(pkgs)};
  }

  // Makes an application count as installed by writing its version value; no program file is
  // created. An empty version is allowed and stands for an installed application whose version is
  // unknown. A failed ASSERT ends only this helper, not the calling test.
  void installed(const std::string& name, const std::string& version) {
    auto store = RegistryStore::open(Hive::local_machine);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->set_value(u"Software\\Nelvo\\" + utf8_to_wide(name), u"version",
                                 RegValue::of_string(utf8_to_wide(version))));
  }

  // Builds an engine whose handlers log each event. The handlers capture the fixture and the
  // engine gets a raw host pointer, so a test that swaps `host` must first be done with the
  // engines made before.
  std::unique_ptr<TNelvoUpdate> make(TUpdateMode mode) {
    auto u = std::make_unique<TNelvoUpdate>(host.get());
    u->Mode = mode;
    // Logs the event name with the state at the moment of the call, so the order of state change
    // and event is tested too. The numbers are 0 usCheck, 1 usWaiting, 2 usDownload, 3 usInstall,
    // 4 while registering and 5 usIdle. "DownloadStart@0" therefore means that the event came
    // before the state moved on to 2.
    auto rec = [this](const char* name) {
      return [this, name](TNelvoUpdate* s) {
        events.push_back(std::string(name) + "@" + std::to_string(int(s->GetState())));
      };
    };
    u->OnDownloadStart = rec("DownloadStart");
    u->OnUpdateNetworkError = rec("UpdateNetworkError");
    u->OnUpdateAvailable = rec("UpdateAvailable");
    u->OnUpToDate = rec("UpToDate");
    u->OnInstallNetworkError = rec("InstallNetworkError");
    u->OnInstallRequired = rec("InstallRequired");
    u->OnAlreadyInstalled = rec("AlreadyInstalled");
    u->OnDownloadProgress = rec("DownloadProgress");
    u->OnInstallProgress = rec("InstallProgress");
    u->OnRegistering = rec("Registering");
    u->OnFinished = rec("Finished");
    return u;
  }

  // Runs steps until the updater is idle again (or `limit` steps ran).
  void run_until(TNelvoUpdate& u, TUpdateState state, int limit = 1000) {
    for (int i = 0; i < limit; ++i) {
      // An engine that ends by itself also returns here without a failure, so callers check
      // Finished or the last event afterwards. The state is looked at after a step, which means at
      // least one step runs even if the engine is already in the wanted state.
      if (!u.RunStep()) return;
      if (u.GetState() == state) return;
    }
    FAIL() << "state " << int(state) << " not reached";
  }

  // The events with repeated progress events collapsed into one.
  std::vector<std::string> flow() const {
    std::vector<std::string> out;
    for (const auto& e : events) {
      // Only neighbouring equal progress events are merged. Three packages that download and then
      // install give one DownloadProgress and one InstallProgress, while alternating phases would
      // show up as repeated pairs. Other events stay even when repeated.
      if (!out.empty() && out.back() == e && e.find("Progress") != std::string::npos) continue;
      out.push_back(e);
    }
    return out;
  }

  // Sorted, so the expected lists do not depend on the order in which the store returns the keys.
  // A key that cannot be listed gives an empty result, which is how tests see that nothing was
  // registered.
  std::vector<std::string> names_under(std::u16string_view key) {
    auto store = RegistryStore::open(Hive::local_machine);
    auto names = store->subkey_names(key);
    std::vector<std::string> out;
    if (names) for (auto& n : *names) out.push_back(wide_to_utf8(n));
    std::sort(out.begin(), out.end());
    return out;
  }

  // A failed read and an absent value both come back as nullopt. Callers that dereference the
  // result at once rely on the value being there.
  std::optional<RegValue> value(std::u16string_view key, std::u16string_view name) {
    auto store = RegistryStore::open(Hive::local_machine);
    auto v = store->value(key, name);
    return v ? *v : std::nullopt;
  }

  // The saved catalogue and the lock file may stay in the transactions folder after a run. Any
  // other name there counts as a leftover, be it a package, a signature or a temporary file.
  bool has_package_leftovers() {
    for (const auto& e : std::filesystem::directory_iterator(host->dirs().transactions)) {
      if (e.path().filename() != "update.xml" && e.path().filename() != "update.lock") return true;
    }
    return false;
  }

  // Members are destroyed in reverse order, so the host goes before the environment, the clock and
  // the folder it was built on. Keep `dir` first when adding members.
  testing::TempDir dir;
  testing::ScopedEnv env;
  core::ScopedManualClock clock;
  std::unique_ptr<FakeHost> host;
  std::vector<std::string> events;
};

TEST_F(UpdaterTest, FirstInstallationInstallsRegistersAndChecksAgainAfterTheGate) {
  serve(suite());
  auto u = make(umSetup);
  // The first step does the whole check: it requests the catalogue, saves it as update.xml and
  // raises the event, after which the engine is idle again.
  ASSERT_TRUE(u->RunStep());
  EXPECT_EQ(events, std::vector<std::string>{"InstallRequired@5"});
  EXPECT_EQ(u->GetState(), usIdle);
  const std::string saved = slurp(host->dirs().transactions / "update.xml");
  EXPECT_NE(saved.find("filename=\"plimet.zip\""), std::string::npos);
  ASSERT_EQ(host->server.requests.size(), 1u);
  EXPECT_TRUE(host->server.requests[0].starts_with("https://updates.test/software/sync.php?k="));

  ASSERT_TRUE(u->RunStep());  // 5 -> 0
  EXPECT_EQ(u->GetState(), usCheck);
  u->Proceed();  // during the gate: starts at once
  EXPECT_EQ(u->GetState(), usDownload);
  // Nothing is installed yet, so the target brings the updater and the libraries along.
  ASSERT_EQ(u->GetDownloadCount(), 3);
  run_until(*u, usIdle);

  // A single merged DownloadProgress ahead of a single InstallProgress shows that the three
  // downloads are complete before the first archive is installed.
  EXPECT_EQ(flow(), (std::vector<std::string>{"InstallRequired@5", "DownloadStart@0",
                                              "DownloadProgress@2", "InstallProgress@3",
                                              "Registering@4", "Finished@4"}));
  EXPECT_TRUE(u->Finished);

  const auto& P = host->dirs().program;
  // The updater's archive contains Setup.exe, but it has to arrive in the program folder as
  // update.exe. The shortcut, uninstall and autostart command lines checked below depend on that
  // name.
  EXPECT_EQ(slurp(P / "update.exe"), "updater");
  EXPECT_FALSE(std::filesystem::exists(P / "Setup.exe"));
  EXPECT_EQ(slurp(P / "libraries/a.so"), "lib");
  EXPECT_EQ(slurp(P / "plimet.exe"), "app 1.2.3");
  EXPECT_EQ(slurp(P / "data/y/z.txt"), "zzz");
  EXPECT_FALSE(has_package_leftovers());

  // One shortcut per folder, for the application's executable only.
  ASSERT_EQ(host->shortcuts.size(), 2u);
  EXPECT_EQ(host->shortcuts[0].first, P / "plimet.exe");
  // The full name is "<b>Nelvo</b> Plimet"; file and key names use it with the markup taken out,
  // while DisplayName below keeps the markup.
  EXPECT_EQ(host->shortcuts[0].second, host->dirs().desktop / "Nelvo Plimet.lnk");
  EXPECT_EQ(host->shortcuts[1].second, host->dirs().programs_menu / "Nelvo Plimet.lnk");

  // The uninstall entry holds exactly the expected values; 0 and 100 get none.
  EXPECT_EQ(names_under(kUninstall), std::vector<std::string>{"Nelvo Plimet"});
  auto store = RegistryStore::open(Hive::local_machine);
  const std::u16string key = kUninstall + u"Nelvo Plimet";
  auto names = store->value_names(key);
  ASSERT_TRUE(names);
  std::vector<std::string> got;
  for (auto& n : *names) got.push_back(wide_to_utf8(n));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"Contact", "DisplayIcon", "DisplayName", "DisplayVersion",
                                           "EstimatedSize", "HelpLink", "InstallDate",
                                           "InstallLocation", "InstallSource", "ModifyPath",
                                           "NoModify", "NoRepair", "Publisher", "URLInfoAbout",
                                           "URLUpdateInfo", "UninstallString", "Version"}));
  const std::u16string p = utf8_to_wide((P / "").string());
  EXPECT_EQ(value(key, u"DisplayIcon")->text, u"\"" + p + u"plimet.exe\"");
  EXPECT_EQ(value(key, u"DisplayName")->text, u"<b>Nelvo</b> Plimet");
  EXPECT_EQ(value(key, u"InstallLocation")->text, u"\"" + p + u"\"");
  EXPECT_EQ(value(key, u"UninstallString")->text, u"\"" + p + u"update.exe\"+uninstall:2");
  EXPECT_EQ(value(key, u"ModifyPath")->text, u"\"" + p + u"update.exe\"+repair:2");
  EXPECT_EQ(value(key, u"EstimatedSize")->integer, 4);  // 2000 bytes: (2000 / 1024) * 4
  EXPECT_EQ(value(key, u"InstallDate")->text, u"20260101");
  EXPECT_EQ(value(key, u"NoModify")->kind, platform::ValueKind::integer);
  // The version is recorded for the updater and the libraries as well, although they get no
  // uninstall entry. Later checks compare against these values to decide what is outdated.
  for (const char16_t* app : {u"update", u"libraries", u"plimet"}) {
    EXPECT_EQ(value(std::u16string(u"Software\\Nelvo\\") + app, u"version")->text, u"1.2.3");
  }
  EXPECT_EQ(value(u"Software\\Nelvo\\libraries", u"id")->integer, 100);
  EXPECT_EQ(value(u"Software\\Microsoft\\Windows\\CurrentVersion\\Run", u"Nelvo Update")->text,
            u"\"" + p + u"update.exe\" -welcome +silent +startup");
  const std::string autostart = slurp(host->dirs().autostart / "nelvo-update.desktop");
  EXPECT_NE(autostart.find("-welcome +silent +startup"), std::string::npos);

  // 4 -> 5 -> 0, then the check waits for the gate.
  ASSERT_TRUE(u->RunStep());
  EXPECT_EQ(u->GetState(), usCheck);
  const auto requests = host->server.requests.size();
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(u->RunStep());
  EXPECT_EQ(host->server.requests.size(), requests);
  // Pins the gate to the millisecond: with kCheckInterval - 1 elapsed a step sends nothing, and
  // one millisecond more lets the next step send exactly one request.
  clock->advance(kCheckInterval - 1);
  ASSERT_TRUE(u->RunStep());
  EXPECT_EQ(host->server.requests.size(), requests);
  clock->advance(1);
  events.clear();
  ASSERT_TRUE(u->RunStep());
  EXPECT_EQ(host->server.requests.size(), requests + 1);
  // The versions just registered equal those in the catalogue, so the repeated check finds the
  // target present and does not ask for an installation again.
  EXPECT_EQ(events, std::vector<std::string>{"AlreadyInstalled@5"});
}

TEST_F(UpdaterTest, EstimatedSizeOfTenMegabytes) {
  // The division comes first and drops the remainder: 10240000 / 1024 is 10000, times 4 gives
  // 40000. With 1023 the quotient is 0, so the result is 0 and not 3.
  EXPECT_EQ(estimated_size(10240000), 40000);
  EXPECT_EQ(estimated_size(1023), 0);
}

TEST_F(UpdaterTest, DownloadProgressComesInBatchesOf64Blocks) {
  auto pkgs = std::vector<Pkg>{{2, "plimet", "1.0.0", "Plimet", "plimet.zip", 0}};
  serve(pkgs, 1300);
  installed("update", "9.0.0");
  installed("libraries", "9.0.0");
  // 1300 bytes in blocks of 10 make 130 blocks. Progress is reported after 64, 128 and 130 of
  // them, which gives 640, 640 and the remaining 20 bytes.
  host->server.block_size = 10;  // 130 blocks
  auto u = make(umSetup);
  std::vector<std::int64_t> blocks;
  // Replaces the logging handler from make(), so `events` holds no download progress here.
  // GetDownloadBlockBytes() is the size of the latest batch, not the running total, which
  // DownloadedBytes holds.
  u->OnDownloadProgress = [&](TNelvoUpdate* s) {
    blocks.push_back(s->GetDownloadBlockBytes());
    EXPECT_EQ(s->DownloadStep(), 1);
    EXPECT_EQ(s->DownloadStepCount(), 1);
    EXPECT_EQ(s->DownloadSize(), 1300);
    EXPECT_EQ(wide_to_utf8(s->CurrentTitle()), "Plimet");
  };
  std::int64_t installed_bytes = 0;
  u->OnInstallProgress = [&](TNelvoUpdate* s) { installed_bytes = s->GetInstalledBytes(); };
  ASSERT_TRUE(u->RunStep());
  u->Proceed();
  run_until(*u, usIdle);
  EXPECT_EQ(blocks, (std::vector<std::int64_t>{640, 640, 20}));
  EXPECT_EQ(u->DownloadedBytes, 1300);
  // Installed bytes count the unpacked contents, 9 + 2 + 3, and not the 1300 bytes of the package.
  EXPECT_EQ(installed_bytes, 14);  // "app 1.0.0" + "xx" + "zzz"
  // With no package in progress the title falls back to this placeholder instead of keeping the
  // last application's name.
  EXPECT_EQ(wide_to_utf8(u->CurrentTitle()), "[N/A]");
}

// Spoils one link of the chain per case, from download through signature to opening the archive,
// and expects the same outcome each time: back to usCheck, indexes reset, nothing installed or
// left over, and another attempt after the gate.
TEST_F(UpdaterTest, EveryPackageFailureInstallsNothingRaisesTheErrorAndRetriesAfterTheGate) {
  struct Case {
    const char* what;
    // Runs after serve(), because serve() would publish the good reply again. It changes the
    // server or the package table of the current host, which is why it takes the fixture and not a
    // host.
    std::function<void(UpdaterTest&)> spoil;
    const char* error;
  };
  const Case cases[] = {
      {"404", [](UpdaterTest& t) { t.host->server.replies.erase("/software/updates/plimet.zip"); },
       "download of plimet.zip failed"},
      {"truncated", [](UpdaterTest& t) { t.host->server.replies["/software/updates/plimet.zip"].body.pop_back(); },
       "download of plimet.zip failed: length mismatch"},
      {"bad signature", [](UpdaterTest& t) { t.host->server.replies["/software/updates/plimet.zip.sig"].body = "bad"; },
       "signature check"},
      {"no signature", [](UpdaterTest& t) { t.host->server.replies.erase("/software/updates/plimet.zip.sig"); },
       "signature of plimet.zip cannot be fetched"},
      {"bad archive", [](UpdaterTest& t) { t.host->packages.erase("plimet.zip"); },
       "cannot open plimet.zip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir sandbox;
    // The root changes before the new host is made and before installed() writes, so a case does
    // not see files or versions from the one before.
    env.set("NELVO_ROOT", sandbox.str());
    host = std::make_unique<FakeHost>(sandbox.path());
    events.clear();
    // With the updater and the libraries current, plimet is the one package to fetch, and the
    // spoiled reply is sure to be the one that decides the run.
    installed("update", "1.2.3");
    installed("libraries", "1.2.3");
    serve(suite());
    c.spoil(*this);
    auto u = make(umSetup);
    ASSERT_TRUE(u->RunStep());
    u->Proceed();
    // A failed run returns to usCheck, whereas a successful one ends in usIdle, so the loop
    // condition already separates the two. The bound keeps a stuck engine from hanging the test.
    for (int i = 0; i < 100 && u->GetState() != usCheck; ++i) ASSERT_TRUE(u->RunStep());
    EXPECT_EQ(u->GetState(), usCheck);
    EXPECT_EQ(u->DownloadIndex, -1);
    EXPECT_EQ(u->InstallIndex, -1);
    EXPECT_NE(u->LastError().find(c.error), std::string::npos) << u->LastError();
    // The event carries state 0: the engine has already left the run when the handler is called,
    // so a handler sees a state from which a new Proceed() is possible.
    EXPECT_EQ(events.back(), "InstallNetworkError@0");
    EXPECT_FALSE(std::filesystem::exists(host->dirs().program / "plimet.exe"));
    EXPECT_FALSE(has_package_leftovers());
    EXPECT_TRUE(names_under(kUninstall).empty());
    EXPECT_FALSE(u->Finished);

    // Nothing for 900000 ms, then the check runs again.
    const auto requests = host->server.requests.size();
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(u->RunStep());
    EXPECT_EQ(host->server.requests.size(), requests);
    clock->advance(kCheckInterval);
    events.clear();
    ASSERT_TRUE(u->RunStep());
    // The failed run recorded no version for plimet, so the next check still reports the
    // installation as required.
    EXPECT_EQ(events, std::vector<std::string>{"InstallRequired@5"});
  }
}

TEST_F(UpdaterTest, UnsafePackageNamesAreNeverFetched) {
  auto pkgs = suite();
  // serve() publishes the package under this very name, so the refusal has to come from the check
  // of the name.
  pkgs[2].filename = "../plimet.zip";
  serve(pkgs);
  auto u = make(umSetup);
  ASSERT_TRUE(u->RunStep());
  u->Proceed();
  // One step per package: the updater, the libraries, then the refused name, which ends the run.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(u->RunStep());
  EXPECT_EQ(u->GetState(), usCheck);
  EXPECT_EQ(events.back(), "InstallNetworkError@0");
  // The catalogue, then the first two packages with their signatures.
  EXPECT_EQ(host->server.requests.size(), 5u);
  EXPECT_FALSE(has_package_leftovers());  // the packages already fetched went too
  // This is where transactions/../plimet.zip would end up if the name were joined to the folder
  // unchecked.
  EXPECT_FALSE(std::filesystem::exists(host->dirs().transactions.parent_path() / "plimet.zip"));
}

TEST_F(UpdaterTest, ARegistrationThatCannotBeWrittenRaisesTheError) {
  serve(suite());
  auto u = make(umSetup);
  ASSERT_TRUE(u->RunStep());
  u->Proceed();
  // The rights are withdrawn after Proceed(), so download and installation still succeed and the
  // failure falls into the registering step. The flow therefore ends with Registering@4 followed
  // by the error.
  env.clear("NELVO_AS_ADMIN");  // the system store refuses the writes
  platform::set_effective_uid_for_tests(4242);
  for (int i = 0; i < 100 && u->GetState() != usCheck; ++i) ASSERT_TRUE(u->RunStep());
  EXPECT_EQ(u->GetState(), usCheck);
  EXPECT_EQ(flow().back(), "InstallNetworkError@0");
  EXPECT_EQ(flow()[flow().size() - 2], "Registering@4");
  EXPECT_FALSE(u->Finished);
  EXPECT_NE(u->LastError().find("registration failed"), std::string::npos);
  // The override lies outside the fixture, so it is taken back here to keep later tests from
  // running as user 4242.
  platform::set_effective_uid_for_tests(std::nullopt);
}

// A check that fails returns false from RunStep(), unlike a failed package, which sends the engine
// back to wait for the gate. Setup reports its own error, update and repair share one, and
// uninstall stays silent.
TEST_F(UpdaterTest, AFailedCatalogueEndsTheThreadWithTheModesError) {
  struct Case {
    TUpdateMode mode;
    std::string reply;  // empty: no reply at all (404)
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {umSetup, "", {"InstallNetworkError@5"}},
      {umUpdate, "", {"UpdateNetworkError@5"}},
      {umRepair, "<software", {"UpdateNetworkError@5"}},
      {umUninstall, "", {}},
      {umSetup, "<software><application id=\"2\" name=\"plimet\"/></software>", {"InstallNetworkError@5"}},
      // An entry of ours without a usable size is the catalogue's error, not
      // an application that is already installed.
      {umSetup,
       "<software><application id=\"2\" name=\"plimet\" size=\"0\"><description/></application></software>",
       {"InstallNetworkError@5"}},
  };
  for (const auto& c : cases) {
    events.clear();
    // Removes the replies of the previous case, so an empty `reply` really gives a 404.
    host->server.replies.clear();
    if (!c.reply.empty()) host->server.replies["/software/sync.php"] = {200, c.reply};
    auto u = make(c.mode);
    EXPECT_FALSE(u->RunStep());
    EXPECT_EQ(u->GetState(), usIdle);
    EXPECT_EQ(events, c.events) << int(c.mode) << c.reply;
  }
}

TEST_F(UpdaterTest, TheThreadEndsOnAVanishedLocalCatalogue) {
  core::local_catalogue_path = utf8_to_wide((dir.path() / "gone.xml").string());
  auto u = make(umSetup);
  u->Start(false);
  // Events are handed to the main thread, so waiting must also run them; otherwise the thread and
  // the test would wait for each other.
  u->WaitFor();  // drains the synchronized event
  // The qualified call is needed because the engine has a data member Finished that hides the
  // thread's method. The member tells of a completed installation, the method of a thread that has
  // ended.
  EXPECT_TRUE(u->core::Thread::Finished());
  EXPECT_EQ(events, std::vector<std::string>{"InstallNetworkError@5"});
  EXPECT_TRUE(host->server.requests.empty());
  EXPECT_NE(u->LastError().find("gone.xml"), std::string::npos);
}

TEST_F(UpdaterTest, ADribblingCatalogueIsCutOffAtTheDeadline) {
  serve(suite());
  // At one second per block the 120000 ms deadline falls after about 120 blocks, or 240 bytes,
  // which is less than the catalogue. The limit of 122 leaves a little room for when the deadline
  // is checked.
  host->server.block_size = 2;
  int blocks = 0;
  // Two bytes a second: far above the transport's idle floor, far below use.
  host->server.before_block = [&](const std::string&) {
    ++blocks;
    clock->advance(1000);
  };
  auto u = make(umSetup);
  EXPECT_FALSE(u->RunStep());
  EXPECT_NE(u->LastError().find("took longer than 120000 ms"), std::string::npos) << u->LastError();
  EXPECT_LE(blocks, 122);
  EXPECT_EQ(events, std::vector<std::string>{"InstallNetworkError@5"});
}

TEST_F(UpdaterTest, ADownloadUnderTheSpeedFloorIsStoppedAndLeavesNothing) {
  serve(suite(), 600000);
  host->server.block_size = 1000;
  // 1000 bytes a second, under the 4096 floor; the window ends after 60 s.
  int blocks = 0;
  host->server.before_block = [&](const std::string& path) {
    // Signatures end in ".zip.sig" and the catalogue in ".php", so they arrive without delay and
    // only the packages are slow.
    if (!path.ends_with(".zip")) return;
    ++blocks;
    clock->advance(1000);
  };
  auto u = make(umSetup);
  ASSERT_TRUE(u->RunStep());
  ASSERT_TRUE(u->RunStep());
  u->Proceed();
  run_until(*u, usCheck);
  EXPECT_NE(u->LastError().find("slower than 4096 bytes a second"), std::string::npos) << u->LastError();
  // At most 61 of the 600 blocks of the first package are sent, so the engine gives up after the
  // first window and does not read to the end.
  EXPECT_LE(blocks, 61);
  EXPECT_FALSE(u->Finished);
  EXPECT_FALSE(has_package_leftovers());

  // At 8000 bytes a second (windows measured and passed) they arrive.
  host->server.before_block = [&](const std::string& path) {
    // 1000 bytes in 125 ms are 8000 bytes a second. A package of 600 blocks takes 75 s, longer
    // than the 60 s window, so the speed is really measured and passed at least once.
    if (path.ends_with(".zip")) clock->advance(125);
  };
  auto v = make(umSetup);
  ASSERT_TRUE(v->RunStep());
  ASSERT_TRUE(v->RunStep());
  v->Proceed();
  run_until(*v, usIdle);
  EXPECT_TRUE(v->Finished) << v->LastError();
}

TEST_F(UpdaterTest, AFailingAutostartEntryFailsTheRegistration) {
  serve(suite());
  // A folder where the entry goes: the replace cannot rename over it.
  std::filesystem::create_directories(host->dirs().autostart / "nelvo-update.desktop" / "x");
  auto u = make(umSetup);
  ASSERT_TRUE(u->RunStep());
  ASSERT_TRUE(u->RunStep());
  u->Proceed();
  run_until(*u, usCheck);
  EXPECT_FALSE(u->Finished);
  EXPECT_NE(u->LastError().find("autostart entry"), std::string::npos) << u->LastError();
  EXPECT_EQ(events.back(), "InstallNetworkError@0");
  // The entry is written under a temporary name first, and a failed replace has to remove that
  // file too.
  EXPECT_FALSE(std::filesystem::exists(host->dirs().autostart / "nelvo-update.desktop.tmp"));
}

TEST_F(UpdaterTest, TwoEnginesInOneMachineRootRunOneAfterTheOther) {
  serve(suite());
  auto a = make(umSetup);
  auto b = make(umSetup);
  // Both engines get their list before either takes a step of the run, so they are equally
  // entitled to start and the lock alone decides the order.
  for (auto* u : {a.get(), b.get()}) {
    ASSERT_TRUE(u->RunStep());
    ASSERT_TRUE(u->RunStep());
    u->Proceed();
  }
  ASSERT_TRUE(a->RunStep());  // a takes the lock and downloads
  EXPECT_EQ(a->DownloadIndex, 0);
  // Waiting for the lock is not a failure: RunStep() keeps returning true, the state stays
  // usDownload and the index stays at -1, with the reason readable in LastError().
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(b->RunStep());
  EXPECT_EQ(b->GetState(), usDownload);  // b waits for its turn
  EXPECT_EQ(b->DownloadIndex, -1);
  EXPECT_NE(b->LastError().find("another updater is busy"), std::string::npos);
  run_until(*a, usIdle);
  EXPECT_TRUE(a->Finished) << a->LastError();
  run_until(*b, usIdle);
  EXPECT_TRUE(b->Finished) << b->LastError();
  EXPECT_FALSE(has_package_leftovers());
}

TEST_F(UpdaterTest, ADamagedSystemStoreStopsTheUpdaterBeforeAnyRequest) {
  // Writes one value so that the store file exists and can be damaged.
  installed("plimet", "1.0.0");
  const auto file = platform::system_store_folder() / "machine.nreg";
  ASSERT_TRUE(std::filesystem::exists(file)) << file;
  std::string bytes = slurp(file);
  bytes[bytes.size() - 2] ^= 0x40;  // one flipped byte
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;

  auto loaded = UpdaterSettings::load();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_NE(loaded.error().message.find(file.string()), std::string::npos) << loaded.error().message;

  // The engine takes its settings from the host, and the fake host does not load the store itself,
  // so the real load error is passed in.
  host->settings_error = loaded.error();
  auto u = make(umSetup);
  EXPECT_FALSE(u->RunStep());
  EXPECT_TRUE(host->server.requests.empty());
  EXPECT_NE(u->LastError().find(file.string()), std::string::npos) << u->LastError();
  // The damaged file must be neither repaired nor replaced by an empty store, since that would
  // lose the versions it records.
  EXPECT_EQ(slurp(file), bytes);  // left as it was
}

TEST_F(UpdaterTest, AnEndlessLocalCatalogueIsRefused) {
  // This device never reports an end of file, so the read has to stop at a size limit. Without one
  // the step would not return.
  core::local_catalogue_path = u"/dev/zero";
  auto u = make(umUpdate);
  EXPECT_FALSE(u->RunStep());
  EXPECT_EQ(events, std::vector<std::string>{"UpdateNetworkError@5"});
  EXPECT_NE(u->LastError().find("too large"), std::string::npos);
}

TEST_F(UpdaterTest, ALocalCatalogueIsReadInsteadOfTheNetwork) {
  const auto file = dir.path() / "saved.xml";
  std::string xml = catalogue_xml(suite());
  std::string crlf;
  // Rewrites the line ends as CR LF and puts a UTF-8 byte order mark in front, as an editor may do
  // when saving. The local file must still parse to the same three applications.
  for (char c : xml) {
    if (c == '\n') crlf += "\r\n";
    else crlf.push_back(c);
  }
  std::ofstream(file, std::ios::binary) << "\xEF\xBB\xBF" << crlf;
  core::local_catalogue_path = utf8_to_wide(file.string());
  auto u = make(umSetup);
  ASSERT_TRUE(u->RunStep());
  EXPECT_EQ(events, std::vector<std::string>{"InstallRequired@5"});
  EXPECT_TRUE(host->server.requests.empty());
  ASSERT_EQ(u->Applications.size(), 3u);
  // The escaped name comes back with its markup, so the parser undoes what catalogue_xml()
  // escaped.
  EXPECT_EQ(wide_to_utf8(u->Applications[2]->fullname), "<b>Nelvo</b> Plimet");
}

TEST_F(UpdaterTest, AnEmptyReplyKeepsTheDocumentAndReportsAgain) {
  serve(suite());
  auto u = make(umUpdate);
  ASSERT_TRUE(u->RunStep());
  EXPECT_EQ(events, std::vector<std::string>{"UpdateAvailable@5"});  // target 2 not installed
  // An empty reply counts as success: the applications read before stay in place and are evaluated
  // again, which raises the same event a second time.
  ASSERT_TRUE(u->ListReceived(""));
  EXPECT_EQ(u->Applications.size(), 3u);
  EXPECT_EQ(events.back(), "UpdateAvailable@5");
}

// One row of the download list table. `installed` pairs names with versions, and `expected` lists
// ids in catalogue order, which is why 100 stands before 2.
struct ListCase {
  const char* what;
  TUpdateMode mode;
  bool only_target;
  bool compare_build;
  std::vector<std::pair<std::string, std::string>> installed;
  std::vector<int> expected;
};

// Setup takes the target even when it is current, plus the updater and the libraries if they are
// missing or older. Update takes what is older, and repair takes what is installed whatever its
// version. The third number of a version counts only with `compare_build`: 1.2.0 against 1.2.3 is
// otherwise equal, while 1.1.9 is older either way.
TEST_F(UpdaterTest, DownloadListRules) {
  // Catalogue: update, libraries, skorra, plimet, quosk, durvel, all 1.2.3.
  std::vector<Pkg> catalogue = suite();
  catalogue.insert(catalogue.begin() + 2, {1, "skorra", "1.2.3", "Skorra", "skorra.zip", 1});
  catalogue.push_back({3, "quosk", "1.2.3", "Quosk", "quosk.zip", 1});
  catalogue.push_back({4, "durvel", "1.2.3", "Durvel", "durvel.zip", 1});
  const ListCase cases[] = {
      {"setup, nothing installed", umSetup, true, false, {}, {0, 100, 2}},
      {"setup, updater and libraries current",
       umSetup, true, false, {{"update", "1.2.3"}, {"libraries", "1.2.3"}, {"plimet", "1.2.3"}}, {2}},
      {"setup, older updater", umSetup, true, false,
       {{"update", "1.1.9"}, {"libraries", "1.2.3"}}, {0, 2}},
      {"setup, updater older only in its build", umSetup, true, false,
       {{"update", "1.2.0"}, {"libraries", "1.2.3"}}, {2}},
      {"setup, updater older only in its build, compared", umSetup, true, true,
       {{"update", "1.2.0"}, {"libraries", "1.2.3"}}, {0, 2}},
      {"update of all installed", umUpdate, false, false,
       {{"update", "1.2.3"}, {"libraries", "1.2.3"}, {"skorra", "1.0.0"}, {"plimet", "1.2.3"},
        {"durvel", "1.2.0"}},
       {1}},
      {"update of all installed, builds compared", umUpdate, false, true,
       {{"update", "1.2.3"}, {"libraries", "1.2.3"}, {"skorra", "1.0.0"}, {"plimet", "1.2.3"},
        {"durvel", "1.2.0"}},
       {1, 4}},
      {"update without versions", umUpdate, false, true,
       {{"update", "1.2.3"}, {"libraries", "1.2.3"}, {"quosk", ""}}, {}},
      {"repair of all installed", umRepair, false, false,
       {{"update", "1.2.3"}, {"libraries", "1.2.3"}, {"plimet", "1.2.3"}, {"quosk", "1.2.3"}},
       {0, 100, 2, 3}},
      {"update of the target only", umUpdate, true, false,
       {{"update", "1.2.3"}, {"libraries", "1.2.3"}, {"skorra", "1.0.0"}}, {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir sandbox;
    env.set("NELVO_ROOT", sandbox.str());
    host = std::make_unique<FakeHost>(sandbox.path());
    for (const auto& [name, version] : c.installed) installed(name, version);
    auto u = make(c.mode);
    u->OnlyTarget = c.only_target;
    u->CompareBuild = c.compare_build;
    // Feeds the catalogue in directly, without server or state machine, so the table tests nothing
    // but the selection.
    ASSERT_TRUE(u->ListReceived(catalogue_xml(catalogue)));
    u->BuildDownloadList();
    std::vector<int> got;
    for (int i = 0; i < u->GetDownloadCount(); ++i) got.push_back(u->GetDownload(i)->id);
    EXPECT_EQ(got, c.expected);
    // An index outside the list on either side gives null, so callers can pass the resting index
    // -1.
    EXPECT_EQ(u->GetDownload(-1), nullptr);
    EXPECT_EQ(u->GetDownload(u->GetDownloadCount()), nullptr);
  }
}

TEST_F(UpdaterTest, HasWorkAndTheInstalledApplications) {
  installed("update", "1.2.3");
  installed("plimet", "1.2.3");
  installed("quosk", "0.0.1");
  installed("sennio", "");
  auto u = make(umUpdate);
  int found = 0, none = 0;
  u->OnWorkFound = [&](TNelvoUpdate*) { ++found; };
  u->OnNoWork = [&](TNelvoUpdate*) { ++none; };
  // From the store, in table order, ids 1 to 8 only.
  ASSERT_EQ(u->Applications.size(), 3u);
  EXPECT_EQ(wide_to_utf8(u->Applications[0]->fullname), "Nelvo Plimet");
  EXPECT_EQ(wide_to_utf8(u->Applications[0]->filename), "plimet.exe");
  EXPECT_EQ(wide_to_utf8(u->Applications[1]->version), "0.0.1");
  EXPECT_TRUE(u->Applications[2]->version.empty());
  EXPECT_FALSE(u->HasWork());  // no catalogue yet: no event either
  EXPECT_EQ(found + none, 0);

  auto pkgs = suite();
  pkgs.push_back({3, "quosk", "0.0.1", "Quosk", "quosk.zip", 1});
  pkgs.push_back({5, "sennio", "1.0.0", "Sennio", "sennio.zip", 1});
  ASSERT_TRUE(u->ListReceived(catalogue_xml(pkgs)));
  EXPECT_EQ(events.back(), "UpToDate@5");  // the installed target is current
  EXPECT_EQ(u->GetInstalledCount(), 3);
  EXPECT_EQ(u->GetInstalledApplication(0)->id, 2);
  EXPECT_EQ(u->GetInstalledApplication(2)->id, 5);
  EXPECT_EQ(u->GetInstalledApplication(3), nullptr);
  EXPECT_EQ(u->CheckInstalled(4), nullptr);

  // Now every installed application counts, yet there is still no work: plimet and quosk are
  // current and sennio has no version to compare.
  u->OnlyTarget = 0;
  EXPECT_FALSE(u->HasWork());
  // No reload follows, so the later results show that HasWork() looks at the store again on each
  // call instead of keeping versions from an earlier one.
  installed("quosk", "0.0.0");
  EXPECT_FALSE(u->HasWork());  // only the build is older
  u->CompareBuild = 1;
  EXPECT_TRUE(u->HasWork());
  EXPECT_TRUE(u->CheckInstalled(3)->UpdateNeeded);

  // The target counts as work when it is missing, even when not newer.
  core::TargetAppId = 6;
  u->OnlyTarget = 1;
  EXPECT_FALSE(u->HasWork());  // not in the catalogue
  // Version 0.0.0 is newer than nothing, so it is the absence of the target and not its version
  // that makes work here.
  pkgs.push_back({6, "vatho", "0.0.0", "Vatho", "vatho.zip", 1});
  ASSERT_TRUE(u->ListReceived(catalogue_xml(pkgs)));
  EXPECT_TRUE(u->HasWork());
  EXPECT_GT(found, 0);
  EXPECT_GT(none, 0);
}

TEST_F(UpdaterTest, ProceedWhileBusyOrWithoutApplicationsReportsAnError) {
  auto u = make(umSetup);
  // The error is raised although the engine is idle: with no application known, a download list
  // cannot be built.
  u->Proceed();  // nothing installed, no catalogue
  EXPECT_EQ(u->GetState(), usIdle);
  EXPECT_EQ(events, std::vector<std::string>{"InstallNetworkError@5"});

  serve(suite());
  events.clear();
  auto v = make(umUpdate);
  ASSERT_TRUE(v->RunStep());
  v->SetStateForTests(usInstall);
  v->Proceed();
  // The busy updater keeps its state: it is the updater thread's.
  EXPECT_EQ(v->GetState(), usInstall);
  // The event shows state 3, so the refused call reports the error without touching the running
  // phase.
  EXPECT_EQ(events.back(), "UpdateNetworkError@3");
}

TEST_F(UpdaterTest, ProceedForASuiteApplicationStartsABackgroundUpdateOnlyWhenAllowed) {
  serve(suite());
  // Makes the host refuse a run in this process. Proceed() then hands the work to a separate
  // updater process or does nothing.
  host->proceed = false;
  auto u = make(umUpdate);
  ASSERT_TRUE(u->RunStep());
  const std::vector<std::string> expected{
      "+popup", "+silent",
      "+update:\"" + (host->dirs().transactions / "update.xml").string() + "\"", "+app:2"};
  struct Case {
    bool allowed, fresh;
    TUpdateState state;
    bool starts;
  };
  // A background update starts only if it is allowed, no fresh heartbeat shows another updater at
  // work, and this engine is idle or waiting at the gate. The first three rows break one of these
  // conditions each.
  const Case cases[] = {{false, false, usIdle, false},
                        {true, true, usIdle, false},
                        {true, false, usInstall, false},
                        {true, false, usIdle, true},
                        {true, false, usCheck, true}};
  for (const auto& c : cases) {
    host->background.clear();
    host->allow_update = c.allowed;
    host->heartbeat_fresh = c.fresh;
    u->SetStateForTests(c.state);
    u->Proceed();
    EXPECT_EQ(u->GetState(), c.state);  // never a download of its own
    if (c.starts) {
      ASSERT_EQ(host->background.size(), 1u);
      EXPECT_EQ(host->background[0], expected);
    } else {
      EXPECT_TRUE(host->background.empty());
    }
  }
}

// A proceed the updater cannot take yet tells the window whether the
// catalogue's arrival will run it: while the catalogue is read, whatever
// ListArrived says at that moment (the updater's thread sets it first thing
// while it reads a reply); never while a run of its own goes on.
TEST_F(UpdaterTest, AProceedWhileTheCatalogueIsReadAwaitsItsArrival) {
  serve(suite());
  struct Case {
    TUpdateState state;
    std::uint8_t list_arrived;
    bool awaits;
  };
  const Case cases[] = {{usWaiting, 0, true}, {usWaiting, 1, true}, {usDownload, 1, false}, {usInstall, 1, false}};
  for (const auto& c : cases) {
    auto u = make(umSetup);
    u->ListArrived = c.list_arrived;
    u->SetStateForTests(c.state);
    u->Proceed();
    EXPECT_EQ(u->ProceedAwaitsList, c.awaits) << "state " << int(c.state) << ", list " << int(c.list_arrived);
    EXPECT_EQ(u->GetState(), c.state);
    EXPECT_EQ(events.back(), "InstallNetworkError@" + std::to_string(int(c.state)));
  }
  // Nothing read yet: the proceed waits for the catalogue the next step asks for.
  auto fresh = make(umSetup);
  fresh->Proceed();
  EXPECT_TRUE(fresh->ProceedAwaitsList);
}

TEST_F(UpdaterTest, AnEmptyDownloadListWritesOnlyTheAutostartValue) {
  installed("update", "1.2.3");
  installed("libraries", "1.2.3");
  serve(suite());
  core::TargetAppId = 7;  // not in the catalogue
  auto u = make(umSetup);
  ASSERT_TRUE(u->RunStep());
  // A target that the catalogue does not contain gives nothing to install, so setup reports it
  // like one that is already there.
  EXPECT_EQ(events.back(), "AlreadyInstalled@5");
  installed("gorrin", "0.0.1");  // so that Proceed has an application
  auto w = make(umSetup);
  ASSERT_TRUE(w->RunStep());
  w->Proceed();
  const auto requests = host->server.requests.size();
  run_until(*w, usIdle);
  // The run passes from download to registration without a single request, because the list is
  // empty.
  EXPECT_EQ(host->server.requests.size(), requests);
  EXPECT_EQ(w->GetDownloadCount(), 0);
  EXPECT_TRUE(names_under(kUninstall).empty());
  EXPECT_TRUE(value(u"Software\\Microsoft\\Windows\\CurrentVersion\\Run", u"Nelvo Update"));
}

TEST_F(UpdaterTest, RepairReinstallsEveryInstalledApplication) {
  for (const char* app : {"update", "libraries", "plimet", "quosk"}) installed(app, "1.2.3");
  auto pkgs = suite();
  pkgs.push_back({3, "quosk", "1.2.3", "<b>Nelvo</b> Quosk", "quosk.zip", 0});
  // Also replaces the size 0 given to quosk above, which would otherwise make the catalogue
  // unusable.
  serve(pkgs);
  std::filesystem::create_directories(host->dirs().program);
  // The recorded version is current but the file is wrong, so a comparison of versions alone would
  // leave it. Repair has to write the file again.
  std::ofstream(host->dirs().program / "quosk.exe") << "damaged";
  auto u = make(umRepair);
  u->OnlyTarget = 0;  // as the wizard does for a repair
  ASSERT_TRUE(u->RunStep());
  EXPECT_EQ(events.back(), "UpdateAvailable@5");
  u->Proceed();
  ASSERT_EQ(u->GetDownloadCount(), 4);
  run_until(*u, usIdle);
  EXPECT_EQ(flow().back(), "Finished@4");
  EXPECT_EQ(slurp(host->dirs().program / "quosk.exe"), "app 1.2.3");
  EXPECT_EQ(names_under(kUninstall), (std::vector<std::string>{"Nelvo Plimet", "Nelvo Quosk"}));
}

TEST_F(UpdaterTest, AFolderInUseStaysAndTheRestIsInstalled) {
  installed("update", "1.2.3");
  installed("libraries", "1.2.3");
  serve(suite());
  const auto& P = host->dirs().program;
  std::filesystem::create_directories(P / "data");
  std::ofstream(P / "data/old.txt") << "old";
  // "data_" already holds files, so "data" cannot be moved aside.
  std::filesystem::create_directories(P / "data_");
  std::ofstream(P / "data_/busy") << "busy";
  auto u = make(umSetup);
  ASSERT_TRUE(u->RunStep());
  u->Proceed();
  run_until(*u, usIdle);
  EXPECT_EQ(flow().back(), "Finished@4");
  EXPECT_EQ(slurp(P / "data/old.txt"), "old");
  EXPECT_FALSE(std::filesystem::exists(P / "data/x.txt"));
  EXPECT_EQ(slurp(P / "plimet.exe"), "app 1.2.3");
}

// An archive's commit moves its entries into the program folder one by one.
// A crash in the middle (a kill at each rename of the run, or a power cut at
// each of its syncs) leaves, once the next run has begun (its package now
// unavailable, so that run installs nothing itself), the old archive or the
// whole new one in the program folder, never a mix.
TEST_F(UpdaterTest, ACrashWhileInstallingLeavesTheOldOrTheWholeNewArchive) {
  const std::vector<std::string> names = {"plimet.exe", "plimet.dll", "readme.txt"};
  // Prepares the same state for every crash point: two old files, and an archive that replaces
  // both and adds readme.txt. Each point gets its own sandbox, because a crash leaves the folder
  // changed.
  auto begin = [&](testing::TempDir& sandbox) {
    env.set("NELVO_ROOT", sandbox.str());
    host = std::make_unique<FakeHost>(sandbox.path());
    installed("update", "1.2.3");
    installed("libraries", "1.2.3");
    serve(suite());
    std::vector<FakeEntry> entries;
    for (const auto& n : names) entries.push_back({n, false, {{n, "new " + n}}});
    host->packages["plimet.zip"] = entries;
    const auto& P = host->dirs().program;
    std::filesystem::create_directories(P);
    std::ofstream(P / "plimet.exe") << "old plimet.exe";
    std::ofstream(P / "plimet.dll") << "old plimet.dll";
  };
  auto install = [&] {
    // Success is usIdle with Finished set. A run that ends in usCheck has failed, and a step that
    // returns false has stopped the engine, so both give false.
    auto u = make(umSetup);
    if (!u->RunStep()) return false;
    u->Proceed();
    for (int i = 0; i < 300 && u->GetState() != usIdle && u->GetState() != usCheck; ++i) {
      if (!u->RunStep()) return false;
    }
    return u->GetState() == usIdle && u->Finished;
  };
  // 0: the old archive, 1: the whole new one, -1: a mix.
  auto state = [&] {
    const auto& P = host->dirs().program;
    int olds = 0, news = 0;
    for (const auto& n : names) {
      const auto bytes = std::filesystem::exists(P / n) ? slurp(P / n) : "";
      // readme.txt is not part of the old installation, so its absence counts as old. With a new
      // plimet.exe, an old plimet.dll and no readme.txt the counts are 2 and 1, neither reaches 3,
      // and the result is a mix.
      olds += bytes == "old " + n || (bytes.empty() && n == "readme.txt");
      news += bytes == "new " + n;
    }
    return olds == 3 ? 0 : news == 3 ? 1 : -1;
  };
  auto restart_and_check = [&](bool finished) {
    // Without the package the second run cannot repair the folder by installing again. Whatever
    // state it leaves comes from recovering the interrupted commit.
    host->server.replies.erase("/software/updates/plimet.zip");
    (void)install();  // a finished run has nothing left to download
    const int st = state();
    EXPECT_TRUE(st == 0 || st == 1) << "a mixed installation";
    if (finished) {
      EXPECT_EQ(st, 1);
    }
    return st;
  };

  int renames = 0, syncs = 0;
  {
    testing::TempDir sandbox;
    begin(sandbox);
    // A run without faults counts the renames and syncs, so the loops below cover them all even
    // when the number changes.
    platform::FaultScope faults;
    ASSERT_TRUE(install());
    renames = platform::file_calls(platform::FileCall::Rename);
    syncs = platform::file_calls(platform::FileCall::Sync);
    EXPECT_EQ(state(), 1);
  }
  // The minimum is 1 marker, 3 entries moved in and 2 old files moved aside, as readme.txt has no
  // predecessor. A lower count would mean that the loop misses part of the commit.
  ASSERT_GE(renames, 6);  // at least the marker and each entry in, two aside
  int seen[2] = {0, 0};
  // The extra round beyond the last rename is never killed and shows that the child finishes
  // normally when the fault does not strike.
  for (int k = 1; k <= renames + 1; ++k) {
    SCOPED_TRACE("killed before rename " + std::to_string(k));
    testing::TempDir sandbox;
    begin(sandbox);
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    // The kill needs a process of its own, or it would end the test program. The child leaves
    // through _exit so that it runs no destructors, which would delete the sandbox the parent
    // still has to examine.
    if (child == 0) {
      platform::kill_at_call(platform::FileCall::Rename, k);
      ::_exit(install() ? 0 : 3);
    }
    const int code = testing::wait_exit_code(child);
    EXPECT_EQ(code, k <= renames ? 128 + SIGKILL : 0);
    ++seen[restart_and_check(code == 0)];
  }
  // Both outcomes must occur. If one never did, the kills would not have reached both sides of the
  // point from which a commit is completed rather than undone.
  EXPECT_GT(seen[0], 0);
  EXPECT_GT(seen[1], 0);
  for (const auto order : platform::kCrashOrders)
  for (int n = 1; n <= syncs + 1; ++n) {
    SCOPED_TRACE("power cut before sync " + std::to_string(n) + ", " + platform::crash_order_name(order));
    testing::TempDir sandbox;
    begin(sandbox);
    bool done = false;
    {
      platform::CrashScope crash(order);
      platform::crash_at_sync(n);
      done = install();
      // Called after a completed run as well: if install() reported success, the new archive has
      // to survive the loss of power, and restart_and_check() then accepts only state 1.
      platform::power_cut();
    }
    restart_and_check(done);
  }
  std::printf("installation crash points tried: %d kills, %d power cuts\n", renames + 1,
              static_cast<int>(std::size(platform::kCrashOrders)) * (syncs + 1));
}

TEST_F(UpdaterTest, AHostileFullnameNamesNothingOutsideItsPlace) {
  auto pkgs = suite();
  // The name becomes a registry key and a file name, where separators would lead to another place.
  // Without its separators it reads "....Run..x", and with each run of dots reduced to one it is
  // ".Run.x".
  pkgs[2].fullname = "..\\..\\Run/../x";
  installed("update", "1.2.3");
  installed("libraries", "1.2.3");
  serve(pkgs);
  auto u = make(umSetup);
  ASSERT_TRUE(u->RunStep());
  u->Proceed();
  run_until(*u, usIdle);
  EXPECT_EQ(names_under(kUninstall), std::vector<std::string>{".Run.x"});
  ASSERT_EQ(host->shortcuts.size(), 2u);
  EXPECT_EQ(host->shortcuts[0].second, host->dirs().desktop / ".Run.x.lnk");
}

TEST_F(UpdaterTest, TheThreadRunsAWholeInstallationWithEventsOnTheMainThread) {
  serve(suite());
  auto u = make(umSetup);
  const auto main_id = std::this_thread::get_id();
  bool off_main = false;
  u->OnInstallRequired = [&](TNelvoUpdate* s) {
    // The handler notes a wrong thread instead of asserting, and the test judges it after the
    // thread has ended.
    off_main |= std::this_thread::get_id() != main_id;
    events.push_back("InstallRequired");
    s->Proceed();  // the wizard's silent path
  };
  u->OnFinished = [&](TNelvoUpdate*) {
    off_main |= std::this_thread::get_id() != main_id;
    events.push_back("Finished");
  };
  u->Start(false);
  // The main thread has to keep running the dispatcher, since handlers are executed from there.
  // The bound ends the test if Finished never comes.
  for (int i = 0; i < 100000 && (events.empty() || events.back() != "Finished"); ++i) {
    core::dispatcher().wait_for_work(1000);
  }
  // After the installation the thread would go on waiting for the next check, so it must be told
  // to end before WaitFor().
  u->Terminate();
  u->WaitFor();
  EXPECT_FALSE(off_main);
  EXPECT_EQ(flow().front(), "InstallRequired");
  EXPECT_EQ(flow().back(), "Finished");
  EXPECT_EQ(slurp(host->dirs().program / "update.exe"), "updater");
}

TEST_F(UpdaterTest, TheHandOverHoldsWhicheverThreadComesFirst) {
  installed("update", "1.2.3");
  installed("libraries", "1.2.3");
  serve(suite());
  // Sleeps on the updater thread now last until the main thread moves the clock, which lets the
  // test decide when the gate opens.
  clock->set_sleep_mode(core::ManualClock::SleepMode::blocking);
  auto u = make(umSetup);
  // The catalogue request can be held open on the updater thread.
  std::mutex m;
  std::condition_variable cv;
  bool hold = false, in_request = false, release = false;
  // Runs on the updater thread. `hold` is false at first, so the first catalogue passes; later it
  // parks the request until `release`. The three flags are guarded by `m`.
  host->server.before_block = [&](const std::string& path) {
    std::unique_lock lock(m);
    if (path != "/software/sync.php" || !hold) return;
    in_request = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  auto requests = [&] {
    return std::count_if(host->server.requests.begin(), host->server.requests.end(),
                         [](const std::string& r) { return r.find("/sync.php") != std::string::npos; });
  };
  // The main thread's loop: runs what the updater sends it and moves the
  // clock on a millisecond at a time.
  auto drive_until = [&](const std::function<bool()>& done) {
    // At most 20000 ms of manual time pass per call, far below the 900000 ms of the gate, so
    // waiting here cannot open a gate that has only just started.
    for (int i = 0; i < 20000; ++i) {
      core::dispatcher().wait_for_work(1);
      if (done()) return true;
      clock->advance(1);
    }
    return false;
  };
  auto last_event = [&] { return events.empty() ? std::string() : events.back(); };
  u->Start(false);
  ASSERT_TRUE(drive_until([&] { return last_event() == "InstallRequired@5"; }));
  ASSERT_TRUE(drive_until([&] { return u->GetState() == usCheck; }));

  // Proceed first: just before the gate opens the run is handed over, and the
  // thread, once the gate opens, finds it taken and downloads.
  clock->advance(kCheckInterval - 100);
  u->Proceed();
  EXPECT_EQ(u->GetDownloadCount(), 1);
  ASSERT_TRUE(drive_until([&] { return last_event() == "Finished@4"; })) << u->LastError();
  // Still one catalogue request: the thread crossed the gate while the run was under way and did
  // not start a check of its own.
  EXPECT_EQ(requests(), 1);
  EXPECT_EQ(slurp(host->dirs().program / "plimet.exe"), "app 1.2.3");
  ASSERT_TRUE(drive_until([&] { return u->GetState() == usCheck; }));

  // The thread first: after the gate it leaves state 0 and asks for the
  // catalogue; a Proceed meanwhile builds nothing from the applications the
  // thread is replacing and reports the updater busy.
  {
    std::lock_guard lock(m);
    hold = true;
  }
  clock->advance(kCheckInterval);
  {
    std::unique_lock lock(m);
    // Waits in real time, as the thread has to reach the request by itself. The limit turns a hang
    // into a failure.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return in_request; }));
  }
  EXPECT_EQ(u->GetState(), usWaiting);
  events.clear();
  const auto* before = u->GetDownload(0);
  u->Proceed();
  EXPECT_EQ(events, std::vector<std::string>{"InstallNetworkError@1"});
  EXPECT_EQ(u->GetState(), usWaiting);
  EXPECT_EQ(u->GetDownloadCount(), 1);
  // The same pointer and the same count show that the refused Proceed() left the list alone while
  // the thread was busy with the catalogue.
  EXPECT_EQ(u->GetDownload(0), before);
  {
    std::lock_guard lock(m);
    // Set under the mutex so that the waiting thread cannot miss it between testing the condition
    // and going to sleep.
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(drive_until([&] { return last_event() == "AlreadyInstalled@5"; }))
      << ::testing::PrintToString(events) << u->LastError();
  EXPECT_EQ(requests(), 2);
  EXPECT_EQ(u->Applications.size(), 3u);

  u->Terminate();
  // The thread may be asleep on the manual clock. Switching to instant sleeps and moving the clock
  // wakes it, so that it notices Terminate() and WaitFor() can return.
  clock->set_sleep_mode(core::ManualClock::SleepMode::instant);
  clock->advance(1000);
  u->WaitFor();
}

TEST_F(UpdaterTest, TheQueryCarriesTheMachineFacts) {
  auto u = make(umSetup);
  u->CompareBuild = 1;
  const std::string q = u->BuildSyncQuery();
  ASSERT_TRUE(q.starts_with("https://updates.test/software/sync.php?k="));
  SyncQueryFacts f{"0A1B2C3D4E5F", "1.6.10", 0, 1920, 1080, 6, 1, true};
  // Compares with sync_query() for the expected facts, which proves that the engine gathers them
  // correctly but not how they are encoded.
  EXPECT_EQ(q, "https://updates.test/software/sync.php?" + sync_query(f));
  // Fixes the encoding with literal text: for the 1920 by 1080 screen set in SetUp() the query
  // carries w=2880 and h=2700, so the plain screen size is not what is sent. A change in
  // sync_query() would pass the comparison above but fail here.
  EXPECT_NE(q.find("&w=2880&h=2700&p=1&o=18&m=7&"), std::string::npos);
}

}  // namespace
}  // namespace nelvo::setup
