// Replays the share and search fuzz targets' seed corpora and every crash
// found (tests/fuzz/overlay/corpus/<target>/) under the normal build and the
// sanitizers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/fuzz_replay.h"

// The bodies are compiled here as well as into the libFuzzer programs.
#include "fuzz/overlay/share_targets.cpp"

namespace nelvo::overlay {
namespace {

void replay(const char* target, void (*body)(std::string_view)) {
  nelvo::testing::replay_corpus("overlay", target, body);
}

TEST(FuzzReplay, ShareCorpora) {
  replay("share_record", fuzz::share_record);
  replay("share_bundle", fuzz::share_bundle);
  replay("search_query", fuzz::search_query);
  replay("search_reply", fuzz::search_reply);
  replay("router_link", fuzz::router_link);
  std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                              ("nelvo-fuzz-link-" + std::to_string(::getpid())));
}

}  // namespace
}  // namespace nelvo::overlay
