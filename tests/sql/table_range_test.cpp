// The table data set's key ranges on a real database file: range keys kept
// by Post and given back by Cancel, a side never given left open; the
// master-detail link following its master; the default values of BLOB and
// memo fields in a new record.
#include <gtest/gtest.h>

#include "core/clock.h"
#include "table_support.h"

namespace nelvo::sql {
namespace {

using testing::error_text;
using testing::run_sql_in;

class SqlTableRange : public testing::TableFile {
 protected:
  // The ID values the table shows, first to last.
  static std::vector<std::int32_t> ids(TVFSTable& t, const char* field = "ID") {
    std::vector<std::int32_t> out;
    for (t.First(); !t.Eof(); t.Next()) out.push_back(t.FieldByName(field).AsInteger());
    return out;
  }
  static void set_key(TVFSTable& t, bool start, std::int32_t id) {
    if (start) t.SetRangeStart();
    else t.SetRangeEnd();
    t.FieldByName("ID").SetAsInteger(id);
  }
};

TEST_F(SqlTableRange, KeysAreKeptByPostAndGivenBackByCancel) {
  make_people("P", 20);
  auto t = table("P");
  t->SetIndexName("PK");
  t->Open();
  set_key(*t, true, 5);
  t->Post();
  set_key(*t, false, 8);
  t->Post();
  t->ApplyRange();
  EXPECT_EQ(ids(*t), (std::vector<std::int32_t>{5, 6, 7, 8}));

  // Cancelled edits give the keys back as they were: the range stays.
  set_key(*t, true, 7);
  t->Cancel();
  t->SetRangeEnd();
  t->Cancel();
  t->ApplyRange();
  EXPECT_EQ(ids(*t), (std::vector<std::int32_t>{5, 6, 7, 8}));
  // An edit a new range ends is kept, as Post keeps it.
  set_key(*t, false, 6);
  t->ApplyRange();
  EXPECT_EQ(t->State(), dsBrowse);
  EXPECT_EQ(ids(*t), (std::vector<std::int32_t>{5, 6}));

  // A key posted without a value leaves its side of the range open.
  set_key(*t, true, 18);
  t->Post();
  t->SetRangeEnd();
  t->Post();
  t->ApplyRange();
  EXPECT_EQ(ids(*t), (std::vector<std::int32_t>{18, 19, 20}));

  // Lifting the range keeps the current row.
  t->First();
  t->Next();
  t->CancelRange();
  EXPECT_EQ(t->FieldByName("ID").AsInteger(), 19);
  EXPECT_EQ(t->RecordCount(), 20);
  // Applied again from the kept keys.
  t->ApplyRange();
  EXPECT_EQ(ids(*t), (std::vector<std::int32_t>{18, 19, 20}));
  t->Close();

  auto closed = table("P");
  EXPECT_EQ(testing::error_code([&] { closed->SetRangeStart(); }), 10286);
  EXPECT_EQ(testing::error_code([&] { closed->ApplyRange(); }), 10296);
}

// Repositioning into a new range reads under the table's read lock: while
// it runs, another connection cannot take the commit lock (which excludes
// readers); before and after, it can.
TEST_F(SqlTableRange, ApplyRangeRepositionsUnderTheReadLock) {
  make_people("P", 20);
  db->Close();
  core::ScopedManualClock clock;
  const auto shared = connect_two();
  TVFSTable writer;
  writer.SetSessionName("First");
  writer.SetDatabaseName("a");
  writer.SetTableName("P");
  writer.Open();
  TVFSTable t;
  t.SetSessionName("Second");
  t.SetDatabaseName("b");
  t.SetTableName("P");
  t.SetIndexName("PK");
  t.Open();
  auto commit_lock_free = [&] {
    if (!writer.Cursor->LockTable(4, 1, 10, true)) return false;
    writer.Cursor->UnlockTable(4, false);
    return true;
  };
  int scrolls = 0, refused = 0;
  t.AfterScroll = [&](TDataSet&) {
    ++scrolls;
    if (!commit_lock_free()) ++refused;
  };
  EXPECT_TRUE(commit_lock_free());
  set_key(t, true, 5);
  set_key(t, false, 8);
  t.ApplyRange();
  EXPECT_GT(scrolls, 0);
  EXPECT_EQ(refused, scrolls);
  t.AfterScroll = nullptr;
  EXPECT_TRUE(commit_lock_free());
  EXPECT_EQ(ids(t), (std::vector<std::int32_t>{5, 6, 7, 8}));
  t.Close();
  writer.Close();
}

TEST_F(SqlTableRange, DetailFollowsItsMaster) {
  run_sql_in("", "main", "CREATE TABLE DEPT (ID INTEGER, NAME VARCHAR(20))", false);
  run_sql_in("", "main", "CREATE TABLE EMP (ID INTEGER, DEPT_ID INTEGER, NAME VARCHAR(20))", false);
  run_sql_in("", "main", "CREATE INDEX BY_DEPT ON EMP (DEPT_ID)", false);
  run_sql_in("", "main", "INSERT INTO DEPT VALUES (1, 'one'), (2, 'two'), (3, 'none')", false);
  run_sql_in("", "main", "INSERT INTO EMP VALUES (10, 2, 'a'), (11, 1, 'b'), (12, 2, 'c'), (13, 1, 'd'), (14, 2, 'e')",
             false);
  auto dept = table("DEPT");
  auto emp = table("EMP");
  EXPECT_EQ(error_text([&] { emp->SetMasterSource(emp.get()); }), "Circular datalinks are not allowed");
  emp->SetMasterSource(dept.get());
  emp->SetMasterFields("ID");
  emp->SetIndexName("BY_DEPT");
  dept->Open();
  emp->Open();
  EXPECT_EQ(ids(*emp), (std::vector<std::int32_t>{11, 13}));
  dept->Next();
  EXPECT_EQ(ids(*emp), (std::vector<std::int32_t>{10, 12, 14}));
  dept->Next();
  EXPECT_TRUE(emp->IsEmpty());

  // A new detail row takes its master's key.
  emp->Append();
  EXPECT_EQ(emp->FieldByName("DEPT_ID").AsInteger(), 3);
  emp->FieldByName("ID").SetAsInteger(15);
  emp->Post();
  EXPECT_EQ(ids(*emp), (std::vector<std::int32_t>{15}));
  dept->First();
  EXPECT_EQ(ids(*emp), (std::vector<std::int32_t>{11, 13}));

  // Another index with the same leading field keeps the link; a closed
  // master lifts the range, and an open one brings it back.
  emp->SetIndexFieldNames("DEPT_ID");
  EXPECT_EQ(ids(*emp), (std::vector<std::int32_t>{11, 13}));
  dept->Close();
  EXPECT_EQ(emp->RecordCount(), 6);
  dept->Open();
  dept->Last();
  EXPECT_EQ(ids(*emp), (std::vector<std::int32_t>{15}));

  // Unlinked: every row.
  emp->SetMasterSource(nullptr);
  EXPECT_EQ(emp->RecordCount(), 6);
  emp->Close();
  dept->Close();

  // A detail opened under an open master starts within the master's key;
  // a master going away first leaves the detail unlinked.
  {
    auto master = table("DEPT");
    master->Open();
    master->Next();
    emp->SetMasterSource(master.get());
    emp->Open();
    EXPECT_EQ(ids(*emp), (std::vector<std::int32_t>{10, 12, 14}));
  }
  EXPECT_EQ(emp->MasterSource(), nullptr);
  emp->Close();
}

TEST_F(SqlTableRange, NewRecordsTakeTheDefaultsOfBlobAndMemoFields) {
  auto t = table("Notes");
  t->AdvFieldDefs.Add("ID", aft::Integer, 0, true);
  t->AdvFieldDefs.Add("NOTE", aft::Memo, 0, false);
  t->AdvFieldDefs.Add("SHOUT", aft::Memo, 0, false);
  t->AdvFieldDefs.Add("DATA", aft::Blob, 0, false);
  t->AdvFieldDefs.Add("PLAIN", aft::Blob, 0, false);
  // A BLOB or memo default is kept as an expression's text.
  t->AdvFieldDefs.FindByName("NOTE")->DefaultValue.SetAsString("LOWER('No Notes Yet')");
  t->AdvFieldDefs.FindByName("SHOUT")->DefaultValue.SetAsString("UPPER('quiet')");
  t->AdvFieldDefs.FindByName("DATA")->DefaultValue.SetAsString("LOWER('RAW BYTES')");
  t->CreateTable();
  t->Open();
  std::string seen_in_event;
  t->OnNewRecord = [&](TDataSet& d) { seen_in_event = d.FieldByName("NOTE").IsNull() ? "null" : "set"; };
  t->Append();
  EXPECT_EQ(seen_in_event, "null");  // the defaults follow the event
  EXPECT_FALSE(t->FieldByName("NOTE").IsNull());
  EXPECT_TRUE(t->FieldByName("PLAIN").IsNull());
  t->FieldByName("ID").SetAsInteger(1);
  t->Post();
  // A default the caller replaces before posting is gone.
  t->Append();
  t->FieldByName("ID").SetAsInteger(2);
  t->FieldByName("NOTE").SetBlobBytes("mine");
  t->Post();
  t->Close();
  run_sql_in("", "main", "INSERT INTO Notes (ID) VALUES (3)", false);
  EXPECT_EQ(testing::rows_of(*t),
            (std::vector<std::string>{"ID=1|NOTE=no notes yet|SHOUT=QUIET|DATA=raw bytes|PLAIN=<null>",
                                      "ID=2|NOTE=mine|SHOUT=QUIET|DATA=raw bytes|PLAIN=<null>",
                                      "ID=3|NOTE=no notes yet|SHOUT=QUIET|DATA=raw bytes|PLAIN=<null>"}));
}

}  // namespace
}  // namespace nelvo::sql
