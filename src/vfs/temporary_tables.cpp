/*
 * Stores temporary tables in memory up to a budget and moves what exceeds it to temporary files,
 * unless the cursor disables those. Pages and records are split by number: those below a limit
 * fixed at construction live in memory, the rest in a spill file at an offset computed from the
 * number. A record's id is its insertion index, so record numbers and bitmap bits are plain
 * arithmetic on it. BLOB images are appended to one stream per table, and the record buffer keeps
 * only the offset of its entry. CreateTable sets up pages, definitions, records and the BLOB
 * stream, in that order, before rows can be stored.
 */
#include "vfs/temporary_tables.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/bytes.h"
#include "sqlbase/excepts.h"
#include "sqlbase/memory.h"
#include "sqlbase/types.h"
#include "vfs/blob_stream.h"
#include "vfs/local_blob_stream.h"

namespace nelvo::vfs {

using sql::MemoryManager;
using sql::Raise;
using sql::RaiseFmt;
using sql::TVFSCursor;

namespace {

// Kept 64 bits wide so that a page number times the page size is computed in 64 bits; in 32 bits
// it would overflow from page 524288 on.
constexpr std::int64_t kPage = 4096;
constexpr std::int32_t kInt32Max = std::numeric_limits<std::int32_t>::max();

}  // namespace

// Gives each store a tenth of the memory available at the time of the call, counted in units. With
// 1 GiB available and 4096-byte pages that is 107374182 / 4096 = 26214 pages. The clamp comes
// before the narrowing cast, so a huge result becomes the largest 32-bit value instead of
// wrapping. A unit of zero or less gives 0, which also avoids the division by zero.
std::int32_t TemporaryMemoryBudget(std::int32_t unit) {
  if (unit <= 0) return 0;
  const std::int64_t v = MemoryManager().GetAvailableMemory() / 10 / unit;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, 0, kInt32Max));
}

// --- page manager ------------------------------------------------------------------------

TVFSTemporaryPageManager::TVFSTemporaryPageManager(bool keep_in_memory)
    : TVFSPageManager(static_cast<std::uint16_t>(kPage), 0),
      MaxMemoryPages(TemporaryMemoryBudget(static_cast<std::int32_t>(kPage))),
      KeepInMemory(keep_in_memory),
      m_memory(std::make_unique<TVFSMemoryPageManager>()) {}

TVFSTemporaryPageManager::~TVFSTemporaryPageManager() {
  // Cached pages go with the base; a memory page's buffer belongs to
  // MemoryPages and a spilled page owns its own, so the order is free.
  m_spill.reset();
}

// The range is tested first, so GetBit is not asked about a number outside the bitmap.
bool TVFSTemporaryPageManager::IsAllocated(std::int32_t page_no) const {
  return page_no >= 0 && page_no < m_allocated.Size() && m_allocated.GetBit(page_no);
}

void TVFSTemporaryPageManager::ensure_spill() {
  if (!m_spill) m_spill = std::make_unique<TVFSFileStream>();
}

// Chooses the store by PageNoLimit, which only grows here. Once it has reached MaxMemoryPages, new
// pages go to the spill file even if memory pages have been freed since. Reading, writing and
// freeing repeat the choice from the page number alone, so the limit must not change while pages
// exist.
void TVFSTemporaryPageManager::InternalAllocatePage(TVFSPage& page) {
  if (!KeepInMemory && PageNoLimit >= MaxMemoryPages) {
    // Checked before n + 1 is formed, which would overflow.
    if (PageNoLimit == kInt32Max) Raise(20064, "Invalid page number");
    ensure_spill();
    const std::int32_t n = PageNoLimit;
    m_allocated.SetSize(n + 1);
    PageNoLimit = n + 1;
    PageCount += 1;
    m_allocated.SetBit(n, true);
    // The file grows by half again what it needs, so that most page writes
    // leave its size alone; below the first spilled page it stays sparse.
    const std::int64_t need = kPage * PageNoLimit;
    // With PageNoLimit at 1000 the need is 4096000 bytes and the file is set to 6144000, room for
    // 1500 pages, so the next resize comes at 1501.
    if (m_spill->Size() < need) m_spill->SetSize(need * 3 / 2);
    // A buffer the page does not own belongs to the memory page manager. It is let go without
    // being freed, and the page gets one of its own.
    if (!page.Buffer || !page.OwnsBuffer) {
      page.Buffer = nullptr;
      page.AllocBuffer();
    }
    page.PageNo = n;
    return;
  }
  m_memory->InternalAllocatePage(page);
  const std::int32_t no = page.PageNo;
  // The memory manager picks the number. Only a number at or past the limit widens the bitmap, and
  // that must happen before its bit is set below.
  if (no >= PageNoLimit) {
    PageNoLimit = no + 1;
    m_allocated.SetSize(PageNoLimit);
  }
  m_allocated.SetBit(no, true);
  PageCount += 1;
}

// Freeing a page that is not allocated does nothing, so a repeated free cannot lower PageCount
// twice.
void TVFSTemporaryPageManager::InternalFreePage(std::int32_t page_no) {
  if (!IsAllocated(page_no)) return;
  PageCount -= 1;
  m_allocated.SetBit(page_no, false);
  // A spilled page's area is abandoned; its number never comes back.
  if (KeepInMemory || page_no < MaxMemoryPages) m_memory->InternalFreePage(page_no);
}

// Finds the page by its number alone. With MaxMemoryPages at 26214, page 26213 comes from memory
// and page 26214 from file offset 4096 * 26214 = 107372544. The area below that offset is not used
// by spilled pages. An unallocated number raises before either store is touched.
bool TVFSTemporaryPageManager::InternalReadPage(TVFSPage& page) {
  if (!IsAllocated(page.PageNo)) Raise(10396, "Page allocation not released");
  if (KeepInMemory || page.PageNo < MaxMemoryPages) return m_memory->InternalReadPage(page);
  if (!page.Buffer || !page.OwnsBuffer) {
    page.Buffer = nullptr;
    page.AllocBuffer();
  }
  if (!m_spill) Raise(30482, "Invalid pointer");
  SetStreamPosition(*m_spill, 10396, kPage * page.PageNo);
  LoadDataFromStream(page.Buffer, static_cast<std::int32_t>(kPage), *m_spill, 10396);
  return true;
}

void TVFSTemporaryPageManager::InternalWritePage(TVFSPage& page) {
  if (!IsAllocated(page.PageNo)) Raise(10397, "Page allocation not released");
  if (KeepInMemory || page.PageNo < MaxMemoryPages) {
    m_memory->InternalWritePage(page);
    return;
  }
  // Only the file branch gets here, with a buffer that must hold a whole page, as kPage bytes are
  // written whatever the page contains.
  ensure_spill();
  SetStreamPosition(*m_spill, 10397, kPage * page.PageNo);
  SaveDataToStream(page.Buffer, static_cast<std::int32_t>(kPage), *m_spill, 10397);
}

// --- record manager -------------------------------------------------------------------------

TVFSTemporaryRecordManager::TVFSTemporaryRecordManager(std::int32_t record_size, std::int32_t write_buffer_size,
                                                       std::int32_t growth_step, bool keep_in_memory)
    : WriteBufferSize(write_buffer_size == 0 ? 1 : write_buffer_size),
      MaxMemoryRecords(0),
      GrowthStep(growth_step > 0 ? growth_step : 1),
      KeepInMemory(keep_in_memory) {
  // Zero has its own message; a negative size or write buffer length is refused next, before
  // either can reach the budget or the allocation below.
  if (record_size == 0) Raise(10124, "Invalid record size = 0");
  if (record_size < 0 || WriteBufferSize < 0) RaiseFmt(10124, "Invalid record size = %d", record_size);
  RecordCount = 0;
  RecordSize = record_size;
  MaxMemoryRecords = TemporaryMemoryBudget(record_size);
  // Raises the shift while twice the current block would still fit in 1 MiB, so that a block holds
  // a power of two of records. With 100-byte records 8192 of them take 819200 bytes and 16384
  // would take 1638400, so the shift ends at 13. Records over 512 KiB do not raise it at all.
  while (m_chunk_shift < 30 && (std::int64_t{2} << m_chunk_shift) * record_size <= (std::int64_t{1} << 20))
    ++m_chunk_shift;
  m_write_buffer =
      static_cast<unsigned char*>(MemoryManager().GetMem(static_cast<std::int64_t>(WriteBufferSize) * RecordSize));
}

// Errors are swallowed because an exception leaving a destructor would end the process.
TVFSTemporaryRecordManager::~TVFSTemporaryRecordManager() {
  try {
    EmptyTable(kSystemSession);
    MemoryManager().FreeAndNillMem(m_write_buffer);
  } catch (...) {
  }
}

// Drops the blocks and the spill file together with the counts, so the next insert starts again at
// id 0. The write buffer stays allocated for reuse; zeroing BufferedCount is what discards the
// record it may hold.
void TVFSTemporaryRecordManager::EmptyTable(std::int32_t /*session*/) {
  RecordCount = 0;
  BufferedCount = 0;
  MemoryRecordCount = 0;
  MemoryCapacity = 0;
  for (unsigned char*& chunk : m_chunks) MemoryManager().FreeAndNillMem(chunk);
  m_chunks.clear();
  m_spill.reset();
}

// Appends the record and gives out its index as the id. Failures, exceptions included, come back
// as false, and RecordCount goes up only at the end, so a record that could not be stored is not
// counted. Memory is filled completely before the first record goes to the file, which is why an
// index alone tells where a record lies.
bool TVFSTemporaryRecordManager::InsertRecord(std::int32_t /*session*/, const void* record_buffer,
                                              TVFSRecordID& record_id) {
  try {
    if (RecordCount >= (std::int64_t{1} << 48)) return false;
    bool to_memory = MemoryRecordCount < MemoryCapacity;
    if (!to_memory && (KeepInMemory || MemoryCapacity < MaxMemoryRecords)) {
      // The last block grows (the first by at least a growth step, and half
      // again once it is large) until it holds a whole block's records; then
      // a new whole block follows. Nothing stored is ever copied again.
      const std::int64_t per = std::int64_t{1} << m_chunk_shift;
      const auto blocks = static_cast<std::int64_t>(m_chunks.size());
      // Without a block, in_last is set to a whole block so that the code below starts a new one
      // instead of growing one that does not exist.
      const std::int64_t in_last = blocks == 0 ? per : MemoryCapacity - (blocks - 1) * per;
      const bool grow_last = in_last < per;
      const std::int64_t start = grow_last ? (blocks - 1) * per : blocks * per;
      std::int64_t room = per;
      // With 8192 records to a block and a growth step of 1000, the first block gets room for
      // 1000, 2000, 3000, 4500, 6750 and then 8192 records, where the minimum cuts 10125 down. The
      // second block is allocated at its full 8192 at once.
      if (grow_last) room = std::min(per, in_last + std::max<std::int64_t>(GrowthStep, in_last / 2));
      else if (blocks == 0) room = std::min<std::int64_t>(per, GrowthStep);
      std::int64_t capacity = start + room;
      // The last block may end up shorter than a whole one. MemoryCapacity then equals
      // MaxMemoryRecords, and later inserts go to the file.
      if (!KeepInMemory) capacity = std::min<std::int64_t>(capacity, MaxMemoryRecords);
      // MemoryCapacity is a 32-bit count, so a larger capacity is refused before the cast below.
      if (capacity > kInt32Max) return false;
      room = capacity - start;
      if (grow_last) {
        void* block = m_chunks.back();
        MemoryManager().ReallocMem(block, false, room * RecordSize);
        // The block may have moved, so the new pointer must replace the old one.
        m_chunks.back() = static_cast<unsigned char*>(block);
      } else {
        // Reserving first means push_back cannot fail for lack of room after GetMem has succeeded,
        // which would leak the new block.
        m_chunks.reserve(m_chunks.size() + 1);
        m_chunks.push_back(static_cast<unsigned char*>(MemoryManager().GetMem(room * RecordSize)));
      }
      MemoryCapacity = static_cast<std::int32_t>(capacity);
      to_memory = true;
    }
    if (to_memory) {
      // In this branch RecordCount equals MemoryRecordCount, since no record has gone to the file
      // yet.
      std::memcpy(memory_record(RecordCount), record_buffer, static_cast<std::size_t>(RecordSize));
      MemoryRecordCount += 1;
    } else {
      if (!m_spill) m_spill = std::make_unique<TVFSFileStream>();
      // The write buffer never holds more than the record inserted last.
      FlushWriteBuffer();
      std::memcpy(m_write_buffer + static_cast<std::int64_t>(BufferedCount) * RecordSize, record_buffer,
                  static_cast<std::size_t>(RecordSize));
      BufferedCount += 1;
    }
    record_id = IdOf(RecordCount);
    RecordCount += 1;
    return true;
  } catch (...) {
    return false;
  }
}

// Writes the buffered records to their place in the file. RecordCount must already include them
// and must not yet include a record being inserted. With MaxMemoryRecords 1000, RecordCount 1003,
// one buffered record and 100-byte records, the offset is (1003 - 1000 - 1) * 100 = 200, the place
// of index 1002.
void TVFSTemporaryRecordManager::FlushWriteBuffer() {
  if (BufferedCount <= 0) return;
  if (BufferedCount > WriteBufferSize)
    RaiseFmt(10126, "Invalid record count = %d. Limit is %d", BufferedCount, WriteBufferSize);
  const std::int64_t want = (RecordCount - MaxMemoryRecords - BufferedCount) * RecordSize;
  const std::int64_t before = m_spill->Position();
  if (m_spill->Seek(want, soBeginning) != want)
    RaiseFmt(10128, "Cannot set stream position to %d. Position = %d, Size = %d", want, before, m_spill->Size());
  const std::int32_t bytes = BufferedCount * RecordSize;
  if (m_spill->Write(m_write_buffer, bytes) != bytes) Raise(10125, "Error writing to stream");
  // Cleared only after a complete write, so a failed one leaves the records in the buffer and a
  // later flush writes them to the same offset.
  BufferedCount = 0;
}

void TVFSTemporaryRecordManager::ReadRecordAt(void* buffer, std::int64_t index) {
  if (KeepInMemory || index < MaxMemoryRecords) {
    // A negative index also lands in this branch, being below the limit, and is refused here.
    if (index < 0 || index >= MemoryRecordCount || m_chunks.empty()) Raise(10127, "Error retrieving record");
    std::memcpy(buffer, memory_record(index), static_cast<std::size_t>(RecordSize));
    return;
  }
  if (!m_spill) Raise(10127, "Error retrieving record");
  // The wanted record may still be only in the write buffer. The flush moves the stream, so it has
  // to come before the seek.
  FlushWriteBuffer();
  const std::int64_t want = (index - MaxMemoryRecords) * RecordSize;
  const std::int64_t before = m_spill->Position();
  if (m_spill->Seek(want, soBeginning) != want)
    RaiseFmt(10129, "Cannot set stream position to %d. Position = %d, Size = %d", want, before, m_spill->Size());
  const std::int32_t got = m_spill->Read(buffer, RecordSize);
  if (got != RecordSize)
    RaiseFmt(10130, "Cannot read from stream. Position = %d, Stream size = %d, Block size = %d, Bytes Read = %d", want,
             m_spill->Size(), RecordSize, got);
}

// Moves from the id in info according to Mode and reports the outcome in Result. In a table of
// three records, grmNext from BeforeFirst gives ids 0, 1 and 2 and then grEOF, with RecordID still
// at 2. Reaching an end sets neither BeforeFirst nor AfterLast here. An empty table answers grEOF
// in every mode, grmPrior included.
void TVFSTemporaryRecordManager::GetRecord(std::int32_t /*session*/, TVFSNavigationInfo& info) {
  std::int64_t n = IdValue(info.RecordID);
  if (RecordCount == 0) {
    info.Result = grEOF;
    return;
  }
  if (info.BeforeFirst) {
    if (info.Mode == grmNext) {
      n = 0;
      info.Result = grOK;
      info.BeforeFirst = false;
    } else {
      info.Result = info.Mode == grmPrior ? grBOF : grNotFound;
    }
  } else if (info.AfterLast) {
    if (info.Mode == grmPrior) {
      n = RecordCount - 1;
      info.Result = grOK;
      info.AfterLast = false;
    } else {
      info.Result = info.Mode == grmNext ? grEOF : grNotFound;
    }
  } else if (info.Mode == grmNext) {
    // An id past the end also counts as being at the end.
    if (n >= RecordCount - 1) info.Result = grEOF;
    else {
      n += 1;
      info.Result = grOK;
    }
  } else if (info.Mode == grmPrior) {
    if (n == 0) info.Result = grBOF;
    else {
      // An id past the end steps back to the last record.
      n = std::min(n - 1, RecordCount - 1);
      info.Result = grOK;
    }
  } else if (info.Mode == grmCurrent) {
    info.Result = n >= RecordCount ? grNotFound : grOK;
  } else {
    info.Result = grNotFound;
  }
  if (info.Result != grOK) return;
  // Without a buffer only the position moves. The id is stored after the read, so a read that
  // raises leaves the old id in info.
  if (info.RecordBuffer) ReadRecordAt(info.RecordBuffer, n);
  info.RecordID = IdOf(n);
}

int TVFSTemporaryRecordManager::CompareRecordIDs(const TVFSRecordID& a, const TVFSRecordID& b) {
  const std::int64_t x = IdValue(a), y = IdValue(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

// Record numbers start at 1, so id 0 gives 1; an id at or past the count gives -1.
std::int64_t TVFSTemporaryRecordManager::RecordIDToRecordNo(std::int32_t /*session*/, const TVFSRecordID& record_id) {
  const std::int64_t v = IdValue(record_id);
  return v < RecordCount ? v + 1 : -1;
}

// --- table data -----------------------------------------------------------------------------

TVFSTemporaryTableData::TVFSTemporaryTableData(TVFSDatabaseData& database_data, std::int32_t write_buffer_size,
                                               std::int32_t growth_step)
    : TVFSTableData(database_data), WriteBufferSize(write_buffer_size), GrowthStep(growth_step) {}

// Runs under the database data's lock and swallows errors from emptying and dropping indexes, so
// that the managers below are released in order in either case.
TVFSTemporaryTableData::~TVFSTemporaryTableData() {
  TVFSDatabaseDataLock lock(DatabaseData);
  try {
    EmptyTable(nullptr);
    DropAllIndexes(nullptr);
    if (m_pages) m_pages->CommitSession(kSystemSession);
  } catch (...) {
  }
  // The managers reach the pages: they go first.
  RecordManager.reset();
  IndexManager.reset();
  // PageManager only points at the object m_pages owns, so it is cleared before that object goes.
  PageManager = nullptr;
  m_pages.reset();
}

// The record size is fixed when the manager is built, so this must follow the field definitions.
void TVFSTemporaryTableData::CreateRecordManager() {
  RecordManager.reset();
  RecordManager = std::make_unique<TVFSTemporaryRecordManager>(GetMemoryRecordSize(), WriteBufferSize, GrowthStep,
                                                               KeepTemporaryDataInMemory);
}

void TVFSTemporaryTableData::SetFieldDefs(sql::TVFSFieldDefs& defs) {
  FieldManager = std::make_unique<TVFSBaseFieldManager>(this);
  TVFSTableData::SetFieldDefs(defs);
}

void TVFSTemporaryTableData::SetIndexDefs(sql::TVFSIndexDefs& defs) {
  // The table's own page manager also serves its temporary indexes.
  IndexManager = std::make_unique<TVFSBaseIndexManager>(*this, PageManager);
  TVFSTableData::SetIndexDefs(defs);
}

void TVFSTemporaryTableData::SetConstraintDefs(sql::TVFSConstraintDefs& defs) {
  ConstraintManager = std::make_unique<TVFSBaseConstraintManager>(*this);
  TVFSTableData::SetConstraintDefs(defs);
}

void TVFSTemporaryTableData::CreateTable(TVFSCursor& cursor, const sql::TVFSFieldDefs& fields,
                                         const sql::TVFSIndexDefs& indexes,
                                         const sql::TVFSConstraintDefs& constraints) {
  TVFSTableDataLock lock(*this);
  // Refused before anything is replaced, so a call without fields leaves the present table as it
  // was.
  if (fields.GetCount() == 0) Raise(10132, "Error creating table - no fields were specified");
  TableName = ansi_to_wide(cursor.TableName);
  // This one flag decides for pages, records and BLOBs alike whether they may use files, so it is
  // set before any of their stores is made.
  KeepTemporaryDataInMemory = cursor.DisableTempFiles;
  // Whatever reached the old pages goes before them.
  RecordManager.reset();
  IndexManager.reset();
  BlobStream.reset();
  PageManager = nullptr;
  m_pages = std::make_unique<TVFSTemporaryPageManager>(KeepTemporaryDataInMemory);
  // SetIndexDefs hands this pointer to the new index manager, so it must be in place before the
  // definitions are set.
  PageManager = m_pages.get();
  SetDefinitions(fields, indexes, constraints);
  CreateRecordManager();
  PrepareCursor(cursor);
  // Needs the field manager, as a stream is made only for tables with BLOB fields.
  CreateBlobStream();
  IndexManager->BuildAllIndexes(&cursor);
  // Inside a transaction the pages are left uncommitted here.
  if (!CursorInTransaction(cursor)) m_pages->CommitSession(CursorSessionID(&cursor));
}

void TVFSTemporaryTableData::DropTable(TVFSCursor* cursor, bool force) {
  // The database data's lock, not the table's: the table goes below while held.
  TVFSDatabaseDataLock lock(DatabaseData);
  TVFSTableData::DropTable(cursor, force);
  // A forced drop with cursors still attached keeps the object alive, because they refer to it.
  if (force && !Cursors.empty()) return;
  // No member may be touched from here on, and the caller's pointer to the table is no longer
  // valid.
  delete this;
}

// Clears BLOBs, records and pages under one table lock. BLOB offsets kept in older record buffers
// no longer name an entry afterwards.
void TVFSTemporaryTableData::EmptyTable(TVFSCursor* /*cursor*/) {
  TVFSTableDataLock lock(*this);
  FreeBlobStream();
  TVFSTableData::EmptyTable(nullptr);
  if (RecordManager) RecordManager->EmptyTable(kSystemSession);
  if (m_pages) m_pages->CommitSession(kSystemSession);
}

void TVFSTemporaryTableData::AttachCursor(TVFSCursor& cursor) {
  TVFSTableDataLock lock(*this);
  TableName = ansi_to_wide(cursor.TableName);
  TVFSTableData::AttachCursor(cursor);
}

void TVFSTemporaryTableData::CreateIndex(sql::TVFSIndexDef& def, TVFSCursor* cursor) {
  TVFSTableDataLock lock(*this);
  TVFSTableData::CreateIndex(def, cursor);
  // Without a cursor there is no transaction to wait for, so the index pages are committed at
  // once; within a transaction that is left for later.
  if (m_pages && (!cursor || !CursorInTransaction(*cursor))) m_pages->CommitSession(CursorSessionID(cursor));
}

void TVFSTemporaryTableData::DropIndex(std::int32_t index_id, TVFSCursor* cursor) {
  TVFSTableDataLock lock(*this);
  TVFSTableData::DropIndex(index_id, cursor);
  if (m_pages && (!cursor || !CursorInTransaction(*cursor))) m_pages->CommitSession(CursorSessionID(cursor));
}

std::int64_t TVFSTemporaryTableData::GetBitmapSize(std::int32_t /*session*/) {
  return RecordManager ? RecordManager->RecordCount : 0;
}

std::int64_t TVFSTemporaryTableData::RecordIDToBitIndex(const TVFSRecordID& id) {
  return TVFSTemporaryRecordManager::IdValue(id);
}

void TVFSTemporaryTableData::BitIndexToRecordID(TVFSRecordID& id, std::int64_t bit) {
  id = TVFSTemporaryRecordManager::IdOf(bit);
}

bool TVFSTemporaryTableData::IncludeAllRecords(TVFSRecordBitmap& bitmap, bool forward, TVFSRecordID& last) {
  if (!RecordManager) return false;
  // Bit i is record i: every bit up to the count names a record.
  bitmap.SetSize(RecordManager->RecordCount);
  bitmap.IncludeAll();
  // The last record a scan in the given direction reaches: with five records, id 4 going forward
  // and id 0 going backward.
  last = TVFSTemporaryRecordManager::IdOf(forward ? RecordManager->RecordCount - 1 : 0);
  return true;
}

// --- BLOB fields ------------------------------------------------------------------------------

void TVFSTemporaryTableData::CreateBlobStream() {
  // A table without BLOB fields keeps a null stream, which the BLOB methods that need one report
  // as an error.
  if (!FieldManager || !FieldManager->HasBlobFields()) return;
  BlobStream.reset();
  if (KeepTemporaryDataInMemory) BlobStream = std::make_unique<TVFSMemoryStream>(nullptr, 1048576);
  else BlobStream = std::make_unique<TVFSTemporaryStream>(false);
}

TVFSStream* TVFSTemporaryTableData::blob_stream() {
  // An emptied table takes BLOBs again: its stream is made when next needed.
  if (!BlobStream) CreateBlobStream();
  return BlobStream.get();
}

// Reads the header of the entry at position and leaves the stream at the first byte of its image,
// where GetBlobData goes on reading. Header and image must both fit: in a stream of 1000 bytes an
// entry at 600 may take at most 400. The check subtracts from the size instead of adding to
// DataSize, so a huge DataSize cannot overflow it.
TVFSBlobDataInfo TVFSTemporaryTableData::read_entry(std::int64_t position, std::int32_t position_code,
                                                    std::int32_t read_code) {
  TVFSStream& s = *BlobStream;
  const std::int64_t size = s.Size();
  // A position equal to the size passes here, but the header read then comes up short and raises
  // read_code.
  if (position < 0 || position > size)
    RaiseFmt(position_code, "Cannot set stream position to %d. Position = %d, Size = %d", position, s.Position(), size);
  SetStreamPosition(s, position_code, position);
  unsigned char header[TVFSBlobDataInfo::kSize];
  const std::int32_t got = s.Read(header, TVFSBlobDataInfo::kSize);
  if (got != TVFSBlobDataInfo::kSize)
    RaiseFmt(read_code, "Cannot read from stream. Position = %d, Stream size = %d, Block size = %d, Bytes Read = %d",
             position, size, TVFSBlobDataInfo::kSize, got);
  const TVFSBlobDataInfo info = TVFSBlobDataInfo::Unpack(header);
  // A record buffer's offset is not trusted to name an entry: the header
  // must describe an image that lies inside the stream.
  if (info.BlockCount < 0 || info.UncompressedSize < 0 || info.DataSize < 0 ||
      info.DataSize > size - position - TVFSBlobDataInfo::kSize)
    RaiseFmt(read_code, "Cannot read from stream. Position = %d, Stream size = %d, Block size = %d, Bytes Read = %d",
             position, size, info.DataSize, 0);
  return info;
}

// Writes only the header, at the end of the stream, and returns its offset. The caller must write
// exactly DataSize bytes next, before anything else moves the stream. Existing entries are not
// overwritten: a changed BLOB gets a new entry, and the old one takes up space until the stream is
// freed.
std::int64_t TVFSTemporaryTableData::append_entry(const TVFSBlobDataInfo& info, std::int32_t end_code,
                                                  std::int32_t write_code) {
  TVFSStream& s = *BlobStream;
  SetStreamPosition(s, end_code, s.Size());
  const std::int64_t p = s.Position();
  unsigned char header[TVFSBlobDataInfo::kSize];
  info.Pack(header);
  const std::int32_t wrote = s.Write(header, TVFSBlobDataInfo::kSize);
  if (wrote != TVFSBlobDataInfo::kSize)
    RaiseFmt(write_code, "Cannot write to stream. Position = %d, Stream size = %d, Block size = %d, Bytes Write = %d",
             p, s.Size(), TVFSBlobDataInfo::kSize, wrote);
  return p;
}

void TVFSTemporaryTableData::WriteBlobStream(TVFSCursor& cursor, std::int32_t field_no, sql::TStream& stream) {
  TVFSTableDataLock lock(*this);
  if (!blob_stream()) Raise(10144, "Nil pointer occured");
  // A stream of another type raises std::bad_cast here.
  auto& blob = dynamic_cast<TVFSLocalBLOBStream&>(stream);
  // An unmodified BLOB keeps its offset and null bit, so nothing is appended.
  if (!blob.Modified) return;
  if (!cursor.RecordBuffer) Raise(10144, "Nil pointer occured");
  // An empty BLOB is stored as null, without an entry in the stream.
  if (blob.Size() == 0) {
    sql::SetBufferBit(true, field_no, cursor.RecordBuffer);
    return;
  }
  TVFSBlobDataInfo info;
  info.BlockCount = static_cast<std::int32_t>(blob.Compressed().Descriptor().BlockCount);
  info.UncompressedSize = blob.Compressed().Descriptor().UncompressedSize;
  info.DataSize = blob.Underlying().Size();
  const std::int64_t p = append_entry(info, 10422, 10145);
  blob.Underlying().SaveToStream(*BlobStream);
  // The record takes the new offset only once the image has been saved. If saving raises, it still
  // refers to its former entry.
  core::store_le<std::int64_t>(static_cast<unsigned char*>(cursor.RecordBuffer) +
      FieldManager->FieldDefs.GetItem(field_no)->MemoryOffset, p);
  sql::SetBufferBit(false, field_no, cursor.RecordBuffer);
}

// Gives the caller a private copy of the stored image to work on; changes reach the table only
// through WriteBlobStream. The caller owns the returned stream.
sql::TStream* TVFSTemporaryTableData::OpenBlobStream(TVFSCursor& cursor, bool inserting, std::int32_t mode,
                                                    std::int32_t field_no) {
  TVFSTableDataLock lock(*this);
  if (!blob_stream()) Raise(10140, "Nil pointer occured");
  const auto& f = *FieldManager->FieldDefs.GetItem(field_no);
  TVFSBLOBDescriptor d;
  d.BlockSize = f.BlobBlockSize;
  d.CompressionAlgorithm = f.BlobCompressionAlgorithm;
  d.CompressionMode = f.BlobCompressionMode;
  d.StartPosition = 0;
  auto inner = std::make_unique<TVFSTemporaryStream>(KeepTemporaryDataInMemory);
  void* buffer = cursor.RecordBuffer;
  // A null field has no entry to load, so it opens as a new BLOB, as does a missing record buffer.
  const bool is_new = inserting || mode == bomWrite || !buffer || sql::GetBufferBit(field_no, buffer);
  if (!is_new) {
    const std::int64_t p = core::load_le<std::int64_t>(static_cast<const unsigned char*>(buffer) + f.MemoryOffset);
    const TVFSBlobDataInfo info = read_entry(p, 10141, 10142);
    inner->LoadFromStream(*BlobStream, info.DataSize, p + TVFSBlobDataInfo::kSize);
    d.BlockCount = info.BlockCount;
    d.UncompressedSize = info.UncompressedSize;
  }
  auto compressed = std::make_unique<TVFSCompressedBLOBStream>(*inner, is_new, d);
  // The compressed stream refers to the inner one. Moving the unique_ptr does not move the stream
  // itself, so that reference stays good.
  return new TVFSLocalBLOBStream(std::move(compressed), std::move(inner), field_no, static_cast<std::uint8_t>(mode),
                                 &cursor);
}

// Copies the stored image, still in its stored form, into a block the caller releases with
// FreeBlobData. A null field gives null data and an empty info.
void TVFSTemporaryTableData::GetBlobData(TVFSCursor& /*cursor*/, std::int32_t field_no, const void*& data,
                                         TVFSBlobDataInfo& info, void* record_buffer) {
  TVFSTableDataLock lock(*this);
  data = nullptr;
  info = {};
  if (!record_buffer || sql::GetBufferBit(field_no, record_buffer)) return;
  if (!BlobStream) Raise(10509, "Nil pointer occured");
  const std::int64_t p =
      core::load_le<std::int64_t>(static_cast<const unsigned char*>(record_buffer) +
          FieldManager->FieldDefs.GetItem(field_no)->MemoryOffset);
  info = read_entry(p, 10509, 10510);
  // Data stays null here although info has been filled in.
  if (info.DataSize == 0) return;
  void* block = MemoryManager().GetMem(info.DataSize);
  try {
    std::int64_t done = 0;
    while (done < info.DataSize) {
      // Stream calls take 32-bit lengths, so large images go in steps of at most 1 GiB: 2.5 GiB
      // takes three, the last of half a GiB.
      const auto want = static_cast<std::int32_t>(std::min<std::int64_t>(info.DataSize - done, 1 << 30));
      LoadDataFromStream(static_cast<unsigned char*>(block) + done, want, *BlobStream, 10510);
      done += want;
    }
  } catch (...) {
    // The caller has not been given the block yet, so a failed read has to free it here.
    MemoryManager().FreeAndNillMem(block);
    throw;
  }
  data = block;
}

void TVFSTemporaryTableData::SetBlobData(TVFSCursor& /*cursor*/, std::int32_t field_no, const void* data,
                                         const TVFSBlobDataInfo& info, void* record_buffer) {
  TVFSTableDataLock lock(*this);
  if (!blob_stream()) Raise(10506, "Nil pointer occured");
  if (!record_buffer) Raise(10506, "Nil pointer occured");
  if (info.UncompressedSize == 0) {
    sql::SetBufferBit(true, field_no, record_buffer);
    return;
  }
  // Checked before the header is appended, so a bad size or a missing image adds nothing to the
  // stream.
  if (info.DataSize < 0 || (info.DataSize > 0 && !data))
    RaiseFmt(10508, "Cannot write to stream. Position = %d, Stream size = %d, Block size = %d, Bytes Write = %d",
             BlobStream->Size(), BlobStream->Size(), info.DataSize, 0);
  const std::int64_t p = append_entry(info, 10507, 10508);
  std::int64_t done = 0;
  while (done < info.DataSize) {
    const auto want = static_cast<std::int32_t>(std::min<std::int64_t>(info.DataSize - done, 1 << 30));
    SaveDataToStream(static_cast<const unsigned char*>(data) + done, want, *BlobStream, 10508);
    done += want;
  }
  // Stored after the whole image has been written, so a failed write leaves the record's offset
  // and null bit as they were.
  core::store_le<std::int64_t>(static_cast<unsigned char*>(record_buffer) +
      FieldManager->FieldDefs.GetItem(field_no)->MemoryOffset, p);
  sql::SetBufferBit(false, field_no, record_buffer);
}

// The pointer is passed by value, so the caller's own copy is not cleared.
void TVFSTemporaryTableData::FreeBlobData(TVFSCursor& /*cursor*/, std::int32_t /*field_no*/, void* data) {
  if (data) MemoryManager().FreeAndNillMem(data);
}

// --- records ------------------------------------------------------------------------------------

bool TVFSTemporaryTableData::InsertRecord(TVFSCursor& cursor) { return DoInsertRecord(cursor, 10134, 10135); }

// Record number 5 becomes id 4, and numbers below 2 become id 0. There is no upper check: for a
// number past the end, GetRecord with grmCurrent answers grNotFound.
void TVFSTemporaryTableData::GotoRecordNumber(TVFSCursor& cursor, std::int64_t rec_no) {
  if (!RecordManager) Raise(10136, "Nil pointer occured");
  cursor.CurrentRecordID = TVFSTemporaryRecordManager::IdOf(rec_no < 2 ? 0 : rec_no - 1);
}

std::int64_t TVFSTemporaryTableData::GetRecordNumber(TVFSCursor& cursor) {
  if (!RecordManager) Raise(10137, "Nil pointer occured");
  return TVFSTemporaryRecordManager::IdValue(cursor.CurrentRecordID) + 1;
}

std::int64_t TVFSTemporaryTableData::GetRecordCount(TVFSCursor* /*cursor*/) {
  if (!RecordManager) Raise(10133, "Nil pointer occured");
  return RecordManager->RecordCount;
}

// --- database data -------------------------------------------------------------------------------

TVFSTemporaryDatabaseData::TVFSTemporaryDatabaseData() { DatabaseName = u"TEMP"; }

// Each table's destructor takes this same lock again, so it has to be recursive. The loop relies
// on a deleted table leaving Tables.
TVFSTemporaryDatabaseData::~TVFSTemporaryDatabaseData() {
  TVFSDatabaseDataLock lock(*this);
  while (!Tables.empty()) delete Tables.front();
}

TVFSTableData* TVFSTemporaryDatabaseData::CreateTableData(TVFSCursor& cursor) {
  TVFSDatabaseDataLock lock(*this);
  // The write buffer holds 10 records and the first memory block at most 1000. Tables keeps a
  // plain pointer, so the table lives until DropTable or this object's destructor deletes it.
  auto* t = new TVFSTemporaryTableData(*this, 10, 1000);
  t->TableName = ansi_to_wide(cursor.TableName);
  Tables.push_back(t);
  return t;
}

std::int32_t TVFSTemporaryDatabaseData::GetNextObjectID() {
  TVFSDatabaseDataLock lock(*this);
  // Incremented before it is returned, under the lock, so two threads cannot get the same id.
  return ++LastObjectID;
}

}  // namespace nelvo::vfs
