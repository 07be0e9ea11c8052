// OpenPGP reader of the suite's password-protected files (avatars), on
// librnp.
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
//  4. The context's error stream goes nowhere. librnp's internal trace lines
//     (source position and a fixed text, never data or the passphrase) still
//     reach standard error: the library offers no switch for them.
#pragma once

#include <cstddef>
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
  // False for a message that was stored unencrypted (a bare literal packet).
  bool encrypted = false;
};

std::expected<PgpPlainText, Error> decrypt_with_passphrase(std::string_view message, std::string_view passphrase,
                                                           std::size_t max_output = kPgpMaxOutputBytes);

}  // namespace nelvo::platform
