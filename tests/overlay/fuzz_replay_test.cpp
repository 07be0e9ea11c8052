// Replays the overlay fuzz targets' seed corpora and every crash found
// (tests/fuzz/overlay/corpus/<target>/) under the normal build and the
// sanitizers.
#include <gtest/gtest.h>

#include "support/fuzz_replay.h"

// The bodies are compiled here as well as into the libFuzzer programs.
#include "fuzz/overlay/targets.cpp"

namespace nelvo::overlay {
namespace {

void replay(const char* target, void (*body)(std::string_view)) {
  nelvo::testing::replay_corpus("overlay", target, body);
}

TEST(FuzzReplay, OverlayCorpora) {
  replay("frame_reader", fuzz::frame_reader);
  replay("door_reply", fuzz::door_reply);
  replay("login_parser", fuzz::login_parser);
  replay("leaf_handlers", fuzz::leaf_handlers);
}

}  // namespace
}  // namespace nelvo::overlay
