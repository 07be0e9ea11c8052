// The start of the table-file fuzz targets: a copy of the seed database (made
// once per process in a scratch folder that goes with the process) whose
// table "T" gets the input as the content of one of its files.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz/vfs/disk_tables_fuzz.h"

namespace nelvo::vfs::disk_fuzz {

struct ScratchFolder {
  std::filesystem::path path;
  ScratchFolder() {
    char tmpl[] = "/tmp/nelvo-tablefuzz-XXXXXX";
    path = mkdtemp(tmpl);
    make_seed_database((path / "seed.uid").string());
  }
  ~ScratchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string seed() const { return (path / "seed.uid").string(); }
  std::string work() const { return (path / "work.uid").string(); }
};

inline ScratchFolder& scratch() {
  static ScratchFolder folder;
  return folder;
}

// A fresh copy of the seed database whose table file of the given page type
// holds the input (stored uncompressed), then the read-only walk.
inline void run_table_file_input(std::int16_t page_type, const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kLimit = 64 * 1024;
  if (size > kLimit) return;
  const std::string work = scratch().work();
  std::filesystem::copy_file(scratch().seed(), work, std::filesystem::copy_options::overwrite_existing);
  {
    FileDiskDatabase db(work);
    const TVFSTableListItem item = db.GetTableInfo("T");
    TVFSInternalDBTransactedAccessFile file(*db.PageManager, page_type);
    file.OpenFile(page_type == ptTableMetaData ? item.MetadataStart : item.MostUpdatedStart);
    file.WriteFile(kSystemSession, data, 0, kCompressionNone, static_cast<std::int32_t>(size));
    db.PageManager->CommitSession(kSystemSession);
  }
  walk_database(work);
}

}  // namespace nelvo::vfs::disk_fuzz
