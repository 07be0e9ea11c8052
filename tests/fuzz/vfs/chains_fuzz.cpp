// Fuzz target: the internal-file chain walks and the control-file loaders
// over a database file: the system directory, the active-sessions file, the
// table list, and every page read as the start of a transacted or direct
// file of its own page type. Every input must load or fail with an engine
// error, never crash, loop or read past a page.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "sqlbase/excepts.h"
#include "vfs/control_files.h"
#include "vfs/disk_page_manager.h"
#include "vfs/internal_files.h"

int fuzz_chains(const std::uint8_t* data, std::size_t size) {
  using namespace nelvo::vfs;
  static const std::string path = "/tmp/nelvo-chains-fuzz-" + std::to_string(getpid());
  { std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size)); }
  auto quietly = [](auto&& f) {
    try {
      f();
    } catch (const nelvo::sql::EVFSException&) {
    }
  };
  quietly([&] {
    TVFSDiskPageManager m;
    bool multi = true, repair = false, read_only = false;
    m.OpenDatabase(path, {}, multi, false, repair, read_only);
    TVFSSystemDirectory directory(m);
    quietly([&] { directory.Load(); });
    quietly([&] {
      TVFSActiveSessionsFile sessions(m);
      sessions.OpenFile(directory.FindFile(sfActiveSessions));
      sessions.GetActiveSessionCount();
    });
    quietly([&] {
      TVFSTableListFile tables(m);
      tables.OpenFile(directory.FindFile(sfTableList));
      std::vector<nelvo::ByteString> names;
      tables.GetTableNames(names);
      for (const auto& item : tables.Items()) {
        quietly([&] {
          TVFSTableLocksFile locks(m);
          locks.OpenFile(item.TableLocksStart);
          locks.IsRecordLockedByOthers(0, {1, 1});
        });
      }
    });
    const std::int32_t count = std::min(m.GetFileHeader().PageCount, 24);
    for (std::int32_t n = 2; n < count; ++n) {
      std::int16_t type = 0;
      quietly([&] { m.ReadPageBytes(&type, n, 2, 8); });
      quietly([&] {
        TVFSInternalDBTransactedAccessFile f(m, type);
        f.OpenFile(n);
        const auto s = f.GetSize(1, true);
        std::vector<unsigned char> out(static_cast<std::size_t>(std::clamp(s.Uncompressed, 0, 1 << 20)));
        f.ReadFile(1, out.data(), true, static_cast<std::int32_t>(out.size()));
      });
      m.RollbackSession(1);
      quietly([&] {
        TVFSInternalDBDirectAccessFile f(m, type);
        f.OpenFile(n);
        std::vector<unsigned char> out(static_cast<std::size_t>(std::clamp(f.AddressableSize(), 0, 1 << 20)));
        f.DirectReadBuffer(out.data(), static_cast<std::int32_t>(out.size()), 0);
        f.IsRegionLocked(0, static_cast<std::int32_t>(out.size()));
      });
    }
  });
  unlink(nelvo::vfs::JournalName(path).c_str());
  unlink(path.c_str());
  return 0;
}

#ifndef NELVO_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return fuzz_chains(data, size); }
#endif
