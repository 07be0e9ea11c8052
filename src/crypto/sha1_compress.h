// The SHA-1 compression function (FIPS 180-4, 6.1.2), shared by TSha1 and
// TSecHash2. Blocks are read as sixteen big-endian words; the chaining value
// is five words H0..H4.
//
// compress_with_constants runs the portable rounds with any four round
// constants (TSecHash2 passes its own). compress_standard uses the FIPS
// constants and takes the processor's SHA extensions when it has them; both
// routes give the same words for every input.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nelvo::crypto::sha1_detail {

inline constexpr std::uint32_t kFipsInit[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u,
                                               0xC3D2E1F0u};
inline constexpr std::uint32_t kFipsRoundConstants[4] = {0x5A827999u, 0x6ED9EBA1u, 0x8F1BBCDCu,
                                                         0xCA62C1D6u};

void compress_with_constants(std::uint32_t h[5], const unsigned char* blocks, std::size_t count,
                             const std::uint32_t k[4]);

void compress_standard(std::uint32_t h[5], const unsigned char* blocks, std::size_t count);

// The accelerated route alone; false when the processor lacks it (tests use
// this to check both routes against each other).
bool compress_accelerated(std::uint32_t h[5], const unsigned char* blocks, std::size_t count);

}  // namespace nelvo::crypto::sha1_detail
