// libFuzzer entry: share::fuzz::keywords (built by scripts/fuzz.sh only).
#include "targets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nelvo::share::fuzz::keywords(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
