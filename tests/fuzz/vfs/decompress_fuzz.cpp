// Fuzz target: DecompressBuffer over hostile bytes. The input is the
// algorithm (first byte, mod 4), the expected size (next three bytes,
// little-endian) and the compressed data. Every call answers true with at
// most the limit's bytes, or false with no buffer; never a crash, a read
// past the input or an output past the limit.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vfs/compression.h"

int fuzz_decompress(const std::uint8_t* data, std::size_t size) {
  using namespace nelvo::vfs;
  if (size < 4 || size > 1 << 20) return 0;
  constexpr std::int32_t kLimit = 1 << 18;
  const auto algorithm = static_cast<TVFSCompressionAlgorithm>(data[0] % 4);
  std::int32_t expected = data[1] | data[2] << 8 | data[3] << 16;
  CompressionBuffer out;
  std::int32_t out_size = expected;
  const bool ok = DecompressBuffer(algorithm, data + 4, static_cast<std::int32_t>(size - 4), out, out_size, kLimit);
  if (ok != (out != nullptr)) __builtin_trap();
  if (ok && (out_size <= 0 || out_size > kLimit)) __builtin_trap();
  if (ok) {
    // Every byte handed back is initialised and readable.
    volatile std::uint32_t crc = CRC32(0, out.get(), static_cast<std::uint32_t>(out_size));
    (void)crc;
  }
  return 0;
}

#ifndef NELVO_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz_decompress(data, size);
}
#endif
