// Replays the text command protocol's fuzz corpora and every crash found
// (tests/fuzz/overlay/corpus/<target>/) under the normal build and the
// sanitizers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

// The bodies are compiled here as well as into the libFuzzer programs.
#include "fuzz/overlay/tprotocol_targets.cpp"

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

TEST(FuzzReplay, TextProtocolCorpora) {
  replay("tprotocol_head", fuzz::tprotocol_head);
  replay("tprotocol_dispatch", fuzz::tprotocol_dispatch);
  replay("tprotocol_record", fuzz::tprotocol_record);
  replay("tprotocol_answer", fuzz::tprotocol_answer);
}

}  // namespace
}  // namespace nelvo::overlay
