// Push relays at the router: a caller that cannot reach a leaf asks the
// router, in the first frame of a front-door connection, to tell that leaf
// to connect back. Ids 6 and 73 ask for a call push (message 97 to the
// leaf), 7 and 8 for a file push (message 8); 73 and 7 carry their body
// scrambled in layers keyed by the router's own address and port.
//
// Data only, no shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/types.h"

namespace nelvo::overlay {

// The door's own frame ids: the first frame of a front-door connection
// that is no leaf's hello (msg_hello) and no router's opener says what the
// caller asks of the router. The bytes are the wire's and never change.
enum door_frame_id : std::uint8_t {
  door_tunnel = 5,                // a call tunnel to a leaf
  door_call_push = 6,             // a leaf is told to connect back for a call
  door_file_push_scrambled = 7,   // the file push, its body scrambled
  door_file_push = 8,             // a leaf is told to connect back for a file
  door_call_push_scrambled = 73,  // the call push, its body scrambled
};
constexpr bool is_door_push(std::uint8_t id) {
  return id == door_call_push || id == door_call_push_scrambled || id == door_file_push ||
         id == door_file_push_scrambled;
}

struct PushRelayRequest {
  std::uint32_t target_ipv4 = 0;  // the leaf, first octet lowest
  std::uint8_t message = 0;       // msg_connect_back or msg_push_request: what the leaf gets
  ByteString leaf_payload;        // without the caller's address
};

// Undoes the layered scrambling of ids 73 and 7. `router_ipv4` is the
// address the caller dialled (first octet lowest), `router_port` its port.
ByteString unscramble_push_body(std::string_view body, std::uint32_t router_ipv4, std::uint16_t router_port);

// Reads a push relay's first frame: `id` and the payload after the 3-byte
// head. None when the whole read (head + payload) is outside the id's size
// range (the connection is then closed without a reply) or the id is no
// push relay.
std::optional<PushRelayRequest> read_push_relay(std::uint8_t id, std::string_view payload, std::uint32_t router_ipv4,
                                                std::uint16_t router_port);

// A call tunnel's first frame (id 5): the leaf it names and what the leaf
// is told. None when the whole read is outside 16..60 bytes or the nick
// has no end.
struct TunnelRequest {
  std::uint32_t ipv4 = 0;
  std::uint16_t port = 0;
  ByteString value;  // 2 bytes for the leaf
  ByteString nick;
  ByteString text;
};
std::optional<TunnelRequest> read_tunnel_request(std::string_view payload);

// The 4-byte answer to the caller: "UC" or "UP" and the leaf's TCP source
// port (little-endian), or "0000" when no such leaf is logged in.
ByteString push_relay_answer(std::uint8_t message, std::optional<std::uint16_t> leaf_source_port);

}  // namespace nelvo::overlay
