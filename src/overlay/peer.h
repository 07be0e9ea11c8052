// tpeer: the leaf side of the overlay. One thread per network start keeps up
// to 5 logged-in links to overlay routers, logs new links in (at most 4
// pending at a time), writes and reads their frames, answers the routers'
// messages, sends keep-alives, tests other leaves' reachability for the
// routers, and drives the node's periodic work. Everything else in the
// program reaches the routers through tpeer::send_message.
//
// Invariants:
//  1. All socket work is non-blocking; would-block is never a failure; an
//     error closes only its own link.
//  2. Frames follow the link limits: at most 65533 payload bytes read, door
//     reply 21..2048, login payload at most 250 bytes; every router payload
//     is checked against its layout before use.
//  3. A node that fails after its login was sent goes on the failed-router
//     list; earlier failures only return it to the pool.
//  4. send_message holds the process-wide send lock while it queues, and
//     does nothing before the thread has set up its lists.
//  5. The firewall test connects only to an address that passes the blocked,
//     private and excluded filters; any other is reported not reachable
//     without a connection.
//  6. The thread's turns are callable one at a time (turn()), so tests drive
//     the leaf on the core clock without running the thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/thread.h"
#include "core/types.h"
#include "overlay/link.h"
#include "overlay/messages.h"
#include "overlay/nodes.h"
#include "overlay/share_wire.h"
#include "overlay/stored_files.h"
#include "platform/socket.h"

namespace nelvo::overlay {

class tkzar;
class tping;

// A link is the known node that was picked to be connected.
using tpeer_link = tnetwork_node;

struct TQueuedMessage {
  const tpeer_link* link = nullptr;  // nullptr: every logged-in link
  std::uint8_t id = 0;
  ByteString payload;
};

class tpeer : public core::Thread {
 public:
  static constexpr int max_links = 5;
  static constexpr int max_pending = 4;

  // Its owner starts the thread; unstarted, a test drives setup(), turn()
  // and teardown() itself.
  explicit tpeer(tkzar& hub);
  ~tpeer() override;

  // Queues a message on `link` (only when logged in), or on every logged-in
  // link when it is null, and returns at once.
  static void send_message(const tpeer_link* link, std::uint8_t id, const ByteString& payload);

  // Test tap on the send path: once a test has cleared it, every
  // send_message call is also recorded here, oldest first.
  static std::vector<TQueuedMessage> queued_messages();
  static void clear_queued_messages();

  // Frames a message on a logged-in link's queue (obscured unless plain).
  void queue_message(tnetwork_node& link, std::uint8_t id, const ByteString& payload);

  // The thread body's pieces.
  void setup();
  void turn();
  void teardown();

  // The local address every outgoing connection comes from (test nodes each
  // have their own 127.0.0.x); nothing: the system chooses.
  void set_bind_address(std::optional<platform::Ipv4> address) { m_bind = address; }

  // Asks the thread to end and wakes its waits.
  void Terminate();

  // Snapshot for tests and status: counts of logged-in and pending links.
  int logged_in_count();
  int pending_count();
  std::vector<tnetwork_node*> logged_in_links();
  ByteString own_address_text();
  int reachable_countdown() const { return m_countdown; }

  // The stored-file client of this leaf; the dispatcher hands it 192, 193
  // and 195.
  tstored_files& files() { return *m_files; }
  // The running leaf's client, for every sender of stored-file requests (the
  // hub, the identity store, the contact tiles): a request goes out through
  // it, so that its replies are taken. Nothing while no leaf runs.
  static std::shared_ptr<tstored_files> stored_files();
  // The identity store named its uid (message 181): every logged-in link
  // whose router has not accepted a uid gets the proof, as at login, queued
  // before this returns. A registration, and a profile fetched from the
  // routers, name their uid this way.
  static void prove_uid();
  // Links whose router accepted this node's uid proof, since the start.
  int proofs_accepted() const { return m_proofs_accepted.load(); }

  // Shares and searches (leaf_shares.cpp). A pending hash search waits for
  // sources of one file; `session` is the download that asked.
  struct HashSearch {
    ByteString hash;
    std::uint16_t key = 0;
    void* session = nullptr;
  };
  void add_hash_search(const HashSearch& search);
  std::optional<HashSearch> find_hash_search(const ByteString& hash, std::uint16_t key);
  void clear_hash_searches();
  // Parsed results and sources; called on the main thread.
  static void set_search_handlers(std::function<void(const SearchResult&)> on_result,
                                  std::function<void(const SearchReply&, void* session)> on_source,
                                  std::function<std::uint8_t(const ByteString&)> file_category = {});
  // The publishing pass's coin: true sorts a long list by size, false
  // shuffles it (tests fix it).
  void set_reorder_coin(std::function<bool()> coin) { m_coin = std::move(coin); }

 protected:
  void Execute() override;

 private:
  std::uint32_t now() const;
  void on_main(const std::function<void()>& fn);
  // Waits `ms` on the core clock; on the real clock Terminate() cuts it short.
  void idle_wait(std::uint32_t ms);
  std::mutex m_wait_lock;
  std::condition_variable m_wake;

  void every_333ms();
  void every_second();
  void every_10s();
  void every_30s();
  void every_minute();
  void connect_routers();
  void drive_pending(tnetwork_node& link, bool& remove);
  void flush_links();
  void service_links();
  void read_link(tnetwork_node& link);
  void handle_message(tnetwork_node& link, std::uint8_t id, const ByteString& payload);
  void login_accepted(tnetwork_node& link);
  void send_uid_proof(tnetwork_node& link);
  ByteString proof_uid() const;
  void handle_own_address(tnetwork_node& link, const ByteString& payload);
  void handle_firewall_verdict(tnetwork_node& link, const ByteString& payload);
  void start_firewall_probe(const ByteString& payload);
  void service_firewall_probes();
  void upkeep_shares();
  void publish_shares(tnetwork_node& link);
  void publish_new_records();
  void upkeep_searches();
  void handle_search_reply(const ByteString& payload);
  void send_hash_searches(tnetwork_node& link);
  void queue_raw(tnetwork_node& link, ByteString frame);
  void queue_locked(tnetwork_node& link, std::uint8_t id, const ByteString& payload);
  void send_keepalive();
  void send_proxy_stats();
  void expire_links();
  void drop_pending_links();
  void refresh_status();
  void release(tnetwork_node& link);
  void fail(tnetwork_node& link);
  platform::ConnectOptions connect_options(bool& proxied);
  void map_ports();
  void unmap_ports();

  tkzar& m_hub;
  std::optional<platform::Ipv4> m_bind;
  bool m_set_up = false;

  // Step ticks.
  std::uint32_t m_last_1000 = 0, m_last_60411 = 0, m_last_333 = 0, m_last_promotion = 0, m_last_10105 = 0,
                m_last_30207 = 0, m_last_save = 0;
  std::uint32_t m_first_login_tick = 0;
  std::uint32_t m_last_tping = 0;
  bool m_tping_ran = false;

  // Login fields, refreshed on the main thread.
  std::uint8_t m_active_uploads = 0;
  std::uint8_t m_upload_queue = 0;
  std::uint16_t m_upload_rate_100 = 0;
  ByteString m_uid;

  std::mutex m_own_lock;
  ByteString m_own_address;
  ByteString m_accepted_host;
  std::uint16_t m_accepted_port = 0;
  int m_countdown = 5;
  std::atomic<bool> m_status_dirty{false};

  // The lists: the leaf thread owns them; send_message reaches the logged-in
  // list and the send queues under the send lock.
  std::vector<tnetwork_node*> m_logged_in;
  std::vector<tnetwork_node*> m_pending;
  struct Probe {
    platform::TcpSocket socket;
    std::uint32_t ipv4 = 0;
    std::uint32_t started = 0;
  };
  std::vector<Probe> m_probes;
  std::vector<char> m_scratch;
  // Wakes the thread's wait when a message is queued or it must stop.
  platform::Waker m_waker;
  // How long the thread may wait before its next due step (real clock).
  int wait_budget_ms();
  // Sockets the thread's last wait found readable (real clock only).
  std::vector<int> m_readiness;
  bool m_readiness_known = false;
  std::unique_ptr<tping> m_tping;
  std::shared_ptr<tstored_files> m_files;
  std::atomic<int> m_proofs_accepted{0};
  std::mutex m_hash_lock;
  std::vector<HashSearch> m_hash_searches;
  std::function<bool()> m_coin;
  // Contact entries that did not fit into a link's login (message 182).
  std::vector<std::pair<tnetwork_node*, std::vector<IdentityEntry>>> m_left_out;
};

// The leaf of the running network, or nullptr.
extern std::atomic<tpeer*> g_peer;

}  // namespace nelvo::overlay

namespace nelvo::overlay {

// The reachability probe: rates a random known node by connecting to it.
// Created by the leaf every 20 minutes while a link is logged in; it ends
// by itself and touches the known nodes only through their locked
// operations.
class tping : public core::Thread {
 public:
  // Its owner (the leaf) starts and frees it.
  tping(tkzar& hub, std::optional<platform::Ipv4> bind);
  ~tping() override;
  // One probe: true when the picked node accepted the connection.
  bool probe_random_node();

 protected:
  void Execute() override;

 private:
  tkzar& m_hub;
  std::optional<platform::Ipv4> m_bind;
};

}  // namespace nelvo::overlay
