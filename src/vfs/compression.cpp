#include "vfs/compression.h"

#include <bzlib.h>
#include <sys/mman.h>
#include <unistd.h>
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <stdexcept>
#include <string>

namespace nelvo::vfs {

namespace {

constexpr std::int64_t kMaxBufferSize = 0x7FFFFFFF;

// The back ends' failures. They never leave this unit: CompressBuffer and
// DecompressBuffer turn each into a false result.
struct EZlibError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct ECompressionError : EZlibError {
  using EZlibError::EZlibError;
};
struct EDecompressionError : EZlibError {
  using EZlibError::EZlibError;
};
struct EBZip2Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct EBZCompressionError : EBZip2Error {
  using EBZip2Error::EBZip2Error;
};
struct EBZDecompressionError : EBZip2Error {
  using EBZip2Error::EBZip2Error;
};

// Per thread: a process-wide text written by failing threads at once would
// be a data race.
thread_local std::string t_zlib_last_error;
thread_local std::string t_last_error;

// Grows (or first allocates) a general-heap buffer, keeping its content; a
// large one asks for huge pages.
void ResizeBuffer(CompressionBuffer& buffer, std::int64_t size) {
  if (size <= 0 || size > kMaxBufferSize) throw std::length_error("buffer size out of range");
  void* p = std::realloc(buffer.get(), static_cast<std::size_t>(size));
  if (!p) throw std::bad_alloc();
  buffer.release();
  buffer.reset(static_cast<std::uint8_t*>(p));
  AdviseHugePages(p, size);
}

// Makes (kept 0) or grows a decoder's output buffer that is full up to
// `kept` bytes. A large one is a new block on a huge-page boundary that the
// content is copied to: a block of the general heap starts just past a page
// boundary, so huge pages back only its interior (and a grown mapping
// keeps the old one's alignment), and an output written through small
// pages cost several times the decoding. Shrinking such a block to the
// decoded size later (ResizeBuffer) remaps it in place: nothing is copied.
void GrowOutput(CompressionBuffer& buffer, std::int64_t size, std::int64_t kept) {
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  if (size < kHugePageFrom) return ResizeBuffer(buffer, size);
  if (size > kMaxBufferSize) throw std::length_error("buffer size out of range");
  const std::size_t whole = (static_cast<std::size_t>(size) + kHuge - 1) & ~(kHuge - 1);
  void* p = std::aligned_alloc(kHuge, whole);
  if (!p) throw std::bad_alloc();
  (void)::madvise(p, whole, MADV_HUGEPAGE);
  if (kept > 0) std::memcpy(p, buffer.get(), static_cast<std::size_t>(kept));
  buffer.reset(static_cast<std::uint8_t*>(p));
}

int ZlibCompressCheck(int code) {
  if (code < 0) throw ECompressionError("error " + std::to_string(code));
  return code;
}

// Frees a zlib stream on every way out of the calls below.
// A zlib stream (not yet initialised) over the input, writing into `out`
// made `capacity` bytes long.
z_stream zlib_stream(const std::uint8_t* in, std::int32_t in_size, CompressionBuffer& out, std::int64_t capacity) {
  ResizeBuffer(out, capacity);
  z_stream s{};
  s.next_in = const_cast<Bytef*>(in);
  s.avail_in = static_cast<uInt>(in_size);
  s.next_out = out.get();
  s.avail_out = static_cast<uInt>(capacity);
  return s;
}

struct DeflateGuard {
  z_stream& s;
  ~DeflateGuard() { deflateEnd(&s); }
};

void ZlibCompressBuffer(const std::uint8_t* in, std::int32_t in_size, std::int32_t level, CompressionBuffer& out,
                        std::int32_t& out_size) {
  // One pass normally suffices: the input plus a tenth plus 12, rounded up to 256.
  std::int64_t capacity = (static_cast<std::int64_t>(in_size) + in_size / 10 + 12 + 255) & ~std::int64_t{255};
  capacity = std::min(capacity, kMaxBufferSize);
  z_stream s = zlib_stream(in, in_size, out, capacity);
  ZlibCompressCheck(deflateInit(&s, level));
  {
    DeflateGuard guard{s};
    while (ZlibCompressCheck(deflate(&s, Z_FINISH)) != Z_STREAM_END) {
      capacity += 256;
      ResizeBuffer(out, capacity);
      s.next_out = out.get() + s.total_out;
      s.avail_out = static_cast<uInt>(capacity - static_cast<std::int64_t>(s.total_out));
    }
  }
  const auto total = static_cast<std::int64_t>(s.total_out);
  if (total > 0) ResizeBuffer(out, total);
  out_size = static_cast<std::int32_t>(total);
}

struct InflateGuard {
  z_stream& s;
  ~InflateGuard() { inflateEnd(&s); }
};

// The decoders' output buffers. An expected size comes from a header that
// may be damaged, so it is a hint, never a reservation: the first piece is
// at most the larger of 64 KiB and four times the input (bytes really
// held), and a buffer grows only when the stream has filled it, at most
// fourfold a step (to the expected size first, so a true one ends in a
// buffer of exactly its size). A false claim costs at most a few times the
// input or the output really there.
constexpr std::int64_t kFirstOutput = 64 * 1024;

std::int64_t first_capacity(std::int64_t expected, std::int64_t step, std::int32_t in_size, std::int64_t max_size) {
  return std::min({expected > 0 ? expected : step, std::max(kFirstOutput, std::int64_t{4} * in_size), max_size});
}

std::int64_t next_capacity(std::int64_t capacity, std::int64_t expected, std::int64_t max_size) {
  std::int64_t next = std::max(capacity * 4, kFirstOutput);
  if (expected > capacity) next = std::min(next, expected);
  return std::min(next, max_size);
}

void ZlibDecompressBuffer(const std::uint8_t* in, std::int32_t in_size, std::int32_t expected,
                          std::int32_t max_size, CompressionBuffer& out, std::int32_t& out_size) {
  const std::int64_t step = (static_cast<std::int64_t>(in_size) + 255) & ~std::int64_t{255};
  std::int64_t capacity = first_capacity(expected, step, in_size, max_size);
  z_stream s = zlib_stream(in, in_size, out, capacity);
  const int rc = inflateInit(&s);
  if (rc != Z_OK) {
    t_zlib_last_error = "InflateInit_ error: " + std::to_string(rc);
    throw EDecompressionError(t_zlib_last_error);
  }
  InflateGuard guard{s};
  for (;;) {
    const int r = inflate(&s, Z_NO_FLUSH);
    if (r == Z_STREAM_END) break;
    if (r != Z_OK) throw EDecompressionError("error " + std::to_string(r));
    if (s.avail_out > 0) continue;  // the input is not used up yet
    const auto written = static_cast<std::int64_t>(s.total_out);
    // More output than the caller allows fails here, before it is made.
    if (written >= max_size) throw EDecompressionError("output beyond its limit");
    capacity = next_capacity(capacity, expected, max_size);
    GrowOutput(out, capacity, written);
    s.next_out = out.get() + written;
    s.avail_out = static_cast<uInt>(capacity - written);
  }
  const auto total = static_cast<std::int64_t>(s.total_out);
  if (total > 0 && total < capacity) ResizeBuffer(out, total);
  out_size = static_cast<std::int32_t>(total);
}

void BZip2CompressBuffer(const std::uint8_t* in, std::int32_t in_size, int block_size, CompressionBuffer& out,
                         std::int32_t& out_size) {
  // bzip2's documented bound: 1% more than the input plus 600 bytes
  // (nearbyint rounds half to even).
  const auto capacity = std::min<std::int64_t>(
      static_cast<std::int64_t>(std::nearbyint(static_cast<double>(in_size) * 1.01)) + 600, kMaxBufferSize);
  ResizeBuffer(out, capacity);
  auto length = static_cast<unsigned int>(capacity);
  const int rc = BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.get()), &length,
                                          const_cast<char*>(reinterpret_cast<const char*>(in)),
                                          static_cast<unsigned int>(in_size), block_size, 0, 0);
  if (rc < 0) throw EBZCompressionError("error " + std::to_string(rc));
  out_size = static_cast<std::int32_t>(length);
}

struct BZDecompressGuard {
  bz_stream& s;
  ~BZDecompressGuard() { BZ2_bzDecompressEnd(&s); }
};

// The streaming decoder, so a buffer that fills grows and decoding goes on
// where it stopped. Ends as the library's one-shot call does: at the end of
// the first stream, and an input used up before it is an error.
void BZip2DecompressBuffer(const std::uint8_t* in, std::int32_t in_size, std::int32_t expected,
                           std::int32_t max_size, CompressionBuffer& out, std::int32_t& out_size) {
  const std::int64_t step = (static_cast<std::int64_t>(in_size) * 10 + 65535) & ~std::int64_t{65535};
  std::int64_t capacity = first_capacity(expected, step, in_size, max_size);
  GrowOutput(out, capacity, 0);
  bz_stream s{};
  const int rc = BZ2_bzDecompressInit(&s, 0, 0);
  if (rc != BZ_OK) throw EBZDecompressionError("error " + std::to_string(rc));
  BZDecompressGuard guard{s};
  s.next_in = const_cast<char*>(reinterpret_cast<const char*>(in));
  s.avail_in = static_cast<unsigned int>(in_size);
  s.next_out = reinterpret_cast<char*>(out.get());
  s.avail_out = static_cast<unsigned int>(capacity);
  for (;;) {
    const int r = BZ2_bzDecompress(&s);
    if (r == BZ_STREAM_END) break;
    if (r != BZ_OK) throw EBZDecompressionError("error " + std::to_string(r));
    if (s.avail_out > 0) throw EBZDecompressionError("error " + std::to_string(BZ_UNEXPECTED_EOF));
    const std::int64_t written = capacity;
    if (written >= max_size) throw EBZDecompressionError("output beyond its limit");
    capacity = next_capacity(capacity, expected, max_size);
    GrowOutput(out, capacity, written);
    s.next_out = reinterpret_cast<char*>(out.get()) + written;
    s.avail_out = static_cast<unsigned int>(capacity - written);
  }
  const std::int64_t total = (static_cast<std::int64_t>(s.total_out_hi32) << 32) | s.total_out_lo32;
  if (total > 0 && total < capacity) ResizeBuffer(out, total);
  out_size = static_cast<std::int32_t>(total);
}

// Runs one codec of CompressBuffer or DecompressBuffer. `codec` returns false
// for an algorithm it does not know. A throw or an empty result leaves the
// buffer empty and the size 0; a zlib throw also keeps zlib's message for
// GetLastCompressionError.
template <class Codec>
bool run_codec(TVFSCompressionAlgorithm algorithm, CompressionBuffer& out, std::int32_t& out_size, Codec&& codec) {
  try {
    if (!codec()) return false;
  } catch (...) {
    if (algorithm == kCompressionZlib) t_last_error = t_zlib_last_error;
    out.reset();
    out_size = 0;
    return false;
  }
  if (out_size <= 0) {
    out.reset();
    out_size = 0;
    return false;
  }
  return true;
}

}  // namespace

bool CompressBuffer(TVFSCompressionAlgorithm Algorithm, std::int32_t Level, const void* InBuf, std::int32_t InSize,
                    CompressionBuffer& OutBuf, std::int32_t& OutSize) {
  OutSize = 0;
  OutBuf.reset();
  if (Algorithm == kCompressionNone || InSize <= 0 || !InBuf) return false;
  const auto* in = static_cast<const std::uint8_t*>(InBuf);
  return run_codec(Algorithm, OutBuf, OutSize, [&] {
    switch (Algorithm) {
      case kCompressionZlib:
        ZlibCompressBuffer(in, InSize, Level, OutBuf, OutSize);
        return true;
      case kCompressionBZip:
        BZip2CompressBuffer(in, InSize, Level & 255, OutBuf, OutSize);
        return true;
      case kCompressionPPM:
        PPMCompressBuffer(in, InSize, OutBuf, static_cast<std::uint8_t>(Level & 255), OutSize);
        return true;
      default:
        return false;
    }
  });
}

bool DecompressBuffer(TVFSCompressionAlgorithm Algorithm, const void* InBuf, std::int32_t InSize,
                      CompressionBuffer& OutBuf, std::int32_t& OutSize, std::int32_t MaxSize) {
  const std::int32_t expected = OutSize;
  OutSize = 0;
  OutBuf.reset();
  if (Algorithm == kCompressionNone || InSize <= 0 || !InBuf || MaxSize <= 0) return false;
  const auto* in = static_cast<const std::uint8_t*>(InBuf);
  return run_codec(Algorithm, OutBuf, OutSize, [&] {
    switch (Algorithm) {
      case kCompressionZlib:
        ZlibDecompressBuffer(in, InSize, expected, MaxSize, OutBuf, OutSize);
        return true;
      case kCompressionBZip:
        BZip2DecompressBuffer(in, InSize, expected, MaxSize, OutBuf, OutSize);
        return true;
      case kCompressionPPM:
        // The PPM decoder allocates the expected size whole.
        if (expected > MaxSize) throw std::length_error("expected size beyond the limit");
        OutSize = expected;
        PPMDecompressBuffer(in, InSize, OutBuf, OutSize);
        return true;
      default:
        return false;
    }
  });
}

namespace {

#if defined(__x86_64__) && defined(__GNUC__)
// The same CRC (reflected 0xEDB88320, bare register) by carry-less
// multiplication: four 128-bit lanes folded 64 bytes at a time, then into
// one lane, to 64 bits and by Barrett reduction to 32 (the folding method
// of Gopal et al., "Fast CRC Computation for Generic Polynomials Using
// PCLMULQDQ", with the constants for this polynomial). A commit checksums
// every page it journals; the table walk costs several times more.
// acc * x^128 (by k's two halves) plus next: one lane folded onto the next.
__attribute__((target("pclmul,sse4.1"))) inline __m128i crc32_fold(__m128i acc, __m128i next, __m128i k) {
  const __m128i lo = _mm_clmulepi64_si128(acc, k, 0x00);
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(acc, k, 0x11), next), lo);
}

// x^(4*128+32) and x^(4*128-32) mod P, reflected and shifted: a lane
// folded onto the one 64 bytes on.
alignas(16) constexpr std::uint64_t kCrcFold512[] = {0x0154442bd4, 0x01c6e41596};

// The fold two lanes to a register, by the 256-bit carry-less multiply (a
// lambda would not take the target attribute).
__attribute__((target("avx2"))) inline __m256i crc32_load_wide(const unsigned char* at) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}
__attribute__((target("vpclmulqdq,avx2"))) inline __m256i crc32_fold_two(__m256i acc, __m256i next, __m256i k) {
  const __m256i lo = _mm256_clmulepi64_epi128(acc, k, 0x00);
  return _mm256_xor_si256(_mm256_xor_si256(_mm256_clmulepi64_epi128(acc, k, 0x11), next), lo);
}

// Eight lanes, 128 bytes a step (x^(8*128+32) and x^(8*128-32) mod P), then
// the first four folded onto the last four: twice the bytes of each multiply
// of the four-lane loop, and twice the multiplies in flight. At least 256
// bytes, a multiple of 16; `x` gets the four lanes of the last 64 bytes
// read, `p` and `n` move past them.
__attribute__((target("vpclmulqdq,avx2"))) void crc32_fold_wide(std::uint32_t crc, const unsigned char*& p,
                                                                 std::size_t& n, __m128i (&x)[4]) {
  alignas(16) static const std::uint64_t k1024[] = {0x01e88ef372, 0x014a7fe880};
  __m256i y0 = crc32_load_wide(p), y1 = crc32_load_wide(p + 32);
  __m256i y2 = crc32_load_wide(p + 64), y3 = crc32_load_wide(p + 96);
  y0 = _mm256_xor_si256(y0, _mm256_zextsi128_si256(_mm_cvtsi32_si128(static_cast<int>(crc))));
  __m256i k = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(k1024)));
  p += 128;
  n -= 128;
  while (n >= 128) {
    y0 = crc32_fold_two(y0, crc32_load_wide(p), k);
    y1 = crc32_fold_two(y1, crc32_load_wide(p + 32), k);
    y2 = crc32_fold_two(y2, crc32_load_wide(p + 64), k);
    y3 = crc32_fold_two(y3, crc32_load_wide(p + 96), k);
    p += 128;
    n -= 128;
  }
  k = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(kCrcFold512)));
  y2 = crc32_fold_two(y0, y2, k);
  y3 = crc32_fold_two(y1, y3, k);
  x[0] = _mm256_castsi256_si128(y2);
  x[1] = _mm256_extracti128_si256(y2, 1);
  x[2] = _mm256_castsi256_si128(y3);
  x[3] = _mm256_extracti128_si256(y3, 1);
}

bool crc32_can_fold_wide() {
  static const bool can = __builtin_cpu_supports("vpclmulqdq") && __builtin_cpu_supports("avx2");
  return can;
}

// Length: a multiple of 16, at least 64.
__attribute__((target("pclmul,sse4.1"))) std::uint32_t crc32_folded(std::uint32_t crc, const unsigned char* p,
                                                                    std::size_t n) {
  alignas(16) static const std::uint64_t k3k4[] = {0x01751997d0, 0x00ccaa009e};
  alignas(16) static const std::uint64_t k5k0[] = {0x0163cd6124, 0x0000000000};
  alignas(16) static const std::uint64_t poly[] = {0x01db710641, 0x01f7011641};
  const auto load = [](const unsigned char* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); };
  // (SSE2 loads only: lambdas do not take the target attribute.)
  __m128i x[4];
  if (n >= 256 && crc32_can_fold_wide()) {
    crc32_fold_wide(crc, p, n, x);
  } else {
    x[0] = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
    x[1] = load(p + 16);
    x[2] = load(p + 32);
    x[3] = load(p + 48);
    p += 64;
    n -= 64;
  }
  __m128i x1 = x[0], x2 = x[1], x3 = x[2], x4 = x[3];
  __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(kCrcFold512));
  while (n >= 64) {
    x1 = crc32_fold(x1, load(p), k);
    x2 = crc32_fold(x2, load(p + 16), k);
    x3 = crc32_fold(x3, load(p + 32), k);
    x4 = crc32_fold(x4, load(p + 48), k);
    p += 64;
    n -= 64;
  }
  k = _mm_load_si128(reinterpret_cast<const __m128i*>(k3k4));
  x1 = crc32_fold(x1, x2, k);
  x1 = crc32_fold(x1, x3, k);
  x1 = crc32_fold(x1, x4, k);
  while (n >= 16) {
    x1 = crc32_fold(x1, load(p), k);
    p += 16;
    n -= 16;
  }
  // 128 bits to 64.
  __m128i x0 = _mm_clmulepi64_si128(x1, k, 0x10);
  const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x0);
  k = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(k5k0));
  x0 = _mm_srli_si128(x1, 4);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k, 0x00), x0);
  // Barrett reduction to 32 bits.
  k = _mm_load_si128(reinterpret_cast<const __m128i*>(poly));
  x0 = _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k, 0x10), low32);
  x0 = _mm_clmulepi64_si128(x0, k, 0x00);
  return static_cast<std::uint32_t>(_mm_extract_epi32(_mm_xor_si128(x1, x0), 1));
}

bool crc32_can_fold() {
  static const bool can = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return can;
}
#endif

}  // namespace

std::uint32_t CRC32(std::uint32_t Start, const void* Data, std::uint32_t Length) {
  // zlib complements the register before and after; undoing both gives the
  // bare table walk. (zlib answers 0 for a null buffer, hence the guard.)
  if (Length == 0 || !Data) return Start;
  const auto* p = static_cast<const Bytef*>(Data);
#if defined(__x86_64__) && defined(__GNUC__)
  if (Length >= 64 && crc32_can_fold()) {
    const std::uint32_t whole = Length & ~15u;
    Start = crc32_folded(Start, p, whole);
    p += whole;
    Length -= whole;
    if (Length == 0) return Start;
  }
#endif
  return ~static_cast<std::uint32_t>(crc32_z(~Start, p, Length));
}

TVFSCompressionAlgorithm CompressionAlgorithmFromName(std::string_view Name) {
  static constexpr std::string_view kNames[] = {"NONE", "ZLIB", "BZIP", "PPM"};
  std::string upper(Name);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (std::size_t i = 0; i < std::size(kNames); ++i)
    if (upper == kNames[i]) return static_cast<TVFSCompressionAlgorithm>(i);
  return kCompressionNone;
}

std::string GetLastCompressionError() { return t_last_error; }

}  // namespace nelvo::vfs
