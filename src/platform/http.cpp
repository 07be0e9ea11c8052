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
  std::int64_t expected_length;
  std::string extra_ca_file;
  bool begun = false;
  std::uint64_t received = 0;
  // Set by a callback that stops the transfer, so the outcome names the real
  // reason rather than libcurl's generic "aborted" or "write error".
  std::optional<HttpError> stop;

  bool cancelled() const { return client->interrupted(); }

  long status() const {
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }

  // Checks that hold before the first byte of the body is handed on.
  bool begin() {
    begun = true;
    const long code = status();
    if (!is_2xx(code)) {
      stop = HttpError{HttpErrorKind::http_status, code, fmt::format("the server replied {}", code)};
      return false;
    }
    if (expected_length >= 0) {
      curl_off_t announced = -1;
      curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
      if (announced >= 0 && announced != expected_length) {
        stop = HttpError{HttpErrorKind::length_mismatch, code,
                         fmt::format("the server announced {} bytes, {} expected", announced,
                                     expected_length)};
        return false;
      }
    }
    if (cancelled() || (callbacks->on_begin && !callbacks->on_begin())) {
      stop = HttpError{HttpErrorKind::cancelled, code, "the request was cancelled"};
      return false;
    }
    return true;
  }
};

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  if (!t->begun && !t->begin()) return CURL_WRITEFUNC_ERROR;
  if (bytes == 0) return 0;
  if (t->expected_length >= 0 && t->received + bytes > static_cast<std::uint64_t>(t->expected_length)) {
    t->stop = HttpError{HttpErrorKind::length_mismatch, t->status(),
                        fmt::format("the body is longer than the expected {} bytes", t->expected_length)};
    return CURL_WRITEFUNC_ERROR;
  }
  if (t->cancelled() ||
      (t->callbacks->on_data && !t->callbacks->on_data(std::string_view(data, bytes)))) {
    t->stop = HttpError{HttpErrorKind::cancelled, t->status(), "the request was cancelled"};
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
    if (!t->stop) t->stop = HttpError{HttpErrorKind::cancelled, 0, "the request was cancelled"};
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
    if (!t->stop) t->stop = HttpError{HttpErrorKind::cancelled, 0, "the request was cancelled"};
    return 0;
  }
  return X509_verify_cert(store_ctx);
}

CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* user) {
  auto* t = static_cast<Transfer*>(user);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  if (!t->extra_ca_file.empty()) {
    // Added to the store libcurl filled from the system bundle: the extra
    // roots come on top of the system's, they do not replace them.
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    if (!store || X509_STORE_load_file(store, t->extra_ca_file.c_str()) != 1) {
      t->stop = HttpError{HttpErrorKind::invalid_request, 0,
                          fmt::format("cannot read the CA file \"{}\"", t->extra_ca_file)};
      return CURLE_SSL_CACERT_BADFILE;
    }
  }
  SSL_CTX_set_cert_verify_callback(ctx, verify_chain, t);
  return CURLE_OK;
}

HttpErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return HttpErrorKind::invalid_request;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return HttpErrorKind::connect;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::timeout;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_SHUTDOWN_FAILED:
      return HttpErrorKind::tls;
    case CURLE_PARTIAL_FILE:
      return HttpErrorKind::truncated;
    case CURLE_ABORTED_BY_CALLBACK:
      return HttpErrorKind::cancelled;
    default:
      return HttpErrorKind::transport;
  }
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

const char* to_string(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::invalid_request: return "invalid request";
    case HttpErrorKind::connect: return "cannot connect";
    case HttpErrorKind::tls: return "TLS or certificate failure";
    case HttpErrorKind::timeout: return "timed out";
    case HttpErrorKind::http_status: return "unexpected reply status";
    case HttpErrorKind::truncated: return "reply truncated";
    case HttpErrorKind::length_mismatch: return "unexpected length";
    case HttpErrorKind::cancelled: return "cancelled";
    case HttpErrorKind::transport: return "transfer failed";
  }
  return "unknown";
}

HttpClient::HttpClient(HttpSettings settings) : m_settings(std::move(settings)) { global_init(); }

HttpClient::~HttpClient() = default;

std::expected<HttpResult, HttpError> HttpClient::get(const std::string& url, const HttpCallbacks& callbacks,
                                                     std::int64_t expected_length) {
  auto fail = [&](HttpError error) -> std::expected<HttpResult, HttpError> {
    if (callbacks.on_error) callbacks.on_error(error);
    return std::unexpected(std::move(error));
  };
  if (interrupted()) return fail({HttpErrorKind::cancelled, 0, "the request was cancelled"});

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return fail({HttpErrorKind::transport, 0, "cannot create a transfer"});
  Transfer t{this, &callbacks, curl.get(), expected_length, m_settings.extra_ca_file, false, 0, std::nullopt};

  // "Expect:" with no value keeps libcurl from ever waiting for a 100-continue.
  std::unique_ptr<curl_slist, SlistDeleter> headers(curl_slist_append(nullptr, "Expect:"));
  char error_text[CURL_ERROR_SIZE] = {};
  const long timeout_s = std::max<long>(1, (m_settings.socket_timeout_ms + 999) / 1000);
  const long send_buffer = std::clamp<long>(m_settings.send_buffer_bytes, 16 * 1024, 2 * 1024 * 1024);

  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, on_ssl_ctx);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &t);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_settings.socket_timeout_ms));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, timeout_s);
  curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, send_buffer);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  curl_easy_setopt(c, CURLOPT_PROXY, m_settings.proxy.c_str());
  curl_easy_setopt(c, CURLOPT_USERAGENT, m_settings.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

  const CURLcode code = curl_easy_perform(c);
  if (code != CURLE_OK) {
    if (t.stop) return fail(*t.stop);
    if (interrupted()) return fail({HttpErrorKind::cancelled, t.status(), "the request was cancelled"});
    std::string detail = error_text[0] ? error_text : curl_easy_strerror(code);
    return fail({kind_of(code), t.status(), std::move(detail)});
  }
  // An empty body never reached on_write: its checks run here.
  if (!t.begun && !t.begin()) return fail(*t.stop);
  if (expected_length >= 0 && t.received != static_cast<std::uint64_t>(expected_length)) {
    return fail({HttpErrorKind::length_mismatch, t.status(),
                 fmt::format("received {} bytes, {} expected", t.received, expected_length)});
  }
  if (callbacks.on_end) callbacks.on_end();
  return HttpResult{t.status(), t.received};
}

}  // namespace nelvo::platform
