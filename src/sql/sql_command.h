// The SQL processor and the statement base: TVFSSQLProcessor splits a text
// into commands, picks each command's statement class by its first words,
// lets the statement parse itself, runs it and adds up the rows it touched;
// TVFSSQLCommand gives every statement the token cursor and the parsing
// steps several statements share.
//
// What must stay true:
//  1. The processor holds at most one statement: the one being parsed or
//     run, and after a run the last one, whose operator tree holds the
//     result cursor the query reads. A new run frees it first.
//  2. The lexer splits the whole text before any command runs: a lexical
//     error anywhere stops the run with nothing done; after that each
//     command is parsed and run before the next one is parsed, and a
//     failing command leaves the earlier ones done.
//  3. Parameter values reach statements only through tokens: a value is
//     never read back as SQL text.
//  4. A run with new parameter values skips parsing only when the text is
//     one command whose statement says it can run again and every value
//     has the type and NULL state it had when the statement was parsed;
//     then the statement's result equals that of a fresh parse. Any other
//     run parses again.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sqlbase/cursor.h"
#include "sql/expression.h"
#include "sql/lexer.h"
#include "sql/sql_params.h"

namespace nelvo::sql {

class TVFSQuery;
class TVFSDataSet;

// Token-type sets, one bit per token type.
using TTokenTypeSet = std::uint32_t;
constexpr TTokenTypeSet TokenBit(TTokenType t) { return TTokenTypeSet{1} << t; }
inline constexpr TTokenTypeSet kNameTokens = TokenBit(tktString) | TokenBit(tktQuotedString) |
                                             TokenBit(tktBracketedString);
inline constexpr TTokenTypeSet kNameOrWordTokens = kNameTokens | TokenBit(tktReservedWord);
inline constexpr TTokenTypeSet kTableNameTokens = kNameOrWordTokens | TokenBit(tktParameter);
inline constexpr TTokenTypeSet kQuotedNameTokens = kNameTokens | TokenBit(tktParameter);
inline constexpr TTokenTypeSet kPasswordTokens = TokenBit(tktQuotedString) | TokenBit(tktParameter);
inline constexpr TTokenTypeSet kReservedWordTokens = TokenBit(tktReservedWord);

// Messages the SQL parsers share (with the line and column of the token).
inline constexpr const char* kUnexpectedEnd = "Unexpected end of SQL command found at line %d, column %d";
inline constexpr const char* kTokenExpected = "Token '%s' expected, but '%s' found at line %d, column %d";

// The name text of a token: a parameter's value read as 8-bit text, every
// other token's own text.
WideString TokenNameText(const TToken& token);
ByteString TokenNameBytes(const TToken& token);
// The reserved-word id of `word` (upper case), looked up once per word.
std::int16_t StatementWord(const char* word);

class TVFSSQLCommand {
 public:
  // Stores both; subclasses parse at the end of their own constructor.
  TVFSSQLCommand(TVFSLexer* lexer, TVFSQuery* query);
  virtual ~TVFSSQLCommand() = default;
  TVFSSQLCommand(const TVFSSQLCommand&) = delete;
  TVFSSQLCommand& operator=(const TVFSSQLCommand&) = delete;

  // --- virtual operations, in slot order ----------------------------------------------------
  virtual void Parse() = 0;
  // outer_operator and outer_cursor are nil for a statement and the
  // enclosing query's for a subquery.
  virtual void Execute(TVFSQuery* query, bool compute_read_only, bool request_live, bool* result_read_only,
                       TVFSAO* outer_operator, TVFSCursor* outer_cursor) = 0;
  virtual TVFSCursor* GetResultCursor() { return nullptr; }
  virtual TVFSDataSet* GetResultDataSet() { return nullptr; }
  // Whether the parsed statement can run again once its parameter markers
  // hold new values of the same types: nothing of it depends on a value
  // beyond its type, and a run leaves it as the parse made it.
  virtual bool CanRunAgain() const { return false; }
  // Copies the markers' new values into the constants read from them.
  virtual void RebindParams() {}
  // A statement that can run again and reads every parameter marker's value
  // straight from the parameters at each run (the markers' own copies are
  // then left as they are).
  virtual bool ReadsParamsItself() const { return false; }
  // For a statement that reads its parameters itself: what the lexer's
  // ParamsKeepTheirTypes answers (and does), which a statement that knows
  // where its markers are may answer more cheaply.
  virtual bool ParamsKeepTheirTypes(TVFSLexer& lexer) { return lexer.ParamsKeepTheirTypes(); }
  // When the query unprepares: whether the statement stays for a run of the
  // same text (false: it is freed). A statement kept holds no lock, no open
  // table and no database.
  virtual bool KeepForNextRun() { return false; }
  // Before a kept statement runs again unparsed: false when what it kept
  // no longer fits (it is freed and the text parsed again).
  virtual bool TakeUpAgain(TVFSQuery* /*query*/, bool /*request_live*/) { return true; }

  // --- parsing steps ----------------------------------------------------------------------------
  bool ReadCurrentToken();
  bool ReadNextToken();
  // Advances; 30161 at the end of the command; `code` with `message`
  // (token text, line, column) when the new token is not in `types`
  // (an empty set takes any token).
  void ExpectNextToken(TTokenTypeSet types, std::int32_t code, const char* message);
  void ParseTableName(ByteString& database_file_name, ByteString& table_name, bool& in_memory,
                      ByteString& password, ByteString& alias);
  bool ParseAlias(ByteString& alias);
  void ParseColumnNameList(std::vector<ByteString>& names);
  // Plain field references separated by commas: (table, field) pairs.
  void ParseFieldList(std::vector<TVFSSelectListItem>& fields);

  bool IsWord(const char* word) const;
  bool IsWord(std::int16_t id) const { return CurrentToken.TokenType == tktReservedWord && CurrentToken.ReservedWord == id; }
  bool AtEnd() const { return m_at_end; }
  [[noreturn]] void RaiseToken(std::int32_t code, const char* message) const;
  [[noreturn]] void RaiseTokenExpected(std::int32_t code, const char* expected) const;

  TVFSLexer* Lexer;
  TToken CurrentToken;
  TVFSQuery* Query;
  std::int32_t RowsAffected = 0;
  bool InMemory = false;

 protected:
  bool m_at_end = false;  // the last read found no token
};

// What starts a statement.
enum class TVFSStatementKind : std::uint8_t {
  QueryExpression, Insert, Update, Delete, CreateTable, CreateIndex, DropTable, DropIndex, AlterTable,
  RenameTable, TruncateTable, StartTransaction, Commit, Rollback,
};

// Statement classes that live with their own code register here; a kind
// without a class raises 30540 when a text uses it.
using TVFSStatementFactory = std::function<std::unique_ptr<TVFSSQLCommand>(TVFSLexer*, TVFSQuery*)>;
void RegisterStatementClass(TVFSStatementKind kind, TVFSStatementFactory factory);

class TVFSSQLProcessor {
 public:
  explicit TVFSSQLProcessor(TVFSQuery* query);
  virtual ~TVFSSQLProcessor();
  TVFSSQLProcessor(const TVFSSQLProcessor&) = delete;
  TVFSSQLProcessor& operator=(const TVFSSQLProcessor&) = delete;

  void SetSQL(const WideString& text) { SQLText = text; }
  // Runs every command; the last command's result cursor before its first
  // record, or nil.
  TVFSCursor* ExecuteWithResult();
  void Execute() { ExecuteWithResult(); }
  // The statement held (the last one run), nil when none.
  TVFSSQLCommand* Command() const { return m_command.get(); }
  // Frees the statement held (its tree, its tables); the split text stays
  // for a later run of the same text.
  void DropStatement() { m_command.reset(); }
  // As DropStatement, except that a statement that can run again may stay
  // (see TVFSSQLCommand::KeepForNextRun).
  void ParkStatement() {
    if (m_command && !m_command->KeepForNextRun()) m_command.reset();
  }

  TVFSQuery* Query;
  bool ResultReadOnly = false;
  bool RequestLive = false;
  bool InMemory = false;
  std::int64_t RowsAffected = 0;
  std::unique_ptr<TVFSLexer> Lexer;
  WideString SQLText;
  TVFSSQLParams Params;

 private:
  // Dispatch: the statement object for the lexer's current command.
  void ParseStatement();
  std::unique_ptr<TVFSSQLCommand> m_command;
  WideString m_lexed_text;  // the text Lexer split
};

// The processor the query data set makes.
class TVFSLocalSQLProcessor : public TVFSSQLProcessor {
 public:
  using TVFSSQLProcessor::TVFSSQLProcessor;
};

}  // namespace nelvo::sql
