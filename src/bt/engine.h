// ttorrent: the one thread that runs every BitTorrent transfer of the
// process. It asks HTTP and UDP trackers for peers, keeps TCP connections to
// the transfers' sources and speaks the peer wire protocol over them, asks
// for blocks (rarest first, with an end game), hands out upload slots, and
// publishes status rows and statistics to the main thread.
//
// Threads: every routine below runs on the engine thread, except the
// synchronized steps (take_new_work, sync_transfer_row, the published
// statistics and the rows' rebuilds), which run on the main thread while the
// engine waits. Tests call the routines directly on the main thread with a
// ManualClock; there Synchronize runs at once.
//
// Locking: the engine's own members, its transfers and its DHT node have no
// mutex; only the engine thread (or the main thread while the engine waits)
// touches them. Two mutexes guard what other threads reach:
//  - hand_over_lock() guards hand_over_lists(): creator threads, the resume
//    scan and the upload server append under it; take_new_work and
//    stop_engine empty the lists under it, on the main thread.
//  - g_network_lock (engine.cpp) guards the EngineNetwork that
//    set_engine_network installs; engine_network() hands out a copy.
// Neither is held while the other is taken, so there is no lock order to
// keep. Who starts the engine is called after hand_over_lock is released.
// The engine pointer (engine()) is set and cleared on the main thread; the
// upload server's hand-over reads it from its own thread, without a lock,
// only to test it for null.
//
// Invariants:
//  1. Peer and tracker bytes are outside input: every length is checked
//     before use; a message longer than message_cap() closes its connection;
//     a tracker reply body is capped at kMaxTrackerReply.
//  2. No socket call blocks: sockets are polled, "would block" is no error.
//  3. A source is freed only by remove_source, which first drops every
//     pointer to it (requests, unchoke lists, piece reservations, rows).
//  4. Ticks are 32-bit milliseconds of the core clock; every comparison is a
//     wrap-safe difference.
//  5. A block is written only while its sender holds a request for it in
//     the transfer's `requests`; a source's requests go when it disconnects
//     or is removed.
//
// The states of a transfer and of a source, and what moves them, are
// drawn in bt/transfer.h.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string_view>
#include <vector>

#include "bt/creator.h"
#include "bt/transfer.h"
#include "core/thread.h"
#include "core/lists.h"
#include "core/types.h"
#include "platform/socket.h"

namespace nelvo::bt {

inline constexpr char kProtocolHeader[] = "\x13" "BitTorrent protocol";
inline constexpr std::uint32_t kMinMessageCap = 16640;
// A connected peer from which nothing arrived for this long is disconnected:
// twice the two minutes between keep-alives.
inline constexpr std::uint32_t kSilenceLimit = 240000;
inline constexpr std::size_t kMaxTrackerReply = 1 << 20;
// The least time between two announces to one tracker, whatever interval it
// gave: a broken or hostile tracker answering "interval 0" must not have
// every transfer ask it again each cycle. The tracker's own interval stays as
// it gave it; only the schedule is held to this floor.
inline constexpr std::int32_t kMinAnnounceInterval = 60;
// The wait before the next announce for a tracker's interval (seconds).
std::uint32_t announce_interval_ms(std::int32_t interval);
inline constexpr char kClientVersion[] = "0.0.1.3054";

// What the engine reads of the node: its listening ports and how outgoing
// connections are made. By default the hub's settings (tkzar.get_port,
// get_dht_port), and its bind address (tkzar.m_bind_address) as the local
// address of every connection, UDP tracker socket and the DHT socket, as the
// router's links use it; tests set their own.
struct EngineNetwork {
  std::function<std::uint16_t()> port;
  std::function<std::uint16_t()> dht_port;
  std::function<platform::ConnectOptions()> connect_options;
  // The DHT socket's local address (every address when unset) and the
  // bootstrap node, "host" or "host:port" (empty: no bootstrap).
  std::function<platform::Ipv4()> dht_address{};
  std::function<ByteString()> dht_bootstrap{};
  // Whether the last connectivity check found the network on line; the
  // DHT's upkeep waits while it is not. Unset: tnet's check (on line
  // without one).
  std::function<bool()> on_line{};
};
// The bootstrap node used when the settings name none.
inline constexpr char kDefaultDhtBootstrap[] = "router.bittorrent.com";
void set_engine_network(std::optional<EngineNetwork> network);
EngineNetwork engine_network();

// A connection the upload server handed over: its socket, the 68 bytes of
// the peer's handshake, the peer's address and port, and the hand-over tick.
struct HandedOverSocket {
  platform::TcpSocket socket;
  ByteString handshake;
  ByteString address_text;
  std::uint16_t port = 0;
  std::uint32_t tick = 0;
};
// Appends a handed-over connection to the hand-over list (any thread).
void hand_over_socket(std::unique_ptr<HandedOverSocket> entry);

// What waits for the engine: transfers made by creator threads
// (tBittorrentTransfer*) and connections the upload server handed over
// (HandedOverSocket*). Both are made on first need and guarded by
// hand_over_lock(); the engine empties them on the main thread.
struct HandOverLists {
  std::unique_ptr<core::TSafeList> new_transfers;
  std::unique_ptr<core::TSafeList> bt_sockets;
};
HandOverLists& hand_over_lists();
std::mutex& hand_over_lock();

class TMdht;

// Reads "magnet:?xt=urn:btih:" links (40 hex or 32 base32 characters, with
// optional "tr" and "dn" parameters). Empty error text on success.
struct MagnetLink {
  ByteString info_hash, name;
  std::vector<ByteString> trackers;
};
ByteString parse_magnet_link(std::string_view text, MagnetLink& out);

class ttorrent : public core::Thread {
 public:
  ttorrent();
  ~ttorrent() override;

  // The transfer creator's side (bt/creator.h), under the engine's name.
  static void add_torrent_file(const WideString& path, std::function<void(const WideString&)> refused = {}) {
    transfer_creation::add_torrent_file(path, std::move(refused));
  }
  static int scan_resume_files() { return transfer_creation::scan_resume_files(); }
  static void hand_over(tBittorrentTransfer* t) { transfer_creation::hand_over(t); }
  static void set_engine_starter(std::function<void(tBittorrentTransfer*)> starter) {
    transfer_creation::set_engine_starter(std::move(starter));
  }
  static void wait_for_creators() { transfer_creation::wait_for_creators(); }
  // A transfer from a magnet link (fetching_metadata), handed over like a
  // created one; its metadata comes from peers. Returns the error text,
  // empty on success.
  static ByteString add_magnet_link(std::string_view text);

  // --- thread body ---
  void start();
  void stop();
  // One pass of the main loop without its closing sleep.
  void pass();
  void one_second_cycle();
  void one_minute_cycle();

  // --- transfers ---
  void take_new_work();
  tBittorrentTransfer* find_transfer(const ByteString& info_hash) const;
  void add_transfer(std::unique_ptr<tBittorrentTransfer> transfer);
  void accept_incoming();
  void update_speeds();
  void sync_transfer_row(tBittorrentTransfer& t);
  void publish_statistics();

  // --- peer wire ---
  static std::uint32_t message_cap(const tBittorrentTransfer& t);
  void queue_message(tbittorrentSource& s, const ByteString& payload, std::uint32_t index, std::uint32_t begin,
                     std::uint32_t length, bool priority, PeerMessage id);
  ByteString handshake_bytes(const tBittorrentTransfer& t) const;
  void run_peers(tBittorrentTransfer& t);
  // One step of a source's state machine; false when the transfer's loop
  // ends for this pass.
  bool step_source(tBittorrentTransfer& t, tbittorrentSource& s);
  bool read_message(tBittorrentTransfer& t, tbittorrentSource& s);
  // The stream parser: how many bytes the message being received still
  // needs (at most 4096 at a time), and the feeding of at most that many.
  // take_bytes: 1 a message was dispatched, 2 a keep-alive, 0 more needed,
  // -1 the connection ends (its state says why).
  static std::size_t bytes_wanted(const tbittorrentSource& s);
  int take_bytes(tBittorrentTransfer& t, tbittorrentSource& s, std::string_view data);
  void dispatch_peer_message(tBittorrentTransfer& t, tbittorrentSource& s);
  void flush_outbox(tBittorrentTransfer& t, tbittorrentSource& s);
  void establish(tBittorrentTransfer& t, tbittorrentSource& s);
  void connection_failed(tBittorrentTransfer& t, tbittorrentSource& s);
  void disconnect_source(tBittorrentTransfer& t, tbittorrentSource& s, bool forget_requests);
  void remove_source(tBittorrentTransfer& t, tbittorrentSource& s);
  void send_keepalives(tBittorrentTransfer& t, std::uint32_t now);
  void recount_availability(tBittorrentTransfer& t);
  void stop_transfer(tBittorrentTransfer& t);
  // A finished transfer whose files could not all take their final names:
  // stopped, its row showing why (through a synchronized call unless on
  // the main thread already).
  void finish_failed(tBittorrentTransfer& t, bool synchronize = true);
  // A have that came while the piece count was unknown, kept for later.
  static void hold_have(tbittorrentSource& s, std::uint32_t index);
  // Once the metadata is in: the bit fields and haves each connected peer
  // sent before, checked against the piece count and applied; interest
  // follows.
  void apply_held_bits(tBittorrentTransfer& t);

  // --- extension protocol ---
  void send_extension_handshake(tBittorrentTransfer& t, tbittorrentSource& s);
  void handle_extended_message(tBittorrentTransfer& t, tbittorrentSource& s, const ByteString& payload);
  void add_pex_peers(tBittorrentTransfer& t, std::string_view entries);
  void request_metadata_piece(tBittorrentTransfer& t, tbittorrentSource& s);

  // --- mainline DHT (null while the DHT port is 0 or its socket could not
  // be opened) ---
  void start_dht();
  // The port our DHT socket listens on; 0 when the DHT does not run.
  std::uint16_t dht_listen_port() const;
  // Whether connections of `t` offer the DHT: its socket runs and the
  // torrent is not private.
  bool offers_dht(const tBittorrentTransfer& t) const;
  void stop_dht();
  void dht_pass();
  std::unique_ptr<TMdht> dht;
  ByteString dht_node_file;
  std::uint32_t dht_next_save = 0, dht_last_send_tick = 0;

  // --- choking and requests ---
  static int pipeline_depth(std::uint32_t download_speed);
  static int slot_count(const tBittorrentTransfer& t, int optimistic_held);
  void fill_pipeline(tBittorrentTransfer& t, tbittorrentSource& s, std::uint32_t now);
  bool request_next_block(tBittorrentTransfer& t, tbittorrentSource& s, std::uint32_t now);
  void request_cycle(tBittorrentTransfer& t, std::uint32_t now);
  void choke_cycle(tBittorrentTransfer& t, std::uint32_t now);
  void drop_useless_peers(tBittorrentTransfer& t, std::uint32_t now);

  // --- trackers ---
  void start_tracker_request(tBittorrentTransfer& t);
  void poll_tracker(tBittorrentTransfer& t);
  ByteString udp_connect_packet(std::uint32_t transaction) const;
  ByteString udp_announce_packet(const tBittorrentTransfer& t, const TBitTorrentTracker& tr) const;
  ByteString udp_scrape_packet(const tBittorrentTransfer& t, const TBitTorrentTracker& tr) const;
  ByteString http_request(const tBittorrentTransfer& t, const TBitTorrentTracker& tr) const;
  ByteString tracker_row_text(const tBittorrentTransfer& t) const;

  // --- state (engine thread) ---
  std::uint32_t now_tick = 0, last_second_tick = 0, last_minute_tick = 0;
  std::vector<std::unique_ptr<HandedOverSocket>> incoming;
  std::vector<std::unique_ptr<tBittorrentTransfer>> transfers;
  std::uint16_t stat_receiving = 0, stat_seeding = 0;
  std::uint32_t stat_download_speed = 0, stat_upload_speed = 0;
  std::uint64_t total_downloaded = 0, total_uploaded = 0;
  std::uint64_t total_wasted = 0;  // block bytes dropped unwritten, never in total_downloaded
  ByteString peer_id, client_prefix, tracker_key;
  bool started = false;
  // Rows of removed transfers (state removed), kept for the readers of the rows.
  std::vector<std::unique_ptr<TransferStatusRow>> removed_rows;
  // Called on the main thread when a row changes (tests watch it).
  std::function<void(tBittorrentTransfer&)> on_row_changed;

 protected:
  void Execute() override;

 private:
  void udp_fail(tBittorrentTransfer& t, TBitTorrentTracker& tr, const char* text);
  void http_fail(tBittorrentTransfer& t, TBitTorrentTracker& tr, const ByteString& text);
  void http_finish(tBittorrentTransfer& t, TBitTorrentTracker& tr, const ByteString& body);
  void receive_block(tBittorrentTransfer& t, tbittorrentSource& s, const ByteString& payload);
  void waste_block(tBittorrentTransfer& t, tbittorrentSource& s, std::uint32_t length);
  void serve_request(tBittorrentTransfer& t, tbittorrentSource& s, const ByteString& payload);
  void piece_verified(tBittorrentTransfer& t, tbittorrentSource& s, TBitTorrentChunk& piece);
  void choke_source(tBittorrentTransfer& t, tbittorrentSource& s);
  void reevaluate_interest(tBittorrentTransfer& t, tbittorrentSource& s);
  void drop_requests_of(tBittorrentTransfer& t, tbittorrentSource& s);
  void release_reservation(tBittorrentTransfer& t, tbittorrentSource& s);
  bool lacks_any(const tBittorrentTransfer& t, const tbittorrentSource& s) const;
  bool drop_idle_connection(tBittorrentTransfer& t, tbittorrentSource* keep);
  bool optimistic_unchoke(tBittorrentTransfer& t, std::uint32_t now);
  void refresh_source_rows(tBittorrentTransfer& t);
  void trim_sources(tBittorrentTransfer& t);
  void set_tracker_next(TBitTorrentTracker& tr, std::uint32_t now, std::uint32_t delay_ms);

  std::mt19937 m_random;
  char m_buffer[4096];
};

// Decodes a chunked HTTP body (at most kMaxTrackerReply bytes): 1 complete,
// 0 more bytes needed, -1 malformed.
int DecodeChunked(std::string_view in, ByteString& out);

// The running engine (made on demand by the first transfer); null when none.
ttorrent* engine();
// Registers the engine starter with the transfer creator and the network
// stop with the hub (called once at process start).
void install_engine();
// The hub's network stop: terminates the engine, waits for it and frees it
// (main thread).
void stop_engine();

}  // namespace nelvo::bt
