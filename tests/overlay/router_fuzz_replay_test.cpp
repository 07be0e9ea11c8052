// Replays the router's fuzz targets' seed corpora and every crash found
// (tests/fuzz/overlay/corpus/<target>/) under the normal build and the
// sanitizers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

// The bodies are compiled here as well as into the libFuzzer programs.
#include "fuzz/overlay/router_targets.cpp"

namespace nelvo::overlay {
namespace {

void replay(const char* target, void (*body)(std::string_view)) {
  const auto dir = std::filesystem::path(NELVO_SOURCE_DIR) / "tests/fuzz/overlay/corpus" / target;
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
