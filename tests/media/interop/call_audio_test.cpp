// Call audio against ffmpeg on loopback: ffmpeg's µ-law RTP stream played
// through the facade's receiver and speaker, and the facade's microphone
// stream received by ffmpeg through an SDP file. SDL's disk driver stands
// in for the sound card on both sides.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "media/media_fixture.h"
#include "media/mme.h"
#include "media/rtp.h"
#include "support/sandbox.h"
#include "support/scoped_env.h"

// posix_spawnp takes the child's environment as an argument, and this is the current one.
extern char** environ;

namespace nelvo::media {
namespace {

using testing::read_bytes;
using testing::run_ffmpeg;

// Waits for another program or thread to get somewhere; the deadline only
// ends a test that went wrong.
bool wait_until(const std::function<bool()>& done, int seconds = 30) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// RTP takes the even port and RTCP the odd one above it, where ffmpeg's sender report arrives.
// Zero means no pair was found.
std::uint16_t free_port_pair() {
  for (int i = 0; i < 50; ++i) {
    auto a = platform::UdpSocket::bind(platform::Endpoint{platform::Ipv4::from(127, 0, 0, 1), 0});
    if (!a) continue;
    const std::uint16_t p = static_cast<std::uint16_t>(a->local_endpoint()->port & ~1u);
    a->close();
    auto b = platform::UdpSocket::bind(platform::Endpoint{platform::Ipv4::from(0, 0, 0, 0), p});
    auto c = platform::UdpSocket::bind(
        platform::Endpoint{platform::Ipv4::from(0, 0, 0, 0), static_cast<std::uint16_t>(p + 1)});
    if (b && c && p > 1024) return p;
  }
  return 0;
}

// Whether some process has bound UDP port `port` (from /proc/net/udp).
bool udp_port_bound(std::uint16_t port) {
  std::ifstream in("/proc/net/udp");
  std::string line;
  char want[8];
  // The table prints ports as four upper-case hex digits, so 5004 is looked up as ":138C ". The
  // local address stands in front of column 20 and the remote one behind it, so the position check
  // keeps a remote port from matching.
  std::snprintf(want, sizeof want, ":%04X ", port);
  std::getline(in, line);
  while (std::getline(in, line))
    if (line.find(want) != std::string::npos && line.find(want) < 20) return true;
  return false;
}

std::vector<std::int16_t> samples(const ByteString& bytes) {
  // An odd last byte is dropped. The copy keeps the machine's byte order, so s16le data needs a
  // little-endian machine.
  std::vector<std::int16_t> out(bytes.size() / 2);
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

// The offset in `got` where `want` starts (its first nonzero stretch
// matching exactly), or -1.
long find_start(const std::vector<std::int16_t>& got, const std::vector<std::int16_t>& want, int tolerance) {
  std::size_t first = 0;
  while (first < want.size() && want[first] == 0) ++first;
  // Leading silence would match anywhere, so the comparison uses 64 samples from the first nonzero
  // one. If that is sample 1 and it matches at 101, the result is 100. A match earlier than the
  // skipped zeros gives a negative result, which callers reject.
  if (first + 64 > want.size()) return -1;
  for (std::size_t k = first; k + 64 <= got.size(); ++k) {
    bool match = true;
    for (std::size_t i = 0; i < 64 && match; ++i) match = std::abs(got[k + i] - want[first + i]) <= tolerance;
    if (match) return static_cast<long>(k) - static_cast<long>(first);
  }
  return -1;
}

class CallAudio : public ::testing::Test {
 protected:
  // The driver writes what is played to speaker.raw and reads the microphone from microphone.raw,
  // so the tone must exist before a test opens the capture device.
  void SetUp() override {
    env.set("SDL_AUDIODRIVER", "disk");
    env.set("SDL_DISKAUDIOFILE", (dir.path() / "speaker.raw").string());
    env.set("SDL_DISKAUDIOFILEIN", (dir.path() / "microphone.raw").string());
    env.set("SDL_DISKAUDIODELAY", "2");
    ASSERT_TRUE(run_ffmpeg("-f lavfi -i sine=frequency=440:sample_rate=8000:duration=1 -ac 1 -f s16le '" +
                           (dir.path() / "microphone.raw").string() + "'"));
  }
  TMmeSettings settings() {
    TMmeSettings s;
    s.rtp_endpoint = "rtp://127.0.0.1:9";  // the call names the port
    return s;
  }
  nelvo::testing::TempDir dir;
  nelvo::testing::ScopedEnv env;
};

TEST_F(CallAudio, FfmpegStreamPlaysOnTheSpeaker) {
  const std::uint16_t rx = free_port_pair();
  ASSERT_NE(rx, 0);
  tmme mme(2, settings());
  ASSERT_TRUE(mme.has_audio_output()) << "the disk driver lists its device";
  // The receiver must listen before ffmpeg sends, as UDP does not keep datagrams for a port nobody
  // has bound.
  mme.start_call_audio(static_cast<std::uint16_t>(rx + 10), rx);
  mme.start_wave_out();
  ASSERT_TRUE(mme.receiver()->active());

  const std::string sine = "-f lavfi -i sine=frequency=440:sample_rate=8000:duration=1 -ac 1 -c:a pcm_mulaw ";
  ASSERT_TRUE(run_ffmpeg(sine + "-f rtp rtp://127.0.0.1:" + std::to_string(rx)));
  // ffmpeg's own decode of the same µ-law bytes.
  const auto ul = dir.path() / "ref.ul";
  ASSERT_TRUE(run_ffmpeg(sine + "-f mulaw '" + ul.string() + "'"));
  ASSERT_TRUE(run_ffmpeg("-f mulaw -ar 8000 -ac 1 -i '" + ul.string() + "' -f s16le '" +
                         (dir.path() / "ref.raw").string() + "'"));
  const auto want = samples(read_bytes(dir.path() / "ref.raw"));
  ASSERT_EQ(want.size(), 8000u);

  // Delivered samples may still wait in the speaker's queue, so the queue must drain as well
  // before the stop, or the end of the tone could be missing from the file.
  ASSERT_TRUE(wait_until([&] { return mme.receiver()->SamplesDelivered() >= 8000; }));
  EXPECT_GE(mme.receiver()->SenderReports(), 1u) << "ffmpeg's RTCP sender report arrived";
  ASSERT_TRUE(wait_until([&] { return mme.wave_out()->Queued() == 0; }));
  mme.stop_call_audio();

  const auto got = samples(read_bytes(dir.path() / "speaker.raw"));
  const long start = find_start(got, want, 1);
  ASSERT_GE(start, 0);
  // The loop below indexes got without a check of its own and relies on this one.
  ASSERT_LE(static_cast<std::size_t>(start) + want.size(), got.size());
  int worst = 0;
  for (std::size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::abs(got[start + i] - want[i]));
  EXPECT_LE(worst, 1);
}

TEST_F(CallAudio, MicrophoneStreamDecodesInFfmpeg) {
  const std::uint16_t port = free_port_pair();
  ASSERT_NE(port, 0);
  const auto sdp = dir.path() / "call.sdp";
  std::ofstream(sdp) << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=call\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                     << "m=audio " << port << " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
  const std::string out = (dir.path() / "received.raw").string();
  const std::string sdp_path = sdp.string();
  // The SDP comes from a file but leads to udp and rtp, so all three protocols must be allowed.
  // Recording 1.5 s gives 12000 samples, which leaves room for the 8000 of the tone to start up to
  // 4000 samples late.
  std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y",
                                   "-protocol_whitelist", "file,udp,rtp", "-i", sdp_path,
                                   "-t", "1.5", "-f", "s16le", "-ac", "1", "-ar", "8000", out};
  // The pointers lead into the strings of args, which must stay unchanged until the spawn; the
  // null ends the list.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ), 0);
  // Packets sent before ffmpeg has bound its port would be lost, and the start of the tone with
  // them.
  ASSERT_TRUE(wait_until([&] { return udp_port_bound(port); }));

  tmme mme(2, settings());
  mme.set_call_consent(true);  // the user placed the call
  mme.start_call_audio(port, static_cast<std::uint16_t>(port + 10));
  ASSERT_TRUE(mme.wave_in()->active());
  int status = -1;
  // With WNOHANG the call gives 0 while ffmpeg runs and its pid once it has ended, which also
  // reaps it. Only after a timeout is it killed and waited for again.
  const bool ended = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; });
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(ended);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_GT(mme.transmitter()->PacketsSent(), 50u);
  mme.stop_call_audio();

  const auto fed = samples(read_bytes(dir.path() / "microphone.raw"));
  const auto got = samples(read_bytes(out));
  ASSERT_EQ(fed.size(), 8000u);
  // The wide tolerance only finds the position; the loop below judges each sample more tightly.
  const long start = find_start(got, fed, 600);
  ASSERT_GE(start, 0);
  ASSERT_LE(static_cast<std::size_t>(start) + fed.size(), got.size());
  for (std::size_t i = 0; i < fed.size(); ++i) {
    // Half a µ-law step at the sample's segment, with room to spare.
    const int tolerance = (std::abs(fed[i]) + 132) / 16 + 8;
    // The allowance grows with the level, as µ-law steps do: a sample of 0 may be off by 16, one
    // of 4000 by 266.
    ASSERT_LE(std::abs(got[start + i] - fed[i]), tolerance) << "sample " << i;
  }
  // With the position known, one sample must match exactly, not just within the tolerance.
  EXPECT_EQ(MulawDecode(MulawEncode(fed[100])), got[start + 100]) << "ffmpeg decodes our codes as we do";
}

}  // namespace
}  // namespace nelvo::media
