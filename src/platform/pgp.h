// OpenPGP reader of the suite's password-protected files (avatars, profile
// backups) and writer of the profile backups, on librnp.
//
// decrypt_with_passphrase reads one OpenPGP message (binary or ASCII-armoured,
// RFC 4880) held in memory and returns its literal data: a message encrypted
// to a passphrase (symmetric-key encrypted session key or plain symmetric
// encryption, any cipher librnp knows, compressed or not) is decrypted with
// the given passphrase; signatures inside are not required to verify, since
// the signer's key is not at hand. No keyring is loaded, so a message
// encrypted only to a public key fails.
//
// Invariants:
//  1. The passphrase is a secret: it is handed to librnp only for the
//     "decrypt (symmetric)" request, never logged or put in an error text, and
//     every copy this layer makes is wiped before its memory is freed.
//  2. The output never grows beyond `max_output` bytes (a compressed message
//     cannot expand without bound); a longer plain text is an error, not a
//     cut-off result.
//  3. Any failure (wrong passphrase, damaged or truncated data, data that is
//     not OpenPGP, a failed integrity check) is an Error with a clear text,
//     never partial output.
//  4. A message must carry integrity protection that passes (SEIPD with its
//     MDC, or AEAD): a bare literal packet or data enciphered without the
//     MDC is refused, since neither can show that it was not altered.
//  5. The writer never enciphers with an empty passphrase, and its message
//     is always integrity-protected (SEIPD with MDC, the form GnuPG 2.2
//     reads; no AEAD).
//  6. The context's error stream goes nowhere. librnp's internal trace lines
//     (source position and a fixed text, never data or the passphrase) still
//     reach standard error: the library offers no switch for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/paths.h"  // Error

namespace nelvo::platform {

// Caps of one message: what the reader accepts and what it may produce.
inline constexpr std::size_t kPgpMaxMessageBytes = 64u << 20;
inline constexpr std::size_t kPgpMaxOutputBytes = 64u << 20;

struct PgpPlainText {
  std::string data;
  // Always true for a result: an unencrypted message is refused (kept for
  // the callers that look at it).
  bool encrypted = false;
  // The literal data packet's file name and time stamp.
  std::string file_name;
  std::uint32_t time = 0;
};

[[nodiscard]] std::expected<PgpPlainText, Error> decrypt_with_passphrase(std::string_view message, std::string_view passphrase,
                                                           std::size_t max_output = kPgpMaxOutputBytes);

// What one passphrase-enciphered message is made of.
struct PgpEncryptOptions {
  // The literal data packet's file name and time stamp (seconds since 1970).
  std::string file_name;
  std::uint32_t time = 0;
  // S2K iteration count of the iterated and salted SHA-256; 0 lets librnp
  // pick one from a measurement of this machine (as GnuPG calibrates its
  // own), at least 1024.
  std::size_t s2k_iterations = 0;
};

// One binary OpenPGP message: a symmetric-key encrypted session key packet
// (AES-256, iterated and salted SHA-256 S2K) and SEIPD data with MDC holding
// the ZLIB-compressed literal data. Refuses an empty passphrase, one with a
// zero byte and data larger than kPgpMaxOutputBytes.
[[nodiscard]] std::expected<std::string, Error> encrypt_with_passphrase(std::string_view data, std::string_view passphrase,
                                                          const PgpEncryptOptions& options);

}  // namespace nelvo::platform
