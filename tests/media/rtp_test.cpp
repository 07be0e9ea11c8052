/*
 * Tests mu-law coding, RTP and RTCP packets, STUN messages and the receiver that uses them
 * together. The coder is compared with ffmpeg over its whole input range. Packets are checked
 * against bytes spelled out in hex as well as by building and parsing them back, and damaged ones
 * must be refused. The last test runs a TRtpReceiver on loopback, where one UDP socket plays both
 * the STUN server and the sender.
 */
#include "media/rtp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "media/media_fixture.h"
#include "media/stun.h"
#include "support/sandbox.h"

namespace nelvo::media {
namespace {

// Turns pairs of hex digits into bytes and skips blanks between pairs, so "01 ff" gives two bytes.
// A single digit left at the end is ignored.
std::string hex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size();) {
    if (h[i] == ' ') {
      ++i;
      continue;
    }
    out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

TEST(Mulaw, CodesMatchFfmpegsPcmMulaw) {
  nelvo::testing::TempDir dir;
  // Every code through ffmpeg's decoder.
  std::string codes(256, '\0');
  for (int i = 0; i < 256; ++i) codes[i] = static_cast<char>(i);
  testing::write_bytes(dir.path() / "codes.ul", codes);
  ASSERT_TRUE(testing::run_ffmpeg("-f mulaw -ar 8000 -ac 1 -i '" + (dir.path() / "codes.ul").string() +
                                  "' -f s16le '" + (dir.path() / "codes.raw").string() + "'"));
  const ByteString decoded = testing::read_bytes(dir.path() / "codes.raw");
  ASSERT_EQ(decoded.size(), 512u);
  for (int i = 0; i < 256; ++i) {
    std::int16_t want;
    // memcpy uses the byte order of the host, so this matches ffmpeg's s16le on little-endian
    // machines.
    std::memcpy(&want, decoded.data() + 2 * i, 2);
    ASSERT_EQ(MulawDecode(static_cast<std::uint8_t>(i)), want) << "code " << i;
  }
  // Every 16-bit sample through ffmpeg's encoder.
  ByteString ramp(65536 * 2, '\0');
  // The counter is an int because an int16_t could never reach 32768 to end the loop. Sample v is
  // stored at place v + 32768, and its code is looked up at the same place below.
  for (int v = -32768; v < 32768; ++v) {
    const auto s = static_cast<std::int16_t>(v);
    std::memcpy(ramp.data() + 2 * (v + 32768), &s, 2);
  }
  testing::write_bytes(dir.path() / "ramp.raw", ramp);
  ASSERT_TRUE(testing::run_ffmpeg("-f s16le -ar 8000 -ac 1 -i '" + (dir.path() / "ramp.raw").string() +
                                  "' -c:a pcm_mulaw -f mulaw '" + (dir.path() / "ramp.ul").string() + "'"));
  const ByteString encoded = testing::read_bytes(dir.path() / "ramp.ul");
  ASSERT_EQ(encoded.size(), 65536u);
  // ffmpeg's coder works on 14-bit samples; ours takes the nearest code of
  // the full sample, so it is never further from the sample than ffmpeg's,
  // and the two differ only where the dropped bits decide.
  int differ = 0;
  for (int v = -32768; v < 32768; ++v) {
    const auto s = static_cast<std::int16_t>(v);
    const std::uint8_t theirs = static_cast<std::uint8_t>(encoded[v + 32768]);
    const std::uint8_t ours = MulawEncode(s);
    differ += ours != theirs ? 1 : 0;
    ASSERT_LE(std::abs(MulawDecode(ours) - v), std::abs(MulawDecode(theirs) - v)) << v;
  }
  // Allows fewer than 3276 differing codes, about one in twenty.
  EXPECT_LT(differ, 65536 / 20);
}

TEST(RtpPackets, HeadersAreCheckedAgainstTheDatagram) {
  RtpPacket p;
  p.payload_type = 0;
  p.sequence = 0xFFFE;
  p.timestamp = 0x01020304;
  p.ssrc = 0xA1B2C3D4;
  p.marker = true;
  p.payload = "abc";
  const std::string built = BuildRtp(p);
  // The first 80 is version 2 with no padding, extension or CSRCs; the second is the marker bit
  // above payload type 0. The other fields are big-endian.
  EXPECT_EQ(built.substr(0, 12), hex("80 80 FF FE 01 02 03 04 A1 B2 C3 D4"));
  auto back = ParseRtp(built);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->sequence, 0xFFFE);
  EXPECT_EQ(back->ssrc, 0xA1B2C3D4u);
  EXPECT_TRUE(back->marker);
  EXPECT_EQ(back->payload, "abc");

  // Two CSRCs, a one-word extension and two bytes of padding.
  const std::string full = hex("B2 00 00 01 00 00 00 00 00 00 00 01") + std::string(8, 'c') +
                           hex("BE DE 00 01") + "xxxx" + "pay" + hex("00 02");
  // B2 is version 2 with the padding and extension bits set and a CSRC count of 2. The last byte,
  // 02, counts itself among the padding, so cutting two bytes leaves just "pay".
  back = ParseRtp(full);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->payload, std::string("pay"));

  // Each datagram fails for one reason. 8F claims 15 CSRCs, 60 bytes, where 4 follow; the
  // extension claims 9 words, 36 bytes, where 4 follow; a padding count of 9 exceeds the two bytes
  // after the header. The sender report has version 2 and would otherwise pass as a marked packet
  // of payload type 72.
  const struct {
    const char* name;
    std::string datagram;
  } bad[] = {
      {"short", hex("80 00 00 01 00 00 00 00 00 00 00")},
      {"version 1", hex("40 00 00 01 00 00 00 00 00 00 00 01")},
      {"CSRCs past the end", hex("8F 00 00 01 00 00 00 00 00 00 00 01") + "1234"},
      {"extension past the end", hex("90 00 00 01 00 00 00 00 00 00 00 01 BE DE 00 09") + "1234"},
      {"padding of zero", hex("A0 00 00 01 00 00 00 00 00 00 00 01 00")},
      {"padding past the payload", hex("A0 00 00 01 00 00 00 00 00 00 00 01 00 09")},
      {"an RTCP sender report", hex("80 C8 00 06 00 00 00 01") + std::string(20, '\0')},
  };
  for (const auto& b : bad) EXPECT_FALSE(ParseRtp(b.datagram)) << b.name;

  EXPECT_TRUE(ParseRtpUri("rtp://127.0.0.1:5004"));
  EXPECT_EQ(ParseRtpUri("rtp://host:9")->host, "host");
  // A host and a port are both required, the port must fit 16 bits, and nothing may follow it.
  for (const char* u : {"", "rtp://", "rtp://host", "rtp://:5", "rtp://h:70000", "udp://h:5", "rtp://h:5x"})
    EXPECT_FALSE(ParseRtpUri(u)) << u;
}

TEST(RtpPackets, ReportsRoundTripAndBadLengthsAreRefused) {
  RtcpReport sr;
  sr.type = RtcpType::sender_report;
  sr.ssrc = 7;
  sr.ntp_time = 0x0102030405060708ULL;
  sr.rtp_time = 9;
  sr.packet_count = 10;
  sr.octet_count = 11;
  RtcpReportBlock b;
  b.ssrc = 12;
  b.fraction_lost = 13;
  // The loss count is a signed 24-bit field on the wire: -2 travels as FFFFFE and would read back
  // as 16777214 without sign extension.
  b.cumulative_lost = -2;
  b.highest_sequence = 14;
  sr.blocks.push_back(b);
  const std::string built = BuildRtcp(sr, "me");
  auto parsed = ParseRtcp(built);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), 1u);  // the SDES is skipped
  const RtcpReport& r = parsed->front();
  EXPECT_EQ(r.ntp_time, sr.ntp_time);
  EXPECT_EQ(r.octet_count, 11u);
  ASSERT_EQ(r.blocks.size(), 1u);
  EXPECT_EQ(r.blocks[0].cumulative_lost, -2);
  EXPECT_EQ(r.blocks[0].fraction_lost, 13);

  std::string too_long = built;
  // Byte 3 is the low byte of the length, counted in 32-bit words less one; 40 claims 164 bytes,
  // more than were built.
  too_long[3] = 40;
  EXPECT_FALSE(ParseRtcp(too_long));
  EXPECT_FALSE(ParseRtcp(built.substr(0, 10)));
  // 81 announces one report block, but a length of 6 covers 28 bytes, just enough for a sender
  // report without blocks.
  EXPECT_FALSE(ParseRtcp(hex("81 C8 00 06") + std::string(24, '\0'))) << "a block the length leaves out";
  EXPECT_FALSE(ParseRtcp(""));
}

TEST(Stun, ReadsTheRfc5769SampleResponse) {
  const StunTransactionId id = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};
  const std::string response = hex(
      "0101 003c 2112 a442 b7e7 a701 bc34 d686 fa87 dfae 8022 000b 7465 7374 2076 6563 746f 7220 "
      "0020 0008 0001 a147 e112 a643 0008 0014 2b91 f599 fd9e 90c3 8cc7 7d57 7f1e 2d0b 0f6a 53b0 "
      "8028 0004 c07d 4c96");
  auto mapped = ParseStunBindingResponse(response, id);
  ASSERT_TRUE(mapped);
  // Port and address are sent XORed with the cookie 2112a442: a147 ^ 2112 is 8055, or 32853, and
  // e112a643 ^ 2112a442 is c0000201.
  EXPECT_EQ(mapped->text(), "192.0.2.1:32853");
  StunTransactionId other = id;
  // One changed bit in the transaction id makes this the answer to some other request, which must
  // be refused.
  other[0] ^= 1;
  EXPECT_FALSE(ParseStunBindingResponse(response, other));
  EXPECT_FALSE(ParseStunBindingResponse(response.substr(0, 40), id)) << "shorter than its length";
  std::string bad_attr = response;
  bad_attr[0x17] = 0x7F;  // the SOFTWARE attribute claims more than the message
  EXPECT_FALSE(ParseStunBindingResponse(bad_attr, id));

  const std::string request = BuildStunBindingRequest(id);
  EXPECT_EQ(request, hex("0001 0000 2112 a442 b7e7 a701 bc34 d686 fa87 dfae"));
}

TEST(RtpReceiver, AsksStunAndDropsWhatDoesNotParse) {
  auto server = platform::UdpSocket::bind(platform::Endpoint{platform::Ipv4::from(127, 0, 0, 1), 0});
  ASSERT_TRUE(server);
  TRtpReceiver rx;
  rx.STUNserver = "127.0.0.1:" + std::to_string(server->local_endpoint()->port);
  rx.localAddress = "127.0.0.1";
  int delivered = 0;
  rx.consumer = [&](std::span<const std::int16_t> pcm) { delivered += static_cast<int>(pcm.size()); };
  // Any free port pair.
  bool on = false;
  // Steps by two, as each try needs a pair, and gives up after 100 pairs.
  for (std::uint16_t port = 41000; port < 41200 && !on; port += 2) {
    rx.SetPort(port);
    on = rx.set_active(true);
  }
  ASSERT_TRUE(on);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  char buf[256];
  platform::Endpoint from;
  std::optional<std::size_t> got;
  while (!got && std::chrono::steady_clock::now() < deadline) {
    auto r = server->receive_from(std::span(buf, sizeof buf), &from);
    // An error or an empty socket just leads to another try until the deadline.
    if (r && *r) got = **r;
    std::this_thread::yield();
  }
  ASSERT_TRUE(got);
  // A STUN header with no attributes is 20 bytes; its bytes 8 to 19 are the transaction id that
  // the answer has to repeat.
  ASSERT_EQ(*got, 20u);
  // Answer with 203.0.113.5:6000 as XOR-MAPPED-ADDRESS.
  std::string answer = hex("0101 000c 2112 a442") + std::string(buf + 8, 12) +
                       hex("0020 0008 0001 3662 EA12 D547");  // 6000 ^ 0x2112, 203.0.113.5 ^ the cookie
  ASSERT_TRUE(*server->send_to(from, answer));
  ASSERT_TRUE(*server->send_to(from, "garbage that is no RTP"));
  RtpPacket p;
  p.payload_type = kRtpPayloadPcmu;
  // Mu-law has one byte per sample, so these 160 bytes must arrive as 160 samples.
  std::string pcm(160, static_cast<char>(0xFF));
  p.payload = pcm;
  ASSERT_TRUE(*server->send_to(from, BuildRtp(p)));
  while ((rx.Dropped() < 1 || rx.SamplesDelivered() < 160 || !rx.PublicEndpoint()) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  ASSERT_TRUE(rx.PublicEndpoint());
  EXPECT_EQ(rx.PublicEndpoint()->text(), "203.0.113.5:6000");
  // The STUN answer went to the same address as the packets, yet only the garbage may count as
  // dropped.
  EXPECT_EQ(rx.Dropped(), 1u);
  // Stopped before delivered is read: the consumer runs while this thread only yields, and the
  // counter is a plain int.
  rx.set_active(false);
  EXPECT_EQ(delivered, 160);
}

}  // namespace
}  // namespace nelvo::media
