// TVFSAOGroupBy: one row per group of equal GROUP BY values, or one single
// row over the whole input when there is no GROUP BY list. The input arrives
// sorted by the grouping columns and is read in one forward pass with two
// cursors: the input itself (the current row) and a look-ahead table over
// the input's result table that stands one row ahead, so a group ends where
// the look-ahead row's grouping values differ. Aggregates are expression
// nodes; the operator only tells them when a group starts and which row to
// add. The HAVING conjuncts are the operator's Condition, evaluated on every
// produced row while the base class fills the result table.
//
// What must stay true:
//  1. When a group is produced the input stands on the group's last row, so
//     the grouping columns of the produced row are that row's values.
//  2. Two NULL grouping values are equal: the NULL rows form one group.
//  3. Without grouping exactly one row is produced, also over an empty
//     input; a select list whose aggregates are all COUNT(*) (and a HAVING
//     without aggregates) is answered from the input's row count without
//     reading rows.
//  4. The DISTINCT flag given to the select list is ignored (a grouped
//     result has one row per group already).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sql/algebra.h"
#include "sql/algebra_key_order.h"

namespace nelvo::sql {

class TVFSAOGroupBy : public TVFSAO {
 public:
  // Takes the input over; group_list nil or empty: no grouping. select_items
  // (last + 1 of them) resolve GROUP BY names that are select-list aliases.
  // 20245 for a GROUP BY name that resolves to nothing.
  TVFSAOGroupBy(TVFSAO* child, const TVFSFields* group_list, const std::vector<TVFSSelectListItem>& select_items,
                std::int32_t last);
  ~TVFSAOGroupBy() override;

  // 20269, 10341, 10342 for select items that do not fit the grouping.
  void SetSelectList(std::vector<TVFSSelectListItem>& items, std::int32_t last, bool distinct) override;

  bool NoGrouping = false;
  TVFSIntegerArray GroupLinks;
  std::uint8_t GroupCompare = 0;
  std::string GroupFieldsText;
  // Second cursor over the input's result table, one row ahead; made when
  // the stream starts, freed once the groups are stored.
  std::unique_ptr<TVFSResultTable> LookaheadTable;

 protected:
  void InternalFirst() override;
  void InternalNext() override;
  bool InternalEof() override;
  std::int64_t InternalRecordCount() override;
  void ChildrenExecuted() override;
  void FinishResultTable(const TStringList& names, const TStringList& display_names) override;

 private:
  void open_lookahead();  // 10304
  void sort_input();
  void next_group_in_memory();
  void compare_group_keys();
  void reset_aggregates();
  void accumulate_row();
  void advance_both();
  void advance_group(bool move_first);
  bool count_all_only();

  bool m_in_memory = false;
  std::unique_ptr<TVFSKeyOrder> m_order;
  bool m_first_call = false;
  bool m_at_end = false;
  TVFSVariant m_child_value;
  TVFSVariant m_ahead_value;
};

}  // namespace nelvo::sql
