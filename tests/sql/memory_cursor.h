// A small in-memory cursor and session over the abstract interface, for the
// tests of the cursor's own operations and of what is built on it. Records
// live in a vector in physical order; no indexes, locks or BLOBs.
#pragma once

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "sqlbase/cursor.h"
#include "sqlbase/excepts.h"
#include "sqlbase/memory.h"

namespace nelvo::sql::testing {

// Adds a field definition of the given type and size.
inline TVFSFieldDef* add_field(TVFSFieldDefs& fields, const char* name, TVFSAdvancedFieldType type,
                               std::int32_t size = 0) {
  // The definition belongs to the list, and the returned pointer lets a test set further
  // properties such as a default value.
  auto* f = fields.AddFieldDef();
  f->Name = name;
  f->SetDataType(type, size);
  return f;
}

// Only two things change here: the connected flag and InTransaction. Catalogue questions are
// answered as for a database without tables, and the calls that would create, delete or rename a
// database do nothing.
class MemorySession final : public TVFSBaseSession {
 public:
  bool GetConnected() override { return m_connected; }
  void SetConnected(bool connected) override { m_connected = connected; }
  bool GetFreeSpaceFlag() override { return false; }
  void SetFreeSpaceFlag(bool) override {}
  void CreateDatabase() override {}
  void DeleteDatabase() override {}
  void RenameDatabase(const std::string&) override {}
  void GetTableNames(TStringList& names) override { names.clear(); }
  bool TableExists(const std::string&) override { return false; }
  void StartTransaction() override { InTransaction = true; }
  void Commit(bool) override {
    // The check runs while InTransaction still has the value StartTransaction gave it, so it must
    // stay ahead of the line that clears the flag. Rollback keeps the same order.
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

// The m_ members are the stored table; the inherited FieldDefs, IndexDefs and ConstraintDefs are
// the copies an open cursor works with. GetRecord copies a row from m_records into RecordBuffer
// and Post copies it back. The position is CurrentRecordID.A, a zero-based index into m_records,
// unless AtBOF or AtEOF overrides it.
class MemoryCursor : public TVFSCursor {
 public:
  ~MemoryCursor() override {
    if (RecordBuffer) FreeRecordBuffer(RecordBuffer);
  }
  // Throws a plain std::logic_error rather than an EVFSException, so a test that expects an engine
  // error code doesn't mistake it for one. Being noreturn, it can also end functions that have a
  // result, such as GotoKey.
  [[noreturn]] static void unsupported() { throw std::logic_error("not in the in-memory test cursor"); }

  void CreateTable(const TVFSFieldDefs& fields, const TVFSIndexDefs& indexes,
                   const TVFSConstraintDefs& constraints) override {
    m_fields.Assign(fields);
    m_indexes.Assign(indexes);
    m_constraints.Assign(constraints);
    // Old rows are laid out by the previous field definitions, so they can't outlive a change of
    // fields.
    m_records.clear();
  }
  // Only the rows go. m_fields keeps its definitions, so a later Open uses those and not the ones
  // passed to it.
  void DeleteTable() override { m_records.clear(); }
  void EmptyTable() override { m_records.clear(); }
  void RenameTable(const std::string& new_name) override { TableName = new_name; }
  void InitFieldDefs() override {
    FieldDefs.Assign(m_fields);
    SetRecordLayout();
    ConstraintDefs.Assign(m_constraints);
  }
  void Open(const TVFSFieldDefs& fields, const TVFSIndexDefs& indexes,
            const TVFSConstraintDefs& constraints) override {
    // A second Open changes nothing, neither the position nor the buffer.
    if (IsOpen) return;
    // The definitions passed in count only while the table has no fields yet.
    if (m_fields.GetCount() == 0) CreateTable(fields, indexes, constraints);
    // Fields and layout have to be set before the buffer is allocated, because InitRecordBuffer
    // and Post touch GetMemoryRecordSize() bytes of it.
    InitFieldDefs();
    IndexDefs.Assign(m_indexes);
    RecordBuffer = AllocRecordBuffer();
    AtBOF = true;
    AtEOF = false;
    IsOpen = true;
  }
  void Close() override {
    if (RecordBuffer) FreeRecordBuffer(RecordBuffer);
    // The filter ends with the cursor, while the rows and m_ definitions stay for the next Open.
    FilterExpression.reset();
    IsOpen = false;
  }
  void LockTableData() override {}
  void UnlockTableData() override {}
  bool LockTable(std::int32_t, std::int32_t, std::int32_t, bool) override { return true; }
  bool UnlockTable(std::int32_t, bool) override { return true; }
  void AddIndex(const TVFSIndexDef&) override { unsupported(); }
  void DeleteIndex(const std::string&) override { unsupported(); }
  void DeleteAllIndexes() override {}
  void CreateTemporaryIndex(const std::vector<WideString>&, const TStringList&, std::string&, bool&,
                            const TStringList&) override {
    unsupported();
  }
  bool HasIndexFor(const std::vector<WideString>&, const TStringList&, const TStringList&) override { return false; }
  void CopyFieldValue(std::int32_t source, bool use_table_fields, TVFSCursor& destination,
                      std::int32_t destination_field) override {
    // The value travels as a variant and not as raw bytes, so the two cursors may have different
    // record layouts.
    TVFSVariant v;
    GetFieldValue(v, source, use_table_fields);
    destination.SetFieldValue(v, destination_field, nullptr, false);
  }
  void InitRecordBuffer(void* buffer, bool apply_defaults) override {
    auto* b = static_cast<unsigned char*>(buffer);
    std::memset(b, 0, static_cast<std::size_t>(FieldDefs.GetMemoryRecordSize()));
    // Bit i is the null flag of field i, so a new record starts with each field NULL. The flags go
    // in after the memset, which would wipe them.
    for (std::int32_t i = 0; i < FieldDefs.GetCount(); ++i) SetBufferBit(true, i, b);
    // Defaults go into the buffer passed in, which need not be RecordBuffer. Fields without a
    // default stay NULL.
    if (apply_defaults && !Temporary)
      for (std::int32_t i = 0; i < FieldDefs.GetCount(); ++i)
        if (!FieldDefs.GetItem(i)->DefaultValue.IsNull())
          SetFieldValue(FieldDefs.GetItem(i)->DefaultValue, i, buffer, true);
  }
  std::int64_t GetRecordCount() override { return static_cast<std::int64_t>(m_records.size()); }
  // Before the first row counts as -1 and past the last as the row count, so one step from either
  // end lands on a row: with 3 rows, AtEOF and gmPrior give 3 - 1 = 2, the last row. Modes other
  // than gmNext and gmPrior read the current position again. FilterExpression is not evaluated
  // here.
  std::int32_t GetRecord(TVFSGetMode mode) override {
    // The position is the current record id, so RestorePosition moves it.
    std::int64_t pos = AtBOF ? -1 : AtEOF ? static_cast<std::int64_t>(m_records.size()) : CurrentRecordID.A;
    if (mode == gmNext) ++pos;
    else if (mode == gmPrior) --pos;
    if (pos < 0) {
      AtBOF = true;
      return grBOF;
    }
    // On an empty table gmNext from the start gives position 0, which is not below 0 rows, so the
    // answer is grEOF. RecordBuffer and CurrentRecordID keep their old contents at either end.
    if (pos >= static_cast<std::int64_t>(m_records.size())) {
      AtEOF = true;
      return grEOF;
    }
    AtBOF = AtEOF = false;
    // The size of record 0 fits them all, since Post stores each with GetMemoryRecordSize() bytes.
    std::memcpy(RecordBuffer, m_records[static_cast<std::size_t>(pos)].data(), m_records[0].size());
    CurrentRecordID = {static_cast<std::int32_t>(pos), 0};
    SetBookmarkID(RecordBuffer, CurrentRecordID, 0);
    return grOK;
  }
  // Record numbers start at 1 and ids at 0, so number 1 becomes id 0. Nothing is read or
  // range-checked until GetRecord: number 5 of 3 rows gives position 4 and grEOF.
  void SetRecNo(std::int64_t rec_no) override {
    CurrentRecordID = {static_cast<std::int32_t>(rec_no - 1), 0};
    AtBOF = AtEOF = false;
  }
  std::int64_t GetRecNo() override { return CurrentRecordID.A + 1; }
  std::int32_t CompareRecordIDs(const TVFSRecordID& a, const TVFSRecordID& b) override {
    if (a.A != b.A) return a.A < b.A ? -1 : 1;
    if (a.B != b.B) return a.B < b.B ? -1 : 1;
    return 0;
  }
  // Stands before the first row without reading it; GetRecord(gmNext) then fetches row 0. Last
  // mirrors this with gmPrior.
  void First() override {
    AtBOF = true;
    AtEOF = false;
  }
  void Last() override {
    AtBOF = false;
    AtEOF = true;
  }
  void Insert() override {}
  void Edit() override { LastError = 0; }
  void Cancel(bool) override { LastError = 0; }
  void Post(bool is_insert) override {
    NormalizeRecordBuffer(RecordBuffer);
    const auto* b = static_cast<const char*>(RecordBuffer);
    // The length is given explicitly because a record holds zero bytes.
    std::string record(b, static_cast<std::size_t>(FieldDefs.GetMemoryRecordSize()));
    if (is_insert) {
      m_records.push_back(record);
      // A new row is appended, so its id is the last index: the third insert gets {2, 0}.
      SetBookmarkID(RecordBuffer, {static_cast<std::int32_t>(m_records.size() - 1), 0}, 3);
    } else {
      // at() throws std::out_of_range when the current id names no stored row.
      m_records.at(static_cast<std::size_t>(CurrentRecordID.A)) = record;
    }
    LastError = 0;
  }
  void Delete() override {
    m_records.erase(m_records.begin() + CurrentRecordID.A);
    LastError = 0;
  }
  bool IsRecordLocked() override { return false; }
  // Only the number of key fields is kept; GetRecord goes on in physical order.
  void SetIndexFieldNames(const std::vector<WideString>& names, const TStringList&, const TStringList&) override {
    KeyFieldCount = static_cast<std::int32_t>(names.size());
    ResetRecordBitmap();
  }
  void SetFilter(const ByteString& text, bool case_insensitive, bool partial) override {
    // The new filter is built and parsed in a local, so if either step raises, the previous filter
    // stays in force.
    auto e = CreateExpression();  // raises until an expression side is registered
    e->ParseFilter(*this, text, case_insensitive, partial);
    FilterExpression = std::move(e);
    ResetRecordBitmap();
  }
  void ClearFilter() override {
    FilterExpression.reset();
    ResetRecordBitmap();
  }
  // CreateExpression runs first so that its own error, if it raises one, reaches the caller
  // instead of the logic_error.
  bool Locate(const TStringList&, const std::vector<const TVFSVariant*>&, bool, bool) override {
    (void)CreateExpression();
    unsupported();
  }
  bool GotoKey(bool) override { unsupported(); }
  bool LocateByComparison(const std::string&, const std::string&, const TVFSVariant&) override { unsupported(); }
  TStream* OpenBlob(bool, bool, bool, std::int32_t, std::int32_t) override { return nullptr; }
  void CloseBlob(std::int32_t) override {}
  void FreeBlobStreams(bool) override {}
  std::int64_t GetLastAutoincValue(std::int32_t) override { return 0; }
  void BeginBatch() override {}
  void EndBatch() override {}
  void CancelBatch() override {}
  // Constraints are stored as definitions but not enforced.
  bool CheckConstraints(bool) override { return true; }

 private:
  TVFSFieldDefs m_fields;
  TVFSIndexDefs m_indexes;
  TVFSConstraintDefs m_constraints;
  // One string per row, in memory layout; the index is the A part of the record id.
  std::vector<std::string> m_records;
};

}  // namespace nelvo::sql::testing
