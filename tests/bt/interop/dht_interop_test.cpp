// The DHT node against aria2c's mainline DHT on loopback: aria2c on
// 127.0.0.2 seeds a torrent with its DHT bootstrapped to our node on
// 127.0.0.3 (and its LPD, PEX and IPv6 off, its routing table file in the
// test's folder). The two exchange ping, find_node and get_peers both ways,
// and aria2c announces its torrent to us. Then the engine, with its own DHT
// node on 127.0.0.4 and a transfer of that torrent without any tracker,
// finds aria2c with a get_peers search and downloads from it. Real program,
// real clock.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <utility>

#include "../bt_fixture.h"
#include "bt/dht.h"
#include "bt/engine.h"
#include "overlay/nodes.h"
#include "support/bt_swarm.h"
#include "support/child_process.h"
#include "support/socks_servers.h"
#include "support/peers.h"
#include "support/source_paths.h"


namespace nelvo::bt::test {
namespace {

using Clock = std::chrono::steady_clock;

using nelvo::testing::Program;

class DhtInteropTest : public BtSandbox {
 protected:
  DhtInteropTest() {
    core::set_clock(nullptr);  // a real program: the real clock
    overlay::set_loopback_peers(true);
    dir = fsys::path(m_root.str()) / "interop";
    fsys::create_directories(dir / "seed");
  }
  ~DhtInteropTest() override {
    overlay::set_loopback_peers(false);
    set_engine_network(std::nullopt);
  }

  // Runs the node (datagrams in and out, upkeep once a second) until `done`
  // or `seconds` pass.
  bool run_until(TMdht& node, const std::function<bool()>& done, int seconds, ttorrent* engine = nullptr) {
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
      if (Clock::now() > end) return false;
      platform::PollItem item{node.socket_fd(), true, false, false};
      (void)platform::wait_ready(std::span<platform::PollItem>(&item, 1), 50);
      const std::uint32_t now = core::tutil::now_stamp();
      node.receive_dht_packets(now, 16);
      node.send_dht_queue();
      if (now != node.last_upkeep) node.dht_upkeep(now);
      if (engine) engine->pass();
    }
    return true;
  }

  fsys::path dir;
};

TEST_F(DhtInteropTest, ExchangesQueriesWithAria2AndStoresItsAnnounce) {
  const std::string content = pattern(300 * 1024 + 5, 4);
  write_file(dir / "seed" / "dht.bin", content);
  // No tracker at all: aria2c gets the bare info dictionary in a torrent,
  // the engine reads it as metadata from peers.
  std::string torrent = make_torrent("dht.bin", {{{}, content.size()}}, content, 65536);
  const std::string info = torrent.substr(torrent.find("4:info") + 6, torrent.size() - torrent.find("4:info") - 7);
  torrent = "d4:info" + info + "e";
  write_file(dir / "dht.torrent", torrent);
  TTorrentParser parsed;
  parsed.Load(info);
  ASSERT_EQ(parsed.info_hash, crypto::TSha1::hash(info));
  ASSERT_EQ(parsed.file_entries.size(), 1u);

  // Our id shares its first 16 bits with the info hash: announces for it are ours to keep.
  mdht_id own = mdht_id::from_bytes(parsed.info_hash);
  own.w[0] ^= 0x0000FFFFu;
  own.w[4] ^= 0x5A5A5A5Au;
  TMdht node(own, core::tutil::now_stamp());
  node.next_own_search = node.started + 100000;  // only the queries the test sends
  ASSERT_TRUE(node.open_dht_socket({platform::Ipv4::from(127, 0, 0, 3), 0}));
  const std::uint16_t our_port = node.local_endpoint()->port;
  const std::uint16_t aria_dht = testing::free_port(), aria_peer = testing::free_port();
  const std::uint32_t aria_ip = overlay::ipv4_value("127.0.0.2");

  Program aria2({"aria2c", "--interface=127.0.0.2", "--enable-dht=true", "--enable-dht6=false",
                 "--dht-listen-port=" + std::to_string(aria_dht),
                 "--dht-entry-point=127.0.0.3:" + std::to_string(our_port),
                 "--dht-file-path=" + (dir / "aria2-dht.dat").string(), "--bt-enable-lpd=false",
                 "--enable-peer-exchange=false", "--disable-ipv6=true", "--listen-port=" + std::to_string(aria_peer),
                 "--bt-seed-unverified=true", "--seed-ratio=0.0", "--seed-time=10", "--follow-torrent=false",
                 "--console-log-level=warn", "--summary-interval=0", "--dir=" + (dir / "seed").string(),
                 (dir / "dht.torrent").string()},
                dir / "aria2.log");

  // aria2c pings its entry point first.
  ASSERT_TRUE(run_until(node, [&] { return node.last_valid_packet != 0; }, 15)) << read_file(dir / "aria2.log");
  // Our queries to it: each answer consumes its pending transaction.
  node.send_ping(aria_ip, aria_dht, core::tutil::now_stamp());
  ASSERT_TRUE(run_until(node, [&] { return node.table.find_by_address(aria_ip) != nullptr; }, 10));
  const auto aria = node.table.find_by_address(aria_ip);
  EXPECT_EQ(aria->type, ContactType::fresh);
  EXPECT_EQ(aria->port, aria_dht);
  auto answered = [&](DhtQuery kind) {
    return std::none_of(node.pending.begin(), node.pending.end(), [&](const DhtTransaction& p) {
      return p.kind == kind && p.address == aria_ip;
    });
  };
  node.send_find_node(aria_ip, aria_dht, random_node_id(), 0, core::tutil::now_stamp());
  EXPECT_TRUE(run_until(node, [&] { return answered(DhtQuery::find_node); }, 10));
  node.send_get_peers(aria_ip, aria_dht, parsed.info_hash, 0, core::tutil::now_stamp());
  EXPECT_TRUE(run_until(node, [&] { return answered(DhtQuery::get_peers); }, 10));

  // aria2c looks up its torrent's peers through us and announces itself.
  ASSERT_TRUE(run_until(node, [&] { return !node.store.empty(); }, 90)) << read_file(dir / "aria2.log");
  ASSERT_EQ(node.store.size(), 1u);
  EXPECT_EQ(node.store[0].info_hash, parsed.info_hash);
  ASSERT_EQ(node.store[0].peers.size(), 1u);
  const std::string peer = node.store[0].peers[0];
  EXPECT_EQ(peer.substr(0, 4), std::string("\x7f\x00\x00\x02", 4));
  EXPECT_EQ((static_cast<unsigned char>(peer[4]) << 8) | static_cast<unsigned char>(peer[5]), aria_peer);

  // The engine's node learns ours and searches the torrent's peers.
  const std::uint16_t engine_dht = testing::free_port();
  set_engine_network(EngineNetwork{[] { return std::uint16_t{6881}; }, [engine_dht] { return engine_dht; },
                                   [] { return platform::ConnectOptions{}; },
                                   [] { return platform::Ipv4::from(127, 0, 0, 4); }, [] { return ByteString(); }});
  ttorrent engine;
  engine.start();
  ASSERT_NE(engine.dht, nullptr);
  auto t = std::make_unique<tBittorrentTransfer>();
  t->load_from_metadata(sync + "dht.bin", parsed);
  ASSERT_TRUE(t->trackers.empty());
  t->state = TransferState::downloading;
  t->make_status_row();
  tBittorrentTransfer& transfer = *t;
  engine.add_transfer(std::move(t));
  const std::uint32_t our_ip = overlay::ipv4_value("127.0.0.3");
  engine.dht->send_ping(our_ip, our_port, core::tutil::now_stamp());
  ASSERT_TRUE(run_until(node, [&] { return engine.dht->table.find_by_address(our_ip) != nullptr; }, 10, &engine));
  ASSERT_TRUE(engine.dht->search_torrent_peers(transfer, core::tutil::now_stamp()));
  ASSERT_TRUE(run_until(node, [&] { return transfer.has_source(aria_ip); }, 10, &engine));
  EXPECT_EQ(transfer.sources[0]->found_by, "DHT");
  EXPECT_EQ(transfer.sources[0]->port, aria_peer);
  ASSERT_TRUE(run_until(node, [&] { return transfer.is_finished(); }, 60, &engine))
      << "received " << transfer.received << " error " << std::to_underlying(transfer.error_code) << " tstate "
      << int(std::to_underlying(transfer.state)) << " files " << transfer.files.size() << " sources "
      << transfer.sources.size() << " state "
      << (transfer.sources.empty() ? -1 : std::to_underlying(transfer.sources[0]->state)) << " failures "
      << (transfer.sources.empty() ? -1 : transfer.sources[0]->failures) << "\n" << read_file(dir / "aria2.log");
  engine.stop();
  EXPECT_EQ(testing::run_checked({"sha256sum", sync + "dht.bin"}).substr(0, 64),
            testing::run_checked({"sha256sum", (dir / "seed" / "dht.bin").string()}).substr(0, 64));
  // The engine's node file was written at its end.
  EXPECT_TRUE(fsys::exists(data + "Data/MDHTnodes.dat"));
}

// libtorrent (python3-libtorrent) on 127.0.0.2 with its DHT on, its routing
// and search IP restrictions off, LPD, UPnP and NAT-PMP off, bootstrapped to
// our node on 127.0.0.3; its answers carry the "ip" key first.
TEST_F(DhtInteropTest, ExchangesQueriesWithLibtorrent) {
  if (testing::run_program({"/usr/bin/python3", "-c", "import libtorrent"}).exit_code != 0)
    NELVO_MISSING_PEER("python3-libtorrent") << "import libtorrent failed";
  const std::string content = pattern(200 * 1024 + 3, 6);
  write_file(dir / "seed" / "lt.bin", content);
  const std::string torrent = make_torrent("lt.bin", {{{}, content.size()}}, content, 65536);
  write_file(dir / "lt.torrent", torrent);
  TTorrentParser parsed;
  ASSERT_TRUE(parsed.Load(torrent));
  mdht_id own = mdht_id::from_bytes(parsed.info_hash);
  own.w[0] ^= 0x0000FFFFu;
  own.w[4] ^= 0x5A5A5A5Au;
  TMdht node(own, core::tutil::now_stamp());
  node.next_own_search = node.started + 100000;
  ASSERT_TRUE(node.open_dht_socket({platform::Ipv4::from(127, 0, 0, 3), 0}));
  const std::uint16_t our_port = node.local_endpoint()->port;
  const std::uint16_t lt_port = testing::free_port();
  const std::uint32_t lt_ip = overlay::ipv4_value("127.0.0.2");
  Program client({"/usr/bin/python3", nelvo::testing::source_dir().string() + "/tests/bt/interop/libtorrent_dht.py",
                  dir.string(), std::to_string(lt_port), "127.0.0.3:" + std::to_string(our_port), "120"},
                 dir / "libtorrent.log");
  ASSERT_TRUE(run_until(node, [&] { return node.last_valid_packet != 0; }, 20)) << read_file(dir / "libtorrent.log");
  node.send_ping(lt_ip, lt_port, core::tutil::now_stamp());
  ASSERT_TRUE(run_until(node, [&] { return node.table.find_by_address(lt_ip) != nullptr; }, 10))
      << read_file(dir / "libtorrent.log");
  EXPECT_EQ(node.table.find_by_address(lt_ip)->type, ContactType::fresh);
  auto answered = [&](DhtQuery kind) {
    return std::none_of(node.pending.begin(), node.pending.end(),
                        [&](const DhtTransaction& p) { return p.kind == kind && p.address == lt_ip; });
  };
  node.send_find_node(lt_ip, lt_port, random_node_id(), 0, core::tutil::now_stamp());
  EXPECT_TRUE(run_until(node, [&] { return answered(DhtQuery::find_node); }, 10));
  node.send_get_peers(lt_ip, lt_port, parsed.info_hash, 0, core::tutil::now_stamp());
  EXPECT_TRUE(run_until(node, [&] { return answered(DhtQuery::get_peers); }, 10));
  ASSERT_TRUE(run_until(node, [&] { return !node.store.empty(); }, 60)) << read_file(dir / "libtorrent.log");
  EXPECT_EQ(node.store[0].info_hash, parsed.info_hash);
  ASSERT_FALSE(node.store[0].peers.empty());
  EXPECT_EQ(node.store[0].peers[0].substr(0, 4), std::string("\x7f\x00\x00\x02", 4));
}

// Sources from a libtorrent seed's ut_pex messages: the seed on 127.0.0.2
// also serves a peer on 127.0.0.5, which its PEX names to the engine.
TEST_F(DhtInteropTest, LearnsSourcesFromLibtorrentPex) {
  if (testing::run_program({"/usr/bin/python3", "-c", "import libtorrent"}).exit_code != 0)
    NELVO_MISSING_PEER("python3-libtorrent") << "import libtorrent failed";
  hub.set_external_address("127.0.0.1");  // the engine's own connection
  const std::string content = pattern(600 * 1024 + 3, 8);
  write_file(dir / "seed" / "pex.bin", content);
  const std::string torrent = make_torrent("pex.bin", {{{}, content.size()}}, content, 65536);
  write_file(dir / "pex.torrent", torrent);
  TTorrentParser parsed;
  ASSERT_TRUE(parsed.Load(torrent));
  const std::uint16_t seed_port = testing::free_port();
  Program client({"/usr/bin/python3", nelvo::testing::source_dir().string() + "/tests/bt/interop/libtorrent_pex.py",
                  (dir / "pex.torrent").string(), (dir / "seed").string(), std::to_string(seed_port), "90"},
                 dir / "libtorrent.log");
  const auto ready_by = Clock::now() + std::chrono::seconds(30);
  while (read_file(dir / "libtorrent.log").find("ready") == std::string::npos) {
    ASSERT_LT(Clock::now(), ready_by) << read_file(dir / "libtorrent.log");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  set_engine_network(EngineNetwork{[] { return std::uint16_t{6881}; }, [] { return std::uint16_t{0}; },
                                   [] { return platform::ConnectOptions{}; }});
  ttorrent engine;
  engine.start();
  auto t = std::make_unique<tBittorrentTransfer>();
  t->load_from_metadata(sync + "pex.bin", parsed);
  t->state = TransferState::downloading;
  t->make_status_row();
  tBittorrentTransfer& transfer = *t;
  engine.add_transfer(std::move(t));
  ASSERT_TRUE(transfer.add_source(overlay::ipv4_value("127.0.0.2"), seed_port, false, "Test", ""));
  const std::uint32_t other = overlay::ipv4_value("127.0.0.5");
  const auto end = Clock::now() + std::chrono::seconds(60);
  while (!transfer.has_source(other) && Clock::now() < end) {
    engine.pass();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(transfer.has_source(other)) << read_file(dir / "libtorrent.log");
  for (auto& s : transfer.sources) {
    if (s->address != other) continue;
    EXPECT_EQ(s->found_by, "PEX");
    EXPECT_EQ(s->port, 7005);
  }
  engine.stop();
}

}  // namespace
}  // namespace nelvo::bt::test
