// The engine as a thread on the manual clock: made by the first hand-over,
// publishing rows and statistics once a second through the main thread,
// and ended by the network stop.
#include "core/dispatcher.h"
#include "core/net.h"
#include "engine_fixture.h"

namespace nelvo::bt::test {
namespace {

class EngineThreadTest : public BtSandbox {
 protected:
  ~EngineThreadTest() override {
    stop_engine();
    set_engine_network(std::nullopt);
  }
};

TEST_F(EngineThreadTest, RunsPublishesAndStopsWithTheNetwork) {
  set_engine_network(EngineNetwork{[] { return std::uint16_t{6881}; }, [] { return std::uint16_t{0}; },
                                   [] { return platform::ConnectOptions{}; }});
  install_engine();
  const std::string data = pattern(100000, 4);
  TTorrentParser p;
  ASSERT_TRUE(p.Load(make_torrent("t.bin", {{{}, data.size()}}, data, 32768, "https://127.0.0.1:1/announce")));
  auto owned = std::make_unique<tBittorrentTransfer>();
  owned->load_from_metadata(sync + "t.bin", p);
  owned->state = TransferState::downloading;
  owned->make_status_row();
  tBittorrentTransfer* t = owned.release();
  hub.m_bt_download_speed = 12345;  // the first publication overwrites it
  ttorrent::hand_over(t);
  ASSERT_NE(engine(), nullptr);

  std::vector<std::uint64_t> refreshed;
  std::string tracker_text;
  engine()->on_row_changed = [&](tBittorrentTransfer& x) {
    if (&x != t) return;
    refreshed.push_back(core::ticks());
    tracker_text = x.status_row->tracker_text;
  };
  // The engine's own time is the deadline: the manual clock moves only as
  // the engine thread sleeps between its turns, so a starved thread on a busy
  // machine gets as long as it needs, while one that runs but never
  // publishes fails after 30 seconds of its time. The wall-clock bound only
  // ends a hung thread's wait.
  const std::uint64_t engine_deadline = core::ticks() + 30'000;
  const auto hung = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (refreshed.size() < 4 && core::ticks() < engine_deadline && std::chrono::steady_clock::now() < hung)
    core::dispatcher().wait_for_work(20);
  ASSERT_GE(refreshed.size(), 4u);
  for (std::size_t i = 1; i < refreshed.size(); ++i) EXPECT_GT(refreshed[i] - refreshed[i - 1], 1000u);
  EXPECT_EQ(tracker_text, "Unsupported tracker");
  EXPECT_EQ(hub.m_bt_download_speed.load(), 0u);
  engine()->on_row_changed = nullptr;

  // The hub's network stop ends the thread; the engine writes the resume
  // file of its unfinished transfer and frees it.
  const std::string resume = resume_path(p.info_hash);
  std::filesystem::remove(resume);
  hub.reset_network();
  hub.stop_network();
  EXPECT_EQ(engine(), nullptr);
  EXPECT_TRUE(fsys::exists(resume));
}

// The DHT's upkeep (its timers, searches and bootstrap) waits while the last
// connectivity check finds the network off line, and runs once it is back.
TEST_F(EngineThreadTest, DhtUpkeepWaitsForTheNetwork) {
  bool on_line = false;
  EngineNetwork net{[] { return std::uint16_t{6881}; }, [] { return std::uint16_t{46881}; },
                    [] { return platform::ConnectOptions{}; }};
  net.dht_address = [] { return platform::Ipv4::from_memory(overlay::ipv4_value("127.0.0.1")); };
  net.dht_bootstrap = [] { return ByteString(); };
  net.on_line = [&on_line] { return on_line; };
  set_engine_network(net);
  ttorrent engine;
  engine.start_dht();
  ASSERT_NE(engine.dht, nullptr);
  const std::uint32_t before = engine.dht->last_upkeep;
  m_clock->advance(5000);
  engine.dht_pass();
  EXPECT_EQ(engine.dht->last_upkeep, before);
  on_line = true;
  engine.dht_pass();
  EXPECT_EQ(engine.dht->last_upkeep, core::tutil::now_stamp());
  engine.stop_dht();
}

// Without a gate of its own the engine follows the process's network
// state: the cached answer of the last connectivity check, which the leaf
// and the network start ask for. The engine itself asks nothing.
TEST_F(EngineThreadTest, DhtUpkeepFollowsTheLastConnectivityCheck) {
  bool connected = false;
  core::tnet::set_connectivity_query([&connected]() -> std::expected<bool, platform::Error> { return connected; });
  core::tnet net;
  core::g_net = &net;
  struct Restore {
    ~Restore() {
      core::g_net = nullptr;
      core::tnet::set_connectivity_query(nullptr);
    }
  } restore;
  EngineNetwork en{[] { return std::uint16_t{6881}; }, [] { return std::uint16_t{46881}; },
                   [] { return platform::ConnectOptions{}; }};
  en.dht_address = [] { return platform::Ipv4::from_memory(overlay::ipv4_value("127.0.0.1")); };
  en.dht_bootstrap = [] { return ByteString(); };
  set_engine_network(en);
  ttorrent engine;
  engine.start_dht();
  ASSERT_NE(engine.dht, nullptr);
  const std::uint32_t before = engine.dht->last_upkeep;

  EXPECT_FALSE(net.is_online());
  m_clock->advance(5000);
  connected = true;  // not asked again yet
  engine.dht_pass();
  EXPECT_EQ(engine.dht->last_upkeep, before);
  EXPECT_TRUE(net.is_online());
  engine.dht_pass();
  EXPECT_EQ(engine.dht->last_upkeep, core::tutil::now_stamp());

  engine.stop_dht();
}

}  // namespace
}  // namespace nelvo::bt::test
