// TVFSSQLExpression: one expression tree of the SQL engine, the parser that
// builds it from tokens, and the services the engine asks of it (evaluate,
// bind, reshape, index conditions). It is the value core's expression side:
// RegisterSQLExpressions makes filters, Locate and key searches of every
// cursor use it.
//
// What must stay true:
//  1. The tree belongs to the expression; every service that moves parts of
//     it away leaves a valid (possibly empty) tree.
//  2. The parser tries its rules with backtracking but never tries one rule
//     twice at one token: a failure is remembered, and a value expression or
//     condition that was built and then given up is kept and handed out again
//     when the same rule reaches the same token. Parse time therefore grows
//     with the text, not with the number of ways to read it.
//  3. Nesting (parentheses, function arguments, CASE, chained date sums) is
//     limited to kMaxExpressionNesting levels, and left-grouped chains (OR,
//     * and /) add to a tree depth limited to kMaxExpressionDepth: 30520 is
//     raised before recursion could exhaust the stack, in parsing as in
//     evaluating or freeing the tree.
//  4. Every failure frees what the parse had built; nothing leaks on errors.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sqlbase/expression.h"
#include "sql/expression_functions.h"
#include "sql/expression_nodes.h"
#include "sql/lexer.h"

namespace nelvo::sql {

class TVFSQuery;  // the statement whose text is parsed (subqueries run on it)

inline constexpr std::int32_t kMaxExpressionNesting = 128;
inline constexpr std::int32_t kMaxExpressionDepth = 4096;

class TVFSSQLExpression;

// The operator-tree side of pushing conditions down: a node that can take
// conditions, with its children.
class TVFSConditionSink {
 public:
  virtual ~TVFSConditionSink() = default;
  virtual TVFSAO* AO() = 0;
  virtual TVFSConditionSink* Left() = 0;
  virtual TVFSConditionSink* Right() = 0;  // nil when none
  virtual bool IsOuterJoin() = 0;
  virtual void AddCondition(std::unique_ptr<TVFSSQLExpression> condition) = 0;
};

// Opens LASTAUTOINC's table (nil when the statement layer has none to give).
using TVFSAutoincSourceFactory = std::function<std::unique_ptr<TVFSAutoincSource>(
    const std::string& table_name, bool in_memory, const std::string& database_name,
    const std::string& session_name)>;
void RegisterAutoincSourceFactory(TVFSAutoincSourceFactory factory);

// Subqueries inside expressions. The statement layer registers the maker of
// subquery nodes: it is called with the lexer standing on the subquery's
// first token ("(") and leaves it after the subquery. Without a maker, or
// in an expression that does not allow them (filters, defaults, CHECK
// constraints), a subquery raises 30522.
using TVFSSubqueryFactory = TVFSExprNode* (*)(TVFSLexer& lexer, TVFSQuery* query, bool single_column,
                                              bool single_row);
void RegisterSubqueryFactory(TVFSSubqueryFactory factory);
// Nesting levels open around the expression being parsed on this thread
// (statements and subqueries it sits in): the expression parser counts them
// against kMaxExpressionNesting, so one limit holds for the whole text.
std::int32_t& StatementParseNesting();
// Whether the parses of this thread may take the predictive path for the
// common forms (on unless a differential test turns it off to compare).
bool& PredictiveExpressionParsing();
// The nodes the last expression parse that ended on this thread built, the
// tree it gave and every attempt it gave up alike: what its backtracking
// cost, for the tests that hold it to the length of the text.
std::size_t& LastExpressionParseNodes();

class TVFSSQLExpression : public TVFSExpression {
 public:
  TVFSSQLExpression() = default;
  explicit TVFSSQLExpression(TVFSExprNode* root) : m_root(root) {}  // takes the node over
  ~TVFSSQLExpression() override;
  TVFSSQLExpression(const TVFSSQLExpression&) = delete;
  TVFSSQLExpression& operator=(const TVFSSQLExpression&) = delete;

  void Clear();

  // --- parsing ---------------------------------------------------------------------------
  void ParseCondition(TVFSQuery* query, TVFSLexer& lexer);
  void ParseValueExpression(TVFSQuery* query, TVFSLexer& lexer);
  // UPDATE's row form: a subquery whose one row gives several values.
  void ParseRowValue(TVFSQuery* query, TVFSLexer& lexer);
  bool TryParseValueExpression(const WideString& text);
  void ParseFilter(TVFSCursor& cursor, const ByteString& text, bool case_insensitive, bool partial) override;
  void ParseFilterText(TVFSCursor* cursor, const WideString& text, bool case_insensitive, bool partial);
  void BuildLocateCondition(TVFSCursor& cursor, const std::string& field_names, bool case_insensitive,
                            bool partial, const std::vector<const TVFSVariant*>& values) override;
  bool RebindLocateValues(TVFSCursor& cursor, const std::vector<const TVFSVariant*>& values) override;
  void BuildFieldComparison(TVFSCursor& cursor, const std::string& field_name, const TVFSVariant& value,
                            const std::string& op) override;
  void BuildFieldComparison(TVFSCursor* cursor, const std::string& field_name, const TVFSVariant& value,
                            std::uint8_t op_code);
  bool ParseDefault(const ByteString& text) override;

  // --- evaluation and binding ------------------------------------------------------------------
  // The root's value (owned by the root), nil without a tree; a NULL becomes
  // LOGICAL false unless keep_null.
  TVFSVariant* GetValue(bool keep_null);
  void GetValue(TVFSVariant& result) override;
  bool GetBooleanValue() override;
  void SetRecordBuffer(const void* buffer, std::int32_t kind) override;
  void BindToAO(TVFSAO* ao, TVFSAO* ao2, TVFSCursor* cursor);
  void BindToCursor(TVFSCursor* cursor, TVFSAO* ao, TVFSCursor* cursor2);
  TVFSAdvancedFieldType GetDataType();
  std::int32_t GetDataSize();
  std::int32_t GetExtraSize();
  bool IsAggregated();
  bool IsCountAll();
  void ResetAggregate();
  void Accumulate();
  void SetAggregateCount(std::int32_t count);
  bool FetchRow();
  TVFSVariant* GetRowValue(std::int32_t column);

  // --- shape -------------------------------------------------------------------------------------
  bool IsEmpty() const override;
  bool IsFieldReference() const;
  bool HasFieldOperand() const;
  void GetFieldName(std::string& table_name, std::string& field_name) const;  // 30198
  bool UsesOnlyFields(const std::string& names);

  // --- reshaping -------------------------------------------------------------------------------
  void FlattenAnd();
  void AndWith(TVFSSQLExpression& other);
  void PushDownConditions(TVFSConditionSink* sink, TVFSAO* ao2, TVFSCursor* cursor, bool descend, bool bind);
  std::int32_t ExtractJoinKeys(TVFSAO* first, TVFSAO* second, std::vector<TVFSSelectListItem>& first_keys,
                               std::vector<TVFSSelectListItem>& second_keys);
  void ResolveSelectAliases(const std::vector<TVFSSelectListItem>& items, std::int32_t last);
  // Copies the current value of every parameter a constant was read from
  // into that constant (see TVFSExprNodeConst::Bound).
  void RebindParams();

  // --- index scans -----------------------------------------------------------------------------
  void AddIndexConditions(TVFSScanSearchConditionArray& conditions, const TVFSIndexDefs& index_defs,
                          std::int32_t session_id) override;
  bool ExtendIndexCondition(TVFSScanSearchCondition& condition, const TVFSIndexDef& index_def,
                            std::int32_t session_id) override;
  void RemoveCoveredNodes(TVFSScanSearchConditionArray& conditions, std::int32_t first, std::int32_t second);
  void RestoreCoveredNode(TVFSExprNode* node);

  // --- the value core's view -------------------------------------------------------------------
  TVFSExpressionNode* Root() const override { return m_root; }
  void SetRoot(TVFSExpressionNode* root) override { m_root = static_cast<TVFSExprNode*>(root); }
  std::vector<TVFSExpressionNode*>* AndOperands(TVFSExpressionNode* node) override;
  TVFSExprNode* RootNode() const { return m_root; }
  // Takes the root away (the caller owns it).
  TVFSExprNode* ReleaseRoot() {
    TVFSExprNode* r = m_root;
    m_root = nullptr;
    m_locate_nodes.clear();
    m_locate_and = nullptr;
    return r;
  }

  TVFSLexer* Lexer = nullptr;
  TVFSCursor* Cursor = nullptr;
  TVFSQuery* Query = nullptr;
  bool CaseInsensitive = false;
  bool PartialCompare = false;
  bool NullAware = true;
  bool InMemory = false;
  bool AllowSubqueries = false;  // set by the statements for their own expressions
  // The tree depends on more than the types of its parameters: the parse
  // read a value (a LIKE pattern or escape), or holds what it found then (a
  // subquery's statement, LASTAUTOINC's table). A run with new values must
  // parse again.
  bool ValueDependent = false;
  std::string DatabaseName;
  std::string SessionName;

 private:
  friend class ExpressionParser;
  void begin_parse(TVFSQuery* query, TVFSLexer& lexer, std::int32_t end_code);
  TVFSExprNode* m_root = nullptr;
  // What BuildLocateCondition made: its comparisons in field order and the
  // AND over them (nil for one field). Compared with the tree before use,
  // never trusted alone: the tree may have been replaced since.
  std::vector<TVFSExprNode*> m_locate_nodes;
  TVFSExprNode* m_locate_and = nullptr;
};

// The operator's advanced type of a column-type name ("INTEGER",
// "VARCHAR", ...), 0 when none.
TVFSAdvancedFieldType GetAdvancedTypeByName(const std::string& name);

// Makes TVFSSQLExpression the value core's expression side (an empty
// factory, RegisterExpressionFactory({}), removes it again).
void RegisterSQLExpressions();

}  // namespace nelvo::sql
