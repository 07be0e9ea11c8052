// TTorrentParser: reads a torrent's metainfo (a ".torrent" file, or a bare
// info dictionary received from peers as metadata) into plain fields, the
// file entries and the piece hashes, and computes the info hash over the
// bencoded info dictionary exactly as its bytes stand in the input.
//
// Invariants:
//  1. Missing fields are collected as texts in `errors` while reading goes
//     on; only undecodable input, input above kMaxMetainfoSize or a value of
//     an unexpected kind makes Load answer false. Nothing here raises to a
//     caller.
//  2. The info hash is the SHA-1 of the info dictionary's bytes as they
//     stand in the input, never of a re-encoding.
//  3. A transfer is built only from a metainfo that `refusal` finds sound:
//     read without an error (for metadata from peers, the missing
//     "announce" is expected), with a piece length that fits 1 to 2^31-1,
//     a "pieces" string of whole 20-byte hashes, one hash for every piece
//     its files need, and files of non-negative lengths. A broken file is
//     refused, never turned into a transfer that cannot move.
//
// Threads: a parser belongs to its caller; nothing is shared.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "core/types.h"

namespace nelvo::bt {

inline constexpr std::size_t kMaxMetainfoSize = 64u << 20;

struct TTorrentSubFile {
  ByteString name;  // last element of the path list
  ByteString path;  // the other elements, each followed by "\"
  std::int64_t length = 0;
  std::int64_t offset = 0;
  // The path list as read, every element in order (name last): the transfer
  // model builds its folders from these, never from the joined text.
  std::vector<ByteString> components;
};

struct TTorrentPiece {
  ByteString hash;  // 20 bytes
};

class TTorrentParser {
 public:
  TTorrentParser() = default;
  ~TTorrentParser() { Clear(); }

  // Reads `data` from its first byte; true when it was decoded and read
  // without an exception. The error list says what was missing.
  bool Load(std::string_view data);
  // Reads a file (at most kMaxMetainfoSize bytes); false when it cannot be
  // read or is too large, with the first error text.
  bool LoadFile(const ByteString& path);
  void Clear();
  // Why no transfer may be built from what was read: the first error text
  // (the reader's own, or one about pieces that cannot describe the files);
  // empty when the metainfo is sound. `bare_info`: the input was metadata
  // from peers, a bare info dictionary.
  WideString refusal(bool bare_info = false) const;

  ByteString name;
  ByteString comment;
  std::int64_t total_size = 0;
  double creation_date = 0;
  std::int32_t file_count = 0;
  std::vector<WideString> errors;
  ByteString info_hash;
  ByteString encoding;
  std::uint8_t multi_file = 0;
  std::vector<std::unique_ptr<TTorrentSubFile>> file_entries;
  ByteString announce;
  std::vector<ByteString> announce_list;
  std::vector<TTorrentPiece> pieces;
  std::int32_t piece_length = 0;
  std::uint8_t is_private = 0;
  // "piece length" as written (piece_length keeps its low 32 bits), the
  // byte length of "pieces", and whether "info" was read at all.
  std::int64_t piece_length_value = 0;
  std::size_t pieces_bytes = 0;
  bool has_info = false;
  bool lengths_valid = true;  // no file length negative, and their sum fits
  // Unix seconds of "creation date" (low 32 bits), kept beside the date-time.
  std::uint32_t creation_unix = 0;
  // The info dictionary's bytes as they stand in the input (what info_hash
  // is the SHA-1 of); empty when there is none.
  ByteString info_bytes;
};

}  // namespace nelvo::bt
