// Fuzz target: the most-updated file of a table (field count, autoincrement
// counters, update counter, record count) from outside bytes. Only a record
// of exactly the size its field count gives is taken; opening and reading
// the table ends in the rows or an engine error, never a crash.
#include <cstddef>
#include <cstdint>

#include "fuzz/vfs/table_files_fuzz.h"

int fuzz_table_most_updated(const std::uint8_t* data, std::size_t size) {
  nelvo::vfs::disk_fuzz::run_table_file_input(nelvo::vfs::ptTableMostUpdated, data, size);
  return 0;
}

#ifndef NELVO_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz_table_most_updated(data, size);
}
#endif
