// The page indexes: two small B+-trees through which a table finds its
// pages. The key is a page number (int32, signed order), the leaf reference
// a 16-bit value: the records in a record page, the bytes used in a BLOB
// page. Pages are of type 12 on the owner's page manager.
//
// Invariants:
//  1. Every page number occurs at most once; a page whose value drops to 0
//     leaves the index (the owner frees the page itself).
//  2. The root page number is fixed from CreateIndex until DropIndex.
//  3. The record page index's values add up to the table's record count.
//  4. Choosing a page with room looks only at the last and the first leaf.
// Concurrency: no locks; the owning manager runs under the database data's
// lock.
#pragma once

#include <cstdint>

#include "vfs/btree_page.h"

namespace nelvo::vfs {

class TVFSBTreePageIndex {
 public:
  explicit TVFSBTreePageIndex(TVFSPageManager& page_manager) : PageManager(page_manager) {}
  virtual ~TVFSBTreePageIndex() = default;
  TVFSBTreePageIndex(const TVFSBTreePageIndex&) = delete;
  TVFSBTreePageIndex& operator=(const TVFSBTreePageIndex&) = delete;

  // Whether a page holding value can take delta more: values below
  // RoomBelow(delta) can. One rule for both, so that a search over many
  // entries asks it once.
  bool CanAdd(std::int32_t value, std::int32_t delta) { return value < RoomBelow(delta); }
  virtual std::int32_t RoomBelow(std::int32_t delta) = 0;

  void CreateIndex(std::int32_t session);
  void DropIndex(std::int32_t session);
  void EmptyIndex(std::int32_t session);
  void SetRootPageNo(std::int32_t page_no) { RootPageNo = page_no; }
  TVFSBTreePagePtr NewPage(std::int32_t session) { return TVFSBTreePage::New(PageManager, KeyRef, session); }
  TVFSBTreePagePtr ReadPage(std::int32_t session, std::int32_t page_no) {
    return TVFSBTreePage::Read(PageManager, KeyRef, session, page_no);
  }
  static void ReleasePage(TVFSBTreePagePtr& page) { page.reset(); }

  bool GoFirst(std::int32_t session, TVFSKeyPath& path);  // 20115
  bool GoLast(std::int32_t session, TVFSKeyPath& path);   // 20116
  bool GoNext(std::int32_t session, TVFSKeyPath& path);   // 20099, 20100
  bool GoPrior(std::int32_t session, TVFSKeyPath& path);  // 20101, 20102
  bool FindPage(std::int32_t session, std::int32_t page_no, TVFSKeyPath& path);  // 20117
  std::uint16_t GetValue(std::int32_t session, const TVFSKeyPath& path);         // 20107
  void SetValue(std::int32_t session, const TVFSKeyPath& path, std::uint16_t value);  // 20108
  std::int32_t GetPageNoAt(std::int32_t session, const TVFSKeyPath& path);       // 20103
  // Where FindPageWithRoom found its page: the leaf and the entry in it,
  // the value the entry held, and the leaf itself, kept pinned for
  // AddToValueAt (nil: not kept). LastLeaf: the last leaf the search began
  // with (-1: none).
  struct Spot {
    std::int32_t Leaf = -1;
    std::int32_t Entry = -1;
    std::int32_t Value = -1;
    TVFSBTreePagePtr Page;
    std::int32_t LastLeaf = -1;
  };
  // last_leaf: the tree's last leaf when the caller knows it (nothing
  // changed the tree since it was found there), else -1.
  bool FindPageWithRoom(std::int32_t session, std::int32_t needed, std::int32_t& page_no, Spot* spot = nullptr,
                        std::int32_t last_leaf = -1);
  void AddToValue(std::int32_t session, std::int32_t delta, std::int32_t page_no);  // 20118, 20106
  // AddToValue for a page FindPageWithRoom just found at `spot`: the entry
  // there serves while it still names that page; else the page is looked up.
  void AddToValueAt(std::int32_t session, std::int32_t delta, std::int32_t page_no, Spot& spot);
  // new_value >= 0 sets the value, < 0 lowers it by delta; 0 removes the
  // page. 20110, 20111, 20112.
  void SetOrReduceValue(std::int32_t session, std::int32_t delta, std::int32_t new_value, std::int32_t page_no);
  // Raises the integrity error of the first fault the tree shows.
  void CheckIntegrity(std::int32_t session);

  std::int32_t RootPageNo = -1;
  TVFSPageKeyRef KeyRef;
  TVFSPageManager& PageManager;

 private:
  TVFSBTreePagePtr read_leaf(std::int32_t session, const TVFSKeyPath& path, std::int32_t code);
  // The last (or first) leaf, reached as GoLast (GoFirst) reaches it; nil
  // for an empty tree. A known last leaf is read at once.
  TVFSBTreePagePtr end_leaf(std::int32_t session, bool last, std::int32_t known = -1);
  bool step(std::int32_t session, TVFSKeyPath& path, bool forward);
  // Adds delta to the value of a leaf's entry (20106 when the page cannot take it).
  void add_to_entry(TVFSBTreePage& leaf, std::int32_t entry, std::int32_t delta);

 protected:
  // Entries a walk may visit: more than the file's pages could hold means
  // the links of a damaged tree run in a circle.
  std::int64_t walk_limit();
};

class TVFSBTreeRecordPageIndex final : public TVFSBTreePageIndex {
 public:
  using TVFSBTreePageIndex::TVFSBTreePageIndex;
  std::int32_t RoomBelow(std::int32_t) override { return MaxRecordsPerPage; }

  bool FindPageWithRoom(std::int32_t session, std::int32_t& page_no, Spot* spot = nullptr, std::int32_t last_leaf = -1) {
    return TVFSBTreePageIndex::FindPageWithRoom(session, 1, page_no, spot, last_leaf);
  }
  void AddRecords(std::int32_t session, std::int32_t page_no, std::int32_t count) {
    AddToValue(session, count, page_no);
  }
  void AddRecordsAt(std::int32_t session, std::int32_t page_no, std::int32_t count, Spot& spot) {
    AddToValueAt(session, count, page_no, spot);
  }
  void SetRecordCount(std::int32_t session, std::int32_t page_no, std::int32_t count) {
    SetOrReduceValue(session, 1, count, page_no);
  }
  bool GetFirstPage(std::int32_t session, std::int32_t& page_no);
  bool GetLastPage(std::int32_t session, std::int32_t& page_no);
  bool GetNextPage(std::int32_t session, std::int32_t page_no, std::int32_t& other);   // 20104
  bool GetPriorPage(std::int32_t session, std::int32_t page_no, std::int32_t& other);  // 20105
  // The listed page nearest after (forward) or before page_no, whether or
  // not page_no is itself still listed: a cursor's page may leave the table
  // (emptied and freed, by its own session or by another process's commit)
  // while the cursor stands on it, and the walk goes on from there.
  bool GetPageBeyond(std::int32_t session, std::int32_t page_no, bool forward, std::int32_t& other);
  // Whether the table still lists the page.
  bool HasPage(std::int32_t session, std::int32_t page_no) {
    TVFSKeyPath path;
    return FindPage(session, page_no, path);
  }
  // Numbers from 0. 20113 past the last record.
  void FindPageByRecordNo(std::int32_t session, std::int32_t& page_no, std::int32_t& position, std::int64_t record_no);
  // 20114 for a page not in the index.
  void GetRecordNoOfPage(std::int32_t session, std::int32_t page_no, std::int64_t& record_no, std::int32_t position);
  // The total; 20292 naming both totals when it differs from expected.
  std::int32_t CheckRecordCount(std::int32_t session, std::int32_t expected);

  std::int32_t MaxRecordsPerPage = 0;
};

class TVFSBTreeBlobPageIndex final : public TVFSBTreePageIndex {
 public:
  using TVFSBTreePageIndex::TVFSBTreePageIndex;
  std::int32_t RoomBelow(std::int32_t delta) override {
    return PageManager.PageSize() - PageManager.HeaderSize() - 2 - delta;
  }
  void AddUsedSpace(std::int32_t session, std::int32_t bytes, std::int32_t page_no) {
    AddToValue(session, bytes, page_no);
  }
  void ReleaseSpace(std::int32_t session, std::int32_t bytes, std::int32_t page_no) {
    SetOrReduceValue(session, bytes, -1, page_no);
  }
  // -1 when the page is not in the index.
  std::int32_t GetUsedSpace(std::int32_t session, std::int32_t page_no);
};

}  // namespace nelvo::vfs
