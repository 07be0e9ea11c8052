// tsync: the node's share index, one global instance made by the unit
// initialization (wqz.index) and freed at its end.
//
// Four tables of 256 buckets each, a record in the bucket of its hash's
// first byte and new records at the head of their bucket's chain: the
// piece-hash index (index.db), the user-edited details, the cached share list
// (what the last indexing run saved) and the current share list (what the
// running one found). The share files and the piece-hash index files are
// their form on disk.
//
// Files (the folders come from the file-system service unless given):
//   cache folder:        index.db, the share list and edited-details files,
//                        TempUL/UDPPHash_<40 hex>.dat
//   transactions folder: local_index.db, hash.tmp
// Headers are 14 bytes: a four-letter magic ("IDNX", "IDMD", "IDTM"), nine
// blanks, one zero byte. Integers are little-endian.
//
// Invariants:
//  1. Every lookup by hash compares the 16-bit key first, then the whole
//     hash; a hash that is not 20 bytes long finds nothing in the edited
//     details.
//  2. The share files and index.db are replaced whole through a temporary
//     file, fsync and rename, so a crash leaves the old file or the new one;
//     appends trim a torn last record first, so what was whole stays readable.
//  3. The readers never trust a length they read: each record's lengths are
//     checked against the limits (tails of 2048 and 1024 bytes, tables inside
//     the file) before use, and a damaged record ends the load with the
//     records before it kept and the reason in the load report.
//  4. A file's piece count is ceil(size / piece size): no zero-length last
//     piece, on the indexing side and the completed-download side alike.
//
// No lock: the share tables are written by the indexing thread and touched by
// the main thread only inside its synchronized hand-over. The piece-hash index
// files are the exception: the torrent creators and finished downloads append
// to them from their own threads, so every append (append_piece_table,
// copy_piece_hashes, index_completed_download) finds the file's end and
// writes its record under one process-wide lock, which committing and
// resetting local_index.db take too. hash.tmp belongs to the indexing run
// alone: a creator hands its table over in memory.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/types.h"
#include "overlay/shared_file.h"
#include "platform/atomic_file.h"

namespace nelvo::share {

using overlay::MediaDescription;
using overlay::record_keyword;
using overlay::record_shared_file;

// The details a person edited for a shared file (extra_text is never edited).
struct record_edited_details : MediaDescription {
  ByteString hash;
  std::uint16_t key = 0;
  std::uint8_t withheld = 0;
  std::uint8_t shared = 0;
  double date = 0;  // date-time, from type 11; 0 when none
};

struct record_piece_index {
  std::uint32_t offset = 0;  // of the record's 36-byte head
  std::uint32_t length = 0;  // table length in bytes
  ByteString hash;
  std::uint16_t key = 0;
  // Set once this run copied the record into local_index.db (offset then
  // names the copy), so a second walk does not copy it again.
  bool copied = false;
};

// 256 buckets by the first hash byte; a bucket's head is its last element.
template <class T>
class HashTable {
 public:
  using Bucket = std::vector<std::unique_ptr<T>>;

  T* find(const ByteString& hash, std::uint16_t key) const {
    if (hash.empty()) return nullptr;
    const Bucket& b = m_buckets[static_cast<unsigned char>(hash[0])];
    for (auto it = b.rbegin(); it != b.rend(); ++it) {
      if ((*it)->key == key && (*it)->hash == hash) return it->get();
    }
    return nullptr;
  }
  // Puts the record at the head of its bucket (bucket 0 for an empty hash).
  T* put(std::unique_ptr<T> record) {
    const std::size_t b = record->hash.empty() ? 0 : static_cast<unsigned char>(record->hash[0]);
    m_buckets[b].push_back(std::move(record));
    return m_buckets[b].back().get();
  }
  // Visits buckets 0 to 255, each chain from its head.
  template <class F>
  void for_each(F&& f) const {
    for (const Bucket& b : m_buckets) {
      for (auto it = b.rbegin(); it != b.rend(); ++it) f(**it);
    }
  }
  Bucket& bucket(int i) { return m_buckets[static_cast<std::size_t>(i)]; }
  void clear() {
    for (Bucket& b : m_buckets) Bucket().swap(b);
  }
  std::size_t size() const {
    std::size_t n = 0;
    for (const Bucket& b : m_buckets) n += b.size();
    return n;
  }

 private:
  std::array<Bucket, 256> m_buckets;
};

// Where the index keeps its files. Empty folders are taken from the
// file-system service when first needed; empty names from the per-computer
// cache names ("sharel", "shareh") + ".pgp".
struct SyncPaths {
  std::filesystem::path cache_folder;
  std::filesystem::path transactions_folder;
  std::string share_list_name;
  std::string edited_details_name;
};

// Why a load stopped: empty when it read to the end of the file.
struct LoadReport {
  int records = 0;
  std::string stopped;
};

inline constexpr std::size_t kHeaderSize = 14;
inline constexpr std::size_t kPieceHeadSize = 36;
inline constexpr std::size_t kShareHeadSize = 47;
inline constexpr std::size_t kEditedHeadSize = 23;
inline constexpr std::size_t kShareTailLimit = 2048;
inline constexpr std::size_t kEditedTailLimit = 1024;
inline constexpr std::size_t kShortTextLimit = 64;
inline constexpr std::size_t kCommentsLimit = 255;
inline constexpr std::size_t kUrlLimit = 100;
// A share file larger than this is read up to it (the records past it are
// left out and the load report says so).
inline constexpr std::uint64_t kShareFileReadLimit = 1ull << 30;

// The 14-byte header of a magic.
ByteString file_header(std::string_view magic);

class tsync {
 public:
  explicit tsync(SyncPaths paths = {});
  tsync(const tsync&) = delete;
  tsync& operator=(const tsync&) = delete;

  // --- files ---
  std::filesystem::path index_file();
  std::filesystem::path local_index_file();
  std::filesystem::path hash_file();
  std::filesystem::path share_list_file();
  std::filesystem::path edited_details_file();
  std::filesystem::path serving_file(const ByteString& file_hash);
  // Tests: runs at each stage of a whole rewrite (temp_half_written after
  // each chunk written, temp_written, renamed).
  void set_write_hook(std::function<void(platform::ReplaceStage)> hook) { m_write_hook = std::move(hook); }

  // --- tables ---
  HashTable<record_piece_index>& piece_index() { return m_pieces; }
  HashTable<record_edited_details>& edited_details() { return m_edited; }
  HashTable<record_shared_file>& cached_shares() { return m_cached; }
  HashTable<record_shared_file>& current_shares() { return m_current; }

  // --- lookups ---
  record_piece_index* find_piece_index(const ByteString& hash, std::uint16_t key) const;
  record_shared_file* find_cached_share(const ByteString& hash, std::uint16_t key) const;
  bool has_current_share(const ByteString& hash, std::uint16_t key) const;
  record_edited_details* find_edited_details(const ByteString& hash, std::uint16_t key) const;
  // Path equal ignoring the case of A-Z, size equal, hash of 20 bytes; a
  // full scan, first match in bucket order.
  record_shared_file* find_cached_share_by_path(const ByteString& path, std::uint64_t size) const;

  // --- changes ---
  void apply_edited_details(record_shared_file& record) const;
  static void add_file_keywords(const record_shared_file& record, std::vector<record_keyword>& keywords);
  static record_keyword* find_keyword_entry(std::vector<record_keyword>& keywords, std::uint16_t key,
                                            const ByteString& word);
  static bool is_stop_word(const ByteString& word);
  void clear_share_tables();
  void free_current_shares() { m_current.clear(); }
  void free_cached_shares() { m_cached.clear(); }
  void free_edited_details() { m_edited.clear(); }

  // --- piece-hash index ---
  static std::uint32_t piece_size_for(std::int64_t size);
  // ceil(size / piece size); 0 without pieces.
  static std::uint64_t piece_count_for(std::int64_t size);
  // SHA-1 of hash.tmp; empty when it cannot be read.
  ByteString hash_piece_table();
  // Appends hash.tmp to local_index.db as one record; its offset, 0 on failure.
  std::uint32_t append_piece_table(const ByteString& file_hash);
  // The same for a table built in memory (20 bytes a piece).
  std::uint32_t append_piece_table(const ByteString& file_hash, std::string_view table);
  // Copies the entry's record from index.db to local_index.db and points the
  // entry at the copy (once per run).
  void copy_piece_hashes(record_piece_index& entry);
  LoadReport load_piece_index();
  void reset_piece_index();
  // Frees the table and makes local_index.db the new index.db (none when
  // this run built none).
  bool commit_piece_index();
  // Appends a completed download's table to index.db and deletes its piece
  // table file; the record's offset, 0 on failure (and when the piece count
  // is not ceil(size / piece size)).
  std::uint32_t index_completed_download(const ByteString& file_hash, std::uint64_t file_size,
                                         std::uint32_t piece_size, const std::vector<ByteString>& piece_hashes,
                                         const std::filesystem::path& piece_table_file);
  // Copies one record out of index.db into its serving file and returns it
  // open for reading; an invalid fd on any failure.
  platform::UniqueFd export_piece_table(const ByteString& file_hash, std::uint32_t offset);
  // Answers one UDP piece-table request (opcode 20: hash in bytes 1-20,
  // offset in bytes 25-28) through `send`. `record_offset` is the file's
  // record offset in index.db, for a serving file still to be written.
  void serve_piece_table_chunk(const ByteString& request, std::uint32_t record_offset,
                               const std::function<void(const ByteString& reply)>& send);

  // --- share files ---
  bool save_share_list();
  bool save_edited_details();
  // Appends the hub records whose catalogue flag is set; true when at least
  // one was written.
  bool append_catalog_records(std::vector<std::unique_ptr<record_shared_file>>& records);
  LoadReport load_share_list();
  LoadReport load_edited_details();
  // The same over bytes already read (fuzzing, tests).
  LoadReport load_share_list_bytes(std::string_view file);
  LoadReport load_edited_details_bytes(std::string_view file);

  // One record of each file, scrambled; empty when the record cannot be
  // written (hash not 20 bytes, a share-list tail above its limit).
  static ByteString share_list_record(const record_shared_file& record);
  static ByteString edited_details_record(const record_edited_details& record);
  // The edited-details record that a hub record carries (texts, flags, date).
  static record_edited_details details_of(const record_shared_file& record);

 private:
  const SyncPaths& paths();
  bool rewrite(const std::filesystem::path& file, std::string_view magic,
               const std::function<bool(const std::function<void(const ByteString&)>&)>& produce);

  SyncPaths m_paths;
  bool m_paths_resolved = false;
  std::function<void(platform::ReplaceStage)> m_write_hook;
  HashTable<record_piece_index> m_pieces;
  HashTable<record_edited_details> m_edited;
  HashTable<record_shared_file> m_cached;
  HashTable<record_shared_file> m_current;
};

extern tsync* g_sync;

// Unit wqz.index.
void index_unit_initialize();
void index_unit_finalize();

}  // namespace nelvo::share
