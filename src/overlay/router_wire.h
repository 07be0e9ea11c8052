// The router's reading of outside bytes: the first bytes at the front door,
// the seeded (rolling) form, the login as the router reads it, the texts of
// the stored-file messages, the UDP datagram kinds and the user-id proof.
// Each reader here is a pure function with explicit limits: it checks every
// length before it reads, and answers "refuse" rather than guess.
//
// Stateless: nothing here keeps state between calls (the rolling key lives
// in the caller's variable), so any thread may call any of it; the structs
// are data only.
//
// Login as the router reads it (payload in clear, 32..250 bytes):
// | offset | size | field                                      |
// |--------|------|--------------------------------------------|
// | 0      | 20   | proof field, not read                       |
// | 20     | 2    | upload rate / 100, little-endian            |
// | 22     | 1    | active uploads                              |
// | 23     | 1    | upload limit                                |
// | 24     | 1    | 0                                           |
// | 25     | 1    | queued uploads                              |
// | 26     | 2    | announced port, little-endian               |
// | 28     | n    | nick (user id, "anonymous" or empty), NUL   |
// |        | 12   | fixed middle, skipped                       |
// |        | rest | contact text: "pin:state;...|machine id"   |
//
// User-id proof (message 181 after the login):
//   uid ";" public key (64 hex digits) ";" signature (128 hex digits)
// The Ed25519 signature covers uid_proof_data(): the fixed context text, the
// router's 16-byte door token, the router's IPv4 address (first octet first)
// and port (little-endian) as the leaf dialled them, and the uid, so a proof
// made for one router, or one run of it, is worth nothing at another.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/types.h"

namespace nelvo::overlay {

// --- front door ---

inline constexpr std::size_t kDoorFirstRead = 60;
inline constexpr std::size_t kSeedMin = 6;
inline constexpr std::size_t kSeedMax = 22;
inline constexpr std::size_t kDoorReplyMaxPayload = 141;

// SHA-1 of a seed block; the sum of the 16-bit little-endian words at digest
// offsets 3, 7, 11 and 15.
std::uint16_t seed_key(std::string_view block);
// The rolling form: every byte of the stream scrambled with one running key
// (the door pair); `key` carries on from call to call.
void rolling_scramble(ByteString& bytes, std::uint16_t& key);
void rolling_unscramble(ByteString& bytes, std::uint16_t& key);

// What the first read at the door is.
struct FirstBytes {
  enum Kind { close, frame, seed } kind = close;
  std::uint8_t id = 0;       // frame
  ByteString payload;        // frame
  bool rolling = false;      // seed: 22 bytes or fewer
};
FirstBytes read_first_bytes(std::string_view bytes);

// A leaf opener's payload (frame 90): refuse (code 1), plain (06 06 05) or
// obscured.
enum class OpenerVerdict { refuse, plain, obscured };
OpenerVerdict read_leaf_opener(std::string_view payload);

// --- login ---

struct RouterLogin {
  std::uint16_t upload_rate_100 = 0;
  std::uint8_t active_uploads = 0;
  std::uint8_t upload_limit = 0;
  std::uint8_t queued_uploads = 0;
  std::uint16_t port = 0;
  ByteString nick;
  ByteString contact_text;
};
inline constexpr std::size_t kLoginFieldsEnd = 28;
inline constexpr std::size_t kLoginMiddle = 12;
// Nothing for a payload outside 32..250 bytes or without a NUL after the nick.
std::optional<RouterLogin> read_router_login(std::string_view payload);

// The contact text split as the router keeps it.
struct ContactText {
  std::vector<ByteString> contacts;  // "pin:state" entries, empty ones dropped
  ByteString machine_id;
};
ContactText read_contact_text(std::string_view text);

// An 8-character user id: digits at positions 1, 3, 5, 7, ASCII letters at 2,
// 4, 6, 8.
bool is_valid_pin(std::string_view text);

// --- stored files ---

inline constexpr std::size_t kMaxPiece = 64000;
inline constexpr std::size_t kMaxStoredName = 255;

// A plain file name: no separators, no "." or "..", no control bytes or NUL,
// 1..255 bytes.
bool is_plain_store_name(std::string_view name);
// A decimal number of 1..19 digits and nothing else.
std::optional<std::uint64_t> read_decimal(std::string_view text);

// 189, 188: first field ";" name. 190, 191: first field ";" name ";" offset.
struct StoredRead {
  ByteString first;  // the uid field (188 adds it to the contacts)
  ByteString name;
  std::uint64_t offset = 0;
};
std::optional<StoredRead> read_stored_read(std::string_view payload, bool with_offset);

// 194, 196: first field ";" offset ";" total ";" name ";" data.
struct StoredWrite {
  std::uint64_t offset = 0;
  std::uint64_t total = 0;
  ByteString name;
  ByteString data;
};
std::optional<StoredWrite> read_stored_write(std::string_view payload);

// 192 and 193 at the leaf: name ";" offset ";" total ";" data.
struct StoredPiece {
  ByteString name;
  std::uint64_t offset = 0;
  std::uint64_t total = 0;
  ByteString data;
};
std::optional<StoredPiece> read_stored_piece(std::string_view payload);

// --- UDP ---

// The opcode (first byte) of a datagram to or from a router's UDP port; the
// leaf's and a downloader's UDP sockets speak it too. The bytes must never
// change.
//   leaf -> router:       keepalive [0][slot 2]; router answers keepalive_answer [1][port 2]
//   anyone -> router:     echo [7]; router answers echo_answer [8][port 2]
//   downloader -> router: relay [2][leaf IPv4 4][hash 20][transfer id 4]...; the
//                         router answers relay_no_leaf (3), relay_no_port (4), or
//                         relay_done (5) with the leaf's UDP port at 1..2, and
//                         sends the leaf ping_request [6][IPv4 4][port 2][the rest]
enum class RouterUdp : std::uint8_t {
  keepalive = 0,
  keepalive_answer = 1,
  relay = 2,
  relay_no_leaf = 3,
  relay_no_port = 4,
  relay_done = 5,
  ping_request = 6,
  echo = 7,
  echo_answer = 8,
};
constexpr char router_udp_byte(RouterUdp op) { return static_cast<char>(op); }

struct UdpDatagram {
  enum Kind { ignore, echo, keepalive, relay } kind = ignore;
  std::uint16_t slot = 0;         // keepalive
  std::uint32_t target_ipv4 = 0;  // relay
};
inline constexpr std::size_t kUdpMax = 1024;
inline constexpr std::size_t kRelayMin = 25;
inline constexpr std::size_t kRelayMax = 60;
UdpDatagram read_udp_datagram(std::string_view datagram);

// --- user-id proof ---

inline constexpr std::string_view kUidProofContext = "nelvo overlay uid proof 1";
ByteString uid_proof_data(std::string_view token16, std::uint32_t router_ipv4, std::uint16_t router_port,
                          std::string_view uid);
struct UidProof {
  ByteString uid;
  ByteString public_key;  // 32 bytes
  ByteString signature;   // 64 bytes
};
// The extended form only; a plain uid (or anything else) gives nothing.
std::optional<UidProof> read_uid_proof(std::string_view payload);
ByteString uid_proof_text(const UidProof& proof);

}  // namespace nelvo::overlay
