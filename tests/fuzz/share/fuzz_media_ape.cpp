// libFuzzer entry: share::fuzz::media_ape (built by scripts/fuzz.sh only).
#include <cstdint>

#include "media_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nelvo::share::fuzz::media_ape(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
