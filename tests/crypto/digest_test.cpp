/*
 * Checks the digest table behind platform::digest and the streaming Digest class, which are both
 * looked up by name. Published values pin MD2 and the GOST digest, while the other rows are
 * checked for size and for agreement between streamed and one-call hashing. Unknown names must
 * come back as an error value with a readable message.
 */
#include <gtest/gtest.h>

#include <random>

#include "crypto/test_util.h"
#include "platform/digest.h"

namespace nelvo::platform {
namespace {

using crypto::test::hex;

// Records a failure for an unknown name and then returns an empty string, so the caller's
// comparison fails too and an empty result is never dereferenced.
std::string digest_hex(std::string_view name, const ByteString& data) {
  auto d = digest(name, data);
  EXPECT_TRUE(d.has_value()) << name;
  return d ? hex(*d) : std::string();
}

// RFC 1319, appendix A.5.
TEST(DigestTest, Md2MatchesRfc1319Suite) {
  struct {
    ByteString message;
    const char* digest;
  } cases[] = {
      {"", "8350e5a3e24c153df2275c9f80692773"},
      {"a", "32ec01ec4a6dac72c0ab96fb34c0b5d1"},
      {"abc", "da853b0d3f88d99b30283a69e6ded6bb"},
      {"message digest", "ab4f496bfb2a530b219ff33031fe06b0"},
      {"abcdefghijklmnopqrstuvwxyz", "4e8ddff3650292ab5a4108c3aa47940b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "da33def2a42df13975352846c30338cd"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "d5976f79d83d3a0dc9806c3c66f3efd8"},
  };
  for (const auto& c : cases) EXPECT_EQ(digest_hex("MD2", c.message), c.digest) << c.message;
}

// GOST R 34.11-94 with the CryptoPro parameter set: the published example
// values.
TEST(DigestTest, GostCryptoProMatchesPublishedValues) {
  struct {
    ByteString message;
    const char* digest;
  } cases[] = {
      {"", "981e5f3ca30c841487830f84fb433e13ac1101569b9c13584ac483234cd656c0"},
      {"a", "e74c52dd282183bf37af0079c9f78055715a103f17e3133ceff1aacf2f403011"},
      {"abc", "b285056dbf18d7392d7677369524dd14747459ed8143997e163b2986f92fd42c"},
      {"message digest", "bc6041dd2aa401ebfa6e9886734174febdb4729aa972d60f549ac39b29721ba0"},
      {"The quick brown fox jumps over the lazy dog",
       "9004294a361a508c586fe53d1f1b02746765e71b765472786e4770d565830a76"},
  };
  for (const auto& c : cases) EXPECT_EQ(digest_hex("R3411_1994", c.message), c.digest) << c.message;
}

// The row is a plain concatenation: 16 bytes of MD5 and then 20 of SHA1, which gives the 36 bytes
// listed for it in the next test.
TEST(DigestTest, Ssl3RowIsMd5FollowedBySha1) {
  EXPECT_EQ(digest_hex("SSL3", "abc"), digest_hex("MD5", "abc") + digest_hex("SHA1", "abc"));
}

TEST(DigestTest, EveryRowStreamsLikeOneCallAndHasItsSize) {
  struct {
    const char* name;
    std::size_t size;
  } rows[] = {{"SHA1", 20},   {"MD5", 16},       {"MD2", 16},  {"SHA256", 32},     {"SHA384", 48},   {"SHA512", 64},
              {"SHA224", 28}, {"RIPEMD160", 20}, {"SSL3", 36}, {"R3411_1994", 32}, {"WHIRLPOOL", 64}};
  std::mt19937 rng(1319);
  const ByteString data = crypto::test::random_bytes(rng, 1000);
  for (const auto& row : rows) {
    EXPECT_TRUE(digest_known(row.name));
    auto d = Digest::create(row.name);
    ASSERT_TRUE(d.has_value()) << row.name << ": " << d.error().message;
    EXPECT_EQ(d->size(), row.size) << row.name;
    // Pieces of 17 bytes do not line up with block sizes such as 16, 64 or 128, so updates keep
    // straddling block edges. The 1000 bytes make 58 full pieces and a last one of 14, which is
    // why the length is capped by what remains.
    for (std::size_t at = 0; at < data.size(); at += 17) d->update(data.data() + at, std::min<std::size_t>(17, data.size() - at));
    const ByteString streamed = d->finish();
    EXPECT_EQ(streamed.size(), row.size) << row.name;
    EXPECT_EQ(streamed, *digest(row.name, data)) << row.name;
  }
}

TEST(DigestTest, UnknownNameIsAClearError) {
  // Names are matched exactly, case included: sha1 is refused although SHA1 is a row. Creating a
  // digest and asking whether its name is known must give the same answer.
  for (const char* name : {"", "sha1", "MD4", "SHA3-256"}) {
    auto d = Digest::create(name);
    ASSERT_FALSE(d.has_value()) << name;
    EXPECT_NE(d.error().message.find("unknown digest"), std::string::npos);
    EXPECT_FALSE(digest_known(name));
  }
}

}  // namespace
}  // namespace nelvo::platform
