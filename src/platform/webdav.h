// WebDAV client of the WebDAV storage location: PROPFIND over libcurl, the
// multistatus reply read through the `xml` layer.
//
// Invariants:
//  1. https only, unless plain transport was allowed for the location; the
//     server's chain must lead to a root of the system's bundle or of the
//     extra CA file, and its name must match the host (TLS 1.2 or later).
//  2. Basic authentication; the password goes only into the Authorization
//     header, never into a URL or a message. Redirects are not followed.
//  3. A reply is read only up to dav_reply_limit and through the xml layer's
//     limits (no DTD, no entities, bounded depth).
//  4. A refused login (401, 403) is kind `refused`; a reply over the limit is
//     `too_large`; each with a message that says so.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace nelvo::platform {

// A folder of some 150,000 entries still lists; a reply beyond this ends the
// request as `too_large`.
inline constexpr std::size_t kMaxDavReplyBytes = 64 * 1024 * 1024;
// The limit in force: kMaxDavReplyBytes, lowered only by tests.
inline std::size_t dav_reply_limit = kMaxDavReplyBytes;

struct DavSettings {
  // "https://host:port" (or "http://..." with allow_plain), no path, no
  // trailing "/"; paths are added per call.
  std::string base_url;
  std::string username;
  std::string password;
  bool allow_plain = false;
  std::string extra_ca_file;
  std::uint32_t timeout_ms = 60000;
};

struct DavEntry {
  std::string href;          // as the server wrote it (percent-encoded)
  std::string display_name;  // the displayname property, else the decoded last part of href
  bool is_collection = false;
  std::uint64_t content_length = 0;
  std::int64_t created = 0;  // unix seconds: creationdate, else getlastmodified; 0 when neither reads
  int property_count = 0;    // properties the server returned with status 200
};

// The responses of a multistatus document; an error when the text is not one.
[[nodiscard]] std::expected<std::vector<DavEntry>, Error> parse_multistatus(std::string_view xml);

class DavClient {
 public:
  explicit DavClient(DavSettings settings) : m_settings(std::move(settings)) {}

  // PROPFIND of `path` ("/" + server path, unescaped) with Depth 0 or 1.
  [[nodiscard]] std::expected<std::vector<DavEntry>, Error> propfind(const std::string& path, int depth);

 private:
  DavSettings m_settings;
};

}  // namespace nelvo::platform
