// Base64 (RFC 4648, section 4): the standard alphabet, '=' padding, no line
// breaks. The one encoder of the code base; header-only so that platform,
// which links no core library, encodes with the same code. Callers that wrap
// lines or swap characters do so on its output.
#pragma once

#include <string>
#include <string_view>

#include "core/bytes.h"

namespace nelvo::core {

inline constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Appends the encoding of `data` to `out`: four characters for every three
// bytes, the last group padded with '='.
inline void base64_append(std::string& out, std::string_view data) {
  out.reserve(out.size() + (data.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < data.size(); i += 3) {
    const std::size_t n = data.size() - i < 3 ? data.size() - i : 3;
    // Bytes past the end read as 0: the padding's bits.
    const std::uint32_t v = (std::uint32_t{u8_at(data, i)} << 16) | (std::uint32_t{u8_at(data, i + 1)} << 8) |
                            u8_at(data, i + 2);
    out += kBase64Alphabet[(v >> 18) & 63];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += n > 1 ? kBase64Alphabet[(v >> 6) & 63] : '=';
    out += n > 2 ? kBase64Alphabet[v & 63] : '=';
  }
}

inline std::string base64(std::string_view data) {
  std::string out;
  base64_append(out, data);
  return out;
}

}  // namespace nelvo::core
