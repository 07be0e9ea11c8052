#include <gtest/gtest.h>

#include <zlib.h>

#include <random>

#include "core/util.h"

namespace nelvo::core {
namespace {

TEST(UtilHashTest, Crc32MatchesCheckValueAndZlib) {
  EXPECT_EQ(tutil::crc32_text(""), 0u);
  EXPECT_EQ(tutil::crc32_text("123456789"), 0xCBF43926u);
  EXPECT_EQ(tutil::crc32_hex(u"123456789"), "CBF43926");
  std::mt19937 rng(42);
  for (int len : {1, 7, 64, 1000, 65537}) {
    ByteString s(len, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    EXPECT_EQ(tutil::crc32_text(s),
              ::crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
  }
}

TEST(UtilHashTest, KeywordHashMatchesPublishedQueryRoutingValues) {
  EXPECT_EQ(tutil::keyword_hash("n"), 65003);
  EXPECT_EQ(tutil::keyword_hash("ndflaleme"), 45559);
  EXPECT_EQ(tutil::keyword_hash("ebcklmenq") >> 3, 3527);
  EXPECT_EQ(tutil::keyword_hash("abc"), tutil::keyword_hash("ABC"));
  EXPECT_EQ(tutil::keyword_hash(""), 0);
}

TEST(UtilPackTest, LittleEndianRoundTripAndShortInputs) {
  EXPECT_EQ(tutil::u32_to_bytes(0x01020304), ByteString("\x04\x03\x02\x01", 4));
  EXPECT_EQ(tutil::bytes_to_u32(ByteString("\x04\x03\x02\x01", 4)), 0x01020304u);
  EXPECT_EQ(tutil::bytes_to_u32("abc"), 0u);
  EXPECT_EQ(tutil::bytes_to_u16("a"), 0u);
  EXPECT_EQ(tutil::bytes_to_u64("1234567"), 0u);
  EXPECT_EQ(tutil::bytes_to_u64(tutil::u64_to_bytes(0x8877665544332211ull)), 0x8877665544332211ull);
  EXPECT_EQ(tutil::bytes_to_u16(tutil::u16_to_bytes(0xBEEF)), 0xBEEF);
  EXPECT_EQ(tutil::hex32(0x1A2B3C4D), "1A2B3C4D");
  EXPECT_EQ(tutil::hex16(255), "00FF");
}

}  // namespace
}  // namespace nelvo::core
