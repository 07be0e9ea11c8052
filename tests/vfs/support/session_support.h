// Test support of sessions and cursors: the process's "MEMORY" and "TEMP"
// database data, sessions on database files in a scratch folder, and the
// fields and rows of small tables driven through the local cursor.
// Header-only.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "sqlbase/excepts.h"
#include "vfs/database_data.h"
#include "vfs/disk_database_data.h"
#include "vfs/disk_table_data.h"
#include "vfs/local_cursor.h"
#include "vfs/local_session.h"
#include "vfs/memory_tables.h"
#include "vfs/support/record_support.h"
#include "vfs/temporary_tables.h"

namespace nelvo::vfs::sessions {

template <typename F>
std::int32_t code_of(F&& f) {
  try {
    f();
  } catch (const sql::EVFSException& e) {
    return e.ErrorCode;
  }
  return 0;
}

// "MEMORY" and "TEMP" exist for the whole process, as the SQL engine's start
// makes them.
inline void ensure_builtin_databases() {
  // Freed at exit before the list goes (made after it).
  static const auto held = [] {
    auto& list = DatabaseDataList();
    std::pair<std::unique_ptr<TVFSDatabaseData>, std::unique_ptr<TVFSDatabaseData>> p{
        std::make_unique<TVFSMemoryDatabaseData>(), std::make_unique<TVFSTemporaryDatabaseData>()};
    list.Add(p.first.get());
    list.Add(p.second.get());
    return p;
  }();
  (void)held;
}

inline std::unique_ptr<TVFSLocalSession> make_session(const std::string& file, bool multi_user,
                                                      const std::string& session_name = "",
                                                      std::int32_t max_connections = 8) {
  auto s = std::make_unique<TVFSLocalSession>();
  s->DatabaseName = "DB";
  s->DatabaseFileName = file;
  s->MultiUser = multi_user;
  s->SessionName = session_name;
  s->MaxConnections = max_connections;
  s->PageSize = 4096;
  s->ExtentPageCount = 8;
  return s;
}

inline std::unique_ptr<TVFSLocalSession> builtin_session(const std::string& name) {
  ensure_builtin_databases();
  auto s = std::make_unique<TVFSLocalSession>();
  s->DatabaseName = name;
  s->SetConnected(true);
  return s;
}

inline std::size_t disk_database_count() {
  auto& list = DatabaseDataList();
  std::lock_guard lock(list.Lock);
  std::size_t n = 0;
  for (auto* d : list.Items) n += dynamic_cast<TVFSDiskDatabaseData*>(d) != nullptr;
  return n;
}

// A session's cursor on one table with its two record buffers, opened and
// closed as the data set does it.
struct CursorOnTable {
  std::unique_ptr<TVFSLocalCursor> cursor = std::make_unique<TVFSLocalCursor>();
  void* buffer = nullptr;
  void* old = nullptr;

  CursorOnTable(sql::TVFSBaseSession& session, const std::string& table) {
    cursor->Session = &session;
    cursor->TableName = table;
  }
  ~CursorOnTable() { close(); }
  CursorOnTable(const CursorOnTable&) = delete;
  CursorOnTable& operator=(const CursorOnTable&) = delete;

  void open() {
    cursor->Open({}, {}, {});
    cursor->InitFieldDefs();
    buffer = cursor->AllocRecordBuffer();
    old = cursor->AllocRecordBuffer();
    cursor->RecordBuffer = buffer;
    cursor->OldRecordBuffer = old;
  }
  // May be called again: the buffers are freed once.
  void close() {
    if (buffer) cursor->FreeRecordBuffer(buffer);
    if (old) cursor->FreeRecordBuffer(old);
    buffer = old = cursor->RecordBuffer = cursor->OldRecordBuffer = nullptr;
    cursor->Close();
  }
};

// A cursor on a table with an int32 key "ID", an int32 "N", a 20-character
// "NAME" and a BLOB "DATA".
struct Rows : CursorOnTable {
  using CursorOnTable::CursorOnTable;

  static void fields(sql::TVFSFieldDefs& defs) {
    testing::make_fields(defs, {{"ID", sql::aft::Integer, 0},
                                {"N", sql::aft::Integer, 0},
                                {"NAME", sql::aft::String, 20},
                                {"DATA", sql::aft::Blob, 0}});
  }
  void create(bool with_index = true) {
    sql::TVFSFieldDefs f;
    fields(f);
    sql::TVFSIndexDefs i;
    if (with_index) {
      auto* d = i.AddIndexDef();
      d->Name = "BYID";
      d->SetColumns({u"ID"}, {"ASC"}, {"CASE"});
    }
    cursor->CreateTable(f, i, {});
  }
  void set(const std::string& field, std::int32_t v) {
    cursor->SetFieldData(cursor->VisibleFieldDefs.IndexOfName(field), &v, buffer);
  }
  void set_text(const std::string& field, const std::string& v) {
    const auto no = cursor->VisibleFieldDefs.IndexOfName(field);
    std::string value(static_cast<std::size_t>(cursor->FieldDefs.GetItem(no)->MemoryDataSize), '\0');
    std::memcpy(value.data(), v.data(), std::min(v.size(), value.size() - 1));
    cursor->SetFieldData(no, value.data(), buffer);
  }
  std::int32_t get(const std::string& field) const {
    std::int32_t v = 0;
    return cursor->GetFieldData(cursor->VisibleFieldDefs.IndexOfName(field), &v, buffer) ? v : -999;
  }
  // Inserts a row; LastError afterwards.
  std::int32_t insert(std::int32_t id, std::int32_t n) {
    cursor->Insert();
    cursor->InitRecordBuffer(buffer, true);
    set("ID", id);
    set("N", n);
    set_text("NAME", "row " + std::to_string(id));
    cursor->Post(true);
    return cursor->LastError;
  }
  // Positions on the row with this id (storage order walk); false when none.
  // The buffer's bookmark names the record read, as the data set sets it. A
  // walk refused by another connection's table lock starts again.
  bool find(std::int32_t id) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
      release_blobs();
      cursor->First();
      std::int32_t r = 0;
      while ((r = cursor->GetRecord(sql::gmNext)) == sql::grOK) {
        cursor->SetBookmarkID(buffer, cursor->CurrentRecordID, 0);
        if (get("ID") == id) return true;
      }
      if (r == sql::grEOF || r == sql::grBOF) return false;
    }
    return false;
  }
  // Edit, set N, post; LastError of the first step that failed.
  std::int32_t update(std::int32_t n) {
    cursor->Edit();
    if (cursor->LastError != 0) return cursor->LastError;
    std::memcpy(old, buffer, static_cast<std::size_t>(cursor->RecordBufferSize));
    set("N", n);
    cursor->Post(false);
    return cursor->LastError;
  }
  std::int64_t count() { return cursor->GetRecordCount(); }
  // Gives back the BLOB cache items the buffer refers to, as the data set
  // does before it reads another record into it.
  void release_blobs() {
    if (auto* d = dynamic_cast<TVFSDiskTableData*>(cursor->TableData())) d->ReleaseRecordBlobs(buffer);
  }
};

}  // namespace nelvo::vfs::sessions
