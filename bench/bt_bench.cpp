// Piece verification speed: TBitTorrentChunk.Check over every piece of a
// 1 GiB single-file torrent, against sha1sum of the same file.
// Target: Check takes at most 1.3 times as long as sha1sum.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bt/bencode.h"
#include "bt/transfer.h"
#include "crypto/sha1.h"

namespace {

using namespace nelvo;
using namespace nelvo::bt;

constexpr std::int64_t kSize = 1ll << 30;
constexpr std::int32_t kPiece = 1 << 20;

struct BigTorrent {
  std::string folder;
  std::string path;
  std::unique_ptr<tBittorrentTransfer> transfer;

  BigTorrent() {
    char dir[] = "/tmp/nelvo-bt-bench-XXXXXX";
    if (!::mkdtemp(dir)) std::abort();
    folder = dir;
    path = folder + "/__INCOMPLETE__big.bin";
    transfer = std::make_unique<tBittorrentTransfer>();
    transfer->total_size = kSize;
    transfer->piece_length = kPiece;
    transfer->state = TransferState::downloading;
    transfer->files.push_back(std::make_unique<TBitTorrentFile>(folder, 0, true, transfer.get(), kSize, 0,
                                                                std::vector<ByteString>{"__INCOMPLETE__big.bin"}));
    std::mt19937_64 rng(7);
    std::string piece(kPiece, '\0');
    for (std::int64_t i = 0; i < kSize / kPiece; ++i) {
      for (std::size_t k = 0; k < piece.size(); k += 8) {
        std::uint64_t v = rng();
        std::memcpy(&piece[k], &v, 8);
      }
      std::int64_t left;
      transfer->write_data(piece.data(), kPiece, i * kPiece, left);
      auto chunk = std::make_unique<TBitTorrentChunk>(transfer.get(), static_cast<std::uint32_t>(i), kPiece, i * kPiece);
      chunk->hash = crypto::TSha1::hash(piece);
      transfer->pieces.push_back(std::move(chunk));
    }
    transfer->last_resume_save_tick = ~0ull >> 1;  // no resume saves while measuring
  }
  ~BigTorrent() {
    transfer.reset();
    ::unlink(path.c_str());
    ::rmdir(folder.c_str());
  }
};

BigTorrent& big() {
  static BigTorrent t;
  return t;
}

// A dictionary of `keys` distinct short keys that all fall into one bucket
// of the table (the worst case of its linear bucket scans), each with i0e.
std::string colliding_dictionary(std::int64_t keys) {
  const std::uint32_t bucket = THash::HashKey("k0") & 127u;
  std::string in = "d";
  std::int64_t found = 0;
  for (std::uint64_t i = 0; found < keys; ++i) {
    const std::string key = "k" + std::to_string(i);
    if ((THash::HashKey(key) & 127u) != bucket) continue;
    in += std::to_string(key.size()) + ":" + key + "i0e";
    ++found;
  }
  return in + "e";
}

// Decoding such a dictionary of 10^4, 10^5 and the key cap's keys: the
// `decoded` counter is 1 when the decode gave a table, 0 when it gave
// nothing (10^5 is past the cap).
void BM_DecodeCollidingDictionary(benchmark::State& state) {
  const std::string in = colliding_dictionary(state.range(0));
  bool decoded = false;
  for (auto _ : state) {
    auto value = DecodeBencoded(in);
    decoded = value != nullptr;
    benchmark::DoNotOptimize(value);
  }
  state.counters["decoded"] = decoded ? 1 : 0;
  state.counters["bytes"] = static_cast<double>(in.size());
}
BENCHMARK(BM_DecodeCollidingDictionary)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(kMaxDictionaryKeys)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void BM_ChunkCheck1GiB(benchmark::State& state) {
  auto& t = big();
  for (auto _ : state) {
    bool all = true;
    for (auto& p : t.transfer->pieces) all = p->Check() && all;
    if (!all) state.SkipWithError("a piece failed its check");
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_ChunkCheck1GiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sha1sum1GiB(benchmark::State& state) {
  auto& t = big();
  const std::string command = "sha1sum '" + t.path + "' > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("sha1sum failed");
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_Sha1sum1GiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
