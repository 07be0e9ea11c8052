/*
 * Lists a WebDAV folder by sending one PROPFIND request and turning the XML reply into entries.
 * propfind() checks the scheme and path, lets curl collect the body in memory through on_write(),
 * and hands it to parse_multistatus() only when the status is 207. The parser needs no connection
 * and can be used alone. dav_reply_limit bounds the body twice, while it arrives and again when
 * the XML is loaded.
 */
#include "platform/webdav.h"

#include <curl/curl.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

#include "platform/remote_tls.h"
#include "platform/xml.h"

namespace nelvo::platform {

namespace {

// call_once keeps simultaneous first requests from initialising libcurl twice.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Servers choose their own prefixes, so "D:href" and "href" both give "href". The prefix is
// dropped, not resolved to its namespace.
std::string_view local_name(std::string_view name) {
  const auto at = name.find(':');
  return at == std::string_view::npos ? name : name.substr(at + 1);
}

// An empty `node` has no children and gives an empty result, so calls can be chained without a
// check between them.
XmlNode child_named(XmlNode node, std::string_view name) {
  for (XmlNode c = node.first_child(); c; c = c.next_sibling()) {
    if (c.is_element() && local_name(c.name()) == name) return c;
  }
  return {};
}

// The text of an element: its text children, tags stripped.
std::string text_of(XmlNode node) {
  std::string out;
  for (XmlNode c = node.first_child(); c; c = c.next_sibling()) {
    if (c.is_element()) continue;
    std::string piece = c.outer_xml();
    if (piece.rfind("<!--", 0) == 0) continue;
    out += piece;
  }
  // outer_xml escapes what it writes; take the common escapes back.
  std::string plain;
  // One pass, so nothing is decoded twice: in "&amp;lt;" the first five characters become "&", and
  // reading goes on at "lt;", which gives "&lt;".
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '&') {
      static constexpr std::pair<std::string_view, char> kEscapes[] = {
          {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
      bool matched = false;
      for (auto [from, to] : kEscapes) {
        if (std::string_view(out).substr(i, from.size()) == from) {
          plain.push_back(to);
          // One less than the escape's length, because the loop's own ++i takes the last
          // character.
          i += from.size() - 1;
          matched = true;
          break;
        }
      }
      if (matched) continue;
    }
    plain.push_back(out[i]);
  }
  return plain;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    // Both digits must exist and be hexadecimal: "%20" gives 2 * 16 + 0 = 32, a space, while "%4"
    // at the end or "%zz" is copied as it stands.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string last_part(std::string_view href) {
  while (!href.empty() && href.back() == '/') href.remove_suffix(1);
  // The split comes before the decoding, so an encoded slash stays inside the name: "/dav/a%2Fb/"
  // gives "a/b", not "b".
  const auto at = href.rfind('/');
  return percent_decode(at == std::string_view::npos ? href : href.substr(at + 1));
}

// RFC 3339 ("2026-01-02T03:04:05Z") or RFC 1123 ("Fri, 02 Jan 2026 03:04:05 GMT"); 0 otherwise.
std::int64_t time_of(const std::string& text) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (end == nullptr) end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S", &tm);
  if (end == nullptr) return 0;
  // timegm reads the fields as UTC whatever the machine's time zone: "2026-01-02T03:04:05Z" gives
  // 1767323045.
  return static_cast<std::int64_t>(timegm(&tm));
}

// Returning less than `len` makes curl stop with CURLE_WRITE_ERROR, which propfind() reports as
// `too_large`.
std::size_t on_write(char* data, std::size_t size, std::size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  const std::size_t len = size * n;
  if (body->size() + len > dav_reply_limit) return 0;  // ends the transfer: a reply too large
  body->append(data, len);
  return len;
}

}  // namespace

std::expected<std::vector<DavEntry>, Error> parse_multistatus(std::string_view xml) {
  XmlDocument doc;
  XmlLimits limits;
  // The default XmlLimits stop at 4 MiB, too little for a large folder, so the size limit follows
  // the reply limit.
  limits.max_bytes = dav_reply_limit;
  limits.max_depth = 32;
  NELVO_TRY_VOID(doc.load(xml, limits));
  XmlNode root;
  // A declaration or comments may stand before the root element.
  for (XmlNode n = doc.first_child(); n; n = n.next_sibling()) {
    if (n.is_element()) {
      root = n;
      break;
    }
  }
  if (!root || local_name(root.name()) != "multistatus") return std::unexpected(Error("not a multistatus reply"));
  std::vector<DavEntry> out;
  for (XmlNode r = root.first_child(); r; r = r.next_sibling()) {
    if (!r.is_element() || local_name(r.name()) != "response") continue;
    DavEntry e;
    e.href = text_of(child_named(r, "href"));
    std::string created, modified;
    bool named = false;
    for (XmlNode ps = r.first_child(); ps; ps = ps.next_sibling()) {
      if (!ps.is_element() || local_name(ps.name()) != "propstat") continue;
      const std::string status = text_of(child_named(ps, "status"));
      // A response groups its properties by status, as in "HTTP/1.1 200 OK". Those under another
      // status, such as 404 for a property the server lacks, must neither be counted nor overwrite
      // a value.
      if (status.find(" 200") == std::string::npos) continue;
      XmlNode prop = child_named(ps, "prop");
      for (XmlNode p = prop.first_child(); p; p = p.next_sibling()) {
        if (!p.is_element()) continue;
        ++e.property_count;
        const std::string_view name = local_name(p.name());
        if (name == "displayname") {
          e.display_name = text_of(p);
          // Set even when the text is empty, so an empty displayname is kept and not replaced by
          // the last part of href.
          named = true;
        } else if (name == "resourcetype") {
          e.is_collection = static_cast<bool>(child_named(p, "collection"));
        } else if (name == "getcontentlength") {
          e.content_length = std::strtoull(text_of(p).c_str(), nullptr, 10);
        } else if (name == "creationdate") {
          created = text_of(p);
        } else if (name == "getlastmodified") {
          modified = text_of(p);
        }
      }
    }
    if (!named) e.display_name = last_part(e.href);
    e.created = time_of(created);
    // Zero stands for a missing or unreadable creationdate, so the modification time takes its
    // place.
    if (e.created == 0) e.created = time_of(modified);
    out.push_back(std::move(e));
  }
  return out;
}

std::expected<std::vector<DavEntry>, Error> DavClient::propfind(const std::string& path, int depth) {
  global_init();
  const bool https = m_settings.base_url.rfind("https://", 0) == 0;
  const bool http = m_settings.base_url.rfind("http://", 0) == 0;
  if (!https && !(http && m_settings.allow_plain)) {
    return std::unexpected(Error{ErrorKind::refused, "TLS required"});
  }
  // The explicit length of 3 makes the NUL one of the characters searched for; without it the view
  // would end before it.
  if (path.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return std::unexpected(Error{ErrorKind::invalid_request, "invalid path"});
  }
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected(Error{ErrorKind::transport, "cannot create a transfer"});
  CURL* c = curl.get();
  std::string url = m_settings.base_url;
  std::string p = path.empty() || path.front() != '/' ? "/" + path : path;
  // Each part is escaped alone, since curl would also turn "/" into "%2F": "/a b/c" adds
  // "/a%20b/c" to the base URL. The "<=" admits an empty last part, which keeps a trailing slash.
  for (std::size_t start = 1; start <= p.size();) {
    const std::size_t at = p.find('/', start);
    const std::string part = p.substr(start, at == std::string::npos ? std::string::npos : at - start);
    char* escaped = curl_easy_escape(c, part.data(), static_cast<int>(part.size()));
    url += "/";
    url += escaped ? escaped : "";
    curl_free(escaped);
    if (at == std::string::npos) break;
    start = at + 1;
  }
  static constexpr char kBody[] =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
      "<D:propfind xmlns:D=\"DAV:\"><D:allprop/></D:propfind>";
  curl_slist* headers = curl_slist_append(nullptr, depth == 0 ? "Depth: 0" : "Depth: 1");
  headers = curl_slist_append(headers, "Content-Type: application/xml; charset=utf-8");
  // A header without a value tells curl to leave it out, so the request does not wait for a "100
  // Continue".
  headers = curl_slist_append(headers, "Expect:");
  std::string body;
  char error_text[CURL_ERROR_SIZE] = {};
  // curl keeps plain pointers to `roots`, `body` and `error_text`, so they have to live until the
  // transfer has ended.
  ExtraRoots roots{m_settings.extra_ca_file};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, m_settings.allow_plain ? "https,http" : "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  // This replaces just the method word; CURLOPT_POSTFIELDS still supplies the body.
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "PROPFIND");
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, kBody);
  // The size leaves out the terminating NUL of the literal.
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(sizeof kBody - 1));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
  curl_easy_setopt(c, CURLOPT_USERNAME, m_settings.username.c_str());
  curl_easy_setopt(c, CURLOPT_PASSWORD, m_settings.password.c_str());
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, add_extra_roots_to_context);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &roots);
  // An empty string turns proxies off, including those named in environment variables.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_settings.timeout_ms));
  // This bounds the whole transfer, connecting included, so a long listing has to arrive within
  // timeout_ms.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(m_settings.timeout_ms));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  const CURLcode code = curl_easy_perform(c);
  curl_slist_free_all(headers);
  if (code != CURLE_OK) {
    // Tested first, so that an unreadable CA file is named as the cause and not hidden behind
    // curl's own error.
    if (roots.failed) return std::unexpected(Error{ErrorKind::tls, "cannot read the extra CA file"});
    if (code == CURLE_WRITE_ERROR) {
      return std::unexpected(Error{ErrorKind::too_large, "the folder's listing is larger than " +
                                                             std::to_string(dav_reply_limit >> 20) + " MiB"});
    }
    const ErrorKind kind = code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CONNECT_ERROR ? ErrorKind::tls
                           : code == CURLE_WRITE_ERROR                                                 ? ErrorKind::too_large
                           : code == CURLE_COULDNT_CONNECT                                             ? ErrorKind::connect
                                                                                                       : ErrorKind::transport;
    return std::unexpected(Error{0, kind, error_text[0] ? error_text : curl_easy_strerror(code)});
  }
  // curl counts any complete HTTP exchange as a success, so the status is judged here. A redirect,
  // which is not followed, ends as `http_status`.
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status == 401 || status == 403) {
    return std::unexpected(Error{static_cast<int>(status), ErrorKind::refused,
                                 "the server refused the user name or password (" + std::to_string(status) + ")"});
  }
  if (status != 207) {
    return std::unexpected(Error{static_cast<int>(status), ErrorKind::http_status,
                                 "the server answered " + std::to_string(status)});
  }
  return parse_multistatus(body);
}

}  // namespace nelvo::platform
