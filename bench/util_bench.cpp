/*
 * Times two small helpers, a textual CRC-32 and a keyword hash, on input generated before the
 * timed loop. The CRC runs over the same 1 MiB block as zlib's crc32, so their byte rates compare
 * directly.
 */
#include <benchmark/benchmark.h>

#include <zlib.h>

#include <random>
#include <vector>

#include "core/util.h"

namespace {

using nelvo::ByteString;
using nelvo::core::tutil;

// The fixed seed makes both CRC benchmarks read identical bytes.
ByteString random_block(std::size_t size) {
  std::mt19937 rng(1);
  ByteString s(size, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

constexpr std::size_t kMiB = 1 << 20;

void BM_Crc32Text_1MiB(benchmark::State& state) {
  const ByteString block = random_block(kMiB);
  for (auto _ : state) benchmark::DoNotOptimize(tutil::crc32_text(block));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kMiB);
}
BENCHMARK(BM_Crc32Text_1MiB);

// The reference the helper must keep up with (at least 0.9 of its speed).
void BM_ZlibCrc32_1MiB(benchmark::State& state) {
  const ByteString block = random_block(kMiB);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        ::crc32(0, reinterpret_cast<const Bytef*>(block.data()), static_cast<uInt>(block.size())));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kMiB);
}
BENCHMARK(BM_ZlibCrc32_1MiB);

// Search keywords of typical length; items per second are words per second.
void BM_KeywordHash(benchmark::State& state) {
  std::mt19937 rng(2);
  std::vector<ByteString> words(4096);
  for (auto& w : words) {
    // Lengths run from 3 to 12. Adding 32 turns a capital into its small letter, so words mix both
    // cases.
    w.resize(3 + rng() % 10);
    for (auto& c : w) c = static_cast<char>('A' + rng() % 26 + (rng() % 2) * 32);
  }
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tutil::keyword_hash(words[i]));
    // The mask wraps only because 4096 is a power of two: 4095 + 1 gives 0.
    i = (i + 1) & (words.size() - 1);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_KeywordHash);

}  // namespace
