// The share's media readers and the catalogue builder:
//  - reading the media values of a 1000-file corpus (ten kinds made by
//    ffmpeg, each copied 100 times) against ffprobe over a tenth of it,
//    scaled: the readers must be at least 10 times faster;
//  - hashing a finished file in the catalogue builder against sha1sum of
//    the same file: the ratio must stay at most 1.3.
// NELVO_CATALOGUE_BENCH_MIB sets the hashed file's size (default 1024).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "share/catalogue.h"
#include "share/metadata.h"

namespace {

namespace stdfs = std::filesystem;

// Made on the first call and the same path on each later one. The process id in the name keeps
// runs side by side apart.
const stdfs::path& bench_folder() {
  static const stdfs::path folder = [] {
    stdfs::path dir = stdfs::temp_directory_path() / ("nelvo-media-bench-" + std::to_string(::getpid()));
    stdfs::create_directories(dir);
    std::atexit([] {
      std::error_code ec;
      stdfs::remove_all(bench_folder(), ec);
    });
    return dir;
  }();
  return folder;
}

// Measures elapsed time, not this process's CPU time, so work done in a child started with
// std::system counts in full. The steady clock is not moved by changes to the system time.
double seconds_of(const std::function<void()>& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Makes one sample of each kind and copies it 100 times, once per process. The list is grouped by
// extension, 100 files in a row for each, and the ffprobe sampling relies on that order. ffmpeg's
// status is not looked at here: the && chain stops at the first failure, and copy_file then throws
// for the sample that is missing.
std::vector<stdfs::path> media_corpus() {
  static const std::vector<stdfs::path> files = [] {
    const std::string d = bench_folder().string();
    // Each command starts with its own cd, so that the short k.* output names land in the bench
    // folder.
    const std::string ff = "cd '" + d + "' && ffmpeg -hide_banner -loglevel error -y ";
    const std::string sine = ff + "-f lavfi -i sine=duration=5 ";
    const std::string video = ff + "-f lavfi -i testsrc=size=320x240:duration=5 ";
    (void)std::system((sine + "-c:a libmp3lame k.mp3 && " + sine + "-c:a aac k.aac && " + sine + "k.flac && " + sine +
                       "-c:a libvorbis k.ogg && " + sine + "-c:a wmav2 k.wma && " + video + "-c:v flv1 k.flv && " +
                       video + "-c:v mpeg4 k.avi && " + video + "-c:v mpeg4 -movflags faststart k.mov && " + video +
                       "-c:v libx264 k.mp4 && " + video + "-frames:v 1 k.jpg")
                          .c_str());
    std::vector<stdfs::path> out;
    for (const char* ext : {".mp3", ".aac", ".flac", ".ogg", ".wma", ".flv", ".avi", ".mov", ".mp4", ".jpg"}) {
      for (int i = 0; i < 100; ++i) {
        const stdfs::path p = bench_folder() / ("f" + std::to_string(i) + ext);
        stdfs::copy_file(bench_folder() / (std::string("k") + ext), p, stdfs::copy_options::overwrite_existing);
        out.push_back(p);
      }
    }
    return out;
  }();
  return files;
}

void BM_MediaValuesAgainstFfprobe(benchmark::State& state) {
  // Built ahead of the loop and outside both measured parts, so making the corpus is in neither
  // figure.
  const auto files = media_corpus();
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    // One set of readers serves all 1000 files, and its construction is not measured.
    nelvo::share::MetadataReaders readers;
    ours = seconds_of([&] {
      for (const auto& f : files) {
        nelvo::share::MediaMetadata m;
        benchmark::DoNotOptimize(
            nelvo::share::extract_media_metadata(readers, f.string(), f.extension().string(), nelvo::overlay::MediaType::audio, m));
      }
    });
    // The step of ten takes files 0, 10, ... 990: 100 files, ten of each kind. If they take 4 s,
    // the figure becomes 40 s for the whole corpus. The cost of starting a process for each file
    // is part of it.
    theirs = 10 * seconds_of([&] {
      for (std::size_t i = 0; i < files.size(); i += 10)
        (void)std::system(("ffprobe -v error -show_entries format=duration '" + files[i].string() + "' > /dev/null").c_str());
    });
  }
  state.counters["readers_s"] = ours;
  state.counters["ffprobe_s"] = theirs;
  state.counters["speedup"] = ours > 0 ? theirs / ours : 0;
}
BENCHMARK(BM_MediaValuesAgainstFfprobe)->Iterations(1)->Unit(benchmark::kSecond);

void BM_CatalogueHashAgainstSha1sum(benchmark::State& state) {
  const char* env = std::getenv("NELVO_CATALOGUE_BENCH_MIB");
  // Without the variable the file has 1024 blocks of 1 MiB. Text that has no leading number gives
  // 0, and so an empty file.
  const std::size_t mib = env ? std::strtoull(env, nullptr, 10) : 1024;
  const stdfs::path file = bench_folder() / "finished.bin";
  {
    std::ofstream f(file, std::ios::binary);
    // The fixed seed gives the same bytes in every run of the same size.
    std::mt19937_64 rng(3);
    std::vector<std::uint64_t> block((1 << 20) / 8);
    for (std::size_t i = 0; i < mib; ++i) {
      for (auto& w : block) w = rng();
      f.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }
  // Asked for after the block above has closed the stream; before that, buffered bytes could be
  // missing from the size.
  const std::uint64_t size = stdfs::file_size(file);
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    ours = seconds_of([&] { benchmark::DoNotOptimize(nelvo::share::tcatalog::hash_file(file.string(), size)); });
    theirs = seconds_of([&] { (void)std::system(("sha1sum '" + file.string() + "' > /dev/null").c_str()); });
  }
  state.counters["catalogue_s"] = ours;
  state.counters["sha1sum_s"] = theirs;
  // Lower is better here, unlike the speedup above: 3 s against 2.5 s gives 1.2.
  state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
}
BENCHMARK(BM_CatalogueHashAgainstSha1sum)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
