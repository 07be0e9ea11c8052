// The abstract cursor and engine session: the one interface through which
// data sets, statements and the operator tree reach the rows of a table. The
// storage engine implements both; this header fixes the interface, the
// shared members and the non-virtual operations.
//
// Record buffer (M = FieldDefs' memory record size):
//   0      M  null flags and field data (each field at its MemoryOffset)
//   M      4  record id, first part (int32)
//   M + 4  2  record id, second part (int16)
//   M + 6  1  bookmark flag: 0 current, 1 before first, 2 after last, 3 inserted
//   M + 7     calculated and lookup field values of the data set
// Key buffer: M bytes laid out like a record, then at M one byte "modified",
// one byte "exclusive" and an int32 field count (KeyBufferSize = M + 6).
//
// Cursor states: closed <--open/close--> open; an open cursor stands before
// the first record (AtBOF), on a record (CurrentRecordID) or after the last
// (AtEOF). A range, a filter and a search expression narrow what GetRecord
// visits; they stay set until cleared or the cursor closes.
//
// Threads: a session and the cursors it opened belong to one thread at a
// time (the one running its statements or data sets); nothing here is
// locked. Shared state lives in the storage engine, behind its own locks.
//
// Invariants:
//  1. The layout members (RecordBufferSize, the offsets, KeyBufferSize) are
//     computed from FieldDefs by SetRecordLayout when the engine opens the
//     table, and match FieldDefs while the cursor is open.
//  2. VisibleFieldDefs numbers its fields by position, unless the cursor
//     keeps a projection.
//  3. A cursor owns its open BLOB streams, its record bitmap and its filter
//     expression; the search expression and the outer operator and cursor
//     are borrowed; record buffers go back through FreeRecordBuffer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sqlbase/containers.h"
#include "sqlbase/expression.h"
#include "sqlbase/metadata.h"
#include "sqlbase/streams.h"
#include "sqlbase/variant.h"

namespace nelvo::sql {

class TVFSBaseSession;

struct TVFSRecordID {
  std::int32_t A = -1;
  std::int16_t B = -1;
  bool operator==(const TVFSRecordID&) const = default;
};

// The filtered-record cache of a cursor; the storage engine's.
class TVFSRecordBitmap {
 public:
  virtual ~TVFSRecordBitmap() = default;
  virtual void Clear() = 0;
};

// GetRecord's modes and answers.
enum TVFSGetMode : std::int32_t { gmCurrent = 0, gmNext = 1, gmPrior = 2 };
enum TVFSGetResult : std::int32_t { grOK = 0, grBOF = 1, grEOF = 2 };

using TVFSFilterCallback = std::function<bool(const void* record_buffer, void* owner_data_set)>;
using TStringList = std::vector<std::string>;

class TVFSCursor {
 public:
  TVFSCursor() = default;
  virtual ~TVFSCursor();
  TVFSCursor(const TVFSCursor&) = delete;
  TVFSCursor& operator=(const TVFSCursor&) = delete;

  // --- virtual operations, in slot order ----------------------------------------
  virtual void CreateTable(const TVFSFieldDefs& fields, const TVFSIndexDefs& indexes,
                           const TVFSConstraintDefs& constraints) = 0;
  virtual void DeleteTable() = 0;
  virtual void EmptyTable() = 0;
  virtual void RenameTable(const std::string& new_name) = 0;
  virtual void InitFieldDefs() = 0;
  virtual void Open(const TVFSFieldDefs& fields, const TVFSIndexDefs& indexes,
                    const TVFSConstraintDefs& constraints) = 0;
  virtual void Close() = 0;
  virtual void LockTableData() = 0;
  virtual void UnlockTableData() = 0;
  virtual bool LockTable(std::int32_t mode, std::int32_t tries, std::int32_t pause_ms, bool wait) = 0;
  virtual bool UnlockTable(std::int32_t mode, bool flag) = 0;
  virtual void RenameField(const std::string& old_name, const std::string& new_name);  // base: 30345, 30346
  virtual TVFSIndexDefs& GetIndexDefs() { return IndexDefs; }
  virtual void AddIndex(const TVFSIndexDef& def) = 0;
  virtual void DeleteIndex(const std::string& name) = 0;
  virtual void DeleteAllIndexes() = 0;
  virtual void CreateTemporaryIndex(const std::vector<WideString>& names, const TStringList& orders,
                                    std::string& index_name, bool& created, const TStringList& cases) = 0;
  virtual bool HasIndexFor(const std::vector<WideString>& names, const TStringList& orders,
                           const TStringList& cases) = 0;
  virtual void CopyFieldValue(std::int32_t source, bool use_table_fields, TVFSCursor& destination,
                              std::int32_t destination_field) = 0;
  virtual void InitRecordBuffer(void* buffer, bool apply_defaults) = 0;
  virtual void FreeRecordBuffer(void*& buffer);  // base: back to the memory manager
  virtual std::int64_t GetRecordCount() = 0;
  virtual std::int32_t GetRecord(TVFSGetMode mode) = 0;
  virtual void SetRecNo(std::int64_t rec_no) = 0;
  virtual std::int64_t GetRecNo() = 0;
  virtual std::int32_t CompareRecordIDs(const TVFSRecordID& first, const TVFSRecordID& second) = 0;
  virtual void First() = 0;
  virtual void Last() = 0;
  virtual void Insert() = 0;
  virtual void Edit() = 0;
  virtual void Cancel(bool was_insert) = 0;
  virtual void Post(bool is_insert) = 0;
  virtual void Delete() = 0;
  virtual bool IsRecordLocked() = 0;
  virtual void SetIndexFieldNames(const std::vector<WideString>& names, const TStringList& orders,
                                  const TStringList& cases) = 0;
  virtual void SetFilter(const ByteString& text, bool case_insensitive, bool partial) = 0;
  virtual void ClearFilter() = 0;
  virtual bool Locate(const TStringList& key_fields, const std::vector<const TVFSVariant*>& key_values,
                      bool case_insensitive, bool partial_key) = 0;
  virtual bool GotoKey(bool nearest) = 0;
  virtual bool LocateByComparison(const std::string& field_name, const std::string& op,
                                  const TVFSVariant& value) = 0;
  virtual TStream* OpenBlob(bool is_insert, bool is_edit, bool is_browse, std::int32_t mode,
                            std::int32_t visible_field) = 0;
  virtual void CloseBlob(std::int32_t visible_field) = 0;
  virtual void FreeBlobStreams(bool writable_only) = 0;
  virtual std::int64_t GetLastAutoincValue(std::int32_t field_no) = 0;
  virtual void BeginBatch() = 0;
  virtual void EndBatch() = 0;
  virtual void CancelBatch() = 0;
  virtual bool CheckConstraints(bool is_insert) = 0;
  // Leaves the table (its open lock, its list of cursors) while keeping the
  // definitions, the record layout and the chosen index, so that Resume can
  // take the table again without reading them. false when this cursor
  // cannot (it is then unchanged and still open).
  virtual bool Suspend() { return false; }
  // Takes the table left by Suspend again. true only when the table is the
  // same one and its definitions have not changed since; otherwise the
  // cursor ends closed and false comes back. Errors of the open pass on
  // (the cursor then closed).
  virtual bool Resume() { return false; }

  // --- non-virtual operations -----------------------------------------------------
  void SetIndexName(const std::string& name);
  bool GetFieldData(std::int32_t visible_field, void* value, const void* record_buffer) const;  // 10005
  void SetFieldData(std::int32_t visible_field, const void* value, void* record_buffer);         // 10006
  void NormalizeRecordBuffer(void* buffer) const;
  void GetFieldValue(TVFSVariant& value, std::int32_t field_no, bool use_table_fields) const;  // 20191 / 10317
  void SetFieldValue(const TVFSVariant& value, std::int32_t field_no, void* buffer,
                     bool use_table_fields);  // 20192 / 20193
  void* AllocRecordBuffer() const;
  void* AllocKeyBuffer() const;
  void InitKeyBuffer(void* buffer);
  void* SavePosition() const;
  void RestorePosition(const void* position);
  void FreePosition(void*& position) const;
  void ResetRecordBitmap();
  void SetProjection(const TStringList& field_names, const TStringList& display_names);  // 10321-10323
  bool HasCurrentIndex() const { return CurrentIndexID != -1; }
  bool HasIndexFieldNames() const { return KeyFieldCount > 0; }
  bool IsFiltered() const { return FilterExpression || FilterCallback || SearchExpression; }
  bool IsRangeActive() const { return RangeStartKey || RangeEndKey; }
  bool IsRestricted() const { return IsFiltered() || IsRangeActive() || HasIndexFieldNames(); }
  void CancelRange();
  void SetRange(void* start_key, void* end_key, std::int32_t start_fields, std::int32_t end_fields,
                bool start_exclusive, bool end_exclusive);
  void SetSearchExpression(TVFSExpression* expression, void* outer_operator, TVFSCursor* outer_cursor);

  // Reads and writes the bookmark area of a record buffer.
  TVFSRecordID GetBookmarkID(const void* buffer) const;
  void SetBookmarkID(void* buffer, const TVFSRecordID& id, std::uint8_t flag) const;
  std::uint8_t GetBookmarkFlag(const void* buffer) const;

  // --- members -------------------------------------------------------------------
  bool KeepProjection = false;
  std::string TableName;
  std::string IndexName;
  std::int32_t CurrentIndexID = -1;
  bool ReadOnly = false, Exclusive = false, InMemory = false, Temporary = false;
  TVFSBaseSession* Session = nullptr;
  bool IsOpen = false;
  void* RecordBuffer = nullptr;
  void* OldRecordBuffer = nullptr;
  TVFSConstraintDefs ConstraintDefs;
  TVFSFieldDefs FieldDefs;
  TVFSFieldDefs VisibleFieldDefs;
  TVFSIndexDefs IndexDefs;
  std::vector<std::unique_ptr<TStream>> OpenBlobs;
  std::unique_ptr<TVFSRecordBitmap> RecordBitmap;
  bool DisableTempFiles = false;
  // Changes are batched (BeginBatch): the cursor commits them itself.
  bool UpdatePending = false;
  std::int32_t LastError = 0;
  std::string LastErrorText;
  bool CreateIfMissing = false;
  std::int32_t RecordBufferSize = 0;
  std::int32_t RecordSize = 0;
  std::int32_t KeyBufferSize = 0;
  std::int32_t KeyInfoOffset = 0;
  std::int32_t DataOffset = 0;
  std::int32_t CalcFieldsOffset = 0;
  std::int32_t BookmarkOffset = 0;
  void* SearchKey = nullptr;
  std::unique_ptr<TVFSExpression> FilterExpression;
  TVFSExpression* SearchExpression = nullptr;
  void* SearchOuterOperator = nullptr;
  TVFSCursor* SearchOuterCursor = nullptr;
  void* RangeStartKey = nullptr;
  void* RangeEndKey = nullptr;
  bool RangeStartExclusive = false, RangeEndExclusive = false;
  std::int32_t RangeStartFieldCount = 0, RangeEndFieldCount = 0;
  std::int32_t KeyFieldCount = 0;
  TVFSRecordID CurrentRecordID;
  bool AtBOF = false, AtEOF = false;
  TVFSFilterCallback FilterCallback;
  void* OwnerDataSet = nullptr;

 protected:
  // Sets the layout members from FieldDefs (offsets computed) and, unless
  // KeepProjection, makes VisibleFieldDefs a copy with FieldNo = position.
  void SetRecordLayout(std::int32_t calc_fields_size = 0);

 private:
  const TVFSFieldDef& field_for(std::int32_t field_no, bool use_table_fields, std::int32_t table_code,
                                std::int32_t visible_code, std::int32_t& null_bit) const;
};

// A named object of a session; sequence values keep the last AUTOINC value a
// session produced for a field (ObjectID = the field's object id).
class TVFSSessionNamedObject {
 public:
  explicit TVFSSessionNamedObject(std::int32_t id = -1) : ObjectID(id) {}
  virtual ~TVFSSessionNamedObject() = default;
  std::int32_t ObjectID;
  std::string Name;
};

class TVFSSessionNamedObjectSequenceValue : public TVFSSessionNamedObject {
 public:
  explicit TVFSSessionNamedObjectSequenceValue(std::int32_t id, std::int64_t value = 0)
      : TVFSSessionNamedObject(id), LastValue(value) {}
  std::int64_t LastValue;
};

struct TVFSPassword {
  std::string Text;
  std::int32_t Cipher = 0;
};

class TVFSBaseSession {
 public:
  TVFSBaseSession() = default;
  virtual ~TVFSBaseSession() = default;
  TVFSBaseSession(const TVFSBaseSession&) = delete;
  TVFSBaseSession& operator=(const TVFSBaseSession&) = delete;

  // --- virtual operations, in slot order ----------------------------------------
  virtual bool GetConnected() = 0;
  virtual void SetConnected(bool connected) = 0;
  virtual bool GetFreeSpaceFlag() = 0;
  virtual void SetFreeSpaceFlag(bool value) = 0;
  virtual void CreateDatabase() = 0;
  virtual void DeleteDatabase() = 0;
  virtual void RenameDatabase(const std::string& new_name) = 0;
  virtual void GetTableNames(TStringList& names) = 0;
  virtual bool TableExists(const std::string& name) = 0;
  virtual void AddNamedObject(std::unique_ptr<TVFSSessionNamedObject> object);
  virtual TVFSSessionNamedObject* FindNamedObjectByName(const std::string& name) const;
  virtual TVFSSessionNamedObject* FindNamedObjectByID(std::int32_t id) const;
  virtual void DeleteNamedObject(std::int32_t id);
  virtual void StartTransaction() = 0;
  virtual void Commit(bool flush) = 0;
  virtual void Rollback() = 0;
  virtual std::int32_t FlushDatabase() = 0;

  // 20229 outside a transaction; for the implementations' Commit and Rollback.
  void CheckInTransaction() const;

  std::string DatabaseName;
  std::string DatabaseFileName;
  std::int32_t SessionID = -1;
  bool InTransaction = false;
  bool ReadOnly = false, Exclusive = false, MultiUser = false;
  std::int32_t MaxConnections = 0;
  std::string SessionName;
  TVFSPassword Password;
  std::int32_t PageSize = 0;
  std::int32_t ExtentPageCount = 0;
  // Set when the file format must be checked on the next connect.
  bool needs_format_check = false;
  std::vector<std::unique_ptr<TVFSSessionNamedObject>> NamedObjects;
};

}  // namespace nelvo::sql
