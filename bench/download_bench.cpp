// The download client fetching a 64 MiB file over loopback from one and
// from four of our own upload servers, with its own thread and the real
// clock. The uploaders run here; the client runs in a fresh process of its
// own (nelvo-download-side, which links only the download client), queued
// once its thread runs, so that the figures are the client's. Its pacing
// lets each receiving source read at most twenty 1024-byte blocks per loop
// turn, so the cap per source is 20480 bytes divided by the measured turn
// time (the turn's work plus its 10 ms sleep). The benchmark reports the
// measured rate (bytes_per_second, from the queueing of the download to its
// completion), the cap of the sources ("cap_bytes_per_second"), their ratio
// ("of_cap", target at least 0.8), and the download process's memory: its
// peak resident memory over its whole life ("peak_rss_mib": the mapped code
// of the client and its libraries, the heap, the stacks and the buffers;
// target under 64 MiB, as the file is never held in memory) and the highest
// anonymous resident memory sampled every 100 ms ("anon_rss_mib": heap,
// stacks, buffers). `curl` fetching the same file from a local nginx is a
// reference only.
//
// Four sources against one: the client opens at most one new connection
// per download per second, so with four sources the second to fourth start
// one, two and three seconds after the first. The four-source run compares
// the whole download's average with the one-source run's ("whole_vs_one",
// target at least 3). The rate of a set of sources is also taken while all
// of them take part ("steady_bytes_per_second": from the moment every
// uploader has sent its first bytes until fewer bytes remain than one piece
// per source; "steady_vs_one").
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include "core/dispatcher.h"
#include "core/bytes.h"
#include "crypto/sha1.h"
#include "core/util.h"
#include "overlay/nodes.h"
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

extern "C" char** environ;

// The download side's printed figures ("name value" lines).
struct SideFigures {
  double seconds = 0;
  std::uint64_t turns = 0, peak_rss_kib = 0, anon_rss_kib = 0;
};

// Starts the download side; its output goes to `out`.
pid_t start_download_side(const std::vector<std::string>& args, const fs::path& out) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

SideFigures read_side_figures(const fs::path& out) {
  SideFigures f;
  std::ifstream in(out);
  std::string name;
  while (in >> name) {
    if (name == "seconds") in >> f.seconds;
    else if (name == "turns") in >> f.turns;
    else if (name == "peak_rss_kib") in >> f.peak_rss_kib;
    else if (name == "anon_rss_kib") in >> f.anon_rss_kib;
    else in.ignore(1 << 20, '\n');
  }
  return f;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// An upload server whose loop the benchmark runs itself, resting between
// passes as the server's own thread does (until a request comes in, at most
// 15 ms) rather than spinning: the peer behaves as it does in use.
struct BenchUpload : nelvo::share::tupload {
  using nelvo::share::tupload::tupload;
  using nelvo::share::tupload::wait_for_requests;
};

// The one-source run's figures, for the four-source run's comparison.
double g_one_whole = 0, g_one_steady = 0;

void BM_Download64MiB(benchmark::State& state) {
  Fixture& f = fixture();
  const int sources = static_cast<int>(state.range(0));
  double steady = 0;
  nelvo::overlay::set_loopback_peers(true);
  nelvo::core::MainDispatcher::instance().set_main_thread();
  double seconds = 0, cap = 0;
  SideFigures side;
  for (auto _ : state) {
    const fs::path run = f.dir / ("run" + std::to_string(sources));
    fs::remove_all(run);
    fs::create_directories(run / "transactions");
    fs::create_directories(run / "cache");
    nelvo::share::tsync index({run / "cache", run / "transactions", "sharel.pgp", "shareh.pgp"});
    const std::uint32_t offset = index.index_completed_download(
        f.hash, kFileBytes, nelvo::share::tsync::piece_size_for(kFileBytes), f.pieces, {});
    std::vector<std::unique_ptr<BenchUpload>> servers;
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
        nelvo::core::put_le32(b, ip);
        nelvo::core::put_le16(b, *port);
        nelvo::core::put_le32(b, ip);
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
      servers.push_back(std::make_unique<BenchUpload>(std::move(e)));
      servers.back()->open_listener();
      *port = servers.back()->listening_port();
      servers.back()->refresh_settings();
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> loops;
    // What each uploader has sent so far (its loop reads its own counter).
    std::vector<std::atomic<std::uint64_t>> sent(servers.size());
    for (std::size_t i = 0; i < servers.size(); ++i)
      loops.emplace_back([&stop, server = servers[i].get(), out = &sent[i]] {
        while (!stop) {
          const bool moved = server->pass();
          out->store(server->total_uploaded());
          if (!moved) server->wait_for_requests(15);
        }
      });
    std::vector<std::string> args{NELVO_DOWNLOAD_SIDE, (run / "side").string(),
                                  nelvo::core::tutil::bytes_to_hex(f.hash), std::to_string(kFileBytes)};
    for (int i = 0; i < sources; ++i)
      args.push_back("127.0.0." + std::to_string(2 + i) + ":" + std::to_string(ports[static_cast<std::size_t>(i)]));
    const fs::path out = run / "side.txt";
    const pid_t pid = start_download_side(args, out);
    // The steady window: all uploaders sending, more than a piece per
    // source still to come.
    const std::uint64_t window_end = kFileBytes - static_cast<std::uint64_t>(sources) *
                                                      nelvo::share::tsync::piece_size_for(kFileBytes);
    std::optional<std::pair<Clock::time_point, std::uint64_t>> window_start, window_stop;
    int exit_code = -1;
    while (pid > 0) {
      int status = 0;
      const pid_t got = waitpid(pid, &status, WNOHANG);
      if (got == pid) {
        exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (got < 0) break;
      nelvo::core::MainDispatcher::instance().wait_for_work(5);
      std::uint64_t total = 0;
      bool all = true;
      for (const auto& n : sent) {
        total += n.load();
        all = all && n.load() > 0;
      }
      if (all && !window_start) window_start.emplace(Clock::now(), total);
      if (window_start && !window_stop && total >= window_end) window_stop.emplace(Clock::now(), total);
    }
    stop = true;
    for (auto& t : loops) t.join();
    if (exit_code != 0) {
      state.SkipWithError(("the download side failed (" + std::to_string(exit_code) + "): " + read_text(out)).c_str());
      break;
    }
    if (window_start && window_stop && window_stop->first > window_start->first)
      steady = static_cast<double>(window_stop->second - window_start->second) /
               std::chrono::duration<double>(window_stop->first - window_start->first).count();
    side = read_side_figures(out);
    seconds = side.seconds;
    const double turn_seconds = side.turns > 0 ? seconds / static_cast<double>(side.turns) : 0.01;
    cap = sources * 20480.0 / turn_seconds;
    state.SetIterationTime(seconds);
  }
  nelvo::overlay::set_loopback_peers(false);
  if (seconds <= 0) return;
  state.counters["bytes_per_second"] = static_cast<double>(kFileBytes) / seconds;
  state.counters["cap_bytes_per_second"] = cap;
  state.counters["of_cap"] = static_cast<double>(kFileBytes) / seconds / cap;
  state.counters["peak_rss_mib"] = static_cast<double>(side.peak_rss_kib) / 1024.0;
  state.counters["anon_rss_mib"] = static_cast<double>(side.anon_rss_kib) / 1024.0;
  state.counters["steady_bytes_per_second"] = steady;
  const double whole = static_cast<double>(kFileBytes) / seconds;
  if (sources == 1) {
    g_one_whole = whole;
    g_one_steady = steady;
  } else if (g_one_whole > 0 && g_one_steady > 0) {
    state.counters["whole_vs_one"] = whole / g_one_whole;
    state.counters["steady_vs_one"] = steady / g_one_steady;
  }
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
