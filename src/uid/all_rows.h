// Every row of a store table for one scan: the live-row filter (which hides
// soft-deleted rows) is off while the guard lives and on again after it,
// also when the scan fails half-way; an edit or insert the failure left open
// is cancelled first, so re-filtering never posts half a change.
#pragma once

#include "sql/table.h"

namespace nelvo::uid {

class AllRows {
 public:
  explicit AllRows(sql::TVFSTable& t) : m_table(t), m_was(t.Filtered()) {
    if (m_was) m_table.SetFiltered(false);
  }
  ~AllRows() {
    if (!m_was) return;
    try {
      if (m_table.State() == sql::dsEdit || m_table.State() == sql::dsInsert) m_table.Cancel();
      m_table.SetFiltered(true);
    } catch (...) {
    }
  }
  AllRows(const AllRows&) = delete;
  AllRows& operator=(const AllRows&) = delete;

 private:
  sql::TVFSTable& m_table;
  bool m_was;
};

}  // namespace nelvo::uid
