#include "platform/sftp.h"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <algorithm>
#include <deque>

namespace nelvo::platform {

namespace {

const char* sftp_text(int code) {
  switch (code) {
    case SSH_FX_EOF: return "End of file";
    case SSH_FX_NO_SUCH_FILE: return "No such file";
    case SSH_FX_PERMISSION_DENIED: return "Permission denied";
    case SSH_FX_FAILURE: return "Failure";
    case SSH_FX_BAD_MESSAGE: return "Bad message";
    case SSH_FX_NO_CONNECTION: return "No connection";
    case SSH_FX_CONNECTION_LOST: return "Connection lost";
    case SSH_FX_OP_UNSUPPORTED: return "Operation unsupported";
    case SSH_FX_INVALID_HANDLE: return "Invalid handle";
    case SSH_FX_NO_SUCH_PATH: return "No such path";
    case SSH_FX_FILE_ALREADY_EXISTS: return "File already exists";
    case SSH_FX_WRITE_PROTECT: return "Write protected";
    case SSH_FX_NO_MEDIA: return "No media";
    default: return "SFTP error";
  }
}

SftpEntry entry_of(sftp_attributes a) {
  SftpEntry e;
  e.name = a->name ? a->name : "";
  e.is_folder = a->type == SSH_FILEXFER_TYPE_DIRECTORY;
  e.size = a->size;
  e.mtime = a->mtime;
  return e;
}

// One read request of a pipelined download.
struct Pending {
  std::uint32_t id;
  std::uint64_t offset;
  std::uint32_t length;
};

constexpr std::uint32_t kBlock = 32 * 1024;  // the size every server accepts
constexpr std::size_t kInFlight = 64;
constexpr std::size_t kMaxEntries = 1'000'000;  // one listing, as a server may send without end

}  // namespace

struct SftpClient::Impl {
  ssh_session session = nullptr;
  sftp_session sftp = nullptr;
  bool lost = false;  // the session failed below SFTP: nothing more goes through it
  ~Impl() {
    if (sftp) sftp_free(sftp);
    if (session) {
      ssh_disconnect(session);
      ssh_free(session);
    }
  }
};

SftpClient::SftpClient(SftpSettings settings) : m_settings(std::move(settings)) {}
SftpClient::~SftpClient() { close(); }

void SftpClient::close() { m_impl.reset(); }
bool SftpClient::active() const { return m_impl != nullptr && !m_impl->lost && ssh_is_connected(m_impl->session) != 0; }

Error SftpClient::sftp_error(const std::string& what) const {
  if (!m_impl) return Error{ErrorKind::invalid_request, "the connection is not open"};
  const int code = m_impl->sftp ? sftp_get_error(m_impl->sftp) : 0;
  if (code == SSH_FX_OK || code == 0 || code == SSH_FX_CONNECTION_LOST || code == SSH_FX_NO_CONNECTION ||
      ssh_get_error_code(m_impl->session) == SSH_FATAL || ssh_is_connected(m_impl->session) == 0) {
    // The connection itself failed: the client reports itself inactive so
    // that its owner opens a new one.
    m_impl->lost = true;
  }
  if (code == SSH_FX_OK || code == 0) {
    const char* text = ssh_get_error(m_impl->session);
    return Error{0, ErrorKind::transport, what + ": " + (text && *text ? text : "connection error")};
  }
  const ErrorKind kind = code == SSH_FX_NO_SUCH_FILE || code == SSH_FX_NO_SUCH_PATH ? ErrorKind::content
                         : code == SSH_FX_PERMISSION_DENIED                        ? ErrorKind::refused
                                                                                   : ErrorKind::transport;
  return Error{code, kind, what + ": " + sftp_text(code)};
}

std::expected<void, Error> SftpClient::open() {
  close();
  auto impl = std::make_unique<Impl>();
  impl->session = ssh_new();
  if (!impl->session) return std::unexpected(Error{ErrorKind::transport, "cannot create an SSH session"});
  ssh_session s = impl->session;
  unsigned int port = m_settings.port;
  long timeout = std::max<long>(1, (m_settings.timeout_ms + 999) / 1000);
  bool no = false;
  const char* compression = "zlib@openssh.com,zlib,none";
  if (m_settings.known_hosts_file.empty() || ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_HOST, m_settings.host.c_str()) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_PORT, &port) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_USER, m_settings.username.c_str()) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, m_settings.known_hosts_file.c_str()) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, m_settings.known_hosts_file.c_str()) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_COMPRESSION_C_S, compression) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_COMPRESSION_S_C, compression) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout) != SSH_OK) {
    return std::unexpected(Error{ErrorKind::invalid_request, "the SSH session refused its settings"});
  }
  if (ssh_connect(s) != SSH_OK) {
    return std::unexpected(Error{0, ErrorKind::connect, ssh_get_error(s)});
  }

  // The host key, before anything of the user's goes out.
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(s, &key) != SSH_OK) {
    return std::unexpected(Error{0, ErrorKind::tls, "the server sent no host key"});
  }
  unsigned char* hash = nullptr;
  std::size_t hash_len = 0;
  std::string fingerprint;
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &hash_len) == 0) {
    char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hash_len);
    if (text) fingerprint = text;
    ssh_string_free_char(text);
    ssh_clean_pubkey_hash(&hash);
  }
  ssh_key_free(key);
  switch (ssh_session_is_known_server(s)) {
    case SSH_KNOWN_HOSTS_OK: break;
    case SSH_KNOWN_HOSTS_CHANGED:
    case SSH_KNOWN_HOSTS_OTHER:
      return std::unexpected(Error{0, ErrorKind::refused, "the host key of the server has changed (" + fingerprint + ")"});
    case SSH_KNOWN_HOSTS_NOT_FOUND:
    case SSH_KNOWN_HOSTS_UNKNOWN: {
      const bool accepted = !fingerprint.empty() && m_settings.accept_new_key &&
                            m_settings.accept_new_key(m_settings.host, fingerprint);
      if (!accepted) {
        return std::unexpected(Error{0, ErrorKind::refused, "the host key was not accepted (" + fingerprint + ")"});
      }
      if (ssh_session_update_known_hosts(s) != SSH_OK) {
        return std::unexpected(Error{0, ErrorKind::system, "cannot store the host key"});
      }
      break;
    }
    default: return std::unexpected(Error{0, ErrorKind::tls, "cannot check the host key"});
  }

  if (ssh_userauth_password(s, nullptr, m_settings.password.c_str()) != SSH_AUTH_SUCCESS) {
    return std::unexpected(Error{0, ErrorKind::refused, "Access denied for user " + m_settings.username});
  }
  impl->sftp = sftp_new(s);
  if (!impl->sftp || sftp_init(impl->sftp) != SSH_OK) {
    return std::unexpected(Error{0, ErrorKind::transport, std::string("cannot start SFTP: ") + ssh_get_error(s)});
  }
  m_impl = std::move(impl);
  return {};
}

std::expected<std::string, Error> SftpClient::absolute_path(const std::string& path) {
  if (!m_impl) return std::unexpected(sftp_error(path));
  char* text = sftp_canonicalize_path(m_impl->sftp, path.c_str());
  if (!text) return std::unexpected(sftp_error(path));
  std::string out = text;
  ssh_string_free_char(text);
  return out;
}

std::expected<std::vector<SftpEntry>, Error> SftpClient::list(const std::string& folder) {
  if (!m_impl) return std::unexpected(sftp_error(folder));
  sftp_dir dir = sftp_opendir(m_impl->sftp, folder.c_str());
  if (!dir) return std::unexpected(sftp_error(folder));
  std::vector<SftpEntry> out;
  while (sftp_attributes a = sftp_readdir(m_impl->sftp, dir)) {
    out.push_back(entry_of(a));
    sftp_attributes_free(a);
    if (out.size() > kMaxEntries) {
      sftp_closedir(dir);
      return std::unexpected(Error{ErrorKind::too_large, folder + ": too many entries"});
    }
  }
  const bool complete = sftp_dir_eof(dir) == 1;
  sftp_closedir(dir);
  if (!complete) return std::unexpected(sftp_error(folder));
  return out;
}

std::expected<SftpEntry, Error> SftpClient::stat(const std::string& path) {
  if (!m_impl) return std::unexpected(sftp_error(path));
  sftp_attributes a = sftp_stat(m_impl->sftp, path.c_str());
  if (!a) return std::unexpected(sftp_error(path));
  SftpEntry e = entry_of(a);
  sftp_attributes_free(a);
  return e;
}

#define NELVO_SFTP_CALL(expr, path)                                  \
  if (!m_impl) return std::unexpected(sftp_error(path));             \
  if ((expr) < 0) return std::unexpected(sftp_error(path));          \
  return {};

std::expected<void, Error> SftpClient::remove_file(const std::string& path) {
  NELVO_SFTP_CALL(sftp_unlink(m_impl->sftp, path.c_str()), path)
}
std::expected<void, Error> SftpClient::remove_directory(const std::string& path) {
  NELVO_SFTP_CALL(sftp_rmdir(m_impl->sftp, path.c_str()), path)
}
std::expected<void, Error> SftpClient::make_directory(const std::string& path) {
  NELVO_SFTP_CALL(sftp_mkdir(m_impl->sftp, path.c_str(), 0755), path)
}
std::expected<void, Error> SftpClient::rename(const std::string& from, const std::string& to) {
  NELVO_SFTP_CALL(sftp_rename(m_impl->sftp, from.c_str(), to.c_str()), from)
}

std::expected<void, Error> SftpClient::download(const std::string& path,
                                                const std::function<bool(std::string_view)>& sink,
                                                const TransferProgress& progress, std::uint64_t from) {
  if (!m_impl) return std::unexpected(sftp_error(path));
  sftp_file file = sftp_open(m_impl->sftp, path.c_str(), O_RDONLY, 0);
  if (!file) return std::unexpected(sftp_error(path));
  std::uint64_t size = 0;
  if (sftp_attributes a = sftp_fstat(file)) {
    size = a->size;
    sftp_attributes_free(a);
  }
  if (from > size) {
    sftp_close(file);
    return std::unexpected(Error{0, ErrorKind::length_mismatch, path + ": the file is shorter than where it resumes"});
  }
  // Reads are pipelined: many requests stay in flight, and the answers are
  // taken in the order they were asked, so the bytes reach the sink in order.
  std::deque<Pending> pending;
  std::uint64_t next = from;
  std::uint64_t done = from;
  std::vector<char> buffer(kBlock);
  std::expected<void, Error> result;
  auto ask = [&]() -> bool {
    while (pending.size() < kInFlight && next < size) {
      const auto len = static_cast<std::uint32_t>(std::min<std::uint64_t>(kBlock, size - next));
      if (sftp_seek64(file, next) < 0) return false;
      const int id = sftp_async_read_begin(file, len);
      if (id < 0) return false;
      pending.push_back({static_cast<std::uint32_t>(id), next, len});
      next += len;
    }
    return true;
  };
  if (progress && !progress(done, size)) result = std::unexpected(Error{ErrorKind::cancelled, "the transfer was cancelled"});
  while (result && (next < size || !pending.empty())) {
    if (!ask()) {
      result = std::unexpected(sftp_error(path));
      break;
    }
    const Pending p = pending.front();
    pending.pop_front();
    const int got = sftp_async_read(file, buffer.data(), p.length, p.id);
    if (got < 0) {
      result = std::unexpected(sftp_error(path));
      break;
    }
    std::uint32_t have = static_cast<std::uint32_t>(got);
    if (!sink(std::string_view(buffer.data(), have))) {
      result = std::unexpected(Error{ErrorKind::cancelled, "the transfer was cancelled"});
      break;
    }
    // A short answer inside the file: the rest of the block is read at once,
    // before any later block reaches the sink.
    while (have < p.length && got > 0) {
      if (sftp_seek64(file, p.offset + have) < 0) break;
      const ssize_t more = sftp_read(file, buffer.data(), p.length - have);
      if (more <= 0) break;
      if (!sink(std::string_view(buffer.data(), static_cast<std::size_t>(more)))) break;
      have += static_cast<std::uint32_t>(more);
    }
    done += have;
    if (have < p.length) {
      result = std::unexpected(Error{0, ErrorKind::truncated, path + ": the file ended early"});
      break;
    }
    if (progress && !progress(done, size)) {
      result = std::unexpected(Error{ErrorKind::cancelled, "the transfer was cancelled"});
      break;
    }
  }
  // Answers still owed are taken before the handle closes.
  for (const Pending& p : pending) (void)sftp_async_read(file, buffer.data(), p.length, p.id);
  sftp_close(file);
  return result;
}

std::expected<void, Error> SftpClient::upload(const std::string& path, std::uint64_t size,
                                              const std::function<std::size_t(char*, std::size_t)>& source,
                                              const TransferProgress& progress) {
  if (!m_impl) return std::unexpected(sftp_error(path));
  sftp_file file = sftp_open(m_impl->sftp, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!file) return std::unexpected(sftp_error(path));
  std::vector<char> buffer(kBlock);
  std::uint64_t done = 0;
  std::expected<void, Error> result;
  if (progress && !progress(0, size)) result = std::unexpected(Error{ErrorKind::cancelled, "the transfer was cancelled"});
  while (result && done < size) {
    const std::size_t n = source(buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, size - done)));
    if (n == 0) {
      result = std::unexpected(Error{0, ErrorKind::truncated, "the local file ended early"});
      break;
    }
    if (sftp_write(file, buffer.data(), n) != static_cast<ssize_t>(n)) {
      result = std::unexpected(sftp_error(path));
      break;
    }
    done += n;
    if (progress && !progress(done, size)) {
      result = std::unexpected(Error{ErrorKind::cancelled, "the transfer was cancelled"});
    }
  }
  if (sftp_close(file) < 0 && result) result = std::unexpected(sftp_error(path));
  return result;
}

}  // namespace nelvo::platform
