// The download client fetching a 64 MiB file over loopback from one and
// from four of our own upload servers, with its own thread and the real
// clock. Its pacing lets each receiving source read at most twenty 1024-byte
// blocks per loop turn, so the cap per source is 20480 bytes divided by the
// measured turn time (the turn's work plus its 10 ms sleep). The benchmark
// reports the measured rate (bytes_per_second), the cap of the sources
// ("cap_bytes_per_second"), their ratio ("of_cap", target at least 0.8) and
// the process's peak resident memory while the download runs ("peak_rss_mib",
// counted from the download's start, about 50 MiB of it the mapped program
// and libraries) and the highest anonymous resident memory sampled every
// 100 ms ("anon_rss_mib": heap, stacks, buffers). Target: under 64 MiB, as
// the file is never held in memory. `curl`
// fetching the same file from a local nginx is a reference only.
//
// Four sources against one: the client opens at most one new connection
// per download per second, so with four sources the second to fourth start
// one, two and three seconds after the first, a start-up that a 12-second
// run cannot make up. The rate of a set of sources is therefore also taken
// while all of them take part ("steady_bytes_per_second": from the moment
// every uploader has sent its first bytes until fewer bytes remain than one
// piece per source), and the four-source run compares both figures with the
// one-source run's ("steady_vs_one", target at least 3; "whole_vs_one", the
// whole download's average, start-up included).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>

#include "core/dispatcher.h"
#include "crypto/sha1.h"
#include "overlay/nodes.h"
#include "share/download.h"
#include "share/file_io.h"
#include "share/index.h"
#include "share/upload.h"
#include "noise_file.h"
#include "support/certs.h"
#include "support/child_process.h"
#include "support/nginx_server.h"

namespace {

namespace fs = std::filesystem;
using nelvo::ByteString;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kFileBytes = 64ull << 20;

struct Fixture {
  fs::path dir, file;
  ByteString hash;
  std::vector<ByteString> pieces;
  std::unique_ptr<nelvo::testing::TestCa> ca;
  std::unique_ptr<nelvo::testing::NginxServer> nginx;

  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "nelvo-download-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("cannot create the benchmark folder");
    dir = tmpl;
    ca = std::make_unique<nelvo::testing::TestCa>(dir / "ca");
    auto cert = ca->issue("server", {"127.0.0.1"});
    nginx = std::make_unique<nelvo::testing::NginxServer>(nelvo::testing::NginxOptions{cert.cert, cert.key, "", ""});
    file = nginx->www() / "shared.bin";
    nelvo::bench::NoiseFile made = nelvo::bench::write_noise_file(file, kFileBytes, 9);
    hash = made.hash;
    pieces = std::move(made.pieces);
  }
  ~Fixture() {
    nginx.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Restarts the peak-resident count, so that the figure covers the download
// and not the making of the test file before it.
void reset_peak_rss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

std::uint64_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string name = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(name, 0) == 0) return std::stoull(line.substr(name.size()));
  return 0;
}
std::uint64_t peak_rss_kib() { return status_kib("VmHWM"); }
// Resident memory that is not a mapped file (the program's code and its
// libraries are about 50 MiB of the process's resident pages): the heap,
// the stacks and the buffers of the client and the uploaders.
std::uint64_t anon_rss_kib() { return status_kib("RssAnon"); }

// The one-source run's figures, for the four-source run's comparison.
double g_one_whole = 0, g_one_steady = 0;

void BM_Download64MiB(benchmark::State& state) {
  Fixture& f = fixture();
  const int sources = static_cast<int>(state.range(0));
  double steady = 0;
  nelvo::overlay::set_loopback_peers(true);
  nelvo::core::MainDispatcher::instance().set_main_thread();
  double seconds = 0, cap = 0;
  std::uint64_t anon_peak = 0;
  for (auto _ : state) {
    const fs::path run = f.dir / ("run" + std::to_string(sources));
    fs::remove_all(run);
    fs::create_directories(run / "sync");
    fs::create_directories(run / "transactions");
    fs::create_directories(run / "cache");
    nelvo::share::tsync index({run / "cache", run / "transactions", "sharel.pgp", "shareh.pgp"});
    const std::uint32_t offset = index.index_completed_download(
        f.hash, kFileBytes, nelvo::share::tsync::piece_size_for(kFileBytes), f.pieces, {});
    std::vector<std::unique_ptr<nelvo::share::tupload>> servers;
    std::vector<std::uint16_t> ports(static_cast<std::size_t>(sources));
    for (int i = 0; i < sources; ++i) {
      nelvo::share::UploadEnvironment e;
      const std::uint32_t ip = nelvo::platform::Ipv4::from(127, 0, 0, static_cast<std::uint8_t>(2 + i)).to_memory();
      std::uint16_t* port = &ports[static_cast<std::size_t>(i)];
      e.port = [] { return std::uint16_t{0}; };
      e.upload_band_allow = [] { return 0u; };
      e.limit_upload = [] { return std::uint8_t{8}; };
      e.max_upload_per_ip = [] { return std::uint8_t{0}; };
      e.more_resource_use_on_idle = [] { return false; };
      e.my_address_block = [ip, port] {
        ByteString b;
        nelvo::share::io::put_u32(b, ip);
        nelvo::share::io::put_u16(b, *port);
        nelvo::share::io::put_u32(b, ip);
        return b;
      };
      e.uid = [i] { return ByteString("bench") + std::to_string(i); };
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
      e.publish = [](const nelvo::share::UploadFigures&) {};
      e.index_file = index.index_file();
      e.transactions_folder = run / "transactions";
      e.listen_address = nelvo::platform::Ipv4::from_memory(ip);
      servers.push_back(std::make_unique<nelvo::share::tupload>(std::move(e)));
      servers.back()->open_listener();
      *port = servers.back()->listening_port();
      servers.back()->refresh_settings();
    }
    std::atomic<bool> stop{false}, done{false};
    std::vector<std::thread> loops;
    // What each uploader has sent so far (its loop reads its own counter).
    std::vector<std::atomic<std::uint64_t>> sent(servers.size());
    for (std::size_t i = 0; i < servers.size(); ++i)
      loops.emplace_back([&stop, server = servers[i].get(), out = &sent[i]] {
        while (!stop) {
          const bool moved = server->pass();
          out->store(server->total_uploaded());
          if (!moved) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
    nelvo::share::DownloadEnvironment env;
    env.sync_folder = run / "sync";
    env.transactions_folder = run / "transactions";
    env.download_band_allow = [] { return 0u; };
    env.upload_band_allow = [] { return 0u; };
    env.max_download_allowed = [] { return std::uint8_t{0}; };
    env.max_connections = [] { return std::int64_t{0}; };
    env.signed_in = [] { return true; };
    env.off_line = [] { return false; };
    env.firewalled = [] { return false; };
    env.external_address_text = [] { return ByteString("9.9.9.9"); };
    env.local_address = [] { return 0u; };
    env.my_address_block = [] { return ByteString(10, '\0'); };
    env.listening_port = [] { return std::uint16_t{0}; };
    env.alias = [] { return ByteString("bench"); };
    env.add_nodes = [](std::string_view) {};
    env.index_completed = [](const ByteString&, std::uint64_t, std::uint32_t, const std::vector<ByteString>&) {
      return 0u;
    };
    env.on_completed = [&done](const nelvo::share::DownloadEnvironment::Completed&) { done = true; };
    env.resume_scan = false;
    nelvo::share::tdownload client(std::move(env));
    nelvo::share::NewDownload d;
    d.hash = f.hash;
    d.size = kFileBytes;
    d.name = "shared.bin";
    for (int i = 0; i < sources; ++i)
      d.sources.push_back({nelvo::platform::Ipv4::from(127, 0, 0, static_cast<std::uint8_t>(2 + i)).to_memory(),
                           ports[static_cast<std::size_t>(i)]});
    nelvo::share::queue_new_download(d);
    reset_peak_rss();
    const auto t0 = Clock::now();
    client.Start();
    auto last_sample = Clock::now();
    // The steady window: all uploaders sending, more than a piece per
    // source still to come.
    const std::uint64_t window_end = kFileBytes - static_cast<std::uint64_t>(sources) *
                                                      nelvo::share::tsync::piece_size_for(kFileBytes);
    std::optional<std::pair<Clock::time_point, std::uint64_t>> window_start, window_stop;
    while (!done) {
      nelvo::core::MainDispatcher::instance().wait_for_work(5);
      std::uint64_t total = 0;
      bool all = true;
      for (const auto& n : sent) {
        total += n.load();
        all = all && n.load() > 0;
      }
      if (all && !window_start) window_start.emplace(Clock::now(), total);
      if (window_start && !window_stop && total >= window_end) window_stop.emplace(Clock::now(), total);
      if (Clock::now() - last_sample > std::chrono::milliseconds(100)) {
        last_sample = Clock::now();
        anon_peak = std::max(anon_peak, anon_rss_kib());
      }
    }
    if (window_start && window_stop && window_stop->first > window_start->first)
      steady = static_cast<double>(window_stop->second - window_start->second) /
               std::chrono::duration<double>(window_stop->first - window_start->first).count();
    seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const std::uint64_t turns = client.turns();
    const double turn_seconds = turns > 0 ? seconds / static_cast<double>(turns) : 0.01;
    cap = sources * 20480.0 / turn_seconds;
    client.Terminate();
    while (!client.Finished()) nelvo::core::MainDispatcher::instance().wait_for_work(5);
    client.WaitFor();
    stop = true;
    for (auto& t : loops) t.join();
    state.SetIterationTime(seconds);
  }
  state.counters["bytes_per_second"] = static_cast<double>(kFileBytes) / seconds;
  state.counters["cap_bytes_per_second"] = cap;
  state.counters["of_cap"] = static_cast<double>(kFileBytes) / seconds / cap;
  state.counters["peak_rss_mib"] = static_cast<double>(peak_rss_kib()) / 1024.0;
  state.counters["anon_rss_mib"] = static_cast<double>(anon_peak) / 1024.0;
  state.counters["steady_bytes_per_second"] = steady;
  const double whole = static_cast<double>(kFileBytes) / seconds;
  if (sources == 1) {
    g_one_whole = whole;
    g_one_steady = steady;
  } else if (g_one_whole > 0 && g_one_steady > 0) {
    state.counters["whole_vs_one"] = whole / g_one_whole;
    state.counters["steady_vs_one"] = steady / g_one_steady;
  }
  nelvo::overlay::set_loopback_peers(false);
}
BENCHMARK(BM_Download64MiB)->Arg(1)->Arg(4)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Reference only: curl fetching the same file from the local nginx.
void BM_DownloadReferenceCurl(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto r = nelvo::testing::run_program({"curl", "-sk", "-o", "/dev/null", f.nginx->url("/shared.bin")});
    if (r.exit_code != 0) state.SkipWithError("curl failed");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_DownloadReferenceCurl)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
