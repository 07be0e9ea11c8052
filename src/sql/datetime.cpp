/*
 * Splits a mask into tokens once and then walks them for everything else: writing a date, reading
 * one, and telling the width and type of the result. Reading goes by position, with one cursor
 * that the tokens move forward. The expression node holds such a formatter for TODATE and TOSTRING
 * and serves the clock functions and EXTRACT without one. Its result lands in the node's own
 * value, which the next evaluation overwrites.
 */
#include "sql/datetime.h"

#include <cmath>
#include <ctime>

#include "core/clock.h"
#include "sqlbase/excepts.h"

namespace nelvo::sql {

// The index of a matching word is cast straight to TDateWord, so a word added or moved here must
// change in the enum and in kWidths as well.
const char* const DateFormatWords[kDateWords] = {"YYYY", "YY",  "YEAR", "Q",  "MONTH", "MON", "MM",   "M",    "RM",
                                                 "DDD",  "DD",  "DAY",  "DY", "DW",    "D",   "HH12", "HH24", "HH",
                                                 "H12",  "H24", "H",    "NN", "N",     "SS",  "S",    "AMPM"};

namespace {

using W = TDateWord;

// The width of each word's text, in word order.
constexpr std::int32_t kWidths[kDateWords] = {4, 2, 4, 1, 9, 3, 2, 2, 4, 3, 2, 12, 3,
                                              2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,  2};
const char* const kLongMonths[12] = {"January", "February", "March",     "April",   "May",      "June",
                                     "July",    "August",   "September", "October", "November", "December"};
const char* const kShortMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Sunday first, as the platform's day names.
const char* const kLongDays[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* const kShortDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kRoman[12] = {"I", "II", "III", "IV", "V", "VI", "VII", "VIII", "IX", "X", "XI", "XII"};

WideString two(int n) {
  WideString s = ansi_to_wide(std::to_string(n));
  if (s.size() < 2) s.insert(s.begin(), u'0');
  return s;
}
WideString plain(int n) { return ansi_to_wide(std::to_string(n)); }

char16_t upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

// The platform's text-to-integer conversion: an error for anything else.
int to_int(const WideString& text) {
  // Going through the variant makes bad digits raise the value core's own conversion error; a null
  // is refused before it gets that far.
  TVFSVariant v;
  v.SetAsWideString(text);
  if (v.IsNull()) RaiseFmt(30051, "Cannot cast from '%s' to '%s'", GetBaseTypeName(bft::WideString), GetBaseTypeName(bft::Integer));
  v.ConvertTo(bft::Integer);
  return v.GetAsInteger();
}

}  // namespace

// Scans from left to right, with pending marking the start of text that is in no token yet.
// YYYY-MM becomes the word YYYY, the literal "-" and the word MM.
TDateFormater::TDateFormater(const WideString& mask) {
  std::size_t pending = 0;
  char16_t quote = 0;
  auto literal = [&](std::size_t from, std::size_t to, bool even_empty) {
    if (to > from || even_empty) Tokens.push_back({TDateWord::Literal, mask.substr(from, to - from)});
  };
  std::size_t i = 0;
  while (i < mask.size()) {
    const char16_t c = mask[i];
    if (quote) {
      if (c == quote) {
        // Quoted text becomes a literal even when it is empty. A doubled quote closes one literal
        // and opens the next: 'a''b' gives the two literals a and b.
        literal(pending, i, true);
        quote = 0;
        pending = i + 1;
      }
      ++i;
      continue;
    }
    if (c == u'\'' || c == u'"') {
      literal(pending, i, false);
      quote = c;
      pending = i + 1;
      ++i;
      continue;
    }
    bool matched = false;
    // The longest candidate is tried first, five characters being the length of MONTH; the other
    // way round, M would win over MON and MONTH. MMM is read as MM and then M. Letters of plain
    // text match too, such as the S in an unquoted "Sun", so such text needs quotes in the mask.
    for (std::size_t len = std::min<std::size_t>(5, mask.size() - i); len >= 1 && !matched; --len) {
      WideString up;
      for (std::size_t k = 0; k < len; ++k) up.push_back(upper(mask[i + k]));
      for (std::size_t kind = 0; kind < kDateWords; ++kind) {
        if (up != ansi_to_wide(DateFormatWords[kind])) continue;
        literal(pending, i, false);
        Tokens.push_back({static_cast<TDateWord>(kind), mask.substr(i, len)});
        i += len;
        pending = i;
        matched = true;
        break;
      }
    }
    // An unmatched character stays pending and joins the literal that is cut when the next word or
    // quote begins.
    if (!matched) ++i;
  }
  // The tail is cut here, including text after a quote that was never closed.
  literal(pending, mask.size(), false);
}

WideString TDateFormater::Format(TDateTime value) const {
  // Years 1 to 9999: the range the date encoders know; beyond it the parts
  // would be garbage.
  if (!std::isfinite(value) || value < -693593.0 || value >= 2958466.0)
    RaiseFmt(30051, "Cannot cast from '%s' to '%s'", GetBaseTypeName(bft::DateTime), GetBaseTypeName(bft::String));
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, msec = 0;
  DecodeDate(value, year, month, day);
  DecodeTime(value, hour, minute, second, msec);
  // January 1 of the same year is the base for the day in the year: for February 1 the difference
  // is 31 and the result 32.
  TDateTime first = 0;
  TryEncodeDate(year, 1, 1, first);
  const int day_in_year = static_cast<int>(std::floor(value) - first) + 1;
  const std::int32_t ordinal = DateTimeToDateNumber(value);  // 0001-01-01 is 1
  // Ordinal 1 gives 1 and ordinal 7 gives 7. The added 7 keeps the remainder from going negative.
  const int weekday = ((ordinal - 1) % 7 + 7) % 7 + 1;         // Monday 1 .. Sunday 7
  // The day name tables start with Sunday, so 7 wraps to 0 while Monday stays 1.
  const int sunday_first = weekday % 7;                        // Sunday 0
  WideString out;
  for (const TDateFormatToken& t : Tokens) {
    switch (t.Kind) {
      case W::YYYY: case W::YEAR: { WideString y = plain(year); while (y.size() < 4) y.insert(y.begin(), u'0'); out += y; break; }
      case W::YY: out += two(year % 100); break;
      // For May this is (5 - 1) / 3 + 1 = 2, the second quarter.
      case W::Q: out += plain((month - 1) / 3 + 1); break;
      case W::MONTH: out += ansi_to_wide(kLongMonths[month - 1]); break;
      case W::MON: out += ansi_to_wide(kShortMonths[month - 1]); break;
      case W::MM: out += two(month); break;
      case W::M: out += plain(month); break;
      case W::RM: out += ansi_to_wide(kRoman[month - 1]); break;
      case W::DDD: out += ansi_to_wide(kShortDays[sunday_first]); break;
      case W::DD: out += two(day); break;
      case W::DAY: out += ansi_to_wide(kLongDays[sunday_first]); break;
      case W::DY: out += plain(day_in_year); break;
      case W::DW: out += plain(weekday); break;
      case W::D: out += plain(day); break;
      case W::HH12: case W::HH: out += two(hour % 12); break;
      case W::HH24: out += two(hour); break;
      case W::H12: case W::H: out += plain(hour % 12); break;
      case W::H24: out += plain(hour); break;
      case W::NN: out += two(minute); break;
      case W::N: out += plain(minute); break;
      case W::SS: out += two(second); break;
      case W::S: out += plain(second); break;
      case W::AMPM: out += hour >= 12 ? u"PM" : u"AM"; break;
      default: out += t.Text; break;
    }
  }
  return out;
}

// Tokens consume characters in mask order. Literals are stepped over by length and not compared,
// so YYYY-MM-DD also reads 2024/05/17. Text left after the last token is not looked at.
TDateTime TDateFormater::Parse(const WideString& text) const {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::size_t p = 0;
  auto take = [&](std::size_t n) {
    const WideString s = p < text.size() ? text.substr(p, n) : WideString();
    p = std::min(text.size(), p + n);
    return s;
  };
  auto skip = [&](std::size_t n) { p = std::min(text.size(), p + n); };
  // One or two characters: two when the second is a digit.
  auto one_or_two = [&] {
    // Just the second character is tested: "7/" takes one character and "12" takes two. Whether
    // the first is a digit is left to to_int.
    const bool two_digits = p + 1 < text.size() && text[p + 1] >= u'0' && text[p + 1] <= u'9';
    return to_int(take(two_digits ? 2 : 1));
  };
  for (const TDateFormatToken& t : Tokens) {
    switch (t.Kind) {
      case W::YYYY: case W::YEAR: year = to_int(take(4)); break;
      // Two-digit years split at 30: 29 becomes 2029 and 30 becomes 1930.
      case W::YY: { const int n = to_int(take(2)); year = n < 30 ? 2000 + n : 1900 + n; break; }
      // Gives the first month of the quarter, 3 becoming 3 * 2 + 1 = 7; a month number later in
      // the mask overwrites it.
      case W::Q: month = 3 * (to_int(take(1)) - 1) + 1; break;
      case W::MONTH: skip(5); break;
      case W::MON: skip(3); break;
      case W::MM: month = to_int(take(2)); break;
      case W::M: month = one_or_two(); break;
      case W::RM: skip(2); break;
      case W::DDD: skip(3); break;
      case W::DD: day = to_int(take(2)); break;
      case W::DAY: skip(3); break;
      case W::DY: case W::DW: skip(2); break;
      case W::D: day = one_or_two(); break;
      case W::HH12: case W::HH: case W::H24: hour = one_or_two(); break;
      case W::HH24: hour = to_int(take(2)); break;
      case W::H12: skip(3); break;
      case W::H: skip(1); break;
      case W::NN: minute = to_int(take(2)); break;
      case W::N: minute = one_or_two(); break;
      case W::SS: second = to_int(take(2)); break;
      case W::S: second = one_or_two(); break;
      // PM adds to the hour read so far, 03 becoming 15, so the hour word must stand before this
      // one in the mask: a later one would assign over the sum.
      case W::AMPM: {
        const WideString w = take(2);
        WideString up;
        for (char16_t c : w) up.push_back(upper(c));
        if (up == u"PM")
          hour += 12;
        else if (up != u"AM")
          RaiseFmt(30129, "AM/PM word expected, but '%s' found", wide_to_ansi(w));
        break;
      }
      default: skip(t.Text.size()); break;
    }
  }
  // One missing part drops the whole date to 1899-12-30, day zero of TDateTime, so a mask with
  // time words alone yields just the fraction of a day.
  if (year == 0 || month == 0 || day == 0) {
    year = 1899;
    month = 12;
    day = 30;
  }
  TDateTime date = 0, time = 0;
  // The range checks are left to the encoders, so a month 13 passes the tokens and is refused
  // here.
  if (!TryEncodeDate(year, month, day, date)) RaiseFmt(30051, "Invalid date: '%s'", wide_to_ansi(text));
  if (!TryEncodeTime(hour, minute, second, 0, time)) RaiseFmt(30051, "Invalid time: '%s'", wide_to_ansi(text));
  return date + time;
}

// The widths are fixed per word, so no value is needed: YYYY-MM-DD gives 4 + 1 + 2 + 1 + 2 = 10.
std::int32_t TDateFormater::GetWidth() const {
  std::int32_t w = 0;
  for (const TDateFormatToken& t : Tokens)
    w += t.Kind == W::Literal ? static_cast<std::int32_t>(t.Text.size()) : kWidths[static_cast<std::size_t>(t.Kind)];
  return w;
}

TVFSAdvancedFieldType TDateFormater::GetMaskType() const {
  bool date = false, time = false;
  for (const TDateFormatToken& t : Tokens) {
    // This relies on the enum's order, with D the last date word and AMPM the last time word.
    // Literal comes after both and sets neither flag, so a mask of plain text ends as DateTime.
    if (t.Kind <= W::D)
      date = true;
    else if (t.Kind <= W::AMPM)
      time = true;
  }
  if (time && !date) return aft::Time;
  if (date && !time) return aft::Date;
  return aft::DateTime;
}

TDateTime CurrentDateTime() {
  // The process clock, so that a test driving the clock drives the date too.
  const std::time_t now = static_cast<std::time_t>(core::clock().unix_ms() / 1000);
  std::tm local{};
  localtime_r(&now, &local);
  TDateTime date = 0, time = 0;
  TryEncodeDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, date);
  // tm_sec may be 60 in a leap second, which is no valid second for a time of day, so it is held
  // at 59.
  TryEncodeTime(local.tm_hour, local.tm_min, std::min(local.tm_sec, 59), 0, time);
  return date + time;
}

TVFSExprNodeDateFunction::TVFSExprNodeDateFunction(std::uint8_t op) : TVFSExprNode(op, false, true) {}

// This is the one constructor that makes a formatter, so TODATE and TOSTRING nodes must be built
// through it: evaluation and the result methods use Formater for them without a test.
TVFSExprNodeDateFunction::TVFSExprNodeDateFunction(std::uint8_t op, const WideString& mask, TVFSExprNode* operand)
    : TVFSExprNode(op, false, true, operand), Formater(std::make_unique<TDateFormater>(mask)) {}

TVFSExprNodeDateFunction::TVFSExprNodeDateFunction(TVFSExprNode* operand, std::uint8_t part)
    : TVFSExprNode(op::Extract, false, true, operand), DatePart(part) {}

TVFSVariant& TVFSExprNodeDateFunction::GetValue() {
  switch (Operator) {
    case op::SysDate: Value.SetAsDateTime(CurrentDateTime()); return Value;
    case op::CurrentDate: Value.SetAsDate(std::floor(CurrentDateTime())); return Value;
    case op::CurrentTime: {
      const TDateTime now = CurrentDateTime();
      Value.SetAsTime(now - std::floor(now));
      return Value;
    }
    case op::ToDate: {
      TVFSVariant& v = Operand(0)->GetValue();
      if (v.IsNull()) {
        Value.Clear(bft::DateTime);
        return Value;
      }
      // The conversion to text runs on a variant of its own, not on the operand's.
      TVFSVariant text;
      text.Assign(v, true);
      if (!text.IsString()) text.ConvertTo(bft::WideString);
      const WideString s = text.IsWideString() ? text.GetAsWideString() : ansi_to_wide(text.GetAsString());
      const TDateTime x = Formater->Parse(s);
      // The value decides the type: 0.25 is a time, 45000 a date and 45000.25 both. Zero has no
      // fraction and so counts as a date.
      if (std::floor(x) == 0 && x - std::floor(x) != 0)
        Value.SetAsTime(x);
      else if (x - std::floor(x) == 0)
        Value.SetAsDate(x);
      else
        Value.SetAsDateTime(x);
      return Value;
    }
    case op::ToString: {
      TVFSVariant& v = Operand(0)->GetValue();
      if (v.IsNull()) {
        Value.Clear(bft::String);
        return Value;
      }
      const WideString s = Formater->Format(v.GetAsDateTime());
      Value.Clear(bft::String);
      const ByteString ansi = wide_to_ansi(s);
      // An empty text is not stored, so the result stays in its cleared state.
      if (!ansi.empty()) Value.SetAsString(ansi);
      return Value;
    }
    case op::Extract: {
      TVFSVariant& v = Operand(0)->GetValue();
      if (v.IsNull()) {
        Value.Clear(bft::Word);
        return Value;
      }
      int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, msec = 0;
      // Parts 0 to 2 come from the date and 3 to 5 from the time. The half that is not decoded
      // stays zero, and the remainder by 6 keeps the index inside the array.
      if (DatePart <= 2)
        DecodeDate(v.GetAsDate(), year, month, day);
      else
        DecodeTime(v.GetAsTime(), hour, minute, second, msec);
      const int parts[6] = {year, month, day, hour, minute, second};
      Value.SetAsWord(static_cast<std::uint16_t>(parts[DatePart % 6]));
      return Value;
    }
    default: RaiseFmt(30130, "Unknown operator: '%s'", GetOperatorName(Operator));
  }
}

// The type is told without evaluating the operand, so TODATE answers from the words in its mask,
// whereas GetValue goes by the value it parsed.
TVFSAdvancedFieldType TVFSExprNodeDateFunction::GetResultType() {
  switch (Operator) {
    case op::SysDate: return aft::DateTime;
    case op::CurrentDate: return aft::Date;
    case op::CurrentTime: return aft::Time;
    case op::ToDate: return Formater->GetMaskType();
    case op::ToString: return aft::String;
    case op::Extract: return aft::Word;
    default: RaiseFmt(30287, "Unknown operator: '%s'", GetOperatorName(Operator));
  }
}

// Just the text result has a size, the widest text the width table allows for this mask; the
// others report 0.
std::int32_t TVFSExprNodeDateFunction::GetResultSize() {
  return Operator == op::ToString ? Formater->GetWidth() : 0;
}

}  // namespace nelvo::sql
