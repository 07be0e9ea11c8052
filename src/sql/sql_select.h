// Cursor statements: the SELECT statement (its grammar and FROM items) and
// the query expression (SELECTs combined by UNION, EXCEPT/MINUS and
// INTERSECT, with ORDER BY and INTO) that the processor makes for every
// statement beginning with SELECT or "(".
//
// What must stay true:
//  1. Nesting is bounded for the whole text: parenthesised query
//     expressions, derived tables, subqueries inside expressions, nested
//     FROM items and chains of set operations together stay within
//     kMaxExpressionNesting levels (30520), so no hostile text can exhaust
//     the stack while it is parsed, built or freed.
//  2. A statement owns what it parsed (select-list expressions, conditions,
//     FROM items, sub-statements); a failed parse leaves an object the
//     caller can free, with nothing leaked.
//  3. INTERSECT binds tighter than UNION and EXCEPT/MINUS; operators of one
//     level associate to the left; an ORDER BY after the last SELECT of a
//     set operation orders the whole expression.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sql/algebra.h"
#include "sqlbase/containers.h"
#include "sql/sql_command.h"

namespace nelvo::sql {

class TVFSSQLUnion;
class TVFSDatabase;
class TVFSTable;

// One select-list item as the SELECT parses it.
struct TVFSSelectItem {
  TVFSSelectListItem Item;  // table, field, alias, is-expression
  bool AllFields = false;
  bool Duplicate = false;  // a plain field named a second time
  std::unique_ptr<TVFSSQLExpression> Expression;  // only for expression items
};

// The nesting level of the statement being parsed on this thread; every
// level raises 30520 past kMaxExpressionNesting.
class TVFSStatementNesting {
 public:
  TVFSStatementNesting(std::int32_t levels, const TToken& at);
  ~TVFSStatementNesting();
  TVFSStatementNesting(const TVFSStatementNesting&) = delete;
  TVFSStatementNesting& operator=(const TVFSStatementNesting&) = delete;
  [[noreturn]] static void RaiseTooDeep(const TToken& at);

 private:
  std::int32_t m_levels;
};

class TVFSSQLCursorCommand : public TVFSSQLCommand {
 public:
  TVFSSQLCursorCommand(TVFSLexer* lexer, TVFSQuery* query);

  void Execute(TVFSQuery* query, bool compute_read_only, bool request_live, bool* result_read_only,
               TVFSAO* outer_operator, TVFSCursor* outer_cursor) override;
  TVFSCursor* GetResultCursor() override;
  // The result lives in the tree's result table (see ResultTable).
  TVFSDataSet* GetResultDataSet() override { return nullptr; }
  TVFSResultTable* ResultTable() const { return RootOperator ? RootOperator->ResultTable.get() : nullptr; }

  virtual bool ConditionsApplied() = 0;
  // A new tree the caller owns; outer_operator and outer_cursor are the
  // enclosing query's for a subquery, nil for a statement.
  virtual std::unique_ptr<TVFSAO> BuildOperatorTree(TVFSQuery* query, bool request_live, TVFSAO* outer_operator,
                                                    TVFSCursor* outer_cursor, bool allow_unapplied) = 0;

  bool ParseOrderBy();
  void ApplyOrderBy(TVFSAO& tree);

  TVFSQuery* BuildQuery = nullptr;
  ByteString IntoDatabaseName;
  ByteString IntoTableName;
  bool IntoImmediate = false;
  std::vector<TVFSSortSpecification> SortSpecifications;
  std::unique_ptr<TVFSAO> RootOperator;

 protected:
  // The next Execute runs RootOperator as it stands instead of building it.
  bool m_run_kept_tree = false;

 private:
  void copy_into_table(TVFSQuery* query);
};

// A FROM item: a stored table, a join of two items, or a derived table.
class TVFSTableReference {
 public:
  TVFSTableReference() = default;
  ~TVFSTableReference();
  TVFSTableReference(const TVFSTableReference&) = delete;
  TVFSTableReference& operator=(const TVFSTableReference&) = delete;

  void MakeJoin(std::unique_ptr<TVFSTableReference> right, std::uint8_t join_type,
                std::unique_ptr<TVFSSQLExpression> on_condition, std::unique_ptr<std::vector<ByteString>> using_columns,
                bool natural);
  void MakeDerivedTable(TVFSLexer* lexer, TVFSQuery* query);

  enum : std::uint8_t { kStored = 0, kJoin = 1, kDerived = 2 };
  enum : std::uint8_t { jtCross = 0, jtInner = 1, jtLeft = 2, jtRight = 3, jtFull = 4 };

  std::uint8_t Kind = kStored;
  ByteString DatabaseFileName;
  ByteString TableName;
  ByteString Alias;
  ByteString Password;
  bool InMemory = false;
  bool Natural = false;
  std::uint8_t JoinType = jtCross;
  std::unique_ptr<TVFSTableReference> Left, Right;
  std::unique_ptr<std::vector<ByteString>> UsingColumns;
  std::unique_ptr<TVFSSQLExpression> OnCondition;
  std::unique_ptr<TVFSSQLUnion> Subquery;
  std::unique_ptr<TVFSDatabase> Connection;
};

class TVFSSQLSelect : public TVFSSQLCursorCommand {
 public:
  TVFSSQLSelect(TVFSLexer* lexer, TVFSQuery* query);
  ~TVFSSQLSelect() override;

  void Parse() override;
  bool ConditionsApplied() override;
  std::unique_ptr<TVFSAO> BuildOperatorTree(TVFSQuery* query, bool request_live, TVFSAO* outer_operator,
                                            TVFSCursor* outer_cursor, bool allow_unapplied) override;

  bool Distinct = false;
  std::int32_t TopCount = -1;
  std::int32_t TopFirst = -1;
  bool SelectAll = false;
  std::vector<TVFSSelectItem> SelectList;
  std::vector<std::unique_ptr<TVFSTableReference>> TableReferences;
  std::unique_ptr<TVFSSQLExpression> WhereCondition;
  std::vector<TVFSSelectListItem> GroupByFields;
  std::unique_ptr<TVFSSQLExpression> HavingCondition;
  bool DerivedConditionsLeft = false;

 private:
  void parse_select_list();
  void parse_from();
  // Reads one FROM item into `target` (or a new reference); false when
  // the current token starts none.
  bool parse_table_reference(std::unique_ptr<TVFSTableReference>& target);
  void parse_joins(TVFSTableReference& reference);
  std::unique_ptr<TVFSSQLExpression> parse_condition(bool resolve_aliases);
  std::int32_t parse_top_number(std::int32_t code);
  std::vector<TVFSSelectListItem> alias_view() const;
  std::unique_ptr<TVFSAO> item_operator(TVFSTableReference& item, TVFSQuery* query, TVFSAO* outer_operator,
                                        TVFSCursor* outer_cursor, bool allow_unapplied);
  // The select list as the operators take it; expressions move from
  // SelectList into it once, and from it into the tree.
  std::vector<TVFSSelectListItem> m_items;
  bool m_items_made = false;
};

// A node of a query expression: a SELECT (leaf) or a set operation.
class TVFSQueryExprNode {
 public:
  TVFSQueryExprNode() = default;
  ~TVFSQueryExprNode();
  TVFSQueryExprNode(const TVFSQueryExprNode&) = delete;
  TVFSQueryExprNode& operator=(const TVFSQueryExprNode&) = delete;

  // This node's content moves into a new left child; this node becomes
  // `operation` over it and `right`.
  void Combine(std::uint8_t operation, std::unique_ptr<TVFSQueryExprNode> right,
               std::unique_ptr<std::vector<ByteString>> columns, bool corresponding, bool all);
  bool AllConditionsApplied();
  bool HasInto();

  enum : std::uint8_t { opLeaf = 0, opUnion = 1, opExcept = 2, opIntersect = 3 };
  std::uint8_t Operation = opLeaf;
  std::unique_ptr<TVFSQueryExprNode> Left, Right;
  bool All = false;
  bool Corresponding = false;
  std::unique_ptr<std::vector<ByteString>> CorrespondingColumns;
  std::unique_ptr<TVFSSQLSelect> Select;
  std::int32_t Depth = 1;  // levels of the tree below and including this node
};

class TVFSSQLUnion : public TVFSSQLCursorCommand {
 public:
  TVFSSQLUnion(TVFSLexer* lexer, TVFSQuery* query);
  ~TVFSSQLUnion() override;

  void Parse() override;
  bool ConditionsApplied() override;
  std::unique_ptr<TVFSAO> BuildOperatorTree(TVFSQuery* query, bool request_live, TVFSAO* outer_operator,
                                            TVFSCursor* outer_cursor, bool allow_unapplied) override;

  std::unique_ptr<TVFSQueryExprNode> Root;

  // A live SELECT of one stored table whose tree stands on nothing but its
  // parameters' types keeps the tree across the query's unprepare, its
  // table parked; the next run of the text with values of the same types
  // takes it up again when the stored table is still the one it was built
  // over, and only the constants read from the parameters change.
  void Execute(TVFSQuery* query, bool compute_read_only, bool request_live, bool* result_read_only,
               TVFSAO* outer_operator, TVFSCursor* outer_cursor) override;
  bool CanRunAgain() const override { return m_parked; }
  void RebindParams() override;
  bool KeepForNextRun() override;
  bool TakeUpAgain(TVFSQuery* query, bool request_live) override;

 private:
  // Whether a tree built for this run could be kept (decided before the
  // build, which takes the parsed expressions over).
  bool keepable(TVFSQuery* query, bool request_live, TVFSAO* outer_operator, TVFSCursor* outer_cursor) const;
  TVFSTable* kept_table() const;
  // The kept table as found after the run, for the tree it was found in:
  // the tree changes only by a build of Execute or a failed take-up, and
  // both let go of it.
  TVFSTable* m_found_table = nullptr;
  const TVFSAO* m_found_root = nullptr;
  bool m_keepable = false;
  bool m_parked = false;
  std::string m_run_index_name;  // the leaf cursor's index after the run
  std::unique_ptr<TVFSQueryExprNode> parse_expression();
  std::unique_ptr<TVFSQueryExprNode> parse_term();
  std::unique_ptr<TVFSQueryExprNode> parse_primary();
  void parse_set_options(bool& all, bool& corresponding, std::unique_ptr<std::vector<ByteString>>& columns);
  std::unique_ptr<TVFSAO> node_tree(TVFSQueryExprNode& node, TVFSQuery* query, bool request_live,
                                    TVFSAO* outer_operator, TVFSCursor* outer_cursor, bool allow_unapplied);
};

// Switches the kept tree of a repeated SELECT on (the default) or off;
// tests compare the two paths.
extern bool g_keep_select_trees;

// The shared-lock step of running a statement: up to `attempts` tries of
// `lock`; after a failed try `unlock` releases what was taken (false:
// 20226 "Cannot unlock table") and the statement waits `pause_ms` on the
// process clock. All tries failed: 20225 "Table is locked".
void LockTablesWithRetries(const std::function<bool()>& lock, const std::function<bool()>& unlock,
                           std::int32_t attempts = 900, std::uint32_t pause_ms = 100);

}  // namespace nelvo::sql
