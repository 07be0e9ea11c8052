// Download speed of the BitTorrent engine on loopback: one torrent (1 GiB of
// 1 MiB pieces; NELVO_BT_BENCH_MIB sets another size in MiB for a quicker
// look) seeded by transmission-daemon, downloaded in the same run from the
// same seed by aria2c and then by the engine. Wall time from start to the
// complete file, tracker round included, for both.
//
// The engine keeps at most 5 requests of 16 KiB in flight to one source and
// refills them once per 10 ms pass, so one source gives it at most
// 5 * 16384 B / 10 ms = 8,192,000 B/s: the pacing cap.
// Target: the engine's rate is at least the lower of 0.5 * aria2's rate and
// 0.9 * the pacing cap. Counters: engine_Bps, aria2_Bps, cap_Bps, target_Bps,
// and met (1 when the target is reached).
//
// transmission-daemon (3.00) answers requests on a 500 ms beat whatever the
// client keeps in flight, so 5 in flight get at most 5 * 16384 B / 0.5 s =
// 163,840 B/s from it; aria2c keeps more in flight as its speed grows.
//
// BM_BtEngineFromAria2Seed is the control: the same download by the engine
// alone from aria2c seeding, which answers a request at once. It shows the
// engine's own pacing apart from the seed's. A block that arrives while a
// pass is still reading is refilled in that pass, so a seed that answers
// within the pass can give more than the cap (of_cap above 1).
//
// Everything runs on 127.0.0.x with the programs' public discovery off
// (support/bt_swarm.h).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>

#include "bt/engine.h"
#include "fs/fs.h"
#include "platform/paths.h"
#include "support/bt_swarm.h"
#include "support/sandbox.h"
#include "support/scoped_env.h"

namespace {

using namespace nelvo;
namespace fsys = std::filesystem;
using testing::Program;
using Clock = std::chrono::steady_clock;

constexpr double kBlock = 16384, kInFlight = 5, kPassSeconds = 0.010;
constexpr double kPacingCap = kInFlight * kBlock / kPassSeconds;

std::int64_t payload_mib() {
  const char* v = std::getenv("NELVO_BT_BENCH_MIB");
  const long n = v ? std::strtol(v, nullptr, 10) : 0;
  return n > 0 ? n : 1024;
}

std::string read_all(const fsys::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A generous bound for one download: far below 100 KB/s something is broken.
int timeout_seconds(std::int64_t bytes) { return 120 + static_cast<int>(bytes / 100000); }

// The payload (random bytes: nothing compresses on the way), its sha256, and
// a data root for the engine, for the whole run.
struct Payload {
  testing::TempDir root;
  testing::ScopedEnv env;
  fsys::path seed_dir, file;
  std::int64_t size = 0;
  std::string sum;
  std::string sync;

  Payload() {
    env.set("NELVO_ROOT", root.str());
    env.set("HOME", (root.path() / "home").string());
    env.clear("XDG_DATA_HOME");
    env.clear("XDG_CONFIG_HOME");
    env.clear("NELVO_AS_ADMIN");
    env.clear("PKEXEC_UID");
    platform::set_effective_uid_for_tests(1000);
    fs::g_fs = new fs::tfs(u"tester", u"pc", u"0000000000000000", 0);
    sync = wide_to_utf8(fs::g_fs->sync_folder());
    seed_dir = root.path() / "seed";
    fsys::create_directories(seed_dir);
    file = seed_dir / "payload.bin";
    size = payload_mib() << 20;
    std::ofstream out(file, std::ios::binary);
    std::mt19937_64 rng(48);
    std::string chunk(1 << 20, '\0');
    for (std::int64_t at = 0; at < size; at += static_cast<std::int64_t>(chunk.size())) {
      for (std::size_t k = 0; k < chunk.size(); k += 8) {
        const std::uint64_t v = rng();
        std::memcpy(&chunk[k], &v, 8);
      }
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
    out.close();
    sum = testing::sha256(file);
  }
  ~Payload() {
    bt::ttorrent::wait_for_creators();
    bt::ttorrent::set_engine_starter(nullptr);
    delete fs::g_fs;
    fs::g_fs = nullptr;
    platform::set_effective_uid_for_tests(std::nullopt);
  }
};

Payload& payload() {
  static Payload p;
  return p;
}

// A swarm of its own for one benchmark: a folder, a torrent of the payload
// announcing to its own opentracker, and that tracker.
struct Swarm {
  fsys::path dir, torrent;
  std::string info_hash;
  std::unique_ptr<Program> tracker;

  explicit Swarm(const std::string& name) : dir(payload().root.path() / name), torrent(dir / "payload.torrent") {
    fsys::create_directories(dir);
    const std::uint16_t port = testing::free_port();
    testing::run_checked({"mktorrent", "-a", "http://127.0.0.1:" + std::to_string(port) + "/announce", "-l", "20",
                          "-o", torrent.string(), payload().file.string()});
    bt::TTorrentParser parsed;
    if (!parsed.Load(read_all(torrent))) throw std::runtime_error("mktorrent's torrent did not load");
    info_hash = parsed.info_hash;
    tracker = testing::start_opentracker(dir, port, info_hash);
  }
};

// The engine downloads the swarm's torrent into the data root as `name`:
// seconds from the hand-over to the complete, renamed file; a negative
// number with `error` set when it fails.
double engine_download(const Swarm& swarm, const std::string& name, std::string& error) {
  auto& p = payload();
  const fsys::path done = p.sync + name;
  double seconds = -1;
  {
    testing::LoopbackEngine engine;
    auto t = testing::transfer_from(read_all(swarm.torrent), p.sync, name);
    if (!t) {
      error = "the torrent did not load";
      return -1;
    }
    const auto start = Clock::now();
    bt::ttorrent::hand_over(t.release());
    if (testing::pump_until([&] { return fsys::exists(done); }, timeout_seconds(p.size))) seconds = seconds_since(start);
  }
  if (seconds < 0) error = "the engine did not finish";
  else if (testing::sha256(done) != p.sum) error = "the engine's copy differs", seconds = -1;
  std::error_code ec;
  fsys::remove(done, ec);
  return seconds;
}

void report(benchmark::State& state, double engine_seconds) {
  const double size = static_cast<double>(payload().size);
  state.SetIterationTime(engine_seconds);
  state.counters["engine_Bps"] = size / engine_seconds;
  state.counters["cap_Bps"] = kPacingCap;
  state.SetLabel(std::to_string(payload_mib()) + " MiB");
}

void BM_BtEngineVsAria2FromTransmission(benchmark::State& state) {
  auto& p = payload();
  for (auto _ : state) {
    Swarm swarm("transmission");
    testing::TransmissionSeed seed(swarm.dir, p.seed_dir);
    seed.start(swarm.torrent, 60 + static_cast<int>(p.size >> 24));

    // aria2c first: it leaves the swarm when done, so the engine then
    // downloads from the seed alone.
    const fsys::path aria2_dir = swarm.dir / "aria2";
    fsys::create_directories(aria2_dir);
    const auto start = Clock::now();
    Program aria2(testing::aria2_download(swarm.torrent, aria2_dir, {"--file-allocation=none"}), swarm.dir / "aria2.log");
    const auto end = start + std::chrono::seconds(timeout_seconds(p.size));
    while (aria2.running() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double aria2_seconds = seconds_since(start);
    if (aria2.running() || aria2.exit_code() != 0 || testing::sha256(aria2_dir / "payload.bin") != p.sum) {
      state.SkipWithError(("aria2c failed: " + read_all(swarm.dir / "aria2.log")).c_str());
      break;
    }
    fsys::remove(aria2_dir / "payload.bin");

    std::string error;
    const double engine_seconds = engine_download(swarm, "from_transmission.bin", error);
    if (engine_seconds < 0) {
      state.SkipWithError(error.c_str());
      break;
    }
    const double aria2_rate = static_cast<double>(p.size) / aria2_seconds;
    const double target = std::min(0.5 * aria2_rate, 0.9 * kPacingCap);
    report(state, engine_seconds);
    state.counters["aria2_Bps"] = aria2_rate;
    state.counters["target_Bps"] = target;
    state.counters["met"] = static_cast<double>(p.size) / engine_seconds >= target ? 1 : 0;
  }
}
BENCHMARK(BM_BtEngineVsAria2FromTransmission)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_BtEngineFromAria2Seed(benchmark::State& state) {
  auto& p = payload();
  for (auto _ : state) {
    Swarm swarm("aria2seed");
    // Seeds what it finds in place; ratio 0 keeps it seeding until stopped.
    const std::uint16_t port = testing::free_port();
    Program seed({"aria2c", "--interface=127.0.0.3", "--listen-port=" + std::to_string(port), "--enable-dht=false",
                  "--enable-dht6=false", "--bt-enable-lpd=false", "--enable-peer-exchange=false",
                  "--disable-ipv6=true", "--seed-ratio=0.0", "--check-integrity=true", "--bt-seed-unverified=true",
                  "--console-log-level=warn", "--summary-interval=0", "--dir=" + p.seed_dir.string(),
                  swarm.torrent.string()},
                 swarm.dir / "aria2.log");
    if (!testing::wait_listening(platform::Ipv4::from(127, 0, 0, 3), port, 60)) {
      state.SkipWithError("the aria2c seed did not start");
      break;
    }
    std::string error;
    const double engine_seconds = engine_download(swarm, "from_aria2.bin", error);
    if (engine_seconds < 0) {
      state.SkipWithError((error + ": " + read_all(swarm.dir / "aria2.log")).c_str());
      break;
    }
    report(state, engine_seconds);
    state.counters["of_cap"] = static_cast<double>(p.size) / engine_seconds / kPacingCap;
  }
}
BENCHMARK(BM_BtEngineFromAria2Seed)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
