// libFuzzer entry: overlay::fuzz::tprotocol_answer (built by scripts/fuzz.sh only).
#include "tprotocol_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nelvo::overlay::fuzz::tprotocol_answer(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
