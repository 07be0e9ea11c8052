// Data types of both engines: the base field types (how a value is laid out),
// the advanced field types (what SQL and table definitions name), the type
// table that ties them to the data-set field types, sizes, date and time
// numbers, and the wide-character services behind comparison and casing.
//
// The type table's row order is behaviour: every lookup takes the first
// matching row (base 7 reads back as INTEGER, not AUTOINC).
//
// Stateless: the type table and the casing tables are constant once made;
// any thread may call these.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/types.h"

namespace nelvo::sql {

using TVFSBaseFieldType = std::uint8_t;
using TVFSAdvancedFieldType = std::uint8_t;

namespace bft {
enum : TVFSBaseFieldType {
  None = 0, Char = 1, WideChar = 2, String = 3, WideString = 4, ShortInt = 5, SmallInt = 6, Integer = 7,
  LargeInt = 8, Byte = 9, Word = 10, Cardinal = 11, Single = 12, Float = 13, Extended = 14, Date = 15,
  Time = 16, DateTime = 17, Blob = 18, Memo = 19, WideMemo = 20, Logical = 21, Currency = 22, Bytes = 23,
  VarBytes = 24,
};
}  // namespace bft

namespace aft {
enum : TVFSAdvancedFieldType {
  None = 0, Char = 1, String = 2, WideChar = 3, WideString = 4, ShortInt = 5, SmallInt = 6, Integer = 7,
  LargeInt = 8, Byte = 9, Word = 10, Cardinal = 11, AutoInc = 12, AutoIncShortInt = 13, AutoIncSmallInt = 14,
  AutoIncInteger = 15, AutoIncLargeInt = 16, AutoIncByte = 17, AutoIncWord = 18, AutoIncCardinal = 19,
  Single = 20, Float = 21, Extended = 22, Logical = 23, Currency = 24, Date = 25, Time = 26, DateTime = 27,
  TimeStamp = 28, Bytes = 29, VarBytes = 30, Blob = 31, Graphic = 32, Memo = 33, FormattedMemo = 34,
  WideMemo = 35, Guid = 36,
};
}  // namespace aft

// The data-set framework's field types (ordinals of its TFieldType).
enum TFieldType : std::uint8_t {
  ftUnknown, ftString, ftSmallint, ftInteger, ftWord, ftBoolean, ftFloat, ftCurrency, ftBCD, ftDate, ftTime,
  ftDateTime, ftBytes, ftVarBytes, ftAutoInc, ftBlob, ftMemo, ftGraphic, ftFmtMemo, ftParadoxOle, ftDBaseOle,
  ftTypedBinary, ftCursor, ftFixedChar, ftWideString, ftLargeint, ftADT, ftArray, ftReference, ftDataSet,
  ftOraBlob, ftOraClob, ftVariant, ftInterface, ftIDispatch, ftGuid, ftTimeStamp, ftFMTBcd, ftFixedWideChar,
  ftWideMemo,
};

struct TSQLFieldType {
  const char* Name;
  TVFSAdvancedFieldType Advanced;
  TVFSBaseFieldType Base;
  TFieldType FieldType;
};
inline constexpr int kSQLFieldTypeCount = 62;
// Rows 1..62 are entries 0..61.
extern const TSQLFieldType SQLFieldTypes[kSQLFieldTypeCount];

TVFSBaseFieldType AdvancedToBaseType(TVFSAdvancedFieldType t);
TVFSAdvancedFieldType BaseToAdvancedType(TVFSBaseFieldType t);
TVFSAdvancedFieldType FieldTypeToAdvancedType(TFieldType t);  // 30289 when no row has it
TFieldType AdvancedToFieldType(TVFSAdvancedFieldType t);
std::string GetAdvancedTypeName(TVFSAdvancedFieldType t);  // "Unknown" when none
std::string GetBaseTypeName(TVFSBaseFieldType t);
// The advanced type of a SQL type word (upper-cased), 0 when none.
TVFSAdvancedFieldType AdvancedTypeByName(std::string_view name);

inline bool IsStringBaseType(TVFSBaseFieldType t) { return t >= 1 && t <= 4; }
inline bool IsWideStringBaseType(TVFSBaseFieldType t) { return t == 2 || t == 4; }
inline bool IsNumericBaseType(TVFSBaseFieldType t) { return (t >= 5 && t <= 14) || t == 22; }
inline bool IsDateTimeBaseType(TVFSBaseFieldType t) { return t >= 15 && t <= 17; }
inline bool IsBlobBaseType(TVFSBaseFieldType t) { return t >= 18 && t <= 20; }
inline bool IsStringOrGuidAdvancedType(TVFSAdvancedFieldType t) { return (t >= 1 && t <= 4) || t == 36; }
inline bool IsWideStringAdvancedType(TVFSAdvancedFieldType t) { return t == 3 || t == 4; }
inline bool IsBytesAdvancedType(TVFSAdvancedFieldType t) { return t == 29 || t == 30; }
inline bool IsBlobAdvancedType(TVFSAdvancedFieldType t) { return t >= 31 && t <= 35; }
inline bool IsAutoincAdvancedType(TVFSAdvancedFieldType t) { return t >= 12 && t <= 19; }
inline bool IsSizedAdvancedType(TVFSAdvancedFieldType t) { return (t >= 1 && t <= 4) || t == 29 || t == 30; }
inline bool IsCastableAdvancedType(TVFSAdvancedFieldType t) { return (t >= 1 && t <= 28) || (t >= 33 && t <= 35); }

// Bytes of a value of base type t with length (characters or bytes) size;
// 30050 for a code outside 1..24.
std::int32_t GetDataSize(TVFSBaseFieldType t, std::int32_t size);
// Bytes of a value of type t when the size is fixed, -1 when it is not known.
std::int32_t GetBaseTypeDataSize(TVFSBaseFieldType t);

// A new buffer from the memory manager holding one value: for 1 and 3 value
// points at NUL-terminated ANSI text, for 2 and 4 at NUL-terminated UTF-16,
// else at GetDataSize(t, 0) bytes. buffer is nil and size 0 when t is outside
// the table.
void CopyValueToNewBuffer(TVFSBaseFieldType t, const void* value, void*& buffer, std::int32_t& size);

// Date and time numbers. The platform date-time counts days since
// 1899-12-30 with the time of day as the fraction; a day number is its whole
// days + 693594 (the proleptic Gregorian ordinal: 0001-01-01 is 1).
using TDateTime = double;
inline constexpr std::int32_t kDateDelta = 693594;
inline constexpr std::int32_t EmptyDateNumber = INT32_MIN;
inline constexpr std::int32_t kMSecsPerDay = 86400000;

TDateTime DateNumberToDateTime(std::int32_t n);
std::int32_t DateTimeToDateNumber(TDateTime x);
TDateTime TimeNumberToTime(std::int32_t ms);
std::int32_t TimeToTimeNumber(TDateTime x);
TDateTime DateTimePairToDateTime(std::int32_t d, std::int32_t ms);
void DateTimeToDateTimePair(TDateTime x, std::int32_t& d, std::int32_t& ms);

// The platform's date and time encoders: false for an impossible date/time.
bool TryEncodeDate(int year, int month, int day, TDateTime& out);
bool TryEncodeTime(int hour, int minute, int second, int msec, TDateTime& out);
void DecodeDate(TDateTime x, int& year, int& month, int& day);
void DecodeTime(TDateTime x, int& hour, int& minute, int& second, int& msec);

// The fixed format record that stands for the process's format settings:
// never the user's locale, so stored texts and conversions do not move with
// it. Tests may change it.
struct TFormatSettings {
  char DecimalSeparator = '.';
  char ThousandSeparator = ',';
  char DateSeparator = '-';
  char TimeSeparator = ':';
};
TFormatSettings& FormatSettings();

// Wide-character services. One ICU collator pinned to the root locale orders
// every text (stored indexes keep that order). count limits both texts to
// that many code units (-1: whole texts up to the NUL).
// Results: -1 less, 0 equal, 1 greater.
int CompareWideText(const char16_t* a, std::int32_t a_len, const char16_t* b, std::int32_t b_len,
                    bool case_insensitive);
// ANSI (Windows-1252) texts, decoded and compared the same way.
int CompareAnsiText(const char* a, std::int32_t a_len, const char* b, std::int32_t b_len, bool case_insensitive);
WideString UpperCaseWideText(const WideString& s);
WideString LowerCaseWideText(const WideString& s);
// Upper-casing of names: the ANSI upper-casing of Windows-1252.
ByteString AnsiUpperCase(std::string_view s);
// AnsiUpperCase(a) == AnsiUpperCase(b), without making either text: the
// upper-casing maps byte by byte.
bool SameAnsiUpperCase(std::string_view a, std::string_view b);

// Length of a NUL-terminated UTF-16 text.
std::size_t WideLength(const char16_t* s);

}  // namespace nelvo::sql
