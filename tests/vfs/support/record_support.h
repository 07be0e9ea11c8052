// Test support of the record layer: a page store in memory, a record manager
// and a B-tree stand-in index that keep all their state in pages (so a
// session's uncommitted changes are exactly its changed pages), a table data
// and a database data over them, a session and a cursor. Header-only.
//
// check_engine is the engine check: nothing uncommitted is left behind,
// every stored record is a well-formed record of its layout that converts
// both ways unchanged, and every index holds exactly the table's records in
// key order with their current keys.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "sqlbase/convert.h"
#include "sqlbase/cursor.h"
#include "sqlbase/excepts.h"
#include "sqlbase/memory.h"
#include "vfs/btree_record_index.h"
#include "vfs/database_data.h"
#include "vfs/file_format.h"
#include "vfs/table_data.h"

namespace nelvo::vfs::testing {

using sql::TVFSCursor;

// The bytes are copied instead of read through a cast pointer, because the fields read here need
// not be aligned: an index entry can start at an odd offset.
inline std::int32_t get32(const unsigned char* p) {
  std::int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void put32(unsigned char* p, std::int32_t v) { std::memcpy(p, &v, 4); }

// --- pages -------------------------------------------------------------------------

class TestPageManager final : public TVFSPageManager {
 public:
  static constexpr std::uint16_t kPageSize = 4096;
  TestPageManager() : TVFSPageManager(kPageSize, 0) {}
  // B-trees check the page numbers they read against it.
  std::int32_t GetPageCount() override { return m_next; }
  // The page gets a number and a buffer but no entry in store; that appears when the page is first
  // written through InternalWritePage.
  void InternalAllocatePage(TVFSPage& page) override {
    page.PageNo = m_next++;  // never reused: storage order is page order
    page.AllocBuffer();
  }
  void InternalFreePage(std::int32_t no) override { store.erase(no); }
  // A number that was not yet written, or was freed, gives false, and the page is left without a
  // buffer from here.
  bool InternalReadPage(TVFSPage& page) override {
    auto it = store.find(page.PageNo);
    if (it == store.end()) return false;
    page.AllocBuffer();
    std::memcpy(page.Buffer, it->second.data(), kPageSize);
    return true;
  }
  // The whole page is copied into store, so later changes to the buffer do not reach the stored
  // bytes until the next write.
  void InternalWritePage(TVFSPage& page) override {
    store[page.PageNo] = std::string(reinterpret_cast<char*>(page.Buffer), kPageSize);
    ++writes;
  }
  // Changed or freed pages of a session that a commit would write.
  std::int32_t pending(std::int32_t session) {
    SessionInfo* s = find_session(session);
    return s ? s->changed.Count() + s->freed.Count() + s->allocated.Count() : 0;
  }

  std::map<std::int32_t, std::string> store;
  // Counts page writes over the manager's lifetime; nothing here sets it back, so a test has to
  // compare it before and after a step.
  std::int32_t writes = 0;

 private:
  // Next page number to hand out. GetPageCount returns it as well, so the count includes freed
  // pages and every number given out is below it.
  std::int32_t m_next = 0;
};

// One page of a page manager, released on every path out.
class PageRef {
 public:
  PageRef(TVFSPageManager& pm, std::int32_t session, std::int32_t no)
      : m_pm(pm), m_page(pm.GetPage(session, no, false, kAnyPageType)) {}
  // Takes over a page that the caller has just obtained, such as the result of AllocatePage, and
  // releases it like a page fetched by number.
  PageRef(TVFSPageManager& pm, TVFSPage* fresh) : m_pm(pm), m_page(fresh) {}
  ~PageRef() { m_pm.ReleasePage(m_page); }
  // Not copyable, since two objects for one page would release it twice.
  PageRef(const PageRef&) = delete;
  PageRef& operator=(const PageRef&) = delete;
  unsigned char* data() const { return m_page->GetData(); }
  // Writing through data() does not mark the page. Code that changes a page fetched by number has
  // to call this before the PageRef goes away; the code here fills freshly allocated pages without
  // it.
  void changed() const { m_page->Dirty = true; }
  std::int32_t no() const { return m_page->PageNo; }

 private:
  TVFSPageManager& m_pm;
  TVFSPage* m_page;
};

// --- records -------------------------------------------------------------------------

// Records one to a page in the stored layout; a directory page holds the
// table's state and lists the record pages in storage order (int32 update
// counter, int32 count, then the page numbers), so a rollback takes the
// counter back as well.
class TestRecordManager final : public TVFSBaseRecordManager {
 public:
  // The field definitions must be complete before this runs, because the record size is taken from
  // them once. The directory page is allocated for the system session and stays uncommitted until
  // commit_directory.
  TestRecordManager(TVFSPageManager& pm, TVFSBaseFieldManager& fields) : m_pm(pm), m_fields(fields) {
    RecordSize = fields.MemoryRecordSize();
    PageRef dir(pm, pm.AllocatePage(kSystemSession, 0));
    put32(dir.data(), 0);
    put32(dir.data() + 4, 0);
    m_dir = dir.no();
  }
  void commit_directory() { m_pm.CommitSession(kSystemSession); }

  // Reads the list as the given session sees it, its own uncommitted inserts and deletes included.
  // The count is at offset 4 and entry i at 8 + 4 * i, so the third page number (i = 2) is at
  // offset 16. The result is a copy, which callers may change or walk while they free pages.
  std::vector<std::int32_t> pages(std::int32_t session) const {
    PageRef dir(m_pm, session, m_dir);
    const std::int32_t n = get32(dir.data() + 4);
    std::vector<std::int32_t> out(static_cast<std::size_t>(n));
    for (std::int32_t i = 0; i < n; ++i) out[static_cast<std::size_t>(i)] = get32(dir.data() + 8 + 4 * i);
    return out;
  }
  // Writes the list with the counter raised by one.
  void set_pages(std::int32_t session, const std::vector<std::int32_t>& list) {
    PageRef dir(m_pm, session, m_dir);
    // The counter is raised in memory and on the page together. A rollback restores just the page,
    // so reload has to bring the field back in line. RecordCount is not touched here; the callers
    // adjust it.
    put32(dir.data(), ++UpdateCounter);
    put32(dir.data() + 4, static_cast<std::int32_t>(list.size()));
    for (std::size_t i = 0; i < list.size(); ++i) put32(dir.data() + 8 + 4 * i, list[i]);
    dir.changed();
  }
  // Raises the counter for a change that leaves the page list as it is, namely an update in place.
  void bump(std::int32_t session) {
    PageRef dir(m_pm, session, m_dir);
    put32(dir.data(), ++UpdateCounter);
    dir.changed();
  }
  // Takes both in-memory values from the directory page again. It has to run after the session's
  // pages were rolled back, or it would read the values that are being undone.
  void reload(std::int32_t session) {
    RecordCount = static_cast<std::int64_t>(pages(session).size());
    PageRef dir(m_pm, session, m_dir);
    UpdateCounter = get32(dir.data());
  }

  void EmptyTable(std::int32_t session) override {
    for (std::int32_t no : pages(session)) m_pm.FreePage(session, no);
    set_pages(session, {});
    RecordCount = 0;
  }
  // Stores the record on a page of its own and appends that page to the directory. The record id
  // is the page number with a second part of 0. An exception on the way, for example from the
  // conversion, is turned into the result false.
  bool InsertRecord(std::int32_t session, const void* buffer, TVFSRecordID& id) override {
    try {
      std::int32_t no;
      {
        PageRef page(m_pm, m_pm.AllocatePage(session, 0));
        m_fields.ConvertMemoryToStored(buffer, page.data());
        no = page.no();
      }
      auto list = pages(session);
      // Appending keeps the list in ascending order, since a new page number is higher than those
      // handed out before. GetRecord depends on that order for its binary search.
      list.push_back(no);
      set_pages(session, list);
      id = {no, 0};
      ++RecordCount;
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
  // Rewrites the record on its own page, so its id and its place in storage order stay the same.
  // An id that is not in the session's list is refused before its page is touched.
  bool UpdateRecord(std::int32_t session, const void* buffer, const TVFSRecordID& id) override {
    if (fail_updates) return false;
    const auto list = pages(session);
    if (std::find(list.begin(), list.end(), id.A) == list.end()) return false;
    PageRef page(m_pm, session, id.A);
    m_fields.ConvertMemoryToStored(buffer, page.data());
    page.changed();
    bump(session);
    return true;
  }
  // Takes the page out of the directory and then frees it. An id that is not listed gives false
  // and changes nothing.
  bool DeleteRecord(std::int32_t session, const TVFSRecordID& id) override {
    auto list = pages(session);
    auto it = std::find(list.begin(), list.end(), id.A);
    if (it == list.end()) return false;
    list.erase(it);
    set_pages(session, list);
    m_pm.FreePage(session, id.A);
    --RecordCount;
    return true;
  }
  // Steps through the directory list in storage order. When no record is reached, just Result is
  // set: the position, the flags and the buffer stay as the caller passed them. An empty table
  // answers grEOF in each mode.
  void GetRecord(std::int32_t session, TVFSNavigationInfo& info) override {
    const auto list = pages(session);
    if (list.empty()) {
      info.Result = grEOF;
      return;
    }
    std::int64_t at = -1;  // position reached
    // Before the first record the one possible move is forward, to index 0. A prior step gives
    // grBOF, and asking for the current record gives grNotFound.
    if (info.BeforeFirst) {
      if (info.Mode != grmNext) {
        info.Result = info.Mode == grmPrior ? grBOF : grNotFound;
        return;
      }
      at = 0;
    } else if (info.AfterLast) {
      if (info.Mode != grmPrior) {
        info.Result = info.Mode == grmNext ? grEOF : grNotFound;
        return;
      }
      at = static_cast<std::int64_t>(list.size()) - 1;
    } else {
      // Storage order is record-id order: the neighbours of a vanished
      // record are found by its id.
      const auto lower = std::lower_bound(list.begin(), list.end(), info.RecordID.A) - list.begin();
      // The search gives the first listed page that is not below the id. It is the record itself
      // if it is still there, otherwise the record that followed it.
      const bool present = lower < static_cast<std::int64_t>(list.size()) && list[static_cast<std::size_t>(lower)] == info.RecordID.A;
      if (info.Mode == grmCurrent) {
        if (!present) {
          info.Result = grNotFound;
          return;
        }
        at = lower;
      } else if (info.Mode == grmNext) {
        // With pages 3, 7, 9 and the position on 7, lower is 1 and the next record is at index 2,
        // page 9. If 7 was deleted the list is 3, 9, lower is still 1, and that index already
        // holds the next record, so nothing is added.
        at = present ? lower + 1 : lower;
        if (at >= static_cast<std::int64_t>(list.size())) {
          info.Result = grEOF;
          return;
        }
      } else {
        // One step back is right in both cases: in 3, 7, 9 and in 3, 9 the record before id 7 is
        // at index 0, page 3.
        at = lower - 1;
        if (at < 0) {
          info.Result = grBOF;
          return;
        }
      }
    }
    const std::int32_t no = list[static_cast<std::size_t>(at)];
    // The buffer is optional; without one the call just moves the position.
    if (info.RecordBuffer) {
      PageRef page(m_pm, session, no);
      m_fields.ConvertStoredToMemory(page.data(), info.RecordBuffer);
    }
    info.RecordID = {no, 0};
    // Clearing both flags makes the next call start from the record id instead of from an end of
    // the table.
    info.BeforeFirst = info.AfterLast = false;
    info.Result = grOK;
  }
  // Record numbers count from 1 in storage order as the session sees it; an id that is not listed
  // gives -1.
  std::int64_t RecordIDToRecordNo(std::int32_t session, const TVFSRecordID& id) override {
    const auto list = pages(session);
    auto it = std::find(list.begin(), list.end(), id.A);
    return it == list.end() ? -1 : (it - list.begin()) + 1;
  }

  // While this is set each UpdateRecord fails before it changes a page. It is a switch and not a
  // countdown like fail_inserts, so the test has to clear it.
  bool fail_updates = false;

 private:
  TVFSPageManager& m_pm;
  TVFSBaseFieldManager& m_fields;
  std::int32_t m_dir = -1;
};

// --- the index stand-in ---------------------------------------------------------------

class TestKeyPath final : public TVFSKeyPath {
 public:
  std::int64_t ToNumber(std::int32_t) const override { return position; }
  void FromNumber(std::int64_t n, std::int32_t) override { position = n; }
  // Index of the entry in the sorted list, or -1 when FindRecordPath found none. It is meaningful
  // only as long as the index entries do not change.
  std::int64_t position = -1;
};

// Entries (key bytes, record id) sorted by key then record id, all in one
// root page: int32 count, then entries of key size + 6 bytes. A key part is a
// NULL byte and the field's in-memory bytes.
class TestIndex final : public TVFSIndex {
 public:
  using TVFSIndex::TVFSIndex;
  // These are static: they apply to whichever index comes next, in whatever table, and they
  // outlive the index objects. A test that sets them should leave them used up or set back.
  static inline int fail_inserts = 0;  // the next n inserts raise 20999
  static inline int fail_creates = 0;  // the next n builds raise 20998
  static inline std::vector<std::int32_t> rebuild_sessions;  // session of each rebuild's cursor

  struct Entry {
    std::string key;
    TVFSRecordID id;
  };

  TVFSBaseFieldManager& fields() const { return *IndexManager.TableData.FieldManager; }
  TVFSPageManager& pm() const { return *IndexManager.GetIndexPageManager(*this); }
  // Resolves the column names against the field definitions on each call, in column order. Key
  // building, key size and comparison all walk this list, so they agree on the layout.
  std::vector<const sql::TVFSFieldDef*> columns() const {
    std::vector<const sql::TVFSFieldDef*> out;
    for (const auto& c : IndexDef.Columns) out.push_back(fields().FieldDefs.FindByName(wide_to_ansi(c.FieldName)));
    return out;
  }
  // Builds the key in column order: one NULL byte, then the full data size of the field, so a
  // column with 4 data bytes takes 5. The length is fixed for an index, which lets entries lie at
  // computed offsets.
  std::string key_of(const void* buffer) const {
    std::string key;
    std::int32_t i = 0;
    for (const auto* f : columns()) {
      // The NULL bit in the record buffer goes by the field's number in the table and not by its
      // position in the index.
      const std::int32_t no = fields().FieldDefs.IndexOfName(f->Name);
      const bool null = sql::GetBufferBit(no, buffer);
      key.push_back(null ? 1 : 0);
      // A NULL column keeps zero bytes, whatever the record buffer holds in that area, so two NULL
      // values give identical key bytes.
      std::string bytes(static_cast<std::size_t>(f->MemoryDataSize), '\0');
      if (!null) std::memcpy(bytes.data(), static_cast<const char*>(buffer) + f->MemoryOffset, bytes.size());
      key += bytes;
      ++i;
    }
    return key;
  }
  // Has to match the length key_of produces, since entries and store compute their offsets from
  // it.
  std::int32_t key_size() const {
    std::int32_t n = 0;
    for (const auto* f : columns()) n += 1 + f->MemoryDataSize;
    return n;
  }
  // Compares the leading column_count columns, so a caller can compare on a prefix of the key. The
  // first column that differs decides, and 0 means equal under the index's own rules, which may
  // ignore case.
  int compare_keys(const std::string& a, const std::string& b, std::int32_t column_count) const {
    std::size_t at = 0;
    std::int32_t i = 0;
    for (const auto* f : columns()) {
      if (i >= column_count) break;
      const auto& col = IndexDef.Columns[static_cast<std::size_t>(i++)];
      const bool an = a[at] != 0, bn = b[at] != 0;
      int r = sql::CompareValueBuffersOrder(a.data() + at + 1, b.data() + at + 1, f->BaseFieldType, f->BaseFieldType,
                                            an, bn, -1, col.CaseInsensitive);
      // The result is turned round after the NULL flags were taken into account, so a descending
      // column reverses the place of NULL values too.
      if (col.Descending) r = -r;
      if (r != 0) return r;
      // The next part starts after the NULL byte and the data: with a first column of 4 data bytes
      // the second part begins at offset 5.
      at += 1 + static_cast<std::size_t>(f->MemoryDataSize);
    }
    return 0;
  }
  // Equal keys are ordered by record id, so two entries of different records do not compare as
  // equal and each has one definite place.
  int compare(const Entry& a, const Entry& b) const {
    const int r = compare_keys(a.key, b.key, IndexDef.GetColumnCount());
    return r != 0 ? r : vfs::CompareRecordIDs(a.id, b.id);
  }
  // Decodes the whole root page as the session sees it. With a key of 5 bytes an entry takes 11,
  // so entry 2 starts at 4 + 2 * 11 = 26, its page number at 31 and the second id part at 35.
  std::vector<Entry> entries(std::int32_t session) const {
    PageRef root(pm(), session, IndexDef.RootPageNo);
    const std::int32_t n = get32(root.data());
    const std::int32_t size = key_size();
    std::vector<Entry> out;
    for (std::int32_t i = 0; i < n; ++i) {
      const unsigned char* p = root.data() + 4 + i * (size + 6);
      Entry e;
      e.key.assign(reinterpret_cast<const char*>(p), static_cast<std::size_t>(size));
      std::memcpy(&e.id.A, p + size, 4);
      std::memcpy(&e.id.B, p + size + 4, 2);
      out.push_back(std::move(e));
    }
    return out;
  }
  // Rewrites the root page from a list that the caller has already put in order; no sorting is
  // done here.
  void store(std::int32_t session, const std::vector<Entry>& list) {
    PageRef root(pm(), session, IndexDef.RootPageNo);
    const std::int32_t size = key_size();
    // Checked before the first byte is written, so a list that is too long leaves the page as it
    // was. With 11 bytes an entry, 372 entries take 4 + 4092 = 4096 bytes and still fit, while 373
    // raise the error.
    if (4 + static_cast<std::int64_t>(list.size()) * (size + 6) > TestPageManager::kPageSize)
      sql::Raise(20999, "Test index page full");
    put32(root.data(), static_cast<std::int32_t>(list.size()));
    for (std::size_t i = 0; i < list.size(); ++i) {
      unsigned char* p = root.data() + 4 + static_cast<std::int32_t>(i) * (size + 6);
      std::memcpy(p, list[i].key.data(), static_cast<std::size_t>(size));
      std::memcpy(p + size, &list[i].id.A, 4);
      std::memcpy(p + size + 4, &list[i].id.B, 2);
    }
    root.changed();
  }
  // Inserts at the sorted position and rewrites the page. Uniqueness is not tested here; that is
  // the task of CanInsertKey and CanUpdateKey, which have to be asked first.
  void add(std::int32_t session, Entry e) {
    auto list = entries(session);
    auto it = std::lower_bound(list.begin(), list.end(), e, [&](const Entry& a, const Entry& b) { return compare(a, b) < 0; });
    list.insert(it, std::move(e));
    store(session, list);
  }
  // Finds the entry by record id and not by key, so it works whichever version of the record the
  // cursor's buffers hold. Returns false without a write if the record has no entry.
  bool remove(std::int32_t session, const TVFSRecordID& id) {
    auto list = entries(session);
    auto it = std::find_if(list.begin(), list.end(), [&](const Entry& e) { return e.id == id; });
    if (it == list.end()) return false;
    list.erase(it);
    store(session, list);
    return true;
  }
  // A linear search, because the list is ordered by key and an id can be anywhere in it.
  std::int64_t position_of(const std::vector<Entry>& list, const TVFSRecordID& id) const {
    for (std::size_t i = 0; i < list.size(); ++i)
      if (list[i].id == id) return static_cast<std::int64_t>(i);
    return -1;
  }

  // Allocates an empty root page and, given a cursor, fills it from the table's records as that
  // cursor's session sees them. Without a cursor the work belongs to the system session and the
  // index stays empty.
  void CreateIndex(sql::TVFSCursor* cursor, sql::TVFSIndexDef& def) override {
    TVFSIndex::CreateIndex(cursor, def);
    // The injected failure comes after the base class step but before a page is allocated, so this
    // index has no root page of its own making to clean up.
    if (fail_creates > 0) {
      --fail_creates;
      sql::Raise(20998, "Injected build failure");
    }
    const std::int32_t session = cursor ? CursorSessionID(cursor) : kSystemSession;
    {
      PageRef root(pm(), pm().AllocatePage(session, 0));
      put32(root.data(), 0);
      IndexDef.RootPageNo = root.no();
    }
    // The caller's definition has to learn the root page as well. From RebuildIndex def is
    // IndexDef itself, and the assignment changes nothing.
    def.RootPageNo = IndexDef.RootPageNo;
    if (!cursor) return;
    auto& rm = *IndexManager.TableData.RecordManager;
    std::vector<char> buffer(static_cast<std::size_t>(rm.RecordSize));
    TVFSNavigationInfo info;
    info.Mode = grmNext;
    info.BeforeFirst = true;
    info.RecordBuffer = buffer.data();
    std::vector<Entry> list;
    // The first call starts before the first record; GetRecord then clears that flag and leaves
    // the record id, so each further call moves one record on until grEOF ends the loop.
    for (rm.GetRecord(session, info); info.Result == grOK; rm.GetRecord(session, info)) {
      list.push_back({key_of(buffer.data()), info.RecordID});
      info.Mode = grmNext;
    }
    // The scan delivers storage order, so the list must be sorted before store writes it.
    std::sort(list.begin(), list.end(), [&](const Entry& a, const Entry& b) { return compare(a, b) < 0; });
    store(session, list);
  }
  void DropIndex(std::int32_t session) override { pm().FreePage(session, IndexDef.RootPageNo); }
  void EmptyIndex(std::int32_t session) override { store(session, {}); }
  // Drops the root page and builds a new one from the records, so the root page number changes. If
  // the build raises an error, neither the counter nor the session list records this rebuild.
  void RebuildIndex(sql::TVFSCursor& cursor) override {
    DropIndex(CursorSessionID(&cursor));
    CreateIndex(&cursor, IndexDef);
    ++rebuilds;
    rebuild_sessions.push_back(CursorSessionID(&cursor));
  }
  // Moves by index order. The current record cannot be asked for by id and raises an error. From
  // either end flag the mode is not looked at: the call lands on the first or the last entry.
  void GetRecord(std::int32_t session, TVFSNavigationInfo& info, std::int32_t, TVFSIndexPositionCache*) override {
    if (info.Mode == grmCurrent && !info.BeforeFirst && !info.AfterLast)
      sql::Raise(20053, "Invalid 'get record' mode for index: grmCurrent");
    const auto list = entries(session);
    std::int64_t at;
    if (info.BeforeFirst) at = 0;
    else if (info.AfterLast) at = static_cast<std::int64_t>(list.size()) - 1;
    else {
      const std::int64_t here = position_of(list, info.RecordID);
      // The position is found through the record's own entry, so after a delete there is no
      // neighbour to step to. GetRecordNearKey covers that case, since it needs just the key
      // values and the id.
      if (here < 0) {
        info.Result = grNotFound;
        return;
      }
      at = here + (info.Mode == grmNext ? 1 : -1);
    }
    land(session, info, list, at);
  }
  // Finds the neighbour of a key that need not be in the index. With entries (5, id 2), (5, id 6),
  // (8, id 3) and a probe of key 5 and id 4, the upper bound is index 1: next lands on id 6 and
  // prior on id 2. If the probe itself is an entry, prior lands on that entry.
  void GetRecordNearKey(std::int32_t session, TVFSNavigationInfo& info, std::int32_t, TVFSIndexPositionCache*) override {
    const auto list = entries(session);
    // The key must be taken from the buffer now, because land overwrites the same buffer with the
    // record it finds.
    const Entry probe{key_of(info.RecordBuffer), info.RecordID};
    const auto after = std::upper_bound(list.begin(), list.end(), probe,
                                        [&](const Entry& a, const Entry& b) { return compare(a, b) < 0; }) - list.begin();
    land(session, info, list, info.Mode == grmNext ? after : after - 1);
  }
  // Shared end of both navigation methods. An index past either end sets the matching flag as well
  // as the result, so a later call can turn back from there. In an empty index the forward case
  // gives grEOF and the backward case, with -1, gives grBOF.
  void land(std::int32_t session, TVFSNavigationInfo& info, const std::vector<Entry>& list, std::int64_t at) {
    if (at >= static_cast<std::int64_t>(list.size())) {
      info.Result = grEOF;
      info.AfterLast = true;
      info.BeforeFirst = false;
      return;
    }
    if (at < 0) {
      info.Result = grBOF;
      info.BeforeFirst = true;
      info.AfterLast = false;
      return;
    }
    // The record is read through a separate navigation info in current mode, since the caller's
    // mode would make the record manager step in storage order. Its result is passed on, so an
    // entry without a record shows up as grNotFound.
    TVFSNavigationInfo read;
    read.Mode = grmCurrent;
    read.RecordID = list[static_cast<std::size_t>(at)].id;
    read.RecordBuffer = info.RecordBuffer;
    IndexManager.TableData.RecordManager->GetRecord(session, read);
    info.RecordID = read.RecordID;
    info.BeforeFirst = info.AfterLast = false;
    info.Result = read.Result;
  }
  std::unique_ptr<TVFSKeyPath> CreateKeyPath() override { return std::make_unique<TestKeyPath>(); }
  // The path is filled in even when the record has no entry; it then holds -1 and the result is
  // false.
  bool FindRecordPath(std::int32_t session, const TVFSRecordID& id, TVFSKeyPath& path, const void*) override {
    const std::int64_t at = position_of(entries(session), id);
    static_cast<TestKeyPath&>(path).position = at;
    return at >= 0;
  }
  int ComparePaths(const TVFSKeyPath* a, const TVFSKeyPath* b) override {
    if (!a) sql::Raise(10384, "Nil pointer occured");
    if (!b) sql::Raise(10385, "Nil pointer occured");
    const auto x = static_cast<const TestKeyPath*>(a)->position, y = static_cast<const TestKeyPath*>(b)->position;
    return x < y ? -1 : x > y ? 1 : 0;
  }
  std::int64_t GetRecordNo(std::int32_t session, const TVFSRecordID& id, const void*) override {
    const std::int64_t at = position_of(entries(session), id);
    return at < 0 ? -1 : at + 1;
  }
  // Record numbers count from 1, so number 1 is entry 0 of the sorted list. An empty index and a
  // number above the entry count raise different errors.
  void GetRecordIDByNo(std::int32_t session, TVFSRecordID& id, std::int64_t rec_no) override {
    const auto list = entries(session);
    if (list.empty()) sql::Raise(20074, "Cannot retrieve record from empty index");
    if (rec_no > static_cast<std::int64_t>(list.size())) sql::Raise(20075, "Cannot set RecNo greater than RecordCount");
    id = list[static_cast<std::size_t>(rec_no - 1)].id;
  }
  void RemoveDuplicates(std::int32_t, TVFSRecordBitmap*, std::int32_t) override {}
  TVFSIndexRangeState* CreateRangeState() override { return nullptr; }
  void FreeRangeState(TVFSIndexRangeState*) override {}
  bool GetRangeRecord(std::int32_t, bool, TVFSIndexRangeState*, TVFSRecordID&, void*,
                      const sql::TVFSScanSearchCondition*, const sql::TVFSScanSearchCondition*, bool) override {
    return false;
  }
  int CompareRecordKeys(const void* a, const void* b, std::int32_t column_count) override {
    return compare_keys(key_of(a), key_of(b), column_count);
  }
  int GetConditionBound(const sql::TVFSScanSearchCondition&, const sql::TVFSScanSearchCondition&) override { return 0; }
  std::int64_t EstimateRangeCount(std::int32_t, const sql::TVFSScanSearchCondition*,
                                  const sql::TVFSScanSearchCondition*, std::int64_t maximum) override {
    // Without range support the estimate is simply the caller's upper limit.
    return maximum;
  }
  bool CanInsertKey(std::int32_t session, const void* buffer) override {
    // Counted before the test for uniqueness, so key_checks also rises for indexes that accept
    // duplicates.
    ++key_checks;
    if (!IndexDef.Unique && !IndexDef.Primary) return true;
    const std::string key = key_of(buffer);
    for (const auto& e : entries(session))
      if (compare_keys(e.key, key, IndexDef.GetColumnCount()) == 0) return false;
    return true;
  }
  bool CanUpdateKey(std::int32_t session, const void* old_buffer, const void* new_buffer) override {
    // An unchanged key has to pass here, because the record's own entry is still in the index and
    // CanInsertKey would take it for a duplicate.
    if (compare_keys(key_of(old_buffer), key_of(new_buffer), IndexDef.GetColumnCount()) == 0) return true;
    return CanInsertKey(session, new_buffer);
  }
  // The cursor's CurrentRecordID must already name the stored record, as it becomes part of the
  // entry. An injected failure comes before the page is changed.
  void InsertRecord(sql::TVFSCursor& cursor) override {
    if (fail_inserts > 0) {
      --fail_inserts;
      sql::Raise(20999, "Injected index failure");
    }
    add(CursorSessionID(&cursor), {key_of(cursor.RecordBuffer), cursor.CurrentRecordID});
  }
  void DeleteRecord(sql::TVFSCursor& cursor) override {
    if (!remove(CursorSessionID(&cursor), cursor.CurrentRecordID))
      sql::Raise(20027, "Index error: cannot delete entry. Entry not found");
  }
  // Called twice for an update: with before_update set it removes the old entry, otherwise it adds
  // the new one. Both calls need the old and the new buffer unchanged in between, since each
  // decides from them whether there is work to do.
  void UpdateRecord(sql::TVFSCursor& cursor, bool before_update) override {
    // Compares bytes and not index order: a change of case in a case-insensitive column leaves the
    // order alone but still needs a new entry, as check_engine expects the stored key bytes to be
    // current.
    if (key_of(cursor.OldRecordBuffer) == key_of(cursor.RecordBuffer)) return;
    // An update that changes the key adds 2 to this counter, one for each call; an unchanged key
    // adds nothing.
    ++entry_changes;
    if (before_update) {
      if (!remove(CursorSessionID(&cursor), cursor.CurrentRecordID))
        sql::Raise(20250, "Index error: cannot delete entry. Entry not found");
    } else {
      add(CursorSessionID(&cursor), {key_of(cursor.RecordBuffer), cursor.CurrentRecordID});
    }
  }
  std::int32_t GetPathBase() override { return 1; }
  void GetRecordIDAtPath(std::int32_t session, const TVFSKeyPath& path, TVFSRecordID& id) override {
    // A path of -1 becomes a huge index in the cast, and at() throws instead of reading outside
    // the list.
    id = entries(session).at(static_cast<std::size_t>(static_cast<const TestKeyPath&>(path).position)).id;
  }

  static inline int rebuilds = 0;
  static inline int entry_changes = 0;
  static inline int key_checks = 0;
};

class TestIndexManager final : public TVFSBaseIndexManager {
 public:
  using TVFSBaseIndexManager::TVFSBaseIndexManager;
  // Set while tables are made whose indexes are the engine's B-tree.
  static inline bool real_indexes = false;
  // The flag is read when an index object is made, so existing indexes keep their kind when it
  // changes, and check_engine asks for the kind index by index.
  std::unique_ptr<TVFSIndex> NewIndex() override {
    return real_indexes ? TVFSBaseIndexManager::NewIndex() : std::make_unique<TestIndex>(*this);
  }
};

// Tables made while it lives get B-tree record indexes.
struct RealIndexes {
  RealIndexes() { TestIndexManager::real_indexes = true; }
  // Sets the flag to false and not to an earlier value, so these objects are not meant to be
  // nested.
  ~RealIndexes() { TestIndexManager::real_indexes = false; }
  RealIndexes(const RealIndexes&) = delete;
  RealIndexes& operator=(const RealIndexes&) = delete;
};

// --- table data and database data -----------------------------------------------------

class TestTableData final : public TVFSTableData {
 public:
  // No record manager is made yet, because it needs the field definitions; CreateTable supplies
  // it. The index manager gets the second page manager for its temporary pages.
  TestTableData(TVFSDatabaseData& db, const WideString& name) : TVFSTableData(db) {
    TableName = name;
    PageManager = &m_pages;
    FieldManager = std::make_unique<TVFSBaseFieldManager>(this);
    ConstraintManager = std::make_unique<TVFSBaseConstraintManager>(*this);
    IndexManager = std::make_unique<TestIndexManager>(*this, &m_temporary_pages);
  }
  // Both managers use page managers that are members of this class and would be gone before the
  // base class destroys its own members, so the managers have to go first.
  ~TestTableData() override {
    RecordManager.reset();
    IndexManager.reset();
  }

  // Valid once CreateRecordManager has run; before that there is no object to refer to.
  TestRecordManager& records() { return static_cast<TestRecordManager&>(*RecordManager); }
  TestPageManager& pages() { return m_pages; }
  TestPageManager& temporary_pages() { return m_temporary_pages; }

  void CreateRecordManager() override {
    RecordManager = std::make_unique<TestRecordManager>(m_pages, *FieldManager);
    // The empty directory is committed at once, so a later rollback goes back to an empty table
    // and not to one without a directory.
    records().commit_directory();
  }
  void SetIndexDefs(sql::TVFSIndexDefs& defs) override {
    // A fresh manager takes the new definitions, so no index objects of an earlier set remain.
    IndexManager = std::make_unique<TestIndexManager>(*this, &m_temporary_pages);
    TVFSTableData::SetIndexDefs(defs);
  }
  void CreateTable(TVFSCursor& cursor, const sql::TVFSFieldDefs& fields, const sql::TVFSIndexDefs& indexes,
                   const sql::TVFSConstraintDefs& constraints) override {
    TVFSTableDataLock lock(*this);
    sql::TVFSFieldDefs f;
    // The setters take references they may write to, so they are given copies and the caller's
    // definitions stay as they are.
    f.Assign(fields);
    sql::TVFSIndexDefs i;
    i.Assign(indexes);
    sql::TVFSConstraintDefs c;
    c.Assign(constraints);
    SetFieldDefs(f);
    // The order matters: the record manager reads the record size from the fields just set, and
    // the indexes must be defined before they are built. The build has no cursor, so its pages
    // belong to the system session, and the commit below is for that session.
    CreateRecordManager();
    SetIndexDefs(i);
    SetConstraintDefs(c);
    IndexManager->BuildAllIndexes(nullptr);
    CommitChanges(kSystemSession, false);
    (void)cursor;
  }
  // Index pages of temporary indexes commit and roll back with the table's.
  void CommitChanges(std::int32_t session, bool in_transaction) override {
    TVFSTableData::CommitChanges(session, in_transaction);
    // Inside a transaction the temporary pages stay uncommitted too, so that a rollback can still
    // take them back.
    if (!in_transaction) m_temporary_pages.CommitSession(session);
  }
  void DiscardChanges(std::int32_t session, bool in_transaction) override {
    TVFSTableData::DiscardChanges(session, in_transaction);
    if (!in_transaction) m_temporary_pages.RollbackSession(session);
  }
  void AfterRollback(sql::TVFSBaseSession* session) override {
    ++rollbacks;
    const std::int32_t id = session ? session->SessionID : kSystemSession;
    m_pages.RollbackSession(id);  // the table keeps its own pages
    // The counters are read again only now that the directory page is back in its former state,
    // and before the base class step, which may rely on them.
    ReloadState(id);
    m_temporary_pages.RollbackSession(id);
    TVFSTableData::AfterRollback(session);
    // Whatever the base class step changed in the temporary pages for this session is committed
    // here, so the rollback itself leaves nothing pending.
    m_temporary_pages.CommitSession(id);
  }
  int rollbacks = 0;
  // As a disk table does: each metadata change is committed at once.
  void CreateIndex(sql::TVFSIndexDef& def, TVFSCursor* cursor) override {
    TVFSTableDataLock lock(*this);
    TVFSTableData::CreateIndex(def, cursor);
    CommitChanges(CursorSessionID(cursor), false);
  }
  void DropIndex(std::int32_t index_id, TVFSCursor* cursor) override {
    TVFSTableDataLock lock(*this);
    TVFSTableData::DropIndex(index_id, cursor);
    CommitChanges(CursorSessionID(cursor), false);
  }
  void EmptyTable(TVFSCursor* cursor) override {
    TVFSTableDataLock lock(*this);
    TVFSTableData::EmptyTable(cursor);
    RecordManager->EmptyTable(CursorSessionID(cursor));
    CommitChanges(CursorSessionID(cursor), false);
  }
  std::int64_t GetBitmapSize(std::int32_t) override { return 1; }
  // The page number alone identifies a record, as the second id part is 0 throughout, so the way
  // to a bit index and back loses nothing.
  std::int64_t RecordIDToBitIndex(const TVFSRecordID& id) override { return id.A; }
  void BitIndexToRecordID(TVFSRecordID& id, std::int64_t bit) override { id = {static_cast<std::int32_t>(bit), 0}; }
  // Declared as not returning, so the overrides that must yield a value can consist of this call
  // alone.
  [[noreturn]] static void no_blobs() { throw std::logic_error("no BLOBs in the test table data"); }
  void WriteBlobStream(TVFSCursor&, std::int32_t, sql::TStream&) override { no_blobs(); }
  sql::TStream* OpenBlobStream(TVFSCursor&, bool, std::int32_t, std::int32_t) override { no_blobs(); }
  void GetBlobData(TVFSCursor&, std::int32_t, const void*&, TVFSBlobDataInfo&, void*) override { no_blobs(); }
  void SetBlobData(TVFSCursor&, std::int32_t, const void*, const TVFSBlobDataInfo&, void*) override { no_blobs(); }
  void FreeBlobData(TVFSCursor&, std::int32_t, void*) override { no_blobs(); }
  bool InsertRecord(TVFSCursor& cursor) override { return DoInsertRecord(cursor, 20901, 20902); }
  bool DeleteRecord(TVFSCursor& cursor) override { return DoDeleteRecord(cursor, 20903, 20904); }
  bool UpdateRecord(TVFSCursor& cursor) override { return DoUpdateRecord(cursor, 20905, 20906); }
  // Record numbers start at 1. Both 0 and a number above the record count end in an out_of_range
  // exception from at().
  void GotoRecordNumber(TVFSCursor& cursor, std::int64_t n) override {
    cursor.CurrentRecordID = {records().pages(CursorSessionID(&cursor)).at(static_cast<std::size_t>(n - 1)), 0};
  }
  std::int64_t GetRecordNumber(TVFSCursor& cursor) override {
    return RecordManager->RecordIDToRecordNo(CursorSessionID(&cursor), cursor.CurrentRecordID);
  }
  // This is the record manager's running count and not a count of one session's view; the cursor
  // is not used.
  std::int64_t GetRecordCount(TVFSCursor*) override { return RecordManager->RecordCount; }

 protected:
  void ReloadState(std::int32_t session) override {
    // There is no record manager until the table is created, and then there is nothing to reload.
    if (RecordManager) records().reload(session);
  }

 private:
  TestPageManager m_pages;
  TestPageManager m_temporary_pages;
};

// Creates one table data for each table a cursor asks for and keeps them in the base class's list,
// where table(i) finds them again by position. Object ids count up from 1. Changes to the list and
// to the id counter are made under the database lock.
class TestDatabaseData final : public TVFSDatabaseData {
 public:
  explicit TestDatabaseData(const WideString& name = u"MEMORY") { DatabaseName = name; }
  TVFSTableData* CreateTableData(TVFSCursor& cursor) override {
    TVFSDatabaseDataLock lock(*this);
    auto* t = new TestTableData(*this, ansi_to_wide(cursor.TableName));
    Tables.push_back(t);
    return t;
  }
  std::int32_t GetNextObjectID() override {
    TVFSDatabaseDataLock lock(*this);
    return m_next++;
  }
  TestTableData* table(std::size_t i) { return static_cast<TestTableData*>(Tables.at(i)); }

 private:
  std::int32_t m_next = 1;
};

// --- session and cursor --------------------------------------------------------------------

class TestSession final : public sql::TVFSBaseSession {
 public:
  bool GetConnected() override { return true; }
  void SetConnected(bool) override {}
  bool GetFreeSpaceFlag() override { return false; }
  void SetFreeSpaceFlag(bool) override {}
  void CreateDatabase() override {}
  void DeleteDatabase() override {}
  void RenameDatabase(const std::string&) override {}
  void GetTableNames(sql::TStringList&) override {}
  bool TableExists(const std::string&) override { return false; }
  // The transaction calls just switch the flag. They do not commit or roll back pages, so a test
  // has to do that through the table data.
  void StartTransaction() override { InTransaction = true; }
  void Commit(bool) override { InTransaction = false; }
  void Rollback() override { InTransaction = false; }
  std::int32_t FlushDatabase() override { return 0; }
};

// A cursor on one table of a test database data: open attaches it to the
// table data, the data-set steps around a change (defaults, autoinc,
// constraints) are done by the tests through the managers.
class TestCursor final : public TVFSCursor {
 public:
  // Only remembers the names and references; table() may be used after attach. The session must
  // outlive the cursor, which keeps a pointer to it.
  TestCursor(TVFSDatabaseData& db, sql::TVFSBaseSession& session, const std::string& table) : m_db(db) {
    Session = &session;
    TableName = table;
  }
  ~TestCursor() override {
    // After Close the table pointer is null, which prevents a second detach.
    if (m_table) m_table->DetachCursor(*this);
    if (RecordBuffer) FreeRecordBuffer(RecordBuffer);
    if (OldRecordBuffer) FreeRecordBuffer(OldRecordBuffer);
  }
  [[noreturn]] static void unsupported() { throw std::logic_error("not in the test cursor"); }

  TVFSTableData& table() { return *m_table; }
  void attach() {
    m_table = m_db.GetTableData(*this);
    m_table->AttachCursor(*this);
  }
  void CreateTable(const sql::TVFSFieldDefs& f, const sql::TVFSIndexDefs& i, const sql::TVFSConstraintDefs& c) override {
    attach();
    m_table->CreateTable(*this, f, i, c);
    InitFieldDefs();
  }
  // Copies the definitions from the table data, then makes new record buffers. The layout must be
  // set before the buffers are allocated, and the old ones are freed because the record size may
  // have changed. The cursor ends up before the first record.
  void InitFieldDefs() override {
    FieldDefs.Assign(m_table->FieldManager->FieldDefs);
    SetRecordLayout();
    IndexDefs.Assign(m_table->IndexManager->IndexDefs);
    m_table->PrepareCursor(*this);
    if (RecordBuffer) FreeRecordBuffer(RecordBuffer);
    if (OldRecordBuffer) FreeRecordBuffer(OldRecordBuffer);
    RecordBuffer = AllocRecordBuffer();
    OldRecordBuffer = AllocRecordBuffer();
    AtBOF = true;
    AtEOF = false;
  }
  // The definitions passed in are not used: an existing table brings its own, which InitFieldDefs
  // copies.
  void Open(const sql::TVFSFieldDefs&, const sql::TVFSIndexDefs&, const sql::TVFSConstraintDefs&) override {
    attach();
    InitFieldDefs();
    IsOpen = true;
  }
  void Close() override {
    if (m_table) m_table->DetachCursor(*this);
    m_table = nullptr;
  }
  // A new record: every field NULL, then the table's defaults.
  void new_record() {
    // Clearing the whole buffer first also clears the unused bits of the NULL flags, which
    // check_record_layout insists on.
    std::memset(RecordBuffer, 0, static_cast<std::size_t>(RecordBufferSize));
    for (std::int32_t i = 0; i < FieldDefs.GetCount(); ++i) sql::SetBufferBit(true, i, RecordBuffer);
    m_table->FieldManager->ApplyDefaultValues(Session, RecordBuffer);
  }
  void set_int(const std::string& field, std::int32_t v) {
    const auto no = FieldDefs.IndexOfName(field);
    SetRecordFieldData(no, FieldDefs, &v, RecordBuffer);
  }
  // A text through a value buffer of the field's full size, as the data set hands it over.
  void set_text(const std::string& field, const std::string& text) {
    const auto no = FieldDefs.IndexOfName(field);
    std::string value(static_cast<std::size_t>(FieldDefs.GetItem(no)->MemoryDataSize), '\0');
    // At most one byte less than the area is copied, so the last byte stays zero and the text is
    // terminated. An area of 11 bytes takes 10 bytes of text and cuts off the rest.
    std::memcpy(value.data(), text.data(), std::min(text.size(), value.size() - 1));
    SetRecordFieldData(no, FieldDefs, value.data(), RecordBuffer);
  }
  void set_null(const std::string& field) { SetRecordFieldData(FieldDefs.IndexOfName(field), FieldDefs, nullptr, RecordBuffer); }
  std::int32_t get_int(const std::string& field) {
    std::int32_t v = 0;
    // NULL is reported as -999, so a test should not store that number as an ordinary value.
    return GetRecordFieldData(FieldDefs.IndexOfName(field), FieldDefs, &v, RecordBuffer) ? v : -999;
  }
  // Automatic values are assigned before the constraints are checked, so that the checks see the
  // record as it will be stored. There is no old record, hence the null pointer.
  bool insert() {
    m_table->FieldManager->AssignAutoincValues(Session, RecordBuffer);
    m_table->ConstraintManager->CheckConstraints(Session->SessionID, RecordBuffer, true, true, CurrentRecordID, true,
                                                 nullptr);
    return m_table->InsertRecord(*this);
  }
  // Edit the current record: its values become the old copy.
  void edit() { std::memcpy(OldRecordBuffer, RecordBuffer, static_cast<std::size_t>(RecordBufferSize)); }
  bool update() {
    m_table->ConstraintManager->CheckConstraints(Session->SessionID, RecordBuffer, true, true, CurrentRecordID, false,
                                                 OldRecordBuffer);
    return m_table->UpdateRecord(*this);
  }

  void DeleteTable() override { unsupported(); }
  void EmptyTable() override { m_table->EmptyTable(this); }
  void RenameTable(const std::string&) override { unsupported(); }
  void LockTableData() override { m_table->Lock(); }
  void UnlockTableData() override { m_table->Unlock(); }
  bool LockTable(std::int32_t, std::int32_t, std::int32_t, bool) override { return true; }
  bool UnlockTable(std::int32_t, bool) override { return true; }
  void AddIndex(const sql::TVFSIndexDef& def) override {
    // CreateIndex takes a definition it may write to, such as the root page number, so it works on
    // a copy.
    sql::TVFSIndexDef copy;
    copy.Assign(def);
    m_table->CreateIndex(copy, this);
  }
  void DeleteIndex(const std::string&) override { unsupported(); }
  void DeleteAllIndexes() override { m_table->DropAllIndexes(this); }
  void CreateTemporaryIndex(const std::vector<WideString>& names, const sql::TStringList& orders,
                            std::string& index_name, bool& created, const sql::TStringList& cases) override {
    m_table->CreateIndexForFields(*this, names, index_name, created, cases, orders);
  }
  bool HasIndexFor(const std::vector<WideString>& names, const sql::TStringList& orders,
                   const sql::TStringList& cases) override {
    return m_table->HasIndexForFields(*this, names, cases, orders);
  }
  void CopyFieldValue(std::int32_t, bool, TVFSCursor&, std::int32_t) override { unsupported(); }
  void InitRecordBuffer(void*, bool) override { unsupported(); }
  std::int64_t GetRecordCount() override { return m_table->GetRecordCount(this); }
  std::int32_t GetRecord(sql::TVFSGetMode mode) override {
    return m_table->GetRecord(*this, static_cast<std::uint8_t>(mode));
  }
  void SetRecNo(std::int64_t n) override { m_table->SetRecNo(*this, n); }
  std::int64_t GetRecNo() override { return m_table->GetRecNo(*this); }
  std::int32_t CompareRecordIDs(const TVFSRecordID& a, const TVFSRecordID& b) override {
    return vfs::CompareRecordIDs(a, b);
  }
  // Only the flags are set; no record is read until GetRecord is called.
  void First() override {
    AtBOF = true;
    AtEOF = false;
  }
  void Last() override {
    AtBOF = false;
    AtEOF = true;
  }
  void Insert() override { new_record(); }
  void Edit() override { edit(); }
  void Cancel(bool) override {}
  // The result of insert or update is not passed on here; a test that needs it calls those methods
  // directly.
  void Post(bool is_insert) override {
    if (is_insert) insert();
    else update();
  }
  void Delete() override { m_table->DeleteRecord(*this); }
  bool IsRecordLocked() override { return false; }
  void SetIndexFieldNames(const std::vector<WideString>&, const sql::TStringList&, const sql::TStringList&) override {
    unsupported();
  }
  void SetFilter(const ByteString&, bool, bool) override { unsupported(); }
  void ClearFilter() override {}
  bool Locate(const sql::TStringList&, const std::vector<const sql::TVFSVariant*>&, bool, bool) override {
    unsupported();
  }
  bool GotoKey(bool) override { unsupported(); }
  bool LocateByComparison(const std::string&, const std::string&, const sql::TVFSVariant&) override { unsupported(); }
  sql::TStream* OpenBlob(bool, bool, bool, std::int32_t, std::int32_t) override { unsupported(); }
  void CloseBlob(std::int32_t) override {}
  void FreeBlobStreams(bool) override {}
  std::int64_t GetLastAutoincValue(std::int32_t field_no) override {
    return m_table->GetLastAutoincValue(field_no, Session);
  }
  void BeginBatch() override { UpdatePending = true; }
  void EndBatch() override { UpdatePending = false; }
  void CancelBatch() override { UpdatePending = false; }
  // Constraints are checked in insert and update through the constraint manager, so there is
  // nothing left to do at this point.
  bool CheckConstraints(bool) override { return true; }

 private:
  TVFSDatabaseData& m_db;
  // Null before attach and again after Close.
  TVFSTableData* m_table = nullptr;
};

// --- the engine check ---------------------------------------------------------------------

// A stored record is well formed when its unused null bits are clear and
// every non-NULL text field ends inside its area.
inline void check_record_layout(const TVFSBaseFieldManager& fm, const unsigned char* memory) {
  const auto& defs = fm.FieldDefs;
  // With 10 fields and 2 flag bytes, for example, bits 10 to 15 have no field and must be clear.
  for (std::int32_t bit = defs.GetCount(); bit < defs.NullFlagBytes() * 8; ++bit)
    EXPECT_FALSE(sql::GetBufferBit(bit, memory)) << "padding null bit " << bit << " set";
  for (std::int32_t i = 0; i < defs.GetCount(); ++i) {
    const auto& f = *defs.GetItem(i);
    if (sql::GetBufferBit(i, memory) || !sql::IsStringBaseType(f.BaseFieldType)) continue;
    const unsigned char* area = memory + f.MemoryOffset;
    bool terminated = false;
    if (sql::IsWideStringBaseType(f.BaseFieldType)) {
      // A wide terminator is a pair of zero bytes at an even offset. Going in steps of 2 keeps the
      // zero halves of two neighbouring characters from being taken for one.
      for (std::int32_t k = 0; k + 1 < f.MemoryDataSize && !terminated; k += 2) terminated = !area[k] && !area[k + 1];
    } else {
      terminated = std::memchr(area, 0, static_cast<std::size_t>(f.MemoryDataSize)) != nullptr;
    }
    EXPECT_TRUE(terminated) << "text field " << f.Name << " runs past its area";
  }
  // Both conversions keep every byte that the stored layout holds.
  std::vector<unsigned char> stored(static_cast<std::size_t>(fm.StoredRecordSize()));
  std::vector<unsigned char> back(static_cast<std::size_t>(fm.MemoryRecordSize()));
  fm.ConvertMemoryToStored(memory, stored.data());
  fm.ConvertStoredToMemory(stored.data(), back.data());
  EXPECT_TRUE(fm.RecordBuffersEqual(memory, back.data()));
}

inline void check_engine(TestTableData& t, const std::vector<std::int32_t>& sessions = {0}) {
  for (std::int32_t s : sessions) {
    EXPECT_EQ(t.pages().pending(s), 0) << "session " << s << " left uncommitted pages";
    EXPECT_EQ(t.temporary_pages().pending(s), 0) << "session " << s << " left uncommitted index pages";
  }
  EXPECT_EQ(t.pages().pending(kSystemSession), 0);
  auto& rm = t.records();
  // The records are read as the system session sees them. The checks above have shown that the
  // listed sessions have nothing pending that this view would miss.
  const auto list = rm.pages(kSystemSession);
  EXPECT_EQ(static_cast<std::int64_t>(list.size()), rm.RecordCount);
  std::vector<unsigned char> buffer(static_cast<std::size_t>(t.FieldManager->MemoryRecordSize()));
  std::map<std::int32_t, std::vector<unsigned char>> records;
  for (std::int32_t no : list) {
    TVFSNavigationInfo info;
    info.RecordID = {no, 0};
    info.RecordBuffer = buffer.data();
    rm.GetRecord(kSystemSession, info);
    ASSERT_EQ(info.Result, grOK);
    check_record_layout(*t.FieldManager, buffer.data());
    // Keeps a copy of each record under its page number, against which the index entries are
    // compared below.
    records[no] = buffer;
  }
  for (std::int32_t i = 0; i < t.IndexManager->IndexDefs.GetCount(); ++i) {
    auto* def = t.IndexManager->IndexDefs.GetIndexDef(i);
    if (auto* btree = dynamic_cast<TVFSBTreeRecordIndex*>(t.IndexManager->GetIndex(def->ObjectID))) {
      // The tree is sound and holds exactly the table's records, each under
      // its current key.
      const std::int32_t session = def->Temporary ? def->SessionID : kSystemSession;
      btree->CheckIntegrity(session);
      std::set<std::int32_t> seen;
      // At least one byte, so that the buffer is not empty even for a key size of 0.
      std::vector<unsigned char> key(static_cast<std::size_t>(std::max(btree->KeyRef->KeySize, 1)));
      btree->ForEachEntry(session, [&](const unsigned char* entry_key, const TVFSRecordID& id) {
        auto it = records.find(id.A);
        // A fatal assertion here leaves just the lambda, for the one entry, and not check_engine.
        ASSERT_NE(it, records.end()) << "index " << def->Name << " names a missing record";
        EXPECT_TRUE(seen.insert(id.A).second) << "index " << def->Name << " names a record twice";
        btree->KeyRef->MakeKey(it->second.data(), key.data());
        EXPECT_EQ(btree->KeyRef->CompareKeys(key.data(), entry_key, false, session, nullptr, nullptr), 0)
            << "stale key in " << def->Name;
      });
      // No entry names a missing record or a record twice, so equal counts mean that the index
      // covers exactly the table's records.
      EXPECT_EQ(seen.size(), records.size()) << "index " << def->Name;
      continue;
    }
    auto& index = static_cast<TestIndex&>(*t.IndexManager->GetIndex(def->ObjectID));
    const auto entries = index.entries(def->Temporary ? def->SessionID : kSystemSession);
    ASSERT_EQ(entries.size(), records.size()) << "index " << def->Name;
    for (std::size_t k = 0; k < entries.size(); ++k) {
      auto it = records.find(entries[k].id.A);
      ASSERT_NE(it, records.end()) << "index " << def->Name << " names a missing record";
      EXPECT_EQ(entries[k].key, index.key_of(it->second.data())) << "stale key in " << def->Name;
      if (k > 0) {
        // Strict order also rules out duplicates: two entries of one record would have the same
        // key and id and compare as 0. With the equal counts above, each record then has exactly
        // one entry.
        EXPECT_LT(index.compare(entries[k - 1], entries[k]), 0) << "order of " << def->Name;
      }
    }
  }
}

// Field definitions from (name, advanced type, size) rows.
struct FieldSpec {
  std::string name;
  sql::TVFSAdvancedFieldType type;
  // Passed on to SetDataType as it is; rows for types without a length can leave it out.
  std::int32_t size = 0;
};
inline void make_fields(sql::TVFSFieldDefs& defs, const std::vector<FieldSpec>& specs) {
  defs.Clear();
  for (const auto& s : specs) {
    auto* f = defs.AddFieldDef();
    f->Name = s.name;
    f->SetDataType(s.type, s.size);
  }
  // Offsets depend on the types and sizes of the fields, so they are calculated once all fields
  // are set. Key building and the record checks read them.
  defs.CalculateOffsets();
}

}  // namespace nelvo::vfs::testing
