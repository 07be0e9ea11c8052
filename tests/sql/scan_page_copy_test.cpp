// Scans through a table data set read the records of one page from a kept
// copy of it. The same walk, with the same edits, deletes, inserts, filter,
// transaction and another session's commits between its steps, must see the
// same rows with the copies as without them.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "table_support.h"
#include "vfs/local_cursor.h"
#include "vfs/record_pages.h"
#include "vfs/table_data.h"

namespace nelvo::sql::testing {
namespace {

class SqlScanPageCopy : public TableFile {
 protected:
  static void copies(TVFSTable& t, bool on) {
    auto* cursor = dynamic_cast<vfs::TVFSLocalCursor*>(t.Cursor);
    ASSERT_NE(cursor, nullptr);
    auto* records = dynamic_cast<vfs::TVFSDiskRecordManager*>(cursor->TableData()->RecordManager.get());
    ASSERT_NE(records, nullptr);
    records->KeepPageCopies = on;
  }

  static std::string row(TVFSTable& t) {
    if (t.Eof()) return "eof";
    if (t.Bof() && t.RecordCount() == 0) return "empty";
    const auto& s = t.FieldByName("S");
    return std::to_string(t.FieldByName("ID").AsInteger()) + "/" + (s.IsNull() ? "null" : s.AsString()) + "/" +
           std::to_string(t.FieldByName("V").AsInteger());
  }

  // Creates T (ID, S, V) with `rows` rows, IDs 0 up, in one transaction;
  // `fill(t, i)` sets row i's other fields.
  template <class Fill>
  void create_t(int rows, Fill&& fill) {
    auto t = table("T");
    t->AdvFieldDefs.Add("ID", aft::Integer, 0, true);
    t->AdvFieldDefs.Add("S", aft::String, 40, false);
    t->AdvFieldDefs.Add("V", aft::Integer, 0, false);
    t->CreateTable();
    t->Open();
    db->StartTransaction();
    for (int i = 0; i < rows; ++i) {
      t->Append();
      t->FieldByName("ID").SetAsInteger(i);
      fill(*t, i);
      t->Post();
    }
    db->Commit(false);
  }

  // The walk: steps of a scan over T with changes between them; each step's
  // row goes into the log. other_table: after every step in a transaction a
  // row goes into U, another table of the file, through the same session
  // (what a restructure does while it reads the old table); a copy of T's
  // page outlives those rows, never a change of T.
  std::vector<std::string> walk(bool with_copies, bool other_table = false) {
    std::unique_ptr<TVFSTable> u;
    if (other_table) {
      u = table("U");
      u->AdvFieldDefs.Add("ID", aft::Integer, 0, true);
      u->AdvFieldDefs.Add("S", aft::String, 40, false);
      auto* pk = u->AdvIndexDefs.AddNew();
      pk->Name = "PK";
      pk->Fields = "ID";
      pk->Options = ixPrimary;
      u->CreateTable();
      u->Open();
    }
    create_t(600, [](TVFSTable& t, int i) {
      if (i % 9 != 0) t.FieldByName("S").SetAsString("row" + std::to_string(i) + (i % 5 == 0 ? "abc" : ""));
      t.FieldByName("V").SetAsInteger(i % 4);
    });
    auto scan = table("T");
    auto writer = table("T");
    scan->Open();
    writer->Open();
    copies(*scan, with_copies);
    scan->SetFilter("S LIKE '%abc%' OR V = 2");
    std::vector<std::string> log;
    std::mt19937 rng(11);
    int next_id = 1000;
    bool in_transaction = false;
    scan->First();
    for (int step = 0; step < 3000; ++step) {
      const std::uint32_t r = rng() % 100;
      if (r < 40) {
        scan->Next();
      } else if (r < 55) {
        scan->Prior();
      } else if (r < 60) {
        scan->First();
      } else if (r < 63) {
        scan->Last();
      } else if (r < 68 && !scan->Eof() && !scan->Bof()) {
        // The row the scan stands on changes through the scan itself.
        scan->Edit();
        scan->FieldByName("V").SetAsInteger(static_cast<std::int32_t>(rng() % 4));
        if (rng() % 3 == 0) scan->FieldByName("S").SetAsString("ed" + std::to_string(step));
        scan->Post();
      } else if (r < 72 && scan->RecordCount() > 1 && !scan->Eof() && !scan->Bof()) {
        scan->Delete();
      } else if (r < 78) {
        // Another data set of the session appends, edits or deletes.
        const std::uint32_t what = rng() % 3;
        if (what == 0) {
          writer->Append();
          writer->FieldByName("ID").SetAsInteger(next_id++);
          writer->FieldByName("S").SetAsString("new" + std::to_string(step) + "abc");
          writer->FieldByName("V").SetAsInteger(static_cast<std::int32_t>(rng() % 4));
          writer->Post();
        } else {
          writer->First();
          writer->MoveBy(static_cast<std::int32_t>(rng() % 50));
          if (!writer->Eof()) {
            if (what == 1) {
              writer->Edit();
              writer->FieldByName("S").SetAsString("w" + std::to_string(step));
              writer->Post();
            } else {
              writer->Delete();
            }
          }
        }
      } else if (r < 81) {
        // The scan's rows narrow to a filter and widen again.
        scan->SetFiltered(!scan->Filtered());
      } else if (r < 84) {
        if (!in_transaction) db->StartTransaction();
        else if (rng() % 2 == 0) db->Commit(false);
        else db->Rollback();
        in_transaction = !in_transaction;
        scan->Refresh();
      } else {
        scan->MoveBy(static_cast<std::int32_t>(rng() % 7) - 3);
      }
      log.push_back(std::to_string(step) + ": " + row(*scan));
      if (u && in_transaction) {
        u->Append();
        u->FieldByName("ID").SetAsInteger(step);
        u->FieldByName("S").SetAsString("u" + std::to_string(step));
        u->Post();
      }
    }
    if (in_transaction) db->Commit(false);
    for (scan->First(); !scan->Eof(); scan->Next()) log.push_back(row(*scan));
    scan->Close();
    writer->Close();
    if (u) {
      log.push_back("U rows " + std::to_string(u->RecordCount()));
      u->Close();
    }
    return log;
  }

  // A scan over T steps forward row by row; between its steps a second data
  // set of T goes to the row the scan stands on and writes the row after it,
  // which mostly lies on the very page the scan holds a copy of: it edits
  // it, deletes it, or posts a new row (which takes the slot a delete freed
  // on that page). Each step's row goes into the log: a stale copy would show
  // an old value, a deleted row, or miss the new one.
  std::vector<std::string> same_page_walk(bool with_copies, bool in_transaction) {
    create_t(300, [](TVFSTable& t, int i) {
      t.FieldByName("S").SetAsString("row" + std::to_string(i));
      t.FieldByName("V").SetAsInteger(0);
    });
    auto scan = table("T");
    auto writer = table("T");
    scan->Open();
    writer->Open();
    copies(*scan, with_copies);
    copies(*writer, with_copies);
    std::vector<std::string> log;
    if (in_transaction) db->StartTransaction();
    int next_id = 1000;
    int step = 0;
    for (scan->First(); !scan->Eof(); scan->Next(), ++step) {
      log.push_back(row(*scan));
      writer->GotoBookmark(scan->GetBookmark());
      writer->Next();
      if (writer->Eof()) continue;
      switch (step % 4) {
        case 0:
          writer->Edit();
          writer->FieldByName("S").SetAsString("edited" + std::to_string(step));
          writer->FieldByName("V").SetAsInteger(step);
          writer->Post();
          break;
        case 1: writer->Delete(); break;
        case 2:
          writer->Append();
          writer->FieldByName("ID").SetAsInteger(next_id++);
          writer->FieldByName("S").SetAsString("new" + std::to_string(step));
          writer->FieldByName("V").SetAsInteger(-step);
          writer->Post();
          break;
        default: break;  // a step with no write: the copy may serve it
      }
    }
    if (in_transaction) db->Commit(false);
    log.push_back("rows " + std::to_string(scan->RecordCount()));
    scan->Close();
    writer->Close();
    return log;
  }

  void fresh_file() {
    db->Close();
    std::filesystem::remove(file("main.vfs"));
    db->CreateDatabase();
    db->Open();
  }
};

TEST_F(SqlScanPageCopy, WalksSeeTheSameRowsWithAndWithoutCopies) {
  const std::vector<std::string> with = walk(true);
  db->Close();
  std::filesystem::remove(file("main.vfs"));
  db->CreateDatabase();
  db->Open();
  const std::vector<std::string> without = walk(false);
  ASSERT_EQ(with.size(), without.size());
  for (std::size_t i = 0; i < with.size(); ++i) ASSERT_EQ(with[i], without[i]) << "entry " << i;
}

// Rows posted to another table of the file between the steps leave the
// scan's copy standing; the edits, deletes, inserts, commits and rollbacks
// of T among them still reach the scan.
TEST_F(SqlScanPageCopy, WritesToAnotherTableKeepCopiesAndHideNoChange) {
  const std::vector<std::string> with = walk(true, true);
  db->Close();
  std::filesystem::remove(file("main.vfs"));
  db->CreateDatabase();
  db->Open();
  const std::vector<std::string> without = walk(false, true);
  ASSERT_EQ(with.size(), without.size());
  for (std::size_t i = 0; i < with.size(); ++i) ASSERT_EQ(with[i], without[i]) << "entry " << i;
}

// Another data set of the same table writes the page the scan stands on
// between its steps: the scan sees every edit, delete and new row there just
// as it does without copies, in a transaction and out of one.
TEST_F(SqlScanPageCopy, WritesToTheScannedPageReachTheScan) {
  for (const bool in_transaction : {false, true}) {
    SCOPED_TRACE(in_transaction ? "in a transaction" : "each post committed");
    const std::vector<std::string> with = same_page_walk(true, in_transaction);
    fresh_file();
    const std::vector<std::string> without = same_page_walk(false, in_transaction);
    fresh_file();
    ASSERT_EQ(with.size(), without.size());
    for (std::size_t i = 0; i < with.size(); ++i) ASSERT_EQ(with[i], without[i]) << "entry " << i;
  }
}

}  // namespace
}  // namespace nelvo::sql::testing
