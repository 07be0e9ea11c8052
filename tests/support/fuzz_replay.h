// Replays a fuzz target's corpus (tests/fuzz/<area>/corpus/<target>/: its
// seeds and every crash found) through the target's body under the normal
// build and the sanitizers.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

#include "support/source_paths.h"

namespace nelvo::testing {

inline void replay_corpus(const char* area, const char* target, void (*body)(std::string_view)) {
  const auto dir = nelvo::testing::source_dir() / "tests/fuzz" / area / "corpus" / target;
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  int count = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    body(ss.str());
    ++count;
  }
  EXPECT_GT(count, 0) << target;
}

}  // namespace nelvo::testing
