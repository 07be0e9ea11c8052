// TVFSAOJoin: the operator that joins two inputs (CROSS, INNER, LEFT, RIGHT,
// FULL, NATURAL). Both inputs arrive sorted by the join keys (their order
// lists are set in the constructor, so each input is read in key order);
// the join then streams its pairs by a merge over the two sorted inputs, or
// by a nested loop when there are no keys, while the base class
// materialises them into the join's result table.
//
// What must stay true:
//  1. A NULL in any key column never matches, in every join kind: such a row
//     only comes out null-extended (when its side is an outer side).
//  2. Each input is read forward once in key order; the inner input only
//     goes back to the first row of the current group of equal keys
//     (GroupStart), or to its first row in a nested loop. The key order is
//     kept in memory (TVFSKeyOrder) when every key has a fixed size, else it
//     is a temporary index of each input's table.
//  3. An unmatched row of an outer side is produced exactly once, also when an
//     ON remainder refuses every pair of its key group: a FULL join keeps one
//     flag per inner row of the current group (per inner row of the whole
//     input without keys) and produces the unflagged ones when the group is
//     left.
//  4. The flags and bookmarks are reused from group to group; streaming does
//     not allocate per row.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sql/algebra.h"
#include "sql/algebra_key_order.h"

namespace nelvo::sql {

enum TVFSJoinKind : std::uint8_t { jkCross = 0, jkInner = 1, jkLeft = 2, jkRight = 3, jkFull = 4 };

class TVFSAOJoin : public TVFSAO {
 public:
  // Takes both inputs and the ON remainder over; the key lists are read only
  // (nil: none). 10330 - 10334 when the keys cannot be paired.
  TVFSAOJoin(TVFSAO* left, TVFSAO* right, std::uint8_t kind, bool natural, const TVFSFields* left_keys,
             const TVFSFields* right_keys, TVFSSQLExpression* on_condition);
  ~TVFSAOJoin() override;

  void Execute(bool is_top_level, TVFSAO* outer_operator, TVFSCursor* outer_cursor) override;

  bool IsCross = false;
  bool IsOuter = false;
  bool IsInner = false;
  bool IsNatural = false;
  std::uint8_t JoinKind = jkCross;
  TVFSIntegerArray LeftKeys;
  TVFSIntegerArray RightKeys;
  TVFSExpressionPtr OnCondition;
  std::uint8_t KeyCompare = 0;
  bool HasKeys = false;

 protected:
  void InternalFirst() override;
  void InternalNext() override;
  bool InternalEof() override;
  std::int64_t InternalRecordCount() override;
  // The smaller input drives INNER and FULL joins: the inputs (and their
  // keys) are swapped when the right one has fewer rows.
  void ChildrenExecuted() override;
  // The key orders go with the inputs once the pairs are stored.
  void FinishResultTable(const TStringList& names, const TStringList& display_names) override;
  // With both inputs kept in memory and every stored column a plain field
  // of one of them, the row is put together from the kept records directly.
  void CopyRowToResult() override;

 private:
  enum class Step : std::uint8_t {
    NextDriving,     // move the driving input on and place the inner input
    AdvanceInner,    // inner rows below the driving key: skipped or null-extended
    ScanGroup,       // pair the driving row with each inner row of the group
    AfterGroup,      // the driving row's group is done
    FlushGroup,      // FULL: unmatched inner rows of the group being left
    InnerTail,       // FULL: inner rows after the last driving row
    Done,
  };

  TVFSAO* driving() const { return m_right_drives ? Right() : Left(); }
  TVFSAO* inner() const { return m_right_drives ? Left() : Right(); }
  // KeyCompare: the left row's keys against the right row's (codes of
  // TVFSVariant::Compare, raw); compare_driving gives it from the driving side.
  void compare_keys();
  std::uint8_t compare_driving();
  bool driving_key_null();
  // The inner row starts a group: its keys and position are kept.
  void remember_group();
  bool driving_in_group();
  void goto_group_start();
  bool on_holds();
  void set_matched(std::int64_t index);
  bool is_matched(std::int64_t index) const;
  void produce_driving_alone();
  void produce_inner_alone();
  bool stream();
  // The inputs' moves: through the key orders when the inputs are sorted in
  // memory, else through the inputs themselves.
  TVFSKeyOrder* order_of(TVFSAO* input) const;
  void move_first(TVFSAO* input);
  void move_next(TVFSAO* input);
  bool at_end(TVFSAO* input);
  // Sorts both inputs by their keys once they are executed.
  void sort_inputs();
  void resolve_keys(const TVFSFields* left_keys, const TVFSFields* right_keys);
  void pair_natural_columns();

  // The direct copy: whether it may serve (decided once the inputs are
  // sorted; then the key orders do not show their rows), and its plan, made
  // at the first row once the result table exists.
  struct DirectCopy {
    bool right = false;     // from the right input, else the left
    std::int32_t from = 0;  // stored field number in the input
    std::int32_t kept = 0;  // its place among the fields its key order keeps
    std::int32_t to = 0;    // stored field number in the result
    std::int32_t from_offset = 0, to_offset = 0, size = 0;
  };
  std::vector<std::int32_t> m_kept_left, m_kept_right;
  void plan_direct_copy();
  void drop_direct_copy();  // off, with no plan and no kept fields
  bool collect_direct_copy();
  bool make_direct_plan();
  enum class Direct : std::uint8_t { Off, Pending, On };
  Direct m_direct = Direct::Off;
  std::vector<DirectCopy> m_direct_plan;

  bool m_in_memory = false;  // keys sorted in memory (TVFSKeyOrder), not by indexes
  std::vector<std::string> m_left_names, m_right_names;  // key columns inside each input
  std::unique_ptr<TVFSKeyOrder> m_left_order, m_right_order;
  std::int64_t m_group_start_index = 0;
  bool m_right_drives = false;   // RIGHT: the right input drives
  bool m_driving_outer = false;  // unmatched driving rows are produced
  bool m_inner_outer = false;    // unmatched inner rows are produced (FULL)
  Step m_step = Step::Done;
  Step m_after_flush = Step::Done;
  bool m_at_end = false;
  bool m_first_step = true;
  bool m_move_inner = false;  // the inner input moves on before anything else
  bool m_group_open = false;  // GroupStart marks a group of the inner input
  bool m_group_length_known = false;
  std::int64_t m_group_length = 0;   // inner rows in the group, once scanned
  std::int64_t m_group_index = 0;    // position of the inner row within the group
  std::int64_t m_group_matches = 0;  // FULL: inner rows of the group that found a partner
  std::int64_t m_flush_index = 0;
  std::int32_t m_match_count = 0;  // pairs produced for the current driving row
  TVFSRecordID m_group_start;
  std::vector<std::unique_ptr<TVFSVariant>> m_group_key;
  std::vector<bool> m_matched;
  TVFSVariant m_left_value;
  TVFSVariant m_right_value;
};

}  // namespace nelvo::sql
