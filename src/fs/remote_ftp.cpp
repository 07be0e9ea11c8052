// tfs_ftp_adapter: an FTP server through the platform's ftp client (explicit
// TLS unless the location allows plain transport). Server paths: the
// caller's path less the uri's length for checks and changes; expand_path
// and path_from_uri for listings and transfers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "core/clock.h"
#include "fs/fs.h"
#include "fs/remote.h"
#include "fs/remote_internal.h"
#include "platform/atomic_file.h"
#include "platform/ftp.h"

namespace nelvo::fs {

std::optional<TAdvancedSearchRec> parse_ftp_list_line(std::string_view line) {
  // Seven fields: permissions, links, owner, group, size, date (three
  // words), name (the rest, blanks kept).
  std::string_view fields[5];
  std::string_view rest = line;
  auto skip_blanks = [&] {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  };
  auto word = [&]() -> std::string_view {
    skip_blanks();
    const auto at = rest.find(' ');
    std::string_view w = rest.substr(0, at);
    rest = at == std::string_view::npos ? std::string_view() : rest.substr(at);
    return w;
  };
  for (auto& f : fields) f = word();
  for (int i = 0; i < 3; ++i) (void)word();  // the date
  if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);  // the one separator before the name
  std::string_view name = rest;
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  TAdvancedSearchRec r;
  r.is_folder = fields[0].find('d') != std::string_view::npos;
  // Names are UTF-8 bytes on the wire.
  r.path = utf8_to_wide(name);
  std::int64_t size = 0;
  const std::string_view digits = fields[4];
  std::size_t n = 0;
  while (n < digits.size() && n < 19 && digits[n] >= '0' && digits[n] <= '9') ++n;
  (void)std::from_chars(digits.data(), digits.data() + n, size);
  r.size = size;
  if (!is_listable_name(r.path)) return std::nullopt;
  return r;
}

namespace {

platform::FtpSettings settings_of(const tfs_ftp_adapter& a) {
  platform::FtpSettings s;
  const ServerAddress address = server_address(a.uri, a.scheme, a.port, 21);
  s.host = address.host;
  s.port = address.port;
  s.username = wide_to_utf8(a.username);
  s.password = wide_to_utf8(a.password);
  s.allow_plain = a.plain_transport;
  s.extra_ca_file = remote::extra_ca_file();
  return s;
}

WideString message_of(const platform::Error& e) { return utf8_to_wide(e.message); }

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::optional<std::string> tfs_ftp_adapter::wire_name(const WideString& path) {
  // A name goes out as its UTF-8 bytes or not at all: a server that does not
  // take UTF-8 would store another name, so such a file is refused.
  std::string bytes = wide_to_utf8(path);
  if (m_client && !m_client->utf8_names() && !is_ascii(bytes)) {
    report(u"The server cannot take the name \"" + path + u"\"");
    return std::nullopt;
  }
  return bytes;
}

tfs_ftp_adapter::tfs_ftp_adapter(tfs* owner_, const LocationRow& row)
    : tfs_nelvo_adapter(owner_, row.location_id, row.uri, row.port, row.username, row.password, 31),
      plain_transport(row.plain_transport) {
  scheme = u"ftp://";
  set_path_form(u"/", u'/');
  set_case_sensitive(false);
}

tfs_ftp_adapter::~tfs_ftp_adapter() { disconnect(); }

WideString tfs_ftp_adapter::server_path(const WideString& path) const {
  WideString p = path.size() >= uri.size() ? path.substr(uri.size()) : WideString();
  if (p.empty() || p.front() != u'/') p.insert(p.begin(), u'/');
  return p;
}

WideString tfs_ftp_adapter::listing_path(const WideString& path) const {
  WideString expanded, out;
  expand_path(path, expanded);
  path_from_uri(expanded, out);
  if (out.empty() || out.front() != u'/') out.insert(out.begin(), u'/');
  return out;
}

void tfs_ftp_adapter::connect() {
  std::lock_guard lock(m_client_lock);
  searching = true;
  if ((m_client && m_client->active()) || connected) {
    searching = false;
    return;
  }
  m_client = std::make_unique<platform::FtpClient>(settings_of(*this));
  if (auto opened = m_client->open(); !opened) {
    report(u"Unable to connect to <b>" + uri + u"</b> " + message_of(opened.error()));
    connected = false;
    m_client->close();
    searching = false;
    return;
  }
  connected = true;
  if (owner) owner->set_last_location(uri);
  EntryList none;
  list_entries(u"/", {}, none, false, {}, {});
}

void tfs_ftp_adapter::disconnect() {
  std::lock_guard lock(m_client_lock);
  if (m_client && m_client->active()) m_client->close();
  connected = false;
}

bool tfs_ftp_adapter::list_into(const WideString& folder, const WideString& shown) {
  const auto server = wire_name(listing_path(folder));
  if (!server) return false;
  std::vector<TAdvancedSearchRec> found;
  // A listing keeps at most a million entries, whatever the server sends.
  auto listed = m_client->list(*server, [&](std::string_view line) {
    if (found.size() >= 1'000'000) return;
    if (auto r = parse_ftp_list_line(line)) found.push_back(std::move(*r));
  });
  if (!listed) {
    report(u"Unable to navigate to <b>" + shown + u"</b> " + message_of(listed.error()));
    m_client->close();
    connected = false;
    return false;
  }
  search_results.insert(search_results.end(), found.begin(), found.end());
  return true;
}

bool tfs_ftp_adapter::list_entries(const WideString& folder, const WideString&, EntryList&, bool,
                                   const std::vector<WideString>&, const WideString&) {
  std::lock_guard lock(m_client_lock);
  if (!m_client || !m_client->active()) {
    connect();
    return false;
  }
  searching = true;
  const auto rows = owner && owner->location_source ? owner->location_source() : profile_location_rows();
  const bool row_exists =
      rows && std::any_of(rows->begin(), rows->end(), [&](const LocationRow& r) { return r.location_id == location_id; });
  if (row_exists) {
    WideString expanded;
    expand_path(folder, expanded);
    if (owner) owner->set_last_location(expanded);
    list_into(folder, folder);
  }
  searching = false;
  search_done = true;
  return false;
}

bool tfs_ftp_adapter::search(const WideString& folder) {
  std::lock_guard lock(m_client_lock);
  search_results.clear();
  if (!m_client || !m_client->active()) {
    connect();
    search_results.clear();
    if (!m_client || !m_client->active()) return false;
  }
  searching = true;
  list_into(folder, folder);
  searching = false;
  search_done = true;
  return false;
}

bool tfs_ftp_adapter::file_exists(const WideString& path) const {
  auto* self = const_cast<tfs_ftp_adapter*>(this);
  std::lock_guard lock(m_client_lock);
  self->ensure_connected();
  if (!m_client || !m_client->active()) return false;
  // "No" is an answer, not an error: nothing is reported for it.
  const auto name = self->wire_name(server_path(path));
  return name && m_client->file_exists(*name);
}

bool tfs_ftp_adapter::directory_exists(const WideString& path) const {
  auto* self = const_cast<tfs_ftp_adapter*>(this);
  std::lock_guard lock(m_client_lock);
  self->ensure_connected();
  if (!m_client || !m_client->active()) return false;
  const auto name = self->wire_name(server_path(path));
  return name && m_client->directory_exists(*name);
}

#define NELVO_FTP_CHANGE(call, after)                                     \
  std::lock_guard lock(m_client_lock);                                    \
  ensure_connected();                                                     \
  if (!m_client || !m_client->active()) return -1;                        \
  const auto name = wire_name(server_path(path));                         \
  if (!name) return -1;                                                   \
  if (auto done = (call); !done) {                                        \
    report(message_of(done.error()));                                     \
    return -1;                                                            \
  }                                                                       \
  after;                                                                  \
  return 0;

int tfs_ftp_adapter::delete_file(const WideString& path) {
  NELVO_FTP_CHANGE(m_client->remove_file(*name), notify_entry_removed(path))
}

int tfs_ftp_adapter::remove_directory(const WideString& path) {
  NELVO_FTP_CHANGE(m_client->remove_directory(*name), notify_entry_removed(path))
}

int tfs_ftp_adapter::make_directory(const WideString& path) {
  NELVO_FTP_CHANGE(m_client->make_directory(*name), (void)0)
}

int tfs_ftp_adapter::rename_entry(const WideString& old_path, const WideString& new_path) {
  const WideString& path = old_path;
  const auto to = wire_name(server_path(new_path));
  if (!to) return -1;
  NELVO_FTP_CHANGE(m_client->rename(*name, *to), (void)0)
}

int tfs_ftp_adapter::rename_file(const WideString& o, const WideString& n) { return rename_entry(o, n); }
int tfs_ftp_adapter::rename_folder(const WideString& o, const WideString& n) { return rename_entry(o, n); }

int tfs_ftp_adapter::download_file(const WideString& remote_path, const WideString& local, int tile, int entry) {
  return resume_download(remote_path, local, 0, tile, entry);
}

int tfs_ftp_adapter::resume_download(const WideString& remote_path, const WideString& local, std::int64_t from, int,
                                     int) {
  std::lock_guard lock(m_client_lock);
  ensure_connected();  // whether the server takes UTF-8 is known once connected
  const auto name = wire_name(listing_path(remote_path));
  if (!name) return kNotSupported;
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
  auto got = m_client->download(*name, sink,
                                [&](std::uint64_t done, std::uint64_t total) { return progress.report(done, total); },
                                static_cast<std::uint64_t>(from));
  ::close(fd);
  transfer_active = false;
  // The server cannot start where the kept bytes end (no REST, or the file
  // is shorter now): the file comes whole.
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

int tfs_ftp_adapter::upload_file(const WideString& local, const WideString& remote_path, int, int) {
  const int fd = ::open(wide_to_utf8(local).c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    last_error = error_text(kFileNotFound);
    return kFileNotFound;
  }
  std::lock_guard lock(m_client_lock);
  ensure_connected();
  if (!m_client || !m_client->active()) {
    ::close(fd);
    last_error = u"Unable to connect to <b>" + uri + u"</b>";
    return kNotActive;
  }
  const auto name = wire_name(listing_path(remote_path));
  if (!name) {
    ::close(fd);
    return kNotSupported;
  }
  // The bytes go up under a name of their own beside the target, which the
  // file takes only once all of it is there: a cut or cancelled upload
  // never leaves a short file under the final name.
  const std::string partial = remote::upload_partial_name(*name);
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
    sent = m_client->rename(partial, *name);
    // A server that does not rename over a file: the old file goes first.
    if (!sent && m_client->file_exists(*name) && m_client->remove_file(*name)) sent = m_client->rename(partial, *name);
  }
  if (!sent) {
    // Named by the file's own name: the server's text names the partial file.
    last_error = u"Cannot upload \"" + remote_path + u"\": " + message_of(sent.error());
    const bool cancelled = sent.error().kind == platform::ErrorKind::cancelled;
    (void)m_client->remove_file(partial);  // where the server is still there to ask
    if (!cancelled) report(last_error);
    return cancelled ? kSystemError + ECANCELED : kSystemError + EIO;
  }
  return 0;
}

}  // namespace nelvo::fs
