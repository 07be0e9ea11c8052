// BLOB values a disk table caches for the caller's record buffers, driven
// through the local cursor alone: the caller never releases anything
// itself. Browsing, the re-reads of a multi-user edit, post and BLOB open,
// and the table's close keep the cache bounded by the buffers, show the
// values stored now, keep an edit's new values, and never end the process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "core/clock.h"
#include "sqlbase/memory.h"
#include "vfs/blob_pages.h"
#include "vfs/local_blob_stream.h"
#include "vfs/support/disk_table_support.h"
#include "vfs/support/session_support.h"
#include "vfs/table_locks.h"

namespace nelvo::vfs {
namespace {

using sessions::Rows;

constexpr std::int32_t kBlobField = 3;
constexpr int kRows = 40;

// A database file; at its end no table close found values left behind
// (unless the test says how many it left on purpose).
struct BlobFile {
  disk_tables::ScratchDir dir;
  std::string file = dir.file("b.db");
  core::ScopedManualClock clock;
  std::int64_t unreleased = TVFSDiskBlobManager::UnreleasedAtClose();
  BlobFile() { sessions::make_session(file, false)->CreateDatabase(); }
  ~BlobFile() { EXPECT_EQ(TVFSDiskBlobManager::UnreleasedAtClose(), unreleased) << "values left at a close"; }
  std::unique_ptr<TVFSLocalSession> connect(bool multi_user, const std::string& name = "") {
    auto s = sessions::make_session(file, multi_user, name);
    s->SetConnected(true);
    return s;
  }
};

// Sizes from none through shared-page entries to values of several pages.
std::string value_of(int id, int version = 0) {
  static const std::size_t sizes[] = {0, 1, 150, 3000, 9000, 20000};
  return disk_tables::pattern(sizes[static_cast<std::size_t>(id) % std::size(sizes)],
                              static_cast<std::uint32_t>(id * 31 + version));
}

std::int32_t cached(Rows& r) {
  auto* d = dynamic_cast<TVFSDiskTableData*>(r.cursor->TableData());
  return d && d->BlobManager ? d->BlobManager->Cache().Count() : -1;
}

void write_blob(Rows& r, bool inserting, const std::string& v) {
  sql::TStream* w = r.cursor->OpenBlob(inserting, !inserting, false, bomWrite, kBlobField);
  ASSERT_NE(w, nullptr);
  if (!v.empty()) w->Write(v.data(), static_cast<std::int32_t>(v.size()));
}

// The current row's value as a browsing caller reads it; "<gone>" when the
// engine found the record deleted.
std::string read_blob(Rows& r, bool editing = false) {
  sql::TStream* s = r.cursor->OpenBlob(false, editing, !editing, bomRead, kBlobField);
  if (!s) return "<gone>";
  std::string out(static_cast<std::size_t>(s->Size()), '\0');
  if (!out.empty()) s->Read(out.data(), static_cast<std::int32_t>(out.size()));
  r.cursor->CloseBlob(kBlobField);
  return out;
}

void fill(TVFSLocalSession& s) {
  Rows t(s, "T");
  t.create();
  t.open();
  for (int id = 1; id <= kRows; ++id) {
    t.cursor->Insert();
    t.cursor->InitRecordBuffer(t.buffer, true);
    t.set("ID", id);
    t.set("N", 0);
    write_blob(t, true, value_of(id));
    t.cursor->Post(true);
    ASSERT_EQ(t.cursor->LastError, 0);
  }
}

// Walks to the row in storage order, reading every row on the way into the
// one buffer (as a data set's record buffers are read again and again).
bool go_to(Rows& r, int id) {
  r.cursor->First();
  while (r.cursor->GetRecord(sql::gmNext) == sql::grOK) {
    r.cursor->SetBookmarkID(r.buffer, r.cursor->CurrentRecordID, 0);
    if (r.get("ID") == id) return true;
  }
  return false;
}

// Browsing forward and backward, reading each row's value, keeps one value
// cached at most: the one of the row the buffer holds.
TEST(VfsLocalCursorBlobs, BrowsingKeepsTheCacheBounded) {
  for (const bool multi_user : {false, true}) {
    SCOPED_TRACE(multi_user ? "multi-user" : "single-user");
    BlobFile f;
    auto s = f.connect(multi_user, "M");
    fill(*s);
    Rows r(*s, "T");
    r.open();
    for (int pass = 0; pass < 3; ++pass) {
      const bool forward = pass != 1;
      forward ? r.cursor->First() : r.cursor->Last();
      int seen = 0, most = 0;
      while (r.cursor->GetRecord(forward ? sql::gmNext : sql::gmPrior) == sql::grOK) {
        r.cursor->SetBookmarkID(r.buffer, r.cursor->CurrentRecordID, 0);
        ++seen;
        ASSERT_EQ(read_blob(r), value_of(r.get("ID"))) << "row " << r.get("ID");
        // Read twice: the second open finds the value cached (or, multi-user,
        // reads the record again first).
        ASSERT_EQ(read_blob(r), value_of(r.get("ID")));
        most = std::max(most, cached(r));
      }
      EXPECT_EQ(seen, kRows);
      EXPECT_LE(most, 1) << "pass " << pass;
    }
    r.close();
  }
}

// A multi-user edit reads the record again into the buffer that holds the
// value read before it; the edit's new value survives the post's own
// re-read and a post refused for the table lock.
TEST(VfsLocalCursorBlobs, MultiUserEditsAfterReadingBlobs) {
  BlobFile f;
  auto sa = f.connect(true, "A");
  auto sb = f.connect(true, "B");
  fill(*sa);
  Rows a(*sa, "T"), b(*sb, "T");
  a.open();
  b.open();
  for (int id = 1; id <= 12; ++id) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(go_to(a, id));
    ASSERT_EQ(read_blob(a), value_of(id));
    a.cursor->Edit();
    ASSERT_EQ(a.cursor->LastError, 0);
    EXPECT_LE(cached(a), 1);
    std::memcpy(a.old, a.buffer, static_cast<std::size_t>(a.cursor->RecordBufferSize));
    write_blob(a, false, value_of(id, 1));
    a.cursor->CloseBlob(kBlobField);
    // The edit's value is what the edit reads.
    EXPECT_EQ(read_blob(a, true), value_of(id, 1));
    if (id % 4 == 0) {
      // Refused for the commit lock another connection holds: the edit and
      // its value stay for the retry.
      ASSERT_TRUE(b.cursor->LockTable(tlkCommit, 1, 0, true));
      a.cursor->Post(false);
      EXPECT_EQ(a.cursor->LastError, crTableLocked);
      ASSERT_TRUE(b.cursor->UnlockTable(tlkCommit, false));
    }
    a.cursor->Post(false);
    ASSERT_EQ(a.cursor->LastError, 0);
    EXPECT_LE(cached(a), 1);
  }
  // Changed by the other connection after this one read it: the edit gives
  // -4, the buffer and its cached value are the old ones.
  ASSERT_TRUE(go_to(a, 20));
  ASSERT_EQ(read_blob(a), value_of(20));
  ASSERT_TRUE(go_to(b, 20));
  ASSERT_EQ(b.update(7), 0);
  a.cursor->Edit();
  EXPECT_EQ(a.cursor->LastError, crModifiedBeforeUpdate);
  EXPECT_EQ(a.get("N"), 0);
  EXPECT_EQ(read_blob(a), value_of(20));
  // Cancelled edits give their new values back.
  ASSERT_TRUE(go_to(a, 21));
  a.cursor->Edit();
  ASSERT_EQ(a.cursor->LastError, 0);
  write_blob(a, false, "dropped");
  a.cursor->CloseBlob(kBlobField);
  a.cursor->Cancel(false);
  EXPECT_EQ(cached(a), 0);
  // What the edits posted, seen by the other connection.
  for (int id : {1, 4, 12, 21}) {
    ASSERT_TRUE(go_to(b, id));
    EXPECT_EQ(read_blob(b), value_of(id, id == 21 ? 0 : 1)) << id;
  }
  EXPECT_LE(cached(b), 1);
  a.close();
  b.close();
}

// Browsing a multi-user file, a BLOB open reads the record again: it shows
// the value stored now, and nothing for a record deleted meanwhile.
TEST(VfsLocalCursorBlobs, OpenWhileBrowsingReadsTheRecordAgain) {
  BlobFile f;
  auto sa = f.connect(true, "A");
  auto sb = f.connect(true, "B");
  fill(*sa);
  Rows a(*sa, "T"), b(*sb, "T");
  a.open();
  b.open();
  ASSERT_TRUE(go_to(a, 3));
  ASSERT_EQ(read_blob(a), value_of(3));
  ASSERT_TRUE(go_to(b, 3));
  b.cursor->Edit();
  ASSERT_EQ(b.cursor->LastError, 0);
  std::memcpy(b.old, b.buffer, static_cast<std::size_t>(b.cursor->RecordBufferSize));
  write_blob(b, false, value_of(3, 2));
  b.cursor->Post(false);
  ASSERT_EQ(b.cursor->LastError, 0);
  EXPECT_EQ(read_blob(a), value_of(3, 2));
  EXPECT_EQ(cached(a), 1);
  ASSERT_TRUE(go_to(a, 4));
  ASSERT_EQ(read_blob(a), value_of(4));
  ASSERT_TRUE(go_to(b, 4));
  b.cursor->Delete();
  ASSERT_EQ(b.cursor->LastError, 0);
  EXPECT_EQ(read_blob(a), "<gone>");
  EXPECT_EQ(cached(a), 0);
  a.close();
  b.close();
}

// A value left cached for a buffer the cursor no longer points at goes with
// the table's close: freed and reported, never thrown.
TEST(VfsLocalCursorBlobs, CloseFreesWhatACallerLeft) {
  BlobFile f;
  auto s = f.connect(false);
  fill(*s);
  Rows r(*s, "T");
  r.open();
  void* other = r.cursor->AllocRecordBuffer();
  r.cursor->RecordBuffer = other;
  r.cursor->First();
  ASSERT_EQ(r.cursor->GetRecord(sql::gmNext), sql::grOK);
  r.cursor->Edit();
  write_blob(r, false, "left behind");
  r.cursor->CloseBlob(kBlobField);
  r.cursor->RecordBuffer = r.buffer;
  ASSERT_EQ(cached(r), 1);
  EXPECT_NO_THROW(r.close());
  EXPECT_EQ(TVFSDiskBlobManager::UnreleasedAtClose(), f.unreleased + 1);
  f.unreleased += 1;
  sql::MemoryManager().FreeAndNillMem(other);
  // The table opens again as stored.
  Rows again(*s, "T");
  again.open();
  ASSERT_TRUE(go_to(again, 1));
  EXPECT_EQ(read_blob(again), value_of(1));
}

}  // namespace
}  // namespace nelvo::vfs
