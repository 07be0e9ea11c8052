// Stand-in until the variant G coder lands: every call fails the way a
// coder without memory would, so callers see a clean compression error.
#include "vfs/ppm.h"

#include <cstdlib>
#include <stdexcept>

namespace nelvo::vfs {

void PPMBufferFree::operator()(std::uint8_t* p) const noexcept { std::free(p); }

std::int32_t PPMCompress(const std::uint8_t*, std::int32_t, std::uint8_t*, std::int32_t, int, int) {
  return 0;
}

std::int32_t PPMDecompress(const std::uint8_t*, std::int32_t, std::uint8_t*, std::int32_t) { return 0; }

void PPMCompressBuffer(const std::uint8_t*, std::int32_t, PPMBuffer& OutBuf, std::uint8_t,
                       std::int32_t& OutSize) {
  OutBuf.reset();
  OutSize = 0;
  throw std::runtime_error("PPM Compression error");
}

void PPMDecompressBuffer(const std::uint8_t*, std::int32_t, PPMBuffer& OutBuf, std::int32_t& OutSize) {
  OutBuf.reset();
  if (OutSize <= 0) throw std::runtime_error("PPM DecpmpressBuf: OutSize must be set");
  OutSize = 0;
  throw std::runtime_error("PPM Decompression error");
}

}  // namespace nelvo::vfs
