// Fuzz target: PPM streams from hostile bytes. The first two bytes give the
// size the caller expects (1 to 65536), the rest is the stream with its
// header word. Decoding must give a clean error or at most that many bytes,
// never a crash, a read past the stream or a write past the output; what
// decodes must compress and decode back to the same bytes.
//
// The model memory named by the header is cut to at most 8 MiB, so that a
// run is not spent taking 256 MiB per input; the memory size only moves the
// point where the model restarts.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "vfs/ppm.h"

// The normal tests replay the corpus through this function (they define
// NELVO_FUZZ_REPLAY, so several targets can share one test binary).
int fuzz_ppm(const std::uint8_t* data, std::size_t size) {
  using namespace nelvo::vfs;
  if (size < 2 || size > (1u << 20)) return 0;
  const std::int32_t expected = 1 + (data[0] | (data[1] << 8));
  std::vector<std::uint8_t> stream(data + 2, data + size);
  if (stream.size() >= 2) {  // memory bits 7..11 cleared: at most 8 MiB
    stream[0] &= 0x7F;
    stream[1] &= 0xF0;
  }
  PPMBuffer out;
  std::int32_t out_size = expected;
  try {
    PPMDecompressBuffer(stream.data(), static_cast<std::int32_t>(stream.size()), out, out_size);
  } catch (const std::runtime_error&) {
    if (out) __builtin_trap();
    return 0;
  }
  if (!out || out_size <= 0 || out_size > expected) __builtin_trap();

  // What decoded codes again with the stream's own order and memory.
  const int order = (stream[0] & 0x0F) + 1;
  const int memory = ((stream[0] >> 4) | ((stream[1] & 0x0F) << 4)) + 1;
  std::vector<std::uint8_t> again(static_cast<std::size_t>(out_size) + out_size / 20 + 50);
  const std::int32_t n = PPMCompress(out.get(), out_size, again.data(), static_cast<std::int32_t>(again.size()),
                                     order, memory);
  if (n <= 0) return 0;  // possible: damaged streams may decode to bytes that do not fit the capacity
  std::vector<std::uint8_t> back(static_cast<std::size_t>(out_size));
  if (PPMDecompress(again.data(), n, back.data(), out_size) != out_size) __builtin_trap();
  if (std::memcmp(back.data(), out.get(), static_cast<std::size_t>(out_size)) != 0) __builtin_trap();
  return 0;
}

#ifndef NELVO_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return fuzz_ppm(data, size); }
#endif
