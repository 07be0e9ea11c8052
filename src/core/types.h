// The two text types of the system and the one place each conversion lives.
//
// ByteString: 8-bit byte strings (wire fields, hashes, packed integers, most
// files). Bytes are bytes: nothing here assumes an encoding.
// WideString: 16-bit texts (UI, registry, database wide strings, anything
// counted in 16-bit characters), UTF-16.
//
// Conversions:
//   UTF-8        <-> WideString   at POSIX calls (paths, environment, argv)
//   Windows-1252 <-> WideString   the "system code page" of stored 8-bit texts
//   code page 437 -> WideString   the "OEM code page" of old tag formats
//   QString      <-> WideString   at the UI (platform/gui only, it alone sees Qt)
//
// Header-only so that the platform layers, which sit below core, can use them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nelvo {

using ByteString = std::string;
using WideString = std::u16string;

namespace text_detail {
inline constexpr char16_t kReplacement = 0xFFFD;

// Windows-1252 bytes 0x80..0x9F. The five bytes the code page leaves undefined
// (81, 8D, 8F, 90, 9D) map to the C1 control of the same value, as the system
// conversion does, so every byte survives a round trip.
inline constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Code page 437 (the "OEM code page" of old tag formats), bytes 0x80..0xFF.
inline constexpr char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};
}  // namespace text_detail

// UTF-8 to UTF-16. Malformed sequences (stray continuation bytes, overlong
// forms, surrogates, values above U+10FFFF, truncated tails) each become one
// U+FFFD; nothing is dropped silently and nothing reads past the input.
inline WideString utf8_to_wide(std::string_view in) {
  WideString out;
  out.reserve(in.size());
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    }
    int extra = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((c & 0xE0) == 0xC0) { extra = 1; cp = c & 0x1F; min = 0x80; }
    else if ((c & 0xF0) == 0xE0) { extra = 2; cp = c & 0x0F; min = 0x800; }
    else if ((c & 0xF8) == 0xF0) { extra = 3; cp = c & 0x07; min = 0x10000; }
    else { out.push_back(text_detail::kReplacement); ++i; continue; }
    std::size_t j = 1;
    for (; j <= static_cast<std::size_t>(extra); ++j) {
      if (i + j >= n || (p[i + j] & 0xC0) != 0x80) break;
      cp = (cp << 6) | (p[i + j] & 0x3F);
    }
    if (j <= static_cast<std::size_t>(extra) || cp < min || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(text_detail::kReplacement);
      i += j;  // skip the lead byte and the valid continuation bytes seen
      continue;
    }
    i += j;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

// UTF-16 to UTF-8. A lone surrogate becomes U+FFFD.
inline ByteString wide_to_utf8(std::u16string_view in) {
  ByteString out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char32_t cp = in[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 &&
        in[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = text_detail::kReplacement;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// Windows-1252 ("system code page") to UTF-16: total, one character per byte.
inline WideString ansi_to_wide(std::string_view in) {
  WideString out;
  out.reserve(in.size());
  for (unsigned char c : in) {
    out.push_back(c >= 0x80 && c < 0xA0 ? text_detail::kCp1252High[c - 0x80]
                                        : static_cast<char16_t>(c));
  }
  return out;
}

// UTF-16 to Windows-1252: one byte per character; a character the code page
// cannot hold becomes "?" (a surrogate pair becomes a single "?").
inline ByteString wide_to_ansi(std::u16string_view in) {
  // A text of ASCII only (names, most statement text) is taken at once.
  std::size_t ascii = 0;
  while (ascii < in.size() && in[ascii] < 0x80) ++ascii;
  if (ascii == in.size()) return ByteString(in.begin(), in.end());
  ByteString out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char16_t c = in[i];
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    char mapped = '?';
    for (int k = 0; k < 32; ++k) {
      if (text_detail::kCp1252High[k] == c) {
        mapped = static_cast<char>(0x80 + k);
        break;
      }
    }
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 &&
        in[i + 1] <= 0xDFFF) {
      ++i;
    }
    out.push_back(mapped);
  }
  return out;
}

// Code page 437 ("OEM code page") to UTF-16: total, one character per byte.
inline WideString oem_to_wide(std::string_view in) {
  WideString out;
  out.reserve(in.size());
  for (unsigned char c : in) out.push_back(c >= 0x80 ? text_detail::kCp437High[c - 0x80] : static_cast<char16_t>(c));
  return out;
}

// Short spelling for literals in code and tests: W("text") reads UTF-8.
inline WideString W(std::string_view utf8) { return utf8_to_wide(utf8); }

}  // namespace nelvo
