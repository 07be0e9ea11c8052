// The known-node list: every overlay node this process knows of, with the
// counters that rank them; the failed-router list; and the address filters
// every overlay and transfer component applies before it talks to an
// address (blocked ranges, private ranges, excluded addresses).
//
// A node that the leaf links to carries the link's own fields (socket,
// buffers, state, ticks, keys) while it is in use.
//
// Invariants:
//  1. Every operation on the list takes the list's lock for its whole run
//     and takes no second lock while holding it.
//  2. A node in use is never removed or freed by the list: a link's node
//     stays valid while the leaf holds it.
//  3. Weakest first sorts by raw score, lowest first; best first sorts by
//     the score rounded half to even, highest first. Neither comparator
//     breaks ties, and the weakest-first equality of the system (scores at
//     most half a point apart) is never handed to a sort.
//  4. All of 127.0.0.0/8 is private unless loopback peers are allowed, so an
//     address named by a peer never points a node at its own machine.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/types.h"
#include "overlay/link.h"
#include "platform/socket.h"

namespace nelvo::overlay {

// Link states.
enum LinkState : std::uint8_t {
  link_none = 0,
  link_connecting = 1,
  link_logged_in = 2,
  link_closed = 3,
  link_opener_sent = 4,
  link_login_ready = 5,
  link_login_sent = 6,
};

struct tnetwork_node {
  std::uint32_t reports = 0;
  std::uint32_t attempts = 0;
  std::uint32_t connects = 0;
  std::uint32_t first_seen = 0;
  std::uint32_t last_seen = 0;
  std::uint32_t last_attempt = 0;
  bool in_use = false;
  bool report_counted = false;
  bool reported_new = false;
  bool nick_verdict = false;
  ByteString host;  // dotted IPv4
  std::uint16_t port = 0;

  // Link fields (the leaf's).
  LinkKeys keys;
  std::uint8_t state = link_none;
  std::deque<ByteString> send_queue;
  std::vector<ByteString> search_ids;
  platform::TcpSocket socket;
  bool proxied = false;
  ByteString receive_buffer;
  ByteString pending_login;  // the framed login, or what is left of it to send
  std::uint32_t state_tick = 0;
  std::uint32_t keepalive_tick = 0;
  std::uint32_t login_tick = 0;
  std::uint32_t published_generation = 0;
  std::uint32_t publish_count = 0;
  bool ready_to_publish = false;
  bool unpublish_first = false;
  ByteString door_token;      // the 16-byte token of the door reply
  bool proof_pending = false;  // the uid proof went out, no verdict yet
  bool proof_refused = false;  // the router refused it: counted as failed
  ByteString proven_uid;       // the uid this router accepted on this connection

  // The node's score at unix time `now`.
  float score(std::uint32_t now) const;
  std::uint32_t ipv4() const;  // 0 when the host text is not an address
};

// One line of a seed list: host port reports attempts connects first_seen
// last_seen last_attempt.
struct SeedLine {
  ByteString host;
  std::uint16_t port = 0;
  std::uint32_t reports = 0, attempts = 0, connects = 0, first_seen = 0, last_seen = 0, last_attempt = 0;
};
// Nothing for a line with "<" or "#", or one whose fields do not parse.
std::optional<SeedLine> parse_seed_line(std::string_view line);

// The built-in seed list, in the seed-line form.
extern const char* const kBuiltinSeedNodes;

// Where the list is saved (the settings store's routers and failed_routers
// tables).
struct NodeStore {
  std::function<int()> router_count;  // -1: not open
  std::function<SeedLine(int row)> router_at;
  std::function<void(int row, const SeedLine&)> set_router_at;
  std::function<int()> failed_router_count;
  std::function<std::optional<std::uint32_t>(int row)> failed_router_at;
  std::function<void(int row, std::uint32_t ipv4)> set_failed_router_at;
};

// --- address filters (IPv4 values, first octet in the lowest byte) ---
bool is_blocked_address(std::uint32_t ipv4);
bool is_private_address(std::uint32_t ipv4);
bool is_private_address_text(std::string_view dotted);
// Whether 127.0.0.0/8 other than 127.0.0.1 counts as an ordinary address
// (multi-node tests, benchmarks and demos only); off by default.
void set_loopback_peers(bool allowed);
bool loopback_peers();

std::uint32_t ipv4_value(std::string_view dotted);  // 0 when not dotted IPv4

// The random engine of the source and tracker shuffles (one per thread).
std::mt19937& shuffle_random();
// Shuffles the items from `start` to the end.
template <class T>
void shuffle_from(std::vector<T>& list, int start) {
  if (start < 0 || static_cast<std::size_t>(start) >= list.size()) return;
  std::shuffle(list.begin() + start, list.end(), shuffle_random());
}
ByteString ipv4_text(std::uint32_t ipv4);

class NodeList {
 public:
  // The unix-time and random sources (tests drive both).
  using Clock = std::function<std::uint32_t()>;
  using Random = std::function<std::uint32_t(std::uint32_t bound)>;  // 0..bound-1
  NodeList(Clock unix_now, Random random);

  std::unique_lock<std::mutex> lock() { return std::unique_lock(m_lock); }
  // Under lock(): the nodes in their order.
  std::vector<std::unique_ptr<tnetwork_node>>& nodes_locked() { return m_nodes; }
  std::size_t size();

  // Loading and saving.
  void load_nodes(const NodeStore& store, std::string_view seed_text);
  void save_nodes(const NodeStore& store);
  void load_failed_routers(const NodeStore& store);
  void save_failed_routers(const NodeStore& store);

  // Adders.
  void add_node_text(const ByteString& host, std::uint16_t port);
  void add_node_address(std::uint32_t ipv4, std::uint16_t port);
  void add_nodes_from_packed(std::string_view packed);
  void add_nodes_from_strings(const std::vector<ByteString>& items);

  // `allowed` (when given) passes only the nodes that may be tried now: the
  // others are left as they are, for a later pick.
  tnetwork_node* pick_node_to_try(const std::function<bool(const tnetwork_node&)>& allowed = {});
  // Whether any listed node passes `allowed`.
  bool any_node(const std::function<bool(const tnetwork_node&)>& allowed);
  void node_connected(tnetwork_node& node);
  void count_node_report(const ByteString& host, std::uint16_t port);
  void release_node(tnetwork_node& node);
  void node_failed(tnetwork_node& node);
  static void reset_node_link(tnetwork_node& node);

  void add_failed_router(std::uint32_t ipv4);
  bool is_excluded_address(std::uint32_t ipv4);
  std::vector<std::uint32_t> failed_routers();

  // Picks a node at random for the reachability probe: its host, address
  // and port, attempts + 1; nothing with one node or none.
  std::optional<std::pair<ByteString, std::uint16_t>> pick_random_node();

  // Sorts (under the caller's lock).
  void sort_best_first_locked();
  void sort_weakest_first_locked();
  void drop_weakest_node_locked();

 private:
  tnetwork_node* find_host_locked(std::string_view host);
  bool filtered(const ByteString& host, std::uint32_t ipv4, std::uint16_t port);
  void add_locked(const ByteString& host, std::uint16_t port, bool reported, bool wait_for_reported);

  Clock m_now;
  Random m_random;
  std::mutex m_lock;
  std::vector<std::unique_ptr<tnetwork_node>> m_nodes;
  std::mutex m_failed_lock;
  std::vector<std::uint32_t> m_failed;
};

// The seed file "nodes.dat": 6-byte records [IPv4][port], from the last line
// backwards, at most `limit`; a blocked address ends the import.
std::vector<ByteString> import_nodes_text(std::string_view text, std::size_t limit);

}  // namespace nelvo::overlay
