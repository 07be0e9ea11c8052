// Promotion, conversion and comparison of value buffers, and the typed value.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "sqlbase/convert.h"
#include "sqlbase/excepts.h"
#include "sqlbase/memory.h"
#include "sqlbase/variant.h"
#include "sql/error_support.h"

namespace nelvo::sql {
namespace {

using testing::error_code;

// The arithmetic promotion table as the type reference prints it (rows:
// left type, columns: right type 1..24, "-" none).
const char* const kArithmetic[24] = {
    "1 2 3 4 1 1 1 1 1 1 1 1 1 1 1 1 1 - 1 2 1 1 - -",
    "2 2 2 4 2 2 2 2 2 2 2 2 2 2 2 2 2 - 2 2 2 2 - -",
    "3 2 3 4 3 3 3 3 3 3 3 3 3 3 3 3 3 - 3 4 3 3 - -",
    "4 4 4 4 4 4 4 4 4 4 4 4 4 4 4 4 4 - 4 4 4 4 - -",
    "1 2 3 4 5 6 7 8 6 10 11 12 13 14 15 16 17 - - - 5 22 - -",
    "1 2 3 4 6 6 7 8 6 10 11 12 13 14 15 16 17 - - - 6 22 - -",
    "1 2 3 4 7 7 7 8 7 7 8 12 13 14 15 16 17 - - - 7 22 - -",
    "1 2 3 4 8 8 8 8 8 8 8 12 13 14 15 16 17 - - - 8 22 - -",
    "1 2 3 4 6 6 7 8 9 10 11 12 13 14 15 16 17 - - - 9 22 - -",
    "1 2 3 4 7 7 7 8 10 10 11 12 13 14 15 16 17 - - - 10 22 - -",
    "1 2 3 4 8 8 8 8 11 11 11 12 13 14 15 16 17 - - - 11 22 - -",
    "1 2 3 4 12 12 12 12 12 12 12 12 13 14 15 16 17 - - - 12 22 - -",
    "1 2 3 4 13 13 13 13 13 13 13 13 13 14 15 16 17 - - - 13 22 - -",
    "1 2 3 4 14 14 14 14 14 14 14 14 14 14 15 16 17 - - - 14 22 - -",
    "1 2 3 4 15 15 15 15 15 15 15 15 15 15 15 17 17 - - - - - - -",
    "1 2 3 4 16 16 16 16 16 16 16 16 16 16 17 16 17 - - - - - - -",
    "1 2 3 4 17 17 17 17 17 17 17 17 17 17 17 17 17 - - - - - - -",
    "- - - - - - - - - - - - - - - - - - - - - - - -",
    "1 2 3 4 - - - - - - - - - - - - - - 1 2 - - - -",
    "2 2 4 4 - - - - - - - - - - - - - - 2 2 - - - -",
    "1 2 3 4 5 6 7 8 9 10 11 12 13 14 - - - - - - 21 - - -",
    "1 2 3 4 22 22 22 22 22 22 22 12 13 14 - - - - - - - 22 - -",
    "- - - - - - - - - - - - - - - - - - - - - - - -",
    "- - - - - - - - - - - - - - - - - - - - - - - -",};

// Each cell is read as text and "-" becomes 0, the result for a pair with no common type. Every
// pair is tried with the third argument both false and true, so a change to the promotion code
// that touches one mode only still shows up here.
TEST(SqlValues, PromotionTablesInBothModes) {
  for (int l = 1; l <= 24; ++l) {
    std::istringstream row(kArithmetic[l - 1]);
    for (int r = 1; r <= 24; ++r) {
      std::string cell;
      row >> cell;
      const int want = cell == "-" ? 0 : std::stoi(cell);
      EXPECT_EQ(GetPromotedType(l, r, false), want) << l << "," << r;
      // With the third argument true, only pairs of a text type (1..4) and a type 15..17 leave the
      // table, and the non-text side wins. For l = 3, r = 15 the table says 3 but 15 is expected;
      // for l = 16, r = 4 the result is 16. Other pairs give the same result in both modes.
      const bool text_date = (l <= 4 && r >= 15 && r <= 17) || (r <= 4 && l >= 15 && l <= 17);
      EXPECT_EQ(GetPromotedType(l, r, true), text_date ? (l <= 4 ? r : l) : want) << l << "," << r;
    }
  }
  // Codes on either side of the range 1..24 must give 0 as well, like a pair without a promotion.
  EXPECT_EQ(GetPromotedType(0, 7, false), 0);
  EXPECT_EQ(GetPromotedType(7, 25, true), 0);
  EXPECT_EQ(GetPromotedType(3, 15, false), 3);
  EXPECT_EQ(GetPromotedType(3, 15, true), 15);
  EXPECT_EQ(GetPromotedType(7, 11, false), 8);
  // The table is not symmetric, so callers may not swap the operands: (10, 5) gives 7 while (5,
  // 10) gives 10.
  EXPECT_EQ(GetPromotedType(10, 5, false), 7);
  EXPECT_EQ(GetPromotedType(5, 10, false), 10);
  // The result keeps the left or right advanced type when it is theirs.
  EXPECT_EQ(GetPromotedAdvancedType(aft::AutoInc, aft::Integer, false), aft::AutoInc);
  // Here the result belongs to neither operand: Integer with Cardinal goes up to LargeInt.
  EXPECT_EQ(GetPromotedAdvancedType(aft::Integer, aft::Cardinal, false), aft::LargeInt);
}

// One conversion: source bytes of a type into a target, as text or bytes.
struct Converted {
  // Stays 0 when the conversion succeeds; after an exception it holds the error code and the bytes
  // stay empty.
  std::int32_t code = 0;
  ByteString bytes;
};
// The size of -1 stands for a source passed without an explicit length; the MEMO cases give one,
// since their data may contain zeros or end without one. An exception other than EVFSException is
// not caught and fails the whole test.
Converted convert(const void* src, std::uint8_t from, std::uint8_t to, std::int32_t size = -1) {
  Converted out;
  try {
    std::int32_t n = 0;
    void* p = ConvertValueBuffer(src, size, from, n, to);
    // The converted buffer belongs to the caller, so its n bytes are copied out before the buffer
    // goes back to the memory manager that allocated it.
    out.bytes.assign(static_cast<char*>(p), static_cast<std::size_t>(n));
    MemoryManager().FreeAndNillMem(p);
  } catch (const EVFSException& e) {
    out.code = e.ErrorCode;
  }
  return out;
}
// The expected bytes are the value's own memory image, so they follow the byte order of the
// machine running the test. A count n above sizeof(T) would read past v.
template <typename T>
ByteString raw(T v, std::size_t n = sizeof(T)) {
  return ByteString(reinterpret_cast<const char*>(&v), n);
}
// Converted narrow text counts its ending zero in the size, so "300" is expected as 4 bytes.
// Without the added zero the comparisons would fail on length.
ByteString text(const char* s) { return ByteString(s) + '\0'; }

TEST(SqlValues, ConversionFamilies) {
  // A DATETIME is two 32-bit numbers, the day and then the milliseconds of that day. 43200000 ms
  // is 12 hours, half a day, which is why the pair converts to the FLOAT 693595.5.
  const std::int32_t i300 = 300, zero = 0, empty_pair[2] = {EmptyDateNumber, 0}, pair[2] = {693595, 43200000};
  // The negative fraction tells truncation from rounding down: -1.7 must become -1, not -2, both
  // as INTEGER and as DATE.
  const double f = -1.7;
  const std::int16_t yes = -1;
  const double money = 2.5;
  // The conversions run while this array is being built; the loop below only checks results. Some
  // rows succeed with a changed value: INTEGER 300 to BYTE keeps the low byte, 300 - 256 = 44, and
  // "yes" becomes LOGICAL 0 without an error. The wide DATETIME text has 19 characters and a zero,
  // 20 units of 2 bytes, hence 40. Code 30051 means the text could not be read as the target type,
  // 30052 that the pair of types has no conversion.
  struct Case {
    const char* what;
    Converted got;
    std::int32_t code;
    ByteString bytes;
  } cases[] = {
      {"1,5 to FLOAT", convert("1,5", 3, 13), 30051, {}},
      {"1.5 to FLOAT", convert("1.5", 3, 13), 0, raw(1.5)},
      {" 12 to INTEGER", convert(" 12", 3, 7), 0, raw<std::int32_t>(12)},
      {"x to INTEGER", convert("x", 3, 7), 30051, {}},
      {"9999999999 to INTEGER", convert("9999999999", 3, 7), 30051, {}},
      {"9999999999 to LARGEINT", convert("9999999999", 3, 8), 0, raw<std::int64_t>(9999999999)},
      {"true to LOGICAL", convert("true", 3, 21), 0, raw<std::int16_t>(-1)},
      {"yes to LOGICAL", convert("yes", 3, 21), 0, raw<std::int16_t>(0)},
      {"FLOAT -1.7 to INTEGER", convert(&f, 13, 7), 0, raw<std::int32_t>(-1)},
      {"FLOAT -1.7 to DATE", convert(&f, 13, 15), 0, raw<std::int32_t>(-1)},
      {"INTEGER 300 to BYTE", convert(&i300, 7, 9), 0, raw<std::uint8_t>(44)},
      {"INTEGER 300 to STRING", convert(&i300, 7, 3), 0, text("300")},
      {"TIME 0 to STRING", convert(&zero, 16, 3), 0, text("")},
      {"empty DATETIME to STRING", convert(empty_pair, 17, 3), 0, text("")},
      {"DATETIME to FLOAT", convert(pair, 17, 13), 0, raw(693595.5)},
      {"DATETIME to STRING", convert(pair, 17, 3), 0, text("1899-12-31 12:00:00")},
      {"DATETIME to WIDESTRING", convert(pair, 17, 4), 0, ByteString("1\0" "8\0" "9\0" "9\0" "-\0" "1\0" "2\0" "-\0" "3\0" "1\0" " \0" "1\0" "2\0" ":\0" "0\0" "0\0" ":\0" "0\0" "0\0" "\0\0", 40)},
      {"BLOB to INTEGER", convert("0123456789", 18, 7), 30052, {}},
      {"LOGICAL to DATE", convert(&yes, 21, 15), 30052, {}},
      {"LOGICAL to STRING", convert(&yes, 21, 3), 0, text("True")},
      {"STRING to MEMO", convert("a", 3, 19), 30052, {}},
      {"CURRENCY to STRING", convert(&money, 22, 3), 0, text("2.5")},
      {"CURRENCY to DATE", convert(&money, 22, 15), 30052, {}},
      {"2015-10-21 to DATE", convert("2015-10-21", 3, 15), 0, raw<std::int32_t>(735892)},
      {"2015-13-01 to DATE", convert("2015-13-01", 3, 15), 30051, {}},
      {"2015-10-21 08:30:00 to DATETIME", convert("2015-10-21 08:30:00", 3, 17), 0, raw<std::int32_t>(735892) + raw<std::int32_t>(30600000)},
      {"08:30:00 to TIME", convert("08:30:00", 3, 16), 0, raw<std::int32_t>(30600000)},
      {"MEMO keeps its bytes", convert("ab\0cd", 19, 3, 5), 0, ByteString("ab\0cd\0", 6)},
      {"MEMO 42 to LARGEINT", convert("42xx", 19, 8, 2), 0, raw<std::int64_t>(42)},
      {"WIDESTRING to STRING", convert(u"\u20ac1", 4, 3), 0, text("\x80" "1")},
      {"STRING to BLOB", convert("ab", 3, 18), 0, text("ab")},
      {"1.5 to CURRENCY", convert("1.5", 3, 22), 0, raw(1.5)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.code, c.code) << c.what;
    // A failed conversion has no bytes to compare, so only its code counts.
    if (c.code == 0) {
      EXPECT_EQ(c.got.bytes, c.bytes) << c.what;
    }
  }
}

// These parsers want fixed positions: a one-digit month is refused. One extra character after the
// date is tolerated, two are not, so a date text may have 10 or 11 characters.
TEST(SqlValues, FixedDateForms) {
  TDateTime x;
  EXPECT_TRUE(TryParseIsoDate(u"2015-10-21", x));
  EXPECT_EQ(DateTimeToDateNumber(x), 735892);
  EXPECT_TRUE(TryParseIsoDate(u"2015-10-21x", x));
  EXPECT_FALSE(TryParseIsoDate(u"2015-1-21", x));
  EXPECT_FALSE(TryParseIsoDate(u"2015-10-21xy", x));
  EXPECT_FALSE(TryParseIsoDate(u"2015-13-01", x));
  // The separators are not checked strictly: slashes, a T and dots are all accepted here. The time
  // is (8 * 60 + 30) * 60 * 1000 = 30600000 ms.
  EXPECT_TRUE(TryParseIsoDateTime(u"2015/10/21T08.30.00", x));
  EXPECT_EQ(TimeToTimeNumber(x), 30600000);
  EXPECT_TRUE(TryParseIsoTime(u"23:59:59", x));
  EXPECT_FALSE(TryParseIsoTime(u"24:00:00", x));
}

// Result codes: 0 equal, 1 left less, 2 left greater, 3 left NULL, 4 right NULL, 5 both NULL.
// INTEGER 10 against text "9" gives 1 because the pair is promoted to text, where "10" sorts
// before "9". Text against a DATE goes the other way: the text is converted to a date.
TEST(SqlValues, CompareValueBuffers) {
  const std::int32_t date = 735892, ten = 10;
  struct Case {
    const char* what;
    const void* l;
    const void* r;
    std::uint8_t lt, rt;
    bool ln, rn;
    // Limits how many characters are compared, with -1 for no limit: with 3, "abcX" and "abcY" are
    // equal.
    std::int32_t count;
    bool ci;
    int want;
  } cases[] = {
      {"text vs DATE", "2015-10-21", &date, 3, 15, false, false, -1, false, 0},
      {"INTEGER 10 vs text 9", &ten, "9", 7, 3, false, false, -1, false, 1},
      {"left NULL", nullptr, &ten, 7, 7, true, false, -1, false, 3},
      {"right NULL", &ten, nullptr, 7, 7, false, true, -1, false, 4},
      {"both NULL", nullptr, nullptr, 7, 7, true, true, -1, false, 5},
      {"case", "abc", "ABD", 3, 3, false, false, -1, true, 1},
      {"prefix", "abcX", "abcY", 3, 3, false, false, 3, false, 0},
      {"BYTES to the zero", "ab\0z", "ab\0a", 23, 23, false, false, -1, false, 0},
      {"wide", u"b", u"a", 4, 4, false, false, -1, false, 2},
      {"MEMO with MEMO", "a", "b", 19, 19, false, false, -1, false, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CompareValueBuffers(c.l, c.r, c.lt, c.rt, c.ln, c.rn, c.count, c.ci), c.want) << c.what;
  // The ordering variant returns a sign instead of a code, and a NULL on the left sorts before a
  // value.
  EXPECT_EQ(CompareValueBuffersOrder(nullptr, &ten, 7, 7, true, false, -1, false), -1);
  // Two BLOBs and a BLOB against text both fail, but with different codes: 30047 for the first,
  // 30044 for the second.
  EXPECT_EQ(error_code([] { CompareValueBuffers("0123456789", "0123456789", 18, 18, false, false, -1, false); }), 30047);
  EXPECT_EQ(error_code([] { CompareValueBuffers("0123456789", "x", 18, 3, false, false, -1, false); }), 30044);
  // A null pointer whose NULL flag is false is an error; only the flags make a side NULL.
  EXPECT_EQ(error_code([] { CompareValueBuffers(nullptr, "x", 3, 3, false, false, -1, false); }), 30140);
  const std::int32_t bad_day = 1;
  // A failed conversion frees its temporaries (LeakSanitizer).
  EXPECT_EQ(error_code([&] { CompareValueBuffers("nope", &bad_day, 3, 15, false, false, -1, false); }), 30051);
  // NaN is neither less nor greater than one, and the comparison reports 0, the same code as
  // equal.
  const double nan = std::nan("");
  const double one = 1;
  EXPECT_EQ(CompareValueBuffers(&nan, &one, 13, 13, false, false, -1, false), 0);
}

// A NULL value can be read as text, giving "", but not as an integer, which raises 30016. Setting
// an empty text makes the value NULL, so the two cannot be told apart afterwards.
TEST(SqlVariant, NullSettersAndTypes) {
  TVFSVariant v;
  EXPECT_TRUE(v.IsNull());
  EXPECT_EQ(error_code([&] { v.GetAsInteger(); }), 30016);
  EXPECT_EQ(v.GetAsString(), "");
  v.SetAsString("");
  EXPECT_TRUE(v.IsNull());

  // A value created with a type keeps it: text set into it is converted to that type. When the
  // conversion fails, the old 12 is gone too and the value is NULL, still of type Integer.
  TVFSVariant i(bft::Integer);
  i.SetAsString("12");
  EXPECT_EQ(i.DataType(), bft::Integer);
  EXPECT_EQ(i.GetAsInteger(), 12);
  EXPECT_EQ(error_code([&] { i.SetAsString("x"); }), 30051);
  EXPECT_TRUE(i.IsNull());
  EXPECT_EQ(i.DataType(), bft::Integer);

  TVFSVariant d;
  d.SetAsDouble(2.5);
  EXPECT_EQ(d.DataType(), bft::Float);
  EXPECT_EQ(d.GetAsString(), "2.5");
  EXPECT_EQ(d.GetAsInteger(), 2);
  d.SetAsDouble(3.5);  // overwrites its own buffer
  EXPECT_DOUBLE_EQ(d.GetAsDouble(), 3.5);

  TVFSVariant e;
  e.SetAsExtended(1.25L);
  // An extended value takes 10 bytes here, whatever sizeof(long double) is on the platform.
  EXPECT_EQ(e.DataSize(), 10);
  EXPECT_EQ(e.GetAsExtended(), 1.25L);

  TVFSVariant w;
  w.SetAsWideString(u"abc");
  // The length counts characters and leaves out the ending zero.
  EXPECT_EQ(w.GetTextLength(), 3);
  w.NarrowToAnsi();
  EXPECT_EQ(w.DataType(), bft::String);
  EXPECT_EQ(w.GetAsString(), "abc");
  TVFSVariant w2;
  w2.SetAsWideString(u"\u4e2d");
  // Narrowing happens only when the text survives it: this character has no narrow form, so the
  // value stays a WideString instead of losing its contents.
  w2.NarrowToAnsi();
  EXPECT_EQ(w2.DataType(), bft::WideString);

  TVFSVariant s;
  s.SetAsString("7");
  s.SetDataType(bft::Integer);
  EXPECT_EQ(s.GetAsInteger(), 7);
  EXPECT_EQ(error_code([&] { s.SetAsString("x"); }), 30051);  // NULL now
  s.SetDataType(bft::Blob);
  EXPECT_EQ(s.DataType(), bft::Blob);
  TVFSVariant bad;
  bad.SetAsString("nope");
  bad.SetDataType(bft::Date);  // fails quietly: NULL DATE
  EXPECT_TRUE(bad.IsNull());
  EXPECT_EQ(bad.DataType(), bft::Date);
  // A NULL value writes without error even into a null buffer of size 0, while the 4-byte integer
  // below is refused by a 2-byte buffer with 20056.
  EXPECT_EQ(error_code([&] { bad.WriteToBuffer(nullptr, 0); }), 0);
  TVFSVariant big;
  big.SetAsInteger(5);
  char small[2];
  EXPECT_EQ(error_code([&] { big.WriteToBuffer(small, 2); }), 20056);
}

// Texts set and values copied one after another into one value (a
// parameter bound row after row) leave it exactly as a new value given the
// last one: type, size, NULL state and contents, also across empty texts,
// NULLs, other lengths, other types and a value that only refers to
// another's buffer.
TEST(SqlVariant, ValuesSetOneAfterAnotherAsIntoANewValue) {
  struct Step {
    // 's' text, 'w' wide text, 'i' integer, 'r' a reference to another's
    // text, 'a' a copy of a text value, 'n' of an integer one, 'N' of a
    // NULL one, 'W' of a wide text one
    char kind;
    const char* text;
  };
  // The order matters, as each step starts from what the one before left. Neighbours of equal
  // length ("row1xyz", "row2xyz") can reuse a buffer, and "row10xyz" then needs one byte more. The
  // 's' after an 'r' meets a value whose buffer belongs to someone else.
  const std::vector<Step> steps = {
      {'s', "row1xyz"}, {'s', "row2xyz"}, {'s', "row10xyz"}, {'s', "row11xyz"}, {'s', ""},      {'s', "abcdefgh"},
      {'s', "a"},       {'s', "b"},       {'w', "wide"},     {'w', "wxde"},     {'w', ""},      {'w', "w"},
      {'s', "text"},    {'i', "5"},       {'s', "12"},       {'s', "13"},       {'r', "refd"},  {'s', "refx"},
      {'s', "refy"},    {'s', "tail"},    {'a', "copy"},     {'a', "cop2"},     {'a', "longer"}, {'n', "4"},
      {'n', "5"},       {'a', "abcd"},    {'N', ""},         {'a', "ab"},       {'W', "ab"},    {'a', "xy"},
      {'r', "re"},      {'a', "zz"},      {'a', "zy"},
  };
  auto set = [](TVFSVariant& v, const Step& s, TVFSVariant& other) {
    switch (s.kind) {
      case 's': v.SetAsString(s.text); break;
      case 'w': v.SetAsWideString(ansi_to_wide(s.text)); break;
      case 'i': v.SetAsInteger(std::atoi(s.text)); break;
      case 'a':
      case 'n':
      case 'N':
      case 'W': {
        TVFSVariant source;
        if (s.kind == 'a') source.SetAsString(s.text);
        if (s.kind == 'n') source.SetAsInteger(std::atoi(s.text));
        if (s.kind == 'N') source.Clear(bft::String);
        if (s.kind == 'W') source.SetAsWideString(ansi_to_wide(s.text));
        // The source dies at the end of this block while v is read after it, so v must hold a copy
        // of its own.
        v.Assign(source, true);
        break;
      }
      default:
        other.SetAsString(s.text);
        // With false as third argument v refers to the buffer of other, so other has to live,
        // unchanged, as long as v uses it.
        v.SetData(other.Data(), other.DataSize(), false, other.DataType());
    }
  };
  auto shape = [](const TVFSVariant& v) {
    std::string out = std::to_string(v.DataType()) + (v.IsNull() ? " null" : " ") + std::to_string(v.DataSize());
    // Takes all DataSize() bytes, zeros included, so differences behind a zero are seen too.
    if (!v.IsNull() && v.Data()) out += " " + std::string(static_cast<const char*>(v.Data()), static_cast<std::size_t>(v.DataSize()));
    return out;
  };
  std::vector<std::string> ways[2];
  for (const bool in_place : {false, true}) {
    g_variant_keeps_buffers = in_place;
    // Declared inside the outer loop so that both modes start from an empty value and none of the
    // first run's state reaches the second.
    TVFSVariant kept, other;
    for (const Step& s : steps) {
      TVFSVariant fresh, fresh_other;
      // A fresh value of the type the kept one has now, given the same.
      if (!kept.IsNull() || kept.DataType() != 0) fresh.SetDataType(kept.DataType());
      set(kept, s, other);
      set(fresh, s, fresh_other);
      ways[in_place].push_back(shape(kept));
      // A reference step is not compared with the fresh value, but its shape is already in ways,
      // so the two modes are still compared on it.
      if (s.kind != 'r') {
        EXPECT_EQ(shape(kept), shape(fresh)) << s.text;
      }
    }
  }
  // The switch is global; it is left true for the tests that run after this one in the same
  // process.
  g_variant_keeps_buffers = true;
  EXPECT_EQ(ways[1], ways[0]);
}

TEST(SqlVariant, Arithmetic) {
  TVFSVariant a, b;
  a.SetAsInteger(1);
  b.SetAsString("abc");
  a.Add(b);
  EXPECT_EQ(a.DataType(), bft::String);
  EXPECT_EQ(a.GetAsString(), "1abc");

  // NULL acts as empty text when added to or from a String, but makes a numeric sum NULL: "keep"
  // stays "keep", while 4 plus NULL is NULL.
  TVFSVariant s(bft::String), n(bft::Integer), x;
  s.SetAsString("keep");
  s.Add(n);
  EXPECT_EQ(s.GetAsString(), "keep");
  x.SetAsInteger(4);
  x.Add(n);
  EXPECT_TRUE(x.IsNull());
  TVFSVariant empty(bft::String);
  empty.Add(b);
  EXPECT_EQ(empty.GetAsString(), "abc");

  // The milliseconds carry into the day: 86399000 + 2000 = 86401000, which is one day of 86400000
  // and 1000 left over, so day 700000 becomes 700001.
  TVFSVariant dt, dt2;
  dt.SetAsDateTimePair(700000, 86399000);
  dt2.SetAsDateTimePair(0, 2000);
  dt.Add(dt2);
  std::int32_t day, ms;
  dt.GetAsDateTimePair(day, ms);
  EXPECT_EQ(day, 700001);
  EXPECT_EQ(ms, 1000);

  TVFSVariant one, zero;
  one.SetAsInteger(1);
  zero.SetAsInteger(0);
  EXPECT_EQ(error_code([&] { one.Divide(zero); }), 30128);
  // Integer division drops the fraction toward zero: -7 / 2 is -3, not -4. The result replaces the
  // left operand, so multiplying by 2 gives -6 and not the old -7.
  TVFSVariant seven;
  seven.SetAsInteger(-7);
  TVFSVariant two;
  two.SetAsInteger(2);
  seven.Divide(two);
  EXPECT_EQ(seven.GetAsInteger(), -3);
  seven.Multiply(two);
  EXPECT_EQ(seven.GetAsInteger(), -6);

  // A byte wraps around when negated: 256 - 5 = 251. A LOGICAL flips its truth value instead, so 0
  // becomes -1.
  TVFSVariant by;
  by.SetAsByte(5);
  by.Negate();
  EXPECT_EQ(by.GetAsByte(), 251);
  TVFSVariant lg;
  lg.SetAsLogical(0);
  lg.Negate();
  EXPECT_EQ(lg.GetAsLogical(), -1);
  TVFSVariant str;
  str.SetAsString("a");
  EXPECT_EQ(error_code([&] { str.Negate(); }), 30123);
  EXPECT_EQ(error_code([&] { str.Multiply(two); }), 30126);
  // Each refused operation has its own code, so a BLOB gives 30124 for Add and 30127 for Divide.
  TVFSVariant blob;
  blob.SetData("0123456789", 10, true, bft::Blob);
  EXPECT_EQ(error_code([&] { blob.Add(two); }), 30124);
  EXPECT_EQ(error_code([&] { blob.Divide(two); }), 30127);
}

// The first flag decides whether NULLs show in the result. When false, a NULL simply counts as
// less than a value (3 becomes 1) and two NULLs are equal (5 becomes 0).
TEST(SqlVariant, CompareFoldsNulls) {
  TVFSVariant null(bft::Integer), five, other_null(bft::Integer);
  five.SetAsInteger(5);
  EXPECT_EQ(null.Compare(five, false, false, false), 1);
  EXPECT_EQ(null.Compare(five, true, false, false), 3);
  EXPECT_EQ(null.Compare(other_null, false, false, false), 0);
  EXPECT_EQ(null.Compare(other_null, true, false, false), 5);
  TVFSVariant abc, ab;
  abc.SetAsString("abc");
  ab.SetAsString("ab");
  EXPECT_EQ(abc.Compare(ab, false, false, true), 0);  // partial: ab's length
  EXPECT_EQ(abc.Compare(ab, false, false, false), 2);
}

// The stored form is one type byte, one NULL byte (0xff for NULL, else 0), a 4-byte size with the
// low byte first, and the data. A NULL ends after two bytes; INTEGER 7 takes 1 + 1 + 4 + 4 = 10.
TEST(SqlVariant, StreamBytes) {
  TBytesStream s;
  TVFSVariant null(bft::Integer);
  null.SaveToStream(s);
  EXPECT_EQ(s.Bytes(), ByteString("\x07\xff", 2));
  TBytesStream t;
  TVFSVariant seven;
  seven.SetAsInteger(7);
  seven.SaveToStream(t);
  EXPECT_EQ(t.Bytes(), ByteString("\x07\x00\x04\x00\x00\x00\x07\x00\x00\x00", 10));

  // Every base type round-trips.
  const unsigned char payload[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // Text sizes include the ending zero: "hi" is 3 bytes, or 6 when wide. The remaining types take
  // their size from the type table, and payload must be at least as long as the largest of them.
  for (int type = 1; type <= 24; ++type) {
    TVFSVariant v;
    if (IsWideStringBaseType(type)) v.SetData(u"hi", 6, true, type);
    else if (IsStringBaseType(type) || type == 23 || type == 24) v.SetData("hi", 3, true, type);
    else v.SetData(payload, GetBaseTypeDataSize(type), true, type);
    TBytesStream st;
    v.SaveToStream(st);
    // Saving leaves the position at the end, so loading needs a rewind first.
    st.SetPosition(0);
    TVFSVariant back;
    back.LoadFromStream(st);
    EXPECT_EQ(back.DataType(), type);
    EXPECT_EQ(back.DataSize(), v.DataSize());
    EXPECT_EQ(std::memcmp(back.Data(), v.Data(), static_cast<std::size_t>(v.DataSize())), 0) << type;
    // Every cut fails with the code of the item it cuts into.
    for (std::size_t cut = 0; cut < st.Bytes().size(); ++cut) {
      TBytesStream c(st.Bytes().substr(0, cut));
      // A cut at 4 keeps the type, the NULL byte and two of the four size bytes, so the size is
      // what fails: 10185. From 6 on the header is whole and the data is short.
      const int want = cut == 0 ? 10183 : cut == 1 ? 10184 : cut < 6 ? 10185 : 10186;
      EXPECT_EQ(error_code([&] { back.LoadFromStream(c); }), want) << type << " cut " << cut;
    }
  }
  // Damaged values: a size the stream does not hold, a size the type does
  // not have, an unterminated text, a type code outside the table.
  const ByteString damaged[] = {
      ByteString("\x07\x00\xff\xff\xff\x7f", 6), ByteString("\x07\x00\x02\x00\x00\x00\x01\x02", 8),
      ByteString("\x03\x00\x02\x00\x00\x00" "ab", 8), ByteString("\x04\x00\x03\x00\x00\x00\x61\x00\x00", 9),
      ByteString("\x63\x00", 2), ByteString("\x07\x00\xff\xff\xff\xff", 6)};
  for (const auto& bytes : damaged) {
    TBytesStream c(bytes);
    TVFSVariant v;
    // Any code from 10183 up will do, but a value that loads without an error gives 0 and fails
    // the test. The last entry's size reads as -1, so negative sizes must be refused too.
    EXPECT_GE(error_code([&] { v.LoadFromStream(c); }), 10183);
  }
}

}  // namespace
}  // namespace nelvo::sql
