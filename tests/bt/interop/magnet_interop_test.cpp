// A magnet link holding only an info hash, fetched from transmission-daemon
// on 127.0.0.2 through ut_metadata: the metadata passes the SHA-1 check, the
// transfer is built and the download completes with the seed's bytes.
// transmission runs in the test's folder with DHT, LPD, PEX, uTP and port
// mapping off, and is stopped by its own pid.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <utility>

#include "../bt_fixture.h"
#include "bt/engine.h"
#include "core/dispatcher.h"
#include "overlay/nodes.h"
#include "support/bt_swarm.h"
#include "support/child_process.h"
#include "support/socks_servers.h"


namespace nelvo::bt::test {
namespace {

using Clock = std::chrono::steady_clock;

using nelvo::testing::Program;

// Waits (real time: a real program starts) until `address:port` takes TCP connections.
bool wait_listening(platform::Ipv4 address, std::uint16_t port) {
  const auto end = Clock::now() + std::chrono::seconds(15);
  while (Clock::now() < end) {
    auto s = platform::TcpSocket::connect({address, port});
    for (int i = 0; s && i < 200; ++i) {
      auto r = s->connect_progress();
      if (!r) break;
      if (*r) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string sha256(const fsys::path& p) { return testing::run_checked({"sha256sum", p.string()}).substr(0, 64); }

class MagnetInteropTest : public BtSandbox {
 protected:
  MagnetInteropTest() {
    core::set_clock(nullptr);  // real programs: the real clock
    overlay::set_loopback_peers(true);
    hub.set_external_address("127.0.0.1");
    platform::set_destination_guard(true);
    dir = fsys::path(m_root.str()) / "interop";
    fsys::create_directories(dir / "seed");
  }
  ~MagnetInteropTest() override {
    if (engine()) engine()->on_row_changed = nullptr;
    stop_engine();
    overlay::set_loopback_peers(false);
    platform::set_destination_guard(false);
    set_engine_network(std::nullopt);
  }
  bool pump_until(const std::function<bool()>& done, int seconds) {
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
      if (Clock::now() > end) return false;
      core::dispatcher().wait_for_work(20);
    }
    return true;
  }
  fsys::path dir;
};

TEST_F(MagnetInteropTest, FetchesMetadataFromTransmissionAndDownloads) {
  // 1 MiB and a short last piece in 64 KiB pieces (transmission answers
  // requests in batches twice a second: small pieces would take minutes).
  const std::string content = pattern(1024 * 1024 + 777, 9);
  write_file(dir / "seed" / "magnet.bin", content);
  const std::string torrent = make_torrent("magnet.bin", {{{}, content.size()}}, content, 65536);
  write_file(dir / "magnet.torrent", torrent);
  TTorrentParser parsed;
  ASSERT_TRUE(parsed.Load(torrent));
  const std::string source_sum = sha256(dir / "seed" / "magnet.bin");

  const std::uint16_t peer_port = testing::free_port(), rpc_port = testing::free_port();
  fsys::create_directories(dir / "transmission");
  std::ofstream(dir / "transmission" / "settings.json")
      << "{\n \"bind-address-ipv4\": \"127.0.0.2\",\n \"bind-address-ipv6\": \"::1\",\n"
      << " \"peer-port\": " << peer_port << ",\n \"peer-port-random-on-start\": false,\n"
      << " \"rpc-bind-address\": \"127.0.0.2\",\n \"rpc-port\": " << rpc_port << ",\n"
      << " \"rpc-authentication-required\": false,\n \"rpc-whitelist-enabled\": false,\n"
      << " \"rpc-host-whitelist-enabled\": false,\n \"dht-enabled\": false,\n \"lpd-enabled\": false,\n"
      << " \"pex-enabled\": false,\n \"utp-enabled\": false,\n \"port-forwarding-enabled\": false,\n"
      << " \"blocklist-enabled\": false,\n \"incomplete-dir-enabled\": false,\n \"watch-dir-enabled\": false,\n"
      << " \"download-dir\": \"" << (dir / "seed").string() << "\"\n}\n";
  Program seed({"transmission-daemon", "-f", "-g", (dir / "transmission").string()}, dir / "transmission.log");
  ASSERT_TRUE(wait_listening(platform::Ipv4::from(127, 0, 0, 2), rpc_port));
  const std::string rpc = "127.0.0.2:" + std::to_string(rpc_port);
  testing::run_checked({"transmission-remote", rpc, "-a", (dir / "magnet.torrent").string(), "-w", (dir / "seed").string()});
  {
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (testing::run_program({"transmission-remote", rpc, "-t", "1", "-i"}).output.find("Percent Done: 100%") ==
           std::string::npos) {
      ASSERT_LT(Clock::now(), end) << "transmission did not verify its copy";
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  set_engine_network(EngineNetwork{[] { return std::uint16_t{6881}; }, [] { return std::uint16_t{0}; },
                                   [] { return platform::ConnectOptions{}; }});
  install_engine();
  const std::string hex = core::tutil::bytes_to_hex(parsed.info_hash);
  ASSERT_EQ(ttorrent::add_magnet_link("magnet:?xt=urn:btih:" + hex), "");
  ASSERT_TRUE(pump_until([] { return engine() != nullptr; }, 5));
  struct Seen {
    int state = -1;
    bool source_added = false, complete = false;
    std::int64_t size = 0, received = 0;
    bool meta_file = false;
  } seen;
  const std::string meta = data + "Data/TempDl/META_" + hex + ".dat";
  engine()->on_row_changed = [&](tBittorrentTransfer& x) {
    if (x.info_hash != parsed.info_hash) return;
    // The seed's address, as the DHT or a tracker would have found it.
    if (!seen.source_added)
      seen.source_added = x.add_source(overlay::ipv4_value("127.0.0.2"), peer_port, false, "Test", "");
    seen.state = std::to_underlying(x.state);
    seen.size = x.total_size;
    seen.received = x.received;
    seen.complete = x.is_finished();
    seen.meta_file = seen.meta_file || fsys::exists(meta);
  };
  ASSERT_TRUE(pump_until([&] { return seen.complete; }, 120)) << "state " << seen.state << " size " << seen.size
                                                                << " received " << seen.received;
  EXPECT_TRUE(seen.meta_file);
  EXPECT_FALSE(fsys::exists(meta));
  EXPECT_EQ(seen.size, static_cast<std::int64_t>(content.size()));
  ASSERT_TRUE(pump_until([&] { return fsys::exists(sync + "magnet.bin"); }, 10));
  EXPECT_EQ(sha256(sync + "magnet.bin"), source_sum);
  engine()->on_row_changed = nullptr;
}

// The engine fetches first and an aria2c seed (127.0.0.2) comes later: it
// learns the engine from opentracker and dials in, the only way the two
// meet (the engine asked the tracker before the seed was there). The
// metadata comes over that connection, and so must the data: the
// connection stays, the seed's bit field sent before the piece count was
// known is applied, and the seed is neither dialled at the port it dialled
// from nor banned.
TEST_F(MagnetInteropTest, AMagnetWhoseOnlySeedDialledInCompletes) {
  testing::LoopbackEngine loopback;  // its listener hands the incoming connections over
  const fsys::path payload = dir / "seed" / "incoming.bin";
  write_file(payload, pattern(2 * 1024 * 1024 + 333, 7));
  const std::uint16_t tracker_port = testing::free_port();
  const std::string announce = "http://127.0.0.1:" + std::to_string(tracker_port) + "/announce";
  const fsys::path torrent = dir / "incoming.torrent";
  testing::run_checked({"mktorrent", "-a", announce, "-l", "16", "-o", torrent.string(), payload.string()});
  TTorrentParser parsed;
  ASSERT_TRUE(parsed.Load(read_file(torrent)));
  std::unique_ptr<Program> tracker;
  ASSERT_NO_THROW(tracker = testing::start_opentracker(dir, tracker_port, parsed.info_hash));

  const std::string hex = core::tutil::bytes_to_hex(parsed.info_hash);
  ASSERT_EQ(ttorrent::add_magnet_link("magnet:?xt=urn:btih:" + hex + "&tr=http%3A%2F%2F127.0.0.1%3A" +
                                      std::to_string(tracker_port) + "%2Fannounce"),
            "");
  ASSERT_TRUE(pump_until([] { return engine() != nullptr; }, 5));
  struct Seen {
    ByteString tracker;
    int state = -1;
    bool complete = false, banned = false;
    std::int64_t received = 0;
    std::string sources;
  } seen;
  const std::uint32_t seed_ip = overlay::ipv4_value("127.0.0.2");
  std::uint16_t seed_port = 0;
  engine()->on_row_changed = [&](tBittorrentTransfer& x) {
    if (x.info_hash != parsed.info_hash) return;
    if (x.status_row) seen.tracker = x.status_row->tracker_text;
    seen.state = std::to_underlying(x.state);
    seen.received = x.received;
    seen.complete = x.is_finished();
    seen.banned = seen.banned || x.is_banned(seed_ip);
    seen.sources.clear();
    for (auto& src : x.sources)
      seen.sources += src->address_text + ":" + std::to_string(src->port) + " " + src->found_by + " s" +
                      std::to_string(std::to_underlying(src->state)) + "; ";
    // Its extension handshake came before the metadata: from then on it is
    // known by the port it listens on. (A fast download may end, and the
    // finished transfer drop its seed, between two row refreshes.)
    if (x.state != TransferState::fetching_metadata)
      for (auto& src : x.sources)
        if (src->address == seed_ip) seed_port = src->port;
  };
  // The engine is known to the tracker before the seed starts.
  ASSERT_TRUE(pump_until([&] { return seen.tracker.starts_with("Ok"); }, 20)) << seen.tracker;

  const std::uint16_t listen = testing::free_port();
  Program aria2({"aria2c", "--interface=127.0.0.2", "--enable-dht=false", "--enable-dht6=false",
                 "--bt-enable-lpd=false", "--enable-peer-exchange=false", "--disable-ipv6=true",
                 "--listen-port=" + std::to_string(listen), "--bt-seed-unverified=true", "--seed-ratio=0.0",
                 "--seed-time=3", "--follow-torrent=false", "--console-log-level=warn", "--summary-interval=0",
                 "--show-console-readout=false", "--dir=" + (dir / "seed").string(), torrent.string()},
                dir / "aria2.log");
  ASSERT_TRUE(pump_until([&] { return seen.complete; }, 90))
      << "state " << seen.state << " received " << seen.received << " sources " << seen.sources << "\n"
      << read_file(dir / "aria2.log");
  EXPECT_GE(loopback.listener.handed(), 1);
  EXPECT_FALSE(seen.banned);
  if (seed_port != 0) {
    EXPECT_EQ(seed_port, listen);
  }
  ASSERT_TRUE(pump_until([&] { return fsys::exists(sync + "incoming.bin"); }, 10));
  EXPECT_EQ(sha256(sync + "incoming.bin"), sha256(payload));
  engine()->on_row_changed = nullptr;
}

}  // namespace
}  // namespace nelvo::bt::test
