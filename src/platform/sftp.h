// SFTP client of the SFTP storage location, on libssh2.
//
// One SSH session with one SFTP channel per client, opened by open() and
// kept between calls; every call blocks the calling thread until it ends.
// Transfers keep many reads or writes in flight, so a link's round trip
// does not set their speed.
//
// Invariants:
//  1. The server's host key is checked before the password is sent: a key
//     stored for the host in the known-hosts file (OpenSSH format) must
//     match; a changed key is refused without asking; a key seen for the
//     first time is offered to `accept_new_key` with its SHA-256
//     fingerprint, stored when accepted and refused otherwise (also when
//     nobody is there to ask). No other known-hosts file and no ssh
//     configuration file is read.
//  2. Password login only; the password never goes into a message.
//  3. Compression zlib is offered (zlib@openssh.com, zlib), with no
//     compression as the fallback a server may choose.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/ftp.h"  // TransferProgress

namespace nelvo::platform {

struct SftpSettings {
  std::string host;
  std::uint16_t port = 22;
  std::string username;
  std::string password;
  std::string known_hosts_file;
  // Asked on the calling thread with "SHA256:..." of a host key that the
  // file does not know yet; true stores it.
  std::function<bool(const std::string& host, const std::string& fingerprint)> accept_new_key;
  std::uint32_t timeout_ms = 60000;
};

struct SftpEntry {
  std::string name;
  bool is_folder = false;
  std::uint64_t size = 0;
  std::uint32_t mtime = 0;
};

class SftpClient {
 public:
  explicit SftpClient(SftpSettings settings);
  ~SftpClient();
  SftpClient(const SftpClient&) = delete;
  SftpClient& operator=(const SftpClient&) = delete;

  // Connects, checks the host key and logs in; kind `refused` for a refused
  // host key or login.
  [[nodiscard]] std::expected<void, Error> open();
  void close();
  // Open, and not known to be lost: a session whose server closed the
  // connection since the last call counts as lost at once.
  bool active() const;

  [[nodiscard]] std::expected<std::string, Error> absolute_path(const std::string& path);
  // At most a million entries; more is `too_large`.
  [[nodiscard]] std::expected<std::vector<SftpEntry>, Error> list(const std::string& folder);
  // Attributes with links followed.
  [[nodiscard]] std::expected<SftpEntry, Error> stat(const std::string& path);
  [[nodiscard]] std::expected<void, Error> remove_file(const std::string& path);
  [[nodiscard]] std::expected<void, Error> remove_directory(const std::string& path);
  [[nodiscard]] std::expected<void, Error> make_directory(const std::string& path);
  [[nodiscard]] std::expected<void, Error> rename(const std::string& from, const std::string& to);
  // A download from a byte other than 0 hands the sink the bytes from there
  // on; a file shorter than that start is `length_mismatch`.
  [[nodiscard]] std::expected<void, Error> download(const std::string& path, const std::function<bool(std::string_view)>& sink,
                                      const TransferProgress& progress, std::uint64_t from = 0);
  [[nodiscard]] std::expected<void, Error> upload(const std::string& path, std::uint64_t size,
                                    const std::function<std::size_t(char*, std::size_t)>& source,
                                    const TransferProgress& progress);

 private:
  struct Impl;
  Error sftp_error(const std::string& what) const;
  SftpSettings m_settings;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace nelvo::platform
