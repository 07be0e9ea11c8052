// Buffer compression: the dispatch over zlib, bzip2 and PPM, its failures
// (false, no buffer), the decoders' output limit, the engine CRC and the
// algorithm names.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vfs/compression.h"

namespace nelvo::vfs {
namespace {

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

std::string text_bytes(std::size_t n) {
  static const std::string words[] = {"profile ", "settings ", "peer ", "table ", "BLOB ", "index\n", "record "};
  std::mt19937 rng(7);
  std::string s;
  while (s.size() < n) s += words[rng() % std::size(words)];
  s.resize(n);
  return s;
}

// The rule written out bit by bit, as a reference we did not take from zlib.
std::uint32_t bitwise_crc(std::uint32_t crc, std::string_view data) {
  for (unsigned char b : data) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc;
}

std::uint32_t crc(std::uint32_t start, std::string_view data) {
  return CRC32(start, data.data(), static_cast<std::uint32_t>(data.size()));
}

struct Compressed {
  bool ok;
  std::string bytes;
  bool buffer_handed_back;
};

Compressed compress(TVFSCompressionAlgorithm alg, std::int32_t level, std::string_view in) {
  CompressionBuffer out;
  std::int32_t size = -1;
  const bool ok = CompressBuffer(alg, level, in.data(), static_cast<std::int32_t>(in.size()), out, size);
  return {ok, ok ? std::string(reinterpret_cast<char*>(out.get()), static_cast<std::size_t>(size)) : std::string(),
          out != nullptr};
}

Compressed decompress(TVFSCompressionAlgorithm alg, std::string_view in, std::int32_t expected,
                      std::int32_t max_size = 0x7FFFFFFF) {
  CompressionBuffer out;
  std::int32_t size = expected;
  const bool ok =
      DecompressBuffer(alg, in.data(), static_cast<std::int32_t>(in.size()), out, size, max_size);
  return {ok, ok ? std::string(reinterpret_cast<char*>(out.get()), static_cast<std::size_t>(size)) : std::string(),
          out != nullptr};
}

TEST(VfsCompression, EngineCrcIsTheBareTableWalk) {
  EXPECT_EQ(crc(0, "abc"), 0xCA6598D0u);
  EXPECT_EQ(crc(0, std::string(4096, '\0')), 0u);
  EXPECT_EQ(crc(0x12345678, ""), 0x12345678u);
  for (unsigned seed = 1; seed <= 20; ++seed) {
    const std::string data = random_bytes(1 + seed * 97, seed);
    const std::uint32_t start = seed == 1 ? 0 : static_cast<std::uint32_t>(seed * 0x9E3779B9u);
    EXPECT_EQ(crc(start, data), bitwise_crc(start, data)) << seed;
    // The relation to zlib's complemented CRC-32.
    EXPECT_EQ(crc(start, data),
              ~static_cast<std::uint32_t>(::crc32(~start, reinterpret_cast<const Bytef*>(data.data()),
                                                  static_cast<uInt>(data.size()))));
    // Continuing from a partial result is the same as one pass.
    EXPECT_EQ(crc(crc(start, std::string_view(data).substr(0, 50)), std::string_view(data).substr(50)),
              crc(start, data));
  }
}

// Long buffers take a folding path: every length around its block sizes
// (16, 64 and 128 bytes, the wide fold from 256 on), a journal record's 4100
// bytes, and starts at every alignment, against the bit-by-bit rule.
TEST(VfsCompression, EngineCrcOfLongBuffersAtEveryLengthAndAlignment) {
  const std::string pool = random_bytes(4200, 99);
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 420; ++n) lengths.push_back(n);
  for (std::size_t n : {1023u, 1024u, 4095u, 4096u, 4100u, 4111u}) lengths.push_back(n);
  for (std::size_t offset = 0; offset < 16; offset += offset < 4 ? 1 : 5)
    for (const std::size_t n : lengths) {
      const std::string_view data = std::string_view(pool).substr(offset, n);
      for (const std::uint32_t start : {0u, 0xFFFFFFFFu, 0x9E3779B9u})
        ASSERT_EQ(crc(start, data), bitwise_crc(start, data)) << "offset " << offset << " length " << n;
    }
}

TEST(VfsCompression, AlgorithmNames) {
  const std::pair<const char*, int> cases[] = {{"zlib", 1}, {"Ppm", 3}, {"BZIP2", 0}, {"", 0},   {"bzip", 2},
                                               {"NONE", 0}, {"ZLIB", 1}, {"ppm ", 0}, {"zLiB", 1}};
  for (const auto& [name, id] : cases) EXPECT_EQ(CompressionAlgorithmFromName(name), id) << name;
}

TEST(VfsCompression, RefusedAndFailingCallsHandBackNothing) {
  const std::string data = text_bytes(5000);
  const std::string zlib = compress(1, 6, data).bytes;
  ASSERT_FALSE(zlib.empty());
  struct Case {
    const char* what;
    Compressed result;
  };
  const Case cases[] = {
      {"algorithm 0 compress", compress(0, 6, data)},
      {"algorithm 0 decompress", decompress(0, zlib, 5000)},
      {"empty zlib", compress(1, 6, "")},
      {"empty bzip2", compress(2, 9, "")},
      {"empty ppm", compress(3, 6, "")},
      {"empty decompress", decompress(1, "", 10)},
      {"unknown algorithm", compress(4, 6, data)},
      {"unknown algorithm decompress", decompress(9, zlib, 5000)},
      {"bzip2 level low byte 0", compress(2, 0, data)},
      {"bzip2 level 10", compress(2, 10, data)},
      {"bzip2 level 0x100", compress(2, 0x100, data)},
      {"zlib level 10", compress(1, 10, data)},
      {"truncated zlib", decompress(1, zlib.substr(0, zlib.size() / 2), 5000)},
      {"truncated zlib, unknown size", decompress(1, zlib.substr(0, zlib.size() - 1), 0)},
      {"not zlib", decompress(1, data, 5000)},
      {"not bzip2", decompress(2, zlib, 5000)},
      {"zlib over its limit", decompress(1, zlib, 0, 4999)},
      {"zlib over its limit, size known", decompress(1, zlib, 5000, 4999)},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(c.result.ok) << c.what;
    EXPECT_FALSE(c.result.buffer_handed_back) << c.what;
  }
  const std::string bz = compress(2, 9, data).bytes;
  EXPECT_FALSE(decompress(2, bz, 0, 4999).ok);
  EXPECT_FALSE(decompress(2, bz.substr(0, bz.size() - 4), 5000).ok);
  // Exactly at the limit is fine.
  EXPECT_TRUE(decompress(1, zlib, 0, 5000).ok);
  EXPECT_TRUE(decompress(2, bz, 0, 5000).ok);
  // Only the low byte of a bzip2 level counts.
  EXPECT_TRUE(compress(2, 0x109, data).ok);
}

TEST(VfsCompression, RoundTripsAndGrowingOutput) {
  const std::string inputs[] = {"x", text_bytes(70000), random_bytes(30000, 3), std::string(50000, 'a')};
  for (const std::string& in : inputs) {
    // Every level on the text; the others at one level each (bzip2's larger
    // blocks only cost memory here).
    const bool levels = in.size() == 70000;
    for (auto [alg, level] : {std::pair{1, -1}, {1, 0}, {1, 9}, {2, 1}, {2, 9}}) {
      if (!levels && (level == 0 || level == 9)) continue;
      const Compressed c = compress(static_cast<TVFSCompressionAlgorithm>(alg), level, in);
      ASSERT_TRUE(c.ok) << alg << "/" << level << " size " << in.size();
      // The exact size, one that is too small and an unknown one all work.
      for (std::int32_t expected : {static_cast<std::int32_t>(in.size()), 1, 0}) {
        const Compressed d = decompress(static_cast<TVFSCompressionAlgorithm>(alg), c.bytes, expected);
        ASSERT_TRUE(d.ok) << alg << "/" << level << " expected " << expected;
        EXPECT_TRUE(d.bytes == in) << alg << "/" << level << " expected " << expected;
      }
    }
  }
  // zlib output is a plain RFC 1950 stream: zlib's own one-shot call reads it.
  const std::string text = text_bytes(10000);
  const std::string z = compress(1, 6, text).bytes;
  std::string back(text.size(), '\0');
  uLongf n = back.size();
  ASSERT_EQ(::uncompress(reinterpret_cast<Bytef*>(back.data()), &n, reinterpret_cast<const Bytef*>(z.data()), z.size()),
            Z_OK);
  EXPECT_EQ(back, text);
}

// Outputs of several MiB take the decoders' own blocks on huge-page
// boundaries: made at the expected size, grown when the claim was short,
// shrunk (in place) when it was long. Every way ends with the bytes and a
// block std::free takes back (the sanitizers check that).
TEST(VfsCompression, LargeOutputsThroughEveryBufferPath) {
  const std::string in = text_bytes(std::size_t{6} << 20) + random_bytes(std::size_t{1} << 20, 5);
  const auto size = static_cast<std::int32_t>(in.size());
  for (const int alg : {1, 2}) {
    const Compressed c = compress(static_cast<TVFSCompressionAlgorithm>(alg), 1, in);
    ASSERT_TRUE(c.ok) << alg;
    for (const std::int32_t expected : {size, size + (3 << 20), 5 << 20, 0}) {
      const Compressed d = decompress(static_cast<TVFSCompressionAlgorithm>(alg), c.bytes, expected);
      ASSERT_TRUE(d.ok) << alg << " expected " << expected;
      EXPECT_TRUE(d.bytes == in) << alg << " expected " << expected;
    }
  }
}

TEST(VfsCompression, LastErrorTextIsPerThreadAndUntouchedByDataErrors) {
  std::string seen = "unset";
  std::thread([&] {
    const std::string z = compress(1, 6, text_bytes(1000)).bytes;
    decompress(1, z.substr(0, 10), 1000);
    compress(1, 77, "abc");
    decompress(2, "garbage", 10);
    seen = GetLastCompressionError();
  }).join();
  // Only a decoder that cannot start writes a text; damaged data does not.
  EXPECT_EQ(seen, "");
}

// The PPM back end through the dispatch (always built in): it round-trips,
// and damaged data gives a clean false.
TEST(VfsCompression, PpmThroughTheDispatch) {
  const std::string in = text_bytes(20000);
  const Compressed c = compress(3, 6, in);
  ASSERT_TRUE(c.ok);
  EXPECT_TRUE(c.buffer_handed_back);
  EXPECT_FALSE(decompress(3, "\x11\x60\x00\x00garbage", 100).buffer_handed_back);
  const Compressed d = decompress(3, c.bytes, static_cast<std::int32_t>(in.size()));
  ASSERT_TRUE(d.ok);
  EXPECT_TRUE(d.bytes == in);
  // PPM needs the exact size: unknown fails cleanly, and so does one beyond
  // the caller's limit.
  EXPECT_FALSE(decompress(3, c.bytes, 0).buffer_handed_back);
  EXPECT_FALSE(decompress(3, c.bytes, static_cast<std::int32_t>(in.size()), 100).ok);
}

}  // namespace
}  // namespace nelvo::vfs
