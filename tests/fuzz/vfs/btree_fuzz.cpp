// Fuzz target: B-tree index pages from outside bytes. The input is a flag
// byte (bit 0: keys of three record columns, a cut ANSI text, a descending
// wide text and an integer; else page-number keys) and then up to 64 pages
// of 256 bytes, page 0 the root. Every search, walk, check, insert, delete
// and page-index operation must finish or fail with an engine error: never
// crash, loop or read past a page.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "sqlbase/excepts.h"
#include "vfs/btree_page.h"
#include "vfs/btree_page_index.h"

namespace nelvo::vfs::btree_fuzz {

inline constexpr std::uint16_t kPageSize = 256;
inline constexpr std::size_t kMaxPages = 64;

// Pages in memory, without page headers; page numbers run from 0.
class MemoryPageManager final : public TVFSPageManager {
 public:
  explicit MemoryPageManager(std::uint16_t page_size = kPageSize) : TVFSPageManager(page_size, 0) {}
  std::int32_t GetPageCount() override { return next; }
  void InternalAllocatePage(TVFSPage& page) override {
    page.PageNo = next++;
    page.AllocBuffer();
  }
  void InternalFreePage(std::int32_t no) override { store.erase(no); }
  bool InternalReadPage(TVFSPage& page) override {
    auto it = store.find(page.PageNo);
    if (it == store.end()) return false;
    page.AllocBuffer();
    std::memcpy(page.Buffer, it->second.data(), PageSize());
    return true;
  }
  void InternalWritePage(TVFSPage& page) override {
    store[page.PageNo] = std::string(reinterpret_cast<const char*>(page.Buffer), PageSize());
  }
  // The committed pages 0 .. next - 1 as one string (freed ones zero).
  std::string image() const {
    std::string out;
    for (std::int32_t n = 0; n < next; ++n) {
      auto it = store.find(n);
      out += it == store.end() ? std::string(PageSize(), '\0') : it->second;
    }
    return out;
  }

  std::map<std::int32_t, std::string> store;
  std::int32_t next = 0;
};

// Three columns: NAME STRING(20) cut to 6 bytes, case-insensitive; W
// WIDESTRING(5) descending; ID INTEGER. No table: a tie that needs the
// records raises 20170.
inline void make_record_keys(TVFSRecordKeyRef& k) {
  k.SetPartCount(3);
  k.Parts[0] = {0, 0, 0, 0, 9, 22, 2, sql::bft::String, false, true};
  k.Parts[1] = {9, 22, 0, 1, 13, 13, 0, sql::bft::WideString, true, false};
  k.Parts[2] = {22, 35, 0, 2, 5, 5, 0, sql::bft::Integer, false, false};
  k.KeySize = 27;
  k.FullKeySize = 40;
  k.ReferenceSize = 6;
  k.ComparePartCount = 3;
}

}  // namespace nelvo::vfs::btree_fuzz

int fuzz_btree(const std::uint8_t* data, std::size_t size) {
  using namespace nelvo::vfs;
  using namespace nelvo::vfs::btree_fuzz;
  if (size < 1) return 0;
  const bool records = (data[0] & 1) != 0;
  MemoryPageManager pm;
  const std::size_t pages = std::min((size - 1) / kPageSize, kMaxPages);
  for (std::size_t n = 0; n < pages; ++n)
    pm.store[static_cast<std::int32_t>(n)] =
        std::string(reinterpret_cast<const char*>(data + 1 + n * kPageSize), kPageSize);
  pm.next = static_cast<std::int32_t>(pages);
  TVFSRecordKeyRef record_keys;
  make_record_keys(record_keys);
  TVFSPageKeyRef page_keys;
  TVFSBTreeKeyRef& keys = records ? static_cast<TVFSBTreeKeyRef&>(record_keys) : page_keys;
  // A search key and reference from the bytes after the pages.
  std::string tail(reinterpret_cast<const char*>(data + 1 + pages * kPageSize), size - 1 - pages * kPageSize);
  tail.resize(static_cast<std::size_t>(keys.KeySize + 6), '\0');
  const unsigned char* key = reinterpret_cast<const unsigned char*>(tail.data());
  const unsigned char* ref = key + keys.KeySize;
  const std::int32_t session = 1;
  auto quietly = [&](auto&& f) {
    try {
      f();
    } catch (const nelvo::sql::EVFSException&) {
    }
    pm.RollbackSession(session);
  };
  auto root = [&] { return TVFSBTreePage::Read(pm, keys, session, 0); };
  quietly([&] {
    TVFSKeyPath path;
    root()->CheckIntegrity(session, path);
  });
  for (const bool forward : {true, false}) {
    quietly([&] {
      TVFSKeyPath path;
      if (forward) root()->First(session, path); else root()->Last(session, path);
    });
    for (std::uint8_t condition = 0; condition <= 5; ++condition)
      quietly([&] {
        TVFSKeyPath path;
        root()->FindKey(session, forward, path, condition, key);
      });
  }
  quietly([&] {
    TVFSKeyPath path;
    root()->FindEntry(session, key, path, ref);
  });
  quietly([&] {
    for (int i = 0; i < 40; ++i) {
      TVFSKeyPath path;
      std::string k(tail.begin(), tail.begin() + keys.KeySize);
      k[k.size() - 1] = static_cast<char>(i);
      root()->Insert(session, k.data(), path, ref);
    }
    for (int i = 0; i < 40; ++i) {
      TVFSKeyPath path;
      std::string k(tail.begin(), tail.begin() + keys.KeySize);
      k[k.size() - 1] = static_cast<char>(i);
      root()->Delete(session, k.data(), path, ref);
    }
  });
  quietly([&] { root()->FreePages(session, true); });
  if (!records) {
    TVFSBTreeRecordPageIndex index(pm);
    index.SetRootPageNo(0);
    index.MaxRecordsPerPage = 10;
    std::int32_t page_no = 0, position = 0;
    std::int64_t record_no = 0;
    quietly([&] { index.CheckRecordCount(session, 0); });
    quietly([&] { index.FindPageWithRoom(session, page_no); });
    quietly([&] { index.FindPageByRecordNo(session, page_no, position, 5); });
    quietly([&] { index.GetRecordNoOfPage(session, 3, record_no, 0); });
    quietly([&] {
      for (bool more = index.GetFirstPage(session, page_no); more;) more = index.GetNextPage(session, page_no, page_no);
      for (bool more = index.GetLastPage(session, page_no); more;) more = index.GetPriorPage(session, page_no, page_no);
    });
    quietly([&] {
      index.AddRecords(session, 1000, 1);
      index.SetRecordCount(session, 1000, 0);
      index.SetRecordCount(session, 3, 0);
    });
  }
  return 0;
}

#ifndef NELVO_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return fuzz_btree(data, size); }
#endif
