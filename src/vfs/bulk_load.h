// The bulk loader: fills a fresh, empty disk table with every row of another
// disk table in one pass, instead of inserting row by row. It serves the
// copies that make a table anew (a restructure, a table copy, the copy of a
// database behind compaction).
//
// Prepare reads the source's record pages in storage order, converts each
// record to the destination's layout field by field (a field copied from a
// field of the same type, or NULL), checks the row constraints, and builds
// every index's keys in memory, sorted, with the unique and primary indexes
// checked on the sorted keys. It changes nothing: when the pair of tables or
// the rows do not allow a bulk load (see Prepare), it answers nil and the
// caller copies row by row, which then gives every row's own error.
//
// Write puts the rows into record pages in sequence (pages in ascending
// order, so storage order is the source's order), builds the record-page
// index and every index bottom-up into the roots the table already has, and
// writes the table's state. Everything goes into the destination cursor's
// session as uncommitted page changes: the caller's batch commits them
// through the journal like any insert, or discards them.
//
// What must stay true:
//   - The result is the table a row-by-row fill in the same order gives:
//     the same rows in storage order, the same entries in every index (same
//     keys, same order, ties by record id), the same record count and
//     update counter. Only the fill of the pages differs.
//   - Nothing of the destination changes before Write; a failure inside
//     Write discards the session's changes and rereads the table's state
//     before it passes on.
//   - Keys are held in memory only up to a budget; a larger table is copied
//     row by row.
// Concurrency: Prepare and Write each run under both tables' locks; single-
// user files only (a multi-user table is copied row by row).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sqlbase/cursor.h"

namespace nelvo::vfs {

class TVFSDiskTableData;

class TVFSBulkLoad {
 public:
  ~TVFSBulkLoad();
  TVFSBulkLoad(const TVFSBulkLoad&) = delete;
  TVFSBulkLoad& operator=(const TVFSBulkLoad&) = delete;

  // source_field_of[f]: the source field number destination field f takes
  // its value from, -1 for NULL. Nil (why set) when the load cannot be done
  // in bulk: not two single-user disk tables, the destination not empty or
  // not in a batch, BLOB or autoinc fields, a default on a field that gets
  // no value, a field pair of different types, temporary indexes, a row that
  // breaks a constraint or a duplicate key, or more data than the budget.
  static std::unique_ptr<TVFSBulkLoad> Prepare(sql::TVFSCursor& source, sql::TVFSCursor& destination,
                                               const std::vector<std::int32_t>& source_field_of,
                                               std::string* why = nullptr);
  // The rows Prepare read.
  std::int64_t RowCount() const;
  // Loads the first rows rows (all of them with -1). Once only.
  void Write(std::int64_t rows = -1);

  // Bytes of rows and keys a load may hold in memory.
  static std::int64_t MemoryBudget;
  // Loads written since the process started (tests see which path a copy
  // took).
  static std::atomic<std::int64_t> Loads;

 private:
  struct State;
  explicit TVFSBulkLoad(std::unique_ptr<State> state);
  std::unique_ptr<State> m;
};

}  // namespace nelvo::vfs
