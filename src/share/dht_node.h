// One overlay DHT node: the routing table, the lookups, the local store and
// the publishing of this node's shared files, fed with datagrams and time.
// The DHT thread (dht_thread.h) wraps it around a UDP socket; tests and the
// benchmark run many of them in one process on a driven clock.
//
// Lookup life: created (in the list) -> running (node requests, payload
// sends) -> stopping (15 s, no new node requests) -> deleted by the upkeep.
//
// Invariants:
//  1. Everything except want_hash/unwant_hash and the publish queues runs on
//     one thread (the owner's); the env's main-thread calls are made from it.
//  2. A sender that has not answered one of our hellos or node requests in
//     the last 15 minutes never gets more than kUnprovenAnswer bytes for one
//     request; its full answer waits up to 5 s for its hello response.
//  3. A lookup destroyed lowers the in-use count of every table contact it
//     raised; contacts it copied from responses die with it.
//  4. The node file holds at most 200 records and is replaced whole.
//  5. Only an address we asked for a firewall test (0x95) in the last
//     kFirewallAnswerMs can tell us our external address (0x96) or count one
//     test answer (0x97), and each asked address counts once: a forged
//     source can neither open the publishing gate, clear the firewalled flag
//     nor plant the address we announce.
//
// Locking:
//  - DhtNode: m_wanted_lock guards m_wanted (want_hash, unwant_hash and
//    wanted may come from any thread); every other member belongs to the
//    owner's thread and has no lock. No callback of the environment is made
//    with m_wanted_lock held.
//  - DhtPublishQueues: m_lock guards both lists; producers and the DHT take
//    it for one call at a time and never hold it across another lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include "core/types.h"
#include "overlay/shared_file.h"
#include "platform/socket.h"
#include "share/dht_store.h"
#include "share/dht_table.h"
#include "share/dht_wire.h"

namespace nelvo::share {

// The download client's own reference to one of its sessions; the DHT only
// carries it from the wanted-hash registry to the new-source sink.
struct DownloadSessionRef {
  void* session = nullptr;
  bool operator==(const DownloadSessionRef&) const = default;
};

// A new download source found through the DHT (publisher IPv4 and port, its
// local IPv4 when a source answer gave it, the nick, the session, the router
// records of a firewalled publisher).
struct DhtNewSource {
  std::uint32_t publisher_ipv4 = 0;
  std::uint16_t port = 0;
  std::uint32_t local_ipv4 = 0;
  ByteString nick;
  DownloadSessionRef session;
  ByteString router_records;
  ByteString hash;  // the wanted file's 20-byte hash
};
using DhtSourceSink = std::function<void(const DhtNewSource&)>;

// The hub's hash- and keyword-publish queues (thread lists: producers and
// the DHT take one entry at a time under the lock).
class DhtPublishQueues {
 public:
  void add_hash(const ByteString& hash);
  void add_keywords(std::vector<overlay::record_keyword>& keywords);  // emptied
  std::optional<ByteString> take_newest_hash();
  std::optional<overlay::record_keyword> take_newest_keyword();
  void clear_hashes();
  void clear_keywords();
  std::size_t hash_count();
  std::size_t keyword_count();
  std::vector<overlay::record_keyword> keywords_copy();

 private:
  std::mutex m_lock;
  std::vector<ByteString> m_hashes;
  std::vector<overlay::record_keyword> m_keywords;
};

// What a node uses of its hub and of the process.
struct DhtEnvironment {
  // Sends one datagram as it goes on the wire.
  std::function<void(std::uint32_t ipv4, std::uint16_t port, const ByteString& datagram)> send;
  std::function<std::uint16_t()> port;  // the overlay listening port
  std::function<bool(std::uint32_t)> is_blocked;
  std::function<bool(std::uint32_t)> is_private;
  std::function<bool()> has_keepalive_hosts;
  std::function<ByteString()> keepalive_hosts_field;
  std::function<bool()> firewalled;
  std::function<std::uint32_t()> local_ipv4;
  std::function<bool()> router_runs;
  std::function<std::uint16_t()> router_port;
  // Main-thread steps.
  std::function<void(std::uint32_t ipv4)> set_external_ipv4;
  std::function<void()> clear_firewalled;
  std::function<std::optional<std::pair<std::uint32_t, std::uint16_t>>()> take_bootstrap;
  std::function<std::unique_ptr<overlay::record_shared_file>(std::uint16_t key, const ByteString& hash)>
      find_shared_file;
  std::function<void(std::vector<DhtSearchResult>&&)> on_results;
  // tsync.add_file_keywords.
  std::function<void(const overlay::record_shared_file&, std::vector<overlay::record_keyword>&)> file_keywords;
  std::function<std::uint8_t(const ByteString& extension)> file_category;
  DhtSourceSink add_source;
  DhtPublishQueues* queues = nullptr;
  // Node file and own-id file; empty paths keep nothing.
  std::filesystem::path node_file;
  std::filesystem::path id_file;
  // The torrent-hash store (TorrentH.dat) and the unix clock its ages use.
  std::filesystem::path torrent_file;
  std::function<std::uint32_t()> unix_now;
  std::uint32_t seed = 0;  // random source; 0: from the system
};

inline constexpr std::size_t kUnprovenAnswer = 1400;
inline constexpr std::uint32_t kProofAge = 900;
inline constexpr std::uint64_t kParkedAnswerMs = 5000;
// A test ends within 15001 ms at the tester, which reports at its next
// per-second step; the rest covers the round trip.
inline constexpr std::uint64_t kFirewallAnswerMs = 30000;

struct tenquiry {
  enum Type : std::uint8_t { node = 1, node_complete = 2, keyword_search = 3, source_publication = 4,
                             keyword_publication = 5, source_search = 6 };
  std::uint8_t type = node;
  bool stopping = false;
  std::uint32_t created = 0, answers = 0, payloads_sent = 0, node_requests = 0, last_response = 0;
  std::uint16_t search_id = 0;
  std::uint8_t media = 10;
  dht_id target;
  ByteString payload;
  std::vector<ByteString> entries;
  std::vector<TContact*> candidates, tried, responded, best, in_use;
  std::vector<std::unique_ptr<TContact>> owned;

  ~tenquiry();
  std::uint32_t lifetime() const;
  std::uint32_t budget() const;
};

// The id of a keyword: the first 16 bytes of its SHA-1; of a file: the
// first 16 bytes of its hash.
dht_id keyword_id(const ByteString& keyword);
dht_id hash_id(const ByteString& hash);
// The publish entry of a shared file.
ByteString build_publish_entry(const overlay::record_shared_file& record);
// Query fields of plain keywords (type 20) for a keyword search.
ByteString plain_query_fields(const std::vector<ByteString>& words);

class DhtNode {
 public:
  explicit DhtNode(DhtEnvironment env);
  ~DhtNode();
  DhtNode(const DhtNode&) = delete;
  DhtNode& operator=(const DhtNode&) = delete;

  // The clock of everything that follows (seconds and milliseconds).
  void set_clock(std::uint32_t now, std::uint64_t tick);
  // Tables, own id, node file, root timer.
  void setup();
  // One received datagram as it came off the socket.
  void receive(std::string_view datagram, std::uint32_t ipv4, std::uint16_t port);
  // The zone timers and, once a second, the per-second step.
  void step();
  // Closes: node file written, lookups and tables freed.
  void teardown();

  // --- starting work ---
  void start_node_lookup(const dht_id& target);
  void start_node_complete_lookup(const dht_id& target);
  // A keyword search (type 3); answers its search id.
  std::uint16_t start_keyword_search(const dht_id& target, const ByteString& query_fields,
                                     std::uint8_t media_filter, std::uint8_t requested_media);
  // A source search (type 6) for a 20-byte hash.
  void start_source_search(const ByteString& hash);
  void send_hello(std::uint8_t opcode, std::uint32_t ipv4, std::uint16_t port);
  // The wanted-hash registry (any thread).
  void want_hash(const ByteString& hash, DownloadSessionRef session);
  void unwant_hash(const ByteString& hash);

  // --- publishing (this thread) ---
  void publish_next_hash();
  void publish_next_keyword();
  void announce_router();

  // --- node file ---
  void save_nodes();
  void load_nodes();

  // --- state for tests and the harness ---
  const dht_id& own_id() const { return m_ctx.own_id; }
  TRoutingZone& table() { return *m_root; }
  RoutingContext& context() { return m_ctx; }
  DhtStore& store() { return *m_store; }
  std::vector<std::unique_ptr<tenquiry>>& lookups() { return m_lookups; }
  const std::vector<std::unique_ptr<overlay::record_shared_file>>& kept_records() const { return m_kept; }
  tenquiry* find_lookup(const dht_id& target);
  std::size_t count_lookups_of_type(std::uint8_t type) const;
  std::uint32_t answers() const { return m_answers; }
  std::uint8_t firewall_answers() const { return m_fw_answers; }
  std::uint8_t firewall_reached() const { return m_fw_reached; }
  std::uint32_t external_ipv4() const { return m_external_ipv4; }
  bool proven(std::uint32_t ipv4, std::uint16_t port) const;
  void lookup_upkeep();

 private:
  struct Endpoint {
    std::uint32_t ipv4;
    std::uint16_t port;
    auto operator<=>(const Endpoint&) const = default;
  };
  void send_plain(std::uint32_t ipv4, std::uint16_t port, const ByteString& plain, bool deflate);
  void send_raw(std::uint32_t ipv4, std::uint16_t port, const ByteString& sealed);
  void note_asked(std::uint32_t ipv4, std::uint16_t port);
  void note_answered(std::uint32_t ipv4, std::uint16_t port);
  // Sends an answer whose full form is `full`; to an unproven sender only
  // `limited` goes now (when the full one is over the limit).
  void answer(std::uint32_t ipv4, std::uint16_t port, std::vector<ByteString> full,
              const std::function<std::vector<ByteString>()>& limited);
  ByteString own_record() const;
  void dispatch(const ByteString& d, std::uint32_t ipv4, std::uint16_t port);
  void add_sender(const ByteString& d, std::uint32_t ipv4, std::uint16_t port);
  bool add_record(const ContactRecord& r);
  void on_bootstrap_req(const ByteString& d, std::uint32_t ipv4, std::uint16_t port);
  void on_bootstrap_res(const ByteString& d, std::uint32_t ipv4, std::uint16_t port);
  void on_hello_res(const ByteString& d, std::uint32_t ipv4, std::uint16_t port);
  void on_node_req(const ByteString& d, std::uint32_t ipv4, std::uint16_t port);
  void on_node_res(const ByteString& d, std::uint32_t ipv4, std::uint16_t port);
  void on_keyword_search_req(const ByteString& d, std::uint32_t ipv4, std::uint16_t port);
  void on_keyword_search_res(const ByteString& d, std::uint32_t ipv4, std::uint16_t port);
  void on_publish_keyword_req(const ByteString& d, std::uint32_t ipv4, std::uint16_t port);
  void on_find_sources_req(const ByteString& d, std::uint32_t ipv4, std::uint16_t port);
  void on_find_sources_res(const ByteString& d, std::uint32_t ipv4, std::uint16_t port);
  void on_publish_source_req(const ByteString& d, std::uint32_t ipv4, std::uint16_t port);
  void on_firewall_check_req(const ByteString& d, std::uint32_t ipv4, std::uint16_t port);
  void on_firewall_check_address(const ByteString& d, std::uint32_t ipv4, std::uint16_t port);
  void on_firewall_check_res(const ByteString& d, std::uint32_t ipv4, std::uint16_t port);
  bool asked_for_test(std::uint32_t ipv4, std::uint16_t port) const;
  void request_firewall_check(std::uint32_t ipv4, std::uint16_t port);
  void finish_firewall_checks();
  bool within_tolerance(const dht_id& target) const;
  void per_second();
  std::optional<DownloadSessionRef> wanted(const ByteString& hash);

  // lookups
  void go(tenquiry& q);
  void jump_start(tenquiry& q);
  void process_response(tenquiry& q, std::uint32_t ipv4, std::uint16_t port,
                        std::vector<std::unique_ptr<TContact>> contacts);
  void store_packet(tenquiry& q);
  void send_publish_entries(tenquiry& q, const TContact& c);
  void prepare_to_stop(tenquiry& q);
  void send_node_request(tenquiry& q, TContact& c);
  tenquiry* add_lookup(std::unique_ptr<tenquiry> q);
  bool is_lookup_running(const dht_id& target) const;
  void count_answer(std::uint8_t type, const std::function<bool(const tenquiry&)>& match);

  DhtEnvironment m_env;
  DhtPublishQueues m_own_queues;
  RoutingContext m_ctx;
  std::unique_ptr<TRoutingZone> m_root;
  std::unique_ptr<DhtStore> m_store;
  std::vector<std::unique_ptr<tenquiry>> m_lookups;
  std::vector<std::unique_ptr<overlay::record_shared_file>> m_kept;  // magnet records

  std::uint32_t m_start = 0, m_last_bootstrap = 0, m_next_second = 0, m_next_own_lookup = 0;
  // The last bootstrap contact the hub handed over, kept until it answers:
  // the hub clears its copy, and a lost first hello would otherwise leave a
  // node without a table and unknown to others with no DHT for good.
  std::optional<std::pair<std::uint32_t, std::uint16_t>> m_bootstrap;
  int m_bootstrap_tries = 0;
  std::uint32_t m_next_store_expiry = 0, m_next_requester_expiry = 0, m_next_save = 0, m_late_from = 0;
  std::uint32_t m_next_proof_sweep = 0;
  std::uint32_t m_last_probe = 0;
  bool m_probed = false;
  std::uint32_t m_answers = 0;
  std::uint8_t m_fw_answers = 0, m_fw_reached = 0;
  std::uint64_t m_last_fw_request = 0;
  bool m_fw_requested = false;
  std::uint32_t m_external_ipv4 = 0;
  std::uint16_t m_next_search_id = 1;
  bool m_set_up = false;

  struct FirewallTest {
    std::uint32_t ipv4;
    std::uint16_t udp_port, tcp_port;
    std::uint64_t start;
    platform::TcpSocket socket;
  };
  std::vector<FirewallTest> m_fw_tests;

  std::map<Endpoint, std::uint32_t> m_asked;   // when we sent a hello or node request
  std::map<Endpoint, std::uint32_t> m_proven;  // when it last answered one
  struct Parked {
    std::uint64_t since;
    std::vector<ByteString> datagrams;
  };
  std::map<Endpoint, Parked> m_parked;
  std::map<Endpoint, std::uint64_t> m_test_asked;  // tick of our 0x95 to it

  std::mutex m_wanted_lock;
  std::map<ByteString, DownloadSessionRef> m_wanted;
};

}  // namespace nelvo::share
