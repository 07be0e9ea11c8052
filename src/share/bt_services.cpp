/*
 * Passes hashes and keywords on to the hub's publish queues and piece-table work to a share index,
 * keeping nothing between calls.
 */
#include "share/bt_services.h"

#include <mutex>

#include "share/dht_thread.h"
#include "share/index.h"

namespace nelvo::share {

namespace {
// The plain auto return type drops references, so the result is a value that stays usable after
// the local index is destroyed.
template <class F>
auto with_sync(F&& f) {
  if (g_sync) return f(*g_sync);
  tsync own;
  return f(own);
}
}  // namespace

void tdht::publish_file(const overlay::record_shared_file& record, bool /*flag*/) {
  if (!DhtThread::running()) return;
  hub_publish_queues().add_hash(record.hash);
  std::vector<overlay::record_keyword> keywords;
  tsync::add_file_keywords(record, keywords);
  hub_publish_queues().add_keywords(keywords);
}

void tdht::clear_hash_queue() { hub_publish_queues().clear_hashes(); }

void tdht::clear_keyword_queue() { hub_publish_queues().clear_keywords(); }

void tdht::queue_keywords(std::vector<overlay::record_keyword>& keywords) {
  hub_publish_queues().add_keywords(keywords);
}

void tdht::queue_hash(const ByteString& hash) { hub_publish_queues().add_hash(hash); }

std::vector<overlay::record_keyword> tdht::queued_keywords() { return hub_publish_queues().keywords_copy(); }

namespace tsync_pieces {

std::uint32_t piece_size_for(std::uint64_t file_size) {
  // A size above INT64_MAX would turn negative in the cast, so it is capped first: 2^63 goes in as
  // 2^63 - 1.
  return tsync::piece_size_for(static_cast<std::int64_t>(std::min<std::uint64_t>(file_size, INT64_MAX)));
}

std::uint32_t append_piece_table(const ByteString& file_hash, std::string_view table) {
  return with_sync([&](tsync& s) { return s.append_piece_table(file_hash, table); });
}

}  // namespace tsync_pieces
}  // namespace nelvo::share
