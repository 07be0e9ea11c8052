// The quick ways of building one search's index conditions (node classes
// told by their mark, names compared in place, conditions handed over, no
// merge pass where nothing can merge) must find what the general ways find:
// the same rows, in the same order, read forwards and backwards, and the
// same errors, over names of every case and of characters beyond ASCII,
// conditions on one index and on several, contradictions, IS [NOT] NULL,
// descending and two-column indexes and a kept statement run again with new
// parameters.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "sqlbase/scan.h"
#include "sql/expression_functions.h"
#include "sql/expression_nodes.h"
#include "sql/query.h"
#include "table_support.h"

namespace nelvo::sql {
namespace {

using testing::outcome;
using testing::run_sql_in;

// Every step's outcome and rows (read forwards, then backwards), as lines.
std::vector<std::string> condition_script(bool quick) {
  g_quick_scan_conditions = quick;
  std::vector<std::string> log;
  auto step = [&](const std::string& sql) { log.push_back(sql + ": " + outcome([&] { run_sql_in("", "main", sql, false); })); };
  auto read = [&](TVFSQuery& q, const std::string& label) {
    std::vector<std::string> rows;
    const std::string c = outcome([&] {
      q.Open();
      rows = testing::query_rows(q);
      for (q.Last(); !q.Bof(); q.Prior()) rows.push_back("<" + q.Fields(0).AsString());
    });
    const std::string closed = outcome([&] { q.Close(); });
    log.push_back(label + ": " + c + "/" + closed);
    for (const std::string& r : rows) log.push_back("  " + r);
  };
  auto select = [&](const std::string& sql) {
    for (const bool live : {true, false}) {
      TVFSQuery q;
      q.SetDatabaseName("main");
      q.RequestLive = live;
      q.SetSQLText(sql);
      read(q, sql + (live ? " (live)" : ""));
    }
  };

  // Names alike (ID, IE, IDX): an index on one must never serve another.
  // A name beyond ASCII (G, r, o with umlaut, sharp s, e in Windows-1252)
  // in other cases: the same name only by the code page.
  step("CREATE TABLE t (ID INTEGER, IE INTEGER, V INTEGER, S VARCHAR(12), \"Gr\xF6\xDF" "e\" INTEGER, IDX INTEGER)");
  step("CREATE INDEX ie ON t (IE)");
  step("CREATE INDEX sx ON t (S)");
  step("CREATE INDEX gx ON t (\"GR\xD6\xDF" "E\")");
  step("CREATE INDEX ab ON t (V, IDX)");
  step("CREATE INDEX idd ON t (ID DESC)");
  step("INSERT INTO t VALUES (1, 5, 10, 'a', 7, 1), (2, 4, 20, 'b', 6, 2), (3, 3, 30, 'c', 5, 3)");
  step("INSERT INTO t VALUES (4, 2, 40, 'd', 4, 4), (5, 1, 50, NULL, NULL, 5), (3, 9, 30, 'cc', 3, 6)");
  step("INSERT INTO t VALUES (NULL, 8, 10, 'e', 2, 1), (6, NULL, 20, 'ABC', 1, 2)");
  for (const char* where : {
           "ID = 3", "id = 3", "Id = 4", "3 = ID", "ID > 2", "ID >= 5", "ID < 3", "2 < ID", "IE = 3", "ie <= 2",
           "ID > 1 AND ID < 5", "ID >= 2 AND ID <= 2", "ID = 1 AND ID = 2", "ID = 3 AND ID = 3", "ID > 4 AND ID < 2",
           "ID = 3 AND IE = 9", "ID = 3 AND V > 10", "ID IS NULL", "ID IS NOT NULL", "IE IS NULL", "S = 'c'",
           "S > 'b'", "UPPER(S) = 'ABC'", "LOWER(S) = 'abc'", "\"Gr\xF6\xDF" "e\" = 5", "\"gR\xF6\xDF" "E\" = 4", "\"GR\xD6\xDF" "E\" > 2", "\"GR\xD6SSE\" = 3",
           "V = 10 AND IDX = 1", "IDX = 2 AND V = 20", "V = 30", "V = 30 AND IDX > 3", "ID = 3 OR IE = 1",
           "NOT (ID = 3)", "IDX = 3", "ID = 3 AND (IE = 3 OR V = 40)", "ID BETWEEN 2 AND 4",
           "ID IN (1, 5)", "S LIKE 'c%'", "ID = '3'", "ID = 2.0", "S = 1"}) {
    select(std::string("SELECT ID, IE, V, S FROM t WHERE ") + where);
  }
  select("SELECT ID, IE FROM t WHERE ID = 3 ORDER BY IE");
  select("SELECT a.ID, b.IE FROM t a JOIN t b ON a.ID = b.IE WHERE a.ID > 1");
  select("SELECT ID FROM t WHERE ID = (SELECT MAX(IE) FROM t WHERE IE < 5)");

  // One statement kept and run again with a new parameter each time.
  TVFSQuery kept;
  kept.SetDatabaseName("main");
  kept.RequestLive = true;
  kept.SetSQLText("SELECT ID, V FROM t WHERE ID = :id");
  for (const int id : {3, 1, 99, 6, 3, 5}) {
    kept.Params().ParamByName("id").Value.SetAsInteger(id);
    read(kept, "kept " + std::to_string(id));
  }
  kept.Params().ParamByName("id").Value.Clear(0);
  kept.Params().ParamByName("id").DataType = ftInteger;
  read(kept, "kept NULL");
  step("DROP INDEX t.idd");
  step("CREATE UNIQUE INDEX ux ON t (IDX, V)");
  kept.Params().ParamByName("id").Value.SetAsInteger(2);
  read(kept, "kept 2 without the ID index");
  step("DROP TABLE t");
  return log;
}

class SqlScanConditionsQuick : public testing::TableFile {
 protected:
  void TearDown() override {
    g_quick_scan_conditions = true;
    testing::TableFile::TearDown();
  }
};

TEST_F(SqlScanConditionsQuick, FindWhatTheGeneralWaysFind) {
  const std::vector<std::string> quick = condition_script(true);
  const std::vector<std::string> general = condition_script(false);
  EXPECT_EQ(quick, general);
  // The script did what it says.
  auto has = [&](const std::string& line) { return std::find(general.begin(), general.end(), line) != general.end(); };
  EXPECT_TRUE(has("SELECT ID, IE, V, S FROM t WHERE ID = 3 (live): 0/0"));
  EXPECT_TRUE(has("  3|9|30|cc"));
  EXPECT_TRUE(has("DROP TABLE t: 0"));
  EXPECT_TRUE(has("CREATE INDEX gx ON t (\"GR\xD6\xDF" "E\"): 0"));
  EXPECT_TRUE(has("SELECT ID, IE, V, S FROM t WHERE \"gR\xF6\xDF" "E\" = 4 (live): 0/0"));
  EXPECT_TRUE(has("kept 6: 0/0"));
  EXPECT_TRUE(has("  6|20"));
}

// A node's class mark answers what dynamic_cast answers, for every class.
TEST(SqlScanConditionsQuickMarks, AnswerAsDynamicCast) {
  std::vector<std::unique_ptr<TVFSExprNode>> nodes;
  nodes.emplace_back(new TVFSExprNodeConst);
  nodes.emplace_back(new TVFSExprNodeField(nullptr, "T", "F"));
  nodes.emplace_back(new TVFSExprNodeField(nullptr, u"F"));  // as the parser makes them
  nodes.emplace_back(new TVFSExprNodeComparison(op::Equal, false, false, false, nullptr, nullptr));
  nodes.emplace_back(new TVFSExprNodeBoolean(op::And, false, true));
  nodes.emplace_back(new TVFSExprNodeBoolean(op::Like, u"!", false, true));
  nodes.emplace_back(new TVFSExprNodeArithmetic(op::Add, false, false));
  nodes.emplace_back(new TVFSExprNodeStringFunction(op::Upper, false, false));
  nodes.emplace_back(new TVFSExprNodeAggregated(op::Sum, nullptr, false));
  nodes.emplace_back(new TVFSExprNodeCast(nullptr, nullptr, 0));
  for (const auto& n : nodes) {
    TVFSExprNode* p = n.get();
    SCOPED_TRACE(typeid(*p).name());
    EXPECT_EQ(AsFieldNode(p), dynamic_cast<TVFSExprNodeField*>(p));
    EXPECT_EQ(AsConstNode(p), dynamic_cast<TVFSExprNodeConst*>(p));
    EXPECT_EQ(AsComparisonNode(p), dynamic_cast<TVFSExprNodeComparison*>(p));
    EXPECT_EQ(AsBooleanNode(p), dynamic_cast<TVFSExprNodeBoolean*>(p));
  }
  EXPECT_EQ(AsFieldNode(nullptr), nullptr);
}

}  // namespace
}  // namespace nelvo::sql
