/*
 * Reads the payloads of router messages at fixed offsets and builds the small payloads the leaf
 * sends back. Each reader tests the size first: a missing required part gives no result, while a
 * missing optional part leaves its default.
 */
#include "overlay/messages.h"
#include "core/bytes.h"

namespace nelvo::overlay {

std::optional<PushRequest> read_push_request(std::string_view p) {
  if (p.size() <= 34) return std::nullopt;
  PushRequest r;
  r.ipv4 = core::le32_at(p, 0);
  r.port = core::le16_at(p, 4);
  // Bytes 6 to 25 are the hash and byte 26 is skipped. The shortest accepted payload, 35 bytes,
  // gives a text of 20 + 8 = 28 bytes.
  r.text = ByteString(p.substr(6, 20)) + ByteString(p.substr(27));
  return r;
}

std::vector<RouterRecord> read_router_list(std::string_view p) {
  std::vector<RouterRecord> out;
  // Unlike read_router_records, this keeps a record whose first byte is 0. A 30-byte payload holds
  // three records after the skip, and two are taken.
  for (std::size_t at = kRouterListSkip; at + 6 <= p.size() && out.size() < kRouterListMaxAdded; at += 6)
    out.push_back({core::le32_at(p, at), core::le16_at(p, at + 4)});
  return out;
}

std::optional<OwnAddress> read_own_address(std::string_view p) {
  if (p.size() < 4) return std::nullopt;
  OwnAddress r;
  r.ipv4 = core::le32_at(p, 0);
  // The token fills bytes 7 and 8, hence the minimum of 9; the port fills bytes 11 and 12, hence
  // 13.
  if (p.size() >= 9) r.token = core::le16_at(p, 7);
  if (p.size() >= 13) r.dht_port = core::le16_at(p, 11);
  return r;
}

std::optional<RouterRecord> read_firewall_test(std::string_view p) {
  if (p.size() <= 5) return std::nullopt;
  return RouterRecord{core::le32_at(p, 0), core::le16_at(p, 4)};
}

ByteString firewall_result(bool connected, std::uint32_t ipv4) {
  ByteString out(1, connected ? '\1' : '\0');
  core::put_le32(out, ipv4);
  return out;
}

std::optional<FirewallVerdict> read_firewall_verdict(std::string_view p) {
  if (p.empty()) return std::nullopt;
  FirewallVerdict v;
  // Only the value 1 means reachable; other values count as not reachable.
  v.reachable = p[0] == 1;
  if (p.size() >= 3) v.token = core::le16_at(p, 1);
  return v;
}

TextDelivery read_text_delivery(std::string_view p) {
  const auto semi = p.find(';');
  // Without a semicolon the whole payload is text and the sender stays empty. Only the first one
  // splits, so later ones remain in the text.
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
  core::put_le16(out, rate_100);
  out.push_back('\0');
  return out;
}

ByteString upload_stats_payload(std::uint8_t active_uploads, std::uint8_t upload_limit) {
  // The braces give a string of these two characters; parentheses would mean a repeat count and a
  // fill character.
  return ByteString{static_cast<char>(active_uploads), static_cast<char>(upload_limit)};
}

// A handler added for a new id needs its case here as well: ids with a name in link.h, such as
// msg_search_status, still fall to the default.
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
