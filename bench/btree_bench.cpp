// B-tree indexes in a database file with every page cached: FindEntry in a
// tree of 1M integer keys against std::map::find on the same keys (target:
// within 3 times), and inserting 1M random keys against std::multimap
// inserts (target: within 4 times).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "vfs/btree_page.h"
#include "vfs/disk_page_manager.h"

namespace {

using namespace nelvo::vfs;

// Times the database's B-tree index against the standard ordered containers on one shared sequence
// of pseudo-random keys. Each tree benchmark builds an IndexFile, which owns a temporary folder
// and database, and works in session 1 throughout. The lookup benchmark fills and commits the tree
// before timing; the insert benchmark times the filling, then rolls it back.
constexpr int kKeys = 1000000;

// An index over one INTEGER column, as the record index lays it out: a null
// flag and four bytes, a 6-byte record id.
void make_integer_keys(TVFSRecordKeyRef& k) {
  k.SetPartCount(1);
  // The 5 is one null-flag byte plus four integer bytes, and must match the size of Entry's key.
  k.Parts[0] = {0, 0, 0, 0, 5, 5, 0, nelvo::sql::bft::Integer, false, false};
  k.KeySize = 5;
  k.FullKeySize = 5;
  k.ReferenceSize = 6;
  k.ComparePartCount = 1;
}

std::vector<std::int32_t> random_keys() {
  std::vector<std::int32_t> keys(kKeys);
  // The fixed seed gives every benchmark the same keys, among which a few values can repeat.
  std::mt19937 rng(42);
  for (auto& k : keys) k = static_cast<std::int32_t>(rng());
  return keys;
}

struct Entry {
  unsigned char key[5] = {};
  unsigned char ref[6] = {};
};

Entry entry_of(std::int32_t key, std::int32_t id) {
  // Zeroed arrays leave the null flag, key[0], and the last two bytes of ref at 0; the id in ref
  // tells equal keys apart.
  Entry e;
  std::memcpy(e.key + 1, &key, 4);
  std::memcpy(e.ref, &id, 4);
  return e;
}

struct IndexFile {
  std::filesystem::path dir;
  TVFSDiskPageManager pm;
  TVFSRecordKeyRef keys;
  std::int32_t root = -1;
  IndexFile() {
    char tmpl[] = "/tmp/nelvo-btree-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    pm.CreateDatabase((dir / "index.uid").string(), {}, 8, 4096);
    pm.CacheLimit = 1 << 20;
    make_integer_keys(keys);
    auto page = TVFSBTreePage::New(pm, keys, 1);
    page->MakeEmptyRoot();
    root = page->GetPageNo();
  }
  // Runs before pm is destroyed, so files are unlinked while possibly still open, which POSIX
  // allows.
  ~IndexFile() { std::filesystem::remove_all(dir); }
  void insert(const Entry& e) {
    // Each call starts again from the page number saved at creation, so the root must stay on that
    // page as the tree grows.
    TVFSKeyPath path;
    TVFSBTreePage::Read(pm, keys, 1, root)->Insert(1, e.key, path, e.ref);
  }
  bool find(const Entry& e) {
    TVFSKeyPath path;
    return TVFSBTreePage::Read(pm, keys, 1, root)->FindEntry(1, e.key, path, e.ref);
  }
};

void BM_BTreeFindEntry1M(benchmark::State& state) {
  const auto keys = random_keys();
  IndexFile index;
  for (int i = 0; i < kKeys; ++i) index.insert(entry_of(keys[i], i));
  index.pm.CommitSession(1, false);  // every page into the shared cache
  std::size_t i = 0, found = 0;
  for (auto _ : state) {
    found += index.find(entry_of(keys[i], static_cast<std::int32_t>(i)));
    // 7919 shares no factor with 1,000,000, so the walk visits every index before repeating, in
    // scattered order: 0, 7919, ... 997794, then 5713.
    i = (i + 7919) % keys.size();
  }
  if (static_cast<std::int64_t>(found) != state.iterations()) state.SkipWithError("a key was not found");
}
BENCHMARK(BM_BTreeFindEntry1M);

void BM_StdMapFind1M(benchmark::State& state) {
  const auto keys = random_keys();
  std::map<std::int32_t, std::int32_t> map;
  for (int i = 0; i < kKeys; ++i) map.emplace(keys[i], i);
  std::size_t i = 0, found = 0;
  for (auto _ : state) {
    found += map.find(keys[i]) != map.end();
    i = (i + 7919) % keys.size();
  }
  benchmark::DoNotOptimize(found);
}
BENCHMARK(BM_StdMapFind1M);

void BM_BTreeInsert1M(benchmark::State& state) {
  const auto keys = random_keys();
  for (auto _ : state) {
    state.PauseTiming();
    auto index = std::make_unique<IndexFile>();
    state.ResumeTiming();
    for (int i = 0; i < kKeys; ++i) index->insert(entry_of(keys[i], i));
    state.PauseTiming();
    // The inserts were never committed; dropping them and deleting the file stay outside the
    // timing.
    index->pm.RollbackSession(1);
    index.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BTreeInsert1M)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_StdMultimapInsert1M(benchmark::State& state) {
  const auto keys = random_keys();
  for (auto _ : state) {
    std::multimap<std::int32_t, std::int32_t> map;
    for (int i = 0; i < kKeys; ++i) map.emplace(keys[i], i);
    benchmark::DoNotOptimize(map.size());
  }
}
BENCHMARK(BM_StdMultimapInsert1M)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
