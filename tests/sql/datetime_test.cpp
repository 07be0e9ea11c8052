// Date and time format masks and the date functions.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/clock.h"
#include "sqlbase/excepts.h"
#include "sql/datetime.h"
#include "sql/expression.h"

namespace nelvo::sql {
namespace datetime_test {

// The sum works because a TDateTime counts days in its whole part and holds the time of day as a
// fraction. EXPECT_TRUE records a rejected date or time but does not stop the caller, so the test
// goes on with what the encoder left in the variable.
TDateTime at(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  TDateTime date = 0, time = 0;
  EXPECT_TRUE(TryEncodeDate(y, mo, d, date));
  EXPECT_TRUE(TryEncodeTime(h, mi, s, 0, time));
  return date + time;
}

std::string kinds(const char16_t* mask) {
  std::string out;
  // Tokens has to stay a data member: binding the loop to it keeps the temporary formatter alive
  // to the end of the loop. A getter returning a reference would, before C++23, leave the loop
  // reading a destroyed object.
  for (const TDateFormatToken& t : TDateFormater(mask).Tokens)
    out += (out.empty() ? "" : " ") + std::to_string(static_cast<int>(t.Kind)) + ":" + wide_to_ansi(t.Text);
  return out;
}

TEST(SqlDateMasks, Tokens) {
  EXPECT_EQ(kinds(u"YYYY-MM-DD"), "0:YYYY 26:- 6:MM 26:- 10:DD");
  // Mask words match without regard to case, but a token keeps its text as it was written, so only
  // the kind numbers agree with the upper-case mask.
  EXPECT_EQ(kinds(u"yyyy-mm-dd"), "0:yyyy 26:- 6:mm 26:- 10:dd");
  // The longest word wins: Month becomes kind 4, not MON followed by literal text. Quoting it, as
  // in the next mask, turns it into literal text, kind 26.
  EXPECT_EQ(kinds(u"Month: MM"), "4:Month 26::  6:MM");
  EXPECT_EQ(kinds(u"'Month': MM"), "26:Month 26::  6:MM");
  // A doubled quote is no escape. It closes one literal and opens the next, so the mask gives two
  // tokens and the quote itself is lost.
  EXPECT_EQ(kinds(u"'It''s'"), "26:It 26:s");
  EXPECT_EQ(kinds(u"\"a'b\"x"), "26:a'b 26:x");
  // A quote left open takes the rest of the mask as its literal instead of raising an error.
  EXPECT_EQ(kinds(u"'open"), "26:open");
  EXPECT_EQ(kinds(u""), "");
  EXPECT_EQ(kinds(u"HH24:NN AMPM"), "16:HH24 26:: 21:NN 26:  25:AMPM");
}

TEST(SqlDateMasks, WordsAndWidths) {
  // Every word alone: its kind and its width.
  const std::vector<std::pair<const char16_t*, std::int32_t>> words = {
      {u"YYYY", 4}, {u"YY", 2}, {u"YEAR", 4}, {u"Q", 1},  {u"MONTH", 9}, {u"MON", 3}, {u"MM", 2},
      {u"M", 2},    {u"RM", 4}, {u"DDD", 3},  {u"DD", 2}, {u"DAY", 12},  {u"DY", 3},  {u"DW", 2},
      {u"D", 2},    {u"HH12", 2}, {u"HH24", 2}, {u"HH", 2}, {u"H12", 2}, {u"H24", 2}, {u"H", 2},
      {u"NN", 2},   {u"N", 2},  {u"SS", 2},   {u"S", 2},  {u"AMPM", 2}};
  // The position in the list is the expected kind, so a new word must go in at its enumeration
  // place. Words fill 0 to 25, which leaves 26 for the literal text seen in the token test.
  ASSERT_EQ(words.size(), 26u);
  for (std::size_t k = 0; k < words.size(); ++k) {
    TDateFormater f(words[k].first);
    ASSERT_EQ(f.Tokens.size(), 1u) << k;
    EXPECT_EQ(static_cast<std::size_t>(f.Tokens[0].Kind), k);
    EXPECT_EQ(f.GetWidth(), words[k].second) << k;
  }
  EXPECT_EQ(TDateFormater(u"DD.MM.YYYY").GetWidth(), 10);
  // Widths add up over words and literals: DAY 12, comma and space 2, DD 2, space 1, MONTH 9,
  // together 26.
  EXPECT_EQ(TDateFormater(u"DAY, DD MONTH").GetWidth(), 26);
  EXPECT_EQ(TDateFormater(u"HH24:NN").GetMaskType(), aft::Time);
  EXPECT_EQ(TDateFormater(u"DD.MM.YYYY").GetMaskType(), aft::Date);
  EXPECT_EQ(TDateFormater(u"YYYY HH24").GetMaskType(), aft::DateTime);
  EXPECT_EQ(TDateFormater(u"").GetMaskType(), aft::DateTime);
}

TEST(SqlDateMasks, FormatVectors) {
  // Hour, minute and second are all different, so a swapped part shows. The day of the year is 273
  // days up to the end of September plus 21, which is 294.
  const TDateTime t = at(2015, 10, 21, 17, 5, 9);
  const std::vector<std::pair<const char16_t*, std::string>> cases = {
      {u"HH:NN AMPM", "05:05 PM"}, {u"DW", "3"},     {u"RM", "X"},       {u"DY", "294"},
      {u"Q", "4"},                 {u"YYYY-MM-DD", "2015-10-21"},        {u"YY", "15"},
      {u"MONTH MON", "October Oct"}, {u"DAY DDD", "Wednesday Wed"},      {u"D.M.", "21.10."},
      {u"HH24 H24 H12 H", "17 17 5 5"}, {u"N S SS", "5 9 09"},           {u"", ""},
      {u"'YYYY' YYYY", "YYYY 2015"}};
  for (const auto& [mask, expected] : cases)
    EXPECT_EQ(wide_to_ansi(TDateFormater(mask).Format(t)), expected) << wide_to_ansi(mask);
  // The twelve-hour clock prints the hour modulo 12, so noon and midnight both give 00 and only
  // the AM or PM tells them apart.
  EXPECT_EQ(wide_to_ansi(TDateFormater(u"HH AMPM").Format(at(2015, 1, 1, 12, 0, 0))), "00 PM");
  EXPECT_EQ(wide_to_ansi(TDateFormater(u"HH AMPM").Format(at(2015, 1, 1, 0, 0, 0))), "00 AM");
  // Values outside years 1..9999 have no parts to print.
  for (TDateTime bad : {-2.2e9, 3e6, std::nan("")}) {
    // Success here is the throw, so a normal return is reported by hand. NaN belongs in the list
    // because it compares false with both limits, and a check that only asks for too small or too
    // large would let it pass.
    try {
      TDateFormater(u"DY").Format(bad);
      ADD_FAILURE() << bad;
    } catch (const EVFSException& e) {
      EXPECT_EQ(e.ErrorCode, 30051);
    }
  }
}

TEST(SqlDateMasks, ParseVectors) {
  auto parse = [](const char16_t* text, const char16_t* mask) { return TDateFormater(mask).Parse(text); };
  EXPECT_EQ(parse(u"21.10.2015", u"DD.MM.YYYY"), at(2015, 10, 21));
  // A quarter sets the month to its first one: quarter 3 gives (3 - 1) * 3 + 1 = 7, hence 1 July.
  EXPECT_EQ(parse(u"01.3.2015", u"DD.Q.YYYY"), at(2015, 7, 1));
  EXPECT_EQ(parse(u"3.2015", u"Q.YYYY"), 0);  // no day: 30 December 1899
  EXPECT_DOUBLE_EQ(parse(u"05 PM", u"HH AMPM"), at(1899, 12, 30, 17));
  // One-letter words accept one digit as well as two, and the two-digit year 99 is read as 1999.
  EXPECT_DOUBLE_EQ(parse(u"1/2/99 7:5", u"D/M/YY H24:N"), at(1999, 2, 1, 7, 5));
  EXPECT_EQ(parse(u"", u""), 0);
  auto code = [&](const char16_t* text, const char16_t* mask) {
    try {
      parse(text, mask);
    } catch (const EVFSException& e) {
      return e.ErrorCode;
    }
    return 0;
  };
  EXPECT_EQ(code(u"12 PM", u"HH AMPM"), 30051);  // hour 24
  EXPECT_EQ(code(u"05 XM", u"HH AMPM"), 30129);
  EXPECT_EQ(code(u"ab.10.2015", u"DD.MM.YYYY"), 30051);
  EXPECT_EQ(code(u"21.13.2015", u"DD.MM.YYYY"), 30051);
  EXPECT_EQ(code(u"21", u"DD.MM.YYYY"), 30051);  // the text ends early
  // Round trips through masks that hold every part.
  for (const char16_t* mask : {u"YYYY-MM-DD HH24:NN:SS", u"DD.MM.YYYY HH:NN:SS AMPM", u"YYYYMMDDHH24NNSS"}) {
    for (TDateTime t : {at(2015, 10, 21, 17, 5, 9), at(2000, 2, 29, 0, 0, 0), at(1999, 12, 31, 23, 59, 59),
                        at(2024, 1, 1, 12, 30, 0)}) {
      TDateFormater f(mask);
      // The twelve-hour mask closes the circle because Parse adds 12 for PM to what Format wrote:
      // 12:30 goes out as 00:30 PM and returns as 0 + 12 hours. The mask without separators relies
      // on every part having its full width.
      EXPECT_DOUBLE_EQ(f.Parse(f.Format(t)), t) << wide_to_ansi(mask);
    }
  }
}

std::string value_of(const char* text) {
  try {
    TVFSLexer lx(ansi_to_wide(text), true, nullptr);
    lx.NextCommand();
    TVFSSQLExpression e;
    e.ParseValueExpression(nullptr, lx);
    if (!e.RootNode()) return "nothing";
    TVFSVariant* v = e.GetValue(true);
    if (v->IsNull()) return "NULL";
    TVFSVariant c;
    c.Assign(*v, true);
    // The type name has to be read before the conversion below, which would turn every answer into
    // STRING.
    const std::string type = GetBaseTypeName(c.DataType());
    if (!c.IsString()) c.ConvertTo(bft::String);
    return type + " " + c.GetAsString();
  } catch (const EVFSException& e) {
    return "ERR " + std::to_string(e.ErrorCode);
  }
}

TEST(SqlDateFunctions, Values) {
  // The settings are shared with other tests, so they are reset first; the expected texts depend
  // on the default date and time formats.
  FormatSettings() = TFormatSettings{};
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"TODATE('21.10.2015', 'DD.MM.YYYY')", "DATE 2015-10-21"},
      {"TODATE('13:45', 'HH24:NN')", "TIME 13:45:00"},
      {"TODATE('2015-10-21 00:00', 'YYYY-MM-DD HH24:NN')", "DATE 2015-10-21"},
      {"TODATE('2015-10-21 17:05', 'YYYY-MM-DD HH24:NN')", "DATETIME 2015-10-21 17:05:00"},
      {"TOSTRING(TIMESTAMP '2015-10-21 17:05:00', 'HH:NN AMPM')", "STRING 05:05 PM"},
      {"TOSTRING(DATE '2015-10-21' FROM 'DY')", "STRING 294"},
      {"EXTRACT(YEAR FROM DATE '2015-10-21')", "WORD 2015"},
      {"EXTRACT(HOUR FROM TIMESTAMP '2015-10-21 17:05:00')", "WORD 17"},
      {"EXTRACT(MINUTE FROM TIMESTAMP '2015-10-21 17:05:00')", "WORD 5"},
      {"TOSTRING(TODATE('1.2.2003', 'D.M.YYYY'), 'YYYY/MM/DD')", "STRING 2003/02/01"},
  };
  // The result type of TODATE follows the mask and the value: with a date and time mask, 00:00
  // still gives a DATE, while 17:05 gives a DATETIME.
  for (const auto& [text, expected] : cases) EXPECT_EQ(value_of(text), expected) << text;
  EXPECT_EQ(value_of("EXTRACT(WEEK FROM DATE '2015-10-21')"), "ERR 20278");
  EXPECT_EQ(value_of("EXTRACT(ZONE FROM DATE '2015-10-21')"), "ERR 20279");
  // A reserved word in the place of the part is refused with the same code as an unknown name,
  // whereas WEEK has a code of its own.
  EXPECT_EQ(value_of("EXTRACT(SELECT FROM DATE '2015-10-21')"), "ERR 20279");
  EXPECT_EQ(value_of("TODATE('1', 2)"), "ERR 30109");
  EXPECT_EQ(value_of("TOSTRING(1 'x')"), "ERR 30095");
  // The clock functions give today's values of their types.
  auto type = [](const char* text) {
    TVFSLexer lx(ansi_to_wide(text), true, nullptr);
    lx.NextCommand();
    TVFSSQLExpression e;
    e.ParseValueExpression(nullptr, lx);
    // The pair holds the type announced by the parsed expression and the type of the value it
    // really yields; the two come from different enumerations and must agree in meaning.
    return std::make_pair(static_cast<int>(e.GetDataType()), static_cast<int>(e.GetValue(true)->DataType()));
  };
  EXPECT_EQ(type("SYSDATE"), std::make_pair(int{aft::DateTime}, int{bft::DateTime}));
  EXPECT_EQ(type("CURRENT_DATE"), std::make_pair(int{aft::Date}, int{bft::Date}));
  EXPECT_EQ(type("CURRENT_TIME"), std::make_pair(int{aft::Time}, int{bft::Time}));
  EXPECT_EQ(type("TOSTRING(NOW, 'YYYY')").first, int{aft::String});
}

TEST(SqlDateFunctions, TodayComesFromTheProcessClock) {
  core::ScopedManualClock clock;
  // Midday UTC, so that any usual time zone is on the same date.
  clock->advance(12 * 3600 * 1000);
  EXPECT_EQ(value_of("TOSTRING(CURRENT_DATE, 'YYYY-MM-DD')"), "STRING 2026-01-01");
  clock->advance(24 * 3600 * 1000);
  EXPECT_EQ(value_of("TOSTRING(SYSDATE, 'YYYY-MM-DD')"), "STRING 2026-01-02");
}

}  // namespace datetime_test
}  // namespace nelvo::sql
