// Record buffers: the two layouts, field access, autoinc counters and
// defaults of the field manager.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <limits>
#include <random>

#include "sqlbase/containers.h"
#include "sqlbase/excepts.h"
#include "sqlbase/types.h"
#include "support/record_support.h"
#include "vfs/record_buffer.h"

// Exercises the field manager's handling of one record held as raw bytes: where null flags and
// fields lie, how the in-memory form turns into the shorter stored form and back, and how autoinc
// counters and default values fill a record. The tests define fields with make_fields, size their
// buffers from the manager, then write and read through SetRecordFieldData and GetRecordFieldData.
// The manager carries state between calls, so settings changed by hand take effect only after the
// matching RecalculateOffsets or ResetAutoincValues. Failures are recognised by the error code in
// EVFSException. The macro has to stand before the fuzz source is included below.
#define NELVO_FUZZ_REPLAY 1
#include "fuzz/vfs/records_fuzz.cpp"
#include "support/source_paths.h"

namespace nelvo::vfs {
namespace {

using sql::EVFSException;
using testing::FieldSpec;
using testing::make_fields;
namespace aft = sql::aft;

// Turns the outcome of a call into a number that can be compared: the ErrorCode of a thrown
// EVFSException, or 0 when the call returns normally. An exception of another type is not caught
// here and ends the test.
template <typename F>
std::int32_t code_of(F&& f) {
  try {
    f();
  } catch (const EVFSException& e) {
    return e.ErrorCode;
  }
  return 0;
}

// Fixes the offsets as plain numbers, because both layouts follow from field order and field
// sizes. The second half uses fill patterns to show which bytes a conversion wrote and which it
// passed through.
TEST(VfsRecordLayout, NullBitsAndTheFiguresOfBothLayouts) {
  TVFSBaseFieldManager fm(nullptr);
  std::vector<FieldSpec> nine;
  for (int i = 0; i < 9; ++i) nine.push_back({"F" + std::to_string(i), aft::Integer});
  make_fields(fm.FieldDefs, nine);
  // Each field has one null bit, so nine fields need two bytes and the first field starts at
  // offset 2.
  EXPECT_EQ(fm.FieldDefs.NullFlagBytes(), 2);
  EXPECT_EQ(fm.FieldDefs.GetItem(0)->MemoryOffset, 2);
  std::vector<unsigned char> buffer(static_cast<std::size_t>(fm.MemoryRecordSize()), 0);
  // A null value pointer marks the field NULL. The buffer starts as zeros, so this flag is the
  // only bit set afterwards.
  SetRecordFieldData(8, fm.FieldDefs, nullptr, buffer.data());
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(buffer[1], 1);  // field 8: bit 0 of byte 1

  make_fields(fm.FieldDefs, {{"I", aft::Integer}, {"S", aft::String, 10}, {"B", aft::Blob}});
  // One null byte, 4 for the integer, 11 for the text with its terminator and 10 for the BLOB make
  // 26. The stored form keeps 6 of the BLOB's bytes, which gives 22.
  EXPECT_EQ(fm.MemoryRecordSize(), 26);
  EXPECT_EQ(fm.StoredRecordSize(), 22);
  EXPECT_EQ(fm.FieldDefs.GetItem(2)->MemoryOffset, 16);
  EXPECT_EQ(fm.FieldDefs.GetItem(2)->Offset, 16);

  // Stored -> memory zero-fills the BLOB manager's 4 bytes; memory -> stored drops them.
  std::vector<unsigned char> memory(26, 0xEE), stored(22, 0xEE), back(26, 0xEE);
  // The 0xEE fill would otherwise mark fields NULL; a zero flag byte gives all three fields a
  // value.
  memory[0] = 0;
  memory[15] = 0;  // the text's terminator, last byte of its field
  fm.ConvertMemoryToStored(memory.data(), stored.data());
  EXPECT_EQ(std::memcmp(stored.data() + 1, memory.data() + 1, 21), 0);
  fm.ConvertStoredToMemory(stored.data(), back.data());
  // The first 22 bytes are the same in both layouts here because the BLOB is the last field. A
  // BLOB in the middle would shift the fields behind it.
  EXPECT_EQ(std::memcmp(back.data(), memory.data(), 22), 0);
  EXPECT_EQ(back[22] | back[23] | back[24] | back[25], 0);
  // A stored text without its terminator (a damaged file) comes back ended
  // inside its field.
  stored[15] = 0xEE;
  fm.ConvertStoredToMemory(stored.data(), back.data());
  EXPECT_EQ(back[15], 0);
  EXPECT_EQ(std::memcmp(back.data(), memory.data(), 22), 0);

  // Types changed in place, same count and same record sizes: the
  // conversions follow the new layout once the offsets are recalculated.
  make_fields(fm.FieldDefs, {{"E", aft::Extended}, {"B", aft::Blob}, {"I", aft::Integer}});
  // Both definitions come to 25 bytes in memory and 21 stored, so neither the sizes nor the field
  // count reveal that the layout changed. Conversion steps kept from the old layout would go
  // unnoticed without the checks below.
  std::vector<unsigned char> m(25, 0xEE), st(21);
  fm.ConvertMemoryToStored(m.data(), st.data());
  fm.FieldDefs.GetItem(0)->SetDataType(aft::Blob, 0);
  fm.FieldDefs.GetItem(1)->SetDataType(aft::Extended, 0);
  fm.RecalculateOffsets();
  fm.ConvertStoredToMemory(st.data(), m.data());
  // The BLOB now fills bytes 1 to 10 in memory, with its id in 1 to 6. These four bytes held 0xEE
  // before the call, so zeros show that the conversion cleared them at their new place.
  EXPECT_EQ(m[7] | m[8] | m[9] | m[10], 0);  // the BLOB's in-memory tail is now at 7..10
  // The Extended field now starts here and is read from stored byte 7, which still holds the 0xEE
  // written under the old definition.
  EXPECT_EQ(m[11], 0xEE);
}

// A value of the field's value-buffer type and the bytes it must store.
struct Sample {
  std::vector<unsigned char> value;  // what the value buffer holds
  // Set when reading the field back must report NULL, which includes a text of length zero.
  bool null = false;
};

// Builds a value in the form the caller of the field access functions passes, which for some types
// is wider than the form in the record. The caller may still turn the result into a NULL.
Sample random_value(const sql::TVFSFieldDef& f, std::mt19937& rng) {
  Sample s;
  // At least 16 zeroed bytes, so the widest scalar fits even where the field itself takes one
  // byte, and texts end in a zero without an extra step.
  s.value.assign(static_cast<std::size_t>(std::max(f.MemoryDataSize, 8)) + 8, 0);
  auto put = [&](auto v) { std::memcpy(s.value.data(), &v, sizeof v); };
  // Zero is left out because it would end a text early, and the bytes behind it would then not be
  // part of the value.
  std::uniform_int_distribution<int> byte(1, 255);
  switch (f.AdvancedFieldType) {
    // These five types change width on the way into the record. Each value is first brought into
    // the range or precision of the narrow type, so that narrowing and widening again gives the
    // same bytes. A Single, for example, is computed as a float before it is passed as a double.
    case aft::ShortInt: put(static_cast<std::int16_t>(static_cast<std::int8_t>(rng()))); return s;
    case aft::Byte: put(static_cast<std::uint16_t>(rng() % 256)); return s;
    case aft::Cardinal: put(static_cast<std::int64_t>(static_cast<std::uint32_t>(rng()))); return s;
    case aft::Single: put(static_cast<double>(static_cast<float>(rng()) / 7.0f)); return s;
    case aft::Extended: put(static_cast<double>(rng()) / 3.0); return s;
    default: break;
  }
  if (sql::IsWideStringAdvancedType(f.AdvancedFieldType)) {
    const std::int32_t len = static_cast<std::int32_t>(rng() % static_cast<unsigned>(f.Size + 1));
    for (std::int32_t i = 0; i < len; ++i) {
      // The range runs from 0x20 to 0x301F, so no unit is zero and none is half of a surrogate
      // pair.
      const char16_t c = static_cast<char16_t>(0x20 + rng() % 0x3000);
      std::memcpy(s.value.data() + 2 * i, &c, 2);
    }
    // Writing an empty text marks the field NULL, so a length of zero has to be expected back as
    // NULL.
    s.null = len == 0;
    return s;
  }
  if (sql::IsStringOrGuidAdvancedType(f.AdvancedFieldType)) {
    const std::int32_t len = static_cast<std::int32_t>(rng() % static_cast<unsigned>(f.Size + 1));
    for (std::int32_t i = 0; i < len; ++i) s.value[static_cast<std::size_t>(i)] = static_cast<unsigned char>(byte(rng));
    s.null = len == 0;
    return s;
  }
  for (std::int32_t i = 0; i < f.MemoryDataSize; ++i) s.value[static_cast<std::size_t>(i)] = static_cast<unsigned char>(rng());
  // Random bits could form a pattern that is no ordinary number in the 10-byte format, so the
  // value is converted from an integer instead. The Extended field type itself returned earlier
  // with a double.
  if (f.BaseFieldType == sql::bft::Extended) {
    const long double e = static_cast<long double>(rng());  // a valid 10-byte value
    std::memcpy(s.value.data(), &e, 10);
  }
  return s;
}

// Draws up to 20 fields of random types per round and sends the record through field writes, both
// conversions and field reads. The fixed seed makes a failing round repeatable, and the round
// number is printed on a mismatch.
TEST(VfsRecordLayout, RandomDefinitionsRoundTripThroughBothLayoutsAndFieldAccess) {
  std::mt19937 rng(20);
  std::set<sql::TVFSBaseFieldType> bases;
  // One manager for every round: its conversions must follow each new layout.
  TVFSBaseFieldManager fm(nullptr);
  for (int round = 0; round < 300; ++round) {
    std::vector<FieldSpec> specs;
    const int n = 1 + static_cast<int>(rng() % 20);
    for (int i = 0; i < n; ++i) {
      const auto& row = sql::SQLFieldTypes[rng() % sql::kSQLFieldTypeCount];
      specs.push_back({"F" + std::to_string(i), row.Advanced,
                       sql::IsSizedAdvancedType(row.Advanced) ? 1 + static_cast<std::int32_t>(rng() % 30) : 0});
      bases.insert(row.Base);
    }
    make_fields(fm.FieldDefs, specs);
    const std::int32_t size = fm.MemoryRecordSize();
    std::vector<unsigned char> record(static_cast<std::size_t>(size), 0);
    std::vector<Sample> samples;
    for (std::int32_t i = 0; i < n; ++i) {
      const auto& f = *fm.FieldDefs.GetItem(i);
      Sample s = random_value(f, rng);
      // About one field in five is made NULL whatever its type, in addition to the texts that came
      // out empty.
      if (rng() % 5 == 0) s.null = true;
      // The id is placed in the record directly, and the four bytes behind it are left zero.
      // Reading BLOB values back is skipped below, so their ids are covered by the comparison of
      // the whole records.
      if (sql::IsBlobAdvancedType(f.AdvancedFieldType)) {
        std::memset(record.data() + f.MemoryOffset, 0, static_cast<std::size_t>(f.MemoryDataSize));
        std::memcpy(record.data() + f.MemoryOffset, s.value.data(), 6);  // a BLOB id
      }
      SetRecordFieldData(i, fm.FieldDefs, s.null ? nullptr : s.value.data(), record.data(), size);
      samples.push_back(std::move(s));
    }
    // Through the stored layout and back.
    std::vector<unsigned char> stored(static_cast<std::size_t>(fm.StoredRecordSize()));
    // The fill differs from the zeros of the original record, so a byte the conversion forgets
    // shows up as a difference.
    std::vector<unsigned char> back(static_cast<std::size_t>(size), 0xAB);
    fm.ConvertMemoryToStored(record.data(), stored.data());
    fm.ConvertStoredToMemory(stored.data(), back.data());
    ASSERT_TRUE(fm.RecordBuffersEqual(record.data(), back.data())) << "round " << round;
    // Field access gives every value back as written.
    for (std::int32_t i = 0; i < n; ++i) {
      const auto& f = *fm.FieldDefs.GetItem(i);
      std::vector<unsigned char> got(samples[static_cast<std::size_t>(i)].value.size(), 0x5A);
      const bool has = GetRecordFieldData(i, fm.FieldDefs, got.data(), back.data());
      ASSERT_EQ(has, !samples[static_cast<std::size_t>(i)].null) << f.Name << " type " << int(f.AdvancedFieldType);
      // A null destination asks only whether the field has a value, and the answer must agree with
      // the read that copies.
      ASSERT_EQ(GetRecordFieldData(i, fm.FieldDefs, nullptr, back.data()), has);
      if (!has || sql::IsBlobAdvancedType(f.AdvancedFieldType)) continue;
      // Most types are compared over their full size in the record. For texts this takes in the
      // zeros behind the terminator, not just the characters.
      std::size_t width = static_cast<std::size_t>(f.MemoryDataSize);
      // For these types the caller's value has another width than the field, so the comparison
      // uses the caller's: a Byte takes one byte in the record but is read as a 16-bit word.
      switch (f.AdvancedFieldType) {
        case aft::ShortInt: case aft::Byte: width = 2; break;
        case aft::Cardinal: case aft::Single: case aft::Extended: width = 8; break;
        default: break;
      }
      if (f.BaseFieldType == sql::bft::Extended && f.AdvancedFieldType != aft::Extended) width = 10;
      EXPECT_EQ(std::memcmp(got.data(), samples[static_cast<std::size_t>(i)].value.data(), width), 0)
          << f.Name << " type " << int(f.AdvancedFieldType);
    }
  }
  EXPECT_EQ(bases.size(), 24u);  // every base type took part
}

// Bad arguments and bad offsets must raise their own error codes before a byte moves. The later
// part covers the values that count as NULL and the widening of a Byte.
TEST(VfsRecordLayout, FieldAccessChecksBeforeTouchingTheBuffer) {
  TVFSBaseFieldManager fm(nullptr);
  make_fields(fm.FieldDefs, {{"I", aft::Integer}, {"S", aft::String, 4}, {"W", aft::WideString, 4}, {"G", aft::Guid, 38},
                             {"B", aft::Byte}});
  std::vector<unsigned char> record(static_cast<std::size_t>(fm.MemoryRecordSize()), 0);
  std::int32_t v = 7;
  EXPECT_EQ(code_of([&] { GetRecordFieldData(0, fm.FieldDefs, &v, nullptr); }), 10003);
  EXPECT_EQ(code_of([&] { GetRecordFieldData(-1, fm.FieldDefs, &v, record.data()); }), 10000);
  // The field number is refused even though no value is asked for. Reading reports 10000 for it
  // and writing reports 10004.
  EXPECT_EQ(code_of([&] { GetRecordFieldData(5, fm.FieldDefs, nullptr, record.data()); }), 10000);
  EXPECT_EQ(code_of([&] { SetRecordFieldData(5, fm.FieldDefs, &v, record.data()); }), 10004);
  try {
    GetRecordFieldData(9, fm.FieldDefs, &v, record.data());
  } catch (const EVFSException& e) {
    EXPECT_STREQ(e.what(), "Invalid field number - FieldNo = 9, FieldCount = 5; UID error: 10000");
  }
  // A definition whose offset does not fit the buffer: refused, nothing read or written.
  const auto before = record;
  // The integer occupies bytes 1 to 4 and therefore needs a buffer of five; the last argument
  // allows four.
  EXPECT_EQ(code_of([&] { SetRecordFieldData(0, fm.FieldDefs, &v, record.data(), 4); }), 10002);
  fm.FieldDefs.GetItem(0)->MemoryOffset = 0;  // over the null bytes
  EXPECT_EQ(code_of([&] { SetRecordFieldData(0, fm.FieldDefs, &v, record.data()); }), 10002);
  try {
    GetRecordFieldData(0, fm.FieldDefs, &v, record.data());
  } catch (const EVFSException& e) {
    EXPECT_STREQ(e.what(), "Error getting field data - FieldNo = 0, MemoryOffset = 0, MemoryDataSize = 4; UID error: 10002");
  }
  EXPECT_EQ(record, before);
  // Puts back the offset that was overwritten by hand above; the field accesses that follow rely
  // on a valid layout.
  fm.RecalculateOffsets();

  // Empty texts mark the field NULL; a text with a first character does not.
  const char16_t empty_wide[5] = {0};
  const char16_t wide[5] = {u'a', 0};
  SetRecordFieldData(1, fm.FieldDefs, "", record.data());
  SetRecordFieldData(2, fm.FieldDefs, empty_wide, record.data());
  // A GUID text has 38 characters, so 39 zero bytes supply a full field with its terminator.
  SetRecordFieldData(3, fm.FieldDefs, std::string(39, '\0').data(), record.data());
  EXPECT_FALSE(GetRecordFieldData(1, fm.FieldDefs, nullptr, record.data()));
  EXPECT_FALSE(GetRecordFieldData(2, fm.FieldDefs, nullptr, record.data()));
  EXPECT_FALSE(GetRecordFieldData(3, fm.FieldDefs, nullptr, record.data()));
  // The field was NULL from the step before, so this also shows that writing a value clears the
  // flag.
  SetRecordFieldData(2, fm.FieldDefs, wide, record.data());
  EXPECT_TRUE(GetRecordFieldData(2, fm.FieldDefs, nullptr, record.data()));
  // BYTE through its 16-bit field type: one byte in a zeroed word.
  const std::uint16_t b = 0xFF9C;
  SetRecordFieldData(4, fm.FieldDefs, &b, record.data());
  // Starts with all bits set, so a read that wrote only the low byte would give 0xFF9C instead of
  // 0x9C.
  std::uint16_t got = 0xFFFF;
  ASSERT_TRUE(GetRecordFieldData(4, fm.FieldDefs, &got, record.data()));
  EXPECT_EQ(got, 0x9C);
}

// Equality covers the null flags and the whole width of each field, including what lies behind a
// text's terminator. Only the last four bytes of a BLOB are left out.
TEST(VfsRecordLayout, BuffersCompareByteForByte) {
  TVFSBaseFieldManager fm(nullptr);
  make_fields(fm.FieldDefs, {{"S", aft::String, 6}, {"B", aft::Blob}});
  std::vector<unsigned char> a(static_cast<std::size_t>(fm.MemoryRecordSize()), 0), b = a;
  std::memcpy(a.data() + 1, "ab\0x", 4);
  std::memcpy(b.data() + 1, "ab\0y", 4);  // equal as texts, not as bytes
  EXPECT_FALSE(fm.RecordBuffersEqual(a.data(), b.data()));
  b[4] = 'x';
  EXPECT_TRUE(fm.RecordBuffersEqual(a.data(), b.data()));
  // The BLOB's id takes its bytes 0 to 5, so byte 7 is the second of the four that are ignored.
  b[fm.FieldDefs.GetItem(1)->MemoryOffset + 7] = 1;  // the BLOB manager's bytes do not count
  EXPECT_TRUE(fm.RecordBuffersEqual(a.data(), b.data()));
  // Marks the text NULL in one record only. The field bytes still agree, so the flag alone makes
  // the records differ.
  b[0] = 1;
  EXPECT_FALSE(fm.RecordBuffersEqual(a.data(), b.data()));

  EXPECT_TRUE(BuffersEqual(a.data(), a.data(), 8));
  // Each pointer has its own code, so the error tells which side was null.
  EXPECT_EQ(code_of([&] { BuffersEqual(nullptr, a.data(), 1); }), 10122);
  EXPECT_EQ(code_of([&] { BuffersEqual(a.data(), nullptr, 1); }), 10123);

  EXPECT_TRUE(fm.HasBlobFields());
  // Asking whether there are BLOB fields also validates their block size, so a zero raises an
  // error instead of giving an answer.
  fm.FieldDefs.GetItem(1)->BlobBlockSize = 0;
  try {
    fm.HasBlobFields();
    ADD_FAILURE();
  } catch (const EVFSException& e) {
    EXPECT_STREQ(e.what(), "BLOB block size should be > 0 for field B; UID error: 10421");
  }
}

// --- autoinc ---------------------------------------------------------------------------

struct AutoincCase {
  const char* name;
  // The counter starts at initial, and the first value handed out lies one increment further: 6
  // with an increment of 1 gives 7. A cycling counter starts again at min.
  std::int64_t increment, initial, min, max;
  bool cycled;
  // Steps: 'n' next value expected (or error code when code != 0), 'x'
  // explicit value inserted.
  struct Step {
    char kind;
    // The expected result for 'n' and the inserted value for 'x'; not looked at when code is set.
    std::int64_t value;
    std::int32_t code = 0;
  };
  std::vector<Step> steps;
  // The counter the table holds after the last step, which can differ from the last value handed
  // out.
  std::int64_t counter_after;
};

TEST(VfsAutoinc, CountersInOneTable) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // A failing step can still move the counter. With increment 2 and maximum 4, the counter goes
  // from 1 to 3, then to 5, which is refused but stays as the counter. At the end of the int64
  // range the next value cannot be represented, so the counter stays where it is.
  const std::vector<AutoincCase> cases = {
      {"increment 0 advances by 1", 0, 0, 0, kMax, false, {{'n', 1}, {'n', 2}}, 2},
      {"maximum 0 means none", 1, kMax - 1, 0, 0, false, {{'n', kMax}}, kMax},
      {"cycling from 5 back to 2", 1, 3, 2, 5, true, {{'n', 4}, {'n', 5}, {'n', 2}, {'n', 3}}, 3},
      {"explicit 100 moves the counter", 1, 6, 0, kMax, false, {{'n', 7}, {'x', 100}, {'n', 101}}, 101},
      {"explicit 3 leaves it at 7", 1, 6, 0, kMax, false, {{'n', 7}, {'x', 3}, {'n', 8}}, 8},
      {"past the maximum", 2, 1, 0, 4, false, {{'n', 3}, {'n', 0, 20160}}, 5},
      {"end of the int64 range", 1, kMax - 1, 0, kMax, false, {{'n', kMax}, {'n', 0, 20160}}, kMax},
      {"end of the range with no maximum", 1, kMax, 0, 0, false, {{'n', 0, 20160}}, kMax},
      {"end of the range, cycling", 1, kMax - 1, 10, kMax, true, {{'n', kMax}, {'n', 10}}, 10},
      {"negative end of the range", -1, kMin + 1, 0, 0, false, {{'n', kMin}, {'n', 0, 20160}}, kMin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TVFSBaseFieldManager fm(nullptr);
    make_fields(fm.FieldDefs, {{"NAME", aft::String, 5}, {"ID", aft::AutoIncLargeInt}});
    auto& f = *fm.FieldDefs.GetItem(1);
    f.AutoincIncrement = c.increment;
    f.AutoincInitialValue = c.initial;
    f.AutoincMinValue = c.min;
    f.AutoincMaxValue = c.max;
    f.AutoincCycled = c.cycled;
    f.ObjectID = 42;
    // Copies the initial values into the counters, so it has to follow the settings above. There
    // is one slot per field, and the one for NAME stays 0.
    fm.ResetAutoincValues();
    EXPECT_EQ(fm.AutoincValues, (std::vector<std::int64_t>{0, c.initial}));
    testing::TestSession session;
    std::vector<unsigned char> record(static_cast<std::size_t>(fm.MemoryRecordSize()), 0);
    for (const auto& step : c.steps) {
      // A NULL field asks for a generated value, while a field with a value is taken as explicit.
      // The record is reused, so the flag must be set again before each step.
      sql::SetBufferBit(true, 1, record.data());
      if (step.kind == 'x') {
        SetRecordFieldData(1, fm.FieldDefs, &step.value, record.data());
        // An explicit value ahead of the counter pulls it along, so 100 makes the next value 101.
        // One behind it changes nothing: after 7, inserting 3 still leads to 8.
        fm.AssignAutoincValues(&session, record.data());
        continue;
      }
      if (step.code) {
        EXPECT_EQ(code_of([&] { fm.AssignAutoincValues(&session, record.data()); }), step.code);
        EXPECT_TRUE(sql::GetBufferBit(1, record.data()));  // the record is left alone
        continue;
      }
      fm.AssignAutoincValues(&session, record.data());
      std::int64_t got = 0;
      ASSERT_TRUE(GetRecordFieldData(1, fm.FieldDefs, &got, record.data()));
      EXPECT_EQ(got, step.value);
      EXPECT_EQ(fm.GetLastAutoincValue(&session, 1), step.value);
    }
    EXPECT_EQ(fm.AutoincValues[1], c.counter_after);
  }
}

// Compares sessions with and without MultiUser on one shared counter, then the byte form in which
// the counters are saved and loaded.
TEST(VfsAutoinc, LastValuesCountersAndTheirStoredForm) {
  TVFSBaseFieldManager fm(nullptr);
  make_fields(fm.FieldDefs, {{"A", aft::AutoInc}, {"B", aft::Integer}, {"C", aft::AutoIncSmallInt}});
  fm.FieldDefs.GetItem(0)->ObjectID = 1;
  fm.FieldDefs.GetItem(2)->ObjectID = 3;
  fm.FieldDefs.GetItem(2)->AutoincInitialValue = 40;
  fm.ResetAutoincValues();
  testing::TestSession single, multi;
  multi.MultiUser = true;
  EXPECT_EQ(fm.GetLastAutoincValue(&single, 2), 40);  // the table's counter
  EXPECT_EQ(fm.GetLastAutoincValue(&single, 1), 0);   // not autoinc
  try {
    // A multi-user session answers only from values it drew itself, so before the first one there
    // is nothing to return, although the table's counter exists.
    fm.GetLastAutoincValue(&multi, 0);
    ADD_FAILURE();
  } catch (const EVFSException& e) {
    EXPECT_STREQ(e.what(), "No SequenceLastValue in session for sequence 'A'. Call GetNextVal first; UID error: 30012");
  }
  EXPECT_EQ(fm.GenerateAutoincValue(&multi, 2), 41);
  // Both sessions draw from the same counter, so the second gets 42 after the first got 41.
  EXPECT_EQ(fm.GenerateAutoincValue(&single, 2), 42);
  EXPECT_EQ(fm.GetLastAutoincValue(&multi, 2), 41);  // each session its own
  // With three fields, number 3 is outside the definitions. The next check uses a valid field
  // whose counter is missing, which has a code of its own.
  EXPECT_EQ(code_of([&] { fm.GetNextAutoincValue(3); }), 30402);
  fm.AutoincValues.resize(2);
  EXPECT_EQ(code_of([&] { fm.GetNextAutoincValue(2); }), 30403);
  fm.ResetAutoincValues();

  // int32 count, then the counters; the position moves past them.
  fm.AutoincValues = {5, 0, -2};
  std::vector<unsigned char> bytes(40, 0xCC);
  std::int64_t at = 3;
  // Starting at 3, the count takes bytes 3 to 6 and the counters start at 7, 15 and 23. Numbers
  // are little-endian, so byte 23 is the low byte of -2, 0xFE.
  fm.SaveAutoincValues(bytes.data(), static_cast<std::int64_t>(bytes.size()), at);
  EXPECT_EQ(at, 3 + 4 + 24);
  EXPECT_EQ(bytes[3], 3);
  EXPECT_EQ(bytes[7], 5);
  EXPECT_EQ(bytes[23], 0xFE);
  fm.AutoincValues.clear();
  at = 3;
  fm.LoadAutoincValues(bytes.data(), static_cast<std::int64_t>(bytes.size()), at);
  EXPECT_EQ(fm.AutoincValues, (std::vector<std::int64_t>{5, 0, -2}));
  // A count that does not fit what is left: refused, nothing changed.
  at = 3;
  // The data ends at byte 31, one past the limit of 30.
  EXPECT_EQ(code_of([&] { fm.LoadAutoincValues(bytes.data(), 30, at); }), 20164);
  bytes[3] = 0xFF;
  // Byte 6 is the highest byte of the count, so setting its top bit makes the number negative.
  bytes[6] = 0xFF;  // negative count
  EXPECT_EQ(code_of([&] { fm.LoadAutoincValues(bytes.data(), 40, at); }), 20164);
  // Neither refusal may move the position or touch the counters already loaded.
  EXPECT_EQ(at, 3);
  EXPECT_EQ(fm.AutoincValues.size(), 3u);
}

// Each field stands for one kind of default: fitting, too long, empty, on a BLOB, absent, and of
// another type than the field.
TEST(VfsDefaults, DefaultsFillANewRecord) {
  TVFSBaseFieldManager fm(nullptr);
  make_fields(fm.FieldDefs, {{"N", aft::Integer}, {"S", aft::String, 3}, {"E", aft::String, 5}, {"B", aft::Blob},
                             {"NONE", aft::Integer}, {"D", aft::Float}});
  fm.FieldDefs.GetItem(0)->DefaultValue.SetAsInteger(5);
  fm.FieldDefs.GetItem(1)->DefaultValue.SetAsString("abcdef");  // longer than the field
  fm.FieldDefs.GetItem(2)->DefaultValue.SetAsString("");
  fm.FieldDefs.GetItem(3)->DefaultValue.SetAsString("x");
  fm.FieldDefs.GetItem(5)->DefaultValue.SetAsInteger(2);  // converted to the field's type
  // The four extra bytes lie behind the record and start as zeros, so a copy of the overlong text
  // that ran too far could be noticed there.
  std::vector<unsigned char> record(static_cast<std::size_t>(fm.MemoryRecordSize()) + 4, 0);
  // All six fields start NULL, so a field that has a value afterwards got it from its default.
  for (int i = 0; i < 6; ++i) sql::SetBufferBit(true, i, record.data());
  fm.ApplyDefaultValues(nullptr, record.data());
  std::int32_t n = 0;
  ASSERT_TRUE(GetRecordFieldData(0, fm.FieldDefs, &n, record.data()));
  EXPECT_EQ(n, 5);
  char s[4] = {};
  ASSERT_TRUE(GetRecordFieldData(1, fm.FieldDefs, s, record.data()));
  EXPECT_STREQ(s, "abc");  // cut to the field and terminated
  EXPECT_FALSE(GetRecordFieldData(2, fm.FieldDefs, nullptr, record.data()));  // an empty text is no default
  EXPECT_FALSE(GetRecordFieldData(3, fm.FieldDefs, nullptr, record.data()));  // BLOBs take no default
  EXPECT_FALSE(GetRecordFieldData(4, fm.FieldDefs, nullptr, record.data()));
  double d = 0;
  ASSERT_TRUE(GetRecordFieldData(5, fm.FieldDefs, &d, record.data()));
  EXPECT_EQ(d, 2.0);
  EXPECT_EQ(record[record.size() - 4] | record[record.size() - 1], 0);  // nothing past the record
}

TEST(VfsRecordLayout, FuzzCorpusReplays) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(nelvo::testing::source_dir() / "tests/fuzz/vfs/records_corpus")) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    fuzz_records(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    ++n;
  }
  // An empty corpus directory would otherwise pass without replaying a single input.
  EXPECT_GT(n, 0);
}

}  // namespace
}  // namespace nelvo::vfs
