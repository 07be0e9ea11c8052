// Filtered navigation against sqlite3: the same random tables (integers,
// doubles, NULLs and texts) in both, sqlite ordering texts through the value
// core's pinned collation, and random conjunctions and disjunctions of
// comparisons, ranges and key restrictions over indexed and unindexed
// columns, in ascending and descending indexes. The cursor must show the
// rows of the matching SELECT ... WHERE ... ORDER BY in the same order, both
// ways. The filters are parsed by the SQL expression engine. Seeded; the
// seed is printed with every failure.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <random>
#include <sstream>

#include "sqlbase/types.h"
#include "sql/filter_support.h"

namespace nelvo::vfs {
namespace {

using testing::FilterRow;
using testing::FilterTable;

int nelvo_collation(void*, int a_len, const void* a, int b_len, const void* b) {
  return sql::CompareAnsiText(static_cast<const char*>(a), a_len, static_cast<const char*>(b), b_len, false);
}

class Sqlite {
 public:
  Sqlite() {
    EXPECT_EQ(sqlite3_open(":memory:", &m_db), SQLITE_OK);
    sqlite3_create_collation_v2(m_db, "NELVO", SQLITE_UTF8, nullptr, nelvo_collation, nullptr);
    exec("CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b REAL, c TEXT COLLATE NELVO, d INTEGER)");
  }
  ~Sqlite() { sqlite3_close(m_db); }
  Sqlite(const Sqlite&) = delete;
  Sqlite& operator=(const Sqlite&) = delete;
  void exec(const std::string& sql) {
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << sql << ": " << (error ? error : "");
    sqlite3_free(error);
  }
  std::vector<std::int32_t> ids(const std::string& sql) {
    std::vector<std::int32_t> out;
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(m_db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
    while (stmt && sqlite3_step(stmt) == SQLITE_ROW) out.push_back(sqlite3_column_int(stmt, 0));
    sqlite3_finalize(stmt);
    return out;
  }

 private:
  sqlite3* m_db = nullptr;
};

std::string sql_value(const std::optional<std::int32_t>& v) { return v ? std::to_string(*v) : "NULL"; }
std::string sql_value(const std::optional<double>& v) {
  if (!v) return "NULL";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", *v);
  return text;
}
std::string sql_value(const std::optional<std::string>& v) { return v ? "'" + *v + "'" : "NULL"; }

struct Generator {
  std::mt19937 rng;
  explicit Generator(unsigned seed) : rng(seed) {}
  int pick(int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); }
  std::string text() {
    static const char letters[] = "aAbB";
    std::string s;
    for (int n = 1 + pick(3); n > 0; --n) s.push_back(letters[pick(4)]);
    return s;
  }
  FilterRow row() {
    FilterRow r;
    if (pick(10)) r.a = pick(20) - 5;
    if (pick(10)) r.b = pick(40) / 4.0 - 2;
    if (pick(10)) r.c = text();
    if (pick(10)) r.d = pick(5);
    return r;
  }
  // A condition in the engine's words and in sqlite's. The engine's
  // comparisons are two-valued: a NULL number compared with a number holds
  // for no operator, and a NULL text sorts before every text it is compared
  // with (so it is "<", "<=" and "<>" every text). sqlite's three-valued
  // comparisons are written out to give the same truth, so that NOT, AND
  // and OR over them agree.
  struct Condition {
    std::string ours, theirs;
  };
  Condition comparison() {
    static const char* ops[] = {"=", "<>", "<", ">", "<=", ">="};
    const int column = pick(4);
    const char* names[] = {"A", "B", "C", "D"};
    if (pick(8) == 0) {
      const std::string text = std::string(names[column]) + (pick(2) ? " IS NULL" : " IS NOT NULL");
      return {text, text};
    }
    std::string literal;
    switch (column) {
      case 0: literal = pick(4) ? std::to_string(pick(22) - 6) : sql_value(std::optional<double>(pick(40) / 4.0 - 5)); break;
      case 1: literal = pick(3) ? sql_value(std::optional<double>(pick(44) / 4.0 - 3)) : std::to_string(pick(10) - 2); break;
      case 2: literal = "'" + text() + "'"; break;
      default: literal = std::to_string(pick(7) - 1); break;
    }
    const std::string op = ops[pick(6)];
    const std::string text = std::string(names[column]) + " " + op + " " + literal;
    if (column != 2) return {text, "COALESCE(" + text + ", 0)"};
    const bool null_holds = op == "<>" || op == "<" || op == "<=";
    return {text, "(CASE WHEN C IS NULL THEN " + std::string(null_holds ? "1" : "0") + " ELSE " + text + " END)"};
  }
  Condition condition(int depth) {
    if (depth == 0 || pick(3) == 0) return comparison();
    switch (pick(5)) {
      case 0: {
        const Condition c = condition(depth - 1);
        return {"NOT (" + c.ours + ")", "NOT (" + c.theirs + ")"};
      }
      case 1: {
        const Condition a = condition(depth - 1), b = condition(depth - 1);
        return {"(" + a.ours + ") OR (" + b.ours + ")", "(" + a.theirs + ") OR (" + b.theirs + ")"};
      }
      default: {
        const Condition a = condition(depth - 1), b = condition(depth - 1);
        return {a.ours + " AND " + b.ours, a.theirs + " AND " + b.theirs};
      }
    }
  }
};

std::string join(const std::vector<std::int32_t>& ids) {
  std::ostringstream out;
  for (auto id : ids) out << id << ' ';
  return out.str();
}

TEST(VfsFilterSqlite, RandomFiltersRangesAndKeyRestrictionsMatchSqlite) {
  for (unsigned seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Generator gen(seed);
    FilterTable table;
    Sqlite lite;
    const int rows = 120 + gen.pick(80);
    for (int i = 0; i < rows; ++i) {
      const FilterRow r = gen.row();
      table.insert(r);
      lite.exec("INSERT INTO t VALUES(" + std::to_string(i + 1) + "," + sql_value(r.a) + "," + sql_value(r.b) + "," +
                sql_value(r.c) + "," + sql_value(r.d) + ")");
    }
    struct Order {
      const char* name;
      std::int32_t id;
      const char* order_by;
      bool ranged;
      const char* within_key;  // the order inside one key of a key restriction
    };
    const Order orders[] = {
        {"storage", -1, "id", false, ""},
        {"A", table.add_index("BY_A", {u"A"}), "a, id", true, "id"},
        {"B desc", table.add_index("BY_B_DESC", {u"B"}, {"DESC"}), "b DESC, id", false, ""},
        {"C", table.add_index("BY_C", {u"C"}), "c, id", false, ""},
        {"A, D", table.add_index("BY_AD", {u"A", u"D"}), "a, d, id", true, "d, id"},
    };
    testing::check_engine(table.t(), {1});
    for (const Order& order : orders) {
      for (int round = 0; round < 10; ++round) {
        table.clear_restrictions();
        table.set_index(order.id);
        const Generator::Condition condition = gen.condition(3);
        table.set_filter(condition.ours);
        std::string where = condition.theirs;
        bool key_restricted = false;
        if (order.ranged && gen.pick(3) == 0) {
          const int lo = gen.pick(12) - 4, hi = lo + gen.pick(8);
          const bool lx = gen.pick(2), hx = gen.pick(2);
          table.set_range(lo, hi, lx, hx);
          where = "(" + where + ") AND a " + (lx ? ">" : ">=") + " " + std::to_string(lo) + " AND a " +
                  (hx ? "<" : "<=") + " " + std::to_string(hi);
        } else if (order.ranged && gen.pick(3) == 0) {
          table.set_index(order.id, 1);
          key_restricted = true;
        }
        const std::string sql = key_restricted
                                    ? "SELECT id FROM (SELECT id, a, row_number() OVER (PARTITION BY a ORDER BY " +
                                          std::string(order.within_key) + ") AS n FROM t WHERE " + where +
                                          ") WHERE n = 1 ORDER BY a"
                                    : "SELECT id FROM t WHERE " + where + " ORDER BY " + order.order_by;
        const auto expected = lite.ids(sql);
        const auto forward = table.shown();
        ASSERT_EQ(join(forward), join(expected)) << order.name << ": " << condition.ours << "\n sqlite: " << sql;
        ASSERT_EQ(join(table.shown(true)), join(expected)) << order.name << " backward: " << sql;
        EXPECT_EQ(table.t().GetCursorRecordCount(*table.cursor), static_cast<std::int64_t>(expected.size())) << sql;
        // Record numbers from the complete bitmap.
        if (!expected.empty()) {
          const std::int64_t n = 1 + gen.pick(static_cast<int>(expected.size()));
          table.cursor->SetRecNo(n);
          ASSERT_EQ(table.cursor->GetRecord(sql::gmCurrent), grOK) << sql;
          EXPECT_EQ(table.id_of(table.cursor->RecordBuffer), expected[static_cast<std::size_t>(n - 1)]) << sql;
          EXPECT_EQ(table.cursor->GetRecNo(), n) << sql;
        }
      }
    }
  }
}

}  // namespace
}  // namespace nelvo::vfs
