#include <cstdlib>
#include <string>

#include "fs/fs.h"
#include "targets.h"

// A private data root for the whole run, under the system's temporary folder.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/nelvo-bt-fuzz-XXXXXX";
  if (!::mkdtemp(dir)) std::abort();
  ::setenv("NELVO_ROOT", dir, 1);
  ::setenv("HOME", "/home/fuzz", 1);
  nelvo::fs::g_fs = new nelvo::fs::tfs(u"fuzz", u"pc", u"0000000000000000", 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nelvo::bt::fuzz::resume_one(data, size);
  return 0;
}
