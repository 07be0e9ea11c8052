// The uploader's side of a push: the node connects out to a downloader that
// listens on loopback, greets it, and serves the request that comes back.
#include <gtest/gtest.h>

#include <deque>

#include "overlay/nodes.h"
#include "upload_fixture.h"

namespace nelvo::share::test {
namespace {

// Addresses hold their first octet in the lowest byte, so 0x7F at the end is the leading 127.
constexpr std::uint32_t kBlocked = 0x0900007F;  // 127.0.0.9

// Swaps the fixture's server for one that takes its push targets from `requests`, and plays the
// downloader with a listener on loopback. Nothing runs in the background: the server moves only
// when a test advances the clock and calls pass().
struct Push : ServerFixture {
  std::deque<PushTarget> requests;
  platform::TcpSocket listener;
  std::uint16_t listen_port = 0;

  void SetUp() override {
    UploadEnvironment e = environment();
    // A target leaves the queue as soon as the server takes it, whether it is then dialled or
    // dropped, so an empty queue shows that it was looked at.
    e.take_push_request = [this]() -> std::optional<PushTarget> {
      if (requests.empty()) return std::nullopt;
      PushTarget t = requests.front();
      requests.pop_front();
      return t;
    };
    e.is_blocked_address = [](std::uint32_t ip) { return ip == kBlocked; };
    // This filter gets the address as dotted text, while the other two get the number.
    e.is_private_address_text = [](std::string_view dotted) {
      return dotted.starts_with("10.") || dotted.starts_with("192.168.");
    };
    e.is_excluded_address = [](std::uint32_t ip) { return ip == 0x0800007F; };  // 127.0.0.8
    e.push_connect_options = [] { return platform::ConnectOptions{}; };
    server = std::make_unique<tupload>(std::move(e));
    ASSERT_TRUE(server->open_listener());
    server->refresh_settings();
    // Port 0 lets the system pick a free port, which is read back below for the targets.
    auto l = platform::TcpSocket::listen({platform::Ipv4::from(127, 0, 0, 1), 0});
    ASSERT_TRUE(l.has_value());
    listener = std::move(*l);
    listen_port = listener.local_endpoint()->port;
  }

  // The text of a target is the 20-byte hash directly followed by the token, with no separator.
  PushTarget target(const ByteString& hash, const ByteString& token = "tok") {
    return {0x0100007F, listen_port, hash + token};
  }

  std::optional<platform::TcpSocket> accept() {
    auto r = listener.accept();
    // A failed accept and one with nobody waiting both count as no connection, so callers can
    // simply poll.
    if (!r || !*r) return std::nullopt;
    return std::move(**r);
  }

  // Runs passes until the downloader's listener gets the push.
  std::optional<platform::TcpSocket> await_push(std::uint64_t step_ms = 501, int passes = 20) {
    // The default step of 501 ms is just over the 500 ms gap between pushes, so the gap does not
    // hold back a waiting target for more than one pass.
    for (int i = 0; i < passes; ++i) {
      clock->advance(step_ms);
      server->pass();
      if (auto s = accept()) return s;
    }
    return std::nullopt;
  }

  // Reads the greeting frame off a pushed connection; the hand-off text it
  // makes on a downloader's listener.
  ByteString greeting_text(Client& c) {
    // Each round without a whole frame moves the clock by 501 ms. Failures come back as plain
    // words, so that a failed comparison shows what went wrong.
    for (int i = 0; i < 50; ++i) {
      c.read();
      const Frame f = read_frame(c.received);
      if (f.status == FrameStatus::need_more) {
        clock->advance(501);
        server->pass();
        continue;
      }
      if (f.status != FrameStatus::complete || f.kind != FrameKind::push_greeting) return "bad frame";
      return push_handoff_text(f.body).value_or("no hand-off");
    }
    return "nothing";
  }
};

TEST_F(Push, TheRequestThatComesBackIsServed) {
  const ByteString hash = share("pushed.bin", 70000, 3);
  requests.push_back(target(hash, "a-token"));
  auto s = await_push();
  ASSERT_TRUE(s.has_value());
  Client down(std::move(*s));
  EXPECT_EQ(greeting_text(down), "PUSH SHA1:" + core::tutil::bytes_to_hex(hash) + "a-token\n\n");
  EXPECT_EQ(server->push_made_count(), 1u);
  RequestSpec spec = request_for(hash);
  spec.reply_key = 0x1234;
  // Both ends of the range are included: 60,099 - 100 + 1 = 60,000 bytes.
  spec.range = std::pair<std::int64_t, std::int64_t>{100, 60099};
  // The greeting is dropped here so that it is not taken for the start of the reply.
  down.received.clear();
  down.plain.clear();
  const Reply r = exchange(down, frame(request_body(spec)), 0x1234);
  ASSERT_TRUE(r.complete);
  EXPECT_EQ(r.status, "206 OK");
  EXPECT_TRUE(r.body == read_file(files[hash].path).substr(100, 60000));
  // A push counts as made only while it waits for the downloader's request; once that has been
  // served it is gone from the count.
  EXPECT_EQ(server->push_made_count(), 0u);
}

TEST_F(Push, PushesStartAtLeast500MsApart) {
  const ByteString hash = sha1("two");
  requests.push_back(target(hash));
  requests.push_back(target(hash));
  std::vector<std::uint64_t> seen;
  // Steps of 100 ms, finer than the 500 ms under test, let a push that starts too early be
  // noticed.
  for (int i = 0; i < 40 && seen.size() < 2; ++i) {
    clock->advance(100);
    server->pass();
    while (auto s = accept()) seen.push_back(core::ticks());
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_GE(seen[1] - seen[0], 500u);
}

TEST_F(Push, TargetsThatFailTheFiltersAreDropped) {
  const ByteString hash = sha1("filtered");
  struct Case {
    const char* name;
    PushTarget t;
  } cases[] = {
      {"blocked", {kBlocked, listen_port, hash + "t"}},
      {"private", {0x0100000A, listen_port, hash + "t"}},
      {"excluded", {0x0800007F, listen_port, hash + "t"}},
      {"port 0", {0x0100007F, 0, hash + "t"}},
      {"no address", {0, listen_port, hash + "t"}},
      {"token over 255 bytes", {0x0100007F, listen_port, hash + ByteString(256, 't')}},
      {"text shorter than a hash", {0x0100007F, listen_port, "short"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    requests.push_back(c.t);
    clock->advance(501);
    server->pass();
    // The queue is empty and neither count has risen, so the target was taken and dropped and is
    // not waiting for a later pass.
    EXPECT_TRUE(requests.empty());
    EXPECT_EQ(server->outgoing_push_count() + server->push_made_count(), 0u);
    EXPECT_FALSE(accept().has_value());
  }
  // A good target right after them goes out at once.
  requests.push_back(target(hash, ByteString(255, 't')));
  // 255 bytes is the longest token accepted. Two passes are enough, so dropped targets do not hold
  // up the next good one.
  EXPECT_TRUE(await_push(501, 2).has_value());
}

TEST_F(Push, ASilentDownloaderIsClosedAfter15s) {
  requests.push_back(target(sha1("silent")));
  auto s = await_push();
  ASSERT_TRUE(s.has_value());
  Client down(std::move(*s));
  (void)greeting_text(down);
  ASSERT_EQ(server->push_made_count(), 1u);
  for (int i = 0; i < 28; ++i) {  // 14 s of passes
    clock->advance(500);
    server->pass();
  }
  down.read();
  EXPECT_FALSE(down.closed);
  // 14,000 + 1,600 = 15,600 ms have now passed since the greeting was read, which is over the
  // limit of 15 s.
  clock->advance(1600);
  server->pass();
  clock->advance(1001);
  server->pass();
  down.read();
  EXPECT_TRUE(down.closed);
  EXPECT_EQ(server->push_made_count(), 0u);
}

TEST_F(Push, AnUnansweredConnectIsAbandoned) {
  // A port nobody listens on: the connect fails and the push goes.
  platform::TcpSocket gone = std::move(listener);
  // The port was free a moment ago and its listener is closed, so the connect to it on loopback
  // has nobody to answer.
  const std::uint16_t dead = listen_port;
  gone.close();
  requests.push_back({0x0100007F, dead, sha1("nobody") + "t"});
  for (int i = 0; i < 4; ++i) {
    clock->advance(501);
    server->pass();
  }
  EXPECT_EQ(server->outgoing_push_count(), 0u);
}

// Fields are taken in order and the hash ends the reading: a token counts only if it comes before
// the hash. Without a full 20-byte hash there is no text at all.
TEST(PushGreeting, FieldOrderDecidesTheToken) {
  const ByteString hash = sha1("order");
  const ByteString hex = core::tutil::bytes_to_hex(hash);
  // A field is a 2-byte length, a type byte and the value; type 1 holds the token and type 2 the
  // hash.
  const auto f = [](std::uint8_t type, const ByteString& v) {
    return le16(static_cast<std::uint16_t>(v.size())) + ByteString(1, static_cast<char>(type)) + v;
  };
  struct Case {
    const char* name;
    ByteString body;
    std::optional<ByteString> text;
  } cases[] = {
      {"token first", f(1, "tk") + f(2, hash) + "xx", "PUSH SHA1:" + hex + "tk\n\n"},
      {"token after the hash", f(2, hash) + f(1, "tk") + "xx", "PUSH SHA1:" + hex + "\n\n"},
      {"short hash", f(1, "tk") + f(2, hash.substr(0, 19)) + "xx", std::nullopt},
      {"no hash", f(1, "tk") + "xx", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(push_handoff_text(c.body), c.text);
  }
}

}  // namespace
}  // namespace nelvo::share::test
