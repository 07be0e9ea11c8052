// Free-space maps driven through a small file-backed owner.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "core/clock.h"
#include "sqlbase/excepts.h"
#include "vfs/database_file.h"
#include "vfs/file_format.h"
#include "vfs/free_space.h"

namespace nelvo::vfs {
namespace {

namespace fs = std::filesystem;

template <typename F>
std::int32_t code_of(F&& f) {
  try {
    f();
  } catch (const sql::EVFSException& e) {
    return e.ErrorCode;
  }
  return 0;
}

// The header, the database lock and the growth of a real database file.
class FileOwner final : public TVFSFreeSpaceOwner {
 public:
  FileOwner(const fs::path& path, std::uint16_t page_size, std::uint16_t extent) {
    m_file.CreateFile(path.string());
    TVFSDatabaseStart start;
    start.Header = NewFileHeader(page_size, extent);
    const ByteString bytes = WriteDatabaseStart(start);
    m_file.WriteBuffer(bytes.data(), 1, 0, static_cast<std::int32_t>(bytes.size()));
    m_header = start.Header;
  }
  std::int32_t PageSize() const override { return m_header.PageSize; }
  std::int32_t ExtentSize() const override { return m_header.ExtentSize; }
  void ReloadHeader(std::int32_t& page_count, std::int32_t& last_used) override {
    char raw[kFileHeaderSize];
    m_file.ReadBufferChecked(raw, 1, 0, kFileHeaderSize);
    m_header = TVFSFileHeader::Unpack(raw);
    page_count = m_header.PageCount;
    last_used = m_header.LastUsedPage;
  }
  void SaveHeader(std::int32_t page_count, std::int32_t last_used) override {
    if (page_count == m_header.PageCount && last_used == m_header.LastUsedPage) return;
    m_header.PageCount = page_count;
    m_header.LastUsedPage = last_used;
    write_header();
  }
  bool LockDatabase() override { return m_file.LockByte(1, kDatabaseLockByte); }
  void UnlockDatabase() override { m_file.UnlockByte(1, kDatabaseLockByte); }
  std::int32_t GrowFile(std::int32_t pages) override { return resize(m_header.PageCount + pages); }
  std::int32_t ShrinkFile(std::int32_t pages) override { return resize(m_header.PageCount - pages); }
  void InternalReadPage(std::int32_t page, void* buffer) override {
    m_file.ReadBufferChecked(buffer, 2, PagePosition(0, page, PageSize()), PageSize());
  }
  void InternalWritePage(std::int32_t page, const void* buffer) override {
    m_file.WriteBuffer(buffer, 3, PagePosition(0, page, PageSize()), PageSize());
  }
  std::int64_t FileSize() { return m_file.GetSize(); }

 private:
  std::int32_t resize(std::int32_t count) {
    m_header.PageCount = count;
    m_file.SetSize(PagePosition(0, count, PageSize()));
    write_header();
    return count;
  }
  void write_header() {
    const ByteString bytes = m_header.Pack();
    m_file.WriteBuffer(bytes.data(), 4, 0, kFileHeaderSize);
  }
  TVFSDatabaseFile m_file;
  TVFSFileHeader m_header;
};

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/nelvo-maps-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

TEST(VfsFreeSpace, FirstAllocationAndFree) {
  TempDir d;
  core::ScopedManualClock clock;
  FileOwner owner(d.path / "a.db", 4096, 8);
  TVFSDatabaseFreeSpaceManager maps(owner);
  EXPECT_EQ(maps.PagesPerPFS(), 32448);
  EXPECT_EQ(maps.PagesPerEAM(), 129792);
  EXPECT_EQ(maps.GetGrowCount(), 6);
  EXPECT_EQ(maps.AllocatePage(), 2);
  EXPECT_EQ(maps.PageCount(), 6);
  EXPECT_EQ(maps.LastUsedPage(), 2);
  EXPECT_EQ(owner.FileSize(), 380 + 6 * 4096);
  for (int p = 0; p < 6; ++p) EXPECT_EQ(maps.IsPageUsed(p), p <= 2) << p;
  EXPECT_EQ(maps.ExtentEntry(0), 1);
  EXPECT_EQ(maps.AllocatePage(), 3);  // found in the maps, no growth
  EXPECT_EQ(maps.PageCount(), 6);
  maps.FreePage(3);
  maps.FreePage(2);
  EXPECT_EQ(maps.LastUsedPage(), -1);
  EXPECT_EQ(maps.PageCount(), 6);  // 6 unused pages are fewer than the unit of 8
  EXPECT_EQ(code_of([&] { maps.FreePage(2); }), 30427);
  EXPECT_EQ(code_of([&] { maps.FreePage(6); }), 30430);
  const std::int32_t p = maps.PagesPerPFS(), q = maps.PagesPerEAM();
  for (std::int32_t map : {0, 1, p, q, q + 1}) EXPECT_EQ(code_of([&] { maps.CheckNotMapPage(map); }), 30434) << map;
  for (std::int32_t page : {2, p + 1, q - 1, q + 2}) EXPECT_EQ(code_of([&] { maps.CheckNotMapPage(page); }), 0) << page;
}

// A map page is a multiple of the PFS or the EAM span, or the page after one
// that is both; every page number up to three EAM spans, at several layouts.
TEST(VfsFreeSpace, MapPagesFollowTheSpans) {
  TempDir d;
  core::ScopedManualClock clock;
  struct Layout {
    std::uint16_t page_size, extent;
  };
  int file = 0;
  for (const Layout l : {Layout{48, 8}, Layout{48, 1}, Layout{56, 2}, Layout{1024, 8}, Layout{4096, 8}}) {
    FileOwner owner(d.path / ("m" + std::to_string(file++) + ".db"), l.page_size, l.extent);
    const TVFSDatabaseFreeSpaceManager maps(owner);
    const std::int32_t p = maps.PagesPerPFS(), q = maps.PagesPerEAM();
    for (std::int32_t n = -2; n <= 3 * q + 3; ++n) {
      const bool map = n >= 0 && (n % p == 0 || n % q == 0 || (n >= 1 && (n - 1) % p == 0 && (n - 1) % q == 0));
      ASSERT_EQ(maps.IsMapPage(n), map) << l.page_size << " " << l.extent << " " << n;
    }
  }
}

// Small pages make many map pages: a data area of 8 bytes maps 64 pages per
// PFS page and 256 per EAM page.
TEST(VfsFreeSpace, RandomSequencesAgreeWithAModel) {
  TempDir d;
  core::ScopedManualClock clock;
  FileOwner owner(d.path / "b.db", 48, 8);
  TVFSDatabaseFreeSpaceManager maps(owner);
  ASSERT_EQ(maps.PagesPerPFS(), 64);
  ASSERT_EQ(maps.PagesPerEAM(), 256);
  std::mt19937 rng(17);
  std::set<std::int32_t> used;
  for (int step = 0; step < 1500; ++step) {
    if (used.empty() || rng() % 3 != 0) {
      const std::int32_t page = maps.AllocatePage();
      ASSERT_FALSE(maps.IsMapPage(page)) << page;
      ASSERT_TRUE(used.insert(page).second) << "page " << page << " handed out twice";
    } else {
      auto it = used.begin();
      std::advance(it, static_cast<long>(rng() % used.size()));
      maps.FreePage(*it);
      used.erase(it);
    }
    ASSERT_FALSE(maps.IsMapPage(maps.PageCount() - 1)) << "the file ends on a map page";
    ASSERT_EQ(maps.LastUsedPage(), used.empty() ? -1 : *used.rbegin());
  }
  for (std::int32_t page = 0; page < maps.PageCount(); ++page) {
    if (!maps.IsMapPage(page)) {
      ASSERT_EQ(maps.IsPageUsed(page), used.count(page) > 0) << page;
    }
  }
}

// Allocations and frees inside runs (nested ones too): the maps are written
// when the outermost run ends, and then a fresh reader of the file sees
// exactly the model's pages as used, the model's last used page, no map
// page handed out and a file that does not end on a map page.
TEST(VfsFreeSpace, RunsWriteTheMapsOnceAndAgreeWithAModel) {
  TempDir d;
  core::ScopedManualClock clock;
  FileOwner owner(d.path / "c.db", 48, 8);
  TVFSDatabaseFreeSpaceManager maps(owner);
  std::mt19937 rng(23);
  std::set<std::int32_t> used;
  for (int run = 0; run < 60; ++run) {
    const bool nested = run % 3 == 0;
    maps.BeginRun();
    if (nested) maps.BeginRun();
    ASSERT_TRUE(maps.InRun());
    const int steps = static_cast<int>(rng() % 60) + 1;
    for (int step = 0; step < steps; ++step) {
      if (used.empty() || rng() % 5 < 3) {
        const std::int32_t page = maps.AllocatePage();
        ASSERT_FALSE(maps.IsMapPage(page)) << page;
        ASSERT_TRUE(used.insert(page).second) << "page " << page << " handed out twice";
        ASSERT_TRUE(maps.IsPageUsed(page));
      } else {
        auto it = used.begin();
        std::advance(it, static_cast<long>(rng() % used.size()));
        maps.FreePage(*it);
        ASSERT_FALSE(maps.IsPageUsed(*it));
        used.erase(it);
      }
    }
    if (nested) maps.EndRun();
    ASSERT_TRUE(maps.InRun());
    maps.EndRun();
    ASSERT_FALSE(maps.InRun());
    TVFSDatabaseFreeSpaceManager fresh(owner);  // reads the header and maps from the file
    ASSERT_EQ(fresh.LastUsedPage(), used.empty() ? -1 : *used.rbegin());
    ASSERT_EQ(fresh.PageCount(), maps.PageCount());
    ASSERT_FALSE(fresh.IsMapPage(fresh.PageCount() - 1)) << "the file ends on a map page";
    for (std::int32_t page = 0; page < fresh.PageCount(); ++page)
      if (!fresh.IsMapPage(page)) {
        ASSERT_EQ(fresh.IsPageUsed(page), used.count(page) > 0) << page;
      }
  }
  // Every extent's entry as the pages it covers say (0 for one no page of
  // which was ever used).
  TVFSDatabaseFreeSpaceManager fresh(owner);
  for (std::int32_t first = 0; first + 8 <= fresh.PageCount(); first += 8) {
    int in_use = 0;
    for (std::int32_t page = first; page < first + 8; ++page) in_use += fresh.IsPageUsed(page) ? 1 : 0;
    const int entry = fresh.ExtentEntry(first);
    if (in_use == 0) EXPECT_TRUE(entry == 0 || entry == 1) << first;  // 0: never written
    else EXPECT_EQ(entry, in_use == 8 ? 3 : 1) << first;
  }
}

}  // namespace
}  // namespace nelvo::vfs

#define NELVO_FUZZ_REPLAY
#include "fuzz/vfs/maps_fuzz.cpp"
#include "support/source_paths.h"

namespace nelvo::vfs {
namespace {

// The fuzz corpus (and every input that once crashed) replayed under g++.
TEST(VfsFreeSpace, FuzzCorpusReplays) {
  core::ScopedManualClock clock;
  int n = 0;
  for (const auto& entry : fs::directory_iterator(nelvo::testing::source_dir() / "tests/fuzz/vfs/maps_corpus")) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    fuzz_maps(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    ++n;
  }
  EXPECT_GT(n, 0);
}

}  // namespace
}  // namespace nelvo::vfs
