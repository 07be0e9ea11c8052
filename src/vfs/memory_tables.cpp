/*
 * Keeps whole tables in process memory. Index pages, records and BLOB values each have their own
 * store: pages are buffers found by page number, records lie in one growing array with a bitmap of
 * deleted slots, and BLOB values are reference-counted blocks that a record names by an 8-byte
 * handle. The table data joins them: it sets the field layout, builds the record manager from it,
 * then the indexes. A BLOB block is written first with no references and is counted only when a
 * record holding its handle is stored.
 */
#include "vfs/memory_tables.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/bytes.h"
#include "sqlbase/excepts.h"
#include "sqlbase/memory.h"
#include "sqlbase/types.h"
#include "vfs/blob_stream.h"
#include "vfs/local_blob_stream.h"
#include "vfs/streams.h"

namespace nelvo::vfs {

using sql::MemoryManager;
using sql::Raise;
using sql::RaiseFmt;
using sql::TVFSCursor;

// --- page manager ------------------------------------------------------------------------

TVFSMemoryPageManager::TVFSMemoryPageManager() : TVFSPageManager(kPageSize, 0) {}

TVFSMemoryPageManager::~TVFSMemoryPageManager() {
  // Pages still cached point at our buffers without owning them; they go
  // with the base. Ours go here.
  free_pages();
}

// Frees only the buffers. The allocation bits and counters still describe them, so a caller that
// goes on using the manager has to set those as well, as LoadFromStream does.
void TVFSMemoryPageManager::free_pages() {
  for (auto*& p : m_pages) MemoryManager().FreeAndNillMem(p);
  m_pages.clear();
}

bool TVFSMemoryPageManager::IsAllocated(std::int32_t page_no) const {
  return page_no >= 0 && page_no < m_allocated.Size() && m_allocated.GetBit(page_no);
}

// Takes the lowest free page number, and grows only when no bit is clear. With 10 pages all in use
// LastPageNo is 9, so the new number is 10, which reaches PageCapacity and adds GrowthStep to it;
// an empty manager starts at page 0.
void TVFSMemoryPageManager::InternalAllocatePage(TVFSPage& page) {
  std::int32_t no = -1;
  if (!m_allocated.FindFirstBit(false, no)) {
    no = PageCapacity > 0 ? LastPageNo + 1 : 0;
    if (no >= PageCapacity) {
      PageCapacity += GrowthStep;
      m_allocated.SetSize(PageCapacity);
    }
  }
  PageCount += 1;
  if (no < PageCount - 1 && m_allocated.GetBit(no)) {
    PageCount -= 1;
    Raise(20037, "Page allocation not released");
  }
  m_allocated.SetBit(no, true);
  if (static_cast<std::size_t>(no) >= m_pages.size()) {
    // Buffers are added at least 50 at a time, independently of PageCapacity: page 0 in an empty
    // list makes 50, page 50 then makes 100. Buffers already handed out stay where they are, since
    // the vector holds only pointers to them.
    const std::size_t want = std::max<std::size_t>(static_cast<std::size_t>(no) + 1, m_pages.size() + 50);
    while (m_pages.size() < want)
      m_pages.push_back(static_cast<unsigned char*>(MemoryManager().AllocMem(kPageSize)));
  }
  LastPageNo = std::max(LastPageNo, no);
  page.FreeBuffer();
  page.PageNo = no;
  page.Buffer = m_pages[static_cast<std::size_t>(no)];
  // The page works directly on the stored buffer, so changes reach the store as they are made, and
  // the page must not free it.
  page.OwnsBuffer = false;
}

// Freeing a page that is not allocated does nothing. The buffer stays in m_pages with its old
// bytes and serves the next page given this number.
void TVFSMemoryPageManager::InternalFreePage(std::int32_t page_no) {
  if (!IsAllocated(page_no)) return;
  PageCount -= 1;
  m_allocated.SetBit(page_no, false);
}

bool TVFSMemoryPageManager::InternalReadPage(TVFSPage& page) {
  if (!IsAllocated(page.PageNo)) Raise(10392, "Page allocation not released");
  page.FreeBuffer();
  page.Buffer = m_pages[static_cast<std::size_t>(page.PageNo)];
  page.OwnsBuffer = false;
  return true;
}

void TVFSMemoryPageManager::InternalWritePage(TVFSPage& page) {
  if (!IsAllocated(page.PageNo)) Raise(10393, "Page allocation not released");
  unsigned char* stored = m_pages[static_cast<std::size_t>(page.PageNo)];
  // Only a page that brought a buffer of its own needs copying; one set up by InternalAllocatePage
  // or InternalReadPage already shares the stored bytes.
  if (page.OwnsBuffer && page.Buffer && page.Buffer != stored) std::memcpy(stored, page.Buffer, kPageSize);
}

// The order of the fields is the format LoadFromStream reads back: six numbers, the allocation
// bits, then one buffer for each page of the capacity.
void TVFSMemoryPageManager::SaveToStream(sql::TStream& stream) const {
  unsigned char b[4];
  core::store_le<std::int32_t>(b, PageCapacity);
  SaveDataToStream(b, 4, stream, 10362);
  core::store_le<std::int32_t>(b, LastPageNo);
  SaveDataToStream(b, 4, stream, 10363);
  core::store_le<std::int32_t>(b, GrowthStep);
  SaveDataToStream(b, 4, stream, 10364);
  const std::uint16_t size = PageSize(), header = HeaderSize();
  SaveDataToStream(&size, 2, stream, 10365);
  SaveDataToStream(&header, 2, stream, 10366);
  core::store_le<std::int32_t>(b, PageCount);
  SaveDataToStream(b, 4, stream, 10367);
  m_allocated.SaveToStream(stream);
  // Stands in for pages within the capacity that have no buffer yet. They must be written too, as
  // the loader reads exactly PageCapacity pages.
  static const unsigned char zero[kPageSize] = {};
  for (std::int32_t i = 0; i < PageCapacity; ++i) {
    const unsigned char* p =
        static_cast<std::size_t>(i) < m_pages.size() ? m_pages[static_cast<std::size_t>(i)] : zero;
    SaveDataToStream(p, kPageSize, stream, 10368);
  }
}

// Reads and checks everything into locals first, so a stream that fails a check or ends early
// leaves the manager's pages and counters as they were.
void TVFSMemoryPageManager::LoadFromStream(sql::TStream& stream) {
  unsigned char b[4];
  LoadDataFromStream(b, 4, stream, 10369);
  const std::int32_t capacity = core::load_le<std::int32_t>(b);
  LoadDataFromStream(b, 4, stream, 10370);
  const std::int32_t last = core::load_le<std::int32_t>(b);
  LoadDataFromStream(b, 4, stream, 10371);
  const std::int32_t growth = core::load_le<std::int32_t>(b);
  std::uint16_t size = 0, header = 0;
  LoadDataFromStream(&size, 2, stream, 10372);
  LoadDataFromStream(&header, 2, stream, 10373);
  LoadDataFromStream(b, 4, stream, 10374);
  const std::int32_t count = core::load_le<std::int32_t>(b);
  // Every count is checked against what the stream can hold before anything
  // is allocated: a damaged stream must not make us reserve gigabytes.
  const std::int64_t left = stream.Size() - stream.Position();
  if (capacity < 0 || static_cast<std::int64_t>(capacity) * kPageSize > left)
    RaiseFmt(10369, "Invalid page capacity %d", capacity);
  if (last < 0 || (capacity > 0 && last >= capacity) || (capacity == 0 && last != 0))
    RaiseFmt(10370, "Invalid last page number %d", last);
  if (growth < 1) RaiseFmt(10371, "Invalid growth step %d", growth);
  if (size != kPageSize) RaiseFmt(10372, "Invalid page size %d", size);
  if (header != 0) RaiseFmt(10373, "Invalid page header size %d", header);
  if (count < 0 || count > capacity) RaiseFmt(10374, "Invalid page count %d", count);
  sql::TVFSBitsArray bits;
  bits.LoadFromStream(stream);
  if (bits.Size() != capacity || bits.SetCount() != count)
    RaiseFmt(10374, "Invalid page allocation bits (%d of %d)", bits.SetCount(), bits.Size());
  std::vector<unsigned char*> pages;
  try {
    for (std::int32_t i = 0; i < capacity; ++i) {
      pages.push_back(static_cast<unsigned char*>(MemoryManager().AllocMem(kPageSize)));
      LoadDataFromStream(pages.back(), kPageSize, stream, 10375);
    }
  } catch (...) {
    for (auto*& p : pages) MemoryManager().FreeAndNillMem(p);
    throw;
  }
  free_pages();
  m_pages = std::move(pages);
  m_allocated.SetSize(capacity);
  for (std::int32_t i = 0; i < capacity; ++i) m_allocated.SetBit(i, bits.GetBit(i));
  PageCapacity = capacity;
  LastPageNo = last;
  GrowthStep = growth;
  PageCount = count;
}

// --- BLOB blocks --------------------------------------------------------------------------

TVFSMemoryBlobStore::~TVFSMemoryBlobStore() {
  for (auto& [h, b] : m_blocks) MemoryManager().FreeAndNillMem(b.memory);
}

// The allocation is a 12-byte header, block count in 4 bytes and uncompressed size in 8, followed
// by the image: a 100-byte image takes 112 bytes. The caller fills the image through the returned
// pointer. The block starts with no references, so until a record is stored with its handle, Drop
// can free it.
std::int64_t TVFSMemoryBlobStore::Add(std::int32_t block_count, std::int64_t uncompressed_size,
                                      std::int64_t image_size, unsigned char*& image) {
  auto* memory = static_cast<unsigned char*>(MemoryManager().GetMem(image_size + 12));
  core::store_le<std::int32_t>(memory, block_count);
  core::store_le<std::int64_t>(memory + 4, uncompressed_size);
  const std::int64_t handle = m_next++;
  m_blocks.emplace(handle, Block{memory, 0});
  image = memory + 12;
  return handle;
}

unsigned char* TVFSMemoryBlobStore::Find(std::int64_t handle) const {
  auto it = m_blocks.find(handle);
  return it == m_blocks.end() ? nullptr : it->second.memory;
}

std::int64_t TVFSMemoryBlobStore::ImageSize(std::int64_t handle) const {
  unsigned char* m = Find(handle);
  return m ? MemoryManager().GetMemSize(m) - 12 : 0;
}

std::int32_t TVFSMemoryBlobStore::References(std::int64_t handle) const {
  auto it = m_blocks.find(handle);
  return it == m_blocks.end() ? -1 : it->second.references;
}

void TVFSMemoryBlobStore::Retain(std::int64_t handle) {
  auto it = m_blocks.find(handle);
  if (it != m_blocks.end()) it->second.references += 1;
}

// Gives back one reference of a stored record and frees the block with the last one. A block at 2
// goes to 1 and stays; at 1 it is freed.
void TVFSMemoryBlobStore::Release(std::int64_t handle) {
  auto it = m_blocks.find(handle);
  if (it == m_blocks.end()) return;
  if (--it->second.references <= 0) free_block(handle);
}

// For a handle held by a record buffer alone, which was never counted: frees the block only when
// no stored record refers to it, and changes no count.
void TVFSMemoryBlobStore::Drop(std::int64_t handle) {
  auto it = m_blocks.find(handle);
  if (it != m_blocks.end() && it->second.references <= 0) free_block(handle);
}

void TVFSMemoryBlobStore::free_block(std::int64_t handle) {
  auto it = m_blocks.find(handle);
  MemoryManager().FreeAndNillMem(it->second.memory);
  m_blocks.erase(it);
}

// --- record manager -------------------------------------------------------------------------

TVFSMemoryRecordManager::TVFSMemoryRecordManager(std::int32_t record_size, std::int32_t growth_step,
                                                 TVFSMemoryBlobStore* blobs,
                                                 std::vector<std::pair<std::int32_t, std::int32_t>> blob_fields)
    : GrowthStep(growth_step > 0 ? growth_step : 1), m_blobs(blobs), m_blob_fields(std::move(blob_fields)) {
  if (record_size == 0) Raise(10011, "Invalid record size = 0");
  RecordSize = record_size;
  // A set bit marks a deleted slot, so each entry counts the clear bits of its byte: 0 gives 8, 5
  // (two bits set) gives 6, 255 gives 0.
  for (int v = 0; v < 256; ++v) m_live_bits[static_cast<std::size_t>(v)] = static_cast<std::uint8_t>(8 - __builtin_popcount(v));
}

// Emptying gives the BLOB references back, so the BLOB store must still be alive here.
TVFSMemoryRecordManager::~TVFSMemoryRecordManager() {
  try {
    EmptyTable(kSystemSession);
  } catch (...) {
  }
}

// Bits past LastRecordID carry no meaning, and the bitmap does not exist before the first insert,
// so the range tests have to pass before the bit is read.
bool TVFSMemoryRecordManager::SlotUsed(std::int64_t slot) const {
  if (slot < 0 || slot >= Capacity || RecordCount == 0) return false;
  if (slot < FirstRecordID || slot > LastRecordID) return false;
  return !(m_deleted[slot / 8] & (1u << (slot % 8)));
}

// A field whose NULL bit is set has no handle to look up. InsertRecord and UpdateRecord ask this
// before changing anything, since Retain silently skips an unknown handle.
bool TVFSMemoryRecordManager::blobs_live(const void* record) const {
  if (!m_blobs) return true;
  const auto* r = static_cast<const unsigned char*>(record);
  for (const auto& [bit, offset] : m_blob_fields)
    if (!sql::GetBufferBit(bit, r) && !m_blobs->Find(core::load_le<std::int64_t>(r + offset))) return false;
  return true;
}

void TVFSMemoryRecordManager::retain_blobs(const void* record) {
  if (!m_blobs) return;
  const auto* r = static_cast<const unsigned char*>(record);
  for (const auto& [bit, offset] : m_blob_fields)
    if (!sql::GetBufferBit(bit, r)) m_blobs->Retain(core::load_le<std::int64_t>(r + offset));
}

void TVFSMemoryRecordManager::release_blobs(const void* record) {
  if (!m_blobs) return;
  const auto* r = static_cast<const unsigned char*>(record);
  for (const auto& [bit, offset] : m_blob_fields)
    if (!sql::GetBufferBit(bit, r)) m_blobs->Release(core::load_le<std::int64_t>(r + offset));
}

// References are given back while the records can still be read, as the handles are in them; only
// then is the memory freed. The next insert starts again at slot 0.
void TVFSMemoryRecordManager::EmptyTable(std::int32_t /*session*/) {
  if (m_blobs && !m_blob_fields.empty() && RecordCount > 0)
    for (std::int64_t s = FirstRecordID; s <= LastRecordID; ++s)
      if (SlotUsed(s)) release_blobs(Slot(s));
  MemoryManager().FreeAndNillMem(m_records);
  MemoryManager().FreeAndNillMem(m_deleted);
  Capacity = 0;
  RecordCount = 0;
  FirstRecordID = LastRecordID = 0;
}

bool TVFSMemoryRecordManager::InsertRecord(std::int32_t /*session*/, const void* record_buffer,
                                           TVFSRecordID& record_id) {
  try {
    // A record naming a BLOB block that no longer exists is refused.
    if (!blobs_live(record_buffer)) return false;
    // Records are always appended. With slots 0 to 4 filled, deleting 2 leaves a gap that is not
    // refilled and the next record gets 5; deleting 4 lowers LastRecordID to 3, so 4 is used
    // again.
    const std::int64_t slot = RecordCount > 0 ? static_cast<std::int64_t>(LastRecordID) + 1 : 0;
    if (slot >= Capacity) {
      const std::int64_t capacity = static_cast<std::int64_t>(Capacity) + GrowthStep;
      if (capacity > std::numeric_limits<std::int32_t>::max()) return false;
      void* records = m_records;
      void* deleted = m_deleted;
      const std::int64_t record_bytes = capacity * RecordSize;
      // One bit a slot, rounded up to whole bytes: 1000 slots take 125 bytes.
      const std::int64_t bit_bytes = (capacity + 7) / 8;
      if (!records) records = MemoryManager().GetMem(record_bytes);
      else MemoryManager().ReallocMem(records, false, record_bytes);
      // Each pointer is stored as soon as its reallocation succeeds, since the old one may no
      // longer be valid then. Capacity follows last, so if the second allocation fails the manager
      // still counts on the smaller size only.
      m_records = static_cast<unsigned char*>(records);
      if (!deleted) deleted = MemoryManager().GetMem(bit_bytes);
      else MemoryManager().ReallocMem(deleted, false, bit_bytes);
      m_deleted = static_cast<unsigned char*>(deleted);
      Capacity = static_cast<std::int32_t>(capacity);
    }
    std::memcpy(m_records + slot * RecordSize, record_buffer, static_cast<std::size_t>(RecordSize));
    // Needed for a reused slot, whose bit is still set, and for a new one, whose bit has not been
    // given a value.
    m_deleted[slot / 8] = static_cast<unsigned char>(m_deleted[slot / 8] & ~(1u << (slot % 8)));
    retain_blobs(record_buffer);
    if (RecordCount == 0) FirstRecordID = LastRecordID = static_cast<std::int32_t>(slot);
    else {
      FirstRecordID = std::min<std::int32_t>(FirstRecordID, static_cast<std::int32_t>(slot));
      LastRecordID = std::max<std::int32_t>(LastRecordID, static_cast<std::int32_t>(slot));
    }
    RecordCount += 1;
    UpdateCounter += 1;
    record_id = {static_cast<std::int32_t>(slot), 0};
    return true;
  } catch (...) {
    return false;
  }
}

bool TVFSMemoryRecordManager::UpdateRecord(std::int32_t /*session*/, const void* record_buffer,
                                           const TVFSRecordID& record_id) {
  if (!SlotUsed(record_id.A)) return false;
  if (!blobs_live(record_buffer)) return false;
  unsigned char* slot = m_records + static_cast<std::int64_t>(record_id.A) * RecordSize;
  // The new blocks are counted before the old ones are let go: a field that
  // keeps its block never drops to zero on the way.
  retain_blobs(record_buffer);
  std::vector<unsigned char> old;
  // The stored record is about to be overwritten, and its old handles are needed afterwards to
  // release their blocks. Without BLOB fields the copy is skipped.
  if (m_blobs && !m_blob_fields.empty()) old.assign(slot, slot + RecordSize);
  std::memcpy(slot, record_buffer, static_cast<std::size_t>(RecordSize));
  if (!old.empty()) release_blobs(old.data());
  UpdateCounter += 1;
  return true;
}

bool TVFSMemoryRecordManager::DeleteRecord(std::int32_t /*session*/, const TVFSRecordID& record_id) {
  const std::int32_t slot = record_id.A;
  if (RecordCount == 0 || !SlotUsed(slot)) return false;
  release_blobs(Slot(slot));
  m_deleted[slot / 8] = static_cast<unsigned char>(m_deleted[slot / 8] | (1u << (slot % 8)));
  RecordCount -= 1;
  if (RecordCount > 0) {
    if (slot == FirstRecordID) {
      // The search needs no bound: a live record remains, and it lies above the first. With 0, 3
      // and 4 live, deleting 0 passes over 1 and 2 and stops at 3.
      std::int32_t s = slot + 1;
      while (m_deleted[s / 8] & (1u << (s % 8))) ++s;
      FirstRecordID = s;
    }
    if (slot == LastRecordID) {
      std::int32_t s = slot - 1;
      while (m_deleted[s / 8] & (1u << (s % 8))) --s;
      LastRecordID = s;
    }
  } else {
    FirstRecordID = LastRecordID = 0;
  }
  // From here on a record's number can no longer be taken from its slot alone.
  NoDeletions = false;
  UpdateCounter += 1;
  return true;
}

// BeforeFirst and AfterLast stand for positions outside the records: from BeforeFirst only a step
// forward finds one, from AfterLast only a step back. They are cleared when such a step succeeds;
// running off an end sets Result but does not set them here. An empty table answers grEOF in every
// mode, grmPrior included.
void TVFSMemoryRecordManager::GetRecord(std::int32_t /*session*/, TVFSNavigationInfo& info) {
  std::int64_t slot = info.RecordID.A;
  if (RecordCount == 0) {
    info.Result = grEOF;
    return;
  }
  if (info.BeforeFirst) {
    if (info.Mode == grmNext) {
      slot = FirstRecordID;
      info.Result = grOK;
      info.BeforeFirst = false;
    } else {
      info.Result = info.Mode == grmPrior ? grBOF : grNotFound;
    }
  } else if (info.AfterLast) {
    if (info.Mode == grmPrior) {
      slot = LastRecordID;
      info.Result = grOK;
      info.AfterLast = false;
    } else {
      info.Result = info.Mode == grmNext ? grEOF : grNotFound;
    }
  } else if (info.Mode == grmCurrent) {
    info.Result = SlotUsed(slot) ? grOK : grNotFound;
  } else if (info.Mode == grmNext) {
    info.Result = grEOF;
    if (slot < static_cast<std::int64_t>(Capacity) - 1) {
      // The starting slot need not hold a record any more. With 2 and 5 live, a cursor left on
      // deleted slot 3 goes to 5 here and to 2 in the grmPrior branch.
      for (std::int64_t s = std::max<std::int64_t>(slot + 1, FirstRecordID); s <= LastRecordID; ++s)
        if (SlotUsed(s)) {
          slot = s;
          info.Result = grOK;
          break;
        }
    }
  } else if (info.Mode == grmPrior) {
    info.Result = grBOF;
    if (slot >= 1) {
      for (std::int64_t s = std::min<std::int64_t>(slot - 1, LastRecordID); s >= FirstRecordID; --s)
        if (SlotUsed(s)) {
          slot = s;
          info.Result = grOK;
          break;
        }
    }
  } else {
    info.Result = grNotFound;
  }
  // On any other result the record ID and the caller's buffer keep what they had. A null buffer is
  // allowed, for a move without reading.
  if (info.Result != grOK) return;
  info.RecordID = {static_cast<std::int32_t>(slot), 0};
  if (info.RecordBuffer) std::memcpy(info.RecordBuffer, Slot(slot), static_cast<std::size_t>(RecordSize));
}

int TVFSMemoryRecordManager::CompareRecordIDs(const TVFSRecordID& a, const TVFSRecordID& b) {
  return a.A == b.A ? 0 : (a.A > b.A ? 1 : -1);
}

std::int64_t TVFSMemoryRecordManager::RecordIDToRecordNo(std::int32_t /*session*/, const TVFSRecordID& record_id) {
  if (RecordCount == 0 || record_id.A < FirstRecordID || record_id.A > LastRecordID) return -1;
  if (RecordCount == 1) return 1;
  const double v = static_cast<double>(record_id.A - FirstRecordID) / static_cast<double>(RecordCount) *
                   static_cast<double>(LastRecordID - FirstRecordID);
  return static_cast<std::int64_t>(std::nearbyint(v)) + 1;  // the default rounding: half to even
}

// Finds the slot of the rec_no-th live record, counting from 1, or gives -1 when there is no such
// record. While nothing was ever deleted, record n is in slot n - 1.
std::int64_t TVFSMemoryRecordManager::RecordNoToSlot(std::int64_t rec_no) const {
  if (rec_no < 1 || rec_no > RecordCount) return -1;
  if (NoDeletions) return rec_no - 1;
  // Every slot up to the last record was used since the table was last
  // emptied, so its bit means something; bits above it do not.
  std::int64_t seen = 0;
  const std::int64_t last = LastRecordID;
  for (std::int64_t i = 0; i * 8 <= last; ++i) {
    // Whole bytes can be skipped only while all their slots lie at or below the last record. If
    // slots 0 and 2 are deleted, the first byte holds 6 records; asked for record 7, the loop
    // skips it with seen at 6 and finds the record in slot 8 if that is live. The byte that
    // contains the wanted record is walked slot by slot.
    if (i * 8 + 7 <= last) {
      const std::int64_t live = m_live_bits[m_deleted[i]];
      if (seen + live < rec_no) {
        seen += live;
        continue;
      }
    }
    for (std::int64_t s = i * 8; s < i * 8 + 8 && s <= last; ++s)
      if (SlotUsed(s) && ++seen == rec_no) return s;
  }
  return -1;
}

// Counts the live slots up to and including this one, the reverse of RecordNoToSlot. With slots 0
// to 9 filled and 0 and 2 deleted, slot 9 gets 6 from the first byte and 2 from slots 8 and 9, so
// it is record 8. A deleted slot gets the number of the live record before it.
std::int64_t TVFSMemoryRecordManager::SlotToRecordNo(std::int64_t slot) const {
  if (slot < 0 || slot >= Capacity) return -1;
  if (NoDeletions) return slot + 1;
  if (RecordCount == 0) return 0;
  const std::int64_t end = std::min<std::int64_t>(slot, LastRecordID);
  std::int64_t n = 0, s = 0;
  for (; s + 7 <= end; s += 8) n += m_live_bits[m_deleted[s / 8]];
  for (; s <= end; ++s)
    if (SlotUsed(s)) ++n;
  return n;
}

// --- table data -----------------------------------------------------------------------------

TVFSMemoryTableData::TVFSMemoryTableData(TVFSDatabaseData& database_data, std::int32_t growth_step)
    : TVFSTableData(database_data), GrowthStep(growth_step), m_pages(std::make_unique<TVFSMemoryPageManager>()) {
  PageManager = m_pages.get();
  KeepTemporaryDataInMemory = true;
}

TVFSMemoryTableData::~TVFSMemoryTableData() {
  TVFSDatabaseDataLock lock(DatabaseData);
  try {
    // Inside a destructor this call runs this class's version of EmptyTable, so the stored records
    // and their BLOB references are dealt with while the members they need still exist.
    EmptyTable(nullptr);
    DropAllIndexes(nullptr);
    m_pages->CommitSession(kSystemSession);
  } catch (...) {
  }
  // The managers reach the pages and BLOB blocks: they go before them.
  RecordManager.reset();
  IndexManager.reset();
  PageManager = nullptr;
}

void TVFSMemoryTableData::CreateRecordManager() {
  std::vector<std::pair<std::int32_t, std::int32_t>> blob_fields;
  // Each pair is the field's NULL bit, which is its number, and the offset of its handle in the
  // record. The offsets come from the field manager, so the definitions must be set first.
  for (std::int32_t i = 0; FieldManager && i < FieldManager->FieldDefs.GetCount(); ++i) {
    const auto* f = FieldManager->FieldDefs.GetItem(i);
    if (sql::IsBlobBaseType(f->BaseFieldType)) blob_fields.emplace_back(i, f->MemoryOffset);
  }
  // The old manager goes before the new one is made, and gives back the BLOB references of its
  // records on the way.
  RecordManager.reset();
  RecordManager = std::make_unique<TVFSMemoryRecordManager>(GetMemoryRecordSize(), GrowthStep, &m_blobs,
                                                            std::move(blob_fields));
}

void TVFSMemoryTableData::SetFieldDefs(sql::TVFSFieldDefs& defs) {
  FieldManager = std::make_unique<TVFSBaseFieldManager>(this);
  TVFSTableData::SetFieldDefs(defs);
}

void TVFSMemoryTableData::SetIndexDefs(sql::TVFSIndexDefs& defs) {
  IndexManager = std::make_unique<TVFSBaseIndexManager>(*this, PageManager);
  TVFSTableData::SetIndexDefs(defs);
}

void TVFSMemoryTableData::SetConstraintDefs(sql::TVFSConstraintDefs& defs) {
  for (std::int32_t i = 0; i < defs.GetCount(); ++i) {
    switch (defs.GetItem(i)->ConstraintType) {
      case sql::ck::Primary: case sql::ck::Unique: case sql::ck::NotNull: case sql::ck::Check: break;
      default: Raise(30040, "Not implemented yet");
    }
  }
  ConstraintManager = std::make_unique<TVFSBaseConstraintManager>(*this);
  TVFSTableData::SetConstraintDefs(defs);
}

void TVFSMemoryTableData::CreateTable(TVFSCursor& cursor, const sql::TVFSFieldDefs& fields,
                                      const sql::TVFSIndexDefs& indexes, const sql::TVFSConstraintDefs& constraints) {
  TVFSTableDataLock lock(*this);
  if (fields.GetCount() == 0) Raise(10025, "Error creating table - no fields were specified");
  TableName = ansi_to_wide(cursor.TableName);
  SetDefinitions(fields, indexes, constraints);
  // The record size and BLOB offsets are taken from the definitions just set, and the indexes are
  // built last, over the finished record manager.
  CreateRecordManager();
  PrepareCursor(cursor);
  IndexManager->BuildAllIndexes(&cursor);
  if (!CursorInTransaction(cursor)) m_pages->CommitSession(CursorSessionID(&cursor));
}

void TVFSMemoryTableData::DropTable(TVFSCursor* cursor, bool force) {
  // The database data's lock, not the table's: the table goes below while held.
  TVFSDatabaseDataLock lock(DatabaseData);
  TVFSTableData::DropTable(cursor, force);
  // A forced drop with cursors still attached keeps this object for them. Otherwise it deletes
  // itself, and the caller must not use it again.
  if (force && !Cursors.empty()) return;
  delete this;
}

void TVFSMemoryTableData::EmptyTable(TVFSCursor* cursor) {
  TVFSTableDataLock lock(*this);
  TVFSTableData::EmptyTable(cursor);
  // The stored records give their BLOB blocks back as they go.
  if (RecordManager) RecordManager->EmptyTable(kSystemSession);
  // Records are freed at once, so the page changes are committed as well, even inside a
  // transaction. The cursor may be null, as when the destructor calls this.
  m_pages->CommitSession(kSystemSession);
  if (cursor) m_pages->CommitSession(CursorSessionID(cursor));
}

void TVFSMemoryTableData::AttachCursor(TVFSCursor& cursor) {
  TVFSTableDataLock lock(*this);
  TableName = ansi_to_wide(cursor.TableName);
  TVFSTableData::AttachCursor(cursor);
}

void TVFSMemoryTableData::DetachCursor(TVFSCursor& cursor) { TVFSTableData::DetachCursor(cursor); }

void TVFSMemoryTableData::CreateIndex(sql::TVFSIndexDef& def, TVFSCursor* cursor) {
  TVFSTableDataLock lock(*this);
  TVFSTableData::CreateIndex(def, cursor);
  if (!cursor || !CursorInTransaction(*cursor)) m_pages->CommitSession(CursorSessionID(cursor));
}

void TVFSMemoryTableData::DropIndex(std::int32_t index_id, TVFSCursor* cursor) {
  TVFSTableDataLock lock(*this);
  TVFSTableData::DropIndex(index_id, cursor);
  if (!cursor || !CursorInTransaction(*cursor)) m_pages->CommitSession(CursorSessionID(cursor));
}

std::int64_t TVFSMemoryTableData::GetBitmapSize(std::int32_t /*session*/) {
  return Records() ? Records()->Capacity : 0;
}

std::int64_t TVFSMemoryTableData::RecordIDToBitIndex(const TVFSRecordID& id) { return id.A; }

void TVFSMemoryTableData::BitIndexToRecordID(TVFSRecordID& id, std::int64_t bit) {
  id = {static_cast<std::int32_t>(bit & 0xFFFFFFFF), 0};
}

bool TVFSMemoryTableData::IncludeAllRecords(TVFSRecordBitmap& bitmap, bool forward, TVFSRecordID& last) {
  TVFSMemoryRecordManager* rm = Records();
  if (!rm) return false;
  // Slots without a record keep their bits clear: the bitmap spans the
  // capacity, not the records.
  bitmap.SetSize(rm->Capacity);
  if (rm->RecordCount > 0)
    for (std::int64_t s = rm->FirstRecordID; s <= rm->LastRecordID; ++s)
      if (rm->SlotUsed(s)) bitmap.Include({static_cast<std::int32_t>(s), 0});
  // The ID where a scan in the given direction ends; 0 for an empty table either way.
  last = {forward ? rm->LastRecordID : rm->FirstRecordID, 0};
  return true;
}

// --- BLOB fields ------------------------------------------------------------------------------

std::int64_t TVFSMemoryTableData::blob_handle(const void* record_buffer, std::int32_t field_no) const {
  return core::load_le<std::int64_t>(static_cast<const unsigned char*>(record_buffer) +
      FieldManager->FieldDefs.GetItem(field_no)->MemoryOffset);
}

// Keeps the handle and the NULL bit in step: handle 0 means NULL and sets the bit, so the store
// must never give 0 to a block.
void TVFSMemoryTableData::set_blob_handle(void* record_buffer, std::int32_t field_no, std::int64_t handle) {
  core::store_le<std::int64_t>(static_cast<unsigned char*>(record_buffer) +
      FieldManager->FieldDefs.GetItem(field_no)->MemoryOffset, handle);
  sql::SetBufferBit(handle == 0, field_no, record_buffer);
}

sql::TStream* TVFSMemoryTableData::OpenBlobStream(TVFSCursor& cursor, bool inserting, std::int32_t mode,
                                                 std::int32_t field_no) {
  TVFSTableDataLock lock(*this);
  const auto& f = *FieldManager->FieldDefs.GetItem(field_no);
  if (f.BlobBlockSize == 0) Raise(10420, "Stream block size = 0 is not allowed");
  TVFSBLOBDescriptor d;
  d.BlockSize = f.BlobBlockSize;
  d.CompressionAlgorithm = f.BlobCompressionAlgorithm;
  d.CompressionMode = f.BlobCompressionMode;
  d.StartPosition = 0;
  auto inner = std::make_unique<TVFSTemporaryStream>(KeepTemporaryDataInMemory);
  void* buffer = cursor.RecordBuffer;
  // These cases start from an empty stream: there is no old value to read, or bomWrite replaces
  // it. Otherwise the block is copied, so work on the stream leaves the stored value alone until
  // WriteBlobStream.
  bool is_new = inserting || mode == bomWrite || !buffer || sql::GetBufferBit(field_no, buffer);
  if (!is_new) {
    const std::int64_t handle = blob_handle(buffer, field_no);
    const unsigned char* block = m_blobs.Find(handle);
    if (!block) Raise(10112, "Nil pointer occured");
    d.BlockCount = core::load_le<std::int32_t>(block);
    d.UncompressedSize = core::load_le<std::int64_t>(block + 4);
    std::int64_t left = m_blobs.ImageSize(handle);
    const unsigned char* p = block + 12;
    while (left > 0) {
      // Lengths passed on are 32-bit, so a 3 GiB image goes over as three pieces of 1 GiB.
      const auto n = static_cast<std::int32_t>(std::min<std::int64_t>(left, 1 << 30));
      SaveDataToStream(p, n, *inner, 10117);
      p += n;
      left -= n;
    }
    inner->Seek(0, soBeginning);
  }
  auto compressed = std::make_unique<TVFSCompressedBLOBStream>(*inner, is_new, d);
  return new TVFSLocalBLOBStream(std::move(compressed), std::move(inner), field_no, static_cast<std::uint8_t>(mode),
                                 &cursor);
}

void TVFSMemoryTableData::WriteBlobStream(TVFSCursor& cursor, std::int32_t field_no, sql::TStream& stream) {
  TVFSTableDataLock lock(*this);
  auto& blob = dynamic_cast<TVFSLocalBLOBStream&>(stream);
  if (!blob.Modified) return;
  void* buffer = cursor.RecordBuffer;
  if (!buffer) Raise(10118, "Nil pointer occured");
  // An empty value is stored as NULL. The handle is set again because FreeBlobCache returns early
  // for a field that is NULL already.
  if (blob.Size() == 0) {
    FreeBlobCache(buffer, field_no);
    set_blob_handle(buffer, field_no, 0);
    return;
  }
  TVFSStream& under = blob.Underlying();
  const std::int64_t size = under.Size();
  const TVFSBLOBDescriptor& d = blob.Compressed().Descriptor();
  unsigned char* image = nullptr;
  // The new block is filled before the old one is dropped: if reading fails, it is freed and the
  // buffer keeps its previous value.
  const std::int64_t handle = m_blobs.Add(static_cast<std::int32_t>(d.BlockCount), d.UncompressedSize, size, image);
  try {
    const std::int64_t saved = under.Position();
    under.Seek(0, soBeginning);
    std::int64_t done = 0;
    while (done < size) {
      const auto want = static_cast<std::int32_t>(std::min<std::int64_t>(size - done, 1 << 30));
      const std::int32_t got = under.Read(image + done, want);
      if (got != want)
        RaiseFmt(10117, "Cannot read from stream. Position = %d, Stream size = %d, Block size = %d, Bytes Read = %d",
                 0, size, size, done + got);
      done += got;
    }
    under.Seek(saved, soBeginning);
  } catch (...) {
    m_blobs.Drop(handle);
    throw;
  }
  // The buffer's previous block goes only when no stored record holds it.
  FreeBlobCache(buffer, field_no);
  set_blob_handle(buffer, field_no, handle);
}

// Lets go of the handle in a record buffer and makes the field NULL there. A block that a stored
// record still counts survives, so an edit can discard its own value without harming the row.
void TVFSMemoryTableData::FreeBlobCache(void* record_buffer, std::int32_t field_no) {
  TVFSTableDataLock lock(*this);
  if (!record_buffer || !FieldManager || !FieldManager->HasBlobFields()) return;
  if (sql::GetBufferBit(field_no, record_buffer)) return;
  const std::int64_t handle = blob_handle(record_buffer, field_no);
  if (!m_blobs.Find(handle)) Raise(10118, "Nil pointer occured");
  m_blobs.Drop(handle);
  set_blob_handle(record_buffer, field_no, 0);
}

// Hands out a copy of the image, which the caller gives back through FreeBlobData. A NULL field,
// like a null buffer, leaves data null and info empty; an image of 0 bytes also leaves data null,
// though its block count and size are filled in.
void TVFSMemoryTableData::GetBlobData(TVFSCursor& /*cursor*/, std::int32_t field_no, const void*& data,
                                      TVFSBlobDataInfo& info, void* record_buffer) {
  TVFSTableDataLock lock(*this);
  data = nullptr;
  info = {};
  if (!record_buffer || sql::GetBufferBit(field_no, record_buffer)) return;
  const std::int64_t handle = blob_handle(record_buffer, field_no);
  const unsigned char* block = m_blobs.Find(handle);
  if (!block) Raise(10511, "Nil pointer occured");
  info.BlockCount = core::load_le<std::int32_t>(block);
  info.UncompressedSize = core::load_le<std::int64_t>(block + 4);
  info.DataSize = m_blobs.ImageSize(handle);
  if (info.DataSize > 0) {
    void* copy = MemoryManager().GetMem(info.DataSize);
    std::memcpy(copy, block + 12, static_cast<std::size_t>(info.DataSize));
    data = copy;
  }
}

void TVFSMemoryTableData::SetBlobData(TVFSCursor& /*cursor*/, std::int32_t field_no, const void* data,
                                      const TVFSBlobDataInfo& info, void* record_buffer) {
  TVFSTableDataLock lock(*this);
  if (!record_buffer) Raise(10118, "Nil pointer occured");
  if (info.DataSize <= 0) {
    FreeBlobCache(record_buffer, field_no);
    set_blob_handle(record_buffer, field_no, 0);
    return;
  }
  unsigned char* image = nullptr;
  // Added with no references, like a block from WriteBlobStream; it is counted when the record is
  // inserted or updated. Until then a FreeBlobCache on this buffer frees it.
  const std::int64_t handle = m_blobs.Add(info.BlockCount, info.UncompressedSize, info.DataSize, image);
  std::memcpy(image, data, static_cast<std::size_t>(info.DataSize));
  FreeBlobCache(record_buffer, field_no);
  set_blob_handle(record_buffer, field_no, handle);
}

void TVFSMemoryTableData::FreeBlobData(TVFSCursor& /*cursor*/, std::int32_t /*field_no*/, void* data) {
  if (data) MemoryManager().FreeAndNillMem(data);
}

// --- records ------------------------------------------------------------------------------------

bool TVFSMemoryTableData::InsertRecord(TVFSCursor& cursor) { return DoInsertRecord(cursor, 10010, 10018); }
bool TVFSMemoryTableData::UpdateRecord(TVFSCursor& cursor) { return DoUpdateRecord(cursor, 10014, 10017); }
bool TVFSMemoryTableData::DeleteRecord(TVFSCursor& cursor) { return DoDeleteRecord(cursor, 10013, 10013); }

void TVFSMemoryTableData::GotoRecordNumber(TVFSCursor& cursor, std::int64_t rec_no) {
  TVFSTableDataLock lock(*this);
  if (!Records()) Raise(10074, "Nil pointer occured");
  const std::int64_t slot = Records()->RecordNoToSlot(rec_no);
  // A number without a record leaves the cursor where it was.
  if (slot >= 0) cursor.CurrentRecordID = {static_cast<std::int32_t>(slot), 0};
}

std::int64_t TVFSMemoryTableData::GetRecordNumber(TVFSCursor& cursor) {
  TVFSTableDataLock lock(*this);
  if (!Records()) Raise(10033, "Nil pointer occured");
  return Records()->SlotToRecordNo(cursor.CurrentRecordID.A);
}

std::int64_t TVFSMemoryTableData::GetRecordCount(TVFSCursor* /*cursor*/) {
  TVFSTableDataLock lock(*this);
  if (!RecordManager) Raise(10009, "Nil pointer occured");
  return RecordManager->RecordCount;
}

std::int64_t TVFSMemoryTableData::GetLastAutoincValue(std::int32_t field_no, sql::TVFSBaseSession* session) {
  return FieldManager ? FieldManager->GetLastAutoincValue(session, field_no) : 0;
}

// --- database data -------------------------------------------------------------------------------

TVFSMemoryDatabaseData::TVFSMemoryDatabaseData() { DatabaseName = u"MEMORY"; }

// The loop ends only if deleting a table data also takes it out of Tables.
TVFSMemoryDatabaseData::~TVFSMemoryDatabaseData() {
  // Every table goes with the process, whoever still has it open.
  TVFSDatabaseDataLock lock(*this);
  while (!Tables.empty()) delete Tables.front();
}

void TVFSMemoryDatabaseData::ConnectSession(sql::TVFSBaseSession& session) {
  session.SessionID = 0;
  TVFSDatabaseData::ConnectSession(session);
}

TVFSTableData* TVFSMemoryDatabaseData::CreateTableData(TVFSCursor& cursor) {
  TVFSDatabaseDataLock lock(*this);
  auto* t = new TVFSMemoryTableData(*this, 1000);
  t->TableName = ansi_to_wide(cursor.TableName);
  Tables.push_back(t);
  return t;
}

// Counts up only, so an ID is not used again after its object is gone.
std::int32_t TVFSMemoryDatabaseData::GetNextObjectID() {
  TVFSDatabaseDataLock lock(*this);
  return ++m_last_id;
}

}  // namespace nelvo::vfs
