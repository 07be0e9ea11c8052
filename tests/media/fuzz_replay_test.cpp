/*
 * Feeds the stored fuzz inputs to the fuzz entry points as ordinary tests, one test for each
 * corpus directory. Each test reads its files whole, hands over pointer and size, and counts them.
 * The tests check no results of their own, so a bad input shows as a crash or as a failure raised
 * inside the entry point. The minimum counts keep an empty or shrunken corpus from passing
 * unnoticed.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "fuzz/media/convert_options_fuzz.h"
#include "fuzz/media/inputs_fuzz.h"
#include "fuzz/media/profiles_fuzz.h"
#include "fuzz/media/rtp_fuzz.h"
#include "media_fixture.h"
#include "support/source_paths.h"

namespace nelvo::media {
namespace {

TEST(FuzzCorpus, ReplaysEveryInput) {
  std::filesystem::path dir = nelvo::testing::source_dir() / "tests/fuzz/media/inputs_corpus";
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    ByteString bytes = testing::read_bytes(entry.path());
    // Directory order is unspecified, so the trace names the file behind a failure.
    SCOPED_TRACE(entry.path().filename().string());
    fuzz::one_input(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    ++n;
  }
  EXPECT_GE(n, 10);
  // FFmpeg's log level is shared by the whole process, so later tests get a known one.
  av_log_set_level(AV_LOG_INFO);
}

TEST(FuzzCorpus, ReplaysConverterOptions) {
  std::filesystem::path dir = nelvo::testing::source_dir() / "tests/fuzz/media/convert_options_corpus";
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    ByteString bytes = testing::read_bytes(entry.path());
    SCOPED_TRACE(entry.path().filename().string());
    fuzz::convert_options_input(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    ++n;
  }
  EXPECT_GE(n, 6);
}

TEST(FuzzCorpus, ReplaysProfileFiles) {
  std::filesystem::path dir = nelvo::testing::source_dir() / "tests/fuzz/media/profiles_corpus";
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    ByteString bytes = testing::read_bytes(entry.path());
    SCOPED_TRACE(entry.path().filename().string());
    fuzz::profiles_input(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    ++n;
  }
  EXPECT_GE(n, 6);
}

TEST(FuzzCorpus, ReplaysCallDatagrams) {
  std::filesystem::path dir = nelvo::testing::source_dir() / "tests/fuzz/media/rtp_corpus";
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    ByteString bytes = testing::read_bytes(entry.path());
    SCOPED_TRACE(entry.path().filename().string());
    // The size goes along because a datagram may hold zero bytes.
    fuzz::rtp_input(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    ++n;
  }
  EXPECT_GE(n, 9);
}

}  // namespace
}  // namespace nelvo::media
