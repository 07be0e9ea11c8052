// Replays the share index's fuzz targets' seed corpora and every crash found
// (tests/fuzz/share/corpus/<target>/) under the normal build and the
// sanitizers.
#include <gtest/gtest.h>

#include "support/fuzz_replay.h"

// The bodies are compiled here as well as into the libFuzzer programs.
#include "fuzz/share/targets.cpp"

namespace nelvo::share {
namespace {

void replay(const char* target, void (*body)(std::string_view)) {
  nelvo::testing::replay_corpus("share", target, body);
}

TEST(FuzzReplay, ShareCorpora) {
  replay("share_list", fuzz::share_list);
  replay("edited_details", fuzz::edited_details);
  replay("index_db", fuzz::index_db);
  replay("keywords", fuzz::keywords);
}

}  // namespace
}  // namespace nelvo::share
