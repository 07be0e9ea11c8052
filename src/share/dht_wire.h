// Overlay DHT wire forms: 128-bit ids, the 25-byte contact record, the
// datagram framing (plain 0xE9 or zlib 0xEA) and the accepted length of every
// opcode.
//
// Datagram: [framing byte][opcode][payload]; at most 10000 bytes, framing
// included. All lengths below are those of the plain datagram.
//
// Contact record (25 bytes):
//   0 16 id (four 32-bit LE words, most significant first)
//  16  4 IPv4, first octet first
//  20  2 UDP port     22 2 TCP port     24 1 contact type (0..4)
//
// Invariants:
//  1. open_datagram never yields more than kMaxDatagram bytes and never reads
//     past what it was given; a deflated payload over 9998 bytes is refused.
//  2. datagram_accepted is the only gate between the socket and the handlers.
//
// Stateless: the functions keep nothing between calls and may run on any
// thread; the structs are data only, owned by whoever holds them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <string_view>

#include "core/types.h"
#include "core/bytes.h"

namespace nelvo::share {

inline constexpr std::size_t kMaxDatagram = 10000;
inline constexpr std::uint8_t kFramePlain = 0xE9;
inline constexpr std::uint8_t kFrameDeflated = 0xEA;
inline constexpr std::size_t kContactSize = 25;

enum dht_opcode : std::uint8_t {
  dht_bootstrap_req = 0x50,
  dht_bootstrap_res = 0x51,
  dht_hello_req = 0x55,
  dht_hello_res = 0x56,
  dht_node_req = 0x60,
  dht_node_res = 0x61,
  dht_node_req_typed = 0x62,
  dht_keyword_search_req = 0x70,
  dht_keyword_search_res = 0x71,
  dht_publish_keyword_req = 0x75,
  dht_publish_keyword_res = 0x76,
  dht_find_sources_req = 0x80,
  dht_find_sources_res = 0x81,
  dht_publish_source_req = 0x82,
  dht_publish_source_res = 0x83,
  dht_requesters_res = 0x84,
  dht_address_req = 0x90,
  dht_address_res = 0x91,
  dht_late_notice = 0x92,
  dht_firewall_check_req = 0x95,
  dht_firewall_check_address = 0x96,
  dht_firewall_check_res = 0x97,
};

// 128-bit id; word 0 is the most significant. Bit 0 is the top bit of word 0.
struct dht_id {
  std::array<std::uint32_t, 4> w{};

  static dht_id from_bytes(std::string_view sixteen);  // fewer than 16 bytes: zero
  ByteString to_bytes() const;
  static dht_id small(std::uint32_t value);
  static dht_id random(std::mt19937& rng);

  dht_id xor_with(const dht_id& other) const;
  bool operator==(const dht_id&) const = default;
  // Unsigned 128-bit comparison.
  bool operator<(const dht_id& other) const { return w < other.w; }
  int compare_small(std::uint32_t value) const;
  bool less_than_small(std::uint32_t value) const { return compare_small(value) < 0; }
  bool is_zero() const { return w == std::array<std::uint32_t, 4>{}; }
  dht_id shift_left(unsigned n) const;
  dht_id add(const dht_id& other) const;
  dht_id add_small(std::uint32_t value) const { return add(small(value)); }
  int bit(unsigned n) const;
  void set_bit(unsigned n, bool value);
  // The first n bits of this id, the rest random.
  dht_id keep_prefix_random(unsigned n, std::mt19937& rng) const;
};

// How far a contact is trusted, best first: an answer makes it fresh,
// proven after an hour of knowing it, veteran after two; each check left
// unanswered moves it one step down (`one_step_down`), and dead is the last.
// The values are the contact byte of the node file and of the wire's contact
// records, and "at most" a type means "at least as trusted".
enum class ContactType : std::uint8_t { veteran = 0, proven = 1, fresh = 2, unproven = 3, dead = 4 };
constexpr ContactType one_step_down(ContactType t) {
  return t == ContactType::dead ? t : static_cast<ContactType>(static_cast<std::uint8_t>(t) + 1);
}

struct ContactRecord {
  dht_id id;
  std::uint32_t ipv4 = 0;  // first octet in the lowest byte
  std::uint16_t udp_port = 0;
  std::uint16_t tcp_port = 0;
  ContactType type = ContactType::veteran;
};
ByteString encode_contact(const ContactRecord& c);
ContactRecord decode_contact(std::string_view at_least_25);

// An IPv4 value (first octet lowest) as its 4 wire bytes and back.
inline void put_ipv4(ByteString& s, std::uint32_t v) { core::put_le32(s, v); }
inline std::uint32_t get_ipv4(std::string_view s, std::size_t at) { return core::le32_at(s, at); }

// The plain datagram [0xE9][opcode][payload] of a received one: a deflated
// payload is inflated (refused past 9998 bytes or when it is not one whole
// zlib stream); nothing for fewer than 2 bytes, another framing byte, or more
// than kMaxDatagram bytes in all.
std::optional<ByteString> open_datagram(std::string_view received);
// The datagram as sent: plain, or with the payload deflated at the default
// level under 0xEA. Empty when compression fails or the input is shorter
// than 2 bytes.
ByteString seal_datagram(const ByteString& plain, bool deflate);
// Whether a plain datagram's length fits its opcode's row (0x51 and 0x61 are
// checked against their counts as well); unknown opcodes are refused.
bool datagram_accepted(std::string_view plain);

}  // namespace nelvo::share
