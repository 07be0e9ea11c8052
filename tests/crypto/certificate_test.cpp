#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>

#include "core/clock.h"
#include "crypto/certificate.h"
#include "crypto/crypto.h"
#include "support/source_paths.h"

namespace nelvo::crypto {
namespace {

// Certificates made with the openssl tool (no keys kept): a root, an
// intermediate and a TLS server leaf for "files.example.test", valid from
// 2026-12-14 for ten years.
class CertificateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = nelvo::testing::source_dir() / "tests" / "crypto" / "fixtures";
    m_leaf = slurp("cert_leaf_files_example_test.der");
    m_intermediate = slurp("cert_intermediate.der");
    m_roots = (m_dir / "cert_root.pem").string();
    at("2027-06-01");
  }
  void TearDown() override { core::set_clock(nullptr); }

  ByteString slurp(const char* name) {
    std::ifstream f(m_dir / name, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Puts the process clock at midnight UTC of a date.
  void at(const char* date) {
    std::tm tm{};
    std::istringstream(date) >> std::get_time(&tm, "%Y-%m-%d");
    m_clock = std::make_unique<core::ManualClock>(1000, static_cast<std::int64_t>(timegm(&tm)) * 1000);
    core::set_clock(m_clock.get());
  }
  bool check(const std::string& host, std::vector<ByteString> chain) {
    return validate_server_certificate(host, m_leaf, chain, m_roots);
  }

  std::filesystem::path m_dir;
  ByteString m_leaf, m_intermediate;
  std::string m_roots;
  std::unique_ptr<core::ManualClock> m_clock;
};

TEST_F(CertificateTest, ValidChainForTheAddressedHost) {
  EXPECT_TRUE(check("files.example.test", {m_intermediate}));
  EXPECT_TRUE(check("FILES.example.test", {m_intermediate}));
}

TEST_F(CertificateTest, EveryFailureAnswersFalse) {
  EXPECT_FALSE(check("other.example.test", {m_intermediate})) << "valid, but for another host";
  EXPECT_FALSE(check("", {m_intermediate}));
  EXPECT_FALSE(check("files.example.test", {})) << "intermediate missing";
  EXPECT_FALSE(check("files.example.test", {"not a certificate"}));
  EXPECT_FALSE(validate_server_certificate("files.example.test", "garbage", {m_intermediate}, m_roots));
  EXPECT_FALSE(validate_server_certificate("files.example.test", m_leaf, {m_intermediate}, "/nonexistent.pem"));
  at("2026-06-01");
  EXPECT_FALSE(check("files.example.test", {m_intermediate})) << "not yet valid";
  at("2037-01-01");
  EXPECT_FALSE(check("files.example.test", {m_intermediate})) << "expired";
}

// The handler the TLS clients attach uses the system's roots, which do not
// hold the test root.
TEST_F(CertificateTest, HandlerUsesTheSystemRoots) {
  bool valid = true;
  tcrypto::on_certificate_validate({"files.example.test", m_leaf, {m_intermediate}}, valid);
  EXPECT_FALSE(valid);
}

}  // namespace
}  // namespace nelvo::crypto
