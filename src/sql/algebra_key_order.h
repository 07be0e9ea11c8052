// TVFSKeyOrder: the rows of an operator's result table in the order of some
// of its columns, for the join and the group-by, which read their inputs
// sorted by keys. The table is read once in its stored order; each row's key
// values (copied byte for byte from the record) and record id are kept in
// one block, and the rows are sorted in memory. The table is then walked in
// key order by going to each row's record id.
//
// This takes the place of a temporary index on the input when every key
// column has a fixed-size value (no BLOB or memo): building a B-tree index
// and reading through it costs far more than reading the table once and
// sorting a few bytes per row.
//
// What must stay true:
//  1. The order is the engine's comparison of values (CompareValueBuffers
//     folded: a NULL sorts before every value, two NULLs are equal); rows
//     with equal keys keep their stored order.
//  2. Walking the order positions the table on the row (its record buffer
//     holds it), so whatever reads the table's current row reads that row;
//     unless the caller switched showing off (SetShowRows) and reads the
//     kept rows itself.
//  3. Memory is a few allocations per input, none per row, and mostly not
//     even that: a finished order hands its buffers to the next (up to
//     kSpareBytes stay idle), since the first touch of a fresh page costs
//     more than the copy into it. A table without
//     BLOB fields whose rows fit kRecordBudget bytes is kept whole (or only
//     the fields the caller names): walking the order then shows the kept
//     record instead of reading it again. Once sorted, the kept rows lie in
//     key order, so a walk reads memory in sequence.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "sql/algebra.h"

namespace nelvo::sql {

class TVFSKeyOrder {
 public:
  // One key column: a field of the table (table_fields: counting the stored
  // fields, else the fields the table shows).
  struct Column {
    std::int32_t FieldNo = -1;
    bool TableFields = true;
  };

  // Whether a column of this type can be kept in the order (fixed size).
  static bool Supports(TVFSAdvancedFieldType type);
  // Off: joins and groupings sort their inputs with temporary indexes
  // instead (the tests run both ways).
  static bool Enabled;
  static constexpr std::size_t kRecordBudget = 64u << 20;
  // What finished orders may keep for the next ones, all together.
  static constexpr std::size_t kSpareBytes = 32u << 20;

  TVFSKeyOrder();
  ~TVFSKeyOrder();
  TVFSKeyOrder(const TVFSKeyOrder&) = delete;
  TVFSKeyOrder& operator=(const TVFSKeyOrder&) = delete;

  // Reads every row of the table and sorts. 10307 for a column that is not
  // a field of the table. With kept_fields (stored field numbers, no BLOB)
  // only those fields of each row are kept (CurrentRecord in the compact
  // layout below), and showing a row reads it again.
  void Build(TVFSResultTable& table, const std::vector<Column>& columns,
             const std::vector<std::int32_t>* kept_fields = nullptr);

  std::int64_t Count() const { return static_cast<std::int64_t>(m_order.size()); }
  void First() { Seek(0); }
  void Next() {
    if (m_position < Count()) Seek(m_position + 1);
  }
  bool Eof() const { return m_position >= Count(); }
  std::int64_t Position() const { return m_position; }
  // Goes to the row at this position of the order (past the end: Eof).
  void Seek(std::int64_t position);

  // Whether the rows are kept in memory (CurrentRecord answers).
  bool KeepsRecords() const { return m_record_size != 0; }
  // With show off (only when rows are kept), moves leave the table's record
  // buffer alone and the caller reads CurrentRecord instead; switching it
  // on again shows the current row. Reading the table's current row while
  // it is off reads a stale row.
  void SetShowRows(bool show);
  // The kept record of the current row; nil when rows are not kept or at
  // the end. Whole rows have the table's memory layout (NULL flags, then the
  // values); kept in part, bit i of the leading flag bytes is field i of
  // kept_fields being NULL, and KeptOffset(i) is where its value lies.
  const std::uint8_t* CurrentRecord() const {
    if (!m_record_size || Eof()) return nullptr;
    return record(static_cast<std::size_t>(m_order[static_cast<std::size_t>(m_position)]));
  }
  std::int32_t KeptOffset(std::size_t i) const { return m_kept[i].Offset; }

  // A key column of the row at `position` is NULL.
  bool HasNull(std::int64_t position) const;
  // Raw codes of CompareValueBuffers of two rows' keys, column by column,
  // the first that is not 0 (both orders must have as many columns); with
  // fold_nulls two NULLs are equal and the next column decides.
  static std::uint8_t Compare(const TVFSKeyOrder& left, std::int64_t left_position, const TVFSKeyOrder& right,
                              std::int64_t right_position, bool fold_nulls = false);

 private:
  struct Layout {
    TVFSBaseFieldType Type = 0;
    std::int32_t Offset = 0;  // in the row's block: a NULL byte, then the value
    std::int32_t Size = 0;
  };
  const std::uint8_t* key(std::int64_t position) const {
    return m_keys.data() + static_cast<std::size_t>(position) * m_stride;
  }

  void arrange_in_order();

  TVFSResultTable* m_table = nullptr;
  std::vector<Layout> m_layout;
  std::size_t m_stride = 0;
  // Read in stored order; once sorted, the keys and ids are moved into key
  // order (indexed by position), and so are the kept rows when there is room
  // for the move (then m_order, the kept row of each position, is the
  // identity).
  std::vector<std::uint8_t> m_keys;  // stride bytes per position
  std::vector<TVFSRecordID> m_ids;   // per position
  std::vector<std::int32_t> m_order;
  std::size_t m_record_size = 0;      // bytes kept per row; 0: rows are read again
  // The kept rows in blocks of m_block_rows rows: a block once filled never
  // moves, so the rows are copied once, not again at every growth.
  std::vector<std::unique_ptr<std::uint8_t[]>> m_records;
  // Blocks of kBlockBytes; a row larger than that gets a block of its own
  // (and such blocks are not handed on).
  static constexpr std::size_t kBlockBytes = 1u << 20;
  std::size_t m_block_bytes = kBlockBytes;
  std::unique_ptr<std::uint8_t[]> new_block();
  void release_blocks(std::vector<std::unique_ptr<std::uint8_t[]>>& blocks);
  // Buffers kept for reuse: sort words, the arranged copies, spare blocks.
  std::vector<std::uint8_t> m_keys_spare;
  std::vector<TVFSRecordID> m_ids_spare;
  std::vector<std::uint64_t> m_words, m_words_spare;
  std::vector<std::unique_ptr<std::uint8_t[]>> m_free_blocks;
  std::size_t m_block_rows = 0;
  std::size_t m_record_bytes = 0;  // kept so far
  const std::uint8_t* record(std::size_t row) const {
    return m_records[row / m_block_rows].get() + (row % m_block_rows) * m_record_size;
  }
  std::int64_t m_position = 0;
  bool m_show_rows = true;
  bool m_one_integer = false;  // one key column, of type Integer
  struct KeptField {
    std::int32_t FieldNo = 0, SourceOffset = 0, Offset = 0, Size = 0;
  };
  bool m_compact = false;  // only the fields of m_kept are kept
  std::vector<KeptField> m_kept;
};

}  // namespace nelvo::sql
