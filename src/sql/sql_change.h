// The statements that change rows: INSERT (VALUES rows or a SELECT),
// UPDATE and DELETE. UPDATE and DELETE find their rows with an internal
// SELECT over the table (live, with the statement's WHERE clause) and change
// them through a second data set positioned by bookmark. Outside a
// transaction they lock the table and write their changes in one batch of
// the cursor; inside one the transaction covers the changes.
//
// What must stay true:
//  1. Every VALUES row holds as many values as the column list names
//     (20259 while parsing), so no row of the statement is written when one
//     of them does not fit.
//  2. UPDATE computes every new value of a row from the row as it was
//     before the statement changed it (UPDATE t SET a = b, b = a swaps).
//  3. The rows to change are fixed before the first change: a changed row
//     that matches the condition again is not changed twice.
//  4. The lock and retry waits run on the process clock.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "sql/sql_command.h"

namespace nelvo::sql {

class TField;
class TVFSSQLSelect;
class TVFSDatabase;
class TVFSTable;

// Statements that change rows or tables run only for a query (they reach
// its database); without one they raise 30540.
void RequireStatementQuery(const TVFSQuery* query);

// Stores a typed value into a data-set field (nil: 30359; NULL clears).
void AssignValueToField(const TVFSVariant* value, TField& field);

// The table through which INSERT, CREATE INDEX and DROP INDEX reach their
// table: the query's database, or a connection of its own to the named
// database file. Both are freed by the caller (the table first).
void CreateStatementTable(TVFSQuery* query, const ByteString& database_file_name,
                          std::unique_ptr<TVFSDatabase>& connection, std::unique_ptr<TVFSTable>& table,
                          bool in_memory, const ByteString& password, const ByteString& table_name);

class TVFSSQLInsert : public TVFSSQLCommand {
 public:
  TVFSSQLInsert(TVFSLexer* lexer, TVFSQuery* query);
  ~TVFSSQLInsert() override;
  void Parse() override;
  void Execute(TVFSQuery* query, bool compute_read_only, bool request_live, bool* result_read_only,
               TVFSAO* outer_operator, TVFSCursor* outer_cursor) override;
  // VALUES rows whose table clause holds no parameter.
  bool CanRunAgain() const override;
  void RebindParams() override;
  // When every parameter marker of the text is a VALUES cell of its own.
  bool ReadsParamsItself() const override;
  // Every marker of the text is a cell of its own: the cells' markers are
  // checked, and the parameters found stay for the run that follows.
  bool ParamsKeepTheirTypes(TVFSLexer& lexer) override;

  ByteString TableName;
  ByteString DatabaseFileName;
  ByteString Password;
  std::vector<ByteString> ColumnNames;
  std::vector<std::vector<std::unique_ptr<TVFSSQLExpression>>> ValueRows;
  std::unique_ptr<TVFSSQLSelect> Select;

 private:
  void parse_rows();
  void insert_selected(TVFSQuery* query, TVFSTable& target, bool compute_read_only, bool* result_read_only);
  // `checked`: ParamsKeepTheirTypes found the marker cells' parameters for
  // this run.
  void insert_rows(TVFSTable& target, bool kept, bool checked);
  // The table of the last run, parked (see TVFSTable::Park) when the
  // statement can run again; the next run takes it up instead of opening
  // the table, or opens it the usual way when that fails.
  std::unique_ptr<TVFSTable> take_kept_table(TVFSQuery* query);
  bool m_clause_from_params = false;  // the table clause read a parameter's value
  std::unique_ptr<TVFSTable> m_kept_table;
  // Per VALUES cell: the parameter marker the cell is made of and nothing
  // else (its value goes from the parameter straight into the field), else
  // a token of type tktNone.
  std::vector<std::vector<TToken>> m_markers;
  bool m_every_param_a_cell = false;  // every marker of the text is such a cell
  bool m_every_cell_a_marker = false;  // and every cell such a marker
  // The parameter of each marker cell (row by row, cell by cell) as
  // ParamsKeepTheirTypes found it, for the run right after it only.
  std::vector<const TVFSSQLParam*> m_checked;
  bool m_checked_for_run = false;
  const TVFSSQLParams* m_checked_list = nullptr;  // the list they are of
  std::uint64_t m_checked_changes = 0;            // and its count of changes then
  mutable std::int8_t m_can_run_again = -1;  // CanRunAgain once known
  // The fields of the column list in the table of the last run; taken again
  // only with that same table taken up unchanged.
  std::vector<TField*> m_named;
  const TVFSTable* m_named_table = nullptr;
};

// Whether INSERT ... VALUES takes the short way (on by default; tests turn
// it off to compare with the general one): a cell that is one parameter
// marker goes from the parameter straight into its field, the field list
// stays with the kept table, and a posted row is not read back.
// Statements run on whichever thread uses a database, so both switches are
// atomics; a statement reads each once per step (relaxed: they order
// nothing else, and a switch is only turned while no statement runs).
extern std::atomic<bool> g_insert_fast_path;

// Whether statements that can run again keep their table parked between
// runs (on by default; tests turn it off to compare with a fresh open).
extern std::atomic<bool> g_keep_statement_tables;

class TVFSSQLUpdate : public TVFSSQLCommand {
 public:
  TVFSSQLUpdate(TVFSLexer* lexer, TVFSQuery* query);
  ~TVFSSQLUpdate() override;
  void Parse() override;
  void Execute(TVFSQuery* query, bool compute_read_only, bool request_live, bool* result_read_only,
               TVFSAO* outer_operator, TVFSCursor* outer_cursor) override;

  ByteString DatabaseFileName;
  ByteString TableName;
  ByteString Password;
  std::vector<ByteString> ColumnNames;
  std::vector<std::unique_ptr<TVFSSQLExpression>> ValueExpressions;
  bool RowValueForm = false;
  std::unique_ptr<TVFSSQLExpression> RowValue;
  // The lexer goes after the SELECT that reads it.
  std::unique_ptr<TVFSLexer> SelectLexer;
  std::unique_ptr<TVFSSQLSelect> Select;
  ByteString Alias;

 private:
  void parse_column();
};

class TVFSSQLDelete : public TVFSSQLCommand {
 public:
  TVFSSQLDelete(TVFSLexer* lexer, TVFSQuery* query);
  ~TVFSSQLDelete() override;
  void Parse() override;
  void Execute(TVFSQuery* query, bool compute_read_only, bool request_live, bool* result_read_only,
               TVFSAO* outer_operator, TVFSCursor* outer_cursor) override;

  std::unique_ptr<TVFSLexer> SelectLexer;
  std::unique_ptr<TVFSSQLSelect> Select;
};

// The statement object of a kind that this layer builds; nil for a query
// expression (the processor makes those itself).
std::unique_ptr<TVFSSQLCommand> MakeBuiltInStatement(TVFSStatementKind kind, TVFSLexer* lexer, TVFSQuery* query);

}  // namespace nelvo::sql
