// Errors, the guarded allocator, data types, date numbers, the text order
// and the containers of the value core.
#include <gtest/gtest.h>
#include <unicode/ucol.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>
#include <vector>

#include "sqlbase/containers.h"
#include "sqlbase/excepts.h"
#include "sqlbase/memory.h"
#include "sqlbase/types.h"
#include "sql/error_support.h"
#include "support/source_paths.h"

namespace nelvo::sql {
namespace {

using testing::error_code;
using testing::error_text;

TEST(SqlBaseErrors, MessagesCarryTheCode) {
  EXPECT_STREQ(EVFSException(30001, "Invalid pointer").what(), "Invalid pointer; UID error: 30001");
  // The constructor pads the code with zeros to five digits, so 2011 reads 02011, while CreateFmt
  // pads it with spaces to the same width. The two blanks before 2011 in the next check are one
  // separator and one pad.
  EXPECT_STREQ(EVFSException(2011, "x").what(), "x; UID error: 02011");
  EXPECT_STREQ(EVFSException::CreateFmt(2011, "x").what(), "x; UID error:  2011");
  EXPECT_STREQ(EVFSException::CreateFmt(10413, "Invalid item number - ItemNo = %d, ItemCount = %d", 5, 3).what(),
               "Invalid item number - ItemNo = 5, ItemCount = 3; UID error: 10413");
  // A text where a number is expected, and a missing argument.
  EXPECT_STREQ(EVFSException::CreateFmt(30050, "Unknown DataType: '%d'", "CHAR").what(),
               "Unknown DataType: '%d' Arguments are invalid!; UID error: 30050");
  // Arguments that don't fit the format raise no second error: the raw format text is kept, with a
  // note put between it and the code, so the caller still gets the intended code 30050.
  EXPECT_STREQ(EVFSException::CreateFmt(30050, "%s and %s", "a").what(),
               "%s and %s Arguments are invalid!; UID error: 30050");
  EXPECT_EQ(EVFSException::CreateFmt(7, "%.5d", 42).ErrorCode, 7);
  // A precision fills with zeros (00042) and a width fills with blanks (three, then 42). The code
  // 7 likewise gets four pad blanks after the separator.
  EXPECT_STREQ(EVFSException::CreateFmt(7, "%.5d|%5d", 42, 42).what(), "00042|   42; UID error:     7");
}

TEST(SqlBaseMemory, GuardsAndCounter) {
  TVFSMemoryManager m;
  EXPECT_EQ(error_code([&] { m.GetMem(0); }), 30286);
  void* p = m.GetMem(16);
  // The counter holds the bytes asked for, without the guard frame around them.
  EXPECT_EQ(m.allocated_bytes(), 16);
  EXPECT_EQ(m.GetMemSize(p), 16);
  EXPECT_EQ(m.GetMemSize(nullptr), 0);
  // Realloc to 0 wraps 30286 into 30014 and keeps the block.
  const std::string msg = error_text([&] { m.ReallocMem(p, false, 0); });
  // Both codes have to be searched for in the text, since the inner message is carried inside the
  // outer one.
  EXPECT_NE(msg.find("Cannot allocate 0 bytes; UID error: 30286"), std::string::npos) << msg;
  EXPECT_NE(msg.find("; UID error: 30014"), std::string::npos) << msg;
  // Fatal on failure, because the next lines write through p.
  ASSERT_NE(p, nullptr);
  std::memset(p, 0xAB, 16);
  // Growing from 16 to 32 has to keep bytes 0 to 15 and clear bytes 16 to 31, so the last old
  // byte, the first new one and the last new one are checked.
  m.ReallocMemZeroed(p, 32);
  auto* b = static_cast<unsigned char*>(p);
  EXPECT_EQ(b[15], 0xAB);
  EXPECT_EQ(b[16], 0);
  EXPECT_EQ(b[31], 0);
  // After the shrink the block ends at byte 3 and its guard starts right behind it. That is why
  // the later write to index 4 counts as an overrun although the block once held 32 bytes.
  m.ReallocMem(p, false, 4);
  EXPECT_EQ(m.GetMemSize(p), 4);
  EXPECT_EQ(static_cast<unsigned char*>(p)[3], 0xAB);
  // A one-byte overrun: released, nil, then 30137.
  static_cast<unsigned char*>(p)[4] = 0;
  // The error comes after the release, so the pointer is already null and the counter already back
  // at 0 when the exception arrives. A caller must not free the block again.
  EXPECT_EQ(error_code([&] { m.FreeAndNillMem(p); }), 30137);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(m.allocated_bytes(), 0);
  // A pointer into the middle of a buffer of our own: refused, nothing released.
  unsigned char own[64] = {};
  // With 32 bytes of the array on either side, a look at the bytes just around the pointer stays
  // inside own.
  void* foreign = own + 32;
  // A refused free leaves the pointer as it was, unlike the overrun case above. The size query
  // reports the same bad pointer under its own code, 30005.
  EXPECT_EQ(error_code([&] { m.FreeAndNillMem(foreign); }), 30001);
  EXPECT_EQ(foreign, own + 32);
  EXPECT_EQ(error_code([&] { (void)m.GetMemSize(foreign); }), 30005);
  EXPECT_EQ(m.allocated_bytes(), 0);
  void* nil = nullptr;
  m.FreeAndNillMem(nil);  // nothing
  m.set_memory_limit(100);
  // One byte over the limit is enough to be refused. Nothing is allocated at this point, so the
  // whole limit of 100 stands against the request.
  EXPECT_EQ(error_code([&] { m.GetMem(101); }), 30004);
  EXPECT_GT(m.GetAvailableMemory(), 0);
  EXPECT_LE(m.GetAvailableMemory(), 100);
}

// Small blocks freed are kept per thread and handed out again, and blocks of
// a page's size come from pooled chunks: a script of allocations and frees
// of every kept size, of page sizes and their neighbours and a few others,
// each live block filled with its own pattern, checks that no two live
// blocks share a byte, that each keeps its size and frame (an overrun of a
// reused block is still caught), and that the counter follows; blocks also
// cross threads.
TEST(SqlBaseMemory, ReusedBlocksKeepTheirFrameAndNeverOverlap) {
  TVFSMemoryManager m;
  struct Live {
    unsigned char* p;
    std::int64_t size;
    unsigned char fill;
  };
  // The test's own record of what is allocated. Each entry must match the manager's view of the
  // block in size and contents until it is freed.
  std::vector<Live> live;
  std::int64_t expected = 0;
  // The fixed seed gives the same script on each run, so a failure can be repeated.
  std::mt19937 rng(12345);
  // Checks the fill and size of block i, frees it and closes the gap with the last entry, so
  // indexes into live don't survive a call. An ASSERT in here leaves only the lambda, not the
  // test.
  auto check_and_free = [&](std::size_t i) {
    // Copied because the slot is overwritten below, while the size is still needed for the
    // counter.
    Live b = live[i];
    for (std::int64_t k = 0; k < b.size; ++k) ASSERT_EQ(b.p[k], b.fill) << b.size;
    ASSERT_EQ(m.GetMemSize(b.p), b.size);
    void* v = b.p;
    m.FreeAndNillMem(v);
    ASSERT_EQ(v, nullptr);
    expected -= b.size;
    live[i] = live.back();
    live.pop_back();
  };
  for (int step = 0; step < 20000; ++step) {
    // About half the steps free a random block, so blocks go back in a different order from the
    // one they were made in.
    if (!live.empty() && rng() % 2 == 0) {
      check_and_free(rng() % live.size());
    } else {
      static constexpr std::int64_t kPageSizes[] = {4096, 8192, 16384, 65536, 4095, 4097, 2048};
      const std::uint32_t pick = rng() % 16;
      // Of 16 picks, 0 takes a size from the table, 1 and 2 give 65 to 104 bytes, and the other 13
      // give 1 to 64. Small blocks therefore dominate, and with them reuse.
      const std::int64_t size = pick == 0  ? kPageSizes[rng() % std::size(kPageSizes)]
                                : pick < 3 ? 65 + rng() % 40
                                           : 1 + rng() % 64;
      // Each third step uses AllocMem, which must return zeroed bytes even when the block was used
      // before.
      auto* p = static_cast<unsigned char*>(step % 3 ? m.GetMem(size) : m.AllocMem(size));
      if (step % 3 == 0) {
        for (std::int64_t k = 0; k < size; ++k) ASSERT_EQ(p[k], 0);
      }
      // The pattern runs from 1 to 251 and is never 0, so old contents left in a reused block
      // can't pass for cleared memory.
      const auto fill = static_cast<unsigned char>(step % 251 + 1);
      std::memset(p, fill, static_cast<std::size_t>(size));
      live.push_back({p, size, fill});
      expected += size;
    }
    // Checked after each step, so a miscount shows at the allocation or free that caused it.
    ASSERT_EQ(m.allocated_bytes(), expected);
  }
  // An overrun of a block handed out again is still caught on its free.
  for (const std::int64_t size : {std::int64_t{24}, std::int64_t{4096}}) {
    // Freed at once so that the next request of the same size can be served from the kept blocks.
    // Sizes 24 and 4096 cover the small and the page-sized kind.
    void* first = m.GetMem(size);
    m.FreeAndNillMem(first);
    void* again = m.GetMem(size);
    // Index size is the first byte past the block, where the guard begins.
    static_cast<unsigned char*>(again)[size] = 0;
    EXPECT_EQ(error_code([&] { m.FreeAndNillMem(again); }), 30137);
    EXPECT_EQ(again, nullptr);
  }
  // A page buffer grown and shrunk keeps its bytes.
  auto* grown = static_cast<unsigned char*>(m.GetMem(4096));
  std::memset(grown, 7, 4096);
  // Reallocation may move the block and updates v, so grown must not be used from here on.
  void* v = grown;
  m.ReallocMem(v, true, 6000);
  m.ReallocMem(v, false, 4096);
  for (int k = 0; k < 4096; ++k) ASSERT_EQ(static_cast<unsigned char*>(v)[k], 7);
  m.FreeAndNillMem(v);
  // Blocks made here and freed on a thread that then ends, and the reverse.
  std::vector<void*> mine;
  for (int i = 0; i < 200; ++i) mine.push_back(m.GetMem(1 + i % 64));
  std::vector<void*> theirs;
  // Joining at once means the two threads never touch the vectors at the same time. Blocks in
  // theirs then outlive the thread that made them.
  std::thread([&] {
    for (void*& p : mine) m.FreeAndNillMem(p);
    for (int i = 0; i < 200; ++i) theirs.push_back(m.GetMem(1 + i % 64));
  }).join();
  for (void*& p : theirs) m.FreeAndNillMem(p);
  while (!live.empty()) check_and_free(live.size() - 1);
  // Reaching 0 also shows that the two overrun blocks were taken off the count, although freeing
  // them raised an error.
  EXPECT_EQ(m.allocated_bytes(), 0);
}

// Page buffers made and freed on four threads at once, each filled with its
// thread's pattern and checked before it goes: the pooled lists hand no
// block to two holders.
TEST(SqlBaseMemory, PageBuffersOnManyThreadsNeverShareABlock) {
  TVFSMemoryManager m;
  // Workers only count mismatches here, and the main thread judges the sum after the joins.
  std::atomic<int> broken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the thread runs. m and broken can
    // be references, as both outlive the joins.
    threads.emplace_back([&m, &broken, t] {
      const auto fill = static_cast<unsigned char>(t + 1);
      std::vector<unsigned char*> held;
      for (int round = 0; round < 3000; ++round) {
        // Two rounds of three allocate until 40 blocks are held. The other branch runs only with a
        // block in hand, so the modulo by held.size() never divides by zero.
        if (held.size() < 40 && (round % 3 != 0 || held.empty())) {
          // Mixing in 8192 each fifth round makes the threads compete for two block sizes.
          auto* p = static_cast<unsigned char*>(m.GetMem(round % 5 == 0 ? 8192 : 4096));
          std::memset(p, fill, static_cast<std::size_t>(m.GetMemSize(p)));
          held.push_back(p);
        } else {
          unsigned char* p = held[static_cast<std::size_t>(round) % held.size()];
          for (std::int64_t k = 0; k < m.GetMemSize(p); ++k)
            if (p[k] != fill) ++broken;
          // The entry has to go before the free, which sets p to null: the search would then find
          // nothing, and erasing end() is undefined.
          held.erase(std::find(held.begin(), held.end(), p));
          m.FreeAndNillMem(p);
        }
      }
      for (unsigned char* p : held) m.FreeAndNillMem(p);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(broken.load(), 0);
  EXPECT_EQ(m.allocated_bytes(), 0);
}

// For dir 1 a plain copy from the front would spread the first value 2 over the whole range, so
// the copy must run from the back. For dir -1 the front has to go first. The writes cover indexes
// 3 to 10 and 1 to 8, both inside the 12 bytes.
TEST(SqlBaseMemory, MoveOverlappedOneByteApart) {
  for (int dir : {1, -1}) {
    unsigned char buf[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    unsigned char* src = buf + 2;
    MoveOverlapped(src, src + dir, 8);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(buf[2 + dir + i], 2 + i) << dir;
  }
}

TEST(SqlBaseTypes, TypeTable) {
  ASSERT_EQ(kSQLFieldTypeCount, 62);
  // Base and advanced codes are numbered separately: FLOAT is base 13 but advanced 21.
  EXPECT_EQ(GetBaseTypeName(13), "FLOAT");
  EXPECT_EQ(GetBaseTypeName(1), "CHAR");
  EXPECT_EQ(GetAdvancedTypeName(21), "FLOAT");
  EXPECT_EQ(GetAdvancedTypeName(0), "Unknown");
  // Several advanced codes can share a base code, and the way back gives the lowest. Base 7
  // belongs to 7, 12 and 15 and returns 7; base 18 belongs to 31 and 32 and returns 31.
  EXPECT_EQ(BaseToAdvancedType(7), 7);
  EXPECT_EQ(BaseToAdvancedType(5), 5);
  EXPECT_EQ(BaseToAdvancedType(18), 31);
  EXPECT_EQ(FieldTypeToAdvancedType(ftWideString), 3);
  EXPECT_EQ(FieldTypeToAdvancedType(ftLargeint), 8);
  EXPECT_EQ(FieldTypeToAdvancedType(ftWord), 10);
  EXPECT_EQ(FieldTypeToAdvancedType(ftSmallint), 6);
  EXPECT_EQ(FieldTypeToAdvancedType(ftFloat), 21);
  // ftFloat and ftBCD both become 21, so a BCD field comes back as ftFloat and the round trip
  // loses its type.
  EXPECT_EQ(FieldTypeToAdvancedType(ftBCD), 21);
  EXPECT_EQ(FieldTypeToAdvancedType(ftAutoInc), 12);
  EXPECT_EQ(AdvancedToFieldType(21), ftFloat);
  EXPECT_EQ(AdvancedToFieldType(31), ftBlob);
  // The two directions fail differently: an unknown code quietly yields ftUnknown, while
  // converting ftUnknown raises 30289.
  EXPECT_EQ(AdvancedToFieldType(99), ftUnknown);
  EXPECT_EQ(error_text([] { FieldTypeToAdvancedType(ftUnknown); }), "Unknown DataType: '0'; UID error: 30289");
  // The lookup ignores case, and a name it doesn't know gives 0, the code named Unknown.
  EXPECT_EQ(AdvancedTypeByName("varchar2"), 2);
  EXPECT_EQ(AdvancedTypeByName("NOPE"), 0);
  // Every advanced code 1..36 has a base type and names its first row.
  const std::uint8_t bases[37] = {0, 1, 3, 2, 4, 5, 6, 7, 8, 9, 10, 11, 7, 5, 6, 7, 8, 9, 10,
                                  11, 12, 13, 14, 21, 22, 15, 16, 17, 17, 23, 24, 18, 18, 19, 19, 20, 1};
  for (int a = 0; a <= 36; ++a) EXPECT_EQ(AdvancedToBaseType(static_cast<std::uint8_t>(a)), bases[a]) << a;
  EXPECT_TRUE(IsStringOrGuidAdvancedType(36));
  EXPECT_FALSE(IsSizedAdvancedType(36));
  EXPECT_FALSE(IsCastableAdvancedType(29));
  EXPECT_TRUE(IsCastableAdvancedType(35));
  EXPECT_TRUE(IsNumericBaseType(22));
  EXPECT_FALSE(IsNumericBaseType(21));
}

TEST(SqlBaseTypes, DataSizesAndCopies) {
  // Types are base codes. Text sizes include the terminator: type 3 of length 10 takes 11 bytes,
  // and type 4, with two bytes a character, takes (10 + 1) * 2 = 22. Fixed-size types disregard
  // the length, as 17 does with 5.
  struct Case { std::uint8_t type; std::int32_t len; std::int32_t size; } cases[] = {
      {3, 10, 11}, {4, 10, 22}, {23, 10, 11}, {18, 99, 10}, {14, 0, 10}, {17, 5, 8}, {21, 0, 2}, {5, 0, 1}};
  for (auto c : cases) EXPECT_EQ(GetDataSize(c.type, c.len), c.size) << int(c.type);
  EXPECT_EQ(error_text([] { GetDataSize(0, 1); }), "Unknown DataType: 'Unknown'; UID error: 30050");
  void* buf;
  std::int32_t size;
  // The function allocates buf and the caller owns it, to be released through MemoryManager(). The
  // size counts the terminator, so an empty text still gets a buffer of 1 byte and u"ab" gets 6.
  CopyValueToNewBuffer(3, "abc", buf, size);
  EXPECT_EQ(size, 4);
  EXPECT_STREQ(static_cast<char*>(buf), "abc");
  MemoryManager().FreeAndNillMem(buf);
  CopyValueToNewBuffer(3, "", buf, size);
  EXPECT_EQ(size, 1);
  MemoryManager().FreeAndNillMem(buf);
  CopyValueToNewBuffer(4, u"ab", buf, size);
  EXPECT_EQ(size, 6);
  MemoryManager().FreeAndNillMem(buf);
  // An unknown type hands back no buffer and raises nothing, so a caller has to test buf for null.
  CopyValueToNewBuffer(99, "x", buf, size);
  EXPECT_EQ(buf, nullptr);
}

TEST(SqlBaseTypes, DateNumbers) {
  EXPECT_EQ(DateTimeToDateNumber(0.0), 693594);
  // A date number is the whole days of the date-time plus 693594: 36526 + 693594 = 730120. Time
  // numbers are milliseconds, so half a day is 43200000.
  EXPECT_EQ(DateTimeToDateNumber(36526.0), 730120);
  EXPECT_EQ(TimeToTimeNumber(0.5), 43200000);
  EXPECT_DOUBLE_EQ(DateNumberToDateTime(693595), 1.0);
  EXPECT_DOUBLE_EQ(DateTimePairToDateTime(693595, 43200000), 1.5);
  std::int32_t d, ms;
  // The value is split towards zero and both parts keep the sign: -1.25 gives day -1, which is
  // 693593, and -0.25 of a day, which is -21600000 ms. Rounding down would give day -2 instead.
  DateTimeToDateTimePair(-1.25, d, ms);
  EXPECT_EQ(d, 693593);
  EXPECT_EQ(ms, -21600000);

  // Against Python's date.toordinal() (fixtures/make_dates.py).
  std::ifstream in(nelvo::testing::source_dir() / "tests/sql/fixtures/dates.txt");
  ASSERT_TRUE(in);
  int y, m, day, n = 0;
  long ordinal;
  while (in >> y >> m >> day >> ordinal) {
    TDateTime x;
    ASSERT_TRUE(TryEncodeDate(y, m, day, x)) << y << "-" << m << "-" << day;
    ASSERT_EQ(static_cast<long>(x), ordinal - 693594);
    ASSERT_EQ(DateTimeToDateNumber(x), ordinal);
    int yy, mm, dd;
    DecodeDate(x, yy, mm, dd);
    // Packs each date into one number, such as 20160229, so one comparison covers year, month and
    // day.
    ASSERT_EQ(yy * 10000 + mm * 100 + dd, y * 10000 + m * 100 + day);
    ++n;
  }
  // The read loop also ends quietly at a line it can't parse, so the count shows that the fixture
  // was read through.
  EXPECT_EQ(n, 10001);
  TDateTime x;
  EXPECT_FALSE(TryEncodeDate(2015, 2, 29, x));
  EXPECT_TRUE(TryEncodeDate(2016, 2, 29, x));
  EXPECT_FALSE(TryEncodeDate(0, 1, 1, x));
}

TEST(SqlBaseTypes, TextOrderIsIcuRoot) {
  UErrorCode status = U_ZERO_ERROR;
  UCollator* exact = ucol_open("", &status);
  UCollator* caseless = ucol_open("", &status);
  // One check covers both opens, because ICU calls do nothing when the status passed in is already
  // a failure.
  ASSERT_TRUE(U_SUCCESS(status));
  // Secondary strength ignores case but still tells accented letters apart.
  ucol_setStrength(caseless, UCOL_SECONDARY);
  std::mt19937 rng(7);
  const char16_t alphabet[] = u"aAbBzZ \u00e9\u00c9-'.0_9\u00df\u0131\u4e2d\u00fc";
  // Leaves out the literal's terminating zero, which would cut a text short when picked.
  const int k = static_cast<int>(std::size(alphabet) - 1);
  for (int i = 0; i < 2000; ++i) {
    WideString a, b;
    // Lengths run from 0 to 5, so empty texts are compared too.
    for (int j = static_cast<int>(rng() % 6); j > 0; --j) a.push_back(alphabet[rng() % k]);
    for (int j = static_cast<int>(rng() % 6); j > 0; --j) b.push_back(alphabet[rng() % k]);
    for (bool ci : {false, true}) {
      const int want = ucol_strcoll(ci ? caseless : exact, reinterpret_cast<const UChar*>(a.c_str()), -1,
                                    reinterpret_cast<const UChar*>(b.c_str()), -1);
      // Compares the result itself and not just its sign, so CompareWideText has to return ICU's
      // -1, 0 or 1.
      ASSERT_EQ(CompareWideText(a.c_str(), -1, b.c_str(), -1, ci), want);
    }
  }
  ucol_close(exact);
  ucol_close(caseless);
  EXPECT_EQ(CompareWideText(u"abc", -1, u"ABC", -1, true), 0);
  EXPECT_NE(CompareWideText(u"abc", -1, u"ABC", -1, false), 0);
}

TEST(SqlBaseTypes, AnsiTextsDecodeAsIconv) {
  std::ifstream in(nelvo::testing::source_dir() / "tests/sql/fixtures/cp1252.txt", std::ios::binary);
  const std::string utf8((std::istreambuf_iterator<char>(in)), {});
  std::string bytes;
  // These five bytes have no character in Windows-1252, so the fixture can hold no text for them.
  for (int x = 0x20; x < 0x100; ++x)
    if (x != 0x81 && x != 0x8D && x != 0x8F && x != 0x90 && x != 0x9D) bytes.push_back(static_cast<char>(x));
  EXPECT_EQ(ansi_to_wide(bytes), utf8_to_wide(utf8));
  // ANSI comparison is the wide comparison of the decoded texts.
  EXPECT_EQ(CompareAnsiText("\x80", -1, "E", -1, false),
            CompareWideText(u"\u20ac", -1, u"E", -1, false));
  // Upper-casing follows the code page and not a fixed distance: \xe9 goes down by 0x20 to \xc9,
  // but \xff becomes \x9f and \x9a becomes \x8a.
  EXPECT_EQ(AnsiUpperCase("abc\xe9\xff\x9a"), "ABC\xc9\x9f\x8a");
  // The sharp s stays as it is, since its full upper case is two letters and would change the
  // length of the text.
  EXPECT_EQ(UpperCaseWideText(u"stra\u00dfe"), u"STRA\u00dfE");  // code unit by code unit
  EXPECT_EQ(LowerCaseWideText(u"ABC"), u"abc");
}

// Names compared in place are equal exactly when their upper-cased copies
// are: every pair of bytes, and texts of mixed bytes and lengths.
TEST(SqlBaseTypes, SameAnsiUpperCaseIsTheCompareOfUpperCasedCopies) {
  for (int x = 0; x < 256; ++x)
    for (int y = 0; y < 256; ++y) {
      const std::string a(1, static_cast<char>(x)), b(1, static_cast<char>(y));
      ASSERT_EQ(SameAnsiUpperCase(a, b), AnsiUpperCase(a) == AnsiUpperCase(b)) << x << " " << y;
    }
  std::mt19937 rng(5);
  const std::string alphabet("aAbBiIzZ_09\x8a\x9a\x9f\xff\xe9\xc9\xdf\xb5\x00", 19);
  for (int i = 0; i < 3000; ++i) {
    std::string a, b;
    for (int j = static_cast<int>(rng() % 5); j > 0; --j) a.push_back(alphabet[rng() % alphabet.size()]);
    // Random pairs are seldom equal, so a third of the rounds use the upper-cased copy to test the
    // equal answer as well.
    if (rng() % 3 == 0) {
      b = AnsiUpperCase(a);
    } else {
      for (int j = static_cast<int>(rng() % 5); j > 0; --j) b.push_back(alphabet[rng() % alphabet.size()]);
    }
    ASSERT_EQ(SameAnsiUpperCase(a, b), AnsiUpperCase(a) == AnsiUpperCase(b)) << i;
  }
}

// The ANSI compare is the wide compare of the decoded texts on every path:
// equal bytes, short texts widened on the stack and long ones on the heap,
// with the high code page bytes, NULs and shared prefixes.
TEST(SqlBaseTypes, AnsiCompareIsTheWideCompareOfTheDecodedTexts) {
  std::mt19937 rng(11);
  // The explicit length keeps the final NUL in the alphabet, which a plain literal would lose.
  const std::string alphabet("aAbBzZ _-.09\x80\x8a\x9f\xe9\xc9\xff\x00", 19);
  for (int i = 0; i < 3000; ++i) {
    // Two thirds of the rounds have no prefix; the others share 100 to 159 characters, so the
    // difference, if there is one, comes late in the text.
    const std::size_t prefix = rng() % 3 == 0 ? 100 + rng() % 60 : 0;  // across the stack size
    std::string common;
    for (std::size_t j = 0; j < prefix; ++j) common.push_back(alphabet[rng() % alphabet.size()]);
    std::string a = common, b = common;
    for (int j = static_cast<int>(rng() % 8); j > 0; --j) a.push_back(alphabet[rng() % alphabet.size()]);
    if (rng() % 4 == 0) {
      b = a;
    } else {
      for (int j = static_cast<int>(rng() % 8); j > 0; --j) b.push_back(alphabet[rng() % alphabet.size()]);
    }
    const WideString wa = ansi_to_wide(a), wb = ansi_to_wide(b);
    for (bool ci : {false, true}) {
      // Lengths are passed explicitly because a NUL inside the text would end it early if -1 were
      // given.
      ASSERT_EQ(CompareAnsiText(a.data(), static_cast<std::int32_t>(a.size()), b.data(),
                                static_cast<std::int32_t>(b.size()), ci),
                CompareWideText(wa.c_str(), static_cast<std::int32_t>(wa.size()), wb.c_str(),
                                static_cast<std::int32_t>(wb.size()), ci))
          << i << " " << ci;
    }
  }
  EXPECT_EQ(CompareAnsiText("abc", -1, "abc", -1, false), 0);
  EXPECT_EQ(CompareAnsiText("abc", -1, "ABC", -1, true), 0);
  EXPECT_NE(CompareAnsiText("abc", -1, "ABC", -1, false), 0);
}

TEST(SqlBaseContainers, BufferBits) {
  unsigned char buf[2] = {};
  // Bits count from the low end of each byte, so bit 9 is bit 1 of byte 1, or 0x02. The return
  // value is the whole changed byte.
  EXPECT_EQ(SetBufferBit(true, 9, buf), 0x02);
  EXPECT_TRUE(GetBufferBit(9, buf));
  EXPECT_FALSE(GetBufferBit(8, buf));
  EXPECT_EQ(SetBufferBit(false, 9, buf), 0);
}

TEST(SqlBaseContainers, BitsArrayRankSelectAndStream) {
  TVFSBitsArray a;
  a.SetSize(12);
  for (int i : {1, 4, 9}) a.SetBit(i, true);
  // Setting a bit that is already set must not raise the count.
  a.SetBit(4, true);  // unchanged
  EXPECT_EQ(a.SetCount(), 3);
  const int set[] = {1, 4, 9};
  for (int k = 0; k < 3; ++k) EXPECT_EQ(a.GetSetBitPosition(k), set[k]);
  // Positions are asked for by rank from 0, so with three set bits rank 3 is already out of range.
  EXPECT_EQ(error_code([&] { a.GetSetBitPosition(3); }), 10428);
  EXPECT_EQ(a.GetSetBitIndex(1), 0);
  // Gives the rank of the last set bit at or before the position: 2 falls back to bit 1 (rank 0),
  // 11 to bit 9 (rank 2), and 0 has none before it, hence -1.
  EXPECT_EQ(a.GetSetBitIndex(2), 0);
  EXPECT_EQ(a.GetSetBitIndex(4), 1);
  EXPECT_EQ(a.GetSetBitIndex(11), 2);
  EXPECT_EQ(a.GetSetBitIndex(0), -1);
  EXPECT_EQ(error_code([&] { a.GetSetBitIndex(12); }), 10429);
  EXPECT_EQ(error_code([&] { a.GetBit(-1); }), 10394);
  std::int32_t at = -1;
  EXPECT_TRUE(a.FindSetBit(true, false, 0, at));
  EXPECT_EQ(at, 9);
  // The search starts strictly after the given position: from 4 it finds 9, and from 9 it finds
  // nothing.
  EXPECT_TRUE(a.FindSetBit(false, true, 4, at));
  EXPECT_EQ(at, 9);
  EXPECT_FALSE(a.FindSetBit(false, true, 9, at));
  EXPECT_TRUE(a.FindFirstBit(false, at));
  EXPECT_EQ(at, 0);

  TBytesStream s;
  a.SaveToStream(s);
  // The stream holds the size 12 and the set count 3 as four little-endian bytes each, then the
  // bits: 1 and 4 make 0x12, and 9 makes 0x02 in the second byte.
  EXPECT_EQ(s.Bytes(), ByteString("\x0c\0\0\0\x03\0\0\0\x12\x02", 10));
  s.SetPosition(0);
  TVFSBitsArray b;
  b.LoadFromStream(s);
  EXPECT_EQ(b.Size(), 12);
  EXPECT_EQ(b.SetCount(), 3);
  EXPECT_TRUE(b.GetBit(9));
  // The stored set count is taken as it stands.
  TBytesStream odd(ByteString("\x08\0\0\0\x05\0\0\0\x01", 9));
  b.LoadFromStream(odd);
  EXPECT_EQ(b.SetCount(), 5);
  // A size beyond what the stream holds fails with the read code, allocating nothing.
  {
    // Growing again after a shrink brings back no cut-off bit, within the
    // last byte or past it.
    TVFSBitsArray g;
    g.SetSize(16);
    // After the cut to 5 bits, 6 and 7 lie in the byte that is partly kept and 12 in the one
    // dropped; only bit 2 survives.
    for (int i : {2, 6, 7, 12}) g.SetBit(i, true);
    g.SetSize(5);
    EXPECT_EQ(g.SetCount(), 1);
    g.SetSize(16);
    EXPECT_EQ(g.SetCount(), 1);
    for (int i : {6, 7, 12}) EXPECT_FALSE(g.GetBit(i)) << i;
    EXPECT_EQ(g.GetSetBitPosition(0), 2);
    EXPECT_EQ(error_code([&] { g.GetSetBitPosition(1); }), 10428);
  }
  TBytesStream huge(ByteString("\xff\xff\xff\x7f\0\0\0\0", 8));
  EXPECT_EQ(error_code([&] { b.LoadFromStream(huge); }), 10402);
  TBytesStream negative(ByteString("\xff\xff\xff\xff\0\0\0\0", 8));
  EXPECT_EQ(error_code([&] { b.LoadFromStream(negative); }), 10402);
  // The code tells which part is short: under 4 bytes the size (10401), under 8 the set count
  // (10426), and after that the bits (10402).
  for (std::size_t cut = 0; cut < s.Bytes().size(); ++cut) {
    TBytesStream t(s.Bytes().substr(0, cut));
    const int code = error_code([&] { b.LoadFromStream(t); });
    EXPECT_EQ(code, cut < 4 ? 10401 : cut < 8 ? 10426 : 10402) << cut;
  }

  a.SetSize(0);
  EXPECT_EQ(error_code([&] { a.SetBit(0, true); }), 10395);
  a.SetSize(20);
  a.SetAll();
  EXPECT_EQ(a.SetCount(), 20);
  EXPECT_EQ(a.GetSetBitPosition(7), 7);
  a.SetSize(10);  // recount over the first 10
  EXPECT_EQ(a.SetCount(), 10);
}

TEST(SqlBaseContainers, IntegerArrayGrowthAndShrink) {
  TVFSIntegerArray a(0, 10, 100);
  std::vector<int> capacities;
  for (int i = 0; i < 340; ++i) {
    a.Append(i);
    if (capacities.empty() || capacities.back() != a.Capacity()) capacities.push_back(a.Capacity());
  }
  // The growth step doubles before each use and stops at 100: starting from 10, the steps are 20,
  // 40, 80, 100 and 100, which add up to the listed capacities.
  EXPECT_EQ(capacities, (std::vector<int>{20, 60, 140, 240, 340}));
  a.SetSize(1);
  EXPECT_EQ(a.Capacity(), 1);
  EXPECT_EQ(a.ShrinkStep(), 20);
  EXPECT_EQ(a[0], 0);
  a.SetSize(3);
  a[1] = 7;
  a[2] = 8;
  // Deleting moves the later items down, so 8 lands at index 1.
  a.Delete(1);
  EXPECT_EQ(a.Count(), 2);
  EXPECT_EQ(a[1], 8);
  EXPECT_TRUE(a.Contains(8));
  EXPECT_FALSE(a.Contains(7));
}

TEST(SqlBaseContainers, BlockSearch) {
  TVFSCompressedStreamBlockHeadersArray h;
  // An empty array also answers 0, so a result of 0 doesn't prove that a block exists.
  EXPECT_EQ(h.FindBlockByPosition(5), 0);
  for (std::int64_t start : {0, 100, 250}) h.AppendHeader({}, start);
  // The answer is the last block starting at or before the position, so 249 is in block 1 and 250
  // opens block 2. Positions before the first start or past the last are held to the end blocks.
  struct Case { std::int64_t pos, block; } cases[] = {{50, 0}, {100, 1}, {249, 1}, {1000, 2}, {-5, 0}, {250, 2}, {0, 0}};
  for (auto c : cases) EXPECT_EQ(h.FindBlockByPosition(c.pos), c.block) << c.pos;
  // Many blocks: agrees with a plain search.
  TVFSCompressedStreamBlockHeadersArray big;
  for (int i = 0; i < 1000; ++i) big.AppendHeader({}, i * 10);
  // Blocks start 10 apart, so p / 10 is the expected index. -3 / 10 truncates to 0, and 10014 / 10
  // = 1001 is clamped to the last block, 999.
  for (std::int64_t p = -3; p < 10020; p += 7) EXPECT_EQ(big.FindBlockByPosition(p), std::clamp<std::int64_t>(p / 10, 0, 999)) << p;
}

}  // namespace
}  // namespace nelvo::sql
