// The engine against real BitTorrent programs from Debian, all on loopback:
// opentracker (HTTP and UDP) on 127.0.0.1, transmission-daemon seeding on
// 127.0.0.2, aria2c downloading from the engine on 127.0.0.3. Every program
// runs in the test's folder with its own configuration, its public discovery
// (DHT, LPD, PEX, port mapping) off, and is stopped by its own pid.
//
// The engine runs as a real thread on the real clock; the test's thread is
// its main thread and pumps the synchronized calls while it waits.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "../bt_fixture.h"
#include "bt/engine.h"
#include "core/dispatcher.h"
#include "overlay/nodes.h"
#include "support/child_process.h"
#include "support/socks_servers.h"

extern char** environ;

namespace nelvo::bt::test {
namespace {

using Clock = std::chrono::steady_clock;

// An outside program, ended by its pid with the test.
class Program {
 public:
  Program(const std::vector<std::string>& argv, const fsys::path& log) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawnp(&m_pid, args[0], &actions, nullptr, args.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() { stop(); }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  bool running() {
    if (m_pid <= 0) return false;
    int status = 0;
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      m_pid = -1;
      return false;
    }
    return true;
  }
  int exit_code() const { return m_exit; }
  void stop() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGTERM);
    int status = 0;
    while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_pid = -1;
  }

 private:
  pid_t m_pid = -1;
  int m_exit = -1;
};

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

// The upload server's part for BitTorrent: accepts on 127.0.0.1, reads the
// 68-byte handshake and hands the connection to the engine.
class HandOverListener {
 public:
  HandOverListener() : m_listener(std::move(*platform::TcpSocket::listen({platform::Ipv4::from(127, 0, 0, 1), 0}))) {
    m_thread = std::thread([this] { run(); });
  }
  ~HandOverListener() {
    m_stop = true;
    m_waker.signal();
    m_thread.join();
  }
  std::uint16_t port() { return m_listener.local_endpoint()->port; }
  int handed() const { return m_handed.load(); }

 private:
  struct Pending {
    platform::TcpSocket socket;
    platform::Endpoint peer;
    std::string bytes;
  };
  void run() {
    std::vector<Pending> pending;
    while (!m_stop) {
      std::vector<platform::PollItem> items{{m_listener.fd(), true, false, false}, {m_waker.fd(), true, false, false}};
      for (auto& p : pending) items.push_back({p.socket.fd(), true, false, false});
      (void)platform::wait_ready(items, 200);
      platform::Endpoint peer;
      while (true) {
        auto a = m_listener.accept(&peer);
        if (!a || !*a) break;
        pending.push_back({std::move(**a), peer, {}});
      }
      for (auto it = pending.begin(); it != pending.end();) {
        char buf[68];
        auto n = it->socket.receive(std::span<char>(buf, 68 - it->bytes.size()));
        if (!n) {
          it = pending.erase(it);
          continue;
        }
        it->bytes.append(buf, *n);
        if (it->bytes.size() == 68 && it->bytes.compare(0, 20, "\x13" "BitTorrent protocol") == 0) {
          auto entry = std::make_unique<HandedOverSocket>();
          entry->socket = std::move(it->socket);
          entry->handshake = it->bytes;
          entry->address_text = it->peer.address.text();
          entry->port = it->peer.port;
          hand_over_socket(std::move(entry));
          ++m_handed;
          it = pending.erase(it);
        } else if (it->bytes.size() == 68) {
          // Not a plain handshake (an encrypted one, say): the peer falls
          // back to a plain one once this connection closes.
          it = pending.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
  platform::TcpSocket m_listener;
  platform::Waker m_waker;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_handed{0};
  std::thread m_thread;
};

std::string sha256(const fsys::path& p) {
  const std::string out = testing::run_checked({"sha256sum", p.string()});
  return out.substr(0, 64);
}

class EngineInteropTest : public BtSandbox {
 protected:
  EngineInteropTest() {
    core::set_clock(nullptr);  // real programs: the real clock
    overlay::set_loopback_peers(true);
    overlay::kzar_bt().external_ip = overlay::ipv4_value("127.0.0.1");  // never the engine itself
    platform::set_destination_guard(true);
    dir = fsys::path(m_root.str()) / "interop";
    fsys::create_directories(dir / "seed");
  }
  ~EngineInteropTest() override {
    if (engine()) engine()->on_row_changed = nullptr;  // it points into the test's frame
    stop_engine();
    overlay::set_loopback_peers(false);
    platform::set_destination_guard(false);
    set_engine_network(std::nullopt);
  }

  // Pumps the main thread's work until `done` or `seconds` pass.
  bool pump_until(const std::function<bool()>& done, int seconds) {
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
      if (Clock::now() > end) return false;
      core::dispatcher().wait_for_work(20);
    }
    return true;
  }

  std::unique_ptr<tBittorrentTransfer> transfer_from(const fsys::path& torrent, const std::string& name) {
    TTorrentParser p;
    EXPECT_TRUE(p.Load(read_file(torrent)));
    auto t = std::make_unique<tBittorrentTransfer>();
    t->load_from_metadata(sync + name, p);
    t->state = 6;
    t->make_status_row();
    return t;
  }

  fsys::path dir;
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

  // opentracker answers only whitelisted torrents; it changes into `dir`.
  {
    std::string lower = hex;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::ofstream(dir / "whitelist.txt") << lower << "\n";
  }
  fsys::permissions(dir, fsys::perms::all, fsys::perm_options::add);
  Program tracker({"opentracker", "-i", "127.0.0.1", "-p", std::to_string(tracker_port), "-P",
                   std::to_string(tracker_port), "-w", "whitelist.txt", "-d", dir.string(), "-u",
                   geteuid() == 0 ? "nobody" : std::to_string(geteuid())},
                  dir / "opentracker.log");
  ASSERT_TRUE(wait_listening(platform::Ipv4::from(127, 0, 0, 1), tracker_port));

  // transmission-daemon seeds on 127.0.0.2.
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
  // Started afresh for each download: transmission remembers a finished
  // peer's address as a seed and refuses it for a while.
  std::unique_ptr<Program> seed;
  const std::string rpc = "127.0.0.2:" + std::to_string(rpc_port);
  auto start_seed = [&](bool add) {
    seed.reset();
    seed = std::make_unique<Program>(
        std::vector<std::string>{"transmission-daemon", "-f", "-g", (dir / "transmission").string()},
        dir / "transmission.log");
    ASSERT_TRUE(wait_listening(platform::Ipv4::from(127, 0, 0, 2), rpc_port));
    if (add)
      testing::run_checked({"transmission-remote", rpc, "-a", (dir / "http.torrent").string(), "-w", (dir / "seed").string()});
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (testing::run_program({"transmission-remote", rpc, "-t", "1", "-i"}).output.find("Percent Done: 100%") ==
           std::string::npos) {
      ASSERT_LT(Clock::now(), end) << "transmission did not verify its copy";
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  };
  start_seed(true);
  ASSERT_FALSE(HasFatalFailure());

  HandOverListener listener;
  const std::uint16_t engine_port = listener.port();
  set_engine_network(EngineNetwork{[engine_port] { return engine_port; }, [] { return std::uint16_t{0}; },
                                   [] { return platform::ConnectOptions{}; }});
  install_engine();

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
      start_seed(false);
      ASSERT_FALSE(HasFatalFailure());
    }
    tBittorrentTransfer* t = transfer_from(dir / run.torrent, run.name).release();
    seen = Observed{};
    bool paused = false, resumed = false;
    std::int64_t received_at_pause = -1;
    ttorrent::hand_over(t);
    ASSERT_NE(engine(), nullptr);
    engine()->on_row_changed = [&, t](tBittorrentTransfer& x) {
      if (&x != t) return;
      seen.state = x.state;
      seen.received = x.received;
      seen.uploaded = x.uploaded;
      seen.complete = x.is_complete;
      seen.sources = x.sources.size();
      seen.detail.clear();
      for (auto& src : x.sources)
        seen.detail += src->address_text + " s" + std::to_string(src->state) + " f" + std::to_string(src->failures) +
                       " i" + std::to_string(src->am_interested) + " c" + std::to_string(src->peer_choking) +
                       " b" + std::to_string(src->bitfield != nullptr) + " p" + std::to_string(src->progress) +
                       " r" + std::to_string(src->requests_in_flight) + " v" + std::to_string(src->download_speed) + "; ";
      seen.detail += "records " + std::to_string(x.requests.size()) + " failures " + std::to_string(x.hash_failures);
      if (x.status_row) seen.tracker = x.status_row->tracker_text;
      seen.read_only = x.files.size() == 1 && (::fcntl(x.files[0]->fd, F_GETFL) & O_ACCMODE) == O_RDONLY;
      if (!run.pause || !x.status_row) return;
      if (!paused && x.received > 0 && !x.is_finished()) {
        x.status_row->requests[1] = 1;
        paused = true;
      } else if (paused && !resumed && x.state == 10) {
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
    ASSERT_TRUE(pump_until([&] { return seen.state == 1; }, 150)) << "received " << seen.received << ", tracker " << seen.tracker
                                                                  << ", sources " << seen.detail;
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
    {
      std::lock_guard lock(overlay::kzar_bt_lock());
      EXPECT_GE(overlay::kzar_bt().bt_downloaded, 1024u * 1024);
    }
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
  seed.reset();
  fsys::create_directories(dir / "aria2");
  Program aria2({"aria2c", "--interface=127.0.0.3", "--enable-dht=false", "--enable-dht6=false",
                 "--bt-enable-lpd=false", "--enable-peer-exchange=false", "--disable-ipv6=true",
                 "--seed-time=0", "--follow-torrent=false", "--console-log-level=warn", "--summary-interval=0",
                 "--dir=" + (dir / "aria2").string(), (dir / "http.torrent").string()},
                dir / "aria2.log");
  ASSERT_TRUE(pump_until([&] { return !aria2.running(); }, 90)) << read_file(dir / "aria2.log");
  EXPECT_EQ(aria2.exit_code(), 0) << read_file(dir / "aria2.log");
  EXPECT_EQ(sha256(dir / "aria2" / "payload.bin"), source_sum);
  EXPECT_GE(listener.handed(), 1);
  pump_until([&] { return seen.uploaded >= 1024 * 1024; }, 5);
  EXPECT_GE(seen.uploaded, 1024 * 1024);
  engine()->on_row_changed = nullptr;

  // The network stop ends the thread and frees everything.
  std::function<void()> stop;
  {
    std::lock_guard lock(overlay::kzar_bt_lock());
    stop = overlay::kzar_bt().stop_engine;
  }
  ASSERT_TRUE(stop);
  stop();
  EXPECT_EQ(engine(), nullptr);
}

}  // namespace
}  // namespace nelvo::bt::test
