// The leaf's reading of the router messages it handles (1, 5, 8, 30, 37, 82,
// 83, 185, 187) and the payloads it builds for the routers (82, 107, 109).
// Every payload is checked against its layout before a field is read: a
// payload too short for a field yields no value for it, never a read past
// its end. Ids the leaf does not handle are read whole and dropped.
//
// Stateless: the functions keep nothing between calls and may run on any
// thread; the structs are data only, owned by whoever holds them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "core/types.h"
#include "overlay/link.h"

namespace nelvo::overlay {

// 8: a downloader behind a firewall asks this node to connect back.
struct PushRequest {
  ByteString text;  // the 20-byte file hash followed by bytes 27 to the end
  std::uint32_t ipv4 = 0;
  std::uint16_t port = 0;
};
std::optional<PushRequest> read_push_request(std::string_view payload);

// 30: at most 2 routers after the 12 bytes of message 1.
inline constexpr std::size_t kRouterListSkip = 12;
inline constexpr std::size_t kRouterListMaxAdded = 2;
std::vector<RouterRecord> read_router_list(std::string_view payload);

// 37: this node's address as the router sees it, its keep-alive token and
// the DHT bootstrap port when the payload is long enough.
struct OwnAddress {
  std::uint32_t ipv4 = 0;
  std::optional<std::uint16_t> token;     // 9 bytes or more
  std::optional<std::uint16_t> dht_port;  // 13 bytes or more
};
std::optional<OwnAddress> read_own_address(std::string_view payload);

// 82 from a router: the leaf to test (more than 5 bytes).
std::optional<RouterRecord> read_firewall_test(std::string_view payload);
// 82 to the routers: [result][IPv4].
ByteString firewall_result(bool connected, std::uint32_t ipv4);

// 83: the router's verdict on this node.
struct FirewallVerdict {
  bool reachable = false;
  std::int32_t token = -1;  // -1 when the payload is shorter than 3 bytes
};
std::optional<FirewallVerdict> read_firewall_verdict(std::string_view payload);

// 185, 187: sender uid before the first ";", the text after it.
struct TextDelivery {
  ByteString sender;
  ByteString text;
};
TextDelivery read_text_delivery(std::string_view payload);

// 107: [active uploads][upload limit][0][queue length][rate / 100, 16-bit][0].
ByteString keepalive_payload(std::uint8_t active_uploads, std::uint8_t upload_limit, std::uint8_t queue_length,
                             std::uint16_t rate_100);
// 109: [active uploads][upload limit].
ByteString upload_stats_payload(std::uint8_t active_uploads, std::uint8_t upload_limit);

// Whether the leaf handles an id (every other id is dropped).
bool leaf_handles(std::uint8_t id);

}  // namespace nelvo::overlay
