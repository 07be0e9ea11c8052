// The engine's mainline-DHT node: KRPC over one UDP socket, the answers to
// ping, find_node, get_peers and announce_peer, a bounded store of announced
// peers, its own queries and the iterative searches (toward its own id, the
// routing zones' random targets, and each transfer's info hash).
//
// Invariants:
//  1. Datagrams are outside input: a datagram is at most kMaxDatagram bytes,
//     parsing is a bounded scan (at most 11 entries per dictionary, nesting at
//     most 4 deep), and anything malformed or unmatched is dropped silently.
//  2. An answer counts only when its transaction id, address and port match
//     a pending query; pending queries expire after 20 s.
//  3. Tokens are the first 8 bytes of SHA-1(secret + dotted address); the
//     secret is 20 random bytes replaced every 5 minutes, and the current and
//     the previous secret are accepted.
//  4. The outgoing queue holds at most 1000 datagrams, the peer store 2000
//     hashes of at most 100 peers each, the ping list 100 addresses.
//  5. All times are second stamps handed in by the caller (the driven clock).
//  6. A pending transaction names the search it serves by serial; an answer
//     for a search that is gone or stopping still updates the routing table
//     and nothing else.
//
// A search's life: started (candidates taken from the routing table) ->
// asking (up to 4 new candidates each step) -> stopping (no candidates
// after 10 s; a peer search also at 60 answers or 75 s) -> deleted (a node
// search 45 s after it started, or 10 s once it has more than 9 answers; a
// peer search at 80 s), giving its contacts back to the table.
//
// Threads: the node, its table and its searches belong to the engine
// thread (bt/engine.h); no mutex guards them.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "bt/dht_table.h"
#include "core/types.h"
#include "platform/socket.h"

namespace nelvo::bt {

class tBittorrentTransfer;

inline constexpr std::size_t kMaxDatagram = 10000;
inline constexpr std::size_t kMaxQueue = 1000;
inline constexpr std::size_t kMaxStoreHashes = 2000;
inline constexpr std::size_t kMaxStorePeers = 100;
inline constexpr std::size_t kMaxPingList = 100;
inline constexpr std::uint32_t kAnnounceRadius = 0x1000000;
inline constexpr std::uint16_t kDefaultBootstrapPort = 6881;

// One KRPC message as the scan found it. Values the scan did not meet stay
// empty; integers keep their digits.
enum class KrpcKind : std::uint8_t { none = 0, query = 1, answer = 2, error = 3 };
struct KrpcMessage {
  KrpcKind kind = KrpcKind::none;
  ByteString method, t, id, target, info_hash, port, token, nodes;
  std::vector<ByteString> values;
};
// False when the datagram is malformed or no KRPC message.
bool parse_krpc(std::string_view datagram, KrpcMessage& out);

// What a pending transaction asked.
enum class DhtQuery : std::uint8_t { ping = 1, get_peers = 2, find_node = 3, announce_peer = 4 };

struct DhtTransaction {
  std::uint32_t sent = 0;
  std::uint16_t t = 0;
  DhtQuery kind = DhtQuery::ping;
  std::uint32_t address = 0;
  std::uint16_t port = 0;
  std::uint32_t search = 0;  // the serial of the search it serves, 0 none
};

struct DhtDatagram {
  std::uint32_t address = 0;
  std::uint16_t port = 0;
  ByteString bytes;
};

struct DhtStoreEntry {
  ByteString info_hash;
  std::uint32_t last_announce = 0;
  std::vector<ByteString> peers;  // 6 bytes each, oldest first
};

// A node search walks toward an id (our own, a zone's random target); a
// peer search asks for the peers of an info hash.
enum class SearchKind : std::uint8_t { node = 2, peers = 3 };

struct TmDHTsearch {
  std::uint32_t serial = 0;
  SearchKind kind = SearchKind::node;
  bool stopping = false;
  std::uint32_t started = 0, answers = 0, last_activity = 0;
  mdht_id target;
  ContactList candidates, asked, answered, best, received, initial;
};

class TMdht {
 public:
  TMdht(const mdht_id& own, std::uint32_t now);
  ~TMdht();

  // --- what the node reads of its owner ---
  std::function<std::uint16_t()> listen_port;   // our BitTorrent port, announced
  std::function<bool()> firewalled;             // true: no announces are sent
  std::vector<std::unique_ptr<tBittorrentTransfer>>* transfers = nullptr;
  // "host" or "host:port"; empty means no bootstrap.
  ByteString bootstrap_host;
  // Resolves a host name to an IPv4 value (first octet lowest); 0 on failure.
  std::function<std::uint32_t(const ByteString&)> resolve;

  // --- socket ---
  bool open_dht_socket(const platform::Endpoint& local);
  // Reads and handles at most `max` waiting datagrams.
  int receive_dht_packets(std::uint32_t now, int max);
  void send_dht_queue();
  std::optional<platform::Endpoint> local_endpoint() const;
  int socket_fd() const { return m_socket.fd(); }

  // --- messages ---
  void handle_datagram(std::string_view bytes, std::uint32_t ip, std::uint16_t port, std::uint32_t now);
  void send_ping(std::uint32_t ip, std::uint16_t port, std::uint32_t now);
  void send_find_node(std::uint32_t ip, std::uint16_t port, const mdht_id& target, std::uint32_t search,
                      std::uint32_t now);
  void send_get_peers(std::uint32_t ip, std::uint16_t port, const ByteString& info_hash, std::uint32_t search,
                      std::uint32_t now);
  void send_announce(std::uint32_t ip, std::uint16_t port, const ByteString& info_hash, const ByteString& token,
                     std::uint32_t now);
  void note_node(const mdht_id& id, std::uint32_t ip, std::uint16_t port, std::uint32_t now);
  ByteString token_for(std::uint32_t ip) const;
  bool token_valid(std::uint32_t ip, std::string_view token) const;
  void rotate_secret();
  // Learned from a peer wire port message.
  void add_ping_address(std::uint32_t ip, std::uint16_t port);

  // --- upkeep and searches ---
  void dht_upkeep(std::uint32_t now);
  void zone_timers(std::uint32_t now);
  bool search_own_node(std::uint32_t now);
  bool search_torrent_peers(tBittorrentTransfer& t, std::uint32_t now);
  bool start_search(SearchKind kind, const mdht_id& target, std::uint32_t now);
  void advance_search(TmDHTsearch& s, std::uint32_t now);
  void stop_search(TmDHTsearch& s, std::uint32_t now);
  TmDHTsearch* find_search(std::uint32_t serial);

  TMDHTRoutingTable table;
  std::deque<DhtDatagram> queue;
  std::vector<DhtTransaction> pending;
  std::vector<ByteString> ping_list;
  std::vector<std::unique_ptr<TmDHTsearch>> searches;
  std::vector<DhtStoreEntry> store;
  std::uint16_t transaction = 0;
  std::uint32_t bootstrap_ip = 0;
  std::uint16_t bootstrap_port = kDefaultBootstrapPort;
  std::uint32_t started = 0, last_valid_packet = 0, next_own_search = 0, last_bootstrap = 0;
  std::uint32_t last_purge = 0, last_upkeep = 0, last_secret_change = 0, last_transfer_try = 0;

 private:
  void queue_datagram(std::uint32_t ip, std::uint16_t port, ByteString bytes);
  std::uint16_t next_transaction(DhtQuery kind, std::uint32_t ip, std::uint16_t port, std::uint32_t search,
                                 std::uint32_t now);
  void answer_query(const KrpcMessage& m, std::uint32_t ip, std::uint16_t port, std::uint32_t now);
  void handle_answer(const KrpcMessage& m, std::uint32_t ip, std::uint16_t port, std::uint32_t now);
  ContactList take_nodes(std::string_view nodes, std::uint32_t now);
  void hand_nodes(TmDHTsearch& s, const ContactList& records, std::uint32_t ip, std::uint16_t port,
                  std::uint32_t now);
  void query_candidate(TmDHTsearch& s, const ContactPtr& c, std::uint32_t now);
  ByteString nodes_text(const mdht_id& target) const;
  void bootstrap(std::uint32_t now);
  void store_peer(const ByteString& info_hash, std::uint32_t ip, std::uint16_t port, std::uint32_t now);

  platform::UdpSocket m_socket;
  ByteString m_secret, m_previous_secret;
  std::uint32_t m_next_serial = 1;
  std::mt19937 m_random;
};

// The length of the bencoded value at the start of `text` (nesting at most
// 4 deep), 0 when malformed.
std::size_t bencode_value_end(std::string_view text);

// A fresh random node id.
mdht_id random_node_id();

}  // namespace nelvo::bt
