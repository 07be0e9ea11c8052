#include "overlay/messages.h"

namespace nelvo::overlay {

namespace {

std::uint16_t get16(std::string_view s, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(s[at]) |
                                    (static_cast<std::uint8_t>(s[at + 1]) << 8));
}

std::uint32_t get32(std::string_view s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(s[at + static_cast<std::size_t>(i)]);
  return v;
}

}  // namespace

std::optional<PushRequest> read_push_request(std::string_view p) {
  if (p.size() <= 34) return std::nullopt;
  PushRequest r;
  r.ipv4 = get32(p, 0);
  r.port = get16(p, 4);
  r.text = ByteString(p.substr(6, 20)) + ByteString(p.substr(27));
  return r;
}

std::vector<RouterRecord> read_router_list(std::string_view p) {
  std::vector<RouterRecord> out;
  for (std::size_t at = kRouterListSkip; at + 6 <= p.size() && out.size() < kRouterListMaxAdded; at += 6)
    out.push_back({get32(p, at), get16(p, at + 4)});
  return out;
}

std::optional<OwnAddress> read_own_address(std::string_view p) {
  if (p.size() < 4) return std::nullopt;
  OwnAddress r;
  r.ipv4 = get32(p, 0);
  if (p.size() >= 9) r.token = get16(p, 7);
  if (p.size() >= 13) r.dht_port = get16(p, 11);
  return r;
}

std::optional<RouterRecord> read_firewall_test(std::string_view p) {
  if (p.size() <= 5) return std::nullopt;
  return RouterRecord{get32(p, 0), get16(p, 4)};
}

ByteString firewall_result(bool connected, std::uint32_t ipv4) {
  ByteString out(1, connected ? '\1' : '\0');
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((ipv4 >> (8 * i)) & 0xFF));
  return out;
}

std::optional<FirewallVerdict> read_firewall_verdict(std::string_view p) {
  if (p.empty()) return std::nullopt;
  FirewallVerdict v;
  v.reachable = p[0] == 1;
  if (p.size() >= 3) v.token = get16(p, 1);
  return v;
}

TextDelivery read_text_delivery(std::string_view p) {
  const auto semi = p.find(';');
  if (semi == std::string_view::npos) return {ByteString(), ByteString(p)};
  return {ByteString(p.substr(0, semi)), ByteString(p.substr(semi + 1))};
}

ByteString keepalive_payload(std::uint8_t active_uploads, std::uint8_t upload_limit, std::uint8_t queue_length,
                             std::uint16_t rate_100) {
  ByteString out;
  out.push_back(static_cast<char>(active_uploads));
  out.push_back(static_cast<char>(upload_limit));
  out.push_back('\0');
  out.push_back(static_cast<char>(queue_length));
  out.push_back(static_cast<char>(rate_100 & 0xFF));
  out.push_back(static_cast<char>(rate_100 >> 8));
  out.push_back('\0');
  return out;
}

ByteString upload_stats_payload(std::uint8_t active_uploads, std::uint8_t upload_limit) {
  return ByteString{static_cast<char>(active_uploads), static_cast<char>(upload_limit)};
}

bool leaf_handles(std::uint8_t id) {
  switch (id) {
    case msg_login_accepted:
    case msg_nick:
    case msg_push_request:
    case msg_search_reply:
    case msg_router_list:
    case msg_own_address:
    case msg_firewall_test:
    case msg_firewall_verdict:
    case msg_text_delivery_b:
    case msg_text_delivery:
    case msg_file_piece:
    case msg_write_next:
    case msg_write_done:
      return true;
    default:
      return false;
  }
}

}  // namespace nelvo::overlay
