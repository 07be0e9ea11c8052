/*
 * Provides 128-bit id arithmetic and the byte layout of the DHT's contacts and datagrams. Ids are
 * four 32-bit words with the most significant first, and bit 0 is the top bit, so prefixes and
 * distances read from the left. A received datagram is meant to be opened into plain form first
 * and then length-checked by its opcode, because the expected lengths count inflated bytes.
 * Sealing is the reverse step and leaves the opcode byte uncompressed.
 */
#include "share/dht_wire.h"

#include "core/bytes.h"
#include "overlay/share_wire.h"

namespace nelvo::share {

// Words run from most to least significant, but each is stored little-endian: bytes 01 00 00 00 at
// the front give w[0] = 1, which is bit 31 and not bit 7. Fewer than 16 bytes give a default id.
dht_id dht_id::from_bytes(std::string_view b) {
  dht_id id;
  if (b.size() < 16) return id;
  for (int i = 0; i < 4; ++i) id.w[i] = core::le32_at(b, i * 4);
  return id;
}

ByteString dht_id::to_bytes() const {
  ByteString out;
  out.reserve(16);
  for (auto v : w) core::put_le32(out, v);
  return out;
}

dht_id dht_id::small(std::uint32_t value) {
  dht_id id;
  id.w[3] = value;
  return id;
}

dht_id dht_id::random(std::mt19937& rng) {
  dht_id id;
  for (auto& v : id.w) v = rng();
  return id;
}

dht_id dht_id::xor_with(const dht_id& o) const {
  dht_id r;
  for (int i = 0; i < 4; ++i) r.w[i] = w[i] ^ o.w[i];
  return r;
}

// Any bit in the upper three words makes the id larger than every 32-bit value, so the last word
// decides only when they are all zero.
int dht_id::compare_small(std::uint32_t value) const {
  if (w[0] || w[1] || w[2]) return 1;
  return w[3] > value ? 1 : (w[3] == value ? 0 : -1);
}

// Moves whole words first, then the remaining bits. For n = 40 that is 1 word and 8 bits, so
// r.w[0] is w[1] << 8 joined with the top 8 bits of w[2]. Shifts of 128 or more give zero.
dht_id dht_id::shift_left(unsigned n) const {
  if (n == 0 || is_zero()) return *this;
  dht_id r;
  if (n >= 128) return r;
  const unsigned words = n / 32, bits = n % 32;
  for (int i = 0; i < 4; ++i) {
    const unsigned src = i + words;
    if (src > 3) break;
    std::uint64_t v = static_cast<std::uint64_t>(w[src]) << bits;
    // The test of bits matters: with whole-word shifts the right shift would be by 32, which is
    // undefined for a 32-bit value.
    if (bits && src + 1 <= 3) v |= w[src + 1] >> (32 - bits);
    r.w[i] = static_cast<std::uint32_t>(v);
  }
  return r;
}

// Adds from the least significant word up, carrying through 64-bit sums. A carry out of w[0] is
// lost, so the sum wraps at 2^128.
dht_id dht_id::add(const dht_id& o) const {
  dht_id r;
  std::uint64_t carry = 0;
  for (int i = 3; i >= 0; --i) {
    const std::uint64_t s = static_cast<std::uint64_t>(w[i]) + o.w[i] + carry;
    r.w[i] = static_cast<std::uint32_t>(s);
    carry = s >> 32;
  }
  return r;
}

// Counts from the most significant bit: bit 33 is w[1] >> 30. Positions past 127 read as 0, and
// set_bit ignores them.
int dht_id::bit(unsigned n) const {
  if (n > 127) return 0;
  return (w[n / 32] >> (31 - n % 32)) & 1;
}

void dht_id::set_bit(unsigned n, bool value) {
  if (n > 127) return;
  const std::uint32_t mask = 1u << (31 - n % 32);
  if (value)
    w[n / 32] |= mask;
  else
    w[n / 32] &= ~mask;
}

// Starts from a random id and copies the first n bits over it. With n = 0 the result is wholly
// random; from 128 on it equals this id.
dht_id dht_id::keep_prefix_random(unsigned n, std::mt19937& rng) const {
  dht_id r = random(rng);
  for (unsigned i = 0; i < n && i < 128; ++i) r.set_bit(i, bit(i));
  return r;
}

// Always 25 bytes: 16 id, 4 address, 2 UDP port, 2 TCP port, 1 type. The length rules in
// datagram_accepted() count on this size.
ByteString encode_contact(const ContactRecord& c) {
  ByteString out = c.id.to_bytes();
  put_ipv4(out, c.ipv4);
  core::put_le16(out, c.udp_port);
  core::put_le16(out, c.tcp_port);
  out.push_back(static_cast<char>(static_cast<std::uint8_t>(c.type)));
  return out;
}

// The caller must supply at least 25 bytes, as b[24] is read without a length test. The type byte
// is cast as it comes, so it may hold a value with no named enumerator.
ContactRecord decode_contact(std::string_view b) {
  ContactRecord c;
  c.id = dht_id::from_bytes(b.substr(0, 16));
  c.ipv4 = get_ipv4(b, 16);
  c.udp_port = core::le16_at(b, 20);
  c.tcp_port = core::le16_at(b, 22);
  c.type = static_cast<ContactType>(static_cast<std::uint8_t>(b[24]));
  return c;
}

// Both frame kinds come out in plain form, so later code handles one layout. An unknown frame byte
// or failed inflation gives nullopt.
std::optional<ByteString> open_datagram(std::string_view received) {
  if (received.size() < 2 || received.size() > kMaxDatagram) return std::nullopt;
  const auto frame = static_cast<std::uint8_t>(received[0]);
  if (frame == kFramePlain) return ByteString(received);
  if (frame != kFrameDeflated) return std::nullopt;
  // The limit leaves room for the 2 header bytes, so a small compressed datagram cannot expand
  // past kMaxDatagram.
  auto inflated = overlay::inflate_text(received.substr(2), kMaxDatagram - 2);
  if (!inflated) return std::nullopt;
  ByteString out;
  out.reserve(2 + inflated->size());
  out.push_back(static_cast<char>(kFramePlain));
  out.push_back(received[1]);
  out += *inflated;
  return out;
}

// The first byte of the input is only a placeholder and is overwritten by the frame kind. An empty
// result means there is nothing to send: input under 2 bytes, or no output from compression.
ByteString seal_datagram(const ByteString& plain, bool deflate) {
  if (plain.size() < 2) return {};
  if (!deflate) {
    ByteString out = plain;
    out[0] = static_cast<char>(kFramePlain);
    return out;
  }
  ByteString packed = overlay::deflate_text(plain.substr(2));
  if (packed.empty()) return {};
  ByteString out;
  out.push_back(static_cast<char>(kFrameDeflated));
  out.push_back(plain[1]);
  out += packed;
  return out;
}

// Checks lengths only, before fields are read at fixed offsets; contents are left to the handlers.
// Opcodes not listed are refused.
bool datagram_accepted(std::string_view d) {
  if (d.size() < 2) return false;
  const std::size_t n = d.size();
  switch (static_cast<std::uint8_t>(d[1])) {
    case dht_bootstrap_req:
    case dht_hello_req:
    case dht_hello_res:
      // 2 header bytes and one 25-byte contact.
      return n == 27;
    case dht_bootstrap_res: {
      // At least one contact is required, 4 + 25. A count of 3 must then come to exactly 79 bytes.
      if (n < 29) return false;
      const std::size_t count = core::le16_at(d, 2);
      return n == 4 + 25 * count;
    }
    case dht_node_req:
      return n == 34;
    case dht_node_req_typed:
      return n == 35;
    case dht_node_res: {
      if (n < 19) return false;
      const std::size_t count = static_cast<std::uint8_t>(d[18]);
      // A count of 0 is accepted at 19 bytes. With a count of 32 two lengths pass: 19 + 800 = 819,
      // and 844, which is 25 bytes more.
      return n == 19 + 25 * count || (count == 32 && n == 844);
    }
    case dht_keyword_search_req:
      return n >= 11 && n <= 255;
    case dht_keyword_search_res:
      return n > 38;
    case dht_publish_keyword_req:
      return n >= 50;
    case dht_publish_keyword_res:
      return n >= 18;
    case dht_find_sources_req:
      return n >= 22;
    case dht_find_sources_res:
    case dht_requesters_res:
      return n > 23;
    case dht_publish_source_req:
      return n >= 28 && n <= 58;
    case dht_publish_source_res:
      return n >= 23;
    case dht_address_req:
      return true;
    case dht_address_res:
      return n == 8;
    case dht_late_notice:
      return n == 3;
    case dht_firewall_check_req:
      return n >= 4;
    case dht_firewall_check_address:
      return n >= 6;
    case dht_firewall_check_res:
      return n >= 3;
    default:
      return false;
  }
}

}  // namespace nelvo::share
