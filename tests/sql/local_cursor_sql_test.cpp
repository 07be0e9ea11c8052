// The local cursor with the SQL expressions the engine's start registers:
// filters, Locate and field comparisons on an in-memory table; Locate on a
// table of a database file with BLOB values.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/clock.h"
#include "sql/engine.h"
#include "vfs/blob_pages.h"
#include "vfs/local_blob_stream.h"
#include "vfs/support/disk_table_support.h"
#include "vfs/support/session_support.h"

namespace nelvo::sql {
namespace {

// Drives the local cursor through filters, Locate and comparisons, first on ten in-memory rows and
// then on a file whose rows hold BLOB values. Both tests bracket their work with
// engine_unit_initialize and engine_unit_finalize, and keep the session in an inner block so that
// it is destroyed before the engine is finalized.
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

    // N is ten times the ID, so 60, 70, 80 and 90 pass.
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
    // Only N = 100 lies above 95, which is the row with ID 10; the same search above 100 finds
    // nothing.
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

// Each Locate reads the record found into the buffer that holds the value
// read before: that value goes first, so the cache keeps one at most.
TEST(SqlLocalCursor, LocateOnAFileKeepsOneBlobValueCached) {
  engine_unit_initialize();
  // The counter is static and may already hold something from earlier tests, so the end compares
  // with this starting value instead of 0.
  const std::int64_t unreleased = vfs::TVFSDiskBlobManager::UnreleasedAtClose();
  {
    vfs::disk_tables::ScratchDir dir;
    core::ScopedManualClock clock;
    const std::string file = dir.file("l.db");
    vfs::sessions::make_session(file, false)->CreateDatabase();
    auto session = vfs::sessions::make_session(file, false);
    session->SetConnected(true);
    vfs::sessions::Rows t(*session, "B");
    t.create();
    t.open();
    // Sizes run from 700 to 8400 bytes, a different one for each row, so a value read from the
    // wrong row can't compare equal.
    auto value = [](int id) { return vfs::disk_tables::pattern(static_cast<std::size_t>(id) * 700, id); };
    for (int id = 1; id <= 12; ++id) {
      t.cursor->Insert();
      t.cursor->InitRecordBuffer(t.buffer, true);
      t.set("ID", id);
      const std::string v = value(id);
      // The value is written while the inserted record is still open, before Post stores the row.
      t.cursor->OpenBlob(true, false, false, vfs::bomWrite, 3)->Write(v.data(), static_cast<std::int32_t>(v.size()));
      t.cursor->Post(true);
      ASSERT_EQ(t.cursor->LastError, 0);
    }
    // This unchecked cast holds only because the table lives in a database file.
    auto& blobs = *static_cast<vfs::TVFSDiskTableData*>(t.cursor->TableData())->BlobManager;
    // The second round starts at ID 12 while the value of ID 1 is still cached. Without dropping
    // the previous value, the count would grow with each row.
    for (int round = 0; round < 2; ++round) {
      for (int id = 12; id >= 1; --id) {
        TVFSVariant key;
        key.SetAsInteger(id);
        ASSERT_TRUE(t.cursor->Locate({"ID"}, {&key}, false, false));
        TStream* s = t.cursor->OpenBlob(false, false, true, vfs::bomRead, 3);
        ASSERT_NE(s, nullptr);
        std::string read(static_cast<std::size_t>(s->Size()), '\0');
        s->Read(read.data(), static_cast<std::int32_t>(read.size()));
        t.cursor->CloseBlob(3);
        EXPECT_EQ(read, value(id));
        // The stream is already closed here, yet its value still counts as the one cached.
        EXPECT_EQ(blobs.Cache().Count(), 1);
      }
    }
    t.close();
  }
  // Checked after the block, once the table and session are gone and had their chance to release
  // what they held.
  EXPECT_EQ(vfs::TVFSDiskBlobManager::UnreleasedAtClose(), unreleased);
  engine_unit_finalize();
}

}  // namespace
}  // namespace nelvo::sql
