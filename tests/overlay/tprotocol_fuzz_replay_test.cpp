// Replays the text command protocol's fuzz corpora and every crash found
// (tests/fuzz/overlay/corpus/<target>/) under the normal build and the
// sanitizers.
#include <gtest/gtest.h>

#include "support/fuzz_replay.h"

// The bodies are compiled here as well as into the libFuzzer programs.
#include "fuzz/overlay/tprotocol_targets.cpp"

namespace nelvo::overlay {
namespace {

void replay(const char* target, void (*body)(std::string_view)) {
  nelvo::testing::replay_corpus("overlay", target, body);
}

TEST(FuzzReplay, TextProtocolCorpora) {
  replay("tprotocol_head", fuzz::tprotocol_head);
  replay("tprotocol_dispatch", fuzz::tprotocol_dispatch);
  replay("tprotocol_record", fuzz::tprotocol_record);
  replay("tprotocol_answer", fuzz::tprotocol_answer);
}

}  // namespace
}  // namespace nelvo::overlay
