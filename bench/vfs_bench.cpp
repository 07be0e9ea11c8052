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
