// INSERT of NELVO_BENCH_ROWS rows (100,000 by default) in one transaction:
// a prepared INSERT with parameters, executed once per row, as SQL text
// through the query data set between START TRANSACTION and COMMIT; against
// sqlite3 3.40 doing the same on a file database (a prepared statement bound
// and stepped per row between BEGIN and COMMIT). Target: at least half of
// sqlite's speed. Each run starts from an empty table made outside the
// measured time.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench_folder.h"
#include "sql/database.h"
#include "sql/engine.h"
#include "sql/query.h"

namespace {

using namespace nelvo;
using namespace nelvo::sql;

std::int32_t insert_rows() {
  static const std::int32_t n = [] {
    const char* e = std::getenv("NELVO_BENCH_ROWS");
    return e ? std::max(1000, std::atoi(e)) : 100'000;
  }();
  return n;
}

std::string text(std::int32_t i) { return "row" + std::to_string(i) + "xyz"; }

const std::string& dir() {
  static const std::string d = nelvo::bench::bench_folder("insert");
  return d;
}

class Engine {
 public:
  Engine() {
    engine_unit_initialize();
    db = std::make_unique<TVFSDatabase>();
    db->SetDatabaseName("insert");
    db->SetDatabaseFileName(dir() + "/insert.vfs");
    db->CreateDatabase();
    db->Open();
  }
  ~Engine() {
    db.reset();
    engine_unit_finalize();
  }
  void exec(const std::string& sql) {
    TVFSQuery q;
    q.SetDatabaseName("insert");
    q.SetSQLText(sql);
    q.ExecSQL();
  }
  std::unique_ptr<TVFSDatabase> db;
};

Engine& engine() {
  static Engine e;
  return e;
}

void BM_SqlInsert100k_Ours(benchmark::State& state) {
  Engine& e = engine();
  std::int64_t inserted = 0;
  for (auto _ : state) {
    state.PauseTiming();
    e.exec("DROP TABLE IF EXISTS R");
    e.exec("CREATE TABLE R (ID INTEGER NOT NULL, V INTEGER, S VARCHAR(24), PRIMARY KEY (ID))");
    TVFSQuery q;
    q.SetDatabaseName("insert");
    q.SetSQLText("INSERT INTO R (ID, V, S) VALUES (:id, :v, :s)");
    q.Prepare();
    state.ResumeTiming();
    e.exec("START TRANSACTION");
    for (std::int32_t i = 0; i < insert_rows(); ++i) {
      q.Params()[0].Value.SetAsInteger(i);
      q.Params()[1].Value.SetAsInteger((i * 37) % 1000);
      q.Params()[2].Value.SetAsString(text(i));
      q.ExecSQL();
      inserted += q.RowsAffected();
    }
    e.exec("COMMIT");
  }
  if (inserted != state.iterations() * insert_rows()) state.SkipWithError("wrong row count");
  state.SetItemsProcessed(state.iterations() * insert_rows());
}
BENCHMARK(BM_SqlInsert100k_Ours)->Unit(benchmark::kMillisecond);

void BM_SqlInsert100k_Sqlite(benchmark::State& state) {
  sqlite3* d = nullptr;
  sqlite3_open((dir() + "/insert.sqlite").c_str(), &d);
  sqlite3_exec(d, "PRAGMA journal_mode=DELETE; PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
  std::int64_t inserted = 0;
  for (auto _ : state) {
    state.PauseTiming();
    sqlite3_exec(d, "DROP TABLE IF EXISTS R; CREATE TABLE R (ID INTEGER NOT NULL PRIMARY KEY, V INTEGER, S TEXT)",
                 nullptr, nullptr, nullptr);
    state.ResumeTiming();
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(d, "INSERT INTO R (ID, V, S) VALUES (?, ?, ?)", -1, &st, nullptr);
    sqlite3_exec(d, "BEGIN", nullptr, nullptr, nullptr);
    for (std::int32_t i = 0; i < insert_rows(); ++i) {
      const std::string s = text(i);
      sqlite3_bind_int(st, 1, i);
      sqlite3_bind_int(st, 2, (i * 37) % 1000);
      sqlite3_bind_text(st, 3, s.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) == SQLITE_DONE) inserted += sqlite3_changes(d);
      sqlite3_reset(st);
    }
    sqlite3_exec(d, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_finalize(st);
  }
  sqlite3_close(d);
  if (inserted != state.iterations() * insert_rows()) state.SkipWithError("wrong row count");
  state.SetItemsProcessed(state.iterations() * insert_rows());
}
BENCHMARK(BM_SqlInsert100k_Sqlite)->Unit(benchmark::kMillisecond);

}  // namespace
