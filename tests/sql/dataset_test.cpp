// Data sets on the in-memory table cursor: navigation, editing, the error
// loop of the record operations, BLOB streams, filters and searches, and the
// copy of field values.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#define NELVO_FUZZ_REPLAY
#include "fuzz/sql/params_fuzz.cpp"

#include "core/clock.h"
#include "dataset_support.h"
#include "error_support.h"
#include "sqlbase/like.h"
#include "sql/blob_stream.h"
#include "sql/dataset/params.h"
#include "sql/expression.h"
#include "vfs/local_session.h"
#include "support/source_paths.h"

namespace nelvo::sql {
namespace {

using testing::MemTable;
using testing::TableDataSet;
using testing::error_code;

// An empty people table: ID, NAME, BIG and DATA.
std::shared_ptr<MemTable> people_layout() {
  // The order of these calls fixes the field numbers that later tests pass bare: counted from
  // zero, NAME is 1 and DATA is 3 in SetFieldValue, GetFieldValue and CopyFieldValue. Adding a
  // column anywhere but at the end shifts them.
  auto t = std::make_shared<MemTable>();
  t->add("ID", aft::Integer);
  t->add("NAME", aft::String, 20);
  t->add("BIG", aft::LargeInt);
  t->add("DATA", aft::Blob);
  return t;
}

// Each row is appended and posted through its own short-lived data set, so ID runs from 1 to rows
// and NAME is "n" plus the ID. BIG and DATA are not set and stay NULL; people(0) gives just the
// layout.
std::shared_ptr<MemTable> people(int rows) {
  auto t = people_layout();
  for (int i = 1; i <= rows; ++i) {
    TableDataSet ds(t);
    ds.Open();
    ds.Append();
    ds.FieldByName("ID").SetAsInteger(i);
    ds.FieldByName("NAME").SetAsString("n" + std::to_string(i));
    ds.Post();
  }
  return t;
}

// Walks the set under whatever filter is in force, and moves it: afterwards the last record is
// current and Eof is true. Callers that need a position must set it again.
std::vector<int> ids_of(TDataSet& ds) {
  std::vector<int> out;
  ds.First();
  while (!ds.Eof()) {
    out.push_back(ds.FieldByName("ID").AsInteger());
    ds.Next();
  }
  return out;
}

// For tests that script the MemTable's answers or change its layout directly, and so run on the
// in-memory cursor alone.
class SqlDataSet : public ::testing::Test {
 protected:
  testing::EngineScope engine;
};

// --- the same cases on the in-memory cursor and on the storage engine's tables ----------------

// Where the people table (ID, NAME, BIG, DATA) lives: the in-memory test
// cursor, the storage engine's "MEMORY" database, or a database file in the
// sandbox. The engine's own sessions serve all three.
enum class Store { Cursor, Memory, File };

// Runs each of its tests once per Store. people() makes a new table and records it in mem or
// table; another() and stored_rows() then open whatever was made last, so after a second people()
// call they no longer reach the first table.
class SqlDataSetRows : public ::testing::TestWithParam<Store> {
 protected:
  // Declared first so that it is destroyed last, after the session and the database below, which
  // work inside it.
  testing::FileEngineScope engine;
  std::shared_ptr<MemTable> mem;
  std::unique_ptr<vfs::TVFSLocalSession> memory;
  std::unique_ptr<TVFSDatabase> db;
  std::string table;
  // Counts the tables made within one test. Tests that call people() in a loop get PEOPLE1,
  // PEOPLE2 and so on, which avoids a name clash in the one database they share.
  int tables = 0;

  // A closed data set on a new people table with `rows` rows.
  std::unique_ptr<TVFSDataSet> people(int rows) {
    table = "PEOPLE" + std::to_string(++tables);
    const auto layout = people_layout();
    if (GetParam() == Store::Cursor) {
      mem = layout;
    } else if (GetParam() == Store::Memory) {
      // The session is made on the first call and kept for the rest of the test. It has to be
      // connected before a cursor can create a table in it.
      if (!memory) {
        memory = std::make_unique<vfs::TVFSLocalSession>();
        memory->DatabaseName = "MEMORY";
        memory->SetConnected(true);
      }
      vfs::TVFSLocalCursor c;
      // The cursor borrows the session by raw pointer. It is a local that serves only to create
      // the table, so it is gone long before the session.
      c.Session = memory.get();
      c.TableName = table;
      c.CreateTable(layout->fields, {}, {});
    } else {
      // One database file serves all the tables of a test. The name "people" set here is the one
      // another() opens its data sets by, so the two must stay the same.
      if (!db) {
        db = std::make_unique<TVFSDatabase>();
        db->SetDatabaseName("people");
        db->SetDatabaseFileName(engine.file("people.vfs"));
        db->CreateDatabase();
        db->Open();
      }
      testing::CreateFileTable(*db, table, layout->fields);
    }
    {
      // The inner scope destroys the filling set before the caller's set is made. Rows go in
      // through the ordinary Append and Post, so the three stores are filled in the same way.
      auto fill = another();
      fill->Open();
      for (int i = 1; i <= rows; ++i) {
        fill->Append();
        fill->FieldByName("ID").SetAsInteger(i);
        fill->FieldByName("NAME").SetAsString("n" + std::to_string(i));
        fill->Post();
      }
    }
    return another();
  }
  // One more closed data set on the same table.
  std::unique_ptr<TVFSDataSet> another() {
    // The File case leaves the switch for the return at the end, so every path out of the function
    // returns a data set.
    switch (GetParam()) {
      case Store::Cursor: return std::make_unique<TableDataSet>(mem);
      case Store::Memory: return std::make_unique<testing::FileTableDataSet>("MEMORY", table);
      case Store::File: break;
    }
    return std::make_unique<testing::FileTableDataSet>("people", table);
  }
  // Counts through a fresh set with no filter, so the result shows what was really posted,
  // whatever filter or pending edit the set under test has.
  std::int64_t stored_rows() {
    auto s = another();
    s->Open();
    return s->RecordCount();
  }
};

// The lambda gives the instances readable suffixes such as Stores/SqlDataSetRows.X/Memory; without
// it GoogleTest would number them 0 to 2.
INSTANTIATE_TEST_SUITE_P(Stores, SqlDataSetRows, ::testing::Values(Store::Cursor, Store::Memory, Store::File),
                         [](const auto& info) {
                           if (info.param == Store::Cursor) return "Cursor";
                           return info.param == Store::Memory ? "Memory" : "File";
                         });

TEST_P(SqlDataSetRows, EmptySetAndEditWithoutRecord) {
  auto set = people(0);
  TVFSDataSet& ds = *set;
  ds.Open();
  EXPECT_TRUE(ds.Bof());
  EXPECT_TRUE(ds.Eof());
  EXPECT_EQ(ds.RecordCount(), 0);
  EXPECT_EQ(error_code([&] { ds.Edit(); }), 10067);
  // The refused Edit must not leave the set half way into edit state.
  EXPECT_EQ(ds.State(), dsBrowse);
  ds.Next();  // nothing happens past the end of nothing
  EXPECT_TRUE(ds.Eof());
  EXPECT_THROW(ds.Delete(), EDatabaseError);
}

TEST_P(SqlDataSetRows, NavigationBookmarksAndRecordNumbers) {
  auto set = people(5);
  TVFSDataSet& ds = *set;
  ds.Open();
  EXPECT_EQ(ids_of(ds), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(ds.Eof());
  EXPECT_EQ(ds.FieldByName("ID").AsInteger(), 5);  // Next past the end keeps the last record
  // Eof is true while record 5 is still current, so two steps back arrive at 3, not at 4.
  ds.Prior();
  ds.Prior();
  EXPECT_EQ(ds.FieldByName("ID").AsInteger(), 3);
  EXPECT_EQ(ds.RecNo(), 3);
  const TBookmark third = ds.GetBookmark();
  ds.Last();
  EXPECT_EQ(ds.FieldByName("ID").AsInteger(), 5);
  EXPECT_TRUE(ds.Eof());
  // Bookmarks compare in record order: the one for record 3 sorts before the one for record 5. Two
  // null bookmarks are equal, and a null one against a real one gives 1.
  EXPECT_LT(ds.CompareBookmarks(third.data(), ds.GetBookmark().data()), 0);
  EXPECT_EQ(ds.CompareBookmarks(nullptr, nullptr), 0);
  EXPECT_EQ(ds.CompareBookmarks(nullptr, third.data()), 1);
  ds.GotoBookmark(third);
  EXPECT_EQ(ds.FieldByName("NAME").AsString(), "n3");
  EXPECT_TRUE(ds.BookmarkValid(third.data()));
  ds.SetRecNoValue(2);
  EXPECT_EQ(ds.FieldByName("ID").AsInteger(), 2);
  // MoveBy returns the number of records moved: from record 2 by two to record 4.
  EXPECT_EQ(ds.MoveBy(2), 2);
  EXPECT_EQ(ds.FieldByName("ID").AsInteger(), 4);
  ds.GotoBookmark(third);
  ds.Delete();
  EXPECT_FALSE(ds.BookmarkValid(third.data()));
  EXPECT_EQ(ds.FieldByName("ID").AsInteger(), 4);  // the next record follows a delete
  EXPECT_EQ(ds.RecordCount(), 4);
  // With ID 3 gone, ID 4 has moved up to record number 3.
  EXPECT_EQ(ds.RecNo(), 3);
}

TEST_P(SqlDataSetRows, InsertCancelPostAndRecNoInInsert) {
  auto set = people(2);
  TVFSDataSet& ds = *set;
  ds.Open();
  ds.Next();
  ds.Insert();
  // A row being inserted has no place in the order yet, so its number is -1.
  EXPECT_EQ(ds.RecNo(), -1);
  ds.FieldByName("ID").SetAsInteger(9);
  ds.Cancel();
  EXPECT_EQ(ds.State(), dsBrowse);
  EXPECT_EQ(ds.FieldByName("ID").AsInteger(), 2);  // the record shown before comes back
  // Cancel discards the new row without writing it, as a second set confirms.
  EXPECT_EQ(stored_rows(), 2);

  ds.Append();
  ds.FieldByName("ID").SetAsInteger(7);
  ds.Post();
  EXPECT_EQ(ds.FieldByName("ID").AsInteger(), 7);
  ds.Edit();
  ds.FieldByName("NAME").SetAsString("seven");
  ds.Post();
  EXPECT_EQ(ids_of(ds), (std::vector<int>{1, 2, 7}));
  ds.Last();
  EXPECT_EQ(ds.FieldByName("NAME").AsString(), "seven");
  // A field left unset in an appended row is stored as NULL, not as 0.
  EXPECT_TRUE(ds.FieldByName("BIG").IsNull());
  EXPECT_EQ(stored_rows(), 3);
}

TEST_P(SqlDataSetRows, PostThatTheFilterRejectsMovesOn) {
  // After the post the edited (or new) row no longer passes: the next row
  // shows, else the prior one, else the set is empty.
  struct Case {
    // With three rows, renaming row 2 shows 3, and renaming row 3 has nothing after it and falls
    // back to 2. An appended row sits at the end, so its rejection also falls back, to row 3.
    int rows;
    int edit_id;  // 0: a new row appended
    int want_id;  // 0: empty
  } cases[] = {{3, 2, 3}, {3, 3, 2}, {1, 1, 0}, {3, 0, 3}, {0, 0, 0}};
  for (const auto& c : cases) {
    auto set = people(c.rows);
    TVFSDataSet& ds = *set;
    // The handler looks at the record being tested through its argument d; the stored rows are
    // named "n1", "n2" and so on, so at first all of them pass.
    ds.SetOnFilterRecord([](TDataSet& d, bool& accept) { accept = d.FindField("NAME")->AsString() != "gone"; });
    ds.SetFiltered(true);
    ds.Open();
    ds.First();
    if (c.edit_id == 0) {
      ds.Append();
      ds.FieldByName("ID").SetAsInteger(9);
    } else {
      while (ds.FieldByName("ID").AsInteger() != c.edit_id) ds.Next();
      ds.Edit();
    }
    ds.FieldByName("NAME").SetAsString("gone");
    ds.Post();
    if (c.want_id == 0) {
      EXPECT_TRUE(ds.IsEmpty());
      EXPECT_TRUE(ds.Bof() && ds.Eof());
    } else {
      EXPECT_EQ(ds.FieldByName("ID").AsInteger(), c.want_id) << c.rows << "/" << c.edit_id;
    }
    // The rejected row is hidden but still stored. Editing row 2 of 3 leaves 2 visible and 3
    // stored; appending to 3 leaves 3 visible and 4 stored.
    EXPECT_EQ(ds.RecordCount(), c.edit_id == 0 ? c.rows : c.rows - 1);
    EXPECT_EQ(stored_rows(), c.edit_id == 0 ? c.rows + 1 : c.rows);
  }
}

TEST_P(SqlDataSetRows, DeleteShowsTheNextRowElseThePriorElseNothing) {
  struct Case {
    int rows;
    int delete_id;
    int want_id;  // 0: empty
    // Record numbers close up after the delete: removing ID 1 of 3 makes ID 2 number 1, and
    // removing ID 3 leaves ID 2 as number 2. An emptied set reports -1.
    std::int64_t want_rec_no;
  } cases[] = {{3, 1, 2, 1}, {3, 2, 3, 2}, {3, 3, 2, 2}, {1, 1, 0, -1}};
  for (const auto& c : cases) {
    auto set = people(c.rows);
    TVFSDataSet& ds = *set;
    ds.Open();
    TVFSVariant id;
    id.SetAsInteger(c.delete_id);
    // An ASSERT, because after a failed search the Delete below would remove some other row and
    // the later checks would mislead.
    ASSERT_TRUE(ds.Locate("ID", {&id}, 0));
    ds.Delete();
    if (c.want_id == 0) {
      EXPECT_TRUE(ds.IsEmpty());
      EXPECT_TRUE(ds.Bof() && ds.Eof());
    } else {
      EXPECT_EQ(ds.FieldByName("ID").AsInteger(), c.want_id) << c.rows << "/" << c.delete_id;
    }
    EXPECT_EQ(ds.RecNo(), c.want_rec_no) << c.rows << "/" << c.delete_id;
    EXPECT_EQ(ds.RecordCount(), c.rows - 1);
    EXPECT_EQ(stored_rows(), c.rows - 1);
  }
}

// Of the IDs 1 to 12 the filter passes 3, 6, 9 and 12, so record number n must hold ID 3n.
TEST_P(SqlDataSetRows, RecordNumbersFollowTheFilter) {
  auto set = people(12);
  TVFSDataSet& ds = *set;
  ds.SetOnFilterRecord([](TDataSet& d, bool& accept) { accept = d.FindField("ID")->AsInteger() % 3 == 0; });
  ds.SetFiltered(true);
  ds.Open();
  EXPECT_EQ(ds.RecordCount(), 4);
  std::int64_t n = 0;
  ds.First();
  while (!ds.Eof()) {
    EXPECT_EQ(ds.RecNo(), ++n);
    EXPECT_EQ(ds.FieldByName("ID").AsInteger(), 3 * n);
    ds.Next();
  }
  EXPECT_EQ(n, 4);
  // The number counts filtered rows, so the third one is ID 9.
  ds.SetRecNoValue(3);
  EXPECT_EQ(ds.FieldByName("ID").AsInteger(), 9);
  ds.SetFiltered(false);
  // Removing the filter keeps the record current, but its number is now counted over all rows: ID
  // 9 goes from number 3 to number 9.
  EXPECT_EQ(ds.RecNo(), 9);
  EXPECT_EQ(ds.RecordCount(), 12);
}

TEST_P(SqlDataSetRows, BlobOfOneMebibyteRoundTrips) {
  auto set = people(1);
  TVFSDataSet& ds = *set;
  ds.Open();
  // The fixed seed gives the same bytes on every run, so a failure can be repeated. Random bytes
  // also include zeros, which would show up any handling of the BLOB as a C string.
  std::mt19937 gen(26);
  ByteString bytes(1 << 20, '\0');
  for (auto& b : bytes) b = static_cast<char>(gen());
  ds.Edit();
  ds.FieldByName("DATA").SetBlobBytes(bytes);
  ds.Post();
  // Closing and reopening makes the check below read the stored BLOB instead of the one held for
  // the edit.
  ds.Close();
  ds.Open();
  // Compared inside EXPECT_TRUE so that a failure does not print two values of a mebibyte each.
  EXPECT_TRUE(ds.FieldByName("DATA").BlobBytes() == bytes);
  // A new row with its BLOB, seen by another set.
  ds.Append();
  ds.FieldByName("ID").SetAsInteger(2);
  // A slice from offset 1000 differs from the first BLOB in both length and content, so mixing up
  // the two rows would be noticed.
  ds.FieldByName("DATA").SetBlobBytes(bytes.substr(1000, 300000));
  ds.Post();
  auto other = another();
  other->Open();
  EXPECT_TRUE(other->FieldByName("DATA").BlobBytes() == bytes);
  other->Next();
  EXPECT_EQ(other->FieldByName("ID").AsInteger(), 2);
  EXPECT_TRUE(other->FieldByName("DATA").BlobBytes() == bytes.substr(1000, 300000));
}

TEST_P(SqlDataSetRows, BlobStreamModesAndErrors) {
  auto set = people(1);
  TVFSDataSet& ds = *set;
  ds.Open();
  TField& data = ds.FieldByName("DATA");
  int changes = 0;
  // Counts change events across the whole test; the later checks compare the running total, not
  // the events of a single step.
  ds.OnFieldChange = [&](TField&) { ++changes; };

  EXPECT_EQ(error_code([&] { ds.CreateBlobStream(data, bmWrite); }), 10111);  // browsing
  ds.Edit();
  data.SetBlobBytes("old content");
  EXPECT_EQ(changes, 1);
  EXPECT_TRUE(ds.Modified());
  ds.Post();

  // A write stream starts empty, and that counts as a change.
  ds.Edit();
  { auto s = ds.CreateBlobStream(data, bmWrite); }
  // Opening the write stream was enough: nothing was written to it, yet the field counts as
  // changed and reads as empty until Cancel brings the old content back.
  EXPECT_EQ(changes, 2);
  EXPECT_TRUE(data.Modified);
  EXPECT_EQ(data.BlobBytes(), "");
  ds.Cancel();
  EXPECT_EQ(data.BlobBytes(), "old content");

  // A read-and-write stream keeps the content; writing 0 bytes is no change.
  ds.Edit();
  {
    auto s = ds.CreateBlobStream(data, bmReadWrite);
    EXPECT_EQ(s->Write("x", 0), 0);
    // "old content" is 11 bytes long, so the stream still holds all of it.
    EXPECT_EQ(s->Size(), 11);
    // A second writer of the same field is refused.
    EXPECT_EQ(error_code([&] { ds.CreateBlobStream(data, bmWrite); }), 10115);
  }
  // Still 2: the read-and-write stream, the empty write and the refused second writer raised no
  // event.
  EXPECT_EQ(changes, 2);
  EXPECT_FALSE(ds.Modified());
  ds.Cancel();

  auto ro_set = another();
  TVFSDataSet& ro = *ro_set;
  ro.ReadOnly = true;
  ro.Open();
  EXPECT_EQ(ro.FieldByName("DATA").BlobBytes(), "old content");  // reading works
  // This set is browsing too, yet the code is not the 10111 seen above, so read-only is tested
  // ahead of the state. Building the stream directly, as on the next line, meets a different check
  // with its own code.
  EXPECT_EQ(error_code([&] { ro.CreateBlobStream(ro.FieldByName("DATA"), bmWrite); }), 10107);
  EXPECT_EQ(error_code([&] { TVFSBLOBStream s(ro.FieldByName("DATA"), bmWrite); }), 10106);
}

TEST_P(SqlDataSetRows, FiltersAndSearchesMatchADirectScan) {
  auto set = people(60);
  {
    auto fill = another();
    fill->Open();
    fill->First();
    while (!fill->Eof()) {
      fill->Edit();
      const int id = fill->FieldByName("ID").AsInteger();
      // Spreads BIG over 0 to 100 in an order unrelated to ID: IDs 1, 2 and 3 get 41, 82 and 22.
      // The scan helper below repeats this formula, and the two must be changed together.
      fill->FieldByName("BIG").SetAsLargeInt(static_cast<std::int64_t>(id) * 7919 % 101);
      fill->Post();
      fill->Next();
    }
  }
  // Works out the expected IDs from the formula alone, without a data set, so an error in the
  // filter code cannot hide in the expected values.
  auto scan = [&](auto pred) {
    std::vector<int> out;
    for (int id = 1; id <= 60; ++id)
      if (pred(id, static_cast<std::int64_t>(id) * 7919 % 101)) out.push_back(id);
    return out;
  };

  TVFSDataSet& ds = *set;
  ds.Open();
  // A filter text.
  ds.SetFilter("BIG > 50 AND ID <= 40");
  ds.SetFiltered(true);
  EXPECT_EQ(ids_of(ds), scan([](int id, std::int64_t big) { return big > 50 && id <= 40; }));
  // RecordCount must agree with the number of rows a walk through the set finds.
  EXPECT_EQ(ds.RecordCount(), static_cast<std::int64_t>(ids_of(ds).size()));
  // With OnFilterRecord as well: both apply.
  ds.SetOnFilterRecord([](TDataSet& d, bool& accept) { accept = d.FindField("ID")->AsInteger() % 2 == 0; });
  EXPECT_EQ(ids_of(ds), scan([](int id, std::int64_t big) { return big > 50 && id <= 40 && id % 2 == 0; }));
  EXPECT_EQ(ds.RecordCount(), static_cast<std::int64_t>(ids_of(ds).size()));
  // Removing the event while filtered shows the text's rows again.
  ds.SetOnFilterRecord(nullptr);
  EXPECT_EQ(ids_of(ds), scan([](int id, std::int64_t big) { return big > 50 && id <= 40; }));
  // A handler that leaves accept alone lets everything through.
  ds.SetFilter("");
  // Accept therefore reaches the handler already set to true.
  ds.SetOnFilterRecord([](TDataSet&, bool&) {});
  EXPECT_EQ(ds.RecordCount(), 60);
  ds.SetOnFilterRecord(nullptr);

  // Filtered off: FindFirst / FindNext still use the filter text.
  ds.SetFiltered(false);
  ds.SetFilter("BIG < 10");
  // This gives the IDs 5, 10, 15, 37, 42 and 47; ID 5, for instance, has BIG 3. FindFirst,
  // FindNext and FindLast should then stop at 5, 10 and 47.
  const auto small = scan([](int, std::int64_t big) { return big < 10; });
  // Guards the use of small[1] below.
  ASSERT_GE(small.size(), 2u);
  EXPECT_TRUE(ds.FindFirst());
  EXPECT_EQ(ds.FieldByName("ID").AsInteger(), small[0]);
  EXPECT_TRUE(ds.FindNext());
  EXPECT_EQ(ds.FieldByName("ID").AsInteger(), small[1]);
  EXPECT_TRUE(ds.FindLast());
  EXPECT_EQ(ds.FieldByName("ID").AsInteger(), small.back());
  // The Find calls apply the filter text for their own search only; the set itself stays
  // unfiltered and still counts 60 rows.
  EXPECT_FALSE(ds.Filtered());
  EXPECT_EQ(ds.RecordCount(), 60);

  // Locate and Lookup.
  ds.SetFilter("");
  TVFSVariant key;
  key.SetAsString("n42");
  EXPECT_TRUE(ds.Locate("NAME", {&key}, 0));
  EXPECT_EQ(ds.FieldByName("ID").AsInteger(), 42);
  key.SetAsString("N17");
  EXPECT_FALSE(ds.Locate("NAME", {&key}, 0));
  EXPECT_TRUE(ds.Locate("NAME", {&key}, loCaseInsensitive));
  EXPECT_EQ(ds.FieldByName("ID").AsInteger(), 17);
  std::vector<std::unique_ptr<TVFSVariant>> result;
  TVFSVariant id;
  id.SetAsInteger(30);
  // The names separated by semicolons each yield one entry in result, in the order given.
  ds.Lookup("ID", {&id}, "NAME;BIG", result);
  ASSERT_EQ(result.size(), 2u);
  EXPECT_EQ(result[0]->GetAsString(), "n30");
  EXPECT_EQ(ds.FieldByName("ID").AsInteger(), 17);  // the current record stays
  id.SetAsInteger(99);
  ds.Lookup("ID", {&id}, "NAME", result);
  // A key that is not found gives a NULL result instead of an error, and the position does not
  // move.
  EXPECT_TRUE(result[0]->IsNull());
  EXPECT_EQ(ds.FieldByName("ID").AsInteger(), 17);
}

TEST_P(SqlDataSetRows, SetFilteredMovesFirstOrRefreshes) {
  auto set = people(5);
  TVFSDataSet& ds = *set;
  ds.SetFilter("ID >= 3");
  ds.Open();
  EXPECT_EQ(ds.RecordCount(), 5);  // not filtered yet
  ds.Last();
  ds.SetFiltered(true);
  // Turning the filter on goes to the first passing row, even though record 5, which was current,
  // passes as well.
  EXPECT_EQ(ds.FieldByName("ID").AsInteger(), 3);
  ds.Next();
  ds.SetFiltered(false);
  EXPECT_EQ(ds.FieldByName("ID").AsInteger(), 4);  // a refresh keeps the record
  EXPECT_EQ(ds.RecordCount(), 5);
}

TEST_F(SqlDataSet, EngineErrorsCarryTheirTexts) {
  struct Case {
    // The message shows the code without its sign while ErrorCode keeps it. For -8 the engine's
    // own text replaces a fixed one, and code 5 has no text at all, so its message ends in a
    // space. Code 0 means success and throws nothing, whatever the text.
    std::int32_t code;
    const char* text;
    const char* message;
  } cases[] = {
      {-12, "", "UID Error #12 Record is locked"},
      {-13, "", "UID Error #13 Table is locked"},
      {-8, "Value of ID violates the check", "UID Error #8 Value of ID violates the check"},
      {-4, "", "UID Error #4 Error updating record - record was modified by other process"},
      {5, "", "UID Error #5 "},
  };
  for (const auto& c : cases) {
    try {
      CheckEngineError(c.code, c.text);
      ADD_FAILURE() << c.code;
    } catch (const EVFSEngineError& e) {
      EXPECT_STREQ(e.what(), c.message);
      EXPECT_EQ(e.ErrorCode, c.code);
    }
  }
  EXPECT_NO_THROW(CheckEngineError(0, "ignored"));
}

TEST_F(SqlDataSet, ErrorLoopFailAbortAndRetryOnTheDrivenClock) {
  // The retry handler's sleeps move this clock, so the time spent in the loop can be checked
  // exactly.
  core::ScopedManualClock clock;
  auto t = people(2);
  TableDataSet ds(t);
  ds.Open();
  // Filling the table already posted rows; clearing the counts makes the later numbers cover this
  // test alone.
  t->calls.clear();

  // Fail: the engine error reaches the caller; the edit is still pending.
  t->script["Post"] = {{-13, ""}};
  ds.Edit();
  ds.FieldByName("NAME").SetAsString("x");
  int calls = 0;
  ds.OnPostError = [&](TDataSet&, EDatabaseError& e, TDataAction& action) {
    ++calls;
    // The action arrives preset to daFail. The handler leaves it so, and Post therefore throws the
    // engine error to its caller.
    EXPECT_EQ(action, daFail);
    EXPECT_STREQ(e.what(), "UID Error #13 Table is locked");
  };
  EXPECT_THROW(ds.Post(), EVFSEngineError);
  EXPECT_EQ(ds.State(), dsEdit);
  EXPECT_NE(ds.OldValuesBuffer, nullptr);  // kept for a retry of the post

  // Retry waits on the clock and posts once the lock is gone.
  t->script["Post"] = {{-12, ""}, {-12, ""}, {-13, ""}};
  ds.OnPostError = [&](TDataSet&, EDatabaseError& e, TDataAction& action) {
    // The handler receives the base class; the cast confirms that the engine's own exception, with
    // its code, is what arrives.
    ASSERT_NE(dynamic_cast<EVFSEngineError*>(&e), nullptr);
    core::sleep_ms(40);
    action = daRetry;
  };
  const auto before = clock->ticks();
  // The edit pending since the failed post is posted again. Each call uses up one scripted error,
  // and once the three are spent the post succeeds.
  ds.Post();
  // Three failures, each followed by a sleep of 40 ms, make 120.
  EXPECT_EQ(clock->ticks() - before, 120u);
  EXPECT_EQ(ds.State(), dsBrowse);
  EXPECT_EQ(ds.OldValuesBuffer, nullptr);
  EXPECT_EQ(t->calls["Post"], 1 + 4);  // the failed post, then three retries and the one that worked

  // Abort: silent.
  t->script["Delete"] = {{-12, ""}};
  ds.OnDeleteError = [](TDataSet&, EDatabaseError&, TDataAction& action) { action = daAbort; };
  EXPECT_THROW(ds.Delete(), EAbort);
  // The aborted delete left both rows in place.
  EXPECT_EQ(t->rows.size(), 2u);

  // Edit: a failing edit frees the old values and stays in browse.
  t->script["Edit"] = {{-6, ""}};
  // No OnEditError handler is set yet, so the error goes straight to the caller.
  EXPECT_THROW(ds.Edit(), EVFSEngineError);
  EXPECT_EQ(ds.State(), dsBrowse);
  EXPECT_EQ(ds.OldValuesBuffer, nullptr);
  t->script["Edit"] = {{-12, ""}};
  int edit_errors = 0;
  ds.OnEditError = [&](TDataSet&, EDatabaseError&, TDataAction& action) {
    ++edit_errors;
    action = daRetry;
  };
  ds.Edit();
  EXPECT_EQ(edit_errors, 1);
  EXPECT_EQ(ds.State(), dsEdit);
  ds.Cancel();
}

TEST_F(SqlDataSet, CheckBrowseModeInsidePostErrorCancels) {
  auto t = people(1);
  TableDataSet ds(t);
  ds.Open();
  // Three errors are scripted but only the first may be used: a loop that posted again after the
  // handler's Refresh would raise the call count.
  t->script["Post"] = {{-4, ""}, {-4, ""}, {-4, ""}};
  ds.Edit();
  ds.FieldByName("NAME").SetAsString("mine");
  int calls = 0;
  ds.OnPostError = [&](TDataSet& d, EDatabaseError&, TDataAction& action) {
    ++calls;
    d.Refresh();  // a refreshing handler: cancels instead of posting again
    action = daRetry;
  };
  // Returns normally although the handler asked for a retry, because the Refresh has already
  // cancelled the edit and nothing is left to post.
  ds.Post();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(ds.State(), dsBrowse);
  EXPECT_EQ(ds.FieldByName("NAME").AsString(), "n1");
}

TEST_F(SqlDataSet, PostOfAnEditChangedUnderneathGivesMinus4) {
  auto t = people(1);
  TableDataSet ds(t);
  ds.Open();
  ds.Edit();
  ds.FieldByName("NAME").SetAsString("mine");
  // Another writer changes the stored row meanwhile.
  TableDataSet other(t);
  other.Open();
  // A freshly opened set stands on its first record, so both sets edit the same row.
  other.Edit();
  other.FieldByName("NAME").SetAsString("theirs");
  other.Post();
  try {
    ds.Post();
    ADD_FAILURE();
  } catch (const EVFSEngineError& e) {
    EXPECT_EQ(e.ErrorCode, -4);
  }
  // The failed post keeps the edit alive together with its old values; only the Cancel below gives
  // it up and shows what the other writer stored.
  EXPECT_NE(ds.OldValuesBuffer, nullptr);
  EXPECT_EQ(ds.FieldByName("NAME").AsString(), "mine");  // what the user entered stays
  ds.Cancel();
  EXPECT_EQ(ds.FieldByName("NAME").AsString(), "theirs");
}

TEST_F(SqlDataSet, ReadOnlySetEditsWithoutTheCursor) {
  auto t = people(1);
  TableDataSet ds(t);
  ds.ReadOnly = true;
  ds.Open();
  // A trap: if Edit asked the cursor, this error would come out. The call count of 0 confirms that
  // it does not.
  t->script["Edit"] = {{-12, ""}};
  EXPECT_NO_THROW(ds.Edit());
  EXPECT_EQ(t->calls["Edit"], 0);
  EXPECT_EQ(ds.State(), dsEdit);
  EXPECT_EQ(error_code([&] { ds.Post(); }), 10032);
  ds.Cancel();
  // Insert is refused at once, whereas Edit is allowed and only its Post fails.
  EXPECT_THROW(ds.Insert(), EDatabaseError);
  EXPECT_EQ(error_code([&] { ds.Delete(); }), 10069);
}

// --- filter handlers, key buffers, projections and engine-side values ----------------------------

TEST_F(SqlDataSet, AbortIsSilentAndFilterHandlerErrorsGoToTheApplication) {
  int reported = 0;
  auto& dispatcher = core::MainDispatcher::instance();
  dispatcher.set_exception_handler([&](std::exception_ptr) { ++reported; });
  // Takes the handler away however the test ends. It is declared after reported, which the handler
  // captures by reference, so the handler is gone before that variable is.
  struct Restore {
    ~Restore() { core::MainDispatcher::instance().set_exception_handler({}); }
  } restore;
  dispatcher.report(std::make_exception_ptr(EAbort()));
  EXPECT_EQ(reported, 0);

  // A handler that throws: the record's verdict is accept as it stood.
  auto t = people(3);
  TableDataSet ds(t);
  ds.SetOnFilterRecord([](TDataSet& d, bool& accept) {
    if (d.FindField("ID")->AsInteger() != 2) return;
    // Set before the throw, so the verdict on record 2 is to reject. Records 1 and 3 return early
    // and pass with accept as it came in.
    accept = false;
    throw std::runtime_error("broken handler");
  });
  ds.SetFiltered(true);
  ds.Open();
  EXPECT_EQ(ids_of(ds), (std::vector<int>{1, 3}));
  // Not an exact count, since the error is reported whenever the filter runs on record 2, and that
  // can happen more than once.
  EXPECT_GT(reported, 0);
}

TEST_P(SqlDataSetRows, KeyBuffersAndSetKeyState) {
  auto set = people(1);
  TVFSDataSet& ds = *set;
  ds.Open();
  for (void* b : ds.KeyBuffers) ASSERT_NE(b, nullptr);
  EXPECT_FALSE(ds.ResetRange());
  // Sets a byte in the range-start buffer by hand to stand for an active range. ResetRange then
  // returns true and clears the byte; with nothing set, as just before, it returns false.
  static_cast<unsigned char*>(ds.KeyBuffers[TVFSDataSet::kiCurRangeStart])[ds.Cursor->KeyInfoOffset] = 1;
  EXPECT_TRUE(ds.ResetRange());
  EXPECT_EQ(static_cast<unsigned char*>(ds.KeyBuffers[TVFSDataSet::kiCurRangeStart])[ds.Cursor->KeyInfoOffset], 0);
  // Set-key state writes into the key buffer; without a current index any
  // field may be set.
  ds.CurrentKeyBuffer = ds.KeyBuffers[TVFSDataSet::kiLookup];
  // CurrentKeyBuffer must be chosen first: from here on field values are written to and read from
  // that buffer, not the record.
  ds.SetKeyState();
  ds.FieldByName("NAME").SetAsString("key");
  EXPECT_EQ(ds.FieldByName("NAME").AsString(), "key");
  ds.IndexFieldNumbers = {1};
  ds.IndexFieldCount = 1;
  // Now that there is an index and NAME is not part of it, setting NAME is refused.
  EXPECT_EQ(error_code([&] { ds.FieldByName("NAME").SetAsString("no"); }), 20019);
  ds.Post();
  EXPECT_EQ(ds.State(), dsBrowse);
  // The post only ended set-key state; "key" went to the key buffer and the record keeps its own
  // name.
  EXPECT_EQ(ds.FieldByName("NAME").AsString(), "n1");
}

TEST_P(SqlDataSetRows, ProjectionReopensOnTheSameCursor) {
  auto set = people(2);
  TVFSDataSet& ds = *set;
  ds.Open();
  TVFSCursor* cursor = ds.Cursor;
  // The second list renames the fields in the order of the first, and an empty entry keeps the
  // field's own name: NAME becomes N and ID stays ID.
  ds.SetProjection({"NAME", "ID"}, {"N", ""});
  EXPECT_EQ(ds.Cursor, cursor);
  ASSERT_EQ(ds.FieldCount(), 2);
  EXPECT_EQ(ds.Fields(0).FieldName(), "N");
  EXPECT_EQ(ds.Fields(1).FieldName(), "ID");
  EXPECT_EQ(ds.FieldByName("N").AsString(), "n1");
  // What the reopen used to carry the cursor over must be back at rest, or a later Close and Open
  // would act on it.
  EXPECT_EQ(ds.ExternalCursor, nullptr);
  EXPECT_FALSE(cursor->KeepProjection);
  // A field that does not exist: the error passes on, the set shows the
  // table's own fields again.
  EXPECT_EQ(error_code([&] { ds.SetProjection({"NOPE"}, {""}); }), 10323);
  EXPECT_TRUE(ds.Active());
  EXPECT_EQ(ds.FieldCount(), 4);
  EXPECT_EQ(ds.FieldByName("NAME").AsString(), "n1");
}

TEST_F(SqlDataSet, EngineSideValuesAndDateTimes) {
  auto t = people(1);
  t->add("WHEN", aft::DateTime);
  // The existing row was stored before WHEN was added, so it is dropped and not read with the new
  // layout.
  t->rows.clear();
  TableDataSet ds(t), other(people(1));
  ds.Open();
  other.Open();
  ds.Append();
  TVFSVariant v;
  // (12 * 3600 + 34 * 60 + 56) * 1000 + 789 = 45296789 milliseconds into the day.
  v.SetAsDateTimePair(738000, 45296789);  // a day and 12:34:56.789
  ds.FieldByName("WHEN").SetValue(v);
  TVFSVariant back;
  ds.FieldByName("WHEN").GetValue(back);
  std::int32_t day = 0, ms = 0;
  back.GetAsDateTimePair(day, ms);
  EXPECT_EQ(day, 738000);
  EXPECT_EQ(ms, 45296789);
  // The field's native form: milliseconds from 0001-01-01 as a double.
  double native = 0;
  ASSERT_TRUE(ds.FieldByName("WHEN").GetData(&native));
  // The sum, 63763245296789, is far below 2 to the power of 53, so a double holds it exactly.
  EXPECT_DOUBLE_EQ(native, 738000.0 * 86400000 + 45296789);

  // A short value into a wider field is padded, a long text cut.
  t->add("RAW", aft::VarBytes, 16);
  // Drops the pending row with WHEN. The set is then closed and opened again because its fields
  // come from the layout, which now has RAW as well.
  ds.Cancel();
  ds.Close();
  ds.Open();
  ds.Append();
  TVFSVariant raw;
  raw.SetData("\x01\x02\x03", 3, true, bft::VarBytes);
  ds.FieldByName("RAW").SetValue(raw);
  ds.FieldByName("NAME").SetAsString(std::string(100, 'x'));
  // NAME was added with a size of 20, so 20 of the 100 characters remain.
  EXPECT_EQ(ds.FieldByName("NAME").AsString(), std::string(20, 'x'));
  std::string stored(17, '\0');
  ASSERT_TRUE(ds.FieldByName("RAW").GetData(stored.data()));
  EXPECT_EQ(stored.substr(0, 4), std::string("\x01\x02\x03\x00", 4));

  // Engine-side access: a value, a BLOB through its stream, a copy.
  TVFSVariant name(bft::String);
  name.SetAsString("engine");
  // Addresses NAME by its number, with false as the last argument; the calls for the BLOB in field
  // 3 pass true, both when setting and when getting.
  ds.SetFieldValue(name, 1, false);
  TVFSVariant blob;
  blob.SetData("blob!", 5, true, bft::Blob);
  ds.SetFieldValue(blob, 3, true);
  ds.Post();
  TVFSVariant got;
  ds.GetFieldValue(got, 3, true);
  ASSERT_FALSE(got.IsNull());
  EXPECT_EQ(std::string(static_cast<const char*>(got.Data()), static_cast<std::size_t>(got.DataSize())), "blob!");
  ds.GetFieldValue(got, 1, false);
  EXPECT_EQ(got.GetAsString(), "engine");
  // The destination of CopyFieldValue is written like any other field, so its set has to be
  // editing first.
  other.Edit();
  ds.CopyFieldValue(1, false, &other, 1);
  EXPECT_EQ(other.FieldByName("NAME").AsString(), "engine");
  other.Cancel();
  EXPECT_EQ(error_code([&] { ds.CopyFieldValue(1, false, nullptr, 1); }), 10503);
}

// --- field value copy and unique names ----------------------------------------------------------

TEST_P(SqlDataSetRows, CopyDataSetFieldValue) {
  auto a = people(1);
  auto b = people(1);
  TVFSDataSet &src = *a, &dst = *b;
  src.Open();
  dst.Open();
  dst.Edit();
  // Gives the destination a value, so that the NULL found after the copy shows it was cleared and
  // not merely untouched.
  dst.FieldByName("BIG").SetAsLargeInt(5);
  // A NULL large integer clears the destination.
  CopyDataSetFieldValue(src.FieldByName("BIG"), dst.FieldByName("BIG"));
  EXPECT_TRUE(dst.FieldByName("BIG").IsNull());
  // An integer into a large integer: sign-extended.
  src.Edit();
  src.FieldByName("ID").SetAsInteger(-3);
  CopyDataSetFieldValue(src.FieldByName("ID"), dst.FieldByName("BIG"));
  // The sign must survive the widening: -3 copied without it would read 4294967293.
  EXPECT_EQ(dst.FieldByName("BIG").AsLargeInt(), -3);

  // A BLOB with the 8-byte graphic header loses it; without it, nothing.
  const ByteString image = "PIXELDATA";
  // The explicit length is needed because the bytes contain zeros, which would end a plain string
  // literal early.
  ByteString with_header("\x01\x00\x00\x01", 4);
  const auto n = static_cast<std::uint32_t>(image.size());
  // Appends the image size with the lowest byte first: "PIXELDATA" has 9 bytes, giving 09 00 00
  // 00.
  for (int i = 0; i < 4; ++i) with_header.push_back(static_cast<char>(n >> (8 * i)));
  struct Case {
    // The header goes only if its size matches what follows. The second source claims 5 bytes but
    // 9 follow, so it is copied whole; "short" has fewer than the 8 bytes a header takes.
    ByteString source;
    ByteString want;
  } cases[] = {{with_header + image, image},
               {ByteString("\x01\x00\x00\x01\x05\x00\x00\x00", 8) + image, ByteString("\x01\x00\x00\x01\x05\x00\x00\x00", 8) + image},
               {"short", "short"}};
  for (const auto& c : cases) {
    src.FieldByName("DATA").SetBlobBytes(c.source);
    CopyDataSetFieldValue(src.FieldByName("DATA"), dst.FieldByName("DATA"));
    EXPECT_EQ(dst.FieldByName("DATA").BlobBytes(), c.want);
  }
  src.Cancel();
  dst.Cancel();
}

TEST(SqlUniqueName, PrefixAndBracedGuid) {
  const std::string a = GenerateUniqueName("TEMPORARY_TABLE_");
  const std::string b = GenerateUniqueName("TEMPORARY_TABLE_");
  EXPECT_NE(a, b);
  for (const auto& s : {a, b}) {
    // 38 is the 36 characters of a GUID in text form plus the two braces.
    ASSERT_EQ(s.size(), std::string("TEMPORARY_TABLE_").size() + 38);
    EXPECT_EQ(s.rfind("TEMPORARY_TABLE_{", 0), 0u);
    EXPECT_EQ(s.back(), '}');
  }
}

TEST(SqlLike, WideFormsWithEscapeAndCase) {
  struct Case {
    // With escape on, the pattern 10\% wants a real percent sign, so "10%" matches and "100" does
    // not. With it off the backslash is an ordinary character that "10%" lacks. Ignoring case must
    // also work beyond ASCII, as the accented letters check.
    const char16_t* text;
    const char16_t* pattern;
    bool escape;
    bool case_insensitive;
    bool want;
  } cases[] = {
      {u"10%", u"10\\%", true, false, true},   {u"100", u"10\\%", true, false, false},
      {u"10%", u"10\\%", false, false, false}, {u"ABC", u"a%c", false, true, true},
      {u"ABC", u"a%c", false, false, false},   {u"\u00c9T\u00c9", u"\u00e9%", false, true, true},
      {u"a_b", u"a\\_b", true, false, true},   {u"axb", u"a\\_b", true, false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MatchLikeWide(c.text, c.pattern, c.escape, u'\\', c.case_insensitive), c.want);
}

}  // namespace
}  // namespace nelvo::sql

namespace nelvo::sql {
namespace {

TEST(SqlParams, ParserFindsMarkersOutsideQuotes) {
  struct Case {
    // Markers become "?" and text in either kind of quote stays as it is. A doubled colon outside
    // quotes shrinks to one, so 1::2 gives 1:2, while '10::20' keeps both. A marker or string that
    // is not closed leaves the rest unchanged.
    const char* sql;
    const char* text;
    // One entry per distinct name in order of first appearance, spelled as in the SQL: three
    // markers with x used twice give x and Y.
    std::vector<std::string> names;
  } cases[] = {
      {"SELECT * FROM t WHERE id = :id", "SELECT * FROM t WHERE id = ?", {"id"}},
      {"a = :x AND b = :Y AND c = :x", "a = ? AND b = ? AND c = ?", {"x", "Y"}},
      {"s = ':no' AND t = \":no\"", "s = ':no' AND t = \":no\"", {}},
      {"s = 'it''s :no' AND u = :yes", "s = 'it''s :no' AND u = ?", {"yes"}},
      {"CAST(x AS TIME) = '10::20' OR y = 1::2", "CAST(x AS TIME) = '10::20' OR y = 1:2", {}},
      {"v = :\"my name\"", "v = ?", {"my name"}},
      {"v = :\"open", "v = :\"open", {}},
      {"ends with a colon:", "ends with a colon:", {}},
      {"'unterminated :p", "'unterminated :p", {}},
  };
  for (const auto& c : cases) {
    TParams params;
    EXPECT_EQ(params.ParseSQL(c.sql, true), c.text) << c.sql;
    std::vector<std::string> names;
    for (std::int32_t i = 0; i < params.Count(); ++i) names.push_back(params[i].Name);
    EXPECT_EQ(names, c.names) << c.sql;
  }
  TParams params;
  params.ParseSQL("x = :id", false);
  // With false as the second argument the parser creates no parameters; the one used below is
  // added by hand.
  EXPECT_EQ(params.Count(), 0);
  params.CreateParam(ftInteger, "id", ptInput).Value.SetAsInteger(5);
  TParams fresh;
  fresh.ParseSQL("x = :ID AND y = :z", true);
  // Copies by name and regardless of case: ID in the new list takes the value and type of id, and
  // z, which has no counterpart, stays NULL.
  fresh.AssignValues(params);
  EXPECT_EQ(fresh.ParamByName("id").Value.GetAsInteger(), 5);
  EXPECT_EQ(fresh.ParamByName("id").DataType, ftInteger);
  EXPECT_TRUE(fresh.ParamByName("z").IsNull());
  EXPECT_THROW(fresh.ParamByName("nope"), EDatabaseError);
}

TEST(SqlParams, FuzzCorpusReplays) {
  const std::filesystem::path dir = nelvo::testing::source_dir() / "tests/fuzz/sql/params_corpus";
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    // Opened as binary so that the bytes reach the parser exactly as stored, without line end
    // conversion.
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // There is no result to compare: a corpus file passes if the fuzz entry point returns
    // normally.
    fuzz_params(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    ++n;
  }
  // Without this check an empty corpus directory would let the test pass having replayed nothing.
  EXPECT_GT(n, 0);
}

}  // namespace
}  // namespace nelvo::sql
