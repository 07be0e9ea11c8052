/*
 * Holds the table that links type names, advanced types, base types and field types, and the
 * conversions of values that go with it. Type lookups all go through find_row, so the order of the
 * table decides which of several matching rows is the answer. Dates pass through a day number in
 * which 0001-01-01 is 1, and times through milliseconds of the day. Narrow texts are compared by
 * widening them and handing them to the same ICU collators that the wide ones use.
 */
#include "sqlbase/types.h"

#include <array>
#include <cmath>
#include <cstring>
#include <mutex>

#include <unicode/uchar.h>
#include <unicode/ucol.h>

#include "core/bytes.h"
#include "sqlbase/excepts.h"
#include "sqlbase/memory.h"

namespace nelvo::sql {

// Columns are name, advanced type, base type and field type. Lookups take the first match, so the
// order of rows that share a value matters: base type 7 gives INTEGER and advanced type 7 because
// that row stands before AUTOINC, and advanced type 21 gives ftFloat because the ftBCD row comes
// second. Add an alias after the row that should stay the default.
const TSQLFieldType SQLFieldTypes[kSQLFieldTypeCount] = {
    {"CHAR", 1, 1, ftFixedChar},
    {"FIXEDCHAR", 1, 1, ftFixedChar},
    {"STRING", 2, 3, ftString},
    {"VARCHAR", 2, 3, ftString},
    {"VARCHAR2", 2, 3, ftString},
    {"WIDECHAR", 3, 2, ftWideString},
    {"FIXEDWIDECHAR", 3, 2, ftWideString},
    {"WIDESTRING", 4, 4, ftWideString},
    {"WIDEVARCHAR", 4, 4, ftWideString},
    {"SMALLINT", 6, 6, ftSmallint},
    {"SIGNEDINT16", 6, 6, ftSmallint},
    {"SHORTINT", 5, 5, ftSmallint},
    {"SIGNEDINT8", 5, 5, ftSmallint},
    {"INTEGER", 7, 7, ftInteger},
    {"SIGNEDINT32", 7, 7, ftInteger},
    {"LARGEINT", 8, 8, ftLargeint},
    {"INT64", 8, 8, ftLargeint},
    {"SIGNEDINT64", 8, 8, ftLargeint},
    {"WORD", 10, 10, ftWord},
    {"UNSIGNEDINT16", 10, 10, ftWord},
    {"BYTE", 9, 9, ftWord},
    {"UNSIGNEDINT8", 9, 9, ftWord},
    {"CARDINAL", 11, 11, ftLargeint},
    {"UNSIGNEDINT32", 11, 11, ftLargeint},
    {"AUTOINC", 12, 7, ftAutoInc},
    {"AUTOINCSHORTINT", 13, 5, ftAutoInc},
    {"AUTOINCSMALLINT", 14, 6, ftAutoInc},
    {"AUTOINCINTEGER", 15, 7, ftAutoInc},
    {"AUTOINCLARGEINT", 16, 8, ftLargeint},
    {"AUTOINCBYTE", 17, 9, ftAutoInc},
    {"AUTOINCWORD", 18, 10, ftAutoInc},
    {"AUTOINCCARDINAL", 19, 11, ftAutoInc},
    {"FLOAT", 21, 13, ftFloat},
    {"FLOAT", 21, 13, ftBCD},
    {"SINGLE", 20, 12, ftFloat},
    {"DOUBLE", 21, 13, ftFloat},
    {"EXTENDED", 22, 14, ftFloat},
    {"LOGICAL", 23, 21, ftBoolean},
    {"BOOLEAN", 23, 21, ftBoolean},
    {"BOOL", 23, 21, ftBoolean},
    {"BIT", 23, 21, ftBoolean},
    {"CURRENCY", 24, 22, ftCurrency},
    {"MONEY", 24, 22, ftCurrency},
    {"DATE", 25, 15, ftDate},
    {"TIME", 26, 16, ftTime},
    {"DATETIME", 27, 17, ftDateTime},
    {"TIMESTAMP", 28, 17, ftTimeStamp},
    {"BYTES", 29, 23, ftBytes},
    {"VARBYTES", 30, 24, ftVarBytes},
    {"BLOB", 31, 18, ftBlob},
    {"BLOB", 31, 18, ftParadoxOle},
    {"BLOB", 31, 18, ftTypedBinary},
    {"BLOB", 31, 18, ftDBaseOle},
    {"BLOB", 31, 18, ftOraBlob},
    {"BLOB", 31, 18, ftOraClob},
    {"GRAPHIC", 32, 18, ftGraphic},
    {"MEMO", 33, 19, ftMemo},
    {"CLOB", 33, 19, ftMemo},
    {"FORMATTEDMEMO", 34, 19, ftFmtMemo},
    {"WIDEMEMO", 35, 20, ftWideMemo},
    {"WIDECLOB", 35, 20, ftWideMemo},
    {"GUID", 36, 1, ftGuid},
};

namespace {
// A linear search for the first matching row. The pointer leads into the constant table, so it
// stays valid and is not freed; null means no match.
template <typename Pred>
const TSQLFieldType* find_row(Pred pred) {
  for (const auto& row : SQLFieldTypes)
    if (pred(row)) return &row;
  return nullptr;
}
}  // namespace

TVFSBaseFieldType AdvancedToBaseType(TVFSAdvancedFieldType t) {
  auto* r = find_row([&](const TSQLFieldType& x) { return x.Advanced == t; });
  return r ? r->Base : 0;
}

TVFSAdvancedFieldType BaseToAdvancedType(TVFSBaseFieldType t) {
  auto* r = find_row([&](const TSQLFieldType& x) { return x.Base == t; });
  return r ? r->Advanced : 0;
}

// The one lookup here that raises on an unknown type; the others answer 0, ftUnknown or "Unknown",
// which their callers must expect.
TVFSAdvancedFieldType FieldTypeToAdvancedType(TFieldType t) {
  auto* r = find_row([&](const TSQLFieldType& x) { return x.FieldType == t; });
  if (!r) RaiseFmt(30289, "Unknown DataType: '%s'", std::to_string(static_cast<int>(t)));
  return r->Advanced;
}

TFieldType AdvancedToFieldType(TVFSAdvancedFieldType t) {
  auto* r = find_row([&](const TSQLFieldType& x) { return x.Advanced == t; });
  return r ? r->FieldType : ftUnknown;
}

std::string GetAdvancedTypeName(TVFSAdvancedFieldType t) {
  auto* r = find_row([&](const TSQLFieldType& x) { return x.Advanced == t; });
  return r ? r->Name : "Unknown";
}

std::string GetBaseTypeName(TVFSBaseFieldType t) {
  auto* r = find_row([&](const TSQLFieldType& x) { return x.Base == t; });
  return r ? r->Name : "Unknown";
}

TVFSAdvancedFieldType AdvancedTypeByName(std::string_view name) {
  // The table's names are in upper case, so raising the input makes the match ignore case:
  // "varchar" finds VARCHAR and gives 2.
  const ByteString upper = AnsiUpperCase(name);
  auto* r = find_row([&](const TSQLFieldType& x) { return upper == x.Name; });
  return r ? r->Advanced : 0;
}

std::int32_t GetBaseTypeDataSize(TVFSBaseFieldType t) {
  switch (t) {
    case bft::ShortInt: case bft::Byte: return 1;
    case bft::SmallInt: case bft::Word: case bft::Logical: return 2;
    case bft::Integer: case bft::Cardinal: case bft::Single: case bft::Date: case bft::Time: return 4;
    case bft::LargeInt: case bft::Float: case bft::DateTime: case bft::Currency: return 8;
    case bft::Extended: case bft::Blob: case bft::Memo: case bft::WideMemo: return 10;
    // Types whose size depends on a declared length end here too, so -1 does not by itself mean an
    // unknown type; GetDataSize handles those lengths first.
    default: return -1;
  }
}

// For texts, size counts characters and room for the terminator is added: String of 20 takes 21
// bytes, WideString of 20 takes 42. Fixed-size types ignore size.
std::int32_t GetDataSize(TVFSBaseFieldType t, std::int32_t size) {
  switch (t) {
    case bft::Char: case bft::String: case bft::Bytes: case bft::VarBytes: return size + 1;
    case bft::WideChar: case bft::WideString: return (size + 1) * 2;
    default: break;
  }
  const std::int32_t fixed = GetBaseTypeDataSize(t);
  if (fixed < 0) RaiseFmt(30050, "Unknown DataType: '%s'", GetBaseTypeName(t));
  return fixed;
}

// Counts 16-bit units before the zero unit, so a surrogate pair counts as two. The text must be
// terminated.
std::size_t WideLength(const char16_t* s) {
  // A text inside a record or a key may start at an odd address: read by
  // bytes, never through the pointer's type.
  const auto* bytes = reinterpret_cast<const unsigned char*>(s);
  std::size_t n = 0;
  while (core::load_le<std::uint16_t>(bytes + 2 * n)) ++n;
  return n;
}

// The new buffer comes from the memory manager and belongs to the caller; what buffer held before
// is overwritten, not freed. Texts are measured up to and including their terminator, so value
// must not be null and a text must be terminated.
void CopyValueToNewBuffer(TVFSBaseFieldType t, const void* value, void*& buffer, std::int32_t& size) {
  buffer = nullptr;
  size = 0;
  if (t == bft::Char || t == bft::String) {
    size = static_cast<std::int32_t>(std::strlen(static_cast<const char*>(value)) + 1);
  } else if (t == bft::WideChar || t == bft::WideString) {
    size = static_cast<std::int32_t>((WideLength(static_cast<const char16_t*>(value)) + 1) * 2);
  } else {
    // Outside this range nothing is allocated: the caller gets a null buffer and size 0 rather
    // than the exception GetDataSize could raise.
    if (t < 1 || t > 24) return;
    size = GetDataSize(t, 0);
  }
  buffer = MemoryManager().GetMem(size);
  std::memcpy(buffer, value, static_cast<std::size_t>(size));
}

// --- dates -------------------------------------------------------------------

namespace {
// Days since 0001-01-01 (ordinal - 1) of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the very end, where it shifts no other month.
  y -= m <= 2;
  // Rounds down for negative years as well, which keeps yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The fraction gives the days before a month counted from March: 0 for March, 31 for April, 61
  // for May. For 1970-01-01 the year is 1969 and the month 10, so doy is 306, doe is 135080 and
  // the result 719162.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468 + 719162;  // 1970-01-01 is day 719162
}
// The inverse of days_from_civil: the same 400-year eras of 146097 days and years from March,
// undone step by step.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z -= 719162;
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing, or the last days of a cycle would spill into the next
  // year. For doe 146096 this gives 145999 / 365 = 399, where a plain division gives 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February go back to the calendar year they were moved out of.
  y += m <= 2;
}
bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
}  // namespace

// Day numbers start at 1 for 0001-01-01, one more than days_from_civil gives; TryEncodeDate and
// DecodeDate add and subtract that 1.
TDateTime DateNumberToDateTime(std::int32_t n) { return static_cast<double>(static_cast<std::int64_t>(n) - kDateDelta); }

std::int32_t DateTimeToDateNumber(TDateTime x) {
  return static_cast<std::int32_t>(static_cast<std::int64_t>(std::trunc(x)) + kDateDelta);
}

TDateTime TimeNumberToTime(std::int32_t ms) {
  const double v = static_cast<double>(ms) / kMSecsPerDay;
  // Whole days are dropped, so 36 hours of milliseconds give 0.5.
  return v - std::trunc(v);
}

// The fraction keeps the sign of x, so the result can be negative, and a fraction just below 1 can
// round up to a full day. DecodeTime deals with both.
std::int32_t TimeToTimeNumber(TDateTime x) {
  const double frac = x - std::trunc(x);
  return static_cast<std::int32_t>(std::nearbyint(frac * kMSecsPerDay));  // halves to even
}

TDateTime DateTimePairToDateTime(std::int32_t d, std::int32_t ms) {
  return DateNumberToDateTime(d) + TimeNumberToTime(ms);
}

void DateTimeToDateTimePair(TDateTime x, std::int32_t& d, std::int32_t& ms) {
  d = DateTimeToDateNumber(x);
  ms = TimeToTimeNumber(x);
}

// Accepts years 1 to 9999 and real calendar days only: 29 February passes for 2000 but not for
// 1900. On false, out is left untouched.
bool TryEncodeDate(int year, int month, int day, TDateTime& out) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
  const int dim = kDays[month - 1] + (month == 2 && leap(year) ? 1 : 0);
  if (day > dim) return false;
  out = static_cast<double>(days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) + 1 -
                            kDateDelta);
  return true;
}

bool TryEncodeTime(int hour, int minute, int second, int msec, TDateTime& out) {
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || msec < 0 || msec > 999)
    return false;
  // The sum stays below 86400000 and so fits an int. 12:30 gives 45000000 ms, or about 0.5208 of a
  // day.
  out = static_cast<double>(((hour * 60 + minute) * 60 + second) * 1000 + msec) / kMSecsPerDay;
  return true;
}

void DecodeDate(TDateTime x, int& year, int& month, int& day) {
  std::int64_t y;
  unsigned m, d;
  civil_from_days(static_cast<std::int64_t>(std::trunc(x)) + kDateDelta - 1, y, m, d);
  year = static_cast<int>(y);
  month = static_cast<int>(m);
  day = static_cast<int>(d);
}

void DecodeTime(TDateTime x, int& hour, int& minute, int& second, int& msec) {
  std::int32_t ms = TimeToTimeNumber(x);
  // For a negative date-time the size of the fraction is the time of day: -1.25 decodes to 06:00.
  if (ms < 0) ms = -ms;
  // A fraction that rounded up to a whole day would decode as hour 24; it becomes 23:59:59.999
  // instead.
  if (ms >= kMSecsPerDay) ms = kMSecsPerDay - 1;
  hour = ms / 3600000;
  minute = ms / 60000 % 60;
  second = ms / 1000 % 60;
  msec = ms % 1000;
}

// One set for the whole process, built on first use. A change made through the reference is seen
// by every caller, and no lock is taken here.
TFormatSettings& FormatSettings() {
  static TFormatSettings settings;
  return settings;
}

// --- wide-character services -------------------------------------------------

namespace {
struct Collators {
  UCollator* exact = nullptr;
  UCollator* caseless = nullptr;
  Collators() {
    UErrorCode status = U_ZERO_ERROR;
    exact = ucol_open("", &status);  // the root locale
    // ICU calls return at once when status already holds a failure, so the second open needs a
    // fresh one.
    status = U_ZERO_ERROR;
    caseless = ucol_open("", &status);
    // Secondary strength leaves out case differences but keeps accents: "a" equals "A", while "e"
    // and "é" still differ.
    if (caseless) ucol_setStrength(caseless, UCOL_SECONDARY);
  }
  ~Collators() {
    if (exact) ucol_close(exact);
    if (caseless) ucol_close(caseless);
  }
};
const Collators& collators() {
  // Opened once, on first use, and shared by every later comparison, since opening a collator is
  // costly.
  static const Collators c;
  return c;
}
}  // namespace

// Orders by the root locale's collation, not by code units, and answers -1, 0 or 1. Lengths count
// 16-bit units.
int CompareWideText(const char16_t* a, std::int32_t a_len, const char16_t* b, std::int32_t b_len,
                    bool case_insensitive) {
  const auto& c = collators();
  UCollator* coll = case_insensitive ? c.caseless : c.exact;
  // -1 lengths go to ICU as they are: it reads NUL-terminated texts itself.
  switch (ucol_strcoll(coll, reinterpret_cast<const UChar*>(a), a_len, reinterpret_cast<const UChar*>(b), b_len)) {
    case UCOL_LESS: return -1;
    case UCOL_GREATER: return 1;
    default: return 0;
  }
}

// A negative length means the text is NUL-terminated and is measured here; the byte comparison and
// the stack buffers below need real lengths.
int CompareAnsiText(const char* a, std::int32_t a_len, const char* b, std::int32_t b_len, bool case_insensitive) {
  if (a_len < 0) a_len = static_cast<std::int32_t>(std::strlen(a));
  if (b_len < 0) b_len = static_cast<std::int32_t>(std::strlen(b));
  // The same texts always collate equal; short ones are widened on the
  // stack (one character per byte, as ansi_to_wide), not on the heap: key
  // compares of an index search run this many times per probe.
  if (a_len == b_len && std::memcmp(a, b, static_cast<std::size_t>(a_len)) == 0) return 0;
  constexpr std::int32_t kStackChars = 128;
  if (a_len <= kStackChars && b_len <= kStackChars) {
    char16_t wa[kStackChars], wb[kStackChars];
    auto widen = [](const char* in, std::int32_t n, char16_t* out) {
      for (std::int32_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(in[i]);
        // Only 0x80 to 0x9F differ between Windows-1252 and the first 256 Unicode characters, so
        // the table serves those and other bytes keep their value: 0xE9 becomes U+00E9.
        out[i] = c >= 0x80 && c < 0xA0 ? text_detail::kCp1252High[c - 0x80] : static_cast<char16_t>(c);
      }
    };
    widen(a, a_len, wa);
    widen(b, b_len, wb);
    return CompareWideText(wa, a_len, wb, b_len, case_insensitive);
  }
  const WideString wa = ansi_to_wide(std::string_view(a, static_cast<std::size_t>(a_len)));
  const WideString wb = ansi_to_wide(std::string_view(b, static_cast<std::size_t>(b_len)));
  return CompareWideText(wa.c_str(), static_cast<std::int32_t>(wa.size()), wb.c_str(),
                         static_cast<std::int32_t>(wb.size()), case_insensitive);
}

// Maps unit by unit, so the length never changes and "ß" stays as it is rather than becoming "SS".
// Halves of surrogate pairs are left alone, as neither is a character by itself.
WideString UpperCaseWideText(const WideString& s) {
  WideString out = s;
  for (auto& c : out)
    if (c < 0xD800 || c > 0xDFFF) c = static_cast<char16_t>(u_toupper(c));
  return out;
}

WideString LowerCaseWideText(const WideString& s) {
  WideString out = s;
  for (auto& c : out)
    if (c < 0xD800 || c > 0xDFFF) c = static_cast<char16_t>(u_tolower(c));
  return out;
}

// Gives the same answer as comparing two AnsiUpperCase results, but without building the strings.
// This holds because AnsiUpperCase treats each byte alone and keeps the length, which also lets
// different lengths fail at once.
bool SameAnsiUpperCase(std::string_view a, std::string_view b) {
  // Each byte's upper case, as AnsiUpperCase gives it for that byte alone.
  static const auto upper = [] {
    std::array<unsigned char, 256> t{};
    for (int c = 0; c < 256; ++c) {
      const char ch = static_cast<char>(c);
      t[static_cast<std::size_t>(c)] = static_cast<unsigned char>(AnsiUpperCase(std::string_view(&ch, 1))[0]);
    }
    return t;
  }();
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (upper[static_cast<unsigned char>(a[i])] != upper[static_cast<unsigned char>(b[i])]) return false;
  return true;
}

ByteString AnsiUpperCase(std::string_view s) {
  ByteString out(s);
  for (auto& ch : out) {
    // ASCII maps to itself in Windows-1252, and its only case pairs are
    // a-z: the common case without a decode per character.
    if (static_cast<unsigned char>(ch) < 0x80) {
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - ('a' - 'A'));
      continue;
    }
    const WideString w = ansi_to_wide(std::string_view(&ch, 1));
    const char16_t up = static_cast<char16_t>(u_toupper(w[0]));
    if (up == w[0]) continue;
    const ByteString back = wide_to_ansi(std::u16string_view(&up, 1));
    // The capital is taken only if it survives the way to Windows-1252 and back. 0xFF becomes
    // 0x9F, but 0xB5, the micro sign, has a Greek capital that the code page lacks, so the byte
    // stays.
    if (ansi_to_wide(back)[0] == up) ch = back[0];
  }
  return out;
}

}  // namespace nelvo::sql
