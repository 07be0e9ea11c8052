// The share index's figures:
//  - hashing a 2 GiB corpus at "index_priority" 5 (both SHA-1s, the piece
//    table and its index record) against sha1sum over the same files in the
//    same run: the ratio must stay at most 1.3;
//  - a share index of 100,000 files must stay under 100 MiB resident.
// NELVO_SHARE_BENCH_MIB sets the corpus size (default 2048).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "core/util.h"
#include "share/index.h"
#include "share/indexer.h"

namespace {

namespace stdfs = std::filesystem;
using nelvo::ByteString;

constexpr std::size_t kFileMiB = 256;

// The folder is never destroyed: the exit handler that removes it runs after
// every static destructor registered later, so it must not read a destroyed
// path (it did, and left gigabytes in the temporary folder after each run).
const stdfs::path& work_folder() {
  static const stdfs::path& folder = *new stdfs::path([] {
    stdfs::path dir = stdfs::temp_directory_path() / ("nelvo-share-bench-" + std::to_string(::getpid()));
    stdfs::create_directories(dir / "cache");
    stdfs::create_directories(dir / "transactions");
    stdfs::create_directories(dir / "corpus");
    std::atexit([] {
      std::error_code ec;
      stdfs::remove_all(work_folder(), ec);
    });
    return dir;
  }());
  return folder;
}

std::vector<stdfs::path> corpus() {
  static const std::vector<stdfs::path> files = [] {
    const char* env = std::getenv("NELVO_SHARE_BENCH_MIB");
    const std::size_t total = env ? std::strtoull(env, nullptr, 10) : 2048;
    std::vector<stdfs::path> out;
    std::mt19937_64 rng(7);
    std::vector<std::uint64_t> block((1 << 20) / 8);
    for (std::size_t made = 0; made < total; made += kFileMiB) {
      const stdfs::path p = work_folder() / "corpus" / ("part" + std::to_string(out.size()) + ".bin");
      std::ofstream f(p, std::ios::binary);
      for (std::size_t mib = 0; mib < std::min(kFileMiB, total - made); ++mib) {
        for (auto& w : block) w = rng();
        f.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
      }
      out.push_back(p);
    }
    return out;
  }();
  return files;
}

double seconds_of(const std::function<void()>& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_HashCorpusAgainstSha1sum(benchmark::State& state) {
  const auto files = corpus();
  std::string command = "sha1sum";
  for (const auto& f : files) command += " '" + f.string() + "'";
  command += " > /dev/null";
  nelvo::share::tsync sync(nelvo::share::SyncPaths{work_folder() / "cache", work_folder() / "transactions", "l", "h"});
  nelvo::share::IndexEnvironment env;
  env.sync = &sync;
  env.index_priority = [] { return 5; };
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    // Once each to bring the files into the page cache, then measured.
    if (std::system(command.c_str()) != 0) state.SkipWithError("sha1sum failed");
    theirs = seconds_of([&] {
      if (std::system(command.c_str()) != 0) state.SkipWithError("sha1sum failed");
    });
    sync.reset_piece_index();
    nelvo::share::tindex index(env);
    ours = seconds_of([&] {
      for (const auto& f : files) {
        if (!index.hash_file(f.string(), stdfs::file_size(f))) state.SkipWithError("hashing failed");
      }
    });
  }
  state.counters["sha1sum_s"] = theirs;
  state.counters["ours_s"] = ours;
  state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
}
BENCHMARK(BM_HashCorpusAgainstSha1sum)->Iterations(1)->Unit(benchmark::kSecond);

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

void BM_ShareIndex100kResident(benchmark::State& state) {
  double mib = 0;
  for (auto _ : state) {
    const std::size_t before = resident_bytes();
    nelvo::share::tsync sync(nelvo::share::SyncPaths{work_folder() / "cache", work_folder() / "transactions", "l", "h"});
    for (int i = 0; i < 100'000; ++i) {
      auto r = std::make_unique<nelvo::share::record_shared_file>();
      r->hash = nelvo::core::tutil::sha1_bytes(std::to_string(i));
      r->key = nelvo::core::tutil::hash_sum16(r->hash);
      r->piece_table_hash = r->hash;
      r->path = "/home/someone/.local/share/nelvo/sync/Some Artist - Some Title " + std::to_string(i) + ".mp3";
      r->title = "Some Title " + std::to_string(i);
      r->artist = "Some Artist";
      r->album = "Some Album";
      r->category = "Rock";
      r->extension = ".mp3";
      r->media_label = "Audio";
      r->extra_text = "other artist,another one";
      r->size = 5'000'000;
      r->media_type = nelvo::overlay::MediaType::audio;
      sync.current_shares().put(std::move(r));
    }
    mib = static_cast<double>(resident_bytes() - before) / (1 << 20);
    benchmark::DoNotOptimize(sync.current_shares().size());
  }
  state.counters["resident_MiB"] = mib;
}
BENCHMARK(BM_ShareIndex100kResident)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
