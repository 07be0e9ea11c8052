// Replays the overlay DHT's fuzz targets' seed corpora and every crash found
// (tests/fuzz/share/corpus/dht_*/) under the normal build and the sanitizers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

// The bodies are compiled here as well as into the libFuzzer programs.
#include "fuzz/share/dht_targets.cpp"

namespace nelvo::share {
namespace {

void replay_dht(const char* target, void (*body)(std::string_view)) {
  const auto dir = std::filesystem::path(NELVO_SOURCE_DIR) / "tests/fuzz/share/corpus" / target;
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

TEST(FuzzReplay, DhtCorpora) {
  replay_dht("dht_datagram", fuzz::dht_datagram);
  replay_dht("dht_node_file", fuzz::dht_node_file);
}

}  // namespace
}  // namespace nelvo::share
