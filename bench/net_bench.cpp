// Download and extraction speed of the updater's platform layers against the
// standard tools on the same files: a 200 MB package from a local nginx
// (ours vs `curl -o`, target at least 0.9 of curl's speed) and the extraction
// of a 200 MB zip (ours vs `unzip -q`, target at least 0.8 of unzip's).
//
// The files are generated in a temporary folder on first use. Compare the
// bytes_per_second of each pair.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>

#include "platform/http.h"
#include "platform/zip.h"

#include "support/certs.h"
#include "support/child_process.h"
#include "support/nginx_server.h"

namespace {

namespace fs = std::filesystem;
using nelvo::testing::run_checked;
using nelvo::testing::run_program;

// 209,715,200 bytes, used both to size the files and to work out the throughput, so the two stay
// in step.
constexpr std::size_t kPackageBytes = 200u * 1024 * 1024;

// Text-like data (words from a small vocabulary) so that deflate has real
// work to do, as with program files, rather than storing random bytes.
void write_compressible(const fs::path& path, std::size_t bytes, unsigned seed) {
  static const char* kWords[] = {"nelvo ", "package ", "update ", "0x7f3a ", "setup ", "library ",
                                 "\n", "installer ", "zip ", "entry ", "{", "}", "return ", "42 "};
  // A fixed seed per file makes the content repeatable from run to run.
  std::mt19937 gen(seed);
  std::string chunk;
  std::ofstream out(path, std::ios::binary);
  std::size_t written = 0;
  while (written < bytes) {
    chunk.clear();
    while (chunk.size() < (1u << 20)) {
      chunk += kWords[gen() % std::size(kWords)];
      // About one word in seven is followed by a random letter, which breaks up the repeats that
      // deflate would otherwise find.
      if (gen() % 7 == 0) chunk += static_cast<char>('a' + gen() % 26);
    }
    // A chunk can run a few characters past 1 MiB, so the last one is cut to make the file exactly
    // the asked length.
    const std::size_t n = std::min(chunk.size(), bytes - written);
    out.write(chunk.data(), static_cast<std::streamsize>(n));
    written += n;
  }
}

// Holds what the four benchmarks share: the folder, the certificate authority, the running server
// and the zip to extract. The constructor's order matters, as the server needs a certificate that
// the authority has issued.
struct Fixture {
  fs::path dir;
  std::unique_ptr<nelvo::testing::TestCa> ca;
  std::unique_ptr<nelvo::testing::NginxServer> server;
  fs::path zip;

  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "nelvo-bench-XXXXXX").string();
    // mkdtemp replaces the X's in the string itself, so tmpl holds the real name afterwards.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("cannot create the benchmark folder");
    dir = tmpl;
    ca = std::make_unique<nelvo::testing::TestCa>(dir / "ca");
    auto cert = ca->issue("server", {"127.0.0.1"});
    server = std::make_unique<nelvo::testing::NginxServer>(nelvo::testing::NginxOptions{cert.cert, cert.key, ""});
    // The download: incompressible, as a zip package is.
    {
      std::mt19937_64 gen(1);
      std::ofstream out(server->www() / "package.zip", std::ios::binary);
      // 131,072 values of 8 bytes make 1 MiB, which divides the package size evenly: 200 rounds
      // give exactly kPackageBytes.
      std::vector<std::uint64_t> block(1 << 17);
      for (std::size_t done = 0; done < kPackageBytes; done += block.size() * 8) {
        for (auto& v : block) v = gen();
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
      }
    }
    // The extraction: a package of four 50 MB program-like files.
    const fs::path src = dir / "src";
    // Creates src as well as lib; opening an output stream does not create missing folders.
    fs::create_directories(src / "lib");
    for (int i = 0; i < 4; ++i) {
      // File 0 is Setup.exe at the top, and 1 to 3 are lib/part1.dll to lib/part3.dll. Seeds 1 to
      // 4 give each its own content.
      write_compressible(src / (i == 0 ? fs::path("Setup.exe") : fs::path("lib") / ("part" + std::to_string(i) + ".dll")),
                         kPackageBytes / 4, static_cast<unsigned>(i + 1));
    }
    zip = dir / "package.zip";
    // Run from inside src so that the entries carry relative names.
    run_checked({"zip", "-q", "-r", zip.string(), "Setup.exe", "lib"}, src);
    fs::remove_all(src);
  }
  ~Fixture() {
    // The server goes while its folder still exists. The error_code form below then keeps a failed
    // removal from throwing out of the destructor.
    server.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Built by whichever benchmark asks first and destroyed at exit. The benchmarks call it before
// their loops, so the long set-up is not timed.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_DownloadOurs(benchmark::State& state) {
  Fixture& f = fixture();
  nelvo::platform::HttpSettings settings;
  // The server's certificate comes from the test authority, so the client has to be told of its
  // root, as curl is with --cacert.
  settings.extra_ca_file = f.ca->root_cert().string();
  nelvo::platform::HttpClient client(settings);
  const fs::path out_path = f.dir / "ours.download";
  for (auto _ : state) {
    // Truncated on each pass, so every download starts from an empty file.
    const int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    nelvo::platform::HttpCallbacks cb;
    // Returns false on a short or failed write, which includes each write to a descriptor that
    // could not be opened.
    cb.on_data = [fd](std::string_view block) {
      return ::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
    };
    auto r = client.get(f.server->url("/package.zip"), cb, static_cast<std::int64_t>(kPackageBytes));
    ::close(fd);
    if (!r) state.SkipWithError(r.error().message.c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageBytes));
}

void BM_DownloadCurlTool(benchmark::State& state) {
  Fixture& f = fixture();
  const fs::path out_path = f.dir / "curl.download";
  for (auto _ : state) {
    // With -f curl exits with an error on an HTTP failure instead of saving the error page as a
    // good download.
    auto r = run_program({"curl", "-s", "-f", "--cacert", f.ca->root_cert().string(), "-o", out_path.string(),
                          f.server->url("/package.zip")});
    if (r.exit_code != 0) state.SkipWithError(r.output.c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageBytes));
}

void BM_ExtractOurs(benchmark::State& state) {
  Fixture& f = fixture();
  const fs::path target = f.dir / "ours.extract";
  for (auto _ : state) {
    // Clearing the last pass's output is left out of the timing; opening the archive is counted,
    // as it is for unzip.
    state.PauseTiming();
    fs::remove_all(target);
    fs::create_directories(target);
    state.ResumeTiming();
    auto reader = nelvo::platform::ZipReader::open(f.zip);
    if (!reader) {
      state.SkipWithError(reader.error().message.c_str());
      // Leaves at once, since there is no reader to extract with.
      break;
    }
    auto r = reader->extract_all(target);
    if (!r) state.SkipWithError(r.error().message.c_str());
  }
  // Counts the extracted size, not the smaller size of the zip: five passes make 1,048,576,000
  // bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageBytes));
}

void BM_ExtractUnzipTool(benchmark::State& state) {
  Fixture& f = fixture();
  const fs::path target = f.dir / "unzip.extract";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(target);
    fs::create_directories(target);
    state.ResumeTiming();
    // -o overwrites without asking, so unzip can't stop at a prompt.
    auto r = run_program({"unzip", "-q", "-o", f.zip.string(), "-d", target.string()});
    if (r.exit_code != 0) state.SkipWithError(r.output.c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageBytes));
}

// Real time is used because the tools work in child processes and downloads wait on the server,
// neither of which shows in this thread's CPU time. Each pair has the same number of passes.
BENCHMARK(BM_DownloadOurs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);
BENCHMARK(BM_DownloadCurlTool)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);
BENCHMARK(BM_ExtractOurs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ExtractUnzipTool)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
