// The BitTorrent programs from Debian that the engine is run against, all on
// loopback: opentracker (HTTP and UDP) on 127.0.0.1, a seeding
// transmission-daemon on 127.0.0.2, aria2c on 127.0.0.3. Each runs in the
// caller's folder with its own configuration and its public discovery (DHT,
// LPD, PEX, port mapping) off, and is ended by its own pid. Shared by the
// engine's interop tests and its benchmark, so both measure the same set-up.
//
// Also here: the stand-in for the upload server's BitTorrent part, which
// hands incoming connections to the engine, and the main thread's pump while
// the engine runs on the real clock.
//
// Header-only: only the binaries that include it link the BitTorrent engine.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bt/engine.h"
#include "bt/metainfo.h"
#include "bt/transfer.h"
#include "core/clock.h"
#include "core/dispatcher.h"
#include "overlay/kzar.h"
#include "overlay/nodes.h"
#include "platform/socket.h"
#include "support/child_process.h"
#include "support/socks_servers.h"

extern char** environ;

namespace nelvo::testing {

using SwarmClock = std::chrono::steady_clock;

// An outside program with its output in `log`, ended by its pid with its owner.
class Program {
 public:
  Program(const std::vector<std::string>& argv, const std::filesystem::path& log) {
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
inline bool wait_listening(platform::Ipv4 address, std::uint16_t port, int seconds = 15) {
  const auto end = SwarmClock::now() + std::chrono::seconds(seconds);
  while (SwarmClock::now() < end) {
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

// Runs the main thread's work (the engine's synchronized steps) until
// `done` or `seconds` pass.
inline bool pump_until(const std::function<bool()>& done, int seconds) {
  const auto end = SwarmClock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (SwarmClock::now() > end) return false;
    core::dispatcher().wait_for_work(20);
  }
  return true;
}

inline std::string sha256(const std::filesystem::path& p) {
  return run_checked({"sha256sum", p.string()}).substr(0, 64);
}

inline std::string hex_lower(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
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
          auto entry = std::make_unique<bt::HandedOverSocket>();
          entry->socket = std::move(it->socket);
          entry->handshake = it->bytes;
          entry->address_text = it->peer.address.text();
          entry->port = it->peer.port;
          bt::hand_over_socket(std::move(entry));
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

// The engine on the real clock with loopback peers allowed, every outgoing
// connection held to loopback, and incoming ones handed over by `listener`.
// The engine starts with the first transfer handed to it and stops (writing
// its resume files) with this object.
class LoopbackEngine {
 public:
  LoopbackEngine() {
    core::set_clock(nullptr);  // real programs: the real clock
    overlay::set_loopback_peers(true);
    // The engine's own connections come from 127.0.0.1: the hub reports it
    // as this node's address, so it is never a source.
    if (!overlay::g_kzar) {
      m_own_hub = std::make_unique<overlay::tkzar>();
      overlay::g_kzar = m_own_hub.get();
    }
    overlay::g_kzar->set_external_address("127.0.0.1");
    platform::set_destination_guard(true);
    const std::uint16_t port = listener.port();
    bt::set_engine_network(bt::EngineNetwork{[port] { return port; }, [] { return std::uint16_t{0}; },
                                             [] { return platform::ConnectOptions{}; }});
    bt::install_engine();
  }
  ~LoopbackEngine() {
    if (bt::engine()) bt::engine()->on_row_changed = nullptr;  // it points into the caller's frame
    bt::stop_engine();
    overlay::set_loopback_peers(false);
    platform::set_destination_guard(false);
    bt::set_engine_network(std::nullopt);
    if (m_own_hub) overlay::g_kzar = nullptr;
  }
  LoopbackEngine(const LoopbackEngine&) = delete;
  LoopbackEngine& operator=(const LoopbackEngine&) = delete;

  HandOverListener listener;

 private:
  std::unique_ptr<overlay::tkzar> m_own_hub;
};

// opentracker on `port` of 127.0.0.1 (HTTP and UDP), answering only the
// torrent `info_hash` (20 bytes); it changes into `dir`.
inline std::unique_ptr<Program> start_opentracker(const std::filesystem::path& dir, std::uint16_t port,
                                                  const std::string& info_hash) {
  std::ofstream(dir / "whitelist.txt") << hex_lower(info_hash) << "\n";
  std::filesystem::permissions(dir, std::filesystem::perms::all, std::filesystem::perm_options::add);
  auto tracker = std::make_unique<Program>(
      std::vector<std::string>{"opentracker", "-i", "127.0.0.1", "-p", std::to_string(port), "-P",
                               std::to_string(port), "-w", "whitelist.txt", "-d", dir.string(), "-u",
                               geteuid() == 0 ? "nobody" : std::to_string(geteuid())},
      dir / "opentracker.log");
  if (!wait_listening(platform::Ipv4::from(127, 0, 0, 1), port)) throw std::runtime_error("opentracker did not start");
  return tracker;
}

// transmission-daemon seeding from `seed_dir` on 127.0.0.2, its
// configuration in `dir`/transmission and its RPC on a free port.
class TransmissionSeed {
 public:
  TransmissionSeed(const std::filesystem::path& dir, const std::filesystem::path& seed_dir)
      : m_dir(dir), m_seed_dir(seed_dir), m_peer_port(free_port()), m_rpc_port(free_port()) {
    std::filesystem::create_directories(dir / "transmission");
    std::ofstream(dir / "transmission" / "settings.json")
        << "{\n \"bind-address-ipv4\": \"127.0.0.2\",\n \"bind-address-ipv6\": \"::1\",\n"
        << " \"peer-port\": " << m_peer_port << ",\n \"peer-port-random-on-start\": false,\n"
        << " \"rpc-bind-address\": \"127.0.0.2\",\n \"rpc-port\": " << m_rpc_port << ",\n"
        << " \"rpc-authentication-required\": false,\n \"rpc-whitelist-enabled\": false,\n"
        << " \"rpc-host-whitelist-enabled\": false,\n \"dht-enabled\": false,\n \"lpd-enabled\": false,\n"
        << " \"pex-enabled\": false,\n \"utp-enabled\": false,\n \"port-forwarding-enabled\": false,\n"
        << " \"blocklist-enabled\": false,\n \"incomplete-dir-enabled\": false,\n \"watch-dir-enabled\": false,\n"
        << " \"download-dir\": \"" << seed_dir.string() << "\"\n}\n";
  }
  // (Re)starts the daemon, adds `torrent` when given (a restart keeps the
  // torrents it had), and waits until its copy is verified complete.
  // Started afresh for each download a test makes: transmission remembers a
  // finished peer's address as a seed and refuses it for a while.
  void start(const std::filesystem::path& torrent = {}, int verify_seconds = 30) {
    m_daemon.reset();
    m_daemon = std::make_unique<Program>(
        std::vector<std::string>{"transmission-daemon", "-f", "-g", (m_dir / "transmission").string()},
        m_dir / "transmission.log");
    if (!wait_listening(platform::Ipv4::from(127, 0, 0, 2), m_rpc_port))
      throw std::runtime_error("transmission-daemon did not start");
    if (!torrent.empty()) run_checked({"transmission-remote", rpc(), "-a", torrent.string(), "-w", m_seed_dir.string()});
    const auto end = SwarmClock::now() + std::chrono::seconds(verify_seconds);
    while (run_program({"transmission-remote", rpc(), "-t", "1", "-i"}).output.find("Percent Done: 100%") ==
           std::string::npos) {
      if (SwarmClock::now() > end) throw std::runtime_error("transmission did not verify its copy");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  void stop() { m_daemon.reset(); }
  std::string rpc() const { return "127.0.0.2:" + std::to_string(m_rpc_port); }

 private:
  std::filesystem::path m_dir, m_seed_dir;
  std::uint16_t m_peer_port, m_rpc_port;
  std::unique_ptr<Program> m_daemon;
};

// aria2c on 127.0.0.3 downloading `torrent` into `into` and ending once done
// (no seeding), its public discovery off; `extra` options are appended.
inline std::vector<std::string> aria2_download(const std::filesystem::path& torrent, const std::filesystem::path& into,
                                               const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv{"aria2c", "--interface=127.0.0.3", "--enable-dht=false", "--enable-dht6=false",
                                "--bt-enable-lpd=false", "--enable-peer-exchange=false", "--disable-ipv6=true",
                                "--seed-time=0", "--follow-torrent=false", "--console-log-level=warn",
                                "--summary-interval=0", "--dir=" + into.string()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(torrent.string());
  return argv;
}

// A transfer of the metainfo `metainfo` into `folder` (its name `name`), ready to be handed
// to the engine.
inline std::unique_ptr<bt::tBittorrentTransfer> transfer_from(const std::string& metainfo, const std::string& folder,
                                                              const std::string& name) {
  bt::TTorrentParser p;
  if (!p.Load(metainfo)) return nullptr;
  auto t = std::make_unique<bt::tBittorrentTransfer>();
  t->load_from_metadata(folder + name, p);
  t->state = bt::TransferState::downloading;
  t->make_status_row();
  return t;
}

}  // namespace nelvo::testing
