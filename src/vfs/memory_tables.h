// In-memory tables: the process-wide database data "MEMORY" and its tables,
// which live only in this process until they are dropped or the process
// ends. Records sit in one growable array of slots, index pages in a page
// store of 4096-byte buffers that sessions share directly, and each
// non-NULL BLOB field refers to a block holding the field's stored image.
//
// BLOB block: int32 block count | int64 uncompressed size | the image (the
// compressed BLOB stream's underlying bytes, or the plain bytes for
// algorithm 0). A record's BLOB field holds an int64 handle of its block,
// never a pointer: a handle that names no live block reads as an error.
//
// What must stay true:
//   - A stored record never refers to a released block. Blocks are
//     counted: a stored record holds one count per non-NULL BLOB field; a
//     block written into a cursor's buffer holds none until the record is
//     posted; an update releases the stored record's old block only after the
//     new one is stored; a cancelled edit leaves the stored record as it was.
//   - Record ids are slot numbers (16-bit part 0). Slots are reused only above
//     the last record, and all of them once the table is empty.
//   - Changes take effect at once for every session: there is no rollback.
// Concurrency: every operation runs under the "MEMORY" database data's lock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "sqlbase/containers.h"
#include "vfs/database_data.h"
#include "vfs/page.h"
#include "vfs/record_manager.h"
#include "vfs/table_data.h"

namespace nelvo::vfs {

// Page numbers with a zero-filled 4096-byte buffer each; a page handed out
// works on the stored buffer itself, so writing back costs nothing. A freed
// number keeps its buffer and content for its next use.
class TVFSMemoryPageManager : public TVFSPageManager {
 public:
  static constexpr std::int32_t kPageSize = 4096;
  TVFSMemoryPageManager();
  ~TVFSMemoryPageManager() override;

  // Page numbers below it are the ones ever handed out (the indexes check
  // the numbers they read against it); PageCount counts those in use.
  std::int32_t GetPageCount() override { return PageCapacity > 0 ? LastPageNo + 1 : 0; }
  void InternalAllocatePage(TVFSPage& page) override;  // 20037
  void InternalFreePage(std::int32_t page_no) override;
  bool InternalReadPage(TVFSPage& page) override;   // 10392
  void InternalWritePage(TVFSPage& page) override;  // 10393

  // The stream form: capacity, last page number, growth step, page size,
  // header size, page count (10362-10367), the allocation bits, then every
  // page buffer (10368). Loading checks every count against its limits
  // before it allocates (10369-10375, for a short read or a value out of
  // range of that item).
  void SaveToStream(sql::TStream& stream) const;
  void LoadFromStream(sql::TStream& stream);

  bool IsAllocated(std::int32_t page_no) const;
  std::int32_t PageCapacity = 0;
  std::int32_t GrowthStep = 50;
  std::int32_t LastPageNo = 0;

 private:
  void free_pages();
  sql::TVFSBitsArray m_allocated;
  std::vector<unsigned char*> m_pages;  // engine blocks, owned
};

// The BLOB blocks of one in-memory table, by handle, with the number of
// stored records that refer to each.
class TVFSMemoryBlobStore {
 public:
  TVFSMemoryBlobStore() = default;
  ~TVFSMemoryBlobStore();
  TVFSMemoryBlobStore(const TVFSMemoryBlobStore&) = delete;
  TVFSMemoryBlobStore& operator=(const TVFSMemoryBlobStore&) = delete;

  // A new block of image_size + 12 bytes, not yet referred to by any record.
  std::int64_t Add(std::int32_t block_count, std::int64_t uncompressed_size, std::int64_t image_size,
                   unsigned char*& image);
  // Nil when the handle names no live block.
  unsigned char* Find(std::int64_t handle) const;
  std::int64_t ImageSize(std::int64_t handle) const;
  void Retain(std::int64_t handle);
  // A stored record gives up its reference; the block goes with the last.
  void Release(std::int64_t handle);
  // A cursor's buffer lets go of a block: freed when no stored record refers
  // to it.
  void Drop(std::int64_t handle);
  std::size_t Count() const { return m_blocks.size(); }
  std::int32_t References(std::int64_t handle) const;

 private:
  struct Block {
    unsigned char* memory = nullptr;
    std::int32_t references = 0;
  };
  void free_block(std::int64_t handle);
  std::unordered_map<std::int64_t, Block> m_blocks;
  std::int64_t m_next = 1;
};

class TVFSMemoryRecordManager : public TVFSBaseRecordManager {
 public:
  // 10011 for a record size of 0. blobs (may be nil) counts the stored
  // records' references to BLOB blocks at the given null bits and offsets.
  TVFSMemoryRecordManager(std::int32_t record_size, std::int32_t growth_step, TVFSMemoryBlobStore* blobs = nullptr,
                          std::vector<std::pair<std::int32_t, std::int32_t>> blob_fields = {});
  ~TVFSMemoryRecordManager() override;

  void EmptyTable(std::int32_t session) override;
  bool InsertRecord(std::int32_t session, const void* record_buffer, TVFSRecordID& record_id) override;
  bool UpdateRecord(std::int32_t session, const void* record_buffer, const TVFSRecordID& record_id) override;
  bool DeleteRecord(std::int32_t session, const TVFSRecordID& record_id) override;
  void GetRecord(std::int32_t session, TVFSNavigationInfo& info) override;  // 10019
  int CompareRecordIDs(const TVFSRecordID& a, const TVFSRecordID& b) override;
  std::int64_t RecordIDToRecordNo(std::int32_t session, const TVFSRecordID& record_id) override;

  // Storage-order record numbers (1-based); -1 for none.
  std::int64_t RecordNoToSlot(std::int64_t rec_no) const;
  std::int64_t SlotToRecordNo(std::int64_t slot) const;
  bool SlotUsed(std::int64_t slot) const;
  const unsigned char* Slot(std::int64_t slot) const { return m_records + slot * RecordSize; }

  std::int32_t Capacity = 0;
  std::int32_t GrowthStep;
  std::int32_t FirstRecordID = 0;
  std::int32_t LastRecordID = 0;
  bool NoDeletions = true;

 private:
  bool blobs_live(const void* record) const;
  void retain_blobs(const void* record);
  void release_blobs(const void* record);
  unsigned char* m_records = nullptr;
  unsigned char* m_deleted = nullptr;
  std::array<std::uint8_t, 256> m_live_bits{};
  TVFSMemoryBlobStore* m_blobs;
  std::vector<std::pair<std::int32_t, std::int32_t>> m_blob_fields;  // (null bit, offset)
};

class TVFSMemoryTableData : public TVFSTableData {
 public:
  TVFSMemoryTableData(TVFSDatabaseData& database_data, std::int32_t growth_step);
  ~TVFSMemoryTableData() override;

  void CreateRecordManager() override;
  void SetFieldDefs(sql::TVFSFieldDefs& defs) override;
  void SetIndexDefs(sql::TVFSIndexDefs& defs) override;
  void SetConstraintDefs(sql::TVFSConstraintDefs& defs) override;  // 30040
  void CreateTable(sql::TVFSCursor& cursor, const sql::TVFSFieldDefs& fields, const sql::TVFSIndexDefs& indexes,
                   const sql::TVFSConstraintDefs& constraints) override;  // 10025
  // Frees the table data (unless forced while cursors are attached).
  void DropTable(sql::TVFSCursor* cursor, bool force) override;
  void EmptyTable(sql::TVFSCursor* cursor) override;
  void AttachCursor(sql::TVFSCursor& cursor) override;
  void DetachCursor(sql::TVFSCursor& cursor) override;
  void CreateIndex(sql::TVFSIndexDef& def, sql::TVFSCursor* cursor) override;
  void DropIndex(std::int32_t index_id, sql::TVFSCursor* cursor) override;
  std::int64_t GetBitmapSize(std::int32_t session) override;
  std::int64_t RecordIDToBitIndex(const TVFSRecordID& id) override;
  void BitIndexToRecordID(TVFSRecordID& id, std::int64_t bit) override;
  void WriteBlobStream(sql::TVFSCursor& cursor, std::int32_t field_no, sql::TStream& stream) override;
  void FreeBlobCache(void* record_buffer, std::int32_t field_no) override;  // 10118
  sql::TStream* OpenBlobStream(sql::TVFSCursor& cursor, bool inserting, std::int32_t mode,
                               std::int32_t field_no) override;  // 10420, 10112
  void GetBlobData(sql::TVFSCursor& cursor, std::int32_t field_no, const void*& data, TVFSBlobDataInfo& info,
                   void* record_buffer) override;  // 10511
  void SetBlobData(sql::TVFSCursor& cursor, std::int32_t field_no, const void* data, const TVFSBlobDataInfo& info,
                   void* record_buffer) override;
  void FreeBlobData(sql::TVFSCursor& cursor, std::int32_t field_no, void* data) override;
  bool InsertRecord(sql::TVFSCursor& cursor) override;
  bool DeleteRecord(sql::TVFSCursor& cursor) override;
  bool UpdateRecord(sql::TVFSCursor& cursor) override;
  void GotoRecordNumber(sql::TVFSCursor& cursor, std::int64_t rec_no) override;  // 10074
  std::int64_t GetRecordNumber(sql::TVFSCursor& cursor) override;                // 10033
  std::int64_t GetRecordCount(sql::TVFSCursor* cursor) override;                 // 10009
  std::int64_t GetLastAutoincValue(std::int32_t field_no, sql::TVFSBaseSession* session) override;

 protected:
  bool IncludeAllRecords(TVFSRecordBitmap& bitmap, bool forward, TVFSRecordID& last) override;

 public:
  TVFSMemoryRecordManager* Records() const { return static_cast<TVFSMemoryRecordManager*>(RecordManager.get()); }
  TVFSMemoryPageManager& Pages() { return *m_pages; }
  TVFSMemoryBlobStore& Blobs() { return m_blobs; }
  std::int32_t GrowthStep;

 private:
  std::int64_t blob_handle(const void* record_buffer, std::int32_t field_no) const;
  void set_blob_handle(void* record_buffer, std::int32_t field_no, std::int64_t handle);
  std::unique_ptr<TVFSMemoryPageManager> m_pages;
  TVFSMemoryBlobStore m_blobs;
};

class TVFSMemoryDatabaseData : public TVFSDatabaseData {
 public:
  TVFSMemoryDatabaseData();
  ~TVFSMemoryDatabaseData() override;
  void ConnectSession(sql::TVFSBaseSession& session) override;
  TVFSTableData* CreateTableData(sql::TVFSCursor& cursor) override;
  std::int32_t GetNextObjectID() override;
  bool FreeIfUnused() override { return false; }  // lives as long as the process

 private:
  std::int32_t m_last_id = 0;
};

}  // namespace nelvo::vfs
