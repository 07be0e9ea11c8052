// The socket layer on loopback: non-blocking TCP and UDP, local binding on
// 127.0.0.x, would-block as a non-event, errors that close only their own
// socket, the destination guard, and SOCKS handshakes against a scripted
// proxy (the real servers are in the interop tests).
#include "platform/socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace nelvo::platform {
namespace {

const Ipv4 kLoop1 = Ipv4::from(127, 0, 0, 1);

// Drives a step until it reports done; poll-based, bounded by a real-time
// deadline only to turn a hang into a failure.
template <class F>
bool until(F&& step) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    if (step()) return true;
    std::this_thread::yield();
  }
  return false;
}

struct Pair {
  TcpSocket client, server;
};

Pair connected_pair(const ConnectOptions& options = {}, Ipv4 listen_on = kLoop1) {
  auto listener = TcpSocket::listen({listen_on, 0});
  EXPECT_TRUE(listener) << listener.error().message;
  const auto at = listener->local_endpoint().value();
  auto client = TcpSocket::connect(at, options);
  EXPECT_TRUE(client) << client.error().message;
  Pair p;
  p.client = std::move(*client);
  EXPECT_TRUE(until([&] {
    auto done = p.client.connect_progress();
    EXPECT_TRUE(done) << (done ? "" : done.error().message);
    return done && *done;
  }));
  EXPECT_TRUE(until([&] {
    auto s = listener->accept();
    if (s && *s) p.server = std::move(**s);
    return p.server.is_open();
  }));
  return p;
}

std::string receive_all(TcpSocket& s, std::size_t n) {
  std::string out;
  char buf[4096];
  until([&] {
    auto got = s.receive(buf);
    EXPECT_TRUE(got);
    if (got) out.append(buf, *got);
    return !got || out.size() >= n;
  });
  return out;
}

TEST(Ipv4Text, ParsesOnlyDottedQuads) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"127.0.0.1", true}, {"0.0.0.0", true},   {"255.255.255.255", true}, {"256.0.0.1", false},
               {"1.2.3", false},    {"1.2.3.4.5", false}, {"1.2.3.4 ", false},      {"a.b.c.d", false},
               {"", false},         {"1..2.3", false},   {"0001.2.3.4", false}};
  for (const auto& c : cases) EXPECT_EQ(Ipv4::parse(c.text).has_value(), c.ok) << c.text;
  EXPECT_EQ(Ipv4::parse("10.1.2.3")->text(), "10.1.2.3");
  EXPECT_EQ(Ipv4::from_memory(Ipv4::from(1, 2, 3, 4).to_memory()), Ipv4::from(1, 2, 3, 4));
  EXPECT_EQ(Ipv4::from(192, 0, 2, 1).to_memory() & 0xFF, 192u);  // first octet stored first
}

TEST(Socket, TcpOnItsOwnLocalAddressesWithWouldBlockAsNoEvent) {
  ConnectOptions from2;
  from2.local_address = Ipv4::from(127, 0, 0, 2);
  auto p = connected_pair(from2, Ipv4::from(127, 0, 0, 3));
  EXPECT_EQ(p.client.local_endpoint()->address, Ipv4::from(127, 0, 0, 2));
  EXPECT_EQ(p.server.peer_endpoint()->address, Ipv4::from(127, 0, 0, 2));
  EXPECT_EQ(p.client.peer_endpoint()->address, Ipv4::from(127, 0, 0, 3));

  char buf[16];
  auto nothing = p.server.receive(buf);
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, 0u);
  EXPECT_FALSE(p.server.readable());

  ASSERT_EQ(p.client.send("hello").value(), 5u);
  EXPECT_TRUE(until([&] { return p.server.readable(); }));
  EXPECT_EQ(receive_all(p.server, 5), "hello");

  // Fill the send buffer: the layer reports 0 bytes taken, never an error.
  const std::string block(1 << 16, 'x');
  bool blocked = false;
  for (int i = 0; i < 10000 && !blocked; ++i) {
    auto n = p.client.send(block);
    ASSERT_TRUE(n) << n.error().message;
    blocked = *n == 0;
  }
  EXPECT_TRUE(blocked);
  EXPECT_FALSE(p.client.writable());
  EXPECT_TRUE(p.client.is_open());
}

TEST(Socket, PeerEndAndErrorsCloseOnlyTheirOwnSocket) {
  auto a = connected_pair();
  auto b = connected_pair();
  a.server.close();
  char buf[16];
  std::expected<std::size_t, Error> r;
  ASSERT_TRUE(until([&] {
    r = a.client.receive(buf);
    return !r;
  }));
  EXPECT_EQ(r.error().code, kSocketPeerClosed);
  EXPECT_FALSE(a.client.is_open());
  EXPECT_EQ(a.client.send("x").error().code, kSocketClosed);
  // The other pair is untouched.
  ASSERT_EQ(b.client.send("ok").value(), 2u);
  EXPECT_EQ(receive_all(b.server, 2), "ok");
}

TEST(Socket, RefusedConnectIsAnErrorOfThatSocketOnly) {
  auto listener = TcpSocket::listen({kLoop1, 0});
  const auto at = listener->local_endpoint().value();
  listener->close();  // nobody listens there any more
  auto s = TcpSocket::connect(at);
  ASSERT_TRUE(s);
  std::expected<bool, Error> r;
  ASSERT_TRUE(until([&] {
    r = s->connect_progress();
    return !r || *r;
  }));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("cannot connect to " + at.text()), std::string::npos);
  EXPECT_FALSE(s->is_open());
}

TEST(Socket, AcceptWithoutAWaitingConnectionIsNone) {
  auto listener = TcpSocket::listen({kLoop1, 0});
  auto none = listener->accept();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto busy = TcpSocket::listen(listener->local_endpoint().value());
  EXPECT_FALSE(busy);  // the port is taken
}

TEST(Socket, UdpSendToAndReceiveFrom) {
  auto a = UdpSocket::bind({Ipv4::from(127, 0, 0, 4), 0});
  auto b = UdpSocket::bind({Ipv4::from(127, 0, 0, 5), 0});
  ASSERT_TRUE(a && b);
  char buf[8];
  auto none = b->receive_from(buf);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(a->send_to(b->local_endpoint().value(), std::string("\0tok", 4)).value());
  ASSERT_TRUE(until([&] { return b->readable(); }));
  Endpoint from;
  auto got = b->receive_from(buf, &from);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(std::string(buf, **got), std::string("\0tok", 4));
  EXPECT_EQ(from, a->local_endpoint().value());
  // An empty datagram is a datagram, not "nothing".
  ASSERT_TRUE(a->send_to(b->local_endpoint().value(), "").value());
  ASSERT_TRUE(until([&] { return b->readable(); }));
  got = b->receive_from(buf);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(**got, 0u);
}

TEST(Socket, DestinationGuardRefusesBeforeSending) {
  const auto before = refused_destinations();
  set_destination_guard(true);
  auto s = TcpSocket::connect({Ipv4::from(192, 0, 2, 1), 5010});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code, kSocketRefusedDestination);
  auto u = UdpSocket::bind({kLoop1, 0});
  auto sent = u->send_to({Ipv4::from(198, 51, 100, 7), 9}, "x");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().code, kSocketRefusedDestination);
  set_destination_guard(true, {Network{Ipv4::from(10, 9, 0, 0), 16}});
  EXPECT_TRUE(Network({Ipv4::from(10, 9, 0, 0), 16}).contains(Ipv4::from(10, 9, 200, 1)));
  EXPECT_FALSE(Network({Ipv4::from(10, 9, 0, 0), 16}).contains(Ipv4::from(10, 8, 0, 1)));
  set_destination_guard(false);
  EXPECT_EQ(refused_destinations(), before + 2);
}

TEST(Socket, ResolvesNamesAndLiterals) {
  EXPECT_EQ(resolve_ipv4("127.0.0.9").value(), std::vector<Ipv4>{Ipv4::from(127, 0, 0, 9)});
  auto local = resolve_ipv4("localhost");
  ASSERT_TRUE(local) << local.error().message;
  EXPECT_EQ(local->front().octets[0], 127);
  auto bad = resolve_ipv4("no-such-host.invalid");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, kSocketResolveFailed);
}

// A scripted SOCKS server on loopback: answers one connection with the given
// replies and records what the client said. It connects nothing onwards: the
// client's data after the handshake arrives here.
class ScriptedSocks {
 public:
  explicit ScriptedSocks(std::function<std::string(const std::string& heard, int turn)> reply)
      : m_reply(std::move(reply)) {
    m_listener = std::move(TcpSocket::listen({kLoop1, 0}).value());
  }
  std::uint16_t port() const { return m_listener.local_endpoint()->port; }

  // Serves until the client finishes its handshake or fails; `turns` of
  // replies are sent, each after the expected number of bytes arrived.
  void serve_turn(TcpSocket& client, std::size_t expect_bytes, int turn) {
    if (!m_conn.is_open()) {
      ASSERT_TRUE(until([&] {
        (void)client.connect_progress();
        auto s = m_listener.accept();
        if (s && *s) m_conn = std::move(**s);
        return m_conn.is_open();
      }));
    }
    std::string heard;
    char buf[512];
    ASSERT_TRUE(until([&] {
      (void)client.connect_progress();
      auto n = m_conn.receive(std::span<char>(buf, std::min(sizeof buf, expect_bytes - heard.size())));
      if (n) heard.append(buf, *n);
      return !n || heard.size() >= expect_bytes;
    }));
    m_heard.push_back(heard);
    const auto r = m_reply(heard, turn);
    if (!r.empty()) {
      ASSERT_EQ(m_conn.send(r).value(), r.size());
    }
  }
  const std::vector<std::string>& heard() const { return m_heard; }
  TcpSocket& conn() { return m_conn; }

 private:
  std::function<std::string(const std::string&, int)> m_reply;
  TcpSocket m_listener;
  TcpSocket m_conn;
  std::vector<std::string> m_heard;
};

std::expected<bool, Error> finish(TcpSocket& s) {
  std::expected<bool, Error> r;
  until([&] {
    r = s.connect_progress();
    return !r || *r;
  });
  return r;
}

const Endpoint kTarget{Ipv4::from(127, 0, 0, 7), 0x1389};

TEST(Socks, Socks4RequestAndGrant) {
  ScriptedSocks proxy([](const std::string&, int) { return std::string("\0\x5a\0\0\0\0\0\0", 8); });
  ConnectOptions o;
  o.proxy = {4, "127.0.0.1", proxy.port(), "", ""};
  auto s = TcpSocket::connect(kTarget, o);
  ASSERT_TRUE(s);
  proxy.serve_turn(*s, 9, 0);
  ASSERT_TRUE(finish(*s).value());
  EXPECT_EQ(proxy.heard()[0], std::string("\x04\x01\x13\x89\x7f\0\0\x07\0", 9));
  // The stream after the handshake is the connection's own.
  ASSERT_EQ(s->send("abc").value(), 3u);
  EXPECT_EQ(receive_all(proxy.conn(), 3), "abc");
}

TEST(Socks, Socks5WithPasswordAndTheRefusalsThatFollow) {
  struct Case {
    const char* name;
    std::string method_reply, auth_reply, connect_reply;
    bool ok;
    const char* error;
  } cases[] = {
      {"granted", std::string("\x05\x02", 2), std::string("\x01\x00", 2),
       std::string("\x05\x00\x00\x01\x7f\0\0\x07\x13\x89", 10), true, ""},
      {"wrong password", std::string("\x05\x02", 2), std::string("\x01\x01", 2), "", false,
       "refused the user name and password"},
      {"no acceptable method", std::string("\x05\xff", 2), "", "", false, "accepts none"},
      {"connect refused", std::string("\x05\x02", 2), std::string("\x01\x00", 2),
       std::string("\x05\x05\x00\x01\0\0\0\0\0\0", 10), false, "refused the connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSocks proxy([&](const std::string&, int turn) {
      return turn == 0 ? c.method_reply : turn == 1 ? c.auth_reply : c.connect_reply;
    });
    ConnectOptions o;
    o.proxy = {5, "localhost", proxy.port(), "alice", "s3cr3t-pw"};
    auto s = TcpSocket::connect(kTarget, o);
    ASSERT_TRUE(s);
    proxy.serve_turn(*s, 4, 0);
    EXPECT_EQ(proxy.heard()[0], std::string("\x05\x02\x00\x02", 4));
    if (!c.auth_reply.empty()) {
      proxy.serve_turn(*s, 2 + 5 + 1 + 9, 1);
      EXPECT_EQ(proxy.heard()[1], std::string("\x01\x05" "alice\x09" "s3cr3t-pw"));
    }
    if (!c.connect_reply.empty()) {
      proxy.serve_turn(*s, 10, 2);
      EXPECT_EQ(proxy.heard()[2], std::string("\x05\x01\x00\x01\x7f\0\0\x07\x13\x89", 10));
    }
    auto r = finish(*s);
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
      EXPECT_EQ(r.error().message.find("s3cr3t"), std::string::npos);
      EXPECT_EQ(r.error().message.find("alice"), std::string::npos);
      EXPECT_FALSE(s->is_open());
    }
  }
}

TEST(Socks, Socks5WithoutCredentialsOffersOnlyNoAuthentication) {
  ScriptedSocks proxy([](const std::string&, int turn) {
    return turn == 0 ? std::string("\x05\x00", 2) : std::string("\x05\x00\x00\x01\0\0\0\0\0\0", 10);
  });
  ConnectOptions o;
  o.proxy = {5, "127.0.0.1", proxy.port(), "", ""};
  auto s = TcpSocket::connect(kTarget, o);
  proxy.serve_turn(*s, 3, 0);
  EXPECT_EQ(proxy.heard()[0], std::string("\x05\x01\x00", 3));
  proxy.serve_turn(*s, 10, 1);
  EXPECT_TRUE(finish(*s).value());
}

TEST(Socks, MalformedRepliesFailCleanly) {
  for (const std::string& reply : {std::string("\x04\x00", 2), std::string("\x05\x00\x00\x09zzzzzz", 10)}) {
    ScriptedSocks proxy([&](const std::string&, int turn) {
      return turn == 0 ? (reply[0] == 4 ? reply : std::string("\x05\x00", 2)) : reply;
    });
    ConnectOptions o;
    o.proxy = {5, "127.0.0.1", proxy.port(), "", ""};
    auto s = TcpSocket::connect(kTarget, o);
    proxy.serve_turn(*s, 3, 0);
    if (reply[0] == 5) proxy.serve_turn(*s, 10, 1);
    auto r = finish(*s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, kSocketProxyFailed);
  }
}

}  // namespace
}  // namespace nelvo::platform
