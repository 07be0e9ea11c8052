// Both sides firewalled: the download client reaches an uploader over UDP
// through a scripted push host (the router's UDP answers: 5 with the
// uploader's UDP port, and the ping request 6 to the uploader), fetches the
// piece-hash table in slices and the file block by block; the result is
// compared with the original by `sha1sum`.
#include <gtest/gtest.h>

#include "download_fixture.h"
#include "share/download.h"
#include "share/file_io.h"

namespace nelvo::share {
namespace download_udp_test {

struct PushHost {
  platform::UdpSocket socket;
  std::uint16_t uploader_udp = 0;
  std::uint32_t uploader = 0;
  int asks = 0;
  ByteString last_ask;
  bool answer = true;
  std::uint8_t answer_code = 5;
  PushHost() {
    auto s = platform::UdpSocket::bind({platform::Ipv4::from(127, 0, 0, 3), 0});
    EXPECT_TRUE(s.has_value());
    socket = std::move(*s);
  }
  std::uint16_t port() const { return socket.local_endpoint()->port; }
  void serve() {
    char buf[100];
    platform::Endpoint from;
    for (;;) {
      auto r = socket.receive_from(std::span<char>(buf, sizeof buf), &from);
      if (!r || !*r) return;
      ByteString d(buf, **r);
      if (d.size() < 29 || d[0] != 2) continue;
      ++asks;
      last_ask = d;
      if (!answer) continue;
      ByteString reply = d;
      reply[0] = static_cast<char>(answer_code);
      reply[1] = static_cast<char>(uploader_udp & 0xFF);
      reply[2] = static_cast<char>(uploader_udp >> 8);
      reply[3] = reply[4] = 0;
      (void)socket.send_to(from, reply);
      if (answer_code != 5) continue;
      ByteString ping(1, '\6');
      io::put_u32(ping, from.address.to_memory());
      io::put_u16(ping, from.port);
      ping += d.substr(5);
      (void)socket.send_to({platform::Ipv4::from_memory(uploader), uploader_udp}, ping);
    }
  }
};

struct DownloadUdp : test::TransferFixture {
  PushHost host;

  std::filesystem::path make_source(const std::string& name, std::size_t size, unsigned seed) {
    const auto path = dirs.share.dir.path() / "shared" / name;
    test::write_file(path, test::noise(size, seed));
    return path;
  }

  // A firewalled uploader on 127.0.0.2 sharing `size` noise bytes, and a
  // session of this node for it with the uploader as a source reached only
  // through the push host.
  ByteString prepare(std::size_t size, std::filesystem::path& original) {
    firewalled = true;
    original = make_source("udp.bin", size, 11);
    const ByteString hash = test::sha1(test::read_file(original));
    test::Uploader& u = add_uploader(2);
    share_file(u, original, size, hash, test::piece_hashes_of(original, size));
    EXPECT_TRUE(u.server->open_udp_socket());
    host.uploader = test::loopback(2);
    host.uploader_udp = u.server->udp_port();
    start_client();
    NewDownload d;
    d.hash = hash;
    d.size = size;
    d.name = "udp.bin";
    EXPECT_TRUE(queue_new_download(d));
    EXPECT_TRUE(run([&] { return session() != nullptr; }, 100));
    // Nothing listens on 127.0.0.2:1: the TCP try fails, the UDP route starts.
    client->add_source(*session(), test::loopback(3), host.port(), test::loopback(2), 1);
    return hash;
  }

  template <class F>
  bool go(F done, int turns) {
    return run([&] {
      host.serve();
      return done();
    }, turns);
  }
};

TEST_F(DownloadUdp, AFileComesOverUdpBetweenFirewalledNodes) {
  std::filesystem::path original;
  const ByteString hash = prepare(600 << 10, original);
  ASSERT_TRUE(go([&] { return !completed.empty(); }, 60000));
  EXPECT_EQ(host.asks, 1);
  EXPECT_EQ(uploaders[0]->server->total_uploaded(), 600u << 10);  // every byte over UDP
  ASSERT_EQ(host.last_ask.size(), 29u);
  EXPECT_EQ(host.last_ask.substr(5, 20), hash);
  EXPECT_EQ(test::run("sha1sum < '" + completed[0].path.string() + "' | cut -c1-40"),
            test::run("sha1sum < '" + original.string() + "' | cut -c1-40"));
  EXPECT_TRUE(test::read_file(completed[0].path) == test::read_file(original));
}

TEST_F(DownloadUdp, APushHostThatKnowsNoSuchLeafIsDropped) {
  host.answer_code = 3;
  std::filesystem::path original;
  prepare(5000, original);
  ASSERT_TRUE(go([&] { return host.asks == 1 && session()->sources.at(0)->state == kReady; }, 200));
  EXPECT_TRUE(session()->sources.at(0)->push_hosts.empty());
  EXPECT_FALSE(session()->sources.at(0)->udp.has_value());
}

TEST_F(DownloadUdp, AnUnansweredAskIsSentFiveTimesAtDoublingIntervals) {
  host.answer = false;
  std::filesystem::path original;
  prepare(5000, original);
  std::vector<std::uint64_t> at;
  ASSERT_TRUE(go([&] {
    if (static_cast<int>(at.size()) < host.asks) at.push_back(core::ticks());
    return session()->sources.at(0)->state == kReady && host.asks == 5;
  }, 2000));
  ASSERT_EQ(at.size(), 5u);
  for (std::size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], 1000u << (i - 1));
  EXPECT_TRUE(session()->sources.at(0)->push_hosts.empty());
}

}  // namespace download_udp_test
}  // namespace nelvo::share
