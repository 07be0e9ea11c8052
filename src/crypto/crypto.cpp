/*
 * Builds the algorithm tables, hashes text under a row that the text itself selects, and scrambles
 * bytes with a 16-bit running key. hash_text relies on hash_row_for, which searches the hash table
 * filled by the constructor. The pair functions, the salted frame and the layered request all come
 * down to scramble_in_place or unscramble_in_place, which take their multiplier and addend from
 * the peer constants. The tables are the only member state, so the scramblers are static and need
 * no instance.
 */
#include "crypto/crypto.h"

#include <stdexcept>

#include "core/bytes.h"
#include "core/util.h"
#include "crypto/random.h"
#include "crypto/sha1.h"
#include "platform/digest.h"

namespace nelvo::crypto {

tcrypto* g_crypto = nullptr;

namespace {

struct RowDef {
  const char16_t* name;
  std::uint32_t algorithm;
};

// Row order matters: hash_text keeps the earlier of two equally near rows,
// and row 0 is its fallback.
constexpr RowDef kHashRows[] = {
    {u"SHA1", 0x7101},   {u"MD5", 0x7102},       {u"MD2", 0x7103},       {u"SHA256", 0x7104},
    {u"SHA384", 0x7105}, {u"SHA512", 0x7106},    {u"SHA224", 0x7107},    {u"RIPEMD160", 0x7109},
    {u"SSL3", 0x710B},   {u"R3411_1994", 0x710C}, {u"WHIRLPOOL", 0x710D},
};

constexpr RowDef kCipherRows[] = {
    {u"RC4", 0x7001},         {u"DES", 0x7002},         {u"3DES", 0x7003},
    {u"RC2", 0x7004},         {u"AES128", 0x7005},      {u"AES192", 0x7006},
    {u"AES256", 0x7007},      {u"IDENTITY", 0x700A},    {u"BLOWFISH", 0x7010},
    {u"TWOFISH", 0x7011},     {u"CAMELLIA", 0x7012},    {u"CAST128", 0x7013},
    {u"IDEA", 0x7014},        {u"SERPENT", 0x7015},     {u"TWOFISH128", 0x7016},
    {u"TWOFISH192", 0x7017},  {u"TWOFISH256", 0x7018},  {u"CAMELLIA128", 0x7019},
    {u"CAMELLIA192", 0x701A}, {u"CAMELLIA256", 0x701B}, {u"SERPENT128", 0x701C},
    {u"SERPENT192", 0x701D},  {u"SERPENT256", 0x701E},  {u"SEED", 0x7020},
    {u"RABBIT", 0x7021},      {u"SYMMETRIC", 0x7022},   {u"GOST_28147_1989", 0x7023},
};

std::uint32_t crc_key(const WideString& name) {
  // The key is the CRC-32 rendered as hex and read back; the round trip keeps
  // the full bit pattern, top bit included.
  const ByteString hex = core::tutil::crc32_hex(name);
  return static_cast<std::uint32_t>(std::stoul(hex, nullptr, 16));
}

template <std::size_t N>
std::vector<TSecurityItem> build_table(const RowDef (&rows)[N]) {
  std::vector<TSecurityItem> table;
  table.reserve(N);
  for (const RowDef& row : rows) {
    const WideString name(row.name);
    table.push_back(TSecurityItem{row.algorithm, crc_key(name), name, false});
  }
  return table;
}

constexpr char16_t kHexUpper[] = u"0123456789ABCDEF";

}  // namespace

tcrypto::tcrypto() : m_hashes(build_table(kHashRows)), m_ciphers(build_table(kCipherRows)) {}

// The CRC covers only the low byte of each character, so U+0141 counts like "A". Distance is the
// plain difference, with no wrap around 2^32. For c = 0xFFFFFFF0 the starting bound is 16, so a
// row must lie within 15 of c to displace row 0.
std::size_t tcrypto::hash_row_for(const WideString& text) const {
  const std::uint32_t c = core::tutil::crc32_text([&] {
    ByteString low;
    low.reserve(text.size());
    for (char16_t ch : text) low.push_back(static_cast<char>(ch & 0xFF));
    return low;
  }());
  // The starting bound is 2^32 - c (0 for c = 0), not the largest value: for
  // a CRC near 2^32 only a row nearer than that bound can win.
  std::uint32_t best = static_cast<std::uint32_t>(0u - c);
  std::size_t chosen = 0;
  for (std::size_t i = 0; i < m_hashes.size(); ++i) {
    const std::uint32_t key = m_hashes[i].name_key;
    // Taking the smaller from the larger keeps the unsigned result a true distance: 5 and 9 give
    // 4, not 2^32 - 4.
    const std::uint32_t d = key > c ? key - c : c - key;
    if (d < best) {
      best = d;
      chosen = i;
    }
  }
  return chosen;
}

// The text picks its own algorithm, so renaming, adding or reordering hash rows can change the
// digest of a given text. The choice of row sees only low bytes, while the digest covers both
// bytes of each character.
WideString tcrypto::hash_text(const WideString& text) const {
  const TSecurityItem& row = m_hashes[hash_row_for(text)];
  auto digest = platform::Digest::create(wide_to_utf8(row.name));
  if (!digest) throw std::runtime_error("hash_text: " + digest.error().message);
  ByteString bytes;
  bytes.reserve(text.size() * 2);
  for (char16_t ch : text) {
    core::put_le16(bytes, ch);
  }
  digest->update(bytes);
  const ByteString raw = digest->finish();
  WideString out;
  out.reserve(raw.size() * 2);
  for (unsigned char b : raw) {
    out.push_back(kHexUpper[b >> 4]);
    out.push_back(kHexUpper[b & 0xF]);
  }
  return out;
}

// The first byte is replaced before the copying, so all the copies carry 0xFF. Five doublings make
// 2^5 = 32 copies, turning 3 bytes into 96.
ByteString tcrypto::sha1_32_copies(const ByteString& data) {
  ByteString copy = data;
  if (!copy.empty()) copy[0] = static_cast<char>(0xFF);
  for (int i = 0; i < 5; ++i) copy += copy;
  return TSha1::hash(copy);
}

ByteString tcrypto::digest_to_text(std::span<const unsigned char, 20> digest) {
  return ByteString(reinterpret_cast<const char*>(digest.data()), digest.size());
}

ByteString tcrypto::digest_words_to_bytes(const std::uint32_t (&words)[5]) {
  ByteString out(20, '\0');
  // Byte 5, for example, is word 1 shifted right by 16, its second highest byte.
  for (int i = 0; i < 20; ++i) out[i] = static_cast<char>(words[i / 4] >> (24 - 8 * (i % 4)));
  return out;
}

// ------------------------------------------------------------ scramblers --

namespace {

// The sum can reach 65535 + 255 = 65790, and its product with a large multiplier can pass 2^31, so
// the multiplication is unsigned, where wrapping is defined. Only the low 16 bits are kept, so a
// wrap at 2^32 changes nothing.
inline std::uint16_t step_key(std::uint16_t k, unsigned char scrambled, std::uint16_t mul, std::uint16_t add) {
  return static_cast<std::uint16_t>((static_cast<std::uint32_t>(k + scrambled) * mul + add));
}

ByteString run(ScramblerPair pair, const ByteString& text, std::uint16_t key, bool scramble) {
  ByteString out = text;
  std::span<unsigned char> bytes(reinterpret_cast<unsigned char*>(out.data()), out.size());
  if (scramble) tcrypto::scramble_in_place(pair, bytes, key);
  else tcrypto::unscramble_in_place(pair, bytes, key);
  return out;
}

}  // namespace

// With key 0x1234, the byte 0x41 becomes 0x41 ^ 0x12 = 0x53, and it is 0x53 that steps the key.
// The returned key continues the run: data cut into pieces scrambles as if whole when each piece
// starts with the key the previous one returned.
std::uint16_t tcrypto::scramble_in_place(ScramblerPair pair, std::span<unsigned char> bytes, std::uint16_t key) {
  const PeerConstants& pc = peer_constants();
  const auto i = static_cast<std::size_t>(pair);
  const std::uint16_t mul = pc.pair_multiplier[i], add = pc.pair_addend[i];
  std::uint16_t k = key;
  for (unsigned char& b : bytes) {
    b = static_cast<unsigned char>(b ^ (k >> 8));
    k = step_key(k, b, mul, add);
  }
  return k;
}

std::uint16_t tcrypto::unscramble_in_place(ScramblerPair pair, std::span<unsigned char> bytes,
                                           std::uint16_t key) {
  const PeerConstants& pc = peer_constants();
  const auto i = static_cast<std::size_t>(pair);
  const std::uint16_t mul = pc.pair_multiplier[i], add = pc.pair_addend[i];
  std::uint16_t k = key;
  for (unsigned char& b : bytes) {
    // The key step needs the scrambled byte, which the next line overwrites in place.
    const unsigned char scrambled = b;
    b = static_cast<unsigned char>(b ^ (k >> 8));
    k = step_key(k, scrambled, mul, add);
  }
  return k;
}

ByteString tcrypto::scramble_a(const ByteString& t, std::uint16_t k) { return run(ScramblerPair::a, t, k, true); }
ByteString tcrypto::unscramble_a(const ByteString& t, std::uint16_t k) { return run(ScramblerPair::a, t, k, false); }
ByteString tcrypto::scramble_b(const ByteString& t, std::uint16_t k) { return run(ScramblerPair::b, t, k, true); }
ByteString tcrypto::unscramble_b(const ByteString& t, std::uint16_t k) { return run(ScramblerPair::b, t, k, false); }
ByteString tcrypto::scramble_c(const ByteString& t, std::uint16_t k) { return run(ScramblerPair::c, t, k, true); }
ByteString tcrypto::unscramble_c(const ByteString& t, std::uint16_t k) { return run(ScramblerPair::c, t, k, false); }
ByteString tcrypto::scramble_d(const ByteString& t, std::uint16_t k) { return run(ScramblerPair::d, t, k, true); }
ByteString tcrypto::unscramble_d(const ByteString& t, std::uint16_t k) { return run(ScramblerPair::d, t, k, false); }
ByteString tcrypto::scramble_e(const ByteString& t, std::uint16_t k) { return run(ScramblerPair::e, t, k, true); }
ByteString tcrypto::unscramble_e(const ByteString& t, std::uint16_t k) { return run(ScramblerPair::e, t, k, false); }
ByteString tcrypto::scramble_f(const ByteString& t, std::uint16_t k) { return run(ScramblerPair::f, t, k, true); }
ByteString tcrypto::unscramble_f(const ByteString& t, std::uint16_t k) { return run(ScramblerPair::f, t, k, false); }

// The key is taken by value, so a caller can pass one variable as both key and key_out from piece
// to piece.
ByteString tcrypto::unscramble_c_with_key_out(const ByteString& text, std::uint16_t key, std::uint16_t& key_out) {
  ByteString out = text;
  key_out = unscramble_in_place(ScramblerPair::c,
                                std::span(reinterpret_cast<unsigned char*>(out.data()), out.size()), key);
  return out;
}

// The term may fall below zero and wrap modulo 2^32. Since 2^16 divides 2^32, the low 16 bits stay
// right: -5 is held as 0xFFFFFFFB, whose low half 0xFFFB is -5 mod 2^16.
std::uint16_t tcrypto::salted_key(std::uint16_t base_key, std::uint8_t salt, std::uint16_t link_entry) {
  const PeerConstants& pc = peer_constants();
  const std::uint32_t term = static_cast<std::uint32_t>(base_key) + pc.first_salt_table[salt] -
                             pc.second_salt_table[salt] - static_cast<std::uint32_t>(pc.salt_multiple) * salt;
  return static_cast<std::uint16_t>(link_entry + pc.salted_key_repeat * term);
}

// The salt travels unscrambled in byte 0 because unscramble_salted needs it to derive the same
// key, so pair D covers only the bytes from offset 2. An empty text gives a frame of two bytes.
ByteString tcrypto::scramble_salted(std::uint8_t link_index, std::uint16_t base_key, const ByteString& text) {
  const auto salt = random_between(1, 254);
  const auto filler = random_between(1, 250);
  if (!salt || !filler) return {};
  const std::uint16_t key =
      salted_key(base_key, static_cast<std::uint8_t>(*salt), peer_constants().link_table[link_index]);
  ByteString frame;
  frame.reserve(text.size() + 2);
  frame.push_back(static_cast<char>(*salt));
  frame.push_back(static_cast<char>(*filler));
  frame += text;
  scramble_in_place(ScramblerPair::d,
                    std::span(reinterpret_cast<unsigned char*>(frame.data()) + 2, text.size()), key);
  return frame;
}

ByteString tcrypto::unscramble_salted(std::uint8_t link_index, std::uint16_t base_key, const ByteString& frame) {
  if (frame.size() < 3) return {};
  const std::uint16_t key = salted_key(base_key, static_cast<std::uint8_t>(frame[0]),
                                       peer_constants().link_table[link_index]);
  ByteString text = frame.substr(2);
  unscramble_in_place(ScramblerPair::d, std::span(reinterpret_cast<unsigned char*>(text.data()), text.size()), key);
  return text;
}

ByteString tcrypto::scramble_layered(const ByteString& id_bytes, std::uint16_t key, const ByteString& request) {
  // The id is reversed, then read as two little-endian 16-bit keys; a short
  // id reads as zeros, as every too-short packed field does.
  ByteString id = id_bytes.substr(0, 4);
  id.resize(4, '\0');
  const ByteString reversed(id.rbegin(), id.rend());
  // For id bytes 01 02 03 04 the reversed order is 04 03 02 01, so key1 is 0x0304 and key2 is
  // 0x0102.
  const std::uint16_t key1 = core::tutil::bytes_to_u16(reversed.substr(0, 2));
  const std::uint16_t key2 = core::tutil::bytes_to_u16(reversed.substr(2, 2));
  const PeerConstants& pc = peer_constants();

  ByteString out = request;
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  // The head is left out of the body passes. A request of 10 bytes has a body of 4; one of 6 bytes
  // or fewer has an empty body, which those passes leave alone.
  const std::size_t head = std::min<std::size_t>(6, out.size());
  std::span<unsigned char> body(bytes + head, out.size() - head);
  // Each pass starts again at the first body byte with its own key. Undoing the result means
  // removing the outer pass first, then the head pass and the body passes, the latter with their
  // keys in reverse order.
  for (std::uint16_t k : {key1, key2, key, key1, key2, key}) scramble_in_place(ScramblerPair::d, body, k);
  scramble_in_place(ScramblerPair::d, std::span(bytes, head), pc.layered_head_key);
  scramble_in_place(ScramblerPair::d, std::span(bytes, out.size()), pc.layered_outer_key);
  return out;
}

// ----------------------------------------------------------- mixing chain --

void tcrypto::mix_challenge(std::span<unsigned char, kMixStateSize> state) { run_mix_chain(state.data(), 1); }

// Hands run_mix_chain 7 where mix_challenge hands it 1; both pass the caller's own bytes, not a
// copy.
void tcrypto::mix_challenge_from_step7(std::span<unsigned char, kMixStateSize> state) {
  run_mix_chain(state.data(), 7);
}

}  // namespace nelvo::crypto
