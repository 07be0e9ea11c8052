/*
 * Takes URLs and IPv4 addresses apart, builds peer nicknames from addresses, and asks an installed
 * lookup whether an id is known. The text helpers work only on their arguments. The one shared
 * state is the lookup pointer, guarded by its mutex: set_known_id_lookup() replaces it, and
 * is_known_id() copies it before calling.
 */
#include "core/url.h"
#include "core/seams.h"

#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "core/bytes.h"
#include "core/util.h"

namespace nelvo::core {

turl* g_url = nullptr;

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

bool keeps_unencoded(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '(':
    case ')':
    case '[':
    case ']':
    case '_':
      return true;
    default:
      return false;
  }
}

// The lookup is installed once by the process object and read by any
// thread; callers take a reference under the lock and call it outside.
std::mutex g_lookup_mutex;
std::shared_ptr<const turl::KnownIdLookup> g_lookup;

}  // namespace

ByteString turl::host_of(const ByteString& url) {
  const std::size_t scheme = url.find("://");
  const std::size_t start = scheme == ByteString::npos ? 0 : scheme + 3;
  const std::size_t slash = url.find('/', start);
  return url.substr(start, slash == ByteString::npos ? ByteString::npos : slash - start);
}

ByteString turl::decode(const ByteString& text) {
  try {
    ByteString out;
    out.reserve(text.size());
    std::size_t p = 0;
    while (p < text.size()) {
      if (text[p] == '%') {
        // substr() shortens at the end of the text, so "%4" gives byte 4 and a final "%" gives
        // byte 0; p then passes the end and the loop stops.
        out.push_back(static_cast<char>(tutil::hex_to_int(text.substr(p + 1, 2)) & 0xFF));
        p += 3;
      } else {
        out.push_back(text[p]);
        ++p;
      }
    }
    return out;
  } catch (...) {
    return {};
  }
}

ByteString turl::encode(const ByteString& text) {
  try {
    ByteString out;
    out.reserve(text.size());
    for (char ch : text) {
      const auto c = static_cast<unsigned char>(ch);
      if (keeps_unencoded(c)) {
        out.push_back(ch);
      } else {
        out.push_back('%');
        out.push_back(kUpperHex[c >> 4]);
        out.push_back(kUpperHex[c & 0x0F]);
      }
    }
    return out;
  } catch (...) {
    return {};
  }
}

ByteString turl::ip_to_text(std::uint32_t ip) {
  ByteString out;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out.push_back('.');
    out += std::to_string((ip >> (8 * i)) & 0xFF);
  }
  return out;
}

ByteString turl::int_to_hex_le(std::uint32_t value) {
  ByteString out;
  out.reserve(8);
  for (int i = 0; i < 4; ++i) {
    const unsigned b = (value >> (8 * i)) & 0xFF;
    out.push_back(kLowerHex[b >> 4]);
    out.push_back(kLowerHex[b & 0x0F]);
  }
  return out;
}

ByteString turl::ip_nickname(const ByteString& dotted) {
  // inet_addr answers in network byte order as stored in memory; read those
  // bytes lowest first so the name is the same on any host.
  const in_addr_t addr = ::inet_addr(dotted.c_str());
  unsigned char bytes[4];
  static_assert(sizeof addr == sizeof bytes);
  std::memcpy(bytes, &addr, sizeof bytes);
  const auto value = load_le<std::uint32_t>(bytes);
  return "nelvo_" + int_to_hex_le(value);
}

bool turl::is_ipv4_text(const ByteString& text) {
  if (text.empty()) return false;
  int dots = 0;
  for (char c : text) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

bool turl::is_known_id(std::int32_t id) {
  // The copied pointer keeps the lookup alive if another thread replaces it during the call, and
  // calling outside the lock lets the lookup itself use these functions. A lookup that throws
  // counts as not known.
  std::shared_ptr<const KnownIdLookup> lookup;
  {
    std::lock_guard lock(g_lookup_mutex);
    lookup = g_lookup;
  }
  if (!lookup || !*lookup) return false;
  try {
    return (*lookup)(id) != -1;
  } catch (...) {
    return false;
  }
}

void turl::set_known_id_lookup(KnownIdLookup lookup) {
  // An empty function is stored as a null pointer, so url_known_id_lookup_filled() reports false
  // for it. The allocation happens before the lock is taken.
  auto next = lookup ? std::make_shared<const KnownIdLookup>(std::move(lookup)) : nullptr;
  std::lock_guard lock(g_lookup_mutex);
  g_lookup = std::move(next);
}

bool seams::url_known_id_lookup_filled() {
  std::lock_guard lock(g_lookup_mutex);
  return g_lookup != nullptr;
}

}  // namespace nelvo::core
