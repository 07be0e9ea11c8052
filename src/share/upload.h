// tupload: the node's upload server. One thread owns the TCP listener on the
// overlay port, classifies what each new connection opens with (BitTorrent
// handshake, probe, text opener, binary request frame), evaluates file
// requests against the shared files, admits them to upload slots or queues
// them with poll times, and sends the asked ranges or piece-hash tables as
// the continuation of the reply's key stream, within the upload limit.
//
// A connection's life: new (classified within 15 s and 4096 bytes) -> closed
// | handed to the BitTorrent engine | handed to the download client (push) |
// evaluated -> reply connection (status, details or busy; closed 25 s after
// the reply was queued) or upload session -> kept connection (a further
// request within 15 s) or closed.
//
// Upload slots (the slot decision of each file request; a details or
// piece-hash request and a file below the small-file threshold never wait):
//
//   request --decide_slot--> served: an upload session that holds a slot
//          \               \--> ends --> kept connection (keeps its slot
//           \                   for a further request within 15 s) | closed
//            +--> busy: "503 Busy" with a place in the queue; the entry
//                 lives until its owner fails to ask again within pollMax
//   A slot-holding session over its time limit, or the slowest one older
//   than 10 s while more than 9 wait, ends with its connection kept.
//   Slots in use = slot-holding sessions + UDP transfers + kept
//   connections. A request is served only while they are below the slot
//   limit, unless it came on a kept connection (then the per-user limit
//   decides) or asks for a file below the small-file threshold.
//
// Threads and locks:
//  - Everything of a tupload (connections, sessions, queue, alternate
//    sources, the UDP socket, counters) belongs to the server's thread;
//    nothing of it is locked.
//  - The calls marked "main thread" in UploadEnvironment go through
//    Synchronize (on the main thread itself they run at once, which is how
//    the tests drive pass()).
//  - The BitTorrent hand-over and the hub's incoming-push list are each
//    guarded by their own file-local mutex, held only to copy the hand-over
//    or to move connections in or out; neither is taken under the other.
//
// Invariants:
//  1. No socket call blocks; "would block" is never an error, any other
//     error closes that connection only.
//  2. A connection handed to another owner is never touched again here.
//  3. A request names a file only by its hash; the path comes from the
//     share list, never from the peer.
//  4. The bytes of a file reply are exactly the pair-C stream that the head
//     began: each byte is obscured once, in order, whatever the socket took.
//  5. A piece-hash session's temporary file is made exclusively in the
//     transactions folder and removed when the session ends.
//  6. Ticks are 32-bit milliseconds of the core clock, compared by unsigned
//     differences.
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
#include "overlay/shared_file.h"
#include "platform/atomic_file.h"
#include "platform/socket.h"
#include "share/upload_wire.h"

namespace nelvo::share {

// What the lookup copies of a shared file.
struct SharedFileInfo : overlay::MediaDescription {
  ByteString path;  // UTF-8
  std::uint64_t size = 0;
  std::uint32_t piece_table_offset = 0;
};

// A TCP connection the server holds (or hands on).
struct UploadConnection {
  platform::TcpSocket socket;
  ByteString address;  // dotted
  std::uint16_t port = 0;  // 0 for accepted connections
  ByteString buffer;
  std::uint32_t last_activity = 0;
};

// The figures the server publishes to the hub.
struct UploadFigures {
  std::uint8_t queue_length = 0;
  std::uint32_t slot_uploads = 0;
  std::uint32_t queue_entries = 0;
  std::uint32_t total_speed = 0;
  std::uint32_t peak_speed = 0;
  std::uint64_t total_uploaded = 0;
};

// A push the routers asked of this node: the downloader's address (first
// octet lowest) and port, and the 20-byte file hash followed by its token.
struct PushTarget {
  std::uint32_t ipv4 = 0;
  std::uint16_t port = 0;
  ByteString text;
};

// What the server uses of the hub and the share index. Unset members take
// the program's defaults (the hub g_kzar, the share index g_sync, the
// BitTorrent engine's hand-over); tests set their own.
struct UploadEnvironment {
  // Server thread.
  std::function<std::uint16_t()> port;
  std::function<std::uint32_t()> upload_band_allow;  // KiB/s, 0 = no limit
  std::function<std::uint8_t()> limit_upload;
  std::function<void(std::uint8_t)> set_limit_upload;
  std::function<std::uint8_t()> max_upload_per_ip;
  std::function<bool()> more_resource_use_on_idle;
  std::function<ByteString()> my_address_block;
  std::function<void(std::string_view packed)> add_nodes_from_packed;
  std::function<bool(std::uint32_t ipv4)> is_blocked_address;
  std::function<bool(std::string_view dotted)> is_private_address_text;
  std::function<int(std::uint32_t now, platform::UdpSocket* udp)> send_keepalives;
  // Routers this node gave up on (never a push target either).
  std::function<bool(std::uint32_t ipv4)> is_excluded_address;
  // Routers that keep this node alive (only they may name ping targets).
  std::function<bool(std::uint32_t ipv4)> has_keepalive_host;
  // How an outgoing push connects (the process's SOCKS settings).
  std::function<platform::ConnectOptions()> push_connect_options;
  // Main thread.
  std::function<bool()> firewalled;
  std::function<ByteString()> uid;
  std::function<ByteString()> external_address_text;
  std::function<bool()> indexing_runs;
  std::function<bool()> router_runs;
  std::function<bool()> shares_any;
  std::function<std::optional<SharedFileInfo>(const ByteString& hash, std::uint16_t key)> lookup;
  // False when no BitTorrent engine runs: the server then closes it.
  std::function<bool(std::unique_ptr<UploadConnection>)> hand_bittorrent;
  std::function<void(std::unique_ptr<UploadConnection>)> hand_push;
  // The first push request the routers left with the hub, taken off its list.
  std::function<std::optional<PushTarget>()> take_push_request;
  std::function<void(std::uint32_t ipv4, std::uint16_t port)> note_bootstrap_peer;
  std::function<void(const UploadFigures&)> publish;
  // Files: index.db and the folder of the piece-hash sessions' files.
  std::filesystem::path index_file;
  std::filesystem::path transactions_folder;
  // The listener's address (any address in the program).
  platform::Ipv4 listen_address;
  // False: no TCP listener is opened (a test node that acts firewalled).
  bool listen_tcp = true;
  // Tests only: every byte of a served file whose offset is a multiple of
  // this is sent with its bits flipped (a corrupting source: with at most
  // the piece size, every piece it delivers fails the downloader's check).
  // Piece-hash tables go out whole. 0: off.
  std::uint64_t corrupt_stride = 0;
  std::uint32_t small_file_threshold = 262144;
  bool fast_poll = true;
};

// The hand-over to the BitTorrent engine that the engine registers when it
// is installed: (socket, the 68-byte handshake, address text, port) -> true
// when taken, false when no engine runs.
using BitTorrentHandOver =
    std::function<bool(platform::TcpSocket&& socket, const ByteString& handshake, const ByteString& address,
                       std::uint16_t port)>;
void set_bittorrent_hand_over(BitTorrentHandOver hand_over);

// The hub's incoming-push list, read by the download client.
void add_incoming_push(std::unique_ptr<UploadConnection> connection);
std::vector<std::unique_ptr<UploadConnection>> take_incoming_pushes();

struct tupload_session {
  std::unique_ptr<UploadConnection> connection;
  platform::UniqueFd stream;
  std::filesystem::path path;
  ByteString head;  // obscured reply head still to send
  std::uint64_t position = 0;
  std::uint64_t range_first = 0, range_last = 0, range_length = 0;
  std::uint64_t file_size = 0;
  bool head_sent = false;
  std::uint64_t sample_position = 0;
  std::uint32_t speed = 0;  // smoothed bytes per second
  bool temporary = false;
  std::uint32_t created = 0;
  bool holds_slot = false;
  ByteString send_buffer;  // at most 1030 bytes, already obscured
  bool obscure_data = false;
  std::uint16_t running_key = 0;
  std::uint32_t requester_address = 0;
  std::uint16_t requester_port = 0;
  std::uint32_t requester_local = 0;
};

struct UploadQueueEntry {
  std::uint32_t place = 0;
  std::uint32_t last_poll = 0;
  std::uint32_t poll_min = 0, poll_max = 0;
  std::uint32_t address = 0;
  std::uint16_t port = 0;
  std::uint32_t local_address = 0;
  ByteString path;
  std::uint16_t path_key = 0;
  std::uint32_t created = 0;
};

// One alternate source of a file.
struct AltSource {
  std::uint32_t address = 0;
  std::uint16_t port = 0;
  std::uint32_t push_address = 0;
  std::uint16_t push_port = 0;
};

class tupload : public core::Thread {
 public:
  explicit tupload(UploadEnvironment env = {});
  ~tupload() override;

  // --- intake ---
  // Binds the listener from the overlay port upwards (65535 wraps to 80);
  // false only when told to stop first.
  bool open_listener();
  std::uint16_t listening_port() const { return m_listening_port; }
  int listener_fd() const { return m_listener.fd(); }
  // One pass of the main loop without its sleeps; true when a session moved
  // data (the loop then goes on without sleeping).
  bool pass();
  void accept_connections();
  void dispatch_connections();
  // Evaluates the request whose fields (after the kind byte) are the
  // connection's buffer.
  void handle_request(std::unique_ptr<UploadConnection> connection, bool kept);
  void send_replies();

  // --- sessions ---
  // One sending pass; true when data moved.
  bool send_cycle();
  void poll_kept_connections();
  void measure_speeds();

  // --- slots and queue ---
  void expire_queue();
  void apply_time_limits();
  void drop_slowest_session();
  void refresh_settings();

  // --- pushes (this node connects out to a downloader that cannot reach it) ---
  // Takes one push request from the hub (main thread) and starts it when
  // its target passes the address filters; at most one per 500 ms.
  void start_next_push();
  bool connect_push(const PushTarget& target);
  // Connection progress and the greeting (500-ms cycle).
  void advance_pushes();
  // The downloader's request on a connection the greeting went out on
  // (one-second cycle).
  void poll_push_connections();
  std::size_t outgoing_push_count() const { return m_push_out.size(); }
  std::size_t push_made_count() const { return m_push_made.size(); }

  // --- UDP transfers (a firewalled node serves over UDP too) ---
  // Opens the UDP socket on the overlay port + 1 once the node is
  // firewalled (one-minute cycle); it then stays open.
  void open_udp_when_firewalled();
  bool open_udp_socket();
  std::uint16_t udp_port() const;
  // One datagram, if one waits; true when one was read.
  bool receive_udp();
  // Handles one datagram from `from` (the datagram's sender).
  void handle_udp(std::string_view d, const platform::Endpoint& from);
  void ping_udp_targets();
  bool is_ping_target(std::uint32_t ipv4) const;
  std::size_t ping_target_count() const { return m_ping_targets.size(); }
  std::size_t udp_session_count() const { return m_udp_sessions.size(); }

  // --- alternate sources ---
  void add_alt_sources(const ByteString& hash, std::string_view field);
  std::vector<AltSource> find_alt_sources(const ByteString& hash) const;

  // --- cycles ---
  void cycle_500ms();
  void cycle_1s();
  void cycle_15s();
  void cycle_1min();

  // --- state (tests read it) ---
  const std::vector<std::unique_ptr<tupload_session>>& sessions() const { return m_sessions; }
  const std::vector<UploadQueueEntry>& queue() const { return m_queue; }
  std::size_t new_connection_count() const { return m_new.size(); }
  std::size_t reply_connection_count() const { return m_replies.size(); }
  std::size_t kept_connection_count() const { return m_kept.size(); }
  std::uint64_t total_uploaded() const { return m_total_uploaded; }
  std::uint32_t total_speed() const { return m_total_speed; }
  const UploadEnvironment& environment() const { return m_env; }

  static constexpr std::uint32_t kMaxQueue = 100;
  static constexpr std::uint32_t kMaxAltSources = 70;
  static constexpr std::uint64_t kMaxRange = 20971520;

 protected:
  void Execute() override;
  void wait_for_requests(int ms);

 private:
  // The values of the request being evaluated.
  struct Request {
    TransferRequest fields;
    std::uint32_t address = 0;
    std::uint16_t port = 0;
    std::uint32_t local_address = 0;
    std::uint16_t hash_key = 0;
    bool rehashing = false;
    std::optional<SharedFileInfo> file;
    std::uint16_t path_key = 0;
  };

  std::uint32_t now() const { return m_now; }
  void tick();
  bool on_main(const std::function<void()>& fn);
  void close_all();

  void handle_opening(std::unique_ptr<UploadConnection> c);
  void evaluate(UploadConnection& c, Request& r, bool kept);
  void queue_reply(std::unique_ptr<UploadConnection> c, ByteString bytes);
  void send_status(std::unique_ptr<UploadConnection> c, const Request& r, std::string_view status);
  void send_details(std::unique_ptr<UploadConnection> c, const Request& r);
  void send_busy(std::unique_ptr<UploadConnection> c, const Request& r);
  void start_file_reply(std::unique_ptr<UploadConnection>& c, const Request& r);
  bool start_piece_hash_reply(std::unique_ptr<UploadConnection>& c, const Request& r);
  ByteString common_lines() const;
  // The file's details as header lines, the same over TCP and UDP.
  static ByteString details_lines(const SharedFileInfo& f);
  ByteString alt_source_headers(const ByteString& hash, std::uint32_t requester) const;

  bool user_slot_free(const Request& r) const;
  bool decide_slot(const Request& r, bool kept) const;
  void set_poll_times(UploadQueueEntry& e, bool refresh) const;
  std::uint32_t count_active_uploads() const;
  std::uint32_t count_user_sessions(std::uint32_t address, std::uint16_t port, std::uint32_t local) const;
  std::uint32_t count_user_queue_entries(std::uint32_t address, std::uint16_t port, std::uint32_t local) const;
  bool session_over_time(const tupload_session& s) const;
  // The figures the main thread shows, as they stand now.
  UploadFigures figures() const;
  void publish_counts();

  bool send_heads();
  // 1: keep going and data moved, 0: keep going, -1: the session ended.
  int send_chunks(tupload_session& s, int n, std::size_t chunk_size);
  void end_session(tupload_session& s, bool keep);
  void remove_ended();
  bool read_next_request(std::unique_ptr<UploadConnection>& c);
  bool push_target_allowed(const PushTarget& target) const;

  struct UdpPingTarget {
    std::uint32_t ipv4 = 0;
    std::uint16_t port = 0;
    std::uint32_t count = 0, interval = 250, last = 0;
  };
  // A UDP data transfer: it holds an upload slot and follows the
  // downloader's requests; no connection.
  struct UdpSession {
    std::uint32_t address = 0;
    std::uint16_t port = 0;
    std::uint32_t transfer_id = 0;
    ByteString hash;
    platform::UniqueFd stream;
    std::uint64_t position = 0, range_first = 0, range_last = 0, range_length = 0, file_size = 0;
    std::uint64_t sent = 0;
    std::uint32_t created = 0, last_request = 0;
  };
  void ping_udp_target(UdpPingTarget& t);
  void send_udp(const platform::Endpoint& to, std::string_view d);
  void serve_udp_data(std::string_view d, const platform::Endpoint& from, const SharedFileInfo& file);
  void serve_udp_table(std::string_view d, const platform::Endpoint& from, const SharedFileInfo& file);
  void send_udp_error(std::string_view d, const platform::Endpoint& from, std::uint8_t code);
  ByteString udp_info_fields(const ByteString& hash, std::uint32_t requester) const;
  std::optional<SharedFileInfo> lookup_on_main(const ByteString& hash);
  bool udp_sender_proven(const platform::Endpoint& from) const;
  void expire_udp_sessions();

  // An outgoing push: its socket and the greeting still to send live in the
  // connection; `created` bounds the whole attempt to 15 s.
  struct Tpush_out {
    std::unique_ptr<UploadConnection> connection;
    bool connected = false;
    std::uint32_t created = 0;
  };

  UploadEnvironment m_env;
  platform::TcpSocket m_listener;
  std::uint16_t m_listening_port = 0;
  platform::UdpSocket m_udp;  // opened by the firewalled-node service
  std::vector<std::unique_ptr<UploadConnection>> m_new, m_replies, m_kept;
  std::vector<UdpPingTarget> m_ping_targets;
  std::vector<std::unique_ptr<UdpSession>> m_udp_sessions;
  std::vector<Tpush_out> m_push_out;
  std::vector<std::unique_ptr<UploadConnection>> m_push_made;
  bool m_push_started = false;
  std::uint32_t m_last_push_start = 0;
  std::vector<std::unique_ptr<tupload_session>> m_sessions;
  std::vector<UploadQueueEntry> m_queue;
  struct AltFile {
    ByteString hash;
    std::deque<AltSource> sources;  // newest first
  };
  std::array<std::vector<AltFile>, 256> m_alt;

  // Settings copies (refreshed every 500 ms).
  std::uint32_t m_band_limit = 0;
  std::uint8_t m_per_user = 0;
  ByteString m_external_text;
  ByteString m_uid;
  bool m_limit_raised = false;
  std::uint32_t m_peak_copy = 0;

  std::uint32_t m_now = 0;
  std::uint32_t m_mark_500 = 0, m_mark_1s = 0, m_mark_15s = 0, m_mark_1min = 0, m_mark_limited = 0;
  std::uint64_t m_total_uploaded = 0, m_since_mib = 0;
  std::uint32_t m_total_speed = 0, m_remote_speed = 0;
};

}  // namespace nelvo::share
