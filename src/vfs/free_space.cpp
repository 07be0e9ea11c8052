/*
 * Finds, marks and releases page numbers through two levels of maps, and keeps the page count and
 * last used page in step with them. An allocation looks for an extent with room, then for a free
 * bit, and grows the file when that yields nothing; a free clears the bit, and the last used page
 * is then searched for again and the tail of the file may be cut. Extent entries are computed from
 * page bits, so the bits must change first. Outside a run each call takes the lock and writes its
 * maps and the header; in a run the changes gather in memory until the outermost EndRun.
 */
#include "vfs/free_space.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "sqlbase/excepts.h"
#include "vfs/database_file.h"
#include "vfs/file_format.h"

namespace nelvo::vfs {

using sql::Raise;
using sql::RaiseFmt;

namespace {

// One page allocation or release outside a run, with the database lock
// already taken: the header is read before `body` and written after it, on
// a throw too (a failure to write it then gives way to the body's own), and
// the lock is given back on every path out.
template <class Body>
void under_header(TVFSFreeSpaceOwner& owner, std::int32_t& page_count, std::int32_t& last_used, Body&& body) {
  try {
    owner.ReloadHeader(page_count, last_used);
    body();
  } catch (...) {
    try {
      // Both counts are references to the manager's fields, so what the body changed before it
      // threw, such as a count returned by GrowFile, is still saved.
      owner.SaveHeader(page_count, last_used);
    } catch (...) {
    }
    owner.UnlockDatabase();
    throw;
  }
  // Kept apart from the first try, so that a save that throws here is not tried again by the
  // handler above.
  try {
    owner.SaveHeader(page_count, last_used);
  } catch (...) {
    owner.UnlockDatabase();
    throw;
  }
  owner.UnlockDatabase();
}

}  // namespace

TVFSDatabaseFreeSpaceManager::TVFSDatabaseFreeSpaceManager(TVFSFreeSpaceOwner& owner) : m_owner(owner) {
  m_e = owner.ExtentSize();
  m_d = owner.PageSize() - kPageHeaderSize;
  // With m_d = 4056 and extents of 8 pages, a PFS page covers 4056 * 8 = 32448 pages, and an EAM
  // page has 4056 * 4 = 16224 entries covering 16224 * 8 = 129792 pages.
  m_p = m_d * 8;
  m_x = m_d * 4;
  m_q = m_x * m_e;
  owner.ReloadHeader(m_page_count, m_last_used);
}

// The EAM page sits at the start of the range it maps, or one page later where a PFS page has that
// place. With m_p = 32448 and m_q = 129792, k = 1 gives 129792 = 4 * 32448, so the EAM page is
// 129793.
std::int32_t TVFSDatabaseFreeSpaceManager::eam_position(std::int32_t k) const {
  const std::int64_t at = static_cast<std::int64_t>(k) * m_q;
  return static_cast<std::int32_t>(at % m_p == 0 ? at + 1 : at);
}

bool TVFSDatabaseFreeSpaceManager::IsMapPage(std::int32_t page) const {
  if (page < 0) return false;
  // Asked on every page fetched: below the second PFS and EAM pages the
  // rule below leaves pages 0 and 1 only, found without a division.
  if (page < m_p && page < m_q) return page <= 1;
  if (page % m_p == 0 || page % m_q == 0) return true;
  // Finds the EAM page that eam_position moved up by one because a PFS page has the multiple of
  // m_q.
  const std::int32_t before = page - 1;
  return before % m_p == 0 && before % m_q == 0;
}

void TVFSDatabaseFreeSpaceManager::CheckNotMapPage(std::int32_t page) const {
  if (IsMapPage(page)) RaiseFmt(30434, "Cannot delete PFS or EAM page. PageNo=%d", page);
}

// Also the threshold and step of shrink_file. With extents of 8 pages, a file of 50 pages gives 8
// and one of 1000 gives 100.
std::int32_t TVFSDatabaseFreeSpaceManager::GetGrowCount() const {
  return m_page_count == 0 ? 6 : std::max(m_e, m_page_count / 10);
}

TVFSDatabaseFreeSpaceManager::MapPage TVFSDatabaseFreeSpaceManager::new_map(std::int32_t page, std::int16_t type) {
  MapPage m;
  m.number = page;
  m.bytes.assign(static_cast<std::size_t>(m_owner.PageSize()), '\0');
  TVFSPageHeader h;
  h.WriteCounter = NewWriteCounter();
  h.PageType = type;
  h.Pack(m.bytes.data());
  // One value suits both kinds: in a PFS page it marks the page itself used, as that is the first
  // page it covers; in an EAM page it sets the first entry to 1, an extent with a free page.
  m.data()[0] = 1;
  m.dirty = true;
  return m;
}

// Reads a map page into the run on first use and checks its type then; later calls answer the same
// copy with the run's changes in it. Entries of a std::map do not move when others are added, so
// the pointer holds until shrink_file or the end of the run drops the entry.
const unsigned char* TVFSDatabaseFreeSpaceManager::run_map(std::int32_t page, std::int16_t type, std::int32_t code) {
  if (m_run_depth == 0) return nullptr;
  auto it = m_run_maps.find(page);
  if (it == m_run_maps.end()) {
    MapPage m;
    m.number = page;
    m.bytes.assign(static_cast<std::size_t>(m_owner.PageSize()), '\0');
    m_owner.InternalReadPage(page, m.bytes.data());
    CheckPageType(TVFSPageHeader::Unpack(m.bytes.data()).PageType, type, code);
    it = m_run_maps.emplace(page, std::move(m)).first;
  }
  return it->second.data();
}

TVFSDatabaseFreeSpaceManager::MapPage TVFSDatabaseFreeSpaceManager::read_map(std::int32_t page, std::int16_t type,
                                                                            std::int32_t code) {
  if (m_run_depth > 0) {
    // Called for its effect: it puts the page into m_run_maps or throws, so the lookup below finds
    // it.
    run_map(page, type, code);
    MapPage view;
    view.number = page;
    view.held = &m_run_maps.at(page);
    return view;
  }
  MapPage m;
  m.number = page;
  if (m_call_cache) {
    if (const auto it = m_call_maps.find(page); it != m_call_maps.end()) {
      m.bytes = it->second;
      CheckPageType(TVFSPageHeader::Unpack(m.bytes.data()).PageType, type, code);
      return m;
    }
  }
  m.bytes.assign(static_cast<std::size_t>(m_owner.PageSize()), '\0');
  m_owner.InternalReadPage(page, m.bytes.data());
  CheckPageType(TVFSPageHeader::Unpack(m.bytes.data()).PageType, type, code);
  if (m_call_cache) m_call_maps[page] = m.bytes;
  return m;
}

void TVFSDatabaseFreeSpaceManager::release(MapPage& page) {
  if (!page.dirty) return;
  if (m_run_depth > 0) {
    // Written when the run ends.
    if (page.held) page.held->dirty = true;
    else m_run_maps[page.number] = page;
    page.dirty = false;
    return;
  }
  TVFSPageHeader h = TVFSPageHeader::Unpack(page.raw());
  h.WriteCounter = NextWriteCounter(h.WriteCounter);
  h.Pack(page.raw());
  // Dropped before the write, so that a write that throws does not leave the old bytes in the
  // cache as if they were the file's.
  if (m_call_cache) m_call_maps.erase(page.number);
  m_owner.InternalWritePage(page.number, page.raw());
  if (m_call_cache) m_call_maps[page.number] = page.bytes;
  page.dirty = false;
}

// Throws when the bit already has the wanted value, so a double allocation or double free stops
// before the map changes. Within the first PFS page, page 70 is bit 6 of byte 8.
void TVFSDatabaseFreeSpaceManager::set_pfs_bit(std::int32_t n, bool used) {
  if (n < 0 || n >= m_page_count) RaiseFmt(30430, "Page: %d cannot be addressed. TotalPageCount=%d", n, m_page_count);
  MapPage pfs = read_map(n / m_p * m_p, ptPFS, 30424);
  const std::int32_t bit = n % m_p;
  unsigned char& byte = pfs.data()[bit / 8];
  const bool is_used = (byte >> (bit % 8)) & 1;
  if (used && is_used) RaiseFmt(30425, "Page: %d already used", n);
  if (!used && !is_used) RaiseFmt(30427, "Page: %d already free", n);
  byte = static_cast<unsigned char>(used ? byte | (1u << (bit % 8)) : byte & ~(1u << (bit % 8)));
  // The freed page may lie before the byte where the run's searches start, so that start moves
  // back to it.
  if (!used) lower_full_bytes(n / m_p * m_p, bit / 8);
  pfs.dirty = true;
  release(pfs);
}

bool TVFSDatabaseFreeSpaceManager::IsPageUsed(std::int32_t n) {
  const std::int32_t pfs_at = n / m_p * m_p;
  // A PFS page past the last used page is not read: nothing it covers counts as used.
  if (m_last_used < 0 || pfs_at > m_last_used) return false;
  if (const unsigned char* map = run_map(pfs_at, ptPFS, 30430)) {
    const std::int32_t bit = n % m_p;
    return (map[bit / 8] >> (bit % 8)) & 1;
  }
  MapPage pfs = read_map(pfs_at, ptPFS, 30430);
  const std::int32_t bit = n % m_p;
  return (pfs.data()[bit / 8] >> (bit % 8)) & 1;
}

// Recomputes the whole entry instead of adjusting it, so it must run after the page's bit was
// changed. With m_e = 8, page 13 belongs to extent 1, pages 8 to 15, whose entry is bits 2 and 3
// of the EAM page's first data byte.
void TVFSDatabaseFreeSpaceManager::update_eam(std::int32_t n) {
  if (n < 0 || n >= m_page_count) RaiseFmt(30431, "Page: %d cannot be addressed. TotalPageCount=%d", n, m_page_count);
  MapPage eam = read_map(eam_position(n / m_q), ptEAM, 30428);
  const std::int32_t e = n / m_e;
  // IsPageUsed for each page of the extent, the PFS page read from the
  // file once for all of them (nothing writes it meanwhile).
  std::optional<MapPage> pfs;
  const auto page_used = [&](std::int32_t p) {
    const std::int32_t pfs_at = p / m_p * m_p;
    if (m_run_depth > 0 || m_last_used < 0 || pfs_at > m_last_used) return IsPageUsed(p);
    if (!pfs || pfs->number != pfs_at) pfs = read_map(pfs_at, ptPFS, 30430);
    const std::int32_t bit = p % m_p;
    return ((pfs->data()[bit / 8] >> (bit % 8)) & 1) != 0;
  };
  int used = 0, free = 0;
  // One used and one free page settle the entry as 1, so the loop stops there. Pages past the end
  // of the file are not counted: an extent cut short by it is full when the pages it does have are
  // used.
  for (std::int32_t p = e * m_e; p < (e + 1) * m_e && !(used > 0 && free > 0); ++p) {
    if (p >= m_page_count) break;
    (page_used(p) ? used : free)++;
  }
  const unsigned value = used > 0 && free == 0 ? 3 : used == 0 && free == 0 ? 0 : 1;
  const std::int32_t slot = e % m_x;
  unsigned char& byte = eam.data()[slot / 4];
  const int shift = 2 * (slot % 4);
  const auto next = static_cast<unsigned char>((byte & ~(3u << shift)) | (value << shift));
  if (next != byte) {
    byte = next;
    eam.dirty = true;
    lower_full_bytes(eam_position(n / m_q), slot / 4);
  }
  release(eam);
}

std::uint8_t TVFSDatabaseFreeSpaceManager::ExtentEntry(std::int32_t n) {
  MapPage eam = read_map(eam_position(n / m_q), ptEAM, 30428);
  const std::int32_t slot = n / m_e % m_x;
  return (eam.data()[slot / 4] >> (2 * (slot % 4))) & 3;
}

void TVFSDatabaseFreeSpaceManager::set_page_used(std::int32_t n, bool used) {
  set_pfs_bit(n, used);
  update_eam(n);
}

std::int32_t TVFSDatabaseFreeSpaceManager::full_bytes(std::int32_t map_page) const {
  if (m_run_depth == 0) return 0;
  const auto it = m_run_full_bytes.find(map_page);
  return it == m_run_full_bytes.end() ? 0 : it->second;
}

void TVFSDatabaseFreeSpaceManager::set_full_bytes(std::int32_t map_page, std::int32_t bytes) {
  if (m_run_depth > 0) m_run_full_bytes[map_page] = bytes;
}

void TVFSDatabaseFreeSpaceManager::lower_full_bytes(std::int32_t map_page, std::int32_t byte) {
  if (m_run_depth == 0) return;
  const auto it = m_run_full_bytes.find(map_page);
  if (it != m_run_full_bytes.end() && it->second > byte) it->second = byte;
}

// Answers a free page found through EAM page k, or -1 when the search yields none below the page
// count. It marks nothing; find_free_page does that.
std::int32_t TVFSDatabaseFreeSpaceManager::search_eam(std::int32_t k) {
  const std::int32_t eam_no = eam_position(k);
  MapPage eam = read_map(eam_no, ptEAM, 30423);
  std::int64_t extent = -1;
  bool full = true;
  for (std::int32_t b = full_bytes(eam_no); b < m_d && extent < 0; ++b) {
    const unsigned char byte = eam.data()[b];
    // 0xFF is four full extents. A byte of 0x07 holds 3 in its first entry and 1 in its second, so
    // at b = 10 of the first EAM page it gives extent 4 * 10 + 1 = 41.
    if (byte == 0xFF) continue;
    if (full) {
      full = false;
      set_full_bytes(eam_no, b);
    }
    for (int pair = 0; pair < 4; ++pair)
      if (((byte >> (2 * pair)) & 3) < 2) {
        extent = static_cast<std::int64_t>(k) * m_x + 4 * b + pair;
        break;
      }
  }
  if (extent < 0) {
    if (full) set_full_bytes(eam_no, m_d);
    return -1;
  }
  // The PFS pages covering the extent's first and last page. Extent 41 of 8 pages is pages 328 to
  // 335, so with m_p = 32448 both are 0. PFS pages past the end of the file are left out, as they
  // cannot be read.
  const std::int64_t f = extent * m_e / m_p;
  std::int64_t l = ((extent + 1) * m_e - 1) / m_p;
  if (f * m_p >= m_page_count) return -1;
  while (l * m_p >= m_page_count) --l;
  if (l < f) return -1;
  std::int64_t candidate = -1;
  // The extent only selects which PFS pages to search. Each is searched from its first byte not
  // known to be full, so the page found need not lie in that extent, and a hit in the second PFS
  // page replaces one in the first.
  for (std::int64_t k2 = f; k2 <= l; ++k2) {
    const auto pfs_no = static_cast<std::int32_t>(k2 * m_p);
    MapPage pfs = read_map(pfs_no, ptPFS, 30423);
    bool found = false, full_pfs = true;
    for (std::int32_t b = full_bytes(pfs_no); b < m_d && !found; ++b) {
      const unsigned char byte = pfs.data()[b];
      if (byte == 0xFF) continue;
      if (full_pfs) {
        full_pfs = false;
        set_full_bytes(pfs_no, b);
      }
      for (int bit = 0; bit < 8; ++bit) {
        const std::int64_t page = k2 * m_p + 8 * b + bit;
        // A damaged map may show a map page free: it is never handed out.
        if (((byte >> bit) & 1) || IsMapPage(static_cast<std::int32_t>(page))) continue;
        candidate = page;
        found = true;
        break;
      }
    }
    if (full_pfs) set_full_bytes(pfs_no, m_d);
  }
  // Bits past the end of the file can read as free, so a candidate there is refused and the caller
  // looks elsewhere or grows the file.
  return candidate >= 0 && candidate < m_page_count ? static_cast<std::int32_t>(candidate) : -1;
}

// Tries the range of the last EAM page first, then the others from the start. The page is already
// marked used when it is returned.
std::int32_t TVFSDatabaseFreeSpaceManager::find_free_page() {
  if (m_last_used == -1) return -1;
  const std::int32_t last_k = (m_page_count - 1) / m_q;
  std::int32_t found = search_eam(last_k);
  for (std::int32_t k = 0; found < 0 && k < last_k; ++k) found = search_eam(k);
  if (found >= 0) set_page_used(found, true);
  return found;
}

// Takes the first page after the last used one that is not a map page, and grows the file to hold
// it. With no pages yet and maps that cover more than 6 pages, 0 and 1 become the maps, the
// candidate is 2 and the file grows to 6 pages.
std::int32_t TVFSDatabaseFreeSpaceManager::allocate_at_end() {
  const bool empty = m_last_used == -1;
  const std::int32_t last_pfs = empty ? -1 : m_page_count < 2 ? 0 : (m_page_count - 1) / m_p;
  const std::int32_t last_eam = empty ? -1 : m_page_count < 2 ? 0 : (m_page_count - 1) / m_q;
  std::int32_t candidate = m_last_used + 1;
  while (IsMapPage(candidate)) ++candidate;
  std::int32_t n = GetGrowCount();
  // Skipping map pages may have moved the candidate past the usual growth, which must still reach
  // it.
  if (candidate >= m_page_count + n) n = candidate - m_page_count + 1;
  while (IsMapPage(m_page_count + n - 1)) ++n;
  m_page_count = m_owner.GrowFile(n);
  const std::int32_t new_pfs = (m_page_count - 1) / m_p;
  const std::int32_t new_eam = (m_page_count - 1) / m_q;
  // The new maps must exist before the updates below, which read them back to set bits and
  // entries.
  for (std::int32_t k = last_pfs + 1; k <= new_pfs; ++k) {
    MapPage m = new_map(k * m_p, ptPFS);
    release(m);
  }
  for (std::int32_t k = last_eam + 1; k <= new_eam; ++k) {
    MapPage m = new_map(eam_position(k), ptEAM);
    release(m);
  }
  // Set before the updates below: update_eam relies on IsPageUsed, which calls every page free
  // while the last used page is -1.
  m_last_used = candidate;
  for (std::int32_t k = last_eam + 1; k <= new_eam; ++k) set_pfs_bit(eam_position(k), true);
  for (std::int32_t k = last_pfs + 1; k <= new_pfs; ++k) update_eam(k * m_p);
  set_page_used(candidate, true);
  return candidate;
}

bool TVFSDatabaseFreeSpaceManager::lock() {
  return TryWithRetries(4500, 20, [&] { return m_owner.LockDatabase(); });
}

void TVFSDatabaseFreeSpaceManager::settle_last_used() {
  if (!m_last_used_stale) return;
  m_last_used_stale = false;
  m_last_used = find_last_used_page();
  shrink_file();
}

std::int32_t TVFSDatabaseFreeSpaceManager::AllocatePage() {
  if (m_run_depth > 0) {
    // Earlier frees of the run may have lowered the last used page, and allocate_at_end starts
    // right after it.
    settle_last_used();
    std::int32_t result = find_free_page();
    if (result < 0) result = allocate_at_end();
    // Growth can add more pages than it hands out, so a search may find a free page above the last
    // used one, which then rises to it.
    if (result > m_last_used) m_last_used = result;
    return result;
  }
  if (!lock()) Raise(20231, "UID is locked");
  // The call's map copies go on every path out.
  struct CallMaps {
    TVFSDatabaseFreeSpaceManager& m;
    explicit CallMaps(TVFSDatabaseFreeSpaceManager& manager) : m(manager) { m.m_call_cache = true; }
    ~CallMaps() {
      m.m_call_cache = false;
      m.m_call_maps.clear();
    }
  } call_maps(*this);
  std::int32_t result = -1;
  under_header(m_owner, m_page_count, m_last_used, [&] {
    result = find_free_page();
    if (result < 0) result = allocate_at_end();
    if (result > m_last_used) m_last_used = result;
  });
  return result;
}

// Looks from the end down and passes over map pages, whose bits stay set, so a file with nothing
// but map pages in use gives -1. In the first PFS page, a byte of 0x05 at b = 3 has bit 2 as its
// highest, so the answer is page 26.
std::int32_t TVFSDatabaseFreeSpaceManager::find_last_used_page() {
  if (m_last_used == -1) return -1;
  for (std::int32_t k = (m_page_count - 1) / m_p; k >= 0; --k) {
    MapPage pfs = read_map(k * m_p, ptPFS, 30432);
    for (std::int32_t b = m_d - 1; b >= 0; --b) {
      const unsigned char byte = pfs.data()[b];
      if (byte == 0) continue;
      for (int bit = 7; bit >= 0; --bit) {
        const std::int64_t page = static_cast<std::int64_t>(k) * m_p + 8 * b + bit;
        if (((byte >> bit) & 1) && page < m_page_count && !IsMapPage(static_cast<std::int32_t>(page)))
          return static_cast<std::int32_t>(page);
      }
    }
  }
  return -1;
}

// Cuts whole growth steps off the free tail, leaving less than one step. With 200 pages, last used
// page 120 and extents of 8, the step is 20 and the tail 79 pages, so 60 go and 140 stay.
void TVFSDatabaseFreeSpaceManager::shrink_file() {
  const std::int32_t u = GetGrowCount();
  const std::int32_t t = m_page_count - m_last_used - 1;
  if (t >= u) {
    // The header names the new last used page before its count drops: a
    // header whose last used page lies past its count opens nowhere.
    m_owner.SaveHeader(m_page_count, m_last_used);
    m_page_count = m_owner.ShrinkFile(t / u * u);
  }
  // Map pages of a run past the new end are gone with the pages they map.
  m_run_maps.erase(m_run_maps.lower_bound(m_page_count), m_run_maps.end());
  m_run_full_bytes.erase(m_run_full_bytes.lower_bound(m_page_count), m_run_full_bytes.end());
}

bool TVFSDatabaseFreeSpaceManager::SettleHeader() {
  m_owner.ReloadHeader(m_page_count, m_last_used);
  // The last page the maps mark used among the pages the header counts (an
  // allocator killed while growing the file may have marked pages past its
  // end: those are not the file's).
  std::int32_t last = -1;
  MapPage pfs;
  for (std::int32_t n = m_page_count - 1; n >= 0 && last < 0; --n) {
    if (IsMapPage(n)) continue;
    const std::int32_t at = n / m_p * m_p;
    // The number starts at -1, so the first page reads its PFS page; after that only a step into
    // an earlier PFS page's range reads another.
    if (pfs.number != at) pfs = read_map(at, ptPFS, 30432);
    const std::int32_t bit = n % m_p;
    if ((pfs.data()[bit / 8] >> (bit % 8)) & 1) last = n;
  }
  // Bits past the end that such an allocator set are cleared, or the pages
  // would count as used once the file grows over them again.
  bool cleared = false;
  // When the count is an exact multiple of m_p, the last PFS page has no bits past the end to
  // clear.
  if (m_page_count > 0 && m_page_count % m_p != 0) {
    MapPage tail = read_map((m_page_count - 1) / m_p * m_p, ptPFS, 30432);
    for (std::int32_t bit = m_page_count % m_p; bit < m_p; ++bit) {
      unsigned char& byte = tail.data()[bit / 8];
      if (((byte >> (bit % 8)) & 1) == 0) continue;
      byte = static_cast<unsigned char>(byte & ~(1u << (bit % 8)));
      tail.dirty = true;
    }
    // Taken before release, which resets the flag.
    cleared = tail.dirty;
    release(tail);
  }
  if (last == m_last_used) return cleared;
  m_last_used = last;
  m_owner.SaveHeader(m_page_count, m_last_used);
  return true;
}

void TVFSDatabaseFreeSpaceManager::BeginRun() {
  if (m_run_depth > 0) {
    ++m_run_depth;
    return;
  }
  if (!lock()) Raise(20231, "UID is locked");
  try {
    m_owner.ReloadHeader(m_page_count, m_last_used);
  } catch (...) {
    m_owner.UnlockDatabase();
    throw;
  }
  // Set last, so that a failed lock or header read leaves no run open.
  m_run_depth = 1;
}

void TVFSDatabaseFreeSpaceManager::EndRun() {
  if (m_run_depth == 0) return;
  if (m_run_depth > 1) {
    --m_run_depth;
    return;
  }
  try {
    m_owner.BeforeMapsWritten();
  } catch (...) {
    // The maps stay as the file holds them: the run took nothing.
    m_run_depth = 0;
    m_last_used_stale = false;
    m_run_full_bytes.clear();
    m_run_maps.clear();
    m_owner.UnlockDatabase();
    throw;
  }
  // Must come while the run is still open, because the search has to see the run's changed maps
  // and the file still holds the old ones. A throw here is not passed on: the maps and the header
  // are still written.
  try {
    settle_last_used();
  } catch (...) {
    m_last_used_stale = false;
  }
  // From here on release writes to the file instead of keeping pages for the run.
  m_run_depth = 0;
  m_run_full_bytes.clear();
  std::map<std::int32_t, MapPage> maps;
  // Moved out first, so that no map of this run is left for the next one even when a write throws.
  maps.swap(m_run_maps);
  try {
    for (auto& [number, page] : maps)
      if (number < m_page_count) release(page);
    m_owner.SaveHeader(m_page_count, m_last_used);
  } catch (...) {
    m_owner.UnlockDatabase();
    throw;
  }
  m_owner.UnlockDatabase();
  // Reached only when the maps and the header were written, and called without the lock.
  m_owner.AfterMapsWritten();
}

void TVFSDatabaseFreeSpaceManager::FreePage(std::int32_t n) {
  if (m_run_depth > 0) {
    set_page_used(n, false);
    m_last_used_stale = true;
    return;
  }
  if (!lock()) Raise(20232, "UID is locked");
  under_header(m_owner, m_page_count, m_last_used, [&] {
    set_page_used(n, false);
    // The freed page may have been the last used one, so the search follows the cleared bit, and
    // shrink_file measures the tail from its result.
    m_last_used = find_last_used_page();
    shrink_file();
  });
}

}  // namespace nelvo::vfs
