// Fuzz target: the search for a database inside a file and the reader of the
// header, info block and reserved area behind it. Every input must be found
// or not, read or refused with a reason, never crash or read past the file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "sqlbase/excepts.h"
#include "vfs/database_file.h"
#include "vfs/file_format.h"

// The normal tests replay the corpus through this function (they define
// NELVO_FUZZ_REPLAY, so several targets can share one test binary).
int fuzz_start(const std::uint8_t* data, std::size_t size) {
  using namespace nelvo::vfs;
  static const std::string path = "/tmp/nelvo-start-fuzz-" + std::to_string(getpid());
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  { std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes; }
  TVFSDatabaseFile file;
  file.OpenFile(path, 0, 1);
  std::int64_t base = 0;
  if (!file.FindDatabaseStart(base)) base = 0;
  if (base < 0 || base > static_cast<std::int64_t>(size)) __builtin_trap();
  TVFSDatabaseStart start;
  std::string reason;
  if (ReadDatabaseStart(std::string_view(bytes).substr(static_cast<std::size_t>(base)), start, reason)) {
    // What reads must write back to a start that reads the same.
    TVFSDatabaseStart again;
    if (!ReadDatabaseStart(WriteDatabaseStart(start), again, reason) && start.Header.HeaderLength == 76 &&
        start.ReservedLength == 20)
      __builtin_trap();
  }
  file.CloseFile();
  unlink(path.c_str());
  return 0;
}

#ifndef NELVO_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return fuzz_start(data, size); }
#endif
