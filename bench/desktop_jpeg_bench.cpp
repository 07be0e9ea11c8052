// The desktop-sharing picture's encoding: the 600x400 corner at quality 75.
// Target: BM_DesktopPictureJpeg takes at most 1.1 times BM_CjpegSamePixels,
// libjpeg-turbo's own cjpeg -quality 75 run on the same pixels (its time
// includes starting the program, which the target accepts).
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/gui/jpeg.h"

extern char** environ;

namespace {

using namespace nelvo::platform::gui;

constexpr int kW = 600, kH = 400;

// A desktop-like picture: flat panels, text-like stripes and a gradient.
std::vector<std::uint8_t> desktop_pixels() {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(kW) * kH * 4);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      std::uint8_t* p = &px[(static_cast<std::size_t>(y) * kW + x) * 4];
      const bool panel = y < 30 || x < 60;
      const bool text = !panel && (y % 14) < 9 && ((x * 7 + y * 3) % 11) < 5;
      p[0] = panel ? 200 : text ? 20 : static_cast<std::uint8_t>(x * 255 / kW);
      p[1] = panel ? 180 : text ? 20 : static_cast<std::uint8_t>(y * 255 / kH);
      p[2] = panel ? 160 : text ? 20 : 230;
      p[3] = 0;
    }
  return px;
}

void BM_DesktopPictureJpeg(benchmark::State& state) {
  const auto px = desktop_pixels();
  for (auto _ : state) {
    auto jpeg = encode_jpeg(px, kW, kH, kW * 4, PixelLayout::bgrx, 75);
    benchmark::DoNotOptimize(jpeg);
  }
}
BENCHMARK(BM_DesktopPictureJpeg)->Unit(benchmark::kMillisecond);

void BM_CjpegSamePixels(benchmark::State& state) {
  const auto px = desktop_pixels();
  const auto ppm = std::filesystem::temp_directory_path() / ("nelvo-bench-desk-" + std::to_string(::getpid()) + ".ppm");
  {
    std::ofstream out(ppm, std::ios::binary);
    out << "P6\n" << kW << " " << kH << "\n255\n";
    for (std::size_t i = 0; i < px.size(); i += 4) out << px[i + 2] << px[i + 1] << px[i];
  }
  std::string prog = "cjpeg", q = "-quality", qv = "75", o = "-outfile", dev = "/dev/null", in = ppm.string();
  char* argv[] = {prog.data(), q.data(), qv.data(), o.data(), dev.data(), in.data(), nullptr};
  for (auto _ : state) {
    pid_t pid = -1;
    if (posix_spawnp(&pid, "cjpeg", nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("cjpeg (libjpeg-turbo-progs) is not installed");
      break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  std::filesystem::remove(ppm);
}
BENCHMARK(BM_CjpegSamePixels)->Unit(benchmark::kMillisecond);

}  // namespace
