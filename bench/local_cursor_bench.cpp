// The storage engine end to end through the cursor interface against sqlite3
// through its C API, on the same data (an integer key, an indexed integer, a
// 100-byte text) and with comparable durability: commit without flush
// against journal_mode=DELETE and synchronous=OFF, and one bulk insert with
// flush against synchronous=FULL. Targets: at least half of sqlite's
// throughput for each of bulk insert (1,000,000 rows in one transaction),
// point lookups through the index, a range scan of a tenth of the rows in
// index order and an update of 10% of the rows by key; peak resident memory
// within twice sqlite's. A multi-user sequential read is reported beside the
// single-user one (target: at least half its speed), and a scan of every
// row through the primary index beside the sequential read (target: within
// twice its time).
//
// Each run is a fresh process of a small program built from this file alone
// (nelvo-bench-cursor, started for that one benchmark), so its peak resident
// memory is its own: a forked child would inherit its parent's pages, and
// the whole benchmark program's libraries alone take about 68 MB, which
// would hide the difference. The time is the operation's, without set-up.
// NELVO_BENCH_ROWS changes the row count; NELVO_BENCH_DIR names a folder the
// databases are kept in between benchmark processes (scripts/bench.sh runs
// each side in its own process).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "sqlbase/containers.h"
#include "vfs/local_cursor.h"
#include "vfs/local_session.h"
#include "vfs/table_locks.h"

namespace {

using namespace nelvo;
using namespace nelvo::vfs;

std::int32_t rows() {
  static const std::int32_t n = [] {
    const char* e = std::getenv("NELVO_BENCH_ROWS");
    return e ? std::max(1000, std::atoi(e)) : 1'000'000;
  }();
  return n;
}

// The folder of both databases (hundreds of MB), made on first use and
// removed with everything in it when the benchmark process ends, however
// its runs ended (failed runs and filtered-out runs included). The forked
// children leave with _exit, so only the process that made it removes it.
// A folder named by NELVO_BENCH_DIR belongs to whoever named it and is kept.
class BenchDir {
 public:
  BenchDir() {
    if (const char* given = std::getenv("NELVO_BENCH_DIR"); given && *given) {
      path = given;
      std::filesystem::create_directories(path);
      return;
    }
    char tmpl[] = "/tmp/nelvo-cursor-bench-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("cannot make the benchmark folder");
    path = tmpl;
    owned = true;
  }
  ~BenchDir() {
    if (!owned) return;
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  BenchDir(const BenchDir&) = delete;
  BenchDir& operator=(const BenchDir&) = delete;
  std::string path;
  bool owned = false;
};

const std::string& bench_dir() {
  static const BenchDir dir;
  return dir.path;
}

std::string engine_file() { return bench_dir() + "/engine.db"; }
std::string sqlite_file() { return bench_dir() + "/sqlite.db"; }

// The n-th row's indexed value: a permutation of 0..rows-1.
std::int32_t n_of(std::int32_t id) {
  return static_cast<std::int32_t>((static_cast<std::int64_t>(id) * 7919) % rows());
}
std::string name_of(std::int32_t id, int version = 0) {
  std::string s(100, 'x');
  const std::string head = "row " + std::to_string(id) + " v" + std::to_string(version) + " ";
  std::memcpy(s.data(), head.data(), head.size());
  return s;
}

struct Outcome {
  double seconds = 0;
  long peak_kb = 0;
  bool ok = false;
};

// The peak resident memory of this process's own address space. Not
// getrusage's ru_maxrss: the kernel carries that across execve from the
// address space before it (here the forking benchmark program's).
long peak_resident_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// The registered name of the benchmark running now: a fresh process is told
// to run that one alone.
const char* g_running = "";

// In a process started by in_child: the pipe its outcome goes to.
int child_pipe() {
  static const int fd = [] {
    const char* e = std::getenv("NELVO_BENCH_CHILD_FD");
    return e ? std::atoi(e) : -1;
  }();
  return fd;
}

// Runs body in a fresh process of this program; body returns the seconds of
// the measured part. In that process it runs body itself, sends the outcome
// back and leaves, so the benchmark library never reports the child's run.
Outcome in_child(const std::function<double()>& body) {
  if (child_pipe() >= 0) {
    Outcome o;
    try {
      o.seconds = body();
      o.ok = true;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "bench child: %s\n", e.what());
    }
    o.peak_kb = peak_resident_kb();
    (void)!::write(child_pipe(), &o, sizeof o);
    ::_exit(0);
  }
  // The folder is made here and named to the child, which keeps it.
  const std::string dir = bench_dir();
  int fd[2];
  if (::pipe(fd) != 0) return {};
  // Everything the child needs is prepared before fork: only exec follows.
  // The library matches the full run name ("<name>/iterations:1/manual_time").
  const std::string filter = std::string("--benchmark_filter=^") + g_running + "(/|$)";
  const std::string fd_env = "NELVO_BENCH_CHILD_FD=" + std::to_string(fd[1]);
  const std::string dir_env = "NELVO_BENCH_DIR=" + dir;
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "NELVO_BENCH_CHILD_FD=", 21) != 0 && std::strncmp(*e, "NELVO_BENCH_DIR=", 16) != 0)
      env_text.emplace_back(*e);
  env_text.push_back(fd_env);
  env_text.push_back(dir_env);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
#ifdef NELVO_CURSOR_RUNNER_PATH
  const char* const program = NELVO_CURSOR_RUNNER_PATH;
#else
  const char* const program = "/proc/self/exe";
#endif
  char self[] = "nelvo-bench-cursor";
  std::string filter_arg = filter;
  // The JSON reporter writes its context to the discarded output too.
  char format[] = "--benchmark_format=json";
  char* argv[] = {self, filter_arg.data(), format, nullptr};
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fd[0]);
    // The child's own report of its (never finished) run is not wanted.
    if (null_fd >= 0) ::dup2(null_fd, STDOUT_FILENO);
    ::execve(program, argv, envp.data());
    ::_exit(127);
  }
  if (null_fd >= 0) ::close(null_fd);
  ::close(fd[1]);
  Outcome o;
  if (pid < 0 || ::read(fd[0], &o, sizeof o) != static_cast<ssize_t>(sizeof o)) o.ok = false;
  ::close(fd[0]);
  int status = 0;
  if (pid > 0) ::waitpid(pid, &status, 0);
  return o;
}

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void report(benchmark::State& state, const Outcome& o, std::int64_t items) {
  if (!o.ok) {
    state.SkipWithError("the run failed");
    return;
  }
  state.SetIterationTime(o.seconds);
  state.counters["rows_per_s"] = static_cast<double>(items) / std::max(o.seconds, 1e-9);
  state.counters["peak_rss_mb"] = static_cast<double>(o.peak_kb) / 1024.0;
}

// --- the engine -----------------------------------------------------------------------------

struct Engine {
  std::unique_ptr<TVFSLocalSession> session = std::make_unique<TVFSLocalSession>();
  TVFSLocalCursor cursor;
  void* buffer = nullptr;
  void* old = nullptr;
  void* key = nullptr;
  void* key2 = nullptr;

  explicit Engine(bool multi_user = false) {
    session->DatabaseName = "BENCH";
    session->DatabaseFileName = engine_file();
    session->MultiUser = multi_user;
    session->SessionName = multi_user ? "B" : "";
    session->MaxConnections = 8;
    session->PageSize = 4096;
    session->ExtentPageCount = 8;
  }
  ~Engine() {
    for (void** b : {&buffer, &old, &key, &key2})
      if (*b) cursor.FreeRecordBuffer(*b);
    cursor.Close();
  }
  void create() {
    session->CreateDatabase();
    session->SetConnected(true);
    cursor.Session = session.get();
    cursor.TableName = "T";
    sql::TVFSFieldDefs f;
    const std::pair<const char*, sql::TVFSAdvancedFieldType> specs[] = {
        {"ID", sql::aft::Integer}, {"N", sql::aft::Integer}, {"NAME", sql::aft::String}};
    for (const auto& [name, type] : specs) {
      auto* d = f.AddFieldDef();
      d->Name = name;
      d->SetDataType(type, type == sql::aft::String ? 100 : 0);
    }
    f.CalculateOffsets();
    sql::TVFSIndexDefs i;
    auto* by_id = i.AddIndexDef();
    by_id->Name = "BYID";
    by_id->Unique = true;
    by_id->SetColumns({u"ID"}, {"ASC"}, {"CASE"});
    auto* by_n = i.AddIndexDef();
    by_n->Name = "BYN";
    by_n->SetColumns({u"N"}, {"ASC"}, {"CASE"});
    cursor.CreateTable(f, i, {});
    open();
  }
  void connect() {
    session->SetConnected(true);
    cursor.Session = session.get();
    cursor.TableName = "T";
    open();
  }
  void open() {
    cursor.Open({}, {}, {});
    cursor.InitFieldDefs();
    buffer = cursor.AllocRecordBuffer();
    old = cursor.AllocRecordBuffer();
    key = cursor.AllocRecordBuffer();
    key2 = cursor.AllocRecordBuffer();
    cursor.RecordBuffer = buffer;
    cursor.OldRecordBuffer = old;
  }
  void set_row(std::int32_t id, const std::string& name) {
    const std::int32_t n = n_of(id);
    cursor.SetFieldData(0, &id, buffer);
    cursor.SetFieldData(1, &n, buffer);
    std::string text(101, '\0');
    std::memcpy(text.data(), name.data(), 100);
    cursor.SetFieldData(2, text.data(), buffer);
  }
  void insert(std::int32_t id) {
    cursor.InitRecordBuffer(buffer, false);
    set_row(id, name_of(id));
    cursor.Post(true);
    if (cursor.LastError != 0) throw std::runtime_error("insert failed");
  }
  // A key buffer for the current index holding one int32 column.
  void* make_key(void* k, std::int32_t field, std::int32_t value) {
    cursor.InitKeyBuffer(k);
    cursor.SetFieldData(field, &value, k);
    const std::int32_t count = 1;
    std::memcpy(static_cast<unsigned char*>(k) + cursor.KeyInfoOffset + 2, &count, 4);
    return k;
  }
  bool seek(std::int32_t id) {
    cursor.SearchKey = make_key(key, 0, id);
    if (!cursor.GotoKey(false)) return false;
    return cursor.GetRecord(sql::gmCurrent) == sql::grOK;
  }
};

void BM_Engine_BulkInsert(benchmark::State& state, bool flush) {
  for (auto _ : state) {
    std::filesystem::remove(engine_file());
    const Outcome o = in_child([&] {
      Engine e;
      e.create();
      const auto start = std::chrono::steady_clock::now();
      e.session->StartTransaction();
      for (std::int32_t id = 1; id <= rows(); ++id) e.insert(id);
      e.session->Commit(flush);
      return since(start);
    });
    report(state, o, rows());
  }
}

void BM_Engine_PointLookups(benchmark::State& state) {
  const std::int32_t lookups = std::max(1000, rows() / 10);
  for (auto _ : state) {
    const Outcome o = in_child([&] {
      Engine e;
      e.connect();
      e.cursor.SetIndexName("BYID");
      std::mt19937 rng(7);
      std::int64_t sum = 0;
      const auto start = std::chrono::steady_clock::now();
      for (std::int32_t i = 0; i < lookups; ++i) {
        if (!e.seek(1 + static_cast<std::int32_t>(rng() % static_cast<std::uint32_t>(rows()))))
          throw std::runtime_error("key not found");
        std::int32_t n = 0;
        e.cursor.GetFieldData(1, &n, e.buffer);
        sum += n;
      }
      benchmark::DoNotOptimize(sum);
      return since(start);
    });
    report(state, o, lookups);
  }
}

void BM_Engine_RangeScan(benchmark::State& state) {
  const std::int32_t width = rows() / 10;
  for (auto _ : state) {
    const Outcome o = in_child([&] {
      Engine e;
      e.connect();
      e.cursor.SetIndexName("BYN");
      const std::int32_t from = rows() / 3;
      const auto start = std::chrono::steady_clock::now();
      e.cursor.SetRange(e.make_key(e.key, 1, from), e.make_key(e.key2, 1, from + width - 1), 1, 1, false, false);
      e.cursor.First();
      std::int32_t count = 0, last = -1;
      while (e.cursor.GetRecord(sql::gmNext) == sql::grOK) {
        std::int32_t n = 0;
        e.cursor.GetFieldData(1, &n, e.buffer);
        if (n < last) throw std::runtime_error("not in index order");
        last = n;
        ++count;
      }
      if (count != width) throw std::runtime_error("range count " + std::to_string(count));
      return since(start);
    });
    report(state, o, width);
  }
}

// Every row through the primary index, whose order is the order the rows
// were stored in: against the sequential read of the same rows (the same
// pages, so the same first touches of the page cache's buffers) this is the
// index's own cost per row. The range scan above adds random access.
void BM_Engine_RangeScanStorageOrder(benchmark::State& state) {
  for (auto _ : state) {
    const Outcome o = in_child([&] {
      Engine e;
      e.connect();
      e.cursor.SetIndexName("BYID");
      const auto start = std::chrono::steady_clock::now();
      e.cursor.SetRange(e.make_key(e.key, 0, 1), e.make_key(e.key2, 0, rows()), 1, 1, false, false);
      e.cursor.First();
      std::int32_t count = 0, last = 0;
      while (e.cursor.GetRecord(sql::gmNext) == sql::grOK) {
        std::int32_t id = 0;
        e.cursor.GetFieldData(0, &id, e.buffer);
        if (id <= last) throw std::runtime_error("not in index order");
        last = id;
        ++count;
      }
      if (count != rows()) throw std::runtime_error("range count " + std::to_string(count));
      return since(start);
    });
    report(state, o, rows());
  }
}

void BM_Engine_UpdateTenPercent(benchmark::State& state) {
  const std::int32_t updates = rows() / 10;
  int version = 0;
  for (auto _ : state) {
    ++version;
    const Outcome o = in_child([&] {
      Engine e;
      e.connect();
      e.cursor.SetIndexName("BYID");
      std::mt19937 rng(11);
      const auto start = std::chrono::steady_clock::now();
      e.session->StartTransaction();
      for (std::int32_t i = 0; i < updates; ++i) {
        const std::int32_t id = 1 + static_cast<std::int32_t>(rng() % static_cast<std::uint32_t>(rows()));
        if (!e.seek(id)) throw std::runtime_error("key not found");
        e.cursor.SetBookmarkID(e.buffer, e.cursor.CurrentRecordID, 0);
        e.cursor.Edit();
        std::memcpy(e.old, e.buffer, static_cast<std::size_t>(e.cursor.RecordBufferSize));
        e.set_row(id, name_of(id, version));
        e.cursor.Post(false);
        if (e.cursor.LastError != 0) throw std::runtime_error("update failed");
      }
      e.session->Commit(false);
      return since(start);
    });
    report(state, o, updates);
  }
}

// read_locked: the reader holds the table's read lock over the whole scan,
// as one statement's scan may, instead of taking it for each row.
void BM_Engine_SequentialRead(benchmark::State& state, bool multi_user, bool read_locked = false) {
  for (auto _ : state) {
    const Outcome o = in_child([&] {
      Engine e(multi_user);
      e.connect();
      const auto start = std::chrono::steady_clock::now();
      if (read_locked && !e.cursor.LockTable(tlkRead, 10, 100, false)) throw std::runtime_error("read lock");
      e.cursor.First();
      std::int32_t count = 0;
      while (e.cursor.GetRecord(sql::gmNext) == sql::grOK) ++count;
      if (count != rows()) throw std::runtime_error("row count " + std::to_string(count));
      if (read_locked) e.cursor.UnlockTable(tlkRead, false);
      return since(start);
    });
    report(state, o, rows());
  }
}

// --- sqlite3 --------------------------------------------------------------------------------

struct Sqlite {
  sqlite3* db = nullptr;
  explicit Sqlite(bool full_sync = false) {
    if (sqlite3_open(sqlite_file().c_str(), &db) != SQLITE_OK) throw std::runtime_error("sqlite open");
    exec("PRAGMA journal_mode=DELETE");
    exec(full_sync ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF");
  }
  ~Sqlite() { sqlite3_close(db); }
  void exec(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
      std::string text = error ? error : "?";
      sqlite3_free(error);
      throw std::runtime_error(text);
    }
  }
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) throw std::runtime_error("prepare");
    return st;
  }
};

void BM_Sqlite_BulkInsert(benchmark::State& state, bool flush) {
  for (auto _ : state) {
    std::filesystem::remove(sqlite_file());
    const Outcome o = in_child([&] {
      Sqlite s(flush);
      s.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, n INTEGER, name TEXT)");
      s.exec("CREATE INDEX tn ON t(n)");
      sqlite3_stmt* st = s.prepare("INSERT INTO t VALUES (?, ?, ?)");
      const auto start = std::chrono::steady_clock::now();
      s.exec("BEGIN");
      for (std::int32_t id = 1; id <= rows(); ++id) {
        const std::string name = name_of(id);
        sqlite3_bind_int(st, 1, id);
        sqlite3_bind_int(st, 2, n_of(id));
        sqlite3_bind_text(st, 3, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(st) != SQLITE_DONE) throw std::runtime_error("insert");
        sqlite3_reset(st);
      }
      s.exec("COMMIT");
      sqlite3_finalize(st);
      return since(start);
    });
    report(state, o, rows());
  }
}

void BM_Sqlite_PointLookups(benchmark::State& state) {
  const std::int32_t lookups = std::max(1000, rows() / 10);
  for (auto _ : state) {
    const Outcome o = in_child([&] {
      Sqlite s;
      sqlite3_stmt* st = s.prepare("SELECT n, name FROM t WHERE id = ?");
      std::mt19937 rng(7);
      std::int64_t sum = 0;
      const auto start = std::chrono::steady_clock::now();
      for (std::int32_t i = 0; i < lookups; ++i) {
        sqlite3_bind_int(st, 1, 1 + static_cast<std::int32_t>(rng() % static_cast<std::uint32_t>(rows())));
        if (sqlite3_step(st) != SQLITE_ROW) throw std::runtime_error("key not found");
        sum += sqlite3_column_int(st, 0);
        sqlite3_reset(st);
      }
      benchmark::DoNotOptimize(sum);
      sqlite3_finalize(st);
      return since(start);
    });
    report(state, o, lookups);
  }
}

void BM_Sqlite_RangeScan(benchmark::State& state) {
  const std::int32_t width = rows() / 10;
  for (auto _ : state) {
    const Outcome o = in_child([&] {
      Sqlite s;
      sqlite3_stmt* st = s.prepare("SELECT id, n, name FROM t WHERE n BETWEEN ? AND ? ORDER BY n");
      const std::int32_t from = rows() / 3;
      const auto start = std::chrono::steady_clock::now();
      sqlite3_bind_int(st, 1, from);
      sqlite3_bind_int(st, 2, from + width - 1);
      std::int32_t count = 0;
      while (sqlite3_step(st) == SQLITE_ROW) {
        benchmark::DoNotOptimize(sqlite3_column_text(st, 2));
        ++count;
      }
      if (count != width) throw std::runtime_error("range count");
      sqlite3_finalize(st);
      return since(start);
    });
    report(state, o, width);
  }
}

void BM_Sqlite_UpdateTenPercent(benchmark::State& state) {
  const std::int32_t updates = rows() / 10;
  int version = 0;
  for (auto _ : state) {
    ++version;
    const Outcome o = in_child([&] {
      Sqlite s;
      sqlite3_stmt* st = s.prepare("UPDATE t SET name = ? WHERE id = ?");
      std::mt19937 rng(11);
      const auto start = std::chrono::steady_clock::now();
      s.exec("BEGIN");
      for (std::int32_t i = 0; i < updates; ++i) {
        const std::int32_t id = 1 + static_cast<std::int32_t>(rng() % static_cast<std::uint32_t>(rows()));
        const std::string name = name_of(id, version);
        sqlite3_bind_text(st, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int(st, 2, id);
        if (sqlite3_step(st) != SQLITE_DONE) throw std::runtime_error("update");
        sqlite3_reset(st);
      }
      s.exec("COMMIT");
      sqlite3_finalize(st);
      return since(start);
    });
    report(state, o, updates);
  }
}

void BM_Sqlite_SequentialRead(benchmark::State& state) {
  for (auto _ : state) {
    const Outcome o = in_child([&] {
      Sqlite s;
      sqlite3_stmt* st = s.prepare("SELECT id, n, name FROM t");
      const auto start = std::chrono::steady_clock::now();
      std::int32_t count = 0;
      while (sqlite3_step(st) == SQLITE_ROW) ++count;
      if (count != rows()) throw std::runtime_error("row count");
      sqlite3_finalize(st);
      return since(start);
    });
    report(state, o, rows());
  }
}

// In this order: each run after a bulk insert reads the file it made.
const bool registered = [] {
  using Fn = std::function<void(benchmark::State&)>;
  const std::pair<const char*, Fn> runs[] = {
      {"LocalCursor/Engine/BulkInsertFlush", [](benchmark::State& s) { BM_Engine_BulkInsert(s, true); }},
      {"LocalCursor/Sqlite/BulkInsertSynchronousFull", [](benchmark::State& s) { BM_Sqlite_BulkInsert(s, true); }},
      {"LocalCursor/Engine/BulkInsert", [](benchmark::State& s) { BM_Engine_BulkInsert(s, false); }},
      {"LocalCursor/Sqlite/BulkInsert", [](benchmark::State& s) { BM_Sqlite_BulkInsert(s, false); }},
      {"LocalCursor/Engine/PointLookups", BM_Engine_PointLookups},
      {"LocalCursor/Sqlite/PointLookups", BM_Sqlite_PointLookups},
      {"LocalCursor/Engine/RangeScanTenth", BM_Engine_RangeScan},
      {"LocalCursor/Sqlite/RangeScanTenth", BM_Sqlite_RangeScan},
      {"LocalCursor/Engine/RangeScanStorageOrder", BM_Engine_RangeScanStorageOrder},
      {"LocalCursor/Engine/SequentialReadSingleUser", [](benchmark::State& s) { BM_Engine_SequentialRead(s, false); }},
      {"LocalCursor/Engine/SequentialReadMultiUser", [](benchmark::State& s) { BM_Engine_SequentialRead(s, true); }},
      {"LocalCursor/Engine/SequentialReadMultiUserReadLocked",
       [](benchmark::State& s) { BM_Engine_SequentialRead(s, true, true); }},
      {"LocalCursor/Sqlite/SequentialRead", BM_Sqlite_SequentialRead},
      {"LocalCursor/Engine/UpdateTenPercent", BM_Engine_UpdateTenPercent},
      {"LocalCursor/Sqlite/UpdateTenPercent", BM_Sqlite_UpdateTenPercent},
  };
  for (const auto& [name, fn] : runs)
    benchmark::RegisterBenchmark(name,
                                 [name = name, fn = fn](benchmark::State& s) {
                                   g_running = name;
                                   fn(s);
                                 })
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
