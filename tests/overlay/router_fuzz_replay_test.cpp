// Replays the router's fuzz targets' seed corpora and every crash found
// (tests/fuzz/overlay/corpus/<target>/) under the normal build and the
// sanitizers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/fuzz_replay.h"

// The bodies are compiled here as well as into the libFuzzer programs.
#include "fuzz/overlay/router_targets.cpp"

namespace nelvo::overlay {
namespace {

void replay(const char* target, void (*body)(std::string_view)) {
  nelvo::testing::replay_corpus("overlay", target, body);
}

TEST(FuzzReplay, RouterCorpora) {
  replay("router_opener", fuzz::router_opener);
  replay("router_login", fuzz::router_login);
  replay("router_dispatch", fuzz::router_dispatch);
  replay("router_udp", fuzz::router_udp);
  replay("router_push", fuzz::router_push);
  replay("uid_proof", fuzz::uid_proof);
  std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                              ("nelvo-fuzz-router-" + std::to_string(::getpid())));
}

}  // namespace
}  // namespace nelvo::overlay
