#include "media/stun.h"

#include <charconv>
#include <random>

namespace nelvo::media {

namespace {
std::uint16_t be16(std::string_view d, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<std::uint8_t>(d[at]) << 8) | static_cast<std::uint8_t>(d[at + 1]));
}
std::uint32_t be32(std::string_view d, std::size_t at) {
  return (static_cast<std::uint32_t>(be16(d, at)) << 16) | be16(d, at + 2);
}
void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xFF);
}
}  // namespace

StunTransactionId NewStunTransactionId() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  StunTransactionId id{};
  for (auto& b : id) b = static_cast<std::uint8_t>(rng());
  return id;
}

std::string BuildStunBindingRequest(const StunTransactionId& id) {
  std::string out;
  put16(out, 0x0001);
  put16(out, 0);
  put16(out, static_cast<std::uint16_t>(kStunMagicCookie >> 16));
  put16(out, static_cast<std::uint16_t>(kStunMagicCookie & 0xFFFF));
  for (auto b : id) out += static_cast<char>(b);
  return out;
}

bool IsStunMessage(std::string_view d) {
  return d.size() >= 20 && (static_cast<std::uint8_t>(d[0]) & 0xC0) == 0 && be32(d, 4) == kStunMagicCookie;
}

std::optional<platform::Endpoint> ParseStunBindingResponse(std::string_view d, const StunTransactionId& id) {
  if (!IsStunMessage(d) || be16(d, 0) != 0x0101) return std::nullopt;
  const std::size_t length = be16(d, 2);
  if (length % 4 != 0 || 20 + length > d.size()) return std::nullopt;
  for (std::size_t i = 0; i < 12; ++i)
    if (static_cast<std::uint8_t>(d[8 + i]) != id[i]) return std::nullopt;
  std::optional<platform::Endpoint> mapped, xor_mapped;
  std::size_t at = 20;
  const std::size_t end = 20 + length;
  for (int n = 0; n < kStunMaxAttributes && at + 4 <= end; ++n) {
    const StunAttribute type{be16(d, at)};
    const std::size_t len = be16(d, at + 2);
    if (at + 4 + len > end) return std::nullopt;
    const std::string_view value = d.substr(at + 4, len);
    if ((type == StunAttribute::mapped_address || type == StunAttribute::xor_mapped_address) && len == 8 && static_cast<std::uint8_t>(value[1]) == 0x01) {
      std::uint16_t port = be16(value, 2);
      std::uint32_t addr = be32(value, 4);
      if (type == StunAttribute::xor_mapped_address) {
        port ^= static_cast<std::uint16_t>(kStunMagicCookie >> 16);
        addr ^= kStunMagicCookie;
      }
      platform::Endpoint ep;
      ep.address = platform::Ipv4::from(static_cast<std::uint8_t>(addr >> 24), static_cast<std::uint8_t>(addr >> 16),
                                        static_cast<std::uint8_t>(addr >> 8), static_cast<std::uint8_t>(addr));
      ep.port = port;
      (type == StunAttribute::xor_mapped_address ? xor_mapped : mapped) = ep;
    }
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
    if (ec != std::errc() || end != digits.data() + digits.size() || value == 0 || value > 65535) return std::nullopt;
    port = static_cast<std::uint16_t>(value);
  }
  auto addresses = platform::resolve_ipv4(host);
  if (!addresses || addresses->empty()) return std::nullopt;
  return platform::Endpoint{addresses->front(), port};
}

}  // namespace nelvo::media
