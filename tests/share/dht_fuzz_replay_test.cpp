// Replays the overlay DHT's fuzz targets' seed corpora and every crash found
// (tests/fuzz/share/corpus/dht_*/) under the normal build and the sanitizers.
#include <gtest/gtest.h>

#include "support/fuzz_replay.h"

// The bodies are compiled here as well as into the libFuzzer programs.
#include "fuzz/share/dht_targets.cpp"

namespace nelvo::share {
namespace {

void replay_dht(const char* target, void (*body)(std::string_view)) {
  nelvo::testing::replay_corpus("share", target, body);
}

TEST(FuzzReplay, DhtCorpora) {
  replay_dht("dht_datagram", fuzz::dht_datagram);
  replay_dht("dht_node_file", fuzz::dht_node_file);
}

}  // namespace
}  // namespace nelvo::share
