// ORDER BY on an unindexed column of a NELVO_BENCH_ROWS-row table (100,000
// by default, in a database file) through the operator tree, against
// sqlite3 3.40 running "SELECT ID, V, S FROM T ORDER BY V" on a file
// database with the same rows. Target: at least half of sqlite's speed. A run
// builds the tree, executes it (the table expression copies and sorts), reads
// every result row and frees the tree (its result table goes), as sqlite
// prepares, steps through every row and finalizes.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_folder.h"
#include "sql/algebra.h"
#include "sql/algebra_operators.h"
#include "sql/engine.h"
#include "vfs/local_cursor.h"
#include "vfs/local_session.h"

namespace {

using namespace nelvo;
using namespace nelvo::sql;

// Table T is filled from the row number, once in an engine database and once in an SQLite file,
// and both are read back ordered by V, which has no index in either. The engine side gives a table
// leaf its select list and sort column, wraps it in a table expression, executes that and walks
// the result; the SQLite side prepares and steps the query. Both report the rows they read as a
// counter and do not check the order. The row count is read from the environment once and is at
// least 1000, also when the text is not a number.
std::int32_t order_rows() {
  static const std::int32_t n = [] {
    const char* e = std::getenv("NELVO_BENCH_ROWS");
    return e ? std::max(1000, std::atoi(e)) : 100'000;
  }();
  return n;
}

// Row i: ID i, V a scrambled value with duplicates, S a short text.
std::int32_t order_value(std::int32_t i) {
  // The multiplier shares no factor with 50,000, so any 50,000 consecutive rows take each value
  // once, and 100,000 rows hold each value twice. Row 1 gives 35,761 and row 2 gives 21,522. The
  // product needs 64 bits from row 1 on.
  return static_cast<std::int32_t>((static_cast<std::int64_t>(i) * 2654435761LL) % 50'000);
}
// At most four characters, "t0" to "t976", well within the 12 of column S.
std::string order_text(std::int32_t i) { return "t" + std::to_string(i % 977); }

const std::string& order_dir() {
  static const std::string dir = nelvo::bench::bench_folder("order");
  return dir;
}

class OrderTable {
 public:
  // Creates and fills the table in the constructor, so a reference from order_table() always has
  // its rows.
  OrderTable() {
    engine_unit_initialize();
    m_session = std::make_unique<vfs::TVFSLocalSession>();
    m_session->DatabaseName = "ORDERBENCH";
    m_session->DatabaseFileName = order_dir() + "/engine.vfs";
    m_session->PageSize = 4096;
    m_session->ExtentPageCount = 8;
    m_session->CreateDatabase();
    m_session->SetConnected(true);
    TVFSFieldDefs fields;
    const std::pair<const char*, TVFSAdvancedFieldType> columns[] = {
        {"ID", aft::Integer}, {"V", aft::Integer}, {"S", aft::String}};
    for (const auto& [name, type] : columns) {
      auto* f = fields.AddFieldDef();
      f->Name = name;
      // Only the string column takes a length; the integers pass 0.
      f->SetDataType(type, type == aft::String ? 12 : 0);
    }
    fields.CalculateOffsets();
    vfs::TVFSLocalCursor c;
    c.Session = m_session.get();
    c.TableName = "T";
    // No index definitions are passed, so there is no index on V to deliver the order.
    c.CreateTable(fields, {}, {});
    c.Open({}, {}, {});
    c.InitFieldDefs();
    void* buffer = c.AllocRecordBuffer();
    c.RecordBuffer = buffer;
    m_session->StartTransaction();
    // The 12 characters of column S and a terminator.
    char text[13];
    for (std::int32_t i = 0; i < order_rows(); ++i) {
      c.InitRecordBuffer(buffer, false);
      const std::int32_t id = i, v = order_value(i);
      c.SetFieldData(0, &id, buffer);
      c.SetFieldData(1, &v, buffer);
      std::memset(text, 0, sizeof text);
      // Copies at most 12 characters, so the last byte keeps the zero from memset. The temporary
      // string lives until the end of this statement, which is long enough for the copy.
      std::strncpy(text, order_text(i).c_str(), sizeof text - 1);
      c.SetFieldData(2, text, buffer);
      c.Post(true);
    }
    m_session->Commit(true);
    // The cursor lets go of the buffer before it is freed.
    c.RecordBuffer = nullptr;
    c.FreeRecordBuffer(buffer);
    c.Close();
  }
  ~OrderTable() {
    m_session->SetConnected(false);
    // The session must be gone before the engine units are finalized.
    m_session.reset();
    engine_unit_finalize();
    std::error_code ec;
    // The folder name is still valid here: its static was completed during or before the
    // constructor of this object, so it is destroyed later. With the error code, a failed removal
    // does not throw out of the destructor.
    std::filesystem::remove_all(order_dir(), ec);
  }
  vfs::TVFSLocalSession& session() { return *m_session; }

 private:
  std::unique_ptr<vfs::TVFSLocalSession> m_session;
};

OrderTable& order_table() {
  static OrderTable t;
  return t;
}

void BM_OrderByUnindexed_Ours(benchmark::State& state) {
  // Fetched before the loop, so the engine's table is filled outside the measured time.
  OrderTable& t = order_table();
  std::int64_t produced = 0;
  for (auto _ : state) {
    auto cursor = std::make_unique<vfs::TVFSLocalCursor>();
    cursor->Session = &t.session();
    cursor->TableName = "T";
    auto leaf = std::make_unique<TVFSAOTable>("T", "", std::move(cursor));
    std::vector<TVFSSelectListItem> list(3);
    list[0].FieldName = "ID";
    list[1].FieldName = "V";
    list[2].FieldName = "S";
    leaf->SetSelectList(list, 2, false);
    leaf->SetOrderBy("V", "", "");
    // The leaf is complete before it is wrapped. release() gives up the pointer, so the unique_ptr
    // does not delete it too; root itself ends with the iteration, which puts the clean-up inside
    // the measured time.
    TVFSAOTableExpr root(leaf.release());
    root.Execute(true, nullptr, nullptr);
    // Taken after Execute, when the result is there to read.
    TVFSResultTable& r = *root.ResultTable;
    TVFSVariant v[3];
    produced = 0;
    // The root moves from row to row, while the values are read from its result table.
    for (root.First(); !root.Eof(); root.Next()) {
      for (std::int32_t i = 0; i < 3; ++i) {
        r.GetFieldValue(v[i], i, false);
        benchmark::DoNotOptimize(v[i].Data());
      }
      ++produced;
    }
  }
  // The count of the last iteration, since produced restarts at 0 in each one.
  state.counters["rows"] = static_cast<double>(produced);
}
BENCHMARK(BM_OrderByUnindexed_Ours)->Unit(benchmark::kMillisecond);

sqlite3* order_sqlite() {
  static sqlite3* db = [] {
    sqlite3* d = nullptr;
    const std::string file = order_dir() + "/sqlite.db";
    sqlite3_open(file.c_str(), &d);
    sqlite3_exec(d, "PRAGMA journal_mode=DELETE; PRAGMA synchronous=OFF;", nullptr, nullptr, nullptr);
    sqlite3_exec(d, "BEGIN", nullptr, nullptr, nullptr);
    // Like the engine's table it has no index on V, so SQLite has to sort as well.
    sqlite3_exec(d, "CREATE TABLE T (ID INTEGER, V INTEGER, S VARCHAR(12))", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(d, "INSERT INTO T VALUES (?, ?, ?)", -1, &st, nullptr);
    for (std::int32_t i = 0; i < order_rows(); ++i) {
      sqlite3_bind_int(st, 1, i);
      sqlite3_bind_int(st, 2, order_value(i));
      const std::string s = order_text(i);
      // SQLITE_TRANSIENT makes SQLite copy the text: the binding survives the reset, but s ends
      // with this pass.
      sqlite3_bind_text(st, 3, s.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(d, "COMMIT", nullptr, nullptr, nullptr);
    return d;
  }();
  return db;
}

void BM_OrderByUnindexed_Sqlite(benchmark::State& state) {
  std::int64_t produced = 0;
  for (auto _ : state) {
    sqlite3_stmt* st = nullptr;
    // Prepared anew in each iteration, as the engine side builds a new tree each time.
    sqlite3_prepare_v2(order_sqlite(), "SELECT ID, V, S FROM T ORDER BY V", -1, &st, nullptr);
    produced = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_int(st, 0));
      benchmark::DoNotOptimize(sqlite3_column_int(st, 1));
      // The pointer is valid only until the next step; here it only keeps the read from being
      // optimized away.
      benchmark::DoNotOptimize(sqlite3_column_text(st, 2));
      ++produced;
    }
    sqlite3_finalize(st);
  }
  state.counters["rows"] = static_cast<double>(produced);
}
BENCHMARK(BM_OrderByUnindexed_Sqlite)->Unit(benchmark::kMillisecond);

}  // namespace
