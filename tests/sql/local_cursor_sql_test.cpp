// The local cursor with the SQL expressions the engine's start registers:
// filters, Locate and field comparisons on an in-memory table.
#include <gtest/gtest.h>

#include <memory>

#include "sql/engine.h"
#include "vfs/support/session_support.h"

namespace nelvo::sql {
namespace {

TEST(SqlLocalCursor, FilterLocateAndComparisonOnAnInMemoryTable) {
  engine_unit_initialize();
  {
    vfs::TVFSLocalSession session;
    session.DatabaseName = "MEMORY";
    session.SetConnected(true);
    vfs::sessions::Rows t(session, "F");
    t.create();
    t.open();
    for (int id = 1; id <= 10; ++id) ASSERT_EQ(t.insert(id, id * 10), 0);

    t.cursor->SetFilter("N > 55 AND N <= 90", false, false);
    EXPECT_EQ(t.count(), 4);
    t.cursor->ClearFilter();
    EXPECT_EQ(t.count(), 10);

    TVFSVariant seven;
    seven.SetAsInteger(7);
    ASSERT_TRUE(t.cursor->Locate({"ID"}, {&seven}, false, false));
    ASSERT_EQ(t.cursor->GetRecord(gmCurrent), grOK);
    EXPECT_EQ(t.get("N"), 70);

    TVFSVariant limit;
    limit.SetAsInteger(95);
    ASSERT_TRUE(t.cursor->LocateByComparison("N", ">", limit));
    ASSERT_EQ(t.cursor->GetRecord(gmCurrent), grOK);
    EXPECT_EQ(t.get("ID"), 10);
    TVFSVariant none;
    none.SetAsInteger(100);
    EXPECT_FALSE(t.cursor->LocateByComparison("N", ">", none));

    t.close();
    t.cursor->DeleteTable();
    session.SetConnected(false);
  }
  engine_unit_finalize();
}

}  // namespace
}  // namespace nelvo::sql
