// PPM compression (algorithm 3 of the buffer compression): the PPMd
// variant G coder applied to whole buffers, behind a four-byte header that
// names the model order, the model memory and the variant.
//
// Stored BLOB blocks and internal files compressed with it must decode, so
// the coded bytes are variant G exactly, including the point at which the
// model memory runs out and the model restarts.
#pragma once

#include <cstdint>
#include <memory>

namespace nelvo::vfs {

// A buffer handed out by the PPM calls; released with std::free.
struct PPMBufferFree {
  void operator()(std::uint8_t* p) const noexcept;
};
using PPMBuffer = std::unique_ptr<std::uint8_t[], PPMBufferFree>;

// From this size on the coders' output blocks ask for huge pages: a coder
// fills its block from end to end once, and first-touching it 4 KiB at a
// time costs a page fault each (tens of microseconds on a virtual machine).
inline constexpr std::int64_t kHugePageFrom = std::int64_t{4} << 20;
// Asks for huge pages over the whole pages inside a heap block of `size`
// bytes from kHugePageFrom on; nothing below. Only a hint: the block stays
// a plain heap block for std::free.
void AdviseHugePages(void* block, std::int64_t size);

// Compresses InSize bytes at Level (0 counts as 1, above 9 as 9). On success
// OutBuf holds OutSize bytes (header included). Throws std::runtime_error
// "PPM Compression error" on failure.
void PPMCompressBuffer(const std::uint8_t* InBuf, std::int32_t InSize, PPMBuffer& OutBuf,
                       std::uint8_t Level, std::int32_t& OutSize);

// OutSize holds the exact uncompressed size on entry and the decoded byte
// count on return; the output is not shrunk. Throws std::runtime_error
// "PPM DecpmpressBuf: OutSize must be set" or "PPM Decompression error".
void PPMDecompressBuffer(const std::uint8_t* InBuf, std::int32_t InSize, PPMBuffer& OutBuf,
                         std::int32_t& OutSize);

// The coder itself: the stream length (header included), or the decoded
// length; 0 on failure. Never writes more than OutCapacity bytes.
std::int32_t PPMCompress(const std::uint8_t* InBuf, std::int32_t InSize, std::uint8_t* OutBuf,
                         std::int32_t OutCapacity, int Order, int MemoryMiB);
std::int32_t PPMDecompress(const std::uint8_t* InBuf, std::int32_t InSize, std::uint8_t* OutBuf,
                           std::int32_t OutCapacity);

}  // namespace nelvo::vfs
