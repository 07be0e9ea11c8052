// FTP client of the FTP storage location, on libcurl.
//
// One control connection per client, opened by open() and kept between
// calls, with its TLS session: every file of an operation goes through the
// one login. A connection the server dropped is opened again by the next
// call; one that cannot be opened again leaves the client inactive. Every
// call blocks the calling thread until it ends.
//
// Invariants:
//  1. TLS is explicit (AUTH TLS) and protects the data channel too; TLS 1.2
//     is the lowest version offered. The server's chain must lead to a root
//     of the system's bundle or of the extra CA file, and its name must match
//     the host. A server that refuses AUTH TLS is refused, unless plain
//     transport was allowed: then TLS is still tried first.
//  2. Passive mode, binary transfers. Paths are absolute paths on the server
//     ("/dir/name"), sent as they are; no path ever goes into a command of
//     its own making through the URL: file commands are quoted commands.
//  3. The password travels only in the login command: never in a URL, a
//     message of an Error or anything else this layer hands out.
//  4. A failure's message is the server's own last negative reply text when
//     there is one, else libcurl's text.
//  5. Names are UTF-8 bytes on the wire (RFC 2640); whether the server takes
//     them so is known after open().
//  6. A negative answer to a command never costs the connection: libcurl
//     drops a control connection whose quoted command failed, so every
//     quoted command is sent as one whose failure libcurl lets pass, and
//     its reply code says whether it was done.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace nelvo::platform {

struct FtpSettings {
  std::string host;
  std::uint16_t port = 21;
  std::string username;
  std::string password;
  bool allow_plain = false;
  std::string extra_ca_file;
  // No progress for this long fails a call (a silent server); not a wait of
  // the program.
  std::uint32_t timeout_ms = 60000;
};

// Progress of a transfer: bytes done and the whole size (0 while unknown).
// Answer false to cancel the transfer.
using TransferProgress = std::function<bool(std::uint64_t done, std::uint64_t total)>;

class FtpClient {
 public:
  explicit FtpClient(FtpSettings settings);
  ~FtpClient();
  FtpClient(const FtpClient&) = delete;
  FtpClient& operator=(const FtpClient&) = delete;

  // Connects and logs in. A server without AUTH TLS while plain transport is
  // not allowed fails with kind `refused` and the message "TLS required".
  [[nodiscard]] std::expected<void, Error> open();
  void close();
  // Logged in, on a control connection that still stands: a server that
  // went (or closed the connection) leaves the session inactive.
  bool active() const;

  // LIST of a folder; each line of the reply (without its line end) in order.
  // A line above 64 KiB ends the listing as `too_large`.
  [[nodiscard]] std::expected<void, Error> list(const std::string& folder, const std::function<void(std::string_view)>& on_line);
  // SIZE answers for files only; CWD for folders only. False when the
  // server answered no; an error when it could not be asked (then a session
  // that cannot be had again leaves the client inactive).
  [[nodiscard]] std::expected<bool, Error> file_exists(const std::string& path);
  [[nodiscard]] std::expected<bool, Error> directory_exists(const std::string& path);
  [[nodiscard]] std::expected<void, Error> remove_file(const std::string& path);
  [[nodiscard]] std::expected<void, Error> remove_directory(const std::string& path);
  [[nodiscard]] std::expected<void, Error> make_directory(const std::string& path);
  [[nodiscard]] std::expected<void, Error> rename(const std::string& from, const std::string& to);
  // Whole-file transfers; `sink` takes each block (false stops it), `source`
  // fills the buffer and answers the bytes given (0 at the end). A download
  // from a byte other than 0 (REST) hands the sink the bytes from there on,
  // and its progress counts the bytes before it as done.
  [[nodiscard]] std::expected<void, Error> download(const std::string& path, const std::function<bool(std::string_view)>& sink,
                                      const TransferProgress& progress, std::uint64_t from = 0);
  [[nodiscard]] std::expected<void, Error> upload(const std::string& path, std::uint64_t size,
                                    const std::function<std::size_t(char*, std::size_t)>& source,
                                    const TransferProgress& progress);
  // The same upload, then on the same call its rename to `rename_to` (RNFR
  // and RNTO right after the transfer). `stored` tells whether all the
  // bytes arrived; a failure after that is the rename's, with the server's
  // text.
  [[nodiscard]] std::expected<void, Error> upload(const std::string& path, std::uint64_t size,
                                                  const std::function<std::size_t(char*, std::size_t)>& source,
                                                  const TransferProgress& progress, const std::string& rename_to,
                                                  bool& stored);

  // The text of the server's last reply (without its code).
  const std::string& last_reply() const { return m_last_reply; }
  // Whether the server takes names as UTF-8 (it lists the UTF8 feature or
  // accepted OPTS UTF8 ON); known after open(). Without it only ASCII names
  // travel unchanged.
  bool utf8_names() const { return m_utf8; }

 private:
  struct Impl;
  // Quoted commands, one line each, sent in order after the login; every
  // reply line goes to `replies` when given. Each command's final reply code
  // goes to `codes` when given; without it the first command the server
  // refused fails the call with the server's text.
  [[nodiscard]] std::expected<void, Error> command(const std::vector<std::string>& lines,
                                                   std::vector<std::string>* replies = nullptr,
                                                   std::vector<int>* codes = nullptr);
  // A call failed: a session that cannot be had is no longer active.
  std::expected<void, Error> settle(std::expected<void, Error> result);
  // After a transfer that failed: the control connection is closed, so that
  // no late reply of that transfer answers a later command.
  void drop_connection();
  std::string url_of(const std::string& path) const;

  FtpSettings m_settings;
  std::unique_ptr<Impl> m_impl;
  bool m_active = false;
  std::string m_last_reply;
  bool m_utf8 = false;
  bool m_utf8_option = false;  // the server switched to UTF-8 only because it was asked: asked on every call
  bool m_utf8_asked = false;   // the server took OPTS UTF8 ON: a new connection asks again
  bool m_binary = false;       // the connection is in binary mode (TYPE I)
  bool m_fresh = false;        // the last call went over a connection it had to open anew
};

}  // namespace nelvo::platform
