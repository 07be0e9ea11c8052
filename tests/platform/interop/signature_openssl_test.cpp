// Package signatures checked both ways against the openssl tool: keys and
// signatures made by openssl verify here, and pkgsign's verify in openssl.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "platform/signature.h"
#include "support/child_process.h"
#include "support/sandbox.h"
#include "support/source_paths.h"

namespace nelvo::platform {
namespace {

using testing::run_checked;
using testing::run_program;

// Checks Ed25519 package signatures in both directions: openssl signs and the platform code
// verifies, then pkgsign signs and both verify. The tests work on files in a temporary folder,
// with the signature beside the package under the added suffix .sig. Keys must exist before
// signing, and the package must stay unchanged between signing and verifying, which the second
// test breaks on purpose at its end.
std::string read_file(const std::filesystem::path& p) {
  std::stringstream s;
  s << std::ifstream(p, std::ios::binary).rdbuf();
  return s.str();
}

std::string pkgsign() { return nelvo::testing::tools_dir().string() + "/pkgsign/pkgsign"; }

std::filesystem::path make_package(const std::filesystem::path& dir) {
  const auto file = dir / "messenger.zip";
  // Looks like a zip in its first four bytes only. That is enough, because the signature covers
  // the raw bytes, 300004 of them.
  std::ofstream(file, std::ios::binary) << "PK\x03\x04" << std::string(300000, 'm');
  return file;
}

TEST(SignatureOpenssl, SignaturesMadeByOpensslVerify) {
  testing::TempDir dir;
  const auto key = dir.path() / "key.pem";
  const auto pub = dir.path() / "key.pub";
  const auto package = make_package(dir.path());
  run_checked({"openssl", "genpkey", "-algorithm", "ed25519", "-out", key.string()});
  run_checked({"openssl", "pkey", "-in", key.string(), "-pubout", "-out", pub.string()});
  // With -rawin openssl takes the package itself as the message rather than a digest made
  // beforehand. The output name matters too, as verify_detached is given just the package path.
  run_checked({"openssl", "pkeyutl", "-sign", "-inkey", key.string(), "-rawin", "-in", package.string(), "-out",
               package.string() + ".sig"});

  auto public_key = Ed25519PublicKey::from_pem(read_file(pub));
  ASSERT_TRUE(public_key.has_value()) << public_key.error().message;
  EXPECT_TRUE(verify_detached(package, *public_key).has_value());
  // The private key openssl wrote is read too, and signs the same bytes.
  auto private_key = Ed25519PrivateKey::from_pem(read_file(key));
  ASSERT_TRUE(private_key.has_value());
  // Ed25519 signatures are deterministic, so the same key and message must give identical bytes,
  // not merely another valid signature.
  EXPECT_EQ(private_key->sign(read_file(package)).value(), read_file(package.string() + ".sig"));
}

TEST(SignatureOpenssl, PkgsignKeysAndSignaturesVerifyInOpenssl) {
  testing::TempDir dir;
  const auto stem = (dir.path() / "nelvo").string();
  const auto package = make_package(dir.path());
  run_checked({pkgsign(), "keygen", stem});
  struct stat st;
  ASSERT_EQ(stat((stem + ".key").c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second keygen never overwrites a key.
  const std::string first_key = read_file(stem + ".key");
  EXPECT_NE(run_program({pkgsign(), "keygen", stem}).exit_code, 0);
  EXPECT_EQ(read_file(stem + ".key"), first_key);

  run_checked({pkgsign(), "sign", stem + ".key", package.string()});
  const std::vector<std::string> verify = {"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", stem + ".pub",
                                           "-rawin", "-in", package.string(), "-sigfile", package.string() + ".sig"};
  auto good = run_program(verify);
  EXPECT_EQ(good.exit_code, 0) << good.output;
  auto ours = Ed25519PublicKey::from_pem(read_file(stem + ".pub"));
  ASSERT_TRUE(ours.has_value());
  EXPECT_TRUE(verify_detached(package, *ours).has_value());

  // Adds eight bytes after signing and leaves the .sig file as it was, so both verifiers must now
  // refuse.
  std::ofstream(package, std::ios::binary | std::ios::app) << "tampered";
  EXPECT_NE(run_program(verify).exit_code, 0);
  EXPECT_FALSE(verify_detached(package, *ours).has_value());

  EXPECT_EQ(run_program({pkgsign()}).exit_code, 2);
  // The public key file stands where the private key belongs, and signing with it must fail.
  EXPECT_NE(run_program({pkgsign(), "sign", stem + ".pub", package.string()}).exit_code, 0);
}

}  // namespace
}  // namespace nelvo::platform
