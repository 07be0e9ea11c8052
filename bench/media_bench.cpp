// The player's cost: a 60 s 720p H.264 + AAC clip made by ffmpeg, played in
// real time with SDL's disk audio (to /dev/null) and no display, against
// ffplay -nodisp -autoexit playing the same clip in the same run. Target:
// at most 1.3 times ffplay's CPU time.
//
// Note: ffplay's -nodisp also switches its video decoding off, so the
// figure "ours_audio_only" (DisableVideo) is the like-for-like one;
// "ours_av" decodes and converts every picture as well.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/dispatcher.h"
#include "media/player.h"

namespace {

using namespace nelvo;

double cpu_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

const std::string& clip() {
  static const std::string path = [] {
    std::string p = (std::filesystem::temp_directory_path() / "nelvo-bench-720p.mp4").string();
    std::string cmd = "ffmpeg -hide_banner -nostdin -loglevel error -y -f lavfi -i testsrc2=size=1280x720:rate=30:"
                      "duration=60 -f lavfi -i sine=duration=60 -c:v libx264 -preset veryfast -pix_fmt yuv420p "
                      "-c:a aac " + p;
    if (std::system(cmd.c_str()) != 0) std::abort();
    return p;
  }();
  return path;
}

double ffplay_cpu() {
  double before = cpu_seconds(RUSAGE_CHILDREN);
  pid_t pid = fork();
  if (pid == 0) {
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    execlp("ffplay", "ffplay", "-hide_banner", "-loglevel", "quiet", "-nodisp", "-autoexit", clip().c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  waitpid(pid, nullptr, 0);
  return cpu_seconds(RUSAGE_CHILDREN) - before;
}

double player_cpu(bool video) {
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
  setenv("SDL_VIDEODRIVER", "dummy", 1);
  double before = cpu_seconds(RUSAGE_SELF);
  {
    media::TMemorySurface surface;  // outlives the player, which empties it at the close
    media::TAVPlayer p;
    p.DisableVideo = !video;
    p.RegisterBitmap(&surface);
    bool finished = false;
    p.OnPlaybackFinished = [&](media::TAVPlayer*) { finished = true; };
    p.OpenMovie(clip(), false, true);
    auto& d = core::MainDispatcher::instance();
    while (!finished) {
      d.wait_for_work(5);
      d.run_due_timers();
    }
  }
  media::avplayer_unit_finalize();
  return cpu_seconds(RUSAGE_SELF) - before;
}

void BM_PlayerAgainstFfplay(benchmark::State& state) {
  clip();
  for (auto _ : state) {
    double ffplay = ffplay_cpu();
    double audio = player_cpu(false);
    double av = player_cpu(true);
    state.counters["ffplay_cpu_s"] = ffplay;
    state.counters["ours_audio_only_cpu_s"] = audio;
    state.counters["ours_av_cpu_s"] = av;
    state.counters["ratio_audio_only"] = audio / ffplay;
    state.counters["ratio_av"] = av / ffplay;
  }
}
BENCHMARK(BM_PlayerAgainstFfplay)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
