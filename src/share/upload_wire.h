// The transfer protocol's bytes on the uploader's side (and what a pushing
// uploader writes): how a new TCP connection is classified by what it opens
// with, the binary request frame under its two scrambling layers, the typed
// fields of a file request, the push greeting, and the reply texts with their
// obscured envelope.
//
// Binary request frame (the whole frame is scrambled with pair F under the
// outer request key; the body was scrambled with pair E under the inner
// request key before that):
// | offset | size | content                           |
// |--------|------|-----------------------------------|
// | 0      | 2    | random bytes                      |
// | 2      | 1    | filler count c (at most 16)       |
// | 3      | c    | random filler                     |
// | 3 + c  | 2    | body length d (at least 5)        |
// | 5 + c  | d    | body: kind byte, then typed fields|
// Typed field: [16-bit value length n][type][n bytes of value].
//
// Obscured reply: [2 random bytes][filler count c, 1..16][c random bytes]
// [reply text], all scrambled with pair C under the request's reply key; the
// body that follows a file or piece-hash reply continues the same key stream.
//
// Everything here is outside input: every length is checked against the
// bytes at hand before it is used, and the readers never read past them.
//
// Stateless: the functions keep nothing between calls and may run on any
// thread; the structs are data only, owned by whoever holds them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/base64.h"
#include "core/types.h"

namespace nelvo::share {

// Limits of the readers.
inline constexpr std::size_t kMaxFillerCount = 16;
inline constexpr std::size_t kMinBodyLength = 5;
inline constexpr std::size_t kMaxBufferedOpening = 4096;
inline constexpr std::size_t kReceiveChunk = 1025;
inline constexpr std::size_t kMaxPushToken = 255;

inline constexpr char kServerVersion[] = "0.0.1.3054";
inline constexpr char kClientVersionText[] = "KZAR 0.0.1.3054";
inline constexpr char kFirewallTestProbe[] = "FIRETST";
inline constexpr char kPeerProbe[] = "KZARPGT";
inline constexpr char kBitTorrentHeader[] = "\x13" "BitTorrent protocol";
inline constexpr std::size_t kBitTorrentHandshakeSize = 68;
// A requester of this build or newer may serve as a DHT bootstrap contact.
inline constexpr std::int32_t kRecentBuild = 2996;

// --- what a new connection opens with ---

enum class Opening {
  wait,              // not enough bytes to tell yet
  bittorrent,        // a whole 68-byte BitTorrent handshake
  bittorrent_short,  // the BitTorrent header, but not exactly 68 bytes: closed
  probe,             // "FIRETST" or "KZARPGT": closed, nothing sent
  text_push,         // "PUSH " ... LF LF: handed to the download client as it is
  text_refused,      // any other complete text opener: closed without a reply
  frame,             // read it as a binary request frame
};
Opening classify_opening(std::string_view buffered);

// --- binary request frames ---

enum class FrameStatus { need_more, close, complete };
// The kind byte that opens a frame's body. Both request kinds are evaluated
// alike (this client sends 1); any other byte closes the connection.
enum class FrameKind : std::uint8_t { request_0 = 0, request = 1, push_greeting = 2 };
constexpr bool is_file_request(FrameKind kind) { return kind == FrameKind::request_0 || kind == FrameKind::request; }
struct Frame {
  FrameStatus status = FrameStatus::need_more;
  FrameKind kind = FrameKind::request_0;
  ByteString body;  // the unscrambled body after the kind byte
};
// Reads the frame at the start of `buffered` (still scrambled). A filler
// count above 16 or a body length below 5 closes.
Frame read_frame(std::string_view buffered);
// Builds a frame around `body` (kind byte first) with both layers applied.
ByteString build_frame(std::string_view body);

// --- typed fields ---

struct TypedField {
  std::uint8_t type = 0;  // what it means depends on the frame's kind
  std::string_view value;
};
// The fields of `body` while more than `more_than` bytes remain; a field that
// declares more bytes than remain ends the reading.
std::vector<TypedField> read_typed_fields(std::string_view body, std::size_t more_than = 3);
ByteString typed_field(std::uint8_t type, std::string_view value);

// The type byte of a typed field in a file request, and in the data requests
// and answers over UDP, which number their fields the same way. The values
// are the bytes on the wire and must never change.
enum class RequestField : std::uint8_t {
  hash = 1,                   // the 20-byte file hash
  alias = 2,                  // the requester's (or answerer's) user id
  external_address = 3,       // 16 bytes: 0 0 0 0, 0 0, IPv4, port, 0 0 0 0
  wants_details = 5,          // the byte 1: send the file's details
  client_info = 6,            // the client-state block, flag clear
  range32 = 7,                // 32-bit first and last byte
  alt_sources = 8,            // alternate-source block
  version = 9,                // "KZAR 0.0.1.3054"
  scrambled_client_info = 10, // the client-state block, enciphered
  range64 = 11,               // 64-bit first and last byte; both -1: none
  wants_piece_hashes = 12,    // the byte 1: send the piece-hash table
  address_block = 13,         // IPv4, port, local IPv4, push hosts
  plain_client_info = 14,     // UDP: the plain client-state block
  udp_data = 35,              // UDP answers: the data, to the end
  udp_digest = 36,            // UDP answers: a 20-byte digest
  reply_key = 50,             // mode byte (1) and the 16-bit reply key
};
inline ByteString typed_field(RequestField type, std::string_view value) {
  return typed_field(static_cast<std::uint8_t>(type), value);
}

// --- UDP transfers ---

// The opcode (first byte) of a datagram between a downloader and a source
// over UDP, after a router has relayed the downloader's address
// (overlay::RouterUdp). The bytes must never change.
//   source -> downloader: ping, up to seven times
//   downloader: query [10][hash 20][transfer id 4] -> query_yes or query_no
//   downloader: table [20][hash][id][offset 4] -> data_reply [21][hash][id]
//               [table size 4][slice], or table_end, table_none,
//               table_unreadable, table_not_shared
//   downloader: data [30][hash][id][offset 8][length 2][typed fields]
//               -> data_reply [21][hash][id][offset 8][typed fields][data],
//               busy (with the source's fields), refused [..][reason], or
//               details (when the request wanted them)
enum class UdpOp : std::uint8_t {
  query = 10,
  query_yes = 11,
  query_no = 12,
  ping = 13,
  table = 20,
  data_reply = 21,
  table_none = 22,
  table_end = 23,
  table_unreadable = 24,
  table_not_shared = 25,
  data = 30,
  busy = 32,
  refused = 33,
  details = 34,
};
constexpr char udp_op_byte(UdpOp op) { return static_cast<char>(op); }

// --- file requests (kinds 0 and 1) ---

struct TransferRequest {
  // A type-50 field shorter than 3 bytes or naming a mode other than 1: the
  // answer is "501 Not Implemented" and nothing else is read.
  bool unsupported_mode = false;
  std::uint16_t reply_key = 0;
  ByteString hash;  // 20 bytes, or empty when the request named none
  // Type 13: the stated address block (4 + 2 + 4 bytes) and push hosts.
  bool has_address = false;
  std::uint32_t address = 0;  // IPv4, first octet in the lowest byte
  std::uint16_t port = 0;
  std::uint32_t local_address = 0;
  ByteString push_hosts;  // whole 6-byte records only
  // Type 9.
  ByteString client_name;
  std::int32_t build = 0;
  bool has_version = false;
  // Types 7 and 11; -1 = not given.
  std::int64_t first = -1, last = -1;
  bool ranged = false;
  bool wants_details = false;       // type 5
  bool wants_piece_hashes = false;  // type 12
  ByteString alt_sources;           // type 8, as sent
  // Known fields in the order read (the server acts on the version and the
  // address block as they come).
  std::vector<RequestField> order;
};
TransferRequest parse_request(std::string_view fields);

// Client name and build number of a version text ("KZAR 0.0.1.3054" gives
// "KZAR" and 3054).
ByteString client_name_of(std::string_view version);
std::int32_t build_number_of(std::string_view version);

// --- push greeting (kind 2) ---

// The type byte of a push greeting's fields; the values are the bytes on the
// wire and must never change.
enum class PushField : std::uint8_t {
  token = 1,  // the token the pushed-to node asked for
  hash = 2,   // the file hash; ends the greeting
};

// The whole frame, or nothing for a hash that is not 20 bytes or a token
// longer than 255 bytes (the greeting's length field has one byte for it, so
// such a push is dropped rather than cut).
std::optional<ByteString> encode_push_greeting(std::string_view hash, std::string_view token);
// The hand-off text ("PUSH SHA1:" + 40 hex digits + token + LF LF) of a
// greeting body (after the kind byte), or nothing when it names no hash.
std::optional<ByteString> push_handoff_text(std::string_view body);

// --- replies ---

// "HTTP/1.1 <status>" CR LF and the server line.
ByteString reply_head(std::string_view status);
// A status reply without further lines.
ByteString status_reply_text(std::string_view status);
// The obscured envelope around `text` under `key`; `running_key` receives the
// pair-C key after the last byte.
ByteString obscure_reply(std::string_view text, std::uint16_t key, std::uint16_t& running_key);
// Standard Base64 (RFC 4648) without line breaks.
using core::base64;

}  // namespace nelvo::share
