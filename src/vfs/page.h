// Pages and the page manager base. Every table, index and internal file
// reaches its pages only through a page manager; the base owns the page
// object, the cache of committed pages that all sessions share, each
// session's private changed pages, and commit and rollback.
//
// Invariants:
//  1. A page object is in exactly one list: the shared cache or the changed
//     pages of its owner session.
//  2. A session's changed pages are invisible to every other session until
//     it commits; committing a page replaces any copy of that number in the
//     shared cache, so nobody reads a stale copy or finds two entries.
//  3. The shared cache holds at most the cache limit of pages plus pinned
//     ones; a release evicts at most one unpinned least recently used page.
//  4. With a spill limit, a session holds at most that many changed pages
//     (plus pinned ones) in memory: past it, the least recently used
//     unpinned ones go to a private spill file (unlinked at once, never the
//     database, encrypted as the database is) and come back on their next
//     use or at commit. A changed page is in memory or spilled, never both;
//     the database file sees nothing of it before commit, so commit and
//     rollback stay exactly as they are without spilling.
// Lock order: callers hold the database data's lock around every call; the
// page manager holds no lock of its own.
#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "sqlbase/containers.h"

namespace nelvo::vfs {

class TVFSPageManager;
class TVFSSortedPageList;

// The table state under which a session last found a cached page current.
struct TVFSPageTableStateInfo {
  std::int32_t State = -1;
  bool Valid = false;
};

inline constexpr std::int32_t kSystemSession = -2;

class TVFSPage {
 public:
  explicit TVFSPage(TVFSPageManager& manager) : m_manager(manager) {}
  ~TVFSPage();
  TVFSPage(const TVFSPage&) = delete;
  TVFSPage& operator=(const TVFSPage&) = delete;

  unsigned char* GetBuffer() const { return Buffer; }
  std::int32_t GetHeaderSize() const;
  unsigned char* GetData() const { return Buffer + GetHeaderSize(); }
  std::int32_t GetDataSize() const;
  std::int32_t GetPageSize() const;
  void InitHeader();
  void AllocBuffer();
  void FreeBuffer();
  void ExpandBuffer(std::int32_t n);  // 20038, 20039
  // Per session (index session id + 2): false when the page has no stamp
  // for it. Setting grows the array to session + 3 entries.
  bool GetTableState(std::int32_t session, std::int32_t& state) const;
  void SetTableState(std::int32_t session, std::int32_t state);

  std::int32_t PageNo = -1;
  unsigned char* Buffer = nullptr;
  bool OwnsBuffer = true;
  // Bytes of an owned buffer the page manager handed out or the page grew;
  // 0: not known (the manager then asks the allocator when it gets it back).
  std::int32_t BufferSize = 0;
  bool Dirty = false;
  std::int32_t UseCount = 0;
  TVFSSortedPageList* List = nullptr;
  // When the list holding the page added or touched it last (that list's
  // counter): kept here, not in the list, so that the list's arrays, which
  // shift on every add and delete, stay small.
  std::int64_t ListStamp = 0;
  // Its place in that list while the list is out of order.
  std::int32_t ListPos = -1;
  // Its neighbours in that list's use order (older, newer).
  TVFSPage* UsePrev = nullptr;
  TVFSPage* UseNext = nullptr;
  std::int32_t OwnerSession = -1;
  bool JustRead = false;
  bool Encrypt = true;
  std::vector<TVFSPageTableStateInfo> TableStates;

 private:
  TVFSPageManager& m_manager;
};

// Values by page number in an open-addressing table (linear probing,
// backward-shift erase): the spill map and the page lists' index, which
// gain and lose an entry for nearly every page a busy transaction touches.
// Any page number but the smallest int32 (the empty mark) is a key.
template <typename Value>
class TVFSPageNumberMap {
 public:
  bool empty() const { return m_size == 0; }
  std::size_t size() const { return m_size; }
  void clear() {
    m_keys.clear();
    m_values.clear();
    m_size = 0;
  }
  void set(std::int32_t page_no, Value value) {
    if ((m_size + 1) * 4 > m_keys.size() * 3) grow();  // at most three quarters full
    const std::size_t mask = m_keys.size() - 1;
    std::size_t i = home(page_no);
    while (m_keys[i] != kEmpty && m_keys[i] != page_no) i = (i + 1) & mask;
    if (m_keys[i] == kEmpty) ++m_size;
    m_keys[i] = page_no;
    m_values[i] = value;
  }
  const Value* find(std::int32_t page_no) const {
    const std::size_t i = position(page_no);
    return i < m_keys.size() ? &m_values[i] : nullptr;
  }
  void erase(std::int32_t page_no) {
    std::size_t i = position(page_no);
    if (i == m_keys.size()) return;
    // Backward shift: every entry after the hole whose probe run passes
    // through the hole moves into it, so no search ever stops short.
    const std::size_t mask = m_keys.size() - 1;
    for (std::size_t j = (i + 1) & mask; m_keys[j] != kEmpty; j = (j + 1) & mask) {
      const std::size_t k = home(m_keys[j]);
      const bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
      if (stays) continue;
      m_keys[i] = m_keys[j];
      m_values[i] = m_values[j];
      i = j;
    }
    m_keys[i] = kEmpty;
    --m_size;
  }
  template <typename F>
  void each(F&& f) const {
    for (std::size_t i = 0; i < m_keys.size(); ++i)
      if (m_keys[i] != kEmpty) f(m_keys[i], m_values[i]);
  }

 private:
  static constexpr std::int32_t kEmpty = INT32_MIN;
  std::size_t home(std::int32_t page_no) const {
    return (static_cast<std::uint32_t>(page_no) * 2654435761u) & (m_keys.size() - 1);
  }
  // Of the key, or m_keys.size().
  std::size_t position(std::int32_t page_no) const {
    if (m_keys.empty() || page_no == kEmpty) return m_keys.size();
    const std::size_t mask = m_keys.size() - 1;
    for (std::size_t i = home(page_no);; i = (i + 1) & mask) {
      if (m_keys[i] == page_no) return i;
      if (m_keys[i] == kEmpty) return m_keys.size();
    }
  }
  void grow() {
    std::vector<std::int32_t> keys(std::max<std::size_t>(64, m_keys.size() * 2), kEmpty);
    std::vector<Value> values(keys.size());
    keys.swap(m_keys);
    values.swap(m_values);
    const std::size_t mask = m_keys.size() - 1;
    for (std::size_t k = 0; k < keys.size(); ++k) {
      if (keys[k] == kEmpty) continue;
      std::size_t i = home(keys[k]);
      while (m_keys[i] != kEmpty) i = (i + 1) & mask;
      m_keys[i] = keys[k];
      m_values[i] = values[k];
    }
  }
  std::vector<std::int32_t> m_keys;  // a power of two in size, or empty
  std::vector<Value> m_values;
  std::size_t m_size = 0;
};

struct TVFSSpilledPage {
  std::int64_t slot = 0;
  bool encrypt = true;  // the page's Encrypt flag
};

// Where a session's spilled pages lie in the spill file, by page number.
// Page numbers are never negative.
class TVFSSpillMap : public TVFSPageNumberMap<TVFSSpilledPage> {
 public:
  using Spilled = TVFSSpilledPage;
  void set(std::int32_t page_no, Spilled value);  // 20064
};

// Pages by number, ascending, with use stamps for the least-recently-used rule.
// Adds append and deletes of an unordered list move the last entry into the
// gap; the order is restored (a sort) only when a position is asked for.
class TVFSSortedPageList {
 public:
  TVFSSortedPageList() = default;
  // The pages link to their list's neighbours: a list is never copied.
  TVFSSortedPageList(const TVFSSortedPageList&) = delete;
  TVFSSortedPageList& operator=(const TVFSSortedPageList&) = delete;
  void Add(TVFSPage* page);
  void Delete(std::int32_t page_no);  // 20165, 20166; the page object is not freed
  void Touch(TVFSPage* page);         // 20167
  // Touch for the page GetPage of this list has just given back (no second
  // look-up).
  void TouchFound(TVFSPage* page);
  // Takes out every page gone answers true for, in one pass; the page
  // objects are not freed.
  void RemoveIf(const std::function<bool(const TVFSPage*)>& gone);
  TVFSPage* GetPage(std::int32_t page_no) const;
  std::int32_t IndexOf(std::int32_t page_no) const;
  TVFSPage* FindLeastRecentlyUsed();
  void Clear() { SetCount(0); }
  std::int32_t Count() const { return m_count; }
  TVFSPage* At(std::int32_t i) const {
    make_sorted();
    return m_elements[static_cast<std::size_t>(i)];
  }
  // When the page at i was added or touched last (larger: later).
  std::int64_t StampAt(std::int32_t i) const { return At(i)->ListStamp; }
  // The i-th page in no particular order (0 <= i < Count()), for a pass
  // over every page that needs none.
  TVFSPage* Entry(std::int32_t i) const { return m_elements[static_cast<std::size_t>(i)]; }
  std::int32_t Capacity() const { return m_capacity; }
  std::int32_t FindPosition(std::int32_t key) const;
  void SetCount(std::int32_t n);

 private:
  void set_count(std::int32_t n);        // the arrays' bookkeeping only
  void unindex(std::int32_t position);  // the entry at position leaves m_index
  void remove_at(std::int32_t position);
  void make_sorted() const;
  void make_unsorted();  // records every page's place
  // The pages in stamp order, oldest first, linked through the pages (a
  // page is in one list at a time): the least recently used page is the
  // head, and an add, touch or delete moves one link.
  void link_newest(TVFSPage* page);
  void unlink(TVFSPage* page);
  TVFSPage* m_oldest = nullptr;
  TVFSPage* m_newest = nullptr;
  // Ascending while m_sorted; else in no order, each page's ListPos its place.
  mutable std::vector<std::int32_t> m_keys;
  mutable std::vector<TVFSPage*> m_elements;
  mutable bool m_sorted = true;
  std::int32_t m_duplicates = 0;  // adds of a number already listed, since the list was last empty
  // Every entry's page by number: lookups (most of them misses in a
  // session's changed pages, or hits in the shared cache) without a search
  // of the sorted keys, which only adds and deletes need.
  TVFSPageNumberMap<TVFSPage*> m_index;
  std::int32_t m_count = 0;
  std::int32_t m_grow_delta = 1000, m_shrink_delta = 1000, m_max_delta = 10000;
  std::int32_t m_capacity = 0;
  std::int64_t m_stamp = 0;
  std::int64_t m_last_found = 0;
  mutable std::int32_t m_hint = 0;  // position of the key found last
  // Where a page number was found last, by its low bits. A position only
  // counts when the key there still matches (keys are unique), so a stale
  // one after inserts or removals costs a search, never a wrong answer.
  static constexpr std::int32_t kHintSlots = 256;
  mutable std::int32_t m_hints[kHintSlots] = {};
};

class TVFSPageManager {
 public:
  TVFSPageManager(std::uint16_t page_size, std::uint16_t header_size);
  virtual ~TVFSPageManager();  // 20097 is reported by Close(); the destructor frees what is left
  TVFSPageManager(const TVFSPageManager&) = delete;
  TVFSPageManager& operator=(const TVFSPageManager&) = delete;

  virtual std::int32_t GetPageCount() { return PageCount; }
  virtual bool IsPageCurrent(std::int32_t, TVFSPage&) { return false; }
  virtual void MarkPageCurrent(std::int32_t, TVFSPage&) {}
  virtual void RefreshIfChanged(TVFSPage&) {}
  virtual void InternalAllocatePage(TVFSPage& page) = 0;
  virtual void InternalFreePage(std::int32_t page_no) = 0;
  virtual bool InternalReadPage(TVFSPage& page) = 0;
  virtual void InternalWritePage(TVFSPage& page) = 0;
  virtual void FreePage(std::int32_t session, std::int32_t page_no);
  virtual TVFSPage* GetPage(std::int32_t session, std::int32_t page_no, bool check, std::uint16_t type);
  virtual void CommitSession(std::int32_t session);

  TVFSPage* AllocatePage(std::int32_t session, std::int16_t type);
  void ReleasePage(TVFSPage* page);
  virtual void RollbackSession(std::int32_t session);
  // 20097 when a session still has changed pages; frees everything else.
  void Close();

  std::uint16_t PageSize() const { return m_page_size; }
  std::uint16_t HeaderSize() const { return m_header_size; }
  std::int32_t CacheLimit = 1000;
  // Moves on whenever a page may have changed for some session (a dirty
  // page released, a page allocated or freed, a commit or rollback, a page
  // read again): an answer worked out from pages under one stamp holds while
  // the stamp stays. Stamps come from one counter of the process, so no two
  // page managers ever share one. Shared files also change from outside;
  // their users must not rely on it (MultiUser).
  std::uint64_t ChangeStamp = 0;
  void BumpChangeStamp();
  // Moves with ChangeStamp at every change but a dirty page's release, which
  // stamps that page's number instead (ReleaseStampOf). What was read from
  // one page while ChangeStamp stood at s still holds while this stamp stays
  // and the page's release stamp is not above s: a table's kept copy of one
  // of its pages lives on through the writes of another table of the file.
  std::uint64_t OtherChangeStamp = 0;
  // The stamp of the page's last dirty release; 0 if none since the
  // manager was made.
  std::uint64_t ReleaseStampOf(std::int32_t page_no) const {
    const auto i = static_cast<std::size_t>(page_no);
    return page_no >= 0 && i < m_release_stamps.size() ? m_release_stamps[i] : 0;
  }
  // Moves on at every commit and rollback of any session (called, even
  // when it had nothing to do): what a session sees of the committed pages
  // changes only then. From the same counter as ChangeStamp.
  std::uint64_t SessionEndStamp = 0;
  void BumpSessionEndStamp();
  // Nothing of the session to write, free or give back: its commit would
  // only move the stamps.
  bool SessionUnchanged(std::int32_t session);
  // Changed pages a session keeps in memory before it spills; 0: never.
  std::int32_t SpillLimit = 0;
  // Changed pages of the session in its spill file (for tests and checks).
  std::int32_t SpilledPageCount(std::int32_t session);
  // A buffer of the page size, from the buffers pages gave back when there
  // is one; zeroed unless the caller fills all of it at once (a page read).
  // Pages come and go by the thousand when a transaction spills or the
  // cache turns over; a few spares save the allocator.
  unsigned char* TakePageBuffer(bool zeroed = true);
  // size: the buffer's bytes when known, else 0.
  void GiveBackPageBuffer(unsigned char* buffer, std::int32_t size = 0);
  TVFSSortedPageList SharedCache;
  bool MultiUser = false;
  bool SuspendChecks = false;
  std::int32_t PageCount = 0;

 protected:
  struct SessionInfo {
    std::int32_t session;
    TVFSSortedPageList changed;
    sql::TVFSIntegerArray allocated{0, 10, 100};
    sql::TVFSIntegerArray freed{0, 10, 100};
    // Spilled changed pages: page number -> slot of the spill file.
    TVFSSpillMap spilled;
    // One bit per page number: set exactly for the keys of spilled. Most
    // pages a spilling session asks for are not spilled; the bit answers
    // that without a look into the map.
    std::vector<std::uint64_t> spilled_bits;
    bool is_spilled(std::int32_t page_no) const {
      const auto word = static_cast<std::size_t>(page_no) >> 6;
      return page_no >= 0 && word < spilled_bits.size() && (spilled_bits[word] >> (page_no & 63) & 1) != 0;
    }
    void mark_spilled(std::int32_t page_no, bool on);
  };
  // Page numbers of the session's spilled pages, ascending.
  std::vector<std::int32_t> spilled_pages(const SessionInfo& s) const;
  // Spill-file encryption of a page's data area; the base leaves it as is.
  virtual void SpillCrypt(bool encrypt, TVFSPage& page) { (void)encrypt, (void)page; }
  SessionInfo* find_session(std::int32_t session);
  SessionInfo& session_info(std::int32_t session) {
    // Nearly every call asks for the session asked for last.
    if (m_last_session && m_last_session->session == session) return *m_last_session;
    return add_or_find_session(session);
  }
  SessionInfo& add_or_find_session(std::int32_t session);
  void remove_page(TVFSSortedPageList& list, std::int32_t page_no);
  // A disk page manager learns its page size from the file it opens.
  void SetPageSize(std::uint16_t page_size) { m_page_size = page_size; }

 private:
  void spill_some(SessionInfo& s);
  bool spill_page(SessionInfo& s, TVFSPage& page);
  TVFSPage* unspill(SessionInfo& s, std::int32_t page_no);
  void forget_spilled(SessionInfo& s, std::int32_t page_no);
  void drop_spilled(SessionInfo& s);
  bool open_spill_file();
  void close_spill_file_if_unused();
  std::vector<unsigned char*> m_spare_buffers;  // of m_spare_size bytes each, see GiveBackPageBuffer
  std::int32_t m_spare_size = 0;
  void drop_spare_buffers();
  static constexpr std::size_t kSpareBuffers = 64;
  int m_spill_fd = -1;
  std::int64_t m_spill_slots = 0;             // slots the file has had
  std::vector<std::int64_t> m_free_spill_slots;  // of them, free again

  std::uint16_t m_page_size;
  std::uint16_t m_header_size;
  std::vector<std::unique_ptr<SessionInfo>> m_sessions;
  // By page number: the ChangeStamp its last dirty release took.
  std::vector<std::uint64_t> m_release_stamps;
  SessionInfo* m_last_session = nullptr;  // the entry found last (entries never move)
};

// Asked for on every access to a page's bytes: inline.
inline std::int32_t TVFSPage::GetHeaderSize() const { return m_manager.HeaderSize(); }
inline std::int32_t TVFSPage::GetDataSize() const { return m_manager.PageSize() - m_manager.HeaderSize(); }
inline std::int32_t TVFSPage::GetPageSize() const { return m_manager.PageSize(); }

}  // namespace nelvo::vfs
