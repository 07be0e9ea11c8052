/*
 * Converts values between base types, turns numbers and dates into text, and compares two raw
 * value buffers. A conversion runs in three steps: read_source loads the raw bytes into a Source,
 * convert fills a Result for the target type, and ConvertValueBuffer copies that into a new
 * buffer. Inside these steps a failure is thrown as ConvertFailed or NoConversion, which
 * ConvertValueBuffer turns into the errors 30051 and 30052. A comparison first settles NULLs, then
 * brings both sides to the type GetPromotedType gives, and compares them in compare_same.
 */
#include "sqlbase/convert.h"

#include <array>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "sqlbase/excepts.h"
#include "sqlbase/memory.h"

namespace nelvo::sql {

// --- promotion ---------------------------------------------------------------

namespace {
// Rows: left type 1..24, columns: right type 1..24; 0 where they cannot meet.
constexpr std::uint8_t kPromotion[24][24] = {
    {1, 2, 3, 4, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 2, 1, 1, 0, 0},
    {2, 2, 2, 4, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 0, 2, 2, 2, 2, 0, 0},
    {3, 2, 3, 4, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 0, 3, 4, 3, 3, 0, 0},
    {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 0, 4, 4, 4, 4, 0, 0},
    {1, 2, 3, 4, 5, 6, 7, 8, 6, 10, 11, 12, 13, 14, 15, 16, 17, 0, 0, 0, 5, 22, 0, 0},
    {1, 2, 3, 4, 6, 6, 7, 8, 6, 10, 11, 12, 13, 14, 15, 16, 17, 0, 0, 0, 6, 22, 0, 0},
    {1, 2, 3, 4, 7, 7, 7, 8, 7, 7, 8, 12, 13, 14, 15, 16, 17, 0, 0, 0, 7, 22, 0, 0},
    {1, 2, 3, 4, 8, 8, 8, 8, 8, 8, 8, 12, 13, 14, 15, 16, 17, 0, 0, 0, 8, 22, 0, 0},
    {1, 2, 3, 4, 6, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 0, 0, 0, 9, 22, 0, 0},
    {1, 2, 3, 4, 7, 7, 7, 8, 10, 10, 11, 12, 13, 14, 15, 16, 17, 0, 0, 0, 10, 22, 0, 0},
    {1, 2, 3, 4, 8, 8, 8, 8, 11, 11, 11, 12, 13, 14, 15, 16, 17, 0, 0, 0, 11, 22, 0, 0},
    {1, 2, 3, 4, 12, 12, 12, 12, 12, 12, 12, 12, 13, 14, 15, 16, 17, 0, 0, 0, 12, 22, 0, 0},
    {1, 2, 3, 4, 13, 13, 13, 13, 13, 13, 13, 13, 13, 14, 15, 16, 17, 0, 0, 0, 13, 22, 0, 0},
    {1, 2, 3, 4, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 15, 16, 17, 0, 0, 0, 14, 22, 0, 0},
    {1, 2, 3, 4, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 17, 17, 0, 0, 0, 0, 0, 0, 0},
    {1, 2, 3, 4, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 17, 16, 17, 0, 0, 0, 0, 0, 0, 0},
    {1, 2, 3, 4, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0},
    {2, 2, 4, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0},
    {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0, 0, 0, 0, 0, 0, 21, 0, 0, 0},
    {1, 2, 3, 4, 22, 22, 22, 22, 22, 22, 22, 12, 13, 14, 0, 0, 0, 0, 0, 0, 0, 22, 0, 0},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};
}  // namespace

// A type outside 1 to 24 gives 0, the same answer as a pair that cannot meet. In a comparison a
// text against a date or time type takes the date or time type, so the text is parsed and not the
// date printed; elsewhere the table decides.
TVFSBaseFieldType GetPromotedType(TVFSBaseFieldType left, TVFSBaseFieldType right, bool for_comparison) {
  if (left < 1 || left > 24 || right < 1 || right > 24) return 0;
  if (for_comparison) {
    if (IsStringBaseType(left) && IsDateTimeBaseType(right)) return right;
    if (IsDateTimeBaseType(left) && IsStringBaseType(right)) return left;
  }
  return kPromotion[left - 1][right - 1];
}

// When the promoted base type is that of one operand, its own advanced type is kept, left first; a
// third base type goes through BaseToAdvancedType.
TVFSAdvancedFieldType GetPromotedAdvancedType(TVFSAdvancedFieldType left, TVFSAdvancedFieldType right,
                                              bool for_comparison) {
  const TVFSBaseFieldType lb = AdvancedToBaseType(left);
  const TVFSBaseFieldType rb = AdvancedToBaseType(right);
  const TVFSBaseFieldType p = GetPromotedType(lb, rb, for_comparison);
  if (p == lb) return left;
  if (p == rb) return right;
  return BaseToAdvancedType(p);
}

// --- texts of numbers and dates ------------------------------------------------

ByteString DateToStr(TDateTime x) {
  int y, m, d;
  DecodeDate(x, y, m, d);
  const char s = FormatSettings().DateSeparator;
  // The year is padded to four digits, the month and day to two. locale_date reads the same order
  // and separator back.
  return fmt::format("{:04d}{}{:02d}{}{:02d}", y, s, m, s, d);
}

ByteString TimeToStr(TDateTime x) {
  int h, n, s, ms;
  DecodeTime(x, h, n, s, ms);
  const char t = FormatSettings().TimeSeparator;
  // Milliseconds are decoded but not printed, so a time loses them on its way through text.
  return fmt::format("{:02d}{}{:02d}{}{:02d}", h, t, n, t, s);
}

ByteString DateTimeToStr(TDateTime x) {
  // Midnight shows as the date alone.
  if (TimeToTimeNumber(x) == 0) return DateToStr(x);
  return DateToStr(x) + " " + TimeToStr(x);
}

// precision counts significant digits, and %G drops trailing zeros. The '.' is exchanged last,
// after the exponent has been shortened.
ByteString FloatToStr(long double v, int precision) {
  if (std::isnan(v)) return "NAN";
  if (std::isinf(v)) return v > 0 ? "INF" : "-INF";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*LG", precision, v);
  ByteString s = buf;
  // "1.5E+20" -> "1.5E20", "1E-05" -> "1E-5".
  if (auto e = s.find('E'); e != ByteString::npos) {
    ByteString mant = s.substr(0, e);
    std::string_view exp = std::string_view(s).substr(e + 1);
    bool neg = !exp.empty() && exp[0] == '-';
    if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) exp.remove_prefix(1);
    while (exp.size() > 1 && exp[0] == '0') exp.remove_prefix(1);
    s = mant + "E" + (neg ? "-" : "") + ByteString(exp);
  }
  for (auto& c : s)
    if (c == '.') c = FormatSettings().DecimalSeparator;
  return s;
}

ByteString CurrToStr(double amount) {
  // Working on whole ten-thousandths keeps binary fractions out of the digits. -1234.5 becomes
  // -12345000 units, then 1234 and 5000, and prints as "-1234.5" once the trailing zeros are gone.
  const long double scaled = std::nearbyint(static_cast<long double>(amount) * 10000.0L);
  const long long units = static_cast<long long>(scaled);
  const bool neg = units < 0;
  // Negating as unsigned also works for the smallest long long, whose positive value does not fit
  // the signed type.
  const unsigned long long a = neg ? 0ULL - static_cast<unsigned long long>(units) : static_cast<unsigned long long>(units);
  ByteString s = std::to_string(a / 10000);
  unsigned long long frac = a % 10000;
  if (frac) {
    // The padding to four digits keeps the decimals in their place: 1.05 leaves 500, written as
    // 0500 and cut to 05.
    ByteString f = fmt::format("{:04d}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    s += FormatSettings().DecimalSeparator + f;
  }
  return neg ? "-" + s : s;
}

// --- fixed date forms --------------------------------------------------------

namespace {
// Reads a digit group of n at pos (0-based); pos moves past the digits and
// one more character.
bool read_group(std::u16string_view t, std::size_t& pos, int n, int& value) {
  int digits = 0;
  value = 0;
  while (pos < t.size() && t[pos] >= u'0' && t[pos] <= u'9') {
    // Digits after the ninth are counted but not added, so a long run cannot overflow value; it
    // still fails the length test below.
    if (digits < 9) value = value * 10 + (t[pos] - u'0');
    ++digits;
    ++pos;
  }
  // The character after the group is skipped whatever it is, so 2024-03-05 and 2024/03/05 both
  // pass.
  ++pos;
  return digits == n;
}
bool read_groups(std::u16string_view t, std::initializer_list<int> sizes, int* out) {
  std::size_t pos = 0;
  int i = 0;
  for (int n : sizes)
    if (!read_group(t, pos, n, out[i++])) return false;
  // After the last group pos stands one beyond the skipped character: a 10-character date ends at
  // 11. With a time behind it the date form fails, since 11 is below the length.
  return pos >= t.size();  // at most one character after the last group
}
}  // namespace

bool TryParseIsoDate(std::u16string_view text, TDateTime& out) {
  int v[3];
  return read_groups(text, {4, 2, 2}, v) && TryEncodeDate(v[0], v[1], v[2], out);
}

bool TryParseIsoTime(std::u16string_view text, TDateTime& out) {
  int v[3];
  return read_groups(text, {2, 2, 2}, v) && TryEncodeTime(v[0], v[1], v[2], 0, out);
}

bool TryParseIsoDateTime(std::u16string_view text, TDateTime& out) {
  int v[6];
  TDateTime d, t;
  if (!read_groups(text, {4, 2, 2, 2, 2, 2}, v)) return false;
  if (!TryEncodeDate(v[0], v[1], v[2], d) || !TryEncodeTime(v[3], v[4], v[5], 0, t)) return false;
  // out is written after both halves have been encoded, so a failure leaves it as it was.
  out = d + t;
  return true;
}

namespace {

struct ConvertFailed {};  // a conversion failure: 30051 at the top
struct NoConversion {};   // a pair without a conversion: 30052 at the top

// --- text parsing with the fixed format record ---------------------------------

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Accepts blanks around the number, one sign, and a $ or 0x prefix for hexadecimal. They are
// stripped by hand because std::from_chars takes no blanks, plus sign or prefix. A sign or prefix
// with nothing behind it fails.
std::int64_t str_to_int(std::string_view text, bool wide64) {
  std::string_view s = trim(text);
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (!s.empty() && s[0] == '$') {
    base = 16;
    s.remove_prefix(1);
  } else if (s.size() > 1 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty()) throw ConvertFailed{};
  unsigned long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || p != s.data() + s.size()) throw ConvertFailed{};
  const unsigned long long max_pos = wide64 ? static_cast<unsigned long long>(INT64_MAX) : INT32_MAX;
  if (base == 16) {
    // Hex texts give the bit pattern of the width.
    if (v > (wide64 ? UINT64_MAX : UINT32_MAX)) throw ConvertFailed{};
    // In 32 bits $FFFFFFFF comes out as -1, in 64 bits as 4294967295.
    std::int64_t r = wide64 ? static_cast<std::int64_t>(v) : static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
    return neg ? -r : r;
  }
  // Negative numbers reach one further than positive ones: -2147483648 passes in 32 bits and
  // 2147483648 fails. The subtraction below is unsigned, so the smallest value does not overflow.
  if (v > max_pos + (neg ? 1 : 0)) throw ConvertFailed{};
  return neg ? static_cast<std::int64_t>(0ULL - v) : static_cast<std::int64_t>(v);
}

long double str_to_float(std::string_view text, char separator) {
  std::string s(trim(text));
  if (s.empty()) throw ConvertFailed{};
  // The text is brought to the '.' that std::from_chars expects. A '.' is refused when the
  // separator is another character, so it cannot be taken for a decimal point.
  for (auto& c : s) {
    if (c == separator) c = '.';
    else if (c == '.' && separator != '.') throw ConvertFailed{};
  }
  std::string_view v = s;
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  long double out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // std::from_chars also reads words such as inf and nan, which are refused here; a rest behind
  // the number fails too.
  if (ec != std::errc() || p != v.data() + v.size() || std::isnan(out) || std::isinf(out)) throw ConvertFailed{};
  return out;
}

// The locale date, time and date-time texts of the fixed format record:
// y-m-d (1..4, 1..2, 1..2 digits) and h:n[:s[.z]].
bool parse_number(std::string_view& s, int max_digits, int& v) {
  int n = 0;
  v = 0;
  // Reading stops at max_digits, and a further digit stays in s for the caller's next test. A year
  // of 20240 thus leaves a 0 where locale_date wants the separator, and the date fails.
  while (!s.empty() && s[0] >= '0' && s[0] <= '9' && n < max_digits) {
    v = v * 10 + (s[0] - '0');
    s.remove_prefix(1);
    ++n;
  }
  return n > 0;
}
bool locale_date(std::string_view& s, TDateTime& out) {
  // s moves along with what is read, also when the date fails halfway, so a caller that tries
  // another form has to start from the text again.
  const char sep = FormatSettings().DateSeparator;
  int y, m, d;
  if (!parse_number(s, 4, y) || s.empty() || s[0] != sep) return false;
  s.remove_prefix(1);
  if (!parse_number(s, 2, m) || s.empty() || s[0] != sep) return false;
  s.remove_prefix(1);
  if (!parse_number(s, 2, d)) return false;
  return TryEncodeDate(y, m, d, out);
}
bool locale_time(std::string_view& s, TDateTime& out) {
  const char sep = FormatSettings().TimeSeparator;
  int h, n, sec = 0, ms = 0;
  if (!parse_number(s, 2, h) || s.empty() || s[0] != sep) return false;
  s.remove_prefix(1);
  if (!parse_number(s, 2, n)) return false;
  // Seconds are optional, and milliseconds can follow them alone. Their one to three digits are a
  // count of milliseconds, so .250 is 250.
  if (!s.empty() && s[0] == sep) {
    s.remove_prefix(1);
    if (!parse_number(s, 2, sec)) return false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      if (!parse_number(s, 3, ms)) return false;
    }
  }
  return TryEncodeTime(h, n, sec, ms, out);
}
TDateTime str_to_date(std::string_view text) {
  std::string_view s = trim(text);
  TDateTime d;
  // A rest after the date fails, so a text with a time behind its date is refused here.
  if (!locale_date(s, d) || !s.empty()) throw ConvertFailed{};
  return d;
}
TDateTime str_to_time(std::string_view text) {
  std::string_view s = trim(text);
  TDateTime t;
  if (!locale_time(s, t) || !s.empty()) throw ConvertFailed{};
  return t;
}
TDateTime str_to_datetime(std::string_view text) {
  std::string_view s = trim(text);
  TDateTime d = 0, t = 0;
  // Three shapes pass: a date, a time, or a date and then a time. With '-' between date parts,
  // 14:30 fails as a date at the ':', s is reset, and the time alone is returned with no days in
  // it.
  if (!locale_date(s, d)) {
    s = trim(text);
    if (!locale_time(s, t) || !s.empty()) throw ConvertFailed{};
    return t;
  }
  s = trim(s);
  if (!s.empty() && (!locale_time(s, t) || !s.empty())) throw ConvertFailed{};
  return d + t;
}

// --- the value in transit ----------------------------------------------------

enum class Kind { Ansi, Wide, Int, Float, Date, Time, DateTime, Logical, Currency };

struct Source {
  // kind tells which members hold the value: ansi or wide for texts, i for whole numbers and
  // LOGICAL, f for floats and CURRENCY, day and ms for the date and time kinds.
  Kind kind;
  TVFSBaseFieldType type;
  ByteString ansi;
  WideString wide;
  std::int64_t i = 0;
  long double f = 0;
  std::int32_t day = 0, ms = 0;
  bool memo = false;   // MEMO or WIDEMEMO: no fixed date forms, 32-bit LARGEINT
  bool iso = false;    // fixed date forms tried first
};

// Copying the bytes works at an unaligned address, which a direct read through a T pointer would
// not allow.
template <typename T>
T load(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
// EXTENDED is the x87 80-bit format: 10 bytes of the 16 a long double takes
// in memory on x86-64.
static_assert(LDBL_MANT_DIG == 64, "EXTENDED needs the x87 80-bit long double");
template <>
long double load<long double>(const void* p) {
  long double v = 0;
  std::memcpy(&v, p, 10);
  return v;
}

Source read_source(const void* src, std::int32_t size, TVFSBaseFieldType t) {
  Source s{};
  s.type = t;
  switch (t) {
    case bft::Char:
    case bft::String:
      s.kind = Kind::Ansi;
      s.ansi = static_cast<const char*>(src);
      // Set for CHAR and STRING alone, so UTF-16 texts and memos go straight to the
      // FormatSettings() forms.
      s.iso = true;
      break;
    case bft::WideChar:
    case bft::WideString:
      s.kind = Kind::Wide;
      s.wide = static_cast<const char16_t*>(src);
      break;
    case bft::Memo: {
      s.kind = Kind::Ansi;
      s.memo = true;
      const char* p = static_cast<const char*>(src);
      // A positive size limits the read, but the text still ends at the first zero within it.
      // Without a size the text must be zero-terminated.
      if (size > 0) s.ansi.assign(p, strnlen(p, static_cast<std::size_t>(size)));
      else s.ansi = p;
      break;
    }
    case bft::WideMemo: {
      s.kind = Kind::Wide;
      s.memo = true;
      const char16_t* p = static_cast<const char16_t*>(src);
      if (size > 0) {
        // size counts bytes, so half of it is the number of UTF-16 units that may be read.
        std::size_t n = 0, max = static_cast<std::size_t>(size) / 2;
        while (n < max && p[n]) ++n;
        s.wide.assign(p, n);
      } else {
        s.wide = p;
      }
      break;
    }
    case bft::ShortInt: s.kind = Kind::Int; s.i = load<std::int8_t>(src); break;
    case bft::SmallInt: s.kind = Kind::Int; s.i = load<std::int16_t>(src); break;
    case bft::Integer: s.kind = Kind::Int; s.i = load<std::int32_t>(src); break;
    case bft::LargeInt: s.kind = Kind::Int; s.i = load<std::int64_t>(src); break;
    case bft::Byte: s.kind = Kind::Int; s.i = load<std::uint8_t>(src); break;
    case bft::Word: s.kind = Kind::Int; s.i = load<std::uint16_t>(src); break;
    case bft::Cardinal: s.kind = Kind::Int; s.i = load<std::uint32_t>(src); break;
    case bft::Single: s.kind = Kind::Float; s.f = load<float>(src); break;
    case bft::Float: s.kind = Kind::Float; s.f = load<double>(src); break;
    case bft::Extended: s.kind = Kind::Float; s.f = load<long double>(src); break;
    case bft::Date: s.kind = Kind::Date; s.day = load<std::int32_t>(src); break;
    case bft::Time: s.kind = Kind::Time; s.ms = load<std::int32_t>(src); break;
    case bft::DateTime:
      s.kind = Kind::DateTime;
      // A DATETIME is two 32-bit numbers, the day and then the milliseconds; convert writes the
      // same layout.
      s.day = load<std::int32_t>(src);
      s.ms = load<std::int32_t>(static_cast<const char*>(src) + 4);
      break;
    // A nonzero value other than -1 is true as well; here it becomes 1.
    case bft::Logical: s.kind = Kind::Logical; s.i = load<std::int16_t>(src) != 0; break;
    case bft::Currency: s.kind = Kind::Currency; s.f = load<double>(src); break;
    // BLOB, BYTES and VARBYTES have no case above, so as sources they end in error 30052.
    default: throw NoConversion{};
  }
  return s;
}

// The value as it leaves: one of these is filled, then copied into a buffer.
struct Result {
  // Decides which member ConvertValueBuffer copies. It can differ from the target asked for,
  // because a BLOB target leaves as a text type.
  TVFSBaseFieldType type;
  ByteString ansi;
  WideString wide;
  // Ten bytes fit the longest fixed-size value, an EXTENDED; a DATETIME pair takes eight.
  unsigned char raw[10] = {};
};

template <typename T>
void put(Result& r, T v) {
  static_assert(sizeof(T) <= 10 || std::is_same_v<T, long double>);
  // A long double occupies 16 bytes in memory, of which the first 10 carry the value.
  std::memcpy(r.raw, &v, std::min<std::size_t>(sizeof v, 10));
}

// These tests rely on the numeric order of the base types: 5 to 11 whole numbers, 12 to 14 floats,
// and 1 to 4 texts in convert. A renumbering has to change them too.
bool is_int_type(TVFSBaseFieldType t) { return (t >= 5 && t <= 11); }
bool is_float_type(TVFSBaseFieldType t) { return t >= 12 && t <= 14; }

// The cast to the target's width brings back an unsigned pattern: the text $FFFFFFFF arrives as -1
// and is stored in a CARDINAL as 4294967295.
void put_int(Result& r, std::int64_t v) {
  switch (r.type) {
    case bft::ShortInt: put(r, static_cast<std::int8_t>(v)); break;
    case bft::SmallInt: put(r, static_cast<std::int16_t>(v)); break;
    case bft::Integer: put(r, static_cast<std::int32_t>(v)); break;
    case bft::LargeInt: put(r, v); break;
    case bft::Byte: put(r, static_cast<std::uint8_t>(v)); break;
    case bft::Word: put(r, static_cast<std::uint16_t>(v)); break;
    case bft::Cardinal: put(r, static_cast<std::uint32_t>(v)); break;
    default: throw NoConversion{};
  }
}

void put_float(Result& r, long double v) {
  switch (r.type) {
    case bft::Single: put(r, static_cast<float>(v)); break;
    case bft::Float: put(r, static_cast<double>(v)); break;
    case bft::Extended: put(r, v); break;
    case bft::Currency: put(r, static_cast<double>(v)); break;
    default: throw NoConversion{};
  }
}

std::int64_t trunc_to_int(long double v) {
  const long double t = std::trunc(v);
  // Written so that NaN fails as well, since comparisons with it are false. The upper bound is
  // excluded because 2^63 does not fit, and the cast is undefined outside the range.
  if (!(t >= -9223372036854775808.0L && t < 9223372036854775808.0L)) throw ConvertFailed{};
  return static_cast<std::int64_t>(t);
}

std::int32_t to_int32(long double v) {
  const std::int64_t i = trunc_to_int(v);
  if (i < INT32_MIN || i > INT32_MAX) throw ConvertFailed{};
  return static_cast<std::int32_t>(i);
}

void put_text(Result& r, const ByteString& ansi) {
  if (r.type == bft::Char || r.type == bft::String) r.ansi = ansi;
  else if (r.type == bft::WideChar || r.type == bft::WideString) r.wide = ansi_to_wide(ansi);
  else throw NoConversion{};
}

Result convert(const Source& s, TVFSBaseFieldType target) {
  Result r{};
  r.type = target;
  const bool to_text = target >= 1 && target <= 4;
  // Refused for every kind of source. BLOB is let through, but just the text branch has a
  // conversion to it.
  if (target == bft::Memo || target == bft::WideMemo || target == bft::Bytes || target == bft::VarBytes ||
      target < 1 || target > 24)
    throw NoConversion{};

  switch (s.kind) {
    case Kind::Ansi:
    case Kind::Wide: {
      const bool wide = s.kind == Kind::Wide;
      if (to_text) {
        if (target == bft::Char || target == bft::String) r.ansi = wide ? wide_to_ansi(s.wide) : s.ansi;
        else r.wide = wide ? s.wide : ansi_to_wide(s.ansi);
        return r;
      }
      if (target == bft::Blob) {
        // ANSI text and MEMO as STRING, UTF-16 text as WIDESTRING.
        if (wide) r.wide = s.wide;
        else r.ansi = s.ansi;
        // Without this change of type the final copy would take raw and miss the text.
        r.type = wide ? bft::WideString : bft::String;
        return r;
      }
      // Every other target reads the text as ANSI (the digits and forms it
      // needs are all ASCII).
      const ByteString text = wide ? wide_to_ansi(s.wide) : s.ansi;
      if (is_int_type(target)) {
        // The text 3000000000 therefore converts to LARGEINT from a STRING but fails from a MEMO,
        // where the 32-bit limit holds.
        const bool wide64 = target == bft::LargeInt && !s.memo;
        put_int(r, str_to_int(text, wide64));
      } else if (is_float_type(target)) {
        // Float targets read '.' whatever the settings say, while CURRENCY below reads
        // DecimalSeparator.
        put_float(r, str_to_float(text, '.'));
      } else if (target == bft::Currency) {
        const long double v = str_to_float(text, FormatSettings().DecimalSeparator);
        // Rounds to four decimals: 1.23456 becomes 12346 units and then 1.2346.
        put(r, static_cast<double>(std::nearbyint(v * 10000.0L) / 10000.0L));
      } else if (target == bft::Logical) {
        // Just "1" and "true", in upper or lower case, count as true; another text gives false
        // without an error. True is stored as -1, with all 16 bits set.
        const ByteString up = AnsiUpperCase(text);
        put(r, static_cast<std::int16_t>(up == "1" || up == "TRUE" ? -1 : 0));
      } else if (target == bft::Date || target == bft::Time || target == bft::DateTime) {
        const WideString w = ansi_to_wide(text);
        TDateTime x = 0;
        bool done = false;
        // The fixed forms need full groups such as 2024-03-05. A shorter 2024-3-5 fails them and
        // gets its chance in the FormatSettings() forms below.
        if (s.iso && !s.memo) {
          if (target == bft::Time) done = TryParseIsoTime(w, x);
          else done = TryParseIsoDateTime(w, x) || TryParseIsoDate(w, x);
        }
        if (!done) {
          if (target == bft::Date) x = str_to_date(text);
          else if (target == bft::Time) x = str_to_time(text);
          else x = str_to_datetime(text);
        }
        // A DATE target drops the time that a fixed date-time text brought along.
        if (target == bft::Date) put(r, DateTimeToDateNumber(x));
        else if (target == bft::Time) put(r, TimeToTimeNumber(x));
        else {
          std::array<std::int32_t, 2> pair{};
          DateTimeToDateTimePair(x, pair[0], pair[1]);
          put(r, pair);
        }
      } else {
        throw NoConversion{};
      }
      return r;
    }
    case Kind::Int: {
      // A whole number is the day number for DATE and DATETIME and the milliseconds for TIME; the
      // DATETIME gets 0 milliseconds.
      if (to_text) put_text(r, std::to_string(s.i));
      else if (is_int_type(target)) put_int(r, s.i);
      else if (is_float_type(target) || target == bft::Currency) put_float(r, static_cast<long double>(s.i));
      else if (target == bft::Date || target == bft::Time) put(r, static_cast<std::int32_t>(s.i));
      else if (target == bft::DateTime) put(r, std::array<std::int32_t, 2>{static_cast<std::int32_t>(s.i), 0});
      else if (target == bft::Logical) put(r, static_cast<std::int16_t>(s.i != 0 ? -1 : 0));
      else throw NoConversion{};
      return r;
    }
    case Kind::Float: {
      // The digits follow the precision of the source: a SINGLE of 0.1 would show as
      // 0.100000001490116 with 15 digits and prints as 0.1 with 7. TIME takes the whole part as
      // milliseconds, wrapped at a day.
      if (to_text) put_text(r, FloatToStr(s.f, s.type == bft::Single ? 7 : s.type == bft::Extended ? 18 : 15));
      else if (is_int_type(target)) put_int(r, trunc_to_int(s.f));
      else if (is_float_type(target) || target == bft::Currency) put_float(r, s.f);
      else if (target == bft::Date) put(r, to_int32(s.f));
      else if (target == bft::Time) put(r, static_cast<std::int32_t>(trunc_to_int(s.f) % kMSecsPerDay));
      else if (target == bft::DateTime) {
        // The whole part is the day and the fraction the time: 2.75 gives day 2 and three quarters
        // of kMSecsPerDay.
        const std::int32_t d = to_int32(s.f);
        const long double frac = s.f - std::trunc(s.f);
        put(r, std::array<std::int32_t, 2>{d, static_cast<std::int32_t>(std::trunc(frac * kMSecsPerDay))});
      } else if (target == bft::Logical) put(r, static_cast<std::int16_t>(s.f != 0 ? -1 : 0));
      else throw NoConversion{};
      return r;
    }
    case Kind::Date: {
      // EmptyDateNumber stands for no date, so it becomes an empty text and LOGICAL false; number
      // targets get it as it is.
      if (to_text) put_text(r, s.day == EmptyDateNumber ? ByteString() : DateToStr(DateNumberToDateTime(s.day)));
      else if (is_int_type(target)) put_int(r, s.day);
      else if (is_float_type(target) || target == bft::Currency) put_float(r, s.day);
      else if (target == bft::Date) put(r, s.day);
      else if (target == bft::Time) put(r, static_cast<std::int32_t>(s.day % kMSecsPerDay));
      else if (target == bft::DateTime) put(r, std::array<std::int32_t, 2>{s.day, 0});
      else if (target == bft::Logical) put(r, static_cast<std::int16_t>(s.day != EmptyDateNumber ? -1 : 0));
      else throw NoConversion{};
      return r;
    }
    case Kind::Time: {
      // Zero milliseconds count as no time, so midnight becomes an empty text and LOGICAL false. A
      // DATETIME made from a time gets EmptyDateNumber as its day.
      if (to_text) put_text(r, s.ms == 0 ? ByteString() : TimeToStr(TimeNumberToTime(s.ms)));
      else if (is_int_type(target)) put_int(r, s.ms);
      else if (is_float_type(target) || target == bft::Currency) put_float(r, s.ms);
      else if (target == bft::Date || target == bft::Time) put(r, s.ms);
      else if (target == bft::DateTime) put(r, std::array<std::int32_t, 2>{EmptyDateNumber, s.ms});
      else if (target == bft::Logical) put(r, static_cast<std::int16_t>(s.ms != 0 ? -1 : 0));
      else throw NoConversion{};
      return r;
    }
    case Kind::DateTime: {
      // Both halves must be empty: midnight on a real day and a time without a day still count as
      // values.
      const bool empty = s.day == EmptyDateNumber && s.ms == 0;
      // An empty day counts as 0 here, so a time alone gives just its part of a day: noon is 0.5.
      // Whole-number targets take the day as stored.
      long double v = s.day == EmptyDateNumber ? 0 : s.day;
      if (s.ms != 0) v += static_cast<long double>(s.ms) / kMSecsPerDay;
      if (to_text) put_text(r, empty ? ByteString() : DateTimeToStr(DateTimePairToDateTime(s.day, s.ms)));
      else if (is_int_type(target)) put_int(r, s.day);
      else if (is_float_type(target)) put_float(r, v);
      else if (target == bft::Currency) put(r, static_cast<double>(std::nearbyint(v * 10000.0L) / 10000.0L));
      else if (target == bft::Date) put(r, s.day);
      else if (target == bft::Time) put(r, s.ms);
      else if (target == bft::DateTime) put(r, std::array<std::int32_t, 2>{s.day, s.ms});
      else if (target == bft::Logical) put(r, static_cast<std::int16_t>(!empty ? -1 : 0));
      else throw NoConversion{};
      return r;
    }
    case Kind::Logical: {
      // Numbers get 1 for true, not the stored -1. The text "True" is read back as true by the
      // text branch, which upper-cases it.
      if (to_text) put_text(r, s.i ? "True" : "False");
      else if (is_int_type(target)) put_int(r, s.i ? 1 : 0);
      else if (is_float_type(target)) put_float(r, s.i ? 1.0L : 0.0L);
      else if (target == bft::Logical) put(r, static_cast<std::int16_t>(s.i ? -1 : 0));
      else throw NoConversion{};
      return r;
    }
    case Kind::Currency: {
      // Whole-number targets cut the decimals off, so 2.75 gives 2 and -2.75 gives -2. CURRENCY
      // has no conversion to a date or time type.
      if (to_text) put_text(r, CurrToStr(static_cast<double>(s.f)));
      else if (is_int_type(target)) put_int(r, trunc_to_int(s.f));
      else if (is_float_type(target) || target == bft::Currency) put_float(r, s.f);
      else if (target == bft::Logical) put(r, static_cast<std::int16_t>(s.f != 0 ? -1 : 0));
      else throw NoConversion{};
      return r;
    }
  }
  throw NoConversion{};
}

}  // namespace

// The result is a new buffer that passes to the caller. result_size is cleared first, so it is 0
// when the conversion fails; a null source raises 30051.
void* ConvertValueBuffer(const void* source, std::int32_t source_size, TVFSBaseFieldType source_type,
                         std::int32_t& result_size, TVFSBaseFieldType target_type) {
  result_size = 0;
  Result r;
  try {
    if (!source) throw ConvertFailed{};
    // MEMO to an ANSI text keeps its bytes as they are.
    if (source_type == bft::Memo && (target_type == bft::Char || target_type == bft::String) && source_size > 0) {
      // The bytes are taken in full, zeros within them included, and one is added for the
      // terminator: 5 bytes give a result_size of 6. Without a size the MEMO goes through convert
      // and is read up to its zero.
      auto* out = static_cast<char*>(MemoryManager().GetMem(source_size + 1));
      std::memcpy(out, source, static_cast<std::size_t>(source_size));
      out[source_size] = 0;
      result_size = source_size + 1;
      return out;
    }
    r = convert(read_source(source, source_size, source_type), target_type);
  } catch (const ConvertFailed&) {
    RaiseFmt(30051, "Cannot cast from '%s' to '%s'", GetBaseTypeName(source_type), GetBaseTypeName(target_type));
  } catch (const NoConversion&) {
    RaiseFmt(30052, "Cannot cast from '%s' to '%s'", GetBaseTypeName(source_type), GetBaseTypeName(target_type));
  }
  void* buffer = nullptr;
  if (r.type == bft::Char || r.type == bft::String) CopyValueToNewBuffer(r.type, r.ansi.c_str(), buffer, result_size);
  else if (r.type == bft::WideChar || r.type == bft::WideString) CopyValueToNewBuffer(r.type, r.wide.c_str(), buffer, result_size);
  else CopyValueToNewBuffer(r.type, r.raw, buffer, result_size);
  return buffer;
}

// --- comparison --------------------------------------------------------------

namespace {
// Gives 1 when a is smaller, 2 when b is smaller and 0 otherwise.
template <typename T>
std::uint8_t order(T a, T b) {
  return a < b ? 1 : b < a ? 2 : 0;
}
std::uint8_t from_cmp(int c) { return c < 0 ? 1 : c > 0 ? 2 : 0; }

// A negative count means no limit, and a count beyond the text falls back to its length. With
// count 3, "Smith" and "Smi" both compare as "Smi" and come out equal.
std::int32_t limited(std::size_t len, std::int32_t count) {
  return count >= 0 && static_cast<std::size_t>(count) < len ? count : static_cast<std::int32_t>(len);
}

std::uint8_t compare_same(const void* l, const void* r, TVFSBaseFieldType t, std::int32_t count, bool ci) {
  switch (t) {
    case bft::Char:
    case bft::String:
    case bft::Bytes: {
      auto* a = static_cast<const char*>(l);
      auto* b = static_cast<const char*>(r);
      return from_cmp(CompareAnsiText(a, limited(std::strlen(a), count), b, limited(std::strlen(b), count), ci));
    }
    case bft::WideChar:
    case bft::WideString: {
      auto* a = static_cast<const char16_t*>(l);
      auto* b = static_cast<const char16_t*>(r);
      if (count < 0) return from_cmp(CompareWideText(a, -1, b, -1, ci));
      return from_cmp(CompareWideText(a, limited(WideLength(a), count), b, limited(WideLength(b), count), ci));
    }
    case bft::ShortInt: return order(load<std::int8_t>(l), load<std::int8_t>(r));
    case bft::SmallInt: return order(load<std::int16_t>(l), load<std::int16_t>(r));
    case bft::Integer:
    case bft::Date:
    case bft::Time: return order(load<std::int32_t>(l), load<std::int32_t>(r));
    case bft::LargeInt: return order(load<std::int64_t>(l), load<std::int64_t>(r));
    case bft::Byte: return order(load<std::uint8_t>(l), load<std::uint8_t>(r));
    case bft::Word: return order(load<std::uint16_t>(l), load<std::uint16_t>(r));
    case bft::Cardinal: return order(load<std::uint32_t>(l), load<std::uint32_t>(r));
    case bft::DateTime: {
      // The days decide first; the milliseconds matter just when the days are equal.
      const std::uint8_t d = order(load<std::int32_t>(l), load<std::int32_t>(r));
      if (d) return d;
      return order(load<std::int32_t>(static_cast<const char*>(l) + 4), load<std::int32_t>(static_cast<const char*>(r) + 4));
    }
    case bft::Single: return order(load<float>(l), load<float>(r));
    case bft::Float:
    case bft::Currency: return order(load<double>(l), load<double>(r));
    case bft::Extended: return order(load<long double>(l), load<long double>(r));
    // Compares truth, not bits, so 1 and -1 are equal and false comes before true.
    case bft::Logical: return order(load<std::int16_t>(l) != 0, load<std::int16_t>(r) != 0);
    default: RaiseFmt(30047, "Unknown DataType: '%s'", GetBaseTypeName(t));
  }
}

// A buffer made for one comparison, freed on every path out.
struct Temp {
  void* p = nullptr;
  ~Temp() {
    try {
      MemoryManager().FreeAndNillMem(p);
    } catch (...) {
    }
  }
};
}  // namespace

// Results: 0 equal, 1 left smaller, 2 left greater, 3 left NULL, 4 right NULL, 5 both NULL.
std::uint8_t CompareValueBuffers(const void* left, const void* right, TVFSBaseFieldType left_type,
                                 TVFSBaseFieldType right_type, bool left_null, bool right_null,
                                 std::int32_t char_count, bool case_insensitive) {
  // NULLs are settled before the types, so a NULL beside an incompatible type gives a code and no
  // error.
  if (left_null || right_null) return left_null && right_null ? 5 : left_null ? 3 : 4;
  TVFSBaseFieldType common = left_type;
  // These own the converted copies, so the left copy is freed also when converting the right side
  // raises.
  Temp lt, rt;
  // Two memos go this way even with equal types, because compare_same has no case for them and
  // needs a text type.
  if (left_type != right_type || left_type == bft::Memo || left_type == bft::WideMemo) {
    common = GetPromotedType(left_type, right_type, true);
    if (common == 0)
      RaiseFmt(30044, "Cannot compare Incompatible DataTypes: '%s' and '%s'", GetBaseTypeName(left_type),
               GetBaseTypeName(right_type));
    std::int32_t size = 0;
    // A side already in the common type is compared where it lies. A null pointer skips the
    // conversion and is reported as 30140 below.
    if (left && left_type != common) left = lt.p = ConvertValue(left, left_type, size, common);
    if (right && right_type != common) right = rt.p = ConvertValue(right, right_type, size, common);
  }
  if (!left || !right) Raise(30140, "Value is Null");
  return compare_same(left, right, common, char_count, case_insensitive);
}

// Makes a sort order of the codes: NULL comes before a value, and two NULLs are equal.
int CompareValueBuffersOrder(const void* left, const void* right, TVFSBaseFieldType left_type,
                             TVFSBaseFieldType right_type, bool left_null, bool right_null, std::int32_t char_count,
                             bool case_insensitive) {
  switch (CompareValueBuffers(left, right, left_type, right_type, left_null, right_null, char_count,
                              case_insensitive)) {
    case 1:
    case 3: return -1;
    case 2:
    case 4: return 1;
    default: return 0;
  }
}

}  // namespace nelvo::sql
