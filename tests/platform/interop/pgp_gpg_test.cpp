// The OpenPGP reader on files that GnuPG makes with `gpg --symmetric`, the
// way a peer's avatar file is made: batch mode, the key given as passphrase
// through loopback pinentry, a throw-away GNUPGHOME.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/pgp.h"
#include "support/child_process.h"
#include "support/sandbox.h"
#include "support/scoped_env.h"

namespace nelvo::platform {
namespace {

using testing::run_checked;
using testing::run_program;

// Has gpg encrypt test data with a passphrase and checks that decrypt_with_passphrase gives back
// the same bytes. The fixture points GNUPGHOME at a private folder before gpg runs, and
// gpg_symmetric passes the data through files in the same temporary directory. The tests then vary
// the algorithms, the armor and the characters of the key.
std::string read_file(const std::filesystem::path& p) {
  std::stringstream s;
  s << std::ifstream(p, std::ios::binary).rdbuf();
  return s.str();
}

class PgpGpg : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(m_dir.path() / "gnupg");
    // Mode 0700: GnuPG warns about a home folder that other users can get into.
    std::filesystem::permissions(m_dir.path() / "gnupg", std::filesystem::perms::owner_all);
    m_env.set("GNUPGHOME", (m_dir.path() / "gnupg").string());
  }
  // Runs before the members are destroyed, so GNUPGHOME still names this test's folder and the
  // daemons stopped are the ones belonging to it.
  void TearDown() override { run_program({"gpgconf", "--kill", "all"}); }

  // gpg --symmetric of `plain` with the extra options; the file's bytes.
  std::string gpg_symmetric(const std::string& plain, const std::string& key, std::vector<std::string> options) {
    const auto in = m_dir.path() / "plain.bin";
    const auto out = m_dir.path() / "avatar.pgp";
    std::ofstream(in, std::ios::binary) << plain;
    // --yes lets a later variant overwrite the avatar.pgp of the one before, and loopback mode
    // lets gpg take the passphrase from the command line without a prompt.
    std::vector<std::string> argv = {"gpg",          "--batch",      "--yes",         "--quiet",
                                     "--pinentry-mode", "loopback", "--passphrase", key,
                                     "--symmetric",  "--output",     out.string()};
    // Goes in before the last three elements. With {"--armor"} the end of the command becomes:
    // --armor --symmetric --output avatar.pgp plain.bin.
    argv.insert(argv.end() - 3, options.begin(), options.end());
    argv.push_back(in.string());
    run_checked(argv);
    return read_file(out);
  }

  testing::TempDir m_dir;
  testing::ScopedEnv m_env;
};

TEST_F(PgpGpg, GpgSymmetricFilesDecrypt) {
  std::string plain = "\x89PNG\r\n\x1a\n";
  // 31 is odd, so the pattern runs through all 256 byte values before it repeats; i = 9 gives 279,
  // stored as 23. The data is thus binary and still compressible.
  for (int i = 0; i < 5000; ++i) plain += static_cast<char>((i * 31) & 0xFF);
  const std::vector<std::vector<std::string>> variants = {
      {},
      {"--cipher-algo", "AES128", "--compress-algo", "zlib"},
      {"--cipher-algo", "AES256", "--compress-algo", "bzip2"},
      {"--cipher-algo", "CAMELLIA256", "--compress-algo", "none"},
      {"--cipher-algo", "TWOFISH", "--compress-algo", "zip"},
      {"--armor"},
      {"--s2k-digest-algo", "SHA512", "--s2k-count", "65536"},
  };
  for (const auto& options : variants) {
    std::string label;
    for (const auto& o : options) label += o + " ";
    const std::string message = gpg_symmetric(plain, "Avatar-Key-7", options);
    auto result = decrypt_with_passphrase(message, "Avatar-Key-7");
    ASSERT_TRUE(result.has_value()) << label << result.error().message;
    EXPECT_EQ(result->data, plain) << label;
    EXPECT_TRUE(result->encrypted) << label;
    // The wrong key has to be reported as an error, not answered with garbled data.
    EXPECT_FALSE(decrypt_with_passphrase(message, "Avatar-Key-8").has_value()) << label;
  }
}

TEST_F(PgpGpg, UnicodeKeysMatchGnuPGsUtf8) {
  // Written as hex escapes, so the bytes do not depend on the encoding the source is compiled
  // with.
  const std::string key = "Schl\xc3\xbcssel-\xe2\x82\xac";  // "Schlüssel-€" in UTF-8
  const std::string message = gpg_symmetric("picture", key, {});
  auto result = decrypt_with_passphrase(message, key);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->data, "picture");
}

}  // namespace
}  // namespace nelvo::platform
