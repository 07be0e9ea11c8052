// Indexed access with pages cached: choosing the index conditions of a
// five-condition filter (target: at least 500,000 a second), and a range
// scan of 100,000 records through a B-tree record index against the same
// records read in storage order (target: within 2 times).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include "sql/expression.h"
#include "vfs/btree_record_index.h"
#include "vfs/support/record_support.h"
#include "vfs/table_data.h"

namespace {

using namespace nelvo;
using namespace nelvo::vfs;
namespace vt = nelvo::vfs::testing;

// Times index work over one table that is built once and then shared. Rows sit in a plain vector,
// so reading a record costs little more than a copy, while the index pages live in a test page
// manager. The fixture defines the fields, creates the record store, fills it and only then adds
// the indexes; each of these steps needs the one before it. Two benchmarks take a parsed filter
// through the condition steps without reading a row, and two read all the rows, once through the
// index on A and once straight from the vector. The scans count their rows and report an error on
// a wrong count.
constexpr std::int32_t kRecords = 100'000;

// Records in memory, in the in-memory layout; record id = (position + 1, 0).
class VectorRecords final : public TVFSBaseRecordManager {
 public:
  explicit VectorRecords(std::int32_t size) { RecordSize = size; }
  void EmptyTable(std::int32_t) override { rows.clear(), RecordCount = 0; }
  bool InsertRecord(std::int32_t, const void* buffer, TVFSRecordID& id) override {
    const auto* p = static_cast<const unsigned char*>(buffer);
    rows.emplace_back(p, p + RecordSize);
    // The id is taken after the append, so the first row gets A = 1 and lives in rows[0].
    id = {static_cast<std::int32_t>(rows.size()), 0};
    ++RecordCount;
    ++UpdateCounter;
    return true;
  }
  bool UpdateRecord(std::int32_t, const void*, const TVFSRecordID&) override { return false; }
  bool DeleteRecord(std::int32_t, const TVFSRecordID&) override { return false; }
  // Turns the request into a zero-based position and copies that row out. With 100,000 rows,
  // grmNext from A = 100000 gives position 100000, which is past the end and returns grEOF. A
  // failed call leaves the buffer, the id and both flags as they were.
  void GetRecord(std::int32_t, TVFSNavigationInfo& info) override {
    const auto n = static_cast<std::int64_t>(rows.size());
    std::int64_t at;
    // A read of the current record goes by its id alone and ignores the BeforeFirst and AfterLast
    // flags.
    if (info.Mode == grmCurrent) at = info.RecordID.A - 1;
    else if (info.BeforeFirst) at = info.Mode == grmNext ? 0 : -1;
    else if (info.AfterLast) at = info.Mode == grmPrior ? n - 1 : n;
    else at = info.RecordID.A - 1 + (info.Mode == grmNext ? 1 : -1);
    if (at < 0 || at >= n) {
      info.Result = info.Mode == grmCurrent ? grNotFound : (at < 0 ? grBOF : grEOF);
      return;
    }
    if (info.RecordBuffer)
      std::memcpy(info.RecordBuffer, rows[static_cast<std::size_t>(at)].data(), static_cast<std::size_t>(RecordSize));
    info.RecordID = {static_cast<std::int32_t>(at + 1), 0};
    // Clearing both flags makes the next call step from RecordID; with BeforeFirst still set,
    // grmNext would return the first row for ever.
    info.BeforeFirst = info.AfterLast = false;
    info.Result = grOK;
  }
  std::int64_t RecordIDToRecordNo(std::int32_t, const TVFSRecordID& id) override { return id.A; }
  std::vector<std::vector<unsigned char>> rows;
};

class BenchTable final : public TVFSTableData {
 public:
  explicit BenchTable(TVFSDatabaseData& db) : TVFSTableData(db) {
    PageManager = &pages;
    pages.CacheLimit = 1'000'000;
    FieldManager = std::make_unique<TVFSBaseFieldManager>(this);
    IndexManager = std::make_unique<TVFSBaseIndexManager>(*this, nullptr);
  }
  void CreateRecordManager() override {
    // The record size is fixed here from the field manager, so the field definitions must be set
    // before this is called.
    RecordManager = std::make_unique<VectorRecords>(FieldManager->MemoryRecordSize());
  }
  void CreateTable(sql::TVFSCursor&, const sql::TVFSFieldDefs&, const sql::TVFSIndexDefs&,
                   const sql::TVFSConstraintDefs&) override {}
  std::int64_t GetBitmapSize(std::int32_t) override { return 1; }
  // The bit number is A itself, and B is 0 in each id the store hands out, so the two conversions
  // undo each other.
  std::int64_t RecordIDToBitIndex(const TVFSRecordID& id) override { return id.A; }
  void BitIndexToRecordID(TVFSRecordID& id, std::int64_t bit) override { id = {static_cast<std::int32_t>(bit), 0}; }
  void WriteBlobStream(sql::TVFSCursor&, std::int32_t, sql::TStream&) override {}
  sql::TStream* OpenBlobStream(sql::TVFSCursor&, bool, std::int32_t, std::int32_t) override { return nullptr; }
  void GetBlobData(sql::TVFSCursor&, std::int32_t, const void*&, TVFSBlobDataInfo&, void*) override {}
  void SetBlobData(sql::TVFSCursor&, std::int32_t, const void*, const TVFSBlobDataInfo&, void*) override {}
  void FreeBlobData(sql::TVFSCursor&, std::int32_t, void*) override {}
  bool InsertRecord(sql::TVFSCursor&) override { return false; }
  bool DeleteRecord(sql::TVFSCursor&) override { return false; }
  bool UpdateRecord(sql::TVFSCursor&) override { return false; }
  void GotoRecordNumber(sql::TVFSCursor&, std::int64_t) override {}
  std::int64_t GetRecordNumber(sql::TVFSCursor&) override { return -1; }
  std::int64_t GetRecordCount(sql::TVFSCursor*) override { return RecordManager->RecordCount; }

  vt::TestPageManager pages;
};

// T (A INTEGER, B FLOAT, C STRING(8), D INTEGER): A the record number, so
// that the range scan reads the records in the order the storage scan does
// and the difference is the index's own work. (With A a permutation both
// scans measure the record store's random access instead.)
struct Fixture {
  // The table holds a reference to db and the cursor is made from db and session, so the members
  // are declared in this order and destroyed in the reverse one.
  vt::TestDatabaseData db;
  vt::TestSession session;
  BenchTable table{db};
  std::unique_ptr<vt::TestCursor> cursor;
  std::int32_t by_a = -1;

  Fixture() {
    session.SessionID = 1;
    cursor = std::make_unique<vt::TestCursor>(db, session, "T");
    sql::TVFSFieldDefs f;
    vt::make_fields(f, {{"A", sql::aft::Integer}, {"B", sql::aft::Float}, {"C", sql::aft::String, 8},
                             {"D", sql::aft::Integer}});
    table.SetFieldDefs(f);
    table.CreateRecordManager();
    cursor->FieldDefs.Assign(table.FieldManager->FieldDefs);
    auto& defs = table.FieldManager->FieldDefs;
    std::vector<std::int32_t> a(kRecords);
    std::iota(a.begin(), a.end(), 0);
    std::vector<unsigned char> buffer(static_cast<std::size_t>(table.GetMemoryRecordSize()));
    for (std::int32_t i = 0; i < kRecords; ++i) {
      // The buffer is reused, so it is cleared to keep bytes of the previous row out of this one.
      std::fill(buffer.begin(), buffer.end(), 0);
      const double b = i % 100;
      const std::int32_t d = i % 7;
      // Eight characters and a terminator. The two letters repeat every 676 rows: row 27 gets "bb"
      // and row 700 gets "ya".
      char c[9] = {};
      c[0] = static_cast<char>('a' + i % 26);
      c[1] = static_cast<char>('a' + (i / 26) % 26);
      SetRecordFieldData(0, defs, &a[static_cast<std::size_t>(i)], buffer.data());
      SetRecordFieldData(1, defs, &b, buffer.data());
      SetRecordFieldData(2, defs, c, buffer.data());
      SetRecordFieldData(3, defs, &d, buffer.data());
      TVFSRecordID id;
      table.RecordManager->InsertRecord(1, buffer.data(), id);
    }
    // The rows went in through the record manager, which knows no index, so AddIndex has to fill
    // each index from the stored rows. B gets none, which leaves the filter's condition on B
    // without an index of its own.
    for (const char* column : {"A", "C", "D"}) {
      sql::TVFSIndexDef def;
      def.Name = std::string("BY_") + column;
      def.SetColumns({ansi_to_wide(column)}, {"ASC"}, {"CASE"});
      const std::int32_t id = table.IndexManager->AddIndex(cursor.get(), def);
      if (*column == 'A') by_a = id;
    }
    table.pages.CommitSession(1);
    table.pages.CommitSession(kSystemSession);
  }
};

// Built on the first call, before the caller's timed loop, and kept for later benchmarks and
// repeated runs.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// The filter as the SQL expression engine parses it over the table's fields.
std::unique_ptr<sql::TVFSExpression> five_condition_filter(Fixture& f) {
  auto e = std::make_unique<sql::TVFSSQLExpression>();
  // Row 17 would pass: D is 17 % 7 = 3, C is "ra" and B is 17. Row 304 would fail on B alone, as
  // 304 % 100 = 4.
  e->ParseFilter(*f.cursor, "A > 10 AND A < 90000 AND D = 3 AND C >= 'k' AND B <> 4", false, false);
  return e;
}

void BM_ChooseConditionsOfAFiveConditionFilter(benchmark::State& state) {
  Fixture& f = fixture();
  auto filter = five_condition_filter(f);
  for (auto _ : state) {
    // A new array in each pass, so that each one starts from the parsed filter alone.
    sql::TVFSScanSearchConditionArray conditions;
    conditions.AddNodeCondition(filter.get());
    conditions.PrepareConditions(f.table.IndexManager->IndexDefs, 1);
    // The conditions can all hold at once, so a contradiction reported here means the merge went
    // wrong.
    if (f.table.MergeConditions(conditions)) state.SkipWithError("contradiction");
    std::int32_t first = -1, second = -1;
    // Note the argument order: second goes before first.
    f.table.ChooseConditions(1, conditions, second, first, false, true, {}, -1, true);
    benchmark::DoNotOptimize(first);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChooseConditionsOfAFiveConditionFilter);

// Every record of the index's range [0, kRecords), read into a buffer.
void BM_RangeScanThroughIndex(benchmark::State& state) {
  Fixture& f = fixture();
  // The cast to a reference throws if the index on A is of another kind, so the benchmark cannot
  // time the wrong one.
  auto& index = dynamic_cast<TVFSBTreeRecordIndex&>(*f.table.IndexManager->GetIndex(f.by_a));
  // The key is a whole record buffer in the in-memory layout with just A filled in; KeyColumnCount
  // = 1 limits the comparison to that column.
  std::vector<unsigned char> key(static_cast<std::size_t>(f.table.GetMemoryRecordSize()), 0);
  const std::int32_t zero = 0;
  SetRecordFieldData(0, f.table.FieldManager->FieldDefs, &zero, key.data());
  sql::TVFSScanSearchCondition start(true);
  // A starts at 0, so "at or after 0" covers the whole index.
  start.Kind = sql::sk::AfterOrEqual;
  start.Key = key.data();
  start.KeyColumnCount = 1;
  std::vector<unsigned char> buffer(key.size());
  for (auto _ : state) {
    TVFSIndexRangeState* range = index.CreateRangeState();
    TVFSRecordID id;
    std::int64_t n = 0;
    // first is true for the opening call only; after that the position is carried in range, which
    // is why each pass makes its own state and frees it.
    for (bool first = true; index.GetRangeRecord(1, first, range, id, nullptr, nullptr, &start, true); first = false) {
      TVFSNavigationInfo info;
      info.RecordID = id;
      info.RecordBuffer = buffer.data();
      f.table.RecordManager->GetRecord(1, info);
      ++n;
    }
    index.FreeRangeState(range);
    // A scan that stopped early would otherwise pass for a fast one.
    if (n != kRecords) state.SkipWithError("range scan lost records");
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_RangeScanThroughIndex)->Unit(benchmark::kMillisecond);

void BM_ScanInStorageOrder(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<unsigned char> buffer(static_cast<std::size_t>(f.table.GetMemoryRecordSize()));
  for (auto _ : state) {
    TVFSNavigationInfo info;
    info.Mode = grmNext;
    // With grmNext this makes the first call read position 0.
    info.BeforeFirst = true;
    info.RecordBuffer = buffer.data();
    std::int64_t n = 0;
    for (f.table.RecordManager->GetRecord(1, info); info.Result == grOK; f.table.RecordManager->GetRecord(1, info)) {
      // The same per-record check an unindexed scan makes.
      std::int32_t a = 0;
      GetRecordFieldData(0, f.table.FieldManager->FieldDefs, &a, buffer.data());
      // A is never negative in the fixture, so n counts every row, and the field just read is
      // really used.
      n += a >= 0;
    }
    if (n != kRecords) state.SkipWithError("storage scan lost records");
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_ScanInStorageOrder)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {
// The steps before the choice alone (no estimates).
void BM_PrepareAndMergeFiveConditions(benchmark::State& state) {
  // Uses the same fixture and filter as the full choice above, so the difference between the two
  // times is roughly the cost of ChooseConditions.
  Fixture& f = fixture();
  auto filter = five_condition_filter(f);
  for (auto _ : state) {
    sql::TVFSScanSearchConditionArray conditions;
    conditions.AddNodeCondition(filter.get());
    conditions.PrepareConditions(f.table.IndexManager->IndexDefs, 1);
    // The result is only kept from being optimised away; a contradiction is not reported here.
    benchmark::DoNotOptimize(f.table.MergeConditions(conditions));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PrepareAndMergeFiveConditions);
}  // namespace
