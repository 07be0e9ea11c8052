/*
 * Readers load one atomic pointer without a lock, while an installer checks a set, copies it into
 * a mutex-guarded list and only then publishes the copy's address.
 */
#include "crypto/peer_constants.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace nelvo::crypto {

namespace {

std::atomic<const PeerConstants*> g_active{&kGeneratedPeerConstants};

// Every set ever installed, kept until exit so that no reader's reference
// dangles after a replacement.
std::mutex g_installed_mutex;
std::vector<std::unique_ptr<const PeerConstants>>& installed() {
  static std::vector<std::unique_ptr<const PeerConstants>> sets;
  return sets;
}

// 256 byte values without a repeat must cover all of 0..255, so finding no duplicate is proof
// enough.
bool is_permutation(const std::array<std::uint8_t, 256>& table) {
  std::array<bool, 256> seen{};
  for (std::uint8_t v : table) {
    if (seen[v]) return false;
    seen[v] = true;
  }
  return true;
}

}  // namespace

const PeerConstants& peer_constants() { return *g_active.load(std::memory_order_acquire); }

bool set_peer_constants(const PeerConstants& constants) {
  if (!is_permutation(constants.mask_table_1) || !is_permutation(constants.mask_table_2) ||
      !is_permutation(constants.mask_table_3) || !is_permutation(constants.offset_table)) {
    return false;
  }
  std::lock_guard lock(g_installed_mutex);
  installed().push_back(std::make_unique<const PeerConstants>(constants));
  // This release store pairs with the acquire load in peer_constants(): a reader that sees the new
  // pointer also sees the finished copy.
  g_active.store(installed().back().get(), std::memory_order_release);
  return true;
}

void reset_peer_constants() { g_active.store(&kGeneratedPeerConstants, std::memory_order_release); }

}  // namespace nelvo::crypto
