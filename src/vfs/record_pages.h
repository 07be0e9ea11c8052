// Record pages of tables stored in the database file, and the record manager
// over them.
//
// Every record of a table has the same stored size S, so a record page (type
// 10, its owner field the table's object id) is an array of N fixed slots
// behind a bitmap of ceil(N / 8) bytes: slot k is occupied when bit (k mod 8)
// of byte (k div 8) is set. N = trunc((D - 1) / (S + 0.125)) for the page's
// payload of D bytes, so bitmap and slots always fit. Records never grow and
// never move; a record id is (page number, slot).
//
// A record-page index lists every page that holds at least one record with
// its count; the counts add up to RecordCount (but for the records a copy
// that defers counts has put on its current page, until it settles).
//
// What must stay true:
//   - A page's bytes are outside input: the view reads only slots 0..N-1 and
//     only inside the payload; bits past N are ignored.
//   - A page reached from a kept record id may have been freed or reused by
//     another process: such reads take any page type and IsOwnRecordPage
//     decides before a slot is trusted.
//   - Stored-form conversions go through the one work buffer.
// Concurrency: no lock of its own; callers hold the database data's lock and,
// in multi-user mode, the table's locks.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "vfs/btree_page_index.h"
#include "vfs/page.h"
#include "vfs/record_buffer.h"
#include "vfs/record_manager.h"

namespace nelvo::vfs {

class TVFSDiskPageManager;

// Records per page for payload D and stored record size S (0: does not fit).
std::int32_t RecordsPerPageFor(std::int32_t payload, std::int32_t stored_size);

// A page obtained from a page manager, released when the holder goes.
class TVFSPageHold {
 public:
  TVFSPageHold() = default;
  TVFSPageHold(TVFSPageManager& pm, TVFSPage* page) : m_pm(&pm), m_page(page) {}
  ~TVFSPageHold() { reset(); }
  TVFSPageHold(TVFSPageHold&& o) noexcept : m_pm(o.m_pm), m_page(o.m_page) { o.m_page = nullptr; }
  TVFSPageHold& operator=(TVFSPageHold&& o) noexcept {
    if (this != &o) {
      reset();
      m_pm = o.m_pm;
      m_page = o.m_page;
      o.m_page = nullptr;
    }
    return *this;
  }
  void reset() {
    if (m_page) m_pm->ReleasePage(m_page);
    m_page = nullptr;
  }
  TVFSPage* get() const { return m_page; }
  TVFSPage* operator->() const { return m_page; }
  explicit operator bool() const { return m_page != nullptr; }

 private:
  TVFSPageManager* m_pm = nullptr;
  TVFSPage* m_page = nullptr;
};

// GetPage with a type check that also covers pages found in the cache (the
// page manager checks the type only when it reads from the file): 20153 for
// a page of another type unless the manager's checks are suspended.
TVFSPageHold GetTypedPage(TVFSPageManager& pm, std::int32_t session, std::int32_t page_no, std::int16_t type);

class TVFSSmallRecordPage {
 public:
  // 20140 when bitmap and slots would not fit the payload.
  TVFSSmallRecordPage(TVFSPage& page, std::int32_t records_per_page, std::int32_t stored_size);

  bool FindFreeSlot(std::int32_t& slot) const;
  std::int64_t GetRecordCount() const;
  TVFSRecordID AddRecord(const void* stored);  // 20141 when full
  bool UpdateRecord(const void* stored, const TVFSRecordID& id);
  bool DeleteRecord(const TVFSRecordID& id);
  bool ReadRecord(const TVFSRecordID& id, void* buffer) const;
  TVFSRecordID GetFirstRecord() const;  // 20143
  TVFSRecordID GetLastRecord() const;   // 20144
  bool GetNextRecord(const TVFSRecordID& id, TVFSRecordID& next) const;
  bool GetPriorRecord(const TVFSRecordID& id, TVFSRecordID& prior) const;
  TVFSRecordID GetRecordByOrdinal(std::int32_t k) const;  // 20146
  std::int32_t GetRecordOrdinal(const TVFSRecordID& id) const;
  bool IsOccupied(std::int32_t slot) const;

 private:
  void set_bit(std::int32_t slot, bool value);
  unsigned char* slot_at(std::int32_t slot) const { return m_data + m_bitmap + slot * m_size; }
  TVFSRecordID id_of(std::int32_t slot) const { return {m_page.PageNo, static_cast<std::int16_t>(slot)}; }

  TVFSPage& m_page;
  unsigned char* m_data;
  std::int32_t m_size, m_count, m_bitmap;
};

class TVFSDiskRecordManager final : public TVFSBaseRecordManager {
 public:
  TVFSDiskRecordManager(TVFSPageManager& page_manager, TVFSBaseFieldManager& field_manager);
  ~TVFSDiskRecordManager() override;

  void EmptyTable(std::int32_t session) override;
  bool InsertRecord(std::int32_t session, const void* record_buffer, TVFSRecordID& record_id) override;
  bool UpdateRecord(std::int32_t session, const void* record_buffer, const TVFSRecordID& record_id) override;
  bool DeleteRecord(std::int32_t session, const TVFSRecordID& record_id) override;
  void GetRecord(std::int32_t session, TVFSNavigationInfo& info) override;
  // RecordCount div 2 whatever the id: a cost estimate; GetRecordNumber is
  // exact.
  std::int64_t RecordIDToRecordNo(std::int32_t session, const TVFSRecordID& record_id) override;

  // 20174 when a record does not fit a page.
  void Initialize(std::int32_t memory_size, std::int32_t stored_size, std::int32_t field_count);
  // The most-updated part: int32 UpdateCounter, int32 low half of RecordCount.
  static constexpr std::int32_t kStateSize = 8;
  void SaveState(void* buffer) const;
  void LoadState(const void* buffer);
  // The metadata part: int32 root page of the record-page index; a short
  // stream raises the caller's code.
  void SaveIndexRoot(sql::TStream& stream, std::int32_t error_code) const;
  void LoadIndexRoot(sql::TStream& stream, std::int32_t error_code);
  void CreateIndexRoot();
  void DropStorage(std::int32_t session);
  // n from 1; 20113 past the last record.
  void GotoRecordNumber(std::int32_t session, TVFSRecordID& id, std::int64_t n);
  std::int64_t GetRecordNumber(std::int32_t session, const TVFSRecordID& id);
  void RebuildRecordPageIndex(std::int32_t session);
  void CheckRecordPageIndex(std::int32_t session);  // 20292
  bool IsOwnRecordPage(const TVFSPage& page) const;

  std::int32_t RecordsPerPage() const { return m_records_per_page; }
  std::int32_t StoredRecordSize() const { return m_stored_size; }
  // The index with every count written (SettlePageCounts).
  TVFSBTreeRecordPageIndex& PageIndex() {
    SettlePageCounts();
    return m_index;
  }

  // For a copy that holds its table's state (TVFSDiskTableData::HoldState):
  // while on, the inserts that go on filling the page the last insert
  // filled count their records in memory, and the page index gets the sum
  // when anything else runs here, when the page is full, or at
  // SettlePageCounts. Off settles first.
  void DeferPageCounts(bool on);
  // Writes a deferred count into the page index.
  void SettlePageCounts();
  // Forgets a deferred count with the session's pages (a rollback).
  void DropPageCounts() { end_pending(); }

  // The owning table's object id, written into every record page it makes.
  std::int32_t TableObjectID = -1;
  // Off: every read takes its page from the page manager (tests compare the
  // two ways).
  bool KeepPageCopies = true;
  // Multi-user: set only inside a read frame, which finds the table's state
  // standing (it drops the copy when it loads the state under the lock, and
  // keeps it while nothing was committed since): outside one, no copy is
  // taken or used.
  bool FrameKeepsCopies = false;
  void DropPageCopy() { drop_copy(); }
  // Off: every insert finds the record-page index's last leaf by a descent
  // (tests compare the two ways).
  static inline bool KeepLastLeaf = true;

 private:
  TVFSPageHold get_page(std::int32_t session, std::int32_t page_no, std::int16_t type);
  TVFSSmallRecordPage view(TVFSPage& page) const { return {page, m_records_per_page, m_stored_size}; }
  void get_from_edge(std::int32_t session, TVFSNavigationInfo& info, bool first);
  void get_next(std::int32_t session, TVFSNavigationInfo& info);
  void get_prior(std::int32_t session, TVFSNavigationInfo& info);
  void get_current(std::int32_t session, TVFSNavigationInfo& info);
  bool page_checks_bypassed() const;
  bool page_is_used(std::int32_t page_no) const;
  // Whether the page a cursor stands on may still be read for its records.
  // Another process frees a page it emptied without writing it: the file
  // keeps its old bytes, which still look like this table's page with its
  // last records. Only the page index, current under the table's state,
  // tells; on a file of one process the page itself is always current.
  bool still_listed(std::int32_t session, std::int32_t page_no);
  // A scan reads the records of one page one call after another. The page
  // it stands on is kept as a copy of its slots, valid for one session
  // while no page changed since but by a dirty release of another page (a
  // release of this page, any allocation or free, a commit, a rollback, a
  // page read again end it; the rows a restructure posts to the new table
  // do not) and this manager wrote nothing; never on a file other processes
  // share, whose pages change without the stamps. The copy is taken only of
  // an own record page that no one else holds, so no change in progress is
  // copied.
  const unsigned char* copied_slots(std::int32_t session, std::int32_t page_no) const {
    return m_copy.stamp != 0 && m_copy.others == m_pm.OtherChangeStamp && m_copy.page_no == page_no &&
                   m_pm.ReleaseStampOf(page_no) <= m_copy.stamp &&
                   m_copy.session == session && (!m_pm.MultiUser || FrameKeepsCopies)
               ? m_copy.data.data()
               : nullptr;
  }
  // Copies the held page and releases it (a dirty page's release moves the
  // stamp: the copy is stamped after it).
  void keep_copy(std::int32_t session, TVFSPageHold& page);
  void drop_copy() { m_copy.stamp = 0; }
  // What an insert found out about the record-page index, for the inserts
  // after it: it holds for the same session while the change counter is
  // the one noted (every record change moves it, a bulk load too), no
  // session committed or rolled back, the root stands and the file is no
  // other process's.
  struct InsertMemo {
    bool valid = false;
    std::int32_t session = -1;
    std::uint64_t ends = 0;
    std::int32_t counter = 0;
    std::int32_t root = -1;
    std::int32_t page = -1;  // what the memo names
  };
  bool memo_holds(const InsertMemo& m, std::int32_t session) const {
    return m.valid && m.session == session && m.ends == m_pm.SessionEndStamp && m.counter == UpdateCounter &&
           m.root == m_index.RootPageNo && !m_pm.MultiUser;
  }
  // The index's last leaf as the last insert found it, where it took a page
  // the index already had. The value changes of an insert leave the index's
  // pages where they are; adding a page, a page leaving it, emptying,
  // rebuilding or loading state forget it.
  InsertMemo m_last_leaf;
  std::int32_t known_last_leaf(std::int32_t session) const {
    return KeepLastLeaf && memo_holds(m_last_leaf, session) && RecordCount > 0 ? m_last_leaf.page : -1;
  }
  // The page the inserts fill while counts are deferred: where its entry
  // stood in the page index, the count the page holds now and how many of
  // them the index lacks. It holds for the session and under the session
  // end stamp noted; the page index does not change while it is kept (every
  // other call settles first), so an insert that finds the page with room
  // is the one FindPageWithRoom would have chosen.
  struct PendingCount {
    bool valid = false;
    std::int32_t session = -1;
    std::uint64_t ends = 0;
    std::int32_t page_no = -1;
    std::int32_t leaf = -1;
    std::int32_t entry = -1;
    std::int32_t count = 0;
    std::int32_t unwritten = 0;
  } m_pending;
  // The pending page, held from the first insert into it on: the inserts
  // that fill it need not ask the page manager for it each time. Let go
  // with the pending count, always before the session's commit or
  // rollback (which refuse a page in use).
  TVFSPageHold m_pending_page;
  void end_pending() {
    m_pending.valid = false;
    m_pending_page.reset();
  }
  bool m_defer_counts = false;
  // Set when a deferring insert found no page with room and added the
  // pending page (the memo's page): every other page was full then, and
  // stays so while only the inserts into the pending page change the table
  // (the counter moving with each of those inserts). When the pending page
  // is full too, the next insert adds a page without a search.
  InsertMemo m_others_full;
  bool others_full(std::int32_t session) const;
  void forget_memos() {
    m_last_leaf.valid = false;
    m_others_full.valid = false;
  }
  // An insert into the pending page, if it is there with room.
  bool insert_into_pending(std::int32_t session, const void* record_buffer, TVFSRecordID& record_id);
  // The next (or prior) occupied slot of the copy after (before) the
  // record's slot, read in place (m_stored); false if none.
  bool step_in_copy(const unsigned char* data, TVFSNavigationInfo& info, bool forward);

  TVFSPageManager& m_pm;
  // m_pm as a file's page manager (nil for any other): asked for every
  // record a scan reads, so the cast is made once.
  TVFSDiskPageManager* const m_disk;
  TVFSBaseFieldManager& m_fields;
  TVFSBTreeRecordPageIndex m_index;
  std::int32_t m_records_per_page = 0;
  std::int32_t m_stored_size = 0;
  std::vector<unsigned char> m_work;
  struct PageCopy {
    std::vector<unsigned char> data;  // the bitmap and slots of the page's data area
    std::uint64_t stamp = 0;          // the page manager's ChangeStamp when taken; 0: no copy
    std::uint64_t others = 0;         // and its OtherChangeStamp
    std::int32_t page_no = -1;
    std::int32_t session = -1;
  } m_copy;
  // Where GetRecord's step left the stored record when not in m_work: a
  // slot of the copy, read before anything else runs.
  const unsigned char* m_stored = nullptr;
};

}  // namespace nelvo::vfs
