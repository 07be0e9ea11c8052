// The engine on the test's driven clock against aria2c seeding on
// 127.0.0.3, with 60 scripted peers that complete the handshake and then
// send nothing: they hold the engine's connection slots until four minutes
// of silence end them, and the download then completes from aria2c. aria2c
// runs with its DHT, LPD and peer exchange off and is stopped by its pid.
#include <utility>

#include "../engine_fixture.h"
#include "support/bt_swarm.h"

namespace nelvo::bt::test {
namespace {

using testing::Program;

TEST_F(EngineTest, SixtySilentPeersTimeOutAndTheDownloadCompletesFromAria2) {
  overlay::set_loopback_peers(true);
  struct Restore {
    ~Restore() { overlay::set_loopback_peers(false); }
  } restore;
  const fsys::path dir = fsys::path(m_root.str()) / "silent";
  fsys::create_directories(dir / "seed");
  const std::string payload = pattern(1024 * 1024 + 777, 11);
  write_file(dir / "seed" / "payload.bin", payload);
  testing::run_checked({"mktorrent", "-a", "http://127.0.0.1:1/announce", "-l", "16", "-o",
                        (dir / "payload.torrent").string(), (dir / "seed" / "payload.bin").string()});
  const std::uint16_t port = testing::free_port();
  Program aria2({"aria2c", "--interface=127.0.0.3", "--listen-port=" + std::to_string(port), "--enable-dht=false",
                 "--enable-dht6=false", "--bt-enable-lpd=false", "--enable-peer-exchange=false", "--disable-ipv6=true",
                 "--bt-seed-unverified=true", "--seed-ratio=0.0", "--follow-torrent=false", "--console-log-level=warn",
                 "--summary-interval=0", "--dir=" + (dir / "seed").string(), (dir / "payload.torrent").string()},
                dir / "aria2.log");
  ASSERT_TRUE(testing::wait_listening(platform::Ipv4::from(127, 0, 0, 3), port)) << "aria2c: " << read_file(dir / "aria2.log");

  TTorrentParser parsed;
  ASSERT_TRUE(parsed.Load(read_file(dir / "payload.torrent")));
  auto owned = std::make_unique<tBittorrentTransfer>();
  owned->load_from_metadata(sync + "payload.bin", parsed);
  owned->state = TransferState::downloading;
  owned->make_status_row();
  tBittorrentTransfer& t = *owned;
  engine.add_transfer(std::move(owned));

  // Sixty connections handed over by the upload server, each with its
  // handshake read; then they say nothing more.
  std::vector<platform::TcpSocket> silent;
  for (int i = 0; i < 60; ++i) {
    auto [mine, theirs] = socket_pair();
    auto entry = std::make_unique<HandedOverSocket>();
    entry->socket = std::move(mine);
    entry->handshake = std::string("\x13" "BitTorrent protocol") + std::string(8, '\0') + t.info_hash + std::string(20, 's');
    entry->address_text = "127.0.1." + std::to_string(i + 1);
    entry->port = 7000;
    hand_over_socket(std::move(entry));
    silent.push_back(std::move(theirs));
  }
  engine.take_new_work();
  engine.accept_incoming();
  ASSERT_TRUE(t.add_source(ip_of("127.0.0.3"), port, false, "Tracker", ""));
  tbittorrentSource* aria = t.sources.back().get();

  // Passes on the driven clock: each advances it a second.
  auto run = [&](int seconds) {
    for (int i = 0; i < seconds && !t.is_finished(); ++i) {
      m_clock->advance(1000);
      engine.pass();
    }
  };
  run(200);
  EXPECT_GE(t.connected_count, 55);  // the silent ones hold the slots
  EXPECT_EQ(t.downloaded, 0);
  EXPECT_NE(aria->state, SourceState::connected);

  // Past four minutes of silence they go; aria2c is dialled and delivers.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!t.is_finished() && std::chrono::steady_clock::now() < end) {
    engine.pass();
    wait_readable(aria->socket.is_open() ? aria->socket.fd() : silent[0].fd(), 20);
    m_clock->advance(20);
  }
  ASSERT_TRUE(t.is_finished()) << "downloaded " << t.downloaded << " of " << t.total_size << "; aria2c: "
                               << read_file(dir / "aria2.log");
  for (auto& s : t.sources) {
    if (s->address_text.rfind("127.0.1.", 0) != 0) continue;
    EXPECT_NE(s->state, SourceState::connected) << s->address_text;
  }
  EXPECT_EQ(read_file(sync + "payload.bin"), payload);
}

}  // namespace
}  // namespace nelvo::bt::test
