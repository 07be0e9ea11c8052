// The record-page and BLOB-page fuzz corpora, replayed under the sanitizers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

// Must stand before the two fuzz sources, which are compiled into this file and can only test a
// macro already defined.
#define NELVO_FUZZ_REPLAY 1
#include "fuzz/vfs/blob_pages_fuzz.cpp"
#include "fuzz/vfs/record_page_fuzz.cpp"
#include "support/source_paths.h"

namespace {

// Ignores what the target returns and hands back the number of entries fed to it, so the caller
// can tell an empty corpus from a replayed one. A missing directory throws.
template <typename F>
int replay(const std::filesystem::path& dir, F&& target) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    target(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    ++n;
  }
  return n;
}

TEST(VfsDiskPagesFuzz, CorporaReplay) {
  EXPECT_GT(replay(nelvo::testing::source_dir() / "tests/fuzz/vfs/record_page_corpus", fuzz_record_page), 0);
  EXPECT_GT(replay(nelvo::testing::source_dir() / "tests/fuzz/vfs/blob_pages_corpus", fuzz_blob_pages), 0);
}

}  // namespace
