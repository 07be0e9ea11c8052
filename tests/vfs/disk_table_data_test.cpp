// Disk tables through their table data: the most-updated record, creation
// and drop as one change each (failures leave nothing behind), exclusive
// opens, where deletes leave the cursor, renaming, the repair at open,
// damaged table files, BLOB tables in every compression algorithm read back
// after reopening and from another process, and two processes sharing a
// table in multi-user mode.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/clock.h"
#include "platform/locked_file.h"
#include "support/disk_database_support.h"
#include "support/disk_table_support.h"

namespace nelvo::vfs::disk_tables {
namespace {

// ID INTEGER, NAME STRING(20), DATA BLOB compressed as given.
struct BlobFields : sql::TVFSFieldDefs {
  explicit BlobFields(std::uint8_t algorithm = 0, std::uint8_t level = 0) { fill(*this, algorithm, level); }
  static void fill(sql::TVFSFieldDefs& f, std::uint8_t algorithm, std::uint8_t level) {
  make_fields(f, {{"ID", sql::aft::Integer}, {"NAME", sql::aft::String, 20}, {"DATA", sql::aft::Blob}});
  auto* blob = f.GetItem(2);
  blob->BlobCompressionAlgorithm = algorithm;
  blob->BlobCompressionMode = level;
  blob->BlobBlockSize = 4000;
  }
};

// One index on ID.
struct IdIndex : sql::TVFSIndexDefs {
  explicit IdIndex(bool unique = false) {
    auto* def = AddIndexDef();
    def->Name = "BY_ID";
    def->SetColumns({u"ID"}, {"ASC"}, {"CASE"});
    def->Unique = unique;
  }
};

bool insert_row(TestCursor& c, std::int32_t id, const std::string* blob = nullptr) {
  c.new_record();
  c.set_int("ID", id);
  if (blob) write_blob(c, 2, *blob);
  return c.insert();
}

// The engine check passes; pages a killed process had allocated and not
// committed may stay allocated without an owner (leaks) when allowed.
void expect_clean(const std::string& path, bool leaks_allowed = false) {
  const auto check = check_tables(path);
  EXPECT_TRUE(check.errors.empty()) << check.text();
  if (!leaks_allowed) { EXPECT_TRUE(check.leaks.empty()) << check.text(); }
}

class VfsDiskTableData : public ::testing::Test {
 protected:
  void SetUp() override { create_database_file(name); }
  core::ScopedManualClock clock;
  ScratchDir dir;
  std::string name = dir.file("db.uid");
};

TEST_F(VfsDiskTableData, MostUpdatedRecordHoldsCountersAndState) {
  Connection conn(name);
  sql::TVFSFieldDefs f;
  make_fields(f, {{"ID", sql::aft::AutoIncInteger}, {"NAME", sql::aft::String, 20}, {"V", sql::aft::Integer}});
  TestCursor& c = conn.create("T", f);
  for (int i = 0; i < 2; ++i) {
    c.new_record();
    c.set_int("V", i);
    ASSERT_TRUE(c.insert());
  }
  auto& t = conn.table(c);
  ASSERT_EQ(t.MostUpdatedFile->GetUncompressedSize(kSystemSession), 36);
  unsigned char bytes[36];
  t.MostUpdatedFile->ReadFile(kSystemSession, bytes, true, 36);
  std::int32_t n, update, count;
  std::int64_t counters[3];
  std::memcpy(&n, bytes, 4);
  std::memcpy(counters, bytes + 4, 24);
  std::memcpy(&update, bytes + 28, 4);
  std::memcpy(&count, bytes + 32, 4);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(counters[0], 2);  // the autoincrement field's counter
  EXPECT_EQ(counters[1], 0);
  EXPECT_EQ(counters[2], 0);
  EXPECT_EQ(update, 2);
  EXPECT_EQ(count, 2);
  // The metadata file is zlib-compressed at level 1.
  EXPECT_EQ(t.MetadataFile->GetSize(kSystemSession, true).Algorithm, kCompressionZlib);
  // The state survives closing: a new open reads it back.
  c.Close();
  TestCursor& again = conn.open("T");
  EXPECT_EQ(again.GetRecordCount(), 2);
  EXPECT_EQ(conn.table(again).FieldManager->AutoincValues.at(0), 2);
  again.Close();
  expect_clean(name);
}

TEST_F(VfsDiskTableData, FailedCreateLeavesNoEntryAndNoPage) {
  struct Case {
    const char* what;
    std::vector<testing::FieldSpec> fields;
    std::int32_t code;
  };
  const std::vector<Case> cases = {
      {"record too large for a page", {{"ID", sql::aft::Integer}, {"BIG", sql::aft::String, 5000}}, 20174},
      {"no fields", {}, 20128},
  };
  Connection conn(name);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    sql::TVFSFieldDefs f;
    make_fields(f, k.fields);
    EXPECT_EQ(error_of([&] { conn.create("T", f); }), k.code);
    std::vector<std::string> names;
    conn.db.GetTableNames(names);
    EXPECT_TRUE(names.empty());
  }
  expect_clean(name);
}

// Rows inserted in key order fill the key index's and the record id
// index's pages to the end (far fewer pages than rows arriving in descending
// key order, whose key index halves its pages); inserts in between, in
// random order, and deletes then work on those full pages, and the engine
// check passes with every row in place.
TEST_F(VfsDiskTableData, RowsInKeyOrderFillTheIndexPages) {
  constexpr int kRows = 3000;
  const std::string descending = dir.file("desc.uid");
  create_database_file(descending);
  std::set<std::int32_t> model;
  {
    Connection asc(name), desc(descending);
    TestCursor& a = asc.create("T", BlobFields(), IdIndex(true));
    TestCursor& d = desc.create("T", BlobFields(), IdIndex(true));
    for (int i = 0; i < kRows; ++i) {
      ASSERT_TRUE(insert_row(a, 4 * i));
      ASSERT_TRUE(insert_row(d, 4 * (kRows - 1 - i)));
      model.insert(4 * i);
    }
    a.Close();
    d.Close();
  }
  std::vector<std::int32_t> asc_pages, desc_pages;
  expect_clean(descending);
  ASSERT_TRUE(check_tables(descending, &desc_pages).errors.empty());
  ASSERT_TRUE(check_tables(name, &asc_pages).errors.empty());
  // The record pages are the same; the key index takes half the pages.
  const std::vector<std::int32_t> record_only = [&] {
    std::vector<std::int32_t> p;
    const std::string none = dir.file("none.uid");
    create_database_file(none);
    {
      Connection conn(none);
      TestCursor& c = conn.create("T", BlobFields());
      for (int i = 0; i < kRows; ++i) EXPECT_TRUE(insert_row(c, 4 * i));
      c.Close();
    }
    EXPECT_TRUE(check_tables(none, &p).errors.empty());
    return p;
  }();
  const std::size_t asc_index = asc_pages.size() - record_only.size();
  const std::size_t desc_index = desc_pages.size() - record_only.size();
  EXPECT_LT(asc_index * 10, desc_index * 6) << asc_index << " / " << desc_index;

  std::mt19937 rng(25);
  {
    Connection conn(name);
    TestCursor& c = conn.open("T");
    for (int i = 0; i < kRows; i += 3) {  // in between, ascending
      ASSERT_TRUE(insert_row(c, 4 * i + 1));
      model.insert(4 * i + 1);
    }
    std::vector<std::int32_t> shuffled;
    for (int i = 0; i < kRows; i += 2) shuffled.push_back(4 * i + 2);
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    for (const std::int32_t id : shuffled) {  // in between, random order
      ASSERT_TRUE(insert_row(c, id));
      model.insert(id);
    }
    for (int i = 0; i < 500; ++i) {  // appended again
      ASSERT_TRUE(insert_row(c, 4 * kRows + i));
      model.insert(4 * kRows + i);
    }
    std::set<std::int32_t> doomed;
    for (const std::int32_t id : model)
      if (rng() % 4 == 0) doomed.insert(id);
    c.First();
    bool have = c.GetRecord(sql::gmNext) == grOK;
    while (have) {
      const std::int32_t id = c.get_int("ID");
      if (doomed.erase(id)) {
        ASSERT_TRUE(conn.table(c).DeleteRecord(c));
        model.erase(id);
        // A delete leaves the cursor on the next record (the one before at
        // the end of the table, which was kept already).
        have = !c.AtBOF && c.GetRecord(sql::gmCurrent) == grOK;
      } else {
        have = c.GetRecord(sql::gmNext) == grOK;
      }
    }
    EXPECT_TRUE(doomed.empty());
    std::set<std::int32_t> got;
    for (const auto& [id, blob] : rows(c)) got.insert(id);
    EXPECT_EQ(got, model);
    c.Close();
  }
  expect_clean(name);
}

TEST_F(VfsDiskTableData, ExclusiveOpenBesideAnotherCursor) {
  {
    Connection conn(name);
    conn.create("T", BlobFields()).Close();
  }
  Connection conn(name);
  TestCursor& shared = conn.open("T");
  EXPECT_EQ(error_of([&] { conn.open("T", true); }), 20242);
  // Dropping a table another cursor has open: refused, forced or not.
  EXPECT_EQ(error_of([&] { conn.drop("T"); }), 20017);
  TestCursor& dropper = conn.cursor("T");
  EXPECT_EQ(error_of([&] { conn.data(dropper).DropTable(&dropper, true); }), 20242);
  EXPECT_EQ(conn.table(shared).Cursors.size(), 1u);  // the dropping cursor did not stay
  EXPECT_FALSE(dropper.Exclusive);
  ASSERT_TRUE(insert_row(shared, 1));
  shared.Close();
  // A table opened exclusively by the first cursor takes a second exclusive one.
  TestCursor& first = conn.open("T", true);
  TestCursor& second = conn.open("T", true);
  EXPECT_TRUE(conn.table(first).OpenedExclusive);
  second.Close();
  first.Close();
}

TEST_F(VfsDiskTableData, DeletesPlaceTheCursor) {
  Connection conn(name);
  TestCursor& c = conn.create("T", BlobFields());
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(insert_row(c, i));
  auto go_to = [&](std::int32_t id) {
    c.First();
    while (c.GetRecord(sql::gmNext) == grOK)
      if (c.get_int("ID") == id) return true;
    return false;
  };
  // In the middle: onto the next record.
  ASSERT_TRUE(go_to(2));
  ASSERT_TRUE(conn.table(c).DeleteRecord(c));
  EXPECT_FALSE(c.AtBOF);
  ASSERT_EQ(c.GetRecord(sql::gmCurrent), grOK);
  EXPECT_EQ(c.get_int("ID"), 3);
  // The last in storage order: onto the one before.
  ASSERT_TRUE(conn.table(c).DeleteRecord(c));
  ASSERT_EQ(c.GetRecord(sql::gmCurrent), grOK);
  EXPECT_EQ(c.get_int("ID"), 1);
  // The last record of the table: before the first.
  ASSERT_TRUE(conn.table(c).DeleteRecord(c));
  EXPECT_TRUE(c.AtBOF);
  EXPECT_EQ(c.GetRecordCount(), 0);
  c.Close();
  expect_clean(name);
}

TEST_F(VfsDiskTableData, RenameKeepsEveryPage) {
  std::vector<std::pair<std::int32_t, std::string>> before;
  {
    Connection conn(name);
    TestCursor& c = conn.create("Orders", BlobFields(), IdIndex());
    for (int i = 0; i < 20; ++i) {
      const std::string v = pattern(static_cast<std::size_t>(i * 700), static_cast<std::uint32_t>(i));
      ASSERT_TRUE(insert_row(c, i, &v));
    }
    before = rows(c, 2);
    c.Close();
  }
  std::vector<std::int32_t> pages_before, pages_after;
  ASSERT_TRUE(check_tables(name, &pages_before).errors.empty());
  {
    Connection conn(name);
    TestCursor& c = conn.cursor("Orders");
    TVFSDiskTableData& t = conn.data(c);
    t.RenameTable(u"Archive", &c);
    t.FreeIfUnused();
    std::vector<std::string> names;
    conn.db.GetTableNames(names);
    EXPECT_EQ(names, std::vector<std::string>{"Archive"});
    EXPECT_EQ(error_of([&] { conn.open("Orders"); }), 30396);
    TestCursor& renamed = conn.open("Archive");
    EXPECT_EQ(rows(renamed, 2), before);
    renamed.Close();
  }
  const auto check = check_tables(name, &pages_after);
  EXPECT_TRUE(check.errors.empty() && check.leaks.empty()) << check.text();
  EXPECT_EQ(std::set<std::int32_t>(pages_before.begin(), pages_before.end()),
            std::set<std::int32_t>(pages_after.begin(), pages_after.end()));
}

TEST_F(VfsDiskTableData, DropFreesEveryPageWithTheEntry) {
  {
    Connection conn(name);
    for (const char* table : {"A", "B"}) {
      TestCursor& c = conn.create(table, BlobFields(1, 6), IdIndex());
      for (int i = 0; i < 30; ++i) {
        const std::string v = pattern(static_cast<std::size_t>(i * 400), static_cast<std::uint32_t>(i));
        ASSERT_TRUE(insert_row(c, i, &v));
      }
      c.Close();
    }
    conn.drop("A");
    std::vector<std::string> names;
    conn.db.GetTableNames(names);
    EXPECT_EQ(names, std::vector<std::string>{"B"});
    // The dropping cursor gets its exclusive flag back.
    EXPECT_FALSE(conn.cursors.back()->Exclusive);
  }
  expect_clean(name);
}

TEST_F(VfsDiskTableData, EmptyTableFreesRecordsAndValuesAndKeepsTheCursorOpen) {
  Connection conn(name);
  TestCursor& c = conn.create("T", BlobFields(2, 9), IdIndex());
  for (int i = 0; i < 40; ++i) {
    const std::string v = pattern(static_cast<std::size_t>(i * 300), static_cast<std::uint32_t>(i));
    ASSERT_TRUE(insert_row(c, i, &v));
  }
  c.EmptyTable();
  EXPECT_EQ(c.GetRecordCount(), 0);
  EXPECT_TRUE(rows(c).empty());
  const std::string v = pattern(5000, 77);
  ASSERT_TRUE(insert_row(c, 1, &v));  // the cursor is still open
  EXPECT_EQ(rows(c, 2), (std::vector<std::pair<std::int32_t, std::string>>{{1, v}}));
  c.Close();
  expect_clean(name);
}

// Field renames and index changes reach the metadata file at once; a
// rolled-back transaction's rows leave the state as well as the pages.
TEST_F(VfsDiskTableData, DefinitionChangesPersistAndRollbackRestoresTheState) {
  {
    Connection conn(name);
    TestCursor& c = conn.create("T", BlobFields());
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(insert_row(c, i));
    conn.table(c).RenameField("NAME", "TITLE");
    sql::TVFSIndexDef def;
    def.Name = "BY_ID";
    def.SetColumns({u"ID"}, {"ASC"}, {"CASE"});
    c.AddIndex(def);
    conn.session.StartTransaction();
    for (int i = 10; i < 15; ++i) ASSERT_TRUE(insert_row(c, i));
    EXPECT_EQ(c.GetRecordCount(), 15);
    conn.db.Rollback(conn.session);
    conn.session.Rollback();
    conn.table(c).AfterRollback(&conn.session);
    EXPECT_EQ(c.GetRecordCount(), 10);
    c.Close();
  }
  expect_clean(name);
  {
    Connection conn(name);
    TestCursor& c = conn.open("T");
    EXPECT_GE(c.FieldDefs.IndexOfName("TITLE"), 0);
    EXPECT_LT(c.FieldDefs.IndexOfName("NAME"), 0);
    ASSERT_EQ(c.IndexDefs.GetCount(), 1);
    EXPECT_EQ(rows(c).size(), 10u);
    conn.table(c).DropIndex(c.IndexDefs.GetIndexDef(0)->ObjectID, &c);
    c.Close();
  }
  Connection conn(name);
  TestCursor& c = conn.open("T");
  EXPECT_EQ(c.IndexDefs.GetCount(), 0);
  c.Close();
  expect_clean(name);
}

TEST_F(VfsDiskTableData, FailedDropRollsTheWholeDropBack) {
  std::vector<std::pair<std::int32_t, std::string>> before;
  {
    Connection conn(name);
    TestCursor& c = conn.create("A", BlobFields(), IdIndex());
    for (int i = 0; i < 10; ++i) {
      const std::string v = pattern(5000, static_cast<std::uint32_t>(i));
      ASSERT_TRUE(insert_row(c, i, &v));
    }
    before = rows(c, 2);
    c.Close();
  }
  {
    Connection conn(name);
    g_commit_probe = [](TVFSCommitPoint p) {
      if (p == TVFSCommitPoint::JournalCreated) throw std::runtime_error("injected commit failure");
    };
    const bool failed = error_of([&] {
                          try {
                            conn.drop("A");
                          } catch (const std::runtime_error&) {
                            throw sql::EVFSException(1, "injected");
                          }
                        }) != 0;
    g_commit_probe = nullptr;
    EXPECT_TRUE(failed);
  }
  Connection conn(name);
  std::vector<std::string> names;
  conn.db.GetTableNames(names);
  EXPECT_EQ(names, std::vector<std::string>{"A"});
  TestCursor& c = conn.open("A");
  EXPECT_EQ(rows(c, 2), before);
  c.Close();
  expect_clean(name);
}

TEST_F(VfsDiskTableData, RepairOnOpenRebuildsTheRecordPageIndex) {
  {
    Connection conn(name);
    TestCursor& c = conn.create("T", BlobFields());
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(insert_row(c, i));
    // A state that disagrees with the record pages.
    auto& t = conn.table(c);
    t.Records()->RecordCount = 7;
    t.SaveMostUpdated(kSystemSession);
    t.PageManager->CommitSession(kSystemSession);
    c.Close();
  }
  {
    Connection conn(name);
    TestCursor& c = conn.open("T");
    EXPECT_EQ(c.GetRecordCount(), 7);  // trusted without the repair
    c.Close();
    TestCursor& r = conn.cursor("T");
    conn.data(r).RepairOnOpen = true;
    r.Open({}, {}, {});
    EXPECT_EQ(r.GetRecordCount(), 50);
    r.Close();
  }
  Connection conn(name);
  TestCursor& c = conn.open("T");
  EXPECT_EQ(c.GetRecordCount(), 50);  // the repaired state was written
  EXPECT_EQ(rows(c).size(), 50u);
  c.Close();
}

TEST_F(VfsDiskTableData, DamagedTableFilesNameTheTable) {
  {
    Connection conn(name);
    conn.create("Parts", BlobFields()).Close();
  }
  auto damage = [&](const std::string& path, auto&& change) {
    TestDiskDatabase db(path);
    const TVFSTableListItem item = db.GetTableInfo("Parts");
    change(*db.PageManager, item);
    db.PageManager->CommitSession(kSystemSession);
  };
  struct Case {
    const char* what;
    std::function<void(TVFSPageManager&, const TVFSTableListItem&)> change;
  };
  const std::vector<Case> cases = {
      {"most-updated record one field short",
       [](TVFSPageManager& pm, const TVFSTableListItem& item) {
         TVFSInternalDBTransactedAccessFile f(pm, ptTableMostUpdated);
         f.OpenFile(item.MostUpdatedStart);
         std::vector<unsigned char> b(28, 0);
         const std::int32_t two = 2;
         std::memcpy(b.data(), &two, 4);
         f.WriteFile(kSystemSession, b.data(), 0, kCompressionNone, 28);
       }},
      {"most-updated record with a huge field count",
       [](TVFSPageManager& pm, const TVFSTableListItem& item) {
         TVFSInternalDBTransactedAccessFile f(pm, ptTableMostUpdated);
         f.OpenFile(item.MostUpdatedStart);
         std::vector<unsigned char> b(36, 0);
         const std::int32_t huge = 0x7FFFFFF0;
         std::memcpy(b.data(), &huge, 4);
         f.WriteFile(kSystemSession, b.data(), 0, kCompressionNone, 36);
       }},
      {"metadata of random bytes",
       [](TVFSPageManager& pm, const TVFSTableListItem& item) {
         TVFSInternalDBTransactedAccessFile f(pm, ptTableMetaData);
         f.OpenFile(item.MetadataStart);
         const std::string junk = pattern(300, 9);
         f.WriteFile(kSystemSession, junk.data(), 1, kCompressionZlib, static_cast<std::int32_t>(junk.size()));
       }},
      {"metadata cut short",
       [](TVFSPageManager& pm, const TVFSTableListItem& item) {
         TVFSInternalDBTransactedAccessFile f(pm, ptTableMetaData);
         f.OpenFile(item.MetadataStart);
         std::vector<unsigned char> b(f.GetUncompressedSize(kSystemSession));
         f.ReadFile(kSystemSession, b.data(), true, static_cast<std::int32_t>(b.size()));
         f.WriteFile(kSystemSession, b.data(), 1, kCompressionZlib, static_cast<std::int32_t>(b.size() - 5));
       }},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const std::string path = dir.file("copy" + std::to_string(i) + ".uid");
    std::filesystem::copy_file(name, path);
    damage(path, cases[i].change);
    Connection conn(path);
    try {
      conn.open("Parts");
      ADD_FAILURE() << "opened";
    } catch (const sql::EVFSException& e) {
      EXPECT_NE(std::string(e.what()).find("Table name: \"Parts\""), std::string::npos) << e.what();
    }
  }
}

TEST_F(VfsDiskTableData, BlobTableInEveryAlgorithmReadsBackAfterReopenAndFromAnotherProcess) {
  const std::int32_t d = 4096 - kPageHeaderSize;
  const std::vector<std::size_t> sizes = {0, 1, 100, 4031, 4032, static_cast<std::size_t>(2 * d - 32),
                                          static_cast<std::size_t>(2 * d - 33), 9000, 4030, 3000};
  for (std::uint8_t algorithm : {0, 1, 2, 3}) {
    SCOPED_TRACE(int(algorithm));
    const std::string table = "B" + std::to_string(algorithm);
    std::vector<std::pair<std::int32_t, std::string>> expected;
    {
      Connection conn(name);
      TestCursor& c = conn.create(table, BlobFields(algorithm, 6), IdIndex());
      for (int i = 0; i < 240; ++i) {
        const std::size_t n = sizes[static_cast<std::size_t>(i) % sizes.size()];
        const std::string v = pattern(n, static_cast<std::uint32_t>(i));
        ASSERT_TRUE(insert_row(c, i, n ? &v : nullptr));
        expected.emplace_back(i, n ? v : "<null>");
      }
      // A few deletes and updates leave holes that later values reuse.
      for (int k = 0; k < 24; ++k) {
        c.First();
        const std::int32_t target = k * 10 + 3;
        while (c.GetRecord(sql::gmNext) == grOK && c.get_int("ID") != target) {
        }
        if (k % 2 == 0) {
          ASSERT_TRUE(conn.table(c).DeleteRecord(c));
          std::erase_if(expected, [&](const auto& e) { return e.first == target; });
        } else {
          c.edit();
          const std::string v = pattern(4032, static_cast<std::uint32_t>(1000 + k));
          write_blob(c, 2, v);
          ASSERT_TRUE(c.update());
          for (auto& e : expected)
            if (e.first == target) e.second = v;
        }
      }
      EXPECT_EQ(rows(c, 2), expected);
      c.Close();
    }
    {
      Connection conn(name);
      TestCursor& c = conn.open(table);
      EXPECT_EQ(rows(c, 2), expected);
      c.Close();
    }
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      int rc = 1;
      try {
        Connection conn(name);
        TestCursor& c = conn.open(table);
        rc = rows(c, 2) == expected ? 0 : 2;
        c.Close();
      } catch (...) {
        rc = 3;
      }
      _exit(rc);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  expect_clean(name);
}

TEST_F(VfsDiskTableData, FailedChangesLeaveNothingBehind) {
  Connection conn(name);
  TestCursor& c = conn.create("T", BlobFields(), IdIndex());
  const std::string v = pattern(9000, 1);
  ASSERT_TRUE(insert_row(c, 1, &v));
  // Each change fails in its commit, after the record, its keys and its
  // BLOB pages were written: all of it is discarded and the state reread.
  auto failing_commit = [&](auto&& change) {
    g_commit_probe = [](TVFSCommitPoint p) {
      if (p == TVFSCommitPoint::JournalCreated) throw sql::EVFSException(1, "injected commit failure");
    };
    const std::int32_t code = error_of(change);
    g_commit_probe = nullptr;
    return code;
  };
  c.new_record();
  c.set_int("ID", 2);
  write_blob(c, 2, v);
  EXPECT_EQ(failing_commit([&] { conn.table(c).InsertRecord(c); }), 1);
  EXPECT_EQ(c.GetRecordCount(), 1);
  // The buffer still holds the new value: posting it again stores it.
  const std::string w = pattern(300, 2);
  ASSERT_TRUE(conn.table(c).InsertRecord(c));
  EXPECT_EQ(c.GetRecordCount(), 2);
  c.new_record();
  c.set_int("ID", 3);
  write_blob(c, 2, w);
  EXPECT_EQ(failing_commit([&] { conn.table(c).InsertRecord(c); }), 1);
  ASSERT_TRUE(conn.table(c).InsertRecord(c));
  EXPECT_EQ(rows(c, 2), (std::vector<std::pair<std::int32_t, std::string>>{{1, v}, {2, v}, {3, w}}));
  for (int id : {3, 2}) {
    c.First();
    while (c.GetRecord(sql::gmNext) == grOK && c.get_int("ID") != id) {
    }
    ASSERT_TRUE(conn.table(c).DeleteRecord(c));
  }
  EXPECT_EQ(c.GetRecordCount(), 1);
  c.First();
  ASSERT_EQ(c.GetRecord(sql::gmNext), grOK);
  c.edit();
  c.set_int("ID", 7);
  EXPECT_EQ(failing_commit([&] { c.update(); }), 1);
  EXPECT_EQ(failing_commit([&] { conn.table(c).DeleteRecord(c); }), 1);
  EXPECT_EQ(c.GetRecordCount(), 1);
  EXPECT_EQ(rows(c, 2), (std::vector<std::pair<std::int32_t, std::string>>{{1, v}}));
  c.Close();
  expect_clean(name);
}

// Two processes on one file in multi-user mode: the reader sees the writer's
// rows once they are committed.
TEST_F(VfsDiskTableData, MultiUserRecordCountSeesTheOtherProcessesCommits) {
  {
    Connection conn(name);
    conn.create("T", BlobFields()).Close();
  }
  int go[2], done[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    int rc = 0;
    try {
      char b = 0;
      if (read(go[0], &b, 1) != 1) _exit(4);
      Connection conn(name, true);
      TestCursor& c = conn.open("T");
      for (int i = 0; i < 4; ++i)
        if (!insert_row(c, i)) rc = 2;
      const char w = 1;
      if (write(done[1], &w, 1) != 1) rc = 5;
      if (read(go[0], &b, 1) != 1) _exit(4);
      if (!insert_row(c, 4)) rc = 2;
      c.Close();
    } catch (...) {
      rc = 3;
    }
    const char b = 1;
    if (write(done[1], &b, 1) != 1) rc = 5;
    _exit(rc);
  }
  {
    Connection conn(name, true);
    TestCursor& c = conn.open("T");
    EXPECT_EQ(c.GetRecordCount(), 0);
    const char b = 1;
    ASSERT_EQ(write(go[1], &b, 1), 1);
    char w = 0;
    ASSERT_EQ(read(done[0], &w, 1), 1);
    // A change right after the other process's commit, before any read,
    // counts its rows too.
    ASSERT_TRUE(insert_row(c, 99));
    ASSERT_EQ(write(go[1], &b, 1), 1);
    char r = 0;
    ASSERT_EQ(read(done[0], &r, 1), 1);
    EXPECT_EQ(c.GetRecordCount(), 6);
    EXPECT_EQ(rows(c).size(), 6u);
    c.Close();
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (int fd : {go[0], go[1], done[0], done[1]}) close(fd);
  expect_clean(name);
}

// A reader's shared lock goes between its reads and the table's state is
// read in one visit of its first page: another process commits between
// every two reads (it needs the commit lock, so the reader's lock must
// really be gone), and each read sees it. Twice: with the state on one
// page, and with so many counters that it runs onto a second page.
TEST_F(VfsDiskTableData, MultiUserReadsSeeEveryCommitBetweenThem) {
  for (const int extra : {0, 520}) {
    SCOPED_TRACE(extra);
    std::vector<testing::FieldSpec> specs = {{"ID", sql::aft::Integer}};
    for (int i = 0; i < extra; ++i) specs.push_back({"C" + std::to_string(i), sql::aft::Integer});
    const std::string table = "T" + std::to_string(extra);
    {
      Connection conn(name);
      sql::TVFSFieldDefs fields;
      make_fields(fields, specs);
      TestCursor& c = conn.create(table, fields);
      EXPECT_EQ(TVFSDiskTableData::MostUpdatedSize(fields.GetCount()) > conn.db.PageManager->PageSize(), extra > 0);
      c.Close();
    }
    constexpr int kRounds = 3;
    int go[2], done[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      close(go[1]);
      close(done[0]);
      int rc = 0;
      try {
        char b = 0;
        if (read(go[0], &b, 1) != 1) _exit(4);  // opens only while the parent waits
        Connection conn(name, true);
        TestCursor& c = conn.open(table);
        for (int i = 1; i <= kRounds && rc == 0; ++i) {
          if (i > 1 && read(go[0], &b, 1) != 1) _exit(4);
          if (!insert_row(c, 100 + i)) rc = 2;
          if (write(done[1], &b, 1) != 1) rc = 5;
        }
        c.Close();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "child: %s\n", e.what());
        rc = 3;
      }
      _exit(rc);
    }
    close(go[0]);
    close(done[1]);
    {
      Connection conn(name, true);
      TestCursor& c = conn.open(table);
      for (int i = 0; i <= kRounds; ++i) {
        EXPECT_EQ(c.GetRecordCount(), i);
        const auto seen = rows(c);
        ASSERT_EQ(seen.size(), static_cast<std::size_t>(i));
        if (i > 0) {
          EXPECT_EQ(seen.back().first, 100 + i);
        }
        if (i == kRounds) break;
        const char b = 1;
        ASSERT_EQ(write(go[1], &b, 1), 1);
        char r = 0;
        ASSERT_EQ(read(done[0], &r, 1), 1);
      }
      c.Close();
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (int fd : {go[1], done[0]}) close(fd);
  }
  expect_clean(name);
}

// A reader keeps the pages it read while its connection lives and trusts
// them while the table's update counter is what it was then. Another
// process empties the table and fills it again, the freed record page
// coming back with new content: the counter must not return to an old
// value, or the reader would show the row that was deleted.
TEST_F(VfsDiskTableData, MultiUserReaderSeesATableEmptiedAndFilledAgain) {
  {
    Connection conn(name);
    sql::TVFSFieldDefs fields;
    make_fields(fields, {{"ID", sql::aft::Integer}});
    TestCursor& c = conn.create("T", fields);
    ASSERT_TRUE(insert_row(c, 1));
    c.Close();
  }
  Connection conn(name, true);
  {
    TestCursor& c = conn.open("T");
    ASSERT_EQ(rows(c).size(), 1u);
    EXPECT_EQ(rows(c).front().first, 1);
    c.Close();
  }
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    int rc = 0;
    try {
      Connection other(name, true);
      TestCursor& c = other.open("T");
      c.EmptyTable();
      if (!insert_row(c, 2)) rc = 2;
      c.Close();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "child: %s\n", e.what());
      rc = 3;
    }
    _exit(rc);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  TestCursor& c = conn.open("T");
  const auto seen = rows(c);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen.front().first, 2);
  c.Close();
}

// Table locks between processes: while another process has the table open,
// an exclusive open is refused (20208); while it has it open exclusively,
// any open is (20209); two shared opens go together.
TEST_F(VfsDiskTableData, MultiUserOpenLocksBetweenProcesses) {
  {
    Connection conn(name);
    conn.create("T", BlobFields()).Close();
  }
  struct Case {
    bool holder_exclusive, opener_exclusive;
    std::int32_t code;
  };
  for (const Case& k : {Case{false, true, 20208}, Case{true, false, 20209}, Case{false, false, 0}}) {
    SCOPED_TRACE(std::to_string(k.holder_exclusive) + "/" + std::to_string(k.opener_exclusive));
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      int rc = 0;
      try {
        Connection conn(name, true);
        TestCursor& c = conn.open("T", k.holder_exclusive);
        const char b = 1;
        if (write(ready[1], &b, 1) != 1) rc = 5;
        char r = 0;
        if (read(release[0], &r, 1) != 1) rc = 6;
        c.Close();
      } catch (...) {
        rc = 3;
      }
      _exit(rc);
    }
    char r = 0;
    ASSERT_EQ(read(ready[0], &r, 1), 1);
    {
      Connection conn(name, true);
      EXPECT_EQ(error_of([&] { conn.open("T", k.opener_exclusive).Close(); }), k.code);
    }
    const char b = 1;
    ASSERT_EQ(write(release[1], &b, 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
  }
}

// While another process holds the table's commit lock, every reading
// operation's read lock is refused, each with its own answer.
TEST_F(VfsDiskTableData, MultiUserReadsRefusedDuringAnotherProcessesCommit) {
  {
    Connection conn(name);
    TestCursor& c = conn.create("T", BlobFields());
    ASSERT_TRUE(insert_row(c, 1));
    c.Close();
  }
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    close(ready[0]);
    close(release[1]);
    int rc = 0;
    // The two processes open the table in turn (opens at the same moment
    // may refuse each other); the child takes the commit lock only once the
    // parent has the table open.
    const auto signal = [&] {
      const char b = 1;
      if (write(ready[1], &b, 1) != 1) rc = 5;
    };
    const auto wait = [&] {
      char r = 0;
      if (read(release[0], &r, 1) != 1) rc = 6;
    };
    try {
      Connection conn(name, true);
      TestCursor& c = conn.open("T");
      signal();
      wait();
      if (!conn.table(c).LockTable(conn.session.SessionID, tlkCommit, false, 0, 1)) rc = 2;
      signal();
      wait();
      conn.table(c).UnlockTable(conn.session.SessionID, tlkCommit, false);
      c.Close();
    } catch (...) {
      rc = 3;
    }
    _exit(rc);
  }
  // Only the child writes `ready`: a child that dies early ends the parent's
  // reads with end of file instead of leaving them waiting.
  close(ready[1]);
  close(release[0]);
  struct Cleanup {
    int ready, release;
    pid_t child;
    ~Cleanup() {
      close(release);  // a child still waiting reads end of file and ends
      close(ready);
      int status = 0;
      (void)waitpid(child, &status, 0);
    }
  };
  {
    char r = 0;
    ASSERT_EQ(read(ready[0], &r, 1), 1) << "the child could not open the table";
    Connection conn(name, true);
    TestCursor& c = conn.open("T");
    const char go = 1;
    ASSERT_EQ(write(release[1], &go, 1), 1);
    ASSERT_EQ(read(ready[0], &r, 1), 1) << "the child ended before it took the commit lock";
    auto& t = conn.table(c);
    c.First();
    EXPECT_EQ(t.GetRecord(c, grmNext), grNotFound);
    const std::vector<std::pair<std::int32_t, std::function<void()>>> refused = {
        {20214, [&] { t.LocateRecord(c, nullptr); }},   {20215, [&] { t.FindKey(c, 0); }},
        {20216, [&] { t.SetRecNo(c, 1); }},             {20217, [&] { t.GetRecNo(c); }},
        {20218, [&] { t.GetRecordCount(&c); }},         {20219, [&] { t.GotoRecordNumber(c, 1); }},
        {20220, [&] { t.GetRecordNumber(c); }},
    };
    for (const auto& [code, op] : refused) EXPECT_EQ(error_of(op), code);
    const char b = 1;
    ASSERT_EQ(write(release[1], &b, 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(c.GetRecordCount(), 1);
    c.Close();
  }
  close(ready[0]);
  close(release[1]);
}

// Two processes in multi-user mode: after the other process committed a
// change, only the page it changed is read from the file again; the other
// cached pages are checked by their counters and kept.
TEST_F(VfsDiskTableData, MultiUserRereadsOnlyTheChangedPage) {
  auto fields = [] {
    auto f = std::make_unique<sql::TVFSFieldDefs>();
    make_fields(*f, {{"ID", sql::aft::Integer}, {"BIG", sql::aft::String, 1500}});
    return f;
  };
  {
    Connection conn(name);
    TestCursor& c = conn.create("T", *fields());
    for (int i = 1; i <= 6; ++i) {
      c.new_record();
      c.set_int("ID", i);
      c.set_text("BIG", "row " + std::to_string(i));
      ASSERT_TRUE(c.insert());
    }
    ASSERT_EQ(conn.table(c).Records()->RecordsPerPage(), 2);
    c.Close();
  }
  int go[2], done[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    int rc = 0;
    try {
      char b = 0;
      if (read(go[0], &b, 1) != 1) _exit(4);
      Connection conn(name, true);
      TestCursor& c = conn.open("T");
      c.First();
      while (c.GetRecord(sql::gmNext) == grOK && c.get_int("ID") != 4) {
      }
      c.edit();
      c.set_text("BIG", "changed by the child");
      if (!c.update()) rc = 2;
      c.Close();
    } catch (...) {
      rc = 3;
    }
    const char b = 1;
    if (write(done[1], &b, 1) != 1) rc = 5;
    _exit(rc);
  }
  {
    Connection conn(name, true);
    TestCursor& c = conn.open("T");
    std::map<std::int32_t, std::int32_t> page_of;  // ID -> record page
    c.First();
    while (c.GetRecord(sql::gmNext) == grOK) page_of[c.get_int("ID")] = c.CurrentRecordID.A;
    ASSERT_EQ(page_of.size(), 6u);
    std::vector<std::int32_t> pages;
    for (const auto& [id, page] : page_of)
      if (std::find(pages.begin(), pages.end(), page) == pages.end()) pages.push_back(page);
    ASSERT_EQ(pages.size(), 3u);
    std::vector<std::int64_t> positions;
    for (auto p : pages) positions.push_back(conn.db.DiskPages().GetPagePosition(p));
    const char b = 1;
    ASSERT_EQ(write(go[1], &b, 1), 1);
    char r = 0;
    ASSERT_EQ(read(done[0], &r, 1), 1);
    platform::count_file_reads(positions, static_cast<std::size_t>(conn.db.PageManager->PageSize()));
    std::string seen;
    c.First();
    while (c.GetRecord(sql::gmNext) == grOK)
      if (c.get_int("ID") == 4) seen = static_cast<const char*>(c.RecordBuffer) + c.FieldDefs.GetItem(1)->MemoryOffset;
    const auto counts = platform::counted_file_reads();
    platform::count_file_reads({}, 0);
    EXPECT_EQ(seen, "changed by the child");
    for (std::size_t i = 0; i < pages.size(); ++i)
      EXPECT_EQ(counts[i], pages[i] == page_of[4] ? 1u : 0u) << "page " << pages[i];
    c.Close();
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (int fd : {go[0], go[1], done[0], done[1]}) close(fd);
}

// A process killed at each step of the commit of a create or a drop: the
// next opener finds the table wholly there with its rows or wholly gone,
// and no page without an owner.
TEST_F(VfsDiskTableData, KilledCreateOrDropLeavesOldOrNewState) {
  const std::vector<TVFSCommitPoint> points = {
      TVFSCommitPoint::JournalCreated, TVFSCommitPoint::JournalSynced,  TVFSCommitPoint::StateOneWritten,
      TVFSCommitPoint::FreesDone,      TVFSCommitPoint::PageWritten,    TVFSCommitPoint::StateTwoWritten,
      TVFSCommitPoint::JournalRemoved};
  const std::string v = pattern(6000, 3);
  for (const bool drop : {false, true}) {
    for (const auto point : points) {
      SCOPED_TRACE(std::string(drop ? "drop at " : "create at ") + CommitPointName(point));
      const std::string path = dir.file("kill.uid");
      std::filesystem::remove(path);
      std::filesystem::remove(JournalName(path));
      create_database_file(path);
      if (drop) {
        Connection conn(path);
        TestCursor& c = conn.create("K", BlobFields(), IdIndex());
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(insert_row(c, i, &v));
        c.Close();
      }
      const pid_t child = fork();
      ASSERT_NE(child, -1);
      if (child == 0) {
        g_commit_probe = [point](TVFSCommitPoint p) {
          if (p == point) ::kill(::getpid(), SIGKILL);
        };
        try {
          Connection conn(path);
          if (drop) conn.drop("K");
          else conn.create("K", BlobFields(), IdIndex()).Close();
        } catch (...) {
          _exit(3);
        }
        _exit(0);
      }
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
      {
        Connection conn(path);
        std::vector<std::string> names;
        conn.db.GetTableNames(names);
        if (!names.empty()) {
          ASSERT_EQ(names, std::vector<std::string>{"K"});
          TestCursor& c = conn.open("K");
          EXPECT_EQ(rows(c, 2).size(), drop ? 5u : 0u);
          c.Close();
        }
      }
      expect_clean(path, WIFSIGNALED(status));
    }
  }
}

// A writer of BLOB rows killed just before one of its file writes (spread
// over all of them): the next writer opens the file, finds the rows of the
// last commit that finished, and the engine check passes (pages the killed
// writer had taken for its open transaction may stay behind as leaks).
TEST_F(VfsDiskTableData, KilledAtAnyWriteOfBlobInsertsLeavesACheckedFile) {
  const std::string base = dir.file("base.uid");
  create_database_file(base);
  auto write_rows = [](Connection& conn, TestCursor& c, int from, int to) {
    conn.session.StartTransaction();
    for (int i = from; i < to; ++i) {
      const std::string v = pattern(i % 3 == 0 ? 9000 + static_cast<std::size_t>(i) * 300 : 700, static_cast<std::uint32_t>(i));
      if (!insert_row(c, i, &v)) throw std::runtime_error("insert failed");
    }
    conn.db.Commit(conn.session, false);
  };
  {
    Connection conn(base);
    TestCursor& c = conn.create("B", BlobFields(), IdIndex());
    write_rows(conn, c, 0, 6);
    c.Close();
  }
  // The change: two transactions of BLOB rows.
  auto change = [&](const std::string& path) {
    Connection conn(path);
    TestCursor& c = conn.open("B");
    write_rows(conn, c, 6, 12);
    write_rows(conn, c, 12, 18);
    c.Close();
  };
  const std::string ref = dir.file("ref.uid");
  std::filesystem::copy_file(base, ref);
  platform::clear_file_faults();
  change(ref);
  const int writes = platform::file_calls(platform::FileCall::Write);
  platform::clear_file_faults();
  ASSERT_GT(writes, 20);
  const int step = std::max(1, writes / 60);
  int points = 0;
  for (int k = 1; k <= writes; k += step) {
    SCOPED_TRACE("killed before write " + std::to_string(k) + " of " + std::to_string(writes));
    const std::string path = dir.file("kill.uid");
    std::filesystem::remove(path);
    std::filesystem::remove(JournalName(path));
    std::filesystem::copy_file(base, path);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      platform::kill_at_call(platform::FileCall::Write, k);
      try {
        change(path);
      } catch (...) {
        _exit(3);
      }
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    ++points;
    {
      Connection conn(path);
      TestCursor& c = conn.open("B");
      const auto n = rows(c, 2).size();
      EXPECT_TRUE(n == 6 || n == 12 || n == 18) << n;
      c.Close();
    }
    expect_clean(path, true);
  }
  std::printf("kill points tried: %d\n", points);
}

// The soak run (scripts/soak_disk_tables.sh sets NELVO_SOAK_ROWS): that many
// rows with BLOB values of mixed sizes inserted in transactions of a
// thousand, a seventh deleted and an eleventh updated, read back after
// reopening and checked; skipped in the normal suite.
TEST_F(VfsDiskTableData, Soak) {
  const char* rows_env = std::getenv("NELVO_SOAK_ROWS");
  if (!rows_env) GTEST_SKIP() << "soak run only (NELVO_SOAK_ROWS)";
  const std::int32_t total = std::max(1, std::atoi(rows_env));
  auto value_of = [](std::int32_t id, std::int32_t version) {
    const std::size_t n = id % 10 == 0 ? 5000 + static_cast<std::size_t>(id % 7) * 700 : 40 + static_cast<std::size_t>(id % 250);
    return id % 97 == 0 ? std::string() : pattern(n, static_cast<std::uint32_t>(id * 31 + version));
  };
  {
    Connection conn(name);
    TestCursor& c = conn.create("SOAK", BlobFields(1, 1), IdIndex());
    for (std::int32_t done = 0; done < total;) {
      conn.session.StartTransaction();
      for (std::int32_t k = 0; k < 1000 && done < total; ++k, ++done) {
        const std::string v = value_of(done, 0);
        ASSERT_TRUE(insert_row(c, done, v.empty() ? nullptr : &v));
      }
      conn.db.Commit(conn.session, false);
      conn.session.Commit(false);
    }
    conn.session.StartTransaction();
    c.First();
    while (c.GetRecord(sql::gmNext) == grOK) {
      const std::int32_t id = c.get_int("ID");
      if (id % 7 == 0) {
        ASSERT_TRUE(conn.table(c).DeleteRecord(c));
        c.AtBOF = c.AtEOF = false;
        if (c.GetRecord(sql::gmCurrent) != grOK) break;
        if (c.get_int("ID") % 7 != 0 && c.get_int("ID") % 11 != 0) continue;
      }
      if (c.get_int("ID") % 11 == 0 && c.get_int("ID") % 7 != 0) {
        c.edit();
        write_blob(c, 2, value_of(c.get_int("ID"), 1));
        ASSERT_TRUE(c.update());
      }
    }
    conn.db.Commit(conn.session, false);
    conn.session.Commit(false);
    c.Close();
  }
  Connection conn(name);
  TestCursor& c = conn.open("SOAK");
  std::int64_t seen = 0;
  c.First();
  while (c.GetRecord(sql::gmNext) == grOK) {
    const std::int32_t id = c.get_int("ID");
    ASSERT_NE(id % 7, 0) << id;
    const std::string want = value_of(id, id % 11 == 0 ? 1 : 0);
    ASSERT_EQ(read_blob(c, 2), want.empty() ? "<null>" : want) << id;
    ++seen;
  }
  std::int64_t expected = 0;
  for (std::int32_t id = 0; id < total; ++id) expected += id % 7 != 0;
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(c.GetRecordCount(), expected);
  c.Close();
  expect_clean(name);
}

}  // namespace
}  // namespace nelvo::vfs::disk_tables
