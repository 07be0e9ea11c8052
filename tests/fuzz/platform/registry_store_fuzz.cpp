// Fuzz target: the registry store's decoder. The first byte chooses how the
// rest is taken: odd, as a whole store file (header included); even, as the
// payload only, wrapped in a header with the right length and checksum, so
// that the key tree's decoder sees damage the checksum would otherwise hide.
// Every input decodes or is refused with a message, and a decoded tree
// encodes and decodes back to itself.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nelvo::platform;
  if (size == 0 || size > (1 << 20)) return 0;
  std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 1) == 0) {
    const auto crc = static_cast<std::uint32_t>(
        ::crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
    const auto length = static_cast<std::uint32_t>(bytes.size());
    std::string head = "NREG";
    head += std::string{1, 0, 0, 0};
    for (std::uint32_t v : {length, crc})
      for (int i = 0; i < 4; ++i) head.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    bytes = head + bytes;
  }
  auto root = decode_store(bytes);
  if (!root) {
    if (root.error().message.empty()) std::abort();
    return 0;
  }
  auto again = decode_store(encode_store(*root));
  if (!again) std::abort();
  if (encode_store(*again) != encode_store(*root)) std::abort();
  return 0;
}
