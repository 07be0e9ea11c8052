/*
 * Tests the six scrambler pairs A to F and what is built on them: salted frames, the layered
 * request scramble and the replaceable constant set. Most checks are round trips on random data
 * from fixed seeds, and frozen outputs pin the generated constants themselves. The constants are
 * shared state reached through peer_constants(), so a test that replaces them has to put them back
 * for the tests that follow.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>

#include "core/util.h"
#include "crypto/crypto.h"
#include "crypto/test_util.h"

namespace nelvo::crypto {
namespace {

using Fn = ByteString (*)(const ByteString&, std::uint16_t);
struct Pair {
  const char* name;
  Fn scramble;
  Fn unscramble;
};
// The order matters: the first test turns an index here into a ScramblerPair value, so the rows
// must stand in the same order as that enum.
const Pair kPairs[] = {
    {"A", tcrypto::scramble_a, tcrypto::unscramble_a}, {"B", tcrypto::scramble_b, tcrypto::unscramble_b},
    {"C", tcrypto::scramble_c, tcrypto::unscramble_c}, {"D", tcrypto::scramble_d, tcrypto::unscramble_d},
    {"E", tcrypto::scramble_e, tcrypto::unscramble_e}, {"F", tcrypto::scramble_f, tcrypto::unscramble_f},
};

// Inverse, same length, prefix property and the first byte, on random data
// of every length 0..4096 (the prefix check reuses the longest text).
TEST(ScramblerTest, PairsInvertKeepLengthAndPrefixes) {
  std::mt19937 rng(4102);
  const ByteString longest = test::random_bytes(rng, 4096);
  const auto* plain = reinterpret_cast<const unsigned char*>(longest.data());
  std::vector<unsigned char> buf(longest.size());
  for (std::size_t i = 0; i < std::size(kPairs); ++i) {
    const Pair& p = kPairs[i];
    const auto pair = static_cast<ScramblerPair>(i);
    const std::uint16_t key = static_cast<std::uint16_t>(rng());
    // Scrambling the longest text once gives the reference for all shorter ones, because
    // scrambling a prefix must give the same prefix of the result.
    const ByteString full = p.scramble(longest, key);
    ASSERT_EQ(full.size(), longest.size());
    EXPECT_EQ(p.unscramble(full, key), longest) << p.name;
    for (std::size_t len = 0; len <= 4096; ++len) {
      std::memcpy(buf.data(), plain, len);
      // Each length is scrambled and then restored in the same buffer, which checks the in-place
      // forms against the string forms. Bytes past len are outside the span.
      tcrypto::scramble_in_place(pair, std::span(buf.data(), len), key);
      ASSERT_EQ(std::memcmp(buf.data(), full.data(), len), 0) << p.name << " prefix at " << len;
      tcrypto::unscramble_in_place(pair, std::span(buf.data(), len), key);
      ASSERT_EQ(std::memcmp(buf.data(), plain, len), 0) << p.name << " at " << len;
    }
    // A key that is off by one must still give the same length but not the text. Nothing in the
    // result signals a wrong key except its content.
    const ByteString other = p.unscramble(full, static_cast<std::uint16_t>(key + 1));
    EXPECT_EQ(other.size(), full.size());
    EXPECT_NE(other, longest) << p.name;
    // A zero byte lets the mask show through: the first byte is masked with the key's high byte,
    // so 0xAB12 gives 0xAB in all six pairs.
    EXPECT_EQ(p.scramble(ByteString(1, '\0'), 0xAB12), ByteString(1, '\xAB')) << p.name;
    EXPECT_EQ(p.scramble("", key), "");
    EXPECT_EQ(p.unscramble("", key), "");
  }
}

TEST(ScramblerTest, PairsDifferFromEachOther) {
  const ByteString text(64, 'x');
  for (std::size_t i = 0; i < std::size(kPairs); ++i) {
    for (std::size_t j = i + 1; j < std::size(kPairs); ++j) {
      EXPECT_NE(kPairs[i].scramble(text, 0x1234), kPairs[j].scramble(text, 0x1234)) << kPairs[i].name << kPairs[j].name;
    }
  }
}

// A stream unscrambled in two pieces, the key handed on, at every cut.
TEST(ScramblerTest, UnscrambleCInPiecesWithTheKeyHandedOn) {
  std::mt19937 rng(3);
  const ByteString plain = test::random_bytes(rng, 4096);
  const ByteString stream = tcrypto::scramble_c(plain, 0xBEEF);
  std::vector<unsigned char> buf(stream.begin(), stream.end());
  // The cuts at 0 and at the full size leave one piece empty, so an empty piece must hand the key
  // on unchanged. Starting the second piece with 0xBEEF again would garble it.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    std::memcpy(buf.data(), stream.data(), stream.size());
    const std::uint16_t key = tcrypto::unscramble_in_place(ScramblerPair::c, std::span(buf.data(), cut), 0xBEEF);
    tcrypto::unscramble_in_place(ScramblerPair::c, std::span(buf.data() + cut, buf.size() - cut), key);
    ASSERT_EQ(std::memcmp(buf.data(), plain.data(), plain.size()), 0) << cut;
  }
  // The same hand-over through the string form, which returns the next key in its last argument.
  // For empty input that is the key passed in, as 0x4242 shows.
  std::uint16_t key = 0;
  const ByteString head = tcrypto::unscramble_c_with_key_out(stream.substr(0, 100), 0xBEEF, key);
  EXPECT_EQ(head + tcrypto::unscramble_c(stream.substr(100), key), plain);
  EXPECT_EQ(tcrypto::unscramble_c_with_key_out("", 0x4242, key), "");
  EXPECT_EQ(key, 0x4242);
}

TEST(ScramblerTest, SaltedFramesRoundTripWithSaltAndFillerInRange) {
  std::mt19937 rng(77);
  std::set<ByteString> frames;
  for (std::size_t len = 0; len <= 4096; ++len) {
    const ByteString text = test::random_bytes(rng, len);
    const auto link = static_cast<std::uint8_t>(rng());
    const auto base = static_cast<std::uint16_t>(rng());
    // A frame is a salt byte, a filler byte and the scrambled text, so it is always two bytes
    // longer than the text. The receiver needs the link and base as well, as only the salt travels
    // in the frame.
    const ByteString frame = tcrypto::scramble_salted(link, base, text);
    ASSERT_EQ(frame.size(), len + 2);
    const auto salt = static_cast<unsigned char>(frame[0]);
    const auto filler = static_cast<unsigned char>(frame[1]);
    EXPECT_TRUE(salt >= 1 && salt <= 254) << int(salt);
    EXPECT_TRUE(filler >= 1 && filler <= 250) << int(filler);
    EXPECT_EQ(tcrypto::unscramble_salted(link, base, frame), text) << len;
  }
  // Two frames of one text under one link: random salts differ (almost always).
  for (int i = 0; i < 20; ++i) frames.insert(tcrypto::scramble_salted(5, 0x1111, "same text"));
  EXPECT_GT(frames.size(), 1u);
  for (const ByteString& f : frames) EXPECT_EQ(tcrypto::unscramble_salted(5, 0x1111, f), "same text");
  // Empty text: a two-byte frame, which unscrambles to nothing; short frames give nothing.
  const ByteString empty = tcrypto::scramble_salted(1, 2, "");
  EXPECT_EQ(empty.size(), 2u);
  EXPECT_EQ(tcrypto::unscramble_salted(1, 2, empty), "");
  EXPECT_EQ(tcrypto::unscramble_salted(1, 2, "x"), "");
  EXPECT_EQ(tcrypto::unscramble_salted(1, 2, ""), "");
}

// salted_key and the layered scramble against values worked out by hand on a
// replaced constant set (which also shows that a setting can replace them).
class ReplacedConstants : public ::testing::Test {
 protected:
  void SetUp() override {
    // Starts from a copy of the generated set so that the tables left alone stay valid and the set
    // is accepted. Only the entries for salt 7 and link 9 are replaced, so the worked values hold
    // for those two alone.
    PeerConstants pc = kGeneratedPeerConstants;
    pc.salted_key_repeat = 3;
    pc.salt_multiple = 5;
    pc.first_salt_table[7] = 0x0100;
    pc.second_salt_table[7] = 0x0010;
    pc.link_table[9] = 0x2000;
    ASSERT_TRUE(set_peer_constants(pc));
  }
  // Without the reset, later tests in the same process would run on these constants and their
  // frozen values would fail.
  void TearDown() override { reset_peer_constants(); }
};

// Worked out, 0x1234 + 0x0100 - 0x0010 is 0x1324, less 35 is 0x1301; three times that plus 0x2000
// is 0x5903. In the wrapping case the sum is 262755, which leaves 611 in 16 bits.
TEST_F(ReplacedConstants, SaltedKeyFollowsItsFormula) {
  // 0x2000 + 3 * (0x1234 + 0x0100 - 0x0010 - 5 * 7) = 0x2000 + 3 * 0x1301
  EXPECT_EQ(tcrypto::salted_key(0x1234, 7, 0x2000), 0x2000 + 3 * 0x1301);
  // Arithmetic wraps at 16 bits.
  EXPECT_EQ(tcrypto::salted_key(0xFFFF, 7, 0xFFFF), static_cast<std::uint16_t>(0xFFFF + 3 * (0xFFFF + 0x00F0 - 35)));
  const ByteString frame = tcrypto::scramble_salted(9, 0x1234, "hello");
  // The frame's first byte is its salt. When it is 7, link 9 selects the 0x2000 entry and the text
  // must be scrambled by pair D under the key worked out above.
  if (static_cast<unsigned char>(frame[0]) == 7) {
    EXPECT_EQ(frame.substr(2), tcrypto::scramble_d("hello", static_cast<std::uint16_t>(0x2000 + 3 * 0x1301)));
  }
}

TEST(PeerConstantsTest, TablesThatAreNoPermutationAreRefused) {
  PeerConstants pc = kGeneratedPeerConstants;
  // Copying entry 1 over entry 0 makes one value appear twice and another not at all, so the table
  // can no longer be inverted.
  pc.mask_table_2[0] = pc.mask_table_2[1];
  EXPECT_FALSE(set_peer_constants(pc));
  // Comparing addresses shows that the refused set was not installed and the generated one is
  // still in force.
  EXPECT_EQ(&peer_constants(), &kGeneratedPeerConstants);
}

TEST(ScramblerTest, LayeredScrambleOfARequest) {
  const PeerConstants& pc = peer_constants();
  const ByteString id = core::tutil::u32_to_bytes(0x11223344);  // reversed: 11 22 33 44
  // The two keys are the halves of the id read low byte first: bytes 11 22 give 0x2211 and 33 44
  // give 0x4433.
  const std::uint16_t key1 = 0x2211, key2 = 0x4433, key = 0x0F0F;
  std::mt19937 rng(9);
  // The first six bytes are treated apart from the rest, so the lengths cover no head, part of
  // one, exactly one, and one with a body of a single byte.
  for (std::size_t len : {0u, 1u, 6u, 7u, 100u}) {
    const ByteString request = test::random_bytes(rng, len);
    const ByteString out = tcrypto::scramble_layered(id, key, request);
    ASSERT_EQ(out.size(), len);
    // Undo the layers one by one.
    const ByteString inner = tcrypto::unscramble_d(out, pc.layered_outer_key);
    const std::size_t head = std::min<std::size_t>(6, len);
    EXPECT_EQ(tcrypto::unscramble_d(inner.substr(0, head), pc.layered_head_key), request.substr(0, head));
    ByteString body = inner.substr(head);
    // Layers come off last first. This order means the body was scrambled with key1, key2 and key,
    // and then with the same three again, before the outer pass over head and body together.
    for (std::uint16_t k : {key, key2, key1, key, key2, key1}) body = tcrypto::unscramble_d(body, k);
    EXPECT_EQ(body, request.substr(head)) << len;
  }
}

// The generated constants are the network's: these outputs may never change.
TEST(ScramblerTest, FrozenOutputsUnderTheGeneratedConstants) {
  const ByteString text = "The quick brown fox jumps over the lazy dog";
  // All six begin with 0e, because the first byte is T (0x54) xor the key's high byte 0x5A. From
  // the second byte on the pairs part ways.
  const char* frozen[] = {"0e0f1c2149d817c09ce86f19a1562cf0db591a74ef0e053530e802fbce329ca814c61a93e67249c4d3a012", "0ed84a43e686083c95a2369753b54621490b295393d18dd68870470e0247d36d837bcd11158e89b106c02f", "0e61985893260b0b21e3940afe5849f7081e8bccf2604ade14c14664baba0fe05ce5fd74758a4897a199dd", "0ede69b09736352f20a70f223e2d04a2f446f650a999c435e6f1f9cc1cf19b1750a3b4901f75051bc07954", "0efb4cfe172adaf55a9dd6e87ce0ddc833aee1c3f17fe6ee4aa3c5fe620eff3d35b7f541d0cc9e05c0d756", "0e5a1ae94168a851138897bb5002a828a38d6eff84a3261c4b158c6650bb3bf924f8b8673727a015274864"};
  for (std::size_t i = 0; i < std::size(kPairs); ++i) {
    EXPECT_EQ(test::hex(kPairs[i].scramble(text, 0x5A17)), frozen[i]) << kPairs[i].name;
  }
  EXPECT_EQ(tcrypto::salted_key(0x1234, 99, peer_constants().link_table[42]), 13509);
}

}  // namespace
}  // namespace nelvo::crypto
