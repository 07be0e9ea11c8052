// A data set that takes its database into use again takes the connection it
// found last without looking it up by session and database name, as long
// as nothing the look-up reads has changed. These scripts run the same
// steps with that short way on and off: a kept INSERT, a kept live SELECT,
// a plain table and a kept INSERT of a named session, while connections are
// closed and reopened, renamed, freed and made anew under the same name on
// other files, and sessions ended, renamed and started again. Every step
// must give the same outcome, the same rows, and leave every connection
// with the same reference count and data-set list.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "sql/query.h"
#include "sql/vfs_dataset.h"
#include "table_support.h"

namespace nelvo::sql {
namespace {

using Rows = std::vector<std::string>;
using testing::outcome;

class SqlKnownConnection : public testing::TableFile {
 protected:
  void TearDown() override {
    g_remember_connections = true;
    testing::TableFile::TearDown();
  }

  // A new database file holding an empty table t (a INTEGER), made through
  // a connection of its own that is gone again.
  void make_file(const char* name) {
    TVFSDatabase c;
    c.SetDatabaseName("maker");
    c.SetDatabaseFileName(file(name));
    c.CreateDatabase();
    c.Open();
    testing::run_sql_in("", "maker", "CREATE TABLE t (a INTEGER)", false);
  }

  // The rows of t in a file, read through a connection of its own (the
  // file's single-user connection, when open, is closed for it and opened
  // again).
  std::string contents(const char* name, TVFSDatabase* holder) {
    const bool reopen = holder && holder->Connected();
    if (reopen) holder->Close();
    std::string out = ":";
    const std::string c = outcome([&] {
      TVFSDatabase reader;
      reader.SetDatabaseName("reader");
      reader.SetDatabaseFileName(file(name));
      reader.Open();
      for (const std::string& r : testing::run_sql_in("", "reader", "SELECT a FROM t ORDER BY a", true)) out += " " + r;
    });
    if (reopen) holder->Open();
    return out + " (" + c + ")";
  }

  // The files: `main` (the fixture's connection "main" is on it), `b` and
  // `c`, each with an empty table t.
  std::vector<std::string> script(const char* main, const char* b, const char* c) {
    std::vector<std::string> log;
    // Connections besides the fixture's "main" (file main.vfs, kept
    // throughout), by label; freed ones are left out of the state.
    std::map<std::string, std::unique_ptr<TVFSDatabase>> made;
    auto session = std::make_unique<TVFSSession>();
    session->SetSessionName("S");
    auto connect = [&](const std::string& label, TComponent* owner, const char* name, const char* file_name) {
      auto c = std::make_unique<TVFSDatabase>(owner);
      c->SetDatabaseName(name);
      c->SetDatabaseFileName(file(file_name));
      c->Open();
      made[label] = std::move(c);
    };
    auto state = [&] {
      std::string s;
      auto one = [&](const std::string& label, const TVFSDatabase& c) {
        s += " " + label + "=" + c.DatabaseName() + (c.Connected() ? "+" : "-") + std::to_string(c.RefCount) + "/" +
             std::to_string(c.DataSets.size());
      };
      one("main", *db);
      for (const auto& [label, c] : made)
        if (c) one(label, *c);
      return s;
    };

    TVFSQuery insert;
    insert.SetDatabaseName("main");
    insert.SetSQLText("INSERT INTO t (a) VALUES (:a)");
    insert.Prepare();
    TVFSQuery select;
    select.SetDatabaseName("main");
    select.RequestLive = true;
    select.SetSQLText("SELECT a FROM t WHERE a >= :a");
    TVFSTable table;
    table.SetDatabaseName("main");
    table.SetTableName("t");
    TVFSQuery named;
    named.SetSessionName("S");
    named.SetDatabaseName("x");
    named.SetSQLText("INSERT INTO t (a) VALUES (:a)");

    // Each outcome is taken before the state that follows it is read.
    auto note = [&](const std::string& what, const std::function<void()>& f, const std::function<std::string()>& more) {
      const std::string c = outcome(f);
      log.push_back(what + c + more() + state());
    };
    auto run = [&](const std::string& label, std::int32_t a) {
      log.push_back(label + ":" + state());
      std::int32_t rows = -1;
      insert.Params()[0].Value.SetAsInteger(a);
      note("  insert ", [&] {
        insert.ExecSQL();
        rows = insert.RowsAffected();
      }, [&] { return "/" + std::to_string(rows); });
      Rows read;
      select.Params()[0].Value.SetAsInteger(a - 1);
      note("  select ", [&] {
        select.Open();
        read = testing::query_rows(select);
        select.Close();
      }, [] { return std::string(); });
      for (const std::string& r : read) log.push_back("    " + r);
      std::int64_t count = -1;
      note("  table ", [&] {
        table.Open();
        count = table.RecordCount();
        table.Close();
      }, [&] { return " " + std::to_string(count); });
      rows = -1;
      named.Params()[0].Value.SetAsInteger(a);
      note("  named ", [&] {
        named.ExecSQL();
        rows = named.RowsAffected();
      }, [&] { return "/" + std::to_string(rows); });
    };
    auto step = [&](const std::string& label, const std::function<void()>& f) {
      note(label + ": ", f, [] { return std::string(); });
    };

    step("CREATE TABLE t", [&] { testing::run_sql_in("", "main", "CREATE TABLE t (a INTEGER)", false); });
    connect("x", session.get(), "x", c);
    run("first", 1);
    run("again", 2);
    step("main closed and opened", [&] {
      db->Close();
      db->Open();
    });
    run("main reopened", 3);
    step("main closed", [&] { db->Close(); });
    run("main closed", 4);
    // The name "main" goes to another connection, of another file: the
    // runs must reach that one.
    step("main renamed, another main", [&] {
      db->Close();
      db->SetDatabaseName("old");
      db->Open();
      connect("b", nullptr, "main", b);
    });
    run("another main", 5);
    run("another main again", 6);
    step("the other main freed, main back", [&] {
      made["b"].reset();
      db->Close();
      db->SetDatabaseName("main");
      db->Open();
    });
    run("main back", 7);
    step("x freed, a new x of another file", [&] {
      made["x"].reset();
      connect("x2", session.get(), "x", b);
    });
    run("new x", 8);
    // The session ends (closing its connection) and comes back under
    // another name: "S" is no session.
    step("session S renamed S2", [&] {
      session->SetActive(false);
      session->SetSessionName("S2");
      made["x2"]->Open();
    });
    run("no session S", 9);
    step("session named S again", [&] {
      session->SetActive(false);
      session->SetSessionName("S");
      made["x2"]->Open();
    });
    run("session S again", 10);
    // Another session named S, with its own x on the first file.
    step("session S freed, a new S", [&] {
      made["x2"].reset();
      session.reset();
      session = std::make_unique<TVFSSession>();
      session->SetSessionName("S");
      connect("x3", session.get(), "x", c);
    });
    run("new session S", 11);
    // A connection that closes when its last user goes (the prepared
    // queries let go of theirs).
    step("main closes when unused", [&] {
      db->SetKeepConnection(false);
      insert.UnPrepare();
      named.UnPrepare();
    });
    run("main without kept connection", 12);
    step("main open again", [&] {
      db->SetKeepConnection(true);
      db->Open();
    });
    run("main kept again", 13);

    insert.Close();
    named.Close();
    insert.UnPrepare();
    named.UnPrepare();
    made.clear();
    session.reset();
    log.push_back("main" + contents(main, db.get()));
    log.push_back("b" + contents(b, nullptr));
    log.push_back("c" + contents(c, nullptr));
    return log;
  }
};

TEST_F(SqlKnownConnection, TakingTheConnectionFoundLastGivesWhatTheLookUpGives) {
  std::vector<std::string> ways[2];
  for (const bool remember : {false, true}) {
    const char* files[2][3] = {{"m0.vfs", "b0.vfs", "c0.vfs"}, {"m1.vfs", "b1.vfs", "c1.vfs"}};
    const auto& f = files[remember];
    db->Close();
    db->SetDatabaseFileName(file(f[0]));
    db->CreateDatabase();
    db->Open();
    make_file(f[1]);
    make_file(f[2]);
    g_remember_connections = remember;
    ways[remember] = script(f[0], f[1], f[2]);
  }
  g_remember_connections = true;
  EXPECT_EQ(ways[1], ways[0]);
  // The script did what it says: rows reached the file the name stood for
  // at each run, and a run in a session that was gone failed.
  const std::vector<std::string>& log = ways[0];
  auto has = [&](const std::string& line) { return std::find(log.begin(), log.end(), line) != log.end(); };
  EXPECT_TRUE(has("main: 1 2 3 4 7 8 9 10 11 12 13 (0)"));
  EXPECT_TRUE(has("b: 5 6 8 10 (0)"));
  EXPECT_TRUE(has("c: 1 2 3 4 5 6 7 11 12 13 (0)"));
  EXPECT_TRUE(has("  named 20002/-1 main=main+1/1 x2=x-0/0"));
  EXPECT_TRUE(has("main closes when unused: 0 main=main-0/0 x3=x+0/0"));
}

}  // namespace
}  // namespace nelvo::sql
