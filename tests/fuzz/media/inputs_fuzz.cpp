// libFuzzer target for the media tools' own inputs (see inputs_fuzz.h).
#include "fuzz/media/inputs_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return nelvo::media::fuzz::one_input(data, size);
}
