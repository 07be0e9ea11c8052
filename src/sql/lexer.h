// TVFSLexer: splits one SQL text into commands of tokens in a single pass
// when it is made, then serves as the token cursor the parsers walk (read,
// look ahead, save and restore a position to try one rule after another).
//
// What must stay true:
//  1. A reserved word's id is its position in SQLReservedWords; 292 (the
//     table size) means "not a reserved word" in a token and "any reserved
//     word" to IsReservedWord. The storage engine's constants hold the same
//     list in the same order.
//  2. Parameters are bound while the text is split: a token holds its own
//     copy of the value, and a later change of the list never reaches it
//     until the list is bound again (RebindParams, RebindParamsInPlace).
//  3. Empty commands (";;", a trailing ";") produce nothing.
//  4. A text longer than kMaxSQLTextLength characters is refused before it
//     is split; larger values travel as parameters.
//  5. Line and column are 1-based. LF starts a line, CR counts nothing, and
//     the ";" that ends a command advances no column.
//
// Dialect quirks kept on purpose: "!" is no boundary, so "a!=b" reads as
// "a!", "=", "b"; quotes and brackets inside a word are part of it ("ab'c'");
// a doubled closing quote inside a literal stands for one. A comment ends an
// open word ("a/*x*/b" reads as "a", "b").
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sqlbase/variant.h"
#include "sql/sql_params.h"

namespace nelvo::sql {

enum TTokenType : std::uint8_t {
  tktNone = 0,
  tktString = 1,
  tktQuotedString = 2,
  tktBracketedString = 3,
  tktInt = 4,
  tktFloat = 5,
  tktReservedWord = 6,
  tktParameter = 7,
  tktLeftParenthesis = 8,
  tktRightParenthesis = 9,
  tktComma = 10,
  tktDot = 11,
};

inline constexpr std::int32_t kReservedWordCount = 292;
extern const char* const SQLReservedWords[kReservedWordCount];

// The reserved-word ids the parsers test tokens against.
namespace rw {
enum : std::int16_t {
  And = 6, As = 9, Asc = 10, Between = 16, By = 20, Case = 23, Cast = 24, Desc = 63, Distinct = 68, Escape = 75,
  From = 90, In = 102, Is = 114, Like = 123, Not = 140, Null = 141, Or = 150, Order = 151, Select = 179,
  Where = 224, HalfEven = 283, HalfPos = 284, HalfNeg = 285, HalfDown = 286, HalfUp = 287, RndNeg = 288,
  RndPos = 289, RndDown = 290, RndUp = 291, None = 292,
};
}  // namespace rw

struct TToken {
  std::uint8_t TokenType = tktNone;
  std::int16_t ReservedWord = kReservedWordCount;
  WideString Text;
  // The bound value of a parameter marker, else nil. Shared, so a token
  // copied into another lexer keeps its value alive.
  std::shared_ptr<TVFSVariant> ParamValue;
  // A "?" marker: the position of its parameter in the list; -1 for a
  // named marker (found by its name) and every other token.
  std::int32_t ParamIndex = -1;
  std::int32_t Line = 0;
  std::int32_t Column = 0;
};

struct TSQLCommand {
  std::vector<TToken> Tokens;
  std::int32_t TokenCount = 0;
  std::int32_t Position = 0;
};

// Characters (16-bit code units) of the longest text the lexer splits.
inline constexpr std::int32_t kMaxSQLTextLength = 16 * 1024 * 1024;

class TVFSLexer {
 public:
  // Splits `text`; raises 30059-30062, 30358 or 30521 (the lexer is then
  // never made). `params` is not owned and may be nil.
  TVFSLexer(const WideString& text, bool no_params, const TVFSSQLParams* params);
  // An empty lexer that the statement parser fills with AddCommand/AddToken.
  TVFSLexer() = default;
  ~TVFSLexer();
  TVFSLexer(const TVFSLexer&) = default;
  TVFSLexer& operator=(const TVFSLexer&) = default;

  bool NextCommand();
  bool GetCurrentToken(TToken& token) const;
  bool LookAheadToken(TToken& token) const;
  bool GetNextToken(TToken& token);
  std::int32_t GetPosition() const;
  bool SetPosition(std::int32_t p);
  bool SetPositionAndGetToken(std::int32_t p, TToken& token);
  void AddCommand();
  void AddToken(const TToken& token);
  // Gives every parameter marker the current value of its parameter and
  // rewinds every command, so a text split once runs again with new values
  // (30358 when a parameter is gone).
  void RebindParams();
  // The same, into the values the markers already hold (constants read from
  // them see the new values), when every new value has the type and the
  // NULL state of the one it replaces: then true. Else nothing changes and
  // false (30358 when a parameter is gone).
  bool RebindParamsInPlace();
  // For a statement that reads its parameters itself (ParamOf): whether
  // every marker's parameter still has the type and the NULL state of the
  // value the marker holds, copying nothing; when true every command is
  // rewound (30358 when a parameter is gone).
  bool ParamsKeepTheirTypes();
  // The parameter a marker token stands for; 30358 when it has none.
  const TVFSSQLParam& ParamOf(const TToken& t) const { return param_of(t); }

  const TVFSSQLParams* Params = nullptr;
  bool NoParams = false;
  std::int32_t CommandCount = 0;
  std::vector<TSQLCommand> Commands;
  std::int32_t CurrentCommand = -1;

 private:
  void Tokenize(const WideString& text);
  TSQLCommand* current();
  const TSQLCommand* current() const;
  // The parameter a marker token stands for; 30358 when it has none.
  const TVFSSQLParam& param_of(const TToken& t) const;
};

bool IsReservedWord(const TToken& token, std::int32_t word_id);
// Position of `text` (ASCII letters upper-cased) in SQLReservedWords, -1.
std::int32_t FindReservedWord(std::u16string_view text);

}  // namespace nelvo::sql
