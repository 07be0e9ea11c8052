/*
 * Decides which overlay nodes may be known, tried and saved. Seed text and stored rows become
 * nodes in load_nodes; addresses heard later pass filtered() and then add_locked, which refreshes
 * a known host or appends a new one. pick_node_to_try marks a node in use and counts an attempt,
 * node_connected counts a success, and release_node or node_failed hands the node back; score()
 * turns those counters into the rank used by the sorts. Nodes and failed addresses have separate
 * non-recursive mutexes, so functions ending in _locked expect the caller to hold m_lock.
 */
#include "overlay/nodes.h"
#include "core/bytes.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>

namespace nelvo::overlay {

std::mt19937& shuffle_random() {
  // Seeded once per thread and used without a lock, so the returned reference must stay on the
  // calling thread.
  thread_local std::mt19937 engine{std::random_device{}()};
  return engine;
}

const char* const kBuiltinSeedNodes = "192.0.2.1 5010 0 0 0 0 0 0\n";

namespace {

// Atomic because the address filters read it without holding a lock.
std::atomic<bool> g_loopback_peers{false};

std::uint8_t octet(std::uint32_t ipv4, int i) { return static_cast<std::uint8_t>((ipv4 >> (8 * i)) & 0xFF); }

// One row of the blocked-range table: a first octet, then a condition on
// the second octet (any, one, a range), the same for the third, and for one
// row a fixed fourth octet. Deployment data: ranges that no overlay node may
// sit in (reserved, shared, benchmarking and broadcast space).
struct BlockedRow {
  std::uint8_t a;
  int b_lo, b_hi;  // -1, -1: any
  int c_lo, c_hi;  // -1, -1: any
  int d = -1;      // -1: any
};
constexpr BlockedRow kBlocked[] = {
    {100, 64, 127, -1, -1},  // shared address space
    {169, 254, 254, -1, -1},  // link-local
    {192, 0, 0, 0, 0},        // protocol assignments
    {198, 18, 19, -1, -1},    // benchmarking
    {198, 51, 51, 100, 100},  // documentation
    {203, 0, 0, 113, 113},    // documentation
    {255, 255, 255, 255, 255, 255},  // limited broadcast
};

// A negative lower bound means the row does not care about this octet; otherwise both ends are
// included.
bool in(int lo, int hi, int v) { return lo < 0 || (v >= lo && v <= hi); }

// Clears `ok` on failure and never sets it, so one flag can cover a run of calls and be tested at
// the end. An empty field, a sign, a trailing character or a value above 32 bits all fail.
std::uint32_t parse_u32(std::string_view s, bool& ok) {
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  ok = ok && ec == std::errc() && end == s.data() + s.size();
  return v;
}

}  // namespace

void set_loopback_peers(bool allowed) { g_loopback_peers = allowed; }
bool loopback_peers() { return g_loopback_peers; }

std::uint32_t ipv4_value(std::string_view dotted) {
  auto a = platform::Ipv4::parse(dotted);
  // Text that does not parse gives 0, which is_private_address treats as private, so a bad host is
  // refused by the same filters.
  return a ? a->to_memory() : 0;
}

ByteString ipv4_text(std::uint32_t ipv4) { return platform::Ipv4::from_memory(ipv4).text(); }

bool is_blocked_address(std::uint32_t ipv4) {
  const int a = octet(ipv4, 0), b = octet(ipv4, 1), c = octet(ipv4, 2), d = octet(ipv4, 3);
  for (const auto& row : kBlocked)
    if (row.a == a && in(row.b_lo, row.b_hi, b) && in(row.c_lo, row.c_hi, c) && (row.d < 0 || row.d == d))
      return true;
  return false;
}

bool is_private_address(std::uint32_t ipv4) {
  const int a = octet(ipv4, 0), b = octet(ipv4, 1);
  // First octet 0 covers the value 0 of unparsable text; 224 and above takes in multicast,
  // reserved space and limited broadcast.
  if (a == 0 || a == 10 || a >= 224) return true;
  if (a == 127) return !g_loopback_peers || ipv4 == ipv4_value("127.0.0.1");
  if (a == 172 && b >= 16 && b <= 31) return true;
  if (a == 192 && b == 168) return true;
  return false;
}

bool is_private_address_text(std::string_view dotted) {
  auto a = platform::Ipv4::parse(dotted);
  // Text that is not an address counts as private, so callers refuse it.
  return !a || is_private_address(a->to_memory());
}

// Example: 3 connects, 3 attempts, 10 reports, seen an hour ago and known for 12 days gives r = 1
// and f = 4, so (15 + 1) * 2 * 4 = 128. With 7 attempts r is 0.5 and the score falls to (15 + 2) *
// 1 * 4 = 68.
float tnetwork_node::score(std::uint32_t now) const {
  // Unsigned: a last_seen later than `now` wraps to a huge age and so ranks as very old.
  const std::uint32_t since_seen = now - last_seen;
  // A node that never connected scores 1 only while untried, reported more than five times and
  // seen within the last 30 minutes.
  if (connects == 0) return (reports > 5 && attempts == 0 && since_seen < 1800) ? 1.0f : 0.0f;
  // Adding 1.0 computes in double, so a full counter cannot wrap, and keeps r above zero for the
  // division below.
  const float r = static_cast<float>(connects + 1.0) / static_cast<float>(attempts + 1.0);
  float f;
  if (since_seen < 86400)
    f = (static_cast<float>(static_cast<std::int64_t>(last_seen) - first_seen) / 86400.0f >= 10.0f) ? 4.0f : 2.0f;
  else
    f = 86400.0f / static_cast<float>(since_seen);
  return (5.0f * static_cast<float>(connects) + (static_cast<float>(reports) / r) / 10.0f) * (2.0f * r) * f;
}

std::uint32_t tnetwork_node::ipv4() const { return ipv4_value(host); }

std::optional<SeedLine> parse_seed_line(std::string_view line) {
  if (line.find('<') != std::string_view::npos || line.find('#') != std::string_view::npos) return std::nullopt;
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  std::vector<std::string_view> f;
  std::size_t start = 0;
  // Up to nine pieces are cut so that a line with too many fields fails the count of eight instead
  // of passing with its tail ignored. Two spaces in a row make an empty field, which parse_u32
  // refuses.
  while (start <= line.size() && f.size() < 9) {
    const auto sp = line.find(' ', start);
    f.push_back(line.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start));
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  if (f.size() != 8 || !platform::Ipv4::parse(f[0])) return std::nullopt;
  bool ok = true;
  SeedLine s;
  s.host = ByteString(f[0]);
  const std::uint32_t port = parse_u32(f[1], ok);
  // Tested before the narrowing cast, which would otherwise turn 65537 into port 1.
  if (port > 65535) return std::nullopt;
  s.port = static_cast<std::uint16_t>(port);
  s.reports = parse_u32(f[2], ok);
  s.attempts = parse_u32(f[3], ok);
  s.connects = parse_u32(f[4], ok);
  s.first_seen = parse_u32(f[5], ok);
  s.last_seen = parse_u32(f[6], ok);
  s.last_attempt = parse_u32(f[7], ok);
  if (!ok) return std::nullopt;
  return s;
}

namespace {

// The pieces are views into `text`, which must outlive them. A last line without a newline is
// kept, and a final newline adds no empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Six bytes: the octets in written order, then the port with its low byte first, so port 5010
// (0x1392) ends in 92 13.
ByteString packed_record(std::uint32_t ipv4, std::uint16_t port) {
  ByteString r;
  for (int i = 0; i < 4; ++i) r.push_back(static_cast<char>(octet(ipv4, i)));
  core::put_le16(r, port);
  return r;
}

}  // namespace

std::vector<ByteString> import_nodes_text(std::string_view text, std::size_t limit) {
  std::vector<ByteString> out;
  const auto lines = lines_of(text);
  for (auto it = lines.rbegin(); it != lines.rend() && out.size() < limit; ++it) {
    const auto s = parse_seed_line(*it);
    if (!s || s->port == 0) continue;
    const std::uint32_t ip = ipv4_value(s->host);
    if (is_private_address(ip)) continue;
    if (is_blocked_address(ip)) break;
    out.push_back(packed_record(ip, s->port));
  }
  return out;
}

NodeList::NodeList(Clock unix_now, Random random) : m_now(std::move(unix_now)), m_random(std::move(random)) {}

std::size_t NodeList::size() {
  std::lock_guard l(m_lock);
  return m_nodes.size();
}

void NodeList::load_failed_routers(const NodeStore& store) {
  std::lock_guard l(m_failed_lock);
  // Loading replaces the list; a store without the two callbacks leaves it empty.
  m_failed.clear();
  if (!store.failed_router_count || !store.failed_router_at) return;
  const int n = store.failed_router_count();
  for (int row = 0; row < n && m_failed.size() < 1000; ++row) {
    auto ip = store.failed_router_at(row);
    // The first row without an address ends the load, even if later rows have one.
    if (!ip) break;
    m_failed.push_back(*ip);
  }
}

void NodeList::save_failed_routers(const NodeStore& store) {
  std::vector<std::uint32_t> sorted;
  {
    std::lock_guard l(m_failed_lock);
    // Ascending by the address read with its first octet most significant.
    std::sort(m_failed.begin(), m_failed.end(), [](std::uint32_t x, std::uint32_t y) {
      return __builtin_bswap32(x) < __builtin_bswap32(y);
    });
    // The copy lets the store callbacks run after the lock is released. As the list is sorted
    // first, anything beyond 1000 entries that goes unsaved is at the high end of the addresses.
    sorted = m_failed;
  }
  if (!store.set_failed_router_at) return;
  for (std::size_t i = 0; i < sorted.size() && i < 1000; ++i) store.set_failed_router_at(static_cast<int>(i), sorted[i]);
}

// The failed list is loaded before m_lock is taken, so the two locks are not nested. The router
// callbacks run under m_lock and must not call back into this list.
void NodeList::load_nodes(const NodeStore& store, std::string_view seed_text) {
  load_failed_routers(store);
  const std::uint32_t now = m_now();
  std::lock_guard l(m_lock);
  const int rows = store.router_count ? store.router_count() : -1;
  if (rows > 0 && store.router_at) {
    for (int row = 0; row < rows; ++row) {
      const SeedLine s = store.router_at(row);
      auto n = std::make_unique<tnetwork_node>();
      n->host = s.host;
      n->port = s.port;
      n->reports = s.reports;
      n->attempts = s.attempts;
      n->connects = s.connects;
      n->first_seen = s.first_seen;
      n->last_seen = s.last_seen;
      n->last_attempt = s.last_attempt;
      m_nodes.push_back(std::move(n));
    }
    // A seed that names a known router's host at another port: the router
    // moved (a restart drew a new port) and the seed list says where it is
    // now. It joins the list beside the known one, so both are tried and
    // the one that answers is kept.
    const std::size_t saved = m_nodes.size();
    // Only the first `saved` nodes are compared, so seeds added by this loop do not count as known
    // routers. With a host saved at port 5000, a seed for it at 6000 is added, while one at 5000
    // or for an unknown host is passed over.
    for (const auto& line : lines_of(seed_text)) {
      const auto s = parse_seed_line(line);
      if (!s || s->host == "127.0.0.1" || s->port == 0) continue;
      bool moved = false, known = false;
      for (std::size_t i = 0; i < saved; ++i) {
        moved = moved || m_nodes[i]->host == s->host;
        known = known || (m_nodes[i]->host == s->host && m_nodes[i]->port == s->port);
      }
      if (!moved || known) continue;
      auto n = std::make_unique<tnetwork_node>();
      n->host = s->host;
      n->port = s->port;
      n->first_seen = n->last_seen = now;
      // Dated 1200 seconds back so that pick_node_to_try, which wants an age of at least the node
      // count, can take it at once in a list of up to 1200 nodes.
      n->last_attempt = now - 1200;
      m_nodes.push_back(std::move(n));
    }
    return;
  }
  const auto lines = lines_of(seed_text);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const auto s = parse_seed_line(*it);
    if (!s || s->host == "127.0.0.1" || s->port == 0 || find_host_locked(s->host)) continue;
    auto n = std::make_unique<tnetwork_node>();
    n->host = s->host;
    n->port = s->port;
    n->reports = s->reports;
    n->connects = s->connects;
    // Keeps connects from exceeding attempts, so the success ratio in score() is at most 1.
    n->attempts = std::max(s->attempts, s->connects);
    n->last_attempt = s->last_attempt;
    // The first test is needed because a future time would wrap the subtraction to a large age.
    // With now = 10000, a last attempt at 9500 becomes 8800.
    if (n->last_attempt > now || now - n->last_attempt < 1200) n->last_attempt = now - 1200;
    n->first_seen = s->first_seen;
    n->last_seen = s->last_seen;
    // Missing times become three days ago, so score() uses the fading factor 86400 / 259200, about
    // a third, if the seed has connects.
    if (n->first_seen == 0 || n->last_seen == 0) n->first_seen = n->last_seen = now - 3 * 86400;
    m_nodes.push_back(std::move(n));
    break;  // one seed node is enough to find the others
  }
}

void NodeList::save_nodes(const NodeStore& store) {
  // Runs before m_lock is taken, since it uses the failed list's own lock.
  save_failed_routers(store);
  std::lock_guard l(m_lock);
  // Reorders m_nodes itself: indexes noted earlier are stale, while node pointers stay good
  // because the vector holds owning pointers.
  sort_best_first_locked();
  for (std::size_t i = 0; i < m_nodes.size(); ++i) {
    const auto& n = *m_nodes[i];
    if (n.host == "127.0.0.1") continue;
    if (store.set_router_at)
      store.set_router_at(static_cast<int>(i), SeedLine{n.host, n.port, n.reports, n.attempts, n.connects,
                                                        n.first_seen, n.last_seen, n.last_attempt});
    break;
  }
}

// Matches the host text alone and ignores the port, so a router under two ports yields whichever
// comes first.
tnetwork_node* NodeList::find_host_locked(std::string_view host) {
  for (auto& n : m_nodes)
    if (n->host == host) return n.get();
  return nullptr;
}

// True means refuse. Callers run it before taking m_lock, because is_excluded_address locks the
// failed list.
bool NodeList::filtered(const ByteString& host, std::uint32_t ipv4, std::uint16_t port) {
  if (host == "0.0.0.0" || host == "127.0.0.1" || port == 0 || ipv4 == 0) return true;
  return is_blocked_address(ipv4) || is_excluded_address(ipv4);
}

void NodeList::sort_best_first_locked() {
  // Read once so that scores cannot change during the sort, which would break the comparator's
  // ordering.
  const std::uint32_t now = m_now();
  std::sort(m_nodes.begin(), m_nodes.end(), [now](const auto& x, const auto& y) {
    return std::nearbyint(x->score(now)) > std::nearbyint(y->score(now));
  });
}

void NodeList::sort_weakest_first_locked() {
  const std::uint32_t now = m_now();
  std::sort(m_nodes.begin(), m_nodes.end(),
            [now](const auto& x, const auto& y) { return x->score(now) < y->score(now); });
}

// Frees the node, so a raw pointer to one that is not in use may dangle after this. With every
// node in use nothing is removed.
void NodeList::drop_weakest_node_locked() {
  if (m_nodes.empty()) return;
  sort_weakest_first_locked();
  for (auto it = m_nodes.begin(); it != m_nodes.end(); ++it)
    if (!(*it)->in_use) {
      m_nodes.erase(it);
      return;
    }
}

void NodeList::add_locked(const ByteString& host, std::uint16_t port, bool reported, bool wait_for_reported) {
  const std::uint32_t now = m_now();
  if (auto* n = find_host_locked(host)) {
    // reset_node_link leaves report_counted alone, so repeated sightings of a host raise its
    // reports once. The known port is kept even if `port` differs.
    if (!n->report_counted) {
      ++n->reports;
      n->report_counted = true;
    }
    if (reported) n->reported_new = true;
    n->last_seen = now;
    return;
  }
  // While a reported node still waits for its first try, another new host is dropped, not queued;
  // pick_node_to_try clears the flag when it takes the node.
  if (wait_for_reported)
    for (auto& n : m_nodes)
      if (n->reported_new) return;
  drop_weakest_node_locked();
  auto n = std::make_unique<tnetwork_node>();
  n->host = host;
  n->port = port;
  n->first_seen = n->last_seen = now;
  n->reported_new = reported;
  m_nodes.push_back(std::move(n));
}

void NodeList::add_node_text(const ByteString& host, std::uint16_t port) {
  if (filtered(host, ipv4_value(host), port)) return;
  std::lock_guard l(m_lock);
  add_locked(host, port, true, true);
}

void NodeList::add_node_address(std::uint32_t ipv4, std::uint16_t port) {
  const ByteString host = ipv4_text(ipv4);
  if (filtered(host, ipv4, port)) return;
  std::lock_guard l(m_lock);
  add_locked(host, port, false, false);
}

void NodeList::add_nodes_from_packed(std::string_view packed) {
  int added = 0;
  // A tail shorter than six bytes is ignored: 20 bytes hold three records. The limit of six counts
  // new hosts only, as known ones are just refreshed.
  for (std::size_t at = 0; at + 6 <= packed.size() && added < 6; at += 6) {
    const auto rec = read_router_records(packed.substr(at, 6), 0);
    std::uint32_t ip = 0;
    std::uint16_t port = 0;
    if (!rec.empty()) {
      ip = rec[0].ipv4;
      port = rec[0].port;
    }
    const ByteString host = ipv4_text(ip);
    // An unreadable record leaves address and port at 0 and is refused here. The lock is taken per
    // record, after this check.
    if (filtered(host, ip, port)) continue;
    std::lock_guard l(m_lock);
    if (!find_host_locked(host)) ++added;
    add_locked(host, port, false, false);
  }
}

void NodeList::add_nodes_from_strings(const std::vector<ByteString>& items) {
  for (const auto& item : items)
    if (item.size() > 5) {
      const auto rec = read_router_records(std::string_view(item).substr(0, 6), 0);
      if (!rec.empty()) add_node_address(rec[0].ipv4, rec[0].port);
    }
}

// `allowed` must be set here, unlike in pick_node_to_try, and runs under m_lock, so it must not
// call a locking method of this list.
bool NodeList::any_node(const std::function<bool(const tnetwork_node&)>& allowed) {
  std::lock_guard l(m_lock);
  return std::any_of(m_nodes.begin(), m_nodes.end(), [&](const auto& n) { return allowed(*n); });
}

tnetwork_node* NodeList::pick_node_to_try(const std::function<bool(const tnetwork_node&)>& allowed) {
  const std::uint32_t now = m_now();
  std::lock_guard l(m_lock);
  const auto n_count = static_cast<std::uint32_t>(m_nodes.size());
  auto may = [&](const tnetwork_node& n) { return !allowed || allowed(n); };
  // Marking the node under the lock keeps a second caller from getting it and
  // drop_weakest_node_locked from freeing it. The caller gives it back through release_node or
  // node_failed.
  auto take = [&](tnetwork_node* n) {
    n->in_use = true;
    n->reported_new = false;
    n->last_attempt = now;
    ++n->attempts;
    return n;
  };
  // Newly reported nodes go first, from the back, where add_locked appends them. In both passes a
  // node rests for as many seconds as the list has nodes: among 40, one tried at 1000 is due again
  // at 1040.
  for (auto it = m_nodes.rbegin(); it != m_nodes.rend(); ++it) {
    auto& n = **it;
    if (n.reported_new && !n.in_use && now - n.last_attempt >= n_count && may(n)) return take(&n);
  }
  sort_best_first_locked();
  for (auto& n : m_nodes)
    if (!n->in_use && now - n->last_attempt >= n_count && may(*n)) return take(n.get());
  return nullptr;
}

void NodeList::node_connected(tnetwork_node& node) {
  std::lock_guard l(m_lock);
  ++node.connects;
  node.last_seen = m_now();
}

// Credits the success for the attempt pick_random_node counted; the pair is looked up again
// because the node may have been removed during the probe.
void NodeList::count_node_report(const ByteString& host, std::uint16_t port) {
  std::lock_guard l(m_lock);
  for (auto& n : m_nodes)
    if (n->host == host && n->port == port) {
      ++n->connects;
      n->last_seen = m_now();
      return;
    }
}

void NodeList::reset_node_link(tnetwork_node& node) {
  node.state = link_none;
  node.socket.close();
  node.proxied = false;
  node.send_queue.clear();
  node.search_ids.clear();
  node.receive_buffer.clear();
  node.pending_login.clear();
  node.door_token.clear();
  node.proof_pending = node.proof_refused = false;
  node.proven_uid.clear();
  node.state_tick = node.keepalive_tick = node.login_tick = 0;
  // Cleared last: from here the node can be picked again or freed, so the old link's socket and
  // buffers must already be gone.
  node.in_use = false;
}

void NodeList::release_node(tnetwork_node& node) {
  {
    std::lock_guard l(m_lock);
    node.last_seen = m_now();
  }
  // Called after the lock's scope ends. The caller must not use `node` afterwards, since the list
  // may free it.
  reset_node_link(node);
}

void NodeList::node_failed(tnetwork_node& node) {
  // The address is read before the release, while the node is still held. An unparsable host gives
  // 0, which add_failed_router ignores as private.
  add_failed_router(node.ipv4());
  release_node(node);
}

void NodeList::add_failed_router(std::uint32_t ipv4) {
  // Checked before locking because is_excluded_address takes the same mutex. It also keeps private
  // and already listed addresses out.
  if (is_excluded_address(ipv4)) return;
  std::lock_guard l(m_failed_lock);
  m_failed.push_back(ipv4);
}

bool NodeList::is_excluded_address(std::uint32_t ipv4) {
  if (is_private_address(ipv4)) return true;
  std::lock_guard l(m_failed_lock);
  return std::find(m_failed.begin(), m_failed.end(), ipv4) != m_failed.end();
}

std::vector<std::uint32_t> NodeList::failed_routers() {
  std::lock_guard l(m_failed_lock);
  return m_failed;
}

std::optional<std::pair<ByteString, std::uint16_t>> NodeList::pick_random_node() {
  std::lock_guard l(m_lock);
  if (m_nodes.size() <= 1) return std::nullopt;
  // The index is not checked, so m_random must return a value below its bound. The node is not
  // marked in use; the caller gets copies that stay valid if it is removed.
  auto& n = *m_nodes[m_random(static_cast<std::uint32_t>(m_nodes.size()))];
  ++n.attempts;
  return std::make_pair(n.host, n.port);
}

}  // namespace nelvo::overlay
