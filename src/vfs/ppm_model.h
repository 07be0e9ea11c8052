// The PPM coder behind PPMCompress and PPMDecompress: the range coder and
// the variant G model over one buffer, with a model object per call (the
// bytes do not depend on which thread or call codes them, so calls need no
// shared lock).
//
// The stream after the four header bytes:
//   - the range-coded symbols of the input, each coded in the longest
//     context that knows it, after escapes from the longer ones;
//   - the end of data: escapes down through every context, order 0 included;
//   - the coder's four flush bytes.
// The uncompressed size is not in the stream.
#pragma once

#include <cstdint>

namespace nelvo::vfs::ppm {

inline constexpr int kMaxModelOrder = 16;
inline constexpr int kMaxModelMemoryMiB = 256;

// What a call saw, for tests and benchmarks.
struct CoderCounters {
  std::uint32_t restarts = 0;  // times the model memory ran out and the model began again
};

// Whether models made from now on may scan their states with the wide
// vector instructions, where the processor has them (it does by default);
// the bytes are the same either way, which the tests check by running
// both. Returns whether this processor has them.
bool AllowWideScans(bool allow);

// The coded data (no header) of in_size bytes into out, at most out_capacity
// bytes; the length, or -1 when the output does not fit, the memory cannot
// be had or the arguments are out of range.
std::int64_t EncodeData(const std::uint8_t* in, std::uint32_t in_size, std::uint8_t* out,
                        std::uint32_t out_capacity, int order, int memory_mib, CoderCounters* counters);

// Decodes coded data (no header) into out; the decoded length, or -1 when
// the data asks for more than out_capacity bytes, the memory cannot be had
// or the data is not a stream of this coder. Bytes past in_size read as all
// ones.
std::int64_t DecodeData(const std::uint8_t* in, std::uint32_t in_size, std::uint8_t* out,
                        std::uint32_t out_capacity, int order, int memory_mib, CoderCounters* counters);

}  // namespace nelvo::vfs::ppm
