// Base64 (RFC 4648, section 4): the standard alphabet, '=' padding, no line
// breaks. The one encoder of the code base; header-only so that platform,
// which links no core library, encodes with the same code. Callers that wrap
// lines or swap characters do so on its output.
#pragma once

#include <optional>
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

// A character's place in the alphabet above, or -1 for any other.
inline int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The bytes of a text that base64_append wrote, and of no other: a length
// that is a multiple of four, the alphabet above, '=' only as the last one
// or two characters, and the padding's bits zero (so every byte string has
// exactly one text). Nothing for anything else.
inline std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  const auto value = base64_value;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const int pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=') : 0;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const int d = k >= 4u - static_cast<unsigned>(pad) ? 0 : value(text[i + k]);
      if (d < 0) return std::nullopt;
      v = (v << 6) | static_cast<std::uint32_t>(d);
    }
    out += static_cast<char>(v >> 16);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
    // The bits a short group leaves over are zero.
    if ((pad == 1 && (v & 0xFF) != 0) || (pad == 2 && (v & 0xFFFF) != 0)) return std::nullopt;
  }
  return out;
}

}  // namespace nelvo::core
