// INSERT, UPDATE, DELETE, the DDL statements and the transaction statements
// run as SQL text through the query data set on a real database file: the
// rows they touch, the definitions they leave, and their error codes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <functional>

#include "core/clock.h"
#include "sql/query.h"
#include "sql/sql_change.h"
#include "sql/sql_ddl.h"
#include "support/crash_mode.h"
#include "support/scoped_switch.h"
#include "table_support.h"
#include "vfs/disk_page_manager.h"
#include "vfs/index_manager.h"
#include "vfs/support/disk_check.h"

namespace nelvo::sql {
namespace {

using testing::error_code;
using testing::error_text;
using testing::outcome;
using Rows = std::vector<std::string>;

// Runs one statement in a named session and database (two connections of
// one shared file).
Rows run_in(const char* session, const char* database, const std::string& sql, bool select) {
  return testing::run_sql_in(session, database, sql, select);
}

class SqlChange : public testing::TableFile {
 protected:
  // Runs the text; the rows it touched.
  std::int32_t exec(const std::string& sql) {
    TVFSQuery q;
    q.SetDatabaseName("main");
    q.SetSQLText(sql);
    for (auto& [name, value] : params) q.Params().ParamByName(name).Value.SetAsInteger(value);
    q.ExecSQL();
    return q.RowsAffected();
  }
  // The statement's error code; for a row the engine refused (-8), the
  // engine's own code at the end of its text.
  std::int32_t code(const std::string& sql) {
    const std::int32_t c = error_code([&] { exec(sql); });
    if (c != -8) return c;
    const std::string text = error_text([&] { exec(sql); });
    const auto at = text.rfind("UID error: ");
    return at == std::string::npos ? c : std::stoi(text.substr(at + 11));
  }
  // The rows of a SELECT as "a|b" ("-" for NULL).
  Rows rows(const std::string& sql) {
    TVFSQuery q;
    q.SetDatabaseName("main");
    q.SetSQLText(sql);
    q.Open();
    return testing::query_rows(q);
  }
  std::vector<std::pair<std::string, int>> params;

  // One statement of a series; one written with a leading "!" must be
  // refused, and the series goes on after it.
  void step(const std::string& sql) {
    if (sql[0] != '!') {
      exec(sql);
      return;
    }
    if (code(sql.substr(1)) == 0) throw std::runtime_error("not refused: " + sql);
  }

  // Statements that commit on their own (no flush: a power cut may take the
  // last ones back) over the table `cut`, the power cut before each sync of
  // the series, in both orders a disk may keep: the file opens without
  // asking for repair, holds the rows after some prefix of the statements,
  // and passes the check.
  void cut_power_in_series(const std::vector<std::string>& statements);
};

TEST_F(SqlChange, InsertValuesRowsByPositionAndByName) {
  exec("CREATE TABLE t (a INTEGER, b VARCHAR(10), c FLOAT)");
  EXPECT_EQ(exec("INSERT INTO t VALUES (1, 'x', 1.5), (2, 'y', NULL)"), 2);
  EXPECT_EQ(exec("INSERT INTO t (c, a) VALUES (2.5, 3)"), 1);
  params = {{"v", 4}};
  EXPECT_EQ(exec("INSERT INTO t (a) VALUES (:v)"), 1);
  EXPECT_EQ(rows("SELECT a, b, c FROM t ORDER BY a"), (Rows{"1|x|1.5", "2|y|-", "3|-|2.5", "4|-|-"}));
  params.clear();
  // A memo takes a number as the bytes of its value, a text as the text.
  exec("CREATE TABLE m (a INTEGER, n MEMO)");
  exec("INSERT INTO m VALUES (1, 1684234849), (2, 'text'), (3, NULL)");
  auto m = table("m");
  EXPECT_EQ(testing::rows_of(*m), (Rows{"a=1|n=abcd", "a=2|n=text", "a=3|n=<null>"}));
}

void SqlChange::cut_power_in_series(const std::vector<std::string>& statements) {
  const auto content = [&] {
    Rows all;
    for (const auto& row : rows("SELECT * FROM cut ORDER BY id")) all.push_back(row);
    std::string joined;
    for (const auto& row : all) joined += row + ";";
    return joined;
  };
  std::vector<std::string> states{content()};
  db->Close();
  const std::string original = nelvo::testing::read_file_bytes(file("main.vfs"));
  db->Open();
  for (const auto& s : statements) {
    step(s);
    states.push_back(content());
  }
  const auto fresh_connection = [&] {
    try {
      db->Close();
    } catch (...) {
    }
    db = std::make_unique<TVFSDatabase>();
    db->SetDatabaseName("main");
    db->SetDatabaseFileName(file("main.vfs"));
  };
  int points = 0;
  for (const auto order : platform::kCrashOrders) {
    for (int n = 1;; ++n) {
      SCOPED_TRACE("power cut before sync " + std::to_string(n) + ", " + platform::crash_order_name(order));
      fresh_connection();
      nelvo::testing::write_file_bytes(file("main.vfs"), original);
      for (int slot = 0; slot < 2; ++slot) std::filesystem::remove(vfs::JournalName(file("main.vfs"), slot));
      bool reached = false;
      {
        platform::CrashScope crash(order);
        platform::crash_at_sync(n);
        try {
          db->Open();
          for (const auto& s : statements) step(s);
        } catch (const std::exception&) {
        }
        fresh_connection();
        reached = platform::power_is_cut();
        platform::power_cut();
      }
      ++points;
      bool asked = false;
      db->OnNeedRepair = [&](TVFSDatabase&, bool&) { asked = true; };
      db->Open();
      EXPECT_FALSE(asked) << "the file needs repair";
      const std::string now = content();
      EXPECT_NE(std::find(states.begin(), states.end(), now), states.end()) << now;
      if (!reached) {
        EXPECT_EQ(now, states.back());
      }
      db->Close();
      const auto check = vfs::test::check_disk_file(file("main.vfs"), {});
      EXPECT_TRUE(check.errors.empty()) << check.text();
      if (!reached) break;
    }
  }
  std::printf("statement power cuts tried: %d\n", points);
}

// A power cut before each sync of a series of statements (see
// cut_power_in_series).
TEST_F(SqlChange, APowerCutInASeriesOfStatementsLeavesAPrefixAndNoRepair) {
  exec("CREATE TABLE cut (id INTEGER PRIMARY KEY, v VARCHAR(20))");
  exec("INSERT INTO cut VALUES (0, 'zero')");
  cut_power_in_series({"INSERT INTO cut VALUES (1, 'one')", "UPDATE cut SET v = 'none' WHERE id = 0",
                       "ALTER TABLE cut ADD (w INTEGER)", "INSERT INTO cut VALUES (2, 'two', 2)",
                       "DELETE FROM cut WHERE id = 1"});
}

// A refused unique index gives its pages back and commits nothing: the
// statements around it survive a power cut at each of their syncs.
TEST_F(SqlChange, APowerCutAroundARefusedUniqueIndexLeavesAPrefixAndNoRepair) {
  exec("CREATE TABLE cut (id INTEGER PRIMARY KEY, v VARCHAR(20))");
  exec("INSERT INTO cut VALUES (0, 'zero'), (1, 'zero')");
  cut_power_in_series({"INSERT INTO cut VALUES (2, 'two')", "!CREATE UNIQUE INDEX uv ON cut (v)",
                       "INSERT INTO cut VALUES (3, 'zero')", "CREATE INDEX uv ON cut (v)",
                       "INSERT INTO cut VALUES (4, 'zero')"});
}

// Wide texts: a value cut to its column's width never splits a surrogate
// pair (a lone high surrogate is no text any reader can decode), and a wide
// text read out of a record at an odd address is read whole (the sanitizer
// build stops on a misaligned read).
TEST_F(SqlChange, WideTextsAreCutBetweenCharactersAndReadAtAnyAddress) {
  exec("CREATE TABLE tw5 (id INTEGER PRIMARY KEY, v WIDEVARCHAR(5))");
  const struct {
    std::u16string value, stored;
  } cuts[] = {
      {u"abcd\U0001F600", u"abcd"},                // the pair would straddle the cut
      {u"abc\U0001F600", u"abc\U0001F600"},        // the pair ends at the width
      {u"abcdef", u"abcde"},
      {u"\U0001F600\U0001F600\U0001F600", u"\U0001F600\U0001F600"},
  };
  int id = 0;
  for (const auto& c : cuts) {
    SCOPED_TRACE(id);
    ++id;
    TVFSQuery insert;
    insert.SetDatabaseName("main");
    insert.SetSQLText("INSERT INTO tw5 VALUES (:i, :v)");
    insert.Params().ParamByName("i").Value.SetAsInteger(id);
    insert.Params().ParamByName("v").Value.SetAsWideString(WideString(c.value.begin(), c.value.end()));
    insert.ExecSQL();
    TVFSQuery select;
    select.SetDatabaseName("main");
    select.SetSQLText("SELECT v FROM tw5 WHERE id = " + std::to_string(id));
    select.Open();
    ASSERT_FALSE(select.Eof());
    const WideString stored = select.Fields(0).AsWideString();
    EXPECT_EQ(std::u16string(stored.begin(), stored.end()), c.stored);
  }
  exec("CREATE TABLE tw (id INTEGER PRIMARY KEY, v WIDEVARCHAR(200))");
  exec("INSERT INTO tw VALUES (1, 'cafe'), (2, 'tea'), (3, 'caf\xC3\xA9')");
  EXPECT_EQ(rows("SELECT id FROM tw WHERE v LIKE 'caf%' ORDER BY id"), (Rows{"1", "3"}));
  EXPECT_EQ(rows("SELECT id FROM tw WHERE v = 'tea'"), Rows{"2"});
}

// CREATE UNIQUE INDEX over keys that repeat (two NULLs are one key to a
// unique index) is refused with the error an insert of the repeat would
// raise, and leaves the table as it was: its other index still serves, a
// repeat still goes in, the name is free. Over distinct keys (texts that
// differ only past the part a key stores among them) the index is made and
// refuses a repeat. On disk and in memory, and again after a reopen.
TEST_F(SqlChange, UniqueIndexOverRepeatedKeysIsRefusedAndLeavesNothing) {
  const struct {
    const char* table;  // as statements name it
    const char* columns;
    const char* rows;
    const char* key;     // the unique index's columns
    const char* repeat;  // a row that repeats a key of `rows`
    bool made;
  } cases[] = {
      {"t1", "(c INTEGER, n INTEGER)", "(1, 1), (2, 2), (1, 3)", "(c)", "(2, 9)", false},
      {"t2", "(c INTEGER, n INTEGER)", "(NULL, 1), (2, 2), (NULL, 3)", "(c)", "(2, 9)", false},
      {"t3", "(c INTEGER, n INTEGER)", "(1, 1), (1, 2), (2, 1)", "(c, n)", "(1, 2)", true},
      {"t4", "(c VARCHAR(40), n INTEGER)", "('abcdefghijklmnopqrstuvwxyz-1', 1), ('abcdefghijklmnopqrstuvwxyz-2', 2)",
       "(c)", "('abcdefghijklmnopqrstuvwxyz-1', 9)", true},
      {"t5", "(c VARCHAR(40), n INTEGER)", "('abcdefghijklmnopqrstuvwxyz-1', 1), ('abcdefghijklmnopqrstuvwxyz-1', 2)",
       "(c)", "('abcdefghijklmnopqrstuvwxyz-1', 9)", false},
      {"MEMORY m1", "(c INTEGER, n INTEGER)", "(1, 1), (2, 2), (1, 3)", "(c)", "(2, 9)", false},
      {"MEMORY m2", "(c INTEGER, n INTEGER)", "(1, 1), (2, 2), (3, 3)", "(c)", "(2, 9)", true},
  };
  const auto count = [&](const std::string& table) {
    return rows("SELECT COUNT(*) FROM " + table)[0];
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    const std::string t = c.table;
    exec("CREATE TABLE " + t + " " + c.columns);
    exec("INSERT INTO " + t + " VALUES " + c.rows);
    exec("CREATE INDEX ix ON " + t + " (n)");
    const std::string before = count(t);
    if (c.made) {
      exec("CREATE UNIQUE INDEX ux ON " + t + " " + c.key);
      EXPECT_EQ(code("INSERT INTO " + t + " VALUES " + c.repeat), 30320);
      EXPECT_EQ(count(t), before);
      continue;
    }
    EXPECT_EQ(code("CREATE UNIQUE INDEX ux ON " + t + " " + c.key), 30320);
    EXPECT_EQ(exec("INSERT INTO " + t + " VALUES " + c.repeat), 1);
    EXPECT_EQ(count(t), std::to_string(std::stoi(before) + 1));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM " + t + " WHERE n = 9"), Rows{"1"});
    exec("CREATE INDEX ux ON " + t + " " + c.key);
  }
  // What the file keeps: the refused indexes are not there, the made ones are.
  db->Close();
  db->Open();
  const std::vector<std::pair<const char*, const char*>> kept = {
      {"t1", "ix;ux"}, {"t2", "ix;ux"}, {"t3", "ix;ux!"}, {"t4", "ix;ux!"}, {"t5", "ix;ux"}};
  for (const auto& [name, want] : kept) {
    auto t = table(name);
    t->Open();
    std::string got;
    for (std::int32_t i = 0; i < t->IndexDefs().Count(); ++i) {
      const TIndexDef& d = t->IndexDefs()[i];
      got += (got.empty() ? "" : ";") + d.Name + (d.Unique ? "!" : "");
    }
    EXPECT_EQ(got, want) << name;
  }
  EXPECT_EQ(code("INSERT INTO t1 VALUES (1, 5)"), 0);
  EXPECT_EQ(code("INSERT INTO t3 VALUES (2, 1)"), 30320);
  db->Close();
  const auto check = vfs::test::check_disk_file(file("main.vfs"), {});
  EXPECT_TRUE(check.errors.empty()) << check.text();
}

// A file that already holds a unique index over repeated keys (made before
// such an index was refused) still opens and reads in the index's order,
// and its reopening, restructuring, repair and compaction go exactly as
// they went before the refusal came.
TEST_F(SqlChange, AFileHoldingAUniqueIndexOverRepeatsWorksAsBefore) {
  const auto run = [&](bool refuse) {
    db->Close();
    std::filesystem::remove(file("main.vfs"));
    db->CreateDatabase();
    db->Open();
    exec("CREATE TABLE t (c INTEGER, n INTEGER, s VARCHAR(10))");
    exec("INSERT INTO t VALUES (2, 1, 'a'), (1, 2, 'b'), (2, 3, 'c')");
    {
      const nelvo::testing::ScopedSwitch<bool> made_before(vfs::TVFSBaseIndexManager::RefuseDuplicateKeys, false);
      exec("CREATE UNIQUE INDEX ux ON t (c)");
    }
    const nelvo::testing::ScopedSwitch<bool> now(vfs::TVFSBaseIndexManager::RefuseDuplicateKeys, refuse);
    Rows log;
    const auto note = [&](const std::string& what, const std::function<void()>& f) {
      log.push_back(what + ": " + testing::outcome(f));
    };
    const auto show = [&] {
      Rows r = rows("SELECT c, n FROM t ORDER BY c, n");
      log.insert(log.end(), r.begin(), r.end());
    };
    db->Close();
    note("reopen", [&] { db->Open(); });
    show();
    note("repeat", [&] { exec("INSERT INTO t VALUES (1, 4, 'd')"); });
    note("new key", [&] { exec("INSERT INTO t VALUES (3, 5, 'e')"); });
    note("restructure", [&] { exec("ALTER TABLE t ADD (w INTEGER)"); });
    show();
    db->Close();
    std::string repair_log;
    note("repair", [&] { db->RepairDatabase(repair_log); });
    db->Close();
    note("compact", [&] { db->CompactDatabase(); });
    db->Open();
    show();
    return log;
  };
  const Rows refusing = run(true);
  EXPECT_EQ(refusing, run(false));
  ASSERT_GE(refusing.size(), 4u);
  EXPECT_EQ(refusing[0], "reopen: 0");
  EXPECT_EQ((Rows{refusing[1], refusing[2], refusing[3]}), (Rows{"1|2", "2|1", "2|3"}));
}

// LASTAUTOINC gives the last value this session's inserts took; a field
// the table lacks fails when the statement is parsed.
TEST_F(SqlChange, LastAutoincReadsTheValueTheSessionGave) {
  exec("CREATE TABLE t (id AUTOINC, n INTEGER)");
  exec("INSERT INTO t (n) VALUES (7), (8), (9)");
  EXPECT_EQ(rows("SELECT LASTAUTOINC(t, id) FROM t WHERE n = 7"), (Rows{"3"}));
  exec("DELETE FROM t WHERE n = 9");
  exec("INSERT INTO t (n) VALUES (10)");
  EXPECT_EQ(rows("SELECT n, LASTAUTOINC(t, id) FROM t WHERE n = 10"), (Rows{"10|4"}));
  EXPECT_EQ(code("SELECT LASTAUTOINC(t, nothing) FROM t"), 30337);
}

// UPDATE's row form sets its columns from the one row of a subquery; a
// row written as a list of values is not a row value of the dialect.
TEST_F(SqlChange, UpdateRowFormTakesTheValuesOfOneRow) {
  exec("CREATE TABLE t (a INTEGER, b VARCHAR(10), k INTEGER)");
  exec("CREATE TABLE u (x INTEGER, y VARCHAR(10))");
  exec("INSERT INTO t VALUES (1, 'p', 1), (2, 'q', 2)");
  exec("INSERT INTO u VALUES (7, 'seven')");
  EXPECT_EQ(exec("UPDATE t SET (a, b) = (SELECT x, y FROM u) WHERE k = 2"), 1);
  EXPECT_EQ(rows("SELECT a, b FROM t ORDER BY k"), (Rows{"1|p", "7|seven"}));
  EXPECT_EQ(code("UPDATE t SET (a, b) = (1, 'x')"), 30494);
  EXPECT_EQ(rows("SELECT a, b FROM t ORDER BY k"), (Rows{"1|p", "7|seven"}));
}

// A SET value and a VALUES cell may be subqueries (correlated with the
// changed row for SET): no row gives NULL, several the first row's value.
// A column default stays without subqueries: the refusal has its own code,
// and no table is made.
TEST_F(SqlChange, SubqueriesGiveSetValuesAndValuesCells) {
  core::ScopedManualClock clock;  // a failed UPDATE retries after pauses
  exec("CREATE TABLE t (k INTEGER, a INTEGER)");
  exec("CREATE TABLE u (k INTEGER, x INTEGER)");
  exec("INSERT INTO u VALUES (1, 10), (1, 11), (2, 20)");
  EXPECT_EQ(exec("INSERT INTO t VALUES (1, (SELECT x FROM u WHERE k = 1)), (2, (SELECT x FROM u WHERE k = 5)), "
                 "(3, (SELECT COUNT(*) FROM u) * 2)"),
            3);
  EXPECT_EQ(rows("SELECT k, a FROM t ORDER BY k"), (Rows{"1|10", "2|-", "3|6"}));
  EXPECT_EQ(exec("UPDATE t SET a = (SELECT x FROM u WHERE u.k = t.k) WHERE k < 3"), 2);
  EXPECT_EQ(rows("SELECT k, a FROM t ORDER BY k"), (Rows{"1|10", "2|20", "3|6"}));
  EXPECT_EQ(code("UPDATE t SET a = (SELECT k, x FROM u)"), 20246);
  EXPECT_EQ(rows("SELECT k, a FROM t ORDER BY k"), (Rows{"1|10", "2|20", "3|6"}));
  EXPECT_EQ(code("CREATE TABLE d (a INTEGER DEFAULT (SELECT 1))"), 30522);
  EXPECT_EQ(code("SELECT a FROM d"), 10303);
}

// A prepared statement keeps its split text between runs, takes its
// parameters' new values each time, sees what other data sets changed in
// between, and gives everything back when it unprepares or its connection
// closes.
TEST_F(SqlChange, APreparedStatementRunsAgainWithNewValuesAndReleasesEverything) {
  exec("CREATE TABLE t (a INTEGER, b INTEGER)");
  exec("INSERT INTO t (a) VALUES (1)");
  TVFSQuery upd;
  upd.SetDatabaseName("main");
  upd.SetSQLText("UPDATE t SET b = :b WHERE a = :a");
  upd.Prepare();
  auto run = [&](int a, int b) {
    upd.Params().ParamByName("a").Value.SetAsInteger(a);
    upd.Params().ParamByName("b").Value.SetAsInteger(b);
    upd.ExecSQL();
    return upd.RowsAffected();
  };
  EXPECT_EQ(run(1, 10), 1);
  ASSERT_TRUE(upd.Prepared());
  TVFSSQLProcessor* processor = upd.Processor();
  const TVFSLexer* lexer = processor->Lexer.get();
  EXPECT_EQ(run(2, 20), 0);
  {
    // Another data set adds the row the next run looks for.
    auto other = table("t");
    other->Open();
    other->Append();
    other->FieldByName("a").SetAsInteger(2);
    other->Post();
    other->Close();
  }
  EXPECT_EQ(run(2, 20), 1);
  exec("DELETE FROM t WHERE a = 1");
  EXPECT_EQ(run(1, 30), 0);
  EXPECT_EQ(upd.Processor(), processor);
  EXPECT_EQ(upd.Processor()->Lexer.get(), lexer);
  EXPECT_EQ(rows("SELECT a, b FROM t"), (Rows{"2|20"}));

  // Unpreparing gives back the statement and the connection.
  upd.UnPrepare();
  EXPECT_FALSE(upd.Prepared());
  EXPECT_EQ(upd.Processor(), nullptr);
  EXPECT_EQ(upd.Database, nullptr);
  EXPECT_EQ(upd.RowsAffected(), 0);
  EXPECT_EQ(run(2, 40), 1);
  EXPECT_EQ(rows("SELECT a, b FROM t"), (Rows{"2|40"}));

  // Closing the connection unprepares the query; the table can then go.
  ASSERT_TRUE(upd.Prepared());
  db->Close();
  EXPECT_FALSE(upd.Prepared());
  EXPECT_EQ(upd.Database, nullptr);
  db->Open();
  EXPECT_EQ(exec("DROP TABLE t"), 0);
  EXPECT_EQ(code("SELECT a FROM t"), 10303);
}

TEST_F(SqlChange, EveryValuesRowIsCheckedBeforeAnythingIsWritten) {
  exec("CREATE TABLE t (a INTEGER, b INTEGER)");
  // The second row is short: nothing of the statement lands.
  EXPECT_EQ(code("INSERT INTO t (a, b) VALUES (1, 2), (3)"), 20259);
  EXPECT_EQ(code("INSERT INTO t (a, b) VALUES (1, 2), (3, 4, 5)"), 20259);
  EXPECT_EQ(code("INSERT INTO t (a) VALUES (1)"), 0);
  EXPECT_EQ(code("INSERT INTO t VALUES (1, 2, 3)"), 20259);
  EXPECT_EQ(rows("SELECT a, b FROM t"), (Rows{"1|-"}));
}

TEST_F(SqlChange, InsertErrors) {
  exec("CREATE TABLE t (a INTEGER)");
  const struct {
    const char* text;
    std::int32_t code;
  } cases[] = {
      {"INSERT", 30205},
      {"INSERT t VALUES (1)", 30206},
      {"INSERT INTO 5", 30207},
      {"INSERT INTO t", 30209},
      {"INSERT INTO t PASSWORD x", 30210},
      {"INSERT INTO t (a b) VALUES (1)", 30212},
      {"INSERT INTO t (a) x", 30213},
      {"INSERT INTO t VALUES 1", 30214},
      {"INSERT INTO t VALUES ()", 30357},
      {"INSERT INTO t VALUES (1,", 30059},  // the expression parser's own
  };
  for (const auto& c : cases) EXPECT_EQ(code(c.text), c.code) << c.text;
  EXPECT_EQ(rows("SELECT a FROM t"), Rows{});
}

TEST_F(SqlChange, InsertSelectCopiesTheRowsAndFailsAsAWhole) {
  make_people("people", 10);
  exec("CREATE TABLE t (id INTEGER NOT NULL, name VARCHAR(32), PRIMARY KEY (id))");
  EXPECT_EQ(exec("INSERT INTO t (id, name) SELECT ID, NAME FROM people WHERE ID <= 3"), 3);
  EXPECT_EQ(exec("INSERT INTO t (SELECT ID + 100, NAME FROM people WHERE ID = 7)"), 1);
  EXPECT_EQ(rows("SELECT id, name FROM t ORDER BY id"), (Rows{"1|name 1", "2|name 2", "3|name 3", "107|-"}));
  // The fourth row repeats a key: the batch goes, the table is as before.
  EXPECT_NE(code("INSERT INTO t SELECT ID, NAME FROM people WHERE ID > 3 OR ID = 2"), 0);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM t"), Rows{"4"});
  // Into the table it reads: the rows read are those before the statement.
  EXPECT_EQ(exec("INSERT INTO t SELECT id + 1000, name FROM t"), 4);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM t"), Rows{"8"});
}

TEST_F(SqlChange, UpdateWithConditionsOnIndexedAndPlainColumns) {
  make_people("people", 20);
  EXPECT_EQ(exec("UPDATE people SET V = V + 100 WHERE ID > 17"), 3);
  EXPECT_EQ(exec("UPDATE people SET people.NAME = 'none' WHERE NAME IS NULL"), 2);
  EXPECT_EQ(exec("UPDATE people SET V = 0 WHERE 1 = 0"), 0);
  EXPECT_EQ(rows("SELECT ID, NAME, V FROM people WHERE ID IN (7, 18, 20) ORDER BY ID"),
            (Rows{"7|none|3.5", "18|name 18|109", "20|name 20|110"}));
  // Every new value comes from the row as it was.
  exec("CREATE TABLE s (a INTEGER, b INTEGER)");
  exec("INSERT INTO s VALUES (1, 2), (3, 4)");
  EXPECT_EQ(exec("UPDATE s SET a = b, b = a"), 2);
  EXPECT_EQ(rows("SELECT a, b FROM s ORDER BY a"), (Rows{"2|1", "4|3"}));
  // A changed row that meets the condition again is changed once.
  EXPECT_EQ(exec("UPDATE people SET ID = ID + 1000 WHERE ID > 0"), 20);
  EXPECT_EQ(rows("SELECT MIN(ID), MAX(ID) FROM people"), Rows{"1001|1020"});
}

TEST_F(SqlChange, UpdateErrors) {
  make_people("people", 3);
  const struct {
    const char* text;
    std::int32_t code;
  } cases[] = {
      {"UPDATE", 30161},
      {"UPDATE people V = 1", 30220},
      {"UPDATE people AS x SET x.V = 1", 30221},
      {"UPDATE people SET V = 1 ID = 2", 30222},
      {"UPDATE people SET V = 1,", 30223},
      {"UPDATE people SET (V ID) = (1, 2)", 30494},
      {"UPDATE people SET (V, ID) (1, 2)", 30495},
      {"UPDATE people SET V = 1 WHERE ID = 1 garbage", 20260},
  };
  for (const auto& c : cases) EXPECT_EQ(code(c.text), c.code) << c.text;
}

TEST_F(SqlChange, FailedUpdateRetriesOnTheDrivenClockAndChangesNothing) {
  core::ScopedManualClock clock;
  exec("CREATE TABLE t (a INTEGER NOT NULL, b INTEGER)");
  exec("INSERT INTO t VALUES (1, 1), (2, 2)");
  EXPECT_EQ(code("UPDATE t SET a = NULL WHERE b = 2"), 30026);
  EXPECT_EQ(clock->slept_ms(), 14u * 100u);
  EXPECT_EQ(rows("SELECT a, b FROM t ORDER BY a"), (Rows{"1|1", "2|2"}));
}

TEST_F(SqlChange, DeleteWithConditions) {
  make_people("people", 20);
  EXPECT_EQ(exec("DELETE FROM people WHERE 1 = 0"), 0);
  EXPECT_EQ(exec("DELETE FROM people WHERE NAME IS NULL"), 2);
  EXPECT_EQ(exec("DELETE FROM people WHERE ID >= 18"), 3);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM people"), Rows{"15"});
  EXPECT_EQ(code("DELETE people"), 30184);
  EXPECT_EQ(code("DELETE FROM people WHER ID = 1 garbage"), 20260);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM people"), Rows{"15"});
  EXPECT_EQ(exec("DELETE FROM people"), 15);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM people"), Rows{"0"});
}

// --- CREATE TABLE ---------------------------------------------------------------------------------

std::string field_text(const TVFSAdvFieldDef& d) {
  std::string s = d.Name + ":" + GetAdvancedTypeName(d.FieldType) + "(" + std::to_string(d.Size) + ")";
  if (d.Required) s += " required";
  if (!d.DefaultValue.IsNull()) s += " default=" + d.DefaultValue.GetAsString();
  if (!d.MinValue.IsNull()) s += " min=" + d.MinValue.GetAsString();
  if (!d.MaxValue.IsNull()) s += " max=" + d.MaxValue.GetAsString();
  if (IsAutoincAdvancedType(d.FieldType))
    s += " inc=" + std::to_string(d.AutoincIncrement) + " init=" + std::to_string(d.AutoincInitialValue) +
         " maxv=" + std::to_string(d.AutoincMaxValue);
  return s;
}

TEST_F(SqlChange, CreateTableDefinitions) {
  exec("CREATE TABLE t (id AUTOINC, name VARCHAR(20) NOT NULL DEFAULT 'x', n INTEGER MINVALUE 1 MAXVALUE 9, "
       "d DATETIME DEFAULT NOW, m MEMO BLOBCOMPRESSIONALGORITHM ZLIB BLOBCOMPRESSIONMODE 5, "
       "s AUTOINC(INCREMENT 2, STARTVALUE 10, NOMAXVALUE, SMALLINT), u INTEGER UNIQUE, PRIMARY KEY (id))");
  exec("CREATE TABLE k (a INTEGER PRIMARY, b INTEGER, c VARCHAR(5), INDEX ix (a DESC, c NOCASE), INDEX (b, c))");
  auto t = table("t");
  t->Open();
  std::vector<std::string> fields;
  for (std::int32_t i = 0; i < t->AdvFieldDefs.GetCount(); ++i) fields.push_back(field_text(*t->AdvFieldDefs.GetItem(i)));
  EXPECT_EQ(fields[0].substr(0, 10), "id:AUTOINC");
  EXPECT_EQ(fields[1], "name:STRING(20) required default=\"x\"");
  EXPECT_EQ(fields[2], "n:INTEGER(0) min=1 max=9");
  EXPECT_EQ(fields[3], "d:DATETIME(0) default=NOW");
  EXPECT_EQ(fields[5], "s:AUTOINCSMALLINT(0) inc=2 init=10 maxv=9223372036854775807");
  t->Close();
  EXPECT_NE(t->IndexDefs().Find("C_PK$id"), nullptr);
  EXPECT_NE(t->IndexDefs().Find("C_Unique$u"), nullptr);
  auto k = table("k");
  const TIndexDef* ix = k->IndexDefs().Find("ix");
  ASSERT_NE(ix, nullptr);
  EXPECT_EQ(ix->DescFields, "a");
  EXPECT_EQ(ix->CaseInsFields, "c");
  EXPECT_NE(k->IndexDefs().Find("i$b$c"), nullptr);
  EXPECT_NE(k->IndexDefs().Find("C_PK$a"), nullptr);
}

TEST_F(SqlChange, ConstraintViolationsWriteNoRow) {
  exec("CREATE TABLE t (id INTEGER NOT NULL, n INTEGER MINVALUE 1 MAXVALUE 9, u INTEGER UNIQUE, PRIMARY KEY (id))");
  exec("INSERT INTO t VALUES (1, 5, 1)");
  EXPECT_EQ(code("INSERT INTO t VALUES (NULL, 5, 2)"), 30026);
  EXPECT_EQ(code("INSERT INTO t VALUES (2, 0, 2)"), 30029);
  EXPECT_EQ(code("INSERT INTO t VALUES (2, 10, 2)"), 30030);
  EXPECT_EQ(code("INSERT INTO t VALUES (2, 5, 1)"), 30320);
  const std::string pk = error_text([&] { exec("INSERT INTO t VALUES (1, 5, 3)"); });
  EXPECT_NE(pk.find("rimary"), std::string::npos) << pk;
  EXPECT_EQ(rows("SELECT id, n, u FROM t"), Rows{"1|5|1"});
}

TEST_F(SqlChange, CreateTableErrors) {
  exec("CREATE TABLE t (a INTEGER)");
  const struct {
    const char* text;
    std::int32_t code;
  } cases[] = {
      {"CREATE TABLE", 30249},
      {"CREATE TABLE IF EXISTS t (a INTEGER)", 30486},
      {"CREATE TABLE IF NOT t (a INTEGER)", 30487},
      {"CREATE TABLE u a INTEGER", 30226},
      {"CREATE TABLE u (a)", 30228},
      {"CREATE TABLE u (a NOSUCHTYPE)", 30232},
      {"CREATE TABLE u (s CHAR)", 30233},
      {"CREATE TABLE u (s CHAR(x))", 30235},
      {"CREATE TABLE u (s TEXT(5))", 30232},
      {"CREATE TABLE u (a INTEGER NOT x)", 30237},
      {"CREATE TABLE u (a INTEGER NOT DEFAULT)", 2011},
      {"CREATE TABLE u (a AUTOINC(FLOAT))", 30295},
      {"CREATE TABLE u (a AUTOINCSMALLINT(FLOAT))", 30294},
      {"CREATE TABLE u (a INTEGER DEFAULT 1 DEFAULT 2)", 30299},
      {"CREATE TABLE u (a INTEGER, UNIQUE x (a))", 30267},
      {"CREATE TABLE u (a INTEGER, UNIQUE KEY (a))", 30268},
      {"CREATE TABLE u (a INTEGER, INDEX , (a))", 30269},
      {"CREATE TABLE u (a INTEGER) x", 30246},
      {"CREATE TABLE t (a INTEGER)", 30247},
  };
  for (const auto& c : cases) EXPECT_EQ(code(c.text), c.code) << c.text;
  EXPECT_EQ(code("CREATE TABLE IF NOT EXISTS t (b INTEGER)"), 0);
}

// --- ALTER, RENAME, DROP, TRUNCATE ----------------------------------------------------------------

TEST_F(SqlChange, AlterTableKeepsEveryRow) {
  make_people("people", 30);
  const Rows before = rows("SELECT ID, NAME, V FROM people ORDER BY ID");
  exec("ALTER TABLE people ADD (c INTEGER, INDEX ic (c))");
  EXPECT_EQ(rows("SELECT ID, NAME, V FROM people ORDER BY ID"), before);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM people WHERE c IS NULL"), Rows{"30"});
  {
    auto p = table("people");
    EXPECT_NE(p->IndexDefs().Find("ic"), nullptr);
    EXPECT_NE(p->IndexDefs().Find("PK"), nullptr);
  }
  EXPECT_EQ(exec("ALTER TABLE people ADD (IF NOT EXISTS c INTEGER)"), 0);
  const std::string twice = error_text([&] { exec("ALTER TABLE people ADD (c INTEGER)"); });
  EXPECT_EQ(code("ALTER TABLE people ADD (c INTEGER)"), 30265);
  EXPECT_NE(twice.find("Field by name 'c' already exists"), std::string::npos) << twice;
  exec("ALTER TABLE people MODIFY (NAME VARCHAR(40))");
  EXPECT_EQ(rows("SELECT ID, NAME, V FROM people ORDER BY ID"), before);
  exec("INSERT INTO people (ID, NAME) VALUES (100, '0123456789012345678901234567890123456789')");
  EXPECT_EQ(rows("SELECT NAME FROM people WHERE ID = 100"), Rows{"0123456789012345678901234567890123456789"});
  exec("DELETE FROM people WHERE ID = 100");
  const std::string missing = error_text([&] { exec("ALTER TABLE people MODIFY (nothing INTEGER)"); });
  EXPECT_NE(missing.find("Field 'nothing' not found"), std::string::npos) << missing;
  // A column with an index: the restructure refuses it and keeps the table.
  EXPECT_EQ(code("ALTER TABLE people DROP COLUMN c"), 30265);
  exec("DROP INDEX people.ic");
  exec("ALTER TABLE people DROP COLUMN c");
  EXPECT_EQ(rows("SELECT * FROM people ORDER BY ID"), before);
  EXPECT_EQ(code("ALTER TABLE people DROP V"), 10408);
  exec("ALTER TABLE people RENAME COLUMN V TO W");
  exec("ALTER TABLE people RENAME NAME TO N");
  EXPECT_EQ(rows("SELECT ID, N, W FROM people ORDER BY ID"), before);
  exec("ALTER TABLE people RENAME TO folk");
  exec("RENAME TABLE folk TO persons");
  exec("RENAME persons TO people");
  EXPECT_EQ(rows("SELECT ID, N, W FROM people ORDER BY ID"), before);
  EXPECT_EQ(code("ALTER TABLE people ALTER x"), 30252);
  EXPECT_EQ(code("ALTER TABLE people 5"), 30253);
  EXPECT_EQ(code("ALTER TABLE people RENAME a b"), 30352);
  EXPECT_EQ(code("RENAME people x"), 30355);
}

TEST_F(SqlChange, DropAndTruncate) {
  make_people("people", 5);
  EXPECT_EQ(code("TRUNCATE TABLE people x"), 30246);
  EXPECT_EQ(code("DROP TABLE IF people"), 30485);
  exec("TRUNCATE people");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM people"), Rows{"0"});
  EXPECT_EQ(code("TRUNCATE TABLE nothing"), 30491);
  EXPECT_EQ(code("DROP TABLE nothing"), 0);
  EXPECT_EQ(code("DROP TABLE IF EXISTS nothing"), 0);
  exec("DROP TABLE people");
  EXPECT_FALSE(table("people")->Exists());
}

// A table stays loaded between statements; a prepared statement that ran
// holds nothing that keeps the table from being changed, emptied, renamed,
// dropped or opened exclusively, and its next run sees what they did.
TEST_F(SqlChange, PreparedStatementBlocksNoTableChange) {
  make_people("people", 5);
  TVFSQuery q;
  q.SetDatabaseName("main");
  q.SetSQLText("SELECT * FROM people WHERE ID = 2");
  q.Prepare();
  q.Open();
  EXPECT_EQ(testing::query_rows(q), (Rows{"2|name 2|1"}));
  q.Close();
  {
    auto alone = table("people");
    alone->Exclusive = true;
    alone->Open();
    EXPECT_EQ(testing::rows_of(*alone).size(), 5u);
  }
  exec("ALTER TABLE people ADD (c INTEGER)");
  exec("UPDATE people SET c = ID * 10");
  q.Open();
  EXPECT_EQ(testing::query_rows(q), (Rows{"2|name 2|1|20"}));
  q.Close();
  exec("TRUNCATE people");
  exec("INSERT INTO people (ID, c) VALUES (2, 7)");
  q.Open();
  EXPECT_EQ(testing::query_rows(q), (Rows{"2|-|-|7"}));
  q.Close();
  exec("RENAME people TO folk");
  EXPECT_NE(code("SELECT * FROM people"), 0);
  EXPECT_EQ(rows("SELECT ID, c FROM folk"), (Rows{"2|7"}));
  exec("CREATE TABLE people (ID INTEGER, x VARCHAR(5))");
  exec("INSERT INTO people VALUES (2, 'new')");
  EXPECT_EQ(rows("SELECT * FROM people WHERE ID = 2"), (Rows{"2|new"}));
  exec("DROP TABLE folk");
  exec("DROP TABLE people");
  EXPECT_FALSE(table("people")->Exists());
}

// A prepared INSERT run again with new values gives what a fresh statement
// gives: values of the same types reach the kept statement, values of other
// types or NULL states, a pattern that shapes the parse, and a table changed,
// dropped or made again between runs are all seen.
TEST_F(SqlChange, PreparedInsertRunsAgainWithNewValues) {
  exec("CREATE TABLE t (a INTEGER, b VARCHAR(10), c INTEGER)");
  TVFSQuery q;
  q.SetDatabaseName("main");
  q.SetSQLText("INSERT INTO t (a, b, c) VALUES (:a, :b, :a * 10 + 1)");
  q.Prepare();
  auto run = [&](const std::function<void(TParam&)>& a, const std::function<void(TParam&)>& b) {
    TParam& pa = q.Params().ParamByName("a");
    TParam& pb = q.Params().ParamByName("b");
    pa.Value.Clear(0);
    pb.Value.Clear(0);
    a(pa);
    b(pb);
    q.ExecSQL();
    return q.RowsAffected();
  };
  auto integer = [](std::int32_t v) { return [v](TParam& p) { p.Value.SetAsInteger(v); }; };
  auto text = [](const char* v) { return [v](TParam& p) { p.Value.SetAsString(v); }; };
  auto large = [](std::int64_t v) { return [v](TParam& p) { p.Value.SetAsLargeInt(v); }; };
  auto null_of = [](TFieldType type) { return [type](TParam& p) { p.Value.Clear(0); p.DataType = type; }; };
  EXPECT_EQ(run(integer(1), text("one")), 1);
  EXPECT_EQ(run(integer(2), text("two")), 1);
  EXPECT_EQ(run(integer(3), text("three")), 1);
  EXPECT_EQ(run(large(4), text("four")), 1);     // another number type
  EXPECT_EQ(run(integer(5), integer(55)), 1);   // a number where text stood
  EXPECT_EQ(run(integer(6), null_of(ftString)), 1);
  EXPECT_EQ(run(integer(7), text("seven")), 1);
  EXPECT_EQ(rows("SELECT a, b, c FROM t ORDER BY a"),
            (Rows{"1|one|11", "2|two|21", "3|three|31", "4|four|41", "5|55|51", "6|-|61", "7|seven|71"}));
  // The table changes between runs; the kept statement holds nothing of it.
  exec("ALTER TABLE t ADD (d INTEGER)");
  EXPECT_EQ(run(integer(8), text("eight")), 1);
  EXPECT_EQ(rows("SELECT a, b, c, d FROM t WHERE a = 8"), (Rows{"8|eight|81|-"}));
  exec("DROP TABLE t");
  EXPECT_NE(error_code([&] { run(integer(9), text("nine")); }), 0);
  exec("CREATE TABLE t (c INTEGER, b VARCHAR(10), a INTEGER)");
  EXPECT_EQ(run(integer(10), text("ten")), 1);
  EXPECT_EQ(rows("SELECT a, b, c FROM t"), (Rows{"10|ten|101"}));
  // A failed run (a duplicate) leaves the statement usable.
  exec("CREATE UNIQUE INDEX ua ON t (a)");
  EXPECT_NE(error_code([&] { run(integer(10), text("again")); }), 0);
  EXPECT_EQ(run(integer(11), text("eleven")), 1);
  EXPECT_EQ(rows("SELECT a, b FROM t ORDER BY a"), (Rows{"10|ten", "11|eleven"}));
  // A gone parameter is an error, not the old value.
  q.Params().Clear();
  EXPECT_EQ(error_code([&] { q.ExecSQL(); }), 30358);
}

// A parameter whose text shapes the parse (a LIKE pattern: 'ab%' becomes a
// prefix comparison) is parsed again for every run.
TEST_F(SqlChange, PreparedInsertWithAPatternParameterParsesAgain) {
  exec("CREATE TABLE t (n INTEGER, hit INTEGER)");
  TVFSQuery q;
  q.SetDatabaseName("main");
  q.SetSQLText("INSERT INTO t VALUES (:n, CASE WHEN 'abc' LIKE :p THEN 1 ELSE 0 END)");
  q.Prepare();
  const std::vector<std::pair<const char*, int>> cases = {{"ab%", 1}, {"%x", 0}, {"a%", 1}, {"%c", 1}, {"b%", 0}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    q.Params().ParamByName("n").Value.SetAsInteger(static_cast<std::int32_t>(i));
    q.Params().ParamByName("p").Value.SetAsString(cases[i].first);
    q.ExecSQL();
  }
  EXPECT_EQ(rows("SELECT hit FROM t ORDER BY n"), (Rows{"1", "0", "1", "1", "0"}));
  // LASTAUTOINC (its table is found when parsed) gives each run's value.
  exec("CREATE TABLE a (id AUTOINC, n INTEGER)");
  exec("CREATE TABLE log (n INTEGER, seen INTEGER)");
  TVFSQuery last;
  last.SetDatabaseName("main");
  last.SetSQLText("INSERT INTO log VALUES (:n, LASTAUTOINC(a, id))");
  for (std::int32_t n = 1; n <= 2; ++n) {
    exec("INSERT INTO a (n) VALUES (0)");
    last.Params().ParamByName("n").Value.SetAsInteger(n);
    last.ExecSQL();
  }
  EXPECT_EQ(rows("SELECT n, seen FROM log ORDER BY n"), (Rows{"1|1", "2|2"}));
}

// Between two connections of a shared file (another process's, here another
// session's), a table kept loaded by one is read again when the other has
// changed the file: new rows, a new column, a dropped table.
TEST_F(SqlChange, KeptTableSeesAnotherConnectionsChanges) {
  make_people("people", 3);
  db->Close();
  const auto shared = connect_two();
  EXPECT_EQ(run_in("First", "a", "SELECT COUNT(*) FROM people", true), Rows{"3"});
  run_in("Second", "b", "INSERT INTO people (ID) VALUES (10)", false);
  EXPECT_EQ(run_in("First", "a", "SELECT COUNT(*) FROM people", true), Rows{"4"});
  run_in("Second", "b", "ALTER TABLE people ADD (c INTEGER)", false);
  run_in("Second", "b", "UPDATE people SET c = 5 WHERE ID = 10", false);
  EXPECT_EQ(run_in("First", "a", "SELECT ID, c FROM people WHERE ID = 10", true), Rows{"10|5"});
  run_in("Second", "b", "DROP TABLE people", false);
  EXPECT_NE(error_code([&] { run_in("First", "a", "SELECT * FROM people", true); }), 0);
}

// A prepared INSERT keeps its table parked between runs (no lock, no open
// table). Every step of these scripts gives the same outcome, the same
// rows affected and the same contents as with the table opened afresh for
// every run: structure changes of every kind, a dropped and re-made table,
// failed runs, a transaction rolled back, NULLs.
std::vector<std::string> kept_insert_script(const std::string& session,
                                            const std::function<std::int32_t(const std::string&)>& other,
                                            const std::function<Rows(const std::string&)>& read) {
  std::vector<std::string> log;
  TVFSQuery q;
  if (!session.empty()) q.SetSessionName(session);
  q.SetDatabaseName("main");
  q.SetSQLText("INSERT INTO t (a, b) VALUES (:a, :b)");
  q.Prepare();
  auto run = [&](std::int32_t a, const char* b) {
    q.Params().ParamByName("a").Value.SetAsInteger(a);
    if (b) q.Params().ParamByName("b").Value.SetAsString(b);
    else {
      q.Params().ParamByName("b").Value.Clear(0);
      q.Params().ParamByName("b").DataType = ftString;
    }
    std::int32_t rows = -1;
    const std::string c = outcome([&] {
      q.ExecSQL();
      rows = q.RowsAffected();
    });
    log.push_back("run " + std::to_string(a) + ": " + c + "/" + std::to_string(rows));
  };
  auto step = [&](const std::string& sql) {
    log.push_back(sql + ": " + outcome([&] { other(sql); }));
  };
  auto contents = [&] {
    Rows all;
    log.push_back("contents: " + outcome([&] { all = read("SELECT * FROM t ORDER BY 1, 2"); }));
    for (const std::string& r : all) log.push_back("  " + r);
  };
  step("CREATE TABLE t (a INTEGER NOT NULL, b VARCHAR(10))");
  run(1, "one");
  run(2, nullptr);
  // Nothing holds the table between runs.
  step("DROP TABLE t");
  run(3, "three");
  step("CREATE TABLE t (b VARCHAR(10), a INTEGER NOT NULL)");
  run(4, "four");
  q.Params().ParamByName("a").Value.Clear(0);
  q.Params().ParamByName("a").DataType = ftInteger;
  log.push_back("null a: " + outcome([&] { q.ExecSQL(); }));
  run(5, "five");
  step("ALTER TABLE t RENAME COLUMN b TO x");
  run(6, "six");
  step("ALTER TABLE t RENAME COLUMN x TO b");
  run(7, "seven");
  step("CREATE UNIQUE INDEX ua ON t (a)");
  run(7, "again");
  run(8, "eight");
  step("ALTER TABLE t ADD (d INTEGER DEFAULT 4)");
  run(9, "nine");
  step("ALTER TABLE t DROP COLUMN b");
  run(10, "ten");
  step("ALTER TABLE t ADD (b VARCHAR(2))");
  step("ALTER TABLE t MODIFY (d VARCHAR(3))");
  run(11, "eleven");  // too long for the new column
  run(12, "tw");
  contents();
  step("TRUNCATE TABLE t");
  run(13, "13");
  step("START TRANSACTION");
  run(14, "14");
  step("ROLLBACK");
  run(15, "15");
  step("DELETE FROM t WHERE a = 13");
  run(13, "13b");
  step("DROP TABLE t");
  step("CREATE TABLE t (a VARCHAR(5), b INTEGER)");
  run(16, nullptr);
  run(17, "x");  // not a number for b
  contents();
  step("DROP TABLE t");
  return log;
}

// The kept-INSERT script in session "First" while the second connection
// ("Second" on "b", sharing the file) makes the changes and reads: once with
// `path` off and once on (left on).
std::array<std::vector<std::string>, 2> kept_insert_script_across(std::atomic<bool>& path) {
  auto other = [](const std::string& sql) {
    run_in("Second", "b", sql, false);
    return 0;
  };
  auto read = [](const std::string& sql) { return run_in("Second", "b", sql, true); };
  std::array<std::vector<std::string>, 2> results;
  for (const bool on : {false, true}) {
    path = on;
    results[on] = kept_insert_script("First", other, read);
  }
  path = true;
  return results;
}

TEST_F(SqlChange, PreparedInsertKeepsItsTableLikeAFreshOpen) {
  auto other = [&](const std::string& sql) { return exec(sql); };
  auto read = [&](const std::string& sql) { return rows(sql); };
  g_keep_statement_tables = false;
  const std::vector<std::string> fresh = kept_insert_script("", other, read);
  g_keep_statement_tables = true;
  const std::vector<std::string> kept = kept_insert_script("", other, read);
  EXPECT_EQ(kept, fresh);
  // The script did what it says: the drop between runs succeeded, the
  // rename and the duplicate failed, the rolled back row is gone.
  auto has = [&](const std::string& line) { return std::find(fresh.begin(), fresh.end(), line) != fresh.end(); };
  EXPECT_TRUE(has("DROP TABLE t: 0"));
  EXPECT_TRUE(has("run 1: 0/1"));
  EXPECT_TRUE(has("run 5: 0/1"));
  EXPECT_FALSE(has("run 6: 0/1"));
  EXPECT_FALSE(has("run 7: 0/0"));
  EXPECT_TRUE(has("run 15: 0/1"));
  EXPECT_TRUE(has("  16|-"));
}

// The same between two connections sharing the file: the other one changes
// the table between runs of the kept statement.
TEST_F(SqlChange, PreparedInsertKeepsItsTableAcrossAnotherConnectionsChanges) {
  db->Close();
  const auto shared = connect_two("main", "b");
  const auto results = kept_insert_script_across(g_keep_statement_tables);
  EXPECT_EQ(results[1], results[0]);
  EXPECT_NE(std::find(results[0].begin(), results[0].end(), "run 1: 0/1"), results[0].end());
}

// One prepared INSERT whose cells are markers, a literal and a marker used
// twice, and a two-row one, run with values that convert, do not fit, have
// the wrong type or are NULL (typed and untyped), against NOT NULL, a
// primary key, an AUTOINC and a default; the table changes between runs.
std::vector<std::string> insert_values_script(const std::function<std::int32_t(const std::string&)>& other,
                                              const std::function<Rows(const std::string&)>& read) {
  std::vector<std::string> log;
  // "i12" integer, "l12" large integer, "d1.5" float, "sab" text, "Sab" text
  // declared as a string parameter, "wab" wide text, "N" untyped NULL, "Ni"
  // and "Ns" NULLs declared as integer and string.
  auto set = [](TVFSQuery& q, const char* name, const std::string& v) {
    TParam& p = q.Params().ParamByName(name);
    p.DataType = ftUnknown;
    p.Value.Clear(0);
    const std::string rest = v.substr(1);
    switch (v[0]) {
      case 'i': p.Value.SetAsInteger(std::stoi(rest)); break;
      case 'l': p.Value.SetAsLargeInt(std::stoll(rest)); break;
      case 'd': p.Value.SetAsDouble(std::stod(rest)); break;
      case 's': p.Value.SetAsString(rest); break;
      case 'S': p.Value.SetAsString(rest); p.DataType = ftString; break;
      case 'w': p.Value.SetAsWideString(ansi_to_wide(rest)); break;
      default:
        p.DataType = rest == "i" ? ftInteger : rest == "s" ? ftString : ftUnknown;
    }
  };
  TVFSQuery q;
  q.SetDatabaseName("main");
  q.SetSQLText("INSERT INTO u (id, n, s, f, tag, twice) VALUES (:id, :n, :s, :f, 'lit', :n)");
  q.Prepare();
  TVFSQuery two;
  two.SetDatabaseName("main");
  two.SetSQLText("INSERT INTO u (id, n) VALUES (:a, :b), (:c, 5)");
  two.Prepare();
  // A marker inside an expression: that cell keeps its own copy of the value.
  TVFSQuery expr;
  expr.SetDatabaseName("main");
  expr.SetSQLText("INSERT INTO u (id, n) VALUES (:a, :b * 2)");
  expr.Prepare();
  auto run = [&](const std::string& id, const std::string& n, const std::string& s, const std::string& f) {
    set(q, "id", id);
    set(q, "n", n);
    set(q, "s", s);
    set(q, "f", f);
    std::int32_t rows = -1;
    const std::string c = outcome([&] {
      q.ExecSQL();
      rows = q.RowsAffected();
    });
    log.push_back("run " + id + " " + n + " " + s + " " + f + ": " + c + "/" + std::to_string(rows));
  };
  auto run_two = [&](const std::string& a, const std::string& b, const std::string& c) {
    set(two, "a", a);
    set(two, "b", b);
    set(two, "c", c);
    std::int32_t rows = -1;
    const std::string r = outcome([&] {
      two.ExecSQL();
      rows = two.RowsAffected();
    });
    log.push_back("two " + a + " " + b + " " + c + ": " + r + "/" + std::to_string(rows));
  };
  auto run_expr = [&](const std::string& a, const std::string& b) {
    set(expr, "a", a);
    set(expr, "b", b);
    std::int32_t rows = -1;
    const std::string r = outcome([&] {
      expr.ExecSQL();
      rows = expr.RowsAffected();
    });
    log.push_back("expr " + a + " " + b + ": " + r + "/" + std::to_string(rows));
  };
  auto step = [&](const std::string& sql) { log.push_back(sql + ": " + outcome([&] { other(sql); })); };
  auto contents = [&] {
    Rows all;
    log.push_back("contents: " + outcome([&] { all = read("SELECT * FROM u ORDER BY id"); }));
    for (const std::string& r : all) log.push_back("  " + r);
  };
  step("CREATE TABLE u (id INTEGER NOT NULL, n INTEGER, s VARCHAR(4), f FLOAT, tag VARCHAR(5), twice INTEGER, "
       "k AUTOINC, dflt INTEGER DEFAULT 7, PRIMARY KEY (id))");
  run("i1", "i10", "sab", "d1.5");
  run("i2", "s12", "i7", "s2.25");      // texts and numbers that convert
  run("i3", "d3.7", "sabcdef", "i1");   // a float into an integer, a text too long
  run("i4", "sx", "sok", "d0");         // not a number
  run("N", "i1", "sa", "d1");           // NULL into NOT NULL, untyped
  run("Ni", "i1", "sa", "d1");          // and typed
  run("i5", "N", "Ns", "Ni");           // NULLs where they may go
  run("i1", "i2", "sdup", "d2");        // a duplicate key
  run("l6", "wwi", "wwide", "i2");      // a large integer, wide texts
  run("s7", "S8", "S9", "S1.25");       // declared strings
  run("i8", "i-3", "s", "d-0.5");
  run_two("i20", "i21", "i22");
  run_two("i23", "i24", "i20");         // the second row is a duplicate
  run_two("i25", "N", "N");             // the second row's key is NULL
  run_expr("i40", "i3");
  run_expr("i41", "i4");
  run_expr("i42", "N");
  run_expr("i43", "s5");
  contents();
  step("DELETE FROM u WHERE id = 1");
  run("i1", "i11", "sback", "d1");
  step("ALTER TABLE u ADD (e INTEGER DEFAULT 3)");
  run("i9", "i9", "snine", "d9");
  step("ALTER TABLE u MODIFY (s VARCHAR(2))");
  run("i10", "i10", "sten", "d10");
  run("i11", "i11", "se", "d11");
  step("ALTER TABLE u DROP COLUMN twice");
  run("i12", "i12", "sa", "d12");
  run_two("i26", "i27", "i28");
  step("ALTER TABLE u ADD (twice VARCHAR(3))");
  run("i13", "i1234", "sb", "d13");     // the integer is too long as a text now
  run("i14", "i123", "sc", "d14");
  contents();
  step("DROP TABLE u");
  run("i15", "i15", "sx", "d15");
  step("CREATE TABLE u (f VARCHAR(8), twice INTEGER, tag VARCHAR(3), s INTEGER, n FLOAT, id INTEGER NOT NULL)");
  run("i16", "d16.5", "s16", "i16");
  run("i17", "i17", "sx", "i17");       // 'x' is no integer now; 'lit' too long for tag
  step("ALTER TABLE u MODIFY (tag VARCHAR(5))");
  run("i18", "i18", "i18", "d18.25");
  run_two("i30", "i31", "i32");
  contents();
  step("DROP TABLE u");
  return log;
}

// The short way of INSERT ... VALUES (markers straight into the fields, the
// field list kept with the table, no read-back of the posted row) against
// the general way over the same scripts: every outcome, RowsAffected and
// the contents, with the table changed by this and by another connection.
TEST_F(SqlChange, InsertShortWayGivesWhatTheGeneralWayGives) {
  auto other = [&](const std::string& sql) { return exec(sql); };
  auto read = [&](const std::string& sql) { return rows(sql); };
  std::vector<std::string> values[2], kept[2];
  for (const bool fast : {false, true}) {
    g_insert_fast_path = fast;
    values[fast] = insert_values_script(other, read);
    kept[fast] = kept_insert_script("", other, read);
  }
  g_insert_fast_path = true;
  EXPECT_EQ(values[1], values[0]);
  EXPECT_EQ(kept[1], kept[0]);
  // The script did what it says.
  auto has = [&](const std::string& line) {
    return std::find(values[0].begin(), values[0].end(), line) != values[0].end();
  };
  EXPECT_TRUE(has("run i1 i10 sab d1.5: 0/1"));
  EXPECT_TRUE(has("run i2 s12 i7 s2.25: 0/1"));
  EXPECT_FALSE(has("run i4 sx sok d0: 0/1"));
  EXPECT_FALSE(has("run i1 i2 sdup d2: 0/1"));
  EXPECT_TRUE(has("two i20 i21 i22: 0/2"));
  EXPECT_FALSE(has("two i23 i24 i20: 0/2"));
  EXPECT_TRUE(has("run i1 i11 sback d1: 0/1"));
  EXPECT_TRUE(has("run i14 i123 sc d14: 0/1"));
  EXPECT_TRUE(has("run i18 i18 i18 d18.25: 0/1"));
  EXPECT_TRUE(has("expr i41 i4: 0/1"));
  EXPECT_TRUE(has("  41|8|-|-|-|-|12|7"));
}

TEST_F(SqlChange, InsertShortWayGivesWhatTheGeneralWayGivesAcrossConnections) {
  db->Close();
  const auto shared = connect_two("main", "b");
  const auto results = kept_insert_script_across(g_insert_fast_path);
  EXPECT_EQ(results[1], results[0]);
  EXPECT_NE(std::find(results[0].begin(), results[0].end(), "run 1: 0/1"), results[0].end());
}

// A run of the kept statement that meets another connection's exclusive
// open fails as a fresh open does: the same error after the same waits on
// the driven clock (not twice), and the next run after the release works.
TEST_F(SqlChange, PreparedInsertKeptTableMeetsALockAsAFreshOpen) {
  exec("CREATE TABLE t (a INTEGER, b VARCHAR(10))");
  db->Close();
  core::ScopedManualClock clock;
  const auto shared = connect_two();
  std::vector<std::string> seen[2];
  std::uint64_t waited[2] = {0, 0};
  for (const bool keep : {false, true}) {
    g_keep_statement_tables = keep;
    TVFSQuery q;
    q.SetSessionName("First");
    q.SetDatabaseName("a");
    q.SetSQLText("INSERT INTO t (a, b) VALUES (:a, :b)");
    auto run = [&](std::int32_t v) {
      q.Params().ParamByName("a").Value.SetAsInteger(v);
      q.Params().ParamByName("b").Value.SetAsString("x");
      const std::uint64_t slept = (*clock).slept_ms();
      const std::int32_t c = error_code([&] { q.ExecSQL(); });
      seen[keep].push_back(std::to_string(c));
      waited[keep] += (*clock).slept_ms() - slept;
    };
    run(1);
    {
      TVFSTable holder;
      holder.SetSessionName("Second");
      holder.SetDatabaseName("b");
      holder.SetTableName("t");
      holder.Exclusive = true;
      holder.Open();
      run(2);
    }
    run(3);
  }
  g_keep_statement_tables = true;
  EXPECT_EQ(seen[1], seen[0]);
  EXPECT_EQ(seen[0], (std::vector<std::string>{"0", "20209", "0"}));
  // One sequence of retries (their pauses are randomised), not two.
  EXPECT_GT(waited[0], 1000u);
  EXPECT_GT(waited[1], 1000u);
  EXPECT_LT(waited[1], waited[0] * 3 / 2);
}

// --- indexes and transactions -----------------------------------------------------------------------
// --- indexes and transactions -----------------------------------------------------------------------

TEST_F(SqlChange, CreateAndDropIndex) {
  make_people("people", 5);
  exec("CREATE INDEX ix ON people (V DESC, NAME NOCASE FOO)");
  {
    auto p = table("people");
    const TIndexDef* ix = p->IndexDefs().Find("ix");
    ASSERT_NE(ix, nullptr);
    EXPECT_EQ(ix->DescFields, "V");
    EXPECT_EQ(ix->CaseInsFields, "NAME");
  }
  exec("CREATE UNIQUE INDEX ux ON people (NAME)");
  {
    auto p = table("people");
    ASSERT_NE(p->IndexDefs().Find("ux"), nullptr);
    EXPECT_TRUE(p->IndexDefs().Find("ux")->Unique);
  }
  EXPECT_EQ(code("CREATE INDEX iy ON people V"), 30273);
  EXPECT_EQ(code("CREATE UNIQUE x"), 30267);
  EXPECT_EQ(code("CREATE UNIQUE TABLE x"), 30268);
  EXPECT_EQ(code("CREATE INDEX iy people (V)"), 30270);
  EXPECT_EQ(code("CREATE INDEX iy FROM people (V)"), 30271);
  EXPECT_EQ(code("DROP INDEX ix"), 30498);
  exec("DROP INDEX people.ix");
  {
    auto p = table("people");
    EXPECT_EQ(p->IndexDefs().Find("ix"), nullptr);
  }
}

TEST_F(SqlChange, TransactionsBySql) {
  make_people("people", 5);
  const Rows before = rows("SELECT * FROM people ORDER BY ID");
  exec("START TRANSACTION; INSERT INTO people (ID) VALUES (50); UPDATE people SET V = 0; DELETE FROM people WHERE ID = 1; "
       "ROLLBACK");
  EXPECT_EQ(rows("SELECT * FROM people ORDER BY ID"), before);
  EXPECT_EQ(exec("START TRANSACTION; INSERT INTO people (ID) VALUES (50), (51); COMMIT WORK FLUSH"), 2);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM people"), Rows{"7"});
  EXPECT_NE(code("COMMIT"), 0);
  // Table maintenance is refused inside a transaction and the table stays.
  exec("START TRANSACTION");
  EXPECT_EQ(code("CREATE TABLE u (a INTEGER)"), 30248);
  EXPECT_EQ(code("ALTER TABLE people ADD (c INTEGER)"), 30265);
  EXPECT_EQ(code("DROP TABLE people"), 30250);
  EXPECT_NE(code("CREATE INDEX ix ON people (V)"), 0);
  exec("ROLLBACK");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM people"), Rows{"7"});
  EXPECT_EQ(code("START"), 30459);
  EXPECT_EQ(code("START WORK"), 30460);
}

// A process killed between the statements of an open transaction leaves
// the last committed state; killed after COMMIT, the committed one.
TEST_F(SqlChange, AKilledTransactionLeavesTheLastCommittedState) {
  make_people("people", 12);
  const Rows committed = rows("SELECT * FROM people ORDER BY ID");
  const std::vector<std::string> statements = {
      "START TRANSACTION",
      "INSERT INTO people (ID, NAME) VALUES (100, 'new'), (101, 'newer')",
      "UPDATE people SET V = V * 10 WHERE ID > 3",
      "DELETE FROM people WHERE ID < 6",
      "INSERT INTO people (ID) SELECT ID + 200 FROM people WHERE ID < 9",
      "COMMIT",
  };
  db->Close();
  for (std::size_t k = 1; k < statements.size(); ++k) {
    const int status = testing::run_in_child([&] {
      db->Open();
      for (std::size_t i = 0; i < k; ++i) exec(statements[i]);
      ::raise(SIGKILL);
    });
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << k;
    db->Open();
    EXPECT_EQ(rows("SELECT * FROM people ORDER BY ID"), committed) << "killed after statement " << k;
    db->Close();
  }
  const int status = testing::run_in_child([&] {
    db->Open();
    for (const std::string& s : statements) exec(s);
    ::raise(SIGKILL);
  });
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  db->Open();
  EXPECT_EQ(rows("SELECT COUNT(*) FROM people"), Rows{"12"});  // 12 + 2 - 5 + 3
  EXPECT_EQ(rows("SELECT ID, V FROM people WHERE ID IN (4, 203) ORDER BY ID"), Rows{});
  EXPECT_EQ(rows("SELECT ID, V FROM people WHERE ID IN (6, 100, 206) ORDER BY ID"), (Rows{"6|30", "100|-", "206|-"}));
}

}  // namespace
}  // namespace nelvo::sql
namespace nelvo::sql {
namespace {
TEST_F(SqlChange, TablesOfAnotherDatabaseFile) {
  const std::string other = file("other.vfs");
  {
    TVFSDatabase d;
    d.SetDatabaseName("otherdb");
    d.SetDatabaseFileName(other);
    d.CreateDatabase();
  }
  exec("CREATE TABLE '" + other + "'.x (a INTEGER)");
  EXPECT_EQ(exec("INSERT INTO '" + other + "'.x VALUES (1), (2)"), 2);
  EXPECT_EQ(exec("UPDATE '" + other + "'.x SET a = a * 10 WHERE a = 2"), 1);
  EXPECT_EQ(exec("DELETE FROM '" + other + "'.x WHERE a = 1"), 1);
  EXPECT_EQ(rows("SELECT a FROM '" + other + "'.x"), Rows{"20"});
  EXPECT_FALSE(table("x")->Exists());
}
}  // namespace
}  // namespace nelvo::sql
