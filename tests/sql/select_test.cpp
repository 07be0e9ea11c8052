// SELECT statements run through the query data set on a real database file:
// projections, conditions with parameters, ORDER BY, TOP, DISTINCT, set
// operations, derived tables, subqueries and INTO, with the statements' own
// error codes.
#include <gtest/gtest.h>

#include "sql/query.h"
#include "sql/sql_subquery.h"
#include "table_support.h"

namespace nelvo::sql {
namespace {

using testing::error_code;

class SqlSelect : public testing::TableFile {
 protected:
  void SetUp() override {
    TableFile::SetUp();
    make_people("people", 20);
  }
  // The rows of a query as "a|b" texts ("-" for NULL), in the order read.
  std::vector<std::string> rows(const std::string& sql, bool live = false) {
    TVFSQuery q;
    q.SetDatabaseName("main");
    q.RequestLive = live;
    q.SetSQLText(sql);
    for (auto& [name, value] : params) q.Params().ParamByName(name).Value.SetAsInteger(value);
    q.Open();
    std::vector<std::string> out;
    for (q.First(); !q.Eof(); q.Next()) {
      std::string row;
      for (std::int32_t i = 0; i < q.FieldCount(); ++i) {
        if (i) row += '|';
        row += q.Fields(i).IsNull() ? std::string("-") : q.Fields(i).AsString();
      }
      out.push_back(row);
    }
    last_read_only = q.ReadOnly;
    last_rows_affected = q.RowsAffected();
    return out;
  }
  std::int32_t code(const std::string& sql) {
    return error_code([&] { rows(sql); });
  }
  std::vector<std::pair<std::string, int>> params;
  bool last_read_only = false;
  std::int32_t last_rows_affected = 0;
};

using Rows = std::vector<std::string>;

TEST_F(SqlSelect, ProjectionConditionOrderAndParameters) {
  params = {{"lo", 16}};
  EXPECT_EQ(rows("SELECT ID, V FROM people WHERE ID > :lo ORDER BY ID DESC"),
            (Rows{"20|10", "19|9.5", "18|9", "17|8.5"}));
  EXPECT_TRUE(last_read_only);
  EXPECT_EQ(last_rows_affected, -1);
  params.clear();
  EXPECT_EQ(rows("SELECT ID FROM people WHERE NAME IS NULL ORDER BY 1"), (Rows{"7", "14"}));
  EXPECT_EQ(rows("SELECT TOP 2, 3 ID FROM people ORDER BY ID"), (Rows{"3", "4"}));
}

TEST_F(SqlSelect, LiveResultIsTheStoredTable) {
  EXPECT_EQ(rows("SELECT * FROM people WHERE ID = 3", true).size(), 1u);
  EXPECT_FALSE(last_read_only);
}

TEST_F(SqlSelect, SetOperationsAndDerivedTables) {
  EXPECT_EQ(rows("SELECT ID FROM people WHERE ID <= 2 UNION SELECT ID FROM people WHERE ID >= 19 OR ID = 1 "
                 "ORDER BY ID"),
            (Rows{"1", "2", "19", "20"}));
  EXPECT_EQ(rows("SELECT ID FROM people WHERE ID <= 3 INTERSECT SELECT ID FROM people WHERE ID >= 2 ORDER BY 1"),
            (Rows{"2", "3"}));
  EXPECT_EQ(rows("SELECT ID FROM people WHERE ID <= 3 EXCEPT SELECT ID FROM people WHERE ID = 2 ORDER BY 1"),
            (Rows{"1", "3"}));
  EXPECT_EQ(rows("SELECT ID FROM (SELECT ID, V FROM people WHERE ID < 4) d WHERE ID > 1 ORDER BY ID"),
            (Rows{"2", "3"}));
}

TEST_F(SqlSelect, SubqueriesOfEveryKind) {
  EXPECT_EQ(rows("SELECT ID FROM people WHERE ID = (SELECT ID FROM people WHERE ID = 4)"), (Rows{"4"}));
  EXPECT_EQ(rows("SELECT ID FROM people WHERE ID IN (SELECT ID FROM people WHERE ID < 3) ORDER BY ID"),
            (Rows{"1", "2"}));
  EXPECT_EQ(rows("SELECT ID FROM people WHERE EXISTS (SELECT ID FROM people WHERE ID = 99)"), (Rows{}));
  EXPECT_EQ(rows("SELECT ID FROM people WHERE ID > ALL (SELECT ID FROM people WHERE ID < 19) ORDER BY ID"),
            (Rows{"19", "20"}));
  EXPECT_EQ(rows("SELECT ID FROM people WHERE ID > ALL (SELECT ID FROM people WHERE ID > 99) AND ID < 2"),
            (Rows{"1"}));
  EXPECT_EQ(rows("SELECT ID FROM people WHERE ID > ANY (SELECT ID FROM people WHERE ID > 99)"), (Rows{}));
  EXPECT_EQ(code("SELECT ID FROM people WHERE ID = (SELECT ID FROM people)"), 20247);
  EXPECT_EQ(code("SELECT ID FROM people WHERE ID = (SELECT ID FROM people WHERE ID = 99)"), 20249);
  EXPECT_EQ(code("SELECT ID FROM people WHERE ID = (SELECT ID, V FROM people WHERE ID = 1)"), 20246);
}

TEST_F(SqlSelect, OrderByErrorsAndInto) {
  EXPECT_EQ(code("SELECT ID, V FROM people ORDER BY 9"), 20243);
  EXPECT_EQ(code("SELECT ID FROM people ORDER BY nothing"), 30195);
  EXPECT_EQ(code("SELECT ID FROM nothing"), 10303);
  rows("SELECT ID, NAME INTO copy FROM people WHERE ID < 4");
  EXPECT_EQ(rows("SELECT * FROM copy ORDER BY ID"), (Rows{"1|name 1", "2|name 2", "3|name 3"}));
}

TEST_F(SqlSelect, QuantifiedSomeFindsEqualRows) {
  EXPECT_EQ(rows("SELECT ID FROM people WHERE ID = SOME (SELECT ID FROM people WHERE ID < 3) ORDER BY ID"), (Rows{"1", "2"}));
  EXPECT_EQ(rows("SELECT ID FROM people WHERE V = SOME (SELECT V FROM people WHERE ID < 3) ORDER BY ID"), (Rows{"1", "2"}));
  EXPECT_EQ(rows("SELECT ID FROM people WHERE ID = SOME (SELECT ID / 1 FROM people WHERE ID < 3) ORDER BY ID"), (Rows{"1", "2"}));
}
TEST_F(SqlSelect, DistinctOverUnsortedRowsAndNulls) {
  auto live = rows("SELECT DISTINCT V FROM people WHERE ID < 4", true);
  auto copy = rows("SELECT DISTINCT V FROM people WHERE ID < 4", false);
  EXPECT_EQ(live.size(), 3u);
  EXPECT_EQ(copy.size(), 3u);
  auto live2 = rows("SELECT DISTINCT NAME FROM people WHERE ID IN (7, 14, 1)", true);
  auto copy2 = rows("SELECT DISTINCT NAME FROM people WHERE ID IN (7, 14, 1)", false);
  EXPECT_EQ(live2.size(), 2u);
  EXPECT_EQ(copy2.size(), 2u);
  {
    auto t = table("np");
    t->AdvFieldDefs.Add("A", aft::Integer, 0, false);
    t->CreateTable();
    t->Open();
    for (int i : {3, 1, 3, 2, 1}) {
      t->Append();
      t->FieldByName("A").SetAsInteger(i);
      t->Post();
    }
    t->Close();
  }
  EXPECT_EQ(rows("SELECT DISTINCT A FROM np", true).size(), 3u);
  EXPECT_EQ(rows("SELECT DISTINCT A FROM np", false).size(), 3u);
  EXPECT_EQ(rows("SELECT DISTINCT A FROM np WHERE A > 0", false).size(), 3u);
  EXPECT_EQ(rows("SELECT DISTINCT ID / ID FROM people", false).size(), 1u);
}
}  // namespace
}  // namespace nelvo::sql
