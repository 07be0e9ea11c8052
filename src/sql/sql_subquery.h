// TVFSExprNodeSubquery: a parenthesised query expression inside an
// expression: a scalar value, a row (the row form of UPDATE), EXISTS, IN and
// the quantified comparisons. The node keeps where the subquery stands in
// the statement's tokens and parses it anew whenever it needs a fresh
// command; an uncorrelated subquery runs once and keeps its result, a
// correlated one runs again for every evaluation with the outer row.
//
// What must stay true:
//  1. Every use puts the shared lexer and the outer cursor's record buffer
//     back as they were, also when the subquery fails.
//  2. A correlated command lives only during one use.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "sql/expression_nodes.h"
#include "sql/lexer.h"

namespace nelvo::sql {

class TVFSQuery;
class TVFSSQLUnion;

class TVFSExprNodeSubquery : public TVFSExprNodeSubqueryBase {
 public:
  // The lexer stands on the subquery's first token (inside its "(") and is
  // left after the query expression.
  TVFSExprNodeSubquery(bool single_column, TVFSLexer& lexer, TVFSQuery* query, bool single_row);
  ~TVFSExprNodeSubquery() override;

  TVFSVariant& GetValue() override;
  bool FetchRow() override;
  TVFSVariant* GetRowValue(std::int32_t column) override;
  void BindToAO(TVFSAO* ao, TVFSAO* ao2, TVFSCursor* cursor) override;
  void BindToCursor(TVFSCursor* cursor, TVFSAO* ao, TVFSCursor* cursor2) override;
  void SetRecordBuffer(void* buffer, bool outer) override;
  // Whether every condition of the subquery finds its columns in its own
  // tree with `ao` as the outer context.
  bool CanBindTo(TVFSAO* ao, TVFSAO* ao2, bool flag, TVFSCursor* cursor) override;
  // The type and size of the first result column, from a tree built for
  // the question.
  TVFSAdvancedFieldType GetResultType() override;
  std::int32_t GetResultSize() override;
  bool HasRows() override;
  bool Contains(const TVFSVariant& value) override;
  bool QuantifiedTest(std::uint8_t op, std::uint8_t quantifier, const TVFSVariant& value) override;
  void RequireSingleRow() override { SingleRow = true; }

  bool SingleColumn;
  bool SingleRow;
  TVFSVariant ScalarValue;
  std::vector<std::unique_ptr<TVFSVariant>> RowValues;
  TVFSQuery* Query;
  TVFSLexer* Lexer;
  TVFSAO* OuterAO = nullptr;
  TVFSCursor* OuterCursor = nullptr;
  void* OuterBuffer = nullptr;
  std::unique_ptr<TVFSSQLUnion> Command;
  std::int32_t CommandIndex = 0;
  std::int32_t TokenPosition = 0;
  const TVFSVariant* ProbeValue = nullptr;
  TVFSVariant LastProbe;
  bool LastFound = false;
  bool HasLastProbe = false;
  std::uint8_t CompareOperator = 0;
  std::uint8_t QuantifierKind = 0;
  bool IsCorrelated = true;

 private:
  template <typename Step>
  void run(Step step);
  void restore_start();
  // A new tree of the subquery (no outer context, unapplied conditions
  // allowed) handed to `ask`; the lexer is put back afterwards.
  template <typename Ask>
  void probe_tree(TVFSAO* outer, Ask ask);
};

// Makes the expression parser create these nodes for the statements.
void RegisterSQLSubqueries();

}  // namespace nelvo::sql
