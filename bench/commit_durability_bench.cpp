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
  sqlite3* db = nullptr;
  sqlite3_open((dir + "/db.sqlite").c_str(), &db);
  sqlite3_exec(db, "PRAGMA page_size=4096; PRAGMA journal_mode=DELETE;", nullptr, nullptr, nullptr);
  sqlite3_exec(db, full ? "PRAGMA synchronous=FULL;" : "PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB);", nullptr, nullptr, nullptr);
  std::vector<unsigned char> blob(kPageSize - 40, 0);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t(id, v) VALUES(?, ?)", -1, &insert, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  for (int i = 0; i < kRecords; ++i) {
    sqlite3_bind_int(insert, 1, i);
    sqlite3_bind_blob(insert, 2, blob.data(), static_cast<int>(blob.size()), SQLITE_STATIC);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_finalize(insert);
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
