// The one reader every media reader of the share goes through: a file opened
// read-only (or bytes already in memory), read at any offset through one
// buffer, and bounds-checked views over what was read.
//
// Invariants:
//  1. Nothing reads past the end of the file or of a view: a read near the
//     end gives fewer bytes, a field past the end of a view reads as 0.
//  2. A file is opened read-only, never through a symbolic link, and only
//     when it is a regular file.
//  3. Offsets and lengths from the file are 64-bit and checked before use,
//     so a length near 2^32 cannot wrap a position.
//
// Threads: a reader and its views are used on one thread only (the indexing
// or catalogue thread that made them); no shared state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/types.h"
#include "platform/atomic_file.h"

namespace nelvo::share {

class MediaFile {
 public:
  MediaFile() = default;
  // Opens `path` (UTF-8) read-only; false when it cannot be opened.
  bool open(const std::string& path);
  // Reads from `bytes` instead of a file (fuzzing, tests).
  void open_bytes(ByteString bytes);
  bool is_open() const { return m_open; }
  std::uint64_t size() const { return m_size; }
  // Up to `n` bytes at `offset`; fewer at the end of the file or on an error.
  ByteString read(std::uint64_t offset, std::size_t n);
  // The byte at `offset`, -1 past the end.
  int byte_at(std::uint64_t offset);

 private:
  bool fill(std::uint64_t offset);

  platform::UniqueFd m_fd;
  bool m_open = false;
  bool m_memory = false;
  std::uint64_t m_size = 0;
  ByteString m_buffer;
  std::uint64_t m_buffer_start = 0;
};

// Checked reads of fixed-width fields; anything past the end reads as 0.
// Holds its own copy, so a view made from a read's result never dangles.
class Bytes {
 public:
  explicit Bytes(std::string_view data) : m_data(data) {}
  std::size_t size() const { return m_data.size(); }
  bool has(std::uint64_t at, std::uint64_t n) const { return at <= m_data.size() && n <= m_data.size() - at; }
  std::uint8_t u8(std::uint64_t at) const { return core::u8_at(m_data, at); }
  std::uint32_t be16(std::uint64_t at) const { return core::be16_at(m_data, at); }
  std::uint32_t be24(std::uint64_t at) const { return core::be24_at(m_data, at); }
  std::uint32_t be32(std::uint64_t at) const { return core::be32_at(m_data, at); }
  std::uint64_t be64(std::uint64_t at) const { return core::be64_at(m_data, at); }
  std::uint32_t le16(std::uint64_t at) const { return core::le16_at(m_data, at); }
  std::uint32_t le32(std::uint64_t at) const { return core::le32_at(m_data, at); }
  std::uint64_t le64(std::uint64_t at) const { return core::le64_at(m_data, at); }
  // `n` bytes at `at`, cut at the end.
  std::string_view sub(std::uint64_t at, std::uint64_t n) const {
    if (at >= m_data.size()) return {};
    return std::string_view(m_data).substr(at, n);
  }
  bool starts(std::uint64_t at, std::string_view text) const { return sub(at, text.size()) == text; }
  std::string_view data() const { return m_data; }

 private:
  std::string m_data;
};

// Bits of a byte string, most significant bit first, behind a cursor.
// Bits past the end read as 0.
class tbitclass {
 public:
  void load_bytes(const ByteString& bytes) {
    m_bytes = bytes;
    m_cursor = 0;
  }
  void skip_bits(std::uint32_t n) { m_cursor += n; }
  std::uint32_t read_bits(std::uint32_t n);

 private:
  ByteString m_bytes;
  std::uint64_t m_cursor = 0;
};

// reset() of a reader or tag gives it back every member's stated default:
// each load starts from a fresh object, so a member added later cannot be
// left out of the reset.
template <class Reader>
class ResetToDefaults {
 public:
  void reset() { static_cast<Reader&>(*this) = Reader(); }
};

// Loading from a path is the same for every audio reader: clear what an
// earlier load left, open the file read-only and load the open file.
template <class Reader>
class PathLoaded : public ResetToDefaults<Reader> {
 public:
  bool LoadFromFile(const std::string& path) {
    auto& reader = static_cast<Reader&>(*this);
    reader.reset();
    MediaFile f;
    return f.open(path) && reader.Load(f);
  }
};

// Text helpers of the readers.
namespace media_text {
// Trims blanks and control characters (bytes up to 0x20) at both ends.
ByteString trim(std::string_view text);
// The bytes up to the first zero byte.
ByteString until_zero(std::string_view text);
// Windows-1252 and code page 437 bytes as UTF-8.
ByteString ansi_to_utf8(std::string_view text);
ByteString oem_to_utf8(std::string_view text);
// UTF-16 (little- or big-endian) up to the first zero character, as UTF-8;
// at most `max_chars` characters.
ByteString utf16_to_utf8(std::string_view bytes, bool big_endian, std::size_t max_chars = SIZE_MAX);
// The longest prefix of well-formed UTF-8 of one- to three-byte sequences.
ByteString utf8_prefix(std::string_view text);
// Upper-casing of ASCII letters.
ByteString upper(std::string_view text);
ByteString lower(std::string_view text);
}  // namespace media_text

}  // namespace nelvo::share
