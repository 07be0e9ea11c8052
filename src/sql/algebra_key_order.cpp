// The in-memory key order of a result table.
#include "sql/algebra_key_order.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <numeric>

#include "sqlbase/containers.h"
#include "sqlbase/convert.h"
#include "sqlbase/excepts.h"

namespace nelvo::sql {

bool TVFSKeyOrder::Enabled = true;

namespace {

// The buffers of finished orders, for the next ones to fill: a query sorts
// a few MB, and taking fresh pages for that each time (each one's first
// touch a fault) costs more than all the copying. At most kSpareBytes are
// kept; what would exceed that is freed.
struct SpareBuffers {
  std::vector<std::uint8_t> keys, keys_spare;
  std::vector<TVFSRecordID> ids, ids_spare;
  std::vector<std::int32_t> order;
  std::vector<std::uint64_t> words, words_spare;
  std::vector<std::unique_ptr<std::uint8_t[]>> blocks;
  std::size_t bytes() const {
    return keys.capacity() + keys_spare.capacity() + (ids.capacity() + ids_spare.capacity()) * sizeof(TVFSRecordID) +
           order.capacity() * sizeof(std::int32_t) + (words.capacity() + words_spare.capacity()) * 8 +
           blocks.size() * (std::size_t{1} << 20);
  }
};

struct SparePool {
  std::mutex lock;
  std::vector<SpareBuffers> sets;  // guarded by lock
  std::size_t bytes = 0;           // guarded by lock
};

SparePool& spare_pool() {
  static SparePool pool;
  return pool;
}

}  // namespace

TVFSKeyOrder::TVFSKeyOrder() {
  SparePool& pool = spare_pool();
  SpareBuffers b;
  {
    std::lock_guard guard(pool.lock);
    if (pool.sets.empty()) return;
    b = std::move(pool.sets.back());
    pool.sets.pop_back();
    pool.bytes -= b.bytes();
  }
  m_keys = std::move(b.keys);
  m_keys_spare = std::move(b.keys_spare);
  m_ids = std::move(b.ids);
  m_ids_spare = std::move(b.ids_spare);
  m_order = std::move(b.order);
  m_words = std::move(b.words);
  m_words_spare = std::move(b.words_spare);
  m_free_blocks = std::move(b.blocks);
}

TVFSKeyOrder::~TVFSKeyOrder() {
  release_blocks(m_records);
  SpareBuffers b;
  b.keys = std::move(m_keys);
  b.keys_spare = std::move(m_keys_spare);
  b.ids = std::move(m_ids);
  b.ids_spare = std::move(m_ids_spare);
  b.order = std::move(m_order);
  b.words = std::move(m_words);
  b.words_spare = std::move(m_words_spare);
  b.blocks = std::move(m_free_blocks);
  b.keys.clear();
  b.keys_spare.clear();
  b.ids.clear();
  b.ids_spare.clear();
  b.order.clear();
  b.words.clear();
  b.words_spare.clear();
  const std::size_t bytes = b.bytes();
  SparePool& pool = spare_pool();
  std::lock_guard guard(pool.lock);
  if (pool.bytes + bytes > kSpareBytes) return;  // freed on leaving
  pool.bytes += bytes;
  pool.sets.push_back(std::move(b));
}

std::unique_ptr<std::uint8_t[]> TVFSKeyOrder::new_block() {
  if (m_block_bytes == kBlockBytes && !m_free_blocks.empty()) {
    std::unique_ptr<std::uint8_t[]> block = std::move(m_free_blocks.back());
    m_free_blocks.pop_back();
    return block;
  }
  return std::make_unique_for_overwrite<std::uint8_t[]>(m_block_bytes);
}

void TVFSKeyOrder::release_blocks(std::vector<std::unique_ptr<std::uint8_t[]>>& blocks) {
  if (m_block_bytes == kBlockBytes)
    for (auto& block : blocks) m_free_blocks.push_back(std::move(block));
  blocks.clear();
}

bool TVFSKeyOrder::Supports(TVFSAdvancedFieldType type) {
  const TVFSBaseFieldType base = AdvancedToBaseType(type);
  return base >= bft::Char && base <= bft::VarBytes && !IsBlobBaseType(base);
}

void TVFSKeyOrder::Build(TVFSResultTable& table, const std::vector<Column>& columns,
                         const std::vector<std::int32_t>* kept_fields) {
  if (!table.Cursor) Raise(10308, "Nil pointer occured");
  m_table = &table;
  TVFSCursor& cursor = *table.Cursor;
  std::vector<std::int32_t> stored;
  std::vector<std::int32_t> memory_offsets;
  m_layout.clear();
  m_stride = 0;
  for (const Column& c : columns) {
    const TVFSFieldDefs& list = c.TableFields ? cursor.FieldDefs : cursor.VisibleFieldDefs;
    if (c.FieldNo < 0 || c.FieldNo >= list.GetCount())
      RaiseFmt(10307, "Invalid field number - FieldNo = %d, FieldCount = %d", c.FieldNo, list.GetCount());
    const std::int32_t no = c.TableFields ? c.FieldNo : list.GetItem(c.FieldNo)->FieldNo;
    if (no < 0 || no >= cursor.FieldDefs.GetCount())
      RaiseFmt(10307, "Invalid field number - FieldNo = %d, FieldCount = %d", no, cursor.FieldDefs.GetCount());
    const TVFSFieldDef& def = *cursor.FieldDefs.GetItem(no);
    stored.push_back(no);
    memory_offsets.push_back(def.MemoryOffset);
    m_layout.push_back({def.BaseFieldType, static_cast<std::int32_t>(m_stride), def.MemoryDataSize});
    m_stride += 1 + static_cast<std::size_t>(def.MemoryDataSize);
  }
  m_keys.clear();
  m_ids.clear();
  release_blocks(m_records);
  m_record_bytes = 0;
  m_record_size = static_cast<std::size_t>(cursor.FieldDefs.GetMemoryRecordSize());
  for (std::int32_t i = 0; i < cursor.FieldDefs.GetCount(); ++i)
    if (IsBlobBaseType(cursor.FieldDefs.GetItem(i)->BaseFieldType)) m_record_size = 0;
  // Only some fields kept: their NULL flags (bit i for field i of the list),
  // then their values one after the other.
  m_kept.clear();
  m_compact = kept_fields != nullptr;
  if (m_compact) {
    std::size_t at = (kept_fields->size() + 7) / 8;
    for (const std::int32_t no : *kept_fields) {
      if (no < 0 || no >= cursor.FieldDefs.GetCount())
        RaiseFmt(10307, "Invalid field number - FieldNo = %d, FieldCount = %d", no, cursor.FieldDefs.GetCount());
      const TVFSFieldDef& def = *cursor.FieldDefs.GetItem(no);
      if (IsBlobBaseType(def.BaseFieldType)) Raise(10307, "A BLOB field cannot be kept in a key order");
      m_kept.push_back({no, def.MemoryOffset, static_cast<std::int32_t>(at), def.MemoryDataSize});
      at += static_cast<std::size_t>(def.MemoryDataSize);
    }
    m_record_size = std::max<std::size_t>(at, 1);
  }
  m_block_rows = m_record_size ? std::max<std::size_t>(1, kBlockBytes / m_record_size) : 1;
  m_block_bytes = std::max(kBlockBytes, m_block_rows * m_record_size);
  std::size_t kept_rows = 0;
  std::size_t key_bytes = 0;  // used of m_keys, which grows ahead of the rows
  // Values of a few bytes are copied without a call.
  auto copy_value = [](std::uint8_t* to, const std::uint8_t* from, std::int32_t size) {
    switch (size) {
      case 1: *to = *from; break;
      case 2: std::memcpy(to, from, 2); break;
      case 4: std::memcpy(to, from, 4); break;
      case 8: std::memcpy(to, from, 8); break;
      default: std::memcpy(to, from, static_cast<std::size_t>(size));
    }
  };
  for (table.First(); !table.Eof(); table.Next()) {
    if (m_record_size) {
      if (m_record_bytes + m_record_size > kRecordBudget) {
        m_record_size = 0;
        release_blocks(m_records);
        m_record_bytes = 0;
      } else {
        if (kept_rows % m_block_rows == 0)
          m_records.push_back(new_block());
        std::uint8_t* row = m_records.back().get() + (kept_rows % m_block_rows) * m_record_size;
        if (m_compact) {
          const auto* from = static_cast<const std::uint8_t*>(table.Buffer);
          std::memset(row, 0, (m_kept.size() + 7) / 8);
          for (std::size_t i = 0; i < m_kept.size(); ++i) {
            const KeptField& f = m_kept[i];
            if (GetBufferBit(f.FieldNo, table.Buffer)) SetBufferBit(true, static_cast<std::int32_t>(i), row);
            else copy_value(row + f.Offset, from + f.SourceOffset, f.Size);
          }
        } else {
          std::memcpy(row, table.Buffer, m_record_size);
        }
        ++kept_rows;
        m_record_bytes += m_record_size;
      }
    }
    const std::size_t at = key_bytes;
    key_bytes += m_stride;
    if (m_keys.size() < key_bytes) m_keys.resize(std::max(2 * m_keys.size(), key_bytes + 1024 * m_stride));
    const auto* record = static_cast<const std::uint8_t*>(table.Buffer);
    for (std::size_t k = 0; k < m_layout.size(); ++k) {
      std::uint8_t* slot = m_keys.data() + at + m_layout[k].Offset;
      const bool null = GetBufferBit(stored[k], table.Buffer);
      slot[0] = null ? 1 : 0;
      if (null) std::memset(slot + 1, 0, static_cast<std::size_t>(m_layout[k].Size));
      else copy_value(slot + 1, record + memory_offsets[k], m_layout[k].Size);
    }
    m_ids.push_back(table.Position());
  }
  m_keys.resize(key_bytes);
  m_order.resize(m_ids.size());
  std::iota(m_order.begin(), m_order.end(), 0);
  const std::uint8_t* keys = m_keys.data();
  const std::size_t stride = m_stride;
  m_one_integer = m_layout.size() == 1 && m_layout[0].Type == bft::Integer;
  if (m_one_integer) {
    // The common single integer key: NULL first, then by value, equal keys
    // in stored order. One 64-bit word per row holds all three (a set top
    // bit for a value, the value with its sign bit flipped, the row), so a
    // sort of the words by value is that order.
    std::vector<std::uint64_t>& words = m_words;
    words.resize(m_order.size());
    for (std::size_t row = 0; row < words.size(); ++row) {
      const std::uint8_t* x = keys + row * stride;
      std::uint64_t word = row;
      if (!x[0]) {
        std::uint32_t u = 0;
        std::memcpy(&u, x + 1, 4);
        word |= (std::uint64_t{1} << 63) | (static_cast<std::uint64_t>(u ^ 0x80000000u) << 31);
      }
      words[row] = word;
    }
    // The words arrive in row order, so a stable sort on the bits above the
    // row (three passes of 11 bits, least significant first) is the full order.
    std::vector<std::uint64_t>& spare = m_words_spare;
    spare.resize(words.size());
    for (int shift = 31; shift < 64 && words.size() > 1; shift += 11) {
      std::size_t counts[2049] = {};
      for (const std::uint64_t w : words) ++counts[((w >> shift) & 2047) + 1];
      if (counts[((words[0] >> shift) & 2047) + 1] == words.size()) continue;  // one digit: nothing moves
      for (std::size_t d = 1; d < 2049; ++d) counts[d] += counts[d - 1];
      for (const std::uint64_t w : words) spare[counts[(w >> shift) & 2047]++] = w;
      words.swap(spare);
    }
    for (std::size_t n = 0; n < words.size(); ++n)
      m_order[n] = static_cast<std::int32_t>(words[n] & 0x7fffffffu);
  } else {
    const std::vector<Layout>& layout = m_layout;
    std::stable_sort(m_order.begin(), m_order.end(), [keys, stride, &layout](std::int32_t a, std::int32_t b) {
      const std::uint8_t* x = keys + static_cast<std::size_t>(a) * stride;
      const std::uint8_t* y = keys + static_cast<std::size_t>(b) * stride;
      for (const Layout& l : layout) {
        const int c = CompareValueBuffersOrder(x + l.Offset + 1, y + l.Offset + 1, l.Type, l.Type, x[l.Offset] != 0,
                                               y[l.Offset] != 0, -1, false);
        if (c != 0) return c < 0;
      }
      return false;
    });
  }
  arrange_in_order();
  m_position = Count();
}

// Moves the keys and record ids into key order, and the kept rows too while
// a second copy of them stays within the budget (else m_order still leads
// from a position to its row). A walk of the order then reads memory in
// sequence instead of jumping over the whole table for each row. The rows
// are gathered (the reads are independent, so they overlap).
void TVFSKeyOrder::arrange_in_order() {
  const std::size_t count = m_order.size();
  std::vector<std::uint8_t>& keys = m_keys_spare;
  std::vector<TVFSRecordID>& ids = m_ids_spare;
  keys.resize(m_keys.size());
  ids.resize(count);
  for (std::size_t n = 0; n < count; ++n) {
    const auto from = static_cast<std::size_t>(m_order[n]);
    std::memcpy(keys.data() + n * m_stride, m_keys.data() + from * m_stride, m_stride);
    ids[n] = m_ids[from];
  }
  m_keys.swap(keys);
  m_ids.swap(ids);
  if (!m_record_size || 2 * m_record_bytes > kRecordBudget) return;
  constexpr std::size_t kAhead = 8;
  std::vector<std::unique_ptr<std::uint8_t[]>> blocks;
  for (std::size_t n = 0; n < count; ++n) {
    if (n + kAhead < count) __builtin_prefetch(record(static_cast<std::size_t>(m_order[n + kAhead])));
    if (n % m_block_rows == 0) blocks.push_back(new_block());
    std::memcpy(blocks.back().get() + (n % m_block_rows) * m_record_size,
                record(static_cast<std::size_t>(m_order[n])), m_record_size);
  }
  release_blocks(m_records);
  m_records = std::move(blocks);
  std::iota(m_order.begin(), m_order.end(), 0);
}

void TVFSKeyOrder::Seek(std::int64_t position) {
  m_position = std::clamp<std::int64_t>(position, 0, Count());
  if (m_position >= Count() || !m_show_rows) return;
  const auto at = static_cast<std::size_t>(m_position);
  if (m_record_size && !m_compact)
    m_table->ShowRecord(record(static_cast<std::size_t>(m_order[at])), m_record_size, m_ids[at]);
  else
    m_table->GotoPosition(m_ids[at]);
}

void TVFSKeyOrder::SetShowRows(bool show) {
  if (!m_record_size) return;  // rows read again: every move shows its row
  // Kept in part, a row is shown by reading it again.
  const bool was = m_show_rows;
  m_show_rows = show;
  if (show && !was) Seek(m_position);
}

bool TVFSKeyOrder::HasNull(std::int64_t position) const {
  const std::uint8_t* k = key(position);
  for (const Layout& l : m_layout)
    if (k[l.Offset]) return true;
  return false;
}

std::uint8_t TVFSKeyOrder::Compare(const TVFSKeyOrder& left, std::int64_t left_position, const TVFSKeyOrder& right,
                                   std::int64_t right_position, bool fold_nulls) {
  const std::uint8_t* x = left.key(left_position);
  const std::uint8_t* y = right.key(right_position);
  if (left.m_one_integer && right.m_one_integer) {
    // What CompareValueBuffers answers for two Integer values, without the
    // call: 5 both NULL, 3 / 4 one side NULL, 1 less, 2 greater, 0 equal.
    if (x[0] || y[0]) return x[0] && y[0] ? (fold_nulls ? 0 : 5) : x[0] ? 3 : 4;
    std::int32_t u = 0, v = 0;
    std::memcpy(&u, x + 1, 4);
    std::memcpy(&v, y + 1, 4);
    return u < v ? 1 : v < u ? 2 : 0;
  }
  const std::size_t n = std::min(left.m_layout.size(), right.m_layout.size());
  for (std::size_t k = 0; k < n; ++k) {
    const Layout& a = left.m_layout[k];
    const Layout& b = right.m_layout[k];
    const std::uint8_t c = CompareValueBuffers(x + a.Offset + 1, y + b.Offset + 1, a.Type, b.Type, x[a.Offset] != 0,
                                               y[b.Offset] != 0, -1, false);
    if (c != 0 && !(fold_nulls && c == 5)) return c;
  }
  return 0;
}

}  // namespace nelvo::sql
