/*
 * Turns an SQL text into statement objects and runs them, and supplies the token-reading steps
 * those objects parse with. ExecuteWithResult either reuses the statement it holds or has the
 * lexer split the text, then takes each command through ParseStatement and Execute and sums the
 * rows. ParseStatement looks at the first word or two, leaves the lexer where the chosen class
 * starts reading, and builds it from a registered factory or the built-in maker. The statement and
 * the processor share one lexer, so a statement has to be freed before its lexer is replaced. The
 * parsing helpers keep CurrentToken and m_at_end in step with that lexer and stop on the first
 * token they do not take.
 */
#include "sql/sql_command.h"

#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <string_view>

#include "sqlbase/excepts.h"
#include "sql/sql_change.h"
#include "sql/sql_select.h"

namespace nelvo::sql {

namespace {

// A function-local static is built on first use, so a class can register from another file's
// static initializer whatever the initialization order. Access it only while holding
// factories_lock().
std::map<TVFSStatementKind, TVFSStatementFactory>& factories() {
  static std::map<TVFSStatementKind, TVFSStatementFactory> map;
  return map;
}
std::mutex& factories_lock() {
  static std::mutex m;
  return m;
}

const char* kind_name(TVFSStatementKind kind) {
  switch (kind) {
    case TVFSStatementKind::QueryExpression: return "SELECT";
    case TVFSStatementKind::Insert: return "INSERT";
    case TVFSStatementKind::Update: return "UPDATE";
    case TVFSStatementKind::Delete: return "DELETE";
    case TVFSStatementKind::CreateTable: return "CREATE TABLE";
    case TVFSStatementKind::CreateIndex: return "CREATE INDEX";
    case TVFSStatementKind::DropTable: return "DROP TABLE";
    case TVFSStatementKind::DropIndex: return "DROP INDEX";
    case TVFSStatementKind::AlterTable: return "ALTER TABLE";
    case TVFSStatementKind::RenameTable: return "RENAME TABLE";
    case TVFSStatementKind::TruncateTable: return "TRUNCATE TABLE";
    case TVFSStatementKind::StartTransaction: return "START TRANSACTION";
    case TVFSStatementKind::Commit: return "COMMIT";
    case TVFSStatementKind::Rollback: return "ROLLBACK";
  }
  return "?";
}

// Equal texts, compared as bytes (the 16-bit character compare of the
// string type goes one character at a time).
bool same_text(const WideString& a, const WideString& b) {
  // The sizes are compared first, so memcmp never reads past the shorter text.
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(char16_t)) == 0;
}

}  // namespace

// A parameter without a value, or with NULL, gives an empty name instead of an error.
WideString TokenNameText(const TToken& token) {
  if (token.TokenType == tktParameter) {
    if (!token.ParamValue || token.ParamValue->IsNull()) return {};
    return ansi_to_wide(token.ParamValue->GetAsString());
  }
  return token.Text;
}

ByteString TokenNameBytes(const TToken& token) { return wide_to_ansi(TokenNameText(token)); }

// Callers treat a negative result as "not a reserved word" and test for it before comparing ids.
std::int16_t StatementWord(const char* word) {
  const std::string_view w(word);
  return static_cast<std::int16_t>(FindReservedWord(ansi_to_wide(w)));
}

// An empty factory removes the registration, after which ParseStatement falls back to the built-in
// statement for that kind. A second registration of a kind replaces the first.
void RegisterStatementClass(TVFSStatementKind kind, TVFSStatementFactory factory) {
  std::lock_guard<std::mutex> lock(factories_lock());
  if (factory)
    factories()[kind] = std::move(factory);
  else
    factories().erase(kind);
}

// --- TVFSSQLCommand ---------------------------------------------------------------------------------

TVFSSQLCommand::TVFSSQLCommand(TVFSLexer* lexer, TVFSQuery* query) : Lexer(lexer), Query(query) {}

// Reads the token the lexer stands on without advancing. It is needed after something else, such
// as an expression parser, has moved the shared lexer and left CurrentToken behind.
bool TVFSSQLCommand::ReadCurrentToken() {
  m_at_end = !Lexer->GetCurrentToken(CurrentToken);
  return !m_at_end;
}

bool TVFSSQLCommand::ReadNextToken() {
  // Copied straight in: a token that is found replaces the current one as a
  // whole; past the end only the fields below change (the lexer clears the
  // type and the text), the place stays.
  const bool found = Lexer->GetNextToken(CurrentToken);
  if (!found) {
    // Past the end: no token, at the place of the last one.
    CurrentToken.TokenType = tktNone;
    // One past the last valid id, so no comparison with a real word's id can match.
    CurrentToken.ReservedWord = kReservedWordCount;
    CurrentToken.Text.clear();
    CurrentToken.ParamValue.reset();
  }
  m_at_end = !found;
  return found;
}

// The place is saved before advancing, so an error at the end of the command points at the last
// token that was there. On success the new token is current and still has to be consumed by the
// caller.
void TVFSSQLCommand::ExpectNextToken(TTokenTypeSet types, std::int32_t code, const char* message) {
  const std::int32_t line = CurrentToken.Line, column = CurrentToken.Column;
  if (!ReadNextToken()) RaiseFmt(30161, kUnexpectedEnd, line, column);
  if (types != 0 && (types & TokenBit(static_cast<TTokenType>(CurrentToken.TokenType))) == 0)
    RaiseToken(code, message);
}

// The message must hold %s, %d and %d in that order, for the token text, line and column.
void TVFSSQLCommand::RaiseToken(std::int32_t code, const char* message) const {
  RaiseFmt(code, message, TokenNameBytes(CurrentToken), CurrentToken.Line, CurrentToken.Column);
}

void TVFSSQLCommand::RaiseTokenExpected(std::int32_t code, const char* expected) const {
  RaiseFmt(code, kTokenExpected, expected, TokenNameBytes(CurrentToken), CurrentToken.Line, CurrentToken.Column);
}

bool TVFSSQLCommand::IsWord(const char* word) const {
  if (CurrentToken.TokenType != tktReservedWord) return false;  // no word: nothing to look up
  const std::int16_t current = CurrentToken.ReservedWord;
  if (current >= 0 && current < kReservedWordCount) {
    // The word's id is the current one exactly when the word, its ASCII
    // letters upper-cased, is the current id's text: the table holds each
    // text once, in upper-case ASCII, so no lookup is needed (a byte past
    // ASCII never matches, as it never names a word).
    const char* text = SQLReservedWords[current];
    // Both texts must end together: "IN" against INSERT matches two letters, then fails because
    // the table text goes on with S.
    std::size_t i = 0;
    for (; word[i] && text[i]; ++i) {
      char c = word[i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
      if (c != text[i]) return false;
    }
    return !word[i] && !text[i];
  }
  // The current id lies outside the word table, so there is no text to compare and the word is
  // looked up instead. The test for a negative id keeps an unknown word from matching a token that
  // carries the same negative id.
  const std::int16_t id = StatementWord(word);
  return id >= 0 && IsWord(id);
}

// Reads [MEMORY] name [. name] [alias] [PASSWORD "..."], starting at the current token and ending
// on the first token after the clause. The outputs are reset here, so nothing from an earlier call
// remains in them.
void TVFSSQLCommand::ParseTableName(ByteString& database_file_name, ByteString& table_name, bool& in_memory,
                                    ByteString& password, ByteString& alias) {
  database_file_name.clear();
  password.clear();
  in_memory = false;
  if (m_at_end || (kTableNameTokens & TokenBit(static_cast<TTokenType>(CurrentToken.TokenType))) == 0)
    RaiseToken(30230, "Table name expected, but '%s' found at line %d, column %d");
  if (IsWord("MEMORY")) {
    in_memory = true;
    ExpectNextToken(kTableNameTokens, 30231, "Table name expected, but '%s' found at line %d, column %d");
  }
  table_name = TokenNameBytes(CurrentToken);
  ReadNextToken();
  // Only the dot tells what the first name was: in db.t, db is first stored as the table and then
  // moved to the database file name, and t becomes the table.
  if (!m_at_end && CurrentToken.TokenType == tktDot) {
    database_file_name = table_name;
    ReadNextToken();
    table_name = TokenNameBytes(CurrentToken);
    ReadNextToken();
  }
  // Without AS, ParseAlias takes no reserved word, so a PASSWORD that follows the table name is
  // left for the test below. It leaves the output untouched when it finds no alias, hence the
  // clear.
  if (!ParseAlias(alias)) alias.clear();
  if (!m_at_end && IsWord("PASSWORD")) {
    ExpectNextToken(kPasswordTokens, 30238,
                    "Quoted password expected (for PASSWORD \"passwordData\"), but '%s' found at line %d, column %d");
    password = TokenNameBytes(CurrentToken);
    ReadNextToken();
  }
}

// Returns false with the cursor unmoved when no alias follows. After AS a name is required, and
// anything else raises 30177.
bool TVFSSQLCommand::ParseAlias(ByteString& alias) {
  if (m_at_end) return false;
  if (IsWord(rw::As)) {
    ExpectNextToken(kQuotedNameTokens, 30177, "Field pseudonym expected, but '%s' found at line %d, column %d");
    alias = TokenNameBytes(CurrentToken);
    ReadNextToken();
    return true;
  }
  // Without AS a double-quoted name is not taken as an alias, though it is after AS; plain and
  // bracketed names and parameters are taken either way.
  const auto type = CurrentToken.TokenType;
  if (type == tktString || type == tktBracketedString || type == tktParameter) {
    alias = TokenNameBytes(CurrentToken);
    ReadNextToken();
    return true;
  }
  return false;
}

// Appends to `names` without clearing it and without looking for duplicates. Parameters are not
// accepted as column names, which is why the token's own text is used directly.
void TVFSSQLCommand::ParseColumnNameList(std::vector<ByteString>& names) {
  if (m_at_end || (kNameTokens & TokenBit(static_cast<TTokenType>(CurrentToken.TokenType))) == 0)
    RaiseToken(10408, "Field name expected, but expression '%s...' found at line %d, column %d");
  names.push_back(wide_to_ansi(CurrentToken.Text));
  ReadNextToken();
  while (!m_at_end && CurrentToken.TokenType == tktComma) {
    ExpectNextToken(kNameTokens, 10406, "Unexpected token '%s' found at line %d, column %d");
    names.push_back(wide_to_ansi(CurrentToken.Text));
    ReadNextToken();
  }
}

// Parses each item as a full value expression and then requires it to be a plain field reference,
// so a + 1 raises 10409. The lexer must stand on CurrentToken when this is called.
void TVFSSQLCommand::ParseFieldList(std::vector<TVFSSelectListItem>& fields) {
  while (true) {
    // Kept for the error message, which names the token where the expression began.
    const TToken start = CurrentToken;
    TVFSSQLExpression e;
    e.ParseValueExpression(Query, *Lexer);
    if (e.IsEmpty() || !e.IsFieldReference())
      RaiseFmt(10409, "Field name expected, but expression '%s...' found at line %d, column %d",
               TokenNameBytes(start), start.Line, start.Column);
    TVFSSelectListItem item;
    e.GetFieldName(item.TableName, item.FieldName);
    fields.push_back(std::move(item));
    // The expression parser moved the lexer but not CurrentToken, so it is read again before
    // looking for a comma.
    ReadCurrentToken();
    if (m_at_end || CurrentToken.TokenType != tktComma) return;
    ExpectNextToken(kNameOrWordTokens, 10410, "Unexpected token '%s' found at line %d, column %d");
  }
}

// --- TVFSSQLProcessor -------------------------------------------------------------------------------

TVFSSQLProcessor::TVFSSQLProcessor(TVFSQuery* query) : Query(query) {}

TVFSSQLProcessor::~TVFSSQLProcessor() {
  // The statement reads the lexer while it is freed (its tree, its
  // subqueries): it goes first.
  m_command.reset();
  Lexer.reset();
}

// Tries the held statement first and parses only when reuse is refused. The one-command condition
// matters because only the last statement of a text is held, so earlier commands would have
// nothing to run again.
TVFSCursor* TVFSSQLProcessor::ExecuteWithResult() {
  RowsAffected = 0;
  // The statement of the last run runs again unparsed when its values can
  // simply be replaced (invariant 4).
  bool again = m_command && Lexer && same_text(m_lexed_text, SQLText) && Lexer->CommandCount == 1 &&
               m_command->CanRunAgain();
  if (again) {
    try {
      // A statement that reads its parameters itself only has their types checked; for any other
      // the lexer puts the new values into its tokens, and RebindParams below copies them into the
      // statement.
      again = m_command->ReadsParamsItself() ? m_command->ParamsKeepTheirTypes(*Lexer) : Lexer->RebindParamsInPlace();
    } catch (...) {
      // A failure midway may leave values partly replaced, so the statement is dropped and the
      // next run parses again.
      m_command.reset();
      throw;
    }
    if (again) again = m_command->TakeUpAgain(Query, RequestLive);
  }
  if (!again) {
    m_command.reset();
    // The text is split once per processor: a run with new parameter values
    // only gives the markers their values again.
    if (Lexer && same_text(m_lexed_text, SQLText)) {
      Lexer->RebindParams();
    } else {
      // m_lexed_text is set only after the new lexer exists. If splitting throws, Lexer is null
      // and the old text cannot be mistaken for one already split.
      Lexer.reset();
      Lexer = std::make_unique<TVFSLexer>(SQLText, false, &Params);
      m_lexed_text = SQLText;
    }
  }
  if (Lexer->CommandCount == 0) Raise(30145, "Blank SQL command");
  while (Lexer->NextCommand()) {
    if (again)
      m_command->RebindParams();
    else
      ParseStatement();
    m_command->Execute(Query, true, RequestLive, &ResultReadOnly, nullptr, nullptr);
    const std::int64_t rows = m_command->RowsAffected;
    // Tested before adding, since signed overflow is undefined. With a total of max - 2 and 3 more
    // rows, max - 3 is below the total, so 30542 is raised; the subtraction itself cannot overflow
    // because its sign is checked first.
    if ((rows > 0 && RowsAffected > std::numeric_limits<std::int64_t>::max() - rows) ||
        (rows < 0 && RowsAffected < std::numeric_limits<std::int64_t>::min() - rows))
      Raise(30542, "Count of affected rows overflows");
    RowsAffected += rows;
  }
  if (!m_command) return nullptr;
  TVFSCursor* cursor = m_command->GetResultCursor();
  if (cursor) cursor->First();
  return cursor;
}

// Picks the statement class from the leading words and builds it, replacing the held one.
// Statement classes depend on where this leaves the lexer: on the first word for most kinds, on
// the second after CREATE, DROP or ALTER.
void TVFSSQLProcessor::ParseStatement() {
  if (Lexer->CommandCount == 0) Raise(30145, "Blank SQL command");
  m_command.reset();
  TToken first;
  if (!Lexer->GetCurrentToken(first)) Raise(30146, "Blank SQL command");
  // Marked noreturn so that the statement kind below is seen as set on every
  // path that goes on.
  auto raise_first = [&] [[noreturn]] (std::int32_t code) {
    RaiseFmt(code, "SQL token expected, but '%s' found at line %d, column %d", TokenNameBytes(first), first.Line,
             first.Column);
  };
  auto word = [](const TToken& t, const char* w) {
    const std::int16_t id = StatementWord(w);
    return id >= 0 && t.TokenType == tktReservedWord && t.ReservedWord == id;
  };
  TVFSStatementKind kind;
  if (first.TokenType == tktLeftParenthesis) {
    kind = TVFSStatementKind::QueryExpression;
  } else if (first.TokenType != tktReservedWord) {
    raise_first(30154);
  } else if (word(first, "SELECT")) {
    kind = TVFSStatementKind::QueryExpression;
  } else if (word(first, "INSERT")) {
    kind = TVFSStatementKind::Insert;
  } else if (word(first, "UPDATE")) {
    kind = TVFSStatementKind::Update;
  } else if (word(first, "DELETE")) {
    kind = TVFSStatementKind::Delete;
  } else if (word(first, "TRUNCATE")) {
    kind = TVFSStatementKind::TruncateTable;
  } else if (word(first, "START")) {
    kind = TVFSStatementKind::StartTransaction;
  } else if (word(first, "COMMIT")) {
    kind = TVFSStatementKind::Commit;
  } else if (word(first, "ROLLBACK")) {
    kind = TVFSStatementKind::Rollback;
  } else if (word(first, "CREATE") || word(first, "DROP") || word(first, "ALTER")) {
    const bool create = word(first, "CREATE"), drop = word(first, "DROP");
    TToken second;
    if (!Lexer->GetNextToken(second))
      RaiseFmt(create ? 30148 : drop ? 30150 : 30152, kUnexpectedEnd, first.Line, first.Column);
    if (word(second, "TABLE")) {
      kind = create ? TVFSStatementKind::CreateTable
                    : drop ? TVFSStatementKind::DropTable : TVFSStatementKind::AlterTable;
    } else if (create && (word(second, "UNIQUE") || word(second, "INDEX"))) {
      // CREATE UNIQUE is taken as an index here; the lexer stays on UNIQUE, so the index statement
      // reads it itself.
      kind = TVFSStatementKind::CreateIndex;
    } else if (drop && word(second, "INDEX")) {
      kind = TVFSStatementKind::DropIndex;
    } else {
      RaiseFmt(create ? 30147 : drop ? 30149 : 30151,
               "Object type keyword expected, but '%s' found at line %d, column %d", TokenNameBytes(second),
               second.Line, second.Column);
    }
  } else if (word(first, "RENAME")) {
    TToken second;
    if (!Lexer->GetNextToken(second)) RaiseFmt(30353, kUnexpectedEnd, first.Line, first.Column);
    // TABLE is optional: RENAME TABLE a and RENAME a both leave the lexer on a.
    if (word(second, "TABLE")) Lexer->GetNextToken(second);
    kind = TVFSStatementKind::RenameTable;
  } else {
    raise_first(30153);
  }

  // Query expressions never consult the registered factories. The object parses while it is
  // constructed, so a token still unread afterwards, as in SELECT a FROM t ), is an error.
  if (kind == TVFSStatementKind::QueryExpression) {
    m_command = std::make_unique<TVFSSQLUnion>(Lexer.get(), Query);
    TToken left;
    if (Lexer->GetCurrentToken(left))
      RaiseFmt(20260, "End of SQL command expected, but '%s' found at line %d, column %d", TokenNameBytes(left),
               left.Line, left.Column);
    return;
  }
  TVFSStatementFactory factory;
  {
    // The factory is copied under the lock and called after it is released, so building a
    // statement does not block other threads and may itself register a class.
    std::lock_guard<std::mutex> lock(factories_lock());
    auto it = factories().find(kind);
    if (it != factories().end()) factory = it->second;
  }
  // A registered class takes precedence over the built-in one; 30540 is raised only when neither
  // exists.
  if (!factory) {
    m_command = MakeBuiltInStatement(kind, Lexer.get(), Query);
    if (m_command) return;
  }
  if (!factory)
    RaiseFmt(30540, "Statement %s is not available at line %d, column %d", kind_name(kind), first.Line,
             first.Column);
  m_command = factory(Lexer.get(), Query);
}

}  // namespace nelvo::sql
