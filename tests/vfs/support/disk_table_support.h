// Test support of disk tables below the table data: a database file made in
// a temporary folder, and one table's record and BLOB managers over its page
// manager, with the roots and state the table's own files would keep (held
// here instead). Header-only.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "sqlbase/containers.h"
#include "sqlbase/excepts.h"
#include "sqlbase/memory.h"
#include "vfs/blob_pages.h"
#include "vfs/disk_page_manager.h"
#include "vfs/record_pages.h"
#include "vfs/support/record_support.h"

namespace nelvo::vfs::disk_tables {

// Lets a test run one table's record and BLOB managers straight on a page manager. A test makes a
// file in a scratch folder, opens it, builds a DiskTable over the page manager, then either
// creates new index roots or loads ones saved from an earlier DiskTable. An insert fills a record
// buffer, flushes its BLOB and then stores the record, leaving the commit to the caller; reads
// fill the same kind of buffer and give its cached BLOB back. error_of returns the code of a
// thrown engine exception, or 0 when nothing is thrown; other exception types pass through.
template <typename F>
std::int32_t error_of(F&& f) {
  try {
    f();
  } catch (const sql::EVFSException& e) {
    return e.ErrorCode;
  }
  return 0;
}

// The folder goes with this object, so whatever still uses a file in it has to end first.
struct ScratchDir {
  std::filesystem::path path;
  ScratchDir() {
    char tmpl[] = "/tmp/nelvo-disktables-XXXXXX";
    // mkdtemp replaces the X's in place, which is why the template is a writable array.
    path = mkdtemp(tmpl);
  }
  ~ScratchDir() { std::filesystem::remove_all(path); }
  std::string file(const std::string& name) const { return (path / name).string(); }
};

// A new database file (4096-byte pages), closed again.
inline void create_database(const std::string& name, double format_version = 1.0) {
  {
    TVFSDiskPageManager pm;
    pm.CreateDatabase(name, {}, 8, 4096);
    pm.Close();
  }
  if (format_version != 1.0) {
    // Opening for both input and output keeps the existing content; output alone would truncate
    // the file.
    std::fstream f(name, std::ios::in | std::ios::out | std::ios::binary);
    // The version is an eight-byte double at bytes 18 to 25, overwritten in the host's byte order.
    f.seekp(18);
    f.write(reinterpret_cast<const char*>(&format_version), 8);
  }
}

inline std::unique_ptr<TVFSDiskPageManager> open_database(const std::string& name, bool multi = false) {
  auto pm = std::make_unique<TVFSDiskPageManager>();
  bool repair = false, read_only = false;
  pm->OpenDatabase(name, {}, multi, false, repair, read_only);
  return pm;
}

// What a table's metadata and most-updated files would keep.
struct TableRoots {
  // -1 means no tree yet.
  std::int32_t record_index = -1, blob_index = -1;
  unsigned char state[TVFSDiskRecordManager::kStateSize] = {};
};

// ID INTEGER, NAME STRING(20), DATA BLOB with the given compression.
struct DiskTable {
  // The field definitions must be complete before the record sizes are taken from them. A new
  // object has no index roots until create or open is called.
  DiskTable(TVFSPageManager& pm, std::int32_t table_id, std::uint8_t algorithm = 0, std::uint8_t level = 0)
      : pm(pm) {
    testing::make_fields(fields.FieldDefs,
                         {{"ID", sql::aft::Integer}, {"NAME", sql::aft::String, 20}, {"DATA", sql::aft::Blob}});
    auto* blob = fields.FieldDefs.GetItem(2);
    blob->BlobCompressionAlgorithm = algorithm;
    blob->BlobCompressionMode = level;
    blob->BlobBlockSize = 4000;
    records = std::make_unique<TVFSDiskRecordManager>(pm, fields);
    records->TableObjectID = table_id;
    records->Initialize(fields.MemoryRecordSize(), fields.StoredRecordSize(), fields.FieldDefs.GetCount());
    blobs = std::make_unique<TVFSDiskBlobManager>(pm, *records, fields);
  }
  void create() {
    records->CreateIndexRoot();
    blobs->CreateIndexRoot();
    pm.CommitSession(kSystemSession);
  }
  // A snapshot: later inserts do not update it, so take it after the last change that a reopened
  // table should see.
  TableRoots roots() const {
    TableRoots r;
    r.record_index = records->PageIndex().RootPageNo;
    r.blob_index = blobs->PageIndex().RootPageNo;
    records->SaveState(r.state);
    return r;
  }
  void open(const TableRoots& r) {
    records->PageIndex().SetRootPageNo(r.record_index);
    blobs->PageIndex().SetRootPageNo(r.blob_index);
    records->LoadState(r.state);
  }
  std::vector<unsigned char> buffer() const {
    std::vector<unsigned char> b(static_cast<std::size_t>(fields.MemoryRecordSize()), 0);
    // A set bit means NULL, so every field starts as NULL until it is given a value.
    for (std::int32_t i = 0; i < fields.FieldDefs.GetCount(); ++i) sql::SetBufferBit(true, i, b.data());
    return b;
  }
  static void set_id(std::vector<unsigned char>& b, std::int32_t id) {
    std::memcpy(b.data() + 1, &id, 4);
    sql::SetBufferBit(false, 0, b.data());
  }
  static std::int32_t id_of(const std::vector<unsigned char>& b) {
    std::int32_t id;
    std::memcpy(&id, b.data() + 1, 4);
    return id;
  }
  // Writes value through a BLOB stream into the buffer's cache, flushes it
  // and inserts the record.
  TVFSRecordID insert(std::int32_t session, std::int32_t id, const std::string& value) {
    auto b = buffer();
    set_id(b, id);
    write_value(session, b, value);
    // Must precede InsertRecord, so the stored record refers to the BLOB's pages and not to a
    // cached value.
    blobs->FlushRecordBlobs(session, b.data());
    TVFSRecordID rid;
    EXPECT_TRUE(records->InsertRecord(session, b.data(), rid));
    return rid;
  }
  void write_value(std::int32_t session, std::vector<unsigned char>& b, const std::string& value) {
    auto s = blobs->OpenBlobStream(session, nullptr, b.data(), bomWrite, 2, true);
    if (!value.empty()) s->Write(value.data(), static_cast<std::int32_t>(value.size()));
    // Set by hand because an empty value makes no Write call.
    s->Modified = true;
    blobs->StoreBlobStream(b.data(), 2, *s);
  }
  std::string read_value(std::int32_t session, std::vector<unsigned char>& b) {
    if (sql::GetBufferBit(2, b.data())) return "<null>";
    auto s = blobs->OpenBlobStream(session, nullptr, b.data(), bomRead, 2, true);
    std::string out(static_cast<std::size_t>(s->Size()), '\0');
    if (!out.empty()) {
      EXPECT_EQ(s->Read(out.data(), static_cast<std::int32_t>(out.size())), s->Size());
    }
    // The stream ends before the cache items it was opened on are released.
    s.reset();
    blobs->ReleaseRecordBlobs(b.data());
    return out;
  }
  // Every record in storage order: id -> BLOB value.
  std::vector<std::pair<std::int32_t, std::string>> all(std::int32_t session) {
    std::vector<std::pair<std::int32_t, std::string>> out;
    auto b = buffer();
    TVFSNavigationInfo info;
    info.Mode = grmNext;
    info.BeforeFirst = true;
    info.RecordBuffer = b.data();
    // One buffer serves every record; read_value releases its BLOB before the next is fetched. Any
    // result but grOK ends the list.
    for (records->GetRecord(session, info); info.Result == grOK; records->GetRecord(session, info))
      out.emplace_back(id_of(b), read_value(session, b));
    return out;
  }

  TVFSPageManager& pm;
  // Members are destroyed in reverse order, so blobs goes before records, and both before the
  // fields they refer to.
  TVFSBaseFieldManager fields{nullptr};
  std::unique_ptr<TVFSDiskRecordManager> records;
  std::unique_ptr<TVFSDiskBlobManager> blobs;
};

// Bytes that compress a little: a seeded pattern.
inline std::string pattern(std::size_t n, std::uint32_t seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    // Every seventh byte comes from the generator, the rest cycle through 'a' to 'm': i = 7 is a
    // generated byte, i = 8 is 'i'. Equal arguments give equal strings.
    s[i] = static_cast<char>(i % 7 == 0 ? (x >> 16) : 'a' + (i % 13));
  }
  return s;
}

}  // namespace nelvo::vfs::disk_tables
