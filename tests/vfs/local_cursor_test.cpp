// The local cursor on in-memory and temporary tables: table operations
// (replace on create, renames, missing tables), the re-read checks of post
// and delete against a second cursor's changes, temporary-table refusals,
// BLOB streams, bookmark comparison, index and field-copy errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "platform/locked_file.h"
#include "vfs/btree_record_index.h"
#include "vfs/local_blob_stream.h"
#include "vfs/table_locks.h"
#include "vfs/support/disk_table_support.h"
#include "vfs/support/session_support.h"
#include "support/scoped_switch.h"

namespace nelvo::vfs {
namespace {

using sessions::code_of;
using sessions::Rows;

struct Memory {
  std::unique_ptr<TVFSLocalSession> session = sessions::builtin_session("MEMORY");
  std::vector<std::string> made;
  ~Memory() {
    for (const auto& name : made) {
      Rows r(*session, name);
      if (session->TableExists(name)) r.cursor->DeleteTable();
    }
  }
  std::unique_ptr<Rows> table(const std::string& name, bool create = false) {
    auto r = std::make_unique<Rows>(*session, name);
    if (create) {
      r->create();
      made.push_back(name);
    }
    r->open();
    return r;
  }
};

std::string read_blob(Rows& r) {
  sql::TStream* s = r.cursor->OpenBlob(false, false, true, bomRead, 3);
  std::string out(static_cast<std::size_t>(s->Size()), '\0');
  if (!out.empty()) s->Read(out.data(), static_cast<std::int32_t>(out.size()));
  r.cursor->CloseBlob(3);
  r.release_blobs();
  return out;
}

TEST(VfsLocalCursor, TableOperations) {
  Memory m;
  {
    auto t = m.table("Orders", true);
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(t->insert(i, i), 0);
    EXPECT_EQ(t->count(), 3);
  }
  {
    // Creating it again replaces it.
    Rows again(*m.session, "ORDERS");
    again.create();
    again.open();
    EXPECT_EQ(again.count(), 0);
    EXPECT_EQ(again.insert(7, 7), 0);
  }
  m.table("Items", true);
  Rows r(*m.session, "Orders");
  struct Case {
    const char* what;
    std::string table, new_name;
    std::int32_t code;
  };
  const Case cases[] = {
      {"into itself", "Orders", "Orders", 30452},
      {"onto another table", "Orders", "items", 30451},
      {"a missing table", "Nothing", "Other", 20134},
      {"letter case only", "Orders", "ORDERS", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    r.cursor->TableName = c.table;
    EXPECT_EQ(code_of([&] { r.cursor->RenameTable(c.new_name); }), c.code);
  }
  EXPECT_EQ(r.cursor->TableName, "ORDERS");
  sql::TStringList names;
  m.session->GetTableNames(names);
  EXPECT_NE(std::find(names.begin(), names.end(), "ORDERS"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "Orders"), names.end());
  r.open();
  EXPECT_EQ(r.count(), 1);  // the rows came along
  r.close();

  Rows missing(*m.session, "Nothing");
  EXPECT_EQ(code_of([&] { missing.cursor->DeleteTable(); }), 20132);
  EXPECT_EQ(code_of([&] { missing.cursor->EmptyTable(); }), 20133);
  EXPECT_EQ(code_of([&] { missing.cursor->Open({}, {}, {}); }), 10028);
  EXPECT_EQ(code_of([&] { missing.cursor->LockTable(2, 1, 0, true); }), 20221);
  EXPECT_EQ(code_of([&] { missing.cursor->UnlockTable(2, true); }), 20222);
  EXPECT_EQ(code_of([&] { missing.cursor->LockTableData(); }), 10260);
  EXPECT_EQ(code_of([&] { missing.cursor->UnlockTableData(); }), 10261);
  m.made.push_back("ORDERS");
}

TEST(VfsLocalCursor, PostAndDeleteCheckForChangesOfOthers) {
  Memory m;
  struct Case {
    const char* what;
    std::function<void(Rows&)> other;   // what the second cursor does meanwhile
    std::function<std::int32_t(Rows&)> mine;
    std::int32_t result;
  };
  auto other_update = [](Rows& b) {
    ASSERT_TRUE(b.find(1));
    ASSERT_EQ(b.update(100), 0);
  };
  auto other_delete = [](Rows& b) {
    ASSERT_TRUE(b.find(1));
    b.cursor->Delete();
    ASSERT_EQ(b.cursor->LastError, 0);
  };
  auto my_update = [](Rows& a) { return a.update(5); };
  auto my_delete = [](Rows& a) {
    a.cursor->Delete();
    return a.cursor->LastError;
  };
  const Case cases[] = {
      {"update after another's update", other_update, my_update, crModifiedBeforeUpdate},
      {"update after another's delete", other_delete, my_update, crDeletedBeforeUpdate},
      {"delete after another's update", other_update, my_delete, crModifiedBeforeDelete},
      {"delete after another's delete", other_delete, my_delete, crDeletedBeforeDelete},
      {"update, nobody else", [](Rows&) {}, my_update, crOK},
      {"delete, nobody else", [](Rows&) {}, my_delete, crOK},
      // An open BLOB stream is no change of the record.
      {"delete with a BLOB open",
       [](Rows&) {}, [](Rows& a) {
         a.cursor->OpenBlob(false, false, true, bomRead, 3);
         a.cursor->Delete();
         return a.cursor->LastError;
       },
       crOK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = m.table("T", true);
    EXPECT_EQ(a->insert(1, 1), 0);
    EXPECT_EQ(a->insert(2, 2), 0);
    auto b = m.table("T");
    ASSERT_TRUE(a->find(1));
    c.other(*b);
    EXPECT_EQ(c.mine(*a), c.result);
    EXPECT_EQ(a->get("ID"), 1);
    b.reset();
    a.reset();
    Rows drop(*m.session, "T");
    drop.cursor->DeleteTable();
    m.made.clear();
  }
}

TEST(VfsLocalCursor, FailedPostLeavesTheBufferAsItWas) {
  Memory m;
  auto a = m.table("T", true);
  auto b = m.table("T");
  ASSERT_EQ(a->insert(1, 1), 0);
  ASSERT_TRUE(a->find(1));
  ASSERT_TRUE(b->find(1));
  ASSERT_EQ(b->update(50), 0);
  a->cursor->Edit();
  std::memcpy(a->old, a->buffer, static_cast<std::size_t>(a->cursor->RecordBufferSize));
  a->set("N", 7);
  a->cursor->Post(false);
  EXPECT_EQ(a->cursor->LastError, crModifiedBeforeUpdate);
  EXPECT_EQ(a->get("N"), 7);  // not the stored 50
  // Read again, the edit goes through.
  ASSERT_TRUE(a->find(1));
  EXPECT_EQ(a->get("N"), 50);
  EXPECT_EQ(a->update(8), 0);
  ASSERT_TRUE(b->find(1));
  EXPECT_EQ(b->get("N"), 8);
}

TEST(VfsLocalCursor, TemporaryTablesRefuseEditAndDelete) {
  auto session = sessions::builtin_session("TEMP");
  Rows r(*session, "TMP");
  r.create(false);
  r.open();
  EXPECT_EQ(r.insert(1, 1), 0);
  ASSERT_TRUE(r.find(1));
  r.cursor->Edit();
  EXPECT_EQ(r.cursor->LastError, crTemporaryUpdate);
  r.cursor->Delete();
  EXPECT_EQ(r.cursor->LastError, crTemporaryDelete);
  EXPECT_EQ(r.count(), 1);
  EXPECT_FALSE(r.cursor->IsRecordLocked());
  r.close();
  r.cursor->DeleteTable();
}

TEST(VfsLocalCursor, BlobStreams) {
  Memory m;
  auto t = m.table("B", true);
  t->cursor->Insert();
  t->cursor->InitRecordBuffer(t->buffer, true);
  t->set("ID", 1);
  sql::TStream* w = t->cursor->OpenBlob(true, false, false, bomWrite, 3);
  ASSERT_NE(w, nullptr);
  // A second writer on the field is refused; readers are not.
  EXPECT_EQ(code_of([&] { t->cursor->OpenBlob(true, false, false, bomReadWrite, 3); }), 10115);
  EXPECT_NE(t->cursor->OpenBlob(true, false, false, bomRead, 3), nullptr);
  EXPECT_NE(t->cursor->OpenBlob(true, false, false, bomRead, 3), nullptr);
  const std::string value(5000, 'z');
  w->Write(value.data(), static_cast<std::int32_t>(value.size()));
  t->cursor->Post(true);  // closes the writer into the record
  ASSERT_EQ(t->cursor->LastError, 0);
  t->cursor->FreeBlobStreams(false);
  EXPECT_TRUE(t->cursor->OpenBlobs.empty());
  ASSERT_TRUE(t->find(1));
  EXPECT_EQ(read_blob(*t), value);
  EXPECT_EQ(code_of([&] { t->cursor->OpenBlob(false, false, true, bomRead, 9); }), 10110);
  EXPECT_EQ(code_of([&] { t->cursor->CloseBlob(9); }), 10118);
  // Rewritten through an edit.
  t->cursor->Edit();
  std::memcpy(t->old, t->buffer, static_cast<std::size_t>(t->cursor->RecordBufferSize));
  sql::TStream* rw = t->cursor->OpenBlob(false, true, false, bomReadWrite, 3);
  static_cast<TVFSLocalBLOBStream*>(rw)->Seek(0, soEnd);
  rw->Write("!", 1);
  t->cursor->Post(false);
  ASSERT_EQ(t->cursor->LastError, 0);
  ASSERT_TRUE(t->find(1));
  EXPECT_EQ(read_blob(*t), value + "!");
  // Copied into another table's new record: the value arrives, and the
  // source's record buffer stays its own.
  auto u = m.table("C", true);
  u->cursor->Insert();
  u->cursor->InitRecordBuffer(u->buffer, true);
  u->set("ID", 2);
  ASSERT_TRUE(t->find(1));
  t->cursor->CopyFieldValue(3, false, *u->cursor, 3);
  EXPECT_EQ(t->get("ID"), 1);
  u->cursor->Post(true);
  ASSERT_EQ(u->cursor->LastError, 0);
  ASSERT_TRUE(u->find(2));
  EXPECT_EQ(read_blob(*u), value + "!");
}

TEST(VfsLocalCursor, CompareBookmarks) {
  Memory m;
  auto t = m.table("C", true);
  for (int id : {30, 10, 20}) ASSERT_EQ(t->insert(id, 0), 0);
  auto id_of = [&](std::int32_t key) {
    EXPECT_TRUE(t->find(key));
    return t->cursor->CurrentRecordID;
  };
  const auto r30 = id_of(30), r10 = id_of(10), r20 = id_of(20);
  // Storage order without an index.
  EXPECT_EQ(t->cursor->CompareRecordIDs(r30, r10), -1);
  EXPECT_EQ(t->cursor->CompareRecordIDs(r10, r10), 0);
  t->cursor->SetIndexName("BYID");
  ASSERT_TRUE(t->cursor->HasCurrentIndex());
  EXPECT_EQ(t->cursor->CompareRecordIDs(r30, r10), 1);
  EXPECT_EQ(t->cursor->CompareRecordIDs(r10, r20), -1);
  // The position and the buffer survive the comparison.
  ASSERT_TRUE(t->find(20));
  const auto at = t->cursor->CurrentRecordID;
  EXPECT_EQ(t->cursor->CompareRecordIDs(r30, r10), 1);
  EXPECT_EQ(t->cursor->CurrentRecordID, at);
  EXPECT_EQ(t->get("ID"), 20);
  // A deleted record against an existing one.
  ASSERT_TRUE(t->find(10));
  t->cursor->Delete();
  ASSERT_EQ(t->cursor->LastError, 0);
  EXPECT_EQ(t->cursor->CompareRecordIDs(r10, r30), -1);
  EXPECT_EQ(t->cursor->CompareRecordIDs(r30, r10), 1);
}

TEST(VfsLocalCursor, IndexesAndFieldCopies) {
  Memory m;
  auto t = m.table("I", true);
  ASSERT_EQ(t->insert(1, 11), 0);
  sql::TVFSIndexDef dup;
  dup.Name = "BYID";
  dup.SetColumns({u"N"}, {"ASC"}, {"CASE"});
  EXPECT_EQ(code_of([&] { t->cursor->AddIndex(dup); }), 20022);
  EXPECT_EQ(code_of([&] { t->cursor->DeleteIndex("NOPE"); }), 20021);
  dup.Name = "BYN";
  t->cursor->AddIndex(dup);
  EXPECT_NE(t->cursor->GetIndexDefs().FindByName("BYN"), nullptr);
  t->cursor->SetIndexName("BYN");
  t->cursor->DeleteIndex("BYN");
  EXPECT_FALSE(t->cursor->HasCurrentIndex());
  EXPECT_EQ(t->cursor->GetIndexDefs().FindByName("BYN"), nullptr);

  auto u = m.table("J", true);
  ASSERT_TRUE(t->find(1));
  u->cursor->InitRecordBuffer(u->buffer, true);
  t->cursor->CopyFieldValue(1, false, *u->cursor, 0);  // N into ID
  t->cursor->CopyFieldValue(3, false, *u->cursor, 3);  // a NULL BLOB
  EXPECT_EQ(u->get("ID"), 11);
  EXPECT_TRUE(sql::GetBufferBit(3, u->buffer));
  EXPECT_EQ(code_of([&] { t->cursor->CopyFieldValue(4, false, *u->cursor, 0); }), 10501);
  EXPECT_EQ(code_of([&] { t->cursor->CopyFieldValue(0, true, *u->cursor, 4); }), 10502);
  EXPECT_FALSE(t->cursor->IsRecordLocked());
}

}  // namespace
}  // namespace nelvo::vfs

// --- tables of a database file ---------------------------------------------------------------

namespace nelvo::vfs {
namespace {

struct DiskDb {
  disk_tables::ScratchDir dir;
  std::string file = dir.file("t.db");
  core::ScopedManualClock clock;
  DiskDb() { sessions::make_session(file, false)->CreateDatabase(); }
  std::unique_ptr<TVFSLocalSession> connect(bool multi_user, const std::string& name = "") {
    auto s = sessions::make_session(file, multi_user, name);
    s->SetConnected(true);
    return s;
  }
  std::unique_ptr<Rows> open(TVFSLocalSession& s, const std::string& table) {
    auto r = std::make_unique<Rows>(s, table);
    r->open();
    return r;
  }
};

TEST(VfsLocalCursorDisk, TablesOfAFileThroughSessionAndCursor) {
  DiskDb db;
  {
    auto s = db.connect(false);
    Rows orders(*s, "Orders");
    orders.create();
    orders.open();
    for (int i = 1; i <= 50; ++i) ASSERT_EQ(orders.insert(i, i * 2), 0);
    // A BLOB on one row.
    ASSERT_TRUE(orders.find(7));
    orders.cursor->Edit();
    std::memcpy(orders.old, orders.buffer, static_cast<std::size_t>(orders.cursor->RecordBufferSize));
    sql::TStream* w = orders.cursor->OpenBlob(false, true, false, bomWrite, 3);
    const std::string blob(9000, 'b');
    w->Write(blob.data(), static_cast<std::int32_t>(blob.size()));
    orders.cursor->Post(false);
    ASSERT_EQ(orders.cursor->LastError, 0);
    orders.close();
    Rows other(*s, "Items");
    other.create(false);
    EXPECT_EQ(code_of([&] { orders.cursor->RenameTable("Orders"); }), 30452);
    EXPECT_EQ(code_of([&] { orders.cursor->RenameTable("items"); }), 30451);
    orders.cursor->RenameTable("ORDERS");
    sql::TStringList names;
    s->GetTableNames(names);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (sql::TStringList{"Items", "ORDERS"}));
    other.cursor->DeleteTable();
    EXPECT_FALSE(s->TableExists("items"));
    // A table the file does not list: refused, and no table data stays.
    Rows missing(*s, "Nothing");
    EXPECT_NE(code_of([&] { missing.cursor->Open({}, {}, {}); }), 0);
    EXPECT_FALSE(missing.cursor->IsOpen);
    EXPECT_TRUE(s->DatabaseData()->Tables.empty());
  }
  EXPECT_EQ(sessions::disk_database_count(), 0u);
  // A fresh connection reads what was committed.
  auto s = db.connect(true, "M");
  auto r = db.open(*s, "orders");
  EXPECT_EQ(r->count(), 50);
  ASSERT_TRUE(r->find(7));
  EXPECT_EQ(r->get("N"), 14);
  EXPECT_EQ(read_blob(*r), std::string(9000, 'b'));
  // Created again: replaced.
  r->close();
  r->create();
  r->open();
  EXPECT_EQ(r->count(), 0);
}

TEST(VfsLocalCursorDisk, MultiUserEditsSeeOtherConnections) {
  DiskDb db;
  {
    auto s = db.connect(false);
    Rows t(*s, "T");
    t.create();
    t.open();
    for (int i = 1; i <= 3; ++i) ASSERT_EQ(t.insert(i, 0), 0);
  }
  // Two session names: two connections as if from two processes.
  auto sa = db.connect(true, "A");
  auto sb = db.connect(true, "B");
  auto a = db.open(*sa, "T");
  auto b = db.open(*sb, "T");
  // Changed before this edit reread it: -4, the buffer shows the old values.
  ASSERT_TRUE(a->find(1));
  ASSERT_TRUE(b->find(1));
  ASSERT_EQ(b->update(10), 0);
  a->cursor->Edit();
  EXPECT_EQ(a->cursor->LastError, crModifiedBeforeUpdate);
  EXPECT_EQ(a->get("N"), 0);
  // A record under another's edit is locked for this connection.
  ASSERT_TRUE(b->find(2));
  b->cursor->Edit();
  ASSERT_EQ(b->cursor->LastError, 0);
  ASSERT_TRUE(a->find(2));
  EXPECT_TRUE(a->cursor->IsRecordLocked());
  a->cursor->Edit();
  EXPECT_EQ(a->cursor->LastError, crRecordLocked);
  b->cursor->Cancel(false);
  EXPECT_FALSE(a->cursor->IsRecordLocked());
  // Deleted meanwhile: -7 for a delete, -6 for an edit.
  ASSERT_TRUE(a->find(3));
  ASSERT_TRUE(b->find(3));
  b->cursor->Delete();
  ASSERT_EQ(b->cursor->LastError, 0);
  a->cursor->Delete();
  EXPECT_EQ(a->cursor->LastError, crDeletedBeforeDelete);
  a->cursor->Edit();
  EXPECT_EQ(a->cursor->LastError, crDeletedBeforeUpdate);
  // Inside a transaction the other connection sees the change at commit.
  sa->StartTransaction();
  ASSERT_TRUE(a->find(1));
  EXPECT_EQ(a->update(20), 0);
  EXPECT_EQ(a->insert(4, 4), 0);
  EXPECT_EQ(b->count(), 2);
  sa->Commit(false);
  EXPECT_EQ(b->count(), 3);
  ASSERT_TRUE(b->find(1));
  EXPECT_EQ(b->get("N"), 20);
  // Rolled back: nothing.
  sa->StartTransaction();
  EXPECT_EQ(a->insert(5, 5), 0);
  sa->Rollback();
  EXPECT_EQ(b->count(), 3);
  EXPECT_EQ(a->count(), 3);
}

// The lock waits run on the core clock: a post waits 2250 x 40 ms for the
// commit lock, a delete 900 x 100 ms, an edit 15 x 100 ms for a record lock.
TEST(VfsLocalCursorDisk, LockWaitsRunOnTheCoreClock) {
  DiskDb db;
  {
    auto s = db.connect(false);
    Rows t(*s, "T");
    t.create();
    t.open();
    ASSERT_EQ(t.insert(1, 0), 0);
    ASSERT_EQ(t.insert(2, 0), 0);
  }
  auto sa = db.connect(true, "A");
  auto sb = db.connect(true, "B");
  auto a = db.open(*sa, "T");
  auto b = db.open(*sb, "T");
  struct Case {
    const char* what;
    std::uint8_t held;  // the kind B holds
    std::function<std::int32_t()> run;
    std::int32_t result;
    std::uint64_t waited_ms;
  };
  // Each run is positioned before B takes its lock (a commit lock keeps
  // readers out as well). The table's own waits sleep between half and all
  // of their delay.
  const Case cases[] = {
      {"insert beside a commit lock", tlkCommit, [&] { return a->insert(3, 0); }, crTableLocked, 2250u * 40},
      {"delete beside a commit lock", tlkCommit,
       [&] {
         a->cursor->Delete();
         return a->cursor->LastError;
       },
       crTableLocked, 900u * 100},
      {"edit beside a transaction's write lock", tlkTransactionWrite,
       [&] {
         a->cursor->Edit();
         return a->cursor->LastError;
       },
       crTableLocked, 900u * 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(a->find(1));
    ASSERT_TRUE(b->cursor->LockTable(c.held, 1, 0, true));
    const auto before = db.clock->slept_ms();
    EXPECT_EQ(c.run(), c.result);
    EXPECT_GE(db.clock->slept_ms() - before, c.waited_ms);
    ASSERT_TRUE(b->cursor->UnlockTable(c.held, false));
  }
  // A record under another's edit: 15 x 100 ms, then -12.
  ASSERT_TRUE(b->find(2));
  b->cursor->Edit();
  ASSERT_EQ(b->cursor->LastError, 0);
  ASSERT_TRUE(a->find(2));
  const auto before = db.clock->slept_ms();
  a->cursor->Edit();
  EXPECT_EQ(a->cursor->LastError, crRecordLocked);
  EXPECT_GE(db.clock->slept_ms() - before, 15u * 50);
  b->cursor->Cancel(false);
  // Nothing is held any more: both go through.
  EXPECT_EQ(a->update(5), 0);
  EXPECT_EQ(a->insert(3, 0), 0);
}

// A BLOB stream open on the record is no change of it: the delete goes through.
TEST(VfsLocalCursorDisk, DeleteWithAnOpenBlob) {
  DiskDb db;
  auto s = db.connect(true, "M");
  Rows t(*s, "T");
  t.create();
  t.open();
  t.cursor->Insert();
  t.cursor->InitRecordBuffer(t.buffer, true);
  t.set("ID", 1);
  const std::string v(7000, 'q');
  t.cursor->OpenBlob(true, false, false, bomWrite, 3)->Write(v.data(), static_cast<std::int32_t>(v.size()));
  t.cursor->Post(true);
  ASSERT_EQ(t.cursor->LastError, 0);
  ASSERT_TRUE(t.find(1));
  sql::TStream* r = t.cursor->OpenBlob(false, false, true, bomRead, 3);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Size(), 7000);
  t.cursor->Delete();
  EXPECT_EQ(t.cursor->LastError, crOK);
  t.cursor->FreeBlobStreams(false);
  t.release_blobs();
  EXPECT_EQ(t.count(), 0);
}

// A multi-user session leaving inside a transaction takes its changes with
// it: the next connection on its slot does not commit them.
TEST(VfsLocalCursorDisk, DisconnectInsideATransactionRollsBack) {
  DiskDb db;
  {
    auto s = db.connect(false);
    Rows t(*s, "T");
    t.create();
  }
  auto keeper = db.connect(true, "M");  // keeps the file open
  auto reader = db.open(*keeper, "T");
  {
    auto s = db.connect(true, "M");
    ASSERT_EQ(s->SessionID, 1);
    auto w = db.open(*s, "T");
    s->StartTransaction();
    ASSERT_EQ(w->insert(1, 1), 0);
    w->close();
    s->SetConnected(false);
    EXPECT_FALSE(s->InTransaction);
  }
  auto next = db.connect(true, "M");
  ASSERT_EQ(next->SessionID, 1);
  auto w = db.open(*next, "T");
  next->StartTransaction();
  ASSERT_EQ(w->insert(2, 2), 0);
  next->Commit(false);
  EXPECT_EQ(reader->count(), 1);
  EXPECT_FALSE(reader->find(1));
  EXPECT_TRUE(reader->find(2));
}

// Once the file's handle is lost every cursor operation answers 20302; a
// fresh connection after the last disconnect works on what was committed.
TEST(VfsLocalCursorDisk, LostConnectionThroughTheCursor) {
  DiskDb db;
  {
    auto s = db.connect(false);
    Rows t(*s, "T");
    t.create();
    t.open();
    ASSERT_EQ(t.insert(1, 1), 0);
  }
  {
    auto s = db.connect(true, "M");
    auto t = db.open(*s, "T");
    // A cursor parked before the loss is refused when taken up again.
    auto parked = db.open(*s, "T");
    ASSERT_TRUE(parked->cursor->Suspend());
    s->StartTransaction();
    ASSERT_EQ(t->insert(2, 2), 0);
    auto& pm = *static_cast<TVFSDiskDatabaseData*>(s->DatabaseData())->DiskPageManager();
    platform::set_file_fault(platform::FileCall::Lock, 1, ENOLCK);
    EXPECT_FALSE(pm.LockTablesByte());
    platform::clear_file_faults();
    ASSERT_TRUE(pm.File().ConnectionLost());
    EXPECT_EQ(code_of([&] { t->insert(3, 3); }), 20302);
    EXPECT_EQ(code_of([&] { t->cursor->GetRecord(sql::gmNext); }), 20302);
    EXPECT_EQ(code_of([&] { t->count(); }), 20302);
    EXPECT_EQ(code_of([&] { t->cursor->Edit(); }), 20302);
    EXPECT_EQ(code_of([&] { s->Commit(false); }), 20302);
    Rows other(*s, "T");
    EXPECT_EQ(code_of([&] { other.open(); }), 20302);
    EXPECT_EQ(code_of([&] { parked->cursor->Resume(); }), 20302);
    EXPECT_FALSE(parked->cursor->IsOpen);
  }
  auto s = db.connect(true, "M");
  auto t = db.open(*s, "T");
  EXPECT_EQ(t->count(), 1);
  EXPECT_TRUE(t->find(1));
}

TEST(VfsLocalCursorDisk, SingleUserRecordsAreNeverLocked) {
  DiskDb db;
  auto s = db.connect(false);
  Rows t(*s, "T");
  t.create();
  t.open();
  ASSERT_EQ(t.insert(1, 0), 0);
  auto u = db.open(*s, "T");
  ASSERT_TRUE(t.find(1));
  t.cursor->Edit();
  ASSERT_TRUE(u->find(1));
  EXPECT_FALSE(u->cursor->IsRecordLocked());
  t.cursor->Cancel(false);
}

// Single-user changes take the table's state (counts, autoinc counters) as
// it stands in memory when it is the changing session's view already. A
// script of two sessions' inserts, transactions, rollbacks, rows a check
// refuses, a commit of the other session after a rollback and a close and reopen runs
// with the state kept and loaded at every change: every outcome, counter,
// count and the rows are the same.
TEST(VfsLocalCursorDisk, StateKeptInMemoryGivesWhatALoadGives) {
  auto run = [](bool keep) {
    const nelvo::testing::ScopedSwitch<bool> back(TVFSDiskTableData::KeepStateInMemory, keep);
    DiskDb db;
    auto s1 = db.connect(false);
    auto s2 = db.connect(false);
    {
      sql::TVFSFieldDefs f;
      testing::make_fields(f, {{"ID", sql::aft::AutoIncInteger, 0}, {"N", sql::aft::Integer, 0}});
      sql::TVFSIndexDefs i;
      auto* d = i.AddIndexDef();
      d->Name = "BYN";
      d->SetColumns({u"N"}, {"ASC"}, {"CASE"});
      sql::TVFSConstraintDefs c;
      auto* most = c.AddCheck();
      most->TargetRef.Name = "N";
      most->MaxValue.SetAsInteger(1000);
      TVFSLocalCursor maker;
      maker.Session = s1.get();
      maker.TableName = "T";
      maker.CreateTable(f, i, c);
    }
    struct Cur {
      TVFSLocalCursor c;
      void* buffer = nullptr;
      Cur(TVFSLocalSession& s) {
        c.Session = &s;
        c.TableName = "T";
        open();
      }
      ~Cur() { close(); }
      void open() {
        c.Open({}, {}, {});
        c.InitFieldDefs();
        buffer = c.AllocRecordBuffer();
        c.RecordBuffer = buffer;
      }
      void close() {
        if (buffer) c.FreeRecordBuffer(buffer);
        buffer = c.RecordBuffer = nullptr;
        c.Close();
      }
      std::int32_t field(const char* name) {
        std::int32_t v = 0;
        return c.GetFieldData(c.VisibleFieldDefs.IndexOfName(name), &v, buffer) ? v : -999;
      }
    };
    Cur c1(*s1), c2(*s2);
    std::vector<std::int64_t> trace;
    auto insert = [&](Cur& k, std::int32_t n) {
      k.c.Insert();
      k.c.InitRecordBuffer(k.buffer, true);
      k.c.SetFieldData(k.c.VisibleFieldDefs.IndexOfName("N"), &n, k.buffer);
      k.c.Post(true);
      trace.push_back(k.c.LastError);
      trace.push_back(k.field("ID"));
      trace.push_back(k.c.GetRecordCount());
    };
    insert(c1, 1);
    insert(c1, 2);
    s1->StartTransaction();
    insert(c1, 3);
    insert(c1, 5000);  // refused by the check: its autoinc value is not kept
    insert(c1, 4);
    insert(c2, 10);  // the other session between two of this one's
    insert(c1, 5);
    s1->Rollback();
    insert(c1, 6);
    insert(c1, 5001);
    insert(c1, 7);
    // A rollback reads the state of the session's view; the other session
    // commits afterwards, which changes that view.
    s2->StartTransaction();
    insert(c2, 20);
    s1->StartTransaction();
    insert(c1, 30);
    s1->Rollback();
    s2->Commit(false);
    insert(c1, 31);
    // Closed and taken up again (kept loaded) inside a transaction.
    s1->StartTransaction();
    insert(c1, 32);
    c1.close();
    c1.open();
    insert(c1, 33);
    insert(c2, 33);  // the other session: another view
    c1.close();
    c1.open();
    insert(c1, 34);
    s1->Commit(false);
    insert(c2, 35);
    insert(c1, 36);
    std::vector<std::pair<std::int32_t, std::int32_t>> rows;
    c2.c.First();
    while (c2.c.GetRecord(sql::gmNext) == sql::grOK) rows.emplace_back(c2.field("ID"), c2.field("N"));
    std::sort(rows.begin(), rows.end());
    for (const auto& [id, n] : rows) {
      trace.push_back(id);
      trace.push_back(n);
    }
    return trace;
  };
  const auto loaded = run(false);
  const auto kept = run(true);
  EXPECT_EQ(kept, loaded);
  EXPECT_GT(loaded.size(), 60u);
}

// A unique key above the last key an insert put at the tree's end is taken
// without a search. One script (keys at the end, duplicates of the last and
// of a middle key, a delete and the key again, keys made by an edit, keys
// coming down, a rollback that brings a larger key back after later deletes
// moved the table's change counter back to where it was) runs with and
// without it: every outcome and the rows are the same.
TEST(VfsLocalCursorDisk, UniqueKeyAboveTheLastGivesWhatASearchGives) {
  auto run = [](bool keep) {
    const nelvo::testing::ScopedSwitch<bool> back(TVFSBTreeRecordIndex::KeepLastKey, keep);
    DiskDb db;
    auto s = db.connect(false);
    Rows t(*s, "T");
    t.create(false);
    t.open();
    sql::TVFSIndexDef unique;
    unique.Name = "UQ";
    unique.SetColumns({u"ID"}, {"ASC"}, {"CASE"});
    unique.Unique = true;
    t.cursor->AddIndex(unique);
    std::vector<std::int32_t> trace;
    auto add = [&](std::int32_t id) { trace.push_back(t.insert(id, id)); };
    auto remove = [&](std::int32_t id) {
      trace.push_back(t.find(id) ? 1 : 0);
      t.cursor->Delete();
      trace.push_back(t.cursor->LastError);
    };
    auto rekey = [&](std::int32_t id, std::int32_t to) {
      trace.push_back(t.find(id) ? 1 : 0);
      t.cursor->Edit();
      std::memcpy(t.old, t.buffer, static_cast<std::size_t>(t.cursor->RecordBufferSize));
      t.set("ID", to);
      t.cursor->Post(false);
      trace.push_back(t.cursor->LastError);
    };
    for (std::int32_t id = 1; id <= 60; ++id) add(id);
    add(60);  // the last key again
    add(30);
    add(61);
    remove(61);
    add(61);
    add(61);
    rekey(5, 70);
    add(70);
    add(69);
    add(71);
    for (std::int32_t id = 200; id >= 190; --id) add(id);
    add(195);
    add(201);
    add(0);
    // Committed up to 201; the transaction takes 201 and 200 away and puts
    // 200 back at the end; the rollback brings 201 back, and three deletes
    // bring the change counter to the value it had in the transaction.
    s->StartTransaction();
    remove(201);
    remove(200);
    add(200);
    s->Rollback();
    remove(1);
    remove(2);
    remove(3);
    add(201);
    add(202);
    add(202);
    std::vector<std::int32_t> rows;
    t.cursor->First();
    while (t.cursor->GetRecord(sql::gmNext) == sql::grOK) rows.push_back(t.get("ID"));
    std::sort(rows.begin(), rows.end());
    trace.insert(trace.end(), rows.begin(), rows.end());
    return trace;
  };
  const auto searched = run(false);
  const auto kept = run(true);
  EXPECT_EQ(kept, searched);
  EXPECT_EQ(std::count(searched.begin(), searched.end(), 202), 1);
}

// A cursor closed before its session disconnected may be closed again (its
// destructor does) after the file's database data went with the session.
TEST(VfsLocalCursorDisk, ClosedCursorOutlivesItsDatabase) {
  DiskDb db;
  auto s = db.connect(false);
  {
    Rows t(*s, "T");
    t.create();
  }
  auto cursor = std::make_unique<TVFSLocalCursor>();
  cursor->Session = s.get();
  cursor->TableName = "T";
  cursor->Open({}, {}, {});
  cursor->InitFieldDefs();
  cursor->Close();
  s->SetConnected(false);
  ASSERT_EQ(sessions::disk_database_count(), 0u);
  cursor->Close();
  cursor.reset();
}

}  // namespace
}  // namespace nelvo::vfs
