// A whole headless installation by the updater (catalogue, a 200 MB package
// from a local nginx, its length and signature check, extraction and
// registration) against a script of `curl -o` plus `unzip -q` on the same
// files. Target: the updater within 1.3 times the script's time.
//
// The nginx and certificate helpers are compiled into this program once, by
// net_bench.cpp; only their headers are used here.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>

#include "core/util.h"
#include "platform/registry.h"
#include "platform/signature.h"
#include "core/suite.h"
#include "setup/updater.h"
#include "../tests/support/certs.h"
#include "../tests/support/child_process.h"
#include "../tests/support/nginx_server.h"

namespace {

namespace fs = std::filesystem;
using nelvo::testing::run_checked;
using nelvo::testing::run_program;

// Split evenly over four files, so each gets 50 MiB before compression.
constexpr std::size_t kPackageBytes = 200u * 1024 * 1024;

// Prepares what both benchmarks share: a certificate authority, a local server, a signed package
// with its catalogue, and the settings that point the updater at them. Everything lives for the
// whole process, so the setup cost stays out of the timings as long as install_fixture() is called
// before the loop.
struct InstallFixture {
  fs::path dir;
  std::unique_ptr<nelvo::testing::TestCa> ca;
  std::unique_ptr<nelvo::testing::NginxServer> server;
  std::string catalogue;

  InstallFixture() {
    // mkdtemp replaces the X characters in place, so it needs a writable string, and `dir` can
    // only be taken from it afterwards.
    std::string tmpl = (fs::temp_directory_path() / "nelvo-setup-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("cannot create the benchmark folder");
    dir = tmpl;
    fs::create_directories(dir / "ca");
    ca = std::make_unique<nelvo::testing::TestCa>(dir / "ca");
    auto cert = ca->issue("server", {"127.0.0.1"});
    server = std::make_unique<nelvo::testing::NginxServer>(nelvo::testing::NginxOptions{cert.cert, cert.key, ""});

    // A package of four 50 MB program-like files and a folder.
    const fs::path src = dir / "src";
    fs::create_directories(src / "lib");
    // A fixed seed gives the same file contents on each run, which keeps results comparable.
    std::mt19937 gen(3);
    static const char* kWords[] = {"nelvo ", "package ", "update ", "\n", "setup ", "library ", "{", "}"};
    for (int i = 0; i < 4; ++i) {
      std::ofstream out(src / (i == 0 ? fs::path("plimet.exe") : fs::path("lib") / ("part" + std::to_string(i))),
                        std::ios::binary);
      std::string chunk;
      // Each chunk stops at the first word that reaches 1 MiB, so it overshoots by at most 7 bytes
      // and 50 chunks fill a file. The step reads chunk.size() after the body has refilled it.
      for (std::size_t done = 0; done < kPackageBytes / 4; done += chunk.size()) {
        chunk.clear();
        while (chunk.size() < (1u << 20)) chunk += kWords[gen() % std::size(kWords)];
        out << chunk;
      }
    }
    const fs::path updates = server->www() / "software/updates";
    fs::create_directories(updates);
    run_checked({"zip", "-q", "-r", (updates / "plimet.zip").string(), "plimet.exe", "lib"}, src);
    fs::remove_all(src);

    auto key = nelvo::platform::Ed25519PrivateKey::generate();
    // The signature is made over the finished zip; changing the package after this point would
    // make it stale.
    if (!key || !nelvo::platform::sign_detached(updates / "plimet.zip", *key)) {
      throw std::runtime_error("cannot sign the package");
    }
    // The size is read from the real file, since the updater checks the length, so the catalogue
    // can only be written once the zip exists. The id 2 must match the TargetAppId set in the
    // updater benchmark.
    catalogue = "<software><application id=\"2\" name=\"plimet\" fullname=\"Plimet\" version=\"1.0.0\" "
                "filename=\"plimet.zip\" size=\"" + std::to_string(fs::file_size(updates / "plimet.zip")) +
                "\" winsize=\"1\"><description/></application></software>";
    // The temporary stream closes at the end of the statement, so the text is on disk before
    // anyone asks for it.
    std::ofstream(server->www() / "software/sync.php") << catalogue;

    setenv("NELVO_ROOT", (dir / "root").c_str(), 1);
    setenv("NELVO_AS_ADMIN", "1", 1);
    setenv("HOME", (dir / "root/home").c_str(), 1);
    fs::create_directories(dir / "root/home");
    auto store = nelvo::platform::RegistryStore::open(nelvo::platform::Hive::local_machine);
    using nelvo::platform::RegValue;
    const auto k = nelvo::setup::kSettingsKey;
    // The server address, the public key and the root certificate are all created afresh by this
    // fixture, so they have to be stored before the first updater runs. The first write that fails
    // stops the rest.
    if (!store || !store->set_value(k, u"UpdateServer", RegValue::of_string(nelvo::utf8_to_wide(server->url("")))) ||
        !store->set_value(k, u"PackagePublicKey", RegValue::of_string(nelvo::utf8_to_wide(key->public_key().to_pem()))) ||
        !store->set_value(k, u"ExtraCAFile", RegValue::of_string(nelvo::utf8_to_wide(ca->root_cert().string())))) {
      throw std::runtime_error("cannot write the sandbox's settings");
    }
  }
  ~InstallFixture() {
    // The server is stopped before its files are removed. The error_code form keeps a failed
    // removal from throwing out of the destructor.
    server.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

InstallFixture& install_fixture() {
  static InstallFixture f;
  return f;
}

void BM_InstallUpdater(benchmark::State& state) {
  InstallFixture& f = install_fixture();
  nelvo::core::TargetAppId = 2;
  for (auto _ : state) {
    state.PauseTiming();
    // Removes the previous installation, untimed, so each iteration installs into an empty place.
    fs::remove_all(f.dir / "root/opt");
    state.ResumeTiming();
    // The updater holds a plain pointer to the host. Declared first, the host is destroyed last.
    auto host = nelvo::setup::make_machine_host([] { return true; });
    nelvo::setup::TNelvoUpdate u(host.get());
    bool done = false;
    u.OnFinished = [&](nelvo::setup::TNelvoUpdate*) { done = true; };
    if (!u.RunStep()) {
      state.SkipWithError(u.LastError().c_str());
      break;
    }
    u.Proceed();
    // Steps until OnFinished sets `done`, a step fails, or the state falls back to usCheck. `done`
    // is tested first, so no step runs after the finish; the other two endings are reported as
    // errors below.
    while (!done && u.RunStep() && u.GetState() != nelvo::setup::usCheck) {
    }
    if (!done) {
      state.SkipWithError(u.LastError().c_str());
      break;
    }
  }
}
// Real time is used because waiting for the server counts too; the same setting on the script
// makes the two comparable, as its work happens in child processes.
BENCHMARK(BM_InstallUpdater)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_InstallCurlUnzip(benchmark::State& state) {
  InstallFixture& f = install_fixture();
  const fs::path out = f.dir / "script";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(out);
    fs::create_directories(out / "opt");
    state.ResumeTiming();
    // With -f an HTTP error gives a non-zero exit code instead of a saved error page, so the check
    // below catches it. --cacert is needed because the certificate comes from the fixture's own
    // authority.
    auto a = run_program({"curl", "-s", "-f", "--cacert", f.ca->root_cert().string(), "-o",
                          (out / "sync.xml").string(), f.server->url("/software/sync.php")});
    auto b = run_program({"curl", "-s", "-f", "--cacert", f.ca->root_cert().string(), "-o",
                          (out / "plimet.zip").string(), f.server->url("/software/updates/plimet.zip")});
    auto c = run_program({"unzip", "-q", "-o", (out / "plimet.zip").string(), "-d", (out / "opt").string()});
    if (a.exit_code || b.exit_code || c.exit_code) {
      state.SkipWithError("the script failed");
      break;
    }
  }
}
BENCHMARK(BM_InstallCurlUnzip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
