// The file-operation worker on a 1 GiB file: a local copy against cp of the
// same file (the worker must keep at least 0.8 of its speed), and an
// encrypt in place against openssl's AES-128-ECB of the same bytes (at least
// 0.3 of its speed). The worker runs on its thread while the benchmark's
// thread pumps the main dispatcher, as the program's event loop does.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/dispatcher.h"
#include "fs/file_process.h"
#include "fs/fs.h"
#include "uid/uid.h"

namespace {

namespace stdfs = std::filesystem;

constexpr std::int64_t kSize = 1LL << 30;

// The folder is never destroyed: the exit handler that removes it runs after
// every static destructor registered later, so it must not read a destroyed
// path (it did, and left gigabytes in the temporary folder after each run).
const stdfs::path& bench_folder() {
  static const stdfs::path& folder = *new stdfs::path([] {
    stdfs::path dir = stdfs::temp_directory_path() / ("nelvo-copy-bench-" + std::to_string(::getpid()));
    stdfs::create_directories(dir);
    std::atexit([] {
      std::error_code ec;
      stdfs::remove_all(bench_folder(), ec);
    });
    return dir;
  }());
  return folder;
}

void make_file(const stdfs::path& p) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  std::string block(1 << 20, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
  for (std::int64_t n = 0; n < kSize; n += static_cast<std::int64_t>(block.size())) {
    block[0] = static_cast<char>(n >> 20);
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

const stdfs::path& source_file() {
  static const stdfs::path p = [] {
    const stdfs::path f = bench_folder() / "source.bin";
    make_file(f);
    return f;
  }();
  return p;
}

class Host : public nelvo::fs::FileProcessHost {
 public:
  bool finished = false;
  void ShowErrorTile(nelvo::fs::TFileProcess& p, std::uint8_t, const nelvo::WideString&) override { p.Cancel(); }
  void Finished(nelvo::fs::TFileProcess&) override { finished = true; }
};

void run(nelvo::fs::TYOXProcessType op, const stdfs::path& file, const stdfs::path& root) {
  Host host;
  nelvo::fs::TAdapterFileInfo item;
  item.path = nelvo::utf8_to_wide(file.string());
  item.folder = nelvo::utf8_to_wide(file.parent_path().string() + "/");
  item.adapter = nelvo::fs::g_fs;
  nelvo::fs::TFileProcess p(&host, op, {item});
  p.Shared().destination_root = nelvo::utf8_to_wide(root.string() + "/");
  p.Start();
  while (!host.finished) nelvo::core::dispatcher().wait_for_work(100);
  p.WaitFor();
}

int run_program(std::initializer_list<const char*> args) {
  std::vector<char*> argv;
  for (const char* a : args) argv.push_back(const_cast<char*>(a));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// The store keeps its databases under the data root: a sandbox in the
// bench folder.
struct SandboxRoot {
  SandboxRoot() { setenv("NELVO_ROOT", (bench_folder() / "root").c_str(), 1); }
};

struct Files {
  Files() : fs(u"bench", u"host", u"M", 1) {
    nelvo::core::dispatcher().set_main_thread();
    nelvo::fs::g_fs = &fs;
    nelvo::uid::g_uid = &store;
    store.state = nelvo::uid::TUIDState::connecting;
    store.open_profile();
  }
  ~Files() {
    nelvo::fs::g_fs = nullptr;
    nelvo::uid::g_uid = nullptr;
  }
  SandboxRoot root;
  nelvo::fs::tfs fs;
  nelvo::uid::tuid store;
};

void BM_WorkerCopy_1GiB(benchmark::State& state) {
  Files files;
  const stdfs::path& source = source_file();  // made before the clock runs
  const stdfs::path target_dir = bench_folder() / "copy";
  stdfs::create_directories(target_dir);
  for (auto _ : state) {
    state.PauseTiming();
    stdfs::remove(target_dir / "source.bin");
    state.ResumeTiming();
    run(nelvo::fs::TYOXProcessType::ptCopy, source, target_dir);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSize);
}
BENCHMARK(BM_WorkerCopy_1GiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_Cp_1GiB(benchmark::State& state) {
  const std::string src = source_file().string();
  const std::string dst = (bench_folder() / "cp.bin").string();
  for (auto _ : state) {
    state.PauseTiming();
    stdfs::remove(dst);
    state.ResumeTiming();
    run_program({"cp", src.c_str(), dst.c_str()});
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSize);
}
BENCHMARK(BM_Cp_1GiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_WorkerEncrypt_1GiB(benchmark::State& state) {
  const stdfs::path dir = bench_folder() / "encrypt";
  for (auto _ : state) {
    state.PauseTiming();
    stdfs::remove_all(dir);
    stdfs::create_directories(dir);
    stdfs::copy_file(source_file(), dir / "plain.bin");
    auto files = std::make_unique<Files>();  // a fresh profile: every chunk is new
    state.ResumeTiming();
    run(nelvo::fs::TYOXProcessType::ptEncrypt, dir / "plain.bin", dir);
    state.PauseTiming();
    files.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSize);
}
BENCHMARK(BM_WorkerEncrypt_1GiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_OpensslEcb_1GiB(benchmark::State& state) {
  const std::string src = source_file().string();
  const std::string dst = (bench_folder() / "openssl.bin").string();
  for (auto _ : state) {
    run_program({"openssl", "enc", "-aes-128-ecb", "-nopad", "-K", "00112233445566778899aabbccddeeff", "-in",
                 src.c_str(), "-out", dst.c_str()});
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSize);
}
BENCHMARK(BM_OpensslEcb_1GiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
