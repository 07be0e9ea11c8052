// Fixed-width integers in byte strings: the one set of packing helpers of the
// whole code base (platform may include this header too; it is header-only
// and needs nothing but the standard library).
//
// Three shapes, one per kind of caller:
//  - put_*: append a value to a growing ByteString (wire messages, records);
//  - *_at:  read a value at an offset of a view. Bounds-checked: bytes past
//           the end of the view read as 0, so a short input gives 0 and never
//           an access outside it. Callers that must tell a short input from a
//           zero check the size first, or use ByteReader;
//  - load_* / store_*: raw page memory whose size the caller owns (a page
//           buffer of fixed size, a cipher block). Unchecked by design: the
//           caller has already checked that the page holds the field.
// "le" is little-endian (the x86 order that stored files use), "be" is
// network order (the wire formats that say so).
//
// ByteReader walks a view front to back. A read past the end returns 0 and
// marks the reader failed; once failed it stays failed, so a parser reads a
// whole record and checks ok() once.
#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace nelvo::core {

namespace bytes_detail {

template <std::unsigned_integral T>
constexpr T from_le(std::string_view s, std::size_t at) {
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i)
    v |= static_cast<T>(static_cast<T>(static_cast<unsigned char>(s[at + i])) << (8 * i));
  return v;
}

template <std::unsigned_integral T>
constexpr T from_be(std::string_view s, std::size_t at) {
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | static_cast<unsigned char>(s[at + i]));
  return v;
}

constexpr bool fits(std::string_view s, std::size_t at, std::size_t n) { return at <= s.size() && n <= s.size() - at; }

}  // namespace bytes_detail

// --- appending ---

template <std::unsigned_integral T>
void put_le(std::string& out, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

template <std::unsigned_integral T>
void put_be(std::string& out, T v) {
  for (std::size_t i = sizeof(T); i-- > 0;) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

inline void put_u8(std::string& out, std::uint8_t v) { out.push_back(static_cast<char>(v)); }
inline void put_le16(std::string& out, std::uint16_t v) { put_le<std::uint16_t>(out, v); }
inline void put_le32(std::string& out, std::uint32_t v) { put_le<std::uint32_t>(out, v); }
inline void put_le64(std::string& out, std::uint64_t v) { put_le<std::uint64_t>(out, v); }
inline void put_be16(std::string& out, std::uint16_t v) { put_be<std::uint16_t>(out, v); }
inline void put_be32(std::string& out, std::uint32_t v) { put_be<std::uint32_t>(out, v); }
inline void put_be64(std::string& out, std::uint64_t v) { put_be<std::uint64_t>(out, v); }

// --- reading at an offset (bounds-checked; 0 past the end) ---

constexpr std::uint8_t u8_at(std::string_view s, std::size_t at) {
  return bytes_detail::fits(s, at, 1) ? static_cast<std::uint8_t>(s[at]) : 0;
}
constexpr std::uint16_t le16_at(std::string_view s, std::size_t at) {
  return bytes_detail::fits(s, at, 2) ? bytes_detail::from_le<std::uint16_t>(s, at) : 0;
}
constexpr std::uint32_t le32_at(std::string_view s, std::size_t at) {
  return bytes_detail::fits(s, at, 4) ? bytes_detail::from_le<std::uint32_t>(s, at) : 0;
}
constexpr std::uint64_t le64_at(std::string_view s, std::size_t at) {
  return bytes_detail::fits(s, at, 8) ? bytes_detail::from_le<std::uint64_t>(s, at) : 0;
}
constexpr std::uint16_t be16_at(std::string_view s, std::size_t at) {
  return bytes_detail::fits(s, at, 2) ? bytes_detail::from_be<std::uint16_t>(s, at) : 0;
}
// Three bytes, network order (lengths and sizes of some media containers).
constexpr std::uint32_t be24_at(std::string_view s, std::size_t at) {
  return bytes_detail::fits(s, at, 3) ? (std::uint32_t{bytes_detail::from_be<std::uint16_t>(s, at)} << 8) |
                                            static_cast<unsigned char>(s[at + 2])
                                      : 0;
}
constexpr std::uint32_t be32_at(std::string_view s, std::size_t at) {
  return bytes_detail::fits(s, at, 4) ? bytes_detail::from_be<std::uint32_t>(s, at) : 0;
}
constexpr std::uint64_t be64_at(std::string_view s, std::size_t at) {
  return bytes_detail::fits(s, at, 8) ? bytes_detail::from_be<std::uint64_t>(s, at) : 0;
}

// Overwrites the bytes at `at` of an existing string (a length field filled
// in once the body is known). False, and `s` unchanged, when they do not fit.
template <std::unsigned_integral T>
bool set_le(std::string& s, std::size_t at, T v) {
  if (!bytes_detail::fits(s, at, sizeof(T))) return false;
  for (std::size_t i = 0; i < sizeof(T); ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return true;
}
template <std::unsigned_integral T>
bool set_be(std::string& s, std::size_t at, T v) {
  if (!bytes_detail::fits(s, at, sizeof(T))) return false;
  for (std::size_t i = 0; i < sizeof(T); ++i) s[at + i] = static_cast<char>((v >> (8 * (sizeof(T) - 1 - i))) & 0xFF);
  return true;
}

// --- raw page memory (the caller owns the bounds) ---

template <typename T>
  requires std::integral<T>
T load_le(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}
template <typename T>
  requires std::integral<T>
void store_le(void* p, T v) {
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  std::memcpy(p, &v, sizeof(T));
}
template <typename T>
  requires std::integral<T>
T load_be(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  return v;
}
template <typename T>
  requires std::integral<T>
void store_be(void* p, T v) {
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  std::memcpy(p, &v, sizeof(T));
}

// --- walking a view ---

class ByteReader {
 public:
  constexpr explicit ByteReader(std::string_view s, std::size_t at = 0) : m_s(s), m_at(at), m_ok(at <= s.size()) {}

  constexpr std::uint8_t u8() { return take(1) ? static_cast<std::uint8_t>(m_s[m_at - 1]) : 0; }
  constexpr std::uint16_t le16() { return take(2) ? bytes_detail::from_le<std::uint16_t>(m_s, m_at - 2) : 0; }
  constexpr std::uint32_t le32() { return take(4) ? bytes_detail::from_le<std::uint32_t>(m_s, m_at - 4) : 0; }
  constexpr std::uint64_t le64() { return take(8) ? bytes_detail::from_le<std::uint64_t>(m_s, m_at - 8) : 0; }
  constexpr std::uint16_t be16() { return take(2) ? bytes_detail::from_be<std::uint16_t>(m_s, m_at - 2) : 0; }
  constexpr std::uint32_t be32() { return take(4) ? bytes_detail::from_be<std::uint32_t>(m_s, m_at - 4) : 0; }
  constexpr std::uint64_t be64() { return take(8) ? bytes_detail::from_be<std::uint64_t>(m_s, m_at - 8) : 0; }
  // The next `n` bytes; empty (and failed) when fewer are left.
  constexpr std::string_view bytes(std::size_t n) { return take(n) ? m_s.substr(m_at - n, n) : std::string_view{}; }
  constexpr void skip(std::size_t n) { take(n); }

  constexpr bool ok() const { return m_ok; }
  constexpr std::size_t offset() const { return m_at; }
  constexpr std::size_t remaining() const { return m_ok ? m_s.size() - m_at : 0; }
  constexpr std::string_view rest() const { return m_ok ? m_s.substr(m_at) : std::string_view{}; }

 private:
  constexpr bool take(std::size_t n) {
    if (!m_ok || !bytes_detail::fits(m_s, m_at, n)) {
      m_ok = false;
      return false;
    }
    m_at += n;
    return true;
  }

  std::string_view m_s;
  std::size_t m_at;
  bool m_ok;
};

}  // namespace nelvo::core
