// The download side of the download benchmark in a process of its own: it
// links only what the download client needs, so that its resident memory is
// the client's (code, heap, stacks, buffers) and not that of the benchmark
// program with every library of the suite and the uploaders beside it.
//
//   nelvo-download-side <folder> <hash, 40 hex digits> <size> <ipv4:port>...
//
// The client thread is started first and the download is queued once the
// thread runs its loop, as a user queues a download in a running client.
// Printed on success (exit code 0), one "name value" a line:
//   seconds        from the queueing to the completion of the download
//   turns          loop turns of the download thread in that time
//   peak_rss_kib   the process's peak resident memory (VmHWM), whole life
//   anon_rss_kib   highest anonymous resident memory (RssAnon: heap,
//                  stacks, buffers), sampled every 100 ms
// Exit code 2 for bad arguments, 3 when the download did not complete in
// 10 minutes.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/dispatcher.h"
#include "core/util.h"
#include "overlay/nodes.h"
#include "platform/socket.h"
#include "share/download.h"

namespace {

namespace fs = std::filesystem;
using nelvo::ByteString;
using Clock = std::chrono::steady_clock;

std::uint64_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string name = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(name, 0) == 0) return std::stoull(line.substr(name.size()));
  return 0;
}

// "a.b.c.d:port" as the client's address (first octet lowest) and port.
bool parse_source(const std::string& text, std::pair<std::uint32_t, std::uint16_t>& out) {
  unsigned a = 0, b = 0, c = 0, d = 0, port = 0;
  char tail = 0;
  if (std::sscanf(text.c_str(), "%u.%u.%u.%u:%u%c", &a, &b, &c, &d, &port, &tail) != 5) return false;
  if (a > 255 || b > 255 || c > 255 || d > 255 || port == 0 || port > 65535) return false;
  out = {nelvo::platform::Ipv4::from(static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b),
                                     static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(d))
             .to_memory(),
         static_cast<std::uint16_t>(port)};
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s <folder> <hash hex> <size> <ipv4:port>...\n", argv[0]);
    return 2;
  }
  const fs::path run = argv[1];
  const ByteString hash = nelvo::core::tutil::hex_to_bytes(argv[2]);
  const std::uint64_t size = std::strtoull(argv[3], nullptr, 10);
  nelvo::share::NewDownload d;
  for (int i = 4; i < argc; ++i) {
    std::pair<std::uint32_t, std::uint16_t> s;
    if (!parse_source(argv[i], s)) {
      std::fprintf(stderr, "not a source: %s\n", argv[i]);
      return 2;
    }
    d.sources.push_back(s);
  }
  if (hash.size() != 20 || size == 0) {
    std::fprintf(stderr, "a 20-byte hash and a size are needed\n");
    return 2;
  }
  nelvo::overlay::set_loopback_peers(true);
  auto& main = nelvo::core::MainDispatcher::instance();
  main.set_main_thread();
  std::error_code ec;
  fs::create_directories(run / "sync", ec);
  fs::create_directories(run / "transactions", ec);

  std::atomic<bool> done{false};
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
  client.Start();
  // The thread's start-up (its first rest and the resume scan) is not part
  // of any download: the download is queued once the loop turns.
  while (client.turns() == 0) main.wait_for_work(5);

  d.hash = hash;
  d.size = size;
  d.name = "shared.bin";
  nelvo::share::queue_new_download(d);
  const auto t0 = Clock::now();
  const std::uint64_t turns0 = client.turns();
  std::uint64_t anon_peak = 0;
  auto last_sample = Clock::now();
  while (!done && Clock::now() - t0 < std::chrono::minutes(10)) {
    main.wait_for_work(5);
    if (Clock::now() - last_sample > std::chrono::milliseconds(100)) {
      last_sample = Clock::now();
      anon_peak = std::max(anon_peak, status_kib("RssAnon"));
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const std::uint64_t turns = client.turns() - turns0;
  anon_peak = std::max(anon_peak, status_kib("RssAnon"));
  client.Terminate();
  while (!client.Finished()) main.wait_for_work(5);
  client.WaitFor();
  if (!done) {
    std::fprintf(stderr, "the download did not complete\n");
    return 3;
  }
  std::printf("seconds %.6f\nturns %llu\npeak_rss_kib %llu\nanon_rss_kib %llu\n", seconds,
              static_cast<unsigned long long>(turns), static_cast<unsigned long long>(status_kib("VmHWM")),
              static_cast<unsigned long long>(anon_peak));
  return 0;
}
