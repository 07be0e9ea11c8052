// The overlay node at rest, measured on the node program (tools/overlay-node)
// in its own process and sandbox:
//   - an on-line node with 5 idle router links: processor time over a minute
//     (target: under 1% of one core; counter cpu_percent);
//   - an idle node (network started, no routers): resident memory (target:
//     under 32 MiB; counter rss_mib).
// The routers are scripted routers of this process on 127.0.3.x.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "overlay/link.h"
#include "overlay/node_process.h"
#include "overlay/scripted_router.h"
#include "platform/socket.h"


namespace {

namespace fs = std::filesystem;
using nelvo::overlay::testing::Node;
using nelvo::overlay::testing::RouterScript;
using nelvo::overlay::testing::ScriptedRouter;
using nelvo::platform::Ipv4;

// Processor time of a process in clock ticks (user + system).
long cpu_ticks(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  const auto close = s.rfind(')');
  std::istringstream rest(s.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

double rss_mib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

void BM_OnlineNodeWithFiveIdleLinks(benchmark::State& state) {
  std::vector<std::unique_ptr<ScriptedRouter>> routers;
  std::vector<std::string> args{"--address", "127.0.3.1", "--uid", "1A2B3C4D", "--port", "5099"};
  for (int i = 0; i < 5; ++i) {
    routers.push_back(std::make_unique<ScriptedRouter>(Ipv4::from(127, 0, 3, static_cast<std::uint8_t>(i + 2)),
                                                       RouterScript{}));
    args.push_back("--router");
    args.push_back("127.0.3." + std::to_string(i + 2) + ":" + std::to_string(routers.back()->port()));
  }
  Node node(args);
  if (!node.ok()) {
    state.SkipWithError("the node program did not start");
    return;
  }
  node.say("start");
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto logins = [&] {
    std::size_t n = 0;
    for (auto at = seen.find("event login"); at != std::string::npos; at = seen.find("event login", at + 1)) ++n;
    return n;
  };
  while (logins() < 5 && std::chrono::steady_clock::now() < deadline) {
    for (auto& r : routers) r->pump();
    seen += node.read_available();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (logins() < 5) {
    state.SkipWithError("the node did not log in to 5 routers");
    return;
  }
  for (auto _ : state) {
    const long before = cpu_ticks(node.pid());
    const auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(60)) {
      for (auto& r : routers) r->pump();  // takes the keep-alives, says nothing
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double used = static_cast<double>(cpu_ticks(node.pid()) - before) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    state.counters["cpu_percent"] = 100.0 * used / seconds;
  }
}
BENCHMARK(BM_OnlineNodeWithFiveIdleLinks)->Iterations(1)->Unit(benchmark::kSecond);

void BM_IdleNodeResidentMemory(benchmark::State& state) {
  Node node({"--address", "127.0.3.20", "--uid", "1A2B3C4D", "--port", "5098"});
  if (!node.ok()) {
    state.SkipWithError("the node program did not start");
    return;
  }
  node.say("start");
  for (auto _ : state) {
    // Let the leaf set up (it idles one second first), then read the figure.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    (void)node.read_available();
    state.counters["rss_mib"] = rss_mib(node.pid());
  }
}
BENCHMARK(BM_IdleNodeResidentMemory)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
