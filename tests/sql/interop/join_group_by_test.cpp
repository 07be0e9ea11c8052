// Joins and groupings of the operator tree against sqlite3 (in-process) and
// PostgreSQL 15 (a private cluster): trees built here over generated tables
// (NULLs in keys and values, duplicate keys, empty and one-row tables) give
// the rows the peers give for the same SQL, as multisets. After every case,
// failing ones included, nothing of it is left in "TEMP" or on the tables.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "sql/interop/algebra_peers.h"
#include "sql/interop/postgres_cluster.h"
#include "sql/operator_support.h"
#include "support/scoped_switch.h"
#include "support/peers.h"

namespace nelvo::sql {
namespace join_group_by_test {

using namespace operator_support;

// sqlite3 of the shared peers, its rows as "|"-joined texts.
struct Sqlite : algebra_testing::Sqlite {
  // Every cell goes through canonical() before joining, as PostgreSQL's cells do in run_cases, so
  // that differences in printing do not count as differences in rows. Cells 1 and ash give
  // "1|ash".
  Rows query(const std::string& sql) {
    Rows out;
    for (const auto& cells : rows(sql)) {
      std::string row;
      for (std::size_t c = 0; c < cells.size(); ++c) row += (c ? "|" : "") + canonical(cells[c]);
      out.push_back(row);
    }
    return out;
  }
};

// The tables of every case. A and B share K and K2 (NATURAL pairs both);
// C shares K with both; E is empty; ONE has one row; S3 and S2 have three
// and two rows for the cross product.
std::vector<Table> make_tables() {
  // The flag marks the text columns V, W and X; the other columns hold numbers. E, S2 and SB reuse
  // B's columns, and ONE, S3 and SA reuse A's, so the key names K and K2 recur throughout.
  const std::vector<Column> a = {{"AID"}, {"K"}, {"K2"}, {"N"}, {"V", true}};
  const std::vector<Column> b = {{"BID"}, {"K"}, {"K2"}, {"M"}, {"W", true}};
  const std::vector<Column> c = {{"CID"}, {"K"}, {"X", true}};
  std::vector<Table> t;
  // The third argument is the row count, from 0 for E to 1900 for B. The last differs from table
  // to table, so tables with the same columns are generated from different arguments.
  t.push_back(generate("A", a, 700, 40, 1));
  t.push_back(generate("B", b, 1900, 60, 2));
  t.push_back(generate("C", c, 120, 30, 3));
  t.push_back(generate("E", b, 0, 10, 4));
  t.push_back(generate("ONE", a, 1, 3, 5));
  t.push_back(generate("S3", a, 3, 1, 6));
  t.push_back(generate("S2", b, 2, 1, 7));
  t.push_back(generate("SA", a, 40, 8, 8));  // small inputs of the nested loops
  t.push_back(generate("SB", b, 50, 8, 9));
  // The positions follow the order of the push_backs: t[0] is A and t[2] is C. A table inserted
  // before them would move the index to another table. B stays without one, so A to B joins have
  // an index on the left side only.
  t[0].indexes = {"K"};  // an indexed key on one side only
  t[2].indexes = {"K"};
  return t;
}

// Builds one case's tree over the loaded tables.
class Builder {
 public:
  // Keeps a reference, so the engine must outlive the builder.
  explicit Builder(Engine& engine) : m_engine(engine) {}
  TVFSAO* leaf(const std::string& table, const std::string& alias = "") {
    return make_leaf(m_engine, table, alias);
  }
  // The key lists pair up by position: left_keys[0] equals right_keys[0], and so on. The part of
  // the ON condition that is not such an equality goes into on_rest, and empty key lists leave
  // on_rest as the whole condition. The parsed condition is released from its smart pointer, so
  // the builder does not own it afterwards.
  TVFSAO* join(TVFSAO* l, TVFSAO* r, std::uint8_t kind, const std::vector<std::string>& left_keys,
               const std::vector<std::string>& right_keys, const std::string& on_rest = "") {
    TVFSFields lk = fields(left_keys), rk = fields(right_keys);
    return new TVFSAOJoin(l, r, kind, false, &lk, &rk, on_rest.empty() ? nullptr : parse(on_rest, true).release());
  }
  // No keys are passed; the flag makes the join pair the columns of equal name itself.
  TVFSAO* natural(TVFSAO* l, TVFSAO* r, std::uint8_t kind) {
    return new TVFSAOJoin(l, r, kind, true, nullptr, nullptr, nullptr);
  }
  // Returns the operator it was given so that a call can be nested inside join or group. On a leaf
  // the condition filters rows before they are joined or grouped, on a join it filters the joined
  // rows, and on a grouping it acts as HAVING.
  static TVFSAO* where(TVFSAO* op, const std::string& condition) {
    op->AddCondition(TVFSExpressionPtr(parse(condition, true).release()));
    return op;
  }
  // GROUP BY (empty list: none) with its select list and HAVING.
  TVFSAO* group(TVFSAO* child, const std::vector<std::string>& by, const std::vector<std::string>& select,
                const std::string& having = "") {
    SelectList s(select);
    TVFSFields g = fields(by);
    // The select list goes in twice, here so that the grouping knows the aggregates and aliases,
    // and below as the output columns. The number passed with it is the last index, not the
    // length: nine items give 8. An empty by list becomes a null pointer, which means one group
    // over all rows.
    auto* op = new TVFSAOGroupBy(child, by.empty() ? nullptr : &g, s.items, static_cast<std::int32_t>(s.items.size()) - 1);
    // HAVING may use aggregates that the select list lacks, such as SUM(M) with only K selected.
    if (!having.empty()) where(op, having);
    op->SetSelectList(s.items, static_cast<std::int32_t>(s.items.size()) - 1, m_distinct);
    m_selected = true;
    return op;
  }
  // For trees whose root is a join; group sets its own list. Cases call it on the root once the
  // conditions are in place.
  void select(TVFSAO* op, const std::vector<std::string>& select) {
    SelectList s(select);
    op->SetSelectList(s.items, static_cast<std::int32_t>(s.items.size()) - 1, m_distinct);
    m_selected = true;
  }
  bool selected() const { return m_selected; }
  // Read at the moment group or select runs, so a case has to set it first.
  bool m_distinct = false;

 private:
  Engine& m_engine;
  bool m_selected = false;
};

// The name is more than a label: run_cases prints it through psql's \echo and uses it as the key
// of PostgreSQL's rows. It must therefore be unique within its list and survive \echo unchanged,
// which rules out quotes and double spaces.
struct Case {
  const char* name;
  std::function<TVFSAO*(Builder&)> build;
  std::string sql;          // the peers' text
  std::string pg = "";      // PostgreSQL's text when it differs; "-": not asked
  bool sqlite = true;       // asked of sqlite
};

// Each case builds the tree by hand and gives the SQL that means the same; the select lists must
// name the same columns in the same order, because rows are compared as joined texts.
std::vector<Case> join_cases() {
  const std::vector<std::string> ab = {"A.AID", "B.BID"};
  return {
      {"cross 3x2",
       [](Builder& b) {
         // No keys and no condition: 3 rows times 2 rows must give 6.
         auto* j = b.join(b.leaf("S3"), b.leaf("S2"), jkCross, {}, {});
         b.select(j, {"S3.AID", "S2.BID"});
         return j;
       },
       "SELECT S3.AID, S2.BID FROM S3 CROSS JOIN S2"},
      {"cross with empty",
       [](Builder& b) {
         auto* j = b.join(b.leaf("SA"), b.leaf("E"), jkCross, {}, {});
         b.select(j, {"SA.AID", "E.BID"});
         return j;
       },
       "SELECT SA.AID, E.BID FROM SA CROSS JOIN E"},
      {"inner",
       [ab](Builder& b) {
         // Rows with a NULL key match nothing, not even another NULL, and duplicate keys give
         // every pairing.
         auto* j = b.join(b.leaf("A"), b.leaf("B"), jkInner, {"A.K"}, {"B.K"});
         b.select(j, {"A.AID", "B.BID", "A.K", "B.W"});
         return j;
       },
       "SELECT A.AID, B.BID, A.K, B.W FROM A JOIN B ON A.K = B.K"},
      {"inner, keys named right first",
       [](Builder& b) {
         // The left list names B's column although B is the right input, so the join has to work
         // out which side each key belongs to.
         auto* j = b.join(b.leaf("A"), b.leaf("B"), jkInner, {"B.K"}, {"A.K"});
         b.select(j, {"A.AID", "B.BID"});
         return j;
       },
       "SELECT A.AID, B.BID FROM A JOIN B ON B.K = A.K"},
      {"inner on two keys",
       [](Builder& b) {
         // Both columns must match, and a NULL in either one rules the pair out.
         auto* j = b.join(b.leaf("A"), b.leaf("B"), jkInner, {"A.K", "A.K2"}, {"B.K", "B.K2"});
         b.select(j, {"A.AID", "B.BID"});
         return j;
       },
       "SELECT A.AID, B.BID FROM A JOIN B ON A.K = B.K AND A.K2 = B.K2"},
      {"inner with a WHERE on the join",
       [](Builder& b) {
         auto* j = b.join(b.leaf("A"), b.leaf("B"), jkInner, {"A.K"}, {"B.K"});
         Builder::where(j, "A.N > B.M");
         b.select(j, {"A.AID", "B.BID"});
         return j;
       },
       "SELECT A.AID, B.BID FROM A JOIN B ON A.K = B.K WHERE A.N > B.M"},
      {"inner with a filtered leaf",
       [](Builder& b) {
         // The condition sits on the leaf below the join, unlike the case before, where it is
         // tested on joined rows.
         auto* a = Builder::where(b.leaf("A"), "A.N > 10");
         auto* j = b.join(a, b.leaf("B"), jkInner, {"A.K"}, {"B.K"});
         b.select(j, {"A.AID", "B.BID"});
         return j;
       },
       "SELECT A.AID, B.BID FROM A JOIN B ON A.K = B.K WHERE A.N > 10"},
      {"inner with an empty side",
       [](Builder& b) {
         auto* j = b.join(b.leaf("A"), b.leaf("E"), jkInner, {"A.K"}, {"E.K"});
         b.select(j, {"A.AID", "E.BID"});
         return j;
       },
       "SELECT A.AID, E.BID FROM A JOIN E ON A.K = E.K"},
      {"left",
       [](Builder& b) {
         // B.K is selected to show the filling: it is NULL for an A row without a partner, even
         // when A.K has a value.
         auto* j = b.join(b.leaf("A"), b.leaf("B"), jkLeft, {"A.K"}, {"B.K"});
         b.select(j, {"A.AID", "B.BID", "B.K"});
         return j;
       },
       "SELECT A.AID, B.BID, B.K FROM A LEFT JOIN B ON A.K = B.K"},
      {"left with an empty right side",
       [](Builder& b) {
         // Nothing can match, so each of A's 700 rows comes out once with NULLs for E's columns.
         auto* j = b.join(b.leaf("A"), b.leaf("E"), jkLeft, {"A.K"}, {"E.K"});
         b.select(j, {"A.AID", "E.BID", "E.W"});
         return j;
       },
       "SELECT A.AID, E.BID, E.W FROM A LEFT JOIN E ON A.K = E.K"},
      {"left with an ON remainder",
       [](Builder& b) {
         // The remainder only decides what counts as a match. An A row whose partners all fail it
         // stays, with a NULL BID; as a WHERE the same condition would drop that row.
         auto* j = b.join(b.leaf("A"), b.leaf("B"), jkLeft, {"A.K"}, {"B.K"}, "B.W > 'cedar'");
         b.select(j, {"A.AID", "B.BID"});
         return j;
       },
       "SELECT A.AID, B.BID FROM A LEFT JOIN B ON A.K = B.K AND B.W > 'cedar'"},
      {"left on two keys",
       [](Builder& b) {
         // The key pairs are listed K2 first, and the larger table is on the left.
         auto* j = b.join(b.leaf("B"), b.leaf("A"), jkLeft, {"B.K2", "B.K"}, {"A.K2", "A.K"});
         b.select(j, {"B.BID", "A.AID"});
         return j;
       },
       "SELECT B.BID, A.AID FROM B LEFT JOIN A ON B.K2 = A.K2 AND B.K = A.K"},
      {"right",
       [](Builder& b) {
         // C's rows are the ones kept here, and both inputs have an index on K.
         auto* j = b.join(b.leaf("A"), b.leaf("C"), jkRight, {"A.K"}, {"C.K"});
         b.select(j, {"A.AID", "C.CID", "A.V"});
         return j;
       },
       "SELECT A.AID, C.CID, A.V FROM A RIGHT JOIN C ON A.K = C.K"},
      {"right with an ON remainder",
       [](Builder& b) {
         // The condition tests the side that may be filled with NULLs, so it removes pairs but
         // never a row of C.
         auto* j = b.join(b.leaf("A"), b.leaf("C"), jkRight, {"A.K"}, {"C.K"}, "A.N < 0");
         b.select(j, {"A.AID", "C.CID"});
         return j;
       },
       "SELECT A.AID, C.CID FROM A RIGHT JOIN C ON A.K = C.K AND A.N < 0"},
      {"full",
       [](Builder& b) {
         // Unmatched rows of both sides appear. A NULL key in A and one in C do not meet: each
         // gives a row of its own.
         auto* j = b.join(b.leaf("A"), b.leaf("C"), jkFull, {"A.K"}, {"C.K"});
         b.select(j, {"A.AID", "C.CID"});
         return j;
       },
       "SELECT A.AID, C.CID FROM A FULL JOIN C ON A.K = C.K"},
      {"full, larger right side",
       [](Builder& b) {
         // 120 rows against 1900, the reverse of the size order in the case before.
         auto* j = b.join(b.leaf("C"), b.leaf("B"), jkFull, {"C.K"}, {"B.K"});
         b.select(j, {"C.CID", "B.BID", "B.K"});
         return j;
       },
       "SELECT C.CID, B.BID, B.K FROM C FULL JOIN B ON C.K = B.K"},
      {"full with an ON remainder",
       [](Builder& b) {
         // The remainder reads both sides. When a pair agrees on K but fails it, each of the two
         // rows still comes out alone unless it has another partner.
         auto* j = b.join(b.leaf("A"), b.leaf("C"), jkFull, {"A.K"}, {"C.K"}, "A.V < C.X");
         b.select(j, {"A.AID", "C.CID"});
         return j;
       },
       "SELECT A.AID, C.CID FROM A FULL JOIN C ON A.K = C.K AND A.V < C.X"},
      {"full with an empty side",
       [](Builder& b) {
         // With an empty left side the result is C's 120 rows, each with a NULL BID.
         auto* j = b.join(b.leaf("E"), b.leaf("C"), jkFull, {"E.K"}, {"C.K"});
         b.select(j, {"E.BID", "C.CID"});
         return j;
       },
       "SELECT E.BID, C.CID FROM E FULL JOIN C ON E.K = C.K"},
      {"natural",
       [](Builder& b) {
         // A and B share K and K2, so this must give the same rows as the inner join on two keys.
         auto* j = b.natural(b.leaf("A"), b.leaf("B"), jkInner);
         b.select(j, {"A.AID", "B.BID"});
         return j;
       },
       "SELECT A.AID, B.BID FROM A NATURAL JOIN B"},
      {"natural left",
       [](Builder& b) {
         // C has no K2, so only K is paired.
         auto* j = b.natural(b.leaf("C"), b.leaf("B"), jkLeft);
         b.select(j, {"C.CID", "B.BID"});
         return j;
       },
       "SELECT C.CID, B.BID FROM C NATURAL LEFT JOIN B"},
      {"inner without equality: a filtered nested loop",
       [](Builder& b) {
         // An inner join without an equality is built as a cross join with a condition on top: 40
         // times 50 makes 2000 pairs to test, which is why the small tables are used.
         auto* j = Builder::where(b.join(b.leaf("SA"), b.leaf("SB"), jkCross, {}, {}), "SA.K < SB.K");
         b.select(j, {"SA.AID", "SB.BID"});
         return j;
       },
       "SELECT SA.AID, SB.BID FROM SA JOIN SB ON SA.K < SB.K"},
      {"left without equality",
       [](Builder& b) {
         // An outer join cannot be a filtered cross join, because the filter would also remove the
         // unmatched rows. The condition goes in as the ON remainder with empty key lists.
         auto* j = b.join(b.leaf("SA"), b.leaf("SB"), jkLeft, {}, {}, "SA.K > SB.K + 5");
         b.select(j, {"SA.AID", "SB.BID"});
         return j;
       },
       "SELECT SA.AID, SB.BID FROM SA LEFT JOIN SB ON SA.K > SB.K + 5"},
      {"right without equality",
       [](Builder& b) {
         auto* j = b.join(b.leaf("SA"), b.leaf("SB"), jkRight, {}, {}, "SA.N > SB.M + 100");
         b.select(j, {"SA.AID", "SB.BID"});
         return j;
       },
       "SELECT SA.AID, SB.BID FROM SA RIGHT JOIN SB ON SA.N > SB.M + 100"},
      // PostgreSQL runs FULL joins on merge- or hash-joinable conditions only.
      {"full without equality",
       [](Builder& b) {
         auto* j = b.join(b.leaf("SA"), b.leaf("SB"), jkFull, {}, {}, "SA.N > SB.M + 100");
         b.select(j, {"SA.AID", "SB.BID"});
         return j;
       },
       "SELECT SA.AID, SB.BID FROM SA FULL JOIN SB ON SA.N > SB.M + 100", "-"},
      {"three tables",
       [](Builder& b) {
         // The inner join is the left input of the second join, whose key B.K2 comes from the
         // first join's rows. Where it is NULL the row stays and CID is NULL.
         auto* ab = b.join(b.leaf("A"), b.leaf("B"), jkInner, {"A.K"}, {"B.K"});
         auto* j = b.join(ab, b.leaf("C"), jkLeft, {"B.K2"}, {"C.K"});
         b.select(j, {"A.AID", "B.BID", "C.CID"});
         return j;
       },
       "SELECT A.AID, B.BID, C.CID FROM A JOIN B ON A.K = B.K LEFT JOIN C ON B.K2 = C.K"},
      {"one row against many",
       [](Builder& b) {
         // Every B row appears once, and ONE's row adds a line only if it matches nothing, so the
         // result has 1900 or 1901 rows.
         auto* j = b.join(b.leaf("ONE"), b.leaf("B"), jkFull, {"ONE.K"}, {"B.K"});
         b.select(j, {"ONE.AID", "B.BID"});
         return j;
       },
       "SELECT ONE.AID, B.BID FROM ONE FULL JOIN B ON ONE.K = B.K"},
      {"aliases",
       [](Builder& b) {
         // The same table is opened twice; only the aliases tell X.K2 from Y.K.
         auto* j = b.join(b.leaf("A", "X"), b.leaf("A", "Y"), jkInner, {"X.K2"}, {"Y.K"});
         b.select(j, {"X.AID", "Y.AID"});
         return j;
       },
       "SELECT X.AID, Y.AID FROM A X JOIN A Y ON X.K2 = Y.K"},
  };
}

std::vector<Case> group_cases() {
  // COUNT(*) counts rows while COUNT(N) skips NULLs, so the two differ in groups where N is NULL.
  // MIN and MAX are asked of a number and of a text.
  const std::vector<std::string> all = {"K", "COUNT(*)", "COUNT(N)", "SUM(N)", "MIN(N)", "MAX(N)", "AVG(N)",
                                        "MIN(V)", "MAX(V)"};
  // Over an empty input the two kinds of grouping differ: without GROUP BY there is still one row,
  // with COUNT 0 and the other aggregates NULL, while GROUP BY gives no rows at all. Groups are
  // formed with NULL keys together in one group, unlike in joins.
  return {
      {"every aggregate by K",
       [all](Builder& b) { return b.group(b.leaf("A"), {"K"}, all); },
       "SELECT K, COUNT(*), COUNT(N), SUM(N), MIN(N), MAX(N), AVG(N), MIN(V), MAX(V) FROM A GROUP BY K"},
      {"two grouping columns",
       [](Builder& b) { return b.group(b.leaf("B"), {"K", "K2"}, {"K2", "K", "COUNT(*)", "SUM(M)"}); },
       "SELECT K2, K, COUNT(*), SUM(M) FROM B GROUP BY K, K2"},
      {"grouping by a text",
       [](Builder& b) { return b.group(b.leaf("B"), {"W"}, {"W", "COUNT(*)", "MAX(M)"}); },
       "SELECT W, COUNT(*), MAX(M) FROM B GROUP BY W"},
      {"distinct aggregates",
       [](Builder& b) { return b.group(b.leaf("A"), {"K2"}, {"K2", "COUNT(DISTINCT N)", "SUM(DISTINCT N)"}); },
       "SELECT K2, COUNT(DISTINCT N), SUM(DISTINCT N) FROM A GROUP BY K2"},
      {"HAVING",
       [](Builder& b) { return b.group(b.leaf("A"), {"K"}, {"K", "COUNT(*)"}, "COUNT(*) > 18"); },
       "SELECT K, COUNT(*) FROM A GROUP BY K HAVING COUNT(*) > 18"},
      {"HAVING on an aggregate outside the select list",
       [](Builder& b) { return b.group(b.leaf("B"), {"K"}, {"K"}, "SUM(M) > 700 AND MIN(W) = 'alder'"); },
       "SELECT K FROM B GROUP BY K HAVING SUM(M) > 700 AND MIN(W) = 'alder'"},
      {"HAVING on a grouping column",
       [](Builder& b) { return b.group(b.leaf("B"), {"K"}, {"K", "AVG(M)"}, "K > 50"); },
       "SELECT K, AVG(M) FROM B GROUP BY K HAVING K > 50"},
      {"expressions over groups",
       [](Builder& b) { return b.group(b.leaf("A"), {"K"}, {"K + 1 AS K1", "SUM(N) * 2 AS S", "COUNT(*) - COUNT(N) AS Z"}); },
       "SELECT K + 1 AS K1, SUM(N) * 2 AS S, COUNT(*) - COUNT(N) AS Z FROM A GROUP BY K"},
      {"grouping by a select-list alias",
       [](Builder& b) { return b.group(b.leaf("A"), {"G"}, {"K2 AS G", "COUNT(*)"}); },
       "SELECT K2 AS G, COUNT(*) FROM A GROUP BY G"},
      {"filtered leaf under the grouping",
       [](Builder& b) { return b.group(Builder::where(b.leaf("B"), "M > 20"), {"K"}, {"K", "COUNT(*)", "SUM(M)"}); },
       "SELECT K, COUNT(*), SUM(M) FROM B WHERE M > 20 GROUP BY K"},
      {"filtered indexed leaf under the grouping",
       [](Builder& b) { return b.group(Builder::where(b.leaf("A"), "K > 5"), {"K"}, {"K", "COUNT(*)"}); },
       "SELECT K, COUNT(*) FROM A WHERE K > 5 GROUP BY K"},
      {"no grouping",
       [](Builder& b) { return b.group(b.leaf("A"), {}, {"COUNT(*)", "SUM(N)", "AVG(N)", "MIN(V)"}); },
       "SELECT COUNT(*), SUM(N), AVG(N), MIN(V) FROM A"},
      {"COUNT(*) twice from the row count",
       [](Builder& b) { return b.group(b.leaf("B"), {}, {"COUNT(*)", "COUNT(*)"}); },
       "SELECT COUNT(*), COUNT(*) FROM B"},
      {"COUNT(*) of a filtered leaf",
       [](Builder& b) { return b.group(Builder::where(b.leaf("B"), "K2 IS NULL"), {}, {"COUNT(*)"}); },
       "SELECT COUNT(*) FROM B WHERE K2 IS NULL"},
      {"no grouping over an empty table",
       [](Builder& b) { return b.group(b.leaf("E"), {}, {"COUNT(*)", "SUM(M)", "MAX(W)"}); },
       "SELECT COUNT(*), SUM(M), MAX(W) FROM E"},
      {"COUNT(*) over an empty table",
       [](Builder& b) { return b.group(b.leaf("E"), {}, {"COUNT(*)"}); },
       "SELECT COUNT(*) FROM E"},
      {"grouping an empty table",
       [](Builder& b) { return b.group(b.leaf("E"), {"K"}, {"K", "COUNT(*)"}); },
       "SELECT K, COUNT(*) FROM E GROUP BY K"},
      {"grouping one row",
       [](Builder& b) { return b.group(b.leaf("ONE"), {"K"}, {"K", "COUNT(*)", "SUM(N)"}); },
       "SELECT K, COUNT(*), SUM(N) FROM ONE GROUP BY K"},
      {"grouping a join",
       [](Builder& b) {
         // An A row without a partner still counts in COUNT(*) but not in COUNT(C.CID), which is
         // NULL for it: a group of one such row gives 1 and 0.
         auto* j = b.join(b.leaf("A"), b.leaf("C"), jkLeft, {"A.K"}, {"C.K"});
         return b.group(j, {"A.K2"}, {"A.K2", "COUNT(*)", "COUNT(C.CID)", "MAX(C.X)"});
       },
       "SELECT A.K2, COUNT(*), COUNT(C.CID), MAX(C.X) FROM A LEFT JOIN C ON A.K = C.K GROUP BY A.K2"},
      // The dialect ignores DISTINCT over a grouped query: one row per group.
      {"DISTINCT over groups is ignored",
       [](Builder& b) {
         // Set before group, which reads it. Two groups of equal size must still give two equal
         // rows, so the peers' text has no DISTINCT.
         b.m_distinct = true;
         return b.group(b.leaf("A"), {"K"}, {"COUNT(*)"});
       },
       "SELECT COUNT(*) FROM A GROUP BY K"},
  };
}

// Our rows of a case; the tree is freed before the leftovers are looked at.
Rows ours(Engine& engine, const Case& c, std::string& error) {
  Builder b(engine);
  // Declared outside the try so that it owns the tree until the function returns, whether or not
  // execution throws.
  std::unique_ptr<TVFSAO> root;
  Rows rows;
  // An exception becomes the error text and leaves rows empty. The caller expects an empty text,
  // so one failing case is reported and the remaining ones still run.
  try {
    root.reset(c.build(b));
    root->Execute(true, nullptr, nullptr);
    rows = read_rows(*root);
  } catch (const std::exception& e) {
    error = e.what();
  }
  return rows;
}

// Runs the cases with the inputs sorted in memory, or by temporary indexes.
void run_cases(const std::vector<Case>& cases, bool in_memory) {
  // Declared first, so it is destroyed last: the switch keeps its value until the engine is gone
  // and then returns to the former one.
  const nelvo::testing::ScopedSwitch<bool> restore(TVFSKeyOrder::Enabled, in_memory);
  Engine engine;
  Sqlite lite;
  const auto tables = make_tables();
  std::string script;
  // One generated copy of each table feeds all three engines. sqlite is loaded at once, while
  // PostgreSQL's statements are gathered in a script.
  for (const auto& t : tables) {
    engine.load(t);
    lite.exec(create_script(t));
    script += create_script(t);
  }
  postgres::Cluster pg;
  std::vector<std::string> pg_texts;
  // All of PostgreSQL's queries go into a single psql run after the tables are created, each
  // preceded by a "#CASE" line that tells where its rows begin.
  for (const auto& c : cases) {
    const std::string text = c.pg.empty() ? c.sql : c.pg;
    if (text == "-") continue;
    script += "\\echo #CASE " + std::string(c.name) + "\n" + text + ";\n";
  }
  std::map<std::string, Rows> pg_rows;
  // Without a cluster the map stays empty and only sqlite is compared.
  if (pg.ready()) {
    std::string out;
    ASSERT_TRUE(pg.script(script, out)) << out;
    std::string current;
    std::size_t start = 0;
    while (start < out.size()) {
      std::size_t end = out.find('\n', start);
      if (end == std::string::npos) end = out.size();
      const std::string line = out.substr(start, end - start);
      start = end + 1;
      if (line.rfind("#CASE ", 0) == 0) {
        current = line.substr(6);
        // Makes an entry even for a query that prints no rows.
        pg_rows[current];
        continue;
      }
      // Whatever psql prints before the first marker comes from creating the tables and is no
      // result.
      if (current.empty()) continue;
      std::string row;
      std::size_t from = 0;
      // Splits at each bar and keeps empty cells: "12||ash" has the cells 12, an empty one and
      // ash. An empty line is still a row of one cell. Without a further bar the length passed to
      // substr runs past the end and is cut to the rest of the line.
      while (true) {
        const std::size_t bar = line.find('|', from);
        row += (from ? "|" : "") + canonical(line.substr(from, bar - from));
        if (bar == std::string::npos) break;
        from = bar + 1;
      }
      pg_rows[current].push_back(row);
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    // Without ORDER BY the engines may return rows in any order. Sorting both sides compares them
    // as multisets, in which the number of duplicates still counts.
    const Rows mine = sorted(ours(engine, c, error));
    EXPECT_EQ(error, "");
    if (std::getenv("NELVO_SHOW_ROWS"))
      std::printf("%s: %zu rows (sqlite %zu, PostgreSQL %zu)\n", c.name, mine.size(), lite.query(c.sql).size(),
                  pg_rows[c.name].size());
    if (c.sqlite) { EXPECT_EQ(mine, sorted(lite.query(c.sql))) << c.sql; }
    // A case marked "-" was never sent, so its entry would be empty and must not be compared.
    if (pg.ready() && (c.pg.empty() || c.pg != "-")) { EXPECT_EQ(mine, sorted(pg_rows[c.name])) << c.sql; }
    // Checked after every case, when ours has already freed the tree, so that a leftover is
    // reported under the case that made it.
    EXPECT_EQ(engine.leftovers(), std::vector<std::string>());
  }
  // Comes last so that the comparisons with sqlite have run before the absent peer is reported.
  if (!pg.ready()) NELVO_MISSING_PEER("PostgreSQL") << "sqlite checked; no cluster could be started: " << pg.log();
}

TEST(SqlOperatorInterop, JoinsGiveThePeersRows) { run_cases(join_cases(), true); }

// The same cases with the in-memory key order switched off; the rows must not depend on how the
// inputs were sorted.
TEST(SqlOperatorInterop, JoinsOverIndexesGiveThePeersRows) { run_cases(join_cases(), false); }

TEST(SqlOperatorInterop, GroupingsGiveThePeersRows) { run_cases(group_cases(), true); }

// Runs the groupings through temporary indexes, where the check for leftovers has the most to
// find.
TEST(SqlOperatorInterop, GroupingsOverIndexesGiveThePeersRows) { run_cases(group_cases(), false); }

}  // namespace join_group_by_test
}  // namespace nelvo::sql
