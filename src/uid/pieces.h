// Stored files of encrypted storage, read back piece by piece: a file is cut
// into pieces of 1 MiB (the last one shorter); each piece is registered in the
// profile's crypto table under its piece name, and a piece whose row says it
// is enciphered is deciphered with that row's key (AES-128 over whole blocks,
// a short tail stored plain). A piece without a row is passed through as
// stored, so an unregistered file comes back unchanged.
//
// Piece name: SHA-1 over the file's size in decimal, the piece's start in
// decimal and the piece's bytes as stored, in Base64 with "/" as a blank.
// Names are stored in the registry: the rule never changes.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <string_view>

#include "core/types.h"
#include "crypto/aes128.h"

namespace nelvo::uid {

inline constexpr std::int64_t kPieceBytes = std::int64_t{1} << 20;

ByteString piece_name(std::int64_t file_size, std::int64_t position, std::string_view bytes);

// What the registry says of one piece.
struct PieceCipher {
  bool encrypted = false;
  // The key text as the cipher takes it (32 lower-case hex digits).
  ByteString key;
};

// Reads `size` bytes of `in` piece by piece and appends each to `out`,
// deciphered when `lookup` of its name says so. False when the stream ends
// early (what was read stays in `out`).
bool decrypt_pieces(std::istream& in, std::int64_t size,
                    const std::function<std::optional<PieceCipher>(const ByteString& name)>& lookup,
                    crypto::TBTAES128& cipher, ByteString& out);

}  // namespace nelvo::uid
