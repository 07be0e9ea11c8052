// The peer wire protocol, choking and block requests against scripted peers
// on the manual clock.
#include "engine_fixture.h"
#include "platform/locked_file.h"

namespace nelvo::bt::test {
namespace {

constexpr std::int32_t kPiece = 32768;

TEST_F(EngineTest, PeerIdAndHandshake) {
  EXPECT_EQ(engine.peer_id.size(), 20u);
  EXPECT_EQ(engine.peer_id.substr(0, 8), "-KZ0014-");
  for (char c : engine.peer_id.substr(8)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
  EXPECT_EQ(engine.tracker_key.size(), 8u);

  auto& t = add(3 * kPiece, kPiece);
  // Outgoing: the engine connects, sends the 68 bytes, and a reply for
  // another torrent removes the source; the right one connects.
  for (bool right : {false, true}) {
    auto listener = platform::TcpSocket::listen({platform::Ipv4::from(127, 0, 0, 1), 0});
    const auto port = listener->local_endpoint()->port;
    ASSERT_TRUE(t.add_source(ip_of("127.0.0.1"), port, false, "Test", ""));
    auto& s = *t.sources.back();
    engine.step_source(t, s);
    ASSERT_EQ(s.state, SourceState::connecting);
    ASSERT_TRUE(wait_readable(listener->fd()));
    auto accepted = listener->accept();
    ASSERT_TRUE(accepted && *accepted);
    platform::TcpSocket peer = std::move(**accepted);
    for (int i = 0; i < 100 && s.state == SourceState::connecting; ++i) engine.step_source(t, s);
    ASSERT_EQ(s.state, SourceState::handshake_sent);
    const std::string hs = drain(peer);
    ASSERT_EQ(hs.size(), 68u);
    EXPECT_EQ(hs.substr(0, 20), std::string("\x13" "BitTorrent protocol"));
    // Extensions; no DHT bit: this engine runs no DHT.
    EXPECT_EQ(hs.substr(20, 8), std::string("\x00\x00\x00\x00\x00\x10\x00\x00", 8));
    EXPECT_EQ(hs.substr(28, 20), t.info_hash);
    EXPECT_EQ(hs.substr(48, 20), engine.peer_id);
    const std::string reply = std::string("\x13" "BitTorrent protocol") + std::string(8, '\0') +
                              (right ? t.info_hash : std::string(20, 'X')) + "-TR3000-abcdefghijkl";
    send_all(peer, reply);
    wait_readable(s.socket.fd());
    engine.step_source(t, s);
    if (!right) {
      EXPECT_EQ(s.state, SourceState::to_remove);
      engine.run_peers(t);
      EXPECT_TRUE(t.sources.empty());
    } else {
      EXPECT_EQ(s.state, SourceState::connected);
      EXPECT_EQ(s.peer_id, "-TR3000-abcdefghijkl");
      EXPECT_EQ(t.connected_count, 1);
      // The bitfield follows the handshake: 3 pieces, none verified.
      EXPECT_EQ(drain(peer), msg(5, std::string(1, '\0')));
    }
  }
}

// The handshake offers the DHT only while the DHT's socket runs, and then
// the port message that follows names that socket's port: an engine whose
// DHT port is 0, or whose port another socket holds, offers none.
TEST_F(EngineTest, TheHandshakesDhtBitAndPortMessageFollowTheDhtSocket) {
  auto held = platform::UdpSocket::bind({platform::Ipv4{}, 0});
  ASSERT_TRUE(held);
  const std::uint16_t busy = held->local_endpoint()->port;
  const std::uint16_t free = [] {
    auto u = platform::UdpSocket::bind({platform::Ipv4{}, 0});
    return u ? u->local_endpoint()->port : std::uint16_t{0};
  }();
  struct Case {
    const char* what;
    std::uint16_t port;
    bool runs;
  } cases[] = {{"no DHT port", 0, false}, {"a free port", free, true}, {"a port in use", busy, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint16_t port = c.port;
    set_engine_network(EngineNetwork{[] { return std::uint16_t{6881}; }, [port] { return port; },
                                     [] { return platform::ConnectOptions{}; },
                                     [] { return platform::Ipv4::from(127, 0, 0, 1); }, [] { return ByteString(); }});
    ttorrent e;
    e.start();
    EXPECT_EQ(e.dht != nullptr, c.runs);
    EXPECT_EQ(e.dht_listen_port(), c.runs ? port : 0);
    content = pattern(3 * kPiece, 3);
    TTorrentParser p;
    ASSERT_TRUE(p.Load(make_torrent("dht.bin", {{{}, content.size()}}, content, kPiece)));
    auto owned = std::make_unique<tBittorrentTransfer>();
    owned->load_from_metadata(sync + "dht.bin", p);
    owned->state = TransferState::downloading;
    owned->make_status_row();
    auto& t = *owned;
    e.add_transfer(std::move(owned));
    EXPECT_EQ(e.handshake_bytes(t).substr(20, 8),
              std::string("\0\0\0\0\0\x10\0", 7) + (c.runs ? '\x01' : '\0'));
    // Peers that announce the DHT; the Azureus one gets no port message.
    for (const char* id : {"-qB4000-abcdefghijkl", "-AZ5750-abcdefghijkl"}) {
      auto [mine, theirs] = socket_pair();
      ASSERT_TRUE(t.add_source(ip_of(id[1] == 'q' ? "127.0.0.2" : "127.0.0.3"), 6881, false, "Test", id));
      auto& s = *t.sources.back();
      s.socket = std::move(mine);
      s.supports_dht = true;
      e.establish(t, s);
      const std::string sent = drain(theirs);
      const std::string port_message = msg(9, std::string(1, static_cast<char>(port >> 8)) + static_cast<char>(port & 0xFF));
      const bool expected = c.runs && id[1] == 'q';
      EXPECT_EQ(sent.find(std::string("\0\0\0\x03\x09", 5)) != std::string::npos, expected) << id;
      if (expected) {
        EXPECT_NE(sent.find(port_message), std::string::npos) << id;
      }
    }
    e.stop();
  }
}

TEST_F(EngineTest, IncomingHandOver) {
  auto& t = add(3 * kPiece, kPiece);
  fill(t);
  auto [mine, theirs] = socket_pair();
  auto entry = std::make_unique<HandedOverSocket>();
  entry->socket = std::move(mine);
  entry->handshake = std::string("\x13" "BitTorrent protocol") + std::string("\0\0\0\0\0\x10\0\x01", 8) +
                     t.info_hash + "-qB4000-abcdefghijkl";
  entry->address_text = "127.0.0.3";
  entry->port = 7000;
  hand_over_socket(std::move(entry));
  engine.take_new_work();
  engine.accept_incoming();
  ASSERT_EQ(t.sources.size(), 1u);
  auto& s = *t.sources[0];
  EXPECT_EQ(s.state, SourceState::handshake_received);
  EXPECT_TRUE(s.supports_extensions);
  EXPECT_TRUE(s.supports_dht);
  EXPECT_EQ(s.found_by, "Inc");
  engine.step_source(t, s);
  EXPECT_EQ(s.state, SourceState::connected);
  const std::string got = drain(theirs);
  ASSERT_GE(got.size(), 68u);
  EXPECT_EQ(got.substr(28, 20), t.info_hash);
  // The bit field, then our extension handshake: the peer set the extension bit.
  EXPECT_EQ(got.substr(68), msg(5, std::string(1, '\xE0')) +
                                msg(20, std::string(1, '\0') +
                                            "d1:ei0e1:md6:ut_pexi1e11:ut_metadatai2ee1:pi6881e1:v15:KZAR 0.0.1.30546:"
                                            "yourip4:" + std::string("\x7f\0\0\x03", 4) + "e"));

  // A second connection from the same address is dropped before any reply.
  auto [mine2, theirs2] = socket_pair();
  auto again = std::make_unique<HandedOverSocket>();
  again->socket = std::move(mine2);
  again->handshake = std::string("\x13" "BitTorrent protocol") + std::string(8, '\0') + t.info_hash + std::string(20, 'q');
  again->address_text = "127.0.0.3";
  again->port = 7001;
  hand_over_socket(std::move(again));
  engine.take_new_work();
  engine.accept_incoming();
  EXPECT_EQ(t.sources.size(), 1u);
  EXPECT_TRUE(drain(theirs2).empty());
}

TEST_F(EngineTest, MessageLimits) {
  auto& t = add(3 * kPiece, kPiece);
  EXPECT_EQ(ttorrent::message_cap(t), 16640u);
  {
    // More than 131,464 pieces: the bitfield sets the cap.
    tBittorrentTransfer big;
    for (std::uint32_t i = 0; i < 140000; ++i)
      big.pieces.push_back(std::make_unique<TBitTorrentChunk>(&big, i, 16384, std::int64_t{i} * 16384));
    EXPECT_EQ(ttorrent::message_cap(big), 1u + 17500u);
  }
  struct Case {
    std::uint32_t length;
    SourceState state;
  };
  for (const Case& c : {Case{16640, SourceState::connected}, Case{16641, SourceState::to_disconnect}}) {
    platform::TcpSocket peer;
    auto& s = connect(t, peer, c.length == 16640 ? "127.0.0.2" : "127.0.0.3");
    // A message of an unknown id (21) of the given length: read and ignored.
    feed(t, s, peer, be32s(c.length) + std::string(1, '\x15') + std::string(c.length - 1, 'z'));
    EXPECT_EQ(s.state, c.state) << c.length;
  }
}

TEST_F(EngineTest, ReceivingBlocks) {
  // Pieces of 32768, 32768 and 20000 bytes: the last block is 3616 bytes.
  auto& t = add(2 * kPiece + 20000, kPiece);
  struct Case {
    const char* what;
    bool choked;
    std::uint32_t index, begin, length;
    SourceState state;
    bool stored;
  };
  const Case cases[] = {
      {"full middle block", false, 0, 0, 16384, SourceState::connected, true},
      {"data while choked", true, 0, 16384, 16384, SourceState::connected, false},
      {"short middle block", false, 1, 0, 1000, SourceState::to_remove, false},
      {"short last block", false, 2, 16384, 3616, SourceState::connected, true},
      {"index beyond the last piece", false, 3, 0, 16384, SourceState::connected, false},
  };
  int n = 2;
  for (const auto& c : cases) {
    platform::TcpSocket peer;
    const std::string address = "127.0.0." + std::to_string(n++);
    auto& s = connect(t, peer, address.c_str());
    s.peer_choking = c.choked;
    ask(t, s, c.index, c.begin, c.length);
    feed(t, s, peer, block_msg(c.index, c.begin, c.length, kPiece));
    EXPECT_EQ(s.state, c.state) << c.what;
    if (c.index < t.pieces.size()) {
      EXPECT_EQ(t.pieces[c.index]->blocks[c.begin / 16384], c.stored ? 1 : 0) << c.what;
    }
  }
  // The rest of piece 0 completes and verifies it: a have goes to every
  // connected source.
  platform::TcpSocket peer;
  auto& s = connect(t, peer, "127.0.0.20");
  s.peer_choking = false;
  ask(t, s, 0, 16384);
  feed(t, s, peer, block_msg(0, 16384, 16384, kPiece));
  EXPECT_TRUE(t.pieces[0]->verified);
  EXPECT_EQ(t.downloaded, kPiece);
  EXPECT_EQ(drain(peer), msg(4, be32s(0)));
}

TEST_F(EngineTest, ServingRequests) {
  auto& t = add(2 * kPiece, kPiece);
  std::int64_t left = 0;
  t.write_data(content.data(), kPiece, 0, left);
  ASSERT_TRUE(t.pieces[0]->Check());  // piece 0 verified, piece 1 not
  struct Case {
    const char* what;
    bool choked;
    std::uint32_t index, begin, length;
    SourceState state;
    bool answered;
  };
  const Case cases[] = {
      {"a block", false, 0, 16384, 16384, SourceState::connected, true},
      {"16385 bytes", false, 0, 0, 16385, SourceState::to_disconnect, false},
      {"unverified piece", false, 1, 0, 16384, SourceState::connected, false},
      {"from a choked source", true, 0, 0, 16384, SourceState::connected, false},
      {"index beyond the last piece", false, 2, 0, 16384, SourceState::to_disconnect, false},
  };
  int n = 2;
  for (const auto& c : cases) {
    platform::TcpSocket peer;
    const std::string address = "127.0.0." + std::to_string(n++);
    auto& s = connect(t, peer, address.c_str());
    s.am_choking = c.choked;
    s.unchoke_kind = UnchokeKind::optimistic;  // an optimistic slot: not held to the allowance
    feed(t, s, peer, msg(6, be32s(c.index) + be32s(c.begin) + be32s(c.length)));
    EXPECT_EQ(s.state, c.state) << c.what;
    if (c.state == SourceState::connected) engine.step_source(t, s);
    const std::string got = drain(peer, c.answered);
    if (c.answered)
      EXPECT_EQ(got, block_msg(c.index, c.begin, c.length, kPiece)) << c.what;
    else
      EXPECT_TRUE(got.empty()) << c.what;
  }
}

TEST_F(EngineTest, HaveBitfieldAndInterest) {
  auto& t = add(3 * kPiece, kPiece);
  platform::TcpSocket peer;
  auto& s = connect(t, peer);
  feed(t, s, peer, msg(4, be32s(1)));
  EXPECT_EQ(t.pieces[1]->availability, 1);
  EXPECT_TRUE(s.am_interested);
  EXPECT_EQ(drain(peer), msg(2));
  feed(t, s, peer, msg(4, be32s(1)));  // announced before
  EXPECT_EQ(t.pieces[1]->availability, 1);
  feed(t, s, peer, msg(4, be32s(7)) + msg(4, std::string("\0\0", 2)));  // out of range, short
  EXPECT_EQ(s.state, SourceState::connected);
  // Unchoke fills the pipeline: one request at the starting speed.
  feed(t, s, peer, msg(1));
  EXPECT_FALSE(s.peer_choking);
  EXPECT_EQ(s.requests_in_flight, 1);
  EXPECT_EQ(drain(peer), msg(6, be32s(1) + be32s(0) + be32s(16384)));
  // Choke drops the outstanding requests.
  feed(t, s, peer, msg(0));
  EXPECT_EQ(s.requests_in_flight, 0);
  EXPECT_TRUE(t.requests.empty());
}

TEST_F(EngineTest, ConnectFailuresBan) {
  for (int crowd : {0, 99}) {
    auto& t = add(3 * kPiece, kPiece, "http://127.0.0.1:1/announce", "f" + std::to_string(crowd));
    for (int i = 0; i < crowd; ++i) t.add_source(ip_of("10.1.0.1") + (static_cast<std::uint32_t>(i) << 24), 1, false, "x", "");
    const std::uint16_t closed = closed_port();
    ASSERT_TRUE(t.add_source(ip_of("127.0.0.1"), closed, false, "Test", ""));
    tbittorrentSource* s = t.sources.back().get();
    const std::uint32_t address = s->address;
    for (int attempt = 1; attempt <= 2; ++attempt) {
      engine.step_source(t, *s);
      ASSERT_EQ(s->state, SourceState::connecting);
      for (int i = 0; i < 200 && s->state == SourceState::connecting; ++i) {
        wait_readable(s->socket.fd(), 10);
        engine.step_source(t, *s);
      }
      if (crowd || attempt == 2) {
        EXPECT_EQ(s->state, SourceState::to_remove) << crowd;
        EXPECT_TRUE(t.is_banned(address));
        break;
      }
      EXPECT_EQ(s->state, SourceState::idle);
      EXPECT_EQ(s->failures, 1);
      engine.step_source(t, *s);  // no new attempt within a minute
      EXPECT_EQ(s->state, SourceState::idle);
      m_clock->advance(60000);
    }
  }
}

TEST_F(EngineTest, KeepAlivesAndRequestExpiry) {
  auto& t = add(3 * kPiece, kPiece);
  platform::TcpSocket peer;
  auto& s = connect(t, peer);
  const std::uint32_t start = static_cast<std::uint32_t>(core::ticks());
  engine.send_keepalives(t, start + 119999);
  EXPECT_TRUE(s.outbox.empty());
  engine.send_keepalives(t, start + 120000);
  ASSERT_EQ(s.outbox.size(), 1u);
  EXPECT_EQ(s.outbox[0]->payload, std::string(4, '\0'));
  s.outbox.clear();

  s.peer_choking = false;
  s.am_interested = true;
  s.bitfield = std::make_unique<TBittorrentBitField>(t.pieces.size());
  t.requests.push_back({1, 0, 16384, start, &s, 1});
  s.requests_in_flight = 1;
  std::uint32_t now = start;
  engine.request_cycle(t, now + 59999);
  EXPECT_EQ(t.requests[0].times_sent, 1);
  for (int sent = 2; sent <= 5; ++sent) {
    now += 60000;
    engine.request_cycle(t, now);
    ASSERT_EQ(t.requests.size(), 1u);
    EXPECT_EQ(t.requests[0].times_sent, sent);
  }
  now += 60000;
  engine.request_cycle(t, now);
  EXPECT_TRUE(t.requests.empty());
  EXPECT_EQ(s.requests_in_flight, 0);
}

TEST_F(EngineTest, PipelineAndSlots) {
  EXPECT_EQ(ttorrent::pipeline_depth(1023), 1);
  EXPECT_EQ(ttorrent::pipeline_depth(5119), 2);
  EXPECT_EQ(ttorrent::pipeline_depth(10239), 3);
  EXPECT_EQ(ttorrent::pipeline_depth(20479), 4);
  EXPECT_EQ(ttorrent::pipeline_depth(20480), 5);

  auto& t = add(12 * kPiece, kPiece);
  platform::TcpSocket peer;
  auto& s = connect(t, peer);
  s.bitfield = std::make_unique<TBittorrentBitField>(t.pieces.size());
  std::fill(s.bitfield->bits.begin(), s.bitfield->bits.end(), 1);
  s.peer_choking = false;
  s.am_interested = true;
  for (std::uint32_t speed : {20479u, 20480u}) {
    s.requests_in_flight = 0;
    t.requests.clear();
    s.download_speed = speed;
    engine.fill_pipeline(t, s, static_cast<std::uint32_t>(core::ticks()));
    EXPECT_EQ(s.requests_in_flight, speed == 20480 ? 5 : 4);
  }

  struct Slots {
    bool seeding;
    std::uint32_t upload;
    int optimistic, slots;
  };
  tBittorrentTransfer model;
  model.total_size = 100;
  for (const Slots& c : {Slots{true, 0, 0, 4}, Slots{true, 0, 1, 5}, Slots{false, 100000, 0, 10},
                         Slots{false, 99999, 0, 8}, Slots{false, 4999, 0, 3}, Slots{false, 69999, 0, 7}}) {
    model.downloaded = c.seeding ? 100 : 0;
    model.upload_speed = c.upload;
    EXPECT_EQ(ttorrent::slot_count(model, c.optimistic), c.slots) << c.upload;
  }
}

TEST_F(EngineTest, RarestFirstAndEndGame) {
  // 200 pieces of 16 KiB, far from the end game at first.
  auto& t = add(200 * 16384, 16384);
  t.total_size = 400LL * 1024 * 1024;  // keeps the end-game test off
  std::vector<tbittorrentSource*> peers;
  std::vector<platform::TcpSocket> far(3);
  for (int i = 0; i < 3; ++i) {
    auto& s = connect(t, far[static_cast<std::size_t>(i)], ("127.0.0." + std::to_string(2 + i)).c_str());
    s.bitfield = std::make_unique<TBittorrentBitField>(t.pieces.size());
    peers.push_back(&s);
  }
  // Source 0 has everything; sources 1 and 2 have the first 150 pieces, so
  // pieces 150-199 are the rarest.
  std::fill(peers[0]->bitfield->bits.begin(), peers[0]->bitfield->bits.end(), 1);
  for (int i = 1; i < 3; ++i) std::fill_n(peers[static_cast<std::size_t>(i)]->bitfield->bits.begin(), 150, 1);
  engine.recount_availability(t);
  int rare = 0;
  const auto now = static_cast<std::uint32_t>(core::ticks());
  for (int i = 0; i < 200; ++i) {
    t.requests.clear();
    for (auto& p : t.pieces) p->bytes_received = 0;
    ASSERT_TRUE(engine.request_next_block(t, *peers[0], now));
    rare += t.requests.back().piece_index >= 150;
  }
  // Half the calls pick among the rarest twenty (all rare), the others at
  // random (a quarter rare).
  EXPECT_GT(rare, 100);
  // A piece begun is finished first.
  t.requests.clear();
  t.pieces[10]->bytes_received = 16;
  t.pieces[10]->blocks.assign(1, 0);
  ASSERT_TRUE(engine.request_next_block(t, *peers[1], now));
  EXPECT_EQ(t.requests.back().piece_index, 10u);
  // Outside the end game a block asked of one source is not asked of another;
  // in the end game it is, once per source.
  t.requests.clear();
  for (auto& p : t.pieces) {
    p->verified = p->index != 5;
    p->bytes_received = 0;
  }
  ASSERT_TRUE(engine.request_next_block(t, *peers[1], now));
  EXPECT_FALSE(engine.request_next_block(t, *peers[2], now));
  t.total_size = t.downloaded + 16384;  // the end game
  EXPECT_TRUE(engine.request_next_block(t, *peers[2], now));
  EXPECT_FALSE(engine.request_next_block(t, *peers[2], now));
  EXPECT_EQ(t.requests.size(), 2u);
}

TEST_F(EngineTest, HashFailuresAndBadPieces) {
  auto& t = add(4 * kPiece, kPiece);
  platform::TcpSocket peer;
  auto& s = connect(t, peer);
  s.peer_choking = false;
  t.hash_failures = 7;
  auto bad_piece = [&](std::uint32_t index) {
    for (std::uint32_t b = 0; b < 2; ++b) {
      ask(t, s, index, b * 16384);
      feed(t, s, peer, msg(7, be32s(index) + be32s(b * 16384) + std::string(16384, 'B')));
    }
  };
  bad_piece(0);  // the eighth failure
  EXPECT_EQ(t.hash_failures, 8u);
  EXPECT_EQ(s.bad_pieces, 0);
  bad_piece(0);  // the ninth counts against the source
  EXPECT_EQ(t.hash_failures, 9u);
  EXPECT_EQ(s.bad_pieces, 1);
  bad_piece(1);
  bad_piece(1);
  EXPECT_EQ(s.bad_pieces, 3);
  EXPECT_EQ(s.state, SourceState::connected);
  const std::uint32_t address = s.address;
  bad_piece(2);  // the fourth bad piece bans it
  EXPECT_EQ(s.state, SourceState::to_remove);
  EXPECT_TRUE(t.is_banned(address));
  EXPECT_EQ(t.received, 0);
}

TEST_F(EngineTest, OnlyAskedBlocksAreWritten) {
  auto& t = add(2 * kPiece, kPiece);
  platform::TcpSocket honest_peer, hostile_peer;
  auto& honest = connect(t, honest_peer, "127.0.0.2");
  auto& hostile = connect(t, hostile_peer, "127.0.0.3");
  honest.peer_choking = hostile.peer_choking = false;
  ask(t, honest, 0, 0);
  struct Case {
    const char* what;
    std::uint32_t index, begin;
  };
  const Case cases[] = {
      {"a block asked of another source", 0, 0},
      {"a block asked of no one", 1, 16384},
      {"a piece beyond the last", 7, 0},
  };
  for (const auto& c : cases) {
    feed(t, hostile, hostile_peer, msg(7, be32s(c.index) + be32s(c.begin) + std::string(16384, 'G')));
    EXPECT_EQ(hostile.state, SourceState::connected) << c.what;
    if (c.index < t.pieces.size()) {
      EXPECT_EQ(t.pieces[c.index]->blocks[c.begin / 16384], 0) << c.what;
    }
  }
  // Dropped as waste: nothing written, nothing counted as downloaded, and
  // the honest source keeps its request (no cancel went to it).
  EXPECT_EQ(hostile.wasted, 3 * 16384);
  EXPECT_EQ(t.wasted, 3 * 16384);
  EXPECT_EQ(engine.total_wasted, 3u * 16384);
  EXPECT_EQ(hostile.downloaded, 0);
  EXPECT_EQ(engine.total_downloaded, 0u);
  EXPECT_EQ(t.received, 0);
  ASSERT_EQ(t.requests.size(), 1u);
  EXPECT_EQ(t.requests[0].source, &honest);
  EXPECT_EQ(honest.requests_in_flight, 1);
  EXPECT_TRUE(honest.outbox.empty());
  feed(t, honest, honest_peer, block_msg(0, 0, 16384, kPiece));
  EXPECT_EQ(t.pieces[0]->blocks[0], 1);
  EXPECT_EQ(t.received, 16384);
  EXPECT_EQ(honest.downloaded, 16384);
  // The same block again was not asked for any more: waste.
  feed(t, honest, honest_peer, block_msg(0, 0, 16384, kPiece));
  EXPECT_EQ(honest.wasted, 16384);
  EXPECT_EQ(t.received, 16384);
}

TEST_F(EngineTest, AFailedPieceIsHeldOnlyAgainstItsSoleSupplier) {
  auto& t = add(4 * kPiece, kPiece);
  platform::TcpSocket honest_peer, hostile_peer;
  auto& honest = connect(t, honest_peer, "127.0.0.2");
  auto& hostile = connect(t, hostile_peer, "127.0.0.3");
  honest.peer_choking = hostile.peer_choking = false;
  t.hash_failures = 9;  // every further failure counts against a source
  const std::string garbage(16384, 'B');
  // Garbage from the hostile source, the last block from the honest one:
  // the piece fails, and no one can be told apart.
  ask(t, hostile, 0, 0);
  feed(t, hostile, hostile_peer, msg(7, be32s(0) + be32s(0) + garbage));
  ask(t, honest, 0, 16384);
  feed(t, honest, honest_peer, block_msg(0, 16384, 16384, kPiece));
  EXPECT_EQ(t.hash_failures, 10u);
  EXPECT_EQ(honest.bad_pieces, 0);
  EXPECT_EQ(hostile.bad_pieces, 0);
  // A piece the hostile source supplied alone is held against it.
  for (std::uint32_t b = 0; b < 2; ++b) {
    ask(t, hostile, 1, b * 16384);
    feed(t, hostile, hostile_peer, msg(7, be32s(1) + be32s(b * 16384) + garbage));
  }
  EXPECT_EQ(hostile.bad_pieces, 1);
  // The failed piece starts afresh: the honest source alone verifies it.
  for (std::uint32_t b = 0; b < 2; ++b) {
    ask(t, honest, 0, b * 16384);
    feed(t, honest, honest_peer, block_msg(0, b * 16384, 16384, kPiece));
  }
  EXPECT_TRUE(t.pieces[0]->verified);
  EXPECT_EQ(honest.bad_pieces, 0);
  EXPECT_FALSE(t.is_banned(honest.address));
}

TEST_F(EngineTest, UselessPeers) {
  auto& t = add(3 * kPiece, kPiece);
  const auto start = static_cast<std::uint32_t>(core::ticks());
  auto make = [&](int i) -> tbittorrentSource& {
    EXPECT_TRUE(t.add_source(ip_of("10.2.0.1") + (static_cast<std::uint32_t>(i) << 24), 1000, false, "x", std::string(20, 'a')));
    auto& s = *t.sources.back();
    s.state = SourceState::connected;
    s.connected_tick = start;
    s.client_name = PeerIdToClientName(s.peer_id);
    return s;
  };
  for (int connected : {19, 20}) {
    t.sources.clear();
    t.banned_addresses.reset();
    auto& own = make(0);
    own.peer_id = engine.client_prefix + "abcdefghijkl";
    own.client_name = "KZ";  // shorter than 13 characters
    auto& slow = make(1);  // interested, little from it in five minutes
    slow.am_interested = true;
    slow.downloaded = 31999;
    auto& taker = make(2);  // took three times what it gave
    taker.am_interested = true;
    taker.downloaded = 40000;
    taker.uploaded = 120003;
    auto& seed = make(3);  // a seed: ten minutes to give 32000 bytes
    seed.am_interested = true;
    seed.progress = 100;
    seed.downloaded = 100;
    auto& idle = make(4);  // we want nothing of it and sent it something
    idle.uploaded = 1;
    for (int i = 5; i < connected; ++i) make(i);
    t.connected_count = connected;
    engine.drop_useless_peers(t, start + 300001);
    EXPECT_EQ(own.state, SourceState::to_remove);
    EXPECT_EQ(slow.state, connected >= 20 ? SourceState::to_remove : SourceState::connected);
    EXPECT_EQ(taker.state, connected >= 20 ? SourceState::to_remove : SourceState::connected);
    EXPECT_EQ(seed.state, SourceState::connected);
    EXPECT_EQ(idle.state, connected >= 20 ? SourceState::to_remove : SourceState::connected);
    if (connected >= 20) {
      seed.state = SourceState::connected;
      engine.drop_useless_peers(t, start + 600001);
      EXPECT_EQ(seed.state, SourceState::to_remove);
    }
  }
}

TEST_F(EngineTest, ChokeCycle) {
  auto& t = add(3 * kPiece, kPiece);
  fill(t);  // seeding: 4 regular slots and an optimistic one
  std::vector<platform::TcpSocket> far(8);
  std::vector<tbittorrentSource*> peers;
  for (int i = 0; i < 8; ++i) {
    auto& s = connect(t, far[static_cast<std::size_t>(i)], ("127.0.0." + std::to_string(2 + i)).c_str());
    s.peer_interested = true;
    s.upload_speed = static_cast<std::uint32_t>(1000 * (i + 1));
    peers.push_back(&s);
  }
  const auto now = static_cast<std::uint32_t>(core::ticks());
  engine.choke_cycle(t, now);
  int regular = 0, optimistic = 0;
  for (auto* s : peers) {
    if (s->am_choking) continue;
    (s->unchoke_kind == UnchokeKind::optimistic ? optimistic : regular)++;
  }
  EXPECT_EQ(regular, 4);
  EXPECT_EQ(optimistic, 1);
  EXPECT_EQ(t.unchoked.size(), 5u);
  for (int i = 4; i < 8; ++i)  // the fastest
    EXPECT_EQ(peers[static_cast<std::size_t>(i)]->unchoke_kind, UnchokeKind::regular) << i;
  // Regular slots end after 10 s, optimistic ones after 30 s.
  engine.choke_cycle(t, now + 10001);
  EXPECT_EQ(t.unchoked.size(), 5u);
}

TEST_F(EngineTest, PauseResumeAndRemove) {
  auto& t = add(3 * kPiece, kPiece);
  platform::TcpSocket peer;
  connect(t, peer);
  t.status_row->requests[1] = 1;  // pause
  engine.sync_transfer_row(t);
  EXPECT_EQ(t.state, TransferState::stopped);
  EXPECT_EQ(t.status_row->state, TransferState::stopped);
  EXPECT_EQ(t.sources[0]->state, SourceState::idle);
  EXPECT_EQ(t.connected_count, 0);
  t.status_row->requests[1] = 1;  // resume
  engine.sync_transfer_row(t);
  EXPECT_EQ(t.state, TransferState::downloading);

  const std::string resume = resume_path(t.info_hash);
  EXPECT_TRUE(fsys::exists(resume));
  EXPECT_TRUE(fsys::exists(sync + "__INCOMPLETE__data.bin"));
  t.status_row->requests[0] = 1;  // remove an unfinished transfer: data and resume file go
  engine.sync_transfer_row(t);
  engine.update_speeds();
  EXPECT_TRUE(engine.transfers.empty());
  ASSERT_EQ(engine.removed_rows.size(), 1u);
  EXPECT_EQ(engine.removed_rows[0]->state, TransferState::removed);
  EXPECT_FALSE(fsys::exists(resume));
  EXPECT_FALSE(fsys::exists(sync + "__INCOMPLETE__data.bin"));

  auto& done = add(3 * kPiece, kPiece, "http://127.0.0.1:1/announce", "done.bin");
  fill(done);
  done.complete();
  done.status_row->requests[3] = 1;  // start seeding
  engine.sync_transfer_row(done);
  EXPECT_TRUE(done.is_complete);
  const std::string resume2 = resume_path(done.info_hash);
  EXPECT_TRUE(fsys::exists(resume2));
  done.status_row->requests[0] = 1;  // remove a complete one: only the resume file goes
  engine.sync_transfer_row(done);
  engine.update_speeds();
  EXPECT_TRUE(engine.transfers.empty());
  EXPECT_FALSE(fsys::exists(resume2));
  EXPECT_EQ(read_file(sync + "done.bin"), content);
}

// The last block arrives, but the file cannot take its final name: the
// transfer stops with the reason in its row and never shows complete;
// started again once the way is clear, it completes.
TEST_F(EngineTest, AFinishedDownloadWhoseFileCannotTakeItsNameStopsWithTheReason) {
  struct Clear {
    ~Clear() { platform::clear_file_faults(); }
  } clear;
  auto& t = add(2 * kPiece, kPiece);
  std::int64_t left = 0;
  ASSERT_EQ(t.write_data(content.data(), 2 * kPiece - 16384, 0, left), 0);
  ASSERT_TRUE(t.pieces[0]->Check());
  t.pieces[1]->blocks[0] = 1;
  t.pieces[1]->bytes_received = 16384;
  platform::TcpSocket peer;
  auto& s = connect(t, peer);
  s.peer_choking = false;
  ask(t, s, 1, 16384);
  platform::clear_file_faults();
  platform::set_file_fault(platform::FileCall::Rename, 1, EACCES);
  feed(t, s, peer, block_msg(1, 16384, 16384, kPiece));
  EXPECT_TRUE(t.pieces[1]->verified);
  EXPECT_TRUE(t.is_finished());
  EXPECT_EQ(t.state, TransferState::stopped);
  EXPECT_EQ(t.status_row->state, TransferState::stopped);
  EXPECT_EQ(t.error_code, TransferError::rename_failed);
  EXPECT_NE(t.status_row->error_text.find("Permission denied"), std::string::npos) << t.status_row->error_text;
  EXPECT_TRUE(fsys::exists(sync + "__INCOMPLETE__data.bin"));
  EXPECT_FALSE(fsys::exists(sync + "data.bin"));

  platform::clear_file_faults();
  t.status_row->requests[1] = 1;  // the user starts it again
  engine.sync_transfer_row(t);
  EXPECT_EQ(t.state, TransferState::complete);
  EXPECT_EQ(t.status_row->state, TransferState::complete);
  EXPECT_TRUE(t.status_row->error_text.empty());
  EXPECT_EQ(read_file(sync + "data.bin"), content);
}

// 55 peers that handshake and then stay silent fill the incoming slots; a
// peer that keeps sending keep-alives stays, the silent ones go once four
// minutes pass without a byte from them, and the honest peer that was
// turned away gets in.
TEST_F(EngineTest, SilentPeersAreDisconnectedAndFreeTheirSlots) {
  auto& t = add(3 * kPiece, kPiece);
  const auto handshake = std::string("\x13" "BitTorrent protocol") + std::string(8, '\0') + t.info_hash;
  std::vector<platform::TcpSocket> silent(55);
  for (int i = 0; i < 55; ++i) connect(t, silent[static_cast<std::size_t>(i)], ("127.0.1." + std::to_string(i + 1)).c_str());
  platform::TcpSocket talker;
  auto& chatty = connect(t, talker, "127.0.2.1");
  ASSERT_EQ(t.connected_count, 56);

  auto honest_dials = [&] {
    auto [mine, theirs] = socket_pair();
    auto entry = std::make_unique<HandedOverSocket>();
    entry->socket = std::move(mine);
    entry->handshake = handshake + std::string(20, 'h');
    entry->address_text = "127.0.3.1";
    entry->port = 7000;
    hand_over_socket(std::move(entry));
    engine.take_new_work();
    engine.accept_incoming();
    return t.has_source(ip_of("127.0.3.1"));
  };
  EXPECT_FALSE(honest_dials());  // every slot is taken

  auto step_all = [&] {
    for (std::size_t i = 0; i < t.sources.size(); ++i) engine.step_source(t, *t.sources[i]);
  };
  struct Step {
    std::uint64_t advance;  // ms, from the step before
    bool keep_alive;        // the talker sends one first
    SourceState silent_state, talker_state;
  };
  const Step steps[] = {
      {119000, true, SourceState::connected, SourceState::connected},
      {120999, false, SourceState::connected, SourceState::connected},  // 239999 ms of silence
      {1, false, SourceState::idle, SourceState::connected},             // 240000: disconnected
      {118999, false, SourceState::idle, SourceState::connected},        // the talker's keep-alive was 239999 ms ago
      {1, false, SourceState::idle, SourceState::idle},
  };
  int n = 0;
  for (const auto& st : steps) {
    m_clock->advance(st.advance);
    if (st.keep_alive) send_all(talker, std::string(4, '\0'));
    if (st.keep_alive) wait_readable(chatty.socket.fd(), 500);
    step_all();
    step_all();  // to_disconnect is carried out at the next step
    if (n <= 2) {
      EXPECT_EQ(t.sources[0]->state, st.silent_state) << n;  // later the engine may dial them back
    }
    EXPECT_EQ(chatty.state, st.talker_state) << n;
    if (n == 2) {
      EXPECT_EQ(t.connected_count, 1) << n;
      EXPECT_TRUE(honest_dials());
    }
    ++n;
  }
}

// Files a (20000 bytes) and b (45536 bytes) under two 32768-byte pieces:
// block 0 lies wholly in a, block 1 runs from a into b.
class EngineFileFaultTest : public EngineTest {
 protected:
  tBittorrentTransfer& add_two_files() {
    content = pattern(2 * kPiece, 5);
    TTorrentParser p;
    EXPECT_TRUE(p.Load(make_torrent("two", {{{"a"}, 20000}, {{"b"}, 2 * kPiece - 20000}}, content, kPiece)));
    auto t = std::make_unique<tBittorrentTransfer>();
    fsys::create_directories(sync + "two");
    t->load_from_metadata(sync + "two", p);
    t->state = TransferState::downloading;
    t->make_status_row();
    tBittorrentTransfer& ref = *t;
    engine.add_transfer(std::move(t));
    return ref;
  }
  std::string file_b() { return read_file(sync + "two/__INCOMPLETE__b"); }
  ~EngineFileFaultTest() override { platform::clear_file_faults(); }
};

TEST_F(EngineFileFaultTest, AFailedWriteStopsTheTransferAndNeverReachesTheNextFile) {
  struct Case {
    const char* what;
    std::uint32_t begin;  // block 0 inside a, block 1 from a into b
    int error;            // a fault of the whole write, or 0 for a short one
    std::size_t kept;     // bytes of the write that reach the file before the disk fills
  };
  const Case cases[] = {
      {"inside a, full at its first byte", 0, 0, 0},
      {"inside a, full in its middle", 0, 0, 8192},
      {"inside a, full at its last byte", 0, 0, 16383},
      {"inside a, opened read-only", 0, EBADF, 0},
      {"from a into b, full at a's first byte", 16384, 0, 0},
      {"from a into b, full at a's last byte", 16384, 0, 20000 - 16384 - 1},
      {"from a into b, an I/O error in a", 16384, EIO, 0},
  };
  for (const auto& c : cases) {
    auto& t = add_two_files();
    const std::string b_before = file_b();
    platform::TcpSocket peer;
    auto& s = connect(t, peer);
    s.peer_choking = false;
    ask(t, s, 0, c.begin);
    if (c.error) platform::set_file_fault(platform::FileCall::Write, 1, c.error);
    else platform::set_short_write(1, c.kept);
    feed(t, s, peer, block_msg(0, c.begin, 16384, kPiece));
    platform::clear_file_faults();
    EXPECT_EQ(file_b(), b_before) << c.what;
    EXPECT_EQ(t.pieces[0]->blocks[c.begin / 16384], 0) << c.what;
    EXPECT_EQ(t.pieces[0]->bytes_received, 0) << c.what;
    EXPECT_EQ(t.received, 0) << c.what;
    EXPECT_EQ(t.state, TransferState::stopped) << c.what;
    EXPECT_EQ(t.status_row->state, TransferState::stopped) << c.what;
    EXPECT_EQ(t.error_code, TransferError::data_io) << c.what;
    EXPECT_NE(s.state, SourceState::connected) << c.what;
    // Starting it again tries anew.
    t.status_row->requests[1] = 1;
    engine.sync_transfer_row(t);
    EXPECT_EQ(t.state, TransferState::downloading) << c.what;
    EXPECT_EQ(t.error_code, TransferError::none) << c.what;
    t.status_row->requests[0] = 1;  // removed, so the next case builds it afresh
    engine.sync_transfer_row(t);
    engine.update_speeds();
  }
}

TEST_F(EngineFileFaultTest, AFailedReadWhileServingSendsNothing) {
  auto& t = add_two_files();
  fill(t);
  for (int failing_read : {1, 2}) {  // a's part of the block, then b's
    platform::TcpSocket peer;
    const std::string address = "127.0.0." + std::to_string(10 + failing_read);
    auto& s = connect(t, peer, address.c_str());
    s.am_choking = false;
    s.unchoke_kind = UnchokeKind::optimistic;
    platform::set_file_fault(platform::FileCall::Read, failing_read, EIO);
    feed(t, s, peer, msg(6, be32s(0) + be32s(16384) + be32s(16384)));
    platform::clear_file_faults();
    if (s.state == SourceState::connected) engine.step_source(t, s);
    EXPECT_EQ(drain(peer, false), "") << failing_read;  // no block, neither a's bytes nor b's
  }
  // Without a fault the same request is answered.
  platform::TcpSocket peer;
  auto& s = connect(t, peer, "127.0.0.30");
  s.am_choking = false;
  s.unchoke_kind = UnchokeKind::optimistic;
  feed(t, s, peer, msg(6, be32s(0) + be32s(16384) + be32s(16384)));
  engine.step_source(t, s);
  EXPECT_EQ(drain(peer), block_msg(0, 16384, 16384, kPiece));
}

}  // namespace
}  // namespace nelvo::bt::test
