// Replays the overlay fuzz targets' seed corpora and every crash found
// (tests/fuzz/overlay/corpus/<target>/) under the normal build and the
// sanitizers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

// The bodies are compiled here as well as into the libFuzzer programs.
#include "fuzz/overlay/targets.cpp"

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

TEST(FuzzReplay, OverlayCorpora) {
  replay("frame_reader", fuzz::frame_reader);
  replay("door_reply", fuzz::door_reply);
  replay("login_parser", fuzz::login_parser);
  replay("leaf_handlers", fuzz::leaf_handlers);
}

}  // namespace
}  // namespace nelvo::overlay
