// libFuzzer target for the armour reader (see armor_fuzz.h).
#include "fuzz/platform/armor_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return nelvo::platform::fuzz::armor_input(data, size);
}
