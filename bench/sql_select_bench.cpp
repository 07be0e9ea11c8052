// SELECT statements run as SQL text through the query data set, against
// sqlite3 3.40 running the same SQL on a file database over the same rows
// (two tables of NELVO_BENCH_ROWS rows, 100,000 by default): an inner join on
// an indexed column, a GROUP BY into 100 groups with SUM, COUNT and AVG, an
// ORDER BY on an unindexed column, a SELECT by primary key (the statement
// prepared once and run with a new parameter each time) and a LIKE scan for
// '%abc%'. Target: at least half of sqlite's speed for each. A run opens the
// query, reads every result row and closes it, as sqlite prepares (once for
// the key lookup), steps through every row and finalizes. Besides: parsing
// and planning a 1 KB SELECT (text to an operator tree, not executed);
// target under 50 microseconds.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "bench_folder.h"
#include "sql/database.h"
#include "sql/engine.h"
#include "sql/query.h"
#include "sql/sql_select.h"
#include "sql/table.h"

namespace {

using namespace nelvo;
using namespace nelvo::sql;

std::int32_t select_rows() {
  static const std::int32_t n = [] {
    const char* e = std::getenv("NELVO_BENCH_ROWS");
    return e ? std::max(1000, std::atoi(e)) : 100'000;
  }();
  return n;
}

// Row i of table t: ID i (primary key), K a permutation of the IDs (indexed),
// G = i % 100, V a small number, S a text that holds "abc" in one row of 50.
std::int32_t key(std::int32_t i, std::int32_t t) {
  return static_cast<std::int32_t>((static_cast<std::int64_t>(i) * (t == 1 ? 7919 : 104729)) % select_rows());
}
std::int32_t value(std::int32_t i) { return (i * 37) % 1000; }
std::string text(std::int32_t i) { return "row" + std::to_string(i) + (i % 50 == 0 ? "xabcx" : "xyz"); }

const std::string& dir() {
  static const std::string d = nelvo::bench::bench_folder("select");
  return d;
}

class Engine {
 public:
  Engine() {
    engine_unit_initialize();
    db = std::make_unique<TVFSDatabase>();
    db->SetDatabaseName("bench");
    db->SetDatabaseFileName(dir() + "/select.vfs");
    db->CreateDatabase();
    db->Open();
    for (std::int32_t t = 1; t <= 2; ++t) fill(t);
  }
  ~Engine() {
    db.reset();
    engine_unit_finalize();
  }
  std::unique_ptr<TVFSDatabase> db;

 private:
  void fill(std::int32_t t) {
    TVFSTable table;
    table.SetDatabaseName("bench");
    table.SetTableName("T" + std::to_string(t));
    table.AdvFieldDefs.Add("ID", aft::Integer, 0, true);
    table.AdvFieldDefs.Add("K", aft::Integer, 0, false);
    table.AdvFieldDefs.Add("G", aft::Integer, 0, false);
    table.AdvFieldDefs.Add("V", aft::Integer, 0, false);
    table.AdvFieldDefs.Add("S", aft::String, 24, false);
    auto* pk = table.AdvIndexDefs.AddNew();
    pk->Name = "PK";
    pk->Fields = "ID";
    pk->Options = ixPrimary;
    auto* k = table.AdvIndexDefs.AddNew();
    k->Name = "K" + std::to_string(t);
    k->Fields = "K";
    table.CreateTable();
    table.Open();
    db->StartTransaction();
    for (std::int32_t i = 0; i < select_rows(); ++i) {
      table.Append();
      table.FieldByName("ID").SetAsInteger(i);
      table.FieldByName("K").SetAsInteger(key(i, t));
      table.FieldByName("G").SetAsInteger(i % 100);
      table.FieldByName("V").SetAsInteger(value(i));
      table.FieldByName("S").SetAsString(text(i));
      table.Post();
    }
    db->Commit(true);
    table.Close();
  }
};

Engine& engine() {
  static Engine e;
  return e;
}

// Opens the query, reads every field of every row, closes; the row count.
std::int64_t read_all(TVFSQuery& q) {
  q.Open();
  std::int64_t n = 0;
  TVFSVariant v;
  for (q.First(); !q.Eof(); q.Next()) {
    for (std::int32_t c = 0; c < q.FieldCount(); ++c) q.Fields(c).GetValue(v);
    ++n;
  }
  q.Close();
  return n;
}

std::int64_t ours(const char* sql) {
  engine();
  TVFSQuery q;
  q.SetDatabaseName("bench");
  q.SetSQLText(sql);
  return read_all(q);
}

sqlite3* sqlite_db() {
  static sqlite3* db = [] {
    sqlite3* d = nullptr;
    sqlite3_open((dir() + "/select.sqlite").c_str(), &d);
    sqlite3_exec(d, "PRAGMA journal_mode=DELETE; PRAGMA synchronous=OFF; BEGIN", nullptr, nullptr, nullptr);
    for (std::int32_t t = 1; t <= 2; ++t) {
      const std::string name = "T" + std::to_string(t);
      sqlite3_exec(d, ("CREATE TABLE " + name + " (ID INTEGER PRIMARY KEY, K INTEGER, G INTEGER, V INTEGER, S TEXT)")
                          .c_str(),
                   nullptr, nullptr, nullptr);
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(d, ("INSERT INTO " + name + " VALUES (?, ?, ?, ?, ?)").c_str(), -1, &st, nullptr);
      for (std::int32_t i = 0; i < select_rows(); ++i) {
        const std::string s = text(i);
        sqlite3_bind_int(st, 1, i);
        sqlite3_bind_int(st, 2, key(i, t));
        sqlite3_bind_int(st, 3, i % 100);
        sqlite3_bind_int(st, 4, value(i));
        sqlite3_bind_text(st, 5, s.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(st);
        sqlite3_reset(st);
      }
      sqlite3_finalize(st);
      sqlite3_exec(d, ("CREATE INDEX " + name + "_K ON " + name + " (K)").c_str(), nullptr, nullptr, nullptr);
    }
    sqlite3_exec(d, "COMMIT", nullptr, nullptr, nullptr);
    return d;
  }();
  return db;
}

std::int64_t theirs(const char* sql) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(sqlite_db(), sql, -1, &st, nullptr);
  std::int64_t n = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    for (int c = 0; c < sqlite3_column_count(st); ++c) benchmark::DoNotOptimize(sqlite3_column_text(st, c));
    ++n;
  }
  sqlite3_finalize(st);
  return n;
}

constexpr const char* kJoin = "SELECT T1.ID, T2.ID, T1.K FROM T1 JOIN T2 ON T1.K = T2.K";
constexpr const char* kGroupBy = "SELECT G, SUM(V), COUNT(*), AVG(V) FROM T1 GROUP BY G";
constexpr const char* kOrderBy = "SELECT ID, V FROM T1 ORDER BY V";
constexpr const char* kLike = "SELECT ID, S FROM T1 WHERE S LIKE '%abc%'";

template <std::int64_t (*Run)(const char*)>
void run_case(benchmark::State& state, const char* sql, std::int64_t expected) {
  // The tables are made outside the measured time: both engines fill theirs
  // on first use, which would otherwise land in the first case's runs.
  engine();
  sqlite_db();
  std::int64_t produced = 0;
  for (auto _ : state) produced = Run(sql);
  if (produced != expected) state.SkipWithError("wrong row count");
  state.SetItemsProcessed(state.iterations() * select_rows());
}

void BM_SqlJoin_Ours(benchmark::State& s) { run_case<ours>(s, kJoin, select_rows()); }
void BM_SqlJoin_Sqlite(benchmark::State& s) { run_case<theirs>(s, kJoin, select_rows()); }
void BM_SqlGroupBy_Ours(benchmark::State& s) { run_case<ours>(s, kGroupBy, 100); }
void BM_SqlGroupBy_Sqlite(benchmark::State& s) { run_case<theirs>(s, kGroupBy, 100); }
void BM_SqlOrderBy_Ours(benchmark::State& s) { run_case<ours>(s, kOrderBy, select_rows()); }
void BM_SqlOrderBy_Sqlite(benchmark::State& s) { run_case<theirs>(s, kOrderBy, select_rows()); }
void BM_SqlLikeScan_Ours(benchmark::State& s) { run_case<ours>(s, kLike, select_rows() / 50); }
void BM_SqlLikeScan_Sqlite(benchmark::State& s) { run_case<theirs>(s, kLike, select_rows() / 50); }
BENCHMARK(BM_SqlJoin_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqlJoin_Sqlite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqlGroupBy_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqlGroupBy_Sqlite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqlOrderBy_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqlOrderBy_Sqlite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqlLikeScan_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqlLikeScan_Sqlite)->Unit(benchmark::kMillisecond);

// One row by primary key, the statement prepared once, a new key each run.
void BM_SqlSelectByKey_Ours(benchmark::State& state) {
  engine();
  sqlite_db();
  TVFSQuery q;
  q.SetDatabaseName("bench");
  q.RequestLive = true;  // the stored table itself, no copy of the one row
  q.SetSQLText("SELECT ID, V FROM T1 WHERE ID = :id");
  std::int32_t id = 0;
  std::int64_t found = 0;
  for (auto _ : state) {
    id = (id + 7919) % select_rows();
    q.Params()[0].Value.SetAsInteger(id);
    found += read_all(q);
  }
  if (found != state.iterations()) state.SkipWithError("wrong row count");
}
BENCHMARK(BM_SqlSelectByKey_Ours)->Unit(benchmark::kMicrosecond);

void BM_SqlSelectByKey_Sqlite(benchmark::State& state) {
  engine();
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(sqlite_db(), "SELECT ID, V FROM T1 WHERE ID = ?", -1, &st, nullptr);
  std::int32_t id = 0;
  std::int64_t found = 0;
  for (auto _ : state) {
    id = (id + 7919) % select_rows();
    sqlite3_bind_int(st, 1, id);
    while (sqlite3_step(st) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_int(st, 1));
      ++found;
    }
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  if (found != state.iterations()) state.SkipWithError("wrong row count");
}
BENCHMARK(BM_SqlSelectByKey_Sqlite)->Unit(benchmark::kMicrosecond);

// Text to operator tree for a SELECT of about 1 KB: split, parse, build (the
// leaves open their tables), free; nothing is executed.
void BM_SqlParseAndPlan1K(benchmark::State& state) {
  engine();
  std::string sql = "SELECT T1.ID, T1.K, T1.G, T1.V, T1.S, T1.ID + T1.V AS total, UPPER(T1.S) AS u FROM T1 WHERE ";
  for (int i = 0; sql.size() < 1000; ++i)
    sql += (i ? " OR " : "") + std::string("(T1.G = ") + std::to_string(i) + " AND T1.S LIKE 'row" +
           std::to_string(i) + "%')";
  sql += " ORDER BY T1.V DESC";
  const WideString text = ansi_to_wide(sql);
  TVFSQuery q;
  q.SetDatabaseName("bench");
  q.SetDatabaseInUse(1, true);
  for (auto _ : state) {
    TVFSLexer lexer(text, true, nullptr);
    lexer.NextCommand();
    TVFSSQLUnion statement(&lexer, &q);
    std::unique_ptr<TVFSAO> tree = statement.BuildOperatorTree(&q, false, nullptr, nullptr, false);
    benchmark::DoNotOptimize(tree.get());
  }
  q.SetDatabaseInUse(1, false);
  state.SetLabel(std::to_string(sql.size()) + " bytes");
}
BENCHMARK(BM_SqlParseAndPlan1K)->Unit(benchmark::kMicrosecond);

}  // namespace
