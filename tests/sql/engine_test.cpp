#include "sql/engine.h"

#include <gtest/gtest.h>

#include "sqlbase/expression.h"
#include "sql/database.h"
#include "support/sandbox.h"
#include "vfs/local_session.h"

namespace nelvo::sql {
namespace {

TEST(SqlEngineUnit, MakesTheDefaultSessionAndFreesEverything) {
  engine_unit_initialize();
  ASSERT_NE(g_sessions, nullptr);
  ASSERT_NE(g_default_session, nullptr);
  EXPECT_EQ(g_default_session->SessionName(), "Default");
  EXPECT_TRUE(g_default_session->IsDefault);
  EXPECT_EQ(g_default_session->SessionNumber(), -1);  // numbers belong to automatic names
  EXPECT_EQ(g_sessions->FindSession("Default"), g_default_session);
  {
    std::lock_guard lock(g_database_data->Lock);
    ASSERT_EQ(g_database_data->Items.size(), 2u);
    EXPECT_NE(dynamic_cast<TVFSMemoryDatabaseData*>(g_database_data->Items[0]), nullptr);
    EXPECT_NE(dynamic_cast<TVFSTemporaryDatabaseData*>(g_database_data->Items[1]), nullptr);
  }
  // The storage engine's own list and database data: "MEMORY" and "TEMP"
  // are found by name and a fresh one hands out object ids from 1.
  EXPECT_EQ(g_database_data, &vfs::DatabaseDataList());
  TVFSDatabaseData* memory = g_database_data->Find(u"MEMORY");
  ASSERT_NE(memory, nullptr);
  EXPECT_NE(g_database_data->Find(u"TEMP"), nullptr);
  EXPECT_EQ(memory->GetNextObjectID(), 1);
  EXPECT_EQ(memory->GetNextObjectID(), 2);
  EXPECT_FALSE(memory->FreeIfUnused());  // lives as long as the unit
  // Cursors filter and search with the SQL expressions from the start.
  EXPECT_TRUE(HasExpressionFactory());

  // A second session cannot take a used name.
  auto* second = new TVFSSession();
  EXPECT_FALSE(second->IsDefault);
  try {
    second->SetSessionName("Default");
    ADD_FAILURE() << "duplicate name accepted";
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Duplicate session name 'Default'");
  }
  EXPECT_EQ(second->SessionName(), "");
  delete second;
  // Automatic numbers: the lowest free one, reused once freed.
  auto* third = new TVFSSession();
  third->SetName("T");
  third->SetAutoSessionName(true);
  EXPECT_EQ(third->SessionNumber(), 0);
  EXPECT_EQ(third->SessionName(), "T_1");
  third->SetAutoSessionName(false);
  third->SetAutoSessionName(true);
  EXPECT_EQ(third->SessionNumber(), 0);
  EXPECT_EQ(g_sessions->Count(), 2u);

  engine_unit_finalize();  // frees the sessions still listed (LeakSanitizer checks)
  EXPECT_EQ(g_sessions, nullptr);
  EXPECT_EQ(g_default_session, nullptr);
  EXPECT_EQ(g_database_data, nullptr);
  EXPECT_FALSE(HasExpressionFactory());
  EXPECT_TRUE(vfs::DatabaseDataList().Items.empty());
}

// The unit's start connects the connections to the storage engine: a real
// database file is created, opened, used, closed and opened again.
TEST(SqlEngineUnit, ConnectionsOpenRealDatabaseFiles) {
  engine_unit_initialize();
  nelvo::testing::TempDir dir;
  const std::string file = (dir.path() / "main.vfs").string();
  {
    TVFSDatabase db;
    db.SetDatabaseName("main");
    db.SetDatabaseFileName(file);
    db.MultiUser = true;
    db.CreateDatabase();
    db.Open();
    ASSERT_TRUE(db.Connected());
    EXPECT_NE(dynamic_cast<vfs::TVFSLocalSession*>(db.EngineSession()), nullptr);
    EXPECT_EQ(db.GetActiveSessionCount(), 1);
    TStringList names;
    db.GetTableNames(names);
    EXPECT_TRUE(names.empty());
    db.StartTransaction();
    db.Commit(true);
    db.Close();
    db.Open();
    EXPECT_TRUE(db.Connected());
    EXPECT_FALSE(db.TableExists("nothing"));
    db.Close();
  }
  engine_unit_finalize();
  EXPECT_FALSE(EngineSessionServices().Create);
}

}  // namespace
}  // namespace nelvo::sql
