#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <random>

#include "crypto/sec_hash2.h"
#include "crypto/sha1_compress.h"
#include "crypto/test_util.h"

namespace nelvo::crypto {
namespace {

TSecHash2::Constants fips() {
  TSecHash2::Constants c{};
  std::copy(std::begin(sha1_detail::kFipsInit), std::end(sha1_detail::kFipsInit), c.initial_words.begin());
  std::copy(std::begin(sha1_detail::kFipsRoundConstants), std::end(sha1_detail::kFipsRoundConstants),
            c.round_constants.begin());
  return c;
}

// With the FIPS constants the hash is SHA-1: random 512-byte messages (the
// size of a 16-byte challenge's message) and the padding edges.
TEST(SecHash2Test, WithFipsConstantsItIsSha1) {
  std::mt19937 rng(4203);
  TSecHash2 hash(fips());
  for (std::size_t len : {512u, 512u, 512u, 0u, 55u, 56u, 64u, 127u}) {
    const ByteString m = test::random_bytes(rng, len);
    unsigned char want[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(m.data()), m.size(), want);
    ByteString got;
    hash.Hash(m, got);
    EXPECT_EQ(got, ByteString(reinterpret_cast<char*>(want), sizeof want)) << len;
  }
}

TEST(SecHash2Test, NetworkConstantsDifferFromSha1) {
  ByteString a, b;
  TSecHash2().Hash("abc", a);
  TSecHash2(fips()).Hash("abc", b);
  EXPECT_EQ(a.size(), 20u);
  EXPECT_NE(a, b);
}

TEST(SecHash2Test, ChallengeAnswer) {
  std::mt19937 rng(16);
  const ByteString challenge = test::random_bytes(rng, 16);
  TSecHash2 first;
  ByteString answer, again, other_first_byte;
  ASSERT_TRUE(first.AnswerChallenge(challenge, answer));
  EXPECT_EQ(answer.size(), 20u);
  // Deterministic, whichever object answers and however many it answered.
  ASSERT_TRUE(first.AnswerChallenge(challenge, again));
  EXPECT_EQ(again, answer);
  TSecHash2 fresh;
  ASSERT_TRUE(fresh.AnswerChallenge(challenge, again));
  EXPECT_EQ(again, answer);
  // The challenge's own first byte never reaches the answer; other bytes do.
  ByteString changed = challenge;
  changed[0] = static_cast<char>(changed[0] ^ 0x5A);
  ASSERT_TRUE(fresh.AnswerChallenge(changed, other_first_byte));
  EXPECT_EQ(other_first_byte, answer);
  for (std::size_t i : {1u, 2u, 11u, 15u}) {
    changed = challenge;
    changed[i] = static_cast<char>(changed[i] ^ 1);
    ASSERT_TRUE(fresh.AnswerChallenge(changed, again));
    EXPECT_NE(again, answer) << i;
  }
  // Frozen: the answer every peer of the network gives to this challenge.
  ASSERT_TRUE(fresh.AnswerChallenge(ByteString("0123456789abcdef"), again));
  EXPECT_EQ(test::hex(again), "7a6385d773c552f432b7d756938e4cf4beac8a4e");
}

TEST(SecHash2Test, ChallengeLengthOutsideTheTablesIsRefused) {
  TSecHash2 hash;
  ByteString answer = "stale";
  for (std::size_t len : {0u, 11u, 128u, 300u}) {
    EXPECT_FALSE(hash.AnswerChallenge(ByteString(len, 'c'), answer)) << len;
    EXPECT_TRUE(answer.empty());
  }
  for (std::size_t len : {12u, 127u}) {
    EXPECT_TRUE(hash.AnswerChallenge(ByteString(len, 'c'), answer)) << len;
    EXPECT_EQ(answer.size(), 20u);
  }
}

}  // namespace
}  // namespace nelvo::crypto
