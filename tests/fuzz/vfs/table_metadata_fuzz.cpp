// Fuzz target: the metadata file of a table (field, index and constraint
// definitions, then the two index roots) from outside bytes. Opening the
// table and reading it must end in the rows or an engine error that names
// the table: never a crash, a hang or an allocation the input asks for.
#include <cstddef>
#include <cstdint>

#include "fuzz/vfs/table_files_fuzz.h"

int fuzz_table_metadata(const std::uint8_t* data, std::size_t size) {
  nelvo::vfs::disk_fuzz::run_table_file_input(nelvo::vfs::ptTableMetaData, data, size);
  return 0;
}

#ifndef NELVO_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz_table_metadata(data, size);
}
#endif
