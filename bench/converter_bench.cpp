// The converter's speed: a 60 s 720p clip made by ffmpeg, converted through a
// custom H.264 video profile applied to the converter (libx264 preset faster,
// level 4.1, AAC mono, same size), against the ffmpeg command line with the
// same settings on the
// same input in the same run. Target: at least 0.9 of ffmpeg's speed, read as
// the "speed_vs_ffmpeg" counter of the "ours" figure (ffmpeg's wall time over
// ours, measured once per process).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "media/converter.h"
#include "media/profiles.h"

namespace {

using namespace nelvo;

const std::string& source_clip() {
  static const std::string path = [] {
    std::string p = (std::filesystem::temp_directory_path() / "nelvo-bench-convert-720p.mkv").string();
    std::string cmd = "ffmpeg -hide_banner -nostdin -loglevel error -y -f lavfi -i testsrc2=size=1280x720:rate=25:"
                      "duration=60 -f lavfi -i sine=duration=60 -c:v libx264 -preset veryfast -pix_fmt yuv420p "
                      "-c:a aac '" + p + "'";
    if (std::system(cmd.c_str()) != 0) std::abort();
    return p;
  }();
  return path;
}

std::string out_path(const char* name) { return (std::filesystem::temp_directory_path() / name).string(); }

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double ffmpeg_seconds() {
  static const double s = [] {
    const std::string cmd = "ffmpeg -hide_banner -nostdin -loglevel error -y -i '" + source_clip() +
                            "' -c:v libx264 -preset faster -level 41 -c:a aac -ac 1 -sn '" + out_path("nelvo-bench-ffmpeg.mp4") + "'";
    const auto t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) std::abort();
    return seconds_since(t0);
  }();
  return s;
}

double ours_seconds() {
  media::TAVConverter c;
  c.InputFiles = {source_clip()};
  c.OutputFiles = {out_path("nelvo-bench-ours.mp4")};
  c.ConvertOptions().Synchronous = true;
  media::TAVCustomVideoProfile profile;
  profile.VideoEncoder = media::TCustomVideoEncoder::H264;
  profile.AudioEncoder = media::TCustomAudioEncoder::AAC;
  profile.AudioChannels = media::TCustomAudioChannels::mono1;
  profile.ApplyProfile(c);
  bool failed = false;
  c.OnError = [&](media::TAVConverter*, const std::string&, const std::string&, bool& handled) {
    failed = true;
    handled = true;
  };
  const auto t0 = std::chrono::steady_clock::now();
  c.Convert();
  c.WaitFor();
  if (failed) std::abort();
  return seconds_since(t0);
}

void BM_Convert720p_ffmpeg_cli(benchmark::State& state) {
  source_clip();
  for (auto _ : state) state.SetIterationTime(ffmpeg_seconds());
}
BENCHMARK(BM_Convert720p_ffmpeg_cli)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

void BM_Convert720p_ours(benchmark::State& state) {
  source_clip();
  double last = 0;
  for (auto _ : state) {
    last = ours_seconds();
    state.SetIterationTime(last);
  }
  state.counters["speed_vs_ffmpeg"] = ffmpeg_seconds() / last;
}
BENCHMARK(BM_Convert720p_ours)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
