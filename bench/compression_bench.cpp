// The engine's buffer compression against Debian's tools on the same 100 MB
// of mixed text and binary, timed in one run: zlib level 6 against gzip -6
// and gzip -d (target: the engine at least 0.8 of the tool's speed), bzip2
// level 9 against bzip2 -9 and bzip2 -d (at least 0.8), PPM level 6 against
// bzip2 -9 (at least 0.5), and the engine CRC at least 1 GB/s.
//
// The tools read and write files in the system's temporary folder; the time
// of writing their input is not measured.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "vfs/compression.h"

extern char** environ;

namespace {

using namespace nelvo::vfs;

constexpr std::size_t kSize = 100'000'000;

// Text runs (words from a small vocabulary), random bytes and structured
// binary records in 64 KiB stretches.
const std::string& mixed() {
  static const std::string data = [] {
    std::mt19937 rng(2024);
    static const char* words[] = {"the ", "profile ", "settings ", "database ", "record ", "peer ", "router ",
                                  "share ", "index\n", "BLOB ", "of ", "and ", "value ", "node ", "table "};
    std::string s;
    s.reserve(kSize);
    while (s.size() < kSize) {
      const std::size_t end = std::min(kSize, s.size() + 65536);
      switch (rng() % 3) {
        case 0:
          while (s.size() < end) s += words[rng() % std::size(words)];
          break;
        case 1:
          while (s.size() < end) s += static_cast<char>(rng());
          break;
        default:
          for (std::uint32_t i = 0; s.size() < end; ++i) {
            const std::uint32_t record[4] = {i, i * 7u, static_cast<std::uint32_t>(rng() % 256), 0xFFFF0000u};
            s.append(reinterpret_cast<const char*>(record), sizeof record);
          }
      }
    }
    s.resize(kSize);
    return s;
  }();
  return data;
}

std::string temp_path(const char* name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/nelvo-compression-bench-" + std::to_string(::getpid()) + "-" + name;
}

void write_file(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

bool run_filter(const std::vector<std::string>& argv, const std::string& in, const std::string& out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void EngineCompress(benchmark::State& state, TVFSCompressionAlgorithm alg, std::int32_t level) {
  const std::string& in = mixed();
  std::int32_t size = 0;
  for (auto _ : state) {
    CompressionBuffer out;
    if (!CompressBuffer(alg, level, in.data(), static_cast<std::int32_t>(in.size()), out, size)) {
      state.SkipWithError("compression failed (no coder in this build?)");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kSize));
  state.counters["ratio"] = static_cast<double>(size) / static_cast<double>(kSize);
}

void EngineDecompress(benchmark::State& state, TVFSCompressionAlgorithm alg, std::int32_t level) {
  const std::string& in = mixed();
  CompressionBuffer packed;
  std::int32_t packed_size = 0;
  if (!CompressBuffer(alg, level, in.data(), static_cast<std::int32_t>(in.size()), packed, packed_size)) {
    state.SkipWithError("compression failed (no coder in this build?)");
    return;
  }
  for (auto _ : state) {
    CompressionBuffer out;
    std::int32_t size = static_cast<std::int32_t>(kSize);
    if (!DecompressBuffer(alg, packed.get(), packed_size, out, size) || size != static_cast<std::int32_t>(kSize)) {
      state.SkipWithError("decompression failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kSize));
}

// The tool over the same bytes: `compress` compresses the input, otherwise
// the tool's own compressed form of it is decompressed.
void Tool(benchmark::State& state, std::vector<std::string> compress, std::vector<std::string> decompress,
          bool measure_compress) {
  const std::string raw = temp_path("raw"), packed = temp_path("packed"), out = temp_path("out");
  write_file(raw, mixed());
  if (!measure_compress && !run_filter(compress, raw, packed)) state.SkipWithError("tool failed");
  for (auto _ : state) {
    const bool ok = measure_compress ? run_filter(compress, raw, packed) : run_filter(decompress, packed, out);
    if (!ok) {
      state.SkipWithError("tool failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kSize));
  ::unlink(raw.c_str());
  ::unlink(packed.c_str());
  ::unlink(out.c_str());
}

void BM_ZlibCompress6(benchmark::State& s) { EngineCompress(s, kCompressionZlib, 6); }
void BM_GzipCompress6Tool(benchmark::State& s) { Tool(s, {"gzip", "-6", "-c"}, {}, true); }
void BM_ZlibDecompress(benchmark::State& s) { EngineDecompress(s, kCompressionZlib, 6); }
void BM_GzipDecompressTool(benchmark::State& s) { Tool(s, {"gzip", "-6", "-c"}, {"gzip", "-d", "-c"}, false); }
void BM_Bzip2Compress9(benchmark::State& s) { EngineCompress(s, kCompressionBZip, 9); }
void BM_Bzip2Compress9Tool(benchmark::State& s) { Tool(s, {"bzip2", "-9", "-c"}, {}, true); }
void BM_Bzip2Decompress(benchmark::State& s) { EngineDecompress(s, kCompressionBZip, 9); }
void BM_Bzip2DecompressTool(benchmark::State& s) { Tool(s, {"bzip2", "-9", "-c"}, {"bzip2", "-d", "-c"}, false); }
void BM_PpmCompress6(benchmark::State& s) { EngineCompress(s, kCompressionPPM, 6); }
void BM_PpmDecompress6(benchmark::State& s) { EngineDecompress(s, kCompressionPPM, 6); }

BENCHMARK(BM_ZlibCompress6)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GzipCompress6Tool)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ZlibDecompress)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GzipDecompressTool)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Bzip2Compress9)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Bzip2Compress9Tool)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Bzip2Decompress)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Bzip2DecompressTool)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PpmCompress6)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PpmDecompress6)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same bytes as the engine stores BLOBs: separately compressed 1 MiB
// blocks, each decoded into its own buffer. The whole-buffer figures above
// include first touching a fresh 100 MB output, which the blocks do not.
void EngineDecompressBlocks(benchmark::State& state, TVFSCompressionAlgorithm alg, std::int32_t level) {
  constexpr std::size_t kBlock = 1048576;
  const std::string& in = mixed();
  std::vector<std::pair<CompressionBuffer, std::int32_t>> blocks;
  for (std::size_t at = 0; at < in.size(); at += kBlock) {
    CompressionBuffer packed;
    std::int32_t n = 0;
    const auto len = static_cast<std::int32_t>(std::min(kBlock, in.size() - at));
    if (!CompressBuffer(alg, level, in.data() + at, len, packed, n)) {
      state.SkipWithError("compression failed");
      return;
    }
    blocks.emplace_back(std::move(packed), n);
  }
  for (auto _ : state) {
    std::size_t at = 0;
    for (const auto& [packed, n] : blocks) {
      CompressionBuffer out;
      std::int32_t size = static_cast<std::int32_t>(std::min(kBlock, in.size() - at));
      if (!DecompressBuffer(alg, packed.get(), n, out, size)) {
        state.SkipWithError("decompression failed");
        return;
      }
      at += static_cast<std::size_t>(size);
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kSize));
}
void BM_ZlibDecompress1MiBBlocks(benchmark::State& s) { EngineDecompressBlocks(s, kCompressionZlib, 6); }
void BM_Bzip2Decompress1MiBBlocks(benchmark::State& s) { EngineDecompressBlocks(s, kCompressionBZip, 9); }
BENCHMARK(BM_ZlibDecompress1MiBBlocks)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Bzip2Decompress1MiBBlocks)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The engine CRC over the same bytes (target: at least 1 GB/s).
void BM_EngineCrc32(benchmark::State& state) {
  const std::string& in = mixed();
  for (auto _ : state) benchmark::DoNotOptimize(CRC32(0, in.data(), static_cast<std::uint32_t>(in.size())));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kSize));
}
BENCHMARK(BM_EngineCrc32)->Unit(benchmark::kMillisecond);

// One page's data, in the cache, as every read of an encrypted page checks it.
void BM_EngineCrc32Page(benchmark::State& state) {
  const std::string page = mixed().substr(0, 4056);
  for (auto _ : state) benchmark::DoNotOptimize(CRC32(0, page.data(), static_cast<std::uint32_t>(page.size())));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(page.size()));
}
BENCHMARK(BM_EngineCrc32Page);

}  // namespace
