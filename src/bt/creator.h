// Turning ".torrent" files into transfers: the creator thread (which also
// shares a file it accepts), the overlay's add_torrent_file, the hashing of
// a shared file, and the scan that loads resume files.
//
// Threads: a TBitTorrentTransferCreator is made by add_torrent_file (on the
// catalogue builder's thread) and started with Start(); it builds its
// transfer alone and runs the status-row and hand-over steps on the main
// thread through Synchronize. Ended creators are freed by the next
// add_torrent_file or by wait_for_creators.
//
// Hand-over: the transfer goes on the hub's list of new transfers (made
// when missing, with the list of handed-over sockets); then the engine
// starter, when one is registered, is called on the main thread with it, so
// a transfer is handed over once. The engine registers the starter.
//
// Invariants:
//  1. A creator's transfer belongs to it alone until the hand-over; after
//     it, the creator never touches the transfer again.
//  2. A transfer whose files could not all be placed, or whose error_code
//     is set, is freed by its creator and never handed over.
//  3. A ".torrent" file whose download folder and resume file already
//     exist starts nothing: the torrent is known.
//  4. A ".torrent" file the reader cannot read, or whose metainfo is
//     refused (TTorrentParser::refusal), starts nothing, makes nothing on
//     disk (no copy in the sync folder either) and is offered to nobody;
//     the error text goes to the caller's `refused` callback.
//  5. Only a file the creator accepted is copied into the sync folder and
//     shared (the share DHT's publish queue, the hub's share list), once
//     per file name there, by its creator before the transfer is built.
//
// Locking: g_creators_lock (creator.cpp) guards the list of running
// creators; g_share_lock (creator.cpp) is held while a creator looks for
// and makes its copy in the sync folder; hand_over_lock() (bt/engine.h)
// guards the hub's lists. None is held while another is taken, nor across a
// synchronized call. The engine starter is set once at
// process start, before any creator runs, and only read afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/thread.h"
#include "core/types.h"

namespace nelvo::bt {

class tBittorrentTransfer;

class TBitTorrentTransferCreator : public core::Thread {
 public:
  // `refused` (optional) is called on the creator's thread with the error
  // text when the file is refused.
  explicit TBitTorrentTransferCreator(const WideString& torrent_path,
                                      std::function<void(const WideString&)> refused = {});
  ~TBitTorrentTransferCreator() override;

 protected:
  void Execute() override;

 private:
  WideString m_path;
  std::function<void(const WideString&)> m_refused;
  std::unique_ptr<tBittorrentTransfer> m_transfer;
};

struct HashedFile {
  ByteString hash;              // 20 bytes, or empty
  ByteString piece_table_hash;  // 20 bytes, or empty
  std::uint32_t piece_table_offset = 0;
};

// Reached as ttorrent::add_torrent_file, ... (bt/engine.h).
namespace transfer_creation {

// Starts a creator for the file, which shares a copy of it from the sync
// folder once it has accepted it. `refused` (optional) hears, on the
// creator's thread, why the file made no transfer when its metainfo is
// refused.
void add_torrent_file(const WideString& path, std::function<void(const WideString&)> refused = {});
HashedFile hash_torrent_file(const WideString& path, std::uint64_t expected_size);
// Loads every resume file (at most 500 entries) and hands the transfers it
// keeps to the engine. Returns how many it handed over. A file it refuses
// stays on disk, and why goes to the log.
int scan_resume_files();
// Where the scan's lines go (standard error, "bittorrent: ..." when unset);
// set at start-up or by a test, before any scan runs.
void set_log(std::function<void(const ByteString& line)> log);
// Puts a transfer on the hub's list of new transfers and calls the engine
// starter (main thread).
void hand_over(tBittorrentTransfer* transfer);

// Called on the main thread with each handed-over transfer; the engine sets it.
void set_engine_starter(std::function<void(tBittorrentTransfer*)> starter);

// Waits for every running creator and frees them (main thread).
void wait_for_creators();

}  // namespace transfer_creation
}  // namespace nelvo::bt
