// Helpers of the engine crypto tests: hexadecimal text and seeded random bytes.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace nelvo::vfs::test {

// Turns raw bytes into lowercase hexadecimal text and back, and makes repeatable random input,
// since the caller's seeded generator decides the bytes.
inline std::string hex(const void* data, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    const auto b = static_cast<const std::uint8_t*>(data)[i];
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}
inline std::string hex(std::string_view bytes) { return hex(bytes.data(), bytes.size()); }

// Reads two digits a byte, so an odd last digit is dropped. Setting bit 0x20 makes letters
// lowercase: 'F' becomes 'f', which gives 5 + 10 = 15.
inline std::string unhex(std::string_view text) {
  std::string out;
  auto v = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out += char(v(text[i]) << 4 | v(text[i + 1]));
  return out;
}

inline std::string random_bytes(std::mt19937& rng, std::size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

inline std::uint8_t* bytes(std::string& s) { return reinterpret_cast<std::uint8_t*>(s.data()); }

}  // namespace nelvo::vfs::test
