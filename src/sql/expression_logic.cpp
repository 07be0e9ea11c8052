// Comparison and Boolean nodes: truth values (LOGICAL, true written as -1),
// the index scan conditions they offer, and join detection.
#include <algorithm>
#include <cstring>
#include <memory>

#include "sqlbase/convert.h"
#include "sqlbase/excepts.h"
#include "sqlbase/like.h"
#include "sql/expression_nodes.h"

namespace nelvo::sql {

namespace {

void set_truth(TVFSVariant& v, bool value) { v.SetAsLogical(value ? -1 : 0); }

// 1 true, 0 false, -1 NULL; a LOGICAL is read in place.
int truth(const TVFSVariant& v) {
  if (v.IsNull()) return -1;
  if (v.DataType() == bft::Logical) {
    std::int16_t x;
    std::memcpy(&x, v.Data(), sizeof x);
    return x != 0;
  }
  return v.GetAsLogical() != 0;
}

template <typename T>
std::uint8_t order_of(const void* a, const void* b) {
  T x, y;
  std::memcpy(&x, a, sizeof x);
  std::memcpy(&y, b, sizeof y);
  return x < y ? 1 : x > y ? 2 : 0;
}

// The values' own comparison, with the common row case (two non-NULL
// numbers of one fixed type) answered in place.
std::uint8_t compare(const TVFSVariant& l, const TVFSVariant& r, bool raw, bool ci, bool partial) {
  if (l.DataType() == r.DataType() && !l.IsNull() && !r.IsNull()) {
    switch (l.DataType()) {
      case bft::Integer: return order_of<std::int32_t>(l.Data(), r.Data());
      case bft::LargeInt: return order_of<std::int64_t>(l.Data(), r.Data());
      case bft::Float: return order_of<double>(l.Data(), r.Data());
      default: break;
    }
  }
  return l.Compare(r, raw, ci, partial);
}

bool same_name_by_code_page(const std::string& field, const WideString& column) {
  return AnsiUpperCase(field) == AnsiUpperCase(wide_to_ansi(column));
}

// Asked for every index at every search. Names of ASCII only (the common
// case) compare in place: ASCII is itself in the code page and its only
// case pairs are a-z. Any other character goes the code page's way; up to
// the first of them both names are ASCII, so a difference there decides.
bool same_name(const std::string& field, const WideString& column) {
  if (!g_quick_scan_conditions) return same_name_by_code_page(field, column);
  const auto upper = [](unsigned c) { return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c; };
  const std::size_t n = std::min(field.size(), column.size());
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned f = static_cast<unsigned char>(field[i]);
    const unsigned c = column[i];
    if (f >= 0x80 || c >= 0x80) return same_name_by_code_page(field, column);
    if (upper(f) != upper(c)) return false;
  }
  if (field.size() == column.size()) return true;
  // A longer tail of ASCII only is a difference; another character (a
  // surrogate pair becomes one "?") goes the code page's way.
  for (std::size_t i = n; i < field.size(); ++i)
    if (static_cast<unsigned char>(field[i]) >= 0x80) return same_name_by_code_page(field, column);
  for (std::size_t i = n; i < column.size(); ++i)
    if (column[i] >= 0x80) return same_name_by_code_page(field, column);
  return false;
}

// The session rule of temporary indexes: one that belongs to one session
// only serves that session.
bool index_serves_session(const TVFSIndexDef& index, std::int32_t session_id) {
  return !index.Temporary || index.SessionID == session_id;
}

// A new condition on the index with a zeroed key record of the cursor.
void start_condition(TVFSScanSearchCondition& c, TVFSCursor& cursor, const TVFSIndexDef& index, std::uint8_t kind,
                     bool partial) {
  c.Kind = kind;
  c.Key = cursor.AllocRecordBuffer();
  // The key is a record of the cursor: it must reach every field's area.
  c.KeySize = std::max(cursor.RecordSize, cursor.FieldDefs.GetMemoryRecordSize());
  c.KeySize = std::min(c.KeySize, cursor.RecordBufferSize);
  c.KeyColumnCount = 0;
  c.IndexID = index.ObjectID;
  c.Expression = nullptr;
  c.Droppable = true;
  c.PartialKey = partial;
}

// The new condition joins the list as it is; the general way adds a copy
// (its key trimmed to KeySize bytes).
void add_condition(TVFSScanSearchConditionArray& conditions, std::unique_ptr<TVFSScanSearchCondition> c) {
  if (g_quick_scan_conditions)
    conditions.AddOwnedCondition(std::move(c));
  else
    conditions.AddCondition(*c);
}

}  // namespace

// --- comparison -----------------------------------------------------------------------

TVFSExprNodeComparison::TVFSExprNodeComparison(std::uint8_t op, bool partial_compare, bool case_insensitive,
                                               bool null_aware, TVFSExprNode* left, TVFSExprNode* right)
    : TVFSExprNode(op, partial_compare, case_insensitive, left, right), NullAware(null_aware) {
  NodeClass = node_class::Comparison;
  Value.Clear(bft::Logical);
}

void TVFSExprNodeComparison::AdjustConstantTypes() {
  // Runs for every record a scan visits: the operands are told apart by
  // their class mark, which costs no cast.
  TVFSExprNodeField* field = nullptr;
  TVFSExprNodeConst* constant = nullptr;
  for (std::int32_t i = 0; i < OperandCount(); ++i) {
    TVFSExprNode* n = Operand(i);
    if (auto* f = AsFieldNode(n))
      field = f;
    else if (auto* c = AsConstNode(n))
      constant = c;
  }
  if (!field || !constant || !field->IsBound()) return;
  const TVFSAdvancedFieldType ft = field->DataType;
  const TVFSAdvancedFieldType ct = constant->GetResultType();
  if (IsStringOrGuidAdvancedType(ft) && !IsWideStringAdvancedType(ft) && IsWideStringAdvancedType(ct))
    constant->Value.ConvertTo(bft::String);
}

TVFSVariant& TVFSExprNodeComparison::GetValue() {
  if (Quantifier != 0 && OperandCount() == 2) {
    auto* sub = dynamic_cast<TVFSExprNodeSubqueryBase*>(Operand(1));
    if (!sub) RaiseFmt(30117, "Unknown operator: '%s'", GetOperatorName(Operator));
    const TVFSVariant& probe = Operand(0)->GetValue();
    if (probe.IsNull()) {
      // A NULL compares with nothing: unknown, unless there is nothing to
      // compare with (ALL over no rows holds, ANY over no rows does not).
      if (sub->HasRows())
        Value.SetNull();
      else
        set_truth(Value, Quantifier == 1);
      return Value;
    }
    set_truth(Value, sub->QuantifiedTest(Operator, Quantifier, probe));
    return Value;
  }
  if (Quantifier != 0 || OperandCount() < 2) RaiseFmt(30117, "Unknown operator: '%s'", GetOperatorName(Operator));
  const TVFSVariant& left = Operand(0)->GetValue();
  const TVFSVariant& right = Operand(1)->GetValue();
  const std::uint8_t r = compare(left, right, NullAware, CaseInsensitive, PartialCompare);
  bool result = false;
  switch (Operator) {
    case op::Equal: result = r == 0; break;
    case op::NotEqual: result = NullAware ? (r == 1 || r == 2) : r != 0; break;
    case op::Greater: result = r == 2; break;
    case op::Less: result = r == 1; break;
    case op::GreaterEqual: result = r == 0 || r == 2; break;
    case op::LessEqual: result = r == 0 || r == 1; break;
    default: RaiseFmt(30117, "Unknown operator: '%s'", GetOperatorName(Operator));
  }
  set_truth(Value, result);
  return Value;
}

TVFSExprNodeComparison::IndexOperands TVFSExprNodeComparison::index_operands() {
  IndexOperands r;
  if (OperandCount() < 2) return r;
  for (std::int32_t k = 0; k < 2; ++k)
    if (IsValueSource(Operand(k))) r.source = Operand(k);
  for (std::int32_t k = 0; k < 2; ++k) {
    TVFSExprNode* node = Operand(k);
    if (!IsLocalFieldReference(node)) continue;
    if (auto* f = AsFieldNode(node)) {
      r.field = f;
      r.field_on_right = k == 1;
      continue;
    }
    // UPPER or LOWER over the field: usable only when the value is already
    // in that case, and then compared ignoring case.
    if (!r.source) continue;
    const TVFSVariant& v = r.source->GetValue();
    bool cased = false;
    if (!v.IsNull() && v.IsString()) {
      const bool upper = node->Operator == op::Upper;
      if (v.IsWideString()) {
        const WideString text = v.GetAsWideString();
        cased = text == (upper ? UpperCaseWideText(text) : LowerCaseWideText(text));
      } else {
        const ByteString text = v.GetAsString();
        const WideString wide = ansi_to_wide(text);
        cased = wide_to_ansi(upper ? UpperCaseWideText(wide) : LowerCaseWideText(wide)) == text;
      }
    }
    if (!cased) return {};
    CaseInsensitive = true;
    r.field = static_cast<TVFSExprNodeField*>(node->Operand(0));
    r.field_on_right = k == 1;
  }
  return r;
}

bool TVFSExprNodeComparison::CanUseIndex(std::int32_t column, std::uint8_t kind, std::int32_t session_id,
                                         const TVFSIndexDef& index) {
  const IndexOperands ops = index_operands();
  if (!ops.field || !ops.source) return false;
  if (column < 0 || column >= index.GetColumnCount()) return false;
  const TVFSIndexColumn& col = index.GetColumn(column);
  if (!same_name(ops.field->FieldName, col.FieldName)) return false;
  if (column == 0 && !index_serves_session(index, session_id)) return false;
  if (IsBlobBaseType(ops.field->BaseType)) return false;
  const bool text = IsStringBaseType(ops.field->BaseType);
  if (text && col.CaseInsensitive != CaseInsensitive) return false;
  if (PartialCompare) return false;
  if (Operator != op::Equal && Operator != op::Greater && Operator != op::Less && Operator != op::GreaterEqual &&
      Operator != op::LessEqual)
    return false;
  if (text && ops.source->GetResultSize() >= ops.field->DataSize) return false;
  if (column > 0 && !(kind == sk::Equal && Operator == op::Equal)) return false;
  // A NULL key in the index is where NULL sorts; an SQL comparison with
  // NULL holds for no row, so no key range stands for it.
  if (NullAware && ops.source->GetValue().IsNull()) return false;
  return true;
}

void TVFSExprNodeComparison::AddScanCondition(TVFSScanSearchConditionArray& conditions, const TVFSIndexDef& index,
                                              TVFSExpression* owner) {
  const IndexOperands ops = index_operands();
  if (!ops.field || !ops.source) Raise(20055, "Pointer is nil");
  if (!ops.field->Cursor) Raise(20054, "Pointer is nil");
  if (index.GetColumnCount() == 0) Raise(20057, "Invalid index for search");
  std::uint8_t op = Operator;
  if (ops.field_on_right) {
    switch (op) {
      case op::Greater: op = op::Less; break;
      case op::Less: op = op::Greater; break;
      case op::GreaterEqual: op = op::LessEqual; break;
      case op::LessEqual: op = op::GreaterEqual; break;
      default: break;
    }
  }
  const bool desc = index.GetColumn(0).Descending;
  std::uint8_t kind = sk::Expression;
  switch (op) {
    case op::Equal: kind = sk::Equal; break;
    case op::Greater: kind = desc ? sk::Before : sk::After; break;
    case op::Less: kind = desc ? sk::After : sk::Before; break;
    case op::GreaterEqual: kind = desc ? sk::BeforeOrEqual : sk::AfterOrEqual; break;
    case op::LessEqual: kind = desc ? sk::AfterOrEqual : sk::BeforeOrEqual; break;
    default: Raise(20057, "Invalid index for search");
  }
  auto c = std::make_unique<TVFSScanSearchCondition>();
  start_condition(*c, *ops.field->Cursor, index, kind, PartialCompare);
  AddScanValue(this, ops.source->GetValue(), *ops.field->Cursor, *c, owner, ops.field->FieldNo);
  add_condition(conditions, std::move(c));
  // NULL keys sort first in an ascending column and last in a descending
  // one: a range open towards smaller values reaches them. An SQL
  // comparison holds for no NULL, and the node leaves the residual filter
  // once its range is taken, so it also gives the range the bound of IS NOT
  // NULL, just past the NULL keys, covering the same node. The bounds merge
  // with any other bound on the column as the sides of one range.
  if (NullAware && (op == op::Less || op == op::LessEqual)) {
    auto bound = std::make_unique<TVFSScanSearchCondition>();
    start_condition(*bound, *ops.field->Cursor, index, desc ? sk::Before : sk::After, false);
    const TVFSVariant null_value;
    AddScanValue(this, null_value, *ops.field->Cursor, *bound, owner, ops.field->FieldNo);
    add_condition(conditions, std::move(bound));
  }
}

void TVFSExprNodeComparison::ExtendScanCondition(TVFSScanSearchCondition& condition, const TVFSIndexDef& /*index*/,
                                                 TVFSExpression* owner) {
  const IndexOperands ops = index_operands();
  if (!ops.field || !ops.source || !ops.field->Cursor) return;
  AddScanValue(this, ops.source->GetValue(), *ops.field->Cursor, condition, owner, ops.field->FieldNo);
}

bool TVFSExprNodeComparison::IsJoinCondition(TVFSAO* first, TVFSAO* second) {
  if (Operator != op::Equal || OperandCount() < 2) return false;
  auto* left = dynamic_cast<TVFSExprNodeField*>(Operand(0));
  auto* right = dynamic_cast<TVFSExprNodeField*>(Operand(1));
  if (!left || !right || left->IsOuterReference || right->IsOuterReference) return false;
  auto count = [](TVFSAO* ao, TVFSExprNodeField* f) {
    if (!ao) return 0;
    std::vector<std::int32_t> matches;
    return ao->FindFields(f->FieldName, f->TableName, false, false, matches, true);
  };
  const std::int32_t l1 = count(first, left), r1 = count(first, right);
  const std::int32_t l2 = count(second, left), r2 = count(second, right);
  if (l1 + l2 > 1) RaiseFmt(10404, "Ambiguous field reference to '%s'", left->FieldName);
  if (r1 + r2 > 1) RaiseFmt(10405, "Ambiguous field reference to '%s'", right->FieldName);
  return l1 + l2 == 1 && r1 + r2 == 1 && l1 != r1;
}

// --- Boolean --------------------------------------------------------------------------

TVFSExprNodeBoolean::TVFSExprNodeBoolean(std::uint8_t op, bool partial_compare, bool case_insensitive,
                                         TVFSExprNode* operand1, TVFSExprNode* operand2, TVFSExprNode* operand3)
    : TVFSExprNode(op, partial_compare, case_insensitive, operand1, operand2, operand3), Scratch(bft::Logical) {
  NodeClass = node_class::Boolean;
  Value.Clear(bft::Logical);
}

TVFSExprNodeBoolean::TVFSExprNodeBoolean(std::uint8_t op, const WideString& escape_text, bool partial_compare,
                                         bool case_insensitive)
    : TVFSExprNode(op, partial_compare, case_insensitive), Scratch(bft::Logical), EscapeText(escape_text) {
  NodeClass = node_class::Boolean;
  Value.Clear(bft::Logical);
}

int TVFSExprNodeBoolean::like() {
  const TVFSVariant& subject = Operand(0)->GetValue();
  const TVFSVariant& pattern = Operand(1)->GetValue();
  if (pattern.IsNull()) return -1;
  const TVFSBaseFieldType subject_type = subject.IsNull() ? pattern.DataType() : subject.DataType();
  const TVFSBaseFieldType common = GetPromotedType(subject_type, pattern.DataType(), false);
  if (!IsStringBaseType(common)) RaiseFmt(30120, "Not string argument in function '%s'", "LIKE");
  const bool escape = !EscapeText.empty();
  if (IsWideStringBaseType(common)) {
    // Wide texts are read in place; others are widened once.
    WideString s_buf, p_buf;
    const char16_t* s = u"";
    if (!subject.IsNull()) {
      if (subject.IsWideString()) s = static_cast<const char16_t*>(subject.Data());
      else s = (s_buf = subject.GetAsWideString()).c_str();
    }
    const char16_t* p;
    if (pattern.IsWideString()) p = static_cast<const char16_t*>(pattern.Data());
    else p = (p_buf = pattern.GetAsWideString()).c_str();
    return m_like.MatchWide(s, p, escape, escape ? EscapeText[0] : u'\0', CaseInsensitive);
  }
  ByteString s_buf, p_buf;
  auto ansi = [](const TVFSVariant& v, ByteString& buf) -> const char* {
    if (v.DataType() == bft::String || v.DataType() == bft::Char) return static_cast<const char*>(v.Data());
    return (buf = v.GetAsString()).c_str();
  };
  const char* s = subject.IsNull() ? "" : ansi(subject, s_buf);
  const char* p = ansi(pattern, p_buf);
  const char esc = escape ? wide_to_ansi(EscapeText.substr(0, 1))[0] : '\0';
  return m_like.MatchAnsi(s, p, escape, esc, CaseInsensitive);
}

TVFSVariant& TVFSExprNodeBoolean::GetValue() {
  int result = -1;  // 1 true, 0 false, -1 NULL
  switch (Operator) {
    case op::Not: {
      const int t = OperandCount() > 0 ? truth(Operand(0)->GetValue()) : -1;
      result = t < 0 ? -1 : !t;
      break;
    }
    case op::And:
      result = 1;
      for (std::int32_t i = 0; i < OperandCount(); ++i) {
        const int t = truth(Operand(i)->GetValue());
        if (t < 0) result = -1;
        else if (t == 0) {
          result = 0;
          break;
        }
      }
      break;
    case op::Or:
      result = 0;
      for (std::int32_t i = 0; i < OperandCount(); ++i) {
        const int t = truth(Operand(i)->GetValue());
        if (t < 0) result = -1;
        else if (t == 1) {
          result = 1;
          break;
        }
      }
      break;
    case op::In:
    case op::NotIn: {
      if (OperandCount() < 1) break;
      const TVFSVariant& tested = Operand(0)->GetValue();
      if (tested.IsNull()) break;
      if (OperandCount() == 2)
        if (auto* sub = dynamic_cast<TVFSExprNodeSubqueryBase*>(Operand(1))) {
          result = sub->Contains(tested) ? 1 : 0;
          break;
        }
      result = 0;
      for (std::int32_t i = 1; i < OperandCount(); ++i)
        if (tested.Compare(Operand(i)->GetValue(), true, true, false) == 0) {
          result = 1;
          break;
        }
      break;
    }
    case op::Exists: {
      auto* sub = OperandCount() == 1 ? dynamic_cast<TVFSExprNodeSubqueryBase*>(Operand(0)) : nullptr;
      if (!sub) RaiseFmt(30116, "Unknown operator: '%s'", GetOperatorName(Operator));
      result = sub->HasRows() ? 1 : 0;
      break;
    }
    case op::Between:
    case op::NotBetween: {
      if (OperandCount() < 3) break;
      const TVFSVariant& v = Operand(0)->GetValue();
      const TVFSVariant& low = Operand(1)->GetValue();
      const TVFSVariant& high = Operand(2)->GetValue();
      if (v.IsNull() || low.IsNull() || high.IsNull()) break;
      result = 0;
      const std::uint8_t a = v.Compare(low, true, true, false);
      if (a == 0 || a == 2) {
        const std::uint8_t b = v.Compare(high, true, true, false);
        if (b == 0 || b == 1) result = 1;
      }
      break;
    }
    case op::Like:
    case op::NotLike:
      if (OperandCount() >= 2) result = like();
      break;
    case op::IsNull:
    case op::IsNotNull:
      result = OperandCount() > 0 && Operand(0)->GetValue().IsNull();
      break;
    default: RaiseFmt(30116, "Unknown operator: '%s'", GetOperatorName(Operator));
  }
  if (result >= 0 && (Operator == op::NotIn || Operator == op::NotBetween || Operator == op::NotLike ||
                      Operator == op::IsNotNull))
    result = !result;
  if (result < 0) Value.SetNull();
  else set_truth(Value, result == 1);
  return Value;
}

TVFSExprNodeField* TVFSExprNodeBoolean::null_test_field() const {
  if (OperandCount() < 1) return nullptr;
  TVFSExprNode* node = Operand(0);
  if (!IsLocalFieldReference(node)) return nullptr;
  if (auto* f = AsFieldNode(node)) return f;
  return static_cast<TVFSExprNodeField*>(node->Operand(0));
}

bool TVFSExprNodeBoolean::CanUseIndex(std::int32_t column, std::uint8_t kind, std::int32_t session_id,
                                      const TVFSIndexDef& index) {
  if (Operator != op::IsNull && Operator != op::IsNotNull) return false;
  TVFSExprNodeField* field = null_test_field();
  if (!field || column < 0 || column >= index.GetColumnCount()) return false;
  if (!same_name(field->FieldName, index.GetColumn(column).FieldName)) return false;
  if (column == 0 && !index_serves_session(index, session_id)) return false;
  if (column > 0 && !(Operator == op::IsNull && kind == sk::Equal)) return false;
  return true;
}

void TVFSExprNodeBoolean::AddScanCondition(TVFSScanSearchConditionArray& conditions, const TVFSIndexDef& index,
                                           TVFSExpression* owner) {
  if (Operator != op::IsNull && Operator != op::IsNotNull) return;
  TVFSExprNodeField* field = null_test_field();
  if (!field || !field->Cursor) Raise(20254, "Pointer is nil");
  if (index.GetColumnCount() == 0) Raise(20255, "Invalid index for search");
  std::uint8_t kind = sk::Equal;
  if (Operator == op::IsNotNull) kind = index.GetColumn(0).Descending ? sk::Before : sk::After;
  auto c = std::make_unique<TVFSScanSearchCondition>();
  start_condition(*c, *field->Cursor, index, kind, false);
  const TVFSVariant null_value;
  AddScanValue(this, null_value, *field->Cursor, *c, owner, field->FieldNo);
  add_condition(conditions, std::move(c));
}

void TVFSExprNodeBoolean::ExtendScanCondition(TVFSScanSearchCondition& condition, const TVFSIndexDef& /*index*/,
                                              TVFSExpression* owner) {
  if (Operator != op::IsNull && Operator != op::IsNotNull) return;
  TVFSExprNodeField* field = null_test_field();
  if (!field || !field->Cursor) return;
  const TVFSVariant null_value;
  AddScanValue(this, null_value, *field->Cursor, condition, owner, field->FieldNo);
}

}  // namespace nelvo::sql
