// TVFSDatabaseFreeSpaceManager: which page numbers of a database file are in
// use. PFS pages hold one bit per page (1 used); EAM pages two bits per
// extent (3 full, 1 has a free page, 0 never written). Map pages are never
// handed out or freed, are always marked used, and the file never ends on
// one. Every change happens under the database lock and starts by reloading
// the header, because another process may have changed it; map pages bypass
// the cache and are written back at once.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "core/types.h"

namespace nelvo::vfs {

// What the maps need of the disk page manager that owns them.
class TVFSFreeSpaceOwner {
 public:
  virtual ~TVFSFreeSpaceOwner() = default;
  virtual std::int32_t PageSize() const = 0;
  virtual std::int32_t ExtentSize() const = 0;
  // The header's page count and last used page, re-read from the file.
  virtual void ReloadHeader(std::int32_t& page_count, std::int32_t& last_used) = 0;
  // Writes them into the header when they changed.
  virtual void SaveHeader(std::int32_t page_count, std::int32_t last_used) = 0;
  virtual bool LockDatabase() = 0;  // one try, never waits
  virtual void UnlockDatabase() = 0;
  // Adds (or removes) pages at the end of the file and of the header's page
  // count; answers the new page count.
  virtual std::int32_t GrowFile(std::int32_t pages) = 0;
  virtual std::int32_t ShrinkFile(std::int32_t pages) = 0;
  // Whole pages, header included, bypassing any cache.
  virtual void InternalReadPage(std::int32_t page, void* buffer) = 0;
  virtual void InternalWritePage(std::int32_t page, const void* buffer) = 0;
  // Called when a run is about to write its maps: whatever must reach the
  // file before the maps mark its pages used goes now. A throw ends the run
  // with nothing of its maps written.
  virtual void BeforeMapsWritten() {}
  // Called once a run wrote its maps and let the database lock go.
  virtual void AfterMapsWritten() {}
};

class TVFSDatabaseFreeSpaceManager {
 public:
  explicit TVFSDatabaseFreeSpaceManager(TVFSFreeSpaceOwner& owner);

  std::int32_t AllocatePage();  // 20231 when the database lock is not had
  void FreePage(std::int32_t page);  // 20232
  bool IsPageUsed(std::int32_t page);
  bool IsMapPage(std::int32_t page) const;
  void CheckNotMapPage(std::int32_t page) const;  // 30434
  std::int32_t GetGrowCount() const;

  std::int32_t PagesPerPFS() const { return m_p; }
  std::int32_t PagesPerEAM() const { return m_q; }
  std::int32_t LastUsedPage() const { return m_last_used; }
  std::int32_t PageCount() const { return m_page_count; }
  // Extent entry of the EAM page covering page n (for tests and checks).
  std::uint8_t ExtentEntry(std::int32_t page);
  bool SkipPageCheck = false;

  // A run of allocations and frees by one holder of the database lock (the
  // frees of a commit, the pages of a bulk load): the lock is taken and the
  // header read once, each map page is read from the file once, and the map
  // pages that changed and the header are written when the run ends instead
  // of after every change. Runs nest; the outermost EndRun writes and
  // unlocks (also when the write fails, which then passes on).
  // The caller holds the database lock: the header's last used page is set
  // to what the maps say. An allocation marks its page in the maps, then
  // writes the header; a process killed between the two leaves the maps a
  // page ahead; killed while growing the file, it may leave pages past the
  // header's count marked in the maps, and those marks are cleared. True
  // when the header or a map page was written.
  bool SettleHeader();

  void BeginRun();  // 20231 when the database lock is not had
  void EndRun();
  bool InRun() const { return m_run_depth > 0; }

 private:
  struct MapPage {
    std::int32_t number = -1;
    ByteString bytes;
    bool dirty = false;
    // Inside a run: the run's copy of the page, read and changed in place
    // (bytes stay empty); release marks it changed.
    MapPage* held = nullptr;
    unsigned char* raw() { return held ? held->raw() : reinterpret_cast<unsigned char*>(bytes.data()); }
    unsigned char* data() { return raw() + 40; }
  };
  MapPage read_map(std::int32_t page, std::int16_t type, std::int32_t code);
  MapPage new_map(std::int32_t page, std::int16_t type);
  void release(MapPage& page);
  std::int32_t eam_position(std::int32_t k) const;
  void set_pfs_bit(std::int32_t page, bool used);
  void update_eam(std::int32_t page);
  void set_page_used(std::int32_t page, bool used);
  std::int32_t search_eam(std::int32_t k);
  std::int32_t find_free_page();
  std::int32_t allocate_at_end();
  std::int32_t find_last_used_page();
  void shrink_file();
  bool lock();

  // The map page's bytes held by the run (nil outside one).
  const unsigned char* run_map(std::int32_t page, std::int16_t type, std::int32_t code);

  TVFSFreeSpaceOwner& m_owner;
  std::int32_t m_run_depth = 0;
  // Frees in a run find the last used page (and shrink the file) once,
  // before the next allocation or when the run ends.
  bool m_last_used_stale = false;
  void settle_last_used();
  std::map<std::int32_t, MapPage> m_run_maps;
  // In a run: per map page, the first byte that may be other than 0xFF
  // (every byte before it is full), so that a search skips them.
  std::map<std::int32_t, std::int32_t> m_run_full_bytes;
  std::int32_t full_bytes(std::int32_t map_page) const;
  void set_full_bytes(std::int32_t map_page, std::int32_t bytes);
  void lower_full_bytes(std::int32_t map_page, std::int32_t byte);
  // Inside one AllocatePage outside a run (the database lock held, so only
  // this manager writes the maps meanwhile): each map page as the file holds
  // it once read or written, so a second read of it needs no file read.
  // Empty and off outside such a call.
  std::map<std::int32_t, ByteString> m_call_maps;
  bool m_call_cache = false;
  std::int32_t m_e, m_d, m_p, m_x, m_q;
  std::int32_t m_last_used = -1;
  std::int32_t m_page_count = 0;
};

}  // namespace nelvo::vfs
