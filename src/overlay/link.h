// The wire form of a link between a leaf and an overlay router: the frame of
// every message, the obscuring of payloads, the leaf's opener, the router's
// door reply and the login (message 0). Both sides use these pieces; the
// leaf's link manager drives them.
//
// Frame: [16-bit length L, little-endian][id][L payload bytes]. A reader
// accepts L up to 65533; 65534 and 65535 close the link.
//
// Invariants:
//  1. Every parser here checks each length before it reads: bad bytes give
//     a "close" answer, never a read outside the buffer.
//  2. An empty payload travels as a frame of length 0, obscured link or not.
//  3. The login payload (before obscuring) is at most 250 bytes: identities
//     entries that would overflow it are left out and handed back, so that
//     they can follow as message 182 once the link is logged in.
//
// Stateless: the functions keep nothing between calls and may run on any
// thread; the structs are data only, owned by whoever holds them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/types.h"
#include "uid/store_messages.h"

namespace nelvo::overlay {

enum overlay_message_id : std::uint8_t {
  msg_login = 0,
  msg_login_accepted = 1,
  msg_tunnel_end = 2,
  msg_tunnel_block = 3,  // router to leaf: a block of a tunnel's data
  msg_tunnel_full = 4,   // router to leaf: a tunnel's buffer is full
  msg_nick = 5,
  msg_tunnel_closed = 6,
  msg_tunnel_call = 7,  // router to leaf: a call asks for a tunnel
  msg_push_request = 8,
  msg_tunnel_data = 14,
  msg_search_reply = 18,
  msg_search_status = 19,
  msg_router_list = 30,
  msg_own_address = 37,
  msg_door_busy = 59,        // ';'
  msg_door_challenge = 51,   // '3'
  msg_door_plain = 60,       // '<'
  msg_door_obscured = 56,    // '8'
  msg_source_query = 80,
  msg_firewall_test = 82,
  msg_firewall_verdict = 83,
  msg_hello = 90,
  msg_connect_back = 97,
  msg_search_start = 100,
  msg_search_stop = 101,
  msg_unpublish_all = 103,
  msg_publish_share_104 = 104,
  msg_publish_share = 105,
  msg_keepalive = 107,
  msg_set_nick = 108,
  msg_upload_stats = 109,
  msg_bundle = 110,
  // 180 to 196: the identity store's messages (uid/store_messages.h).
  msg_tunnel_open = 197,
  msg_tunnel_close = 198,
};
// The store's messages by the same names as the link's own.
using enum uid::store_message_id;

inline constexpr std::size_t kMaxFramePayload = 65533;
inline constexpr std::size_t kMinDoorReply = 21;
inline constexpr std::size_t kMaxDoorReply = 2048;
inline constexpr std::size_t kMinLoginPayload = 32;
inline constexpr std::size_t kMaxLoginPayload = 250;

// The 6 bytes the leaf sends first: a frame of length 3, id 90, 06 06 05.
inline const ByteString kOpener{"\x03\x00\x5A\x06\x06\x05", 6};

// A router's address as the wire carries it.
struct RouterRecord {
  std::uint32_t ipv4 = 0;  // first octet in the lowest byte
  std::uint16_t port = 0;
  bool operator==(const RouterRecord&) const = default;
};

// The keys of one link, from the door reply.
struct LinkKeys {
  std::uint16_t link_key = 0;
  std::uint8_t key_index = 0;
  bool plain = false;
  bool challenged = false;
};

// A framed message; `payload` must be at most kMaxFramePayload bytes.
ByteString frame_message(std::uint8_t id, const ByteString& payload);
// The payload as it travels: obscured unless the link is plain; empty stays empty.
ByteString obscure_payload(const LinkKeys& keys, const ByteString& payload);
// The payload as it was sent: undoes obscure_payload; empty stays empty.
ByteString reveal_payload(const LinkKeys& keys, const ByteString& payload);

// Takes frames off a growing receive buffer.
struct Frame {
  std::uint8_t id = 0;
  ByteString payload;
};
enum class FrameStatus { need_more, frame, close };
// Reads one frame from the front of `buffer` and removes it; `close` for a
// length above kMaxFramePayload (the buffer is then left as it was).
FrameStatus take_frame(ByteString& buffer, Frame& out);

// 6-byte records after `offset`; a record whose first byte is 0 is skipped;
// a short tail is ignored. At most `limit` records are taken.
std::vector<RouterRecord> read_router_records(std::string_view bytes, std::size_t offset,
                                              std::size_t limit = SIZE_MAX);

// What the leaf makes of the bytes received after its opener.
struct DoorReply {
  enum Kind {
    need_more,   // wait for more bytes
    close,       // unknown id or bad length: close and return the node
    busy,        // ';': learn the routers, close and return the node
    open,        // '3', '<' or '8': log in with these keys
  } kind = need_more;
  LinkKeys keys;
  ByteString token;                  // 16 bytes (the challenge of a '3')
  std::vector<RouterRecord> routers;  // routers to add to the known nodes
  std::size_t consumed = 0;          // bytes of the buffer the reply took
};
DoorReply parse_door_reply(std::string_view buffer, std::uint16_t router_port);

// The door reply's payload in clear: leaf count, the token (cut or padded to
// 16 bytes), link key, key index and a 6-byte record a router. The router
// cuts it to its largest size; parse_door_reply reads it.
ByteString door_reply_clear(std::uint16_t leaf_count, const ByteString& token16, std::uint16_t link_key,
                            std::uint8_t key_index, const std::vector<RouterRecord>& routers);
// The whole door reply as framed and scrambled with pair F (tests).
ByteString build_door_reply(std::uint8_t id, std::uint16_t router_port, std::uint16_t leaf_count,
                            const ByteString& token16, std::uint16_t link_key, std::uint8_t key_index,
                            const std::vector<RouterRecord>& routers);

// One entry of the identities text: a contact's pin and its auth level.
struct IdentityEntry {
  ByteString pin;
  std::int64_t auth = 0;
};

struct LoginFields {
  std::uint32_t upload_rate = 0;   // bytes per second; sent divided by 100
  std::uint8_t active_uploads = 0;
  std::uint8_t upload_limit = 0;
  std::uint8_t upload_queue = 0;
  std::uint16_t port = 0;
  ByteString uid;                  // empty: no profile open
  std::uint32_t local_ipv4 = 0;    // first octet in the lowest byte
  std::vector<IdentityEntry> identities;  // with a profile open
  std::uint32_t register_number = 0;      // without one: "register-<n>:0"
  ByteString machine_id;
};

// The proof of a challenged login (23 bytes) from the 16-byte token; empty
// when the token cannot be answered.
ByteString challenge_proof(const ByteString& token, const LinkKeys& keys);

struct LoginMessage {
  ByteString framed;                        // [length][0][payload as sent]
  ByteString payload;                       // before obscuring
  std::vector<IdentityEntry> left_out;      // entries for message 182 later
};
// Builds the login; nothing when a challenged login has no answer for its token.
std::optional<LoginMessage> build_login(const LoginFields& fields, const LinkKeys& keys, const ByteString& token);

// The router's reading of a login payload (in clear), with the limits the
// router enforces; nothing for a payload it would refuse.
struct ParsedLogin {
  ByteString proof;
  std::uint16_t upload_rate_100 = 0;
  std::uint8_t active_uploads = 0;
  std::uint8_t upload_limit = 0;
  std::uint8_t upload_queue = 0;
  std::uint16_t port = 0;
  ByteString uid;
  std::uint32_t local_ipv4 = 0;
  ByteString identities;
  ByteString machine_id;
};
std::optional<ParsedLogin> parse_login(std::string_view payload, bool challenged);

// Message 182 payloads for entries left out of the login: pin ";" level.
std::vector<ByteString> contact_auth_messages(const std::vector<IdentityEntry>& entries);

}  // namespace nelvo::overlay
