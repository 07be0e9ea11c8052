/*
 * Searches and changes a B-tree kept in pages: a leaf entry is a key and a record reference, a
 * node entry a separator key and a child page number. Opening a page checks its header; the leaf
 * and node controllers then work on it and share the binary search, insertion, split and merge
 * code. A descent pushes the nodes it passes onto the key path, and splits and merges climb back
 * along it, so the path must still match the tree then. Changes to a page count once SetModified
 * is called. Damaged links end in an integrity exception rather than an endless walk.
 */
#include "vfs/btree_page.h"

#include <algorithm>
#include <cstring>

#include "core/bytes.h"
#include "sqlbase/excepts.h"
#include "sqlbase/kept_blocks.h"
#include "vfs/file_format.h"

namespace nelvo::vfs {

using sql::Raise;
using sql::RaiseFmt;

namespace {

// Entry -1 stands for the page as a whole. 20033 (child and previous links) and 20034 (next links)
// share a text, so the code is what tells them apart.
[[noreturn]] void integrity(std::int32_t code, std::int32_t page_no, std::int32_t entry_no) {
  switch (code) {
    case 20032: RaiseFmt(code, "Index integrity error. Circular links. PageNo=%d EntryNo=%d", page_no, entry_no);
    case 20033:
    case 20034: RaiseFmt(code, "Index integrity error. Invlaid leaf link. PageNo=%d EntryNo=%d", page_no, entry_no);
    default: RaiseFmt(code, "Index integrity error. PageNo=%d EntryNo=%d", page_no, entry_no);
  }
}

// A page number read from an index page names a page of the file.
bool page_in_file(TVFSPageManager& pm, TVFSBTreeKeyRef& key_ref, std::int32_t page_no) {
  // This also refuses -1, the mark for no neighbour; callers for which -1 is legal test for it
  // first.
  if (page_no < 0) return false;
  if (page_no < key_ref.KnownPageCount) return true;
  // The count is raised and not lowered here. With 40 known pages, page 45 causes a fresh look; if
  // the file now has 50, numbers up to 49 pass without another.
  key_ref.KnownPageCount = std::max(key_ref.KnownPageCount, pm.GetPageCount());
  return page_no < key_ref.KnownPageCount;
}

}  // namespace

// --- TVFSBTreePage ----------------------------------------------------------------------

void* TVFSBTreePage::operator new(std::size_t size) { return sql::TakeKeptBlock(size); }

void TVFSBTreePage::operator delete(void* block, std::size_t size) noexcept { sql::KeepBlock(block, size); }

// Both controllers are bound to this object. Page stays unset until New or open fetches one.
TVFSBTreePage::TVFSBTreePage(TVFSPageManager& page_manager, TVFSBTreeKeyRef& key_ref)
    : KeyRef(key_ref), PageManager(page_manager), LeafController(*this), NodeController(*this) {}

// The page is held as long as this object lives, so a recursive descent holds one page per level.
// Page is still unset when fetching it threw.
TVFSBTreePage::~TVFSBTreePage() {
  if (Page) PageManager.ReleasePage(Page);
}

// The new page has no links, no flags and key size 0, so it would not pass CheckHeader yet.
// CopyFrom or MakeEmptyRoot must give it a real header first.
TVFSBTreePagePtr TVFSBTreePage::New(TVFSPageManager& pm, TVFSBTreeKeyRef& key_ref, std::int32_t session) {
  auto page = std::make_unique<TVFSBTreePage>(pm, key_ref);
  page->Page = pm.AllocatePage(session, ptTableIndex);
  if (page->GetDataSize() < kBTreeHeaderSize) integrity(20028, page->GetPageNo(), -1);
  page->InitHeader();
  page->SetModified();
  return page;
}

// Starts an operation by resetting the read count that ReadPage, ReadChild and ReadNeighbour add
// to. Calling it in the middle of a walk would lift the bound on that walk.
TVFSBTreePagePtr TVFSBTreePage::Read(TVFSPageManager& pm, TVFSBTreeKeyRef& key_ref, std::int32_t session,
                                     std::int32_t page_no) {
  key_ref.PageReads = 0;
  return open(pm, key_ref, session, page_no);
}

void TVFSBTreePage::count_read() {
  // Checking a tree reads each page once plus two descents per separator;
  // nothing sound reads more than this many times the page count.
  constexpr std::int64_t kReadsPerPage = 2 * kMaxKeyPathLevels + 2;
  // The known page count may lag behind the file, so an excess is final only after a fresh look.
  // With 100 known pages the budget is 116 * kReadsPerPage; if the file has grown to 200 pages it
  // becomes 216 * kReadsPerPage and the walk goes on.
  if (++KeyRef.PageReads <= (static_cast<std::int64_t>(KeyRef.KnownPageCount) + 16) * kReadsPerPage) return;
  KeyRef.KnownPageCount = std::max(KeyRef.KnownPageCount, PageManager.GetPageCount());
  if (KeyRef.PageReads > (static_cast<std::int64_t>(KeyRef.KnownPageCount) + 16) * kReadsPerPage)
    integrity(20032, GetPageNo(), -1);
}

// Neither counts the read nor checks the page number; the methods that follow a link do both
// beforehand. If a check below throws, the page object goes out of scope and releases its page.
TVFSBTreePagePtr TVFSBTreePage::open(TVFSPageManager& pm, TVFSBTreeKeyRef& key_ref, std::int32_t session,
                                     std::int32_t page_no) {
  auto page = std::make_unique<TVFSBTreePage>(pm, key_ref);
  page->Page = pm.GetPage(session, page_no, true, ptTableIndex);
  // A cached page skips the page manager's type check.
  if (pm.HeaderSize() != 0) {
    // Without a page header there is no stored type to compare, hence the condition.
    const std::int16_t type = TVFSPageHeader::Unpack(page->Page->Buffer).PageType;
    if (type != ptTableIndex)
      RaiseFmt(20153, "Invalid page type. Possible data corruption. Expecting type %d, but found %d",
               static_cast<int>(ptTableIndex), type);
  }
  // Later code computes entry addresses from the counts and sizes in the page without testing them
  // again, so they must hold from here on.
  page->CheckHeader();
  return page;
}

// Used for parents and ancestors, whose numbers come from the key path. Unlike ReadChild and
// ReadNeighbour it does not set Depth.
TVFSBTreePagePtr TVFSBTreePage::ReadPage(std::int32_t session, std::int32_t page_no) {
  if (!page_in_file(PageManager, KeyRef, page_no)) integrity(20033, page_no, -1);
  count_read();
  return open(PageManager, KeyRef, session, page_no);
}

// The path, when given, must already contain this page's own level and those above it. Null is for
// short side trips that keep no path.
TVFSBTreePagePtr TVFSBTreePage::ReadChild(std::int32_t session, std::int32_t i, const TVFSKeyPath* path) {
  const std::int32_t own = GetPageNo();
  if (i < 0 || i >= GetEntryCount()) integrity(20033, own, i);
  const std::int32_t child = GetChildPageNo(i);
  // Three guards against circular links: the child is this page, is an ancestor on the path, or
  // lies too deep. Without a path it is the depth that ends a longer circle such as 5 -> 8 -> 5.
  if (child == own || (path && path->ContainsPage(child)) || Depth + 1 >= kMaxKeyPathLevels)
    integrity(20032, own, i);
  if (!page_in_file(PageManager, KeyRef, child)) integrity(20033, own, i);
  count_read();
  auto page = open(PageManager, KeyRef, session, child);
  // A root has no parent, so an entry that leads to one is a wrong link.
  if (page->GetIsRoot()) integrity(20033, own, i);
  page->Depth = Depth + 1;
  return page;
}

// The caller tests for -1 first; here a missing neighbour is an error. The neighbour lies on the
// same level and so takes over this page's depth. Whether it links back is not tested here but in
// TryMergeWith.
TVFSBTreePagePtr TVFSBTreePage::ReadNeighbour(std::int32_t session, bool next) {
  const std::int32_t no = next ? GetNextPageNo() : GetPrevPageNo();
  if (no == -1) integrity(next ? 20034 : 20033, GetPageNo(), -1);
  CheckLink(no, next ? 20034 : 20033, -1);
  count_read();
  auto page = open(PageManager, KeyRef, session, no);
  page->Depth = Depth;
  return page;
}

// -1 ends a level and passes. Any other number must name a different page of the file.
void TVFSBTreePage::CheckLink(std::int32_t page_no, std::int32_t code, std::int32_t entry_no) {
  if (page_no == -1) return;
  if (page_no == GetPageNo() || !page_in_file(PageManager, KeyRef, page_no)) integrity(code, GetPageNo(), entry_no);
}

// Header fields are little-endian: the links are int32 at bytes 2 and 6, while key size, entry
// count and extra header size are uint16 at 12, 14 and 16. Values for the last three must fit 16
// bits.
void TVFSBTreePage::SetPrevPageNo(std::int32_t v) { core::store_le<std::int32_t>(GetData() + 2, v); }
void TVFSBTreePage::SetNextPageNo(std::int32_t v) { core::store_le<std::int32_t>(GetData() + 6, v); }
void TVFSBTreePage::SetKeySize(std::int32_t v) { core::store_le<std::uint16_t>(GetData() + 12, v); }
void TVFSBTreePage::SetEntryCount(std::int32_t v) { core::store_le<std::uint16_t>(GetData() + 14, v); }
void TVFSBTreePage::SetExtraHeaderSize(std::int32_t v) { core::store_le<std::uint16_t>(GetData() + 16, v); }

// Writes the key alone and leaves the reference behind it, so a separator can change while its
// child link stays. The key may come from another entry of this same page.
void TVFSBTreePage::SetEntryKey(std::int32_t i, const void* key) {
  std::memmove(GetEntryKey(i), key, static_cast<std::size_t>(GetKeySize()));
}

void TVFSBTreePage::SetEntryRef(std::int32_t i, const void* ref) {
  std::memmove(GetEntryRef(i), ref, static_cast<std::size_t>(GetReferenceSize()));
}

// Meaningful on a node only: in a leaf the same bytes belong to a record reference.
std::int32_t TVFSBTreePage::GetChildPageNo(std::int32_t i) const { return core::load_le<std::int32_t>(GetEntryRef(i)); }

// The links need an explicit -1 because 0, left by the memset, passes as a page number.
void TVFSBTreePage::InitHeader() {
  unsigned char* d = GetData();
  std::memset(d, 0, kBTreeHeaderSize);
  SetPrevPageNo(-1);
  SetNextPageNo(-1);
}

// An empty tree is one page that is both root and leaf. It has to be a leaf: CheckHeader accepts a
// leaf without entries but not a node.
void TVFSBTreePage::MakeEmptyRoot() {
  InitHeader();
  SetIsRoot(true);
  SetIsLeaf(true);
  SetRootFlag(true);
  SetKeySize(KeyRef.KeySize);
}

// Copies the source's whole header, including its flags and links, so the caller must then correct
// whatever differs, such as the root flag after a root split. Nothing here tests that n entries
// fit.
void TVFSBTreePage::CopyFrom(const TVFSBTreePage& source, std::int32_t first, std::int32_t n) {
  // The header goes first so that this page has the source's layout before entries are placed in
  // it.
  std::memmove(GetData(), source.GetData(), static_cast<std::size_t>(source.GetEntriesOffset()));
  std::memmove(GetEntryKey(0), source.GetEntryKey(first), static_cast<std::size_t>(n * source.GetEntrySize()));
  SetEntryCount(n);
}

// The test for room comes before any byte moves, so a refusal leaves the page unchanged. n may be
// 0.
void TVFSBTreePage::AppendFrom(const TVFSBTreePage& source, std::int32_t first, std::int32_t n) {
  const std::int32_t count = GetEntryCount();
  if (source.GetEntrySize() != GetEntrySize() ||
      (count + n) * GetEntrySize() + GetEntriesOffset() > GetDataSize()) Raise(20020, "Internal index error");
  std::memmove(GetEntryKey(count), source.GetEntryKey(first), static_cast<std::size_t>(n * GetEntrySize()));
  SetEntryCount(count + n);
}

void TVFSBTreePage::PrependFrom(const TVFSBTreePage& source, std::int32_t first, std::int32_t n) {
  const std::int32_t count = GetEntryCount();
  if (source.GetEntrySize() != GetEntrySize() ||
      (count + n) * GetEntrySize() + GetEntriesOffset() > GetDataSize()) Raise(20020, "Internal index error");
  // The page's own entries must move up before the new ones are written. With 3 entries here and n
  // = 2, entries 0 to 2 go to 2 to 4, and the source's entries then fill 0 and 1.
  std::memmove(GetEntryKey(n), GetEntryKey(0), static_cast<std::size_t>(count * GetEntrySize()));
  std::memmove(GetEntryKey(0), source.GetEntryKey(first), static_cast<std::size_t>(n * GetEntrySize()));
  SetEntryCount(count + n);
}

void TVFSBTreePage::CheckHeader() {
  const unsigned char* d = GetData();
  const std::int32_t p = GetDataSize();
  const std::int32_t no = GetPageNo();
  // The size is tested first because the two flag bytes may be read only if the header fits.
  if (p < kBTreeHeaderSize || d[0] > 1 || d[1] > 1) integrity(20028, no, -1);
  const std::int32_t h = GetEntriesOffset();
  const std::int32_t e = GetEntrySize();
  if (h > p || GetKeySize() != KeyRef.KeySize || KeyRef.KeySize <= 0 || e <= 0) integrity(20028, no, -1);
  const std::int32_t count = GetEntryCount();
  // For example, with 4000 data bytes, entries from byte 20 and 16 bytes per entry, 248 entries
  // end at 3988 and pass, while 249 would end at 4004. The 64-bit product cannot overflow.
  if (static_cast<std::int64_t>(count) * e + h > p) integrity(20028, no, count);
  // A node without entries has no child to descend to; First, Last and GetFirstKey rely on entry 0
  // being there.
  if (!GetIsLeaf() && count == 0) integrity(20028, no, 0);
  // Only values wrong in themselves are refused here. Whether the linked page exists is tested
  // when the link is followed.
  if (GetPrevPageNo() < -1 || GetPrevPageNo() == no) integrity(20033, no, -1);
  if (GetNextPageNo() < -1 || GetNextPageNo() == no) integrity(20034, no, -1);
}

// Leaves hold no child entries, so a leaf here means the path or the page's flag does not match
// the tree.
void TVFSBTreePage::InsertChildEntry(std::int32_t session, const void* key, TVFSKeyPath& path, std::int32_t child) {
  if (GetIsLeaf()) Raise(20020, "Internal index error");
  NodeController.InsertChildEntry(session, key, path, child);
}

void TVFSBTreePage::DeleteChildEntry(std::int32_t session, TVFSKeyPath& path, bool merged_into_previous) {
  if (GetIsLeaf()) Raise(20024, "Internal index error");
  NodeController.DeleteChildEntry(session, path, merged_into_previous);
}

// --- TVFSBTreePageController: the operations of both kinds of page ----------------------

unsigned char* TVFSBTreePageController::GetEntryKey(std::int32_t i) const { return Page.GetEntryKey(i); }
unsigned char* TVFSBTreePageController::GetEntryRef(std::int32_t i) const { return Page.GetEntryRef(i); }

// The sign is that of the key against entry i: below 0 when the key sorts first. Ties between
// references are left to the caller.
int TVFSBTreePageController::CompareKeyAt(bool allow_full, std::int32_t session, std::int32_t i, const void* key) {
  // Only a leaf's reference names a record; a node's is a page number.
  return Page.KeyRef.CompareKeys(key, Page.GetEntryKey(i), allow_full, session, nullptr,
                                 Page.GetIsLeaf() ? Page.GetEntryRef(i) : nullptr);
}

// Binary search over the entries from low to the end. A hit returns its index; a miss returns the
// place where the key would go, which may be the entry count. With keys 10, 20, 30, 40, searching
// 25 tries 20, then 30, and returns 2. Nodes pass low = 1, because their entry 0 carries no usable
// key.
std::int32_t TVFSBTreePageController::Search(bool allow_full, std::int32_t session, const void* key, const void* ref,
                                             std::int32_t low, SearchResult& code, SearchEnd kind) {
  const std::int32_t n = Page.GetEntryCount();
  if (n == 0) {
    code = SearchResult::empty_page;
    return 0;
  }
  // CompareKeyAt with the page's layout read once: the entries lie at one
  // stride, a leaf's reference right behind its key.
  const unsigned char* const entries = Page.GetEntryKey(0);
  const std::int32_t stride = Page.GetEntrySize();
  const std::int32_t key_size = Page.GetKeySize();
  const bool leaf = Page.GetIsLeaf();
  TVFSBTreeKeyRef& key_ref = Page.KeyRef;
  const auto compare_at = [&](std::int32_t i) {
    const unsigned char* entry = entries + static_cast<std::ptrdiff_t>(i) * stride;
    return key_ref.CompareKeys(key, entry, allow_full, session, nullptr, leaf ? entry + key_size : nullptr);
  };
  std::int32_t lo = low, hi = n - 1, mid = 0;
  bool found = false;
  while (lo <= hi) {
    mid = lo + (hi - lo) / 2;
    int c = compare_at(mid);
    // With a reference, entries with equal keys are ordered too, so the search narrows to one of
    // them. On a node this step reads pages below.
    if (c == 0 && ref) c = CompareEntryReference(allow_full, session, key, ref, mid);
    if (c < 0) {
      hi = mid - 1;
    } else if (c > 0) {
      lo = mid + 1;
    } else {
      found = true;
      break;
    }
  }
  if (!found) {
    code = SearchResult::not_found;
    return lo;
  }
  code = SearchResult::found;
  // The search stops at whichever equal entry it meets first, so the edge of the run is reached
  // step by step. These steps compare keys alone: with keys 7, 7, 7 and references 1, 2, 3, a
  // search for reference 2 hits index 1 and first_equal still returns 0.
  if (kind == SearchEnd::first_equal) {
    while (mid - 1 >= low && compare_at(mid - 1) == 0) --mid;
  } else if (kind == SearchEnd::last_equal) {
    while (mid + 1 < n && compare_at(mid + 1) == 0) ++mid;
  }
  return mid;
}

// Finds the entry that holds exactly this reference. Without a key the order is of no use and
// every entry's reference is tried. On failure index stays -1.
bool TVFSBTreePageController::FindExactEntry(std::int32_t session, const void* key, std::int32_t& index,
                                             const void* ref) {
  index = -1;
  const std::int32_t n = Page.GetEntryCount();
  const std::int32_t size = Page.GetReferenceSize();
  if (!key) {
    for (std::int32_t i = 0; i < n; ++i)
      if (TVFSBTreeKeyRef::CompareReferences(ref, GetEntryRef(i), size) == 0) {
        index = i;
        return true;
      }
    return false;
  }
  SearchResult code{};
  std::int32_t i = Search(true, session, key, ref, 0, code, SearchEnd::first_equal);
  if (code != SearchResult::found) return false;
  // first_equal may have stepped back past the entry wanted, so the walk goes forward through the
  // entries whose stored keys equal the key until the reference matches.
  while (TVFSBTreeKeyRef::CompareReferences(ref, GetEntryRef(i), size) != 0) {
    ++i;
    if (i == n || CompareKeyAt(false, -1, i, key) != 0) return false;
  }
  index = i;
  return true;
}

// Pushes the entry where a forward scan begins. For the two "less" conditions that is entry 0, and
// the search tells only whether any entry qualifies. With keys 10, 20, 20, 30 and key 20:
// scGreater starts at 3, scGreaterOrEqual at 1, scLess at 0. On false the path is left alone.
bool TVFSBTreePageController::FindKeyForward(std::int32_t session, const void* key, TVFSKeyPath& path,
                                             std::uint8_t condition) {
  const std::int32_t n = Page.GetEntryCount();
  SearchResult code{};
  std::int32_t pos = 0, r = 0;
  bool found = false;
  switch (condition) {
    case scNone: found = true; break;
    case scEqual:
      pos = Search(true, session, key, nullptr, 0, code, SearchEnd::first_equal);
      found = code == SearchResult::found;
      break;
    case scLess:
      r = Search(true, session, key, nullptr, 0, code, SearchEnd::first_equal);
      found = r - 1 >= 0;
      break;
    case scGreater:
      r = Search(true, session, key, nullptr, 0, code, SearchEnd::last_equal);
      pos = code == SearchResult::found ? r + 1 : r;
      found = pos < n;
      break;
    case scLessOrEqual:
      r = Search(true, session, key, nullptr, 0, code, SearchEnd::first_equal);
      found = (code == SearchResult::found ? r : r - 1) >= 0;
      break;
    case scGreaterOrEqual:
      pos = Search(true, session, key, nullptr, 0, code, SearchEnd::first_equal);
      found = pos < n;
      break;
    default: break;
  }
  if (found) path.Push(Page.GetPageNo(), pos, n);
  return found;
}

// The mirror of FindKeyForward: the scan begins at the last entry that qualifies. With keys 10,
// 20, 20, 30 and key 20: scLess starts at 0, scLessOrEqual at 2, scGreater at 3.
bool TVFSBTreePageController::FindKeyBackward(std::int32_t session, const void* key, TVFSKeyPath& path,
                                              std::uint8_t condition) {
  const std::int32_t n = Page.GetEntryCount();
  SearchResult code{};
  std::int32_t pos = n - 1, r = 0;
  bool found = false;
  switch (condition) {
    case scNone: found = true; break;
    case scEqual:
      pos = Search(true, session, key, nullptr, 0, code, SearchEnd::last_equal);
      found = code == SearchResult::found;
      break;
    case scLess:
      pos = Search(true, session, key, nullptr, 0, code, SearchEnd::first_equal) - 1;
      found = pos >= 0;
      break;
    case scGreater:
      r = Search(true, session, key, nullptr, 0, code, SearchEnd::last_equal);
      found = (code == SearchResult::found ? r + 1 : r) < n;
      break;
    case scLessOrEqual:
      r = Search(true, session, key, nullptr, 0, code, SearchEnd::last_equal);
      pos = code == SearchResult::found ? r : r - 1;
      found = pos >= 0;
      break;
    case scGreaterOrEqual:
      // Any equal entry will do, since the question is just whether some entry is not below the
      // key; the start is the last entry in either case.
      r = Search(true, session, key, nullptr, 0, code, SearchEnd::any);
      found = r < n;
      break;
    default: break;
  }
  if (found) path.Push(Page.GetPageNo(), pos, n);
  return found;
}

bool TVFSBTreePageController::CanInsert() const {
  return (Page.GetEntryCount() + 1) * Page.GetEntrySize() + Page.GetEntriesOffset() <= Page.GetDataSize();
}

// True after InsertAt has put one entry more into the page than its size allows. Split must follow
// before the page is left.
bool TVFSBTreePageController::IsOverfull() const {
  return Page.GetEntryCount() * Page.GetEntrySize() + Page.GetEntriesOffset() > Page.GetDataSize();
}

// Below half of the space for entries. With 3980 bytes of space and 16 per entry, 124 entries
// (1984 bytes) are underfull and 125 (2000) are not.
bool TVFSBTreePageController::IsUnderfull() const {
  return Page.GetEntryCount() * Page.GetEntrySize() < (Page.GetDataSize() - Page.GetEntriesOffset()) / 2;
}

// Measured against the other page, which receives the entries. The comparison is strict, so a page
// merged this way is not filled to the last byte.
bool TVFSBTreePageController::CanMergeWith(const TVFSBTreePage& other) const {
  return (Page.GetEntryCount() + other.GetEntryCount()) * Page.GetEntrySize() + Page.GetEntriesOffset() <
         other.GetDataSize();
}

// Makes room for one more entry in memory, so that an insert can finish first and Split can then
// divide the complete, ordered run of entries.
void TVFSBTreePageController::GrowPage() { Page.ExpandBuffer(Page.GetPageSize() + Page.GetEntrySize()); }

// Inserts without checking the order; pos must come from a search or the key path and lie within 0
// to the entry count. Key and reference must not point into this page, whose entries shift before
// they are copied.
void TVFSBTreePageController::InsertAt(const void* key, const void* ref, std::int32_t pos) {
  if (!CanInsert()) GrowPage();
  const std::int32_t n = Page.GetEntryCount();
  const auto e = static_cast<std::size_t>(Page.GetEntrySize());
  const auto key_size = static_cast<std::size_t>(Page.GetKeySize());
  const auto ref_size = static_cast<std::size_t>(Page.GetReferenceSize());
  // Taken after GrowPage, since enlarging the buffer can move it.
  unsigned char* at = GetEntryKey(pos);
  if (pos < n) std::memmove(at + e, at, static_cast<std::size_t>(n - pos) * e);
  // A null key and the bytes past key and reference are zeros.
  if (key)
    std::memcpy(at, key, key_size);
  else
    std::memset(at, 0, key_size);
  std::memcpy(at + key_size, ref, ref_size);
  if (e > key_size + ref_size) std::memset(at + key_size + ref_size, 0, e - key_size - ref_size);
  Page.SetEntryCount(n + 1);
}

// Takes entries packed as key plus reference, adds as many as fit and returns that number, leaving
// the rest to the caller. The caller also sees to it that they are sorted and follow the last
// entry, and marks the page modified.
std::int32_t TVFSBTreePageController::AppendEntries(const unsigned char* entries, std::int32_t count) {
  const std::int32_t n = Page.GetEntryCount();
  const std::int32_t e = Page.GetEntrySize();
  // For example, 3980 bytes of space at 16 per entry give 248 places; with 240 taken the room is
  // 8, and a request for 20 appends and returns 8.
  const std::int32_t room = (Page.GetDataSize() - Page.GetEntriesOffset()) / e - n;
  const std::int32_t k = std::clamp(count, 0, std::max(room, 0));
  if (k == 0) return 0;
  const auto key_size = static_cast<std::size_t>(Page.GetKeySize());
  const auto ref_size = static_cast<std::size_t>(Page.GetReferenceSize());
  const std::size_t stride = key_size + ref_size;
  unsigned char* at = GetEntryKey(n);
  if (static_cast<std::size_t>(e) == stride) {
    std::memcpy(at, entries, static_cast<std::size_t>(k) * stride);
  } else {
    // The page's entries are wider than the packed input, so each is copied singly and the
    // remaining bytes are zeroed.
    for (std::int32_t i = 0; i < k; ++i) {
      std::memcpy(at, entries + static_cast<std::size_t>(i) * stride, stride);
      std::memset(at + stride, 0, static_cast<std::size_t>(e) - stride);
      at += e;
    }
  }
  Page.SetEntryCount(n + k);
  return k;
}

// pos must name an existing entry; deleting the last one moves no bytes. The page may become
// empty, which Rebalance deals with.
void TVFSBTreePageController::DeleteAt(std::int32_t pos) {
  const std::int32_t n = Page.GetEntryCount();
  if (n < 1) Raise(20025, "Index error: page is empty");
  const std::int32_t e = Page.GetEntrySize();
  std::memmove(GetEntryKey(pos), GetEntryKey(pos + 1), static_cast<std::size_t>((n - pos - 1) * e));
  Page.SetEntryCount(n - 1);
}

void TVFSBTreePageController::Split(std::int32_t session, TVFSKeyPath& path, bool appended) {
  const std::int32_t n = Page.GetEntryCount();
  // An entry appended to the last page of its level (keys arriving in
  // ascending order: a bulk load, an auto-increment key, record ids) leaves
  // the full page as it is and starts the next one with that entry alone.
  // Halving would leave every page behind such a run half empty for good and
  // split twice as often. Any other insert halves the page.
  const bool at_end = appended && n >= 2 && Page.GetNextPageNo() == -1;
  // The first h entries stay on the lower page and the rest go to the higher one. Of 101 entries,
  // halving leaves 50 and moves 51; a split at the end leaves 100 and moves 1.
  const std::int32_t h = at_end ? n - 1 : n / 2;
  if (Page.GetIsRoot())
    split_root(session, path, h);
  else
    split_page(session, path, h);
}

// The root keeps its page number: its entries move to two new pages and it becomes a node above
// them, which makes the tree one level higher.
void TVFSBTreePageController::split_root(std::int32_t session, TVFSKeyPath& path, std::int32_t h) {
  const std::int32_t n = Page.GetEntryCount();
  auto left = Page.NewPage(session);
  auto right = Page.NewPage(session);
  left->CopyFrom(Page, 0, h);
  right->CopyFrom(Page, h, n - h);
  // CopyFrom brought the root flag along. ReadChild would refuse these pages if it stayed set.
  left->SetIsRoot(false);
  right->SetIsRoot(false);
  left->SetNextPageNo(right->GetPageNo());
  right->SetPrevPageNo(left->GetPageNo());
  left->SetModified();
  right->SetModified();
  // InsertChildEntry refuses a leaf, so the flag must change first. With the count at 0 the two
  // children are simply appended.
  Page.SetIsLeaf(false);
  Page.SetEntryCount(0);
  // Entry 0 needs no key because searches in a node begin at entry 1.
  Page.InsertChildEntry(session, nullptr, path, left->GetPageNo());
  // If the split page was a node, the right page's entry 0 still holds the separator it had before
  // the split, which is the key needed here.
  Page.InsertChildEntry(session, right->GetEntryKey(0), path, right->GetPageNo());
  Page.SetModified();
}

// Puts a new page behind this one. The order matters: the new page takes over the old next link,
// and the old neighbour is read through it, before this page's own link is changed. From A <-> C
// comes A <-> B <-> C.
void TVFSBTreePageController::split_page(std::int32_t session, TVFSKeyPath& path, std::int32_t h) {
  const std::int32_t n = Page.GetEntryCount();
  auto fresh = Page.NewPage(session);
  fresh->CopyFrom(Page, h, n - h);
  fresh->SetNextPageNo(Page.GetNextPageNo());
  fresh->SetPrevPageNo(Page.GetPageNo());
  fresh->SetModified();
  if (fresh->GetNextPageNo() != -1) {
    auto next = Page.ReadNeighbour(session, true);
    next->SetPrevPageNo(fresh->GetPageNo());
    next->SetModified();
  }
  Page.SetNextPageNo(fresh->GetPageNo());
  // Lowering the count is enough to drop the entries that moved.
  Page.SetEntryCount(h);
  Page.SetModified();
  // Makes the parent's level current; its entry number tells InsertChildEntry which child was
  // split. The parent may overflow and split in turn. Down afterwards restores the level for the
  // caller.
  path.Up();
  auto parent = Page.ReadPage(session, path.GetCurrentPageNo());
  parent->InsertChildEntry(session, fresh->GetEntryKey(0), path, fresh->GetPageNo());
  parent->SetModified();
  path.Down();
}

// True means this page was merged away and freed, so the caller must stop using it. Entries are
// not borrowed from a neighbour: an underfull page that fits neither side stays as it is.
bool TVFSBTreePageController::Rebalance(std::int32_t session, TVFSKeyPath& path) {
  if (Page.GetIsRoot()) return false;
  // An empty page leaves its level whatever its neighbours hold: a level
  // must never keep a page without entries.
  const bool force = Page.GetEntryCount() == 0;
  if (Page.GetPrevPageNo() != -1 && TryMergeWith(session, Page.GetPrevPageNo(), path, force)) return true;
  if (Page.GetNextPageNo() != -1 && TryMergeWith(session, Page.GetNextPageNo(), path, force)) return true;
  return false;
}

// The neighbour comes from the level's links, not from the parent, so it may belong to another
// parent. DeleteChildEntry therefore corrects separators in higher ancestors too.
bool TVFSBTreePageController::TryMergeWith(std::int32_t session, std::int32_t neighbour, TVFSKeyPath& path,
                                           bool force) {
  const bool previous = neighbour == Page.GetPrevPageNo();
  auto other = Page.ReadNeighbour(session, !previous);
  // The neighbour must link back, or a merge would cut a level apart.
  if ((previous ? other->GetNextPageNo() : other->GetPrevPageNo()) != Page.GetPageNo() ||
      other->GetIsLeaf() != Page.GetIsLeaf())
    integrity(previous ? 20033 : 20034, Page.GetPageNo(), -1);
  if (!force && !CanMergeWith(*other)) return false;
  if (previous)
    MergeIntoPrevious(session, *other, path);
  else
    MergeIntoNext(session, *other, path);
  // Freed last, because DeleteChildEntry may still read this page through its parent.
  Page.FreePageNo(session, Page.GetPageNo());
  return true;
}

void TVFSBTreePageController::MergeIntoPrevious(std::int32_t session, TVFSBTreePage& previous, TVFSKeyPath& path) {
  // The neighbour beyond is reached through this page's links, so it is relinked while they still
  // hold.
  if (Page.GetNextPageNo() != -1) {
    auto next = Page.ReadNeighbour(session, true);
    next->SetPrevPageNo(Page.GetPrevPageNo());
    next->SetModified();
  }
  path.Up();
  auto parent = Page.ReadPage(session, path.GetCurrentPageNo());
  const std::int32_t n = Page.GetEntryCount();
  // Entry 0 of a node carries no usable key, but behind the previous node's entries it becomes an
  // ordinary separator. It therefore gets the smallest key found below it.
  if (!Page.GetIsLeaf() && n > 0) {
    TVFSKeyBuffer key(Page.KeyRef.AllocKey());
    Page.GetFirstKey(session, key.get());
    Page.SetEntryKey(0, key.get());
  }
  previous.AppendFrom(Page, 0, n);
  previous.SetNextPageNo(Page.GetNextPageNo());
  previous.SetModified();
  parent->DeleteChildEntry(session, path, true);
}

void TVFSBTreePageController::MergeIntoNext(std::int32_t session, TVFSBTreePage& next, TVFSKeyPath& path) {
  if (Page.GetPrevPageNo() != -1) {
    auto prev = Page.ReadNeighbour(session, false);
    prev->SetNextPageNo(Page.GetNextPageNo());
    prev->SetModified();
  }
  path.Up();
  auto parent = Page.ReadPage(session, path.GetCurrentPageNo());
  // Here it is the next node's entry 0 that ends up in the middle and needs a real key. If this
  // page is empty, that entry stays first and needs none.
  if (!next.GetIsLeaf() && Page.GetEntryCount() > 0) {
    TVFSKeyBuffer key(Page.KeyRef.AllocKey());
    next.GetFirstKey(session, key.get());
    next.SetEntryKey(0, key.get());
  }
  next.PrependFrom(Page, 0, Page.GetEntryCount());
  next.SetPrevPageNo(Page.GetPrevPageNo());
  next.SetModified();
  parent->DeleteChildEntry(session, path, false);
}

// --- leaves -----------------------------------------------------------------------------

int TVFSBTreeLeafController::CompareEntryReference(bool, std::int32_t, const void*, const void* ref,
                                                   std::int32_t index) {
  return TVFSBTreeKeyRef::CompareReferences(ref, GetEntryRef(index), Page.GetReferenceSize());
}

// Entries with equal keys are kept in reference order. After a split no leaf level is pushed, so
// the path does not lead to the new entry then.
void TVFSBTreeLeafController::Insert(std::int32_t session, const void* key, TVFSKeyPath& path, const void* ref) {
  SearchResult code{};
  const std::int32_t pos = Search(true, session, key, ref, 0, code, SearchEnd::any);
  InsertAt(key, ref, pos);
  if (IsOverfull()) {
    // The count already includes the new entry, so this is true when it became the last one:
    // position 100 of 101, for example.
    Split(session, path, pos == Page.GetEntryCount() - 1);
  } else {
    Page.SetModified();
    path.Push(Page.GetPageNo(), pos, Page.GetEntryCount());
  }
}

// Returns false and changes nothing when the entry is not in this leaf. A root leaf may shrink to
// no entries, since Rebalance leaves the root alone.
bool TVFSBTreeLeafController::Delete(std::int32_t session, const void* key, TVFSKeyPath& path, const void* ref) {
  std::int32_t i = -1;
  if (!FindExactEntry(session, key, i, ref)) return false;
  DeleteAt(i);
  Page.SetModified();
  if (IsUnderfull()) Rebalance(session, path);
  return true;
}

void TVFSBTreeLeafController::FreePages(std::int32_t session, bool keep_root) {
  if (!(Page.GetIsRoot() && keep_root)) Page.FreePageNo(session, Page.GetPageNo());
}

void TVFSBTreeLeafController::CheckIntegrity(std::int32_t, TVFSKeyPath&) {
  const std::int32_t n = Page.GetEntryCount();
  // Where keys are cut, two entries may look equal although their full keys differ, and then their
  // references need not ascend. The reference order is checked for whole keys only.
  const bool whole = !Page.KeyRef.HasTruncatedParts();
  for (std::int32_t i = 0; i + 1 < n; ++i) {
    // Compares entry i with entry i + 1; above 0 means the two are out of order.
    const int c = CompareKeyAt(false, -1, i + 1, GetEntryKey(i));
    const bool wrong =
        c > 0 || (whole && c == 0 &&
                  TVFSBTreeKeyRef::CompareReferences(GetEntryRef(i), GetEntryRef(i + 1), Page.GetReferenceSize()) >= 0);
    if (wrong) integrity(20028, Page.GetPageNo(), i);
  }
}

bool TVFSBTreeLeafController::FindEntry(std::int32_t session, const void* key, TVFSKeyPath& path, const void* ref) {
  std::int32_t i = -1;
  if (!FindExactEntry(session, key, i, ref)) return false;
  path.Push(Page.GetPageNo(), i, Page.GetEntryCount());
  return true;
}

// False on an empty leaf, with the path unchanged.
bool TVFSBTreeLeafController::First(std::int32_t, TVFSKeyPath& path) {
  if (Page.GetEntryCount() == 0) return false;
  path.Push(Page.GetPageNo(), 0, Page.GetEntryCount());
  return true;
}

bool TVFSBTreeLeafController::Last(std::int32_t, TVFSKeyPath& path) {
  if (Page.GetEntryCount() == 0) return false;
  path.Push(Page.GetPageNo(), Page.GetEntryCount() - 1, Page.GetEntryCount());
  return true;
}

bool TVFSBTreeLeafController::FindKey(std::int32_t session, bool forward, TVFSKeyPath& path, std::uint8_t condition,
                                      const void* key) {
  return forward ? FindKeyForward(session, key, path, condition) : FindKeyBackward(session, key, path, condition);
}

void TVFSBTreeLeafController::GetFirstKey(std::int32_t, void* key_out) {
  if (Page.GetEntryCount() == 0) Raise(20025, "Index error: page is empty");
  std::memcpy(key_out, GetEntryKey(0), static_cast<std::size_t>(Page.GetKeySize()));
}

void TVFSBTreeLeafController::GetLastKey(std::int32_t, void* key_out) {
  if (Page.GetEntryCount() == 0) Raise(20025, "Index error: page is empty");
  std::memcpy(key_out, GetEntryKey(Page.GetEntryCount() - 1), static_cast<std::size_t>(Page.GetKeySize()));
}

// GetFirstKey raises on an empty page, so entry 0 exists by the time its reference is copied.
void TVFSBTreeLeafController::GetFirstEntry(std::int32_t session, void* key_out, void* ref_out) {
  GetFirstKey(session, key_out);
  std::memcpy(ref_out, GetEntryRef(0), Page.KeyRef.ReferenceSize);
}

void TVFSBTreeLeafController::GetLastEntry(std::int32_t session, void* key_out, void* ref_out) {
  GetLastKey(session, key_out);
  std::memcpy(ref_out, GetEntryRef(Page.GetEntryCount() - 1), Page.KeyRef.ReferenceSize);
}

// --- nodes ----------------------------------------------------------------------------------

int TVFSBTreeNodeController::CompareEntryReference(bool, std::int32_t session, const void* key, const void* ref,
                                                   std::int32_t index) {
  // An equal separator is resolved against the child's real first entry.
  auto child = Page.ReadChild(session, index, nullptr);
  TVFSKeyBuffer k(Page.KeyRef.AllocKey());
  // At least one byte, so that the buffer exists even with a reference size of 0.
  std::vector<unsigned char> r(std::max<std::size_t>(Page.KeyRef.ReferenceSize, 1));
  child->GetFirstEntry(session, k.get(), r.data());
  // A separator can tie where the child's first entry does not, so that entry decides, its
  // reference last. If the child begins with key 20, reference 9, a search for key 20, reference 5
  // gives -1 and goes on to the left.
  const int c = Page.KeyRef.CompareKeys(key, k.get(), true, session, ref, r.data());
  if (c != 0) return c;
  return TVFSBTreeKeyRef::CompareReferences(ref, r.data(), Page.KeyRef.ReferenceSize);
}

void TVFSBTreeNodeController::Insert(std::int32_t session, const void* key, TVFSKeyPath& path, const void* ref) {
  SearchResult code{};
  // Yields the first separator above the key, and the child wanted is the one before it. With
  // separators 20 and 40 at entries 1 and 2, key 30 gives 2 and so child 1, while key 5 gives 1
  // and so child 0.
  std::int32_t pos = Search(false, session, key, ref, 1, code, SearchEnd::any);
  if (code != SearchResult::found) pos = std::max(pos - 1, 0);
  // Pushed before the child is read: ReadChild looks for circles on the path, and a split below
  // finds its parent through it.
  path.Push(Page.GetPageNo(), pos, Page.GetEntryCount());
  auto child = Page.ReadChild(session, pos, &path);
  child->Insert(session, key, path, ref);
}

// Chooses the child just as Insert does. The reference takes part in the search, so one child is
// enough, whereas FindEntry may try several.
bool TVFSBTreeNodeController::Delete(std::int32_t session, const void* key, TVFSKeyPath& path, const void* ref) {
  SearchResult code{};
  std::int32_t pos = Search(false, session, key, ref, 1, code, SearchEnd::any);
  if (code != SearchResult::found) pos = std::max(pos - 1, 0);
  path.Push(Page.GetPageNo(), pos, Page.GetEntryCount());
  auto child = Page.ReadChild(session, pos, &path);
  return child->Delete(session, key, path, ref);
}

void TVFSBTreeNodeController::FreePages(std::int32_t session, bool keep_root) {
  if (Page.GetPageNo() == -1) return;
  std::int32_t previous = -1;
  for (std::int32_t i = 0; i < Page.GetEntryCount(); ++i) {
    auto child = Page.ReadChild(session, i, nullptr);
    // Children linked in entry order: no page is given back twice.
    if (child->GetPrevPageNo() != previous && i > 0) integrity(20033, Page.GetPageNo(), i);
    previous = child->GetPageNo();
    child->FreePages(session, keep_root);
  }
  // The page itself comes after its children, whose numbers the loop reads from it. Since
  // ReadChild refuses a child flagged as root, keep_root can spare just the page at the top.
  if (!(Page.GetIsRoot() && keep_root)) Page.FreePageNo(session, Page.GetPageNo());
}

// The first loop checks the links between the children and everything below them; the second
// checks this node's separators, using the first and last entries of subtrees already checked.
void TVFSBTreeNodeController::CheckIntegrity(std::int32_t session, TVFSKeyPath& path) {
  const std::int32_t n = Page.GetEntryCount();
  const std::int32_t no = Page.GetPageNo();
  TVFSBTreeKeyRef& kr = Page.KeyRef;
  for (std::int32_t i = 0; i < n; ++i) {
    if (path.ContainsPage(no)) integrity(20032, no, i);
    path.Push(no, i, n);
    auto child = Page.ReadChild(session, i, &path);
    // Only links between children of this node are compared; those of the outermost children lead
    // to other parents.
    if (i > 0 && child->GetPrevPageNo() != Page.GetChildPageNo(i - 1)) integrity(20033, no, i);
    if (i < n - 1 && child->GetNextPageNo() != Page.GetChildPageNo(i + 1)) integrity(20034, no, i);
    child->CheckIntegrity(session, path);
    child.reset();
    path.Pop();
  }
  // Every separator against its neighbours and the children on both sides.
  TVFSKeyBuffer last(kr.AllocKey()), first(kr.AllocKey());
  std::vector<unsigned char> last_ref(std::max<std::size_t>(kr.ReferenceSize, 1)), first_ref(last_ref.size());
  for (std::int32_t i = 1; i < n; ++i) {
    // Equal neighbouring separators are allowed, as a run of equal keys may span several pages.
    if (i + 1 < n && kr.CompareKeys(GetEntryKey(i), GetEntryKey(i + 1), false, -1, nullptr, nullptr) > 0)
      integrity(20029, no, i);
    {
      // The left child is released before the right one is read.
      auto left = Page.ReadChild(session, i - 1, nullptr);
      left->GetLastEntry(session, last.get(), last_ref.data());
    }
    {
      auto right = Page.ReadChild(session, i, nullptr);
      right->GetFirstEntry(session, first.get(), first_ref.data());
    }
    // A separator lies between the left child's last key and the right child's first, both
    // included. If these are 18 and 22, then 20 passes, 17 gives 20030 and 23 gives 20031.
    if (kr.CompareKeys(last.get(), GetEntryKey(i), false, -1, nullptr, nullptr) > 0) integrity(20030, no, i);
    if (kr.CompareKeys(first.get(), GetEntryKey(i), false, -1, nullptr, nullptr) < 0) integrity(20031, no, i);
    // Equal keys on both sides of the boundary must have ascending references, which, as in the
    // leaf, can be checked for whole keys only.
    if (!kr.HasTruncatedParts() && kr.CompareKeys(last.get(), first.get(), false, -1, nullptr, nullptr) == 0 &&
        TVFSBTreeKeyRef::CompareReferences(last_ref.data(), first_ref.data(), kr.ReferenceSize) >= 0)
      integrity(20194, no, i);
  }
}

// Without a key the range covers every child, so the whole subtree is scanned for the reference.
bool TVFSBTreeNodeController::FindEntry(std::int32_t session, const void* key, TVFSKeyPath& path, const void* ref) {
  std::int32_t a = 0, b = 0;
  GetChildRange(session, key, scEqual, a, b);
  return FindEntryInChildren(session, a, path, ref, key, b);
}

bool TVFSBTreeNodeController::First(std::int32_t session, TVFSKeyPath& path) {
  path.Push(Page.GetPageNo(), 0, Page.GetEntryCount());
  auto child = Page.ReadChild(session, 0, &path);
  return child->First(session, path);
}

bool TVFSBTreeNodeController::Last(std::int32_t session, TVFSKeyPath& path) {
  const std::int32_t last = Page.GetEntryCount() - 1;
  path.Push(Page.GetPageNo(), last, Page.GetEntryCount());
  auto child = Page.ReadChild(session, last, &path);
  return child->Last(session, path);
}

bool TVFSBTreeNodeController::FindKey(std::int32_t session, bool forward, TVFSKeyPath& path, std::uint8_t condition,
                                      const void* key) {
  std::int32_t a = 0, b = 0;
  GetChildRange(session, key, condition, a, b);
  return FindKeyInChildren(session, forward, path, condition, key, a, b);
}

// Goes down to the leftmost leaf, because this node's entry 0 carries no usable key.
void TVFSBTreeNodeController::GetFirstKey(std::int32_t session, void* key_out) {
  Page.ReadChild(session, 0, nullptr)->GetFirstKey(session, key_out);
}

void TVFSBTreeNodeController::GetLastKey(std::int32_t session, void* key_out) {
  Page.ReadChild(session, Page.GetEntryCount() - 1, nullptr)->GetLastKey(session, key_out);
}

void TVFSBTreeNodeController::GetFirstEntry(std::int32_t session, void* key_out, void* ref_out) {
  Page.ReadChild(session, 0, nullptr)->GetFirstEntry(session, key_out, ref_out);
}

void TVFSBTreeNodeController::GetLastEntry(std::int32_t session, void* key_out, void* ref_out) {
  Page.ReadChild(session, Page.GetEntryCount() - 1, nullptr)->GetLastEntry(session, key_out, ref_out);
}

void TVFSBTreeNodeController::InsertChildEntry(std::int32_t session, const void* key, TVFSKeyPath& path,
                                               std::int32_t child) {
  const std::int32_t n = Page.GetEntryCount();
  std::int32_t pos = n;
  // With fewer than two entries the path is not needed: the new child goes last in any case. This
  // is how split_root fills the new root.
  if (n >= 2) {
    if (path.Current < 0 || path.Current >= path.Count) Raise(20020, "Internal index error");
    // Directly behind the child that was split: if that was entry 3, the new one becomes entry 4.
    pos = std::min(path.Levels[path.Current].EntryNo + 1, n);
  }
  unsigned char ref[4];
  std::memcpy(ref, &child, 4);
  InsertAt(key, ref, pos);
  if (IsOverfull())
    Split(session, path, pos == Page.GetEntryCount() - 1);
  else
    Page.SetModified();
}

void TVFSBTreeNodeController::DeleteChildEntry(std::int32_t session, TVFSKeyPath& path, bool merged_into_previous) {
  // The merge has called path.Up, so the current level must be this node's and its entry number
  // that of the child merged away.
  const std::int32_t c = path.Current;
  if (c < 0 || c >= path.Count) Raise(20024, "Internal index error");
  const std::int32_t e = path.Levels[c].EntryNo;
  const std::int32_t n = Page.GetEntryCount();
  if (e < 0 || e >= n) Raise(20024, "Internal index error");
  if (merged_into_previous) {
    // This node's first child went to the previous node: the separator of
    // this node in its nearest ancestor not entered through entry 0 rises to
    // this node's new smallest key.
    if (e == 0 && n >= 2) {
      // A level entered through entry 0 has no separator to correct, so the search goes on
      // upwards. If the root holds 50 at entry 1 and that child holds 60 and 70 behind its entry
      // 0, losing entry 0 turns the root's 50 into 60.
      for (std::int32_t j = c - 1; j >= 0; --j) {
        if (path.Levels[j].EntryNo <= 0) continue;
        auto ancestor = Page.ReadPage(session, path.Levels[j].PageNo);
        if (path.Levels[j].EntryNo >= ancestor->GetEntryCount()) Raise(20024, "Internal index error");
        ancestor->SetEntryKey(path.Levels[j].EntryNo, GetEntryKey(1));
        ancestor->SetModified();
        break;
      }
    }
  } else {
    // The next page now begins with the merged entries: its separator falls
    // to the merged page's. Entry 0 carries no key; the merged page's own
    // first key stands in for it (a page merged without entries moved none).
    TVFSKeyBuffer first;
    const unsigned char* separator = GetEntryKey(e);
    if (e == 0) {
      // The merged page can still be read through entry 0, since TryMergeWith frees it after this
      // call.
      auto merged = Page.ReadChild(session, 0, nullptr);
      if (merged->GetEntryCount() > 0) {
        first = TVFSKeyBuffer(Page.KeyRef.AllocKey());
        merged->GetFirstKey(session, first.get());
        separator = first.get();
      } else {
        separator = nullptr;
      }
    }
    // Looks for the nearest level with an entry to the right, where the next page's separator is
    // kept. With separators 20 and 40 at entries 1 and 2, merging child 1 into child 2 turns 40
    // into 20; the old entry 1 is then deleted.
    for (std::int32_t j = c; separator && j >= 0; --j) {
      const TVFSKeyPathLevel& level = path.Levels[j];
      if (level.EntryNo >= level.EntryCount - 1) continue;
      if (j == c) {
        if (e + 1 >= n) Raise(20024, "Internal index error");
        Page.SetEntryKey(e + 1, separator);
      } else {
        auto ancestor = Page.ReadPage(session, level.PageNo);
        if (level.EntryNo + 1 >= ancestor->GetEntryCount()) Raise(20024, "Internal index error");
        ancestor->SetEntryKey(level.EntryNo + 1, separator);
        ancestor->SetModified();
      }
      break;
    }
  }
  // The entry is removed only now because the steps above read keys at their old positions.
  DeleteAt(e);
  Page.SetModified();
  if (IsUnderfull()) {
    const bool merged = Rebalance(session, path);
    // A root with a single child adds a level without use. After a merge this page is already
    // freed, hence the first test.
    if (!merged && Page.GetIsRoot() && Page.GetEntryCount() == 1) ShrinkRoot(session);
  }
}

// Copies the only child into the root, so the root keeps its page number and the tree loses a
// level. The copied header also sets the leaf flag and links; the root flag has to be set again.
void TVFSBTreeNodeController::ShrinkRoot(std::int32_t session) {
  auto child = Page.ReadChild(session, 0, nullptr);
  Page.CopyFrom(*child, 0, child->GetEntryCount());
  Page.SetIsRoot(true);
  Page.SetModified();
  Page.FreePageNo(session, child->GetPageNo());
}

// Gives the first and last child, both included, that can hold a match. The range may be too wide,
// as the children are searched afterwards. Separators are compared as stored, without full keys.
void TVFSBTreeNodeController::GetChildRange(std::int32_t session, const void* key, std::uint8_t condition,
                                            std::int32_t& a, std::int32_t& b) {
  const std::int32_t n = Page.GetEntryCount();
  a = 0;
  b = n - 1;
  if (!key || condition == scNone) return;
  SearchResult code{};
  switch (condition) {
    case scEqual: {
      const std::int32_t f = Search(false, session, key, nullptr, 1, code, SearchEnd::first_equal);
      if (code == SearchResult::found) {
        // The child before the first equal separator may end with the same key. With separators
        // 20, 20, 30 at entries 1 to 3, key 20 gives children 0 to 2, and key 25 gives child 2
        // alone.
        a = f - 1;
        b = Search(false, session, key, nullptr, 1, code, SearchEnd::last_equal);
      } else {
        a = b = f - 1;
      }
      break;
    }
    case scLess:
      b = Search(false, session, key, nullptr, 1, code, SearchEnd::first_equal) - 1;
      break;
    case scGreater: {
      const std::int32_t l = Search(false, session, key, nullptr, 1, code, SearchEnd::last_equal);
      // The child behind the last equal separator begins with keys not below it and may go on to
      // greater ones, so it belongs to the range.
      a = code == SearchResult::found ? l : l - 1;
      break;
    }
    case scLessOrEqual: {
      const std::int32_t l = Search(false, session, key, nullptr, 1, code, SearchEnd::last_equal);
      b = code == SearchResult::found ? l : l - 1;
      break;
    }
    case scGreaterOrEqual:
      // One child earlier than the first equal separator, since equal keys may already begin
      // there.
      a = Search(false, session, key, nullptr, 1, code, SearchEnd::first_equal) - 1;
      break;
    default: break;
  }
  // The inner max keeps the upper bound from falling below the lower one, which std::clamp
  // requires.
  a = std::clamp(a, 0, std::max(n - 1, 0));
  b = std::clamp(b, 0, std::max(n - 1, 0));
}

// Tries the children in scan order, so the first hit is where the scan begins. On success the path
// leads to the entry; after a miss this node's level is taken off again before the next child is
// tried.
bool TVFSBTreeNodeController::FindKeyInChildren(std::int32_t session, bool forward, TVFSKeyPath& path,
                                                std::uint8_t condition, const void* key, std::int32_t from,
                                                std::int32_t to) {
  const std::int32_t n = Page.GetEntryCount();
  for (std::int32_t k = 0; k <= to - from; ++k) {
    const std::int32_t i = forward ? from + k : to - k;
    path.Push(Page.GetPageNo(), i, n);
    auto child = Page.ReadChild(session, i, &path);
    if (child->FindKey(session, forward, path, condition, key)) return true;
    child.reset();
    path.Pop();
  }
  return false;
}

// Equal keys may be spread over several children, and the reference decides which holds the entry.
// A failed child leaves the path as it was, so one Pop restores it.
bool TVFSBTreeNodeController::FindEntryInChildren(std::int32_t session, std::int32_t from, TVFSKeyPath& path,
                                                  const void* ref, const void* key, std::int32_t to) {
  const std::int32_t n = Page.GetEntryCount();
  for (std::int32_t i = from; i <= to; ++i) {
    path.Push(Page.GetPageNo(), i, n);
    auto child = Page.ReadChild(session, i, &path);
    if (child->FindEntry(session, key, path, ref)) return true;
    child.reset();
    path.Pop();
  }
  return false;
}

}  // namespace nelvo::vfs
