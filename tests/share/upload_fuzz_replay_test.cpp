// Replays the upload server's fuzz targets' seed corpora and every crash
// found (tests/fuzz/share/corpus/transfer_*/) under the normal build and the
// sanitizers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

// The bodies are compiled here as well as into the libFuzzer programs.
#include "fuzz/share/upload_targets.cpp"

namespace nelvo::share {
namespace {

void replay_upload(const char* target, void (*body)(std::string_view)) {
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

TEST(FuzzReplay, TransferCorpora) {
  replay_upload("transfer_frame", fuzz::transfer_frame);
  replay_upload("transfer_fields", fuzz::transfer_fields);
  replay_upload("transfer_opening", fuzz::transfer_opening);
  replay_upload("transfer_udp", fuzz::transfer_udp);
  std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                              ("nelvo-fuzz-udp-" + std::to_string(::getpid())));
}

}  // namespace
}  // namespace nelvo::share
