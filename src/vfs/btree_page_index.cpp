/*
 * Keeps a 16-bit value per page number in a B+-tree and answers which page has room, which page is
 * next and where a record number falls. GoFirst, GoLast or FindPage fills a key path, step moves
 * it along, and read_leaf turns it back into a leaf whose entry is read or written in place. A new
 * page number or a value reaching 0 goes through the root's Insert or Delete, after which older
 * paths may no longer fit the tree. RootPageNo has to be set, by CreateIndex or SetRootPageNo,
 * before the tree is used.
 */
#include "vfs/btree_page_index.h"

#include <algorithm>
#include <cstring>

#include "sqlbase/excepts.h"

namespace nelvo::vfs {

using sql::Raise;
using sql::RaiseFmt;

namespace {
[[noreturn]] void bad_page_number(std::int32_t code) { Raise(code, "Index error: invalid page number"); }
[[noreturn]] void bad_position(std::int32_t code) { Raise(code, "Index error: invalid position"); }
// Reads the leaf level without testing Count, so the path must not be empty. The callers have just
// read a page number through the same path, which proves that.
[[noreturn]] void out_of_order(const TVFSKeyPath& path) {
  const TVFSKeyPathLevel& leaf = path.Levels[path.Count - 1];
  RaiseFmt(20028, "Index integrity error. PageNo=%d EntryNo=%d", leaf.PageNo, leaf.EntryNo);
}
}  // namespace

void TVFSBTreePageIndex::CreateIndex(std::int32_t session) {
  auto root = NewPage(session);
  root->MakeEmptyRoot();
  root->SetModified();
  RootPageNo = root->GetPageNo();
}

// The false tells FreePages to give up the root page as well, where EmptyIndex passes true and
// goes on using it. The inner block lets go of the root before its number is cleared.
void TVFSBTreePageIndex::DropIndex(std::int32_t session) {
  {
    auto root = ReadPage(session, RootPageNo);
    root->FreePages(session, false);
  }
  RootPageNo = -1;
}

void TVFSBTreePageIndex::EmptyIndex(std::int32_t session) {
  auto root = ReadPage(session, RootPageNo);
  root->FreePages(session, true);
  root->MakeEmptyRoot();
  root->SetModified();
}

// The path is cleared before the root is checked, so even when this raises the caller is not left
// holding an old position.
bool TVFSBTreePageIndex::GoFirst(std::int32_t session, TVFSKeyPath& path) {
  path.Clear();
  if (RootPageNo == -1) bad_page_number(20115);
  return ReadPage(session, RootPageNo)->First(session, path);
}

bool TVFSBTreePageIndex::GoLast(std::int32_t session, TVFSKeyPath& path) {
  path.Clear();
  if (RootPageNo == -1) bad_page_number(20116);
  return ReadPage(session, RootPageNo)->Last(session, path);
}

// Moves the deepest level that still has an entry in the wanted direction and resets the levels
// below it. Going forward from entry 2 of 5 above a leaf at entry 9 of 10, the leaf cannot move,
// so the upper level becomes 3 and the leaf level becomes entry 0 of the next page. At the tree's
// end no level can move: the result is false and the path is unchanged.
bool TVFSBTreePageIndex::step(std::int32_t session, TVFSKeyPath& path, bool forward) {
  if (path.Count <= 0) bad_position(forward ? 20099 : 20101);
  std::int32_t j = path.Count - 1;
  while (j >= 0 &&
         !(forward ? path.Levels[j].EntryNo < path.Levels[j].EntryCount - 1 : path.Levels[j].EntryNo >= 1))
    --j;
  if (j < 0) return false;
  path.Levels[j].EntryNo += forward ? 1 : -1;
  // Every deeper level moves to the neighbour of the page it recorded.
  for (std::int32_t k = j + 1; k < path.Count; ++k) {
    auto page = ReadPage(session, path.Levels[k].PageNo);
    const std::int32_t other = forward ? page->GetNextPageNo() : page->GetPrevPageNo();
    // A level above could still move, so each page below it must have a neighbour with entries. If
    // not, the page links and the parent pages disagree.
    if (other == -1) bad_page_number(forward ? 20100 : 20102);
    auto neighbour = page->ReadNeighbour(session, forward);
    const std::int32_t n = neighbour->GetEntryCount();
    if (n == 0) bad_page_number(forward ? 20100 : 20102);
    path.Levels[k] = {other, forward ? 0 : n - 1, n};
  }
  return true;
}

// An entry takes at least 6 bytes, 4 of key and 2 of value. With 4090 usable bytes and 9 pages the
// limit is (9 + 1) * (681 + 1) = 6820; both additions round up, so a sound tree stays below it.
std::int64_t TVFSBTreePageIndex::walk_limit() {
  const std::int64_t per_page = (PageManager.PageSize() - PageManager.HeaderSize()) / 6 + 1;
  return (static_cast<std::int64_t>(std::max(PageManager.GetPageCount(), 0)) + 1) * per_page;
}

namespace {
[[noreturn]] void circular() { Raise(20032, "Index integrity error. Circular links. PageNo=-1 EntryNo=-1"); }
}  // namespace

bool TVFSBTreePageIndex::GoNext(std::int32_t session, TVFSKeyPath& path) { return step(session, path, true); }
bool TVFSBTreePageIndex::GoPrior(std::int32_t session, TVFSKeyPath& path) { return step(session, path, false); }

bool TVFSBTreePageIndex::FindPage(std::int32_t session, std::int32_t page_no, TVFSKeyPath& path) {
  path.Clear();
  if (RootPageNo == -1) bad_page_number(20117);
  unsigned char key[4];
  std::memcpy(key, &page_no, 4);
  return ReadPage(session, RootPageNo)->FindKey(session, true, path, scEqual, key);
}

// Checks the entry number against the leaf's present count, not the one recorded in the path, so a
// path kept while the leaf shrank raises the caller's code. It cannot notice that entries have
// shifted within the leaf.
TVFSBTreePagePtr TVFSBTreePageIndex::read_leaf(std::int32_t session, const TVFSKeyPath& path, std::int32_t code) {
  if (path.Count <= 0) bad_position(code);
  const TVFSKeyPathLevel& level = path.Levels[path.Count - 1];
  auto leaf = ReadPage(session, level.PageNo);
  if (!leaf->GetIsLeaf() || level.EntryNo < 0 || level.EntryNo >= leaf->GetEntryCount()) bad_position(code);
  return leaf;
}

std::uint16_t TVFSBTreePageIndex::GetValue(std::int32_t session, const TVFSKeyPath& path) {
  auto leaf = read_leaf(session, path, 20107);
  std::uint16_t v;
  std::memcpy(&v, leaf->GetEntryRef(path.Levels[path.Count - 1].EntryNo), 2);
  return v;
}

// Stores what it is given, 0 included; taking a page out of the tree at 0 is the work of
// SetOrReduceValue.
void TVFSBTreePageIndex::SetValue(std::int32_t session, const TVFSKeyPath& path, std::uint16_t value) {
  auto leaf = read_leaf(session, path, 20108);
  std::memcpy(leaf->GetEntryRef(path.Levels[path.Count - 1].EntryNo), &value, 2);
  leaf->SetModified();
}

std::int32_t TVFSBTreePageIndex::GetPageNoAt(std::int32_t session, const TVFSKeyPath& path) {
  auto leaf = read_leaf(session, path, 20103);
  std::int32_t v;
  std::memcpy(&v, leaf->GetEntryKey(path.Levels[path.Count - 1].EntryNo), 4);
  return v;
}

TVFSBTreePagePtr TVFSBTreePageIndex::end_leaf(std::int32_t session, bool last, std::int32_t known) {
  if (RootPageNo == -1) bad_page_number(last ? 20116 : 20115);
  if (last && known >= 0) {
    auto leaf = ReadPage(session, known);
    // The known leaf is a hint. A page that has since gained a successor, lost its entries or
    // stopped being a leaf fails here, and the descent from the root finds the right one.
    if (leaf->GetIsLeaf() && leaf->GetNextPageNo() == -1 && leaf->GetEntryCount() > 0) return leaf;
  }
  // The descent of First and Last, its pages checked as theirs are; the
  // leaf it ends at is kept instead of read again.
  TVFSKeyPath path;
  auto page = ReadPage(session, RootPageNo);
  while (!page->GetIsLeaf()) {
    const std::int32_t n = page->GetEntryCount();
    const std::int32_t i = last ? n - 1 : 0;
    path.Push(page->GetPageNo(), i, n);
    page = page->ReadChild(session, i, &path);
  }
  if (page->GetEntryCount() == 0) return nullptr;
  return page;
}

// False means that neither end leaf lists a page with room, not that no page has any. With a
// record limit of 20, a page holding 19 is taken and one holding 20 is passed over.
bool TVFSBTreePageIndex::FindPageWithRoom(std::int32_t session, std::int32_t needed, std::int32_t& page_no,
                                          Spot* spot, std::int32_t last_leaf) {
  // From the last leaf its entries n-1 down to 1, then from the first leaf
  // its entries 0 up to n-2 (a leaf of one entry: that entry); each leaf is
  // read once. When the page last filled up, every entry is looked at: the
  // rule is asked once, not for each.
  const std::int32_t below = RoomBelow(needed);
  for (const bool from_end : {true, false}) {
    auto leaf = end_leaf(session, from_end, last_leaf);
    // Set even when the search then fails, so the caller can hand it back as last_leaf next time.
    if (from_end && spot) spot->LastLeaf = leaf ? leaf->GetPageNo() : -1;
    if (!leaf) continue;
    const std::int32_t n = leaf->GetEntryCount();
    const std::int32_t steps = std::max(n - 1, 1);
    std::int32_t entry = from_end ? n - 1 : 0;
    // The values at one stride behind the first (the header was checked
    // against the entries when the leaf was read).
    const unsigned char* values = leaf->GetEntryRef(0);
    const std::ptrdiff_t stride = leaf->GetEntrySize();
    for (std::int32_t k = 0; k < steps; ++k, entry += from_end ? -1 : 1) {
      std::uint16_t v;
      std::memcpy(&v, values + entry * stride, 2);
      // The limit can be zero or negative when a BLOB page is asked for more than it can hold; the
      // value widens to int, so no entry passes.
      if (v < below) {
        std::memcpy(&page_no, leaf->GetEntryKey(entry), 4);
        if (spot) {
          spot->Leaf = leaf->GetPageNo();
          spot->Entry = entry;
          spot->Value = v;
          // Moved last, because the lines above still read from the leaf.
          spot->Page = std::move(leaf);
        }
        return true;
      }
    }
  }
  return false;
}

void TVFSBTreePageIndex::AddToValue(std::int32_t session, std::int32_t delta, std::int32_t page_no) {
  if (RootPageNo == -1) bad_page_number(20118);
  TVFSKeyPath path;
  if (!FindPage(session, page_no, path)) {
    unsigned char key[4], ref[2];
    std::memcpy(key, &page_no, 4);
    const auto value = static_cast<std::uint16_t>(delta);
    std::memcpy(ref, &value, 2);
    TVFSKeyPath insert_path;
    ReadPage(session, RootPageNo)->Insert(session, key, insert_path, ref);
    return;
  }
  // The leaf read once for the value and its change.
  add_to_entry(*read_leaf(session, path, 20107), path.Levels[path.Count - 1].EntryNo, delta);
}

void TVFSBTreePageIndex::add_to_entry(TVFSBTreePage& leaf, std::int32_t entry, std::int32_t delta) {
  unsigned char* ref = leaf.GetEntryRef(entry);
  std::uint16_t v;
  std::memcpy(&v, ref, 2);
  // Tested before anything is written, so a refusal leaves the leaf as it was. For a BLOB page
  // with 4000 usable bytes and a delta of 100 the bound is 3898: a page at 3897 takes it, one at
  // 3898 does not.
  if (!CanAdd(v, delta)) Raise(20106, "Cannot add data item to page. Page is full");
  const auto value = static_cast<std::uint16_t>(v + delta);
  std::memcpy(ref, &value, 2);
  leaf.SetModified();
}

void TVFSBTreePageIndex::AddToValueAt(std::int32_t session, std::int32_t delta, std::int32_t page_no,
                                      Spot& spot) {
  if (RootPageNo == -1) bad_page_number(20118);
  if (spot.Leaf >= 0 && spot.Entry >= 0) {
    // The kept leaf is used up here: the move empties spot.Page, and a second call with the same
    // spot reads the page again.
    auto leaf = spot.Page && spot.Page->GetPageNo() == spot.Leaf ? std::move(spot.Page) : ReadPage(session, spot.Leaf);
    if (leaf->GetIsLeaf() && spot.Entry < leaf->GetEntryCount()) {
      std::int32_t key;
      std::memcpy(&key, leaf->GetEntryKey(spot.Entry), 4);
      // Page numbers are the keys, one entry each: this is the page's entry.
      if (key == page_no) {
        add_to_entry(*leaf, spot.Entry, delta);
        return;
      }
    }
  }
  AddToValue(session, delta, page_no);
}

// With new_value below 0, a held 5 lowered by 2 is written back as 3, while 5 lowered by 5 gives 0
// and the entry is deleted. Setting new_value to 0 deletes it as well.
void TVFSBTreePageIndex::SetOrReduceValue(std::int32_t session, std::int32_t delta, std::int32_t new_value,
                                          std::int32_t page_no) {
  if (RootPageNo == -1) Raise(20110, "Invalid page number");
  TVFSKeyPath path;
  if (!FindPage(session, page_no, path)) Raise(20111, "Invalid page number");
  const std::int32_t v = GetValue(session, path);
  std::int32_t value = new_value;
  if (new_value < 0) {
    if (v == 0) Raise(20112, "Index error: page is empty");
    value = v - delta;
  }
  if (value != 0) {
    SetValue(session, path, static_cast<std::uint16_t>(value));
    return;
  }
  unsigned char key[4], ref[2];
  std::memcpy(key, &page_no, 4);
  // Delete is given the value the entry still holds, not the new 0.
  const auto held = static_cast<std::uint16_t>(v);
  std::memcpy(ref, &held, 2);
  TVFSKeyPath delete_path;
  ReadPage(session, RootPageNo)->Delete(session, key, delete_path, ref);
}

void TVFSBTreePageIndex::CheckIntegrity(std::int32_t session) {
  TVFSKeyPath path;
  ReadPage(session, RootPageNo)->CheckIntegrity(session, path);
}

// --- record pages ------------------------------------------------------------------------

bool TVFSBTreeRecordPageIndex::GetFirstPage(std::int32_t session, std::int32_t& page_no) {
  TVFSKeyPath path;
  if (!GoFirst(session, path)) return false;
  page_no = GetPageNoAt(session, path);
  return true;
}

bool TVFSBTreeRecordPageIndex::GetLastPage(std::int32_t session, std::int32_t& page_no) {
  TVFSKeyPath path;
  if (!GoLast(session, path)) return false;
  page_no = GetPageNoAt(session, path);
  return true;
}

// The given page must be listed, else this raises; GetPageBeyond serves for a page that may have
// left the index. At the last page the result is false and other keeps its value.
bool TVFSBTreeRecordPageIndex::GetNextPage(std::int32_t session, std::int32_t page_no, std::int32_t& other) {
  TVFSKeyPath path;
  if (!FindPage(session, page_no, path)) Raise(20104, "Invalid page number");
  if (!GoNext(session, path)) return false;
  other = GetPageNoAt(session, path);
  // Keys are unique and ascend: a walk that could come back is a damaged index.
  if (other <= page_no) out_of_order(path);
  return true;
}

bool TVFSBTreeRecordPageIndex::GetPriorPage(std::int32_t session, std::int32_t page_no, std::int32_t& other) {
  TVFSKeyPath path;
  if (!FindPage(session, page_no, path)) Raise(20105, "Invalid page number");
  if (!GoPrior(session, path)) return false;
  other = GetPageNoAt(session, path);
  if (other >= page_no) out_of_order(path);
  return true;
}

// Searches for the nearest key strictly beyond page_no. With pages 3, 7 and 9 listed, forward from
// 5 gives 7, backward gives 3, and forward from 9 gives false.
bool TVFSBTreeRecordPageIndex::GetPageBeyond(std::int32_t session, std::int32_t page_no, bool forward,
                                             std::int32_t& other) {
  TVFSKeyPath path;
  if (RootPageNo == -1) bad_page_number(20117);
  unsigned char key[4];
  std::memcpy(key, &page_no, 4);
  if (!ReadPage(session, RootPageNo)->FindKey(session, forward, path, forward ? scGreater : scLess, key))
    return false;
  other = GetPageNoAt(session, path);
  if (forward ? other <= page_no : other >= page_no) out_of_order(path);
  return true;
}

// Adds up values from the first entry until the sum passes record_no. With pages holding 10, 20
// and 5 records, number 12 skips the first page and lands in the second at position 12 - 10 = 2.
void TVFSBTreeRecordPageIndex::FindPageByRecordNo(std::int32_t session, std::int32_t& page_no, std::int32_t& position,
                                                  std::int64_t record_no) {
  TVFSKeyPath path;
  std::int64_t acc = 0, steps = 0;
  const std::int64_t limit = walk_limit();
  for (bool found = GoFirst(session, path); found; found = GoNext(session, path)) {
    if (++steps > limit) circular();
    const std::int64_t v = GetValue(session, path);
    if (acc + v > record_no) {
      page_no = GetPageNoAt(session, path);
      position = static_cast<std::int32_t>(record_no - acc);
      return;
    }
    acc += v;
  }
  Raise(20113, "Cannot set RecNo greater than RecordCount");
}

// The reverse of FindPageByRecordNo: the values of the entries before the page are summed and
// position is added. Position 2 on a second page behind one of 10 records gives 12.
void TVFSBTreeRecordPageIndex::GetRecordNoOfPage(std::int32_t session, std::int32_t page_no, std::int64_t& record_no,
                                                 std::int32_t position) {
  record_no = 0;
  TVFSKeyPath path;
  if (!FindPage(session, page_no, path)) Raise(20114, "Invalid page number");
  std::int64_t sum = 0, steps = 0;
  const std::int64_t limit = walk_limit();
  while (GoPrior(session, path)) {
    if (++steps > limit) circular();
    sum += GetValue(session, path);
  }
  record_no = sum + position;
}

std::int32_t TVFSBTreeRecordPageIndex::CheckRecordCount(std::int32_t session, std::int32_t expected) {
  TVFSKeyPath path;
  std::int64_t sum = 0, steps = 0;
  const std::int64_t limit = walk_limit();
  for (bool found = GoFirst(session, path); found; found = GoNext(session, path)) {
    if (++steps > limit) circular();
    sum += GetValue(session, path);
  }
  if (sum != expected)
    RaiseFmt(20292,
             "Invalid table RecordPageIndex or MostUpdated. RecordPageIndex.RecordCount=%d, "
             "MostUpdated.RecordCount=%d",
             sum, expected);
  return static_cast<std::int32_t>(sum);
}

// --- BLOB pages ------------------------------------------------------------------------------

std::int32_t TVFSBTreeBlobPageIndex::GetUsedSpace(std::int32_t session, std::int32_t page_no) {
  TVFSKeyPath path;
  if (!FindPage(session, page_no, path)) return -1;
  return GetValue(session, path);
}

}  // namespace nelvo::vfs
