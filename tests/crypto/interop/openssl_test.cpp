/*
 * Compares the digests and the AES-128 code with the openssl command line tool, which must be
 * installed for these tests to pass. Each test writes random data to a file in a temporary
 * directory, runs openssl on it through run_tool and compares the output with the result computed
 * in memory. The generators have fixed seeds, so a failing length fails again on the next run.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "core/types.h"
#include "crypto/aes128.h"
#include "crypto/interop/tool.h"
#include "crypto/test_util.h"
#include "platform/digest.h"
#include "support/sandbox.h"

namespace nelvo::crypto {
namespace {

// With -r the tool prints the hex digest, a space and the file name, so the text up to the first
// space is the digest. The legacy provider is named because WHIRLPOOL lives there, and default
// must then be named as well. The failure text can't equal a hex digest, so the comparison fails.
std::string openssl_digest(const std::string& algorithm, const std::string& path) {
  auto out = test::run_tool({"openssl", "dgst", "-provider", "default", "-provider", "legacy", "-" + algorithm, "-r", path});
  if (!out) return "openssl failed";
  return out->substr(0, out->find(' '));
}

// Every digest row that OpenSSL's command line has, on random files. (MD2 and
// GOST R 34.11-94 are checked against their published values elsewhere.)
TEST(OpensslInteropTest, DigestRowsMatchOpensslDgst) {
  const std::pair<const char*, const char*> rows[] = {
      {"SHA1", "sha1"},     {"MD5", "md5"},       {"SHA256", "sha256"},       {"SHA384", "sha384"},
      {"SHA512", "sha512"}, {"SHA224", "sha224"}, {"RIPEMD160", "ripemd160"}, {"SSL3", "md5-sha1"},
      {"WHIRLPOOL", "whirlpool"}};
  nelvo::testing::TempDir dir;
  std::mt19937 rng(3);
  for (std::size_t len : {0u, 3u, 200u, 70000u}) {
    const ByteString data = test::random_bytes(rng, len);
    const auto path = (dir.path() / ("d" + std::to_string(len))).string();
    // The stream is a temporary, destroyed at the end of this statement, so the data is flushed
    // and the file closed before openssl opens it.
    std::ofstream(path, std::ios::binary) << data;
    for (const auto& [name, algorithm] : rows) {
      auto d = platform::digest(name, data);
      ASSERT_TRUE(d.has_value()) << name;
      EXPECT_EQ(test::hex(*d), openssl_digest(algorithm, path)) << name << " on " << len << " bytes";
    }
  }
}

// Pieces of odd lengths up to 1 MiB + 15: the whole blocks equal OpenSSL's
// AES-128-ECB without padding, the tail stays plain.
TEST(OpensslInteropTest, Aes128MatchesOpensslEncOnWholeBlocks) {
  nelvo::testing::TempDir dir;
  std::mt19937 rng(197);
  TBTAES128 aes;
  for (std::size_t len : {17u, 16u * 100 + 9, 65536u + 1, 1048576u + 15}) {
    const ByteString plain = test::random_bytes(rng, len);
    const ByteString key_bytes = test::random_bytes(rng, 16);
    const std::string key_hex = test::hex(key_bytes);  // lower-case digits read as themselves
    // Rounds down to a multiple of 16: 17 becomes 16, and 1048591 becomes 1048576. With -nopad
    // openssl refuses input that is not whole blocks, so only this part goes into the file.
    const std::size_t whole = len / 16 * 16;
    const auto path = (dir.path() / ("p" + std::to_string(len))).string();
    std::ofstream(path, std::ios::binary) << plain.substr(0, whole);
    const auto reference =
        test::run_tool({"openssl", "enc", "-aes-128-ecb", "-nopad", "-nosalt", "-K", key_hex, "-in", path});
    ASSERT_TRUE(reference.has_value());
    ByteString piece = plain;
    ASSERT_TRUE(aes.encrypt(utf8_to_wide(key_hex), piece));
    EXPECT_EQ(piece.size(), len);
    // EXPECT_TRUE on a plain comparison reports the length on a mismatch, where EXPECT_EQ would
    // print up to a megabyte of binary data.
    EXPECT_TRUE(piece.substr(0, whole) == *reference) << len;
    EXPECT_EQ(piece.substr(whole), plain.substr(whole));
    ASSERT_TRUE(aes.decrypt(utf8_to_wide(key_hex), piece));
    EXPECT_TRUE(piece == plain);
  }
}

}  // namespace
}  // namespace nelvo::crypto
