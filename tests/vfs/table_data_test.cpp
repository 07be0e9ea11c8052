// The record manager contract and record bitmap, the index manager, the
// table data and the database data, driven through the test record manager,
// index and cursor of the test support.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "sqlbase/excepts.h"
#include "support/record_support.h"
#include "vfs/database_data.h"
#include "vfs/table_data.h"

namespace nelvo::vfs {
namespace {

using sql::EVFSException;
using testing::FieldSpec;
using testing::make_fields;
using testing::TestCursor;
using testing::TestDatabaseData;
using testing::TestIndex;
using testing::TestSession;
using testing::TestTableData;
namespace aft = sql::aft;

template <typename F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const EVFSException& e) {
    return e.what();
  }
  return "";
}

// One table "T" (ID INTEGER, NAME STRING(10)) in a test database, with a
// cursor of session 1 on it.
struct Table {
  TestDatabaseData db;
  TestSession session;
  std::unique_ptr<TestCursor> cursor;

  explicit Table(std::vector<FieldSpec> fields = {{"ID", aft::Integer}, {"NAME", aft::String, 10}}) {
    db.ConnectSession(session);
    session.SessionID = 1;
    cursor = std::make_unique<TestCursor>(db, session, "T");
    sql::TVFSFieldDefs f;
    make_fields(f, fields);
    cursor->CreateTable(f, {}, {});
    TestIndex::fail_inserts = TestIndex::fail_creates = 0;
    TestIndex::rebuilds = TestIndex::entry_changes = TestIndex::key_checks = 0;
    TestIndex::rebuild_sessions.clear();
  }
  TestTableData& t() { return static_cast<TestTableData&>(cursor->table()); }
  TVFSRecordID insert(std::int32_t id, const char* name = "x", TestCursor* c = nullptr) {
    c = c ? c : cursor.get();
    c->new_record();
    c->set_int("ID", id);
    c->set_text("NAME", name);
    EXPECT_TRUE(c->insert());
    return c->CurrentRecordID;
  }
  std::int32_t add_index(const char* name, std::vector<WideString> columns, bool unique = false, bool primary = false) {
    sql::TVFSIndexDef def;
    def.Name = name;
    def.SetColumns(columns, std::vector<std::string>(columns.size(), "ASC"),
                   std::vector<std::string>(columns.size(), "CASE"));
    def.Unique = unique;
    def.Primary = primary;
    cursor->AddIndex(def);
    return t().IndexManager->IndexDefs.FindByName(name)->ObjectID;
  }
  std::vector<std::int32_t> ids() {
    std::vector<std::int32_t> out;
    TestCursor& c = *cursor;
    c.First();
    while (c.GetRecord(sql::gmNext) == grOK) out.push_back(c.get_int("ID"));
    return out;
  }
};

// --- record manager and bitmap ------------------------------------------------------------

TEST(VfsRecordManager, ContractCases) {
  Table table;
  auto& rm = *table.t().RecordManager;
  std::vector<unsigned char> buffer(static_cast<std::size_t>(rm.RecordSize));
  // An empty table answers 2 for every mode, from every position.
  for (std::uint8_t mode : {grmCurrent, grmNext, grmPrior}) {
    for (int where = 0; where < 3; ++where) {
      TVFSNavigationInfo info;
      info.Mode = mode;
      info.BeforeFirst = where == 0;
      info.AfterLast = where == 1;
      info.RecordBuffer = buffer.data();
      rm.GetRecord(1, info);
      EXPECT_EQ(info.Result, grEOF) << int(mode) << " " << where;
    }
  }
  const TVFSRecordID only = table.insert(7);
  // grmNext from before the first reaches the one record; a nil buffer only moves.
  TVFSNavigationInfo info;
  info.Mode = grmNext;
  info.BeforeFirst = true;
  rm.GetRecord(1, info);
  EXPECT_EQ(info.Result, grOK);
  EXPECT_EQ(info.RecordID, only);
  EXPECT_FALSE(info.BeforeFirst);
  // The next grmNext answers 2 and leaves the position as it was.
  rm.GetRecord(1, info);
  EXPECT_EQ(info.Result, grEOF);
  EXPECT_EQ(info.RecordID, only);
  EXPECT_FALSE(info.AfterLast);
  info.Mode = grmPrior;
  rm.GetRecord(1, info);
  EXPECT_EQ(info.Result, grBOF);
  info = {};
  info.Mode = grmCurrent;
  info.BeforeFirst = true;
  rm.GetRecord(1, info);
  EXPECT_EQ(info.Result, grNotFound);
  info = {};
  info.Mode = grmPrior;
  info.AfterLast = true;
  info.RecordBuffer = buffer.data();
  rm.GetRecord(1, info);
  ASSERT_EQ(info.Result, grOK);
  std::int32_t id = 0;
  ASSERT_TRUE(GetRecordFieldData(0, table.t().FieldManager->FieldDefs, &id, buffer.data()));
  EXPECT_EQ(id, 7);
  // Record ids: the int32 signed, then the uint16 unsigned.
  EXPECT_EQ(CompareRecordIDs({-1, 5}, {0, 0}), -1);
  EXPECT_EQ(CompareRecordIDs({3, -1}, {3, 1}), 1);  // 65535 after 1
  EXPECT_EQ(CompareRecordIDs({3, 2}, {3, 2}), 0);
}

TEST(VfsRecordBitmap, BitsGrowAnIndexOrderedBitmapEmptiesAndRanksAnswer) {
  Table table;
  EXPECT_EQ(error_of([] { TVFSRecordBitmap b(nullptr); }), "Nil pointer occured; UID error: 10425");
  TVFSRecordBitmap bitmap(&table.t());
  EXPECT_EQ(bitmap.UpdateCounter, -1);
  EXPECT_TRUE(bitmap.IsStale());
  bitmap.SetSize(4);
  bitmap.Include({2, 0});
  bitmap.Include({9, 0});  // beyond the size: the bits grow
  EXPECT_EQ(bitmap.Bits.Size(), 10);
  EXPECT_EQ(bitmap.GetCount(), 2);
  EXPECT_EQ(bitmap.GetRecNoByRecordID({9, 0}), 2);
  EXPECT_EQ(bitmap.GetRecNoByRecordID({12, 0}), -1);  // beyond the bit count
  TVFSRecordID id;
  bitmap.GetRecordIDByRecNo(id, 1);
  EXPECT_EQ(id, (TVFSRecordID{2, 0}));
  ASSERT_TRUE(bitmap.FindRecordID(true, true, id, {}));
  EXPECT_EQ(id.A, 2);
  ASSERT_TRUE(bitmap.FindRecordID(false, true, id, {2, 0}));
  EXPECT_EQ(id.A, 9);
  EXPECT_FALSE(bitmap.FindRecordID(false, true, id, {9, 0}));
  ASSERT_TRUE(bitmap.FindRecordID(false, false, id, {40, 0}));  // from past the end backwards
  EXPECT_EQ(id.A, 9);
  ASSERT_TRUE(bitmap.FindRecordID(true, false, id, {}));
  EXPECT_EQ(id.A, 9);
  bitmap.Exclude({2, 0});
  EXPECT_EQ(bitmap.GetCount(), 1);
  bitmap.IncludeAll();
  EXPECT_EQ(bitmap.GetCount(), 10);
  bitmap.IndexOrdered = true;
  bitmap.Valid = true;
  bitmap.Include({1, 0});
  EXPECT_EQ(bitmap.Bits.Size(), 0);
  EXPECT_FALSE(bitmap.Valid);
  bitmap.UpdateCounter = table.t().RecordManager->UpdateCounter;
  EXPECT_FALSE(bitmap.IsStale());
  table.insert(1);
  EXPECT_TRUE(bitmap.IsStale());

  // Index positions: bits are key-path numbers of the index.
  const std::int32_t index = table.add_index("BY_ID", {u"ID"});
  testing::TestKeyPath path, found;
  path.position = 5;
  bitmap.IncludeKeyPath(index, path);
  EXPECT_EQ(bitmap.Bits.Size(), 6);
  EXPECT_TRUE(bitmap.ContainsKeyPath(index, path));
  path.position = 40;
  EXPECT_FALSE(bitmap.ContainsKeyPath(index, path));
  path.position = 2;
  bitmap.IncludeKeyPath(index, path);
  EXPECT_EQ(bitmap.GetRecNoByKeyPath(index, path), 1);
  bitmap.GetKeyPathByRecNo(index, found, 2);
  EXPECT_EQ(found.position, 5);
  ASSERT_TRUE(bitmap.FindKeyPath(false, true, index, found, &path));
  EXPECT_EQ(found.position, 5);
  ASSERT_TRUE(bitmap.FindKeyPath(true, false, index, found, nullptr));
  EXPECT_EQ(found.position, 5);
  bitmap.ExcludeKeyPath(index, found);
  EXPECT_EQ(bitmap.GetCount(), 1);
  EXPECT_EQ(error_of([&] { bitmap.GetRecordIDByRecNo(id, 2); }), "Invalid bit no = 1, number of bits = 1; UID error: 10428");
}

// --- table data --------------------------------------------------------------------------

TEST(VfsTableData, DropRenameAndPrepareRefuseWhatTheyMust) {
  Table table;
  TestCursor other(table.db, table.session, "t");  // another dataset, the name in other case
  other.Open({}, {}, {});
  EXPECT_EQ(&other.table(), &table.t());  // FindTableData ignores case
  EXPECT_EQ(error_of([&] { table.t().DropTable(table.cursor.get(), false); }),
            "Cannot delete table 'T'. Table is open by another dataset; UID error: 20017");
  EXPECT_EQ(error_of([&] { table.t().DropTable(table.cursor.get(), true); }), "");
  EXPECT_EQ(error_of([&] { table.t().RenameTable(u"U", nullptr); }),
            "Cannot rename table 'T'. Table is open by another dataset; UID error: 10150");

  table.add_index("BY_NAME", {u"NAME"});
  EXPECT_EQ(error_of([&] { table.t().RenameField("NAME", "id"); }),
            "Cannot rename field 'NAME'. Field 'id' already exists; UID error: 30344");
  EXPECT_EQ(error_of([&] { table.t().RenameField("NOPE", "X"); }), "Field 'NOPE' not found; UID error: 30343");
  table.t().RenameField("name", "LABEL");
  EXPECT_EQ(table.t().FieldManager->FieldDefs.GetItem(1)->Name, "LABEL");
  EXPECT_EQ(table.t().IndexManager->IndexDefs.FindByName("BY_NAME")->Columns[0].FieldName, u"LABEL");

  TestSession s;
  TestCursor c(table.db, s, "EMPTY");
  c.attach();
  EXPECT_EQ(error_of([&] { c.table().PrepareCursor(c); }), "Error creating table - no fields were specified; UID error: 10131");
}

TEST(VfsTableData, EmptyingAndDroppingAllIndexes) {
  Table table({{"ID", aft::AutoInc}, {"NAME", aft::String, 10}});
  table.add_index("BY_NAME", {u"NAME"}, true);
  table.add_index("BY_ID", {u"ID"}, false, true);
  auto& c = *table.cursor;
  for (const char* name : {"a", "b"}) {
    c.new_record();
    c.set_text("NAME", name);
    ASSERT_TRUE(c.insert());
  }
  EXPECT_EQ(table.ids(), (std::vector<std::int32_t>{1, 2}));
  EXPECT_EQ(table.t().ConstraintManager->ConstraintDefs.GetCount(), 2);
  c.EmptyTable();  // counters back to their start, indexes emptied
  testing::check_engine(table.t(), {1});
  EXPECT_EQ(table.t().FieldManager->AutoincValues[0], 0);
  c.new_record();
  c.set_text("NAME", "c");
  ASSERT_TRUE(c.insert());
  EXPECT_EQ(table.ids(), (std::vector<std::int32_t>{1}));
  c.DeleteAllIndexes();  // each index with its key constraint
  EXPECT_EQ(table.t().IndexManager->IndexDefs.GetCount(), 0);
  EXPECT_EQ(table.t().ConstraintManager->ConstraintDefs.GetCount(), 0);
  testing::check_engine(table.t(), {1});
}

TEST(VfsTableData, DeletesPlaceTheCursor) {
  Table table;
  for (int id : {1, 2, 3}) table.insert(id);
  EXPECT_EQ(table.ids(), (std::vector<std::int32_t>{1, 2, 3}));
  auto& c = *table.cursor;
  // The middle record: the cursor lands on the next one.
  c.SetRecNo(2);
  ASSERT_EQ(c.GetRecord(sql::gmCurrent), grOK);
  EXPECT_EQ(c.get_int("ID"), 2);
  ASSERT_TRUE(c.table().DeleteRecord(c));
  ASSERT_EQ(c.GetRecord(sql::gmCurrent), grOK);
  EXPECT_EQ(c.get_int("ID"), 3);
  // The last in storage order: on the record before it.
  ASSERT_TRUE(c.table().DeleteRecord(c));
  ASSERT_EQ(c.GetRecord(sql::gmCurrent), grOK);
  EXPECT_EQ(c.get_int("ID"), 1);
  EXPECT_EQ(c.GetRecNo(), 1);
  // The only one: before the first.
  ASSERT_TRUE(c.table().DeleteRecord(c));
  EXPECT_TRUE(c.AtBOF);
  EXPECT_EQ(c.GetRecord(sql::gmNext), grEOF);
  testing::check_engine(table.t(), {1});
}

TEST(VfsTableData, NavigatesInIndexOrderAndKeepsIndexesInStep) {
  Table table;
  const std::int32_t by_name = table.add_index("BY_NAME", {u"NAME"});
  table.insert(1, "pear");
  table.insert(2, "apple");
  table.insert(3, "fig");
  auto& c = *table.cursor;
  c.CurrentIndexID = by_name;
  EXPECT_EQ(table.ids(), (std::vector<std::int32_t>{2, 3, 1}));
  EXPECT_EQ(c.GetRecNo(), -1);  // after the last
  c.SetRecNo(2);
  ASSERT_EQ(c.GetRecord(sql::gmCurrent), grOK);
  EXPECT_EQ(c.get_int("ID"), 3);
  EXPECT_EQ(c.GetRecNo(), 2);
  // An update that changes no key column touches no index entry.
  c.edit();
  c.set_int("ID", 30);
  ASSERT_TRUE(c.update());
  EXPECT_EQ(TestIndex::entry_changes, 0);
  c.edit();
  c.set_text("NAME", "zucchini");
  ASSERT_TRUE(c.update());
  EXPECT_EQ(TestIndex::entry_changes, 2);  // out before, in after
  EXPECT_EQ(table.ids(), (std::vector<std::int32_t>{2, 1, 30}));
  testing::check_engine(table.t(), {1});

  // A record another session removed: the landing probe moves on, the keys
  // stay, and the delete answers false.
  TestSession s2;
  s2.SessionID = 2;
  TestCursor other(table.db, s2, "T");
  other.Open({}, {}, {});
  other.CurrentIndexID = by_name;
  other.First();
  ASSERT_EQ(other.GetRecord(sql::gmNext), grOK);  // "apple", id 2
  c.CurrentIndexID = -1;
  c.First();
  ASSERT_EQ(c.GetRecord(sql::gmNext), grOK);
  ASSERT_EQ(c.get_int("ID"), 1);
  c.CurrentRecordID = other.CurrentRecordID;
  ASSERT_TRUE(c.table().DeleteRecord(c));
  const auto entries = static_cast<TestIndex&>(*table.t().IndexManager->GetIndex(by_name)).entries(2).size();
  EXPECT_FALSE(other.table().DeleteRecord(other));
  EXPECT_EQ(static_cast<TestIndex&>(*table.t().IndexManager->GetIndex(by_name)).entries(2).size(), entries);
  // The other cursor's record is gone: the index finds its neighbours by key.
  ASSERT_EQ(other.GetRecord(sql::gmNext), grOK);
  EXPECT_EQ(other.get_int("ID"), 1);
  testing::check_engine(table.t(), {1, 2});
}

TEST(VfsIndexManager, TemporaryIndexesBelongToTheirSession) {
  Table table;
  table.insert(5, "b");
  table.insert(6, "a");
  TestSession s2;
  s2.SessionID = 2;
  TestCursor other(table.db, s2, "T");
  other.Open({}, {}, {});
  std::string name1, name2;
  bool created = false;
  table.cursor->CreateTemporaryIndex({u"NAME"}, {"ASC"}, name1, created, {"CASE"});
  EXPECT_TRUE(created);
  other.CreateTemporaryIndex({u"NAME"}, {"ASC"}, name2, created, {"CASE"});
  EXPECT_TRUE(created);
  EXPECT_NE(name1, name2);
  EXPECT_TRUE(name1.starts_with("TEMPORARY_INDEX_{"));
  auto& im = *table.t().IndexManager;
  const std::int32_t id1 = im.IndexDefs.FindByName(name1)->ObjectID;
  const std::int32_t id2 = im.IndexDefs.FindByName(name2)->ObjectID;
  EXPECT_EQ(im.FindIndexForFields({u"NAME"}, {"ASC"}, table.cursor->FieldDefs, 1, {"CASE"}), id1);
  EXPECT_EQ(im.FindIndexForFields({u"NAME"}, {"ASC"}, table.cursor->FieldDefs, 2, {"CASE"}), id2);
  table.cursor->CreateTemporaryIndex({u"NAME"}, {"ASC"}, name2, created, {"CASE"});
  EXPECT_FALSE(created);  // found again, not made again
  EXPECT_EQ(name2, name1);
  EXPECT_TRUE(table.cursor->HasIndexFor({u"NAME"}, {"ASC"}, {"CASE"}));
  EXPECT_FALSE(table.cursor->HasIndexFor({u"ID"}, {"ASC"}, {"CASE"}));
  testing::check_engine(table.t(), {1, 2});

  // A drawn name that an index already carries is drawn again.
  TVFSRandom::Instance().Seed(77);
  const std::string taken = GenerateUniqueName("TEMPORARY_INDEX_");
  table.add_index(taken.c_str(), {u"ID"});
  TVFSRandom::Instance().Seed(77);
  std::string fresh;
  table.cursor->CreateTemporaryIndex({u"ID"}, {"DESC"}, fresh, created, {"CASE"});
  EXPECT_TRUE(created);
  EXPECT_NE(fresh, taken);

  // Unknown ids and failed builds.
  EXPECT_EQ(error_of([&] { im.OpenIndex(9999); }), "Index not found; UID error: 20018");
  const std::int32_t before = im.IndexDefs.GetCount();
  TestIndex::fail_creates = 1;
  EXPECT_NE(error_of([&] { table.add_index("BROKEN", {u"ID"}); }), "");
  EXPECT_EQ(im.IndexDefs.GetCount(), before);  // the half-made definition is gone
  EXPECT_EQ(im.IndexDefs.FindByName("BROKEN"), nullptr);
}

TEST(VfsTableData, RollbackRefreshesOnlyTheRolledBackSessionsCursors) {
  Table table;
  table.insert(1, "a");
  TestSession s2;
  s2.SessionID = 2;
  table.db.ConnectSession(s2);
  s2.SessionID = 2;
  TestCursor other(table.db, s2, "T");
  other.Open({}, {}, {});
  std::string n1, n2;
  bool created = false;
  table.cursor->CreateTemporaryIndex({u"NAME"}, {"ASC"}, n1, created, {"CASE"});
  other.CreateTemporaryIndex({u"NAME"}, {"DESC"}, n2, created, {"CASE"});
  // A second table the sessions never touched still hears of the rollback.
  TestCursor elsewhere(table.db, s2, "T2");
  sql::TVFSFieldDefs f;
  make_fields(f, {{"X", aft::Integer}});
  elsewhere.CreateTable(f, {}, {});

  table.session.StartTransaction();
  table.insert(2, "b");
  table.insert(3, "c");
  TestIndex::rebuilds = 0;
  table.db.Rollback(table.session);
  table.session.Rollback();
  EXPECT_EQ(table.t().rollbacks, 1);
  EXPECT_EQ(static_cast<TestTableData&>(elsewhere.table()).rollbacks, 1);
  EXPECT_EQ(table.ids(), (std::vector<std::int32_t>{1}));
  EXPECT_GT(TestIndex::rebuilds, 0);
  for (std::int32_t s : TestIndex::rebuild_sessions) EXPECT_EQ(s, 1);
  testing::check_engine(table.t(), {1, 2});

  // Session 2 rolling back with nothing stale rebuilds nothing.
  TestIndex::rebuild_sessions.clear();
  table.db.Rollback(s2);
  EXPECT_TRUE(TestIndex::rebuild_sessions.empty());
}

// A failed change outside a transaction leaves nothing for the next commit.
TEST(VfsTableData, FailedChangesLeaveNoTrace) {
  Table table;
  const std::int32_t by_name = table.add_index("BY_NAME", {u"NAME"});
  table.insert(1, "a");
  table.insert(2, "b");
  auto& c = *table.cursor;
  const auto store_before = table.t().pages().store;
  const auto count_before = table.t().RecordManager->RecordCount;

  TestIndex::fail_inserts = 1;
  c.new_record();
  c.set_int("ID", 3);
  c.set_text("NAME", "c");
  EXPECT_EQ(error_of([&] { c.insert(); }), "Injected index failure; UID error: 20999");
  EXPECT_EQ(c.LastErrorText, "Injected index failure; UID error: 20999");
  testing::check_engine(table.t(), {1});
  EXPECT_EQ(table.t().pages().store, store_before);
  EXPECT_EQ(table.t().RecordManager->RecordCount, count_before);
  EXPECT_EQ(table.ids(), (std::vector<std::int32_t>{1, 2}));
  table.insert(4, "d");  // the next commit writes only its own change
  EXPECT_EQ(table.ids(), (std::vector<std::int32_t>{1, 2, 4}));
  testing::check_engine(table.t(), {1});

  // An update whose record step fails after the old key left the index.
  c.CurrentIndexID = by_name;
  c.First();
  ASSERT_EQ(c.GetRecord(sql::gmNext), grOK);
  c.edit();
  c.set_text("NAME", "zz");
  table.t().records().fail_updates = true;
  EXPECT_FALSE(c.update());
  table.t().records().fail_updates = false;
  testing::check_engine(table.t(), {1});
  EXPECT_EQ(table.ids(), (std::vector<std::int32_t>{1, 2, 4}));

  // Inside a transaction the caller's rollback does it.
  table.session.StartTransaction();
  TestIndex::fail_inserts = 1;
  c.new_record();
  c.set_int("ID", 5);
  c.set_text("NAME", "e");
  EXPECT_NE(error_of([&] { c.insert(); }), "");
  EXPECT_GT(table.t().pages().pending(1), 0);
  table.db.Rollback(table.session);
  table.session.Rollback();
  testing::check_engine(table.t(), {1});
  EXPECT_EQ(table.t().RecordManager->RecordCount, 3);

  // A batch is the cursor's own transaction: the changes wait for it.
  c.BeginBatch();
  table.insert(6, "f");
  EXPECT_GT(table.t().pages().pending(1), 0);
  c.EndBatch();
  table.t().CommitChanges(1, false);
  testing::check_engine(table.t(), {1});
}

// --- database data ------------------------------------------------------------------------

TEST(VfsDatabaseData, SessionsTablesIdsAndTheProcessList) {
  auto* db = new TestDatabaseData(u"/data/a.db");
  DatabaseDataList().Add(db);
  EXPECT_EQ(DatabaseDataList().Find(u"/data/a.db"), db);
  EXPECT_EQ(db->GetNextObjectID(), 1);
  EXPECT_EQ(db->GetNextObjectID(), 2);
  TestSession s;
  s.SessionID = 9;
  db->ConnectSession(s);
  EXPECT_EQ(s.SessionID, 0);
  {
    TestCursor c(*db, s, "Alpha");
    sql::TVFSFieldDefs f;
    make_fields(f, {{"X", aft::Integer}});
    c.CreateTable(f, {}, {});
    EXPECT_TRUE(db->TableExists("ALPHA"));
    EXPECT_FALSE(db->TableExists("Beta"));
    std::vector<std::string> names;
    db->GetTableNames(names);
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha"}));
  }
  EXPECT_FALSE(db->FreeIfUnused());  // a session is still connected
  EXPECT_EQ(DatabaseDataList().Find(u"/data/a.db"), db);
  db->DisconnectSession(s);
  EXPECT_TRUE(db->FreeIfUnused());  // frees its table data and leaves the list
  EXPECT_EQ(DatabaseDataList().Find(u"/data/a.db"), nullptr);
}

// The database data's lock is re-entrant: a thread that holds it takes it
// again and lets go of the inner level while still holding the outer one.
// Threads doing so at once never find another inside, and every count made
// inside stands at the end.
TEST(VfsDatabaseData, TheLockKeepsOtherThreadsOutAtEveryLevel) {
  TVFSReentrantLock lock;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  int count = 0;  // guarded by the lock alone
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        lock.lock();
        lock.lock();
        lock.unlock();  // the outer level still holds
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        const int seen = count;
        std::this_thread::yield();
        count = seen + 1;
        lock.lock();
        inside.fetch_sub(1);
        lock.unlock();
        lock.unlock();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(count, kThreads * kRounds);
}

}  // namespace
}  // namespace nelvo::vfs
