// tcatalog: the catalogue builder. One thread per completed download makes
// the finished file one of the node's shared files at once: it reads the
// file's media values, hashes the whole file, builds the shared-file record
// from the download's own texts, checks the hash against the one the
// download expected, hands a finished ".torrent" to the BitTorrent engine,
// publishes the record to the overlay DHT and, on the main thread, adds it
// to the hub's share list, queues it for the routers and appends it to the
// share files.
//
// Entry: the download thread's completion step fills a CatalogueJob and
// calls tcatalog::start; the thread waits 500 ms (the completion step
// finishes first), runs once and is reaped by a later start or by
// wait_all. The hub does not wait for it at a network stop.
//
// Invariants:
//  1. A record whose hash differs from the expected one is kept withheld and
//     not shared: the share files remember it, the routers never see it and
//     the hub's shared-file count does not change.
//  2. The hub's share list, its count, its pending catalogue list and the
//     share files are touched only in publish_record, on the main thread.
//  3. The finished file is opened read-only; nothing is published without a
//     20-byte hash of all of its bytes.
//  4. The download's texts are cut to the indexing's limits (64 bytes, the
//     comments 255, the URL 100) before they are stored.
//
// Locking: one process-wide lock guards the list of started builders and
// the torrent hand-over; it is held for the list's change or the handler's
// copy only, never while a builder runs or is waited for. A builder's own
// members belong to its thread; the main thread touches them only in
// publish_record, inside a synchronized call, and tests read media() and
// record() once the thread has ended.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/thread.h"
#include "core/types.h"
#include "overlay/shared_file.h"
#include "share/index.h"
#include "share/metadata.h"

namespace nelvo::share {

// What the download thread hands over for one finished file.
struct CatalogueJob : overlay::MediaDescription {  // extra_text: the download's type-1 text
  ByteString path;  // UTF-8
  std::uint64_t size = 0;
  overlay::MediaType media_type = overlay::MediaType::other;  // the download's category
  ByteString piece_table_hash;  // 20 bytes, or empty
  std::uint32_t piece_table_offset = 0;
  ByteString expected_hash;  // 20 bytes when known
  std::uint16_t expected_key = 0;  // 0 when not known
};

// Hears, on the engine's creator thread, why a torrent file made no transfer.
using TorrentRefused = std::function<void(const WideString& why)>;
// ttorrent.add_torrent_file: the wide path and whom to tell of a refusal.
using TorrentHandler = std::function<void(const WideString& path, TorrentRefused refused)>;

// Whom the builder tells. Unset members take the program's own: the global
// share index, the hub's share state, the overlay DHT's publish_file and the
// process-wide torrent hand-over (set_torrent_handler).
struct CatalogueEnvironment {
  tsync* sync = nullptr;
  overlay::HubShares* hub = nullptr;
  std::atomic<std::uint32_t>* hub_count = nullptr;
  // tdht.publish_file.
  std::function<void(const overlay::record_shared_file&)> publish_file;
  // ttorrent.add_torrent_file; a refusal is reported as the catalogue's own
  // failure ("share catalogue: torrent file refused").
  TorrentHandler add_torrent_file;
};

class tcatalog : public core::Thread {
 public:
  explicit tcatalog(CatalogueJob job, CatalogueEnvironment env = {});
  ~tcatalog() override;

  // The download's completion step: makes the thread and starts it.
  static void start(CatalogueJob job, CatalogueEnvironment env = {});
  // Waits for every builder started so far (shutdown, tests).
  static void wait_all();
  // The BitTorrent engine's hand-over of finished ".torrent" files; the
  // program sets it once at start (the engine's library sits above this one).
  static void set_torrent_handler(TorrentHandler handler);

  // The steps, public for tests that drive one alone.
  void catalog_file();
  void read_metadata(const ByteString& extension);
  // SHA-1 of the whole file, read-only; empty when it cannot be opened or
  // its size is not `size`.
  static ByteString hash_file(const std::string& path, std::uint64_t size);
  void publish_record();
  void clear_texts();

  const MediaMetadata& media() const { return m_media; }
  const overlay::record_shared_file* record() const { return m_record.get(); }

 protected:
  void Execute() override;

 private:
  void resolve_environment();

  CatalogueJob m_job;
  CatalogueEnvironment m_env;
  MediaMetadata m_media;
  std::unique_ptr<overlay::record_shared_file> m_record;
};

}  // namespace nelvo::share
