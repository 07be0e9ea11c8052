// The transfer model: what the engine knows of one torrent while it runs.
// Its data files and how they map onto the torrent's byte stream, its
// pieces (16 KiB blocks, hashes, flags), its peers ("sources"), trackers,
// counters, and the status rows the user interface reads.
//
// Downloads land in the sync folder; an incomplete data file's name carries
// the prefix "__INCOMPLETE__". File names come from outside (the torrent),
// so these stay true:
//  1. Every path component passes tutil.safe_file_name; empty, "." and ".."
//     components are dropped; a component is cut to 200 characters and to
//     at most 240 bytes of UTF-8 on a character boundary, so the prefix plus
//     the name fits the 255-byte name limit.
//  1a. No two files of a transfer share a path, and no file's path is a
//     folder of another, under either name (with and without the prefix):
//     a file whose path is taken after cleaning and cutting (the same path
//     twice, two long names cut to one, a file beside a folder of its name)
//     gets " (2)", " (3)"... before its extension. Only local names change;
//     the torrent and its info hash stay as they are.
//  2. Folders and files under the sync folder are opened and created one
//     level at a time without following symbolic links; a path that would
//     leave the transfer's folder sets TransferError::file_missing and
//     creates nothing.
//  3. Reads and writes stay inside each data file's recorded size, and go
//     through the platform's file layer. A part of a read or a write moves
//     on to the next file only when it ended at its file's end: a failed or
//     short one stops there with status kDataIoFailed, so no byte meant
//     for one file ever lands in another.
// And for the counters and lists:
//  4. `downloaded` is the sum of the sizes of the verified pieces;
//     `received` never exceeds `total_size`.
//  5. `sources` holds at most one source per IPv4 address, and at most
//     kMaxSources unless a preferred peer pushed one out (marked to_remove).
//  6. Every pointer to a source (requests, unchoke lists, piece
//     reservations) is dropped before the source is freed.
//
// A transfer's states (TransferState):
//
//   created --------------------------------------------> downloading
//   load_from_metadata: preparing --(files open)--------> downloading
//   magnet link: fetching_metadata --(metadata, hash ok)--> preparing
//                fetching_metadata <--(hash differs)------- preparing
//   resume file: complete | stopped | downloading (complete falls back to
//                downloading when a recheck finds pieces missing)
//   downloading --(block bytes arrive)--> receiving
//   receiving --(a second without data)--> downloading
//   downloading | receiving --(last piece verified: complete())--> complete
//   any but complete --(pause request)--> stopped --(pause request)--> downloading
//   refreshing --(next status-row exchange)--> downloading
//   removed: only a status row holds it, once its transfer is freed.
//
// A source's states (SourceState):
//
//   idle --(attempt)--> connecting --(TCP up, handshake queued)--> handshake_sent
//   handshake_sent --(the peer's handshake)--> connected
//   (incoming) handshake_received --(our handshake sent)--> connected
//   connecting | handshake_sent --(failure, time-out)--> idle, or to_remove once banned
//   connected --(protocol fault, stop, dropped to make room)--> to_disconnect --> idle,
//     or to_remove when it dialled in and never named the port it listens on
//   any --(wrong hash, duplicate, useless, user's removal, full)--> to_remove --> freed
//   a transfer whose metadata arrives keeps its connections; the bit fields
//   their peers sent before are applied then.
//
// Threads: a transfer, its pieces, files and sources belong to the engine
// thread (bt/engine.h), or to the creator thread that builds it before the
// hand-over; no mutex guards them. Status rows are made, and read, on the
// main thread; the engine writes them only inside synchronized calls, while
// it waits, so a row is never touched by two threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "bt/tracker.h"
#include "core/types.h"
#include "platform/locked_file.h"
#include "platform/socket.h"

namespace nelvo::bt {

// The least time between two attempts to reach one source.
inline constexpr std::uint32_t kReconnectIntervalMs = 60000;

class TTorrentParser;
class tBittorrentTransfer;
class tbittorrentSource;

// What a transfer is doing: the byte its status row shows, and (through
// ResumeStateCode) what its resume file keeps. The numbers are the ones the
// row's readers know; they never change.
enum class TransferState : std::uint8_t {
  fetching_metadata = 0,  // a magnet link: the info dictionary comes from peers
  complete = 1,           // every piece verified, files renamed: seeding
  preparing = 3,          // being built (files, resume file); no peer work
  refreshing = 4,         // becomes downloading at the next status-row exchange
  downloading = 6,        // active, no block arrived in the last second
  receiving = 9,          // active, blocks arriving
  stopped = 10,           // paused by the user
  removed = 13,           // status rows only: the transfer is gone
};

// Where a source's connection stands (the byte its status row shows).
enum class SourceState : std::uint8_t {
  idle = 0,                // not connected
  connecting = 1,          // TCP connect under way
  handshake_sent = 2,      // outgoing: our handshake sent, the peer's awaited
  handshake_received = 3,  // incoming: the peer's handshake read, ours pending
  to_disconnect = 4,       // closed at its next step, kept as a source
  to_remove = 5,           // freed at its next step
  connected = 6,           // messages flow
};

// What went wrong with a transfer (its error_code). Kept in memory only; the
// order matters: 1 to 9 come from reading the resume file and make the
// transfer unusable (it is freed), and fail_resume frees more the later the
// read failed. file_missing and file_size leave the transfer usable, with its
// pieces to be checked again.
enum class TransferError : std::int32_t {
  none = 0,
  no_resume_file = 1,
  resume_unopenable = 2,
  resume_other_transfer = 3,  // the header names another info hash
  resume_header_short = 4,
  file_not_open = 4,          // a data file read or written while closed
  resume_pieces_short = 5,
  resume_location_short = 6,
  resume_files_bad = 7,       // a file record short or naming "." or ".."
  // Not this transfer's file, or not a place it may use: the info hash is
  // not the SHA-1 of the info dictionary kept beside it (or that one is
  // missing, or describes other pieces or files), or the location leaves
  // the sync folder. The file is left as it is; error_text says why.
  resume_refused = 9,
  file_missing = 10,          // or a path that would leave the transfer's folder
  file_size = 11,             // the data file has another size
  data_io = 12,               // a data file could not be read or written (a full disk, an I/O error)
  rename_failed = 13,         // a finished file kept its "__INCOMPLETE__" name; error_text says why
};
// 1 to 9: the transfer's resume file could not be read.
constexpr bool is_resume_error(TransferError e) {
  return e >= TransferError::no_resume_file && static_cast<std::int32_t>(e) <= 9;
}

// A peer wire message's id byte. keep_alive is no id on the wire: it
// stands for the four zero bytes of an empty message.
enum class PeerMessage : std::uint8_t {
  choke = 0,
  unchoke = 1,
  interested = 2,
  not_interested = 3,
  have = 4,
  bitfield = 5,
  request = 6,
  piece = 7,
  cancel = 8,
  port = 9,
  extended = 20,
  keep_alive = 100,
};

// Why a source holds an unchoke slot.
enum class UnchokeKind : std::uint8_t { none = 0, optimistic = 1, regular = 2 };

inline constexpr std::uint32_t kBlockSize = 16384;
inline constexpr int kMaxSources = 300;
inline constexpr char kIncomplete[] = "__INCOMPLETE__";

class TBitTorrentChunk {
 public:
  TBitTorrentChunk(tBittorrentTransfer* owner, std::uint32_t index, std::uint32_t size, std::int64_t offset);
  // Verifies the piece against `hash` (see the transfer's read_data).
  bool Check();
  void clear_blocks();

  std::uint8_t verified = 0;
  std::uint8_t in_file = 0;
  std::uint8_t priority = 0;
  std::uint8_t requested = 0;
  std::vector<std::uint8_t> blocks;
  ByteString hash;
  tBittorrentTransfer* transfer;
  std::int64_t offset;
  std::uint32_t size;
  std::uint16_t availability = 0;
  std::uint32_t index;
  std::int32_t bytes_received = 0;
  tbittorrentSource* assigned_source = nullptr;
  // Who wrote the blocks received since the piece was last empty: a failed
  // hash is held against a source only when it alone supplied the piece.
  std::uint32_t supplier = 0;
  bool several_suppliers = false;
};

class TBitTorrentFile {
 public:
  // Opens or (with `create`) creates the data file base_folder/relative; the
  // relative components are already safe (see the invariants above).
  TBitTorrentFile(const ByteString& base_folder, std::uint32_t recorded_write_time, bool create,
                  tBittorrentTransfer* owner, std::int64_t size, std::int64_t offset,
                  const std::vector<ByteString>& relative);
  ~TBitTorrentFile();
  TBitTorrentFile(const TBitTorrentFile&) = delete;
  TBitTorrentFile& operator=(const TBitTorrentFile&) = delete;

  // Byte count read or written, cut at the file's end; kNotOpen when the
  // file is not open (the owner's error_code becomes file_not_open);
  // kIoFailed when the file layer failed (the owner's data_errno holds the
  // system's error): some bytes of a failed write may have reached the file.
  static constexpr std::int64_t kNotOpen = -1;
  static constexpr std::int64_t kIoFailed = -2;
  std::int64_t ReadAt(void* buffer, std::int64_t length, std::int64_t position);
  std::int64_t WriteAt(const void* buffer, std::int64_t length, std::int64_t position);
  // Makes the written bytes durable; false (with the system's error in
  // `error`) when they may not be.
  bool sync(int& error);
  void stamp_write_time();
  void close();
  void close_and_delete();
  bool reopen(bool read_only);
  bool is_open() const { return stream != nullptr; }
  bool read_only() const { return stream && stream->access() == platform::FileAccess::Read; }

  std::int64_t offset;
  std::int64_t size;
  std::unique_ptr<platform::LockedFile> stream;
  ByteString path;
  std::int64_t bytes_done = 0;
  tBittorrentTransfer* transfer;
  std::uint32_t write_time = 0;
  // Renamed to its final name by complete() in this run: a retry after a
  // failed completion leaves it alone even when its own name begins with
  // "__INCOMPLETE__".
  bool final_name = false;
};

class TBittorrentBitField {
 public:
  explicit TBittorrentBitField(std::size_t piece_count) : bits(piece_count, 0) {}
  void SetFromBytes(const ByteString& body);
  std::vector<std::uint8_t> bits;
};

int BitFieldPercent(const TBittorrentBitField& field);
int CopyBitFieldPercent(const TBittorrentBitField& from, std::vector<std::uint8_t>& to);

struct TBitTorrentOutPacket {
  std::uint8_t priority = 0;
  std::uint8_t started = 0;
  ByteString payload;
  PeerMessage message_id = PeerMessage::choke;
  std::uint32_t piece_index = 0, block_offset = 0, block_length = 0;
};

struct SourceStatusRow {
  tbittorrentSource* source = nullptr;
  ByteString address_text;
  std::uint16_t port = 0;
  ByteString peer_id;
  ByteString client_name;
  ByteString found_by;
  SourceState state = SourceState::idle;
  std::unique_ptr<TBittorrentBitField> bitfield;
  std::uint8_t flags[4] = {1, 0, 1, 0};
  std::uint8_t optimistic = 0;
  std::int64_t uploaded = 0, downloaded = 0;
  std::uint32_t upload_speed = 0, download_speed = 0;
  std::int64_t total_size = 0;
  std::int32_t piece_length = 0;
  std::int32_t reserved = 0;
  std::uint8_t remove_request = 0;
};

class tbittorrentSource {
 public:
  tbittorrentSource();
  ~tbittorrentSource();
  bool is_seed() const { return progress == 100; }
  bool is_not_azureus() const { return client_name.compare(0, 7, "Azureus") != 0; }
  void clear_outbox() { outbox.clear(); }
  // Queues a packet: a priority packet goes right after the last packet that
  // is priority or started; any other is appended.
  void queue_packet(std::unique_ptr<TBitTorrentOutPacket> packet);

  std::uint32_t address = 0;
  std::uint16_t port = 0;
  ByteString peer_id;
  ByteString address_text;
  ByteString client_name;
  std::unique_ptr<TBittorrentBitField> bitfield;
  std::int64_t progress = 0;
  SourceState state = SourceState::idle;
  platform::TcpSocket socket;
  ByteString found_by;
  std::uint8_t failures = 0;
  std::uint8_t bad_pieces = 0;
  std::uint32_t good_pieces = 0;
  std::vector<std::unique_ptr<TBitTorrentOutPacket>> outbox;
  std::unique_ptr<SourceStatusRow> status_row;
  std::int64_t uploaded = 0, downloaded = 0;
  std::int64_t uploaded_last = 0, downloaded_last = 0;  // at the last one-second cycle
  // Block bytes dropped unwritten (unasked, duplicate, ignored): never part
  // of `downloaded`.
  std::int64_t wasted = 0;
  std::uint32_t download_speed = 0, upload_speed = 0;
  std::vector<TBitTorrentChunk*> pieces_in_progress;
  std::uint8_t ut_pex_id = 1, ut_metadata_id = 2;

  // Peer wire state.
  bool am_choking = true, peer_interested = false, peer_choking = true, am_interested = false;
  bool bitfield_changed = false, choked_us = false, incoming = false;
  bool supports_extensions = false, supports_dht = false;
  ByteString inbox;  // the message being received (or, before it is connected, the handshake)
  std::uint8_t header_bytes = 0;
  char header[4] = {0, 0, 0, 0};
  std::uint32_t state_tick = 0, last_attempt_tick = 0, last_receive_tick = 0, last_keepalive_tick = 0;
  std::uint32_t connected_tick = 0, last_piece_in_tick = 0, last_piece_out_tick = 0;
  bool attempted = false;  // last_attempt_tick holds a real attempt
  std::int64_t upload_allowance = 0;
  TBitTorrentChunk* assigned_piece = nullptr;
  std::uint8_t requests_in_flight = 0;
  std::uint32_t unchoke_until = 0;
  UnchokeKind unchoke_kind = UnchokeKind::none;
  std::uint32_t optimistic_count = 0;
  std::uint16_t dht_port = 0;
  std::uint32_t handover_tick = 0;
  // Whether `port` is one the peer listens on: a tracker, the DHT or a peer
  // named it, or the peer's extension handshake gave it. A peer that dialled
  // in shows the port it dialled from until then, and is never dialled there.
  bool listens_on_port = true;
  // What the peer said it has while the piece count was unknown (a magnet
  // transfer fetching its metadata): its bit field message as it came, and
  // the pieces of its have messages, one bit each. Checked against the piece
  // count and applied once the metadata is in; a new connection starts them
  // afresh.
  ByteString held_bitfield, held_haves;
  bool holds_bitfield = false;
};

// One block asked of a source, in the transfer's `requests`.
struct TBitTorrentRequest {
  std::uint32_t piece_index = 0, block_offset = 0, block_length = 0;
  std::uint32_t tick = 0;  // of the last send
  tbittorrentSource* source = nullptr;
  std::uint8_t times_sent = 0;
};

struct TransferStatusRow {
  tBittorrentTransfer* transfer = nullptr;
  ByteString display_name;
  ByteString location;
  ByteString tracker_text;
  std::int64_t total_size = 0, downloaded = 0, uploaded = 0;
  ByteString info_hash;
  std::uint16_t hash_key = 0;
  std::uint32_t download_speed = 0, upload_speed = 0;
  TransferState state = TransferState::fetching_metadata;
  std::uint8_t requests[4] = {0, 0, 0, 0};  // remove, pause, unused, start
  std::uint16_t source_count = 0;
  std::int32_t leechers = 0, seeders = 0;
  std::int32_t seed_count = 0, leech_count = 0;
  std::int32_t reserved = 0;
  std::vector<std::uint8_t> piece_flags;
  std::int32_t piece_length = 0;
  std::int32_t seconds_active = 0;
  ByteString error_text;  // why the transfer stopped on an error; empty without one
};

class tBittorrentTransfer {
 public:
  tBittorrentTransfer();
  ~tBittorrentTransfer();
  tBittorrentTransfer(const tBittorrentTransfer&) = delete;
  tBittorrentTransfer& operator=(const tBittorrentTransfer&) = delete;

  void load_from_metadata(const ByteString& location, const TTorrentParser& parser);
  // Run when `metadata_file` holds `metadata_size` bytes from peers: checks
  // them against info_hash and builds the transfer, or starts over
  // (fetching_metadata). A read the disk fails stops the transfer with
  // data_io (data_errno says why) and keeps the file as it is: bytes that
  // could not be read are neither taken as metadata nor thrown away.
  void metadata_received();
  // Opens (made anew, empty) the metadata file under the data root's
  // "Data/TempDl/"; false when it cannot be made.
  bool open_metadata_file();
  // Empties the metadata file, so that the fetch starts over.
  void restart_metadata();

  // Status: 0 done; 1 no file holds the offset; 2 (read) or 3 (write) the
  // range ran past the last file; 4 a file was not open; kDataIoFailed a
  // file failed or moved fewer bytes than it holds there (error_code is
  // then data_io; nothing past that file was touched).
  static constexpr int kDataIoFailed = 5;
  int read_data(void* buffer, std::int64_t length, std::int64_t offset, std::int64_t& left);
  int write_data(const void* buffer, std::int64_t length, std::int64_t offset, std::int64_t& left);
  TBitTorrentFile* file_at(std::int64_t offset, int& index) const;

  bool add_source(std::uint32_t ip, std::uint16_t port, bool prefer, const ByteString& found_by,
                  const ByteString& peer_id);
  bool add_source_text(const ByteString& address, std::uint16_t port, const ByteString& found_by,
                       const ByteString& peer_id);
  bool has_source(std::uint32_t ip) const;
  // A source at ip:port may be added: not known yet, not this node, not
  // blocked or banned, and neither address nor port 0.
  bool source_allowed(std::uint32_t ip, std::uint16_t port) const;
  // Adds the source and its row (after source_allowed and the room rule).
  void append_source(std::uint32_t ip, const ByteString& address_text, std::uint16_t port, const ByteString& found_by,
                     const ByteString& peer_id);
  bool drop_one_source();
  void ban_address(std::uint32_t ip);
  bool is_banned(std::uint32_t ip) const;
  void count_seeds_and_leeches();
  bool is_finished() const { return downloaded == total_size && total_size > 0; }
  bool is_end_game() const;
  ByteString bitfield_bytes() const;
  void map_pieces_to_files();
  void add_piece_bytes_to_files(const TBitTorrentChunk& piece);
  void next_tracker();
  void add_tracker(const ByteString& url);
  // Renames every file to its name without "__INCOMPLETE__" (never over
  // anything at that name) and reopens it read-only. True and state
  // complete when all were renamed; otherwise false, the transfer stopped
  // with rename_failed and error_text naming the file and the system's
  // error. When something is at a final name already, no file is renamed;
  // after a later failure, the files renamed so far keep their new names.
  bool complete();
  void free_pieces() { pieces.clear(); }
  void free_files(bool delete_them);
  void copy_piece_flags_to_row();
  void make_status_row();
  void create_source_row(tbittorrentSource& source);

  // Resume files (the data root's "Data/TempDl/PBTHash_<HEX>.dat"), and the
  // info dictionary kept beside one ("PBTHash_<HEX>.info"): what ties the
  // file's pieces and files to its info hash.
  ByteString resume_file_name() const;
  ByteString info_file_name() const;
  // False when the file could not be written: the previous file stays as it
  // was, `resume_write_error` holds the system's error and the save is
  // tried again at the next cycle.
  bool save_resume();
  void load_resume();
  void fail_resume(TransferError code);
  // Writes the info dictionary beside the resume file (before the resume
  // file that names its pieces); false, with data_io and error_text, when
  // it could not be written.
  bool save_info_file(const ByteString& info);
  // Checks every piece the resume file called verified against the data.
  void recheck_loaded_pieces();
  // Empties the open resume file and so makes it this object's to delete.
  void empty_resume_file();
  void close_resume_file();
  // Empties and deletes the resume file and the data files.
  void remove();

  std::vector<std::unique_ptr<TBitTorrentFile>> files;
  bool files_built = false;
  std::int64_t total_size = 0;
  std::uint32_t download_speed = 0, upload_speed = 0, peak_download_speed = 0;
  std::int64_t downloaded = 0, uploaded = 0, received = 0, uploaded_session = 0;
  std::int64_t wasted = 0;  // block bytes its sources sent that were dropped unwritten
  std::int32_t piece_length = 0;
  std::vector<std::unique_ptr<TBitTorrentChunk>> pieces;
  std::uint8_t is_private = 0;
  std::vector<std::unique_ptr<TBitTorrentTracker>> trackers;
  std::int32_t current_tracker = 0;
  ByteString location;
  ByteString comment;
  ByteString info_hash;
  std::uint32_t creation_date = 0;
  std::unique_ptr<platform::LockedFile> resume_file;  // resume_stream
  // True when this object created the open resume file, or emptied it
  // because of an error: only then may it be deleted.
  bool resume_owned = false;
  int resume_write_error = 0;  // errno of the last failed save; 0 after one that reached the disk
  TransferError error_code = TransferError::none;
  ByteString error_text;  // why (resume_refused, rename_failed); empty otherwise
  int data_errno = 0;  // the system's error of the last failed data read or write
  std::uint8_t is_complete = 0;
  std::uint8_t needs_recheck = 0;
  std::unique_ptr<TransferStatusRow> status_row;
  TransferState state = TransferState::downloading;
  std::vector<std::unique_ptr<tbittorrentSource>> sources;
  std::int32_t connected_count = 0;
  std::uint8_t resume_dirty = 1;
  std::uint32_t added_time = 0;
  std::int32_t seconds_active = 0;
  std::uint64_t last_resume_save_tick = 0;
  std::uint64_t ban_reset_tick = 0;
  std::uint32_t hash_failures = 0;
  std::int32_t seed_count = 0, leech_count = 0;
  std::uint32_t dht_search_stamp = 0;
  std::unique_ptr<std::vector<ByteString>> banned_addresses;
  // Engine state: outstanding block requests, the sources holding an unchoke
  // slot, and those given an optimistic unchoke in the current round.
  std::vector<TBitTorrentRequest> requests;
  std::vector<tbittorrentSource*> unchoked;
  std::vector<tbittorrentSource*> optimistic_tried;
  std::uint32_t ban_clear_tick = 0;
  std::int32_t metadata_size = 0;
  // The metadata gathered from peers, through the file layer like the data
  // files; open while it is being fetched.
  std::unique_ptr<platform::LockedFile> metadata_stream;
  ByteString metadata_file;  // UTF-8 path
};

// The download's folder or file name in the sync folder for a torrent named
// `name` (made safe; `fallback` when empty). False when a folder of that name
// exists and the resume file of `info_hash` too: the torrent is known.
bool choose_download_name(const ByteString& name, const ByteString& fallback, const ByteString& info_hash,
                          ByteString& out);

std::uint8_t ResumeStateCode(TransferState state);
TransferState StateFromResumeCode(std::uint8_t code);

// Now in local time, as unix seconds of that reading.
std::uint32_t local_now_unix();

// Where transfers live: the sync folder and the data root, from tfs (UTF-8,
// ending in "/"; empty when unknown).
ByteString bt_sync_folder();
ByteString bt_data_folder();
// A path component from a torrent made safe (invariant 1); empty when it
// must be dropped.
ByteString safe_component(const ByteString& name, std::size_t max_chars = 200, std::size_t max_bytes = 240);

}  // namespace nelvo::bt
