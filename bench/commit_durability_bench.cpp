// Durable commits: 1,000 small transactions (each rewrites one 4 KB record)
// by the disk page manager, without flush (old or new state after a power
// cut) against sqlite3 in journal_mode=DELETE with synchronous=NORMAL, and
// with flush (the commit itself survives) against synchronous=FULL.
// Target: at most 1.5 times sqlite's time for each. Run each side in its
// own process (--benchmark_filter=BM_DurableCommits / BM_SqliteDurableCommits).
#include <benchmark/benchmark.h>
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

constexpr int kTransactions = 1000;
constexpr int kRecords = 100;
constexpr int kPageSize = 4096;

// On the disk (not in memory): the syncs are what is measured.
std::string durable_bench_dir() {
  char tmpl[] = "/tmp/nelvo-durable-bench-XXXXXX";
  return mkdtemp(tmpl);
}

void BM_DurableCommits(benchmark::State& state) {
  const bool flush = state.range(0) != 0;
  const std::string dir = durable_bench_dir();
  TVFSDiskPageManager m;
  m.CreateDatabase(dir + "/db.uid", {}, 8, kPageSize);
  std::vector<std::int32_t> pages;
  for (int i = 0; i < kRecords; ++i) {
    TVFSPage* p = m.AllocatePage(1, ptTableRecord);
    std::memset(p->GetData(), i & 0xFF, static_cast<std::size_t>(p->GetDataSize()));
    pages.push_back(p->PageNo);
    m.ReleasePage(p);
  }
  m.CommitSession(1, true);
  int round = 0;
  for (auto _ : state) {
    for (int t = 0; t < kTransactions; ++t) {
      ++round;
      TVFSPage* p = m.GetPage(1, pages[static_cast<std::size_t>(round % kRecords)], false, ptTableRecord);
      std::memset(p->GetData(), round & 0xFF, static_cast<std::size_t>(p->GetDataSize()));
      p->Dirty = true;
      m.ReleasePage(p);
      m.CommitSession(1, flush);
    }
  }
  state.SetItemsProcessed(state.iterations() * kTransactions);
  m.Close();
  fs::remove_all(dir);
}
BENCHMARK(BM_DurableCommits)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SqliteDurableCommits(benchmark::State& state) {
  const bool full = state.range(0) != 0;
  const std::string dir = durable_bench_dir();
  std::vector<unsigned char> blob;
  sqlite3* db = open_sqlite_blob_table(dir + "/db.sqlite", full ? "FULL" : "NORMAL", kRecords, kPageSize, blob);
  sqlite3_stmt* update = nullptr;
  sqlite3_prepare_v2(db, "UPDATE t SET v = ? WHERE id = ?", -1, &update, nullptr);
  int round = 0;
  for (auto _ : state) {
    for (int t = 0; t < kTransactions; ++t) {
      ++round;
      std::memset(blob.data(), round & 0xFF, blob.size());
      // One statement outside BEGIN is one transaction.
      sqlite3_bind_blob(update, 1, blob.data(), static_cast<int>(blob.size()), SQLITE_STATIC);
      sqlite3_bind_int(update, 2, round % kRecords);
      if (sqlite3_step(update) != SQLITE_DONE) state.SkipWithError("sqlite update failed");
      sqlite3_reset(update);
    }
  }
  state.SetItemsProcessed(state.iterations() * kTransactions);
  sqlite3_finalize(update);
  sqlite3_close(db);
  fs::remove_all(dir);
}
BENCHMARK(BM_SqliteDurableCommits)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
