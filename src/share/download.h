// tdownload: the node's download client. One thread runs every download:
// a tdownload_session per file, a tdownload_resource per source that holds
// it, a TDownloadPiece per piece once the file's piece-hash table is known
// (those records and the file formats are in download_internal.h, which
// only this library's sources and its tests include).
//
// A download lives in its data file "sync_<name>" in the sync folder: the
// file's bytes at their offsets, then a 4096-byte state trailer (size,
// progress, texts, file hash, best sources). Its piece table lives in the
// transactions folder as "hash_<40 hex>.tmp", rewritten in the progress
// form (verified flag, bytes written, hash per piece) as pieces arrive.
// Completion cuts the trailer off and renames the file to its final name.
//
// Session states (SessionState; the byte the node tool reports):
//
//   allocating(3) -> allocated(4) -> active(6)    a new file being pre-sized
//   active(6) <-> receiving(9)         a source starts / the last one stops
//   active(6) <-> held(11) | queued(12)   the one-download rule, the limit
//   paused(10)                         restored from the trailer; sources idle
//   active | receiving -> completed(5)                              (final)
//   open failed(2): the data file could not be opened or made      (final)
//   inactive(8), inactive(13): never set here; treated like completed.
//   Active = 6 or 9; held back = 10, 11 or 12; finished = 5, 8 or 13.
//
// Source states (SourceState):
//
//   idle(0) <-- the session is held back; back to ready(1) when it resumes
//   ready(1) -> connecting(2) -> sending request(13) -> awaiting reply(14)
//            -> receiving(4) | piece hashes(15) | request due(3) -> 13 ...
//   a failed direct connection: needs push(5) -> push asked(6) ->
//            waiting for push(12) -> 13 ...,  or over UDP (both firewalled):
//            UDP ask push host(7) -> UDP greeting(8) -> UDP piece hashes(10)
//            | UDP requesting(11) -> UDP receiving(9) -> 11 ...
//   every failure goes back to ready (released) or removes the source.
//
// Invariants:
//  1. Every name a peer or a search result chose (the download's name, its
//     sub-path, the final name) is cleaned before use, and every data file,
//     final file and sub-folder lies inside the sync folder: no component
//     between the folder and the file may be a symbolic link, and the files
//     are opened without following one. Anything else fails the session
//     (open failed) and touches nothing.
//  2. Numbers read from reply headers are 64-bit, so ranges and sizes beyond
//     2 GiB are confirmed exactly.
//  3. A piece counts as verified only after its bytes were read back from
//     the data file (after its source's write cache was flushed) and matched
//     its SHA-1; a piece that fails is emptied and fetched again, and a
//     source that delivered the whole failing piece is banned.
//  4. The piece table file is replaced whole (temporary file, rename), so a
//     kill leaves the old progress or the new one; the trailer is one
//     4096-byte write at a fixed offset.
//  5. Reading is bounded: 1024 bytes per read, 20 reads per source per turn
//     without an allowance; a reply head of more than 3072 bytes without its
//     blank line marks the source bad.
//  6. Sessions, sources and pieces belong to the download thread; other
//     threads hand over new sessions and sources through locked queues.
//
// Threads and locks:
//  - The download thread owns every session, source, piece and list of a
//    tdownload, and every member without a lock named below.
//  - A session's allocator thread writes only the session's `error` and then
//    its atomic `state` (allocated); the download thread reads `error` only
//    after it saw that state.
//  - `m_pending_lock` guards `m_pending` and `m_posted` (other threads queue
//    sources and work; the thread swaps them out at its passes).
//  - The new-download queue and the running-thread pointer are each guarded
//    by their own file-local mutex; the hand_* calls hold the thread-pointer
//    lock for the whole call, so a network stop cannot free the thread under
//    them. Never take `m_pending_lock` first and then either of those.
//  - WatchMailbox::lock guards the mailbox shared with a pending hook call;
//    it is the innermost lock.
//  - `m_turns` and `m_watched` are atomics any thread may read or set.
//  - Hooks, DownloadDisplay and the host's figures are touched on the main
//    thread only, through Synchronize.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <set>
#include <vector>

#include "core/thread.h"
#include "core/types.h"
#include "platform/atomic_file.h"
#include "overlay/shared_file.h"
#include "platform/socket.h"
#include "share/upload.h"

namespace nelvo::share {

// A session's state byte; the values are the ones the node tool reports.
enum class SessionState : std::uint8_t {
  open_failed = 2,
  allocating = 3,
  allocated = 4,
  completed = 5,
  active = 6,
  inactive_8 = 8,
  receiving = 9,
  paused = 10,
  held = 11,
  queued = 12,
  inactive_13 = 13,
};

// A source's state byte; a state's bit in a 16-bit mask is source_bit().
enum class SourceState : std::uint8_t {
  idle = 0,
  ready = 1,
  connecting = 2,
  request_due = 3,
  receiving = 4,
  needs_push = 5,
  push_asked = 6,
  udp_ask_push = 7,
  udp_greeting = 8,
  udp_receiving = 9,
  udp_piece_hashes = 10,
  udp_requesting = 11,
  waiting_push = 12,
  sending_request = 13,
  awaiting_reply = 14,
  piece_hashes = 15,
};

struct tdownload_session;
struct tdownload_resource;
struct HeadRead;

// What the host's download list shows of one download. The host makes it
// and keeps it alive; the download thread writes it only on the main
// thread. `first_word` becomes -1 when the thread frees the session, so the
// host knows that no download stands behind the record any more.
struct DownloadDisplay : overlay::MediaDescription {
  std::atomic<std::int32_t> first_word{0};
  std::uint8_t state = 0;  // held or queued (SessionState) while the thread holds it back
  std::uint64_t size = 0;
};

// Progress of the item (a session or a source) the host watches.
struct WatchedProgress {
  const void* item = nullptr;
  bool is_source = false;
  std::uint8_t state = 0;        // a SessionState or a SourceState byte
  std::uint64_t size = 0;        // the file's size
  std::uint64_t bytes_done = 0;  // the session's bytes, or the source's in its range
  std::uint64_t speed = 0;       // bytes per second of the source, or of the session's receiving sources
};

// The download client's figures for the hub, published every second.
struct DownloadFigures {
  std::uint64_t bytes_received = 0;  // since the thread started
  std::uint32_t speed = 0;           // bytes received in the last second
  std::uint32_t peak_speed = 0;
  std::uint32_t mib_steps = 0;       // whole MiB received since the last publication
};

// --- the thread ---

// What the download client reads of the hub, the settings, the share index
// and the file system. Unset members take the program's defaults.
struct DownloadEnvironment {
  std::filesystem::path sync_folder;
  std::filesystem::path transactions_folder;
  // Where a UDP route's socket binds (any address in the program, on a
  // random port; tests give a loopback address and the system picks).
  platform::Ipv4 udp_bind_address{};
  // The local address of outgoing TCP connections (sources, push hosts);
  // 0.0.0.0: the system chooses.
  platform::Ipv4 connect_from{};
  std::function<std::uint32_t()> download_band_allow;  // KiB/s, 0 = none
  std::function<std::uint32_t()> upload_band_allow;
  std::function<std::uint8_t()> max_download_allowed;
  std::function<std::int64_t()> max_connections;
  std::function<bool()> signed_in;
  std::function<bool()> off_line;
  std::function<bool()> firewalled;
  std::function<ByteString()> external_address_text;
  std::function<std::uint32_t()> local_address;
  std::function<ByteString()> my_address_block;
  std::function<std::uint16_t()> listening_port;
  std::function<ByteString()> alias;
  // The node's figures sent in the client-state block of requests.
  struct Figures {
    std::uint32_t upload_speed = 0;  // bytes per second
    std::uint32_t uploaded_kib = 0;
    std::uint16_t promotion = 0;
    std::uint16_t shared_files = 0;
  };
  std::function<Figures()> figures;
  std::function<void(std::string_view packed)> add_nodes;
  std::function<void(std::uint32_t ipv4, std::uint16_t port)> note_bootstrap_peer;
  // Appends a completed download's table to the piece-hash index; the
  // record's offset, 0 on failure.
  std::function<std::uint32_t(const ByteString& hash, std::uint64_t size, std::uint32_t piece_size,
                              const std::vector<ByteString>& pieces)>
      index_completed;
  // Where the catalogue builder is started for a completed download.
  struct Completed : overlay::MediaDescription {
    std::filesystem::path path;
    std::uint64_t size = 0;
    ByteString hash, piece_table_hash, sub_path;
    std::uint32_t index_offset = 0;
    overlay::MediaType media_type = overlay::MediaType::other;  // the file category of its extension
  };
  std::function<void(const Completed&)> on_completed;
  // Tells the overlay DHT which file hashes the running downloads want
  // (true) or no longer want (false), so its search answers become sources.
  std::function<void(const ByteString& hash, bool wanted)> want_hash;
  // Whether the start-up scans the sync folder for partial downloads.
  bool resume_scan = true;

  // The host's hooks, all run on the main thread; unset ones do nothing.
  // The references they get are valid only during the call.
  struct Hooks {
    // The resume scan found a partial download (before it is opened) and
    // opened it.
    std::function<void(const tdownload_session&)> session_found, session_opened;
    // A source was made for a session (before it joins the list).
    std::function<void(const tdownload_session&, const tdownload_resource&)> source_added;
    // Sources handed over by other threads joined their sessions.
    std::function<void()> sources_assigned;
    // Progress of the watched item: at most every 55 ms, and after data of
    // that item arrived. Calls are coalesced: while one waits for the main
    // thread, newer progress replaces its figures.
    std::function<void(const WatchedProgress&)> watched;
  };
  Hooks hooks;
  // A download was started, held, queued, resumed or completed (the file
  // system service's transfers-changed flag by default).
  std::function<void()> transfers_changed;
  // The figures of the second pass (the hub's download statistics and the
  // network service's received-MiB counter by default).
  std::function<void(const DownloadFigures&)> publish;
};

// A new download (the search and DHT paths and the tests make them).
struct NewDownload : overlay::MediaDescription {
  ByteString hash;  // 20 bytes
  std::uint64_t size = 0;
  ByteString name;
  ByteString sub_path;
  // Sources known from the start: address, port (first octet lowest).
  std::vector<std::pair<std::uint32_t, std::uint16_t>> sources;
  // The host's record of the download, when it shows one.
  std::shared_ptr<DownloadDisplay> display;
};
// Puts a download into the new-session queue; false for a hash that is not
// 20 bytes or an empty name.
bool queue_new_download(const NewDownload& d);

class tdownload : public core::Thread {
 public:
  explicit tdownload(DownloadEnvironment env = {});
  ~tdownload() override;

  // --- start-up and turns (the thread body calls these; tests drive them) ---
  void startup();
  void turn();
  void shutdown();

  void resume_partial_downloads(const std::filesystem::path& folder, int level);
  void clean_piece_table_files();
  void refresh_settings();
  void take_new_sessions();
  void start_new_sessions();
  void assign_new_sources();
  void assign_sources(std::vector<std::unique_ptr<tdownload_resource>>& from);
  void apply_download_limits(std::uint32_t active);
  void pause_session(tdownload_session& s);
  void resume_session(tdownload_session& s);
  void connect_pass();
  void connect_next_source(tdownload_session& s);
  bool connect_source(tdownload_session& s, tdownload_resource& r);
  std::uint32_t sources_per_round() const;
  void half_second_pass();
  void second_pass();
  void save_all_sessions();

  // --- sessions and files ---
  // Opens or creates the session's data file; false on failure (state 2).
  bool prepare_data_file(tdownload_session& s);
  bool open_data_file(tdownload_session& s);
  // The trailer and piece-table writers: false when the write failed, which
  // stops the session with the system's error (`error`); the files keep
  // what the last successful write left.
  bool write_sync_trailer(tdownload_session& s, std::uint8_t paused);
  bool update_sync_trailer(tdownload_session& s);
  bool fail_data_write(tdownload_session& s);
  bool read_sync_trailer(tdownload_session& s);
  void load_piece_table(tdownload_session& s);
  // A whole table a source sent (in r.buffer) becomes the piece table file
  // and the pieces, over TCP and UDP alike; false when it gives no pieces.
  bool adopt_received_table(tdownload_session& s, tdownload_resource& r);
  bool save_piece_progress(tdownload_session& s);
  bool verify_piece(tdownload_session& s, tdownload_resource& r);
  std::filesystem::path piece_table_path(const ByteString& hash) const;
  void complete_session(tdownload_session& s);
  bool rename_completed_download(tdownload_session& s);
  void delete_download_files(tdownload_session& s);
  void free_session(tdownload_session* s, bool delete_files);

  // --- sources ---
  void add_source(tdownload_session& s, std::uint32_t push_address, std::uint16_t push_port, std::uint32_t address,
                  std::uint16_t port);
  void add_sources_from_alt(tdownload_session& s, std::string_view packed);
  void add_source_from_text(tdownload_session& s, std::string_view text);
  ByteString alt_sources_field(tdownload_session& s, const tdownload_resource& for_source);
  void drop_weakest_source(tdownload_session& s);
  bool has_same_nick_source(const tdownload_resource& r) const;
  std::uint32_t count_sources_on_host(const tdownload_resource& r) const;
  tdownload_session* find_session(const tdownload_session* s) const;
  tdownload_session* find_session_by_hash(const ByteString& hash) const;
  std::uint32_t active_session_count() const;
  ByteString pack_sources(tdownload_session& s);
  void restore_sources(tdownload_session& s, std::string_view packed, bool newer);
  void release_source(tdownload_resource& r, bool close_socket);
  void remove_source(tdownload_resource& r, bool ban);
  void stop_receiving(tdownload_resource& r);

  // --- protocol ---
  void check_connect(tdownload_session& s, tdownload_resource& r);
  ByteString build_request(tdownload_session& s, tdownload_resource& r);
  void send_request(tdownload_session& s, tdownload_resource& r);
  void read_reply_head(tdownload_session& s, tdownload_resource& r);
  void handle_reply_head(tdownload_session& s, tdownload_resource& r, const HeadRead& h);
  void read_piece_hashes(tdownload_session& s, tdownload_resource& r);
  bool start_receiving(tdownload_resource& r, tdownload_session& s, std::string_view body);
  ByteString client_info_plain(const tdownload_session& s) const;
  // The block scrambled with pair D; `full` clear gives the short variant
  // with random filler values.
  ByteString client_info_encoded(const tdownload_session& s, bool full) const;

  // After a failed direct connection: a push through the source's push
  // host when this node is reachable, the UDP route through a push host
  // when both nodes are firewalled; otherwise the source is released with a
  // failure.
  void try_reverse_route(tdownload_resource& r);
  // The UDP route (download_udp.cpp).
  bool start_udp_route(tdownload_resource& r);
  void step_udp_source(tdownload_session& s, tdownload_resource& r);
  bool udp_due(tdownload_resource& r) const;
  void udp_send(tdownload_resource& r, const platform::Endpoint& to, const ByteString& d, bool doubling);
  void udp_ask_push_host(tdownload_session& s, tdownload_resource& r);
  void udp_send_hello(tdownload_session& s, tdownload_resource& r);
  void udp_request_piece_table(tdownload_session& s, tdownload_resource& r);
  void udp_request_range(tdownload_session& s, tdownload_resource& r);
  bool udp_read_ask(tdownload_session& s, tdownload_resource& r);
  bool udp_read_hello(tdownload_session& s, tdownload_resource& r);
  bool udp_read_table(tdownload_session& s, tdownload_resource& r);
  bool udp_read_data(tdownload_session& s, tdownload_resource& r);
  void udp_release(tdownload_resource& r);
  void udp_table_done(tdownload_session& s, tdownload_resource& r);
  void udp_next_range(tdownload_session& s, tdownload_resource& r);
  void open_push_connections();
  void step_push_connections();
  void take_incoming_connections();
  void accept_push_connection(std::unique_ptr<UploadConnection> c);

  // --- pieces and data ---
  bool pick_piece_for_source(tdownload_session& s, tdownload_resource& r);
  bool take_over_slow_source(tdownload_session& s, tdownload_resource& r);
  void receive_data();
  // Up to `reads` reads of up to `chunk` bytes each, taken from the socket
  // in as few system calls as fit a 20 KiB buffer; each chunk is then
  // unscrambled, written and counted as one read. -1: the range ended
  // (source left the receiving list), 0: wait (nothing more came), 1: every
  // read was full.
  int read_source_data(tdownload_resource& r, std::size_t chunk, int reads = 1);
  void range_finished(tdownload_resource& r);
  void end_range(tdownload_resource& r);
  bool write_received_data(tdownload_resource& r, std::string_view bytes);
  // Reads per source and their size under an allowance of `kib` KiB/s.
  static std::pair<int, std::size_t> allowance_split(std::uint32_t kib, std::size_t sources);

  // --- state (tests read it) ---
  std::vector<std::unique_ptr<tdownload_session>>& sessions() { return m_sessions; }
  const std::vector<tdownload_resource*>& receiving() const { return m_receiving; }
  std::uint64_t bytes_received() const { return m_bytes_received; }
  std::uint32_t now() const { return m_now; }
  // Loop turns taken so far (any thread may read it).
  std::uint64_t turns() const { return m_turns.load(); }
  // The session or source whose progress the host wants (any thread);
  // nullptr for none. A pointer that names no live item is ignored.
  void set_watched_item(const void* item) { m_watched.store(item); }
  void watched_update(bool data_block = false);
  void tick();
  platform::ConnectOptions connect_options() const;
  const DownloadEnvironment& environment() const { return m_env; }
  std::uint32_t peak_speed = 0;  // bytes per second
  bool one_download_rule = false;
  std::uint8_t max_download_allowed_value = 0;

  // Hand-overs from other threads (the hub's seam): applied by the thread.
  void queue_source(const ByteString& hash, std::uint32_t push_address, std::uint16_t push_port,
                    std::uint32_t address, std::uint16_t port);
  void queue_alt_sources(const ByteString& hash, std::string_view packed);
  void queue_source_text(const ByteString& hash, std::string_view text);
  void queue_dht_source(const ByteString& hash, std::uint32_t address, std::uint16_t port, std::uint32_t local_address,
                        const ByteString& nick, const ByteString& router_records);
  // Work another thread hands to the download thread (a node tool reading
  // its sessions): run on the thread at its next half-second pass.
  void post(std::function<void(tdownload&)> fn);

 protected:
  void Execute() override;

 private:
  enum class PendingKind { source, alt_block, text, dht_source };
  struct Pending {
    PendingKind kind = PendingKind::source;  // a DHT source's text: its router records
    ByteString hash, text;
    std::uint32_t push_address = 0, address = 0;
    std::uint16_t push_port = 0, port = 0;
    ByteString nick;
    std::uint32_t local_address = 0;
  };
  void apply_pending();
  void settle_receiving_count(tdownload_session& s);
  // Steps the session's sources whose state is in `mask`.
  void step_sources(tdownload_session& s, std::uint16_t mask = 0xFFFF);
  void step_open_connections();
  void erase_source(tdownload_resource& r);
  void mark_bad(tdownload_resource& r);
  void give_up_piece(tdownload_resource& r);
  // The source's next range is the piece-hash table (asked as bytes 0-2).
  void ask_for_piece_table(tdownload_session& s, tdownload_resource& r);
  // Counters and state of a range whose data starts to arrive (TCP or UDP).
  void begin_range_transfer(tdownload_session& s, tdownload_resource& r, SourceState state);
  void clear_piece_hash_request(tdownload_resource& r);
  bool path_allowed(tdownload_session& s, const std::filesystem::path& p);

  DownloadEnvironment m_env;
  std::set<ByteString> m_dht_wanted;  // hashes the DHT was told about
  void sync_dht_wanted();
  std::vector<std::unique_ptr<tdownload_session>> m_sessions;
  std::vector<tdownload_resource*> m_receiving;
  std::vector<std::unique_ptr<tdownload_resource>> m_new_sources;
  std::vector<std::unique_ptr<tdownload_resource>> m_initial_sources;  // of new downloads
  std::vector<std::unique_ptr<tdownload_session>> m_new_sessions;
  std::mutex m_pending_lock;
  std::vector<Pending> m_pending;
  std::vector<std::function<void(tdownload&)>> m_posted;

  std::atomic<std::uint64_t> m_turns{0};
  std::atomic<const void*> m_watched{nullptr};
  std::uint32_t m_last_watch = 0;
  // The watched item's newest figures and whether a call to the host's hook
  // is already on its way (shared with that call, which may outlive us).
  struct WatchMailbox {
    std::mutex lock;
    WatchedProgress latest;
    bool pending = false;
    bool closed = false;  // the thread object is gone: a late call does nothing
  };
  std::shared_ptr<WatchMailbox> m_watch_box = std::make_shared<WatchMailbox>();
  std::uint32_t m_mib_steps = 0;
  void mark_transfers_changed();
  void show_display(tdownload_session& s);
  void set_display_state(tdownload_session& s, SessionState state);
  std::uint32_t m_now = 0;
  std::uint32_t m_last_share = 0, m_last_second = 0, m_last_five = 0, m_last_half = 0;
  std::uint64_t m_bytes_received = 0, m_mib_counter = 0, m_second_bytes = 0;
  std::uint32_t m_attempts = 0;
  std::uint32_t m_band = 0;
  DownloadEnvironment::Figures m_figures;
  bool m_off_line = false;
  ByteString m_external_text;
};

// What the download thread's start asks of the BitTorrent engine: loading
// its resume files (the engine sits above this library and installs it).
void set_bittorrent_resume_scan(std::function<int()> scan);

// Sources named by file hash for the running download thread (any thread;
// nothing happens while none runs). The thread is held for the call, so a
// network stop never frees it under a caller.
void hand_source(const ByteString& hash, std::uint32_t push_address, std::uint16_t push_port, std::uint32_t address,
                 std::uint16_t port);
void hand_alt_sources(const ByteString& hash, std::string_view packed);
void hand_source_text(const ByteString& hash, std::string_view text);
// A source the DHT found for a wanted hash: the publisher's address and
// listening port, its local address, the nick the DHT gave it and the
// publisher's router records (6 bytes each; none for a reachable publisher).
// It joins the download's new sources, which need no push host.
void hand_dht_source(const ByteString& hash, std::uint32_t address, std::uint16_t port, std::uint32_t local_address,
                     const ByteString& nick, const ByteString& router_records);

// Hands `fn` to the running download thread (see tdownload::post); false
// while none runs.
bool post_to_download_thread(std::function<void(tdownload&)> fn);

// The running download thread of the current network start, or null.
tdownload* download_thread();
// Installs (or with nullptr takes out) the running thread for the hub's seam.
void set_download_thread(tdownload* t);

}  // namespace nelvo::share
