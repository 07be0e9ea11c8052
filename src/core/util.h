// tutil: the program's stateless toolbox of text, hash, integer-packing,
// path, time and code-table helpers. Every operation takes its inputs by
// value, keeps no state and may run on any thread, so the operations are
// static; the one global instance (g_util) exists for the process object's
// start and end only.
#pragma once

#include <cstdint>

#include "core/types.h"

namespace nelvo::core {

class tutil {
 public:
  // Hashes and digests.
  static std::uint32_t crc32_text(const ByteString& text);
  static ByteString crc32_hex(const WideString& text);
  static ByteString hex16(std::uint16_t value);
  static ByteString hex32(std::uint32_t value);
  static std::uint16_t keyword_hash(const ByteString& text);
  static std::uint16_t keyword_hash_exact(const ByteString& text);

  // Integer packing: little-endian, lowest byte first; a too-short input reads as 0.
  static ByteString u16_to_bytes(std::uint16_t value);
  static ByteString u32_to_bytes(std::uint32_t value);
  static ByteString u64_to_bytes(std::uint64_t value);
  static std::uint16_t bytes_to_u16(const ByteString& bytes);
  static std::uint32_t bytes_to_u32(const ByteString& bytes);
  static std::uint64_t bytes_to_u64(const ByteString& bytes);

  // The enciphered field of download requests. Defined with the peer crypto
  // (src/crypto), which owns its scramblers and constants.
  static ByteString scrambled_request_field(const ByteString& payload);
};

// The global instance, created by tprocess.startup and freed by shutdown.
extern tutil* g_util;

}  // namespace nelvo::core
