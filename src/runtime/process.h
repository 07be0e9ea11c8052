// tprocess: the start and the end of the program's shared services.
//
// startup() creates, in this fixed order and each only while its global
// reference is null, one instance of every service class:
//
//   | #  | global       | class       | then                                      |
//   |----|--------------|-------------|-------------------------------------------|
//   | 1  | g_console    | tconsole    |                                           |
//   | 2  | g_util       | tutil       | a 1 ms pause                              |
//   | 3  | g_os         | tos         |                                           |
//   | 4  | g_i18n       | ti18n       | ("en_US.msg", 281)                        |
//   | 5  | g_net        | tnet        | reset                                     |
//   | 6  | g_kzar       | tkzar       | reset_state, local address, build number  |
//   | 7  | g_fs         | tfs         | set_media_library_folder                  |
//   | 8  | g_fs_shell   | tfs_shell   |                                           |
//   | 9  | g_crypto     | tcrypto     |                                           |
//   | 10 | g_cache      | tcache      |                                           |
//   | 11 | g_mme        | tmme        |                                           |
//   | 12 | g_uid        | tuid        | wait until its thread reports ready       |
//   | 13 | g_url        | turl        |                                           |
//
// then makes the data root's "sync", "cache" and "transactions" folders and
// writes the embedded "resources_bin" to transactions + "resources.bin",
// replacing what is there, on every start.
//
// shutdown() signs the profile out when one is open, then, with every error
// caught and the rest of the sequence skipped: ends the profile thread (its
// machine would start the network again), stops the overlay, asks the hub
// thread to end, waits for it, frees the hub and the store, frees tfs and
// tfs_shell, then tos, ti18n, turl, tnet, tutil, tcache, tmme, tcrypto and
// tconsole, setting each reference to null.
//
// Invariants:
//  1. A second startup() creates nothing new; only the folder and
//     resource-file steps repeat.
//  2. After shutdown() every reference above is null (unless a step failed,
//     in which case the later ones stay as they were).
//  3. The services the threads use are freed only after both threads ended.
//  4. Both operations run on the main thread.
//
// The object also carries process-wide fields that the overlay, sharing and
// the profile store share; what they hold is theirs to fix.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>

#include "core/types.h"

namespace nelvo::core {
class Thread;
class TSafeList;
}  // namespace nelvo::core

namespace nelvo::runtime {

// Has no state and no operations: the first singleton made, the last freed.
class tconsole {};
extern tconsole* g_console;

}  // namespace nelvo::runtime

namespace nelvo::overlay {
class TNapCmdList;
}

namespace nelvo::runtime {

class tprocess {
 public:
  tprocess();
  ~tprocess();
  tprocess(const tprocess&) = delete;
  tprocess& operator=(const tprocess&) = delete;

  void startup();
  void shutdown();

  // Raised by the overlay's share-indexing thread; unassigned in this program.
  std::function<void(core::Thread*)> m_index_hooks[3];
  std::function<void(void*, const ByteString&)> m_index_stats_hook;
  // The stop watchdog of the overlay's network stop.
  core::Thread* m_stop_watchdog = nullptr;
  // Records keyed by a 16-bit word (peer links, DHT); owned.
  core::TSafeList* m_keyed_list = nullptr;
  // Set when the peer links have none and by the profile store's destructor.
  std::atomic<std::uint8_t> m_flag{0};
  // At most 255 bytes, read by the peer link.
  ByteString m_short_text;
  // The command list of the text protocol; not owned; null unless set.
  overlay::TNapCmdList* m_commands = nullptr;
  std::uint32_t m_counters[2] = {0, 0};

  // Told of every singleton made ("created") and freed ("freed") by its
  // class name, in order (tests follow the sequence through it).
  using LifecycleObserver = std::function<void(std::string_view event, std::string_view name)>;
  static void set_lifecycle_observer(LifecycleObserver observer);
};

extern tprocess* g_process;

}  // namespace nelvo::runtime
