// list_entries of a flat folder of 100,000 files against find over the same
// folder (list_entries must keep at least half of find's speed).
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fs/fs.h"

namespace {

namespace stdfs = std::filesystem;

constexpr int kFiles = 100'000;

// Made once per run and removed at exit.
const stdfs::path& flat_folder() {
  static const stdfs::path folder = [] {
    stdfs::path dir = stdfs::temp_directory_path() / ("nelvo-fs-bench-" + std::to_string(::getpid()));
    stdfs::create_directories(dir);
    for (int i = 0; i < kFiles; ++i) std::ofstream(dir / ("file" + std::to_string(i) + ".dat")) << i;
    std::atexit([] {
      std::error_code ec;
      stdfs::remove_all(flat_folder(), ec);
    });
    return dir;
  }();
  return folder;
}

void BM_ListEntries_100k(benchmark::State& state) {
  const auto folder = nelvo::utf8_to_wide(flat_folder().string());
  nelvo::fs::tfs files(u"bench", u"host", u"M", 1);
  for (auto _ : state) {
    nelvo::fs::EntryList list;
    files.list_entries(folder, u"", list, false, {u"*.*"}, u"");
    benchmark::DoNotOptimize(list.size());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kFiles);
}
BENCHMARK(BM_ListEntries_100k)->Unit(benchmark::kMillisecond);

// The reference: find printing each name and size (so it reads every
// entry's information too), its output discarded.
void BM_Find_100k(benchmark::State& state) {
  const std::string folder = flat_folder().string();
  for (auto _ : state) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      std::freopen("/dev/null", "w", stdout);
      ::execlp("find", "find", folder.c_str(), "-mindepth", "1", "-printf", "%f %s\n", nullptr);
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kFiles);
}
BENCHMARK(BM_Find_100k)->Unit(benchmark::kMillisecond);

}  // namespace
