// Profile store speed against the standard tools:
//  - the backup of a 10 MiB profile database (armoured, ZLIB, AES-256 with the
//    calibrated S2K count, read back and deciphered) against
//    `gpg --symmetric --armor` of the same file (target: within 1.5 times its
//    time; the sign-out adds the database's compaction, measured with the
//    store);
//  - reading back a 100 MiB stored file whose pieces are all enciphered
//    (piece names, registry lookups, AES-128 over each piece) against
//    `openssl enc -d -aes-128-ecb` plus `sha1sum` of the same data (target at
//    least 0.5 times their speed).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "bench_folder.h"
#include "crypto/aes128.h"
#include "support/child_process.h"
#include "uid/backup.h"
#include "uid/pieces.h"

namespace {

using namespace nelvo;

std::string mixed_data(std::size_t n) {
  // Half random, half repetitive: a database compresses somewhat.
  std::mt19937 rng(7);
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = (i / 4096) % 2 ? static_cast<char>(rng()) : static_cast<char>(i % 61);
  return s;
}

void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

constexpr std::size_t kProfileBytes = 10u << 20;
const char* const kPass = "benchmark profile passphrase";

void BM_UidBackupProfile(benchmark::State& state) {
  const std::filesystem::path dir = bench::bench_folder("uid_backup");
  std::string db = mixed_data(kProfileBytes);
  db.replace(0, 8, std::string("VFS\0\0\0\0\0", 8));
  write_file(dir / "P.vfs", db);
  uid::BackupRequest r;
  r.database = dir / "P.vfs";
  r.backup = dir / "P.pgp";
  r.literal_name = "P.pgp";
  r.passphrase = kPass;
  r.headers = {{"Software  ", "Nelvo"}, {"Comment", "-"}};
  r.time = 1700000000;
  for (auto _ : state) {
    auto written = uid::write_backup(r);
    if (!written) state.SkipWithError(written.error().message.c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kProfileBytes));
}
BENCHMARK(BM_UidBackupProfile)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_GpgSymmetricArmor(benchmark::State& state) {
  const std::filesystem::path dir = bench::bench_folder("uid_gpg");
  std::filesystem::create_directories(dir / "home");
  std::filesystem::permissions(dir / "home", std::filesystem::perms::owner_all);
  write_file(dir / "P.vfs", mixed_data(kProfileBytes));
  write_file(dir / "pass", kPass);
  for (auto _ : state) {
    auto r = testing::run_program({"gpg", "--homedir", (dir / "home").string(), "--batch", "--yes", "--quiet",
                                   "--pinentry-mode", "loopback", "--passphrase-file", (dir / "pass").string(),
                                   "--symmetric", "--armor", "--cipher-algo", "AES256", "--output",
                                   (dir / "P.pgp").string(), (dir / "P.vfs").string()});
    if (r.exit_code != 0) state.SkipWithError(r.output.c_str());
  }
  testing::run_program({"gpgconf", "--homedir", (dir / "home").string(), "--kill", "all"});
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kProfileBytes));
}
BENCHMARK(BM_GpgSymmetricArmor)->Unit(benchmark::kMillisecond)->Iterations(5);

constexpr std::int64_t kStoredBytes = std::int64_t{100} << 20;
const char* const kKey = "2b7e151628aed2a6abf7158809cf4f3c";

// The stored file: every piece enciphered (a tail of a piece left plain is
// not needed: 100 MiB is whole blocks) and registered under its name.
struct StoredFile {
  std::filesystem::path path;
  std::map<ByteString, uid::PieceCipher> registry;
};

const StoredFile& stored_file() {
  static const StoredFile file = [] {
    StoredFile f;
    f.path = std::filesystem::path(bench::bench_folder("uid_pieces")) / "stored.bin";
    std::string data = mixed_data(static_cast<std::size_t>(kStoredBytes));
    crypto::TBTAES128 cipher;
    for (std::int64_t pos = 0; pos < kStoredBytes; pos += uid::kPieceBytes) {
      ByteString piece = data.substr(static_cast<std::size_t>(pos), static_cast<std::size_t>(uid::kPieceBytes));
      cipher.encrypt(utf8_to_wide(kKey), piece);
      data.replace(static_cast<std::size_t>(pos), piece.size(), piece);
      f.registry[uid::piece_name(kStoredBytes, pos, piece)] = uid::PieceCipher{true, kKey};
    }
    write_file(f.path, data);
    return f;
  }();
  return file;
}

void BM_UidDecryptStoredFile(benchmark::State& state) {
  const StoredFile& f = stored_file();
  crypto::TBTAES128 cipher;
  for (auto _ : state) {
    std::ifstream in(f.path, std::ios::binary);
    ByteString out;
    const bool ok = uid::decrypt_pieces(
        in, kStoredBytes,
        [&](const ByteString& name) -> std::optional<uid::PieceCipher> {
          auto it = f.registry.find(name);
          if (it == f.registry.end()) return std::nullopt;
          return it->second;
        },
        cipher, out);
    if (!ok) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * kStoredBytes);
}
BENCHMARK(BM_UidDecryptStoredFile)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_OpensslEcbAndSha1sum(benchmark::State& state) {
  const StoredFile& f = stored_file();
  const std::filesystem::path out = f.path.parent_path() / "openssl.out";
  for (auto _ : state) {
    auto dec = testing::run_program({"openssl", "enc", "-d", "-aes-128-ecb", "-nopad", "-K", kKey, "-in",
                                     f.path.string(), "-out", out.string()});
    auto sum = testing::run_program({"sha1sum", f.path.string()});
    if (dec.exit_code != 0 || sum.exit_code != 0) state.SkipWithError("openssl or sha1sum failed");
  }
  state.SetBytesProcessed(state.iterations() * kStoredBytes);
}
BENCHMARK(BM_OpensslEcbAndSha1sum)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
