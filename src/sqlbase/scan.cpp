/*
 * Builds up, thins out and reorders the list of conditions that one search works from.
 * PrepareConditions lets the filter expressions append index conditions, then widens those over
 * further key columns. DeleteUnchosenConditions drops droppable entries outside a chosen pair and
 * corrects the pair's positions as the list shrinks. What RemoveCoveredSubexpressions takes out is
 * recorded on the chosen conditions themselves, so the restore needs positions that still name the
 * same conditions, and these must stay in the list in between.
 */
#include "sqlbase/scan.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <typeinfo>

#include "sqlbase/excepts.h"
#include "sqlbase/memory.h"
#include "sqlbase/metadata.h"

namespace nelvo::sql {

std::atomic<bool> g_quick_scan_conditions{true};

// An exception that left a destructor would end the process, so a failing free is swallowed here.
TVFSScanSearchCondition::~TVFSScanSearchCondition() {
  try {
    free_key();
  } catch (...) {
  }
}

// A key that is not owned is only forgotten, never freed. KeySize keeps its old value, so a caller
// that goes on using the condition must set it, as SetKey does.
void TVFSScanSearchCondition::free_key() {
  if (Key && !KeyNotOwned) MemoryManager().FreeAndNillMem(Key);
  Key = nullptr;
}

// The old key is freed before the new one is copied, so key must not point into the key this
// condition owns. A null key or a size of 0 leaves Key null and KeySize 0.
void TVFSScanSearchCondition::SetKey(const void* key, std::int32_t size) {
  free_key();
  KeyNotOwned = false;
  KeySize = key ? size : 0;
  if (key && size > 0) {
    Key = MemoryManager().GetMem(size);
    std::memcpy(Key, key, static_cast<std::size_t>(size));
  }
}

// The copy owns its key even when the source only borrowed one, because SetKey duplicates the
// bytes. Expression and node pointers are shared, and m_removed is not copied: a restore has to
// run on the condition that did the removing.
void TVFSScanSearchCondition::Assign(const TVFSScanSearchCondition& other) {
  // Without this, SetKey would free the key and then read from it.
  if (&other == this) return;
  Kind = other.Kind;
  KeyColumnCount = other.KeyColumnCount;
  IndexID = other.IndexID;
  Expression = other.Expression;
  Droppable = other.Droppable;
  PartialKey = other.PartialKey;
  SetKey(other.Key, other.KeySize);
  Expressions = other.Expressions;
  CoveredNodes = other.CoveredNodes;
}

void TVFSScanSearchConditionArray::AddNodeCondition(TVFSExpression* expression) {
  auto c = std::make_unique<TVFSScanSearchCondition>();
  c->Expression = expression;
  // A search's list: its expressions and the index conditions they offer.
  if (m_items.empty()) m_items.reserve(4);
  m_items.push_back(std::move(c));
}

// Stores a copy, so the caller keeps its condition. An IndexID of -1 means no index, and a
// condition with neither index nor expression is refused.
void TVFSScanSearchConditionArray::AddCondition(const TVFSScanSearchCondition& condition) {
  if (!condition.Expression && condition.IndexID == -1)
    RaiseFmt(10388, "Invalid scan condition - indexID = %d, count = %d", condition.IndexID, Count());
  auto c = std::make_unique<TVFSScanSearchCondition>();
  c->Assign(condition);
  m_items.push_back(std::move(c));
}

void TVFSScanSearchConditionArray::AddOwnedCondition(std::unique_ptr<TVFSScanSearchCondition> condition) {
  if (!condition || (!condition->Expression && condition->IndexID == -1))
    RaiseFmt(10388, "Invalid scan condition - indexID = %d, count = %d", condition ? condition->IndexID : -1, Count());
  m_items.push_back(std::move(condition));
}

void TVFSScanSearchConditionArray::Delete(std::int32_t position) {
  if (position < 0 || position >= Count())
    RaiseFmt(10413, "Invalid item number - ItemNo = %d, ItemCount = %d", position, Count());
  if (!m_items[static_cast<std::size_t>(position)]) Raise(10414, "Nil pointer occured");
  // Later conditions move down by one, so positions held by a caller go stale;
  // DeleteUnchosenConditions shows the correction.
  m_items.erase(m_items.begin() + position);
}

void TVFSScanSearchConditionArray::PrepareConditions(const TVFSIndexDefs& index_defs, std::int32_t session_id) {
  // The walks append index conditions: visit only the conditions there were
  // (a search has a few: held in place, more in a list).
  std::array<TVFSExpression*, 4> few{};
  // The pointers are gathered before any expression runs: AddIndexConditions is given this array,
  // and an append could reallocate m_items under a loop that walks it.
  std::vector<TVFSExpression*> many;
  std::size_t count = 0;
  for (const auto& c : m_items) {
    if (!c->Expression) continue;
    if (count < few.size()) {
      few[count] = c->Expression;
    } else {
      // The fifth expression moves the first four over, so from then on many holds the whole set
      // in order and few is no longer read.
      if (many.empty()) many.assign(few.begin(), few.end());
      many.push_back(c->Expression);
    }
    ++count;
  }
  TVFSExpression* const* expressions = many.empty() ? few.data() : many.data();
  for (std::size_t k = 0; k < count; ++k) expressions[k]->AddIndexConditions(*this, index_defs, session_id);
  if (count == 0) return;
  for (std::size_t i = 0; i < m_items.size(); ++i) {
    TVFSScanSearchCondition& c = *m_items[i];
    if (c.Expression) continue;
    const TVFSMetaObjectDef* found = index_defs.FindByObjectID(c.IndexID);
    // An index list holds index definitions: the exact class spares the cast.
    const auto* def = found && typeid(*found) == typeid(TVFSIndexDef) ? static_cast<const TVFSIndexDef*>(found)
                                                                      : dynamic_cast<const TVFSIndexDef*>(found);
    // A one-column index has no further key column to extend to.
    if (!def || def->GetColumnCount() < 2) continue;
    // Offer the expressions column by column, starting over after each
    // success, until a whole pass adds nothing.
    bool extended = true;
    // An expression refused for one column may fit the next, hence the restart from the first
    // expression after each success. With a three-column index and one column keyed, two successes
    // end the loop if each adds one column.
    while (extended && c.KeyColumnCount < def->GetColumnCount()) {
      extended = false;
      for (std::size_t k = 0; k < count; ++k) {
        TVFSExpression* e = expressions[k];
        if (c.KeyColumnCount >= def->GetColumnCount()) break;
        if (e->ExtendIndexCondition(c, *def, session_id)) {
          extended = true;
          break;
        }
      }
    }
  }
}

void TVFSScanSearchConditionArray::PutIndexConditionsFirst() {
  // In place: the lists are a few conditions long.
  std::size_t next = 0;
  for (std::size_t i = 0; i < m_items.size(); ++i) {
    const TVFSScanSearchCondition& c = *m_items[i];
    if (c.Expression || c.IndexID == -1) continue;
    if (i != next) std::rotate(m_items.begin() + static_cast<std::ptrdiff_t>(next),
                               m_items.begin() + static_cast<std::ptrdiff_t>(i),
                               m_items.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    ++next;
  }
}

// Each deletion shifts the list, so the scan starts over after correcting the two positions. With
// four droppable conditions and positions 1 and 3, deleting 0 gives 0 and 2, then deleting 1 gives
// 0 and 1. A position of -1 stays as it is.
void TVFSScanSearchConditionArray::DeleteUnchosenConditions(std::int32_t& first, std::int32_t& second) {
  // Every position is examined, the last one too.
  bool again = true;
  while (again) {
    again = false;
    for (std::int32_t i = 0; i < Count(); ++i) {
      if (!m_items[static_cast<std::size_t>(i)]->Droppable || i == first || i == second) continue;
      Delete(i);
      if (first > i) --first;
      if (second > i) --second;
      again = true;
      break;
    }
  }
}

std::array<TVFSScanSearchCondition*, 2> TVFSScanSearchConditionArray::chosen(std::int32_t first,
                                                                            std::int32_t second) const {
  std::array<TVFSScanSearchCondition*, 2> out{nullptr, nullptr};
  if (first >= 0 && first < Count()) out[0] = m_items[static_cast<std::size_t>(first)].get();
  // When both positions are equal the condition is given once, so no caller handles it twice.
  if (second >= 0 && second < Count() && second != first) out[1] = m_items[static_cast<std::size_t>(second)].get();
  return out;
}

void TVFSScanSearchConditionArray::RemoveCoveredSubexpressions(std::int32_t first, std::int32_t second) {
  const auto picked = chosen(first, second);
  for (const auto& e : m_items) {
    TVFSExpression* expr = e->Expression;
    if (!expr) continue;
    for (TVFSScanSearchCondition* c : picked) {
      if (!c) continue;
      for (std::size_t i = 0; i < c->Expressions.size() && i < c->CoveredNodes.size(); ++i) {
        if (c->Expressions[i] != expr) continue;
        TVFSExpressionNode* node = c->CoveredNodes[i];
        TVFSExpressionNode* root = expr->Root();
        if (!root) continue;
        // The condition enforces the whole filter, so the expression is left without a root; the
        // restore takes a null root as the sign of this case.
        if (node == root) {
          expr->SetRoot(nullptr);
          c->m_removed.emplace_back(expr, node);
          continue;
        }
        if (auto* ops = expr->AndOperands(root)) {
          auto it = std::find(ops->begin(), ops->end(), node);
          // Only a node really found is erased and recorded. If both chosen conditions cover the
          // same node, the second finds nothing, and the restore puts it back once.
          if (it != ops->end()) {
            ops->erase(it);
            c->m_removed.emplace_back(expr, node);
          }
        }
      }
    }
  }
}

void TVFSScanSearchConditionArray::RestoreCoveredSubexpressions(std::int32_t first, std::int32_t second) {
  for (TVFSScanSearchCondition* c : chosen(first, second)) {
    if (!c) continue;
    for (auto [expr, node] : c->m_removed) {
      // The first node recorded for an emptied expression becomes its root again; otherwise the
      // node rejoins the operands of the root.
      if (!expr->Root()) {
        expr->SetRoot(node);
      } else if (auto* ops = expr->AndOperands(expr->Root())) {
        ops->push_back(node);
      }
    }
    // Clearing the record makes a second restore do nothing instead of adding the operands twice.
    c->m_removed.clear();
  }
}

}  // namespace nelvo::sql
