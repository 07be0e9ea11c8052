// Sessions, the session list and the database connection, on engine
// sessions that keep files in a temporary folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "dataset_support.h"
#include "error_support.h"
#include "support/crash_mode.h"
#include "support/sandbox.h"

namespace nelvo::sql {
namespace {

using testing::EngineScope;
using testing::FileSessions;
using testing::error_text;
using testing::error_code;

TEST(SqlSessions, ListNamesAndAutomaticNames) {
  EngineScope engine;
  EXPECT_EQ(g_sessions->FindSession(""), g_default_session);
  EXPECT_TRUE(g_default_session->IsDefault);
  EXPECT_EQ(g_default_session->SessionNumber(), -1);
  EXPECT_EQ(error_code([] { g_sessions->GetSession("nowhere"); }), 20002);
  EXPECT_NE(error_text([] { g_sessions->GetSession("nowhere"); }).find("Invalid session name 'nowhere'"),
            std::string::npos);

  TVFSSession second;
  EXPECT_EQ(error_text([&] { second.SetSessionName("default"); }), "Duplicate session name 'default'");
  second.SetSessionName("Second");
  EXPECT_EQ(g_sessions->FindSession("SECOND"), &second);
  second.SetActive(true);
  EXPECT_TRUE(second.Active());
  EXPECT_TRUE(g_default_session->Active());  // the default starts first
  EXPECT_EQ(error_text([&] { second.SetSessionName("Other"); }), "Cannot perform this operation on an active session");
  second.SetActive(false);

  TVFSSession unnamed;
  EXPECT_EQ(error_text([&] { unnamed.SetActive(true); }), "Session name missing");
  EXPECT_FALSE(unnamed.Active());

  // Automatic names: component name, "_", number + 1; one per owner.
  TComponent form;
  auto* s = new TVFSSession(&form);
  s->SetName("S");
  s->SetAutoSessionName(true);
  EXPECT_EQ(s->SessionName(), "S_1");
  EXPECT_EQ(error_text([&] { s->SetSessionName("x"); }), "Cannot modify SessionName while AutoSessionName is enabled");
  EXPECT_THROW(TVFSSession another(&form), EDatabaseError);
  delete s;
  TVFSSession first(&form), other(&form);
  EXPECT_EQ(error_text([&] { first.SetAutoSessionName(true); }),
            "Cannot enable AutoSessionName property with more than one session on a form or data-module");
}

class SqlDatabase : public ::testing::Test {
 protected:
  EngineScope engine;
  nelvo::testing::TempDir dir;
  std::string file(const char* name) const { return (dir.path() / name).string(); }
};

TEST_F(SqlDatabase, CreateOpenCloseReopenAndTransactions) {
  TVFSDatabase db;
  db.SetDatabaseName("main");
  db.SetDatabaseFileName(file("main.vfs"));
  EXPECT_EQ(db.CurrentVersion(), "1.00");
  EXPECT_EQ(error_text([&] { db.Open(); }), "UID file '" + file("main.vfs") + "' does not exist");
  EXPECT_FALSE(db.Connected());
  db.CreateDatabase();
  db.Open();
  EXPECT_TRUE(db.Connected());
  EXPECT_EQ(error_text([&] { db.CreateDatabase(); }), "Cannot perform this operation on an open UID");
  // Creating a file that the process has open.
  TVFSDatabase again;
  again.SetDatabaseName("again");
  again.SetDatabaseFileName(file("main.vfs"));
  EXPECT_EQ(error_code([&] { again.CreateDatabase(); }), 20092);

  EXPECT_EQ(error_code([&] { db.Commit(false); }), 20229);
  EXPECT_EQ(error_code([&] { db.Rollback(); }), 20229);
  db.StartTransaction();
  EXPECT_TRUE(db.InTransaction());
  EXPECT_EQ(error_text([&] { db.StartTransaction(); }), "UID is already within a transaction");
  db.Commit(true);
  EXPECT_FALSE(db.InTransaction());
  db.StartTransaction();
  db.Rollback();
  EXPECT_EQ(db.GetActiveSessionCount(), 1);
  EXPECT_TRUE(db.TableExists("one"));

  db.Close();
  EXPECT_FALSE(db.Connected());
  EXPECT_EQ(error_text([&] { db.StartTransaction(); }), "Cannot perform this operation on a closed UID");
  db.Open();
  // Changing the file of an open connection closes it.
  db.SetDatabaseFileName(file("other.vfs"));
  EXPECT_FALSE(db.Connected());
  TStringList names;
  db.GetTableNames(names);  // a missing file: nothing, and no error
  EXPECT_TRUE(names.empty());
  db.SetDatabaseFileName(file("main.vfs"));
  db.GetTableNames(names);
  EXPECT_EQ(names, (TStringList{"one", "two"}));
  EXPECT_FALSE(db.Connected());

  TVFSDatabase blank;
  EXPECT_EQ(error_text([&] { blank.Open(); }), "UID name missing");
}

TEST_F(SqlDatabase, PasswordNeverInMessagesAndOnPasswordRetries) {
  const std::string secret = "s3cr3t-Pa55";
  {
    TVFSDatabase maker;
    maker.SetDatabaseName("enc");
    maker.SetDatabaseFileName(file("enc.vfs"));
    maker.SetPassword(secret);
    maker.CreateDatabase();
  }
  TVFSDatabase db;
  db.SetDatabaseName("enc");
  db.SetDatabaseFileName(file("enc.vfs"));
  db.SetPassword("wrong-guess");
  const std::string m = error_text([&] { db.Open(); });
  EXPECT_EQ(error_code([&] { db.Open(); }), 30445);
  EXPECT_EQ(m.find(secret), std::string::npos);
  EXPECT_EQ(m.find("wrong-guess"), std::string::npos);
  EXPECT_FALSE(db.Connected());

  int asked = 0;
  db.OnPassword = [&](TVFSDatabase& d, bool& go_on) {
    ++asked;
    EXPECT_FALSE(go_on);
    if (asked == 1) {
      d.SetPassword(secret);
      go_on = true;
    }
  };
  db.Open();
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(db.Connected());
  db.Close();
  db.SetPassword("again-wrong");
  EXPECT_EQ(error_code([&] { db.Open(); }), 30445);  // the handler leaves Continue false now
  EXPECT_EQ(asked, 2);
}

TEST_F(SqlDatabase, FormatCheckOnAFileWhoseStateByteIsNot2) {
  {
    TVFSDatabase maker;
    maker.SetDatabaseName("old");
    maker.SetDatabaseFileName(file("old.vfs"));
    maker.CreateDatabase();
  }
  // State byte 1 and format version `version`.
  auto mark_old = [&](double version) {
    std::fstream f(file("old.vfs"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(18);
    f.write(reinterpret_cast<const char*>(&version), 8);
    f.seekp(42);
    f.put(1);
  };
  mark_old(1.0);
  EXPECT_DOUBLE_EQ(ReadDatabaseFormatVersion(file("old.vfs")), 1.0);
  TVFSDatabase db;
  db.SetDatabaseName("old");
  db.SetDatabaseFileName(file("old.vfs"));
  // The first open converts the file through a repaired copy that takes its
  // place.
  db.Open();
  EXPECT_TRUE(db.Connected());
  db.Close();
  EXPECT_DOUBLE_EQ(ReadDatabaseFormatVersion(file("old.vfs")), 3.0);
  EXPECT_FALSE(std::filesystem::exists(file("old.vfs.tmp")));
  mark_old(1.0);
  db.SilentMode = true;  // no check at all
  db.Open();
  EXPECT_TRUE(db.Connected());
  db.Close();
  EXPECT_DOUBLE_EQ(ReadDatabaseFormatVersion(file("old.vfs")), 1.0);
  // A new enough file converts only when OnNeedRepair asks for it.
  mark_old(3.0);
  db.SilentMode = false;
  bool asked = false;
  db.OnNeedRepair = [&](TVFSDatabase&, bool& repair) {
    asked = true;
    EXPECT_FALSE(repair);
  };
  db.Open();
  EXPECT_TRUE(asked);
  EXPECT_TRUE(db.Connected());
}

// A failed read of the format version is the open's error: it never passes
// for an old version and sends a current file through the conversion.
TEST_F(SqlDatabase, AFailedFormatReadFailsTheOpenAndConvertsNothing) {
  {
    TVFSDatabase maker;
    maker.SetDatabaseName("cur");
    maker.SetDatabaseFileName(file("cur.vfs"));
    maker.CreateDatabase();
  }
  auto mark_unsettled = [&] {  // a current file whose state byte asks for the check
    const double version = 3.0;
    std::fstream f(file("cur.vfs"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(18);
    f.write(reinterpret_cast<const char*>(&version), 8);
    f.seekp(42);
    f.put(1);
  };
  auto bytes = [&] {
    std::ifstream f(file("cur.vfs"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  mark_unsettled();
  int reads = 0;
  {
    platform::FaultScope faults;
    TVFSDatabase db;
    db.SetDatabaseName("cur");
    db.SetDatabaseFileName(file("cur.vfs"));
    db.Open();  // no OnNeedRepair: a current file opens as it is
    reads = platform::file_calls(platform::FileCall::Read);  // the version's read is the last
    db.Close();
  }
  ASSERT_GT(reads, 0);
  mark_unsettled();
  const std::string before = bytes();
  {
    platform::FaultScope faults;
    platform::set_file_fault(platform::FileCall::Read, reads, EIO);
    TVFSDatabase db;
    db.SetDatabaseName("cur");
    db.SetDatabaseFileName(file("cur.vfs"));
    EXPECT_NE(error_text([&] { db.Open(); }).find("Cannot read the format of UID file"), std::string::npos);
    EXPECT_FALSE(db.Connected());
  }
  EXPECT_EQ(bytes(), before) << "the failed read converted the file";
  EXPECT_FALSE(std::filesystem::exists(file("cur.vfs.tmp")));
  EXPECT_DOUBLE_EQ(ReadDatabaseFormatVersion(file("cur.vfs")), 3.0);
}

TEST_F(SqlDatabase, HandleSharedDuplicateNamesAndDelete) {
  {
    TVFSDatabase maker;
    maker.SetDatabaseName("s");
    maker.SetDatabaseFileName(file("s.vfs"));
    maker.CreateDatabase();
  }
  TVFSDatabase first;
  first.HandleShared = true;
  first.SetDatabaseName("shared");
  first.SetDatabaseFileName(file("s.vfs"));
  first.Open();
  TVFSDatabase second;
  second.HandleShared = true;
  second.SetDatabaseName("SHARED");
  second.SetDatabaseFileName(file("s.vfs"));
  second.Open();
  EXPECT_TRUE(second.BorrowedSession);
  EXPECT_EQ(second.EngineSession(), first.EngineSession());
  second.StartTransaction();
  EXPECT_TRUE(first.InTransaction());  // one engine session, one transaction
  first.Rollback();
  second.Close();
  EXPECT_TRUE(first.Connected());
  first.StartTransaction();
  first.Commit(false);
  // The owner closing takes its borrowers with it: they never hold a freed
  // engine session.
  second.Open();
  first.Close();
  EXPECT_FALSE(second.Connected());
  EXPECT_EQ(second.EngineSession(), nullptr);
  first.Open();

  TVFSDatabase third;
  EXPECT_EQ(error_text([&] { third.SetDatabaseName("shared"); }), "Duplicate UID name 'shared'");
  first.Close();

  // Delete: an open file is refused; a failed delete is reported.
  first.Open();
  EXPECT_EQ(error_text([&] { first.DeleteDatabase(); }), "Cannot perform this operation on an open UID");
  first.Close();
  second.Close();
  std::filesystem::create_directories(dir.path() / "adir" / "inner");
  TVFSDatabase dirdb;
  dirdb.SetDatabaseName("d");
  dirdb.SetDatabaseFileName((dir.path() / "adir").string());
  EXPECT_EQ(error_code([&] { dirdb.DeleteDatabase(); }), 30533);
  first.DeleteDatabase();
  EXPECT_FALSE(std::filesystem::exists(file("s.vfs")));
}

TEST_F(SqlDatabase, ConnectionOfAGoneSessionMovesToTheDefault) {
  {
    TVFSDatabase maker;
    maker.SetDatabaseName("m");
    maker.SetDatabaseFileName(file("m.vfs"));
    maker.CreateDatabase();
  }
  auto* session = new TVFSSession();
  session->SetSessionName("Mine");
  TVFSDatabase db(session);
  EXPECT_EQ(db.SessionName(), "Mine");
  db.SetDatabaseName("m");
  db.SetDatabaseFileName(file("m.vfs"));
  db.Open();
  EXPECT_TRUE(session->Active());
  EXPECT_EQ(error_text([&] { db.SetSessionName("Other"); }), "Cannot perform this operation on an open UID");
  delete session;
  EXPECT_FALSE(db.Connected());
  EXPECT_EQ(db.SessionName(), "");
  EXPECT_EQ(db.Session(), g_default_session);
  db.Open();  // in the default session now
  EXPECT_TRUE(db.Connected());
}

TEST_F(SqlDatabase, OnDemandConnectionsOfDataSets) {
  auto table = std::make_shared<testing::MemTable>();
  table->add("ID", aft::Integer);
  g_default_session->KeepConnections = false;
  {
    testing::TableDataSet a(table), b(table);
    a.Open();
    b.Open();
    ASSERT_NE(a.Database, nullptr);
    EXPECT_EQ(a.Database, b.Database);  // one connection for both
    EXPECT_TRUE(a.Database->Temporary);
    EXPECT_EQ(a.Database->RefCount, 2);
    TVFSDatabase* shared = a.Database;
    a.Close();
    EXPECT_EQ(a.Database, nullptr);
    EXPECT_TRUE(shared->Connected());  // kept for the second
    EXPECT_EQ(g_default_session->Databases().size(), 1u);
    b.Close();
    // The last user gone and KeepConnections off: the connection is freed.
    EXPECT_TRUE(g_default_session->Databases().empty());
    // Closing the connection closes its data sets (and stays alive while
    // they let go of it).
    a.Open();
    b.Open();
    a.Database->Close();
    EXPECT_FALSE(a.Active());
    EXPECT_FALSE(b.Active());
    EXPECT_EQ(g_default_session->Databases().size(), 1u);
    g_default_session->SetActive(false);  // ending the session frees it
    EXPECT_TRUE(g_default_session->Databases().empty());
  }
  g_default_session->KeepConnections = true;
  {
    testing::TableDataSet a(table);
    a.Open();
    a.Close();
    EXPECT_EQ(g_default_session->Databases().size(), 1u);
  }
  // Ending the session frees the on-demand connection.
  g_default_session->SetActive(false);
  EXPECT_TRUE(g_default_session->Databases().empty());
  // An unknown session name on a data set.
  testing::TableDataSet lost(table);
  lost.SetSessionName("nowhere");
  EXPECT_EQ(error_code([&] { lost.Open(); }), 20002);
  EXPECT_FALSE(lost.Active());
}

}  // namespace
}  // namespace nelvo::sql
