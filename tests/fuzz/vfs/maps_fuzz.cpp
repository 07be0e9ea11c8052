// Fuzz target: free-space maps read from damaged files. The input is the
// header's last used page (4 bytes), then whole 48-byte pages (a data area of
// 8 bytes: 64 pages per PFS page, 256 per EAM page). Allocating and freeing
// over such maps must give pages or engine errors, never a crash, a read
// outside the file or a map page handed out.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "sqlbase/excepts.h"
#include "vfs/file_format.h"
#include "vfs/free_space.h"

namespace {

class MemoryOwner final : public nelvo::vfs::TVFSFreeSpaceOwner {
 public:
  std::int32_t PageSize() const override { return 48; }
  std::int32_t ExtentSize() const override { return 8; }
  void ReloadHeader(std::int32_t& page_count, std::int32_t& last_used) override {
    page_count = static_cast<std::int32_t>(pages.size() / 48);
    last_used = last;
  }
  void SaveHeader(std::int32_t, std::int32_t last_used) override { last = last_used; }
  bool LockDatabase() override { return true; }
  void UnlockDatabase() override {}
  std::int32_t GrowFile(std::int32_t n) override {
    if (n < 0 || pages.size() / 48 + static_cast<std::size_t>(n) > 4096) throw nelvo::sql::EVFSException(1, "too big");
    pages.resize(pages.size() + static_cast<std::size_t>(n) * 48, '\0');
    return static_cast<std::int32_t>(pages.size() / 48);
  }
  std::int32_t ShrinkFile(std::int32_t n) override {
    pages.resize(pages.size() - std::min(pages.size(), static_cast<std::size_t>(n) * 48));
    return static_cast<std::int32_t>(pages.size() / 48);
  }
  void InternalReadPage(std::int32_t page, void* buffer) override {
    if (page < 0 || static_cast<std::size_t>(page) * 48 + 48 > pages.size()) throw nelvo::sql::EVFSException(2, "outside");
    std::memcpy(buffer, pages.data() + static_cast<std::size_t>(page) * 48, 48);
  }
  void InternalWritePage(std::int32_t page, const void* buffer) override {
    if (page < 0 || static_cast<std::size_t>(page) * 48 + 48 > pages.size()) __builtin_trap();
    std::memcpy(pages.data() + static_cast<std::size_t>(page) * 48, buffer, 48);
  }
  std::string pages;
  std::int32_t last = -1;
};

}  // namespace

// The normal tests replay the corpus through this function (they define
// NELVO_FUZZ_REPLAY, so several targets can share one test binary).
int fuzz_maps(const std::uint8_t* data, std::size_t size) {
  using namespace nelvo::vfs;
  if (size < 4 || size > 4 + 48 * 512) return 0;
  MemoryOwner owner;
  std::memcpy(&owner.last, data, 4);
  owner.pages.assign(reinterpret_cast<const char*>(data) + 4, (size - 4) / 48 * 48);
  TVFSDatabaseFreeSpaceManager maps(owner);
  for (int i = 0; i < 8; ++i) {
    try {
      const std::int32_t page = maps.AllocatePage();
      if (maps.IsMapPage(page)) __builtin_trap();
      if (i % 3 == 2) maps.FreePage(page);
    } catch (const nelvo::sql::EVFSException&) {
    }
  }
  return 0;
}

#ifndef NELVO_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return fuzz_maps(data, size); }
#endif
