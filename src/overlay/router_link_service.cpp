// The router's links to other routers: outgoing handshakes, the incoming
// handshake at the front door, the per-pass link service, and the messages
// routers exchange (statistics, searches and their matches, source queries
// and their answers, bundles).
#include <algorithm>

#include "core/failure.h"
#include "core/bytes.h"
#include "overlay/nodes.h"
#include "overlay/router.h"
#include "overlay/share_wire.h"

namespace nelvo::overlay {

namespace {

// Reads until `buffer` holds `want` bytes; false on an error or the peer's end.
bool read_exactly(platform::TcpSocket& socket, ByteString& buffer, std::size_t want) {
  char chunk[256];
  while (buffer.size() < want) {
    // Asks for no more than is still missing, so bytes of the next frame stay in the socket for
    // the next step.
    const std::size_t n = std::min(sizeof chunk, want - buffer.size());
    auto got = socket.receive(std::span<char>(chunk, n));
    if (!got) return false;
    // Zero bytes count as nothing to read for now: the result is true with the buffer short, so
    // callers compare its size with what they wanted and try again on a later pass.
    if (*got == 0) return true;
    buffer.append(chunk, *got);
  }
  return true;
}

// Sends what it can of `outbox`; false on an error.
bool send_some(platform::TcpSocket& socket, ByteString& outbox) {
  if (outbox.empty()) return true;
  auto sent = socket.send(outbox);
  if (!sent) return false;
  outbox.erase(0, *sent);
  return true;
}

// An inner bundle may hold one more level of bundles, no deeper.
constexpr int kMaxBundleDepth = 2;

}  // namespace

bool trouter::add_candidate(const RouterRecord& r) {
  return m_links.candidates.add(r.ipv4, r.port, is_blocked_address(r.ipv4));
}

thub& trouter::add_test_link(std::uint32_t ipv4, std::uint16_t port, bool ready) {
  auto link = std::make_unique<thub>();
  link->ipv4 = ipv4;
  link->port = port;
  link->created = link->activity = link->last_sent = m_now;
  link->state = ready ? thub::ready : thub::handshaken;
  m_links.links.push_back(std::move(link));
  return *m_links.links.back();
}

// --- outgoing ---

void trouter::connect_links() {
  auto& cands = m_links.candidates.list();
  // A candidate stays in use while its link lives, but its socket has moved to the link by then,
  // so an open socket is what marks a handshake still running.
  std::size_t running = 0;
  for (auto& c : cands)
    if (c->in_use && c->socket.is_open()) ++running;
  // Counts attempts, also those whose connect fails at once, so one pass tries at most 8
  // candidates. With 3 handshakes running, 5 more can start; with every connect failing, the loop
  // ends after 8.
  std::size_t started = 0;
  while (m_links.links.size() < RouterLinks::kSeek && running < RouterLinks::kHandshakes &&
         started < RouterLinks::kHandshakes) {
    RouterCandidate* c = m_links.candidates.next(m_now, [&](std::uint32_t ip) { return m_links.is_linked(ip); });
    if (!c) break;
    ++started;
    // A router bound to one address dials from it too, so that its peers
    // see the address it serves on.
    platform::ConnectOptions options;
    if (m_settings.bind_address.to_memory() != 0) options.local_address = m_settings.bind_address;
    auto socket = platform::TcpSocket::connect({platform::Ipv4::from_memory(c->ipv4), c->port}, options);
    if (!socket) {
      // next() has marked the candidate in use; without this release it would stay marked and be
      // passed over from then on.
      m_links.candidates.release(c->ipv4, c->port, m_now);
      continue;
    }
    c->socket = std::move(*socket);
    c->state = HandshakeState::connecting;
    c->step_tick = m_now;
    c->received.clear();
    c->answer.clear();
    ++running;
  }
  // Steps of the running handshakes; a record may leave the list on the way.
  std::vector<RouterCandidate*> busy;
  for (auto& c : cands)
    if (c->in_use && c->socket.is_open()) busy.push_back(c.get());
  // The stall test comes first and reads the tick while the record still exists. handshake_step
  // may destroy the record, but then returns true, so the release below is not reached with a dead
  // pointer.
  for (RouterCandidate* c : busy) {
    if (m_now - c->step_tick > RouterLinks::kHandshakeStall || !handshake_step(*c))
      m_links.candidates.release(c->ipv4, c->port, m_now);
  }
}

// False when the handshake is over without a link (the caller releases it).
bool trouter::handshake_step(RouterCandidate& c) {
  // Loops so that one call goes through as many steps as the socket allows. True means wait for
  // the next pass, or finished. step_tick moves only when the step changes, so a trickle of bytes
  // does not extend the 15 s a step has.
  for (;;) {
    switch (c.state) {
      case HandshakeState::connecting: {
        auto done = c.socket.connect_progress();
        if (!done) return false;
        if (!*done) return true;
        c.answer = kRouterOpener;
        c.state = HandshakeState::send_opener;
        c.step_tick = m_now;
        [[fallthrough]];
      }
      case HandshakeState::send_opener: {
        if (!send_some(c.socket, c.answer)) return false;
        if (!c.answer.empty()) return true;
        // An error here, before the challenge's head is complete, erases the candidate and puts
        // its address on the refused list; errors in later steps only release it for another try.
        if (!read_exactly(c.socket, c.received, 3)) {
          m_links.candidates.failed(c, static_cast<std::uint8_t>(m_now & 0xFF));
          return true;  // the record is gone
        }
        if (c.received.size() < 3) return true;
        const std::size_t length = core::le16_at(c.received, 0);
        // read_router_challenge needs 135 bytes and ignores what follows, so a body of up to 180
        // passes; a length of 134 or 181 ends the handshake.
        if (static_cast<std::uint8_t>(c.received[2]) != 52 || length < 135 || length > 180) return false;
        c.expected = static_cast<std::uint16_t>(length);
        c.received.clear();
        c.state = HandshakeState::challenge_body;
        c.step_tick = m_now;
        continue;
      }
      case HandshakeState::challenge_body: {
        if (!read_exactly(c.socket, c.received, c.expected)) return false;
        if (c.received.size() < c.expected) return true;
        auto peer = read_router_challenge(c.received);
        if (!peer) return false;
        c.key = peer->key;
        c.key_index = peer->key_index;
        // The identity sent here is the one the peer proves, even when ours
        // is renewed before its answer comes.
        c.own_proof = m_proof;
        c.answer = link_answer_frame(identity_proof(peer->identity), m_port.load(),
                                     static_cast<std::uint16_t>(leaf_count()),
                                     static_cast<std::uint16_t>(m_links.links.size()), m_router_key, m_key_index,
                                     m_identity);
        c.received.clear();
        c.state = HandshakeState::send_answer;
        c.step_tick = m_now;
        continue;
      }
      case HandshakeState::send_answer:
        if (!send_some(c.socket, c.answer)) return false;
        if (!c.answer.empty()) return true;
        c.state = HandshakeState::reply_head;
        c.step_tick = m_now;
        continue;
      case HandshakeState::reply_head: {
        if (!read_exactly(c.socket, c.received, 3)) return false;
        if (c.received.size() < 3) return true;
        const std::size_t length = core::le16_at(c.received, 0);
        if (c.received[2] != 1 || length > 100) return false;
        c.expected = static_cast<std::uint16_t>(length);
        c.received.clear();
        c.state = HandshakeState::reply_body;
        c.step_tick = m_now;
        continue;
      }
      case HandshakeState::reply_body: {
        if (!read_exactly(c.socket, c.received, c.expected)) return false;
        if (c.received.size() < c.expected) return true;
        // An incoming link from the same address may have been accepted while this handshake ran,
        // so the test is made again just before the link is added.
        if (m_links.is_linked(c.ipv4)) return false;
        const ByteString answer = reveal_link_payload(m_router_key, m_key_index, c.received);
        if (answer.size() < 20 || answer.compare(0, 20, c.own_proof) != 0) return false;
        add_outgoing_link(c);
        return true;
      }
      default:
        return false;
    }
  }
}

// Turns a finished handshake into a link. The candidate stays in its list marked in use until
// service_links frees the link and releases it, which keeps next() from dialling the address
// again.
void trouter::add_outgoing_link(RouterCandidate& c) {
  auto link = std::make_unique<thub>();
  link->kind = LinkKind::opened;
  link->socket = std::move(c.socket);
  link->ipv4 = c.ipv4;
  link->port = c.port;
  link->key = c.key;
  link->key_index = c.key_index;
  link->created = link->activity = link->last_sent = m_now;
  link->queue.push_back(link_frame(link_build, build_message(m_settings.build_number)));
  m_links.links.push_back(std::move(link));
  c.received.clear();
  c.answer.clear();
}

// --- incoming (front-door states 4 to 6) ---

bool trouter::door_link_step(tdoor& d, char* buf) {
  // True ends the door's hold on the connection, after an error or once accept_link has taken the
  // socket; false waits for more. The states run challenge, answer head, answer body, then a link
  // or a refusal.
  switch (d.state) {
    case DoorState::link_challenge:
      // The proof the answer must carry is that of the identity in this
      // challenge, even when ours is renewed before the answer comes.
      d.token = m_proof;
      d.outbox = router_challenge_frame(static_cast<std::uint16_t>(leaf_count()),
                                        static_cast<std::uint16_t>(m_links.links.size()), m_identity, m_router_key,
                                        m_key_index);
      d.state = DoorState::link_answer_head;
      return door_step(d);
    case DoorState::link_answer_head: {
      auto got = d.socket.receive(std::span<char>(buf, 3 - d.head.size()));
      if (!got) return true;
      if (*got == 0) return false;
      d.head.append(buf, *got);
      d.tick = m_now;
      if (d.head.size() < 3) return false;
      d.body_length = core::le16_at(d.head, 0);
      if (static_cast<std::uint8_t>(d.head[2]) != kRouterChallengeId || d.body_length > 180) return true;
      d.state = DoorState::link_answer_body;
      return door_step(d);
    }
    case DoorState::link_answer_body: {
      if (!read_exactly(d.socket, d.body, d.body_length)) return true;
      if (d.body.size() < d.body_length) return false;
      d.tick = m_now;
      std::uint8_t code = 0;
      // The first reason that fits is the one sent: when the table is full and the address is
      // linked as well, the peer gets code 2, not 1. The answer's 157 bytes are proof 20, four
      // 2-byte numbers, key index 1 and identity 128.
      if (m_links.links.size() >= RouterLinks::kAccept)
        code = refuse_full;
      else if (is_blocked_address(d.ipv4))
        code = refuse_blocked;
      else if (m_links.is_linked(d.ipv4))
        code = refuse_linked;
      else if (d.body.size() < 157 || d.body.compare(0, 20, d.token) != 0)
        code = refuse_proof;
      if (code) {
        d.reply = ByteString(4, '\0');
        d.reply[0] = static_cast<char>(code);
        d.state = DoorState::send_refusal;
        return door_step(d);
      }
      accept_link(d);
      return true;
    }
    default:
      return true;
  }
}

// Takes the socket out of the door, so the caller must be done with it. The link's port is the one
// the peer names in its answer, not the one it dialled from.
void trouter::accept_link(tdoor& d) {
  const auto peer = read_link_answer(d.body);
  if (!peer) return;
  auto link = std::make_unique<thub>();
  link->kind = LinkKind::accepted;
  link->socket = std::move(d.socket);
  link->ipv4 = d.ipv4;
  link->port = peer->port;
  link->key = peer->key;
  link->key_index = peer->key_index;
  link->created = link->activity = link->last_sent = m_now;
  ByteString answer = identity_proof(peer->identity);
  core::put_le16(answer, m_settings.build_number);
  const ByteString sealed = obscure_link_payload(link->key, link->key_index, answer);
  // link_frame cannot build this one: it adds 100 to the number, and 1 would become 101, which
  // handle_router_frame takes for a bundle.
  ByteString frame;
  core::put_le16(frame, static_cast<std::uint16_t>(sealed.size()));
  frame.push_back(static_cast<char>(link_answer));
  link->queue.push_back(frame + sealed);
  // Must follow the reply: the dialling side drops the handshake when the first frame back has an
  // id other than 1.
  link->queue.push_back(link_frame(link_build, build_message(m_settings.build_number)));
  m_links.links.push_back(std::move(link));
}

// --- service ---

void trouter::service_links() {
  std::size_t index = 0;
  for (auto it = m_links.links.begin(); it != m_links.links.end();) {
    if (index >= 5 && (index - 5) % 10 == 0) pause();
    ++index;
    thub& link = **it;
    // The handlers only mark a link closed and leave the erase to this loop, so their reference
    // stays valid until they return. The release starts the candidate's 10 minute wait from now.
    if (link.state == thub::closed) {
      m_links.candidates.release(link.ipv4, link.port, m_now);
      it = m_links.links.erase(it);
      continue;
    }
    if (link.state == thub::closing) {
      flush_link(link);
      if (m_now - link.closing_since >= RouterLinks::kClosingLife) link.state = thub::closed;
    } else if (link.queue.size() > RouterLinks::kMaxQueue) {
      RouterLinks::reject(link, close_queue_full, m_now);
    } else {
      flush_link(link);
      if (link.state == thub::handshaken || link.state == thub::ready) read_link(link);
    }
    ++it;
  }
  m_ready_links = m_links.ready_count();
}

void trouter::flush_link(thub& link) {
  if (!link.socket.is_open()) return;
  // last_sent moves only when a whole frame has gone, so this means 45 s without one while over
  // 100 wait. After reject the loop below goes on and can send the close frame in the same call.
  if (link.state != thub::closing && link.queue.size() > 100 && m_now - link.last_sent > RouterLinks::kStall) {
    RouterLinks::reject(link, close_stalled, m_now);
  }
  for (int sent = 0; sent < 11;) {
    if (link.outbox.empty()) {
      if (link.queue.empty()) return;
      link.outbox = std::move(link.queue.front());
      link.queue.pop_front();
      if (link.outbox.empty()) continue;
    }
    auto n = link.socket.send(link.outbox);
    if (!n) {
      link.state = thub::closed;
      return;
    }
    link.outbox.erase(0, *n);
    if (!link.outbox.empty()) return;  // would block
    link.activity = link.last_sent = m_now;
    ++sent;
  }
}

void trouter::read_link(thub& link) {
  if (!link.socket.is_open()) return;
  // As large as kMaxLinkBody: the length test below keeps each body receive within it, so raising
  // that limit needs a larger buffer here too.
  char chunk[1024];
  for (int frames = 0; frames < 10;) {
    // Head and body stay in the link between calls, so a frame may arrive in pieces over several
    // passes; no receive asks for bytes past the current frame.
    if (link.head.size() < 3) {
      auto got = link.socket.receive(std::span<char>(chunk, 3 - link.head.size()));
      if (!got) {
        link.state = thub::closed;
        return;
      }
      if (*got == 0) return;
      link.head.append(chunk, *got);
      link.activity = m_now;
      if (link.head.size() < 3) return;
      if (core::le16_at(link.head, 0) > kMaxLinkBody) {
        RouterLinks::reject(link, close_long_body, m_now);
        return;
      }
    }
    const std::size_t length = core::le16_at(link.head, 0);
    if (link.body.size() < length) {
      auto got = link.socket.receive(std::span<char>(chunk, length - link.body.size()));
      if (!got) {
        link.state = thub::closed;
        return;
      }
      if (*got == 0) return;
      link.body.append(chunk, *got);
      link.activity = m_now;
      if (link.body.size() < length) return;
    }
    const auto id = static_cast<std::uint8_t>(link.head[2]);
    ByteString payload = std::move(link.body);
    // Reset before the handler runs, so the next read begins at a new head whatever the handler
    // does; a moved-from string has no certain content.
    link.body.clear();
    link.head.clear();
    ++frames;
    handle_router_frame(link, id, payload, 0);
    if (link.state != thub::handshaken && link.state != thub::ready) return;
  }
}

// --- messages ---

void trouter::handle_router_frame(thub& link, std::uint8_t id, const ByteString& payload, int depth) {
  try {
    // Must come first, since 101 would otherwise pass as plain message 1. For the rest, 145 is
    // message 45 in the clear and 45 is the same message obscured under our key.
    if (id == kLinkBundle) {
      handle_bundle(link, payload, depth);
    } else if (id < 100) {
      handle_router_message(link, id, reveal_link_payload(m_router_key, m_key_index, payload));
    } else {
      handle_router_message(link, static_cast<std::uint8_t>(id - 100), payload);
    }
  } catch (...) {
    // The link stays as it was.
    static core::FailureSite site("overlay router: link message");
    site.drop();
  }
}

void trouter::handle_bundle(thub& link, const ByteString& payload, int depth) {
  // A bundle off the wire has depth 0 and one inside it depth 1. A third level has depth 2, is not
  // unpacked and closes the link with code 5, as an unreadable bundle does.
  auto frames = depth < kMaxBundleDepth ? read_bundle(payload) : std::nullopt;
  if (!frames) {
    RouterLinks::reject(link, close_bad_bundle, m_now);
    return;
  }
  std::size_t n = 0;
  for (const InnerFrame& f : *frames) {
    if (f.payload.size() > kMaxLinkBody) {
      RouterLinks::reject(link, close_long_body, m_now);
      return;
    }
    handle_router_frame(link, f.id, f.payload, depth + 1);
    // Stops because handle_build does not test for a closing link: a build message later in the
    // bundle would set a rejected link back to ready.
    if (link.state == thub::closed || link.state == thub::closing) return;
    if (++n % 3 == 0) pause();
  }
}

void trouter::handle_router_message(thub& link, std::uint8_t number, const ByteString& p) {
  switch (number) {
    case link_stats:
      handle_router_nodes(link, p);
      break;
    case link_match:
      relay_search_result(link, p);
      break;
    case link_search:
      answer_router_search(link, p);
      break;
    case link_close:
      link.state = thub::closed;
      break;
    case link_build:
      handle_build(link, p);
      break;
    case link_source_query:
      answer_source_query(link, p);
      break;
    case link_source:
      relay_source_result(link, p);
      break;
    default:
      break;
  }
}

void trouter::handle_router_nodes(thub& link, const ByteString& p) {
  // Records start at byte 11, behind the leaf count 2, eight zero bytes and the link count 1, so a
  // message of 11 bytes is accepted and simply has no records.
  if (p.size() <= 10 || link.state != thub::ready) return;
  link.leaf_count = core::le16_at(p, 0);
  for (const RouterRecord& r : read_router_records(p, 11, 2)) add_candidate(r);
}

void trouter::handle_build(thub& link, const ByteString& p) {
  if (link.state == thub::ready) return;
  if (p.size() <= 4) {
    RouterLinks::reject(link, close_short_build, m_now);
    return;
  }
  // The build sits behind two other bytes: 00 00 AF 0B 00 gives hex 0BAF, 2991, the lowest
  // accepted.
  link.build = core::le16_at(p, 2);
  if (link.build < kMinPeerBuild) {
    RouterLinks::reject(link, close_old_build, m_now);
    return;
  }
  link.state = thub::ready;
  m_links.candidates.count_success(link.ipv4, link.port);
  const RouterRecord record{link.ipv4, link.port};
  if (std::find(m_candidates.begin(), m_candidates.end(), record) == m_candidates.end())
    m_candidates.push_back(record);
}

void trouter::answer_router_search(thub& link, const ByteString& p) {
  if (p.size() < 10 || p.size() > 255 || link.state != thub::ready ||
      link.queue.size() >= RouterLinks::kSearchAnswerQueue)
    return;
  std::size_t limit = 0;
  if (!m_search.load_router_query(p, limit) || !m_search.pick_rarest()) return;
  // The query has the search id first and the origin slot second; relay_search_result on the other
  // side reads the slot at 0 and the id at 2, so the two are swapped.
  const ByteString head = p.substr(2, 2) + p.substr(0, 2);  // origin slot, search id
  m_search.walk(
      limit, 0, true,
      [&](const RouterShare& s) {
        const auto* owner = reinterpret_cast<const tlocal*>(s.owner);
        const ByteString body = head + owner->result_record + s.published;
        // A body over 1024 bytes would make the peer close the whole link, so such a match is left
        // out.
        if (body.size() <= kMaxLinkBody) link.queue.push_back(link_frame(link_match, body));
      },
      [&] { pause(); });
}

void trouter::relay_search_result(thub& link, const ByteString& p) {
  if (p.size() < 30 || p.size() > 700 || link.state != thub::ready) return;
  const std::uint16_t slot = core::le16_at(p, 0);
  // The slot number comes from the peer, so its range and the presence of a leaf behind it are
  // checked before use.
  if (slot >= kSlots || !m_slots[slot]) return;
  tlocal& leaf = *m_slots[slot];
  const std::uint16_t id = core::le16_at(p, 2);
  if (!leaf.searches.count_result(id, &link)) return;
  pause();
  // First byte 0 goes with a search match and is followed by the search id; relay_source_result
  // sends 1 and no id under the same message number. The address is that of the router the match
  // came from.
  ByteString out(1, '\0');
  core::put_le16(out, id);
  core::put_le32(out, link.ipv4);
  core::put_le16(out, link.port);
  send_to_leaf(leaf, msg_search_reply, out + p.substr(4));
}

void trouter::answer_source_query(thub& link, const ByteString& p) {
  if (p.size() <= 22 || link.state != thub::ready || link.queue.size() >= RouterLinks::kSourceAnswerQueue ||
      p[22] == 1)
    return;
  const HashEntry* entry = m_shares.find_hash(std::string_view(p).substr(2, 20));
  if (!entry) return;
  std::size_t n = 0;
  for (const RouterShare* s : entry->shares) {
    const auto* owner = reinterpret_cast<const tlocal*>(s->owner);
    link.queue.push_back(link_frame(link_source, p.substr(0, 2) + owner->address_record + entry->hash));
    if (++n >= kLocalSourceAnswers) break;
  }
}

void trouter::relay_source_result(thub& link, const ByteString& p) {
  if (p.size() <= 30 || link.state != thub::ready) return;
  const std::uint16_t slot = core::le16_at(p, 0);
  if (slot >= kSlots || !m_slots[slot]) return;
  ByteString out(1, '\1');
  core::put_le32(out, link.ipv4);
  core::put_le16(out, link.port);
  send_to_leaf(*m_slots[slot], msg_search_reply, out + p.substr(2));
}

void trouter::broadcast_stats() {
  std::vector<RouterRecord> records(m_candidates.begin(),
                                    m_candidates.begin() + std::min<std::size_t>(4, m_candidates.size()));
  m_links.broadcast(link_stats, stats_message(static_cast<std::uint16_t>(leaf_count()), m_links.links.size(), records),
                    SIZE_MAX);
}

void trouter::check_links() {
  for (auto& l : m_links.links) {
    // Skipped because a second reject would restart closing_since and keep the link beyond its 10
    // s.
    if (l->state == thub::closing || l->state == thub::closed) continue;
    // A link that is not ready is judged by its age, so traffic does not save it from the 30 s
    // limit. A ready one is judged by activity, which both sending and receiving renew.
    if (l->state != thub::ready && m_now - l->created > RouterLinks::kNotReady)
      RouterLinks::reject(*l, close_not_ready, m_now);
    else if (m_now - l->activity > RouterLinks::kIdle)
      RouterLinks::reject(*l, close_idle, m_now);
  }
  m_links.candidates.prune();
}

}  // namespace nelvo::overlay
