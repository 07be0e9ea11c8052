// Sorted TSafeStringList lookups against std::set on 100,000 keys.
// Target: the list's lookups within 3 times std::set's time.
// Also: filling a list of 100,000 texts.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/lists.h"

namespace {

using nelvo::core::TSafeStringList;

// 100,000 distinct keys of the kinds the lists hold: hex hashes and keywords.
const std::vector<std::string>& keys() {
  static const std::vector<std::string> all = [] {
    std::mt19937_64 rng(99);
    std::set<std::string> seen;
    std::vector<std::string> out;
    static const char kHex[] = "0123456789abcdef";
    while (out.size() < 100000) {
      std::string k;
      if (out.size() % 2 == 0) {
        for (int i = 0; i < 40; ++i) k.push_back(kHex[rng() % 16]);
      } else {
        const int n = 4 + static_cast<int>(rng() % 10);
        for (int i = 0; i < n; ++i) k.push_back(static_cast<char>('a' + rng() % 26));
      }
      if (seen.insert(k).second) out.push_back(k);
    }
    return out;
  }();
  return all;
}

// The same keys with an accented Windows-1252 letter in every tenth one, so
// part of the comparisons leave the ASCII path.
const std::vector<std::string>& mixed_keys() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> out = keys();
    for (std::size_t i = 0; i < out.size(); i += 10) out[i][out[i].size() / 2] = '\xE9';
    return out;
  }();
  return all;
}

// The keys in the order they are looked up.
const std::vector<std::string>& probes() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> out = keys();
    std::shuffle(out.begin(), out.end(), std::mt19937_64(5));
    return out;
  }();
  return all;
}

void BM_SortedStringListFind(benchmark::State& state) {
  TSafeStringList list;
  for (const auto& k : keys()) list.Add(k);
  list.set_sorted(true);
  const auto& look = probes();
  std::size_t i = 0;
  for (auto _ : state) {
    int index = 0;
    bool found = list.Find(look[i], index);
    benchmark::DoNotOptimize(found);
    benchmark::DoNotOptimize(index);
    if (++i == look.size()) i = 0;
  }
}
BENCHMARK(BM_SortedStringListFind);

void BM_SortedStringListFindMixed(benchmark::State& state) {
  TSafeStringList list;
  for (const auto& k : mixed_keys()) list.Add(k);
  list.set_sorted(true);
  std::vector<std::string> look = mixed_keys();
  std::shuffle(look.begin(), look.end(), std::mt19937_64(5));
  std::size_t i = 0;
  for (auto _ : state) {
    int index = 0;
    bool found = list.Find(look[i], index);
    benchmark::DoNotOptimize(found);
    benchmark::DoNotOptimize(index);
    if (++i == look.size()) i = 0;
  }
}
BENCHMARK(BM_SortedStringListFindMixed);

// Filling an unsorted list: the records grow by the list's steps, so this
// shows whether growing stays cheap at this size.
void BM_StringListAppend100k(benchmark::State& state) {
  for (auto _ : state) {
    TSafeStringList list;
    for (const auto& k : keys()) list.Add(k);
    benchmark::DoNotOptimize(list.GetCount());
  }
}
BENCHMARK(BM_StringListAppend100k)->Unit(benchmark::kMillisecond);

void BM_StdSetFind(benchmark::State& state) {
  std::set<std::string> set(keys().begin(), keys().end());
  const auto& look = probes();
  std::size_t i = 0;
  for (auto _ : state) {
    auto it = set.find(look[i]);
    benchmark::DoNotOptimize(it);
    if (++i == look.size()) i = 0;
  }
}
BENCHMARK(BM_StdSetFind);

}  // namespace
