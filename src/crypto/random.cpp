/*
 * Maps OpenSSL random words onto a range, redrawing those that would favour low results.
 */
#include "crypto/random.h"

#include <openssl/rand.h>

#include <cstdint>

namespace nelvo::crypto {

std::optional<int> random_between(int lo, int hi) {
  const std::uint32_t span = static_cast<std::uint32_t>(hi - lo) + 1;
  // For 0..254 the span is 255, which divides UINT32_MAX, so only UINT32_MAX itself is redrawn.
  const std::uint32_t limit = UINT32_MAX - UINT32_MAX % span;  // no modulo bias
  for (;;) {
    std::uint32_t v = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) return std::nullopt;
    if (v < limit) return lo + static_cast<int>(v % span);
  }
}

}  // namespace nelvo::crypto
