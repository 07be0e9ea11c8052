// libFuzzer entry: share::fuzz::index_db (built by scripts/fuzz.sh only).
#include "targets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nelvo::share::fuzz::index_db(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
