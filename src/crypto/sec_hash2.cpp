/*
 * Hashes a complete message in one call, and answers a challenge by masking, doubling and
 * repeating it before that hash. Hash restarts m_chain from the initial words, feeds whole blocks
 * to Compress and pads the tail in a local block. The hash constants are copied when the object is
 * constructed, whereas AnswerChallenge takes its tables from the set in use at each call.
 */
#include "crypto/sec_hash2.h"

#include <cstring>

#include "core/bytes.h"
#include "crypto/crypto.h"
#include "crypto/peer_constants.h"
#include "crypto/sha1_compress.h"

namespace nelvo::crypto {

namespace {

TSecHash2::Constants network_constants() {
  const PeerConstants& pc = peer_constants();
  return {pc.challenge_initial_words, pc.challenge_round_constants};
}

}  // namespace

TSecHash2::TSecHash2() : m_constants(network_constants()) {}
TSecHash2::TSecHash2(const Constants& constants) : m_constants(constants) {}

void TSecHash2::Compress(const unsigned char* block) {
  sha1_detail::compress_with_constants(m_chain, block, 1, m_constants.round_constants.data());
}

void TSecHash2::Hash(const ByteString& message, ByteString& digest) {
  std::memcpy(m_chain, m_constants.initial_words.data(), sizeof m_chain);
  const auto* p = reinterpret_cast<const unsigned char*>(message.data());
  const std::size_t n = message.size();
  std::size_t whole = n / 64;
  for (std::size_t i = 0; i < whole; ++i) Compress(p + 64 * i);
  unsigned char block[64] = {};
  const std::size_t rest = n % 64;
  std::memcpy(block, p + 64 * whole, rest);
  block[rest] = 0x80;
  // The length fills bytes 56 to 63, so a tail of 56 or more bytes leaves no room for it after the
  // 0x80 and needs an extra block.
  if (rest >= 56) {
    Compress(block);
    std::memset(block, 0, sizeof block);
  }
  const std::uint64_t bits = static_cast<std::uint64_t>(n) * 8;
  core::store_be<std::uint64_t>(block + 56, bits);
  Compress(block);
  digest = tcrypto::digest_words_to_bytes(m_chain);
}

bool TSecHash2::AnswerChallenge(const ByteString& challenge, ByteString& answer) {
  answer.clear();
  const std::size_t len = challenge.size();
  if (len < kMinChallenge || len > kMaxChallenge) return false;
  const PeerConstants& pc = peer_constants();
  auto byte = [](char c) { return static_cast<unsigned char>(c); };

  ByteString d = challenge;
  // Reading index 11 is what demands at least 12 bytes.
  d[0] = static_cast<char>((byte(challenge[1]) ^ byte(challenge[11])) + pc.challenge_first_byte_addend);
  for (std::size_t i = 0; i < len; ++i) d[i] = static_cast<char>(byte(d[i]) ^ pc.mask_table_1[len - 1 - i]);
  d += d;
  const std::size_t len2 = d.size();
  for (std::size_t i = 0; i < len2; ++i) d[i] = static_cast<char>(byte(d[i]) ^ pc.mask_table_2[len2 - 1 - i]);
  for (std::size_t i = 0; i < len2; ++i) d[i] = static_cast<char>(byte(d[i]) ^ pc.mask_table_3[len2 - 1 - i]);
  for (std::size_t i = 0; i < len2; ++i) {
    // The index i + 1 peaks at len2, which is 254 for a 127-byte challenge, so it stays within the
    // 256 entries.
    const auto mask = static_cast<unsigned char>(pc.offset_table[i + 1] + (pc.link_table[i + 1] & 0xFF));
    d[i] = static_cast<char>(byte(d[i]) ^ mask);
  }
  // Four doublings give 16 copies: a 12-byte challenge is 24 bytes by now and ends as 384.
  for (int i = 0; i < 4; ++i) d += d;
  Hash(d, answer);
  return true;
}

}  // namespace nelvo::crypto
