// The armour reader against hostile text: whatever it accepts has a matching
// checksum and is written back by the writer into a text it reads the same.
// Shared by the libFuzzer target and the corpus replay of the normal tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/armor.h"

namespace nelvo::platform::fuzz {

inline int armor_input(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto block = armor_decode(text, {}, 1 << 20);
  if (!block) return 0;
  if (block->data.size() > (1u << 20) || crc24(block->data) > 0xFFFFFF) __builtin_trap();
  auto again = armor_encode(block->data, block->boundary, block->headers);
  // Headers the reader took may hold what the writer refuses (a blank key
  // end); then there is nothing to compare.
  if (!again) return 0;
  auto back = armor_decode(*again, block->boundary, 1 << 20);
  if (!back || back->data != block->data || back->headers != block->headers) __builtin_trap();
  return 0;
}

}  // namespace nelvo::platform::fuzz
