// PPM compression: the header the levels write, round trips at every level,
// a model that runs out of memory and restarts, damaged streams, threads,
// and frozen streams that pin the format.
//
// No other variant G coder is at hand to compare with, so the frozen
// vectors below are the guard against silent format changes: they were
// taken from this coder once its round trips held at every level.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vfs/ppm.h"
#include "vfs/ppm_model.h"

#define NELVO_FUZZ_REPLAY
#include "fuzz/vfs/ppm_fuzz.cpp"
#include "support/source_paths.h"

namespace nelvo::vfs {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Compress(const Bytes& in, std::uint8_t level) {
  PPMBuffer out;
  std::int32_t size = -1;
  PPMCompressBuffer(in.data(), static_cast<std::int32_t>(in.size()), out, level, size);
  EXPECT_GT(size, 0);
  EXPECT_LE(size, static_cast<std::int32_t>(in.size() + in.size() / 20 + 50));
  return Bytes(out.get(), out.get() + size);
}

// Decompresses expecting `expected` bytes; the error text when it throws.
std::string Decompress(const Bytes& stream, std::int32_t expected, Bytes& out) {
  PPMBuffer buf;
  std::int32_t size = expected;
  try {
    PPMDecompressBuffer(stream.data(), static_cast<std::int32_t>(stream.size()), buf, size);
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(buf, nullptr);
    return e.what();
  }
  EXPECT_GT(size, 0);
  EXPECT_LE(size, expected);
  out.assign(buf.get(), buf.get() + size);
  return {};
}

Bytes Text(std::size_t n, unsigned seed) {
  static const char* const words[] = {"the ", "engine ", "keeps ", "a ", "value ", "as ", "blocks, ", "each ",
                                      "compressed ", "apart; ", "PPM ", "predicts ", "bytes ", "from ", "context.\n"};
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) s += words[rng() % std::size(words)];
  s.resize(n);
  return Bytes(s.begin(), s.end());
}

Bytes Random(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng() >> 24);
  return b;
}

Bytes Binary(std::size_t n) {
  // Little-endian records: a counter, a flag word and a few constant bytes.
  Bytes b;
  for (std::uint32_t i = 0; b.size() < n; ++i) {
    for (int k = 0; k < 4; ++k) b.push_back(static_cast<std::uint8_t>(i >> (8 * k)));
    b.push_back(static_cast<std::uint8_t>(i % 3 == 0 ? 0xFF : 0x00));
    b.insert(b.end(), {0x00, 0x10, 0x7F, 0xC0});
  }
  b.resize(n);
  return b;
}

std::uint64_t Fnv1a(const Bytes& b) {
  std::uint64_t h = 1469598103934665603ull;
  for (std::uint8_t x : b) h = (h ^ x) * 1099511628211ull;
  return h;
}

std::string Hex(const Bytes& b) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (std::uint8_t x : b) {
    s += digits[x >> 4];
    s += digits[x & 15];
  }
  return s;
}

TEST(VfsPpm, LevelsWriteTheirHeaderWord) {
  struct Case {
    std::uint8_t level;
    std::uint8_t header[4];
  };
  const Case cases[] = {
      {0, {0x11, 0x60, 0x00, 0x00}},  {1, {0x11, 0x60, 0x00, 0x00}},   {2, {0x22, 0x60, 0x00, 0x00}},
      {6, {0x87, 0x61, 0x00, 0x00}},  {9, {0x3F, 0x66, 0x00, 0x00}},   {10, {0x3F, 0x66, 0x00, 0x00}},
      {128, {0x3F, 0x66, 0x00, 0x00}},
      // A level of -1 reaches the coder as its low byte.
      {static_cast<std::uint8_t>(-1), {0x3F, 0x66, 0x00, 0x00}},
  };
  const Bytes in = Text(100, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.level));
    const Bytes out = Compress(in, c.level);
    ASSERT_GE(out.size(), 4u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), Bytes(c.header, c.header + 4));
  }
}

TEST(VfsPpm, EveryLevelRoundTrips) {
  const std::vector<std::pair<const char*, Bytes>> inputs = {
      {"text", Text(6000, 2)},   {"binary", Binary(5000)},       {"random", Random(3000, 3)},
      {"one byte", Bytes{0x5A}}, {"repetitive", Bytes(20000, 'x')},
  };
  for (int level = 1; level <= 9; ++level) {
    for (const auto& [name, in] : inputs) {
      SCOPED_TRACE(std::string(name) + " at level " + std::to_string(level));
      const Bytes stream = Compress(in, static_cast<std::uint8_t>(level));
      if (in.size() == 1) {
        EXPECT_LE(stream.size(), 51u);
      }
      if (in.size() == 20000) {
        EXPECT_LT(stream.size(), 100u);
      }
      Bytes back;
      EXPECT_EQ(Decompress(stream, static_cast<std::int32_t>(in.size()), back), "");
      EXPECT_EQ(back, in);
    }
  }
}

TEST(VfsPpm, ModelMemoryRunsOutAndRestarts) {
  // Level 1 has 2 MiB of model memory; random bytes fill it well before
  // 160 KB, so the model restarts, and the decoder must restart at the very
  // same symbol.
  const Bytes in = Random(160000, 18);
  Bytes stream(in.size() + in.size() / 20 + 50);
  ppm::CoderCounters enc;
  const std::int64_t n = ppm::EncodeData(in.data(), static_cast<std::uint32_t>(in.size()), stream.data(),
                                         static_cast<std::uint32_t>(stream.size()), 2, 2, &enc);
  ASSERT_GT(n, 0);
  EXPECT_GE(enc.restarts, 1u);
  Bytes back(in.size());
  ppm::CoderCounters dec;
  EXPECT_EQ(ppm::DecodeData(stream.data(), static_cast<std::uint32_t>(n), back.data(),
                            static_cast<std::uint32_t>(back.size()), 2, 2, &dec),
            static_cast<std::int64_t>(in.size()));
  EXPECT_EQ(dec.restarts, enc.restarts);
  EXPECT_EQ(back, in);

  // The same through the buffer calls, and pinned: the restart point is
  // part of the format.
  const Bytes buffered = Compress(in, 1);
  EXPECT_EQ(Bytes(buffered.begin() + 4, buffered.end()), Bytes(stream.begin(), stream.begin() + n));
  EXPECT_EQ(buffered.size(), 163942u);
  EXPECT_EQ(Fnv1a(buffered), 0x25ebab12c8174328ull);
  EXPECT_EQ(Decompress(buffered, static_cast<std::int32_t>(in.size()), back), "");
  EXPECT_EQ(back, in);
}

TEST(VfsPpm, FrozenStreams) {
  auto bytes = [](const char* s) { return Bytes(s, s + std::strlen(s)); };
  Bytes pattern;
  for (int i = 0; i < 300; ++i) pattern.push_back(static_cast<std::uint8_t>(i * 7 ^ (i >> 2)));
  struct Case {
    Bytes in;
    std::uint8_t level;
    const char* stream;
  };
  const Case cases[] = {
      {bytes("abracadabra"), 1, "1160000061037C11F8ABC01F1A49CB00"},
      {bytes("The quick brown fox jumps over the lazy dog. The quick brown fox jumps over the lazy dog."), 6,
       "8761000054163B8B62321989257DA4F590FD0A2D836B0AE509F7762F01E9A44FE13BBB00A5054BDA35F7F212919DFB370000000D16"
       "E62800"},
      {bytes("A"), 1, "1160000041BD473700"},
      {Bytes{}, 5, "56610000FF00FF0000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stream);
    EXPECT_EQ(Hex(Compress(c.in, c.level)), c.stream);
  }
  const Bytes out = Compress(pattern, 9);
  EXPECT_EQ(out.size(), 336u);
  EXPECT_EQ(Fnv1a(out), 0x5b348bce4e49b862ull);
}

TEST(VfsPpm, HeaderMustNameVariantG) {
  const Bytes in = Text(500, 4);
  const Bytes good = Compress(in, 3);
  for (int bit : {12, 13, 14, 15, 16, 20, 24, 31}) {
    SCOPED_TRACE(bit);
    Bytes bad = good;
    bad[static_cast<std::size_t>(bit / 8)] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    Bytes back;
    EXPECT_EQ(Decompress(bad, static_cast<std::int32_t>(in.size()), back), "PPM Decompression error");
  }
  Bytes back;
  EXPECT_EQ(Decompress(Bytes(good.begin(), good.begin() + 3), 500, back), "PPM Decompression error");
}

TEST(VfsPpm, OutSizeMustBeSet) {
  const Bytes stream = Compress(Text(100, 5), 1);
  for (std::int32_t size : {0, -1}) {
    Bytes back;
    EXPECT_EQ(Decompress(stream, size, back), "PPM DecpmpressBuf: OutSize must be set");
  }
}

TEST(VfsPpm, OutputLimitsHold) {
  const Bytes in = Text(3000, 6);
  const Bytes stream = Compress(in, 4);
  Bytes back;
  // One byte short: the decoder stops rather than write past the output.
  EXPECT_EQ(Decompress(stream, static_cast<std::int32_t>(in.size() - 1), back), "PPM Decompression error");
  // Room to spare: the decoded length tells the caller.
  EXPECT_EQ(Decompress(stream, static_cast<std::int32_t>(in.size() + 100), back), "");
  EXPECT_EQ(back, in);

  // A coder output that would pass its capacity fails; the buffer is exactly
  // that big, so a write past it would be caught.
  const Bytes noise = Random(400, 7);
  for (std::int32_t capacity : {3, 4, 10, 300, 404}) {
    SCOPED_TRACE(capacity);
    std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[static_cast<std::size_t>(capacity)]);
    EXPECT_EQ(PPMCompress(noise.data(), static_cast<std::int32_t>(noise.size()), out.get(), capacity, 4, 7), 0);
  }
}

TEST(VfsPpm, DamagedStreamsFailCleanly) {
  const Bytes in = Text(4000, 8);
  for (std::uint8_t level : {1, 5}) {
    const Bytes stream = Compress(in, level);
    auto check = [&](const Bytes& damaged) {
      Bytes back;
      const std::string error = Decompress(damaged, static_cast<std::int32_t>(in.size()), back);
      if (error.empty())
        EXPECT_NE(back, in);
      else
        EXPECT_EQ(error, "PPM Decompression error");
    };
    for (std::size_t cut = 4; cut + 5 < stream.size(); cut += stream.size() / 25) {
      SCOPED_TRACE("cut at " + std::to_string(cut));
      check(Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut)));
    }
    for (std::size_t at = 4; at + 5 < stream.size(); at += stream.size() / 30) {
      SCOPED_TRACE("bit flipped at " + std::to_string(at));
      Bytes flipped = stream;
      flipped[at] ^= 0x10;
      check(flipped);
    }
  }
}

TEST(VfsPpm, ThreadsGiveTheSameBytesAsOneAfterAnother) {
  const std::vector<std::pair<Bytes, std::uint8_t>> jobs = {
      {Text(20000, 9), 1}, {Binary(20000), 3}, {Random(5000, 10), 2}, {Text(20000, 11), 6},
  };
  std::vector<Bytes> serial;
  for (const auto& [in, level] : jobs) serial.push_back(Compress(in, level));
  std::vector<std::vector<Bytes>> parallel(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < parallel.size(); ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t k = 0; k < jobs.size(); ++k) {
        const auto& [in, level] = jobs[(k + t) % jobs.size()];
        PPMBuffer out;
        std::int32_t size = 0;
        try {
          PPMCompressBuffer(in.data(), static_cast<std::int32_t>(in.size()), out, level, size);
          parallel[t].emplace_back(out.get(), out.get() + size);
        } catch (const std::exception&) {
          parallel[t].emplace_back();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (std::size_t t = 0; t < parallel.size(); ++t)
    for (std::size_t k = 0; k < jobs.size(); ++k) EXPECT_EQ(parallel[t][k], serial[(k + t) % jobs.size()]);
}

// Long runs of states are scanned 64 at a time where the processor has the
// vector instructions for it. Both paths must code and decode the same
// bytes: text, records and random bytes give contexts of every length from
// one state to 256, with and without masked symbols.
TEST(VfsPpm, WideAndScalarScansGiveTheSameBytes) {
  struct AllowAgain {
    ~AllowAgain() { ppm::AllowWideScans(true); }
  } allow_again;
  Bytes in = Text(30000, 21);
  for (const Bytes& part : {Random(40000, 22), Binary(20000), Text(10000, 23), Random(3000, 24)})
    in.insert(in.end(), part.begin(), part.end());
  RecordProperty("wide_scans", ppm::AllowWideScans(true) ? "yes" : "no");
  for (const std::uint8_t level : {1, 4, 6, 9}) {
    SCOPED_TRACE("level " + std::to_string(level));
    ppm::AllowWideScans(false);
    const Bytes scalar = Compress(in, level);
    ppm::AllowWideScans(true);
    const Bytes wide = Compress(in, level);
    EXPECT_EQ(wide, scalar);
    for (const bool allow : {false, true}) {
      ppm::AllowWideScans(allow);
      Bytes back;
      EXPECT_EQ(Decompress(wide, static_cast<std::int32_t>(in.size()), back), "");
      EXPECT_EQ(back, in);
    }
  }
}

// The fuzz corpus (and every input that once crashed) replayed under g++.
TEST(VfsPpm, FuzzCorpusReplays) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(nelvo::testing::source_dir() / "tests/fuzz/vfs/ppm_corpus")) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    fuzz_ppm(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    ++n;
  }
  EXPECT_GT(n, 0);
}

}  // namespace
}  // namespace nelvo::vfs
