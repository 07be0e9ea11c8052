// tdownload: the node's download client. One thread runs every download:
// a tdownload_session per file, a tdownload_resource per source that holds
// it, a TDownloadPiece per piece once the file's piece-hash table is known.
//
// A download lives in its data file "sync_<name>" in the sync folder: the
// file's bytes at their offsets, then a 4096-byte state trailer (size,
// progress, texts, file hash, best sources). Its piece table lives in the
// transactions folder as "hash_<40 hex>.tmp", rewritten in the progress
// form (verified flag, bytes written, hash per piece) as pieces arrive.
// Completion cuts the trailer off and renames the file to its final name.
//
// Source states: 1 ready -> 2 connecting -> 13 sending -> 14 awaiting the
// reply head -> 4 receiving | 15 piece-hash table | 3 request due; every
// failure goes back to 1 (released) or removes the source.
//
// Invariants:
//  1. Every name a peer or a search result chose (the download's name, its
//     sub-path, the final name) is cleaned before use, and every data file,
//     final file and sub-folder lies inside the sync folder: no component
//     between the folder and the file may be a symbolic link, and the files
//     are opened without following one. Anything else fails the session
//     (state 2) and touches nothing.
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
#include "platform/socket.h"
#include "share/upload.h"

namespace nelvo::share {

inline constexpr std::uint64_t kTrailerSize = 4096;
inline constexpr std::uint16_t kMaxTrailerTail = 3500;
inline constexpr std::uint64_t kDirectSizingLimit = 20971520;  // 20 MiB
inline constexpr std::size_t kPieceTableHead = 50;
inline constexpr std::size_t kProgressEntry = 29;
inline constexpr std::size_t kMaxReplyHead = 3072;
inline constexpr std::size_t kReadChunk = 1024;
inline constexpr std::size_t kMaxNameBytes = 255;
// A piece-hash table larger than this is refused (16 MiB of hashes cover
// more than three TiB in pieces of 4 MiB); it would be held in memory.
inline constexpr std::uint64_t kMaxPieceTable = 16u << 20;

// Trailer-read failures, kept as the session's error code.
enum TrailerError : std::int32_t {
  kTrailerShort = 15870,
  kTrailerMagic = 15871,
  kTrailerSizeUnread = 15873,
  kTrailerDone = 15874,
  kTrailerProgress = 15875,
  kTrailerFixed = 15876,
  kTrailerTailLength = 15877,
  kTrailerTailZero = 15878,
  kTrailerTailLong = 15879,
  kTrailerTailShort = 15880,
  kTrailerOther = 15881,
};
// Path checks that refused a name (not an operating-system error number).
inline constexpr std::int32_t kPathOutside = 15890;

enum SessionState : std::uint8_t {
  kOpenFailed = 2,
  kAllocating = 3,
  kAllocated = 4,
  kCompleted = 5,
  kActive = 6,
  kInactive8 = 8,
  kReceiving = 9,
  kPaused = 10,
  kHeld = 11,
  kQueued = 12,
  kInactive13 = 13,
};

enum SourceState : std::uint8_t {
  kIdle = 0,
  kReady = 1,
  kConnecting = 2,
  kRequestDue = 3,
  kReceivingTcp = 4,
  kNeedsPush = 5,
  kPushAsked = 6,
  kUdpAskPush = 7,
  kUdpGreeting = 8,
  kUdpReceiving = 9,
  kUdpPieceHashes = 10,
  kUdpRequesting = 11,
  kWaitingPush = 12,
  kSendingRequest = 13,
  kAwaitingReply = 14,
  kPieceHashes = 15,
};

struct TDownloadPiece {
  std::uint64_t start = 0;
  std::uint64_t written = 0;
  ByteString hash;  // 20 bytes
  bool verified = false;
  bool in_use = false;
};

// Collects a source's bytes for its current range and writes them in blocks
// of up to 64 KiB at a running offset. A write longer than the buffer is
// written directly after the buffer was flushed. A failed flush keeps the
// counters as they were and reports false.
class TWriteCache {
 public:
  static constexpr std::size_t kSize = 65536;
  TWriteCache(int fd, std::uint64_t offset);
  ~TWriteCache();
  TWriteCache(const TWriteCache&) = delete;
  TWriteCache& operator=(const TWriteCache&) = delete;
  bool write(std::string_view bytes);
  bool flush();
  std::uint64_t offset() const { return m_offset; }
  std::size_t fill() const { return m_fill; }

 private:
  int m_fd;
  std::uint64_t m_offset;
  std::unique_ptr<char[]> m_buffer;
  std::size_t m_fill = 0;
};

struct tdownload_session;

// What the host's download list shows of one download. The host makes it
// and keeps it alive; the download thread writes it only on the main
// thread. `first_word` becomes -1 when the thread frees the session, so the
// host knows that no download stands behind the record any more.
struct DownloadDisplay {
  std::atomic<std::int32_t> first_word{0};
  std::uint8_t state = 0;  // 11 or 12 while the thread holds the download back
  std::uint64_t size = 0;
  ByteString title, artist, album, category_text, language, date, comments;
};

// Progress of the item (a session or a source) the host watches.
struct WatchedProgress {
  const void* item = nullptr;
  bool is_source = false;
  std::uint8_t state = 0;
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

struct tdownload_resource {
  std::unique_ptr<TWriteCache> cache;
  bool attempted = false;
  bool delivered = false;
  bool local_failed = false;
  bool prefer_local = false;
  bool no_piece_hashes = false;
  tdownload_session* producer_session = nullptr;
  std::uint32_t transfer_start = 0;
  ByteString nick;
  ByteString client_version;
  ByteString token;
  bool bad = false;
  bool piece_hash_fetcher = false;
  bool never_reached = true;
  std::uint32_t queue_position = 0;  // 1..101 queued, 102 busy
  std::uint64_t speed = 0;
  std::uint32_t next_poll = 0;
  std::uint8_t failures = 0;
  std::uint16_t reply_key = 0;
  std::uint8_t key_flag = 0;
  std::uint32_t local_address = 0;
  std::uint32_t address = 0;  // first octet in the lowest byte
  std::uint16_t port = 0;
  std::vector<ByteString> push_hosts;  // 6-byte records, at most five
  std::uint8_t state = kReady;
  std::optional<platform::TcpSocket> socket;
  ByteString buffer;  // reply bytes read so far
  ByteString target_text;
  std::uint16_t target_port = 0;
  std::uint32_t last_activity = 0;
  ByteString request;
  std::uint32_t last_data = 0, push_tick = 0, state_tick = 0;
  std::int32_t score = 0;
  std::uint64_t range_start = 0, range_end = 0, range_length = 0;
  std::uint64_t received_total = 0;
  std::uint64_t remaining = 0;
  std::uint64_t received_in_range = 0;
  tdownload_session* session = nullptr;
  TDownloadPiece* piece = nullptr;
  // The UDP route (both sides firewalled): this source's own socket, the
  // push host asked, the source's UDP port and the send pacing.
  std::optional<platform::UdpSocket> udp;
  std::uint32_t udp_id = 0;  // the transfer id every datagram carries
  std::uint32_t udp_host = 0;
  std::uint16_t udp_host_port = 0;
  std::uint16_t udp_port = 0;
  std::uint32_t udp_retries = 0, udp_interval = 1000, udp_last_send = 0;
  bool udp_sent_once = false;

  // Push hosts: private or blocked ones are refused, a listed address is not
  // repeated, the sixth pushes the oldest out.
  void add_push_host(std::uint32_t address, std::uint16_t port, bool replace);
  ByteString first_push_host() const;  // six zero bytes when none
  void push_host_address(std::uint32_t& address, std::uint16_t& port) const;
  void set_push_hosts(std::string_view packed);
  void remove_push_host(std::uint32_t address);
};

struct tdownload_session {
  std::vector<TDownloadPiece> pieces;
  std::uint64_t piece_size = 0;
  std::unique_ptr<core::Thread> allocator;
  std::shared_ptr<DownloadDisplay> display;  // the host's, or none
  std::uint32_t start_date = 0;
  std::uint32_t creation_tick = 0;
  std::uint64_t size = 0;
  std::uint64_t bytes_done = 0;
  platform::UniqueFd data;
  std::uint8_t piece_order = 1;
  std::uint32_t position = 0;
  std::filesystem::path data_path;
  ByteString hash;
  ByteString sub_path;
  ByteString piece_table_hash;
  std::uint16_t hash_key = 0;
  std::uint32_t receiving_count = 0;
  std::uint8_t category = 0;
  std::atomic<std::uint8_t> state{kActive};
  bool sources_stopped = false;
  std::vector<std::unique_ptr<tdownload_resource>> sources;
  std::vector<std::uint32_t> banned;
  std::uint32_t client_value = 0;
  std::uint32_t media[3] = {0, 0, 0};
  ByteString text1, title, artist, album, category_text, language, comments, date, text9;
  std::uint64_t verified_bytes = 0;
  bool piece_hash_request = false;
  platform::UniqueFd piece_table;  // open while a table is being received
  std::int32_t error = 0;
  // The push asked through a source's push host (this node is reachable,
  // the source is not).
  std::optional<platform::TcpSocket> push_connection;
  bool push_connected = false;
  bool push_sent = false;
  std::uint32_t push_tick = 0;
  ByteString push_token;
  std::uint32_t push_target = 0;
  std::uint8_t push_kind = 97;
  std::uint32_t push_host = 0;
  std::uint16_t push_port = 0;
  ByteString push_answer;

  tdownload_session();
  ~tdownload_session();
  void ban_source(std::uint32_t address);
  bool is_source_banned(std::uint32_t address) const;
  std::uint64_t piece_count() const;
  std::uint64_t piece_length(std::size_t index) const;
};

// State tests.
bool session_is_active(const tdownload_session& s);
bool session_state_10_to_12(const tdownload_session& s);
bool session_state_5_8_13(const tdownload_session& s);
bool source_state_in_mask(std::uint8_t state, std::uint16_t mask);
bool source_state_7_to_11(std::uint8_t state);

// --- names and paths ---

// One path component from a peer: separators, control bytes and NUL go,
// "." and ".." become "_", at most 255 bytes; never empty.
ByteString clean_name(std::string_view name);
// A sub-path ("\a\b"): each component cleaned, empty ones dropped; "" when
// none is left, else "\" + components joined by "\".
ByteString clean_sub_path(std::string_view sub_path);
// True when `path` lies below `folder` lexically and no existing component
// between them (the last one included) is a symbolic link.
bool inside_folder(const std::filesystem::path& folder, const std::filesystem::path& path);

// --- trailer ---

// The 4096-byte trailer. `first`: bytes done and verified bytes 0 and the
// given paused flag; else the session's figures and paused = state 10. The
// tail stays within 3500 bytes: the weakest sources go first, then the
// longest texts are shortened.
ByteString build_trailer(tdownload_session& s, bool first, std::uint8_t paused);
// Reads a trailer from the last 4096 bytes of `tail` (the whole file's end).
// 0, or the failure code. Sources go through `restore`.
std::int32_t parse_trailer(std::string_view tail, tdownload_session& s,
                           const std::function<void(std::string_view packed, bool newer)>& restore);

// --- piece tables ---

ByteString piece_table_magic_plain();     // "IDNX" + 9 blanks + NUL
ByteString piece_table_magic_progress();  // "IDBF" + 9 blanks + NUL
inline constexpr char kForeignMagic[] = "__KZARDBP102__";
// A UDP data answer (opcode 21) read from byte 33 on: the typed fields
// before the data, or the short form whose byte 35 is 35. `ok` when the
// declared data length matches the bytes that follow.
struct UdpDataAnswer {
  bool ok = false;
  bool fields = false;  // typed fields came before the data
  ByteString nick, alt_sources, client, address_block;
  std::optional<ByteString> digest;
  std::string_view data;  // into the datagram
};
UdpDataAnswer read_udp_data_answer(std::string_view datagram);

enum class TableCheck { wait, bad, complete };
// Checks a received plain table (head and length) against the session.
TableCheck check_received_table(std::string_view bytes, const tdownload_session& s);
// Builds the session's pieces from a table file's bytes (plain or
// progress); false (no pieces) when the head or the length is wrong.
bool load_pieces(std::string_view bytes, tdownload_session& s);
// The progress form of the session's pieces.
ByteString progress_form(const tdownload_session& s);
// SHA-1 over the piece hashes of a progress form; empty when malformed.
ByteString piece_table_hash_of(std::string_view progress);

// --- reply parsing ---

using HeaderList = std::vector<std::pair<ByteString, ByteString>>;
HeaderList parse_headers(std::string_view head);
ByteString take_header(HeaderList& list, std::string_view name);
// 0 for 2xx, 1 below 200 and 5xx and above, 2 for 3xx/4xx and not HTTP.
int http_reply_class(std::string_view first_line);
// "bytes=<start>-<end>/<total>" against the request; 64-bit decimals.
bool content_range_matches(std::string_view value, std::uint64_t start, std::uint64_t end, std::uint64_t total);
// A decimal of at most 19 digits after optional blanks; nothing otherwise.
std::optional<std::int64_t> read_decimal(std::string_view text);
std::optional<ByteString> base64_decode(std::string_view text);

// What an obscured reply's head looks like once its buffer is unscrambled.
enum class HeadStatus { wait, bad, plain_complete, scrambled_complete, plain_no_size };
struct HeadRead {
  HeadStatus status = HeadStatus::wait;
  ByteString text;          // head and the body bytes that came with it
  std::size_t head_end = 0;  // offset just after the blank line
  std::uint16_t running_key = 0;
};
HeadRead read_head(std::string_view buffered, std::uint16_t reply_key);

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
  struct Completed {
    std::filesystem::path path;
    std::uint64_t size = 0;
    ByteString hash, piece_table_hash, sub_path;
    std::uint32_t index_offset = 0;
    std::uint8_t category = 0;
    ByteString title, artist, album, category_text, comments, text9, language, date, text1;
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
struct NewDownload {
  ByteString hash;  // 20 bytes
  std::uint64_t size = 0;
  ByteString name;
  ByteString sub_path;
  ByteString title, artist, album, category_text, language, date, comments;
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
  struct Pending {
    int kind = 0;  // 0 source, 1 alt block, 2 text, 3 DHT source (text: router records)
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
  void begin_range_transfer(tdownload_session& s, tdownload_resource& r, std::uint8_t state);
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
  void set_display_state(tdownload_session& s, std::uint8_t state);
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
