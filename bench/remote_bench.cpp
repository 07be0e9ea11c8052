// Download and upload speed of the remote locations' FTP and SFTP clients
// against `curl` moving the same 1 GiB file to and from the same local
// server in the same run (FTP with explicit TLS from pyftpdlib, SFTP from
// rclone). Target: at least 0.8 of curl's speed for each. Compare the
// bytes_per_second of each pair.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <random>

#include "platform/ftp.h"
#include "platform/sftp.h"

#include "support/certs.h"
#include "support/child_process.h"
#include "support/remote_servers.h"

namespace {

namespace fs = std::filesystem;
using nelvo::testing::run_checked;

constexpr std::size_t kFileBytes = std::size_t{1} << 30;
const std::string kPassword = "bench-pass";

struct Fixture {
  fs::path dir;
  std::unique_ptr<nelvo::testing::TestCa> ca;
  std::unique_ptr<nelvo::testing::FtpServer> ftp;
  std::unique_ptr<nelvo::testing::SftpServer> sftp;
  fs::path known_hosts;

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
    ca = std::make_unique<nelvo::testing::TestCa>(dir / "ca");
    const auto cert = ca->issue("ftp", {"127.0.0.1"});
    ftp = std::make_unique<nelvo::testing::FtpServer>(dir / "served", kPassword, cert.cert, cert.key);
    sftp = std::make_unique<nelvo::testing::SftpServer>(dir / "served", kPassword, dir / "hostkey", dir / "rclone");
    known_hosts = dir / "known_hosts";
  }
  ~Fixture() {
    ftp.reset();
    sftp.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  static Fixture& get() {
    static Fixture f;
    return f;
  }
};

void sink_to(const fs::path& path, const std::function<void(const std::function<bool(std::string_view)>&)>& fetch) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  fetch([fd](std::string_view block) { return ::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size()); });
  ::close(fd);
}

// The clients' settings for the fixture's servers.
nelvo::platform::FtpSettings ftp_settings(const Fixture& f) {
  nelvo::platform::FtpSettings s;
  s.host = "127.0.0.1";
  s.port = f.ftp->port();
  s.username = "alice";
  s.password = kPassword;
  s.extra_ca_file = f.ca->root_cert().string();
  return s;
}

nelvo::platform::SftpSettings sftp_settings(const Fixture& f) {
  nelvo::platform::SftpSettings s;
  s.host = "127.0.0.1";
  s.port = f.sftp->port();
  s.username = "alice";
  s.password = kPassword;
  s.known_hosts_file = f.known_hosts.string();
  s.accept_new_key = [](const std::string&, const std::string&) { return true; };
  return s;
}

// The local file's bytes, read as a transfer's source.
std::function<std::size_t(char*, std::size_t)> source_of(int fd) {
  return [fd](char* buffer, std::size_t size) -> std::size_t {
    const ssize_t n = ::read(fd, buffer, size);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  };
}

// Our client's side of a pair: the same file down from, or up to, the
// fixture's server once an iteration.
template <class Client>
void download_with(benchmark::State& state, const Fixture& f, Client& client) {
  if (!client.open()) state.SkipWithError("cannot log in");
  for (auto _ : state) {
    sink_to(f.dir / "ours.bin", [&](const auto& sink) { (void)client.download("/big.bin", sink, {}); });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

template <class Client>
void upload_with(benchmark::State& state, const Fixture& f, Client& client) {
  if (!client.open()) state.SkipWithError("cannot log in");
  for (auto _ : state) {
    const int fd = ::open((f.dir / "served/big.bin").c_str(), O_RDONLY);
    if (!client.upload("/up-ours.bin", kFileBytes, source_of(fd), {})) state.SkipWithError("upload failed");
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

void BM_FtpDownload(benchmark::State& state) {
  Fixture& f = Fixture::get();
  nelvo::platform::FtpClient client(ftp_settings(f));
  download_with(state, f, client);
}

void BM_FtpDownloadCurl(benchmark::State& state) {
  Fixture& f = Fixture::get();
  const std::string url = "ftp://127.0.0.1:" + std::to_string(f.ftp->port()) + "/big.bin";
  for (auto _ : state) {
    run_checked({"curl", "-sS", "--ssl-reqd", "--cacert", f.ca->root_cert().string(), "-u", "alice:" + kPassword,
                 "-o", (f.dir / "curl.bin").string(), url});
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

void BM_SftpDownload(benchmark::State& state) {
  Fixture& f = Fixture::get();
  nelvo::platform::SftpClient client(sftp_settings(f));
  download_with(state, f, client);
}

void BM_SftpDownloadCurl(benchmark::State& state) {
  Fixture& f = Fixture::get();
  const std::string url = "sftp://127.0.0.1:" + std::to_string(f.sftp->port()) + "/big.bin";
  for (auto _ : state) {
    // The host key was checked by our client's run; curl is told to skip it.
    run_checked({"curl", "-sS", "-k", "-u", "alice:" + kPassword, "-o", (f.dir / "curl.bin").string(), url});
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

void BM_FtpUpload(benchmark::State& state) {
  Fixture& f = Fixture::get();
  nelvo::platform::FtpClient client(ftp_settings(f));
  upload_with(state, f, client);
}

void BM_FtpUploadCurl(benchmark::State& state) {
  Fixture& f = Fixture::get();
  const std::string url = "ftp://127.0.0.1:" + std::to_string(f.ftp->port()) + "/up-curl.bin";
  for (auto _ : state) {
    run_checked({"curl", "-sS", "--ssl-reqd", "--cacert", f.ca->root_cert().string(), "-u", "alice:" + kPassword,
                 "-T", (f.dir / "served/big.bin").string(), url});
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

void BM_SftpUpload(benchmark::State& state) {
  Fixture& f = Fixture::get();
  nelvo::platform::SftpClient client(sftp_settings(f));
  upload_with(state, f, client);
}

void BM_SftpUploadCurl(benchmark::State& state) {
  Fixture& f = Fixture::get();
  const std::string url = "sftp://127.0.0.1:" + std::to_string(f.sftp->port()) + "/up-curl.bin";
  for (auto _ : state) {
    run_checked({"curl", "-sS", "-k", "-u", "alice:" + kPassword, "-T", (f.dir / "served/big.bin").string(), url});
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

}  // namespace

BENCHMARK(BM_FtpDownload)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_FtpDownloadCurl)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_SftpDownload)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_SftpDownloadCurl)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_FtpUpload)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_FtpUploadCurl)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_SftpUpload)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_SftpUploadCurl)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
