/*
 * Runs the three statements that change rows: each constructor parses the statement from the
 * lexer's tokens, and Execute opens a table and writes to it. UPDATE and DELETE rewrite themselves
 * as an internal SELECT over a lexer of their own, collect the record ids it finds, and only then
 * change those rows through a second, separately opened table. INSERT writes the rows of its
 * VALUES list or those of a SELECT, and may park its table so that the next run of the same parsed
 * statement takes it up again. Outside a transaction, UPDATE, DELETE and INSERT from a SELECT take
 * table locks and write as one batch; inside one they write directly. A parameter check made by
 * ParamsKeepTheirTypes serves just the next INSERT run, which uses it up.
 */
#include "sql/sql_change.h"

#include <cstring>
#include <utility>

#include "core/clock.h"
#include "sqlbase/excepts.h"
#include "sql/database.h"
#include "sql/expression_nodes.h"
#include "sql/query.h"
#include "sql/sql_ddl.h"
#include "sql/sql_select.h"
#include "sql/table.h"

namespace nelvo::sql {

namespace {

constexpr const char* kTableNameExpected = "Table name expected, but '%s' found at line %d, column %d";
// The first number is how many values are wanted, the second how many were given. Checks made at
// run time have no token at hand and pass 0 for line and column.
constexpr const char* kCountMismatch =
    "Number of field names does not equal the number of field values: %d <> %d. Found at line %d, column %d";

// Table locks of the statements outside a transaction.
constexpr std::int32_t kWriteLockMode = 4;
// Tried once, after mode 4 is held. Failing to get it is no error; the result only tells the
// release what to give back.
constexpr std::int32_t kCommitLockMode = 3;
// The last try raises without a pause, so a table that stays locked costs 1124 pauses of 80 ms,
// about 90 seconds, before the error.
constexpr std::int32_t kLockTries = 1125;
constexpr std::uint32_t kLockPauseMs = 80;
// Counts whole runs of the UPDATE batch. Fifteen failures have 14 pauses of 100 ms between them,
// 1.4 seconds besides any waiting for locks.
constexpr std::int32_t kUpdateAttempts = 15;
constexpr std::uint32_t kUpdateRetryPauseMs = 100;

// Makes a token that never stood in the text. Its line and column stay at the TToken defaults
// unless the caller fills them in, as DELETE does.
TToken made_token(std::uint8_t type, const char* text, std::int16_t word = kReservedWordCount) {
  TToken t;
  t.TokenType = type;
  t.ReservedWord = word;
  t.Text = ansi_to_wide(std::string_view(text));
  return t;
}

TToken word_token(const char* word) { return made_token(tktReservedWord, word, StatementWord(word)); }

// Carries a name or password over as one token, whatever characters it holds, so it is not split a
// second time.
TToken text_token(std::uint8_t type, const ByteString& text) {
  TToken t;
  t.TokenType = type;
  t.Text = ansi_to_wide(text);
  return t;
}

// A missing cursor, or a cursor without a session, counts as outside a transaction.
bool in_transaction(TVFSCursor* cursor) { return cursor && cursor->Session && cursor->Session->InTransaction; }
bool in_transaction(TVFSTable& table) {
  return in_transaction(table.Cursor) || (table.Database && table.Database->InTransaction());
}

// Runs the statement's internal SELECT for writing and hands back the record
// ids of its rows, read before anything changes.
std::vector<TVFSRecordID> selected_rows(TVFSSQLSelect& select, TVFSQuery* query, bool compute_read_only,
                                        bool* result_read_only) {
  // The third argument asks for a live result, where INSERT passes false: the positions gathered
  // below are later used as bookmarks in the stored table.
  select.Execute(query, compute_read_only, true, result_read_only, nullptr, nullptr);
  std::vector<TVFSRecordID> ids;
  TVFSResultTable* rt = select.ResultTable();
  // Without a result table there are no ids, and the statement then changes nothing.
  if (!rt) return ids;
  // All ids are gathered first because a change may move a row within the order being read or out
  // of the WHERE condition; walking and changing at once could skip rows or meet them twice.
  for (rt->First(); !rt->Eof(); rt->Next()) ids.push_back(rt->Position());
  return ids;
}

// The stored table the internal SELECT read, opened again for writing.
std::unique_ptr<TVFSTable> target_of(TVFSSQLSelect& select, TVFSQuery* query, const ByteString& table_name,
                                     bool in_memory) {
  TVFSResultTable* rt = select.ResultTable();
  auto target = std::make_unique<TVFSTable>();
  target->SetSessionName(query ? query->SessionName() : std::string());
  // The data set the SELECT really read decides database and in-memory state; the query's own
  // settings serve only when there is none.
  const TVFSDataSet* source = rt ? rt->DataSet.get() : nullptr;
  if (source) {
    target->SetDatabaseName(source->DatabaseName());
    target->SetInMemory(source->InMemory());
  } else {
    target->SetDatabaseName(query ? query->DatabaseName() : std::string());
    target->SetInMemory(in_memory || (query && query->InMemory()));
  }
  // The name reported by the result wins over the parsed one. DELETE depends on this, as its parse
  // records no table name.
  target->SetTableName(rt && !rt->TableName.empty() ? rt->TableName : table_name);
  target->Open();
  return target;
}

// Write lock of a statement outside a transaction: mode 4 with retries,
// the table data unlocked while waiting; then mode 3 tried once. True when
// mode 3 was taken.
bool lock_for_writing(TVFSCursor& lock_cursor, TVFSCursor* data_cursor, std::int32_t code) {
  for (std::int32_t tries = 1;; ++tries) {
    if (lock_cursor.LockTable(kWriteLockMode, 1, 0, true)) break;
    // When this raises, the table data is still locked, which is what with_source_locked expects
    // when it unlocks on the way out.
    if (tries >= kLockTries) Raise(code, "Table is locked");
    // The data lock is given up only for the pause and taken again before the next try, so the
    // caller's single unlock stays balanced.
    if (data_cursor) data_cursor->UnlockTableData();
    core::sleep_ms(kLockPauseMs);
    if (data_cursor) data_cursor->LockTableData();
  }
  // False is a normal outcome. The caller hands it to unlock_after_writing, so that a lock never
  // taken is not released.
  return lock_cursor.LockTable(kCommitLockMode, 1, 0, true);
}

// Releases in the reverse order of locking. It lets no exception out, because write_in_batch also
// calls it while another failure is on its way to the caller.
void unlock_after_writing(TVFSCursor& cursor, bool commit_lock) noexcept {
  try {
    if (commit_lock) cursor.UnlockTable(kCommitLockMode, false);
    cursor.UnlockTable(kWriteLockMode, false);
  } catch (...) {
  }
}

// Runs `write` as one batch under the locks lock_for_writing took, and
// releases them after. A failed batch is cancelled before the failure goes
// on, so that none of its rows stays.
template <class Write>
void write_in_batch(TVFSCursor& cursor, bool commit_lock, Write write) {
  try {
    cursor.BeginBatch();
    write();
    // Ending the batch is part of the guarded block: a failure here cancels the batch like a
    // failure in one of the rows. The locks are held until after this call.
    cursor.EndBatch();
  } catch (...) {
    // A failing cancel is swallowed so that the locks are still released and the caller sees the
    // first error, not this one.
    try {
      cursor.CancelBatch();
    } catch (...) {
    }
    unlock_after_writing(cursor, commit_lock);
    throw;
  }
  unlock_after_writing(cursor, commit_lock);
}

// Runs `write` with the source's table data locked, when there is a source,
// and unlocks it after on every path.
template <class Write>
void with_source_locked(TVFSCursor* source, Write write) {
  // Locked before the try block, so a lock that fails is not followed by an unlock.
  if (source) source->LockTableData();
  try {
    write();
  } catch (...) {
    if (source) source->UnlockTableData();
    throw;
  }
  if (source) source->UnlockTableData();
}

// The rest of a statement that an internal SELECT read must be empty: a
// misspelt WHERE must not turn into an alias that changes every row.
void check_select_end(TVFSLexer& lexer) {
  TToken left;
  // In "DELETE FROM t WHER x = 1" the SELECT can take WHER for an alias of t; the x left over then
  // raises 20260 instead of every row being deleted.
  if (lexer.GetCurrentToken(left))
    RaiseFmt(20260, "End of SQL command expected, but '%s' found at line %d, column %d", TokenNameBytes(left),
             left.Line, left.Column);
}

// The internal SELECT over the tokens gathered in `lexer`, kept in `select`;
// then nothing may follow what it read.
void make_internal_select(TVFSLexer& lexer, TVFSQuery* query, std::unique_ptr<TVFSSQLSelect>& select) {
  // The gathered tokens are read from the start. The SELECT keeps using this lexer after the
  // parse, so the lexer has to outlive it.
  lexer.SetPosition(0);
  select = std::make_unique<TVFSSQLSelect>(&lexer, query);
  check_select_end(lexer);
}

// The framework checks required fields before the engine sees the row and
// would answer a NULL in a NOT NULL column with a text of its own; the
// statements give the column's constraint error (30026) as the engine does.
void check_required(TVFSTable& table) {
  if (!table.Cursor) return;
  const TVFSCursor& c = *table.Cursor;
  for (std::int32_t i = 0; i < table.FieldCount(); ++i) {
    TField& f = table.Fields(i);
    // Only an empty required field that is not a BLOB is looked at further.
    if (!f.Required() || f.IsBlob() || !f.IsNull()) continue;
    const TVFSFieldDef* def = c.FieldDefs.FindByName(f.FieldName());
    if (!def) continue;
    // A required field without a NOT NULL constraint in the cursor's list raises nothing here and
    // is left to the post.
    for (std::int32_t k = 0; k < c.ConstraintDefs.GetCount(); ++k) {
      const TVFSConstraintDef* con = c.ConstraintDefs.GetItem(k);
      // The constraint refers to its column by object id, so ids are compared and not names.
      if (con->ConstraintType == ck::NotNull && con->TargetRef.ObjectID == def->ObjectID)
        RaiseFmt(30026, "Constraint '%s' violated. Value in field '%s' cannot be null", con->Name, def->Name);
    }
  }
}

}  // namespace

// Each Execute calls this first; later steps such as take_kept_table use the query without testing
// it again.
void RequireStatementQuery(const TVFSQuery* query) {
  if (!query) Raise(30540, "Statement is not available without a query");
}

// A null pointer and an SQL NULL are different cases: the pointer means that no value was produced
// and raises 30359, while a NULL value clears the field.
void AssignValueToField(const TVFSVariant* value, TField& field) {
  if (!value) Raise(30359, "Value is Null");
  if (value->IsNull()) {
    field.Clear();
    return;
  }
  if (field.IsBlob() && !value->IsString() && !value->IsBlob()) {
    // A memo or BLOB takes a non-text value as the bytes of its data.
    field.SetBlobBytes(ByteString(static_cast<const char*>(value->Data()), static_cast<std::size_t>(value->DataSize())));
    return;
  }
  field.SetValue(*value);
}

// Prepares the table but does not open it. With a database file name it also makes a connection of
// its own, which the table finds by name; the caller has to keep that connection for as long as
// the table.
void CreateStatementTable(TVFSQuery* query, const ByteString& database_file_name,
                          std::unique_ptr<TVFSDatabase>& connection, std::unique_ptr<TVFSTable>& table,
                          bool in_memory, const ByteString& password, const ByteString& table_name) {
  if (!database_file_name.empty()) {
    connection = std::make_unique<TVFSDatabase>();
    if (query && query->Database) {
      // The second connection follows the query's database in these two settings, so both work on
      // files in the same way.
      connection->MultiUser = query->Database->MultiUser;
      connection->DisableTempFiles = query->Database->DisableTempFiles;
    }
    connection->SetDatabaseFileName(database_file_name);
    connection->SetSessionName(query ? query->SessionName() : std::string());
    // Every attempt generates a new name. The first two failures are swallowed and the third goes
    // on to the caller.
    for (int attempt = 0;; ++attempt) {
      try {
        connection->SetDatabaseName(GenerateUniqueName("TEMP_DB"));
        break;
      } catch (...) {
        if (attempt >= 2) throw;
      }
    }
    connection->SetPassword(password);
    connection->SilentMode = true;
  }
  table = std::make_unique<TVFSTable>();
  table->SetSessionName(query ? query->SessionName() : std::string());
  // The statement's own connection comes first, then the query's database; without either the name
  // stays empty.
  table->SetDatabaseName(connection ? connection->DatabaseName() : query ? query->DatabaseName() : std::string());
  table->SetTableName(table_name);
  table->SetInMemory(in_memory || (query && query->InMemory()));
}

// --- INSERT ---------------------------------------------------------------------------------------

TVFSSQLInsert::TVFSSQLInsert(TVFSLexer* lexer, TVFSQuery* query) : TVFSSQLCommand(lexer, query) { Parse(); }
TVFSSQLInsert::~TVFSSQLInsert() = default;

// Reads INTO, an optional MEMORY, the table with an optional database file before it, an optional
// PASSWORD and column list, and then VALUES rows or a SELECT with or without parentheses.
// CurrentToken is the first token not yet used at each step.
void TVFSSQLInsert::Parse() {
  if (!ReadCurrentToken()) Raise(30204, "Blank SQL command");
  auto advance_or = [this](std::int32_t code) {
    // The position is taken before reading on, so the error points at the last token that was
    // there.
    const std::int32_t line = CurrentToken.Line, column = CurrentToken.Column;
    if (!ReadNextToken()) RaiseFmt(code, kUnexpectedEnd, line, column);
  };
  advance_or(30205);
  if (!IsWord("INTO")) RaiseTokenExpected(30206, "INTO");
  ExpectNextToken(kTableNameTokens, 30207, kTableNameExpected);
  if (IsWord("MEMORY")) {
    InMemory = true;
    ExpectNextToken(kTableNameTokens, 30208, kTableNameExpected);
  }
  auto clause_name = [this] {
    // The name or password is copied out during the parse, so a later parameter value would not
    // reach it. The flag makes CanRunAgain refuse such a statement.
    if (CurrentToken.TokenType == tktParameter) m_clause_from_params = true;
    return TokenNameBytes(CurrentToken);
  };
  TableName = clause_name();
  advance_or(30209);
  if (CurrentToken.TokenType == tktDot) {
    // The dot shows that the name just read was the database file, so it moves over and the table
    // name is read after it.
    DatabaseFileName = TableName;
    ExpectNextToken(kQuotedNameTokens, 30493, kTableNameExpected);
    TableName = clause_name();
    ReadNextToken();
  }
  if (!AtEnd() && IsWord("PASSWORD")) {
    ExpectNextToken(kPasswordTokens, 30210,
                    "Quoted password expected (for PASSWORD \"passwordData\"), but '%s' found at line %d, column %d");
    Password = clause_name();
    advance_or(30211);
  }
  if (!AtEnd() && CurrentToken.TokenType == tktLeftParenthesis) {
    TToken ahead;
    // A parenthesis here opens either a SELECT or a column list. Looking ahead leaves it current,
    // which the column loop below needs, as it begins by reading the token after it.
    if (Lexer->LookAheadToken(ahead) && ahead.TokenType == tktReservedWord && ahead.ReservedWord == rw::Select) {
      ReadNextToken();
      Select = std::make_unique<TVFSSQLSelect>(Lexer, Query);
      // The SELECT has moved the lexer on by itself, so CurrentToken must be fetched again before
      // it is tested.
      ReadCurrentToken();
      if (AtEnd() || CurrentToken.TokenType != tktRightParenthesis)
        RaiseFmt(20256, "Missing symbol ')' at line %d, column %d", CurrentToken.Line, CurrentToken.Column);
      ReadNextToken();
      return;
    }
    do {
      ExpectNextToken(kNameOrWordTokens, 2156, "Field name expected, but '%s' found at line %d, column %d");
      ColumnNames.push_back(wide_to_ansi(CurrentToken.Text));
      ExpectNextToken(TokenBit(tktRightParenthesis) | TokenBit(tktComma), 30212,
                      "')' or ',' symbol expected, but '%s' found at line %d, column %d");
    } while (CurrentToken.TokenType != tktRightParenthesis);
    advance_or(30213);
  }
  if (!AtEnd() && IsWord("VALUES")) {
    ExpectNextToken(TokenBit(tktLeftParenthesis), 30214, "'(' symbol expected, but '%s' found at line %d, column %d");
    parse_rows();
    return;
  }
  if (AtEnd()) return;
  // After a column list the SELECT may stand bare or in parentheses; anything else raises 30213.
  const bool open = CurrentToken.TokenType == tktLeftParenthesis;
  if (!open && !IsWord(rw::Select) && CurrentToken.TokenType != tktRightParenthesis)
    RaiseFmt(30213, kUnexpectedEnd, CurrentToken.Line, CurrentToken.Column);
  if (open) ReadNextToken();
  if (!AtEnd() && IsWord(rw::Select)) {
    Select = std::make_unique<TVFSSQLSelect>(Lexer, Query);
    ReadCurrentToken();
  }
  if (!AtEnd() && CurrentToken.TokenType == tktRightParenthesis) ReadNextToken();
}

// Starts on the first opening parenthesis. ValueRows and m_markers grow together, cell for cell,
// because insert_rows uses the same indexes for both.
void TVFSSQLInsert::parse_rows() {
  while (!AtEnd() && CurrentToken.TokenType == tktLeftParenthesis) {
    const TToken row_start = CurrentToken;
    std::vector<std::unique_ptr<TVFSSQLExpression>> row;
    std::vector<TToken> markers;
    do {
      const std::int32_t line = CurrentToken.Line, column = CurrentToken.Column;
      if (!ReadNextToken()) RaiseFmt(30203, kUnexpectedEnd, line, column);
      // The cell's first token is kept because parsing the expression moves past it, and the
      // marker test below needs it.
      const TToken first = CurrentToken;
      auto e = std::make_unique<TVFSSQLExpression>();
      // A cell is a value expression of the statement: a subquery included.
      e->AllowSubqueries = true;
      e->ParseValueExpression(Query, *Lexer);
      ReadCurrentToken();
      if (e->IsEmpty())
        RaiseFmt(30357, "Error parsing parameter '%s' at line %d, column %d", TokenNameBytes(CurrentToken),
                 CurrentToken.Line, CurrentToken.Column);
      // A cell that is this marker's constant and nothing else.
      TToken marker;
      if (first.TokenType == tktParameter && first.ParamValue) {
        const auto* c = dynamic_cast<const TVFSExprNodeConst*>(e->RootNode());
        // The cell ":a" passes, its root being the constant bound to that marker's value. The cell
        // ":a + 1" begins with the same token but has another root, so it is evaluated as an
        // expression.
        if (c && c->Bound && c->Bound.get() == first.ParamValue.get()) marker = first;
      }
      // A cell that is no lone marker adds an empty token, which keeps the positions in step with
      // the row.
      markers.push_back(std::move(marker));
      row.push_back(std::move(e));
      if (AtEnd()) RaiseFmt(30203, kUnexpectedEnd, line, column);
    } while (CurrentToken.TokenType != tktRightParenthesis);
    // Every row against the column list, before anything is written: a
    // shorter or longer row would put its values into the wrong fields.
    if (!ColumnNames.empty() && row.size() != ColumnNames.size())
      RaiseFmt(20259, kCountMismatch, static_cast<std::int32_t>(ColumnNames.size()),
               static_cast<std::int32_t>(row.size()), row_start.Line, row_start.Column);
    ValueRows.push_back(std::move(row));
    m_markers.push_back(std::move(markers));
    ReadNextToken();
    if (AtEnd() || CurrentToken.TokenType != tktComma) break;
    ReadNextToken();
  }
  // For VALUES (:a, 1) there is 1 marker cell among 2 cells and 1 marker in the text: not every
  // cell is a marker, but every marker is a cell. For VALUES (:a, :b + 1) there is 1 marker cell
  // but 2 markers in the text, so the second flag is false as well.
  std::size_t cells = 0, in_text = 0, all_cells = 0;
  for (const auto& row : m_markers)
    for (const TToken& t : row) {
      cells += t.TokenType == tktParameter;
      ++all_cells;
    }
  m_every_cell_a_marker = cells == all_cells;
  if (Lexer->CurrentCommand >= 0 && Lexer->CurrentCommand < static_cast<std::int32_t>(Lexer->Commands.size()))
    for (const TToken& t : Lexer->Commands[static_cast<std::size_t>(Lexer->CurrentCommand)].Tokens)
      in_text += t.TokenType == tktParameter;
  // Markers used for a table name or password are counted in the text too, and so turn this false.
  m_every_param_a_cell = cells == in_text;
}

bool TVFSSQLInsert::CanRunAgain() const {
  // Fixed by the parse; asked several times a run.
  if (m_can_run_again < 0) {
    // A statement with a SELECT, with a name or password from a parameter, or without rows is not
    // run again; neither is one with a value-dependent cell.
    bool can = !Select && !m_clause_from_params && !ValueRows.empty();
    for (const auto& row : ValueRows)
      for (const auto& e : row)
        if (e->ValueDependent) can = false;
    m_can_run_again = can ? 1 : 0;
  }
  return m_can_run_again == 1;
}

void TVFSSQLInsert::RebindParams() {
  // On the short way a marker cell holds no copy of its value.
  if (g_insert_fast_path.load(std::memory_order_relaxed) && m_every_cell_a_marker) return;
  // With the short way on, only cells that are no lone marker take new values here, since
  // insert_rows reads the markers' parameters directly. With it off every expression is evaluated,
  // so every cell is rebound.
  for (std::size_t r = 0; r < ValueRows.size(); ++r)
    for (std::size_t i = 0; i < ValueRows[r].size(); ++i)
      if (!g_insert_fast_path.load(std::memory_order_relaxed) || m_markers[r][i].TokenType != tktParameter)
        ValueRows[r][i]->RebindParams();
}

// True when insert_rows fetches all parameter values itself, so that no expression needs a copy of
// them. One marker inside a larger expression is enough to make it false.
bool TVFSSQLInsert::ReadsParamsItself() const {
  return g_insert_fast_path.load(std::memory_order_relaxed) && m_every_param_a_cell && CanRunAgain();
}

bool TVFSSQLInsert::ParamsKeepTheirTypes(TVFSLexer& lexer) {
  // Cleared first, so that an early return leaves no result of an older check for the next run.
  m_checked_for_run = false;
  // The marker cells stand for this one statement; a text with several commands needs the lexer's
  // full check.
  if (!ReadsParamsItself() || lexer.CommandCount != 1) return lexer.ParamsKeepTheirTypes();
  // The marker cells are the text's markers, in the text's order, sharing
  // their values with the lexer's tokens: checking them is checking those.
  m_checked.clear();
  for (const auto& row : m_markers)
    for (const TToken& t : row) {
      if (t.TokenType != tktParameter) continue;
      const TVFSSQLParam& p = lexer.ParamOf(t);
      // The value seen at the parse and the present one must agree in type and in being NULL. An
      // integer parameter that has since become NULL fails, although its type is the same.
      if (!t.ParamValue || t.ParamValue->DataType() != p.DataType() || t.ParamValue->IsNull() != p.IsNull())
        return false;
      // Kept in row and cell order, the order in which insert_rows takes them up.
      m_checked.push_back(&p);
    }
  // The lexer's own check is not called on this way, so the commands are set back to their start
  // here.
  for (auto& c : lexer.Commands) c.Position = 0;
  lexer.CurrentCommand = -1;
  // The stored pointers lead into this list. The list and its change count are noted so that
  // insert_rows can tell whether they still hold.
  m_checked_list = lexer.Params;
  m_checked_changes = lexer.Params ? lexer.Params->Changes() : 0;
  m_checked_for_run = lexer.Params != nullptr;
  return true;
}

// Both switches may be read at any time; relaxed access is enough because no other data is
// published through them. With this one off, no table is parked and one kept earlier is dropped.
std::atomic<bool> g_keep_statement_tables{true};
std::atomic<bool> g_insert_fast_path{true};

// The member is emptied at once, so every return without a table also destroys the kept one, and
// Execute then builds a new one. This happens, for example, when the query has moved to another
// database since the last run.
std::unique_ptr<TVFSTable> TVFSSQLInsert::take_kept_table(TVFSQuery* query) {
  std::unique_ptr<TVFSTable> table = std::move(m_kept_table);
  if (!table) return nullptr;
  // The table as CreateStatementTable would name it for this run.
  static const std::string kMemory("MEMORY");
  const bool in_memory = InMemory || query->InMemory();
  // A table in memory is compared under the name MEMORY and not under the query's database name.
  const std::string& database = in_memory ? kMemory : query->DatabaseName();
  if (!g_keep_statement_tables.load(std::memory_order_relaxed) || !DatabaseFileName.empty() || table->SessionName() != query->SessionName() ||
      table->InMemory() != in_memory || table->DatabaseName() != database || table->TableName() != TableName)
    return nullptr;
  // Only inserts follow: the table need not read its first record.
  if (!table->Unpark(false)) return nullptr;
  return table;
}

void TVFSSQLInsert::Execute(TVFSQuery* query, bool compute_read_only, bool /*request_live*/, bool* result_read_only,
                            TVFSAO*, TVFSCursor*) {
  // The parameters checked for this run, once.
  const bool checked = std::exchange(m_checked_for_run, false);
  RequireStatementQuery(query);
  RowsAffected = 0;
  // Declared before the table so that it is destroyed after it: the table may be open on this
  // connection.
  std::unique_ptr<TVFSDatabase> connection;
  std::unique_ptr<TVFSTable> table = take_kept_table(query);
  // Tells insert_rows that the fields it found in the last run may still be valid.
  const bool kept = table != nullptr;
  if (!table) {
    CreateStatementTable(query, DatabaseFileName, connection, table, InMemory, Password, TableName);
    table->Open();
  }
  try {
    if (Select)
      insert_selected(query, *table, compute_read_only, result_read_only);
    else
      insert_rows(*table, kept, checked);
  } catch (...) {
    // The kept table was moved out of its member before, so after a failure nothing is kept and
    // the next run starts with a fresh table.
    table->Close();
    throw;
  }
  // Kept only for a statement that runs again unparsed, on the query's own
  // connection; the parked table holds no lock and no database.
  if (g_keep_statement_tables.load(std::memory_order_relaxed) && !connection && CanRunAgain() && table->Park()) {
    m_kept_table = std::move(table);
    return;
  }
  // Also reached when Park refuses the table.
  table->Close();
}

// Writes the VALUES rows one by one, each cell either straight from its parameter or from its
// evaluated expression.
void TVFSSQLInsert::insert_rows(TVFSTable& target, bool kept, bool checked) {
  // A row longer than the table is refused before the first row is written.
  for (const auto& row : ValueRows)
    if (ColumnNames.empty() && static_cast<std::int32_t>(row.size()) > target.FieldCount())
      RaiseFmt(20259, kCountMismatch, target.FieldCount(), static_cast<std::int32_t>(row.size()), 0, 0);
  // The kept table was taken up with its structure unchanged: its fields
  // are the ones found last time.
  const bool fast = g_insert_fast_path.load(std::memory_order_relaxed);
  std::vector<TField*>& named = m_named;
  if (!fast || !kept || m_named_table != &target || named.size() != ColumnNames.size()) {
    // Cleared before the lookup: if a column name is unknown and FieldByName raises, the
    // half-filled list is not taken for a valid one in the next run.
    m_named_table = nullptr;
    named.clear();
    for (const ByteString& name : ColumnNames) named.push_back(&target.FieldByName(name));
    m_named_table = &target;
  }
  // The marker cells' parameters as found by the check of this run.
  std::size_t next_checked = 0;
  // The pointers from the check are used only while the lexer still has the same, unchanged
  // parameter list; otherwise each marker is looked up again. For VALUES (:a, 1), (:b, 2) the
  // check stored a and b, and the two rows take entries 0 and 1.
  checked = checked && fast && Lexer->Params == m_checked_list && m_checked_list &&
            m_checked_list->Changes() == m_checked_changes;
  for (std::size_t r = 0; r < ValueRows.size(); ++r) {
    auto& row = ValueRows[r];
    const std::vector<TToken>& markers = m_markers[r];
    target.Insert();
    try {
      for (std::size_t i = 0; i < row.size(); ++i) {
        // With a column list the sizes are equal, as the parse made sure, and the names decide.
        // Without one the cells fill the table's fields from the first on, and a shorter row
        // leaves the rest unset.
        TField& field = named.size() == row.size() ? *named[i] : target.Fields(static_cast<std::int32_t>(i));
        // A lone marker's value is exactly the parameter's.
        if (fast && markers[i].TokenType == tktParameter)
          AssignValueToField(checked && next_checked < m_checked.size() ? m_checked[next_checked++]
                                                                        : &Lexer->ParamOf(markers[i]),
                             field);
        else
          AssignValueToField(row[i]->GetValue(true), field);
      }
      check_required(target);
      if (fast)
        target.PostUnshown();
      else
        target.Post();
    } catch (...) {
      // Takes the target out of the started insert, so the half-filled row is dropped before the
      // error goes on.
      target.Cancel();
      throw;
    }
    ++RowsAffected;
  }
}

void TVFSSQLInsert::insert_selected(TVFSQuery* query, TVFSTable& target, bool compute_read_only,
                                    bool* result_read_only) {
  // Asks for a result that is not live, unlike the internal SELECT of UPDATE and DELETE, since its
  // rows are only read.
  Select->Execute(query, compute_read_only, false, result_read_only, nullptr, nullptr);
  TVFSResultTable* rows = Select->ResultTable();
  if (!rows) return;
  // A result that is not live is a table of its own, so inserting into the
  // table it was read from cannot feed the rows being read.
  const std::int32_t columns = rows->FieldCount();
  const std::int32_t wanted = ColumnNames.empty() ? target.FieldCount() : static_cast<std::int32_t>(ColumnNames.size());
  // Without a column list a narrower result is accepted: 2 columns into a table of 5 fields fill
  // the first 2. With a list the counts must be equal.
  if (ColumnNames.empty() ? columns > wanted : columns != wanted)
    RaiseFmt(20259, kCountMismatch, wanted, columns, 0, 0);
  std::vector<TField*> fields;
  for (std::int32_t i = 0; i < columns; ++i)
    fields.push_back(ColumnNames.empty() ? &target.Fields(i) : &target.FieldByName(ColumnNames[static_cast<std::size_t>(i)]));

  auto add_rows = [&] {
    TVFSVariant value;
    for (rows->First(); !rows->Eof(); rows->Next()) {
      target.Insert();
      try {
        for (std::int32_t i = 0; i < columns; ++i) {
          rows->GetFieldValue(value, i, false);
          AssignValueToField(&value, *fields[static_cast<std::size_t>(i)]);
        }
        check_required(target);
        target.Post();
      } catch (...) {
        target.Cancel();
        throw;
      }
      ++RowsAffected;
    }
  };
  // Inside a transaction the rows are added without the statement's own locks and batch.
  if (in_transaction(target)) return add_rows();
  TVFSCursor* cursor = target.Cursor;
  // No table data is locked at this point, so there is none to give up while waiting.
  const bool commit_lock = lock_for_writing(*cursor, nullptr, 20224);
  const std::int32_t before = RowsAffected;
  try {
    write_in_batch(*cursor, commit_lock, add_rows);
  } catch (...) {
    // The cancelled batch took its rows back, so the count goes back with it.
    RowsAffected = before;
    throw;
  }
}

// --- UPDATE ---------------------------------------------------------------------------------------

TVFSSQLUpdate::TVFSSQLUpdate(TVFSLexer* lexer, TVFSQuery* query) : TVFSSQLCommand(lexer, query) { Parse(); }

TVFSSQLUpdate::~TVFSSQLUpdate() {
  // The order is spelled out here so that it does not depend on the order in which the members are
  // declared.
  Select.reset();  // reads its lexer while it goes
  SelectLexer.reset();
}

// In "UPDATE t SET t.a = 1" the qualifier is dropped and the column is a. In "UPDATE t x SET x.a =
// 1" the name x is stored and the dot is left current, so Parse raises 30221 for the missing "=".
void TVFSSQLUpdate::parse_column() {
  ByteString name = wide_to_ansi(CurrentToken.Text);
  ReadNextToken();
  // Only the table's own name qualifies a column, not its alias.
  if (!AtEnd() && CurrentToken.TokenType == tktDot && NamesEqual(name, TableName)) {
    ReadNextToken();
    name = wide_to_ansi(CurrentToken.Text);
    ReadNextToken();
  }
  ColumnNames.push_back(std::move(name));
}

// Reads the new values and turns the rest into a SELECT: "UPDATE t SET a = 1 WHERE b = 2" gives
// "SELECT * FROM t WHERE b = 2". The SET part stays with the statement's own lexer.
void TVFSSQLUpdate::Parse() {
  if (!ReadCurrentToken()) Raise(30216, "Blank SQL command");
  ExpectNextToken(kTableNameTokens, 30217, kTableNameExpected);
  ParseTableName(DatabaseFileName, TableName, InMemory, Password, Alias);
  if (AtEnd() || !IsWord("SET")) RaiseTokenExpected(30220, "SET");
  ReadNextToken();
  if (!AtEnd() && CurrentToken.TokenType == tktLeftParenthesis) {
    // Marks the form "SET (a, b) = row value", where one expression supplies all columns; the
    // other form has one expression for each column.
    RowValueForm = true;
    ReadNextToken();
    parse_column();
    while (!AtEnd() && CurrentToken.TokenType == tktComma) {
      ReadNextToken();
      parse_column();
    }
    if (AtEnd() || CurrentToken.TokenType != tktRightParenthesis) RaiseTokenExpected(30494, ")");
    ReadNextToken();
    if (AtEnd() || CurrentToken.Text != u"=") RaiseTokenExpected(30495, "=");
    ReadNextToken();
    RowValue = std::make_unique<TVFSSQLExpression>();
    RowValue->AllowSubqueries = true;
    RowValue->ParseRowValue(Query, *Lexer);
    ReadCurrentToken();
  } else {
    while (true) {
      parse_column();
      if (AtEnd() || CurrentToken.Text != u"=") RaiseTokenExpected(30221, "=");
      ReadNextToken();
      auto e = std::make_unique<TVFSSQLExpression>();
      // A new value may be a subquery, correlated with the row it changes.
      e->AllowSubqueries = true;
      e->ParseValueExpression(Query, *Lexer);
      ReadCurrentToken();
      ValueExpressions.push_back(std::move(e));
      if (AtEnd() || IsWord(rw::Where)) break;
      if (CurrentToken.TokenType != tktComma) RaiseTokenExpected(30222, ",");
      // Keeps the comma's position for the error when nothing follows it.
      const std::int32_t line = CurrentToken.Line, column = CurrentToken.Column;
      if (!ReadNextToken()) RaiseFmt(30223, kUnexpectedEnd, line, column);
    }
  }
  // The internal SELECT * FROM the table with the statement's WHERE.
  SelectLexer = std::make_unique<TVFSLexer>();
  SelectLexer->AddCommand();
  SelectLexer->AddToken(word_token("SELECT"));
  SelectLexer->AddToken(made_token(tktString, "*"));
  SelectLexer->AddToken(word_token("FROM"));
  if (InMemory) SelectLexer->AddToken(word_token("MEMORY"));
  if (!DatabaseFileName.empty()) {
    SelectLexer->AddToken(text_token(tktQuotedString, DatabaseFileName));
    SelectLexer->AddToken(made_token(tktDot, "."));
  }
  SelectLexer->AddToken(text_token(tktString, TableName));
  // The alias goes along because the WHERE clause may use it.
  if (!Alias.empty()) SelectLexer->AddToken(text_token(tktString, Alias));
  // The internal SELECT opens the table itself and therefore needs the password too.
  if (!Password.empty()) {
    SelectLexer->AddToken(word_token("PASSWORD"));
    SelectLexer->AddToken(text_token(tktQuotedString, Password));
  }
  if (!AtEnd() && IsWord(rw::Where)) {
    // The WHERE token and everything after it are copied as they are, so errors in the condition
    // still name their place in the original text.
    SelectLexer->AddToken(CurrentToken);
    TToken t;
    while (Lexer->GetNextToken(t)) SelectLexer->AddToken(t);
    ReadCurrentToken();
  }
  make_internal_select(*SelectLexer, Query, Select);
}

void TVFSSQLUpdate::Execute(TVFSQuery* query, bool compute_read_only, bool /*request_live*/, bool* result_read_only,
                            TVFSAO*, TVFSCursor*) {
  RequireStatementQuery(query);
  RowsAffected = 0;
  // The ids are complete before the table is opened for writing, so the changes have no effect on
  // which rows are chosen.
  const std::vector<TVFSRecordID> ids = selected_rows(*Select, query, compute_read_only, result_read_only);
  std::unique_ptr<TVFSTable> target = target_of(*Select, query, TableName, InMemory);
  TVFSCursor* source = Select->ResultTable() ? Select->ResultTable()->Cursor : nullptr;
  std::vector<TField*> fields;
  // An unknown column raises here, before any lock is taken or row written.
  for (const ByteString& name : ColumnNames) fields.push_back(&target->FieldByName(name));
  // The expressions read the target's record buffer, not the SELECT's result, so they are bound to
  // the target's cursor.
  for (auto& e : ValueExpressions) e->BindToCursor(target->Cursor, nullptr, nullptr);
  if (RowValue) RowValue->BindToCursor(target->Cursor, nullptr, nullptr);

  // Goes through all ids from the start at each call, so the retry loop below can simply call it
  // again.
  auto update_rows = [&] {
    std::vector<TVFSVariant> values(fields.size());
    std::vector<bool> present(fields.size());
    for (const TVFSRecordID& id : ids) {
      target->GotoBookmark(TVFSDataSet::BookmarkOf(id));
      // Every new value from the row as it is before this change.
      void* row = target->GetActiveRecordBuffer();
      if (RowValueForm) {
        RowValue->SetRecordBuffer(row, 0);
        RowValue->FetchRow();
        for (std::size_t i = 0; i < fields.size(); ++i) {
          TVFSVariant* v = RowValue->GetRowValue(static_cast<std::int32_t>(i));
          // A position for which the row value has nothing is remembered as missing, and
          // AssignValueToField then raises 30359 for it.
          present[i] = v != nullptr;
          if (v) values[i].Assign(*v, true);
        }
      } else {
        for (std::size_t i = 0; i < fields.size(); ++i) {
          ValueExpressions[i]->SetRecordBuffer(row, 0);
          TVFSVariant* v = ValueExpressions[i]->GetValue(true);
          present[i] = v != nullptr;
          // The values are gathered before the row is edited. With a = 1 and b = 2, "SET a = b, b
          // = a" collects 2 and 1 and so swaps them; assigning one by one would give 2 and 2.
          if (v) values[i].Assign(*v, true);
        }
      }
      target->Edit();
      try {
        for (std::size_t i = 0; i < fields.size(); ++i) AssignValueToField(present[i] ? &values[i] : nullptr, *fields[i]);
        check_required(*target);
        target->Post();
      } catch (...) {
        target->Cancel();
        throw;
      }
      ++RowsAffected;
    }
  };

  // The source stays locked over all attempts, apart from the pauses lock_for_writing makes while
  // it waits for the table.
  with_source_locked(source, [&] {
    TVFSCursor* cursor = target->Cursor;
    // Inside a transaction there is one pass, without locks, batch or retries.
    if (in_transaction(*target)) return update_rows();
    for (std::int32_t attempt = 1;; ++attempt) {
      const bool commit_lock = lock_for_writing(*cursor, source, 20223);
      // Only the rows of the attempt that succeeds count.
      RowsAffected = 0;
      try {
        // A failed attempt has had its batch cancelled and its locks released, so the next one
        // takes the locks again and redoes every row.
        write_in_batch(*cursor, commit_lock, update_rows);
        break;
      } catch (...) {
        RowsAffected = 0;
        // The next attempt moves to its first row by bookmark and must start from the browse
        // state, not from a row still being edited.
        if (target->State() != dsBrowse) target->Cancel();
        // Any failure is tried again, a violated constraint included, so such an error reaches the
        // caller only after the fifteenth attempt.
        if (attempt >= kUpdateAttempts) throw;
      }
      core::sleep_ms(kUpdateRetryPauseMs);
    }
  });
}

// --- DELETE ---------------------------------------------------------------------------------------

TVFSSQLDelete::TVFSSQLDelete(TVFSLexer* lexer, TVFSQuery* query) : TVFSSQLCommand(lexer, query) { Parse(); }

TVFSSQLDelete::~TVFSSQLDelete() {
  // The same order as in UPDATE: the SELECT goes before the lexer it reads.
  Select.reset();
  SelectLexer.reset();
}

void TVFSSQLDelete::Parse() {
  // DELETE FROM ... reads as SELECT * FROM ...
  if (!ReadCurrentToken()) Raise(30146, "Blank SQL command");
  SelectLexer = std::make_unique<TVFSLexer>();
  SelectLexer->AddCommand();
  TToken select = word_token("SELECT");
  select.Text = u"select";
  // The made tokens take the position of the DELETE word, so an error of the internal SELECT that
  // refers to them points into the user's text.
  select.Line = CurrentToken.Line;
  select.Column = CurrentToken.Column;
  SelectLexer->AddToken(select);
  TToken star = made_token(tktString, "*");
  star.Line = CurrentToken.Line;
  star.Column = CurrentToken.Column;
  SelectLexer->AddToken(star);
  TToken t;
  while (Lexer->GetNextToken(t)) SelectLexer->AddToken(t);
  ReadCurrentToken();
  // The SELECT's parser checks all that follows the DELETE word; this class reads no table name or
  // condition itself.
  make_internal_select(*SelectLexer, Query, Select);
}

void TVFSSQLDelete::Execute(TVFSQuery* query, bool compute_read_only, bool /*request_live*/, bool* result_read_only,
                            TVFSAO*, TVFSCursor*) {
  RequireStatementQuery(query);
  RowsAffected = 0;
  const std::vector<TVFSRecordID> ids = selected_rows(*Select, query, compute_read_only, result_read_only);
  TVFSResultTable* rt = Select->ResultTable();
  // The name comes from the result table, and the empty fallback applies only when the SELECT gave
  // none.
  std::unique_ptr<TVFSTable> target = target_of(*Select, query, rt ? rt->TableName : ByteString(), InMemory);
  TVFSCursor* source = rt ? rt->Cursor : nullptr;
  TVFSCursor* cursor = target->Cursor;
  auto delete_rows = [&] {
    for (const TVFSRecordID& id : ids) {
      target->GotoBookmark(TVFSDataSet::BookmarkOf(id));
      target->Delete();
      ++RowsAffected;
    }
  };
  with_source_locked(source, [&] {
    if (in_transaction(*target)) return delete_rows();
    // Waiting for the lock is repeated, but the batch itself runs once: unlike UPDATE, a failed
    // delete goes straight to the caller.
    const bool commit_lock = lock_for_writing(*cursor, source, 20223);
    try {
      write_in_batch(*cursor, commit_lock, delete_rows);
    } catch (...) {
      // The batch was cancelled, so none of the rows counted so far is gone.
      RowsAffected = 0;
      throw;
    }
  });
}

}  // namespace nelvo::sql
