// tkzar: the peer-to-peer node's hub. One thread object for the whole
// process whose body only idles; it holds the node's state flags and
// addresses, the cached network settings, the known-node list, the router
// keep-alive list, and the start and stop sequences of the P2P threads.
//
// States (on line, connecting, stopping):
//   idle 0 0 0 -> reset_network -> connecting 0 1 0 -> on_network_up ->
//   on line 1 0 0 -> stop_network -> stopped 0 0 1; on_network_down goes
//   back to idle from connecting or on line. The firewalled flag is set from
//   process start until three routers report this node reachable.
//
// Invariants:
//  1. stop_network() acts only while connecting or on line and only once per
//     start; a second stop changes nothing and starts no watchdog.
//  2. The settings getters answer 0 and cache nothing while no profile is
//     signed in, and keep only a value read while the profile is open (a
//     registration signs in before its profile opens); on_network_down
//     forgets port, DHT port and both allowances.
//  3. The known-node list and the keep-alive list are touched only under
//     their own locks, one at a time.
//  4. Terminate() wakes the idle body at once; the destructor stops the
//     network, terminates and waits before the members go.
//  5. A stop that hangs is ended by the watchdog (tterminate), which writes
//     one line and exits the process with code 3.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/thread.h"
#include "core/types.h"
#include "overlay/link.h"
#include "overlay/nodes.h"
#include "overlay/peer.h"
#include "overlay/router.h"
#include "overlay/shared_file.h"
#include "platform/socket.h"

namespace nelvo::overlay {

class tpeer;
class tterminate;
class tprotocol;
class ProtocolStore;
class tdesktop_photographer;

// What the hub reads of the profile store and the machine. The default reads
// the identity store (src/uid) and the machine; tests install their own.
struct HubProfile {
  std::function<bool()> signed_in;
  // The profile is open (signed in and its databases opened); a
  // registration is signed in for a while before.
  std::function<bool()> profile_open;
  std::function<std::int64_t(std::string_view field)> location_integer;  // this machine's location row
  std::function<std::int64_t(std::string_view key)> config_integer;
  std::function<ByteString()> uid;
  std::function<std::vector<IdentityEntry>()> identities;
  std::function<ByteString()> machine_id;
  NodeStore node_store;
  std::function<bool()> port_mapped;
  std::function<void(bool)> set_port_mapped;
  // Processor clock in MHz and available memory in bytes (router promotion).
  std::function<double()> cpu_mhz;
  std::function<std::uint64_t()> available_memory;
  // The seed-node text (a system-store setting, else the built-in list).
  std::function<ByteString()> seed_nodes;
  // Unix seconds (the known nodes' times).
  std::function<std::uint32_t()> unix_now;
  // Signs `data` with the identity key of the signed-in uid: the raw 32-byte
  // public key and the 64-byte signature; nothing without a key.
  std::function<std::optional<std::pair<ByteString, ByteString>>(const ByteString& data)> identity_sign;
  // Runs a step on the main thread and waits (the leaf's hand-overs).
  std::function<void(const std::function<void()>&)> on_main;
};

// Router keep-alive entry.
struct KeepaliveEntry {
  std::uint32_t ipv4 = 0;
  std::uint16_t port = 0;
  std::int32_t token = -1;
  std::uint32_t last_sent = 0;
  std::uint32_t spare = 0;
};

class tkzar : public core::Thread {
 public:
  // The owner starts the thread (Start) once it has set the start-up fields.
  tkzar();
  ~tkzar() override;

  // --- settings getters (cached once read while signed in) ---
  std::uint16_t get_port();
  std::uint16_t get_dht_port();
  std::uint32_t get_download_band_allow();
  std::uint32_t get_upload_band_allow();
  std::uint8_t get_limit_upload();
  std::uint8_t get_max_upload_per_ip();
  bool get_more_resource_use_on_idle();
  std::uint8_t get_max_download_allowed();
  // 0 none, 2 SOCKS 5 with credentials, any other value SOCKS 4.
  std::uint8_t get_socks_type();
  void set_limit_upload(std::uint8_t value);

  // --- start and stop ---
  void reset_state();
  void reset_network();
  // The identity store's start: when neither on line nor connecting,
  // resets and starts the P2P threads (the leaf); true when it started.
  // Without `run_leaf` the leaf is made but not run (tests drive it).
  bool start_network(bool run_leaf = true);
  void stop_network();
  // The stop's clean-up of the cache folder's work folders, and the freeing
  // of the hub's lists (shares, shared hashes, push requests, keep-alives).
  void clean_cache_folders();
  void free_lists();
  // Times a stop did its work (tests).
  int stop_count() const { return m_stop_count.load(); }

  // --- status ---
  void on_network_up();
  void on_network_down();
  void broadcast_status();
  // Asks the routers for a stored file (189) through the running leaf's
  // stored-file client; nothing while no leaf runs.
  static void fetch_stored_file(const ByteString& name);
  // Optional notifications (nothing in the system assigns them).
  std::function<void()> on_online_event;
  std::function<void()> on_offline_event;

  // --- router keep-alive list ---
  bool has_keepalive_hosts();
  bool has_keepalive_host(std::uint32_t ipv4);
  void set_keepalive_host(std::uint32_t ipv4, std::uint16_t port, std::int32_t token);
  void remove_keepalive_host(std::uint32_t ipv4);
  void clear_keepalive_list();
  ByteString keepalive_hosts_field();
  // [0][token, 16-bit] to each router due; returns how many went out.
  int send_keepalives(std::uint32_t now_tick, platform::UdpSocket* udp);
  std::vector<KeepaliveEntry> keepalive_entries();

  // --- addresses ---
  // First IPv4 address of the local host name, in memory order (the byte
  // stored first is the first number), or nothing; never raises.
  static std::optional<std::uint32_t> local_address();
  ByteString my_address_block();

  // --- router promotion ---
  // True when every condition for starting the router holds; the leaf then
  // starts it (start_router).
  bool check_router_promotion();
  bool router_promoted() const { return m_router_promoted.load(); }
  // Starts the router thread (tkzar.start_router); what the settings leave
  // unset comes from the hub: the system's free port, this node's address,
  // build number and overlay port, the store folder "router" under the data
  // root, and the store's limits from the settings "router_file_limit",
  // "router_uid_limit" and "router_store_limit" (bytes) when they are set.
  // False when a router runs already or no store folder is known.
  bool start_router(RouterSettings settings = {});
  trouter* router() { return m_router.get(); }
  // The port the running router published; 0 without one.
  std::atomic<std::uint16_t> m_router_port{0};

  // --- messages ---
  // Texts from routers (185, 187), handed to the text protocol: to the
  // handler when one is set (tests, the node tool), else to the hub's own
  // text command protocol.
  using TextHandler = std::function<void(const ByteString& sender, const ByteString& text)>;
  void set_text_handler(TextHandler handler);
  void dispatch_text_message(const ByteString& sender, const ByteString& text);
  // The hub's text command protocol over the identity store, made on first
  // use (main thread), with its desktop-sharing thread made suspended.
  tprotocol& protocol();

  // Push requests from routers (message 8) for the upload server; at most
  // 21 are held.
  void add_push_request(const PushRequest& request);
  std::vector<PushRequest> take_push_requests();
  // The first waiting push request, taken off the list.
  std::optional<PushRequest> take_push_request();

  // Asks the idle body to end and wakes it.
  void Terminate();

  // The known nodes (created by the start).
  NodeList& nodes() { return *m_nodes; }
  // Whether a router may be reached now: the machine is online, or a
  // known router lies beside it (loopback, a network it sits on). False
  // only when no way leads to any router: the sign-in then says so.
  bool router_in_reach();
  tpeer* leaf() { return m_peer.get(); }

  // Start-up fields the process object sets.
  std::uint32_t m_local_ip = 0;
  ByteString m_local_ip_text;
  // The address the leaf's connections come from (none: the system's
  // choice). A host with several addresses of its own sets it before the
  // network starts; every start hands it to the new leaf.
  std::optional<platform::Ipv4> m_bind_address;
  std::int32_t m_build_number = 0;
  std::int32_t m_startup_field = 0;

  // On line: the first router reported this node's address.
  std::atomic<bool> connected{false};
  std::atomic<bool> connecting{false};
  std::atomic<bool> stopping{false};
  // Marked firewalled until routers report otherwise.
  std::atomic<bool> m_firewalled{true};

  // Figures of the transfer side, sent in login and keep-alive.
  std::atomic<std::uint32_t> m_upload_rate{0};
  std::atomic<std::uint32_t> m_active_uploads{0};
  std::atomic<std::uint8_t> m_upload_queue_length{0};
  std::atomic<std::uint32_t> m_first_login_tick{0};
  std::atomic<std::uint32_t> m_start_tick{0};
  // The number of shared files (the hand-over of the indexing sets it).
  std::atomic<std::uint32_t> m_share_count{0};
  // Figures of the download client, published every second: bytes received
  // since its thread started, the last second's rate and the highest rate.
  std::atomic<std::uint64_t> m_bytes_downloaded{0};
  std::atomic<std::uint32_t> m_download_speed{0};
  std::atomic<std::uint32_t> m_download_peak{0};
  // The share list and shared-hash list the indexing hands over.
  HubShares shares;
  // A file this node has begun to share outside the indexing run (a
  // torrent's record): it joins the share list, which the upload server and
  // the publishing read, its hash the shared hashes, and a copy waits in the
  // pending catalogue for the routers. Main thread.
  void add_shared_record(const record_shared_file& record);
  // Copies the record into the pending catalogue (main thread).
  void queue_catalog_record(const record_shared_file& record);
  // Figures of the BitTorrent engine, written once a second while it runs.
  std::atomic<std::uint16_t> m_bt_receiving{0};
  std::atomic<std::uint16_t> m_bt_seeding{0};
  std::atomic<std::uint32_t> m_bt_download_speed{0};
  std::atomic<std::uint32_t> m_bt_upload_speed{0};
  std::atomic<std::uint64_t> m_bt_downloaded{0};
  std::atomic<std::uint64_t> m_bt_uploaded{0};
  // The BitTorrent engine sits above the hub; it installs how the network
  // stop ends it (main thread). Without it the stop has no engine to end.
  static void set_bittorrent_stop(std::function<void()> stop);
  static void stop_bittorrent();

  // This node's address as the routers see it (the local one at each start).
  ByteString external_address_text();
  void set_external_address(const ByteString& dotted);
  std::uint32_t external_address();

  // DHT bootstrap contact from a router's message 37.
  std::atomic<std::uint32_t> m_dht_bootstrap_ip{0};
  std::atomic<std::uint16_t> m_dht_bootstrap_port{0};

  // Where the per-machine settings come from: a reader of this machine's
  // location values. Set by the process object; without it (and without a
  // profile seam) every setting reads as not signed in.
  using SettingReader = std::function<std::int64_t(const WideString& field)>;
  static void set_setting_reader(SettingReader reader);
  // The share library's threads (the indexing run and the upload server)
  // sit above the hub; it installs how a network start makes them and a
  // network stop ends and frees them. Both run on the main thread.
  // At a network start `make` makes the download, upload and indexing
  // threads suspended, before the leaf starts; `start` runs them (and the
  // DHT) once it has. `stop` ends and frees them.
  struct ShareThreads {
    std::function<void()> start;
    std::function<void()> stop;
    std::function<void()> make;
  };
  static void set_share_threads(ShareThreads threads);
  // The download client sits above the hub too: the hub hands it sources of
  // a download named by its file hash (the DHT, search results), through
  // what the share library installs. Without it the calls do nothing. Any
  // thread may call them; the download thread applies them.
  struct DownloadSources {
    std::function<void(const ByteString& hash, std::uint32_t push_address, std::uint16_t push_port,
                       std::uint32_t address, std::uint16_t port)>
        add_source;
    std::function<void(const ByteString& hash, std::string_view packed)> add_sources_from_alt;
    std::function<void(const ByteString& hash, std::string_view text)> add_source_from_text;
  };
  static void set_download_sources(DownloadSources sources);
  void add_source(const ByteString& hash, std::uint32_t push_address, std::uint16_t push_port, std::uint32_t address,
                  std::uint16_t port);
  void add_sources_from_alt(const ByteString& hash, std::string_view packed);
  void add_source_from_text(const ByteString& hash, std::string_view text);
  // Replaces what the hub reads of the profile store (tests, the node tool).
  static void set_profile(std::optional<HubProfile> profile);
  static HubProfile profile();

  // The watchdog's limit: 60 sleeps of 500 ms.
  static constexpr int kWatchdogSleeps = 60;
  static constexpr std::uint32_t kWatchdogSleepMs = 500;

 protected:
  void Execute() override;

 private:
  template <class T>
  struct Cached {
    bool read = false;
    T value{};
  };
  template <class T>
  T cached(Cached<T>& c, const std::function<T(const HubProfile&)>& read);

  std::mutex m_idle_lock;
  std::condition_variable m_idle;
  std::atomic<int> m_stop_count{0};
  std::atomic<bool> m_router_promoted{false};

  Cached<std::uint16_t> m_port, m_dht_port;
  Cached<std::uint32_t> m_download_allow, m_upload_allow;
  Cached<std::uint8_t> m_limit_upload, m_max_upload_per_ip, m_max_download_allowed, m_socks_type;
  Cached<bool> m_more_resources;

  std::mutex m_keepalive_lock;
  std::vector<KeepaliveEntry> m_keepalive;
  std::atomic<std::uint8_t> m_keepalive_flag{0};

  std::mutex m_address_lock;
  ByteString m_external_text;
  std::uint32_t m_external_ip = 0;

  std::mutex m_text_lock;
  TextHandler m_text_handler;

  std::mutex m_push_lock;
  std::vector<PushRequest> m_push_requests;

  // Declared in this order so that the sharing thread ends before the
  // protocol goes, and the protocol before its store.
  std::unique_ptr<ProtocolStore> m_protocol_store;
  std::unique_ptr<tprotocol> m_protocol;
  std::unique_ptr<tdesktop_photographer> m_photographer;

  std::unique_ptr<NodeList> m_nodes;
  // router_in_reach's last answer and when it was found.
  std::atomic<bool> m_reach{true}, m_reach_checked{false};
  std::atomic<std::uint32_t> m_reach_tick{0};
  std::unique_ptr<tpeer> m_peer;
  std::unique_ptr<trouter> m_router;
};

extern tkzar* g_kzar;

// The shutdown watchdog: ends the process when a stop hangs.
class tterminate : public core::Thread {
 public:
  // Runs once its owner starts it.
  tterminate();
  ~tterminate() override;
  // True once it ended because it was told to (not by running out).
  bool ended_quietly() const { return m_quiet.load(); }
  // What ends the process (tests replace it); default: one line on stderr
  // and exit code 3.
  static void set_exit_action(std::function<void()> action);
  // Asks it to end and wakes it.
  void Terminate();

 protected:
  void Execute() override;

 private:
  std::atomic<bool> m_quiet{false};
  std::mutex m_wait_lock;
  std::condition_variable m_wake;
};

}  // namespace nelvo::overlay
