// The compressed BLOB stream: block layout, append-only writes with zero-filled
// gaps, truncation, damaged and hostile stored blocks, uncompressed BLOBs,
// and random operation sequences checked against a plain byte string.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

#include "sqlbase/excepts.h"
#include "vfs/blob_stream.h"

namespace nelvo::vfs {
namespace {

// Gives the ErrorCode of a thrown EVFSException, or 0 if nothing was thrown, so a test can expect
// 0 for success. Other exceptions pass through and fail the test.
std::int32_t error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const sql::EVFSException& e) {
    return e.ErrorCode;
  }
  return 0;
}

// The seed fixes the bytes, so a failing test repeats with the same data. In the second half of
// each 512 bytes the letter changes every 97 positions: 256 to 290 are 'c', 291 to 387 are 'a',
// and 388 to 484 are 'b'.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  // Half random, half runs: something to compress, something not to.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 512 < 256 ? rng() : 'a' + (i / 97) % 3);
  return s;
}

struct Algorithm {
  TVFSCompressionAlgorithm id;
  std::uint8_t mode;
  const char* name;
};
const Algorithm kCompressed[] = {{kCompressionZlib, 6, "zlib"}, {kCompressionBZip, 1, "bzip2"}, {kCompressionPPM, 4, "ppm"}};

// A BLOB over its own underlying stream, reopened as its owner would.
struct Blob {
  // The prefix goes into the underlying stream first, and StartPosition is set to its length, so
  // the BLOB starts behind bytes that are not its own. The argument has been moved from by then,
  // hence this->prefix.
  explicit Blob(TVFSBLOBDescriptor d, std::string prefix = {}) : prefix(std::move(prefix)) {
    d.StartPosition = static_cast<std::int64_t>(this->prefix.size());
    under.Write(this->prefix.data(), static_cast<std::int32_t>(this->prefix.size()));
    s = std::make_unique<TVFSCompressedBLOBStream>(under, true, d);
  }
  // The descriptor is copied out before the old stream is replaced. The new stream has just that
  // and the underlying bytes to go by, so a reopen proves that what was stored is complete.
  void reopen() {
    const TVFSBLOBDescriptor d = s->Descriptor();
    s = std::make_unique<TVFSCompressedBLOBStream>(under, false, d);
  }
  std::int32_t write(std::string_view bytes) {
    return s->Write(bytes.data(), static_cast<std::int32_t>(bytes.size()));
  }
  // Reads from the start in one call and leaves the position at the end. An empty BLOB is not
  // read.
  std::string read_all() {
    s->SetPosition(0);
    std::string out(static_cast<std::size_t>(s->Size()), '\0');
    if (!out.empty()) {
      EXPECT_EQ(s->Read(out.data(), static_cast<std::int32_t>(out.size())), s->Size());
    }
    return out;
  }
  // Decodes the header that the open stream holds in memory, not the bytes in the underlying
  // stream.
  TVFSBlockHeaderFields header(std::int64_t i) const {
    return TVFSBlockHeaderFields::FromBytes(s->Headers().Headers[static_cast<std::size_t>(i)]);
  }
  std::string prefix;
  // Declared before s, so the stream s works on outlives it.
  TVFSTemporaryStream under{true};
  std::unique_ptr<TVFSCompressedBLOBStream> s;
};

// The counts and the start position keep their defaults. A block size of 0 asks the stream to
// choose one by the mode.
TVFSBLOBDescriptor descriptor(const Algorithm& a, std::int32_t block_size) {
  TVFSBLOBDescriptor d;
  d.BlockSize = block_size;
  d.CompressionAlgorithm = a.id;
  d.CompressionMode = a.mode;
  return d;
}

class VfsBlobStream : public ::testing::TestWithParam<Algorithm> {};

TEST_P(VfsBlobStream, BlocksChainAndReopen) {
  Blob b(descriptor(GetParam(), 1000), "prefix!");
  const std::string data = random_bytes(2001, 1);
  // Exactly two full blocks: no empty third block is begun. The single byte written next opens it.
  ASSERT_EQ(b.write(std::string_view(data).substr(0, 2000)), 2000);
  EXPECT_EQ(b.s->Descriptor().BlockCount, 2);
  ASSERT_EQ(b.write(std::string_view(data).substr(2000)), 1);
  EXPECT_EQ(b.s->Descriptor().BlockCount, 3);
  EXPECT_EQ(b.s->Descriptor().UncompressedSize, 2001);
  // Walks the chain from the end of the 7-byte prefix. Each header is 20 bytes, and
  // NextHeaderOffset covers the header and its compressed data, so at moves on to the next header.
  // After the last block it must equal the end of the underlying stream. The checksum is over the
  // uncompressed bytes.
  std::int64_t at = 7;
  for (int i = 0; i < 3; ++i) {
    const TVFSBlockHeaderFields h = b.header(i);
    EXPECT_EQ(b.s->Headers().Positions[static_cast<std::size_t>(i)], at);
    EXPECT_EQ(h.UncompSize, i < 2 ? 1000 : 1);
    EXPECT_EQ(h.NextHeaderOffset, 20 + h.CompSize);
    EXPECT_EQ(h.Crc32, CRC32(0, data.data() + i * 1000, static_cast<std::uint32_t>(h.UncompSize)));
    at += h.NextHeaderOffset;
  }
  EXPECT_EQ(b.s->GetUnderlyingSize(), at);
  EXPECT_EQ(b.read_all(), data);
  b.reopen();
  EXPECT_EQ(b.s->Size(), 2001);
  EXPECT_EQ(b.read_all(), data);
  // The bytes before the BLOB are not its own.
  std::string prefix(7, '\0');
  b.under.SetPosition(0);
  b.under.Read(prefix.data(), 7);
  EXPECT_EQ(prefix, "prefix!");
  // A read across blocks from the middle.
  b.s->SetPosition(990);
  std::string mid(1100, '\0');
  // From 990 there are 2001 - 990 = 1011 bytes left: 10 in the first block, 1000 in the second and
  // 1 in the third. The read returns that count, not the 1100 asked for.
  EXPECT_EQ(b.s->Read(mid.data(), 1100), 1011);
  EXPECT_EQ(mid.substr(0, 1011), data.substr(990));
}

TEST_P(VfsBlobStream, WritesOnlyAppendAndGapsAreZeroBlocks) {
  Blob b(descriptor(GetParam(), 1000));
  ASSERT_EQ(b.write("0123456789"), 10);
  const std::int64_t underlying = b.s->GetUnderlyingSize();
  // Position 5 lies inside the 10 bytes already written, so the write takes nothing, returns 0 and
  // leaves the stored bytes alone.
  b.s->SetPosition(5);
  EXPECT_EQ(b.write("XYZ"), 0);
  EXPECT_EQ(b.s->Size(), 10);
  EXPECT_EQ(b.s->GetUnderlyingSize(), underlying);
  // The gap from 10 to 3500 is filled with 3490 zeros. They complete the first block, which held
  // 10 bytes, then fill two whole blocks, and 500 of them go before "end" in the fourth, which
  // gives 503.
  b.s->SetPosition(3500);
  ASSERT_EQ(b.write("end"), 3);
  EXPECT_EQ(b.s->Size(), 3503);
  EXPECT_EQ(b.s->Position(), 3503);
  EXPECT_EQ(b.s->Descriptor().BlockCount, 4);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(b.header(i).UncompSize, 1000);
  EXPECT_EQ(b.header(3).UncompSize, 503);
  b.reopen();
  EXPECT_EQ(b.read_all(), "0123456789" + std::string(3490, '\0') + "end");
}

TEST_P(VfsBlobStream, TruncationRecompressesTheLastKeptBlock) {
  Blob b(descriptor(GetParam(), 1000));
  const std::string data = random_bytes(3500, 2);
  ASSERT_EQ(b.write(data), 3500);
  b.s->SetPosition(3000);
  // A cut inside the second block keeps 234 of its bytes, which are compressed again into a
  // shorter block. The underlying stream then ends right behind that block, and a position past
  // the new end moves back to it.
  b.s->SetSize(1234);
  EXPECT_EQ(b.s->Position(), 1234);
  EXPECT_EQ(b.s->Descriptor().BlockCount, 2);
  EXPECT_EQ(b.s->Descriptor().UncompressedSize, 1234);
  EXPECT_EQ(b.header(1).UncompSize, 234);
  EXPECT_EQ(b.s->GetUnderlyingSize(), b.s->Headers().Positions[1] + 20 + b.header(1).CompSize);
  b.reopen();
  EXPECT_EQ(b.read_all(), data.substr(0, 1234));
  // Appending after a truncation continues the chain.
  b.s->Seek(0, soEnd);
  ASSERT_EQ(b.write("more"), 4);
  b.reopen();
  EXPECT_EQ(b.read_all(), data.substr(0, 1234) + "more");
  // A whole number of blocks cuts nothing from the underlying stream.
  const std::int64_t before = b.s->GetUnderlyingSize();
  b.s->SetSize(1000);
  // The block left over after the first stays in the underlying stream, so the descriptor's count
  // is what ends the BLOB. The reopen must read 1000 bytes and no more.
  EXPECT_EQ(b.s->Descriptor().BlockCount, 1);
  EXPECT_EQ(b.s->GetUnderlyingSize(), before);
  b.reopen();
  EXPECT_EQ(b.read_all(), data.substr(0, 1000));
  b.s->SetSize(0);
  EXPECT_EQ(b.s->Descriptor().BlockCount, 0);
  b.reopen();
  EXPECT_EQ(b.s->Size(), 0);
  // Growing through SetSize writes zero blocks.
  b.s->SetSize(1500);
  b.reopen();
  EXPECT_EQ(b.read_all(), std::string(1500, '\0'));
}

TEST_P(VfsBlobStream, AlteredBlocksFail) {
  Blob b(descriptor(GetParam(), 1000));
  ASSERT_EQ(b.write(random_bytes(2500, 3)), 2500);
  const std::int64_t second = b.s->Headers().Positions[1];
  // Flips bits of one stored byte. The same call a second time restores the byte, which is how the
  // checksum is repaired before the next damage.
  auto patch = [&](std::int64_t at, std::uint8_t x) {
    std::uint8_t c = 0;
    b.under.SetPosition(at);
    b.under.Read(&c, 1);
    c ^= x;
    b.under.SetPosition(at);
    b.under.Write(&c, 1);
  };
  // The stored checksum: the block decodes but does not match.
  patch(second + 8, 0x01);
  // The open stream keeps its headers in memory and would not see the patch. Opening succeeds,
  // since the checksum is compared when the block is read.
  b.reopen();
  std::string buf(100, '\0');
  EXPECT_EQ(b.s->Read(buf.data(), 100), 100);  // block 0 is sound
  b.s->SetPosition(1500);
  EXPECT_EQ(error_of([&] { b.s->Read(buf.data(), 100); }), 10089);
  patch(second + 8, 0x01);
  // The compressed data: no longer decodes, or decodes to other bytes.
  patch(second + 20 + b.header(1).CompSize / 2, 0x5A);
  b.reopen();
  b.s->SetPosition(1500);
  // Which code comes depends on what the damage does to the decoder: too much output gives 10087,
  // too little gives 10088, and the right length with wrong bytes gives 10089.
  const std::int32_t code = error_of([&] { b.s->Read(buf.data(), 100); });
  EXPECT_TRUE(code == 10087 || code == 10088 || code == 10089) << code;
}

// The algorithm's name becomes part of each test's name, so a failure shows which one it was.
INSTANTIATE_TEST_SUITE_P(Algorithms, VfsBlobStream, ::testing::ValuesIn(kCompressed),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VfsBlobStreamEdges, DefaultBlockSizesAndSeeks) {
  // Block sizes chosen for a descriptor that asks for 0, by compression mode. The chosen size must
  // also come back in the descriptor, because a later reopen needs it.
  const std::pair<std::uint8_t, std::int32_t> modes[] = {{0, 102400}, {1, 524288}, {3, 524288}, {4, 1048576},
                                                         {5, 1048576}, {6, 1048576}, {7, 1572864}, {9, 1572864}};
  for (const auto& [mode, size] : modes) {
    Blob b(descriptor({kCompressionZlib, mode, "zlib"}, 0));
    EXPECT_EQ(b.s->Descriptor().BlockSize, size) << int(mode);
    EXPECT_EQ(b.s->BlockSize, size);
  }
  Blob b(descriptor(kCompressed[0], 100));
  b.write("abcdef");
  // Seeks that would go below 0 stop at 0, as 2 - 10 does. Seeks past the end are allowed: 50 from
  // the end of 6 bytes gives 56, where a read returns 0.
  EXPECT_EQ(b.s->Seek(-3, soBeginning), 0);
  EXPECT_EQ(b.s->Seek(2, soCurrent), 2);
  EXPECT_EQ(b.s->Seek(-10, soCurrent), 0);
  EXPECT_EQ(b.s->Seek(-1, soEnd), 5);
  EXPECT_EQ(b.s->Seek(50, soEnd), 56);
  EXPECT_EQ(b.s->Seek(1, 7), 56);  // an unknown origin keeps the position
  char c;
  EXPECT_EQ(b.s->Read(&c, 1), 0);
  // A new BLOB ignores the descriptor's counts.
  TVFSBLOBDescriptor d = descriptor(kCompressed[0], 100);
  d.BlockCount = 99;
  d.UncompressedSize = 12345;
  TVFSTemporaryStream under(true);
  TVFSCompressedBLOBStream fresh(under, true, d);
  EXPECT_EQ(fresh.Size(), 0);
  EXPECT_EQ(fresh.Descriptor().BlockCount, 0);
}

TEST(VfsBlobStreamEdges, UncompressedBlobsMapPositions) {
  // Positions are shifted by the 4-byte prefix and nothing else is added: 11 bytes end at 15 in
  // the underlying stream, and after the cut to 5 it ends at 9.
  Blob b(descriptor({kCompressionNone, 0, "none"}, 100), "head");
  ASSERT_EQ(b.write("hello world"), 11);
  EXPECT_EQ(b.s->Size(), 11);
  EXPECT_EQ(b.s->Descriptor().UncompressedSize, 11);
  EXPECT_EQ(b.s->GetUnderlyingSize(), 15);
  // Writes go anywhere in an uncompressed BLOB.
  b.s->SetPosition(6);
  ASSERT_EQ(b.write("W"), 1);
  EXPECT_EQ(b.s->Position(), 7);
  b.reopen();
  EXPECT_EQ(b.read_all(), "hello World");
  b.s->SetSize(5);
  EXPECT_EQ(b.s->GetUnderlyingSize(), 9);
  b.reopen();
  EXPECT_EQ(b.read_all(), "hello");
  // Bytes after the BLOB in the underlying stream are not read as its own.
  b.under.Seek(0, soEnd);
  b.under.Write("trailing", 8);
  b.reopen();
  EXPECT_EQ(b.read_all(), "hello");
  // A stored BLOB longer than what follows its start.
  TVFSBLOBDescriptor d = b.s->Descriptor();
  d.UncompressedSize = 100;
  // The underlying stream holds 4 + 5 + 8 = 17 bytes, while a BLOB of 100 would need 104. A
  // negative size is refused with the same code.
  EXPECT_EQ(error_of([&] { TVFSCompressedBLOBStream(b.under, false, d); }), 10081);
  d.UncompressedSize = -1;
  EXPECT_EQ(error_of([&] { TVFSCompressedBLOBStream(b.under, false, d); }), 10081);
}

// Stored BLOBs whose headers lie: each is refused before anything is
// allocated for it or read past a buffer.
TEST(VfsBlobStreamEdges, HostileHeadersAreRefused) {
  // Builds one stored block whose header can be made to lie. comp_delta shifts the compressed size
  // and the chain offset together, while next_delta shifts the chain offset alone. The checksum
  // belongs to the real data, so a wrong uncompressed size is met as a size error and not as a
  // checksum error.
  auto block = [](std::string_view data, std::int32_t uncomp, std::int64_t next_delta = 0,
                  std::int32_t comp_delta = 0) {
    CompressionBuffer out;
    std::int32_t n = 0;
    EXPECT_TRUE(CompressBuffer(kCompressionZlib, 6, data.data(), static_cast<std::int32_t>(data.size()), out, n));
    TVFSBlockHeaderFields h;
    h.CompSize = n + comp_delta;
    h.UncompSize = uncomp;
    h.Crc32 = CRC32(0, data.data(), static_cast<std::uint32_t>(data.size()));
    h.NextHeaderOffset = 20 + n + comp_delta + next_delta;
    const auto bytes = h.ToBytes();
    return std::string(bytes.begin(), bytes.end()) + std::string(reinterpret_cast<char*>(out.get()), static_cast<std::size_t>(n));
  };
  const std::string full(100, 'f');
  struct Case {
    const char* what;
    std::string stored;
    std::int64_t count;
    std::int32_t block_size;
    std::int32_t open_error;  // 0: opens, and the read fails with read_error
    std::int32_t read_error;
  };
  // Codes for opening: 10082 where the chain does not fit the stored bytes, 10088 where an
  // uncompressed size does not fit the block size. Only the last block may be short, so 60 bytes
  // before a block of 100 is refused. The last two cases have consistent headers and fail when the
  // block is decoded: 100 bytes under a header of 60 gives 10087, and 60 under 100 gives 10088.
  const Case cases[] = {
      {"more blocks than stored", block(full, 100), 1000000000000, 100, 10082, 0},
      {"header cut short", block(full, 100).substr(0, 12), 1, 100, 10082, 0},
      {"data cut short", block(full, 100).substr(0, 25), 1, 100, 10082, 0},
      {"compressed size past the end", block(full, 100, 0, 1000), 1, 100, 10082, 0},
      {"negative compressed size", block(full, 100, 0, -1000), 1, 100, 10082, 0},
      {"chain offset not over the data", block(full, 100, -20), 2, 100, 10082, 0},
      {"block larger than the block size", block(full, 100), 1, 50, 10088, 0},
      {"empty block", block(full, 0), 1, 100, 10088, 0},
      {"short block before the last", block(full.substr(0, 60), 60) + block(full, 100), 2, 100, 10088, 0},
      {"block size 0 with blocks", block(full, 100), 1, 0, 10088, 0},
      {"decodes to more than its header says", block(full, 60), 1, 100, 0, 10087},
      {"decodes to less than its header says", block(full.substr(0, 60), 100), 1, 100, 0, 10088},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TVFSTemporaryStream under(true);
    under.Write(c.stored.data(), static_cast<std::int32_t>(c.stored.size()));
    TVFSBLOBDescriptor d = descriptor(kCompressed[0], c.block_size);
    d.BlockCount = c.count;
    std::unique_ptr<TVFSCompressedBLOBStream> s;
    EXPECT_EQ(error_of([&] { s = std::make_unique<TVFSCompressedBLOBStream>(under, false, d); }), c.open_error);
    // A BLOB that was refused has no stream to read from.
    if (c.open_error) continue;
    std::string buf(200, '\0');
    EXPECT_EQ(error_of([&] { s->Read(buf.data(), 200); }), c.read_error);
  }
}

// Random reads, writes, seeks and size changes agree with a byte-string
// model, and the stored form reopens to the same bytes.
TEST(VfsBlobStreamEdges, RandomOperationsAgreeWithAModel) {
  const Algorithm all[] = {{kCompressionNone, 0, "none"}, kCompressed[0], kCompressed[1], kCompressed[2]};
  for (const Algorithm& a : all) {
    SCOPED_TRACE(a.name);
    // A fixed seed for each algorithm, so a failing step can be run again.
    std::mt19937 rng(42 + a.id);
    // Blocks of 257 bytes are small enough for writes of up to 700 bytes to cross several of them.
    // The prefix of the uncompressed BLOB makes a wrong start position show.
    Blob b(descriptor(a, 257), a.id == kCompressionNone ? "xy" : "");
    std::string model;
    std::int64_t pos = 0;
    const bool compressed = a.id != kCompressionNone;
    // bzip2 sets up its large work areas for every block: fewer steps.
    const int steps = a.id == kCompressionBZip ? 120 : 300;
    for (int step = 0; step < steps; ++step) {
      const int op = static_cast<int>(rng() % 10);
      if (op < 4) {  // write
        const std::string data = random_bytes(rng() % 700 + 1, static_cast<unsigned>(step));
        const std::int32_t w = b.write(data);
        // A compressed BLOB takes writes at its end or past it, so a write before the end returns
        // 0 and the model stays as it is. The position is unchanged too, which the next operation
        // relies on.
        if (compressed && pos < static_cast<std::int64_t>(model.size())) {
          ASSERT_EQ(w, 0) << step;
          continue;
        }
        ASSERT_EQ(w, static_cast<std::int32_t>(data.size())) << step;
        if (pos > static_cast<std::int64_t>(model.size())) model.resize(static_cast<std::size_t>(pos), '\0');
        // Overwrites what overlaps and appends the rest. With 10 bytes in the model, position 8
        // and 5 bytes to write, 2 are replaced and the model grows to 13.
        model.replace(static_cast<std::size_t>(pos), std::min(data.size(), model.size() - static_cast<std::size_t>(pos)), data);
        pos += static_cast<std::int64_t>(data.size());
      } else if (op < 7) {  // read
        const auto n = static_cast<std::int32_t>(rng() % 900 + 1);
        std::string got(static_cast<std::size_t>(n), '\0');
        const std::int32_t r = b.s->Read(got.data(), n);
        // What is left from the position, between 0 and n. At position 130 in a BLOB of 100 bytes
        // the difference is -30, so 0 is expected.
        const std::int64_t want =
            std::clamp<std::int64_t>(static_cast<std::int64_t>(model.size()) - pos, 0, n);
        ASSERT_EQ(r, want) << step;
        if (r > 0) {
          EXPECT_EQ(got.substr(0, static_cast<std::size_t>(r)),
                    model.substr(static_cast<std::size_t>(pos), static_cast<std::size_t>(r)))
              << step;
        }
        pos += r;
      } else if (op < 9) {  // seek, sometimes past the end
        // Reaches up to 599 bytes past the end, so that later writes have gaps to fill. The added
        // 600 also keeps the divisor above 0 when the model is empty.
        pos = static_cast<std::int64_t>(rng() % (model.size() + 600));
        ASSERT_EQ(b.s->Seek(pos, soBeginning), pos);
      } else {  // size change
        const auto size = static_cast<std::int64_t>(rng() % (model.size() + 800));
        b.s->SetSize(size);
        model.resize(static_cast<std::size_t>(size), '\0');
        // Shrinking pulls the position back to the new end; growing leaves it where it was.
        pos = std::min(pos, size);
        ASSERT_EQ(b.s->Position(), pos) << step;
      }
      ASSERT_EQ(b.s->Size(), static_cast<std::int64_t>(model.size())) << step;
      ASSERT_EQ(b.s->Descriptor().UncompressedSize, static_cast<std::int64_t>(model.size())) << step;
    }
    b.reopen();
    EXPECT_TRUE(b.read_all() == model);
  }
}

}  // namespace
}  // namespace nelvo::vfs

#define NELVO_FUZZ_REPLAY
#include "fuzz/vfs/blob_stream_fuzz.cpp"
#include "fuzz/vfs/decompress_fuzz.cpp"
#include "support/source_paths.h"

#include <filesystem>
#include <fstream>

namespace nelvo::vfs {
namespace {

// The fuzz corpora (and every input that once crashed) replayed under g++.
TEST(VfsBlobStreamEdges, FuzzCorporaReplay) {
  // Each corpus folder goes with the function that takes its inputs. The result of the call is not
  // looked at: an input passes if the call returns without crashing or throwing.
  const std::pair<const char*, int (*)(const std::uint8_t*, std::size_t)> targets[] = {
      {"decompress_corpus", fuzz_decompress}, {"blob_stream_corpus", fuzz_blob_stream}};
  for (const auto& [folder, run] : targets) {
    int n = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator(nelvo::testing::source_dir() / "tests/fuzz/vfs" / folder)) {
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), {});
      run(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
      ++n;
    }
    // An empty folder would otherwise pass with nothing replayed.
    EXPECT_GT(n, 0) << folder;
  }
}

}  // namespace
}  // namespace nelvo::vfs
