/*
 * Copies the rows of one disk table into another, empty one by building its record pages and index
 * trees directly instead of inserting row by row. Prepare reads the source, converts the rows to
 * the destination's memory layout, checks them, makes and sorts the index keys, and returns null
 * with a reason when the tables or the data do not suit. The State it fills carries all this to
 * Write, which runs once, lays the rows into fresh pages and hands sorted entries to TreeBuilder,
 * first for the record page index, then for the indexes. A failure in Write discards the session's
 * changes and goes on to the caller.
 */
#include "vfs/bulk_load.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "sqlbase/containers.h"
#include "sqlbase/excepts.h"
#include "vfs/btree_page.h"
#include "vfs/btree_record_index.h"
#include "vfs/constraint_manager.h"
#include "vfs/disk_page_manager.h"
#include "vfs/disk_table_data.h"
#include "vfs/free_space.h"
#include "vfs/file_format.h"
#include "vfs/local_cursor.h"
#include "vfs/record_pages.h"

namespace nelvo::vfs {

using sql::Raise;

// In bytes. It bounds what Prepare holds for rows, keys and sort order, and in Write it is turned
// into pages by which the spill limit is raised.
std::int64_t TVFSBulkLoad::MemoryBudget = std::int64_t{256} * 1024 * 1024;
// Counts the loads that Write carried through to the end; a refused or failed one leaves it as it
// was.
std::atomic<std::int64_t> TVFSBulkLoad::Loads{0};

namespace {

// How one destination field gets its value from the converted source record.
struct FieldCopy {
  // Dest and Source are field positions, used for the NULL bits; the offsets and sizes below are
  // in bytes of each table's in-memory record.
  std::int32_t Dest = 0;
  // Prepare makes no entry for a destination field without a source: such a field keeps the NULL
  // of the empty row.
  std::int32_t Source = -1;  // -1: NULL
  std::int32_t DestOffset = 0, DestSize = 0;
  std::int32_t SourceOffset = 0, SourceSize = 0;
  // 0 bytes as they are, 1 a narrow text, 2 a wide text (copied up to its
  // terminator, the rest of the area zero, as a text field writes it).
  int Text = 0;
};

// The keys of one index, one per row, in the index's order once sorted.
struct IndexKeys {
  // Borrowed from the destination's index manager, so the table must stay open from Prepare to
  // Write.
  TVFSBTreeRecordIndex* Index = nullptr;
  bool Unique = false;
  std::int32_t KeySize = 0;
  std::int32_t FullKeySize = 0;  // 0 unless the key cuts a part
  std::vector<unsigned char> Keys;      // row r at r * KeySize
  std::vector<unsigned char> FullKeys;  // row r at r * FullKeySize
  // Four bytes per row and index, which Prepare's memory estimate includes; it also limits a load
  // to row numbers that fit 32 bits.
  std::vector<std::uint32_t> Order;     // rows in key order
};

// Narrowed compare settings of a key reference, restored on every path out.
class CompareAll {
 public:
  // The initialisers copy the old settings before the body overwrites them. Inside the scope all
  // key parts take part, and a limit of -1 means a part is compared whole.
  explicit CompareAll(TVFSRecordKeyRef& kr) : m_kr(kr), m_count(kr.ComparePartCount), m_limits(kr.CompareLimits) {
    kr.ComparePartCount = kr.GetPartCount();
    kr.CompareLimits.assign(kr.Parts.size(), -1);
  }
  ~CompareAll() {
    m_kr.ComparePartCount = m_count;
    m_kr.CompareLimits = m_limits;
  }
  // A copy would restore the settings a second time, when its own scope ends.
  CompareAll(const CompareAll&) = delete;
  CompareAll& operator=(const CompareAll&) = delete;

 private:
  TVFSRecordKeyRef& m_kr;
  std::int32_t m_count;
  std::vector<std::int32_t> m_limits;
};

// Packs the page number (4 bytes) and the slot (2 bytes) without padding: the 6-byte reference
// that follows the key in an index leaf.
void put_record_id(unsigned char* p, const TVFSRecordID& id) {
  std::memcpy(p, &id.A, 4);
  std::memcpy(p + 4, &id.B, 2);
}

// Builds a B+-tree bottom-up from entries in order into the empty root the
// tree already has (the root never moves). Every level is filled from the
// left with its entries spread evenly over as few pages as hold them, the
// levels linked both ways; a node's entry holds its child's first key.
class TreeBuilder {
 public:
  TreeBuilder(TVFSPageManager& pm, TVFSBTreeKeyRef& kr, std::int32_t session, std::int32_t root)
      : m_pm(pm), m_kr(kr), m_session(session), m_root_no(root) {}

  // entries: count entries of key_size + ref_size bytes, ascending.
  void Build(const unsigned char* entries, std::int64_t count, std::int32_t key_size, std::int32_t ref_size) {
    // Everything is tested before the first write: the root must be an empty leaf whose key size
    // and reference size match the entries, or the memcpy calls below would lay them out wrongly.
    auto root = TVFSBTreePage::Read(m_pm, m_kr, m_session, m_root_no);
    if (!root->GetIsRoot() || !root->GetIsLeaf() || root->GetEntryCount() != 0 ||
        root->GetKeySize() != key_size || root->GetEntriesOffset() != kBTreeHeaderSize || ref_size != m_kr.ReferenceSize)
      Raise(20020, "Internal index error");
    if (count == 0) return;  // the empty root is the tree
    const std::int32_t room = root->GetDataSize() - kBTreeHeaderSize;
    bool leaf = true;
    // A working copy, because each round replaces the level with the one above it; the caller's
    // entries stay untouched.
    std::vector<unsigned char> level(entries, entries + count * (key_size + ref_size));
    std::int32_t entry = key_size + ref_size;
    for (;;) {
      const std::int64_t n = static_cast<std::int64_t>(level.size()) / entry;
      // Worked out anew for each level, since leaf entries and node entries differ in size: the
      // page index has 4 + 2 bytes in a leaf and 4 + 4 in a node.
      const std::int64_t per_page = room / entry;
      // With one entry per page a level would have as many pages as entries, the next level would
      // be no smaller, and the loop would never end.
      if (per_page < 2) Raise(20020, "Internal index error");
      // The level that fits one page goes into the root itself, so its page number stays. For a
      // small table this is the leaf level in the first round.
      if (n <= per_page) {
        root->SetIsLeaf(leaf);
        std::memcpy(root->GetEntryKey(0), level.data(), level.size());
        // The root's first separator is never compared: a root split leaves
        // it zero, and so does this.
        if (!leaf && n > 0) std::memset(root->GetEntryKey(0), 0, static_cast<std::size_t>(key_size));
        root->SetEntryCount(static_cast<std::int32_t>(n));
        root->SetModified();
        return;
      }
      // Rounded up: 250 entries at 100 per page need 3 pages. At least two pages come out here, as
      // a level that fits one went into the root.
      const std::int64_t pages = (n + per_page - 1) / per_page;
      std::vector<unsigned char> parent(static_cast<std::size_t>(pages * (key_size + 4)));
      // The left neighbour stays held until the next page exists, since only then is the number
      // for its forward link known.
      TVFSBTreePagePtr previous;
      std::int64_t at = 0;
      for (std::int64_t p = 0; p < pages; ++p) {
        // The first n % pages pages take one entry more: 250 entries on 3 pages give 84, 83 and
        // 83, not 100, 100 and 50.
        const std::int64_t take = n / pages + (p < n % pages ? 1 : 0);
        auto page = TVFSBTreePage::New(m_pm, m_kr, m_session);
        page->SetIsLeaf(leaf);
        page->SetKeySize(key_size);
        std::memcpy(page->GetEntryKey(0), level.data() + at * entry, static_cast<std::size_t>(take * entry));
        page->SetEntryCount(static_cast<std::int32_t>(take));
        if (previous) {
          page->SetPrevPageNo(previous->GetPageNo());
          previous->SetNextPageNo(page->GetPageNo());
          previous->SetModified();
        }
        page->SetModified();
        // The parent's entry is this page's first key followed by its page number; p ascends with
        // the keys, so the parent level is in order without a sort.
        unsigned char* e = parent.data() + p * (key_size + 4);
        std::memcpy(e, level.data() + at * entry, static_cast<std::size_t>(key_size));
        const std::int32_t child = page->GetPageNo();
        std::memcpy(e + key_size, &child, 4);
        at += take;
        previous = std::move(page);
      }
      previous.reset();
      // The parents become the level to store. From here on entries are a key and a 4-byte child
      // page number, whatever the reference size of the leaves was.
      level.swap(parent);
      leaf = false;
      entry = key_size + 4;
    }
  }

 private:
  TVFSPageManager& m_pm;
  TVFSBTreeKeyRef& m_kr;
  std::int32_t m_session;
  std::int32_t m_root_no;
};

// The length of a text in bytes without its terminator, or the whole area when there is none, so
// reading stays within size.
std::int32_t text_bytes(const unsigned char* p, std::int32_t size, bool wide) {
  if (!wide) {
    const void* end = std::memchr(p, 0, static_cast<std::size_t>(size));
    return end ? static_cast<std::int32_t>(static_cast<const unsigned char*>(end) - p) : size;
  }
  // Steps by two-byte units and stops when both bytes are zero: 41 00 42 00 00 00 gives 4, though
  // single zero bytes come earlier.
  std::int32_t i = 0;
  while (i + 1 < size && (p[i] || p[i + 1])) i += 2;
  return i;
}

}  // namespace

// What Prepare leaves for Write. Dest is borrowed, the rows and keys are owned, and no lock is
// held between the two calls.
struct TVFSBulkLoad::State {
  TVFSDiskTableData* Dest = nullptr;
  std::int32_t Session = 0;
  std::int32_t MemorySize = 0;
  std::int64_t Rows = 0;
  std::unique_ptr<unsigned char[]> Records;  // row r at r * MemorySize, the destination's in-memory layout
  std::vector<IndexKeys> Indexes;
  // Set when Write begins, not when it succeeds, so a failed load cannot be written again.
  bool Written = false;
};

TVFSBulkLoad::TVFSBulkLoad(std::unique_ptr<State> state) : m(std::move(state)) {}
// Defined here because deleting State through the unique_ptr needs its full definition.
TVFSBulkLoad::~TVFSBulkLoad() = default;

std::int64_t TVFSBulkLoad::RowCount() const { return m->Rows; }

// Returns null at the first condition that does not hold and puts the reason in why, if given.
// Rows are gathered in memory and no destination page is written here, so after a refusal the
// caller can still copy row by row.
std::unique_ptr<TVFSBulkLoad> TVFSBulkLoad::Prepare(sql::TVFSCursor& source, sql::TVFSCursor& destination,
                                                    const std::vector<std::int32_t>& source_field_of,
                                                    std::string* why) {
  auto no = [&](const char* reason) -> std::unique_ptr<TVFSBulkLoad> {
    if (why) *why = reason;
    return nullptr;
  };
  auto* src_cursor = dynamic_cast<TVFSLocalCursor*>(&source);
  auto* dst_cursor = dynamic_cast<TVFSLocalCursor*>(&destination);
  if (!src_cursor || !dst_cursor) return no("not local cursors");
  auto* src = dynamic_cast<TVFSDiskTableData*>(src_cursor->TableData());
  auto* dst = dynamic_cast<TVFSDiskTableData*>(dst_cursor->TableData());
  if (!src || !dst || src == dst) return no("not two disk tables");
  // Both locks last until Prepare returns. The same table on both sides was refused above, so
  // these are two different tables.
  TVFSTableDataLock src_lock(*src);
  TVFSTableDataLock dst_lock(*dst);
  if (src->MultiUser() || dst->MultiUser()) return no("multi-user file");
  if (!src->Records() || !dst->Records() || !src->FieldManager || !dst->FieldManager || !dst->IndexManager)
    return no("table not open");
  // The copy belongs to a batch of its own: committed or discarded as one.
  if (!destination.UpdatePending || (destination.Session && destination.Session->InTransaction))
    return no("not in a batch");
  // Write builds the page index and the trees from nothing and merges with no existing entry; it
  // tests the count again under its own lock.
  if (dst->Records()->RecordCount != 0) return no("destination not empty");
  const std::int32_t session = CursorSessionID(&destination);
  const std::int32_t src_session = CursorSessionID(&source);

  const sql::TVFSFieldDefs& sdefs = src->FieldManager->FieldDefs;
  const sql::TVFSFieldDefs& ddefs = dst->FieldManager->FieldDefs;
  if (static_cast<std::int32_t>(source_field_of.size()) != ddefs.GetCount()) return no("field map");
  // Off, it skips the tests for defaults, NOT NULL, CHECK, all-NULL primary keys and equal keys;
  // the type and size tests below apply either way.
  const bool constraints = !dst_cursor->NoDefaultsOrConstraints;
  // Looks at all source fields, so a BLOB refuses the load even when no destination field takes
  // it.
  for (std::int32_t f = 0; f < sdefs.GetCount(); ++f)
    if (sql::IsBlobBaseType(sdefs.GetItem(f)->BaseFieldType)) return no("BLOB field");
  std::vector<FieldCopy> copies;
  for (std::int32_t f = 0; f < ddefs.GetCount(); ++f) {
    const sql::TVFSFieldDef& d = *ddefs.GetItem(f);
    if (sql::IsBlobBaseType(d.BaseFieldType)) return no("BLOB field");
    if (sql::IsAutoincAdvancedType(d.AdvancedFieldType)) return no("autoinc field");
    const std::int32_t s = source_field_of[static_cast<std::size_t>(f)];
    if (s < 0) {
      // A default would have to be filled in for each row, which this path does not do. Without
      // constraints and defaults the field just stays NULL.
      if (constraints && !d.DefaultValue.IsNull()) return no("default value");
      continue;
    }
    if (s >= sdefs.GetCount()) return no("field map");
    const sql::TVFSFieldDef& sd = *sdefs.GetItem(s);
    // Values are copied as bytes with no conversion, which needs the same base and advanced type
    // on both sides.
    if (sd.BaseFieldType != d.BaseFieldType || sd.AdvancedFieldType != d.AdvancedFieldType) return no("field type");
    FieldCopy c{f, s, d.MemoryOffset, d.MemoryDataSize, sd.MemoryOffset, sd.MemoryDataSize, 0};
    if (d.AdvancedFieldType == sql::aft::String || d.AdvancedFieldType == sql::aft::WideString) {
      // The destination may be wider, its rest staying zero, but not narrower: the copy loop
      // relies on this and does not test the length again.
      if (d.MemoryDataSize < sd.MemoryDataSize) return no("field size");
      c.Text = d.AdvancedFieldType == sql::aft::WideString ? 2 : 1;
    } else if (d.MemoryDataSize != sd.MemoryDataSize) {
      return no("field size");
    }
    copies.push_back(c);
  }

  auto state = std::make_unique<State>();
  state->Dest = dst;
  state->Session = session;
  state->MemorySize = dst->GetMemoryRecordSize();
  const std::int32_t src_memory = src->GetMemoryRecordSize();
  TVFSDiskRecordManager& src_records = *src->Records();
  // The source's own count sizes the buffers; the scan must then find exactly this many rows.
  const std::int64_t expected = src_records.RecordCount;

  // The indexes, their key layouts, and which of them refuse equal keys.
  std::vector<std::int32_t> unique_targets;
  // An index can be unique through a constraint that names it although its own definition does not
  // say so, hence this list of object ids.
  if (dst->ConstraintManager) {
    const auto& cdefs = dst->ConstraintManager->ConstraintDefs;
    for (std::int32_t i = 0; i < cdefs.GetCount(); ++i) {
      const auto& c = *cdefs.GetItem(i);
      if (c.ConstraintType == sql::ck::Primary || c.ConstraintType == sql::ck::Unique)
        unique_targets.push_back(c.TargetRef.ObjectID);
    }
  }
  // The row constraints: NOT NULL checked here, CHECK by the manager.
  std::vector<std::int32_t> not_null;
  bool checks = false;
  if (constraints && dst->ConstraintManager) {
    const auto& cdefs = dst->ConstraintManager->ConstraintDefs;
    for (std::int32_t i = 0; i < cdefs.GetCount(); ++i) {
      const auto& c = *cdefs.GetItem(i);
      if (c.ConstraintType == sql::ck::NotNull) {
        const std::int32_t f = ddefs.IndexOfObjectID(c.TargetRef.ObjectID);
        if (f < 0) return no("constraint");
        not_null.push_back(f);
      } else if (c.ConstraintType != sql::ck::Primary && c.ConstraintType != sql::ck::Unique) {
        // One other constraint of any kind is enough to send every row through CheckConstraints.
        checks = true;
      }
    }
  }
  // Bytes held per row: a 100-byte row with two indexes of 9- and 21-byte keys, none cut, costs
  // 100 + 13 + 25 = 138, so the default budget admits 1945184 rows.
  std::int64_t per_row = state->MemorySize;
  const sql::TVFSIndexDefs& idefs = dst->IndexManager->IndexDefs;
  for (std::int32_t i = 0; i < idefs.GetCount(); ++i) {
    const sql::TVFSIndexDef& def = *idefs.GetIndexDef(i);
    if (def.Temporary || def.RootPageNo == -1) return no("temporary index");
    auto* index = dynamic_cast<TVFSBTreeRecordIndex*>(dst->IndexManager->GetIndex(def.ObjectID));
    if (!index || !index->KeyRef) return no("index kind");
    IndexKeys keys;
    keys.Index = index;
    keys.Unique = def.Unique || def.Primary ||
                  std::find(unique_targets.begin(), unique_targets.end(), def.ObjectID) != unique_targets.end();
    keys.KeySize = index->KeyRef->KeySize;
    // Cut keys can be equal while the values differ, so the whole key is kept as well to decide
    // order and equality.
    keys.FullKeySize = index->KeyRef->HasTruncatedParts() ? index->KeyRef->FullKeySize : 0;
    per_row += keys.KeySize + keys.FullKeySize + 4;
    state->Indexes.push_back(std::move(keys));
  }
  // Tested before the large buffers are allocated; the upper limit is there because Order holds
  // 32-bit row numbers.
  if (expected < 0 || expected > UINT32_MAX || expected * per_row > MemoryBudget) return no("memory budget");

  // The rows, converted and checked, in the source's storage order.
  state->Records.reset(new unsigned char[static_cast<std::size_t>(std::max<std::int64_t>(expected * state->MemorySize, 1))]);
  for (IndexKeys& k : state->Indexes) {
    k.Keys.assign(static_cast<std::size_t>(expected * k.KeySize), 0);
    k.FullKeys.assign(static_cast<std::size_t>(expected * k.FullKeySize), 0);
  }
  std::vector<unsigned char> stored(static_cast<std::size_t>(std::max(src_records.StoredRecordSize(), 1)));
  std::vector<unsigned char> converted(static_cast<std::size_t>(std::max(src_memory, 1)));
  // A row before its values: every field NULL, every byte else zero.
  std::vector<unsigned char> empty_row(static_cast<std::size_t>(std::max(state->MemorySize, 1)), 0);
  for (std::int32_t f = 0; f < ddefs.GetCount(); ++f) sql::SetBufferBit(true, f, empty_row.data());
  // The null bits as GetBufferBit and SetBufferBit keep them, inline.
  auto is_null = [](const unsigned char* row, std::int32_t f) { return (row[f >> 3] >> (f & 7)) & 1; };
  // Clears the field's NULL bit: for field 10 that is bit 2 of byte 1.
  auto set_value = [](unsigned char* row, std::int32_t f) {
    row[f >> 3] = static_cast<unsigned char>(row[f >> 3] & ~(1u << (f & 7)));
  };

  std::int64_t rows = 0;
  try {
    TVFSBTreeRecordPageIndex& pages = src_records.PageIndex();
    std::int32_t page_no = -1;
    for (bool more = pages.GetFirstPage(src_session, page_no); more;
         more = pages.GetNextPage(src_session, page_no, page_no)) {
      // Read without demanding a page type, so that a wrong page ends in the refusal below.
      TVFSPageHold page = GetTypedPage(*src->PageManager, src_session, page_no, kAnyPageType);
      if (!src_records.IsOwnRecordPage(*page.get())) return no("damaged source");
      TVFSSmallRecordPage view(*page.get(), src_records.RecordsPerPage(), src_records.StoredRecordSize());
      for (std::int32_t slot = 0; slot < src_records.RecordsPerPage(); ++slot) {
        if (!view.IsOccupied(slot)) continue;
        // More occupied slots than the record count would write past the end of Records and the
        // key buffers.
        if (rows >= expected) return no("damaged source");
        view.ReadRecord({page_no, static_cast<std::int16_t>(slot)}, stored.data());
        src->FieldManager->ConvertStoredToMemory(stored.data(), converted.data());
        unsigned char* row = state->Records.get() + rows * state->MemorySize;
        // Each row starts with all fields NULL and zeros elsewhere, so skipped fields and the
        // bytes behind a short text have a defined content.
        std::memcpy(row, empty_row.data(), empty_row.size());
        for (const FieldCopy& c : copies) {
          if (is_null(converted.data(), c.Source)) continue;
          const unsigned char* from = converted.data() + c.SourceOffset;
          // Fits the destination area: a text is at most SourceSize long, and the sizes were
          // compared when the entry was made.
          const std::int32_t n = c.Text ? text_bytes(from, c.SourceSize, c.Text == 2) : c.SourceSize;
          std::memcpy(row + c.DestOffset, from, static_cast<std::size_t>(n));
          set_value(row, c.Dest);
        }
        for (const std::int32_t f : not_null)
          if (is_null(row, f)) return no("constraint");
        if (checks && !dst->ConstraintManager->CheckConstraints(session, row, false, false, TVFSRecordID{}, true, nullptr))
          return no("constraint");
        for (IndexKeys& k : state->Indexes) {
          // Made from the finished row in the destination's layout, which is the one this key
          // reference's offsets belong to.
          k.Index->KeyRef->MakeKey(row, k.Keys.data() + rows * k.KeySize);
          if (k.FullKeySize) k.Index->KeyRef->MakeFullKey(row, k.FullKeys.data() + rows * k.FullKeySize);
        }
        ++rows;
      }
    }
  } catch (const std::exception&) {
    // Exceptions from reading, converting, checking or key making all become a refusal; the
    // half-filled state is freed with its unique_ptr.
    return no("source read");
  }
  // Too few rows is refused like too many, so a copy cannot lose rows silently.
  if (rows != expected) return no("damaged source");
  state->Rows = rows;

  // Each index in key order, ties by row (the record ids ascend with the
  // rows); equal keys in a unique index leave the copy to the row path,
  // which reports the row.
  for (IndexKeys& k : state->Indexes) {
    TVFSRecordKeyRef& kr = *k.Index->KeyRef;
    // Must outlive all comparisons of this index, the sort included; the returns inside the loop
    // restore the settings too.
    CompareAll all(kr);
    if (constraints && k.Index->IndexDef.Primary) {
      for (std::int64_t r = 0; r < rows; ++r) {
        const unsigned char* key = k.Keys.data() + r * k.KeySize;
        // A part whose first key byte is 1 counts as NULL. Only a key with all its parts NULL is
        // refused here: NULL with 5 passes. The test for empty Parts below is needed because
        // all_null stays true when there is nothing to look at.
        bool all_null = true;
        for (const TVFSKeyPart& part : kr.Parts) all_null = all_null && key[part.KeyOffset] == 1;
        if (all_null && !kr.Parts.empty()) return no("constraint");
      }
    }
    auto compare = [&](std::uint32_t a, std::uint32_t b) {
      if (k.FullKeySize)
        return kr.CompareFullKeys(k.FullKeys.data() + std::size_t{a} * k.FullKeySize,
                                  k.FullKeys.data() + std::size_t{b} * k.FullKeySize);
      return kr.CompareKeys(k.Keys.data() + std::size_t{a} * k.KeySize, k.Keys.data() + std::size_t{b} * k.KeySize,
                            false, session, nullptr, nullptr);
    };
    k.Order.resize(static_cast<std::size_t>(rows));
    std::iota(k.Order.begin(), k.Order.end(), 0u);
    // Rows that already come in key order (the usual copy in primary-key
    // order) need no sort; the same pass finds their equal keys.
    const bool refuse_equal = k.Unique && constraints && !dst_cursor->KeepRepeatedKeys;
    // Stops at the first descending pair, so equal covers all rows only when sorted is still true.
    // Keys 3, 5, 5, 9 end sorted with an equal pair; 3, 5, 4 stop at the third and go to the sort.
    bool sorted = true, equal = false;
    for (std::int64_t r = 1; r < rows && sorted; ++r) {
      const int c = compare(static_cast<std::uint32_t>(r - 1), static_cast<std::uint32_t>(r));
      sorted = c <= 0;
      equal = equal || c == 0;
    }
    if (sorted && refuse_equal && equal) return no("duplicate key");
    if (!sorted) {
      // Order starts as 0, 1, 2 and so on, so a stable sort keeps ties by row: keys 7, 3, 7 give
      // 1, 0, 2.
      std::stable_sort(k.Order.begin(), k.Order.end(), [&](std::uint32_t a, std::uint32_t b) {
        return compare(a, b) < 0;
      });
      if (refuse_equal) {
        // After the sort equal keys are neighbours, so one pass over adjacent pairs finds them.
        for (std::size_t r = 1; r < k.Order.size(); ++r)
          if (compare(k.Order[r - 1], k.Order[r]) == 0) return no("duplicate key");
      }
    }
  }
  return std::unique_ptr<TVFSBulkLoad>(new TVFSBulkLoad(std::move(state)));
}

// Writes the first rows of the prepared rows; a negative number, or one past the end, means all of
// them. An exception leaves only after the session's changes have been given up.
void TVFSBulkLoad::Write(std::int64_t rows) {
  if (m->Written) Raise(20020, "Internal index error");
  m->Written = true;
  if (rows < 0 || rows > m->Rows) rows = m->Rows;
  TVFSDiskTableData& t = *m->Dest;
  TVFSTableDataLock lock(t);
  const std::int32_t session = m->Session;
  TVFSDiskRecordManager& records = *t.Records();
  // The lock was free since Prepare, so rows may have arrived in the meantime.
  if (records.RecordCount != 0) Raise(20020, "Internal index error");
  TVFSPageManager& pm = *t.PageManager;
  // The load's pages come from one run of the free-space maps.
  auto* disk = dynamic_cast<TVFSDiskPageManager*>(&pm);
  // Null when the pages are not managed by a disk page manager; the load then works without a run.
  TVFSDatabaseFreeSpaceManager* free_space = disk ? disk->FreeSpace() : nullptr;
  // True while a run is open, so the failure path knows whether it has one to end.
  bool run = false;
  // The load's pages stay in memory until the batch commits them instead of
  // going through the spill file: as many more as the memory budget allows.
  const std::int32_t spill_limit = pm.SpillLimit;
  // Its destructor puts the limit back on success and on failure; declared outside the try, it
  // does so after the catch block has discarded the changes.
  struct SpillBack {
    TVFSPageManager& pm;
    std::int32_t limit;
    ~SpillBack() { pm.SpillLimit = limit; }
  } spill_back{pm, spill_limit};
  // A limit of zero or less is left alone. With 8192-byte pages the default budget adds 32768
  // pages; the sum is capped before it is narrowed to 32 bits.
  if (spill_limit > 0) {
    const std::int64_t room = std::max<std::int64_t>(MemoryBudget / std::max<std::int32_t>(pm.PageSize(), 1), 0);
    pm.SpillLimit = static_cast<std::int32_t>(std::min<std::int64_t>(INT32_MAX, spill_limit + room));
  }
  try {
    if (free_space) {
      free_space->BeginRun();
      run = true;
    }
    // Record pages, numbered in ascending order so that storage order is
    // the rows' order.
    const std::int32_t per_page = records.RecordsPerPage();
    // Rounded up: 1000 rows at 30 per page take 34 pages, the last with 10 rows; no rows take no
    // page.
    const std::int64_t page_count = (rows + per_page - 1) / per_page;
    std::vector<TVFSPageHold> pages;
    pages.reserve(static_cast<std::size_t>(page_count));
    for (std::int64_t p = 0; p < page_count; ++p) {
      pages.emplace_back(pm, pm.AllocatePage(session, ptTableRecord));
      TVFSPage& page = *pages.back().get();
      TVFSPageHeader h = TVFSPageHeader::Unpack(page.Buffer);
      h.OwnerObjectId = records.TableObjectID;
      h.Pack(page.Buffer);
    }
    // Makes record ids ascend with the row numbers. The page index needs its keys ascending, and
    // the ties that Prepare left in row order thereby come out in record id order.
    std::sort(pages.begin(), pages.end(),
              [](const TVFSPageHold& a, const TVFSPageHold& b) { return a->PageNo < b->PageNo; });
    std::vector<TVFSRecordID> ids(static_cast<std::size_t>(rows));
    std::vector<unsigned char> page_index(static_cast<std::size_t>(page_count * 6));
    std::int64_t row = 0;
    for (std::int64_t p = 0; p < page_count; ++p) {
      // Moved out of the vector so that the hold ends with this round and not with the whole load.
      TVFSPageHold page = std::move(pages[static_cast<std::size_t>(p)]);
      // A fresh page takes its records in slots 0..n-1 (what AddRecord
      // would choose one by one), behind the bitmap of their bits.
      const TVFSSmallRecordPage fits(*page.get(), per_page, records.StoredRecordSize());  // 20140 else
      static_cast<void>(fits);
      const std::int32_t n = static_cast<std::int32_t>(std::min<std::int64_t>(per_page, rows - row));
      const std::int32_t size = records.StoredRecordSize();
      unsigned char* data = page->GetData();
      // One bit per slot, rounded up to bytes: 30 slots take 4. With 100-byte records slot 9 then
      // starts at 4 + 9 * 100 = 904, and its bit is bit 1 of byte 1.
      const std::int32_t bitmap = (per_page + 7) / 8;
      std::memset(data, 0, static_cast<std::size_t>(bitmap));
      for (std::int32_t s = 0; s < n; ++s, ++row) {
        t.FieldManager->ConvertMemoryToStored(m->Records.get() + row * m->MemorySize, data + bitmap + s * size);
        data[s / 8] = static_cast<unsigned char>(data[s / 8] | (1u << (s % 8)));
        ids[static_cast<std::size_t>(row)] = {page->PageNo, static_cast<std::int16_t>(s)};
      }
      page->Dirty = true;
      unsigned char* e = page_index.data() + p * 6;
      const std::int32_t page_no = page->PageNo;
      const auto count = static_cast<std::uint16_t>(n);
      std::memcpy(e, &page_no, 4);
      std::memcpy(e + 4, &count, 2);
    }
    TVFSBTreeRecordPageIndex& index = records.PageIndex();
    // Keys are the 4-byte page numbers, references the 2-byte record counts packed above.
    TreeBuilder(pm, index.KeyRef, session, index.RootPageNo).Build(page_index.data(), page_count, 4, 2);

    for (IndexKeys& k : m->Indexes) {
      TVFSBTreeRecordIndex& ix = *k.Index;
      const std::int32_t entry = k.KeySize + 6;
      std::vector<unsigned char> entries(static_cast<std::size_t>(rows * entry));
      std::int64_t at = 0;
      for (const std::uint32_t r : k.Order) {
        // Drops the rows beyond a shortened load and keeps the order: 1, 3, 0, 2 with two rows
        // leaves 1, 0. Order holds each prepared row once, so exactly rows entries remain.
        if (r >= rows) continue;
        unsigned char* e = entries.data() + at * entry;
        std::memcpy(e, k.Keys.data() + std::size_t{r} * k.KeySize, static_cast<std::size_t>(k.KeySize));
        put_record_id(e + k.KeySize, ids[r]);
        ++at;
      }
      // Asked for per index, as an index's pages need not belong to the page manager of the
      // records.
      TVFSPageManager& ipm = *t.IndexManager->GetIndexPageManager(ix);
      TreeBuilder(ipm, *ix.KeyRef, session, ix.IndexDef.RootPageNo).Build(entries.data(), rows, k.KeySize, 6);
    }
    t.StateChanging();
    records.RecordCount = rows;
    // Moves by one per row, as single inserts would. Cursor position caches are trusted only while
    // their stamp equals this counter, so older ones stop matching.
    records.UpdateCounter += static_cast<std::int32_t>(rows);
    t.SaveMostUpdated(session);
    // Cleared before EndRun, so that the catch block does not end the run a second time when
    // EndRun itself throws.
    run = false;
    if (free_space) free_space->EndRun();
    ++Loads;
  } catch (...) {
    // Errors while cleaning up are swallowed here and below, so that the caller gets the exception
    // that stopped the load.
    try {
      if (run) free_space->EndRun();
    } catch (...) {
    }
    try {
      // Drops the pages of this session first, then reloads the table's state, which may already
      // carry the new record count.
      t.DiscardChanges(session, false);
      t.LoadMostUpdated(session);
    } catch (...) {
    }
    throw;
  }
}

}  // namespace nelvo::vfs
