#include "overlay/peer.h"

#include <algorithm>
#include <chrono>

#include "core/bytes.h"
#include "core/clock.h"
#include "core/failure.h"
#include "core/net.h"
#include "crypto/random.h"
#include "overlay/kzar.h"
#include "platform/os.h"
#include "platform/upnp.h"

namespace nelvo::overlay {

std::atomic<tpeer*> g_peer{nullptr};

namespace {

// The process-wide send lock: send_message holds it while it queues, the
// leaf thread while it changes the logged-in list or flushes queues.
std::mutex g_send_lock;

std::mutex g_tap_lock;
bool g_tap_on = false;
std::vector<TQueuedMessage> g_tap;

constexpr std::uint32_t kConnectTimeout = 10000;
constexpr std::uint32_t kDoorTimeout = 15000;
constexpr std::uint32_t kLoginTimeout = 15000;
constexpr std::uint32_t kProbeTimeout = 10000;
constexpr std::uint32_t kReadBudget = 100;

std::uint32_t ip_of(const tnetwork_node& n) { return n.ipv4(); }

// Units of work the leaf link manager drops and goes on without; each
// leaves a trace.
core::FailureSite g_turn_failed("overlay leaf links: turn");
core::FailureSite g_map_failed("overlay leaf links: port mapping");
core::FailureSite g_unmap_failed("overlay leaf links: port unmapping");

}  // namespace

tpeer::tpeer(tkzar& hub)
    : m_hub(hub), m_scratch(65536), m_files(std::make_shared<tstored_files>(default_stored_file_host())) {
  tpeer* expected = nullptr;
  g_peer.compare_exchange_strong(expected, this);
}

tpeer::~tpeer() {
  {
    std::lock_guard l(g_send_lock);
    tpeer* self = this;
    g_peer.compare_exchange_strong(self, nullptr);
  }
  Terminate();
  if (Started()) WaitFor();
  if (m_set_up) teardown();
}

std::uint32_t tpeer::now() const { return static_cast<std::uint32_t>(core::ticks()); }

void tpeer::on_main(const std::function<void()>& fn) {
  const HubProfile p = tkzar::profile();
  if (p.on_main)
    p.on_main(fn);
  else
    fn();
}

// --- the send path ---

void tpeer::send_message(const tpeer_link* link, std::uint8_t id, const ByteString& payload) {
  {
    std::lock_guard l(g_tap_lock);
    if (g_tap_on) g_tap.push_back({link, id, payload});
  }
  // The leaf is looked up under the send lock, which its destructor takes to
  // withdraw it: a sender never reaches a leaf that is being freed.
  std::lock_guard l(g_send_lock);
  tpeer* leaf = g_peer.load();
  if (!leaf || !leaf->m_set_up) return;
  for (auto* n : leaf->m_logged_in) {
    if (link && n != link) continue;
    if (n->state == link_logged_in) leaf->queue_message(*n, id, payload);
  }
  leaf->m_waker.signal();
}

std::shared_ptr<tstored_files> tpeer::stored_files() {
  std::lock_guard l(g_send_lock);
  tpeer* leaf = g_peer.load();
  return leaf ? leaf->m_files : nullptr;
}

void tpeer::prove_uid() {
  // The proofs are queued before this returns, ahead of whatever the caller
  // sends next (the "available" markers a router keeps only for a proven
  // uid). The signing runs outside the send lock: it takes the identity
  // store's lock, which some senders hold while they send.
  struct Due {
    tnetwork_node* link;
    ByteString token;
    std::uint32_t ipv4;
    std::uint16_t port;
    ByteString proof;
  };
  std::vector<Due> due;
  {
    std::lock_guard l(g_send_lock);
    tpeer* leaf = g_peer.load();
    if (!leaf || !leaf->m_set_up) return;
    // A router keeps the first uid a connection proved: one proof each, and
    // none while an answer is awaited.
    for (auto* n : leaf->m_logged_in)
      if (n->state == link_logged_in && !n->proof_pending && n->proven_uid.empty() && n->door_token.size() == 16)
        due.push_back({n, n->door_token, ip_of(*n), n->port, {}});
  }
  const HubProfile p = tkzar::profile();
  const ByteString uid = p.uid ? p.uid() : ByteString();
  if (due.empty() || uid.empty() || !p.identity_sign) return;
  // The contacts follow the proof, as they would have come in a login that
  // named the uid: the router relays presence to a proven uid's contacts.
  const std::vector<ByteString> contacts = contact_auth_messages(p.identities ? p.identities() : std::vector<IdentityEntry>{});
  for (auto& d : due)
    if (const auto signed_data = p.identity_sign(uid_proof_data(d.token, d.ipv4, d.port, uid)))
      d.proof = uid_proof_text({uid, signed_data->first, signed_data->second});
  std::lock_guard l(g_send_lock);
  tpeer* leaf = g_peer.load();
  if (!leaf || !leaf->m_set_up) return;
  for (auto& d : due) {
    // Still the same connection, still without a proof.
    if (d.proof.empty() || std::find(leaf->m_logged_in.begin(), leaf->m_logged_in.end(), d.link) ==
                               leaf->m_logged_in.end())
      continue;
    tnetwork_node& n = *d.link;
    if (n.state != link_logged_in || n.proof_pending || !n.proven_uid.empty() || n.door_token != d.token) continue;
    leaf->queue_message(n, msg_set_uid, d.proof);
    n.proof_pending = true;
    for (const auto& c : contacts) leaf->queue_message(n, msg_contact_auth, c);
  }
  leaf->m_waker.signal();
}

std::vector<TQueuedMessage> tpeer::queued_messages() {
  std::lock_guard l(g_tap_lock);
  return g_tap;
}

void tpeer::clear_queued_messages() {
  std::lock_guard l(g_tap_lock);
  g_tap_on = true;
  g_tap.clear();
}

void tpeer::queue_raw(tnetwork_node& link, ByteString frame) {
  std::lock_guard l(g_send_lock);
  if (link.state == link_logged_in && !frame.empty()) link.send_queue.push_back(std::move(frame));
}

void tpeer::queue_locked(tnetwork_node& link, std::uint8_t id, const ByteString& payload) {
  std::lock_guard l(g_send_lock);
  queue_message(link, id, payload);
}

void tpeer::queue_message(tnetwork_node& link, std::uint8_t id, const ByteString& payload) {
  if (link.state != link_logged_in) return;
  const ByteString sent = obscure_payload(link.keys, payload);
  if (sent.size() > kMaxFramePayload) return;  // cannot be framed
  ByteString framed = frame_message(id, sent);
  if ((id == msg_search_start || id == msg_set_nick) && !link.send_queue.empty())
    link.send_queue.push_front(std::move(framed));
  else
    link.send_queue.push_back(std::move(framed));
}

// --- thread body ---

void tpeer::Terminate() {
  {
    std::lock_guard l(m_wait_lock);
    core::Thread::Terminate();
  }
  m_wake.notify_all();
  m_waker.signal();
}

int tpeer::wait_budget_ms() {
  // While links are being logged in, probes run or frames wait to be sent,
  // the turns keep their 1 ms rhythm. Otherwise nothing can happen before
  // the next periodic step, a readable link or a queued message (which
  // signals the waker), so the wait may last until that step is due.
  if (!m_pending.empty() || !m_probes.empty()) return 1;
  {
    std::lock_guard l(g_send_lock);
    for (auto* n : m_logged_in)
      if (!n->send_queue.empty()) return 1;
  }
  const std::uint32_t t = now();
  auto left = [t](std::uint32_t last, std::uint32_t period) -> std::int64_t {
    return static_cast<std::int64_t>(period) + 1 - static_cast<std::int64_t>(t - last);
  };
  std::int64_t budget = std::min({left(m_last_333, 333), left(m_last_1000, 1000), left(m_last_10105, 10105)});
  return static_cast<int>(std::clamp<std::int64_t>(budget, 1, 334));
}

void tpeer::idle_wait(std::uint32_t ms) {
  if (core::clock().is_manual()) {
    core::sleep_ms(ms);
    return;
  }
  std::unique_lock l(m_wait_lock);
  m_wake.wait_for(l, std::chrono::milliseconds(ms), [this] { return Terminated(); });
}

void tpeer::Execute() {
  idle_wait(1000);
  if (Terminated()) return;
  setup();
  bool out_of_memory = false;
  while (!Terminated()) {
    try {
      turn();
    } catch (...) {
      // A failure inside one turn drops that turn; the loop goes on. Out of
      // memory the links are closed and the network is reported down.
      if (g_turn_failed.note() == core::Failure::OutOfMemory) {
        out_of_memory = true;
        break;
      }
    }
    if (core::clock().is_manual()) {
      core::sleep_ms(1);
      continue;
    }
    // Wait for a readable link, room on a link whose frames wait to go, a
    // queued message or the next due step; the next turn reads only the
    // links found ready.
    std::vector<platform::PollItem> items;
    {
      std::lock_guard l(g_send_lock);
      for (auto* n : m_logged_in) items.push_back({n->socket.fd(), true, !n->send_queue.empty(), false});
    }
    const std::size_t links = items.size();
    items.push_back({m_waker.fd(), true, false, false});
    m_readiness.clear();
    m_readiness_known = false;
    if (auto ready = platform::wait_ready(items, wait_budget_ms()); ready) {
      for (std::size_t i = 0; i < links; ++i)
        if (items[i].ready) m_readiness.push_back(items[i].fd);
      m_readiness_known = true;
    }
    if (items.back().ready) m_waker.drain();
  }
  teardown();
  if (out_of_memory) on_main([this] { m_hub.on_network_down(); });
}

void tpeer::setup() {
  {
    std::lock_guard l(m_own_lock);
    m_own_address.clear();
    m_status_dirty = false;
  }
  const std::uint32_t t = now();
  m_last_1000 = m_last_60411 = m_last_333 = m_last_promotion = m_last_10105 = m_last_30207 = m_last_save = t;
  m_first_login_tick = 0;
  m_last_tping = 0;
  m_tping_ran = false;
  m_countdown = 5;
  map_ports();
  const HubProfile p = tkzar::profile();
  m_hub.nodes().load_nodes(p.node_store, p.seed_nodes ? std::string_view(p.seed_nodes()) : std::string_view());
  on_main([&] {
    m_active_uploads = static_cast<std::uint8_t>(m_hub.m_active_uploads.load() & 0xFF);
    m_upload_queue = m_hub.m_upload_queue_length;
    m_upload_rate_100 = static_cast<std::uint16_t>(m_hub.m_upload_rate.load() / 100);
    m_uid = p.uid ? p.uid() : ByteString();
  });
  std::lock_guard l(g_send_lock);
  m_set_up = true;
}

void tpeer::teardown() {
  {
    std::lock_guard l(g_send_lock);
    m_set_up = false;
    for (auto* n : m_logged_in) m_hub.nodes().release_node(*n);
    for (auto* n : m_pending) m_hub.nodes().release_node(*n);
    m_logged_in.clear();
    m_pending.clear();
  }
  m_probes.clear();
  m_left_out.clear();
  m_tping.reset();
  unmap_ports();
}

void tpeer::turn() {
  const std::uint32_t t = now();
  if (t - m_last_333 > 333) {
    m_last_333 = t;
    every_333ms();
  }
  if (t - m_last_1000 > 1000) {
    m_last_1000 = t;
    every_second();
  }
  if (t - m_last_10105 > 10105) {
    m_last_10105 = t;
    every_10s();
  }
  flush_links();
  service_links();
}

void tpeer::every_333ms() {
  on_main([&] {
    m_upload_queue = m_hub.m_upload_queue_length;
    m_upload_rate_100 = static_cast<std::uint16_t>(m_hub.m_upload_rate.load() / 100);
    if (m_status_dirty) refresh_status();
  });
  upkeep_shares();
  if (logged_in_count() < max_links) connect_routers();
}

void tpeer::every_second() {
  send_keepalive();
  service_firewall_probes();
}

void tpeer::every_10s() {
  if (now() - m_last_30207 > 30207) {
    m_last_30207 = now();
    every_30s();
  }
}

void tpeer::every_30s() {
  send_proxy_stats();
  if (now() - m_last_60411 > 60411) {
    m_last_60411 = now();
    every_minute();
  }
}

void tpeer::every_minute() {
  expire_links();
  const std::uint32_t t = now();
  if (t - m_last_promotion >= 600000 && logged_in_count() > 0) {
    on_main([&] {
      m_last_promotion = now();
      if (!own_address_text().empty() && m_hub.check_router_promotion()) m_hub.start_router();
    });
  }
  if ((!m_tping_ran || t - m_last_tping >= 1200000) && logged_in_count() > 0) {
    m_last_tping = t;
    m_tping_ran = true;
    // The leaf keeps the probe so that a stop waits for it: a probe that
    // outlived the known-node list would use it after it is freed.
    if (m_tping && m_tping->Finished()) m_tping.reset();
    if (!m_tping) {
      m_tping = std::make_unique<tping>(m_hub, m_bind);
      m_tping->Start();
    }
  }
  if (t - m_last_save >= 2700000) {
    m_hub.nodes().save_nodes(tkzar::profile().node_store);
    m_last_save = t;
  }
}

void tpeer::refresh_status() {
  m_status_dirty = false;
  const ByteString own = own_address_text();
  if (!own.empty() && own != m_hub.external_address_text()) m_hub.set_external_address(own);
}

// --- connecting and logging in ---

platform::ConnectOptions tpeer::connect_options(bool& proxied) {
  platform::ConnectOptions o;
  o.local_address = m_bind;
  proxied = false;
  if (core::g_net) {
    core::TSocksSettings s;
    core::g_net->apply_socks_proxy(s);
    if (!s.SocksIP.empty()) {
      o.proxy.version = s.SocksVersion == 5 ? 5 : 4;
      o.proxy.host = s.SocksIP;
      o.proxy.port = static_cast<std::uint16_t>(std::strtoul(s.SocksPort.c_str(), nullptr, 10));
      o.proxy.username = s.SocksUsername;
      o.proxy.password = s.SocksPassword;
      proxied = true;
    }
  }
  return o;
}

void tpeer::connect_routers() {
  if (logged_in_count() == 0) {
    on_main([&] {
      m_first_login_tick = 0;
      m_hub.m_first_login_tick = 0;
      m_status_dirty = true;
    });
  }
  if (static_cast<int>(m_pending.size()) < max_pending && logged_in_count() < max_links) {
    // Without a default route only a router beside the machine (loopback,
    // a network it sits on) can be reached: those are tried, the others
    // wait. A connection already under way goes on either way.
    const bool online = core::g_net == nullptr || core::g_net->is_online();
    std::function<bool(const tnetwork_node&)> reachable;
    if (!online) {
      reachable = [nets = platform::direct_networks()](const tnetwork_node& n) {
        return nets.reaches(platform::Ipv4::from_memory(n.ipv4()).octets);
      };
    }
    tnetwork_node* n = m_hub.nodes().pick_node_to_try(reachable);
    if (n == nullptr && !online && m_pending.empty()) {
      idle_wait(1000);
      return;
    }
    if (n != nullptr) {
      n->state = link_connecting;
      n->state_tick = now();
      n->receive_buffer.clear();
      bool proxied = false;
      const auto options = connect_options(proxied);
      auto s = platform::TcpSocket::connect({platform::Ipv4::from_memory(n->ipv4()), n->port}, options);
      if (!s) {
        m_hub.nodes().release_node(*n);
      } else {
        n->socket = std::move(*s);
        n->proxied = proxied;
        m_pending.push_back(n);
      }
    }
  }
  for (std::size_t i = 0; i < m_pending.size();) {
    bool remove = false;
    drive_pending(*m_pending[i], remove);
    if (remove)
      m_pending.erase(m_pending.begin() + static_cast<std::ptrdiff_t>(i));
    else
      ++i;
  }
}

void tpeer::release(tnetwork_node& link) { m_hub.nodes().release_node(link); }

void tpeer::fail(tnetwork_node& link) { m_hub.nodes().node_failed(link); }

void tpeer::drive_pending(tnetwork_node& link, bool& remove) {
  const std::uint32_t t = now();
  switch (link.state) {
    case link_connecting: {
      if (t - link.state_tick > kConnectTimeout) {
        release(link);
        remove = true;
        return;
      }
      auto done = link.socket.connect_progress();
      if (!done) {
        release(link);
        remove = true;
        return;
      }
      if (!*done) return;
      auto sent = link.socket.send(kOpener);
      if (!sent) {
        release(link);
        remove = true;
        return;
      }
      if (*sent == 0) return;
      if (*sent < kOpener.size()) {
        // The opener is 6 bytes; a partial send of it is not retried.
        release(link);
        remove = true;
        return;
      }
      link.state = link_opener_sent;
      link.state_tick = t;
      return;
    }
    case link_opener_sent: {
      if (t - link.state_tick > kDoorTimeout) {
        release(link);
        remove = true;
        return;
      }
      auto got = link.socket.receive(m_scratch);
      if (!got) {
        release(link);
        remove = true;
        return;
      }
      if (*got == 0 && link.receive_buffer.size() < 3) return;
      link.receive_buffer.append(m_scratch.data(), *got);
      const DoorReply r = parse_door_reply(link.receive_buffer, link.port);
      if (r.kind == DoorReply::need_more) return;
      if (r.kind == DoorReply::busy) {
        for (const auto& rec : r.routers) m_hub.nodes().add_node_text(ipv4_text(rec.ipv4), rec.port);
        release(link);
        remove = true;
        return;
      }
      if (r.kind == DoorReply::close) {
        release(link);
        remove = true;
        return;
      }
      for (const auto& rec : r.routers) m_hub.nodes().add_node_text(ipv4_text(rec.ipv4), rec.port);
      link.keys = r.keys;
      link.door_token = r.token;
      LoginFields f;
      f.upload_rate = static_cast<std::uint32_t>(m_upload_rate_100) * 100;
      f.active_uploads = m_active_uploads;
      f.upload_limit = m_hub.get_limit_upload();
      f.upload_queue = m_upload_queue;
      f.port = m_hub.get_port();
      const HubProfile p = tkzar::profile();
      f.uid = p.uid ? p.uid() : ByteString();
      // A uid is named at login only when the profile can prove it now: a
      // router takes the proof of a named uid within a few seconds of the
      // login or never, while a leaf that logged in without one proves the
      // uid later (a profile still on its way from the routers, a new
      // registration).
      if (!f.uid.empty() && !(p.identity_sign && p.identity_sign(uid_proof_data(r.token, ip_of(link), link.port, f.uid))))
        f.uid.clear();
      f.local_ipv4 = m_hub.m_local_ip;
      if (!f.uid.empty() && p.identities) f.identities = p.identities();
      f.register_number = static_cast<std::uint32_t>(crypto::random_between(0, 0x7FFFFFFE).value_or(0));
      f.machine_id = p.machine_id ? p.machine_id() : ByteString();
      auto login = build_login(f, link.keys, r.token);
      if (!login) {
        release(link);
        remove = true;
        return;
      }
      link.pending_login = login->framed;
      if (!login->left_out.empty()) m_left_out.emplace_back(&link, login->left_out);
      link.receive_buffer.erase(0, r.consumed);
      link.state = link_login_ready;
      link.state_tick = t;
      return;
    }
    case link_login_ready: {
      if (t - link.state_tick > kLoginTimeout) {
        fail(link);
        remove = true;
        return;
      }
      auto sent = link.socket.send(link.pending_login);
      if (!sent) {
        fail(link);
        remove = true;
        return;
      }
      link.pending_login.erase(0, *sent);
      if (!link.pending_login.empty()) return;
      link.state = link_login_sent;
      link.state_tick = t;
      link.receive_buffer.clear();
      return;
    }
    case link_login_sent: {
      if (t - link.state_tick > kLoginTimeout) {
        fail(link);
        remove = true;
        return;
      }
      const std::size_t want = link.receive_buffer.size() < 3 ? 3 - link.receive_buffer.size() : 0;
      if (want > 0) {
        auto got = link.socket.receive(std::span<char>(m_scratch.data(), want));
        if (!got) {
          fail(link);
          remove = true;
          return;
        }
        link.receive_buffer.append(m_scratch.data(), *got);
      }
      if (link.receive_buffer.size() < 3) return;
      if (static_cast<std::uint8_t>(link.receive_buffer[2]) != msg_login_accepted) {
        fail(link);
        remove = true;
        return;
      }
      link.state = link_logged_in;
      link.state_tick = t;
      link.send_queue.clear();
      link.ready_to_publish = false;
      // A new login starts without searches: every active one is sent again.
      link.search_ids.clear();
      m_hub.nodes().node_connected(link);
      remove = true;
      std::lock_guard l(g_send_lock);
      if (static_cast<int>(m_logged_in.size()) < max_links) {
        m_logged_in.push_back(&link);
      } else {
        m_hub.nodes().release_node(link);
      }
      return;
    }
    default:
      release(link);
      remove = true;
  }
}

void tpeer::drop_pending_links() {
  for (auto* n : m_pending) release(*n);
  m_pending.clear();
}

// --- sending and receiving ---

void tpeer::flush_links() {
  std::lock_guard l(g_send_lock);
  for (auto* n : m_logged_in) {
    while (!n->send_queue.empty()) {
      auto& front = n->send_queue.front();
      auto sent = n->socket.send(front);
      if (!sent) {
        n->state = link_closed;
        return;
      }
      if (*sent == 0) break;
      if (*sent < front.size()) {
        front.erase(0, *sent);
        break;
      }
      n->send_queue.pop_front();
    }
  }
}

void tpeer::service_links() {
  std::vector<tnetwork_node*> closed;
  {
    std::lock_guard l(g_send_lock);
    for (auto it = m_logged_in.begin(); it != m_logged_in.end();) {
      if ((*it)->state == link_closed) {
        closed.push_back(*it);
        it = m_logged_in.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto* n : closed) {
    m_hub.remove_keepalive_host(ip_of(*n));
    std::erase_if(m_left_out, [n](const auto& e) { return e.first == n; });
    if (n->proof_refused)
      fail(*n);
    else
      release(*n);
  }
  const auto links = logged_in_links();
  for (auto* n : links) read_link(*n);
}

void tpeer::read_link(tnetwork_node& link) {
  // A link the last wait found quiet has nothing new; whole frames already
  // buffered are handled on the ordinary path below.
  if (m_readiness_known && link.receive_buffer.size() < 3 &&
      std::find(m_readiness.begin(), m_readiness.end(), link.socket.fd()) == m_readiness.end())
    return;
  const std::uint32_t began = now();
  for (;;) {
    if (link.state != link_logged_in) return;
    // Complete frames already buffered go first.
    Frame f;
    const FrameStatus st = take_frame(link.receive_buffer, f);
    if (st == FrameStatus::close) {
      link.state = link_closed;
      return;
    }
    if (st == FrameStatus::frame) {
      handle_message(link, f.id, f.payload);
      if (now() - began > kReadBudget) return;
      continue;
    }
    // Read only what the frame still lacks, so one router cannot make the
    // buffer grow past one frame.
    std::size_t want = 3;
    if (link.receive_buffer.size() >= 3) {
      const std::size_t length = core::le16_at(link.receive_buffer, 0);
      want = length + 3;
    }
    want -= link.receive_buffer.size();
    auto got = link.socket.receive(std::span<char>(m_scratch.data(), std::min(want, m_scratch.size())));
    if (!got) {
      link.state = link_closed;
      return;
    }
    if (*got == 0) return;
    link.receive_buffer.append(m_scratch.data(), *got);
  }
}

void tpeer::handle_message(tnetwork_node& link, std::uint8_t id, const ByteString& raw) {
  // The bytes of message 1 were looked at during the login; its payload is
  // not read.
  const ByteString payload = id == msg_login_accepted ? raw : reveal_payload(link.keys, raw);
  switch (id) {
    case msg_login_accepted:
      login_accepted(link);
      break;
    case msg_nick: {
      // The answer to a uid proof ends in its verdict byte; 0 is a refusal,
      // and a router that refuses this identity is of no use to it. The
      // proof's flags are read by prove_uid under the send lock.
      const ByteString uid = proof_uid();
      std::lock_guard l(g_send_lock);
      if (link.proof_pending && payload == uid + ByteString("\0\1", 2)) {
        link.proof_pending = false;
        link.proven_uid = uid;
        ++m_proofs_accepted;
      }
      if (link.proof_pending && payload.size() >= 2 && payload.back() == '\0' && payload[payload.size() - 2] == '\0') {
        link.proof_pending = false;
        link.proof_refused = true;
        link.state = link_closed;
      }
      m_status_dirty = true;
      break;
    }
    case msg_file_piece:
      on_main([&] { m_files->route_file_reply(payload); });
      break;
    case msg_write_next:
      on_main([&] { m_files->send_next_piece(payload); });
      break;
    case msg_write_done:
      on_main([&] { m_files->handle_write_done(payload); });
      break;
    case msg_push_request:
      if (auto r = read_push_request(payload)) m_hub.add_push_request(*r);
      break;
    case msg_router_list:
      link.state_tick = now();
      for (const auto& rec : read_router_list(payload))
        m_hub.nodes().add_node_text(ipv4_text(rec.ipv4), rec.port);
      break;
    case msg_own_address:
      handle_own_address(link, payload);
      send_hash_searches(link);
      break;
    case msg_search_reply:
      handle_search_reply(payload);
      break;
    case msg_firewall_test:
      start_firewall_probe(payload);
      break;
    case msg_firewall_verdict:
      handle_firewall_verdict(link, payload);
      break;
    case msg_text_delivery_b:
    case msg_text_delivery: {
      const TextDelivery d = read_text_delivery(payload);
      on_main([&] { m_hub.dispatch_text_message(d.sender, d.text); });
      break;
    }
    default:
      // Read whole and dropped: searches and stored files are handled by
      // their own parts, every other id is not the leaf's.
      break;
  }
}

void tpeer::login_accepted(tnetwork_node& link) {
  const std::uint32_t t = now();
  link.login_tick = t;
  if (logged_in_count() >= max_links) drop_pending_links();
  if (m_first_login_tick == 0) m_first_login_tick = t;
  {
    std::lock_guard l(m_own_lock);
    m_accepted_host = link.host;
    m_accepted_port = link.port;
  }
  on_main([&] {
    m_hub.m_first_login_tick = m_first_login_tick;
    m_status_dirty = true;
  });
  link.keepalive_tick = 0;
  send_uid_proof(link);
  // Contacts that did not fit into the login follow now that the link is
  // logged in.
  for (auto it = m_left_out.begin(); it != m_left_out.end(); ++it)
    if (it->first == &link) {
      std::lock_guard l(g_send_lock);
      for (const auto& p : contact_auth_messages(it->second)) queue_message(link, msg_contact_auth, p);
      m_left_out.erase(it);
      break;
    }
}

ByteString tpeer::proof_uid() const {
  const HubProfile p = tkzar::profile();
  return p.uid ? p.uid() : ByteString();
}

void tpeer::send_uid_proof(tnetwork_node& link) {
  // The uid named in the login is proven to this router alone: the
  // signature covers its door token and the address and port dialled.
  const HubProfile p = tkzar::profile();
  const ByteString uid = p.uid ? p.uid() : ByteString();
  if (uid.empty() || !p.identity_sign || link.door_token.size() != 16) return;
  const auto signed_data = p.identity_sign(uid_proof_data(link.door_token, ip_of(link), link.port, uid));
  if (!signed_data) return;
  const ByteString proof = uid_proof_text({uid, signed_data->first, signed_data->second});
  std::lock_guard l(g_send_lock);
  queue_message(link, msg_set_uid, proof);
  link.proof_pending = true;
}

void tpeer::handle_own_address(tnetwork_node& link, const ByteString& payload) {
  const auto a = read_own_address(payload);
  if (!a) return;
  const ByteString text = ipv4_text(a->ipv4);
  {
    std::lock_guard l(m_own_lock);
    m_own_address = text;
  }
  m_hub.set_external_address(text);
  on_main([&] { m_hub.on_network_up(); });
  if (a->token) m_hub.set_keepalive_host(ip_of(link), link.port, *a->token);
  if (a->dht_port) {
    on_main([&] {
      m_hub.m_dht_bootstrap_ip = ip_of(link);
      m_hub.m_dht_bootstrap_port = *a->dht_port;
    });
  }
  m_status_dirty = true;
  link.state_tick = now();
  link.ready_to_publish = true;
  link.publish_count = 0;
  link.unpublish_first = false;
  // One below the current share set: a new link gets the whole list once.
  link.published_generation = m_hub.shares.generation.load() - 1;
}

void tpeer::handle_firewall_verdict(tnetwork_node& link, const ByteString& payload) {
  const auto v = read_firewall_verdict(payload);
  if (!v) return;
  m_hub.set_keepalive_host(ip_of(link), link.port, v->token);
  if (v->reachable && m_countdown >= 1) {
    --m_countdown;
    if (m_countdown <= 2) {
      on_main([&] {
        m_hub.m_firewalled = false;
        m_status_dirty = true;
      });
    }
  }
}

void tpeer::start_firewall_probe(const ByteString& payload) {
  const auto target = read_firewall_test(payload);
  if (!target) return;
  // Only an address that any peer may be pointed at is connected to; any
  // other is reported as not reachable at once.
  if (target->port == 0 || is_blocked_address(target->ipv4) || m_hub.nodes().is_excluded_address(target->ipv4)) {
    send_message(nullptr, msg_firewall_test, firewall_result(false, target->ipv4));
    return;
  }
  bool proxied = false;
  auto s = platform::TcpSocket::connect({platform::Ipv4::from_memory(target->ipv4), target->port},
                                        connect_options(proxied));
  if (!s) {
    send_message(nullptr, msg_firewall_test, firewall_result(false, target->ipv4));
    return;
  }
  m_probes.push_back({std::move(*s), target->ipv4, now()});
}

void tpeer::service_firewall_probes() {
  const std::uint32_t t = now();
  for (auto it = m_probes.begin(); it != m_probes.end();) {
    std::optional<bool> verdict;
    if (t - it->started > kProbeTimeout) {
      verdict = false;
    } else {
      auto done = it->socket.connect_progress();
      if (!done)
        verdict = false;
      else if (*done)
        verdict = true;
    }
    if (verdict) {
      send_message(nullptr, msg_firewall_test, firewall_result(*verdict, it->ipv4));
      it = m_probes.erase(it);
    } else {
      ++it;
    }
  }
}

void tpeer::send_keepalive() {
  on_main([&] {
    m_active_uploads = static_cast<std::uint8_t>(m_hub.m_active_uploads.load() & 0xFF);
    m_upload_queue = m_hub.m_upload_queue_length;
    m_upload_rate_100 = static_cast<std::uint16_t>(m_hub.m_upload_rate.load() / 100);
  });
  const std::uint32_t t = now();
  const ByteString payload =
      keepalive_payload(m_active_uploads, m_hub.get_limit_upload(), m_upload_queue, m_upload_rate_100);
  std::lock_guard l(g_send_lock);
  for (auto* n : m_logged_in) {
    if (n->state != link_logged_in) continue;
    if (t - n->login_tick > 20000 && t - n->keepalive_tick >= 60000) {
      n->keepalive_tick = t;
      queue_message(*n, msg_keepalive, payload);
    }
  }
}

void tpeer::send_proxy_stats() {
  const ByteString payload = upload_stats_payload(m_active_uploads, m_hub.get_limit_upload());
  std::lock_guard l(g_send_lock);
  for (auto* n : m_logged_in)
    if (n->state == link_logged_in && n->proxied) queue_message(*n, msg_upload_stats, payload);
}

void tpeer::expire_links() {
  const std::uint32_t t = now();
  std::lock_guard l(g_send_lock);
  for (auto* n : m_logged_in)
    if (n->state == link_logged_in && t - n->state_tick > 600000) n->state = link_closed;
}

// --- port mapping ---

void tpeer::map_ports() {
  const HubProfile p = tkzar::profile();
  try {
    const std::uint16_t port = m_hub.get_port();
    if (port == 0) return;
    platform::UpnpGateway gateway;
    if (p.port_mapped && p.port_mapped()) {
      (void)gateway.remove_mapping(port, "TCP");
      (void)gateway.remove_mapping(port, "UDP");
    }
    const ByteString client = m_hub.external_address_text();
    (void)gateway.add_mapping(true, port, "NelvoTCP", "TCP", client, port);
    (void)gateway.add_mapping(true, port, "NelvoUDP", "UDP", client, port);
    if (p.set_port_mapped) p.set_port_mapped(true);
  } catch (...) {
    // Mapping is best effort: the node works unmapped.
    g_map_failed.note();
    if (p.set_port_mapped) p.set_port_mapped(false);
  }
}

void tpeer::unmap_ports() {
  const HubProfile p = tkzar::profile();
  if (!p.port_mapped || !p.port_mapped()) return;
  try {
    const std::uint16_t port = m_hub.get_port();
    platform::UpnpGateway gateway;
    (void)gateway.remove_mapping(port, "TCP");
    (void)gateway.remove_mapping(port, "UDP");
  } catch (...) {
    g_unmap_failed.note();
  }
  if (p.set_port_mapped) p.set_port_mapped(false);
}

// --- snapshots ---

int tpeer::logged_in_count() {
  std::lock_guard l(g_send_lock);
  return static_cast<int>(m_logged_in.size());
}

int tpeer::pending_count() { return static_cast<int>(m_pending.size()); }

std::vector<tnetwork_node*> tpeer::logged_in_links() {
  std::lock_guard l(g_send_lock);
  return m_logged_in;
}

ByteString tpeer::own_address_text() {
  std::lock_guard l(m_own_lock);
  return m_own_address;
}

// --- reachability probe ---

tping::tping(tkzar& hub, std::optional<platform::Ipv4> bind) : m_hub(hub), m_bind(bind) {}

tping::~tping() {
  Terminate();
  WaitFor();
}

void tping::Execute() {
  for (int i = 0; i < 10 && !Terminated(); ++i) {
    if (probe_random_node()) return;
    core::sleep_ms(10);
  }
}

bool tping::probe_random_node() {
  const auto picked = m_hub.nodes().pick_random_node();
  if (!picked) return false;
  const auto& [host, port] = *picked;
  const auto address = platform::Ipv4::parse(host);
  if (!address || address->any() || port == 0) return false;
  platform::ConnectOptions o;
  o.local_address = m_bind;
  if (core::g_net) {
    core::TSocksSettings s;
    core::g_net->apply_socks_proxy(s);
    if (!s.SocksIP.empty()) {
      o.proxy = {s.SocksVersion == 5 ? 5 : 4, s.SocksIP,
                 static_cast<std::uint16_t>(std::strtoul(s.SocksPort.c_str(), nullptr, 10)), s.SocksUsername,
                 s.SocksPassword};
    }
  }
  auto socket = platform::TcpSocket::connect({*address, port}, o);
  if (!socket) return false;
  for (std::uint32_t waited = 0; waited <= 15000; waited += 30) {
    auto done = socket->connect_progress();
    if (!done) return false;
    if (Terminated()) return false;
    if (*done) {
      socket->close();
      m_hub.nodes().count_node_report(host, port);
      core::sleep_ms(500);
      m_hub.nodes().add_node_text(host, port);
      return true;
    }
    core::sleep_ms(30);
  }
  return false;
}

}  // namespace nelvo::overlay
