// tfs_server_adapter: the one body of the FTP and SFTP adapters' listings,
// checks, changes and transfers (see remote.h for what must stay true).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "fs/fs.h"
#include "fs/remote.h"
#include "fs/remote_internal.h"
#include "platform/atomic_file.h"
#include "platform/ftp.h"
#include "platform/sftp.h"

namespace nelvo::fs {

template <class Client>
tfs_server_adapter<Client>::tfs_server_adapter(tfs* owner_, const LocationRow& row)
    : tfs_nelvo_adapter(owner_, row.location_id, row.uri, row.port, row.username, row.password, 31) {
  set_path_form(u"/", u'/');
  set_case_sensitive(false);
}

template <class Client>
tfs_server_adapter<Client>::~tfs_server_adapter() {
  disconnect();
}

template <class Client>
bool tfs_server_adapter<Client>::open_session(std::unique_ptr<Client> client, const WideString& before,
                                              const WideString& after) {
  m_client = std::move(client);
  if (auto opened = m_client->open(); !opened) {
    report(before + remote::message_of(opened.error()) + after);
    connected = false;
    m_client->close();
    searching = false;
    return false;
  }
  connected = true;
  return true;
}

template <class Client>
void tfs_server_adapter<Client>::disconnect() {
  std::lock_guard lock(m_client_lock);
  if (m_client && m_client->active()) m_client->close();
  connected = false;
}

template <class Client>
bool tfs_server_adapter<Client>::list_entries(const WideString& folder, const WideString&, EntryList&, bool,
                                              const std::vector<WideString>&, const WideString&) {
  std::lock_guard lock(m_client_lock);
  if (!m_client || !m_client->active()) {
    connected = false;
    connect();
    return false;
  }
  searching = true;
  WideString expanded;
  if (remote::enter_listed_folder(*this, folder, expanded)) list_into(folder, expanded, false);
  searching = false;
  search_done = true;
  return false;
}

template <class Client>
bool tfs_server_adapter<Client>::search(const WideString& folder) {
  std::lock_guard lock(m_client_lock);
  search_results.clear();
  if (!m_client || !m_client->active()) {
    connected = false;
    connect();
    search_results.clear();
    if (!m_client || !m_client->active()) return false;
  }
  searching = true;
  WideString expanded;
  expand_path(folder, expanded);
  list_into(folder, expanded, true);
  searching = false;
  search_done = true;
  return false;
}

template <class Client>
bool tfs_server_adapter<Client>::ready() {
  // A session the server dropped is closed and opened anew, so that a later
  // call (a "Try again") reaches the server once it is back.
  if (m_client && !m_client->active() && connected) {
    m_client->close();
    connected = false;
  }
  ensure_connected();
  return m_client && m_client->active();
}

template <class Client>
int tfs_server_adapter<Client>::not_connected() {
  // The attempt to open a session reported why it failed: that is the answer.
  if (last_error.empty()) last_error = not_connected_text();
  return kNotActive;
}

template <class Client>
bool tfs_server_adapter<Client>::exists(const WideString& path, bool folder) const {
  auto* self = const_cast<tfs_server_adapter*>(this);
  std::lock_guard lock(m_client_lock);
  if (!self->ready()) return false;
  auto there = self->probe(path, folder);
  if (!there) {
    self->report(remote::message_of(there.error()));
    return false;
  }
  return *there;
}

template <class Client>
bool tfs_server_adapter<Client>::file_exists(const WideString& path) const {
  return exists(path, false);
}

template <class Client>
bool tfs_server_adapter<Client>::directory_exists(const WideString& path) const {
  return exists(path, true);
}

template <class Client>
int tfs_server_adapter<Client>::change(Change what, const WideString& path, const WideString& new_path) {
  std::lock_guard lock(m_client_lock);
  last_error.clear();
  // A server that is down says so, as a transfer to it does (invariant 4).
  if (!ready()) return not_connected();
  const auto name = change_name(path);
  if (!name) return -1;
  std::expected<void, platform::Error> done;
  switch (what) {
    case Change::remove_file: done = m_client->remove_file(*name); break;
    case Change::remove_directory: done = m_client->remove_directory(*name); break;
    case Change::make_directory: done = m_client->make_directory(*name); break;
    case Change::rename: {
      const auto to = change_name(new_path);
      if (!to) return -1;
      done = m_client->rename(*name, *to);
      break;
    }
  }
  if (!done) {
    report(remote::message_of(done.error()));
    return -1;
  }
  if (what == Change::remove_file || what == Change::remove_directory) notify_entry_removed(path);
  return 0;
}

template <class Client>
int tfs_server_adapter<Client>::delete_file(const WideString& path) {
  return change(Change::remove_file, path);
}

template <class Client>
int tfs_server_adapter<Client>::remove_directory(const WideString& path) {
  return change(Change::remove_directory, path);
}

template <class Client>
int tfs_server_adapter<Client>::make_directory(const WideString& path) {
  return change(Change::make_directory, path);
}

template <class Client>
int tfs_server_adapter<Client>::rename_entry(const WideString& old_path, const WideString& new_path) {
  return change(Change::rename, old_path, new_path);
}

template <class Client>
int tfs_server_adapter<Client>::rename_file(const WideString& o, const WideString& n) {
  return rename_entry(o, n);
}

template <class Client>
int tfs_server_adapter<Client>::rename_folder(const WideString& o, const WideString& n) {
  return rename_entry(o, n);
}

template <class Client>
int tfs_server_adapter<Client>::download_file(const WideString& remote_path, const WideString& local, int tile,
                                              int entry) {
  return resume_download(remote_path, local, 0, tile, entry);
}

template <class Client>
int tfs_server_adapter<Client>::resume_download(const WideString& remote_path, const WideString& local,
                                                std::int64_t from, int, int) {
  std::lock_guard lock(m_client_lock);
  last_error.clear();
  // The names a path travels as are known once a session is up (whether an
  // FTP server takes UTF-8, an SFTP server's home folder).
  if (!ready()) return not_connected();
  const auto name = transfer_name(remote_path);
  if (!name) return kNotSupported;
  // The local file is made when the server starts sending the file: a file
  // the server does not hold leaves nothing here. The server's own answer
  // to the transfer tells a missing file from a server that went.
  int fd = -1;
  bool open_failed = false;
  int open_errno = 0;
  auto open_target = [&] {
    if (fd < 0 && !open_failed) {
      fd = remote::open_download_target(local, from);
      open_failed = fd < 0;
      if (open_failed) open_errno = errno != 0 ? errno : EACCES;
    }
    return fd >= 0;
  };
  // Continuing, the file is there already and says where the bytes go on.
  if (from > 0 && !open_target()) {
    last_error = error_text(kAccessDenied);
    return kAccessDenied;
  }
  transfer_active = true;
  remote::Progress progress;
  bool write_failed = false;
  // Why the local file could not be made or written (a full disk, a
  // quota): the system's own error, as a local copy tells it.
  int write_errno = 0;
  auto sink = [&](std::string_view block) {
    if (!open_target()) {
      write_errno = open_errno;
    } else if (auto written = platform::write_all(fd, block, {}); written) {
      return true;
    } else {
      write_errno = written.error().code != 0 ? written.error().code : EIO;
    }
    write_failed = true;
    return false;
  };
  auto got = m_client->download(*name, sink,
                                [&](std::uint64_t done, std::uint64_t total) { return progress.report(done, total); },
                                static_cast<std::uint64_t>(from));
  // An empty file sends no bytes: it is made here once the server said so.
  if (got && !open_target()) {
    write_failed = true;
    write_errno = open_errno;
  }
  if (fd >= 0) ::close(fd);
  transfer_active = false;
  if (got && write_failed) got = std::unexpected(platform::Error{platform::ErrorKind::system, "cannot write the file"});
  // The server cannot start where the kept bytes end (no REST, or the file
  // is shorter now, so it changed): the file comes whole.
  if (!got && from > 0 && got.error().kind == platform::ErrorKind::length_mismatch) {
    return resume_download(remote_path, local, 0, 0, 0);
  }
  // The session could not be made again for the transfer itself.
  if (!got && got.error().kind == platform::ErrorKind::connect && !ready()) return not_connected();
  if (!got && got.error().kind == platform::ErrorKind::content && !write_failed) {
    last_error = error_text(kFileNotFound);
    return kFileNotFound;
  }
  if (write_failed) {
    last_error = utf8_to_wide(std::strerror(write_errno));
    report(last_error);
    return kSystemError + write_errno;
  }
  if (!got && got.error().kind != platform::ErrorKind::cancelled && !m_client->active()) {
    // The session went with the transfer (a data connection that died with
    // the server): a connection's failure, which Try again may mend.
    last_error = connection_lost_text(remote::message_of(got.error()));
    report(last_error);
    return kNotActive;
  }
  if (!got) {
    last_error = remote::message_of(got.error());
    if (got.error().kind != platform::ErrorKind::cancelled) report(last_error);
    return got.error().kind == platform::ErrorKind::cancelled ? kSystemError + ECANCELED : kSystemError + EIO;
  }
  return 0;
}

template <class Client>
int tfs_server_adapter<Client>::upload_file(const WideString& local, const WideString& remote_path, int, int) {
  std::int64_t size = 0;
  const int fd = remote::open_upload_source(local, size);
  if (fd < 0) {
    last_error = error_text(kFileNotFound);
    return kFileNotFound;
  }
  std::lock_guard lock(m_client_lock);
  last_error.clear();
  if (!ready()) {
    ::close(fd);
    return not_connected();
  }
  const auto target = transfer_name(remote_path);
  if (!target) {
    ::close(fd);
    return kNotSupported;
  }
  // The bytes go up under a name of their own beside the target, which the
  // file takes only once all of it is there: a cut or cancelled upload
  // never leaves a short file under the final name.
  const std::string partial = remote::upload_partial_name(*target);
  transfer_active = true;
  remote::Progress progress;
  auto source = [&](char* buffer, std::size_t size) -> std::size_t {
    const ssize_t n = ::read(fd, buffer, size);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  };
  bool stored = false;
  auto sent = send(partial, *target, static_cast<std::uint64_t>(size), source,
                   [&](std::uint64_t done, std::uint64_t total) { return progress.report(done, total); }, stored);
  ::close(fd);
  transfer_active = false;
  // A server whose rename does not replace a file: the old file goes first.
  if (!sent && stored && holds_file(*target) && m_client->remove_file(*target)) sent = m_client->rename(partial, *target);
  if (!sent && sent.error().kind == platform::ErrorKind::connect && !ready()) return not_connected();
  if (!sent && sent.error().kind != platform::ErrorKind::cancelled && !m_client->active()) {
    // As for a download: the session went with the transfer.
    last_error = connection_lost_text(remote::message_of(sent.error()));
    report(last_error);
    return kNotActive;
  }
  if (!sent) {
    // Named by the file's own name: the server's text names the partial file.
    last_error = u"Cannot upload \"" + remote_path + u"\": " + remote::message_of(sent.error());
    const bool cancelled = sent.error().kind == platform::ErrorKind::cancelled;
    // Where the server is still there to ask, the partial file goes.
    if (m_client->active()) (void)m_client->remove_file(partial);
    if (!cancelled) report(last_error);
    return cancelled ? kSystemError + ECANCELED : kSystemError + EIO;
  }
  return 0;
}

template <class Client>
std::expected<void, platform::Error> tfs_server_adapter<Client>::send(
    const std::string& partial, const std::string& target, std::uint64_t size,
    const std::function<std::size_t(char*, std::size_t)>& source,
    const std::function<bool(std::uint64_t, std::uint64_t)>& progress, bool& stored) {
  stored = false;
  auto sent = m_client->upload(partial, size, source, progress);
  if (!sent) return sent;
  stored = true;
  return m_client->rename(partial, target);
}

template class tfs_server_adapter<platform::FtpClient>;
template class tfs_server_adapter<platform::SftpClient>;

}  // namespace nelvo::fs
