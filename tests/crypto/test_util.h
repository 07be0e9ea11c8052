// Small helpers of the crypto tests.
#pragma once

#include <random>
#include <string>

#include "core/types.h"

namespace nelvo::crypto::test {

// Keeps the low 8 bits of one draw per byte, so a fixed seed and the same order of calls give the
// same bytes.
inline ByteString random_bytes(std::mt19937& rng, std::size_t n) {
  ByteString s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

inline std::string hex(const ByteString& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

// Reads digits in pairs; an odd last digit is dropped, so "abc" gives the single byte AB.
inline ByteString unhex(const std::string& text) {
  ByteString out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

}  // namespace nelvo::crypto::test
