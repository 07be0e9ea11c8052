/*
 * Parses SELECT statements and set operations into table references, select items and conditions,
 * builds a tree of operators from them and runs it. The constructors parse at once and share one
 * lexer, so after a nested command or expression the outer parser reads the current token again. A
 * build makes the joins first, then grouping, select list, order and TOP; conditions are pushed
 * into the tree along the way, and a part that finds no place is an error unless the caller allows
 * it. Execute opens, locks, runs and unlocks the tables of the tree, then copies the result where
 * INTO still needs it. A plain one-table SELECT can keep its tree between runs: KeepForNextRun
 * parks it, and TakeUpAgain revives it for the next Execute or drops it.
 */
#include "sql/sql_select.h"

#include <algorithm>
#include <charconv>

#include "core/clock.h"
#include "sqlbase/excepts.h"
#include "sqlbase/types.h"
#include "sql/algebra_group_by.h"
#include "sql/algebra_join.h"
#include "sql/algebra_operators.h"
#include "sql/database.h"
#include "sql/query.h"
#include "sql/table.h"

namespace nelvo::sql {

namespace {

// The names' upper-cased forms are equal (NamesEqual compares so in place).
bool same_text(const ByteString& a, const ByteString& b) { return NamesEqual(a, b); }

bool query_in_memory(TVFSQuery* query) { return query && query->InMemory(); }

}  // namespace

// --- nesting ------------------------------------------------------------------------------------

TVFSStatementNesting::TVFSStatementNesting(std::int32_t levels, const TToken& at) : m_levels(levels) {
  // The levels go onto a counter shared by all nested parsers before the test, so parentheses,
  // joins and subqueries add up. Reaching the limit exactly is still accepted; one level more
  // raises.
  StatementParseNesting() += levels;
  if (StatementParseNesting() > kMaxExpressionNesting) {
    // An object whose constructor throws gets no destructor call, so the levels are given back
    // here. Otherwise the counter would stay raised and later statements would meet the limit too
    // early.
    StatementParseNesting() -= levels;
    m_levels = 0;
    RaiseTooDeep(at);
  }
}

TVFSStatementNesting::~TVFSStatementNesting() { StatementParseNesting() -= m_levels; }

void TVFSStatementNesting::RaiseTooDeep(const TToken& at) {
  RaiseFmt(30520, "Statement too deeply nested (limit %d) at line %d, column %d", kMaxExpressionNesting, at.Line,
           at.Column);
}

// --- cursor command -----------------------------------------------------------------------------

TVFSSQLCursorCommand::TVFSSQLCursorCommand(TVFSLexer* lexer, TVFSQuery* query) : TVFSSQLCommand(lexer, query) {}

void TVFSSQLCursorCommand::Execute(TVFSQuery* query, bool compute_read_only, bool request_live,
                                   bool* result_read_only, TVFSAO* outer_operator, TVFSCursor* outer_cursor) {
  RowsAffected = 0;
  // The flag is set by TakeUpAgain and holds for one run. It is cleared before anything can throw,
  // so a run that fails is followed by a fresh build unless the tree is taken up again.
  if (m_run_kept_tree && RootOperator) {
    m_run_kept_tree = false;
  } else {
    m_run_kept_tree = false;
    // The old tree goes before the new one is built, because the build can replace the connection
    // of a FROM item, and the tables of the old tree still use that connection.
    RootOperator.reset();
    RootOperator = BuildOperatorTree(query, request_live, outer_operator, outer_cursor, false);
  }
  TVFSAO* top = RootOperator.get();
  // INTO is served in one of two ways. An operator that makes its own result is told here to write
  // it into the named target; a top that is itself a table has nothing to redirect, so its rows
  // are copied at the end of this method.
  if (!top->IsTable && !IntoTableName.empty()) {
    if (!InMemory && IntoDatabaseName.empty() && query) IntoDatabaseName = query->DatabaseName();
    top->SetIntoTable(InMemory || query_in_memory(query), IntoImmediate, IntoTableName, IntoDatabaseName);
  }
  if (!OpenTreeTables(top)) Raise(20225, "Table is locked");
  LockTablesWithRetries([top] { return LockTreeTables(top); }, [top] { return UnlockTreeTables(top); });
  try {
    top->Execute(compute_read_only, outer_operator, outer_cursor);
  } catch (...) {
    // The outcome of this unlock is ignored on purpose of order: the error that stopped the run is
    // the one that must reach the caller. After a successful run a failed unlock is an error of
    // its own.
    UnlockTreeTables(top);
    throw;
  }
  if (!UnlockTreeTables(top)) Raise(20227, "Cannot unlock table");
  if (compute_read_only) {
    // The result is writable when a live one was requested and the top is a table or an INTO
    // target was named. With request_live set, SELECT * FROM t over a stored table gives false
    // here, while a join without INTO gives true.
    const bool read_only = !request_live || (!top->IsTable && IntoTableName.empty());
    if (result_read_only) *result_read_only = read_only;
    if (TVFSCursor* cursor = GetResultCursor()) cursor->ReadOnly = read_only;
  }
  // This covers the top that is a table and the operator that carries no target name after the
  // run. It comes after the unlock, so the copy does not run under the locks taken above.
  if (!IntoTableName.empty() && (top->IsTable || top->IntoTableName.empty())) copy_into_table(query);
}

TVFSCursor* TVFSSQLCursorCommand::GetResultCursor() {
  TVFSResultTable* t = ResultTable();
  return t ? t->Cursor : nullptr;
}

void TVFSSQLCursorCommand::copy_into_table(TVFSQuery* query) {
  TVFSResultTable* result = ResultTable();
  if (!result || !query) Raise(10403, "Error importing table. Cannot copy data due to error: no result\r\n");
  const bool in_memory = InMemory || query->InMemory();
  // The result as a data set: the stored table's own, or one over the
  // result table in its database.
  std::unique_ptr<TVFSTable> source_table;
  // A result that already has a data set is read through it. Otherwise a read-only table is opened
  // over the result table, and source_table keeps it alive until the import is over.
  TDataSet* source = result->DataSet.get();
  if (!source) {
    source_table = std::make_unique<TVFSTable>();
    source_table->SetSessionName(query->SessionName());
    source_table->SetTemporary(result->Temporary);
    // A temporary result is reached by its temporary flag, so it gets no database name.
    if (!result->Temporary) source_table->SetDatabaseName(result->DatabaseName);
    source_table->SetInMemory(result->InMemory);
    source_table->SetTableName(result->TableName);
    source_table->ReadOnly = true;
    source_table->Open();
    source = source_table.get();
  }
  TVFSTable target;
  target.SetInMemory(in_memory);
  target.SetDatabaseName(in_memory ? "MEMORY" : query->DatabaseName());
  target.SetSessionName(query->SessionName());
  target.SetTableName(IntoTableName);
  TVFSDatabase* db = query->Database;
  // The database's silent mode is switched on for the import and must return to its former value
  // on both ways out, the normal one and the exception; the query goes on using the same database
  // object.
  const bool silent = db ? db->SilentMode : false;
  if (db) db->SilentMode = true;
  std::string log;
  bool ok = false;
  try {
    TIndexDefs none;
    ok = target.ImportTable(*source, log, &none);
  } catch (...) {
    if (db) db->SilentMode = silent;
    throw;
  }
  if (db) db->SilentMode = silent;
  if (!ok) RaiseFmt(10403, "Error importing table. Cannot copy data due to error: %s\r\n", log);
}

namespace {
// The name of result column i (0-based) for ORDER BY n. A tree without a
// projection (a set operation) shows its links in order.
std::string column_name(TVFSAO& tree, std::int32_t i) {
  if (!tree.Projection.empty()) return tree.GetOrderByColumnName(i);
  // The index is 0-based but the message shows the number as the statement gave it: ORDER BY 5
  // over three columns arrives as 4 and is reported as 5, and ORDER BY 0 arrives as -1 and is
  // reported as 0.
  if (i < 0 || i >= tree.FieldCount()) RaiseFmt(20243, "Invalid field number in ORDER BY clause: %d", i + 1);
  const TVFSFieldLink& l = tree.Links[static_cast<std::size_t>(i)];
  return l.DisplayName.empty() ? l.FieldName : l.DisplayName;
}
}  // namespace

// Turns the parsed sort items into the two semicolon lists SetOrderBy takes: ORDER BY a, b DESC
// gives fields "a;b" and descending "b". Each name is looked up in the tree first, so the lists
// hold the tree's own field names. The tree must therefore have its select list before this is
// called.
void TVFSSQLCursorCommand::ApplyOrderBy(TVFSAO& tree) {
  if (SortSpecifications.empty()) return;
  std::string fields, descending;
  for (const TVFSSortSpecification& spec : SortSpecifications) {
    std::string name = spec.FieldName;
    std::int32_t number = 0;
    // An unqualified item counts as a column position when the number takes up its whole text. "2"
    // becomes the name of the column at index 1, while "2x" stops the conversion before the end
    // and stays a name.
    const auto r = std::from_chars(name.data(), name.data() + name.size(), number);
    if (spec.TableName.empty() && !name.empty() && r.ec == std::errc() && r.ptr == name.data() + name.size())
      name = column_name(tree, number - 1);
    std::vector<std::int32_t> matches;
    const bool grouping = dynamic_cast<TVFSAOTable*>(&tree) == nullptr && tree.NeedsLookahead;
    if (tree.FindFields(name, spec.TableName, false, false, matches, !grouping) == 0 || matches.empty())
      RaiseFmt(30195, "Column '%s' from ORDER BY clause not found", name);
    std::string found;
    // When a name fits several fields, the first match is used.
    tree.GetFieldName(matches.front(), true, found);
    if (!fields.empty()) fields += ';';
    fields += found;
    if (spec.Descending) {
      if (!descending.empty()) descending += ';';
      descending += found;
    }
  }
  tree.SetOrderBy(fields, descending, "");
}

// Returns false without moving the lexer when there is no ORDER BY, so callers can try it at any
// point. Items are appended to SortSpecifications in the order written, which is the order of sort
// priority.
bool TVFSSQLCursorCommand::ParseOrderBy() {
  if (m_at_end || !IsWord(rw::Order)) return false;
  ReadNextToken();
  if (m_at_end || !IsWord(rw::By)) RaiseTokenExpected(30188, "BY");
  ReadNextToken();
  constexpr TTokenTypeSet kSortTokens = kNameTokens | TokenBit(tktInt) | TokenBit(tktReservedWord) |
                                        TokenBit(tktParameter);
  while (true) {
    if (m_at_end || (kSortTokens & TokenBit(static_cast<TTokenType>(CurrentToken.TokenType))) == 0)
      RaiseToken(30187, "Field name expected, but '%s' found at line %d, column %d");
    TVFSSortSpecification spec;
    spec.FieldName = TokenNameBytes(CurrentToken);
    ReadNextToken();
    if (!m_at_end && CurrentToken.TokenType == tktDot) {
      // A dot shows that the name read first was the table: for t.a, "t" moves to TableName and
      // "a" becomes the field.
      spec.TableName = spec.FieldName;
      ExpectNextToken(kTableNameTokens, 30186, "Unexpected token '%s' found at line %d, column %d");
      spec.FieldName = TokenNameBytes(CurrentToken);
      ReadNextToken();
    }
    if (!m_at_end && IsWord(rw::Asc)) {
      ReadNextToken();
    } else if (!m_at_end && IsWord(rw::Desc)) {
      spec.Descending = true;
      ReadNextToken();
    }
    SortSpecifications.push_back(std::move(spec));
    if (m_at_end || CurrentToken.TokenType != tktComma) break;
    ExpectNextToken(kNameTokens | TokenBit(tktInt) | TokenBit(tktReservedWord), 30189,
                    "Unexpected token '%s' found at line %d, column %d");
  }
  return true;
}

// Tries to get all locks of a tree at once, pausing after each failed try. With attempts of 3
// there are three tries, each failure followed by a pause, before the error; with 0 or less it
// raises without trying.
void LockTablesWithRetries(const std::function<bool()>& lock, const std::function<bool()>& unlock,
                           std::int32_t attempts, std::uint32_t pause_ms) {
  for (std::int32_t i = 0; i < attempts; ++i) {
    if (lock()) return;
    // A failed try may already have locked some of the tables. They are released before the pause,
    // so that two sessions that each hold part of what the other needs do not block each other for
    // good.
    if (!unlock()) Raise(20226, "Cannot unlock table");
    core::sleep_ms(pause_ms);
  }
  Raise(20225, "Table is locked");
}

// --- table references ---------------------------------------------------------------------------

TVFSTableReference::~TVFSTableReference() {
  // A long chain of joins is a left-deep tree: free it without recursion
  // on the left side.
  std::unique_ptr<TVFSTableReference> left = std::move(Left);
  while (left) {
    // The next node is detached before this one is freed. The destructor of the freed node then
    // finds an empty Left and does not recurse, so the stack use does not grow with the length of
    // the chain.
    std::unique_ptr<TVFSTableReference> next = std::move(left->Left);
    left.reset();
    left = std::move(next);
  }
}

// Turns this node into the join in place: its former content moves into a new left child. Callers
// may go on using their reference, which now names the whole join. For a JOIN b ON p JOIN c ON q
// the same node is first a, then (a, b), then ((a, b), c).
void TVFSTableReference::MakeJoin(std::unique_ptr<TVFSTableReference> right, std::uint8_t join_type,
                                  std::unique_ptr<TVFSSQLExpression> on_condition,
                                  std::unique_ptr<std::vector<ByteString>> using_columns, bool natural) {
  auto left = std::make_unique<TVFSTableReference>();
  left->Kind = Kind;
  left->DatabaseFileName = std::move(DatabaseFileName);
  left->TableName = std::move(TableName);
  left->Alias = std::move(Alias);
  left->Password = std::move(Password);
  left->InMemory = InMemory;
  left->Natural = Natural;
  left->JoinType = JoinType;
  left->Left = std::move(Left);
  left->Right = std::move(Right);
  left->UsingColumns = std::move(UsingColumns);
  left->OnCondition = std::move(OnCondition);
  left->Subquery = std::move(Subquery);
  // A moved-from string has an unspecified value, so the names are cleared explicitly. side_name
  // reads the alias of a join to qualify USING columns, and a leftover would name the wrong table.
  DatabaseFileName.clear();
  TableName.clear();
  Alias.clear();
  Password.clear();
  InMemory = false;
  Kind = kJoin;
  Left = std::move(left);
  Right = std::move(right);
  JoinType = join_type;
  Natural = natural;
  UsingColumns = std::move(using_columns);
  OnCondition = std::move(on_condition);
}

void TVFSTableReference::MakeDerivedTable(TVFSLexer* lexer, TVFSQuery* query) {
  Kind = kDerived;
  // The constructor parses the whole subquery, so the lexer must stand on its SELECT. The caller
  // has to read the current token again afterwards, as its own copy is out of date.
  Subquery = std::make_unique<TVFSSQLUnion>(lexer, query);
}

// --- SELECT -------------------------------------------------------------------------------------

TVFSSQLSelect::TVFSSQLSelect(TVFSLexer* lexer, TVFSQuery* query) : TVFSSQLCursorCommand(lexer, query) { Parse(); }

TVFSSQLSelect::~TVFSSQLSelect() {
  // The tree reads the FROM items' tables and connections: it goes first.
  RootOperator.reset();
  // After the first build m_items holds raw pointers released from SelectList, and this object
  // owns them. They are freed after the tree, whose operators were given the same items.
  for (TVFSSelectListItem& item : m_items) {
    TVFSExpressionDeleter()(item.Expression);
    item.Expression = nullptr;
  }
}

// Says something only after a build. Pushing a condition down takes the placed parts out of it, so
// an empty condition is one that was applied in full; subqueries in FROM report theirs through
// DerivedConditionsLeft.
bool TVFSSQLSelect::ConditionsApplied() {
  return !DerivedConditionsLeft && (!WhereCondition || WhereCondition->IsEmpty()) &&
         (!HavingCondition || HavingCondition->IsEmpty());
}

std::vector<TVFSSelectListItem> TVFSSQLSelect::alias_view() const {
  std::vector<TVFSSelectListItem> items;
  items.reserve(SelectList.size());
  for (const auto& s : SelectList) items.push_back(s.Item);
  return items;
}

// Accepts an integer token or a parameter that is not NULL. The caller passes the error code, so
// the two numbers of TOP can be told apart. The conversion must use up the whole text, and a
// number too large for 32 bits is refused like any other text.
std::int32_t TVFSSQLSelect::parse_top_number(std::int32_t code) {
  std::int32_t n = 0;
  if (!m_at_end && CurrentToken.TokenType == tktInt) {
    const std::string text = wide_to_ansi(CurrentToken.Text);
    const auto r = std::from_chars(text.data(), text.data() + text.size(), n);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size())
      RaiseToken(code, "Integer expected, but '%s' found at line %d, column %d");
  } else if (!m_at_end && CurrentToken.TokenType == tktParameter && CurrentToken.ParamValue &&
             !CurrentToken.ParamValue->IsNull()) {
    // The conversion works on a local variant, because it changes the type of the value it is
    // called on.
    TVFSVariant v;
    v.Assign(*CurrentToken.ParamValue, true);
    try {
      v.ConvertTo(7);
    } catch (const EVFSException&) {
      RaiseToken(code, "Integer expected, but '%s' found at line %d, column %d");
    }
    n = v.GetAsInteger();
  } else {
    RaiseToken(code, "Integer expected, but '%s' found at line %d, column %d");
  }
  return n;
}

void TVFSSQLSelect::Parse() {
  if (!ReadCurrentToken()) Raise(30155, "Blank SQL command");
  if (!IsWord(rw::Select)) RaiseToken(30156, "SQL token expected, but '%s' found at line %d, column %d");
  ReadNextToken();
  if (!m_at_end && IsWord("ALL")) {
    ReadNextToken();
  } else if (!m_at_end && IsWord(rw::Distinct)) {
    Distinct = true;
    ReadNextToken();
  }
  // TOP 10, 5 gives TopCount 10 and TopFirst 5. Without the second number TopFirst stays negative,
  // which the build turns into a start at row 1.
  if (!m_at_end && IsWord("TOP")) {
    ReadNextToken();
    TopCount = parse_top_number(30158);
    ReadNextToken();
    if (!m_at_end && CurrentToken.Text == u",") {
      ReadNextToken();
      TopFirst = parse_top_number(30159);
      ReadNextToken();
    }
  }
  parse_select_list();
  if (!m_at_end && IsWord("INTO")) {
    ExpectNextToken(kTableNameTokens, 30165, "Table name expected, but '%s' found at line %d, column %d");
    // MEMORY and, after it, IMMEDIATE are read as options in front of the table name, so each must
    // be followed by another name token. IMMEDIATE without MEMORY before it is taken as the table
    // name itself.
    if (IsWord("MEMORY")) {
      InMemory = true;
      ExpectNextToken(kTableNameTokens, 30165, "Table name expected, but '%s' found at line %d, column %d");
      if (IsWord("IMMEDIATE")) {
        IntoImmediate = true;
        ExpectNextToken(kTableNameTokens, 30165, "Table name expected, but '%s' found at line %d, column %d");
      }
    }
    IntoTableName = TokenNameBytes(CurrentToken);
    ReadNextToken();
    if (!m_at_end && CurrentToken.TokenType == tktDot) {
      // As with sort items, a dot makes the first name the qualifier: INTO d.t puts "d" into
      // IntoDatabaseName and "t" into IntoTableName.
      IntoDatabaseName = IntoTableName;
      ExpectNextToken(kQuotedNameTokens, 30166, "Table name expected, but '%s' found at line %d, column %d");
      IntoTableName = TokenNameBytes(CurrentToken);
      ReadNextToken();
    }
  }
  parse_from();
  if (!m_at_end && IsWord(rw::Where)) {
    ReadNextToken();
    // With SELECT * there is no list of items, hence no aliases that a condition could refer to,
    // and the resolving step is left out.
    WhereCondition = parse_condition(!SelectAll);
  }
  if (!m_at_end && IsWord("GROUP")) {
    ReadNextToken();
    if (m_at_end || !IsWord(rw::By)) RaiseTokenExpected(30185, "BY");
    ReadNextToken();
    if (m_at_end) RaiseFmt(30161, "Unexpected end of SQL command found at line %d, column %d", CurrentToken.Line,
                           CurrentToken.Column);
    ParseFieldList(GroupByFields);
  }
  if (!m_at_end && IsWord("HAVING")) {
    ReadNextToken();
    HavingCondition = parse_condition(!SelectAll);
  }
  ParseOrderBy();
}

// The lexer must stand on the first token of the condition. The expression parser moves the lexer
// by itself, so the current token is read again before returning; without that the clause checks
// in Parse would still see the token from before the condition.
std::unique_ptr<TVFSSQLExpression> TVFSSQLSelect::parse_condition(bool resolve_aliases) {
  auto e = std::make_unique<TVFSSQLExpression>();
  e->InMemory = query_in_memory(Query);
  e->AllowSubqueries = true;
  e->ParseCondition(Query, *Lexer);
  if (resolve_aliases) e->ResolveSelectAliases(alias_view(), static_cast<std::int32_t>(SelectList.size()) - 1);
  ReadCurrentToken();
  return e;
}

void TVFSSQLSelect::parse_select_list() {
  // A bare * leaves SelectList empty and sets SelectAll, and the list ends there. In SELECT *, a
  // the comma is then met by the check for FROM, which raises.
  if (!m_at_end && CurrentToken.TokenType == tktString && CurrentToken.Text == u"*") {
    SelectAll = true;
    ReadNextToken();
    return;
  }
  SelectList.reserve(8);  // most lists are short: room for them at once
  while (true) {
    const TToken start = CurrentToken;
    auto e = std::make_unique<TVFSSQLExpression>();
    e->InMemory = query_in_memory(Query);
    e->AllowSubqueries = true;
    if (m_at_end) RaiseFmt(30160, "Expression expected, but '%s' found at line %d, column %d", "", start.Line,
                           start.Column);
    e->ParseValueExpression(Query, *Lexer);
    if (e->IsEmpty()) RaiseToken(30160, "Expression expected, but '%s' found at line %d, column %d");
    ReadCurrentToken();
    ByteString alias;
    if (!m_at_end && IsWord(rw::As)) {
      ExpectNextToken(kNameTokens, 30162, "Field pseudonym expected, but '%s' found at line %d, column %d");
      alias = wide_to_ansi(CurrentToken.Text);
      ReadNextToken();
    } else if (!m_at_end && (kNameTokens & TokenBit(static_cast<TTokenType>(CurrentToken.TokenType))) != 0 &&
               CurrentToken.Text != u"*") {
      alias = wide_to_ansi(CurrentToken.Text);
      ReadNextToken();
    }
    TVFSSelectItem item;
    item.Item.IsExpression = !e->IsFieldReference();
    if (!item.Item.IsExpression) {
      ByteString table, field;
      e->GetFieldName(table, field);
      // A field named twice from the same table cannot stand twice as a plain field, since both
      // columns would have one name. The repeat is kept as an expression. t.* is left out of the
      // check, as it stands for a set of fields.
      bool duplicate = false;
      if (field != "*") {
        for (const auto& other : SelectList)
          if (!other.Item.IsExpression && same_text(other.Item.TableName, table) &&
              same_text(other.Item.FieldName, field))
            duplicate = true;
      }
      item.Item.TableName = table;
      item.Item.FieldName = field;
      if (duplicate) {
        item.Item.IsExpression = true;
        item.Duplicate = true;
        item.Expression = std::move(e);
        if (alias.empty()) {
          // Looks for the first free suffix among the items of the same table qualifier. In SELECT
          // a, a, a the first stays the plain field, the second becomes a_1, and the third finds
          // a_1 taken as an alias and becomes a_2. An alias given in the statement is kept as it
          // is.
          for (std::int32_t n = 1;; ++n) {
            const ByteString candidate = field + "_" + std::to_string(n);
            bool taken = false;
            for (const auto& other : SelectList)
              if (same_text(other.Item.TableName, table) &&
                  (same_text(other.Item.FieldName, candidate) || same_text(other.Item.Alias, candidate)))
                taken = true;
            if (!taken) {
              alias = candidate;
              break;
            }
          }
        }
      } else {
        item.AllFields = field == "*";
      }
    } else {
      item.Expression = std::move(e);
    }
    item.Item.Alias = alias;
    SelectList.push_back(std::move(item));
    if (m_at_end || CurrentToken.TokenType != tktComma) break;
    ReadNextToken();
  }
}

void TVFSSQLSelect::parse_from() {
  if (m_at_end || !IsWord(rw::From)) RaiseTokenExpected(30184, "FROM");
  bool first = true;
  while (true) {
    // Steps over FROM or the comma before each item. The first item and the later ones raise
    // different codes with the same text.
    ExpectNextToken(kTableNameTokens | TokenBit(tktLeftParenthesis), first ? 30180 : 30181,
                    "Table name expected, but '%s' found at line %d, column %d");
    std::unique_ptr<TVFSTableReference> reference;
    if (!parse_table_reference(reference))
      RaiseToken(first ? 30183 : 30182, "Table name expected, but '%s' found at line %d, column %d");
    TableReferences.push_back(std::move(reference));
    // Each further item joins the ones before it: a level of the tree.
    if (static_cast<std::int32_t>(TableReferences.size()) + StatementParseNesting() > kMaxExpressionNesting)
      TVFSStatementNesting::RaiseTooDeep(CurrentToken);
    first = false;
    if (m_at_end || CurrentToken.TokenType != tktComma) break;
  }
}

// Reads one table, subquery or parenthesised reference together with the joins that follow it. It
// returns false, with the lexer not moved and the target untouched, when the token cannot start a
// reference; each caller then raises its own error code.
bool TVFSSQLSelect::parse_table_reference(std::unique_ptr<TVFSTableReference>& target) {
  if (m_at_end) return false;
  // This method, parse_joins and the subquery constructors call one another, so the guard bounds
  // the stack they use as well as the depth of the tree.
  TVFSStatementNesting nest(1, CurrentToken);
  if (CurrentToken.TokenType == tktLeftParenthesis) {
    ReadNextToken();
    if (!parse_table_reference(target))
      RaiseToken(30179, "Field name expected, but '%s' found at line %d, column %d");
    if (!m_at_end && CurrentToken.TokenType == tktRightParenthesis) ReadNextToken();
    ByteString alias;
    ParseAlias(alias);
    target->Alias = alias;
    parse_joins(*target);
    return true;
  }
  if (IsWord(rw::Select)) {
    if (!target) target = std::make_unique<TVFSTableReference>();
    target->MakeDerivedTable(Lexer, Query);
    ReadCurrentToken();
    parse_joins(*target);
    return true;
  }
  if ((kTableNameTokens & TokenBit(static_cast<TTokenType>(CurrentToken.TokenType))) == 0) return false;
  if (!target) target = std::make_unique<TVFSTableReference>();
  TVFSTableReference& r = *target;
  r.Kind = TVFSTableReference::kStored;
  r.InMemory = query_in_memory(Query);
  // MEMORY in front of the name puts this one table in memory even if the query is not; a query in
  // memory has already set the flag for all its stored tables.
  if (IsWord("MEMORY")) {
    r.InMemory = true;
    ReadNextToken();
    if (m_at_end) RaiseFmt(30161, "Unexpected end of SQL command found at line %d, column %d", CurrentToken.Line,
                           CurrentToken.Column);
  }
  if (CurrentToken.TokenType == tktParameter) {
    const ByteString text = TokenNameBytes(CurrentToken);
    // A parameter may carry a quoted database file name, one separator and the table name in a
    // single text. For "db".t the closing quote is at 3, so the file name is the two characters
    // from 1 and the table name starts at 5.
    const std::size_t close = text.size() > 1 && text[0] == '"' ? text.find('"', 1) : ByteString::npos;
    if (close != ByteString::npos) {
      r.DatabaseFileName = text.substr(1, close - 1);
      // If the text ends at the closing quote, close + 2 lies beyond its end and substr would
      // throw, so the table name is left empty.
      r.TableName = close + 2 <= text.size() ? text.substr(close + 2) : ByteString();
    } else {
      r.TableName = text;
    }
  } else {
    r.TableName = wide_to_ansi(CurrentToken.Text);
  }
  ReadNextToken();
  if (!m_at_end) {
    if (CurrentToken.TokenType == tktDot) {
      r.DatabaseFileName = r.TableName;
      ReadNextToken();
      r.TableName = TokenNameBytes(CurrentToken);
      ReadNextToken();
    }
    ByteString alias;
    if (ParseAlias(alias)) r.Alias = alias;
    if (!m_at_end && IsWord("PASSWORD")) {
      ExpectNextToken(kPasswordTokens, 30178,
                      "Quoted password expected (for PASSWORD \"passwordData\"), but '%s' found at line %d, column %d");
      r.Password = TokenNameBytes(CurrentToken);
      ReadNextToken();
    }
  }
  parse_joins(r);
  return true;
}

// Folds the joins after a reference into it, one per turn. The right side is read by
// parse_table_reference and takes its own joins first: in a JOIN b JOIN c ON p ON q, the condition
// p belongs to b and c, and q to the join with a. With a JOIN b ON p JOIN c ON q, the ON ends the
// right side and the chain grows to the left.
void TVFSSQLSelect::parse_joins(TVFSTableReference& reference) {
  constexpr const char* kUnexpected = "Unexpected token '%s' found at line %d, column %d";
  auto join_word = [&] {
    return IsWord("CROSS") || IsWord("NATURAL") || IsWord("INNER") || IsWord("LEFT") || IsWord("RIGHT") ||
           IsWord("FULL") || IsWord("OUTER") || IsWord("JOIN");
  };
  std::int32_t joins = 0;
  while (!m_at_end && CurrentToken.TokenType == tktReservedWord && join_word()) {
    // Each join of the chain is a level of the tree.
    if (++joins + StatementParseNesting() > kMaxExpressionNesting) TVFSStatementNesting::RaiseTooDeep(CurrentToken);
    bool natural = false, any_word = false;
    std::uint8_t type = TVFSTableReference::jtInner;
    // CROSS stands alone, whereas NATURAL may be followed by INNER or by a side. any_word records
    // that a join has begun, after which a missing JOIN is an error and no longer the end of the
    // list.
    if (IsWord("CROSS")) {
      type = TVFSTableReference::jtCross;
      any_word = true;
      ExpectNextToken(kReservedWordTokens, 30168, kUnexpected);
    } else {
      if (IsWord("NATURAL")) {
        natural = any_word = true;
        ExpectNextToken(kReservedWordTokens, 30169, kUnexpected);
      }
      bool side = false;
      if (IsWord("INNER")) {
        any_word = true;
        ExpectNextToken(kReservedWordTokens, 30170, kUnexpected);
      } else if (IsWord("LEFT")) {
        type = TVFSTableReference::jtLeft;
        side = any_word = true;
        ExpectNextToken(kReservedWordTokens, 30171, kUnexpected);
      } else if (IsWord("RIGHT")) {
        type = TVFSTableReference::jtRight;
        side = any_word = true;
        ExpectNextToken(kReservedWordTokens, 30172, kUnexpected);
      } else if (IsWord("FULL")) {
        type = TVFSTableReference::jtFull;
        side = any_word = true;
        ExpectNextToken(kReservedWordTokens, 30173, kUnexpected);
      }
      // OUTER is accepted after LEFT, RIGHT or FULL; after INNER it falls through to the check for
      // JOIN and raises.
      if (side && IsWord("OUTER")) ExpectNextToken(kReservedWordTokens, 30174, kUnexpected);
    }
    if (!IsWord("JOIN")) {
      if (!any_word) return;  // OUTER alone ends the FROM list
      RaiseTokenExpected(30175, "JOIN");
    }
    ReadNextToken();
    std::unique_ptr<TVFSTableReference> right;
    if (!parse_table_reference(right))
      RaiseToken(30176, "Table name expected, but '%s' found at line %d, column %d");
    std::unique_ptr<TVFSSQLExpression> on;
    std::unique_ptr<std::vector<ByteString>> using_columns;
    if (!m_at_end && IsWord("ON")) {
      ReadNextToken();
      on = parse_condition(!SelectAll);
    } else if (!m_at_end && IsWord("USING")) {
      ReadNextToken();
      if (m_at_end || CurrentToken.TokenType != tktLeftParenthesis) RaiseTokenExpected(30167, "(");
      ReadNextToken();
      using_columns = std::make_unique<std::vector<ByteString>>();
      ParseColumnNameList(*using_columns);
      if (!m_at_end && CurrentToken.TokenType == tktRightParenthesis) ReadNextToken();
    }
    reference.MakeJoin(std::move(right), type, std::move(on), std::move(using_columns), natural);
  }
}

// --- query expressions --------------------------------------------------------------------------

TVFSQueryExprNode::~TVFSQueryExprNode() {
  // Chains of set operations are left-deep: free the left side iteratively.
  std::unique_ptr<TVFSQueryExprNode> left = std::move(Left);
  while (left) {
    std::unique_ptr<TVFSQueryExprNode> next = std::move(left->Left);
    left.reset();
    left = std::move(next);
  }
}

// Like MakeJoin, moves the present node into a new left child and turns this one into the
// operation, so a chain a UNION b UNION c becomes ((a, b), c) under an unchanged pointer.
void TVFSQueryExprNode::Combine(std::uint8_t operation, std::unique_ptr<TVFSQueryExprNode> right,
                                std::unique_ptr<std::vector<ByteString>> columns, bool corresponding, bool all) {
  auto copy = std::make_unique<TVFSQueryExprNode>();
  copy->Operation = Operation;
  copy->Left = std::move(Left);
  copy->Right = std::move(Right);
  copy->All = All;
  copy->Corresponding = Corresponding;
  copy->CorrespondingColumns = std::move(CorrespondingColumns);
  copy->Select = std::move(Select);
  copy->Depth = Depth;
  Operation = operation;
  // The depth is one more than that of the deeper side. It is kept up to date here so that
  // check_tree_depth can test the limit without walking the tree.
  Depth = 1 + std::max(copy->Depth, right ? right->Depth : 0);
  Left = std::move(copy);
  Right = std::move(right);
  CorrespondingColumns = std::move(columns);
  Corresponding = corresponding;
  All = all;
}

bool TVFSQueryExprNode::AllConditionsApplied() {
  if (Operation == opLeaf) return Select && Select->ConditionsApplied();
  return Left->AllConditionsApplied() && Right->AllConditionsApplied();
}

bool TVFSQueryExprNode::HasInto() {
  if (Operation == opLeaf) return Select && !Select->IntoTableName.empty();
  return Left->HasInto() || Right->HasInto();
}

TVFSSQLUnion::TVFSSQLUnion(TVFSLexer* lexer, TVFSQuery* query) : TVFSSQLCursorCommand(lexer, query) { Parse(); }

TVFSSQLUnion::~TVFSSQLUnion() {
  RootOperator.reset();  // before the SELECTs whose tables it reads
}

bool TVFSSQLUnion::ConditionsApplied() { return Root && Root->AllConditionsApplied(); }

void TVFSSQLUnion::Parse() {
  ReadCurrentToken();
  Root = parse_expression();
  ParseOrderBy();
  // The last SELECT of a chain has already read the ORDER BY at the end of the statement as its
  // own, although it is meant for the combined rows. It is moved up here and cleared there, so
  // that it is not applied to that one side. A single SELECT has no right side and keeps its own
  // order.
  if (SortSpecifications.empty() && Root->Right && Root->Right->Operation == TVFSQueryExprNode::opLeaf) {
    SortSpecifications = std::move(Root->Right->Select->SortSpecifications);
    Root->Right->Select->SortSpecifications.clear();
  }
  if (Root->Operation != TVFSQueryExprNode::opLeaf && Root->HasInto())
    Raise(20272,
          "UNION subselect cannot contain INTO caluse. Use SELECT * INTO table FROM (select ... union select ...) "
          "instead");
  // Execute runs on this object, not on the SELECT inside, and looks at its own INTO fields. A
  // statement that is one SELECT therefore has to hand its target up.
  if (Root->Operation == TVFSQueryExprNode::opLeaf) {
    TVFSSQLSelect& s = *Root->Select;
    IntoTableName = s.IntoTableName;
    IntoDatabaseName = s.IntoDatabaseName;
    InMemory = s.InMemory;
    IntoImmediate = s.IntoImmediate;
  }
}

// Enters on the operator word and steps over it. columns stays null unless a BY list was given,
// and node_tree relies on this to tell plain CORRESPONDING from CORRESPONDING BY.
void TVFSSQLUnion::parse_set_options(bool& all, bool& corresponding,
                                     std::unique_ptr<std::vector<ByteString>>& columns) {
  ReadNextToken();
  all = false;
  corresponding = false;
  if (!m_at_end && IsWord("ALL")) {
    all = true;
    ReadNextToken();
  }
  if (!m_at_end && IsWord("CORRESPONDING")) {
    corresponding = true;
    ReadNextToken();
    if (!m_at_end && IsWord(rw::By)) {
      ReadNextToken();
      if (m_at_end || CurrentToken.TokenType != tktLeftParenthesis) RaiseTokenExpected(30193, "(");
      ReadNextToken();
      columns = std::make_unique<std::vector<ByteString>>();
      ParseColumnNameList(*columns);
      if (!m_at_end && CurrentToken.TokenType == tktRightParenthesis) ReadNextToken();
    }
  }
}

namespace {
// A chain of set operations is read by a loop, so the nesting counter does not grow with it, yet
// the tree becomes one level deeper each turn. node_tree and the other walkers recurse along that
// tree, so its depth is tested together with the current nesting.
void check_tree_depth(const TVFSQueryExprNode& node, const TToken& at) {
  if (node.Depth + StatementParseNesting() > kMaxExpressionNesting) TVFSStatementNesting::RaiseTooDeep(at);
}
}  // namespace

// UNION, EXCEPT and MINUS have equal rank and group from the left; MINUS is another word for
// EXCEPT. INTERSECT binds tighter because parse_term takes it first: a UNION b INTERSECT c is a
// UNION (b INTERSECT c), while a UNION b EXCEPT c is (a UNION b) EXCEPT c.
std::unique_ptr<TVFSQueryExprNode> TVFSSQLUnion::parse_expression() {
  std::unique_ptr<TVFSQueryExprNode> node = parse_term();
  while (!m_at_end && (IsWord("UNION") || IsWord("EXCEPT") || IsWord("MINUS"))) {
    const TToken at = CurrentToken;
    const std::uint8_t operation = IsWord("UNION") ? TVFSQueryExprNode::opUnion : TVFSQueryExprNode::opExcept;
    bool all, corresponding;
    std::unique_ptr<std::vector<ByteString>> columns;
    parse_set_options(all, corresponding, columns);
    std::unique_ptr<TVFSQueryExprNode> right = parse_term();
    node->Combine(operation, std::move(right), std::move(columns), corresponding, all);
    check_tree_depth(*node, at);
  }
  return node;
}

std::unique_ptr<TVFSQueryExprNode> TVFSSQLUnion::parse_term() {
  std::unique_ptr<TVFSQueryExprNode> node = parse_primary();
  while (!m_at_end && IsWord("INTERSECT")) {
    const TToken at = CurrentToken;
    bool all, corresponding;
    std::unique_ptr<std::vector<ByteString>> columns;
    parse_set_options(all, corresponding, columns);
    std::unique_ptr<TVFSQueryExprNode> right = parse_primary();
    node->Combine(TVFSQueryExprNode::opIntersect, std::move(right), std::move(columns), corresponding, all);
    check_tree_depth(*node, at);
  }
  return node;
}

std::unique_ptr<TVFSQueryExprNode> TVFSSQLUnion::parse_primary() {
  if (!m_at_end && CurrentToken.TokenType == tktLeftParenthesis) {
    TVFSStatementNesting nest(1, CurrentToken);
    ReadNextToken();
    // Parentheses add no node of their own: the inner expression is returned as it is, and the
    // grouping is kept by its place in the tree.
    std::unique_ptr<TVFSQueryExprNode> inner = parse_expression();
    if (!m_at_end && CurrentToken.TokenType == tktRightParenthesis) ReadNextToken();
    return inner;
  }
  if (m_at_end || !IsWord(rw::Select)) RaiseTokenExpected(30194, "SELECT");
  auto leaf = std::make_unique<TVFSQueryExprNode>();
  TVFSStatementNesting nest(1, CurrentToken);
  leaf->Select = std::make_unique<TVFSSQLSelect>(Lexer, Query);
  ReadCurrentToken();
  return leaf;
}

// --- operator trees -----------------------------------------------------------------------------

namespace {

// Whether the operator's rows depend on a count (a TOP, an early stop
// handed down): nothing from above may filter or order below it.
bool counts_rows(TVFSAO& ao) {
  return dynamic_cast<TVFSAOSQLTopRowCount*>(&ao) != nullptr || ao.RowLimit >= 0 || ao.FirstRow > 1;
}

// The operator tree as conditions are pushed onto it. Conditions go below a
// one-input operator or a stored table, never into one side of a set
// operation, under a grouping or into a derived table; nor into anything
// whose rows depend on a count or an order (a TOP, an early stop handed
// down): a condition there would pick the rows before they are counted.
class TreeSink final : public TVFSConditionSink {
 public:
  explicit TreeSink(TVFSAO* ao) : m_ao(ao) {}
  TVFSAO* AO() override { return m_ao; }
  TVFSConditionSink* Left() override { return child(m_ao->Left(), m_left); }
  TVFSConditionSink* Right() override { return child(m_ao->Right(), m_right); }
  bool IsOuterJoin() override {
    auto* join = dynamic_cast<TVFSAOJoin*>(m_ao);
    return join && join->IsOuter;
  }
  void AddCondition(std::unique_ptr<TVFSSQLExpression> condition) override {
    m_ao->AddCondition(TVFSExpressionPtr(condition.release()));
  }

 private:
  // A null child tells the pushing code that it can go no deeper, so a condition stays at this
  // operator or above. The child sink is made on first use and then kept, so repeated calls get
  // the same pointer for as long as the parent lives.
  TVFSConditionSink* child(TVFSAO* ao, std::unique_ptr<TreeSink>& sink) {
    if (!ao || !descends() || counts_rows(*ao)) return nullptr;
    if (!sink) sink = std::make_unique<TreeSink>(ao);
    return sink.get();
  }
  bool descends() const {
    return dynamic_cast<TVFSAOTableExpr*>(m_ao) != nullptr || dynamic_cast<TVFSAOJoin*>(m_ao) != nullptr;
  }
  TVFSAO* m_ao;
  std::unique_ptr<TreeSink> m_left, m_right;
};

// Works on the condition in place: parts that an operator takes are removed, the rest stays with
// the caller. That is why callers test IsEmpty afterwards, and why the same condition can be
// offered again to a later, larger tree.
void push_down(TVFSSQLExpression* condition, TVFSAO* tree, TVFSAO* outer_operator, TVFSCursor* outer_cursor,
               bool descend) {
  if (!condition || condition->IsEmpty()) return;
  TreeSink sink(tree);
  condition->PushDownConditions(&sink, outer_operator, outer_cursor, descend, false);
}

[[noreturn]] void not_available(const char* what) {
  RaiseFmt(30541, "Query execution is not available (%s)", what);
}

// The qualifier a USING column takes on one side of a join.
std::string side_name(const TVFSTableReference& side) {
  // The alias hides the table name, so USING (id) on a JOIN b x compares a.id with x.id. A join or
  // a subquery without an alias has no name of its own, and its column is then looked up
  // unqualified.
  if (!side.Alias.empty()) return side.Alias;
  return side.Kind == TVFSTableReference::kStored ? side.TableName : std::string();
}

TVFSFields fields_of(const std::vector<TVFSSelectListItem>& items) {
  TVFSFields f;
  for (const auto& item : items) f.Add(item);
  return f;
}

}  // namespace

// Makes the operator for one FROM item and calls itself for both sides of a join. Tables of the
// query's own database use the query's connection; an item from another file owns its connection,
// which must outlive the operator built over it.
std::unique_ptr<TVFSAO> TVFSSQLSelect::item_operator(TVFSTableReference& item, TVFSQuery* query,
                                                     TVFSAO* outer_operator, TVFSCursor* outer_cursor,
                                                     bool allow_unapplied) {
  switch (item.Kind) {
    case TVFSTableReference::kStored: {
      auto table = std::make_unique<TVFSTable>();
      table->LeanDefinitions = true;  // the tree reads it through its cursor only
      table->SetSessionName(query->SessionName());
      if (!item.DatabaseFileName.empty()) {
        // Another database file: a connection of its own in the query's
        // session, with the query's rules. Its password stays out of every
        // message.
        item.Connection = std::make_unique<TVFSDatabase>();
        TVFSDatabase& c = *item.Connection;
        if (query->Database) {
          c.MultiUser = query->Database->MultiUser;
          c.DisableTempFiles = query->Database->DisableTempFiles;
        }
        c.SetDatabaseFileName(item.DatabaseFileName);
        c.SetSessionName(query->SessionName());
        // The generated name can clash with a database that already exists in the session, so a
        // new one is tried after each failure. The ninth failure, at tries 8, is passed on.
        for (int tries = 0;; ++tries) {
          try {
            c.SetDatabaseName(GenerateUniqueName("TEMP_DB"));
            break;
          } catch (const EDatabaseError&) {
            if (tries >= 8) throw;
          }
        }
        c.SetPassword(item.Password);
        c.SilentMode = true;
        table->SetDatabaseName(c.DatabaseName());
      } else {
        table->SetDatabaseName(query->DatabaseName());
      }
      table->SetTableName(item.TableName);
      table->SetInMemory(item.InMemory || query->InMemory());
      TVFSDatabase* database = item.Connection ? item.Connection.get() : query->Database;
      return std::make_unique<TVFSAOTable>(item.TableName, item.Alias, database, std::move(table));
    }
    case TVFSTableReference::kDerived: {
      // The subquery is built as if a live result were wanted, which makes its build apply a
      // DISTINCT in place instead of adding one more layer on top.
      std::unique_ptr<TVFSAO> tree =
          item.Subquery->BuildOperatorTree(query, true, outer_operator, outer_cursor, allow_unapplied);
      if (!tree) return tree;
      // Gathers over all FROM items, so one subquery with a condition left is enough to set it;
      // the build resets it at its start.
      DerivedConditionsLeft = DerivedConditionsLeft || !item.Subquery->ConditionsApplied();
      // The statement around reads the subquery's answer through a table of
      // its own: the subquery's tree keeps its own names and rows.
      return std::make_unique<TVFSAODerivedTable>(tree.release(), item.Alias);
    }
    default: break;
  }
  // A join.
  std::unique_ptr<TVFSAO> left = item_operator(*item.Left, query, outer_operator, outer_cursor, allow_unapplied);
  std::unique_ptr<TVFSAO> right = item_operator(*item.Right, query, outer_operator, outer_cursor, allow_unapplied);
  const bool outer = item.JoinType == TVFSTableReference::jtLeft || item.JoinType == TVFSTableReference::jtRight ||
                     item.JoinType == TVFSTableReference::jtFull;
  std::vector<TVFSSelectListItem> left_keys, right_keys;
  if (!item.Natural && item.JoinType != TVFSTableReference::jtCross) {
    if (item.UsingColumns) {
      // Each USING column becomes a pair of keys at the same position in both lists, with the same
      // field name and the qualifier of its side.
      for (const ByteString& column : *item.UsingColumns) {
        TVFSSelectListItem l, r;
        l.TableName = side_name(*item.Left);
        r.TableName = side_name(*item.Right);
        l.FieldName = r.FieldName = column;
        left_keys.push_back(l);
        right_keys.push_back(r);
      }
    } else {
      if (item.OnCondition) item.OnCondition->ExtractJoinKeys(left.get(), right.get(), left_keys, right_keys);
      // WHERE may supply keys for an inner join, where it makes no difference whether rows are
      // dropped while joining or afterwards. For an outer join it does: a row without a match must
      // first be filled up with NULLs and then be tested by WHERE.
      if (!outer && WhereCondition) WhereCondition->ExtractJoinKeys(left.get(), right.get(), left_keys, right_keys);
    }
  }
  TVFSSQLExpression* remainder = nullptr;
  // In an outer join the rest of ON decides which rows match and must not remove unmatched rows
  // from the result. It is handed to the join itself, which takes over ownership, and is not
  // pushed as a filter.
  if (outer && item.OnCondition && !item.OnCondition->IsEmpty()) remainder = item.OnCondition.release();
  const TVFSFields lk = fields_of(left_keys), rk = fields_of(right_keys);
  auto join = std::make_unique<TVFSAOJoin>(left.release(), right.release(), item.JoinType, item.Natural, &lk, &rk,
                                           remainder);
  if (!outer && item.OnCondition) {
    // For an inner join what is left of ON acts as a filter. It is offered to the join operator
    // without going into its inputs, and a part that the join cannot take is an error unless
    // unapplied conditions are allowed.
    push_down(item.OnCondition.get(), join.get(), outer_operator, outer_cursor, false);
    if (!allow_unapplied && !item.OnCondition->IsEmpty()) Raise(20270, "ON condition for JOIN is not applicable");
  }
  return join;
}

std::unique_ptr<TVFSAO> TVFSSQLSelect::BuildOperatorTree(TVFSQuery* query, bool request_live,
                                                         TVFSAO* outer_operator, TVFSCursor* outer_cursor,
                                                         bool allow_unapplied) {
  if (!query) not_available("no query");
  BuildQuery = query;
  DerivedConditionsLeft = false;
  // The expressions move out of SelectList once and then belong to m_items. A second build of the
  // same statement must reuse m_items, since the pointers in SelectList are null by then.
  if (!m_items_made) {
    for (TVFSSelectItem& s : SelectList) {
      TVFSSelectListItem item = s.Item;
      item.AllFields = s.AllFields;
      item.FieldAsExpression = s.Duplicate;
      item.Expression = s.Expression.release();
      m_items.push_back(std::move(item));
    }
    m_items_made = true;
  }
  const std::int32_t last = static_cast<std::int32_t>(m_items.size()) - 1;

  // parse_from adds at least one reference or raises, so the first element exists.
  std::unique_ptr<TVFSAO> tree =
      item_operator(*TableReferences[0], query, outer_operator, outer_cursor, allow_unapplied);
  // Further FROM items join the tree so far: on the pairs WHERE gives, else
  // as a cross join.
  for (std::size_t i = 1; i < TableReferences.size(); ++i) {
    std::unique_ptr<TVFSAO> next =
        item_operator(*TableReferences[i], query, outer_operator, outer_cursor, allow_unapplied);
    std::vector<TVFSSelectListItem> left_keys, right_keys;
    if (WhereCondition) WhereCondition->ExtractJoinKeys(tree.get(), next.get(), left_keys, right_keys);
    const TVFSFields lk = fields_of(left_keys), rk = fields_of(right_keys);
    // FROM a, b WHERE a.id = b.id yields a key pair and becomes an inner join; with no pair the
    // join is a cross join and gets null key lists.
    const bool pairs = !left_keys.empty();
    tree = std::make_unique<TVFSAOJoin>(tree.release(), next.release(),
                                        pairs ? TVFSTableReference::jtInner : TVFSTableReference::jtCross, false,
                                        pairs ? &lk : nullptr, pairs ? &rk : nullptr, nullptr);
  }

  // An aggregate in the select list groups even without GROUP BY, as in SELECT COUNT(*) FROM t.
  bool grouping = !GroupByFields.empty();
  if (!SelectAll)
    for (const auto& item : m_items)
      if (item.Expression && item.Expression->IsAggregated()) grouping = true;

  // Decides whether a computing layer is needed under what follows. In SELECT a + 1 AS x FROM t
  // GROUP BY x the grouping needs x as a field, so the layer that computes it must lie below.
  // Without grouping, computed items over a bare table need a layer too, since the table yields
  // stored fields. A repeated field counts as computed.
  if (grouping || tree->IsTable) {
    bool computed = false, named_in_group = false;
    for (const auto& item : m_items) {
      if (!item.Expression || item.Expression->IsAggregated()) continue;
      if (!item.IsExpression && !item.FieldAsExpression) continue;
      computed = true;
      for (const auto& g : GroupByFields)
        if (!item.Alias.empty() && same_text(item.Alias, g.FieldName)) named_in_group = true;
    }
    if (computed && grouping && named_in_group) {
      tree = std::make_unique<TVFSAOTableExpr>(tree.release());
      tree->SetSelectList(m_items, last, false);
    } else if (computed && !grouping) {
      tree = std::make_unique<TVFSAOTableExpr>(tree.release());
    }
  }
  // First offer of WHERE, deep into the tree and before grouping, so that rows are dropped before
  // they are grouped. What stays behind is offered once more to the finished tree below.
  push_down(WhereCondition.get(), tree.get(), outer_operator, outer_cursor, true);
  TVFSAOGroupBy* group_by = nullptr;
  if (grouping) {
    const TVFSFields group = fields_of(GroupByFields);
    try {
      tree = std::make_unique<TVFSAOGroupBy>(tree.release(), &group, m_items, last);
    } catch (...) {
      // The pointers are cleared after freeing, so that the loop in the destructor does not free
      // the same expressions again.
      for (TVFSSelectListItem& item : m_items) {
        TVFSExpressionDeleter()(item.Expression);
        item.Expression = nullptr;
      }
      throw;
    }
    group_by = static_cast<TVFSAOGroupBy*>(tree.get());
  }
  // The computing layer made for GROUP BY already has a select list; the final one then goes into
  // a layer above it.
  if (tree->SelectListSet) tree = std::make_unique<TVFSAOTableExpr>(tree.release());
  // For a bare table and a result that need not be live, DISTINCT waits for the extra layer at the
  // end: the table operator gets the columns and the order, and the layer above removes the
  // duplicates. With TOP this is not done, as the duplicates must be gone before rows are counted.
  const bool later = !request_live && tree->IsTable && TopCount == -1;
  tree->SetSelectList(m_items, SelectAll ? -1 : last, later ? false : Distinct);
  if (group_by && HavingCondition) {
    // HAVING is offered to the top of the tree first. If another layer lies over the grouping, the
    // rest is offered to the grouping operator itself, which group_by still points to.
    push_down(HavingCondition.get(), tree.get(), outer_operator, outer_cursor, false);
    if (group_by != tree.get()) push_down(HavingCondition.get(), group_by, outer_operator, outer_cursor, false);
    if (!allow_unapplied && !HavingCondition->IsEmpty()) Raise(20244, "'Having' condition is not applicable");
  }
  ApplyOrderBy(*tree);
  push_down(WhereCondition.get(), tree.get(), outer_operator, outer_cursor, false);
  if (!allow_unapplied && WhereCondition && !WhereCondition->IsEmpty())
    Raise(30144, "Search condition is not applicable");
  // TOP is added after the order and the last of WHERE, so it counts rows that are already
  // filtered and sorted.
  if (TopCount != -1) {
    tree = std::make_unique<TVFSAOSQLTopRowCount>(tree.release());
    tree->SetTopRowCount(TopFirst < 0 ? 1 : TopFirst, TopCount);
  }
  if (later) {
    tree = std::make_unique<TVFSAOTableExpr>(tree.release());
    tree->SetSelectList(m_items, SelectAll ? -1 : last, Distinct);
  }
  return tree;
}

std::unique_ptr<TVFSAO> TVFSSQLUnion::node_tree(TVFSQueryExprNode& node, TVFSQuery* query, bool request_live,
                                                TVFSAO* outer_operator, TVFSCursor* outer_cursor,
                                                bool allow_unapplied) {
  if (node.Operation == TVFSQueryExprNode::opLeaf)
    return node.Select->BuildOperatorTree(query, request_live, outer_operator, outer_cursor, allow_unapplied);
  // The sides are not the final result, so they are built with the live flag set whatever the
  // caller asked for, as subqueries in FROM are.
  std::unique_ptr<TVFSAO> left = node_tree(*node.Left, query, true, outer_operator, outer_cursor, allow_unapplied);
  std::unique_ptr<TVFSAO> right =
      node_tree(*node.Right, query, true, outer_operator, outer_cursor, allow_unapplied);
  std::unique_ptr<TVFSFields> columns;
  if (node.CorrespondingColumns) {
    columns = std::make_unique<TVFSFields>();
    for (const ByteString& name : *node.CorrespondingColumns) {
      TVFSSelectListItem item;
      item.FieldName = name;
      columns->Add(item);
    }
  }
  const std::uint8_t kind = node.Operation == TVFSQueryExprNode::opUnion       ? ukUnion
                            : node.Operation == TVFSQueryExprNode::opIntersect ? ukIntersect
                                                                                : ukExcept;
  // With a BY list the names are passed and the flag for matching all common columns is false.
  // Duplicates are removed unless ALL was given.
  return std::make_unique<TVFSAOUnion>(std::move(left), std::move(right), kind, outer_operator, outer_cursor,
                                       node.Corresponding && !columns, !node.All, columns.get());
}

std::unique_ptr<TVFSAO> TVFSSQLUnion::BuildOperatorTree(TVFSQuery* query, bool request_live, TVFSAO* outer_operator,
                                                        TVFSCursor* outer_cursor, bool allow_unapplied) {
  BuildQuery = query;
  std::unique_ptr<TVFSAO> tree =
      node_tree(*Root, query, request_live, outer_operator, outer_cursor, allow_unapplied);
  // An ORDER BY after a parenthesised SELECT with TOP orders the rows the
  // TOP kept: a TOP given an order would sort its input before it counts.
  if (!SortSpecifications.empty() && counts_rows(*tree)) tree = std::make_unique<TVFSAOTableExpr>(tree.release());
  ApplyOrderBy(*tree);
  return tree;
}

}  // namespace nelvo::sql

namespace nelvo::sql {

// --- the kept tree ----------------------------------------------------------------------------------

bool g_keep_select_trees = true;

// Looks at the parsed statement and the present call and changes nothing. Execute asks before it
// builds, and TakeUpAgain asks again, since the settings of the query may have changed in between.
// SELECT a, b FROM t with a simple WHERE qualifies; a join, a computed column, TOP, DISTINCT or
// ORDER BY does not.
bool TVFSSQLUnion::keepable(TVFSQuery* query, bool request_live, TVFSAO* outer_operator,
                            TVFSCursor* outer_cursor) const {
  // Narrow on purpose: anything that reads more than the types of the
  // parameters, or builds more than one stored-table leaf, is built anew.
  if (!g_keep_select_trees || !query || !request_live || outer_operator || outer_cursor || query->InMemory() ||
      InMemory || !IntoTableName.empty() || !SortSpecifications.empty() || !Root ||
      Root->Operation != TVFSQueryExprNode::opLeaf || !Root->Select)
    return false;
  const TVFSSQLSelect& s = *Root->Select;
  if (s.Distinct || s.TopCount != -1 || s.TopFirst != -1 || !s.GroupByFields.empty() || s.HavingCondition ||
      !s.IntoTableName.empty() || !s.SortSpecifications.empty() || s.TableReferences.size() != 1)
    return false;
  const TVFSTableReference& t = *s.TableReferences[0];
  if (t.Kind != TVFSTableReference::kStored || !t.DatabaseFileName.empty() || t.InMemory || !t.Password.empty())
    return false;
  for (const TVFSSelectItem& item : s.SelectList)
    if (item.Expression || item.Item.IsExpression || item.Duplicate) return false;
  if (s.WhereCondition && (s.WhereCondition->ValueDependent || s.WhereCondition->IsAggregated())) return false;
  return true;
}

// Returns the stored table under the tree if the leaf still uses that table's present cursor, else
// null. The first branch compares pointers noted by the last Execute, which spares the dynamic
// casts.
TVFSTable* TVFSSQLUnion::kept_table() const {
  // The same tree as after the run: its leaf is the table operator found
  // then; only the table's cursor is looked at again.
  if (g_keep_select_trees && m_found_table && RootOperator && RootOperator.get() == m_found_root) {
    // The static cast holds because m_found_root was noted after the checked path below had found
    // a table operator at the root.
    const auto* leaf = static_cast<const TVFSAOTable*>(RootOperator.get());
    if (leaf->ResultTable && leaf->ResultTable->DataSet.get() == m_found_table &&
        leaf->ResultTable->Cursor == m_found_table->Cursor)
      return m_found_table;
  }
  auto* leaf = dynamic_cast<TVFSAOTable*>(RootOperator.get());
  if (!leaf || !leaf->ResultTable) return nullptr;
  auto* table = dynamic_cast<TVFSTable*>(leaf->ResultTable->DataSet.get());
  if (!table || leaf->ResultTable->Cursor != table->Cursor) return nullptr;
  return table;
}

void TVFSSQLUnion::Execute(TVFSQuery* query, bool compute_read_only, bool request_live, bool* result_read_only,
                           TVFSAO* outer_operator, TVFSCursor* outer_cursor) {
  // For a tree taken up again the answer is already known: it was parked because it was keepable,
  // and TakeUpAgain has just repeated the test.
  if (!m_run_kept_tree) m_keepable = keepable(query, request_live, outer_operator, outer_cursor);
  m_parked = false;
  m_run_index_name.clear();
  // Cleared before the run, because the run may free the old tree. A new tree could be placed at
  // the same address, and a stale pointer would then pass for a match in kept_table.
  m_found_table = nullptr;
  m_found_root = nullptr;
  try {
    TVFSSQLCursorCommand::Execute(query, compute_read_only, request_live, result_read_only, outer_operator,
                                  outer_cursor);
  } catch (...) {
    // After a failed run the state of the tree is unknown, so it must not be parked.
    m_keepable = false;
    throw;
  }
  if (m_keepable) {
    TVFSTable* table = kept_table();
    if (table) {
      // The index the run ended on is noted, so that KeepForNextRun can see whether the query has
      // chosen another one since.
      m_run_index_name = table->Cursor->IndexName;
      m_found_table = table;
      m_found_root = RootOperator.get();
    } else {
      m_keepable = false;
    }
  }
}

void TVFSSQLUnion::RebindParams() {
  // Only the leaf's condition holds constants read from parameters (the
  // select list of a kept tree has no expressions).
  if (RootOperator && RootOperator->Condition) RootOperator->Condition->RebindParams();
}

bool TVFSSQLUnion::KeepForNextRun() {
  m_parked = false;
  if (!m_keepable || !RootOperator || RootOperator->TableLocked || !Query) return false;
  TVFSTable* table = kept_table();
  if (!table) return false;
  TVFSCursor* cursor = table->Cursor;
  // Left as the fresh table would be: the query's own settings (its filter,
  // an index it chose, its ownership of the cursor) are not carried over.
  if (Query->Filtered() || cursor->IndexName != m_run_index_name || cursor->ReadOnly) return false;
  // The search expression is taken off and the table becomes the cursor's owner again before
  // parking; the next run must not meet anything that belongs to the query's last use.
  cursor->SetSearchExpression(nullptr, nullptr, nullptr);
  cursor->OwnerDataSet = table;
  if (!table->Park()) return false;
  // Set after Park has succeeded, so TakeUpAgain does not touch a table that was never parked.
  m_parked = true;
  return true;
}

// Returns true when the next Execute may run the parked tree. On false the tree is gone and the
// next Execute builds a new one. Being parked is used up by the call either way.
bool TVFSSQLUnion::TakeUpAgain(TVFSQuery* query, bool request_live) {
  if (!m_parked) return false;
  m_parked = false;
  TVFSTable* table = kept_table();
  // The table as the build would name it for this run.
  bool taken = table && g_keep_select_trees && query && query == Query &&
               keepable(query, request_live, nullptr, nullptr) && table->SessionName() == query->SessionName() &&
               !table->InMemory() && table->DatabaseName() == query->DatabaseName();
  if (taken) {
    // A table that is not taken up is closed with its cursor: the leaf's
    // record buffer goes first and comes again from the cursor taken up.
    TVFSResultTable& leaf = *RootOperator->ResultTable;
    if (leaf.Buffer) {
      // If the cursor points to the same buffer, that pointer is cleared before the buffer is
      // freed, so the cursor does not keep an address that is no longer valid. The cursor must
      // still be open here, as it is the one that frees the buffer.
      if (leaf.Cursor->RecordBuffer == leaf.Buffer) leaf.Cursor->RecordBuffer = nullptr;
      leaf.Cursor->FreeRecordBuffer(leaf.Buffer);
      leaf.Buffer = nullptr;
    }
    try {
      // The stored table is still the one the tree was built over (not
      // dropped, re-made, restructured, re-indexed by anyone); otherwise
      // the text is parsed and built again, meeting whatever an open meets.
      taken = table->Unpark(false);
    } catch (...) {
      taken = false;
    }
    if (taken) {
      leaf.Buffer = leaf.Cursor->AllocRecordBuffer();
      leaf.Cursor->InitRecordBuffer(leaf.Buffer, false);
    } else {
      // The failed take-up has closed the table together with its cursor. The leaf's pointer is
      // cleared so that freeing the tree below does not reach for that cursor.
      leaf.Cursor = nullptr;
    }
  }
  if (!taken) {
    m_found_table = nullptr;
    m_found_root = nullptr;
    RootOperator.reset();
    return false;
  }
  // The names matched, but the query may by now use another database object under the same name,
  // so the pointer in the leaf is renewed.
  static_cast<TVFSAOTable*>(RootOperator.get())->Database = query->Database;
  m_run_kept_tree = true;
  return true;
}

}  // namespace nelvo::sql
