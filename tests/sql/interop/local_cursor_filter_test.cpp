// The parser as the storage engine's expression side: filters and Locate on
// a real table (B-tree indexes, filtered navigation, index scan conditions)
// select the rows sqlite3 selects with the same condition.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "sql/expression.h"
#include "sql/filter_support.h"

namespace nelvo::sql {
namespace local_cursor_filter_test {

using vfs::testing::FilterRow;
using vfs::testing::FilterTable;

std::vector<std::int32_t> sqlite_ids(sqlite3* db, const std::string& where) {
  std::vector<std::int32_t> out;
  sqlite3_stmt* st = nullptr;
  const std::string sql = "SELECT id FROM t WHERE " + where + " ORDER BY id";
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
  while (st && sqlite3_step(st) == SQLITE_ROW) out.push_back(sqlite3_column_int(st, 0));
  sqlite3_finalize(st);
  return out;
}

TEST(SqlLocalCursor, FiltersAndLocateSelectSqlitesRows) {
  FilterTable table;
  table.add_index("IA", {u"A"});
  table.add_index("IAD", {u"A", u"D"});
  const std::int32_t by_d = table.add_index("ID", {u"D"});
  const std::int32_t by_b_desc = table.add_index("IB", {u"B"}, {"DESC"});
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  sqlite3_exec(db, "CREATE TABLE t(id INTEGER, a INTEGER, b REAL, c TEXT, d INTEGER)", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "PRAGMA case_sensitive_like = ON", nullptr, nullptr, nullptr);
  std::mt19937 random(2929);
  const char* texts[] = {"ab", "abc", "b", "Bx", "cab"};
  for (int i = 1; i <= 200; ++i) {
    FilterRow r;
    r.a = static_cast<std::int32_t>(random() % 10);
    if (random() % 5) r.b = static_cast<double>(random() % 100) / 4;
    if (random() % 6) r.c = texts[random() % 5];
    if (random() % 4) r.d = static_cast<std::int32_t>(random() % 5);
    table.insert(r);
    auto v = [](const auto& x) { return x ? std::to_string(*x) : std::string("NULL"); };
    const std::string c = r.c ? "'" + *r.c + "'" : "NULL";
    const std::string sql = "INSERT INTO t VALUES (" + std::to_string(i) + "," + v(r.a) + "," + v(r.b) + "," + c +
                            "," + v(r.d) + ")";
    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  }
  const char* filters[] = {
      "A = 1 AND D > 2",  // an index scan on (A, D) serves the first term
      "A = 3 AND D = 1",
      "A > 7",
      "A = 2 OR D = 4",
      "B IS NULL AND A < 3",
      "C LIKE 'ab%'",
      "C LIKE '%b%' AND B > 10",
      "A BETWEEN 2 AND 4 AND C IN ('b', 'Bx')",
      "A * 2 + D > 12",
      "COALESCE(D, 0) = 0",
      "UPPER(C) = 'BX'",
  };
  for (const char* filter : filters) {
    auto e = CreateExpression();
    e->ParseFilter(*table.cursor, filter, false, false);
    table.cursor->FilterExpression = std::move(e);
    table.cursor->ResetRecordBitmap();
    EXPECT_EQ(table.shown(), sqlite_ids(db, filter)) << filter;
    EXPECT_EQ(table.shown(true), sqlite_ids(db, filter)) << filter << " (backward)";
  }
  table.clear_restrictions();

  // Range conditions on an indexed column that holds NULLs, whose keys sort
  // first in an ascending index and last in a descending one: no NULL
  // passes a comparison, whichever way the range is open, read in storage
  // order or in the index's own order.
  const char* ranges[] = {
      "D < 3",          "D <= 1",       "3 > D",           "D < 3 AND D > 0", "D <= 2 AND D >= 2",
      "D > 2",          "D <> 2",       "D BETWEEN 1 AND 3", "D < 4 AND A > 5", "B < 10",
      "B <= 12.5",      "10 > B",       "B > 20",          "B < 20 AND B > 5", "B < 10 AND D >= 1",
      "D < 3 AND D IS NULL", "B <= 10 AND B IS NULL",
  };
  for (const std::int32_t index : {-1, by_d, by_b_desc}) {
    table.set_index(index);
    for (const char* filter : ranges) {
      auto e = CreateExpression();
      e->ParseFilter(*table.cursor, filter, false, false);
      table.cursor->FilterExpression = std::move(e);
      table.cursor->ResetRecordBitmap();
      for (const bool backward : {false, true}) {
        std::vector<std::int32_t> ids = table.shown(backward);
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, sqlite_ids(db, filter)) << filter << " (index " << index << (backward ? ", backward)" : ")");
      }
    }
  }
  table.set_index(-1);
  table.clear_restrictions();

  // Locate: the first row in storage order with the key values.
  for (int a = 0; a < 10; ++a) {
    for (int d = 0; d < 5; ++d) {
      TVFSVariant va, vd;
      va.SetAsInteger(a);
      vd.SetAsInteger(d);
      auto e = CreateExpression();
      e->BuildLocateCondition(*table.cursor, "A;D", false, false, {&va, &vd});
      const bool found = table.t().LocateRecord(*table.cursor, e.get());
      const auto ids = sqlite_ids(db, "a = " + std::to_string(a) + " AND d = " + std::to_string(d));
      ASSERT_EQ(found, !ids.empty()) << a << "," << d;
      if (found) { EXPECT_EQ(table.id_of(table.cursor->RecordBuffer), ids.front()) << a << "," << d; }
    }
  }
  sqlite3_close(db);
}

}  // namespace local_cursor_filter_test
}  // namespace nelvo::sql
