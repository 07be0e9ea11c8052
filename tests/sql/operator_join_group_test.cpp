// The join and group-by operators on their own: the errors they raise while
// a tree is built or run, what a failing or unexecuted tree leaves behind
// (nothing), the column names of joins and the row counts they answer
// before they run. Their rows are checked against sqlite3 and PostgreSQL in
// interop/join_group_by_test.cpp.
#include <gtest/gtest.h>

#include "sql/operator_support.h"

namespace nelvo::sql {
namespace operator_join_group_test {

using namespace operator_support;

class Operators : public ::testing::Test {
 public:
  void SetUp() override {
    const std::vector<Column> a = {{"AID"}, {"K"}, {"N"}, {"V", true}};
    const std::vector<Column> b = {{"BID"}, {"K"}, {"M"}, {"W", true}};
    Table ta = generate("A", a, 60, 6, 11);
    Table tb = generate("B", b, 80, 6, 12);
    ta.indexes = {"K"};
    engine.load(ta);
    engine.load(tb);
    engine.load(generate("S3", a, 3, 1, 13));
    engine.load(generate("S2", b, 2, 1, 14));
  }
  void TearDown() override { EXPECT_EQ(engine.leftovers(), std::vector<std::string>()); }

  TVFSAO* leaf(const std::string& name, const std::string& alias = "") { return make_leaf(engine, name, alias); }
  TVFSAOJoin* join(TVFSAO* l, TVFSAO* r, std::uint8_t kind, const std::vector<std::string>& lk,
                   const std::vector<std::string>& rk, const std::string& on = "") {
    TVFSFields left = fields(lk), right = fields(rk);
    return new TVFSAOJoin(l, r, kind, false, &left, &right, on.empty() ? nullptr : parse(on, true).release());
  }

  Engine engine;
};

// Every error of the two operators, raised while the tree is built or run;
// the partial tree is freed and leaves nothing behind.
TEST_F(Operators, ErrorsWhileBuildingAndRunning) {
  struct ErrorCase {
    const char* name;
    std::function<void(Operators&)> run;
    std::int32_t code;
    const char* message;
  };
  auto run_tree = [](TVFSAO* root) {
    std::unique_ptr<TVFSAO> owned(root);
    root->Execute(true, nullptr, nullptr);
    read_rows(*root);
  };
  auto grouped = [](TVFSAO* child, const std::vector<std::string>& by, const std::vector<std::string>& select,
                    const std::string& having) {
    SelectList s(select);
    TVFSFields g = fields(by);
    const auto last = static_cast<std::int32_t>(s.items.size()) - 1;
    std::unique_ptr<TVFSAO> op(new TVFSAOGroupBy(child, by.empty() ? nullptr : &g, s.items, last));
    if (!having.empty()) op->AddCondition(TVFSExpressionPtr(parse(having, true).release()));
    op->SetSelectList(s.items, last, false);
    return op.release();
  };
  const std::vector<ErrorCase> cases = {
      {"key lists of different lengths",
       [](Operators& t) { t.join(t.leaf("A"), t.leaf("B"), jkInner, {"A.K"}, {"B.K", "B.M"}); }, 10330,
       "Error - different list lengths. L1 = 1, L2 = 2"},
      {"left key not found",
       [](Operators& t) { t.join(t.leaf("A"), t.leaf("B"), jkLeft, {"A.NOPE"}, {"B.K"}); }, 10331,
       "Invalid field for join operation. Table name = 'A', FieldName = 'NOPE', i = 0, FieldExists = 0"},
      {"left key ambiguous",
       [](Operators& t) { t.join(t.leaf("A"), t.leaf("B"), jkInner, {"K"}, {"B.K"}); }, 10331,
       "FieldExists = 2"},
      {"right key not found",
       [](Operators& t) { t.join(t.leaf("A"), t.leaf("B"), jkFull, {"A.K"}, {"B.NOPE"}); }, 10332,
       "Invalid field for join operation. Table name = 'B', FieldName = 'NOPE'"},
      {"both keys of one table",
       [](Operators& t) { t.join(t.leaf("A"), t.leaf("B"), jkInner, {"A.K"}, {"A.N"}); }, 10334,
       "Both join fields are from the same table. Field1 = 'K', Field2 = 'N', No1 = 1, No2 = 2."},
      {"GROUP BY name that is nothing",
       [grouped](Operators& t) { delete grouped(t.leaf("A"), {"NOPE"}, {"COUNT(*)"}, ""); }, 20245,
       "Invalid field for 'GROUP BY.' Table name = '', FieldName = 'NOPE', i = 0, FieldExists = 0"},
      {"GROUP BY alias of an aggregate",
       [grouped](Operators& t) { delete grouped(t.leaf("A"), {"C"}, {"COUNT(*) AS C"}, ""); }, 20245,
       "FieldName = 'C'"},
      {"expression over a column outside the grouping",
       [grouped](Operators& t) { delete grouped(t.leaf("A"), {"K"}, {"K", "N + 1 AS X"}, ""); }, 20269,
       "Expression (Name=\"X\", DisplayName=\"X\") cannot be used with GROUP BY."},
      {"plain column outside the grouping",
       [grouped](Operators& t) { delete grouped(t.leaf("A"), {"K"}, {"K", "N"}, ""); }, 10342,
       "Field is not included in GROUP BY list. Table name = '', Field name = 'N', FieldNo = 2, Found field name = "
       "'N'"},
      {"column beside an ungrouped aggregate",
       [grouped](Operators& t) { delete grouped(t.leaf("A"), {}, {"COUNT(*)", "V"}, ""); }, 10342,
       "Field name = 'V'"},
      // Failures in the middle of execution.
      {"ON remainder that fails on some pair",
       [run_tree](Operators& t) {
         auto* j = t.join(t.leaf("A"), t.leaf("B"), jkLeft, {"A.K"}, {"B.K"}, "10 / (A.AID - 30) > 0");
         SelectList s({"A.AID", "B.BID"});
         j->SetSelectList(s.items, 1, false);
         run_tree(j);
       },
       30128, "Division error"},
      {"WHERE on a join that fails on some row",
       [run_tree](Operators& t) {
         auto* j = t.join(t.leaf("A"), t.leaf("B"), jkInner, {"A.K"}, {"B.K"});
         j->AddCondition(TVFSExpressionPtr(parse("5 / (A.N - A.N) = 1", true).release()));
         SelectList s({"A.AID", "B.BID"});
         j->SetSelectList(s.items, 1, false);
         run_tree(j);
       },
       30128, "Division error"},
      {"HAVING with a type error",
       [run_tree, grouped](Operators& t) {
         auto* j = t.join(t.leaf("A"), t.leaf("B"), jkInner, {"A.K"}, {"B.K"});
         run_tree(grouped(j, {"A.K"}, {"A.K", "COUNT(*)"}, "SUM(B.M) > CAST(MAX(B.W) AS INTEGER)"));
       },
       30051, "Cannot cast from 'STRING' to 'INTEGER'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string message;
    const std::int32_t code = code_of([&] { c.run(*this); }, &message);
    EXPECT_EQ(code, c.code) << message;
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    EXPECT_EQ(engine.leftovers(), std::vector<std::string>());
  }
}

// A tree freed without running, and one freed after running, leave nothing.
TEST_F(Operators, FreedTreesLeaveNothing) {
  {
    std::unique_ptr<TVFSAO> j(join(leaf("A"), leaf("B"), jkFull, {"A.K"}, {"B.K"}));
    SelectList s({"A.AID", "B.BID"});
    j->SetSelectList(s.items, 1, false);
  }
  EXPECT_EQ(engine.leftovers(), std::vector<std::string>());
  {
    std::unique_ptr<TVFSAO> j(join(leaf("A"), leaf("B"), jkInner, {"A.K"}, {"B.K"}));
    SelectList s({"A.AID", "B.BID"});
    j->SetSelectList(s.items, 1, false);
    j->Execute(true, nullptr, nullptr);
    EXPECT_FALSE(read_rows(*j).empty());
    EXPECT_FALSE(engine.leftovers().empty());  // the result table lives with the tree
  }
}

// Link names: a join repeats no name (X, X_1, X_12 for three tables with X);
// a NATURAL join keeps both columns it pairs. A cross join counts its pairs
// before it runs.
TEST_F(Operators, NamesAndCounts) {
  std::unique_ptr<TVFSAOJoin> three(
      join(join(leaf("S3", "P"), leaf("S3", "Q"), jkCross, {}, {}), leaf("S3", "R"), jkCross, {}, {}));
  std::vector<std::string> names;
  for (std::int32_t i = 0; i < three->FieldCount(); ++i) names.push_back(three->GetFieldLinkName(i));
  EXPECT_EQ(names, (std::vector<std::string>{"AID", "K", "N", "V", "AID_1", "K_1", "N_1", "V_1", "AID_12", "K_12",
                                             "N_12", "V_12"}));
  EXPECT_TRUE(three->IsCross);
  EXPECT_EQ(three->RecordCount(), 27);

  std::unique_ptr<TVFSAOJoin> cross(join(leaf("S3"), leaf("S2"), jkInner, {}, {}));
  EXPECT_TRUE(cross->IsCross);  // INNER without keys and ON remainder
  EXPECT_EQ(cross->RecordCount(), 6);

  std::unique_ptr<TVFSAOJoin> natural(new TVFSAOJoin(leaf("A"), leaf("B"), jkInner, true, nullptr, nullptr, nullptr));
  EXPECT_TRUE(natural->HasKeys);
  EXPECT_EQ(natural->LeftKeys.Count(), 1);
  EXPECT_EQ(natural->GetFieldLinkName(natural->LeftKeys[0]), "K");
  EXPECT_EQ(natural->GetFieldLinkName(natural->RightKeys[0]), "K_1");
  SelectList s({"*"});
  natural->SetSelectList(s.items, 0, false);
  natural->Execute(true, nullptr, nullptr);
  EXPECT_EQ(natural->ResultTable->FieldCount(), 8);
}

// Every join kind over keys that are all NULL on one side: nothing pairs,
// and the outer sides come out alone.
TEST_F(Operators, NullKeysNeverMatch) {
  Table l = generate("L", {{"LID"}, {"K"}}, 4, 1, 21);
  Table r = generate("R", {{"RID"}, {"K"}}, 3, 1, 22);
  for (auto& row : l.rows) row[1] = std::nullopt;
  for (auto& row : r.rows) row[1] = std::nullopt;
  engine.load(l);
  engine.load(r);
  const std::vector<std::pair<std::uint8_t, std::size_t>> kinds = {
      {jkInner, 0}, {jkLeft, 4}, {jkRight, 3}, {jkFull, 7}};
  for (const auto& [kind, rows] : kinds) {
    std::unique_ptr<TVFSAO> j(join(leaf("L"), leaf("R"), kind, {"L.K"}, {"R.K"}));
    SelectList s({"L.LID", "R.RID"});
    j->SetSelectList(s.items, 1, false);
    j->Execute(true, nullptr, nullptr);
    EXPECT_EQ(read_rows(*j).size(), rows) << static_cast<int>(kind);
  }
}

// Inputs with a BLOB column are not kept in memory: the key order reads
// every row again by its record id, and the rows are the same.
TEST_F(Operators, InputsWithBlobsAreReadAgain) {
  Table plain = generate("P", {{"PID"}, {"K"}, {"N"}}, 90, 7, 31);
  Table with_blob = plain;
  with_blob.name = "PB";
  with_blob.columns.push_back({"DATA", false, true});
  for (auto& row : with_blob.rows) row.push_back(std::nullopt);
  engine.load(plain);
  engine.load(with_blob);
  auto rows_of = [&](const std::string& table) {
    std::unique_ptr<TVFSAO> j(join(leaf(table, "X"), leaf("B"), jkFull, {"X.K"}, {"B.K"}));
    SelectList s({"X.PID", "B.BID"});
    j->SetSelectList(s.items, 1, false);
    j->Execute(true, nullptr, nullptr);
    return sorted(read_rows(*j));
  };
  auto groups_of = [&](const std::string& table) {
    SelectList s({"K", "COUNT(*)", "SUM(N)"});
    TVFSFields g = fields({"K"});
    std::unique_ptr<TVFSAO> op(new TVFSAOGroupBy(leaf(table), &g, s.items, 2));
    op->SetSelectList(s.items, 2, false);
    op->Execute(true, nullptr, nullptr);
    return sorted(read_rows(*op));
  };
  EXPECT_EQ(rows_of("PB"), rows_of("P"));
  EXPECT_FALSE(rows_of("P").empty());
  EXPECT_EQ(groups_of("PB"), groups_of("P"));
}

}  // namespace operator_join_group_test
}  // namespace nelvo::sql
