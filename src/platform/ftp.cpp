#include "platform/ftp.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <filesystem>
#include <string>
#include <mutex>
#include <vector>

#include "platform/remote_tls.h"

namespace nelvo::platform {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The folder or the bundle file of the system's roots that libcurl trusts
// of its own accord (Debian's: /etc/ssl/certs, and in it ca-certificates.crt);
// empty when it has none.
std::string default_roots(CURLINFO which) {
  CURL* probe = curl_easy_init();
  if (probe == nullptr) return {};
  char* found = nullptr;
  std::string roots;
  if (curl_easy_getinfo(probe, which, &found) == CURLE_OK && found != nullptr) roots = found;
  curl_easy_cleanup(probe);
  return roots;
}

// Whether the system's roots stand in a folder, one file per root under its
// subject's hash: a chain's root is then looked up there as a handshake
// needs it.
bool has_roots_folder() {
  static const bool has = [] {
    const std::string folder = default_roots(CURLINFO_CAPATH);
    std::error_code ec;
    return !folder.empty() && std::filesystem::is_directory(folder, ec);
  }();
  return has;
}

bool has_default_bundle() {
  static const bool has = !default_roots(CURLINFO_CAINFO).empty();
  return has;
}

// A CR, LF or NUL in a path would end the command it rides in and start one
// of the sender's choosing.
bool safe_path(const std::string& path) { return path.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos; }

struct Call {
  std::string* last_reply = nullptr;
  ExtraRoots roots;
  const std::function<bool(std::string_view)>* sink = nullptr;
  const std::function<std::size_t(char*, std::size_t)>* source = nullptr;
  const std::function<void(std::string_view)>* on_line = nullptr;
  std::string partial_line;
  const TransferProgress* progress = nullptr;
  int reply_code = 0;                       // of the last reply line with a code
  std::vector<std::string>* lines = nullptr;  // every reply line, when asked for
  // The last line (code and text) of every reply, in order.
  std::vector<std::pair<int, std::string>> finals;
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
    // "123-" opens a reply of several lines; "123 " ends a reply.
    if (line[3] == ' ') call->finals.emplace_back(call->reply_code, std::string(line.substr(4)));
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
    // The server has no such file (550 to RETR): an answer, not a failure to ask.
    case CURLE_REMOTE_FILE_NOT_FOUND: return ErrorKind::content;
    default: return ErrorKind::transport;
  }
}

}  // namespace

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
  // The system's roots from their folder alone, looked up as a chain needs
  // them: the bundle holds the same roots, but reading it whole costs a
  // session's login more than the rest of it, and a data connection that
  // takes up the session's TLS session (one a file) looks none up. Without
  // a folder, the bundle alone: libcurl keeps the trust store it built from
  // it for the next connections only while no folder is set beside it.
  if (has_roots_folder()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
  } else if (has_default_bundle()) {
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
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

// The quoted commands of one call. A server that switched to UTF-8 names
// only on request (OPTS UTF8 ON) is asked again in front of every call, so
// that a connection libcurl opened anew speaks UTF-8 too. Every command goes
// with "*": libcurl then goes on after a refusal instead of dropping the
// connection (invariant 6), and the reply codes tell what was done.
struct Quotes {
  explicit Quotes(bool utf8_option) {
    if (utf8_option) add("OPTS UTF8 ON");
  }
  ~Quotes() { curl_slist_free_all(list); }
  Quotes(const Quotes&) = delete;
  Quotes& operator=(const Quotes&) = delete;
  void add(const std::string& line) {
    list = curl_slist_append(list, ("*" + line).c_str());
    ++count;
  }
  curl_slist* list = nullptr;
  std::size_t count = 0;
};

// A reply that says the command was not done.
bool refused_reply(int code) { return code >= 400; }

// The error of a call that libcurl ended with `code`.
Error call_error(CURLcode code, const Call& call, const char* error_text, const std::string& last_reply,
                 const std::string& before) {
  if (call.cancelled) return Error{ErrorKind::cancelled, "the transfer was cancelled"};
  if (call.too_long) return Error{ErrorKind::too_large, "a listing line is too long"};
  if (code == CURLE_USE_SSL_FAILED) return Error{ErrorKind::refused, "TLS required"};
  if (call.roots.failed) return Error{ErrorKind::tls, "cannot read the extra CA file"};
  std::string text;
  // Only a negative reply (4xx, 5xx) says why: a positive one ("Transfer
  // starting.") is what came before a failure that the server never named.
  if (last_reply != before && !last_reply.empty() && call.reply_code >= 400 &&
      code != CURLE_PEER_FAILED_VERIFICATION && code != CURLE_SSL_CONNECT_ERROR && code != CURLE_OPERATION_TIMEDOUT) {
    text = last_reply;
  } else {
    text = error_text[0] ? error_text : curl_easy_strerror(code);
  }
  return Error{0, kind_of(code), text};
}

// The longest wait between two looks at a call in progress.
constexpr int kMaxWaitMs = 100;

}  // namespace

struct FtpClient::Impl {
  // The multi handle keeps the control connection between calls (in its
  // cache); the easy handle keeps the TLS session that each data connection
  // takes up again.
  CURLM* multi = nullptr;
  CURL* curl = nullptr;
  char error_text[CURL_ERROR_SIZE] = {};
  // Every socket libcurl holds open for this session, and the one of the
  // control connection among them.
  std::vector<curl_socket_t> sockets;
  curl_socket_t control = CURL_SOCKET_BAD;
  // The last call had to open a new control connection (the server dropped
  // the one before): what was set on the old one is gone.
  bool new_connection = false;
  bool control_closed = false;
  bool dropped = false;  // by drop_connection
  ~Impl() {
    // The connections close here, through close_socket: `sockets` still stands.
    if (curl) curl_easy_cleanup(curl);
    if (multi) curl_multi_cleanup(multi);
  }

  static curl_socket_t open_socket(void* self, curlsocktype, curl_sockaddr* address) {
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    static_cast<Impl*>(self)->sockets.push_back(fd);
    return fd;
  }
  static int close_socket(void* self, curl_socket_t fd) {
    auto* impl = static_cast<Impl*>(self);
    impl->sockets.erase(std::remove(impl->sockets.begin(), impl->sockets.end(), fd), impl->sockets.end());
    if (fd == impl->control) {
      impl->control = CURL_SOCKET_BAD;
      impl->control_closed = true;
    }
    return ::close(fd);
  }

  // Closes the control connection: the next call logs in on a new one.
  // After a transfer the server refused or that broke off, a reply may
  // still be on its way on the old one (an answer to the data connection
  // the transfer opened), which the next command would take for its own.
  void drop_connection() {
    if (multi) curl_multi_cleanup(multi);
    multi = curl_multi_init();
    if (multi) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
    // Closed on purpose: the session stands, and its next call finds itself
    // on a new connection.
    control = CURL_SOCKET_BAD;
    control_closed = false;
    dropped = true;
  }

  // Runs the call set up on `curl` to its end. libcurl does not watch a data
  // connection while it is made and its TLS handshake runs, and it starts
  // making it only at its next look after the passive reply: a wait left to
  // libcurl's own timeout could stand still for a second per file. So the
  // data connection's socket is watched here too, and the wait grows from
  // no wait at all while nothing happens, back to none at each event.
  CURLcode perform() {
    if (curl_multi_add_handle(multi, curl) != CURLM_OK) return CURLE_FAILED_INIT;
    bool stuck = false;
    int wait_ms = 0;
    std::vector<curl_waitfd> extra;
    for (;;) {
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        stuck = true;
        break;
      }
      if (running == 0) break;
      long suggested = -1;
      (void)curl_multi_timeout(multi, &suggested);
      const int timeout = suggested >= 0 ? static_cast<int>(std::min<long>(suggested, wait_ms)) : wait_ms;
      // Readable only: a socket that can be written to would end every wait.
      extra.clear();
      for (const curl_socket_t fd : sockets) {
        if (fd != control) extra.push_back({fd, CURL_WAIT_POLLIN, 0});
      }
      int events = 0;
      if (curl_multi_poll(multi, extra.data(), static_cast<unsigned>(extra.size()), timeout, &events) != CURLM_OK) {
        stuck = true;
        break;
      }
      wait_ms = events > 0 ? 0 : std::clamp(wait_ms * 2, 1, kMaxWaitMs);
    }
    curl_socket_t active = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(curl, CURLINFO_ACTIVESOCKET, &active) == CURLE_OK && active != CURL_SOCKET_BAD) {
      control = active;
    }
    // The control connection went (libcurl found it dead and closed it, or
    // dropped it after a failure) and this call stands on a new one.
    if ((control_closed || dropped) && active != CURL_SOCKET_BAD &&
        std::count(sockets.begin(), sockets.end(), active) > 0) {
      new_connection = true;
      control_closed = false;
      dropped = false;
    }
    CURLcode result = CURLE_FAILED_INIT;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == curl) result = message->data.result;
    }
    curl_multi_remove_handle(multi, curl);
    return stuck && result == CURLE_OK ? CURLE_FAILED_INIT : result;
  }

  // One call on the session: the options every call shares, the quoted
  // commands (after the "OPTS UTF8 ON" a server may need), then what
  // `setup` sets. `call` keeps every reply the call saw.
  template <class Setup>
  [[nodiscard]] std::expected<void, Error> run(const FtpSettings& settings, std::string& last_reply,
                                               const std::vector<std::string>& lines, Call& call, Quotes& quotes,
                                               Setup&& setup) {
    call.last_reply = &last_reply;
    call.roots.extra_ca_file = settings.extra_ca_file;
    const std::string before = last_reply;
    curl_easy_reset(curl);
    error_text[0] = 0;
    base_options(curl, settings, call, error_text);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, close_socket);
    curl_easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, this);
    for (const std::string& line : lines) quotes.add(line);
    curl_easy_setopt(curl, CURLOPT_QUOTE, quotes.list);
    setup(curl);
    const CURLcode code = perform();
    if (code == CURLE_OK) return {};
    return std::unexpected(call_error(code, call, error_text, last_reply, before));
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

bool FtpClient::active() const {
  if (!m_active || !m_impl) return false;
  // The connection the session logged in on was closed after the last call
  // (the server went, or the call failed so that libcurl dropped it).
  if (m_impl->control_closed) return false;
  const curl_socket_t fd = m_impl->control;
  if (fd == CURL_SOCKET_BAD) return true;
  // The server's end closed: a look that takes nothing tells.
  char byte = 0;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return false;
  return n > 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

void FtpClient::drop_connection() {
  if (!m_impl) return;
  // A server that went leaves the session inactive; one that refused the
  // transfer keeps it, on a new connection.
  if (!active()) m_active = false;
  m_impl->drop_connection();
}

void FtpClient::close() {
  m_impl.reset();
  m_active = false;
}

std::expected<void, Error> FtpClient::settle(std::expected<void, Error> result) {
  // The call could not reach the server, or the server refused a new login:
  // the session is gone until open() makes a new one.
  if (!result && (result.error().kind == ErrorKind::connect || result.error().kind == ErrorKind::refused ||
                  result.error().kind == ErrorKind::tls)) {
    m_active = false;
  }
  if (m_impl && m_impl->new_connection) {
    m_impl->new_connection = false;
    // A new connection starts in ASCII mode and has not been asked for
    // UTF-8 names yet.
    m_binary = false;
    if (m_active && m_utf8_asked && !m_utf8_option) (void)command({"OPTS UTF8 ON"});
    m_fresh = true;
  }
  return result;
}

std::expected<void, Error> FtpClient::open() {
  close();
  m_impl = std::make_unique<Impl>();
  m_impl->curl = curl_easy_init();
  m_impl->multi = curl_multi_init();
  if (!m_impl->curl || !m_impl->multi) {
    m_impl.reset();
    return std::unexpected(Error{ErrorKind::transport, "cannot create a transfer"});
  }
  // The one control connection; a new one replaces it when it dropped.
  curl_multi_setopt(m_impl->multi, CURLMOPT_MAXCONNECTS, 1L);
  m_last_reply.clear();
  m_utf8_option = false;
  m_utf8_asked = false;
  m_binary = false;
  Call call;
  Quotes quotes(false);
  auto result = m_impl->run(m_settings, m_last_reply, {}, call, quotes, [&](CURL* c) {
    curl_easy_setopt(c, CURLOPT_URL, url_of("/").c_str());
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  });
  if (!result) {
    close();
    return result;
  }
  m_active = true;
  // Names travel as UTF-8 bytes (RFC 2640): a server that lists UTF8 among
  // its features takes them as they are; one that needs asking is asked.
  std::vector<std::string> features;
  m_utf8 = false;
  if (auto listed = command({"FEAT"}, &features)) {
    m_utf8 = std::any_of(features.begin(), features.end(), [](std::string line) {
      while (!line.empty() && line.front() == ' ') line.erase(0, 1);
      while (!line.empty() && line.back() == ' ') line.pop_back();
      std::transform(line.begin(), line.end(), line.begin(), [](unsigned char ch) { return std::toupper(ch); });
      return line == "UTF8";
    });
  }
  if (command({"OPTS UTF8 ON"})) {
    // A server that did not list UTF8 switched only because it was asked:
    // it is asked again on every call, whatever connection carries it. One
    // that lists it speaks UTF-8 names (RFC 2640); it is asked again only on
    // a new connection.
    m_utf8_option = !m_utf8;
    m_utf8_asked = true;
    m_utf8 = true;
  }
  m_impl->new_connection = false;
  return {};
}

std::expected<void, Error> FtpClient::command(const std::vector<std::string>& lines, std::vector<std::string>* replies,
                                              std::vector<int>* codes) {
  for (const std::string& line : lines) {
    if (!safe_path(line)) return std::unexpected(Error{ErrorKind::invalid_request, "invalid path"});
  }
  if (!m_impl) return std::unexpected(Error{ErrorKind::invalid_request, "the connection is not open"});
  m_fresh = false;
  Call call;
  call.lines = replies;
  Quotes quotes(m_utf8_option);
  auto done = settle(m_impl->run(m_settings, m_last_reply, lines, call, quotes, [&](CURL* c) {
    curl_easy_setopt(c, CURLOPT_URL, url_of("/").c_str());
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  }));
  if (!done) return done;
  // Nothing is sent after the quoted commands: the last replies are theirs,
  // one each, in order.
  if (call.finals.size() < quotes.count) {
    return std::unexpected(Error{ErrorKind::transport, "the server did not answer every command"});
  }
  const auto first = call.finals.end() - static_cast<std::ptrdiff_t>(lines.size());
  if (codes != nullptr) {
    codes->clear();
    for (auto it = first; it != call.finals.end(); ++it) codes->push_back(it->first);
    return {};
  }
  for (auto it = first; it != call.finals.end(); ++it) {
    if (refused_reply(it->first)) {
      m_last_reply = it->second;
      return std::unexpected(Error{it->first, ErrorKind::transport, it->second});
    }
  }
  return {};
}

namespace {

// The answer of a check: its command's reply, or the failure of the call.
// 421 closes the control connection: no answer to the command.
std::expected<bool, Error> answer_of(std::expected<void, Error> done, int code) {
  if (!done) return std::unexpected(done.error());
  if (code == 421) return std::unexpected(Error{code, ErrorKind::transport, "the server closed the connection"});
  return !refused_reply(code);
}

}  // namespace

// SIZE is refused in ASCII mode by some servers, hence TYPE I first where
// the connection may not be binary; a check that found itself on a new
// connection (ASCII again) is asked again.
std::expected<bool, Error> FtpClient::file_exists(const std::string& path) {
  std::vector<int> codes;
  const bool typed = !m_binary;
  auto done = typed ? command({"TYPE I", "SIZE " + path}, nullptr, &codes) : command({"SIZE " + path}, nullptr, &codes);
  if (done && !typed && m_fresh) done = command({"TYPE I", "SIZE " + path}, nullptr, &codes);
  if (done) m_binary = true;
  return answer_of(std::move(done), codes.empty() ? 0 : codes.back());
}

// Every path goes out absolute (invariant 2): the folder the check leaves
// the server in is never read.
std::expected<bool, Error> FtpClient::directory_exists(const std::string& path) {
  std::vector<int> codes;
  auto done = command({"CWD " + path}, nullptr, &codes);
  return answer_of(std::move(done), codes.empty() ? 0 : codes.front());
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
  if (!m_impl) return std::unexpected(Error{ErrorKind::invalid_request, "the connection is not open"});
  std::string dir = folder;
  if (dir.empty() || dir.back() != '/') dir += "/";
  m_fresh = false;
  Call call;
  call.on_line = &on_line;
  Quotes quotes(m_utf8_option);
  auto listed = settle(m_impl->run(m_settings, m_last_reply, {}, call, quotes,
                                   [&](CURL* c) { curl_easy_setopt(c, CURLOPT_URL, url_of(dir).c_str()); }));
  m_binary = false;  // a listing travels in ASCII mode
  if (!listed) drop_connection();
  return listed;
}

std::expected<void, Error> FtpClient::download(const std::string& path,
                                               const std::function<bool(std::string_view)>& sink,
                                               const TransferProgress& progress, std::uint64_t from) {
  if (!safe_path(path)) return std::unexpected(Error{ErrorKind::invalid_request, "invalid path"});
  if (!m_impl) return std::unexpected(Error{ErrorKind::invalid_request, "the connection is not open"});
  m_fresh = false;
  Call call;
  call.sink = &sink;
  call.progress = &progress;
  call.from = from;
  Quotes quotes(m_utf8_option);
  auto got = settle(m_impl->run(m_settings, m_last_reply, {}, call, quotes, [&](CURL* c) {
    curl_easy_setopt(c, CURLOPT_URL, url_of(path).c_str());
    if (from > 0) curl_easy_setopt(c, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(from));
  }));
  if (got) m_binary = true;  // libcurl moves files in binary mode
  if (!got) drop_connection();
  return got;
}

std::expected<void, Error> FtpClient::upload(const std::string& path, std::uint64_t size,
                                             const std::function<std::size_t(char*, std::size_t)>& source,
                                             const TransferProgress& progress) {
  bool stored = false;
  return upload(path, size, source, progress, {}, stored);
}

std::expected<void, Error> FtpClient::upload(const std::string& path, std::uint64_t size,
                                             const std::function<std::size_t(char*, std::size_t)>& source,
                                             const TransferProgress& progress, const std::string& rename_to,
                                             bool& stored) {
  stored = false;
  if (!safe_path(path) || !safe_path(rename_to)) {
    return std::unexpected(Error{ErrorKind::invalid_request, "invalid path"});
  }
  if (!m_impl) return std::unexpected(Error{ErrorKind::invalid_request, "the connection is not open"});
  m_fresh = false;
  Call call;
  call.source = &source;
  call.progress = &progress;
  call.upload = true;
  call.known_size = size;
  Quotes quotes(m_utf8_option);
  Quotes after(false);
  if (!rename_to.empty()) {
    after.add("RNFR " + path);
    after.add("RNTO " + rename_to);
  }
  auto sent = settle(m_impl->run(m_settings, m_last_reply, {}, call, quotes, [&](CURL* c) {
    curl_easy_setopt(c, CURLOPT_URL, url_of(path).c_str());
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
    if (after.list != nullptr) curl_easy_setopt(c, CURLOPT_POSTQUOTE, after.list);
  }));
  if (!sent) {
    drop_connection();
    return sent;
  }
  stored = true;
  m_binary = true;  // libcurl moves files in binary mode
  if (rename_to.empty()) return {};
  // The last two replies answer RNFR and RNTO.
  if (call.finals.size() < 2) return std::unexpected(Error{ErrorKind::transport, "the server did not answer the rename"});
  for (auto it = call.finals.end() - 2; it != call.finals.end(); ++it) {
    if (refused_reply(it->first)) {
      m_last_reply = it->second;
      return std::unexpected(Error{it->first, ErrorKind::transport, it->second});
    }
  }
  return {};
}

}  // namespace nelvo::platform
