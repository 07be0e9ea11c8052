// Replays the upload server's fuzz targets' seed corpora and every crash
// found (tests/fuzz/share/corpus/transfer_*/) under the normal build and the
// sanitizers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/fuzz_replay.h"

// The bodies are compiled here as well as into the libFuzzer programs.
#include "fuzz/share/upload_targets.cpp"

namespace nelvo::share {
namespace {

void replay_upload(const char* target, void (*body)(std::string_view)) {
  nelvo::testing::replay_corpus("share", target, body);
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
