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

struct TDateFormatToken {
  std::uint8_t Kind = 26;  // 0..25 a mask word, 26 literal text
  WideString Text;
};

inline constexpr std::uint8_t kDateFormatLiteral = 26;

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
extern const char* const DateFormatWords[26];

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
