// libFuzzer entry: share::fuzz::transfer_udp (built by scripts/fuzz.sh only).
#include "upload_targets.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nelvo::share::fuzz::transfer_udp(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
