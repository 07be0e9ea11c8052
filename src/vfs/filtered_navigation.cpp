// Filtered navigation of the base table data: a restricted cursor (filter,
// dataset expression, filter callback, range, key restriction) moves to its
// next matching record, locates records, counts and numbers them, and keeps
// its record bitmap. Every restriction becomes scan conditions; conditions
// on one index are merged (a contradiction answers without a scan), the
// cheapest index condition or pair is chosen by an estimate in pages (or no
// index), the scan runs and the remaining conditions are checked on each
// candidate record.
//
// What must stay true:
//  - The sub-expressions taken out of the filters for a scan are put back on
//    every path out.
//  - Conditions chosen to drive a scan are enforced exactly by the index
//    range; every other condition is checked on the record.
//  - A failed search leaves the cursor where it was.
#include <algorithm>
#include <cstring>
#include <limits>
#include <typeinfo>

#include "sqlbase/excepts.h"
#include "sqlbase/memory.h"
#include "sqlbase/types.h"
#include "vfs/btree_record_index.h"
#include "vfs/table_data.h"

namespace nelvo::vfs {

using sql::MemoryManager;
using sql::Raise;
using sql::RaiseFmt;
using sql::TVFSCursor;
using sql::TVFSScanSearchCondition;
using sql::TVFSScanSearchConditionArray;
namespace sk = sql::sk;

namespace {

// A block of the memory manager freed on every path out.
struct Scratch {
  void* p = nullptr;
  // A size of zero or less is raised to one byte, so AllocMem is asked for a real block even when
  // the caller's computed size is empty.
  explicit Scratch(std::int64_t size) : p(MemoryManager().AllocMem(std::max<std::int64_t>(size, 1))) {}
  Scratch() = default;
  ~Scratch() {
    // Destructors are noexcept by default, so an exception leaving this one would end the process,
    // above all while another exception is already unwinding. A failure to free is therefore
    // swallowed.
    try {
      if (p) MemoryManager().FreeAndNillMem(p);
    } catch (...) {
    }
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
};

// Asks the cursor's filter callback about a record. The callback sees a copy
// with the record id in the cursor's bookmark area; the copy goes through
// BeforeFreeRecordBuffer on every path.
bool callback_accepts(TVFSTableData& table, TVFSCursor& cursor, const void* record_buffer,
                      const sql::TVFSRecordID& id) {
  // The copy takes the larger of the two sizes: the memcpy below fills GetMemoryRecordSize bytes,
  // while the bookmark and the callback work with the cursor's own buffer layout, which can be
  // longer.
  Scratch copy(std::max(cursor.RecordBufferSize, table.GetMemoryRecordSize()));
  std::memcpy(copy.p, record_buffer, static_cast<std::size_t>(table.GetMemoryRecordSize()));
  // The bookmark is written only when the cursor's buffer reaches at least 7 bytes past
  // BookmarkOffset. With an offset of 100, a RecordBufferSize of 106 skips the write and 107
  // allows it, so a short buffer is not overrun.
  if (cursor.RecordBufferSize >= cursor.BookmarkOffset + 7) cursor.SetBookmarkID(copy.p, id, 0);
  bool accepted = false;
  try {
    accepted = cursor.FilterCallback(copy.p, cursor.OwnerDataSet);
  } catch (...) {
    // The copy has to be handed to BeforeFreeRecordBuffer before Scratch releases its memory, so
    // the exception path does this itself and then rethrows the callback's error unchanged.
    table.BeforeFreeRecordBuffer(copy.p);
    throw;
  }
  table.BeforeFreeRecordBuffer(copy.p);
  return accepted;
}

// Takes a snapshot of the cursor's position and puts it back at the end of the scope, so a search
// may move the cursor freely in between. After keep() the snapshot is only freed and the cursor
// stays where it is. The destructor frees the snapshot in both cases, so the cursor must outlive
// this object.
class SavedPosition {
 public:
  explicit SavedPosition(TVFSCursor& cursor) : m_cursor(cursor), m_position(cursor.SavePosition()) {}
  ~SavedPosition() {
    if (m_keep) {
      m_cursor.FreePosition(m_position);
      return;
    }
    m_cursor.RestorePosition(m_position);
    m_cursor.FreePosition(m_position);
  }
  void keep() { m_keep = true; }
  SavedPosition(const SavedPosition&) = delete;
  SavedPosition& operator=(const SavedPosition&) = delete;

 private:
  TVFSCursor& m_cursor;
  void* m_position;
  bool m_keep = false;
};

// Puts the covered sub-expressions back whatever happens.
class CoveredScope {
 public:
  // Both numbers are positions in the list, with -1 for none, and they are used again by the
  // destructor. The list must therefore not be reordered, shortened or extended in front of them
  // while the scope lives.
  CoveredScope(TVFSScanSearchConditionArray& c, std::int32_t first, std::int32_t second)
      : m_c(c), m_first(first), m_second(second) {
    m_c.RemoveCoveredSubexpressions(first, second);
  }
  ~CoveredScope() {
    try {
      m_c.RestoreCoveredSubexpressions(m_first, m_second);
    } catch (...) {
    }
  }
  CoveredScope(const CoveredScope&) = delete;
  CoveredScope& operator=(const CoveredScope&) = delete;

 private:
  TVFSScanSearchConditionArray& m_c;
  std::int32_t m_first, m_second;
};

// Owns the state of one range scan and gives it back to the index that created it, so a scan left
// by return or by exception does not leak it. After release() the pointer is null and the
// destructor does nothing.
class RangeStateScope {
 public:
  explicit RangeStateScope(TVFSIndex& index) : m_index(index), state(index.CreateRangeState()) {}
  ~RangeStateScope() {
    if (state) m_index.FreeRangeState(state);
  }
  // The state passes to the caller (a B-tree's state, freed by delete).
  TVFSIndexRangeState* release() {
    TVFSIndexRangeState* s = state;
    state = nullptr;
    return s;
  }
  RangeStateScope(const RangeStateScope&) = delete;
  RangeStateScope& operator=(const RangeStateScope&) = delete;

 private:
  TVFSIndex& m_index;

 public:
  TVFSIndexRangeState* state;
};

// A condition takes one of two forms: an expression evaluated on the record, or a key compared on
// an index. IndexID -1 marks a condition without an index, which can neither drive a scan nor be
// merged.
bool is_index_condition(const TVFSScanSearchCondition& c) { return !c.Expression && c.IndexID != -1; }

// A sub-expression leaves the residual filter only when every index
// condition that enforces a part of it is taken: a comparison's range and
// its bound just past the NULL keys may end up in two conditions, and the
// taken one alone does not enforce the comparison. What an untaken
// condition covers is struck from the taken ones, so it stays in the filter.
void keep_partly_covered(TVFSScanSearchConditionArray& conditions, std::int32_t first, std::int32_t second) {
  // Without a first condition no index drives the scan, so nothing is taken out of the filters and
  // there is nothing to strike.
  if (first < 0) return;
  // Say node N is covered by conditions 1 and 2 and only condition 1 is taken. The loop meets
  // condition 2 as untaken, finds N among its covered nodes and erases N from condition 1, so N is
  // still evaluated on each candidate record.
  for (std::int32_t i = 0; i < conditions.Count(); ++i) {
    const TVFSScanSearchCondition& other = *conditions.Item(i);
    if (i == first || i == second || !is_index_condition(other)) continue;
    for (std::size_t k = 0; k < other.Expressions.size() && k < other.CoveredNodes.size(); ++k)
      for (const std::int32_t taken : {first, second}) {
        if (taken < 0 || taken == i) continue;
        TVFSScanSearchCondition& c = *conditions.Item(taken);
        // CoveredNodes and Expressions are parallel lists, so an entry is erased from both at the
        // same position. Walking from the back keeps the positions still to be visited unchanged
        // by the erase.
        for (std::size_t j = c.CoveredNodes.size(); j-- > 0;) {
          if (j >= c.Expressions.size() || c.CoveredNodes[j] != other.CoveredNodes[k] ||
              c.Expressions[j] != other.Expressions[k])
            continue;
          c.CoveredNodes.erase(c.CoveredNodes.begin() + static_cast<std::ptrdiff_t>(j));
          c.Expressions.erase(c.Expressions.begin() + static_cast<std::ptrdiff_t>(j));
        }
      }
  }
}

std::int32_t key_field_count(const TVFSCursor& cursor, const void* key) {
  std::int32_t n = 0;
  // The column count is a four-byte integer that starts 2 bytes into the key info area. It is
  // copied out with memcpy because that address need not be aligned for an int.
  std::memcpy(&n, static_cast<const unsigned char*>(key) + cursor.KeyInfoOffset + 2, 4);
  return n;
}

}  // namespace

// Read by scan_index_for_storage_order. While it is set, a scan sets bits only if they can end up
// in a valid bitmap; cleared, it sets them for any bitmap it is given. The record found is the
// same either way.
bool g_scan_skips_unread_bits = true;

// Everything one search hands from FindRecord to the scan functions. The scans write their result
// into found and bitmap_complete; the references and pointers are borrowed from the caller, so the
// context must not outlive that call.
struct TVFSTableData::ScanContext {
  TVFSCursor& cursor;
  std::int32_t session;
  TVFSScanSearchConditionArray& conditions;
  // Positions in conditions of the one or two conditions that drive the scan. A first of -1 means
  // no index drives it, a second of -1 means a single condition does.
  std::int32_t first;
  std::int32_t second;
  // Set when the whole bitmap is being built: the scans then run on past the first match to the
  // end. Otherwise the search wants a single record.
  bool rebuild;
  TVFSRecordBitmap* bitmap;
  bool forward;
  bool from_start;
  // Meaningful only when the scan returned true. In a rebuild it may be the last accepted record
  // instead of the nearest one, which is why only the bits count there.
  TVFSRecordID found;
  void* buffer;  // the scan's own record buffer
  // Set by a scan that went from the start through its whole range, so that the bits stand for all
  // matches. FindRecord then marks the bitmap valid although no rebuild was asked for.
  bool bitmap_complete = false;
};

// --- small helpers ---------------------------------------------------------------------

TVFSIndexPositionCache* TVFSTableData::PositionCache(const TVFSCursor& cursor) {
  // One cache per cursor, found by the cursor's address and created on first use. Each lives in
  // its own heap block, so a returned pointer survives the growth of the list.
  for (auto& [c, cache] : m_position_caches)
    if (c == &cursor) return cache.get();
  m_position_caches.emplace_back(&cursor, std::make_unique<TVFSIndexPositionCache>());
  return m_position_caches.back().second.get();
}

// Returns the cursor's bitmap and first replaces it when it is missing, of another type or bound
// to another table. The replacement destroys the old object, so a reference obtained earlier must
// not be used after a call that had to replace it.
TVFSRecordBitmap& TVFSTableData::CursorBitmap(TVFSCursor& cursor) {
  // Asked at every step: the class is final, so its exact type answers
  // what the cast would.
  sql::TVFSRecordBitmap* given = cursor.RecordBitmap.get();
  auto* bitmap = given && typeid(*given) == typeid(TVFSRecordBitmap) ? static_cast<TVFSRecordBitmap*>(given) : nullptr;
  if (!bitmap || bitmap->TableData != this) {
    cursor.RecordBitmap = std::make_unique<TVFSRecordBitmap>(this);
    bitmap = static_cast<TVFSRecordBitmap*>(cursor.RecordBitmap.get());
  }
  return *bitmap;
}

// Reads by record id alone, independent of any index or filter. The buffer must hold a full memory
// record; a result other than grOK comes back as false, which the scans take as a reason to pass
// over the entry.
bool TVFSTableData::read_record(std::int32_t session, const TVFSRecordID& id, void* buffer) {
  TVFSNavigationInfo info;
  info.Mode = grmCurrent;
  info.RecordID = id;
  info.RecordBuffer = buffer;
  RecordManager->GetRecord(session, info);
  return info.Result == grOK;
}

// Checks the range on the record itself by comparing its key with the two range keys, each over
// its own number of leading columns. A missing key leaves that side open, and without an active
// range or a current index everything is inside.
bool TVFSTableData::InRange(TVFSCursor& cursor, const void* record_buffer) {
  if (!cursor.IsRangeActive() || !cursor.HasCurrentIndex()) return true;
  TVFSIndex* index = IndexManager->GetIndex(cursor.CurrentIndexID);
  if (cursor.RangeStartKey) {
    const int r = index->CompareRecordKeys(record_buffer, cursor.RangeStartKey, cursor.RangeStartFieldCount);
    // A record equal to the start key gives r == 0. With start key 5, record 5 is refused when the
    // start is exclusive and accepted when it is inclusive; the end below mirrors this.
    if (cursor.RangeStartExclusive ? r <= 0 : r < 0) return false;
  }
  if (cursor.RangeEndKey) {
    const int r = index->CompareRecordKeys(record_buffer, cursor.RangeEndKey, cursor.RangeEndFieldCount);
    if (cursor.RangeEndExclusive ? r >= 0 : r > 0) return false;
  }
  return true;
}

// Tests one record without a scan: range first, then the two expressions, and the filter callback
// last because it needs a copy of the record. The first refusal ends the test.
bool TVFSTableData::RecordMatches(TVFSCursor& cursor, const void* record_buffer, const TVFSRecordID& id) {
  if (!InRange(cursor, record_buffer)) return false;
  for (sql::TVFSExpression* e : {cursor.FilterExpression.get(), cursor.SearchExpression}) {
    if (!e || e->IsEmpty()) continue;
    // The expression reads its field values from this buffer, so the buffer has to be set before
    // GetBooleanValue, and for each record anew.
    e->SetRecordBuffer(record_buffer, 0);
    if (!e->GetBooleanValue()) return false;
  }
  return !cursor.FilterCallback || callback_accepts(*this, cursor, record_buffer, id);
}

// Works on what the cursor holds at the moment: RecordBuffer must already contain the record that
// CurrentRecordID names, since nothing is read here.
bool TVFSTableData::RecordMatchesCursor(TVFSCursor& cursor) {
  if (!cursor.IsRestricted()) return true;
  return RecordMatches(cursor, cursor.RecordBuffer, cursor.CurrentRecordID);
}

// Evaluates an index condition on a record in place of a range scan. The sign of r tells where the
// record's key lies in index order relative to the condition's key: for Before with key 10, record
// 7 gives r < 0 and passes, record 10 gives 0 and fails.
bool TVFSTableData::ConditionMatches(const TVFSScanSearchCondition& c, const void* record_buffer) {
  TVFSIndex* index = IndexManager->GetIndex(c.IndexID);
  int r;
  if (c.PartialKey) {
    auto* btree = dynamic_cast<TVFSBTreeRecordIndex*>(index);
    // A partial key is compared as a prefix, which only the B-tree index offers here. Another kind
    // of index falls back to the ordinary comparison over the same number of columns.
    r = btree ? btree->CompareRecordKeysPartial(record_buffer, c.Key, c.KeyColumnCount, true)
              : index->CompareRecordKeys(record_buffer, c.Key, c.KeyColumnCount);
  } else {
    r = index->CompareRecordKeys(record_buffer, c.Key, c.KeyColumnCount);
  }
  switch (c.Kind) {
    case sk::Equal: return r == 0;
    case sk::Before: return r < 0;
    case sk::After: return r > 0;
    case sk::BeforeOrEqual: return r <= 0;
    case sk::AfterOrEqual: return r >= 0;
    // A kind outside the five comparisons sets no bound, so it refuses nothing.
    default: return true;
  }
}

// --- the record bitmap -------------------------------------------------------------------

bool TVFSTableData::ResetRecordBitmap(TVFSRecordBitmap& bitmap, std::int32_t index_id) {
  // Prepares an empty bitmap for new bits: it is stamped with the table's present update counter
  // and told whether its bits follow an index or the storage order. Valid is left for the caller
  // to set once the bits are complete.
  bitmap.Clear();
  bitmap.UpdateCounter = RecordManager ? RecordManager->UpdateCounter : 0;
  bitmap.IndexOrdered = index_id != -1;
  return true;
}

void TVFSTableData::EnsureRecordBitmap(TVFSCursor& cursor) {
  TVFSTableDataLock lock(*this);
  TVFSRecordBitmap& bitmap = CursorBitmap(cursor);
  // The bits of an index-ordered bitmap mean something else than those in storage order. A bitmap
  // built without an index and asked for after one was set has IndexOrdered false against
  // HasCurrentIndex true and must be rebuilt, even if no record changed.
  const bool wrong_order = bitmap.Valid && bitmap.IndexOrdered != cursor.HasCurrentIndex();
  // An invalid bitmap is built only for a restricted cursor; an unrestricted one gets its counts
  // and numbers from the table or the index and needs no bits.
  if ((bitmap.Valid && (bitmap.IsStale() || wrong_order)) || (!bitmap.Valid && cursor.IsRestricted()))
    RebuildRecordBitmap(cursor);
}

void TVFSTableData::RebuildRecordBitmap(TVFSCursor& cursor) {
  TVFSTableDataLock lock(*this);
  TVFSRecordBitmap& bitmap = CursorBitmap(cursor);
  bitmap.Clear();
  const std::int32_t session = CursorSessionID(&cursor);
  bitmap.SetSize(GetBitmapSize(session));
  // FindRecord returns early on an empty table and would leave the bitmap invalid, so the empty
  // result is made and marked valid here.
  if (!RecordManager || RecordManager->RecordCount == 0) {
    ResetRecordBitmap(bitmap, cursor.CurrentIndexID);
    bitmap.Valid = true;
    return;
  }
  SavedPosition position(cursor);
  // Placing the cursor before the first record also makes build_conditions leave out the
  // restriction key, so the scan covers every match and not only those beyond the current record.
  // SavedPosition brings the old place back.
  cursor.AtBOF = true;
  cursor.AtEOF = false;
  FindRecord(cursor, nullptr, true, &bitmap, nullptr, true, true, nullptr);
}

// An unrestricted cursor sees the whole table, so the table's own count answers. For a restricted
// one the count is the number of set bits, which may first cost a complete scan to build them.
std::int64_t TVFSTableData::GetCursorRecordCount(TVFSCursor& cursor) {
  TVFSTableDataLock lock(*this);
  if (!cursor.IsRestricted()) return GetRecordCount(&cursor);
  EnsureRecordBitmap(cursor);
  return CursorBitmap(cursor).GetCount();
}

// Looks for the next set bit from the current record or from an end of the bitmap. In storage
// order the record id is enough; in index order the current record is turned into a key path, the
// next marked path is found, and that path is turned back into a record id.
bool TVFSTableData::find_in_bitmap(TVFSCursor& cursor, bool from_start, TVFSRecordBitmap& bitmap, TVFSRecordID& id,
                                   bool forward) {
  const std::int32_t session = CursorSessionID(&cursor);
  if (!bitmap.IndexOrdered) return bitmap.FindRecordID(from_start, forward, id, cursor.CurrentRecordID);
  TVFSIndex* index = IndexManager->GetIndex(cursor.CurrentIndexID);
  std::unique_ptr<TVFSKeyPath> current;
  if (!from_start) {
    Scratch buffer(GetMemoryRecordSize());
    current = index->CreateKeyPath();
    // The path is found by the record's key, so the record is read first. If the record or its
    // index entry is no longer there, the search has no place to go on from and reports nothing
    // found.
    if (!read_record(session, cursor.CurrentRecordID, buffer.p) ||
        !index->FindRecordPath(session, cursor.CurrentRecordID, *current, buffer.p))
      return false;
  }
  auto path = index->CreateKeyPath();
  if (!bitmap.FindKeyPath(from_start, forward, cursor.CurrentIndexID, *path, current.get())) return false;
  index->GetRecordIDAtPath(session, *path, id);
  return true;
}

// --- kept range scans ------------------------------------------------------------------------

TVFSTableData::KeptRange* TVFSTableData::kept_range(const TVFSCursor& cursor, bool create) {
  // Found by the cursor's address, as in PositionCache. With create false the result is null for a
  // cursor that has not kept a scan yet.
  for (auto& [c, kept] : m_kept_ranges)
    if (c == &cursor) return kept.get();
  if (!create) return nullptr;
  m_kept_ranges.emplace_back(&cursor, std::make_unique<KeptRange>());
  return m_kept_ranges.back().second.get();
}

void TVFSTableData::drop_kept_range(const TVFSCursor& cursor) {
  // Only the scan state is released; the entry stays for later use. kept_range_matches asks for
  // State first, so an entry without one is not used.
  if (KeptRange* k = kept_range(cursor, false)) k->State.reset();
}

bool TVFSTableData::range_keepable(const TVFSCursor& cursor) {
  // The range is the whole restriction, on the cursor's own index.
  return cursor.IsRangeActive() && cursor.HasCurrentIndex() && !cursor.IsFiltered() && !cursor.HasIndexFieldNames();
}

namespace {

// Two absent keys are equal, an absent and a present one are not. Present keys are compared byte
// by byte, so equal values stored with different bytes merely lead to a fresh scan.
bool same_key(const std::vector<unsigned char>& kept, bool had, const void* key, std::int32_t size) {
  if (!key) return !had;
  return had && kept.size() == static_cast<std::size_t>(size) && std::memcmp(kept.data(), key, kept.size()) == 0;
}

}  // namespace

bool TVFSTableData::kept_range_matches(const KeptRange& k, const TVFSCursor& cursor, std::int32_t session,
                                       bool forward, TVFSBTreeRecordIndex& index, std::uint64_t stamp) {
  // The keys were copied at the record size, which only a change of the
  // table's structure (and so of its pages) alters.
  const auto size = static_cast<std::int32_t>(std::max(k.StartKey.size(), k.EndKey.size()));
  // A kept scan may go on only if nothing it depends on has changed: the index's stamp, session,
  // index, root page, direction, range and the record the cursor stands on. If the cursor was
  // moved elsewhere in between, RecordID differs and a new scan starts. A stamp of 0 means that no
  // state can be kept.
  return k.State && stamp != 0 && k.Stamp == stamp && k.Session == session && k.IndexID == cursor.CurrentIndexID &&
         k.Root == index.IndexDef.RootPageNo && k.Forward == forward && k.RecordID == cursor.CurrentRecordID &&
         k.StartExclusive == cursor.RangeStartExclusive && k.EndExclusive == cursor.RangeEndExclusive &&
         k.StartCount == cursor.RangeStartFieldCount && k.EndCount == cursor.RangeEndFieldCount &&
         same_key(k.StartKey, k.HasStart, cursor.RangeStartKey, size) &&
         same_key(k.EndKey, k.HasEnd, cursor.RangeEndKey, size);
}

// Takes ownership of the state and notes all that kept_range_matches will compare on the next
// step. The direction is part of it, since the state can only be continued the way it was running.
void TVFSTableData::keep_range(ScanContext& ctx, TVFSBTreeRecordIndex& index, TVFSIndexRangeState* state) {
  KeptRange& k = *kept_range(ctx.cursor, true);
  k.State.reset(state);
  // Its steps go on from the state itself, not from a descent to the record.
  k.State->RememberPaths = false;
  k.Stamp = index.KeepableStateStamp();
  k.Session = ctx.session;
  k.IndexID = ctx.cursor.CurrentIndexID;
  k.Root = index.IndexDef.RootPageNo;
  k.Forward = ctx.forward;
  k.RecordID = ctx.found;
  const auto size = static_cast<std::size_t>(GetMemoryRecordSize());
  // The bytes of the range keys are copied, not their addresses: a cursor may get a new range
  // written into the same buffers, and only a comparison with the old contents shows that.
  const auto copy = [size](std::vector<unsigned char>& to, const void* key) {
    if (key) to.assign(static_cast<const unsigned char*>(key), static_cast<const unsigned char*>(key) + size);
    else to.clear();
  };
  const TVFSCursor& c = ctx.cursor;
  k.HasStart = c.RangeStartKey != nullptr;
  k.HasEnd = c.RangeEndKey != nullptr;
  copy(k.StartKey, c.RangeStartKey);
  copy(k.EndKey, c.RangeEndKey);
  k.StartExclusive = c.RangeStartExclusive;
  k.EndExclusive = c.RangeEndExclusive;
  k.StartCount = c.RangeStartFieldCount;
  k.EndCount = c.RangeEndFieldCount;
}

// --- navigation ----------------------------------------------------------------------------

std::uint8_t TVFSTableData::GetRecord(TVFSCursor& cursor, std::uint8_t mode) {
  TVFSTableDataLock lock(*this);
  if (!RecordManager) Raise(10015, "Nil pointer occured");
  return NavigateRestricted(cursor, mode);
}

// Next and Prior of a restricted cursor become a search: from the valid bitmap, from the kept scan
// of the last step, or by a new scan. All other calls navigate directly and check afterwards
// whether the record belongs to the cursor. The position is changed only once there is a record to
// stand on.
std::uint8_t TVFSTableData::NavigateRestricted(TVFSCursor& cursor, std::uint8_t mode) {
  if (RecordManager->RecordCount == 0) return grEOF;
  const std::int32_t session = CursorSessionID(&cursor);
  const bool restricted = cursor.IsRestricted();
  const bool moving = mode == grmNext || mode == grmPrior;
  const bool on_record = !cursor.AtBOF && !cursor.AtEOF;

  // A key restriction moves from its current record's key.
  Scratch restriction_key;
  // Puts the old restriction key back on every exit. It is declared after the Scratch that owns
  // the new key and so is destroyed before it, which means the member does not point at freed
  // memory.
  struct KeyBack {
    void*& slot;
    void* old;
    ~KeyBack() { slot = old; }
  } key_back{m_restriction_key, m_restriction_key};
  m_restriction_key = nullptr;
  if (moving && cursor.HasIndexFieldNames() && on_record) {
    // A whole record is read into this block, so it must hold at least a memory record even when
    // the cursor's key buffer is smaller.
    restriction_key.p = MemoryManager().AllocMem(std::max(cursor.KeyBufferSize, GetMemoryRecordSize()));
    if (!read_record(session, cursor.CurrentRecordID, restriction_key.p)) return grNotFound;
    m_restriction_key = restriction_key.p;
  }

  if (moving && restricted) {
    const bool forward = mode == grmNext;
    // A key restriction shows the first record of each key in index order,
    // whichever way the cursor moves: the complete bitmap holds just those.
    if (cursor.HasIndexFieldNames() && cursor.HasCurrentIndex()) EnsureRecordBitmap(cursor);
    // From the far end nothing lies further on.
    if (forward && cursor.AtEOF) return grEOF;
    if (!forward && cursor.AtBOF) return grBOF;
    // A forward step starts at the beginning when the cursor is before the first record, a
    // backward step at the end when it is after the last. In any other case the search goes on
    // from CurrentRecordID.
    const bool from_start = forward ? cursor.AtBOF : cursor.AtEOF;
    TVFSRecordID id;
    TVFSRecordBitmap& bitmap = CursorBitmap(cursor);
    // A valid bitmap answers (FindRecord); otherwise a step of a cursor
    // restricted by its range alone may go on with the scan of its last
    // step, which stands on the record the cursor is on.
    auto* btree = range_keepable(cursor) && !bitmap.Valid
                      ? dynamic_cast<TVFSBTreeRecordIndex*>(IndexManager->GetIndex(cursor.CurrentIndexID))
                      : nullptr;
    const std::uint64_t stamp = btree ? btree->KeepableStateStamp() : 0;
    KeptRange* kept = stamp != 0 ? kept_range(cursor, false) : nullptr;
    if (kept && !from_start && kept_range_matches(*kept, cursor, session, forward, *btree, stamp)) {
      // What FindRecord does to an invalid bitmap before it scans.
      ResetRecordBitmap(bitmap, cursor.CurrentIndexID);
      bool more = false;
      try {
        // The second argument is false, so the scan goes on from where the state stands and does
        // not start again. No conditions are passed, because this step belongs to the same range
        // as the one before.
        more = btree->GetRangeRecord(session, false, kept->State.get(), id, nullptr, nullptr, nullptr, forward);
      } catch (...) {
        // After an exception it is not known where the state stands, so it is dropped and the next
        // step begins with a fresh scan.
        kept->State.reset();
        throw;
      }
      // The end of the range was reached: the state has no further step in it, and the cursor
      // stays on its last record.
      if (!more) {
        kept->State.reset();
        return forward ? grEOF : grBOF;
      }
      // Must follow the cursor, which is set to the same id further down. Otherwise the next step
      // would not match and would scan anew from the top of the tree.
      kept->RecordID = id;
    } else {
      drop_kept_range(cursor);
      // m_keep_range_for is how scan_current_index learns that this search is a cursor's step and
      // that its state is worth keeping. Clearing it on every exit stops a later search from
      // keeping its scan by mistake.
      struct KeepFor {
        const TVFSCursor*& slot;
        ~KeepFor() { slot = nullptr; }
      } keep_for{m_keep_range_for};
      m_keep_range_for = stamp != 0 ? &cursor : nullptr;
      if (!FindRecord(cursor, nullptr, false, &bitmap, &id, forward, from_start, nullptr))
        return forward ? grEOF : grBOF;
    }
    TVFSNavigationInfo info;
    info.Mode = grmCurrent;
    info.RecordID = id;
    info.RecordBuffer = cursor.RecordBuffer;
    RecordManager->GetRecord(session, info);
    cursor.CurrentRecordID = id;
    cursor.AtBOF = cursor.AtEOF = false;
    return info.Result;
  }

  TVFSNavigationInfo info;
  info.Mode = mode;
  info.IndexID = cursor.CurrentIndexID;
  info.RecordID = cursor.CurrentRecordID;
  info.RecordBuffer = cursor.RecordBuffer;
  info.BeforeFirst = cursor.AtBOF;
  info.AfterLast = cursor.AtEOF;
  // Only a step along an index uses the cursor's position cache.
  GetRecordByNavigation(session, info, RecordManager->UpdateCounter,
                        info.IndexID != -1 ? PositionCache(cursor) : nullptr);
  // A record that was reached but lies outside the restriction counts as not found. The return
  // comes before the position fields are written, so the cursor's id and end flags stay as they
  // were.
  if (info.Result == grOK && restricted && !RecordMatches(cursor, cursor.RecordBuffer, info.RecordID))
    return grNotFound;
  cursor.CurrentRecordID = info.RecordID;
  cursor.AtBOF = info.BeforeFirst;
  cursor.AtEOF = info.AfterLast;
  return info.Result;
}

// Searches from the first record for one that meets the condition as well as the cursor's own
// restrictions. Without a bitmap, FindRecord neither answers from the kept bits nor changes them.
bool TVFSTableData::LocateRecord(TVFSCursor& cursor, sql::TVFSExpression* condition) {
  TVFSTableDataLock lock(*this);
  if (!condition) Raise(10272, "Nil pointer occured");
  TVFSRecordID id;
  bool found = false;
  {
    // The inner block puts the old position back before the outcome is looked at. The cursor then
    // moves only after the record found has also been read.
    SavedPosition restore(cursor);
    found = FindRecord(cursor, condition, false, nullptr, &id, true, true, nullptr);
  }
  if (!found) return false;
  TVFSNavigationInfo info;
  info.Mode = grmCurrent;
  info.RecordID = id;
  info.RecordBuffer = cursor.RecordBuffer;
  RecordManager->GetRecord(CursorSessionID(&cursor), info);
  if (info.Result != grOK) return false;
  cursor.CurrentRecordID = id;
  cursor.AtBOF = cursor.AtEOF = false;
  return true;
}

// Turns the cursor's search key into a condition on the current index and searches from the start;
// condition_type is the comparison to use. On success only the position is set: unlike
// LocateRecord, this does not load the record into RecordBuffer.
bool TVFSTableData::FindKey(TVFSCursor& cursor, std::uint8_t condition_type) {
  TVFSTableDataLock lock(*this);
  if (!cursor.HasCurrentIndex())
    Raise(20258, "No active index is set for Key search. Set Table.IndexName to the index on search fields.");
  if (!cursor.SearchKey) Raise(10272, "Nil pointer occured");
  TVFSScanSearchCondition key(true);
  key.Kind = condition_type;
  key.Key = cursor.SearchKey;
  key.KeySize = GetMemoryRecordSize();
  // The key may fill only some of the index's columns. The number stored with it limits the
  // comparison to those leading columns.
  key.KeyColumnCount = key_field_count(cursor, cursor.SearchKey);
  key.IndexID = cursor.CurrentIndexID;
  TVFSRecordID id;
  bool found = false;
  {
    SavedPosition restore(cursor);
    found = FindRecord(cursor, nullptr, false, nullptr, &id, true, true, &key);
  }
  if (!found) return false;
  cursor.CurrentRecordID = id;
  cursor.AtBOF = cursor.AtEOF = false;
  return true;
}

// Record numbers start at 1 and follow the order the cursor shows. The count is taken first
// because, for a restricted cursor, this also makes sure that the bitmap used below is up to date.
void TVFSTableData::SetRecNo(TVFSCursor& cursor, std::int64_t rec_no) {
  TVFSTableDataLock lock(*this);
  const std::int64_t count = GetCursorRecordCount(cursor);
  if (count == 0) return;
  // Numbers outside the table go to the nearest end: with 10 records, 0 becomes 1 and 12 becomes
  // 10. An empty result has returned before, so the lower limit does not exceed the upper one.
  rec_no = std::clamp<std::int64_t>(rec_no, 1, count);
  const std::int32_t session = CursorSessionID(&cursor);
  cursor.AtBOF = cursor.AtEOF = false;
  if (cursor.IsRestricted()) {
    TVFSRecordBitmap& bitmap = CursorBitmap(cursor);
    if (bitmap.IndexOrdered && cursor.HasCurrentIndex()) {
      TVFSIndex* index = IndexManager->GetIndex(cursor.CurrentIndexID);
      auto path = index->CreateKeyPath();
      bitmap.GetKeyPathByRecNo(cursor.CurrentIndexID, *path, rec_no);
      index->GetRecordIDAtPath(session, *path, cursor.CurrentRecordID);
    } else {
      bitmap.GetRecordIDByRecNo(cursor.CurrentRecordID, rec_no);
    }
  } else if (cursor.HasCurrentIndex()) {
    IndexManager->GetIndex(cursor.CurrentIndexID)->GetRecordIDByNo(session, cursor.CurrentRecordID, rec_no);
  } else {
    GotoRecordNumber(cursor, rec_no);
  }
}

// The counterpart of SetRecNo, with the same sources: bitmap, current index or storage order. A
// result of -1 means that the cursor is on no record or that its record cannot be read or found in
// the index.
std::int64_t TVFSTableData::GetRecNo(TVFSCursor& cursor) {
  TVFSTableDataLock lock(*this);
  if (cursor.AtBOF || cursor.AtEOF || !RecordManager || RecordManager->RecordCount == 0) return -1;
  const std::int32_t session = CursorSessionID(&cursor);
  Scratch buffer(GetMemoryRecordSize());
  if (!read_record(session, cursor.CurrentRecordID, buffer.p)) return -1;
  if (cursor.IsRestricted()) {
    // The bitmap may be missing or older than the last change to the table. Numbers are counted
    // from its bits, so it has to be current before the lookup.
    EnsureRecordBitmap(cursor);
    TVFSRecordBitmap& bitmap = CursorBitmap(cursor);
    if (bitmap.IndexOrdered && cursor.HasCurrentIndex()) {
      TVFSIndex* index = IndexManager->GetIndex(cursor.CurrentIndexID);
      auto path = index->CreateKeyPath();
      if (!index->FindRecordPath(session, cursor.CurrentRecordID, *path, buffer.p)) return -1;
      return bitmap.GetRecNoByKeyPath(cursor.CurrentIndexID, *path);
    }
    return bitmap.GetRecNoByRecordID(cursor.CurrentRecordID);
  }
  if (cursor.HasCurrentIndex())
    return IndexManager->GetIndex(cursor.CurrentIndexID)->GetRecordNo(session, cursor.CurrentRecordID, buffer.p);
  return GetRecordNumber(cursor);
}

// --- the search core --------------------------------------------------------------------------

bool TVFSTableData::FindRecord(TVFSCursor& cursor, sql::TVFSExpression* condition, bool rebuild_bitmap,
                               TVFSRecordBitmap* bitmap, TVFSRecordID* id, bool forward, bool from_start,
                               TVFSScanSearchCondition* key_condition) {
  TVFSTableDataLock lock(*this);
  if (!RecordManager) Raise(10015, "Nil pointer occured");
  if (!IndexManager) Raise(10380, "Nil pointer occured");
  if (RecordManager->RecordCount == 0) return false;
  const std::int32_t session = CursorSessionID(&cursor);
  // A search with its own condition or key never answers from the bitmap.
  const bool bitmap_answers = bitmap && !condition && !key_condition;
  // A bitmap that cannot answer is emptied and stamped before the scan, which may fill it again.
  // One that is valid answers at once and spares the conditions and the scan.
  if (bitmap && (rebuild_bitmap || !bitmap->Valid || bitmap->IsStale())) {
    ResetRecordBitmap(*bitmap, cursor.CurrentIndexID);
  } else if (bitmap_answers && bitmap->Valid) {
    TVFSRecordID found;
    if (!find_in_bitmap(cursor, from_start, *bitmap, found, forward)) return false;
    if (id) *id = found;
    return true;
  }

  TVFSScanSearchConditionArray conditions;
  // The order of the next steps matters: collect the conditions, prepare them, merge those on one
  // index and only then choose, because the choice looks for two bounds of a range standing next
  // to each other in the merged list.
  build_conditions(cursor, conditions, forward, condition, key_condition);
  conditions.PrepareConditions(IndexManager->IndexDefs, session);
  if (MergeConditions(conditions)) return false;
  std::int32_t first = -1, second = -1;
  // The second position is passed before the first, as the parameters are declared. Swapping them
  // would compile, since both have the same type.
  ChooseConditions(session, conditions, second, first, static_cast<bool>(cursor.FilterCallback), forward,
                   cursor.CurrentRecordID, cursor.CurrentIndexID, from_start);
  // Has to run between the choice and the removal of unchosen conditions: it reads what the
  // untaken conditions cover, and they may be gone after the next call.
  keep_partly_covered(conditions, first, second);
  conditions.DeleteUnchosenConditions(second, first);
  ScanContext ctx{cursor, session, conditions, first, second, rebuild_bitmap, bitmap, forward, from_start, {}, nullptr};
  // The scan reads into a buffer of its own, so the cursor's RecordBuffer keeps the current record
  // when nothing is found.
  Scratch buffer(std::max(cursor.RecordBufferSize, GetMemoryRecordSize()));
  ctx.buffer = buffer.p;
  bool found = false;
  {
    // The block ends the scope right after the scan, so the filters are whole again before the
    // bitmap is finished and before the caller can use them.
    CoveredScope covered(conditions, first, second);
    found = scan(ctx);
  }
  if (found && id) *id = ctx.found;
  if (bitmap && rebuild_bitmap) {
    bitmap->Valid = true;
    if (from_start && cursor.HasIndexFieldNames() && cursor.HasCurrentIndex())
      IndexManager->GetIndex(cursor.CurrentIndexID)->RemoveDuplicates(session, bitmap, cursor.KeyFieldCount);
    // A full search from the start has all matches, but under a key restriction its duplicates are
    // still in, so the bitmap is not declared valid in that case.
    found = bitmap->GetCount() > 0;
  } else if (bitmap && ctx.bitmap_complete && !cursor.HasIndexFieldNames()) {
    bitmap->Valid = true;
  }
  return found;
}

// Gathers every restriction in one list: the search key, the expressions, the ends of the range
// and the restriction key. Absent ones are skipped, so an unrestricted search ends up with an
// empty list.
void TVFSTableData::build_conditions(TVFSCursor& cursor, TVFSScanSearchConditionArray& conditions, bool forward,
                                     sql::TVFSExpression* node, TVFSScanSearchCondition* key_condition) {
  if (key_condition) {
    if (key_condition->IndexID == -1)
      Raise(20258, "No active index is set for Key search. Set Table.IndexName to the index on search fields.");
    conditions.AddCondition(*key_condition);
  }
  for (sql::TVFSExpression* e : {node, cursor.FilterExpression.get(), cursor.SearchExpression})
    if (e) conditions.AddNodeCondition(e);
  // A bound on the current index's keys: the range's ends and the
  // restriction key, each compared over its own number of leading columns.
  const std::int32_t size = GetMemoryRecordSize();
  // KeySize is the full record size even if only a few columns count; estimate() reads that many
  // bytes from the key, so a shorter buffer must not be passed in.
  auto add_key_condition = [&](std::uint8_t kind, void* key, std::int32_t columns) {
    TVFSScanSearchCondition c(true);
    c.Kind = kind;
    c.Key = key;
    c.KeySize = size;
    c.KeyColumnCount = columns;
    c.IndexID = cursor.CurrentIndexID;
    conditions.AddCondition(c);
  };
  if (cursor.IsRangeActive() && cursor.HasCurrentIndex()) {
    if (cursor.RangeStartKey)
      add_key_condition(cursor.RangeStartExclusive ? sk::After : sk::AfterOrEqual, cursor.RangeStartKey,
                        cursor.RangeStartFieldCount);
    if (cursor.RangeEndKey)
      add_key_condition(cursor.RangeEndExclusive ? sk::Before : sk::BeforeOrEqual, cursor.RangeEndKey,
                        cursor.RangeEndFieldCount);
  }
  // Moves on to another key instead of another record. If three records have key 4 and the cursor
  // is on one of them, After 4 over KeyFieldCount columns leaves out all three and starts with the
  // next key. At either end there is no current key, so no bound is set.
  if (m_restriction_key && cursor.HasIndexFieldNames() && cursor.HasCurrentIndex() && !cursor.AtBOF &&
      !cursor.AtEOF)
    add_key_condition(forward ? sk::After : sk::Before, m_restriction_key, cursor.KeyFieldCount);
}

// --- merging ------------------------------------------------------------------------------------

bool TVFSTableData::CanCombine(const TVFSScanSearchCondition& p, const TVFSScanSearchCondition& q) {
  // A prefix condition is no key bound: it combines with nothing.
  if (p.PartialKey || q.PartialKey) return false;
  // An equality must have at least as many columns as a strict bound to be combined with it. For a
  // = 5 and (a, b) < (5, 3) the shared column compares equal, which would read as a contradiction,
  // yet (5, 1) meets both. Such pairs stay separate.
  const auto strict = [](std::uint8_t k) { return k == sk::Before || k == sk::After; };
  if (p.Kind == sk::Equal && strict(q.Kind)) return p.KeyColumnCount >= q.KeyColumnCount;
  if (q.Kind == sk::Equal && strict(p.Kind)) return q.KeyColumnCount >= p.KeyColumnCount;
  return true;
}

// Decides what two conditions on the same index amount to together. r compares p's key with q's
// over the columns they share; where r is 0, the longer or shorter key decides. KeepP and TakeQ
// name the tighter one, Fewer and More pick by the number of columns, and MoreAsEqual turns the
// two into an equality.
TVFSTableData::Combination TVFSTableData::CombineConditions(const TVFSScanSearchCondition& p,
                                                            const TVFSScanSearchCondition& q) {
  using C = Combination;
  const std::int32_t lo = std::min(p.KeyColumnCount, q.KeyColumnCount);
  const std::int32_t hi = std::max(p.KeyColumnCount, q.KeyColumnCount);
  const int r = IndexManager->GetIndex(p.IndexID)->CompareRecordKeys(p.Key, q.Key, lo);
  const bool p_hi = p.KeyColumnCount == hi, p_lo = p.KeyColumnCount == lo;
  const bool q_hi = q.KeyColumnCount == hi, q_lo = q.KeyColumnCount == lo;
  // One case for each pair of kinds (p's, q's).
  constexpr auto pair = [](std::uint8_t first, std::uint8_t second) { return first * 10 + second; };
  switch (pair(p.Kind, q.Kind)) {
    // a = 5 together with (a, b) = (5, 2) leaves the longer key, which implies the shorter one.
    // With different values in the shared columns no record can meet both.
    case pair(sk::Equal, sk::Equal): return r == 0 ? C::More : C::Contradiction;
    // a = 3 with a < 7 gives r < 0, and the equality alone is enough. a = 7 with a < 7 gives 0 and
    // is a contradiction; CanCombine has already kept out equalities with fewer columns.
    case pair(sk::Equal, sk::Before): return r < 0 ? C::KeepP : C::Contradiction;
    case pair(sk::Equal, sk::After): return r > 0 ? C::KeepP : C::Contradiction;
    // With equal shared columns the equality implies the bound only if it has the most columns. a
    // = 5 with (a, b) <= (5, 2) keeps both, because b is still limited.
    case pair(sk::Equal, sk::BeforeOrEqual): return r > 0 ? C::Contradiction : (r < 0 || p_hi) ? C::KeepP : C::Both;
    case pair(sk::Equal, sk::AfterOrEqual): return r < 0 ? C::Contradiction : (r > 0 || p_hi) ? C::KeepP : C::Both;
    case pair(sk::Before, sk::Equal): return r > 0 ? C::TakeQ : C::Contradiction;
    // For two strict bounds with equal shared columns the shorter key is tighter: a < 5 excludes
    // all records with a = 5, while (a, b) < (5, 2) still lets (5, 1) through.
    case pair(sk::Before, sk::Before): return r < 0 ? C::KeepP : r == 0 ? C::Fewer : C::TakeQ;
    case pair(sk::Before, sk::After): return r <= 0 ? C::Contradiction : C::Both;
    case pair(sk::Before, sk::BeforeOrEqual): return r <= 0 ? C::KeepP : C::TakeQ;
    // a < 5 and (a, b) >= (5, 2) exclude each other, hence the test for p having the fewer
    // columns. The other way round, (a, b) < (5, 2) and a >= 5 leave records such as (5, 1), so
    // both stay.
    case pair(sk::Before, sk::AfterOrEqual): return (r < 0 || (r == 0 && p_lo)) ? C::Contradiction : C::Both;
    case pair(sk::After, sk::Equal): return r < 0 ? C::TakeQ : C::Contradiction;
    case pair(sk::After, sk::Before): return r >= 0 ? C::Contradiction : C::Both;
    case pair(sk::After, sk::After): return r > 0 ? C::KeepP : r == 0 ? C::Fewer : C::TakeQ;
    case pair(sk::After, sk::BeforeOrEqual): return (r > 0 || (r == 0 && p_lo)) ? C::Contradiction : C::Both;
    case pair(sk::After, sk::AfterOrEqual): return r >= 0 ? C::KeepP : C::TakeQ;
    case pair(sk::BeforeOrEqual, sk::Equal): return r < 0 ? C::Contradiction : (r > 0 || q_hi) ? C::TakeQ : C::Both;
    case pair(sk::BeforeOrEqual, sk::Before): return r < 0 ? C::KeepP : r > 0 ? C::TakeQ : C::Both;
    case pair(sk::BeforeOrEqual, sk::After): return (r < 0 || (r == 0 && q_lo)) ? C::Contradiction : C::Both;
    // Inclusive bounds behave the other way from strict ones: a <= 5 lets in everything with a =
    // 5, so the longer (a, b) <= (5, 2) is the tighter.
    case pair(sk::BeforeOrEqual, sk::BeforeOrEqual): return r < 0 ? C::KeepP : r == 0 ? C::More : C::TakeQ;
    case pair(sk::BeforeOrEqual, sk::AfterOrEqual):
      // a <= 5 and a >= 5 become a = 5. The column counts have to agree: a <= 5 with (a, b) >= (5,
      // 2) leaves (5, 2) as well as (5, 9), which is a range and not one key.
      return r < 0 ? C::Contradiction : (r == 0 && lo == hi) ? C::MoreAsEqual : C::Both;
    case pair(sk::AfterOrEqual, sk::Equal): return r > 0 ? C::Contradiction : (r < 0 || q_hi) ? C::TakeQ : C::Both;
    case pair(sk::AfterOrEqual, sk::Before): return (r > 0 || (r == 0 && q_lo)) ? C::Contradiction : C::Both;
    case pair(sk::AfterOrEqual, sk::After): return r <= 0 ? C::TakeQ : C::KeepP;
    case pair(sk::AfterOrEqual, sk::BeforeOrEqual):
      return r > 0 ? C::Contradiction : (r == 0 && lo == hi) ? C::MoreAsEqual : C::Both;
    case pair(sk::AfterOrEqual, sk::AfterOrEqual): return r > 0 ? C::KeepP : r == 0 ? C::More : C::TakeQ;
    // Keeping both is the answer that loses nothing: the two conditions stay in the list, and each
    // is enforced by itself.
    default: return C::Both;
  }
}

namespace {

// The combination of p and q replaces p; it enforces both, so it covers the
// sub-expressions of both, and it may be dropped only when both may.
void absorb(TVFSScanSearchCondition& p, const TVFSScanSearchCondition& q, const TVFSScanSearchCondition& result,
            bool as_equal) {
  // p's lists are copied before anything changes, because Assign further down may overwrite them
  // with those of the result.
  std::vector<sql::TVFSExpression*> expressions = p.Expressions;
  std::vector<sql::TVFSExpressionNode*> nodes = p.CoveredNodes;
  for (std::size_t i = 0; i < q.Expressions.size() && i < q.CoveredNodes.size(); ++i) {
    bool known = false;
    for (std::size_t k = 0; k < nodes.size(); ++k)
      if (nodes[k] == q.CoveredNodes[i] && expressions[k] == q.Expressions[i]) known = true;
    // A pair of expression and node that p already covers is not entered twice.
    if (known) continue;
    expressions.push_back(q.Expressions[i]);
    nodes.push_back(q.CoveredNodes[i]);
  }
  const bool droppable = p.Droppable && q.Droppable;
  if (&result != &p) p.Assign(result);
  p.Expressions = std::move(expressions);
  p.CoveredNodes = std::move(nodes);
  p.Droppable = droppable;
  // Comes after Assign, which would otherwise bring back the inequality of the result.
  if (as_equal) p.Kind = sk::Equal;
}

}  // namespace

// Returns true only for a contradiction, when no record can match. Otherwise the list is left with
// the index conditions first, grouped by index, and the expressions after them; ChooseConditions
// depends on that grouping to find the two ends of a range side by side.
bool TVFSTableData::MergeConditions(TVFSScanSearchConditionArray& conditions) {
  // Works on the conditions themselves: a combination replaces P in place
  // and implies both P and Q, so even a list given back after a
  // contradiction says what it said.
  if (sql::g_quick_scan_conditions) {
    // One condition on an index or none: nothing to combine, only the order
    // of the new list to make.
    std::int32_t on_indexes = 0;
    for (std::int32_t i = 0; i < conditions.Count(); ++i) on_indexes += is_index_condition(*conditions.Item(i));
    if (on_indexes < 2) {
      conditions.PutIndexConditionsFirst();
      return false;
    }
  }
  // The list is empty from here until the end, and items owns the conditions. Any early exit must
  // therefore go through give_back, or the caller would be left without them.
  auto items = conditions.TakeAll();
  const auto give_back = [&] {
    for (auto& c : items)
      if (c) conditions.AddOwnedCondition(std::move(c));
  };
  std::vector<std::size_t> merged;  // positions in items, in the new order
  try {
    // The indexes are handled in the order of their first appearance, one after the other, and
    // this is what puts conditions on the same index next to each other in merged.
    std::vector<std::int32_t> ids;
    for (const auto& c : items)
      if (is_index_condition(*c) && std::find(ids.begin(), ids.end(), c->IndexID) == ids.end())
        ids.push_back(c->IndexID);
    for (std::int32_t id : ids) {
      for (std::size_t i = 0; i < items.size(); ++i) {
        const TVFSScanSearchCondition& q = *items[i];
        if (!is_index_condition(q) || q.IndexID != id) continue;
        bool absorbed = false;
        // Each condition is tried against those already merged on its index, and the first one it
        // combines with takes it in. If none does, it enters merged as a condition of its own.
        for (std::size_t at : merged) {
          TVFSScanSearchCondition& p = *items[at];
          if (p.IndexID != id || !CanCombine(p, q)) continue;
          const Combination outcome = CombineConditions(p, q);
          if (outcome == Combination::Contradiction) {
            give_back();
            return true;
          }
          if (outcome == Combination::Both) continue;
          const bool p_more = p.KeyColumnCount >= q.KeyColumnCount;
          switch (outcome) {
            case Combination::KeepP: absorb(p, q, p, false); break;
            case Combination::TakeQ: absorb(p, q, q, false); break;
            // The key with fewer columns wins. For p = (a, b) < (5, 2) and q = a < 5, p has more
            // columns and the counts differ, so q is taken; with equal counts p stays.
            case Combination::Fewer: absorb(p, q, p_more && p.KeyColumnCount != q.KeyColumnCount ? q : p, false); break;
            case Combination::More: absorb(p, q, p_more ? p : q, false); break;
            case Combination::MoreAsEqual: absorb(p, q, p_more ? p : q, true); break;
            default: break;
          }
          absorbed = true;
          break;
        }
        if (!absorbed) merged.push_back(i);
      }
    }
    // Twins (same index, kind, field count and key) are reduced to one.
    for (bool again = true; again && merged.size() > 1;) {
      again = false;
      for (std::size_t i = 0; i < merged.size() && !again; ++i)
        for (std::size_t j = i + 1; j < merged.size() && !again; ++j) {
          auto& a = *items[merged[i]];
          auto& b = *items[merged[j]];
          if (a.IndexID != b.IndexID || a.Kind != b.Kind || a.KeyColumnCount != b.KeyColumnCount ||
              a.PartialKey != b.PartialKey)
            continue;
          if (IndexManager->GetIndex(a.IndexID)->CompareRecordKeys(a.Key, b.Key, a.KeyColumnCount) != 0) continue;
          // b stays and takes over what a covers; a leaves merged and is destroyed with items at
          // the end.
          absorb(b, a, b, false);
          merged.erase(merged.begin() + static_cast<std::ptrdiff_t>(i));
          again = true;
        }
    }
  } catch (...) {
    give_back();
    throw;
  }
  // The new list: merged index conditions, then the node conditions in order.
  for (std::size_t at : merged) conditions.AddOwnedCondition(std::move(items[at]));
  for (auto& c : items)
    if (c && !is_index_condition(*c)) conditions.AddOwnedCondition(std::move(c));
  return false;
}

// --- choosing ----------------------------------------------------------------------------------

namespace {

// Tells whether an equality on this index can be expected to hit about one record, which makes an
// estimate pointless. Only one-column indexes qualify: equality on a part of a longer unique key
// may match many.
bool unique_or_autoinc(const sql::TVFSIndexDef& def, const TVFSBaseFieldManager* fields, TVFSIndex* index) {
  if (def.GetColumnCount() != 1) return false;
  if (def.Unique || def.Primary) return true;
  if (!fields) return false;
  // The B-tree knows its column's field by number: no lookup by name.
  const sql::TVFSFieldDef* f = nullptr;
  auto* btree = dynamic_cast<TVFSBTreeRecordIndex*>(index);
  if (btree && btree->KeyRef && btree->KeyRef->GetPartCount() == 1 &&
      btree->KeyRef->Parts[0].FieldNo < fields->FieldDefs.GetCount())
    f = fields->FieldDefs.GetItem(btree->KeyRef->Parts[0].FieldNo);
  else
    f = fields->FieldDefs.FindByName(wide_to_ansi(def.GetColumn(0).FieldName));
  return f && sql::IsAutoincAdvancedType(f->AdvancedFieldType);
}

}  // namespace

// Estimates the pages read when the scan is driven by first and, if given, second. With 1000
// entries of 20 bytes and 4000 usable bytes per page, the index costs 5 pages; checking 200-byte
// records adds 50, and finding each one's place in a different current index adds 5 more, 60 in
// all.
double TVFSTableData::ConditionCost(std::int32_t session, TVFSScanSearchConditionArray& conditions, std::int32_t first,
                                    std::int32_t second, bool callback, std::int32_t current_index) {
  const TVFSScanSearchCondition& c1 = *conditions.Item(first);
  const TVFSScanSearchCondition* c2 = second >= 0 ? conditions.Item(second) : nullptr;
  TVFSIndex* index = IndexManager->GetIndex(c1.IndexID);
  const std::int64_t total = RecordManager->RecordCount;
  const double n = static_cast<double>(estimate(session, *index, c1, c2, total));
  // An assumed entry size for an index that is not a B-tree and so does not give the size of its
  // keys.
  double e = 16;
  if (auto* btree = dynamic_cast<TVFSBTreeRecordIndex*>(index); btree && btree->KeyRef)
    e = btree->KeyRef->KeySize + btree->KeyRef->ReferenceSize;
  double p = PageManager ? PageManager->PageSize() - PageManager->HeaderSize() : 0;
  // Without a page manager or usable page size the divisor becomes 1, which avoids a division by
  // zero and leaves the costs comparable with each other.
  if (p <= 0) p = 1;
  const double record_size = std::max<std::int32_t>(RecordManager->RecordSize, 1);
  double cost = n * e / p;
  bool more_to_check = callback;
  {
    // The filters are looked at as they would be during this scan, with the covered parts removed.
    // Without that, an expression fully enforced by the range would still count as work and add
    // the cost of reading records.
    CoveredScope covered(conditions, first, second);
    for (std::int32_t i = 0; i < conditions.Count() && !more_to_check; ++i) {
      if (i == first || i == second) continue;
      const TVFSScanSearchCondition& c = *conditions.Item(i);
      if (c.Expression ? !c.Expression->IsEmpty() : c.IndexID != -1) more_to_check = true;
    }
  }
  const bool other_order = current_index != -1 && current_index != c1.IndexID;
  if (more_to_check || other_order) cost += n * record_size / p;
  if (other_order) cost += n * e / p;
  return cost;
}

std::int64_t TVFSTableData::estimate(std::int32_t session, TVFSIndex& index, const TVFSScanSearchCondition& c1,
                                     const TVFSScanSearchCondition* c2, std::int64_t total) {
  // Estimates depend on the tree and the conditions only: they are kept
  // until the table changes (any session's change moves the counter).
  if (m_estimate_stamp != RecordManager->UpdateCounter || m_estimates.size() > 4096) {
    m_estimates.clear();
    m_estimate_stamp = RecordManager->UpdateCounter;
  }
  std::string& key = m_estimate_key;
  // The key is a string of raw bytes describing the call, built in a member so that its memory is
  // reused between calls.
  key.clear();
  const auto add = [&key](const void* p, std::size_t n) { key.append(static_cast<const char*>(p), n); };
  add(&session, 4);
  add(&total, 8);
  for (const TVFSScanSearchCondition* c : {&c1, c2}) {
    if (!c) {
      // This byte stands in for the absent second condition, so that a single condition is told
      // apart from a pair.
      key.push_back('\xff');
      continue;
    }
    add(&c->IndexID, 4);
    add(&c->Kind, 1);
    add(&c->KeyColumnCount, 4);
    key.push_back(c->PartialKey ? 1 : 0);
    // All bytes of the key record go in, not only the columns compared. Keys that differ in an
    // unused column merely get an estimate each.
    if (c->Key) add(c->Key, static_cast<std::size_t>(GetMemoryRecordSize()));
  }
  if (auto it = m_estimates.find(key); it != m_estimates.end()) return it->second;
  const std::int64_t n = index.EstimateRangeCount(session, &c1, c2, total);
  m_estimates.emplace(key, n);
  return n;
}

// The price of going on without a condition's index, set against the best condition. At record 400
// of 1000 there are 600 left; with 200-byte records and 4000 usable bytes per page that makes 30
// pages.
double TVFSTableData::FullScanCost(std::int32_t session, const TVFSRecordID& current_record_id,
                                   std::int32_t current_index, bool from_start) {
  const std::int64_t total = RecordManager->RecordCount;
  std::int64_t r = total;
  if (!from_start) {
    const std::int64_t at = RecordManager->RecordIDToRecordNo(session, current_record_id);
    // A number of 0 or less means that the current record has no known place, and the whole table
    // is counted.
    if (at > 0) r = std::max<std::int64_t>(total - at, 0);
  }
  // Along an index each record may lie on a different page, so one page per record is counted.
  if (current_index != -1) return static_cast<double>(r);
  const double p = PageManager ? PageManager->PageSize() - PageManager->HeaderSize() : 0;
  return static_cast<double>(r) * std::max<std::int32_t>(RecordManager->RecordSize, 1) / std::max(p, 1.0);
}

// Sets the positions of the conditions that will drive the scan, or leaves both at -1 for a scan
// without a condition's index. A unique hit or a lone condition on the cursor's own index is taken
// at once; otherwise the costs decide.
void TVFSTableData::ChooseConditions(std::int32_t session, TVFSScanSearchConditionArray& conditions,
                                     std::int32_t& second, std::int32_t& first, bool callback, bool forward,
                                     const TVFSRecordID& current_record_id, std::int32_t current_index,
                                     bool from_start) {
  first = second = -1;
  // Direct: an equality on a one-column unique or autoinc index, or the one
  // index condition when it is on the cursor's index.
  std::int32_t index_conditions = 0, only = -1;
  for (std::int32_t i = 0; i < conditions.Count(); ++i) {
    const TVFSScanSearchCondition& c = *conditions.Item(i);
    if (!is_index_condition(c)) continue;
    ++index_conditions;
    only = i;
    if (first == -1 && c.Kind == sk::Equal) {
      const auto* def = static_cast<const sql::TVFSIndexDef*>(IndexManager->IndexDefs.FindByObjectID(c.IndexID));
      if (def && unique_or_autoinc(*def, FieldManager.get(), IndexManager->GetIndex(c.IndexID))) first = i;
    }
  }
  if (first != -1) return;
  if (index_conditions == 0) return;
  if (index_conditions == 1 && conditions.Item(only)->IndexID == current_index) {
    first = only;
    return;
  }
  // By cost: each condition alone, or with the next one on the same index
  // when the two bound the range from both sides. Equal costs keep the
  // lower index id.
  double best = static_cast<double>(RecordManager->RecordCount);
  std::int32_t best_id = std::numeric_limits<std::int32_t>::max();
  bool found = false;
  for (std::int32_t i = 0; i < conditions.Count();) {
    const TVFSScanSearchCondition& c = *conditions.Item(i);
    if (!is_index_condition(c)) {
      ++i;
      continue;
    }
    std::int32_t j = -1;
    if (i + 1 < conditions.Count()) {
      const TVFSScanSearchCondition& d = *conditions.Item(i + 1);
      TVFSIndex* index = IndexManager->GetIndex(c.IndexID);
      // GetConditionBound gives opposite signs when the two conditions limit the range from
      // opposite sides. Two bounds on the same side do not make a pair; the second is then
      // considered by itself.
      if (is_index_condition(d) && d.IndexID == c.IndexID &&
          index->GetConditionBound(c, d) * index->GetConditionBound(d, c) < 0)
        j = i + 1;
    }
    const double cost = ConditionCost(session, conditions, i, j, callback, current_index);
    if (cost < best || (cost == best && found && c.IndexID < best_id)) {
      best = cost;
      best_id = c.IndexID;
      first = i;
      second = j;
      found = true;
    }
    // A pair is passed over as a whole, so its upper or lower end is not priced again alone.
    i = j == -1 ? i + 1 : j + 1;
  }
  if (found && PageManager && PageManager->PageSize() - PageManager->HeaderSize() > 0) {
    // The full scan has to be strictly cheaper; at equal cost the index stays.
    if (FullScanCost(session, current_record_id, current_index, from_start) < best) first = second = -1;
  }
  if (first != -1 && second != -1) {
    // Forward, First is the lower bound; backward the upper.
    TVFSIndex* index = IndexManager->GetIndex(conditions.Item(first)->IndexID);
    const bool first_is_lower = index->GetConditionBound(*conditions.Item(first), *conditions.Item(second)) < 0;
    // Brings the bound where the scan begins to the first place. The scans that must always run
    // forward turn the pair round again for themselves.
    if (first_is_lower != forward) std::swap(first, second);
  }
}

// --- scans ---------------------------------------------------------------------------------------

bool TVFSTableData::candidate_matches(ScanContext& ctx, const void* record_buffer, const TVFSRecordID& id) {
  // The driving conditions are skipped, as the index range has already enforced them. An
  // expression whose parts were all covered is empty by now and costs nothing. The callback comes
  // last, for records that passed all else.
  for (std::int32_t i = 0; i < ctx.conditions.Count(); ++i) {
    if (i == ctx.first || i == ctx.second) continue;
    const TVFSScanSearchCondition& c = *ctx.conditions.Item(i);
    if (c.Expression) {
      if (c.Expression->IsEmpty()) continue;
      c.Expression->SetRecordBuffer(record_buffer, 0);
      if (!c.Expression->GetBooleanValue()) return false;
    } else if (c.IndexID != -1 && !ConditionMatches(c, record_buffer)) {
      return false;
    }
  }
  return !ctx.cursor.FilterCallback || callback_accepts(*this, ctx.cursor, record_buffer, id);
}

// Picks the scan by how the driving index relates to the order the cursor shows. On the cursor's
// own index the first match is the answer; on another index the scan has to compare the matches by
// storage order or by the place in the current index.
bool TVFSTableData::scan(ScanContext& ctx) {
  if (ctx.first == -1) return scan_without_index(ctx);
  if (ctx.first >= ctx.conditions.Count())
    RaiseFmt(10382, "Invalid condition number = %d, count = %d", ctx.first, ctx.conditions.Count());
  if (!ctx.cursor.HasCurrentIndex()) return scan_index_for_storage_order(ctx);
  if (ctx.conditions.Item(ctx.first)->IndexID == ctx.cursor.CurrentIndexID) return scan_current_index(ctx);
  return scan_index_for_current_order(ctx);
}

bool TVFSTableData::scan_without_index(ScanContext& ctx) {
  // Nothing to test and storage order: every record qualifies.
  if (ctx.bitmap && ctx.rebuild && ctx.from_start && ctx.conditions.Count() == 0 && !ctx.cursor.FilterCallback &&
      ctx.cursor.CurrentIndexID == -1 && !ctx.bitmap->IndexOrdered) {
    TVFSRecordID last;
    // When the records cannot be included in one go, this returns false and the loop below visits
    // them one at a time.
    if (IncludeAllRecords(*ctx.bitmap, ctx.forward, last)) {
      if (ctx.bitmap->GetCount() == 0) return false;
      ctx.found = last;
      return true;
    }
  }
  TVFSNavigationInfo info;
  info.Mode = ctx.forward ? grmNext : grmPrior;
  info.IndexID = ctx.cursor.CurrentIndexID;
  info.RecordBuffer = ctx.buffer;
  if (ctx.from_start) {
    info.BeforeFirst = ctx.forward;
    info.AfterLast = !ctx.forward;
  } else {
    info.RecordID = ctx.cursor.CurrentRecordID;
    // The index moves from the current record's key: it must be in the buffer.
    if (info.IndexID != -1 && !read_record(ctx.session, info.RecordID, ctx.buffer)) {
      // The record is gone: the index places by the cursor's copy of it.
      std::memcpy(ctx.buffer, ctx.cursor.RecordBuffer, static_cast<std::size_t>(GetMemoryRecordSize()));
    }
  }
  // A position cache local to this scan lets each step along the index go on from the last one,
  // while the cursor's own cache is left alone.
  TVFSIndexPositionCache cache;
  // info carries the position from one round to the next, so continue simply moves on to the
  // following record. The loop ends when navigation returns anything but grOK.
  for (;;) {
    info.Mode = ctx.forward ? grmNext : grmPrior;
    GetRecordByNavigation(ctx.session, info, RecordManager->UpdateCounter, info.IndexID != -1 ? &cache : nullptr);
    if (info.Result != grOK) break;
    if (!candidate_matches(ctx, ctx.buffer, info.RecordID)) continue;
    // A step (no rebuild) of a cursor whose bitmap is invalid leaves it
    // invalid, to be rebuilt before anyone reads it: its bits would be dead
    // work, and the first one far into the table costs a large zeroed block
    // on every step.
    if (ctx.bitmap && (ctx.rebuild || ctx.bitmap->Valid)) {
      if (ctx.bitmap->IndexOrdered && info.IndexID != -1) {
        // The cache usually holds the path of the entry just reached and saves a descent. It is
        // used only if both record and index agree; otherwise the path is looked up by the
        // record's key.
        if (cache.RecordID == info.RecordID && cache.IndexID == info.IndexID) {
          ctx.bitmap->IncludeKeyPath(info.IndexID, cache.Path);
        } else {
          TVFSIndex* index = IndexManager->GetIndex(info.IndexID);
          auto path = index->CreateKeyPath();
          if (index->FindRecordPath(ctx.session, info.RecordID, *path, ctx.buffer))
            ctx.bitmap->IncludeKeyPath(info.IndexID, *path);
        }
      } else if (!ctx.bitmap->IndexOrdered) {
        ctx.bitmap->Include(info.RecordID);
      }
    }
    ctx.found = info.RecordID;
    if (!ctx.rebuild) return true;
  }
  // A single step that gets here found no match. A rebuild always gets here, and its result is
  // whether any bit was set.
  return ctx.rebuild && ctx.bitmap && ctx.bitmap->GetCount() > 0;
}

bool TVFSTableData::scan_current_index(ScanContext& ctx) {
  TVFSIndex* index = IndexManager->GetIndex(ctx.cursor.CurrentIndexID);
  // ChooseConditions has put the bound to start from first: the lower one for a forward scan and
  // the upper one for a backward scan.
  const TVFSScanSearchCondition* start = ctx.conditions.Item(ctx.first);
  const TVFSScanSearchCondition* end = ctx.second >= 0 ? ctx.conditions.Item(ctx.second) : nullptr;
  // If the range enforces everything, the loop need not read a single record for checking and
  // works on index entries alone.
  bool remaining = static_cast<bool>(ctx.cursor.FilterCallback);
  for (std::int32_t i = 0; i < ctx.conditions.Count() && !remaining; ++i) {
    if (i == ctx.first || i == ctx.second) continue;
    const TVFSScanSearchCondition& c = *ctx.conditions.Item(i);
    remaining = c.Expression ? !c.Expression->IsEmpty() : c.IndexID != -1;
  }
  RangeStateScope range(*index);
  TVFSRecordID id = ctx.cursor.CurrentRecordID;
  // The scan starts from the cursor's record, whose key it takes from the buffer. If the record
  // cannot be read there is no starting place, and the search ends without a result.
  if (!ctx.from_start && !read_record(ctx.session, id, ctx.buffer)) return false;
  bool first = ctx.from_start;
  bool any = false;
  auto* btree = dynamic_cast<TVFSBTreeRecordIndex*>(index);
  while (index->GetRangeRecord(ctx.session, first, range.state, id, ctx.buffer, end, start, ctx.forward)) {
    first = false;
    if (remaining) {
      // An entry whose record cannot be read is passed over, and the scan goes on with the next
      // one.
      if (!read_record(ctx.session, id, ctx.buffer)) continue;
      if (!candidate_matches(ctx, ctx.buffer, id)) continue;
    }
    // A bitmap that stays invalid after this search (one step, not a
    // rebuild) is rebuilt before anyone reads it: its bits would be dead
    // work, and growing it to the entry's position costs a large zeroed
    // block per step.
    if (ctx.bitmap && ctx.bitmap->IndexOrdered && btree && (ctx.rebuild || ctx.bitmap->Valid))
      ctx.bitmap->IncludeKeyPath(index->IndexDef.ObjectID, *range.state->Path);
    ctx.found = id;
    any = true;
    // Keeping the scan hands its state over through release(), after which the scope has nothing
    // left to free. It is kept only if no record had to be checked, since a later step on the
    // state alone would not repeat such checks.
    if (!ctx.rebuild) {
      // A cursor's step whose range alone decided keeps the scan for its
      // next step.
      if (m_keep_range_for == &ctx.cursor && !remaining && btree) keep_range(ctx, *btree, range.release());
      return true;
    }
  }
  return any;
}

// The range comes in key order, but the cursor goes by record id. The scan therefore visits the
// whole range and keeps the nearest id on the wanted side: forward from 10, the matches 14, 7 and
// 12 give 14 first, skip 7 and end with 12.
bool TVFSTableData::scan_index_for_storage_order(ScanContext& ctx) {
  const TVFSScanSearchCondition& c1 = *ctx.conditions.Item(ctx.first);
  const TVFSScanSearchCondition* c2 = ctx.second >= 0 ? ctx.conditions.Item(ctx.second) : nullptr;
  TVFSIndex* index = IndexManager->GetIndex(c1.IndexID);
  const auto* def = static_cast<const sql::TVFSIndexDef*>(IndexManager->IndexDefs.FindByObjectID(c1.IndexID));
  // Equal keys lie in record-id order: on a one-column equality the first
  // qualifying entry in scan direction is the answer.
  const bool ordered_equal = !c2 && c1.Kind == sk::Equal && !c1.PartialKey && def && def->GetColumnCount() == 1;
  if (ctx.bitmap && ctx.from_start) ResetRecordBitmap(*ctx.bitmap, -1);
  const bool scan_forward = ordered_equal ? ctx.forward : true;
  // The bits are read only when this search leaves the bitmap valid: a
  // rebuild, or a search from the start that runs to the end of its range.
  // A step (no rebuild) of an invalid bitmap otherwise leaves it invalid,
  // to be rebuilt before anyone reads it; setting its bits would cost a
  // zeroed block up to the record's bit on every step.
  const bool set_bits =
      ctx.bitmap && (ctx.rebuild || (ctx.from_start && !ordered_equal) || !g_scan_skips_unread_bits);
  // A pair scanned forward starts at its lower bound.
  const TVFSScanSearchCondition* start = &c1;
  const TVFSScanSearchCondition* end = c2;
  // A backward search gets its pair with the upper bound first. This scan runs forward over a
  // pair, so the bounds change places.
  if (c2 && index->GetConditionBound(c1, *c2) > 0) std::swap(start, end);
  RangeStateScope range(*index);
  TVFSRecordID id, best;
  bool have = false, first = true, stopped = false;
  const TVFSRecordID current = ctx.cursor.CurrentRecordID;
  while (index->GetRangeRecord(ctx.session, first, range.state, id, ctx.buffer, end, start, scan_forward)) {
    first = false;
    if (!ctx.from_start) {
      const int c = RecordManager->CompareRecordIDs(id, current);
      // Entries at or behind the current record cannot be the answer. They are dropped before the
      // costly read unless their bits are wanted, in which case they go on and are dropped further
      // down.
      if (ctx.forward ? c <= 0 : c >= 0) {
        if (!set_bits) continue;
      }
    }
    if (!read_record(ctx.session, id, ctx.buffer) || !candidate_matches(ctx, ctx.buffer, id)) continue;
    if (set_bits) ctx.bitmap->Include(id);
    if (!ctx.from_start) {
      const int c = RecordManager->CompareRecordIDs(id, current);
      if (ctx.forward ? c <= 0 : c >= 0) continue;
    }
    if (!have || (ctx.forward ? RecordManager->CompareRecordIDs(id, best) < 0
                              : RecordManager->CompareRecordIDs(id, best) > 0)) {
      best = id;
      have = true;
    }
    // Ids ascend within one key and the scan runs in the wanted direction, so no later entry can
    // be nearer. Stopping here leaves the bits incomplete, which stopped records.
    if (ordered_equal && !ctx.rebuild) {
      stopped = true;
      break;
    }
  }
  // An equality scan that ran to its end without a match also counts as complete: no bit is set,
  // and none should be.
  ctx.bitmap_complete = ctx.bitmap && ctx.from_start && !stopped;
  if (have) ctx.found = best;
  return have;
}

// Walks the whole range of the driving index and finds each match's place in the cursor's current
// index. The answer is the match whose path there is nearest to the current record's path, or
// nearest to the end the search starts from.
bool TVFSTableData::scan_index_for_current_order(ScanContext& ctx) {
  const TVFSScanSearchCondition& c1 = *ctx.conditions.Item(ctx.first);
  const TVFSScanSearchCondition* c2 = ctx.second >= 0 ? ctx.conditions.Item(ctx.second) : nullptr;
  TVFSIndex* index = IndexManager->GetIndex(c1.IndexID);
  TVFSIndex* order = IndexManager->GetIndex(ctx.cursor.CurrentIndexID);
  const std::int32_t order_id = ctx.cursor.CurrentIndexID;
  std::unique_ptr<TVFSKeyPath> current;
  if (!ctx.from_start) {
    const TVFSRecordID& cid = ctx.cursor.CurrentRecordID;
    current = order->CreateKeyPath();
    if (!read_record(ctx.session, cid, ctx.buffer))
      RaiseFmt(10387, "Cannot find record position in index %d, RecordID = %d %d", order_id, cid.A,
               static_cast<int>(static_cast<std::uint16_t>(cid.B)));
    // Without the current record's path no match could be placed before or after it, so a missing
    // entry raises an error instead of giving a wrong neighbour.
    if (!order->FindRecordPath(ctx.session, cid, *current, ctx.buffer))
      RaiseFmt(10415, "Cannot find record position in index %d, RecordID = %d %d", order_id, cid.A,
               static_cast<int>(static_cast<std::uint16_t>(cid.B)));
  }
  if (ctx.bitmap && ctx.from_start) ResetRecordBitmap(*ctx.bitmap, order_id);
  const TVFSScanSearchCondition* start = &c1;
  const TVFSScanSearchCondition* end = c2;
  if (c2 && index->GetConditionBound(c1, *c2) > 0) std::swap(start, end);
  RangeStateScope range(*index);
  TVFSRecordID id, best_id;
  auto path = order->CreateKeyPath();
  auto best = order->CreateKeyPath();
  bool have = false, first = true;
  while (index->GetRangeRecord(ctx.session, first, range.state, id, ctx.buffer, end, start, true)) {
    first = false;
    if (!read_record(ctx.session, id, ctx.buffer) || !candidate_matches(ctx, ctx.buffer, id)) continue;
    if (!order->FindRecordPath(ctx.session, id, *path, ctx.buffer))
      RaiseFmt(10432, "Cannot find record position in index %d, RecordID = %d %d", order_id, id.A,
               static_cast<int>(static_cast<std::uint16_t>(id.B)));
    // The bit is set before the comparison with the current record, so matches on both sides of it
    // get into the bitmap.
    if (ctx.bitmap && ctx.bitmap->IndexOrdered) ctx.bitmap->IncludeKeyPath(order_id, *path);
    if (current) {
      const int c = order->ComparePaths(path.get(), current.get());
      if (ctx.forward ? c <= 0 : c >= 0) continue;
    }
    if (!have || (ctx.forward ? order->ComparePaths(path.get(), best.get()) < 0
                              : order->ComparePaths(path.get(), best.get()) > 0)) {
      *best = *path;
      best_id = id;
      have = true;
    }
  }
  // This scan has no early exit, so a search from the start has seen every match in the range and
  // its bits are complete.
  ctx.bitmap_complete = ctx.bitmap && ctx.from_start;
  if (have) ctx.found = best_id;
  return have;
}

}  // namespace nelvo::vfs
