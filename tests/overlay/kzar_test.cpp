// The hub: its state table, the settings cache, the keep-alive list, the
// address block, router promotion and the shutdown watchdog.
#include "overlay/kzar.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/failure.h"
#include "overlay_fixture.h"

namespace nelvo::overlay {
namespace {

using testing::OverlayTest;

std::uint32_t ip(int a, int b, int c, int d) {
  return static_cast<std::uint32_t>(a | (b << 8) | (c << 16) | (d << 24));
}

class Hub : public OverlayTest {};

TEST_F(Hub, StartAndStopStateTable) {
  tkzar hub;
  hub.Start();
  EXPECT_TRUE(hub.Started());
  EXPECT_TRUE(hub.m_firewalled);
  struct Row {
    const char* step;
    std::function<void()> action;
    bool online, connecting, stopping;
    int stops;
  } rows[] = {
      {"stop before any start", [&] { hub.stop_network(); }, false, false, false, 0},
      {"on line while idle", [&] { hub.on_network_up(); }, false, false, false, 0},
      {"start", [&] { hub.reset_network(); }, false, true, false, 0},
      {"first message 37", [&] { hub.on_network_up(); }, true, false, false, 0},
      {"second message 37", [&] { hub.on_network_up(); }, true, false, false, 0},
      {"stop", [&] { hub.stop_network(); }, false, false, true, 1},
      {"second stop", [&] { hub.stop_network(); }, false, false, true, 1},
      {"start again", [&] { hub.reset_network(); }, false, true, false, 1},
      {"network down while connecting", [&] { hub.on_network_down(); }, false, false, false, 1},
  };
  for (const auto& r : rows) {
    r.action();
    EXPECT_EQ(hub.connected.load(), r.online) << r.step;
    EXPECT_EQ(hub.connecting.load(), r.connecting) << r.step;
    EXPECT_EQ(hub.stopping.load(), r.stopping) << r.step;
    EXPECT_EQ(hub.stop_count(), r.stops) << r.step;
  }
  EXPECT_EQ(watchdog_fired, 0);
  hub.Terminate();
  hub.WaitFor();
  EXPECT_TRUE(hub.Finished());
}

TEST_F(Hub, ANetworkThatFellBackToIdleIsStillStopped) {
  // Started, then down before any router answered: neither on line nor
  // connecting, yet its leaf and share threads run until the stop.
  int share_stops = 0;
  tkzar::set_share_threads({[] {}, [&] { ++share_stops; }, {}});
  tkzar hub;
  ASSERT_TRUE(hub.start_network(false));
  hub.on_network_down();
  ASSERT_FALSE(hub.connecting.load());
  hub.stop_network();
  EXPECT_EQ(hub.stop_count(), 1);
  EXPECT_EQ(share_stops, 1);
  EXPECT_EQ(hub.leaf(), nullptr);
  tkzar::set_share_threads({});
  EXPECT_EQ(watchdog_fired, 0);
}

// A BitTorrent or share thread that never ends hangs the stop as much as a
// leaf that never ends: the watchdog runs from the stop's first step and
// ends it after 30 s of the driven clock. Here its end releases the hang,
// and the stop then finishes its other steps.
TEST_F(Hub, AStopWhoseBitTorrentOrShareThreadHangsIsEndedByTheWatchdog) {
  for (const char* hung : {"bittorrent", "share"}) {
    SCOPED_TRACE(hung);
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    auto hang = [&] {
      std::unique_lock l(m);
      cv.wait(l, [&] { return released; });
    };
    const int fired_before = watchdog_fired.load();
    tterminate::set_exit_action([&] {
      ++watchdog_fired;
      std::lock_guard l(m);
      released = true;
      cv.notify_all();
    });
    if (std::string_view(hung) == "bittorrent") tkzar::set_bittorrent_stop(hang);
    else tkzar::set_share_threads({[] {}, hang, {}});
    tkzar hub;
    ASSERT_TRUE(hub.start_network(false));
    const std::uint64_t start = core::ticks();
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
      hub.stop_network();
      stopped = true;
    });
    // The clock runs on while the stop hangs; nothing ends it but the
    // watchdog. A stop still hanging after a minute of real time is
    // released here so that the failure is reported, not waited for.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!stopped.load() && std::chrono::steady_clock::now() < give_up) {
      clock->advance(500);
      std::this_thread::yield();
    }
    {
      std::lock_guard l(m);
      released = true;
      cv.notify_all();
    }
    stopper.join();
    EXPECT_EQ(watchdog_fired.load(), fired_before + 1);
    EXPECT_GE(core::ticks() - start, 29500u);
    EXPECT_EQ(hub.leaf(), nullptr);  // the rest of the stop ran
    tkzar::set_bittorrent_stop(nullptr);
    tkzar::set_share_threads({});
  }
  tterminate::set_exit_action([this] { ++watchdog_fired; });
}

TEST_F(Hub, GettersAnswerZeroSignedOutAndNetworkDownForgetsOnlySome) {
  tkzar hub;
  profile.signed_in = false;
  profile.config["port_0"] = 5010;
  profile.config["dhtport_0"] = 6881;
  profile.location["socks_type"] = 2;
  EXPECT_EQ(hub.get_port(), 0);
  EXPECT_EQ(hub.get_limit_upload(), 0);
  EXPECT_EQ(hub.get_socks_type(), 0);
  EXPECT_TRUE(profile.reads.empty());  // nothing read, nothing cached
  profile.signed_in = true;
  EXPECT_EQ(hub.get_port(), 5010);
  EXPECT_EQ(hub.get_dht_port(), 6881);
  EXPECT_EQ(hub.get_limit_upload(), 25);
  EXPECT_EQ(hub.get_max_upload_per_ip(), 10);
  EXPECT_TRUE(hub.get_more_resource_use_on_idle());
  EXPECT_EQ(hub.get_max_download_allowed(), 100);
  EXPECT_EQ(hub.get_socks_type(), 2);
  EXPECT_EQ(hub.get_upload_band_allow(), 0u);
  EXPECT_EQ(hub.get_download_band_allow(), 0u);
  profile.config["port_0"] = 5011;
  profile.location["limit_upload"] = 40;
  EXPECT_EQ(hub.get_port(), 5010);  // cached
  hub.on_network_down();
  EXPECT_EQ(hub.get_port(), 5011);
  EXPECT_EQ(hub.get_limit_upload(), 25);  // kept
  EXPECT_EQ(profile.reads["port_0"], 2);
  EXPECT_EQ(profile.reads["dhtport_0"], 1);
  hub.get_dht_port();
  hub.get_upload_band_allow();
  EXPECT_EQ(profile.reads["dhtport_0"], 2);
  EXPECT_EQ(profile.reads["upload_band_allow"], 2);
  hub.reset_state();
  EXPECT_EQ(hub.get_socks_type(), 2);
  EXPECT_EQ(profile.reads["socks_type"], 2);
  hub.set_limit_upload(7);
  EXPECT_EQ(hub.get_limit_upload(), 7);
}

// A registration signs in before its profile opens: what a getter reads
// then (a port the store has not chosen yet, a limit not yet stored) is
// not kept, so a later read finds the real value; once the profile is open
// the value read stays.
TEST_F(Hub, AGetterKeepsOnlyAValueReadFromAnOpenProfile) {
  tkzar hub;
  profile.open = false;
  EXPECT_EQ(hub.get_port(), 0);
  EXPECT_EQ(hub.get_limit_upload(), 25);
  profile.config["port_0"] = 5012;
  profile.location["limit_upload"] = 30;
  EXPECT_EQ(hub.get_port(), 5012);
  EXPECT_EQ(hub.get_limit_upload(), 30);
  profile.open = true;
  EXPECT_EQ(hub.get_port(), 5012);
  EXPECT_EQ(hub.get_limit_upload(), 30);
  profile.config["port_0"] = 5013;
  profile.location["limit_upload"] = 35;
  EXPECT_EQ(hub.get_port(), 5012);
  EXPECT_EQ(hub.get_limit_upload(), 30);
}

// The download, upload and indexing threads are made (suspended) before the
// leaf starts, and run only after it has started.
TEST_F(Hub, TheShareThreadsAreMadeBeforeTheLeafStartsAndRunAfterIt) {
  tkzar hub;
  std::vector<std::string> steps;
  auto leaf = [&] { return hub.leaf() == nullptr ? "no leaf" : hub.leaf()->Started() ? "leaf running" : "leaf made"; };
  tkzar::set_share_threads({[&] { steps.push_back(std::string("run: ") + leaf()); }, [] {},
                            [&] { steps.push_back(std::string("make: ") + leaf()); }});
  ASSERT_TRUE(hub.start_network());
  EXPECT_EQ(steps, (std::vector<std::string>{"make: no leaf", "run: leaf running"}));
  hub.stop_network();
  tkzar::set_share_threads({});
  EXPECT_EQ(watchdog_fired, 0);
}

TEST_F(Hub, KeepaliveFieldAndAddressBlock) {
  tkzar hub;
  profile.config["port_0"] = 0x1389;
  hub.m_local_ip = ip(192, 168, 0, 5);
  hub.set_external_address("203.0.114.9");
  EXPECT_EQ(hub.keepalive_hosts_field(), "");
  EXPECT_EQ(hub.my_address_block().size(), 10u);
  for (int i = 1; i <= 7; ++i) hub.set_keepalive_host(ip(9, 9, 9, i), static_cast<std::uint16_t>(100 + i), i);
  hub.set_keepalive_host(ip(9, 9, 9, 3), 999, 33);  // only the token changes
  const ByteString field = hub.keepalive_hosts_field();
  ASSERT_EQ(field.size(), 30u);
  for (int k = 0; k < 5; ++k) {
    const int i = 7 - k;
    EXPECT_EQ(field.substr(static_cast<std::size_t>(6 * k), 6),
              ByteString({9, 9, 9, static_cast<char>(i), static_cast<char>(100 + i), 0}))
        << k;
  }
  const ByteString block = hub.my_address_block();
  ASSERT_EQ(block.size(), 40u);
  EXPECT_EQ(block.substr(0, 10), ByteString({static_cast<char>(203), 0, 114, 9, static_cast<char>(0x89), 0x13,
                                             static_cast<char>(192), static_cast<char>(168), 0, 5}));
  hub.m_firewalled = false;
  EXPECT_EQ(hub.my_address_block().size(), 10u);
  EXPECT_TRUE(hub.has_keepalive_host(ip(9, 9, 9, 3)));
  hub.remove_keepalive_host(ip(9, 9, 9, 3));
  EXPECT_FALSE(hub.has_keepalive_host(ip(9, 9, 9, 3)));
  hub.clear_keepalive_list();
  EXPECT_FALSE(hub.has_keepalive_hosts());
}

TEST_F(Hub, UdpKeepalivesGoToRoutersDueWithTheirToken) {
  tkzar hub;
  auto router = platform::UdpSocket::bind({platform::Ipv4::from(127, 0, 0, 21), 0});
  auto other = platform::UdpSocket::bind({platform::Ipv4::from(127, 0, 0, 22), 0});
  auto mine = platform::UdpSocket::bind({platform::Ipv4::from(127, 0, 0, 20), 0});
  ASSERT_TRUE(router && other && mine);
  const auto r = router->local_endpoint().value();
  const auto o = other->local_endpoint().value();
  hub.set_keepalive_host(r.address.to_memory(), r.port, 0x0A0B);
  hub.set_keepalive_host(o.address.to_memory(), o.port, -1);  // no token: skipped
  EXPECT_EQ(hub.send_keepalives(100000, &*mine), 1);
  EXPECT_EQ(hub.send_keepalives(150000, &*mine), 0);  // served less than 60 s ago
  EXPECT_EQ(hub.send_keepalives(160001, &*mine), 1);
  EXPECT_EQ(hub.send_keepalives(200000, nullptr), 0);
  char buf[16];
  for (int i = 0; i < 2; ++i) {
    std::optional<std::size_t> got;
    for (int spin = 0; spin < 100000 && !got; ++spin) got = router->receive_from(buf).value();
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(buf, *got), std::string("\0\x0b\x0a", 3));
  }
  EXPECT_FALSE(other->receive_from(buf).value());
}

TEST_F(Hub, PromotionIsRefusedInTheFirstHourAndForEachFailingCondition) {
  tkzar hub;
  hub.reset_network();
  hub.m_firewalled = false;
  EXPECT_FALSE(hub.check_router_promotion());  // a strong reachable machine, first hour
  clock->advance(3600000);
  struct Case {
    const char* name;
    std::function<void()> spoil;
  } cases[] = {
      {"slow processor", [&] { profile.cpu_mhz = 1399.9; }},
      {"little memory", [&] { profile.available = 119ull << 20; }},
      {"firewalled", [&] { hub.m_firewalled = true; }},
  };
  for (const auto& c : cases) {
    const auto saved = profile;
    c.spoil();
    EXPECT_FALSE(hub.check_router_promotion()) << c.name;
    profile.cpu_mhz = saved.cpu_mhz;
    profile.available = saved.available;
    hub.m_firewalled = false;
  }
  EXPECT_TRUE(hub.check_router_promotion());
  EXPECT_FALSE(hub.check_router_promotion());  // a router already runs
}

// A check that fails is answered "no", leaves its line and its count, and
// an allocation failure among them never ends the process.
TEST_F(Hub, AFailingPromotionCheckIsTracedAndRefused) {
  tkzar hub;
  hub.reset_network();
  hub.m_firewalled = false;
  clock->advance(3600000);
  struct Case {
    const char* name;
    std::function<double()> cpu;
    const char* line;
  } cases[] = {
      {"unreadable processor", []() -> double { throw std::runtime_error("no cpuinfo"); },
       "nelvo: overlay hub: router promotion check: no cpuinfo; dropped, going on\n"},
      {"out of memory", []() -> double { throw std::bad_alloc(); },
       "nelvo: overlay hub: router promotion check: out of memory; the thread's work ends\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HubProfile p = profile.hub();
    p.cpu_mhz = c.cpu;
    tkzar::set_profile(p);
    const std::uint64_t before = core::failure_count("overlay hub: router promotion check");
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(hub.check_router_promotion());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
    EXPECT_EQ(core::failure_count("overlay hub: router promotion check"), before + 1);
  }
  tkzar::set_profile(profile.hub());
  EXPECT_TRUE(hub.check_router_promotion()) << "a failed check promised nothing";
}

TEST_F(Hub, PushRequestsAreCapped) {
  tkzar hub;
  for (int i = 0; i < 30; ++i) hub.add_push_request({"x", 1, 2});
  EXPECT_EQ(hub.take_push_requests().size(), 21u);
  EXPECT_TRUE(hub.take_push_requests().empty());
}

TEST(Watchdog, StopWithin29SecondsEndsItQuietly) {
  core::ScopedManualClock clock;
  std::atomic<int> fired{0};
  tterminate::set_exit_action([&] { ++fired; });
  {
    tterminate w;
    w.Start();
    for (int i = 0; i < 57; ++i) clock->advance(500);
    w.Terminate();  // the stop ended by 28.5 s
    w.WaitFor();
    EXPECT_TRUE(w.ended_quietly());
  }
  EXPECT_EQ(fired, 0);
  tterminate::set_exit_action(nullptr);
}

TEST(WatchdogDeathTest, AHungStopEndsTheProcessWithCode3) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        core::ScopedManualClock clock;
        tterminate w;
        w.Start();
        // The stop never ends; the clock runs on.
        for (int i = 0; i < 1000000; ++i) {
          clock->advance(500);
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::_Exit(0);  // not reached
      },
      ::testing::ExitedWithCode(3), "did not stop within 30 seconds");
}

TEST(Peer, SendTapRecordsInOrderOnceCleared) {
  tpeer::clear_queued_messages();
  tpeer::send_message(nullptr, 189, "me;avatar.jpg.pgp");
  tpeer::send_message(nullptr, 7, "");
  const auto q = tpeer::queued_messages();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].id, 189);
  EXPECT_EQ(q[0].payload, "me;avatar.jpg.pgp");
  EXPECT_EQ(q[0].link, nullptr);
  EXPECT_EQ(q[1].id, 7);
  tpeer::clear_queued_messages();
}

}  // namespace
}  // namespace nelvo::overlay
