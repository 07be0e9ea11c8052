// libFuzzer entry: overlay::fuzz::share_record (built by scripts/fuzz.sh only).
#include "share_targets.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nelvo::overlay::fuzz::share_record(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
