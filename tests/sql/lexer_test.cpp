// The SQL lexer: texts and their tokens as tables, parameters by name and by
// position, commands, the errors with their positions, and hostile texts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#define NELVO_FUZZ_REPLAY
#include "fuzz/sql/lexer_fuzz.cpp"
#include "sqlbase/excepts.h"
#include "sql/lexer.h"
#include "support/source_paths.h"

namespace nelvo::sql {
namespace lexer_test {

// Feeds SQL texts to TVFSLexer and compares the commands, tokens and errors that come out. The
// text is split while the lexer is constructed, so a bad text throws there, and the cursor methods
// afterwards walk tokens already made. expect_tokens compares the tokens of a one-command text,
// and error_code turns the exception into its number; both widen their literal through W because
// the lexer takes wide text. sample_params fills the parameter list that the binding test and the
// hostile texts share.
WideString W(std::string_view s) { return ansi_to_wide(s); }

// One expected token. Lines and columns count from 1 and give where the token starts in the
// source. word defaults to kReservedWordCount, the value of a token without a reserved word id, so
// rows for names, numbers and operators leave it out.
struct Tok {
  std::uint8_t type;
  const char* text;
  std::int32_t line, column;
  std::int16_t word = kReservedWordCount;
};

// Returns a copy of one command's tokens; at() throws on a command index out of range instead of
// reading past the end.
std::vector<TToken> tokens_of(const TVFSLexer& lx, std::size_t command = 0) {
  return lx.Commands.at(command).Tokens;
}

// The text must give exactly one command, so empty texts can't be checked here. A failed ASSERT
// leaves this helper before got[i] could run out of range, but the calling test goes on with its
// next text.
void expect_tokens(const char* sql, const std::vector<Tok>& want, const TVFSSQLParams* params = nullptr,
                   bool no_params = false) {
  SCOPED_TRACE(sql);
  TVFSLexer lx(W(sql), no_params, params);
  ASSERT_EQ(lx.CommandCount, 1);
  const auto got = tokens_of(lx);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].TokenType, want[i].type);
    EXPECT_EQ(wide_to_ansi(got[i].Text), want[i].text);
    EXPECT_EQ(got[i].Line, want[i].line);
    EXPECT_EQ(got[i].Column, want[i].column);
    EXPECT_EQ(got[i].ReservedWord, want[i].word);
  }
}

// Gives 0 when the lexer is made without an error, and then leaves message as it was. An exception
// of another type passes through and fails the test.
std::int32_t error_code(const char* sql, const TVFSSQLParams* params = nullptr, std::string* message = nullptr) {
  try {
    TVFSLexer lx(W(sql), false, params);
  } catch (const EVFSException& e) {
    if (message) *message = e.what();
    return e.ErrorCode;
  }
  return 0;
}

TEST(SqlLexer, ReservedWordTable) {
  EXPECT_STREQ(SQLReservedWords[0], "ABSOLUTE");
  EXPECT_STREQ(SQLReservedWords[179], "SELECT");
  EXPECT_STREQ(SQLReservedWords[229], "ZONE");
  EXPECT_STREQ(SQLReservedWords[230], "PASSWORD");
  EXPECT_STREQ(SQLReservedWords[291], "RNDUP");
  // Every word finds its own position: no word appears twice.
  for (std::int32_t i = 0; i < kReservedWordCount; ++i) EXPECT_EQ(FindReservedWord(W(SQLReservedWords[i])), i);
  // The lookup ignores ASCII case but needs the whole word: "selectx" gives -1 although it starts
  // with a reserved word.
  EXPECT_EQ(FindReservedWord(u"select"), 179);
  EXPECT_EQ(FindReservedWord(u"Select"), 179);
  EXPECT_EQ(FindReservedWord(u"selectx"), -1);
  EXPECT_EQ(FindReservedWord(u"s\u00e9lect"), -1);
  EXPECT_EQ(FindReservedWord(u""), -1);
  // Only ASCII letters are upper-cased: the Turkish dotless i stays itself.
  EXPECT_EQ(FindReservedWord(u"\u0131n"), -1);
}

TEST(SqlLexer, TokenVectors) {
  const auto S = tktString, Q = tktQuotedString, B = tktBracketedString, I = tktInt, F = tktFloat,
             R = tktReservedWord, L = tktLeftParenthesis, P = tktRightParenthesis, C = tktComma, D = tktDot;
  expect_tokens("SELECT 1", {{R, "SELECT", 1, 1, 179}, {I, "1", 1, 8}});
  expect_tokens("select Select ABSOLUTE", {{R, "select", 1, 1, 179}, {R, "Select", 1, 8, 179}, {R, "ABSOLUTE", 1, 15, 0}});
  expect_tokens("t.f", {{S, "t", 1, 1}, {D, ".", 1, 2}, {S, "f", 1, 3}});
  expect_tokens(".5", {{F, ".5", 1, 1}});
  expect_tokens("1.", {{F, "1.", 1, 1}});
  // After an exponent letter the sign belongs to the number; without one, as in "2+3" below, it is
  // a token of its own. Operators have the type tktString, like names.
  expect_tokens("2e+3", {{F, "2e+3", 1, 1}});
  expect_tokens("2E-3", {{F, "2E-3", 1, 1}});
  expect_tokens("2+3", {{I, "2", 1, 1}, {S, "+", 1, 2}, {I, "3", 1, 3}});
  expect_tokens("a-b", {{S, "a", 1, 1}, {S, "-", 1, 2}, {S, "b", 1, 3}});
  // Two-character operators are one token, so b starts at column 4 and not 3.
  expect_tokens("a<>b", {{S, "a", 1, 1}, {S, "<>", 1, 2}, {S, "b", 1, 4}});
  expect_tokens("a<=b", {{S, "a", 1, 1}, {S, "<=", 1, 2}, {S, "b", 1, 4}});
  expect_tokens("a>=b", {{S, "a", 1, 1}, {S, ">=", 1, 2}, {S, "b", 1, 4}});
  expect_tokens("a||b", {{S, "a", 1, 1}, {S, "||", 1, 2}, {S, "b", 1, 4}});
  expect_tokens("a<b", {{S, "a", 1, 1}, {S, "<", 1, 2}, {S, "b", 1, 3}});
  // "!" is no boundary: it joins the word before it.
  expect_tokens("a!=b", {{S, "a!", 1, 1}, {S, "=", 1, 3}, {S, "b", 1, 4}});
  // The doubled quote becomes one in the token's text, while columns count the source: the literal
  // takes columns 1 to 7, the space 8, and x stands at 9.
  expect_tokens("'It''s' x", {{Q, "It's", 1, 1}, {S, "x", 1, 9}});
  expect_tokens("\"a\"\"b\"", {{Q, "a\"b", 1, 1}});
  expect_tokens("[Order Date]", {{B, "Order Date", 1, 1}});
  // Brackets turn a reserved word into a plain name, so no word id is expected.
  expect_tokens("[select]", {{B, "select", 1, 1}});
  // A backquoted reserved word stays a reserved word without an id.
  expect_tokens("`select`", {{R, "select", 1, 1}});
  // Inside backquotes a backslash escapes the quote, where the other quotes are doubled.
  expect_tokens("`a\\`b`", {{S, "a`b", 1, 1}});
  // Quotes inside a word are part of it.
  expect_tokens("ab'c'", {{S, "ab'c'", 1, 1}});
  expect_tokens("f(a, b)", {{S, "f", 1, 1}, {L, "(", 1, 2}, {S, "a", 1, 3}, {C, ",", 1, 4}, {S, "b", 1, 6},
                            {P, ")", 1, 7}});
  expect_tokens("a*b/c=d", {{S, "a", 1, 1}, {S, "*", 1, 2}, {S, "b", 1, 3}, {S, "/", 1, 4}, {S, "c", 1, 5},
                            {S, "=", 1, 6}, {S, "d", 1, 7}});
  // "END-EXEC" is in the table but a hyphen ends a word.
  expect_tokens("END-EXEC", {{R, "END", 1, 1, 73}, {S, "-", 1, 4}, {R, "EXEC", 1, 5, 78}});
  // Lines: LF counts, CR does not; comments advance the line.
  expect_tokens("a\r\n  b", {{S, "a", 1, 1}, {S, "b", 2, 3}});
  expect_tokens("a -- x\nb", {{S, "a", 1, 1}, {S, "b", 2, 1}});
  expect_tokens("a /* x\ny */ b", {{S, "a", 1, 1}, {S, "b", 2, 6}});
  expect_tokens("a/*x*/b", {{S, "a", 1, 1}, {S, "b", 1, 7}});
  // A token keeps the line and column where it starts, even when its text holds a line break; the
  // next token counts from that break.
  expect_tokens("'a\nb' c", {{Q, "a\nb", 1, 1}, {S, "c", 2, 4}});
}

TEST(SqlLexer, Commands) {
  // Only a stretch with at least one token makes a command: blanks, comments and lone semicolons
  // add nothing to the count.
  for (const char* empty : {"", "   ", "-- only a comment", "/* x */ -- y\n", ";;", ";"}) {
    TVFSLexer lx(W(empty), false, nullptr);
    EXPECT_EQ(lx.CommandCount, 0) << empty;
    EXPECT_FALSE(lx.NextCommand());
  }
  EXPECT_EQ(TVFSLexer(u"SELECT 1;", false, nullptr).CommandCount, 1);
  TVFSLexer two(u"a;b", false, nullptr);
  ASSERT_EQ(two.CommandCount, 2);
  EXPECT_EQ(tokens_of(two, 1)[0].Text, u"b");
  // The semicolon advances no column.
  EXPECT_EQ(tokens_of(two, 1)[0].Column, 2);
  EXPECT_EQ(TVFSLexer(u"a;;;b;", false, nullptr).CommandCount, 2);
}

TEST(SqlLexer, TokenCursor) {
  TVFSLexer lx(u"a b c", false, nullptr);
  TToken t;
  // A new lexer stands before its first command, so NextCommand must come before any token can be
  // read.
  EXPECT_FALSE(lx.GetCurrentToken(t));  // no command chosen yet
  ASSERT_TRUE(lx.NextCommand());
  ASSERT_TRUE(lx.GetCurrentToken(t));
  EXPECT_EQ(t.Text, u"a");
  // Looking ahead leaves the position alone, so the GetNextToken below gives the same "b" again.
  ASSERT_TRUE(lx.LookAheadToken(t));
  EXPECT_EQ(t.Text, u"b");
  EXPECT_EQ(lx.GetPosition(), 0);
  ASSERT_TRUE(lx.GetNextToken(t));
  EXPECT_EQ(t.Text, u"b");
  ASSERT_TRUE(lx.GetNextToken(t));
  EXPECT_EQ(t.Text, u"c");
  // Past the last token, LookAheadToken empties both the type and the text of t.
  EXPECT_FALSE(lx.LookAheadToken(t));
  EXPECT_EQ(t.TokenType, tktNone);
  EXPECT_TRUE(t.Text.empty());
  // This failing call still moves the position, from 2 to 3, one past the last token.
  EXPECT_FALSE(lx.GetNextToken(t));
  EXPECT_EQ(lx.GetPosition(), 3);  // = TokenCount
  t.Text = u"kept";
  // Unlike LookAheadToken, a failed GetCurrentToken resets the type alone and leaves the old text,
  // so callers must go by the result and not by Text.
  EXPECT_FALSE(lx.GetCurrentToken(t));
  EXPECT_EQ(t.TokenType, tktNone);
  EXPECT_EQ(t.Text, u"kept");
  EXPECT_TRUE(lx.SetPositionAndGetToken(1, t));
  EXPECT_EQ(t.Text, u"b");
  // Position 3 can be reached by running off the end, but it can't be set.
  EXPECT_FALSE(lx.SetPosition(3));
  EXPECT_FALSE(lx.NextCommand());

  // Built by hand, as the statement parser does.
  TVFSLexer built;
  built.AddCommand();
  TToken word;
  word.TokenType = tktReservedWord;
  word.ReservedWord = 179;
  word.Text = u"SELECT";
  built.AddToken(word);
  built.AddToken(word);
  EXPECT_EQ(built.Commands[0].TokenCount, 2);
  // AddToken leaves the position on the token just added, here 1 after two of them, so a reader
  // has to go back to 0 first.
  EXPECT_EQ(built.GetPosition(), 1);
  EXPECT_TRUE(built.SetPosition(0));
  ASSERT_TRUE(built.GetCurrentToken(t));
  EXPECT_TRUE(IsReservedWord(t, 179));
  // Asked with kReservedWordCount, IsReservedWord accepts this token whose id is 179: that
  // argument stands for no particular word.
  EXPECT_TRUE(IsReservedWord(t, kReservedWordCount));
  EXPECT_FALSE(IsReservedWord(t, 90));
}

// Three parameters whose order matters, as positional markers go by index: ID = 42, then x and X,
// which differ only in case and so show which one a name finds.
TVFSSQLParams& sample_params(TVFSSQLParams& p) {
  auto* id = p.AddParam();
  id->Name = u"ID";
  id->SetAsInteger(42);
  auto* first = p.AddParam();
  first->Name = u"x";
  first->SetAsString("first x");
  auto* second = p.AddParam();
  second->Name = u"X";
  second->SetAsString("second x");
  return p;
}

TEST(SqlLexer, Parameters) {
  TVFSSQLParams params;
  sample_params(params);
  EXPECT_EQ(params.FindParam(u"id"), params.GetItem(0));
  EXPECT_EQ(params.FindParam(u"X"), params.GetItem(1));  // the first of two names
  EXPECT_EQ(params.FindParam(u"y"), nullptr);
  EXPECT_THROW(params.GetItem(-1), std::out_of_range);
  EXPECT_THROW(params.GetItem(params.Count()), std::out_of_range);

  TVFSLexer lx(u"SELECT :id, :[id], :\"Id\", :'ID', :x", false, &params);
  const auto t = tokens_of(lx);
  // Commas are tokens too, so the parameters stand at the odd indexes. The plain, bracketed and
  // quoted spellings of the name all find ID, whatever their case.
  for (std::size_t i : {1u, 3u, 5u, 7u}) {
    EXPECT_EQ(t[i].TokenType, tktParameter);
    ASSERT_TRUE(t[i].ParamValue);
    EXPECT_EQ(t[i].ParamValue->GetAsInteger(), 42);
  }
  // The text is the bare name without colon or brackets, but the column is that of the colon.
  EXPECT_EQ(t[1].Text, u"id");
  EXPECT_EQ(t[3].Text, u"id");
  EXPECT_EQ(t[1].Column, 8);
  EXPECT_EQ(t[3].Column, 13);
  EXPECT_EQ(t[9].ParamValue->GetAsString(), "first x");

  // Positional markers take the list in order, whatever the names, across
  // commands, independently of named ones.
  TVFSLexer pos(u"? , :x, ?; ?", false, &params);
  const auto p = tokens_of(pos);
  // Tokens 0 and 4 of the first command are its positional markers. The :x between them uses up no
  // place, so the second marker is Param2 and takes item 1, and the count goes on to Param3 after
  // the semicolon.
  EXPECT_EQ(p[0].Text, u"Param1");
  EXPECT_EQ(p[0].ParamValue->GetAsInteger(), 42);
  EXPECT_EQ(p[2].ParamValue->GetAsString(), "first x");
  EXPECT_EQ(p[4].Text, u"Param2");
  EXPECT_EQ(p[4].ParamValue->GetAsString(), "first x");
  EXPECT_EQ(tokens_of(pos, 1)[0].Text, u"Param3");

  // Bound when the lexer is made.
  params.GetItem(0)->SetAsInteger(7);
  // The tokens hold the value as it was at lexing: setting the list's item to 7 afterwards doesn't
  // reach them.
  EXPECT_EQ(t[1].ParamValue->GetAsInteger(), 42);

  // Parameters off: the markers are words.
  TVFSLexer off(u":id ?", true, nullptr);
  EXPECT_EQ(tokens_of(off)[0].TokenType, tktString);
  EXPECT_EQ(tokens_of(off)[0].Text, u":id");
  EXPECT_EQ(tokens_of(off)[1].Text, u"?");

  std::string message;
  EXPECT_EQ(error_code(":nope", &params, &message), 30358);
  EXPECT_NE(message.find("Value for parameter 'nope' not found"), std::string::npos);
  // The list has three entries, so the fourth marker is the one that fails, and the message gives
  // its generated name.
  EXPECT_EQ(error_code("? ? ? ?", &params, &message), 30358);
  EXPECT_NE(message.find("'Param4'"), std::string::npos);
  // With no list at all the error has the same code but an empty name.
  EXPECT_EQ(error_code("?", nullptr, &message), 30358);
  EXPECT_NE(message.find("''"), std::string::npos);
  EXPECT_EQ(error_code(":id", nullptr), 30358);

  params.Clear();
  EXPECT_EQ(params.Count(), 0);
  // Clearing a list that is already empty must do no harm.
  params.Clear();
}

TEST(SqlLexer, Errors) {
  // Each text is looked for as a part of the message. A missing ")" is reported where its "("
  // stands, and it wins over an unterminated string after it. A semicolon doesn't close
  // parentheses, so "(a; b)" fails at column 1. In "SELECT 1; )" the column is 10 and not 11,
  // because the semicolon advances none.
  struct Case {
    const char* sql;
    std::int32_t code;
    const char* text;
  } cases[] = {
      {"SELECT (1", 30059, "Missing symbol ')' at line 1, column 8"},
      {"SELECT 1)", 30060, "Unexpected symbol ')' found at line 1, column 9"},
      {"SELECT\n  'abc", 30061, "Unterminated string at line 2, column 3"},
      {"SELECT [abc", 30061, "Unterminated string at line 1, column 8"},
      {"`abc", 30061, "Unterminated string at line 1, column 1"},
      {"SELECT (1 'abc", 30059, "Missing symbol ')' at line 1, column 8"},
      {"12ab", 30062, "Invalid numeric symbol 'a' at line 1, column 3"},
      {"(a; b)", 30059, "Missing symbol ')' at line 1, column 1"},
      {"SELECT 1; )", 30060, "Unexpected symbol ')' found at line 1, column 10"},
  };
  for (const auto& c : cases) {
    std::string message;
    EXPECT_EQ(error_code(c.sql, nullptr, &message), c.code) << c.sql;
    EXPECT_NE(message.find(c.text), std::string::npos) << message;
  }
  // An open block comment runs silently to the end.
  EXPECT_EQ(error_code("SELECT 1 /* open"), 0);
}

TEST(SqlLexer, TooLongTextIsRefusedBeforeSplitting) {
  // One character over the limit, all of it open parentheses. Splitting would end in the missing
  // ")" error 30059, so getting 30521 shows that the length is checked first.
  WideString text(static_cast<std::size_t>(kMaxSQLTextLength) + 1, u'(');
  try {
    TVFSLexer lx(text, false, nullptr);
    FAIL();
  } catch (const EVFSException& e) {
    EXPECT_EQ(e.ErrorCode, 30521);
    EXPECT_NE(std::string(e.what()).find("SQL text too long (16777217 characters, limit 16777216)"),
              std::string::npos);
  }
}

// Random code units and every truncation of the vectors: tokens or a clear
// engine error, never a crash (the sanitizers watch).
TEST(SqlLexer, HostileTexts) {
  TVFSSQLParams params;
  sample_params(params);
  // The fixed seed gives the same texts on every run, so a failure can be repeated.
  std::mt19937 rng(1234);
  for (int round = 0; round < 3; ++round) {
    WideString text(100000, u' ');
    // Mostly the characters the lexer cares about, some of anything; one
    // round without digits or quotes, so that it runs to the end.
    const std::u16string_view interesting =
        round == 2 ? u"[]:?();,.-+*/<>=|! \n\r\tabc" : u"'\"[]`:?();,.-+*/<>=|!eE019 \n\r\tabc\\";
    for (auto& c : text) {
      c = rng() % 4 ? interesting[rng() % interesting.size()] : static_cast<char16_t>(rng());
      // The one draw in four that takes any code unit can still hit a digit or a quote, so round 2
      // replaces those as well.
      if (round == 2 && (c == u'\'' || c == u'"' || c == u'`' || (c >= u'0' && c <= u'9'))) c = u'x';
    }
    try {
      // Round 1 runs with parameters off, where ":" and "?" are ordinary word characters.
      TVFSLexer lx(text, round == 1, &params);
    } catch (const EVFSException& e) {
      // Only the four splitting errors and the missing parameter value may come out; another code
      // fails the test.
      EXPECT_TRUE((e.ErrorCode >= 30059 && e.ErrorCode <= 30062) || e.ErrorCode == 30358) << e.what();
    }
  }
  const std::string vectors[] = {
      "SELECT :id, :[id], :\"Id\", :'ID', ? FROM [Order Date] WHERE t.f >= .5e-3 AND a<>b -- c\n",
      "/* x\n */ 'It''s' `a\\`b` (1, 2E-3) || a!=b;;",
  };
  // n runs from the empty text to the whole one, so cuts fall inside strings, comments, escapes
  // and exponents.
  for (const auto& v : vectors)
    for (std::size_t n = 0; n <= v.size(); ++n) {
      try {
        TVFSLexer lx(W(v.substr(0, n)), false, &params);
      } catch (const EVFSException&) {
      }
    }
}

TEST(SqlLexer, FuzzCorpusReplays) {
  const std::filesystem::path dir = nelvo::testing::source_dir() / "tests/fuzz/sql/lexer_corpus";
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    // Binary mode hands the bytes over unchanged, line ends included.
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    fuzz_lexer(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    ++n;
  }
  // An empty directory would otherwise pass without replaying anything.
  EXPECT_GT(n, 0);
}

}  // namespace lexer_test
}  // namespace nelvo::sql
