#include "platform/sftp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh2.h>
#include <libssh2_sftp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>

namespace nelvo::platform {

namespace {

const char* sftp_text(unsigned long code) {
  switch (code) {
    case LIBSSH2_FX_EOF: return "End of file";
    case LIBSSH2_FX_NO_SUCH_FILE: return "No such file";
    case LIBSSH2_FX_PERMISSION_DENIED: return "Permission denied";
    case LIBSSH2_FX_FAILURE: return "Failure";
    case LIBSSH2_FX_BAD_MESSAGE: return "Bad message";
    case LIBSSH2_FX_NO_CONNECTION: return "No connection";
    case LIBSSH2_FX_CONNECTION_LOST: return "Connection lost";
    case LIBSSH2_FX_OP_UNSUPPORTED: return "Operation unsupported";
    case LIBSSH2_FX_INVALID_HANDLE: return "Invalid handle";
    case LIBSSH2_FX_NO_SUCH_PATH: return "No such path";
    case LIBSSH2_FX_FILE_ALREADY_EXISTS: return "File already exists";
    case LIBSSH2_FX_WRITE_PROTECT: return "Write protected";
    case LIBSSH2_FX_NO_MEDIA: return "No media";
    case LIBSSH2_FX_NO_SPACE_ON_FILESYSTEM: return "No space on the file system";
    case LIBSSH2_FX_QUOTA_EXCEEDED: return "Quota exceeded";
    case LIBSSH2_FX_DIR_NOT_EMPTY: return "Folder not empty";
    case LIBSSH2_FX_NOT_A_DIRECTORY: return "Not a folder";
    case LIBSSH2_FX_INVALID_FILENAME: return "Invalid file name";
    default: return "SFTP error";
  }
}

SftpEntry entry_of(std::string name, const LIBSSH2_SFTP_ATTRIBUTES& a) {
  SftpEntry e;
  e.name = std::move(name);
  e.is_folder = (a.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) != 0 && LIBSSH2_SFTP_S_ISDIR(a.permissions);
  e.size = (a.flags & LIBSSH2_SFTP_ATTR_SIZE) != 0 ? a.filesize : 0;
  e.mtime = (a.flags & LIBSSH2_SFTP_ATTR_ACMODTIME) != 0 ? static_cast<std::uint32_t>(a.mtime) : 0;
  return e;
}

// What one call hands the library. Writes: the library cuts it into packets
// of its own size and keeps all of them in flight, so this is the most a
// transfer has on the way; reads ask up to four times as much ahead.
constexpr std::size_t kWindow = 4 * 1024 * 1024;
constexpr std::size_t kReadBlock = 2 * 1024 * 1024;
constexpr std::size_t kMaxEntries = 1'000'000;  // one listing, as a server may send without end
constexpr std::size_t kMaxName = 4096;          // one listed name

void library_init() {
  static std::once_flag once;
  std::call_once(once, [] { (void)libssh2_init(0); });
}

// "SHA256:" and the unpadded base64 of the key's SHA-256, as OpenSSH shows it.
std::string fingerprint_of(const char* hash) {
  if (hash == nullptr) return {};
  unsigned char text[64] = {};
  const int n = EVP_EncodeBlock(text, reinterpret_cast<const unsigned char*>(hash), 32);
  std::string b64(reinterpret_cast<const char*>(text), static_cast<std::size_t>(std::max(0, n)));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

int known_host_key_type(int hostkey_type) {
  switch (hostkey_type) {
    case LIBSSH2_HOSTKEY_TYPE_RSA: return LIBSSH2_KNOWNHOST_KEY_SSHRSA;
    case LIBSSH2_HOSTKEY_TYPE_DSS: return LIBSSH2_KNOWNHOST_KEY_SSHDSS;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_256: return LIBSSH2_KNOWNHOST_KEY_ECDSA_256;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_384: return LIBSSH2_KNOWNHOST_KEY_ECDSA_384;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_521: return LIBSSH2_KNOWNHOST_KEY_ECDSA_521;
    case LIBSSH2_HOSTKEY_TYPE_ED25519: return LIBSSH2_KNOWNHOST_KEY_ED25519;
    default: return 0;
  }
}

// A TCP connection to host:port within `timeout_ms`; -1 with `error` set.
int connect_tcp(const std::string& host, std::uint16_t port, std::uint32_t timeout_ms, std::string& error) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    error = "Failed to resolve hostname " + host + " (" + ::gai_strerror(rc) + ")";
    return -1;
  }
  int fd = -1;
  error = "Failed to connect to " + host;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      rc = ::poll(&p, 1, static_cast<int>(std::min<std::uint32_t>(timeout_ms, 1u << 30)));
      int so_error = 0;
      socklen_t len = sizeof so_error;
      if (rc == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) == 0 && so_error == 0) {
        rc = 0;
      } else {
        error += ": " + std::string(rc == 0 ? "Timeout" : std::strerror(so_error != 0 ? so_error : errno));
        rc = -1;
      }
    } else if (rc != 0) {
      error += ": " + std::string(std::strerror(errno));
    }
    if (rc != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  if (fd >= 0) {
    // The session blocks on its own timeout; the socket itself stays in
    // blocking mode for it.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return fd;
}

}  // namespace

struct SftpClient::Impl {
  int socket = -1;
  LIBSSH2_SESSION* session = nullptr;
  LIBSSH2_SFTP* sftp = nullptr;
  bool lost = false;  // the session failed below SFTP: nothing more goes through it
  // Every block the library holds for this session. A handle whose close
  // cannot reach a lost server stays with the library; it goes here, with
  // the session.
  std::unordered_set<void*> blocks;

  static void* allocate(std::size_t n, void** abstract) {
    void* p = std::malloc(n);
    if (p != nullptr) static_cast<Impl*>(*abstract)->blocks.insert(p);
    return p;
  }
  static void release(void* p, void** abstract) {
    if (p == nullptr) return;
    static_cast<Impl*>(*abstract)->blocks.erase(p);
    std::free(p);
  }
  static void* reallocate(void* p, std::size_t n, void** abstract) {
    auto& blocks = static_cast<Impl*>(*abstract)->blocks;
    // Taken out first: after the call the old address is no block to look up.
    const bool had = p != nullptr && blocks.erase(p) != 0;
    const auto old = reinterpret_cast<std::uintptr_t>(p);
    void* q = std::realloc(p, n);
    if (q != nullptr) {
      blocks.insert(q);
    } else if (had) {
      blocks.insert(reinterpret_cast<void*>(old));  // unchanged: still ours
    }
    return q;
  }

  ~Impl() {
    // A lost connection is cut here, so that nothing below waits on it.
    if (lost && socket >= 0) ::shutdown(socket, SHUT_RDWR);
    if (sftp && !lost) libssh2_sftp_shutdown(sftp);
    if (session) {
      if (!lost) libssh2_session_disconnect(session, "closed");
      libssh2_session_free(session);
    }
    for (void* p : blocks) std::free(p);
    if (socket >= 0) ::close(socket);
  }
  // Each call starts with no error of an earlier one standing.
  void clear_error() const { (void)libssh2_session_set_last_error(session, 0, nullptr); }
};

SftpClient::SftpClient(SftpSettings settings) : m_settings(std::move(settings)) {}
SftpClient::~SftpClient() { close(); }

void SftpClient::close() { m_impl.reset(); }

bool SftpClient::active() const {
  if (m_impl == nullptr || m_impl->lost) return false;
  // Between calls nothing is owed to us: a socket the server closed (it
  // stopped or restarted) reads as its end. Found here, before the next
  // call goes out, the owner opens a new session at once instead of taking
  // that call's failure for an answer.
  pollfd p{m_impl->socket, POLLIN, 0};
  if (::poll(&p, 1, 0) == 1) {
    if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
      m_impl->lost = true;
    } else if ((p.revents & POLLIN) != 0) {
      char byte = 0;
      const ssize_t n = ::recv(m_impl->socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) m_impl->lost = true;
    }
  }
  return !m_impl->lost;
}

Error SftpClient::sftp_error(const std::string& what) const {
  if (!m_impl) return Error{ErrorKind::invalid_request, "the connection is not open"};
  const int session_code = libssh2_session_last_errno(m_impl->session);
  if (session_code == LIBSSH2_ERROR_SFTP_PROTOCOL && m_impl->sftp) {
    // The server answered with a status: the session stands.
    const unsigned long code = libssh2_sftp_last_error(m_impl->sftp);
    if (code != LIBSSH2_FX_CONNECTION_LOST && code != LIBSSH2_FX_NO_CONNECTION) {
      const ErrorKind kind = code == LIBSSH2_FX_NO_SUCH_FILE || code == LIBSSH2_FX_NO_SUCH_PATH ? ErrorKind::content
                             : code == LIBSSH2_FX_PERMISSION_DENIED                            ? ErrorKind::refused
                                                                                               : ErrorKind::transport;
      return Error{static_cast<int>(code), kind, what + ": " + sftp_text(code)};
    }
  }
  // The connection itself failed: the client reports itself inactive so
  // that its owner opens a new one.
  m_impl->lost = true;
  char* text = nullptr;
  libssh2_session_last_error(m_impl->session, &text, nullptr, 0);
  return Error{0, ErrorKind::transport, what + ": " + (text && *text ? text : "connection error")};
}

std::expected<void, Error> SftpClient::open() {
  close();
  library_init();
  if (m_settings.known_hosts_file.empty()) {
    return std::unexpected(Error{ErrorKind::invalid_request, "the SSH session refused its settings"});
  }
  auto impl = std::make_unique<Impl>();
  std::string why;
  impl->socket = connect_tcp(m_settings.host, m_settings.port, m_settings.timeout_ms, why);
  if (impl->socket < 0) return std::unexpected(Error{0, ErrorKind::connect, why});
  impl->session = libssh2_session_init_ex(&Impl::allocate, &Impl::release, &Impl::reallocate, impl.get());
  if (!impl->session) return std::unexpected(Error{ErrorKind::transport, "cannot create an SSH session"});
  LIBSSH2_SESSION* s = impl->session;
  libssh2_session_set_blocking(s, 1);
  libssh2_session_set_timeout(s, static_cast<long>(std::max<std::uint32_t>(1, m_settings.timeout_ms)));
  // Compression is offered; a server may choose none.
  (void)libssh2_session_flag(s, LIBSSH2_FLAG_COMPRESS, 1);
  (void)libssh2_session_method_pref(s, LIBSSH2_METHOD_COMP_CS, "zlib@openssh.com,zlib,none");
  (void)libssh2_session_method_pref(s, LIBSSH2_METHOD_COMP_SC, "zlib@openssh.com,zlib,none");
  auto session_text = [&] {
    char* text = nullptr;
    libssh2_session_last_error(s, &text, nullptr, 0);
    return std::string(text && *text ? text : "connection error");
  };
  if (libssh2_session_handshake(s, impl->socket) != 0) {
    return std::unexpected(Error{0, ErrorKind::connect, session_text()});
  }

  // The host key, before anything of the user's goes out.
  std::size_t key_len = 0;
  int key_type = 0;
  const char* key = libssh2_session_hostkey(s, &key_len, &key_type);
  if (key == nullptr || key_len == 0) return std::unexpected(Error{0, ErrorKind::tls, "the server sent no host key"});
  const std::string fingerprint = fingerprint_of(libssh2_hostkey_hash(s, LIBSSH2_HOSTKEY_HASH_SHA256));
  const int type_bits = known_host_key_type(key_type);
  LIBSSH2_KNOWNHOSTS* known = libssh2_knownhost_init(s);
  if (known == nullptr) return std::unexpected(Error{0, ErrorKind::tls, "cannot check the host key"});
  struct KnownHosts {
    LIBSSH2_KNOWNHOSTS* p;
    ~KnownHosts() { libssh2_knownhost_free(p); }
  } known_guard{known};
  // A missing or empty file knows no host; its lines of other kinds are left
  // as they are.
  (void)libssh2_knownhost_readfile(known, m_settings.known_hosts_file.c_str(), LIBSSH2_KNOWNHOST_FILE_OPENSSH);
  const int mask = LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW | type_bits;
  int check = libssh2_knownhost_checkp(known, m_settings.host.c_str(), m_settings.port, key, key_len, mask, nullptr);
  if (check == LIBSSH2_KNOWNHOST_CHECK_NOTFOUND) {
    // Not known with a key of this type: a host known with a key of another
    // type has changed its key all the same, and is refused, not asked about.
    const int any_type = LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW;
    if (libssh2_knownhost_checkp(known, m_settings.host.c_str(), m_settings.port, key, key_len, any_type, nullptr) ==
        LIBSSH2_KNOWNHOST_CHECK_MISMATCH) {
      check = LIBSSH2_KNOWNHOST_CHECK_MISMATCH;
    }
  }
  switch (check) {
    case LIBSSH2_KNOWNHOST_CHECK_MATCH: break;
    case LIBSSH2_KNOWNHOST_CHECK_MISMATCH:
      return std::unexpected(Error{0, ErrorKind::refused, "the host key of the server has changed (" + fingerprint + ")"});
    case LIBSSH2_KNOWNHOST_CHECK_NOTFOUND: {
      const bool accepted = fingerprint.size() > 7 && type_bits != 0 && m_settings.accept_new_key &&
                            m_settings.accept_new_key(m_settings.host, fingerprint);
      if (!accepted) {
        return std::unexpected(Error{0, ErrorKind::refused, "the host key was not accepted (" + fingerprint + ")"});
      }
      // One line added at the end of the file, in OpenSSH's form
      // ("[host]:port" for a port other than 22).
      const std::string name =
          m_settings.port == 22 ? m_settings.host : "[" + m_settings.host + "]:" + std::to_string(m_settings.port);
      libssh2_knownhost* added = nullptr;
      char line[16384];
      std::size_t line_len = 0;
      const bool stored =
          libssh2_knownhost_addc(known, name.c_str(), nullptr, key, key_len, nullptr, 0, mask, &added) == 0 &&
          libssh2_knownhost_writeline(known, added, line, sizeof line, &line_len, LIBSSH2_KNOWNHOST_FILE_OPENSSH) == 0 &&
          [&] {
            const int fd = ::open(m_settings.known_hosts_file.c_str(),
                                  O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd < 0) return false;
            const bool whole = ::write(fd, line, line_len) == static_cast<ssize_t>(line_len);
            return ::close(fd) == 0 && whole;
          }();
      if (!stored) return std::unexpected(Error{0, ErrorKind::system, "cannot store the host key"});
      break;
    }
    default: return std::unexpected(Error{0, ErrorKind::tls, "cannot check the host key"});
  }

  if (libssh2_userauth_password(s, m_settings.username.c_str(), m_settings.password.c_str()) != 0) {
    return std::unexpected(Error{0, ErrorKind::refused, "Access denied for user " + m_settings.username});
  }
  impl->sftp = libssh2_sftp_init(s);
  if (!impl->sftp) {
    return std::unexpected(Error{0, ErrorKind::transport, "cannot start SFTP: " + session_text()});
  }
  m_impl = std::move(impl);
  return {};
}

std::expected<std::string, Error> SftpClient::absolute_path(const std::string& path) {
  if (!m_impl) return std::unexpected(sftp_error(path));
  m_impl->clear_error();
  std::string out(kMaxName, '\0');
  const int n = libssh2_sftp_realpath(m_impl->sftp, path.c_str(), out.data(), static_cast<unsigned int>(out.size()));
  if (n < 0) return std::unexpected(sftp_error(path));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::expected<std::vector<SftpEntry>, Error> SftpClient::list(const std::string& folder) {
  if (!m_impl) return std::unexpected(sftp_error(folder));
  m_impl->clear_error();
  LIBSSH2_SFTP_HANDLE* dir = libssh2_sftp_opendir(m_impl->sftp, folder.c_str());
  if (!dir) return std::unexpected(sftp_error(folder));
  std::vector<SftpEntry> out;
  std::vector<char> name(kMaxName + 1);
  for (;;) {
    LIBSSH2_SFTP_ATTRIBUTES attrs{};
    const int n = libssh2_sftp_readdir(dir, name.data(), kMaxName, &attrs);
    if (n == 0) break;
    if (n < 0) {
      const Error e = sftp_error(folder);
      libssh2_sftp_closedir(dir);
      return std::unexpected(e);
    }
    out.push_back(entry_of(std::string(name.data(), static_cast<std::size_t>(n)), attrs));
    if (out.size() > kMaxEntries) {
      libssh2_sftp_closedir(dir);
      return std::unexpected(Error{ErrorKind::too_large, folder + ": too many entries"});
    }
  }
  libssh2_sftp_closedir(dir);
  return out;
}

std::expected<SftpEntry, Error> SftpClient::stat(const std::string& path) {
  if (!m_impl) return std::unexpected(sftp_error(path));
  m_impl->clear_error();
  LIBSSH2_SFTP_ATTRIBUTES attrs{};
  if (libssh2_sftp_stat(m_impl->sftp, path.c_str(), &attrs) != 0) return std::unexpected(sftp_error(path));
  const auto slash = path.find_last_of('/');
  return entry_of(slash == std::string::npos ? path : path.substr(slash + 1), attrs);
}

#define NELVO_SFTP_CALL(expr, path)                         \
  if (!m_impl) return std::unexpected(sftp_error(path));    \
  m_impl->clear_error();                                    \
  if ((expr) != 0) return std::unexpected(sftp_error(path)); \
  return {};

std::expected<void, Error> SftpClient::remove_file(const std::string& path) {
  NELVO_SFTP_CALL(libssh2_sftp_unlink(m_impl->sftp, path.c_str()), path)
}
std::expected<void, Error> SftpClient::remove_directory(const std::string& path) {
  NELVO_SFTP_CALL(libssh2_sftp_rmdir(m_impl->sftp, path.c_str()), path)
}
std::expected<void, Error> SftpClient::make_directory(const std::string& path) {
  NELVO_SFTP_CALL(libssh2_sftp_mkdir(m_impl->sftp, path.c_str(), 0755), path)
}
std::expected<void, Error> SftpClient::rename(const std::string& from, const std::string& to) {
  NELVO_SFTP_CALL(libssh2_sftp_rename(m_impl->sftp, from.c_str(), to.c_str()), from)
}

std::expected<void, Error> SftpClient::download(const std::string& path,
                                                const std::function<bool(std::string_view)>& sink,
                                                const TransferProgress& progress, std::uint64_t from) {
  if (!m_impl) return std::unexpected(sftp_error(path));
  m_impl->clear_error();
  LIBSSH2_SFTP_HANDLE* file = libssh2_sftp_open(m_impl->sftp, path.c_str(), LIBSSH2_FXF_READ, 0);
  if (!file) return std::unexpected(sftp_error(path));
  std::uint64_t size = 0;
  LIBSSH2_SFTP_ATTRIBUTES attrs{};
  if (libssh2_sftp_fstat(file, &attrs) == 0 && (attrs.flags & LIBSSH2_SFTP_ATTR_SIZE) != 0) size = attrs.filesize;
  if (from > size) {
    libssh2_sftp_close(file);
    return std::unexpected(Error{0, ErrorKind::length_mismatch, path + ": the file is shorter than where it resumes"});
  }
  libssh2_sftp_seek64(file, from);
  // The library keeps reads in flight ahead of the one asked for and hands
  // the bytes back in the file's order.
  std::vector<char> buffer(kReadBlock);
  std::uint64_t done = from;
  std::expected<void, Error> result;
  const auto cancelled = [] { return std::unexpected(Error{ErrorKind::cancelled, "the transfer was cancelled"}); };
  if (progress && !progress(done, size)) result = cancelled();
  while (result && done < size) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - done));
    const ssize_t got = libssh2_sftp_read(file, buffer.data(), want);
    if (got < 0) {
      result = std::unexpected(sftp_error(path));
      break;
    }
    if (got == 0) {
      result = std::unexpected(Error{0, ErrorKind::truncated, path + ": the file ended early"});
      break;
    }
    if (!sink(std::string_view(buffer.data(), static_cast<std::size_t>(got)))) {
      result = cancelled();
      break;
    }
    done += static_cast<std::uint64_t>(got);
    if (progress && !progress(done, size)) result = cancelled();
  }
  // Reads still owed are dropped by the library when the handle closes.
  if (!m_impl->lost) libssh2_sftp_close(file);
  return result;
}

std::expected<void, Error> SftpClient::upload(const std::string& path, std::uint64_t size,
                                              const std::function<std::size_t(char*, std::size_t)>& source,
                                              const TransferProgress& progress) {
  if (!m_impl) return std::unexpected(sftp_error(path));
  m_impl->clear_error();
  LIBSSH2_SFTP_HANDLE* file = libssh2_sftp_open(m_impl->sftp, path.c_str(),
                                                LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC, 0644);
  if (!file) return std::unexpected(sftp_error(path));
  // Writes are pipelined: the buffer holds the bytes sent but not yet
  // confirmed, then the bytes not sent yet. Each call sends what is new and
  // returns once the server confirmed the oldest write; the confirmed bytes
  // leave the front and the source refills the back, so the writes in flight
  // never run dry while the file lasts.
  // The held bytes start at `start`; they move to the front only once the
  // front half is free, so each byte is moved at most once.
  std::vector<char> buffer(2 * kWindow);
  std::size_t start = 0;     // the first byte not confirmed
  std::size_t held = 0;      // bytes from `start` on
  std::uint64_t read = 0;    // bytes taken from the source
  std::uint64_t done = 0;    // bytes the server confirmed
  std::expected<void, Error> result;
  const auto cancelled = [] { return std::unexpected(Error{ErrorKind::cancelled, "the transfer was cancelled"}); };
  if (progress && !progress(0, size)) result = cancelled();
  while (result && done < size) {
    if (start >= kWindow) {
      std::memmove(buffer.data(), buffer.data() + start, held);
      start = 0;
    }
    while (held < kWindow && read < size) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kWindow - held, size - read));
      const std::size_t n = source(buffer.data() + start + held, want);
      if (n == 0) break;
      held += n;
      read += n;
    }
    if (held == 0) {
      result = std::unexpected(Error{0, ErrorKind::truncated, "the local file ended early"});
      break;
    }
    const ssize_t sent = libssh2_sftp_write(file, buffer.data() + start, held);
    if (sent < 0) {
      result = std::unexpected(sftp_error(path));
      break;
    }
    const auto confirmed = std::min(held, static_cast<std::size_t>(sent));
    start += confirmed;
    held -= confirmed;
    done += confirmed;
    if (progress && !progress(done, size)) result = cancelled();
  }
  if (!m_impl->lost) {
    m_impl->clear_error();
    if (libssh2_sftp_close(file) != 0 && result) result = std::unexpected(sftp_error(path));
  }
  return result;
}

}  // namespace nelvo::platform
