// Two processes on one settings file: the test starts this binary again as
// a second suite application (another application id) and drives it over a
// pair of pipes, one command a line. Both run on driven clocks that the
// parent moves in step.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/os.h"
#include "core/suite.h"
#include "sql/table.h"
#include "uid_fixture.h"

namespace nelvo::uid {
namespace {

using testing::StoreTest;

constexpr int kCommandFd = 3;
constexpr int kReplyFd = 4;

std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

void write_line(int fd, const std::string& line) {
  const std::string l = line + "\n";
  ssize_t done = 0;
  while (done < static_cast<ssize_t>(l.size())) {
    const ssize_t n = ::write(fd, l.data() + done, l.size() - static_cast<std::size_t>(done));
    if (n <= 0) return;
    done += n;
  }
}

// The second application. Disabled, so that only the parent runs it (it
// asks for disabled tests by this one's exact name).
TEST_F(StoreTest, DISABLED_UidSecondApplication) {
  ASSERT_NE(std::getenv("NELVO_UID_CHILD"), nullptr) << "runs only as the child that UidProcesses starts";
  // The parent's data root, so both open one settings file.
  const std::string shared = std::getenv("NELVO_UID_CHILD_ROOT");
  env.set("NELVO_ROOT", shared);
  env.set("HOME", shared + "/home");
  core::RunningAppId = 3;
  tuid store;
  core::tos os;
  int terminated = 0;
  store.terminate_application = [&] { ++terminated; };
  store.log_sink = [](const std::string&) {};  // its own beats meet its own hold
  // A data set of its own on the apps table, so that this process's own
  // beats leave the held edit alone.
  sql::TVFSTable other;
  other.SetDatabaseName("settings");
  other.SetTableName("apps");
  sql::TVFSTable* held = &other;
  for (;;) {
    const std::string command = read_line(kCommandFd);
    if (command.empty() || command == "exit") break;
    std::string reply = "ok";
    if (command.rfind("advance ", 0) == 0) {
      clock->advance(std::stoul(command.substr(8)));
    } else if (command.rfind("running ", 0) == 0) {
      reply = os.check_app_running(static_cast<std::uint8_t>(std::stoi(command.substr(8))), false, false, false)
                  ? "yes"
                  : "no";
    } else if (command.rfind("quit ", 0) == 0) {
      os.check_app_running(static_cast<std::uint8_t>(std::stoi(command.substr(5))), false, false, true);
    } else if (command == "now") {
      reply = std::to_string(clock->unix_ms());
    } else if (command == "ended") {
      reply = terminated ? "yes" : "no";
    } else if (command.rfind("hold ", 0) == 0) {
      // Edits the row of another application and keeps its record lock.
      auto guard = store.lock();
      if (!held->Active()) held->Open();
      const Variant id = std::int64_t{std::stoi(command.substr(5))};
      reply = "none";
      held->Refresh();
      for (held->First(); !held->Eof(); held->Next()) {
        if (read_store_field(store, *held, "app_id") != id) continue;
        held->Edit();
        reply = "held";
        break;
      }
    } else if (command.rfind("set ", 0) == 0) {
      // set <key> <value>: a settings value written by this process.
      const std::string rest = command.substr(4);
      const auto blank = rest.find(' ');
      reply = store.set_config_value(rest.substr(0, blank), utf8_to_wide(rest.substr(blank + 1))) ? "ok" : "failed";
    } else if (command == "release") {
      auto guard = store.lock();
      if (held->State() == sql::dsEdit) held->Cancel();
    }
    write_line(kReplyFd, reply);
  }
  other.Close();
}

class UidProcesses : public StoreTest {
 protected:
  void TearDown() override {
    if (m_pid > 0) {
      send("exit");
      int status = 0;
      ::waitpid(m_pid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    StoreTest::TearDown();
  }
  void start_child() {
    int commands[2];
    int replies[2];
    ASSERT_EQ(::pipe(commands), 0);
    ASSERT_EQ(::pipe(replies), 0);
    m_pid = ::fork();
    if (m_pid == 0) {
      ::dup2(commands[0], kCommandFd);
      ::dup2(replies[1], kReplyFd);
      ::setenv("NELVO_UID_CHILD", "1", 1);
      ::setenv("NELVO_UID_CHILD_ROOT", root.str().c_str(), 1);
      const char* argv[] = {"/proc/self/exe", "--gtest_filter=StoreTest.DISABLED_UidSecondApplication",
                            "--gtest_also_run_disabled_tests", nullptr};
      ::execv(argv[0], const_cast<char* const*>(argv));
      ::_exit(127);
    }
    ::close(commands[0]);
    ::close(replies[1]);
    m_to = commands[1];
    m_from = replies[0];
  }
  std::string send(const std::string& command) {
    write_line(m_to, command);
    return read_line(m_from);
  }
  // Both clocks forward by `ms`, the child's first; then the one behind
  // catches up (waits on a lock move a driven clock on by their pauses).
  void advance(std::uint64_t ms) {
    ASSERT_EQ(send("advance " + std::to_string(ms)), "ok");
    clock->advance(ms);
    const std::int64_t theirs = std::stoll(send("now"));
    const std::int64_t ours = clock->unix_ms();
    if (theirs > ours) clock->advance(static_cast<std::uint64_t>(theirs - ours));
    if (ours > theirs) { ASSERT_EQ(send("advance " + std::to_string(ours - theirs)), "ok"); }
  }
  pid_t m_pid = -1;
  int m_to = -1;
  int m_from = -1;
};

TEST_F(UidProcesses, EachSeesTheOtherAndAQuitEndsTheOther) {
  const std::uint8_t saved_id = core::RunningAppId;
  core::RunningAppId = 1;
  tuid store;
  int terminated = 0;
  store.terminate_application = [&] { ++terminated; };
  std::string log;
  store.log_sink = [&](const std::string& line) { log += line + "\n"; };
  core::tos os;
  start_child();
  advance(2000);  // both beat
  EXPECT_EQ(send("running 1"), "yes");
  EXPECT_TRUE(os.check_app_running(3, false, false, false));
  EXPECT_EQ(os.running_app_count(), 2);

  // A beat that meets the other's record lock is abandoned after the
  // retries; the next one goes through.
  ASSERT_EQ(send("hold 1"), "held");
  advance(2000);
  EXPECT_NE(log.find("heartbeat was abandoned"), std::string::npos);
  EXPECT_TRUE(store.heartbeat_timer.enabled());
  ASSERT_EQ(send("release"), "ok");
  advance(2000);
  advance(2000);
  advance(2000);
  EXPECT_EQ(send("running 1"), "yes");  // 8 s after the first beat: it kept beating

  EXPECT_EQ(send("running 3"), "yes");
  EXPECT_TRUE(os.check_app_running(3, false, false, false));
  // This one asks the other to quit; it ends at its next beat.
  EXPECT_TRUE(os.check_app_running(3, false, false, true));
  advance(2000);
  EXPECT_EQ(send("ended"), "yes");
  EXPECT_EQ(terminated, 0);
  advance(6000);
  EXPECT_FALSE(os.check_app_running(3, false, false, false));
  EXPECT_EQ(send("running 1"), "yes");
  core::RunningAppId = saved_id;
}

// Settings values written by the other process between two reads show in
// the next read, by the lookup and by the writers' locate alike: a change,
// a new key and a key written again.
TEST_F(UidProcesses, ReadsSeeTheOtherProcessesWritesBetweenThem) {
  const std::uint8_t saved_id = core::RunningAppId;
  core::RunningAppId = 1;
  tuid store;
  store.log_sink = [](const std::string&) {};
  start_child();
  for (const bool by_locate : {false, true}) {
    store.key_lookup_by_locate = by_locate;
    const std::string fresh = by_locate ? "fresh_b" : "fresh_a";
    EXPECT_EQ(store.config_value(fresh), schema_default(true, "config/" + fresh)) << by_locate;  // not stored yet
    ASSERT_EQ(send("set thumb_size " + std::string(by_locate ? "41" : "40")), "ok");
    EXPECT_EQ(store.config_value("thumb_size"), Variant(WideString(by_locate ? u"41" : u"40"))) << by_locate;
    ASSERT_EQ(send("set " + fresh + " one"), "ok");
    EXPECT_EQ(store.config_value(fresh), Variant(WideString(u"one"))) << by_locate;
    ASSERT_EQ(send("set " + fresh + " two"), "ok");
    EXPECT_EQ(store.config_value(fresh), Variant(WideString(u"two"))) << by_locate;
  }
  core::RunningAppId = saved_id;
}

}  // namespace
}  // namespace nelvo::uid
