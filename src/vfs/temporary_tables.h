// Temporary tables: the process-wide database data "TEMP", in which the SQL
// engine keeps intermediate and result tables, and the temporary page
// manager that disk tables also use for their session-owned indexes.
//
// A temporary table is filled by inserts and then read; it is emptied or
// dropped as a whole, never updated or deleted record by record. Records,
// index pages and BLOB values stay in memory up to a budget (a tenth of the
// memory available when the table's managers are made) and then go to
// anonymous spill files of the temporary-file layer, which vanish with the
// table or the process. With KeepTemporaryDataInMemory no file is made.
//
// Layouts:
//   - Record i (0-based insertion order) has the record id of the low 48
//     bits of i. Records below MaxMemoryRecords are in memory, in blocks of
//     2^k records (about a megabyte; the first block grows to it, later ones
//     are whole at once), so a stored record never moves; record i past
//     it lies at (i - MaxMemoryRecords) * RecordSize in the record spill file
//     (the record inserted last may still wait in the write buffer).
//   - Page n below MaxMemoryPages is a memory page; a later page lies at
//     n * 4096 in the page spill file (sparse below the first spilled page).
//     Spilled page numbers are never issued again.
//   - The BLOB stream is a sequence of entries appended at its end: the
//     20-byte TVFSBlobDataInfo (block count, uncompressed size, stored size S)
//     and S bytes of the stored image. A record's BLOB field holds the int64
//     offset of its entry. Entries are never removed before the table is
//     emptied; a value written again gets a new entry.
// What must stay true: an entry's stored size is checked against the stream
// before anything is allocated for it; all offsets are 64-bit.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "sqlbase/containers.h"
#include "vfs/database_data.h"
#include "vfs/memory_tables.h"
#include "vfs/page.h"
#include "vfs/record_manager.h"
#include "vfs/streams.h"
#include "vfs/table_data.h"

namespace nelvo::vfs {

// A tenth of the engine's available memory, in units of `unit` bytes,
// clamped to int32.
std::int32_t TemporaryMemoryBudget(std::int32_t unit);

class TVFSTemporaryPageManager : public TVFSPageManager {
 public:
  explicit TVFSTemporaryPageManager(bool keep_in_memory);
  ~TVFSTemporaryPageManager() override;

  std::int32_t GetPageCount() override { return PageNoLimit; }
  void InternalAllocatePage(TVFSPage& page) override;
  void InternalFreePage(std::int32_t page_no) override;
  bool InternalReadPage(TVFSPage& page) override;   // 10396, 30482
  void InternalWritePage(TVFSPage& page) override;  // 10397

  bool IsAllocated(std::int32_t page_no) const;
  std::int32_t PageNoLimit = 0;
  std::int32_t MaxMemoryPages;
  bool KeepInMemory;
  TVFSMemoryPageManager& MemoryPages() { return *m_memory; }
  TVFSFileStream* SpillFile() const { return m_spill.get(); }

 private:
  void ensure_spill();
  sql::TVFSBitsArray m_allocated;
  std::unique_ptr<TVFSFileStream> m_spill;
  std::unique_ptr<TVFSMemoryPageManager> m_memory;
};

class TVFSTemporaryRecordManager : public TVFSBaseRecordManager {
 public:
  // 10124 for a record size of 0.
  TVFSTemporaryRecordManager(std::int32_t record_size, std::int32_t write_buffer_size, std::int32_t growth_step,
                             bool keep_in_memory);
  ~TVFSTemporaryRecordManager() override;

  void EmptyTable(std::int32_t session) override;
  bool InsertRecord(std::int32_t session, const void* record_buffer, TVFSRecordID& record_id) override;
  bool UpdateRecord(std::int32_t, const void*, const TVFSRecordID&) override { return false; }
  bool DeleteRecord(std::int32_t, const TVFSRecordID&) override { return false; }
  void GetRecord(std::int32_t session, TVFSNavigationInfo& info) override;
  int CompareRecordIDs(const TVFSRecordID& a, const TVFSRecordID& b) override;
  std::int64_t RecordIDToRecordNo(std::int32_t session, const TVFSRecordID& record_id) override;

  void FlushWriteBuffer();                              // 10125, 10126, 10128
  void ReadRecordAt(void* buffer, std::int64_t index);  // 10127, 10129, 10130

  static std::int64_t IdValue(const TVFSRecordID& id) {
    return static_cast<std::int64_t>(static_cast<std::uint32_t>(id.A)) |
           (static_cast<std::int64_t>(static_cast<std::uint16_t>(id.B)) << 32);
  }
  static TVFSRecordID IdOf(std::int64_t v) {
    return {static_cast<std::int32_t>(static_cast<std::uint32_t>(v & 0xFFFFFFFF)),
            static_cast<std::int16_t>(static_cast<std::uint16_t>((v >> 32) & 0xFFFF))};
  }

  std::int32_t WriteBufferSize;
  std::int32_t MemoryRecordCount = 0;
  std::int32_t MemoryCapacity = 0;
  std::int32_t BufferedCount = 0;
  std::int32_t MaxMemoryRecords;
  std::int32_t GrowthStep;
  bool KeepInMemory;
  TVFSFileStream* SpillFile() const { return m_spill.get(); }

 private:
  unsigned char* memory_record(std::int64_t index) const {
    return m_chunks[static_cast<std::size_t>(index >> m_chunk_shift)] +
           (index & ((std::int64_t{1} << m_chunk_shift) - 1)) * RecordSize;
  }
  std::vector<unsigned char*> m_chunks;  // from the memory manager
  std::int32_t m_chunk_shift = 0;        // log2 of the records a block holds
  unsigned char* m_write_buffer = nullptr;
  std::unique_ptr<TVFSFileStream> m_spill;
};

class TVFSTemporaryTableData : public TVFSTableData {
 public:
  TVFSTemporaryTableData(TVFSDatabaseData& database_data, std::int32_t write_buffer_size, std::int32_t growth_step);
  ~TVFSTemporaryTableData() override;

  void CreateRecordManager() override;
  void SetFieldDefs(sql::TVFSFieldDefs& defs) override;
  void SetIndexDefs(sql::TVFSIndexDefs& defs) override;
  void SetConstraintDefs(sql::TVFSConstraintDefs& defs) override;
  void CreateTable(sql::TVFSCursor& cursor, const sql::TVFSFieldDefs& fields, const sql::TVFSIndexDefs& indexes,
                   const sql::TVFSConstraintDefs& constraints) override;  // 10132
  void DropTable(sql::TVFSCursor* cursor, bool force) override;
  void EmptyTable(sql::TVFSCursor* cursor) override;
  void AttachCursor(sql::TVFSCursor& cursor) override;
  void CreateIndex(sql::TVFSIndexDef& def, sql::TVFSCursor* cursor) override;
  void DropIndex(std::int32_t index_id, sql::TVFSCursor* cursor) override;
  std::int64_t GetBitmapSize(std::int32_t session) override;
  std::int64_t RecordIDToBitIndex(const TVFSRecordID& id) override;
  void BitIndexToRecordID(TVFSRecordID& id, std::int64_t bit) override;
  void WriteBlobStream(sql::TVFSCursor& cursor, std::int32_t field_no, sql::TStream& stream) override;
  sql::TStream* OpenBlobStream(sql::TVFSCursor& cursor, bool inserting, std::int32_t mode,
                               std::int32_t field_no) override;
  void GetBlobData(sql::TVFSCursor& cursor, std::int32_t field_no, const void*& data, TVFSBlobDataInfo& info,
                   void* record_buffer) override;
  void SetBlobData(sql::TVFSCursor& cursor, std::int32_t field_no, const void* data, const TVFSBlobDataInfo& info,
                   void* record_buffer) override;
  void FreeBlobData(sql::TVFSCursor& cursor, std::int32_t field_no, void* data) override;
  bool InsertRecord(sql::TVFSCursor& cursor) override;  // 10134, 10135
  bool DeleteRecord(sql::TVFSCursor&) override { return false; }
  bool UpdateRecord(sql::TVFSCursor&) override { return false; }
  void GotoRecordNumber(sql::TVFSCursor& cursor, std::int64_t rec_no) override;  // 10136
  std::int64_t GetRecordNumber(sql::TVFSCursor& cursor) override;                // 10137
  std::int64_t GetRecordCount(sql::TVFSCursor* cursor) override;                 // 10133

 protected:
  bool IncludeAllRecords(TVFSRecordBitmap& bitmap, bool forward, TVFSRecordID& last) override;

 public:
  // Made for a table with BLOB fields (10421 for a block size of 0); made
  // again when needed after EmptyTable.
  void CreateBlobStream();
  void FreeBlobStream() { BlobStream.reset(); }
  TVFSTemporaryRecordManager* Records() const {
    return static_cast<TVFSTemporaryRecordManager*>(RecordManager.get());
  }
  TVFSTemporaryPageManager* Pages() const { return m_pages.get(); }

  std::unique_ptr<TVFSStream> BlobStream;
  std::int32_t WriteBufferSize;
  std::int32_t GrowthStep;

 private:
  // The BLOB stream, made again after EmptyTable; nil for a table without
  // BLOB fields.
  TVFSStream* blob_stream();
  // Reads the entry header at the field's offset, checked against the
  // stream (codes for positioning and short reads).
  TVFSBlobDataInfo read_entry(std::int64_t position, std::int32_t position_code, std::int32_t read_code);
  std::int64_t append_entry(const TVFSBlobDataInfo& info, std::int32_t end_code, std::int32_t write_code);
  std::unique_ptr<TVFSTemporaryPageManager> m_pages;
};

class TVFSTemporaryDatabaseData : public TVFSDatabaseData {
 public:
  TVFSTemporaryDatabaseData();
  ~TVFSTemporaryDatabaseData() override;
  TVFSTableData* CreateTableData(sql::TVFSCursor& cursor) override;
  std::int32_t GetNextObjectID() override;
  bool FreeIfUnused() override { return false; }  // lives as long as the process

  std::int32_t LastObjectID = 0;
};

}  // namespace nelvo::vfs
