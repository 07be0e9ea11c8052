// record_shared_file: one shared file, the element of the hub's share list
// and pending catalogue list.
//
// Stand-in until file sharing lands: the plain fields the BitTorrent engine
// sets for a shared ".torrent" file; the real record replaces it in place.
#pragma once

#include <cstdint>

#include "core/types.h"

namespace nelvo::overlay {

struct record_shared_file {
  std::uint32_t handover = 0;
  ByteString hash;             // 20 bytes, SHA-1 of the whole file
  ByteString piece_table_hash; // 20 bytes or empty
  std::uint16_t key = 0;       // tutil.hash_sum16 of the hash
  ByteString extension;
  double date_added = 0;
  ByteString title, album, artist, category;
  ByteString media_label;
  ByteString format, comments, language;
  ByteString path;             // UTF-8
  ByteString url, year, extra_text;
  std::uint32_t media_values[3] = {0, 0, 0};
  std::uint32_t folder_number = 0;
  std::uint64_t size = 0;
  std::uint8_t media_type = 0;
  std::uint8_t shared = 0;
  std::uint8_t withheld = 0;
  std::uint8_t catalogue = 0;
  std::uint8_t count_only = 0;
  std::uint32_t piece_table_offset = 0;
};

}  // namespace nelvo::overlay
