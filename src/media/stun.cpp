/*
 * Builds a STUN binding request, reads the public endpoint out of the answer, and turns the server
 * setting into an address. The transaction id ties the steps together: the one put into the
 * request must be kept and passed to the parser, which rejects an answer carrying another. Sending
 * and receiving are left to the caller.
 */
#include "media/stun.h"

#include <charconv>
#include <random>

#include "core/bytes.h"

namespace nelvo::media {

StunTransactionId NewStunTransactionId() {
  // One generator per thread, so concurrent callers need no lock.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  StunTransactionId id{};
  for (auto& b : id) b = static_cast<std::uint8_t>(rng());
  return id;
}

std::string BuildStunBindingRequest(const StunTransactionId& id) {
  std::string out;
  core::put_be16(out, 0x0001);
  core::put_be16(out, 0);
  core::put_be16(out, static_cast<std::uint16_t>(kStunMagicCookie >> 16));
  core::put_be16(out, static_cast<std::uint16_t>(kStunMagicCookie & 0xFFFF));
  for (auto b : id) out += static_cast<char>(b);
  return out;
}

bool IsStunMessage(std::string_view d) {
  // The size test comes first because the other two read bytes 0 to 7. An RTP packet starts with
  // version bits 10, so it fails the second test.
  return d.size() >= 20 && (static_cast<std::uint8_t>(d[0]) & 0xC0) == 0 && core::be32_at(d, 4) == kStunMagicCookie;
}

std::optional<platform::Endpoint> ParseStunBindingResponse(std::string_view d, const StunTransactionId& id) {
  if (!IsStunMessage(d) || core::be16_at(d, 0) != 0x0101) return std::nullopt;
  const std::size_t length = core::be16_at(d, 2);
  if (length % 4 != 0 || 20 + length > d.size()) return std::nullopt;
  for (std::size_t i = 0; i < 12; ++i)
    if (static_cast<std::uint8_t>(d[8 + i]) != id[i]) return std::nullopt;
  std::optional<platform::Endpoint> mapped, xor_mapped;
  std::size_t at = 20;
  const std::size_t end = 20 + length;
  for (int n = 0; n < kStunMaxAttributes && at + 4 <= end; ++n) {
    const StunAttribute type{core::be16_at(d, at)};
    const std::size_t len = core::be16_at(d, at + 2);
    // A value running past the end discards the whole answer, even when an address was already
    // found.
    if (at + 4 + len > end) return std::nullopt;
    const std::string_view value = d.substr(at + 4, len);
    // Eight bytes are one unused byte, the family (0x01 is IPv4), the port and four address bytes;
    // IPv6 entries are skipped.
    if ((type == StunAttribute::mapped_address || type == StunAttribute::xor_mapped_address) && len == 8 && static_cast<std::uint8_t>(value[1]) == 0x01) {
      std::uint16_t port = core::be16_at(value, 2);
      std::uint32_t addr = core::be32_at(value, 4);
      if (type == StunAttribute::xor_mapped_address) {
        // The port is XORed with the cookie's upper half: 0xA147 on the wire becomes 0x8055, port
        // 32853.
        port ^= static_cast<std::uint16_t>(kStunMagicCookie >> 16);
        addr ^= kStunMagicCookie;
      }
      platform::Endpoint ep;
      ep.address = platform::Ipv4::from(static_cast<std::uint8_t>(addr >> 24), static_cast<std::uint8_t>(addr >> 16),
                                        static_cast<std::uint8_t>(addr >> 8), static_cast<std::uint8_t>(addr));
      ep.port = port;
      (type == StunAttribute::xor_mapped_address ? xor_mapped : mapped) = ep;
    }
    // The length field leaves out the padding, so a 5-byte value advances by 4 + 8 = 12.
    at += 4 + ((len + 3) & ~std::size_t{3});
  }
  return xor_mapped ? xor_mapped : mapped;
}

std::optional<platform::Endpoint> ResolveStunServer(const std::string& setting) {
  if (setting.empty()) return std::nullopt;
  std::string host = setting;
  std::uint16_t port = kStunDefaultPort;
  if (const auto colon = setting.rfind(':'); colon != std::string::npos) {
    host = setting.substr(0, colon);
    const std::string digits = setting.substr(colon + 1);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Requiring the parse to reach the end rejects "3478x"; an empty port, as in "host:", fails
    // with an error code.
    if (ec != std::errc() || end != digits.data() + digits.size() || value == 0 || value > 65535) return std::nullopt;
    port = static_cast<std::uint16_t>(value);
  }
  auto addresses = platform::resolve_ipv4(host);
  if (!addresses || addresses->empty()) return std::nullopt;
  return platform::Endpoint{addresses->front(), port};
}

}  // namespace nelvo::media
