// Fuzz target: one record page from outside bytes. The input is the stored
// record size (uint16) and the page (header and payload, 1024 bytes at most).
// Every slot operation of the page view, and the record manager's ownership
// test, must finish or fail with an engine error: never read or write outside
// the payload, never count a bit past the last slot.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/vfs/disk_pages_fuzz.h"
#include "sqlbase/excepts.h"
#include "vfs/record_pages.h"

int fuzz_record_page(const std::uint8_t* data, std::size_t size) {
  using namespace nelvo::vfs;
  constexpr std::uint16_t kPageSize = 1024;
  if (size < 2) return 0;
  std::uint16_t stored = 0;
  std::memcpy(&stored, data, 2);
  disk_fuzz::HeaderedPageManager pm(kPageSize);
  std::string bytes(reinterpret_cast<const char*>(data + 2), std::min<std::size_t>(size - 2, kPageSize));
  bytes.resize(kPageSize, '\0');
  pm.store[0] = bytes;
  pm.next = 1;
  const std::int32_t n = RecordsPerPageFor(kPageSize - 40, stored);
  if (n == 0) return 0;
  if ((n + 7) / 8 + static_cast<std::int64_t>(n) * stored >= kPageSize - 40) __builtin_trap();
  TVFSPage* page = pm.GetPage(1, 0, false, kAnyPageType);
  try {
    TVFSSmallRecordPage view(*page, n, stored);
    std::vector<unsigned char> record(stored, 0xAB), out(stored);
    const std::int64_t count = view.GetRecordCount();
    if (count < 0 || count > n) __builtin_trap();
    std::int64_t walked = 0;
    if (count > 0) {
      TVFSRecordID id = view.GetFirstRecord();
      for (++walked; view.GetNextRecord(id, id); ++walked)
        if (walked > n || !view.ReadRecord(id, out.data())) __builtin_trap();
      if (id != view.GetLastRecord()) __builtin_trap();
      for (std::int32_t k = 0; k < count; ++k)
        if (view.GetRecordOrdinal(view.GetRecordByOrdinal(k)) != k) __builtin_trap();
    }
    if (walked != count) __builtin_trap();
    for (std::int32_t k = 0; k < 3; ++k) {
      std::int32_t slot = -1;
      if (!view.FindFreeSlot(slot)) break;
      const TVFSRecordID id = view.AddRecord(record.data());
      if (!view.ReadRecord(id, out.data()) || out != record) __builtin_trap();
      if (!view.DeleteRecord(id) || view.DeleteRecord(id)) __builtin_trap();
    }
    if (view.GetRecordCount() != count) __builtin_trap();
  } catch (const nelvo::sql::EVFSException&) {
  }
  TVFSBaseFieldManager fields(nullptr);
  TVFSDiskRecordManager rm(pm, fields);
  rm.TableObjectID = 7;
  (void)rm.IsOwnRecordPage(*page);
  pm.ReleasePage(page);
  pm.RollbackSession(1);
  return 0;
}

#ifndef NELVO_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz_record_page(data, size);
}
#endif
