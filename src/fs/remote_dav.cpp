// tfs_dav_adapter: a WebDAV server, as far as this program goes with one:
// connect, list the root once, answer existence checks. Listing other
// folders, transfers and changes are not carried out; the changes answer
// "Operation not supported" instead of claiming a success.
#include <algorithm>

#include "core/url.h"
#include "fs/fs.h"
#include "fs/remote.h"
#include "fs/remote_internal.h"
#include "platform/webdav.h"

namespace nelvo::fs {

namespace {

// The path part of an href (a full URL or an absolute path), decoded, with
// no trailing "/".
ByteString href_path(const ByteString& href) {
  ByteString p = href;
  if (const auto scheme = p.find("://"); scheme != ByteString::npos) {
    const auto slash = p.find('/', scheme + 3);
    p = slash == ByteString::npos ? ByteString("/") : p.substr(slash);
  }
  p = core::turl::decode(p);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

}  // namespace

tfs_dav_adapter::tfs_dav_adapter(tfs* owner_, const LocationRow& row)
    : tfs_nelvo_adapter(owner_, row.location_id, row.uri, row.port, row.username, row.password, 31),
      plain_transport(row.plain_transport) {
  scheme = u"dav://";
  set_path_form(u"/", u'/');
  set_case_sensitive(false);
}

tfs_dav_adapter::~tfs_dav_adapter() { disconnect(); }

std::string tfs_dav_adapter::request_base() const {
  // base_url is "[scheme://]host[:port][/path]"; the request needs the
  // scheme, and keeps any path of the uri after the host and port.
  ByteString text = wide_to_utf8(base_url);
  ByteString web_scheme = "https://";
  for (const char* s : {"https://", "http://"}) {
    if (text.rfind(s, 0) == 0) {
      web_scheme = s;
      text.erase(0, std::char_traits<char>::length(s));
    }
  }
  while (!text.empty() && text.back() == '/') text.pop_back();
  return web_scheme + text;
}

platform::DavSettings tfs_dav_adapter::client_settings() const {
  platform::DavSettings s;
  s.base_url = request_base();
  s.username = wide_to_utf8(username);
  s.password = wide_to_utf8(password);
  s.allow_plain = plain_transport;
  s.extra_ca_file = remote::extra_ca_file();
  return s;
}

void tfs_dav_adapter::connect() {
  WideString text = uri;
  if (text.starts_with(scheme)) text.erase(0, scheme.size());
  connected = true;
  // The port goes after the host, before any path the uri names; port 0
  // keeps the scheme's default.
  const auto scheme_end = text.find(u"://");
  const std::size_t host_start = scheme_end == WideString::npos ? 0 : scheme_end + 3;
  const auto slash = text.find(u'/', host_start);
  WideString host_part = text.substr(0, slash);
  const WideString path_part = slash == WideString::npos ? WideString() : text.substr(slash);
  if (port != 0) {
    const auto colon = host_part.rfind(u':');
    if (colon != WideString::npos && colon >= host_start && host_part.find(u']', colon) == WideString::npos) {
      host_part.erase(colon);
    }
    host_part += u":" + utf8_to_wide(std::to_string(port));
  }
  base_url = host_part + path_part;
  if (base_url.empty() || host_part.size() <= host_start) {
    report(u"Failed to connect to WebDAV server");
    connected = false;
    return;
  }
  const platform::DavSettings s = client_settings();
  platform::DavClient client(s);
  if (auto entries = client.propfind("/", 1)) {
    ByteString own = href_path(s.base_url + "/");
    for (const platform::DavEntry& e : *entries) {
      if (href_path(e.href) == own || e.display_name == "..") continue;
      TAdvancedSearchRec r;
      r.is_folder = e.is_collection;
      r.path = utf8_to_wide(e.display_name);
      r.size = static_cast<std::int64_t>(e.content_length);
      r.time = static_cast<std::uint32_t>(e.created);
      if (is_listable_name(r.path)) search_results.push_back(std::move(r));
    }
  } else {
    // Every failure of the first listing says why: a refused login or plain
    // http without the location's consent (nothing was sent) leaves the
    // location unconnected; a folder too large to list stays connected.
    const platform::Error& e = entries.error();
    if (e.kind == platform::ErrorKind::refused) {
      connected = false;
      report(u"Unable to connect to <b>" + uri + u"</b> " + utf8_to_wide(e.message));
    } else {
      report(u"Unable to navigate to <b>" + uri + u"</b> " + utf8_to_wide(e.message));
    }
  }
  searching = false;
  search_done = true;
}

void tfs_dav_adapter::disconnect() { connected = false; }

bool tfs_dav_adapter::list_entries(const WideString& folder, const WideString&, EntryList&, bool,
                                   const std::vector<WideString>&, const WideString&) {
  if (!connected) {
    connect();
    return false;
  }
  WideString expanded;
  remote::enter_listed_folder(*this, folder, expanded);
  return false;
}

bool tfs_dav_adapter::search(const WideString&) {
  searching = true;
  search_results.clear();
  searching = false;
  search_done = true;
  return false;
}

bool tfs_dav_adapter::exists(const WideString& path) const {
  auto* self = const_cast<tfs_dav_adapter*>(this);
  self->ensure_connected();
  if (base_url.empty()) return false;
  const WideString server = path.size() >= uri.size() ? path.substr(uri.size()) : WideString();
  auto entries = platform::DavClient(client_settings()).propfind(wide_to_utf8(server), 0);
  if (!entries) {
    self->report(utf8_to_wide(entries.error().message));
    return false;
  }
  return std::any_of(entries->begin(), entries->end(), [](const platform::DavEntry& e) { return e.property_count > 0; });
}

bool tfs_dav_adapter::file_exists(const WideString& path) const { return exists(path); }
bool tfs_dav_adapter::directory_exists(const WideString& path) const { return exists(path); }

int tfs_dav_adapter::delete_file(const WideString&) {
  last_error = kNotSupportedText;
  return kNotSupported;
}
int tfs_dav_adapter::remove_directory(const WideString&) {
  last_error = kNotSupportedText;
  return kNotSupported;
}
int tfs_dav_adapter::make_directory(const WideString&) {
  last_error = kNotSupportedText;
  return kNotSupported;
}
int tfs_dav_adapter::rename_folder(const WideString&, const WideString&) {
  last_error = kNotSupportedText;
  return kNotSupported;
}

int tfs_dav_adapter::rename_file(const WideString& old_path, const WideString& new_path) {
  WideString a, b;
  expand_path(old_path, a);
  expand_path(new_path, b);
  return -1;
}

}  // namespace nelvo::fs
