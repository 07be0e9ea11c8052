// Fuzz target: BLOB pages and page lists from outside bytes. The input is a
// slot id (int16) and then up to 12 pages of 512 bytes (headers included),
// page 1 the one the BLOB id names. Reading the value as small, large or
// ambiguous, deleting it, and the shared page's own operations must finish or
// fail with an engine error; a large value whose page list is refused frees
// nothing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/vfs/disk_pages_fuzz.h"
#include "sqlbase/excepts.h"
#include "sqlbase/memory.h"
#include "vfs/blob_pages.h"
#include "vfs/record_pages.h"

int fuzz_blob_pages(const std::uint8_t* data, std::size_t size) {
  using namespace nelvo::vfs;
  constexpr std::uint16_t kPageSize = 512;
  constexpr std::size_t kMaxPages = 12;
  if (size < 2) return 0;
  std::int16_t slot = 0;
  std::memcpy(&slot, data, 2);
  disk_fuzz::HeaderedPageManager pm(kPageSize);
  const std::size_t pages = std::min((size - 2 + kPageSize - 1) / kPageSize, kMaxPages);
  for (std::size_t n = 0; n < pages; ++n) {
    std::string bytes(reinterpret_cast<const char*>(data + 2 + n * kPageSize),
                      std::min<std::size_t>(kPageSize, size - 2 - n * kPageSize));
    bytes.resize(kPageSize, '\0');
    pm.store[static_cast<std::int32_t>(n)] = bytes;
  }
  pm.next = static_cast<std::int32_t>(pages);
  TVFSBaseFieldManager fields(nullptr);
  TVFSDiskRecordManager records(pm, fields);
  TVFSDiskBlobManager blobs(pm, records, fields);
  const std::int32_t session = 1;
  for (const std::int16_t s : {slot, kLargeBlobSlot, std::int16_t{255}}) {
    TVFSBlobCacheItem item;
    try {
      blobs.LoadBlob(session, item, {1, s});
      if (item.DataSize() < 0) __builtin_trap();
    } catch (const nelvo::sql::EVFSException&) {
    }
    item.FreeData();
    TVFSBlobID id{1, s};
    try {
      blobs.DeleteBlob(session, id);
    } catch (const nelvo::sql::EVFSException&) {
      if (s == kLargeBlobSlot && pm.pending_frees(session) != 0) __builtin_trap();
    }
    pm.RollbackSession(session);
  }
  for (std::int32_t n = 1; n < pm.next; ++n) {
    try {
      TVFSPageHold page(pm, pm.GetPage(session, n, false, kAnyPageType));
      TVFSSmallBlobPage view(*page.get());
      for (std::int32_t k = 0; k <= view.GetBlobCount(); ++k)
        if (view.GetEntry(k) < 2 || view.GetEntry(k) > page->GetDataSize()) __builtin_trap();
      TVFSBlobCacheItem item;
      item.UncompressedSize = 3;
      item.Data = nelvo::sql::MemoryManager().AllocMem(3);
      try {
        const TVFSBlobID id = view.AddBlob(item);
        TVFSBlobCacheItem back;
        if (!view.ReadBlob(id, back) || back.DataSize() != 3) __builtin_trap();
        back.FreeData();
        view.DeleteBlob(id);
      } catch (const nelvo::sql::EVFSException&) {
      }
      item.FreeData();
    } catch (const nelvo::sql::EVFSException&) {
    }
    pm.RollbackSession(session);
  }
  return 0;
}

#ifndef NELVO_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz_blob_pages(data, size);
}
#endif
