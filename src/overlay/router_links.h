// Router-to-router links: the frames and messages routers exchange, the
// identity proof each gives the other in the handshake, the list of router
// candidates with its sort order, and the links themselves (thub).
//
// Frames: [length 2][id][payload]. An id from 100 up is plain message
// id - 100; 101 is a bundle (zlib-compressed frames); below 100 the payload
// is obscured: [salt 1][filler 1][payload scrambled under the receiver's
// router key and key index].
//
// Invariants:
//  1. A frame body is at most 1024 bytes; a longer one closes the link
//     (code 1) before anything of it is read into memory.
//  2. A link is ready only after a message 45 with a build above 2990.
//  3. A closing link sends only its close frame and is freed 10 s later.
//  4. The candidate list holds no two entries of one address and no address
//     of the refused list; it is trimmed to 400 before it grows past it.
//
// Threads: used on the router thread only (router.h); no locks.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/types.h"
#include "overlay/link.h"
#include "platform/socket.h"

namespace nelvo::overlay {

enum router_link_number : std::uint8_t {
  link_answer = 1,
  link_stats = 3,
  link_match = 11,
  link_search = 19,
  link_close = 36,
  link_build = 45,
  link_source_query = 70,
  link_source = 75,
};
inline constexpr std::uint8_t kLinkBundle = 101;
inline constexpr std::uint8_t kRouterOpenerId = 93;
// The frame of the front door's challenge to a router that opened a link,
// and of that router's answer.
inline constexpr std::uint8_t kRouterChallengeId = 98;
inline const ByteString kRouterOpener{"\x03\x00\x5D\x03\x04\x05", 6};

enum link_close_code : std::uint8_t {
  close_long_body = 1,
  close_idle = 2,
  close_stalled = 4,
  close_bad_bundle = 5,
  close_not_ready = 7,
  close_old_build = 8,
  close_short_build = 9,
  close_queue_full = 10,
};
// Front-door refusals of an incoming handshake ([code][0][0][0]).
enum link_refusal : std::uint8_t {
  refuse_linked = 1,
  refuse_full = 2,
  refuse_proof = 3,
  refuse_blocked = 13,
};

inline constexpr std::size_t kMaxLinkBody = 1024;
inline constexpr std::uint16_t kMinPeerBuild = 2991;

// 128-byte identity -> 20-byte proof.
ByteString identity_proof(const ByteString& identity128);

// [length 2][number + 100][payload].
ByteString link_frame(std::uint8_t number, const ByteString& payload);
// An obscured frame's payload for a receiver with `key` and `key_index`.
ByteString obscure_link_payload(std::uint16_t key, std::uint8_t key_index, const ByteString& payload);
ByteString reveal_link_payload(std::uint16_t key, std::uint8_t key_index, const ByteString& payload);

// Message 45: [0][0][build 2][0].
ByteString build_message(std::uint16_t build);
// Message 3: [leaf count 2][0 4][0 4][link count low byte][up to 4 records].
ByteString stats_message(std::uint16_t leaves, std::size_t links, const std::vector<RouterRecord>& records);
// The router challenge frame (138 bytes): [135 2][52][leaf count 2][link
// count 2][identity 128][router key 2][key index].
ByteString router_challenge_frame(std::uint16_t leaves, std::uint16_t links, const ByteString& identity128,
                                  std::uint16_t key, std::uint8_t key_index);
// The outgoing side's answer frame: [length 2][98][proof 20][own router
// port 2][leaf count 2][link count 2][own key 2][own key index][identity 128].
ByteString link_answer_frame(const ByteString& peer_proof, std::uint16_t port, std::uint16_t leaves,
                             std::uint16_t links, std::uint16_t key, std::uint8_t key_index,
                             const ByteString& identity128);
struct PeerChallenge {
  std::uint16_t leaves = 0, links = 0;
  ByteString identity;
  std::uint16_t key = 0;
  std::uint8_t key_index = 0;
};
std::optional<PeerChallenge> read_router_challenge(std::string_view body);
struct PeerAnswer {
  ByteString proof;
  std::uint16_t port = 0, key = 0;
  std::uint8_t key_index = 0;
  ByteString identity;
};
std::optional<PeerAnswer> read_link_answer(std::string_view body);

// Who opened a router link.
enum class LinkKind : std::uint8_t { accepted = 0, opened = 1 };

// One router link.
struct thub {
  LinkKind kind = LinkKind::accepted;
  std::uint32_t ipv4 = 0;
  std::uint16_t port = 0;
  platform::TcpSocket socket;
  std::uint8_t key_index = 0;
  std::uint16_t key = 0;
  std::uint32_t created = 0;
  enum State : std::uint8_t { handshaken = 0, ready = 1, closed = 2, closing = 3 } state = handshaken;
  std::uint32_t activity = 0;
  std::uint32_t closing_since = 0;
  std::uint32_t last_sent = 0;
  std::deque<ByteString> queue;
  ByteString head;
  ByteString body;
  ByteString outbox;  // the rest of a frame the socket took only partly
  std::uint16_t build = 0;
  std::uint16_t leaf_count = 0;
};

// The step of an outgoing link handshake (the candidate's state byte):
//   0 connecting -> 1 send the opener, read the challenge's head -> 2 read its
//   body -> 3 send the answer -> 4 read the reply's head -> 5 read its body
//   -> a router link. Any failure or a stall ends it; the candidate is
//   released.
enum class HandshakeState : std::uint8_t {
  connecting = 0,
  send_opener = 1,
  challenge_body = 2,
  send_answer = 3,
  reply_head = 4,
  reply_body = 5,
};

struct RouterCandidate {
  std::uint32_t ipv4 = 0;
  std::uint16_t port = 0;
  bool in_use = false;
  std::uint32_t attempts = 0;
  std::uint32_t successes = 0;
  std::uint32_t last_attempt = 0;
  std::uint32_t step_tick = 0;
  HandshakeState state = HandshakeState::connecting;
  std::uint16_t expected = 0;
  ByteString answer;
  ByteString received;
  ByteString own_proof;  // of the identity sent in the answer
  std::uint8_t key_index = 0;
  std::uint16_t key = 0;
  platform::TcpSocket socket;
};

class RouterCandidates {
 public:
  static constexpr std::size_t kMax = 400;
  static constexpr std::size_t kRefusedMax = 300;
  static constexpr std::uint32_t kRetry = 600000;

  // 5 x successes - address, as a 32-bit wrap-around difference.
  static std::int32_t sort_key(const RouterCandidate& c);

  // False when refused, blocked (`blocked`) or already there.
  bool add(std::uint32_t ipv4, std::uint16_t port, bool blocked = false);
  void count_success(std::uint32_t ipv4, std::uint16_t port);
  // The best candidate to try now (marked in use, attempt counted), or none.
  RouterCandidate* next(std::uint32_t now, const std::function<bool(std::uint32_t)>& linked);
  void release(std::uint32_t ipv4, std::uint16_t port, std::uint32_t now);
  // The peer reset the handshake early: gone, and its address refused.
  void failed(RouterCandidate& c, std::uint8_t tick_low);
  // Every minute: candidates not in use with 5 or more attempts go.
  void prune();
  bool refused(std::uint32_t ipv4) const;

  std::vector<std::unique_ptr<RouterCandidate>>& list() { return m_list; }
  const std::vector<std::unique_ptr<RouterCandidate>>& list() const { return m_list; }

 private:
  void trim();
  std::vector<std::unique_ptr<RouterCandidate>> m_list;
  std::deque<std::pair<std::uint32_t, std::uint8_t>> m_refused;
};

class RouterLinks {
 public:
  static constexpr std::size_t kSeek = 70;
  static constexpr std::size_t kAccept = 90;
  static constexpr std::size_t kHandshakes = 8;
  static constexpr std::size_t kSearchForwardQueue = 200;
  static constexpr std::size_t kSourceForwardQueue = 300;
  static constexpr std::size_t kSearchAnswerQueue = 100;
  static constexpr std::size_t kSourceAnswerQueue = 150;
  static constexpr std::size_t kMaxQueue = 1000;
  static constexpr std::uint32_t kHandshakeStall = 15000;
  static constexpr std::uint32_t kNotReady = 30000;
  static constexpr std::uint32_t kIdle = 360000;
  static constexpr std::uint32_t kStall = 45000;
  static constexpr std::uint32_t kClosingLife = 10000;

  std::vector<std::unique_ptr<thub>> links;
  RouterCandidates candidates;

  // To every ready link with fewer than `max_queue` frames queued.
  void broadcast(std::uint8_t number, const ByteString& payload, std::size_t max_queue);
  bool is_linked(std::uint32_t ipv4) const;
  std::size_t ready_count() const;
  // Empties the queue, queues [1 0][136][code], closing from now.
  static void reject(thub& link, std::uint8_t code, std::uint32_t now);
};

}  // namespace nelvo::overlay
