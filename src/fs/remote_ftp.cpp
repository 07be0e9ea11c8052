// tfs_ftp_adapter: an FTP server through the platform's ftp client (explicit
// TLS unless the location allows plain transport). Server paths: the
// caller's path less the uri's length for checks and changes; expand_path
// and path_from_uri for listings and transfers.

#include <algorithm>
#include <charconv>

#include "fs/fs.h"
#include "fs/remote.h"
#include "fs/remote_internal.h"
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
    : tfs_server_adapter(owner_, row), plain_transport(row.plain_transport) {
  scheme = u"ftp://";
}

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
  if (!open_session(std::make_unique<platform::FtpClient>(settings_of(*this)), u"Unable to connect to <b>" + uri + u"</b> ",
                    {})) {
    return;
  }
  if (owner) owner->set_last_location(uri);
  EntryList none;
  list_entries(u"/", {}, none, false, {}, {});
}

WideString tfs_ftp_adapter::not_connected_text() const { return u"Unable to connect to <b>" + uri + u"</b>"; }
WideString tfs_ftp_adapter::connection_lost_text(const WideString& reason) const {
  return not_connected_text() + u" " + reason;
}

bool tfs_ftp_adapter::list_into(const WideString& folder, const WideString&, bool) {
  const auto server = wire_name(listing_path(folder));
  if (!server) return false;
  std::vector<TAdvancedSearchRec> found;
  // A listing keeps at most a million entries, whatever the server sends.
  auto listed = m_client->list(*server, [&](std::string_view line) {
    if (found.size() >= 1'000'000) return;
    if (auto r = parse_ftp_list_line(line)) found.push_back(std::move(*r));
  });
  if (!listed) {
    report(u"Unable to navigate to <b>" + folder + u"</b> " + remote::message_of(listed.error()));
    m_client->close();
    connected = false;
    return false;
  }
  search_results.insert(search_results.end(), found.begin(), found.end());
  return true;
}

std::expected<bool, platform::Error> tfs_ftp_adapter::probe(const WideString& path, bool folder) {
  // "No" is an answer, not an error: nothing is reported for it. A name the
  // server cannot take stands nowhere there.
  const auto name = wire_name(server_path(path));
  if (!name) return false;
  return folder ? m_client->directory_exists(*name) : m_client->file_exists(*name);
}

std::optional<std::string> tfs_ftp_adapter::change_name(const WideString& path) { return wire_name(server_path(path)); }

std::optional<std::string> tfs_ftp_adapter::transfer_name(const WideString& path) {
  return wire_name(listing_path(path));
}

std::expected<void, platform::Error> tfs_ftp_adapter::send(
    const std::string& partial, const std::string& target, std::uint64_t size,
    const std::function<std::size_t(char*, std::size_t)>& source,
    const std::function<bool(std::uint64_t, std::uint64_t)>& progress, bool& stored) {
  return m_client->upload(partial, size, source, progress, target, stored);
}

bool tfs_ftp_adapter::holds_file(const std::string& name) {
  const auto there = m_client->file_exists(name);
  return there && *there;
}

}  // namespace nelvo::fs
