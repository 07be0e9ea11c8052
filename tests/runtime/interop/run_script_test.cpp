// The run command's shared loopback addresses and router
// (scripts/loopback.sh, as scripts/run.sh uses it) with two operating-system
// users on one checkout: each user's run is bash under setpriv with a uid and
// gid of its own and a group the two share, the router a stand-in program
// that answers as the overlay node does. Needs root, as the test command has
// in CI, to act as the two users.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <grp.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/sandbox.h"
#include "support/source_paths.h"

extern char** environ;

namespace nelvo::testing {
namespace {

namespace stdfs = std::filesystem;

std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A user's run: bash running `script` as `uid`:`gid` (and the shared group),
// fed through its standard input, read line by line from its standard output.
class UserRun {
 public:
  UserRun(uid_t uid, gid_t gid, gid_t shared, const std::string& script) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const std::vector<std::string> argv{"setpriv",
                                        "--reuid=" + std::to_string(uid),
                                        "--regid=" + std::to_string(gid),
                                        "--groups=" + std::to_string(shared),
                                        "--",
                                        "bash",
                                        "-c",
                                        script};
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int rc = ::posix_spawnp(&m_pid, "setpriv", &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    m_in = in[1];
    m_out = out[0];
    if (rc != 0) m_pid = -1;
  }
  ~UserRun() {
    finish();
  }
  bool started() const { return m_pid > 0; }
  pid_t pid() const { return m_pid; }
  void say(const std::string& line) {
    const std::string text = line + "\n";
    (void)!::write(m_in, text.data(), text.size());
  }
  // The next line the run prints; empty when it ended first. The guard only
  // keeps a broken run from holding the test: a healthy one answers at once.
  std::string line() {
    for (;;) {
      const auto nl = m_buffer.find('\n');
      if (nl != std::string::npos) {
        std::string l = m_buffer.substr(0, nl);
        m_buffer.erase(0, nl + 1);
        return l;
      }
      pollfd p{m_out, POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0) return {};
      char buffer[4096];
      const ssize_t n = ::read(m_out, buffer, sizeof buffer);
      if (n <= 0) return {};
      m_buffer.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // Ends its input and waits for it: its exit code.
  int finish() {
    if (m_in >= 0) ::close(m_in);
    m_in = -1;
    int code = -1;
    if (m_pid > 0) code = wait_exit_code(m_pid);
    m_pid = -1;
    if (m_out >= 0) ::close(m_out);
    m_out = -1;
    return code;
  }

 private:
  pid_t m_pid = -1;
  int m_in = -1;
  int m_out = -1;
  std::string m_buffer;
};

// Ids that no account of this machine uses, from `from` up.
uid_t free_uid(uid_t from) {
  while (::getpwuid(from) != nullptr) ++from;
  return from;
}
gid_t free_gid(gid_t from) {
  while (::getgrgid(from) != nullptr) ++from;
  return from;
}

// The overlay node in its router role as the run command drives it: "serve
// 0" on its input, "event router <port>" on its output, "quit" to end.
const char* kRouter = R"SH(#!/bin/sh
while read -r command; do
  case $command in
    "serve 0") echo "event router 40123" ;;
    quit) exit 0 ;;
  esac
done
)SH";

// A run as scripts/run.sh makes it: the sandbox's address, then the router;
// it says "ready <address> <port> <started a router: 1|0>", answers
// "others" with whether another sandbox's run lives, and ends (stopping the
// router it started) when its input ends.
const char* kRunScript = R"SH(set -euo pipefail
umask "$RUN_UMASK"
source "$CHECKOUT/scripts/loopback.sh"
claims="$CHECKOUT/build/loopback"
claim_loopback_address "$claims" "$SANDBOX" || { echo "no address"; exit 1; }
join_router "$CHECKOUT/build/router" "$CHECKOUT/router" >/dev/null
started=0; [ -z "$router_pid" ] || started=1
echo "ready $address $router_port $started"
while read -r command; do
  case $command in
    others) if other_runs_alive "$claims"; then echo "others yes"; else echo "others no"; fi ;;
  esac
done
if [ -n "$router_pid" ]; then echo quit >&7; wait "$router_pid"; fi
)SH";

struct FileState {
  uid_t owner;
  std::string content;
};

// Every file under `folder` (fifos by owner only).
std::map<std::string, FileState> files_under(const stdfs::path& folder) {
  std::map<std::string, FileState> out;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(folder, ec); !ec && it != stdfs::end(it); it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    out[stdfs::relative(it->path(), folder).string()] = {st.st_uid, S_ISREG(st.st_mode) ? slurp(it->path()) : ""};
  }
  return out;
}

TEST(RunScriptTwoUsers, ASecondUserTakesTheNextFreeAddressAndJoinsTheFirstUsersRouter) {
  ASSERT_EQ(::geteuid(), 0u) << "setpriv: acting as two users needs root, as the test command has in CI";
  struct Case {
    const char* what;
    const char* umask;           // the first user's
    std::string second_address;  // the second user's
  };
  // The checkout's build folder is the group's (set-group-id, group
  // writable). With umask 022 the first user's claims and router are theirs
  // alone: a dead claim the second cannot write is passed over. With umask
  // 002 the second could write and remove them all: only what is dead is
  // taken, nothing is removed.
  const std::vector<Case> cases = {
      {"the first user's files are private", "022", "127.0.0.5"},
      {"the first user's files are the group's", "002", "127.0.0.4"},
  };
  const uid_t first = free_uid(64501);
  const uid_t second = free_uid(first + 1);
  const gid_t shared = free_gid(64500);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const stdfs::path checkout = dir.path() / "checkout";
    stdfs::create_directories(checkout / "scripts");
    stdfs::copy_file(source_dir() / "scripts/loopback.sh", checkout / "scripts/loopback.sh");
    std::ofstream(checkout / "router") << kRouter;
    ::chmod((checkout / "router").c_str(), 0755);
    stdfs::create_directories(checkout / "build");
    ASSERT_EQ(::chown((checkout / "build").c_str(), 0, shared), 0);
    ASSERT_EQ(::chmod((checkout / "build").c_str(), 02775), 0);

    auto run_as = [&](uid_t uid, const char* umask, const std::string& sandbox) {
      const std::string env = "CHECKOUT='" + checkout.string() + "' SANDBOX='" + sandbox + "' RUN_UMASK=" + umask + " ";
      return std::make_unique<UserRun>(uid, uid, shared, env + "; export CHECKOUT SANDBOX RUN_UMASK; " + kRunScript);
    };
    const std::string first_sandbox = (checkout / "build/sandbox").string();
    const std::string second_sandbox = (checkout / "build/sandbox2").string();

    // The first user's run, live, with its address and router.
    auto one = run_as(first, c.umask, first_sandbox);
    ASSERT_TRUE(one->started());
    EXPECT_EQ(one->line(), "ready 127.0.0.3 40123 1");
    // An older run of the first user's that has ended: its claim is free,
    // but only to those who may write it.
    UserRun ended(first, first, shared, "true");
    const pid_t dead = ended.pid();
    ended.finish();
    {
      UserRun stale(first, first, shared,
                std::string("umask ") + c.umask + "; printf '%s %s\\n' '" + first_sandbox + "' " +
                    std::to_string(dead) + " > '" + (checkout / "build/loopback/127.0.0.4").string() + "'");
      ASSERT_EQ(stale.finish(), 0);
    }
    const auto first_users_files = files_under(checkout / "build");
    one->say("others");
    EXPECT_EQ(one->line(), "others no");

    // The second user's run beside it.
    auto two = run_as(second, "022", second_sandbox);
    ASSERT_TRUE(two->started());
    EXPECT_EQ(two->line(), "ready " + c.second_address + " 40123 0");
    // Nothing of the first user's went or changed, but the dead claim the
    // second may write.
    auto now = files_under(checkout / "build");
    for (const auto& [name, state] : first_users_files) {
      if (name == "loopback/" + c.second_address) continue;
      ASSERT_TRUE(now.contains(name)) << name;
      EXPECT_EQ(now[name].owner, state.owner) << name;
      EXPECT_EQ(now[name].content, state.content) << name;
    }
    const auto claim = "loopback/" + c.second_address;
    ASSERT_TRUE(now.contains(claim));
    EXPECT_EQ(now[claim].content, second_sandbox + " " + std::to_string(two->pid()) + "\n");

    // The first run, which keeps the router, sees the second one live.
    one->say("others");
    EXPECT_EQ(one->line(), "others yes");
    EXPECT_EQ(two->finish(), 0);
    one->say("others");
    EXPECT_EQ(one->line(), "others no");
    EXPECT_EQ(one->finish(), 0);
  }
}

}  // namespace
}  // namespace nelvo::testing
