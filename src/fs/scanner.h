// tfs_dir: a worker that fills a folder view in the background, in icon
// mode (an icon stream per item of a folder) or listing mode (it drives an
// adapter's listing and follows its search flags). Scanners wait in their
// owner's queue: only the head works, and a newly queued scanner ends the
// older ones at their next pass, so only the latest request for a view runs.
// In icon mode a picture's thumbnail is decoded on the scanner's thread
// after its item has been announced.
//
// Invariants:
//  1. The queue, the owner's notifications and the adapter's flags are
//     touched only in synchronized steps on the main thread.
//  2. A scanner is created, queued and destroyed on the main thread; its
//     destructor ends the thread first.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/thread.h"
#include "core/types.h"
#include "fs/registry.h"

namespace nelvo::fs {

class tfs;
class tfs_dir;

// An owner's queue of scanners and the notifications they raise.
struct ScannerQueue {
  std::vector<tfs_dir*> scanners;  // main thread only; the head works
  std::function<void(tfs_dir&)> on_started;
  std::function<void(tfs_dir&)> on_finished;
  std::function<void(tfs_dir&)> on_queue_changed;
  // Icon mode: one item, its icon stream and its image index, which is
  // also its tag: the thumbnail notifications that follow for a picture
  // name the item by it.
  std::function<void(const WideString& path, const ByteString& icon_stream, std::int32_t image_index)> on_created;
};

class tfs_dir : public core::Thread {
 public:
  // Listing mode: lists `adapter`'s listing folder. `files` (may be null)
  // is the tfs whose pending error report holds a new listing back.
  tfs_dir(std::shared_ptr<ScannerQueue> queue, tfs* files, AdapterPtr adapter);
  // Icon mode: the items of `folder`; with `files` set, only the items that
  // pass the filter with `filter_flags`.
  tfs_dir(std::shared_ptr<ScannerQueue> queue, tfs* files, const WideString& folder, std::uint16_t filter_flags);
  ~tfs_dir() override;

  bool active = false;
  bool searching = false;
  bool search_done = false;

 protected:
  void Execute() override;

 private:
  void take_turn();
  void leave_queue();
  void list_pass();
  void icon_pass();

  std::shared_ptr<ScannerQueue> m_queue;  // shared: it may outlive its owner
  tfs* m_files;
  AdapterPtr m_adapter;
  bool m_icon_mode = false;
  WideString m_folder;
  std::uint16_t m_filter_flags = 19;
  std::vector<WideString> m_items;
  std::size_t m_next_item = 0;
  bool m_items_read = false;
  ByteString m_image_stream;
};

}  // namespace nelvo::fs
