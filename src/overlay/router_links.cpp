/*
 * Builds and parses the byte layouts of the router-to-router handshake and messages, and keeps the
 * list of addresses to dial and the set of links. In a handshake each side returns the proof of
 * the identity it was sent, and the other compares it with its own. A candidate goes from add
 * through next, which marks it in use, to release or failed; a link that becomes ready counts as a
 * success and moves its address forward in the order. reject only queues the close frame; the link
 * service sends it and frees the link.
 */
#include "overlay/router_links.h"

#include <algorithm>
#include <array>

#include "core/bytes.h"
#include "core/util.h"
#include "crypto/crypto.h"
#include "crypto/peer_constants.h"

namespace nelvo::overlay {

namespace {

using core::tutil;
using crypto::tcrypto;

}  // namespace

ByteString identity_proof(const ByteString& identity128) {
  ByteString x = identity128;
  // Each round hashes all bytes so far plus FF and appends the 20-byte SHA-1: 128 + 20 x 20 = 528
  // bytes, cut to 512 below. Both sides must compute this alike, or the proofs differ and no link
  // forms.
  for (int i = 0; i < 20; ++i) x += tutil::sha1_bytes(x + '\xFF');
  x.resize(512, '\0');
  std::array<unsigned char, crypto::kMixStateSize> state{};
  std::copy_n(x.begin(), std::min<std::size_t>(x.size(), state.size()), state.begin());
  tcrypto::mix_challenge(state);
  ByteString y(1, '\0');
  y.append(reinterpret_cast<const char*>(state.data()), state.size());
  y.push_back('\xFF');
  return tcrypto::scramble_b(tutil::sha1_bytes(y), crypto::peer_constants().router_link_proof_key);
}

ByteString link_frame(std::uint8_t number, const ByteString& payload) {
  ByteString out;
  core::put_le16(out, static_cast<std::uint16_t>(payload.size()));
  out.push_back(static_cast<char>(number + 100));
  return out + payload;
}

// Key and index are the receiver's, not the sender's. tcrypto takes the two in the opposite order,
// and since both are integers a swap would compile.
ByteString obscure_link_payload(std::uint16_t key, std::uint8_t key_index, const ByteString& payload) {
  return tcrypto::scramble_salted(key_index, key, payload);
}

ByteString reveal_link_payload(std::uint16_t key, std::uint8_t key_index, const ByteString& payload) {
  return tcrypto::unscramble_salted(key_index, key, payload);
}

ByteString build_message(std::uint16_t build) {
  ByteString out(2, '\0');
  core::put_le16(out, build);
  // handle_build wants more than 4 bytes, so without this last zero the peer would close the link.
  out.push_back('\0');
  return out;
}

ByteString stats_message(std::uint16_t leaves, std::size_t links, const std::vector<RouterRecord>& records) {
  ByteString out;
  core::put_le16(out, leaves);
  out.append(8, '\0');
  out.push_back(static_cast<char>(links & 0xFF));
  for (std::size_t i = 0; i < records.size() && i < 4; ++i) {
    core::put_le32(out, records[i].ipv4);
    core::put_le16(out, records[i].port);
  }
  return out;
}

ByteString router_challenge_frame(std::uint16_t leaves, std::uint16_t links, const ByteString& identity128,
                                  std::uint16_t key, std::uint8_t key_index) {
  ByteString out;
  // Counts what follows the 3-byte head: 2 + 2 + 128 + 2 + 1. The resize below pads a short
  // identity so that the key stays at body offset 132.
  core::put_le16(out, 135);
  out.push_back(52);
  core::put_le16(out, leaves);
  core::put_le16(out, links);
  out += identity128.substr(0, 128);
  out.resize(7 + 128, '\0');
  core::put_le16(out, key);
  out.push_back(static_cast<char>(key_index));
  return out;
}

ByteString link_answer_frame(const ByteString& peer_proof, std::uint16_t port, std::uint16_t leaves,
                             std::uint16_t links, std::uint16_t key, std::uint8_t key_index,
                             const ByteString& identity128) {
  ByteString body = peer_proof.substr(0, 20);
  body.resize(20, '\0');
  core::put_le16(body, port);
  core::put_le16(body, leaves);
  core::put_le16(body, links);
  core::put_le16(body, key);
  body.push_back(static_cast<char>(key_index));
  body += identity128.substr(0, 128);
  body.resize(29 + 128, '\0');
  ByteString out;
  core::put_le16(out, static_cast<std::uint16_t>(body.size()));
  out.push_back(static_cast<char>(kRouterChallengeId));
  return out + body;
}

std::optional<PeerChallenge> read_router_challenge(std::string_view b) {
  if (b.size() < 135) return std::nullopt;
  PeerChallenge c;
  c.leaves = core::le16_at(b, 0);
  c.links = core::le16_at(b, 2);
  c.identity = ByteString(b.substr(4, 128));
  c.key = core::le16_at(b, 132);
  c.key_index = static_cast<std::uint8_t>(b[134]);
  return c;
}

std::optional<PeerAnswer> read_link_answer(std::string_view b) {
  if (b.size() < 157) return std::nullopt;
  PeerAnswer a;
  a.proof = ByteString(b.substr(0, 20));
  a.port = core::le16_at(b, 20);
  a.key = core::le16_at(b, 26);
  a.key_index = static_cast<std::uint8_t>(b[28]);
  a.identity = ByteString(b.substr(29, 128));
  return a;
}

// --- candidates ---

std::int32_t RouterCandidates::sort_key(const RouterCandidate& c) {
  // A higher key is tried earlier. Each success adds 5: address 3 with 2 successes gives 7,
  // address 1 with none gives -1. The subtraction is unsigned, so it wraps without overflow before
  // the cast.
  return static_cast<std::int32_t>(5u * c.successes - c.ipv4);
}

bool RouterCandidates::refused(std::uint32_t ipv4) const {
  return std::any_of(m_refused.begin(), m_refused.end(), [&](const auto& r) { return r.first == ipv4; });
}

void RouterCandidates::trim() {
  // The lowest keys come first and so go first. Records in use are kept, since a handshake or link
  // still depends on them, and those with a success go only when the list held 800 or more at the
  // start.
  std::stable_sort(m_list.begin(), m_list.end(),
                   [](const auto& a, const auto& b) { return sort_key(*a) < sort_key(*b); });
  const bool crowded = m_list.size() >= 800;
  for (auto it = m_list.begin(); it != m_list.end() && m_list.size() > kMax;) {
    if (!(*it)->in_use && ((*it)->successes == 0 || crowded))
      it = m_list.erase(it);
    else
      ++it;
  }
}

bool RouterCandidates::add(std::uint32_t ipv4, std::uint16_t port, bool blocked) {
  if (refused(ipv4) || blocked) return false;
  if (std::any_of(m_list.begin(), m_list.end(), [&](const auto& c) { return c->ipv4 == ipv4; })) return false;
  if (m_list.size() > kMax) trim();
  auto c = std::make_unique<RouterCandidate>();
  c->ipv4 = ipv4;
  c->port = port;
  m_list.push_back(std::move(c));
  return true;
}

void RouterCandidates::count_success(std::uint32_t ipv4, std::uint16_t port) {
  for (auto& c : m_list)
    if (c->ipv4 == ipv4) {
      ++c->successes;
      return;
    }
  auto c = std::make_unique<RouterCandidate>();
  c->ipv4 = ipv4;
  c->port = port;
  c->successes = 1;
  m_list.push_back(std::move(c));
}

RouterCandidate* RouterCandidates::next(std::uint32_t now, const std::function<bool(std::uint32_t)>& linked) {
  std::stable_sort(m_list.begin(), m_list.end(),
                   [](const auto& a, const auto& b) { return sort_key(*a) > sort_key(*b); });
  for (auto& c : m_list) {
    // The unsigned difference stays right when the tick wraps: from hex FFFFFF00 to hex 100 is 512
    // ticks.
    if (c->in_use || now - c->last_attempt < kRetry || (linked && linked(c->ipv4))) continue;
    ++c->attempts;
    c->last_attempt = now;
    c->in_use = true;
    return c.get();
  }
  return nullptr;
}

void RouterCandidates::release(std::uint32_t ipv4, std::uint16_t port, std::uint32_t now) {
  for (auto& c : m_list)
    if (c->ipv4 == ipv4 && c->port == port) {
      // The 10 minute wait thus counts from the end of the handshake or link, not from its start.
      c->last_attempt = now;
      c->in_use = false;
      c->socket.close();
    }
}

void RouterCandidates::failed(RouterCandidate& c, std::uint8_t tick_low) {
  // Copied first, because the erase destroys c; callers must not touch the record afterwards.
  const std::uint32_t ipv4 = c.ipv4;
  std::erase_if(m_list, [&](const auto& p) { return p.get() == &c; });
  while (m_refused.size() > kRefusedMax) m_refused.pop_front();
  m_refused.emplace_back(ipv4, tick_low);
}

void RouterCandidates::prune() {
  std::erase_if(m_list, [](const auto& c) { return !c->in_use && c->attempts >= 5; });
}

// --- links ---

void RouterLinks::broadcast(std::uint8_t number, const ByteString& payload, std::size_t max_queue) {
  if (payload.size() > kMaxLinkBody) return;
  const ByteString frame = link_frame(number, payload);
  for (auto& l : links)
    if (l->state == thub::ready && l->queue.size() < max_queue) l->queue.push_back(frame);
}

bool RouterLinks::is_linked(std::uint32_t ipv4) const {
  // Closing and closed links count until they are erased, so their address gets no second link in
  // the meantime.
  return std::any_of(links.begin(), links.end(), [&](const auto& l) { return l->ipv4 == ipv4; });
}

std::size_t RouterLinks::ready_count() const {
  return static_cast<std::size_t>(
      std::count_if(links.begin(), links.end(), [](const auto& l) { return l->state == thub::ready; }));
}

void RouterLinks::reject(thub& link, std::uint8_t code, std::uint32_t now) {
  link.activity = now;
  link.closing_since = now;
  // The outbox is left alone: the rest of a half-sent frame must go out before the close frame, or
  // the peer would read the close frame as part of it.
  link.queue.clear();
  link.queue.push_back(link_frame(link_close, ByteString(1, static_cast<char>(code))));
  link.state = thub::closing;
}

}  // namespace nelvo::overlay
