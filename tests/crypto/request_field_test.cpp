/*
 * Checks the scrambled request field by taking it apart again: a clear two-byte length and a
 * newline, then a nine-byte header and the payload under two scrambling passes. The size limit set
 * by the length is tested on both sides.
 */
#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/util.h"
#include "crypto/crypto.h"

namespace nelvo::crypto {
namespace {

using core::tutil;

// The field opens back up with the two passes undone in reverse order.
TEST(RequestFieldTest, LayoutUnderTheTwoPasses) {
  // The manual clock stands still after the advance, so t equals the tick count that the field
  // stores in header bytes 1 to 4.
  core::ScopedManualClock clock;
  clock->advance(12345);
  const std::uint32_t t = static_cast<std::uint32_t>(core::ticks());
  const PeerConstants& pc = peer_constants();
  for (const ByteString& payload : {ByteString(), ByteString("GET /file 17"), ByteString(3000, '\x01')}) {
    const ByteString field = tutil::scrambled_request_field(payload);
    ASSERT_EQ(field.size(), 3 + 9 + payload.size());
    EXPECT_EQ(tutil::bytes_to_u16(field), 9 + payload.size());
    EXPECT_EQ(field[2], '\n');
    const ByteString clear =
        tcrypto::unscramble_a(tcrypto::unscramble_b(field.substr(3), pc.request_field_key_b), pc.request_field_key_a);
    EXPECT_LE(static_cast<unsigned char>(clear[0]), 254);
    EXPECT_EQ(tutil::bytes_to_u32(clear.substr(1, 4)), t);
    EXPECT_EQ(clear[5], '\0');
    EXPECT_LE(static_cast<unsigned char>(clear[6]), 254);
    EXPECT_EQ(tutil::bytes_to_u16(clear.substr(7, 2)),
              static_cast<std::uint16_t>(tutil::keyword_hash(tutil::u32_to_bytes(t)) + pc.request_field_addend));
    EXPECT_EQ(clear.substr(9), payload);
  }
}

TEST(RequestFieldTest, PayloadTooLongForTheLengthFieldIsRefused) {
  // A payload of 65526 bytes gives a length of 65535, the most two bytes can hold. One byte more
  // is refused with an empty string.
  EXPECT_EQ(tutil::scrambled_request_field(ByteString(0xFFFF - 9, 'p')).size(), 0xFFFFu + 3);
  EXPECT_EQ(tutil::scrambled_request_field(ByteString(0xFFFF - 8, 'p')), "");
}

}  // namespace
}  // namespace nelvo::crypto
