// A 4 MiB download between two firewalled nodes on loopback: the download
// client (its own thread, the real clock, firewalled, its UDP socket on
// 127.0.0.4) fetches from our upload server on 127.0.0.2, which listens for
// no TCP at all and serves over UDP, through a push host on 127.0.0.3 played
// by a small script (the router's UDP answers: 5 with the uploader's UDP
// port, and the ping request 6 to the uploader, whose keep-alive router it
// is). The client steps a UDP source in its half-second pass and asks for
// each 8192-byte block only once the previous one is in, so the cap is one
// block per source per half second: 16384 bytes per second for the one
// source here ("cap_bytes_per_second"). Counters: the UDP rate
// ("udp_bytes_per_second"), the cap, their ratio ("of_cap", target at least
// 0.8) and, from the same run, the same file fetched over TCP by a client
// that is not firewalled from a server that listens ("tcp_bytes_per_second").
// Each rate counts from the client thread's start to the completed file.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

#include "core/dispatcher.h"
#include "core/bytes.h"
#include "crypto/sha1.h"
#include "overlay/nodes.h"
#include "platform/socket.h"
#include "share/download.h"
#include "share/file_io.h"
#include "share/index.h"
#include "share/upload.h"
#include "noise_file.h"

namespace {

namespace fs = std::filesystem;
using nelvo::ByteString;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kFileBytes = 4ull << 20;
// One block per source per half-second pass.
constexpr double kCapPerSource = 8192.0 / 0.5;

std::uint32_t loopback(int last) {
  return nelvo::platform::Ipv4::from(127, 0, 0, static_cast<std::uint8_t>(last)).to_memory();
}

struct Fixture {
  fs::path dir, file;
  ByteString hash;
  std::vector<ByteString> pieces;

  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "nelvo-udp-download-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("cannot create the benchmark folder");
    dir = tmpl;
    file = dir / "shared.bin";
    nelvo::bench::NoiseFile made = nelvo::bench::write_noise_file(file, kFileBytes, 17);
    hash = made.hash;
    pieces = std::move(made.pieces);
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The router's side of the UDP route, as a script: a push request (2) is
// answered with 5 and the uploader's UDP port, and the uploader is told (6)
// to ping the asker.
struct PushHost {
  nelvo::platform::UdpSocket socket;
  std::uint16_t uploader_udp = 0;
  std::uint32_t uploader = 0;
  std::atomic<int> asks{0};

  PushHost() {
    auto s = nelvo::platform::UdpSocket::bind({nelvo::platform::Ipv4::from(127, 0, 0, 3), 0});
    if (!s) throw std::runtime_error("cannot bind the push host");
    socket = std::move(*s);
  }
  std::uint16_t port() const { return socket.local_endpoint()->port; }
  void serve() {
    char buf[100];
    nelvo::platform::Endpoint from;
    for (;;) {
      auto r = socket.receive_from(std::span<char>(buf, sizeof buf), &from);
      if (!r || !*r) return;
      ByteString d(buf, **r);
      if (d.size() < 29 || d[0] != 2) continue;
      ++asks;
      ByteString reply = d;
      reply[0] = 5;
      reply[1] = static_cast<char>(uploader_udp & 0xFF);
      reply[2] = static_cast<char>(uploader_udp >> 8);
      reply[3] = reply[4] = 0;
      (void)socket.send_to(from, reply);
      ByteString ping(1, '\6');
      nelvo::core::put_le32(ping, from.address.to_memory());
      nelvo::core::put_le16(ping, from.port);
      ping += d.substr(5);
      (void)socket.send_to({nelvo::platform::Ipv4::from_memory(uploader), uploader_udp}, ping);
    }
  }
};

std::unique_ptr<nelvo::share::tupload> make_uploader(Fixture& f, int last, bool listen_tcp, std::uint32_t offset,
                                                     const fs::path& index_file, const fs::path& transactions,
                                                     std::uint16_t* port) {
  nelvo::share::UploadEnvironment e;
  const std::uint32_t ip = loopback(last);
  e.port = [] { return std::uint16_t{0}; };
  e.upload_band_allow = [] { return 0u; };
  e.limit_upload = [] { return std::uint8_t{8}; };
  e.set_limit_upload = [](std::uint8_t) {};
  e.max_upload_per_ip = [] { return std::uint8_t{0}; };
  e.more_resource_use_on_idle = [] { return false; };
  e.my_address_block = [ip, port] {
    ByteString b;
    nelvo::core::put_le32(b, ip);
    nelvo::core::put_le16(b, *port);
    nelvo::core::put_le32(b, ip);
    return b;
  };
  e.add_nodes_from_packed = [](std::string_view) {};
  e.send_keepalives = [](std::uint32_t, nelvo::platform::UdpSocket*) { return 0; };
  // The push host is the router that keeps this uploader alive.
  e.has_keepalive_host = [](std::uint32_t a) { return a == loopback(3); };
  e.uid = [last] { return ByteString("bench") + std::to_string(last); };
  e.external_address_text = [ip] { return nelvo::overlay::ipv4_text(ip); };
  e.indexing_runs = [] { return false; };
  e.router_runs = [] { return false; };
  e.shares_any = [] { return true; };
  e.lookup = [&f, offset](const ByteString& h, std::uint16_t) -> std::optional<nelvo::share::SharedFileInfo> {
    if (h != f.hash) return std::nullopt;
    nelvo::share::SharedFileInfo info;
    info.path = f.file.string();
    info.size = kFileBytes;
    info.piece_table_offset = offset;
    return info;
  };
  e.hand_bittorrent = [](std::unique_ptr<nelvo::share::UploadConnection>) { return false; };
  e.hand_push = [](std::unique_ptr<nelvo::share::UploadConnection>) {};
  e.note_bootstrap_peer = [](std::uint32_t, std::uint16_t) {};
  e.publish = [](const nelvo::share::UploadFigures&) {};
  e.index_file = index_file;
  e.transactions_folder = transactions;
  e.listen_address = nelvo::platform::Ipv4::from_memory(ip);
  e.listen_tcp = listen_tcp;
  auto server = std::make_unique<nelvo::share::tupload>(std::move(e));
  if (listen_tcp) {
    if (!server->open_listener()) throw std::runtime_error("cannot open the upload listener");
    *port = server->listening_port();
  } else if (!server->open_udp_socket()) {
    throw std::runtime_error("cannot open the upload server's UDP socket");
  }
  server->refresh_settings();
  return server;
}

// One download of the file by a fresh client from a fresh server, in
// seconds from the client thread's start to the completed file; 0 when it
// did not complete within `limit`.
double download_once(Fixture& f, bool over_udp, std::chrono::seconds limit) {
  const fs::path run = f.dir / (over_udp ? "udp" : "tcp");
  fs::remove_all(run);
  fs::create_directories(run / "sync");
  fs::create_directories(run / "transactions");
  fs::create_directories(run / "cache");
  nelvo::share::tsync index({run / "cache", run / "transactions", "sharel.pgp", "shareh.pgp"});
  const std::uint32_t offset = index.index_completed_download(
      f.hash, kFileBytes, nelvo::share::tsync::piece_size_for(kFileBytes), f.pieces, {});
  std::uint16_t port = 0;
  const int uploader_last = over_udp ? 2 : 5;
  auto server = make_uploader(f, uploader_last, !over_udp, offset, index.index_file(), run / "transactions", &port);
  std::unique_ptr<PushHost> host;
  if (over_udp) {
    host = std::make_unique<PushHost>();
    host->uploader = loopback(uploader_last);
    host->uploader_udp = server->udp_port();
  }
  std::atomic<bool> stop{false}, done{false};
  std::thread server_loop([&stop, s = server.get()] {
    while (!stop)
      if (!s->pass()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  std::thread host_loop;
  if (host)
    host_loop = std::thread([&stop, h = host.get()] {
      while (!stop) {
        h->serve();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });

  nelvo::share::DownloadEnvironment env;
  env.sync_folder = run / "sync";
  env.transactions_folder = run / "transactions";
  env.udp_bind_address = nelvo::platform::Ipv4::from(127, 0, 0, 4);
  env.download_band_allow = [] { return 0u; };
  env.upload_band_allow = [] { return 0u; };
  env.max_download_allowed = [] { return std::uint8_t{0}; };
  env.max_connections = [] { return std::int64_t{0}; };
  env.signed_in = [] { return true; };
  env.off_line = [] { return false; };
  env.firewalled = [over_udp] { return over_udp; };
  env.external_address_text = [] { return ByteString("9.9.9.9"); };
  env.local_address = [] { return loopback(1); };
  env.my_address_block = [] {
    ByteString b;
    nelvo::core::put_le32(b, nelvo::overlay::ipv4_value("9.9.9.9"));
    nelvo::core::put_le16(b, 6346);
    nelvo::core::put_le32(b, loopback(1));
    return b;
  };
  env.listening_port = [] { return std::uint16_t{6346}; };
  env.alias = [] { return ByteString("bench"); };
  env.add_nodes = [](std::string_view) {};
  env.note_bootstrap_peer = [](std::uint32_t, std::uint16_t) {};
  env.index_completed = [](const ByteString&, std::uint64_t, std::uint32_t, const std::vector<ByteString>&) {
    return 0u;
  };
  env.on_completed = [&done](const nelvo::share::DownloadEnvironment::Completed&) { done = true; };
  env.want_hash = [](const ByteString&, bool) {};
  env.resume_scan = false;
  nelvo::share::tdownload client(std::move(env));
  nelvo::share::NewDownload d;
  d.hash = f.hash;
  d.size = kFileBytes;
  d.name = "shared.bin";
  if (!over_udp) d.sources.push_back({loopback(uploader_last), port});
  nelvo::share::queue_new_download(d);
  // Nothing listens on the uploader's TCP port 1: the client, firewalled
  // itself, takes the UDP route through the push host. A source handed
  // before its session exists is dropped, so it is handed again each second
  // until the push host is asked (the client keeps one source per address).
  const auto hand_source = [&] { client.queue_source(f.hash, loopback(3), host->port(), loopback(uploader_last), 1); };
  const auto t0 = Clock::now();
  client.Start();
  auto handed = t0 - std::chrono::seconds(1);
  while (!done && Clock::now() - t0 < limit) {
    if (host && host->asks == 0 && Clock::now() - handed >= std::chrono::seconds(1)) {
      handed = Clock::now();
      hand_source();
    }
    nelvo::core::MainDispatcher::instance().wait_for_work(5);
  }
  const double seconds = done ? std::chrono::duration<double>(Clock::now() - t0).count() : 0;
  client.Terminate();
  while (!client.Finished()) nelvo::core::MainDispatcher::instance().wait_for_work(5);
  client.WaitFor();
  stop = true;
  server_loop.join();
  if (host_loop.joinable()) host_loop.join();
  return seconds;
}

void BM_UdpDownload4MiB(benchmark::State& state) {
  Fixture& f = fixture();
  nelvo::overlay::set_loopback_peers(true);
  nelvo::core::MainDispatcher::instance().set_main_thread();
  double udp = 0, tcp = 0;
  for (auto _ : state) {
    tcp = download_once(f, false, std::chrono::seconds(60));
    // 512 blocks at the cap take 256 s; twice that is a failed run.
    udp = download_once(f, true, std::chrono::seconds(600));
    if (udp == 0 || tcp == 0) {
      state.SkipWithError(udp == 0 ? "the UDP download did not complete" : "the TCP download did not complete");
      break;
    }
    state.SetIterationTime(udp);
  }
  if (udp > 0 && tcp > 0) {
    const double cap = kCapPerSource;
    state.counters["udp_bytes_per_second"] = static_cast<double>(kFileBytes) / udp;
    state.counters["cap_bytes_per_second"] = cap;
    state.counters["of_cap"] = static_cast<double>(kFileBytes) / udp / cap;
    state.counters["tcp_bytes_per_second"] = static_cast<double>(kFileBytes) / tcp;
  }
  nelvo::overlay::set_loopback_peers(false);
}
BENCHMARK(BM_UdpDownload4MiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
