// TBTAES128: AES-128 (FIPS-197) over whole 16-byte blocks, each on its own
// (electronic codebook), for the files of encrypted storage.
//
// Stored format (files written this way exist on disk; it never changes):
// | bytes                 | content                                         |
// |-----------------------|-------------------------------------------------|
// | each whole 16 bytes   | the AES-128 encryption of the plain block        |
// | the last len mod 16   | the plain bytes, as they are                     |
// No header, no length, no padding, no IV: the enciphered data has exactly the
// plain data's length.
//
// Key text to key bytes: byte i (0..15) = ((v(t[2i]) * 16) mod 256) XOR
// v(t[2i+1]), where v maps "0".."9" to 0..9, "a".."f" to 10..15 and every
// other character (upper-case "A".."F" included) to 255; characters beyond
// the text count as 255, characters after the 32nd are ignored. So a
// 16-character key text fills bytes 0..7 and leaves bytes 8..15 at 0x0F.
//
// One instance serves one call at a time: each call holds the instance's
// lock for its whole length, so a shared instance can be used from any
// thread. The key is read and expanded anew on every call.
//
// The rounds run on the processor's AES instructions when it has them and on
// the table-driven rounds otherwise; both give the same bytes.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <span>
#include <string_view>

#include "core/types.h"

namespace nelvo::crypto {

class TBTAES128 {
 public:
  enum class Rounds { automatic, table };  // table: never the AES instructions (tests)

  explicit TBTAES128(Rounds rounds = Rounds::automatic) : m_rounds(rounds) {}

  // Array forms: every whole block of f_buffer, enciphered (deciphered) into
  // the same place of f_out; f_out's bytes after the last whole block are not
  // written, so with one array as both the tail stays plain. False, with
  // nothing written, when f_out is shorter than f_buffer's whole blocks.
  bool encrypt(std::u16string_view f_key, std::span<const std::uint8_t> f_buffer, std::span<std::uint8_t> f_out);
  bool decrypt(std::u16string_view f_key, std::span<const std::uint8_t> f_buffer, std::span<std::uint8_t> f_out);
  // In place over a byte string (the callers' pieces of up to 1 MiB).
  bool encrypt(std::u16string_view f_key, ByteString& buffer);
  bool decrypt(std::u16string_view f_key, ByteString& buffer);

  // File forms: the input from its current position to its end, each whole
  // block written enciphered (deciphered) to the output and a trailing part
  // block copied as it is, so a file keeps the stored format above. False on
  // a read or write failure; what was written stays written.
  bool encrypt(std::u16string_view f_key, std::istream& in, std::ostream& out);
  bool decrypt(std::u16string_view f_key, std::istream& in, std::ostream& out);

  // Enciphers and deciphers the FIPS-197 Appendix B block and writes both,
  // each byte as two lower-case hex digits and a blank, on lines of their own.
  void selfTest(std::ostream& out);
  void selfTest();

  // The key bytes of a key text (rule above).
  static std::array<std::uint8_t, 16> key_bytes(std::u16string_view key_text);

 private:
  bool run(std::u16string_view key, std::span<const std::uint8_t> in, std::span<std::uint8_t> out, bool enc);
  bool run_stream(std::u16string_view key, std::istream& in, std::ostream& out, bool enc);
  void expand_key(std::u16string_view key);
  void encipher_state();
  void decipher_state();
  void add_round_key();

  const Rounds m_rounds;
  std::mutex m_lock;  // held for each whole call; guards the fields below
  std::int32_t keyCounter = 0;
  std::uint8_t state[16] = {};
  std::uint8_t keyshedule128[176] = {};
  std::uint8_t initialKey[16] = {};
  std::int32_t byteCounter = 0;
};

}  // namespace nelvo::crypto
