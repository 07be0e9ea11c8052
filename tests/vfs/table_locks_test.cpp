// Table and record locks: the compatibility table between two slots of one
// handle, two handles of one process and two processes; covering, flagged
// writes, releases at the end of a transaction and by a killed holder, record
// lock timing on the core clock, and the rollback of a dead writer's commit
// at the next table lock.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "core/clock.h"
#include "sqlbase/excepts.h"
#include "vfs/disk_page_manager.h"
#include "platform/locked_file.h"
#include "vfs/table_locks.h"

namespace nelvo::vfs {
namespace {

namespace fs = std::filesystem;

constexpr std::int32_t kSlots = 4;

// The Part's compatibility table: row held, column requested.
constexpr int kTable[7][7] = {
    {1, 1, 1, 1, 1, 1, 0}, {1, 1, 1, 1, 0, 1, 0}, {1, 1, 1, 0, 1, 1, 0}, {1, 1, 0, 0, 0, 1, 0},
    {1, 0, 1, 0, 0, 1, 0}, {1, 1, 1, 1, 1, 1, 0}, {0, 0, 0, 0, 0, 0, 0},
};

// One handle on the database with its lock manager and both tables' files.
struct Handle {
  TVFSDiskPageManager pm;
  std::unique_ptr<TVFSDatabaseTableLockManager> locks;
  TVFSTableLocksFile a{pm}, b{pm};
  Handle(const std::string& name, std::int32_t table_a, std::int32_t table_b, bool exclusive = false) {
    bool multi = true, repair = false, read_only = false;
    pm.OpenDatabase(name, {}, multi, exclusive, repair, read_only);
    locks = std::make_unique<TVFSDatabaseTableLockManager>(kSlots, pm);
    if (!exclusive) {
      a.OpenFile(table_a);
      b.OpenFile(table_b);
    }
  }
  bool lock(std::int32_t slot, int kind, bool flag = false, TVFSTableLocksFile* f = nullptr) {
    return locks->LockTable(slot, static_cast<std::uint8_t>(kind), f ? *f : a, 1, 0, false, flag);
  }
  bool unlock(std::int32_t slot, int kind, TVFSTableLocksFile* f = nullptr) {
    return locks->UnlockTable(slot, static_cast<std::uint8_t>(kind), false, false, f ? *f : a);
  }
};

class VfsTableLocks : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nelvo-locks-XXXXXX";
    dir = mkdtemp(tmpl);
    name = (dir / "db.uid").string();
    TVFSDiskPageManager pm;
    pm.CreateDatabase(name, {}, 8, 1024);
    TVFSTableLocksFile a(pm), b(pm);
    table_a = a.CreateFile(kSlots);
    table_b = b.CreateFile(kSlots);
    TVFSPage* p = pm.AllocatePage(1, ptTableRecord);
    data_page = p->PageNo;
    std::memset(p->GetData(), 'o', 16);
    pm.ReleasePage(p);
    pm.CommitSession(kSystemSession);
    pm.CommitSession(1);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::unique_ptr<Handle> handle(bool exclusive = false) {
    return std::make_unique<Handle>(name, table_a, table_b, exclusive);
  }
  core::ScopedManualClock clock;
  fs::path dir;
  std::string name;
  std::int32_t table_a = -1, table_b = -1, data_page = -1;
};

// Runs the 7 x 7 table with `hold` taking each kind on slot 0 and `holder_release` giving it back.
template <typename Hold, typename Release>
void run_table(Handle& requester, std::int32_t slot, Hold&& hold, Release&& release, const char* topology) {
  for (int h = 0; h < 7; ++h) {
    ASSERT_TRUE(hold(h)) << topology << " hold " << h;
    for (int r = 0; r < 7; ++r) {
      const bool granted = requester.lock(slot, r);
      EXPECT_EQ(granted, kTable[h][r] == 1) << topology << ": held " << h << ", requested " << r;
      if (granted) {
        EXPECT_TRUE(requester.unlock(slot, r));
      }
    }
    ASSERT_TRUE(release(h)) << topology << " release " << h;
  }
}

TEST_F(VfsTableLocks, CompatibilityInThreeTopologies) {
  auto one = handle();
  run_table(*one, 1, [&](int k) { return one->lock(0, k); }, [&](int k) { return one->unlock(0, k); },
            "two slots of one handle");
  auto other = handle();
  run_table(*one, 1, [&](int k) { return other->lock(0, k); }, [&](int k) { return other->unlock(0, k); },
            "two handles of one process");
  // A child process holds each kind on command.
  int to_child[2], to_parent[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(to_parent), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    int rc = 0;
    ::close(to_child[1]);
    ::close(to_parent[0]);
    try {
      auto mine = handle();
      char command[2];
      while (::read(to_child[0], command, 2) == 2) {
        const bool ok = command[0] == 'L' ? mine->lock(0, command[1]) : mine->unlock(0, command[1]);
        const char answer = ok ? 'y' : 'n';
        if (::write(to_parent[1], &answer, 1) != 1) break;
      }
    } catch (...) {
      rc = 2;
    }
    _exit(rc);
  }
  ::close(to_child[0]);
  ::close(to_parent[1]);
  auto ask = [&](char what, int kind) {
    const char command[2] = {what, static_cast<char>(kind)};
    char answer = 0;
    return ::write(to_child[1], command, 2) == 2 && ::read(to_parent[0], &answer, 1) == 1 && answer == 'y';
  };
  run_table(*one, 1, [&](int k) { return ask('L', k); }, [&](int k) { return ask('U', k); }, "two processes");
  ::close(to_child[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(to_parent[0]);
}

TEST_F(VfsTableLocks, CoveringFlagsAndTransactions) {
  auto h = handle();
  auto other = handle();
  // A transaction's write passes another slot's plain write only with the flag.
  ASSERT_TRUE(other->lock(0, tlkWrite));
  EXPECT_FALSE(h->lock(1, tlkTransactionWrite));
  EXPECT_TRUE(h->lock(1, tlkTransactionWrite, true));
  EXPECT_FALSE(other->lock(2, tlkWrite)) << "a plain write waits for the transaction";
  EXPECT_TRUE(other->unlock(0, tlkWrite));
  // 3 covers 2: granted from the list, placed when 3 goes.
  EXPECT_TRUE(h->lock(1, tlkWrite));
  EXPECT_FALSE(h->locks->List(1).FindLock(tlkWrite, table_a)->Placed);
  EXPECT_FALSE(h->lock(1, tlkWrite)) << "the write lock is not taken twice";
  EXPECT_TRUE(h->unlock(1, tlkTransactionWrite));
  EXPECT_TRUE(other->a.IsLockedByOthers(0, tlkWrite));
  EXPECT_TRUE(h->unlock(1, tlkWrite));
  EXPECT_FALSE(other->a.IsLockedByOthers(0, tlkWrite));
  // Covering is per table.
  ASSERT_TRUE(h->lock(1, tlkOpen));
  ASSERT_TRUE(h->lock(1, tlkOpen, false, &h->b));
  EXPECT_TRUE(other->b.IsLockedByOthers(0, tlkOpen));
  EXPECT_TRUE(h->unlock(1, tlkOpen, &h->b));
  EXPECT_TRUE(h->unlock(1, tlkOpen));
  // Commit: 3 is raised to 4; readers wait; the end of the transaction releases both.
  ASSERT_TRUE(h->lock(1, tlkTransactionWrite, true));
  ASSERT_TRUE(h->locks->LockRecord(1, h->a, 0, 1, {7, 1}));
  ASSERT_TRUE(h->locks->UnlockRecord(1, h->a, {7, 1}));
  ASSERT_TRUE(h->locks->LockModifiedTables(1));
  EXPECT_FALSE(other->lock(0, tlkRead));
  EXPECT_TRUE(h->locks->UnlockTransactionTables(1));
  EXPECT_TRUE(other->lock(0, tlkRead));
  EXPECT_TRUE(other->unlock(0, tlkRead));
  EXPECT_TRUE(h->locks->List(1).Entries().empty());
  // A record still held at the end of a transaction keeps a plain write lock.
  ASSERT_TRUE(h->lock(1, tlkTransactionWrite, true));
  ASSERT_TRUE(h->locks->LockRecord(1, h->a, 0, 1, {9, 2}));
  EXPECT_TRUE(h->locks->UnlockTransactionTables(1));
  EXPECT_TRUE(h->locks->List(1).HasLock(tlkWrite, table_a));
  EXPECT_TRUE(other->a.IsLockedByOthers(0, tlkWrite));
}

// The end of a transaction makes one pass over its locks: a release that
// cannot happen keeps its entry and reports it; on a lost handle the lock is
// gone with the connection, so its entry goes too.
TEST_F(VfsTableLocks, EndOfTransactionReleaseFailuresKeepOrDropTheEntry) {
  auto h = handle();
  auto other = handle();
  ASSERT_TRUE(h->lock(1, tlkTransactionWrite, true));
  ASSERT_TRUE(other->a.LockFile());  // the table's lock file busy for every try
  try {
    h->locks->UnlockTransactionTables(1);
    ADD_FAILURE() << "a release that failed passes for done";
  } catch (const sql::EVFSException& e) {
    EXPECT_NE(std::string(e.what()).find("20204"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(h->locks->List(1).HasLock(tlkTransactionWrite, table_a));
  ASSERT_TRUE(other->a.UnlockFile());
  EXPECT_TRUE(other->a.IsLockedByOthers(0, tlkTransactionWrite)) << "still held, as recorded";

  platform::set_file_fault(platform::FileCall::Lock, 1, ENOLCK);
  EXPECT_NO_THROW(h->locks->UnlockTransactionTables(1));
  platform::clear_file_faults();
  EXPECT_TRUE(h->pm.File().ConnectionLost());
  EXPECT_FALSE(h->locks->List(1).HasLock(tlkTransactionWrite, table_a));
}

// A shared read goes without the table's lock file (only takers need it):
// it is released while another handle holds that file, and a commit can
// follow at once. A read that covered a later open places the open first.
TEST_F(VfsTableLocks, ReadReleaseNeedsNoLockFileAndPlacesWhatItCovered) {
  auto h = handle();
  auto other = handle();
  ASSERT_TRUE(h->lock(1, tlkRead));
  EXPECT_FALSE(other->lock(0, tlkCommit));
  ASSERT_TRUE(other->a.LockFile());
  EXPECT_TRUE(h->unlock(1, tlkRead));
  EXPECT_TRUE(h->locks->List(1).Entries().empty());
  ASSERT_TRUE(other->a.UnlockFile());
  EXPECT_FALSE(other->a.IsLockedByOthers(0, tlkRead));
  EXPECT_TRUE(other->lock(0, tlkCommit));
  EXPECT_TRUE(other->unlock(0, tlkCommit));

  ASSERT_TRUE(h->lock(1, tlkRead));
  ASSERT_TRUE(h->lock(1, tlkOpen));
  EXPECT_FALSE(h->locks->List(1).FindLock(tlkOpen, table_a)->Placed);
  EXPECT_TRUE(h->unlock(1, tlkRead));
  EXPECT_TRUE(other->a.IsLockedByOthers(0, tlkOpen)) << "the covered open is placed when the read goes";
  EXPECT_FALSE(other->a.IsLockedByOthers(0, tlkRead));
  EXPECT_TRUE(h->unlock(1, tlkOpen));
  EXPECT_FALSE(other->a.IsLockedByOthers(0, tlkOpen));
}

// A shared read is taken without the lock file when nobody holds that
// file: a taker holding it (between its check and its set) turns the read
// away with no byte left behind, as does a commit byte, in this process or
// another one (the compatibility test above covers every kind).
TEST_F(VfsTableLocks, ReadTakenWithoutLockFileOnlyWhenThatFileIsFree) {
  auto h = handle();
  auto other = handle();
  ASSERT_TRUE(other->a.LockFile());
  EXPECT_FALSE(h->lock(1, tlkRead));
  EXPECT_FALSE(other->a.IsLockedByOthers(0, tlkRead)) << "no read byte left behind";
  EXPECT_TRUE(h->locks->List(1).Entries().empty());
  ASSERT_TRUE(other->a.UnlockFile());
  ASSERT_TRUE(other->lock(0, tlkCommit));
  EXPECT_FALSE(h->lock(1, tlkRead));
  EXPECT_FALSE(other->a.IsLockedByOthers(0, tlkRead));
  EXPECT_TRUE(other->unlock(0, tlkCommit));
  // The same handle's lock file counts too.
  ASSERT_TRUE(h->a.LockFile());
  EXPECT_FALSE(h->lock(1, tlkRead, false, &h->a));
  ASSERT_TRUE(h->a.UnlockFile());
  ASSERT_TRUE(h->lock(1, tlkRead));
  EXPECT_TRUE(other->a.IsLockedByOthers(0, tlkRead));
  EXPECT_FALSE(other->lock(0, tlkCommit));
  EXPECT_TRUE(other->lock(0, tlkExclusive) == false);
  EXPECT_TRUE(h->unlock(1, tlkRead));
  EXPECT_TRUE(other->lock(0, tlkCommit));
  EXPECT_TRUE(other->unlock(0, tlkCommit));
}

TEST_F(VfsTableLocks, RecordLocks) {
  auto h = handle();
  auto other = handle();
  ASSERT_TRUE(other->locks->LockRecord(0, other->a, 100, 15, {5, 3}));
  EXPECT_FALSE(other->locks->LockRecord(0, other->a, 100, 15, {6, 3})) << "one record lock per slot and table";
  EXPECT_TRUE(h->locks->IsRecordLocked(1, h->a, {5, 3}));
  EXPECT_FALSE(h->locks->IsRecordLocked(1, h->a, {5, 4}));
  const std::uint64_t before = clock->slept_ms();
  EXPECT_FALSE(h->locks->LockRecord(1, h->a, 100, 15, {5, 3}));
  EXPECT_EQ(clock->slept_ms() - before, 1500u);
  EXPECT_TRUE(h->locks->LockRecord(1, h->a, 100, 15, {5, 4}));
  EXPECT_TRUE(other->locks->UnlockRecord(0, other->a, {5, 3}));
  EXPECT_TRUE(h->locks->UnlockRecord(1, h->a, {5, 4}));
  EXPECT_FALSE(h->locks->UnlockRecord(1, h->a, {5, 4}));
}

TEST_F(VfsTableLocks, ExclusiveOpenNeedsNoFile) {
  auto h = handle(true);
  TVFSTableLocksFile closed(h->pm);
  EXPECT_TRUE(h->locks->LockTable(0, tlkExclusive, closed, 1, 0, false, false));
  EXPECT_TRUE(h->locks->UnlockTable(0, tlkExclusive, false, false, closed));
  EXPECT_TRUE(h->locks->List(0).Entries().empty());
}

TEST_F(VfsTableLocks, KilledHolderReleasesAndDeadCommitRollsBack) {
  auto h = handle();
  const pid_t pid = fork();
  if (pid == 0) {
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    try {
      auto mine = handle();
      mine->lock(0, tlkExclusive);
      mine->lock(0, tlkRead, false, &mine->b);
      // Dies in the middle of a commit, after its page reached the file.
      g_commit_probe = [](TVFSCommitPoint p) {
        if (p == TVFSCommitPoint::PageWritten) ::raise(SIGKILL);
      };
      TVFSPage* page = mine->pm.GetPage(1, data_page, false, ptTableRecord);
      std::memset(page->GetData(), 'n', 16);
      page->Dirty = true;
      mine->pm.ReleasePage(page);
      mine->pm.CommitSession(1);
    } catch (...) {
    }
    _exit(2);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // Read without a lock: this handle now caches the half-committed page.
  TVFSPage* page = h->pm.GetPage(1, data_page, true, ptTableRecord);
  EXPECT_EQ(page->GetData()[0], 'n');
  h->pm.ReleasePage(page);
  // The killed holder's locks are gone; taking one rolls the dead commit back.
  EXPECT_TRUE(h->lock(1, tlkExclusive));
  EXPECT_TRUE(h->lock(1, tlkWrite, false, &h->b));
  page = h->pm.GetPage(1, data_page, true, ptTableRecord);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(page->GetData()), 16), std::string(16, 'o'));
  h->pm.ReleasePage(page);
  EXPECT_FALSE(fs::exists(JournalName(name)));
}

}  // namespace
}  // namespace nelvo::vfs
