// Two DHT threads on their own UDP sockets (127.0.0.2 and 127.0.0.3, one
// port) on a driven clock: the second bootstraps through the first and both
// end up in each other's routing table; the node file is written at the end.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/clock.h"
#include "share/dht_thread.h"
#include "support/sandbox.h"

namespace nelvo::share {
namespace {

TEST(DhtThread, TwoNodesOnLoopbackMeetThroughABootstrapHello) {
  core::ScopedManualClock clock;
  nelvo::testing::TempDir dir;
  // A free port, the same on both addresses.
  std::uint16_t port = 0;
  {
    auto probe = platform::UdpSocket::bind({platform::Ipv4::from(127, 0, 0, 2), 0});
    ASSERT_TRUE(probe);
    port = probe->local_endpoint()->port;
  }
  auto env_for = [&](int n, std::optional<std::pair<std::uint32_t, std::uint16_t>> bootstrap) {
    DhtEnvironment env;
    env.port = [port] { return port; };
    env.is_blocked = [](std::uint32_t) { return false; };
    env.is_private = [](std::uint32_t ip) { return ip == 0; };
    // The routers report the contact again and again; the first hello may
    // go out before the other thread has bound its socket.
    env.take_bootstrap = [bootstrap] { return bootstrap; };
    env.node_file = dir.path() / std::to_string(n) / "dhtnodes.pgp";
    env.id_file = dir.path() / std::to_string(n) / "dhtid.pgp";
    env.seed = static_cast<std::uint32_t>(n);
    return env;
  };
  const std::uint32_t a_ip = platform::Ipv4::from(127, 0, 0, 2).to_memory();
  DhtThread a(env_for(2, std::nullopt), platform::Ipv4::from(127, 0, 0, 2));
  DhtThread b(env_for(3, std::make_pair(a_ip, port)), platform::Ipv4::from(127, 0, 0, 3));
  a.Start();
  b.Start();
  auto contacts = [](DhtThread& t) {
    std::atomic<int> answer{-1};
    t.post([&answer](DhtNode& n) { answer = static_cast<int>(n.table().contact_count()); });
    while (answer < 0) std::this_thread::yield();
    return answer.load();
  };
  int a_count = 0, b_count = 0;
  for (int turn = 0; turn < 20000 && (a_count == 0 || b_count == 0); ++turn) {
    a_count = contacts(a);
    b_count = contacts(b);
  }
  EXPECT_EQ(a_count, 1);
  EXPECT_EQ(b_count, 1);
  EXPECT_EQ(a.bound_port(), port);
  a.Terminate();
  b.Terminate();
  a.WaitFor();
  b.WaitFor();
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "3" / "dhtnodes.pgp"), 4u + 25u);
}

}  // namespace
}  // namespace nelvo::share
