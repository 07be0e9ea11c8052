/*
 * Maps keys made from table records to 6-byte record references in a B+-tree, and serves ordered
 * steps, range scans, record numbers, estimates and uniqueness checks from it. A position is a key
 * path that searches fill and step moves. Remembered state spares descents: m_memo and m_step hold
 * recent answers, m_last the tree's last key, m_waiting appended keys not yet in the tree. Each is
 * tied to stamps, session and root, and is passed over when these disagree. Operations that need
 * the whole tree settle the waiting keys first. An insert tries to wait, then the last leaf, then
 * a descent.
 */
#include "vfs/btree_record_index.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "sqlbase/excepts.h"
#include "sqlbase/memory.h"
#include "vfs/constraint_manager.h"
#include "vfs/table_data.h"

namespace nelvo::vfs {

using sql::MemoryManager;
using sql::Raise;

namespace {

[[noreturn]] void no_tree(std::int32_t code) { Raise(code, "Invalid page number"); }
[[noreturn]] void bad_position(std::int32_t code) { Raise(code, "Index error: invalid position"); }
[[noreturn]] void beyond_count() { Raise(20075, "Cannot set RecNo greater than RecordCount"); }

// Lays out A in 4 bytes and B in 2, the form record_id_at reads back. Copying the fields one by
// one keeps any padding of the struct out of the entry.
void pack_id(const TVFSRecordID& id, unsigned char* out) {
  std::memcpy(out, &id.A, 4);
  std::memcpy(out + 4, &id.B, 2);
}

// Puts the key reference's compare part count and limits back on every path out.
class CompareScope {
 public:
  // Copies the settings as they are now, so a scope has to be made before the first of them is
  // changed.
  explicit CompareScope(TVFSRecordKeyRef& kr) : m_kr(kr), m_count(kr.ComparePartCount), m_limits(kr.CompareLimits) {}
  ~CompareScope() {
    m_kr.ComparePartCount = m_count;
    m_kr.CompareLimits = m_limits;
  }
  CompareScope(const CompareScope&) = delete;
  CompareScope& operator=(const CompareScope&) = delete;

 private:
  TVFSRecordKeyRef& m_kr;
  std::int32_t m_count;
  std::vector<std::int32_t> m_limits;
};

// A record buffer from the memory manager freed on every path out.
struct ScratchRecord {
  void* p = nullptr;
  explicit ScratchRecord(std::int32_t size) : p(MemoryManager().AllocMem(std::max(size, 1))) {}
  ~ScratchRecord() {
    // An exception leaving a destructor while another one is unwinding would end the program, so a
    // failure to free is swallowed.
    try {
      MemoryManager().FreeAndNillMem(p);
    } catch (...) {
    }
  }
  ScratchRecord(const ScratchRecord&) = delete;
  ScratchRecord& operator=(const ScratchRecord&) = delete;
};

}  // namespace

// --- pages ---------------------------------------------------------------------------

TVFSPageManager& TVFSBTreeRecordIndex::page_manager() {
  TVFSPageManager* pm = IndexManager.GetIndexPageManager(*this);
  if (!pm) Raise(20123, "Invalid page number");
  return *pm;
}

// The key reference is finished in a local and moved in at the end, so a Build that raises leaves
// the old one standing. The reference size of 6 is what pack_id writes.
void TVFSBTreeRecordIndex::build_key_ref() {
  auto kr = std::make_unique<TVFSRecordKeyRef>();
  kr->Build(IndexDef, IndexManager.TableData);
  kr->ReferenceSize = 6;
  KeyRef = std::move(kr);
}

// Also makes the key reference when there is none yet, so code that has called this may use KeyRef
// without a test. The code passed in lets the error tell which operation found no tree.
TVFSBTreePagePtr TVFSBTreeRecordIndex::read_root(std::int32_t session, std::int32_t code) {
  if (IndexDef.RootPageNo == -1) no_tree(code);
  if (!KeyRef) build_key_ref();
  return TVFSBTreePage::Read(page_manager(), *KeyRef, session, IndexDef.RootPageNo);
}

// Needs KeyRef to exist already; callers reach it after read_root or build_key_ref.
TVFSBTreePagePtr TVFSBTreeRecordIndex::read(std::int32_t session, std::int32_t page_no) {
  // As the tree's own page reads do: a page below a count the file has had
  // needs no header read (on a shared file that is a lock and a read).
  if (page_no < 0) Raise(20070, "Index error: invalid page number");
  // With a known count of 50, page 49 passes at once. Page 50 asks the page manager, and if the
  // file has 60 pages by now, 60 is remembered. The count kept here does not go down.
  if (page_no >= KeyRef->KnownPageCount) {
    KeyRef->KnownPageCount = std::max(KeyRef->KnownPageCount, page_manager().GetPageCount());
    if (page_no >= KeyRef->KnownPageCount) Raise(20070, "Index error: invalid page number");
  }
  return TVFSBTreePage::Read(page_manager(), *KeyRef, session, page_no);
}

// Count is checked at both ends because it indexes the path's array of levels. The entry is then
// checked against the leaf's own count, so a path that outlived a shrinking leaf raises instead of
// reading past the entries.
TVFSBTreePagePtr TVFSBTreeRecordIndex::leaf_at(std::int32_t session, const TVFSKeyPath& path, std::int32_t code) {
  if (path.Count <= 0 || path.Count > kMaxKeyPathLevels) bad_position(code);
  const TVFSKeyPathLevel& level = path.Levels[path.Count - 1];
  auto leaf = read(session, level.PageNo);
  if (!leaf->GetIsLeaf() || level.EntryNo < 0 || level.EntryNo >= leaf->GetEntryCount()) bad_position(code);
  return leaf;
}

// Does not check i; callers compare it with the leaf's entry count first.
TVFSRecordID TVFSBTreeRecordIndex::record_id_at(const TVFSBTreePage& leaf, std::int32_t i) {
  TVFSRecordID id;
  const unsigned char* ref = leaf.GetEntryRef(i);
  std::memcpy(&id.A, ref, 4);
  std::memcpy(&id.B, ref + 4, 2);
  return id;
}

// --- creating and attaching ------------------------------------------------------------

void TVFSBTreeRecordIndex::CreateIndex(sql::TVFSCursor* cursor, sql::TVFSIndexDef& def) {
  // Waiting keys belong to the tree that stands now, so they go in before the definition and root
  // change. The last key is dropped after that, since settling can make it valid again.
  SettleAppends();
  m_last.Valid = false;
  TVFSIndex::CreateIndex(cursor, def);
  build_key_ref();
  const std::int32_t session = cursor ? CursorSessionID(cursor) : kSystemSession;
  {
    auto root = TVFSBTreePage::New(page_manager(), *KeyRef, session);
    root->MakeEmptyRoot();
    root->SetModified();
    IndexDef.RootPageNo = root->GetPageNo();
  }
  def.RootPageNo = IndexDef.RootPageNo;
  // Without a cursor the new tree stays empty, even if the table holds records.
  if (!cursor) return;
  // The table in storage order, record by record, straight from its record
  // manager.
  TVFSBaseRecordManager* rm = IndexManager.TableData.RecordManager.get();
  if (!rm || rm->RecordCount == 0) return;
  ScratchRecord buffer(IndexManager.TableData.GetMemoryRecordSize());
  TVFSNavigationInfo info;
  info.Mode = grmNext;
  info.BeforeFirst = true;
  info.RecordBuffer = buffer.p;
  for (rm->GetRecord(session, info); info.Result == grOK; rm->GetRecord(session, info)) {
    // Each record is checked before its own entry goes in, so of two records with equal keys the
    // first is indexed and the second raises.
    if (RefuseDuplicates && !CanInsertKey(session, buffer.p)) RaiseDuplicateKey(IndexDef);
    insert_entry(session, buffer.p, info.RecordID);
    info.Mode = grmNext;
    // The next call has to go on from info.RecordID; a flag left set would start the walk at an
    // end of the table again.
    info.BeforeFirst = info.AfterLast = false;
  }
}

void TVFSBTreeRecordIndex::OpenIndex(const sql::TVFSIndexDef& def) {
  SettleAppends();
  m_last.Valid = false;
  TVFSIndex::OpenIndex(def);
  build_key_ref();
}

void TVFSBTreeRecordIndex::DropIndex(std::int32_t session) {
  SettleAppends();
  m_last.Valid = false;
  {
    auto root = read_root(session, 20119);
    root->FreePages(session, false);
  }
  IndexDef.RootPageNo = -1;
}

// The root page is kept and made empty under its old number, so IndexDef.RootPageNo needs no
// change.
void TVFSBTreeRecordIndex::EmptyIndex(std::int32_t session) {
  SettleAppends();
  m_last.Valid = false;
  auto root = read_root(session, 20120);
  root->FreePages(session, true);
  root->MakeEmptyRoot();
  root->SetModified();
}

// The drop leaves the root number at -1; the create then makes a new root, usually under another
// number, and reads all the table's records again. The cursor supplies the session for both.
void TVFSBTreeRecordIndex::RebuildIndex(sql::TVFSCursor& cursor) {
  SettleAppends();
  DropIndex(CursorSessionID(&cursor));
  CreateIndex(&cursor, IndexDef);
}

void TVFSBTreeRecordIndex::CheckIntegrity(std::int32_t session) {
  SettleAppends();
  TVFSKeyPath path;
  read_root(session, 20123)->CheckIntegrity(session, path);
}

// --- moving along the index -------------------------------------------------------------

bool TVFSBTreeRecordIndex::GoFirst(std::int32_t session, TVFSKeyPath& path) {
  SettleAppends();
  path.Clear();
  return read_root(session, 20121)->First(session, path);
}

bool TVFSBTreeRecordIndex::GoLast(std::int32_t session, TVFSKeyPath& path) {
  SettleAppends();
  path.Clear();
  return read_root(session, 20122)->Last(session, path);
}

// Moves the deepest level that can move and sets each level below to the near end of the neighbour
// page. Going back from entry 4 of 5 above a leaf at entry 0, the upper level becomes 3 and the
// leaf level the last entry of the previous leaf. It does not settle waiting keys itself: GoNext
// and GoPrior do so, and GetRangeRecord has done so before its scan gets here.
bool TVFSBTreeRecordIndex::step(std::int32_t session, TVFSKeyPath& path, bool forward) {
  if (path.Count <= 0 || path.Count > kMaxKeyPathLevels) bad_position(20069);
  if (!KeyRef) build_key_ref();
  std::int32_t j = path.Count - 1;
  while (j >= 0 && !(forward ? path.Levels[j].EntryNo < path.Levels[j].EntryCount - 1 : path.Levels[j].EntryNo >= 1))
    --j;
  if (j < 0) return false;
  path.Levels[j].EntryNo += forward ? 1 : -1;
  const std::int32_t code = forward ? 20070 : 20071;
  for (std::int32_t k = j + 1; k < path.Count; ++k) {
    auto page = read(session, path.Levels[k].PageNo);
    const std::int32_t other = forward ? page->GetNextPageNo() : page->GetPrevPageNo();
    // Some level above could still move, so a neighbour must exist here. Its absence, or one
    // without entries, shows damaged links.
    if (other == -1) Raise(code, "Index error: invalid page number");
    auto neighbour = page->ReadNeighbour(session, forward);
    const std::int32_t n = neighbour->GetEntryCount();
    if (n == 0) Raise(code, "Index error: invalid page number");
    path.Levels[k] = {other, forward ? 0 : n - 1, n};
  }
  return true;
}

bool TVFSBTreeRecordIndex::GoNext(std::int32_t session, TVFSKeyPath& path) {
  SettleAppends();
  return step(session, path, true);
}

bool TVFSBTreeRecordIndex::GoPrior(std::int32_t session, TVFSKeyPath& path) {
  SettleAppends();
  return step(session, path, false);
}

// The path must still fit the tree. What leaf_at proves is that an entry exists at this place, not
// that it is the one the path was made for.
void TVFSBTreeRecordIndex::ReadReferenceAtPath(std::int32_t session, const TVFSKeyPath& path, TVFSRecordID& id) {
  SettleAppends();
  if (!KeyRef) build_key_ref();
  auto leaf = leaf_at(session, path, 20068);
  id = record_id_at(*leaf, path.Levels[path.Count - 1].EntryNo);
}

// --- getting records ---------------------------------------------------------------------

bool TVFSBTreeRecordIndex::cached_path_valid(std::int32_t session, const TVFSKeyPath& path, const TVFSRecordID& id) {
  // Level by level: the root first, each level's page a child of the level
  // above at its position, counts as the pages hold them, the entry naming
  // the record. A cache that fails any of it is not used.
  if (path.Count <= 0 || path.Count > kMaxKeyPathLevels || path.Levels[0].PageNo != IndexDef.RootPageNo) return false;
  // Taken once so that a page number outside the file gives a plain false in the loop, without an
  // exception being raised and caught.
  const std::int32_t pages = page_manager().GetPageCount();
  try {
  for (std::int32_t k = 0; k < path.Count; ++k) {
    const TVFSKeyPathLevel& level = path.Levels[k];
    if (level.PageNo < 0 || level.PageNo >= pages) return false;
    auto page = read(session, level.PageNo);
    const bool last = k == path.Count - 1;
    if (page->GetIsLeaf() != last || page->GetEntryCount() != level.EntryCount || level.EntryNo < 0 ||
        level.EntryNo >= level.EntryCount)
      return false;
    // Counts alone could agree by chance, say after one delete and one insert in the same leaf.
    // The record reference decides.
    if (last) return record_id_at(*page, level.EntryNo) == id;
    if (page->GetChildPageNo(level.EntryNo) != path.Levels[k + 1].PageNo) return false;
  }
  } catch (const sql::EVFSException&) {
    // A page the cache names is gone or damaged: find the record afresh.
  }
  return false;
}

// The common end of a positioned fetch: the path gives the record reference, the record manager
// fetches that record into info, and the cache takes over the path for the next step.
void TVFSBTreeRecordIndex::land(std::int32_t session, TVFSNavigationInfo& info, const TVFSKeyPath& path,
                                TVFSIndexPositionCache* cache, std::int32_t stamp) {
  info.Result = grOK;
  info.BeforeFirst = info.AfterLast = false;
  ReadReferenceAtPath(session, path, info.RecordID);
  const std::uint8_t mode = info.Mode;
  // The record is already chosen by its ID, so the record manager is asked for the current one.
  // The caller's direction is put back on both ways out, because it is needed again for later
  // steps.
  info.Mode = grmCurrent;
  try {
    IndexManager.TableData.RecordManager->GetRecord(session, info);
  } catch (...) {
    info.Mode = mode;
    throw;
  }
  info.Mode = mode;
  // Filled after the record has been fetched; when the fetch raises, the cache still describes the
  // previous position.
  if (cache) {
    cache->IndexID = IndexDef.ObjectID;
    cache->Stamp = stamp;
    cache->RecordID = info.RecordID;
    cache->Path = path;
  }
}

// Finds the entry of the record in info and moves one entry from it, or enters at an end of the
// index when a flag says so. Since the mode gives the direction, grmCurrent is refused.
void TVFSBTreeRecordIndex::GetRecord(std::int32_t session, TVFSNavigationInfo& info, std::int32_t stamp,
                                     TVFSIndexPositionCache* cache) {
  SettleAppends();
  if (info.Mode == grmCurrent) Raise(20053, "Invalid 'get record' mode for index: grmCurrent");
  if (IndexDef.RootPageNo == -1) no_tree(20123);
  TVFSKeyPath path;
  bool moved = true, found;
  if (info.BeforeFirst) {
    found = GoFirst(session, path);
  } else if (info.AfterLast) {
    found = GoLast(session, path);
  } else {
    // The cache must belong to this index, this record and the caller's stamp, and its path is
    // still checked page by page before it replaces a descent.
    if (cache && cache->IndexID == IndexDef.ObjectID && cache->RecordID == info.RecordID && cache->Stamp == stamp &&
        cached_path_valid(session, cache->Path, info.RecordID)) {
      found = true;
      path = cache->Path;
    } else {
      // The key is made from the record buffer, so it must still hold the current record's values
      // for the indexed columns.
      found = FindRecordPath(session, info.RecordID, path, info.RecordBuffer);
    }
    if (found) moved = info.Mode == grmNext ? GoNext(session, path) : GoPrior(session, path);
  }
  // Covers an empty index as well as a current record that has no entry. It is tested first
  // because moved is still true in both cases.
  if (!found) {
    info.Result = grNotFound;
  } else if (moved) {
    land(session, info, path, cache, stamp);
  } else if (info.Mode == grmNext) {
    // The flags decide where a following call enters: after grEOF it goes to the last entry, after
    // grBOF to the first.
    info.Result = grEOF;
    info.BeforeFirst = false;
    info.AfterLast = true;
  } else {
    info.Result = grBOF;
    info.BeforeFirst = true;
    info.AfterLast = false;
  }
}

// Steps from a key instead of from an entry, so the record need not be in the index any more. With
// keys 10, 20 and 30 and a buffer holding 20, next lands on 30 and prior on 10; a further record
// with key 20 would be passed over.
void TVFSBTreeRecordIndex::GetRecordNearKey(std::int32_t session, TVFSNavigationInfo& info, std::int32_t stamp,
                                            TVFSIndexPositionCache* cache) {
  SettleAppends();
  if (IndexDef.RootPageNo == -1) no_tree(20293);
  auto root = read_root(session, 20293);
  TVFSKeyBuffer key(KeyRef->AllocKey());
  KeyRef->MakeKey(info.RecordBuffer, key.get());
  TVFSKeyPath path;
  const bool next = info.Mode == grmNext;
  const bool found = root->FindKey(session, next, path, next ? scGreater : scLess, key.get());
  root.reset();
  if (found) {
    land(session, info, path, cache, stamp);
  } else if (next) {
    info.Result = grEOF;
    info.BeforeFirst = false;
    info.AfterLast = true;
  } else {
    info.Result = grBOF;
    info.BeforeFirst = true;
    info.AfterLast = false;
  }
}

// Says whether answers may be remembered at all: the file is not shared, and the key bytes show
// the whole value of each part. With a truncated part, two different values could have the same
// bytes. A true result also proves that KeyRef exists, which callers rely on when they read
// KeySize after it.
bool TVFSBTreeRecordIndex::memo_allowed() {
  TVFSPageManager& pm = page_manager();
  return !pm.MultiUser && KeyRef && !KeyRef->HasTruncatedParts();
}

// Returns an earlier answer to exactly the same question, comparing tree state, session, search
// kind, direction, columns, record, key bytes and limits. A remembered failure counts too, so
// callers look at Found. The pointer leads into the m_memo slots and stays good until memo_store
// reuses that slot.
TVFSBTreeRecordIndex::DescentMemo* TVFSBTreeRecordIndex::memo_find(std::int32_t session, std::uint8_t kind,
                                                                   bool forward, bool partial, std::int32_t columns,
                                                                   const TVFSRecordID& id, const unsigned char* key) {
  const std::uint64_t stamp = page_manager().ChangeStamp;
  const auto size = static_cast<std::size_t>(KeyRef->KeySize);
  for (DescentMemo& m : m_memo) {
    if (m.Valid && m.Stamp == stamp && m.Session == session && m.Root == IndexDef.RootPageNo && m.Kind == kind &&
        m.Forward == forward && m.Partial == partial && m.Columns == columns && m.ID == id && m.Key.size() == size &&
        std::memcmp(m.Key.data(), key, size) == 0 && m.Limits == KeyRef->CompareLimits)
      return &m;
  }
  // The record a scan returned last: its entry's key is read from the leaf
  // now and the answer kept as any other.
  const auto no_limits = [this] {
    return std::all_of(KeyRef->CompareLimits.begin(), KeyRef->CompareLimits.end(),
                       [](std::int32_t l) { return l == -1; });
  };
  if (kind == kRecordPathMemo && m_step.Valid && m_step.Stamp == stamp && m_step.Session == session &&
      m_step.Root == IndexDef.RootPageNo && m_step.ID == id && forward && !partial &&
      columns == KeyRef->ComparePartCount && columns >= KeyRef->GetPartCount() && no_limits()) {
    // A remembered step gets one try: whatever follows, it is not looked at again until a scan
    // notes a new one.
    m_step.Valid = false;
    const TVFSKeyPath path = m_step.Path;
    auto leaf = leaf_at(session, path, 20068);
    const unsigned char* entry_key = leaf->GetEntryKey(path.Levels[path.Count - 1].EntryNo);
    // The buffer may have been edited since the scan returned the record. Different key bytes mean
    // the entry does not answer this search, and the caller descends.
    if (std::memcmp(entry_key, key, size) != 0) return nullptr;
    memo_store(session, kRecordPathMemo, true, false, columns, id, entry_key, true, path);
    // The answer just stored is picked up by the loop above. Since the step is already marked
    // invalid, this second call cannot come back here.
    return memo_find(session, kind, forward, partial, columns, id, key);
  }
  return nullptr;
}

void TVFSBTreeRecordIndex::memo_store(std::int32_t session, std::uint8_t kind, bool forward, bool partial,
                                      std::int32_t columns, const TVFSRecordID& id, const unsigned char* key,
                                      bool found, const TVFSKeyPath& path) {
  DescentMemo& m = m_memo[m_memo_next];
  // The slots are used in turn, 0, 1, 2 and 0 again, so the oldest answer gives way.
  m_memo_next = (m_memo_next + 1) % 3;
  // Marked invalid while the fields are filled and valid at the very end: if copying the key or
  // the limits raises, a half-filled slot matches no search.
  m.Valid = false;
  m.Stamp = page_manager().ChangeStamp;
  m.Session = session;
  m.Root = IndexDef.RootPageNo;
  m.Kind = kind;
  m.Forward = forward;
  m.Partial = partial;
  m.Columns = columns;
  m.ID = id;
  m.Key.assign(key, key + KeyRef->KeySize);
  m.Limits = KeyRef->CompareLimits;
  m.Found = found;
  m.Path = path;
  m.Valid = true;
}

// Finds one entry by key and record reference together, so records with equal keys are told apart.
// The buffer supplies the key and must hold the values the record was indexed under.
bool TVFSBTreeRecordIndex::FindRecordPath(std::int32_t session, const TVFSRecordID& id, TVFSKeyPath& path,
                                          const void* record_buffer) {
  SettleAppends();
  if (IndexDef.RootPageNo == -1) no_tree(20124);
  if (!record_buffer) Raise(20124, "Invalid page number");
  path.Clear();
  if (!KeyRef) build_key_ref();
  TVFSKeyBuffer key(KeyRef->AllocKey());
  KeyRef->MakeKey(record_buffer, key.get());
  const bool memo = memo_allowed();
  if (memo) {
    if (const DescentMemo* m =
            memo_find(session, kRecordPathMemo, true, false, KeyRef->ComparePartCount, id, key.get())) {
      path = m->Path;
      return m->Found;
    }
  }
  auto root = read_root(session, 20124);
  unsigned char ref[6];
  pack_id(id, ref);
  const bool found = root->FindEntry(session, key.get(), path, ref);
  root.reset();
  // A failed search is kept as well; until the tree changes, asking again gives the same false
  // without a descent.
  if (memo) memo_store(session, kRecordPathMemo, true, false, KeyRef->ComparePartCount, id, key.get(), found, path);
  return found;
}

int TVFSBTreeRecordIndex::ComparePaths(const TVFSKeyPath* a, const TVFSKeyPath* b) {
  if (!a) Raise(10384, "Nil pointer occured");
  if (!b) Raise(10385, "Nil pointer occured");
  return a->Compare(*b);
}

// --- record numbers ------------------------------------------------------------------------

std::int64_t TVFSBTreeRecordIndex::GetRecordNo(std::int32_t session, const TVFSRecordID& id,
                                               const void* record_buffer) {
  SettleAppends();
  TVFSKeyPath path;
  if (!FindRecordPath(session, id, path, record_buffer)) return -1;
  const TVFSKeyPathLevel& leaf_level = path.Levels[path.Count - 1];
  // Record numbers start at 1. Entry 4 of a leaf that follows leaves of 10 and 7 entries gives 5 +
  // 10 + 7 = 22.
  std::int64_t n = leaf_level.EntryNo + 1;
  // Every leaf to the left; the walk is bounded by the page count.
  std::int32_t prev = read(session, leaf_level.PageNo)->GetPrevPageNo();
  std::int64_t guard = page_manager().GetPageCount();
  while (prev != -1) {
    if (--guard < 0) Raise(20032, "Index integrity error. Circular links. PageNo=-1 EntryNo=-1");
    auto page = read(session, prev);
    n += page->GetEntryCount();
    prev = page->GetPrevPageNo();
  }
  return n;
}

// The reverse of GetRecordNo: runs along the leaves from the left by their next links and counts
// whole leaves, without visiting single entries.
void TVFSBTreeRecordIndex::GetRecordIDByNo(std::int32_t session, TVFSRecordID& id, std::int64_t rec_no) {
  SettleAppends();
  TVFSKeyPath path;
  if (!GoFirst(session, path)) Raise(20074, "Cannot retrieve record from empty index");
  if (rec_no < 1) beyond_count();
  std::int32_t page_no = path.Levels[path.Count - 1].PageNo;
  std::int64_t acc = 0;
  std::int64_t guard = page_manager().GetPageCount();
  while (page_no != -1) {
    if (--guard < 0) Raise(20032, "Index integrity error. Circular links. PageNo=-1 EntryNo=-1");
    auto page = read(session, page_no);
    const std::int32_t n = page->GetEntryCount();
    // With leaves of 10, 7 and 8 entries, number 22 passes the first two, where acc reaches 17.
    // The third covers it, as 17 + 8 = 25, and the entry is 22 - 1 - 17 = 4.
    if (acc + n >= rec_no) {
      id = record_id_at(*page, static_cast<std::int32_t>(rec_no - 1 - acc));
      return;
    }
    acc += n;
    page_no = page->GetNextPageNo();
  }
  beyond_count();
}

// The page's usable bytes divided by the key size plus 4, rounded down: 4000 usable bytes and a
// key of 16 give 200.
std::int32_t TVFSBTreeRecordIndex::GetPathBase() {
  SettleAppends();
  if (!KeyRef) build_key_ref();
  TVFSPageManager& pm = page_manager();
  return (pm.PageSize() - pm.HeaderSize()) / (KeyRef->KeySize + 4);
}

// Uses just the entry number of each level and finds the pages itself, going down from the root
// through the children. Page numbers and counts in the path are not looked at.
void TVFSBTreeRecordIndex::GetRecordIDAtPath(std::int32_t session, const TVFSKeyPath& path, TVFSRecordID& id) {
  SettleAppends();
  if (path.Count <= 0 || path.Count > kMaxKeyPathLevels) beyond_count();
  auto page = read_root(session, 20123);
  for (std::int32_t k = 0; k < path.Count; ++k) {
    const std::int32_t e = path.Levels[k].EntryNo;
    if (e < 0 || e >= page->GetEntryCount()) beyond_count();
    const bool last = k == path.Count - 1;
    // The path must be exactly as deep as the tree: a leaf met too early, or an inner page at the
    // path's last level, is refused.
    if (page->GetIsLeaf() != last) beyond_count();
    if (last) {
      id = record_id_at(*page, e);
      return;
    }
    const std::int32_t child = page->GetChildPageNo(e);
    // Checked here so that a bad child number raises the same error as a bad position, not the one
    // that read would raise.
    if (child < 0 || child >= page_manager().GetPageCount()) beyond_count();
    page = read(session, child);
  }
}

// Walks the index in key order and takes out of the bitmap each listed entry whose first
// column_count columns equal those of the last entry kept. Equal keys lie side by side, so one
// kept key is enough: from 5, 5, 7, 7, 7 the first 5 and the first 7 remain. Entries the bitmap
// does not list are skipped and do not serve as the kept one.
void TVFSBTreeRecordIndex::RemoveDuplicates(std::int32_t session, TVFSRecordBitmap* bitmap,
                                            std::int32_t column_count) {
  SettleAppends();
  if (!bitmap) Raise(20076, "Pointer is nil");
  if (!KeyRef) build_key_ref();
  CompareScope scope(*KeyRef);
  KeyRef->ComparePartCount = column_count;
  TVFSKeyBuffer kept(KeyRef->AllocKey());
  unsigned char kept_ref[6] = {};
  bool have = false;
  TVFSKeyPath path;
  for (bool ok = GoFirst(session, path); ok; ok = GoNext(session, path)) {
    if (!bitmap->ContainsKeyPath(IndexDef.ObjectID, path)) continue;
    auto leaf = leaf_at(session, path, 20068);
    const std::int32_t i = path.Levels[path.Count - 1].EntryNo;
    const unsigned char* key = leaf->GetEntryKey(i);
    const unsigned char* ref = leaf->GetEntryRef(i);
    if (have && KeyRef->CompareKeys(key, kept.get(), true, session, ref, kept_ref) == 0) {
      bitmap->ExcludeKeyPath(IndexDef.ObjectID, path);
      continue;
    }
    // Copied, because key and ref point into the leaf, which is let go at the end of this turn.
    std::memcpy(kept.get(), key, static_cast<std::size_t>(KeyRef->KeySize));
    std::memcpy(kept_ref, ref, 6);
    have = true;
  }
}

// --- range scans ---------------------------------------------------------------------------

bool TVFSBTreeRecordIndex::find_condition_key(std::int32_t session, bool forward, TVFSKeyPath& path,
                                              const sql::TVFSScanSearchCondition& condition, bool limits,
                                              std::vector<unsigned char>* made_key) {
  if (!condition.Key) Raise(20077, "Pointer is nil");
  if (IndexDef.RootPageNo == -1) no_tree(20123);
  if (!KeyRef) build_key_ref();
  CompareScope scope(*KeyRef);
  // Comparing just the condition's leading columns makes a whole run of entries equal to the key.
  // The direction then decides at which end of that run the search stops.
  KeyRef->ComparePartCount = condition.KeyColumnCount;
  TVFSKeyBuffer key(KeyRef->AllocKey());
  KeyRef->MakeKey(condition.Key, key.get());
  // Handed out before the memo is asked, so the caller gets the key even when no descent takes
  // place.
  if (made_key) made_key->assign(key.get(), key.get() + KeyRef->KeySize);
  if (limits) KeyRef->SetCompareLimits(condition.Key, condition.PartialKey);
  // Condition searches share the memo slots with FindRecordPath, which stores its answers under
  // kRecordPathMemo. A condition of that same kind is kept out so that the two cannot be mixed up.
  const bool memo = limits && condition.Kind != kRecordPathMemo && memo_allowed();
  const TVFSRecordID none;
  if (memo) {
    if (const DescentMemo* m = memo_find(session, condition.Kind, forward, condition.PartialKey,
                                         condition.KeyColumnCount, none, key.get())) {
      path = m->Path;
      return m->Found;
    }
  }
  const bool found = read_root(session, 20123)->FindKey(session, forward, path, condition.Kind, key.get());
  if (memo)
    memo_store(session, condition.Kind, forward, condition.PartialKey, condition.KeyColumnCount, none, key.get(),
               found, path);
  return found;
}

// Puts state.Path, which the caller must have supplied, on the entry a scan begins with or resumes
// from. When resuming, the path is left one step short of the answer, and GetRangeRecord takes
// that step.
bool TVFSBTreeRecordIndex::seek_range_start(std::int32_t session, bool first, bool forward,
                                            const sql::TVFSScanSearchCondition* start, const void* record_buffer,
                                            const TVFSRecordID& id, TVFSIndexRangeState& state,
                                            TVFSKeyPath* found, std::vector<unsigned char>* made_key) {
  TVFSKeyPath& path = *state.Path;
  if (!start) {
    if (first) return forward ? GoFirst(session, path) : GoLast(session, path);
    return FindRecordPath(session, id, path, record_buffer);
  }
  path.Clear();
  if (!find_condition_key(session, forward, path, *start, true, made_key)) return false;
  // Saved now because resuming can move path away from the range's first entry, which the check
  // for a single equal entry still needs.
  if (found) *found = path;
  if (first) return true;
  // Resuming: from the current record when it lies inside the range, else
  // one entry before the range's first so that the next step reaches it.
  TVFSKeyPath current;
  if (!FindRecordPath(session, id, current, record_buffer)) return false;
  const int c = current.Compare(path);
  // Take a forward range that begins at entry 10. A current record at 14 is kept, and the next
  // step gives 15; one at 6 lies outside, so the path goes to 9 and the step gives 10.
  if (forward ? c >= 0 : c <= 0) {
    path = current;
    return true;
  }
  TVFSKeyPath back = path;
  if (forward ? GoPrior(session, back) : GoNext(session, back)) {
    path = back;
  } else {
    // Nothing before the range's first entry: that entry is the answer.
    state.AtStart = true;
  }
  return true;
}

// True when it is proved that a single entry matches the equality. False says no more than that it
// is not known, and the caller then finds the end by a second descent.
bool TVFSBTreeRecordIndex::equal_run_is_one(std::int32_t session, bool forward, const TVFSKeyPath& path,
                                            const sql::TVFSScanSearchCondition& condition, TVFSBTreePagePtr* kept,
                                            const std::vector<unsigned char>* made_key) {
  if (condition.Kind != scEqual || condition.PartialKey || !KeyRef || KeyRef->HasTruncatedParts()) return false;
  if (path.Count <= 0 || path.Count > kMaxKeyPathLevels) return false;
  TVFSBTreePagePtr own;
  // The leaf is put straight into the caller's pointer, so it stays there for reading the entry
  // even when this returns false.
  TVFSBTreePagePtr& leaf = kept ? *kept : own;
  leaf = leaf_at(session, path, 20068);
  const std::int32_t n = leaf->GetEntryCount();
  const std::int32_t e = path.Levels[path.Count - 1].EntryNo;
  if (e < 0 || e >= n) return false;
  // The entry beyond the run's first one (in the scan's direction), when the
  // same leaf holds it; past the tree's end there is none.
  const std::int32_t next = forward ? e + 1 : e - 1;
  // The neighbouring entry would be in another leaf. That leaf is not read: when there is none the
  // run surely ends here, otherwise the question stays open.
  if (next < 0 || next >= n) return (forward ? leaf->GetNextPageNo() : leaf->GetPrevPageNo()) == -1;
  CompareScope scope(*KeyRef);
  KeyRef->ComparePartCount = condition.KeyColumnCount;
  // The key is made from the condition alone: the descent's own serves.
  TVFSKeyBuffer own_key;
  const unsigned char* key = nullptr;
  if (made_key && made_key->size() == static_cast<std::size_t>(KeyRef->KeySize) && KeyRef->KeySize > 0) {
    key = made_key->data();
  } else {
    own_key = TVFSKeyBuffer(KeyRef->AllocKey());
    KeyRef->MakeKey(condition.Key, own_key.get());
    key = own_key.get();
  }
  KeyRef->SetCompareLimits(condition.Key, condition.PartialKey);
  // The comparison the descents' search makes at a leaf.
  return KeyRef->CompareKeys(key, leaf->GetEntryKey(next), true, session, nullptr, leaf->GetEntryRef(next)) != 0;
}

bool TVFSBTreeRecordIndex::prepare_range_end(std::int32_t session, bool forward, TVFSIndexRangeState& state,
                                             const sql::TVFSScanSearchCondition* end,
                                             const sql::TVFSScanSearchCondition* start) {
  // Without a start condition EndPath stays empty, and the scan goes on until the tree itself
  // ends.
  if (!start) return true;
  state.EndPath = std::make_unique<TVFSKeyPath>();
  const sql::TVFSScanSearchCondition& bound = end ? *end : *start;
  // The compare limits follow the start condition's partial flag.
  sql::TVFSScanSearchCondition probe(true);
  probe.Kind = bound.Kind;
  probe.Key = bound.Key;
  probe.KeyColumnCount = bound.KeyColumnCount;
  probe.PartialKey = start->PartialKey;
  // Searched from the opposite side, so that it stops at the far end of a run. If entries 4, 5 and
  // 6 equal the key, a forward scan starts at 4 and this search gives 6. False means that no entry
  // meets the bound, so the range is empty.
  return find_condition_key(session, !forward, *state.EndPath, probe, true);
}

// The first call on a state finds both ends of the range and reads one entry; after that Started
// is set and calls go to next_in_range. With first false on a state not yet started, the scan
// resumes behind the record named by id and record_buffer.
bool TVFSBTreeRecordIndex::GetRangeRecord(std::int32_t session, bool first, TVFSIndexRangeState* state,
                                          TVFSRecordID& id, void* record_buffer,
                                          const sql::TVFSScanSearchCondition* end,
                                          const sql::TVFSScanSearchCondition* start, bool forward) {
  SettleAppends();
  if (!state) Raise(20077, "Pointer is nil");
  if (first && state->Started) Raise(20078, "Index error: invalid params");
  // Every record after a scan's first comes from here: nothing below runs
  // for it.
  if (state->Started) return next_in_range(session, *state, id, forward);
  if (!KeyRef) build_key_ref();
  bool ok = true;
  // An equality's range ends at its last equal entry, which a second descent
  // finds from the other side. When the entry after the first one (in the
  // same leaf) differs, the first is also the last: a key looked up by
  // equality, mostly on a unique index, needs one descent.
  const bool equality = start && !end && start->Kind == scEqual;
  std::optional<TVFSKeyPath> found;
  if (equality) found.emplace();
  // The leaf of the equality's first entry, read once for the run's end and
  // for the entry itself below.
  TVFSBTreePagePtr found_leaf;
  // The buffer is reused between scans; emptied, it cannot offer an earlier scan's key to
  // equal_run_is_one.
  m_seek_key.clear();
  ok = seek_range_start(session, first, forward, start, record_buffer, id, *state, found ? &*found : nullptr,
                        found ? &m_seek_key : nullptr);
  if (ok) {
    if (found && equal_run_is_one(session, forward, *found, *start, &found_leaf, &m_seek_key))
      state->EndPath = std::make_unique<TVFSKeyPath>(*found);
    else
      ok = prepare_range_end(session, forward, *state, end, start);
  }
  // A resumed scan stands one entry before its answer and moves on now. With AtStart set there was
  // nothing before the range, so the path is already on the answer and the flag is used up.
  if (ok && !first) {
    if (state->AtStart) state->AtStart = false;
    else ok = forward ? GoNext(session, *state->Path) : GoPrior(session, *state->Path);
  }
  if (ok && state->EndPath) {
    // Besides ending a resumed scan, this catches empty ranges: with bounds such as above 5 and
    // below 3, the start found lies beyond the end.
    const int c = state->Path->Compare(*state->EndPath);
    ok = forward ? c <= 0 : c >= 0;
  }
  if (!ok) return false;
  const TVFSKeyPath& path = *state->Path;
  if (path.Count <= 0 || path.Count > kMaxKeyPathLevels) bad_position(20068);
  const TVFSKeyPathLevel& level = path.Levels[path.Count - 1];
  // A scan's first entry is read from its leaf alone: many scans stop at it
  // (a restricted cursor resumes each step with a new scan), so the leaf's
  // entries are copied only once a scan moves on.
  // The path may have moved on from the equality's entry (a resumed scan):
  // the kept leaf serves only when it is the path's leaf.
  TVFSBTreePagePtr leaf = found_leaf && found_leaf->GetPageNo() == level.PageNo && path.Count == found->Count
                              ? std::move(found_leaf)
                              : leaf_at(session, path, 20068);
  if (level.EntryNo < 0 || level.EntryNo >= leaf->GetEntryCount()) bad_position(20068);
  const unsigned char* ref = leaf->GetEntryRef(level.EntryNo);
  std::memcpy(&id.A, ref, 4);
  std::memcpy(&id.B, ref + 4, 2);
  // Set after the entry has been read. A call that fails or finds nothing leaves the state
  // unstarted, so the next one seeks again.
  state->Forward = forward;
  state->Started = true;
  // A step is remembered under the stamp its scan started at: a tree
  // changed since then matches no search.
  state->Stamp = page_manager().ChangeStamp;
  remember_record_path(session, path, id, state->Stamp);
  return true;
}

// Copies the leaf's entries in one piece, so that further steps within this leaf read no page. The
// copy is known by page number and entry count, which next_in_range compares with the path.
void TVFSBTreeRecordIndex::copy_leaf(std::int32_t session, TVFSIndexRangeState& state, const TVFSKeyPath& path) {
  auto leaf = leaf_at(session, path, 20068);
  const std::int32_t n = leaf->GetEntryCount();
  // Entries lie at one stride (CheckHeader bounded n entries inside the page).
  const auto stride = static_cast<std::size_t>(leaf->GetEntrySize());
  const unsigned char* from = leaf->GetEntryKey(0);
  state.LeafEntries.assign(from, from + stride * static_cast<std::size_t>(n));
  state.LeafStride = stride;
  state.LeafKeySize = leaf->GetKeySize();
  state.LeafPageNo = path.Levels[path.Count - 1].PageNo;
  state.LeafEntryCount = n;
}

// Advances state.Path by one entry and reads the reference from the copied leaf. Pages are read
// when the path crosses into another leaf or the copy does not match it.
bool TVFSBTreeRecordIndex::next_in_range(std::int32_t session, TVFSIndexRangeState& state, TVFSRecordID& id,
                                         bool forward) {
  if (!KeyRef) build_key_ref();
  TVFSKeyPath& path = *state.Path;
  if (path.Count <= 0 || path.Count > kMaxKeyPathLevels) bad_position(20068);
  // A reference into the path, so after step has changed leaves it shows the new page, entry and
  // count.
  TVFSKeyPathLevel& level = path.Levels[path.Count - 1];
  if (state.AtStart) {
    state.AtStart = false;
  } else if (forward ? level.EntryNo >= 0 && level.EntryNo < level.EntryCount - 1
                     : level.EntryNo >= 1 && level.EntryNo < level.EntryCount) {
    // The next entry lies in the same leaf, as it mostly does.
    level.EntryNo += forward ? 1 : -1;
  } else if (!step(session, path, forward)) {
    return false;
  }
  if (state.EndPath) {
    // EndPath is part of the range: an entry equal to it is returned, and the one after it ends
    // the scan.
    const int c = path.Compare(*state.EndPath);
    if (forward ? c > 0 : c < 0) return false;
  }
  if (level.PageNo != state.LeafPageNo || level.EntryCount != state.LeafEntryCount) copy_leaf(session, state, path);
  if (level.EntryNo < 0 || level.EntryNo >= state.LeafEntryCount) bad_position(20068);
  // With a stride of 20 and a key size of 14, the reference of entry 3 starts at 3 * 20 + 14 = 74.
  const unsigned char* ref =
      state.LeafEntries.data() + state.LeafStride * static_cast<std::size_t>(level.EntryNo) + state.LeafKeySize;
  std::memcpy(&id.A, ref, 4);
  std::memcpy(&id.B, ref + 4, 2);
  if (state.RememberPaths) remember_record_path(session, path, id, state.Stamp);
  return true;
}

void TVFSBTreeRecordIndex::remember_record_path(std::int32_t session, const TVFSKeyPath& path,
                                                const TVFSRecordID& id, std::uint64_t stamp) {
  // What FindRecordPath answers for this record from a buffer of its own
  // key: the entry's key is the key made from the record. Whether the search
  // may take it (a comparison of every column without limits finds exactly
  // this entry) is decided when it asks.
  m_step.Stamp = stamp;
  m_step.Session = session;
  m_step.Root = IndexDef.RootPageNo;
  m_step.ID = id;
  m_step.Path.Count = path.Count;
  m_step.Path.Current = path.Current;
  m_step.Path.ExtraFlag = path.ExtraFlag;
  m_step.Path.ExtraValue = path.ExtraValue;
  // Copies just the levels in use, since this can run for each record of a scan.
  std::copy_n(path.Levels, path.Count, m_step.Path.Levels);
  m_step.Valid = true;
}

// --- keys, estimates, uniqueness ---------------------------------------------------------------

int TVFSBTreeRecordIndex::CompareRecordKeys(const void* a, const void* b, std::int32_t column_count) {
  return CompareRecordKeysPartial(a, b, column_count, false);
}

// Both arguments are record buffers. Their full keys are compared, so parts cut short in the
// tree's keys count with their whole value here. The scratch buffers belong to the object, so one
// comparison must end before the next begins.
int TVFSBTreeRecordIndex::CompareRecordKeysPartial(const void* record, const void* key, std::int32_t column_count,
                                                   bool partial) {
  if (!KeyRef) build_key_ref();
  // Scratch kept by the object: comparisons run for every candidate of a
  // scan and every pair of conditions a merge looks at.
  const auto full = static_cast<std::size_t>(std::max(KeyRef->FullKeySize, 1));
  m_full_a.resize(full);
  m_full_b.resize(full);
  KeyRef->MakeFullKey(record, m_full_a.data());
  KeyRef->MakeFullKey(key, m_full_b.data());
  const std::int32_t count = KeyRef->ComparePartCount;
  // The swap sets the limits aside without the copy a CompareScope makes. What CompareLimits holds
  // afterwards is left over from an earlier call, so it is set again before the comparison.
  m_saved_limits.swap(KeyRef->CompareLimits);
  struct Back {
    TVFSRecordKeyRef& kr;
    std::vector<std::int32_t>& saved;
    std::int32_t count;
    ~Back() {
      kr.CompareLimits.swap(saved);
      kr.ComparePartCount = count;
    }
  } back{*KeyRef, m_saved_limits, count};
  KeyRef->ComparePartCount = column_count;
  // A limit of -1 on a part means it is compared whole, the same value memo_find looks for. With
  // partial set, the limits come from the second buffer.
  if (partial) KeyRef->SetCompareLimits(key, true);
  else KeyRef->CompareLimits.assign(KeyRef->Parts.size(), -1);
  return KeyRef->CompareFullKeys(m_full_a.data(), m_full_b.data());
}

// Tells which side a condition bounds: -1 from below, 1 from above, 0 for the other kinds,
// equality among them. The second condition plays no part in the answer.
int TVFSBTreeRecordIndex::GetConditionBound(const sql::TVFSScanSearchCondition& a,
                                            const sql::TVFSScanSearchCondition&) {
  switch (a.Kind) {
    case sql::sk::After:
    case sql::sk::AfterOrEqual: return -1;
    case sql::sk::Before:
    case sql::sk::BeforeOrEqual: return 1;
    default: return 0;
  }
}

// Estimates from two descents and no walk: each end of the range gives a fraction of the way
// through the tree, and their distance is scaled by total. With no condition at all the answer is
// total.
std::int64_t TVFSBTreeRecordIndex::EstimateRangeCount(std::int32_t session, const sql::TVFSScanSearchCondition* a,
                                                      const sql::TVFSScanSearchCondition* b, std::int64_t total) {
  SettleAppends();
  if (IndexDef.RootPageNo == -1) no_tree(20125);
  if (!a && !b) return total;
  if (!a) std::swap(a, b);
  const sql::TVFSScanSearchCondition* lower;
  const sql::TVFSScanSearchCondition* upper;
  const int bound = GetConditionBound(*a, b ? *b : *a);
  // A lone condition of at least 5 has bound -1: it becomes the lower end, and the last entry
  // serves as the upper. An equality has bound 0 and is both ends, searched once from each side.
  if (!b) {
    // One condition: an open side reaches the index's end.
    lower = bound > 0 ? nullptr : a;
    upper = bound < 0 ? nullptr : a;
  } else {
    lower = bound < 0 ? a : b;
    upper = lower == a ? b : a;
  }
  if (!KeyRef) build_key_ref();
  CompareScope scope(*KeyRef);
  // One column count serves both searches, taken from the lower condition when there is one.
  const std::int32_t count = (lower ? lower : upper)->KeyColumnCount;
  auto fraction_of = [&](const sql::TVFSScanSearchCondition* c, bool forward, double& f) {
    TVFSKeyPath path;
    if (!c) {
      if (!(forward ? GoFirst(session, path) : GoLast(session, path))) return false;
    } else {
      auto root = read_root(session, 20125);
      KeyRef->ComparePartCount = count;
      TVFSKeyBuffer key(KeyRef->AllocKey());
      KeyRef->MakeKey(c->Key, key.get());
      if (!root->FindKey(session, forward, path, c->Kind, key.get())) return false;
    }
    f = path.GetPositionFraction();
    return true;
  };
  double f1 = 0, f2 = 0;
  // An end without any matching entry means nothing lies in the range.
  if (!fraction_of(lower, true, f1) || !fraction_of(upper, false, f2)) return 0;
  // Both fractions mark entries: the range holds the entries between them
  // and both ends.
  double n = (f2 - f1) * static_cast<double>(total) + 1.0;
  // Fractions of 0.2 and 0.5 with a total of 1000 give 0.3 * 1000 + 1 = 301. Written as a negated
  // comparison so that a result that is not a number also gives 0, as does an upper end lying
  // clearly below the lower.
  if (!(n > 0)) return 0;
  n = std::nearbyint(n);
  if (n > static_cast<double>(total)) return total;
  return static_cast<std::int64_t>(n);
}

// Says whether m_last.Key is still the tree's greatest key, without reading a page. The unchanged
// UpdateCounter shows that no counted change reached the table since the key was noted. The
// memo_allowed test has to stand before the last one, which reads KeyRef.
bool TVFSBTreeRecordIndex::last_key_holds(std::int32_t session) {
  const TVFSBaseRecordManager* records = IndexManager.TableData.RecordManager.get();
  return m_last.Valid && KeepLastKey && records && memo_allowed() && m_last.Session == session &&
         m_last.Ends == page_manager().SessionEndStamp && m_last.Counter == records->UpdateCounter &&
         m_last.Structure == IndexManager.TableData.StructureStamp() && m_last.Root == IndexDef.RootPageNo &&
         m_last.Key.size() == static_cast<std::size_t>(KeyRef->KeySize);
}

// Called after an insert with the path it filled, and notes the key if it became the tree's last.
// Just unique and primary indexes are noted. Valid goes off first, so an early return or an
// exception leaves nothing noted.
void TVFSBTreeRecordIndex::note_last_key(std::int32_t session, const TVFSKeyPath& path, const unsigned char* key) {
  m_last.Valid = false;
  const TVFSBaseRecordManager* records = IndexManager.TableData.RecordManager.get();
  if (!(IndexDef.Unique || IndexDef.Primary) || !records || !memo_allowed() || path.Count <= 0) return;
  const TVFSKeyPathLevel& level = path.Levels[path.Count - 1];
  auto leaf = read(session, level.PageNo);
  const auto size = static_cast<std::size_t>(KeyRef->KeySize);
  // The entry must be the tree's last, and hold the key just put in.
  if (!leaf->GetIsLeaf() || leaf->GetNextPageNo() != -1 || level.EntryNo != leaf->GetEntryCount() - 1 ||
      std::memcmp(leaf->GetEntryKey(level.EntryNo), key, size) != 0)
    return;
  m_last.Key.assign(key, key + size);
  m_last.Session = session;
  m_last.Ends = page_manager().SessionEndStamp;
  m_last.Structure = IndexManager.TableData.StructureStamp();
  m_last.Counter = records->UpdateCounter;
  m_last.Root = IndexDef.RootPageNo;
  m_last.Leaf = level.PageNo;
  m_last.LeafCount = leaf->GetEntryCount();
  m_last.Valid = true;
}

// Weaker than last_key_holds, as it does not look at the table's UpdateCounter. It shows that
// m_last.Leaf is worth reading, and callers then compare the leaf's content through shows_last.
bool TVFSBTreeRecordIndex::last_leaf_holds(std::int32_t session) {
  return m_last.Valid && memo_allowed() && m_last.Session == session &&
         m_last.Ends == page_manager().SessionEndStamp && m_last.Structure == IndexManager.TableData.StructureStamp() &&
         m_last.Root == IndexDef.RootPageNo && m_last.Leaf >= 0;
}

// Asks for exactly one counted change since the last key was noted, the record now being indexed:
// noted at 41, the counter must stand at 42. The addition is done in 64 bits so that it cannot
// overflow.
bool TVFSBTreeRecordIndex::next_after_last(std::int32_t session) {
  const TVFSBaseRecordManager* records = IndexManager.TableData.RecordManager.get();
  return records && last_leaf_holds(session) &&
         static_cast<std::int64_t>(m_last.Counter) + 1 == records->UpdateCounter &&
         m_last.Key.size() == static_cast<std::size_t>(KeyRef->KeySize);
}

// Checks the page itself against what was noted: still the last leaf, the same number of entries
// and the same final key. Because n must be at least 1, entry n - 1 exists.
bool TVFSBTreeRecordIndex::shows_last(TVFSBTreePage& leaf) const {
  const std::int32_t n = leaf.GetEntryCount();
  return leaf.GetIsLeaf() && leaf.GetNextPageNo() == -1 && n == m_last.LeafCount && n >= 1 &&
         std::memcmp(leaf.GetEntryKey(n - 1), m_last.Key.data(), m_last.Key.size()) == 0;
}

// Adds the key behind the last entry without a descent. A false result means that the tree was not
// touched, and insert_entry goes on to the ordinary insert.
bool TVFSBTreeRecordIndex::append_at_end(std::int32_t session, const void* record_buffer, const TVFSRecordID& id) {
  if (!AppendAtEnd || !next_after_last(session)) return false;
  unsigned char* key = zeroed(m_append_key, KeyRef->KeySize);
  KeyRef->MakeKey(record_buffer, key);
  // Under the comparison a descent would make (the key reference's present
  // settings): above the last key, so above every separator and entry.
  if (KeyRef->CompareKeys(key, m_last.Key.data(), true, session, nullptr, nullptr) <= 0) return false;
  auto leaf = read(session, m_last.Leaf);
  // Room for one more entry without a split.
  if (!shows_last(*leaf) || !leaf->LeafController.CanInsert()) return false;
  const std::int32_t n = leaf->GetEntryCount();
  // Turned off before the leaf changes: if the insert raises, the noted key and count are not used
  // again.
  m_last.Valid = false;
  unsigned char ref[6];
  pack_id(id, ref);
  leaf->LeafController.InsertAt(key, ref, n);
  leaf->SetModified();
  leaf.reset();
  // The new key becomes the noted one, and the old buffer is kept as scratch for the next append,
  // which saves an allocation.
  m_last.Key.swap(m_append_key);
  m_last.LeafCount = n + 1;
  m_last.Counter = IndexManager.TableData.RecordManager->UpdateCounter;
  m_last.Valid = true;
  return true;
}

// Answers whether an entry with this key exists already; an index that is neither unique nor
// primary lets every key in. A key above the waiting keys, or above the noted last key, is new
// without any search. Otherwise the tree is searched for it.
bool TVFSBTreeRecordIndex::CanInsertKey(std::int32_t session, const void* record_buffer) {
  if (IndexDef.RootPageNo == -1) no_tree(20126);
  if (!IndexDef.Unique && !IndexDef.Primary) return true;
  if (!KeyRef) build_key_ref();
  // Cleared at the start, so defer_append can rely on a result of the latest check alone.
  m_checked.Valid = false;
  if (m_waiting.Count > 0) {
    if (above_waiting(session, record_buffer)) return true;
    // Waiting keys are not in the tree yet, so a search before settling would miss a duplicate
    // among them. It also comes before last_key_holds, because settling changes m_last.
    SettleAppends();
  }
  const bool last_holds = last_key_holds(session);
  TVFSBTreePagePtr root;
  if (!last_holds) root = read_root(session, 20126);
  // Whole keys compared; the key reference is mostly set so already, and
  // then needs nothing put back.
  std::optional<CompareScope> scope;
  const bool whole = whole_compare();
  if (!whole) {
    scope.emplace(*KeyRef);
    KeyRef->ComparePartCount = KeyRef->GetPartCount();
    KeyRef->CompareLimits.assign(KeyRef->Parts.size(), -1);
  }
  // The key in a buffer the index keeps, zeroed as a new one would be.
  unsigned char* key = zeroed(m_check_key, std::max(KeyRef->KeySize, 1));
  KeyRef->MakeKey(record_buffer, key);
  // Above the tree's last key: in no entry (the tree's own order decides).
  if (last_holds && KeyRef->CompareKeys(key, m_last.Key.data(), false, -1, nullptr, nullptr) > 0) {
    // Noted just when the key reference was already set to whole keys, because defer_append uses
    // it in place of its own comparison. The 0 says that no key was waiting.
    if (whole) m_checked = {true, IndexManager.TableData.RecordManager->UpdateCounter, 0};
    return true;
  }
  if (!root) root = read_root(session, 20126);
  TVFSKeyPath path;
  return !root->FindKey(session, true, path, scEqual, key);
}

// Keys wait only while nothing but their inserts changed the table: the
// last of them is the tree's last key then, and a key above it is in no
// entry.
bool TVFSBTreeRecordIndex::above_waiting(std::int32_t session, const void* record_buffer) {
  const Waiting& w = m_waiting;
  // The record being checked is not in the table yet, so the counter must still be the one of the
  // last waiting key; defer_append, which runs after the record went in, expects it one higher.
  if (w.Counter != IndexManager.TableData.RecordManager->UpdateCounter || !waiting_holds(session) || !whole_compare())
    return false;
  unsigned char* key = zeroed(m_check_key, KeyRef->KeySize);
  KeyRef->MakeKey(record_buffer, key);
  // Entries lie one after another as key and 6-byte reference. With a key size of 14 and three
  // waiting, the last starts at 2 * 20 = 40.
  const unsigned char* last = w.Entries.data() + static_cast<std::size_t>(w.Count - 1) * (KeyRef->KeySize + 6);
  if (KeyRef->CompareKeys(key, last, false, -1, nullptr, nullptr) <= 0) return false;
  m_checked = {true, w.Counter, w.Count};
  return true;
}

bool TVFSBTreeRecordIndex::CanUpdateKey(std::int32_t session, const void* old_buffer, const void* new_buffer) {
  if (!KeyRef) build_key_ref();
  // An unchanged key would meet its own record's entry in CanInsertKey and be refused as a
  // duplicate, so it is let through first.
  if (CompareRecordKeys(old_buffer, new_buffer, KeyRef->GetPartCount()) == 0) return true;
  return CanInsertKey(session, new_buffer);
}

// --- maintenance ----------------------------------------------------------------------------

// --- waiting appends --------------------------------------------------------------------------

void TVFSBTreeRecordIndex::DeferAppends(bool on) {
  // Settled while deferring is still on, so no key is left waiting once it is off.
  if (!on) SettleAppends();
  m_defer_appends = on;
}

// Discards the waiting keys without putting them in the tree, which is right when their records
// have gone too.
void TVFSBTreeRecordIndex::DropAppends() {
  m_waiting.Count = 0;
  m_waiting.Entries.clear();
}

// Says whether the tree and session are still those the keys were queued for. The table's counter
// is not part of it; callers that need it compare it themselves.
bool TVFSBTreeRecordIndex::waiting_holds(std::int32_t session) {
  const Waiting& w = m_waiting;
  return w.Session == session && w.Ends == page_manager().SessionEndStamp &&
         w.Structure == IndexManager.TableData.StructureStamp() && w.Root == IndexDef.RootPageNo && memo_allowed();
}

// Queues the key in place of an insert. A false result means that the key was not queued and
// insert_entry has to place it.
bool TVFSBTreeRecordIndex::defer_append(std::int32_t session, const void* record_buffer, const TVFSRecordID& id) {
  const TVFSBaseRecordManager* records = IndexManager.TableData.RecordManager.get();
  Waiting& w = m_waiting;
  // While the queue is being written to the tree nothing may join it, since settle_waiting holds
  // pointers into its buffer.
  if (!m_defer_appends || !AppendAtEnd || m_settling || !records || !KeyRef || w.Count >= kMostWaiting) return false;
  const auto size = static_cast<std::size_t>(KeyRef->KeySize);
  const std::size_t stride = size + 6;
  // The uniqueness check of this very record (CanInsertKey, just before the
  // record went in) found the waiting keys, or the tree's last key, as what
  // follows needs them: only this record went into the table since.
  const bool after_check = m_checked.Valid &&
                           static_cast<std::int64_t>(m_checked.Counter) + 1 == records->UpdateCounter &&
                           m_checked.Waiting == w.Count && (w.Count > 0 ? w.Session == session : m_last.Leaf >= 0);
  // A check vouches for one insert; left standing, it could be taken for a later record.
  m_checked.Valid = false;
  if (!after_check) {
    if (w.Count > 0) {
      // Only this key's record went into the table since the last one waited.
      if (!waiting_holds(session) || static_cast<std::int64_t>(w.Counter) + 1 != records->UpdateCounter) return false;
    } else {
      // The first waits where append_at_end would put it: the tree as the
      // insert that noted its last key left it.
      if (!next_after_last(session)) return false;
    }
  }
  const std::size_t at = static_cast<std::size_t>(w.Count) * stride;
  // Doubling keeps the number of moves low when many keys wait. The resize can move the buffer, so
  // the pointer to the new key is taken after it.
  if (w.Entries.size() < at + stride) w.Entries.resize(std::max(at + stride, w.Entries.size() * 2));
  unsigned char* key = w.Entries.data() + at;
  std::memset(key, 0, size);
  KeyRef->MakeKey(record_buffer, key);
  // Under the comparison a descent would make: above every key before it.
  // The check found it so if it made the same key with the same whole
  // comparison.
  const bool same =
      after_check && m_check_key.size() == size && std::memcmp(key, m_check_key.data(), size) == 0 && whole_compare();
  const unsigned char* last = w.Count > 0 ? key - stride : m_last.Key.data();
  // The queue has to ascend, because append_run writes it to the last leaf in the order it lies.
  // For the first waiting key the tree's noted last key is the one to beat.
  if (!same && KeyRef->CompareKeys(key, last, true, session, nullptr, nullptr) <= 0) return false;
  pack_id(id, key + size);
  // The first key fixes which session, structure and root the queue belongs to; waiting_holds
  // compares later keys with these.
  if (w.Count == 0) {
    w.Session = session;
    w.Ends = page_manager().SessionEndStamp;
    w.Structure = IndexManager.TableData.StructureStamp();
    w.Root = IndexDef.RootPageNo;
  }
  // Counted once key and reference are complete. On the failing ways out above, bytes already
  // written lie beyond Count and are ignored.
  w.Count += 1;
  w.Counter = records->UpdateCounter;
  return true;
}

// Writes as many of the entries as the last leaf takes and returns their number. It returns 0 when
// the noted leaf no longer fits or has no room. The queue has the leaf's own layout, key then
// 6-byte reference, so the entries are handed over as they lie.
std::int32_t TVFSBTreeRecordIndex::append_run(std::int32_t session, const unsigned char* entries, std::int32_t count) {
  if (!last_leaf_holds(session)) return 0;
  const auto size = static_cast<std::size_t>(KeyRef->KeySize);
  const std::size_t stride = size + 6;
  auto leaf = read(session, m_last.Leaf);
  if (!shows_last(*leaf) || static_cast<std::size_t>(leaf->GetReferenceSize()) != 6) return 0;
  const std::int32_t n = leaf->GetEntryCount();
  const std::int32_t k = leaf->LeafController.AppendEntries(entries, count);
  if (k == 0) return 0;
  leaf->SetModified();
  leaf.reset();
  const unsigned char* last = entries + static_cast<std::size_t>(k - 1) * stride;
  m_last.Key.assign(last, last + size);
  // Key and count follow the leaf, so shows_last agrees on the next turn. The counter is left to
  // settle_waiting.
  m_last.LeafCount = n + k;
  return k;
}

// Writes the queue to the tree in order. The caller must have keys waiting or accept that the
// stored session is tested even for an empty queue.
void TVFSBTreeRecordIndex::settle_waiting() {
  Waiting& w = m_waiting;
  // A session that ended since went with its pages: a rollback took the
  // records too (a hold settles before its batch commits).
  if (!waiting_holds(w.Session)) {
    m_last.Valid = false;
    DropAppends();
    return;
  }
  m_settling = true;
  const auto size = static_cast<std::size_t>(KeyRef->KeySize);
  const std::size_t stride = size + 6;
  const std::int32_t session = w.Session;
  std::int32_t done = 0;
  try {
    // With 50 keys waiting and room for 30, the first turn appends 30. The next finds no room and
    // inserts one key by a descent that splits the leaf; note_last_key then names the new last
    // leaf, and the remaining 19 can be appended there.
    while (done < w.Count) {
      const unsigned char* e = w.Entries.data() + static_cast<std::size_t>(done) * stride;
      std::int32_t k = append_run(session, e, w.Count - done);
      if (k == 0) {
        // No room in the last leaf: the descent splits it as the insert of
        // this key alone would have.
        m_last.Valid = false;
        auto root = read_root(session, 20127);
        TVFSKeyPath path;
        root->Insert(session, e, path, e + size);
        root.reset();
        note_last_key(session, path, e);
        k = 1;
      }
      done += k;
    }
  } catch (...) {
    // What went in stays in; the rest waits for the next settle.
    m_settling = false;
    m_last.Valid = false;
    // With 31 keys done and a stride of 20, the first 620 bytes go. The queue then starts with the
    // key that failed, and no key goes in twice.
    w.Entries.erase(w.Entries.begin(), w.Entries.begin() + static_cast<std::ptrdiff_t>(done * stride));
    w.Count -= done;
    throw;
  }
  // The counter is then set to that of the last waiting key, not the table's present one. A settle
  // can run when the next record is already in the table, and next_after_last must still see that
  // record as one change ahead.
  m_settling = false;
  // The tree holds every key of the records up to the last that waited.
  if (m_last.Valid) m_last.Counter = w.Counter;
  w.Count = 0;
}

// Tries the cheapest way first: queue the key, append it to the last leaf, and at last a descent
// from the root.
void TVFSBTreeRecordIndex::insert_entry(std::int32_t session, const void* record_buffer, const TVFSRecordID& id) {
  if (defer_append(session, record_buffer, id)) return;
  // Keys that waited go in before this one. That also brings m_last up to date, which
  // append_at_end depends on.
  SettleAppends();
  if (append_at_end(session, record_buffer, id)) return;
  // The insert can split pages or put the key elsewhere, so the noted key is dropped first. It is
  // noted anew below if this key turns out to be the last.
  m_last.Valid = false;
  auto root = read_root(session, 20127);
  TVFSKeyBuffer key(KeyRef->AllocKey());
  KeyRef->MakeKey(record_buffer, key.get());
  unsigned char ref[6];
  pack_id(id, ref);
  TVFSKeyPath path;
  root->Insert(session, key.get(), path, ref);
  root.reset();
  note_last_key(session, path, key.get());
}

void TVFSBTreeRecordIndex::InsertRecord(sql::TVFSCursor& cursor) {
  // Tested here because a key that is queued never reaches read_root, which would raise for a
  // missing tree.
  if (IndexDef.RootPageNo == -1) no_tree(20127);
  insert_entry(CursorSessionID(&cursor), cursor.RecordBuffer, cursor.CurrentRecordID);
}

// Key and record ID together name the entry, so of several equal keys just this record's goes. The
// cursor's buffer must still hold the values the record was indexed under; if no entry matches,
// this raises.
void TVFSBTreeRecordIndex::DeleteRecord(sql::TVFSCursor& cursor) {
  SettleAppends();
  m_last.Valid = false;
  const std::int32_t session = CursorSessionID(&cursor);
  auto root = read_root(session, 20123);
  TVFSKeyBuffer key(KeyRef->AllocKey());
  KeyRef->MakeKey(cursor.RecordBuffer, key.get());
  unsigned char ref[6];
  pack_id(cursor.CurrentRecordID, ref);
  TVFSKeyPath path;
  if (!root->Delete(session, key.get(), path, ref)) Raise(20027, "Index error: cannot delete entry. Entry not found");
}

// Does one half of a change per call: with remove_old set it deletes the old entry and inserts
// nothing, without it the new entry is inserted. Both calls need the old and the new buffer, since
// an unchanged key makes either of them return early.
void TVFSBTreeRecordIndex::UpdateRecord(sql::TVFSCursor& cursor, bool remove_old) {
  SettleAppends();
  if (!KeyRef) build_key_ref();
  // Most edits leave an index's columns as they were, byte for byte: no
  // full keys need making for that.
  if (cursor.OldRecordBuffer && cursor.RecordBuffer && KeyRef->SameKeyBytes(cursor.OldRecordBuffer, cursor.RecordBuffer))
    return;
  // Values can differ in their bytes and still compare equal; the entry then keeps its place and
  // the tree is left alone.
  if (CompareRecordKeys(cursor.OldRecordBuffer, cursor.RecordBuffer, KeyRef->GetPartCount()) == 0) return;
  const std::int32_t session = CursorSessionID(&cursor);
  if (!remove_old) {
    insert_entry(session, cursor.RecordBuffer, cursor.CurrentRecordID);
    return;
  }
  m_last.Valid = false;
  auto root = read_root(session, 20123);
  TVFSKeyBuffer key(KeyRef->AllocKey());
  // Made from the old buffer, because the entry in the tree still carries the old values.
  KeyRef->MakeKey(cursor.OldRecordBuffer, key.get());
  unsigned char ref[6];
  pack_id(cursor.CurrentRecordID, ref);
  TVFSKeyPath path;
  if (!root->Delete(session, key.get(), path, ref)) Raise(20250, "Index error: cannot delete entry. Entry not found");
}

}  // namespace nelvo::vfs
