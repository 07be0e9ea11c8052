// Index scan conditions: one search's working list of filter expressions and
// key bounds on indexes. The two conditions the storage engine chooses to
// drive the index walk take the sub-expressions they enforce out of the
// filters for the scan; RestoreCoveredSubexpressions puts every one back
// (restored operands come last), and must run whether the scan failed or not.
//
// Threads: a condition list belongs to the one search that built it; no
// lock.
//
// Invariants:
//  1. A sub-expression is either in the filters or covered by exactly one
//     condition, never both and never lost: after
//     RestoreCoveredSubexpressions every one is back in the filters.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "sqlbase/expression.h"

namespace nelvo::sql {

class TVFSIndexDefs;

namespace sk {
// Where matching records lie relative to the key, in the index's own order.
enum : std::uint8_t { Expression = 0, Equal = 1, Before = 2, After = 3, BeforeOrEqual = 4, AfterOrEqual = 5 };
}  // namespace sk

// The quick ways of building and merging one search's conditions (names
// compared in place, conditions handed over rather than copied, no merge
// pass where nothing can merge). Off, the general ways run: the tests
// compare both. Searches run on whichever thread uses a database, so the
// switch is an atomic; it is only turned while no search runs.
extern std::atomic<bool> g_quick_scan_conditions;

class TVFSScanSearchCondition {
 public:
  explicit TVFSScanSearchCondition(bool key_not_owned = false) : KeyNotOwned(key_not_owned) {}
  ~TVFSScanSearchCondition();
  TVFSScanSearchCondition(const TVFSScanSearchCondition&) = delete;
  TVFSScanSearchCondition& operator=(const TVFSScanSearchCondition&) = delete;

  void Assign(const TVFSScanSearchCondition& other);
  // A key of its own: a copy of size bytes from the memory manager.
  void SetKey(const void* key, std::int32_t size);

  TVFSExpression* Expression = nullptr;
  std::uint8_t Kind = sk::Expression;
  void* Key = nullptr;
  std::int32_t KeySize = 0;
  std::int32_t KeyColumnCount = 0;
  std::int32_t IndexID = -1;
  bool Droppable = false;
  std::vector<TVFSExpression*> Expressions;       // parallel to CoveredNodes
  std::vector<TVFSExpressionNode*> CoveredNodes;
  bool KeyNotOwned = false;
  bool PartialKey = false;

 private:
  friend class TVFSScanSearchConditionArray;
  void free_key();
  // The pairs RemoveCoveredSubexpressions took out, for the restore.
  std::vector<std::pair<TVFSExpression*, TVFSExpressionNode*>> m_removed;
};

class TVFSScanSearchConditionArray {
 public:
  std::int32_t Count() const { return static_cast<std::int32_t>(m_items.size()); }
  TVFSScanSearchCondition* Item(std::int32_t i) const { return m_items.at(static_cast<std::size_t>(i)).get(); }

  void AddNodeCondition(TVFSExpression* expression);
  void AddCondition(const TVFSScanSearchCondition& condition);  // 10388 with neither expression nor index
  void AddOwnedCondition(std::unique_ptr<TVFSScanSearchCondition> condition);  // 10388 as AddCondition
  void Delete(std::int32_t position);                            // 10413, 10414
  void Swap(TVFSScanSearchConditionArray& other) noexcept { m_items.swap(other.m_items); }
  // Hands every condition over; the array is left empty.
  std::vector<std::unique_ptr<TVFSScanSearchCondition>> TakeAll() {
    std::vector<std::unique_ptr<TVFSScanSearchCondition>> out;
    out.swap(m_items);
    return out;
  }
  void PrepareConditions(const TVFSIndexDefs& index_defs, std::int32_t session_id);
  // The conditions on indexes first, each part in its order (what a merge
  // that combines nothing leaves).
  void PutIndexConditionsFirst();
  void DeleteUnchosenConditions(std::int32_t& first, std::int32_t& second);
  void RemoveCoveredSubexpressions(std::int32_t first, std::int32_t second);
  void RestoreCoveredSubexpressions(std::int32_t first, std::int32_t second);

 private:
  // The distinct conditions at first and second (nil where none).
  std::array<TVFSScanSearchCondition*, 2> chosen(std::int32_t first, std::int32_t second) const;
  std::vector<std::unique_ptr<TVFSScanSearchCondition>> m_items;
};

}  // namespace nelvo::sql
