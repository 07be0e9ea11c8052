/*
 * Hands each libFuzzer input, bytes and length unchanged, to the extension message checks.
 */
#include "targets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nelvo::bt::fuzz::extension_one(data, size);
  return 0;
}
