// PPM compression at level 6 (order 8, 25 MiB of model memory) on mixed
// text and binary data, against `bzip2 -9` timed in the same run on the same
// bytes. Target: PPM compression at least 0.5 of bzip2's speed.
//
// The data is made here (the same bytes on every machine): blocks of
// word-built text with lines and punctuation alternate with blocks of
// binary records (counters, small fixed-point values, flags, names).
// NELVO_PPM_BENCH_MB sets its size (default 100).
//
// Besides the wall-clock figures, the same ratios from CPU time (the PPM
// thread's own, bzip2's user and system time): on a machine busy with other
// work the wall clock of one side can stretch while the other runs.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "vfs/ppm.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes MixedData(std::size_t size) {
  static const char* const words[] = {
      "the",    "engine", "stores", "each",   "value",   "of",      "a",      "table",  "in",     "pages",
      "and",    "keeps",  "its",    "index",  "sorted",  "by",      "key",    "when",   "update", "runs",
      "setup",  "copies", "files",  "from",   "media",   "to",      "disk",   "with",   "checks", "for",
      "space",  "error",  "record", "field",  "stream",  "block",   "header", "size",   "level",  "order",
      "memory", "model",  "symbol", "escape", "context", "thread",  "lock",   "cursor", "server", "client"};
  std::mt19937 rng(20261214);
  Bytes out;
  out.reserve(size);
  while (out.size() < size) {
    // About 64 KB of text ...
    std::string text;
    while (text.size() < 64 * 1024) {
      const int n = 4 + static_cast<int>(rng() % 12);
      for (int i = 0; i < n; ++i) {
        // Zipf-like: low word numbers are much more frequent.
        const unsigned r = rng() % 1000;
        const unsigned w = (r * r / 1000) * std::size(words) / 1000;
        std::string word = words[w];
        if (i == 0) word[0] = static_cast<char>(word[0] - 'a' + 'A');
        text += word;
        text += i + 1 == n ? ". " : (rng() % 9 == 0 ? ", " : " ");
      }
      if (rng() % 4 == 0) text += "\n";
      if (rng() % 16 == 0) text += std::to_string(rng() % 100000) + "\t";
    }
    out.insert(out.end(), text.begin(), text.end());
    // ... then about 32 KB of binary records.
    for (std::uint32_t id = 0; id < 32 * 1024 / 24; ++id) {
      std::uint8_t rec[24] = {};
      const std::uint32_t key = static_cast<std::uint32_t>(out.size() / 24) + id;
      const std::uint32_t amount = rng() % 5000;
      std::memcpy(rec, &key, 4);
      std::memcpy(rec + 4, &amount, 4);
      rec[8] = static_cast<std::uint8_t>(rng() % 4);
      rec[9] = 0x80;
      std::memcpy(rec + 12, words[rng() % std::size(words)], 3);
      const std::uint64_t stamp = 1700000000ull + key * 17ull;
      std::memcpy(rec + 16, &stamp, 8);
      out.insert(out.end(), rec, rec + sizeof(rec));
    }
  }
  out.resize(size);
  return out;
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; }

// Runs `bzip2 <args>` with `in` as its input and its output to `out`; the
// wall-clock seconds, and its CPU seconds in *cpu.
double TimeBzip2(const char* args, const std::string& in, const std::string& out, double* cpu) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    std::freopen(in.c_str(), "rb", stdin);
    std::freopen(out.c_str(), "wb", stdout);
    execlp("bzip2", "bzip2", args, static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  *cpu = Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("bzip2 failed");
  return Seconds(std::chrono::steady_clock::now() - start);
}

void WriteFile(const std::string& path, const Bytes& b) {
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(b.data(), 1, b.size(), f);
  std::fclose(f);
}

void BM_PPMLevel6AgainstBzip2(benchmark::State& state) {
  const char* mb = std::getenv("NELVO_PPM_BENCH_MB");
  const std::size_t size = static_cast<std::size_t>(mb ? std::atoi(mb) : 100) << 20;
  const Bytes data = MixedData(size);
  const std::string dir = "/tmp/nelvo-ppm-bench-" + std::to_string(getpid());
  const std::string raw = dir + ".raw", packed = dir + ".bz2", unpacked = dir + ".out";
  WriteFile(raw, data);

  double ppm_c = 0, ppm_d = 0, bz_c = 0, bz_d = 0;
  double ppm_c_cpu = 0, ppm_d_cpu = 0, bz_c_cpu = 0, bz_d_cpu = 0;
  std::int32_t ppm_size = 0;
  for (auto _ : state) {
    nelvo::vfs::PPMBuffer out;
    const double c0 = ThreadCpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    nelvo::vfs::PPMCompressBuffer(data.data(), static_cast<std::int32_t>(data.size()), out, 6, ppm_size);
    auto t1 = std::chrono::steady_clock::now();
    const double c1 = ThreadCpuSeconds();
    nelvo::vfs::PPMBuffer back;
    std::int32_t back_size = static_cast<std::int32_t>(data.size());
    nelvo::vfs::PPMDecompressBuffer(out.get(), ppm_size, back, back_size);
    auto t2 = std::chrono::steady_clock::now();
    const double c2 = ThreadCpuSeconds();
    if (back_size != static_cast<std::int32_t>(data.size()) || std::memcmp(back.get(), data.data(), data.size()) != 0)
      state.SkipWithError("PPM round trip differs");
    ppm_c += Seconds(t1 - t0);
    ppm_d += Seconds(t2 - t1);
    ppm_c_cpu += c1 - c0;
    ppm_d_cpu += c2 - c1;
    double cpu = 0;
    bz_c += TimeBzip2("-9c", raw, packed, &cpu);
    bz_c_cpu += cpu;
    bz_d += TimeBzip2("-dc", packed, unpacked, &cpu);
    bz_d_cpu += cpu;
  }
  const double n = static_cast<double>(state.iterations());
  const double mbytes = static_cast<double>(size) / 1e6;
  FILE* f = std::fopen(packed.c_str(), "rb");
  std::fseek(f, 0, SEEK_END);
  const long bz_size = std::ftell(f);
  std::fclose(f);
  std::remove(raw.c_str());
  std::remove(packed.c_str());
  std::remove(unpacked.c_str());

  state.counters["ppm_MBps"] = mbytes * n / ppm_c;
  state.counters["ppm_unpack_MBps"] = mbytes * n / ppm_d;
  state.counters["bzip2_MBps"] = mbytes * n / bz_c;
  state.counters["bzip2_unpack_MBps"] = mbytes * n / bz_d;
  state.counters["speed_vs_bzip2"] = bz_c / ppm_c;  // target >= 0.5
  state.counters["cpu_speed_vs_bzip2"] = bz_c_cpu / ppm_c_cpu;
  state.counters["cpu_unpack_vs_bzip2"] = bz_d_cpu / ppm_d_cpu;
  state.counters["ppm_ratio"] = static_cast<double>(ppm_size) / static_cast<double>(size);
  state.counters["bzip2_ratio"] = static_cast<double>(bz_size) / static_cast<double>(size);
}
BENCHMARK(BM_PPMLevel6AgainstBzip2)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
