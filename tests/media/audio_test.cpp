// The player's sound through SDL2_mixer's disk driver: what the mixer wrote
// is compared with ffmpeg's own decode of the same file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "core/clock.h"
#include "media/player.h"
#include "media_fixture.h"
#include "support/sandbox.h"
#include "support/scoped_env.h"

namespace nelvo::media {
namespace {

using testing::pump_until;
using testing::read_bytes;
using testing::run_ffmpeg;

std::vector<std::int16_t> samples(const ByteString& b) {
  std::vector<std::int16_t> s(b.size() / 2);
  std::memcpy(s.data(), b.data(), s.size() * 2);
  return s;
}

std::size_t first_loud(const std::vector<std::int16_t>& s, std::size_t from = 0) {
  for (std::size_t i = from; i < s.size(); ++i)
    if (std::abs(s[i]) > 64) return i;
  return s.size();
}

// Cuts out every run of at least 16 wholly silent frames of interleaved
// stereo that sound follows. The device writes silence whenever a player is paused or its queue
// runs dry (the opening step plays before the file is queued, and a loaded
// machine starves the mixer at any point), which is right for a live device
// but shifts the rest of the mix. A tone is never silent for 16 frames, so
// what remains is exactly what the players gave, in order.
std::vector<std::int16_t> without_silent_runs(const std::vector<std::int16_t>& s) {
  constexpr std::size_t kRun = 16;
  std::vector<std::int16_t> out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i + 1 < s.size()) {
    std::size_t j = i;
    while (j + 1 < s.size() && s[j] == 0 && s[j + 1] == 0) j += 2;
    if (j == i) {
      out.push_back(s[i]);
      out.push_back(s[i + 1]);
      i += 2;
      continue;
    }
    if ((j - i) / 2 < kRun || j + 1 >= s.size()) out.insert(out.end(), s.begin() + std::ptrdiff_t(i), s.begin() + std::ptrdiff_t(j));
    i = j;
  }
  return out;
}

double rms(const std::vector<std::int16_t>& s, std::size_t from, std::size_t count) {
  double sum = 0;
  for (std::size_t i = from; i < from + count && i < s.size(); ++i) sum += double(s[i]) * s[i];
  return std::sqrt(sum / double(count));
}

// The level of the last 250 ms of a steady 440 Hz tone in interleaved
// stereo: the median RMS of five 50 ms blocks (each exactly 22 periods, so
// no block depends on where it starts) before the final block, which may be
// cut. The median stays true when a late mixer call left a gap in one block.
double tail_level(const std::vector<std::int16_t>& s) {
  constexpr std::size_t kBlock = 4410;  // 2205 frames
  std::size_t end = s.size();
  while (end > 0 && std::abs(s[end - 1]) <= 64) --end;
  if (end < 7 * kBlock) return 0;
  std::vector<double> levels;
  for (std::size_t k = 1; k <= 5; ++k) levels.push_back(rms(s, end - (k + 1) * kBlock, kBlock));
  std::sort(levels.begin(), levels.end());
  return levels[2];
}

// Strength of `freq` Hz in the left channel of interleaved stereo.
double tone(const std::vector<std::int16_t>& s, std::size_t from, std::size_t frames, double freq) {
  double coeff = 2 * std::cos(2 * M_PI * freq / 44100), s1 = 0, s2 = 0;
  for (std::size_t i = 0; i < frames && from + 2 * i < s.size(); ++i) {
    double v = s[from + 2 * i] + coeff * s1 - s2;
    s2 = s1;
    s1 = v;
  }
  return std::sqrt(s1 * s1 + s2 * s2 - coeff * s1 * s2) / double(frames);
}

class Audio : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("SDL_AUDIODRIVER", "disk");
    env.set("SDL_DISKAUDIOFILE", (dir.path() / "mix.raw").string());
    // 1 ms per 512-sample block: eleven times real time, and the file grows
    // by a bounded 2 MB/s (no delay at all grows it without limit).
    env.set("SDL_DISKAUDIODELAY", "1");
  }
  void TearDown() override { avplayer_unit_finalize(); }

  // Closes the device and answers what the mixer wrote.
  std::vector<std::int16_t> mixed() {
    avplayer_unit_finalize();
    return samples(read_bytes(dir.path() / "mix.raw"));
  }

  // The mix as the players gave it, without the device's silent gaps.
  std::vector<std::int16_t> heard() { return without_silent_runs(mixed()); }

  std::string make(const std::string& name, const std::string& args) {
    std::string path = (dir.path() / name).string();
    EXPECT_TRUE(run_ffmpeg(args + " " + path));
    return path;
  }

  // Opens paused, lets the read thread queue the whole (short) file, then
  // plays to its end.
  void play_through(TAVPlayer& p, const std::string& path, int* finished) {
    p.OnPlaybackFinished = [finished](TAVPlayer*) { ++*finished; };
    p.OpenMovie(path, true, true);
    ASSERT_TRUE(p.GetPlaying());
    ASSERT_TRUE(pump_until(*clock, [&] { return p.InputEnded(); }));
    p.Play();
    ASSERT_TRUE(pump_until(*clock, [&] { return *finished > 0; }));
  }

  nelvo::testing::TempDir dir;
  nelvo::testing::ScopedEnv env;
  core::ScopedManualClock clock;
};

TEST_F(Audio, MixerWritesWhatFfmpegDecodes) {
  const char* cases[][2] = {
      {"s.mp3", "-f lavfi -i sine=frequency=440:duration=0.6 -ac 2 -c:a libmp3lame"},
      {"s.ogg", "-f lavfi -i sine=frequency=523:duration=0.6 -ac 2 -c:a libvorbis"},
      {"m.mp3", "-f lavfi -i sine=frequency=300:duration=0.6 -ac 1 -ar 22050 -c:a libmp3lame"},  // mono, upmixed
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c[0]);
    std::string path = make(c[0], c[1]);
    ASSERT_TRUE(run_ffmpeg("-i " + path + " -f s16le -ar 44100 -ac 2 " + dir.str() + "/ref.raw"));
    auto ref = samples(read_bytes(dir.path() / "ref.raw"));
    int finished = 0;
    {
      TAVPlayer p;
      play_through(p, path, &finished);
      EXPECT_GE(p.MixerChannel(), 0);
      pump_until(*clock, [] { return false; }, 200);
      EXPECT_EQ(finished, 1) << "the end is reported once";
    }
    auto out = heard();
    std::size_t r0 = first_loud(ref), o0 = first_loud(out);
    ASSERT_LT(r0, ref.size());
    ASSERT_LT(o0, out.size()) << "something was heard";
    ASSERT_EQ(r0 % 2, o0 % 2);
    // The first loud sample of a resampled ramp may fall a frame apart:
    // align on the best of a few frames either way.
    std::size_t n = ref.size() - r0 - 64, worst = SIZE_MAX;
    ASSERT_LE(o0 + n + 64, out.size());
    for (int d = -32; d <= 32; d += 2) {
      if (int(o0) + d < 0) continue;
      std::size_t w = 0;
      for (std::size_t i = 0; i < n; ++i)
        w = std::max<std::size_t>(w, std::abs(int(ref[r0 + i]) - int(out[o0 + d + i])));
      worst = std::min(worst, w);
    }
    EXPECT_LE(worst, 2u) << "the mixer's PCM matches ffmpeg's decode";
  }
}

TEST_F(Audio, AStillPictureHasNoLengthToShow) {
  // ffmpeg gives a single PNG no duration: the player shows 0, not the
  // "no value" mark read as microseconds.
  std::string path = make("still.png", "-f lavfi -i testsrc=size=64x48 -frames:v 1");
  TAVPlayer p;
  p.OpenMovie(path, true, true);
  ASSERT_TRUE(p.GetPlaying());
  EXPECT_EQ(p.Duration, 0);
  EXPECT_GE(p.GetPosition(), 0);
}

TEST_F(Audio, VolumeHalvesTheNextAudioAndTwoPlayersMix) {
  std::string a = make("a.mp3", "-f lavfi -i sine=frequency=440:duration=0.6 -ac 2 -c:a libmp3lame");
  std::string b = make("b.ogg", "-f lavfi -i sine=frequency=1500:duration=0.6 -ac 2 -c:a libvorbis");
  ASSERT_TRUE(run_ffmpeg("-i " + a + " -f s16le -ar 44100 -ac 2 " + dir.str() + "/ref.raw"));
  auto ref = samples(read_bytes(dir.path() / "ref.raw"));
  {
    int finished = 0;
    TAVPlayer p;
    p.OnPlaybackFinished = [&](TAVPlayer*) { ++finished; };
    p.OpenMovie(a, true, true);
    ASSERT_TRUE(pump_until(*clock, [&] { return p.InputEnded(); }));
    p.SetVolume(0.5);
    p.Play();
    ASSERT_TRUE(pump_until(*clock, [&] { return finished > 0; }));
  }
  auto out = mixed();
  // Audio decoded before SetVolume keeps the gain it had; how much that is
  // depends on how far the decoder ran ahead, which scheduling decides. The
  // end of the tone is decoded after it on every machine, so the gain is
  // read there, against the same stretch of ffmpeg's decode.
  const double ratio = tail_level(out) / tail_level(ref);
  EXPECT_NEAR(ratio, 0.5, 0.02);

  // Two players at once: two channels, both heard in the mix.
  {
    int fa = 0, fb = 0;
    TAVPlayer pa, pb;
    pa.OnPlaybackFinished = [&](TAVPlayer*) { ++fa; };
    pb.OnPlaybackFinished = [&](TAVPlayer*) { ++fb; };
    pa.OpenMovie(a, true, true);
    pb.OpenMovie(b, true, true);
    EXPECT_NE(pa.MixerChannel(), pb.MixerChannel());
    ASSERT_TRUE(pump_until(*clock, [&] {
      return pa.InputEnded() && pb.InputEnded();
    }));
    pa.Play();
    pb.Play();
    ASSERT_TRUE(pump_until(*clock, [&] { return fa > 0 && fb > 0; }));
    pa.CloseMovie();
    EXPECT_EQ(mixer_open_count(), 2) << "closing a player leaves the device open";
  }
  out = mixed();
  const std::size_t o0 = first_loud(out);
  ASSERT_LT(o0 + 2 * 8192, out.size());
  // The disk driver runs ahead of real time, so where each player starts in
  // the file depends on scheduling: look for each tone across the whole mix.
  double a440 = 0, a1500 = 0, a3000 = 0;
  for (std::size_t at = o0; at + 2 * 8192 <= out.size(); at += 2048) {
    a440 = std::max(a440, tone(out, at, 8192, 440));
    a1500 = std::max(a1500, tone(out, at, 8192, 1500));
    a3000 = std::max(a3000, tone(out, at, 8192, 3000));
  }
  EXPECT_GT(a440, 1000);
  EXPECT_GT(a1500, 1000);
  EXPECT_LT(a3000, 100) << "a tone neither plays";
}

}  // namespace
}  // namespace nelvo::media

namespace nelvo::media {
namespace {

class Player : public Audio {};

TEST_F(Player, OpenErrorsAndTheClosedState) {
  TAVPlayer p;
  EXPECT_EQ(p.GetPosition(), 0) << "nothing open";
  p.SetPosition(3);  // nothing open: nothing happens
  EXPECT_EQ(p.GetPosition(), 0);
  p.CloseMovie();  // nothing open: returns at once

  std::string missing = (dir.path() / "missing.mp3").string();
  try {
    p.OpenMovie(missing, false, true);
    ADD_FAILURE() << "a missing file opens";
  } catch (const std::exception& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Failed to open the file:Can not open file " + missing +
                                                  " with error! "))
        << e.what();
  }
  EXPECT_FALSE(p.GetPlaying());

  std::vector<std::string> errors;
  p.OnConnectionError = [&](TAVPlayer*, const std::string& e) { errors.push_back(e); };
  p.OpenMovie(missing, false, false);
  ASSERT_TRUE(pump_until(*clock, [&] { return !errors.empty(); }));
  EXPECT_EQ(errors[0], "Can not open file " + missing + " with error!");
  EXPECT_FALSE(p.GetPlaying());

  // A file with nothing but subtitles.
  std::ofstream(dir.path() / "s.srt") << "1\n00:00:00,000 --> 00:00:01,000\nHello\n\n";
  std::string subs = make("s.mkv", "-i " + (dir.path() / "s.srt").string() + " -c:s srt");
  try {
    p.OpenMovie(subs, false, true);
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Failed to open the file:Could not open codecs")) << e.what();
  }

  // Truncated and corrupted media fail with the texts, never crash.
  std::string good = make("t.mp4", "-f lavfi -i sine=duration=0.3 -c:a aac");
  ByteString bytes = read_bytes(good);
  testing::write_bytes(dir.path() / "cut.mp4", bytes.substr(0, bytes.size() / 3));
  ByteString noise = bytes;
  for (std::size_t i = 0; i < noise.size(); i += 7) noise[i] = static_cast<char>(noise[i] ^ 0x5A);
  testing::write_bytes(dir.path() / "noise.mp4", noise);
  for (const char* name : {"cut.mp4", "noise.mp4"}) {
    try {
      p.OpenMovie((dir.path() / name).string(), false, true);
      pump_until(*clock, [] { return false; }, 300);
      p.CloseMovie();
    } catch (const std::exception& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("Failed to open the file:")) << e.what();
    }
  }
}

TEST_F(Player, PlaysAnInMemoryStreamFromItsStartAndSeeks) {
  std::string path = make("s.mp3", "-f lavfi -i sine=frequency=440:duration=3 -ac 2 -c:a libmp3lame");
  ByteString bytes = read_bytes(path);
  TByteStringStream stream(bytes);
  std::uint64_t handle = RegisterMediaStream(&stream);
  stream.Seek(1000, 0);  // wherever it stands, the player reads from 0
  env.set("SDL_DISKAUDIODELAY", "11");  // real time: 512 samples at 44100 Hz

  std::vector<std::pair<int, std::string>> log;
  int started = 0, finished = 0;
  TAVPlayer p;
  p.OnStart = [&](TAVPlayer*) { ++started; };
  p.OnPlaybackFinished = [&](TAVPlayer*) { ++finished; };
  p.OpenMovie(MediaStreamAddress(handle, ".mp3"), true, true);
  EXPECT_EQ(started, 1);
  EXPECT_TRUE(p.GetPlaying());
  EXPECT_NEAR(p.Duration, 3.0, 0.1);
  EXPECT_EQ(p.AudioStreamCount(), 1);
  EXPECT_FALSE(p.Infinite());
  ASSERT_TRUE(pump_until(*clock, [&] { return p.Paused(); })) << "one step, then paused";

  // Seeks forward and back land in range: read as soon as the sound after
  // the seek plays (in real time here, so there is time to read it).
  for (double target : {2.0, 0.5}) {
    p.Pause();
    p.SetPosition(target);
    ASSERT_TRUE(pump_until(*clock, [&] { return !p.SeekPending(); }));
    p.Play();
    double pos = 0;
    ASSERT_TRUE(pump_until(*clock, [&] { return (pos = p.GetPosition()) > 0; }));
    EXPECT_GE(pos, target - 0.5);
    EXPECT_LE(pos, target + 0.5);
  }
  // Without a system bus no inhibitor is taken, and nothing fails.
  env.set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string());
  clock->advance(30000);
  EXPECT_TRUE(p.GetPlaying());
  EXPECT_FALSE(p.KeepingAwake());
  p.CloseMovie();
  pump_until(*clock, [] { return false; }, 200);
  EXPECT_EQ(finished, 0) << "no end is reported after the close";
  UnregisterMediaStream(handle);
}

}  // namespace
}  // namespace nelvo::media

namespace nelvo::media {
namespace {

class Video : public Audio {};

// Paused at open: the first picture is shown and playback stops there. The
// surface holds frame 0 as ffmpeg itself crops and converts it.
TEST_F(Video, FirstPictureMatchesFfmpegAndStaysPaused) {
  struct Case {
    const char* name;
    int w, h;
    const char* codecs;
  } cases[] = {
      {"v.mp4", 320, 240, "-c:v libx264 -pix_fmt yuv420p -c:a aac"},
      {"wide.mkv", 1372, 100, "-c:v libx264 -pix_fmt yuv420p -c:a libvorbis"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = make(c.name, fmt::format("-f lavfi -i testsrc2=size={}x{}:rate=25:duration=0.4 -f lavfi -i "
                                                "sine=duration=0.4 -shortest {}",
                                                c.w, c.h, c.codecs));
    ASSERT_TRUE(run_ffmpeg("-i " + path + " -vf 'crop=floor(iw/16)*16:floor(ih/16)*16' -pix_fmt bgra -frames:v 1 " +
                           "-f rawvideo " + dir.str() + "/ref.bgra"));
    ByteString ref = read_bytes(dir.path() / "ref.bgra");
    const int w = c.w / 16 * 16, h = c.h / 16 * 16;
    ASSERT_EQ(ref.size(), std::size_t(w) * h * 4);

    TMemorySurface surface;
    int displays = 0;
    {
      TAVPlayer p;
      p.RegisterBitmap(&surface);
      p.OnVideoDisplay = [&](TAVPlayer*) { ++displays; };
      p.OpenMovie(path, true, true);
      EXPECT_EQ(p.VideoStreamCount(), 1);
      EXPECT_EQ(p.AudioStreamCount(), 1);
      ASSERT_TRUE(pump_until(*clock, [&] { return displays >= 1 && p.Paused(); }));
      pump_until(*clock, [] { return false; }, 300);
      EXPECT_EQ(displays, 1) << "stopped on the first picture";
      EXPECT_EQ(p.VideoWidth(), w);
      EXPECT_EQ(p.VideoHeight(), h);
      ASSERT_EQ(surface.Width(), w);
      ASSERT_EQ(surface.Height(), h);
      std::size_t worst = 0;
      for (std::size_t i = 0; i < ref.size(); ++i)
        worst = std::max<std::size_t>(worst, std::abs(int(std::uint8_t(ref[i])) - int(std::uint8_t(surface.Pixels()[i]))));
      EXPECT_LE(worst, 2u) << "frame 0 as ffmpeg converts it";
      p.CloseMovie();
      EXPECT_EQ(surface.Width(), 0) << "the close empties the surfaces";
    }
  }
}

TEST_F(Video, PlaysToTheEndAndSeeksBothWays) {
  // A key frame every 0.2 s, so a key-frame seek lands close before its target.
  std::string path =
      make("v.mp4", "-f lavfi -i testsrc2=size=160x96:rate=25:duration=3 -c:v libx264 -g 5 -pix_fmt yuv420p");
  TMemorySurface surface;
  int displays = 0, finished = 0;
  TAVPlayer p;
  p.RegisterBitmap(&surface);
  p.OnVideoDisplay = [&](TAVPlayer*) { ++displays; };
  p.OnPlaybackFinished = [&](TAVPlayer*) { ++finished; };
  p.FrameDrop = false;  // a loaded machine must not thin out the count
  p.ClockType = TAVClock::clVideo;  // the position is then the shown picture's
  p.OpenMovie(path, true, true);
  EXPECT_NEAR(p.VideoFrameRate(), 25.0, 0.01);
  ASSERT_TRUE(pump_until(*clock, [&] { return displays == 1 && p.Paused(); }));
  for (double target : {2.0, 0.5}) {
    int before = displays;
    p.SetPosition(target);
    ASSERT_TRUE(pump_until(*clock, [&] { return displays > before && p.Paused(); })) << target;
    EXPECT_GE(p.GetPosition(), target - 0.25) << target;
    EXPECT_LE(p.GetPosition(), target + 0.05) << target;
  }
  p.Play();
  ASSERT_TRUE(pump_until(*clock, [&] { return finished > 0; }));
  EXPECT_GT(displays, 25);
  EXPECT_EQ(finished, 1);
}

}  // namespace
}  // namespace nelvo::media

namespace nelvo::media {
namespace {

class Capture : public Audio {};

TEST_F(Capture, BitmapCaptureShowsTheSurface) {
  TMemorySurface source(12);  // a padded source
  source.SetSize(48, 32);
  std::uint8_t* bits = nullptr;
  int pitch = 0;
  ASSERT_TRUE(source.Map(bits, pitch));
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 48; ++x) {
      std::uint8_t* p = bits + y * pitch + 4 * x;
      p[0] = std::uint8_t(x * 5), p[1] = std::uint8_t(y * 7), p[2] = std::uint8_t(x ^ y), p[3] = 255;
    }
  std::uint64_t handle = RegisterCaptureBitmap(&source);

  TMemorySurface shown;
  int displays = 0;
  TAVPlayer p;
  p.InputFormat = "bmpcap";
  p.RegisterBitmap(&shown);
  p.OnVideoDisplay = [&](TAVPlayer*) { ++displays; };
  p.OpenMovie(std::to_string(handle), true, true);
  EXPECT_TRUE(p.Infinite());
  ASSERT_TRUE(pump_until(*clock, [&] { return displays >= 1 && p.Paused(); }));
  ASSERT_EQ(shown.Width(), 48);
  ASSERT_EQ(shown.Height(), 32);
  for (int y = 0; y < 32; ++y)
    ASSERT_EQ(std::memcmp(shown.Pixels().data() + y * 48 * 4, bits + y * pitch, 48 * 4), 0) << y;
  p.CloseMovie();
  UnregisterCaptureBitmap(handle);

  p.OpenMovie(std::to_string(handle), false, false);  // unregistered now
  std::string error;
  p.OnConnectionError = [&](TAVPlayer*, const std::string& e) { error = e; };
  ASSERT_TRUE(pump_until(*clock, [&] { return !error.empty(); }));
  EXPECT_EQ(error, "Can not open file " + std::to_string(handle) + " with error!");
}

}  // namespace
}  // namespace nelvo::media

namespace nelvo::media {
namespace {

class Streams : public Audio {};

TEST_F(Streams, SwitchesAudioAndListsSubtitlesOfAnMkv) {
  std::ofstream(dir.path() / "s.srt") << "1\n00:00:00,000 --> 00:00:01,000\nHello\n\n";
  std::string path = make("two.mkv", "-f lavfi -i sine=frequency=440:duration=1.5 -f lavfi -i "
                                     "sine=frequency=1500:duration=1.5 -i " + (dir.path() / "s.srt").string() +
                                     " -map 0 -map 1 -map 2 -c:a libvorbis -ac 2 -c:s srt -metadata title=Two");
  std::vector<std::pair<int, std::string>> log;
  int finished = 0;
  {
    TAVPlayer p;
    p.OnLog = [&](TAVPlayer*, int level, const std::string& text) { log.emplace_back(level, text); };
    p.OnPlaybackFinished = [&](TAVPlayer*) { ++finished; };
    p.OpenMovie(path, true, true);
    EXPECT_EQ(p.AudioStreamCount(), 2);
    EXPECT_EQ(p.SubtitleStreamCount(), 1) << "listed, though without video it does not open";
    EXPECT_EQ(p.SubtitleStreamIndex(), -1);
    EXPECT_EQ(p.AudioStreamIndex(), 0);
    ASSERT_EQ(p.AudioStreamProperties().size(), 2u);
    EXPECT_EQ(p.AudioStreamProperties()[1]->CodecName(), "vorbis");
    EXPECT_NE(std::find(p.Metadatas().begin(), p.Metadatas().end(), "title=Two"), p.Metadatas().end());
    EXPECT_EQ(p.GetShoutcastMeta(), "");

    p.Play();
    p.SetAudioStreamIndex(1);
    ASSERT_TRUE(pump_until(*clock, [&] { return p.AudioStreamIndex() == 1 && p.MixerChannel() >= 0; }));
    ASSERT_TRUE(pump_until(*clock, [&] { return finished > 0; }));
  }
  auto out = mixed();
  std::size_t last = out.size();
  while (last > 0 && std::abs(out[last - 1]) < 64) --last;
  ASSERT_GT(last, 2u * 8192 + 4410);
  std::size_t from = (last - 2 * 8192 - 4410) & ~std::size_t(1);
  EXPECT_GT(tone(out, from, 8192, 1500), 1000) << "the second stream plays after the switch";
  EXPECT_LT(tone(out, from, 8192, 440), 100);
}

TEST_F(Streams, OptionsAndThePlayRange) {
  std::string path = make("s.mp3", "-f lavfi -i sine=frequency=440:duration=2 -ac 2 -c:a libmp3lame");
  TAVPlayer p;
  p.Options = {"ignore_length=1"};  // a WAV demuxer option: the MP3 demuxer does not take it
  try {
    p.OpenMovie(path, false, true);
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Failed to open the file:Option ignore_length not found! "))
        << e.what();
  }
  p.Options = {"probesize=100000", "no_such_option=1"};  // unknown names are ignored
  p.EndTime = 300000;
  int finished = 0;
  p.OnPlaybackFinished = [&](TAVPlayer*) { ++finished; };
  p.OpenMovie(path, false, true);
  EXPECT_NEAR(p.Duration, 0.3, 1e-9);
  ASSERT_TRUE(pump_until(*clock, [&] { return finished > 0; }));
  pump_until(*clock, [] { return false; }, 300);
  EXPECT_EQ(finished, 1) << "the end of the range is reported once";
  EXPECT_LE(p.GetPosition(), 0.3 + 1e-9);
}

}  // namespace
}  // namespace nelvo::media

namespace nelvo::media {
namespace {

TEST_F(Streams, AudioOnlySourcesShowTheCover) {
  std::string path = make("s.ogg", "-f lavfi -i sine=duration=1 -c:a libvorbis");
  ByteString cover(16 * 8 * 4, '\x7f');
  TMemorySurface shown;
  int displays = 0;
  TAVPlayer p;
  p.RegisterBitmap(&shown);
  p.SetCoverImage(16, 8, cover);
  EXPECT_EQ(shown.Width(), 16);
  p.OnVideoDisplay = [&](TAVPlayer*) { ++displays; };
  p.OpenMovie(path, false, true);
  ASSERT_TRUE(pump_until(*clock, [&] { return displays > 0; }));
  EXPECT_EQ(shown.Pixels(), cover);
}

}  // namespace
}  // namespace nelvo::media

namespace nelvo::media {
namespace {

// An AirPlay session: ALAC frames delivered through the record's queue play
// as ffmpeg decodes them; aborting the queue ends the playback.
TEST_F(Streams, AirInputPlaysDeliveredFrames) {
  std::string src = make("a.m4a", "-f lavfi -i sine=frequency=330:duration=0.5 -ac 2 -c:a alac");
  ASSERT_TRUE(run_ffmpeg("-i " + src + " -f s16le -ar 44100 -ac 2 " + dir.str() + "/ref.raw"));
  auto ref = samples(read_bytes(dir.path() / "ref.raw"));
  AVFormatContext* in = nullptr;
  ASSERT_EQ(avformat_open_input(&in, src.c_str(), nullptr, nullptr), 0);
  ASSERT_GE(avformat_find_stream_info(in, nullptr), 0);
  const std::uint8_t* x = in->streams[0]->codecpar->extradata;
  auto be32 = [&](int at) { return (x[at] << 24) | (x[at + 1] << 16) | (x[at + 2] << 8) | x[at + 3]; };
  AVPacket* flush = av_packet_alloc();
  AVPacket* eof = av_packet_alloc();
  {
    TAVPacketQueue queue(flush, eof);
    queue.Start();
    TAirRecord record{fmt::format("96 {} 0 {} {} {} {} {} 255 0 0 {}", be32(12), x[17], x[18], x[19], x[20], x[21],
                                  be32(32)),
                      &queue};
    std::uint64_t handle = RegisterAirRecord(&record);
    AVPacket* pkt = av_packet_alloc();
    while (av_read_frame(in, pkt) >= 0) {
      AVPacket* copy = av_packet_alloc();
      av_packet_move_ref(copy, pkt);
      queue.Put(copy);
    }
    av_packet_free(&pkt);
    int finished = 0;
    {
      TAVPlayer p;
      p.InputFormat = "air";
      p.OnPlaybackFinished = [&](TAVPlayer*) { ++finished; };
      p.OpenMovie(std::to_string(handle), true, true);
      ASSERT_EQ(p.AudioStreamIndex(), 0) << p.LastErrorMessage();
      ASSERT_TRUE(pump_until(*clock, [&] { return queue.NbPackets() == 0; }));
      pump_until(*clock, [] { return false; }, 100);  // the last frame reaches the player's queue
      queue.Abort();  // the session ends
      p.Play();
      ASSERT_TRUE(pump_until(*clock, [&] { return finished > 0; }));
    }
    UnregisterAirRecord(handle);
  }
  av_packet_free(&flush);
  av_packet_free(&eof);
  avformat_close_input(&in);
  auto out = heard();
  std::size_t r0 = first_loud(ref), o0 = first_loud(out);
  ASSERT_LT(o0, out.size());
  std::size_t n = ref.size() - r0, worst = 0;
  ASSERT_LE(o0 + n, out.size());
  for (std::size_t i = 0; i < n; ++i) worst = std::max<std::size_t>(worst, std::abs(int(ref[r0 + i]) - int(out[o0 + i])));
  EXPECT_LE(worst, 2u);
}

}  // namespace
}  // namespace nelvo::media
