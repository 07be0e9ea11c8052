// Test support of disk tables through their table data: a small database
// data of a database file (the control files, the table list, the lock
// manager, connection slots), a cursor helper for disk tables, and the engine
// check extended over every table of a file. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/clock.h"
#include "sqlbase/excepts.h"
#include "vfs/btree_page.h"
#include "vfs/btree_record_index.h"
#include "vfs/control_files.h"
#include "vfs/disk_table_data.h"
#include "vfs/local_blob_stream.h"
#include "fuzz/vfs/disk_tables_fuzz.h"
#include "vfs/support/disk_check.h"
#include "vfs/support/record_support.h"

namespace nelvo::vfs::disk_tables {

using TestDiskDatabase = disk_fuzz::FileDiskDatabase;
using disk_fuzz::create_database_file;

using testing::make_fields;
using testing::TestCursor;
using testing::TestSession;

// A session connected to a database and cursors on its tables.
struct Connection {
  explicit Connection(const std::string& name, bool multi_user = false) : db(name, multi_user) {
    db.ConnectSession(session);
  }
  ~Connection() {
    cursors.clear();
    db.DisconnectSession(session);
  }
  // A new cursor on the table (not yet open).
  TestCursor& cursor(const std::string& table) {
    cursors.push_back(std::make_unique<TestCursor>(db, session, table));
    return *cursors.back();
  }
  TestCursor& open(const std::string& table, bool exclusive = false) {
    TestCursor& c = cursor(table);
    c.Exclusive = exclusive;
    c.Open({}, {}, {});
    return c;
  }
  TVFSDiskTableData& table(TestCursor& c) { return static_cast<TVFSDiskTableData&>(c.table()); }
  // The table data of a table name, closed (made when missing).
  TVFSDiskTableData& data(TestCursor& c) { return static_cast<TVFSDiskTableData&>(*db.GetTableData(c)); }
  // Creates the table (which leaves it closed), then opens it in a cursor.
  TestCursor& create(const std::string& table, const sql::TVFSFieldDefs& f, const sql::TVFSIndexDefs& i = {},
                     const sql::TVFSConstraintDefs& k = {}) {
    TestCursor& c = cursor(table);
    TVFSDiskTableData& t = data(c);
    try {
      t.CreateTable(c, f, i, k);
    } catch (...) {
      t.FreeIfUnused();
      throw;
    }
    t.FreeIfUnused();
    c.Open({}, {}, {});
    return c;
  }
  // Drops a table no cursor of this connection has open.
  void drop(const std::string& table) {
    TestCursor& c = cursor(table);
    TVFSDiskTableData& t = data(c);
    try {
      t.DropTable(&c, false);
    } catch (...) {
      t.FreeIfUnused();
      throw;
    }
    t.FreeIfUnused();
  }

  TestDiskDatabase db;
  TestSession session;
  std::vector<std::unique_ptr<TestCursor>> cursors;
};

// Writes a BLOB field of the cursor's buffer through a stream.
inline void write_blob(TestCursor& c, std::int32_t field_no, const std::string& value) {
  std::unique_ptr<sql::TStream> s(c.table().OpenBlobStream(c, false, bomWrite, field_no));
  auto& l = dynamic_cast<TVFSLocalBLOBStream&>(*s);
  if (!value.empty()) l.Write(value.data(), static_cast<std::int32_t>(value.size()));
  else l.SetSize(0);
  c.table().WriteBlobStream(c, field_no, l);
}

// The BLOB field of the cursor's current buffer ("<null>" for NULL); the
// buffer's cache items are given back.
inline std::string read_blob(TestCursor& c, std::int32_t field_no) {
  if (sql::GetBufferBit(field_no, c.RecordBuffer)) return "<null>";
  std::string out;
  {
    std::unique_ptr<sql::TStream> s(c.table().OpenBlobStream(c, false, bomRead, field_no));
    out.resize(static_cast<std::size_t>(s->Size()));
    if (!out.empty()) { EXPECT_EQ(s->Read(out.data(), static_cast<std::int32_t>(out.size())), s->Size()); }
  }
  static_cast<TVFSDiskTableData&>(c.table()).ReleaseRecordBlobs(c.RecordBuffer);
  return out;
}

// Every record of the table in storage order through the cursor: field 0
// (an integer) -> the BLOB field's value (or "" without one).
inline std::vector<std::pair<std::int32_t, std::string>> rows(TestCursor& c, std::int32_t blob_field = -1) {
  std::vector<std::pair<std::int32_t, std::string>> out;
  c.First();
  while (c.GetRecord(sql::gmNext) == grOK)
    out.emplace_back(c.get_int(c.FieldDefs.GetItem(0)->Name), blob_field >= 0 ? read_blob(c, blob_field) : "");
  return out;
}

// --- the engine check over tables ---------------------------------------------------------

namespace detail {

inline void tree_pages(TVFSPageManager& pm, TVFSBTreeKeyRef& keys, std::int32_t root, std::vector<std::int32_t>& out,
                       test::DiskCheckResult& r, const std::string& what) {
  if (root < 0) return;
  std::vector<std::int32_t> level{root};
  std::set<std::int32_t> seen{root};
  out.push_back(root);
  while (!level.empty()) {
    std::vector<std::int32_t> next;
    for (const auto no : level) {
      auto page = TVFSBTreePage::Read(pm, keys, kSystemSession, no);
      if (page->GetIsLeaf()) continue;
      for (std::int32_t i = 0; i < page->GetEntryCount(); ++i) {
        const std::int32_t child = page->GetChildPageNo(i);
        if (!seen.insert(child).second) {
          r.errors.push_back(what + ": page " + std::to_string(child) + " reached twice");
          continue;
        }
        next.push_back(child);
      }
    }
    out.insert(out.end(), next.begin(), next.end());
    level = std::move(next);
  }
}

// The pages of one open table, its records and BLOB values checked on the way.
inline void check_table(TestCursor& c, std::vector<std::int32_t>& reachable, test::DiskCheckResult& r) {
  auto& t = static_cast<TVFSDiskTableData&>(c.table());
  const std::string name = wide_to_ansi(t.TableName);
  auto& pm = *t.PageManager;
  auto* records = t.Records();
  try {
    t.CheckRecordPageIndex(kSystemSession);
  } catch (const std::exception& e) {
    r.errors.push_back(name + ": " + e.what());
  }
  tree_pages(pm, records->PageIndex().KeyRef, records->PageIndex().RootPageNo, reachable, r, name + " record index");
  std::int32_t page = -1;
  std::int64_t counted = 0;
  for (bool ok = records->PageIndex().GetFirstPage(kSystemSession, page); ok;
       ok = records->PageIndex().GetNextPage(kSystemSession, page, page)) {
    reachable.push_back(page);
    TVFSPageHold hold = GetTypedPage(pm, kSystemSession, page, ptTableRecord);
    if (!records->IsOwnRecordPage(*hold.get()) && t.DiskDatabase.DiskPages().GetFileHeader().FormatVersion >= 2.99)
      r.errors.push_back(name + ": record page " + std::to_string(page) + " of another table");
    counted += TVFSSmallRecordPage(*hold.get(), records->RecordsPerPage(), records->StoredRecordSize()).GetRecordCount();
  }
  if (counted != records->RecordCount)
    r.errors.push_back(name + ": " + std::to_string(counted) + " records in pages, " +
                       std::to_string(records->RecordCount) + " counted");
  // Records, their BLOB values and the shared BLOB pages they use.
  std::set<std::int32_t> shared;
  std::map<std::int32_t, std::vector<unsigned char>> by_page_slot;
  std::vector<std::pair<TVFSRecordID, std::vector<unsigned char>>> all;
  const auto& defs = t.FieldManager->FieldDefs;
  c.First();
  while (c.GetRecord(sql::gmNext) == grOK) {
    testing::check_record_layout(*t.FieldManager, static_cast<const unsigned char*>(c.RecordBuffer));
    all.emplace_back(c.CurrentRecordID,
                     std::vector<unsigned char>(static_cast<unsigned char*>(c.RecordBuffer),
                                                static_cast<unsigned char*>(c.RecordBuffer) + t.GetMemoryRecordSize()));
    for (std::int32_t f = 0; f < defs.GetCount(); ++f) {
      if (!sql::IsBlobBaseType(defs.GetItem(f)->BaseFieldType) || sql::GetBufferBit(f, c.RecordBuffer)) continue;
      TVFSBlobID id;
      TVFSBlobCacheItem* item = nullptr;
      t.BlobManager->GetBlobRef(c.RecordBuffer, f, id, item);
      try {
        if (id.SlotID == kLargeBlobSlot) {
          std::vector<std::int32_t> data, list;
          t.BlobManager->ReadPageList(kSystemSession, id.PageNo, data, list);
          reachable.insert(reachable.end(), data.begin(), data.end());
          for (auto n : list)
            if (std::find(data.begin(), data.end(), n) == data.end()) reachable.push_back(n);
        } else {
          shared.insert(id.PageNo);
        }
        // Reading the whole value decodes every block against its CRC.
        (void)read_blob(c, f);
      } catch (const std::exception& e) {
        r.errors.push_back(name + ": BLOB of record " + std::to_string(c.CurrentRecordID.A) + "/" +
                           std::to_string(c.CurrentRecordID.B) + ": " + e.what());
        t.ReleaseRecordBlobs(c.RecordBuffer);
      }
    }
  }
  if (static_cast<std::int64_t>(all.size()) != records->RecordCount)
    r.errors.push_back(name + ": " + std::to_string(all.size()) + " records read, " +
                       std::to_string(records->RecordCount) + " counted");
  // The shared BLOB pages are exactly the ones the BLOB-page index lists.
  if (t.BlobManager && t.BlobManager->PageIndex().RootPageNo >= 0) {
    auto& index = t.BlobManager->PageIndex();
    tree_pages(pm, index.KeyRef, index.RootPageNo, reachable, r, name + " BLOB index");
    std::set<std::int32_t> listed;
    TVFSKeyPath path;
    for (bool ok = index.GoFirst(kSystemSession, path); ok; ok = index.GoNext(kSystemSession, path))
      listed.insert(index.GetPageNoAt(kSystemSession, path));
    for (auto n : shared)
      if (!listed.contains(n)) r.errors.push_back(name + ": shared BLOB page " + std::to_string(n) + " not indexed");
    reachable.insert(reachable.end(), listed.begin(), listed.end());
  }
  // Each index: a sound tree holding exactly the records under their keys.
  for (std::int32_t i = 0; i < t.IndexManager->IndexDefs.GetCount(); ++i) {
    auto* def = t.IndexManager->IndexDefs.GetIndexDef(i);
    if (def->Temporary) continue;
    auto* btree = dynamic_cast<TVFSBTreeRecordIndex*>(t.IndexManager->GetIndex(def->ObjectID));
    if (!btree) continue;
    try {
      btree->CheckIntegrity(kSystemSession);
      tree_pages(pm, *btree->KeyRef, def->RootPageNo, reachable, r, name + " index " + def->Name);
      std::size_t entries = 0;
      std::vector<unsigned char> key(static_cast<std::size_t>(std::max(btree->KeyRef->KeySize, 1)));
      btree->ForEachEntry(kSystemSession, [&](const unsigned char* entry_key, const TVFSRecordID& id) {
        ++entries;
        auto it = std::find_if(all.begin(), all.end(), [&](const auto& e) { return e.first == id; });
        if (it == all.end()) {
          r.errors.push_back(name + ": index " + def->Name + " names a missing record");
          return;
        }
        btree->KeyRef->MakeKey(it->second.data(), key.data());
        if (btree->KeyRef->CompareKeys(key.data(), entry_key, false, kSystemSession, nullptr, nullptr) != 0)
          r.errors.push_back(name + ": stale key in " + def->Name);
      });
      if (entries != all.size()) r.errors.push_back(name + ": index " + def->Name + " entry count differs");
    } catch (const std::exception& e) {
      r.errors.push_back(name + ": index " + def->Name + ": " + e.what());
    }
  }
}

}  // namespace detail

// The engine check of a database file with its tables: every table is
// opened, its record pages walked from the record-page index with the counts
// compared, every BLOB value read whole and its pages collected, every index
// compared with the records; then the control files and the maps
// (check_database) with all those pages as reachable, so a page nobody owns
// is a leak.
inline test::DiskCheckResult check_tables(const std::string& path, std::vector<std::int32_t>* pages = nullptr) {
  test::DiskCheckResult r;
  std::vector<std::int32_t> reachable;
  try {
    Connection conn(path);
    std::vector<std::string> names;
    conn.db.GetTableNames(names);
    for (const auto& name : names) {
      TestCursor& c = conn.open(name);
      detail::check_table(c, reachable, r);
      c.Close();
    }
  } catch (const std::exception& e) {
    r.errors.push_back(std::string("engine error: ") + e.what());
  }
  if (pages) *pages = reachable;
  test::DiskCheckResult rest = test::check_database(path, {}, reachable);
  r.errors.insert(r.errors.end(), rest.errors.begin(), rest.errors.end());
  r.leaks = rest.leaks;
  r.dead = rest.dead;
  return r;
}

}  // namespace nelvo::vfs::disk_tables
