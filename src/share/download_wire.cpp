// The download client's readers of outside bytes: reply heads (plain or
// obscured), their headers, the content range, decimals and Base64.
#include <algorithm>

#include "core/base64.h"
#include "crypto/crypto.h"
#include "share/download_internal.h"

namespace nelvo::share {

namespace {

ByteString lower(std::string_view s) {
  ByteString out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Strips spaces and control bytes, CR, LF and tab included, from both ends. The unsigned cast
// keeps bytes of 0x80 and up, which may be negative as plain char, from counting as blanks.
std::string_view trim(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

// Splits a head into pairs in the order received, duplicates kept. Names are stored in lower case
// for take_header. Lines without a colon, such as the status line, and pairs with an empty name or
// value are dropped.
HeaderList parse_headers(std::string_view head) {
  HeaderList list;
  std::size_t at = 0;
  while (at < head.size()) {
    std::size_t end = head.find("\r\n", at);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view line = head.substr(at, end - at);
    // After a last line without CRLF this lands past the end, which stops the loop.
    at = end + 2;
    // The split is at the first colon, so a value such as "host:80" keeps its own.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = trim(line.substr(0, colon));
    const std::string_view value = trim(line.substr(colon + 1));
    if (name.empty() || value.empty()) continue;
    list.emplace_back(lower(name), ByteString(value));
  }
  return list;
}

// Removes the first match and returns its value, so a second call finds the next duplicate. The
// name is compared as it stands and must be given in lower case. An empty result means absent, as
// parse_headers stores no empty values.
ByteString take_header(HeaderList& list, std::string_view name) {
  for (auto it = list.begin(); it != list.end(); ++it)
    if (it->first == name) {
      ByteString v = std::move(it->second);
      list.erase(it);
      return v;
    }
  return {};
}

std::optional<std::int64_t> read_decimal(std::string_view text) {
  text = trim(text);
  // Eighteen digits stay below 2^63, about 9.2e18, so the sum cannot overflow. A sign is refused
  // like any other non-digit.
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

ReplyClass http_reply_class(std::string_view first_line) {
  const std::size_t blank = first_line.find(' ');
  const ByteString word = lower(first_line.substr(0, blank));
  if (word.find("http") == ByteString::npos) return ReplyClass::refused;
  // A missing or unreadable status counts as 404 and so as refused. For example, 206 gives ok, 302
  // refused, and 100 or 503 busy.
  std::int64_t status = 404;
  if (blank != std::string_view::npos) {
    std::string_view rest = first_line.substr(blank + 1);
    rest = rest.substr(0, rest.find(' '));
    status = read_decimal(rest).value_or(404);
  }
  if (status >= 200 && status <= 299) return ReplyClass::ok;
  if (status < 200 || status >= 500) return ReplyClass::busy;
  return ReplyClass::refused;
}

bool content_range_matches(std::string_view value, std::uint64_t start, std::uint64_t end, std::uint64_t total) {
  if (value.empty()) return false;
  const std::size_t at = value.find("bytes=");
  // Without "bytes=" the first five characters are dropped: "bytes 0-99/500" leaves " 0-99/500",
  // and read_decimal trims the blank. The min keeps substr from throwing on a shorter value.
  std::string_view rest =
      at != std::string_view::npos ? value.substr(at + 6) : value.substr(std::min<std::size_t>(5, value.size()));
  const std::size_t dash = rest.find('-');
  const std::size_t slash = rest.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return false;
  const auto a = read_decimal(rest.substr(0, dash));
  const auto b = read_decimal(rest.substr(dash + 1, slash - dash - 1));
  const auto t = read_decimal(rest.substr(slash + 1));
  return a && b && t && static_cast<std::uint64_t>(*a) == start && static_cast<std::uint64_t>(*b) == end &&
         static_cast<std::uint64_t>(*t) == total;
}

std::optional<ByteString> base64_decode(std::string_view text) {
  const auto value = core::base64_value;
  text = trim(text);
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  ByteString out;
  // Only the low bits of the accumulator matter; older ones shift out at the top. "QUI=" brings 18
  // bits, yielding "AB", and the two left over are dropped.
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

HeadRead read_head(std::string_view buffered, std::uint16_t reply_key) {
  HeadRead h;
  // The obscured form skips up to 3 + 16 bytes before "HTTP/", which then ends at byte 24. A
  // shorter buffer returns the default result.
  if (buffered.size() <= 23) return h;
  if (buffered.substr(0, 5) == "HTTP/") {
    const std::size_t blank = buffered.find("\r\n\r\n");
    // The cut keeps body bytes out of the header search, while the + 2 retains the CRLF ending the
    // last header line.
    const ByteString low = lower(buffered.substr(0, blank == std::string_view::npos ? buffered.size() : blank + 2));
    if (low.find("\r\nx-size:") == ByteString::npos) {
      // The size header may still be on its way while the head is open.
      if (blank != std::string_view::npos || buffered.size() > kMaxReplyHead) h.status = HeadStatus::plain_no_size;
      return h;
    }
    if (blank == std::string_view::npos) {
      if (buffered.size() > kMaxReplyHead) h.status = HeadStatus::bad;
      return h;
    }
    h.status = HeadStatus::plain_complete;
    h.text = ByteString(buffered);
    h.head_end = blank + 4;
    return h;
  }
  std::uint16_t running = 0;
  // Each call starts again from the first byte with the given key, so the caller can retry with a
  // longer buffer.
  const ByteString plain = crypto::tcrypto::unscramble_c_with_key_out(ByteString(buffered), reply_key, running);
  const std::size_t n = static_cast<unsigned char>(plain[2]);
  if (n >= 17) {
    h.status = HeadStatus::bad;
    return h;
  }
  const std::size_t blank = plain.size() > n + 3 ? plain.find("\r\n\r\n", n + 3) : ByteString::npos;
  if (blank == ByteString::npos) {
    if (buffered.size() > kMaxReplyHead) h.status = HeadStatus::bad;
    return h;
  }
  if (plain.compare(n + 3, 5, "HTTP/") != 0) {
    h.status = HeadStatus::bad;
    return h;
  }
  h.status = HeadStatus::scrambled_complete;
  h.text = plain.substr(n + 3);
  // The offset counts within h.text, not the buffer: with n = 5 and the blank line at 108, it is
  // 108 - 8 + 4 = 104.
  h.head_end = blank - (n + 3) + 4;
  h.running_key = running;
  return h;
}

}  // namespace nelvo::share
