// TSecHash2: the hash behind a leaf's answer to a router's login challenge.
// It is SHA-1 in every respect (blocks, padding, schedule, rounds) except its
// five initial words and four round constants, which are proof constants of
// the network (peer_constants.h).
//
// AnswerChallenge(c), for a challenge of L bytes (12 <= L <= 127):
//   d = c; d[0] = (c[1] ^ c[11]) + first-byte addend
//   d[i] ^= mask1[L-1-i]                         i < L
//   d = d + d                                    (2L bytes)
//   d[i] ^= mask2[2L-1-i]; then d[i] ^= mask3[2L-1-i]
//   d[i] ^= offset[i+1] + low byte of peer[i+1]  (mod 256)
//   d = 16 copies of d; answer = Hash(d)         (20 bytes)
// The length comes from the network: one outside that range would read past
// the 256-entry tables, so it is refused.
//
// An object keeps no state between hashes; each thread uses its own.
#pragma once

#include <array>
#include <cstdint>

#include "core/types.h"

namespace nelvo::crypto {

class TSecHash2 {
 public:
  struct Constants {
    std::array<std::uint32_t, 5> initial_words;
    std::array<std::uint32_t, 4> round_constants;
  };

  // The network's constants (peer_constants()).
  TSecHash2();
  // Other constants; with the FIPS 180-4 ones this is plain SHA-1.
  explicit TSecHash2(const Constants& constants);

  static constexpr std::size_t kMinChallenge = 12;
  static constexpr std::size_t kMaxChallenge = 127;

  // The 20-byte answer; false (answer left empty) for a challenge length
  // outside kMinChallenge..kMaxChallenge.
  bool AnswerChallenge(const ByteString& challenge, ByteString& answer);
  // The hash of a message into a 20-byte string.
  void Hash(const ByteString& message, ByteString& digest);

 private:
  void Compress(const unsigned char* block);

  Constants m_constants;
  std::uint32_t m_chain[5] = {};
};

}  // namespace nelvo::crypto
