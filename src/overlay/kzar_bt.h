// What the BitTorrent engine uses of the overlay hub: its lists of new
// transfers and of handed-over BitTorrent sockets, its share list, the
// address tests, shuffling, and the pending catalogue list.
//
// Stand-in until the overlay network lands: the fields live in one global
// block beside tkzar and the operations are free functions; the real hub
// takes them over as its own members (tkzar.shuffle_from,
// tkzar.queue_catalog_record, ...).
//
// Invariants:
//  1. The lists are made on first need by their users, on the main thread,
//     and only read or emptied there (the engine through synchronized calls).
//  2. is_blocked_address holds no ranges in the stand-in (the hub's built-in
//     table comes with it).
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "core/lists.h"
#include "core/types.h"
#include "overlay/nodes.h"
#include "overlay/shared_file.h"

namespace nelvo::overlay {

struct KzarBitTorrent {
  // Transfers made by creator threads, waiting for the engine.
  std::unique_ptr<core::TSafeList> new_transfers;
  // Connections the upload server handed over.
  std::unique_ptr<core::TSafeList> bt_sockets;
  // The node's external IPv4 address as the routers report it (memory order).
  std::uint32_t external_ip = 0;
  std::vector<record_shared_file> share_list;
  std::uint32_t shared_file_count = 0;
  std::unique_ptr<std::vector<record_shared_file>> pending_catalogue;
  // BitTorrent statistics the engine writes once per second.
  std::uint16_t bt_receiving = 0, bt_seeding = 0;
  std::uint32_t bt_download_speed = 0, bt_upload_speed = 0;
  std::uint64_t bt_downloaded = 0, bt_uploaded = 0;
  // Ends the BitTorrent engine (set by the engine; called by the network
  // stop on the main thread).
  std::function<void()> stop_engine;
};

// The hub's BitTorrent fields; guarded by kzar_bt_lock() where threads meet.
KzarBitTorrent& kzar_bt();
std::mutex& kzar_bt_lock();

// The address filters are the known-node list's (overlay/nodes.h).

std::mt19937& shuffle_random();

// Shuffles the items from `start` to the end.
void shuffle_from(core::TSafeList& list, int start);
template <class T>
void shuffle_from(std::vector<T>& list, int start) {
  if (start < 0 || static_cast<std::size_t>(start) >= list.size()) return;
  std::shuffle(list.begin() + start, list.end(), shuffle_random());
}

// Copies the record into the pending catalogue list (made on first use).
void queue_catalog_record(const record_shared_file& record);

}  // namespace nelvo::overlay
