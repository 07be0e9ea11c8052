// The torrent-hash store TorrentH.dat: magnet records the node publishes in
// the DHT beside its shared files.
//
// File: [14 header "__KZARDB1.02H_"] then records of a 39-byte head
// scrambled (pair A) under the head key and a tail of the head's stated
// length scrambled under the tail key. Plain head:
//   0 4 time made (unix)  4 1 media type  5 8 size  13 4 media value 2
//  17 20 info hash        37 2 tail length
// Tail fields [1 type][2 length][value]: 1 display name, 2 tracker list
// (each address ended by a NUL), 3 the info hash again.
//
// Invariants:
//  1. A record older than 120 days, or whose tail lacks its own info hash,
//     is dropped and the file rewritten; a later record of the same hash
//     replaces an earlier one.
//  2. A file with another header is ignored and left as it is.
//
// Threads: the functions keep no state of their own and may run on any
// thread, on different store files at once. The store's constants are one
// process-wide value under a lock; torrent_store_constants() hands out a copy
// taken under it, so a reader always holds one whole set even while another
// thread replaces them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "core/types.h"
#include "overlay/shared_file.h"

namespace nelvo::share {

// The store's fixed values (the same in every node; a setting may replace
// them for a network of its own).
struct TorrentStoreConstants {
  std::uint16_t head_key = 0x5A3C;
  std::uint16_t tail_key = 0xC3A5;
  ByteString tag_word_5 = "nelvo";
  ByteString tag_word_4 = "seed";
};
TorrentStoreConstants torrent_store_constants();
void set_torrent_store_constants(const TorrentStoreConstants& constants);

inline constexpr std::uint32_t kTorrentRecordDays = 120;

// The magnet record of one store record.
std::unique_ptr<overlay::record_shared_file> make_magnet_record(std::uint32_t made, overlay::MediaType media_type,
                                                                std::uint64_t size, std::uint32_t value2,
                                                                const ByteString& info_hash,
                                                                const ByteString& display_name,
                                                                const ByteString& trackers);
// The 20-byte tag of a magnet record.
ByteString magnet_tag(const ByteString& info_hash, std::uint64_t size, const ByteString& path);
// One record as stored (head and tail scrambled).
ByteString torrent_store_record(std::uint32_t made, overlay::MediaType media_type, std::uint64_t size,
                                std::uint32_t value2, const ByteString& info_hash, const ByteString& display_name,
                                const ByteString& trackers);
inline const char* const kTorrentStoreHeader = "__KZARDB1.02H_";

// Reads the store; rewrites it when records were dropped or replaced.
// `now` is unix seconds.
std::vector<std::unique_ptr<overlay::record_shared_file>> load_torrent_hashes(const std::filesystem::path& file,
                                                                              std::uint32_t now);

}  // namespace nelvo::share
