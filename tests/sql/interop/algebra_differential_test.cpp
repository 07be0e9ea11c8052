// Operator trees built from generated tables (random sizes, NULLs in keys and
// values, duplicate keys, empty tables) against sqlite3 and PostgreSQL 15
// running the equivalent SQL text: set operations as multisets, ORDER BY
// and TOP in order.
#include <gtest/gtest.h>

#include "sql/interop/algebra_peers.h"
#include "support/peers.h"

namespace nelvo::sql {
namespace {

using namespace algebra_testing;

// Runs operator trees and the matching SELECT texts over the same generated tables and compares
// their rows. A test first adds its tables through the fixture, which loads the engine and sqlite
// at once and collects the set-up text for PostgreSQL. It then builds and runs each tree and
// stores the rows beside the SQL text. sqlite is asked query by query, PostgreSQL last with all
// texts in one call, so the position in the list ties a result to its query. Rows of set
// operations are sorted on both sides, while ordered queries are compared as they come.
struct SetCase {
  std::uint8_t kind;
  bool distinct;
  const char* sql;  // the operator between the two SELECTs
  bool sqlite;      // sqlite 3.40 has no INTERSECT ALL and EXCEPT ALL
};

const SetCase kSetCases[] = {
    {ukUnion, true, "UNION", true},          {ukUnion, false, "UNION ALL", true},
    {ukIntersect, true, "INTERSECT", true},  {ukIntersect, false, "INTERSECT ALL", false},
    {ukExcept, true, "EXCEPT", true},        {ukExcept, false, "EXCEPT ALL", false},
};

// One operand, written once and used twice: build_input makes the tree from it and sql() the
// peers' text, so both describe the same rows. An empty where leaves the condition out of both.
struct Input {
  std::string table;
  std::vector<std::string> columns;
  std::string where;
  std::string sql() const {
    std::string out = "SELECT ";
    for (std::size_t i = 0; i < columns.size(); ++i) out += (i ? ", " : "") + columns[i];
    out += " FROM " + table;
    if (!where.empty()) out += " WHERE " + where;
    return out;
  }
};

// The condition goes on the leaf and the column list on the expression around it, so a condition
// may use a column that is not selected, as the input {v} with s > 'a' does. release() hands the
// leaf over, so the condition has to be added before that.
std::unique_ptr<TVFSAO> build_input(Tables& tables, const Input& in) {
  auto leaf = tables.leaf(in.table);
  if (!in.where.empty()) leaf->AddCondition(condition(in.where));
  auto expr = std::make_unique<TVFSAOTableExpr>(leaf.release());
  select(*expr, in.columns);
  return expr;
}

class SqlAlgebraDifferential : public ::testing::Test {
 protected:
  // Runs after the test body, whose trees are locals and already destroyed, so anything still
  // listed here has outlived its tree.
  void TearDown() override {
    EXPECT_TRUE(temp_tables().empty());
    EXPECT_TRUE(tables.temporary_indexes().empty());
  }
  // Tables have to be added here and not to one engine alone, or the sides would query different
  // data. sql(false) is PostgreSQL's text; Sqlite::add asks for sql(true).
  void add(const Table& t) {
    tables.add(t);
    sqlite.add(t);
    setup += t.sql(false);
  }
  // Declared before tables, so it is constructed first and destroyed after them.
  Engine engine;
  Tables tables;
  Sqlite sqlite;
  std::string setup;
};

TEST_F(SqlAlgebraDifferential, SetOperations) {
  // The fixed seed hands generate the same seeds on every run.
  std::mt19937 rng(30);
  // Pairs of tables of random sizes; one side empty in some of them.
  const std::size_t sizes[][2] = {{40, 60}, {0, 30}, {25, 0}, {700, 1200}, {2000, 300}};
  int pair = 0;
  for (const auto& size : sizes) {
    const std::string a = "a" + std::to_string(pair), b = "b" + std::to_string(pair);
    add(generate(a, size[0], rng(), 6 + pair * 3, 15));
    add(generate(b, size[1], rng(), 6 + pair * 3, 15));
    ++pair;
  }
  struct Query {
    std::string sql;
    Rows ours;
    bool sqlite;
  };
  std::vector<Query> queries;
  for (int p = 0; p < pair; ++p) {
    const std::string a = "a" + std::to_string(p), b = "b" + std::to_string(p);
    const std::vector<std::pair<Input, Input>> inputs = {
        {{a, {"k", "v"}, ""}, {b, {"k", "v"}, ""}},
        {{a, {"k", "s"}, "v > 1"}, {b, {"k", "s"}, "k > 0 OR k IS NULL"}},
        {{a, {"v"}, ""}, {b, {"v"}, "s > 'a'"}},  // CORRESPONDING BY (v), written as the column lists
    };
    for (const auto& [left, right] : inputs)
      for (const auto& c : kSetCases) {
        Rows ours;
        {
          TVFSAOUnion u(build_input(tables, left), build_input(tables, right), c.kind, nullptr, nullptr, false,
                        c.distinct, nullptr);
          ours = sorted(run(u));
        }
        // For the first input of pair 0 and UNION ALL this gives SELECT k, v FROM a0 UNION ALL
        // SELECT k, v FROM b0.
        queries.push_back({left.sql() + " " + c.sql + " " + right.sql(), std::move(ours), c.sqlite});
      }
    // SELECT DISTINCT over one input.
    for (const auto& columns : {std::vector<std::string>{"k", "s"}, std::vector<std::string>{"v"}}) {
      auto leaf = tables.leaf(a);
      TVFSAOTableExpr expr(leaf.release());
      select(expr, columns, true);
      const Input in{a, columns, ""};
      // substr(6) drops the leading SELECT, so SELECT k, s FROM a0 turns into SELECT DISTINCT k, s
      // FROM a0.
      queries.push_back({"SELECT DISTINCT" + in.sql().substr(6), sorted(run(expr)), true});
    }
    // CORRESPONDING BY (v) over inputs that have more columns.
    {
      // The union only gets a pointer to this list, so the list is declared first and outlives it.
      TVFSFields by;
      by.Add(items({"v"})[0]);
      TVFSAOUnion u(build_input(tables, {a, {"k", "v", "s"}, ""}), build_input(tables, {b, {"s", "v"}, ""}), ukExcept,
                    nullptr, nullptr, false, true, &by);
      queries.push_back({"SELECT v FROM " + a + " EXCEPT SELECT v FROM " + b, sorted(run(u)), true});
    }
  }
  std::vector<std::string> texts;
  for (const auto& q : queries) {
    // INTERSECT ALL and EXCEPT ALL are checked by PostgreSQL alone. The text is still added for
    // every query, because results[i] is matched to queries[i] by position.
    if (q.sqlite) {
      const Rows theirs = sorted(sqlite.rows(q.sql));
      EXPECT_EQ(q.ours, theirs) << q.sql << "\nours:   " << show(q.ours) << "\nsqlite: " << show(theirs);
    }
    texts.push_back(q.sql);
  }
  Postgres& pg = Postgres::instance();
  // The sqlite comparisons have already run at this point, so they count even without a cluster.
  if (!pg.ready()) NELVO_MISSING_PEER("PostgreSQL") << "no cluster could be started: " << pg.log();
  const auto results = pg.query(setup, texts);
  ASSERT_EQ(results.size(), queries.size());
  for (std::size_t i = 0; i < queries.size(); ++i) {
    const Rows theirs = sorted(results[i]);
    EXPECT_EQ(queries[i].ours, theirs) << queries[i].sql << "\nours:       " << show(queries[i].ours)
                                       << "\nPostgreSQL: " << show(theirs);
  }
}

// ORDER BY over every column (so the order is total), ascending and
// descending: NULLs come first ascending and last descending, as in sqlite;
// PostgreSQL's texts say so with NULLS FIRST / NULLS LAST. TOP n, m against
// LIMIT n OFFSET m - 1 of the same order.
TEST_F(SqlAlgebraDifferential, OrderByAndTop) {
  std::mt19937 rng(31);
  const std::size_t sizes[] = {0, 1, 17, 900, 2500};
  struct Query {
    std::string sqlite, postgres;
    Rows ours;
  };
  std::vector<Query> queries;
  int n = 0;
  for (std::size_t size : sizes) {
    const std::string t = "o" + std::to_string(n++);
    add(generate(t, size, rng(), 12, 12));
    struct Order {
      const char* fields;
      const char* descending;
      const char* sqlite;
      const char* postgres;
    } orders[] = {
        {"k;v;s", "", "k, v, s", "k NULLS FIRST, v NULLS FIRST, s NULLS FIRST"},
        {"k;v;s", "k;v;s", "k DESC, v DESC, s DESC", "k DESC NULLS LAST, v DESC NULLS LAST, s DESC NULLS LAST"},
        {"s;k;v", "k", "s, k DESC, v", "s NULLS FIRST, k DESC NULLS LAST, v NULLS FIRST"},
    };
    // first counts from 1, and -1 stands for no offset; a count of -1 leaves out the TOP node and
    // the LIMIT. {3, 2} becomes LIMIT 2 OFFSET 2, that is rows 3 and 4. {-1, 0} asks for no rows,
    // and {3000, 5} starts beyond the largest size, 2500.
    struct Top {
      std::int64_t first, count;
    } tops[] = {{-1, -1}, {-1, 5}, {3, 2}, {10, 100}, {-1, 0}, {3000, 5}};
    for (const auto& o : orders)
      for (const auto& top : tops)
        for (const char* where : {"", "v >= 2"}) {
          auto leaf = tables.leaf(t);
          if (*where) leaf->AddCondition(condition(where));
          select(*leaf, {"k", "v", "s"});
          leaf->SetOrderBy(o.fields, o.descending, "");
          std::unique_ptr<TVFSAO> root = std::make_unique<TVFSAOTableExpr>(leaf.release());
          std::string limit;
          if (top.count >= 0) {
            // The tree passes to the TOP node and root then owns that node. The raw pointer stays
            // because SetTopRowCount is called on the derived type, while root is a TVFSAO.
            auto* wrapped = new TVFSAOSQLTopRowCount(root.release());
            root.reset(wrapped);
            wrapped->SetTopRowCount(top.first, top.count);
            limit = " LIMIT " + std::to_string(top.count) +
                    (top.first > 1 ? " OFFSET " + std::to_string(top.first - 1) : std::string());
          }
          Rows ours = run(*root);
          root.reset();
          const std::string base = "SELECT k, v, s FROM " + t + (*where ? std::string(" WHERE ") + where : "");
          queries.push_back({base + " ORDER BY " + o.sqlite + limit, base + " ORDER BY " + o.postgres + limit,
                             std::move(ours)});
        }
  }
  std::vector<std::string> texts;
  for (const auto& q : queries) {
    // Not sorted, since the order is what is tested. Rows that tie on k, v and s are equal in
    // every selected column, so their relative order cannot show.
    const Rows theirs = sqlite.rows(q.sqlite);
    EXPECT_EQ(q.ours, theirs) << q.sqlite << "\nours:   " << show(q.ours) << "\nsqlite: " << show(theirs);
    texts.push_back(q.postgres);
  }
  Postgres& pg = Postgres::instance();
  if (!pg.ready()) NELVO_MISSING_PEER("PostgreSQL") << "no cluster could be started: " << pg.log();
  const auto results = pg.query(setup, texts);
  ASSERT_EQ(results.size(), queries.size());
  for (std::size_t i = 0; i < queries.size(); ++i)
    EXPECT_EQ(queries[i].ours, results[i]) << texts[i] << "\nours:       " << show(queries[i].ours)
                                           << "\nPostgreSQL: " << show(results[i]);
}

}  // namespace
}  // namespace nelvo::sql
