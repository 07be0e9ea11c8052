// tfs_sftp_adapter: an SFTP server through the platform's sftp client.
// Every server path is the home folder (the absolute path of "." after
// login) directly followed by the location path. Host keys are checked
// against "known_hosts" in the user's data root; a new key is stored only
// when the user accepts it, a changed key is refused.
#include <fcntl.h>
#include <unistd.h>

#include "fs/fs.h"
#include "fs/remote.h"
#include "fs/remote_internal.h"
#include "platform/sftp.h"

namespace nelvo::fs {

tfs_sftp_adapter::tfs_sftp_adapter(tfs* owner_, const LocationRow& row) : tfs_server_adapter(owner_, row) {
  scheme = u"sftp://";
}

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
  if (!open_session(std::make_unique<platform::SftpClient>(std::move(s)), u"SFTP connection failed with message [",
                    u"]")) {
    return;
  }
  auto home = m_client->absolute_path(".");
  home_folder = home ? utf8_to_wide(*home) : WideString(u".");
  list_server_folder(u"", false);
  searching = false;
  search_done = true;
}

WideString tfs_sftp_adapter::not_connected_text() const { return u"SFTP connection failed"; }
WideString tfs_sftp_adapter::connection_lost_text(const WideString& reason) const {
  return u"SFTP connection failed with message [" + reason + u"]";
}

bool tfs_sftp_adapter::list_server_folder(const WideString& server_relative, bool every_name) {
  auto entries = m_client->list(wide_to_utf8(home_folder + server_relative));
  if (!entries) {
    report(u"Failed to retrieve file list");
    m_client->close();
    connected = false;
    return false;
  }
  for (const platform::SftpEntry& e : *entries) {
    // "." and ".." never; other hidden names only for an operation.
    if (e.name.empty() || (e.name.front() == '.' && !every_name)) continue;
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

bool tfs_sftp_adapter::list_into(const WideString&, const WideString& expanded, bool every_name) {
  WideString relative;
  path_from_uri(expanded, relative);
  return list_server_folder(relative, every_name);
}

std::expected<bool, platform::Error> tfs_sftp_adapter::probe(const WideString& path, bool folder) {
  auto attributes = m_client->stat(server_path(path));
  if (!attributes) {
    // "No such file" is an answer, not an error: a copy asks it of every
    // target before the file goes there.
    if (attributes.error().kind == platform::ErrorKind::content) return false;
    return std::unexpected(attributes.error());
  }
  return attributes->is_folder == folder;
}

std::optional<std::string> tfs_sftp_adapter::change_name(const WideString& path) { return server_path(path); }

std::optional<std::string> tfs_sftp_adapter::transfer_name(const WideString& path) { return listing_path(path); }

bool tfs_sftp_adapter::holds_file(const std::string& name) {
  auto there = m_client->stat(name);
  return there && !there->is_folder;
}

}  // namespace nelvo::fs
