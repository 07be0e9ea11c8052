/*
 * Stores table records in fixed-size slots on pages and lists those pages, with their record
 * counts, in a page index. TVFSSmallRecordPage works on one page: a bitmap of occupied slots, then
 * the slots. TVFSDiskRecordManager picks the page through m_index, converts records through
 * m_fields and keeps RecordCount and UpdateCounter. Runs of inserts are shortened by a page count
 * not yet written to the index (m_pending) and by remembered facts about the index, scans by a
 * copy of the page last read (m_copy). Deleting, emptying and counting by record number therefore
 * settle the pending count first, and changes to records drop the copy.
 */
#include "vfs/record_pages.h"

#include <cmath>
#include <cstring>

#include "core/bytes.h"
#include "sqlbase/excepts.h"
#include "sqlbase/streams.h"
#include "vfs/disk_page_manager.h"
#include "vfs/file_format.h"

namespace nelvo::vfs {

using sql::Raise;
using sql::RaiseFmt;

std::int32_t RecordsPerPageFor(std::int32_t payload, std::int32_t stored_size) {
  if (stored_size <= 0 || payload <= 1) return 0;
  // Each record costs its bytes plus one bitmap bit (0.125 byte); the byte taken off the payload
  // covers rounding the bitmap up to whole bytes. With payload 100 and size 10, 99 / 10.125 gives
  // 9 records: 2 bitmap bytes and 90 bytes of slots fit.
  const double n = std::trunc((payload - 1) / (stored_size + 0.125));
  return n < 0 ? 0 : static_cast<std::int32_t>(n);
}

TVFSPageHold GetTypedPage(TVFSPageManager& pm, std::int32_t session, std::int32_t page_no, std::int16_t type) {
  TVFSPageHold page(pm, pm.GetPage(session, page_no, true, static_cast<std::uint16_t>(type)));
  // Pages without a header hold no type to compare. Callers passing kAnyPageType judge the page
  // themselves with IsOwnRecordPage and can answer "not found" where this check would raise.
  if (type != kAnyPageType && !pm.SuspendChecks && pm.HeaderSize() != 0) {
    const std::int16_t found = TVFSPageHeader::Unpack(page->Buffer).PageType;
    if (found != type)
      RaiseFmt(20153, "Invalid page type. Possible data corruption. Expecting type %d, but found %d", type, found);
  }
  return page;
}

// --- TVFSSmallRecordPage -------------------------------------------------------------

TVFSSmallRecordPage::TVFSSmallRecordPage(TVFSPage& page, std::int32_t records_per_page, std::int32_t stored_size)
    : m_page(page), m_data(page.GetData()), m_size(stored_size), m_count(records_per_page),
      m_bitmap((records_per_page + 7) / 8) {
  // Slot addresses are used without further checks against the page size, so the whole layout is
  // verified here. The product is formed in 64 bits, so a large count cannot overflow and slip
  // under the limit.
  if (m_count < 0 || m_size <= 0 ||
      m_bitmap + static_cast<std::int64_t>(m_count) * m_size > page.GetDataSize())
    Raise(20140, "Invalid number of records on page");
}

bool TVFSSmallRecordPage::IsOccupied(std::int32_t slot) const {
  // The slot often comes straight from a record id and may be as high as 65535, so the range test
  // has to precede the bitmap read. Slot 10 is bit 2 of byte 1.
  return slot >= 0 && slot < m_count && (m_data[slot / 8] & (1u << (slot % 8))) != 0;
}

// Does not check the slot: callers pass one that FindFreeSlot returned or IsOccupied accepted.
void TVFSSmallRecordPage::set_bit(std::int32_t slot, bool value) {
  const auto mask = static_cast<unsigned char>(1u << (slot % 8));
  if (value) m_data[slot / 8] |= mask; else m_data[slot / 8] &= static_cast<unsigned char>(~mask);
}

bool TVFSSmallRecordPage::FindFreeSlot(std::int32_t& slot) const {
  // The lowest slot below the count without its bit, eight bytes of the
  // bitmap at a time (slot k is bit k % 8 of byte k / 8, so bit k % 64 of
  // the bytes read as one little-endian number), the last few a byte at a
  // time; bits past the last slot are never a slot.
  const std::int32_t bytes = (m_count + 7) / 8;
  std::int32_t b = 0;
  for (; b + 8 <= bytes; b += 8) {
    const std::uint64_t free = ~core::load_le<std::uint64_t>(m_data + b);
    if (free == 0) continue;
    // Bytes FF 07 followed by zeros mean slots 0 to 10 are taken; inverted, the lowest set bit is
    // 11, so slot 11 is free. The builtin is undefined for 0, which the test above excludes.
    const std::int32_t k = b * 8 + __builtin_ctzll(free);
    // The bytes before this one were full, so if the lowest free bit lies at or past m_count, no
    // slot is left.
    if (k >= m_count) return false;
    slot = k;
    return true;
  }
  for (; b < bytes; ++b) {
    // The inversion also sets the bits above the byte; without the mask a full byte would seem to
    // have room.
    const unsigned free = ~static_cast<unsigned>(m_data[b]) & 0xFFu;
    if (free == 0) continue;
    const std::int32_t k = b * 8 + __builtin_ctz(free);
    if (k >= m_count) return false;
    slot = k;
    return true;
  }
  return false;
}

std::int64_t TVFSSmallRecordPage::GetRecordCount() const {
  std::int64_t n = 0;
  // Whole bytes are counted at once and the slots of a last partial byte singly, so that bits past
  // the last slot do not count. With 20 slots, bytes 0 and 1 go through popcount and slots 16 to
  // 19 through IsOccupied.
  for (std::int32_t b = 0; b < m_count / 8; ++b) n += __builtin_popcount(m_data[b]);
  for (std::int32_t k = m_count / 8 * 8; k < m_count; ++k) n += IsOccupied(k) ? 1 : 0;
  return n;
}

TVFSRecordID TVFSSmallRecordPage::AddRecord(const void* stored) {
  std::int32_t slot = 0;
  // The lowest free slot is taken, so a deleted record's slot and id are used again and slot order
  // is not insertion order.
  if (!FindFreeSlot(slot)) Raise(20141, "Cannot add record to page. Page is full");
  set_bit(slot, true);
  std::memcpy(slot_at(slot), stored, static_cast<std::size_t>(m_size));
  m_page.Dirty = true;
  return id_of(slot);
}

bool TVFSSmallRecordPage::UpdateRecord(const void* stored, const TVFSRecordID& id) {
  // Only B is looked at: the caller must have opened the page that id.A names. B is a signed
  // 16-bit field, and the cast recovers slots above 32767.
  const std::int32_t slot = static_cast<std::uint16_t>(id.B);
  if (!IsOccupied(slot)) return false;
  std::memcpy(slot_at(slot), stored, static_cast<std::size_t>(m_size));
  m_page.Dirty = true;
  return true;
}

bool TVFSSmallRecordPage::DeleteRecord(const TVFSRecordID& id) {
  const std::int32_t slot = static_cast<std::uint16_t>(id.B);
  if (!IsOccupied(slot)) return false;
  // Only the bit is cleared; the record's bytes stay in the slot until another record is written
  // there.
  set_bit(slot, false);
  m_page.Dirty = true;
  return true;
}

bool TVFSSmallRecordPage::ReadRecord(const TVFSRecordID& id, void* buffer) const {
  const std::int32_t slot = static_cast<std::uint16_t>(id.B);
  if (!IsOccupied(slot)) return false;
  std::memcpy(buffer, slot_at(slot), static_cast<std::size_t>(m_size));
  return true;
}

// An empty page raises instead of answering false, because the scans count on a listed page having
// at least one record.
TVFSRecordID TVFSSmallRecordPage::GetFirstRecord() const {
  for (std::int32_t k = 0; k < m_count; ++k)
    if (IsOccupied(k)) return id_of(k);
  RaiseFmt(20143, "Record not found. PageNo=%d, PageRecordCount=%d", m_page.PageNo, GetRecordCount());
}

TVFSRecordID TVFSSmallRecordPage::GetLastRecord() const {
  for (std::int32_t k = m_count - 1; k >= 0; --k)
    if (IsOccupied(k)) return id_of(k);
  Raise(20144, "Record not found");
}

bool TVFSSmallRecordPage::GetNextRecord(const TVFSRecordID& id, TVFSRecordID& next) const {
  // The slot in id need not be occupied itself, so a cursor can step on from a record that has
  // since been deleted.
  for (std::int32_t k = static_cast<std::uint16_t>(id.B) + 1; k < m_count; ++k)
    if (IsOccupied(k)) {
      next = id_of(k);
      return true;
    }
  return false;
}

bool TVFSSmallRecordPage::GetPriorRecord(const TVFSRecordID& id, TVFSRecordID& prior) const {
  // A slot past the end is brought back to the count: B 65535 on a page of 40 slots starts the
  // search at slot 39.
  for (std::int32_t k = std::min<std::int32_t>(static_cast<std::uint16_t>(id.B), m_count) - 1; k >= 0; --k)
    if (IsOccupied(k)) {
      prior = id_of(k);
      return true;
    }
  return false;
}

TVFSRecordID TVFSSmallRecordPage::GetRecordByOrdinal(std::int32_t k) const {
  if (k >= 0) {
    std::int32_t seen = 0;
    // seen advances only on occupied slots, because && evaluates IsOccupied first. With slots 0, 3
    // and 4 occupied, k = 1 gives slot 3.
    for (std::int32_t s = 0; s < m_count; ++s)
      if (IsOccupied(s) && seen++ == k) return id_of(s);
  }
  Raise(20146, "Record not found");
}

std::int32_t TVFSSmallRecordPage::GetRecordOrdinal(const TVFSRecordID& id) const {
  // Counts the occupied slots before this one, the reverse of GetRecordByOrdinal: with slots 0, 3
  // and 4 occupied, slot 3 gives 1. Whether the id's own slot is occupied is not tested.
  const std::int32_t end = std::min<std::int32_t>(static_cast<std::uint16_t>(id.B), m_count);
  std::int32_t n = 0;
  for (std::int32_t s = 0; s < end; ++s) n += IsOccupied(s) ? 1 : 0;
  return n;
}

// --- TVFSDiskRecordManager -------------------------------------------------------------

TVFSDiskRecordManager::TVFSDiskRecordManager(TVFSPageManager& page_manager, TVFSBaseFieldManager& field_manager)
    : m_pm(page_manager),
      m_disk(dynamic_cast<TVFSDiskPageManager*>(&page_manager)),
      m_fields(field_manager),
      m_index(page_manager) {}

TVFSDiskRecordManager::~TVFSDiskRecordManager() = default;

void TVFSDiskRecordManager::Initialize(std::int32_t memory_size, std::int32_t stored_size, std::int32_t) {
  forget_memos();
  // What was remembered belongs to the former layout. The pending count is ended here without
  // being written to the index.
  end_pending();
  drop_copy();
  RecordSize = memory_size;
  m_stored_size = stored_size;
  m_records_per_page = RecordsPerPageFor(m_pm.PageSize() - m_pm.HeaderSize(), stored_size);
  if (m_records_per_page == 0)
    Raise(20174,
          "Cannot create table. Record is too large to fit in current UID page. Please increase page size of UID "
          "file or decrease record size");
  // Room for one stored record, shared by inserts, updates and page reads, so its content lasts
  // only until the next of these.
  m_work.assign(static_cast<std::size_t>(stored_size), 0);
  m_index.MaxRecordsPerPage = m_records_per_page;
  RecordCount = 0;
  UpdateCounter = 0;
}

TVFSPageHold TVFSDiskRecordManager::get_page(std::int32_t session, std::int32_t page_no, std::int16_t type) {
  return GetTypedPage(m_pm, session, page_no, type);
}

bool TVFSDiskRecordManager::page_checks_bypassed() const {
  TVFSDiskPageManager* disk = m_disk;
  if (!disk) return false;
  if (disk->FreeSpace() && disk->FreeSpace()->SkipPageCheck) return true;
  return disk->GetFileHeader().FormatVersion < 2.99;
}

bool TVFSDiskRecordManager::page_is_used(std::int32_t page_no) const {
  TVFSDiskPageManager* disk = m_disk;
  // Without a disk page manager or its free space object there is nothing to ask, and the page
  // counts as used.
  return !disk || !disk->FreeSpace() || disk->FreeSpace()->IsPageUsed(page_no);
}

// Answers false where a typed page read would raise, so a cursor whose page now belongs to another
// owner can report "not found" or move on to another page.
bool TVFSDiskRecordManager::IsOwnRecordPage(const TVFSPage& page) const {
  if (page_checks_bypassed()) return true;
  const TVFSPageHeader h = TVFSPageHeader::Unpack(page.Buffer);
  if (h.WriteCounter > kCounterLimit) return false;
  return h.PageType == ptTableRecord && h.OwnerObjectId == TableObjectID;
}

void TVFSDiskRecordManager::EmptyTable(std::int32_t session) {
  SettlePageCounts();
  forget_memos();
  drop_copy();
  std::int32_t page_no = -1;
  // The page numbers are gathered in full before the first page is freed, so that freeing does not
  // disturb the walk over the index.
  std::vector<std::int32_t> pages;
  for (bool more = m_index.GetFirstPage(session, page_no); more;
       more = m_index.GetNextPage(session, page_no, page_no))
    pages.push_back(page_no);
  for (const std::int32_t p : pages) m_pm.FreePage(session, p);
  // Counts on, never back to 0: another process's cached pages are trusted
  // while the counter shows the value they were read under, and a refill
  // would bring an old value back over freed pages with new content.
  UpdateCounter += 1;
  m_index.EmptyIndex(session);
  RecordCount = 0;
}

// While this is on, inserts that continue on the pending page leave the index alone; switching it
// off writes what they owe.
void TVFSDiskRecordManager::DeferPageCounts(bool on) {
  m_defer_counts = on;
  if (!on) SettlePageCounts();
}

void TVFSDiskRecordManager::SettlePageCounts() {
  // One index update stands for a run of inserts: if the first insert wrote its own count and five
  // more went to the same page, unwritten is 5 and a single call adds 5.
  if (!m_pending.valid) return;
  const PendingCount& p = m_pending;
  // A session that ended since went with its pages. A deferred count lives
  // only inside a copy's hold, which settles before its batch commits, so
  // that end was a rollback, which took the records too.
  if (p.unwritten != 0 && p.ends == m_pm.SessionEndStamp) {
    // The place where the index listed the page when the run began, or -1 for both parts when the
    // page was newly allocated.
    TVFSBTreeRecordPageIndex::Spot spot;
    spot.Leaf = p.leaf;
    spot.Entry = p.entry;
    // A failure keeps the count for the next settle.
    m_index.AddRecordsAt(p.session, p.page_no, p.unwritten, spot);
  }
  end_pending();
}

bool TVFSDiskRecordManager::others_full(std::int32_t session) const {
  // The memo was made when no listed page had room and a new one was allocated. It helps only
  // while that new page is still the pending one.
  return memo_holds(m_others_full, session) && m_pending.valid && m_others_full.page == m_pending.page_no;
}

bool TVFSDiskRecordManager::insert_into_pending(std::int32_t session, const void* record_buffer,
                                                TVFSRecordID& record_id) {
  PendingCount& p = m_pending;
  // The run goes on only for the session that began it and only if the end stamp has not moved
  // since. A full page is turned away here, before AddRecord would raise.
  if (!p.valid || p.session != session || p.ends != m_pm.SessionEndStamp || p.count >= m_records_per_page) return false;
  // Both memos are read before UpdateCounter moves, since they are tied to its value. Afterwards
  // they are carried over to the new value: one more record on the pending page changes neither
  // the index nor the other pages.
  const bool memo = known_last_leaf(session) >= 0;
  const bool full = others_full(session);
  // The hold is kept between calls, so a run of inserts into one page does not fetch it each time.
  if (!m_pending_page || m_pending_page->PageNo != p.page_no)
    m_pending_page = get_page(session, p.page_no, ptTableRecord);
  m_fields.ConvertMemoryToStored(record_buffer, m_work.data());
  record_id = view(*m_pending_page.get()).AddRecord(m_work.data());
  // count is the page's total and decides when it is full; unwritten is the part the index does
  // not know yet.
  p.count += 1;
  p.unwritten += 1;
  RecordCount += 1;
  UpdateCounter += 1;
  if (memo) m_last_leaf.counter = UpdateCounter;
  if (full) m_others_full.counter = UpdateCounter;
  return true;
}

bool TVFSDiskRecordManager::InsertRecord(std::int32_t session, const void* record_buffer, TVFSRecordID& record_id) {
  drop_copy();
  // Every page but the pending one full: the page index needs no search.
  bool all_full = false;
  if (m_pending.valid) {
    try {
      if (insert_into_pending(session, record_buffer, record_id)) return true;
      // Has to be read before settling, which ends the pending entry that others_full depends on.
      all_full = others_full(session);
      SettlePageCounts();
    } catch (const std::exception&) {
      return false;
    }
  }
  // Fetched before forget_memos discards it, then handed to the search for a page with room.
  const std::int32_t known = known_last_leaf(session);
  forget_memos();
  try {
    std::int32_t page_no = -1;
    TVFSPageHold page;
    TVFSBTreeRecordPageIndex::Spot spot;
    // If the pending page is full and the others are known to be full, the search is skipped and a
    // page is allocated directly.
    const bool found = !all_full && m_index.FindPageWithRoom(session, page_no, &spot, known);
    if (found) {
      page = get_page(session, page_no, ptTableRecord);
    } else {
      page = TVFSPageHold(m_pm, m_pm.AllocatePage(session, ptTableRecord));
      // The owner is written here because AllocatePage is given only the type. Without it,
      // IsOwnRecordPage would reject the page and RebuildRecordPageIndex would pass it over.
      TVFSPageHeader h = TVFSPageHeader::Unpack(page->Buffer);
      h.OwnerObjectId = TableObjectID;
      h.Pack(page->Buffer);
    }
    m_fields.ConvertMemoryToStored(record_buffer, m_work.data());
    record_id = view(*page.get()).AddRecord(m_work.data());
    RecordCount += 1;
    UpdateCounter += 1;
    // Only the record page changed since the index was read.
    if (found) {
      // The count the index listed for the page found.
      const std::int32_t leaf = spot.Leaf, entry = spot.Entry, held = spot.Value;
      m_index.AddRecordsAt(session, page->PageNo, 1, spot);
      if (spot.LastLeaf >= 0)
        m_last_leaf = {true, session, m_pm.SessionEndStamp, UpdateCounter, m_index.RootPageNo, spot.LastLeaf};
      if (m_defer_counts) {
        // held is the count before this insert, which the index has just been told about: a page
        // listed with 12 records starts at count 13 with nothing unwritten.
        m_pending = {true, session, m_pm.SessionEndStamp, page->PageNo, leaf, entry, held + 1, 0};
        m_pending_page = std::move(page);
      }
    } else {
      m_index.AddRecords(session, page->PageNo, 1);
      // No page had room: the new one is where the next inserts go.
      if (m_defer_counts) {
        // The page has no known place in the index yet, hence the two -1. Its single record is
        // already counted there, so unwritten starts at 0.
        m_pending = {true, session, m_pm.SessionEndStamp, page->PageNo, -1, -1, 1, 0};
        m_others_full = {true, session, m_pm.SessionEndStamp, UpdateCounter, m_index.RootPageNo, page->PageNo};
        m_pending_page = std::move(page);
      }
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Rewrites the slot in place, so the record id and the page's count stay the same and nothing
// needs settling. A false answer means the slot is empty; unlike in InsertRecord, exceptions reach
// the caller.
bool TVFSDiskRecordManager::UpdateRecord(std::int32_t session, const void* record_buffer,
                                         const TVFSRecordID& record_id) {
  drop_copy();
  TVFSPageHold page = get_page(session, record_id.A, ptTableRecord);
  m_fields.ConvertMemoryToStored(record_buffer, m_work.data());
  if (!view(*page.get()).UpdateRecord(m_work.data(), record_id)) return false;
  UpdateCounter += 1;
  return true;
}

bool TVFSDiskRecordManager::DeleteRecord(std::int32_t session, const TVFSRecordID& record_id) {
  // SetRecordCount below writes an absolute count that already includes the pending records.
  // Settling after it would add them a second time.
  SettlePageCounts();
  forget_memos();
  drop_copy();
  TVFSPageHold page = get_page(session, record_id.A, ptTableRecord);
  TVFSSmallRecordPage v = view(*page.get());
  if (!v.DeleteRecord(record_id)) return false;
  RecordCount -= 1;
  UpdateCounter += 1;
  const std::int64_t left = v.GetRecordCount();
  const std::int32_t page_no = page->PageNo;
  // The hold is given up before the page can be freed, which is why the page number was saved
  // first.
  page.reset();
  if (left == 0) m_pm.FreePage(session, page_no);
  m_index.SetRecordCount(session, page_no, static_cast<std::int32_t>(left));
  return true;
}

void TVFSDiskRecordManager::GetRecord(std::int32_t session, TVFSNavigationInfo& info) {
  if (RecordCount == 0) {
    info.Result = grEOF;
    return;
  }
  // A step answered from the page copy points m_stored into that copy; nil means the record was
  // read into m_work. It is reset on each call so that no pointer from an earlier one is used.
  m_stored = nullptr;
  if (info.BeforeFirst) {
    get_from_edge(session, info, true);
  } else if (info.AfterLast) {
    get_from_edge(session, info, false);
  } else {
    switch (info.Mode) {
      case grmNext: get_next(session, info); break;
      case grmPrior: get_prior(session, info); break;
      case grmCurrent: get_current(session, info); break;
      default: return;
    }
  }
  // Only a successful move converts the record and clears the edge flags; after BOF, EOF or "not
  // found" the flags stay as they came in.
  if (info.Result == grOK) {
    if (info.RecordBuffer) m_fields.ConvertStoredToMemory(m_stored ? m_stored : m_work.data(), info.RecordBuffer);
    info.BeforeFirst = false;
    info.AfterLast = false;
  }
}

void TVFSDiskRecordManager::keep_copy(std::int32_t session, TVFSPageHold& page) {
  drop_copy();
  // When a condition fails, the caller simply keeps its hold and later steps read the page again.
  // A use count other than 1 means the page is held elsewhere too, where it could still be
  // changed.
  if (!KeepPageCopies || (m_pm.MultiUser && !FrameKeepsCopies) || page->UseCount != 1 || !IsOwnRecordPage(*page.get())) return;
  const auto size = static_cast<std::size_t>((m_records_per_page + 7) / 8) +
                    static_cast<std::size_t>(m_records_per_page) * static_cast<std::size_t>(m_stored_size);
  // view() has checked that bitmap and slots lie inside the data area.
  m_copy.data.resize(size);
  std::memcpy(m_copy.data.data(), page->GetData(), size);
  m_copy.page_no = page->PageNo;
  m_copy.session = session;
  // This empties the caller's hold. The stamps are read only afterwards, so that nothing the
  // release does to them can make the new copy look outdated at once.
  page.reset();
  m_copy.stamp = m_pm.ChangeStamp;
  m_copy.others = m_pm.OtherChangeStamp;
}

bool TVFSDiskRecordManager::step_in_copy(const unsigned char* data, TVFSNavigationInfo& info, bool forward) {
  // The same walk as GetNextRecord and GetPriorRecord, but over the copied bitmap. If the page has
  // no further record, info is left alone and the caller goes on to another page.
  const std::int32_t from = static_cast<std::uint16_t>(info.RecordID.B);
  const std::int32_t bitmap = (m_records_per_page + 7) / 8;
  const auto occupied = [data](std::int32_t k) { return (data[k >> 3] >> (k & 7) & 1) != 0; };
  std::int32_t k = from;
  if (forward) {
    for (++k; k < m_records_per_page && !occupied(k); ++k) {
    }
    if (k >= m_records_per_page) return false;
  } else {
    for (k = std::min(k, m_records_per_page) - 1; k >= 0 && !occupied(k); --k) {
    }
    if (k < 0) return false;
  }
  // With 40 slots of 100 bytes the bitmap takes 5 bytes, so slot 3 starts at byte 305. The pointer
  // leads into the copy and must be used before the copy is dropped.
  m_stored = data + bitmap + static_cast<std::size_t>(k) * static_cast<std::size_t>(m_stored_size);
  // Slots above 32767 become negative here, 40000 for instance -25536; readers of B undo this by
  // casting to uint16.
  info.RecordID = {info.RecordID.A, static_cast<std::int16_t>(k)};
  info.Result = grOK;
  return true;
}

// The first record (from before the first) or the last (from after the
// last). A step away from that end finds nothing: a prior from before the
// first is BOF, a next from after the last is EOF.
void TVFSDiskRecordManager::get_from_edge(std::int32_t session, TVFSNavigationInfo& info, bool first) {
  if (info.Mode == grmCurrent) {
    info.Result = grNotFound;
    return;
  }
  if (info.Mode == (first ? grmPrior : grmNext)) {
    info.Result = first ? grBOF : grEOF;
    return;
  }
  std::int32_t page_no = -1;
  if (!(first ? m_index.GetFirstPage(session, page_no) : m_index.GetLastPage(session, page_no))) {
    info.Result = grNotFound;
    return;
  }
  // Fetched without a type, so that a page that is not this table's gives "not found" below.
  TVFSPageHold page = get_page(session, page_no, kAnyPageType);
  if (!IsOwnRecordPage(*page.get())) {
    info.Result = grNotFound;
    return;
  }
  TVFSSmallRecordPage v = view(*page.get());
  info.RecordID = first ? v.GetFirstRecord() : v.GetLastRecord();
  if (info.RecordBuffer && !v.ReadRecord(info.RecordID, m_work.data()))
    Raise(first ? 20146 : 20148, "Record not found");
  info.Result = grOK;
  keep_copy(session, page);
}

void TVFSDiskRecordManager::get_next(std::int32_t session, TVFSNavigationInfo& info) {
  info.Result = grEOF;
  // A step tries the copy of the cursor's page first, then the page itself. When neither has a
  // further record, the next listed page supplies its first one.
  if (const unsigned char* data = copied_slots(session, info.RecordID.A)) {
    if (step_in_copy(data, info, true)) return;
  } else if (still_listed(session, info.RecordID.A)) {
    TVFSPageHold page = get_page(session, info.RecordID.A, kAnyPageType);
    TVFSRecordID next;
    if (IsOwnRecordPage(*page.get()) && view(*page.get()).GetNextRecord(info.RecordID, next)) {
      if (info.RecordBuffer && !view(*page.get()).ReadRecord(next, m_work.data())) Raise(20145, "Record not found");
      // Set only after the read has succeeded, so an exception leaves the cursor on its old
      // record.
      info.RecordID = next;
      info.Result = grOK;
      keep_copy(session, page);
      return;
    }
  }
  // The page may have left the table since the cursor came to it: the walk
  // goes on at the next listed page after it.
  std::int32_t other = -1;
  if (!m_index.GetPageBeyond(session, info.RecordID.A, true, other)) return;
  // This number comes from the index just now, so another page type is an error and raises. The
  // cursor's own page above may have been freed in the meantime and is judged more leniently.
  TVFSPageHold page = get_page(session, other, ptTableRecord);
  TVFSSmallRecordPage v = view(*page.get());
  const TVFSRecordID next = v.GetFirstRecord();
  if (info.RecordBuffer && !v.ReadRecord(next, m_work.data())) Raise(20146, "Record not found");
  info.RecordID = next;
  info.Result = grOK;
  keep_copy(session, page);
}

void TVFSDiskRecordManager::get_prior(std::int32_t session, TVFSNavigationInfo& info) {
  if (const unsigned char* data = copied_slots(session, info.RecordID.A)) {
    info.Result = grBOF;
    if (step_in_copy(data, info, false)) return;
  } else {
    info.Result = grBOF;
    if (still_listed(session, info.RecordID.A)) {
      TVFSPageHold page = get_page(session, info.RecordID.A, kAnyPageType);
      TVFSRecordID prior;
      if (IsOwnRecordPage(*page.get()) && view(*page.get()).GetPriorRecord(info.RecordID, prior)) {
        if (info.RecordBuffer && !view(*page.get()).ReadRecord(prior, m_work.data()))
          Raise(20147, "Record not found");
        info.RecordID = prior;
        info.Result = grOK;
        keep_copy(session, page);
        return;
      }
    }
  }
  // As in get_next: the listed page before the cursor's, listed or not.
  std::int32_t other = -1;
  // With no listed page before this one, the result stays grBOF and the record id is unchanged.
  if (!m_index.GetPageBeyond(session, info.RecordID.A, false, other)) return;
  TVFSPageHold page = get_page(session, other, ptTableRecord);
  TVFSSmallRecordPage v = view(*page.get());
  const TVFSRecordID prior = v.GetLastRecord();
  if (info.RecordBuffer && !v.ReadRecord(prior, m_work.data())) Raise(20148, "Record not found");
  info.RecordID = prior;
  info.Result = grOK;
  keep_copy(session, page);
}

void TVFSDiskRecordManager::get_current(std::int32_t session, TVFSNavigationInfo& info) {
  info.Result = grNotFound;
  if (const unsigned char* data = copied_slots(session, info.RecordID.A)) {
    // The copy is of an own record page: what ReadRecord decides on it.
    const std::int32_t slot = static_cast<std::uint16_t>(info.RecordID.B);
    if (slot >= m_records_per_page || (data[slot >> 3] >> (slot & 7) & 1) == 0) return;
    m_stored = data + (m_records_per_page + 7) / 8 +
               static_cast<std::size_t>(slot) * static_cast<std::size_t>(m_stored_size);
    info.Result = grOK;
    return;
  }
  if (!still_listed(session, info.RecordID.A)) return;
  TVFSPageHold page = get_page(session, info.RecordID.A, kAnyPageType);
  if (!IsOwnRecordPage(*page.get())) return;
  // The read also tests whether the slot is occupied, so it is done even when the caller wants no
  // record data.
  if (view(*page.get()).ReadRecord(info.RecordID, m_work.data())) info.Result = grOK;
}

bool TVFSDiskRecordManager::still_listed(std::int32_t session, std::int32_t page_no) {
  // In single-user mode the index is not asked, and the IsOwnRecordPage test on the page decides
  // alone. In multi-user mode a page missing from the index is not even fetched.
  return !m_pm.MultiUser || m_index.HasPage(session, page_no);
}

std::int64_t TVFSDiskRecordManager::RecordIDToRecordNo(std::int32_t, const TVFSRecordID&) { return RecordCount / 2; }

// Writes eight bytes, the update counter and then the low half of the record count. RecordCount
// already includes records whose page count is still pending, so nothing has to be settled first.
void TVFSDiskRecordManager::SaveState(void* buffer) const {
  auto* p = static_cast<unsigned char*>(buffer);
  const auto low = static_cast<std::int32_t>(static_cast<std::uint32_t>(RecordCount & 0xFFFFFFFF));
  std::memcpy(p, &UpdateCounter, 4);
  std::memcpy(p + 4, &low, 4);
}

void TVFSDiskRecordManager::LoadState(const void* buffer) {
  SettlePageCounts();
  forget_memos();
  drop_copy();
  const auto* p = static_cast<const unsigned char*>(buffer);
  // Read as unsigned, so that a count above the int32 range, such as 3000000000, does not come
  // back negative.
  std::uint32_t low = 0;
  std::memcpy(&UpdateCounter, p, 4);
  std::memcpy(&low, p + 4, 4);
  RecordCount = low;
}

void TVFSDiskRecordManager::SaveIndexRoot(sql::TStream& stream, std::int32_t error_code) const {
  sql::SaveValue<std::int32_t>(stream, m_index.RootPageNo, error_code);
}

void TVFSDiskRecordManager::LoadIndexRoot(sql::TStream& stream, std::int32_t error_code) {
  // Settled while the old root is still set, because the pending leaf and entry are places in that
  // tree.
  SettlePageCounts();
  forget_memos();
  drop_copy();
  m_index.SetRootPageNo(sql::LoadValue<std::int32_t>(stream, error_code));
}

void TVFSDiskRecordManager::CreateIndexRoot() {
  SettlePageCounts();
  forget_memos();
  m_index.CreateIndex(kSystemSession);
}

void TVFSDiskRecordManager::DropStorage(std::int32_t session) {
  SettlePageCounts();
  forget_memos();
  // Goes before DropIndex because the record pages to free are found by walking the index.
  EmptyTable(session);
  m_index.DropIndex(session);
}

void TVFSDiskRecordManager::GotoRecordNumber(std::int32_t session, TVFSRecordID& id, std::int64_t n) {
  SettlePageCounts();
  std::int32_t page_no = -1, position = 0;
  // n is 1-based, the index counts from 0. With pages of 10, 5 and 8 records, n = 13 becomes 12,
  // which is position 2 on the second page. Unsettled counts would shift the result.
  m_index.FindPageByRecordNo(session, page_no, position, n - 1);
  TVFSPageHold page = get_page(session, page_no, ptTableRecord);
  id = view(*page.get()).GetRecordByOrdinal(position);
}

std::int64_t TVFSDiskRecordManager::GetRecordNumber(std::int32_t session, const TVFSRecordID& id) {
  SettlePageCounts();
  std::int32_t k = 0;
  {
    // The inner block ends the hold on the record page before the index is walked.
    TVFSPageHold page = get_page(session, id.A, ptTableRecord);
    k = view(*page.get()).GetRecordOrdinal(id);
  }
  std::int64_t record_no = 0;
  // The reverse of GotoRecordNumber: ordinal 2 on the second of pages with 10, 5 and 8 records
  // gives 12, and the 1 added below makes it record 13.
  m_index.GetRecordNoOfPage(session, id.A, record_no, k);
  return record_no + 1;
}

void TVFSDiskRecordManager::RebuildRecordPageIndex(std::int32_t session) {
  SettlePageCounts();
  forget_memos();
  drop_copy();
  // Starts from a new index and a count of 0, then takes both from the pages themselves, relying
  // on neither the old index nor the old RecordCount.
  m_index.CreateIndex(session);
  RecordCount = 0;
  const std::int32_t count = m_pm.GetPageCount();
  for (std::int32_t p = 1; p < count; ++p) {
    std::int64_t records = 0;
    try {
      TVFSPageHold page = get_page(session, p, ptTableRecord);
      const TVFSPageHeader h = TVFSPageHeader::Unpack(page->Buffer);
      // The owner is compared separately because IsOwnRecordPage accepts any page while page
      // checks are bypassed. Without this, other tables' records would be counted in.
      if (h.OwnerObjectId != TableObjectID || !IsOwnRecordPage(*page.get()) || !page_is_used(p)) continue;
      records = view(*page.get()).GetRecordCount();
    } catch (const std::exception&) {
      continue;  // unreadable or of another type
    }
    // A page without records must stay out of the index, since a scan reaching it would raise in
    // GetFirstRecord or GetLastRecord.
    if (records == 0) continue;
    m_index.AddRecords(session, p, static_cast<std::int32_t>(records));
    RecordCount += records;
  }
}

void TVFSDiskRecordManager::CheckRecordPageIndex(std::int32_t session) {
  // RecordCount includes pending inserts and the index does not, so an unsettled count would look
  // like a mismatch.
  SettlePageCounts();
  m_index.CheckRecordCount(session, static_cast<std::int32_t>(RecordCount & 0xFFFFFFFF));
}

}  // namespace nelvo::vfs
