// Test doubles for the data-set layer: a table kept in memory with stable
// record ids, BLOBs and scripted results per record operation; a cursor
// over it that applies filters, callbacks, Locate and ranges-free record
// numbering like the storage engine's; a data set that opens that cursor;
// and engine sessions for the database connection. For real database files:
// the engine with the storage engine's own sessions in a NELVO_ROOT sandbox,
// and a data set that opens the storage engine's cursor on a file's table.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "memory_cursor.h"
#include "sqlbase/excepts.h"
#include "sqlbase/memory.h"
#include "sql/database.h"
#include "sql/engine.h"
#include "sql/vfs_dataset.h"
#include "support/sandbox.h"
#include "support/scoped_env.h"
#include "vfs/local_cursor.h"
#include "vfs/streams.h"

namespace nelvo::sql::testing {

// One table: field definitions, rows with stable ids, BLOB contents and the
// results each record operation is scripted to give next.
struct MemTable {
  TVFSFieldDefs fields;
  TVFSIndexDefs indexes;
  TVFSConstraintDefs constraints;
  struct Row {
    std::int32_t id;
    std::string bytes;
  };
  std::vector<Row> rows;
  std::int32_t next_id = 1;
  std::deque<std::string> blobs;  // a BLOB field holds an index into this list
  struct Result {
    std::int32_t code;
    std::string text;
  };
  std::map<std::string, std::deque<Result>> script;  // "Edit", "Post", "Delete", "Cancel"
  std::map<std::string, int> calls;

  TVFSFieldDef* add(const char* name, TVFSAdvancedFieldType type, std::int32_t size = 0) {
    return add_field(fields, name, type, size);
  }
  std::int32_t position_of(std::int32_t id) const {
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (rows[i].id == id) return static_cast<std::int32_t>(i);
    return -1;
  }
};

// The stream over one BLOB of the table.
class MemBlobStream final : public vfs::TVFSStream {
 public:
  MemBlobStream(std::string& bytes, std::int32_t field, bool writable)
      : m_bytes(bytes), m_field(field), m_writable(writable) {}
  std::int32_t Read(void* buffer, std::int32_t count) override {
    const std::int64_t n = std::max<std::int64_t>(0, std::min<std::int64_t>(count, Size() - m_pos));
    if (n > 0) std::memcpy(buffer, m_bytes.data() + m_pos, static_cast<std::size_t>(n));
    m_pos += n;
    return static_cast<std::int32_t>(n);
  }
  std::int32_t Write(const void* buffer, std::int32_t count) override {
    if (!m_writable || count <= 0) return 0;
    if (m_pos + count > Size()) m_bytes.resize(static_cast<std::size_t>(m_pos + count));
    std::memcpy(m_bytes.data() + m_pos, buffer, static_cast<std::size_t>(count));
    m_pos += count;
    return count;
  }
  std::int64_t Seek(std::int64_t offset, int origin) override {
    const std::int64_t base = origin == vfs::soCurrent ? m_pos : origin == vfs::soEnd ? Size() : 0;
    m_pos = std::max<std::int64_t>(0, base + offset);
    return m_pos;
  }
  void SetSize(std::int64_t size) override {
    if (m_writable) m_bytes.resize(static_cast<std::size_t>(size));
  }
  std::int64_t Position() const override { return m_pos; }
  std::int64_t Size() const override { return static_cast<std::int64_t>(m_bytes.size()); }
  std::int32_t Field() const { return m_field; }
  bool Writable() const { return m_writable; }

 private:
  std::string& m_bytes;
  std::int32_t m_field;
  bool m_writable;
  std::int64_t m_pos = 0;
};

class TableCursor final : public MemoryCursor {
 public:
  explicit TableCursor(std::shared_ptr<MemTable> table) : m_table(std::move(table)) {}
  ~TableCursor() override {
    OpenBlobs.clear();
    RecordBuffer = nullptr;  // the data set's buffer, not ours
  }

  void InitFieldDefs() override {
    FieldDefs.Assign(m_table->fields);
    SetRecordLayout();
    ConstraintDefs.Assign(m_table->constraints);
  }
  void Open(const TVFSFieldDefs&, const TVFSIndexDefs&, const TVFSConstraintDefs&) override {
    if (IsOpen) return;
    InitFieldDefs();
    IndexDefs.Assign(m_table->indexes);
    AtBOF = true;
    AtEOF = false;
    IsOpen = true;
  }
  void Close() override {
    OpenBlobs.clear();
    FilterExpression.reset();
    IsOpen = false;
  }
  void EmptyTable() override { m_table->rows.clear(); }

  bool passes(const std::string& bytes, std::int32_t id) {
    if (!IsFiltered()) return true;
    const auto size = static_cast<std::size_t>(RecordBufferSize);
    std::string copy(size, '\0');
    std::memcpy(copy.data(), bytes.data(), bytes.size());
    SetBookmarkID(copy.data(), {id, 0}, 0);
    for (TVFSExpression* e : {FilterExpression.get(), SearchExpression}) {
      if (!e || e->IsEmpty()) continue;
      e->SetRecordBuffer(copy.data(), 0);
      if (!e->GetBooleanValue()) return false;
    }
    return !FilterCallback || FilterCallback(copy.data(), OwnerDataSet);
  }
  // Positions of the rows that pass, in order.
  std::vector<std::int32_t> visible() {
    std::vector<std::int32_t> out;
    for (std::size_t i = 0; i < m_table->rows.size(); ++i)
      if (passes(m_table->rows[i].bytes, m_table->rows[i].id)) out.push_back(static_cast<std::int32_t>(i));
    return out;
  }

  std::int64_t GetRecordCount() override { return static_cast<std::int64_t>(visible().size()); }
  std::int32_t GetRecord(TVFSGetMode mode) override {
    const auto& rows = m_table->rows;
    std::int64_t pos;  // a position in rows; between rows after a delete
    if (AtBOF) pos = -1;
    else if (AtEOF) pos = static_cast<std::int64_t>(rows.size());
    else {
      pos = m_table->position_of(CurrentRecordID.A);
      if (pos < 0) {
        // Deleted: stand where it was, the next row follows.
        pos = std::lower_bound(rows.begin(), rows.end(), CurrentRecordID.A,
                               [](const MemTable::Row& r, std::int32_t id) { return r.id < id; }) -
              rows.begin();
        if (mode == gmCurrent) return 3;  // a deleted record cannot be read
        if (mode == gmNext) --pos;
      }
    }
    const int step = mode == gmPrior ? -1 : 1;
    if (mode == gmCurrent) {
      if (pos < 0 || pos >= static_cast<std::int64_t>(rows.size())) return 3;
      if (!passes(rows[static_cast<std::size_t>(pos)].bytes, rows[static_cast<std::size_t>(pos)].id)) return 3;
    } else {
      do pos += step;
      while (pos >= 0 && pos < static_cast<std::int64_t>(rows.size()) &&
             !passes(rows[static_cast<std::size_t>(pos)].bytes, rows[static_cast<std::size_t>(pos)].id));
    }
    if (pos < 0) {
      AtBOF = true;
      AtEOF = false;
      return grBOF;
    }
    if (pos >= static_cast<std::int64_t>(rows.size())) {
      AtEOF = true;
      AtBOF = false;
      return grEOF;
    }
    AtBOF = AtEOF = false;
    const auto& row = rows[static_cast<std::size_t>(pos)];
    std::memcpy(RecordBuffer, row.bytes.data(), row.bytes.size());
    CurrentRecordID = {row.id, 0};
    SetBookmarkID(RecordBuffer, CurrentRecordID, 0);
    return grOK;
  }
  void SetRecNo(std::int64_t rec_no) override {
    const auto v = visible();
    if (rec_no < 1 || rec_no > static_cast<std::int64_t>(v.size())) return;
    CurrentRecordID = {m_table->rows[static_cast<std::size_t>(v[static_cast<std::size_t>(rec_no - 1)])].id, 0};
    AtBOF = AtEOF = false;
  }
  std::int64_t GetRecNo() override {
    const auto v = visible();
    for (std::size_t i = 0; i < v.size(); ++i)
      if (m_table->rows[static_cast<std::size_t>(v[i])].id == CurrentRecordID.A) return static_cast<std::int64_t>(i + 1);
    return -1;
  }

  bool scripted(const char* op) {
    ++m_table->calls[op];
    auto& q = m_table->script[op];
    if (q.empty()) return false;
    LastError = q.front().code;
    LastErrorText = q.front().text;
    q.pop_front();
    return LastError != 0;
  }
  void Insert() override { LastError = 0; }
  void Edit() override {
    LastError = 0;
    scripted("Edit");
  }
  void Cancel(bool) override {
    LastError = 0;
    scripted("Cancel");
  }
  void Post(bool is_insert) override {
    LastError = 0;
    if (scripted("Post")) return;
    NormalizeRecordBuffer(RecordBuffer);
    std::string record(static_cast<const char*>(RecordBuffer), static_cast<std::size_t>(FieldDefs.GetMemoryRecordSize()));
    if (is_insert) {
      const std::int32_t id = m_table->next_id++;
      m_table->rows.push_back({id, record});
      SetBookmarkID(RecordBuffer, {id, 0}, 3);
      CurrentRecordID = {id, 0};
    } else {
      const std::int32_t pos = m_table->position_of(CurrentRecordID.A);
      if (pos < 0) {
        LastError = -6;
        return;
      }
      // The stored record must still be the one the edit started from.
      if (OldRecordBuffer &&
          std::memcmp(m_table->rows[static_cast<std::size_t>(pos)].bytes.data(), OldRecordBuffer, record.size()) != 0) {
        LastError = -4;
        return;
      }
      m_table->rows[static_cast<std::size_t>(pos)].bytes = record;
    }
  }
  void Delete() override {
    LastError = 0;
    if (scripted("Delete")) return;
    const std::int32_t pos = m_table->position_of(CurrentRecordID.A);
    if (pos < 0) {
      LastError = -7;
      return;
    }
    m_table->rows.erase(m_table->rows.begin() + pos);
  }

  // BLOB fields hold "index + 1" of a table BLOB in their first 4 bytes.
  TStream* OpenBlob(bool is_insert, bool is_edit, bool, std::int32_t mode, std::int32_t visible_field) override {
    const std::int32_t no = VisibleFieldDefs.GetItem(visible_field)->FieldNo;
    const TVFSFieldDef& f = *FieldDefs.GetItem(no);
    const bool writable = mode != 1;
    if (writable) {
      for (auto& s : OpenBlobs) {
        auto* b = static_cast<MemBlobStream*>(s.get());
        if (b->Field() == visible_field && b->Writable())
          RaiseFmt(10115, "BLOB field already opened. FieldNo = %d, FieldName = %s", visible_field, f.Name);
      }
    }
    auto* area = static_cast<unsigned char*>(RecordBuffer) + f.MemoryOffset;
    std::int32_t index = 0;
    if (!GetBufferBit(no, RecordBuffer)) std::memcpy(&index, area, 4);
    std::string* bytes;
    if (writable && (is_insert || is_edit)) {
      // Copy on write: the record buffer gets its own BLOB until posted.
      m_table->blobs.push_back(index > 0 ? m_table->blobs[static_cast<std::size_t>(index - 1)] : std::string());
      index = static_cast<std::int32_t>(m_table->blobs.size());
      std::memcpy(area, &index, 4);
      SetBufferBit(false, no, RecordBuffer);
      bytes = &m_table->blobs.back();
    } else if (index > 0) {
      bytes = &m_table->blobs[static_cast<std::size_t>(index - 1)];
    } else {
      m_empty.clear();
      bytes = &m_empty;
    }
    OpenBlobs.push_back(std::make_unique<MemBlobStream>(*bytes, visible_field, writable));
    return OpenBlobs.back().get();
  }
  void CloseBlob(std::int32_t visible_field) override {
    for (auto it = OpenBlobs.begin(); it != OpenBlobs.end(); ++it) {
      if (static_cast<MemBlobStream*>(it->get())->Field() == visible_field) {
        OpenBlobs.erase(it);
        return;
      }
    }
  }

  bool Locate(const TStringList& key_fields, const std::vector<const TVFSVariant*>& key_values, bool case_insensitive,
              bool partial_key) override {
    std::string names;
    for (const auto& n : key_fields) names += (names.empty() ? "" : ";") + n;
    auto e = CreateExpression();
    e->BuildLocateCondition(*this, names, case_insensitive, partial_key, key_values);
    const std::size_t size = static_cast<std::size_t>(RecordBufferSize);
    for (const auto& row : m_table->rows) {
      if (!passes(row.bytes, row.id)) continue;
      std::string copy(size, '\0');
      std::memcpy(copy.data(), row.bytes.data(), row.bytes.size());
      e->SetRecordBuffer(copy.data(), 0);
      if (e->GetBooleanValue()) {
        std::memcpy(RecordBuffer, row.bytes.data(), row.bytes.size());
        CurrentRecordID = {row.id, 0};
        AtBOF = AtEOF = false;
        return true;
      }
    }
    return false;
  }

 private:
  std::shared_ptr<MemTable> m_table;
  std::string m_empty;
};

// A data set on a MemTable in the in-memory database.
class TableDataSet : public TVFSDataSet {
 public:
  explicit TableDataSet(std::shared_ptr<MemTable> table, TComponent* owner = nullptr)
      : TVFSDataSet(owner), m_table(std::move(table)) {
    SetDatabaseName("MEMORY");
  }
  ~TableDataSet() override { Close(); }
  TVFSCursor* CreateCursor() override {
    auto* c = new TableCursor(m_table);
    c->Open({}, {}, {});
    return c;
  }
  TableCursor& cursor() { return *static_cast<TableCursor*>(Cursor); }
  using TVFSDataSet::ActiveBuffer;

 private:
  std::shared_ptr<MemTable> m_table;
};

// Engine sessions for connections in tests: every file has a password and
// an open count; CreateDatabase writes a small header (version at 18,
// state byte at 42).
struct FileSessions {
  static std::map<std::string, std::string>& passwords() {
    static std::map<std::string, std::string> m;
    return m;
  }
  static std::map<std::string, int>& open_files() {
    static std::map<std::string, int> m;
    return m;
  }
};

class FileSession final : public TVFSBaseSession {
 public:
  ~FileSession() override {
    if (m_connected) SetConnected(false);
  }
  bool GetConnected() override { return m_connected; }
  void SetConnected(bool connected) override {
    if (connected == m_connected) return;
    const std::string key = DatabaseFileName.empty() ? DatabaseName : DatabaseFileName;
    if (connected) {
      if (!DatabaseFileName.empty()) {
        auto it = FileSessions::passwords().find(DatabaseFileName);
        if (it != FileSessions::passwords().end() && it->second != Password.Text)
          Raise(30445, "Cannot open UID - incorrect password");
        const bool first = FileSessions::open_files()[key]++ == 0;
        if (first) {
          unsigned char state = 2;
          if (FILE* f = std::fopen(DatabaseFileName.c_str(), "rb")) {
            std::fseek(f, 42, SEEK_SET);
            if (std::fread(&state, 1, 1, f) != 1) state = 2;
            std::fclose(f);
          }
          needs_format_check = state != 2;
        }
      }
      SessionID = 1;
    } else {
      if (!DatabaseFileName.empty() && --FileSessions::open_files()[key] == 0) FileSessions::open_files().erase(key);
      SessionID = -1;
    }
    m_connected = connected;
  }
  bool GetFreeSpaceFlag() override { return false; }
  void SetFreeSpaceFlag(bool) override {}
  void CreateDatabase() override {
    if (FileSessions::open_files().count(DatabaseFileName))
      Raise(20092, "Cannot create UID. UID is already open");
    FILE* f = std::fopen(DatabaseFileName.c_str(), "wb");
    if (!f) Raise(20093, "Cannot create the file");
    unsigned char header[64] = {};
    const double version = 3.0;
    std::memcpy(header + 18, &version, 8);
    header[42] = 2;
    std::fwrite(header, 1, sizeof header, f);
    std::fclose(f);
    FileSessions::passwords()[DatabaseFileName] = Password.Text;
  }
  void DeleteDatabase() override {}
  void RenameDatabase(const std::string&) override {}
  void GetTableNames(TStringList& names) override { names = {"one", "two"}; }
  bool TableExists(const std::string& name) override { return name == "one"; }
  void StartTransaction() override { InTransaction = true; }
  void Commit(bool) override {
    CheckInTransaction();
    InTransaction = false;
  }
  void Rollback() override {
    CheckInTransaction();
    InTransaction = false;
  }
  std::int32_t FlushDatabase() override { return 0; }

 private:
  bool m_connected = false;
};

// The engine unit and the engine-session seam for one test.
class EngineScope {
 public:
  EngineScope() {
    engine_unit_initialize();
    RegisterEngineSessionServices({[] { return std::make_unique<FileSession>(); },
                                   [](TVFSBaseSession&) { return 1; }, [](TVFSBaseSession&) {}});
  }
  ~EngineScope() {
    engine_unit_finalize();
    RegisterEngineSessionServices({});
    FileSessions::passwords().clear();
    FileSessions::open_files().clear();
  }
};

// The engine unit with the storage engine's own sessions (as the program
// starts it) and a sandbox, NELVO_ROOT for the test's duration, that holds
// the test's database files.
class FileEngineScope {
 public:
  FileEngineScope() {
    m_env.set("NELVO_ROOT", m_root.str());
    engine_unit_initialize();
  }
  ~FileEngineScope() { engine_unit_finalize(); }
  FileEngineScope(const FileEngineScope&) = delete;
  FileEngineScope& operator=(const FileEngineScope&) = delete;
  std::string file(const std::string& name) const { return (m_root.path() / name).string(); }
  const std::filesystem::path& root() const { return m_root.path(); }

 private:
  nelvo::testing::TempDir m_root;
  nelvo::testing::ScopedEnv m_env;
};

// Creates a table in the connected database of `db` through the storage
// engine's cursor.
inline void CreateFileTable(TVFSDatabase& db, const std::string& name, const TVFSFieldDefs& fields,
                            const TVFSIndexDefs& indexes = {}) {
  vfs::TVFSLocalCursor c;
  c.Session = db.EngineSession();
  c.TableName = name;
  c.CreateTable(fields, indexes, {});
}

// A data set on a table of a database file: the storage engine's cursor on
// the engine session of the set's connection.
class FileTableDataSet : public TVFSDataSet {
 public:
  FileTableDataSet(const std::string& database, std::string table, TComponent* owner = nullptr)
      : TVFSDataSet(owner), m_table(std::move(table)) {
    SetDatabaseName(database);
  }
  ~FileTableDataSet() override { Close(); }
  // The index the cursor orders by from the next open on.
  std::string Index;
  TVFSCursor* CreateCursor() override {
    auto c = std::make_unique<vfs::TVFSLocalCursor>();
    c->Session = Database ? Database->EngineSession() : nullptr;
    c->TableName = m_table;
    c->Open({}, {}, {});
    if (!Index.empty()) c->SetIndexName(Index);
    return c.release();
  }
  using TVFSDataSet::ActiveBuffer;
  using TVFSDataSet::ResyncToCursor;

 private:
  std::string m_table;
};

}  // namespace nelvo::sql::testing
