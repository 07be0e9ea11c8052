// libFuzzer target for the call's datagrams (see rtp_fuzz.h).
#include "fuzz/media/rtp_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return nelvo::media::fuzz::rtp_input(data, size);
}
