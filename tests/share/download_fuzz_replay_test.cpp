// Replays the download client's fuzz targets' seed corpora and every crash
// found (tests/fuzz/share/corpus/download_*/) under the normal build and
// the sanitizers.
#include <gtest/gtest.h>

#include "support/fuzz_replay.h"

// The bodies are compiled here as well as into the libFuzzer programs.
#include "fuzz/share/download_targets.cpp"

namespace nelvo::share {
namespace {

void replay_download(const char* target, void (*body)(std::string_view)) {
  nelvo::testing::replay_corpus("share", target, body);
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
