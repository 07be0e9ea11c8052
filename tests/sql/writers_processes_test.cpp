// Two processes writing one multi-user database through SQL: each inserts
// rows under keys of its own and deletes them again by key, so record pages
// empty, leave the table and come back while the other process walks the
// table. Every statement either works or is refused for a lock the other
// process holds (the caller tries again); nothing else may go wrong, and at
// the end the file holds exactly the rows both processes left.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "core/clock.h"
#include "sql/database.h"
#include "sql/engine.h"
#include "sql/query.h"
#include "sql/table.h"
#include "support/child_process.h"
#include "support/sandbox.h"
#include "support/scoped_env.h"

namespace nelvo::sql {
namespace {

// Per process: 2 statements a round; 2 processes: 10,400 commits. Each
// writer keeps its last kKept rows: the rows of both span several record
// pages, and the oldest pages empty and leave the table while the other
// writer's DELETE walks across them.
constexpr int kRounds = 2600;
constexpr int kKept = 48;

// What the two writers share (an anonymous mapping made before the fork):
// the one clock both run on, how many statements each finished, how often
// it waited and whether (and until when) it waits now.
struct Shared {
  std::atomic<std::uint64_t> now;
  std::atomic<std::uint64_t> done[2];
  std::atomic<std::uint64_t> waits[2];
  std::atomic<std::uint64_t> deadline[2];
  std::atomic<int> waiting[2];
  std::atomic<int> finished[2];
};
Shared* g_shared = nullptr;

// The writers' clock, one for both. A wait for a lock the other writer
// holds ends when the other has finished a statement (and so let its locks
// go). When both wait, the clock moves to the earlier deadline and that
// writer goes on, as real time would order them. Time moves only by what
// the waits ask for: the engine's lock waits decide by the writers'
// progress and their own limits, never by wall time.
class SharedClock final : public core::Clock {
 public:
  explicit SharedClock(int me) : m_me(me) {}
  std::uint64_t ticks() override { return g_shared->now.load(); }
  std::int64_t unix_ms() override { return 1'767'225'600'000 + static_cast<std::int64_t>(ticks()); }
  void sleep(std::uint32_t ms) override {
    const int other = 1 - m_me;
    const std::uint64_t until = g_shared->now.load() + ms;
    const std::uint64_t seen = g_shared->done[other].load();
    g_shared->waits[m_me].fetch_add(1);
    g_shared->deadline[m_me].store(until);
    g_shared->waiting[m_me].store(1);
    for (long spins = 0; spins < 400'000'000; ++spins) {
      if (g_shared->done[other].load() != seen || g_shared->finished[other].load()) break;
      if (g_shared->waiting[other].load() && until <= g_shared->deadline[other].load()) break;
      std::this_thread::yield();
    }
    std::uint64_t t = g_shared->now.load();
    while (t < until && !g_shared->now.compare_exchange_weak(t, until)) {
    }
    g_shared->waiting[m_me].store(0);
  }
  bool is_manual() const override { return true; }

 private:
  int m_me;
};

void let_the_other_try(int me) {
  const int other = 1 - me;
  const bool waited = g_shared->waiting[other].load() != 0;
  const std::uint64_t waits = g_shared->waits[other].load();
  const std::uint64_t done = g_shared->done[other].load();
  g_shared->done[me].fetch_add(1);
  if (!waited) return;
  for (long spins = 0; spins < 200'000'000; ++spins) {
    if (g_shared->waits[other].load() != waits || g_shared->done[other].load() != done ||
        g_shared->finished[other].load())
      return;
    std::this_thread::yield();
  }
}

// A refusal the other process's lock explains: the statement is tried again.
bool lock_refusal(const std::exception& e) {
  const std::string text = e.what();
  for (const char* mark : {"locked", "Locked"}) {
    if (text.find(mark) != std::string::npos) return true;
  }
  return false;
}

// Runs the statement until it is not refused by a lock; the number of rows
// it touched. Any other error ends the child with its text.
std::int32_t exec(int me, const std::string& sql, std::int32_t k) {
  for (int attempt = 0;; ++attempt) {
    TVFSQuery q;
    q.SetDatabaseName("shared");
    q.SetSQLText(sql);
    q.Params().ParamByName("k").Value.SetAsInteger(k);
    try {
      q.ExecSQL();
      const std::int32_t rows = q.RowsAffected();
      let_the_other_try(me);
      return rows;
    } catch (const std::exception& e) {
      if (!lock_refusal(e) || attempt > 100000) throw;
    }
  }
}

// A writer: rows with keys base + i, each inserted, then the row kKept
// keys before it deleted.
int writer(const std::string& path, int me, int base) {
  SharedClock clock(me);
  core::set_clock(&clock);
  struct Restore {
    ~Restore() { core::set_clock(nullptr); }
  } restore;
  engine_unit_initialize();
  int rc = 0;
  {
    TVFSDatabase db;
    db.SetDatabaseName("shared");
    db.SetDatabaseFileName(path);
    db.MultiUser = true;
    db.Open();
    for (int i = 0; i < kRounds; ++i) {
      exec(me, "INSERT INTO T (K, V) VALUES (:k, 'value of the row, long enough to fill record pages soon')", base + i);
      if (i >= kKept && exec(me, "DELETE FROM T WHERE K = :k", base + i - kKept) != 1) {
        std::fprintf(stderr, "writer %d: key %d was not deleted once\n", base, base + i - kKept);
        rc = 3;
        break;
      }
    }
    db.Close();
  }
  engine_unit_finalize();
  return rc;
}

pid_t spawn(const std::string& path, int me, int base) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  int rc = 0;
  try {
    rc = writer(path, me, base);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "writer %d: %s\n", base, e.what());
    rc = 98;
  } catch (...) {
    rc = 97;
  }
  g_shared->finished[me].store(1);
  ::_exit(rc);
}

// A new multi-user database at `path` with the table T the writers share,
// holding rows K = 1..rows.
void make_shared_table(const std::string& path, int rows) {
  engine_unit_initialize();
  {
    TVFSDatabase maker;
    maker.SetDatabaseName("maker");
    maker.SetDatabaseFileName(path);
    maker.MultiUser = true;
    maker.CreateDatabase();
    maker.Open();
    TVFSQuery q;
    q.SetDatabaseName("maker");
    q.SetSQLText("CREATE TABLE T (K INTEGER, V VARCHAR(60))");
    q.ExecSQL();
    q.SetSQLText("INSERT INTO T (K, V) VALUES (:k, 'value of the row, long enough to fill record pages soon')");
    for (int k = 1; k <= rows; ++k) {
      q.Params().ParamByName("k").Value.SetAsInteger(k);
      q.ExecSQL();
    }
    maker.Close();
  }
  engine_unit_finalize();
}

TEST(SqlWritersProcesses, InsertsAndDeletesByKeyFromTwoProcessesNeverFail) {
  nelvo::testing::TempDir root;
  nelvo::testing::ScopedEnv env;
  env.set("NELVO_ROOT", root.str());
  const std::string path = (root.path() / "shared.vfs").string();
  make_shared_table(path, 0);

  void* map = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  g_shared = new (map) Shared{};
  g_shared->now.store(10'000'000);
  const pid_t a = spawn(path, 0, 1'000'000);
  const pid_t b = spawn(path, 1, 2'000'000);
  EXPECT_EQ(nelvo::testing::wait_exit_code(a), 0);
  EXPECT_EQ(nelvo::testing::wait_exit_code(b), 0);
  ::munmap(map, sizeof(Shared));
  g_shared = nullptr;

  // Each writer left its last rows.
  engine_unit_initialize();
  {
    TVFSDatabase db;
    db.SetDatabaseName("check");
    db.SetDatabaseFileName(path);
    db.MultiUser = true;
    db.Open();
    TVFSQuery q;
    q.SetDatabaseName("check");
    q.SetSQLText("SELECT K FROM T ORDER BY K");
    q.Open();
    std::vector<std::int32_t> keys, kept;
    for (q.First(); !q.Eof(); q.Next()) keys.push_back(q.FieldByName("K").AsInteger());
    for (const int base : {1'000'000, 2'000'000}) {
      for (int k = base + kRounds - kKept; k < base + kRounds; ++k) kept.push_back(k);
    }
    EXPECT_EQ(keys, kept);
    q.Close();
    db.Close();
  }
  engine_unit_finalize();
}

// A reader's cursor stands on a row while the other process deletes every
// row of that row's record page: the page leaves the table and is freed,
// its old bytes still in the file. The reader goes on from there without an
// error and without showing any deleted row, forward and back.
TEST(SqlWritersProcesses, ACursorOnAPageAnotherProcessEmptiedGoesOn) {
  nelvo::testing::TempDir root;
  nelvo::testing::ScopedEnv env;
  env.set("NELVO_ROOT", root.str());
  const std::string path = (root.path() / "shared.vfs").string();
  constexpr int kRows = 200;  // four record pages and more
  make_shared_table(path, kRows);

  int placed[2], deleted[2];
  ASSERT_EQ(::pipe(placed), 0);
  ASSERT_EQ(::pipe(deleted), 0);
  const pid_t reader = ::fork();
  if (reader == 0) {
    int rc = 0;
    try {
      core::ScopedManualClock clock;
      engine_unit_initialize();
      {
        TVFSDatabase db;
        db.SetDatabaseName("shared");
        db.SetDatabaseFileName(path);
        db.MultiUser = true;
        db.Open();
        TVFSTable t;
        t.SetDatabaseName("shared");
        t.SetTableName("T");
        t.Open();
        t.First();
        while (!t.Eof() && t.FieldByName("K").AsInteger() != 100) t.Next();
        char c = 1;
        if (::write(placed[1], &c, 1) != 1 || ::read(deleted[0], &c, 1) != 1) rc = 4;
        // Rows 51..150 are gone: forward from 100 comes 151, back from
        // there 50.
        std::vector<int> forward;
        for (t.Next(); !t.Eof() && forward.size() < 3; t.Next()) forward.push_back(t.FieldByName("K").AsInteger());
        if (forward != std::vector<int>{151, 152, 153}) {
          std::fprintf(stderr, "reader: forward from a deleted row gave %d %d %d\n", forward.size() > 0 ? forward[0] : -1,
                       forward.size() > 1 ? forward[1] : -1, forward.size() > 2 ? forward[2] : -1);
          rc = 5;
        }
        for (int n = 0; n < 3; ++n) t.Prior();
        t.Prior();
        if (t.FieldByName("K").AsInteger() != 50) {
          std::fprintf(stderr, "reader: back gave %d\n", t.FieldByName("K").AsInteger());
          rc = 6;
        }
        t.Close();
        db.Close();
      }
      engine_unit_finalize();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "reader: %s\n", e.what());
      rc = 98;
    }
    ::_exit(rc);
  }
  // Only the reader writes `placed` and reads `deleted`: a reader that ends
  // early ends the wait.
  ::close(placed[1]);
  ::close(deleted[0]);
  char c = 0;
  if (::read(placed[0], &c, 1) != 1) {
    ::close(placed[0]);
    ::close(deleted[1]);
    FAIL() << "the reader ended early: " << nelvo::testing::wait_exit_code(reader);
  }
  // The deleter's own DELETE steps off each row it deleted, the last rows
  // of their pages among them.
  core::ScopedManualClock clock;
  engine_unit_initialize();
  std::string failure;
  try {
    TVFSDatabase db;
    db.SetDatabaseName("deleter");
    db.SetDatabaseFileName(path);
    db.MultiUser = true;
    db.Open();
    TVFSQuery q;
    q.SetDatabaseName("deleter");
    q.SetSQLText("DELETE FROM T WHERE K BETWEEN 51 AND 150");
    q.ExecSQL();
    EXPECT_EQ(q.RowsAffected(), 100);
    db.Close();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  engine_unit_finalize();
  EXPECT_EQ(failure, "");
  EXPECT_EQ(::write(deleted[1], &c, 1), 1);
  ::close(deleted[1]);
  ::close(placed[0]);
  EXPECT_EQ(nelvo::testing::wait_exit_code(reader), 0);
}

}  // namespace
}  // namespace nelvo::sql
