// TSha1: the system's streaming SHA-1 (FIPS 180-4). Its digests are plain
// SHA-1, so they match every other conforming implementation: stored piece
// and info hashes, and the peers that exchange them, rely on that.
//
// Use for one message: construct (Create), Update any number of times, Final
// once, then GetDigest. There is no reset. An instance belongs to one thread.
//
// Invariants between calls:
//  1. m_buffered < 64: whole blocks are compressed as soon as they are complete,
//     and whole blocks of the caller's memory are compressed in place, never
//     copied.
//  2. The message length is m_blocks * 64 + m_buffered; the block count is 64
//     bits wide, so no message length this process can hash overflows it.
//  3. m_digest is all zero until Final has run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/types.h"

namespace nelvo::crypto {

class TSha1 {
 public:
  TSha1();  // Create
  TSha1(const TSha1&) = delete;
  TSha1& operator=(const TSha1&) = delete;

  // Adds `length` bytes at `data`; 0 does nothing.
  void Update(const void* data, std::size_t length);
  // Pads, compresses the last block or blocks and stores the digest.
  void Final();
  // The 20 digest bytes (20 zero bytes before Final).
  void GetDigest(ByteString& digest) const;
  ByteString GetDigest() const;

  // SHA-1 of a byte string in one call.
  static ByteString hash(std::string_view bytes);

 private:
  unsigned char m_digest[20] = {};
  unsigned char m_buffer[64] = {};
  std::size_t m_buffered = 0;
  std::uint64_t m_blocks = 0;
  std::uint32_t m_h[5];
};

}  // namespace nelvo::crypto
