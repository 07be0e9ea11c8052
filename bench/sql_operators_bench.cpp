// The operator tree against sqlite3 3.40 running the same SQL on a file
// database, over the same rows (two tables of NELVO_BENCH_ROWS rows, 100,000
// by default, in a database file each): an inner join on an indexed column
// (every row finds one partner) and a GROUP BY into 100 groups with SUM,
// COUNT and AVG. Target: at least half of sqlite's speed for each. A run
// builds the tree, executes it, reads every result row and frees the tree,
// as sqlite prepares, steps through every row and finalizes.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_folder.h"
#include "sql/algebra.h"
#include "sql/algebra_group_by.h"
#include "sql/algebra_join.h"
#include "sql/algebra_operators.h"
#include "sql/engine.h"
#include "sql/expression.h"
#include "vfs/local_cursor.h"
#include "vfs/local_session.h"

namespace {

using namespace nelvo;
using namespace nelvo::sql;

// Tables T1 and T2 are computed from the row number and stored twice, in an engine database and in
// an SQLite file, each built on first use and then kept. The engine benchmarks assemble an
// operator tree by hand over leaf cursors, execute it and read each field of the result; the
// SQLite ones prepare and step the matching SQL. The data fixes the result sizes in advance,
// rows() for the join and 100 for the grouping, and another count marks the run as failed. The row
// count is read from the environment once and is at least 1000, also when the text is not a
// number.
std::int32_t rows() {
  static const std::int32_t n = [] {
    const char* e = std::getenv("NELVO_BENCH_ROWS");
    return e ? std::max(1000, std::atoi(e)) : 100'000;
  }();
  return n;
}

// Row i of table t: ID i, K a permutation of 0..rows-1 (each key once per
// table), G = i % 100, V a small number.
std::int32_t key_of(std::int32_t i, std::int32_t t) {
  // 7919 and 104729 are primes, so the keys form a permutation as long as rows() is a multiple of
  // neither. With 100,000 rows, i = 20 gives 158,380 % 100,000 = 58,380 in table 1 and 94,580 in
  // table 2. The product needs 64 bits: 99,999 * 104729 is about 10.5 billion.
  return static_cast<std::int32_t>((static_cast<std::int64_t>(i) * (t == 1 ? 7919 : 104729)) % rows());
}
std::int32_t value_of(std::int32_t i) { return (i * 37) % 1000; }

std::string table_name(std::int32_t t) {
  std::string name = "T";
  // Makes a single digit, so t must be 0 to 9.
  name += static_cast<char>('0' + t);
  return name;
}

const std::string& bench_dir() {
  static const std::string dir = nelvo::bench::bench_folder("operators");
  return dir;
}

// --- our engine --------------------------------------------------------------------------

class Ours {
 public:
  // The engine units are initialized before the session exists, and the database is created and
  // connected before the tables are filled.
  Ours() {
    engine_unit_initialize();
    m_session = std::make_unique<vfs::TVFSLocalSession>();
    m_session->DatabaseName = "OPBENCH";
    m_session->DatabaseFileName = bench_dir() + "/engine.vfs";
    m_session->PageSize = 4096;
    m_session->ExtentPageCount = 8;
    m_session->CreateDatabase();
    m_session->SetConnected(true);
    for (std::int32_t t = 1; t <= 2; ++t) fill(t);
  }
  ~Ours() {
    m_session->SetConnected(false);
    // Freed explicitly, because the member would otherwise be destroyed after
    // engine_unit_finalize, when this destructor's body has ended.
    m_session.reset();
    engine_unit_finalize();
  }

  vfs::TVFSLocalSession& session() { return *m_session; }

 private:
  // Creates table t with its index on K and posts all its rows through one cursor and one record
  // buffer.
  void fill(std::int32_t t) {
    TVFSFieldDefs fields;
    for (const char* name : {"ID", "K", "G", "V"}) {
      auto* f = fields.AddFieldDef();
      f->Name = name;
      f->SetDataType(aft::Integer, 0);
    }
    fields.CalculateOffsets();
    TVFSIndexDefs indexes;
    auto* ix = indexes.AddIndexDef();
    // Gives T1_K and T2_K, the same index names as in the SQLite file.
    ix->Name = table_name(t);
    ix->Name += "_K";
    ix->SetColumns({u"K"}, {"ASC"}, {"CASE"});
    vfs::TVFSLocalCursor c;
    c.Session = m_session.get();
    c.TableName = table_name(t);
    c.CreateTable(fields, indexes, {});
    c.Open({}, {}, {});
    c.InitFieldDefs();
    void* buffer = c.AllocRecordBuffer();
    // Post takes no buffer argument, so the cursor is pointed at the buffer that the loop fills.
    c.RecordBuffer = buffer;
    // One transaction spans all the rows instead of one for each Post.
    m_session->StartTransaction();
    for (std::int32_t i = 0; i < rows(); ++i) {
      // The buffer is reused, so it is initialized again before each row.
      c.InitRecordBuffer(buffer, false);
      // In the order in which the fields were added: ID, K, G, V. SetFieldData gets the address of
      // a 32-bit value for each Integer field.
      const std::int32_t values[] = {i, key_of(i, t), i % 100, value_of(i)};
      for (std::int32_t f = 0; f < 4; ++f) c.SetFieldData(f, &values[f], buffer);
      c.Post(true);
    }
    m_session->Commit(true);
    // Cleared before the buffer is freed, so the cursor is not left with a dangling pointer when
    // it closes.
    c.RecordBuffer = nullptr;
    c.FreeRecordBuffer(buffer);
    c.Close();
  }
  std::unique_ptr<vfs::TVFSLocalSession> m_session;
};

// The leaf takes over the cursor, which has only its session and table name set and is not opened
// here. The result is a raw pointer for the parent operator's constructor.
TVFSAO* make_bench_leaf(vfs::TVFSLocalSession& session, const std::string& table) {
  auto cursor = std::make_unique<vfs::TVFSLocalCursor>();
  cursor->Session = &session;
  cursor->TableName = table;
  return new TVFSAOTable(table, "", std::move(cursor));
}

Ours& ours() {
  static Ours o;
  return o;
}

// Turns table and field name pairs into plain column items; the table name may be empty, as for G
// in the grouping.
std::vector<TVFSSelectListItem> items(const std::vector<std::pair<std::string, std::string>>& columns) {
  std::vector<TVFSSelectListItem> out;
  for (const auto& [table, field] : columns) {
    TVFSSelectListItem it;
    it.TableName = table;
    it.FieldName = field;
    out.push_back(it);
  }
  return out;
}

// Returns an expression that the caller must delete. The lexer exists only during the parse.
TVFSSQLExpression* aggregate(const std::string& text) {
  TVFSLexer lx(ansi_to_wide(text), true, nullptr);
  lx.NextCommand();
  auto* e = new TVFSSQLExpression();
  e->ParseValueExpression(nullptr, lx);
  return e;
}

// Every row of the root's result, as the query data set would read them.
std::int64_t read_all(TVFSAO& root) {
  // Call this after Execute. Each field of each row is fetched into the same variant, so the cost
  // of reading the result is part of the run.
  std::int64_t n = 0;
  TVFSVariant v;
  TVFSResultTable& t = *root.ResultTable;
  for (t.First(); !t.Eof(); t.Next()) {
    for (std::int32_t c = 0; c < t.FieldCount(); ++c) t.GetFieldValue(v, c, false);
    ++n;
  }
  return n;
}

void BM_InnerJoinIndexed_Ours(benchmark::State& state) {
  Ours& o = ours();
  std::int64_t produced = 0;
  for (auto _ : state) {
    // Entry 0 of lk pairs with entry 0 of rk, giving T1.K = T2.K. Both are declared before root
    // and so outlive it.
    TVFSFields lk, rk;
    lk.Add(items({{"T1", "K"}})[0]);
    rk.Add(items({{"T2", "K"}})[0]);
    std::unique_ptr<TVFSAO> root(new TVFSAOJoin(make_bench_leaf(o.session(), "T1"),
                                                make_bench_leaf(o.session(), "T2"), jkInner, false, &lk, &rk, nullptr));
    auto select = items({{"T1", "ID"}, {"T2", "ID"}, {"T1", "K"}});
    // The 2 matches the index of the last of the three items, as the 3 does for the four items of
    // the grouping.
    root->SetSelectList(select, 2, false);
    root->Execute(true, nullptr, nullptr);
    produced = read_all(*root);
  }
  // Each key occurs once per table, so the join yields one row per key. Only the last iteration's
  // count is checked.
  if (produced != rows()) state.SkipWithError("wrong row count");
  state.SetItemsProcessed(state.iterations() * rows());
}
BENCHMARK(BM_InnerJoinIndexed_Ours)->Unit(benchmark::kMillisecond);

void BM_GroupBy100_Ours(benchmark::State& state) {
  Ours& o = ours();
  std::int64_t produced = 0;
  for (auto _ : state) {
    std::vector<TVFSSelectListItem> select = items({{"", "G"}});
    for (const char* text : {"SUM(V)", "COUNT(*)", "AVG(V)"}) {
      TVFSSelectListItem it;
      it.IsExpression = true;
      // The item holds a raw pointer, so copies of the item share the same expression.
      it.Expression = aggregate(text);
      select.push_back(it);
    }
    TVFSFields group;
    group.Add(items({{"", "G"}})[0]);
    std::unique_ptr<TVFSAO> root(new TVFSAOGroupBy(make_bench_leaf(o.session(), "T1"), &group, select, 3));
    root->SetSelectList(select, 3, false);
    // Each expression is deleted once, after the list has been passed to both the constructor and
    // SetSelectList. The pointers in select dangle from here on, so the list must not be used
    // again in this pass.
    for (auto& it : select) delete it.Expression;
    root->Execute(true, nullptr, nullptr);
    produced = read_all(*root);
  }
  // G is i % 100 and there are at least 1000 rows, so all 100 groups occur.
  if (produced != 100) state.SkipWithError("wrong group count");
  // Counts the rows read from T1, not the 100 groups produced.
  state.SetItemsProcessed(state.iterations() * rows());
}
BENCHMARK(BM_GroupBy100_Ours)->Unit(benchmark::kMillisecond);

// --- sqlite ------------------------------------------------------------------------------

sqlite3* sqlite_db() {
  static sqlite3* db = [] {
    sqlite3* d = nullptr;
    const std::string file = bench_dir() + "/sqlite.db";
    sqlite3_open(file.c_str(), &d);
    sqlite3_exec(d, "PRAGMA journal_mode=DELETE; PRAGMA synchronous=OFF;", nullptr, nullptr, nullptr);
    // A single transaction covers both tables and their indexes.
    sqlite3_exec(d, "BEGIN", nullptr, nullptr, nullptr);
    for (int t = 1; t <= 2; ++t) {
      const std::string name = table_name(t);
      sqlite3_exec(d, ("CREATE TABLE " + name + " (ID INTEGER, K INTEGER, G INTEGER, V INTEGER)").c_str(), nullptr,
                   nullptr, nullptr);
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(d, ("INSERT INTO " + name + " VALUES (?, ?, ?, ?)").c_str(), -1, &st, nullptr);
      for (std::int32_t i = 0; i < rows(); ++i) {
        sqlite3_bind_int(st, 1, i);
        // Uses the same key_of and value_of as the engine's fill, so both databases hold equal
        // rows.
        sqlite3_bind_int(st, 2, key_of(i, t));
        sqlite3_bind_int(st, 3, i % 100);
        sqlite3_bind_int(st, 4, value_of(i));
        sqlite3_step(st);
        sqlite3_reset(st);
      }
      sqlite3_finalize(st);
      // Built after the rows are in, whereas the engine's table has its index from the start; the
      // difference falls on the fill and not on the query.
      sqlite3_exec(d, ("CREATE INDEX " + name + "_K ON " + name + " (K)").c_str(), nullptr, nullptr, nullptr);
    }
    sqlite3_exec(d, "COMMIT", nullptr, nullptr, nullptr);
    return d;
  }();
  return db;
}

std::int64_t sqlite_run(const char* sql) {
  sqlite3_stmt* st = nullptr;
  // If this fails, st stays null, the step does not return SQLITE_ROW and n stays 0, which the
  // callers' count checks report.
  sqlite3_prepare_v2(sqlite_db(), sql, -1, &st, nullptr);
  std::int64_t n = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    // Each column is read as an integer, AVG included, where the fraction is dropped; the values
    // serve only to make the read happen.
    for (int c = 0; c < sqlite3_column_count(st); ++c) benchmark::DoNotOptimize(sqlite3_column_int64(st, c));
    ++n;
  }
  sqlite3_finalize(st);
  return n;
}

void BM_InnerJoinIndexed_Sqlite(benchmark::State& state) {
  std::int64_t produced = 0;
  for (auto _ : state) produced = sqlite_run("SELECT T1.ID, T2.ID, T1.K FROM T1 JOIN T2 ON T1.K = T2.K");
  if (produced != rows()) state.SkipWithError("wrong row count");
  state.SetItemsProcessed(state.iterations() * rows());
}
BENCHMARK(BM_InnerJoinIndexed_Sqlite)->Unit(benchmark::kMillisecond);

void BM_GroupBy100_Sqlite(benchmark::State& state) {
  std::int64_t produced = 0;
  for (auto _ : state) produced = sqlite_run("SELECT G, SUM(V), COUNT(*), AVG(V) FROM T1 GROUP BY G");
  if (produced != 100) state.SkipWithError("wrong group count");
  state.SetItemsProcessed(state.iterations() * rows());
}
BENCHMARK(BM_GroupBy100_Sqlite)->Unit(benchmark::kMillisecond);

}  // namespace
