// The locked-file layer: byte locks in three topologies (two handles in one
// process, two processes, one handle and its own ranges), share modes
// between processes, create over an open file, the kernel's view in
// /proc/locks, and what a killed holder or an exec'd child keeps.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>

#include "platform/locked_file.h"

namespace nelvo::platform {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/nelvo-locked-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

fs::path make_file(const fs::path& dir, const std::string& bytes = std::string(100, 'x')) {
  const fs::path p = dir / "db.bin";
  std::ofstream(p, std::ios::binary) << bytes;
  return p;
}

// The other side of a case: a handle in this process, or one in a child
// process driven through pipes.
class Peer {
 public:
  virtual ~Peer() = default;
  virtual char run(char op, std::int64_t pos, std::int64_t len = 1) = 0;  // 'L', 'U', 'I', 'C'
};

char apply(std::unique_ptr<LockedFile>& f, char op, std::int64_t pos, std::int64_t len) {
  switch (op) {
    case 'L': {
      auto r = f->lock(pos, len);
      return !r ? 'E' : *r ? 'Y' : 'N';
    }
    case 'U': return f->unlock(pos, len) ? 'Y' : 'E';
    case 'I': {
      auto r = f->is_locked(pos, len);
      return !r ? 'E' : *r ? 'Y' : 'N';
    }
    case 'C': f.reset(); return 'Y';
    default: return 'E';
  }
}

class LocalPeer final : public Peer {
 public:
  explicit LocalPeer(const fs::path& p) : m_file(*LockedFile::open(p, FileAccess::ReadWrite, FileShare::ReadWrite)) {}
  char run(char op, std::int64_t pos, std::int64_t len) override { return apply(m_file, op, pos, len); }

 private:
  std::unique_ptr<LockedFile> m_file;
};

class ChildPeer final : public Peer {
 public:
  explicit ChildPeer(const fs::path& p) {
    int to[2], from[2];
    EXPECT_EQ(pipe(to), 0);
    EXPECT_EQ(pipe(from), 0);
    m_pid = fork();
    if (m_pid == 0) {
      ::close(to[1]);
      ::close(from[0]);
      auto f = LockedFile::open(p, FileAccess::ReadWrite, FileShare::ReadWrite);
      std::unique_ptr<LockedFile> file = f ? std::move(*f) : nullptr;
      struct {
        char op;
        std::int64_t pos, len;
      } cmd;
      while (read(to[0], &cmd, sizeof cmd) == static_cast<ssize_t>(sizeof cmd)) {
        const char r = file || cmd.op == 'C' ? apply(file, cmd.op, cmd.pos, cmd.len) : 'E';
        if (write(from[1], &r, 1) != 1) break;
      }
      _exit(0);
    }
    ::close(to[0]);
    ::close(from[1]);
    m_to = to[1];
    m_from = from[0];
  }
  ~ChildPeer() override {
    ::close(m_to);
    ::close(m_from);
    if (m_pid > 0) waitpid(m_pid, nullptr, 0);
  }
  char run(char op, std::int64_t pos, std::int64_t len) override {
    struct {
      char op;
      std::int64_t pos, len;
    } cmd{op, pos, len};
    if (write(m_to, &cmd, sizeof cmd) != static_cast<ssize_t>(sizeof cmd)) return 'E';
    char r = 'E';
    if (read(m_from, &r, 1) != 1) return 'E';
    return r;
  }
  void kill_hard() {
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
  }

 private:
  pid_t m_pid = -1;
  int m_to = -1, m_from = -1;
};

// One table of cases, run against a peer in this process and in another.
void run_cases(const fs::path& p, Peer& other) {
  auto mine = *LockedFile::open(p, FileAccess::ReadWrite, FileShare::ReadWrite);
  // Refused to the other handle until released.
  ASSERT_EQ(*mine->lock(360, 1), true);
  EXPECT_EQ(other.run('L', 360), 'N');
  EXPECT_EQ(other.run('I', 360), 'Y');
  ASSERT_TRUE(mine->unlock(360, 1));
  EXPECT_EQ(other.run('L', 360), 'Y');
  EXPECT_EQ(*mine->lock(360, 1), false);
  EXPECT_EQ(*mine->is_locked(360, 1), true);
  EXPECT_EQ(other.run('U', 360), 'Y');
  // Probing a free byte leaves it free.
  EXPECT_EQ(other.run('I', 359), 'N');
  EXPECT_EQ(*mine->lock(359, 1), true);
  // An unlock not matching a held range fails; beyond the end of the file works.
  EXPECT_FALSE(mine->unlock(359, 2));
  EXPECT_EQ(other.run('U', 359), 'E');
  EXPECT_EQ(other.run('L', 1'000'000), 'Y');
  EXPECT_EQ(*mine->lock(1'000'000, 1), false);
  // Closing a second descriptor of the file drops none of our locks.
  { std::ifstream(p).get(); }
  EXPECT_EQ(other.run('L', 359), 'N');
  // Closing releases everything.
  mine.reset();
  EXPECT_EQ(other.run('L', 359), 'Y');
}

TEST(LockedFile, ByteLocksBetweenTwoHandlesOfOneProcess) {
  TempDir d;
  const auto p = make_file(d.path);
  LocalPeer other(p);
  run_cases(p, other);
}

TEST(LockedFile, ByteLocksBetweenTwoProcesses) {
  TempDir d;
  const auto p = make_file(d.path);
  ChildPeer other(p);
  run_cases(p, other);
}

TEST(LockedFile, OneHandleAndItsOwnRanges) {
  TempDir d;
  const auto p = make_file(d.path);
  auto f = *LockedFile::open(p, FileAccess::ReadWrite, FileShare::ReadWrite);
  EXPECT_EQ(*f->lock(10, 4), true);
  EXPECT_EQ(*f->lock(12, 1), false);  // not re-entrant
  EXPECT_EQ(*f->lock(10, 4), false);
  EXPECT_EQ(*f->is_locked(13, 1), true);
  EXPECT_EQ(*f->is_locked(14, 1), false);
  EXPECT_EQ(*f->lock(14, 1), true);  // the probe left it free
  EXPECT_FALSE(f->lock(20, 0));       // zero length: an error
  EXPECT_FALSE(f->unlock(10, 2));
  EXPECT_TRUE(f->unlock(10, 4));
  EXPECT_FALSE(f->unlock(10, 4));
  EXPECT_TRUE(f->holds_locks());
}

// The write locks the kernel lists as "start-end", each keyed by the file's
// "device:inode" as the kernel names it.
std::vector<std::pair<std::string, std::string>> kernel_write_locks() {
  std::ifstream in("/proc/locks");
  std::vector<std::pair<std::string, std::string>> out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream w(line);
    std::string n, kind, mode, type, pid, dev, start, end;
    w >> n >> kind >> mode >> type >> pid >> dev >> start >> end;
    if (kind == "OFDLCK" && type == "WRITE") out.emplace_back(dev, start + "-" + end);
  }
  return out;
}

// The kernel's list is the whole machine's: another container's copy of
// this test can hold the same bytes of a file with the same inode number
// on another device, and an overlay names the device beneath, not the one
// stat gives. So the file's name in the list is learnt from a lock on a
// byte nobody else would pick, held only while looking.
std::string kernel_file_key(LockedFile& f) {
  std::random_device random;
  const std::int64_t probe = 1'000'000'000 + static_cast<std::int64_t>(random() % 1'000'000'000u);
  EXPECT_TRUE(*f.lock(probe, 1));
  std::string key;
  const std::string range = std::to_string(probe) + "-" + std::to_string(probe);
  for (const auto& [dev, held] : kernel_write_locks())
    if (held == range) key = dev;
  EXPECT_TRUE(f.unlock(probe, 1));
  EXPECT_FALSE(key.empty());
  return key;
}

std::vector<std::string> kernel_locks(const std::string& key) {
  std::vector<std::string> out;
  for (const auto& [dev, held] : kernel_write_locks())
    if (dev == key) out.push_back(held);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(LockedFile, KernelListsExactlyTheHeldBytes) {
  TempDir d;
  const auto p = make_file(d.path);
  auto f = *LockedFile::open(p, FileAccess::ReadWrite, FileShare::ReadWrite);
  const std::string key = kernel_file_key(*f);
  ASSERT_TRUE(*f->lock(359, 2));
  ASSERT_TRUE(*f->lock(376, 1));
  EXPECT_EQ(kernel_locks(key), (std::vector<std::string>{"359-360", "376-376"}));
  f.reset();
  EXPECT_TRUE(kernel_locks(key).empty());
}

TEST(LockedFile, KilledHolderAndExecdChildHoldNothing) {
  TempDir d;
  const auto p = make_file(d.path);
  {
    // No core dump from the killed child.
    rlimit none{0, 0};
    rlimit old{};
    getrlimit(RLIMIT_CORE, &old);
    setrlimit(RLIMIT_CORE, &none);
    ChildPeer holder(p);
    EXPECT_EQ(holder.run('L', 360, 1), 'Y');
    auto mine = *LockedFile::open(p, FileAccess::ReadWrite, FileShare::ReadWrite);
    EXPECT_EQ(*mine->lock(360, 1), false);
    holder.kill_hard();
    EXPECT_EQ(*mine->lock(360, 1), true);
    setrlimit(RLIMIT_CORE, &old);
  }
  // An exec'd child does not inherit the descriptor (O_CLOEXEC).
  auto mine = *LockedFile::open(p, FileAccess::ReadWrite, FileShare::ReadWrite);
  ASSERT_TRUE(*mine->lock(1, 1));
  const std::string cmd = "ls -l /proc/self/fd/ 2>/dev/null";
  FILE* out = popen(cmd.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string listing;
  char buf[256];
  while (fgets(buf, sizeof buf, out)) listing += buf;
  pclose(out);
  EXPECT_EQ(listing.find(p.string()), std::string::npos) << listing;
}

TEST(LockedFile, ShareModesBetweenProcesses) {
  TempDir d;
  const auto p = make_file(d.path);
  struct Case {
    FileAccess first_access;
    FileShare first_share;
    FileAccess second_access;
    FileShare second_share;
    bool second_opens;
  } cases[] = {
      {FileAccess::ReadWrite, FileShare::None, FileAccess::Read, FileShare::ReadWrite, false},
      {FileAccess::ReadWrite, FileShare::ReadWrite, FileAccess::ReadWrite, FileShare::ReadWrite, true},
      {FileAccess::Read, FileShare::Read, FileAccess::Read, FileShare::Read, true},
      {FileAccess::Read, FileShare::Read, FileAccess::ReadWrite, FileShare::ReadWrite, false},
      {FileAccess::ReadWrite, FileShare::ReadWrite, FileAccess::Read, FileShare::None, false},
      {FileAccess::Read, FileShare::ReadWrite, FileAccess::ReadWrite, FileShare::Read, true},
      {FileAccess::ReadWrite, FileShare::ReadWrite, FileAccess::Read, FileShare::Read, false},
  };
  int i = 0;
  for (const auto& c : cases) {
    auto first = LockedFile::open(p, c.first_access, c.first_share);
    ASSERT_TRUE(first) << i;
    const pid_t pid = fork();
    if (pid == 0) {
      auto second = LockedFile::open(p, c.second_access, c.second_share);
      _exit(second ? 0 : second.error().code == EBUSY ? 1 : 2);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), c.second_opens ? 0 : 1) << "case " << i;
    ++i;
  }
}

TEST(LockedFile, CreateOverAFileOpenElsewhere) {
  TempDir d;
  const auto p = make_file(d.path, "keep me");
  auto other = *LockedFile::open(p, FileAccess::ReadWrite, FileShare::ReadWrite);
  auto created = LockedFile::create(p);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().code, EBUSY);
  char buf[7];
  EXPECT_EQ(*other->read_at(buf, 7, 0), 7u);
  EXPECT_EQ(std::string(buf, 7), "keep me");
  other.reset();
  // Free now: kept as the same file, emptied.
  struct stat before {};
  stat(p.c_str(), &before);
  auto fresh = LockedFile::create(p);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*(*fresh)->size(), 0);
  EXPECT_EQ((*fresh)->inode(), before.st_ino);
  // A new file.
  auto made = LockedFile::create(d.path / "new.bin");
  ASSERT_TRUE(made);
  ASSERT_TRUE((*made)->write_at("abc", 3, 10));
  EXPECT_EQ(*(*made)->size(), 13);
  char three[3];
  EXPECT_EQ(*(*made)->read_at(three, 3, 11), 2u);  // short only at the end
}

TEST(LockedFile, ReadOnlyAccessRefusesWritesAndFaultsAreInjected) {
  TempDir d;
  const auto p = make_file(d.path);
  auto r = *LockedFile::open(p, FileAccess::Read, FileShare::ReadWrite);
  EXPECT_FALSE(r->write_at("x", 1, 0));
  EXPECT_FALSE(r->truncate(0));
  EXPECT_TRUE(*r->lock(360, 1));  // a writable descriptor where permitted
  set_file_fault(FileCall::Lock, 2, ENOLCK);
  EXPECT_TRUE(*r->lock(361, 1));
  auto failed = r->lock(362, 1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, ENOLCK);
  EXPECT_TRUE(is_lost_connection_errno(failed.error().code));
  EXPECT_FALSE(is_lost_connection_errno(EAGAIN));
  clear_file_faults();
  EXPECT_TRUE(*r->lock(362, 1));
  EXPECT_TRUE(*r->still_same_file());
  fs::rename(d.path / "db.bin", d.path / "old.bin");
  make_file(d.path);
  EXPECT_FALSE(*r->still_same_file());
}

}  // namespace
}  // namespace nelvo::platform
