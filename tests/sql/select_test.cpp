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

// Runs SQL texts through TVFSQuery against a database file and compares the rows, as texts, or the
// error codes with fixed expectations. The first fixture fills the table people; its rows() helper
// opens a new query per call, applies the fixture's params and leaves the read-only state and
// affected count behind for the test to check. Tests that need other data make their own tables
// first. The second fixture creates two tables and adds up or counts what three constant queries
// return. Where two ways of running a statement must agree, the tests compare their results with
// each other.
class SqlSelect : public testing::TableFile {
 protected:
  // The expectations below rest on these rows: IDs 1 to 20, V half of ID, NAME "name " plus the ID
  // but NULL for 7 and 14.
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
    // The values must be set between giving the text and opening the query. They are applied to
    // each later call too, until the test clears params.
    for (auto& [name, value] : params) q.Params().ParamByName(name).Value.SetAsInteger(value);
    q.Open();
    std::vector<std::string> out = testing::query_rows(q);
    // Taken while the query is still open, because q ends with this call.
    last_read_only = q.ReadOnly;
    last_rows_affected = q.RowsAffected();
    return out;
  }
  // The result is 0 when the statement runs without an error, so an expected code also proves that
  // it failed.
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
  // The next texts have no :lo, and rows() would still look that parameter up.
  params.clear();
  EXPECT_EQ(rows("SELECT ID FROM people WHERE NAME IS NULL ORDER BY 1"), (Rows{"7", "14"}));
  // The first number is how many rows to return, the second the one-based row to start at: two
  // rows from the third on are IDs 3 and 4.
  EXPECT_EQ(rows("SELECT TOP 2, 3 ID FROM people ORDER BY ID"), (Rows{"3", "4"}));
}

// The same kind of one-table SELECT is read-only when RequestLive is off, as the test above
// checks; here it has to stay writable.
TEST_F(SqlSelect, LiveResultIsTheStoredTable) {
  EXPECT_EQ(rows("SELECT * FROM people WHERE ID = 3", true).size(), 1u);
  EXPECT_FALSE(last_read_only);
}

TEST_F(SqlSelect, SetOperationsAndDerivedTables) {
  // ID 1 comes from both sides and must appear once: {1, 2} and {1, 19, 20} give four rows.
  EXPECT_EQ(rows("SELECT ID FROM people WHERE ID <= 2 UNION SELECT ID FROM people WHERE ID >= 19 OR ID = 1 "
                 "ORDER BY ID"),
            (Rows{"1", "2", "19", "20"}));
  EXPECT_EQ(rows("SELECT ID FROM people WHERE ID <= 3 INTERSECT SELECT ID FROM people WHERE ID >= 2 ORDER BY 1"),
            (Rows{"2", "3"}));
  EXPECT_EQ(rows("SELECT ID FROM people WHERE ID <= 3 EXCEPT SELECT ID FROM people WHERE ID = 2 ORDER BY 1"),
            (Rows{"1", "3"}));
  // The inner query leaves IDs 1 to 3 and the outer condition drops 1, so both conditions have to
  // take effect.
  EXPECT_EQ(rows("SELECT ID FROM (SELECT ID, V FROM people WHERE ID < 4) d WHERE ID > 1 ORDER BY ID"),
            (Rows{"2", "3"}));
}

TEST_F(SqlSelect, SubqueriesOfEveryKind) {
  EXPECT_EQ(rows("SELECT ID FROM people WHERE ID = (SELECT ID FROM people WHERE ID = 4)"), (Rows{"4"}));
  EXPECT_EQ(rows("SELECT ID FROM people WHERE ID IN (SELECT ID FROM people WHERE ID < 3) ORDER BY ID"),
            (Rows{"1", "2"}));
  EXPECT_EQ(rows("SELECT ID FROM people WHERE EXISTS (SELECT ID FROM people WHERE ID = 99)"), (Rows{}));
  EXPECT_EQ(rows("SELECT ID FROM people WHERE ID < 3 AND EXISTS ((SELECT ID FROM people WHERE ID = 4)) ORDER BY ID"),
            (Rows{"1", "2"}));
  // The subquery yields 1 to 18, so an ID must exceed 18 to be greater than each of them.
  EXPECT_EQ(rows("SELECT ID FROM people WHERE ID > ALL (SELECT ID FROM people WHERE ID < 19) ORDER BY ID"),
            (Rows{"19", "20"}));
  // ALL over no rows is true, which leaves ID < 2 to decide; ANY over no rows is false and returns
  // nothing.
  EXPECT_EQ(rows("SELECT ID FROM people WHERE ID > ALL (SELECT ID FROM people WHERE ID > 99) AND ID < 2"),
            (Rows{"1"}));
  EXPECT_EQ(rows("SELECT ID FROM people WHERE ID > ANY (SELECT ID FROM people WHERE ID > 99)"), (Rows{}));
  // As a comparison operand a subquery must give one row of one column; too many rows, no row and
  // two columns each have their own code.
  EXPECT_EQ(code("SELECT ID FROM people WHERE ID = (SELECT ID FROM people)"), 20247);
  EXPECT_EQ(code("SELECT ID FROM people WHERE ID = (SELECT ID FROM people WHERE ID = 99)"), 20249);
  EXPECT_EQ(code("SELECT ID FROM people WHERE ID = (SELECT ID, V FROM people WHERE ID = 1)"), 20246);
  // In the select list no row gives NULL and several the first row's value;
  // the same subquery as a comparison operand still needs exactly one row.
  EXPECT_EQ(rows("SELECT ID, (SELECT ID FROM people WHERE ID > 18), (SELECT ID FROM people WHERE ID > 99) "
                 "FROM people WHERE ID = 1"),
            (Rows{"1|19|-"}));
  EXPECT_EQ(code("SELECT (SELECT ID FROM people WHERE ID > 18) FROM people "
                 "WHERE ID = (SELECT ID FROM people WHERE ID > 18)"),
            20247);
  // Inside an arithmetic expression several rows are accepted as in the select list: the subquery
  // finds 19 and 20, the first is used, and 19 + 0 matches one ID.
  EXPECT_EQ(rows("SELECT ID FROM people WHERE (SELECT ID FROM people WHERE ID > 18) + 0 = ID"), (Rows{"19"}));
}

TEST_F(SqlSelect, OrderByErrorsAndInto) {
  // The position is beyond the two selected columns. The unknown names that follow give a
  // different code depending on the clause they stand in.
  EXPECT_EQ(code("SELECT ID, V FROM people ORDER BY 9"), 20243);
  EXPECT_EQ(code("SELECT ID FROM people ORDER BY nothing"), 30195);
  EXPECT_EQ(code("SELECT ID FROM nothing"), 10303);
  EXPECT_EQ(code("SELECT ID FROM people WHERE nothing = 1"), 30144);
  // The join condition uses the alias c, which no table in the statement has.
  EXPECT_EQ(code("SELECT a.ID FROM people a JOIN people b ON a.ID = c.ID"), 20270);
  EXPECT_EQ(code("SELECT NAME, COUNT(*) FROM people GROUP BY NAME HAVING nothing > 1"), 20244);
  // INTO is refused in a member of a set operation; the derived table below gets the same kind of
  // rows stored.
  EXPECT_EQ(code("SELECT ID INTO x FROM people UNION SELECT ID FROM people"), 20272);
  // INTO through a derived table is the way for a set operation.
  rows("SELECT * INTO both FROM (SELECT ID FROM people WHERE ID < 3 UNION SELECT ID FROM people WHERE ID > 19) d");
  EXPECT_EQ(rows("SELECT ID FROM both ORDER BY ID"), (Rows{"1", "2", "20"}));
  // The query that writes m is gone when rows() returns, so the read below shows that the
  // in-memory table outlives it and can be reached from another query.
  rows("SELECT * INTO MEMORY m FROM people WHERE ID = 5");
  {
    TVFSQuery q;
    q.SetDatabaseName("main");
    q.SetSQLText("SELECT ID, NAME FROM MEMORY m");
    q.Open();
    EXPECT_EQ(q.RecordCount(), 1);
  }
  rows("SELECT ID, NAME INTO copy FROM people WHERE ID < 4");
  EXPECT_EQ(rows("SELECT * FROM copy ORDER BY ID"), (Rows{"1|name 1", "2|name 2", "3|name 3"}));
}

// A SELECT can name a table in a database file the session has not opened, with the password in
// the statement. The inner block matters: t and then other are destroyed at its end, before the
// file is opened by its name.
TEST_F(SqlSelect, TableOfAnotherFileWithItsPassword) {
  {
    TVFSDatabase other;
    other.SetDatabaseName("other");
    other.SetDatabaseFileName(file("other.vfs"));
    other.SetPassword("s3cret-Pw");
    other.CreateDatabase();
    other.Open();
    auto t = table("far", "other");
    t->AdvFieldDefs.Add("X", aft::Integer, 0, false);
    t->CreateTable();
    t->Open();
    t->Append();
    t->FieldByName("X").SetAsInteger(42);
    t->Post();
    t->Close();
  }
  const std::string name = "'" + file("other.vfs") + "'";
  EXPECT_EQ(rows("SELECT X FROM " + name + ".far PASSWORD 's3cret-Pw'"), (Rows{"42"}));
  // The right password has just worked on this file, so the failure also shows that the earlier
  // success does not let a wrong one through. The message may contain neither password, since
  // error texts can end up in logs.
  const std::string error = testing::error_text([&] { rows("SELECT X FROM " + name + ".far PASSWORD 'wrong-Pw'"); });
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(error.find("wrong-Pw"), std::string::npos) << error;
  EXPECT_EQ(error.find("s3cret-Pw"), std::string::npos) << error;
}

TEST_F(SqlSelect, QuantifiedSomeFindsEqualRows) {
  EXPECT_EQ(rows("SELECT ID FROM people WHERE ID = SOME (SELECT ID FROM people WHERE ID < 3) ORDER BY ID"), (Rows{"1", "2"}));
  // V differs in each row, so the values of IDs 1 and 2, which are 0.5 and 1, lead back to just
  // these two rows. The next statement compares with a computed value instead of a stored column.
  EXPECT_EQ(rows("SELECT ID FROM people WHERE V = SOME (SELECT V FROM people WHERE ID < 3) ORDER BY ID"), (Rows{"1", "2"}));
  EXPECT_EQ(rows("SELECT ID FROM people WHERE ID = SOME (SELECT ID / 1 FROM people WHERE ID < 3) ORDER BY ID"), (Rows{"1", "2"}));
}
TEST_F(SqlSelect, DistinctOverUnsortedRowsAndNulls) {
  auto live = rows("SELECT DISTINCT V FROM people WHERE ID < 4", true);
  auto copy = rows("SELECT DISTINCT V FROM people WHERE ID < 4", false);
  EXPECT_EQ(live.size(), 3u);
  EXPECT_EQ(copy.size(), 3u);
  // IDs 7 and 14 both have a NULL name, and DISTINCT treats the two NULLs as equal: one NULL row
  // and "name 1" remain.
  auto live2 = rows("SELECT DISTINCT NAME FROM people WHERE ID IN (7, 14, 1)", true);
  auto copy2 = rows("SELECT DISTINCT NAME FROM people WHERE ID IN (7, 14, 1)", false);
  EXPECT_EQ(live2.size(), 2u);
  EXPECT_EQ(copy2.size(), 2u);
  {
    auto t = table("np");
    t->AdvFieldDefs.Add("A", aft::Integer, 0, false);
    t->CreateTable();
    t->Open();
    // Equal values are kept apart on purpose: dropping only neighbouring duplicates would leave
    // all five rows instead of three.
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
  // The quotient is 1 in each row, so duplicates have to be found on the computed value. No ID is
  // 0, so nothing divides by zero.
  EXPECT_EQ(rows("SELECT DISTINCT ID / ID FROM people", false).size(), 1u);
}

// LIKE reads a wide text in place out of the record buffer, where a
// WIDEVARCHAR column may start at an odd byte (the sanitizer build stops on
// a misaligned read). Each pattern runs as written (a prefix pattern
// becomes a comparison) and with an ESCAPE clause, which leaves every
// pattern to the matcher; the column also serves as the pattern.
TEST_F(SqlSelect, LikeReadsWideTextsAtOddAndEvenAddresses) {
  const struct {
    const char* name;
    const char* columns;
    int v_offset_parity;
  } tables[] = {
      {"wo", "(ID INTEGER, V WIDEVARCHAR(12))", 1},           // the NULL flags, then 4 bytes
      {"we", "(ID INTEGER, P BYTE, V WIDEVARCHAR(12))", 0},  // ... and 1 more
  };
  // The underscore stands for exactly one character: a_c takes abc, aXc and the literal a_c, but
  // neither ac nor abbc. Row 6 is NULL and matches no pattern.
  const struct {
    const char* pattern;
    Rows want;
  } cases[] = {
      {"%b%", {"1", "2", "5", "7"}},
      {"a_c", {"1", "3", "8"}},
      {"a%", {"1", "3", "4", "5", "8"}},
  };
  const auto ids = [](const std::string& sql) { return testing::run_sql_in("", "main", sql, true); };
  const auto exec = [](const std::string& sql) { testing::run_sql_in("", "main", sql, false); };
  for (const auto& t : tables) {
    SCOPED_TRACE(t.name);
    exec(std::string("CREATE TABLE ") + t.name + " " + t.columns);
    // Naming the columns lets one INSERT serve both tables; P stays NULL in the second.
    exec(std::string("INSERT INTO ") + t.name +
         " (ID, V) VALUES (1, 'abc'), (2, 'xbz'), (3, 'aXc'), (4, 'ac'), (5, 'abbc'), (6, NULL), (7, 'b'), (8, 'a_c')");
    {
      auto stored = table(t.name);
      stored->Open();
      const TVFSFieldDef* v = stored->Cursor->FieldDefs.FindByName("V");
      ASSERT_NE(v, nullptr);
      // Checks the layout the test depends on. If the record format moved V, both tables could end
      // up with the same alignment and one of the two cases would go untested without notice.
      EXPECT_EQ(v->MemoryOffset % 2, t.v_offset_parity);
    }
    const std::string select = std::string("SELECT ID FROM ") + t.name + " WHERE V LIKE ";
    for (const auto& c : cases) {
      SCOPED_TRACE(c.pattern);
      EXPECT_EQ(ids(select + "'" + c.pattern + "' ORDER BY ID"), c.want);
      // The escape character occurs in none of the patterns, so the clause must not change the
      // rows.
      EXPECT_EQ(ids(select + "'" + c.pattern + "' ESCAPE '!' ORDER BY ID"), c.want);
    }
    // Here the column supplies the pattern: row 1 equals the text, and in row 8 the underscore
    // matches the b.
    EXPECT_EQ(ids(std::string("SELECT ID FROM ") + t.name + " WHERE 'abc' LIKE V ORDER BY ID"), (Rows{"1", "8"}));
  }
}

// A join whose pairs nothing else looks at is put together straight from its
// inputs' kept fields; one with a condition on the pair reads every pair
// through the inputs. A condition that holds for every pair must not change
// a row or the order of the rows, in every join kind, over NULL keys, equal
// keys, NULL values, texts and numbers.
TEST_F(SqlSelect, JoinRowsTheSameWithOrWithoutAConditionOnThePair) {
  // The seed shifts which keys are NULL and how the others repeat. With seed 3, row 1 gets (1 * 3)
  // % 7 - 2 = 1 and row 2 gets NULL because 2 + 3 is divisible by 5. Keys run from -2 to 4, so
  // many rows share one. ID and W are set in each row and not negative, which the conditions below
  // rely on.
  auto make = [&](const std::string& name, int n, int seed) {
    auto t = table(name);
    t->AdvFieldDefs.Add("ID", aft::Integer, 0, false);
    t->AdvFieldDefs.Add("K", aft::Integer, 0, false);
    t->AdvFieldDefs.Add("S", aft::String, 12, false);
    t->AdvFieldDefs.Add("F", aft::Float, 0, false);
    t->AdvFieldDefs.Add("W", aft::SmallInt, 0, false);
    t->CreateTable();
    t->Open();
    for (int i = 0; i < n; ++i) {
      t->Append();
      t->FieldByName("ID").SetAsInteger(i);
      if ((i + seed) % 5) t->FieldByName("K").SetAsInteger((i * seed) % 7 - 2);
      if (i % 3) t->FieldByName("S").SetAsString(name + std::to_string(i));
      if (i % 4) t->FieldByName("F").SetAsFloat(i * 1.25);
      t->FieldByName("W").SetAsInteger(i % 11);
      t->Post();
    }
    t->Close();
  };
  make("ja", 40, 3);
  make("jb", 33, 5);
  const std::string columns = "SELECT a.ID, b.ID, a.K, b.S, a.F, b.W, a.S, b.F FROM ja a ";
  for (const std::string kind : {"JOIN", "LEFT JOIN", "RIGHT JOIN", "FULL JOIN"}) {
    SCOPED_TRACE(kind);
    const bool inner = kind == "JOIN";
    const Rows direct = rows(columns + kind + " jb b ON a.K = b.K");
    // Neither added condition can fail for a real pair, as IDs and W start at 0. An outer join has
    // it in ON, because in WHERE it would be NULL for a row without a partner and drop that row.
    const Rows through = inner ? rows(columns + kind + " jb b ON a.K = b.K WHERE a.ID + b.ID > -1")
                               : rows(columns + kind + " jb b ON a.K = b.K AND a.W > -1");
    // Two empty results would also be equal and prove nothing.
    EXPECT_FALSE(direct.empty());
    // Without an ORDER BY this compares the order of the rows as well, not just their content.
    EXPECT_EQ(direct, through);
  }
  // An empty input, and inputs of one row.
  make("je", 0, 1);
  // Its one row has the key 0 - 2 = -2. A NULL key would match nothing, and the self-join below
  // would return no row.
  make("j1", 1, 1);
  EXPECT_EQ(rows("SELECT a.ID, e.ID FROM ja a JOIN je e ON a.K = e.K"), Rows{});
  // With no partner to find, each of the 40 left rows comes out once.
  EXPECT_EQ(rows("SELECT a.ID, e.ID FROM ja a LEFT JOIN je e ON a.K = e.K").size(), 40u);
  EXPECT_EQ(rows("SELECT e.ID, o.ID FROM je e FULL JOIN j1 o ON e.K = o.K"), (Rows{"-|0"}));
  EXPECT_EQ(rows("SELECT o.ID, p.ID FROM j1 o JOIN j1 p ON o.K = p.K"), (Rows{"0|0"}));
  // Rows kept and stored in ORDER BY order.
  EXPECT_EQ(rows(columns + "FULL JOIN jb b ON a.K = b.K ORDER BY b.S DESC, a.ID"),
            rows(columns + "FULL JOIN jb b ON a.K = b.K AND a.W > -1 ORDER BY b.S DESC, a.ID"));
  // Swapped inputs (the right one smaller drives) and a key selected twice.
  EXPECT_EQ(rows("SELECT b.K, a.K, b.ID, a.ID FROM jb b JOIN ja a ON b.K = a.K"),
            rows("SELECT b.K, a.K, b.ID, a.ID FROM jb b JOIN ja a ON b.K = a.K WHERE a.ID + b.ID > -1"));
}
}  // namespace
}  // namespace nelvo::sql

namespace nelvo::sql {
namespace {

// The profile store's three queries on tables of its schema.
class SqlProfileQueries : public testing::TableFile {
 protected:
  // None of the fields is required, so whatever the add functions leave out is NULL.
  void SetUp() override {
    TableFile::SetUp();
    auto crypto = table("crypto");
    crypto->AdvFieldDefs.Add("algorithm", aft::Word, 0, false);
    crypto->AdvFieldDefs.Add("original", aft::String, 28, false);
    crypto->AdvFieldDefs.Add("crypto", aft::String, 28, false);
    crypto->AdvFieldDefs.Add("key", aft::String, 16, false);
    crypto->AdvFieldDefs.Add("encrypted", aft::Logical, 0, false);
    crypto->AdvFieldDefs.Add("size", aft::LargeInt, 0, false);
    crypto->AdvFieldDefs.Add("_upd_", aft::LargeInt, 0, false);
    crypto->AdvFieldDefs.Add("_del_", aft::LargeInt, 0, false);
    crypto->CreateTable();
    auto location = table("location");
    location->AdvFieldDefs.Add("location_id", aft::String, 20, false);
    location->AdvFieldDefs.Add("location_type", aft::String, 12, false);
    location->AdvFieldDefs.Add("desktop", aft::Logical, 0, false);
    location->AdvFieldDefs.Add("alias", aft::String, 32, false);
    location->AdvFieldDefs.Add("_upd_", aft::LargeInt, 0, false);
    location->AdvFieldDefs.Add("_del_", aft::LargeInt, 0, false);
    location->CreateTable();
  }
  void add_crypto(std::int64_t size, std::int64_t deleted) {
    auto t = table("crypto");
    t->Open();
    t->Append();
    t->FieldByName("algorithm").SetAsInteger(1);
    t->FieldByName("crypto").SetAsString("c" + std::to_string(size));
    t->FieldByName("size").SetAsLargeInt(size);
    // Has to be set even for a row that is not deleted: a NULL would not satisfy the _del_ = 0
    // test used on the location table.
    t->FieldByName("_del_").SetAsLargeInt(deleted);
    t->Post();
  }
  void add_location(const std::string& type, bool desktop, std::int64_t deleted) {
    auto t = table("location");
    t->Open();
    t->Append();
    // The counter gives each location of a test its own ID.
    t->FieldByName("location_id").SetAsString("L" + std::to_string(++m_locations));
    t->FieldByName("location_type").SetAsString(type);  // an empty text stays NULL
    TVFSVariant flag;
    flag.SetAsLogical(desktop ? -1 : 0);
    t->FieldByName("desktop").SetValue(flag);
    t->FieldByName("_del_").SetAsLargeInt(deleted);
    t->Post();
  }
  // Opens the text and adds up `field` over the rows (NULL counts 0), or
  // counts the rows whose `field` is not empty.
  std::int64_t sum(const std::string& sql, const std::string& field) {
    TVFSQuery q;
    q.SetDatabaseName("main");
    q.SetSQLText(sql);
    q.Open();
    std::int64_t total = 0;
    for (q.First(); !q.Eof(); q.Next()) total += q.FieldByName(field).IsNull() ? 0 : q.FieldByName(field).AsLargeInt();
    return total;
  }
  // With the field name left out each row counts; with one, rows where that field reads as an
  // empty text are skipped.
  std::int64_t count(const std::string& sql, const std::string& non_empty_field = "") {
    TVFSQuery q;
    q.SetDatabaseName("main");
    q.SetSQLText(sql);
    q.Open();
    std::int64_t n = 0;
    for (q.First(); !q.Eof(); q.Next())
      if (non_empty_field.empty() || !q.FieldByName(non_empty_field).AsString().empty()) ++n;
    return n;
  }
  // The table also has a column named crypto, so the qualifier in crypto.size has to be resolved
  // as the table.
  static constexpr const char* kTotal = "SELECT SUM(crypto.size) as total_encrypted FROM crypto;";
  // Excludes the same five type names that the next query accepts, so the two lists have to be
  // changed together. A NULL type satisfies neither query.
  static constexpr const char* kServers =
      "SELECT * FROM location WHERE location_type <> '' AND location_type NOT IN ('Win', 'Mac', 'Lin', 'iOS', "
      "'Android') AND _del_ = 0";
  static constexpr const char* kDesktops =
      "SELECT * FROM location WHERE location_type IN ('Win', 'Mac', 'Lin', 'iOS', 'Android') AND desktop = TRUE "
      "AND _del_ = 0";
  int m_locations = 0;
};

TEST_F(SqlProfileQueries, TotalsAndCounts) {
  EXPECT_EQ(sum(kTotal, "total_encrypted"), 0);  // an empty registry
  EXPECT_EQ(count(kServers, "location_type"), 0);
  EXPECT_EQ(count(kDesktops), 0);
  add_crypto(1000, 0);
  // Larger than 32 bits can hold, so the column, the sum and the reading of the result all have to
  // be 64 bits wide.
  add_crypto(5000000000LL, 0);
  add_crypto(7, 1765000000);  // deleted rows count too
  EXPECT_EQ(sum(kTotal, "total_encrypted"), 5000001007LL);
  add_location("Win", true, 0);
  add_location("Lin", true, 0);
  add_location("Mac", false, 0);
  add_location("Android", true, 1765000000);
  add_location("FTP", false, 0);
  add_location("WebDAV", true, 0);
  add_location("S3", false, 1765000000);
  add_location("", true, 0);
  // FTP and WebDAV count, whatever their desktop flag; S3 is marked deleted and the last row has
  // no type.
  EXPECT_EQ(count(kServers, "location_type"), 2);
  // Win and Lin remain: Mac lacks the desktop flag and Android is marked deleted.
  EXPECT_EQ(count(kDesktops), 2);
}

}  // namespace
}  // namespace nelvo::sql
