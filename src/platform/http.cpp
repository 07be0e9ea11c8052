/*
 * Downloads one https resource per `get()` call with libcurl and OpenSSL, streaming the body to
 * the caller's callbacks. A `Transfer` on the stack of `get()` links the request to the C
 * callbacks: the TLS hook checks the certificate, the write hook checks the reply and hands on
 * blocks, and the progress hook watches for an interrupt. A hook that ends the request leaves its
 * reason in `stop`, which `get()` prefers to libcurl's own code when it builds the error.
 */
#include "platform/http.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>

namespace nelvo::platform {
namespace {

// libcurl hands out blocks of at most this size; larger blocks mean fewer
// callbacks on a fast link.
constexpr long kReceiveBufferBytes = 128 * 1024;

// Clients may be constructed on several threads; `call_once` makes the others wait until libcurl's
// global set-up is finished.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_2xx(long status) { return status >= 200 && status <= 299; }

// What one request shares with the libcurl callbacks.
struct Transfer {
  HttpClient* client;
  const HttpCallbacks* callbacks;
  CURL* curl;
  // Negative means the length is not known, which turns the length checks off.
  std::int64_t expected_length;
  std::string extra_ca_file;
  bool begun = false;
  // Counts only blocks that `on_data` accepted; it is also the byte count in the final result.
  std::uint64_t received = 0;
  // Set by a callback that stops the transfer, so the outcome names the real
  // reason rather than libcurl's generic "aborted" or "write error".
  std::optional<Error> stop;

  bool cancelled() const { return client->interrupted(); }

  // Gives 0 while no response has arrived, for example after a failed connection.
  int status() const {
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    return static_cast<int>(code);
  }

  // Checks that hold before the first byte of the body is handed on.
  bool begin() {
    // Set before the checks, so they run once per request even when one of them fails.
    begun = true;
    const int code = status();
    // The status comes first, so a 404 is reported as such and its error page never reaches
    // `on_data` or trips the length check.
    if (!is_2xx(code)) {
      stop = Error{code, ErrorKind::http_status, fmt::format("the server replied {}", code)};
      return false;
    }
    if (expected_length >= 0) {
      // Stays -1 when the server sends no Content-Length; the length is then enforced only by
      // counting what arrives.
      curl_off_t announced = -1;
      curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
      if (announced >= 0 && announced != expected_length) {
        stop = Error{code, ErrorKind::length_mismatch,
                         fmt::format("the server announced {} bytes, {} expected", announced,
                                     expected_length)};
        return false;
      }
    }
    // `on_begin` runs last, so the caller prepares its target only for a reply that passed the
    // other checks.
    if (cancelled() || (callbacks->on_begin && !callbacks->on_begin())) {
      stop = Error{code, ErrorKind::cancelled, "the request was cancelled"};
      return false;
    }
    return true;
  }
};

// libcurl goes on only when the number of bytes it offered is returned; CURL_WRITEFUNC_ERROR ends
// the transfer with an error.
size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  if (!t->begun && !t->begin()) return CURL_WRITEFUNC_ERROR;
  if (bytes == 0) return 0;
  // Checked before the block is handed on, so the caller never gets more than it expected: with
  // 100 expected and 90 received, a block of 20 makes 110 and is refused whole.
  if (t->expected_length >= 0 && t->received + bytes > static_cast<std::uint64_t>(t->expected_length)) {
    t->stop = Error{t->status(), ErrorKind::length_mismatch,
                        fmt::format("the body is longer than the expected {} bytes", t->expected_length)};
    return CURL_WRITEFUNC_ERROR;
  }
  if (t->cancelled() ||
      (t->callbacks->on_data && !t->callbacks->on_data(std::string_view(data, bytes)))) {
    t->stop = Error{t->status(), ErrorKind::cancelled, "the request was cancelled"};
    return CURL_WRITEFUNC_ERROR;
  }
  t->received += bytes;
  return bytes;
}

// Called by libcurl at least once a second, also while connecting, so an
// interrupt from another thread ends even a stalled request.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->cancelled()) {
    // A reason recorded earlier is kept, since it is the first cause.
    if (!t->stop) t->stop = Error{0, ErrorKind::cancelled, "the request was cancelled"};
    // Any non-zero value makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK.
    return 1;
  }
  return 0;
}

// Runs OpenSSL's standard chain check, except that a request that is being
// cancelled rejects the certificate outright.
int verify_chain(X509_STORE_CTX* store_ctx, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  if (t->cancelled()) {
    X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_APPLICATION_VERIFICATION);
    if (!t->stop) t->stop = Error{0, ErrorKind::cancelled, "the request was cancelled"};
    return 0;
  }
  return X509_verify_cert(store_ctx);
}

// libcurl calls this after setting up its own TLS options and before the handshake, which is the
// moment to extend the store and replace the verify step.
CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* user) {
  auto* t = static_cast<Transfer*>(user);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  if (!t->extra_ca_file.empty()) {
    // Added to the store libcurl filled from the system bundle: the extra
    // roots come on top of the system's, they do not replace them.
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    // Recording `stop` here makes an unreadable CA file an `invalid_request`; the returned code
    // alone would come out of `kind_of()` as `tls`.
    if (!store || X509_STORE_load_file(store, t->extra_ca_file.c_str()) != 1) {
      t->stop = Error{0, ErrorKind::invalid_request,
                          fmt::format("cannot read the CA file \"{}\"", t->extra_ca_file)};
      return CURLE_SSL_CACERT_BADFILE;
    }
  }
  // This replaces OpenSSL's built-in chain check, so `verify_chain` must call `X509_verify_cert`
  // itself. OpenSSL keeps the bare pointer `t`, which must last as long as the transfer.
  SSL_CTX_set_cert_verify_callback(ctx, verify_chain, t);
  return CURLE_OK;
}

// Used only when no callback left a reason and the client was not interrupted. Codes without a
// case become `transport`.
ErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return ErrorKind::invalid_request;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return ErrorKind::connect;
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::timeout;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_SHUTDOWN_FAILED:
      return ErrorKind::tls;
    // The connection closed before the announced Content-Length had arrived.
    case CURLE_PARTIAL_FILE:
      return ErrorKind::truncated;
    case CURLE_ABORTED_BY_CALLBACK:
      return ErrorKind::cancelled;
    default:
      return ErrorKind::transport;
  }
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

HttpClient::HttpClient(HttpSettings settings) : m_settings(std::move(settings)) { global_init(); }

HttpClient::~HttpClient() = default;

// Each return either goes through `fail`, which tells `on_error`, or follows `on_end`. An error
// can still come after `on_begin` and several `on_data` calls, so the caller must be ready to
// discard a partial body.
std::expected<HttpResult, Error> HttpClient::get(const std::string& url, const HttpCallbacks& callbacks,
                                                     std::int64_t expected_length) {
  auto fail = [&](Error error) -> std::expected<HttpResult, Error> {
    if (callbacks.on_error) callbacks.on_error(error);
    return std::unexpected(std::move(error));
  };
  if (interrupted()) return fail({0, ErrorKind::cancelled, "the request was cancelled"});

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return fail({0, ErrorKind::transport, "cannot create a transfer"});
  Transfer t{this, &callbacks, curl.get(), expected_length, m_settings.extra_ca_file, false, 0, std::nullopt};

  // "Expect:" with no value keeps libcurl from ever waiting for a 100-continue.
  std::unique_ptr<curl_slist, SlistDeleter> headers(curl_slist_append(nullptr, "Expect:"));
  char error_text[CURL_ERROR_SIZE] = {};
  // libcurl takes this limit in whole seconds, so it is rounded up: 1500 ms gives 2. The minimum
  // of 1 matters because 0 would switch the stall check off.
  const long timeout_s = std::max<long>(1, (m_settings.socket_timeout_ms + 999) / 1000);
  const long send_buffer = std::clamp<long>(m_settings.send_buffer_bytes, 16 * 1024, 2 * 1024 * 1024);

  CURL* c = curl.get();
  // Every option is checked: losing one (the https-only protocols, the
  // certificate checks, the callbacks that enforce the limits) would change
  // what the request is allowed to do, so a refused option fails it.
  CURLcode set = CURLE_OK;
  const char* failed_option = nullptr;
  // Later options are still set after a refusal, but only the first refused one is named in the
  // error.
  auto opt = [&](const char* name, CURLcode r) {
    if (r != CURLE_OK && set == CURLE_OK) {
      set = r;
      failed_option = name;
    }
  };
  opt("CURLOPT_URL", curl_easy_setopt(c, CURLOPT_URL, url.c_str()));
  opt("CURLOPT_PROTOCOLS_STR", curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https"));
  opt("CURLOPT_REDIR_PROTOCOLS_STR", curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https"));
  // Redirects are not followed, so a 302 reaches `begin()` and fails as `http_status`.
  opt("CURLOPT_FOLLOWLOCATION", curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L));
  // Keeps libcurl from using signals for timeouts, which would affect the whole process when
  // requests run on several threads.
  opt("CURLOPT_NOSIGNAL", curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L));
  opt("CURLOPT_ERRORBUFFER", curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text));
  opt("CURLOPT_HTTP_VERSION", curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
  // TLS 1.2 is the lowest version accepted, not the only one.
  opt("CURLOPT_SSLVERSION", curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)));
  opt("CURLOPT_SSL_VERIFYPEER", curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L));
  // The value 2 requires the certificate to match the host name; this is separate from the chain
  // check in `verify_chain`.
  opt("CURLOPT_SSL_VERIFYHOST", curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L));
  // A resumed session would skip the certificate callback. Together with the two connection
  // options below, this gives each request its own full handshake.
  opt("CURLOPT_SSL_SESSIONID_CACHE", curl_easy_setopt(c, CURLOPT_SSL_SESSIONID_CACHE, 0L));
  opt("CURLOPT_SSL_CTX_FUNCTION", curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, on_ssl_ctx));
  opt("CURLOPT_SSL_CTX_DATA", curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &t));
  opt("CURLOPT_FORBID_REUSE", curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L));
  opt("CURLOPT_FRESH_CONNECT", curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L));
  opt("CURLOPT_CONNECTTIMEOUT_MS", curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_settings.socket_timeout_ms)));
  // Less than one byte a second for `timeout_s` seconds counts as a stall and ends as `timeout`.
  // There is no limit on the total time, so a slow but moving download can finish.
  opt("CURLOPT_LOW_SPEED_LIMIT", curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L));
  opt("CURLOPT_LOW_SPEED_TIME", curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, timeout_s));
  opt("CURLOPT_UPLOAD_BUFFERSIZE", curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, send_buffer));
  opt("CURLOPT_BUFFERSIZE", curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kReceiveBufferBytes));
  // An empty string tells libcurl to use no proxy at all, ignoring the proxy environment variables
  // too.
  opt("CURLOPT_PROXY", curl_easy_setopt(c, CURLOPT_PROXY, m_settings.proxy.c_str()));
  opt("CURLOPT_USERAGENT", curl_easy_setopt(c, CURLOPT_USERAGENT, m_settings.user_agent.c_str()));
  opt("CURLOPT_HTTPHEADER", curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()));
  opt("CURLOPT_WRITEFUNCTION", curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write));
  opt("CURLOPT_WRITEDATA", curl_easy_setopt(c, CURLOPT_WRITEDATA, &t));
  // Progress calls are off by default; without this `on_progress` would never run and a stalled
  // request could not be interrupted.
  opt("CURLOPT_NOPROGRESS", curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L));
  opt("CURLOPT_XFERINFOFUNCTION", curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress));
  opt("CURLOPT_XFERINFODATA", curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t));
  if (set != CURLE_OK) {
    return fail({0, ErrorKind::invalid_request,
                 fmt::format("the transfer refused the option {}: {}", failed_option, curl_easy_strerror(set))});
  }
  const CURLcode code = curl_easy_perform(c);
  if (code != CURLE_OK) {
    // From most to least specific: the reason a callback recorded, then an interrupt, then
    // libcurl's code with its detailed text if it wrote one.
    if (t.stop) return fail(*t.stop);
    if (interrupted()) return fail({t.status(), ErrorKind::cancelled, "the request was cancelled"});
    std::string detail = error_text[0] ? error_text : curl_easy_strerror(code);
    return fail({t.status(), kind_of(code), std::move(detail)});
  }
  // An empty body never reached on_write: its checks run here.
  if (!t.begun && !t.begin()) return fail(*t.stop);
  // Only a short body gets this far, as `on_write` refuses excess. It catches a reply without
  // Content-Length that ends cleanly at, say, 60 of 100 bytes, which libcurl counts as a success.
  if (expected_length >= 0 && t.received != static_cast<std::uint64_t>(expected_length)) {
    return fail({t.status(), ErrorKind::length_mismatch,
                 fmt::format("received {} bytes, {} expected", t.received, expected_length)});
  }
  if (callbacks.on_end) callbacks.on_end();
  return HttpResult{t.status(), t.received};
}

}  // namespace nelvo::platform
