// Outgoing TCP through real SOCKS servers from Debian, each started by the
// test on a free loopback port with its own configuration in a temporary
// folder: danted (dante-server) for SOCKS4 and SOCKS5 without credentials,
// microsocks for SOCKS5 with a user name and password.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/socket.h"
#include "support/sandbox.h"
#include "support/socks_servers.h"

extern char** environ;

namespace nelvo::platform {
namespace {

using testing::TempDir;
using testing::ServerProcess;
using testing::free_port;

const Ipv4 kLoop = Ipv4::from(127, 0, 0, 1);

template <class F>
bool until(F&& step) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < end) {
    if (step()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Connects through the proxy to a loopback listener of the test and checks
// that bytes pass both ways; returns the error when the connect fails.
std::optional<Error> round_trip(const SocksProxy& proxy) {
  auto listener = TcpSocket::listen({Ipv4::from(127, 0, 0, 1), 0});
  EXPECT_TRUE(listener);
  ConnectOptions o;
  o.proxy = proxy;
  auto s = TcpSocket::connect(listener->local_endpoint().value(), o);
  if (!s) return s.error();
  std::expected<bool, Error> r;
  EXPECT_TRUE(until([&] {
    r = s->connect_progress();
    return !r || *r;
  }));
  if (!r) return r.error();
  TcpSocket far;
  EXPECT_TRUE(until([&] {
    auto a = listener->accept();
    if (a && *a) far = std::move(**a);
    return far.is_open();
  }));
  EXPECT_EQ(s->send("ping").value(), 4u);
  std::string got;
  char buf[16];
  EXPECT_TRUE(until([&] {
    auto n = far.receive(buf);
    if (n) got.append(buf, *n);
    return got.size() >= 4;
  }));
  EXPECT_EQ(got, "ping");
  EXPECT_EQ(far.send("pong").value(), 4u);
  got.clear();
  EXPECT_TRUE(until([&] {
    auto n = s->receive(buf);
    if (n) got.append(buf, *n);
    return got.size() >= 4;
  }));
  EXPECT_EQ(got, "pong");
  return std::nullopt;
}

TEST(SocksInterop, DantedSocks4AndSocks5WithoutCredentials) {
  TempDir dir;
  const auto port = free_port();
  auto danted = nelvo::testing::start_danted(dir.path(), port);
  ASSERT_TRUE(danted->ok()) << "danted did not start";
  for (int version : {4, 5}) {
    SCOPED_TRACE(version);
    auto e = round_trip({version, "127.0.0.1", port, "", ""});
    EXPECT_FALSE(e) << e->message;
  }
}

TEST(SocksInterop, MicrosocksSocks5WithUserNameAndPassword) {
  TempDir dir;
  const auto port = free_port();
  ServerProcess microsocks({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "nelvo", "-P", "pa55-word"},
                    port, dir.path() / "out.log");
  ASSERT_TRUE(microsocks.ok()) << "microsocks did not start";
  auto e = round_trip({5, "localhost", port, "nelvo", "pa55-word"});
  EXPECT_FALSE(e) << e->message;

  auto wrong = round_trip({5, "127.0.0.1", port, "nelvo", "wrong-secret"});
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->code, kSocketProxyFailed);
  EXPECT_NE(wrong->message.find("refused the user name and password"), std::string::npos) << wrong->message;
  EXPECT_EQ(wrong->message.find("wrong-secret"), std::string::npos);
}

}  // namespace
}  // namespace nelvo::platform
