/*
 * Keeps the authority's whole state as files in one folder and lets openssl work on them. The
 * constructor lays out the database, serial number and configuration that `openssl ca` reads, then
 * makes the root. After that issue() creates a key and a signing request per server and has the
 * root sign it, moving the shared database and serial files forward. The openssl runs go through
 * run_checked, so a failing one throws.
 */
#include "certs.h"

#include <arpa/inet.h>

#include <fstream>

#include "child_process.h"

namespace nelvo::testing {
namespace {

// The unnamed stream closes at the end of the statement, so openssl finds the full text.
void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// inet_pton takes numeric text only and looks nothing up, so "localhost" gives false; 16 bytes
// hold the larger, IPv6 form.
bool is_ip_address(const std::string& host) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

}  // namespace

TestCa::TestCa(std::filesystem::path dir, std::string name) : m_dir(std::move(dir)) {
  // Paths build on m_dir because `dir` has been moved from.
  m_root = m_dir / "ca.pem";
  m_key = m_dir / "ca.key";
  m_config = m_dir / "ca.cnf";
  std::filesystem::create_directories(m_dir / "issued");
  // `openssl ca` needs both files to exist: an empty database means nothing issued yet, and the
  // serial is hexadecimal, so the first certificate gets 0x1000.
  write_file(m_dir / "index.txt", "");
  write_file(m_dir / "serial", "1000\n");
  // `openssl ca` rather than `x509 -req`: only it can set a validity period
  // in the past, which the expired certificates need.
  write_file(m_config,
             "[ca]\ndefault_ca = test_ca\n"
             "[test_ca]\n"
             "database = " + (m_dir / "index.txt").string() + "\n"
             "new_certs_dir = " + (m_dir / "issued").string() + "\n"
             "certificate = " + m_root.string() + "\n"
             "private_key = " + m_key.string() + "\n"
             "serial = " + (m_dir / "serial").string() + "\n"
             "default_md = sha256\ndefault_days = 365\npolicy = any\n"
             "unique_subject = no\nemail_in_dn = no\ncopy_extensions = none\n"
             "[any]\ncommonName = supplied\n");
  run_checked({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
               "-nodes", "-keyout", m_key.string(), "-out", m_root.string(), "-days", "3650", "-subj",
               "/CN=" + name, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
               "keyUsage=critical,keyCertSign,cRLSign"});
}

ServerCert TestCa::issue(const std::string& file_stem, const std::vector<std::string>& hosts,
                         CertValidity validity) {
  ServerCert out{m_dir / (file_stem + ".pem"), m_dir / (file_stem + ".key")};
  const auto csr = m_dir / (file_stem + ".csr");
  const auto ext = m_dir / (file_stem + ".ext");
  std::string san;
  for (const auto& host : hosts) {
    if (!san.empty()) san += ",";
    san += (is_ip_address(host) ? "IP:" : "DNS:") + host;
  }
  // The extensions are supplied at signing, since copy_extensions = none drops those of a request.
  write_file(ext, "[server]\nbasicConstraints = CA:FALSE\nkeyUsage = digitalSignature\n"
                  "extendedKeyUsage = serverAuth\nsubjectAltName = " + san + "\n");
  run_checked({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
               "-nodes", "-keyout", out.key.string(), "-out", csr.string(), "-subj",
               "/CN=" + (hosts.empty() ? std::string("server") : hosts.front())});
  // -batch skips the confirmation questions, which nobody could answer: run_program gives the tool
  // /dev/null as input.
  std::vector<std::string> sign = {"openssl", "ca", "-batch", "-notext", "-config", m_config.string(),
                                   "-in", csr.string(), "-out", out.cert.string(), "-extfile",
                                   ext.string(), "-extensions", "server"};
  if (validity == CertValidity::expired) {
    sign.insert(sign.end(), {"-startdate", "20200101000000Z", "-enddate", "20200601000000Z"});
  }
  run_checked(sign);
  return out;
}

}  // namespace nelvo::testing
