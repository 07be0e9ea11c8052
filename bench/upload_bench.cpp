// The upload server sending a 64 MiB shared file to one downloader over
// loopback, in ranges of at most 20 MiB on one connection, without a
// bandwidth limit. The server's pacing allows each session at most two
// sending passes of ten 1024-byte chunks per main-loop pass, so its cap is
// 20480 bytes divided by the measured time of a pass that moved data. The
// benchmark reports the measured rate (bytes_per_second), the cap
// ("cap_bytes_per_second") and their ratio ("of_cap", target at least 0.8);
// `curl` fetching the same file from a local nginx is a reference only.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

#include "core/dispatcher.h"
#include "core/util.h"
#include "crypto/crypto.h"
#include "crypto/peer_constants.h"
#include "share/upload.h"
#include "share/upload_wire.h"
#include "support/certs.h"
#include "support/child_process.h"
#include "support/nginx_server.h"

namespace {

namespace fs = std::filesystem;
using nelvo::ByteString;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kFileBytes = 64ull << 20;
constexpr std::uint64_t kRange = 20ull << 20;

// What both benchmarks share: a temporary folder, a test certificate authority, a running nginx
// and one 64 MiB file in nginx's web folder. The upload server and curl read that same file, so
// their figures cover the same bytes.
struct Fixture {
  fs::path dir;
  fs::path file;
  // A fixed label, not a digest worked out from the file. The lookup in the benchmark compares
  // requests with this value alone.
  ByteString hash = ByteString(20, '\x5a');
  std::unique_ptr<nelvo::testing::TestCa> ca;
  std::unique_ptr<nelvo::testing::NginxServer> nginx;

  Fixture() {
    // mkdtemp writes the chosen name over the X characters, so it needs this string's own writable
    // buffer.
    std::string tmpl = (fs::temp_directory_path() / "nelvo-upload-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("cannot create the benchmark folder");
    dir = tmpl;
    fs::create_directories(dir / "transactions");
    ca = std::make_unique<nelvo::testing::TestCa>(dir / "ca");
    auto cert = ca->issue("server", {"127.0.0.1"});
    nginx = std::make_unique<nelvo::testing::NginxServer>(nelvo::testing::NginxOptions{cert.cert, cert.key, ""});
    file = nginx->www() / "shared.bin";
    // The fixed seed gives the same contents on each run. A block is 65536 words of 8 bytes, 512
    // KiB, so 128 writes make exactly 64 MiB.
    std::mt19937_64 gen(7);
    std::ofstream out(file, std::ios::binary);
    std::vector<std::uint64_t> block(1 << 16);
    for (std::uint64_t done = 0; done < kFileBytes; done += block.size() * 8) {
      for (auto& v : block) v = gen();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }
  // nginx is stopped before the folder with its certificates is deleted. The error_code overload
  // keeps a failed removal from throwing out of the destructor.
  ~Fixture() {
    nginx.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Built on first use, so a run that selects neither benchmark writes no file and starts no nginx.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Encodes one field as a two-byte length, a type byte and the value. The length counts the value
// alone: a 20-byte hash takes 23 bytes in all. Values must stay below 65536 bytes, or the cast
// cuts the length short.
ByteString field(std::uint8_t type, const ByteString& value) {
  return nelvo::core::tutil::u16_to_bytes(static_cast<std::uint16_t>(value.size())) +
         ByteString(1, static_cast<char>(type)) + value;
}

// Builds the framed request for the bytes first to last, both included. The 0x4242 placed in field
// 50 is the same number the benchmark later passes to unscramble the reply's head, so change the
// two together.
ByteString range_request(const ByteString& hash, std::uint64_t first, std::uint64_t last) {
  ByteString body(1, '\x01');
  body += field(50, ByteString(1, '\x01') + nelvo::core::tutil::u16_to_bytes(0x4242));
  body += field(1, hash);
  body += field(9, "KZAR 0.0.1.3054");
  body += field(11, nelvo::core::tutil::u64_to_bytes(first) + nelvo::core::tutil::u64_to_bytes(last));
  return nelvo::share::build_frame(body);
}

void BM_UploadServer64MiB(benchmark::State& state) {
  Fixture& f = fixture();
  nelvo::share::UploadEnvironment env;
  // Port 0 lets the system pick a free port; the client asks listening_port() for the real one.
  env.port = [] { return std::uint16_t{0}; };
  env.upload_band_allow = [] { return 0u; };
  env.limit_upload = [] { return std::uint8_t{4}; };
  env.max_upload_per_ip = [] { return std::uint8_t{0}; };
  env.more_resource_use_on_idle = [] { return false; };
  env.my_address_block = [] { return ByteString(10, '\0'); };
  env.uid = [] { return ByteString("bench"); };
  env.external_address_text = [] { return ByteString("0.0.0.0"); };
  env.indexing_runs = [] { return false; };
  env.router_runs = [] { return false; };
  env.shares_any = [] { return true; };
  env.lookup = [&f](const ByteString& hash, std::uint16_t) -> std::optional<nelvo::share::SharedFileInfo> {
    if (hash != f.hash) return std::nullopt;
    nelvo::share::SharedFileInfo i;
    i.path = f.file.string();
    i.size = kFileBytes;
    return i;
  };
  env.publish = [](const nelvo::share::UploadFigures&) {};
  env.transactions_folder = f.dir / "transactions";
  env.listen_address = nelvo::platform::Ipv4::from(127, 0, 0, 1);

  // Plain variables are enough here: the loop thread writes them, and this thread reads them only
  // after join().
  double moving_pass_seconds = 0;
  std::uint64_t moving_passes = 0;
  double data_seconds = 0;
  for (auto _ : state) {
    nelvo::share::tupload server(env);
    if (!server.open_listener()) {
      state.SkipWithError("no listener");
      return;
    }
    server.refresh_settings();
    // The server's own loop, timed pass by pass.
    std::atomic<bool> stop{false};
    // The thread uses server, stop and the totals by reference, so each way out of this iteration
    // has to set stop and join first. Destroying a thread that is still joinable would end the
    // program.
    std::thread loop([&] {
      // The server's main-thread calls run at once on this thread.
      nelvo::core::MainDispatcher::instance().set_main_thread();
      while (!stop) {
        const auto t0 = Clock::now();
        const bool moved = server.pass();
        // Only passes that moved data count towards the cap. Idle passes and the sleep after them
        // would lengthen the average and make the cap look lower.
        if (moved) {
          moving_pass_seconds += std::chrono::duration<double>(Clock::now() - t0).count();
          ++moving_passes;
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
    });
    auto socket = nelvo::platform::TcpSocket::connect({nelvo::platform::Ipv4::from(127, 0, 0, 1), server.listening_port()});
    if (!socket) {
      stop = true;
      loop.join();
      state.SkipWithError("no connection");
      return;
    }
    while (!*socket->connect_progress()) std::this_thread::yield();
    std::vector<char> buf(1 << 20);
    for (std::uint64_t first = 0; first < kFileBytes; first += kRange) {
      // last is inclusive, hence the minus one. Three ranges hold 20 MiB; the fourth starts at 60
      // MiB, ends at byte 67108863 and holds 4 MiB.
      const std::uint64_t last = std::min(kFileBytes, first + kRange) - 1;
      const ByteString request = range_request(f.hash, first, last);
      (void)socket->send(request);
      // The rate counts from the first reply byte to the last body byte.
      std::uint64_t got = 0;
      const std::uint64_t want = last - first + 1;
      // Stays empty until bytes arrive, so the server's time to answer is left out. If none
      // arrive, value_or below adds practically nothing to data_seconds.
      std::optional<Clock::time_point> started;
      ByteString head;
      std::size_t body = 0;
      while (body < want) {
        nelvo::platform::PollItem item{socket->fd(), true, false};
        (void)nelvo::platform::wait_ready(std::span(&item, 1), 100);
        auto n = socket->receive(std::span(buf.data(), buf.size()));
        if (!n) break;
        if (*n == 0) continue;
        if (!started) started = Clock::now();
        got += *n;
        // The head may come in pieces, so the gathered bytes are unscrambled again from the start
        // after each read. body is therefore assigned, not added to: with 1000 plain bytes and the
        // blank line found at 296, it becomes 700. The size is tested before appending, so one
        // large read can take head far past 4096; after that, reads are just added to body.
        if (head.size() < 4096 && head.find("\r\n\r\n") == ByteString::npos) {
          head.append(buf.data(), *n);
          std::uint16_t key_out = 0;
          const ByteString plain = nelvo::crypto::tcrypto::unscramble_c_with_key_out(head, 0x4242, key_out);
          const std::size_t end = plain.find("\r\n\r\n");
          if (end != ByteString::npos) body = plain.size() - end - 4;
        } else {
          body += *n;
        }
      }
      data_seconds += std::chrono::duration<double>(Clock::now() - started.value_or(Clock::now())).count();
      // Leaves only the range loop, so the stop and join below still run.
      if (body < want) {
        state.SkipWithError("short reply");
        break;
      }
    }
    // The loop has to end before server goes out of scope, since it keeps calling server.pass().
    stop = true;
    loop.join();
  }
  // Covers only the time between first and last reply bytes, summed over all ranges and
  // iterations. The library's own bytes_per_second also includes starting the server, connecting
  // and waiting for replies.
  const double rate = static_cast<double>(kFileBytes) * static_cast<double>(state.iterations()) / data_seconds;
  // The fallback of one second avoids a division by zero when no pass moved data.
  const double pass_time = moving_passes ? moving_pass_seconds / static_cast<double>(moving_passes) : 1;
  // With passes of 50 microseconds the cap is 20480 / 0.00005, or 409.6 million bytes per second;
  // a rate of 350 million would then give an of_cap of about 0.85.
  const double cap = 20480.0 / pass_time;
  state.SetBytesProcessed(static_cast<std::int64_t>(kFileBytes * state.iterations()));
  state.counters["rate_bytes_per_second"] = rate;
  state.counters["cap_bytes_per_second"] = cap;
  state.counters["of_cap"] = rate / cap;
  state.counters["pass_us"] = pass_time * 1e6;
}
// Real time is needed because the sending happens on another thread, which the default CPU time of
// the benchmark's thread would miss.
BENCHMARK(BM_UploadServer64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_UploadCurlFromNginx64MiB(benchmark::State& state) {
  Fixture& f = fixture();
  const fs::path out = f.dir / "curl.download";
  for (auto _ : state) {
    auto r = nelvo::testing::run_program({"curl", "-s", "-f", "--cacert", f.ca->root_cert().string(), "-o",
                                          out.string(), f.nginx->url("/shared.bin")});
    // With -f curl also exits non-zero on an HTTP error status, so an error page can't pass for
    // the file.
    if (r.exit_code != 0) state.SkipWithError(r.output.c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(kFileBytes * state.iterations()));
}
BENCHMARK(BM_UploadCurlFromNginx64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
