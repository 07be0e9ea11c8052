// A leaf logs in to a scripted router through real SOCKS servers from
// Debian, each started on a free loopback port with its own configuration
// in a temporary folder: danted for SOCKS4 and SOCKS5 without credentials,
// microsocks for SOCKS5 with a user name and password.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/net.h"
#include "overlay/kzar.h"
#include "overlay/overlay_fixture.h"
#include "overlay/scripted_router.h"
#include "support/sandbox.h"
#include "support/socks_servers.h"

extern char** environ;

namespace nelvo::overlay {
namespace {

using nelvo::testing::TempDir;
using nelvo::testing::ServerProcess;
using nelvo::testing::free_port;
using testing::OverlayTest;
using testing::RouterScript;
using testing::ScriptedRouter;

class LeafSocks : public OverlayTest {
 protected:
  void SetUp() override {
    OverlayTest::SetUp();
    core::g_net = &m_net;
    profile.key = *platform::Ed25519PrivateKey::generate();  // the uid is named only when it can be proven
  }
  void TearDown() override {
    if (hub) hub->stop_network();
    hub.reset();
    core::g_net = nullptr;
    core::tnet::set_settings_source({});
    core::tnet::set_connectivity_query(nullptr);
    OverlayTest::TearDown();
  }

  void use_proxy(std::uint8_t type, std::uint16_t port, std::string user, std::string password) {
    core::tnet::set_connectivity_query([]() -> std::expected<bool, platform::Error> { return true; });
    core::tnet::set_settings_source(
        {[type] { return type; },
         [=](const WideString& field) -> WideString {
           if (field == u"socks_ip") return u"127.0.0.1";
           if (field == u"socks_port") return utf8_to_wide(std::to_string(port));
           if (field == u"socks_username") return utf8_to_wide(user);
           if (field == u"socks_password") return utf8_to_wide(password);
           return {};
         }});
  }

  // Logs a leaf in to a scripted router through the configured proxy; the
  // router sees the proxy's connection. Real time passes while the proxy
  // relays, so each turn waits a little for it.
  bool log_in(ScriptedRouter& router, int turns = 3000) {
    const auto now = static_cast<std::uint32_t>(core::clock().unix_ms() / 1000);
    profile.routers = {{router.address().text(), router.port(), 0, 0, 0, now - 100, now - 100, 0}};
    hub = std::make_unique<tkzar>();
    if (!hub->start_network(false)) return false;
    hub->leaf()->setup();
    for (int i = 0; i < turns; ++i) {
      clock->advance(i % 50 == 0 ? 334 : 1);
      hub->leaf()->turn();
      router.pump();
      if (hub->leaf()->logged_in_count() == 1) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  core::tnet m_net;
  std::unique_ptr<tkzar> hub;
};

TEST_F(LeafSocks, ThroughDantedWithSocks4AndSocks5) {
  TempDir dir;
  const auto port = free_port();
  auto danted = nelvo::testing::start_danted(dir.path(), port);
  ASSERT_TRUE(danted->ok()) << "danted did not start";
  for (std::uint8_t type : {1, 2}) {
    SCOPED_TRACE(static_cast<int>(type));
    use_proxy(type, port, "", "");
    ScriptedRouter router(platform::Ipv4::from(127, 0, 2, 2), {});
    ASSERT_TRUE(log_in(router));
    const auto login = parse_login(router.login_payload(0), false);
    ASSERT_TRUE(login);
    EXPECT_EQ(login->uid, "1A2B3C4D");
    EXPECT_TRUE(hub->leaf()->logged_in_links()[0]->proxied);
    hub->stop_network();
    hub.reset();
  }
}

TEST_F(LeafSocks, ThroughMicrosocksWithAPasswordAndAWrongOneFails) {
  TempDir dir;
  const auto port = free_port();
  ServerProcess microsocks({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "leaf", "-P", "open-5esame"},
                    port, dir.path() / "out.log");
  ASSERT_TRUE(microsocks.ok()) << "microsocks did not start";
  use_proxy(2, port, "leaf", "open-5esame");
  ScriptedRouter router(platform::Ipv4::from(127, 0, 2, 3), {});
  ASSERT_TRUE(log_in(router));
  hub->stop_network();
  hub.reset();

  // A wrong password: the proxy refuses, no router sees a connection, and
  // the error names no secret.
  use_proxy(2, port, "leaf", "not-the-5esame");
  ScriptedRouter second(platform::Ipv4::from(127, 0, 2, 4), {});
  EXPECT_FALSE(log_in(second, 400));
  EXPECT_TRUE(second.conns().empty());
  platform::ConnectOptions o;
  o.proxy = {5, "127.0.0.1", port, "leaf", "not-the-5esame"};
  auto s = platform::TcpSocket::connect({second.address(), second.port()}, o);
  ASSERT_TRUE(s);
  std::expected<bool, platform::Error> r = false;
  for (int i = 0; i < 5000 && r && !*r; ++i) {
    r = s->connect_progress();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("refused the user name and password"), std::string::npos);
  EXPECT_EQ(r.error().message.find("5esame"), std::string::npos);
}

}  // namespace
}  // namespace nelvo::overlay
