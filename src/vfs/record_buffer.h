// Record buffers: the two byte layouts of a table's records and the field
// manager that owns a table's field definitions, autoinc counters and
// defaults.
//
// Both layouts: (FieldCount + 7) / 8 null-bit bytes (a set bit: the field is
// NULL), then every field at its offset, in definition order, without gaps.
// The in-memory layout (cursors, indexes, constraints, expressions) steps by
// MemoryDataSize, the stored layout (record slots of disk tables) by
// DataSize; they differ only for BLOB fields (10 bytes in memory, 6 stored:
// the BLOB id; the last 4 bytes belong to the table kind's BLOB manager).
//
// Invariants:
//  1. A field access checks the field number and the field's offset and size
//     against the record buffer before it touches a byte; a check that fails
//     raises and leaves the buffer as it was.
//  2. Counters never wrap: a counter that would leave the int64 range is
//     treated like one past its maximum.
// Concurrency: no lock of its own; callers hold the database data's lock.
#pragma once

#include <cstdint>
#include <vector>

#include "sqlbase/cursor.h"
#include "sqlbase/metadata.h"
#include "sqlbase/streams.h"

namespace nelvo::vfs {

class TVFSTableData;

class TVFSBaseFieldManager {
 public:
  explicit TVFSBaseFieldManager(TVFSTableData* table_data) : TableData(table_data) {}
  virtual ~TVFSBaseFieldManager() = default;
  TVFSBaseFieldManager(const TVFSBaseFieldManager&) = delete;
  TVFSBaseFieldManager& operator=(const TVFSBaseFieldManager&) = delete;

  // --- virtual operations, in declaration order ---------------------------------
  // The next counter value of an autoinc field: 30402/30403 for a field
  // number without a field or counter; 20160 past the maximum (or the int64
  // range) without cycling, the counter left advanced where it could advance.
  virtual std::int64_t GetNextAutoincValue(std::int32_t field_no);
  // Writes every non-BLOB field's default into a fresh record buffer (all
  // NULL, data zero) and clears its null bit.
  virtual void ApplyDefaultValues(sql::TVFSBaseSession* session, void* record_buffer);
  // Before an insert: NULL autoinc fields get generated values, explicit
  // ones move the counter up to them.
  virtual void AssignAutoincValues(sql::TVFSBaseSession* session, void* record_buffer);
  virtual std::int64_t GenerateAutoincValue(sql::TVFSBaseSession* session, std::int32_t field_no);
  // LASTAUTOINC: the session's last value of the field; 30012 in a
  // multi-user session without one; else the table's counter (0 for a field
  // that is not autoinc).
  virtual std::int64_t GetLastAutoincValue(sql::TVFSBaseSession* session, std::int32_t field_no);

  // --- the rest ----------------------------------------------------------------
  void LoadFromStream(sql::TStream& stream);
  void SaveToStream(sql::TStream& stream) const;
  void RecalculateOffsets() { FieldDefs.CalculateOffsets(); }
  void ResetAutoincValues();
  // int32 count N, then N int64 counters, little-endian, at position inside a
  // buffer of size bytes; position advances by 4 + 8N. A count that does not
  // fit the buffer raises 20164 and changes nothing.
  void LoadAutoincValues(const void* buffer, std::int64_t size, std::int64_t& position);
  void SaveAutoincValues(void* buffer, std::int64_t size, std::int64_t& position) const;
  std::int64_t AutoincValuesSize() const { return 4 + 8 * static_cast<std::int64_t>(AutoincValues.size()); }
  // The record sizes of the two layouts (zero fields: null bytes only).
  std::int32_t MemoryRecordSize() const { return FieldDefs.GetMemoryRecordSize(); }
  std::int32_t StoredRecordSize() const { return FieldDefs.GetRecordSize(); }
  void ConvertStoredToMemory(const void* stored, void* memory) const;
  void ConvertMemoryToStored(const void* memory, void* stored) const;
  // Null bytes and every field's DataSize bytes compared byte by byte.
  bool RecordBuffersEqual(const void* a, const void* b) const;
  // The first BLOB field decides: 10421 when its block size is not above 0.
  bool HasBlobFields() const;
  // The numbers of the BLOB fields, in definition order (worked out with the
  // layout plan, again whenever the definitions change: the reference lasts
  // only until then).
  const std::vector<std::int32_t>& BlobFieldNos() const { return plan().blobs; }
  void UpdateAutoincValue(sql::TVFSBaseSession* session, std::int32_t field_no, std::int64_t value);

  sql::TVFSFieldDefs FieldDefs;
  TVFSTableData* TableData;
  std::vector<std::int64_t> AutoincValues;

 private:
  void remember(sql::TVFSBaseSession* session, std::int32_t field_no, std::int64_t value);

  // The layout conversions as a few block copies: neighbouring fields that
  // are contiguous in both layouts move together (the null bytes with the
  // first run), and the in-memory bytes the stored layout lacks are zeroed.
  // Built from the definitions on first use and built again whenever the
  // list changed or its offsets were calculated again (its generation).
  struct Span {
    std::int32_t stored, memory, size;
  };
  struct LayoutPlan {
    std::uint64_t generation = UINT64_MAX;  // of the definitions it was built from
    std::vector<Span> runs;
    std::vector<Span> gaps;    // memory offset and size of bytes to zero
    // The terminator of each text field: a stored record is outside input,
    // and its text must end inside its area whatever the file held.
    std::vector<Span> ends;
    // The BLOB and autoinc fields, which each insert visits.
    std::vector<std::int32_t> blobs;
    std::vector<std::int32_t> autoincs;
  };
  const LayoutPlan& plan() const {
    return m_plan.generation == FieldDefs.Generation() ? m_plan : build_plan();
  }
  const LayoutPlan& build_plan() const;
  mutable LayoutPlan m_plan;
};

// N bytes compared one by one; 10122 / 10123 for a nil buffer.
bool BuffersEqual(const void* a, const void* b, std::int64_t n);

// Reads one field of an in-memory record buffer into value (true: the field
// holds a value). record_size is the buffer's size, -1 for the layout's own.
// 10003 nil buffer, 10000 field number outside the definitions, 10002 a
// field whose offset and size do not fit the buffer.
bool GetRecordFieldData(std::int32_t field_no, const sql::TVFSFieldDefs& defs, void* value, const void* record_buffer,
                        std::int32_t record_size = -1);
// Writes one field; a nil value or an empty text makes it NULL. 10003, 10004
// for a field number outside the definitions, 10002 as above.
void SetRecordFieldData(std::int32_t field_no, const sql::TVFSFieldDefs& defs, const void* value, void* record_buffer,
                        std::int32_t record_size = -1);

}  // namespace nelvo::vfs
