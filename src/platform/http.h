// Blocking HTTPS client of the updater, on libcurl with OpenSSL.
//
// One request at a time per client; the calling thread blocks until the
// request ends. The reply body reaches the caller through callbacks, in this
// order and on the calling thread:
//
//   on_begin        once, when a 2xx reply starts (also for an empty body);
//   on_data         each block as it arrives (blocks are never empty);
//   on_end          once, after the whole body arrived and every check passed;
//   on_error        once, instead of on_end, when the request failed.
//
// Invariants:
//  1. Only a 2xx final reply counts as a success. Any other status is an
//     error of kind http_status: no begin, no data, the body is dropped.
//  2. With an expected length, a body of any other length is an error
//     (length_mismatch), detected as early as possible: an announced
//     Content-Length that differs fails before on_begin, an overlong body
//     fails before the block that overruns it is delivered.
//  3. A body shorter than the server's own Content-Length is an error
//     (truncated), never a success.
//  4. The server certificate is validated the standard way: chain to a root
//     of the system store or of the extra CA file, host name, validity
//     period. TLS 1.2 is the lowest version offered. Only https URLs are
//     accepted and redirects are not followed (a 3xx is not a success).
//  5. interrupt() (any thread) or a callback returning false cancels the
//     request: the certificate is rejected if the handshake is still under
//     way, the connection is closed, on_error reports `cancelled`.
//  6. Every request runs on its own connection, closed when the request ends:
//     no connection is kept or reused, no TLS session resumed.
//
// Timeouts are network timeouts measured by libcurl in real time: they guard
// against a silent peer, they are not waits of the program.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace nelvo::platform {

struct HttpSettings {
  // Connect and idle timeout: no progress for this long fails the request.
  std::uint32_t socket_timeout_ms = 60000;
  // Buffer for request bodies sent to the server.
  std::uint32_t send_buffer_bytes = 65535;
  // "host:port" (or a proxy URL) to go through; empty: no proxy at all
  // (the proxy variables of the environment are ignored too).
  std::string proxy;
  std::string user_agent;
  // A PEM file whose certificates are trusted as roots in addition to the
  // system's; empty: the system store only. A file that cannot be read fails
  // every request instead of being skipped.
  std::string extra_ca_file;
};

// A failed request is an Error: its kind says what failed (invalid_request,
// connect, tls, timeout, http_status, truncated, length_mismatch, too_large,
// cancelled, transport), its code is the reply's status when one arrived.

struct HttpCallbacks {
  // Return false to cancel the request.
  std::function<bool()> on_begin;
  std::function<bool(std::string_view block)> on_data;
  std::function<void()> on_end;
  std::function<void(const Error&)> on_error;
};

struct HttpResult {
  long status = 0;
  std::uint64_t body_bytes = 0;
};

inline constexpr std::int64_t kAnyLength = -1;

class HttpClient {
 public:
  explicit HttpClient(HttpSettings settings = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const HttpSettings& settings() const { return m_settings; }
  void set_settings(HttpSettings settings) { m_settings = std::move(settings); }

  // GETs `url` and feeds the callbacks (see the top of this file). Returns the
  // same error that on_error received.
  [[nodiscard]] std::expected<HttpResult, Error> get(const std::string& url, const HttpCallbacks& callbacks,
                                           std::int64_t expected_length = kAnyLength);

  // Cancels the request under way, from any thread. The flag is sticky: a
  // get() that starts after it fails at once with `cancelled`, so an interrupt
  // that races with the start of a request is never lost. clear_interrupt()
  // makes the client usable again.
  void interrupt() { m_interrupted.store(true); }
  void clear_interrupt() { m_interrupted.store(false); }
  bool interrupted() const { return m_interrupted.load(); }

 private:
  HttpSettings m_settings;
  std::atomic<bool> m_interrupted{false};
};

}  // namespace nelvo::platform
