/*
 * Deciphers a file from a stream piece by piece: each piece's name, a SHA-1 over file size,
 * position and the bytes as read, finds its key through the caller's lookup.
 */
#include "uid/pieces.h"

#include <algorithm>
#include <string>

#include "core/util.h"
#include "platform/digest.h"

namespace nelvo::uid {

ByteString piece_name(std::int64_t file_size, std::int64_t position, std::string_view bytes) {
  auto digest = platform::Digest::create("SHA1");
  if (!digest) return {};
  digest->update(std::to_string(file_size));
  digest->update(std::to_string(position));
  digest->update(bytes);
  return core::tutil::base64_no_slash(digest->finish());
}

bool decrypt_pieces(std::istream& in, std::int64_t size,
                    const std::function<std::optional<PieceCipher>(const ByteString& name)>& lookup,
                    crypto::TBTAES128& cipher, ByteString& out) {
  out.reserve(out.size() + static_cast<std::size_t>(std::max<std::int64_t>(size, 0)));
  ByteString piece;
  for (std::int64_t position = 0; position < size;) {
    // The last piece is the remainder, so only it may be shorter than kPieceBytes.
    piece.resize(static_cast<std::size_t>(std::min(kPieceBytes, size - position)));
    if (!in.read(piece.data(), static_cast<std::streamsize>(piece.size()))) return false;
    // The name is taken before decryption; a piece without an encrypted row passes through
    // unchanged.
    if (auto row = lookup(piece_name(size, position, piece)); row && row->encrypted) {
      cipher.decrypt(utf8_to_wide(row->key), piece);
    }
    out += piece;
    position += static_cast<std::int64_t>(piece.size());
  }
  return true;
}

}  // namespace nelvo::uid
