// Hostile database files read through a session and the local cursor: a
// file made by the engine, then truncated (inside the header, at and beside
// every page boundary), with bytes flipped, and with page numbers and
// lengths rewritten to point at themselves, at other pages and past the end
// (so chains and BLOB lists loop). Each gives an engine error or data, never
// a crash, a hang or a sanitizer report; a truncated file never reads as
// other data. The fuzz target's corpus is replayed here too.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "core/clock.h"
#include "vfs/support/disk_table_support.h"
#include "vfs/support/session_support.h"

#define NELVO_FUZZ_REPLAY 1
#include "fuzz/vfs/database_fuzz.cpp"
#include "support/source_paths.h"

namespace nelvo::vfs {
namespace {

using sessions::make_session;
using sessions::Rows;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void spill(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Two tables, one with an index and BLOBs of a few sizes (small, one page,
// several pages, NULL).
std::string make_base(const std::string& path, std::int32_t rows = 24, std::int32_t other_rows = 60) {
  auto s = make_session(path, false);
  s->CreateDatabase();
  s->SetConnected(true);
  {
    Rows t(*s, "T");
    t.create();
    t.open();
    for (std::int32_t id = 1; id <= rows; ++id) {
      t.cursor->Insert();
      t.cursor->InitRecordBuffer(t.buffer, true);
      t.set("ID", id);
      t.set("N", id * 3);
      t.set_text("NAME", "name " + std::to_string(id));
      if (id % 4 != 0) {
        const std::size_t size = id % 3 == 0 ? 9000 : id % 3 == 1 ? 150 : 4031;
        std::string v(size, static_cast<char>('a' + id % 26));
        sql::TStream* w = t.cursor->OpenBlob(true, false, false, bomWrite, 3);
        w->Write(v.data(), static_cast<std::int32_t>(v.size()));
      }
      t.cursor->Post(true);
      EXPECT_EQ(t.cursor->LastError, 0);
    }
  }
  {
    Rows u(*s, "U");
    u.create(false);
    u.open();
    for (std::int32_t id = 1; id <= other_rows; ++id) EXPECT_EQ(u.insert(id, -id), 0);
  }
  s->SetConnected(false);
  return slurp(path);
}

struct VfsHostileDatabase : ::testing::Test {
  core::ScopedManualClock clock;
  disk_tables::ScratchDir dir;
  std::string base_path = dir.file("base.db");
  std::string path = dir.file("hostile.db");
  std::string base = make_base(base_path);
  std::int32_t page_size = 4096;
  std::int32_t page_count = static_cast<std::int32_t>((base.size() - kFirstPageOffset) / 4096);

  // Reads the mutated bytes; the engine error count.
  int read(const std::string& bytes, std::string* dump = nullptr) {
    spill(path, bytes);
    std::filesystem::remove(JournalName(path));
    int errors = 0;
    const std::string d = fuzzing::read_database(path, errors);
    if (dump) *dump = d;
    EXPECT_EQ(sessions::disk_database_count(), 0u);
    return errors;
  }
};

TEST_F(VfsHostileDatabase, TheUntouchedFileReadsWhole) {
  std::string dump;
  EXPECT_EQ(read(base, &dump), 0);
  EXPECT_NE(dump.find("T|"), std::string::npos);
  EXPECT_NE(dump.find("9000/"), std::string::npos);
  EXPECT_NE(dump.find("U|"), std::string::npos);
  ASSERT_GT(page_count, 4);

  // Seeds for the fuzz target's corpus, written on request.
  if (const char* out = std::getenv("NELVO_DATABASE_CORPUS_OUT")) {
    const std::string small = make_base(dir.file("small.db"), 6, 3);
    spill(std::string(out) + "/engine_made", small);
    spill(std::string(out) + "/truncated", small.substr(0, small.size() - 4096));
  }
}

TEST_F(VfsHostileDatabase, TruncatedFilesAreRefused) {
  std::string whole;
  ASSERT_EQ(read(base, &whole), 0);
  std::vector<std::size_t> sizes = {0, 1, 17, 100, 200, 300, kFirstPageOffset - 1, kFirstPageOffset};
  for (std::int32_t k = 1; k < page_count; ++k) {
    const std::size_t boundary = kFirstPageOffset + static_cast<std::size_t>(k) * static_cast<std::size_t>(page_size);
    sizes.push_back(boundary);
    sizes.push_back(boundary - 1);
    sizes.push_back(boundary + 20);
  }
  for (std::size_t size : sizes) {
    SCOPED_TRACE("truncated to " + std::to_string(size));
    std::string dump;
    const int errors = read(base.substr(0, size), &dump);
    // Never other data: refused, or (a cut past every page) the same rows.
    if (errors == 0) {
      EXPECT_EQ(dump, whole);
    }
  }
}

TEST_F(VfsHostileDatabase, FlippedBytes) {
  const std::uint32_t seed = 25112;
  std::mt19937 rng(seed);
  int refused = 0;
  for (int i = 0; i < 150; ++i) {
    SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(i));
    std::string bytes = base;
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < flips; ++f) {
      // Anywhere, or where the structure is: the file's start and page heads.
      const std::size_t page = rng() % static_cast<std::uint32_t>(page_count);
      const std::size_t at = i % 3 == 0   ? rng() % bytes.size()
                             : i % 3 == 1 ? rng() % kFirstPageOffset
                                          : kFirstPageOffset + page * static_cast<std::size_t>(page_size) + rng() % 96;
      bytes[at] = static_cast<char>(bytes[at] ^ static_cast<char>(1 + rng() % 255));
    }
    refused += read(bytes) > 0;
  }
  // Most flips land in data or unused bytes; some must have been refused.
  EXPECT_GT(refused, 0);
}

TEST_F(VfsHostileDatabase, PageNumbersAndLengthsPointingAnywhere) {
  const std::uint32_t seed = 25113;
  std::mt19937 rng(seed);
  int refused = 0;
  for (int i = 0; i < 150; ++i) {
    SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(i));
    std::string bytes = base;
    const std::int32_t page = static_cast<std::int32_t>(rng() % static_cast<std::uint32_t>(page_count));
    const std::int32_t values[] = {page, page - 1, page + 1, page_count, page_count + 5, 0x7FFFFFFF, -1,
                                   static_cast<std::int32_t>(rng() % static_cast<std::uint32_t>(page_count)),
                                   0x7FFFFFF0, 4096, 65535};
    const std::int32_t v = values[rng() % std::size(values)];
    // A field-aligned word of the page: headers, links, list entries, lengths.
    const std::size_t at = kFirstPageOffset + static_cast<std::size_t>(page) * static_cast<std::size_t>(page_size) +
                           (rng() % static_cast<std::uint32_t>(page_size / 2)) * 2;
    if (at + 4 > bytes.size()) continue;
    std::memcpy(bytes.data() + at, &v, 4);
    refused += read(bytes) > 0;
  }
  EXPECT_GT(refused, 0);
}

TEST(VfsDatabaseFuzz, CorpusReplays) {
  core::ScopedManualClock clock;
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(nelvo::testing::source_dir() / "tests/fuzz/vfs/database_corpus")) {
    const std::string bytes = slurp(entry.path().string());
    fuzz_database(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    ++n;
  }
  EXPECT_GT(n, 0);
}

}  // namespace
}  // namespace nelvo::vfs
