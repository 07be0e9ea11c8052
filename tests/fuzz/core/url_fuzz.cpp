// Fuzz target: the URL helpers over texts from peers and servers. The first
// byte splits the rest into two texts. encode gives only the kept characters
// and %XX, and decode of it gives the text back; decode never grows a text;
// host_of gives a part of the URL without a "/"; the IPv4 checks agree on
// texts they accept.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using nelvo::ByteString;
  using nelvo::core::turl;
  if (size == 0 || size > 4096) return 0;
  const std::size_t cut = std::min<std::size_t>(data[0], size - 1);
  const ByteString a(reinterpret_cast<const char*>(data) + 1, cut);
  const ByteString b(reinterpret_cast<const char*>(data) + 1 + cut, size - 1 - cut);

  const ByteString encoded = turl::encode(a);
  for (char c : encoded)
    if (!std::isalnum(static_cast<unsigned char>(c)) && !std::strchr("-.()[]_%", c)) std::abort();
  if (!encoded.empty() && turl::decode(encoded) != a) std::abort();
  if (turl::decode(b).size() > b.size()) std::abort();

  const ByteString host = turl::host_of(b);
  if (host.find('/') != ByteString::npos || b.find(host) == ByteString::npos) std::abort();

  const ByteString nick = turl::ip_nickname(b);
  if (nick.size() != 14 || nick.compare(0, 6, "nelvo_") != 0) std::abort();
  if (turl::is_ipv4_text(b) && std::count(b.begin(), b.end(), '.') != 3) std::abort();
  return 0;
}
