// Expression nodes: every condition, computed column, filter, CHECK
// constraint and Locate condition is a tree of these.
//
// What must stay true:
//  1. A node owns its operands and its Value; destroying a node destroys its
//     subtree. Trees never share subtrees.
//  2. Evaluation pulls: GetValue on the root asks the operands it needs, in
//     operand order, and writes the result into the node's own Value. The
//     returned object stays the callee's and is valid until that node is
//     evaluated again or destroyed; a node that needs one operand's value
//     after evaluating another copies it first.
//  3. Value lives from construction to destruction and is overwritten on
//     every evaluation: fixed-size results reuse its buffer, so a row is
//     evaluated without allocating.
//  4. A field reference's value points into the current record buffer; who
//     keeps it beyond the row copies it.
//  5. Only AND (first false), OR (first true), CASE and COALESCE stop early;
//     every other node evaluates all operands it uses, every time.
//
// The operator tree (TVFSAO) and the select-list items belong to the
// relational layer (sql/algebra.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sql/algebra.h"
#include "sqlbase/cursor.h"
#include "sqlbase/expression.h"
#include "sqlbase/like.h"
#include "sqlbase/metadata.h"
#include "sqlbase/scan.h"
#include "sqlbase/variant.h"

namespace nelvo::sql {

// Operator codes. 19 and 20 stand for no operator.
namespace op {
enum : std::uint8_t {
  None = 0, Equal = 1, NotEqual = 2, Greater = 3, Less = 4, GreaterEqual = 5, LessEqual = 6, Not = 7, And = 8,
  Or = 9, In = 10, NotIn = 11, Exists = 12, Between = 13, NotBetween = 14, Like = 15, NotLike = 16, IsNull = 17,
  IsNotNull = 18, Add = 21, Negate = 22, Multiply = 23, Divide = 24, Concat = 25, Upper = 26, Lower = 27, Trim = 28,
  LTrim = 29, RTrim = 30, Length = 31, Pos = 32, Substring = 33, Sum = 34, Avg = 35, Min = 36, Max = 37, Count = 38,
  CountAll = 39, SysDate = 40, CurrentDate = 41, CurrentTime = 42, ToDate = 43, ToString = 44, Extract = 45,
  Cast = 46, LastAutoinc = 47, MimeToBin = 48, RowNum = 49, Abs = 50, Acos = 51, Asin = 52, Atan = 53, Ceil = 54,
  Cos = 55, Exp = 56, Floor = 57, Log = 58, Power = 59, Rand = 60, Round = 61, Sign = 62, Sin = 63, Sqr = 64,
  Sqrt = 65,
};
}  // namespace op

// The operator's name in "Unknown operator: '%s'" messages; "unknown" for
// codes without one.
const char* GetOperatorName(std::uint8_t code);

class TVFSExprNode : public TVFSExpressionNode {
 public:
  TVFSExprNode(bool case_insensitive, bool partial_compare);
  TVFSExprNode(std::uint8_t op, bool partial_compare, bool case_insensitive, TVFSExprNode* operand1 = nullptr,
               TVFSExprNode* operand2 = nullptr, TVFSExprNode* operand3 = nullptr);
  ~TVFSExprNode() override;
  TVFSExprNode(const TVFSExprNode&) = delete;
  TVFSExprNode& operator=(const TVFSExprNode&) = delete;

  // Statements make and free nodes by the hundred for every parse: the
  // blocks of freed nodes are kept on per-thread lists by size and handed
  // to the next nodes of that size, and so is the room of their operand
  // lists. Any thread may free a node another thread made. `delete` of any
  // node (through any base) comes here.
  static void* operator new(std::size_t size);
  static void operator delete(void* block, std::size_t size) noexcept;

  // --- virtual operations, in slot order ---------------------------------------
  virtual void AdjustConstantTypes();
  virtual TVFSVariant& GetValue() = 0;
  virtual bool FetchRow() { return false; }
  virtual TVFSVariant* GetRowValue(std::int32_t /*column*/) { return nullptr; }
  virtual bool IsAggregated();
  virtual bool IsCountAll() { return false; }
  virtual void ResetAggregate();
  virtual void Accumulate();
  virtual void SetAggregateCount(std::int32_t /*count*/) {}
  virtual void BindToAO(TVFSAO* ao, TVFSAO* ao2, TVFSCursor* cursor);
  virtual void BindToCursor(TVFSCursor* cursor, TVFSAO* ao, TVFSCursor* cursor2);
  virtual void SetRecordBuffer(void* buffer, bool outer);
  virtual TVFSAdvancedFieldType GetResultType();  // 30283 when it cannot tell
  virtual std::int32_t GetResultSize();
  virtual std::int32_t GetExtraSize() { return 0; }
  virtual bool CanBindTo(TVFSAO* ao, TVFSAO* ao2, bool flag, TVFSCursor* cursor);
  virtual bool CanUseIndex(std::int32_t /*column*/, std::uint8_t /*kind*/, std::int32_t /*session_id*/,
                           const TVFSIndexDef& /*index*/) {
    return false;
  }
  virtual void AddScanCondition(TVFSScanSearchConditionArray& /*conditions*/, const TVFSIndexDef& /*index*/,
                                TVFSExpression* /*owner*/) {}
  virtual void ExtendScanCondition(TVFSScanSearchCondition& /*condition*/, const TVFSIndexDef& /*index*/,
                                   TVFSExpression* /*owner*/) {}
  virtual bool IsJoinCondition(TVFSAO* /*first*/, TVFSAO* /*second*/) { return false; }
  virtual void ResolveSelectAliases(const std::vector<TVFSSelectListItem>& items, std::int32_t last);
  virtual bool UsesOnlyFields(const std::string& names);

  // --- operands ------------------------------------------------------------------
  std::int32_t OperandCount() const { return static_cast<std::int32_t>(Operands.size()); }
  TVFSExprNode* Operand(std::int32_t i) const {
    return static_cast<TVFSExprNode*>(Operands[static_cast<std::size_t>(i)]);
  }
  // Takes ownership; nil is ignored.
  void AddOperand(TVFSExprNode* node);

  // Owned (every entry is a TVFSExprNode). The scan conditions take covered
  // terms out of an AND node's list and put them back, hence the base type.
  std::vector<TVFSExpressionNode*> Operands;
  std::uint8_t Operator = op::None;
  TVFSVariant Value;
  bool CaseInsensitive = true;
  bool PartialCompare = false;
  // Which of the classes the index searches and the scans ask about this
  // node is (node_class), set by that class's constructor: a subclass keeps
  // its base's mark, so the test answers as a dynamic_cast would, without
  // the cast's cost on every search and record.
  std::uint8_t NodeClass = 0;
};

namespace node_class {
enum : std::uint8_t { Other = 0, Const = 1, Field = 2, Comparison = 3, Boolean = 4 };
}  // namespace node_class

// A parenthesised SELECT inside an expression, as EXISTS, IN and the
// quantified comparisons ask it (the node itself lives with the statements).
class TVFSExprNodeSubqueryBase : public TVFSExprNode {
 public:
  using TVFSExprNode::TVFSExprNode;
  virtual bool HasRows() = 0;
  virtual bool Contains(const TVFSVariant& value) = 0;
  // Whether `value` op the column holds for every row (quantifier 1, ALL)
  // or for some row (2, ANY or SOME).
  virtual bool QuantifiedTest(std::uint8_t op, std::uint8_t quantifier, const TVFSVariant& value) = 0;
  // A comparison operand that is a subquery and nothing else must give
  // exactly one row; elsewhere a scalar subquery gives NULL for no row and
  // the first row's value for several.
  virtual void RequireSingleRow() = 0;
};

class TVFSExprNodeConst final : public TVFSExprNode {
 public:
  TVFSExprNodeConst() : TVFSExprNode(true, false) { NodeClass = node_class::Const; }
  TVFSVariant& GetValue() override { return Value; }
  TVFSAdvancedFieldType GetResultType() override;
  std::int32_t GetResultSize() override;
  bool CanBindTo(TVFSAO*, TVFSAO*, bool, TVFSCursor*) override { return true; }

  // The bound value of the parameter marker this constant was read from
  // (nil for a literal of the text). A statement run again with new values
  // of the same types copies it into Value before the run.
  std::shared_ptr<const TVFSVariant> Bound;
};

class TVFSExprNodeField final : public TVFSExprNode {
 public:
  TVFSExprNodeField(TVFSCursor* cursor, const std::string& table_name, const std::string& field_name);
  // A field the parser reads with no cursor to bind to: its names as the
  // text gives them (`table_name` nil for none), narrowed into place.
  TVFSExprNodeField(const WideString* table_name, const WideString& field_name);

  TVFSVariant& GetValue() override;
  void BindToAO(TVFSAO* ao, TVFSAO* ao2, TVFSCursor* cursor) override;
  void BindToCursor(TVFSCursor* cursor, TVFSAO* ao, TVFSCursor* cursor2) override;
  void SetRecordBuffer(void* buffer, bool outer) override;
  TVFSAdvancedFieldType GetResultType() override;
  std::int32_t GetResultSize() override { return DataSize; }
  bool CanBindTo(TVFSAO* ao, TVFSAO* ao2, bool flag, TVFSCursor* cursor) override;
  void ResolveSelectAliases(const std::vector<TVFSSelectListItem>& items, std::int32_t last) override;
  bool UsesOnlyFields(const std::string& names) override;

  bool TryBindToAO(TVFSAO* ao);
  bool FindInCursor(TVFSCursor* cursor, std::int32_t& field_no) const;
  void CopyToSelectItem(TVFSSelectListItem& item) const;
  bool IsBound() const { return AO || Cursor; }

  TVFSCursor* Cursor = nullptr;
  TVFSAO* AO = nullptr;
  void* RecordBuffer = nullptr;
  std::string TableName;
  std::string FieldName;
  std::string ResolvedName;
  std::int32_t FieldNo = -1;
  std::int32_t DataOffset = 0;
  TVFSAdvancedFieldType DataType = 0;
  TVFSBaseFieldType BaseType = 0;
  std::int32_t DataSize = 0;  // as the definition gives it (characters for text)
  bool IsOuterReference = false;
  bool BindOption = false;

 private:
  void read_blob(bool wide);
  std::int32_t m_memory_size = 0;  // bytes of the field's area in a record buffer
};

class TVFSExprNodeComparison : public TVFSExprNode {
 public:
  TVFSExprNodeComparison(std::uint8_t op, bool partial_compare, bool case_insensitive, bool null_aware,
                         TVFSExprNode* left, TVFSExprNode* right);

  void AdjustConstantTypes() override;
  TVFSVariant& GetValue() override;
  bool CanUseIndex(std::int32_t column, std::uint8_t kind, std::int32_t session_id,
                   const TVFSIndexDef& index) override;
  void AddScanCondition(TVFSScanSearchConditionArray& conditions, const TVFSIndexDef& index,
                        TVFSExpression* owner) override;
  void ExtendScanCondition(TVFSScanSearchCondition& condition, const TVFSIndexDef& index,
                           TVFSExpression* owner) override;
  bool IsJoinCondition(TVFSAO* first, TVFSAO* second) override;

  bool NullAware = false;
  std::uint8_t Quantifier = 0;  // 0 plain; 1 ALL and 2 ANY/SOME need subqueries

 private:
  struct IndexOperands {
    TVFSExprNodeField* field = nullptr;
    TVFSExprNode* source = nullptr;
    bool field_on_right = false;
  };
  IndexOperands index_operands();
};

class TVFSExprNodeBoolean : public TVFSExprNode {
 public:
  TVFSExprNodeBoolean(std::uint8_t op, bool partial_compare, bool case_insensitive, TVFSExprNode* operand1 = nullptr,
                      TVFSExprNode* operand2 = nullptr, TVFSExprNode* operand3 = nullptr);
  // LIKE and NOT LIKE with an ESCAPE text (empty: none).
  TVFSExprNodeBoolean(std::uint8_t op, const WideString& escape_text, bool partial_compare, bool case_insensitive);

  TVFSVariant& GetValue() override;
  bool CanUseIndex(std::int32_t column, std::uint8_t kind, std::int32_t session_id,
                   const TVFSIndexDef& index) override;
  void AddScanCondition(TVFSScanSearchConditionArray& conditions, const TVFSIndexDef& index,
                        TVFSExpression* owner) override;
  void ExtendScanCondition(TVFSScanSearchCondition& condition, const TVFSIndexDef& index,
                           TVFSExpression* owner) override;

  TVFSVariant Scratch;
  WideString EscapeText;

 private:
  TVFSExprNodeField* null_test_field() const;
  // 1 true, 0 false, -1 NULL.
  int like();
  TVFSLikeMatcher m_like;
};

class TVFSExprNodeArithmetic : public TVFSExprNode {
 public:
  using TVFSExprNode::TVFSExprNode;
  TVFSVariant& GetValue() override;
  TVFSAdvancedFieldType GetResultType() override;

 private:
  double float_operand(std::int32_t i);
  void set_integer(std::int32_t v);
  void set_float(double v);
};

// --- helpers of the unit ------------------------------------------------------------

// The node as the class its mark names, nil when it is not one (what
// dynamic_cast answers; see NodeClass).
inline TVFSExprNodeField* AsFieldNode(TVFSExprNode* node) {
  return node && node->NodeClass == node_class::Field ? static_cast<TVFSExprNodeField*>(node) : nullptr;
}
inline TVFSExprNodeConst* AsConstNode(TVFSExprNode* node) {
  return node && node->NodeClass == node_class::Const ? static_cast<TVFSExprNodeConst*>(node) : nullptr;
}
inline TVFSExprNodeComparison* AsComparisonNode(TVFSExprNode* node) {
  return node && node->NodeClass == node_class::Comparison ? static_cast<TVFSExprNodeComparison*>(node) : nullptr;
}
inline TVFSExprNodeBoolean* AsBooleanNode(TVFSExprNode* node) {
  return node && node->NodeClass == node_class::Boolean ? static_cast<TVFSExprNodeBoolean*>(node) : nullptr;
}

// A field reference that is not an outer reference, or UPPER/LOWER over one.
bool IsLocalFieldReference(TVFSExprNode* node);
// A constant, or an outer field reference.
bool IsValueSource(TVFSExprNode* node);
// Writes value into the condition's key as field `field_no` of the cursor,
// counts the key column and records owner and node as covered.
void AddScanValue(TVFSExprNode* node, const TVFSVariant& value, TVFSCursor& cursor,
                  TVFSScanSearchCondition& condition, TVFSExpression* owner, std::int32_t field_no);
// Upper-cased items of a ";"-list (an empty item between two ";" stays,
// a trailing ";" adds none).
void SplitFieldNames(std::vector<std::string>& names, const std::string& text);
// The item from the 1-based position to the next ";", trimmed; the position
// moves past the ";" (or to the end plus one).
void NextListItem(const std::string& text, std::int32_t& position, std::string& item);

// LIKE pattern rewriting of the parser: a constant with at least two
// characters whose first "%" is its last character.
bool IsPrefixPattern(TVFSExprNode* constant);
void DropLastCharacter(TVFSExprNode* constant);

}  // namespace nelvo::sql
