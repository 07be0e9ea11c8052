// The value core's text comparison against a direct ICU call on the same
// pairs: CompareValueBuffers on wide texts should stay within 1.5x of
// ucol_strcoll with one collator and no per-call set-up.
#include <benchmark/benchmark.h>
#include <unicode/ucol.h>

#include <random>
#include <vector>

#include "sqlbase/convert.h"

namespace {

std::vector<std::u16string> make_texts() {
  std::mt19937 rng(11);
  const char16_t alphabet[] = u"abcdefghijklmnopqrstuvwxyzABCDEFGHIJ \u00e9\u00fc\u00df-_0123456789";
  std::vector<std::u16string> out;
  for (int i = 0; i < 1024; ++i) {
    std::u16string s = u"Shared prefix of a stored key ";
    for (int j = 0, n = 4 + static_cast<int>(rng() % 24); j < n; ++j) s.push_back(alphabet[rng() % 45]);
    out.push_back(s);
  }
  return out;
}

void BM_CompareValueBuffersWide(benchmark::State& state) {
  const auto texts = make_texts();
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& a = texts[i % texts.size()];
    const auto& b = texts[(i * 7 + 3) % texts.size()];
    benchmark::DoNotOptimize(nelvo::sql::CompareValueBuffers(a.c_str(), b.c_str(), 4, 4, false, false, -1, true));
    ++i;
  }
}
BENCHMARK(BM_CompareValueBuffersWide);

void BM_UcolStrcoll(benchmark::State& state) {
  const auto texts = make_texts();
  UErrorCode status = U_ZERO_ERROR;
  UCollator* coll = ucol_open("", &status);
  ucol_setStrength(coll, UCOL_SECONDARY);
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& a = texts[i % texts.size()];
    const auto& b = texts[(i * 7 + 3) % texts.size()];
    benchmark::DoNotOptimize(ucol_strcoll(coll, reinterpret_cast<const UChar*>(a.c_str()), -1,
                                          reinterpret_cast<const UChar*>(b.c_str()), -1));
    ++i;
  }
  ucol_close(coll);
}
BENCHMARK(BM_UcolStrcoll);

}  // namespace
