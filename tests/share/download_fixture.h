// Set-up of the download client tests: a sync folder and a transactions
// folder in a fresh temporary folder, a download thread driven turn by turn
// on the test thread, and upload servers (our own) on 127.0.0.x serving
// files whose piece tables sit in a shared index.db.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "core/clock.h"
#include "core/bytes.h"
#include "core/util.h"
#include "overlay/nodes.h"
#include "share/download.h"
#include "share/download_internal.h"
#include "share/file_io.h"
#include "share/index.h"
#include "share/upload.h"
#include "share_fixture.h"

namespace nelvo::share::test {

// The low octet wraps at 256, so loopback(256) would be 127.0.0.0. The value is in the form
// to_memory gives, which is what the uploaders' keepalive check and the address blocks here
// compare and pack.
inline std::uint32_t loopback(int last) { return platform::Ipv4::from(127, 0, 0, static_cast<std::uint8_t>(last)).to_memory(); }

// Member order matters: sync and transactions are initialised from share, so share has to be
// declared first. Only the sync folder is created here.
struct DownloadDirs {
  ShareDirs share;
  std::filesystem::path sync = share.dir.path() / "sync";
  std::filesystem::path transactions = share.transactions;
  DownloadDirs() { std::filesystem::create_directories(sync); }
};

// One upload server on 127.0.0.<last> with its own files.
struct Uploader {
  // Keyed by content hash. The server's callbacks read this map at call time, so files added after
  // construction are still found.
  std::map<ByteString, SharedFileInfo> files;
  std::unique_ptr<tupload> server;
  std::uint16_t port = 0;
  int last = 0;

  // The callbacks stored in the server capture this, so an Uploader must stay at one address for
  // as long as its server lives.
  Uploader(int last_octet, const std::filesystem::path& index_file, const std::filesystem::path& transactions) {
    last = last_octet;
    UploadEnvironment e;
    // Port 0 lets the system pick a free port, so uploaders never compete for a fixed one; the
    // port really bound is read back below.
    e.port = [] { return std::uint16_t{0}; };
    e.upload_band_allow = [] { return 0u; };
    e.limit_upload = [] { return std::uint8_t{8}; };
    e.set_limit_upload = [](std::uint8_t) {};
    e.max_upload_per_ip = [] { return std::uint8_t{0}; };
    e.more_resource_use_on_idle = [] { return false; };
    // Ten bytes: address (4), port (2), address again (4). The port is read when the block is
    // asked for, so it is 0 until the listener is open.
    e.my_address_block = [this] {
      ByteString b;
      core::put_le32(b, loopback(last));
      core::put_le16(b, port);
      core::put_le32(b, loopback(last));
      return b;
    };
    e.add_nodes_from_packed = [](std::string_view) {};
    e.send_keepalives = [](std::uint32_t, platform::UdpSocket*) { return 0; };
    // 127.0.0.3 plays the router that keeps every uploader alive.
    e.has_keepalive_host = [](std::uint32_t ip) { return ip == loopback(3); };
    e.uid = [this] { return ByteString("uploader") + std::to_string(last); };
    e.external_address_text = [this] { return overlay::ipv4_text(loopback(last)); };
    e.indexing_runs = [] { return false; };
    e.router_runs = [] { return false; };
    e.shares_any = [this] { return !files.empty(); };
    // Ignores the second argument and hands out a copy of the entry; an unknown hash gives
    // nullopt.
    e.lookup = [this](const ByteString& hash, std::uint16_t) -> std::optional<SharedFileInfo> {
      auto it = files.find(hash);
      if (it == files.end()) return std::nullopt;
      return it->second;
    };
    e.hand_bittorrent = [](std::unique_ptr<UploadConnection>) { return false; };
    // The connection is owned by the parameter, so it is destroyed as soon as this returns.
    e.hand_push = [](std::unique_ptr<UploadConnection>) {};
    e.note_bootstrap_peer = [](std::uint32_t, std::uint16_t) {};
    e.publish = [](const UploadFigures&) {};
    e.index_file = index_file;
    e.transactions_folder = transactions;
    e.listen_address = platform::Ipv4::from(127, 0, 0, static_cast<std::uint8_t>(last_octet));
    server = std::make_unique<tupload>(std::move(e));
    // A constructor cannot use ASSERT, so a failed listen is recorded and the test carries on.
    EXPECT_TRUE(server->open_listener());
    port = server->listening_port();
    server->refresh_settings();
  }
};

// Piece hashes of a file on disk (ceil(size / piece size) pieces).
inline std::vector<ByteString> piece_hashes_of(const std::filesystem::path& path, std::uint64_t size) {
  const std::uint32_t piece = tsync::piece_size_for(static_cast<std::int64_t>(size));
  std::vector<ByteString> out;
  platform::UniqueFd fd = io::open_read(path);
  // The last piece is cut to what is left: 600 KiB in pieces of 256 KiB reads 256, 256 and 88 KiB.
  // A size of 0 gives no hashes.
  for (std::uint64_t at = 0; at < size; at += piece)
    out.push_back(sha1(io::read_at(fd.get(), at, static_cast<std::size_t>(std::min<std::uint64_t>(piece, size - at)))));
  return out;
}

// Client and uploaders share one manual clock, one transactions folder and one index. Nothing runs
// by itself: a test adds uploaders and files, starts the client and then calls run, which gives
// each side its turns.
struct TransferFixture : ::testing::Test {
  core::ScopedManualClock clock;
  DownloadDirs dirs;
  std::unique_ptr<tsync> index = std::make_unique<tsync>(dirs.share.paths());
  std::vector<std::unique_ptr<Uploader>> uploaders;
  std::unique_ptr<tdownload> client;
  std::vector<DownloadEnvironment::Completed> completed;
  std::vector<std::pair<ByteString, bool>> dht_wanted;  // what the DHT was told, in order
  // The environment's callbacks read this and the next three fields on each call, so a test can
  // change them while the client runs.
  std::uint32_t band = 0;
  std::uint8_t max_downloads = 0;
  std::uint32_t upload_band = 0;
  bool firewalled = false;

  void SetUp() override { overlay::set_loopback_peers(true); }
  void TearDown() override {
    // The client and the servers go while the index, the folders and the loopback setting they
    // were started with are still in place. The setting outlives the fixture, so it is switched
    // back for the next test.
    client.reset();
    uploaders.clear();
    overlay::set_loopback_peers(false);
  }

  DownloadEnvironment environment() {
    DownloadEnvironment e;
    e.sync_folder = dirs.sync;
    e.transactions_folder = dirs.transactions;
    e.download_band_allow = [this] { return band; };
    e.upload_band_allow = [this] { return upload_band; };
    e.max_download_allowed = [this] { return max_downloads; };
    e.max_connections = [] { return std::int64_t{0}; };
    e.signed_in = [] { return true; };
    e.off_line = [] { return false; };
    e.firewalled = [this] { return firewalled; };
    e.udp_bind_address = platform::Ipv4::from(127, 0, 0, 4);
    e.external_address_text = [] { return ByteString("9.9.9.9"); };
    e.local_address = [] { return loopback(1); };
    e.my_address_block = [] {
      ByteString b;
      core::put_le32(b, overlay::ipv4_value("9.9.9.9"));
      core::put_le16(b, 6346);
      core::put_le32(b, loopback(1));
      return b;
    };
    e.listening_port = [] { return std::uint16_t{6346}; };
    e.alias = [] { return ByteString("downloader"); };
    e.add_nodes = [](std::string_view) {};
    e.note_bootstrap_peer = [](std::uint32_t, std::uint16_t) {};
    // Writes to the same index the uploaders' piece tables are in.
    e.index_completed = [this](const ByteString& hash, std::uint64_t size, std::uint32_t piece,
                               const std::vector<ByteString>& pieces) {
      return index->index_completed_download(hash, size, piece, pieces, {});
    };
    e.on_completed = [this](const DownloadEnvironment::Completed& c) { completed.push_back(c); };
    e.want_hash = [this](const ByteString& hash, bool wanted) { dht_wanted.emplace_back(hash, wanted); };
    return e;
  }

  void start_client(bool resume_scan = false) {
    DownloadEnvironment e = environment();
    e.resume_scan = resume_scan;
    // On a second call the new client is built before the assignment destroys the old one; reset
    // client first if the two must not overlap on the same files.
    client = std::make_unique<tdownload>(std::move(e));
    client->startup();
  }

  // The reference stays valid when more uploaders are added, because the vector holds pointers.
  Uploader& add_uploader(int last) {
    uploaders.push_back(std::make_unique<Uploader>(last, index->index_file(), dirs.transactions));
    return *uploaders.back();
  }

  // Shares `path` (its content hash names it) on `u`, its piece table in
  // index.db; the hash of the content.
  ByteString share_file(Uploader& u, const std::filesystem::path& path, std::uint64_t size, const ByteString& hash,
                        const std::vector<ByteString>& pieces) {
    SharedFileInfo info;
    info.path = path.string();
    info.size = size;
    info.title = "T";
    // Without piece hashes nothing is indexed and the offset keeps its default.
    if (!pieces.empty())
      info.piece_table_offset = index->index_completed_download(hash, size, tsync::piece_size_for(static_cast<std::int64_t>(size)), pieces, {});
    u.files[hash] = info;
    return hash;
  }

  // Runs turns until `done` or `max_turns`; the clock moves 10 ms a turn
  // while data flows and 100 ms while none does.
  template <class F>
  bool run(F done, int max_turns = 200000) {
    for (int i = 0; i < max_turns; ++i) {
      // The step depends on what the previous turn left: 200000 turns cover 2000 simulated seconds
      // with data flowing throughout, 20000 with none.
      clock->advance(client->receiving().empty() ? 100 : 10);
      // Uploaders go first, so the client's turn can already meet what they sent in this round.
      for (auto& u : uploaders) u->server->pass();
      client->turn();
      if (done()) return true;
    }
    // Reached when the turns run out, or at once if max_turns is 0; done must therefore stand
    // being called again.
    return done();
  }

  // The first session only, still owned by the client; null when there is none. The client must
  // have been started.
  tdownload_session* session() { return client->sessions().empty() ? nullptr : client->sessions().front().get(); }
};

}  // namespace nelvo::share::test
