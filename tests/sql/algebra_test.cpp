// The operator tree's base, the stored-table leaf, the table expression, TOP
// and the set operator on small tables: column naming, select lists,
// ORDER BY, DISTINCT, TOP, the set operations' edge cases, the error codes,
// and that "TEMP" and the stored tables keep no temporary object after any
// case, failing ones included.
#include <gtest/gtest.h>

#include "sql/algebra_support.h"
#include "sql/database.h"
#include "sql/table.h"
#include "core/clock.h"
#include "support/sandbox.h"
#include "vfs/support/session_support.h"
#include "vfs/table_locks.h"

namespace nelvo::sql {
namespace {

using namespace algebra_testing;

Table small_table() {
  // id, a, b: b orders the rows the other way round.
  Table t{"t", {{"id", aft::Integer, 0}, {"a", aft::Integer, 0}, {"b", aft::String, 10}}, {}, {}};
  const char* bs[] = {"e", "d", "c", "b", "a"};
  for (int i = 1; i <= 5; ++i) t.rows.push_back({std::to_string(i), std::to_string(i * 10), std::string(bs[i - 1])});
  return t;
}

// Every case ends with nothing temporary left behind.
class SqlAlgebra : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_TRUE(temp_tables().empty()) << temp_tables().size() << " tables left in TEMP";
    EXPECT_TRUE(tables.temporary_indexes().empty()) << tables.temporary_indexes().front();
  }
  Engine engine;
  Tables tables;
};

TEST_F(SqlAlgebra, LeafIsTheStoredTableWithItsConditionAndProjection) {
  tables.add(small_table());
  {
    auto leaf = tables.leaf("t");
    select(*leaf, {"*"});
    EXPECT_EQ(run(*leaf).size(), 5u);
    EXPECT_EQ(names_of(*leaf), (std::vector<std::string>{"id", "a", "b"}));
  }
  {
    auto leaf = tables.leaf("t", "x");
    leaf->AddCondition(condition("a > 15 AND x.a < 45"));
    auto list = items({"x.b", "id"});
    list[0].Alias = "label";
    leaf->SetSelectList(list, 1, false);
    EXPECT_EQ(run(*leaf), (Rows{{"d", "2"}, {"c", "3"}, {"b", "4"}}));
    EXPECT_EQ(names_of(*leaf), (std::vector<std::string>{"label", "id"}));
    EXPECT_TRUE(temp_tables().empty());  // a leaf is never copied
  }
  {
    auto leaf = tables.leaf("t", "t1");
    auto list = items({"t2.a"});
    EXPECT_EQ(error_code([&] { leaf->SetSelectList(list, 0, false); }), 30327);
    auto missing = items({"nothing"});
    EXPECT_EQ(error_code([&] { leaf->SetSelectList(missing, 0, false); }), 10305);
  }
  auto c = std::make_unique<vfs::TVFSLocalCursor>();
  c->Session = &tables.session();
  c->TableName = "no_such_table";
  EXPECT_EQ(error_code([&] { TVFSAOTable leaf("no_such_table", "", std::move(c)); }), 10303);
}

TEST_F(SqlAlgebra, TableExpressionCopiesAndSortsWhatNoIndexServes) {
  tables.add(small_table());
  // SELECT a FROM t ORDER BY b: b is stored and sorted by, only a is shown.
  auto leaf = tables.leaf("t");
  select(*leaf, {"a"});
  leaf->SetOrderBy("b", "", "");
  TVFSAOTableExpr expr(leaf.release());
  expr.Execute(true, nullptr, nullptr);
  EXPECT_EQ(temp_tables().size(), 1u);
  EXPECT_EQ(rows_of(expr), (Rows{{"50"}, {"40"}, {"30"}, {"20"}, {"10"}}));
  EXPECT_EQ(names_of(expr), std::vector<std::string>{"a"});
  // After Execute the root reads again from First; its input is gone.
  EXPECT_EQ(rows_of(expr).size(), 5u);
  EXPECT_EQ(expr.Left(), nullptr);
  // Beyond the memory budget of a sorted fill an index orders the rows.
  const std::size_t budget = SortedFillBudget();
  SortedFillBudget() = 40;
  {
    auto leaf3 = tables.leaf("t");
    select(*leaf3, {"a", "b"});
    leaf3->SetOrderBy("b", "", "");
    TVFSAOTableExpr expr3(leaf3.release());
    EXPECT_EQ(run(expr3), (Rows{{"50", "a"}, {"40", "b"}, {"30", "c"}, {"20", "d"}, {"10", "e"}}));
    EXPECT_FALSE(expr3.ResultTable->IndexName().empty());
  }
  SortedFillBudget() = budget;
  // Descending, the other column.
  auto leaf2 = tables.leaf("t");
  select(*leaf2, {"id", "b"});
  leaf2->SetOrderBy("id", "id", "");
  TVFSAOTableExpr expr2(leaf2.release());
  EXPECT_EQ(run(expr2).front(), (Row{"5", "a"}));
}

TEST_F(SqlAlgebra, NumberKeysSortAsTheirValues) {
  Table t{"fl", {{"x", aft::Float, 0}, {"n", aft::LargeInt, 0}}, {}, {}};
  const char* xs[] = {"1.5", "-2.25", "0", "-0.001", nullptr, "10000000000", "-1e300", "3"};
  const char* ns[] = {"5", "-9000000000", "0", nullptr, "7", "-1", "9000000000", "2"};
  for (int i = 0; i < 8; ++i)
    t.rows.push_back({xs[i] ? Value(xs[i]) : kNull, ns[i] ? Value(ns[i]) : kNull});
  tables.add(t);
  auto order = [&](const char* field, const char* descending) {
    auto leaf = tables.leaf("fl");
    select(*leaf, {field});
    leaf->SetOrderBy(field, descending, "");
    TVFSAOTableExpr expr(leaf.release());
    std::vector<std::string> out;
    for (const auto& row : run(expr)) out.push_back(row[0]);
    return out;
  };
  EXPECT_EQ(order("x", ""), (std::vector<std::string>{"NULL", "-1e+300", "-2.25", "-0.001", "0", "1.5", "3", "10000000000"}));
  EXPECT_EQ(order("x", "x"), (std::vector<std::string>{"10000000000", "3", "1.5", "0", "-0.001", "-2.25", "-1e+300", "NULL"}));
  EXPECT_EQ(order("n", ""), (std::vector<std::string>{"NULL", "-9000000000", "-1", "0", "2", "5", "7", "9000000000"}));
  EXPECT_EQ(order("n", "n"), (std::vector<std::string>{"9000000000", "7", "5", "2", "0", "-1", "-9000000000", "NULL"}));
}

TEST_F(SqlAlgebra, AnOrderAStoredIndexServesIsReadThroughIt) {
  Table t = small_table();
  t.name = "ti";
  t.indexed = {"b"};
  tables.add(t);
  auto leaf = tables.leaf("ti");
  select(*leaf, {"id"});
  leaf->SetOrderBy("b", "", "");
  TVFSAOTableExpr expr(leaf.release());
  EXPECT_EQ(run(expr), (Rows{{"5"}, {"4"}, {"3"}, {"2"}, {"1"}}));
}

TEST_F(SqlAlgebra, IntoTargetKeepsItsRows) {
  tables.add(small_table());
  {
    auto leaf = tables.leaf("t");
    leaf->AddCondition(condition("id >= 4"));
    TVFSAOTableExpr expr(leaf.release());
    select(expr, {"id", "b"});
    expr.SetIntoTable(true, true, "kept", "MEMORY");
    EXPECT_EQ(sorted(run(expr)), (Rows{{"4", "b"}, {"5", "a"}}));
  }
  // The target is a table of its own, not a temporary result.
  vfs::TVFSLocalCursor c;
  c.Session = &tables.session();
  c.TableName = "kept";
  c.Open({}, {}, {});
  EXPECT_EQ(c.GetRecordCount(), 2);
  c.Close();
  c.DeleteTable();
}

TEST_F(SqlAlgebra, ComputedColumnsAndAnAutoincrementColumnAreStoredPlainly) {
  Table t{"n", {{"id", aft::AutoInc, 0}, {"x", aft::Integer, 0}}, {}, {}};
  for (int i = 0; i < 3; ++i) t.rows.push_back({kNull, std::to_string(i)});
  tables.add(t);
  auto leaf = tables.leaf("n");
  TVFSAOTableExpr expr(leaf.release());
  auto list = items({"id", "twice"});
  list[1].FieldName.clear();
  list[1].IsExpression = true;
  list[1].Alias = "twice";
  list[1].Expression = value_expression("x * 2 + id");
  expr.SetSelectList(list, 1, false);
  EXPECT_EQ(list[1].Expression, nullptr);  // taken over by the operator
  EXPECT_FALSE(list[1].IsExpression);
  EXPECT_EQ(list[1].FieldName, "twice");
  EXPECT_EQ(sorted(run(expr)), (Rows{{"1", "1"}, {"2", "4"}, {"3", "7"}}));
  EXPECT_EQ(expr.ResultTable->VisibleField(0)->AdvancedFieldType, aft::Integer);
}

TEST_F(SqlAlgebra, DistinctAndTop) {
  Table t{"d", {{"x", aft::Integer, 0}, {"y", aft::Integer, 0}}, {}, {}};
  for (int i = 0; i < 6; ++i) t.rows.push_back({kNull, std::to_string(i % 2)});
  tables.add(t);
  {
    // DISTINCT over a column whose values are all NULL: one row.
    auto leaf = tables.leaf("d");
    TVFSAOTableExpr expr(leaf.release());
    select(expr, {"x"}, true);
    EXPECT_EQ(run(expr), (Rows{{"NULL"}}));
  }
  {
    auto leaf = tables.leaf("d");
    TVFSAOTableExpr expr(leaf.release());
    select(expr, {"y", "x"}, true);
    EXPECT_EQ(sorted(run(expr)), (Rows{{"0", "NULL"}, {"1", "NULL"}}));
  }
  tables.add(small_table());
  struct Case {
    std::int64_t first, count;
    Rows expected;
  } cases[] = {
      {3, 2, {{"3"}, {"4"}}},  // TOP 2, 3: the third and fourth rows
      {-1, 0, {}},             // TOP 0
      {-1, 9, {{"1"}, {"2"}, {"3"}, {"4"}, {"5"}}},
      {5, 3, {{"5"}}},
      {7, 3, {}},
  };
  for (const auto& c : cases) {
    auto leaf = tables.leaf("t");
    select(*leaf, {"id"});
    leaf->SetOrderBy("id", "", "");
    auto* expr = new TVFSAOTableExpr(leaf.release());
    TVFSAOSQLTopRowCount top(expr);
    top.SetTopRowCount(c.first, c.count);
    EXPECT_EQ(run(top), c.expected) << c.first << "," << c.count;
  }
  {
    // The first row counts rows that passed the input's condition.
    auto leaf = tables.leaf("t");
    leaf->AddCondition(condition("id <> 2"));
    select(*leaf, {"id"});
    leaf->SetOrderBy("id", "", "");
    TVFSAOSQLTopRowCount top(new TVFSAOTableExpr(leaf.release()));
    top.SetTopRowCount(2, 2);
    EXPECT_EQ(run(top), (Rows{{"3"}, {"4"}}));
  }
  {
    // ... and the operator's own condition: rows 1, 3, 4, 5 pass, the
    // second and third of them are kept.
    auto leaf = tables.leaf("t");
    select(*leaf, {"id"});
    leaf->SetOrderBy("id", "", "");
    auto* expr = new TVFSAOTableExpr(leaf.release());
    expr->AddCondition(condition("id <> 2"));
    TVFSAOSQLTopRowCount top(expr);
    top.SetTopRowCount(2, 2);
    EXPECT_EQ(run(top), (Rows{{"3"}, {"4"}}));
  }
}

TEST_F(SqlAlgebra, AMaterialisedRootReadsItsLinksFromTheResultTable) {
  tables.add(small_table());
  auto leaf = tables.leaf("t");
  leaf->AddCondition(condition("id = 2"));
  TVFSAOTableExpr expr(leaf.release());
  select(expr, {"b", "id"});  // shown in another order than stored
  EXPECT_EQ(run(expr), (Rows{{"d", "2"}}));
  TVFSVariant v;
  expr.First();
  expr.GetFieldValue(v, expr.GetProjectedLinkIndex(0), false);
  EXPECT_EQ(text_of(v), "d");
  expr.GetFieldValue(v, expr.GetProjectedLinkIndex(1), false);
  EXPECT_EQ(text_of(v), "2");
}

TEST_F(SqlAlgebra, ColumnNamesAreMadeUnique) {
  // Three links named X give X, X_1 and X_12; a hidden one is renamed first.
  TVFSAO ao;
  for (const char* name : {"X", "x", "X", "Y"}) {
    TVFSFieldLink l;
    l.FieldName = name;
    ao.Links.push_back(std::move(l));
  }
  ao.MakeFieldNamesUnique();
  EXPECT_EQ(ao.Links[0].FieldName, "X");
  EXPECT_EQ(ao.Links[1].FieldName, "x_1");
  EXPECT_EQ(ao.Links[2].FieldName, "X_12");
  EXPECT_EQ(ao.Links[3].FieldName, "Y");
  TVFSAO hidden;
  for (bool h : {false, true, false}) {
    TVFSFieldLink l;
    l.FieldName = "A";
    l.Hidden = h;
    hidden.Links.push_back(std::move(l));
  }
  hidden.MakeFieldNamesUnique();
  EXPECT_EQ(hidden.Links[1].FieldName, "A_1");
  EXPECT_EQ(hidden.Links[2].FieldName, "A_12");

  TStringList cases, directions, fields;
  ParseSortLists("a;B;c", "b", "C;a", cases, directions, fields);
  EXPECT_EQ(directions, (TStringList{"ASC", "DESC", "ASC"}));
  EXPECT_EQ(cases, (TStringList{"NO_CASE", "CASE", "NO_CASE"}));
  std::string f, d, n;
  JoinSortLists(fields, directions, cases, f, d, n);
  EXPECT_EQ(f + "|" + d + "|" + n, "a;B;c|B|a;c");
}

TEST_F(SqlAlgebra, ErrorCodesOfTheTree) {
  tables.add(small_table());
  auto leaf = tables.leaf("t");
  TVFSVariant v;
  std::string name;
  EXPECT_EQ(error_code([&] { leaf->GetFieldName(3, false, name); }), 10306);
  EXPECT_EQ(error_code([&] { leaf->GetFieldValue(v, -1, true); }), 10307);
  EXPECT_EQ(error_code([&] { leaf->GetFieldValue(v, 0, false); }), 10310);  // nothing resolved it yet
  EXPECT_EQ(error_code([&] { leaf->GetFieldLinkType(9); }), 10376);
  EXPECT_EQ(error_code([&] { leaf->GetFieldLinkSize(9); }), 10377);
  EXPECT_EQ(error_code([&] { leaf->GetFieldLinkReserved(9); }), 10378);
  select(*leaf, {"a", "b"});
  EXPECT_EQ(leaf->GetOrderByColumnName(1), "b");
  EXPECT_EQ(error_code([&] { leaf->GetOrderByColumnName(2); }), 20243);  // ORDER BY 3
  TVFSAO bare;
  bare.Links.emplace_back();
  EXPECT_EQ(error_code([&] { bare.GetFieldValue(v, 0, true); }), 10309);
  bare.Links[0].Hidden = true;
  bare.Links[0].SourceOperator = &bare;
  bare.Projection = {0};
  EXPECT_EQ(error_code([&] { bare.Materialize(); }), 0);  // has its data set: nothing to do
  bare.HasDataSet = false;
  EXPECT_EQ(error_code([&] { bare.Materialize(); }), 10312);
  bare.ResultTable.reset();
  bare.OrderFields = {"x"};
  EXPECT_EQ(error_code([&] { bare.ApplyOrderBy(true); }), 10308);
  leaf->ResultTable.reset();
  leaf->OrderFields = {"a"};
  TStringList a, b, c;
  EXPECT_EQ(error_code([&] { leaf->MoveUnservedOrder(a, b, c); }), 10513);
}

TEST_F(SqlAlgebra, LockWalksTakeAndGiveBackEveryLeafsLock) {
  tables.add(small_table());
  auto right = tables.leaf("t");
  select(*right, {"a"});
  auto left = tables.leaf("t");
  select(*left, {"a"});
  TVFSAOUnion u(std::move(left), std::move(right), ukUnion, nullptr, nullptr, false, false, nullptr);
  EXPECT_TRUE(OpenTreeTables(&u));
  EXPECT_TRUE(LockTreeTables(&u));
  EXPECT_TRUE(u.Left()->TableLocked && u.Right()->TableLocked);
  EXPECT_TRUE(UnlockTreeTables(&u));
  EXPECT_FALSE(u.Left()->TableLocked || u.Right()->TableLocked);
}

// --- set operations --------------------------------------------------------------------------------

std::unique_ptr<TVFSAO> input(Tables& tables, const std::string& table, const std::vector<std::string>& columns,
                              const std::string& where = "") {
  auto leaf = tables.leaf(table);
  if (!where.empty()) leaf->AddCondition(condition(where));
  auto expr = std::make_unique<TVFSAOTableExpr>(leaf.release());
  select(*expr, columns);
  return expr;
}

Rows set_op(Tables& tables, std::uint8_t kind, bool distinct, const std::string& left, const std::string& right,
            const std::vector<std::string>& left_columns, const std::vector<std::string>& right_columns,
            const std::string& left_where = "", const std::string& right_where = "",
            std::vector<std::string>* names = nullptr) {
  TVFSAOUnion u(input(tables, left, left_columns, left_where), input(tables, right, right_columns, right_where), kind,
                nullptr, nullptr, false, distinct, nullptr);
  Rows r = sorted(run(u));
  if (names) *names = names_of(u);
  return r;
}

TEST_F(SqlAlgebra, SetOperationEdgeCases) {
  Table t{"t", {{"a", aft::Integer, 0}, {"b", aft::String, 10}}, {{"1", "x"}, {"2", kNull}, {kNull, kNull}, {"1", "x"}}, {}};
  Table u{"u", {{"a", aft::Integer, 0}, {"c", aft::String, 40}, {"b", aft::String, 10}},
          {{kNull, "p", kNull}, {"3", "q", "y"}}, {}};
  tables.add(t);
  tables.add(u);
  // UNION of a table with itself: each distinct row once; UNION ALL: twice.
  EXPECT_EQ(set_op(tables, ukUnion, true, "t", "t", {"a", "b"}, {"a", "b"}),
            (Rows{{"1", "x"}, {"2", "NULL"}, {"NULL", "NULL"}}));
  EXPECT_EQ(set_op(tables, ukUnion, false, "t", "t", {"a", "b"}, {"a", "b"}).size(), 8u);
  // NULLs are equal: the NULL row survives INTERSECT once and EXCEPT drops it.
  EXPECT_EQ(set_op(tables, ukIntersect, true, "t", "u", {"a", "b"}, {"a", "b"}), (Rows{{"NULL", "NULL"}}));
  EXPECT_EQ(set_op(tables, ukExcept, true, "t", "u", {"a", "b"}, {"a", "b"}), (Rows{{"1", "x"}, {"2", "NULL"}}));
  // An empty right input: INTERSECT yields nothing, EXCEPT the left rows.
  EXPECT_EQ(set_op(tables, ukIntersect, true, "t", "u", {"a"}, {"a"}, "", "a > 100"), Rows{});
  EXPECT_EQ(set_op(tables, ukExcept, false, "t", "u", {"a"}, {"a"}, "", "a > 100").size(), 4u);
  // Different column counts pair by position; the left names stay; sizes
  // are the larger of the two.
  std::vector<std::string> names;
  EXPECT_EQ(set_op(tables, ukUnion, true, "t", "u", {"b"}, {"c", "a"}, "", "", &names),
            (Rows{{"NULL"}, {"p"}, {"q"}, {"x"}}));
  EXPECT_EQ(names, std::vector<std::string>{"b"});
  {
    TVFSAOUnion un(input(tables, "t", {"b"}), input(tables, "u", {"c"}), ukUnion, nullptr, nullptr, false, true, nullptr);
    EXPECT_EQ(un.Links.at(0).Size, 40);
  }
  // CORRESPONDING without a list pairs by name and drops the others.
  {
    TVFSAOUnion un(input(tables, "t", {"a", "b"}), input(tables, "u", {"c", "b"}), ukUnion, nullptr, nullptr, true,
                   true, nullptr);
    EXPECT_EQ(sorted(run(un)), (Rows{{"NULL"}, {"x"}, {"y"}}));
    EXPECT_EQ(names_of(un), std::vector<std::string>{"b"});
  }
  // CORRESPONDING BY (a).
  {
    TVFSFields by;
    by.Add(items({"a"})[0]);
    TVFSAOUnion un(input(tables, "t", {"a", "b"}), input(tables, "u", {"b", "a"}), ukExcept, nullptr, nullptr, false,
                   true, &by);
    EXPECT_EQ(sorted(run(un)), (Rows{{"1"}, {"2"}}));
  }
  // Leaves as inputs: their conditions and projections hold, their stored
  // tables are sorted through temporary indexes that go with the tree.
  {
    auto l = tables.leaf("t");
    l->AddCondition(condition("a >= 1"));
    select(*l, {"b", "a"});
    auto r = tables.leaf("u");
    select(*r, {"b", "a"});
    TVFSAOUnion un(std::move(l), std::move(r), ukIntersect, nullptr, nullptr, false, false, nullptr);
    EXPECT_EQ(tables.temporary_indexes().size(), 2u);  // until the union has read its inputs
    EXPECT_EQ(sorted(run(un)), Rows{});
    EXPECT_TRUE(tables.temporary_indexes().empty());
  }
  {
    auto l = tables.leaf("t");
    l->AddCondition(condition("a >= 1"));
    select(*l, {"a"});
    auto r = tables.leaf("t");
    select(*r, {"a"});
    TVFSAOUnion un(std::move(l), std::move(r), ukExcept, nullptr, nullptr, false, false, nullptr);
    EXPECT_EQ(sorted(run(un)), Rows{});  // EXCEPT ALL: 1, 1, 2 less NULL, 1, 2, 1
    TVFSAOUnion un2(
        [&] {
          auto x = tables.leaf("t");
          select(*x, {"a"});
          return std::unique_ptr<TVFSAO>(x.release());
        }(),
        [&] {
          auto x = tables.leaf("t");
          x->AddCondition(condition("a = 1"));
          select(*x, {"a"});
          return std::unique_ptr<TVFSAO>(x.release());
        }(),
        ukExcept, nullptr, nullptr, false, false, nullptr);
    EXPECT_EQ(sorted(run(un2)), (Rows{{"2"}, {"NULL"}}));  // one copy of 1 taken away per copy on the right
  }
  // Errors: an empty list, no pair at all, an unknown kind.
  TVFSFields empty;
  EXPECT_EQ(error_code([&] {
              TVFSAOUnion un(input(tables, "t", {"a"}), input(tables, "u", {"a"}), ukUnion, nullptr, nullptr, false,
                             true, &empty);
            }),
            10337);
  EXPECT_EQ(error_code([&] {
              TVFSAOUnion un(input(tables, "t", {"a"}), input(tables, "u", {"c"}), ukUnion, nullptr, nullptr, true,
                             true, nullptr);
            }),
            10339);
  EXPECT_EQ(error_code([&] {
              TVFSAOUnion un(input(tables, "t", {"a"}), input(tables, "u", {"a"}), 3, nullptr, nullptr, false, true,
                             nullptr);
            }),
            10336);
}

TEST_F(SqlAlgebra, OnlyComparableColumnsTakePartInComparingSetOperations) {
  // Types 1-28 and 33-35 can be compared; BYTES, VARBYTES, BLOB, GRAPHIC
  // and GUID are left out of UNION, INTERSECT and EXCEPT, kept by UNION ALL.
  for (int type = 1; type <= 36; ++type) {
    const bool comparable = IsCastableAdvancedType(static_cast<TVFSAdvancedFieldType>(type));
    EXPECT_EQ(comparable, (type <= 28 || (type >= 33 && type <= 35))) << type;
  }
  Table b{"b", {{"id", aft::Integer, 0}, {"data", aft::Blob, 0}}, {{"1", std::string("xyz")}, {"2", kNull}}, {}};
  tables.add(b);
  {
    TVFSAOUnion un(input(tables, "b", {"id", "data"}), input(tables, "b", {"id", "data"}), ukUnion, nullptr, nullptr,
                   false, false, nullptr);
    EXPECT_EQ(sorted(run(un)), (Rows{{"1", "xyz"}, {"1", "xyz"}, {"2", "NULL"}, {"2", "NULL"}}));
  }
  {
    TVFSAOUnion un(input(tables, "b", {"id", "data"}), input(tables, "b", {"id", "data"}), ukUnion, nullptr, nullptr,
                   false, true, nullptr);
    EXPECT_EQ(sorted(run(un)), (Rows{{"1"}, {"2"}}));
  }
}

TEST_F(SqlAlgebra, AFailureHalfWayLeavesNothingBehind) {
  Table t{"f", {{"id", aft::Integer, 0}, {"txt", aft::String, 10}}, {}, {}};
  for (int i = 0; i < 50; ++i) t.rows.push_back({std::to_string(i), i == 37 ? "oops" : std::to_string(i)});
  tables.add(t);
  {
    // A computed column fails on row 38, with the result table half full.
    auto leaf = tables.leaf("f");
    TVFSAOTableExpr expr(leaf.release());
    auto list = items({"id", "n"});
    list[1].IsExpression = true;
    list[1].Alias = "n";
    list[1].Expression = value_expression("CAST(txt AS INTEGER) + 1");
    expr.SetSelectList(list, 1, false);
    EXPECT_NE(error_code([&] { run(expr); }), 0);
  }
  EXPECT_TRUE(temp_tables().empty());
  {
    // Inputs materialised by a union that never runs, and a sorted leaf.
    auto leaf = tables.leaf("f");
    leaf->SetOrderBy("txt", "", "");
    TVFSAOUnion un(input(tables, "f", {"id"}), std::unique_ptr<TVFSAO>(leaf.release()), ukIntersect, nullptr, nullptr,
                   false, true, nullptr);
    EXPECT_FALSE(temp_tables().empty());
  }
  // A tree freed unexecuted.
  { TVFSAOSQLTopRowCount top(new TVFSAOTableExpr(tables.leaf("f").release())); }
}

// A leaf over the statement's table data set on a database file: its lock,
// its condition and the ORDER BY the table expression above it serves.
TEST(SqlAlgebraTable, LeafOverATableDataSetOnADatabaseFile) {
  Engine engine;
  nelvo::testing::TempDir dir;
  {
    TVFSDatabase db;
    db.SetDatabaseName("main");
    db.SetDatabaseFileName((dir.path() / "main.vfs").string());
    db.CreateDatabase();
    db.Open();
    {
      TVFSTable t;
      t.SetDatabaseName("main");
      t.SetTableName("people");
      t.AdvFieldDefs.Add("ID", aft::Integer, 0, true);
      t.AdvFieldDefs.Add("NAME", aft::String, 32, false);
      t.AdvFieldDefs.Add("NOTE", aft::Memo, 0, false);
      t.CreateTable();
      t.Open();
      for (int i = 1; i <= 30; ++i) {
        t.Append();
        t.FieldByName("ID").SetAsInteger(i);
        if (i % 7) t.FieldByName("NAME").SetAsString("name " + std::to_string(100 - i));
        t.FieldByName("NOTE").SetAsString("note " + std::to_string(i));
        t.Post();
      }
      t.Close();
    }
    auto table = std::make_unique<TVFSTable>();
    table->SetDatabaseName("main");
    table->SetTableName("people");
    auto leaf = std::make_unique<TVFSAOTable>("people", "p", &db, std::move(table));
    leaf->AddCondition(condition("p.ID > 20"));
    select(*leaf, {"NOTE", "NAME"});
    leaf->SetOrderBy("NAME", "NAME", "");
    TVFSAOTableExpr expr(leaf.release());
    const Rows rows = run(expr);
    ASSERT_EQ(rows.size(), 10u);
    EXPECT_EQ(rows.front(), (Row{"note 22", "name 78"}));
    EXPECT_EQ(rows[8][1], "NULL");  // rows 21 and 28: NULL last when descending
    EXPECT_EQ(rows[9][1], "NULL");
    EXPECT_FALSE(expr.Left());
    EXPECT_EQ(temp_tables().size(), 1u);
  }
  EXPECT_TRUE(temp_tables().empty());
}

// The read lock of a running SELECT on a multi-user file: two tries 20 ms
// apart on the core clock, refused while another connection holds the
// table's commit lock, granted once it lets go.
TEST(SqlAlgebraLocks, ReadLockOfAMultiUserTableWaitsOnTheClock) {
  Engine engine;
  core::ScopedManualClock clock;
  nelvo::testing::TempDir dir;
  const std::string file = (dir.path() / "locks.vfs").string();
  vfs::sessions::make_session(file, false)->CreateDatabase();
  auto writer = vfs::sessions::make_session(file, true, "writer");
  writer->SetConnected(true);
  auto reader = vfs::sessions::make_session(file, true, "reader");
  reader->SetConnected(true);
  {
    vfs::sessions::Rows t(*writer, "T");
    t.create();
    t.open();
    ASSERT_EQ(t.insert(1, 10), 0);
    ASSERT_TRUE(t.cursor->LockTable(vfs::tlkCommit, 1, 0, true));
    auto c = std::make_unique<vfs::TVFSLocalCursor>();
    c->Session = reader.get();
    c->TableName = "T";
    TVFSAOTable leaf("T", "", std::move(c));
    const std::uint64_t before = clock->slept_ms();
    EXPECT_FALSE(LockTreeTables(&leaf));
    EXPECT_FALSE(leaf.TableLocked);
    EXPECT_GT(clock->slept_ms() - before, 0u);
    EXPECT_LE(clock->slept_ms() - before, 40u);
    ASSERT_TRUE(t.cursor->UnlockTable(vfs::tlkCommit, false));
    EXPECT_TRUE(LockTreeTables(&leaf));
    EXPECT_TRUE(leaf.TableLocked);
    EXPECT_TRUE(UnlockTreeTables(&leaf));
    EXPECT_FALSE(leaf.TableLocked);
    t.close();
  }
  reader->SetConnected(false);
  writer->SetConnected(false);
}

// A field looked up by name and qualifier on an operator of its own finds
// exactly the first link whose name or display name NamesEqual takes for it,
// over names that differ in case, by one bit outside the letters, past
// ASCII (Windows-1252 case pairs), in length, and empty; "*" takes every
// link of a leaf.
TEST(SqlAlgebraNames, FieldLookupFindsWhatNamesEqualTakes) {
  Engine engine;
  const std::vector<std::string> names = {
      "ID", "id", "Id", "K", "k", "[", "{", "@", "`", "_", "\x7f", "a1", "A1", "a_b", "A_B",
      "\xe9", "\xc9", "\xff", "\x9f", "x\xe9", "X\xc9", "ab", "abc", "abd", "ABD", ""};
  const std::vector<std::string> qualifiers = {"", "tbl", "TBL", "Tb", "AL", "al", "x", "\xe9t", "\xc9T"};
  for (const bool leaf : {true, false}) {
    for (std::size_t shift = 0; shift < 3; ++shift) {
      TVFSAO ao(nullptr, nullptr, "Tbl", shift == 2 ? "\xe9t" : "aL");
      ao.IsTable = leaf;
      // Display names are the field names of another link, so a name may be
      // found by either.
      for (std::size_t i = 0; i < names.size(); ++i) {
        TVFSFieldLink l;
        l.FieldName = names[i];
        l.DisplayName = names[(i + shift + 1) % names.size()];
        ao.Links.push_back(std::move(l));
      }
      for (const std::string& q : qualifiers) {
        const bool own = q.empty() || NamesEqual(q, ao.TableName) || NamesEqual(q, ao.Alias);
        for (const std::string& name : names) {
          std::int32_t want = -1;
          for (std::int32_t k = 0; k < ao.FieldCount() && own; ++k)
            if (NamesEqual(ao.Links[k].FieldName, name) || NamesEqual(ao.Links[k].DisplayName, name)) {
              want = k;
              break;
            }
          std::vector<std::int32_t> matches;
          const std::int32_t n = ao.FindFields(name, q, false, false, matches, false);
          SCOPED_TRACE("leaf " + std::to_string(leaf) + " shift " + std::to_string(shift) + " '" + q + "'.'" +
                       name + "'");
          if (want < 0) {
            EXPECT_EQ(n, 0);
            EXPECT_TRUE(matches.empty());
          } else {
            EXPECT_EQ(n, 1);
            EXPECT_EQ(matches, std::vector<std::int32_t>{want});
          }
        }
      }
      std::vector<std::int32_t> all;
      EXPECT_EQ(ao.FindFields("*", "", false, false, all, false), leaf ? ao.FieldCount() : 0);
      // Hidden links: passed over when asked to, else found and made visible.
      for (const bool skip_hidden : {false, true}) {
        for (const std::string& name : names) {
          for (std::int32_t k = 0; k < ao.FieldCount(); ++k) ao.Links[k].Hidden = k % 2 == 1;
          std::int32_t want = -1;
          for (std::int32_t k = 0; k < ao.FieldCount(); ++k) {
            if (!NamesEqual(ao.Links[k].FieldName, name) && !NamesEqual(ao.Links[k].DisplayName, name)) continue;
            if (skip_hidden && ao.Links[k].Hidden) continue;
            want = k;
            break;
          }
          std::vector<std::int32_t> matches;
          const std::int32_t n = ao.FindFields(name, "TBL", skip_hidden, false, matches, true);
          SCOPED_TRACE("hidden, skip " + std::to_string(skip_hidden) + " '" + name + "'");
          EXPECT_EQ(n, want < 0 ? 0 : 1);
          for (std::int32_t k = 0; k < ao.FieldCount(); ++k)
            EXPECT_EQ(ao.Links[k].Hidden, k % 2 == 1 && k != want) << k;
        }
      }
    }
  }
  // The cases above are worth nothing unless NamesEqual itself tells them
  // apart as the engine's upper-casing does.
  EXPECT_TRUE(NamesEqual("\xe9", "\xc9"));
  EXPECT_TRUE(NamesEqual("\xff", "\x9f"));
  EXPECT_FALSE(NamesEqual("[", "{"));
  EXPECT_FALSE(NamesEqual("@", "`"));
  EXPECT_TRUE(NamesEqual("a_b", "A_B"));
}

}  // namespace
}  // namespace nelvo::sql
