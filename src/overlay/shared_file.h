// record_shared_file: one shared file, the element of the share index's
// tables, of the hub's share list and of its pending catalogue list; and the
// hub's share state that the indexing thread hands its results to.
//
// Threads: a record is data only, touched by whoever holds the table or list
// it is in. In HubShares, `list` and `pending` belong to the main thread
// (the indexing thread and the peer reach them through synchronized calls),
// `generation` is atomic, and `hash_lock` guards `shared_hashes` alone; it
// is never held with another lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/codes.h"
#include "core/types.h"

namespace nelvo::overlay {

// A file's media type (core/codes.h), by its overlay names.
using core::kLastFileMediaType;
using core::media_byte;
using core::media_type_of;
using core::MediaType;

// What a file tells of itself: the texts a person sees and searches by.
// One shape for every holder of a file's description: the share index and
// its edited details, the share files, search and DHT results, uploads,
// downloads and the catalogue. Each stored or sent form keeps its own
// field names, order and length limits, written field by field where it is
// read and written; this record only spares the copies in between.
struct MediaDescription {
  ByteString title, artist, album, category, language, year, comments, url;
  // Related artists of a shared audio file; a completed download's type-1 text.
  ByteString extra_text;
};

struct record_shared_file : MediaDescription {
  std::uint32_t handover = 0;   // 0 once handed to the hub
  ByteString hash;              // 20 bytes, SHA-1 of the whole file
  ByteString piece_table_hash;  // 20 bytes, or empty for files of at most 1024 bytes
  std::uint16_t key = 0;        // tutil.hash_sum16 of the hash
  ByteString extension;         // lower case, with its dot
  double date_added = 0;        // date-time; 0 when not known
  ByteString media_label;
  ByteString format;
  ByteString path;              // UTF-8
  std::uint32_t media_values[3] = {0, 0, 0};
  std::uint32_t folder_number = 0;
  std::uint64_t size = 0;
  MediaType media_type = MediaType::other;
  std::uint8_t shared = 0;
  std::uint8_t withheld = 0;
  std::uint8_t catalogue = 0;   // still to be appended to the share files
  std::uint8_t count_only = 0;  // filed by a counting walk, without details
  std::uint32_t piece_table_offset = 0;  // record offset in index.db; 0 without a table
};

// One keyword of the shared files with the hashes of the files that carry it.
struct record_keyword {
  ByteString word;
  std::uint16_t key = 0;  // tutil.keyword_hash_exact of the word
  std::vector<ByteString> hashes;
};

// The hub's share state.
//  - list: the shared files of the last hand-over, touched on the main thread
//    only (the indexing thread reaches it through synchronized calls);
//  - shared_hashes: the hashes of the shared files, a thread list guarded by
//    hash_lock.
struct HubShares {
  std::vector<std::unique_ptr<record_shared_file>> list;
  // Raised each time a non-empty list is handed over; links publish until
  // their own count reaches it.
  std::atomic<std::uint32_t> generation{0};
  // New catalogue records waiting to be published on their own (main thread).
  std::vector<std::unique_ptr<record_shared_file>> pending;
  std::mutex hash_lock;
  std::vector<ByteString> shared_hashes;
};

}  // namespace nelvo::overlay
