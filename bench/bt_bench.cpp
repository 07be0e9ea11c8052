// Piece verification speed: TBitTorrentChunk.Check over every piece of a
// 1 GiB single-file torrent, against sha1sum of the same file.
// Target: Check takes at most 1.3 times as long as sha1sum.
// And the decoder against hostile and large input: a dictionary of
// colliding short keys, and the 150,000-file and the million-file metainfo
// beside transmission-show.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_folder.h"
#include "bt/bencode.h"
#include "bt/metainfo.h"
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

// A dictionary of `keys` distinct short keys with one hash (the worst case
// of the table's bucket scans: every key compared byte for byte with each
// before it), each with i0e. A key is blocks of the sixteen two-byte blocks
// (0x40 + k, 0xF0 - 16k), which all leave the hash alike; four blocks (eight
// bytes) make the key cap's 32,768 keys, five make 10^5.
std::string colliding_dictionary(std::int64_t keys) {
  int blocks = 1;
  while ((std::int64_t{1} << (4 * blocks)) < keys) ++blocks;
  std::string in = "d";
  for (std::int64_t i = 0; i < keys; ++i) {
    std::string key;
    for (int b = 0; b < blocks; ++b) {
      const int k = static_cast<int>((i >> (4 * b)) & 15);
      key += static_cast<char>(0x40 + k);
      key += static_cast<char>(0xF0 - 16 * k);
    }
    in += std::to_string(key.size()) + ":" + key + "i0e";
  }
  return in + "e";
}

// Decoding such a dictionary of 10^4, 10^5 and the key cap's keys: the
// `decoded` counter is 1 when the decode gave a table, 0 when it gave
// nothing (the comparisons' budget ends it; 10^5 is past the key cap too).
// Target: the key cap's keys decode or are refused in under 100 ms.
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

// The largest metainfo a real torrent has within the 64 MiB limit: 150,000
// files in folders two deep and the hashes of the pieces filling the rest
// (the metainfo test's file), written once to this run's folder.
const std::string& big_metainfo_path() {
  static const std::string path = [] {
    std::string files = "5:filesl";
    std::int64_t total = 0;
    for (int i = 0; i < 150000; ++i) {
      const std::string dir = "d" + std::to_string(i / 1000), sub = "s" + std::to_string(i % 7);
      const std::string name = "file" + std::to_string(i) + ".dat";
      const std::int64_t length = 1000 + i % 977;
      files += "d6:lengthi" + std::to_string(length) + "e4:pathl" + std::to_string(dir.size()) + ":" + dir +
               std::to_string(sub.size()) + ":" + sub + std::to_string(name.size()) + ":" + name + "ee";
      total += length;
    }
    files += "e";
    const std::string head = "d8:announce27:http://127.0.0.1:1/announce4:infod" + files + "4:name3:big";
    const std::size_t count = (kMaxMetainfoSize - head.size() - 64) / 20;
    const std::int64_t piece = (total + static_cast<std::int64_t>(count) - 1) / static_cast<std::int64_t>(count);
    const std::size_t needed = static_cast<std::size_t>((total + piece - 1) / piece);
    const std::string metainfo = head + "12:piece lengthi" + std::to_string(piece) + "e6:pieces" +
                                 std::to_string(needed * 20) + ":" + std::string(needed * 20, 'h') + "ee";
    const std::string out = bench::bench_folder("metainfo") + "/big.torrent";
    std::ofstream(out, std::ios::binary) << metainfo;
    return out;
  }();
  return path;
}

std::int64_t status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string word;
  while (in >> word) {
    if (word == key) {
      std::int64_t kib = 0;
      in >> kib;
      return kib;
    }
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

// Reading the 150,000-file metainfo from its file, as the creator does:
// decode, file entries, piece hashes and info hash. Counters: peak_rss_mb,
// how far the process's resident memory rose above where it stood before
// the first load (the benchmark program's own pages left out); decoder_mb,
// what the decoder counted for the tree, and limit_mb, the most it allows.
void BM_LoadMetainfo150000Files(benchmark::State& state) {
  const std::string& path = big_metainfo_path();
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  BencodeStream counted(bytes);
  if (!DecodeBencodedValue(counted)) state.SkipWithError("the decoder refused the metainfo");
  const auto decoder_bytes = counted.allocated(), limit = counted.allocation_limit();
  std::string().swap(bytes);
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts from here
  const std::int64_t before = status_kib("VmRSS:");
  for (auto _ : state) {
    TTorrentParser parser;
    if (!parser.LoadFile(path) || parser.file_entries.size() != 150000u)
      state.SkipWithError("the metainfo did not load");
  }
  state.counters["peak_rss_mb"] = static_cast<double>(status_kib("VmHWM:") - before) / 1024.0;
  state.counters["decoder_mb"] = static_cast<double>(decoder_bytes) / (1 << 20);
  state.counters["limit_mb"] = static_cast<double>(limit) / (1 << 20);
}
BENCHMARK(BM_LoadMetainfo150000Files)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same file read by transmission-show, which parses it and lists every
// file (to /dev/null). peak_rss_mb: the child's peak resident memory.
void BM_TransmissionShow150000Files(benchmark::State& state) {
  const std::string command = "transmission-show '" + big_metainfo_path() + "' > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("transmission-show failed (transmission-cli missing?)");
  }
  struct rusage children {};
  ::getrusage(RUSAGE_CHILDREN, &children);
  state.counters["peak_rss_mb"] = static_cast<double>(children.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_TransmissionShow150000Files)->Unit(benchmark::kMillisecond)->UseRealTime();

// A torrent of a million small files in a thousand folders, laid out as
// transmission-create writes one (file entries of about 47 bytes, 47 MB in
// all), written once to this run's folder.
const std::string& million_files_path() {
  static const std::string path = [] {
    constexpr int kFiles = 1000000;
    std::string files = "5:filesl";
    files.reserve(std::size_t{48} * kFiles);
    std::int64_t total = 0;
    char folder[16], name[32];
    for (int i = 0; i < kFiles; ++i) {
      std::snprintf(folder, sizeof folder, "d%04d", i / 1000);
      std::snprintf(name, sizeof name, "file%07d.bin", i);
      const std::int64_t length = 1 + i % 97;
      files += "d6:lengthi" + std::to_string(length) + "e4:pathl5:" + folder + "15:" + name + "ee";
      total += length;
    }
    files += "e";
    constexpr std::int64_t kPiece = 1 << 18;
    const std::size_t pieces = static_cast<std::size_t>((total + kPiece - 1) / kPiece);
    const std::string metainfo =
        "d8:announce27:http://127.0.0.1:1/announce10:created by30:Transmission/3.00 (bb6b5a062e)"
        "13:creation datei1797597157e8:encoding5:UTF-84:infod" +
        files + "4:name4:many12:piece lengthi" + std::to_string(kPiece) + "e6:pieces" +
        std::to_string(pieces * 20) + ":" + std::string(pieces * 20, 'h') + "ee";
    const std::string out = bench::bench_folder("metainfo") + "/million.torrent";
    std::ofstream(out, std::ios::binary) << metainfo;
    return out;
  }();
  return path;
}

// Reading the million-file metainfo from its file, counters as for the
// 150,000-file one; the load comes first, so no tree decoded before it has
// left the heap grown under the peak.
void BM_LoadMetainfo1000000Files(benchmark::State& state) {
  const std::string& path = million_files_path();
  std::ofstream("/proc/self/clear_refs") << "5";
  const std::int64_t before = status_kib("VmRSS:");
  for (auto _ : state) {
    TTorrentParser parser;
    if (!parser.LoadFile(path) || parser.file_entries.size() != 1000000u)
      state.SkipWithError("the metainfo did not load");
  }
  state.counters["peak_rss_mb"] = static_cast<double>(status_kib("VmHWM:") - before) / 1024.0;
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  BencodeStream counted(bytes);
  if (!DecodeBencodedValue(counted)) state.SkipWithError("the decoder refused the metainfo");
  state.counters["decoder_mb"] = static_cast<double>(counted.allocated()) / (1 << 20);
  state.counters["limit_mb"] = static_cast<double>(counted.allocation_limit()) / (1 << 20);
}
BENCHMARK(BM_LoadMetainfo1000000Files)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_TransmissionShow1000000Files(benchmark::State& state) {
  const std::string command = "transmission-show '" + million_files_path() + "' > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("transmission-show failed (transmission-cli missing?)");
  }
  struct rusage children {};
  ::getrusage(RUSAGE_CHILDREN, &children);
  state.counters["peak_rss_mb"] = static_cast<double>(children.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_TransmissionShow1000000Files)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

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
