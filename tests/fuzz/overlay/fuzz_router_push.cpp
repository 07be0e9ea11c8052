// libFuzzer entry: overlay::fuzz::router_push (built by scripts/fuzz.sh only).
#include "router_targets.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nelvo::overlay::fuzz::router_push(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
