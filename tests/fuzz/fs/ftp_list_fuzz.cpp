/*
 * Passes each libFuzzer input to the LIST line checks as an uncopied view.
 */
#include <cstddef>
#include <cstdint>

#include "targets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nelvo::fs::fuzz::ftp_list(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
