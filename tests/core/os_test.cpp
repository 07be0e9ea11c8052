/*
 * Checks the machine identifier, the administrator and UAC answers, shortcuts, elevated starts,
 * basic machine facts and the heartbeat table of running programs. Fake inputs replace the real
 * machine where they can: a temporary directory for the network devices, a sandbox root set
 * through environment variables, a manual clock and an in-memory table. A tos object caches
 * several answers, so the tests create a new one when they need a fresh reading and keep an old
 * one to prove the caching.
 */
#include "core/os.h"

#include <fstream>
#include <map>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/util.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "support/scoped_env.h"
#include "support/sandbox.h"

namespace nelvo::core {
namespace {

namespace fs = std::filesystem;
using nelvo::testing::ScopedEnv;
using nelvo::testing::TempDir;

// A fake /sys/class/net holding one physical device.
void add_device(const fs::path& root, const std::string& name, const std::string& address) {
  // The device entry marks the adapter as physical; in the real tree it is a link, here a
  // directory is enough.
  fs::create_directories(root / name / "device");
  std::ofstream(root / name / "address") << address << "\n";
}

TEST(Os, MachineIdentifierFromTheHardwareAddress) {
  struct Case {
    const char* address;  // nullptr: no adapter
    int index;
    const char16_t* expected;
  };
  const Case cases[] = {
      {nullptr, 0, u"00C1800C00000000"},
      {"00:11:22:33:44:55", 0, u"E0CEBC7EA2BC23A3"},
      {"00:11:22:33:44:55", 1, u"9E69551011ACCA7D"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    TempDir net;
    if (c.address) add_device(net.path(), "eth0", c.address);
    tos os;
    os.set_sys_class_net(net.path());
    EXPECT_EQ(os.machine_id(c.index), c.expected);
  }
  // With no adapter every machine computes the same text from an empty one.
  EXPECT_EQ(tos::machine_id_for(std::nullopt, 0), u"00C1800C00000000");
  EXPECT_EQ(tos::machine_id_for(std::nullopt, 0),
            utf8_to_wide(tutil::hex32(tutil::mix32(0)) + tutil::hex32(tutil::crc32_text(""))));
}

TEST(Os, MachineIdentifierIsCachedPerIndex) {
  TempDir net;
  add_device(net.path(), "eth0", "00:11:22:33:44:55");
  tos os;
  os.set_sys_class_net(net.path());
  EXPECT_EQ(os.machine_id(0), u"E0CEBC7EA2BC23A3");
  fs::remove_all(net.path() / "eth0");
  // Index 0 is not asked again; index 1 is computed now, without the device.
  EXPECT_EQ(os.machine_id(0), u"E0CEBC7EA2BC23A3");
  EXPECT_EQ(os.machine_id(1), tos::machine_id_for(std::nullopt, 1));
  // This is the value index 1 would have had with the adapter present, so the device was looked up
  // again for it.
  EXPECT_NE(os.machine_id(1), u"9E69551011ACCA7D");
  // The cache has 128 places, 0 to 127; an index outside them raises and is not wrapped or
  // clamped.
  EXPECT_THROW(os.machine_id(128), std::out_of_range);
  EXPECT_THROW(os.machine_id(-1), std::out_of_range);
}

// The main thread and the updater thread both ask; each index ends with
// one value whoever filled it.
TEST(Os, MachineIdentifierCacheIsSharedBetweenThreads) {
  TempDir net;
  add_device(net.path(), "eth0", "00:11:22:33:44:55");
  tos os;
  os.set_sys_class_net(net.path());
  // Each thread appends to its own vector, so the tos object is the one thing they share. The join
  // has to come before the comparison, which reads what the other thread wrote.
  std::vector<WideString> seen[2];
  auto ask = [&](int t) {
    for (int i = 0; i < 128; ++i) seen[t].push_back(os.machine_id(i));
  };
  std::thread other(ask, 1);
  ask(0);
  other.join();
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[0][1], u"9E69551011ACCA7D");
}

TEST(Os, PlatformNames) {
  tos os;
  EXPECT_EQ(os.platform_name(0), u"Windows");
  EXPECT_EQ(os.platform_name(1), u"MacOS");
  EXPECT_EQ(os.platform_name(kPlatformLinux), u"Linux");
  EXPECT_EQ(os.platform_name(9), u"UNKNOWN OS Platform");
}

class OsSandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_env.set("NELVO_ROOT", m_dir.str());
    m_env.set("HOME", "/home/ann");
    m_env.clear("XDG_CONFIG_HOME");
    m_env.clear("NELVO_AS_ADMIN");
    // Fixes an ordinary user, so the results do not change when the tests are run as root.
    platform::set_effective_uid_for_tests(1000);
  }
  void TearDown() override { platform::set_effective_uid_for_tests(std::nullopt); }

  void set_enable_lua(std::int32_t value) {
    ScopedEnv as_admin;
    as_admin.set("NELVO_AS_ADMIN", "1");
    auto store = platform::RegistryStore::open(platform::Hive::local_machine).value();
    // A failed ASSERT leaves just this helper; the calling test goes on, and its next check of the
    // setting then shows the problem.
    ASSERT_TRUE(store.set_value(u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System",
                                u"EnableLUA", platform::RegValue::of_integer(value)));
  }

  TempDir m_dir;
  ScopedEnv m_env;
};

TEST_F(OsSandboxTest, AdministratorOnlyThroughTheSandboxSwitch) {
  EXPECT_FALSE(tos().is_admin());
  m_env.set("NELVO_AS_ADMIN", "1");
  EXPECT_TRUE(tos().is_admin());
  // Created while the switch is on but first asked when it is off, and the answer is no. So the
  // value is read at the first call, not in the constructor, and it then stays fixed.
  tos cached;
  m_env.set("NELVO_AS_ADMIN", "0");
  EXPECT_FALSE(cached.is_admin());
  m_env.set("NELVO_AS_ADMIN", "1");
  EXPECT_FALSE(cached.is_admin());
}

TEST_F(OsSandboxTest, UacFollowsEnableLuaAndDefaultsOn) {
  tos fresh;
  EXPECT_TRUE(fresh.uac_enabled());  // no store at all
  set_enable_lua(0);
  EXPECT_TRUE(fresh.uac_enabled());  // cached
  // A new object has to be asked, because fresh keeps its first answer. Later, 5 counts as on just
  // like 1 would: 0 is the value that turns the setting off.
  EXPECT_FALSE(tos().uac_enabled());
  set_enable_lua(5);
  EXPECT_TRUE(tos().uac_enabled());
  // The key's spelling in the store does not matter.
  {
    ScopedEnv as_admin;
    as_admin.set("NELVO_AS_ADMIN", "1");
    auto store = platform::RegistryStore::open(platform::Hive::local_machine).value();
    ASSERT_TRUE(store.set_value(u"software\\microsoft\\windows\\currentversion\\policies\\system",
                                u"enablelua", platform::RegValue::of_integer(0)));
  }
  EXPECT_FALSE(tos().uac_enabled());
  // A damaged store keeps the prompt.
  std::ofstream(m_dir.path() / "var/lib/Nelvo/registry/machine.nreg", std::ios::trunc) << "junk";
  EXPECT_TRUE(tos().uac_enabled());
}

TEST_F(OsSandboxTest, ShortcutGetsDesktopExtensionAndIsMadeOnce) {
  tos os;
  const WideString link = utf8_to_wide((m_dir.path() / "Nelvo Chat").string());
  WideString out = u"unchanged";
  ASSERT_TRUE(os.create_shortcut(u"/opt/Nelvo/chat", link, out));
  EXPECT_EQ(out, link + u".desktop");
  WideString again = u"unchanged";
  // The .lnk ending is replaced by .desktop, which leads to the file made above. The call reports
  // success but leaves the file and the output text alone, so the Exec line still names the first
  // program.
  ASSERT_TRUE(os.create_shortcut(u"/opt/Nelvo/other", link + u".lnk", again));
  EXPECT_EQ(again, u"unchanged");
  std::ifstream in(m_dir.path() / "Nelvo Chat.desktop");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(all.find("Exec=/opt/Nelvo/chat\n"), std::string::npos) << all;

  WideString failed = u"unchanged";
  // The folder in this path does not exist. A failure must not touch the output text either.
  EXPECT_FALSE(os.create_shortcut(u"/opt/Nelvo/chat", link + u"/none/x.lnk", failed));
  EXPECT_EQ(failed, u"unchanged");
}

TEST_F(OsSandboxTest, RunElevatedDoesNothingForAMissingProgram) {
  tos os;
  // A missing program is no error: the result holds 0 in place of a process id. A missing
  // elevation tool, tested next, gives an error instead.
  EXPECT_EQ(os.run_elevated(nullptr, utf8_to_wide((m_dir.path() / "missing").string()), u"+app"), 0);
  m_env.set("NELVO_ELEVATE", (m_dir.path() / "no-elevator").string());
  EXPECT_FALSE(os.run_elevated(nullptr, u"/bin/true", u"").has_value());
  // A refused elevation (pkexec's 126) surfaces as an error when waited for.
  m_env.set("NELVO_ELEVATE", "env");
  // The quotes must survive the splitting of the arguments. If exit and 126 reached the shell
  // separately, it would run a bare exit and end with 0.
  auto pid = os.run_elevated(nullptr, u"/bin/sh", u"-c \"exit 126\"");
  ASSERT_TRUE(pid.has_value());
  ASSERT_GT(*pid, 0);
  auto refused = os.wait_elevated(*pid);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, platform::ErrorKind::refused);
  pid = os.run_elevated(nullptr, u"/bin/true", u"");
  ASSERT_TRUE(pid.has_value());
  EXPECT_EQ(os.wait_elevated(*pid), 0);
}

TEST(Os, CpuClockIsMeasuredOverFourHundredTicks) {
  ScopedManualClock clock;
  tos os;
  EXPECT_GE(os.cpu_mhz(), 0.0);
  // The measurement has to sleep through the clock interface, as the manual clock counts the time
  // asked for.
  EXPECT_GE(clock->slept_ms(), 400u);
}

TEST(Os, MachineFacts) {
  tos os;
  std::uint64_t total = 0;
  std::uint64_t available = 0;
  os.memory_status(total, available);
  EXPECT_GT(total, 0u);
  EXPECT_EQ(os.total_memory(), total);
  EXPECT_GE(os.cpu_count(), 1);
  EXPECT_NE(os.user_name(), u"");
  const WideString name = os.computer_name();
  EXPECT_EQ(os.computer_name(), name);
  // A machine may have no name. If it has one, a last character above the space rules out a
  // trailing newline, blank or zero.
  if (!name.empty()) {
    EXPECT_GT(name.back(), u' ');
  }
}

// An in-memory applications table with field values per row.
class FakeApps : public AppsTable {
 public:
  using Row = std::map<std::string, std::optional<std::int64_t>>;
  // The table registers itself for its lifetime and removes itself at the end. Two at once would
  // not work: the second would replace the first, and whichever died first would leave no table
  // installed.
  explicit FakeApps(std::vector<Row> rows) : m_rows(std::move(rows)) { set_apps_table(this); }
  ~FakeApps() override { set_apps_table(nullptr); }
  int row_count() override { return static_cast<int>(m_rows.size()); }
  std::optional<std::int64_t> field(int row, std::string_view name) override {
    auto it = m_rows[row].find(std::string(name));
    // A column that is missing and one that is stored as null both read as no value.
    return it == m_rows[row].end() ? std::nullopt : it->second;
  }
  void set_field(int row, std::string_view name, std::int64_t value) override {
    m_rows[row][std::string(name)] = value;
    ++m_posts;
  }
  std::vector<Row> m_rows;
  int m_posts = 0;
};

TEST(OsHeartbeat, CheckAppRunning) {
  // Holds the time still, so a row built as five seconds old is still exactly that old when it is
  // checked.
  ScopedManualClock clock;
  const std::int64_t now = local_unix_seconds();
  using Row = FakeApps::Row;
  auto row = [](std::int64_t id, std::optional<std::int64_t> upd, std::optional<std::int64_t> del,
                std::int64_t status = 0) {
    return Row{{"app_id", id}, {"_upd_", upd}, {"_del_", del}, {"status", status}, {"quit", 0}};
  };
  struct Case {
    const char* what;
    std::vector<Row> rows;
    std::uint8_t id;
    bool clear_status, allowed, quit;
    bool expected;
    std::int64_t status_after;  // of the row that matched (index `matched`)
    std::int64_t quit_after;
    int matched;
  };
  // A heartbeat counts up to five seconds; at six the program is taken as stopped. Rows marked
  // deleted are skipped, and the first remaining row of the id decides, even when a later one is
  // fresh. The status is cleared if both flags are set, and quit is stored as 1 except for id 0. A
  // stale row gets neither change.
  const Case cases[] = {
      {"fresh heartbeat", {row(2, now - 5, 0)}, 2, false, false, false, true, 0, 0, 0},
      {"six seconds old", {row(2, now - 6, 0)}, 2, false, false, false, false, 0, 0, 0},
      {"deleted row skipped, next used", {row(2, now, 1), row(2, now - 60, std::nullopt)}, 2, false,
       false, false, false, 0, 0, 1},
      {"null deletion mark is live", {row(2, now, std::nullopt)}, 2, false, false, false, true, 0, 0, 0},
      {"first live row of the id decides", {row(3, now, 0), row(2, now - 60, 0), row(2, now, 0)}, 2,
       false, false, false, false, 0, 0, 1},
      {"status cleared when allowed", {row(2, now, 0, 1)}, 2, true, true, false, true, 0, 0, 0},
      {"status kept when not allowed", {row(2, now, 0, 1)}, 2, true, false, false, true, 1, 0, 0},
      {"quit requested", {row(2, now, 0)}, 2, false, false, true, true, 0, 1, 0},
      {"the updater is never asked to quit", {row(0, now, 0)}, 0, false, false, true, true, 0, 0, 0},
      {"stale row left alone", {row(2, now - 60, 0, 1)}, 2, true, true, true, false, 1, 0, 0},
      {"no row of the id", {row(3, now, 0)}, 2, false, false, false, false, 0, 0, 0},
  };
  tos os;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Created anew for each row, so writes made for one case do not reach the next, and no table
    // is left after the loop.
    FakeApps apps(c.rows);
    EXPECT_EQ(os.check_app_running(c.id, c.clear_status, c.allowed, c.quit), c.expected);
    EXPECT_EQ(apps.field(c.matched, "status"), c.status_after);
    EXPECT_EQ(apps.field(c.matched, "quit"), c.quit_after);
  }
  EXPECT_FALSE(os.check_app_running(2, false, false, false));  // no table installed
}

TEST(OsHeartbeat, RunningCountAndClearingTheHeartbeat) {
  ScopedManualClock clock;
  const std::int64_t now = local_unix_seconds();
  // Ids 0 and 2 count, at zero and three seconds old. Id 3 is deleted, id 4 is ten seconds old and
  // id 5 has no heartbeat at all.
  FakeApps apps({
      {{"app_id", 0}, {"_upd_", now}, {"_del_", 0}},
      {{"app_id", 2}, {"_upd_", now - 3}, {"_del_", std::nullopt}},
      {{"app_id", 3}, {"_upd_", now}, {"_del_", 1}},
      {{"app_id", 4}, {"_upd_", now - 10}, {"_del_", 0}},
      {{"app_id", 5}, {"_upd_", std::nullopt}, {"_del_", 0}},
  });
  tos os;
  EXPECT_EQ(os.running_app_count(), 2);
  os.clear_app_heartbeat(2);
  EXPECT_EQ(apps.field(1, "_upd_"), 0);
  EXPECT_EQ(os.running_app_count(), 1);
  os.clear_app_heartbeat(3);  // only a deleted row: nothing stored
  EXPECT_EQ(apps.field(2, "_upd_"), now);
  // Time moves on: the updater's own heartbeat ages out.
  clock->advance(6000);
  EXPECT_EQ(os.running_app_count(), 0);
}

}  // namespace
}  // namespace nelvo::core
