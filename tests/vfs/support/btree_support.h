// Test support of the B-tree: a database file in a temporary folder whose
// page manager holds the trees, and a tree handle that runs one operation
// from the root as the index objects do. Header-only.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sqlbase/excepts.h"
#include "vfs/btree_page.h"
#include "vfs/disk_page_manager.h"
#include "vfs/support/record_support.h"

namespace nelvo::vfs::testing {

template <typename F>
std::int32_t error_code_of(F&& f) {
  try {
    f();
  } catch (const sql::EVFSException& e) {
    return e.ErrorCode;
  }
  return 0;
}

// A database file of small pages, so that a few hundred keys make a deep
// tree. The folder goes with the object.
struct TreeFile {
  std::filesystem::path dir;
  std::string name;
  std::unique_ptr<TVFSDiskPageManager> pm = std::make_unique<TVFSDiskPageManager>();
  explicit TreeFile(std::int32_t page_size = 512) {
    char tmpl[] = "/tmp/nelvo-btree-XXXXXX";
    dir = ::mkdtemp(tmpl);
    name = (dir / "tree.uid").string();
    pm->CreateDatabase(name, {}, 8, page_size);
    pm->CacheLimit = 100000;
  }
  ~TreeFile() {
    pm.reset();
    std::filesystem::remove_all(dir);
  }
  TreeFile(const TreeFile&) = delete;
  TreeFile& operator=(const TreeFile&) = delete;
};

// One tree: every call reads the root, runs one operation and releases it.
struct Tree {
  TVFSPageManager& pm;
  TVFSBTreeKeyRef& keys;
  std::int32_t session = 1;
  std::int32_t root = -1;

  Tree(TVFSPageManager& pm, TVFSBTreeKeyRef& keys, std::int32_t session = 1) : pm(pm), keys(keys), session(session) {
    auto page = TVFSBTreePage::New(pm, keys, session);
    page->MakeEmptyRoot();
    root = page->GetPageNo();
  }
  TVFSBTreePagePtr read(std::int32_t no) const { return TVFSBTreePage::Read(pm, keys, session, no); }
  TVFSBTreePagePtr read_root() const { return read(root); }
  void insert(const void* key, const void* ref) {
    TVFSKeyPath path;
    read_root()->Insert(session, key, path, ref);
  }
  bool remove(const void* key, const void* ref) {
    TVFSKeyPath path;
    return read_root()->Delete(session, key, path, ref);
  }
  bool find(const void* key, const void* ref, TVFSKeyPath* out = nullptr) {
    TVFSKeyPath path;
    const bool found = read_root()->FindEntry(session, key, path, ref);
    if (out) *out = path;
    return found;
  }
  bool find_key(bool forward, std::uint8_t condition, const void* key, TVFSKeyPath& path) {
    path.Clear();
    return read_root()->FindKey(session, forward, path, condition, key);
  }
  void check() {
    TVFSKeyPath path;
    read_root()->CheckIntegrity(session, path);
  }
  // Every leaf entry's (key bytes, reference bytes) along the leaf level.
  std::vector<std::pair<std::string, std::string>> walk(bool forward) {
    std::vector<std::pair<std::string, std::string>> out;
    TVFSKeyPath path;
    if (!(forward ? read_root()->First(session, path) : read_root()->Last(session, path))) return out;
    std::int32_t no = path.Levels[path.Count - 1].PageNo;
    while (no != -1) {
      auto page = read(no);
      const std::int32_t n = page->GetEntryCount();
      for (std::int32_t k = 0; k < n; ++k) {
        const std::int32_t i = forward ? k : n - 1 - k;
        out.emplace_back(std::string(reinterpret_cast<const char*>(page->GetEntryKey(i)), keys.KeySize),
                         std::string(reinterpret_cast<const char*>(page->GetEntryRef(i)), keys.ReferenceSize));
      }
      no = forward ? page->GetNextPageNo() : page->GetPrevPageNo();
    }
    return out;
  }
  // Every page of the tree, root first, level by level.
  std::vector<std::int32_t> pages() {
    std::vector<std::int32_t> out{root}, level{root};
    while (!level.empty()) {
      std::vector<std::int32_t> next;
      for (const auto no : level) {
        auto page = read(no);
        if (page->GetIsLeaf()) continue;
        for (std::int32_t i = 0; i < page->GetEntryCount(); ++i) next.push_back(page->GetChildPageNo(i));
      }
      out.insert(out.end(), next.begin(), next.end());
      level = next;
    }
    return out;
  }
  std::int32_t depth() {
    std::int32_t d = 1;
    for (auto page = read_root(); !page->GetIsLeaf(); ++d) page = read(page->GetChildPageNo(0));
    return d;
  }
  void commit() { pm.CommitSession(session); }
};

inline std::string int_key(std::int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
inline std::string value_ref(std::uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); }
inline std::int32_t key_int(const std::string& k) {
  std::int32_t v;
  std::memcpy(&v, k.data(), 4);
  return v;
}

// A table T (ID INTEGER, NAME STRING(20), W WIDESTRING(10)) in a test
// database whose records the record keys are made from and read back by.
struct RecordTable {
  TestDatabaseData db;
  TestSession session;
  std::unique_ptr<TestCursor> cursor;
  RecordTable() {
    db.ConnectSession(session);
    session.SessionID = 1;
    cursor = std::make_unique<TestCursor>(db, session, "T");
    sql::TVFSFieldDefs f;
    make_fields(f, {{"ID", sql::aft::Integer}, {"NAME", sql::aft::String, 20}, {"W", sql::aft::WideString, 10}});
    cursor->CreateTable(f, {}, {});
  }
  TVFSTableData& table() { return cursor->table(); }
  // Fills the cursor's record buffer; a nullptr value is NULL.
  void fill(const std::int32_t* id, const char* name, const char16_t* wide) {
    TestCursor& c = *cursor;
    c.new_record();
    if (id) c.set_int("ID", *id); else c.set_null("ID");
    if (name) c.set_text("NAME", name); else c.set_null("NAME");
    const std::int32_t w = c.FieldDefs.IndexOfName("W");
    if (wide) {
      std::u16string v(static_cast<std::size_t>(c.FieldDefs.GetItem(w)->MemoryDataSize / 2), u'\0');
      std::u16string_view text(wide);
      std::copy_n(text.begin(), std::min(text.size(), v.size() - 1), v.begin());
      SetRecordFieldData(w, c.FieldDefs, v.data(), c.RecordBuffer);
    } else {
      c.set_null("W");
    }
  }
  // A stored record; its id as a 6-byte reference.
  std::string add(const std::int32_t* id, const char* name, const char16_t* wide = nullptr) {
    fill(id, name, wide);
    EXPECT_TRUE(cursor->insert());
    return id_ref(cursor->CurrentRecordID);
  }
  static std::string id_ref(const TVFSRecordID& id) {
    std::string r(6, '\0');
    std::memcpy(r.data(), &id.A, 4);
    std::memcpy(r.data() + 4, &id.B, 2);
    return r;
  }
  void* buffer() { return cursor->RecordBuffer; }
};

// An index definition over T's columns: (name, "ASC"/"DESC", "CASE"/"NO_CASE", key length).
struct ColumnSpec {
  const char16_t* name;
  const char* order = "ASC";
  const char* cases = "CASE";
  std::int32_t key_length = 20;
};
inline sql::TVFSIndexDef index_def(const std::vector<ColumnSpec>& columns) {
  sql::TVFSIndexDef def;
  std::vector<WideString> names;
  std::vector<std::string> orders, cases;
  for (const auto& c : columns) {
    names.emplace_back(c.name);
    orders.emplace_back(c.order);
    cases.emplace_back(c.cases);
  }
  def.SetColumns(names, orders, cases);
  for (std::size_t i = 0; i < columns.size(); ++i) def.Columns[i].MaxIndexedSize = columns[i].key_length;
  return def;
}

}  // namespace nelvo::vfs::testing
