// Scalar function nodes other than arithmetic (string functions, CAST, CASE
// and COALESCE, ROWNUM) and the aggregate node.
//
// What must stay true:
//  1. Every node a CASE or CAST refers to through its own fields is also one
//     of its operands and owned only by the operand list; a CAST inserted
//     over an operand takes that operand's list position, and the node's own
//     reference is moved to the CAST too.
//  2. Concatenation, CASE and COALESCE insert their CASTs once, on the first
//     GetResultSize; later calls find them in place.
//  3. An aggregate keeps its running result between Accumulate calls only;
//     ResetAggregate clears everything, the DISTINCT set included. Integer
//     sums are added in 64 bits and an overflow raises 30530, never wraps.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "sql/expression_nodes.h"

namespace nelvo::sql {

class TVFSExprNodeStringFunction : public TVFSExprNode {
 public:
  using TVFSExprNode::TVFSExprNode;
  TVFSVariant& GetValue() override;
  TVFSAdvancedFieldType GetResultType() override;
  std::int32_t GetResultSize() override;

 private:
  void take_operand0();
  TVFSVariant m_scratch;
};

class TVFSExprNodeCast : public TVFSExprNode {
 public:
  TVFSExprNodeCast(TVFSExprNode* expression, TVFSExprNode* length, TVFSAdvancedFieldType target);
  TVFSVariant& GetValue() override;
  TVFSAdvancedFieldType GetResultType() override { return TargetType; }
  std::int32_t GetResultSize() override;

  TVFSAdvancedFieldType TargetType = 0;
  TVFSExprNode* LengthNode = nullptr;  // operand 1 when present
};

class TVFSExprNodeCase : public TVFSExprNode {
 public:
  // Simple CASE over input; a null input makes a searched CASE.
  explicit TVFSExprNodeCase(TVFSExprNode* input);
  // COALESCE over the arguments (taken over).
  explicit TVFSExprNodeCase(const std::vector<TVFSExprNode*>& arguments);
  void AddWhen(TVFSExprNode* node);
  void AddThen(TVFSExprNode* node);
  void SetElse(TVFSExprNode* node);

  TVFSVariant& GetValue() override;
  TVFSAdvancedFieldType GetResultType() override;
  std::int32_t GetResultSize() override;

  std::vector<TVFSExprNode*> WhenList;  // not owned
  std::vector<TVFSExprNode*> ThenList;  // not owned
  TVFSExprNode* ElseNode = nullptr;
  TVFSExprNode* InputNode = nullptr;
  std::vector<TVFSExprNode*> Arguments;  // COALESCE; not owned
  bool IsCoalesce = false;

 private:
  // Replaces `node` (an operand) by a CAST to type unless it has that type
  // or is a CAST already; returns the node now in its place.
  TVFSExprNode* cast_operand(TVFSExprNode* node, TVFSAdvancedFieldType type);
};

// MIMETOBIN: the operand's text decoded as MIME base64 into a BLOB; a text
// outside the base64 alphabet is an error, never skipped.
class TVFSExprNodeBlob : public TVFSExprNode {
 public:
  explicit TVFSExprNodeBlob(TVFSExprNode* text) : TVFSExprNode(op::MimeToBin, false, true, text) {}
  TVFSVariant& GetValue() override;
  TVFSAdvancedFieldType GetResultType() override { return aft::String; }
  std::int32_t GetResultSize() override { return 0; }
};

// ROWNUM. LASTAUTOINC reads a table's last autoincrement value through the
// source below, which the table layer supplies.
class TVFSAutoincSource {
 public:
  virtual ~TVFSAutoincSource() = default;
  // The advanced type of the field; 30337 when the table has none so named.
  virtual TVFSAdvancedFieldType FieldType(const std::string& field_name) = 0;
  virtual std::int64_t GetLastAutoincValue(const std::string& field_name) = 0;
};

class TVFSExprNodeSystem : public TVFSExprNode {
 public:
  // ROWNUM (op::RowNum) takes no source; LASTAUTOINC owns its source.
  TVFSExprNodeSystem(std::uint8_t op, std::unique_ptr<TVFSAutoincSource> source, const std::string& field_name);
  TVFSVariant& GetValue() override;
  TVFSAdvancedFieldType GetResultType() override;
  std::int32_t GetResultSize() override { return 0; }

  std::string FieldName;
  TVFSAdvancedFieldType FieldType = 0;
  std::int32_t RowCount = 0;

 private:
  std::unique_ptr<TVFSAutoincSource> m_source;
};

class TVFSExprNodeAggregated : public TVFSExprNode {
 public:
  explicit TVFSExprNodeAggregated(std::uint8_t op);  // COUNT(*)
  TVFSExprNodeAggregated(std::uint8_t op, TVFSExprNode* argument, bool distinct);

  TVFSVariant& GetValue() override;
  bool IsAggregated() override { return true; }
  bool IsCountAll() override { return Operator == op::CountAll; }
  void ResetAggregate() override;
  void Accumulate() override;
  void SetAggregateCount(std::int32_t count) override { Count = count; }
  TVFSAdvancedFieldType GetResultType() override;
  std::int32_t GetResultSize() override;
  // An aggregate is computed by a grouping operator only (HAVING); it never
  // goes below one.
  bool CanBindTo(TVFSAO* ao, TVFSAO* ao2, bool flag, TVFSCursor* cursor) override {
    return ao && ao->NeedsLookahead && TVFSExprNode::CanBindTo(ao, ao2, flag, cursor);
  }
  bool UsesOnlyFields(const std::string&) override { return true; }

  std::int32_t Count = 0;
  bool Distinct = false;
  TVFSVariant Sum;

 private:
  bool seen_before(const TVFSVariant& v);
  std::set<std::string> m_seen;
  std::int64_t m_int_sum = 0;
  bool m_int_sum_used = false;
};

}  // namespace nelvo::sql
