/*
 * Keeps the BLOB values of table records on database pages and caches them in memory for the
 * record buffers that refer to them. A BLOB field in a buffer holds a page number, a slot id and a
 * cache handle. Reading turns the id into a cached item, while a new value waits in a modified
 * item until a flush writes it to pages. A small value shares its page with others, chosen through
 * an index of used space; a larger one gets pages of its own and a list of their numbers. Flush
 * before saving the record, because flushing changes the id in the buffer.
 */
#include "vfs/blob_pages.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <set>

#include "core/bytes.h"
#include "sqlbase/containers.h"
#include "sqlbase/excepts.h"
#include "sqlbase/memory.h"
#include "vfs/file_format.h"
#include "vfs/record_pages.h"

namespace nelvo::vfs {

using sql::MemoryManager;
using sql::Raise;
using sql::RaiseFmt;

namespace {


// Ends the checks in ReadPageList: head is the first page of the value and what names the check
// that failed. It does not return, so the lines after a check can rely on its condition.
[[noreturn]] void bad_list(std::int32_t head, const char* what) {
  RaiseFmt(20178, "Invalid blob page list. Possible data corruption. PageNo=%d (%s)", head, what);
}

}  // namespace

// --- stored forms --------------------------------------------------------------------

void TVFSBlobHeader::Pack(void* bytes) const {
  // The fields follow each other without padding, 2 + 4 + 8 + 8 = 22 bytes in little-endian order.
  // This is the stored form, so moving a field makes existing pages unreadable.
  auto* p = static_cast<unsigned char*>(bytes);
  core::store_le(p, SlotID);
  core::store_le(p + 2, BlockCount);
  core::store_le(p + 6, StoredSize);
  core::store_le(p + 14, UncompressedSize);
}

// Takes the bytes as they come, negative or huge sizes included. StoredSize has to be
// range-checked before it is used as a length, as scan and ReadPageList do.
TVFSBlobHeader TVFSBlobHeader::Unpack(const void* bytes) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  return {core::load_le<std::uint16_t>(p), core::load_le<std::int32_t>(p + 2),
      core::load_le<std::int64_t>(p + 6), core::load_le<std::int64_t>(p + 14)};
}

// Ten packed bytes: page, offset, entry count. Offset has 16 bits, so a list must begin within the
// first 65536 bytes of the page data.
void TVFSBlobPageListRef::Pack(void* bytes) const {
  auto* p = static_cast<unsigned char*>(bytes);
  core::store_le(p, FirstPage);
  core::store_le(p + 4, Offset);
  core::store_le(p + 6, Entries);
}

TVFSBlobPageListRef TVFSBlobPageListRef::Unpack(const void* bytes) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  return {core::load_le<std::int32_t>(p), core::load_le<std::uint16_t>(p + 4), core::load_le<std::int32_t>(p + 6)};
}

// --- cache ---------------------------------------------------------------------------

std::int64_t TVFSBlobCacheItem::DataSize() const { return Data ? MemoryManager().GetMemSize(Data) : 0; }

// Clears the pointer too, so a second call does nothing. The counts and the Modified flag keep
// their values.
void TVFSBlobCacheItem::FreeData() {
  if (Data) MemoryManager().FreeAndNillMem(Data);
  Data = nullptr;
}

TVFSBlobCache::~TVFSBlobCache() {
  for (auto& s : m_slots)
    if (s.item) s.item->FreeData();
}

// The handle carries index + 1 in its low kIndexBits bits and the slot's generation above them.
// Neither part can be 0, so a handle of 0 in a record buffer means that nothing is cached. For
// example, slot 4 in its second use gives generation 2 and a low part of 5.
std::uint32_t TVFSBlobCache::Add(const void* buffer, std::int32_t field_no) {
  std::uint32_t index;
  if (!m_free.empty()) {
    index = m_free.back();
    m_free.pop_back();
  } else {
    // The low part has to hold index + 1, so this is the largest number of slots whose handles
    // still fit.
    if (m_slots.size() >= (1u << kIndexBits) - 1) Raise(30004, "Out of memory");
    m_slots.emplace_back();
    index = static_cast<std::uint32_t>(m_slots.size() - 1);
  }
  Slot& s = m_slots[index];
  s.item = std::make_unique<TVFSBlobCacheItem>();
  s.buffer = buffer;
  s.field_no = field_no;
  // The generation outlives the item, so a handle kept from the slot's earlier use no longer
  // matches. It wraps within the bits left above the index, and 0 is skipped.
  s.generation = (s.generation + 1) & ((1u << (32 - kIndexBits)) - 1);
  if (s.generation == 0) s.generation = 1;
  ++m_live;
  return (s.generation << kIndexBits) | (index + 1);
}

// Buffer address and field number must match as well as the generation. A record buffer copied
// byte for byte carries the same handle, but looking it up with the copy's address finds nothing,
// so two buffers never share an item.
TVFSBlobCacheItem* TVFSBlobCache::Find(std::uint32_t handle, const void* buffer, std::int32_t field_no) {
  const std::uint32_t index = handle & ((1u << kIndexBits) - 1);
  if (index == 0 || index > m_slots.size()) return nullptr;
  Slot& s = m_slots[index - 1];
  if (!s.item || s.generation != handle >> kIndexBits || s.buffer != buffer || s.field_no != field_no)
    return nullptr;
  return s.item.get();
}

void TVFSBlobCache::Remove(std::uint32_t handle) {
  const std::uint32_t index = handle & ((1u << kIndexBits) - 1);
  if (index == 0 || index > m_slots.size()) return;
  Slot& s = m_slots[index - 1];
  // A stale handle is ignored, so removing the same item twice cannot free the slot's next user.
  if (!s.item || s.generation != handle >> kIndexBits) return;
  free_slot(index - 1);
}

// Goes by buffer address instead of by handle, so it also finds items whose handle in the buffer
// has been overwritten. The scan stops early once no live item is left.
std::int32_t TVFSBlobCache::Release(const void* buffer, bool modified_too) {
  std::int32_t released = 0;
  for (std::uint32_t i = 0; i < m_slots.size() && m_live > 0; ++i) {
    const Slot& s = m_slots[i];
    if (!s.item || s.buffer != buffer || (s.item->Modified && !modified_too)) continue;
    free_slot(i);
    ++released;
  }
  return released;
}

// The slot must be occupied. Its generation is left alone, because Add counts on from it.
void TVFSBlobCache::free_slot(std::uint32_t index) {
  Slot& s = m_slots[index];
  s.item->FreeData();
  s.item.reset();
  s.buffer = nullptr;
  m_free.push_back(index);
  --m_live;
}

// --- TVFSSmallBlobPage -----------------------------------------------------------------

TVFSSmallBlobPage::TVFSSmallBlobPage(TVFSPage& page)
    : m_page(page), m_data(page.GetData()), m_size(page.GetDataSize()) {
  scan();
}

// Entries have no directory on the page: each header gives the distance to the next, starting
// behind the 2-byte count. With values of 10 and 30 bytes and 22-byte headers, the offsets become
// 2, 34 and 86.
void TVFSSmallBlobPage::scan() {
  m_offsets.clear();
  const std::int32_t count = core::load_le<std::uint16_t>(m_data);
  std::int64_t at = 2;
  for (std::int32_t n = 0; n < count; ++n) {
    m_offsets.push_back(static_cast<std::int32_t>(at));
    // The header must fit before it is read. Setting the position one past the page data makes the
    // check behind the loop raise the error.
    if (at + TVFSBlobHeader::kSize > m_size) {
      at = m_size + 1;
      break;
    }
    const std::int64_t stored = TVFSBlobHeader::Unpack(m_data + at).StoredSize;
    if (stored < 0 || stored > m_size) {
      at = m_size + 1;
      break;
    }
    at += TVFSBlobHeader::kSize + stored;
  }
  if (at > m_size)
    RaiseFmt(20173, "Invalid blob page. Possible data corruption. PageNo=%d, BlobCount=%d", m_page.PageNo, count);
  // One offset more than there are values: the last is the first unused byte. AddBlob writes
  // there, and DeleteBlob uses it as the end of the last value.
  m_offsets.push_back(static_cast<std::int32_t>(at));
}

std::uint16_t TVFSSmallBlobPage::GetBlobCount() const { return core::load_le<std::uint16_t>(m_data); }

// Also the place where AddBlob and DeleteBlob get their page marked dirty, so the call must stay
// in both.
void TVFSSmallBlobPage::SetBlobCount(std::uint16_t n) {
  core::store_le(m_data, n);
  m_page.Dirty = true;
}

// Returns the position on the page, which changes when an earlier value is deleted, while the slot
// id stays with the value.
std::int32_t TVFSSmallBlobPage::Find(std::uint16_t slot_id) const {
  for (std::int32_t n = 0; n < GetBlobCount(); ++n)
    if (core::load_le<std::uint16_t>(m_data + GetEntry(n)) == slot_id) return n;
  return -1;
}

// Searches upwards from start and begins again at the head of taken after each change, since the
// list is not sorted. Starting at 254 with 254 taken, it tries 255, skips it and returns 256 if
// that is free.
std::uint16_t NextBlobSlotID(std::uint16_t start, const std::vector<std::uint16_t>& taken) {
  std::uint32_t candidate = start;
  for (bool again = true; again;) {
    again = false;
    // 255 is what older files may also use for a large value's id.
    if (candidate == 255) {
      candidate = 256;
      again = true;
    }
    for (const std::uint16_t id : taken)
      if (id == candidate) {
        // Wraps to 0 after 0xFFFE, so 0xFFFF is reached only when it is passed in as start, and is
        // then refused.
        candidate = candidate == 0xFFFE ? 0 : candidate + 1;
        again = true;
        break;
      }
  }
  if (candidate == 0xFFFF) Raise(20172, "Invalid blob field ID");
  return static_cast<std::uint16_t>(candidate);
}

std::uint16_t TVFSSmallBlobPage::NewSlotID() const {
  std::vector<std::uint16_t> taken;
  for (std::int32_t n = 0; n < GetBlobCount(); ++n) taken.push_back(core::load_le<std::uint16_t>(m_data + GetEntry(n)));
  return NextBlobSlotID(GetBlobCount(), taken);
}

// Appends behind the last value, so present values do not move. The caller picks a page with
// enough room; the size check here comes before any byte is changed.
TVFSBlobID TVFSSmallBlobPage::AddBlob(const TVFSBlobCacheItem& item) {
  const std::int32_t count = GetBlobCount();
  const std::int64_t stored = item.DataSize();
  const std::int32_t at = GetEntry(count);
  if (at + TVFSBlobHeader::kSize + stored > m_size) Raise(20173, "Invalid blob page. Possible data corruption.");
  TVFSBlobHeader h{NewSlotID(), item.BlockCount, stored, item.UncompressedSize};
  h.Pack(m_data + at);
  if (stored > 0) std::memcpy(m_data + at + TVFSBlobHeader::kSize, item.Data, static_cast<std::size_t>(stored));
  SetBlobCount(static_cast<std::uint16_t>(count + 1));
  // The offsets still describe the page before the append, so they are rebuilt before the next
  // lookup.
  scan();
  return {m_page.PageNo, static_cast<std::int16_t>(h.SlotID)};
}

// Closes the gap by moving everything behind the value down. With offsets 2, 34 and 86, deleting
// the first value moves the bytes from 34 on to 2 and returns 32, header included. The other
// values keep their slot ids, so references to them stay valid.
std::int32_t TVFSSmallBlobPage::DeleteBlob(const TVFSBlobID& id) {
  const std::int32_t n = Find(static_cast<std::uint16_t>(id.SlotID));
  if (n < 0) Raise(20171, "Cannot find blob field");
  const std::int32_t from = GetEntry(n + 1), to = GetEntry(n);
  const std::int32_t freed = from - to;
  std::memmove(m_data + to, m_data + from, static_cast<std::size_t>(m_size - from));
  // Clears the tail that the move left behind, which would otherwise repeat old bytes.
  std::memset(m_data + m_size - freed, 0, static_cast<std::size_t>(freed));
  SetBlobCount(static_cast<std::uint16_t>(GetBlobCount() - 1));
  scan();
  return freed;
}

// The item is emptied first, so a false result leaves no earlier value in it. A value without
// stored bytes returns true with Data null.
bool TVFSSmallBlobPage::ReadBlob(const TVFSBlobID& id, TVFSBlobCacheItem& item) const {
  item.FreeData();
  item.BlockCount = 0;
  item.UncompressedSize = 0;
  const std::int32_t n = Find(static_cast<std::uint16_t>(id.SlotID));
  if (n < 0) return false;
  const TVFSBlobHeader h = TVFSBlobHeader::Unpack(m_data + GetEntry(n));
  item.BlockCount = h.BlockCount;
  item.UncompressedSize = h.UncompressedSize;
  if (h.StoredSize > 0) {
    // Allocated at exactly the stored length, because DataSize later asks the memory manager for
    // the size of this block.
    item.Data = MemoryManager().GetMem(h.StoredSize);
    std::memcpy(item.Data, m_data + GetEntryData(n), static_cast<std::size_t>(h.StoredSize));
  }
  return true;
}

// --- TVFSDiskBlobManager -------------------------------------------------------------------

TVFSDiskBlobManager::TVFSDiskBlobManager(TVFSPageManager& page_manager, TVFSBaseRecordManager& record_manager,
                                         TVFSBaseFieldManager& field_manager)
    : m_pm(page_manager), m_records(record_manager), m_fields(field_manager), m_index(page_manager) {}

namespace {
// Counts over all managers in the process. Relaxed order is enough, since no other data is
// published through it.
std::atomic<std::int64_t> g_unreleased_at_close{0};
}

TVFSDiskBlobManager::~TVFSDiskBlobManager() {
  // The manager goes with its table's close, inside unique_ptr resets and
  // other destructors: a throw here would end the process. The cache frees
  // what is left with itself.
  const std::int32_t left = m_cache.Count();
  if (left == 0) return;
  g_unreleased_at_close.fetch_add(left, std::memory_order_relaxed);
  std::fprintf(stderr, "vfs: error 20150 Blob cache not released: %d cached BLOB values freed with the table\n",
               static_cast<int>(left));
}

std::int64_t TVFSDiskBlobManager::UnreleasedAtClose() { return g_unreleased_at_close.load(std::memory_order_relaxed); }

const sql::TVFSFieldDef& TVFSDiskBlobManager::field(std::int32_t field_no) const {
  if (field_no < 0 || field_no >= m_fields.FieldDefs.GetCount())
    RaiseFmt(10000, "Invalid field number %d", field_no);
  return *m_fields.FieldDefs.GetItem(field_no);
}

bool TVFSDiskBlobManager::field_is_null(const void* buffer, std::int32_t field_no) const {
  return sql::GetBufferBit(field_no, buffer);
}

// The field's bytes in the buffer are page number at 0, slot id at 4 and cache handle at 6. item
// becomes null when the handle is 0, stale or belongs to another buffer or field.
void TVFSDiskBlobManager::GetBlobRef(const void* buffer, std::int32_t field_no, TVFSBlobID& id,
                                     TVFSBlobCacheItem*& item) {
  const auto* p = static_cast<const unsigned char*>(buffer) + field(field_no).MemoryOffset;
  id.PageNo = core::load_le<std::int32_t>(p);
  id.SlotID = core::load_le<std::int16_t>(p + 4);
  item = m_cache.Find(core::load_le<std::uint32_t>(p + 6), buffer, field_no);
}

// Writes the first six bytes and leaves the handle, so a cached item stays reachable while its id
// changes.
void TVFSDiskBlobManager::SetBlobID(void* buffer, std::int32_t field_no, const TVFSBlobID& id) {
  auto* p = static_cast<unsigned char*>(buffer) + field(field_no).MemoryOffset;
  core::store_le(p, id.PageNo);
  core::store_le(p + 4, id.SlotID);
}

// Overwrites the handle without looking at the old one. An item already cached for the field has
// to be freed first, or it stays in the cache until its buffer is released.
TVFSBlobCacheItem* TVFSDiskBlobManager::NewCacheItem(void* buffer, std::int32_t field_no) {
  auto* p = static_cast<unsigned char*>(buffer) + field(field_no).MemoryOffset;
  const std::uint32_t handle = m_cache.Add(buffer, field_no);
  core::store_le(p + 6, handle);
  return m_cache.Find(handle, buffer, field_no);
}

// Without force a modified item is kept, as it may be the sole copy of a value not yet written.
// The handle is cleared only when the item really goes.
void TVFSDiskBlobManager::FreeCacheItem(void* buffer, std::int32_t field_no, bool force) {
  auto* p = static_cast<unsigned char*>(buffer) + field(field_no).MemoryOffset;
  const auto handle = core::load_le<std::uint32_t>(p + 6);
  TVFSBlobCacheItem* item = m_cache.Find(handle, buffer, field_no);
  if (!item || (item->Modified && !force)) return;
  m_cache.Remove(handle);
  core::store_le<std::uint32_t>(p + 6, 0);
}

void TVFSDiskBlobManager::ReleaseBlobField(void* buffer, std::int32_t field_no, bool force) {
  if (buffer) FreeCacheItem(buffer, field_no, force);
}

// An item already present wins over the stored value, so unsaved changes are not replaced by what
// is on the pages.
void TVFSDiskBlobManager::LoadBlobField(std::int32_t session, void* buffer, std::int32_t field_no) {
  TVFSBlobID id;
  TVFSBlobCacheItem* item = nullptr;
  GetBlobRef(buffer, field_no, id, item);
  if (item || !id.IsStored()) return;
  item = NewCacheItem(buffer, field_no);
  try {
    LoadBlob(session, *item, id);
  } catch (...) {
    // A partly loaded item must not stay, or the next call would find it and take it for the whole
    // value.
    FreeCacheItem(buffer, field_no, true);
    throw;
  }
}

// Replaces the stored value by deleting the old one and writing the new one, which usually gets a
// different id. The id is updated in the buffer alone; writing the record is left to the caller.
void TVFSDiskBlobManager::FlushBlobField(std::int32_t session, void* buffer, std::int32_t field_no) {
  TVFSBlobID id;
  TVFSBlobCacheItem* item = nullptr;
  GetBlobRef(buffer, field_no, id, item);
  if (!item || !item->Modified) return;
  // Sets id to {-1, -1}, which is what goes into the buffer if the new value is empty and
  // WriteBlob is skipped.
  if (id.IsStored()) DeleteBlob(session, id);
  if (item->UncompressedSize != 0) WriteBlob(session, *item, id);
  SetBlobID(buffer, field_no, id);
  // Has to come before the release, which spares modified items when force is false.
  item->Modified = false;
  ReleaseBlobField(buffer, field_no, false);
}

void TVFSDiskBlobManager::FlushRecordBlobs(std::int32_t session, void* buffer) {
  for (std::int32_t i = 0; i < m_fields.FieldDefs.GetCount(); ++i)
    if (sql::IsBlobBaseType(field(i).BaseFieldType)) FlushBlobField(session, buffer, i);
}

void TVFSDiskBlobManager::DeleteBlobField(std::int32_t session, void* buffer, std::int32_t field_no) {
  if (field_is_null(buffer, field_no)) return;
  TVFSBlobID id;
  TVFSBlobCacheItem* item = nullptr;
  GetBlobRef(buffer, field_no, id, item);
  if (id.IsStored()) {
    DeleteBlob(session, id);
    SetBlobID(buffer, field_no, id);
  }
  // Takes away the protection of a pending value, so a later flush does not write it and an
  // unforced release can free the item.
  if (item) item->Modified = false;
}

void TVFSDiskBlobManager::DeleteRecordBlobs(std::int32_t session, void* buffer) {
  for (std::int32_t i = 0; i < m_fields.FieldDefs.GetCount(); ++i)
    if (sql::IsBlobBaseType(field(i).BaseFieldType)) DeleteBlobField(session, buffer, i);
}

// --- stored values -----------------------------------------------------------------------

bool TVFSDiskBlobManager::IsSmallBlob(std::int64_t stored_size) const { return stored_size + 24 < payload(); }

// The slot id tells the two stored forms apart, except 255, which can mean either. For that one
// the page content decides which form is tried first, and an exception leads to the other.
void TVFSDiskBlobManager::LoadBlob(std::int32_t session, TVFSBlobCacheItem& item, const TVFSBlobID& id) {
  if (id.SlotID == kLargeBlobSlot) {
    load_large(session, item, id);
  } else if (id.SlotID != 255) {
    read_small(session, item, id);
  } else if (LooksLikeLargeBlob(session, id)) {
    try {
      load_large(session, item, id);
    } catch (const std::exception&) {
      read_small(session, item, id);
    }
  } else {
    try {
      read_small(session, item, id);
    } catch (const std::exception&) {
      load_large(session, item, id);
    }
  }
}

// The 24 in IsSmallBlob is the 2-byte count plus one 22-byte header. The comparison is strict:
// with a payload of 4000, 3975 bytes go to a shared page and 3976 to pages of their own.
void TVFSDiskBlobManager::WriteBlob(std::int32_t session, const TVFSBlobCacheItem& item, TVFSBlobID& id) {
  if (IsSmallBlob(item.DataSize())) write_small(session, item, id); else write_large(session, item, id);
}

// Chooses the form as LoadBlob does and then resets id, so the caller can store it back as an
// empty reference.
void TVFSDiskBlobManager::DeleteBlob(std::int32_t session, TVFSBlobID& id) {
  if (id.SlotID == kLargeBlobSlot) {
    delete_large(session, id);
  } else if (id.SlotID != 255) {
    delete_small(session, id);
  } else if (LooksLikeLargeBlob(session, id)) {
    try {
      delete_large(session, id);
    } catch (const std::exception&) {
      delete_small(session, id);
    }
  } else {
    try {
      delete_small(session, id);
    } catch (const std::exception&) {
      delete_large(session, id);
    }
  }
  id = {-1, -1};
}

// A guess for slot id 255: reads the page as the head of a large value and tests whether size and
// entry count agree. With a payload of 4000 and 3 entries, the size must lie between 4000 and
// 12000, both excluded. A page that cannot be read counts as not large.
bool TVFSDiskBlobManager::LooksLikeLargeBlob(std::int32_t session, const TVFSBlobID& id) {
  try {
    TVFSPageHold page = GetTypedPage(m_pm, session, id.PageNo, ptTableBlob);
    const TVFSBlobHeader h = TVFSBlobHeader::Unpack(page->GetData());
    const TVFSBlobPageListRef ref = TVFSBlobPageListRef::Unpack(page->GetData() + TVFSBlobPageListRef::kOffset);
    const std::int64_t d = payload();
    return (static_cast<std::int64_t>(ref.Entries) - 2) * d < h.StoredSize &&
           h.StoredSize < static_cast<std::int64_t>(ref.Entries) * d;
  } catch (const std::exception&) {
    return false;
  }
}

void TVFSDiskBlobManager::read_small(std::int32_t session, TVFSBlobCacheItem& item, const TVFSBlobID& id) {
  TVFSPageHold page = GetTypedPage(m_pm, session, id.PageNo, ptTableBlob);
  TVFSSmallBlobPage(*page.get()).ReadBlob(id, item);
}

// Collects the pages of a large value and checks them all before returning, so its callers can
// copy or free without checks of their own. header is filled only on success, while the two
// vectors may be partly filled after an exception.
void TVFSDiskBlobManager::ReadPageList(std::int32_t session, std::int32_t head, std::vector<std::int32_t>& data_pages,
                                       std::vector<std::int32_t>& list_pages, TVFSBlobHeader* header) {
  data_pages.clear();
  list_pages.clear();
  const std::int64_t d = payload();
  const std::int32_t page_count = m_pm.GetPageCount();
  TVFSBlobHeader h;
  TVFSBlobPageListRef ref;
  {
    TVFSPageHold page = GetTypedPage(m_pm, session, head, ptTableBlob);
    h = TVFSBlobHeader::Unpack(page->GetData());
    ref = TVFSBlobPageListRef::Unpack(page->GetData() + TVFSBlobPageListRef::kOffset);
  }
  // No value can be larger than all pages of the file together. This also bounds the allocation
  // that load_large makes from the size.
  if (h.StoredSize < 0 || h.StoredSize > static_cast<std::int64_t>(page_count) * d) bad_list(head, "stored size");
  const std::int64_t rest = std::max<std::int64_t>(0, h.StoredSize - (d - kLargeBlobDataOffset));
  // The head page holds less data than the others, and the rest is rounded up to whole pages. Say
  // d is 4000 and data starts at 40: 10000 bytes leave 6040 after the head, which need 2 more
  // pages, so 3 entries are expected.
  const std::int64_t expected = 1 + (rest + d - 1) / d;
  if (ref.Entries != expected) bad_list(head, "entry count");
  if (ref.Offset > d) bad_list(head, "list offset");
  auto in_file = [&](std::int32_t p) { return p > 0 && p < page_count; };
  std::set<std::int32_t> seen_list;
  std::int32_t list_page = ref.FirstPage;
  std::int64_t offset = ref.Offset;
  while (static_cast<std::int64_t>(data_pages.size()) < ref.Entries) {
    // Refusing a page seen before keeps a circular chain from running forever.
    if (!in_file(list_page) || !seen_list.insert(list_page).second) bad_list(head, "list chain");
    list_pages.push_back(list_page);
    TVFSPageHold page = GetTypedPage(m_pm, session, list_page, ptTableBlob);
    // With fewer than four bytes left on the page, take is 0 and the walk moves on to NextPage,
    // matching what write_large does.
    const std::int64_t take =
        std::min<std::int64_t>(ref.Entries - static_cast<std::int64_t>(data_pages.size()), (d - offset) / 4);
    for (std::int64_t i = 0; i < take; ++i)
      data_pages.push_back(core::load_le<std::int32_t>(page->GetData() + offset + 4 * i));
    list_page = TVFSPageHeader::Unpack(page->Buffer).NextPage;
    offset = 0;
  }
  if (data_pages.empty() || data_pages.front() != head) bad_list(head, "head page");
  std::set<std::int32_t> seen_data;
  for (const std::int32_t p : data_pages) {
    if (!in_file(p) || !seen_data.insert(p).second) bad_list(head, "data page");
    TVFSPageHold page = GetTypedPage(m_pm, session, p, ptTableBlob);  // type and map-page checks
  }
  // Only the first list page may also be a data page: the last one.
  for (std::size_t i = 0; i < list_pages.size(); ++i)
    if (seen_data.count(list_pages[i]) && (i != 0 || list_pages[i] != data_pages.back()))
      bad_list(head, "list page");
  if (header) *header = h;
}

// Copies the data pages in list order into one block, after ReadPageList has accepted them.
void TVFSDiskBlobManager::load_large(std::int32_t session, TVFSBlobCacheItem& item, const TVFSBlobID& id) {
  std::vector<std::int32_t> data_pages, list_pages;
  TVFSBlobHeader h;
  ReadPageList(session, id.PageNo, data_pages, list_pages, &h);
  item.FreeData();
  item.BlockCount = h.BlockCount;
  item.UncompressedSize = h.UncompressedSize;
  item.Modified = false;
  if (h.StoredSize == 0) return;
  auto* out = static_cast<unsigned char*>(MemoryManager().GetMem(h.StoredSize));
  // Handed to the item before any page is copied, so the block is freed with the item if a later
  // page read throws.
  item.Data = out;
  std::int64_t left = h.StoredSize;
  const std::int32_t d = payload();
  for (std::size_t i = 0; i < data_pages.size() && left > 0; ++i) {
    // The head page keeps the header and the list reference in front of its data; the other pages
    // are data from their first byte.
    const std::int32_t from = i == 0 ? kLargeBlobDataOffset : 0;
    const std::int64_t n = std::min<std::int64_t>(d - from, left);
    TVFSPageHold page = GetTypedPage(m_pm, session, data_pages[i], ptTableBlob);
    std::memcpy(out, page->GetData() + from, static_cast<std::size_t>(n));
    out += n;
    left -= n;
  }
}

// Asks the index for a page with room and allocates one if there is none. The index counts headers
// and data but not the 2-byte count, the same measure that delete_small hands back.
void TVFSDiskBlobManager::write_small(std::int32_t session, const TVFSBlobCacheItem& item, TVFSBlobID& id) {
  const std::int64_t need = item.DataSize() + TVFSBlobHeader::kSize;
  std::int32_t page_no = -1;
  TVFSPageHold page;
  if (m_index.FindPageWithRoom(session, static_cast<std::int32_t>(need), page_no))
    page = GetTypedPage(m_pm, session, page_no, ptTableBlob);
  else
    page = TVFSPageHold(m_pm, m_pm.AllocatePage(session, ptTableBlob));
  TVFSSmallBlobPage view(*page.get());
  const std::int32_t at = view.GetEntry(view.GetBlobCount());
  // The index is only a hint, so the page's own free position is compared before anything is
  // written.
  if (at + need > payload())
    RaiseFmt(20290,
             "Cannot add blob. Page is full: BlobCount=%d, BlobOffset=%d, BlobSize=%d, PageDataSize=%d, "
             "SizeInBlobPageIndex=%d",
             view.GetBlobCount(), at, need, payload(), m_index.GetUsedSpace(session, page->PageNo));
  id = view.AddBlob(item);
  // Remembered here because the hold is given up before the index is updated.
  page_no = page->PageNo;
  page.reset();
  m_index.AddUsedSpace(session, static_cast<std::int32_t>(need), page_no);
}

// Writes the data first and the list of page numbers behind it, since the numbers are known only
// once the pages are allocated. With a payload of 4000 and data from 40, 10000 bytes go out as
// 3960, 4000 and 2040, and the 3 entries follow at offset 2040 of the last page.
void TVFSDiskBlobManager::write_large(std::int32_t session, const TVFSBlobCacheItem& item, TVFSBlobID& id) {
  const std::int32_t d = payload();
  const std::int64_t stored = item.DataSize();
  const auto* src = static_cast<const unsigned char*>(item.Data);
  std::vector<std::int32_t> pages;
  TVFSPageHold page(m_pm, m_pm.AllocatePage(session, ptTableBlob));
  const std::int32_t head = page->PageNo;
  TVFSBlobHeader{0, item.BlockCount, stored, item.UncompressedSize}.Pack(page->GetData());
  pages.push_back(head);
  std::int64_t left = stored;
  std::int32_t offset = kLargeBlobDataOffset;
  for (;;) {
    const std::int64_t n = std::min<std::int64_t>(d - offset, left);
    if (n > 0) std::memcpy(page->GetData() + offset, src, static_cast<std::size_t>(n));
    src += n;
    left -= n;
    offset += static_cast<std::int32_t>(n);
    // Leaving before the next allocation avoids an empty data page when the value ends exactly at
    // a page end.
    if (left == 0) break;
    TVFSPageHold next(m_pm, m_pm.AllocatePage(session, ptTableBlob));
    pages.push_back(next->PageNo);
    page = std::move(next);
    offset = 0;
  }
  // The page list: behind the image, or from a new page when none is left.
  if (offset == d) {
    page = TVFSPageHold(m_pm, m_pm.AllocatePage(session, ptTableBlob));
    offset = 0;
  }
  // Taken before the loop below, which may move page on to later list pages.
  TVFSBlobPageListRef ref{page->PageNo, static_cast<std::uint16_t>(offset), static_cast<std::int32_t>(pages.size())};
  std::size_t written = 0;
  for (;;) {
    // If fewer than four bytes remain, no entry is written here and the list continues on the next
    // page.
    const std::size_t take = std::min<std::size_t>(pages.size() - written, static_cast<std::size_t>((d - offset) / 4));
    for (std::size_t i = 0; i < take; ++i) core::store_le(page->GetData() + offset + 4 * i, pages[written + i]);
    written += take;
    page->Dirty = true;
    if (written == pages.size()) break;
    TVFSPageHold next(m_pm, m_pm.AllocatePage(session, ptTableBlob));
    // Links the list pages through the page header, which ReadPageList follows.
    TVFSPageHeader h = TVFSPageHeader::Unpack(page->Buffer);
    h.NextPage = next->PageNo;
    h.Pack(page->Buffer);
    page = std::move(next);
    offset = 0;
  }
  page.reset();
  // The head may have been let go long ago, so it is fetched again to receive the list reference.
  TVFSPageHold head_page = GetTypedPage(m_pm, session, head, ptTableBlob);
  ref.Pack(head_page->GetData() + TVFSBlobPageListRef::kOffset);
  head_page->Dirty = true;
  id = {head, kLargeBlobSlot};
}

// Removes one value from a shared page and brings the index in line with it.
void TVFSDiskBlobManager::delete_small(std::int32_t session, const TVFSBlobID& id) {
  std::int32_t used = 0;
  bool empty = false;
  {
    TVFSPageHold page = GetTypedPage(m_pm, session, id.PageNo, ptTableBlob);
    TVFSSmallBlobPage view(*page.get());
    view.DeleteBlob(id);
    // Less the 2-byte count, to match what write_small adds. Two values of 10 and 30 bytes end at
    // 86, so 84 is used.
    used = view.GetEntry(view.GetBlobCount()) - 2;
    empty = view.GetBlobCount() == 0;
  }
  // Done outside the block above, so the page is no longer held when it is freed.
  if (empty) m_pm.FreePage(session, id.PageNo);
  // The page's own figure, which a damaged index cannot push below zero.
  m_index.SetOrReduceValue(session, 0, empty ? 0 : used, id.PageNo);
}

// The whole list is read and checked before the first page is freed, so a damaged list raises an
// error with every page still in place.
void TVFSDiskBlobManager::delete_large(std::int32_t session, const TVFSBlobID& id) {
  std::vector<std::int32_t> data_pages, list_pages;
  ReadPageList(session, id.PageNo, data_pages, list_pages);
  for (const std::int32_t p : data_pages) m_pm.FreePage(session, p);
  // When the list starts on the last data page, that page was already freed by the loop above and
  // must not be freed twice.
  for (std::size_t i = 0; i < list_pages.size(); ++i)
    if (i != 0 || list_pages[i] != data_pages.back()) m_pm.FreePage(session, list_pages[i]);
}

// --- the table -----------------------------------------------------------------------------

void TVFSDiskBlobManager::SaveIndexRoot(sql::TStream& stream, std::int32_t error_code) const {
  // Stores a single 32-bit page number, which LoadIndexRoot must read at the same point of the
  // stream.
  sql::SaveValue<std::int32_t>(stream, m_index.RootPageNo, error_code);
}

void TVFSDiskBlobManager::LoadIndexRoot(sql::TStream& stream, std::int32_t error_code) {
  m_index.SetRootPageNo(sql::LoadValue<std::int32_t>(stream, error_code));
}

void TVFSDiskBlobManager::CreateIndexRoot() { m_index.CreateIndex(kSystemSession); }

// Walks all records from the first and deletes the stored values each one refers to. The ids are
// reset in the local buffer only, so the records themselves still name freed pages until the
// caller removes them.
void TVFSDiskBlobManager::EmptyBlobs(std::int32_t session) {
  if (!m_fields.HasBlobFields()) return;
  std::vector<unsigned char> buffer(static_cast<std::size_t>(m_fields.MemoryRecordSize()));
  TVFSNavigationInfo info;
  info.Mode = grmNext;
  info.BeforeFirst = true;
  info.RecordBuffer = buffer.data();
  for (;;) {
    // Starts each record from zeros, so no id or cache handle of the previous one is left in the
    // buffer.
    std::fill(buffer.begin(), buffer.end(), 0);
    m_records.GetRecord(session, info);
    if (info.Result != grOK) break;
    DeleteRecordBlobs(session, buffer.data());
    info.BeforeFirst = false;
    info.AfterLast = false;
  }
  m_index.EmptyIndex(session);
}

void TVFSDiskBlobManager::DropBlobs(std::int32_t session) {
  if (!m_fields.HasBlobFields()) return;
  EmptyBlobs(session);
  m_index.DropIndex(session);
}

// --- what the table data routes here ---------------------------------------------------------

// By owner: the buffer may already hold another record over an item's
// reference (or be freed, for a cursor left pointing at it). The stale
// handles left in a live buffer name nothing any more.
void TVFSDiskBlobManager::FreeRecordBlobCaches(const void* buffer) {
  // Modified items stay, because their values have not been flushed.
  if (buffer && m_cache.Count() > 0) m_cache.Release(buffer, false);
}

// Also discards modified items, so unsaved values of this buffer are lost; flush first if they are
// to be kept.
void TVFSDiskBlobManager::ReleaseRecordBlobs(const void* buffer) {
  if (buffer && m_cache.Count() > 0) m_cache.Release(buffer, true);
}

// Moves the content of an edited stream into the field's cache item. Nothing reaches a page until
// FlushBlobField runs.
void TVFSDiskBlobManager::StoreBlobStream(void* buffer, std::int32_t field_no, TVFSLocalBLOBStream& stream) {
  if (!stream.Modified) return;
  FreeCacheItem(buffer, field_no, true);
  TVFSBlobCacheItem* item = NewCacheItem(buffer, field_no);
  const TVFSBLOBDescriptor& desc = stream.Compressed().Descriptor();
  item->BlockCount = static_cast<std::int32_t>(desc.BlockCount);
  item->UncompressedSize = desc.UncompressedSize;
  item->Modified = true;
  // The underlying stream holds the bytes in their stored form, which are kept as they are, along
  // with the block count and size needed to expand them.
  TVFSStream& under = stream.Underlying();
  const std::int64_t size = under.Size();
  if (size > 0) {
    item->Data = MemoryManager().GetMem(size);
    under.Seek(0, soBeginning);
    auto* out = static_cast<unsigned char*>(item->Data);
    for (std::int64_t done = 0; done < size;) {
      // Lengths are passed as 32-bit values, so large content goes in pieces of 1 MiB. For 2500000
      // bytes these are 1048576, 1048576 and 402848.
      const auto n = static_cast<std::int32_t>(std::min<std::int64_t>(size - done, 1 << 20));
      sql::LoadDataFromStream(out + done, n, under, 20161);
      done += n;
    }
  }
  // An empty stream makes the field null, which later reads test before they look at the id.
  sql::SetBufferBit(stream.Size() == 0, field_no, buffer);
}

// Gives the caller a private copy of the value in a temporary stream. Edits reach the field
// through StoreBlobStream, not through this cached item.
std::unique_ptr<TVFSLocalBLOBStream> TVFSDiskBlobManager::OpenBlobStream(std::int32_t session, sql::TVFSCursor* cursor,
                                                                         void* buffer, std::uint8_t mode,
                                                                         std::int32_t field_no, bool keep_in_memory) {
  const sql::TVFSFieldDef& f = field(field_no);
  if (f.BlobBlockSize == 0) Raise(20149, "Stream block size = 0 is not allowed");
  auto temporary = std::make_unique<TVFSTemporaryStream>(keep_in_memory);
  TVFSBLOBDescriptor desc;
  desc.BlockSize = f.BlobBlockSize;
  desc.CompressionAlgorithm = static_cast<TVFSCompressionAlgorithm>(f.BlobCompressionAlgorithm);
  desc.CompressionMode = f.BlobCompressionMode;
  desc.StartPosition = 0;
  // Declared after the temporary stream it is built on, so an exception destroys it first.
  std::unique_ptr<TVFSCompressedBLOBStream> compressed;
  // Write mode starts empty even if the field has a value; a missing buffer or a null field has
  // nothing to copy.
  if (mode == bomWrite || !buffer || field_is_null(buffer, field_no)) {
    compressed = std::make_unique<TVFSCompressedBLOBStream>(*temporary, true, desc);
  } else {
    try {
      TVFSBlobID id;
      TVFSBlobCacheItem* item = nullptr;
      GetBlobRef(buffer, field_no, id, item);
      if (!item) {
        LoadBlobField(session, buffer, field_no);
        GetBlobRef(buffer, field_no, id, item);
      }
      if (!item) Raise(20162, "Cannot read BLOB field value");
      if (item->Data) {
        const std::int64_t size = item->DataSize();
        const auto* in = static_cast<const unsigned char*>(item->Data);
        for (std::int64_t done = 0; done < size;) {
          const auto n = static_cast<std::int32_t>(std::min<std::int64_t>(size - done, 1 << 20));
          sql::SaveDataToStream(in + done, n, *temporary, 20161);
          done += n;
        }
      }
      // The sizes are taken from the item and not from the field, as the stream needs them to read
      // the existing blocks.
      desc.BlockCount = item->BlockCount;
      desc.UncompressedSize = item->UncompressedSize;
      if (desc.UncompressedSize < 0) Raise(20248, "Invalid blob field size");
      temporary->Seek(0, soBeginning);
      compressed = std::make_unique<TVFSCompressedBLOBStream>(*temporary, false, desc);
    } catch (...) {
      // Dropped by force, so a value that failed on the way is not found in the cache by the next
      // call.
      FreeCacheItem(buffer, field_no, true);
      throw;
    }
  }
  return std::make_unique<TVFSLocalBLOBStream>(std::move(compressed), std::move(temporary), field_no, mode, cursor);
}

// Returns a pointer into the cache item, without a copy. It stays valid until that item is freed,
// for instance by a flush, SetBlobData or a release of the buffer. A null field gives a null
// pointer and default info.
void TVFSDiskBlobManager::GetBlobData(std::int32_t session, void* buffer, std::int32_t field_no, const void*& data,
                                      TVFSBlobDataInfo& info) {
  data = nullptr;
  info = {};
  if (field_is_null(buffer, field_no)) return;
  TVFSBlobID id;
  TVFSBlobCacheItem* item = nullptr;
  GetBlobRef(buffer, field_no, id, item);
  if (!item) {
    // Errors from reading pages are turned into one general error; exceptions of other types pass
    // through unchanged.
    try {
      LoadBlobField(session, buffer, field_no);
    } catch (const sql::EVFSException&) {
      Raise(20291, "Cannot read BLOB field value");
    }
    GetBlobRef(buffer, field_no, id, item);
  }
  if (!item) Raise(20291, "Cannot read BLOB field value");
  info.BlockCount = item->BlockCount;
  info.UncompressedSize = item->UncompressedSize;
  info.DataSize = item->DataSize();
  data = item->Data;
}

// Copies the given bytes, already in stored form, into a new modified item; FlushBlobField writes
// them later.
void TVFSDiskBlobManager::SetBlobData(void* buffer, std::int32_t field_no, const void* data,
                                      const TVFSBlobDataInfo& info) {
  // Frees the old value before data is read, so data must not be the pointer GetBlobData returned
  // for this same field and buffer.
  FreeCacheItem(buffer, field_no, true);
  TVFSBlobCacheItem* item = NewCacheItem(buffer, field_no);
  item->BlockCount = info.BlockCount;
  item->UncompressedSize = info.UncompressedSize;
  item->Modified = true;
  if (info.DataSize > 0) {
    item->Data = MemoryManager().GetMem(info.DataSize);
    std::memcpy(item->Data, data, static_cast<std::size_t>(info.DataSize));
  }
  sql::SetBufferBit(info.DataSize == 0, field_no, buffer);
}

}  // namespace nelvo::vfs
