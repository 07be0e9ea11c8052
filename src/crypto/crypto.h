// tcrypto: the peer-crypto service object. One instance (g_crypto) lives from
// tprocess.startup to tprocess.shutdown; everything it does is safe on any
// thread at any time: the two algorithm tables are written by the
// constructor and only read afterwards, and every other operation is a pure
// function of its arguments and the peer constants (peer_constants.h), so
// those operations are static.
//
// What it carries:
//  - the hash and cipher tables (rows of TSecurityItem) and hash_text, which
//    picks a hash row by the nearest name key to the text's CRC-32;
//  - sha1_32_copies and the digest byte helpers of the overlay login proof;
//  - the certificate check that TLS clients of the storage adapters attach;
//  - the six keyed byte scramblers A to F, the salted frame of overlay link
//    messages and the layered scramble of download requests;
//  - the rotation routines of the mixing chain and the chain's two entries.
//
// Scrambler rule (every pair; k is a 16-bit running key that starts as the
// given key, M and A the pair's multiplier and addend):
//    out[i] = in[i] XOR (k >> 8)
//    k      = ((k + scrambled byte i) * M + A) mod 2^16
// Both directions feed the key with the scrambled byte, so a pair's
// unscrambler inverts its scrambler, the output keeps the input's length and
// a prefix of the input scrambles to a prefix of the output.
//
// Salted frame of an overlay link message:
// | offset | size | content                                            |
// |--------|------|----------------------------------------------------|
// | 0      | 1    | salt, 1..254                                       |
// | 1      | 1    | filler, 1..250, never read                         |
// | 2      | n    | the message, pair D under salted_key(base, salt, link) |
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/types.h"
#include "crypto/mix_chain.h"
#include "crypto/peer_constants.h"

namespace nelvo::crypto {

// One row of the algorithm tables.
struct TSecurityItem {
  std::uint32_t algorithm;  // the vendor kit's algorithm identifier
  std::uint32_t name_key;   // CRC-32 of the name (tutil::crc32_hex read as hex)
  WideString name;
  bool flag = false;
};

// What a TLS client hands the certificate check: the host name it addressed,
// the server's certificate and the further certificates the server sent with
// it (untrusted intermediates), all DER.
struct ServerCertificate {
  std::string host;
  ByteString certificate_der;
  std::vector<ByteString> chain_der;
};

class tcrypto {
 public:
  tcrypto();  // Create: fills both tables; nothing fails

  const std::vector<TSecurityItem>& hash_table() const { return m_hashes; }
  const std::vector<TSecurityItem>& cipher_table() const { return m_ciphers; }

  // Upper-case hex digest of the text's UTF-16LE bytes, under the hash row
  // whose name key is nearest to the text's CRC-32 (row 0, SHA-1, unless a
  // row is nearer than 2^32 - crc). Throws std::runtime_error only when the
  // machine's crypto library lacks a row's algorithm.
  WideString hash_text(const WideString& text) const;
  // Index of the row hash_text picks for a text.
  std::size_t hash_row_for(const WideString& text) const;

  // SHA-1 of 32 copies of the data with its first byte replaced by 0xFF
  // (empty data hashes 32 empty copies: the digest of no bytes).
  static ByteString sha1_32_copies(const ByteString& data);
  static ByteString digest_to_text(std::span<const unsigned char, 20> digest);
  // Five words, each most significant byte first.
  static ByteString digest_words_to_bytes(const std::uint32_t (&words)[5]);

  // Validates a server certificate for TLS server use by the host the
  // client addressed, now (core clock), against the system's trusted roots;
  // sets `valid` to the answer and never throws.
  static void on_certificate_validate(const ServerCertificate& server, bool& valid);

  // The pairs. Empty in, empty out.
  static ByteString scramble_a(const ByteString& text, std::uint16_t key);
  static ByteString unscramble_a(const ByteString& text, std::uint16_t key);
  static ByteString scramble_b(const ByteString& text, std::uint16_t key);
  static ByteString unscramble_b(const ByteString& text, std::uint16_t key);
  static ByteString scramble_c(const ByteString& text, std::uint16_t key);
  static ByteString unscramble_c(const ByteString& text, std::uint16_t key);
  // Also hands back the running key after the last byte, so that a stream
  // can be unscrambled in pieces.
  static ByteString unscramble_c_with_key_out(const ByteString& text, std::uint16_t key,
                                              std::uint16_t& key_out);
  static ByteString scramble_d(const ByteString& text, std::uint16_t key);
  static ByteString unscramble_d(const ByteString& text, std::uint16_t key);
  static ByteString scramble_e(const ByteString& text, std::uint16_t key);
  static ByteString unscramble_e(const ByteString& text, std::uint16_t key);
  static ByteString scramble_f(const ByteString& text, std::uint16_t key);
  static ByteString unscramble_f(const ByteString& text, std::uint16_t key);

  // Any pair by name, in place over `bytes` (the building block of the above).
  static std::uint16_t scramble_in_place(ScramblerPair pair, std::span<unsigned char> bytes,
                                         std::uint16_t key);
  static std::uint16_t unscramble_in_place(ScramblerPair pair, std::span<unsigned char> bytes,
                                           std::uint16_t key);

  // link_entry + repeat * (base + salt1[salt] - salt2[salt] - multiple * salt), mod 2^16.
  static std::uint16_t salted_key(std::uint16_t base_key, std::uint8_t salt, std::uint16_t link_entry);
  // The salted frame (table above); empty only if the random source fails.
  static ByteString scramble_salted(std::uint8_t link_index, std::uint16_t base_key, const ByteString& text);
  // The message of a salted frame; empty for a frame shorter than three bytes.
  static ByteString unscramble_salted(std::uint8_t link_index, std::uint16_t base_key, const ByteString& frame);
  // Download requests: id_bytes is a 32-bit id packed little-endian.
  static ByteString scramble_layered(const ByteString& id_bytes, std::uint16_t key, const ByteString& request);

  // Rotation routines of the mixing chain. Each reduces n mod 32 and shifts
  // by 32 - n (not 64 - n): for x below 2^32 the low 32 bits of the result
  // are x rotated within 32 bits. ror_wide2 and rotate_right2 are copies the
  // generated steps use as further operand kinds.
  static constexpr std::uint64_t ror_wide(std::uint64_t x, unsigned n) {
    n &= 31;
    return (x << (32 - n)) | (x >> n);
  }
  static constexpr std::uint64_t ror_wide2(std::uint64_t x, unsigned n) { return ror_wide(x, n); }
  static constexpr std::uint64_t rol_wide(std::uint64_t x, unsigned n) {
    n &= 31;
    return (x >> (32 - n)) | (x << n);
  }
  static constexpr std::uint64_t rotate_right(std::uint8_t amount, std::uint64_t value) {
    return ror_wide(value, amount);
  }
  static constexpr std::uint64_t rotate_right2(std::uint8_t amount, std::uint64_t value) {
    return ror_wide(value, amount);
  }
  static constexpr std::uint64_t rotate_left(std::uint8_t amount, std::uint64_t value) {
    return rol_wide(value, amount);
  }

  // The mixing chain over a 512-byte state, from step 1 or from step 7.
  static void mix_challenge(std::span<unsigned char, kMixStateSize> state);
  static void mix_challenge_from_step7(std::span<unsigned char, kMixStateSize> state);

 private:
  std::vector<TSecurityItem> m_hashes;
  std::vector<TSecurityItem> m_ciphers;
};

// The global instance, created by tprocess.startup and freed by shutdown.
extern tcrypto* g_crypto;

}  // namespace nelvo::crypto
