// A small certificate authority made with the openssl tool, for tests that
// talk TLS to a real server: a root certificate and server certificates for
// given host names, current or expired.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace nelvo::testing {

enum class CertValidity { current, expired };

struct ServerCert {
  std::filesystem::path cert;  // PEM, the leaf alone
  std::filesystem::path key;   // PEM, unencrypted
};

class TestCa {
 public:
  // Creates the CA's key and self-signed root in `dir` (which must exist).
  TestCa(std::filesystem::path dir, std::string name = "Nelvo Test CA");

  const std::filesystem::path& root_cert() const { return m_root; }

  // A server certificate whose subject alternative names are `hosts`
  // (IP addresses become IP entries, anything else DNS entries).
  ServerCert issue(const std::string& file_stem, const std::vector<std::string>& hosts,
                   CertValidity validity = CertValidity::current);

 private:
  std::filesystem::path m_dir;
  std::filesystem::path m_root;
  std::filesystem::path m_key;
  std::filesystem::path m_config;
};

}  // namespace nelvo::testing
