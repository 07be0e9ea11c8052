/*
 * Drives the media facade through a call's life with a fake audio device layer, so that opened and
 * closed devices can be counted while the converter and the UDP sockets are real. Video comes from
 * a generated test picture, and sockets on this machine receive the packets. Capture needs consent
 * first: the tests call set_call_consent before they expect a microphone or a converter, and
 * stop_call_audio takes the consent back. Each facade gets a FakeAudio declared before it, because
 * the streams it opens refer back to that object until they close.
 */
#include "media/mme.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "converter_fixture.h"
#include "facade_fixture.h"
#include "media/converter.h"
#include "media/rtp.h"
#include "media/snapshot.h"
#include "media/sounds.h"
#include "media/webcam.h"
#include "support/peers.h"

namespace nelvo::media {
namespace {

using testing::FakeAudio;

// Waits for an event of another thread (a converter run, a datagram), never
// for an amount of time: the deadline only ends a test that went wrong.
bool wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// An even local UDP port whose odd neighbour is free too.
std::uint16_t free_port_pair() {
  // The system picks a port and the mask clears its lowest bit: 50001 becomes 50000, and the pair
  // tried is 50000 and 50001. Zero means that fifty tries found no pair.
  for (int i = 0; i < 50; ++i) {
    auto a = platform::UdpSocket::bind(platform::Endpoint{platform::Ipv4::from(0, 0, 0, 0), 0});
    if (!a) continue;
    const std::uint16_t p = static_cast<std::uint16_t>(a->local_endpoint()->port & ~1u);
    // p may be the very port that a still holds, and the bind for b would then fail.
    a->close();
    auto b = platform::UdpSocket::bind(platform::Endpoint{platform::Ipv4::from(0, 0, 0, 0), p});
    auto c = platform::UdpSocket::bind(platform::Endpoint{platform::Ipv4::from(0, 0, 0, 0), static_cast<std::uint16_t>(p + 1)});
    // Both probe sockets close on return, so the pair is free at that moment but not reserved.
    if (b && c && p > 1024) return p;
  }
  return 0;
}

TMmeSettings test_settings() {
  TMmeSettings s;
  s.capture_format = "lavfi";
  s.capture_device = "testsrc2=size=160x120:rate=25";
  return s;
}

// Consent is given first, so that the zero id alone explains why nothing starts.
TEST(Facade, IdZeroMakesNothing) {
  FakeAudio devices;
  tmme mme(0, test_settings(), &devices);
  int changes = 0;
  mme.on_change = [&](tmme*) { ++changes; };
  mme.set_call_consent(true);
  mme.start_call_audio(40000, 40002);
  mme.start_wave_out();
  mme.start_microphone();
  mme.start_video_capture();
  mme.stop_video_capture();
  mme.send_snapshot();
  mme.stop_call_audio();
  EXPECT_FALSE(mme.has_audio_output());
  EXPECT_FALSE(mme.ensure_video_converter());
  EXPECT_EQ(mme.wave_in(), nullptr);
  EXPECT_EQ(mme.receiver(), nullptr);
  // These counters never go down, so a device that was opened and closed again would still show
  // here.
  EXPECT_EQ(devices.capture_opens + devices.playback_opens, 0);
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(UISounds, nullptr);
}

TEST(Facade, DeviceListsNameUnreadableDevicesAndTheMapper) {
  FakeAudio devices;
  // The first name is cut to 32 characters, which leaves its trailing space. The second device has
  // no name and gets one made from its zero-based index.
  devices.inputs = {std::string("USB microphone with a very long product name"), std::nullopt};
  devices.outputs = {};
  tmme mme(2, test_settings(), &devices);
  EXPECT_FALSE(mme.has_audio_output());
  EXPECT_EQ(mme.input_devices(),
            (TStringList{"USB microphone with a very long ", "WaveIn Device #1"}));
  // The old entry shows that the list is replaced, not extended. With no default name from the
  // device layer the mapper entry reads "Wave Mapper"; once default_name is set, that name takes
  // its place.
  TStringList list = {"stale"};
  mme.list_wave_devices(list, false, true);
  EXPECT_EQ(list, (TStringList{"Wave Mapper"}));
  devices.default_name = "Default speakers";
  devices.outputs = {std::nullopt};
  mme.list_wave_devices(list, false, true);
  EXPECT_EQ(list, (TStringList{"Default speakers", "WaveOut Device #0"}));
  EXPECT_EQ(UISounds != nullptr, true) << "the facade made the kit's sound player";
}

// What the call-media switch does with a session's flags.
void apply_call_media(tmme& m, bool video, bool microphone, bool speaker, bool hold) {
  // Hold overrides the other three flags, whatever they say.
  if (hold) {
    m.stop_video_capture();
    m.stop_wave_in();
    m.stop_wave_out();
    return;
  }
  video ? m.start_video_capture() : m.stop_video_capture();
  microphone ? m.start_microphone() : m.stop_microphone();
  speaker ? m.start_wave_out() : m.stop_wave_out();
}

TEST(Facade, CaptureNeedsConsentAndTheCallEndsInOrder) {
  FakeAudio devices;
  const std::uint16_t rx = free_port_pair();
  ASSERT_NE(rx, 0);
  TMmeSettings s = test_settings();
  s.rtp_endpoint = "rtp://127.0.0.1:9";
  tmme mme(2, s, &devices);
  int changes = 0;
  mme.on_change = [&](tmme*) { ++changes; };

  // A remote answer: receiver and speaker, no capture.
  mme.start_call_audio(rx + 10, rx);
  // All three flags ask for media, but without consent only the speaker opens, and not even a
  // converter object is made.
  apply_call_media(mme, true, true, true, false);
  EXPECT_TRUE(mme.receiver()->active());
  EXPECT_EQ(devices.capture_opens, 0);
  EXPECT_EQ(devices.playback_open_now, 1);
  EXPECT_EQ(mme.video_converter(), nullptr);
  EXPECT_EQ(changes, 0);

  // The user's own call control gives consent.
  mme.set_call_consent(true);
  // The same call is started again now that consent is there, and this time the microphone opens
  // with it.
  mme.start_call_audio(rx + 10, rx);
  EXPECT_EQ(devices.capture_open_now, 1);
  apply_call_media(mme, true, true, true, false);
  EXPECT_EQ(devices.capture_open_now, 1);
  ASSERT_NE(mme.video_converter(), nullptr);
  EXPECT_EQ(mme.video_converter()->State(), TAVConvertState::csRunning);
  // Only video has counted as a change so far: its start makes one and the hold below makes the
  // second, while the audio devices add none.
  EXPECT_EQ(changes, 1);

  // Hold stops all three.
  apply_call_media(mme, true, true, true, true);
  EXPECT_EQ(devices.capture_open_now, 0);
  EXPECT_EQ(devices.playback_open_now, 0);
  EXPECT_EQ(mme.video_converter()->State(), TAVConvertState::csNone);
  EXPECT_EQ(changes, 2);

  // The end of the call: wave-out, wave-in, receiver, transmitter.
  apply_call_media(mme, false, true, true, false);
  // Microphone and speaker run again after the hold; the transmitter is switched on too, so that
  // the callback below can tell whether it outlives both devices.
  mme.transmitter()->set_active(true);
  std::vector<std::string> order;
  // This runs inside the stream's destructor, so its checks see the facade halfway through
  // stop_call_audio.
  devices.on_close = [&](bool capture) {
    order.push_back(capture ? "in" : "out");
    EXPECT_TRUE(mme.receiver()->active());
    EXPECT_TRUE(mme.transmitter()->active());
  };
  mme.stop_call_audio();
  // The callback refers to order, which is destroyed before mme and devices; a stream closing
  // later must not call it.
  devices.on_close = nullptr;
  EXPECT_EQ(order, (std::vector<std::string>{"out", "in"}));
  EXPECT_FALSE(mme.receiver()->active());
  EXPECT_FALSE(mme.transmitter()->active());
  EXPECT_FALSE(mme.call_consent());
  mme.start_microphone();
  EXPECT_EQ(devices.capture_open_now, 0) << "consent ends with the call";
}

// A real camera would satisfy the default settings, so the test first makes sure there is none.
// Consent is given, which leaves the missing device as the only reason to refuse.
TEST(Facade, NoCaptureDeviceMeansNoConverter) {
  if (const std::string camera = FirstV4l2CaptureDevice(); !camera.empty())
    NELVO_MISSING_PEER("a machine without a video capture device") << camera << " is one";
  FakeAudio devices;
  TMmeSettings s;  // the default: v4l2 on the first capture device
  tmme mme(2, s, &devices);
  int changes = 0;
  mme.on_change = [&](tmme*) { ++changes; };
  mme.set_call_consent(true);
  mme.start_video_capture();
  EXPECT_FALSE(mme.ensure_video_converter());
  EXPECT_EQ(changes, 0);
}

TEST(Facade, WebcamFillsTheMjpegStreamAndSendsSnapshots) {
  FakeAudio devices;
  auto listener = platform::UdpSocket::bind(platform::Endpoint{platform::Ipv4::from(127, 0, 0, 1), 0});
  ASSERT_TRUE(listener);
  TMmeSettings s = test_settings();
  // No call is started here to name a port, so the snapshots go to the endpoint from the settings.
  s.rtp_endpoint = "rtp://127.0.0.1:" + std::to_string(listener->local_endpoint()->port);
  tmme mme(2, s, &devices);
  int changes = 0;
  mme.on_change = [&](tmme*) { ++changes; };
  int self_views = 0;
  TMemorySurface panel_frame;
  // The second function answers true once a frame was shown, and the facade then stops showing
  // them: self_views stays at 1 over six or more frames.
  mme.set_video_view({&panel_frame, [&] { return self_views > 0; }, [&](TMediaSurface& f) {
                        EXPECT_EQ(f.Width(), 160);
                        ++self_views;
                      }});
  mme.set_call_consent(true);
  mme.start_video_capture();
  mme.start_video_capture();  // already running: converts once
  EXPECT_EQ(changes, 1);
  // A converter that stops early also ends the wait, and the next check then prints its error
  // instead of a bare timeout.
  ASSERT_TRUE(wait_until([&] { return mme.frame_counter() >= 6 || mme.video_converter()->State() == TAVConvertState::csNone; }));
  ASSERT_EQ(mme.video_converter()->LastErrorMessage(), "");
  EXPECT_EQ(self_views, 1);
  EXPECT_NE(mme.mjpeg_address().find(".mjpeg"), std::string::npos);

  // Collect one whole snapshot from the wire.
  std::string jpeg;
  std::size_t expected = 0;
  int next = 0;
  char buf[4096];
  // Each call takes at most one datagram, and false means "not yet". The collected state lives
  // outside the lambda and carries over between calls.
  ASSERT_TRUE(wait_until([&] {
    auto got = listener->receive_from(std::span(buf, sizeof buf));
    if (!got || !*got) return false;
    auto rtp = ParseRtp(std::string_view(buf, **got));
    if (!rtp || rtp->payload_type != kRtpPayloadCustom) return false;
    const std::string_view p = rtp->payload;
    if (p.size() < 9 || p.substr(3, 6) != "STREAM") return false;
    // The nine-byte head is a length with its low byte first, a sequence number and the six
    // letters. A length of 3800 arrives as 216 and 14, since 14 * 256 + 216 = 3800.
    const std::size_t length = static_cast<std::uint8_t>(p[0]) | (static_cast<std::uint8_t>(p[1]) << 8);
    const int sequence = static_cast<std::uint8_t>(p[2]);
    // Packet 0 carries the length of the whole picture and starts the collection over.
    if (sequence == 0) {
      EXPECT_EQ(p.substr(9), kSnapshotMarker);
      jpeg.clear();
      expected = length;
      next = 1;
      return false;
    }
    // Joining in mid-picture or losing a packet leaves the sequence unmatched until the next
    // packet 0.
    if (next == 0 || sequence != next) return false;
    EXPECT_EQ(length, p.size() - 9);
    jpeg.append(p.substr(9));
    ++next;
    return jpeg.size() >= expected;
  }));
  const auto file = std::filesystem::temp_directory_path() / ("nelvo_snapshot_" + std::to_string(::getpid()) + ".jpg");
  testing::write_bytes(file, jpeg);
  const auto streams = testing::probe(file);
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].at("codec_name"), "mjpeg");
  // The snapshot has a size of its own, not the 160x120 of the source.
  EXPECT_EQ(streams[0].at("width"), "320");
  EXPECT_EQ(streams[0].at("height"), "200");
  std::filesystem::remove(file);

  // The MJPEG stream holds the converter's pictures.
  ASSERT_TRUE(wait_until([&] {
    const ByteString b = mme.mjpeg_bytes();
    // FF D8 are the two bytes that start a JPEG picture.
    return b.size() > 2 && static_cast<std::uint8_t>(b[0]) == 0xFF && static_cast<std::uint8_t>(b[1]) == 0xD8;
  }));
  mme.stop_video_capture();
  EXPECT_EQ(changes, 2);
  EXPECT_TRUE(mme.mjpeg_bytes().empty());
  EXPECT_EQ(mme.video_converter()->State(), TAVConvertState::csNone);
}

TEST(Snapshot, An8000ByteJpegGoesOutAsHeadAndThreeDataPackets) {
  std::string jpeg(8000, '\0');
  // The bytes run through all 256 values, and 3800 is not a multiple of 256, so swapped pieces
  // would not join to the same string.
  for (std::size_t i = 0; i < jpeg.size(); ++i) jpeg[i] = static_cast<char>(i * 7);
  const auto packets = SnapshotPackets(jpeg);
  ASSERT_EQ(packets.size(), 4u);
  // The first entry is the total, the others are the pieces: 3800 + 3800 + 400 = 8000.
  const std::size_t sizes[] = {8000, 3800, 3800, 400};
  std::string joined;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const std::string& p = packets[i];
    EXPECT_EQ(static_cast<std::uint8_t>(p[0]) | (static_cast<std::uint8_t>(p[1]) << 8), sizes[i]);
    EXPECT_EQ(static_cast<std::uint8_t>(p[2]), i);
    EXPECT_EQ(p.substr(3, 6), "STREAM");
    if (i > 0) joined += p.substr(9);
  }
  EXPECT_EQ(packets[0].substr(9), kSnapshotMarker);
  EXPECT_EQ(joined, jpeg);

  // On the wire, through the transmitter, as payload type 113.
  auto listener = platform::UdpSocket::bind(platform::Endpoint{platform::Ipv4::from(127, 0, 0, 1), 0});
  ASSERT_TRUE(listener);
  TRtpTransmitter tx;
  tx.SetURI("rtp://127.0.0.1:" + std::to_string(listener->local_endpoint()->port));
  for (const auto& p : packets) ASSERT_TRUE(tx.SendCustom(p));
  char buf[4096];
  for (std::size_t i = 0; i < packets.size(); ++i) {
    std::optional<std::size_t> got;
    ASSERT_TRUE(wait_until([&] {
      auto r = listener->receive_from(std::span(buf, sizeof buf));
      // A failed receive and an empty socket both become "nothing yet", so the wait goes on.
      got = r ? *r : std::nullopt;
      return got.has_value();
    }));
    auto rtp = ParseRtp(std::string_view(buf, *got));
    ASSERT_TRUE(rtp);
    EXPECT_EQ(rtp->payload_type, kRtpPayloadCustom);
    EXPECT_EQ(rtp->payload, packets[i]);
  }
  tx.customPayloadAware = false;
  EXPECT_FALSE(tx.SendCustom(packets[0]));
}

}  // namespace
}  // namespace nelvo::media
