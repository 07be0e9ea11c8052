// libFuzzer entry: vfs::fuzz::base64_decode (built by scripts/fuzz.sh only).
#include "crypto_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nelvo::vfs::fuzz::base64_decode(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
