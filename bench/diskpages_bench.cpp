// The disk page manager: a transaction rewriting 1,000 pages, committed
// without and with flush, against sqlite3 writing the same data in
// journal_mode=DELETE with synchronous=OFF and FULL (target: at least half of
// sqlite's speed); and reading 10,000 encrypted pages (cipher id 0) from a
// file dropped from the page cache against the same pages unencrypted
// (target: within 1.5 times).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "sqlite_blob_table.h"
#include "vfs/disk_page_manager.h"

namespace {

using namespace nelvo::vfs;
namespace fs = std::filesystem;

// Measures commits and cold reads of the disk page manager, with sqlite3 as the yardstick for the
// commits. The commit benchmarks prepare their data once and then rewrite all of it in one
// transaction per iteration, the argument choosing whether the commit is flushed. The read
// benchmark writes its file once, then reopens it with a new manager in each iteration. Pages are
// known by number between uses: each is fetched, used and released again.
constexpr int kPages = 1000;
constexpr int kPageSize = 4096;

std::string bench_dir() {
  char tmpl[] = "/tmp/nelvo-diskpages-bench-XXXXXX";
  return mkdtemp(tmpl);
}

std::vector<std::int32_t> make_pages(TVFSDiskPageManager& m, int count) {
  std::vector<std::int32_t> pages;
  for (int i = 0; i < count; ++i) {
    TVFSPage* p = m.AllocatePage(1, ptTableRecord);
    std::memset(p->GetData(), i & 0xFF, static_cast<std::size_t>(p->GetDataSize()));
    // The number is noted before the release, since the pointer is not to be used afterwards.
    pages.push_back(p->PageNo);
    m.ReleasePage(p);
  }
  m.CommitSession(1, false);
  return pages;
}

void BM_DiskPagesCommit1000(benchmark::State& state) {
  const bool flush = state.range(0) != 0;
  const std::string dir = bench_dir();
  TVFSDiskPageManager m;
  m.CreateDatabase(dir + "/db.uid", {}, 8, kPageSize);
  const std::vector<std::int32_t> pages = make_pages(m, kPages);
  int round = 0;
  for (auto _ : state) {
    ++round;
    for (const std::int32_t n : pages) {
      TVFSPage* p = m.GetPage(1, n, false, ptTableRecord);
      // The fill byte changes with each round, so successive commits carry different data; it
      // wraps to 0 at round 256.
      std::memset(p->GetData(), round & 0xFF, static_cast<std::size_t>(p->GetDataSize()));
      // The write above goes through a plain pointer, so the page is marked as changed before it
      // is released.
      p->Dirty = true;
      m.ReleasePage(p);
    }
    m.CommitSession(1, flush);
  }
  // 1000 * (4096 - 40) = 4,056,000 bytes per iteration; the sqlite benchmark uses the same
  // formula, so the two rates compare directly.
  state.SetBytesProcessed(state.iterations() * kPages * (kPageSize - 40));
  m.Close();
  fs::remove_all(dir);
}
BENCHMARK(BM_DiskPagesCommit1000)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_SqliteCommit1000(benchmark::State& state) {
  const bool full = state.range(0) != 0;
  const std::string dir = bench_dir();
  std::vector<unsigned char> blob;
  sqlite3* db = open_sqlite_blob_table(dir + "/db.sqlite", full ? "FULL" : "OFF", kPages, kPageSize, blob);
  sqlite3_stmt* update = nullptr;
  sqlite3_prepare_v2(db, "UPDATE t SET v = ? WHERE id = ?", -1, &update, nullptr);
  int round = 0;
  for (auto _ : state) {
    ++round;
    std::memset(blob.data(), round & 0xFF, blob.size());
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < kPages; ++i) {
      // SQLITE_STATIC lets sqlite use the buffer without a copy, which holds because blob changes
      // only at the start of the next round, after the commit.
      sqlite3_bind_blob(update, 1, blob.data(), static_cast<int>(blob.size()), SQLITE_STATIC);
      sqlite3_bind_int(update, 2, i);
      sqlite3_step(update);
      // A statement that has been stepped must be reset before new values can be bound to it.
      sqlite3_reset(update);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  state.SetBytesProcessed(state.iterations() * kPages * (kPageSize - 40));
  sqlite3_finalize(update);
  sqlite3_close(db);
  fs::remove_all(dir);
}
BENCHMARK(BM_SqliteCommit1000)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_DiskPagesRead10000(benchmark::State& state) {
  const bool encrypted = state.range(0) != 0;
  const std::string dir = bench_dir();
  const std::string name = dir + "/db.uid";
  std::vector<std::int32_t> pages;
  {
    // The inner scope ends the writing manager before the file is reopened, so no page it holds in
    // memory can serve the timed reads.
    TVFSDiskPageManager m;
    m.CreateDatabase(name, {encrypted ? "bench" : "", 0}, 8, kPageSize);
    pages = make_pages(m, 10000);
  }
  for (auto _ : state) {
    // Dropping the cache is not timed. The fdatasync comes first because POSIX_FADV_DONTNEED
    // leaves pages not yet written to disk in the cache.
    state.PauseTiming();
    // Out of the page cache, so both read from the disk.
    const int fd = ::open(name.c_str(), O_RDONLY);
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
    state.ResumeTiming();
    // A new manager per iteration starts without pages from the last one; opening the database is
    // part of the measured time.
    TVFSDiskPageManager m;
    bool multi = false, repair = false, read_only = true;
    m.OpenDatabase(name, {encrypted ? "bench" : "", 0}, multi, false, repair, read_only);
    for (const std::int32_t n : pages) m.ReleasePage(m.GetPage(1, n, false, ptTableRecord));
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_DiskPagesRead10000)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
