/*
 * Handles a caller's request that a leaf connect back, and decodes the opening frame of a call
 * tunnel. relay_push drives the push path: it takes the router's own address from the socket, has
 * read_push_relay check and unpack the frame, sends the leaf the caller's address plus the
 * unpacked payload, and stores the answer on the door. The two readers and the answer builder keep
 * no state between calls.
 */
#include "overlay/router_push.h"

#include "core/bytes.h"
#include "crypto/crypto.h"
#include "crypto/peer_constants.h"
#include "overlay/link.h"
#include "overlay/router.h"

namespace nelvo::overlay {

namespace {

constexpr std::size_t kHead = 3;
constexpr std::size_t kMaxWhole = 100;
constexpr std::size_t kCallMin = 29;  // ids 6 and 73
constexpr std::size_t kFileMin = 38;  // ids 7 and 8

}  // namespace

ByteString unscramble_push_body(std::string_view body, std::uint32_t router_ipv4, std::uint16_t router_port) {
  using crypto::ScramblerPair;
  using crypto::tcrypto;
  // The caller keyed the layers with our address read back to front as two
  // 16-bit halves; they come off in the reverse order they went on.
  const std::uint16_t first_half = static_cast<std::uint16_t>(((router_ipv4 >> 16) & 0xFF) << 8 | (router_ipv4 >> 24));
  // An address of 0x04030201 gives 0x0304 for the first half and 0x0102 here.
  const std::uint16_t second_half = static_cast<std::uint16_t>((router_ipv4 & 0xFF) << 8 | ((router_ipv4 >> 8) & 0xFF));
  const crypto::PeerConstants& pc = crypto::peer_constants();
  ByteString out(body);
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  tcrypto::unscramble_in_place(ScramblerPair::d, std::span(bytes, out.size()), pc.layered_outer_key);
  // A body under 6 bytes is all head, which leaves the rest empty and the six keyed passes with
  // nothing to change.
  const std::size_t head = std::min<std::size_t>(6, out.size());
  tcrypto::unscramble_in_place(ScramblerPair::d, std::span(bytes, head), pc.layered_head_key);
  std::span<unsigned char> rest(bytes + head, out.size() - head);
  for (std::uint16_t k : {router_port, second_half, first_half, router_port, second_half, first_half})
    tcrypto::unscramble_in_place(ScramblerPair::d, rest, k);
  return out;
}

std::optional<PushRelayRequest> read_push_relay(std::uint8_t id, std::string_view payload, std::uint32_t router_ipv4,
                                                std::uint16_t router_port) {
  const bool call = id == door_call_push || id == door_call_push_scrambled;
  const bool file = id == door_file_push_scrambled || id == door_file_push;
  if (!call && !file) return std::nullopt;
  const std::size_t whole = kHead + payload.size();
  // Checked before unscrambling, which keeps the length, so the fixed offsets below stay inside
  // the body. A call needs 26 payload bytes and reads all 26; a file push needs 35 and reads the
  // first 34.
  if (whole < (call ? kCallMin : kFileMin) || whole > kMaxWhole) return std::nullopt;
  const ByteString body =
      id == door_call_push_scrambled || id == door_file_push_scrambled ? unscramble_push_body(payload, router_ipv4, router_port) : ByteString(payload);
  PushRelayRequest r;
  r.target_ipv4 = core::le32_at(body, 0);
  if (call) {
    r.message = msg_connect_back;
    r.leaf_payload = body.substr(4, 2) + body.substr(6, 4) + body.substr(10, 16);
  } else {
    r.message = msg_push_request;
    // The leaf gets 31 bytes: 2, 20, a zero byte that is not in the caller's frame, and 8.
    r.leaf_payload = body.substr(4, 2) + body.substr(6, 20) + ByteString(1, '\0') + body.substr(26, 8);
  }
  return r;
}

std::optional<TunnelRequest> read_tunnel_request(std::string_view p) {
  const std::size_t whole = p.size() + kHead;
  // Leaves 13 to 57 payload bytes, enough for the fixed fields and a nick search from offset 12.
  if (whole < 16 || whole > 60) return std::nullopt;
  TunnelRequest r;
  r.ipv4 = core::le32_at(p, 4);
  r.port = core::le16_at(p, 8);
  r.value = ByteString(p.substr(10, 2));
  const std::size_t nick_end = p.find('\0', 12);
  if (nick_end == std::string_view::npos) return std::nullopt;
  r.nick = ByteString(p.substr(12, nick_end - 12));
  // A text without an end runs to the end of the payload; a nick whose zero is the last byte gives
  // an empty text.
  const std::size_t text_end = p.find('\0', nick_end + 1);
  r.text = ByteString(p.substr(nick_end + 1, (text_end == std::string_view::npos ? p.size() : text_end) - nick_end - 1));
  return r;
}

ByteString push_relay_answer(std::uint8_t message, std::optional<std::uint16_t> port) {
  if (!port) return "0000";
  ByteString a = message == msg_connect_back ? "UC" : "UP";
  core::put_le16(a, *port);
  return a;
}

bool trouter::relay_push(tdoor& d, std::uint8_t id, const ByteString& payload) {
  // Both stay 0 when the socket has no local endpoint; only the scrambled ids use them.
  std::uint32_t own_ipv4 = 0;
  std::uint16_t own_port = 0;
  if (auto local = d.socket.local_endpoint()) {
    own_ipv4 = local->address.to_memory();
    own_port = local->port;
  }
  auto request = read_push_relay(id, payload, own_ipv4, own_port);
  if (!request) return false;
  tlocal* leaf = leaf_by_address(request->target_ipv4);
  std::optional<std::uint16_t> port;
  if (leaf) {
    ByteString message;
    core::put_le32(message, d.ipv4);
    message += request->leaf_payload;
    send_to_leaf(*leaf, request->message, message);
    port = leaf->tcp_port;
  }
  // A leaf that is not found still counts as handled: the caller gets the no-leaf answer and the
  // result is true.
  d.reply = push_relay_answer(request->message, port);
  return true;
}

}  // namespace nelvo::overlay
