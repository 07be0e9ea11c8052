// What the BitTorrent engine uses of file sharing: the overlay DHT's file
// publishing and the share index's piece tables.
//
// Stand-in until file sharing and the overlay DHT land; the real ones replace
// it in place (tdht.publish_file, and the tsync operations below as members
// of the share index).
//
// Invariants:
//  1. The piece-table file is the transactions folder's "hash.tmp"; the index
//     file is "local_index.db" beside it, "IDNX" first when it is new.
//  2. publish_file does nothing while the overlay DHT does not run (it never
//     runs in the stand-in); the records it was given are kept for tests.
#pragma once

#include <cstdint>
#include <vector>

#include "core/types.h"
#include "overlay/shared_file.h"

namespace nelvo::share {

class tdht {
 public:
  static void publish_file(const overlay::record_shared_file& record, bool flag);
  // What publish_file was given, oldest first (tests), and emptying it.
  static std::vector<overlay::record_shared_file> published();
  static void clear_published();
};

namespace tsync_pieces {
// 0 up to 1024 bytes, 256 KiB below 10 MiB, 512 KiB below 50 MiB, 1 MiB below
// 100 MiB, 2 MiB below 1 GiB, else 4 MiB.
std::uint32_t piece_size_for(std::uint64_t file_size);
// SHA-1 of "hash.tmp" in the transactions folder; empty when it cannot be opened.
ByteString hash_piece_table();
// Appends "hash.tmp" to "local_index.db" as one record (36-byte head: 64-bit
// 1, 32-bit table length, the file hash, 32-bit 1) and returns the record's
// offset, 0 on failure.
std::uint32_t append_piece_table(const ByteString& file_hash);
}  // namespace tsync_pieces

}  // namespace nelvo::share
