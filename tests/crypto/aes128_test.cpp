/*
 * Exercises the 16-byte block cipher TBTAES128 through its in-place string, span and stream forms.
 * The parameterised tests run once with automatic rounds and once with table rounds, and the later
 * ones compare the two, check how key text becomes key bytes and share one instance between
 * threads. Expected values are fixed hex where there are known ones; elsewhere a round trip or a
 * second route through the class gives the reference. Many checks lean on one rule: whole blocks
 * are ciphered and a tail shorter than 16 bytes is passed through unchanged.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <sstream>
#include <thread>

#include "crypto/aes128.h"
#include "crypto/test_util.h"

namespace nelvo::crypto {
namespace {

using test::hex;
using test::unhex;

// Both round implementations must give the same bytes.
class Aes128Test : public ::testing::TestWithParam<TBTAES128::Rounds> {};

// The lambda supplies the suffix of each test name, so a failure names the rounds in use. gtest
// wants these suffixes unique, so a third implementation would need a word of its own here.
INSTANTIATE_TEST_SUITE_P(Rounds, Aes128Test, ::testing::Values(TBTAES128::Rounds::automatic, TBTAES128::Rounds::table),
                         [](const auto& info) { return info.param == TBTAES128::Rounds::table ? "table" : "automatic"; });

// FIPS-197 Appendix B and Appendix C.1 (the AES-128 example).
TEST_P(Aes128Test, FipsVectors) {
  struct {
    const char16_t* key;
    const char* plain;
    const char* cipher;
  } cases[] = {
      {u"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734", "3925841d02dc09fbdc118597196a0b32"},
      {u"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
  };
  TBTAES128 aes(GetParam());
  // Both calls work in place: block holds the ciphertext after encrypt and goes straight into
  // decrypt, so the last check also depends on the first call.
  for (const auto& c : cases) {
    ByteString block = unhex(c.plain);
    ASSERT_TRUE(aes.encrypt(c.key, block));
    EXPECT_EQ(hex(block), c.cipher);
    ASSERT_TRUE(aes.decrypt(c.key, block));
    EXPECT_EQ(hex(block), c.plain);
  }
}

TEST_P(Aes128Test, TailStaysPlainAndShortInputChangesNothing) {
  TBTAES128 aes(GetParam());
  const std::u16string key = u"000102030405060708090a0b0c0d0e0f";
  // Seventeen bytes are one whole block and a tail of one, so the first 16 must equal the known
  // ciphertext while the Z stays readable.
  ByteString seventeen = unhex("00112233445566778899aabbccddeeff") + "Z";
  ASSERT_TRUE(aes.encrypt(key, seventeen));
  EXPECT_EQ(hex(seventeen.substr(0, 16)), "69c4e0d86a7b0430d8cdb78070b4c55a");
  EXPECT_EQ(seventeen[16], 'Z');
  ASSERT_TRUE(aes.decrypt(key, seventeen));
  EXPECT_EQ(seventeen, unhex("00112233445566778899aabbccddeeff") + "Z");

  // Fifteen bytes hold no whole block. The call still reports success and leaves the text as it
  // was, and the empty string below is accepted in the same way.
  ByteString fifteen = "fifteen bytes!!";
  ASSERT_TRUE(aes.encrypt(key, fifteen));
  EXPECT_EQ(fifteen, "fifteen bytes!!");
  ByteString empty;
  EXPECT_TRUE(aes.encrypt(key, empty));
}

TEST_P(Aes128Test, NoChainingAndSameLength) {
  TBTAES128 aes(GetParam());
  // Blocks 0 and 2 are both sixteen q's with a different block between them. If one block fed into
  // the next, they would encrypt differently; the four-byte tail checks that no padding is added
  // to the 52 bytes.
  ByteString data(16, 'q');
  data += "0123456789abcdef";
  data += ByteString(16, 'q');
  data += "tail";
  ByteString out = data;
  ASSERT_TRUE(aes.encrypt(u"k", out));
  EXPECT_EQ(out.size(), data.size());
  EXPECT_EQ(out.substr(0, 16), out.substr(32, 16));
  EXPECT_NE(out.substr(0, 16), data.substr(0, 16));
}

// Pieces of odd lengths, both implementations, both directions.
TEST(Aes128RoutesTest, TableAndAutomaticRoundsAgreeOnLargePieces) {
  std::mt19937 rng(197);
  TBTAES128 fast, table(TBTAES128::Rounds::table);
  // The lengths are 149 bytes (9 blocks and a tail of 5) and 65551 bytes (4096 blocks and a tail
  // of 15), so both leave a tail.
  for (std::size_t len : {16u * 9 + 5, 65536u + 15}) {
    const ByteString plain = test::random_bytes(rng, len);
    ByteString a = plain, b = plain;
    ASSERT_TRUE(fast.encrypt(u"0f1e2d3c4b5a69788796a5b4c3d2e1f0", a));
    ASSERT_TRUE(table.encrypt(u"0f1e2d3c4b5a69788796a5b4c3d2e1f0", b));
    EXPECT_EQ(a, b);
    // Here a holds what the other instance encrypted, so this also shows that one implementation
    // can decrypt the output of the other.
    ASSERT_TRUE(table.decrypt(u"0f1e2d3c4b5a69788796a5b4c3d2e1f0", a));
    EXPECT_EQ(a, plain);
  }
}

// The rows fit one rule: a byte is its first digit times 16, xor its second, kept to eight bits,
// with 255 for a non-digit. So 7x gives 70 xor ff = 8f, x7 gives f0 xor 07 = f7, and zz gives f0
// xor ff = 0f. Missing characters come out like non-digits, hence the 0f filling.
TEST(Aes128KeyTest, KeyTextToKeyBytes) {
  struct {
    const char16_t* text;
    const char* bytes;
  } cases[] = {
      {u"000102030405060708090a0b0c0d0e0f", "000102030405060708090a0b0c0d0e0f"},
      // Upper-case letters read as 255, like any other non-digit.
      {u"0A", "ff0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f"},
      // Digit then non-digit, non-digit then digit, two non-digits.
      {u"7xx7zz", "8ff70f0f0f0f0f0f0f0f0f0f0f0f0f0f"},
      // Sixteen characters fill bytes 0..7; bytes 8..15 are 0x0F.
      {u"0123456789abcdef", "0123456789abcdef0f0f0f0f0f0f0f0f"},
      // Past 32 characters nothing counts.
      {u"000102030405060708090a0b0c0d0e0fFFFF", "000102030405060708090a0b0c0d0e0f"},
      {u"", "0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f"},
  };
  for (const auto& c : cases) {
    const auto key = TBTAES128::key_bytes(c.text);
    EXPECT_EQ(hex(ByteString(key.begin(), key.end())), c.bytes);
  }
  // By the same rule 00ab ends its second byte as ab but 00AB as 0f, so the two spellings are
  // different keys and must give different ciphertext.
  TBTAES128 aes;
  ByteString lower(16, 'x'), upper(16, 'x');
  aes.encrypt(u"00ab", lower);
  aes.encrypt(u"00AB", upper);
  EXPECT_NE(lower, upper);
}

TEST(Aes128ArrayTest, OutputShorterThanTheWholeBlocksIsRefused) {
  TBTAES128 aes;
  // The input is two whole blocks, so 32 bytes of output are needed and 31 are too few. The
  // refusal has to come before anything is written, which the 9 left in place shows.
  const std::uint8_t in[32] = {1, 2, 3};
  std::uint8_t out[31] = {9};
  EXPECT_FALSE(aes.encrypt(u"k", in, out));
  EXPECT_EQ(out[0], 9);
  std::uint8_t fits[32] = {};
  // Twenty input bytes hold one whole block, so 16 bytes of output are enough; the four-byte tail
  // needs no room.
  EXPECT_TRUE(aes.encrypt(u"k", std::span<const std::uint8_t>(in, 20), std::span<std::uint8_t>(fits, 16)));
}

TEST(Aes128StreamTest, FileFormsKeepTheStoredFormat) {
  std::mt19937 rng(5);
  // The length is 1 MiB plus 37, which leaves a tail of 5 bytes. The stream form must match the
  // in-memory form, so however it splits its reading, a cut inside a block must not show in the
  // output.
  const ByteString plain = test::random_bytes(rng, (1 << 20) + 37);
  TBTAES128 aes;
  std::istringstream in(plain);
  std::ostringstream out;
  ASSERT_TRUE(aes.encrypt(u"00ff", in, out));
  ByteString expected = plain;
  aes.encrypt(u"00ff", expected);
  EXPECT_EQ(out.str(), expected);
  std::istringstream back(out.str());
  std::ostringstream restored;
  ASSERT_TRUE(aes.decrypt(u"00ff", back, restored));
  EXPECT_EQ(restored.str(), plain);
}

TEST(Aes128SelfTest, PrintsAppendixB) {
  std::ostringstream out;
  TBTAES128().selfTest(out);
  // The exact text counts: each line begins with a newline and each byte is followed by a space,
  // the last one included. The ciphertext comes first, then the plain text it decrypts to.
  EXPECT_EQ(out.str(),
            "\n39 25 84 1d 02 dc 09 fb dc 11 85 97 19 6a 0b 32 "
            "\n32 43 f6 a8 88 5a 30 8d 31 31 98 a2 e0 37 07 34 ");
}

TEST(Aes128SharedTest, OneInstanceServesManyThreads) {
  TBTAES128 shared(TBTAES128::Rounds::table);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run. Odd and
    // even threads use different keys, so key material kept in the shared instance between calls
    // would spoil a neighbour's round trip.
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      const std::u16string key = t % 2 ? u"00112233445566778899aabbccddeeff" : u"ffeeddccbbaa99887766554433221100";
      for (int i = 0; i < 20; ++i) {
        const ByteString plain = test::random_bytes(rng, 16 * 8 + 3);
        ByteString x = plain;
        shared.encrypt(key, x);
        shared.decrypt(key, x);
        if (x != plain) ++wrong;
      }
    });
  }
  // Joining comes before the count is read, and before shared and wrong go out of scope, since the
  // threads hold references to both.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace nelvo::crypto
