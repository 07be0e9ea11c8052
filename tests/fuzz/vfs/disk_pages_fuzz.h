// A page store in memory for the disk-table fuzz targets: pages with their
// 40-byte headers, numbered from 0, none shared with a file.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "vfs/file_format.h"
#include "vfs/page.h"

namespace nelvo::vfs::disk_fuzz {

class HeaderedPageManager final : public TVFSPageManager {
 public:
  explicit HeaderedPageManager(std::uint16_t page_size) : TVFSPageManager(page_size, 40) {}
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
  // Frees the session has asked for and not yet committed.
  std::int32_t pending_frees(std::int32_t session) {
    SessionInfo* s = find_session(session);
    return s ? s->freed.Count() : 0;
  }

  std::map<std::int32_t, std::string> store;
  std::int32_t next = 0;
};

}  // namespace nelvo::vfs::disk_fuzz
