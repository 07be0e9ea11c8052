// The extension protocol through scripted peers on loopback: our handshake,
// metadata fetched for a transfer known by its info hash alone, ut_pex
// sources, and the peer bytes that must change nothing; magnet links.
#include <gtest/gtest.h>

#include "bt/extensions.h"
#include "engine_fixture.h"
#include "platform/locked_file.h"

namespace nelvo::bt::test {
namespace {

std::string ext(std::uint8_t id, const std::string& body) { return msg(20, std::string(1, static_cast<char>(id)) + body); }

std::string six(const char* dotted, std::uint16_t port) {
  const std::uint32_t a = ip_of(dotted);
  return std::string(reinterpret_cast<const char*>(&a), 4) + static_cast<char>(port >> 8) + static_cast<char>(port & 0xFF);
}

class ExtensionTest : public EngineTest {
 protected:
  // A source whose handshake set the extension bit; what the engine sent on
  // connecting is returned.
  std::string connect_ext(tBittorrentTransfer& t, platform::TcpSocket& peer, const char* address = "127.0.0.2") {
    auto [mine, theirs] = socket_pair();
    EXPECT_TRUE(t.add_source(ip_of(address), 6881, false, "Test", std::string(20, 'P')));
    auto& s = *t.sources.back();
    s.socket = std::move(mine);
    s.supports_extensions = true;
    engine.establish(t, s);
    peer = std::move(theirs);
    return drain(peer);
  }

  // A transfer known only by the info hash of a torrent whose info
  // dictionary takes three metadata pieces.
  tBittorrentTransfer& magnet_transfer() {
    content = pattern(1700 * 1024, 5);
    const std::string torrent = make_torrent("fetched.bin", {{{}, content.size()}}, content, 1024);
    const auto at = torrent.find("4:info");
    info = torrent.substr(at + 6, torrent.size() - at - 7);
    EXPECT_GT(info.size(), 2u * kMetadataPiece);
    EXPECT_LT(info.size(), 3u * kMetadataPiece);
    auto t = std::make_unique<tBittorrentTransfer>();
    t->state = TransferState::fetching_metadata;
    t->info_hash = crypto::TSha1::hash(info);
    t->make_status_row();
    auto& ref = *t;
    engine.add_transfer(std::move(t));
    return ref;
  }

  std::string data_piece(std::uint32_t n, std::size_t length) {
    return ext(2, "d8:msg_typei1e5:piecei" + std::to_string(n) + "e10:total_sizei" + std::to_string(info.size()) +
                      "ee" + (n * kMetadataPiece < info.size() ? info.substr(n * kMetadataPiece, length) : std::string(length, 'x')));
  }
  std::string request(std::uint8_t id, std::uint32_t n) {
    return ext(id, "d8:msg_typei0e5:piecei" + std::to_string(n) + "ee");
  }
  std::string meta_path(const tBittorrentTransfer& t) {
    return data + "Data/TempDl/META_" + core::tutil::bytes_to_hex(t.info_hash) + ".dat";
  }

  std::string info;
};

TEST_F(ExtensionTest, SendsItsHandshakeToExtensionPeersOnly) {
  auto& t = add(64 * 1024, 16384);
  platform::TcpSocket peer;
  const std::string sent = connect_ext(t, peer);
  const std::string addr = std::string("\x7f\x00\x00\x02", 4);
  EXPECT_NE(sent.find(ext(0, "d1:ei0e1:md6:ut_pexi1e11:ut_metadatai2ee1:pi6881e1:v15:KZAR 0.0.1.30546:yourip4:" +
                                 addr + "e")),
            std::string::npos);
  platform::TcpSocket plain;
  auto& s = connect(t, plain, "127.0.0.3");
  EXPECT_FALSE(s.supports_extensions);
  // An extension message from a peer that never announced the protocol closes it.
  feed(t, s, plain, ext(1, "d5:added6:" + six("127.0.0.9", 9) + "e"));
  EXPECT_EQ(s.state, SourceState::to_disconnect);  // disconnected
  EXPECT_FALSE(t.has_source(ip_of("127.0.0.9")));
}

TEST_F(ExtensionTest, FetchesMetadataPieceByPieceAndBuildsTheTransfer) {
  auto& t = magnet_transfer();
  platform::TcpSocket peer;
  connect_ext(t, peer);
  auto& s = *t.sources.back();
  const TransferStatusRow* row_before = t.status_row.get();
  const SourceStatusRow* source_row_before = s.status_row.get();
  const std::string size = std::to_string(info.size());
  feed(t, s, peer, ext(0, "d1:md11:ut_metadatai12e6:ut_pexi1ee13:metadata_sizei" + size + "e1:pi7001ee"));
  EXPECT_EQ(s.ut_metadata_id, 12);
  EXPECT_EQ(t.metadata_size, static_cast<std::int32_t>(info.size()));
  EXPECT_EQ(drain(peer), request(12, 0));
  // A piece beyond the end, a short one and an over-long one are dropped.
  feed(t, s, peer, data_piece(3, 100));
  feed(t, s, peer, data_piece(0, kMetadataPiece - 1));
  feed(t, s, peer, data_piece(2, info.size() - 2 * kMetadataPiece - 1));
  EXPECT_EQ(fsys::file_size(meta_path(t)), 0u);
  EXPECT_EQ(drain(peer, false), "");
  feed(t, s, peer, data_piece(0, kMetadataPiece));
  EXPECT_EQ(drain(peer), request(12, 1));
  feed(t, s, peer, data_piece(1, kMetadataPiece));
  EXPECT_EQ(drain(peer), request(12, 2));
  feed(t, s, peer, data_piece(2, info.size() - 2 * kMetadataPiece));
  // Checked against the info hash and built.
  EXPECT_EQ(t.state, TransferState::downloading);
  EXPECT_EQ(t.pieces.size(), 1700u);
  EXPECT_EQ(t.total_size, static_cast<std::int64_t>(content.size()));
  EXPECT_FALSE(fsys::exists(meta_path(t)));
  ASSERT_NE(t.status_row, nullptr);
  EXPECT_EQ(t.status_row->total_size, static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(t.status_row->display_name, "fetched.bin");
  EXPECT_EQ(t.status_row.get(), row_before);  // rebuilt in place
  EXPECT_EQ(s.status_row.get(), source_row_before);
  ASSERT_NE(s.status_row->bitfield, nullptr);
  EXPECT_EQ(s.status_row->bitfield->bits.size(), 1700u);
  EXPECT_EQ(s.state, SourceState::connected);  // the connection stays
}

// A peer that dialled in serves the metadata: its connection stays, the bit
// field it sent before the piece count was known is applied, and the data
// is asked of it at once. It is never dialled at the port it dialled from;
// the port its extension handshake names takes its place.
TEST_F(ExtensionTest, APeerThatDialledInServesTheMetadataAndThenTheData) {
  auto& t = magnet_transfer();
  auto [mine, peer] = socket_pair();
  auto entry = std::make_unique<HandedOverSocket>();
  entry->socket = std::move(mine);
  entry->handshake = std::string("\x13" "BitTorrent protocol") + std::string("\0\0\0\0\0\x10\0\0", 8) + t.info_hash +
                     "-aria2-abcdefghijklm";
  entry->address_text = "127.0.0.3";
  entry->port = 50123;  // the port it dialled from
  hand_over_socket(std::move(entry));
  engine.take_new_work();
  engine.accept_incoming();
  ASSERT_EQ(t.sources.size(), 1u);
  auto& s = *t.sources[0];
  engine.step_source(t, s);
  ASSERT_EQ(s.state, SourceState::connected);
  EXPECT_EQ(drain(peer).find(msg(5, "")), std::string::npos);  // no bit field without the metadata
  // As aria2 sends them: its bit field (every piece), its extension
  // handshake and an unchoke, then the metadata when asked.
  feed(t, s, peer,
       msg(5, std::string(1700 / 8, '\xff') + std::string(1, '\xf0')) +
           ext(0, "d1:md11:ut_metadatai3ee13:metadata_sizei" + std::to_string(info.size()) + "e1:pi7001ee") + msg(1));
  EXPECT_EQ(s.port, 7001);
  for (std::uint32_t n = 0; n < 3; ++n)
    feed(t, s, peer, data_piece(n, std::min<std::size_t>(kMetadataPiece, info.size() - n * kMetadataPiece)));
  ASSERT_EQ(t.state, TransferState::downloading);
  EXPECT_EQ(s.state, SourceState::connected);
  EXPECT_EQ(t.connected_count, 1);
  ASSERT_NE(s.bitfield, nullptr);
  EXPECT_EQ(s.bitfield->bits.size(), 1700u);
  EXPECT_EQ(s.progress, 100);
  EXPECT_EQ(t.seed_count, 1);
  EXPECT_TRUE(s.am_interested);
  engine.request_cycle(t, static_cast<std::uint32_t>(core::ticks()));
  engine.step_source(t, s);  // sends what the cycle queued
  const std::string asked = drain(peer);
  EXPECT_NE(asked.find(msg(2)), std::string::npos);                            // interested
  EXPECT_NE(asked.find(std::string("\0\0\0\x0d\x06", 5)), std::string::npos);  // and a request
  // Should the link drop, the redial goes to the port it named.
  engine.disconnect_source(t, s, true);
  EXPECT_EQ(s.state, SourceState::idle);
  EXPECT_EQ(s.port, 7001);
  EXPECT_FALSE(t.is_banned(ip_of("127.0.0.3")));
}

// Held bits are checked against the piece count the metadata gives: a bit
// field of another length ends the connection, haves inside the count are
// kept, those beyond it dropped. A peer that dialled in and named no port is
// never dialled, and leaving bans nobody.
TEST_F(ExtensionTest, HeldBitsAreCheckedAgainstThePieceCount) {
  struct Case {
    const char* what;
    std::string before;  // sent while the piece count is unknown
    bool incoming;
    SourceState after;
    std::vector<std::uint32_t> has;
  };
  const Case cases[] = {
      {"short bit field", msg(5, std::string(1700 / 8, '\xff')), false, SourceState::to_disconnect, {}},
      {"long bit field", msg(5, std::string(1700 / 8 + 2, '\xff')), false, SourceState::to_disconnect, {}},
      {"haves", msg(4, be32s(3)) + msg(4, be32s(1699)) + msg(4, be32s(1700)) + msg(4, be32s(90000)), false,
       SourceState::connected, {3, 1699}},
      {"bit field and a have", msg(5, std::string(1, '\x80') + std::string(1700 / 8, '\0')) + msg(4, be32s(9)), true,
       SourceState::connected, {0, 9}},
      {"incoming, short bit field", msg(5, std::string(3, '\xff')), true, SourceState::to_disconnect, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    engine.transfers.clear();
    auto& t = magnet_transfer();
    const std::string meta = ext(0, "d1:md11:ut_metadatai3ee13:metadata_sizei" + std::to_string(info.size()) + "ee");
    platform::TcpSocket peer;
    tbittorrentSource* src = nullptr;
    if (c.incoming) {
      auto [mine, theirs] = socket_pair();
      auto entry = std::make_unique<HandedOverSocket>();
      entry->socket = std::move(mine);
      entry->handshake = std::string("\x13" "BitTorrent protocol") + std::string("\0\0\0\0\0\x10\0\0", 8) +
                         t.info_hash + "-aria2-abcdefghijklm";
      entry->address_text = "127.0.0.3";
      entry->port = 50124;
      hand_over_socket(std::move(entry));
      engine.take_new_work();
      engine.accept_incoming();
      ASSERT_EQ(t.sources.size(), 1u);
      src = t.sources[0].get();
      engine.step_source(t, *src);
      peer = std::move(theirs);
      drain(peer);
    } else {
      connect_ext(t, peer);
      src = t.sources.back().get();
    }
    auto& s = *src;
    ASSERT_EQ(s.state, SourceState::connected);
    feed(t, s, peer, c.before + meta);
    for (std::uint32_t n = 0; n < 3; ++n)
      feed(t, s, peer, data_piece(n, std::min<std::size_t>(kMetadataPiece, info.size() - n * kMetadataPiece)));
    ASSERT_EQ(t.state, TransferState::downloading);
    EXPECT_EQ(s.state, c.after);
    if (c.after == SourceState::connected) {
      ASSERT_NE(s.bitfield, nullptr);
      std::vector<std::uint32_t> has;
      for (std::uint32_t i = 0; i < s.bitfield->bits.size(); ++i)
        if (s.bitfield->bits[i]) has.push_back(i);
      EXPECT_EQ(has, c.has);
      EXPECT_TRUE(s.am_interested);
      for (auto i : c.has) EXPECT_EQ(t.pieces[i]->availability, 1) << i;
      continue;
    }
    EXPECT_EQ(s.bitfield, nullptr);
    engine.run_peers(t);  // the connection closes
    engine.run_peers(t);  // and a source with nowhere to dial goes
    if (c.incoming) {
      // No port named: gone, and nobody banned.
      EXPECT_TRUE(t.sources.empty());
    } else {
      ASSERT_EQ(t.sources.size(), 1u);
      EXPECT_EQ(s.state, SourceState::idle);  // dialled again later, afresh
    }
    EXPECT_FALSE(t.is_banned(ip_of(c.incoming ? "127.0.0.3" : "127.0.0.2")));
  }
}

TEST_F(ExtensionTest, MetadataThatFailsTheCheckStartsOver) {
  auto& t = magnet_transfer();
  platform::TcpSocket peer;
  connect_ext(t, peer);
  auto& s = *t.sources.back();
  info[100] ^= 1;  // the peer serves altered metadata
  feed(t, s, peer, ext(0, "d1:md11:ut_metadatai3ee13:metadata_sizei" + std::to_string(info.size()) + "ee"));
  for (std::uint32_t n = 0; n < 3; ++n)
    feed(t, s, peer, data_piece(n, std::min<std::size_t>(kMetadataPiece, info.size() - n * kMetadataPiece)));
  EXPECT_EQ(t.state, TransferState::fetching_metadata);
  EXPECT_TRUE(t.pieces.empty());
  EXPECT_EQ(t.metadata_size, 0);
  EXPECT_EQ(fsys::file_size(meta_path(t)), 0u);
}

// The metadata file goes through the file layer: a read the disk fails is
// an error that stops the transfer, not empty metadata that would throw the
// fetched bytes away. Started again, the transfer fetches its metadata anew
// and is built.
TEST_F(ExtensionTest, AMetadataReadTheDiskFailsStopsTheTransferUntilItIsStartedAgain) {
  struct Clear {
    ~Clear() { platform::clear_file_faults(); }
  } clear;
  auto& t = magnet_transfer();
  platform::TcpSocket peer;
  connect_ext(t, peer);
  auto& s = *t.sources.back();
  const std::string handshake = ext(0, "d1:md11:ut_metadatai3ee13:metadata_sizei" + std::to_string(info.size()) + "ee");
  feed(t, s, peer, handshake);
  for (std::uint32_t n = 0; n < 2; ++n) feed(t, s, peer, data_piece(n, kMetadataPiece));
  platform::clear_file_faults();
  platform::set_file_fault(platform::FileCall::Read, 1, EIO);
  feed(t, s, peer, data_piece(2, info.size() - 2 * kMetadataPiece));
  EXPECT_EQ(platform::file_calls(platform::FileCall::Read), 1);
  EXPECT_EQ(t.state, TransferState::stopped);
  EXPECT_EQ(t.error_code, TransferError::data_io);
  EXPECT_EQ(t.data_errno, EIO);
  EXPECT_TRUE(t.pieces.empty());
  EXPECT_EQ(read_file(meta_path(t)), info);  // kept whole
  EXPECT_EQ(t.status_row->state, TransferState::stopped);
  EXPECT_NE(t.error_text.find("Cannot read the metadata"), std::string::npos) << t.error_text;
  EXPECT_TRUE(fsys::exists(resume_path(t.info_hash)));  // it outlives a restart
  EXPECT_FALSE(fsys::exists(sync + "fetched.bin"));
  EXPECT_FALSE(fsys::exists(sync + "__INCOMPLETE__fetched.bin"));

  // The user starts it again: the fetch begins anew, from a peer's handshake.
  t.status_row->requests[1] = 1;
  engine.sync_transfer_row(t);
  EXPECT_EQ(t.state, TransferState::fetching_metadata);
  EXPECT_EQ(t.error_code, TransferError::none);
  EXPECT_EQ(t.metadata_size, 0);
  EXPECT_EQ(fsys::file_size(meta_path(t)), 0u);
  platform::TcpSocket again;
  connect_ext(t, again, "127.0.0.3");
  auto& s2 = *t.sources.back();
  feed(t, s2, again, handshake);
  EXPECT_EQ(drain(again), request(3, 0));
  for (std::uint32_t n = 0; n < 3; ++n)
    feed(t, s2, again, data_piece(n, std::min<std::size_t>(kMetadataPiece, info.size() - n * kMetadataPiece)));
  EXPECT_EQ(t.state, TransferState::downloading);
  EXPECT_EQ(t.pieces.size(), 1700u);
  EXPECT_FALSE(fsys::exists(meta_path(t)));
}

// A magnet link stopped because its metadata could not be read is not lost
// when the program ends: at the next start the scan brings it back fetching
// its metadata, with its trackers, and the metadata then builds it.
TEST_F(ExtensionTest, AMagnetStoppedByAMetadataReadErrorComesBackAfterARestart) {
  struct Clear {
    ~Clear() { platform::clear_file_faults(); }
  } clear;
  auto& t = magnet_transfer();
  t.location = sync + "fetched.bin";  // as add_magnet_link names it
  t.add_tracker("http://127.0.0.1:1/announce");
  platform::TcpSocket peer;
  connect_ext(t, peer);
  auto& s = *t.sources.back();
  const std::string handshake = ext(0, "d1:md11:ut_metadatai3ee13:metadata_sizei" + std::to_string(info.size()) + "ee");
  feed(t, s, peer, handshake);
  for (std::uint32_t n = 0; n < 2; ++n) feed(t, s, peer, data_piece(n, kMetadataPiece));
  platform::clear_file_faults();
  platform::set_file_fault(platform::FileCall::Read, 1, EIO);
  feed(t, s, peer, data_piece(2, info.size() - 2 * kMetadataPiece));
  platform::clear_file_faults();
  ASSERT_EQ(t.state, TransferState::stopped);
  const ByteString hash = t.info_hash;

  // The program ends and starts again.
  engine.stop();
  engine.start();
  ttorrent::set_engine_starter([](tBittorrentTransfer*) {});
  EXPECT_EQ(ttorrent::scan_resume_files(), 1);
  auto handed = take_new_transfers();
  ASSERT_EQ(handed.size(), 1u);
  auto& back = *handed[0];
  EXPECT_EQ(back.info_hash, hash);
  EXPECT_EQ(back.state, TransferState::fetching_metadata);
  EXPECT_EQ(back.error_code, TransferError::none) << back.error_text;
  EXPECT_EQ(back.location, sync + "fetched.bin");
  ASSERT_EQ(back.trackers.size(), 1u);
  EXPECT_EQ(back.trackers[0]->url, "http://127.0.0.1:1/announce");
  ASSERT_NE(back.status_row, nullptr);
  engine.add_transfer(std::move(handed[0]));

  platform::TcpSocket again;
  connect_ext(back, again, "127.0.0.3");
  auto& s2 = *back.sources.back();
  feed(back, s2, again, handshake);
  EXPECT_EQ(drain(again), request(3, 0));
  for (std::uint32_t n = 0; n < 3; ++n)
    feed(back, s2, again, data_piece(n, std::min<std::size_t>(kMetadataPiece, info.size() - n * kMetadataPiece)));
  EXPECT_EQ(back.state, TransferState::downloading);
  EXPECT_EQ(back.pieces.size(), 1700u);
  EXPECT_TRUE(fsys::exists(sync + "__INCOMPLETE__fetched.bin"));
}

// A magnet link the user stops is kept stopped across a restart; started
// again, it is kept fetching its metadata.
TEST_F(ExtensionTest, AStoppedMagnetKeepsWhatTheUserLastChose) {
  auto& t = magnet_transfer();
  t.location = sync + "fetched.bin";
  const ByteString hash = t.info_hash;
  auto back_after_restart = [&] {
    tBittorrentTransfer r;
    r.info_hash = hash;
    r.load_resume();
    EXPECT_EQ(r.error_code, TransferError::none) << r.error_text;
    return r.state;
  };
  t.status_row->requests[1] = 1;  // stop
  engine.sync_transfer_row(t);
  ASSERT_EQ(t.state, TransferState::stopped);
  EXPECT_EQ(back_after_restart(), TransferState::stopped);
  t.status_row->requests[1] = 1;  // start
  engine.sync_transfer_row(t);
  ASSERT_EQ(t.state, TransferState::fetching_metadata);
  EXPECT_EQ(back_after_restart(), TransferState::fetching_metadata);
}

TEST_F(ExtensionTest, HostileSizesChangeNothingOnDisk) {
  auto& t = magnet_transfer();
  platform::TcpSocket peer;
  connect_ext(t, peer);
  auto& s = *t.sources.back();
  for (const char* size : {"1073741824", "0", "16777217", "-5", "99999999999999"}) {
    feed(t, s, peer, ext(0, std::string("d1:md11:ut_metadatai2ee13:metadata_sizei") + size + "ee"));
    EXPECT_EQ(t.metadata_size, 0) << size;
  }
  EXPECT_FALSE(fsys::exists(data + "Data/TempDl"));
  EXPECT_EQ(drain(peer, false), "");
  // Pieces without a known size are dropped too.
  feed(t, s, peer, data_piece(0, kMetadataPiece));
  EXPECT_FALSE(fsys::exists(meta_path(t)));
  EXPECT_EQ(s.state, SourceState::connected);
}

TEST_F(ExtensionTest, PexAddsSourcesAsPex) {
  auto& t = add(64 * 1024, 16384);
  platform::TcpSocket peer;
  connect_ext(t, peer);
  auto& s = *t.sources.back();
  std::string added;
  for (int i = 0; i < 60; ++i) added += six(("127.0.1." + std::to_string(i + 1)).c_str(), static_cast<std::uint16_t>(7000 + i));
  feed(t, s, peer, ext(1, "d5:added" + std::to_string(added.size()) + ":" + added + "7:added.f0:e"));
  ASSERT_EQ(t.sources.size(), 51u);  // the peer itself and the first 50
  EXPECT_EQ(t.sources[1]->found_by, "PEX");
  EXPECT_EQ(t.sources[1]->address, ip_of("127.0.1.1"));
  EXPECT_EQ(t.sources[1]->port, 7000);
  // Another first key, a cut string, or too little to hold a peer: ignored.
  for (const std::string& body : {"d7:dropped6:" + six("127.0.2.1", 1) + "e", "d5:added60:" + six("127.0.2.2", 1) + "e",
                                  std::string("d5:added5:abcdee")})
    feed(t, s, peer, ext(1, body));
  EXPECT_EQ(t.sources.size(), 51u);
}

TEST_F(ExtensionTest, APrivateTorrentOffersAndTakesNoPexAndNoDht) {
  auto& t = add(64 * 1024, 16384);
  t.is_private = 1;
  EXPECT_EQ(engine.handshake_bytes(t).substr(20, 8), std::string("\0\0\0\0\0\x10\0\0", 8));
  platform::TcpSocket peer;
  const std::string sent = connect_ext(t, peer);
  const std::string addr = std::string("\x7f\x00\x00\x02", 4);
  EXPECT_NE(sent.find(ext(0, "d1:ei0e1:md11:ut_metadatai2ee1:pi6881e1:v15:KZAR 0.0.1.30546:yourip4:" + addr + "e")),
            std::string::npos);
  auto& s = *t.sources.back();
  feed(t, s, peer, ext(1, "d5:added6:" + six("127.0.0.9", 9) + "e"));
  EXPECT_EQ(s.state, SourceState::connected);
  EXPECT_EQ(t.sources.size(), 1u);
  EXPECT_FALSE(t.has_source(ip_of("127.0.0.9")));
}

TEST(ExtensionScanTest, Handshakes) {
  struct Case {
    std::string text;
    std::uint16_t port;
    int id;
    std::int32_t size;
  } cases[] = {
      {"d1:md11:ut_metadatai12ee1:pi6881e13:metadata_sizei31235ee", 6881, 12, 31235},
      {"d1:md6:ut_pexi1ee1:pi1234567ee", 0, 0, 0},                        // port of 7 digits
      {"d1:md11:ut_metadatai256eee", 0, 0, 0},                            // id above 255
      {"d1:md11:ut_metadatai3ee13:metadata_sizei16777216ee", 0, 3, 16777216},
      {"d13:metadata_sizei16777217ee", 0, 0, 0},
      {"d1:pi0e13:metadata_sizei12x4ee", 0, 0, 0},
      {"d1:pi65536ee", 0, 0, 0},
      {"13:metadata_sizei", 0, 0, 0},
  };
  for (const auto& k : cases) {
    const auto h = scan_extension_handshake(k.text);
    EXPECT_EQ(h.port, k.port) << k.text;
    EXPECT_EQ(h.ut_metadata_id, k.id) << k.text;
    EXPECT_EQ(h.metadata_size, k.size) << k.text;
  }
}

TEST(MagnetLinkTest, ParsesAndRefuses) {
  MagnetLink m;
  EXPECT_EQ(parse_magnet_link("magnet:?xt=urn:btih:c12fe1c06bba254a9dc9f519b335aa7c1367a88a&dn=Some%20Name+x"
                              "&tr=http%3A%2F%2F127.0.0.1%3A6969%2Fannounce&tr=udp://127.0.0.1:1",
                              m),
            "");
  EXPECT_EQ(core::tutil::bytes_to_hex(m.info_hash), "C12FE1C06BBA254A9DC9F519B335AA7C1367A88A");
  EXPECT_EQ(m.name, "Some Name x");
  EXPECT_EQ(m.trackers, (std::vector<ByteString>{"http://127.0.0.1:6969/announce", "udp://127.0.0.1:1"}));
  // The same hash in base32.
  EXPECT_EQ(parse_magnet_link("magnet:?xt=urn:btih:YEX6DQDLXISUVHOJ6UM3GNNKPQJWPKEK", m), "");
  EXPECT_EQ(core::tutil::bytes_to_hex(m.info_hash), "C12FE1C06BBA254A9DC9F519B335AA7C1367A88A");
  for (const char* bad : {"http://example/x.torrent", "magnet:?dn=x", "magnet:?xt=urn:btih:c12fe1",
                          "magnet:?xt=urn:btih:g12fe1c06bba254a9dc9f519b335aa7c1367a88a",
                          "magnet:?xt=urn:btih:YEX6DQDLXISUVHOJ6UM3GNNKPQJWPKE1",
                          "magnet:?xt=urn:sha1:YEX6DQDLXISUVHOJ6UM3GNNKPQJWPKEK",
                          "magnet:?xt=urn:btih:c12fe1c06bba254a9dc9f519b335aa7c1367a88a&tr=%zz"})
    EXPECT_NE(parse_magnet_link(bad, m), "") << bad;
}

class MagnetHandOverTest : public BtSandbox {};

TEST_F(MagnetHandOverTest, AddsAStateZeroTransfer) {
  EXPECT_NE(ttorrent::add_magnet_link("magnet:?xt=urn:btih:nothex"), "");
  EXPECT_TRUE(take_new_transfers().empty());
  EXPECT_EQ(ttorrent::add_magnet_link("magnet:?xt=urn:btih:c12fe1c06bba254a9dc9f519b335aa7c1367a88a&dn=a%2F..%2Fb"
                                      "&tr=http://127.0.0.1:1/announce"),
            "");
  auto list = take_new_transfers();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->state, TransferState::fetching_metadata);
  EXPECT_EQ(core::tutil::bytes_to_hex(list[0]->info_hash), "C12FE1C06BBA254A9DC9F519B335AA7C1367A88A");
  ASSERT_EQ(list[0]->trackers.size(), 1u);
  EXPECT_EQ(list[0]->trackers[0]->url, "http://127.0.0.1:1/announce");
  // The shown name stays one component inside the sync folder.
  EXPECT_EQ(list[0]->location.rfind(sync, 0), 0u);
  EXPECT_EQ(list[0]->location.substr(sync.size()).find('/'), std::string::npos);
}

}  // namespace
}  // namespace nelvo::bt::test
