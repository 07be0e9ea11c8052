// Replays the download client's fuzz targets' seed corpora and every crash
// found (tests/fuzz/share/corpus/download_*/) under the normal build and
// the sanitizers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

// The bodies are compiled here as well as into the libFuzzer programs.
#include "fuzz/share/download_targets.cpp"

namespace nelvo::share {
namespace {

void replay_download(const char* target, void (*body)(std::string_view)) {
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

TEST(FuzzReplay, DownloadCorpora) {
  replay_download("download_reply", fuzz::download_reply);
  replay_download("download_trailer", fuzz::download_trailer);
  replay_download("download_piece_table", fuzz::download_piece_table);
  replay_download("download_alt", fuzz::download_alt);
  replay_download("download_udp_answer", fuzz::download_udp_answer);
}

}  // namespace
}  // namespace nelvo::share
