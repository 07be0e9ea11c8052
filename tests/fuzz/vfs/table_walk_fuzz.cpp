// Fuzz target: a whole database file from outside bytes (mutations of a
// small database with one table of BLOB values and an index), opened and
// walked read-only: every table opened, every record and BLOB value read.
// Each walk is bounded by the file's page count; damage gives engine errors.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "fuzz/vfs/table_files_fuzz.h"

int fuzz_table_walk(const std::uint8_t* data, std::size_t size) {
  using namespace nelvo::vfs::disk_fuzz;
  constexpr std::size_t kLimit = 1 << 20;
  if (size > kLimit) return 0;
  const std::string work = scratch().work();
  {
    std::ofstream out(work, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::error_code ec;
  std::filesystem::remove(nelvo::vfs::JournalName(work), ec);
  try {
    walk_database(work);
  } catch (const nelvo::sql::EVFSException&) {
  }
  return 0;
}

#ifndef NELVO_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz_table_walk(data, size);
}
#endif
