#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <string>

#include "crypto/sha1.h"
#include "crypto/sha1_compress.h"
#include "crypto/test_util.h"

namespace nelvo::crypto {
namespace {

using test::hex;

ByteString openssl_sha1(const ByteString& data) {
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return ByteString(reinterpret_cast<const char*>(d), sizeof d);
}

// FIPS 180-4 examples (the NIST example values for SHA-1).
TEST(Sha1Test, FipsExamples) {
  struct Case {
    ByteString message;
    const char* digest;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "a49b2446a02c645bf419f995b67091253a04a259"},
      {ByteString(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(TSha1::hash(c.message)), c.digest) << c.message.size() << " bytes";
  }
}

TEST(Sha1Test, DigestBeforeFinalIsTwentyZerosAndNoUpdateIsEmptyMessage) {
  TSha1 sha;
  EXPECT_EQ(sha.GetDigest(), ByteString(20, '\0'));
  sha.Update("ignored", 0);
  sha.Final();
  EXPECT_EQ(hex(sha.GetDigest()), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

// The padding edges (55 fits one block, 56 needs two, 64 compresses during
// Update) and any split of the input into runs give the plain SHA-1.
TEST(Sha1Test, EveryLengthAndSplitMatchesOpenSsl) {
  std::mt19937 rng(180);
  for (std::size_t len : {1u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 127u, 128u, 129u, 1000u, 4097u}) {
    const ByteString data = test::random_bytes(rng, len);
    const ByteString want = openssl_sha1(data);
    EXPECT_EQ(TSha1::hash(data), want) << len;
    for (std::size_t run : {1u, 3u, 63u, 64u, 65u}) {
      TSha1 sha;
      for (std::size_t at = 0; at < len; at += run) sha.Update(data.data() + at, std::min(run, len - at));
      sha.Final();
      EXPECT_EQ(sha.GetDigest(), want) << len << " in runs of " << run;
    }
  }
}

TEST(Sha1Test, DigestKeepsZeroBytes) {
  // Search a short input whose digest holds a zero byte: the string must
  // still be 20 long.
  for (int i = 0;; ++i) {
    const ByteString d = TSha1::hash(std::to_string(i));
    if (d.find('\0') != ByteString::npos) {
      EXPECT_EQ(d.size(), 20u);
      EXPECT_EQ(d, openssl_sha1(std::to_string(i)));
      break;
    }
  }
}

// Whether the kernel lists the SHA extensions and the vector sets they
// need among this processor's flags: where it does, the accelerated path
// must be taken.
bool cpuinfo_lists_sha_extensions() {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    const std::set<std::string> flags{std::istream_iterator<std::string>(words), {}};
    return flags.contains("sha_ni") && flags.contains("ssse3") && flags.contains("sse4_1");
  }
  return false;
}

TEST(Sha1Test, AcceleratedAndPortableCompressionAgree) {
  std::uint32_t a[5], b[5];
  std::copy(std::begin(sha1_detail::kFipsInit), std::end(sha1_detail::kFipsInit), a);
  std::copy(std::begin(sha1_detail::kFipsInit), std::end(sha1_detail::kFipsInit), b);
  std::mt19937 rng(7);
  const ByteString blocks = test::random_bytes(rng, 64 * 37);
  const auto* p = reinterpret_cast<const unsigned char*>(blocks.data());
  const bool accelerated = sha1_detail::compress_accelerated(a, p, 37);
  ASSERT_EQ(accelerated, cpuinfo_lists_sha_extensions()) << "the SHA extensions in /proc/cpuinfo's flags";
  // Without them the call declines and leaves the state alone.
  if (accelerated) sha1_detail::compress_with_constants(b, p, 37, sha1_detail::kFipsRoundConstants);
  EXPECT_TRUE(std::equal(a, a + 5, b));
}

}  // namespace
}  // namespace nelvo::crypto
