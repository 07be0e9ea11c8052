// Temporary tables: filling one with 1,000,000 rows and reading them back in
// order, kept in memory and spilling under a 64 MiB budget, against sqlite3
// doing the same with a temporary table of an in-memory database (target: at
// least half of sqlite's speed). The spilling run reports its peak resident
// memory (target: within the budget plus 64 MiB).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <fstream>
#include <memory>
#include <string>

#include "sqlbase/memory.h"
#include "vfs/support/record_support.h"
#include "vfs/temporary_tables.h"

namespace {

using namespace nelvo;
using namespace nelvo::vfs;
namespace vt = nelvo::vfs::testing;

// Shared by both benchmarks so that their item rates compare. The largest value of the second
// column is 999,999 * 7 = 6,999,993, well within 32 bits.
constexpr std::int32_t kRows = 1'000'000;

// Reads the first word of each line and skips the rest until the peak's line is found. The kernel
// gives kB, and the division rounds down: 70,000 becomes 68. The result is -1 if the file or the
// line is absent.
std::int64_t peak_rss_mib() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmHWM:") {
      std::int64_t kb = 0;
      in >> kb;
      return kb / 1024;
    }
    in.ignore(1 << 20, '\n');
  }
  return -1;
}

// Writing 5 makes Linux lower the recorded peak to the present resident size. The temporary stream
// is flushed and closed at the end of the statement, so the reset is done on return.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_TemporaryTableFillAndRead(benchmark::State& state) {
  const bool spill = state.range(0) != 0;
  std::int64_t peak = 0;
  for (auto _ : state) {
    // The budget is added to what is already allocated, so earlier allocations don't eat into the
    // table's 64 MiB.
    if (spill) sql::MemoryManager().set_memory_limit(sql::MemoryManager().allocated_bytes() + (64 << 20));
    reset_peak_rss();
    {
      // The cursor is declared last and so destroyed first, while the database and session it was
      // built on still exist.
      TVFSTemporaryDatabaseData db;
      vt::TestSession session;
      db.ConnectSession(session);
      vt::TestCursor c(db, session, "TEMPORARY_TABLE_BENCH");
      c.DisableTempFiles = !spill;
      sql::TVFSFieldDefs f;
      vt::make_fields(f, {{"A", sql::aft::Integer}, {"B", sql::aft::Integer}, {"C", sql::aft::String, 24}});
      c.CreateTable(f, {}, {});
      // The text runs from "row 0" to "row 999999", at most 10 characters in a field of 24.
      for (std::int32_t i = 0; i < kRows; ++i) {
        c.new_record();
        c.set_int("A", i);
        c.set_int("B", i * 7);
        c.set_text("C", "row " + std::to_string(i));
        c.table().InsertRecord(c);
      }
      c.First();
      // Needs 64 bits: 0 to 999,999 adds up to 499,999,500,000.
      std::int64_t sum = 0;
      while (c.table().GetRecord(c, grmNext) == grOK) sum += c.get_int("A");
      benchmark::DoNotOptimize(sum);
    }
    // The peak outlasts the freeing of memory, so it can be read after the table has gone.
    peak = peak_rss_mib();
    // Keeps this pass's budget from staying in force for the benchmarks that follow.
    sql::MemoryManager().set_memory_limit(0);
  }
  state.counters["peak_rss_mib"] = static_cast<double>(peak);
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_TemporaryTableFillAndRead)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_SqliteTemporaryTableFillAndRead(benchmark::State& state) {
  for (auto _ : state) {
    sqlite3* db = nullptr;
    sqlite3_open(":memory:", &db);
    sqlite3_exec(db, "CREATE TEMP TABLE t(a INTEGER, b INTEGER, c TEXT);", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t(a, b, c) VALUES(?, ?, ?)", -1, &insert, nullptr);
    // One transaction spans all the inserts; otherwise each would be a transaction of its own.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (std::int32_t i = 0; i < kRows; ++i) {
      const std::string text = "row " + std::to_string(i);
      sqlite3_bind_int(insert, 1, i);
      sqlite3_bind_int(insert, 2, i * 7);
      // SQLITE_TRANSIENT makes sqlite take its own copy, since text is destroyed at the end of
      // each turn.
      sqlite3_bind_text(insert, 3, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
      sqlite3_step(insert);
      // A stepped statement must be reset before new values can be bound to it.
      sqlite3_reset(insert);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_finalize(insert);
    sqlite3_stmt* select = nullptr;
    // The row ids follow the insertion order, so this reads the rows back as they were written.
    sqlite3_prepare_v2(db, "SELECT a, b, c FROM t ORDER BY rowid", -1, &select, nullptr);
    std::int64_t sum = 0;
    while (sqlite3_step(select) == SQLITE_ROW) sum += sqlite3_column_int(select, 0);
    benchmark::DoNotOptimize(sum);
    // Finalized before the close, because sqlite3_close refuses a connection that still has
    // statements.
    sqlite3_finalize(select);
    sqlite3_close(db);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_SqliteTemporaryTableFillAndRead)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
