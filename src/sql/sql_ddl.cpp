/*
 * Parses and runs the statements that create, alter, rename, drop and truncate tables, create and
 * drop indexes, and start, commit or roll back transactions. MakeBuiltInStatement turns a
 * statement kind into a command object; the classes defined here parse their text in the
 * constructor and keep the result in fields, which Execute reads later. CREATE TABLE and ALTER
 * TABLE share one column and index grammar, whose steps hand over through CurrentToken. Execute
 * builds a table object, on a connection of its own when the statement names another database
 * file, and passes the parsed definitions to it. The transaction commands act on the query's own
 * database instead.
 */
#include "sql/sql_ddl.h"

#include <cerrno>
#include <cstdlib>

#include "sqlbase/excepts.h"
#include "sqlbase/types.h"
#include "sql/database.h"
#include "sql/query.h"
#include "sql/sql_change.h"
#include "sql/table.h"

namespace nelvo::sql {

namespace {

// The placeholders in these messages stand for the token's text, its line and its column. Callers
// pass only the message, so a new one must keep the same three placeholders in the same order.
constexpr const char* kFieldNameExpected = "Field name expected, but '%s' found at line %d, column %d";
constexpr const char* kPasswordExpected =
    "Quoted password expected (for PASSWORD \"passwordData\"), but '%s' found at line %d, column %d";
constexpr const char* kParenOrComma = "')' or ',' symbol expected, but '%s' found at line %d, column %d";
constexpr const char* kIntegerExpected = "Integer expected, but '%s' found at line %d, column %d";
constexpr const char* kIndexKeyword = "'INDEX' keyword expected, but '%s' found at line %d, column %d";
constexpr const char* kIndexName = "index name expected, but '%s' found at line %d, column %d";

// Folds only a to z after the conversion to bytes and leaves other bytes as they are, so the
// result can be compared with the upper-case ASCII keywords and does not depend on the locale.
std::string upper(const WideString& text) {
  std::string s = wide_to_ansi(text);
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// The first test is a range, so it relies on the types from Char to WideString standing next to
// each other in the enumeration. A sized type must be followed by a size in parentheses.
bool sized_type(TVFSAdvancedFieldType t) {
  return (t >= aft::Char && t <= aft::WideString) || t == aft::Bytes || t == aft::VarBytes;
}

// The autoincrement kind an AUTOINC(...) base type names; 0 when none.
TVFSAdvancedFieldType autoinc_kind(const std::string& name) {
  if (name == "SHORTINT") return aft::AutoIncShortInt;
  if (name == "SMALLINT") return aft::AutoIncSmallInt;
  if (name == "INTEGER") return aft::AutoInc;
  if (name == "LARGEINT") return aft::AutoIncLargeInt;
  if (name == "BYTE") return aft::AutoIncByte;
  if (name == "WORD") return aft::AutoIncWord;
  if (name == "CARDINAL") return aft::AutoIncCardinal;
  // Any other name goes through the general type table and counts only if it is itself an
  // autoincrement type. The caller tests the result against aft::None, so that constant must equal
  // the 0 returned here.
  const TVFSAdvancedFieldType t = GetAdvancedTypeByName(name);
  return IsAutoincAdvancedType(t) ? t : 0;
}

// The value of which selects the columns: 1 the descending ones, 2 the case-insensitive ones,
// otherwise all. For a, b DESC and c DESC NOCASE with a comma, 0 gives "a,b,c", 1 gives "b,c" and
// 2 gives "c".
std::string join(const std::vector<TVFSIndexField>& fields, char separator, int which) {
  std::string out;
  for (const TVFSIndexField& f : fields) {
    if (which == 1 && !f.Descending) continue;
    if (which == 2 && !f.CaseInsensitive) continue;
    // The separator depends on what has been written, not on the loop position, so filtered-out
    // columns leave no stray separator at the front.
    if (!out.empty()) out += separator;
    out += f.FieldName;
  }
  return out;
}

// Gives the transaction commands a database they can use without a null check, since a query
// without one raises 30540 here.
TVFSDatabase& query_database(TVFSQuery* query) {
  RequireStatementQuery(query);
  if (!query->Database) Raise(30540, "Statement is not available without a database connection");
  return *query->Database;
}

// A statement's table and the connection it may own for another database
// file: the table must go before its connection, hence this member order.
struct StatementTable {
  std::unique_ptr<TVFSDatabase> connection;
  std::unique_ptr<TVFSTable> table;
};

// Both objects are handed to the caller, who keeps the result alive for the whole of Execute. With
// with_field_defs set, the parsed columns are loaded into the table as its definition.
StatementTable statement_table(TVFSDDLTableManipulation& statement, TVFSQuery* query, bool with_field_defs) {
  RequireStatementQuery(query);
  StatementTable s;
  statement.CreateTableObject(query, with_field_defs, s.table, s.connection);
  return s;
}

// Runs `step`; what the engine throws in it is raised again as `code`, its
// text put into `message`.
template <class Step>
void raising_as(std::int32_t code, const char* message, Step step) {
  // Only exceptions derived from std::exception are translated. The caller sees the new code, and
  // of the first error only its text survives.
  try {
    step();
  } catch (const std::exception& e) {
    RaiseFmt(code, message, std::string(e.what()));
  }
}

// Runs `step` on the index statement's table, opened; the table is closed
// after it also when it throws.
template <class Statement, class Step>
void on_open_table(const Statement& statement, TVFSQuery* query, Step step) {
  RequireStatementQuery(query);
  StatementTable s;
  // The index statements do not derive from TVFSDDLTableManipulation, so their table is made from
  // the single fields instead of through CreateTableObject.
  CreateStatementTable(query, statement.DatabaseFileName, s.connection, s.table, statement.InMemory,
                       statement.Password, statement.TableName);
  s.table->Open();
  // The guarded part begins after Open, so a failed Open passes straight out without a Close. An
  // error in the step closes the table first and is then thrown on unchanged.
  try {
    step(*s.table);
  } catch (...) {
    s.table->Close();
    throw;
  }
  s.table->Close();
}

}  // namespace

// Lays the parsed column over the target: the name is copied in any case, the rest only where its
// Has flag is set. A new column thus keeps the defaults of its definition object, and a modified
// one keeps what the statement did not mention, for example its default value when only a type and
// NOT NULL were given.
void CopyFieldDef(TVFSAdvFieldDef& target, const TSQLFieldDef& source) {
  target.Name = source.Name;
  if (source.HasType) target.FieldType = source.AdvancedType;
  if (source.HasSize) target.Size = static_cast<std::int32_t>(source.Size);
  if (source.HasRequired) target.Required = source.Required;
  if (source.HasIncrement) target.AutoincIncrement = source.Increment;
  if (source.HasInitialValue) target.AutoincInitialValue = source.InitialValue;
  if (source.HasAutoincMinValue) target.AutoincMinValue = source.AutoincMinValue;
  if (source.HasAutoincMaxValue) target.AutoincMaxValue = source.AutoincMaxValue;
  if (source.HasCycled) target.AutoincCycled = source.Cycled;
  if (source.HasBlobBlockSize) target.BlobBlockSize = source.BlobBlockSize;
  if (source.HasBlobCompressionAlgorithm) target.BlobCompressionAlgorithm = source.BlobCompressionAlgorithm;
  if (source.HasBlobCompressionMode) target.BlobCompressionMode = source.BlobCompressionMode;
  if (source.HasDefault) target.DefaultValue.Assign(source.DefaultValue, true);
  if (source.HasMinValue) target.MinValue.Assign(source.MinValue, true);
  if (source.HasMaxValue) target.MaxValue.Assign(source.MaxValue, true);
}

// --- shared steps ---------------------------------------------------------------------------------

void TVFSDDLTableManipulation::Parse() {
  TToken next;
  if (Lexer->LookAheadToken(next) && !AtEnd())
    RaiseFmt(30246, "Unexpected token '%s' found at line %d, column %d", TokenNameBytes(next), next.Line,
             next.Column);
}

// A word after the table name can be taken up as an alias and then no longer be the current token.
// Statements that allow nothing after the table must therefore check both the token position and
// Alias.
void TVFSDDLTableManipulation::check_nothing_after_table() {
  if (!AtEnd()) RaiseToken(30246, "Unexpected token '%s' found at line %d, column %d");
  if (!Alias.empty())
    RaiseFmt(30246, "Unexpected token '%s' found at line %d, column %d", Alias, CurrentToken.Line,
             CurrentToken.Column);
}

void TVFSDDLTableManipulation::ParseTableClause() {
  ParseTableName(DatabaseFileName, TableName, InMemory, Password, Alias);
}

// CurrentToken must be the opening parenthesis on entry. Each round steps from that parenthesis,
// or from a comma, to the first word of the next item, and the item's parser moves on to the token
// after the item. The closing parenthesis stays the current token on return.
void TVFSDDLTableManipulation::ParseColumnDefinitions() {
  if (AtEnd() || CurrentToken.TokenType != tktLeftParenthesis) RaiseTokenExpected(30226, "(");
  while (true) {
    if (AtEnd() || CurrentToken.TokenType == tktRightParenthesis) return;
    ExpectNextToken(kNameOrWordTokens, 30227, kFieldNameExpected);
    // These words are tested before anything else, so a column definition cannot begin with one of
    // them; they start an index over columns of the table.
    if (IsWord("PRIMARY"))
      parse_table_index(true);
    else if (IsWord("UNIQUE") || IsWord("INDEX"))
      parse_table_index(false);
    else
      parse_column_definition();
  }
}

// Steps to the token after an option, which must start another option, separate two items or close
// the list. That token becomes the current one, as the loop over the options needs.
void TVFSDDLTableManipulation::expect_option_end() {
  ExpectNextToken(kNameOrWordTokens | TokenBit(tktRightParenthesis) | TokenBit(tktComma), 30229, kParenOrComma);
}

// Reads the next token as a signed 64-bit number and leaves it current, so the caller has to step
// past it.
std::int64_t TVFSDDLTableManipulation::parse_int64() {
  ExpectNextToken(TokenBit(tktInt), 30292, kIntegerExpected);
  const std::string text = wide_to_ansi(CurrentToken.Text);
  // strtoll sets errno only on failure, so an old value has to be cleared first. The text
  // 9223372036854775808 is one above the largest value; it sets errno and raises 30291.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || errno != 0 || *end != '\0') RaiseToken(30291, kIntegerExpected);
  return v;
}

void TVFSDDLTableManipulation::parse_column_definition() {
  // The definition is added first and filled in place. A syntax error further on leaves the
  // constructor by exception, so no statement with a half-filled column comes into being.
  TSQLFieldDef& def = FieldDefs.Add();
  if (IsWord("IF")) {
    ReadNextToken();
    if (AtEnd() || !IsWord(rw::Not)) RaiseTokenExpected(30488, "NOT");
    ReadNextToken();
    if (AtEnd() || !IsWord("EXISTS")) RaiseTokenExpected(30489, "EXISTS");
    ReadNextToken();
    // This matters for ALTER TABLE with ADD, where a column that already exists is then skipped
    // instead of raising 30351.
    def.IfNotExists = true;
  }
  def.Name = wide_to_ansi(CurrentToken.Text);
  ExpectNextToken(TokenBit(tktString) | TokenBit(tktBracketedString) | TokenBit(tktReservedWord), 30228,
                  "Field type expected, but '%s' found at line %d, column %d");
  parse_field_type(def);
  // Each branch has to leave CurrentToken on the token after its option, or this loop would read
  // the same option again.
  while (!AtEnd() && CurrentToken.TokenType != tktRightParenthesis && CurrentToken.TokenType != tktComma) {
    if (IsWord(rw::Not) || IsWord(rw::Null)) {
      if (IsWord(rw::Not)) {
        // The position is saved before reading on, so that an unexpected end can be reported at
        // the word NOT.
        const std::int32_t line = CurrentToken.Line, column = CurrentToken.Column;
        if (!ReadNextToken()) RaiseFmt(30161, kUnexpectedEnd, line, column);
        if (CurrentToken.TokenType != tktReservedWord)
          RaiseFmt(30237, kUnexpectedEnd, CurrentToken.Line, CurrentToken.Column);
        if (!IsWord(rw::Null))
          RaiseToken(2011, "'NULL' expected (for NOT NULL), but '%s' found at line %d, column %d");
        def.Required = true;
      } else {
        // A plain NULL is recorded too, not just passed over: with HasRequired set, CopyFieldDef
        // can lift an earlier NOT NULL when a column is modified.
        def.Required = false;
      }
      def.HasRequired = true;
      expect_option_end();
    } else if (IsWord("BLOBBLOCKSIZE")) {
      def.BlobBlockSize = static_cast<std::int32_t>(parse_int64());
      def.HasBlobBlockSize = true;
      expect_option_end();
    } else if (IsWord("BLOBCOMPRESSIONMODE")) {
      def.BlobCompressionMode = static_cast<std::uint8_t>(parse_int64());
      def.HasBlobCompressionMode = true;
      expect_option_end();
    } else if (IsWord("BLOBCOMPRESSIONALGORITHM")) {
      // The mask of 0 names no token type; the name is judged by its text below.
      ExpectNextToken(0, 30161, kUnexpectedEnd);
      const std::string name = upper(CurrentToken.Text);
      def.BlobCompressionAlgorithm = name == "ZLIB" ? 1 : name == "BZIP" ? 2 : name == "PPM" ? 3 : 0;
      def.HasBlobCompressionAlgorithm = true;
      expect_option_end();
    } else if (IsWord("DEFAULT")) {
      parse_default(def);
    } else if (IsWord("MINVALUE") || IsWord("MAXVALUE")) {
      // Remembered now because reading the number replaces the current token, and the keyword
      // could no longer be told afterwards.
      const bool min = IsWord("MINVALUE");
      ExpectNextToken(0, 30161, kUnexpectedEnd);
      const std::string text = wide_to_ansi(CurrentToken.Text);
      errno = 0;
      char* end = nullptr;
      const long long v = std::strtoll(text.c_str(), &end, 10);
      // The token type is not restricted here as it is in parse_int64, so the text decides: it
      // must not be empty and must convert to the last character.
      if (text.empty() || errno != 0 || *end != '\0') RaiseToken(30291, kIntegerExpected);
      (min ? def.MinValue : def.MaxValue).SetAsLargeInt(v);
      (min ? def.HasMinValue : def.HasMaxValue) = true;
      ReadNextToken();
    } else if (IsWord("NOMINVALUE") || IsWord("NOMAXVALUE")) {
      // The limit is set to null together with its Has flag. Without the flag CopyFieldDef would
      // skip it, and a modified column would keep its old limit.
      const bool min = IsWord("NOMINVALUE");
      (min ? def.MinValue : def.MaxValue).SetNull();
      (min ? def.HasMinValue : def.HasMaxValue) = true;
      ReadNextToken();
    } else if (IsWord("PRIMARY")) {
      ReadNextToken();
      if (!AtEnd() && IsWord("KEY")) ReadNextToken();
      // A key on one column becomes an index without a name, held in the same list as the
      // table-level indexes. For a column id, BuildIndexDefs later names it C_PK$id.
      TVFSIndex index;
      index.Primary = true;
      index.Fields.push_back({def.Name, false, false});
      Indexes.push_back(std::move(index));
    } else if (IsWord("UNIQUE")) {
      // Handled like the key above, but with the unique flag; for a column code the later name is
      // C_Unique$code.
      TVFSIndex index;
      index.Unique = true;
      index.Fields.push_back({def.Name, false, false});
      Indexes.push_back(std::move(index));
      ReadNextToken();
    } else {
      expect_option_end();  // no option: passed over
    }
  }
}

// CurrentToken is the type name on entry and the first token after the whole type on return,
// including a size or an option list in parentheses.
void TVFSDDLTableManipulation::parse_field_type(TSQLFieldDef& def) {
  const std::string name = upper(CurrentToken.Text);
  const TVFSAdvancedFieldType type = GetAdvancedTypeByName(name);
  if (type == aft::None)
    RaiseFmt(30232, "Unknown field type '%s' at line %d, column %d", TokenNameBytes(CurrentToken), CurrentToken.Line,
             CurrentToken.Column);
  def.AdvancedType = type;
  def.HasType = true;
  if (sized_type(type)) {
    ExpectNextToken(TokenBit(tktLeftParenthesis), 30233, "'(' symbol expected, but '%s' found at line %d, column %d");
    ExpectNextToken(TokenBit(tktInt), 30235, "Decimal constant expected, but '%s' found at line %d, column %d");
    const std::string size = wide_to_ansi(CurrentToken.Text);
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(size.c_str(), &end, 10);
    // Size is an unsigned 32-bit field, so the value is read wider and checked before the cast:
    // 4294967295 still fits, while 4294967296 raises 30235.
    if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull)
      RaiseToken(30235, "Decimal constant expected, but '%s' found at line %d, column %d");
    def.Size = static_cast<std::uint32_t>(v);
    def.HasSize = true;
    ExpectNextToken(TokenBit(tktRightParenthesis), 30236, kParenOrComma);
  } else {
    // HasSize stays false, so this 0 is not copied over the size of an existing column.
    def.Size = 0;
  }
  if (IsAutoincAdvancedType(type)) {
    ReadNextToken();
    // The token read to look for the parenthesis is already the one after the type, so returning
    // here avoids the closing read at the end, which would swallow the next option or separator.
    if (AtEnd() || CurrentToken.TokenType != tktLeftParenthesis) return;  // the type ends here
    while (true) {
      const std::int32_t line = CurrentToken.Line, column = CurrentToken.Column;
      if (!ReadNextToken()) RaiseFmt(30290, kUnexpectedEnd, line, column);
      if (CurrentToken.TokenType == tktRightParenthesis) break;
      // Commas are just passed over, so the options in the list may also follow each other without
      // one.
      if (CurrentToken.TokenType == tktComma) continue;
      const std::string option = upper(CurrentToken.Text);
      // Only a reserved word can name an option. Other tokens fall through to the last two
      // branches, where they are taken as a base type or refused.
      const bool word = CurrentToken.TokenType == tktReservedWord;
      if (word && option == "INCREMENT") {
        // parse_int64 stops on the number itself, and the read at the top of the loop moves past
        // it.
        def.Increment = parse_int64();
        def.HasIncrement = true;
      } else if (word && (option == "INITIALVALUE" || option == "STARTVALUE")) {
        def.InitialValue = parse_int64();
        def.HasInitialValue = true;
      } else if (word && option == "MINVALUE") {
        def.AutoincMinValue = parse_int64();
        def.HasAutoincMinValue = true;
      } else if (word && option == "NOMINVALUE") {
        // Inside the type's parentheses a missing limit is stored as a real bound, 0 for the
        // minimum and INT64_MAX for the maximum, whereas the column options NOMINVALUE and
        // NOMAXVALUE store null.
        def.AutoincMinValue = 0;
        def.HasAutoincMinValue = true;
      } else if (word && option == "MAXVALUE") {
        def.AutoincMaxValue = parse_int64();
        def.HasAutoincMaxValue = true;
      } else if (word && option == "NOMAXVALUE") {
        def.AutoincMaxValue = INT64_MAX;
        def.HasAutoincMaxValue = true;
      } else if (word && option == "CYCLED") {
        def.Cycled = true;
        def.HasCycled = true;
      } else if (word && option == "NOCYCLED") {
        def.Cycled = false;
        def.HasCycled = true;
      } else if (type == aft::AutoInc) {
        // Only the general autoincrement type accepts a base type. AUTOINC(WORD, INITIALVALUE 10,
        // INCREMENT 5) gives AutoIncWord, starting at 10 with step 5. The test uses the local
        // type, which does not change, so if several base types are given the last one holds.
        const TVFSAdvancedFieldType kind = autoinc_kind(option);
        if (kind == aft::None)
          RaiseFmt(30295, "Unsupported Autoinc DataType (%s) found at line %d, column %d",
                   TokenNameBytes(CurrentToken), CurrentToken.Line, CurrentToken.Column);
        def.AdvancedType = kind;
      } else {
        RaiseToken(30294, "Unexpected token '%s' found at line %d, column %d");
      }
    }
  }
  // Steps past the last token of the type, which is the type name itself, the parenthesis after
  // the size or the one after the options.
  ReadNextToken();
}

// Takes the value in one of three ways: a word for the current time, a quoted string, or an
// expression that is worked out at once. On return CurrentToken is the token after the value.
void TVFSDDLTableManipulation::parse_default(TSQLFieldDef& def) {
  ExpectNextToken(0, 30161, kUnexpectedEnd);
  const std::string word = upper(CurrentToken.Text);
  // Quoted tokens are included, so a quoted NOW is treated like the bare word and not as a text
  // value.
  const bool text_like = CurrentToken.TokenType == tktQuotedString || CurrentToken.TokenType == tktString ||
                         CurrentToken.TokenType == tktReservedWord;
  if (text_like && (word == "NOW" || word == "CURRENT_TIMESTAMP" || word == "CURRENT_TIME" ||
                    word == "CURRENT_DATE" || word == "SYSDATE")) {
    // Kept as the word: the engine takes the time when a row is made.
    def.DefaultValue.SetAsString(word);
    def.HasDefault = true;
    expect_option_end();
    return;
  }
  if (CurrentToken.TokenType == tktQuotedString) {
    // The text is stored with double quotes around it, so abc is kept as five characters.
    def.DefaultValue.SetAsWideString(u"\"" + CurrentToken.Text + u"\"");
    def.HasDefault = true;
    expect_option_end();
    return;
  }
  // The token that starts the expression decides how a plain literal is
  // kept: NULL, an integer or a float.
  const TToken start = CurrentToken;
  TVFSSQLExpression e;
  e.ParseValueExpression(Query, *Lexer);
  // The expression reads from the lexer directly, which leaves this command's CurrentToken behind.
  // It has to be fetched again before the option loop can go on.
  ReadCurrentToken();
  if (e.IsEmpty())
    RaiseFmt(30297, "Error parsing parameter '%s' at line %d, column %d", TokenNameBytes(CurrentToken),
             CurrentToken.Line, CurrentToken.Column);
  if (def.HasDefault) RaiseFmt(30299, "default value for column '%s' declared twice", def.Name);
  def.HasDefault = true;
  TVFSVariant* value = nullptr;
  try {
    // The expression is evaluated here, once, so DEFAULT 2+3 keeps the number 5 and not the
    // formula. An expression that cannot be evaluated at this point is refused, and the error
    // points at its first token.
    value = e.GetValue(true);
  } catch (const std::exception&) {
    RaiseFmt(30297, "Error parsing parameter '%s' at line %d, column %d", TokenNameBytes(start), start.Line,
             start.Column);
  }
  if (!value)
    RaiseFmt(30297, "Error parsing parameter '%s' at line %d, column %d", TokenNameBytes(start), start.Line,
             start.Column);
  if (start.TokenType == tktReservedWord && start.ReservedWord == rw::Null) {
    // HasDefault is already set, so the null is passed on by CopyFieldDef and can replace the
    // earlier default of a modified column.
    def.DefaultValue.SetNull();
    return;
  }
  // The result goes through text first and is then converted by the kind of the starting token: 12
  // ends as a large integer, 1.5 as a float, and other starts stay text. A null result is never
  // asked for its text.
  def.DefaultValue.SetAsWideString(value->IsNull() ? WideString() : value->GetAsWideString());
  if (value->IsNull()) def.DefaultValue.SetNull();
  else if (start.TokenType == tktInt) def.DefaultValue.ConvertTo(bft::LargeInt);
  else if (start.TokenType == tktFloat) def.DefaultValue.ConvertTo(bft::Float);
}

// Reads PRIMARY with an optional KEY, UNIQUE INDEX or INDEX, then an optional name and the column
// list. The index is only collected here; BuildIndexDefs gives it to the table during Execute.
void TVFSDDLTableManipulation::parse_table_index(bool primary) {
  TVFSIndex index;
  if (primary) {
    ReadNextToken();
    if (!AtEnd() && IsWord("KEY")) ReadNextToken();
    index.Primary = true;
    if (!AtEnd() && CurrentToken.TokenType != tktLeftParenthesis) {
      index.IndexName = wide_to_ansi(CurrentToken.Text);
      ReadNextToken();
    }
  } else {
    if (IsWord("UNIQUE")) {
      index.Unique = true;
      ExpectNextToken(kReservedWordTokens, 30267, kIndexKeyword);
      if (!IsWord("INDEX")) RaiseToken(30268, kIndexKeyword);
    }
    ReadNextToken();
    // A parenthesis directly after INDEX means an index without a name, so nothing is read here
    // and BuildIndexDefs makes up the name.
    if (!AtEnd() && CurrentToken.TokenType == tktLeftParenthesis) {
    } else if (!AtEnd() && (kNameOrWordTokens & TokenBit(static_cast<TTokenType>(CurrentToken.TokenType)))) {
      index.IndexName = wide_to_ansi(CurrentToken.Text);
      ReadNextToken();
    } else {
      RaiseToken(30269, kIndexName);
    }
  }
  parse_index_columns(index);
  Indexes.push_back(std::move(index));
}

// Starts on the token before the first column name. The words after a column may come in any order
// and the last of a pair wins, so a DESC ASC is ascending; without them a column is ascending and
// case-sensitive.
void TVFSDDLTableManipulation::parse_index_columns(TVFSIndex& index) {
  while (true) {
    ExpectNextToken(kNameOrWordTokens, 30274, kFieldNameExpected);
    TVFSIndexField field{wide_to_ansi(CurrentToken.Text), false, false};
    while (true) {
      const std::int32_t line = CurrentToken.Line, column = CurrentToken.Column;
      if (!ReadNextToken()) RaiseFmt(30333, kUnexpectedEnd, line, column);
      if (IsWord(rw::Asc)) field.Descending = false;
      else if (IsWord(rw::Desc)) field.Descending = true;
      else if (IsWord(rw::Case)) field.CaseInsensitive = false;
      else if (IsWord("NOCASE")) field.CaseInsensitive = true;
      else break;
    }
    index.Fields.push_back(std::move(field));
    if (CurrentToken.TokenType == tktRightParenthesis) break;
  }
  // Moves past the index's own closing parenthesis. Left as the current token, it would look to
  // ParseColumnDefinitions like the end of the whole table definition.
  ReadNextToken();
}

void TVFSDDLTableManipulation::CreateTableObject(TVFSQuery* query, bool with_field_defs,
                                                 std::unique_ptr<TVFSTable>& table,
                                                 std::unique_ptr<TVFSDatabase>& connection) {
  // A second connection is made only when the statement names a database file; otherwise
  // connection stays as it was passed in and the table uses the query's database.
  if (!DatabaseFileName.empty()) {
    connection = std::make_unique<TVFSDatabase>();
    // The connection gets a generated name of its own, and the table below is tied to it by that
    // name. Both are therefore also given the same session name.
    connection->SetDatabaseName(GenerateUniqueName("ExternalDb"));
    connection->SetSessionName(query ? query->SessionName() : std::string());
    connection->SetDatabaseFileName(DatabaseFileName);
    if (query && query->Database) connection->DisableTempFiles = query->Database->DisableTempFiles;
    connection->SilentMode = true;
    connection->SetPassword(Password);
  }
  table = std::make_unique<TVFSTable>();
  table->SetDatabaseName(connection ? connection->DatabaseName() : query ? query->DatabaseName() : std::string());
  table->SetSessionName(query ? query->SessionName() : std::string());
  table->SetTableName(TableName);
  // An in-memory request counts from either side, from the statement or from the query that runs
  // it.
  table->SetInMemory(InMemory || (query && query->InMemory()));
  if (!with_field_defs) return;
  table->AdvFieldDefs.Clear();
  for (std::int32_t i = 0; i < FieldDefs.Count(); ++i) CopyFieldDef(*table->AdvFieldDefs.AddNew(), FieldDefs.Items(i));
}

// Turns the collected indexes into definitions on the table. It must run before the call that
// creates or restructures the table, since it only fills lists and builds no index itself.
void TVFSDDLTableManipulation::BuildIndexDefs(TVFSTable& table) {
  for (const TVFSIndex& index : Indexes) {
    std::string name = index.IndexName;
    if (name.empty()) {
      // A made-up name lists the index's columns after a prefix for its kind. For the columns a
      // and b a unique index becomes C_Unique$a$b and a plain one i$a$b.
      name = index.Primary ? "C_PK" : index.Unique ? "C_Unique" : "i";
      for (const TVFSIndexField& f : index.Fields) name += "$" + f.FieldName;
    }
    // Creating and restructuring a table share this method, so every index is entered in both
    // lists.
    for (TVFSAdvIndexDefs* defs : {&table.AdvIndexDefs, &table.RestructureIndexDefs}) {
      TVFSAdvIndexDef& d = *defs->AddNew();
      d.Name = name;
      d.Fields = join(index.Fields, ',', 0);
      d.DescFields = join(index.Fields, ',', 1);
      d.CaseInsFields = join(index.Fields, ',', 2);
      d.Options = static_cast<TIndexOptions>((index.Primary ? ixPrimary : 0) | (index.Unique ? ixUnique : 0));
    }
  }
}

// --- CREATE TABLE ---------------------------------------------------------------------------------

TVFSDDLCreateTable::TVFSDDLCreateTable(TVFSLexer* lexer, TVFSQuery* query) : TVFSDDLTableManipulation(lexer, query) {
  Parse();
}

void TVFSDDLCreateTable::Parse() {
  if (!ReadNextToken()) Raise(30249, "Blank SQL command");
  if (IsWord("IF")) {
    ReadNextToken();
    if (AtEnd() || !IsWord(rw::Not)) RaiseTokenExpected(30486, "NOT");
    ReadNextToken();
    if (AtEnd() || !IsWord("EXISTS")) RaiseTokenExpected(30487, "EXISTS");
    ReadNextToken();
    IfNotExists = true;
  }
  ParseTableClause();
  ParseColumnDefinitions();
  CheckEndOfCommand();
}

void TVFSDDLCreateTable::Execute(TVFSQuery* query, bool, bool, bool*, TVFSAO*, TVFSCursor*) {
  const StatementTable s = statement_table(*this, query, true);
  // Checked outside raising_as, so an existing table is reported with its own code 30247 and not
  // wrapped as 30248. With IF NOT EXISTS the statement ends quietly, without comparing the
  // columns.
  if (s.table->Exists()) {
    if (!IfNotExists) RaiseFmt(30247, "Cannot create table. Table '%s' already exists", TableName);
    return;
  }
  raising_as(30248, "Error creating table: '%s'", [&] {
    // The columns were loaded when the table object was made; the indexes have to be added before
    // CreateTable uses the definitions.
    BuildIndexDefs(*s.table);
    s.table->CreateTable();
  });
}

// --- ALTER and RENAME -------------------------------------------------------------------------------

TVFSDDLAlterTable::TVFSDDLAlterTable(TVFSLexer* lexer, TVFSQuery* query, bool parse)
    : TVFSDDLTableManipulation(lexer, query) {
  // A virtual call in a constructor runs the version of the class under construction.
  // TVFSDDLRenameTable passes false, because this call would otherwise read its text with the
  // ALTER grammar; it calls its own Parse afterwards.
  if (parse) Parse();
}

void TVFSDDLAlterTable::Parse() {
  if (!ReadNextToken()) Raise(30261, "Blank SQL command");
  ParseTableClause();
  constexpr const char* kAction = "ADD, DROP or MODIFY keyword expected, but '%s' found at line %d, column %d";
  if (AtEnd() || CurrentToken.TokenType != tktReservedWord) RaiseToken(30253, kAction);
  // Adding and modifying share the grammar of CREATE TABLE, so the columns must stand in
  // parentheses; only Action tells Execute what to do with them.
  if (IsWord("ADD") || IsWord("MODIFY")) {
    Action = IsWord("ADD") ? acAdd : acModify;
    ReadNextToken();
    ParseColumnDefinitions();
  } else if (IsWord("DROP")) {
    Action = acDrop;
    ReadNextToken();
    ReadNextToken();  // COLUMN or "("
    ParseColumnNameList(DropColumns);
  } else if (IsWord("RENAME")) {
    ReadNextToken();
    // TO directly after RENAME renames the table. Otherwise an old column name follows, with the
    // word COLUMN before it if wanted, then TO and the new name.
    if (!AtEnd() && IsWord("TO")) {
      Action = acRenameTable;
      ReadNextToken();
      NewTableName = wide_to_ansi(CurrentToken.Text);
      return;
    }
    Action = acRenameColumn;
    if (!AtEnd() && IsWord("COLUMN")) ReadNextToken();
    // The old and new names are kept in two lists matched by position, so every entry here needs
    // its partner in NewColumnNames; Execute walks both with one index.
    OldColumnNames.push_back(wide_to_ansi(CurrentToken.Text));
    ReadNextToken();
    if (AtEnd() || !IsWord("TO")) RaiseTokenExpected(30352, "TO");
    ReadNextToken();
    NewColumnNames.push_back(wide_to_ansi(CurrentToken.Text));
    ReadNextToken();
  } else {
    RaiseToken(30252, kAction);
  }
}

void TVFSDDLAlterTable::Execute(TVFSQuery* query, bool, bool, bool*, TVFSAO*, TVFSCursor*) {
  // The parsed columns are not loaded as the table's definition here, because they are only
  // changes. The cases below merge them into RestructureFieldDefs.
  const StatementTable s = statement_table(*this, query, false);
  TVFSTable* const table = s.table.get();
  raising_as(30265, "Error altering table: '%s'", [&] {
    // The table is opened and closed again before any change, and the cases below count on
    // RestructureFieldDefs holding the stored columns by then.
    table->Open();
    table->Close();
    table->IndexDefs();  // the stored indexes, so that new ones are added to them
    switch (Action) {
      case acAdd:
        for (std::int32_t i = 0; i < FieldDefs.Count(); ++i) {
          const TSQLFieldDef& def = FieldDefs.Items(i);
          // New columns go into the same list that is searched, so a name given twice in one ADD
          // is found as well.
          if (table->RestructureFieldDefs.FindByName(def.Name)) {
            if (def.IfNotExists) continue;
            RaiseFmt(30351, "Field by name '%s' already exists", def.Name);
          }
          CopyFieldDef(*table->RestructureFieldDefs.AddNew(), def);
        }
        BuildIndexDefs(*table);
        break;
      case acDrop:
        for (const ByteString& name : DropColumns) table->RestructureFieldDefs.DeleteByName(name);
        break;
      case acModify:
        for (std::int32_t i = 0; i < FieldDefs.Count(); ++i) {
          const TSQLFieldDef& def = FieldDefs.Items(i);
          TVFSAdvFieldDef* target = table->RestructureFieldDefs.FindByName(def.Name);
          // The target must exist already, because CopyFieldDef only lays the given attributes
          // over it and leaves the others alone.
          if (!target) RaiseFmt(30259, "Field '%s' not found", def.Name);
          CopyFieldDef(*target, def);
        }
        BuildIndexDefs(*table);
        break;
      case acRenameColumn:
        for (std::size_t i = 0; i < OldColumnNames.size(); ++i) table->RenameField(OldColumnNames[i], NewColumnNames[i]);
        break;
      case acRenameTable:
        table->RenameTable(NewTableName);
        break;
      default:
        break;
    }
    // Relies on the order of the enumeration: add, drop and modify must not come after acModify,
    // and both renames must. The renames have already acted on the table directly, while the
    // others have only edited definitions that RestructureTable puts into effect.
    if (Action <= acModify) {
      std::string log;
      // RestructureTable reports failure by returning false and filling the log, so it is turned
      // into an exception here; without that the statement would appear to have succeeded.
      if (!table->RestructureTable(log)) RaiseFmt(30347, "Restructure table error: '%s'", log);
    }
  });
}

TVFSDDLRenameTable::TVFSDDLRenameTable(TVFSLexer* lexer, TVFSQuery* query) : TVFSDDLAlterTable(lexer, query, false) {
  Parse();
}

void TVFSDDLRenameTable::Parse() {
  if (!ReadCurrentToken()) Raise(30354, "Blank SQL command");
  // Fixing the action here lets the inherited Execute do the work through its table rename branch.
  Action = acRenameTable;
  ParseTableClause();
  if (AtEnd() || !IsWord("TO")) RaiseTokenExpected(30355, "TO");
  ReadNextToken();
  NewTableName = wide_to_ansi(CurrentToken.Text);
}

// --- DROP and TRUNCATE ------------------------------------------------------------------------------

TVFSDDLDropTable::TVFSDDLDropTable(TVFSLexer* lexer, TVFSQuery* query) : TVFSDDLTableManipulation(lexer, query) {
  Parse();
}

void TVFSDDLDropTable::Parse() {
  if (!ReadNextToken()) Raise(30251, "Blank SQL command");
  if (IsWord("IF")) {
    ReadNextToken();
    if (AtEnd() || !IsWord("EXISTS")) RaiseTokenExpected(30485, "EXISTS");
    ReadNextToken();
  }
  ParseTableClause();
  check_nothing_after_table();
}

void TVFSDDLDropTable::Execute(TVFSQuery* query, bool, bool, bool*, TVFSAO*, TVFSCursor*) {
  const StatementTable s = statement_table(*this, query, true);
  // The test for existence is part of the guarded step, so an error while looking for the table is
  // also raised as 30250.
  raising_as(30250, "Error dropping table: '%s'", [&] {
    if (s.table->Exists()) s.table->DeleteTable();
  });
}

TVFSDDLTruncateTable::TVFSDDLTruncateTable(TVFSLexer* lexer, TVFSQuery* query)
    : TVFSDDLTableManipulation(lexer, query) {
  Parse();
}

void TVFSDDLTruncateTable::Parse() {
  if (!ReadNextToken()) Raise(30490, "Blank SQL command");
  // The word TABLE may be left out, so both TRUNCATE TABLE t and TRUNCATE t are read.
  if (IsWord("TABLE")) ReadNextToken();
  ParseTableClause();
  check_nothing_after_table();
}

void TVFSDDLTruncateTable::Execute(TVFSQuery* query, bool, bool, bool*, TVFSAO*, TVFSCursor*) {
  const StatementTable s = statement_table(*this, query, true);
  // Unlike the index statements, this one does not open the table before the call.
  raising_as(30491, "Error truncating table: '%s'", [&] { s.table->EmptyTable(); });
}

// --- CREATE INDEX and DROP INDEX ----------------------------------------------------------------------

TVFSDDLCreateIndex::TVFSDDLCreateIndex(TVFSLexer* lexer, TVFSQuery* query) : TVFSSQLCommand(lexer, query) {
  Parse();
}

void TVFSDDLCreateIndex::Parse() {
  if (!ReadCurrentToken()) Raise(30266, "Blank SQL command");
  if (IsWord("UNIQUE")) {
    Unique = true;
    ExpectNextToken(kReservedWordTokens, 30267, kIndexKeyword);
    if (!IsWord("INDEX")) RaiseToken(30268, kIndexKeyword);
  }
  // The name is required here, in contrast to an index inside CREATE TABLE, so no made-up name is
  // ever needed.
  ExpectNextToken(kNameOrWordTokens, 30269, kIndexName);
  IndexName = wide_to_ansi(CurrentToken.Text);
  ExpectNextToken(kReservedWordTokens, 30270, "'ON' keyword expected, but '%s' found at line %d, column %d");
  if (!IsWord("ON")) RaiseToken(30271, "'ON' keyword expected, but '%s' found at line %d, column %d");
  ReadNextToken();
  ParseTableName(DatabaseFileName, TableName, InMemory, Password, Alias);
  if (AtEnd() || CurrentToken.TokenType != tktLeftParenthesis)
    RaiseToken(30273, "'(' symbol expected, but '%s' found at line %d, column %d");
  // Each round starts on the opening parenthesis or a comma and ends on a comma or the closing
  // parenthesis, which stops the loop.
  while (CurrentToken.TokenType != tktRightParenthesis) {
    ExpectNextToken(kNameOrWordTokens, 30274, kFieldNameExpected);
    // PASSWORD may stand in the list in place of a column and sets the table's password. It adds
    // nothing to Columns, and a bare column of that name cannot be indexed this way.
    if (IsWord("PASSWORD")) {
      ExpectNextToken(kPasswordTokens, 30275, kPasswordExpected);
      Password = TokenNameBytes(CurrentToken);
      ExpectNextToken(TokenBit(tktRightParenthesis) | TokenBit(tktComma), 30276, kParenOrComma);
      continue;
    }
    TVFSIndexField column{wide_to_ansi(CurrentToken.Text), false, false};
    while (true) {
      const std::int32_t line = CurrentToken.Line, col = CurrentToken.Column;
      if (!ReadNextToken()) RaiseFmt(30277, kUnexpectedEnd, line, col);
      if (CurrentToken.TokenType == tktRightParenthesis || CurrentToken.TokenType == tktComma) break;
      if (IsWord(rw::Asc)) column.Descending = false;
      else if (IsWord(rw::Desc)) column.Descending = true;
      else if (IsWord(rw::Case)) column.CaseInsensitive = false;
      else if (IsWord("NOCASE")) column.CaseInsensitive = true;
    }
    Columns.push_back(std::move(column));
  }
}

void TVFSDDLCreateIndex::Execute(TVFSQuery* query, bool, bool, bool*, TVFSAO*, TVFSCursor*) {
  on_open_table(*this, query, [&](TVFSTable& table) {
    // The lists are separated by semicolons here, not by the commas of BuildIndexDefs. For (a
    // DESC, b NOCASE) they are "a;b" for all columns, "a" for the descending ones and "b" for the
    // case-insensitive ones.
    table.AddIndex(IndexName, join(Columns, ';', 0), Unique ? ixUnique : 0, join(Columns, ';', 1),
                   join(Columns, ';', 2));
  });
}

TVFSDDLDropIndex::TVFSDDLDropIndex(TVFSLexer* lexer, TVFSQuery* query) : TVFSSQLCommand(lexer, query) { Parse(); }

void TVFSDDLDropIndex::Parse() {
  ReadCurrentToken();
  const std::int32_t line = CurrentToken.Line, column = CurrentToken.Column;
  if (!ReadNextToken()) RaiseFmt(30278, kUnexpectedEnd, line, column);
  ParseTableName(DatabaseFileName, TableName, InMemory, Password, Alias);
  // ParseTableName takes at most two parts of a dotted name, so another dot here means a third
  // part: d.t.i is the index i of table t in database file d.
  if (!AtEnd() && CurrentToken.TokenType == tktDot) {
    const std::int32_t l = CurrentToken.Line, c = CurrentToken.Column;
    if (!ReadNextToken()) RaiseFmt(30281, kUnexpectedEnd, l, c);
    IndexName = wide_to_ansi(CurrentToken.Text);
    ReadNextToken();
  } else {
    // The names shift: t.i reads as table t, index i.
    IndexName = TableName;
    // The order of these moves matters, because each name must be taken over before its field is
    // overwritten. From t.i the parser had left t as the database file and i as the table.
    TableName = DatabaseFileName;
    DatabaseFileName.clear();
  }
  // A single name such as i becomes the index name in the shift and leaves the table name empty,
  // so the statement is refused and the message quotes i.
  if (TableName.empty())
    RaiseFmt(30498, "Table name expected, but '%s' found at line %d, column %d", IndexName, CurrentToken.Line,
             CurrentToken.Column);
  if (!AtEnd() && IsWord("PASSWORD")) {
    ExpectNextToken(kPasswordTokens, 30282, kPasswordExpected);
    Password = TokenNameBytes(CurrentToken);
  }
}

void TVFSDDLDropIndex::Execute(TVFSQuery* query, bool, bool, bool*, TVFSAO*, TVFSCursor*) {
  // DeleteIndex runs on the opened table, and on_open_table closes it again whether or not the
  // call throws.
  on_open_table(*this, query, [&](TVFSTable& table) { table.DeleteIndex(IndexName); });
}

// --- transactions -----------------------------------------------------------------------------------

TVFSSQLStartTransaction::TVFSSQLStartTransaction(TVFSLexer* lexer, TVFSQuery* query) : TVFSSQLCommand(lexer, query) {
  Parse();
}

void TVFSSQLStartTransaction::Parse() {
  if (!ReadCurrentToken()) Raise(30457, "Blank SQL command");
  if (!IsWord("START")) RaiseTokenExpected(30458, "START");
  const std::int32_t line = CurrentToken.Line, column = CurrentToken.Column;
  // The position of START was saved before this read, so an unexpected end is reported there.
  if (!ReadNextToken()) RaiseFmt(30459, kUnexpectedEnd, line, column);
  if (!IsWord("TRANSACTION")) RaiseTokenExpected(30460, "TRANSACTION");
}

void TVFSSQLStartTransaction::Execute(TVFSQuery* query, bool, bool, bool*, TVFSAO*, TVFSCursor*) {
  RequireStatementQuery(query);
  query_database(query).StartTransaction();
}

TVFSSQLCommit::TVFSSQLCommit(TVFSLexer* lexer, TVFSQuery* query) : TVFSSQLCommand(lexer, query) { Parse(); }

void TVFSSQLCommit::Parse() {
  Flush = false;
  if (!ReadCurrentToken()) Raise(30461, "Blank SQL command");
  if (!IsWord("COMMIT")) RaiseTokenExpected(30462, "COMMIT");
  // Reads to the end of the text, so FLUSH takes effect wherever it stands after COMMIT.
  while (ReadNextToken())
    if (IsWord("FLUSH")) Flush = true;
}

void TVFSSQLCommit::Execute(TVFSQuery* query, bool, bool, bool*, TVFSAO*, TVFSCursor*) {
  RequireStatementQuery(query);
  // Flush is passed through as parsed, so a plain COMMIT hands over false.
  query_database(query).Commit(Flush);
}

TVFSSQLRollback::TVFSSQLRollback(TVFSLexer* lexer, TVFSQuery* query) : TVFSSQLCommand(lexer, query) { Parse(); }

void TVFSSQLRollback::Parse() {
  if (!ReadCurrentToken()) Raise(30463, "Blank SQL command");
  if (!IsWord("ROLLBACK")) RaiseTokenExpected(30464, "ROLLBACK");
}

void TVFSSQLRollback::Execute(TVFSQuery* query, bool, bool, bool*, TVFSAO*, TVFSCursor*) {
  RequireStatementQuery(query);
  query_database(query).Rollback();
}

// --- the statements of this layer -------------------------------------------------------------------

std::unique_ptr<TVFSSQLCommand> MakeBuiltInStatement(TVFSStatementKind kind, TVFSLexer* lexer, TVFSQuery* query) {
  // The statement classes defined above parse in their constructors, so a syntax error in their
  // text is thrown from here and no object is returned.
  switch (kind) {
    case TVFSStatementKind::Insert: return std::make_unique<TVFSSQLInsert>(lexer, query);
    case TVFSStatementKind::Update: return std::make_unique<TVFSSQLUpdate>(lexer, query);
    case TVFSStatementKind::Delete: return std::make_unique<TVFSSQLDelete>(lexer, query);
    case TVFSStatementKind::CreateTable: return std::make_unique<TVFSDDLCreateTable>(lexer, query);
    case TVFSStatementKind::CreateIndex: return std::make_unique<TVFSDDLCreateIndex>(lexer, query);
    case TVFSStatementKind::DropTable: return std::make_unique<TVFSDDLDropTable>(lexer, query);
    case TVFSStatementKind::DropIndex: return std::make_unique<TVFSDDLDropIndex>(lexer, query);
    case TVFSStatementKind::AlterTable: return std::make_unique<TVFSDDLAlterTable>(lexer, query);
    case TVFSStatementKind::RenameTable: return std::make_unique<TVFSDDLRenameTable>(lexer, query);
    case TVFSStatementKind::TruncateTable: return std::make_unique<TVFSDDLTruncateTable>(lexer, query);
    case TVFSStatementKind::StartTransaction: return std::make_unique<TVFSSQLStartTransaction>(lexer, query);
    case TVFSStatementKind::Commit: return std::make_unique<TVFSSQLCommit>(lexer, query);
    case TVFSStatementKind::Rollback: return std::make_unique<TVFSSQLRollback>(lexer, query);
    // A kind not listed gives a null pointer and not an exception, so the caller has to check the
    // result before using it.
    default: return nullptr;
  }
}

}  // namespace nelvo::sql
