// The filter expressions' fuzz corpus (and every input that once crashed)
// replayed under g++ and the sanitizers.
#define NELVO_FUZZ_REPLAY
#include "fuzz/sql/filter_fuzz.cpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace nelvo::sql {
namespace {

TEST(SqlFilterExpressions, FuzzCorpusReplays) {
  const std::filesystem::path dir = NELVO_SOURCE_DIR "/tests/fuzz/sql/filter_corpus";
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    fuzz_filter(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    ++n;
  }
  EXPECT_GT(n, 0);
}

}  // namespace
}  // namespace nelvo::sql
