// Tracker requests against test trackers of our own on loopback: the exact
// bytes of the UDP packets and the HTTP request, the replies (with a
// length, chunked, ended by closing), and every status text.
#include "bt/dht.h"
#include "engine_fixture.h"

namespace nelvo::bt::test {
namespace {

// Three such pieces make 98304 bytes, the amount left that the UDP and HTTP announces are checked
// for.
constexpr std::int32_t kPiece = 32768;

// Puts the high 32-bit word first, so the eight bytes are in network order: 98304 (0x18000) gives
// 00 00 00 00 00 01 80 00.
std::string be64s(std::uint64_t v) { return be32s(static_cast<std::uint32_t>(v >> 32)) + be32s(static_cast<std::uint32_t>(v)); }

// Plays both sides on one thread: a test starts a request, reads it at its own tracker, answers,
// and polls the engine to take the answer in. Time passes through the manual clock, so intervals
// and timeouts cost no waiting.
class TrackerRequestTest : public EngineTest {
 protected:
  // A UDP tracker of our own.
  struct UdpTracker {
    platform::UdpSocket socket;
    // Sender of the last datagram, filled in by receive() and used by send(), so a test must
    // receive before it can answer.
    platform::Endpoint from;
    // Returns one datagram of at most 2048 bytes, or an empty string when none came in time or the
    // read failed.
    std::string receive() {
      if (!wait_readable(socket.fd())) return {};
      std::string d(2048, '\0');
      auto n = socket.receive_from(std::span<char>(d.data(), d.size()), &from);
      // The outer test covers a socket error, the inner one a read that found nothing; both shrink
      // the buffer to an empty string.
      d.resize(n && *n ? **n : 0);
      return d;
    }
    // A failed ASSERT here leaves only this function; the calling test goes on.
    void send(const std::string& d) { ASSERT_TRUE(socket.send_to(from, d).has_value()); }
  };
  // Port 0 lets the system pick a free port, which the tests read back from local_endpoint() to
  // build the announce URL.
  UdpTracker udp_tracker() {
    UdpTracker u;
    u.socket = std::move(*platform::UdpSocket::bind({platform::Ipv4::from(127, 0, 0, 1), 0}));
    return u;
  }
  // Takes the first tracker of the list, not the one current_tracker points to. This matters as
  // soon as a transfer has two.
  TBitTorrentTracker& tracker(tBittorrentTransfer& t) { return *t.trackers[0]; }

  // Polls until the TCP connection is made and the request sent.
  void connected(tBittorrentTransfer& t) {
    // Gives up after 100 waits of 20 ms, about two seconds, and stops early if the connection
    // fails and the socket is closed.
    for (int i = 0; i < 100 && tracker(t).step == TrackerStep::tcp_connecting && tracker(t).has_socket(); ++i) {
      // The wait is for writability, which is how a non-blocking connect reports that it has
      // finished.
      platform::PollItem item{tracker(t).tcp_socket.fd(), false, true, false};
      (void)platform::wait_ready(std::span<platform::PollItem>(&item, 1), 20);
      engine.poll_tracker(t);
    }
  }

  // Polls until the tracker's socket is closed or `limit` polls passed.
  void poll(tBittorrentTransfer& t, int limit = 50) {
    for (int i = 0; i < limit && tracker(t).has_socket(); ++i) {
      // UDP and TCP trackers keep separate sockets, so the descriptor to wait on depends on the
      // tracker's kind.
      const int fd = tracker(t).is_udp ? tracker(t).udp_socket.fd() : tracker(t).tcp_socket.fd();
      const auto step = tracker(t).step;
      engine.poll_tracker(t);
      // A new step means the engine has moved on, for example from the connect reply to a sent
      // announce. Returning here lets the test read that packet; otherwise the remaining polls
      // would wait for an answer nobody has sent yet.
      if (tracker(t).step != step) break;
      if (tracker(t).has_socket()) wait_readable(fd, 20);
    }
  }
};

TEST_F(TrackerRequestTest, UdpAnnounceAndScrape) {
  auto u = udp_tracker();
  const auto port = u.socket.local_endpoint()->port;
  const std::string url = "udp://127.0.0.1:" + std::to_string(port) + "/announce";
  auto& t = add(3 * kPiece, kPiece, url);
  engine.start_tracker_request(t);
  EXPECT_EQ(tracker(t).status_text, "Connecting [" + url + "]");
  const std::string connect = u.receive();
  ASSERT_EQ(connect.size(), 16u);
  // Eight bytes of protocol id and the action 0, connect. The last four of the 16 bytes are the
  // engine's transaction id, which a reply has to repeat.
  EXPECT_EQ(connect.substr(0, 12), std::string("\x00\x00\x04\x17\x27\x10\x19\x80\x00\x00\x00\x00", 12));
  const std::string tid = connect.substr(12, 4);
  u.send(be32s(0) + tid + "CONNID01");
  poll(t);
  const std::string announce = u.receive();
  ASSERT_EQ(announce.size(), 98u);
  const std::string tid2 = announce.substr(12, 4);
  // Each step draws a new transaction id, so a late reply to the connect cannot pass for one to
  // the announce.
  EXPECT_NE(tid2, tid);
  // After the ids come downloaded 0, left 98304, uploaded 0, event 2 (started), address 0, key 0,
  // and -1 for the number of peers wanted, which leaves it to the tracker. The port 0x1AE1 is
  // 6881. Together that is 98 bytes.
  const std::string expected = "CONNID01" + be32s(1) + tid2 + t.info_hash + engine.peer_id + be64s(0) +
                               be64s(3 * kPiece) + be64s(0) + be32s(2) + be32s(0) + be32s(0) + be32s(0xFFFFFFFF) +
                               std::string("\x1A\xE1", 2);
  EXPECT_EQ(announce, expected);
  u.send(be32s(1) + tid2 + be32s(1800) + be32s(1) + be32s(2) + std::string("\x7F\x00\x00\x05\x17\x70", 6));
  poll(t);
  EXPECT_EQ(tracker(t).status_text, "Ok");
  EXPECT_EQ(tracker(t).interval, 1800);
  EXPECT_EQ(tracker(t).leechers, 1);
  EXPECT_EQ(tracker(t).seeders, 2);
  EXPECT_TRUE(tracker(t).started_sent);
  ASSERT_EQ(t.sources.size(), 1u);
  EXPECT_EQ(t.sources[0]->address_text, "127.0.0.5");
  EXPECT_EQ(t.sources[0]->port, 6000);
  EXPECT_EQ(t.sources[0]->found_by, "UDP");

  // Not due again before the interval; then, with 200 sources and nothing
  // to report, a scrape.
  engine.start_tracker_request(t);
  EXPECT_FALSE(tracker(t).has_socket());
  for (int i = 0; i < 199; ++i) t.add_source(ip_of(("10.3.0." + std::to_string(i + 1)).c_str()), 1, false, "x", "");
  ASSERT_GE(t.sources.size(), 200u);
  // Exactly the 1800 seconds the tracker gave, in milliseconds.
  m_clock->advance(1800 * 1000);
  engine.start_tracker_request(t);
  const std::string connect2 = u.receive();
  ASSERT_EQ(connect2.size(), 16u);
  u.send(be32s(0) + connect2.substr(12, 4) + "CONNID02");
  poll(t);
  const std::string scrape = u.receive();
  ASSERT_EQ(scrape.size(), 36u);
  EXPECT_EQ(scrape, "CONNID02" + be32s(2) + scrape.substr(12, 4) + t.info_hash);
  // A scrape reply orders its counts differently from an announce reply: seeders 5, completed
  // downloads 1, leechers 7.
  u.send(be32s(2) + scrape.substr(12, 4) + be32s(5) + be32s(1) + be32s(7));
  poll(t);
  EXPECT_EQ(tracker(t).status_text, "Ok");
  EXPECT_EQ(tracker(t).seeders, 5);
  EXPECT_EQ(tracker(t).leechers, 7);
}

TEST_F(TrackerRequestTest, UdpStatusTexts) {
  auto u = udp_tracker();
  const std::string url = "udp://127.0.0.1:" + std::to_string(u.socket.local_endpoint()->port) + "/announce";
  auto& t = add(3 * kPiece, kPiece, url);
  struct Case {
    // False puts the bad reply in answer to the connect, true in answer to the announce, after a
    // good connect.
    bool second_step;
    std::string reply;  // "" no reply; "T" stands for the transaction id
    std::string status;
  };
  // The lengths are chosen so that one check fails at a time. A connect reply needs 16 bytes and
  // the first row has 15; an announce reply needs 20 and "ACT1T12345678901" grows to 19. The
  // mismatch rows have the full length, so only the action or the id is wrong. Action 3 is the
  // tracker's own error, whose text becomes the status.
  const Case cases[] = {
      {false, "123456789012345", "UDP Error (Size Error1)"},
      {false, "ACT1T12345678", "UDP Error (Action Mismatch1)"},
      {false, "ACT0XXXX12345678", "UDP Error (ID Mismatch1)"},
      {false, "", "UDP Error (Timeout ACK1)"},
      {true, "1234567", "UDP Error (Size Error2)"},
      {true, "ACT1XXXX123456789012", "UDP Error (ID Mismatch2)"},
      {true, "ACT3Tgo away", "go away"},
      {true, "ACT5T123456789012", "UDP Error (Action Mismatch2)"},
      {true, "ACT1T12345678901", "UDP Error (Size Error2)"},
      {true, "", "UDP Error (Timeout ACK2)"},
  };
  for (const auto& c : cases) {
    tracker(t).close_sockets();
    // Makes the same tracker due again for the next row without moving the clock.
    tracker(t).announce_due_now = true;
    engine.start_tracker_request(t);
    std::string got = u.receive();
    ASSERT_EQ(got.size(), 16u);
    if (c.second_step) {
      u.send(be32s(0) + got.substr(12, 4) + "CONNID03");
      poll(t);
      got = u.receive();
      ASSERT_EQ(got.size(), 98u) << c.status;
    }
    std::string reply = c.reply;
    // "ACT" and its digit are four characters and become the four bytes of the action, so the
    // offsets after them stay the same.
    if (reply.rfind("ACT", 0) == 0) reply = be32s(static_cast<std::uint32_t>(reply[3] - '0')) + reply.substr(4);
    // Only a T at offset 4 is the placeholder. Its one character becomes the four id bytes, so
    // "ACT1T12345678" grows from 13 to 16 bytes.
    if (auto at = reply.find('T'); at == 4) reply = reply.substr(0, 4) + got.substr(12, 4) + reply.substr(5);
    if (reply.empty()) {
      // No reply is sent; the clock jumps just past 15 seconds, and the next poll has to report
      // the timeout.
      m_clock->advance(15001);
    } else {
      u.send(reply);
    }
    poll(t);
    EXPECT_EQ(tracker(t).status_text, c.status);
    EXPECT_FALSE(tracker(t).has_socket()) << c.status;
  }
}

// An HTTP tracker that serves one connection at a time. request() must come before reply(),
// because it accepts the connection that reply() writes to; each new request() replaces the
// previous connection.
class HttpTracker {
 public:
  HttpTracker() : m_listener(std::move(*platform::TcpSocket::listen({platform::Ipv4::from(127, 0, 0, 1), 0}))) {}
  std::uint16_t port() { return m_listener.local_endpoint()->port; }
  // Accepts the engine's connection and reads its request.
  std::string request() {
    wait_readable(m_listener.fd());
    auto a = m_listener.accept();
    if (!a || !*a) return {};
    m_conn = std::move(**a);
    std::string got;
    // A GET has no body, so the blank line ends the request. An empty read ends the loop too, and
    // the caller gets what had arrived.
    while (got.find("\r\n\r\n") == std::string::npos) {
      std::string more = drain(m_conn);
      if (more.empty()) break;
      got += more;
    }
    return got;
  }
  void reply(const std::string& bytes, bool close) {
    send_all(m_conn, bytes);
    // Closing marks the end of a body sent without a length; with empty bytes it is a connection
    // closed without an answer.
    if (close) m_conn.close();
  }

 private:
  platform::TcpSocket m_listener;
  // Stays open after reply() with close false, so the engine has to find the end of the body by
  // its length or chunks.
  platform::TcpSocket m_conn;
};

TEST_F(TrackerRequestTest, HttpAnnounceRepliesAndStatusTexts) {
  HttpTracker server;
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  const std::string url = "http://" + host + "/announce";
  auto& t = add(3 * kPiece, kPiece, url);
  std::string hex;
  // Every byte of the hash is escaped, even letters and digits: 0x41 becomes "%41". The unsigned
  // type keeps bytes from 0x80 up from giving a negative index.
  for (unsigned char c : t.info_hash) {
    static const char digits[] = "0123456789ABCDEF";
    hex += '%';
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  const std::string body = "d8:completei1e10:incompletei2e8:intervali900e5:peers6:" + std::string("\x7F\x00\x00\x06\x1A\xE1", 6) + "e";
  struct Case {
    const char* what;
    std::string reply;
    bool close;
    std::string status;
  };
  // The warning row drops the dictionary's closing "e", appends one more key and closes it again.
  // The failure body is exactly the 25 bytes its header announces.
  const Case cases[] = {
      {"with a length", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body, false, "Ok"},
      {"ended by closing", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n" + body, true, "Ok"},
      {"with a warning", "HTTP/1.1 200 OK\r\n\r\n" + body.substr(0, body.size() - 1) + "15:warning message4:slowe", true,
       "Ok slow"},
      {"a failure", "HTTP/1.1 200 OK\r\nContent-Length: 25\r\n\r\nd14:failure reason4:nopee", false, "Error nope"},
      {"closed without a byte", "", true, "Socket Error"},
      {"no answer", "", false, "Socket Error (Timeout)"},
  };
  bool first = true;
  for (const auto& c : cases) {
    tracker(t).close_sockets();
    tracker(t).announce_due_now = true;
    tracker(t).scrape_mode = false;
    t.current_tracker = 0;
    engine.start_tracker_request(t);
    EXPECT_EQ(tracker(t).status_text, "Connecting [" + url + "]");
    connected(t);  // the request goes out
    const std::string request = server.request();
    // Only the first request is compared whole; it is the one sure to carry event=started.
    if (first) {
      EXPECT_EQ(request, "GET /announce?info_hash=" + hex + "&peer_id=" + engine.peer_id +
                             "&port=6881&uploaded=0&downloaded=0&left=98304&event=started&numwant=100&compact=1&key=" +
                             engine.tracker_key + " HTTP/1.1\r\nUser-Agent: KZAR 0.0.1.3054\r\nConnection: close\r\nHost: " +
                             host + "\r\nAccept: text/html, */*\r\n\r\n");
      first = false;
    }
    // An empty reply with close still has to reach reply() to shut the connection. Only the
    // timeout row skips it, leaving the connection open and silent.
    if (!c.reply.empty() || c.close) server.reply(c.reply, c.close);
    if (c.status == "Socket Error (Timeout)") {
      engine.poll_tracker(t);
      m_clock->advance(30001);
    }
    poll(t);
    EXPECT_EQ(tracker(t).status_text, c.status) << c.what;
    if (c.status.rfind("Ok", 0) == 0) {
      EXPECT_EQ(tracker(t).interval, 900) << c.what;
      EXPECT_TRUE(t.has_source(ip_of("127.0.0.6"))) << c.what;
    }
  }
  // Chunked, in two chunks and a closing one.
  tracker(t).close_sockets();
  tracker(t).announce_due_now = true;
  engine.start_tracker_request(t);
  connected(t);
  const std::string request = server.request();
  EXPECT_EQ(request.find("&event=started"), std::string::npos);  // started was sent
  // Chunk sizes are written in hexadecimal: 10 becomes "a".
  auto hexlen = [](std::size_t n) {
    char b[16];
    std::snprintf(b, sizeof b, "%zx", n);
    return std::string(b);
  };
  // The first chunk is complete, but no zero-sized chunk has come, so the body is not finished.
  server.reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + hexlen(10) + "\r\n" + body.substr(0, 10) +
                   "\r\n",
               false);
  engine.poll_tracker(t);
  EXPECT_TRUE(tracker(t).has_socket());  // waits for the rest
  // The ";ext" is a chunk extension, to be ignored when the size is read. The connection stays
  // open, so the closing zero chunk alone ends the reply.
  server.reply(hexlen(body.size() - 10) + ";ext\r\n" + body.substr(10) + "\r\n0\r\n\r\n", false);
  poll(t);
  EXPECT_EQ(tracker(t).status_text, "Ok");
  EXPECT_EQ(tracker(t).seeders, 1);
}

TEST_F(TrackerRequestTest, ScrapeAfterEmptyAnnounceAndRequestText) {
  HttpTracker server;
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/announce";
  auto& t = add(3 * kPiece, kPiece, url);
  engine.start_tracker_request(t);
  connected(t);
  server.request();
  // No seeders, leechers or peers: this empty swarm is what switches the tracker to scrape mode.
  server.reply("HTTP/1.1 200 OK\r\n\r\nd8:completei0e10:incompletei0e5:peers0:e", true);
  poll(t);
  EXPECT_TRUE(tracker(t).scrape_mode);
  engine.start_tracker_request(t);  // due at once
  EXPECT_EQ(tracker(t).status_text, "Scraping [http://127.0.0.1:" + std::to_string(server.port()) + "/scrape]");
  engine.poll_tracker(t);
  const std::string request = server.request();
  EXPECT_EQ(request.substr(0, 23), "GET /scrape?info_hash=%");
  EXPECT_NE(request.find(" HTTP/1.1\r\nUser-Agent: KZAR 0.0.1.3054\r\n"), std::string::npos);
  // The entry is keyed by the raw 20-byte info hash; complete gives the seeders and incomplete the
  // leechers.
  const std::string files = "d5:filesd20:" + t.info_hash + "d8:completei3e10:downloadedi0e10:incompletei4eeee";
  server.reply("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(files.size()) + "\r\n\r\n" + files, false);
  poll(t);
  EXPECT_EQ(tracker(t).status_text, "Ok");
  // A successful scrape clears the mode, so the next request is an announce again.
  EXPECT_FALSE(tracker(t).scrape_mode);
  EXPECT_EQ(tracker(t).seeders, 3);
  EXPECT_EQ(tracker(t).leechers, 4);

  // Port 80 gives a Host header without a port; any other port keeps it.
  TBitTorrentTracker plain("http://tracker.example/announce", &t);
  EXPECT_NE(engine.http_request(t, plain).find("\r\nHost: tracker.example\r\n"), std::string::npos);
  TBitTorrentTracker other("http://tracker.example:8080/x/announce", &t);
  EXPECT_EQ(engine.http_request(t, other).substr(0, 24), "GET /x/announce?info_has");
  EXPECT_NE(engine.http_request(t, other).find("\r\nHost: tracker.example:8080\r\n"), std::string::npos);
}

TEST_F(TrackerRequestTest, FailuresMoveOnAndHttpsIsNeverContacted) {
  auto& t = add(3 * kPiece, kPiece, "https://127.0.0.1:1/announce");
  const std::uint16_t closed = closed_port();
  t.add_tracker("http://127.0.0.1:" + std::to_string(closed) + "/announce");
  ASSERT_EQ(t.trackers.size(), 2u);
  // Adding a tracker shuffles the list, so the https one is found by its URL and made current.
  auto& https = t.trackers[0]->url.rfind("https", 0) == 0 ? *t.trackers[0] : *t.trackers[1];
  t.current_tracker = static_cast<int>(&https == t.trackers[0].get() ? 0 : 1);
  engine.start_tracker_request(t);
  EXPECT_EQ(https.status_text, "Unsupported tracker");
  EXPECT_FALSE(https.has_socket());
  // The unsupported tracker failed within the start call itself, which already moved
  // current_tracker on to the other.
  auto& http = *t.trackers[static_cast<std::size_t>(t.current_tracker)];
  ASSERT_NE(&http, &https);
  engine.start_tracker_request(t);
  // The fixture's poll() watches the first tracker of the list, which may be the https one here,
  // so this loop follows the http tracker itself.
  for (int i = 0; i < 50 && http.has_socket(); ++i) {
    wait_readable(http.tcp_socket.fd(), 20);
    engine.poll_tracker(t);
  }
  EXPECT_EQ(http.status_text, "Socket Error (111)");  // refused
  // With two trackers, the failure of the second one leads back to the first.
  EXPECT_EQ(&*t.trackers[static_cast<std::size_t>(t.current_tracker)], &https);
}

// A tracker that answers "interval 0" is asked again a minute later, not at
// the engine's next cycle: over five minutes of one-second cycles it gets
// five announces, over HTTP and over UDP alike, and the interval it gave
// stays as it gave it.
TEST_F(TrackerRequestTest, AnIntervalOfZeroIsAskedAgainOnlyAMinuteLater) {
  HttpTracker http;
  auto udp = udp_tracker();
  const std::string http_url = "http://127.0.0.1:" + std::to_string(http.port()) + "/announce";
  const std::string udp_url = "udp://127.0.0.1:" + std::to_string(udp.socket.local_endpoint()->port) + "/announce";
  for (const std::string& url : {http_url, udp_url}) {
    SCOPED_TRACE(url);
    auto& t = add(3 * kPiece, kPiece, url, url == http_url ? "by-http.bin" : "by-udp.bin");
    // Answers the request under way with interval 0 and one of each peer
    // (an empty swarm would add a scrape).
    auto answer = [&] {
      if (tracker(t).is_udp) {
        const std::string connect = udp.receive();
        // A failed ASSERT returns only from the lambda, and the loop over the seconds continues.
        ASSERT_EQ(connect.size(), 16u);
        udp.send(be32s(0) + connect.substr(12, 4) + "CONNID09");
        poll(t);
        const std::string announce = udp.receive();
        ASSERT_EQ(announce.size(), 98u);
        udp.send(be32s(1) + announce.substr(12, 4) + be32s(0) + be32s(1) + be32s(1));
      } else {
        connected(t);
        ASSERT_NE(http.request(), "");
        const std::string body = "d8:completei1e10:incompletei1e8:intervali0e5:peers0:e";
        http.reply("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body, true);
      }
      poll(t);
      EXPECT_EQ(tracker(t).status_text, "Ok");
    };
    int asked = 0;
    // The clock moves only at the end of each turn, so the announces fall at seconds 0, 60, 120,
    // 180 and 240; the sixth would come at 300, after the loop.
    for (int second = 0; second < 300; ++second) {
      engine.poll_tracker(t);
      engine.start_tracker_request(t);
      if (tracker(t).has_socket()) {
        ++asked;
        answer();
        // Each exchange finishes within its own second, so an open socket in a later turn is a new
        // request and is counted once.
        EXPECT_FALSE(tracker(t).has_socket());
      }
      m_clock->advance(1000);
    }
    EXPECT_EQ(asked, 5);
    // The one-minute minimum affects only when the tracker is asked, not the stored interval.
    EXPECT_EQ(tracker(t).interval, 0);
  }
}

// A node bound to one address of its host (a sandbox on its own loopback
// address) makes every connection from it, as its router links do: peers,
// HTTP and UDP trackers and DHT nodes listening on another address see the
// bind address, not the system's choice.
TEST_F(TrackerRequestTest, EveryOutgoingConnectionComesFromTheHubsBindAddress) {
  const auto bound = platform::Ipv4::from(127, 0, 0, 7);
  const auto far = platform::Ipv4::from(127, 0, 0, 1);
  hub.m_bind_address = bound;
  set_engine_network(std::nullopt);  // the hub's settings, as the program has them

  auto http = platform::TcpSocket::listen({far, 0});
  auto udp = udp_tracker();
  auto& t = add(3 * kPiece, kPiece, "http://127.0.0.1:" + std::to_string(http->local_endpoint()->port) + "/announce");
  t.add_tracker("udp://127.0.0.1:" + std::to_string(udp.socket.local_endpoint()->port) + "/announce");
  ASSERT_EQ(t.trackers.size(), 2u);
  // Adding a tracker shuffles the list: the HTTP one is asked first here.
  if (t.trackers[0]->is_udp) std::swap(t.trackers[0], t.trackers[1]);
  t.current_tracker = 0;
  ASSERT_TRUE(t.trackers[1]->is_udp);

  // Whom a listener on `far` sees connecting.
  auto caller = [](platform::TcpSocket& listener) {
    platform::Endpoint from;
    EXPECT_TRUE(wait_readable(listener.fd()));
    auto accepted = listener.accept(&from);
    EXPECT_TRUE(accepted && *accepted);
    return from.address;
  };
  engine.start_tracker_request(t);
  ASSERT_TRUE(tracker(t).has_socket());
  EXPECT_EQ(caller(*http), bound);

  tracker(t).close_sockets();
  t.current_tracker = 1;
  t.trackers[1]->announce_due_now = true;
  engine.start_tracker_request(t);
  // The connect packet is enough: receive() has noted its sender, and no reply is needed.
  ASSERT_EQ(udp.receive().size(), 16u);
  EXPECT_EQ(udp.from.address, bound);

  auto peers = platform::TcpSocket::listen({far, 0});
  ASSERT_TRUE(t.add_source(ip_of("127.0.0.1"), peers->local_endpoint()->port, false, "Test", ""));
  auto& s = *t.sources.back();
  engine.step_source(t, s);
  ASSERT_EQ(s.state, SourceState::connecting);
  EXPECT_EQ(caller(*peers), bound);

  // The DHT socket, on a port of the settings.
  std::uint16_t dht_port = 0;
  {
    // The probe finds a free port and releases it at the end of this block, before the DHT binds
    // the same one.
    auto probe = platform::UdpSocket::bind({bound, 0});
    dht_port = probe->local_endpoint()->port;
  }
  // Starts from the network now in force and replaces only the DHT's port and bootstrap, so the
  // bind address still comes from the hub.
  EngineNetwork network = engine_network();
  network.dht_port = [dht_port] { return dht_port; };
  network.dht_bootstrap = [] { return ByteString(); };
  set_engine_network(network);
  engine.start_dht();
  ASSERT_NE(engine.dht, nullptr);
  // The UDP tracker's socket stands in for a DHT node; the ping goes out when the queue is sent.
  engine.dht->send_ping(ip_of("127.0.0.1"), udp.socket.local_endpoint()->port, core::tutil::now_stamp());
  engine.dht->send_dht_queue();
  EXPECT_NE(udp.receive().find("4:ping"), std::string::npos);
  EXPECT_EQ(udp.from.address, bound);
  // The port shows that the packet came from the DHT's own socket and not from the tracker
  // request's.
  EXPECT_EQ(udp.from.port, dht_port);
}

}  // namespace
}  // namespace nelvo::bt::test
