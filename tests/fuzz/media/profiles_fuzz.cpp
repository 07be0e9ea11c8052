// libFuzzer target for the conversion profiles' INI files (see profiles_fuzz.h).
#include "fuzz/media/profiles_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return nelvo::media::fuzz::profiles_input(data, size);
}
