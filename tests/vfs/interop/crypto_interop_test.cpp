// The engine crypto against Debian's own tools: coreutils base64 and the
// openssl command (DES and MD4 through its legacy provider).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "support/child_process.h"
#include "support/sandbox.h"
#include "vfs/block_ciphers.h"
#include "vfs/crypto_test_util.h"
#include "vfs/formats.h"

namespace nelvo::vfs {
namespace {

using test::hex;
using nelvo::testing::run_checked;

// Runs the engine's Base64 conversion, block ciphers and MD4 over seeded pseudo-random data and
// expects the same results from the command-line tools. Input reaches a tool through a file in the
// fixture's temporary directory. Text results are taken from what run_checked returns, while
// binary results go to a second file and are read back, and the cipher tests compare both sides as
// hex. The cipher helpers add no padding, so their callers pass whole blocks.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void write_file(const std::filesystem::path& p, std::string_view data) {
  std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

class VfsCryptoInterop : public ::testing::Test {
 protected:
  std::filesystem::path file(const char* name) const { return m_dir.path() / name; }
  // `openssl enc` over `in` without padding; answers the output bytes.
  std::string openssl_enc(const std::string& cipher, std::string_view key, std::string_view in, bool decrypt,
                          bool legacy) {
    write_file(file("in"), in);
    // With -nopad the output is as long as the input, which must be a multiple of the block size.
    // ECB uses no initialization vector, so none is passed.
    std::vector<std::string> argv = {"openssl", "enc", "-" + cipher, "-nopad", "-K", hex(key),
                                     "-in", file("in").string(), "-out", file("out").string()};
    if (decrypt) argv.push_back("-d");
    // Naming a provider stops openssl from loading the default one by itself, so both are named.
    if (legacy) argv.insert(argv.end(), {"-provider", "legacy", "-provider", "default"});
    run_checked(argv);
    return read_file(file("out"));
  }
  nelvo::testing::TempDir m_dir;
};

// Takes data by value and works on that copy in place, so the caller's string stays as it was for
// the openssl run.
std::string ecb(const TCipherClass& cls, std::string_view key, std::string data, bool decrypt = false) {
  Ref<TCipher> c = cls.Create("", nullptr);
  c->Init(key.data(), static_cast<int>(key.size()), nullptr);
  c->set_mode(modeECB);
  if (decrypt) c->DecryptBuffer(data.data(), data.data(), static_cast<std::int64_t>(data.size()));
  else c->EncryptBuffer(data.data(), data.data(), static_cast<std::int64_t>(data.size()));
  return data;
}

TEST_F(VfsCryptoInterop, Base64EqualsCoreutils) {
  std::mt19937 rng(4648);
  // Base64 turns three bytes into four characters, so 0 to 5 cover each remainder with and without
  // a full group before it. 57 bytes make 19 groups or 76 characters, the width at which base64
  // wraps by default; 58 and 59 go just past it.
  for (std::size_t len : {0u, 1u, 2u, 3u, 4u, 5u, 57u, 58u, 59u, 100u, 1000u, 4097u}) {
    const std::string data = test::random_bytes(rng, len);
    write_file(file("data"), data);
    const std::string ours = kStringFormat_MIME64.BytesToText(data.data(), static_cast<std::int64_t>(len));
    // -w0 turns wrapping off and leaves out the final newline, so the texts can be compared whole.
    std::string theirs = run_checked({"base64", "-w0", file("data").string()});
    EXPECT_EQ(ours, theirs) << len;
    write_file(file("text"), ours);
    // The shell is there for the redirection. The paths arrive as $0 and $1, so they need no
    // quoting of their own inside the script.
    run_checked({"sh", "-c", "base64 -d \"$0\" > \"$1\"", file("text").string(), file("decoded").string()});
    EXPECT_EQ(read_file(file("decoded")), data) << len;
    EXPECT_EQ(kStringFormat_MIME64.TextToBytes(theirs.data(), static_cast<std::int64_t>(theirs.size())), data);
  }
}

TEST_F(VfsCryptoInterop, AesEqualsOpenssl) {
  std::mt19937 rng(197);
  for (auto [len, name] : {std::pair{16, "aes-128-ecb"}, std::pair{24, "aes-192-ecb"}}) {
    const std::string key = test::random_bytes(rng, static_cast<std::size_t>(len));
    // 64 blocks of 16 bytes, 1024 in all.
    const std::string data = test::random_bytes(rng, 16 * 64);
    for (bool instructions : {true, false}) {
      // The setting belongs to the class and outlives this test, so the previous value is kept and
      // put back after the comparison. A failed EXPECT carries on and still reaches that line.
      const bool old = TCipher_Rijndael::UseInstructions(instructions);
      EXPECT_EQ(hex(ecb(TCipher_Rijndael::Class, key, data)), hex(openssl_enc(name, key, data, false, false)))
          << name;
      TCipher_Rijndael::UseInstructions(old);
    }
  }
}

// DES, and 3TDES as three openssl DES passes over its three parts with the
// exchange of words 1 and 2 between them (third key: eight zero bytes).
TEST_F(VfsCryptoInterop, DesEqualsOpenssl) {
  std::mt19937 rng(46);
  const std::string key = test::random_bytes(rng, 8);
  const std::string data = test::random_bytes(rng, 8 * 64);
  EXPECT_EQ(hex(ecb(TCipher_1DES::Class, key, data)), hex(openssl_enc("des-ecb", key, data, false, true)));

  const std::string k16 = test::random_bytes(rng, 16);
  const std::string block = test::random_bytes(rng, 24);
  auto exchange = [](std::string b) {
    // Swaps bytes 4 to 7 with bytes 8 to 11, across the border of the first two DES blocks: words
    // 0 1 2 3 4 5 become 0 2 1 3 4 5. Doing it twice restores the order.
    for (int n = 0; n < 4; ++n) std::swap(b[4 + n], b[8 + n]);
    return b;
  };
  std::string want = openssl_enc("des-ecb", k16.substr(0, 8), block, false, true);
  // The middle pass decrypts with the second half of the key, with one exchange before it and one
  // after.
  want = exchange(openssl_enc("des-ecb", k16.substr(8, 8), exchange(want), true, true));
  want = openssl_enc("des-ecb", std::string(8, '\0'), want, false, true);
  EXPECT_EQ(hex(ecb(TCipher_3TDES::Class, k16, block)), hex(want));
}

TEST_F(VfsCryptoInterop, Md4EqualsOpenssl) {
  std::mt19937 rng(1320);
  // MD4 pads with at least one byte and an eight-byte length to fill 64-byte blocks. 55 + 1 + 8 is
  // exactly 64, while 56 already needs a second block; 63, 64 and 65 lie around the block border.
  for (std::size_t len : {0u, 55u, 56u, 63u, 64u, 65u, 1000u, 100000u}) {
    const std::string data = test::random_bytes(rng, len);
    write_file(file("data"), data);
    const std::string out = run_checked(
        {"openssl", "dgst", "-md4", "-provider", "legacy", "-provider", "default", "-r", file("data").string()});
    Ref<THash> h = THash_MD4::Create();
    h->Start();
    h->Feed(data.data(), static_cast<std::int64_t>(len));
    h->Finish();
    // With -r the digest comes first on the line, and its 16 bytes take 32 hex digits; the file
    // name after it is cut off.
    EXPECT_EQ(out.substr(0, 32), hex(h->Digest(), 16)) << len;
  }
}

}  // namespace
}  // namespace nelvo::vfs
