#include "platform/ftp.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <vector>

#include "platform/remote_tls.h"

namespace nelvo::platform {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A CR, LF or NUL in a path would end the command it rides in and start one
// of the sender's choosing.
bool safe_path(const std::string& path) { return path.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos; }

struct Call {
  FtpClient* client = nullptr;
  std::string* last_reply = nullptr;
  ExtraRoots roots;
  const std::function<bool(std::string_view)>* sink = nullptr;
  const std::function<std::size_t(char*, std::size_t)>* source = nullptr;
  const std::function<void(std::string_view)>* on_line = nullptr;
  std::string partial_line;
  const TransferProgress* progress = nullptr;
  int reply_code = 0;                       // of the last reply line with a code
  std::vector<std::string>* lines = nullptr;  // every reply line, when asked for
  bool upload = false;
  std::uint64_t known_size = 0;
  std::uint64_t from = 0;  // where a resumed download starts
  bool cancelled = false;
  bool too_long = false;
};

constexpr std::size_t kMaxListLine = 64 * 1024;

// Every server reply line passes here: the last one is the message of a
// failure.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* call = static_cast<Call*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (call->lines) call->lines->emplace_back(line);
  if (line.size() >= 4 && std::all_of(line.begin(), line.begin() + 3, [](char c) { return c >= '0' && c <= '9'; })) {
    *call->last_reply = std::string(line.substr(4));
    call->reply_code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  }
  return size * n;
}

std::size_t on_write(char* data, std::size_t size, std::size_t n, void* user) {
  auto* call = static_cast<Call*>(user);
  const std::size_t len = size * n;
  if (call->on_line) {
    call->partial_line.append(data, len);
    std::size_t start = 0;
    for (std::size_t at; (at = call->partial_line.find('\n', start)) != std::string::npos; start = at + 1) {
      std::string_view line(call->partial_line.data() + start, at - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      (*call->on_line)(line);
    }
    call->partial_line.erase(0, start);
    // A line longer than any listing line: the reply is not a listing.
    if (call->partial_line.size() > kMaxListLine) {
      call->too_long = true;
      return 0;
    }
    return len;
  }
  if (call->sink && !(*call->sink)(std::string_view(data, len))) {
    call->cancelled = true;
    return 0;
  }
  return len;
}

std::size_t on_read(char* buffer, std::size_t size, std::size_t n, void* user) {
  auto* call = static_cast<Call*>(user);
  if (call->source == nullptr) return 0;
  return (*call->source)(buffer, size * n);
}

int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  auto* call = static_cast<Call*>(user);
  if (call->progress == nullptr || !*call->progress) return 0;
  // libcurl counts a resumed download from where it started.
  const auto done = call->from + static_cast<std::uint64_t>(call->upload ? ulnow : dlnow);
  std::uint64_t total = static_cast<std::uint64_t>(call->upload ? ultotal : dltotal);
  total = total == 0 ? call->known_size : call->from + total;
  if (!(*call->progress)(done, total)) {
    call->cancelled = true;
    return 1;
  }
  return 0;
}

ErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT: return ErrorKind::connect;
    case CURLE_OPERATION_TIMEDOUT: return ErrorKind::timeout;
    case CURLE_USE_SSL_FAILED: return ErrorKind::refused;
    case CURLE_LOGIN_DENIED: return ErrorKind::refused;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CACERT_BADFILE: return ErrorKind::tls;
    // The server cannot start the file where a resumed download asked.
    case CURLE_FTP_COULDNT_USE_REST:
    case CURLE_BAD_DOWNLOAD_RESUME: return ErrorKind::length_mismatch;
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_WRITE_ERROR: return ErrorKind::cancelled;
    default: return ErrorKind::transport;
  }
}

}  // namespace

struct FtpClient::Impl {
  CURL* curl = nullptr;
  char error_text[CURL_ERROR_SIZE] = {};
  ~Impl() {
    if (curl) curl_easy_cleanup(curl);
  }
};

FtpClient::FtpClient(FtpSettings settings) : m_settings(std::move(settings)) { global_init(); }

FtpClient::~FtpClient() { close(); }

std::string FtpClient::url_of(const std::string& path) const {
  // Host as an IPv6 literal keeps its brackets; the path is escaped one
  // component at a time so that "%2F" marks it as absolute on the server.
  std::string host = m_settings.host;
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  std::string url = "ftp://" + host + ":" + std::to_string(m_settings.port) + "/%2F";
  std::size_t start = 0;
  std::string p = path;
  while (!p.empty() && p.front() == '/') p.erase(0, 1);
  while (start <= p.size()) {
    const std::size_t at = p.find('/', start);
    const std::string part = p.substr(start, at == std::string::npos ? std::string::npos : at - start);
    if (!part.empty()) {
      char* escaped = curl_easy_escape(nullptr, part.data(), static_cast<int>(part.size()));
      url += escaped ? escaped : "";
      curl_free(escaped);
    }
    if (at == std::string::npos) break;
    url += "/";
    start = at + 1;
  }
  return url;
}

void FtpClient::close() {
  m_impl.reset();
  m_active = false;
}

namespace {

// The options every call of one client shares.
void base_options(CURL* c, const FtpSettings& s, Call& call, char* error_text) {
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "ftp");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_USERNAME, s.username.c_str());
  curl_easy_setopt(c, CURLOPT_PASSWORD, s.password.c_str());
  curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(s.allow_plain ? CURLUSESSL_TRY : CURLUSESSL_ALL));
  curl_easy_setopt(c, CURLOPT_FTPSSLAUTH, static_cast<long>(CURLFTPAUTH_TLS));
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, add_extra_roots_to_context);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &call.roots);
  curl_easy_setopt(c, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD));
  curl_easy_setopt(c, CURLOPT_FTP_USE_EPSV, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.timeout_ms));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, std::max<long>(1, (s.timeout_ms + 999) / 1000));
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &call);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &call);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, on_read);
  curl_easy_setopt(c, CURLOPT_READDATA, &call);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &call);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 512L * 1024);
  curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
}

}  // namespace

#define NELVO_FTP_RUN(call_setup)                                                                      \
  if (!m_impl) return std::unexpected(Error{ErrorKind::invalid_request, "the connection is not open"}); \
  CURL* c = m_impl->curl;                                                                              \
  Call call;                                                                                           \
  call.client = this;                                                                                  \
  call.last_reply = &m_last_reply;                                                                     \
  call.roots.extra_ca_file = m_settings.extra_ca_file;                                                 \
  curl_easy_reset(c);                                                                                  \
  m_impl->error_text[0] = 0;                                                                           \
  base_options(c, m_settings, call, m_impl->error_text);                                               \
  Quotes quotes(m_utf8_option);                                                                        \
  curl_easy_setopt(c, CURLOPT_QUOTE, quotes.list);                                                     \
  call_setup;                                                                                          \
  return finish(curl_easy_perform(c), call);

namespace {

// The quoted commands of one call. A server that switched to UTF-8 names
// only on request (OPTS UTF8 ON) is asked again in front of every call, so
// that a connection libcurl opened anew speaks UTF-8 too; "*" lets a server
// that forgot the option still answer the call.
struct Quotes {
  explicit Quotes(bool utf8_option) {
    if (utf8_option) list = curl_slist_append(list, "*OPTS UTF8 ON");
  }
  ~Quotes() { curl_slist_free_all(list); }
  Quotes(const Quotes&) = delete;
  Quotes& operator=(const Quotes&) = delete;
  void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
  curl_slist* list = nullptr;
};

}  // namespace

namespace {

struct Finisher {
  FtpClient* client;
  char* error_text;
  std::string* last_reply;
  std::string before;
  [[nodiscard]] std::expected<void, Error> operator()(CURLcode code, const Call& call) const {
    if (code == CURLE_OK) return {};
    if (call.cancelled) return std::unexpected(Error{ErrorKind::cancelled, "the transfer was cancelled"});
    if (call.too_long) return std::unexpected(Error{ErrorKind::too_large, "a listing line is too long"});
    if (code == CURLE_USE_SSL_FAILED) return std::unexpected(Error{ErrorKind::refused, "TLS required"});
    if (call.roots.failed) return std::unexpected(Error{ErrorKind::tls, "cannot read the extra CA file"});
    std::string text;
    // Only a negative reply (4xx, 5xx) says why: a positive one ("Transfer
    // starting.") is what came before a failure that the server never named.
    if (*last_reply != before && !last_reply->empty() && call.reply_code >= 400 &&
        code != CURLE_PEER_FAILED_VERIFICATION && code != CURLE_SSL_CONNECT_ERROR &&
        code != CURLE_OPERATION_TIMEDOUT) {
      text = *last_reply;
    } else {
      text = error_text[0] ? error_text : curl_easy_strerror(code);
    }
    return std::unexpected(Error{0, kind_of(code), text});
  }
};

}  // namespace

std::expected<void, Error> FtpClient::open() {
  close();
  m_impl = std::make_unique<Impl>();
  m_impl->curl = curl_easy_init();
  if (!m_impl->curl) {
    m_impl.reset();
    return std::unexpected(Error{ErrorKind::transport, "cannot create a transfer"});
  }
  m_last_reply.clear();
  const Finisher finish{this, m_impl->error_text, &m_last_reply, {}};
  auto result = [&]() -> std::expected<void, Error> {
    NELVO_FTP_RUN({
      curl_easy_setopt(c, CURLOPT_URL, url_of("/").c_str());
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    })
  }();
  if (!result) {
    close();
    return result;
  }
  m_active = true;
  // Names travel as UTF-8 bytes (RFC 2640): a server that lists UTF8 among
  // its features takes them as they are; one that needs asking is asked.
  std::vector<std::string> features;
  m_utf8 = false;
  m_utf8_option = false;
  if (auto listed = command({"FEAT"}, &features)) {
    m_utf8 = std::any_of(features.begin(), features.end(), [](std::string line) {
      while (!line.empty() && line.front() == ' ') line.erase(0, 1);
      while (!line.empty() && line.back() == ' ') line.pop_back();
      std::transform(line.begin(), line.end(), line.begin(), [](unsigned char ch) { return std::toupper(ch); });
      return line == "UTF8";
    });
  }
  if (command({"OPTS UTF8 ON"})) {
    m_utf8 = true;
    m_utf8_option = true;
  }
  return {};
}

std::expected<void, Error> FtpClient::command(const std::vector<std::string>& lines,
                                              std::vector<std::string>* replies) {
  for (const std::string& line : lines) {
    if (!safe_path(line)) return std::unexpected(Error{ErrorKind::invalid_request, "invalid path"});
  }
  const Finisher finish{this, m_impl ? m_impl->error_text : nullptr, &m_last_reply, m_last_reply};
  return [&]() -> std::expected<void, Error> {
    NELVO_FTP_RUN({
      curl_easy_setopt(c, CURLOPT_URL, url_of("/").c_str());
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
      for (const std::string& line : lines) quotes.add(line);
      curl_easy_setopt(c, CURLOPT_QUOTE, quotes.list);
      call.lines = replies;
    })
  }();
}

// SIZE is refused in ASCII mode by some servers, hence TYPE I first.
bool FtpClient::file_exists(const std::string& path) { return command({"TYPE I", "SIZE " + path}).has_value(); }

bool FtpClient::directory_exists(const std::string& path) {
  const bool found = command({"CWD " + path}).has_value();
  // The answer to the check stays the last reply, not the way back.
  const std::string answer = m_last_reply;
  (void)command({"CWD /"});
  m_last_reply = answer;
  return found;
}

std::expected<void, Error> FtpClient::remove_file(const std::string& path) { return command({"DELE " + path}); }
std::expected<void, Error> FtpClient::remove_directory(const std::string& path) { return command({"RMD " + path}); }
std::expected<void, Error> FtpClient::make_directory(const std::string& path) { return command({"MKD " + path}); }
std::expected<void, Error> FtpClient::rename(const std::string& from, const std::string& to) {
  return command({"RNFR " + from, "RNTO " + to});
}

std::expected<void, Error> FtpClient::list(const std::string& folder,
                                           const std::function<void(std::string_view)>& on_line) {
  if (!safe_path(folder)) return std::unexpected(Error{ErrorKind::invalid_request, "invalid path"});
  std::string dir = folder;
  if (dir.empty() || dir.back() != '/') dir += "/";
  const Finisher finish{this, m_impl ? m_impl->error_text : nullptr, &m_last_reply, m_last_reply};
  auto result = [&]() -> std::expected<void, Error> {
    NELVO_FTP_RUN({
      curl_easy_setopt(c, CURLOPT_URL, url_of(dir).c_str());
      call.on_line = &on_line;
    })
  }();
  return result;
}

std::expected<void, Error> FtpClient::download(const std::string& path,
                                               const std::function<bool(std::string_view)>& sink,
                                               const TransferProgress& progress, std::uint64_t from) {
  if (!safe_path(path)) return std::unexpected(Error{ErrorKind::invalid_request, "invalid path"});
  const Finisher finish{this, m_impl ? m_impl->error_text : nullptr, &m_last_reply, m_last_reply};
  return [&]() -> std::expected<void, Error> {
    NELVO_FTP_RUN({
      curl_easy_setopt(c, CURLOPT_URL, url_of(path).c_str());
      if (from > 0) curl_easy_setopt(c, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(from));
      call.sink = &sink;
      call.progress = &progress;
      call.from = from;
    })
  }();
}

std::expected<void, Error> FtpClient::upload(const std::string& path, std::uint64_t size,
                                             const std::function<std::size_t(char*, std::size_t)>& source,
                                             const TransferProgress& progress) {
  if (!safe_path(path)) return std::unexpected(Error{ErrorKind::invalid_request, "invalid path"});
  const Finisher finish{this, m_impl ? m_impl->error_text : nullptr, &m_last_reply, m_last_reply};
  return [&]() -> std::expected<void, Error> {
    NELVO_FTP_RUN({
      curl_easy_setopt(c, CURLOPT_URL, url_of(path).c_str());
      curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
      call.source = &source;
      call.progress = &progress;
      call.upload = true;
      call.known_size = size;
    })
  }();
}

}  // namespace nelvo::platform
