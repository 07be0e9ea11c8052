/*
 * Holds what expression nodes have in common: memory for nodes and operand lists, ownership of the
 * subtree, and default operations that walk the operands. A call on the root travels down the tree
 * until a class that overrides the operation answers it, as constants and fields do at the leaves.
 * Operand lists circulate within a thread: a node's destructor hands its emptied list to the spare
 * store, and a later constructor or AddOperand takes it out. The free functions serve index
 * searches, which sort a condition's sides into field and value and write the value into a key,
 * and the parser's handling of name lists and LIKE patterns.
 */
#include "sql/expression_nodes.h"

#include <new>

#include "sqlbase/convert.h"
#include "sqlbase/excepts.h"
#include "sqlbase/kept_blocks.h"

namespace nelvo::sql {

namespace {

// Operand lists of freed nodes (empty, their room kept), handed to the next
// nodes that take operands: a parse makes a list for nearly every node it
// makes. Only small lists are kept, at most kSpareLists on one thread. The
// store lives while its thread does; its state says whether it may be used
// (nodes are freed until the thread's very end).
using OperandList = std::vector<TVFSExpressionNode*>;
constexpr std::size_t kSpareLists = 1024;
constexpr std::size_t kSpareListRoom = 8;
struct SpareLists {
  std::vector<OperandList> lists;
  SpareLists();
  ~SpareLists();
};
// Plain pointer and flag, kept outside the store so that they can still be read after its
// destructor has run.
thread_local SpareLists* t_spare = nullptr;  // the store while it lives
thread_local bool t_spare_gone = false;
SpareLists::SpareLists() {
  // Reserving comes first: if it throws, t_spare stays nil and a later call tries again. The full
  // reserve is also what lets keep_list, which is noexcept, append without allocating.
  lists.reserve(kSpareLists);
  t_spare = this;
}
// Runs before the member `lists` is destroyed, so a node freed later on this thread finds no store
// and does not make a second one.
SpareLists::~SpareLists() {
  t_spare = nullptr;
  t_spare_gone = true;
}

// This thread's store, made on first use; nil once it is gone (or when it
// cannot be made).
SpareLists* spare_lists() {
  if (t_spare || t_spare_gone) return t_spare;
  try {
    // Constructed when control first passes here; the constructor publishes the store through
    // t_spare, so the variable itself is not used by name.
    thread_local SpareLists spare;
  } catch (...) {
  }
  return t_spare;
}

// An empty list with room for at least one operand into `list` (which has
// no room), when one is kept.
void take_spare_list(OperandList& list) noexcept {
  // Reads t_spare instead of calling spare_lists(): a store made just now would have nothing to
  // give.
  SpareLists* spare = t_spare;
  if (!spare || spare->lists.empty()) return;
  list.swap(spare->lists.back());
  spare->lists.pop_back();
}

// Keeps the room of `list` (its entries already freed) for a later node.
void keep_list(OperandList& list) noexcept {
  if (list.capacity() == 0 || list.capacity() > kSpareListRoom) return;
  SpareLists* spare = spare_lists();
  if (!spare || spare->lists.size() >= kSpareLists) return;  // reserved: no allocation here
  // Drops the pointers to operands already deleted; the next owner must receive an empty list.
  list.clear();
  spare->lists.emplace_back().swap(list);
}

}  // namespace

void* TVFSExprNode::operator new(std::size_t size) { return TakeKeptBlock(size); }

// The virtual destructor makes `size` that of the complete object, even when deleting through a
// base, so the block returns under the size it was taken with.
void TVFSExprNode::operator delete(void* block, std::size_t size) noexcept { KeepBlock(block, size); }

const char* GetOperatorName(std::uint8_t code) {
  switch (code) {
    case op::Equal: return "=";
    case op::NotEqual: return "<>";
    case op::Greater: return ">";
    case op::Less: return "<";
    case op::GreaterEqual: return ">=";
    case op::LessEqual: return "<=";
    case op::Not: return "NOT";
    case op::And: return "AND";
    case op::Or: return "OR";
    case op::Like: return "LIKE";
    case op::NotLike: return "NOT LIKE";
    case op::IsNull: return "IS NULL";
    case op::IsNotNull: return "IS NOT NULL";
    case op::Add: return "+";
    case op::Negate: return "-";
    case op::Multiply: return "*";
    case op::Divide: return "/";
    case op::Concat: return "||";
    case op::Upper: return "UPPER";
    case op::Lower: return "LOWER";
    case op::Trim: return "TRIM";
    case op::LTrim: return "LTRIM";
    case op::RTrim: return "RTRIM";
    case op::Sum: return "SUM";
    case op::Avg: return "AVG";
    case op::Min: return "MIN";
    case op::Max: return "MAX";
    case op::Count: return "COUNT";
    case op::CountAll: return "COUNT(*)";
    // Codes such as op::In (10) and op::Between (13) have no case above and end here.
    default: return "unknown";
  }
}

// Mind the order of the flags: case_insensitive comes first here, but partial_compare comes first
// in the constructor that takes an operator.
TVFSExprNode::TVFSExprNode(bool case_insensitive, bool partial_compare)
    : CaseInsensitive(case_insensitive), PartialCompare(partial_compare) {}

// Nil operands are skipped, not stored, so positions close up: with operand1 nil, operand2 becomes
// Operand(0).
TVFSExprNode::TVFSExprNode(std::uint8_t op, bool partial_compare, bool case_insensitive, TVFSExprNode* operand1,
                           TVFSExprNode* operand2, TVFSExprNode* operand3)
    : Operator(op), CaseInsensitive(case_insensitive), PartialCompare(partial_compare) {
  // Room for all of them at once; should that fail, the first is freed as
  // AddOperand frees the one it cannot take.
  const std::size_t given = (operand1 != nullptr) + (operand2 != nullptr) + (operand3 != nullptr);
  if (given == 0) return;
  take_spare_list(Operands);
  // A spare list may have room for fewer than `given`, say two for three operands, and must then
  // grow before any operand is taken.
  if (given > Operands.capacity()) {
    try {
      Operands.reserve(given);
    } catch (...) {
      delete (operand1 ? operand1 : operand2);
      throw;
    }
  }
  // The room is there: taking them cannot fail.
  for (TVFSExprNode* o : {operand1, operand2, operand3})
    if (o) Operands.push_back(o);
}

// Frees whatever the list holds at this moment, so a term taken out of it must be back before the
// node is destroyed.
TVFSExprNode::~TVFSExprNode() {
  for (TVFSExpressionNode* n : Operands) delete n;
  keep_list(Operands);
}

void TVFSExprNode::AddOperand(TVFSExprNode* node) {
  if (!node) return;
  // A node built without operands has no room yet; only its first operand looks for a spare list.
  if (Operands.capacity() == 0) take_spare_list(Operands);
  try {
    Operands.push_back(node);
  } catch (...) {
    // Ownership passes even on failure: the caller must not free the node after an exception.
    delete node;
    throw;
  }
}

void TVFSExprNode::AdjustConstantTypes() {
  for (std::int32_t i = 0; i < OperandCount(); ++i) Operand(i)->AdjustConstantTypes();
}

bool TVFSExprNode::IsAggregated() {
  for (std::int32_t i = 0; i < OperandCount(); ++i)
    if (Operand(i)->IsAggregated()) return true;
  return false;
}

void TVFSExprNode::ResetAggregate() {
  for (std::int32_t i = 0; i < OperandCount(); ++i) Operand(i)->ResetAggregate();
}

void TVFSExprNode::Accumulate() {
  for (std::int32_t i = 0; i < OperandCount(); ++i) Operand(i)->Accumulate();
}

void TVFSExprNode::BindToAO(TVFSAO* ao, TVFSAO* ao2, TVFSCursor* cursor) {
  for (std::int32_t i = 0; i < OperandCount(); ++i) Operand(i)->BindToAO(ao, ao2, cursor);
}

void TVFSExprNode::BindToCursor(TVFSCursor* cursor, TVFSAO* ao, TVFSCursor* cursor2) {
  for (std::int32_t i = 0; i < OperandCount(); ++i) Operand(i)->BindToCursor(cursor, ao, cursor2);
}

void TVFSExprNode::SetRecordBuffer(void* buffer, bool outer) {
  for (std::int32_t i = 0; i < OperandCount(); ++i) Operand(i)->SetRecordBuffer(buffer, outer);
}

// The first operand's type is taken as it is, so the starting 0 never enters a promotion. A node
// without operands raises 30283 unless its class overrides this.
TVFSAdvancedFieldType TVFSExprNode::GetResultType() {
  TVFSAdvancedFieldType t = 0;
  for (std::int32_t i = 0; i < OperandCount(); ++i) {
    const TVFSAdvancedFieldType next = Operand(i)->GetResultType();
    t = i == 0 ? next : GetPromotedAdvancedType(t, next, false);
  }
  if (t == 0) Raise(30283, "Cannot determine expression type");
  return t;
}

std::int32_t TVFSExprNode::GetResultSize() {
  if (!IsStringBaseType(AdvancedToBaseType(GetResultType()))) return 0;
  // For these three the sizes add up: concatenating constants of 2 and 3 bytes gives 5. For other
  // operators 0 means that no size is known, not that the text is empty.
  if (Operator != op::Add && Operator != op::Concat && Operator != op::Cast) return 0;
  std::int32_t size = 0;
  for (std::int32_t i = 0; i < OperandCount(); ++i) size += Operand(i)->GetResultSize();
  return size;
}

// Holds for a node without operands; one operand that cannot bind is enough to refuse.
bool TVFSExprNode::CanBindTo(TVFSAO* ao, TVFSAO* ao2, bool flag, TVFSCursor* cursor) {
  for (std::int32_t i = 0; i < OperandCount(); ++i)
    if (!Operand(i)->CanBindTo(ao, ao2, flag, cursor)) return false;
  return true;
}

void TVFSExprNode::ResolveSelectAliases(const std::vector<TVFSSelectListItem>& items, std::int32_t last) {
  for (std::int32_t i = 0; i < OperandCount(); ++i) Operand(i)->ResolveSelectAliases(items, last);
}

bool TVFSExprNode::UsesOnlyFields(const std::string& names) {
  for (std::int32_t i = 0; i < OperandCount(); ++i)
    if (!Operand(i)->UsesOnlyFields(names)) return false;
  return true;
}

// --- constants ------------------------------------------------------------------------

TVFSAdvancedFieldType TVFSExprNodeConst::GetResultType() {
  // An untyped NULL answers 0 instead of raising, which leaves the type to the other operands; a
  // NULL that carries a type still reports it.
  if (Value.IsNull() && Value.DataType() == 0) return 0;
  return BaseToAdvancedType(Value.DataType());
}

std::int32_t TVFSExprNodeConst::GetResultSize() {
  if (Value.IsNull() || !Value.IsString()) return 0;
  // A text of length 3 counts 3, or 6 when wide. Comparison nodes refuse an index when this
  // reaches the field's DataSize.
  return Value.GetTextLength() * (Value.IsWideString() ? 2 : 1);
}

// --- helpers --------------------------------------------------------------------------

bool IsLocalFieldReference(TVFSExprNode* node) {
  if (auto* f = AsFieldNode(node)) return !f->IsOuterReference;
  // Looks exactly one level down, so UPPER(LOWER(f)) is refused. Callers cast Operand(0) straight
  // to a field node after a true answer; accepting deeper nesting would break that cast.
  if (node && (node->Operator == op::Upper || node->Operator == op::Lower) && node->OperandCount() > 0) {
    auto* f = AsFieldNode(node->Operand(0));
    return f && !f->IsOuterReference;
  }
  return false;
}

// The value is read while a search key is being built, so a local field, which changes with each
// scanned row, does not qualify.
bool IsValueSource(TVFSExprNode* node) {
  if (AsConstNode(node)) return true;
  auto* f = AsFieldNode(node);
  return f && f->IsOuterReference;
}

void AddScanValue(TVFSExprNode* node, const TVFSVariant& value, TVFSCursor& cursor,
                  TVFSScanSearchCondition& condition, TVFSExpression* owner, std::int32_t field_no) {
  // Needs condition.Key already allocated. One call adds one key column: AddScanCondition makes
  // the first, and each ExtendScanCondition adds the next, so a = 1 AND b = 2 on an index (a, b)
  // ends with a count of 2.
  cursor.SetFieldValue(value, field_no, condition.Key, true);
  ++condition.KeyColumnCount;
  condition.Expressions.push_back(owner);
  condition.CoveredNodes.push_back(node);
}

void NextListItem(const std::string& text, std::int32_t& position, std::string& item) {
  const auto n = static_cast<std::int32_t>(text.size());
  // `position` must be at least 1, or the index below would be negative.
  const std::int32_t start = position - 1;
  std::int32_t end = start;
  while (end < n && text[static_cast<std::size_t>(end)] != ';') ++end;
  std::int32_t a = start, b = end;
  // The cast keeps bytes from 0x80 up from turning negative and passing as blanks where char is
  // signed.
  auto blank = [&](std::int32_t i) { return static_cast<unsigned char>(text[static_cast<std::size_t>(i)]) <= ' '; };
  while (a < b && blank(a)) ++a;
  while (b > a && blank(b - 1)) --b;
  item = a < b ? text.substr(static_cast<std::size_t>(a), static_cast<std::size_t>(b - a)) : std::string();
  // `end` is 0-based, so +2 steps over the ";" and returns to counting from 1. For "a; b" the
  // position goes from 1 to 3, then to 5, one past the end.
  position = end < n ? end + 2 : n + 1;
}

void SplitFieldNames(std::vector<std::string>& names, const std::string& text) {
  names.clear();
  std::int32_t position = 1;
  std::string item;
  // Each call moves the position forward, so the loop ends; an empty text gives no names, while
  // ";a" gives an empty one and "A".
  while (position <= static_cast<std::int32_t>(text.size())) {
    NextListItem(text, position, item);
    names.push_back(AnsiUpperCase(item));
  }
}

bool IsPrefixPattern(TVFSExprNode* constant) {
  if (!constant || constant->Value.IsNull() || !constant->Value.IsString()) return false;
  const WideString text = constant->Value.GetAsWideString();
  const auto first = text.find(u'%');
  // 'ab%' passes (first 2, size 3); 'a%b%' and a lone '%' do not. The size test also covers the
  // empty text, where size() - 1 wraps round to npos, the very value find returns.
  return text.size() >= 2 && first == text.size() - 1;
}

void DropLastCharacter(TVFSExprNode* constant) {
  if (!constant || constant->Value.IsNull() || !constant->Value.IsString()) return;
  TVFSVariant& v = constant->Value;
  // Read before Clear so that the shortened text is stored under the constant's own type.
  const TVFSBaseFieldType type = v.DataType();
  if (v.IsWideString()) {
    WideString text = v.GetAsWideString();
    if (!text.empty()) text.pop_back();
    v.Clear(type);
    v.SetAsWideString(text);
  } else {
    // One byte goes here, one UTF-16 unit in the wide branch; either is exactly the closing "%",
    // so 'ab%' becomes 'ab'.
    ByteString text = v.GetAsString();
    if (!text.empty()) text.pop_back();
    v.Clear(type);
    v.SetAsString(text);
  }
}

}  // namespace nelvo::sql
