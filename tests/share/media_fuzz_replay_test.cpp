// Replays the media readers' fuzz corpora (tests/fuzz/share/corpus/media_*/)
// under the normal build and the sanitizers, and checks that the truncated,
// overflowing and zero-divisor seeds give no values.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

// The bodies are compiled here as well as into the libFuzzer programs.
#include "fuzz/share/media_targets.cpp"
#include "support/source_paths.h"

namespace nelvo::share {
namespace {

std::filesystem::path corpus(const std::string& target) {
  return nelvo::testing::source_dir() / "tests/fuzz/share/corpus" / target;
}

// Reads the whole file in binary mode, so no byte is translated on the way to a reader. A name
// that can't be opened gives an empty string and no error here; seed_file turns that into a test
// failure.
std::string seed(const std::string& target, const std::string& name) {
  std::ifstream in(corpus(target) / name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

MediaFile seed_file(const std::string& target, const std::string& name) {
  MediaFile f;
  f.open_bytes(seed(target, name));
  // The tests on single seeds expect zero, invalid or none, which an empty input could give as
  // well, so a misspelt or absent seed has to fail here. It is EXPECT and not ASSERT because
  // ASSERT returns without a value, which a function returning a MediaFile can't do.
  EXPECT_GT(f.size(), 0u) << target << "/" << name;
  return f;
}

// A target's name is also the name of its corpus directory. Nothing compares what a body produced:
// a seed passes when the body returns instead of ending the process.
TEST(FuzzReplay, MediaCorpora) {
  for (const auto& t : fuzz::kMediaTargets) {
    SCOPED_TRACE(t.name);
    ASSERT_TRUE(std::filesystem::is_directory(corpus(t.name)));
    int count = 0;
    for (const auto& e : std::filesystem::directory_iterator(corpus(t.name))) {
      t.body(seed(t.name, e.path().filename().string()));
      ++count;
    }
    // Without this count an empty directory would pass with nothing replayed.
    EXPECT_GT(count, 0);
  }
}

TEST(FuzzReplay, HostileMediaSeedsGiveNoValues) {
  {
    TMPEGaudio r;
    for (const char* name : {"free_format", "truncated"}) {
      MediaFile f = seed_file("media_mpeg", name);
      r.Load(f);
      EXPECT_FALSE(r.IsValid()) << name;
    }
  }
  {
    TFLACfile r;
    MediaFile f = seed_file("media_flac", "zero_rate");
    r.Load(f);
    EXPECT_EQ(r.BitRate(), 0u);
    EXPECT_EQ(r.Duration(), 0);
  }
  {
    TMonkey r;
    MediaFile f = seed_file("media_monkey", "zero_rate");
    r.Load(f);
    EXPECT_EQ(r.BitRate(), 0u);
    EXPECT_EQ(r.Duration(), 0);
  }
  {
    TMPCfile r;
    MediaFile f = seed_file("media_mpc", "zero_frames");
    r.Load(f);
    EXPECT_FALSE(r.valid);
  }
  {
    TTwinVQ r;
    MediaFile f = seed_file("media_twinvq", "zero_rate");
    EXPECT_FALSE(r.Load(f));
  }
  {
    TOggVorbis r;
    MediaFile f = seed_file("media_ogg", "zero_rate_overflowing_vendor");
    r.Load(f);
    EXPECT_FALSE(r.IsValid());
  }
  {
    TWAVFile r;
    MediaFile f = seed_file("media_wav", "zero_rate");
    r.Load(f);
    EXPECT_FALSE(r.valid);
    EXPECT_EQ(r.Duration(), 0);
  }
  {
    record_audioinfo out;
    MediaFile avi = seed_file("media_avi", "zero_micros");
    read_avi_info(avi, out);
    EXPECT_EQ(out.value1 + out.value2 + out.value3, 0u);
    MediaFile qt = seed_file("media_quicktime", "mvhd_zero_scale");
    read_quicktime_info(qt, out);
    EXPECT_EQ(out.value3, 0u);
  }
  // Each seed gets its own parser, so the duration checked comes from that seed alone.
  for (const char* name : {"atom_size_overflow", "mdat_64bit_overflow", "mvhd_zero_scale", "xmp_overflow"}) {
    TMP4Parser p;
    MediaFile f = seed_file("media_mp4", name);
    p.Parse(f);
    EXPECT_EQ(p.duration, 0u) << name;
  }
  {
    TDCImageInfo info;
    MediaFile f = seed_file("media_image", "jpeg_segment_loop");
    read_image_info(info, f);
    EXPECT_EQ(info.kind, ImageKind::none);
  }
}

}  // namespace
}  // namespace nelvo::share
