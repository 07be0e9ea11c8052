// The engine against real BitTorrent programs from Debian, all on loopback:
// opentracker (HTTP and UDP) on 127.0.0.1, transmission-daemon seeding on
// 127.0.0.2, aria2c downloading from the engine on 127.0.0.3. Every program
// runs in the test's folder with its own configuration, its public discovery
// (DHT, LPD, PEX, port mapping) off, and is stopped by its own pid.
//
// The engine runs as a real thread on the real clock; the test's thread is
// its main thread and pumps the synchronized calls while it waits.
#include <fcntl.h>

#include <utility>

#include "../bt_fixture.h"
#include "bt/engine.h"
#include "support/bt_swarm.h"

namespace nelvo::bt::test {
namespace {

using testing::Program;
using testing::pump_until;
using testing::sha256;

class EngineInteropTest : public BtSandbox {
 protected:
  EngineInteropTest() {
    dir = fsys::path(m_root.str()) / "interop";
    fsys::create_directories(dir / "seed");
  }

  std::unique_ptr<tBittorrentTransfer> transfer_from(const fsys::path& torrent, const std::string& name) {
    auto t = testing::transfer_from(read_file(torrent), sync, name);
    EXPECT_NE(t, nullptr);
    return t;
  }

  fsys::path dir;
  testing::LoopbackEngine m_engine;
};

TEST_F(EngineInteropTest, DownloadsFromTransmissionAndSeedsToAria2) {
  // 1 MiB and a short last piece of 64 KiB pieces: a short run that still
  // spans many requests (transmission answers in batches twice a second).
  const fsys::path payload = dir / "seed" / "payload.bin";
  write_file(payload, pattern(1024 * 1024 + 12345, 5));
  const std::string source_sum = sha256(payload);
  const std::uint16_t tracker_port = testing::free_port();
  const std::string http_url = "http://127.0.0.1:" + std::to_string(tracker_port) + "/announce";
  const std::string udp_url = "udp://127.0.0.1:" + std::to_string(tracker_port) + "/announce";
  testing::run_checked({"mktorrent", "-a", http_url, "-l", "16", "-o", (dir / "http.torrent").string(), payload.string()});
  testing::run_checked({"mktorrent", "-a", udp_url, "-l", "16", "-o", (dir / "udp.torrent").string(), payload.string()});
  TTorrentParser parsed;
  ASSERT_TRUE(parsed.Load(read_file(dir / "http.torrent")));
  const std::string hex = core::tutil::bytes_to_hex(parsed.info_hash);

  // opentracker answers only whitelisted torrents.
  std::unique_ptr<Program> tracker;
  ASSERT_NO_THROW(tracker = testing::start_opentracker(dir, tracker_port, parsed.info_hash));

  // transmission-daemon seeds on 127.0.0.2, started afresh for each download.
  testing::TransmissionSeed seed(dir, dir / "seed");
  ASSERT_NO_THROW(seed.start(dir / "http.torrent"));

  auto scrape_complete = [&]() -> int {
    const std::string out = testing::run_program({"curl", "-s", "--max-time", "5", "http://127.0.0.1:" + std::to_string(tracker_port) +
                                                                   "/scrape?info_hash=" + [&] {
                                                                     std::string e;
                                                                     for (std::size_t i = 0; i < hex.size(); i += 2) e += "%" + hex.substr(i, 2);
                                                                     return e;
                                                                   }()}).output;
    auto at = out.find("8:completei");
    return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 11);
  };

  // What the rows show, read on the main thread while the engine waits in
  // its synchronized refresh.
  struct Observed {
    int state = -1;
    std::int64_t received = 0, uploaded = 0;
    bool complete = false, read_only = false;
    std::string tracker;
    std::size_t sources = 0;
    std::string detail;
  };
  struct Run {
    const char* torrent;
    const char* name;
    bool pause;
  };
  tBittorrentTransfer* seeding = nullptr;
  Observed seen;
  for (const Run& run : {Run{"http.torrent", "via_http.bin", false}, Run{"udp.torrent", "via_udp.bin", true}}) {
    SCOPED_TRACE(run.torrent);
    if (run.pause) {
      ASSERT_NO_THROW(seed.start());
    }
    tBittorrentTransfer* t = transfer_from(dir / run.torrent, run.name).release();
    seen = Observed{};
    bool paused = false, resumed = false;
    std::int64_t received_at_pause = -1;
    ttorrent::hand_over(t);
    ASSERT_NE(engine(), nullptr);
    engine()->on_row_changed = [&, t](tBittorrentTransfer& x) {
      if (&x != t) return;
      seen.state = std::to_underlying(x.state);
      seen.received = x.received;
      seen.uploaded = x.uploaded;
      seen.complete = x.is_complete;
      seen.sources = x.sources.size();
      seen.detail.clear();
      for (auto& src : x.sources)
        seen.detail += src->address_text + " s" + std::to_string(std::to_underlying(src->state)) + " f" +
                       std::to_string(src->failures) +
                       " i" + std::to_string(src->am_interested) + " c" + std::to_string(src->peer_choking) +
                       " b" + std::to_string(src->bitfield != nullptr) + " p" + std::to_string(src->progress) +
                       " r" + std::to_string(src->requests_in_flight) + " v" + std::to_string(src->download_speed) + "; ";
      seen.detail += "records " + std::to_string(x.requests.size()) + " failures " + std::to_string(x.hash_failures);
      if (x.status_row) seen.tracker = x.status_row->tracker_text;
      seen.read_only = x.files.size() == 1 && x.files[0]->stream && x.files[0]->stream->read_only_descriptor();
      if (!run.pause || !x.status_row) return;
      if (!paused && x.received > 0 && !x.is_finished()) {
        x.status_row->requests[1] = 1;
        paused = true;
      } else if (paused && !resumed && x.state == TransferState::stopped) {
        if (received_at_pause < 0) {
          received_at_pause = x.received;
        } else {
          // A cycle later nothing more arrived: resume.
          EXPECT_EQ(x.received, received_at_pause);
          x.status_row->requests[1] = 1;
          resumed = true;
        }
      }
    };
    // A resumed transfer reconnects after the minute its sources wait.
    ASSERT_TRUE(pump_until([&] { return seen.state == std::to_underlying(TransferState::complete); }, 150))
        << "received " << seen.received << ", tracker " << seen.tracker << ", sources " << seen.detail;
    if (run.pause) {
      EXPECT_TRUE(paused);
      EXPECT_TRUE(resumed);
    }
    const fsys::path done = sync + run.name;
    EXPECT_TRUE(fsys::exists(done));
    EXPECT_FALSE(fsys::exists(sync + "__INCOMPLETE__" + run.name));
    EXPECT_EQ(sha256(done), source_sum);
    EXPECT_TRUE(seen.read_only);
    // The completed announce reaches the tracker: transmission and the engine.
    EXPECT_TRUE(pump_until([&] { return scrape_complete() >= 2; }, 20));
    EXPECT_GE(hub.m_bt_downloaded.load(), 1024u * 1024);
    // Seeding starts with the row's start request.
    ASSERT_TRUE(pump_until([&] {
      if (t->status_row) t->status_row->requests[3] = 1;
      return seen.complete;
    }, 10));
    if (run.pause) {
      seeding = t;
      engine()->on_row_changed = [&seen, t](tBittorrentTransfer& x) {
        if (&x == t) seen.uploaded = x.uploaded;
      };
      break;
    }
    // Removing a complete transfer deletes only its resume file.
    const std::string resume = resume_path(parsed.info_hash);
    EXPECT_TRUE(fsys::exists(resume));
    t->status_row->requests[0] = 1;
    ASSERT_TRUE(pump_until([&] { return !fsys::exists(resume); }, 10));
    EXPECT_TRUE(fsys::exists(done));
    engine()->on_row_changed = nullptr;
  }
  ASSERT_NE(seeding, nullptr);

  // The engine seeds the UDP copy to aria2c on 127.0.0.3; transmission goes
  // first, so that every byte comes from the engine.
  seed.stop();
  fsys::create_directories(dir / "aria2");
  Program aria2(testing::aria2_download(dir / "http.torrent", dir / "aria2"), dir / "aria2.log");
  ASSERT_TRUE(pump_until([&] { return !aria2.running(); }, 90)) << read_file(dir / "aria2.log");
  EXPECT_EQ(aria2.exit_code(), 0) << read_file(dir / "aria2.log");
  EXPECT_EQ(sha256(dir / "aria2" / "payload.bin"), source_sum);
  EXPECT_GE(m_engine.listener.handed(), 1);
  pump_until([&] { return seen.uploaded >= 1024 * 1024; }, 5);
  EXPECT_GE(seen.uploaded, 1024 * 1024);
  engine()->on_row_changed = nullptr;

  // The network stop ends the thread and frees everything.
  hub.reset_network();
  hub.stop_network();
  EXPECT_EQ(engine(), nullptr);
}

}  // namespace
}  // namespace nelvo::bt::test
