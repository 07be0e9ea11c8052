// The buffer calls around the variant G coder: the level table, the header
// word and the output buffers.
//
// Header word (little-endian, in front of the coded data):
//   bits 0..3    model order - 1
//   bits 4..11   model memory in MiB - 1
//   bits 12..15  variant letter - 'A' (6: 'G')
//   bits 16..31  zero
//
// Every call builds its own model in its own memory, so calls from several
// threads run side by side and give the same bytes as one after another.
#include "vfs/ppm.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "core/bytes.h"
#include "vfs/ppm_model.h"

namespace nelvo::vfs {
namespace {

constexpr std::uint8_t kLevelOrder[9] = {2, 3, 4, 5, 7, 8, 10, 13, 16};
constexpr std::uint8_t kLevelMemoryMiB[9] = {2, 3, 7, 16, 22, 25, 40, 100, 100};
constexpr std::uint32_t kVariant = 'G' - 'A';
constexpr std::int32_t kHeaderSize = 4;

// A zero-filled output block (huge pages asked for a large one).
std::uint8_t* NewOutput(std::size_t size) {
  auto* p = static_cast<std::uint8_t*>(std::calloc(size, 1));
  if (p) AdviseHugePages(p, static_cast<std::int64_t>(size));
  return p;
}

}  // namespace

void PPMBufferFree::operator()(std::uint8_t* p) const noexcept { std::free(p); }

void AdviseHugePages(void* block, std::int64_t size) {
  if (size < kHugePageFrom) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto from = (reinterpret_cast<std::uintptr_t>(block) + page - 1) & ~(page - 1);
  const auto to = (reinterpret_cast<std::uintptr_t>(block) + static_cast<std::uintptr_t>(size)) & ~(page - 1);
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

std::int32_t PPMCompress(const std::uint8_t* InBuf, std::int32_t InSize, std::uint8_t* OutBuf,
                         std::int32_t OutCapacity, int Order, int MemoryMiB) {
  if (InSize < 0 || (InSize > 0 && !InBuf) || !OutBuf || OutCapacity < kHeaderSize) return 0;
  if (Order < 1 || Order > ppm::kMaxModelOrder || MemoryMiB < 1 || MemoryMiB > ppm::kMaxModelMemoryMiB) return 0;
  const std::uint32_t header = static_cast<std::uint32_t>(Order - 1) |
                               (static_cast<std::uint32_t>(MemoryMiB - 1) << 4) | (kVariant << 12);
  core::store_le<std::uint32_t>(OutBuf, header);
  const std::int64_t coded =
      ppm::EncodeData(InBuf, static_cast<std::uint32_t>(InSize), OutBuf + kHeaderSize,
                      static_cast<std::uint32_t>(OutCapacity - kHeaderSize), Order, MemoryMiB, nullptr);
  if (coded < 0 || coded > std::numeric_limits<std::int32_t>::max() - kHeaderSize) return 0;
  return static_cast<std::int32_t>(coded + kHeaderSize);
}

std::int32_t PPMDecompress(const std::uint8_t* InBuf, std::int32_t InSize, std::uint8_t* OutBuf,
                           std::int32_t OutCapacity) {
  if (!InBuf || InSize < kHeaderSize || !OutBuf || OutCapacity <= 0) return 0;
  const std::uint32_t header = core::load_le<std::uint32_t>(InBuf);
  if ((header >> 12) != kVariant) return 0;
  const int order = static_cast<int>(header & 0xF) + 1;
  const int memory_mib = static_cast<int>((header >> 4) & 0xFF) + 1;
  const std::int64_t decoded =
      ppm::DecodeData(InBuf + kHeaderSize, static_cast<std::uint32_t>(InSize - kHeaderSize), OutBuf,
                      static_cast<std::uint32_t>(OutCapacity), order, memory_mib, nullptr);
  return decoded < 0 ? 0 : static_cast<std::int32_t>(decoded);
}

void PPMCompressBuffer(const std::uint8_t* InBuf, std::int32_t InSize, PPMBuffer& OutBuf, std::uint8_t Level,
                       std::int32_t& OutSize) {
  OutBuf.reset();
  OutSize = 0;
  if (InSize < 0) throw std::runtime_error("PPM Compression error");
  // InSize + InSize / 20 + 50, which no longer fits an int32 for inputs
  // near 2 GiB: the output can never be longer than an int32 counts.
  const std::int64_t wanted = static_cast<std::int64_t>(InSize) + InSize / 20 + 50;
  const std::int32_t capacity =
      static_cast<std::int32_t>(std::min<std::int64_t>(wanted, std::numeric_limits<std::int32_t>::max()));
  const int level = Level == 0 ? 1 : Level > 9 ? 9 : Level;
  PPMBuffer out(NewOutput(static_cast<std::size_t>(capacity)));
  if (!out) throw std::runtime_error("PPM Compression error");
  const std::int32_t length =
      PPMCompress(InBuf, InSize, out.get(), capacity, kLevelOrder[level - 1], kLevelMemoryMiB[level - 1]);
  if (length <= 0) throw std::runtime_error("PPM Compression error");
  if (auto* shrunk = static_cast<std::uint8_t*>(std::realloc(out.get(), static_cast<std::size_t>(length)))) {
    static_cast<void>(out.release());
    out.reset(shrunk);
  }
  OutBuf = std::move(out);
  OutSize = length;
}

void PPMDecompressBuffer(const std::uint8_t* InBuf, std::int32_t InSize, PPMBuffer& OutBuf, std::int32_t& OutSize) {
  OutBuf.reset();
  if (OutSize <= 0) throw std::runtime_error("PPM DecpmpressBuf: OutSize must be set");
  PPMBuffer out(NewOutput(static_cast<std::size_t>(OutSize)));
  if (!out) {
    OutSize = 0;
    throw std::runtime_error("PPM Decompression error");
  }
  const std::int32_t decoded = PPMDecompress(InBuf, InSize, out.get(), OutSize);
  OutSize = decoded;
  if (decoded <= 0) throw std::runtime_error("PPM Decompression error");
  OutBuf = std::move(out);
}

}  // namespace nelvo::vfs
