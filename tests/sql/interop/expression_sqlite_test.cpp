// Expressions and filters against sqlite3 (the library, in-process): the
// values of the case file and the rows that filters select over generated
// rows must be sqlite's, except where the case file records the dialect's
// own result and why.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "sqlbase/excepts.h"
#include "sql/expression.h"
#include "sql/interop/expression_cases.h"
#include "sql/memory_cursor.h"
#include "support/source_paths.h"

namespace nelvo::sql {
namespace sqlite_expression_test {

// One in-memory sqlite database that lives as long as the object, so each test starts without
// tables. The constructor uses EXPECT because gtest's ASSERT returns from the function, which a
// constructor does not allow.
struct Db {
  sqlite3* db = nullptr;
  Db() { EXPECT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK); }
  ~Db() { sqlite3_close(db); }
  // A failing ASSERT returns from exec only; the calling test is marked failed but runs on.
  void exec(const std::string& sql) {
    char* error = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << sql << ": " << error;
  }
  // The first column of the first row as text ("NULL" for NULL).
  std::string value(const std::string& expression) {
    sqlite3_stmt* st = nullptr;
    // The text is pasted after SELECT as it stands, so it may bring its own FROM: "SUM(b) FROM t"
    // becomes "SELECT SUM(b) FROM t".
    const std::string sql = "SELECT " + expression;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return "ERR";
    // Stays "NULL" both for a NULL value and for a query without rows.
    std::string out = "NULL";
    // The text has to be copied into out before sqlite3_finalize, which ends the life of sqlite's
    // pointer.
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL)
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    return out;
  }
  // Ordered by id so that the list can be compared element by element with rows picked in
  // insertion order.
  std::vector<std::int32_t> ids(const std::string& where) {
    sqlite3_stmt* st = nullptr;
    const std::string sql = "SELECT id FROM t WHERE " + where + " ORDER BY id";
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    std::vector<std::int32_t> out;
    while (sqlite3_step(st) == SQLITE_ROW) out.push_back(sqlite3_column_int(st, 0));
    sqlite3_finalize(st);
    return out;
  }
};

using expression_cases::ours;
using expression_cases::same;
using expression_cases::split;

TEST(SqlSqliteInterop, ExpressionCases) {
  Db db;
  std::ifstream in(nelvo::testing::source_dir() / "tests/sql/cases/expressions.txt");
  ASSERT_TRUE(in);
  std::string line;
  int agreeing = 0, differing = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const std::vector<std::string> f = split(line);
    // The first field without its '!' is the expression, the second our expected text and the
    // third the reason. The comparison is exact, not by value as in same(), so the printed form
    // counts too.
    if (line[0] == '!') {
      ASSERT_GE(f.size(), 3u) << line;
      EXPECT_EQ(ours(f[0].substr(1)), f[1]) << f[0] << " (" << f[2] << ")";
      ++differing;
      continue;
    }
    // sqlite's own spelling is in the second field; a missing or empty one means the first field
    // suits both engines.
    const std::string theirs = db.value(f.size() > 1 && !f[1].empty() ? f[1] : f[0]);
    // A statement sqlite rejects must stop the test, since an "ERR" of ours would match it.
    ASSERT_NE(theirs, "ERR") << line;
    EXPECT_TRUE(same(ours(f[0]), theirs)) << f[0] << ": ours " << ours(f[0]) << ", sqlite " << theirs;
    ++agreeing;
  }
  // These minimums keep the test from passing on a case file that has lost its lines of either
  // kind.
  EXPECT_GT(agreeing, 30);
  EXPECT_GT(differing, 0);
}

// Filters over generated rows select what sqlite's WHERE selects. NULLs are
// left out of the columns the conditions negate: a comparison with NULL is
// false in the dialect, unknown in SQL, and NOT tells them apart.
TEST(SqlSqliteInterop, FiltersSelectSqlitesRows) {
  Db db;
  db.exec("CREATE TABLE t (id INTEGER, a INTEGER, b INTEGER, name TEXT)");
  db.exec("PRAGMA case_sensitive_like = ON");  // the filters compare with case
  TVFSFieldDefs fields;
  TVFSIndexDefs indexes;
  TVFSConstraintDefs constraints;
  auto add = [&](const char* name, TVFSAdvancedFieldType t, std::int32_t size) {
    return testing::add_field(fields, name, t, size);
  };
  // The order fixes the field numbers that SetFieldValue uses below: ID is 0, A is 1, B is 2 and
  // NAME is 3.
  add("ID", aft::Integer, 0);
  add("A", aft::Integer, 0);
  add("B", aft::Integer, 0);
  add("NAME", aft::String, 12);
  testing::MemoryCursor cursor;
  cursor.Open(fields, indexes, constraints);
  // The seed is fixed and mt19937's sequence is set by the C++ standard, so every run sees the
  // same rows.
  std::mt19937 random(29);
  const char* names[] = {"ann", "bob", "Bea", "carl", "dora", "abe"};
  for (std::int32_t id = 1; id <= 300; ++id) {
    // The cast comes before the subtraction so that the arithmetic is signed: a remainder of 3
    // gives -2, and a runs from -5 to 14.
    const std::int32_t a = static_cast<std::int32_t>(random() % 20) - 5;
    const std::optional<std::int32_t> b =
        random() % 7 == 0 ? std::nullopt : std::optional<std::int32_t>(static_cast<std::int32_t>(random() % 50));
    const char* name = names[random() % 6];
    cursor.InitRecordBuffer(cursor.RecordBuffer, false);
    TVFSVariant v;
    v.SetAsInteger(id);
    cursor.SetFieldValue(v, 0, nullptr, true);
    v.Clear(0);
    v.SetAsInteger(a);
    cursor.SetFieldValue(v, 1, nullptr, true);
    // For a NULL b field 2 is not set at all, and the record must then read as NULL there, as the
    // row given to sqlite does.
    if (b) {
      v.Clear(0);
      v.SetAsInteger(*b);
      cursor.SetFieldValue(v, 2, nullptr, true);
    }
    v.Clear(0);
    v.SetAsString(name);
    cursor.SetFieldValue(v, 3, nullptr, true);
    cursor.Post(true);
    db.exec("INSERT INTO t VALUES (" + std::to_string(id) + "," + std::to_string(a) + "," +
            (b ? std::to_string(*b) : "NULL") + ",'" + name + "')");
  }
  const char* filters[] = {
      "a = 1",
      "a > 2 AND b < 30",
      "a = 1 OR b = 3 OR name = 'ann'",
      "NOT (a = 1)",
      "b IS NULL",
      "b IS NOT NULL AND a + b > 20",
      "a * 2 - 1 >= 7 AND name LIKE 'b%'",
      "name LIKE '%a%' AND a BETWEEN 0 AND 5",
      "a IN (1, 3, 5) OR a NOT BETWEEN -2 AND 10",
      "(a < 0 OR a > 10) AND (b > 40 OR b < 5)",
      "COALESCE(b, 0) = 0",
      "CASE WHEN a > 5 THEN 1 ELSE 0 END = 1",
      "a - b > 0",
      "UPPER(name) = 'BEA'",
  };
  // Aggregates over the generated columns, NULLs among them, with DISTINCT.
  const char* aggregates[] = {"SUM(b)",          "COUNT(b)",          "COUNT(*)",      "AVG(b)",
                              "MIN(b)",          "MAX(b)",            "SUM(a * 2 + b)", "SUM(DISTINCT b)",
                              "COUNT(DISTINCT a)", "AVG(DISTINCT a)", "MAX(name)",     "MIN(UPPER(name))"};
  // Each aggregate is parsed once, reset, fed every row of the cursor and then read, and the
  // result is compared with sqlite's over the same table.
  for (const char* aggregate : aggregates) {
    TVFSSQLExpression e;
    e.Cursor = &cursor;
    TVFSLexer lx(ansi_to_wide(aggregate), true, nullptr);
    lx.NextCommand();
    e.ParseValueExpression(nullptr, lx);
    ASSERT_TRUE(e.IsAggregated()) << aggregate;
    e.ResetAggregate();
    cursor.First();
    while (cursor.GetRecord(gmNext) == grOK) {
      // The expression has to be given the current record before Accumulate, which takes its
      // column values from it.
      e.SetRecordBuffer(cursor.RecordBuffer, 0);
      e.Accumulate();
    }
    // The conversion to text is done on a copy, leaving the expression's own value as it is.
    TVFSVariant copy;
    copy.Assign(*e.GetValue(true), true);
    if (!copy.IsNull() && !copy.IsString()) copy.ConvertTo(bft::String);
    const std::string mine = copy.IsNull() ? "NULL" : copy.GetAsString();
    const std::string theirs = db.value(std::string(aggregate) + " FROM t");
    EXPECT_TRUE(same(mine, theirs)) << aggregate << ": ours " << mine << ", sqlite " << theirs;
  }

  // Must come before CreateExpression, which makes the filter expressions below.
  RegisterSQLExpressions();
  for (const char* filter : filters) {
    auto e = CreateExpression();
    e->ParseFilter(cursor, filter, false, false);
    std::vector<std::int32_t> picked;
    cursor.First();
    while (cursor.GetRecord(gmNext) == grOK) {
      e->SetRecordBuffer(cursor.RecordBuffer, 0);
      // Record numbers can stand for ids because the rows were posted in the order of their ids, 1
      // to 300.
      if (e->GetBooleanValue()) picked.push_back(static_cast<std::int32_t>(cursor.GetRecNo()));
    }
    EXPECT_EQ(picked, db.ids(filter)) << filter;
  }
  // An empty factory takes the registration back for later tests in the process. The filter loop
  // uses EXPECT, not ASSERT, so a mismatch does not skip this line.
  RegisterExpressionFactory({});
}

}  // namespace sqlite_expression_test
}  // namespace nelvo::sql
