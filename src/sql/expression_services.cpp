// The services of an expression tree: evaluation, binding, shape tests,
// reshaping (AND merging, push-down, join keys) and index conditions.
#include <algorithm>
#include <cstring>
#include <type_traits>
#include <typeinfo>

#include "sqlbase/containers.h"
#include "sqlbase/excepts.h"
#include "sqlbase/metadata.h"
#include "sqlbase/scan.h"
#include "sql/expression.h"

namespace nelvo::sql {

namespace {

bool is_and(const TVFSExprNode* n) { return n && n->Operator == op::And && n->NodeClass == node_class::Boolean; }

// A comparison node or an IS [NOT] NULL node: what may offer an index
// condition.
bool is_index_candidate(const TVFSExprNode* n) {
  if (n->NodeClass == node_class::Comparison) return true;
  return n->NodeClass == node_class::Boolean && (n->Operator == op::IsNull || n->Operator == op::IsNotNull);
}

// Comparison nodes and IS [NOT] NULL nodes reachable from the root through
// AND nodes only, in tree order.
std::vector<TVFSExprNode*> index_candidates(TVFSExprNode* root) {
  std::vector<TVFSExprNode*> out;
  if (!root) return out;
  std::vector<TVFSExprNode*> stack{root};
  while (!stack.empty()) {
    TVFSExprNode* n = stack.back();
    stack.pop_back();
    if (is_index_candidate(n)) {
      out.push_back(n);
    } else if (is_and(n)) {
      for (std::int32_t i = n->OperandCount() - 1; i >= 0; --i) stack.push_back(n->Operand(i));
    }
  }
  return out;
}

}  // namespace

// --- evaluation -----------------------------------------------------------------------------

TVFSVariant* TVFSSQLExpression::GetValue(bool keep_null) {
  if (!m_root) return nullptr;
  TVFSVariant& v = m_root->GetValue();
  if (v.IsNull() && !keep_null) {
    m_root->Value.Clear(bft::Logical);  // the NULL's own type would convert the LOGICAL
    m_root->Value.SetAsLogical(0);
    return &m_root->Value;
  }
  return &v;
}

void TVFSSQLExpression::GetValue(TVFSVariant& result) {
  TVFSVariant* v = GetValue(true);
  if (!v)
    result.Clear(0);
  else
    result.Assign(*v, true);
}

bool TVFSSQLExpression::GetBooleanValue() {
  TVFSVariant* v = GetValue(false);
  if (!v) Raise(30110, "Value is Null");
  // A condition's LOGICAL is read in place (asked for every row a scan tests).
  if (!v->IsNull() && v->DataType() == bft::Logical) {
    std::int16_t x;
    std::memcpy(&x, v->Data(), sizeof x);
    return x != 0;
  }
  return v->GetAsLogical() != 0;
}

void TVFSSQLExpression::SetRecordBuffer(const void* buffer, std::int32_t /*kind*/) {
  if (!m_root) return;
  m_root->SetRecordBuffer(const_cast<void*>(buffer), false);
  m_root->AdjustConstantTypes();
}

void TVFSSQLExpression::BindToAO(TVFSAO* ao, TVFSAO* ao2, TVFSCursor* cursor) {
  if (!m_root) return;
  m_root->BindToAO(ao, ao2, cursor);
  m_root->AdjustConstantTypes();
}

void TVFSSQLExpression::BindToCursor(TVFSCursor* cursor, TVFSAO* ao, TVFSCursor* cursor2) {
  if (!m_root) return;
  m_root->BindToCursor(cursor, ao, cursor2);
  m_root->AdjustConstantTypes();
}

TVFSAdvancedFieldType TVFSSQLExpression::GetDataType() { return m_root ? m_root->GetResultType() : 0; }
std::int32_t TVFSSQLExpression::GetDataSize() { return m_root ? m_root->GetResultSize() : 0; }
std::int32_t TVFSSQLExpression::GetExtraSize() { return m_root ? m_root->GetExtraSize() : 0; }
bool TVFSSQLExpression::IsAggregated() { return m_root && m_root->IsAggregated(); }
bool TVFSSQLExpression::IsCountAll() { return m_root && m_root->IsCountAll(); }
void TVFSSQLExpression::ResetAggregate() {
  if (m_root) m_root->ResetAggregate();
}
void TVFSSQLExpression::Accumulate() {
  if (m_root) m_root->Accumulate();
}
void TVFSSQLExpression::SetAggregateCount(std::int32_t count) {
  if (m_root) m_root->SetAggregateCount(count);
}
bool TVFSSQLExpression::FetchRow() { return m_root && m_root->FetchRow(); }
TVFSVariant* TVFSSQLExpression::GetRowValue(std::int32_t column) {
  return m_root ? m_root->GetRowValue(column) : nullptr;
}

// --- shape --------------------------------------------------------------------------------------

bool TVFSSQLExpression::IsEmpty() const {
  if (!m_root) return true;
  // Asked for every record a scan visits: the cheap test first.
  return m_root->Operands.empty() && m_root->NodeClass == node_class::Boolean;
}

namespace {

// The node as a field when it is one, else nil: the class is final, so its
// exact type says as much as a dynamic cast, for less.
TVFSExprNodeField* as_field(TVFSExprNode* n) {
  static_assert(std::is_final_v<TVFSExprNodeField>);
  return n && typeid(*n) == typeid(TVFSExprNodeField) ? static_cast<TVFSExprNodeField*>(n) : nullptr;
}

}  // namespace

bool TVFSSQLExpression::IsFieldReference() const { return as_field(m_root) != nullptr; }

bool TVFSSQLExpression::HasFieldOperand() const {
  if (!m_root) return false;
  if (IsFieldReference()) return true;
  for (std::int32_t i = 0; i < m_root->OperandCount(); ++i)
    if (as_field(m_root->Operand(i))) return true;
  return false;
}

void TVFSSQLExpression::GetFieldName(std::string& table_name, std::string& field_name) const {
  auto* f = as_field(m_root);
  if (!f) Raise(30198, "Node is not a field");
  table_name = f->TableName;
  field_name = f->FieldName;
}

bool TVFSSQLExpression::UsesOnlyFields(const std::string& names) { return !m_root || m_root->UsesOnlyFields(names); }

// --- reshaping ----------------------------------------------------------------------------------

void TVFSSQLExpression::FlattenAnd() {
  if (!is_and(m_root)) return;
  auto& ops = m_root->Operands;
  for (std::size_t i = 0; i < ops.size();) {
    auto* n = static_cast<TVFSExprNode*>(ops[i]);
    if (!is_and(n)) {
      ++i;
      continue;
    }
    ops.insert(ops.end(), n->Operands.begin(), n->Operands.end());
    n->Operands.clear();
    ops.erase(ops.begin() + static_cast<std::ptrdiff_t>(i));
    delete n;
  }
}

void TVFSSQLExpression::AndWith(TVFSSQLExpression& other) {
  ValueDependent = ValueDependent || other.ValueDependent;
  TVFSExprNode* o = other.ReleaseRoot();
  if (!m_root) {
    m_root = o;
    return;
  }
  if (!is_and(m_root)) {
    auto* a = new TVFSExprNodeBoolean(op::And, false, true);
    a->AddOperand(m_root);
    m_root = a;
  }
  m_root->AddOperand(o);
  FlattenAnd();
}

void TVFSSQLExpression::PushDownConditions(TVFSConditionSink* sink, TVFSAO* ao2, TVFSCursor* cursor, bool descend,
                                           bool bind) {
  if (!sink) return;
  if (descend && !sink->IsOuterJoin()) {
    if (TVFSConditionSink* l = sink->Left()) PushDownConditions(l, ao2, cursor, descend, bind);
    if (TVFSConditionSink* r = sink->Right()) PushDownConditions(r, ao2, cursor, descend, bind);
  }
  if (!m_root) return;
  TVFSAO* ao = sink->AO();
  TVFSExprNode* moved = nullptr;
  if (is_and(m_root)) {
    auto& ops = m_root->Operands;
    std::vector<TVFSExpressionNode*> keep;
    for (TVFSExpressionNode* x : ops) {
      auto* n = static_cast<TVFSExprNode*>(x);
      if (!n->CanBindTo(ao, ao2, bind, cursor)) {
        keep.push_back(n);
        continue;
      }
      if (!moved) {
        moved = n;
      } else if (is_and(moved)) {
        moved->AddOperand(n);
      } else {
        moved = new TVFSExprNodeBoolean(op::And, false, true, moved, n);
      }
    }
    ops.swap(keep);
    if (ops.empty()) {
      delete m_root;
      m_root = nullptr;
    }
  } else if (m_root->CanBindTo(ao, ao2, bind, cursor)) {
    moved = m_root;
    m_root = nullptr;
  }
  if (moved) sink->AddCondition(std::make_unique<TVFSSQLExpression>(moved));
}

std::int32_t TVFSSQLExpression::ExtractJoinKeys(TVFSAO* first, TVFSAO* second,
                                                std::vector<TVFSSelectListItem>& first_keys,
                                                std::vector<TVFSSelectListItem>& second_keys) {
  auto take = [&](TVFSExprNode* n) {
    TVFSSelectListItem a, b;
    if (auto* f = dynamic_cast<TVFSExprNodeField*>(n->Operand(0))) f->CopyToSelectItem(a);
    if (auto* f = dynamic_cast<TVFSExprNodeField*>(n->Operand(1))) f->CopyToSelectItem(b);
    first_keys.push_back(std::move(a));
    second_keys.push_back(std::move(b));
  };
  if (!m_root) return 0;
  std::int32_t count = 0;
  if (is_and(m_root)) {
    auto& ops = m_root->Operands;
    std::vector<TVFSExpressionNode*> keep;
    std::vector<TVFSExprNode*> taken;
    for (TVFSExpressionNode* x : ops) {
      auto* n = static_cast<TVFSExprNode*>(x);
      if (n->IsJoinCondition(first, second)) {
        take(n);
        taken.push_back(n);
        ++count;
      } else {
        keep.push_back(n);
      }
    }
    ops.swap(keep);
    for (TVFSExprNode* n : taken) delete n;
    if (ops.empty()) {
      delete m_root;
      m_root = nullptr;
    }
    return count;
  }
  if (m_root->Operator == op::Equal && dynamic_cast<TVFSExprNodeComparison*>(m_root) &&
      m_root->IsJoinCondition(first, second)) {
    take(m_root);
    delete m_root;
    m_root = nullptr;
    return 1;
  }
  return 0;
}

void TVFSSQLExpression::ResolveSelectAliases(const std::vector<TVFSSelectListItem>& items, std::int32_t last) {
  if (!m_root) return;
  // Only a field node acts (it takes the names of the last plain item, up
  // to `last`, whose alias is its name), and each on its own: the fields
  // are visited in any order. A name and an alias that match have one
  // length, so the lengths of the plain items' aliases tell which fields
  // need to look at the items at all (bit n: n characters, the last bit:
  // that many or more); without a plain item none does.
  constexpr std::size_t kLongest = 63;
  std::uint64_t lengths = 0;
  const std::int32_t end = std::min<std::int32_t>(last + 1, static_cast<std::int32_t>(items.size()));
  for (std::int32_t i = 0; i < end; ++i) {
    const TVFSSelectListItem& item = items[static_cast<std::size_t>(i)];
    if (!item.IsExpression) lengths |= std::uint64_t{1} << std::min(item.Alias.size(), kLongest);
  }
  if (!lengths) return;
  // A loop, not recursion: a tree may be kMaxExpressionDepth deep.
  std::vector<TVFSExprNode*> todo;
  todo.reserve(32);  // one allocation for most conditions
  todo.push_back(m_root);
  while (!todo.empty()) {
    TVFSExprNode* n = todo.back();
    todo.pop_back();
    if (!n->Operands.empty()) {  // a field has no operands
      for (TVFSExpressionNode* o : n->Operands) todo.push_back(static_cast<TVFSExprNode*>(o));
      continue;
    }
    // Two types that differ are told apart by comparing their names:
    // constants, the commonest other leaves, are told first by the address
    // of their type's name (the same address is the same type).
    const std::type_info& type = typeid(*n);
    if (type.name() == typeid(TVFSExprNodeConst).name() || type != typeid(TVFSExprNodeField)) continue;
    auto* f = static_cast<TVFSExprNodeField*>(n);
    if ((lengths >> std::min(f->FieldName.size(), kLongest)) & 1u) f->ResolveSelectAliases(items, last);
  }
}

void TVFSSQLExpression::RebindParams() {
  // A loop, not recursion: a tree may be kMaxExpressionDepth deep.
  std::vector<TVFSExprNode*> todo;
  if (m_root) todo.push_back(m_root);
  while (!todo.empty()) {
    TVFSExprNode* n = todo.back();
    todo.pop_back();
    if (auto* c = AsConstNode(n); c && c->Bound) {
      // As the parser made it: a NULL without a type is an INTEGER NULL.
      const TVFSVariant& v = *c->Bound;
      if (v.IsNull())
        c->Value.Clear(v.DataType() == bft::None ? TVFSBaseFieldType{bft::Integer} : v.DataType());
      else
        c->Value.Assign(v, true);
    }
    for (std::int32_t i = 0; i < n->OperandCount(); ++i)
      if (TVFSExprNode* o = n->Operand(i)) todo.push_back(o);
  }
}

// --- index scans --------------------------------------------------------------------------------

void TVFSSQLExpression::AddIndexConditions(TVFSScanSearchConditionArray& conditions, const TVFSIndexDefs& index_defs,
                                           std::int32_t session_id) {
  const auto offer = [&](TVFSExprNode* n) {
    for (std::int32_t i = 0; i < index_defs.GetCount(); ++i) {
      const TVFSIndexDef* def = index_defs.GetIndexDef(i);
      if (def && n->CanUseIndex(0, 0, session_id, *def)) n->AddScanCondition(conditions, *def, this);
    }
  };
  // A root that is no AND is the only candidate there can be (asked at
  // every search: no list for it).
  if (g_quick_scan_conditions && m_root && !is_and(m_root)) {
    if (is_index_candidate(m_root)) offer(m_root);
    return;
  }
  for (TVFSExprNode* n : index_candidates(m_root)) offer(n);
}

bool TVFSSQLExpression::ExtendIndexCondition(TVFSScanSearchCondition& condition, const TVFSIndexDef& index_def,
                                             std::int32_t /*session_id*/) {
  for (TVFSExprNode* n : index_candidates(m_root)) {
    if (condition.KeyColumnCount >= index_def.GetColumnCount()) return false;
    if (n->CanUseIndex(condition.KeyColumnCount, condition.Kind, -1, index_def)) {
      n->ExtendScanCondition(condition, index_def, this);
      return true;
    }
  }
  return false;
}

void TVFSSQLExpression::RemoveCoveredNodes(TVFSScanSearchConditionArray& conditions, std::int32_t first,
                                           std::int32_t second) {
  std::vector<std::int32_t> positions{first};
  if (second != first && second <= 255) positions.push_back(second);
  for (std::int32_t position : positions) {
    if (position < 0 || position >= conditions.Count()) continue;
    TVFSScanSearchCondition* c = conditions.Item(position);
    for (std::size_t i = 0; i < c->Expressions.size() && i < c->CoveredNodes.size(); ++i) {
      if (c->Expressions[i] != this) continue;
      TVFSExpressionNode* node = c->CoveredNodes[i];
      if (node == m_root) {
        m_root = nullptr;
        continue;
      }
      if (!m_root) continue;
      auto& ops = m_root->Operands;
      auto it = std::find(ops.begin(), ops.end(), node);
      if (it != ops.end()) ops.erase(it);
    }
  }
}

void TVFSSQLExpression::RestoreCoveredNode(TVFSExprNode* node) {
  if (m_root)
    m_root->Operands.push_back(node);
  else
    m_root = node;
}

std::vector<TVFSExpressionNode*>* TVFSSQLExpression::AndOperands(TVFSExpressionNode* node) {
  auto* n = dynamic_cast<TVFSExprNode*>(node);
  return is_and(n) ? &n->Operands : nullptr;
}

// --- Locate and key searches ----------------------------------------------------------------------

void TVFSSQLExpression::BuildLocateCondition(TVFSCursor& cursor, const std::string& field_names,
                                             bool case_insensitive, bool partial,
                                             const std::vector<const TVFSVariant*>& values) {
  Clear();
  m_locate_nodes.clear();
  m_locate_and = nullptr;
  Cursor = &cursor;
  NullAware = false;
  std::vector<std::string> names;
  SplitFieldNames(names, field_names);
  const auto count = static_cast<std::int32_t>(values.size());
  if (static_cast<std::int32_t>(names.size()) != count)
    RaiseFmt(30112, "Count of FieldNames (%d) not equal counts of KeyValues (%d)", static_cast<int>(names.size()),
             count);
  std::unique_ptr<TVFSExprNode> root;
  if (count > 1) root = std::make_unique<TVFSExprNodeBoolean>(op::And, false, true);
  for (std::int32_t i = 0; i < count; ++i) {
    auto field = std::make_unique<TVFSExprNodeField>(&cursor, std::string(), names[static_cast<std::size_t>(i)]);
    auto constant = std::make_unique<TVFSExprNodeConst>();
    const TVFSVariant* v = values[static_cast<std::size_t>(i)];
    if (v) {
      constant->Value.Assign(*v, true);
      const TVFSBaseFieldType t = v->DataType();
      if (IsDateTimeBaseType(field->BaseType) && !v->IsNull() && (t == bft::Integer || t == bft::Float)) {
        const double x = t == bft::Integer ? v->GetAsInteger() : v->GetAsDouble();
        constant->Value.SetAsDateTime(x);
      }
    }
    auto* cmp = new TVFSExprNodeComparison(op::Equal, partial, case_insensitive, false, field.release(),
                                           constant.release());
    if (root)
      root->AddOperand(cmp);
    else
      root.reset(cmp);
    m_locate_nodes.push_back(cmp);
  }
  if (count > 1) m_locate_and = root.get();
  m_root = root.release();
  if (m_root) m_root->AdjustConstantTypes();
}

bool TVFSSQLExpression::RebindLocateValues(TVFSCursor& cursor, const std::vector<const TVFSVariant*>& values) {
  const std::size_t count = m_locate_nodes.size();
  if (count == 0 || values.size() != count || Cursor != &cursor) return false;
  // The tree must still be the one built: a scan takes covered comparisons
  // out of the AND and puts them back at its end, so only the order may
  // have moved; it goes back to field order (the order a build makes).
  if (count == 1) {
    if (m_root != m_locate_nodes[0]) return false;
  } else {
    if (!m_locate_and || m_root != m_locate_and || m_root->Operands.size() != count) return false;
    for (TVFSExprNode* n : m_locate_nodes)
      if (std::find(m_root->Operands.begin(), m_root->Operands.end(), n) == m_root->Operands.end()) return false;
  }
  for (TVFSExprNode* n : m_locate_nodes) {
    if (n->OperandCount() != 2 || typeid(*n->Operand(0)) != typeid(TVFSExprNodeField) ||
        typeid(*n->Operand(1)) != typeid(TVFSExprNodeConst))
      return false;
    if (static_cast<TVFSExprNodeField*>(n->Operand(0))->Cursor != &cursor) return false;
  }
  for (const TVFSVariant* v : values)
    if (!v) return false;
  if (count > 1) m_root->Operands.assign(m_locate_nodes.begin(), m_locate_nodes.end());
  NullAware = false;
  for (std::size_t i = 0; i < count; ++i) {
    auto* field = static_cast<TVFSExprNodeField*>(m_locate_nodes[i]->Operand(0));
    auto* constant = static_cast<TVFSExprNodeConst*>(m_locate_nodes[i]->Operand(1));
    // As the build: the field reads the cursor's record buffer of now.
    field->RecordBuffer = cursor.RecordBuffer;
    const TVFSVariant& v = *values[i];
    constant->Value.Assign(v, true);
    const TVFSBaseFieldType t = v.DataType();
    if (IsDateTimeBaseType(field->BaseType) && !v.IsNull() && (t == bft::Integer || t == bft::Float)) {
      const double x = t == bft::Integer ? v.GetAsInteger() : v.GetAsDouble();
      constant->Value.SetAsDateTime(x);
    }
  }
  m_root->AdjustConstantTypes();
  return true;
}

void TVFSSQLExpression::BuildFieldComparison(TVFSCursor* cursor, const std::string& field_name,
                                             const TVFSVariant& value, std::uint8_t op_code) {
  Clear();
  Cursor = cursor;
  NullAware = false;
  auto field = std::make_unique<TVFSExprNodeField>(cursor, std::string(), field_name);
  auto constant = std::make_unique<TVFSExprNodeConst>();
  constant->Value.Assign(value, true);
  m_root = new TVFSExprNodeComparison(op_code, false, false, false, field.release(), constant.release());
  if (Cursor) m_root->AdjustConstantTypes();
}

void TVFSSQLExpression::BuildFieldComparison(TVFSCursor& cursor, const std::string& field_name,
                                             const TVFSVariant& value, const std::string& op) {
  std::uint8_t code = op::Equal;
  if (op == "=") code = op::Equal;
  else if (op == "<>") code = op::NotEqual;
  else if (op == ">") code = op::Greater;
  else if (op == "<") code = op::Less;
  else if (op == ">=") code = op::GreaterEqual;
  else if (op == "<=") code = op::LessEqual;
  else RaiseFmt(30117, "Unknown operator: '%s'", op);
  BuildFieldComparison(&cursor, field_name, value, code);
}

}  // namespace nelvo::sql
