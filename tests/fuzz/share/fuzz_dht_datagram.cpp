// libFuzzer entry: share::fuzz::dht_datagram (built by scripts/fuzz.sh only).
#include "dht_targets.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nelvo::share::fuzz::dht_datagram(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
