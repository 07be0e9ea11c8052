// What the BitTorrent engine and the indexing thread use of the overlay DHT,
// and the share index's piece-table operations the engine calls.
//
// tdht's static face: publish_file and the hub's hash and keyword queues,
// which the DHT thread (dht_thread.h) publishes from.
//
// Invariants:
//  1. publish_file queues nothing while the overlay DHT does not run: a
//     record given then is dropped, and published when it is queued again.
//  2. The tsync_pieces calls work on the global share index (g_sync), or on
//     one made for the call from the file-system service's folders.
//
// Threads: tdht keeps no state of its own; every call goes to the hub's
// publish queues (dht_node.h), which take their own lock, so any thread may
// make it. The tsync_pieces calls are the torrent creator's, on its thread:
// they read only the index's folder names and work on the files themselves.
// append_piece_table shares local_index.db with the indexing thread; the
// share index takes its append lock around finding the file's end and
// writing the record, so the two never write at the same offset.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/types.h"
#include "overlay/shared_file.h"

namespace nelvo::share {

class tdht {
 public:
  static void publish_file(const overlay::record_shared_file& record, bool flag);

  static void clear_hash_queue();
  static void clear_keyword_queue();
  // Moves the entries onto the keyword-publish queue (the list is emptied).
  static void queue_keywords(std::vector<overlay::record_keyword>& keywords);
  static std::vector<overlay::record_keyword> queued_keywords();
  // Puts a copy of a shared file's hash on the hash-publish queue.
  static void queue_hash(const ByteString& hash);
};

namespace tsync_pieces {
// tsync::piece_size_for.
std::uint32_t piece_size_for(std::uint64_t file_size);
// tsync::append_piece_table: a table built in memory (20 bytes a piece)
// appended to "local_index.db" as one record; the record's offset, 0 on
// failure. "hash.tmp" is the indexing run's, never a creator's.
std::uint32_t append_piece_table(const ByteString& file_hash, std::string_view table);
}  // namespace tsync_pieces

}  // namespace nelvo::share
