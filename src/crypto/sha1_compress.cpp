/*
 * Advances a five-word chaining value over 64-byte blocks by one of two routes. compress_standard
 * first tries compress_accelerated, which needs an x86 build and a processor with the extensions,
 * and otherwise runs the portable rounds with the FIPS constants. Other constants must take the
 * portable route, because the SHA instructions have theirs built in. The value in h is updated in
 * place, so blocks must be passed in message order.
 */
#include "crypto/sha1_compress.h"
#include "core/bytes.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define NELVO_SHA1_X86 1
#endif

namespace nelvo::crypto::sha1_detail {

namespace {

inline std::uint32_t rol(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

#ifdef NELVO_SHA1_X86
// The function static is initialised once, thread-safely, so later calls skip CPUID. SSSE3 and
// SSE4.1 are required too, because compress_shani uses their byte shuffle and lane extract.
bool cpu_has_sha() {
  static const bool has = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool ssse3 = c & (1u << 9), sse41 = c & (1u << 19);
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    const bool sha = b & (1u << 29);
    return ssse3 && sse41 && sha;
  }();
  return has;
}

// Four rounds per group; the message words run through a window of four
// vectors (the usual arrangement of the SHA extensions).
#define NELVO_SHA1_GROUP(E_USE, E_NEXT, M_CUR, M_NEXT1, M_NEXT2, M_NEXT3, FUNC) \
  E_USE = _mm_sha1nexte_epu32(E_USE, M_CUR);                                   \
  E_NEXT = abcd;                                                               \
  M_NEXT1 = _mm_sha1msg2_epu32(M_NEXT1, M_CUR);                                \
  abcd = _mm_sha1rnds4_epu32(abcd, E_USE, FUNC);                               \
  M_NEXT3 = _mm_sha1msg1_epu32(M_NEXT3, M_CUR);                                \
  M_NEXT2 = _mm_xor_si128(M_NEXT2, M_CUR);

__attribute__((target("sha,sse4.1,ssse3"))) void compress_shani(std::uint32_t h[5],
                                                                 const unsigned char* data,
                                                                 std::size_t count) {
  // Reversing all 16 bytes turns the big-endian words into native ones and puts the earliest word
  // in the top lane, where the SHA instructions expect it.
  const __m128i mask = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  __m128i abcd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h));
  __m128i e0 = _mm_set_epi32(static_cast<int>(h[4]), 0, 0, 0);
  // 0x1B reverses the four lanes so that h[0] is on top; the same shuffle after the loop undoes
  // it.
  abcd = _mm_shuffle_epi32(abcd, 0x1B);
  __m128i e1;
  while (count--) {
    const __m128i abcd_save = abcd;
    const __m128i e0_save = e0;
    __m128i m0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data)), mask);
    __m128i m1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16)), mask);
    __m128i m2 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 32)), mask);
    __m128i m3 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 48)), mask);

    // Rounds 0-15: the first groups have no earlier words to finish.
    e0 = _mm_add_epi32(e0, m0);
    // Four rounds later, E is this A rotated left by 30. The next sha1nexte derives it from the
    // copy, so the copy must be made before abcd changes.
    e1 = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);

    e1 = _mm_sha1nexte_epu32(e1, m1);
    e0 = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e1, 0);
    m0 = _mm_sha1msg1_epu32(m0, m1);

    e0 = _mm_sha1nexte_epu32(e0, m2);
    e1 = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);
    m1 = _mm_sha1msg1_epu32(m1, m2);
    m0 = _mm_xor_si128(m0, m2);

    // Each group swaps e0 with e1 and moves the message window on by one vector, so the groups
    // cannot be reordered. The last argument selects the round function and constant, and changes
    // every 20 rounds.
    NELVO_SHA1_GROUP(e1, e0, m3, m0, m1, m2, 0)  // 12-15
    NELVO_SHA1_GROUP(e0, e1, m0, m1, m2, m3, 0)  // 16-19
    NELVO_SHA1_GROUP(e1, e0, m1, m2, m3, m0, 1)  // 20-23
    NELVO_SHA1_GROUP(e0, e1, m2, m3, m0, m1, 1)
    NELVO_SHA1_GROUP(e1, e0, m3, m0, m1, m2, 1)
    NELVO_SHA1_GROUP(e0, e1, m0, m1, m2, m3, 1)
    NELVO_SHA1_GROUP(e1, e0, m1, m2, m3, m0, 1)  // 36-39
    NELVO_SHA1_GROUP(e0, e1, m2, m3, m0, m1, 2)  // 40-43
    NELVO_SHA1_GROUP(e1, e0, m3, m0, m1, m2, 2)
    NELVO_SHA1_GROUP(e0, e1, m0, m1, m2, m3, 2)
    NELVO_SHA1_GROUP(e1, e0, m1, m2, m3, m0, 2)
    NELVO_SHA1_GROUP(e0, e1, m2, m3, m0, m1, 2)  // 56-59
    NELVO_SHA1_GROUP(e1, e0, m3, m0, m1, m2, 3)  // 60-63
    NELVO_SHA1_GROUP(e0, e1, m0, m1, m2, m3, 3)
    NELVO_SHA1_GROUP(e1, e0, m1, m2, m3, m0, 3)
    NELVO_SHA1_GROUP(e0, e1, m2, m3, m0, m1, 3)
    NELVO_SHA1_GROUP(e1, e0, m3, m0, m1, m2, 3)  // 76-79

    e0 = _mm_sha1nexte_epu32(e0, e0_save);
    // Adds the value the block started from, as the line above does for E, where sha1nexte also
    // supplies the pending rotation by 30.
    abcd = _mm_add_epi32(abcd, abcd_save);
    data += 64;
  }
  abcd = _mm_shuffle_epi32(abcd, 0x1B);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h), abcd);
  h[4] = static_cast<std::uint32_t>(_mm_extract_epi32(e0, 3));
}
#undef NELVO_SHA1_GROUP
#endif

}  // namespace

void compress_with_constants(std::uint32_t h[5], const unsigned char* blocks, std::size_t count,
                             const std::uint32_t k[4]) {
  std::uint32_t w[16];
  for (; count; --count, blocks += 64) {
    for (int t = 0; t < 16; ++t) w[t] = core::load_be<std::uint32_t>(blocks + 4 * t);
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int t = 0; t < 80; ++t) {
      std::uint32_t wt;
      if (t < 16) {
        wt = w[t];
      } else {
        // Modulo 16, t + 13, t + 8 and t + 2 mean 3, 8 and 14 words back. At t = 16 this combines
        // words 13, 8, 2 and 0, and the result replaces word 0, the oldest, so 16 words of storage
        // are enough.
        wt = rol(w[(t + 13) & 15] ^ w[(t + 8) & 15] ^ w[(t + 2) & 15] ^ w[t & 15], 1);
        w[t & 15] = wt;
      }
      std::uint32_t f;
      if (t < 20) f = (b & c) | (~b & d);
      else if (t < 40) f = b ^ c ^ d;
      else if (t < 60) f = (b & c) | (b & d) | (c & d);
      else f = b ^ c ^ d;
      // t / 20 steps through the constants: k[0] for rounds 0-19, up to k[3] for 60-79.
      const std::uint32_t temp = rol(a, 5) + f + e + wt + k[t / 20];
      e = d;
      d = c;
      c = rol(b, 30);
      b = a;
      a = temp;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
  }
}

// On false h is untouched, so the caller can run the portable route on the same input.
bool compress_accelerated(std::uint32_t h[5], const unsigned char* blocks, std::size_t count) {
#ifdef NELVO_SHA1_X86
  if (cpu_has_sha()) {
    compress_shani(h, blocks, count);
    return true;
  }
#else
  (void)h;
  (void)blocks;
  (void)count;
#endif
  return false;
}

void compress_standard(std::uint32_t h[5], const unsigned char* blocks, std::size_t count) {
  if (count == 0) return;
  if (!compress_accelerated(h, blocks, count)) {
    compress_with_constants(h, blocks, count, kFipsRoundConstants);
  }
}

}  // namespace nelvo::crypto::sha1_detail
