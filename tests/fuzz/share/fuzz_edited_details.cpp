// libFuzzer entry: share::fuzz::edited_details (built by scripts/fuzz.sh only).
#include "targets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nelvo::share::fuzz::edited_details(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
