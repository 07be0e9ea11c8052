/*
 * Streams a message through compress_standard, with m_h carrying the chaining value from one call
 * to the next. Final pads in m_buffer and advances m_h in place, so an Update after it would
 * continue from the padded state. The one-call hash wraps the whole sequence.
 */
#include "crypto/sha1.h"

#include <cstring>

#include "core/bytes.h"
#include "crypto/sha1_compress.h"

namespace nelvo::crypto {

TSha1::TSha1() { std::memcpy(m_h, sha1_detail::kFipsInit, sizeof m_h); }

void TSha1::Update(const void* data, std::size_t length) {
  auto p = static_cast<const unsigned char*>(data);
  // Returning before p is used lets an empty input come with a null pointer.
  if (length == 0) return;
  if (m_buffered) {
    const std::size_t room = 64 - m_buffered;
    if (length < room) {
      std::memcpy(m_buffer + m_buffered, p, length);
      m_buffered += length;
      return;
    }
    std::memcpy(m_buffer + m_buffered, p, room);
    sha1_detail::compress_standard(m_h, m_buffer, 1);
    ++m_blocks;
    p += room;
    length -= room;
    m_buffered = 0;
  }
  const std::size_t whole = length / 64;
  sha1_detail::compress_standard(m_h, p, whole);
  m_blocks += whole;
  p += whole * 64;
  m_buffered = length % 64;
  std::memcpy(m_buffer, p, m_buffered);
}

void TSha1::Final() {
  // Must be computed before the 0x80 is counted in m_buffered, as padding is not part of the
  // message length.
  const std::uint64_t bits = (m_blocks * 64 + m_buffered) * 8;
  m_buffer[m_buffered++] = 0x80;
  // The count includes the 0x80: a 55-byte tail makes 56 and still fits the length in this block,
  // a 56-byte tail makes 57 and takes a second one.
  if (m_buffered > 56) {
    std::memset(m_buffer + m_buffered, 0, 64 - m_buffered);
    sha1_detail::compress_standard(m_h, m_buffer, 1);
    m_buffered = 0;
  }
  std::memset(m_buffer + m_buffered, 0, 56 - m_buffered);
  core::store_be<std::uint64_t>(m_buffer + 56, bits);
  sha1_detail::compress_standard(m_h, m_buffer, 1);
  m_buffered = 0;
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 4; ++j) m_digest[4 * i + j] = static_cast<unsigned char>(m_h[i] >> (24 - 8 * j));
  }
}

void TSha1::GetDigest(ByteString& digest) const {
  digest.assign(reinterpret_cast<const char*>(m_digest), sizeof m_digest);
}

ByteString TSha1::GetDigest() const {
  ByteString out;
  GetDigest(out);
  return out;
}

ByteString TSha1::hash(std::string_view bytes) {
  TSha1 sha;
  sha.Update(bytes.data(), bytes.size());
  sha.Final();
  return sha.GetDigest();
}

}  // namespace nelvo::crypto
