// B+-tree pages and the controllers that hold every tree algorithm.
//
// Index page payload (offsets from the first byte after the page header,
// little-endian; P is the page manager's payload size):
//
//   offset  width  field
//   0       1      IsRoot           1 in the root page
//   1       1      IsLeaf           1 in a leaf, 0 in a node
//   2       4      PrevPageNo       left neighbour on the same level, -1: none
//   6       4      NextPageNo       right neighbour on the same level, -1: none
//   10      1      RootFlag         written, never read
//   11      1      EntryExtension   non-zero: 6 more bytes per entry
//   12      2      KeySize          key bytes of every entry
//   14      2      EntryCount
//   16      2      ExtraHeaderSize  bytes between this header and entry 0
//   18 + ExtraHeaderSize: EntryCount entries of EntrySize bytes: the key, the
//   reference (a leaf: the key reference's ReferenceSize; a node: the int32
//   child page number), the optional extension.
//
// Invariants the controllers keep (H = 18 + ExtraHeaderSize, E = EntrySize):
//  1. Order: entries ascend by key, equal keys by reference, within a page
//     and along each level; every level is a doubly linked list, exact in
//     both directions.
//  2. Nodes: entry 0's key is never compared; the key of entry i >= 1 is a
//     lower bound of child i's subtree and not below child i - 1's keys.
//  3. Fill: a page takes one more entry while (EntryCount + 1) * E + H <= P.
//     An insert that overfills a page (EntryCount * E + H > P; held only in
//     memory, in a grown buffer) splits it at once into n div 2 and
//     n - n div 2 entries, or, when the new entry went in last on the last
//     page of its level, into n - 1 and 1; the new right page's first key
//     becomes its separator in the parent.
//  4. A page is underfull when EntryCount * E < (P - H) div 2. An underfull
//     page merges into its left neighbour, else its right one, when both
//     fit strictly below P; otherwise it stays (no redistribution). An empty
//     page other than the root always leaves its level.
//  5. The root never moves: a root split pushes its entries down into two
//     new pages; when the root node is left with one child the child's
//     content moves up into the root page and the child is freed. Only the
//     index's drop frees the root.
//  6. Every count, size and link read from a page is checked before use:
//     the header fields against the payload and the key reference, child and
//     neighbour page numbers against the page count, the page itself and
//     the path it was reached by. A damaged page gives an engine error,
//     never a read past the page or an endless descent.
// Failures inside a split or merge leave the session's changed pages as they
// are; the record layer's failure rule discards them.
// Concurrency: no locks; one operation per index at a time, under the
// database data's lock.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

#include "vfs/btree_key_path.h"
#include "vfs/btree_keys.h"
#include "vfs/page.h"

namespace nelvo::vfs {

class TVFSBTreePage;

inline constexpr std::int32_t kBTreeHeaderSize = 18;

// Search conditions of FindKey.
enum TVFSSearchCondition : std::uint8_t {
  scNone = 0, scEqual = 1, scLess = 2, scGreater = 3, scLessOrEqual = 4, scGreaterOrEqual = 5,
};

// Access to one pinned page and its payload.
class TVFSPageController {
 public:
  explicit TVFSPageController(TVFSPage* page = nullptr) : Page(page) {}
  std::int32_t GetPageNo() const { return Page->PageNo; }
  std::int32_t GetPageSize() const { return Page->GetPageSize(); }
  void SetModified() { Page->Dirty = true; }
  unsigned char* GetData() const { return Page->GetData(); }
  std::int32_t GetDataSize() const { return Page->GetDataSize(); }
  void ExpandBuffer(std::int32_t n) { Page->ExpandBuffer(n); }

  TVFSPage* Page;
};

class TVFSBTreePageController {
 public:
  explicit TVFSBTreePageController(TVFSBTreePage& page) : Page(page) {}
  virtual ~TVFSBTreePageController() = default;
  TVFSBTreePageController(const TVFSBTreePageController&) = delete;
  TVFSBTreePageController& operator=(const TVFSBTreePageController&) = delete;

  // --- virtual operations, in slot order ------------------------------------------
  virtual int CompareEntryReference(bool allow_full, std::int32_t session, const void* key, const void* ref,
                                    std::int32_t index) = 0;
  virtual void Insert(std::int32_t session, const void* key, TVFSKeyPath& path, const void* ref) = 0;
  virtual bool Delete(std::int32_t session, const void* key, TVFSKeyPath& path, const void* ref) = 0;
  virtual void FreePages(std::int32_t session, bool keep_root) = 0;
  virtual void CheckIntegrity(std::int32_t session, TVFSKeyPath& path) = 0;
  virtual bool FindEntry(std::int32_t session, const void* key, TVFSKeyPath& path, const void* ref) = 0;
  virtual bool First(std::int32_t session, TVFSKeyPath& path) = 0;
  virtual bool Last(std::int32_t session, TVFSKeyPath& path) = 0;
  virtual bool FindKey(std::int32_t session, bool forward, TVFSKeyPath& path, std::uint8_t condition,
                       const void* key) = 0;
  virtual void GetFirstKey(std::int32_t session, void* key_out) = 0;
  virtual void GetLastKey(std::int32_t session, void* key_out) = 0;
  virtual void GetFirstEntry(std::int32_t session, void* key_out, void* ref_out) = 0;
  virtual void GetLastEntry(std::int32_t session, void* key_out, void* ref_out) = 0;

  // --- the rest ----------------------------------------------------------------
  unsigned char* GetEntryKey(std::int32_t i) const;
  unsigned char* GetEntryRef(std::int32_t i) const;
  int CompareKeyAt(bool allow_full, std::int32_t session, std::int32_t i, const void* key);
  // Which of several equal entries a search lands on.
  enum class SearchEnd : std::uint8_t { first_equal = 0, last_equal = 1, any = 2 };
  // What it found: the entry (`found`), the insert position (`not_found`)
  // or 0 on a page without entries.
  enum class SearchResult : std::uint8_t { found = 1, not_found = 2, empty_page = 5 };
  std::int32_t Search(bool allow_full, std::int32_t session, const void* key, const void* ref, std::int32_t low,
                      SearchResult& code, SearchEnd kind);
  bool FindExactEntry(std::int32_t session, const void* key, std::int32_t& index, const void* ref);
  bool FindKeyForward(std::int32_t session, const void* key, TVFSKeyPath& path, std::uint8_t condition);
  bool FindKeyBackward(std::int32_t session, const void* key, TVFSKeyPath& path, std::uint8_t condition);
  bool CanInsert() const;
  bool IsOverfull() const;
  bool IsUnderfull() const;
  bool CanMergeWith(const TVFSBTreePage& other) const;
  void GrowPage();
  void InsertAt(const void* key, const void* ref, std::int32_t pos);
  // Puts up to count entries behind the last one, each a key and a
  // reference side by side in `entries`, as many as the page has room for;
  // returns how many went in.
  std::int32_t AppendEntries(const unsigned char* entries, std::int32_t count);
  void DeleteAt(std::int32_t pos);  // 20025 on an empty page
  // appended: the entry that overfilled the page went in last.
  void Split(std::int32_t session, TVFSKeyPath& path, bool appended = false);
  bool Rebalance(std::int32_t session, TVFSKeyPath& path);
  bool TryMergeWith(std::int32_t session, std::int32_t neighbour, TVFSKeyPath& path, bool force);
  void MergeIntoPrevious(std::int32_t session, TVFSBTreePage& previous, TVFSKeyPath& path);
  void MergeIntoNext(std::int32_t session, TVFSBTreePage& next, TVFSKeyPath& path);

  TVFSBTreePage& Page;

 private:
  void split_root(std::int32_t session, TVFSKeyPath& path, std::int32_t h);
  void split_page(std::int32_t session, TVFSKeyPath& path, std::int32_t h);
};

class TVFSBTreeLeafController final : public TVFSBTreePageController {
 public:
  using TVFSBTreePageController::TVFSBTreePageController;
  int CompareEntryReference(bool allow_full, std::int32_t session, const void* key, const void* ref,
                            std::int32_t index) override;
  void Insert(std::int32_t session, const void* key, TVFSKeyPath& path, const void* ref) override;
  bool Delete(std::int32_t session, const void* key, TVFSKeyPath& path, const void* ref) override;
  void FreePages(std::int32_t session, bool keep_root) override;
  void CheckIntegrity(std::int32_t session, TVFSKeyPath& path) override;
  bool FindEntry(std::int32_t session, const void* key, TVFSKeyPath& path, const void* ref) override;
  bool First(std::int32_t session, TVFSKeyPath& path) override;
  bool Last(std::int32_t session, TVFSKeyPath& path) override;
  bool FindKey(std::int32_t session, bool forward, TVFSKeyPath& path, std::uint8_t condition,
               const void* key) override;
  void GetFirstKey(std::int32_t session, void* key_out) override;
  void GetLastKey(std::int32_t session, void* key_out) override;
  void GetFirstEntry(std::int32_t session, void* key_out, void* ref_out) override;
  void GetLastEntry(std::int32_t session, void* key_out, void* ref_out) override;
};

class TVFSBTreeNodeController final : public TVFSBTreePageController {
 public:
  using TVFSBTreePageController::TVFSBTreePageController;
  int CompareEntryReference(bool allow_full, std::int32_t session, const void* key, const void* ref,
                            std::int32_t index) override;
  void Insert(std::int32_t session, const void* key, TVFSKeyPath& path, const void* ref) override;
  bool Delete(std::int32_t session, const void* key, TVFSKeyPath& path, const void* ref) override;
  void FreePages(std::int32_t session, bool keep_root) override;
  void CheckIntegrity(std::int32_t session, TVFSKeyPath& path) override;
  bool FindEntry(std::int32_t session, const void* key, TVFSKeyPath& path, const void* ref) override;
  bool First(std::int32_t session, TVFSKeyPath& path) override;
  bool Last(std::int32_t session, TVFSKeyPath& path) override;
  bool FindKey(std::int32_t session, bool forward, TVFSKeyPath& path, std::uint8_t condition,
               const void* key) override;
  void GetFirstKey(std::int32_t session, void* key_out) override;
  void GetLastKey(std::int32_t session, void* key_out) override;
  void GetFirstEntry(std::int32_t session, void* key_out, void* ref_out) override;
  void GetLastEntry(std::int32_t session, void* key_out, void* ref_out) override;

  void InsertChildEntry(std::int32_t session, const void* key, TVFSKeyPath& path, std::int32_t child);
  void DeleteChildEntry(std::int32_t session, TVFSKeyPath& path, bool merged_into_previous);
  void ShrinkRoot(std::int32_t session);
  void GetChildRange(std::int32_t session, const void* key, std::uint8_t condition, std::int32_t& a,
                     std::int32_t& b);
  bool FindKeyInChildren(std::int32_t session, bool forward, TVFSKeyPath& path, std::uint8_t condition,
                         const void* key, std::int32_t from, std::int32_t to);
  bool FindEntryInChildren(std::int32_t session, std::int32_t from, TVFSKeyPath& path, const void* ref,
                           const void* key, std::int32_t to);
};

using TVFSBTreePagePtr = std::unique_ptr<TVFSBTreePage>;

// One pinned index page. The object releases its page when it is freed, on
// every path out.
class TVFSBTreePage : public TVFSPageController {
 public:
  TVFSBTreePage(TVFSPageManager& page_manager, TVFSBTreeKeyRef& key_ref);
  ~TVFSBTreePage();
  TVFSBTreePage(const TVFSBTreePage&) = delete;
  TVFSBTreePage& operator=(const TVFSBTreePage&) = delete;
  // Every operation on a tree opens and drops page objects, a record change
  // several: the freed ones are kept for reuse on their thread.
  static void* operator new(std::size_t size);
  static void operator delete(void* block, std::size_t size) noexcept;

  // A new page of type 12 after InitHeader.
  static TVFSBTreePagePtr New(TVFSPageManager& pm, TVFSBTreeKeyRef& key_ref, std::int32_t session);
  // An existing page of type 12 with its header checked; an operation on a
  // tree starts here (it opens the read budget of the operation).
  static TVFSBTreePagePtr Read(TVFSPageManager& pm, TVFSBTreeKeyRef& key_ref, std::int32_t session,
                               std::int32_t page_no);
  TVFSBTreePagePtr NewPage(std::int32_t session) { return New(PageManager, KeyRef, session); }
  // A page the operation reached by a path or a link.
  TVFSBTreePagePtr ReadPage(std::int32_t session, std::int32_t page_no);
  // The child of entry i, checked: a page number inside the file, not this
  // page, not on the path (20032), not a root, not deeper than a path holds.
  TVFSBTreePagePtr ReadChild(std::int32_t session, std::int32_t i, const TVFSKeyPath* path);
  // A neighbour named by this page's header.
  TVFSBTreePagePtr ReadNeighbour(std::int32_t session, bool next);
  static void ReleasePage(TVFSBTreePagePtr& page) { page.reset(); }
  void FreePageNo(std::int32_t session, std::int32_t page_no) { PageManager.FreePage(session, page_no); }
  // Raises 20033/20034 unless page_no is -1 or a page inside the file other
  // than this one.
  void CheckLink(std::int32_t page_no, std::int32_t code, std::int32_t entry_no);

  // --- header ------------------------------------------------------------------
  // Header fields are read on every step of every search: inline.
  std::int32_t header32(std::int32_t at) const {
    std::int32_t v;
    std::memcpy(&v, GetData() + at, 4);
    return v;
  }
  std::int32_t header16(std::int32_t at) const {
    std::uint16_t v;
    std::memcpy(&v, GetData() + at, 2);
    return v;
  }
  bool GetIsRoot() const { return GetData()[0] != 0; }
  void SetIsRoot(bool v) { GetData()[0] = v ? 1 : 0; }
  bool GetIsLeaf() const { return GetData()[1] != 0; }
  void SetIsLeaf(bool v) { GetData()[1] = v ? 1 : 0; }
  std::int32_t GetPrevPageNo() const { return header32(2); }
  void SetPrevPageNo(std::int32_t v);
  std::int32_t GetNextPageNo() const { return header32(6); }
  void SetNextPageNo(std::int32_t v);
  void SetRootFlag(bool v) { GetData()[10] = v ? 1 : 0; }
  bool GetEntryExtension() const { return GetData()[11] != 0; }
  void SetEntryExtension(bool v) { GetData()[11] = v ? 1 : 0; }
  std::int32_t GetKeySize() const { return header16(12); }
  void SetKeySize(std::int32_t v);
  std::int32_t GetEntryCount() const { return header16(14); }
  void SetEntryCount(std::int32_t v);
  std::int32_t GetExtraHeaderSize() const { return header16(16); }
  void SetExtraHeaderSize(std::int32_t v);

  std::int32_t GetReferenceSize() const { return GetIsLeaf() ? KeyRef.ReferenceSize : 4; }
  std::int32_t GetEntrySize() const {
    return GetKeySize() + GetReferenceSize() + (GetEntryExtension() ? 6 : 0);
  }
  std::int32_t GetEntriesOffset() const { return kBTreeHeaderSize + GetExtraHeaderSize(); }
  unsigned char* GetEntryKey(std::int32_t i) const { return GetData() + GetEntriesOffset() + i * GetEntrySize(); }
  unsigned char* GetEntryRef(std::int32_t i) const { return GetEntryKey(i) + GetKeySize(); }
  void SetEntryKey(std::int32_t i, const void* key);
  void SetEntryRef(std::int32_t i, const void* ref);
  std::int32_t GetChildPageNo(std::int32_t i) const;

  void InitHeader();
  void MakeEmptyRoot();
  void CopyFrom(const TVFSBTreePage& source, std::int32_t first, std::int32_t n);
  void AppendFrom(const TVFSBTreePage& source, std::int32_t first, std::int32_t n);
  void PrependFrom(const TVFSBTreePage& source, std::int32_t first, std::int32_t n);
  // Raises 20028 unless the header fits the payload and the key reference.
  void CheckHeader();

  // --- dispatchers ----------------------------------------------------------------
  TVFSBTreePageController& Controller() {
    return GetIsLeaf() ? static_cast<TVFSBTreePageController&>(LeafController) : NodeController;
  }
  void Insert(std::int32_t session, const void* key, TVFSKeyPath& path, const void* ref) {
    Controller().Insert(session, key, path, ref);
  }
  bool Delete(std::int32_t session, const void* key, TVFSKeyPath& path, const void* ref) {
    return Controller().Delete(session, key, path, ref);
  }
  bool FindEntry(std::int32_t session, const void* key, TVFSKeyPath& path, const void* ref) {
    return Controller().FindEntry(session, key, path, ref);
  }
  bool First(std::int32_t session, TVFSKeyPath& path) { return Controller().First(session, path); }
  bool Last(std::int32_t session, TVFSKeyPath& path) { return Controller().Last(session, path); }
  bool FindKey(std::int32_t session, bool forward, TVFSKeyPath& path, std::uint8_t condition, const void* key) {
    if (GetEntryCount() == 0) return false;
    return Controller().FindKey(session, forward, path, condition, key);
  }
  void FreePages(std::int32_t session, bool keep_root) { Controller().FreePages(session, keep_root); }
  void CheckIntegrity(std::int32_t session, TVFSKeyPath& path) { Controller().CheckIntegrity(session, path); }
  void GetFirstKey(std::int32_t session, void* key_out) { Controller().GetFirstKey(session, key_out); }
  void GetLastKey(std::int32_t session, void* key_out) { Controller().GetLastKey(session, key_out); }
  void GetFirstEntry(std::int32_t session, void* key_out, void* ref_out) {
    Controller().GetFirstEntry(session, key_out, ref_out);
  }
  void GetLastEntry(std::int32_t session, void* key_out, void* ref_out) {
    Controller().GetLastEntry(session, key_out, ref_out);
  }
  void InsertChildEntry(std::int32_t session, const void* key, TVFSKeyPath& path, std::int32_t child);
  void DeleteChildEntry(std::int32_t session, TVFSKeyPath& path, bool merged_into_previous);

  TVFSBTreeKeyRef& KeyRef;
  TVFSPageManager& PageManager;
  TVFSBTreeLeafController LeafController;
  TVFSBTreeNodeController NodeController;
  static TVFSBTreePagePtr open(TVFSPageManager& pm, TVFSBTreeKeyRef& key_ref, std::int32_t session,
                               std::int32_t page_no);
  void count_read();

  // Levels above this page in the descent that read it (0 for the page an
  // operation starts from); bounds descents that keep no path.
  std::int32_t Depth = 0;
};

}  // namespace nelvo::vfs
