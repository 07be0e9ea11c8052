// Two engines that know no tracker find each other through their mainline
// DHT nodes on loopback and the one downloads from the other. Each runs its
// DHT on the port the hub reads from the profile. A third node
// (the DHT's own class, its id near the torrent's info hash) is the
// bootstrap node both engines are given, as a public router would be, and
// the one that keeps their announces. Everything runs on this thread on the
// manual clock; the sockets are real.
#include <map>
#include <sstream>

#include "bt/dht.h"
#include "engine_fixture.h"
#include "core/suite.h"
#include "overlay/kzar.h"
#include "overlay/nodes.h"

namespace nelvo::bt::test {
namespace {

// A port no UDP socket holds now.
std::uint16_t free_udp_port(platform::Ipv4 address) {
  auto u = platform::UdpSocket::bind({address, 0});
  return u ? u->local_endpoint()->port : std::uint16_t{0};
}

// A seed's listening side: takes the connections, reads the 68-byte
// handshake and hands each to `engine`, as the upload server does.
class Acceptor {
 public:
  Acceptor(platform::Ipv4 address, ttorrent& engine)
      : m_listener(std::move(*platform::TcpSocket::listen({address, 0}))), m_engine(engine) {}
  std::uint16_t port() { return m_listener.local_endpoint()->port; }
  void service() {
    platform::Endpoint peer;
    while (true) {
      auto a = m_listener.accept(&peer);
      if (!a || !*a) break;
      m_pending.push_back({std::move(**a), peer, {}});
    }
    for (auto it = m_pending.begin(); it != m_pending.end();) {
      char buf[68];
      auto n = it->socket.receive(std::span<char>(buf, 68 - it->bytes.size()));
      if (!n) {
        it = m_pending.erase(it);
        continue;
      }
      it->bytes.append(buf, *n);
      if (it->bytes.size() < 68) {
        ++it;
        continue;
      }
      auto entry = std::make_unique<HandedOverSocket>();
      entry->socket = std::move(it->socket);
      entry->handshake = it->bytes;
      entry->address_text = it->peer.address.text();
      entry->port = it->peer.port;
      m_engine.incoming.push_back(std::move(entry));
      ++handed;
      it = m_pending.erase(it);
    }
  }
  int handed = 0;

 private:
  struct Pending {
    platform::TcpSocket socket;
    platform::Endpoint peer;
    std::string bytes;
  };
  platform::TcpSocket m_listener;
  ttorrent& m_engine;
  std::vector<Pending> m_pending;
};

class EngineDhtTest : public BtSandbox {
 protected:
  EngineDhtTest() {
    overlay::set_loopback_peers(true);
    hub.m_firewalled = false;  // announces are sent only by a reachable node
    // The profile as the sign-in leaves it: the DHT port stored under this
    // application's index.
    overlay::HubProfile p = overlay::tkzar::profile();
    p.signed_in = [] { return true; };
    p.profile_open = [] { return true; };
    p.location_integer = [](std::string_view) { return std::int64_t{0}; };
    p.config_integer = [this](std::string_view key) {
      const auto it = m_config.find(std::string(key));
      return it == m_config.end() ? std::int64_t{0} : it->second;
    };
    overlay::tkzar::set_profile(p);
  }
  ~EngineDhtTest() override {
    overlay::tkzar::set_profile(std::nullopt);
    overlay::set_loopback_peers(false);
    set_engine_network(std::nullopt);
  }

  // Starts `e` with its DHT on `address`, on the port the hub reads from the
  // profile, bootstrapping through `bootstrap`.
  void start(ttorrent& e, platform::Ipv4 address, std::uint16_t listen, const ByteString& bootstrap) {
    m_config["dhtport_" + std::to_string(core::RunningAppId)] = free_udp_port(address);
    hub.on_network_down();  // forgets the port the hub read for the other engine
    set_engine_network(EngineNetwork{[listen] { return listen; }, [this] { return hub.get_dht_port(); },
                                     [] { return platform::ConnectOptions{}; }, [address] { return address; },
                                     [bootstrap] { return bootstrap; }});
    e.start();
    EXPECT_EQ(e.dht_listen_port(), m_config["dhtport_" + std::to_string(core::RunningAppId)]);
  }

  std::map<std::string, std::int64_t> m_config;
};

TEST_F(EngineDhtTest, TwoEnginesWithoutATrackerFindEachOtherThroughTheDht) {
  const std::string content = pattern(300 * 1024 + 17, 5);
  const std::string with_tracker = make_torrent("found.bin", {{{}, content.size()}}, content, 65536);
  const auto at = with_tracker.find("4:info");
  const std::string info = with_tracker.substr(at + 6, with_tracker.size() - at - 7);
  TTorrentParser parsed;  // the info dictionary alone, as the metadata from peers
  ASSERT_TRUE(parsed.Load(info));
  ASSERT_EQ(parsed.total_size, static_cast<std::int64_t>(content.size()));

  // The bootstrap node, its id sharing its first 16 bits with the info hash.
  mdht_id near = mdht_id::from_bytes(parsed.info_hash);
  near.w[0] ^= 0x0000FFFFu;
  near.w[4] ^= 0x5A5A5A5Au;
  TMdht router(near, core::tutil::now_stamp());
  const auto router_ip = platform::Ipv4::from(127, 0, 0, 13);
  ASSERT_TRUE(router.open_dht_socket({router_ip, 0}));
  const ByteString bootstrap = "127.0.0.13:" + std::to_string(router.local_endpoint()->port);

  // The seed, its DHT and its listener on 127.0.0.11.
  ttorrent seed;
  Acceptor acceptor(platform::Ipv4::from(127, 0, 0, 11), seed);
  start(seed, platform::Ipv4::from(127, 0, 0, 11), acceptor.port(), bootstrap);
  ASSERT_NE(seed.dht, nullptr);
  // The downloader on 127.0.0.12 (it listens nowhere).
  ttorrent leech;
  start(leech, platform::Ipv4::from(127, 0, 0, 12), 9, bootstrap);
  ASSERT_NE(leech.dht, nullptr);
  ASSERT_NE(seed.dht_listen_port(), leech.dht_listen_port());

  auto make = [&](const std::string& folder, ttorrent& e) -> tBittorrentTransfer& {
    std::filesystem::create_directories(folder);
    auto t = std::make_unique<tBittorrentTransfer>();
    t->load_from_metadata(folder + "found.bin", parsed);
    t->state = TransferState::downloading;
    t->make_status_row();
    auto& ref = *t;
    e.add_transfer(std::move(t));
    return ref;
  };
  auto& seeding = make(sync + "seed/", seed);
  std::int64_t left = 0;
  seeding.write_data(content.data(), static_cast<std::int64_t>(content.size()), 0, left);
  for (auto& p : seeding.pieces) ASSERT_TRUE(p->Check());
  ASSERT_TRUE(seeding.is_finished()) << seeding.downloaded << " of " << seeding.total_size;
  seeding.state = TransferState::complete;
  auto& fetching = make(sync + "leech/", leech);
  ASSERT_TRUE(fetching.trackers.empty());

  const std::uint32_t seed_ip = overlay::ipv4_value("127.0.0.11");
  bool found = false;
  std::string found_by;
  // As a router does, ours pings each node that reached it: the answer makes
  // it a contact worth handing out.
  std::vector<std::uint32_t> pinged;
  // The clock moves 20 ms a pass: the DHT's timers take minutes (bootstrap
  // after one, a node search every 18).
  for (int step = 0; step < 150000 && !fetching.is_finished(); ++step) {
    seed.pass();
    leech.pass();
    acceptor.service();
    const std::uint32_t now = core::tutil::now_stamp();
    router.receive_dht_packets(now, 32);
    router.send_dht_queue();
    for (const char* dotted : {"127.0.0.11", "127.0.0.12"}) {
      const std::uint32_t ip = overlay::ipv4_value(dotted);
      const auto contact = router.table.find_by_address(ip);
      if (!contact || std::find(pinged.begin(), pinged.end(), ip) != pinged.end()) continue;
      pinged.push_back(ip);
      router.send_ping(ip, contact->port, now);
    }
    if (now != router.last_upkeep) {
      router.zone_timers(now);
      router.dht_upkeep(now);
    }
    for (auto& s : fetching.sources)
      if (s->address == seed_ip && !found) {
        found = true;
        found_by = s->found_by;
      }
    m_clock->advance(20);
  }
  auto describe = [&](TMdht& n) {
    std::ostringstream o;
    o << "valid " << n.last_valid_packet << " bootstrap " << n.bootstrap_ip << " searches " << n.searches.size()
      << " pending " << n.pending.size() << " store " << n.store.size() << " knows seed "
      << (n.table.find_by_address(seed_ip) != nullptr) << " knows leech "
      << (n.table.find_by_address(overlay::ipv4_value("127.0.0.12")) != nullptr) << " knows router "
      << (n.table.find_by_address(overlay::ipv4_value("127.0.0.13")) != nullptr);
    return o.str();
  };
  ASSERT_TRUE(found) << "router: " << describe(router) << "\nseed: " << describe(*seed.dht)
                     << "\nleech: " << describe(*leech.dht);
  EXPECT_EQ(found_by, "DHT");
  ASSERT_TRUE(fetching.is_finished()) << "received " << fetching.received;
  EXPECT_GE(acceptor.handed, 1);
  EXPECT_EQ(read_file(sync + "leech/found.bin"), content);
  seed.stop();
  leech.stop();
}

}  // namespace
}  // namespace nelvo::bt::test
