// Byte locks of the locked-file layer against the bare system call: lock
// plus unlock of one byte should stay within 1.5x of fcntl(F_OFD_SETLK) alone.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/locked_file.h"

namespace {

// mkstemp creates the file and fills in its name. The descriptor is closed at once so that each
// benchmark can open the path in its own way. The file stays empty, which is fine: byte locks may
// lie beyond the end of a file.
std::string bench_file() {
  char tmpl[] = "/tmp/nelvo-lock-bench-XXXXXX";
  const int fd = mkstemp(tmpl);
  if (fd >= 0) ::close(fd);
  return tmpl;
}

void BM_LockedFileLockUnlock(benchmark::State& state) {
  const std::string path = bench_file();
  auto f = nelvo::platform::LockedFile::open(path, nelvo::platform::FileAccess::ReadWrite,
                                             nelvo::platform::FileShare::ReadWrite);
  if (!f) {
    state.SkipWithError("open failed");
    return;
  }
  for (auto _ : state) {
    // Each lock is released in the same iteration, so the next one starts from an unlocked byte.
    benchmark::DoNotOptimize((*f)->lock(360, 1));
    benchmark::DoNotOptimize((*f)->unlock(360, 1));
  }
  f->reset();
  unlink(path.c_str());
}
BENCHMARK(BM_LockedFileLockUnlock);

void BM_FcntlOfdLockUnlock(benchmark::State& state) {
  const std::string path = bench_file();
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  // The zeroing matters: the F_OFD commands fail with EINVAL unless l_pid is 0.
  struct flock fl {};
  fl.l_whence = SEEK_SET;
  fl.l_start = 360;
  fl.l_len = 1;
  for (auto _ : state) {
    fl.l_type = F_WRLCK;
    benchmark::DoNotOptimize(fcntl(fd, F_OFD_SETLK, &fl));
    fl.l_type = F_UNLCK;
    benchmark::DoNotOptimize(fcntl(fd, F_OFD_SETLK, &fl));
  }
  ::close(fd);
  unlink(path.c_str());
}
BENCHMARK(BM_FcntlOfdLockUnlock);

}  // namespace

#include <mutex>
#include <unordered_map>

#include "vfs/page.h"

namespace {

// Pages of a store that never changes, as the cache sees them.
class BenchPages final : public nelvo::vfs::TVFSPageManager {
 public:
  BenchPages() : TVFSPageManager(4096, 40) {}
  void InternalAllocatePage(nelvo::vfs::TVFSPage&) override {}
  void InternalFreePage(std::int32_t) override {}
  // Hands out a buffer without loading anything, so no file access enters the timing.
  bool InternalReadPage(nelvo::vfs::TVFSPage& page) override {
    page.AllocBuffer();
    return true;
  }
  void InternalWritePage(nelvo::vfs::TVFSPage&) override {}
};

// A cached GetPage and release pair; target: within 3x of the map below.
void BM_PageCacheGetRelease(benchmark::State& state) {
  BenchPages pages;
  pages.CacheLimit = 1000;
  // Brings pages 0 to 511 in before timing starts. The timed loop's mask of 511 keeps asking for
  // these same pages.
  for (int i = 0; i < 512; ++i) pages.ReleasePage(pages.GetPage(1, i, false, 255));
  std::int32_t i = 0;
  for (auto _ : state) {
    nelvo::vfs::TVFSPage* p = pages.GetPage(1, i++ & 511, false, 255);
    benchmark::DoNotOptimize(p);
    pages.ReleasePage(p);
  }
  pages.Close();
}
BENCHMARK(BM_PageCacheGetRelease);

// The yardstick for the page cache: one lookup among 512 keys under a mutex that no other thread
// contends for.
void BM_UnorderedMapBehindMutex(benchmark::State& state) {
  std::mutex lock;
  std::unordered_map<std::int32_t, int> map;
  for (int i = 0; i < 512; ++i) map[i] = i;
  std::int32_t i = 0;
  for (auto _ : state) {
    // Taken anew for each lookup, so the cost of locking is part of the figure.
    std::lock_guard guard(lock);
    benchmark::DoNotOptimize(map.find(i++ & 511));
  }
}
BENCHMARK(BM_UnorderedMapBehindMutex);

}  // namespace
