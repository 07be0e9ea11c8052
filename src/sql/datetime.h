// Date and time format masks (YYYY-MM-DD, HH24:NN, Roman months ...) and the
// date function node (SYSDATE, CURRENT_DATE, CURRENT_TIME, TODATE, TOSTRING,
// EXTRACT).
//
// What must stay true:
//  1. Month and day names are the fixed English names: a mask formats and
//     parses the same on every machine, whatever the user's locale.
//  2. A mask is parsed once, when its node is made; formatting and parsing
//     never look at the mask text again.
//  3. Parse reads only inside the text: a token that needs more characters
//     than are left reads what is there, and a number that is not one raises
//     the value core's conversion error.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sql/expression_nodes.h"

namespace nelvo::sql {

// The words of a date mask, in the order of DateFormatWords: the date's
// words (YYYY .. D), then the time's (HH12 .. AMPM). Literal: text copied as
// it stands.
enum class TDateWord : std::uint8_t {
  YYYY,
  YY,
  YEAR,
  Q,
  MONTH,
  MON,
  MM,
  M,
  RM,
  DDD,
  DD,
  DAY,
  DY,
  DW,
  D,
  HH12,
  HH24,
  HH,
  H12,
  H24,
  H,
  NN,
  N,
  SS,
  S,
  AMPM,
  Literal
};
inline constexpr std::size_t kDateWords = static_cast<std::size_t>(TDateWord::Literal);

struct TDateFormatToken {
  TDateWord Kind = TDateWord::Literal;
  WideString Text;
};

class TDateFormater {
 public:
  explicit TDateFormater(const WideString& mask);
  WideString Format(TDateTime value) const;
  TDateTime Parse(const WideString& text) const;
  std::int32_t GetWidth() const;
  TVFSAdvancedFieldType GetMaskType() const;

  std::vector<TDateFormatToken> Tokens;
};

// The mask words in kind order.
extern const char* const DateFormatWords[kDateWords];

class TVFSExprNodeDateFunction : public TVFSExprNode {
 public:
  // SYSDATE, NOW, CURRENT_TIMESTAMP (op::SysDate), CURRENT_DATE, CURRENT_TIME.
  explicit TVFSExprNodeDateFunction(std::uint8_t op);
  // TODATE and TOSTRING with their mask.
  TVFSExprNodeDateFunction(std::uint8_t op, const WideString& mask, TVFSExprNode* operand);
  // EXTRACT: part 0..5 for YEAR, MONTH, DAY, HOUR, MINUTE, SECOND.
  TVFSExprNodeDateFunction(TVFSExprNode* operand, std::uint8_t part);

  TVFSVariant& GetValue() override;
  TVFSAdvancedFieldType GetResultType() override;
  std::int32_t GetResultSize() override;

  std::unique_ptr<TDateFormater> Formater;
  std::uint8_t DatePart = 0;
};

// The current local date and time (the engine's wall clock).
TDateTime CurrentDateTime();

}  // namespace nelvo::sql
