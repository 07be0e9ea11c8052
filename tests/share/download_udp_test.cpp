// Both sides firewalled: the download client reaches an uploader over UDP
// through a scripted push host (the router's UDP answers: 5 with the
// uploader's UDP port, and the ping request 6 to the uploader), fetches the
// piece-hash table in slices and the file block by block; the result is
// compared with the original by `sha1sum`.
#include <gtest/gtest.h>

#include "download_fixture.h"
#include "core/bytes.h"
#include "share/download_internal.h"
#include "share/file_io.h"
#include "share/index.h"

namespace nelvo::share {
namespace download_udp_test {

inline ByteString le32_of(std::uint32_t v) {
  ByteString b;
  core::put_le32(b, v);
  return b;
}

struct PushHost {
  platform::UdpSocket socket;
  std::uint16_t uploader_udp = 0;
  std::uint32_t uploader = 0;
  // Counts asks of valid form whether or not they are answered, so tests with answer set to false
  // can still wait on it.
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
  // Drains the socket and returns once nothing is waiting. An ask is at least 29 bytes and starts
  // with 2; other datagrams are skipped uncounted. The reply is the ask itself with its first five
  // bytes rewritten, so the hash at offset 5 and the four bytes after it go back unchanged.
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
      // The port goes out low byte first: port 0x1234 is sent as 34 12.
      reply[1] = static_cast<char>(uploader_udp & 0xFF);
      reply[2] = static_cast<char>(uploader_udp >> 8);
      reply[3] = reply[4] = 0;
      (void)socket.send_to(from, reply);
      // With any other code the uploader gets no ping and never learns of the client.
      if (answer_code != 5) continue;
      // The ping tells the uploader where the client is: 6, then the address and port the ask came
      // from, then the ask from offset 5 on. For a 29-byte ask that is 1 + 4 + 2 + 24 = 31 bytes.
      ByteString ping(1, '\6');
      core::put_le32(ping, from.address.to_memory());
      core::put_le16(ping, from.port);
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
    // The download is queued without sources, and the run below waits for its session, because
    // add_source needs one. The uploader's UDP socket must be open before its port is copied into
    // host; otherwise the push host would hand out a port that is not the uploader's.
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
    // The host is served before done() is checked, so an ask that has reached it is already
    // counted when the condition looks at host.asks.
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
  // The total must equal the file size exactly, so bytes counted twice would fail the test as
  // surely as missing ones.
  EXPECT_EQ(uploaders[0]->server->total_uploaded(), 600u << 10);  // every byte over UDP
  ASSERT_EQ(host.last_ask.size(), 29u);
  EXPECT_EQ(host.last_ask.substr(5, 20), hash);
  EXPECT_EQ(test::run("sha1sum < '" + completed[0].path.string() + "' | cut -c1-40"),
            test::run("sha1sum < '" + original.string() + "' | cut -c1-40"));
  EXPECT_TRUE(test::read_file(completed[0].path) == test::read_file(original));
}

// Code 3 must cost the source its push host and its UDP socket but not its place in the session:
// at(0) would throw if the source had been removed.
TEST_F(DownloadUdp, APushHostThatKnowsNoSuchLeafIsDropped) {
  host.answer_code = 3;
  std::filesystem::path original;
  prepare(5000, original);
  ASSERT_TRUE(go([&] { return host.asks == 1 && session()->sources.at(0)->state == SourceState::ready; }, 200));
  EXPECT_TRUE(session()->sources.at(0)->push_hosts.empty());
  EXPECT_FALSE(session()->sources.at(0)->udp.has_value());
}

TEST_F(DownloadUdp, AnUnansweredAskIsSentFiveTimesAtDoublingIntervals) {
  host.answer = false;
  std::filesystem::path original;
  prepare(5000, original);
  std::vector<std::uint64_t> at;
  ASSERT_TRUE(go([&] {
    // Records the tick at which each ask is first seen. It adds one entry a turn, which is enough
    // because the asks lie at least 1000 ticks apart.
    if (static_cast<int>(at.size()) < host.asks) at.push_back(core::ticks());
    return session()->sources.at(0)->state == SourceState::ready && host.asks == 5;
  }, 2000));
  ASSERT_EQ(at.size(), 5u);
  // The least gaps are 1000, 2000, 4000 and 8000 ticks for i = 1 to 4.
  for (std::size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], 1000u << (i - 1));
  EXPECT_TRUE(session()->sources.at(0)->push_hosts.empty());
}

}  // namespace download_udp_test
}  // namespace nelvo::share

namespace nelvo::share {
namespace download_udp_test {

// The source played by a script on 127.0.0.2, so that each answer can be
// chosen; the push host answers 5 with its port.
struct ScriptedSource : DownloadUdp {
  platform::UdpSocket src;
  platform::Endpoint client_end;
  std::vector<ByteString> got;  // datagrams from the client

  void SetUp() override {
    DownloadUdp::SetUp();
    auto s = platform::UdpSocket::bind({platform::Ipv4::from(127, 0, 0, 2), 0});
    ASSERT_TRUE(s.has_value());
    src = std::move(*s);
    host.uploader = test::loopback(2);
    host.uploader_udp = src.local_endpoint()->port;
  }
  ByteString start(std::uint64_t size) {
    firewalled = true;
    // The hash is that of a label, not of the bytes a script serves, so a test here cannot count
    // on a whole-file hash matching. Different sizes give different hashes.
    const ByteString hash = test::sha1("scripted" + std::to_string(size));
    start_client();
    NewDownload d;
    d.hash = hash;
    d.size = size;
    d.name = "scripted.bin";
    EXPECT_TRUE(queue_new_download(d));
    EXPECT_TRUE(run([&] { return session() != nullptr; }, 100));
    client->add_source(*session(), test::loopback(3), host.port(), test::loopback(2), 1);
    return hash;
  }
  // Runs until the client sent a datagram of opcode `op`; drops the push
  // host's ping on the floor.
  std::optional<ByteString> await(std::uint8_t op, int turns = 400) {
    // Returns the first datagram with the wanted opcode but reads the socket empty all the same,
    // so repeats and later datagrams end up in got. On a timeout the result is empty, which
    // callers must check before using it.
    std::optional<ByteString> found;
    go([&] {
      char buf[10000];
      platform::Endpoint from;
      for (;;) {
        auto r = src.receive_from(std::span<char>(buf, sizeof buf), &from);
        if (!r || !*r) break;
        ByteString d(buf, **r);
        if (d.empty() || d[0] == 6) continue;
        // Answers go to the latest sender, so answer() needs an await() that has received
        // something first.
        client_end = from;
        got.push_back(d);
        if (static_cast<std::uint8_t>(d[0]) == op && !found) found = d;
      }
      return found.has_value();
    }, turns);
    return found;
  }
  // Overwrites the first byte with the answer's opcode and sends the rest as given. Callers build
  // d from the request, so the client gets its own leading fields back.
  void answer(ByteString d, std::uint8_t op) {
    d[0] = static_cast<char>(op);
    ASSERT_TRUE(*src.send_to(client_end, d));
  }
  // Look the source up again after each turn instead of keeping the pointer: some answers make the
  // client remove it.
  tdownload_resource* source() { return session() && !session()->sources.empty() ? session()->sources[0].get() : nullptr; }
};

TEST_F(ScriptedSource, RangeBlocksAndTheirFields) {
  const std::uint64_t size = 20000;
  const ByteString body = test::noise(size, 5);
  const ByteString hash = start(size);
  auto hello = await(10);
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->size(), 25u);
  answer(*hello, 11);
  // The piece-hash table: one piece.
  auto table_req = await(20);
  ASSERT_TRUE(table_req);
  ASSERT_EQ(table_req->size(), 29u);
  ByteString table = file_header("IDNX");
  core::put_le64(table, 1);
  core::put_le32(table, 20);
  table += hash;
  core::put_le32(table, 1);
  table += test::sha1(body);
  // A slice answer is the 29 request bytes, the table's total size in four bytes, then table
  // bytes. This table is short enough to end with its first slice.
  ByteString slice = table_req->substr(0, 29);
  core::put_le32(slice, static_cast<std::uint32_t>(table.size()));
  answer(slice + table, 21);
  ASSERT_TRUE(await(10));  // greeted again once the table is in
  // The greeting just awaited was not kept, so it is taken from got as the newest datagram.
  answer(got.back(), 11);
  std::vector<std::pair<std::size_t, std::uint16_t>> requests;  // size, length asked
  // Walks the file as the client asks for it: offset at byte 25, length at byte 33, where 0 means
  // a full block of 8192. For 20000 bytes the offsets are 0, 8192 and 16384, and the last request
  // names the remaining 3616.
  for (std::uint64_t at = 0; at < size;) {
    auto req = await(30);
    ASSERT_TRUE(req) << at;
    got.clear();
    ASSERT_GE(req->size(), 35u);
    EXPECT_EQ(core::le64_at(*req, 25), at);
    const std::uint16_t asked = core::le16_at(*req, 33);
    requests.emplace_back(req->size(), asked);
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(asked == 0 ? 8192 : asked, size - at));
    ByteString data = req->substr(0, 33);
    // Fields are a two-byte length, a type byte and the value: here 20 bytes of type 36, the
    // block's SHA-1, then the block as type 35. The explicit count 3 is needed because the literal
    // contains a zero byte, which would otherwise end it.
    data += ByteString("\x14\x00\x24", 3) + test::sha1(body.substr(at, n));
    core::put_le16(data, static_cast<std::uint16_t>(n));
    data.push_back(35);
    data += body.substr(at, n);
    answer(data, 21);
    at += n;
  }
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_GT(requests[0].first, 35u);  // the first carries the typed fields
  EXPECT_EQ(requests[0].second, 0);
  EXPECT_EQ(requests[1], (std::pair<std::size_t, std::uint16_t>{35, 0}));
  EXPECT_EQ(requests[2], (std::pair<std::size_t, std::uint16_t>{35, 3616}));
  ASSERT_TRUE(go([&] { return !completed.empty(); }, 200));
  EXPECT_TRUE(test::read_file(completed[0].path) == body);
}

TEST_F(ScriptedSource, TableSlicesOf1033And1032Bytes) {
  const std::uint64_t size = 50ull * 262144;  // 50 pieces: a 1050-byte table
  start(size);
  auto hello = await(10);
  ASSERT_TRUE(hello);
  answer(*hello, 11);
  auto first = await(20);
  ASSERT_TRUE(first);
  EXPECT_EQ(core::le32_at(*first, 25), 0u);
  // 29 echoed bytes, 4 of size and 1000 of table make 1033, a full slice, so the client must go on
  // at offset 1000.
  ByteString full = first->substr(0, 29) + le32_of(1050) + ByteString(1000, 't');
  ASSERT_EQ(full.size(), 1033u);
  answer(full, 21);
  auto next = await(20);
  ASSERT_TRUE(next);
  EXPECT_EQ(core::le32_at(*next, 25), 1000u);
  // A 1032-byte answer ends the table; this one is no table at all.
  ByteString short_one = next->substr(0, 29) + le32_of(1050) + ByteString(999, 't');
  answer(short_one, 21);
  ASSERT_TRUE(go([&] { return source() && source()->state == SourceState::ready; }, 100));
  EXPECT_FALSE(source()->udp.has_value());
  // The failed table must not leave the session's request for it marked as running.
  EXPECT_FALSE(session()->piece_hash_request);
}

TEST_F(ScriptedSource, AnswersThatEndTheRoute) {
  struct Case {
    const char* name;
    std::uint8_t hello_answer;  // 0: 11 and then the range answer below
    std::uint8_t range_answer;
    bool removed;
  } cases[] = {{"hello answered by 12", 12, 0, true},
               {"busy", 0, 32, false},
               {"refused", 0, 33, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one size and so one hash; each needs a fresh client, and a got without the
    // last case's datagrams.
    client.reset();
    got.clear();
    start(1000);  // no pieces: straight to the data
    auto hello = await(10);
    ASSERT_TRUE(hello);
    if (c.hello_answer) {
      answer(*hello, c.hello_answer);
    } else {
      answer(*hello, 11);
      auto req = await(30);
      ASSERT_TRUE(req);
      ByteString a = req->substr(0, 33);
      if (c.range_answer == 33) a.push_back(0);
      const auto field = [](std::uint8_t type, const ByteString& v) {
        ByteString f;
        core::put_le16(f, static_cast<std::uint16_t>(v.size()));
        return f + ByteString(1, static_cast<char>(type)) + v;
      };
      answer(a + (c.range_answer == 32 ? field(9, "KZAR 0.0.1.3054") + field(2, "bob") : ByteString()),
             c.range_answer);
    }
    ASSERT_TRUE(go([&] { return !source() || source()->state == SourceState::ready; }, 100));
    EXPECT_EQ(source() == nullptr, c.removed);
    if (c.range_answer == 32) {
      // No field of the busy answer holds 102, so the client supplies that position itself. The
      // nick joins field 2 with the first word of field 9.
      EXPECT_EQ(source()->queue_position, 102u);
      EXPECT_EQ(source()->nick, "bob@KZAR");
    }
  }
}

// The code is 5, which would be accepted at full length, so it is the missing byte that makes the
// client drop the host. Answering is switched off so that the script's datagram is the first reply
// the client sees.
TEST_F(ScriptedSource, AShortAnswerFromThePushHostDropsIt) {
  host.answer = false;
  start(1000);
  ASSERT_TRUE(go([&] { return host.asks == 1; }, 50));
  ByteString five = host.last_ask.substr(0, 28);  // one byte short of 29
  five[0] = 5;
  // The answer comes from the push host's own socket.
  ASSERT_TRUE(source() && source()->udp.has_value());
  const platform::Endpoint client_udp{platform::Ipv4::from(127, 0, 0, 4), source()->udp->local_endpoint()->port};
  ASSERT_TRUE(*host.socket.send_to(client_udp, five));
  ASSERT_TRUE(go([&] { return source()->state == SourceState::ready; }, 50));
  EXPECT_TRUE(source()->push_hosts.empty());
}

}  // namespace download_udp_test
}  // namespace nelvo::share
