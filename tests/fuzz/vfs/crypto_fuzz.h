// The engine crypto's fuzz bodies: each takes outside bytes the way the engine
// receives them. The libFuzzer entry files (fuzz_*.cpp) call one each; the
// normal tests replay the seed corpora and every crash found through them.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vfs/formats.h"

namespace nelvo::vfs::fuzz {

// Text for the base64 decoder: refused with EStringFormat or decoded; what
// decodes encodes back to text that decodes to the same bytes.
inline void base64_decode(std::string_view text) {
  constexpr std::size_t kMaxText = 1 << 20;
  if (text.size() > kMaxText) return;
  std::string bytes;
  try {
    bytes = kStringFormat_MIME64.TextToBytes(text.data(), static_cast<std::int64_t>(text.size()));
  } catch (const EStringFormat&) {
    return;
  }
  if (bytes.size() > text.size()) std::abort();
  const std::string again = kStringFormat_MIME64.BytesToText(bytes.data(), static_cast<std::int64_t>(bytes.size()));
  if (kStringFormat_MIME64.TextToBytes(again.data(), static_cast<std::int64_t>(again.size())) != bytes) {
    std::abort();
  }
}

}  // namespace nelvo::vfs::fuzz
