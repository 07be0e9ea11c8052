// tindex: the indexing thread. Once per start of the overlay network it
// walks the shared folders, reuses what the previous run saved about each
// file, hashes the new ones into pieces, builds the share index, the
// piece-hash index and the share files, and hands the shared files to the
// hub.
//
// A run: reset; build the folder tree; load index.db, the share list and
// the edited details; a first walk that files the files the last run knew
// and only counts the new ones (their bytes make the to-hash totals); the
// hand-over; a second walk that hashes the new files; the share files are
// rewritten and the hub gets the result; the piece-hash index is committed.
//
// Linux mapping:
//  - "drives" are the mount points of block-device file systems; /proc,
//    /sys, /dev and /run (and what lies under them) are skipped;
//  - folders named winnt, windows, system, system32, $recycle.bin, program
//    files, program files (x86) (any case) and braced GUIDs are not scanned;
//  - the pacing level maps onto the scheduler: normal = nice 0, lower =
//    nice 5, lowest = nice 10, idle = SCHED_IDLE (best effort: a thread that
//    may not raise its priority again stays where it is).
//
// Invariants:
//  1. The walk never follows a symbolic link and never opens anything but a
//     regular file; shared files are opened read-only.
//  2. A file is filed only with a hash of exactly the bytes it had when the
//     walk saw it: one that shrinks or grows before or while it is hashed
//     is left out (the next run picks it up).
//  3. The hub's share list is touched only on the main thread (synchronized
//     calls); the hub's shared-hash list only under its lock.
//  4. Whatever ends a run (a stop request, an error), the tables are freed
//     and the piece-hash index is committed.
//
// Locking: no mutex of its own. Every member belongs to the indexing thread
// while it runs; the main thread reads them only inside a synchronized call
// (the indexing thread waits meanwhile), and counters(), opened_files() and
// roots() only once the thread has ended. The hub's share count
// (hub_count) is atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/thread.h"
#include "core/types.h"
#include "overlay/shared_file.h"
#include "share/index.h"

namespace nelvo::share {

struct MetadataReaders;

// What the run reads and whom it tells. Unset members take the program's
// defaults (the global index, the file-system service's folders, the hub,
// this computer's location settings); tests set their own.
struct IndexEnvironment {
  tsync* sync = nullptr;
  // UTF-8, ending with "/".
  std::string sync_folder;
  std::filesystem::path shared_folders_file;  // "Shared Folders.txt"
  overlay::HubShares* hub = nullptr;
  std::atomic<std::uint32_t>* hub_count = nullptr;
  // Read on the main thread.
  std::function<bool()> index_location;
  std::function<int()> index_priority;
  std::function<std::vector<std::string>()> drives;
  // Raised once a hand-over found the share complete (the file-system
  // service's share counter).
  std::function<void()> share_complete;
  // Host callbacks, main thread; each only when set.
  std::function<void()> on_started, on_done, on_finished;
  // Path shown, text, then bytes to hash, bytes hashed, current file size
  // and its bytes hashed, all in whole GiB.
  std::function<void(const WideString&, const WideString&, std::uint64_t, std::uint64_t, std::uint64_t,
                     std::uint64_t)>
      on_progress;
};

// One folder of the walk.
struct record_folder_node {
  std::uint32_t files = 0;
  std::uint32_t shared = 0;
  std::string path;  // UTF-8, without a trailing "/"
  std::uint32_t number = 0;
  std::vector<std::unique_ptr<record_folder_node>> children;  // newest first
};

// Results of one hashing.
struct FileHashes {
  ByteString hash;
  ByteString piece_table_hash;
  std::uint32_t piece_table_offset = 0;
};

class tindex : public core::Thread {
 public:
  explicit tindex(IndexEnvironment env = {});
  ~tindex() override;
  // Whether an indexing thread object exists (the upload server answers
  // "rehashing" meanwhile).
  static bool exists();

  // Figures of the run (read once the thread has ended).
  struct Counters {
    std::uint32_t filed = 0, audio = 0, video = 0, image = 0, document = 0, archive = 0, other = 0;
    std::uint32_t recent = 0, shared = 0, to_hash = 0, hashed = 0;
    std::uint64_t bytes_to_hash = 0, bytes_hashed = 0;
  };
  Counters counters() const { return m_counters; }
  // Paths of the files this run opened to hash (tests).
  std::vector<std::string> opened_files() const { return m_opened; }

  // The thread's steps, public for tests that drive one alone.
  // The shared folder roots, newest first: the sync folder, the drives when
  // "index_location" is on, and the folders of "Shared Folders.txt".
  void build_folder_tree();
  const std::vector<std::unique_ptr<record_folder_node>>& roots() const { return m_roots; }
  // Hashes one file of `size` bytes at the current pacing level; nothing when
  // it cannot be read whole, changed size, or the thread is stopping.
  std::optional<FileHashes> hash_file(const std::string& path, std::uint64_t size);
  // The pacing level in use (5 - "index_priority").
  void set_pacing_level(int level) { m_level = level; }

  // Folder-list rules of the shared folders (skip folders of two characters
  // or fewer, inside or equal to a listed one; new ones first).
  static bool add_shared_folder(std::vector<std::string>& folders, const std::string& folder);
  static bool is_skipped_folder_name(const std::string& name);
  // Block-device mount points, without /proc, /sys, /dev and /run.
  static std::vector<std::string> mount_points();

 protected:
  void Execute() override;

 private:
  struct GenreEntry {
    std::string genre;
    std::vector<std::pair<std::string, std::uint32_t>> artists;  // newest first
  };

  void resolve_environment();
  bool stopping() const { return Terminated(); }
  bool on_main(const std::function<void()>& fn);
  void scan_subfolders(record_folder_node& node, int depth);
  void walk_folders(std::vector<std::unique_ptr<record_folder_node>>& nodes, std::uint32_t& number, bool counting);
  bool index_file(record_folder_node& node, const std::string& path, std::uint64_t size, overlay::MediaType media_type,
                  const ByteString& extension, bool counting);
  bool file_new_record(record_folder_node& node, const std::string& path, std::uint64_t size,
                       overlay::MediaType media_type, const ByteString& extension);
  void file_record(record_folder_node& node, std::unique_ptr<record_shared_file> record);
  void first_pass();
  void second_pass();
  void hand_over_shares(bool complete);
  void free_hub_shares();
  void count_media_types();
  void count_genre_artist(const ByteString& genre, const ByteString& artist);
  void fill_related_artists();
  ByteString related_artists(const ByteString& genre, const ByteString& artist);
  void collect_shared_hashes();
  void apply_priority(bool file_start, std::uint64_t elapsed_ms);
  void report_progress();
  void report_file(const std::string& path);
  void update_speed();
  void finish();
  bool under_sync_folder(const std::string& path) const;

  IndexEnvironment m_env;
  tsync* m_sync = nullptr;
  bool m_index_location = false;
  int m_level = 4;
  bool m_start_delay = false;
  std::vector<std::unique_ptr<record_folder_node>> m_roots;
  // Folders already in the tree (device, inode): a folder reached twice (a
  // bind mount, a drive inside another) is scanned once.
  std::set<std::pair<std::uint64_t, std::uint64_t>> m_seen_folders;
  std::vector<GenreEntry> m_genres;
  std::vector<record_keyword> m_keywords;
  Counters m_counters;
  std::uint64_t m_reported_bytes = 0, m_current_size = 0, m_current_hashed = 0;
  std::uint64_t m_last_report = 0;
  double m_speed = 0;
  std::string m_shown_path;
  std::vector<std::string> m_opened;
  // The media readers, one of each, reused from file to file.
  std::unique_ptr<MetadataReaders> m_readers;
  std::uint64_t m_random = 0x9E3779B97F4A7C15ull;
};

}  // namespace nelvo::share
