// A condition of comparisons, arithmetic and LIKE evaluated by the expression
// nodes over 1,000,000 record buffers, against sqlite3 evaluating the same
// condition in SELECT count(*) ... WHERE over an in-memory table of the same
// rows. Target: at least half of sqlite's speed.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <random>
#include <string>
#include <vector>

#include "sqlbase/memory.h"
#include "sql/expression_nodes.h"
#include "sql/memory_cursor.h"

namespace {

using namespace nelvo::sql;

// One million rows from a fixed seed are encoded into a single block of record buffers, and a
// hand-built expression tree is pointed at each buffer in turn; the SQLite side loads the same
// rows into an in-memory table and counts them with the same condition. The tree's match count
// stays in g_nodes_count, and the SQLite benchmark, registered after it, compares its own count
// with that. Test data, tree and prepared query are all made before the timed loops, so only
// evaluation is measured.
constexpr std::int32_t kRows = 1000000;

struct Row {
  std::int32_t a;
  double b;
  std::string name;
};

// The fixed seed gives the same rows on each call and in each run, which the comparison of the two
// counts depends on. Both benchmarks share this one static vector.
const std::vector<Row>& rows() {
  static const std::vector<Row> r = [] {
    std::mt19937 rng(28);
    std::vector<Row> out;
    out.reserve(kRows);
    for (std::int32_t i = 0; i < kRows; ++i) {
      std::string name;
      // Names have 3 to 8 letters, all lower case, so it makes no difference that SQLite's LIKE
      // ignores ASCII case.
      for (std::uint32_t j = 0, n = 3 + rng() % 6; j < n; ++j) name.push_back("abcx"[rng() % 4]);
      // b runs from 0.5 to 999.5 and never equals the bound 500.0. The braces fix the order of the
      // two rng calls: a is drawn before b.
      out.push_back({static_cast<std::int32_t>(rng() % 1000), (rng() % 1000) + 0.5, name});
    }
    return out;
  }();
  return r;
}

// The rows as record buffers of a cursor with fields A INTEGER, B FLOAT,
// NAME STRING(20).
struct Records {
  // Declared before the cursor, so the definitions are destroyed after the cursor that was opened
  // on them.
  TVFSFieldDefs fields;
  TVFSIndexDefs indexes;
  TVFSConstraintDefs constraints;
  testing::MemoryCursor cursor;
  // Record i starts at byte size * i.
  std::vector<unsigned char> bytes;
  std::int32_t size = 0;
  Records() {
    auto add = [&](const char* name, TVFSAdvancedFieldType t, std::int32_t n) {
      auto* f = fields.AddFieldDef();
      f->Name = name;
      f->SetDataType(t, n);
    };
    add("A", aft::Integer, 0);
    add("B", aft::Float, 0);
    add("NAME", aft::String, 20);
    cursor.Open(fields, indexes, constraints);
    size = cursor.RecordBufferSize;
    // The cast comes before the multiplication: with a million rows, a record of 2,148 bytes would
    // already exceed 32 bits.
    bytes.resize(static_cast<std::size_t>(size) * kRows);
    TVFSVariant v;
    for (std::int32_t i = 0; i < kRows; ++i) {
      void* buffer = bytes.data() + static_cast<std::size_t>(size) * i;
      cursor.InitRecordBuffer(buffer, false);
      const Row& r = rows()[static_cast<std::size_t>(i)];
      v.Clear(0);
      v.SetAsInteger(r.a);
      cursor.SetFieldValue(v, 0, buffer, true);
      v.Clear(0);
      v.SetAsDouble(r.b);
      cursor.SetFieldValue(v, 1, buffer, true);
      v.Clear(0);
      v.SetAsString(r.name);
      cursor.SetFieldValue(v, 2, buffer, true);
    }
  }
};

// a * 2 + 1 > 100 AND b < 500.0 AND name LIKE 'ab%c'
std::unique_ptr<TVFSExprNode> condition(TVFSCursor& cursor) {
  // Child nodes are passed to their parents as raw pointers; only the root is held by a smart
  // pointer.
  auto integer = [](std::int32_t v) {
    auto* c = new TVFSExprNodeConst;
    c->Value.SetAsInteger(v);
    return c;
  };
  auto* pattern = new TVFSExprNodeConst;
  pattern->Value.SetAsString("ab%c");
  auto* b_bound = new TVFSExprNodeConst;
  b_bound->Value.SetAsDouble(500.0);
  // (A * 2) + 1, the left side of the first comparison: A = 50 gives 101 and passes, A = 49 gives
  // 99 and fails.
  auto* sum = new TVFSExprNodeArithmetic(
      op::Add, false, true,
      new TVFSExprNodeArithmetic(op::Multiply, false, true, new TVFSExprNodeField(&cursor, "", "A"), integer(2)),
      integer(1));
  // One And node with three operands rather than two nested pairs.
  auto root = std::make_unique<TVFSExprNodeBoolean>(
      op::And, false, true, new TVFSExprNodeComparison(op::Greater, false, true, true, sum, integer(100)),
      new TVFSExprNodeComparison(op::Less, false, true, true, new TVFSExprNodeField(&cursor, "", "B"), b_bound),
      new TVFSExprNodeBoolean(op::Like, false, true, new TVFSExprNodeField(&cursor, "", "NAME"), pattern));
  // Called once on the finished tree, before any record is evaluated.
  root->AdjustConstantTypes();
  return root;
}

// -1 means the node benchmark has not run, as when a filter selects the SQLite one alone; a real
// count is never negative.
std::int64_t g_nodes_count = -1;

void BM_ExprConditionOverRecords(benchmark::State& state) {
  // Static, because the library may call this function several times while it settles the
  // iteration count. It also outlives root, whose field nodes were given the cursor's address.
  static Records records;
  auto root = condition(records.cursor);
  std::int64_t count = 0;
  for (auto _ : state) {
    // Restarted in each pass, so the final value is the matches of one pass and not a sum over
    // iterations.
    count = 0;
    for (std::int32_t i = 0; i < kRows; ++i) {
      root->SetRecordBuffer(records.bytes.data() + static_cast<std::size_t>(records.size) * i, false);
      const TVFSVariant& v = root->GetValue();
      // A null result is no match, as in an SQL WHERE.
      if (!v.IsNull() && v.GetAsLogical() != 0) ++count;
    }
    benchmark::DoNotOptimize(count);
  }
  g_nodes_count = count;
  state.counters["matches"] = static_cast<double>(count);
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_ExprConditionOverRecords)->Unit(benchmark::kMillisecond);

void BM_Sqlite3ConditionOverRows(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db, "CREATE TABLE t(a INTEGER, b REAL, name TEXT);", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?, ?, ?);", -1, &insert, nullptr);
  for (const Row& r : rows()) {
    sqlite3_bind_int(insert, 1, r.a);
    sqlite3_bind_double(insert, 2, r.b);
    // SQLITE_STATIC lets SQLite use the text without a copy; the names live in the static vector
    // of rows().
    sqlite3_bind_text(insert, 3, r.name.c_str(), static_cast<int>(r.name.size()), SQLITE_STATIC);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
  sqlite3_stmt* query = nullptr;
  sqlite3_prepare_v2(db, "SELECT count(*) FROM t WHERE a * 2 + 1 > 100 AND b < 500.0 AND name LIKE 'ab%c';", -1,
                     &query, nullptr);
  std::int64_t count = 0;
  for (auto _ : state) {
    // count(*) yields a single row, so one step does the whole scan. The value is read before the
    // reset, which makes the next step scan again.
    sqlite3_step(query);
    count = sqlite3_column_int64(query, 0);
    sqlite3_reset(query);
    benchmark::DoNotOptimize(count);
  }
  sqlite3_finalize(query);
  sqlite3_close(db);
  if (g_nodes_count >= 0 && g_nodes_count != count) state.SkipWithError("the two counts differ");
  state.counters["matches"] = static_cast<double>(count);
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_Sqlite3ConditionOverRows)->Unit(benchmark::kMillisecond);

}  // namespace
