// A live SELECT of one table run again with new parameter values keeps its
// parsed statement and operator tree across the query's close, its table
// parked. Every step of these scripts must read exactly what a new query
// reads: rows, their order, field names and types, record counts, errors,
// the query's prepared state, whatever this or another connection changed
// between the runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "sql/query.h"
#include "sql/sql_select.h"
#include "table_support.h"

namespace nelvo::sql {
namespace {

using Rows = std::vector<std::string>;
using testing::error_code;
using testing::outcome;
using testing::run_sql_in;

enum class Way { Kept, Fresh };

// The script: `other` changes the table between runs (this connection or
// another session's); the SELECT runs in `session` on `database`. `reused`
// counts the runs that found the statement of the run before.
std::vector<std::string> select_script(Way way, const std::string& session, const char* database,
                                       const std::function<void(const std::string&)>& other, int* reused) {
  std::vector<std::string> log;
  const std::string text = "SELECT ID, V FROM t WHERE ID = :id";
  std::unique_ptr<TVFSQuery> kept;
  const void* last_statement = nullptr;
  auto make = [&] {
    auto q = std::make_unique<TVFSQuery>();
    if (!session.empty()) q->SetSessionName(session);
    q->SetDatabaseName(database);
    q->RequestLive = true;
    q->SetSQLText(text);
    return q;
  };
  // How the parameter is set for this run; nil: left as it was.
  std::function<void(TParam&)> last_set;
  auto run = [&](const std::string& label, const std::function<void(TParam&)>& set) {
    std::unique_ptr<TVFSQuery> fresh;
    TVFSQuery* q = nullptr;
    if (way == Way::Kept) {
      if (!kept) kept = make();
      q = kept.get();
    } else {
      fresh = make();
      q = fresh.get();
    }
    if (set) last_set = set;
    if (last_set) last_set(q->Params().ParamByName("id"));
    std::string shape;
    Rows rows;
    std::int64_t count = -1;
    const std::string c = outcome([&] {
      q->Open();
      shape = q->Prepared() ? "prepared" : "unprepared";
      shape += q->Processor() ? "+processor" : "";
      for (std::int32_t i = 0; i < q->FieldCount(); ++i)
        shape += " " + q->Fields(i).FieldName() + ":" + std::to_string(static_cast<int>(q->Fields(i).DataType()));
      count = q->RecordCount();
      if (q->Processor()) {
        const void* statement = q->Processor()->Command();
        if (reused && statement == last_statement) ++*reused;
        last_statement = statement;
      }
      rows = testing::query_rows(*q);
      // Read backwards too: the cursor is positioned as a new one.
      for (q->Last(); !q->Bof(); q->Prior()) rows.push_back("<" + q->Fields(1).AsString());
    });
    const std::string closed = outcome([&] { q->Close(); });
    log.push_back(label + ": " + c + "/" + closed + " " + shape + " count " + std::to_string(count) + " after " +
                  (q->Prepared() ? "prepared" : "unprepared") + (q->Processor() ? "+processor" : ""));
    for (const std::string& r : rows) log.push_back("  " + r);
  };
  auto id = [](std::int32_t v) { return [v](TParam& p) { p.Value.SetAsInteger(v); }; };
  auto step = [&](const std::string& sql) { log.push_back(sql + ": " + outcome([&] { other(sql); })); };

  step("CREATE TABLE t (ID INTEGER, V INTEGER, S VARCHAR(10))");
  step("CREATE INDEX ix ON t (ID)");
  step("INSERT INTO t VALUES (1, 10, 'a'), (2, 20, 'b'), (3, 30, 'c'), (4, 40, 'd'), (5, 50, 'e')");
  step("INSERT INTO t VALUES (5, 51, 'f'), (5, 52, 'g'), (6, NULL, 'h')");
  run("3", id(3));
  run("1", id(1));
  run("5 (three rows)", id(5));
  run("99 (none)", id(99));
  run("6 (NULL value)", id(6));
  run("again without new values", nullptr);
  run("NULL parameter", [](TParam& p) {
    p.Value.Clear(0);
    p.DataType = ftInteger;
  });
  run("4", [](TParam& p) {
    p.DataType = ftUnknown;
    p.Value.SetAsInteger(4);
  });
  run("'2' as text", [](TParam& p) {
    p.DataType = ftUnknown;
    p.Value.SetAsString("2");
  });
  run("'5' as text", [](TParam& p) { p.Value.SetAsString("5"); });
  run("2.0 as float", [](TParam& p) {
    p.DataType = ftUnknown;
    p.Value.SetAsDouble(2.0);
  });
  run("3", [](TParam& p) {
    p.DataType = ftUnknown;
    p.Value.SetAsInteger(3);
  });
  step("UPDATE t SET V = V + 100 WHERE ID = 3");
  run("3 after update", nullptr);
  step("INSERT INTO t VALUES (3, 300, 'x')");
  step("DELETE FROM t WHERE V = 130");
  run("3 after insert and delete", nullptr);
  step("<reconnect>");
  run("3 after the connection closed and opened", nullptr);
  step("DROP INDEX t.ix");
  run("2 without the index", id(2));
  run("5 without the index", id(5));
  step("CREATE UNIQUE INDEX ux ON t (S)");
  run("5 with another index", nullptr);
  step("CREATE INDEX ix ON t (ID DESC)");
  run("5 with a descending index", nullptr);
  // Nothing holds the table between runs.
  step("DROP TABLE t");
  run("1 without a table", id(1));
  step("CREATE TABLE t (S VARCHAR(10), V INTEGER, ID INTEGER)");
  step("CREATE INDEX ix ON t (ID)");
  step("INSERT INTO t VALUES ('p', 7, 1), ('q', 8, 2)");
  run("1 in the re-made table", id(1));
  run("2 in the re-made table", id(2));
  step("ALTER TABLE t ADD (W INTEGER)");
  run("2 after a column was added", nullptr);
  step("ALTER TABLE t MODIFY (V VARCHAR(5))");
  run("2 after V became a text", nullptr);
  step("ALTER TABLE t RENAME COLUMN V TO X");
  run("2 without V", nullptr);
  step("ALTER TABLE t RENAME COLUMN X TO V");
  run("2 with V again", nullptr);
  step("DROP TABLE t");
  step("CREATE TABLE t (ID VARCHAR(5), V INTEGER)");
  step("INSERT INTO t VALUES ('1', 1), ('2', 2)");
  run("2 against a text column", id(2));
  step("TRUNCATE TABLE t");
  run("2 in an empty table", nullptr);
  step("DROP TABLE t");
  return log;
}

class SqlSelectKept : public testing::TableFile {
 protected:
  void TearDown() override {
    g_keep_select_trees = true;
    testing::TableFile::TearDown();
  }
};

TEST_F(SqlSelectKept, ARepeatedSelectReadsWhatANewQueryReads) {
  auto other = [&](const std::string& sql) {
    if (sql != "<reconnect>") {
      run_sql_in("", "main", sql, false);
      return;
    }
    db->Close();
    db->Open();
  };
  int reused = 0;
  const std::vector<std::string> kept = select_script(Way::Kept, "", "main", other, &reused);
  const std::vector<std::string> fresh = select_script(Way::Fresh, "", "main", other, nullptr);
  EXPECT_EQ(kept, fresh);
  // The kept path was taken, and the script did what it says.
  EXPECT_GE(reused, 10);
  auto has = [&](const std::string& line) { return std::find(fresh.begin(), fresh.end(), line) != fresh.end(); };
  EXPECT_TRUE(has("DROP TABLE t: 0"));
  EXPECT_TRUE(has("  5|52"));
  EXPECT_TRUE(has("  3|300"));
  EXPECT_TRUE(has("  1|7"));
  EXPECT_TRUE(has("  3|130"));

  // With the kept tree switched off the query reads the same as well.
  g_keep_select_trees = false;
  int none = 0;
  EXPECT_EQ(select_script(Way::Kept, "", "main", other, &none), fresh);
  EXPECT_EQ(none, 0);
}

// The same while another session's connection to the same file makes every
// change between the runs.
TEST_F(SqlSelectKept, ARepeatedSelectSeesAnotherConnectionsChanges) {
  db->Close();
  const auto shared = connect_two("main", "b");
  auto other = [&](const std::string& sql) {
    if (sql != "<reconnect>") {
      run_sql_in("Second", "b", sql, false);
      return;
    }
    shared->a->Close();
    shared->a->Open();
  };
  int reused = 0;
  const std::vector<std::string> kept = select_script(Way::Kept, "First", "main", other, &reused);
  const std::vector<std::string> fresh = select_script(Way::Fresh, "First", "main", other, nullptr);
  EXPECT_EQ(kept, fresh);
  EXPECT_GE(reused, 10);
  EXPECT_NE(std::find(fresh.begin(), fresh.end(), "  3|300"), fresh.end());
}

// A kept SELECT holds nothing between runs: its own connection drops the
// table, and a query of another text, a query that is not live and an
// ExecSQL of the same query run as new ones.
TEST_F(SqlSelectKept, AKeptSelectHoldsNothingBetweenRuns) {
  run_sql_in("", "main", "CREATE TABLE t (ID INTEGER, V INTEGER)", false);
  run_sql_in("", "main", "CREATE INDEX ix ON t (ID)", false);
  run_sql_in("", "main", "INSERT INTO t VALUES (1, 10), (2, 20)", false);
  TVFSQuery q;
  q.SetDatabaseName("main");
  q.RequestLive = true;
  q.SetSQLText("SELECT ID, V FROM t WHERE ID = :id");
  q.Params()[0].Value.SetAsInteger(1);
  q.Open();
  EXPECT_EQ(testing::query_rows(q), Rows{"1|10"});
  q.Close();
  // A live result can be edited: the row goes to the stored table.
  q.Params()[0].Value.SetAsInteger(2);
  q.Open();
  q.Edit();
  q.Fields(1).SetAsInteger(21);
  q.Post();
  q.Close();
  EXPECT_EQ(run_sql_in("", "main", "SELECT V FROM t WHERE ID = 2", true), Rows{"21"});
  // Not live: a copy of the same row.
  q.RequestLive = false;
  q.Open();
  EXPECT_EQ(testing::query_rows(q), Rows{"2|21"});
  q.Close();
  q.RequestLive = true;
  q.Open();
  EXPECT_EQ(testing::query_rows(q), Rows{"2|21"});
  q.Close();
  EXPECT_EQ(outcome([] { run_sql_in("", "main", "DROP TABLE t", false); }), "0");
  EXPECT_NE(error_code([&] { q.Open(); }), 0);
  EXPECT_FALSE(q.Active());
}

// One query given other texts between runs (one of them blank, one only
// one character longer) runs each text as a new query does.
TEST_F(SqlSelectKept, AQueryRunsEachTextItIsGiven) {
  run_sql_in("", "main", "CREATE TABLE t (ID INTEGER, V INTEGER)", false);
  run_sql_in("", "main", "INSERT INTO t VALUES (1, 10), (2, 20), (3, 30)", false);
  const std::vector<std::string> texts = {
      "SELECT ID, V FROM t WHERE ID = :id", "SELECT ID, V FROM t WHERE ID >= :id",
      "SELECT ID, V FROM t WHERE ID = :id", "", "SELECT V, ID FROM t WHERE ID = :id",
      "SELECT ID, V FROM t WHERE ID = :id", "SELECT ID, V FROM t WHERE ID = :id\nORDER BY V DESC",
      "SELECT ID, V FROM t WHERE ID = :id",
  };
  auto read = [](TVFSQuery& q) {
    Rows rows;
    const std::string c = outcome([&] {
      q.Params().ParamByName("id").Value.SetAsInteger(2);
      q.Open();
      rows = testing::query_rows(q);
      q.Close();
    });
    rows.insert(rows.begin(), c);
    return rows;
  };
  TVFSQuery kept;
  kept.SetDatabaseName("main");
  kept.RequestLive = true;
  for (const std::string& text : texts) {
    kept.SetSQLText(text);
    TVFSQuery fresh;
    fresh.SetDatabaseName("main");
    fresh.RequestLive = true;
    fresh.SetSQLText(text);
    SCOPED_TRACE(text);
    const Rows expected = read(fresh);
    EXPECT_EQ(read(kept), expected);
    EXPECT_EQ(read(kept), expected);
  }
}

}  // namespace
}  // namespace nelvo::sql
