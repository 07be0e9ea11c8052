// Parsing a 1 KB condition into an expression tree, against sqlite3
// preparing SELECT count(*) FROM t WHERE <the same condition>. Target: at
// least half of sqlite's speed.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <string>

#include "sql/expression.h"

namespace {

using namespace nelvo::sql;

// About 1 KB of comparisons, arithmetic, LIKE, IN, BETWEEN, CASE and
// functions, nested in parentheses.
const std::string& condition() {
  static const std::string text = [] {
    std::string c;
    for (int i = 0; c.size() < 1000; ++i) {
      if (i) c += i % 3 ? " AND " : " OR ";
      const std::string n = std::to_string(i);
      switch (i % 5) {
        case 0: c += "(a * 2 + " + n + " > b - 1.5 OR name LIKE 'ab" + n + "%')"; break;
        case 1: c += "a IN (1, 2, " + n + ")"; break;
        case 2: c += "b BETWEEN " + n + " AND " + n + "00"; break;
        case 3: c += "UPPER(name) <> 'X" + n + "'"; break;
        default: c += "CASE WHEN a > " + n + " THEN 1 ELSE 0 END = 1"; break;
      }
    }
    return c;
  }();
  return text;
}

void BM_ParseCondition(benchmark::State& state) {
  const nelvo::WideString text = nelvo::ansi_to_wide(condition());
  for (auto _ : state) {
    TVFSLexer lexer(text, true, nullptr);
    lexer.NextCommand();
    TVFSSQLExpression e;
    e.ParseCondition(nullptr, lexer);
    benchmark::DoNotOptimize(e.RootNode());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * condition().size()));
}
BENCHMARK(BM_ParseCondition);

void BM_SqlitePrepareCondition(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db, "CREATE TABLE t (a INTEGER, b REAL, name TEXT)", nullptr, nullptr, nullptr);
  const std::string sql = "SELECT count(*) FROM t WHERE " + condition();
  for (auto _ : state) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) state.SkipWithError("prepare failed");
    sqlite3_finalize(st);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * condition().size()));
  sqlite3_close(db);
}
BENCHMARK(BM_SqlitePrepareCondition);

}  // namespace
