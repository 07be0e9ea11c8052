// Fuzz target: opening a database file and reading its pages: the header and
// info block checks, the password check, the recovery from a journal left by
// a dead committer, and every page read with its decryption and CRC. The
// first input byte chooses the password; when its bit 1 is set the input
// ends with a journal, after a 4-byte length of the database part. Every
// input must open or be refused with an engine error, never crash, hang or
// read past the file. With bit 4 (16) set, the part after the database is
// a list of a dead writer's uncommitted pages instead of a journal.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

#include "sqlbase/excepts.h"
#include "vfs/disk_page_manager.h"

int fuzz_pages(const std::uint8_t* data, std::size_t size) {
  using namespace nelvo::vfs;
  if (size < 1) return 0;
  static const std::string path = "/tmp/nelvo-pages-fuzz-" + std::to_string(getpid());
  const std::uint8_t flags = data[0];
  std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string journal;
  if ((flags & 2) && bytes.size() >= 4) {
    std::uint32_t n;
    std::memcpy(&n, bytes.data(), 4);
    bytes.erase(0, 4);
    n = std::min<std::uint32_t>(n, static_cast<std::uint32_t>(bytes.size()));
    journal = bytes.substr(n);
    bytes.resize(n);
  }
  { std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes; }
  const std::string side = (flags & 16) ? path + "-pages-1-0" : JournalName(path);
  unlink(JournalName(path).c_str());
  if (!journal.empty()) std::ofstream(side, std::ios::binary | std::ios::trunc) << journal;
  try {
    TVFSDiskPageManager m;
    bool multi = false, repair = false, read_only = (flags & 4) != 0;
    m.SuspendChecks = (flags & 8) != 0;
    m.OpenDatabase(path, {(flags & 1) ? "pw" : "", 0}, multi, false, repair, read_only);
    const std::int32_t count = std::min(m.GetFileHeader().PageCount, 64);
    for (std::int32_t n = 0; n < count; ++n) {
      try {
        TVFSPage* page = m.GetPage(1, n, false, kAnyPageType);
        m.ReleasePage(page);
      } catch (const nelvo::sql::EVFSException&) {
      }
    }
  } catch (const nelvo::sql::EVFSException&) {
  }
  unlink(JournalName(path).c_str());
  unlink(side.c_str());
  unlink(path.c_str());
  return 0;
}

#ifndef NELVO_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return fuzz_pages(data, size); }
#endif
