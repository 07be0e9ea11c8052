#include "sql/engine.h"

#include <gtest/gtest.h>

namespace nelvo::sql {
namespace {

TEST(SqlEngineUnit, MakesTheDefaultSessionAndFreesEverything) {
  engine_unit_initialize();
  ASSERT_NE(g_sessions, nullptr);
  ASSERT_NE(g_default_session, nullptr);
  EXPECT_EQ(g_default_session->SessionName(), "Default");
  EXPECT_EQ(g_default_session->SessionNumber(), 0);
  EXPECT_EQ(g_sessions->FindSession("Default"), g_default_session);
  {
    std::lock_guard lock(g_database_data->Lock);
    ASSERT_EQ(g_database_data->Items.size(), 2u);
    EXPECT_NE(dynamic_cast<TVFSMemoryDatabaseData*>(g_database_data->Items[0]), nullptr);
    EXPECT_NE(dynamic_cast<TVFSTemporaryDatabaseData*>(g_database_data->Items[1]), nullptr);
  }

  // A second session takes the next free number and cannot take a used name.
  auto* second = new TVFSSession();
  EXPECT_EQ(second->SessionNumber(), 1);
  try {
    second->SetSessionName("Default");
    ADD_FAILURE() << "duplicate name accepted";
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Duplicate session name 'Default'");
  }
  EXPECT_EQ(second->SessionName(), "");
  delete second;
  auto* third = new TVFSSession();
  EXPECT_EQ(third->SessionNumber(), 1);  // the freed number is reused
  EXPECT_EQ(g_sessions->Count(), 2u);

  engine_unit_finalize();  // frees the sessions still listed (LeakSanitizer checks)
  EXPECT_EQ(g_sessions, nullptr);
  EXPECT_EQ(g_default_session, nullptr);
  EXPECT_EQ(g_database_data, nullptr);
}

}  // namespace
}  // namespace nelvo::sql
