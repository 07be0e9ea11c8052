// The SQL processor and its statements: splitting and dispatch, the SELECT
// and query-expression grammar with its errors, nesting limits against
// hostile texts, the shared-lock retries, and the query data set with its
// parameters, provider members and master link.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <fstream>

#define NELVO_FUZZ_REPLAY
#include "fuzz/sql/statement_fuzz.cpp"

#include "core/clock.h"
#include "dataset_support.h"
#include "sql/query.h"
#include "sql/sql_select.h"
#include "sql/sql_subquery.h"
#include "support/source_paths.h"

namespace nelvo::sql {
namespace {

using testing::MemTable;
using testing::TableCursor;
using testing::TableDataSet;

// The result is the engine's ErrorCode, or 0 when f returns without throwing. An exception of
// another type is not caught here, so it leaves the helper and fails the test that called it.
template <typename F>
std::int32_t statement_code(F&& f) {
  try {
    f();
  } catch (const EVFSException& e) {
    return e.ErrorCode;
  }
  return 0;
}

// The processor gets no query, so a SELECT that parses still ends in an error: the tests below
// take 30541 to mean that the text was accepted and stopped where execution would start. SetSQL
// runs outside the catch, so a throw from it would fail the test instead of giving a code.
std::int32_t run_code(const std::string& text) {
  TVFSSQLProcessor p(nullptr);
  p.SetSQL(ansi_to_wide(text));
  return statement_code([&] { p.Execute(); });
}

// A parsed query expression with the lexer it reads.
struct Parsed {
  // The statement keeps a raw pointer to this lexer, so the lexer is declared first and destroyed
  // last. Returning a Parsed by move is fine, because the lexer object stays at its place on the
  // heap.
  std::unique_ptr<TVFSLexer> lexer;
  std::unique_ptr<TVFSSQLUnion> statement;
  // Meant for a text that is a single SELECT. The set operation tests walk Root->Left and
  // Root->Right instead.
  TVFSSQLSelect& select() { return *statement->Root->Select; }
};

// Parses without running anything. Grammar errors leave as exceptions, which lets callers wrap the
// call in EXPECT_NO_THROW. A params list has to hold its values before the call, since the parser
// reads some of them, such as a TOP count or a table name.
Parsed parse(const std::string& text, const TVFSSQLParams* params = nullptr) {
  Parsed p;
  p.lexer = std::make_unique<TVFSLexer>(ansi_to_wide(text), params == nullptr, params);
  // The lexer has to be moved to its first command before the next line, because the TVFSSQLUnion
  // constructor does the parsing itself.
  EXPECT_TRUE(p.lexer->NextCommand());
  p.statement = std::make_unique<TVFSSQLUnion>(p.lexer.get(), nullptr);
  return p;
}

class SqlStatement : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so this registration runs again before each TEST_F
  // here. The tests with subqueries in WHERE, HAVING or the select list count on it.
  SqlStatement() { RegisterSQLSubqueries(); }
};

// --- dispatch -----------------------------------------------------------------------------------

// A statement's word test by name answers as the lookup of the name's id
// would: for the current token holding any word, against every word in
// upper, lower and mixed case, prefixes and extensions of words, names that
// are no word, bytes past ASCII and the empty name; and for tokens that are
// no word or hold no id.
TEST(SqlStatementWords, AWordByNameIsTheLookedUpWord) {
  // The lexer and query are null and Parse is empty, so nothing is read. The test writes
  // CurrentToken by hand and asks IsWord about it.
  class Probe : public TVFSSQLCommand {
   public:
    Probe() : TVFSSQLCommand(nullptr, nullptr) {}
    void Parse() override {}
    void Execute(TVFSQuery*, bool, bool, bool*, TVFSAO*, TVFSCursor*) override {}
  };
  // The literal "sel\xe9" "ct" is in two pieces because a hex escape takes as many hex digits as
  // follow: written as one, the c would become part of the escape.
  std::vector<std::string> names = {"", "X", "SELEC", "SELECTS", "sel\xe9" "ct", "\xc9", "MEMORY1", "_", "A B"};
  for (std::int32_t id = 0; id < kReservedWordCount; ++id) {
    // Each word yields six names. SELECT, for example, gives SELECT, select, SeLeCt (odd positions
    // lowered), SELEC, SELECTS and SELECT followed by a byte past ASCII.
    const std::string w = SQLReservedWords[id];
    std::string lower = w, mixed = w;
    for (std::size_t i = 0; i < w.size(); ++i) {
      lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(w[i])));
      if (i % 2) mixed[i] = lower[i];
    }
    names.insert(names.end(), {w, lower, mixed, w.substr(0, w.size() - 1), w + "S", w + "\xe9"});
  }
  Probe probe;
  auto check = [&](std::uint8_t type, std::int16_t current) {
    probe.CurrentToken.TokenType = type;
    probe.CurrentToken.ReservedWord = current;
    for (const std::string& name : names) {
      const std::int16_t id = StatementWord(name.c_str());
      // The id >= 0 part matters for the call with -1 below: without it, a token holding -1 would
      // be expected to match a name whose lookup also gives -1.
      const bool want = type == tktReservedWord && id >= 0 && current == id;
      ASSERT_EQ(probe.IsWord(name.c_str()), want) << "'" << name << "' at id " << current << " type " << int(type);
    }
  };
  // Each call compares the token with the whole name list, so stepping by 7 keeps the run short.
  // The next call adds the last id, which the steps may miss.
  for (std::int16_t id = 0; id < kReservedWordCount; id += 7) check(tktReservedWord, id);
  check(tktReservedWord, kReservedWordCount - 1);
  check(tktReservedWord, kReservedWordCount);  // a word token with no id
  check(tktReservedWord, -1);
  // Id 0 belongs to a real word, so this call shows that the token type decides: a string token
  // matches no name even when its ReservedWord field holds a usable id.
  check(tktString, 0);
  check(tktString, kReservedWordCount);
}

// CREATE, DROP and ALTER each have two codes, one for a following word that does not fit and one
// for a text that ends right after the verb: CREATE VIEW v gives 30147 and a bare CREATE gives
// 30148. The last two rows are correct SELECTs that stop at execution.
TEST_F(SqlStatement, DispatchErrorsCarryTheirCodes) {
  const struct {
    const char* text;
    std::int32_t code;
  } cases[] = {
      {"   ", 30145},
      {";;", 30145},
      {"CREATE VIEW v", 30147},
      {"CREATE", 30148},
      {"DROP VIEW v", 30149},
      {"DROP", 30150},
      {"ALTER VIEW v", 30151},
      {"ALTER", 30152},
      {"RENAME", 30353},
      {"GRANT x", 30153},
      {"'abc' x", 30154},
      {"SELECT a FROM t x garbage", 20260},
      {"SELECT a FROM t OUTER JOIN u", 20260},  // OUTER alone ends the FROM list
      {"SELECT 'abc", 30061},                      // unterminated text
      {"SELECT a FROM t WHERE a = :missing", 30358},
      {"INSERT t VALUES (1)", 30206},  // INSERT parses itself
      {"SELECT a FROM t", 30541},
      {"(SELECT a FROM t)", 30541},
  };
  for (const auto& c : cases) EXPECT_EQ(run_code(c.text), c.code) << c.text;
}

// A statement that ends too early is reported at the place of its last
// token (the statement reader keeps that place when it reads past the end).
TEST_F(SqlStatement, AnEarlyEndIsReportedWhereTheLastTokenIs) {
  // Columns count from 1 and name the start of the last token. In "SELECT a FROM" the word FROM
  // starts at column 10; in the second text ORDER starts at column 10 of its own line, after two
  // spaces, FROM, t and the blanks between them.
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"SELECT a FROM", "at line 1, column 10"},
      {"SELECT a\n  FROM t ORDER", "at line 2, column 10"},
      {"SELECT a FROM t WHERE a = 1 ORDER BY", "at line 1, column 35"},
  };
  for (const auto& c : cases) {
    // It stays empty when nothing is thrown, and the search below then fails, so a text that is
    // wrongly accepted is caught as well.
    std::string message;
    try {
      TVFSSQLProcessor p(nullptr);
      p.SetSQL(ansi_to_wide(c.text));
      p.Execute();
    } catch (const EVFSException& e) {
      message = e.what();
    }
    EXPECT_NE(message.find(c.message), std::string::npos) << c.text << ": " << message;
  }
}

// The same mistake has its own code at each place in a list. A number as the first FROM item gives
// 30180 and as a later one 30181; a bad TOP count gives 30158 and a bad second TOP value 30159. A
// change that merges two parsing paths would show up here as a swapped code.
TEST_F(SqlStatement, SelectGrammarErrors) {
  const struct {
    const char* text;
    std::int32_t code;
  } cases[] = {
      {"SELECT", 30160},
      {"SELECT a", 30184},
      {"SELECT a FROM", 30161},
      {"SELECT a AS FROM t", 30162},
      {"SELECT TOP x a FROM t", 30158},
      {"SELECT TOP 1, x a FROM t", 30159},
      {"SELECT a INTO", 30161},
      {"SELECT a FROM 1", 30180},
      {"SELECT a FROM t, 1", 30181},
      {"SELECT a FROM ()", 30179},
      {"SELECT a FROM t PASSWORD x", 30178},
      {"SELECT a FROM t CROSS u", 30168},
      {"SELECT a FROM t NATURAL u", 30169},
      {"SELECT a FROM t INNER u", 30170},
      {"SELECT a FROM t LEFT u", 30171},
      {"SELECT a FROM t RIGHT u", 30172},
      {"SELECT a FROM t FULL u", 30173},
      {"SELECT a FROM t LEFT OUTER u", 30174},
      {"SELECT a FROM t INNER ORDER", 30175},
      {"SELECT a FROM t LEFT JOIN", 30176},
      {"SELECT a FROM t JOIN u USING a", 30167},
      {"SELECT a FROM t GROUP a", 30185},
      {"SELECT a FROM t GROUP BY a + 1", 10409},
      {"SELECT a FROM t GROUP BY a, 1", 10410},
      {"SELECT a FROM t ORDER a", 30188},
      {"SELECT a FROM t ORDER BY 1.5", 30187},
      {"SELECT a FROM t ORDER BY a, 1.5", 30189},
      {"SELECT a FROM t ORDER BY t.,", 30186},
      {"SELECT a FROM t UNION x", 30194},
      {"SELECT a FROM t UNION CORRESPONDING BY a SELECT a FROM u", 30193},
      {"SELECT a INTO x FROM t UNION SELECT a FROM u", 20272},
      {"SELECT a FROM t JOIN u USING (1)", 10408},
      {"SELECT a FROM t JOIN u USING (a, 1)", 10406},
      {"SELECT a FROM t WHERE a = ALL b", 30340},
      {"SELECT a FROM t WHERE EXISTS b", 30341},
      {"SELECT a FROM t WHERE EXISTS ((SELECT b FROM u) OR a = 1)", 30492},
      {"SELECT a FROM t WHERE a IN (SELECT b FROM)", 30180},
  };
  for (const auto& c : cases) EXPECT_EQ(run_code(c.text), c.code) << c.text;
  // Subqueries stay out of filters.
  TVFSSQLExpression filter;
  // The fixture has already called RegisterSQLSubqueries, so 30522 shows that the filter parser
  // refuses a subquery even while statements accept one.
  EXPECT_EQ(statement_code([&] { filter.ParseFilterText(nullptr, u"a IN (SELECT b FROM u)", false, false); }), 30522);
}

TEST_F(SqlStatement, SelectListNamesDuplicatesAndResolvesAliases) {
  {
    // The second a repeats the first, so it is marked Duplicate and named a_1. The column a_1
    // later in the list does not take that name away, because it is given the alias z.
    auto p = parse("SELECT a, a, a AS b, t.a, a_1 AS z FROM t");
    auto& s = p.select().SelectList;
    ASSERT_EQ(s.size(), 5u);
    EXPECT_FALSE(s[0].Item.IsExpression);
    EXPECT_TRUE(s[1].Duplicate);
    EXPECT_EQ(s[1].Item.Alias, "a_1");
    EXPECT_EQ(s[2].Item.Alias, "b");
    EXPECT_FALSE(s[3].Item.IsExpression);  // another qualifier as written
    EXPECT_EQ(s[3].Item.TableName, "t");
  }
  {
    // Here a_1 is already the name of the first column, so the repeated a moves on to the next
    // free number and becomes a_2.
    auto p = parse("SELECT a_1, a, a FROM t");
    EXPECT_EQ(p.select().SelectList[2].Item.Alias, "a_2");
  }
  {
    // The first TOP number is the row count and the second is the first row, so "TOP 5, 10" gives
    // TopCount 5 and TopFirst 10. The quoted 'sum' after the expression is an alias without AS.
    auto p = parse("SELECT DISTINCT TOP 5, 10 x + 1 'sum', t.* FROM t");
    auto& s = p.select();
    EXPECT_TRUE(s.Distinct);
    EXPECT_EQ(s.TopCount, 5);
    EXPECT_EQ(s.TopFirst, 10);
    EXPECT_TRUE(s.SelectList[0].Item.IsExpression);
    EXPECT_EQ(s.SelectList[0].Item.Alias, "sum");
    EXPECT_TRUE(s.SelectList[1].AllFields);
  }
  {
    TVFSSQLParams params;
    TVFSSQLParam* n = params.AddParam();
    n->Name = u"n";
    // The value has to be set before parsing: TopCount is already 3 when parse returns, with
    // nothing executed.
    n->SetAsInteger(3);
    auto p = parse("SELECT TOP :n * FROM t", &params);
    EXPECT_EQ(p.select().TopCount, 3);
    EXPECT_TRUE(p.select().SelectAll);
  }
}

TEST_F(SqlStatement, FromItemsJoinsAndIntoTargets) {
  {
    // An ON belongs to the nearest JOIN still waiting for one. The first ON therefore closes b
    // JOIN c, and that whole join becomes the right side of the join with a, which takes the
    // second ON.
    auto p = parse("SELECT * FROM a JOIN b JOIN c ON b.x = c.x ON a.x = b.x");
    const TVFSTableReference& r = *p.select().TableReferences[0];
    ASSERT_EQ(r.Kind, TVFSTableReference::kJoin);
    EXPECT_EQ(r.Left->TableName, "a");
    EXPECT_EQ(r.Right->Kind, TVFSTableReference::kJoin);  // b JOIN c
    EXPECT_EQ(r.Right->Left->TableName, "b");
  }
  {
    // Joins without nested ONs group to the left: (a LEFT JOIN b) is the left side of the FULL
    // JOIN with c. The comma ends that item, so d is a second, separate table reference.
    auto p = parse("SELECT * FROM a LEFT OUTER JOIN b ON a.x = b.x FULL JOIN c USING (x, y), d");
    auto& refs = p.select().TableReferences;
    ASSERT_EQ(refs.size(), 2u);
    const TVFSTableReference& r = *refs[0];
    EXPECT_EQ(r.JoinType, TVFSTableReference::jtFull);
    ASSERT_TRUE(r.UsingColumns);
    EXPECT_EQ(*r.UsingColumns, (std::vector<ByteString>{"x", "y"}));
    EXPECT_EQ(r.Left->JoinType, TVFSTableReference::jtLeft);
    EXPECT_TRUE(r.Left->OnCondition);
    EXPECT_EQ(refs[1]->TableName, "d");
  }
  {
    // The INTO clause is split between two objects: the MEMORY flag is read from the SELECT, while
    // the table name and IMMEDIATE are read from the expression around it.
    auto p = parse("SELECT * INTO MEMORY IMMEDIATE m FROM MEMORY t AS x PASSWORD 'pw', \"file.vfs\".u y");
    auto& s = p.select();
    EXPECT_TRUE(s.InMemory);
    EXPECT_TRUE(p.statement->IntoImmediate);
    EXPECT_EQ(p.statement->IntoTableName, "m");  // the expression performs the INTO
    const auto& t = *s.TableReferences[0];
    EXPECT_TRUE(t.InMemory);
    EXPECT_EQ(t.Alias, "x");
    EXPECT_EQ(t.Password, "pw");
    EXPECT_EQ(s.TableReferences[1]->DatabaseFileName, "file.vfs");
    EXPECT_EQ(s.TableReferences[1]->TableName, "u");
    EXPECT_EQ(s.TableReferences[1]->Alias, "y");
  }
  {
    TVFSSQLParams params;
    TVFSSQLParam* t = params.AddParam();
    t->Name = u"t";
    // A parameter can stand for a table. Its text is taken apart like a written table name, so the
    // quoted part before the dot becomes the database file and people the table.
    t->SetAsString("\"other.vfs\".people");
    auto p = parse("SELECT * FROM :t", &params);
    EXPECT_EQ(p.select().TableReferences[0]->DatabaseFileName, "other.vfs");
    EXPECT_EQ(p.select().TableReferences[0]->TableName, "people");
  }
  {
    auto p = parse("SELECT * FROM (SELECT a FROM t UNION SELECT a FROM u) d WHERE a IN (SELECT b FROM v)");
    const auto& d = *p.select().TableReferences[0];
    EXPECT_EQ(d.Kind, TVFSTableReference::kDerived);
    EXPECT_EQ(d.Alias, "d");
    EXPECT_EQ(d.Subquery->Root->Operation, TVFSQueryExprNode::opUnion);
  }
}

TEST_F(SqlStatement, SetOperationsBindAndOrder) {
  {
    // INTERSECT binds tighter than UNION, so this reads as t UNION (u INTERSECT v), with the
    // INTERSECT node on the right of the root.
    auto p = parse("SELECT a FROM t UNION SELECT a FROM u INTERSECT SELECT a FROM v");
    EXPECT_EQ(p.statement->Root->Operation, TVFSQueryExprNode::opUnion);
    EXPECT_EQ(p.statement->Root->Right->Operation, TVFSQueryExprNode::opIntersect);
  }
  {
    // UNION, EXCEPT and MINUS have equal rank and group to the left, giving ((t INTERSECT u) UNION
    // ALL v) MINUS w. MINUS produces the same opExcept node as EXCEPT.
    auto p = parse("SELECT a FROM t INTERSECT SELECT a FROM u UNION ALL SELECT a FROM v MINUS SELECT a FROM w");
    auto& root = *p.statement->Root;
    EXPECT_EQ(root.Operation, TVFSQueryExprNode::opExcept);
    EXPECT_EQ(root.Left->Operation, TVFSQueryExprNode::opUnion);
    EXPECT_TRUE(root.Left->All);
    EXPECT_EQ(root.Left->Left->Operation, TVFSQueryExprNode::opIntersect);
  }
  {
    // ORDER BY after the last SELECT orders the whole expression.
    auto p = parse("SELECT a FROM t UNION SELECT a FROM u ORDER BY 1 DESC, u.a");
    ASSERT_EQ(p.statement->SortSpecifications.size(), 2u);
    EXPECT_TRUE(p.statement->SortSpecifications[0].Descending);
    EXPECT_EQ(p.statement->SortSpecifications[1].TableName, "u");
    EXPECT_TRUE(p.statement->Root->Right->Select->SortSpecifications.empty());
  }
  {
    auto p = parse("(SELECT a FROM t) EXCEPT CORRESPONDING BY (a, b) (SELECT a, b FROM u)");
    EXPECT_TRUE(p.statement->Root->Corresponding);
    EXPECT_EQ(*p.statement->Root->CorrespondingColumns, (std::vector<ByteString>{"a", "b"}));
  }
}

TEST_F(SqlStatement, SubqueriesParseInEveryPlace) {
  for (const char* text : {
           "SELECT a FROM t WHERE a IN (SELECT b FROM u WHERE u.c = t.c)",
           "SELECT a FROM t WHERE NOT EXISTS (SELECT * FROM u)",
           "SELECT a FROM t WHERE a > ALL (SELECT b FROM u) AND a <= SOME (SELECT b FROM u)",
           "SELECT (SELECT MAX(b) FROM u) + 1 AS m FROM t",
           "SELECT a FROM t GROUP BY a HAVING COUNT(*) > (SELECT COUNT(*) FROM u)",
       }) {
    EXPECT_NO_THROW(parse(text)) << text;
  }
  auto p = parse("SELECT a FROM t WHERE a = ANY (SELECT b FROM u)");
  auto* c = dynamic_cast<TVFSExprNodeComparison*>(p.select().WhereCondition->RootNode());
  // The assertion stops the test when the root of the condition is not a comparison; without it
  // the next lines would go through a null pointer. Operand 1 is the right side, where the
  // subquery has to be.
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Quantifier, 2);
  EXPECT_NE(dynamic_cast<TVFSExprNodeSubquery*>(c->Operand(1)), nullptr);
}

// --- hostile texts ----------------------------------------------------------------------------

std::string repeat(const std::string& s, int n) {
  std::string out;
  // The size is multiplied as size_t. n must not be negative: the loop would simply do nothing,
  // but the cast would turn n into a huge size for reserve.
  out.reserve(s.size() * static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST_F(SqlStatement, NestingStopsAtTheLimitWithoutOverflow) {
  const int deep = 10000;
  // The union, join and table-list texts are long chains with no brackets around them, while the
  // others nest one inside another. Both shapes have to end in 30520 before the stack runs out.
  // This text holds 10001 SELECTs.
  const std::string unions = "SELECT a FROM t" + repeat(" UNION SELECT a FROM t", deep);
  const std::string subqueries =
      repeat("SELECT a FROM t WHERE a IN (", deep) + "SELECT a FROM t" + std::string(deep, ')');
  const std::string parens = std::string(deep, '(') + "SELECT a FROM t" + std::string(deep, ')');
  const std::string derived = repeat("SELECT * FROM (", deep) + "SELECT a FROM t" + repeat(") d", deep);
  const std::string joins = "SELECT * FROM t" + repeat(" JOIN t ON 1 = 1", deep);
  // With all the ONs at the end, each JOIN stays open until its ON is reached, so this text nests
  // to the right, unlike the joins text above it, where each join closes at once.
  const std::string nested_joins = "SELECT * FROM t" + repeat(" JOIN t", deep) + repeat(" ON 1 = 1", deep);
  const std::string tables = "SELECT * FROM t" + repeat(", t", deep);
  const std::string scalars = repeat("SELECT (", deep) + "SELECT 1 FROM t" + repeat(") FROM t", deep);
  for (const auto* text : {&unions, &subqueries, &parens, &derived, &joins, &nested_joins, &tables, &scalars})
    EXPECT_EQ(run_code(*text), 30520) << text->substr(0, 60);
  // Each text above ended in an exception, so this checks that unwinding gives back the levels it
  // had counted. A count left over would bring later parses closer to the limit.
  EXPECT_EQ(StatementParseNesting(), 0);
  // Well below the limit they parse (and stop only where execution starts).
  const int fine = 30;
  EXPECT_EQ(run_code("SELECT a FROM t" + repeat(" UNION SELECT a FROM t", fine)), 30541);
  EXPECT_EQ(run_code(repeat("SELECT a FROM t WHERE a IN (", fine) + "SELECT a FROM t" + std::string(fine, ')')),
            30541);
  EXPECT_EQ(run_code(std::string(fine, '(') + "SELECT a FROM t" + std::string(fine, ')')), 30541);
}

TEST_F(SqlStatement, EveryTruncationOfTheCaseStatementsFailsCleanly) {
  // The statements of the differential case file and a few more that use
  // every clause; every prefix either parses (and stops where execution
  // would start) or fails with an engine error.
  std::vector<std::string> statements = {
      "SELECT DISTINCT TOP 3, 2 a, b AS bb, a + 1 FROM t x LEFT OUTER JOIN u ON x.a = u.a WHERE a > 1 AND b IN "
      "(SELECT c FROM v WHERE v.d = x.a) GROUP BY a, b HAVING COUNT(*) > 1 ORDER BY 1 DESC, bb",
      "(SELECT a FROM t) UNION ALL CORRESPONDING BY (a) SELECT a FROM u INTERSECT SELECT a FROM w ORDER BY a",
      "SELECT * INTO MEMORY IMMEDIATE m FROM (SELECT a FROM t EXCEPT SELECT a FROM u) d, MEMORY z PASSWORD 'p'",
  };
  // In the case file, blank lines and lines starting with # are skipped, and the statement is the
  // part before the first tab, or the whole line without a tab. A leading ! and the character
  // after it are dropped.
  std::ifstream in(nelvo::testing::source_dir() / "tests/sql/cases/selects.txt");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::string text = line.substr(0, line.find('\t'));
    if (text[0] == '!') text.erase(0, 2);
    statements.push_back(text);
  }
  // A file that cannot be opened simply gives no lines, and the loop below would then pass on the
  // three statements above alone. This bound makes that case fail.
  ASSERT_GT(statements.size(), 60u);
  // The lengths run from 0 up to and including the full size, so the complete statement is tried
  // too. It must also give a code other than 0, because even a correct SELECT ends in 30541 here.
  for (const std::string& text : statements)
    for (std::size_t n = 0; n <= text.size(); ++n) EXPECT_NE(run_code(text.substr(0, n)), 0) << text.substr(0, n);
  EXPECT_EQ(StatementParseNesting(), 0);
}

TEST_F(SqlStatement, FuzzCorpusReplays) {
  const std::filesystem::path dir = nelvo::testing::source_dir() / "tests/fuzz/sql/statement_corpus";
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    // The extra parentheses around the first iterator keep this from being read as the declaration
    // of a function named bytes.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fuzz_statement(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    ++files;
  }
  // The replay checks no results of its own: it passes when each input returns normally. The file
  // count guards against a nearly empty corpus directory passing unnoticed.
  EXPECT_GT(files, 5);
}

// --- lock retries ---------------------------------------------------------------------------

TEST_F(SqlStatement, SharedLocksRetryOnTheDrivenClock) {
  core::ScopedManualClock clock;
  int tries = 0, releases = 0;
  // The third try succeeds. Each of the two failed tries is followed by one release and a wait of
  // 100 ms, which makes 2 releases and 200 ms on the manual clock.
  LockTablesWithRetries([&] { return ++tries == 3; }, [&] { return ++releases > 0; });
  EXPECT_EQ(tries, 3);
  EXPECT_EQ(releases, 2);
  EXPECT_EQ(clock->slept_ms(), 200u);

  tries = 0;
  // The lock callback can't return true here, so the retries run out: 900 tries at 100 ms each
  // make 90000 ms, which means the last failed try waits too. The clock is not reset between the
  // parts, hence the 200 added in the check.
  EXPECT_EQ(statement_code([&] { LockTablesWithRetries([&] { return ++tries < 0; }, [] { return true; }); }), 20225);
  EXPECT_EQ(tries, 900);
  EXPECT_EQ(clock->slept_ms(), 200u + 90000u);

  // A release that reports failure ends the retries with its own code, 20226, and not with the
  // 20225 of a lock that could not be had.
  EXPECT_EQ(statement_code([] { LockTablesWithRetries([] { return false; }, [] { return false; }); }), 20226);
}

// --- processor and query with a statement class of the test -----------------------------------

// Records what the statement saw; DELETE stands for it in these tests.
struct Recorder {
  // One entry for each Execute that got past the failure check, holding the statement's tokens in
  // reading order.
  std::vector<std::vector<TToken>> runs;
  std::int32_t rows = 3;
  std::shared_ptr<MemTable> result;  // a result cursor over it when set
  // Compared with the number of runs recorded so far, so it counts from 0: a value of 1 makes the
  // second command fail. The default of -1 matches no run.
  int fail_on_run = -1;
};
// Global because the processor creates the statements through the registered factory, so a test
// has no other way to reach them. The SqlQuery fixture resets it before and after each test.
Recorder g_recorder;

class RecordingStatement : public TVFSSQLCommand {
 public:
  // Parse is virtual, but a call from this constructor reaches the version in this class, so the
  // tokens are already collected when the factory returns the statement.
  RecordingStatement(TVFSLexer* lexer, TVFSQuery* query) : TVFSSQLCommand(lexer, query) { Parse(); }
  void Parse() override {
    ReadCurrentToken();
    while (!AtEnd()) {
      m_tokens.push_back(CurrentToken);
      ReadNextToken();
    }
  }
  void Execute(TVFSQuery*, bool, bool, bool* read_only, TVFSAO*, TVFSCursor*) override {
    // Raised before the run is recorded, so a failed command leaves no entry. The count stays the
    // same, and a further run would fail as well until the recorder is changed.
    if (static_cast<int>(g_recorder.runs.size()) == g_recorder.fail_on_run) Raise(20225, "Table is locked");
    g_recorder.runs.push_back(m_tokens);
    RowsAffected = g_recorder.rows;
    if (g_recorder.result) {
      m_cursor = std::make_unique<TableCursor>(g_recorder.result);
      m_cursor->Open({}, {}, {});
      *read_only = true;
    }
  }
  // Null unless Execute found a result table in the recorder. The statement owns the cursor, so
  // the pointer is good only as long as the statement lives.
  TVFSCursor* GetResultCursor() override { return m_cursor.get(); }

 private:
  std::vector<TToken> m_tokens;
  std::unique_ptr<TableCursor> m_cursor;
};

class SqlQuery : public SqlStatement {
 protected:
  SqlQuery() {
    g_recorder = Recorder{};
    // The factory takes the place of the Delete statement class for the length of one test. The
    // destructor registers an empty function again, so tests on the plain fixture don't get the
    // recorder.
    RegisterStatementClass(TVFSStatementKind::Delete, [](TVFSLexer* l, TVFSQuery* q) {
      return std::make_unique<RecordingStatement>(l, q);
    });
  }
  ~SqlQuery() override {
    RegisterStatementClass(TVFSStatementKind::Delete, {});
    g_recorder = Recorder{};
  }
  // As a member it is built before the constructor body runs and destroyed after the destructor
  // body, so the engine is up during both changes of the registration.
  testing::EngineScope engine;
};

// Rows get the IDs 1 to rows, in that order, and 0 gives an empty table. The master and detail
// test relies on that order when it moves from row to row.
std::shared_ptr<MemTable> numbers(int rows) {
  auto t = std::make_shared<MemTable>();
  t->add("ID", aft::Integer);
  for (int i = 1; i <= rows; ++i) {
    TableDataSet ds(t);
    ds.Open();
    ds.Append();
    ds.FieldByName("ID").SetAsInteger(i);
    ds.Post();
  }
  return t;
}

TEST_F(SqlQuery, ProcessorRunsCommandsInOrderAndAddsTheirRows) {
  TVFSSQLProcessor p(nullptr);
  p.SetSQL(u"DELETE FROM a;; DELETE FROM b;");
  p.Execute();
  // Two commands ran with 3 rows each. The empty command between the two semicolons is skipped: it
  // neither counts as a run nor raises an error.
  EXPECT_EQ(p.RowsAffected, 6);
  ASSERT_EQ(g_recorder.runs.size(), 2u);
  // Index 2 is the third token of the second command: DELETE, FROM, b.
  EXPECT_EQ(g_recorder.runs[1][2].Text, u"b");
  // A failing command leaves the earlier ones done; a lexical error anywhere
  // runs nothing.
  g_recorder = Recorder{};
  // Command b is the second run and fails, so a stays recorded and c is not started. The reset
  // below also puts fail_on_run back to -1, which leaves the open quote as the one cause of the
  // next error.
  g_recorder.fail_on_run = 1;
  p.SetSQL(u"DELETE FROM a; DELETE FROM b; DELETE FROM c");
  EXPECT_EQ(statement_code([&] { p.Execute(); }), 20225);
  EXPECT_EQ(g_recorder.runs.size(), 1u);
  g_recorder = Recorder{};
  p.SetSQL(u"DELETE FROM a; DELETE FROM 'b");
  EXPECT_EQ(statement_code([&] { p.Execute(); }), 30061);
  EXPECT_TRUE(g_recorder.runs.empty());
}

TEST_F(SqlQuery, PrepareAndRunErrors) {
  TVFSQuery q;
  q.SetDatabaseName("MEMORY");
  EXPECT_EQ(q.RowsAffected(), -1);
  EXPECT_EQ(statement_code([&] { q.ExecSQL(); }), 20034);  // no lines
  q.SetSQL({""});
  EXPECT_EQ(statement_code([&] { q.ExecSQL(); }), 30142);
  EXPECT_FALSE(q.Prepared());
  q.SetSQL({" "});
  EXPECT_EQ(statement_code([&] { q.Open(); }), 30145);  // the processor's, not 30142
  EXPECT_FALSE(q.Active());
  EXPECT_EQ(q.DatabaseUse, 0);
}

TEST_F(SqlQuery, ParametersFromTheTextKeepTheirValues) {
  TVFSQuery q;
  q.SetSQLText("DELETE FROM t WHERE id = :id AND note = \":\"\nAND k = :Key");
  // The colon inside the quotes is no parameter, so id and Key are the two found. When the text
  // changes, a parameter of the same name keeps its value, and one that no longer occurs is
  // dropped.
  ASSERT_EQ(q.Params().Count(), 2);
  EXPECT_EQ(q.Params()[0].Name, "id");
  q.Params().ParamByName("id").Value.SetAsInteger(7);
  q.SetSQLText("DELETE FROM u WHERE id = :id");
  ASSERT_EQ(q.Params().Count(), 1);
  EXPECT_EQ(q.Params()[0].Value.GetAsInteger(), 7);
  // With ParamCheck off, a new text leaves the list alone: it still holds id, although the text
  // now asks for other.
  q.ParamCheck = false;
  q.SetSQLText("DELETE FROM u WHERE x = :other");
  ASSERT_EQ(q.Params().Count(), 1);
  EXPECT_EQ(q.Params()[0].Name, "id");
}

TEST_F(SqlQuery, ParameterValuesAreOnlyValues) {
  TVFSQuery q;
  q.SetDatabaseName("MEMORY");
  q.SetSQLText("DELETE FROM t WHERE name = :name AND n = :n AND z = :z");
  const std::string hostile = "x'; DROP TABLE t; SELECT * FROM u WHERE 'a' = 'a";
  q.Params().ParamByName("name").Value.SetAsString(hostile);
  q.Params().ParamByName("n").DataType = ftInteger;
  q.Params().ParamByName("n").Value.SetAsLargeInt(42);
  q.Params().ParamByName("z").DataType = ftInteger;  // NULL of a type
  q.ExecSQL();
  EXPECT_EQ(q.RowsAffected(), 3);
  ASSERT_EQ(g_recorder.runs.size(), 1u);  // one command: the ";" stayed inside the value
  std::vector<const TToken*> params;
  for (const TToken& t : g_recorder.runs[0])
    if (t.TokenType == tktParameter) params.push_back(&t);
  ASSERT_EQ(params.size(), 3u);
  EXPECT_EQ(params[0]->ParamValue->GetAsString(), hostile);
  EXPECT_EQ(params[1]->ParamValue->DataType(), 7);  // converted to INTEGER
  EXPECT_EQ(params[1]->ParamValue->GetAsInteger(), 42);
  EXPECT_TRUE(params[2]->ParamValue->IsNull());
  EXPECT_EQ(params[2]->ParamValue->DataType(), 7);
  // "?" markers take the parameters by position.
  q.SetSQLText("DELETE FROM t WHERE a = ? AND b = ?");
  // The names first and second stand nowhere in the text. The first marker gets 2.5 and the second
  // "b" purely by the order of the list.
  q.Params().CreateParam(ftFloat, "first", ptInput).Value.SetAsDouble(2.5);
  q.Params().CreateParam(ftString, "second", ptInput).Value.SetAsString("b");
  q.ExecSQL();
  std::vector<const TToken*> marks;
  for (const TToken& t : g_recorder.runs.back())
    if (t.TokenType == tktParameter) marks.push_back(&t);
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_EQ(marks[0]->ParamValue->GetAsDouble(), 2.5);
  EXPECT_EQ(marks[1]->ParamValue->GetAsString(), "b");
}

TEST_F(SqlQuery, OpenShowsTheResultCursorAndRowsAffectedIsMinusOne) {
  g_recorder.result = numbers(3);
  TVFSQuery q;
  q.SetDatabaseName("MEMORY");
  q.SetSQLText("DELETE FROM t");
  q.Open();
  EXPECT_EQ(q.RecordCount(), 3);
  EXPECT_TRUE(q.ReadOnly);
  // The recorder reports 3 rows for the statement, but a query opened on a result cursor shows -1.
  // ReadOnly comes from the flag that the statement sets in Execute.
  EXPECT_EQ(q.RowsAffected(), -1);
  EXPECT_EQ(statement_code([&] { q.Prepare(); }), 30141);
  q.Close();
  EXPECT_FALSE(q.Prepared());
  EXPECT_EQ(q.DatabaseUse, 0);
}

// A query that closes (and so unprepares) and opens again with the same text
// reuses the text it split, but every run sees exactly what a new query
// with the same parameters sees: new values, new types, NULLs, a parameter
// gone (30358), another text; and RowsAffected starts again.
TEST_F(SqlQuery, ReopeningWithTheSameTextSeesWhatANewQuerySees) {
  g_recorder.result = numbers(2);
  struct Step {
    const char* text;
    std::function<void(TParams&)> set;
  };
  const std::vector<Step> steps = {
      {"DELETE FROM t WHERE a = :a AND b = :b", [](TParams& p) {
         p.ParamByName("a").Value.SetAsInteger(1);
         p.ParamByName("b").Value.SetAsString("x';y");
       }},
      {"DELETE FROM t WHERE a = :a AND b = :b", [](TParams& p) {
         p.ParamByName("a").Value.SetAsInteger(2);
         p.ParamByName("b").Value.SetAsString("z");
       }},
      {"DELETE FROM t WHERE a = :a AND b = :b", [](TParams& p) {
         // The old value is cleared before one of another type is set. For b, just a type is given
         // after the clearing, which makes it a NULL of type INTEGER.
         p.ParamByName("a").Value.Clear(0);
         p.ParamByName("a").Value.SetAsString("three");
         p.ParamByName("b").Value.Clear(0);
         p.ParamByName("b").DataType = ftInteger;
       }},
      {"DELETE FROM t WHERE a = :a AND b = :b", [](TParams& p) {
         p.ParamByName("a").Value.Clear(0);
         p.ParamByName("a").Value.SetAsDouble(4.5);
         p.ParamByName("b").Value.Clear(0);
         p.ParamByName("b").Value.SetAsInteger(4);
       }},
      {"DELETE FROM t WHERE a = :a AND b = :b", [](TParams& p) { p.Clear(); }},
      {"DELETE FROM t WHERE a = :a AND b = :b", [](TParams& p) {
         // Created in the order b, a, opposite to the text, so this step would show values bound
         // by position instead of by name.
         p.CreateParam(ftInteger, "b", ptInput).Value.SetAsInteger(6);
         p.CreateParam(ftInteger, "a", ptInput).Value.SetAsInteger(7);
       }},
      {"DELETE FROM u WHERE c = :a", [](TParams& p) { p.ParamByName("a").Value.SetAsInteger(8); }},
  };
  // What each run saw: the outcome, RowsAffected before and after, and the
  // statement's tokens with their values.
  auto script = [&](bool reuse_query) {
    std::vector<std::string> seen;
    g_recorder.runs.clear();
    auto keep = std::make_unique<TVFSQuery>();
    for (const Step& step : steps) {
      std::unique_ptr<TVFSQuery> fresh;
      TVFSQuery* q = keep.get();
      if (!reuse_query) {
        fresh = std::make_unique<TVFSQuery>();
        q = fresh.get();
        // The same parameter list as the kept query has at this step.
        q->SetDatabaseName("MEMORY");
        q->SetSQLText(step.text);
      }
      keep->SetDatabaseName("MEMORY");
      keep->SetSQLText(step.text);
      step.set(keep->Params());
      if (!reuse_query) {
        q->Params().Clear();
        for (std::int32_t i = 0; i < keep->Params().Count(); ++i) {
          TParam& p = q->Params().CreateParam(keep->Params()[i].DataType, keep->Params()[i].Name, ptInput);
          p.Value.Assign(keep->Params()[i].Value, true);
        }
      }
      std::string code = "0";
      try {
        q->Prepare();
        seen.push_back("prepared rows " + std::to_string(q->RowsAffected()));
        q->Open();
        seen.push_back("count " + std::to_string(q->RecordCount()));
        q->Close();
      } catch (const std::exception& e) {
        code = e.what();
      }
      seen.push_back("code " + code + " prepared " + std::to_string(q->Prepared()));
      // A step that failed recorded no run, so runs.back() would show the tokens of an earlier
      // step. Parameters are written as name=value/type, for example a=8/7 for the last step.
      if (code == "0" && !g_recorder.runs.empty()) {
        std::string tokens;
        for (const TToken& t : g_recorder.runs.back()) {
          tokens += wide_to_ansi(t.Text);
          if (t.TokenType == tktParameter) {
            tokens += t.ParamValue->IsNull() ? std::string("=NULL") : "=" + t.ParamValue->GetAsString();
            tokens += "/" + std::to_string(t.ParamValue->DataType());
          }
          tokens += " ";
        }
        seen.push_back(tokens);
      }
    }
    return seen;
  };
  const std::vector<std::string> fresh = script(false);
  const std::vector<std::string> kept = script(true);
  EXPECT_EQ(kept, fresh);
  // Equal lists alone would not prove much, since both scripts could fail in the same way. Exactly
  // one step, the one with its parameters cleared, may give 30358, and the last step's tokens must
  // be there with their value.
  EXPECT_EQ(std::count_if(fresh.begin(), fresh.end(),
                          [](const std::string& line) { return line.find("30358") != std::string::npos; }),
            1);
  EXPECT_NE(std::find(fresh.begin(), fresh.end(), "DELETE FROM u WHERE c = a=8/7 "), fresh.end());
}

TEST_F(SqlQuery, ProviderMembers) {
  TVFSQuery q;
  q.SetDatabaseName("MEMORY");
  EXPECT_EQ(q.PSGetQuoteChar(), "`");
  EXPECT_TRUE(q.PSIsSQLBased());
  EXPECT_TRUE(q.PSIsSQLSupported());
  EXPECT_FALSE(q.PSInTransaction());
  // Ending a transaction that is not there fails and still lets go of the
  // database.
  EXPECT_EQ(statement_code([&] { q.PSEndTransaction(true); }), 20229);
  EXPECT_EQ(q.DatabaseUse, 0);
  q.PSStartTransaction();
  // An open transaction holds the database through one bit of DatabaseUse, and ending it clears
  // that bit again.
  EXPECT_EQ(q.DatabaseUse, 1 << 10);
  q.PSEndTransaction(false);
  EXPECT_EQ(q.DatabaseUse, 0);
  // A statement through a temporary query: the rows it touched.
  TParams params;
  EXPECT_EQ(q.PSExecuteStatement("DELETE FROM t", params), 3);
  // The made-up pointer is not followed. It is there to show that the call itself stores null when
  // the statement gives no result.
  TVFSDataSet* result = reinterpret_cast<TVFSDataSet*>(1);
  EXPECT_EQ(q.PSExecuteStatement("DELETE FROM t", params, result), 3);
  EXPECT_EQ(result, nullptr);
  // Two statements have run by now, so the number of runs is the index of the next one, and that
  // one fails.
  g_recorder.fail_on_run = static_cast<int>(g_recorder.runs.size());
  EXPECT_EQ(statement_code([&] { q.PSExecuteStatement("DELETE FROM t", params); }), 20225);
  // Updates go to the handler, which decides.
  EXPECT_FALSE(q.PSUpdateRecord(ukModify, nullptr));
  q.OnUpdateRecord = [](TDataSet*, TUpdateKind, TUpdateAction& action) { action = uaApplied; };
  EXPECT_TRUE(q.PSUpdateRecord(ukModify, nullptr));
}

TEST_F(SqlQuery, DetailFollowsItsMasterOutsideTheSetKeyState) {
  auto master_rows = numbers(3);
  TableDataSet master(master_rows);
  master.Open();
  g_recorder.result = numbers(1);
  TVFSQuery detail;
  detail.SetDatabaseName("MEMORY");
  detail.SetSQLText("DELETE FROM t WHERE id = :ID");
  detail.SetMasterDataSet(&master);
  // A query can't be its own master, since each run of it would then call for another one.
  EXPECT_THROW(detail.SetMasterDataSet(&detail), EDatabaseError);
  detail.Open();
  // Reads the parameter of the latest run, or -1 when that run had none. At least one run has to
  // be recorded before it is called.
  auto last_id = [] {
    for (const TToken& t : g_recorder.runs.back())
      if (t.TokenType == tktParameter) return t.ParamValue->GetAsInteger();
    return -1;
  };
  ASSERT_EQ(g_recorder.runs.size(), 1u);
  EXPECT_EQ(last_id(), 1);
  master.Next();  // the master moves: the detail runs again with its values
  ASSERT_EQ(g_recorder.runs.size(), 2u);
  EXPECT_EQ(last_id(), 2);
  detail.MasterLink().RecordChanged(&master.FieldByName("ID"));  // one field: no move
  EXPECT_EQ(g_recorder.runs.size(), 2u);
  master.SetKeyState();
  detail.MasterLink().RecordChanged(nullptr);  // not while the master edits a key
  EXPECT_EQ(g_recorder.runs.size(), 2u);
  // Cancel takes the master out of the key state, so the Next after it counts as a move again and
  // the detail runs with ID 3.
  master.Cancel();
  master.Next();
  EXPECT_EQ(g_recorder.runs.size(), 3u);
  EXPECT_EQ(last_id(), 3);
  master.Close();  // a closed master gives no values: the detail stays as it is
  EXPECT_EQ(g_recorder.runs.size(), 3u);
  master.Open();
  // The master opens on its first row, so the detail runs a fourth time, with ID 1.
  EXPECT_EQ(g_recorder.runs.size(), 4u);
  EXPECT_EQ(last_id(), 1);
  std::vector<TField*> master_fields, detail_fields;
  detail.GetDetailLinkFields(master_fields, detail_fields);
  ASSERT_EQ(master_fields.size(), 1u);
  EXPECT_EQ(detail_fields.size(), 1u);
}

}  // namespace
}  // namespace nelvo::sql
