#include "vfs/page.h"

#include <algorithm>
#include <cstring>

#include "sql/base/excepts.h"
#include "sql/base/memory.h"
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

std::int32_t TVFSPage::GetHeaderSize() const { return m_manager.HeaderSize(); }
std::int32_t TVFSPage::GetDataSize() const { return m_manager.PageSize() - m_manager.HeaderSize(); }
std::int32_t TVFSPage::GetPageSize() const { return m_manager.PageSize(); }

void TVFSPage::InitHeader() {
  TVFSPageHeader h;
  h.Pack(Buffer);
}

void TVFSPage::AllocBuffer() {
  FreeBuffer();
  Buffer = static_cast<unsigned char*>(MemoryManager().AllocMem(GetPageSize()));
  OwnsBuffer = true;
  if (GetHeaderSize() != 0) InitHeader();
}

void TVFSPage::FreeBuffer() {
  if (Buffer && OwnsBuffer) MemoryManager().FreeAndNillMem(Buffer);
  Buffer = nullptr;
}

void TVFSPage::ExpandBuffer(std::int32_t n) {
  if (!Buffer) Raise(20038, "Invalid page buffer. Buffer is Nil");
  if (n < GetPageSize()) Raise(20039, "Invalid page modification");
  if (OwnsBuffer) {
    void* p = Buffer;
    MemoryManager().ReallocMem(p, false, n);
    Buffer = static_cast<unsigned char*>(p);
  } else {
    auto* fresh = static_cast<unsigned char*>(MemoryManager().GetMem(n));
    std::memcpy(fresh, Buffer, static_cast<std::size_t>(GetPageSize()));
    Buffer = fresh;
    OwnsBuffer = true;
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

// --- TVFSSortedPageList ----------------------------------------------------------

std::int32_t TVFSSortedPageList::FindPosition(std::int32_t key) const {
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

void TVFSSortedPageList::SetCount(std::int32_t n) {
  if (n <= 0) {
    m_count = 0;
    m_capacity = 0;
    m_keys.clear();
    m_elements.clear();
    return;
  }
  if (n > m_capacity) {
    m_grow_delta = std::min(m_grow_delta * 2, m_max_delta);
    m_capacity = m_capacity + m_grow_delta > n ? m_capacity + m_grow_delta : n;
    m_keys.resize(static_cast<std::size_t>(m_capacity));
    m_elements.resize(static_cast<std::size_t>(m_capacity));
  } else if (n < m_count && m_capacity - n > m_shrink_delta) {
    m_shrink_delta = std::min(m_shrink_delta * 2, m_max_delta);
    m_capacity = n;
    m_keys.resize(static_cast<std::size_t>(n));
    m_elements.resize(static_cast<std::size_t>(n));
  }
  m_count = n;
}

void TVFSSortedPageList::insert_at(std::int32_t position, std::int32_t key, Element e) {
  SetCount(m_count + 1);
  for (std::int32_t i = m_count - 1; i > position; --i) {
    m_keys[static_cast<std::size_t>(i)] = m_keys[static_cast<std::size_t>(i - 1)];
    m_elements[static_cast<std::size_t>(i)] = m_elements[static_cast<std::size_t>(i - 1)];
  }
  m_keys[static_cast<std::size_t>(position)] = key;
  m_elements[static_cast<std::size_t>(position)] = e;
}

void TVFSSortedPageList::remove_at(std::int32_t position) {
  for (std::int32_t i = position; i + 1 < m_count; ++i) {
    m_keys[static_cast<std::size_t>(i)] = m_keys[static_cast<std::size_t>(i + 1)];
    m_elements[static_cast<std::size_t>(i)] = m_elements[static_cast<std::size_t>(i + 1)];
  }
  SetCount(m_count - 1);
}

void TVFSSortedPageList::Add(TVFSPage* page) {
  ++m_stamp;
  insert_at(FindPosition(page->PageNo), page->PageNo, {page, m_stamp});
}

void TVFSSortedPageList::Delete(std::int32_t page_no) {
  if (m_count == 0) Raise(20165, "TSortedPageList.Delete - no elements in array!");
  if (m_count == 1) {
    remove_at(0);
    return;
  }
  const std::int32_t i = IndexOf(page_no);
  if (i < 0) RaiseFmt(20166, "TSortedPageList.Delete - element not found, key = %d, itemCount = %d", page_no, m_count);
  remove_at(i);
}

void TVFSSortedPageList::Touch(TVFSPage* page) {
  const std::int32_t i = IndexOf(page->PageNo);
  if (i < 0) Raise(20167, "Page not found");
  m_elements[static_cast<std::size_t>(i)].stamp = ++m_stamp;
}

std::int32_t TVFSSortedPageList::IndexOf(std::int32_t page_no) const {
  // A page is mostly looked up again right after it was found (get, then
  // release); keys are unique, so a hint whose key matches is the answer
  // even after inserts and removals moved it.
  if (m_hint < m_count && m_keys[static_cast<std::size_t>(m_hint)] == page_no) return m_hint;
  const std::int32_t i = FindPosition(page_no);
  if (i < m_count && m_keys[static_cast<std::size_t>(i)] == page_no) return m_hint = i;
  return -1;
}

TVFSPage* TVFSSortedPageList::GetPage(std::int32_t page_no) const {
  const std::int32_t i = IndexOf(page_no);
  return i < 0 ? nullptr : m_elements[static_cast<std::size_t>(i)].page;
}

TVFSPage* TVFSSortedPageList::FindLeastRecentlyUsed() {
  if (m_count == 0) return nullptr;
  std::int32_t best = 0;
  for (std::int32_t i = 1; i < m_count; ++i)
    if (m_elements[static_cast<std::size_t>(i)].stamp < m_elements[static_cast<std::size_t>(best)].stamp) best = i;
  m_last_found = m_elements[static_cast<std::size_t>(best)].stamp;
  return m_elements[static_cast<std::size_t>(best)].page;
}

// --- TVFSPageManager -------------------------------------------------------------

TVFSPageManager::TVFSPageManager(std::uint16_t page_size, std::uint16_t header_size)
    : m_page_size(page_size), m_header_size(header_size) {
  CacheLimit = static_cast<std::int32_t>(std::min<std::int64_t>(MemoryManager().GetAvailableMemory() / 65536, 1000));
}

TVFSPageManager::~TVFSPageManager() {
  for (auto& s : m_sessions)
    for (std::int32_t i = 0; i < s->changed.Count(); ++i) delete s->changed.At(i);
  for (std::int32_t i = 0; i < SharedCache.Count(); ++i) delete SharedCache.At(i);
}

void TVFSPageManager::Close() {
  for (auto& s : m_sessions)
    if (s->changed.Count() > 0) Raise(20097, "Cannot free non-commited pages");
  for (std::int32_t i = 0; i < SharedCache.Count(); ++i) delete SharedCache.At(i);
  SharedCache.Clear();
  m_last_session = nullptr;
  m_sessions.clear();
}

TVFSPageManager::SessionInfo* TVFSPageManager::find_session(std::int32_t session) {
  if (m_last_session && m_last_session->session == session) return m_last_session;
  for (auto& s : m_sessions)
    if (s->session == session) return m_last_session = s.get();
  return nullptr;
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
  SessionInfo& s = session_info(session);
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
  }
}

void TVFSPageManager::FreePage(std::int32_t session, std::int32_t page_no) {
  session_info(session).freed.Append(page_no);
}

void TVFSPageManager::CommitSession(std::int32_t session) {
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
    remove_page(SharedCache, no);
  }
  s->freed.SetSize(0);
  s->allocated.SetSize(0);
  while (s->changed.Count() > 0) {
    TVFSPage* p = s->changed.At(0);
    if (!p->Dirty) Raise(20085, "Invalid page");
    if (p->UseCount > 0) Raise(20086, "Cannot write used page");
    InternalWritePage(*p);
    p->Dirty = false;
    s->changed.Delete(p->PageNo);
    // The committed copy replaces any cached copy of that number.
    remove_page(SharedCache, p->PageNo);
    if (SharedCache.Count() < CacheLimit) {
      p->List = &SharedCache;
      SharedCache.Add(p);
    } else {
      delete p;
    }
  }
  s->changed.Clear();
}

void TVFSPageManager::RollbackSession(std::int32_t session) {
  SessionInfo* s = find_session(session);
  if (!s) return;
  for (std::int32_t i = 0; i < s->changed.Count(); ++i) {
    const TVFSPage* p = s->changed.At(i);
    if (!p->Dirty) Raise(20087, "Invalid index page");
    if (p->UseCount > 0) Raise(20088, "Cannot remove used page");
  }
  for (std::int32_t i = 0; i < s->changed.Count(); ++i) delete s->changed.At(i);
  s->changed.Clear();
  for (std::int32_t i = 0; i < s->allocated.Count(); ++i) InternalFreePage(s->allocated[i]);
  s->freed.SetSize(0);
  s->allocated.SetSize(0);
}

}  // namespace nelvo::vfs
