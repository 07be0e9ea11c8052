// trouter: the overlay router role of a node. One thread listens on one TCP
// port and the UDP port of the same number, takes connections through its
// front door, keeps the logged-in leaves, relays texts between users and
// keeps the per-user stored files. Everything of the router runs on this
// thread; the hub starts it when the node promotes itself and ends it with
// the rest of the network.
//
// Front door, per connection (DoorState; the numbers are the record's):
//   2 first read --frame 90--> 3 (obscured) or 7 (plain) --door reply--> 10/11
//     |  \--6..22 bytes, not a frame--> 0 send seed block -> 1 read opener
//     |       (rolling form) -> 7
//     |--frame 93 (a router)--> 4 send challenge -> 5 read the answer's
//     |       head -> 6 read its body -> a router link | 8
//     \--frame 90 with a bad third byte, or other openers refused--> 8 send
//        the 4-byte code -> 9 wait for the close
//   10/11 read the first frame's 3-byte head -> a leaf (tlocal)
//   With 400 or more leaves the door reply is 59 (busy) -> 9.
// A record that makes no step for 15 s is closed.
//
// Leaves: a leaf is logged in once message 0 is accepted. A leaf that names
// a user id at login proves it with message 181 (uid, public key,
// signature over the door token and this router's address) within 15 s;
// until then, and for good after an anonymous or "register-" login, a late
// proof or a refused one, it counts as anonymous for everything keyed by
// user id: relays from it and to it, stored-file writes, contact lists,
// profile rows and nick changes. The first key proven for a uid is pinned in
// the store across runs; another key for it is refused.
//
// Threads and locks: the router thread owns every door record, leaf, link,
// candidate, tunnel, search and store of a trouter; none of them is locked.
// Other threads read only the atomics m_port (the bound port), m_passes and
// m_ready_links (figures for the hub and the tests). The tunnel port table
// and the hub's settings carry their own locks (tunnel_ports.h, kzar.h).
//
// Invariants:
//  1. All sockets are non-blocking; an error closes only its connection.
//  2. Every length from a peer is checked before use; one leaf frame is at
//     most 65535 bytes and is read into the preallocated message buffer.
//  3. The sender part of every 187 is the proven uid of the leaf that sent
//     the text; nothing a leaf writes can put another uid there.
//  4. A leaf is dropped only in a leaf pass, by its drop flag; its slot,
//     pending firewall tests and queued frames go with it.
//  5. The thread's pass is callable on its own (turn()), so tests drive the
//     router on the core clock without running the thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/thread.h"
#include "core/types.h"
#include "overlay/link.h"
#include "overlay/router_links.h"
#include "overlay/router_search.h"
#include "overlay/router_shares.h"
#include "overlay/router_store.h"
#include "overlay/tunnel_ports.h"
#include "platform/socket.h"

namespace nelvo::overlay {

struct RouterSettings {
  // 0.0.0.0 in the program; tests listen on their own 127.0.x.y.
  platform::Ipv4 bind_address{};
  // A free local TCP port from the system (tnet.free_local_port).
  std::function<std::uint16_t()> free_port;
  // Where the router publishes its port (the hub's field).
  std::function<void(std::uint16_t)> publish_port;
  // The hub's view of this node: its external address (first octet lowest),
  // build number and overlay port (message 37's last field).
  std::function<std::uint32_t()> external_ipv4;
  std::uint16_t build_number = 0;
  std::function<std::uint16_t()> node_port;
  std::filesystem::path store_folder;
  StoreLimits limits;
  std::uint32_t start_wait_ms = 20000;
  // The hub's tunnel port table; null: the process's one.
  TunnelPortTable* tunnel_ports = nullptr;
  // Lines for the node's log: uids and addresses only, never keys.
  std::function<void(const ByteString&)> log;
};

// The step a front-door record takes next.
enum class DoorState : std::uint8_t {
  send_seed = 0,           // send the seed block
  read_rolling_opener = 1,  // read the leaf opener in the rolling form
  first_read = 2,
  reply_obscured = 3,      // send the door reply, then read an obscured head
  link_challenge = 4,      // a router: send the challenge
  link_answer_head = 5,
  link_answer_body = 6,
  reply_plain = 7,         // send the door reply, then read a plain head
  send_refusal = 8,        // send the 4-byte reply
  wait_close = 9,
  leaf_head_obscured = 10,
  leaf_head_plain = 11,
};

// One accepted connection that has not become a leaf yet.
struct tdoor {
  platform::TcpSocket socket;
  std::uint32_t tick = 0;
  std::uint32_t ipv4 = 0;
  std::uint16_t port = 0;
  std::uint16_t in_key = 0, out_key = 0;
  std::uint16_t body_length = 0;
  bool seed = false;
  bool rolling = false;
  DoorState state = DoorState::first_read;
  ByteString reply;   // the 4-byte refusal
  ByteString outbox;  // bytes of the current step not sent yet
  ByteString token;   // the door token this connection was given; for a
                      // router, the proof its answer must carry
  ByteString head;    // the first frame's head, read so far
  ByteString body;    // a router's handshake answer, read so far
};

struct tlocal;

// A call tunnel: a caller's connection whose byte stream the router relays
// to and from a logged-in leaf, in blocks of [unused][length 2][kind] from
// the caller and as messages 14 (data) from the leaf.
struct ttunnel {
  tlocal* owner = nullptr;
  platform::TcpSocket socket;
  std::uint32_t id = 0;
  ByteString head;     // 0..4 bytes of the caller's current block head
  ByteString partial;  // the block's body read so far
  ByteString send_buffer;  // toward the caller, at most 64 KiB
  std::uint32_t blocked_since = 0;
  std::uint32_t last_activity = 0;
};

// One logged-in (or logging-in) leaf.
struct tlocal {
  platform::TcpSocket socket;
  bool plain = false;
  bool drop = false;
  ByteString client_text, result_record, nick, address_record;
  std::uint32_t ipv4 = 0;
  std::uint16_t announced_port = 0;
  std::uint16_t tcp_port = 0;
  std::uint32_t login_tick = 0, blocked_since = 0, last_keepalive = 0;
  bool logged_in = false;
  std::uint16_t udp_port = 0;
  bool seed = false, rolling = false;
  std::uint16_t in_key = 0, out_key = 0;
  std::deque<ByteString> queue;
  std::uint16_t upload_rate_100 = 0;
  std::uint8_t queued_uploads = 0, upload_limit = 0, active_uploads = 0;
  std::uint16_t slot = 65535;
  std::uint8_t firewall = 'a';
  std::uint8_t head_count = 0;
  std::array<char, 3> head{};
  ByteString body;
  std::vector<ByteString> contacts;
  ByteString machine_id;
  // Proof of the user id.
  ByteString token;                // the door token the leaf was given
  std::uint32_t router_ipv4 = 0;   // the address and port it dialled
  std::uint16_t router_port = 0;
  ByteString claimed;              // named at login, not proven yet
  bool named_at_login = false;     // proves that uid within kProofWait, or none
  ByteString uid;                  // proven; empty: anonymous
  LeafSearches searches;           // its open searches here
  // Calls: set while it holds port pairs from message 197.
  bool tunnel = false;
  std::array<std::uint16_t, 4> tunnel_ports{};  // (A, B) and (C, D)
  std::vector<ttunnel*> tunnels;
};

class trouter : public core::Thread {
 public:
  static constexpr std::size_t kMaxDoor = 550;
  static constexpr std::size_t kPerAddress = 6;
  static constexpr std::size_t kBusyLeaves = 400;
  static constexpr std::size_t kAcceptsPerPass = 6;
  static constexpr std::size_t kSlots = 450;
  static constexpr std::size_t kMaxQueue = 1000;
  static constexpr std::uint32_t kDoorStall = 15000;
  static constexpr std::uint32_t kSendStall = 180000;
  static constexpr std::uint32_t kProofWait = 15000;
  static constexpr std::uint32_t kFirewallTestLife = 30000;
  static constexpr std::size_t kLocalSourceAnswers = 20;

  // The owner starts the thread; unstarted, a test drives setup(), turn()
  // and teardown() itself.
  explicit trouter(RouterSettings settings);
  ~trouter() override;

  // Port, listener, UDP socket, identity and store; false when any fails.
  bool setup();
  void turn();
  void teardown();

  std::uint16_t port() const { return m_port.load(); }
  // Passes made since the start (the benchmark's pass time).
  std::uint64_t passes() const { return m_passes.load(); }
  std::size_t leaf_count() const;
  std::size_t door_count() const { return m_doors.size(); }
  std::size_t tunnel_count() const { return m_tunnels.size(); }
  std::vector<const tlocal*> leaves() const;
  const ByteString& challenge() const { return m_challenge; }
  void set_busy_leaves(std::size_t n) { m_busy_leaves = n; }
  void set_max_door(std::size_t n) { m_max_door = n; }

  // The door reply's payload in clear: leaf count, token, key, key index and
  // up to 20 records, cut to 141 bytes.
  static ByteString door_reply_payload(std::uint16_t leaf_count, const ByteString& token16, std::uint16_t key,
                                       std::uint8_t key_index, const std::vector<RouterRecord>& records);

  // One frame of `leaf` as the leaf pass hands it over; the leaf need not
  // be in the list (the fuzz targets drive the dispatcher this way, after
  // open_store(), without sockets).
  void dispatch(tlocal& leaf, std::uint8_t id, ByteString payload) { handle_leaf_frame(leaf, id, std::move(payload)); }
  bool open_store() { return m_store.open(); }
  // Takes a leaf that is not in the list out of the share index and the
  // search state (the fuzz targets' leaves live only for one input).
  void forget_leaf(tlocal& leaf);
  const RouterShareIndex& shares() const { return m_shares; }
  // Router links (router_link_service.cpp).
  bool add_candidate(const RouterRecord& record);
  const std::vector<std::unique_ptr<thub>>& router_links() const { return m_links.links; }
  const RouterCandidates& candidates() const { return m_links.candidates; }
  // Ready router links after the last pass (safe from any thread).
  std::size_t ready_link_count() const { return m_ready_links.load(); }
  // A link's received frame as the link service hands it over (the fuzz
  // target drives it on a link without a socket).
  void dispatch_link(thub& link, std::uint8_t id, const ByteString& payload) { handle_router_frame(link, id, payload, 0); }
  thub& add_test_link(std::uint32_t ipv4, std::uint16_t port, bool ready);

  // Test seams.
  static void set_port_retry_wait(std::uint32_t ms);

 protected:
  void Execute() override;

 private:
  std::uint32_t now() const;
  void pause();
  void rest_between_passes();
  bool open_listener();
  void new_identity();
  void renew_identity();
  void build_door_reply();
  ByteString door_frame(std::uint8_t id, bool rolling, std::uint16_t& key) const;

  void accept_connections();
  void serve_front_door();
  // True when the record is done (closed or handed over).
  bool door_step(tdoor& d);
  // A push relay's first frame: false when its size is wrong (closed at
  // once), else the leaf is told and d.reply holds the caller's answer.
  bool relay_push(tdoor& d, std::uint8_t id, const ByteString& payload);
  // Call tunnels and the port pairs (router_tunnel.cpp).
  bool open_tunnel(tdoor& d, const ByteString& payload);
  void relay_tunnels();
  bool relay_tunnel(ttunnel& t);  // false: the tunnel was closed
  void tunnel_data_from_leaf(tlocal& leaf, const ByteString& payload);
  void tunnel_close_from_leaf(tlocal& leaf, const ByteString& payload);
  void close_tunnel(ttunnel& t);
  void close_leaf_tunnels(tlocal& leaf);
  void tunnel_ports_on(tlocal& leaf, const ByteString& payload);
  void tunnel_ports_off(tlocal& leaf, const ByteString& payload);
  void release_tunnel_ports(tlocal& leaf);
  void queue_plain(tlocal& leaf, std::uint8_t id, const ByteString& payload);
  TunnelPortTable& tunnel_table();
  void serve_udp();
  void every_500ms();
  void every_minute();

  void service_leaves();
  void read_leaf(tlocal& leaf);
  void flush_leaf(tlocal& leaf);
  void handle_leaf_frame(tlocal& leaf, std::uint8_t id, ByteString payload);
  void handle_leaf_message(tlocal& leaf, std::uint8_t id, const ByteString& payload);
  void send_to_leaf(tlocal& leaf, std::uint8_t id, const ByteString& payload);

  void handle_login(tlocal& leaf, const ByteString& payload);
  void keepalive(tlocal& leaf, const ByteString& payload);
  void set_nick(tlocal& leaf, const ByteString& payload);
  void set_uid(tlocal& leaf, const ByteString& payload);
  void profile_row(tlocal& leaf, const ByteString& payload);
  void contact_auth(tlocal& leaf, const ByteString& payload);
  void contact_remove(tlocal& leaf, const ByteString& payload);
  void text_to_uid(tlocal& leaf, const ByteString& payload);
  void text_to_contacts(tlocal& leaf, const ByteString& payload);
  void read_stored_file(tlocal& leaf, std::uint8_t id, const ByteString& payload);
  void write_stored_file(tlocal& leaf, const ByteString& payload);
  void request_firewall_test(tlocal& leaf);
  void firewall_result(tlocal& leaf, const ByteString& payload);
  // Shares and searches (router_leaf_shares.cpp).
  void publish_share(tlocal& leaf, const ByteString& payload, bool legacy);
  void publish_bundle(tlocal& leaf, const ByteString& payload);
  void unpublish_all(tlocal& leaf, const ByteString& payload);
  void find_sources(tlocal& leaf, const ByteString& payload);
  void search_start(tlocal& leaf, const ByteString& payload);
  void search_stop(tlocal& leaf, const ByteString& payload);
  // Ends one search of the leaf (status 1), the oldest (status 2), or with
  // `id` empty and status 0 all of them without a message.
  void end_search(tlocal& leaf, std::optional<std::uint16_t> id, std::uint8_t status);
  void expire_leaves();
  // Router links.
  void connect_links();
  bool handshake_step(RouterCandidate& c);
  void add_outgoing_link(RouterCandidate& c);
  bool door_link_step(tdoor& d, char* buf);
  void accept_link(tdoor& d);
  void service_links();
  void flush_link(thub& link);
  void read_link(thub& link);
  void handle_router_frame(thub& link, std::uint8_t id, const ByteString& payload, int depth);
  void handle_router_message(thub& link, std::uint8_t number, const ByteString& payload);
  void handle_bundle(thub& link, const ByteString& payload, int depth);
  void handle_router_nodes(thub& link, const ByteString& payload);
  void handle_build(thub& link, const ByteString& payload);
  void answer_router_search(thub& link, const ByteString& payload);
  void relay_search_result(thub& link, const ByteString& payload);
  void answer_source_query(thub& link, const ByteString& payload);
  void relay_source_result(thub& link, const ByteString& payload);
  void broadcast_stats();
  void check_links();
  void drop_leaf(tlocal& leaf);
  void clear_leaf(tlocal& leaf);
  void rebuild_records(tlocal& leaf);
  ByteString unique_nick(const tlocal& leaf, const ByteString& nick) const;
  ByteString default_nick(const tlocal& leaf) const;
  tlocal* leaf_by_address(std::uint32_t ipv4);
  void assign_leaf_slot(tlocal& leaf);
  std::size_t count_from_address(std::uint32_t ipv4) const;
  void log(const ByteString& line) const;

  RouterSettings m_settings;
  RouterStore m_store;
  std::size_t m_busy_leaves = kBusyLeaves;
  std::size_t m_max_door = kMaxDoor;

  std::atomic<std::uint16_t> m_port{0};
  std::atomic<std::uint64_t> m_passes{0};
  std::atomic<std::size_t> m_ready_links{0};
  platform::TcpSocket m_listener;
  platform::UdpSocket m_udp;
  bool m_set_up = false;

  std::vector<std::unique_ptr<tdoor>> m_doors;
  std::vector<std::unique_ptr<tlocal>> m_leaves;
  std::array<tlocal*, kSlots> m_slots{};
  struct FirewallTest {
    tlocal* tester = nullptr;
    tlocal* tested = nullptr;
    std::uint32_t started = 0;
  };
  std::vector<FirewallTest> m_firewall_tests;
  std::vector<RouterRecord> m_candidates;  // routers with a successful link
  RouterShareIndex m_shares;
  RouterLinks m_links;
  ByteString m_proof;  // identity_proof of m_identity
  RouterSearch m_search{m_shares};
  std::vector<std::unique_ptr<ttunnel>> m_tunnels;

  std::vector<char> m_message;  // 131072 bytes; the upper half is scratch
  std::uint16_t m_router_key = 1;
  std::uint8_t m_key_index = 1;
  ByteString m_challenge;
  ByteString m_identity;
  ByteString m_seed_block;
  std::uint16_t m_seed_key = 0;
  std::uint32_t m_now = 0, m_last_500 = 0, m_last_5000 = 0, m_last_minute = 0;
  std::uint32_t m_rested_at = 0;  // tick at which the thread last slept (see pause)
};

}  // namespace nelvo::overlay
