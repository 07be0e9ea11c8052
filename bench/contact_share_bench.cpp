// A file shared with a contact: 20 MiB of random bytes from one suite node
// (tools/suite-node) to another, as contacts, through an overlay-node router
// on loopback, each in its own process and sandbox on the real clock;
// against curl fetching the same file from the SFTP server the remote
// locations' tests use (rclone) on loopback, in the same run. Ours is timed
// from the receiver's Accept to the end of its tile (every byte written and
// the file named); curl's is its process, from its start to its end. Each
// side the best of NELVO_SHARE_ROUNDS rounds (3), the two alternating.
// Counters: each side's MiB/s and ours over curl's. Ours must reach at
// least 8 MiB/s: the receiver keeps several reads on their way, and the
// router and the leaves wake as soon as a frame can move.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "overlay/node_process.h"
#include "support/remote_servers.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nelvo::overlay::testing::Node;
using nelvo::overlay::testing::words;

constexpr std::size_t kFileBytes = std::size_t{20} << 20;
const std::string kPassword = "bench-pass";
const auto kIdle = [] {};

struct User {
  const char* pin;
  const char* address;
  const char* mac;
  std::unique_ptr<Node> node;
};

struct Fixture {
  fs::path dir;
  std::unique_ptr<nelvo::testing::SftpServer> sftp;
  std::unique_ptr<Node> router;
  User a{"1a2b3c4d", "127.0.71.2", "00:16:3e:71:00:02", nullptr};
  User b{"3c4d5e6f", "127.0.71.3", "00:16:3e:71:00:03", nullptr};
  std::string error;

  Fixture() {
    dir = fs::temp_directory_path() / ("nelvo-share-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir / "served");
    {
      std::mt19937_64 gen(7);
      std::ofstream out(dir / "served/big.bin", std::ios::binary);
      std::vector<std::uint64_t> block(1 << 15);
      for (std::size_t written = 0; written < kFileBytes; written += block.size() * 8) {
        for (auto& v : block) v = gen();
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
      }
    }
    sftp = std::make_unique<nelvo::testing::SftpServer>(dir / "served", kPassword, dir / "hostkey", dir / "rclone");
    router = std::make_unique<Node>(std::vector<std::string>{"--address", "127.0.71.10", "--port", "5710"});
    router->say("serve");
    const std::string served = router->next_line("event router ", kIdle, std::chrono::seconds(60));
    if (served.empty()) {
      error = "the router did not start (build the overlay-node target)";
      return;
    }
    const std::string port = served.substr(13);
    const fs::path program = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "tools/suite-node/suite-node";
    for (User* u : {&a, &b})
      u->node = std::make_unique<Node>(std::vector<std::string>{"--address", u->address, "--mac", u->mac, "--seed",
                                                                "127.0.71.10:" + port},
                                       dir / u->pin, program);
    const std::pair<std::string, std::string> steps[] = {{"", "event state 0"},
                                                         {"register ", "event state 9"},
                                                         {"signout", "event signed out"},
                                                         {"signin ", "event proven 1"}};
    for (const auto& [command, done] : steps) {
      for (User* u : {&a, &b})
        if (!command.empty()) u->node->say(command.back() == ' ' ? command + u->pin + " pw-" + u->pin : command);
      for (User* u : {&a, &b})
        if (!u->node->wait_for(done, kIdle, std::chrono::seconds(180))) {
          error = std::string("node ") + u->pin + " never told " + done + " (build the suite-node target)";
          return;
        }
    }
    a.node->say(std::string("request ") + b.pin);
    for (int i = 0; i < 600; ++i) {
      b.node->say(std::string("contact ") + a.pin);
      if (b.node->next_line("contact ", kIdle).find("auth=0") != std::string::npos) break;
    }
    b.node->say(std::string("accept ") + a.pin);
    for (int i = 0; i < 600; ++i) {
      a.node->say(std::string("contact ") + b.pin);
      if (a.node->next_line("contact ", kIdle).find("auth=2") != std::string::npos) return;
    }
    error = "the two never became contacts";
  }
  ~Fixture() {
    a.node.reset();
    b.node.reset();
    router.reset();
    sftp.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  static Fixture& get() {
    static Fixture f;
    return f;
  }
};

// One share from A to B into a fresh folder: the seconds from B's Accept to
// the end of B's tile, or -1.
double share_once(Fixture& f, int round) {
  const fs::path in = f.dir / ("in-" + std::to_string(round));
  fs::create_directories(in);
  f.a.node->say(std::string("share ") + f.b.pin + " " + (f.dir / "served/big.bin").string());
  std::string tid;
  for (int i = 0; i < 20 && tid.empty(); ++i) {
    const auto w = words(f.b.node->next_line("event transfer new ", kIdle, std::chrono::seconds(60)));
    if (w.size() >= 8 && w[4] == "receive") tid = w[3];
  }
  if (tid.empty()) return -1;
  const auto start = std::chrono::steady_clock::now();
  f.b.node->say("accept " + tid + " " + in.string());
  const std::string end = f.b.node->next_line("event transfer end " + tid + " ", kIdle, std::chrono::seconds(600));
  const auto stop = std::chrono::steady_clock::now();
  std::error_code ec;
  if (end != "event transfer end " + tid + " ring=" + std::to_string(kFileBytes) + "/" + std::to_string(kFileBytes) ||
      fs::file_size(in / "big.bin", ec) != kFileBytes)
    return -1;
  fs::remove_all(in, ec);
  return std::chrono::duration<double>(stop - start).count();
}

// curl's fetch of the file over SFTP, in a process of its own: its seconds,
// or -1.
double curl_once(Fixture& f) {
  const fs::path out = f.dir / "curl.bin";
  const std::string url = "sftp://127.0.0.1:" + std::to_string(f.sftp->port()) + "/big.bin";
  std::vector<std::string> argv = {"curl", "-sS", "-k", "-u", "alice:" + kPassword, "-o", out.string(), url};
  std::vector<char*> args;
  for (auto& s : argv) args.push_back(s.data());
  args.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const auto stop = std::chrono::steady_clock::now();
  std::error_code ec;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || fs::file_size(out, ec) != kFileBytes) return -1;
  fs::remove(out, ec);
  return std::chrono::duration<double>(stop - start).count();
}

void BM_ContactShare20MiB(benchmark::State& state) {
  Fixture& f = Fixture::get();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  const char* env = std::getenv("NELVO_SHARE_ROUNDS");
  const int rounds = std::max(1, std::atoi(env ? env : "3"));
  double best[2] = {1e30, 1e30};
  for (auto _ : state) {
    for (int r = 0; r < rounds; ++r) {
      const double ours = share_once(f, r);
      const double curl = curl_once(f);
      if (ours < 0 || curl < 0) {
        state.SkipWithError(ours < 0 ? "the share failed" : "curl failed (is curl there?)");
        return;
      }
      best[0] = std::min(best[0], ours);
      best[1] = std::min(best[1], curl);
    }
    state.SetIterationTime(best[0]);
  }
  const double mib = static_cast<double>(kFileBytes) / (1 << 20);
  state.counters["nelvo_MiBps"] = mib / best[0];
  state.counters["curl_sftp_MiBps"] = mib / best[1];
  state.counters["ratio"] = best[1] / best[0];
}
BENCHMARK(BM_ContactShare20MiB)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

}  // namespace
