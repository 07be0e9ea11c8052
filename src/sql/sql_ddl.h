// The statements that make, change and remove tables and indexes, and the
// transaction statements: CREATE TABLE with its column definitions and
// index clauses, ALTER TABLE (ADD, DROP, MODIFY, RENAME), RENAME TABLE,
// DROP TABLE, TRUNCATE TABLE, CREATE INDEX, DROP INDEX, START TRANSACTION,
// COMMIT and ROLLBACK. Each turns its parsed text into one operation of the
// table data set or of the query's connection.
//
// What must stay true:
//  1. Only the attributes a column definition states are carried over
//     (ALTER ... MODIFY changes those and keeps the rest).
//  2. Index names made for unnamed index clauses are C_PK$col..., C_Unique$col...
//     and i$col...; stored databases and callers know them by these names.
//  3. Table maintenance inside a transaction is refused by the table data
//     set; these statements pass its refusal on inside their own error.
//  4. A password of a table clause reaches the connection only: no error
//     text carries it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sqlbase/variant.h"
#include "sql/sql_command.h"

namespace nelvo::sql {

class TVFSDatabase;
class TVFSTable;
class TVFSAdvFieldDef;

// One column definition; each attribute after the name only counts when
// its flag says the statement gave it.
class TSQLFieldDef {
 public:
  ByteString Name;
  bool IfNotExists = false;
  bool HasType = false;
  TVFSAdvancedFieldType AdvancedType = 0;
  bool HasSize = false;
  std::uint32_t Size = 0;
  bool HasRequired = false;
  bool Required = false;
  bool HasIncrement = false;
  std::int64_t Increment = 0;
  bool HasInitialValue = false;
  std::int64_t InitialValue = 0;
  bool HasAutoincMinValue = false;
  std::int64_t AutoincMinValue = 0;
  bool HasAutoincMaxValue = false;
  std::int64_t AutoincMaxValue = 0;
  bool HasCycled = false;
  bool Cycled = false;
  bool HasBlobBlockSize = false;
  std::int32_t BlobBlockSize = 0;
  bool HasBlobCompressionAlgorithm = false;
  std::uint8_t BlobCompressionAlgorithm = 0;
  bool HasBlobCompressionMode = false;
  std::uint8_t BlobCompressionMode = 0;
  bool HasDefault = false;
  TVFSVariant DefaultValue;
  bool HasMinValue = false;
  TVFSVariant MinValue;
  bool HasMaxValue = false;
  TVFSVariant MaxValue;
};

class TSQLFieldDefs {
 public:
  TSQLFieldDef& Add() {
    m_items.push_back(std::make_unique<TSQLFieldDef>());
    return *m_items.back();
  }
  std::int32_t Count() const { return static_cast<std::int32_t>(m_items.size()); }
  TSQLFieldDef& Items(std::int32_t i) const { return *m_items.at(static_cast<std::size_t>(i)); }

 private:
  std::vector<std::unique_ptr<TSQLFieldDef>> m_items;
};

struct TVFSIndexField {
  ByteString FieldName;
  bool Descending = false;
  bool CaseInsensitive = false;
};

struct TVFSIndex {
  ByteString IndexName;
  bool Unique = false;
  bool Primary = false;
  std::vector<TVFSIndexField> Fields;
};

// Fills `target` from `source`: the name, and every attribute the
// statement gave.
void CopyFieldDef(TVFSAdvFieldDef& target, const TSQLFieldDef& source);

class TVFSDDLTableManipulation : public TVFSSQLCommand {
 public:
  using TVFSSQLCommand::TVFSSQLCommand;
  // The end check: no token after the current one (30246).
  void Parse() override;

  void ParseTableClause();
  void ParseColumnDefinitions();
  void CheckEndOfCommand() { TVFSDDLTableManipulation::Parse(); }
  // The table object (and a connection of its own for a table of another
  // database file); with_field_defs fills its creation definitions.
  void CreateTableObject(TVFSQuery* query, bool with_field_defs, std::unique_ptr<TVFSTable>& table,
                         std::unique_ptr<TVFSDatabase>& connection);
  void BuildIndexDefs(TVFSTable& table);

  ByteString Password;
  ByteString DatabaseFileName;
  ByteString TableName;
  ByteString Alias;
  TSQLFieldDefs FieldDefs;
  std::vector<TVFSIndex> Indexes;

 protected:
  // DROP and TRUNCATE: nothing may follow the table clause, an alias
  // included.
  void check_nothing_after_table();

 private:
  void parse_column_definition();
  void parse_field_type(TSQLFieldDef& def);
  void parse_default(TSQLFieldDef& def);
  void parse_table_index(bool primary);
  void parse_index_columns(TVFSIndex& index);
  std::int64_t parse_int64();
  void expect_option_end();
};

class TVFSDDLCreateTable : public TVFSDDLTableManipulation {
 public:
  TVFSDDLCreateTable(TVFSLexer* lexer, TVFSQuery* query);
  void Parse() override;
  void Execute(TVFSQuery* query, bool compute_read_only, bool request_live, bool* result_read_only,
               TVFSAO* outer_operator, TVFSCursor* outer_cursor) override;
  bool IfNotExists = false;
};

class TVFSDDLAlterTable : public TVFSDDLTableManipulation {
 public:
  TVFSDDLAlterTable(TVFSLexer* lexer, TVFSQuery* query, bool parse = true);
  void Parse() override;
  void Execute(TVFSQuery* query, bool compute_read_only, bool request_live, bool* result_read_only,
               TVFSAO* outer_operator, TVFSCursor* outer_cursor) override;
  enum : std::uint8_t { acAdd = 0, acDrop = 1, acModify = 2, acRenameColumn = 3, acRenameTable = 4 };
  std::uint8_t Action = acAdd;
  std::vector<ByteString> DropColumns;
  std::vector<ByteString> OldColumnNames;
  std::vector<ByteString> NewColumnNames;
  ByteString NewTableName;
};

class TVFSDDLRenameTable : public TVFSDDLAlterTable {
 public:
  TVFSDDLRenameTable(TVFSLexer* lexer, TVFSQuery* query);
  void Parse() override;
};

class TVFSDDLDropTable : public TVFSDDLTableManipulation {
 public:
  TVFSDDLDropTable(TVFSLexer* lexer, TVFSQuery* query);
  void Parse() override;
  void Execute(TVFSQuery* query, bool compute_read_only, bool request_live, bool* result_read_only,
               TVFSAO* outer_operator, TVFSCursor* outer_cursor) override;
};

class TVFSDDLTruncateTable : public TVFSDDLTableManipulation {
 public:
  TVFSDDLTruncateTable(TVFSLexer* lexer, TVFSQuery* query);
  void Parse() override;
  void Execute(TVFSQuery* query, bool compute_read_only, bool request_live, bool* result_read_only,
               TVFSAO* outer_operator, TVFSCursor* outer_cursor) override;
};

class TVFSDDLCreateIndex : public TVFSSQLCommand {
 public:
  TVFSDDLCreateIndex(TVFSLexer* lexer, TVFSQuery* query);
  void Parse() override;
  void Execute(TVFSQuery* query, bool compute_read_only, bool request_live, bool* result_read_only,
               TVFSAO* outer_operator, TVFSCursor* outer_cursor) override;
  bool Unique = false;
  ByteString IndexName;
  ByteString DatabaseFileName, TableName, Alias, Password;
  std::vector<TVFSIndexField> Columns;
};

class TVFSDDLDropIndex : public TVFSSQLCommand {
 public:
  TVFSDDLDropIndex(TVFSLexer* lexer, TVFSQuery* query);
  void Parse() override;
  void Execute(TVFSQuery* query, bool compute_read_only, bool request_live, bool* result_read_only,
               TVFSAO* outer_operator, TVFSCursor* outer_cursor) override;
  ByteString IndexName, DatabaseFileName, TableName, Alias, Password;
};

class TVFSSQLStartTransaction : public TVFSSQLCommand {
 public:
  TVFSSQLStartTransaction(TVFSLexer* lexer, TVFSQuery* query);
  void Parse() override;
  void Execute(TVFSQuery* query, bool, bool, bool*, TVFSAO*, TVFSCursor*) override;
};

class TVFSSQLCommit : public TVFSSQLCommand {
 public:
  TVFSSQLCommit(TVFSLexer* lexer, TVFSQuery* query);
  void Parse() override;
  void Execute(TVFSQuery* query, bool, bool, bool*, TVFSAO*, TVFSCursor*) override;
  bool Flush = false;
};

class TVFSSQLRollback : public TVFSSQLCommand {
 public:
  TVFSSQLRollback(TVFSLexer* lexer, TVFSQuery* query);
  void Parse() override;
  void Execute(TVFSQuery* query, bool, bool, bool*, TVFSAO*, TVFSCursor*) override;
};

}  // namespace nelvo::sql
