// tfs_sftp_adapter: an SFTP server through the platform's sftp client.
// Every server path is the home folder (the absolute path of "." after
// login) directly followed by the location path. Host keys are checked
// against "known_hosts" in the user's data root; a new key is stored only
// when the user accepts it, a changed key is refused.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "fs/fs.h"
#include "fs/remote.h"
#include "fs/remote_internal.h"
#include "platform/atomic_file.h"
#include "platform/sftp.h"

namespace nelvo::fs {

namespace {

WideString message_of(const platform::Error& e) { return utf8_to_wide(e.message); }

}  // namespace

tfs_sftp_adapter::tfs_sftp_adapter(tfs* owner_, const LocationRow& row)
    : tfs_nelvo_adapter(owner_, row.location_id, row.uri, row.port, row.username, row.password, 31) {
  scheme = u"sftp://";
  set_path_form(u"/", u'/');
  set_case_sensitive(false);
}

tfs_sftp_adapter::~tfs_sftp_adapter() { disconnect(); }

ByteString tfs_sftp_adapter::server_path(const WideString& path) const {
  const WideString p = path.size() >= uri.size() ? path.substr(uri.size()) : WideString();
  return wide_to_utf8(home_folder + p);
}

ByteString tfs_sftp_adapter::listing_path(const WideString& path) const {
  WideString expanded, out;
  expand_path(path, expanded);
  path_from_uri(expanded, out);
  return wide_to_utf8(home_folder + out);
}

void tfs_sftp_adapter::connect() {
  std::lock_guard lock(m_client_lock);
  searching = true;
  const ServerAddress address = server_address(uri, scheme, port, 22);
  platform::SftpSettings s;
  s.host = address.host;
  s.port = address.port;
  s.username = wide_to_utf8(username);
  s.password = wide_to_utf8(password);
  s.known_hosts_file = remote::known_hosts_file(owner);
  s.accept_new_key = [](const std::string& host, const std::string& fingerprint) {
    return remote::confirm_host_key(host, fingerprint);
  };
  if (!s.known_hosts_file.empty()) {
    // The file is made here, private to the user, so that the first key
    // stored in it is not readable by others either.
    const int fd = ::open(s.known_hosts_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) ::close(fd);
  }
  m_client = std::make_unique<platform::SftpClient>(std::move(s));
  if (auto opened = m_client->open(); !opened) {
    report(u"SFTP connection failed with message [" + message_of(opened.error()) + u"]");
    connected = false;
    m_client->close();
    searching = false;
    return;
  }
  connected = true;
  auto home = m_client->absolute_path(".");
  home_folder = home ? utf8_to_wide(*home) : WideString(u".");
  list_into(u"");
  searching = false;
  search_done = true;
}

void tfs_sftp_adapter::disconnect() {
  std::lock_guard lock(m_client_lock);
  if (m_client && m_client->active()) m_client->close();
  connected = false;
}

bool tfs_sftp_adapter::list_into(const WideString& server_relative) {
  auto entries = m_client->list(wide_to_utf8(home_folder + server_relative));
  if (!entries) {
    report(u"Failed to retrieve file list");
    m_client->close();
    connected = false;
    return false;
  }
  for (const platform::SftpEntry& e : *entries) {
    if (e.name.empty() || e.name.front() == '.') continue;
    TAdvancedSearchRec r;
    r.is_folder = e.is_folder;
    // SFTP names are bytes; on this system they are UTF-8, kept as they are.
    r.path = utf8_to_wide(e.name);
    r.size = 0;
    r.time = e.mtime;
    if (is_listable_name(r.path)) search_results.push_back(std::move(r));
  }
  return true;
}

bool tfs_sftp_adapter::list_entries(const WideString& folder, const WideString&, EntryList&, bool,
                                    const std::vector<WideString>&, const WideString&) {
  std::lock_guard lock(m_client_lock);
  if (!m_client || !m_client->active()) {
    connected = false;
    connect();
    return false;
  }
  searching = true;
  const auto rows = owner && owner->location_source ? owner->location_source() : profile_location_rows();
  const bool row_exists =
      rows && std::any_of(rows->begin(), rows->end(), [&](const LocationRow& r) { return r.location_id == location_id; });
  if (row_exists) {
    WideString expanded, relative;
    expand_path(folder, expanded);
    if (owner) owner->set_last_location(expanded);
    path_from_uri(expanded, relative);
    list_into(relative);
  }
  searching = false;
  search_done = true;
  return false;
}

bool tfs_sftp_adapter::search(const WideString& folder) {
  std::lock_guard lock(m_client_lock);
  search_results.clear();
  if (!m_client || !m_client->active()) {
    connected = false;
    connect();
    search_results.clear();
    if (!m_client || !m_client->active()) return false;
  }
  searching = true;
  WideString expanded, relative;
  expand_path(folder, expanded);
  path_from_uri(expanded, relative);
  list_into(relative);
  searching = false;
  search_done = true;
  return false;
}

bool tfs_sftp_adapter::ready() {
  // A session the server dropped is closed and opened anew, so that a later
  // call (a "Try again") reaches the server once it is back.
  if (m_client && !m_client->active() && connected) {
    m_client->close();
    connected = false;
  }
  ensure_connected();
  return m_client && m_client->active();
}

bool tfs_sftp_adapter::exists(const WideString& path, bool folder) const {
  auto* self = const_cast<tfs_sftp_adapter*>(this);
  std::lock_guard lock(m_client_lock);
  if (!self->ready()) return false;
  auto attributes = m_client->stat(server_path(path));
  if (!attributes) {
    self->report(message_of(attributes.error()));
    return false;
  }
  return attributes->is_folder == folder;
}

bool tfs_sftp_adapter::file_exists(const WideString& path) const { return exists(path, false); }
bool tfs_sftp_adapter::directory_exists(const WideString& path) const { return exists(path, true); }

#define NELVO_SFTP_CHANGE(call, after)                                    \
  std::lock_guard lock(m_client_lock);                                    \
  if (!ready()) return -1;                                                \
  if (auto done = (call); !done) {                                        \
    report(message_of(done.error()));                                     \
    return -1;                                                            \
  }                                                                       \
  after;                                                                  \
  return 0;

int tfs_sftp_adapter::delete_file(const WideString& path) {
  NELVO_SFTP_CHANGE(m_client->remove_file(server_path(path)), notify_entry_removed(path))
}

int tfs_sftp_adapter::remove_directory(const WideString& path) {
  NELVO_SFTP_CHANGE(m_client->remove_directory(server_path(path)), notify_entry_removed(path))
}

int tfs_sftp_adapter::make_directory(const WideString& path) {
  NELVO_SFTP_CHANGE(m_client->make_directory(server_path(path)), (void)0)
}

int tfs_sftp_adapter::rename_entry(const WideString& old_path, const WideString& new_path) {
  NELVO_SFTP_CHANGE(m_client->rename(server_path(old_path), server_path(new_path)), (void)0)
}

int tfs_sftp_adapter::rename_file(const WideString& o, const WideString& n) { return rename_entry(o, n); }
int tfs_sftp_adapter::rename_folder(const WideString& o, const WideString& n) { return rename_entry(o, n); }

int tfs_sftp_adapter::download_file(const WideString& remote_path, const WideString& local, int tile, int entry) {
  return resume_download(remote_path, local, 0, tile, entry);
}

int tfs_sftp_adapter::resume_download(const WideString& remote_path, const WideString& local, std::int64_t from, int,
                                      int) {
  std::lock_guard lock(m_client_lock);
  if (!file_exists(remote_path)) {
    last_error = error_text(kFileNotFound);
    return kFileNotFound;
  }
  const int fd = remote::open_download_target(local, from);
  if (fd < 0) {
    last_error = error_text(kAccessDenied);
    return kAccessDenied;
  }
  transfer_active = true;
  remote::Progress progress;
  bool write_failed = false;
  auto sink = [&](std::string_view block) {
    if (platform::write_all(fd, block, {})) return true;
    write_failed = true;
    return false;
  };
  auto got = m_client->download(listing_path(remote_path), sink,
                                [&](std::uint64_t done, std::uint64_t total) { return progress.report(done, total); },
                                static_cast<std::uint64_t>(from));
  ::close(fd);
  transfer_active = false;
  // The file on the server is shorter than the kept bytes: it changed, and
  // comes whole.
  if (!got && from > 0 && got.error().kind == platform::ErrorKind::length_mismatch) {
    return resume_download(remote_path, local, 0, 0, 0);
  }
  if (!got) {
    last_error = write_failed ? error_text(kAccessDenied) : message_of(got.error());
    if (got.error().kind != platform::ErrorKind::cancelled) report(last_error);
    return got.error().kind == platform::ErrorKind::cancelled ? kSystemError + ECANCELED : kSystemError + EIO;
  }
  return 0;
}

int tfs_sftp_adapter::upload_file(const WideString& local, const WideString& remote_path, int, int) {
  const int fd = ::open(wide_to_utf8(local).c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    last_error = error_text(kFileNotFound);
    return kFileNotFound;
  }
  std::lock_guard lock(m_client_lock);
  if (!ready()) {
    ::close(fd);
    last_error = u"SFTP connection failed";
    return kNotActive;
  }
  // The bytes go up under a name of their own beside the target, which the
  // file takes only once all of it is there: a cut or cancelled upload
  // never leaves a short file under the final name.
  const std::string target = listing_path(remote_path);
  const std::string partial = remote::upload_partial_name(target);
  transfer_active = true;
  remote::Progress progress;
  auto source = [&](char* buffer, std::size_t size) -> std::size_t {
    const ssize_t n = ::read(fd, buffer, size);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  };
  auto sent = m_client->upload(partial, static_cast<std::uint64_t>(st.st_size), source,
                               [&](std::uint64_t done, std::uint64_t total) { return progress.report(done, total); });
  ::close(fd);
  transfer_active = false;
  if (sent) {
    sent = m_client->rename(partial, target);
    // SFTP's rename does not replace a file: the old file goes first.
    if (!sent) {
      auto there = m_client->stat(target);
      if (there && !there->is_folder && m_client->remove_file(target)) sent = m_client->rename(partial, target);
    }
  }
  if (!sent) {
    // Named by the file's own name: the server's text names the partial file.
    last_error = u"Cannot upload \"" + remote_path + u"\": " + message_of(sent.error());
    const bool cancelled = sent.error().kind == platform::ErrorKind::cancelled;
    if (m_client->active()) (void)m_client->remove_file(partial);
    if (!cancelled) report(last_error);
    return cancelled ? kSystemError + ECANCELED : kSystemError + EIO;
  }
  return 0;
}

}  // namespace nelvo::fs
