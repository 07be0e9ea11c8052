// The upload server's UDP service on loopback: a scripted router names a
// ping target, a scripted downloader asks over UDP, and every answer is
// read back from the datagram layouts.
#include <gtest/gtest.h>

#include <new>

#include "core/failure.h"
#include "crypto/sha1.h"
#include "share/index.h"
#include "upload_fixture.h"

namespace nelvo::share::test {
namespace udp_transfer_test {

const platform::Ipv4 kRouter = platform::Ipv4::from(127, 0, 0, 5);
const platform::Ipv4 kDownloader = platform::Ipv4::from(127, 0, 0, 6);
const platform::Ipv4 kForger = platform::Ipv4::from(127, 0, 0, 7);

struct Peer {
  platform::UdpSocket socket;
  explicit Peer(platform::Ipv4 at) {
    auto s = platform::UdpSocket::bind({at, 0});
    EXPECT_TRUE(s.has_value());
    if (s) socket = std::move(*s);
  }
  std::uint16_t port() const { return socket.local_endpoint()->port; }
  std::vector<ByteString> take() {
    std::vector<ByteString> out;
    char buf[20000];
    for (;;) {
      auto r = socket.receive_from(std::span<char>(buf, sizeof buf));
      if (!r || !*r) return out;
      out.emplace_back(buf, **r);
    }
  }
};

struct Udp : ServerFixture {
  Peer router{kRouter}, down{kDownloader}, forger{kForger};
  platform::Endpoint service;

  void SetUp() override {
    UploadEnvironment e = environment();
    e.has_keepalive_host = [](std::uint32_t ip) { return ip == kRouter.to_memory(); };
    e.is_private_address_text = [](std::string_view dotted) { return dotted.starts_with("10."); };
    e.is_blocked_address = [](std::uint32_t) { return false; };
    server = std::make_unique<tupload>(std::move(e));
    ASSERT_TRUE(server->open_listener());
    server->refresh_settings();
    ASSERT_TRUE(server->open_udp_socket());
    service = {platform::Ipv4::from(127, 0, 0, 1), server->udp_port()};
  }

  // Sends and lets the server read it; what `from` got back.
  std::vector<ByteString> ask(Peer& from, const ByteString& d) {
    EXPECT_TRUE(*from.socket.send_to(service, d));
    for (int i = 0; i < 5; ++i) {
      clock->advance(1);
      server->pass();
    }
    return from.take();
  }

  void ping_downloader() {
    ByteString p(1, '\6');
    p += le32(kDownloader.to_memory()) + le16(down.port());
    EXPECT_TRUE(ask(router, p).empty());
    const auto got = down.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], ByteString(1, '\x0d'));
  }

  static ByteString head(std::uint8_t op, const ByteString& hash, std::uint32_t id = 0x11223344) {
    return ByteString(1, static_cast<char>(op)) + hash + le32(id);
  }
  static ByteString data_request(const ByteString& hash, std::uint64_t offset, std::uint16_t length,
                                 bool fields = true, bool details = false) {
    ByteString d = head(30, hash) + le64(offset) + le16(length);
    if (fields) {
      d += field(9, "KZAR 0.0.1.3054") + field(2, "someone") + field(13, le32(0) + le16(6346) + le32(0));
      if (details) d += field(5, ByteString(1, '\1'));
    }
    return d;
  }
  // The data of a 21 answer: its length field must match what follows and
  // the digest must be the data's SHA-1.
  static ByteString data_of(const ByteString& d) {
    const std::size_t at = d.find(ByteString("\x14\x00\x24", 3), 33);
    if (at == ByteString::npos) return "no digest";
    const ByteString digest = d.substr(at + 3, 20);
    const std::size_t len = static_cast<unsigned char>(d[at + 23]) | (static_cast<unsigned char>(d[at + 24]) << 8);
    if (d[at + 25] != 35 || d.size() != at + 26 + len) return "bad length";
    const ByteString data = d.substr(at + 26);
    if (crypto::TSha1::hash(data) != digest) return "bad digest";
    return data;
  }
};

TEST_F(Udp, QueriesNeedAPingFromARouter) {
  const ByteString h = share("song.bin", 5000);
  const ByteString mp3 = share("song.mp3", 5000, 2);
  const ByteString q = head(10, h);
  EXPECT_TRUE(ask(down, q).empty());
  // A ping request from anyone but a keep-alive router is ignored.
  ByteString p(1, '\6');
  p += le32(kDownloader.to_memory()) + le16(down.port());
  EXPECT_TRUE(ask(forger, p).empty());
  EXPECT_TRUE(down.take().empty());
  ping_downloader();
  struct Case {
    const char* name;
    ByteString hash;
    char answer;
  } cases[] = {{"shared", h, 11}, {"mp3", mp3, 12}, {"unknown", sha1("nothing"), 12}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = ask(down, head(10, c.hash));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], ByteString(1, c.answer) + head(10, c.hash).substr(1));
  }
  // Pings go out at once and then after 500, 1000, ... 16000 ms more;
  // the target goes with its seventh.
  int pings = 1;
  for (int s = 0; s < 40; ++s) {
    clock->advance(1001);
    server->pass();
    pings += static_cast<int>(down.take().size());
  }
  EXPECT_EQ(pings, 7);
  EXPECT_EQ(server->ping_target_count(), 0u);
  EXPECT_TRUE(ask(down, q).empty());
}

// A datagram whose handling fails is dropped and traced; out of memory it
// is passed on to the thread's loop. The next query is answered as ever.
TEST_F(Udp, AFailingDatagramIsTracedAndOutOfMemoryLeavesThePass) {
  const ByteString h = share("song.bin", 5000);
  ping_downloader();
  for (core::Fault fault : {core::Fault::Error, core::Fault::OutOfMemory}) {
    const bool oom = fault == core::Fault::OutOfMemory;
    SCOPED_TRACE(oom ? "out of memory" : "an error");
    const std::uint64_t before = core::failure_count("share upload: datagram");
    ASSERT_TRUE(*down.socket.send_to(service, head(10, h)));
    core::arm_failure("share upload: datagram", fault);
    ::testing::internal::CaptureStderr();
    bool passed_on = false;
    for (int i = 0; i < 5; ++i) {
      clock->advance(1);
      try {
        server->pass();
      } catch (const std::bad_alloc&) {
        passed_on = true;
      }
    }
    const std::string line = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(core::failure_armed());
    core::disarm_failure();
    EXPECT_EQ(line, oom ? "nelvo: share upload: datagram: out of memory; the thread's work ends\n"
                        : "nelvo: share upload: datagram: armed fault; dropped, going on\n");
    EXPECT_EQ(core::failure_count("share upload: datagram"), before + 1);
    EXPECT_EQ(passed_on, oom);
    EXPECT_TRUE(down.take().empty());
  }
  const auto got = ask(down, head(10, h));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0][0], 11);
}

TEST_F(Udp, DataAnswersAndRefusals) {
  const ByteString h = share("movie.mp3", 20000, 3);
  const ByteString body = read_file(files[h].path);
  ping_downloader();
  // No fields and no session: code 2. Not shared: code 0. Past the end: 5.
  struct Refusal {
    const char* name;
    ByteString request;
    char code;
  } refusals[] = {{"no fields, no session", data_request(h, 0, 100, false), 2},
                  {"not shared", data_request(sha1("nope"), 0, 100), 0},
                  {"offset at the end", data_request(h, 20000, 100), 5}};
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    const auto got = ask(down, r.request);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], ByteString(1, '\x21') + r.request.substr(1, 32) + ByteString(1, r.code));
  }
  // Details: 34 and no session.
  auto got = ask(down, data_request(h, 0, 0, true, true));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].substr(0, 25), head(34, h));
  EXPECT_NE(got[0].find("X-Size: 20000\r\n"), ByteString::npos);
  EXPECT_EQ(server->udp_session_count(), 0u);
  // The ".mp3" file is served; length 0 means 8192; the session then takes
  // bare 35-byte requests; a range past the end stops at the end.
  got = ask(down, data_request(h, 0, 0));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0][0], 21);
  EXPECT_NE(got[0].find("KZAR 0.0.1.3054"), ByteString::npos);  // the info fields
  EXPECT_TRUE(data_of(got[0]) == body.substr(0, 8192));
  EXPECT_EQ(server->udp_session_count(), 1u);
  got = ask(down, data_request(h, 8192, 0, false));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(data_of(got[0]) == body.substr(8192, 8192));
  got = ask(down, data_request(h, 16384, 8192, false));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(data_of(got[0]) == body.substr(16384));
  EXPECT_EQ(server->total_uploaded(), 20000u);
  // The session ends 60 s after its last request.
  for (int s = 0; s < 62; ++s) {
    clock->advance(1001);
    server->pass();
  }
  EXPECT_EQ(server->udp_session_count(), 0u);
}

TEST_F(Udp, BusyAnswersAndForgedSources) {
  const ByteString big = share("big.bin", 300000, 4);
  const ByteString small = share("small.bin", 262144, 5);
  slot_limit = 0;
  ping_downloader();
  auto got = ask(down, data_request(big, 0, 0));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].substr(0, 33), ByteString(1, '\x20') + data_request(big, 0, 0).substr(1, 32));
  EXPECT_NE(got[0].find("KZAR 0.0.1.3054"), ByteString::npos);
  // A file up to the small-file threshold is served all the same.
  got = ask(down, data_request(small, 0, 0));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0][0], 21);
  // Data and table requests from an address no router named get nothing.
  EXPECT_TRUE(ask(forger, data_request(small, 0, 0)).empty());
  EXPECT_TRUE(ask(forger, head(20, small) + le32(0)).empty());
  EXPECT_TRUE(ask(forger, head(10, small)).empty());
}

TEST_F(Udp, PieceHashTableInSlices) {
  const ByteString h = share("table.bin", 30 * 1048576, 6);
  ByteString table;
  for (int i = 0; i < 99; ++i) table += sha1("piece" + std::to_string(i));
  const ByteString record = le64(1) + le32(static_cast<std::uint32_t>(table.size())) + h + le32(1) + table;
  write_file(dirs.cache / "index.db", file_header("IDNX") + record);
  files[h].piece_table_offset = 14;
  const ByteString whole = file_header("IDNX") + record;  // 2030 bytes
  ping_downloader();
  ByteString got_table;
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 5; ++i) {
    const ByteString req = head(20, h) + le32(static_cast<std::uint32_t>(got_table.size()));
    const auto got = ask(down, req);
    ASSERT_EQ(got.size(), 1u);
    sizes.push_back(got[0].size());
    if (got[0][0] != 21) {
      EXPECT_EQ(got[0], ByteString(1, '\x17') + req.substr(1));  // 23: past the end
      break;
    }
    EXPECT_EQ(got[0].substr(29, 4), le32(2030));
    got_table += got[0].substr(33);
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1033, 1033, 63, 29}));
  EXPECT_TRUE(got_table == whole);
  const ByteString unknown = head(20, sha1("none")) + le32(0);
  EXPECT_EQ(ask(down, unknown), std::vector<ByteString>{ByteString(1, '\x19') + unknown.substr(1)});
}

}  // namespace udp_transfer_test
}  // namespace nelvo::share::test
