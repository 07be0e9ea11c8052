// The engine in a swarm of real programs on loopback: opentracker (HTTP) on
// 127.0.0.1 and an aria2c seed on 127.0.0.2 (its DHT, LPD and PEX off), with
// two peers the test scripts itself: a hostile one on 127.0.0.4 that answers
// every request with garbage and floods blocks nobody asked for, and, for a
// private torrent, a peer on 127.0.0.5 that names a third address in ut_pex.
// A mainline-DHT node of the test on 127.0.0.6 records every datagram the
// engine's node sends it.
//
// The engine is driven pass by pass on this thread (real clock: aria2c and
// opentracker run in real time); the scripted peers and the DHT node are
// serviced between passes, without threads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <random>

#include "../bt_fixture.h"
#include "bt/dht.h"
#include "bt/engine.h"
#include "overlay/nodes.h"
#include "support/bt_swarm.h"

namespace nelvo::bt::test::swarm {
namespace {

using SteadyClock = std::chrono::steady_clock;
using nelvo::testing::Program;

std::string be32_of(std::uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
  return std::string(b, 4);
}
std::uint32_t read_be32(const std::string& s, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8 |
         static_cast<unsigned char>(s[at + 3]);
}
std::string wire(std::uint8_t id, const std::string& payload = {}) {
  return be32_of(static_cast<std::uint32_t>(payload.size() + 1)) + static_cast<char>(id) + payload;
}

// A peer the test scripts, listening on `address`; non-blocking, serviced
// between engine passes. It speaks the handshake, says it has every piece,
// unchokes (unless told not to), and then does what `on_message` and
// `on_idle` add to its output.
class ScriptedPeer {
 public:
  ScriptedPeer(std::uint8_t last_octet, std::string info_hash, std::size_t pieces)
      : m_listener(std::move(*platform::TcpSocket::listen({platform::Ipv4::from(127, 0, 0, last_octet), 0}))),
        m_info_hash(std::move(info_hash)), m_pieces(pieces) {}

  std::uint16_t port() { return m_listener.local_endpoint()->port; }
  // Paces the test's loop: waits at most a millisecond for the engine's bytes.
  void wait() {
    platform::PollItem item{m_conn ? m_conn->fd() : m_listener.fd(), true, false, false};
    (void)platform::wait_ready(std::span<platform::PollItem>(&item, 1), 1);
  }
  // What the engine sent, after the handshake: its handshake's reserved bytes
  // and every message in order.
  std::string reserved;
  std::vector<std::string> received;
  std::function<void(const std::string& message)> on_message;
  std::function<void()> on_idle;
  std::string out;
  bool seeds = true;  // announces every piece and unchokes; else only the handshake

  void service() {
    if (!m_conn) {
      auto a = m_listener.accept();
      if (a && *a) m_conn = std::move(**a);
      if (!m_conn) return;
    }
    char buf[65536];
    while (true) {
      auto n = m_conn->receive(std::span<char>(buf, sizeof buf));
      if (!n) {
        m_conn.reset();  // the engine closed it
        m_in.clear();
        m_out_sent = 0;
        out.clear();
        m_greeted = false;
        return;
      }
      if (*n == 0) break;
      m_in.append(buf, *n);
    }
    if (!m_greeted && m_in.size() >= 68) {
      reserved = m_in.substr(20, 8);
      m_in.erase(0, 68);
      m_greeted = true;
      std::string bits((m_pieces + 7) / 8, '\0');
      for (std::size_t i = 0; i < m_pieces; ++i) bits[i / 8] = static_cast<char>(bits[i / 8] | (0x80 >> (i % 8)));
      out += std::string("\x13" "BitTorrent protocol") + std::string("\0\0\0\0\0\x10\0\0", 8) + m_info_hash +
             "-XX0001-scripted0000";
      if (seeds) out += wire(5, bits) + wire(1);
    }
    while (m_greeted && m_in.size() >= 4) {
      const std::uint32_t length = read_be32(m_in, 0);
      if (m_in.size() < 4 + length) break;
      const std::string message = m_in.substr(4, length);
      m_in.erase(0, 4 + length);
      if (!message.empty()) {
        received.push_back(message);
        if (on_message) on_message(message);
      }
    }
    if (m_greeted && on_idle) on_idle();
    while (m_out_sent < out.size()) {
      auto n = m_conn->send(std::string_view(out).substr(m_out_sent));
      if (!n || *n == 0) break;
      m_out_sent += *n;
    }
    if (m_out_sent == out.size()) {
      out.clear();
      m_out_sent = 0;
    }
  }

 private:
  platform::TcpSocket m_listener;
  std::optional<platform::TcpSocket> m_conn;
  std::string m_info_hash;
  std::size_t m_pieces;
  std::string m_in;
  std::size_t m_out_sent = 0;
  bool m_greeted = false;
};

class SwarmInteropTest : public BtSandbox {
 protected:
  SwarmInteropTest() {
    core::set_clock(nullptr);  // real programs: the real clock
    overlay::set_loopback_peers(true);
    platform::set_destination_guard(true);
    hub.set_external_address("127.0.0.1");  // the engine's own address
    dir = fsys::path(m_root.str()) / "interop";
    fsys::create_directories(dir / "seed");
  }
  ~SwarmInteropTest() override {
    overlay::set_loopback_peers(false);
    platform::set_destination_guard(false);
    set_engine_network(std::nullopt);
  }

  // The payload, its torrent (mktorrent, 64 KiB pieces, announced to the
  // tracker), opentracker and the aria2c seed.
  void start_swarm(std::size_t size, bool is_private) {
    payload = dir / "seed" / "payload.bin";
    write_file(payload, pattern(size, 9));
    start_swarm_of(payload, is_private);
  }
  // The same for a payload (a file or a folder) already under dir/seed.
  void start_swarm_of(const fsys::path& what, bool is_private) {
    payload = what;
    const std::uint16_t tracker_port = testing::free_port();
    torrent = dir / "swarm.torrent";
    std::vector<std::string> make{"mktorrent", "-a", "http://127.0.0.1:" + std::to_string(tracker_port) + "/announce",
                                  "-l", "16", "-o", torrent.string()};
    if (is_private) make.push_back("-p");
    make.push_back(payload.string());
    testing::run_checked(make);
    ASSERT_TRUE(parsed.Load(read_file(torrent)));
    ASSERT_EQ(parsed.is_private, is_private ? 1 : 0);
    ASSERT_NO_THROW(tracker = testing::start_opentracker(dir, tracker_port, parsed.info_hash));
    seed_port = testing::free_port();
    aria2 = std::make_unique<Program>(
        std::vector<std::string>{"aria2c", "--interface=127.0.0.2", "--enable-dht=false", "--enable-dht6=false",
                                 "--bt-enable-lpd=false", "--enable-peer-exchange=false", "--disable-ipv6=true",
                                 "--listen-port=" + std::to_string(seed_port), "--bt-seed-unverified=true",
                                 "--seed-ratio=0.0", "--seed-time=10", "--follow-torrent=false",
                                 "--console-log-level=warn", "--summary-interval=0", "--show-console-readout=false",
                                 "--dir=" + (dir / "seed").string(), torrent.string()},
        dir / "aria2.log");
    ASSERT_TRUE(testing::wait_listening(platform::Ipv4::from(127, 0, 0, 2), seed_port)) << read_file(dir / "aria2.log");
  }

  void start_engine(std::uint16_t dht_port) {
    const std::uint16_t our_port = testing::free_port();  // nothing listens: every connection is ours to make
    set_engine_network(EngineNetwork{[our_port] { return our_port; }, [dht_port] { return dht_port; },
                                     [] { return platform::ConnectOptions{}; },
                                     [] { return platform::Ipv4::from(127, 0, 0, 4); }, [] { return ByteString(); }});
    engine.start();
  }

  tBittorrentTransfer& add_transfer(const std::string& metainfo, const std::string& name) {
    auto t = testing::transfer_from(metainfo, sync, name);
    EXPECT_NE(t, nullptr);
    auto& ref = *t;
    engine.add_transfer(std::move(t));
    return ref;
  }

  // Engine passes, each followed by `between`, until `done` or `seconds` pass.
  bool run_until(const std::function<bool()>& done, int seconds, const std::function<void()>& between) {
    const auto end = SteadyClock::now() + std::chrono::seconds(seconds);
    while (!done()) {
      if (SteadyClock::now() > end) return false;
      engine.pass();
      between();
    }
    return true;
  }

  tbittorrentSource* source_at(tBittorrentTransfer& t, const char* dotted) {
    for (auto& s : t.sources)
      if (s->address == overlay::ipv4_value(dotted)) return s.get();
    return nullptr;
  }

  fsys::path dir, payload, torrent;
  TTorrentParser parsed;
  std::uint16_t seed_port = 0;
  std::unique_ptr<Program> tracker, aria2;
  ttorrent engine;
};

TEST_F(SwarmInteropTest, AHostilePeerCannotStallTheDownloadOrGetTheSeedBanned) {
  // 16 MiB: most pieces come before the end game, where each piece has one
  // supplier once hash failures pile up.
  ASSERT_NO_FATAL_FAILURE(start_swarm(16 * 1024 * 1024, false));
  start_engine(0);
  auto& t = add_transfer(read_file(torrent), "payload.bin");
  ScriptedPeer hostile(4, parsed.info_hash, t.pieces.size());
  std::mt19937 random(71);
  auto garbage = [&](std::size_t n) {
    std::string g(n, '\0');
    for (auto& c : g) c = static_cast<char>(random());
    return g;
  };
  std::uint64_t corrupt = 0, unasked = 0;
  hostile.on_message = [&](const std::string& m) {
    if (m[0] != 6 || m.size() < 13) return;
    const std::uint32_t length = read_be32(m, 9);
    hostile.out += wire(7, m.substr(1, 8) + garbage(length));
    corrupt += length;
  };
  // Block 0 of every piece, round and round, as fast as the engine reads.
  std::uint32_t next_piece = 0;
  hostile.on_idle = [&] {
    if (hostile.out.size() > 65536) return;
    hostile.out += wire(7, be32_of(next_piece) + be32_of(0) + garbage(16384));
    unasked += 16384;
    next_piece = (next_piece + 1) % static_cast<std::uint32_t>(t.pieces.size());
  };
  ASSERT_TRUE(t.add_source(overlay::ipv4_value("127.0.0.4"), hostile.port(), false, "Test", ""));

  const std::uint32_t seed_ip = overlay::ipv4_value("127.0.0.2");
  int seed_bad_pieces = 0;
  bool seed_banned = false, seed_seen = false;
  const bool done = run_until([&] { return t.state == TransferState::complete; }, 120, [&] {
    hostile.service();
    if (auto* s = source_at(t, "127.0.0.2")) {
      seed_seen = true;
      seed_bad_pieces = std::max<int>(seed_bad_pieces, s->bad_pieces);
    }
    seed_banned = seed_banned || t.is_banned(seed_ip);
    hostile.wait();
  });
  ASSERT_TRUE(done) << "received " << t.received << " of " << t.total_size << ", hash failures " << t.hash_failures
                    << ", wasted " << t.wasted << ", hostile sent " << unasked << " unasked and " << corrupt
                    << " corrupt bytes\n"
                    << read_file(dir / "aria2.log");
  EXPECT_EQ(testing::sha256(sync + "payload.bin"), testing::sha256(payload));
  // The seed was found through the tracker, was never blamed and never banned.
  EXPECT_TRUE(seed_seen);
  EXPECT_EQ(seed_bad_pieces, 0);
  EXPECT_FALSE(seed_banned);
  // The flood was dropped as waste, never counted as downloaded.
  EXPECT_GT(unasked, 0u);
  EXPECT_GT(t.wasted, 0);
  EXPECT_EQ(t.received, t.total_size);
  EXPECT_GE(engine.total_wasted, static_cast<std::uint64_t>(t.wasted));
  RecordProperty("hash_failures", std::to_string(t.hash_failures));
  RecordProperty("wasted", std::to_string(t.wasted));
  RecordProperty("hostile_banned", t.is_banned(overlay::ipv4_value("127.0.0.4")) ? "yes" : "no");
  engine.stop();
}

// A real torrent (mktorrent over a folder) whose two 251-byte names differ
// only after the 200th byte, where every name is cut here: downloaded from
// the aria2c seed, each file lands whole under a name of its own, and the
// transfer says complete only then.
TEST_F(SwarmInteropTest, TwoLongNamesCutAlikeDownloadWholeUnderNamesOfTheirOwn) {
  const std::string stem(200, 'n');
  const std::string long_1 = stem + std::string(45, 'x') + "_1.bin", long_2 = stem + std::string(45, 'x') + "_2.bin";
  const fsys::path folder = dir / "seed" / "long";
  write_file(folder / long_1, pattern(1 << 20, 1));
  write_file(folder / long_2, pattern(1 << 20, 2));
  ASSERT_NO_FATAL_FAILURE(start_swarm_of(folder, false));
  ASSERT_EQ(parsed.file_entries.size(), 2u);
  start_engine(0);
  fsys::create_directories(sync + "long");
  auto& t = add_transfer(read_file(torrent), "long");
  ASSERT_EQ(t.error_code, TransferError::none);
  const bool done = run_until([&] { return t.state == TransferState::complete; }, 120, [&] {
    std::vector<platform::PollItem> items;
    for (auto& s : t.sources)
      if (s->socket.is_open()) items.push_back(platform::PollItem{s->socket.fd(), true, false, false});
    if (!items.empty()) (void)platform::wait_ready(std::span<platform::PollItem>(items), 1);
  });
  ASSERT_TRUE(done) << "received " << t.received << " of " << t.total_size << ", hash failures " << t.hash_failures
                    << "\n"
                    << read_file(dir / "aria2.log");
  EXPECT_EQ(t.hash_failures, 0u);
  // In the torrent's order (mktorrent sorts the names).
  const std::string first = parsed.file_entries[0]->name, second = parsed.file_entries[1]->name;
  EXPECT_EQ(testing::sha256(sync + "long/" + stem), testing::sha256(folder / first));
  EXPECT_EQ(testing::sha256(sync + "long/" + std::string(196, 'n') + " (2)"), testing::sha256(folder / second));
  int files = 0;
  for (const auto& entry : fsys::directory_iterator(sync + "long")) {
    ++files;
    EXPECT_EQ(entry.path().filename().string().find("__INCOMPLETE__"), std::string::npos);
  }
  EXPECT_EQ(files, 2);
  engine.stop();
}

// The node of the test: every datagram that reaches it is kept, then answered
// as a DHT node answers.
class RecordingNode {
 public:
  explicit RecordingNode(const mdht_id& id) : node(id, core::tutil::now_stamp()) {
    node.next_own_search = node.started + 100000;  // it only answers
    node.open_dht_socket({platform::Ipv4::from(127, 0, 0, 6), 0});
  }
  void service() {
    const std::uint32_t now = core::tutil::now_stamp();
    char buf[kMaxDatagram];
    while (true) {
      sockaddr_in from{};
      socklen_t from_size = sizeof from;
      const ssize_t n = ::recvfrom(node.socket_fd(), buf, sizeof buf, MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &from_size);
      if (n <= 0) break;
      heard.emplace_back(buf, static_cast<std::size_t>(n));
      node.handle_datagram(heard.back(), from.sin_addr.s_addr, ntohs(from.sin_port), now);
    }
    node.send_dht_queue();
    if (now != node.last_upkeep) node.dht_upkeep(now);
  }
  bool heard_of(const std::string& info_hash) const {
    return std::any_of(heard.begin(), heard.end(), [&](const std::string& d) { return d.find(info_hash) != std::string::npos; });
  }
  TMdht node;
  std::vector<std::string> heard;
};

TEST_F(SwarmInteropTest, APrivateTorrentUsesItsTrackerOnly) {
  ASSERT_NO_FATAL_FAILURE(start_swarm(2 * 1024 * 1024 + 77, true));
  const std::uint16_t engine_dht = testing::free_port();
  start_engine(engine_dht);
  ASSERT_NE(engine.dht, nullptr);
  auto& priv = add_transfer(read_file(torrent), "payload.bin");
  ASSERT_EQ(priv.is_private, 1);
  // A public torrent beside it shows that the DHT does search.
  const std::string other = pattern(300 * 1024, 2);
  TTorrentParser other_parsed;
  ASSERT_TRUE(other_parsed.Load(make_torrent("public.bin", {{{}, other.size()}}, other, 65536)));
  auto& pub = add_transfer(make_torrent("public.bin", {{{}, other.size()}}, other, 65536), "public.bin");
  ASSERT_EQ(pub.is_private, 0);

  // The engine's only DHT contact: whether a search asks it get_peers or
  // find_node, the searched hash travels in the datagram.
  RecordingNode dht(random_node_id());
  const std::uint32_t dht_ip = overlay::ipv4_value("127.0.0.6");
  const std::uint16_t dht_port = dht.node.local_endpoint()->port;
  engine.dht->send_ping(dht_ip, dht_port, core::tutil::now_stamp());
  // Transfers are searched from the DHT's 20th second on: start it earlier.
  engine.dht->started -= 30;

  // A peer of the private swarm that gossips a third address.
  ScriptedPeer gossip(5, parsed.info_hash, priv.pieces.size());
  gossip.seeds = false;  // it only talks
  const std::uint32_t named = overlay::ipv4_value("127.0.0.9");
  bool pex_sent = false;
  gossip.on_idle = [&] {
    if (pex_sent) return;
    pex_sent = true;
    const std::string entry = std::string(reinterpret_cast<const char*>(&named), 4) + "\x1b\x59";
    gossip.out += wire(20, std::string(1, '\0') + "d1:md6:ut_pexi1ee1:pi7005ee");
    gossip.out += wire(20, std::string(1, '\x01') + "d5:added6:" + entry + "e");
    // Read after the list: once the engine knows this piece, it has read the list.
    gossip.out += wire(4, be32_of(0));
  };
  ASSERT_TRUE(priv.add_source(overlay::ipv4_value("127.0.0.5"), gossip.port(), false, "Test", ""));

  bool pex_taken = false, seed_seen = false, pex_read = false;
  auto finished = [&] { return priv.state == TransferState::complete && dht.heard_of(pub.info_hash) && pex_read; };
  const bool done = run_until(finished, 120, [&] {
    gossip.service();
    dht.service();
    pex_taken = pex_taken || priv.has_source(named);
    seed_seen = seed_seen || priv.has_source(overlay::ipv4_value("127.0.0.2"));
    if (auto* g = source_at(priv, "127.0.0.5"); g && g->bitfield && g->bitfield->bits[0]) pex_read = true;
    gossip.wait();
  });
  ASSERT_TRUE(done) << "private received " << priv.received << " of " << priv.total_size << ", DHT heard "
                    << dht.heard.size() << " datagrams, public searched " << dht.heard_of(pub.info_hash)
                    << ", gossip read " << pex_read << "\n"
                    << read_file(dir / "aria2.log");
  // The download came from the tracker's peer.
  EXPECT_EQ(testing::sha256(sync + "payload.bin"), testing::sha256(payload));
  EXPECT_TRUE(seed_seen);
  // Nothing about the private torrent reached the DHT.
  EXPECT_FALSE(dht.heard_of(parsed.info_hash));
  EXPECT_EQ(priv.dht_search_stamp, 0u);
  // No PEX either way: the gossip's list was not taken, and our handshakes
  // offered neither ut_pex nor the DHT.
  EXPECT_FALSE(pex_taken);
  for (auto& s : priv.sources) EXPECT_NE(s->found_by, "PEX");
  EXPECT_EQ(gossip.reserved, std::string("\0\0\0\0\0\x10\0\0", 8));
  bool handshake_seen = false;
  for (const auto& m : gossip.received) {
    if (m.size() < 2 || m[0] != 20 || m[1] != 0) continue;
    handshake_seen = true;
    EXPECT_EQ(m.find("ut_pex"), std::string::npos) << m;
  }
  EXPECT_TRUE(handshake_seen);
  engine.stop();
}

}  // namespace
}  // namespace nelvo::bt::test::swarm
