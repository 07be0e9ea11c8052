/*
 * Holds the process-wide BitTorrent state and its separate lock, both built on first call; callers
 * take the lock themselves.
 */
#include "overlay/kzar_bt.h"

namespace nelvo::overlay {

KzarBitTorrent& kzar_bt() {
  static KzarBitTorrent state;
  return state;
}

std::mutex& kzar_bt_lock() {
  static std::mutex lock;
  return lock;
}

std::mt19937& shuffle_random() {
  // One engine per thread, so shuffles need no lock around it.
  thread_local std::mt19937 engine{std::random_device{}()};
  return engine;
}

void shuffle_from(core::TSafeList& list, int start) {
  // With 5 items and start 2, i takes 4 then 3; items 0 and 1 stay put.
  for (int i = list.count() - 1; i > start; --i) {
    std::uniform_int_distribution<int> pick(start, i);
    int j = pick(shuffle_random());
    void* a = list.Get(i);
    list.Put(i, list.Get(j));
    list.Put(j, a);
  }
}

void queue_catalog_record(const record_shared_file& record) {
  std::lock_guard lock(kzar_bt_lock());
  auto& state = kzar_bt();
  // Created under the lock, so two first callers cannot replace each other's list.
  if (!state.pending_catalogue) state.pending_catalogue = std::make_unique<std::vector<record_shared_file>>();
  state.pending_catalogue->push_back(record);
}

}  // namespace nelvo::overlay
