/*
 * Serves random-access reads over a regular file or a block of bytes in memory, with a bit reader
 * and text helpers alongside. One of the two open calls comes first; until then reads give an
 * empty string or -1. Both read calls share one buffered window, which fill moves when an offset
 * falls outside it, so nearby reads cost no system call. The size is taken once, at opening, and
 * bounds every later read.
 */
#include "share/media_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/positional_io.h"

namespace nelvo::share {

namespace {
// Large enough for a header window and a JPEG or FLV walk in few reads.
constexpr std::size_t kBufferSize = 64 * 1024;
}  // namespace

bool MediaFile::open(const std::string& path) {
  *this = MediaFile();
  // O_NONBLOCK keeps the open from hanging on a FIFO, and O_NOFOLLOW refuses a symbolic link as
  // the last path component. The type check then runs on the descriptor itself, so it judges the
  // very file that will be read.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  m_fd = std::move(fd);
  m_size = static_cast<std::uint64_t>(st.st_size);
  m_open = true;
  return true;
}

void MediaFile::open_bytes(ByteString bytes) {
  *this = MediaFile();
  m_size = bytes.size();
  // The window covers the whole content from offset 0, so fill is not needed here; it refuses
  // memory sources, as there is no descriptor to refill from.
  m_buffer = std::move(bytes);
  m_buffer_start = 0;
  m_memory = true;
  m_open = true;
}

bool MediaFile::fill(std::uint64_t offset) {
  if (m_memory || !m_open || offset >= m_size) return false;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kBufferSize, m_size - offset));
  m_buffer.resize(want);
  const std::size_t got = platform::read_full_at(m_fd.get(), m_buffer.data(), want, offset).done;
  // A file that shrank since opening gives fewer bytes than asked; cutting the window to them
  // keeps stale filler from being served.
  m_buffer.resize(got);
  m_buffer_start = offset;
  return got > 0;
}

ByteString MediaFile::read(std::uint64_t offset, std::size_t n) {
  ByteString out;
  if (!m_open || offset >= m_size) return out;
  n = static_cast<std::size_t>(std::min<std::uint64_t>(n, m_size - offset));
  out.reserve(n);
  // With a window of 0 to 65535, reading 10 bytes at 65530 takes 6 from it, then refills at 65536
  // for the other 4. A failed refill returns what was gathered so far.
  while (out.size() < n) {
    const std::uint64_t at = offset + out.size();
    if (at < m_buffer_start || at >= m_buffer_start + m_buffer.size()) {
      if (!fill(at)) break;
    }
    const std::size_t from = static_cast<std::size_t>(at - m_buffer_start);
    const std::size_t take = std::min(n - out.size(), m_buffer.size() - from);
    out.append(m_buffer, from, take);
  }
  return out;
}

int MediaFile::byte_at(std::uint64_t offset) {
  if (!m_open || offset >= m_size) return -1;
  if (offset < m_buffer_start || offset >= m_buffer_start + m_buffer.size()) {
    if (!fill(offset)) return -1;
  }
  return static_cast<unsigned char>(m_buffer[static_cast<std::size_t>(offset - m_buffer_start)]);
}

// Takes the highest bit first: from byte 0xB0, reading 3 bits gives 5 and the next 2 give 2. Past
// the end bits read as 0 and the cursor still advances.
std::uint32_t tbitclass::read_bits(std::uint32_t n) {
  std::uint32_t v = 0;
  for (std::uint32_t i = 0; i < n; ++i, ++m_cursor) {
    const std::uint64_t byte = m_cursor / 8;
    const unsigned bit = byte < m_bytes.size()
                             ? (static_cast<unsigned char>(m_bytes[static_cast<std::size_t>(byte)]) >> (7 - m_cursor % 8)) & 1u
                             : 0u;
    v = (v << 1) | bit;
  }
  return v;
}

namespace media_text {

// The unsigned casts matter: as negative chars, UTF-8 bytes from 0x80 up would count as blanks.
ByteString trim(std::string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= 0x20) --e;
  return ByteString(text.substr(b, e - b));
}

ByteString until_zero(std::string_view text) {
  const std::size_t z = text.find('\0');
  return ByteString(z == std::string_view::npos ? text : text.substr(0, z));
}

ByteString ansi_to_utf8(std::string_view text) { return wide_to_utf8(ansi_to_wide(text)); }
ByteString oem_to_utf8(std::string_view text) { return wide_to_utf8(oem_to_wide(text)); }

// Stops at a zero unit, at max_chars UTF-16 units or before an odd last byte.
ByteString utf16_to_utf8(std::string_view bytes, bool big_endian, std::size_t max_chars) {
  WideString w;
  for (std::size_t i = 0; i + 1 < bytes.size() && w.size() < max_chars; i += 2) {
    const auto c = static_cast<char16_t>(big_endian ? core::be16_at(bytes, i) : core::le16_at(bytes, i));
    if (c == 0) break;
    w.push_back(c);
  }
  return wide_to_utf8(w);
}

ByteString utf8_prefix(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Length 0 marks a byte that ends the prefix: a stray continuation byte or a lead of four or
    // more. A sequence cut short ends it too, so "a" followed by a lone 0xC3 gives "a".
    std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 0;
    if (len == 0 || i + len > text.size()) break;
    bool ok = true;
    for (std::size_t k = 1; k < len; ++k) ok = ok && (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    if (!ok) break;
    i += len;
  }
  return ByteString(text.substr(0, i));
}

// Only ASCII letters change, so multi-byte UTF-8 passes through intact.
ByteString upper(std::string_view text) {
  ByteString out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

ByteString lower(std::string_view text) {
  ByteString out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

}  // namespace media_text
}  // namespace nelvo::share
