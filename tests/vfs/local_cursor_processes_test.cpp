// Several processes on one database file through sessions and cursors: no
// update is lost when forked writers increment shared counters, and a writer
// killed at any point (random points of a seeded loop, and every step of a
// commit) leaves the file at its last committed transaction exactly.
//
// Every process is forked before it makes an engine object of its own; the
// parent only compares what the children report.
#include <gtest/gtest.h>

#include <time.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/clock.h"
#include "platform/locked_file.h"
#include "vfs/disk_page_manager.h"
#include "vfs/local_blob_stream.h"
#include "vfs/support/disk_database_support.h"
#include "vfs/support/disk_table_support.h"
#include "vfs/support/session_support.h"

namespace nelvo::vfs {
namespace {

using sessions::make_session;
using sessions::Rows;

// Runs body in a child; its exit code (0 ok), 128 + signal when killed.
template <typename Body>
int in_child(Body&& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    int rc = 99;
    try {
      rc = body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "child: %s\n", e.what());
      rc = 98;
    } catch (...) {
      rc = 97;
    }
    ::_exit(rc);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

std::string blob_value(std::int32_t id, std::int32_t version, std::size_t size) {
  std::string s(size, '\0');
  std::uint32_t x = static_cast<std::uint32_t>(id * 7919 + version * 104729 + 1);
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// A stream is refused (nil) while another connection holds the table's
// commit lock longer than the wait: the caller tries again.
void write_blob(Rows& r, bool inserting, const std::string& value) {
  sql::TStream* w = nullptr;
  for (int attempt = 0; !w; ++attempt) {
    if (attempt > 100000) throw std::runtime_error("no BLOB stream");
    w = r.cursor->OpenBlob(inserting, !inserting, false, bomWrite, 3);
  }
  if (!value.empty()) w->Write(value.data(), static_cast<std::int32_t>(value.size()));
  else static_cast<TVFSLocalBLOBStream*>(w)->SetSize(0);
}

std::string read_blob(Rows& r) {
  sql::TStream* s = nullptr;
  for (int attempt = 0; !s; ++attempt) {
    if (attempt > 100000) throw std::runtime_error("no BLOB stream");
    s = r.cursor->OpenBlob(false, false, true, bomRead, 3);
  }
  std::string out(static_cast<std::size_t>(s->Size()), '\0');
  if (!out.empty()) s->Read(out.data(), static_cast<std::int32_t>(out.size()));
  r.cursor->CloseBlob(3);
  r.release_blobs();
  return out;
}

// id -> (N, BLOB)
using Model = std::map<std::int32_t, std::pair<std::int32_t, std::string>>;

std::string dump(const Model& m) {
  std::ostringstream out;
  for (const auto& [id, v] : m) out << id << ':' << v.first << ':' << std::hash<std::string>{}(v.second) << ';';
  return out.str();
}

Model read_all(Rows& r) {
  Model m;
  r.cursor->First();
  while (r.cursor->GetRecord(sql::gmNext) == sql::grOK) {
    r.cursor->SetBookmarkID(r.buffer, r.cursor->CurrentRecordID, 0);
    m[r.get("ID")] = {r.get("N"), read_blob(r)};
  }
  return m;
}

void create_table_file(const std::string& file, const std::vector<std::int32_t>& ids) {
  auto s = make_session(file, false);
  s->CreateDatabase();
  s->SetConnected(true);
  Rows t(*s, "C");
  t.create();
  t.open();
  for (auto id : ids)
    if (t.insert(id, 0) != 0) throw std::runtime_error("setup insert");
}

std::string check_text(const std::string& file, bool after_crash) {
  const auto r = disk_tables::check_tables(file);
  std::string out;
  for (const auto& e : r.errors) out += e + "\n";
  if (!after_crash)
    for (auto n : r.leaks) out += "leaked page " + std::to_string(n) + "\n";
  return out;
}

// --- no lost update -------------------------------------------------------------------------

// The core clock of a writer process: a thousand times faster than real
// time (a wait of 100 ms costs 100 us and time still adds up as asked). The
// sleep really gives the processor away: on a loaded machine the process
// holding what a retry loop waits for may not run for several milliseconds,
// and a loop that only yielded could spend its whole budget meanwhile.
class InstantYieldingClock final : public core::Clock {
 public:
  std::uint64_t ticks() override { return m_ticks.load(); }
  std::int64_t unix_ms() override { return 1'767'225'600'000 + static_cast<std::int64_t>(m_ticks.load()); }
  void sleep(std::uint32_t ms) override {
    m_ticks += ms;
    const struct timespec pause {0, static_cast<long>(ms) * 1000};
    ::nanosleep(&pause, nullptr);
  }
  bool is_manual() const override { return true; }

 private:
  std::atomic<std::uint64_t> m_ticks{10'000'000};
};

struct ScopedProcessClock {
  InstantYieldingClock clock;
  ScopedProcessClock() { core::set_clock(&clock); }
  ~ScopedProcessClock() { core::set_clock(nullptr); }
};

constexpr int kWriters = 3;
constexpr int kCounters = 3;
constexpr int kRounds = 30;

// One writer: increments counters through Edit/Post, retrying as the data
// set does, inserts and deletes rows of its own with BLOBs. Reports what it
// did: one line per counter increment count, then its own live ids.
int writer(const std::string& file, int number, int go_fd, const std::string& report) {
  ScopedProcessClock clock;
  auto s = make_session(file, true, "W");
  s->SetConnected(true);
  Rows r(*s, "C");
  // All writers open at once: the table-structure lock and the table-locks
  // file may stay taken longer than their waits; the open is tried again as
  // a user would.
  for (int attempt = 0;; ++attempt) {
    try {
      r.open();
      break;
    } catch (const sql::EVFSException& e) {
      if ((e.ErrorCode != 20210 && e.ErrorCode != 20209) || attempt > 1000) throw;
      r.close();
    }
  }
  char token = 0;
  if (::read(go_fd, &token, 1) != 1) return 2;
  std::mt19937 rng(static_cast<std::uint32_t>(1000 + number));
  std::vector<int> increments(kCounters);
  std::vector<std::int32_t> own;
  std::int32_t next_own = 1000 * (number + 1);
  auto retriable = [](std::int32_t e) {
    return e == crModifiedBeforeUpdate || e == crDeletedBeforeUpdate || e == crRecordLocked || e == crTableLocked ||
           e == crModifiedBeforeDelete;
  };
  for (int round = 0; round < kRounds; ++round) {
    const int counter = static_cast<int>(rng() % kCounters) + 1;
    for (int attempt = 0;; ++attempt) {
      if (attempt > 100000) return 3;
      if (!r.find(counter)) return 4;
      r.cursor->Edit();
      if (r.cursor->LastError != 0) {
        if (!retriable(r.cursor->LastError)) return 5;
        continue;
      }
      std::memcpy(r.old, r.buffer, static_cast<std::size_t>(r.cursor->RecordBufferSize));
      r.set("N", r.get("N") + 1);
      r.cursor->Post(false);
      if (r.cursor->LastError == 0) break;
      if (!retriable(r.cursor->LastError)) return 6;
      r.cursor->Cancel(false);
    }
    ++increments[static_cast<std::size_t>(counter - 1)];
    if (round % 3 == 0) {
      r.cursor->Insert();
      r.cursor->InitRecordBuffer(r.buffer, true);
      const std::int32_t id = next_own++;
      r.set("ID", id);
      r.set("N", id);
      write_blob(r, true, blob_value(id, 0, 100 + rng() % 6000));
      for (int attempt = 0;; ++attempt) {
        r.cursor->Post(true);
        if (r.cursor->LastError == 0) break;
        if (r.cursor->LastError != crTableLocked || attempt > 100000) return 7;
      }
      own.push_back(id);
    }
    if (round % 5 == 4 && !own.empty()) {
      const std::int32_t id = own.front();
      for (int attempt = 0;; ++attempt) {
        if (attempt > 100000) return 8;
        if (!r.find(id)) return 9;
        r.cursor->Delete();
        if (r.cursor->LastError == 0) break;
        if (!retriable(r.cursor->LastError)) return 10;
      }
      own.erase(own.begin());
    }
  }
  r.close();
  std::ofstream out(report);
  for (int n : increments) out << n << '\n';
  for (auto id : own) out << id << '\n';
  return out ? 0 : 11;
}

TEST(VfsLocalCursorProcesses, NoUpdateIsLost) {
  disk_tables::ScratchDir dir;
  const std::string file = dir.file("shared.db");
  ASSERT_EQ(in_child([&] {
              create_table_file(file, {1, 2, 3});
              return 0;
            }),
            0);
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> pids;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      int rc = 99;
      try {
        rc = writer(file, w, go[0], dir.file("report" + std::to_string(w)));
      } catch (const std::exception& e) {
        std::fprintf(stderr, "writer %d: %s\n", w, e.what());
        rc = 98;
      }
      ::_exit(rc);
    }
    pids.push_back(pid);
  }
  ::close(go[0]);
  // Every writer is connected before any starts: they run side by side.
  const std::string tokens(kWriters, 'g');
  ASSERT_EQ(::write(go[1], tokens.data(), tokens.size()), static_cast<ssize_t>(tokens.size()));
  ::close(go[1]);
  std::vector<int> increments(kCounters);
  std::map<std::int32_t, bool> own;
  for (int w = 0; w < kWriters; ++w) {
    int status = 0;
    ASSERT_EQ(::waitpid(pids[static_cast<std::size_t>(w)], &status, 0), pids[static_cast<std::size_t>(w)]);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer " << w << " status " << status;
    std::ifstream in(dir.file("report" + std::to_string(w)));
    for (int c = 0; c < kCounters; ++c) {
      int n = 0;
      in >> n;
      increments[static_cast<std::size_t>(c)] += n;
    }
    std::int32_t id = 0;
    while (in >> id) own[id] = true;
  }
  // A fresh process reads the result and runs the engine check.
  const std::string result = dir.file("result");
  ASSERT_EQ(in_child([&] {
              std::ofstream out(result);
              {
                auto s = make_session(file, true, "R");
                s->SetConnected(true);
                Rows r(*s, "C");
                r.open();
                for (const auto& [id, v] : read_all(r)) out << id << ' ' << v.first << ' ' << v.second.size() << '\n';
              }
              out << "check\n" << check_text(file, false);
              return 0;
            }),
            0);
  std::ifstream in(result);
  std::string line;
  std::map<std::int32_t, bool> seen;
  while (std::getline(in, line) && line != "check") {
    std::istringstream l(line);
    std::int32_t id = 0, n = 0;
    std::size_t blob = 0;
    l >> id >> n >> blob;
    if (id <= kCounters) {
      EXPECT_EQ(n, increments[static_cast<std::size_t>(id - 1)]) << "counter " << id;
    } else {
      EXPECT_TRUE(own.count(id)) << "row " << id << " should be gone";
      EXPECT_EQ(n, id);
      EXPECT_GE(blob, 100u);
      seen[id] = true;
    }
  }
  EXPECT_EQ(seen.size(), own.size());
  std::string check((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(check.empty()) << check;
}

// --- a reader beside a committing writer --------------------------------------------------

// A reader's steps go without the table lock while nothing was committed
// since its last look, and under it after a commit: each step still shows a
// whole row of one commit, every commit finished before the step began, and
// none begun after it ended. The writer sets every row to its commit's
// number, so rows read one after another never go back.
constexpr int kReaderRows = 400;
constexpr int kReaderCommits = 60;

struct ReaderShared {
  std::atomic<int> committing{0};
  std::atomic<int> committed{0};
  std::atomic<int> writer_done{0};
  std::atomic<int> writer_error{0};
};

std::string generation_text(std::int32_t n) { return "gen " + std::to_string(n); }

void open_retrying(Rows& r) {
  for (int attempt = 0;; ++attempt) {
    try {
      r.open();
      return;
    } catch (const sql::EVFSException& e) {
      if ((e.ErrorCode != 20210 && e.ErrorCode != 20209) || attempt > 1000) throw;
      r.close();
    }
  }
}

int committer(const std::string& file, ReaderShared& shared, int go_fd) {
  ScopedProcessClock clock;
  auto s = make_session(file, true, "W");
  s->SetConnected(true);
  Rows r(*s, "C");
  open_retrying(r);
  char token = 0;
  if (::read(go_fd, &token, 1) != 1) return 2;
  for (std::int32_t g = 1; g <= kReaderCommits; ++g) {
    shared.committing.store(g);
    for (int attempt = 0;; ++attempt) {
      if (attempt > 1000) return 3;
      s->StartTransaction();
      shared.writer_error.store(0);
      bool ok = true;
      r.cursor->First();
      while (ok && r.cursor->GetRecord(sql::gmNext) == sql::grOK) {
        r.cursor->SetBookmarkID(r.buffer, r.cursor->CurrentRecordID, 0);
        r.cursor->Edit();
        if (r.cursor->LastError != 0) {
          shared.writer_error.store(r.cursor->LastError);
          ok = false;
          break;
        }
        std::memcpy(r.old, r.buffer, static_cast<std::size_t>(r.cursor->RecordBufferSize));
        r.set("N", g);
        r.set_text("NAME", generation_text(g));
        r.cursor->Post(false);
        ok = r.cursor->LastError == 0;
        if (!ok) shared.writer_error.store(r.cursor->LastError);
      }
      try {
        if (ok) {
          s->Commit(false);
          break;
        }
      } catch (const sql::EVFSException& e) {
        if (e.ErrorCode != 20229) throw;
      }
      s->Rollback();
    }
    shared.committed.store(g);
  }
  r.close();
  return 0;
}

// One scan; 0 when every row kept the promises above.
int checked_scan(Rows& r, const ReaderShared& shared, std::int32_t& last) {
  r.cursor->First();
  std::int32_t previous = 0, count = 0, result = 0;
  for (;;) {
    const int before = shared.committed.load();
    result = r.cursor->GetRecord(sql::gmNext);
    if (result != sql::grOK) break;
    const int after = shared.committing.load();
    const std::int32_t n = r.get("N");
    char name[64] = {};
    if (!r.cursor->GetFieldData(r.cursor->VisibleFieldDefs.IndexOfName("NAME"), name, r.buffer)) return 20;
    if (name != generation_text(n)) return 21;  // a row of two commits
    if (n < before) return 22;                  // a finished commit missed
    if (n > after) return 23;                   // a commit not yet begun
    if (n < previous) return 24;                // back to an older commit
    previous = n;
    ++count;
  }
  if (result != sql::grEOF) return 25;
  if (count != kReaderRows) return 26;
  last = previous;
  return 0;
}

int lock_calls() {
  return platform::file_calls(platform::FileCall::Lock) + platform::file_calls(platform::FileCall::Unlock);
}

TEST(VfsLocalCursorProcesses, AReaderBesideACommittingWriterSeesWholeCommitsInOrder) {
  disk_tables::ScratchDir dir;
  const std::string file = dir.file("shared.db");
  ASSERT_EQ(in_child([&] {
              std::vector<std::int32_t> ids(kReaderRows);
              for (std::int32_t i = 0; i < kReaderRows; ++i) ids[static_cast<std::size_t>(i)] = i + 1;
              auto s = make_session(file, false);
              s->CreateDatabase();
              s->SetConnected(true);
              Rows t(*s, "C");
              t.create(false);
              t.open();
              for (auto id : ids) {
                t.cursor->Insert();
                t.cursor->InitRecordBuffer(t.buffer, true);
                t.set("ID", id);
                t.set("N", 0);
                t.set_text("NAME", generation_text(0));
                t.cursor->Post(true);
                if (t.cursor->LastError != 0) return 1;
              }
              return 0;
            }),
            0);
  void* mapped = ::mmap(nullptr, sizeof(ReaderShared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  auto* shared = new (mapped) ReaderShared;
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t writer_pid = ::fork();
  ASSERT_GE(writer_pid, 0);
  if (writer_pid == 0) {
    ::close(go[1]);
    int rc = 99;
    try {
      rc = committer(file, *shared, go[0]);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "writer: %s\n", e.what());
      rc = 98;
    }
    shared->writer_done.store(1);
    ::_exit(rc);
  }
  ::close(go[0]);
  const std::string report = dir.file("reader");
  const int reader = in_child([&] {
    ScopedProcessClock clock;
    auto s = make_session(file, true, "R");
    s->SetConnected(true);
    Rows r(*s, "C");
    open_retrying(r);
    if (::write(go[1], "g", 1) != 1) return 2;
    std::int32_t last = 0;
    int scans = 0;
    while (shared->committed.load() < kReaderCommits && shared->writer_done.load() == 0) {
      if (const int rc = checked_scan(r, *shared, last); rc != 0) return rc;
      ++scans;
    }
    if (const int rc = checked_scan(r, *shared, last); rc != 0) return rc;
    if (last != kReaderCommits) return 30;
    // With nothing committed meanwhile, a scan takes the table lock once,
    // not once a row.
    const int calls = lock_calls();
    if (const int rc = checked_scan(r, *shared, last); rc != 0) return rc;
    const int scan_calls = lock_calls() - calls;
    std::ofstream(report) << scans << ' ' << scan_calls << '\n';
    return scan_calls < kReaderRows / 20 ? 0 : 31;
  });
  ::close(go[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(writer_pid, &status, 0), writer_pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "writer status " << status << ", last error " << shared->writer_error.load();
  std::string line;
  std::ifstream in(report);
  std::getline(in, line);
  EXPECT_EQ(reader, 0) << "reader (scans, lock calls of the last): " << line;
  EXPECT_EQ(check_text(file, false), "");
  ::munmap(mapped, sizeof(ReaderShared));
}

// --- crash consistency ----------------------------------------------------------------------

constexpr int kTransactions = 6;

struct Op {
  enum Kind { Insert, Update, Delete, Blob } kind;
  std::int32_t id;
  std::int32_t value;
  std::size_t blob_size;
};

// The transactions of a seed, each applied to the model as it is planned.
std::vector<std::vector<Op>> plan(std::uint32_t seed, std::vector<Model>& models) {
  std::mt19937 rng(seed);
  Model m;
  for (std::int32_t id = 1; id <= 4; ++id) m[id] = {0, ""};
  models = {m};
  std::vector<std::vector<Op>> all;
  std::int32_t next = 100;
  for (int t = 0; t < kTransactions; ++t) {
    std::vector<Op> ops;
    const int count = 1 + static_cast<int>(rng() % 5);
    for (int k = 0; k < count; ++k) {
      const int kind = static_cast<int>(rng() % 4);
      if (kind == 0 || m.empty()) {
        const std::int32_t id = next++;
        const std::size_t size = rng() % 3 == 0 ? 0 : rng() % 9000;
        ops.push_back({Op::Insert, id, static_cast<std::int32_t>(rng() % 1000), size});
        m[id] = {ops.back().value, blob_value(id, 0, size)};
        continue;
      }
      auto it = m.begin();
      std::advance(it, static_cast<long>(rng() % m.size()));
      const std::int32_t id = it->first;
      if (kind == 1) {
        ops.push_back({Op::Update, id, static_cast<std::int32_t>(rng() % 1000), 0});
        it->second.first = ops.back().value;
      } else if (kind == 2) {
        ops.push_back({Op::Delete, id, 0, 0});
        m.erase(it);
      } else {
        const std::size_t size = 1 + rng() % 12000;
        ops.push_back({Op::Blob, id, t + 1, size});
        it->second.second = blob_value(id, t + 1, size);
      }
    }
    all.push_back(ops);
    models.push_back(m);
  }
  return all;
}

bool apply(Rows& r, const Op& op) {
  switch (op.kind) {
    case Op::Insert:
      r.cursor->Insert();
      r.cursor->InitRecordBuffer(r.buffer, true);
      r.set("ID", op.id);
      r.set("N", op.value);
      if (op.blob_size > 0) write_blob(r, true, blob_value(op.id, 0, op.blob_size));
      r.cursor->Post(true);
      return r.cursor->LastError == 0;
    case Op::Update:
    case Op::Blob:
      if (!r.find(op.id)) return false;
      r.cursor->Edit();
      if (r.cursor->LastError != 0) return false;
      std::memcpy(r.old, r.buffer, static_cast<std::size_t>(r.cursor->RecordBufferSize));
      if (op.kind == Op::Update) r.set("N", op.value);
      else write_blob(r, false, blob_value(op.id, op.value, op.blob_size));
      r.cursor->Post(false);
      return r.cursor->LastError == 0;
    case Op::Delete:
      if (!r.find(op.id)) return false;
      r.cursor->Delete();
      return r.cursor->LastError == 0;
  }
  return false;
}

// Where the writer kills itself: at the n-th commit step of a kind during
// commit number commit (from 1), or at the n-th step of any kind (kind
// unset), or between two operations after op_index operations.
struct KillAt {
  int commit = 0;
  int point = -1;   // a TVFSCommitPoint, -1 any
  int nth = 1;
  int op_index = -1;
};

// Writes "S k" before commit k and "C k" after it to the report pipe.
int crash_writer(const std::string& file, std::uint32_t seed, bool multi_user, KillAt kill, int report_fd) {
  ScopedProcessClock clock;
  std::vector<Model> models;
  const auto txns = plan(seed, models);
  auto s = make_session(file, multi_user, multi_user ? "K" : "");
  s->SetConnected(true);
  Rows r(*s, "C");
  r.open();
  int commit = 0, steps = 0, ops = 0;
  g_commit_probe = [&](TVFSCommitPoint p) {
    if (kill.op_index >= 0 || commit != kill.commit) return;
    if (kill.point >= 0 && static_cast<int>(p) != kill.point) return;
    if (++steps == kill.nth) ::raise(SIGKILL);
  };
  auto say = [&](char what, int k) {
    const std::string line = std::string(1, what) + " " + std::to_string(k) + "\n";
    return ::write(report_fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  };
  for (int t = 0; t < kTransactions; ++t) {
    s->StartTransaction();
    for (const auto& op : txns[static_cast<std::size_t>(t)]) {
      if (ops++ == kill.op_index) ::raise(SIGKILL);
      if (!apply(r, op)) return 20 + t;
    }
    commit = t + 1;
    steps = 0;
    if (!say('S', commit)) return 3;
    s->Commit(false);
    if (!say('C', commit)) return 4;
  }
  g_commit_probe = nullptr;
  return 0;
}

// A fresh process: the rows and the engine check, written to a file.
std::string read_back(const std::string& file, const std::string& out_file) {
  const int rc = in_child([&] {
    std::ofstream out(out_file);
    {
      auto s = make_session(file, false);
      s->SetConnected(true);
      Rows r(*s, "C");
      r.open();
      out << dump(read_all(r)) << '\n';
    }
    out << check_text(file, true);
    return 0;
  });
  if (rc != 0) return "reader failed: " + std::to_string(rc);
  std::ifstream in(out_file);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void crash_case(const std::string& what, std::uint32_t seed, bool multi_user, KillAt kill) {
  SCOPED_TRACE(what + ", seed " + std::to_string(seed));
  disk_tables::ScratchDir dir;
  const std::string file = dir.file("crash.db");
  ASSERT_EQ(in_child([&] {
              create_table_file(file, {1, 2, 3, 4});
              return 0;
            }),
            0);
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const int rc = in_child([&] {
    ::close(report[0]);
    return crash_writer(file, seed, multi_user, kill, report[1]);
  });
  ::close(report[1]);
  ASSERT_TRUE(rc == 0 || rc == 128 + SIGKILL) << "writer exit " << rc;
  std::string said;
  char buf[256];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
  ::close(report[0]);
  int started = 0, committed = 0;
  std::istringstream lines(said);
  for (std::string tag; lines >> tag;) {
    int k = 0;
    lines >> k;
    (tag == "S" ? started : committed) = k;
  }
  std::vector<Model> models;
  plan(seed, models);
  const std::string got = read_back(file, dir.file("read"));
  const std::string rows = got.substr(0, got.find('\n'));
  const std::string check = got.substr(got.find('\n') + 1);
  EXPECT_TRUE(check.empty()) << check;
  // A commit cut short is there whole or not at all.
  const std::string before = dump(models[static_cast<std::size_t>(committed)]);
  const std::string after = dump(models[static_cast<std::size_t>(std::max(started, committed))]);
  EXPECT_TRUE(rows == before || rows == after)
      << "rows match neither commit " << committed << " nor " << started << "\n got " << rows << "\n old "
      << before << "\n new " << after;
}

TEST(VfsLocalCursorProcesses, KilledAtEveryCommitStep) {
  const int points[] = {
      static_cast<int>(TVFSCommitPoint::JournalCreated),  static_cast<int>(TVFSCommitPoint::JournalRecordWritten),
      static_cast<int>(TVFSCommitPoint::JournalSynced),   static_cast<int>(TVFSCommitPoint::StateOneWritten),
      static_cast<int>(TVFSCommitPoint::FreesDone),       static_cast<int>(TVFSCommitPoint::PageWritten),
      static_cast<int>(TVFSCommitPoint::PagesSynced),     static_cast<int>(TVFSCommitPoint::StateTwoWritten),
      static_cast<int>(TVFSCommitPoint::JournalRemoving), static_cast<int>(TVFSCommitPoint::JournalRemoved),
  };
  for (int p : points) {
    KillAt kill;
    kill.commit = 3;
    kill.point = p;
    crash_case(std::string("at ") + CommitPointName(static_cast<TVFSCommitPoint>(p)), 77, p % 2 == 0, kill);
  }
}

TEST(VfsLocalCursorProcesses, KilledAtRandomPoints) {
  const std::uint32_t base = 20251215;
  std::mt19937 rng(base);
  for (int i = 0; i < 12; ++i) {
    const std::uint32_t seed = base + static_cast<std::uint32_t>(i);
    KillAt kill;
    if (i % 3 == 0) {
      kill.op_index = static_cast<int>(rng() % 15);
    } else {
      kill.commit = 1 + static_cast<int>(rng() % kTransactions);
      kill.nth = 1 + static_cast<int>(rng() % 12);
    }
    crash_case("random point " + std::to_string(i), seed, i % 2 == 1, kill);
  }
}

}  // namespace
}  // namespace nelvo::vfs
