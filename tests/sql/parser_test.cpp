// The expression parser, the function and aggregate nodes and the tree
// services: shapes, errors with positions, values, hostile texts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#define NELVO_FUZZ_REPLAY
#include "fuzz/sql/expression_fuzz.cpp"

#include "sqlbase/excepts.h"
#include "sqlbase/types.h"
#include "sql/expression.h"
#include "sql/memory_cursor.h"
#include "vfs/formats.h"
#include "support/source_paths.h"

namespace nelvo::sql {
namespace parser_test {

// Turns an engine error into a number the tests can compare: the thrown EVFSException's code, or 0
// when the callable returns normally. An exception of another type is not caught and fails the
// test. The message is written only when an error was caught, so a caller that passes an empty
// string still has it empty after a success.
template <typename F>
std::int32_t error_of(F&& f, std::string* message = nullptr) {
  try {
    f();
  } catch (const EVFSException& e) {
    if (message) *message = e.what();
    return e.ErrorCode;
  }
  return 0;
}

// Renders a value for comparison with expected text. NULL is tested first, so a NULL of any type
// gives the same word, and a logical value gives TRUE or FALSE before any conversion is tried.
std::string text_of(const TVFSVariant& v) {
  if (v.IsNull()) return "NULL";
  if (v.DataType() == bft::Logical) return v.GetAsLogical() ? "TRUE" : "FALSE";
  // ConvertTo changes the variant it is called on, so the conversion runs on a copy and the node
  // that owns the value keeps its type.
  TVFSVariant copy;
  copy.Assign(v, true);
  // Wide text leaves here, narrowed, so that the conversion below is needed only for values that
  // are no text at all, such as numbers and dates.
  if (copy.IsWideString()) return wide_to_ansi(copy.GetAsWideString());
  if (!copy.IsString()) copy.ConvertTo(bft::String);
  return copy.GetAsString();
}

// The tree as text: op(operands...), constants as values ('text' for
// strings), fields as [table.]name; "~" marks a partial comparison and "!"
// a plain (not NULL-aware) one.
std::string shape(TVFSExprNode* n) {
  // An expression without a root gives "-". That is how a value parse that built nothing, such as
  // "foo(1)", shows up in the expected shapes.
  if (!n) return "-";
  if (auto* c = dynamic_cast<TVFSExprNodeConst*>(n)) {
    // The quotes keep the text '1' apart from the number 1. A NULL of string type stays unquoted,
    // so it cannot be confused with the text 'NULL'.
    if (c->Value.IsString() && !c->Value.IsNull()) return "'" + text_of(c->Value) + "'";
    return text_of(c->Value);
  }
  if (auto* f = dynamic_cast<TVFSExprNodeField*>(n)) return f->TableName.empty() ? f->FieldName : f->TableName + "." + f->FieldName;
  std::string name;
  // Gives fixed names to the operators listed here and leaves the others to GetOperatorName. The
  // checks after the switch may still replace the name or add to it, depending on the node's
  // class.
  switch (n->Operator) {
    case op::In: name = "IN"; break;
    case op::NotIn: name = "NOT IN"; break;
    case op::Between: name = "BETWEEN"; break;
    case op::NotBetween: name = "NOT BETWEEN"; break;
    case op::Length: name = "LENGTH"; break;
    case op::Pos: name = "POS"; break;
    case op::Substring: name = "SUBSTRING"; break;
    // The target type is part of the name, because two casts of the same operand would otherwise
    // have equal shapes. The static_cast relies on op::Cast being carried by cast nodes alone.
    case op::Cast: name = "CAST:" + GetAdvancedTypeName(static_cast<TVFSExprNodeCast*>(n)->TargetType); break;
    case op::RowNum: name = "ROWNUM"; break;
    case op::Round: name = "ROUND"; break;
    case op::Abs: name = "ABS"; break;
    case op::Power: name = "POWER"; break;
    default: name = GetOperatorName(n->Operator);
  }
  // The class decides here, whatever name the switch chose. A simple CASE has an input node and
  // prints as CASE(a,1,'x','y') with the input first; a searched CASE has none and prints as
  // CASEW(>(a,1),2).
  if (auto* c = dynamic_cast<TVFSExprNodeCase*>(n)) name = c->IsCoalesce ? "COALESCE" : (c->InputNode ? "CASE" : "CASEW");
  if (auto* a = dynamic_cast<TVFSExprNodeAggregated*>(n); a && a->Distinct) name += " DISTINCT";
  // The marks are added in a fixed order, "~" before "!", and the expected texts depend on it: x
  // LIKE 'ab%' gives "=~!(x,'ab')".
  if (auto* c = dynamic_cast<TVFSExprNodeComparison*>(n)) {
    if (c->PartialCompare) name += "~";
    if (!c->NullAware) name += "!";
  }
  std::string out = name + "(";
  // Operands are printed in the order the node holds them, so a change of operand order alone is
  // enough to fail a shape test.
  for (std::int32_t i = 0; i < n->OperandCount(); ++i) out += (i ? "," : "") + shape(n->Operand(i));
  return out + ")";
}

// Returns a lexer that already stands on the first command, ready for a parse call. The result of
// NextCommand is not looked at, so a text without a command goes on to the parser as it is.
std::unique_ptr<TVFSLexer> lex(const char* text) {
  auto lx = std::make_unique<TVFSLexer>(ansi_to_wide(text), true, nullptr);
  lx->NextCommand();
  return lx;
}

// Parses a text as a condition and renders the tree while the expression is still alive. Tokens
// left after the condition are ignored: "a = 1 b" gives "=(a,1)". Engine errors pass through to
// the caller.
std::string condition_shape(const char* text) {
  TVFSSQLExpression e;
  auto lx = lex(text);
  e.ParseCondition(nullptr, *lx);
  return shape(e.RootNode());
}

// The same for a value expression. The two entry points differ on a text they cannot read:
// "foo(1)" leaves an empty tree here and so gives "-", while as a condition it raises 30066.
std::string value_shape(const char* text) {
  TVFSSQLExpression e;
  auto lx = lex(text);
  e.ParseValueExpression(nullptr, *lx);
  return shape(e.RootNode());
}

// The value of a constant expression as text ("ERR n" for an engine error).
std::string value_of(const char* text) {
  // Parsing and evaluation share one try block, so "ERR n" may come from either step. SUBSTRING
  // with a NULL start, for example, parses and then fails with 30016 when it is evaluated.
  try {
    TVFSSQLExpression e;
    auto lx = lex(text);
    e.ParseValueExpression(nullptr, *lx);
    if (!e.RootNode()) return "nothing";
    // The pointer can be dereferenced because an expression without a root, for which GetValue has
    // no value to point to, has returned on the line before.
    return text_of(*e.GetValue(true));
  } catch (const EVFSException& x) {
    return "ERR " + std::to_string(x.ErrorCode);
  }
}

// Pins how conditions are normalized. A chain of ORs nests to the left, while ANDs collect in one
// node, where the operands of a parenthesized AND follow the direct ones: a, d, b, c. LIKE with a
// plain prefix turns into a partial "=", but stays LIKE once the pattern has another wildcard or
// an ESCAPE clause. IS TRUE vanishes and IS NOT TRUE becomes NOT.
TEST(SqlParser, ConditionShapes) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"a = 1 OR b = 2 OR c = 3", "OR(OR(=(a,1),=(b,2)),=(c,3))"},
      {"a = 1 AND b = 2 AND c = 3", "AND(=(a,1),=(b,2),=(c,3))"},
      {"a = 1 AND (b = 2 AND c = 3) AND d = 4", "AND(=(a,1),=(d,4),=(b,2),=(c,3))"},
      {"NOT a = 1", "NOT(=(a,1))"},
      {"x IS NOT TRUE", "NOT(x)"},
      {"x IS TRUE", "x"},
      {"x IS NOT FALSE", "x"},
      {"x IS UNKNOWN", "IS NULL(x)"},
      {"x IS NOT UNKNOWN", "IS NOT NULL(x)"},
      {"field = NULL", "=!(field,NULL)"},
      {"field IS NULL", "IS NULL(field)"},
      {"field IS NOT NULL", "IS NOT NULL(field)"},
      {"x LIKE 'ab%'", "=~!(x,'ab')"},
      {"x NOT LIKE 'ab%'", "<>~!(x,'ab')"},
      {"x LIKE 'a_b%'", "LIKE(x,'a_b%')"},
      {"x LIKE '%b'", "LIKE(x,'%b')"},
      {"x LIKE 'ab%' ESCAPE '!'", "LIKE(x,'ab%')"},
      {"x IN (1, 2, 3)", "IN(x,1,2,3)"},
      {"x NOT IN (1)", "NOT IN(x,1)"},
      {"x BETWEEN 1 AND 5", "BETWEEN(x,1,5)"},
      {"x NOT BETWEEN 1 AND 5 AND y = 1", "AND(NOT BETWEEN(x,1,5),=(y,1))"},
      {"(a = 1)", "=(a,1)"},
      {"((a = 1) OR (b < 2))", "OR(=(a,1),<(b,2))"},
      {"(a) = 1", "=(a,1)"},
      {"a = 'x'", "=!(a,'x')"},
      {"a + 1 = b", "=(+(a,1),b)"},
      {"TRUE", "TRUE"},
      {"flag", "flag"},
      {"t.[Name] = 1", "=(t.Name,1)"},
      {"[Order] = 1", "=(Order,1)"},
      {"`order` = 1", "=(order,1)"},
      {"\"Name\" = 1", "=('Name',1)"},
      {"a = 1 b", "=(a,1)"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(condition_shape(text), expected) << text;
}

// A field reference keeps its names as the text gives them, read where the
// tokens hold them: qualified or not, bracketed, past ASCII (the
// Windows-1252 bytes), in a condition or a value, and a qualifier whose
// dot ends the text (an empty field name); a name before "(" is no field.
TEST(SqlParser, FieldReferencesKeepTheirNames) {
  // The input is UTF-16 and the expected names are single-byte text, so each case also checks the
  // narrowing: the euro sign U+20AC in the text must come back as the byte 0x80.
  struct Case {
    const char16_t* text;
    bool condition;
    const char* table;
    const char* field;  // nullptr: no field node at the root's first place
  };
  // The cases vary how a name is written and where it stands. The long one has 26 characters, more
  // than common std::string implementations keep inside the object, so names with storage of their
  // own are covered as well.
  const std::vector<Case> cases = {
      {u"a = 1", true, "", "a"},
      {u"T1.Gx = 1", true, "T1", "Gx"},
      {u"t.a LIKE 'x%'", true, "t", "a"},
      {u"_x1 IS NULL", true, "", "_x1"},
      {u"[my t].[a b] = 1", true, "my t", "a b"},
      {u"t\u00e9.\u00c9x = 1", true, "t\xe9", "\xc9x"},
      {u"\u00e9 = 'q'", true, "", "\xe9"},
      {u"\u20ac.x\u20ac = 1", true, "\x80", "x\x80"},
      {u"tbl.longer_field_name_than_sso > 2", true, "tbl", "longer_field_name_than_sso"},
      {u"a", false, "", "a"},
      {u"t.b", false, "t", "b"},
      {u"t.", false, "t", ""},
      {u"[x].", false, "x", ""},
      {u"t\u00e9.", false, "t\xe9", ""},
      {u"UPPER(a)", false, "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(wide_to_ansi(c.text));
    TVFSSQLExpression e;
    TVFSLexer lx(c.text, true, nullptr);
    lx.NextCommand();
    if (c.condition) e.ParseCondition(nullptr, lx);
    else e.ParseValueExpression(nullptr, lx);
    TVFSExprNode* n = e.RootNode();
    ASSERT_NE(n, nullptr);
    // Each condition in the table has its field on the left, so the field is operand 0 of the
    // root. In a value case the root itself is the field.
    if (c.condition) n = n->Operand(0);
    auto* f = dynamic_cast<TVFSExprNodeField*>(n);
    // With a function call the root must be some other node, so the cast has to give null. The
    // loop then moves on, since there are no names to compare.
    if (!c.field) {
      EXPECT_EQ(f, nullptr);
      continue;
    }
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->TableName, c.table);
    EXPECT_EQ(f->FieldName, c.field);
    // The field was only parsed, with nullptr as the first argument and no cursor, so it must hold
    // its names without being bound to a column.
    EXPECT_FALSE(f->IsBound());
  }
}

// Pins how value expressions are normalized. Subtraction becomes addition of negated operands in
// one flat node, so a - b - c gives "+(a,-(b),-(c))", while products and quotients nest to the
// left. A "+" with a string constant beside it turns into "||"; between two plain fields it stays
// "+". COUNT(*) has no operand and prints an empty pair of parentheses after its name.
TEST(SqlParser, ValueShapes) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"-a * b", "*(-(a),b)"},
      {"a - b - c", "+(a,-(b),-(c))"},
      {"a * b / c", "/(*(a,b),c)"},
      {"name || 'x'", "||(name,'x')"},
      {"name + 'x'", "||(name,'x')"},
      {"a + b", "+(a,b)"},
      {"(a || b) || c", "||(||(a,b),c)"},
      {"UPPER(TRIM(n))", "UPPER(TRIM(n))"},
      {"SUBSTRING(s FROM 2 FOR 3)", "SUBSTRING(s,2,3)"},
      {"SUBSTRING(s, 2)", "SUBSTRING(s,2)"},
      {"POSITION('b' IN s)", "POS('b',s)"},
      {"LENGTH(s) + 1", "+(LENGTH(s),1)"},
      {"CAST(NULL AS INTEGER)", "CAST:INTEGER(NULL)"},
      {"CAST(a, CHAR(10))", "CAST:CHAR(a,10)"},
      {"COALESCE(a, b, 3)", "COALESCE(a,b,3)"},
      {"CASE a WHEN 1 THEN 'x' ELSE 'y' END", "CASE(a,1,'x','y')"},
      {"CASE WHEN a > 1 THEN 2 END", "CASEW(>(a,1),2)"},
      {"COUNT(*)", "COUNT(*)()"},
      {"SUM(DISTINCT a) / COUNT(a)", "/(SUM DISTINCT(a),COUNT(a))"},
      {"ROUND(a, 2, HALFUP)", "ROUND(a,2,287)"},
      {"ABS(-1) + POWER(2, 3)", "+(ABS(-(1)),POWER(2,3))"},
      {"ROWNUM", "ROWNUM()"},
      {"foo(1)", "-"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(value_shape(text), expected) << text;
}

TEST(SqlParser, Literals) {
  TVFSSQLExpression e;
  auto type_of = [&](const char* text) {
    auto lx = lex(text);
    TVFSSQLExpression x;
    x.ParseValueExpression(nullptr, *lx);
    // The type is read from the node right after parsing, without a GetValue call, so this checks
    // what the parser stored in the constant. It also shows that DATE, TIME and TIMESTAMP texts
    // are converted while parsing.
    return x.RootNode()->Value.DataType();
  };
  // The boundary lies one below INT32_MAX: 2147483646 is still an Integer, and 2147483647 is
  // already stored as LargeInt.
  EXPECT_EQ(type_of("2147483646"), bft::Integer);
  EXPECT_EQ(type_of("2147483647"), bft::LargeInt);
  EXPECT_EQ(type_of("1.5"), bft::Float);
  EXPECT_EQ(type_of("1E3"), bft::Float);
  EXPECT_EQ(type_of("'abc'"), bft::String);
  EXPECT_EQ(type_of("'\xe4'"), bft::String);  // Windows-1252 a-umlaut survives the narrowing
  EXPECT_EQ(type_of("DATE '2015-10-21'"), bft::Date);
  EXPECT_EQ(type_of("TIME '17:05:00'"), bft::Time);
  EXPECT_EQ(type_of("TIMESTAMP '2015-10-21 17:05:00'"), bft::DateTime);
  // INT64_MAX must keep all 19 digits. A double cannot hold this number exactly, so a detour
  // through floating point would show as a changed ending.
  EXPECT_EQ(value_of("9223372036854775807"), "9223372036854775807");
}

TEST(SqlParser, ErrorsWithPositions) {
  struct Case {
    const char* text;
    bool condition;
    std::int32_t code;
    // A part of the message that must occur in it, or nullptr when the code alone is checked.
    const char* message;
  };
  // Columns count from 1 and point at the token the parser stopped on. When the text has ended,
  // the last token gives the position: in "a = 1 AND" the text found is empty and column 7 is
  // where AND starts. In "x IS MAYBE" the unexpected word itself starts at column 6.
  const std::vector<Case> cases = {
      {"a = 1 AND", true, 30069, "Boolean expression expected, but '' found at line 1, column 7"},
      {"a = 1 OR ,", true, 30070, nullptr},
      {"x IS MAYBE", true, 30067, "Token 'TRUE, FALSE or UNKNOWN' expected, but 'MAYBE' found at line 1, column 6"},
      {"foo(1)", true, 30066, "Boolean expression expected, but 'foo' found at line 1, column 1"},
      {"COUNT", false, 30074, "Token '(' expected"},
      {"COUNT(* 1)", false, 30073, nullptr},
      {"SUM()", false, 30102, "Argument expected for function 'SUM' at line 1, column 5"},
      {"SUM(a 1)", false, 30075, nullptr},
      {"CAST(a AS BLOB)", false, 30077, "Cannot convert an expression to specified type: 'BLOB'"},
      {"CAST(a AS INTEGER 1)", false, 30076, nullptr},
      {"CAST(a AS CHAR(3) x)", false, 30465, nullptr},
      {"POS('a' 'b')", false, 30080, nullptr},
      {"POS(, 'b')", false, 30079, nullptr},
      {"LENGTH()", false, 30085, nullptr},
      {"UPPER(1 2)", false, 30091, nullptr},
      {"UPPER()", false, 30092, "String argument expected for function 'UPPER', but ')' found"},
      {"SUBSTRING('a' 1)", false, 30100, nullptr},
      {"SUBSTRING('a', 1 2)", false, 30103, nullptr},
      {"SUBSTRING('a', 1, 2 3)", false, 30104, nullptr},
      {"ABS 1", false, 20261, nullptr},
      {"ABS()", false, 20262, "Argument expected for function 'ABS'"},
      {"POWER(1 2)", false, 20267, nullptr},
      {"ROUND(1, 2, 3)", false, 30505, nullptr},
      {"COALESCE()", false, 20276, "COALESCE arguments are missing at line 1, column 10"},
      {"COALESCE 1", false, 20275, nullptr},
      {"CASE WHEN THEN 1 END", false, 30474, nullptr},
      {"CASE WHEN a = 1 2 END", false, 30475, nullptr},
      {"CASE WHEN a = 1 THEN END", false, 30476, nullptr},
      {"CASE WHEN a = 1 THEN 1 ELSE END", false, 30477, nullptr},
      {"CASE WHEN a = 1 THEN 1", false, 30478, nullptr},
      {"CASE WHEN", false, 30474, nullptr},
      {"CASE a 1", false, 30468, nullptr},
      {"CASE a WHEN 1 2", false, 30470, nullptr},
      {"CASE a WHEN 1 THEN 2", false, 30472, nullptr},
      {"CASE a WHEN THEN", false, 30469, nullptr},
      {"x LIKE 'a' ESCAPE 'ab'", true, 20294, "Invalid escape character length"},
      {"DATE 1", false, 20283, nullptr},
      {"DATE '2015-13-45'", false, 20284, nullptr},
      {"TIME x", false, 20285, nullptr},
      {"TIME '25:00:00'", false, 20286, nullptr},
      {"x = ANY (SELECT 1)", true, 30522, nullptr},
      {"EXISTS (SELECT 1)", true, 30522, nullptr},
  };
  for (const Case& c : cases) {
    std::string message;
    // The lexer is created inside the callable too, so an error it raises would be reported with
    // its code in the same way as a parser error.
    const std::int32_t code = error_of(
        [&] {
          auto lx = lex(c.text);
          TVFSSQLExpression e;
          if (c.condition)
            e.ParseCondition(nullptr, *lx);
          else
            e.ParseValueExpression(nullptr, *lx);
        },
        &message);
    EXPECT_EQ(code, c.code) << c.text << " -> " << message;
    // The search is for a part of the message, so the table needs to give only the piece that
    // matters, and text around it may differ.
    if (c.message) { EXPECT_NE(message.find(c.message), std::string::npos) << c.text << " -> " << message; }
  }
}

TEST(SqlParser, ScalarFunctionValues) {
  // Each text is parsed and evaluated without a cursor. The edge cases to keep are these: LENGTH
  // and POS give 0 for a NULL text, SUBSTRING treats start 0 like the first character, and a start
  // past the end gives NULL instead of an empty text. Upper case covers Windows-1252 letters as
  // well, so 0xe4 becomes 0xc4. "7 - 2 - 1" checks that the rewriting into additions still yields
  // 4.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"LENGTH(CAST(NULL AS VARCHAR))", "0"},
      {"LENGTH(123)", "3"},
      {"POS('b', 'abc')", "2"},
      {"POS('x', 'abc')", "0"},
      {"POS(CAST(NULL AS VARCHAR), 'abc')", "0"},
      {"SUBSTRING('abcdef', 3)", "cdef"},
      {"SUBSTRING('abcdef', 2, 3)", "bcd"},
      {"SUBSTRING('abc', 0, 2)", "ab"},
      {"SUBSTRING('abc' FROM 5)", "NULL"},
      {"SUBSTRING('abc', CAST(NULL AS INTEGER))", "ERR 30016"},
      {"UPPER(CAST(NULL AS VARCHAR))", "NULL"},
      {"UPPER('abc\xe4')", "ABC\xc4"},
      {"LOWER('ABC')", "abc"},
      {"TRIM('  a  ')", "a"},
      {"LTRIM('  a  ')", "a  "},
      {"RTRIM('  a  ')", "  a"},
      {"'a' || 'b' || 'c'", "abc"},
      // The NULL keyword is no string operand: the concatenation leaves it out.
      {"'a' || NULL", "a"},
      {"'a' || CAST(NULL AS VARCHAR)", "a"},  // the value core adds a NULL text as empty
      {"CAST('abcdef' AS CHAR(3))", "abc"},
      {"CAST('12' AS INTEGER) + 1", "13"},
      {"CAST(12 AS VARCHAR)", "12"},
      {"CAST(NULL AS INTEGER)", "NULL"},
      {"COALESCE(NULL, NULL, 3)", "3"},
      {"COALESCE(NULL, NULL)", "NULL"},
      // The dialect: NULL matches NULL and the simple CASE ignores case.
      {"CASE NULL WHEN NULL THEN 1 END", "1"},
      {"CASE 'a' WHEN 'A' THEN 1 END", "1"},
      {"CASE 2 WHEN 1 THEN 'x' WHEN 2 THEN 'y' ELSE 'z' END", "y"},
      {"CASE 3 WHEN 1 THEN 'x' END", "NULL"},
      {"CASE WHEN 1 > 2 THEN 'a' WHEN 2 > 1 THEN 'b' END", "b"},
      // A NULL condition is an error in a searched CASE.
      {"CASE WHEN NULL IN (1, 2) THEN 1 END", "ERR 30016"},
      {"1 + 2 * 3", "7"},
      {"(1 + 2) * 3", "9"},
      {"7 - 2 - 1", "4"},
      {"ROUND(2.6)", "3"},
      {"ABS(-4)", "4"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(value_of(text), expected) << text;
}

TEST(SqlParser, CastSizesAndInsertedCasts) {
  struct Case {
    const char* text;
    std::int32_t size;
  };
  // Without a length in the cast, the size follows from the operand's type, not from its value. 12
  // is an Integer and gets 11, enough for "-2147483648"; 2147483647 is a LargeInt and gets 20,
  // enough for "-9223372036854775808". A logical value gets 5 for "FALSE". A string keeps its own
  // length, a given length wins, and a target that is no text has size 0.
  const std::vector<Case> sizes = {{"CAST(12 AS VARCHAR)", 11},          {"CAST(2147483647 AS VARCHAR)", 20},
                                   {"CAST(1.5 AS VARCHAR)", 26},         {"CAST(DATE '2015-10-21' AS VARCHAR)", 26},
                                   {"CAST('abc' AS VARCHAR)", 3},        {"CAST(1 AS VARCHAR(7))", 7},
                                   {"CAST(TRUE AS VARCHAR)", 5},         {"CAST(1 AS INTEGER)", 0}};
  for (const Case& c : sizes) {
    auto lx = lex(c.text);
    TVFSSQLExpression e;
    e.ParseValueExpression(nullptr, *lx);
    EXPECT_EQ(e.GetDataSize(), c.size) << c.text;
  }
  // The size table by the operand's type, for types no literal has.
  struct Typed final : TVFSExprNode {
    // A stand-alone operand that reports whatever type it is given, so that the size table can be
    // reached without a column of that type. Its value plays no part in the sizes.
    explicit Typed(TVFSAdvancedFieldType t) : TVFSExprNode(true, false), type(t) {}
    TVFSVariant& GetValue() override { return Value; }
    TVFSAdvancedFieldType GetResultType() override { return type; }
    TVFSAdvancedFieldType type;
  };
  // The integer sizes leave room for the longest text with its sign: 4 for "-128", 6 for "-32768",
  // 10 for "4294967295". The 38 for a GUID is 36 characters plus two braces.
  const std::vector<std::pair<TVFSAdvancedFieldType, std::int32_t>> by_type = {
      {aft::ShortInt, 4}, {aft::SmallInt, 6}, {aft::AutoInc, 11}, {aft::AutoIncLargeInt, 20}, {aft::Byte, 3},
      {aft::Word, 5},     {aft::Cardinal, 10}, {aft::Currency, 21}, {aft::TimeStamp, 26},     {aft::Memo, 4096},
      {aft::WideMemo, 4096}, {aft::Guid, 38}};
  for (const auto& [type, size] : by_type) {
    // The cast is built directly, without a parser, and takes over the operand allocated here. The
    // nullptr stands for a cast without a length, which sends GetResultSize to the table.
    TVFSExprNodeCast cast(new Typed(type), nullptr, aft::String);
    EXPECT_EQ(cast.GetResultSize(), size) << GetAdvancedTypeName(type);
  }
  // Type 0 has no entry in the size table. Asking for the size must then raise an error, not
  // return some default.
  TVFSExprNodeCast untyped(new Typed(0), nullptr, aft::String);
  EXPECT_EQ(error_of([&] { untyped.GetResultSize(); }), 30466);

  // Concatenation casts its differing operands once, in place.
  auto lx = lex("'a' || 1");
  TVFSSQLExpression e;
  e.ParseValueExpression(nullptr, *lx);
  // One character for 'a' plus 11 for an Integer as text makes 12. Computing the size is also what
  // puts the cast into the tree, which the next check shows.
  EXPECT_EQ(e.GetDataSize(), 12);
  EXPECT_EQ(shape(e.RootNode()), "||('a',CAST:STRING(1))");
  // Asking a second time must find the operands already equal in type. If the check were missed,
  // the shape would show a cast within a cast.
  e.GetDataSize();
  EXPECT_EQ(shape(e.RootNode()), "||('a',CAST:STRING(1))");
  EXPECT_EQ(text_of(*e.GetValue(true)), "a1");
  // CASE casts its results to the common type.
  auto lx2 = lex("CASE WHEN 1 = 1 THEN 1 ELSE 2.5 END");
  TVFSSQLExpression c;
  c.ParseValueExpression(nullptr, *lx2);
  // Called for its effect on the tree; the size is not used. The common type of 1 and 2.5 is
  // FLOAT, so the integer result gets a cast and 2.5, already FLOAT, stays as it is.
  c.GetDataSize();
  EXPECT_EQ(shape(c.RootNode()), "CASEW(=(1,1),CAST:FLOAT(1),2.5)");
}

// An aggregate over rows of generated values.
struct Aggregate {
  TVFSSQLExpression e;
  TVFSExprNodeConst* arg = nullptr;
  // Parses the aggregate with a field as its placeholder argument. That field is bound to nothing,
  // and run replaces it before any row is added.
  explicit Aggregate(const char* text) {
    auto lx = lex(text);
    e.ParseValueExpression(nullptr, *lx);
  }
  // Feeds the rows through the aggregate and returns the result as text, or "ERR n" if a row or
  // the final value fails. The aggregate must be the root and must have an argument, so COUNT(*)
  // cannot be run this way and is tested separately.
  std::string run(const char* text, const std::vector<std::optional<std::int64_t>>& rows) {
    // The argument is a parameter-like constant the test sets per row.
    auto* agg = e.RootNode();
    auto* holder = new TVFSExprNodeConst;
    // The tree owns its operands, so the old one is freed before its slot is overwritten. From
    // then on the new constant belongs to the tree and must not be deleted here.
    delete static_cast<TVFSExprNode*>(agg->Operands.at(0));
    agg->Operands[0] = holder;
    (void)text;
    // The reset comes before the first row, so that the sums, counts and distinct values start
    // empty. With no rows at all, the result is read directly from this state.
    e.ResetAggregate();
    try {
      for (const auto& r : rows) {
        // One node serves for all rows and only its value changes. A missing row value becomes a
        // NULL that still has the type LargeInt, so the aggregate sees one argument type
        // throughout.
        if (r)
          holder->Value.SetAsLargeInt(*r);
        else
          holder->Value.Clear(bft::LargeInt);
        e.Accumulate();
      }
      return text_of(*e.GetValue(true));
    } catch (const EVFSException& x) {
      return "ERR " + std::to_string(x.ErrorCode);
    }
  }
};

TEST(SqlParser, Aggregates) {
  using R = std::vector<std::optional<std::int64_t>>;
  // Five of the seven values are not NULL: 1, 2, 2, 3 and 3. Their sum is 11 and the average 11 /
  // 5 = 2.2. The distinct values 1, 2 and 3 give the sum 6, the count 3 and the average 2.
  const R rows = {1, 2, std::nullopt, 2, 3, std::nullopt, 3};
  struct Case {
    const char* text;
    R rows;
    std::string expected;
  };
  // One below the largest 64-bit value, so that adding 1 still fits exactly and adding another 1
  // overflows. SUM must report that overflow as error 30530, while AVG continues in floating
  // point.
  const std::int64_t big = INT64_MAX - 1;
  const std::vector<Case> cases = {
      {"SUM(a)", rows, "11"},
      {"SUM(DISTINCT a)", rows, "6"},
      {"COUNT(a)", rows, "5"},
      {"COUNT(DISTINCT a)", rows, "3"},
      {"AVG(a)", rows, "2.2"},
      {"AVG(DISTINCT a)", rows, "2"},
      {"MIN(a)", rows, "1"},
      {"MAX(a)", rows, "3"},
      {"SUM(a)", R{std::nullopt, std::nullopt}, "NULL"},
      {"AVG(a)", R{}, "NULL"},
      {"COUNT(a)", R{}, "0"},
      {"SUM(a)", R{big, 1}, std::to_string(INT64_MAX)},
      {"SUM(a)", R{big, 1, 1}, "ERR 30530"},
      {"SUM(a)", R{INT64_MIN, -1}, "ERR 30530"},
      // AVG adds integers in 64 bits and goes on in FLOAT past their range.
      {"AVG(a)", R{big, 1, 1, 2}, "2.30584300921369E18"},
      {"AVG(a)", R{-3, std::nullopt, 4}, "0.5"},
  };
  for (const Case& c : cases) {
    // A new aggregate for each case, because run replaces the argument node and leaves the totals
    // of its rows behind.
    Aggregate a(c.text);
    EXPECT_EQ(a.run(c.text, c.rows), c.expected) << c.text;
  }
  // COUNT(*) counts rows, NULL or not; SetAggregateCount answers it at once.
  auto lx = lex("COUNT(*)");
  TVFSSQLExpression all;
  all.ParseValueExpression(nullptr, *lx);
  EXPECT_TRUE(all.IsCountAll());
  EXPECT_TRUE(all.IsAggregated());
  all.ResetAggregate();
  // COUNT(*) has no argument that could be NULL, so four calls must count four rows.
  for (int i = 0; i < 4; ++i) all.Accumulate();
  EXPECT_EQ(text_of(*all.GetValue(true)), "4");
  // Sets the count to the top of the 32-bit range. One more row must then raise the overflow error
  // and not wrap around to a negative count.
  all.SetAggregateCount(INT32_MAX);
  EXPECT_EQ(error_of([&] { all.Accumulate(); }), 30530);
  // SUM of a text: 30132; AVG: 30133.
  for (const auto& [text, code] : std::vector<std::pair<const char*, std::int32_t>>{{"SUM('x')", 30132},
                                                                                        {"AVG('x')", 30133}}) {
    auto l = lex(text);
    TVFSSQLExpression x;
    x.ParseValueExpression(nullptr, *l);
    // Parsing and resetting stay outside error_of on purpose: a text argument is accepted up to
    // here, and the error belongs to the first row added.
    x.ResetAggregate();
    EXPECT_EQ(error_of([&] { x.Accumulate(); }), code) << text;
  }
  // Types: SUM of integers reports LARGEINT, AVG FLOAT, COUNT INTEGER.
  auto type = [](const char* text) {
    auto l = lex(text);
    TVFSSQLExpression x;
    x.ParseValueExpression(nullptr, *l);
    // The type is asked for without adding a row, so it must follow from the function and the type
    // of its argument alone.
    return x.GetDataType();
  };
  EXPECT_EQ(type("SUM(1)"), aft::LargeInt);
  EXPECT_EQ(type("SUM(1.5)"), aft::Float);
  EXPECT_EQ(type("AVG(1)"), aft::Float);
  EXPECT_EQ(type("COUNT(1)"), aft::Integer);
  EXPECT_EQ(type("MAX('a')"), aft::String);
}

TEST(SqlParser, HostileTexts) {
  // Gives 0 for a text that parses and the engine's error code otherwise. The lexer is created
  // inside as well, because some of the texts below are already refused there.
  auto parse = [](const std::string& text, bool condition) {
    return error_of([&] {
      TVFSLexer lx(ansi_to_wide(text), true, nullptr);
      lx.NextCommand();
      TVFSSQLExpression e;
      if (condition)
        e.ParseCondition(nullptr, lx);
      else
        e.ParseValueExpression(nullptr, lx);
    });
  };
  // With a recursive parser, 100,000 open parentheses could exhaust the call stack. The nesting
  // limit has to end the parse with an ordinary error first, both for a value and for a condition.
  const std::string deep = std::string(100000, '(') + "a" + std::string(100000, ')');
  EXPECT_EQ(parse(deep, false), 30520);
  EXPECT_EQ(parse(deep + " = 1", true), 30520);
  // Right at the limit and beyond it.
  EXPECT_EQ(parse(std::string(120, '(') + "1" + std::string(120, ')'), false), 0);
  // 120 levels parse and 129 are refused, so the limit lies between these two. A change of the
  // limit that moves it out of this range fails here.
  EXPECT_EQ(parse(std::string(129, '(') + "1" + std::string(129, ')'), false), 30520);
  // Nested functions and CASE count as nesting too.
  std::string upper;
  // 200 nested calls are beyond what parentheses may reach. The same error code shows that
  // function arguments are counted against the same kind of limit.
  for (int i = 0; i < 200; ++i) upper += "UPPER(";
  upper += "'a'" + std::string(200, ')');
  EXPECT_EQ(parse(upper, false), 30520);
  std::string cases;
  // Each CASE sits in the THEN part of the one before, and the matching ENDs are appended
  // afterwards, so the text is balanced and depth is the one reason to refuse it.
  for (int i = 0; i < 200; ++i) cases += "CASE WHEN a = 1 THEN ";
  cases += "1";
  for (int i = 0; i < 200; ++i) cases += " END";
  EXPECT_EQ(parse(cases, false), 30520);
  // Many ways to read a text: concatenations nested inside parentheses would
  // be re-read at every level without the memo.
  std::string concat = "a";
  // 100 levels stay under the nesting limit, so this tests time and not depth. If each level were
  // read twice, the innermost text would be read 2^100 times and the test would not end.
  for (int i = 0; i < 100; ++i) concat = "(" + concat + " || 'x')";
  EXPECT_EQ(parse(concat, false), 0);
  // The same nested text stands once before "=" and once as the operand of LIKE, so the parser has
  // to find out twice, in different places, that the parentheses hold a value and not a condition.
  EXPECT_EQ(parse(concat + " = 'b' AND (" + concat + ") LIKE 'a%'", true), 0);
  std::string conds = "a = 1";
  // The same idea for conditions: the parentheses here enclose AND and OR, so trying them first as
  // a value must not multiply the work at each level.
  for (int i = 0; i < 100; ++i) conds = "(" + conds + " AND b <> 'x' OR c IS NULL)";
  EXPECT_EQ(parse(conds, true), 0);
  // 100,000 ANDs make one flat AND; 100,000 ORs would make a tree too deep.
  std::string ands = "a = 0";
  // One comparison to start with plus 99,999 more gives the 100,000 operands expected below.
  for (int i = 1; i < 100000; ++i) ands += " AND a = " + std::to_string(i % 10);
  {
    TVFSLexer lx(ansi_to_wide(ands), true, nullptr);
    lx.NextCommand();
    TVFSSQLExpression e;
    e.ParseCondition(nullptr, lx);
    // The count proves that the ANDs are siblings in one node. If each AND were a level of its
    // own, the root would have two operands and the depth limit would have refused the text.
    EXPECT_EQ(e.RootNode()->OperandCount(), 100000);
  }
  std::string ors = "a = 0";
  // ORs nest to the left, as the shape tests show, so each one adds a level to the tree although
  // the text has no parentheses. The limit therefore has to watch the depth of the tree as well.
  for (int i = 1; i < 100000; ++i) ors += " OR a = 1";
  EXPECT_EQ(parse(ors, true), 30520);
  std::string products = "1";
  // Products also form a left-nested tree, so a long flat multiplication meets the same limit.
  for (int i = 1; i < 100000; ++i) products += " * 1";
  EXPECT_EQ(parse(products, false), 30520);
  EXPECT_EQ(parse("CASE WHEN a = 1 THEN (CASE 1", false), 30059);  // unbalanced: the lexer refuses
  // Here the text simply ends after the inner WHEN. The code is the one for a missing WHEN value,
  // as with "CASE a WHEN THEN" in the error table.
  EXPECT_EQ(parse("CASE WHEN a = 1 THEN CASE 1 WHEN", false), 30469);
  EXPECT_EQ(parse(std::string(20 * 1024 * 1024, ' ') + "1", false), 30521);  // the lexer's text limit
  // A 10 MiB literal parses and evaluates to its text.
  const std::string big(10 * 1024 * 1024, 'x');
  {
    TVFSLexer lx(ansi_to_wide("'" + big + "'"), true, nullptr);
    lx.NextCommand();
    TVFSSQLExpression e;
    e.ParseValueExpression(nullptr, lx);
    // The literal is half as long as the text refused above, so it must pass whole. The comparison
    // covers all its characters, not just its length.
    EXPECT_EQ(e.GetValue(true)->GetAsString(), big);
  }
}

// A "/" reads as a field name as well as an operator, so a run of them is a
// chain of divisions from every one of its tokens. However such a list
// ends, each chain is read once: the nodes a parse builds stay within a
// fixed multiple of its tokens (they grew with the square of the run).
TEST(SqlParser, AChainReadFromEveryTokenIsReadOnce) {
  struct Case {
    const char* head;
    const char* tail;
    bool condition;
    const char* five;  // the shape with five slashes, then with six
    const char* six;
  };
  // A slash where an operand is due reads as a field named "/". In "-//////+////, 2" the "-" is
  // one item and five slashes follow as items; the sixth slash and the first one after "+" form
  // ||(/,/), and the remaining three give /(/,/), a field divided by a field. Going from five to
  // six slashes must add exactly one item or leave the shape alone.
  const Case cases[] = {
      {"c IN (", "-)", true, "IN(c,/,/,/,/,/,-)", "IN(c,/,/,/,/,/,/,-)"},
      {"c IN (", "/-)", true, "IN(c,/,/,/,/,/,/,-)", "IN(c,/,/,/,/,/,/,/,-)"},
      {"c IN (0, ", "-//////+////, 2)", true, "IN(c,0,/,/,/,/,/,-,/,/,/,/,/,||(/,/),/(/,/),2)",
       "IN(c,0,/,/,/,/,/,/,-,/,/,/,/,/,||(/,/),/(/,/),2)"},
      {"a = 2 AND (b LIKE/OR c IN (0, ", "-//////+////, 2))", true,
       "AND(=(a,2),OR(LIKE(b,/),IN(c,0,/,/,/,/,/,-,/,/,/,/,/,||(/,/),/(/,/),2)))",
       "AND(=(a,2),OR(LIKE(b,/),IN(c,0,/,/,/,/,/,/,-,/,/,/,/,/,||(/,/),/(/,/),2)))"},
      {"(", "-)", false, "-", "-"},
      {"c = ", "- 1 ||", true, "=(c,/)", "=(c,/)"},
  };
  // Puts an error into the same text form as a shape, so that a case that starts to fail shows its
  // code in the comparison instead of ending the test.
  auto outcome = [](const std::string& text, bool condition) -> std::string {
    try {
      return condition ? condition_shape(text.c_str()) : value_shape(text.c_str());
    } catch (const EVFSException& e) {
      return "ERR " + std::to_string(e.ErrorCode);
    }
  };
  for (const Case& c : cases) {
    for (int n : {5, 6}) {
      std::string slashes;
      // Puts a blank before every second slash, so the short runs contain slashes both touching
      // and apart. The long runs below have no blanks.
      for (int i = 0; i < n; ++i) slashes += i % 2 ? " /" : "/";
      EXPECT_EQ(outcome(c.head + slashes + c.tail, c.condition), n == 5 ? c.five : c.six) << c.head << n << c.tail;
    }
    // An odd and an even length are both tried, because a run can pair up differently as operators
    // and names depending on its parity.
    for (int n : {3000, 3001}) {
      const std::string text = c.head + std::string(static_cast<std::size_t>(n), '/') + c.tail;
      (void)outcome(text, c.condition);
      // The node count is that of the latest parse, so it has to be read right after the one call
      // above. For 3,000 slashes the bound is 120,000 nodes, while growth with the square of the
      // run would go into the millions.
      EXPECT_LT(LastExpressionParseNodes(), 40u * static_cast<std::size_t>(n)) << c.head << n << c.tail;
    }
  }
}

// Every prefix of a text either fails with an engine error, stops before a
// token it leaves to the caller, or is a whole expression. The whole ones
// are exactly those the grammar allows: a cut word reads as a field name, a
// concatenation leaves out an operand that does not parse ("x ||" and, where
// "+" concatenates, "x +"), and nothing else.
TEST(SqlParser, EveryTruncationFailsOrIsAWholeExpression) {
  struct Case {
    const char* text;
    std::vector<std::string> conditions;  // prefixes (trailing blanks cut) that parse whole
    std::vector<std::string> values;
  };
  // These pieces are prefixes that the expected lists build upon, so each longer entry is written
  // as a shorter one plus its ending.
  const std::string t1 = "a = 1 AND (b LIKE 'x%' ESCAPE '!' OR c IN (1, 2, 3))";
  const std::string t3 = "CAST(a AS CHAR(10)) || UPPER(TRIM(b))";
  const std::string t4 = "SUM(DISTINCT a) + COUNT(*)";
  const std::string t4b = t4 + " * ROUND(AVG(b), 2, HALFUP)";
  // After the text come the whole prefixes as a condition, then those as a value. As a value "a =
  // 1" is not whole, since the parse stops before "=". "CASE" is missing after "C", "CA" and "CAS"
  // because the full word starts a CASE expression and can no longer be a field name. The empty
  // lists belong to texts whose expectations are built below.
  const Case cases[] = {
      {"a = 1 AND (b LIKE 'x%' ESCAPE '!' OR c IN (1, 2, 3)) AND d BETWEEN 1 AND 2",
       {"a", "a = 1", t1, t1 + " AND d", t1 + " AND d BETWEEN 1 AND 2"},
       {"a"}},
      {"CASE WHEN a IS NOT NULL THEN SUBSTRING(b FROM 2 FOR 3) ELSE COALESCE(c, 'x') END",
       {"C", "CA", "CAS", "CASE WHEN a IS NOT NULL THEN SUBSTRING(b FROM 2 FOR 3) ELSE COALESCE(c, 'x') END"},
       {"C", "CA", "CAS", "CASE WHEN a IS NOT NULL THEN SUBSTRING(b FROM 2 FOR 3) ELSE COALESCE(c, 'x') END"}},
      {"CAST(a AS CHAR(10)) || UPPER(TRIM(b)) || POSITION('x' IN c)", {}, {}},
      {"SUM(DISTINCT a) + COUNT(*) * ROUND(AVG(b), 2, HALFUP) - POWER(2, 3)", {}, {}},
      {"x IS NOT UNKNOWN AND NOT (y = DATE '2015-10-21' OR z <> TIMESTAMP '2015-10-21 17:05:00')",
       {"x", "x IS NOT UNKNOWN", "x IS NOT UNKNOWN AND N",
        "x IS NOT UNKNOWN AND NOT (y = DATE '2015-10-21' OR z <> TIMESTAMP '2015-10-21 17:05:00')"},
       {"x"}},
  };
  // The prefixes of the CAST text, shortest first. Nothing that ends inside parentheses appears,
  // since a text with an open parenthesis is not whole.
  std::vector<std::string> concat = {"C", "CA", "CAS", "CAST(a AS CHAR(10))", "CAST(a AS CHAR(10)) ||"};
  for (const char* cut : {"U", "UP", "UPP", "UPPE"}) concat.push_back("CAST(a AS CHAR(10)) || " + std::string(cut));
  concat.push_back(t3);
  concat.push_back(t3 + " ||");
  // "POS" is left out on purpose: it is a function name in itself and demands a parenthesis, while
  // the shorter and longer cuts around it read as field names.
  for (const char* cut : {"P", "PO", "POSI", "POSIT", "POSITI", "POSITIO"}) concat.push_back(t3 + " || " + cut);
  std::vector<std::string> sums = {"S", "SU", "SUM(DISTINCT a)", "SUM(DISTINCT a) +"};
  for (const char* cut : {"C", "CO", "COU", "COUN"}) sums.push_back("SUM(DISTINCT a) + " + std::string(cut));
  sums.push_back(t4);
  // No entry ends in "*", nor in "-" further down. Unlike "||" and a concatenating "+", these
  // operators cannot leave out a missing operand.
  for (const char* cut : {"R", "RO", "ROU", "ROUN"}) sums.push_back(t4 + " * " + cut);
  sums.push_back(t4b);
  for (const char* cut : {"P", "PO", "POW", "POWE"}) sums.push_back(t4b + " - " + cut);
  sums.push_back(t4b + " - POWER(2, 3)");

  for (const Case& c : cases) {
    const std::string full = c.text;
    for (bool condition : {true, false}) {
      SCOPED_TRACE(full + (condition ? " (condition)" : " (value)"));
      std::vector<std::string> whole;
      // The loop runs from the empty text up to and including the full length, so the complete
      // text is checked along with its cuts.
      for (std::size_t n = 0; n <= full.size(); ++n) {
        std::string prefix = full.substr(0, n);
        if (!prefix.empty() && prefix.back() == ' ') continue;  // the same as without the blank
        try {
          TVFSLexer lx(ansi_to_wide(prefix), true, nullptr);
          // A prefix without a command, such as the empty one, has nothing to parse and counts
          // neither as whole nor as an error.
          if (!lx.NextCommand()) continue;
          TVFSSQLExpression e;
          if (condition)
            e.ParseCondition(nullptr, lx);
          else
            e.ParseValueExpression(nullptr, lx);
          TToken rest;
          // A parse that returns normally may still have stopped early. The prefix counts as whole
          // only if no token is left at the lexer's position.
          if (!lx.GetCurrentToken(rest)) whole.push_back(prefix);
        } catch (const EVFSException&) {
        }
      }
      // The CAST and SUM texts have one list each for both modes, since what is whole as a value
      // is also whole as a condition there. The other texts have separate lists.
      const std::vector<std::string>& expected =
          full.starts_with("CAST") ? concat : full.starts_with("SUM") ? sums : condition ? c.conditions : c.values;
      // The vectors are compared in order, and the loop collects prefixes by growing length, so
      // the expected lists have to be kept in that order too.
      EXPECT_EQ(whole, expected);
    }
  }
}

// --- filters and Locate over a cursor ----------------------------------------------------------------

struct Table {
  // The definitions are declared before the cursor that is opened with them, so they exist before
  // it and are destroyed after it.
  TVFSFieldDefs fields;
  TVFSIndexDefs indexes;
  TVFSConstraintDefs constraints;
  testing::MemoryCursor cursor;
  Table() {
    auto add = [&](const char* name, TVFSAdvancedFieldType t, std::int32_t size) {
      return testing::add_field(fields, name, t, size);
    };
    add("A", aft::Integer, 0);
    add("B", aft::Integer, 0);
    add("NAME", aft::String, 10);
    cursor.Open(fields, indexes, constraints);
  }
  // Appends one record. An argument that is absent leaves its column as InitRecordBuffer set it,
  // which is NULL, and the filters on NULL rely on that.
  void row(std::optional<std::int32_t> a, std::optional<std::int32_t> b, const char* name) {
    cursor.InitRecordBuffer(cursor.RecordBuffer, false);
    TVFSVariant v;
    if (a) {
      v.SetAsInteger(*a);
      cursor.SetFieldValue(v, 0, nullptr, true);
    }
    if (b) {
      // The variant is used for several columns, so its earlier value and type are dropped before
      // the next one is set.
      v.Clear(0);
      v.SetAsInteger(*b);
      cursor.SetFieldValue(v, 1, nullptr, true);
    }
    if (name) {
      v.Clear(0);
      v.SetAsString(name);
      cursor.SetFieldValue(v, 2, nullptr, true);
    }
    cursor.Post(true);
  }
  // Returns the numbers of the rows for which the expression is true. Rows count from 1 in the
  // order they were added, so the expected lists can be read against the row calls of the test.
  std::vector<std::int32_t> select(TVFSExpression& e) {
    std::vector<std::int32_t> out;
    // First places the cursor ahead of the rows, and the first gmNext then delivers row 1.
    // Starting over each time lets one table serve many filters.
    cursor.First();
    while (cursor.GetRecord(gmNext) == grOK) {
      // The fields read from the record buffer, so the expression is pointed at it before the
      // evaluation of each row.
      e.SetRecordBuffer(cursor.RecordBuffer, 0);
      if (e.GetBooleanValue()) out.push_back(static_cast<std::int32_t>(cursor.GetRecNo()));
    }
    return out;
  }
};

TEST(SqlParser, FiltersThroughTheRegisteredFactory) {
  Table t;
  t.row(1, 5, "Jones");
  t.row(2, std::nullopt, "Johnson");
  t.row(std::nullopt, 3, nullptr);
  t.row(4, 4, "smith");
  // The factory is global to the process. This check needs that no earlier test left one
  // registered, and the last line of the test clears it again for those that follow.
  EXPECT_FALSE(HasExpressionFactory());
  RegisterSQLExpressions();
  struct Case {
    const char* filter;
    bool case_insensitive, partial;
    std::vector<std::int32_t> rows;
  };
  // Rows that decide the less obvious cases: A + B is 6 in row 1 and 8 in row 4, so "> 6" picks
  // only row 4. COALESCE(A, 0) < 2 picks row 1 with 1 and row 3, where NULL becomes 0. The
  // trailing "*" in 'Jo*' works as a prefix only with the partial flag; without it the star is
  // compared as a character and nothing matches.
  const std::vector<Case> cases = {
      {"A = 1", false, false, {1}},
      {"A > 1 AND B > 2", false, false, {4}},
      {"A = 1 OR B = 3", false, false, {1, 3}},
      // A comparison with NULL is false, not unknown (the dialect): NOT selects
      // the row whose A is NULL, where SQL engines would not.
      {"NOT (A = 1)", false, false, {2, 3, 4}},
      {"A IS NULL", false, false, {3}},
      {"B IS NOT NULL AND A + B > 6", false, false, {4}},
      {"NAME = 'Jo*'", false, true, {1, 2}},
      {"NAME = 'Jo*'", false, false, {}},
      {"NAME = 'SMITH'", true, false, {4}},
      {"NAME = 'SMITH'", false, false, {}},
      {"NAME LIKE 'J%n%'", false, false, {1, 2}},
      {"UPPER(NAME) = 'SMITH'", false, false, {4}},
      {"COALESCE(A, 0) < 2", false, false, {1, 3}},
      {"CASE WHEN A IS NULL THEN 0 ELSE A END = 0", false, false, {3}},
      {"TRUE", false, false, {1, 2, 3, 4}},
      {"NOT (A = 1) AND NAME LIKE 'J%'", false, false, {2}},
      {"A = 1;", false, false, {1}},  // a closing semicolon ends the one command
      {"LENGTH(NAME) > 5", false, false, {2}},
  };
  for (const Case& c : cases) {
    auto e = CreateExpression();
    e->ParseFilter(t.cursor, c.filter, c.case_insensitive, c.partial);
    EXPECT_EQ(t.select(*e), c.rows) << c.filter;
  }
  auto e = CreateExpression();
  // A blank filter, a parameter and an unknown column have separate codes. All three are raised
  // when the filter is set, before any row is read.
  EXPECT_EQ(error_of([&] { e->ParseFilter(t.cursor, "   ", false, false); }), 30119);
  EXPECT_EQ(error_of([&] { e->ParseFilter(t.cursor, ":p = 1", false, false); }), 30358);
  EXPECT_EQ(error_of([&] { e->ParseFilter(t.cursor, "NOPE = 1", false, false); }), 30115);
  // A filter is the whole text and a truth value: a filter that would select
  // by a part of what was typed, or by a number, is refused when set.
  const std::vector<std::pair<const char*, std::int32_t>> refused = {
      {"A = 1 b", 30551},     {"A = 1 A = 2", 30551}, {"A = 1; A = 2", 30551}, {"A +", 30550},
      {"(A = 1) B", 30551},   {"5", 30550},           {"A", 30550},            {"NAME || 'x'", 30550},
      {"NULL", 30550},        {"NOT 5", 30550},       {"A = 1 AND B", 30550},  {"A = 1 OR 'x'", 30550},
      {"A LIKE 1", 30120},    {"A NOT LIKE B", 30120},
  };
  // Three reasons are told apart: 30551 when text is left after a complete condition, 30550 when
  // the result or an operand of NOT, AND or OR is no truth value, and 30120 when the LIKE pattern
  // is no text, be it the constant 1 or the integer column B.
  for (const auto& [filter, code] : refused) {
    std::string message;
    EXPECT_EQ(error_of([&] { CreateExpression()->ParseFilter(t.cursor, filter, false, false); }, &message), code)
        << filter;
    EXPECT_FALSE(message.empty()) << filter;
  }

  // Locate: names and values pair up; a NULL value finds NULL fields.
  TVFSVariant one, johnson, null_value;
  one.SetAsInteger(1);
  johnson.SetAsString("johnson");
  null_value.Clear(bft::Integer);
  auto l = CreateExpression();
  // The lower-case "name" must find the column NAME, and the first flag makes the value comparison
  // ignore case, so "johnson" finds row 2.
  l->BuildLocateCondition(t.cursor, "name", true, false, {&johnson});
  EXPECT_EQ(t.select(*l), std::vector<std::int32_t>{2});
  // Both pairs have to match. Row 3 has a NULL in A, but its B is 3 and not 1, so nothing is
  // found.
  l->BuildLocateCondition(t.cursor, "A;B", false, false, {&null_value, &one});
  EXPECT_EQ(t.select(*l), std::vector<std::int32_t>{});
  // The same object is used again. Row 3 is found now, which shows that a new condition replaces
  // the old one and is not added to it.
  l->BuildLocateCondition(t.cursor, "A", false, false, {&null_value});
  EXPECT_EQ(t.select(*l), std::vector<std::int32_t>{3});
  std::string message;
  // Two names against three values: the count is checked before any pair is compared, and the
  // message gives both numbers.
  EXPECT_EQ(error_of([&] { l->BuildLocateCondition(t.cursor, "A;B", false, false, {&one, &one, &one}); }, &message),
            30112);
  EXPECT_NE(message.find("Count of FieldNames (2) not equal counts of KeyValues (3)"), std::string::npos);
  // A is 2 and 4 in the rows found. Row 3 is left out, because its NULL is not greater than 1.
  l->BuildFieldComparison(t.cursor, "A", one, ">");
  EXPECT_EQ(t.select(*l), (std::vector<std::int32_t>{2, 4}));

  // Defaults: an expression only when it computes something else than its text.
  auto d = CreateExpression();
  // True means that the caller has to keep the expression and evaluate it for the default. A plain
  // constant, a text with tokens left over and a reference to a column all give false below.
  EXPECT_TRUE(d->ParseDefault("1 + 1"));
  TVFSVariant v;
  d->GetValue(v);
  EXPECT_EQ(text_of(v), "2");
  EXPECT_FALSE(CreateExpression()->ParseDefault("1"));
  EXPECT_FALSE(CreateExpression()->ParseDefault("1 2"));
  EXPECT_FALSE(CreateExpression()->ParseDefault("A + 1"));
  // Clears the global factory, so that the check at the top of this test holds when the tests are
  // run again in the same process.
  RegisterExpressionFactory({});
}

TEST(SqlParser, IndexConditionsAreChosenAndRestored) {
  Table t;
  TVFSIndexDefs defs;
  TVFSIndexDef* two = defs.AddIndexDef();
  two->ObjectID = 5;
  // The index covers A and then B. This order decides which comparison can start a key and which
  // can merely extend it.
  two->SetColumns({u"A", u"B"}, {"ASC", "ASC"}, {"CASE", "CASE"});
  TVFSSQLExpression e;
  // The filter has an equality on the first index column, a range on the second and a comparison
  // on a column outside the index, so each kind of operand can be followed separately.
  e.ParseFilterText(&t.cursor, u"A = 1 AND B > 2 AND NAME = 'x'", false, false);
  TVFSScanSearchConditionArray conditions;
  e.AddIndexConditions(conditions, defs, 1);
  ASSERT_EQ(conditions.Count(), 1);
  TVFSScanSearchCondition* c = conditions.Item(0);
  EXPECT_EQ(c->KeyColumnCount, 1);
  // Only an equality extends a key past an equal column.
  EXPECT_FALSE(e.ExtendIndexCondition(*c, *two, 1));
  EXPECT_EQ(c->KeyColumnCount, 1);
  // Takes the comparisons that the index search already answers out of the tree, so that they are
  // not evaluated again for each row. Here that is A = 1 alone.
  e.RemoveCoveredNodes(conditions, 0, 256);
  EXPECT_EQ(shape(e.RootNode()), "AND(>(B,2),=!(NAME,'x'))");
  // The removed nodes are reached through the condition's own list. Restoring appends them at the
  // end, so A = 1 comes back as the last operand; the meaning of the AND is the same, but its
  // order is not.
  for (TVFSExpressionNode* n : c->CoveredNodes) e.RestoreCoveredNode(static_cast<TVFSExprNode*>(n));
  EXPECT_EQ(shape(e.RootNode()), "AND(>(B,2),=!(NAME,'x'),=(A,1))");

  TVFSSQLExpression eq;
  // The comparisons stand in the opposite order to the index columns. The key must still begin
  // with A and can then be extended by B, because both are equalities.
  eq.ParseFilterText(&t.cursor, u"B = 2 AND A = 1", false, false);
  TVFSScanSearchConditionArray keys;
  eq.AddIndexConditions(keys, defs, 1);
  ASSERT_EQ(keys.Count(), 1);
  EXPECT_TRUE(eq.ExtendIndexCondition(*keys.Item(0), *two, 1));
  EXPECT_EQ(keys.Item(0)->KeyColumnCount, 2);
  eq.RemoveCoveredNodes(keys, 0, 0);
  // With both comparisons removed, the AND node remains without operands. IsEmpty has to treat
  // such a tree as empty even though it has a root, and restoring fills the same node again.
  EXPECT_EQ(eq.RootNode()->OperandCount(), 0);
  EXPECT_TRUE(eq.IsEmpty());
  for (TVFSExpressionNode* n : keys.Item(0)->CoveredNodes) eq.RestoreCoveredNode(static_cast<TVFSExprNode*>(n));
  EXPECT_EQ(eq.RootNode()->OperandCount(), 2);
}

// --- tree services ---------------------------------------------------------------------------------------

class FakeAO final : public TVFSAO {
 public:
  // Resolves fields from a fixed list of table and name pairs, so the tree services can be tested
  // without tables. The position in the list serves as the field's link number.
  FakeAO(std::initializer_list<std::pair<std::string, std::string>> f) : fields(f) {}
  std::vector<std::pair<std::string, std::string>> fields;  // table, name
  // Compares names without regard to case, and an empty table name matches a field of any table.
  // Matches are appended to the vector, so the return value counts those of this call and not what
  // the vector held before.
  std::int32_t FindFields(const std::string& field_name, const std::string& table_name, bool, bool,
                          std::vector<std::int32_t>& matches, bool) override {
    std::int32_t n = 0;
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (AnsiUpperCase(fields[i].second) == AnsiUpperCase(field_name) &&
          (table_name.empty() || AnsiUpperCase(fields[i].first) == AnsiUpperCase(table_name))) {
        matches.push_back(static_cast<std::int32_t>(i));
        ++n;
      }
    return n;
  }
  std::string GetFieldLinkName(std::int32_t link) override { return fields.at(static_cast<std::size_t>(link)).second; }
  TVFSAdvancedFieldType GetFieldLinkType(std::int32_t) override { return aft::Integer; }
  std::int32_t GetFieldLinkSize(std::int32_t) override { return 0; }
  void GetFieldValue(TVFSVariant& value, std::int32_t, bool) override { value.SetAsInteger(0); }
};

class FakeSink final : public TVFSConditionSink {
 public:
  // Builds one node of a join tree. A side gets nullptr for both children, and the join gets its
  // two sides. The pointers are not owned, so the objects passed in must outlive the sink.
  FakeSink(TVFSAO* ao, FakeSink* left, FakeSink* right, bool outer) : m_ao(ao), m_left(left), m_right(right), m_outer(outer) {}
  TVFSAO* AO() override { return m_ao; }
  TVFSConditionSink* Left() override { return m_left; }
  TVFSConditionSink* Right() override { return m_right; }
  bool IsOuterJoin() override { return m_outer; }
  // The condition is owned by this call and destroyed when it returns, so its shape is recorded as
  // text at once.
  void AddCondition(std::unique_ptr<TVFSSQLExpression> c) override { got.push_back(shape(c->RootNode())); }
  std::vector<std::string> got;

 private:
  TVFSAO* m_ao;
  FakeSink *m_left, *m_right;
  bool m_outer;
};

std::unique_ptr<TVFSSQLExpression> condition(const char* text) {
  auto e = std::make_unique<TVFSSQLExpression>();
  auto lx = lex(text);
  e->ParseCondition(nullptr, *lx);
  return e;
}

TEST(SqlParser, TreeServices) {
  // Empty expressions.
  TVFSSQLExpression empty;
  // With no tree there is no value to point to, and no field that could break the UsesOnlyFields
  // test, so that one is true. A truth value, by contrast, cannot be given and raises an error.
  EXPECT_EQ(empty.GetValue(false), nullptr);
  EXPECT_TRUE(empty.IsEmpty());
  EXPECT_TRUE(empty.UsesOnlyFields("A"));
  EXPECT_EQ(error_of([&] { empty.GetBooleanValue(); }), 30110);
  // A NULL condition counts as false and leaves LOGICAL false in the root.
  auto null_cond = condition("CASE WHEN 1 = 2 THEN TRUE END");
  // The call itself rewrites the root's value, which the next check looks at. GetValue afterwards
  // evaluates the tree again and gives NULL, so the stored false is not kept as the result.
  EXPECT_FALSE(null_cond->GetBooleanValue());
  EXPECT_EQ(null_cond->RootNode()->Value.DataType(), bft::Logical);
  EXPECT_TRUE(null_cond->GetValue(true)->IsNull());
  auto null_int = condition("CAST(NULL AS INTEGER)");  // a NULL of type INTEGER
  EXPECT_FALSE(null_int->GetBooleanValue());
  EXPECT_EQ(null_int->RootNode()->Value.DataType(), bft::Logical);
  // AND merging.
  auto a = condition("a = 1");
  auto b = condition("b = 2");
  // The operands move from one expression to the other, and b is left without a root. After the
  // call, just one of the two owns them.
  a->AndWith(*b);
  EXPECT_EQ(shape(a->RootNode()), "AND(=(a,1),=(b,2))");
  EXPECT_EQ(b->RootNode(), nullptr);
  auto c = condition("c = 1 AND d = 2");
  auto d = condition("e = 1 AND f = 2");
  c->AndWith(*d);
  // Two ANDs with two operands each join into one node with four, not into an AND of two ANDs,
  // which keeps the operands visible to the services that look at the top level.
  EXPECT_EQ(c->RootNode()->OperandCount(), 4);
  // Shape tests.
  EXPECT_TRUE(condition("x > 1")->HasFieldOperand());
  // The sum is computed from a field but is not itself one, so only a field that is a direct
  // operand of the comparison counts.
  EXPECT_FALSE(condition("(x + 1) > 1")->HasFieldOperand());
  std::string table, field;
  auto f = condition("t.x");
  EXPECT_TRUE(f->IsFieldReference());
  f->GetFieldName(table, field);
  EXPECT_EQ(table + "." + field, "t.x");
  EXPECT_EQ(error_of([&] { condition("x > 1")->GetFieldName(table, field); }), 30198);

  // Join keys.
  FakeAO left({{"a", "id"}, {"a", "n"}}), right({{"b", "id"}});
  auto j = condition("a.id = b.id AND a.n > 3");
  std::vector<TVFSSelectListItem> k1, k2;
  // The equality between the two sides becomes a key pair and leaves the tree. The remaining
  // comparison stays in its AND node even though it is now the sole operand there.
  EXPECT_EQ(j->ExtractJoinKeys(&left, &right, k1, k2), 1);
  ASSERT_EQ(k1.size(), 1u);
  EXPECT_EQ(k1[0].TableName + "." + k1[0].FieldName, "a.id");
  EXPECT_EQ(k2[0].TableName + "." + k2[0].FieldName, "b.id");
  EXPECT_EQ(shape(j->RootNode()), "AND(>(a.n,3))");

  // Push-down: each side takes its own conditions; an outer join keeps them.
  FakeSink l(&left, nullptr, nullptr, false), r(&right, nullptr, nullptr, false);
  FakeAO both({{"a", "id"}, {"a", "n"}, {"b", "id"}});
  FakeSink join(&both, &l, &r, false);
  auto p = condition("a.n = 1 AND b.id = 2");
  // Each comparison goes to the side whose fields it uses. Since both are taken, the expression
  // ends up with no root at all.
  p->PushDownConditions(&join, nullptr, nullptr, true, false);
  EXPECT_EQ(l.got, std::vector<std::string>{"=(a.n,1)"});
  EXPECT_EQ(r.got, std::vector<std::string>{"=(b.id,2)"});
  EXPECT_EQ(p->RootNode(), nullptr);
  FakeSink l2(&left, nullptr, nullptr, false), r2(&right, nullptr, nullptr, false);
  FakeSink outer(&both, &l2, &r2, true);
  auto q = condition("a.n = 1 AND b.id = 2");
  // For an outer join, filtering a side before the join could change which rows count as
  // unmatched. The whole condition is therefore given to the join itself, in one piece.
  q->PushDownConditions(&outer, nullptr, nullptr, true, false);
  EXPECT_TRUE(l2.got.empty());
  EXPECT_EQ(outer.got, std::vector<std::string>{"AND(=(a.n,1),=(b.id,2))"});
  // A bare field no operator knows stays.
  auto bare = condition("flag");
  // None of the field lists contains "flag", so no sink can take the condition, and it must stay
  // in the expression instead of being lost.
  bare->PushDownConditions(&join, nullptr, nullptr, true, false);
  EXPECT_EQ(shape(bare->RootNode()), "flag");
}

TEST(SqlParser, MimeToBin) {
  auto lx = lex("MIMETOBIN('SGVsbG8=')");
  TVFSSQLExpression e;
  e.ParseValueExpression(nullptr, *lx);
  TVFSVariant* v = e.GetValue(true);
  ASSERT_EQ(v->DataType(), bft::Blob);
  // The value is binary, so the text is built from the pointer and the size and does not depend on
  // a terminating zero.
  EXPECT_EQ(std::string(static_cast<const char*>(v->Data()), static_cast<std::size_t>(v->DataSize())), "Hello");
  EXPECT_EQ(e.GetDataType(), aft::String);
  // A character outside the alphabet is an error, not skipped.
  auto bad = lex("MIMETOBIN('SGVs!bG8=')");
  TVFSSQLExpression b;
  b.ParseValueExpression(nullptr, *bad);
  // The text parses, since its content is not looked at until evaluation; the decoding error
  // therefore comes from GetValue.
  EXPECT_THROW(b.GetValue(true), vfs::EStringFormat);
  EXPECT_EQ(value_of("MIMETOBIN 'x'"), "ERR 30479");
  EXPECT_EQ(value_of("MIMETOBIN(1)"), "ERR 30480");
  EXPECT_EQ(value_of("MIMETOBIN('eA==' 1)"), "ERR 30481");
}

TEST(SqlParser, RowNumAndTryParse) {
  auto lx = lex("ROWNUM");
  TVFSSQLExpression e;
  e.ParseValueExpression(nullptr, *lx);
  std::string seen;
  // Each evaluation advances the number, so reading the value is not free of side effects: four
  // calls give 1, 2, 3 and 4.
  for (int i = 0; i < 4; ++i) seen += text_of(*e.GetValue(true));
  EXPECT_EQ(seen, "1234");
  TVFSSQLExpression t;
  EXPECT_TRUE(t.TryParseValueExpression(u"1 + 2"));
  // Success requires one command that is read to its end. A leftover token or a second command
  // gives false, and so does the unclosed quote below, whose error is not passed on as an
  // exception.
  EXPECT_FALSE(t.TryParseValueExpression(u"1 2"));
  EXPECT_FALSE(t.TryParseValueExpression(u"1; 2"));
  EXPECT_FALSE(t.TryParseValueExpression(u"'abc"));
}

TEST(SqlParser, FuzzCorpusReplays) {
  const std::filesystem::path dir = nelvo::testing::source_dir() / "tests/fuzz/sql/expression_corpus";
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // Runs the fuzz target, included as source above, on each stored input. No result is compared:
    // an input passes if the call returns normally.
    fuzz_expression(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    ++n;
  }
  // Without this check, an empty corpus directory would let the test pass without having replayed
  // anything.
  EXPECT_GT(n, 0);
}

}  // namespace parser_test
}  // namespace nelvo::sql
