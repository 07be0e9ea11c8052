#include "vfs/page.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "platform/positional_io.h"
#include "sqlbase/excepts.h"
#include "sqlbase/memory.h"
#include "vfs/file_format.h"

namespace nelvo::vfs {

using sql::MemoryManager;
using sql::Raise;
using sql::RaiseFmt;

// --- TVFSPage ----------------------------------------------------------------

TVFSPage::~TVFSPage() {
  try {
    FreeBuffer();
  } catch (...) {
  }
}


void TVFSPage::InitHeader() {
  TVFSPageHeader h;
  h.Pack(Buffer);
}

void TVFSPage::AllocBuffer() {
  FreeBuffer();
  Buffer = m_manager.TakePageBuffer();
  OwnsBuffer = true;
  BufferSize = GetPageSize();
  if (GetHeaderSize() != 0) InitHeader();
}

void TVFSPage::FreeBuffer() {
  if (Buffer && OwnsBuffer) m_manager.GiveBackPageBuffer(Buffer, BufferSize);
  Buffer = nullptr;
  BufferSize = 0;
}

void TVFSPage::ExpandBuffer(std::int32_t n) {
  if (!Buffer) Raise(20038, "Invalid page buffer. Buffer is Nil");
  if (n < GetPageSize()) Raise(20039, "Invalid page modification");
  if (OwnsBuffer) {
    void* p = Buffer;
    MemoryManager().ReallocMem(p, false, n);
    Buffer = static_cast<unsigned char*>(p);
    BufferSize = n;
  } else {
    auto* fresh = static_cast<unsigned char*>(MemoryManager().GetMem(n));
    std::memcpy(fresh, Buffer, static_cast<std::size_t>(GetPageSize()));
    Buffer = fresh;
    OwnsBuffer = true;
    BufferSize = n;
  }
}

bool TVFSPage::GetTableState(std::int32_t session, std::int32_t& state) const {
  const std::int64_t i = static_cast<std::int64_t>(session) + 2;
  if (i < 0 || i >= static_cast<std::int64_t>(TableStates.size()) || !TableStates[static_cast<std::size_t>(i)].Valid)
    return false;
  state = TableStates[static_cast<std::size_t>(i)].State;
  return true;
}

void TVFSPage::SetTableState(std::int32_t session, std::int32_t state) {
  const std::int64_t i = static_cast<std::int64_t>(session) + 2;
  if (i < 0) return;
  if (i >= static_cast<std::int64_t>(TableStates.size())) TableStates.resize(static_cast<std::size_t>(i) + 1);
  TableStates[static_cast<std::size_t>(i)] = {state, true};
}

// --- TVFSSpillMap ----------------------------------------------------------------

void TVFSSpillMap::set(std::int32_t page_no, Spilled value) {
  if (page_no < 0) Raise(20064, "Invalid page number");
  TVFSPageNumberMap<TVFSSpilledPage>::set(page_no, value);
}

// --- TVFSSortedPageList ----------------------------------------------------------

std::int32_t TVFSSortedPageList::FindPosition(std::int32_t key) const {
  make_sorted();
  // Lower bound without data-dependent branches: page numbers looked up one
  // after another are unrelated, so a branchy search mispredicts on almost
  // every step and dominates the cost of a cached page.
  if (m_count == 0) return 0;
  const std::int32_t* const keys = m_keys.data();
  const std::int32_t* base = keys;
  std::size_t n = static_cast<std::size_t>(m_count);
  while (n > 1) {
    const std::size_t half = n / 2;
    base = base[half] < key ? base + half : base;
    n -= half;
  }
  return static_cast<std::int32_t>(base - keys) + (*base < key ? 1 : 0);
}

void TVFSSortedPageList::make_sorted() const {
  if (m_sorted) return;
  std::vector<std::pair<std::int32_t, TVFSPage*>> entries(static_cast<std::size_t>(m_count));
  for (std::size_t i = 0; i < entries.size(); ++i) entries[i] = {m_keys[i], m_elements[i]};
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < entries.size(); ++i) {
    m_keys[i] = entries[i].first;
    m_elements[i] = entries[i].second;
  }
  m_sorted = true;
}

void TVFSSortedPageList::make_unsorted() {
  if (!m_sorted) return;
  for (std::int32_t i = 0; i < m_count; ++i) m_elements[static_cast<std::size_t>(i)]->ListPos = i;
  m_sorted = false;
}

void TVFSSortedPageList::SetCount(std::int32_t n) {
  // Entries cut off (the highest numbers) leave the index with them (all at
  // once when none stays).
  if (n > 0 && n < m_count) {
    make_sorted();
    for (std::int32_t i = n; i < m_count; ++i) {
      unindex(i);
      unlink(m_elements[static_cast<std::size_t>(i)]);
    }
  }
  set_count(n);
}

void TVFSSortedPageList::unindex(std::int32_t position) {
  const std::int32_t key = m_keys[static_cast<std::size_t>(position)];
  TVFSPage* const* found = m_index.find(key);
  if (found && *found == m_elements[static_cast<std::size_t>(position)]) m_index.erase(key);
}

void TVFSSortedPageList::set_count(std::int32_t n) {
  if (n <= 0) {
    m_index.clear();
    m_oldest = m_newest = nullptr;
    m_count = 0;
    m_capacity = 0;
    m_sorted = true;
    m_duplicates = 0;
    return;
  }
  if (n > m_capacity) {
    m_grow_delta = std::min(m_grow_delta * 2, m_max_delta);
    m_capacity = m_capacity + m_grow_delta > n ? m_capacity + m_grow_delta : n;
    // The arrays only ever grow: a list that sits near a shrink boundary
    // (the shared cache at its limit, changed pages at the spill limit, a
    // commit taking spilled pages back one at a time into an empty list)
    // would otherwise shrink and grow on every other call, zero-filling up
    // to the largest step each time. Shrinking or clearing the arrays never
    // gave their memory back anyway.
    if (m_keys.size() < static_cast<std::size_t>(m_capacity)) {
      m_keys.resize(static_cast<std::size_t>(m_capacity));
      m_elements.resize(static_cast<std::size_t>(m_capacity));
    }
  } else if (n < m_count && m_capacity - n > m_shrink_delta) {
    m_shrink_delta = std::min(m_shrink_delta * 2, m_max_delta);
    m_capacity = n;
  }
  m_count = n;
}

void TVFSSortedPageList::remove_at(std::int32_t position) {
  const std::int32_t key = m_keys[static_cast<std::size_t>(position)];
  unindex(position);
  unlink(m_elements[static_cast<std::size_t>(position)]);
  if (m_sorted) {
    const auto at = static_cast<std::ptrdiff_t>(position);
    const auto end = static_cast<std::ptrdiff_t>(m_count);
    std::copy(m_keys.begin() + at + 1, m_keys.begin() + end, m_keys.begin() + at);
    std::copy(m_elements.begin() + at + 1, m_elements.begin() + end, m_elements.begin() + at);
  } else {
    // In no order: the last entry fills the gap.
    const auto last = static_cast<std::size_t>(m_count - 1);
    m_keys[static_cast<std::size_t>(position)] = m_keys[last];
    m_elements[static_cast<std::size_t>(position)] = m_elements[last];
    m_elements[static_cast<std::size_t>(position)]->ListPos = position;
  }
  set_count(m_count - 1);
  // Numbers are unique in every list the page manager keeps; should one be
  // added twice all the same, its other entry stays findable.
  if (m_duplicates > 0 && !m_index.find(key))
    for (std::int32_t i = 0; i < m_count; ++i)
      if (m_keys[static_cast<std::size_t>(i)] == key) {
        m_index.set(key, m_elements[static_cast<std::size_t>(i)]);
        break;
      }
}

void TVFSSortedPageList::RemoveIf(const std::function<bool(const TVFSPage*)>& gone) {
  std::int32_t kept = 0;
  for (std::int32_t i = 0; i < m_count; ++i) {
    TVFSPage* page = m_elements[static_cast<std::size_t>(i)];
    if (gone(page)) {
      unindex(i);
      unlink(page);
      continue;
    }
    m_keys[static_cast<std::size_t>(kept)] = m_keys[static_cast<std::size_t>(i)];
    m_elements[static_cast<std::size_t>(kept)] = page;
    if (!m_sorted) page->ListPos = kept;
    ++kept;
  }
  // Lookup hints of the pages gone go stale; a hint is checked against the
  // keys before use.
  set_count(kept);
}

void TVFSSortedPageList::Add(TVFSPage* page) {
  ++m_stamp;
  page->ListStamp = m_stamp;
  const std::int32_t key = page->PageNo;
  // Appended: a number above the last keeps the order, any other ends it
  // until the order is asked for (At, IndexOf), so that adds and deletes
  // of a busy list never shift its arrays.
  if (m_sorted && m_count > 0 && m_keys[static_cast<std::size_t>(m_count - 1)] > key) make_unsorted();
  set_count(m_count + 1);
  const auto at = static_cast<std::size_t>(m_count - 1);
  m_keys[at] = key;
  m_elements[at] = page;
  page->ListPos = m_count - 1;
  if (m_index.find(key)) ++m_duplicates;
  m_index.set(key, page);
  link_newest(page);
}

void TVFSSortedPageList::link_newest(TVFSPage* page) {
  page->UsePrev = m_newest;
  page->UseNext = nullptr;
  (m_newest ? m_newest->UseNext : m_oldest) = page;
  m_newest = page;
}

void TVFSSortedPageList::unlink(TVFSPage* page) {
  (page->UsePrev ? page->UsePrev->UseNext : m_oldest) = page->UseNext;
  (page->UseNext ? page->UseNext->UsePrev : m_newest) = page->UsePrev;
  page->UsePrev = page->UseNext = nullptr;
}

void TVFSSortedPageList::Delete(std::int32_t page_no) {
  if (m_count == 0) Raise(20165, "TSortedPageList.Delete - no elements in array!");
  if (m_count == 1) {
    remove_at(0);
    return;
  }
  std::int32_t i = -1;
  if (m_sorted) {
    i = IndexOf(page_no);
  } else if (const TVFSPage* page = GetPage(page_no)) {
    i = page->ListPos;
  }
  if (i < 0) RaiseFmt(20166, "TSortedPageList.Delete - element not found, key = %d, itemCount = %d", page_no, m_count);
  remove_at(i);
}

void TVFSSortedPageList::Touch(TVFSPage* page) {
  TVFSPage* found = GetPage(page->PageNo);
  if (!found) Raise(20167, "Page not found");
  TouchFound(found);
}

void TVFSSortedPageList::TouchFound(TVFSPage* page) {
  // Already the most recently used (a page is often fetched several times
  // in a row): nothing changes.
  if (page == m_newest) return;
  page->ListStamp = ++m_stamp;
  unlink(page);
  link_newest(page);
}

std::int32_t TVFSSortedPageList::IndexOf(std::int32_t page_no) const {
  if (!m_index.find(page_no)) return -1;
  make_sorted();
  // A page is mostly looked up again right after it was found (get, then
  // release); keys are unique, so a hint whose key matches is the answer
  // even after inserts and removals moved it.
  if (m_hint < m_count && m_keys[static_cast<std::size_t>(m_hint)] == page_no) return m_hint;
  std::int32_t& slot = m_hints[static_cast<std::uint32_t>(page_no) % kHintSlots];
  if (slot < m_count && m_keys[static_cast<std::size_t>(slot)] == page_no) return m_hint = slot;
  const std::int32_t i = FindPosition(page_no);
  if (i < m_count && m_keys[static_cast<std::size_t>(i)] == page_no) return m_hint = slot = i;
  return -1;
}

TVFSPage* TVFSSortedPageList::GetPage(std::int32_t page_no) const {
  TVFSPage* const* found = m_index.find(page_no);
  return found ? *found : nullptr;
}

TVFSPage* TVFSSortedPageList::FindLeastRecentlyUsed() {
  if (m_count == 0) return nullptr;
  // The page with the smallest stamp heads the use order.
  if (!m_oldest) Raise(20167, "Page not found");
  m_last_found = m_oldest->ListStamp;
  return m_oldest;
}

// --- TVFSPageManager -------------------------------------------------------------

namespace {

std::atomic<std::uint64_t> g_change_stamps{0};

}  // namespace

void TVFSPageManager::BumpChangeStamp() {
  ChangeStamp = g_change_stamps.fetch_add(1, std::memory_order_relaxed) + 1;
  OtherChangeStamp = ChangeStamp;
}

void TVFSPageManager::BumpSessionEndStamp() {
  SessionEndStamp = g_change_stamps.fetch_add(1, std::memory_order_relaxed) + 1;
}

TVFSPageManager::TVFSPageManager(std::uint16_t page_size, std::uint16_t header_size)
    : m_page_size(page_size), m_header_size(header_size) {
  CacheLimit = static_cast<std::int32_t>(std::min<std::int64_t>(MemoryManager().GetAvailableMemory() / 65536, 1000));
  BumpChangeStamp();
  BumpSessionEndStamp();
}

TVFSPageManager::~TVFSPageManager() {
  for (auto& s : m_sessions)
    for (std::int32_t i = 0; i < s->changed.Count(); ++i) delete s->changed.At(i);
  for (std::int32_t i = 0; i < SharedCache.Count(); ++i) delete SharedCache.At(i);
  for (void* spare : m_spare_buffers) {
    try {
      MemoryManager().FreeAndNillMem(spare);
    } catch (...) {
    }
  }
  if (m_spill_fd >= 0) ::close(m_spill_fd);
}

void TVFSPageManager::Close() {
  for (auto& s : m_sessions)
    if (s->changed.Count() > 0 || !s->spilled.empty()) Raise(20097, "Cannot free non-commited pages");
  for (std::int32_t i = 0; i < SharedCache.Count(); ++i) delete SharedCache.At(i);
  SharedCache.Clear();
  m_last_session = nullptr;
  m_sessions.clear();
  close_spill_file_if_unused();
}

unsigned char* TVFSPageManager::TakePageBuffer(bool zeroed) {
  // The page size is learnt on open: spares of another size go.
  if (m_spare_size != PageSize()) drop_spare_buffers();
  if (!m_spare_buffers.empty()) {
    unsigned char* spare = m_spare_buffers.back();
    m_spare_buffers.pop_back();
    if (zeroed) std::memset(spare, 0, PageSize());
    return spare;
  }
  return static_cast<unsigned char*>(zeroed ? MemoryManager().AllocMem(PageSize())
                                            : MemoryManager().GetMem(PageSize()));
}

void TVFSPageManager::drop_spare_buffers() {
  for (unsigned char* spare : m_spare_buffers) {
    void* block = spare;
    MemoryManager().FreeAndNillMem(block);
  }
  m_spare_buffers.clear();
  m_spare_size = PageSize();
}

void TVFSPageManager::GiveBackPageBuffer(unsigned char* buffer, std::int32_t size) {
  void* block = buffer;
  if (m_spare_size != PageSize()) drop_spare_buffers();
  // A grown buffer (ExpandBuffer) is not a page buffer any more; a buffer
  // of unknown size is measured. A spill gives back a quarter of the spill
  // limit at once, and the pages read next take them again one by one:
  // room for those beside the few spares, so that a spilling transaction's
  // reads never reach the allocator. The buffers were in use a moment ago;
  // keeping them costs no new memory. (A bulk load raises the spill limit
  // for a while: not the spares.)
  const std::size_t limit = kSpareBuffers + static_cast<std::size_t>(std::clamp(SpillLimit, 0, 1024) / 4 + 1);
  const bool page_sized = size == PageSize() || (size == 0 && MemoryManager().GetMemSize(block) == PageSize());
  if (m_spare_buffers.size() < limit && page_sized) {
    m_spare_buffers.push_back(buffer);
    return;
  }
  MemoryManager().FreeAndNillMem(block);
}

std::int32_t TVFSPageManager::SpilledPageCount(std::int32_t session) {
  const SessionInfo* s = find_session(session);
  return s ? static_cast<std::int32_t>(s->spilled.size()) : 0;
}

std::vector<std::int32_t> TVFSPageManager::spilled_pages(const SessionInfo& s) const {
  std::vector<std::int32_t> pages;
  pages.reserve(s.spilled.size());
  s.spilled.each([&](std::int32_t page_no, const TVFSSpillMap::Spilled&) { pages.push_back(page_no); });
  std::sort(pages.begin(), pages.end());
  return pages;
}

bool TVFSPageManager::open_spill_file() {
  if (m_spill_fd >= 0) return true;
  const char* tmp = std::getenv("TMPDIR");
  const std::string folder = tmp && *tmp ? tmp : "/tmp";
  // Nameless where the file system allows it; otherwise unlinked at once.
  int fd = ::open(folder.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::string name = folder + "/nelvo-spill-XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return false;
    ::unlink(name.c_str());
  }
  m_spill_fd = fd;
  m_spill_slots = 0;
  m_free_spill_slots.clear();
  return true;
}

void TVFSPageManager::close_spill_file_if_unused() {
  if (m_spill_fd < 0) return;
  for (auto& s : m_sessions)
    if (!s->spilled.empty()) return;
  ::close(m_spill_fd);
  m_spill_fd = -1;
  m_spill_slots = 0;
  m_free_spill_slots.clear();
}

bool TVFSPageManager::spill_page(SessionInfo& s, TVFSPage& page) {
  if (!page.Buffer || page.UseCount != 0 || !page.Dirty || !open_spill_file()) return false;
  const bool reuse = !m_free_spill_slots.empty();
  const std::int64_t slot = reuse ? m_free_spill_slots.back() : m_spill_slots;
  SpillCrypt(true, page);
  if (platform::write_full_at(m_spill_fd, page.Buffer, PageSize(), static_cast<std::uint64_t>(slot) * PageSize())
          .done != PageSize()) {
    SpillCrypt(false, page);
    return false;
  }
  s.spilled.set(page.PageNo, {slot, page.Encrypt});
  s.mark_spilled(page.PageNo, true);
  if (reuse)
    m_free_spill_slots.pop_back();
  else
    ++m_spill_slots;
  // Still in the changed list: the caller takes it out (with the others of
  // its batch in one pass) and frees it before anything else looks.
  page.List = nullptr;
  return true;
}

void TVFSPageManager::spill_some(SessionInfo& s) {
  // A quarter of the limit at a time, least recently used first, so that
  // choosing them (a sort) is paid once per many pages.
  const std::int32_t keep = SpillLimit - SpillLimit / 4;
  const std::int32_t excess = s.changed.Count() - keep;
  if (excess <= 0) return;
  std::vector<std::pair<std::int64_t, TVFSPage*>> candidates;
  candidates.reserve(static_cast<std::size_t>(s.changed.Count()));
  for (std::int32_t i = 0; i < s.changed.Count(); ++i) {
    TVFSPage* p = s.changed.Entry(i);
    if (p->UseCount == 0 && p->Dirty) candidates.emplace_back(p->ListStamp, p);
  }
  const auto n = std::min(static_cast<std::size_t>(excess), candidates.size());
  if (n == 0) return;
  std::nth_element(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(n - 1), candidates.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // The spilled pages leave the list in one pass, however this ends: a
  // page is in memory or spilled, never both.
  std::size_t spilled = 0;
  const auto take_out = [&] {
    if (spilled == 0) return;
    s.changed.RemoveIf([](const TVFSPage* p) { return p->List == nullptr; });
    for (std::size_t k = 0; k < spilled; ++k) delete candidates[k].second;
  };
  try {
    while (spilled < n && spill_page(s, *candidates[spilled].second)) ++spilled;
  } catch (...) {
    take_out();
    throw;
  }
  take_out();
}

TVFSPage* TVFSPageManager::unspill(SessionInfo& s, std::int32_t page_no) {
  if (!s.is_spilled(page_no)) return nullptr;
  const TVFSSpillMap::Spilled* spilled = s.spilled.find(page_no);
  if (!spilled) return nullptr;
  const TVFSSpillMap::Spilled it = *spilled;
  auto page = std::make_unique<TVFSPage>(*this);
  page->PageNo = page_no;
  page->Buffer = TakePageBuffer(false);  // filled whole, or the page goes
  page->OwnsBuffer = true;
  page->BufferSize = PageSize();
  if (m_spill_fd < 0 ||
      platform::read_full_at(m_spill_fd, page->Buffer, PageSize(), static_cast<std::uint64_t>(it.slot) * PageSize())
              .done != PageSize())
    RaiseFmt(20299, "Error reading UID file page. Page No: %d, type %d", page_no, 0);
  SpillCrypt(false, *page);
  page->Encrypt = it.encrypt;
  page->Dirty = true;
  page->JustRead = false;
  page->OwnerSession = s.session;
  page->List = &s.changed;
  m_free_spill_slots.push_back(it.slot);
  s.spilled.erase(page_no);
  s.mark_spilled(page_no, false);
  TVFSPage* raw = page.release();
  s.changed.Add(raw);
  return raw;
}

void TVFSPageManager::forget_spilled(SessionInfo& s, std::int32_t page_no) {
  if (!s.is_spilled(page_no)) return;
  const TVFSSpillMap::Spilled* it = s.spilled.find(page_no);
  if (!it) return;
  m_free_spill_slots.push_back(it->slot);
  s.spilled.erase(page_no);
  s.mark_spilled(page_no, false);
}

void TVFSPageManager::drop_spilled(SessionInfo& s) {
  s.spilled.each([&](std::int32_t, const TVFSSpillMap::Spilled& spilled) { m_free_spill_slots.push_back(spilled.slot); });
  s.spilled.clear();
  s.spilled_bits.clear();
  close_spill_file_if_unused();
}

void TVFSPageManager::SessionInfo::mark_spilled(std::int32_t page_no, bool on) {
  if (page_no < 0) return;
  const auto word = static_cast<std::size_t>(page_no) >> 6;
  if (word >= spilled_bits.size()) {
    if (!on) return;
    spilled_bits.resize(word + 1, 0);
  }
  const std::uint64_t bit = std::uint64_t{1} << (page_no & 63);
  spilled_bits[word] = on ? spilled_bits[word] | bit : spilled_bits[word] & ~bit;
}

TVFSPageManager::SessionInfo* TVFSPageManager::find_session(std::int32_t session) {
  if (m_last_session && m_last_session->session == session) return m_last_session;
  for (auto& s : m_sessions)
    if (s->session == session) return m_last_session = s.get();
  return nullptr;
}

bool TVFSPageManager::SessionUnchanged(std::int32_t session) {
  const SessionInfo* s = find_session(session);
  return !s || (s->changed.Count() == 0 && s->allocated.Count() == 0 && s->freed.Count() == 0 && s->spilled.empty());
}

TVFSPageManager::SessionInfo& TVFSPageManager::add_or_find_session(std::int32_t session) {
  if (auto* s = find_session(session)) return *s;
  m_sessions.push_back(std::make_unique<SessionInfo>());
  m_sessions.back()->session = session;
  return *m_sessions.back();
}

void TVFSPageManager::remove_page(TVFSSortedPageList& list, std::int32_t page_no) {
  if (TVFSPage* p = list.GetPage(page_no)) {
    list.Delete(page_no);
    delete p;
  }
}

TVFSPage* TVFSPageManager::AllocatePage(std::int32_t session, std::int16_t type) {
  BumpChangeStamp();
  SessionInfo& s = session_info(session);
  // The pages a session holds count against the cache: while they fill
  // it, a new page takes the buffer of the cached page used least
  // recently, so a long transaction does not hold both in memory.
  if (SharedCache.Count() > 0 && SharedCache.Count() + s.changed.Count() >= CacheLimit) {
    TVFSPage* lru = SharedCache.FindLeastRecentlyUsed();
    if (lru && lru->UseCount == 0 && !lru->Dirty) {
      SharedCache.Delete(lru->PageNo);
      delete lru;
    }
  }
  auto page = std::make_unique<TVFSPage>(*this);
  InternalAllocatePage(*page);
  if (page->PageNo == -1) Raise(20064, "Invalid page number");
  page->UseCount += 1;
  page->Dirty = true;
  page->JustRead = false;
  if (m_header_size != 0 && page->Buffer) {
    TVFSPageHeader h = TVFSPageHeader::Unpack(page->Buffer);
    h.PageType = type;
    h.WriteCounter = NewWriteCounter();
    h.Pack(page->Buffer);
  }
  page->OwnerSession = session;
  page->List = &s.changed;
  remove_page(SharedCache, page->PageNo);  // a page freed earlier
  TVFSPage* raw = page.release();
  s.changed.Add(raw);
  s.allocated.Append(raw->PageNo);
  return raw;
}

TVFSPage* TVFSPageManager::GetPage(std::int32_t session, std::int32_t page_no, bool check, std::uint16_t type) {
  if (session == -1) Raise(20186, "Invalid Session ID");
  SessionInfo& s = session_info(session);
  TVFSPage* page = s.changed.GetPage(page_no);
  if (page) {
    if (SpillLimit > 0) s.changed.TouchFound(page);
  } else if (!s.spilled.empty()) {
    // The session's own copy comes back before any committed one is looked at.
    page = unspill(s, page_no);
  }
  if (!page) {
    page = SharedCache.GetPage(page_no);
    if (page) {
      if (check && !IsPageCurrent(session, *page)) {
        RefreshIfChanged(*page);
        MarkPageCurrent(session, *page);
      }
    } else {
      auto fresh = std::make_unique<TVFSPage>(*this);
      fresh->PageNo = page_no;
      fresh->OwnerSession = session;
      if (!InternalReadPage(*fresh))
        RaiseFmt(20299, "Error reading UID file page. Page No: %d, type %d", page_no, type);
      if (!SuspendChecks && m_header_size != 0 && type != kAnyPageType) {
        const std::int16_t found = TVFSPageHeader::Unpack(fresh->Buffer).PageType;
        if (found != static_cast<std::int16_t>(type))
          RaiseFmt(20153, "Invalid page type. Possible data corruption. Expecting type %d, but found %d", type, found);
      }
      fresh->JustRead = true;
      fresh->List = &SharedCache;
      page = fresh.release();
      SharedCache.Add(page);
      MarkPageCurrent(session, *page);
    }
  }
  if (page->UseCount > 0 && page->OwnerSession != session) Raise(20090, "Page is used by other session");
  page->OwnerSession = session;
  page->UseCount += 1;
  return page;
}

void TVFSPageManager::ReleasePage(TVFSPage* page) {
  if (page->Dirty) {
    ChangeStamp = g_change_stamps.fetch_add(1, std::memory_order_relaxed) + 1;
    if (page->PageNo < 0) {
      OtherChangeStamp = ChangeStamp;
    } else {
      const auto i = static_cast<std::size_t>(page->PageNo);
      if (i >= m_release_stamps.size()) m_release_stamps.resize(std::max(i + 1, m_release_stamps.size() * 3 / 2));
      m_release_stamps[i] = ChangeStamp;
    }
  }
  page->UseCount -= 1;
  if (page->UseCount == 0) page->JustRead = false;
  if (page->UseCount == 0 && page->List == &SharedCache) {
    if (page->Dirty) {
      SharedCache.Delete(page->PageNo);
      SessionInfo& s = session_info(page->OwnerSession);
      page->List = &s.changed;
      s.changed.Add(page);
    } else {
      SharedCache.Touch(page);
    }
  }
  if (page->List == &SharedCache && SharedCache.Count() > CacheLimit) {
    TVFSPage* lru = SharedCache.FindLeastRecentlyUsed();
    if (lru && lru->UseCount == 0) {
      SharedCache.Delete(lru->PageNo);
      delete lru;
    }
  } else if (SpillLimit > 0 && page->UseCount == 0 && page->List && page->List != &SharedCache) {
    SessionInfo& s = session_info(page->OwnerSession);
    if (s.changed.Count() > SpillLimit) {
      // Releases run on every path out, destructors included: a spill that
      // fails keeps its pages in memory and raises nothing.
      try {
        spill_some(s);
      } catch (...) {
      }
    }
  }
}

void TVFSPageManager::FreePage(std::int32_t session, std::int32_t page_no) {
  BumpChangeStamp();
  session_info(session).freed.Append(page_no);
}

void TVFSPageManager::CommitSession(std::int32_t session) {
  BumpChangeStamp();
  BumpSessionEndStamp();
  for (std::int32_t i = 0; i < SharedCache.Count(); ++i) {
    const TVFSPage* p = SharedCache.At(i);
    if (p->OwnerSession == session && p->UseCount > 0) Raise(20152, "Some session pages not released");
  }
  SessionInfo* s = find_session(session);
  if (!s) return;
  for (std::int32_t i = 0; i < s->freed.Count(); ++i) {
    const std::int32_t no = s->freed[i];
    InternalFreePage(no);
    remove_page(s->changed, no);
    forget_spilled(*s, no);
    remove_page(SharedCache, no);
  }
  s->freed.SetSize(0);
  s->allocated.SetSize(0);
  const auto write_page = [&](TVFSPage* p) {
    if (!p->Dirty) Raise(20085, "Invalid page");
    if (p->UseCount > 0) Raise(20086, "Cannot write used page");
    InternalWritePage(*p);
    p->Dirty = false;
  };
  // A written page leaves the session's list; the committed copy replaces
  // any cached copy of that number.
  const auto to_cache = [&](TVFSPage* p) {
    remove_page(SharedCache, p->PageNo);
    if (SharedCache.Count() < CacheLimit) {
      p->List = &SharedCache;
      SharedCache.Add(p);
    } else {
      delete p;
    }
  };
  // The pages in memory first, in page order, then the spilled ones one at
  // a time, so a commit holds no more pages in memory than the spill limit
  // and the cache. The pages a pass wrote leave the list in one sweep, also
  // when a write fails part of the way (taking each out as it was written
  // shifted the list once per page).
  while (s->changed.Count() > 0) {
    std::vector<TVFSPage*> pass;
    pass.reserve(static_cast<std::size_t>(s->changed.Count()));
    for (std::int32_t i = 0; i < s->changed.Count(); ++i) pass.push_back(s->changed.At(i));
    std::vector<TVFSPage*> written;
    written.reserve(pass.size());
    const auto take_out = [&] {
      std::vector<const TVFSPage*> gone(written.begin(), written.end());
      std::sort(gone.begin(), gone.end());
      s->changed.RemoveIf([&](const TVFSPage* p) { return std::binary_search(gone.begin(), gone.end(), p); });
      for (TVFSPage* p : written) to_cache(p);
    };
    try {
      for (TVFSPage* p : pass) {
        write_page(p);
        written.push_back(p);
      }
    } catch (...) {
      take_out();
      throw;
    }
    take_out();
  }
  for (const std::int32_t no : spilled_pages(*s))
    if (TVFSPage* p = unspill(*s, no)) {
      write_page(p);
      s->changed.Delete(p->PageNo);
      to_cache(p);
    }
  close_spill_file_if_unused();
  s->changed.Clear();
}

void TVFSPageManager::RollbackSession(std::int32_t session) {
  BumpChangeStamp();
  BumpSessionEndStamp();
  SessionInfo* s = find_session(session);
  if (!s) return;
  for (std::int32_t i = 0; i < s->changed.Count(); ++i) {
    const TVFSPage* p = s->changed.At(i);
    if (!p->Dirty) Raise(20087, "Invalid index page");
    if (p->UseCount > 0) Raise(20088, "Cannot remove used page");
  }
  for (std::int32_t i = 0; i < s->changed.Count(); ++i) delete s->changed.At(i);
  s->changed.Clear();
  drop_spilled(*s);
  for (std::int32_t i = 0; i < s->allocated.Count(); ++i) InternalFreePage(s->allocated[i]);
  s->freed.SetSize(0);
  s->allocated.SetSize(0);
}

}  // namespace nelvo::vfs
