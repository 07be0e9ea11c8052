// libFuzzer entry: share::fuzz::download_udp_answer (built by scripts/fuzz.sh only).
#include "download_targets.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nelvo::share::fuzz::download_udp_answer(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
