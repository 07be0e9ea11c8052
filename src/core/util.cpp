#include "core/util.h"

#include <array>

namespace nelvo::core {

tutil* g_util = nullptr;

namespace {

constexpr std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[n] = c;
  }
  return t;
}
constexpr auto kCrcTable = make_crc_table();
constexpr char kHexDigits[] = "0123456789ABCDEF";

std::uint16_t qrp_hash(const ByteString& text, bool lower) {
  std::uint32_t x = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t b = static_cast<unsigned char>(text[i]);
    if (lower && b >= 'A' && b <= 'Z') b += 32;
    x ^= b << (8 * (i % 4));
  }
  return static_cast<std::uint16_t>((x * 0x4F1BBCDCu) >> 16);
}

template <typename T>
T read_le(const ByteString& bytes) {
  if (bytes.size() < sizeof(T)) return 0;
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    v |= static_cast<T>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  }
  return v;
}

template <typename T>
ByteString write_le(T v) {
  ByteString out(sizeof(T), '\0');
  for (std::size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

}  // namespace

std::uint32_t tutil::crc32_text(const ByteString& text) {
  std::uint32_t r = 0xFFFFFFFFu;
  for (unsigned char b : text) r = kCrcTable[(r ^ b) & 0xFF] ^ (r >> 8);
  return ~r;
}

ByteString tutil::crc32_hex(const WideString& text) {
  ByteString low;
  low.reserve(text.size());
  for (char16_t c : text) low.push_back(static_cast<char>(c & 0xFF));
  return hex32(crc32_text(low));
}

ByteString tutil::hex16(std::uint16_t value) {
  ByteString out(4, '0');
  for (int i = 3; i >= 0; --i) {
    out[i] = kHexDigits[value & 0xF];
    value >>= 4;
  }
  return out;
}

ByteString tutil::hex32(std::uint32_t value) {
  return hex16(static_cast<std::uint16_t>(value >> 16)) + hex16(static_cast<std::uint16_t>(value));
}

std::uint16_t tutil::keyword_hash(const ByteString& text) { return qrp_hash(text, true); }
std::uint16_t tutil::keyword_hash_exact(const ByteString& text) { return qrp_hash(text, false); }

ByteString tutil::u16_to_bytes(std::uint16_t value) { return write_le(value); }
ByteString tutil::u32_to_bytes(std::uint32_t value) { return write_le(value); }
ByteString tutil::u64_to_bytes(std::uint64_t value) { return write_le(value); }
std::uint16_t tutil::bytes_to_u16(const ByteString& bytes) { return read_le<std::uint16_t>(bytes); }
std::uint32_t tutil::bytes_to_u32(const ByteString& bytes) { return read_le<std::uint32_t>(bytes); }
std::uint64_t tutil::bytes_to_u64(const ByteString& bytes) { return read_le<std::uint64_t>(bytes); }

}  // namespace nelvo::core
