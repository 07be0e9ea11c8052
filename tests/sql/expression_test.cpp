// Expression nodes built by hand: the node base, constants, comparisons and
// their truth tables, three-valued Boolean logic, IN, BETWEEN, LIKE, field
// references on record buffers and on the in-memory cursor, the scan
// conditions comparisons offer to indexes, and join detection.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <random>

#include "sqlbase/excepts.h"
#include "sqlbase/like.h"
#include "sql/expression_nodes.h"
#include "memory_cursor.h"

namespace nelvo::sql {
namespace expression_test {

// These makers return bare nodes. A node given to a parent as an operand belongs to that parent
// and must not be freed or used for a second one; a node that stays alone has to be put into a
// unique_ptr by the test.
TVFSExprNodeConst* cint(std::int32_t v) {
  auto* c = new TVFSExprNodeConst;
  c->Value.SetAsInteger(v);
  return c;
}
TVFSExprNodeConst* cfloat(double v) {
  auto* c = new TVFSExprNodeConst;
  c->Value.SetAsDouble(v);
  return c;
}
TVFSExprNodeConst* cstr(const char* v) {
  auto* c = new TVFSExprNodeConst;
  c->Value.SetAsString(v);
  return c;
}
TVFSExprNodeConst* cwide(const char16_t* v) {
  auto* c = new TVFSExprNodeConst;
  c->Value.SetAsWideString(v);
  return c;
}
// A NULL still carries a type. Passing 0 gives one without a type, and the string tests ask for
// bft::String because LIKE refuses operands that are not strings.
TVFSExprNodeConst* cnull(TVFSBaseFieldType t = bft::Integer) {
  auto* c = new TVFSExprNodeConst;
  c->Value.Clear(t);
  return c;
}
TVFSExprNodeConst* cbool(int t) {  // 1 true, 0 false, -1 NULL
  auto* c = new TVFSExprNodeConst;
  // The NULL case comes first because -1 would otherwise count as true in the test of t below.
  // True is stored as -1, so readers should test for nonzero and not for 1.
  if (t < 0) c->Value.Clear(bft::Logical);
  else c->Value.SetAsLogical(t ? -1 : 0);
  return c;
}
// 1 true, 0 false, -1 NULL.
int eval(TVFSExprNode& n) {
  const TVFSVariant& v = n.GetValue();
  // NULL is answered before the type check, so a node may return a NULL of any type here, while a
  // known result has to be Logical.
  if (v.IsNull()) return -1;
  EXPECT_EQ(v.DataType(), bft::Logical);
  return v.GetAsLogical() != 0;
}
// Gives 0 when nothing was thrown, and leaves the message untouched in that case. A string used
// for several calls can therefore still hold the text of an earlier one, which is why the code is
// checked before the text. Exceptions of other classes pass through to the test framework.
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

// UPPER and LOWER as the index rules see them (the string functions' own
// class evaluates them elsewhere).
class CaseFunction final : public TVFSExprNode {
 public:
  // The operator code is what the index rules look at. The two fixed flags are the same pair the
  // other nodes take: no partial compare, and case ignored.
  CaseFunction(std::uint8_t code, TVFSExprNode* operand) : TVFSExprNode(code, false, true, operand) {}
  TVFSVariant& GetValue() override {
    // The operand's value is handed on without changing its case, which is enough for tests that
    // ask only whether an index can serve.
    Value.Assign(Operand(0)->GetValue(), true);
    return Value;
  }
};

TEST(SqlExprNodes, OperatorNames) {
  const std::pair<std::uint8_t, const char*> names[] = {
      {op::Equal, "="},        {op::NotEqual, "<>"}, {op::LessEqual, "<="}, {op::Not, "NOT"},
      {op::In, "unknown"},     {op::Between, "unknown"}, {op::Like, "LIKE"}, {op::NotLike, "NOT LIKE"},
      {op::IsNull, "IS NULL"}, {op::IsNotNull, "IS NOT NULL"}, {op::Add, "+"}, {op::Negate, "-"},
      {op::Concat, "||"},      {op::CountAll, "COUNT(*)"}, {op::Round, "unknown"}, {19, "unknown"},
  };
  // The code is cast to int for the message because a uint8_t would be printed as a character.
  for (auto [code, name] : names) EXPECT_STREQ(GetOperatorName(code), name) << int(code);
}

TEST(SqlExprNodes, TypesAndSizes) {
  // Without operands there is nothing to take a type from, so asking for the result type has to
  // raise an error and not give a default.
  TVFSExprNodeArithmetic empty(op::Add, false, true);
  std::string message;
  EXPECT_EQ(error_of([&] { empty.GetResultType(); }, &message), 30283);
  EXPECT_NE(message.find("Cannot determine expression type"), std::string::npos);

  TVFSExprNodeComparison cmp(op::Equal, false, true, true, cint(1), cfloat(2.5));
  // The result type of a comparison is the type in which its operands meet, here Float for an
  // Integer and a Float. The value it yields is still Logical, as eval checks on the next line.
  EXPECT_EQ(cmp.GetResultType(), aft::Float);
  EXPECT_EQ(eval(cmp), 0);

  std::unique_ptr<TVFSExprNodeConst> wide(cwide(u"ab")), ansi(cstr("ab")), null(cnull(0));
  // Sizes are in bytes, not characters: two wide characters take 4, the same two ANSI characters
  // take 2.
  EXPECT_EQ(wide->GetResultSize(), 4);
  EXPECT_EQ(wide->GetResultType(), aft::WideString);
  EXPECT_EQ(ansi->GetResultSize(), 2);
  EXPECT_EQ(ansi->GetResultType(), aft::String);
  EXPECT_EQ(null->GetResultSize(), 0);
  EXPECT_EQ(null->GetResultType(), 0);
  EXPECT_EQ(std::unique_ptr<TVFSExprNodeConst>(cint(1))->GetResultType(), aft::Integer);

  std::vector<std::string> names;
  // Names are trimmed and put in upper case, and an empty name between two semicolons is kept. A
  // semicolon at the very end adds no empty name, as the second list shows.
  SplitFieldNames(names, "a; b ;;c");
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "", "C"}));
  SplitFieldNames(names, "a;b;");
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B"}));
}

TEST(SqlExprNodes, ComparisonTruthTables) {
  // Outcomes of (left, right) for each operator, null-aware and plain.
  struct Row {
    // Makers and not nodes, because each comparison takes over its operands: the six operators of
    // a row need six fresh pairs.
    std::function<TVFSExprNode*()> left, right;
    // With this flag set, a NULL on either side makes all six operators false, and not NULL.
    // Without it NULL is an ordinary value that equals itself and sorts before everything else, so
    // NULL < 1 is true.
    bool null_aware;
    // The order has to follow the operator codes from op::Equal to op::LessEqual, since the loop
    // reads the entry at code - 1. For 1 and 2, the entries 0, 1, 0, 1, 0, 1 say that <>, < and <=
    // hold.
    int want[6];  // =, <>, >, <, >=, <=
  } rows[] = {
      {[] { return cint(1); }, [] { return cint(2); }, true, {0, 1, 0, 1, 0, 1}},
      {[] { return cint(2); }, [] { return cint(2); }, true, {1, 0, 0, 0, 1, 1}},
      {[] { return cnull(); }, [] { return cnull(); }, true, {0, 0, 0, 0, 0, 0}},
      {[] { return cnull(); }, [] { return cint(1); }, true, {0, 0, 0, 0, 0, 0}},
      {[] { return cint(1); }, [] { return cnull(); }, true, {0, 0, 0, 0, 0, 0}},
      {[] { return cnull(); }, [] { return cnull(); }, false, {1, 0, 0, 0, 1, 1}},
      {[] { return cnull(); }, [] { return cint(1); }, false, {0, 1, 0, 1, 0, 1}},
      {[] { return cint(1); }, [] { return cnull(); }, false, {0, 1, 1, 0, 1, 0}},
      {[] { return cstr("abc"); }, [] { return cstr("ABC"); }, true, {1, 0, 0, 0, 1, 1}},
  };
  for (const auto& row : rows)
    for (std::uint8_t code = op::Equal; code <= op::LessEqual; ++code) {
      TVFSExprNodeComparison n(code, false, true, row.null_aware, row.left(), row.right());
      EXPECT_EQ(eval(n), row.want[code - 1]) << "operator " << GetOperatorName(code) << " row "
                                             << (&row - rows);
    }
  // Case matters when asked.
  TVFSExprNodeComparison exact(op::Equal, false, false, true, cstr("abc"), cstr("ABC"));
  // The third constructor argument is the one that ignores case; the table above runs with it on,
  // which is why abc equals ABC there.
  EXPECT_EQ(eval(exact), 0);
  // Partial compare: only as many characters as the right operand holds.
  TVFSExprNodeComparison partial(op::Equal, true, true, true, cstr("abcdef"), cstr("abc"));
  // The right operand's length sets the limit, so abcdef is cut to abc before the compare.
  // Exchanging the operands would ask a different question.
  EXPECT_EQ(eval(partial), 1);
  TVFSExprNodeComparison bad(op::Like, false, true, true, cint(1), cint(1));
  std::string message;
  // The constructor accepts any operator code; one that is no comparison is found out only when
  // the value is asked for.
  EXPECT_EQ(error_of([&] { bad.GetValue(); }, &message), 30117);
  EXPECT_NE(message.find("Unknown operator: 'LIKE'"), std::string::npos);
}

TEST(SqlExprNodes, ThreeValuedLogic) {
  const int T = 1, F = 0, N = -1;
  struct Row {
    // The mixed rows appear in both orders because a NULL does not settle the result: after NULL
    // the node must go on, since a later false decides AND and a later true decides OR.
    int a, b, and_, or_;
  } rows[] = {
      {T, T, T, T}, {T, F, F, T}, {T, N, N, T}, {F, F, F, F},
      {F, N, F, N}, {N, N, N, N}, {N, F, F, N}, {N, T, N, T},
  };
  for (const auto& r : rows) {
    TVFSExprNodeBoolean a(op::And, false, true, cbool(r.a), cbool(r.b));
    TVFSExprNodeBoolean o(op::Or, false, true, cbool(r.a), cbool(r.b));
    EXPECT_EQ(eval(a), r.and_) << r.a << " AND " << r.b;
    EXPECT_EQ(eval(o), r.or_) << r.a << " OR " << r.b;
  }
  for (int v : {T, F, N}) {
    TVFSExprNodeBoolean n(op::Not, false, true, cbool(v));
    // NOT leaves NULL as it is, so v cannot simply be negated: !(-1) would be 0 and claim a known
    // answer.
    EXPECT_EQ(eval(n), v < 0 ? N : !v);
  }
  // AND stops at the first false: a later operand is never evaluated.
  TVFSExprNodeBoolean stop(op::And, false, true, cbool(F), new TVFSExprNodeArithmetic(op::Divide, false, true, cint(1), cint(0)));
  EXPECT_EQ(eval(stop), F);
  TVFSExprNodeBoolean unknown(op::Exists + 100, false, true);
  // An unknown code passes the constructor here too and fails at evaluation, with a number that
  // differs from the one comparisons use.
  EXPECT_EQ(error_of([&] { unknown.GetValue(); }), 30116);
}

TEST(SqlExprNodes, InBetweenLikeIsNull) {
  // The tested value has to be operand 0; the list values are appended behind it in order. The
  // node owns them all and frees them when the lambda returns, so the answer is taken out as an
  // int first.
  auto in = [](std::uint8_t code, TVFSExprNode* tested, std::vector<TVFSExprNode*> list) {
    auto n = std::make_unique<TVFSExprNodeBoolean>(code, false, true, tested);
    for (auto* v : list) n->AddOperand(v);
    return eval(*n);
  };
  EXPECT_EQ(in(op::In, cstr("abc"), {cstr("ABC")}), 1);
  EXPECT_EQ(in(op::In, cnull(), {cint(1), cint(2)}), -1);
  // A NULL in the list is passed over and does not make the answer unknown: 3 IN (1, NULL) is
  // false, and the matching NOT IN further down is true. Only a NULL as the tested value gives
  // NULL.
  EXPECT_EQ(in(op::In, cint(3), {cint(1), cnull()}), 0);
  EXPECT_EQ(in(op::In, cint(2), {cint(1), cnull(), cint(2)}), 1);
  EXPECT_EQ(in(op::NotIn, cint(3), {cint(1), cnull()}), 1);
  EXPECT_EQ(in(op::NotIn, cnull(), {cint(1)}), -1);

  // The operands go in as tested value, lower bound, upper bound. Both bounds belong to the range,
  // as 1 BETWEEN 1 AND 1 shows below.
  auto between = [](std::uint8_t code, TVFSExprNode* v, TVFSExprNode* lo, TVFSExprNode* hi) {
    TVFSExprNodeBoolean n(code, false, true, v, lo, hi);
    return eval(n);
  };
  // A NULL bound leaves the answer unknown even though the other bound holds: 5 >= 1 is true, but
  // nothing is known about the upper side.
  EXPECT_EQ(between(op::Between, cint(5), cint(1), cnull()), -1);
  EXPECT_EQ(between(op::Between, cstr("b"), cstr("A"), cstr("C")), 1);
  EXPECT_EQ(between(op::Between, cint(1), cint(1), cint(1)), 1);
  EXPECT_EQ(between(op::Between, cint(0), cint(1), cint(3)), 0);
  EXPECT_EQ(between(op::NotBetween, cint(0), cint(1), cint(3)), 1);

  // This constructor takes the escape text before the two flags and no operands, so the text and
  // then the pattern are added afterwards. Their order matters, as LIKE treats a NULL text and a
  // NULL pattern differently.
  auto like = [](std::uint8_t code, TVFSExprNode* s, TVFSExprNode* p, const char16_t* escape = u"", bool ci = true) {
    TVFSExprNodeBoolean n(code, WideString(escape), false, ci);
    n.AddOperand(s);
    n.AddOperand(p);
    return eval(n);
  };
  // A NULL text behaves like an empty one: it matches % but not a%, and the result is a known true
  // or false. A NULL pattern, in contrast, gives NULL for LIKE and NOT LIKE alike.
  EXPECT_EQ(like(op::Like, cnull(bft::String), cstr("%")), 1);
  EXPECT_EQ(like(op::Like, cnull(bft::String), cstr("a%")), 0);
  EXPECT_EQ(like(op::Like, cstr("abc"), cnull(bft::String)), -1);
  EXPECT_EQ(like(op::NotLike, cstr("abc"), cnull(bft::String)), -1);
  EXPECT_EQ(like(op::Like, cstr("ABC"), cstr("a%c")), 1);
  EXPECT_EQ(like(op::Like, cstr("ABC"), cstr("a%c"), u"", false), 0);
  // An underscore takes exactly one character, so a_ covers two and fails on the three of abc.
  EXPECT_EQ(like(op::NotLike, cstr("abc"), cstr("a_")), 1);
  EXPECT_EQ(like(op::Like, cstr("10%"), cstr("10\\%"), u"\\"), 1);
  EXPECT_EQ(like(op::Like, cstr("100"), cstr("10\\%"), u"\\"), 0);
  // A wide text meets an ANSI pattern here: % takes the first letter, T matches t with case
  // ignored, and the underscore takes the last letter as one character.
  EXPECT_EQ(like(op::Like, cwide(u"\u00e9t\u00e9"), cstr("%T_"), u""), 1);
  EXPECT_EQ(like(op::Like, cwide(u"\u4e2d\u6587"), cwide(u"\u4e2d%")), 1);
  std::string message;
  EXPECT_EQ(error_of([&] { like(op::Like, cint(1), cint(1)); }, &message), 30120);
  EXPECT_NE(message.find("Not string argument in function 'LIKE'"), std::string::npos);

  TVFSExprNodeBoolean is_null(op::IsNull, false, true, cnull());
  EXPECT_EQ(eval(is_null), 1);
  TVFSExprNodeBoolean not_null(op::IsNotNull, false, true, cnull());
  EXPECT_EQ(eval(not_null), 0);

  std::unique_ptr<TVFSExprNodeConst> prefix(cstr("ab%"));
  // A prefix pattern has a single % as its last character and at least one character before it.
  // The loop below holds the near misses: nothing before the %, a second % inside or at the end,
  // and no % at all.
  EXPECT_TRUE(IsPrefixPattern(prefix.get()));
  // The constant is changed in place. The caller has to check for a prefix pattern first, because
  // the last character is dropped whatever it is.
  DropLastCharacter(prefix.get());
  EXPECT_EQ(prefix->Value.GetAsString(), "ab");
  for (const char* p : {"%", "a%b%", "ab%%", "ab"})
    EXPECT_FALSE(IsPrefixPattern(std::unique_ptr<TVFSExprNodeConst>(cstr(p)).get())) << p;
  std::unique_ptr<TVFSExprNodeConst> wide_prefix(cwide(u"\u4e2d%"));
  EXPECT_TRUE(IsPrefixPattern(wide_prefix.get()));
  DropLastCharacter(wide_prefix.get());
  EXPECT_EQ(wide_prefix->Value.GetAsWideString(), u"\u4e2d");
}

TEST(SqlLike, MatcherVectors) {
  struct Case {
    const char* text;
    const char* pattern;
    bool want;
  } cases[] = {
      {"", "%", true},       {"abc", "%", true},   {"", "", true},       {"a", "", false},
      {"abc", "a%c", true},  {"abc", "%b%", true}, {"abc", "a_c", true}, {"abc", "ab%", true},
      {"abc", "ab", false},  {"abc", "a_", false}, {"ab", "ab%%", false}, {"abx", "ab%%", true},
      {"", "%%", false},     {"a", "%a", true},    {"ba", "%a", true},   {"b", "%a", false},
      {"a", "_", true},      {"", "_", false},     {"abcabc", "%bc", true},
      // "%text%": a search over ASCII texts, the general walk over others.
      {"abc", "%abc%", true}, {"xxabcx", "%abc%", true}, {"ab", "%abc%", false}, {"", "%abc%", false},
      {"aabab", "%abab%", true}, {"x\xe9" "abc", "%abc%", true}, {"x\xe9" "ab", "%abc%", false},
      {"10", "%0%%", false}, {"a b", "% %", true},
  };
  for (const auto& c : cases) {
    // The arguments after the pattern say whether an escape is in force, which character it is,
    // and whether case is ignored. In the table a second % straight after the first has to take at
    // least one character: ab%% matches abx but not ab, and %% refuses the empty text.
    EXPECT_EQ(MatchLikeAnsi(c.text, c.pattern, false, 0, false), c.want) << c.text << " LIKE " << c.pattern;
    const WideString t = ansi_to_wide(c.text), p = ansi_to_wide(c.pattern);
    // The same row goes through the wide matcher, so that both versions are held to one set of
    // answers.
    EXPECT_EQ(MatchLikeWide(t.c_str(), p.c_str(), false, 0, false), c.want) << c.text << " LIKE " << c.pattern;
  }
  EXPECT_TRUE(MatchLikeAnsi("10%", "10\\%", true, '\\', false));
  EXPECT_FALSE(MatchLikeAnsi("100", "10\\%", true, '\\', false));
  // An escape as the last character of a pattern has nothing to protect, and the pattern then
  // matches nothing, not even the text before it.
  EXPECT_FALSE(MatchLikeAnsi("a", "a\\", true, '\\', false));
  EXPECT_TRUE(MatchLikeAnsi("a_b", "a\\_b", true, '\\', false));
  EXPECT_TRUE(MatchLikeAnsi("ABC", "a%c", false, 0, true));
  EXPECT_FALSE(MatchLikeAnsi("ABC", "a%c", false, 0, false));
  EXPECT_TRUE(MatchLikeAnsi("xABCx", "%abc%", false, 0, true));
  EXPECT_FALSE(MatchLikeAnsi("xABCx", "%abc%", false, 0, false));
  // The literal is split in two so that the hex escape ends after c9; A, B and C are hex digits
  // too and would be read as part of it.
  EXPECT_TRUE(MatchLikeAnsi("x\xc9" "ABCx", "%abc%", false, 0, true));
  // The escaped % is part of the searched text: the pattern asks for 0% anywhere, which x10% holds
  // and x100 does not.
  EXPECT_TRUE(MatchLikeAnsi("x10%", "%0\\%%", true, '\\', false));
  EXPECT_FALSE(MatchLikeAnsi("x100", "%0\\%%", true, '\\', false));
  // Windows-1252 bytes compare as their characters: e-acute both cases.
  EXPECT_TRUE(MatchLikeAnsi("\xc9t\xe9", "\xe9T\xc9", false, 0, true));

  // The bound: "%a" thirty times then "b" against 10,000 characters.
  std::string pattern;
  for (int i = 0; i < 30; ++i) pattern += "%a";
  pattern += "b";
  const std::string text(10000, 'a');
  // With no b in the text the match must fail, so the matcher has to give up on all the ways of
  // sharing 10,000 letters among thirty % signs. Plain backtracking would try far too many of them
  // to finish.
  EXPECT_FALSE(MatchLikeAnsi(text.c_str(), pattern.c_str(), false, 0, false));
  // The counter belongs to the last match made, so it must be read before another one runs. The
  // pattern has 30 * 2 + 1 = 61 characters, which puts the limit at 10,000 * 62 = 620,000 steps.
  EXPECT_LE(LastLikeMatchSteps(), text.size() * (pattern.size() + 1));
}

// The byte search of "%text%" against a plain substring search, and one
// matcher given patterns that differ in a byte, in length or in the escape
// only: each row must be matched against the pattern it came with.
TEST(SqlLike, InfixSearchAndPatternChanges) {
  // The fixed seed gives the same texts on every run, because the output of mt19937 is set by the
  // standard; a failure can be repeated.
  std::mt19937 rng(5);
  // Four letters only, so that short literals turn up in texts of up to 20 characters often enough
  // to test hits as well as misses.
  const char alphabet[] = "abcx";
  auto word = [&](std::size_t max) {
    std::string w(rng() % (max + 1), 'a');
    for (char& c : w) c = alphabet[rng() % 4];
    return w;
  };
  TVFSLikeMatcher m;
  for (int i = 0; i < 20000; ++i) {
    const std::string text = word(20);
    std::string literal = word(4);
    // An empty literal would give the pattern %%, which refuses an empty text, while
    // std::string::find reports an empty needle as found everywhere. The two could then not be
    // compared.
    if (literal.empty()) literal = "a";
    const std::string pattern = "%" + literal + "%";
    const bool want = text.find(literal) != std::string::npos;
    // ASSERT stops at the first mismatch and so avoids up to 20,000 messages for one cause.
    ASSERT_EQ(m.MatchAnsi(text.c_str(), pattern.c_str(), false, 0, false), want) << text << " LIKE " << pattern;
  }
  // Neighbouring steps share a text or a pattern on purpose. With 10\x and the pattern 10\%, the
  // backslash is plain text without an escape and the row matches; with the escape on, the same
  // pattern asks for 10% and fails. State kept from the previous row would give a wrong answer.
  struct Step {
    const char* text;
    const char* pattern;
    bool escape;
    char esc;
    bool want;
  } steps[] = {
      {"xabx", "%ab%", false, 0, true},       {"xabx", "%abc%", false, 0, false}, {"xabx", "%ab%", false, 0, true},
      {"xabx", "%a%", false, 0, true},        {"xabx", "%b", false, 0, false},    {"xab", "%b", false, 0, true},
      {"10%", "10\\%", true, '\\', true},     {"10\\x", "10\\%", false, 0, true}, {"10\\x", "10\\%", true, '\\', false},
      {"100", "10!%", true, '!', false},      {"10%", "10!%", true, '!', true},   {"10!x", "10!%", true, '\\', true},
      {"10%", "10!%", true, '\\', false},     {"", "", false, 0, true},           {"a", "", false, 0, false},
      {"a", "a", false, 0, true},
  };
  for (const auto& st : steps)
    EXPECT_EQ(m.MatchAnsi(st.text, st.pattern, st.escape, st.esc, false), st.want)
        << st.text << " LIKE " << st.pattern << (st.escape ? " ESCAPE" : "");
}

// --- field references -----------------------------------------------------------------

struct Rows {
  TVFSFieldDefs fields;
  TVFSIndexDefs indexes;
  TVFSConstraintDefs constraints;
  // Declared last, so it is destroyed first, before the definitions it was opened with.
  testing::MemoryCursor cursor;
  Rows() {
    auto add = [&](const char* name, TVFSAdvancedFieldType t, std::int32_t size) {
      return testing::add_field(fields, name, t, size);
    };
    // The order of these calls gives the field numbers that the rest relies on: A is 0, NAME 1, W
    // 2 and X 3.
    add("A", aft::Integer, 0);
    add("NAME", aft::String, 10);
    add("W", aft::WideString, 4);
    add("X", aft::Float, 0);
    cursor.Open(fields, indexes, constraints);
  }
  // A row into the cursor's record buffer; a NULL where the pointer is nil.
  void set(const std::int32_t* a, const char* name, const char16_t* w = nullptr, const double* x = nullptr) {
    // Starting the buffer afresh leaves the fields NULL. Without it, a field whose pointer is nil
    // would keep the value of the previous row.
    cursor.InitRecordBuffer(cursor.RecordBuffer, false);
    TVFSVariant v;
    if (a) {
      v.SetAsInteger(*a);
      cursor.SetFieldValue(v, 0, nullptr, true);
    }
    if (name) {
      // The variant is used for field after field, so the type and value of the last one are
      // dropped before the next is set.
      v.Clear(0);
      v.SetAsString(name);
      cursor.SetFieldValue(v, 1, nullptr, true);
    }
    if (w) {
      v.Clear(0);
      v.SetAsWideString(w);
      cursor.SetFieldValue(v, 2, nullptr, true);
    }
    if (x) {
      v.Clear(0);
      v.SetAsDouble(*x);
      cursor.SetFieldValue(v, 3, nullptr, true);
    }
  }
};

// An operator-tree node with named fields and one current row.
class FakeAO final : public TVFSAO {
 public:
  struct Field {
    std::string table, name;
    TVFSAdvancedFieldType type;
    std::int32_t value;
  };
  std::vector<Field> fields;
  std::int32_t FindFields(const std::string& field_name, const std::string& table_name, bool, bool,
                          std::vector<std::int32_t>& matches, bool) override {
    // Counts only what this call adds. The matches are appended to the caller's vector, so its
    // size may be larger when it already held links.
    std::int32_t n = 0;
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (AnsiUpperCase(fields[i].name) == AnsiUpperCase(field_name) &&
          (table_name.empty() || AnsiUpperCase(fields[i].table) == AnsiUpperCase(table_name))) {
        // A link is simply the position in fields. The other methods look it up with at(), so a
        // link that does not exist throws and does not read past the end.
        matches.push_back(static_cast<std::int32_t>(i));
        ++n;
      }
    return n;
  }
  std::string GetFieldLinkName(std::int32_t link) override { return fields.at(static_cast<std::size_t>(link)).name; }
  TVFSAdvancedFieldType GetFieldLinkType(std::int32_t link) override {
    return fields.at(static_cast<std::size_t>(link)).type;
  }
  std::int32_t GetFieldLinkSize(std::int32_t) override { return 0; }
  void GetFieldValue(TVFSVariant& value, std::int32_t link, bool) override {
    // The value is set as an integer whatever type the field declares, so test rows should use
    // aft::Integer when their values are read.
    value.SetAsInteger(fields.at(static_cast<std::size_t>(link)).value);
  }
};

TEST(SqlExprField, RecordBufferAndCursor) {
  Rows r;
  TVFSExprNodeField a(&r.cursor, "", "a");  // names compare without case
  // A cursor is a single source, and the table name t does not keep the field from being found in
  // it.
  TVFSExprNodeField name(&r.cursor, "t", "NAME");
  TVFSExprNodeField w(&r.cursor, "", "W");
  EXPECT_EQ(a.GetResultType(), aft::Integer);
  EXPECT_EQ(name.GetResultSize(), 10);
  const std::int32_t one = 1, two = 2;
  r.set(&one, "Smith", u"\u4e2d");
  EXPECT_EQ(a.GetValue().GetAsInteger(), 1);
  EXPECT_TRUE(a.GetValue().IsReference());  // points into the buffer
  EXPECT_EQ(name.GetValue().GetAsString(), "Smith");
  EXPECT_EQ(w.GetValue().GetAsWideString(), u"\u4e2d");
  // A NULL field: nothing of the previous row shows through.
  r.set(nullptr, nullptr);
  EXPECT_TRUE(a.GetValue().IsNull());
  EXPECT_TRUE(name.GetValue().IsNull());
  // Another buffer handed over.
  void* other = r.cursor.AllocRecordBuffer();
  // set() writes to the cursor's current buffer, so the spare one is put in its place for one row
  // and taken out again. After the second swap other points to the row with 2 and the cursor still
  // has the NULL row.
  std::swap(other, r.cursor.RecordBuffer);
  r.set(&two, "x");
  std::swap(other, r.cursor.RecordBuffer);
  a.SetRecordBuffer(other, false);
  EXPECT_EQ(a.GetValue().GetAsInteger(), 2);
  a.SetRecordBuffer(r.cursor.RecordBuffer, true);  // an outer buffer: not for a local reference
  EXPECT_EQ(a.GetValue().GetAsInteger(), 2);
  // Freed only after the last read of the field, because its value points into this buffer and
  // holds no copy of its own.
  MemoryManager().FreeAndNillMem(other);

  // A comparison over a field and a row of the in-memory cursor.
  r.cursor.InitRecordBuffer(r.cursor.RecordBuffer, false);
  for (std::int32_t i = 0; i < 5; ++i) {
    r.set(&i, i % 2 ? "odd" : "even");
    // The five rows hold A from 0 to 4 with the names even and odd in turn.
    r.cursor.Post(true);
  }
  TVFSExprNodeBoolean cond(op::And, false, true,
                           new TVFSExprNodeComparison(op::GreaterEqual, false, true, true,
                                                      new TVFSExprNodeField(&r.cursor, "", "A"), cint(1)),
                           new TVFSExprNodeBoolean(op::Like, false, true, new TVFSExprNodeField(&r.cursor, "", "NAME"),
                                                   cstr("o%")));
  cond.AdjustConstantTypes();
  r.cursor.First();
  std::vector<std::int32_t> picked;
  while (r.cursor.GetRecord(gmNext) == grOK)
    if (eval(cond) == 1) picked.push_back(static_cast<std::int32_t>(r.cursor.GetRecNo()));
  // Record numbers start at 1, one above A. The rows with A = 1 and A = 3 are odd and pass both
  // conditions, so records 2 and 4 are picked.
  EXPECT_EQ(picked, (std::vector<std::int32_t>{2, 4}));
}

// Fixed-size results keep their buffer from row to row: evaluation does not
// allocate per row.
TEST(SqlExprField, ValueBuffersAreReusedAcrossRows) {
  Rows r;
  auto field = [&](const char* n) { return new TVFSExprNodeField(&r.cursor, "", n); };
  // This node and the next two are handed to the comparisons below, which own them from then on.
  // The bare pointers stay good for as long as those comparisons live.
  auto* sum = new TVFSExprNodeArithmetic(op::Add, false, true, field("A"), cint(1));
  auto* product = new TVFSExprNodeArithmetic(op::Multiply, false, true, field("X"), cfloat(2));
  auto* rounded = new TVFSExprNodeArithmetic(op::Round, false, true, field("X"));
  TVFSExprNodeComparison greater(op::Greater, false, true, true, sum, cint(0));
  TVFSExprNodeComparison less(op::Less, false, true, true, product, cfloat(100));
  TVFSExprNodeComparison equal(op::Equal, false, true, true, rounded, cint(2));
  TVFSExprNodeBoolean both(op::And, false, true);
  both.AddOperand(new TVFSExprNodeBoolean(op::Like, false, true, field("NAME"), cstr("a%")));
  std::vector<TVFSExprNode*> nodes = {sum, product, rounded, &greater, &less, &equal, &both};
  std::vector<const void*> first;
  for (std::int32_t i = 0; i < 3; ++i) {
    const double x = 1.75 + i;
    r.set(&i, "abc", nullptr, &x);
    for (std::size_t k = 0; k < nodes.size(); ++k) {
      ASSERT_FALSE(nodes[k]->GetValue().IsNull());
      // The address seen for the first row is the reference for the later ones. GetValue has to
      // run first, since evaluating the node is what fills its buffer.
      if (i == 0) first.push_back(nodes[k]->Value.Data());
      else EXPECT_EQ(nodes[k]->Value.Data(), first[k]) << k;
    }
  }
  // The values left are those of the last row, with A = 2 and X = 3.75: 2 + 1 = 3, 3.75 * 2 = 7.5,
  // and 3.75 rounds to 4.
  EXPECT_EQ(sum->Value.GetAsInteger(), 3);
  EXPECT_DOUBLE_EQ(product->Value.GetAsDouble(), 7.5);
  EXPECT_EQ(rounded->Value.GetAsInteger(), 4);
}

// MEMO and WIDEMEMO fields are read whole through the cursor's BLOB stream,
// with the node's buffer standing in as the current record for the call.
class BlobCursor final : public testing::MemoryCursor {
 public:
  std::map<const void*, ByteString> blobs;  // by record buffer
  const void* opened_for = nullptr;
  std::int32_t open_streams = 0;
  TStream* OpenBlob(bool, bool, bool, std::int32_t mode, std::int32_t visible) override {
    EXPECT_EQ(mode, 1);
    EXPECT_GE(visible, 0);
    // Notes which buffer was current at the moment of the call, so that the test can tell whether
    // the node had put its own row in place.
    opened_for = RecordBuffer;
    auto it = blobs.find(RecordBuffer);
    // A buffer with no entry plays a record that cannot be read. No stream is opened or counted
    // then, so the caller has nothing to close.
    if (it == blobs.end()) return nullptr;
    m_stream = std::make_unique<TBytesStream>(it->second);
    ++open_streams;
    // The stream is only lent: the cursor keeps it until CloseBlob, and opening another one
    // destroys it. The caller must not delete it.
    return m_stream.get();
  }
  void CloseBlob(std::int32_t) override {
    m_stream.reset();
    --open_streams;
  }

 private:
  std::unique_ptr<TBytesStream> m_stream;
};

TEST(SqlExprField, MemoFieldsReadWhole) {
  TVFSFieldDefs fields;
  TVFSIndexDefs indexes;
  TVFSConstraintDefs constraints;
  testing::add_field(fields, "M", aft::Memo);
  testing::add_field(fields, "WM", aft::WideMemo);
  BlobCursor c;
  c.Open(fields, indexes, constraints);
  void* row = c.AllocRecordBuffer();
  c.InitRecordBuffer(row, false);
  // The new buffer has its fields marked NULL. Bits 0 and 1 are the null flags of M and WM, and
  // they must be cleared or the node would return NULL without asking for a stream.
  SetBufferBit(false, 0, row);
  SetBufferBit(false, 1, row);
  const std::u16string wide = u"\u4e2d\u6587 text";
  c.blobs[row] = "a memo text";
  TVFSExprNodeField memo(&c, "", "M");
  memo.SetRecordBuffer(row, false);
  void* current = c.RecordBuffer;
  EXPECT_EQ(memo.GetValue().GetAsString(), "a memo text");
  EXPECT_EQ(memo.Value.DataType(), bft::String);
  EXPECT_EQ(c.opened_for, row);
  EXPECT_EQ(c.RecordBuffer, current);  // restored
  // Each open has to be paired with a close, so the count must be back at zero once the value has
  // been read.
  EXPECT_EQ(c.open_streams, 0);
  // A wide memo is stored as raw 16-bit units, so the byte count is twice the number of
  // characters.
  c.blobs[row] = ByteString(reinterpret_cast<const char*>(wide.data()), wide.size() * 2);
  TVFSExprNodeField wmemo(&c, "", "WM");
  wmemo.SetRecordBuffer(row, false);
  EXPECT_EQ(wmemo.GetValue().GetAsWideString(), wide);
  EXPECT_EQ(wmemo.Value.DataType(), bft::WideString);
  // A record that can no longer be read gives NULL; a NULL field opens nothing.
  c.blobs.clear();
  EXPECT_TRUE(memo.GetValue().IsNull());
  SetBufferBit(true, 0, row);
  // Cleared because the earlier reads have set it. The result is NULL either way now that no blobs
  // are left, so only this pointer shows whether a stream was asked for.
  c.opened_for = nullptr;
  EXPECT_TRUE(memo.GetValue().IsNull());
  EXPECT_EQ(c.opened_for, nullptr);
  MemoryManager().FreeAndNillMem(row);
}

TEST(SqlExprField, BindingErrors) {
  Rows r;
  std::string message;
  TVFSExprNodeField unbound(nullptr, "", "A");
  EXPECT_EQ(error_of([&] { unbound.GetValue(); }, &message), 30196);
  EXPECT_NE(message.find("Dataset and AO not assigned"), std::string::npos);
  EXPECT_EQ(error_of([&] { unbound.GetResultType(); }), 30284);
  EXPECT_EQ(error_of([&] { unbound.BindToCursor(nullptr, nullptr, nullptr); }, &message), 30202);
  EXPECT_NE(message.find("Value is Null"), std::string::npos);
  TVFSExprNodeField missing(nullptr, "", "NOPE");
  EXPECT_EQ(error_of([&] { missing.BindToCursor(&r.cursor, nullptr, nullptr); }, &message), 30115);
  EXPECT_NE(message.find("Field 'NOPE' not found"), std::string::npos);

  FakeAO ao;
  // The name b appears under two tables on purpose: without a table name it is ambiguous, and with
  // u or v it is not.
  ao.fields = {{"t", "a", aft::Integer, 5}, {"u", "b", aft::Integer, 6}, {"v", "b", aft::Integer, 7}};
  TVFSExprNodeField qualified(nullptr, "t", "c");
  EXPECT_EQ(error_of([&] { qualified.BindToAO(&ao, nullptr, nullptr); }, &message), 30197);
  EXPECT_NE(message.find("Field 't.c' not found"), std::string::npos);
  TVFSExprNodeField plain(nullptr, "", "c");
  EXPECT_EQ(error_of([&] { plain.BindToAO(&ao, nullptr, nullptr); }, &message), 30197);
  // The message always joins table and field with a dot, so a field without a table is reported
  // with the dot in front.
  EXPECT_NE(message.find("Field '.c' not found"), std::string::npos);

  // Through the operator tree until a buffer is handed over.
  TVFSExprNodeField via_ao(nullptr, "", "A");
  via_ao.BindToAO(&ao, nullptr, nullptr);
  EXPECT_EQ(via_ao.GetValue().GetAsInteger(), 5);
  // The name is taken over as the operator-tree node spells it, not as it was written in the
  // expression.
  EXPECT_EQ(via_ao.ResolvedName, "a");
  EXPECT_EQ(via_ao.GetResultType(), aft::Integer);
  // A buffer of the operator tree's own layout: the value at offset 0 (its
  // lowest bit, the field's null bit, clear).
  std::int32_t row[2] = {8, 0};
  via_ao.SetRecordBuffer(row, false);
  EXPECT_EQ(via_ao.GetValue().GetAsInteger(), 8);

  // Two inputs with a field b: not bindable there.
  TVFSExprNodeField b(nullptr, "", "b");
  EXPECT_FALSE(b.CanBindTo(&ao, nullptr, false, nullptr));
  // The table name leaves one match where the plain b had two.
  EXPECT_TRUE(TVFSExprNodeField(nullptr, "u", "b").CanBindTo(&ao, nullptr, false, nullptr));
  // Found only in the outer node: an outer reference.
  FakeAO inner;
  TVFSExprNodeField outer(nullptr, "", "a");
  EXPECT_TRUE(outer.CanBindTo(&inner, &ao, false, nullptr));
  // CanBindTo does more than answer: it also marks the field as an outer reference.
  // SetRecordBuffer compares that mark with its own flag, which is why the later calls on this
  // node differ in effect.
  EXPECT_TRUE(outer.IsOuterReference);
  outer.BindToAO(&inner, &ao, nullptr);
  outer.SetRecordBuffer(row, false);  // ignored: the flag differs
  // With the buffer refused, the value still comes through the outer tree node, so it is 5 and not
  // the 8 in the row.
  EXPECT_EQ(outer.GetValue().GetAsInteger(), 5);
  outer.SetRecordBuffer(row, true);
  EXPECT_EQ(outer.GetValue().GetAsInteger(), 8);
}

TEST(SqlExprField, AliasesAndGroupFields) {
  // An item holds table, field, alias and whether it is an expression. The first stands for t.x AS
  // y, the second for an expression named e that has no field behind it.
  std::vector<TVFSSelectListItem> items = {{"t", "x", "y", false}, {"", "", "e", true}};
  TVFSExprNodeField y(nullptr, "", "Y");
  // The node is rewritten in place from the alias to the column behind it, so whatever reads its
  // names afterwards, such as CopyToSelectItem below, sees x.
  y.ResolveSelectAliases(items, 1);
  EXPECT_EQ(y.FieldName, "x");
  EXPECT_EQ(y.TableName, "t");
  TVFSExprNodeField e(nullptr, "", "e");
  e.ResolveSelectAliases(items, 1);
  EXPECT_EQ(e.FieldName, "e");  // an expression's alias is left alone
  TVFSExprNodeField other(nullptr, "s", "y");
  other.ResolveSelectAliases(items, 1);
  EXPECT_EQ(other.FieldName, "y");  // another qualifier

  EXPECT_TRUE(TVFSExprNodeField(nullptr, "", "b").UsesOnlyFields("A;B"));
  EXPECT_FALSE(TVFSExprNodeField(nullptr, "", "c").UsesOnlyFields("A;B"));
  TVFSExprNodeArithmetic sum(op::Add, false, true, new TVFSExprNodeField(nullptr, "", "a"), cint(1));
  // The check goes down through the operands, and the constant does not count against it.
  EXPECT_TRUE(sum.UsesOnlyFields("a"));
  TVFSSelectListItem item;
  y.CopyToSelectItem(item);
  EXPECT_EQ(item.FieldName, "x");
}

// --- index scan conditions -------------------------------------------------------------

TVFSIndexDef index_on(const char16_t* column, bool descending, bool case_insensitive = false) {
  TVFSIndexDef def;
  // The number reappears as IndexID in the scan conditions. Tests that leave a definition at its
  // defaults get an error from the condition builders.
  def.ObjectID = 7;
  def.SetColumns({column}, {descending ? "DESC" : "ASC"}, {case_insensitive ? "NO_CASE" : "CASE"});
  return def;
}

TEST(SqlExprScan, KindsOnAscendingAndDescendingIndexes) {
  Rows r;
  auto field = [&] { return new TVFSExprNodeField(&r.cursor, "", "A"); };
  auto cmp = [&](std::uint8_t o, TVFSExprNode* left, TVFSExprNode* right, bool null_aware = true) {
    return new TVFSExprNodeComparison(o, false, true, null_aware, left, right);
  };
  // A range that reaches the NULL keys (first in an ascending index, last in
  // a descending one) gets the bound just past them as a second condition
  // when NULL fails the comparison; where NULL is a value that sorts first,
  // it keeps the one condition.
  struct Case {
    const char* what;
    // A maker again, because every case is built once for each direction of the index.
    std::function<TVFSExprNode*()> make;
    // The kinds speak of positions in the index. A descending index runs backwards, so a < 1 lies
    // before the key in an ascending one and after it in a descending one; equality is the same in
    // both.
    std::uint8_t asc, desc;
    bool null_key;
    bool past_null;
  } cases[] = {
      {"a = 1", [&] { return cmp(op::Equal, field(), cint(1)); }, sk::Equal, sk::Equal, false, false},
      {"a < 1", [&] { return cmp(op::Less, field(), cint(1)); }, sk::Before, sk::After, false, true},
      {"a > 1", [&] { return cmp(op::Greater, field(), cint(1)); }, sk::After, sk::Before, false, false},
      {"1 > a", [&] { return cmp(op::Greater, cint(1), field()); }, sk::Before, sk::After, false, true},
      {"1 < a", [&] { return cmp(op::Less, cint(1), field()); }, sk::After, sk::Before, false, false},
      {"a >= 1", [&] { return cmp(op::GreaterEqual, field(), cint(1)); }, sk::AfterOrEqual, sk::BeforeOrEqual, false,
       false},
      {"a <= 1", [&] { return cmp(op::LessEqual, field(), cint(1)); }, sk::BeforeOrEqual, sk::AfterOrEqual, false,
       true},
      {"1 >= a", [&] { return cmp(op::GreaterEqual, cint(1), field()); }, sk::BeforeOrEqual, sk::AfterOrEqual, false,
       true},
      {"a < 1, NULL first", [&] { return cmp(op::Less, field(), cint(1), false); }, sk::Before, sk::After, false,
       false},
      {"a IS NULL", [&] { return new TVFSExprNodeBoolean(op::IsNull, false, true, field()); }, sk::Equal, sk::Equal,
       true, false},
      {"a IS NOT NULL", [&] { return new TVFSExprNodeBoolean(op::IsNotNull, false, true, field()); }, sk::After,
       sk::Before, true, false},
  };
  for (const auto& c : cases)
    for (bool desc : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (desc ? " DESC" : " ASC"));
      std::unique_ptr<TVFSExprNode> node(c.make());
      const TVFSIndexDef index = index_on(u"a", desc);
      // The arguments are the number of key columns already used, the kind of the condition to be
      // extended (0 for none) and the session that asks.
      ASSERT_TRUE(node->CanUseIndex(0, 0, 1, index));
      TVFSScanSearchConditionArray conditions;
      node->AddScanCondition(conditions, index, nullptr);
      // For a < 1 the second condition keeps the scan off the NULL keys; a > 1 needs none, as its
      // range never reaches them.
      ASSERT_EQ(conditions.Count(), c.past_null ? 2 : 1);
      for (std::int32_t i = 0; i < conditions.Count(); ++i) {
        const TVFSScanSearchCondition& k = *conditions.Item(i);
        const bool bound = i == 1;
        // NULL keys come first in an ascending index and last in a descending one, so the way past
        // them is After in one and Before in the other.
        const std::uint8_t past = desc ? sk::Before : sk::After;
        EXPECT_EQ(k.Kind, bound ? past : desc ? c.desc : c.asc);
        EXPECT_EQ(k.IndexID, 7);
        EXPECT_EQ(k.KeyColumnCount, 1);
        EXPECT_TRUE(k.Droppable);
        ASSERT_EQ(k.CoveredNodes.size(), 1u);
        EXPECT_EQ(k.CoveredNodes[0], node.get());
        // The first bit of the key is the null flag of column A. It is set for IS NULL and IS NOT
        // NULL, and for the added bound, whose key is NULL itself.
        EXPECT_EQ(GetBufferBit(0, k.Key), c.null_key || bound);
        if (!c.null_key && !bound) {
          std::int32_t key = 0;
          // The key has the layout of a record buffer, so the value sits at the field's own
          // offset. It is copied out with memcpy, which needs no alignment.
          std::memcpy(&key, static_cast<const char*>(k.Key) + r.cursor.FieldDefs.GetItem(0)->MemoryOffset, 4);
          EXPECT_EQ(key, 1);
        }
      }
    }
  // A comparison with NULL that NULL fails holds for no row: no key range
  // stands for it. Where NULL is a value, its key is NULL's place.
  for (const std::uint8_t o : {op::Equal, op::Less, op::GreaterEqual}) {
    std::unique_ptr<TVFSExprNode> fails(cmp(o, field(), cnull()));
    std::unique_ptr<TVFSExprNode> value(cmp(o, field(), cnull(), false));
    EXPECT_FALSE(fails->CanUseIndex(0, 0, 1, index_on(u"a", false))) << int{o};
    EXPECT_TRUE(value->CanUseIndex(0, 0, 1, index_on(u"a", false))) << int{o};
  }
}

TEST(SqlExprScan, WhenAnIndexServes) {
  Rows r;
  auto name = [&] { return new TVFSExprNodeField(&r.cursor, "", "NAME"); };
  const TVFSIndexDef ci = index_on(u"NAME", false, true);
  const TVFSIndexDef cs = index_on(u"NAME", false, false);
  // UPPER(NAME) = 'SMITH' asks the same as a compare that ignores case, so an index without case
  // serves. This works only for a constant already in upper case: no upper-cased name can equal
  // Smith, yet the index would find rows for it.
  TVFSExprNodeComparison upper_ok(op::Equal, false, false, true, new CaseFunction(op::Upper, name()), cstr("SMITH"));
  EXPECT_TRUE(upper_ok.CanUseIndex(0, 0, 1, ci));
  TVFSExprNodeComparison upper_mixed(op::Equal, false, false, true, new CaseFunction(op::Upper, name()),
                                     cstr("Smith"));
  EXPECT_FALSE(upper_mixed.CanUseIndex(0, 0, 1, ci));
  TVFSExprNodeComparison lower_ok(op::Equal, false, false, true, new CaseFunction(op::Lower, name()), cstr("smith"));
  EXPECT_TRUE(lower_ok.CanUseIndex(0, 0, 1, ci));
  // Case flag of the column against the comparison's.
  TVFSExprNodeComparison exact(op::Equal, false, false, true, name(), cstr("x"));
  // The column's case flag has to agree with the comparison: an exact compare on an index without
  // case would also meet keys that differ in case.
  EXPECT_TRUE(exact.CanUseIndex(0, 0, 1, cs));
  EXPECT_FALSE(exact.CanUseIndex(0, 0, 1, ci));
  // Partial compares, <> and values as long as the field use no index.
  TVFSExprNodeComparison partial(op::Equal, true, false, true, name(), cstr("ab"));
  EXPECT_FALSE(partial.CanUseIndex(0, 0, 1, cs));
  TVFSExprNodeComparison not_equal(op::NotEqual, false, false, true, name(), cstr("ab"));
  EXPECT_FALSE(not_equal.CanUseIndex(0, 0, 1, cs));
  // The constant has 10 characters, which is the declared size of NAME, and that is already too
  // long.
  TVFSExprNodeComparison too_long(op::Equal, false, false, true, name(), cstr("0123456789"));
  EXPECT_FALSE(too_long.CanUseIndex(0, 0, 1, cs));
  // Another column, two fields, two constants.
  TVFSExprNodeComparison a(op::Equal, false, true, true, new TVFSExprNodeField(&r.cursor, "", "A"), cint(1));
  EXPECT_FALSE(a.CanUseIndex(0, 0, 1, cs));
  TVFSExprNodeComparison consts(op::Equal, false, true, true, cint(1), cint(1));
  EXPECT_FALSE(consts.CanUseIndex(0, 0, 1, index_on(u"A", false)));
  // A temporary index serves its own session only.
  TVFSIndexDef temp = index_on(u"A", false);
  temp.Temporary = true;
  temp.SessionID = 3;
  // The third argument is compared with the index's SessionID, so session 3 may use it and session
  // 4 may not.
  EXPECT_TRUE(a.CanUseIndex(0, 0, 3, temp));
  EXPECT_FALSE(a.CanUseIndex(0, 0, 4, temp));

  // Extending a two-column index: only = after an equal condition.
  TVFSIndexDef two;
  two.ObjectID = 8;
  two.SetColumns({u"A", u"X"}, {"ASC", "ASC"}, {"CASE", "CASE"});
  TVFSExprNodeComparison x_eq(op::Equal, false, true, true, new TVFSExprNodeField(&r.cursor, "", "X"), cfloat(2.5));
  TVFSExprNodeComparison x_lt(op::Less, false, true, true, new TVFSExprNodeField(&r.cursor, "", "X"), cfloat(2.5));
  EXPECT_TRUE(x_eq.CanUseIndex(1, sk::Equal, -1, two));
  // After a range on A the values of X are no longer in one run, so a second column narrows the
  // scan only when the first is fixed to a single value.
  EXPECT_FALSE(x_eq.CanUseIndex(1, sk::Before, -1, two));
  EXPECT_FALSE(x_lt.CanUseIndex(1, sk::Equal, -1, two));
  TVFSScanSearchConditionArray conditions;
  a.AddScanCondition(conditions, two, nullptr);
  // Extends the condition that the line above made for A = 1. It is changed in place and no second
  // one is added, so it has to exist before this call.
  x_eq.ExtendScanCondition(*conditions.Item(0), two, nullptr);
  EXPECT_EQ(conditions.Item(0)->KeyColumnCount, 2);
  double key = 0;
  std::memcpy(&key, static_cast<const char*>(conditions.Item(0)->Key) + r.cursor.FieldDefs.GetItem(3)->MemoryOffset,
              8);
  // An exact compare is fine for 2.5, which a double holds without rounding.
  EXPECT_EQ(key, 2.5);
  TVFSExprNodeBoolean x_null(op::IsNull, false, true, new TVFSExprNodeField(&r.cursor, "", "X"));
  TVFSExprNodeBoolean x_not_null(op::IsNotNull, false, true, new TVFSExprNodeField(&r.cursor, "", "X"));
  // IS NULL names one key and counts as an equality, so it may extend the index. IS NOT NULL is a
  // range and may not.
  EXPECT_TRUE(x_null.CanUseIndex(1, sk::Equal, -1, two));
  EXPECT_FALSE(x_not_null.CanUseIndex(1, sk::Equal, -1, two));

  // Errors of the condition builders.
  TVFSIndexDef none;
  // The comparison and the IS NULL node report the same kinds of misuse, an index without columns
  // and no field to bind to, each with codes of its own.
  EXPECT_EQ(error_of([&] { a.AddScanCondition(conditions, none, nullptr); }), 20057);
  EXPECT_EQ(error_of([&] { consts.AddScanCondition(conditions, cs, nullptr); }), 20055);
  EXPECT_EQ(error_of([&] { x_null.AddScanCondition(conditions, none, nullptr); }), 20255);
  TVFSExprNodeBoolean unbound_null(op::IsNull, false, true, new TVFSExprNodeField(nullptr, "", "X"));
  EXPECT_EQ(error_of([&] { unbound_null.AddScanCondition(conditions, two, nullptr); }), 20254);
}

TEST(SqlExprScan, WideConstantsNarrowForAnsiFields) {
  Rows r;
  TVFSExprNodeComparison c(op::Equal, false, true, true, new TVFSExprNodeField(&r.cursor, "", "NAME"), cwide(u"abc"));
  c.AdjustConstantTypes();
  // The constant is converted in place, once, so that it matches the ANSI field from then on.
  // Against the wide field below it stays as it is.
  EXPECT_EQ(c.Operand(1)->Value.DataType(), bft::String);
  TVFSExprNodeComparison w(op::Equal, false, true, true, new TVFSExprNodeField(&r.cursor, "", "W"), cwide(u"abc"));
  w.AdjustConstantTypes();
  EXPECT_EQ(w.Operand(1)->Value.DataType(), bft::WideString);
}

TEST(SqlExprScan, JoinConditions) {
  FakeAO left, right;
  // The names y and k exist in both inputs, so either is ambiguous without a table name, while x
  // is found on the left only.
  left.fields = {{"a", "x", aft::Integer, 0}, {"a", "y", aft::Integer, 0}, {"a", "k", aft::Integer, 0}};
  right.fields = {{"b", "y", aft::Integer, 0}, {"b", "k", aft::Integer, 0}};
  auto f = [](const char* t, const char* n) { return new TVFSExprNodeField(nullptr, t, n); };
  TVFSExprNodeComparison join(op::Equal, false, true, true, f("a", "x"), f("b", "y"));
  EXPECT_TRUE(join.IsJoinCondition(&left, &right));
  TVFSExprNodeComparison same_input(op::Equal, false, true, true, f("a", "x"), f("a", "y"));
  // A join condition needs one field from each input; two fields of the left one only filter its
  // rows.
  EXPECT_FALSE(same_input.IsJoinCondition(&left, &right));
  TVFSExprNodeComparison less(op::Less, false, true, true, f("a", "x"), f("b", "y"));
  EXPECT_FALSE(less.IsJoinCondition(&left, &right));
  TVFSExprNodeComparison ambiguous(op::Equal, false, true, true, f("a", "x"), f("", "y"));
  std::string message;
  EXPECT_EQ(error_of([&] { ambiguous.IsJoinCondition(&left, &right); }, &message), 10405);
  EXPECT_NE(message.find("Ambiguous field reference to 'y'"), std::string::npos);
  TVFSExprNodeComparison ambiguous_left(op::Equal, false, true, true, f("", "k"), f("a", "x"));
  // The code tells which side was unclear: 10404 for the left operand, 10405 for the right one.
  EXPECT_EQ(error_of([&] { ambiguous_left.IsJoinCondition(&left, &right); }), 10404);
}

}  // namespace expression_test
}  // namespace nelvo::sql
