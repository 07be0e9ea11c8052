// The download client's records and file formats, for this library's
// sources and its tests only; the client itself is in download.h, whose
// invariants, states and locking rule hold here too.
//
// Records:
//  - tdownload_session: one per download. Owned by the download thread's
//    session list; `state` is atomic because a session's allocator thread
//    sets it (allocated) once the data file is pre-sized.
//  - tdownload_resource: one per source. Owned by its session's source list
//    (or a hand-over list before it joins); `session` and `piece` point into
//    the thread's lists and are cleared before what they name is freed.
//  - TDownloadPiece: one per piece; `in_use` is set while exactly one source
//    fills it.
//  - TWriteCache: one per receiving source; its counters move only when a
//    write succeeded.
// All of them belong to the download thread; nothing here is locked.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/thread.h"
#include "core/types.h"
#include "platform/atomic_file.h"
#include "platform/socket.h"
#include "share/download.h"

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
  kTrailerRead = 0,  // no failure: the trailer was read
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

// The bit of `state` in a 16-bit mask of source states.
constexpr std::uint16_t source_bit(SourceState state) {
  return static_cast<std::uint16_t>(1u << static_cast<unsigned>(state));
}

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
  SourceState state = SourceState::ready;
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
  // A UDP request starts over: sent at once, then again every `interval_ms`
  // with the retries counted from zero.
  void restart_udp(std::uint32_t interval_ms) {
    udp_retries = 0;
    udp_interval = interval_ms;
    udp_sent_once = false;
  }

  // Push hosts: private or blocked ones are refused, a listed address is not
  // repeated, the sixth pushes the oldest out.
  void add_push_host(std::uint32_t address, std::uint16_t port, bool replace);
  ByteString first_push_host() const;  // six zero bytes when none
  void push_host_address(std::uint32_t& address, std::uint16_t& port) const;
  void set_push_hosts(std::string_view packed);
  void remove_push_host(std::uint32_t address);
};

// How a session's free pieces are chosen for a source (after the pieces
// already begun and the first piece). Only after_position changes the choice;
// a video's last pieces are taken early by its category whatever the order.
enum class PieceOrder : std::uint8_t {
  plain = 0,           // a resumed download that is no video
  video = 1,           // a new download, or a resumed video
  after_position = 2,  // the free pieces ending at or after `position` first, last to first
};

struct tdownload_session : overlay::MediaDescription {  // extra_text: the type-1 text
  std::vector<TDownloadPiece> pieces;
  std::uint64_t piece_size = 0;
  std::unique_ptr<core::Thread> allocator;
  std::shared_ptr<DownloadDisplay> display;  // the host's, or none
  std::uint32_t start_date = 0;
  std::uint32_t creation_tick = 0;
  std::uint64_t size = 0;
  std::uint64_t bytes_done = 0;
  platform::UniqueFd data;
  PieceOrder piece_order = PieceOrder::video;
  std::uint32_t position = 0;  // the byte after_position orders from
  std::filesystem::path data_path;
  ByteString hash;
  ByteString sub_path;
  ByteString piece_table_hash;
  std::uint16_t hash_key = 0;
  std::uint32_t receiving_count = 0;
  overlay::MediaType media_type = overlay::MediaType::other;  // the file category of its extension
  std::atomic<SessionState> state{SessionState::active};
  bool sources_stopped = false;
  std::vector<std::unique_ptr<tdownload_resource>> sources;
  std::vector<std::uint32_t> banned;
  std::uint32_t client_value = 0;
  std::uint32_t media[3] = {0, 0, 0};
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
// False for a byte above 15 (no state has it).
bool source_state_in_mask(SourceState state, std::uint16_t mask);
bool source_state_7_to_11(SourceState state);  // the UDP states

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

// The type byte of a field in the trailer's tail ([type][16-bit length]
// [value]). The values are stored in every unfinished download and must never
// change.
enum class TrailerField : std::uint8_t {
  text1 = 1,  // the extra text
  title = 2,
  artist = 3,
  album = 4,
  category = 5,
  date = 6,   // the year
  older_sources = 7,  // packed sources of an older writer (12-byte records)
  language = 8,
  text9 = 9,  // the url
  comments = 10,
  skipped_11 = 11,    // read past, never written
  skipped_12 = 12,    // read past, never written
  sources = 13,       // packed sources, best first
  hash = 15,
  sub_path = 19,
  verified_bytes = 20,  // 64-bit
  start_date = 25,      // 32-bit
};

// The 4096-byte trailer. `first`: bytes done and verified bytes 0 and the
// given paused flag; else the session's figures and paused = the paused state. The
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
// What a reply's status line tells the downloader to do with its source.
enum class ReplyClass {
  ok,       // 2xx: the reply goes on
  busy,     // below 200, 5xx and above: ask again later
  refused,  // 3xx, 4xx, or not HTTP at all: the source goes
};
ReplyClass http_reply_class(std::string_view first_line);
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

}  // namespace nelvo::share
