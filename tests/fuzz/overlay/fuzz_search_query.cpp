// libFuzzer entry: overlay::fuzz::search_query (built by scripts/fuzz.sh only).
#include "share_targets.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nelvo::overlay::fuzz::search_query(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
