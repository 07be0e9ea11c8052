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

bool is_blocked_address(std::uint32_t /*ip*/) { return false; }

bool is_private_address(std::uint32_t ip) {
  const unsigned a = ip & 0xFF, b = (ip >> 8) & 0xFF, c = (ip >> 16) & 0xFF, d = ip >> 24;
  if (a == 0 || a == 10 || a >= 224) return true;
  if (a == 127 && b == 0 && c == 0 && d == 1) return true;
  if (a == 172 && b >= 16 && b <= 31) return true;
  return a == 192 && b == 168;
}

std::mt19937& shuffle_random() {
  thread_local std::mt19937 engine{std::random_device{}()};
  return engine;
}

void shuffle_from(core::TSafeList& list, int start) {
  for (int i = list.count() - 1; i > start; --i) {
    std::uniform_int_distribution<int> pick(start, i);
    int j = pick(shuffle_random());
    void* a = list.Get(i);
    list.Put(i, list.Get(j));
    list.Put(j, a);
  }
}

void queue_catalog_record(const share::record_shared_file& record) {
  std::lock_guard lock(kzar_bt_lock());
  auto& state = kzar_bt();
  if (!state.pending_catalogue) state.pending_catalogue = std::make_unique<std::vector<share::record_shared_file>>();
  state.pending_catalogue->push_back(record);
}

}  // namespace nelvo::overlay
