/*
 * Runs the router end of the overlay as a single loop on one thread: it takes TCP connections,
 * finds out at the front door what each one is, and serves those that become leaves. One pass
 * reads the clock once into m_now, then does accepts, doors, UDP, links, leaves and tunnels, with
 * slower jobs hung on timers. A door's socket, keys and token move into a leaf once its login head
 * has arrived. Answers to leaves are queued and go out when that leaf is next serviced. Leaves are
 * removed by setting a drop flag, because slots, firewall tests and shares refer to them by
 * address.
 */
#include "overlay/router.h"

#include <sys/random.h>

#include <algorithm>
#include <random>
#include <thread>

#include "core/bytes.h"
#include "core/clock.h"
#include "core/failure.h"
#include "core/url.h"
#include "crypto/crypto.h"
#include "crypto/random.h"
#include "overlay/nodes.h"
#include "overlay/router_push.h"
#include "overlay/router_wire.h"
#include "platform/signature.h"

namespace nelvo::overlay {

namespace {

// Milliseconds between two attempts to find a free port, shared by all routers in the process.
std::atomic<std::uint32_t> g_port_retry_wait{50};

// Units of work the router drops and goes on without; each leaves a trace.
core::FailureSite g_setup_failed("overlay router: setup");
core::FailureSite g_turn_failed("overlay router: turn");
core::FailureSite g_minute_failed("overlay router: minute tasks");
core::FailureSite g_door_failed("overlay router: front door");
core::FailureSite g_leaf_read_failed("overlay router: leaf read");
core::FailureSite g_bundle_failed("overlay router: leaf bundle");
core::FailureSite g_leaf_message_failed("overlay router: leaf message");

// Gives 0 to n - 1, and 0 when the generator fails. Callers that need a nonzero value add an
// offset, as new_identity does.
int random_below(int n) { return crypto::random_between(0, n - 1).value_or(0); }

ByteString random_bytes(std::size_t n) {
  ByteString out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    // getrandom may hand over fewer bytes than asked, so the loop continues from where the last
    // call stopped.
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  return out;
}

// The length is given because the text holds NUL bytes; without it the string would end after the
// first byte. It is the whole login answer and also the start of the keepalive answer.
const ByteString kAccepted{"\2\0\0\0\2\0\0\0\2\0\0\0", 12};

// rebuild_records joins nick and client text with '@' and ends them with a NUL, so a nick holding
// either would shift the fields behind it.
ByteString without_at_and_nul(ByteString s) {
  std::erase_if(s, [](char c) { return c == '@' || c == '\0'; });
  return s;
}

}  // namespace

void trouter::set_port_retry_wait(std::uint32_t ms) { g_port_retry_wait = ms; }

trouter::trouter(RouterSettings settings)
    : m_settings(std::move(settings)), m_store(m_settings.store_folder, m_settings.limits), m_message(131072) {}

trouter::~trouter() {
  Terminate();
  // The thread works on the members freed here, so it must have ended first. After a normal run
  // Execute has already torn down and cleared m_set_up; the check below covers a router that was
  // set up but not torn down by the thread.
  if (Started()) WaitFor();
  if (m_set_up) teardown();
}

// Ticks are cut to 32 bits and wrap. Ages are therefore taken as unsigned differences, which stay
// right across the wrap: from 0xFFFFFF00 to 0xF4 is 500 ms.
std::uint32_t trouter::now() const { return static_cast<std::uint32_t>(core::ticks()); }

void trouter::log(const ByteString& line) const {
  if (m_settings.log) m_settings.log(line);
}

void trouter::pause() {
  // Yields the processor inside long loops; on a driven clock a test stands
  // for the scheduler and nothing waits. The drawn length is a share of the
  // processor given away: a thread that has not yet worked that long since
  // it last rested (the pass's own sleep, or an earlier pause) owes nothing
  // and only yields, so a short pass is not held up by a wait per item,
  // while a long walk still rests for the drawn length every time it has
  // worked that long.
  if (core::clock().is_manual()) return;
  const std::uint32_t t = now();
  // The clock serves as the dice, giving 0 to 199. Above 150 the call returns at once; 0 to 9
  // draws 25 ms, 10 to 39 draws 10 ms, 40 to 79 draws 3 ms, and 80 to 150 just yields. At t = 1050
  // the xor gives 1064, a is 64, and the rest is 3 ms.
  const std::uint32_t a = (t ^ 50u) % 200u;
  if (a > 150) return;
  const std::uint32_t ms = a <= 9 ? 25 : a < 40 ? 10 : a >= 80 ? 0 : 3;
  if (ms == 0 || t - m_rested_at < ms) {
    std::this_thread::yield();
    return;
  }
  core::sleep_ms(ms);
  m_rested_at = now();
}

// --- thread ---

void trouter::Execute() {
  // Waits in slices of 100 ms so that a stop request is noticed during the start delay. The delay
  // rounds up to whole slices: 250 ms becomes three sleeps.
  for (std::uint32_t waited = 0; waited < m_settings.start_wait_ms && !Terminated(); waited += 100)
    core::sleep_ms(100);
  if (Terminated() || !setup()) return;
  while (!Terminated()) {
    try {
      g_turn_failed.pass();
      turn();
    } catch (...) {
      // An exception costs the rest of this pass and the loop goes on, except when memory has run
      // out: then the thread leaves the loop and tears down.
      if (g_turn_failed.note() == core::Failure::OutOfMemory) break;
      m_now = 0;
    }
    rest_between_passes();
    // pause() measures the work done since this moment, so the rest between passes counts as a
    // rest for it too.
    m_rested_at = now();
  }
  teardown();
}

void trouter::rest_between_passes() {
  // A pass rests 15 ms, cut short when a leaf has bytes to read or room
  // for its queued frames: a text between two leaves then waits for no
  // rest, and a busy leaf gets a pass per frame instead of one each 15 ms.
  // Every pass still does its bounded work. The front door, the UDP port,
  // links and tunnels keep their pace of a pass each 15 ms when no leaf
  // speaks (6 accepts, one datagram a pass).
  if (core::clock().is_manual()) {
    core::sleep_ms(15);
    return;
  }
  std::vector<platform::PollItem> items;
  items.reserve(m_leaves.size());
  for (const auto& l : m_leaves) {
    if (l->drop) return;  // taken out at the next pass at once
    // Room to write is asked for only when frames are queued. A socket with an empty send buffer
    // is nearly always writable, and asking without need would end the wait at once and make the
    // loop spin.
    items.push_back({l->socket.fd(), true, !l->queue.empty(), false});
  }
  if (items.empty() || !platform::wait_ready(items, 15)) core::sleep_ms(15);
}

// Opens the store before the listener, so no connection is taken that could not be served.
// m_set_up is set last and tells the destructor that there is something to tear down.
bool trouter::setup() {
  try {
    if (!m_store.open()) return false;
    if (!open_listener()) return false;
    m_tunnels.clear();
    m_leaves.clear();
    m_doors.clear();
    m_slots.fill(nullptr);
    new_identity();
    // The block is 6 to 22 bytes long. It is sent to each seeded connection until the next setup,
    // and the key derived from it starts the outgoing stream of that connection.
    m_seed_block = random_bytes(static_cast<std::size_t>(random_below(17) + 6));
    m_seed_key = seed_key(m_seed_block);
    // All timers start at the present, so the first 500 ms, 5 s and one minute jobs come a full
    // interval after setup.
    m_now = m_last_500 = m_last_5000 = m_last_minute = now();
    build_door_reply();
    m_set_up = true;
    return true;
  } catch (...) {
    g_setup_failed.note();
    return false;
  }
}

void trouter::teardown() {
  m_listener.close();
  m_udp.close();
  // Runs while the whole list still exists, because clear_leaf walks the other leaves. Shares are
  // filed under the leaf's address, so they must be released before the leaf itself is freed.
  for (auto& l : m_leaves) {
    clear_leaf(*l);
    m_shares.clear_owner(reinterpret_cast<std::uintptr_t>(l.get()), true);
  }
  m_tunnels.clear();  // at shutdown tunnels only leave their leaves
  m_leaves.clear();
  m_doors.clear();
  m_firewall_tests.clear();
  m_links.links.clear();
  for (auto& c : m_links.candidates.list()) c->socket.close();
  // The slots hold plain pointers to the leaves freed above and must not outlive them.
  m_slots.fill(nullptr);
  m_set_up = false;
}

// Finds one port number that is free for both TCP and UDP, since both are served under the same
// number. If the UDP bind fails, the TCP listener of that attempt is given up and another port is
// tried. The port is published only after both are bound.
bool trouter::open_listener() {
  std::uint16_t port = m_settings.free_port ? m_settings.free_port() : 0;
  // A port below 5000 is replaced by a random one from 5010 to 65009, which still fits 16 bits.
  if (port < 5000) port = static_cast<std::uint16_t>(random_below(60000) + 5010);
  for (int attempt = 0; attempt < 1000 && !Terminated(); ++attempt) {
    // The door takes 6 connections a pass; the backlog holds the rest of a
    // burst (hundreds of leaves after a restart) instead of losing them.
    auto l = platform::TcpSocket::listen({m_settings.bind_address, port}, 1024);
    if (l) {
      auto u = platform::UdpSocket::bind({m_settings.bind_address, port});
      if (u) {
        m_listener = std::move(*l);
        m_udp = std::move(*u);
        m_port = port;
        if (m_settings.publish_port) m_settings.publish_port(port);
        return true;
      }
    }
    core::sleep_ms(g_port_retry_wait);
    port = static_cast<std::uint16_t>(random_below(60000) + 5010);
  }
  return false;
}

// Draws the key (1 to 65534) and its index (1 to 254) once per setup. They stay fixed while the
// rest of the identity is renewed, because the payloads of connected obscured leaves are coded
// with them; a change would make those leaves unreadable.
void trouter::new_identity() {
  m_router_key = static_cast<std::uint16_t>(random_below(65534) + 1);
  m_key_index = static_cast<std::uint8_t>(random_below(254) + 1);
  renew_identity();
}

// Runs at setup and then about once a minute. A door copies the challenge into its token when it
// answers, so a leaf that connected before a renewal is still checked against the value it was
// sent.
void trouter::renew_identity() {
  const auto t = now();
  m_challenge.clear();
  for (int i = 0; i < 16; ++i) m_challenge.push_back(static_cast<char>((random_below(256) + t) % 256));
  m_identity = random_bytes(128);
  m_proof = identity_proof(m_identity);
}

ByteString trouter::door_reply_payload(std::uint16_t leaf_count, const ByteString& token16, std::uint16_t key,
                                       std::uint8_t key_index, const std::vector<RouterRecord>& records) {
  ByteString clear = door_reply_clear(leaf_count, token16, key, key_index, records);
  // The 3 stands for the frame head. A payload of 141 bytes makes a frame of 144 and passes
  // unchanged; from 142 on it is set to the fixed maximum.
  if (clear.size() + 3 > 144) clear.resize(kDoorReplyMaxPayload);
  return clear;
}

void trouter::build_door_reply() {
  // Router-to-router links bring the candidates; without them the reply
  // carries no records. Rebuilt per connection from these parts.
}

// Builds the router's answer to an opener with at most 20 candidate records. The key is passed by
// reference because the rolling scramble works on a running key: the door's key later goes to the
// leaf, whose frames must continue the same stream.
ByteString trouter::door_frame(std::uint8_t id, bool rolling, std::uint16_t& key) const {
  std::vector<RouterRecord> records = m_candidates;
  if (records.size() > 20) records.resize(20);
  const ByteString clear =
      door_reply_payload(static_cast<std::uint16_t>(leaf_count()), m_challenge, m_router_key, m_key_index, records);
  ByteString frame = frame_message(id, crypto::tcrypto::scramble_f(clear, m_port.load()));
  if (rolling) rolling_scramble(frame, key);
  return frame;
}

// --- one pass ---

void trouter::turn() {
  // The time is fixed for the whole pass, so all age checks in it agree, and ticks stored during
  // the pass are not later than m_now.
  m_now = now();
  ++m_passes;
  accept_connections();
  serve_front_door();
  serve_udp();
  // The stop request is looked at again between the larger steps so that a shutdown need not wait
  // for a full pass.
  if (Terminated()) return;
  service_links();
  if (Terminated()) return;
  service_leaves();
  if (Terminated()) return;
  relay_tunnels();
  if (m_now - m_last_500 >= 500) {
    m_last_500 = m_now;
    every_500ms();
  }
}

void trouter::every_500ms() {
  pause();
  connect_links();
  if (m_now - m_last_5000 >= 5000) {
    m_last_5000 = m_now;
    pause();
  }
  // A named uid that was not proven in time is not taken any more: the leaf
  // stays, as anonymous.
  for (auto& l : m_leaves)
    if (!l->claimed.empty() && m_now - l->login_tick > kProofWait) l->claimed.clear();
  // Forgets tests whose tester did not answer in time; a verdict that comes later finds no entry
  // and is ignored.
  std::erase_if(m_firewall_tests, [&](const FirewallTest& t) { return m_now - t.started > kFirewallTestLife; });
  // Nested in the 500 ms job, so the minute tasks can start up to about half a second late, or
  // more after a long pass.
  if (!Terminated() && m_now - m_last_minute >= 60000) {
    m_last_minute = m_now;
    every_minute();
  }
}

void trouter::every_minute() {
  // A failure here is contained so that the identity below is still renewed.
  try {
    g_minute_failed.pass();
    expire_leaves();
    broadcast_stats();
    check_links();
  } catch (...) {
    g_minute_failed.drop();
  }
  pause();
  renew_identity();
  build_door_reply();
  pause();
}

// --- front door ---

std::size_t trouter::count_from_address(std::uint32_t ipv4) const {
  std::size_t n = 0;
  for (const auto& d : m_doors) n += d->ipv4 == ipv4;
  for (const auto& l : m_leaves) n += l->ipv4 == ipv4;
  return n;
}

void trouter::accept_connections() {
  for (std::size_t accepted = 0; accepted < kAcceptsPerPass; ++accepted) {
    platform::Endpoint peer;
    auto a = m_listener.accept(&peer);
    // Ends the round both when accept fails and when no connection is waiting.
    if (!a || !*a) return;
    platform::TcpSocket s = std::move(**a);
    const std::uint32_t ipv4 = peer.address.to_memory();
    // A full router or a blocked address ends accepting for this pass, while an address over its
    // own limit, on the next line, just loses this connection and the loop goes on.
    if (m_doors.size() + m_leaves.size() >= m_max_door || is_blocked_address(ipv4)) return;  // closed by s
    if (count_from_address(ipv4) >= kPerAddress) continue;
    auto d = std::make_unique<tdoor>();
    d->socket = std::move(s);
    d->tick = m_now;
    d->ipv4 = ipv4;
    d->port = peer.port;
    m_doors.push_back(std::move(d));
  }
}

void trouter::serve_front_door() {
  for (std::size_t i = 0; i < m_doors.size();) {
    // Starts as true so that a step that throws removes its door instead of being tried again in
    // the same broken state.
    bool done = true;
    try {
      g_door_failed.pass();
      // The age counts from the last progress, not from the accept, as door_step sets tick anew
      // when bytes arrive or an answer has gone out.
      done = m_now - m_doors[i]->tick > kDoorStall || door_step(*m_doors[i]);
    } catch (...) {
      g_door_failed.drop();
    }
    if (done)
      m_doors.erase(m_doors.begin() + static_cast<std::ptrdiff_t>(i));
    else
      ++i;
  }
}

// Advances one connection through the front door states. True means the door is finished and gets
// erased, which closes the socket unless a tunnel or leaf took it over; false means try again next
// pass. Where the next state can act at once the function calls itself instead of waiting for
// another pass.
bool trouter::door_step(tdoor& d) {
  // Pending output goes first, and no state runs until all of it is sent. States can therefore
  // fill outbox and set the next state together without the reply being overtaken.
  if (!d.outbox.empty()) {
    auto sent = d.socket.send(d.outbox);
    if (!sent) return true;
    d.outbox.erase(0, *sent);
    if (!d.outbox.empty()) return false;
    d.tick = m_now;
  }
  char buf[kDoorFirstRead];
  switch (d.state) {
    case DoorState::first_read: {
      auto got = d.socket.receive(buf);
      // A receive without a value means the connection is gone or failed; a value of 0 means that
      // nothing has arrived yet. The same reading holds wherever this file receives from a stream.
      if (!got) return true;
      if (*got == 0) return false;
      if (*got < 3) return true;
      d.tick = m_now;
      const FirstBytes first = read_first_bytes(std::string_view(buf, *got));
      // A seeded connection opens with a block of bytes instead of a frame. The incoming key is
      // derived from exactly the bytes of this read, just as the router's outgoing key is derived
      // from its own block.
      if (first.kind == FirstBytes::seed) {
        d.seed = true;
        d.rolling = first.rolling;
        d.in_key = seed_key(std::string_view(buf, *got));
        d.state = DoorState::send_seed;
        return door_step(d);
      }
      if (first.kind == FirstBytes::frame && first.id == kRouterOpenerId) {
        // A router that is already linked from this address gets a refusal; otherwise the link
        // handshake goes on in door_link_step.
        if (m_links.is_linked(d.ipv4)) {
          d.reply = ByteString("\1\0\0\0", 4);
          d.state = DoorState::send_refusal;
        } else {
          d.state = DoorState::link_challenge;
        }
        return door_step(d);
      }
      if (first.kind == FirstBytes::frame && first.id == door_tunnel) {
        if (open_tunnel(d, first.payload)) return true;  // the socket went with the tunnel
        d.reply = ByteString("\6\0\0\0", 4);
        d.state = DoorState::send_refusal;
        return door_step(d);
      }
      if (first.kind == FirstBytes::frame && is_door_push(first.id)) {
        if (!relay_push(d, first.id, first.payload)) return true;
        // Despite its name, this state just sends d.reply and then waits to close, so it also ends
        // a push that was accepted.
        d.state = DoorState::send_refusal;
        return door_step(d);
      }
      // What remains must be a leaf's hello; anything else closes the connection.
      if (first.kind != FirstBytes::frame || first.id != msg_hello) return true;
      switch (read_leaf_opener(first.payload)) {
        case OpenerVerdict::refuse:
          d.reply = ByteString("\1\0\0\0", 4);
          d.state = DoorState::send_refusal;
          return door_step(d);
        case OpenerVerdict::plain:
          d.state = DoorState::reply_plain;
          return door_step(d);
        case OpenerVerdict::obscured:
          d.state = DoorState::reply_obscured;
          return door_step(d);
      }
      return true;
    }
    case DoorState::send_seed:
      // The outgoing key is set before anything is scrambled with it. The block itself goes out as
      // it is on the next pass, and the opener is read after that.
      d.out_key = m_seed_key;
      d.outbox = m_seed_block;
      d.state = DoorState::read_rolling_opener;
      return false;
    case DoorState::read_rolling_opener: {
      auto got = d.socket.receive(buf);
      if (!got) return true;
      if (*got == 0) return false;
      if (*got < 3) return true;
      ByteString bytes(buf, *got);
      // Moves in_key on by these bytes. Every byte of a seeded stream must go through the key once
      // and in order, or all that follows is garbled.
      rolling_unscramble(bytes, d.in_key);
      const FirstBytes first = read_first_bytes(bytes);
      if (first.kind != FirstBytes::frame || first.id != msg_hello) return true;
      d.tick = m_now;
      // The rolling stream already covers the frames, so this leaf is treated as plain and its
      // payloads are not obscured a second time.
      d.state = DoorState::reply_plain;
      return door_step(d);
    }
    case DoorState::reply_obscured:
    case DoorState::reply_plain: {
      // Counts logged-in leaves, so connections still at the door or before their login do not
      // make the router busy.
      const bool busy = leaf_count() >= m_busy_leaves;
      const bool plain = d.state == DoorState::reply_plain;
      const std::uint8_t id = busy ? msg_door_busy : plain ? msg_door_plain : msg_door_obscured;
      // Keeps the challenge this peer is being sent; set_uid later checks the signature against
      // this copy.
      d.token = m_challenge;
      d.outbox = door_frame(id, d.rolling, d.out_key);
      if (busy)
        d.state = DoorState::wait_close;
      else
        d.state = d.state == DoorState::reply_obscured ? DoorState::leaf_head_obscured : DoorState::leaf_head_plain;
      return door_step(d);
    }
    case DoorState::leaf_head_obscured:
    case DoorState::leaf_head_plain: {
      // Reads no further than the three bytes of the frame head. The body stays in the socket for
      // read_leaf, which continues at exactly that point.
      const std::size_t want = 3 - d.head.size();
      auto got = d.socket.receive(std::span<char>(buf, want));
      if (!got) return true;
      if (*got == 0) return false;
      d.head.append(buf, *got);
      d.tick = m_now;
      if (d.head.size() < 3) return false;
      if (d.seed) {
        rolling_unscramble(d.head, d.in_key);
        // The first frame of a seeded leaf is taken as a login whatever its id byte says, and with
        // the high length byte at zero its body is at most 255 bytes long.
        d.head[1] = 0;
        d.head[2] = static_cast<char>(msg_login);
      } else if (d.head[2] != static_cast<char>(msg_login)) {
        return true;
      }
      auto leaf = std::make_unique<tlocal>();
      // From here the leaf owns the connection, so erasing the door does not end it. Keys and
      // token move along because the stream and the later uid proof continue from them.
      leaf->socket = std::move(d.socket);
      leaf->ipv4 = d.ipv4;
      leaf->tcp_port = d.port;
      leaf->plain = d.state == DoorState::leaf_head_plain;
      leaf->seed = d.seed;
      leaf->rolling = d.rolling;
      leaf->in_key = d.in_key;
      leaf->out_key = d.out_key;
      std::copy(d.head.begin(), d.head.end(), leaf->head.begin());
      // Marks the head as already read and in clear, so read_leaf goes straight to the body of the
      // login.
      leaf->head_count = 3;
      leaf->token = d.token;
      // The address and port the peer reached are part of the data signed in a uid proof; set_uid
      // needs them exactly as they are on this socket.
      if (auto local = leaf->socket.local_endpoint()) {
        leaf->router_ipv4 = local->address.to_memory();
        leaf->router_port = local->port;
      }
      leaf->last_keepalive = m_now;
      m_leaves.push_back(std::move(leaf));
      return true;
    }
    case DoorState::link_challenge:
    case DoorState::link_answer_head:
    case DoorState::link_answer_body:
      return door_link_step(d, buf);
    case DoorState::send_refusal:
      d.outbox = d.reply;
      d.state = DoorState::wait_close;
      return door_step(d);
    case DoorState::wait_close: {
      // The router does not close right after its reply. The door ends when the peer closes, sends
      // a byte, or stays silent past kDoorStall.
      auto got = d.socket.receive(std::span<char>(buf, 1));
      return !got || *got > 0;
    }
  }
  return true;
}

// --- UDP ---

void trouter::serve_udp() {
  if (!m_udp.is_open()) return;
  char buf[kUdpMax];
  platform::Endpoint from;
  auto got = m_udp.receive_from(buf, &from);
  if (!got || !*got) return;
  const std::uint32_t sender = from.address.to_memory();
  if (is_blocked_address(sender) || is_private_address(sender)) return;
  const std::string_view d(buf, **got);
  const UdpDatagram kind = read_udp_datagram(d);
  ByteString answer;
  switch (kind.kind) {
    case UdpDatagram::echo:
      answer.push_back(router_udp_byte(RouterUdp::echo_answer));
      // Tells the sender the port its datagram came from as the router sees it, which behind an
      // address translator can differ from its local port.
      core::put_le16(answer, from.port);
      break;
    case UdpDatagram::keepalive: {
      // The slot comes from the network, so it is checked against the table before use; the
      // address check below keeps one sender from setting another leaf's UDP port.
      if (kind.slot >= kSlots) return;
      tlocal* l = m_slots[kind.slot];
      if (!l || l->ipv4 != sender) return;
      l->udp_port = from.port;
      answer.push_back(router_udp_byte(RouterUdp::keepalive_answer));
      core::put_le16(answer, from.port);
      break;
    }
    case UdpDatagram::relay: {
      // The answer is the request with its first byte replaced by the outcome. For a delivered
      // relay, bytes 1 to 4 then carry the target's UDP port and two zeros.
      answer = ByteString(d);
      tlocal* l = leaf_by_address(kind.target_ipv4);
      if (!l) {
        answer[0] = router_udp_byte(RouterUdp::relay_no_leaf);
      } else if (l->udp_port == 0) {
        answer[0] = router_udp_byte(RouterUdp::relay_no_port);
      } else {
        answer[0] = router_udp_byte(RouterUdp::relay_done);
        core::set_le<std::uint16_t>(answer, 1, l->udp_port);
        answer[3] = 0;
        answer[4] = 0;
        ByteString relay(1, router_udp_byte(RouterUdp::ping_request));
        core::put_le32(relay, sender);
        core::put_le16(relay, from.port);
        // The leaf receives the type byte, the sender's address and port, and the request from
        // byte 5 on: a 12-byte request arrives as 1 + 4 + 2 + 7 = 14 bytes. The request must have
        // at least 5 bytes, or substr throws.
        relay += d.substr(5);
        (void)m_udp.send_to({platform::Ipv4::from_memory(l->ipv4), l->udp_port}, relay);
      }
      break;
    }
    case UdpDatagram::ignore:
      return;
  }
  (void)m_udp.send_to(from, answer);
}

// --- leaves ---

std::size_t trouter::leaf_count() const {
  std::size_t n = 0;
  for (const auto& l : m_leaves) n += l->logged_in;
  return n;
}

// The pointers stay owned by the router and are good only until a pass removes the leaf.
std::vector<const tlocal*> trouter::leaves() const {
  std::vector<const tlocal*> out;
  for (const auto& l : m_leaves) out.push_back(l.get());
  return out;
}

// At most one leaf can match, because handle_login marks the other connections from the same
// address for dropping.
tlocal* trouter::leaf_by_address(std::uint32_t ipv4) {
  for (auto& l : m_leaves)
    if (l->ipv4 == ipv4 && l->logged_in && !l->drop) return l.get();
  return nullptr;
}

// Takes the lowest free slot. When the table is full, leaf.slot is left as it was and the leaf
// carries on without an entry, which is why service_leaves compares the pointer before it frees a
// slot.
void trouter::assign_leaf_slot(tlocal& leaf) {
  for (std::size_t i = 0; i < kSlots; ++i)
    if (!m_slots[i]) {
      m_slots[i] = &leaf;
      leaf.slot = static_cast<std::uint16_t>(i);
      return;
    }
}

void trouter::service_leaves() {
  std::size_t index = 0;
  for (auto it = m_leaves.begin(); it != m_leaves.end();) {
    // Rests at the 11th leaf and then at every 20th after it (index 10, 30, 50).
    if (index >= 10 && (index - 10) % 20 == 0) pause();
    ++index;
    tlocal& l = **it;
    // The one place in a running router where leaves are erased. Other code sets the flag, as it
    // may be walking the list or holding a reference at that moment. drop_leaf must come before
    // the erase, since it looks for entries that hold this leaf's address.
    if (l.drop) {
      if (l.slot < kSlots && m_slots[l.slot] == &l) m_slots[l.slot] = nullptr;
      drop_leaf(l);
      it = m_leaves.erase(it);
      continue;
    }
    try {
      read_leaf(l);
    } catch (...) {
      g_leaf_read_failed.drop();
    }
    ++it;
  }
}

// Sends what is queued, then reads at most one frame, so a busy leaf cannot hold up the others.
// Head and body may arrive in pieces over several passes; head_count and body keep the place.
void trouter::read_leaf(tlocal& leaf) {
  if (!leaf.queue.empty()) flush_leaf(leaf);
  if (leaf.drop) return;
  if (leaf.head_count < 3) {
    auto got = leaf.socket.receive(std::span<char>(leaf.head.data() + leaf.head_count, 3 - leaf.head_count));
    if (!got) {
      leaf.drop = true;
      return;
    }
    if (*got == 0) return;
    leaf.head_count = static_cast<std::uint8_t>(leaf.head_count + *got);
    if (leaf.head_count < 3) return;
    // The head is unscrambled once it is complete, so a head with head_count 3 is in clear,
    // whether it was read here or at the door.
    if (leaf.seed) {
      ByteString h(leaf.head.data(), 3);
      rolling_unscramble(h, leaf.in_key);
      std::copy(h.begin(), h.end(), leaf.head.begin());
    }
  }
  const std::size_t length = core::le16_at(std::string_view(leaf.head.data(), 3), 0);
  if (leaf.body.size() < length) {
    // Asks for no more than the rest of this frame, so bytes of the next one stay in the socket.
    // The upper half of m_message is 65536 bytes, enough for the longest body of 65535. An empty
    // body skips this block and is handled at once.
    const std::size_t want = std::min(length - leaf.body.size(), m_message.size() / 2);
    auto got = leaf.socket.receive(std::span<char>(m_message.data() + m_message.size() / 2, want));
    if (!got) {
      leaf.drop = true;
      return;
    }
    ByteString piece(m_message.data() + m_message.size() / 2, *got);
    if (leaf.seed) rolling_unscramble(piece, leaf.in_key);
    leaf.body += piece;
    if (leaf.body.size() < length) return;
  }
  // The reading state is reset before the frame is handled, so a handler that throws still leaves
  // the leaf ready for its next frame.
  ByteString payload = std::move(leaf.body);
  const auto id = static_cast<std::uint8_t>(leaf.head[2]);
  leaf.body.clear();
  leaf.head_count = 0;
  pause();
  handle_leaf_frame(leaf, id, std::move(payload));
}

void trouter::handle_leaf_frame(tlocal& leaf, std::uint8_t id, ByteString payload) {
  // Bundles travel as they are, never obscured.
  if (id == msg_bundle) {
    if (leaf.logged_in) {
      try {
        g_bundle_failed.pass();
        publish_bundle(leaf, payload);
      } catch (...) {
        g_bundle_failed.drop();
      }
    }
    return;
  }
  // Plain and rolling leaves both have plain set; for the others the payload is decoded with the
  // router's fixed key.
  if (!leaf.plain) payload = reveal_payload({m_router_key, m_key_index, false, false}, payload);
  try {
    handle_leaf_message(leaf, id, payload);
  } catch (...) {
    g_leaf_message_failed.drop();
  }
}

void trouter::handle_leaf_message(tlocal& leaf, std::uint8_t id, const ByteString& payload) {
  if (id == msg_login) {
    handle_login(leaf, payload);
    return;
  }
  // Login is the one message taken before a leaf has logged in. Being logged in does not mean that
  // a uid is proven, so handlers that depend on identity check leaf.uid themselves.
  if (!leaf.logged_in) return;
  switch (id) {
    case msg_firewall_test:
      firewall_result(leaf, payload);
      break;
    case msg_keepalive:
      keepalive(leaf, payload);
      break;
    case msg_set_nick:
      set_nick(leaf, payload);
      break;
    case msg_profile_row:
      profile_row(leaf, payload);
      break;
    case msg_set_uid:
      set_uid(leaf, payload);
      break;
    case msg_contact_auth:
      contact_auth(leaf, payload);
      break;
    case msg_contact_remove:
      contact_remove(leaf, payload);
      break;
    case msg_text_to_uid:
      text_to_uid(leaf, payload);
      break;
    case msg_text_to_contacts:
      text_to_contacts(leaf, payload);
      break;
    case msg_fetch_file_add:
    case msg_fetch_file:
    case msg_fetch_profile_next:
    case msg_fetch_file_next:
      read_stored_file(leaf, id, payload);
      break;
    case msg_backup_upload:
    case msg_file_write:
      write_stored_file(leaf, payload);
      break;
    case msg_publish_share:
    case msg_publish_share_104:
      publish_share(leaf, payload, id == msg_publish_share_104);
      break;
    case msg_unpublish_all:
      unpublish_all(leaf, payload);
      break;
    case msg_source_query:
      find_sources(leaf, payload);
      break;
    case msg_search_start:
      search_start(leaf, payload);
      break;
    case msg_search_stop:
      search_stop(leaf, payload);
      break;
    case msg_tunnel_open:
      tunnel_ports_on(leaf, payload);
      break;
    case msg_tunnel_close:
      tunnel_ports_off(leaf, payload);
      break;
    case msg_tunnel_data:
      tunnel_data_from_leaf(leaf, payload);
      break;
    case msg_tunnel_end:
      tunnel_close_from_leaf(leaf, payload);
      break;
    default:
      // 81 is not this router's yet.
      break;
  }
}

// Puts a frame in the leaf's queue without touching the socket; flush_leaf sends it. A frame over
// the size limit is left out without an error, so callers must keep their payloads small enough.
void trouter::send_to_leaf(tlocal& leaf, std::uint8_t id, const ByteString& payload) {
  if (leaf.drop) return;
  if (leaf.rolling) {
    // Checked before scrambling, because a frame that moved the key on but was not sent would put
    // the two ends out of step. For the same reason queued frames must go out in order and
    // complete.
    if (payload.size() > kMaxFramePayload) return;
    ByteString frame = frame_message(id, payload);
    rolling_scramble(frame, leaf.out_key);
    leaf.queue.push_back(std::move(frame));
    return;
  }
  const ByteString sent = leaf.plain ? payload : obscure_payload({m_router_key, m_key_index, false, false}, payload);
  if (sent.size() > kMaxFramePayload) return;
  leaf.queue.push_back(frame_message(id, sent));
}

void trouter::flush_leaf(tlocal& leaf) {
  if (leaf.queue.empty()) {
    leaf.blocked_since = 0;
    return;
  }
  // A leaf that does not take its data is dropped, either for too many waiting frames or for being
  // stuck longer than kSendStall. This bounds the memory a slow reader can hold.
  if (leaf.queue.size() >= kMaxQueue || (leaf.blocked_since && m_now - leaf.blocked_since > kSendStall)) {
    leaf.drop = true;
    return;
  }
  pause();
  while (!leaf.queue.empty()) {
    auto& front = leaf.queue.front();
    auto sent = leaf.socket.send(front);
    if (!sent) {
      leaf.drop = true;
      return;
    }
    // The socket took part of the frame: the rest stays at the front and goes out first next time.
    if (*sent < front.size()) {
      front.erase(0, *sent);
      // Zero means not blocked, so a clock at 0 is stored as 1. The time of the first stall is
      // kept until a whole frame gets through.
      if (!leaf.blocked_since) leaf.blocked_since = m_now ? m_now : 1;
      return;
    }
    leaf.queue.pop_front();
    leaf.blocked_since = 0;
  }
}

// Rebuilds two stored records from the leaf's fields, so it must run after a change of nick,
// firewall state or upload counts. The result record is the address record plus 5 bytes. A nick of
// 8 characters and a client text of 7 give 4 + 2 + 1 + 16 + 1 = 24 bytes, and 29 for the longer
// one.
void trouter::rebuild_records(tlocal& leaf) {
  ByteString a;
  core::put_le32(a, leaf.ipv4);
  core::put_le16(a, leaf.announced_port);
  a.push_back(static_cast<char>(leaf.firewall));
  a += leaf.nick + "@" + leaf.client_text;
  a.push_back('\0');
  leaf.address_record = a;
  core::put_le16(a, leaf.upload_rate_100);
  a.push_back(static_cast<char>(leaf.queued_uploads));
  a.push_back(static_cast<char>(leaf.upload_limit));
  a.push_back(static_cast<char>(leaf.active_uploads));
  leaf.result_record = std::move(a);
}

ByteString trouter::default_nick(const tlocal& leaf) const { return "nelvo_" + core::turl::int_to_hex_le(leaf.ipv4); }

ByteString trouter::unique_nick(const tlocal& leaf, const ByteString& nick) const {
  // The leaves of one identity share its uid; every other nick is one
  // leaf's own.
  if (is_valid_pin(nick)) return nick;
  ByteString suffix;
  // The first round tries the bare nick; later rounds replace the suffix instead of adding to it.
  // A draw of 171 gives "ab". After 1000 taken names the last suffix is used without a check.
  for (int round = 0; round < 1000; ++round) {
    const ByteString candidate = nick + suffix;
    const bool taken = std::any_of(m_leaves.begin(), m_leaves.end(), [&](const auto& o) {
      return o.get() != &leaf && o->logged_in && !o->drop && o->nick == candidate;
    });
    if (!taken) return candidate;
    static constexpr char kHex[] = "0123456789abcdef";
    const int v = random_below(253) + 1;
    suffix = {kHex[v >> 4], kHex[v & 15]};
  }
  return nick + suffix;
}

// Takes a leaf's first valid login, gives it a nick and a slot, and queues three answers:
// accepted, nick, own address. A named uid is merely noted here, and the leaf is anonymous until
// set_uid proves it.
void trouter::handle_login(tlocal& leaf, const ByteString& payload) {
  if (leaf.logged_in) return;
  const auto login = read_router_login(payload);
  if (!login) {
    leaf.drop = true;
    return;
  }
  // An empty nick is the login of a computer without a profile
  // ("register-"); it is anonymous like "anonymous".
  const bool anonymous = login->nick.empty() || login->nick == "anonymous";
  if (!anonymous && !is_valid_pin(login->nick)) {
    leaf.drop = true;
    return;
  }
  for (auto& o : m_leaves)
    if (o.get() != &leaf && o->ipv4 == leaf.ipv4) o->drop = true;
  leaf.login_tick = m_now ? m_now : 1;
  leaf.logged_in = true;
  leaf.upload_rate_100 = login->upload_rate_100;
  leaf.queued_uploads = login->queued_uploads;
  leaf.upload_limit = login->upload_limit;
  leaf.active_uploads = login->active_uploads;
  leaf.announced_port = login->port;
  leaf.claimed = anonymous ? ByteString() : login->nick;
  // Kept apart from claimed, which is cleared when the time for the proof runs out.
  leaf.named_at_login = !anonymous;
  // A named uid is the nick only once it is proven (message 181).
  ByteString nick = "anonymous";
  if (login->contact_text.size() < 2) {
    leaf.client_text = "Unknown";
    nick = default_nick(leaf);
  } else {
    ContactText c = read_contact_text(login->contact_text);
    leaf.contacts = std::move(c.contacts);
    leaf.machine_id = std::move(c.machine_id);
  }
  leaf.nick = unique_nick(leaf, without_at_and_nul(nick));
  pause();
  send_to_leaf(leaf, msg_login_accepted, kAccepted);
  ByteString five = leaf.nick;
  five.push_back('\0');
  five.push_back('\1');
  send_to_leaf(leaf, msg_nick, five);
  // The slot must be assigned before the next message, which tells the leaf its number; the leaf
  // names that slot in its UDP keepalives.
  assign_leaf_slot(leaf);
  ByteString own;
  core::put_le32(own, leaf.ipv4);
  own.push_back('\0');
  core::put_le16(own, leaf.tcp_port);
  core::put_le16(own, leaf.slot);
  core::put_le16(own, m_settings.build_number);
  core::put_le16(own, m_settings.node_port ? m_settings.node_port() : 0);
  send_to_leaf(leaf, msg_own_address, own);
  pause();
  leaf.last_keepalive = m_now;
  // The state until a tester reports. It stays if no other leaf is there to run the test.
  leaf.firewall = 'a';
  rebuild_records(leaf);
  request_firewall_test(leaf);
}

void trouter::keepalive(tlocal& leaf, const ByteString& p) {
  if (p.size() < 4) return;
  // The leaf writes [active][limit][0][queued][rate / 100, 16-bit][0].
  leaf.active_uploads = static_cast<std::uint8_t>(p[0]);
  leaf.upload_limit = static_cast<std::uint8_t>(p[1]);
  leaf.queued_uploads = static_cast<std::uint8_t>(p[3]);
  // Frames of 4 to 6 bytes update the counts and leave the rate as it was.
  if (p.size() >= 7) leaf.upload_rate_100 = core::le16_at(p, 4);
  rebuild_records(leaf);
  leaf.last_keepalive = m_now;
  pause();
  ByteString answer = kAccepted;
  // Works on a copy so that shuffling does not reorder m_candidates. With more than four
  // candidates a random four are sent, 6 bytes each, so the answer is at most 12 + 24 = 36 bytes.
  std::vector<RouterRecord> list = m_candidates;
  if (list.size() > 4) {
    std::shuffle(list.begin(), list.end(), std::mt19937(static_cast<std::uint32_t>(random_below(1 << 30))));
    list.resize(4);
  }
  for (const auto& r : list) {
    core::put_le32(answer, r.ipv4);
    core::put_le16(answer, r.port);
  }
  send_to_leaf(leaf, msg_router_list, answer);
}

void trouter::set_nick(tlocal& leaf, const ByteString& payload) {
  if (leaf.uid.empty()) return;
  // Takes the text up to the first NUL, or all of it if there is none.
  ByteString nick = without_at_and_nul(payload.substr(0, payload.find('\0')));
  if (nick.size() < 4) nick = default_nick(leaf);
  // A user id as nick is taken only when it is the one this leaf proved.
  if (is_valid_pin(nick) && nick != leaf.uid) return;
  leaf.nick = unique_nick(leaf, nick);
  ByteString five = leaf.nick;
  five.push_back('\0');
  send_to_leaf(leaf, msg_nick, five);
  rebuild_records(leaf);
}

void trouter::set_uid(tlocal& leaf, const ByteString& payload) {
  const auto proof = read_uid_proof(payload);
  if (!proof) {
    // The plain form names a uid without proving it: taken only as the
    // nick of the uid this leaf already proved.
    if (!leaf.uid.empty() && payload == leaf.uid) {
      leaf.nick = leaf.uid;
      rebuild_records(leaf);
    }
    return;
  }
  // A uid is proven once per connection and cannot be exchanged for another.
  if (!leaf.uid.empty()) return;
  // While the claim of a login lasts (kProofWait), only the uid it named
  // can be proven. A leaf that logged in without one (a new registration,
  // a sign-in after the link came up), or whose claim lapsed before its
  // proof came (a loaded computer that was still opening the profile the
  // key is kept in), is anonymous and proves a uid later the same way: the
  // signature over this connection's door token and the pinned key are what
  // count, never the name alone.
  const bool claim_open = leaf.named_at_login && !leaf.claimed.empty() && m_now - leaf.login_tick <= kProofWait;
  bool ok = (claim_open ? proof->uid == leaf.claimed : is_valid_pin(proof->uid)) && leaf.token.size() == 16;
  if (ok) {
    auto key = platform::Ed25519PublicKey::from_raw(proof->public_key);
    // The signature covers the door token, the router's address and port on this connection, and
    // the uid; if one of them differs, the check fails.
    ok = key && key->verify(uid_proof_data(leaf.token, leaf.router_ipv4, leaf.router_port, proof->uid),
                            proof->signature);
  }
  if (ok) {
    // The first key to prove a uid is stored for it, and from then on only that key is accepted.
    // This runs after the signature check, so a key its sender cannot sign with is not pinned.
    switch (m_store.pin_key(proof->uid, proof->public_key)) {
      case RouterStore::Pin::pinned_now:
      case RouterStore::Pin::same_key:
        break;
      case RouterStore::Pin::other_key:
        log("refused another key for uid " + proof->uid + " from " + platform::Ipv4::from_memory(leaf.ipv4).text());
        ok = false;
        break;
      case RouterStore::Pin::failed:
        ok = false;
        break;
    }
  }
  // Any well-formed attempt uses up the claim, whether it succeeded or not.
  leaf.claimed.clear();
  ByteString five;
  if (ok) {
    leaf.uid = proof->uid;
    leaf.nick = leaf.uid;
    rebuild_records(leaf);
    five = leaf.nick + ByteString(1, '\0') + ByteString(1, '\1');
  } else {
    // The last byte is the outcome: 1 above for proven, 0 here. A failed leaf keeps its nick and
    // stays connected.
    five = leaf.nick + ByteString(1, '\0') + ByteString(1, '\0');
  }
  send_to_leaf(leaf, msg_nick, five);
}

namespace {

// Contacts are stored as an 8-character uid, a colon and a state, so the first 8 characters
// identify the entry.
void remove_contact(std::vector<ByteString>& contacts, std::string_view uid) {
  std::erase_if(contacts, [&](const ByteString& e) { return std::string_view(e).substr(0, 8) == uid; });
}

}  // namespace

void trouter::contact_auth(tlocal& leaf, const ByteString& payload) {
  if (leaf.uid.empty()) return;
  const auto semi = payload.find(';');
  // The uid must be exactly 8 characters; a payload without a semicolon fails this test as well.
  if (semi != 8) return;
  const ByteString uid = payload.substr(0, 8);
  // Removing the old entry first keeps one entry per uid: "12345678;2" replaces "12345678:1" with
  // "12345678:2".
  remove_contact(leaf.contacts, uid);
  leaf.contacts.push_back(uid + ":" + payload.substr(semi + 1));
}

void trouter::contact_remove(tlocal& leaf, const ByteString& payload) {
  if (leaf.uid.empty() || payload.size() != 8) return;
  remove_contact(leaf.contacts, payload);
}

// Delivers to all leaves that proved the target uid, with the sender's uid put in place of the
// target: "11111111;hi" from 22222222 arrives as "22222222;hi". If the target is not connected the
// text is dropped without notice.
void trouter::text_to_uid(tlocal& leaf, const ByteString& payload) {
  if (leaf.uid.empty()) return;
  const auto semi = payload.find(';');
  if (semi != 8) return;
  const std::string_view target = std::string_view(payload).substr(0, 8);
  const ByteString out = leaf.uid + ";" + payload.substr(semi + 1);
  for (auto& o : m_leaves)
    if (o->logged_in && !o->drop && o->uid == target) send_to_leaf(*o, msg_text_delivery, out);
}

void trouter::text_to_contacts(tlocal& leaf, const ByteString& payload) {
  if (leaf.uid.empty()) return;
  const auto semi = payload.find(';');
  if (semi == ByteString::npos) return;
  const std::string_view state = std::string_view(payload).substr(0, semi);
  const ByteString out = leaf.uid + ";" + payload.substr(semi + 1);
  for (const auto& entry : leaf.contacts) {
    const auto colon = entry.find(':');
    if (colon == ByteString::npos || colon == 0) continue;
    const std::string_view uid = std::string_view(entry).substr(0, colon);
    const std::string_view cstate = std::string_view(entry).substr(colon + 1);
    // A text for state 1 reaches contacts in state 1 and 2; a text for any other state needs an
    // exact match.
    if (!(cstate == state || (state == "1" && cstate == "2"))) continue;
    for (auto& o : m_leaves)
      if (o.get() != &leaf && o->logged_in && !o->drop && !o->uid.empty() && o->uid == uid)
        send_to_leaf(*o, msg_text_delivery, out);
  }
  // The sender's own leaves on other machines get a copy too; those with the same machine id are
  // left out.
  for (auto& o : m_leaves)
    if (o.get() != &leaf && o->logged_in && !o->drop && o->uid == leaf.uid && o->machine_id != leaf.machine_id)
      send_to_leaf(*o, msg_text_delivery, out);
}

void trouter::profile_row(tlocal& leaf, const ByteString& payload) {
  // A profile row goes only to the sender's own other leaves, by proven uid.
  if (leaf.uid.empty()) return;
  for (auto& o : m_leaves)
    if (o.get() != &leaf && o->logged_in && !o->drop && o->uid == leaf.uid)
      send_to_leaf(*o, msg_text_delivery, payload);
}

void trouter::read_stored_file(tlocal& leaf, std::uint8_t id, const ByteString& payload) {
  const bool with_offset = id == msg_fetch_profile_next || id == msg_fetch_file_next;
  const auto req = read_stored_read(payload, with_offset);
  // This one request also makes the requested uid a contact in state 1, unless it is listed
  // already. It happens before the read, so it holds even when the file is not found.
  if (req && id == msg_fetch_file_add && !leaf.uid.empty() && req->first.size() == 8) {
    const bool known = std::any_of(leaf.contacts.begin(), leaf.contacts.end(), [&](const ByteString& e) {
      return std::string_view(e).substr(0, 8) == req->first;
    });
    if (!known) leaf.contacts.push_back(req->first + ":1");
  }
  std::optional<RouterStore::Piece> piece;
  if (req) piece = m_store.read(req->name, req->offset, kMaxPiece);
  // A malformed request and a missing file get the same answer.
  if (!piece) {
    send_to_leaf(leaf, msg_file_piece, "NOT_FOUND");
    return;
  }
  send_to_leaf(leaf, msg_file_piece,
               req->name + ";" + std::to_string(req->offset) + ";" + std::to_string(piece->size) + ";" + piece->data);
}

void trouter::write_stored_file(tlocal& leaf, const ByteString& payload) {
  const auto w = read_stored_write(payload);
  std::optional<std::uint64_t> position;
  // Writing needs a proven uid, which is handed to the store along with the name.
  if (w && !leaf.uid.empty()) position = m_store.write(leaf.uid, w->name, w->offset, w->total, w->data);
  if (!position) {
    send_to_leaf(leaf, msg_file_piece, "NOT_FOUND");
    return;
  }
  if (*position < w->total)
    send_to_leaf(leaf, msg_write_next,
                 w->name + ";" + std::to_string(*position) + ";" + std::to_string(w->total) + ";" + w->data);
  else
    send_to_leaf(leaf, msg_write_done, "profile_sync");
}

void trouter::request_firewall_test(tlocal& leaf) {
  if (m_leaves.size() < 2) return;
  const std::size_t n = m_leaves.size();
  const std::size_t start = static_cast<std::size_t>(random_below(static_cast<int>(n)));
  auto usable = [&](const tlocal& o) { return &o != &leaf && o.logged_in && !o.drop; };
  tlocal* tester = nullptr;
  // Looks upwards from a random position, then down from the end if nothing was usable. With 5
  // leaves and start 3 the order is 3, 4, then 4, 3, 2, 1, 0.
  for (std::size_t i = start; i < n && !tester; ++i)
    if (usable(*m_leaves[i])) tester = m_leaves[i].get();
  for (std::size_t i = n; i-- > 0 && !tester;)
    if (usable(*m_leaves[i])) tester = m_leaves[i].get();
  if (!tester) return;
  ByteString p;
  core::put_le32(p, leaf.ipv4);
  core::put_le16(p, leaf.announced_port);
  send_to_leaf(*tester, msg_firewall_test, p);
  // A leaf has at most one open test; a new one replaces the old, so a late verdict from the
  // earlier tester is not counted.
  std::erase_if(m_firewall_tests, [&](const FirewallTest& t) { return t.tested == &leaf; });
  m_firewall_tests.push_back({tester, &leaf, m_now});
}

void trouter::firewall_result(tlocal& leaf, const ByteString& p) {
  if (p.size() < 5) return;
  const std::uint32_t ipv4 = core::le32_at(p, 1);
  for (auto it = m_firewall_tests.begin(); it != m_firewall_tests.end(); ++it) {
    // A verdict counts only from the leaf that was asked, and for the address it was asked about.
    // Both pointers are valid here because drop_leaf removes the tests of a leaf before it is
    // freed.
    if (it->tester != &leaf || it->tested->ipv4 != ipv4) continue;
    tlocal& tested = *it->tested;
    // The reference taken above points to the leaf, not to the entry, so it outlives this erase.
    // The iterator does not, hence the return at the end.
    m_firewall_tests.erase(it);
    tested.firewall = static_cast<std::uint8_t>(p[0]);
    rebuild_records(tested);
    ByteString v(1, p[0]);
    core::put_le16(v, tested.slot);
    send_to_leaf(tested, msg_firewall_verdict, v);
    return;
  }
}

void trouter::expire_leaves() {
  // Both times must be past ten minutes, and a keepalive renews the second. The flag is acted on
  // when service_leaves next runs.
  for (auto& l : m_leaves)
    if (l->logged_in && m_now - l->login_tick > 599999 && m_now - l->last_keepalive > 600000) l->drop = true;
}

// Undoes what refers to this leaf before it is freed. It must run while the leaf is still in
// m_leaves and its contacts are intact, since clear_leaf needs them for the farewell.
void trouter::drop_leaf(tlocal& leaf) {
  close_leaf_tunnels(leaf);
  clear_leaf(leaf);
  m_shares.clear_owner(reinterpret_cast<std::uintptr_t>(&leaf), true);
  end_search(leaf, std::nullopt, status_silent);
  std::erase_if(m_firewall_tests, [&](const FirewallTest& t) { return t.tester == &leaf || t.tested == &leaf; });
}

void trouter::clear_leaf(tlocal& leaf) {
  // Only a proven identity is announced as gone, and under its own uid.
  if (!leaf.uid.empty()) {
    // For uid 12345678 with nick "bob" the contacts get "12345678;off|bob". Other leaves of the
    // same uid also get the machine id, which tells them which of their machines has left.
    const ByteString off = leaf.uid + ";off|" + leaf.nick;
    for (const auto& entry : leaf.contacts) {
      // The state after the colon plays no part here, unlike in text_to_contacts: all listed
      // contacts that are connected are told.
      const std::string_view uid = std::string_view(entry).substr(0, entry.find(':'));
      if (uid.empty()) continue;
      for (auto& o : m_leaves)
        if (o.get() != &leaf && o->logged_in && !o->drop && o->uid == uid) send_to_leaf(*o, msg_text_delivery, off);
    }
    for (auto& o : m_leaves)
      if (o.get() != &leaf && o->logged_in && !o->drop && o->uid == leaf.uid)
        send_to_leaf(*o, msg_text_delivery, off + "|" + leaf.machine_id);
  }
  leaf.contacts.clear();
  release_tunnel_ports(leaf);
}

}  // namespace nelvo::overlay
