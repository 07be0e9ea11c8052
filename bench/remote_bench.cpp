// Download and upload speed of the remote locations' FTP (explicit TLS, from
// pyftpdlib) and SFTP (from rclone) clients against curl moving the same
// 200 MiB file to and from the same server in the same run: over plain
// loopback, and through a relay that holds each direction 2 ms (a 4 ms round
// trip). Then a folder of 500 files of 32 KiB each, up and down over
// loopback: ours is the copy a user starts (the file-operation worker and
// the location's adapter, in nelvo-remote-folder-side), curl's one command
// line naming every file. Each transfer runs in a fresh process of its own,
// ours and curl's alike, the two alternating; the time is that process's,
// from its start to its end, the best of NELVO_REMOTE_ROUNDS rounds (3).
// Target: "ratio" (our speed over curl's) at least 0.8 for each pair of one
// file, and for the FTPS folder both ways (the SFTP folder's is a guard).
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

#include "delay_proxy.h"
#include "support/certs.h"
#include "support/remote_servers.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFileBytes = std::size_t{200} << 20;
constexpr int kFolderFiles = 500;
constexpr std::size_t kFolderFileBytes = std::size_t{32} << 10;
const std::string kFolder = "folder500";

// The name of the folder's i-th file.
std::string folder_file(int i) {
  std::string name = "f";
  name += std::to_string(i);
  name += ".bin";
  return name;
}
constexpr auto kDelay = std::chrono::microseconds(2000);
const std::string kPassword = "bench-pass";
const std::string kRelayAddress = "127.0.0.2";

// Ports the system hands out now, for the FTP server's passive data
// connections (the relay listens on the same ones).
std::vector<std::uint16_t> free_ports(int n) {
  std::vector<std::unique_ptr<nelvo::testing::Listener>> held;
  std::vector<std::uint16_t> ports;
  for (int i = 0; i < n; ++i) {
    held.push_back(std::make_unique<nelvo::testing::Listener>());
    ports.push_back(held.back()->port);
  }
  return ports;
}

struct Fixture {
  fs::path dir;
  std::unique_ptr<nelvo::testing::TestCa> ca;
  std::unique_ptr<nelvo::testing::FtpServer> ftp;
  std::unique_ptr<nelvo::testing::SftpServer> sftp;
  std::unique_ptr<nelvo::bench::DelayProxy> ftp_relay;
  std::unique_ptr<nelvo::bench::DelayProxy> sftp_relay;

  Fixture() {
    dir = fs::temp_directory_path() / ("nelvo-remote-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir / "served");
    fs::create_directories(dir / "ca");
    {
      std::mt19937_64 gen(7);
      std::ofstream out(dir / "served/big.bin", std::ios::binary);
      std::vector<std::uint64_t> block(1 << 17);
      for (std::size_t written = 0; written < kFileBytes; written += block.size() * 8) {
        for (auto& v : block) v = gen();
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
      }
    }
    fs::copy_file(dir / "served/big.bin", dir / "source.bin");
    {
      std::mt19937_64 gen(11);
      std::vector<std::uint64_t> block(kFolderFileBytes / 8);
      fs::create_directories(dir / "served" / kFolder);
      fs::create_directories(dir / "local" / kFolder);
      for (int i = 0; i < kFolderFiles; ++i) {
        for (auto& v : block) v = gen();
        const std::string name = folder_file(i);
        std::ofstream(dir / "served" / kFolder / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(kFolderFileBytes));
        fs::copy_file(dir / "served" / kFolder / name, dir / "local" / kFolder / name);
      }
      fs::create_directories(dir / "served" / "up-ours");
    }
    ca = std::make_unique<nelvo::testing::TestCa>(dir / "ca");
    const auto cert = ca->issue("ftp", {"127.0.0.1", kRelayAddress});
    const std::vector<std::uint16_t> passive = free_ports(8);
    std::string list;
    for (const std::uint16_t p : passive) {
      if (!list.empty()) list += ',';
      list += std::to_string(p);
    }
    ::setenv("NELVO_FTP_PASSIVE_PORTS", list.c_str(), 1);
    ftp = std::make_unique<nelvo::testing::FtpServer>(dir / "served", kPassword, cert.cert, cert.key);
    ::unsetenv("NELVO_FTP_PASSIVE_PORTS");
    sftp = std::make_unique<nelvo::testing::SftpServer>(dir / "served", kPassword, dir / "hostkey", dir / "rclone");
    // The FTP relay keeps the server's ports: a passive data connection
    // goes to the control connection's address at the port the server
    // named, which is then the relay's.
    std::vector<std::uint16_t> ftp_ports{ftp->port()};
    ftp_ports.insert(ftp_ports.end(), passive.begin(), passive.end());
    ftp_relay = std::make_unique<nelvo::bench::DelayProxy>(kRelayAddress, ftp_ports, "127.0.0.1", 0, kDelay);
    sftp_relay = std::make_unique<nelvo::bench::DelayProxy>(kRelayAddress, std::vector<std::uint16_t>{0}, "127.0.0.1",
                                                            sftp->port(), kDelay);
  }
  ~Fixture() {
    ftp_relay.reset();
    sftp_relay.reset();
    ftp.reset();
    sftp.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // rclone's server keeps each folder's listing for minutes: a folder the
  // benchmark removed on the disk would still stand for it, so an upload
  // into it starts with a server that has not seen it yet.
  void restart_sftp() {
    const std::uint16_t port = sftp->port();
    sftp.reset();
    sftp = std::make_unique<nelvo::testing::SftpServer>(dir / "served", kPassword, dir / "hostkey", dir / "rclone", port);
  }
  static Fixture& get() {
    static Fixture f;
    return f;
  }
};

// Runs argv to its end; the seconds it took, or -1 when it failed.
double timed_run(const std::vector<std::string>& argv, const fs::path& log) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const auto end = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double>(end - start).count();
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

enum class Protocol { ftp, sftp };

// The command line of one transfer: ours (nelvo-remote-side) or curl's.
std::vector<std::string> command(const Fixture& f, Protocol protocol, bool down, bool relayed, bool curl) {
  const bool is_ftp = protocol == Protocol::ftp;
  const std::string host = relayed ? kRelayAddress : "127.0.0.1";
  const std::uint16_t port = is_ftp ? f.ftp->port() : (relayed ? f.sftp_relay->port() : f.sftp->port());
  const std::string remote = down ? "/big.bin" : (curl ? "/up-curl.bin" : "/up-ours.bin");
  const fs::path local = down ? f.dir / (curl ? "curl.bin" : "ours.bin") : f.dir / "source.bin";
  if (!curl) {
    return {NELVO_REMOTE_SIDE, is_ftp ? "ftp" : "sftp", down ? "down" : "up", host, std::to_string(port), "alice",
            kPassword, remote, local.string(),
            is_ftp ? f.ca->root_cert().string() : (f.dir / "known_hosts").string()};
  }
  const std::string url = std::string(is_ftp ? "ftp://" : "sftp://") + host + ":" + std::to_string(port) + remote;
  std::vector<std::string> argv = {"curl", "-sS", "-u", "alice:" + kPassword};
  if (is_ftp) {
    argv.insert(argv.end(), {"--ssl-reqd", "--cacert", f.ca->root_cert().string()});
  } else {
    argv.push_back("-k");  // our side checks the host key; curl is told to skip it
  }
  argv.insert(argv.end(), {down ? "-o" : "-T", local.string(), url});
  return argv;
}

// A folder's copy: ours through the worker and the adapter, curl's with every
// file on its command line. Each goes to a place of its own, emptied first.
std::vector<std::string> folder_command(Fixture& f, Protocol protocol, bool down, bool curl) {
  const bool is_ftp = protocol == Protocol::ftp;
  const std::uint16_t port = is_ftp ? f.ftp->port() : f.sftp->port();
  const fs::path target = down ? f.dir / (curl ? "down-curl" : "down-ours") : f.dir / "served" / (curl ? "up-curl" : "up-ours");
  std::error_code ec;
  fs::remove_all(target / kFolder, ec);
  if (!is_ftp && !down) f.restart_sftp();
  if (!curl) {
    return {NELVO_REMOTE_FOLDER_SIDE, is_ftp ? "ftp" : "sftp", down ? "down" : "up", "127.0.0.1", std::to_string(port),
            "alice", kPassword, down ? "/" + kFolder : "/up-ours/" + kFolder,
            (down ? f.dir / "down-ours" / kFolder : f.dir / "local" / kFolder).string(), f.ca->root_cert().string(),
            (f.dir / "sandbox").string()};
  }
  const std::string base = std::string(is_ftp ? "ftp://" : "sftp://") + "127.0.0.1:" + std::to_string(port);
  std::vector<std::string> argv = {"curl", "-sS", "-u", "alice:" + kPassword};
  if (is_ftp) {
    argv.insert(argv.end(), {"--ssl-reqd", "--cacert", f.ca->root_cert().string()});
  } else {
    argv.push_back("-k");
  }
  argv.push_back(down ? "--create-dirs" : "--ftp-create-dirs");
  for (int i = 0; i < kFolderFiles; ++i) {
    const std::string name = folder_file(i);
    if (down) {
      argv.insert(argv.end(), {"-o", (target / kFolder / name).string(), base + "/" + kFolder + "/" + name});
    } else {
      argv.insert(argv.end(), {"-T", (f.dir / "local" / kFolder / name).string(), base + "/up-curl/" + kFolder + "/" + name});
    }
  }
  return argv;
}

// Whether the folder arrived whole and byte-exact where the side put it.
bool folder_arrived(const Fixture& f, bool down, bool curl) {
  const fs::path got = down ? f.dir / (curl ? "down-curl" : "down-ours") / kFolder
                            : f.dir / "served" / (curl ? "up-curl" : "up-ours") / kFolder;
  for (int i = 0; i < kFolderFiles; ++i) {
    const std::string name = folder_file(i);
    if (read_text(got / name) != read_text(f.dir / "local" / kFolder / name)) return false;
  }
  std::error_code ec;
  return std::distance(fs::directory_iterator(got, ec), fs::directory_iterator()) == kFolderFiles;
}

// One pair: our transfer and curl's, alternating for `rounds` rounds, each in
// a fresh process; the best time of each side counts (a loaded machine only
// ever makes a run slower). Counters: each side's MiB/s and ours over curl's.
void pair(benchmark::State& state, Protocol protocol, bool down, bool relayed) {
  Fixture& f = Fixture::get();
  const int rounds = std::max(1, std::atoi(std::getenv("NELVO_REMOTE_ROUNDS") ? std::getenv("NELVO_REMOTE_ROUNDS") : "3"));
  const fs::path log = f.dir / "side.log";
  double best[2] = {1e30, 1e30};
  for (auto _ : state) {
    for (int r = 0; r < rounds; ++r) {
      for (const int side : {0, 1}) {
        const double seconds = timed_run(command(f, protocol, down, relayed, side == 1), log);
        if (seconds < 0) {
          state.SkipWithError(("the transfer failed: " + read_text(log)).c_str());
          return;
        }
        best[side] = std::min(best[side], seconds);
      }
    }
    state.SetIterationTime(best[0]);
  }
  const double mib = static_cast<double>(kFileBytes) / (1 << 20);
  state.counters["nelvo_MiBps"] = mib / best[0];
  state.counters["curl_MiBps"] = mib / best[1];
  state.counters["ratio"] = best[1] / best[0];
}

void folder_pair(benchmark::State& state, Protocol protocol, bool down) {
  Fixture& f = Fixture::get();
  const int rounds = std::max(1, std::atoi(std::getenv("NELVO_REMOTE_ROUNDS") ? std::getenv("NELVO_REMOTE_ROUNDS") : "3"));
  const fs::path log = f.dir / "side.log";
  double best[2] = {1e30, 1e30};
  for (auto _ : state) {
    for (int r = 0; r < rounds; ++r) {
      for (const int side : {0, 1}) {
        const bool curl = side == 1;
        const double seconds = timed_run(folder_command(f, protocol, down, curl), log);
        if (seconds < 0 || !folder_arrived(f, down, curl)) {
          std::string why = "the folder did not arrive whole: ";
          why += read_text(log);
          state.SkipWithError(why.c_str());
          return;
        }
        best[side] = std::min(best[side], seconds);
      }
    }
    state.SetIterationTime(best[0]);
  }
  const double mib = static_cast<double>(kFolderFiles * kFolderFileBytes) / (1 << 20);
  state.counters["nelvo_MiBps"] = mib / best[0];
  state.counters["curl_MiBps"] = mib / best[1];
  state.counters["ratio"] = best[1] / best[0];
}

const bool registered = [] {
  for (const bool relayed : {false, true}) {
    for (const Protocol protocol : {Protocol::ftp, Protocol::sftp}) {
      for (const bool down : {true, false}) {
        const std::string name = std::string("BM_Remote/") + (protocol == Protocol::ftp ? "Ftps" : "Sftp") +
                                 (down ? "Download" : "Upload") + (relayed ? "/Delay2ms" : "/Loopback");
        benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& s) { pair(s, protocol, down, relayed); })
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1)
            ->UseManualTime();
      }
    }
  }
  for (const Protocol protocol : {Protocol::ftp, Protocol::sftp}) {
    for (const bool down : {true, false}) {
      const std::string name = std::string("BM_Remote/") + (protocol == Protocol::ftp ? "Ftps" : "Sftp") + "Folder" +
                               (down ? "Download" : "Upload") + "/Loopback";
      benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& s) { folder_pair(s, protocol, down); })
          ->Unit(benchmark::kMillisecond)
          ->Iterations(1)
          ->UseManualTime();
    }
  }
  return true;
}();

}  // namespace
