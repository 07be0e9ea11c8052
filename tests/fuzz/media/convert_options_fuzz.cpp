// libFuzzer target for the converter's own option texts (see convert_options_fuzz.h).
#include "fuzz/media/convert_options_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return nelvo::media::fuzz::convert_options_input(data, size);
}
