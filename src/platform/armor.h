// OpenPGP ASCII armour (RFC 4880, section 6): radix-64 of a binary message in
// lines of 64 characters, the CRC-24 of the binary data, the BEGIN and END
// lines with a boundary ("PGP MESSAGE") and armour headers of our choosing
// (librnp writes only its own). Lines end with CR LF.
//
// The reader takes outside bytes (a backup file that came over the network,
// or was made by another program):
//  1. Every length is checked before it is used: the whole text, each line,
//     the number of headers, the decoded data (`max_data`).
//  2. The checksum line is required and must match the CRC-24 of the decoded
//     data; a missing or wrong checksum, a character outside the radix-64
//     alphabet, padding in the middle, a missing END line or an END line with
//     another boundary is an Error, never a partial result.
//  3. Header lines must have the form "Key: Value" (a key, a colon, then a
//     blank or the end of the line).
//  4. LF and CR LF line ends are both read; blanks at the end of a line are
//     ignored (mail and editors add them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace nelvo::platform {

using ArmorHeaders = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::size_t kArmorMaxText = 96u << 20;  // room for a 64 MiB message
inline constexpr std::size_t kArmorMaxLine = 1024;
inline constexpr std::size_t kArmorMaxHeaders = 64;
inline constexpr std::size_t kArmorMaxData = 64u << 20;

// CRC-24 of RFC 4880 (initial value 0xB704CE, polynomial 0x1864CFB).
std::uint32_t crc24(std::string_view data);

// The armoured form of `data`. A header key must not be empty nor hold ':',
// CR or LF; a value must not hold CR or LF (such a header is an Error, not
// written).
[[nodiscard]] std::expected<std::string, Error> armor_encode(std::string_view data, std::string_view boundary,
                                               const ArmorHeaders& headers);

struct Armored {
  std::string boundary;
  ArmorHeaders headers;
  std::string data;
};

// The first armoured block of `text` (text before its BEGIN line is skipped,
// text after its END line ignored). When `boundary` is not empty, the block
// must carry that boundary.
[[nodiscard]] std::expected<Armored, Error> armor_decode(std::string_view text, std::string_view boundary = {},
                                           std::size_t max_data = kArmorMaxData);

}  // namespace nelvo::platform
