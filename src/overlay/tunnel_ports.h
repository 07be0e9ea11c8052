// The tunnel port table: the port pairs that logged-in leaves register for
// calls through their router (messages 197 and 198). Up to 256 entries of
// 68 bytes, guarded by a re-entrant lock that any thread may take; a caller
// waits at most 1000 ms on the core clock for it.
//
// Entry layout: bytes 0-23 belong to the call media code and stay zero
// here; 24-27 the kind (2 for a call-tunnel pair); 28-31 port A and 32-35
// port B, each the 16-bit port as a big-endian 32-bit value; 36-67 zero.
//
// Invariants:
//  1. The count never exceeds kCapacity and entries below it are packed.
//  2. Every lock taken is released on every path (scoped).
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>

namespace nelvo::overlay {

using TunnelPortEntry = std::array<std::uint8_t, 68>;

class TunnelPortTable {
 public:
  static constexpr std::size_t kCapacity = 256;
  static constexpr std::uint32_t kLockWaitMs = 1000;
  static constexpr int kDone = 0;
  static constexpr int kFull = -100;
  static constexpr int kNoEntry = -102;
  static constexpr int kLockTimeout = -103;
  static constexpr int kZeroPort = -104;
  static constexpr std::uint32_t kCallTunnelKind = 2;

  int add(std::uint16_t port_a, std::uint16_t port_b);
  int remove(std::uint16_t port_a, std::uint16_t port_b);
  int remove_at(int index);
  // The entry at `index`; none at or past the count (or without the lock).
  std::optional<TunnelPortEntry> item(int index);
  std::size_t count();

  // The lock itself, for a holder outside the table's calls (the call media
  // code; tests).
  std::recursive_timed_mutex& lock() { return m_lock; }

 private:
  // Takes the lock, polling it for up to kLockWaitMs of the core clock.
  bool take_lock();
  int remove_at_locked(int index);

  std::recursive_timed_mutex m_lock;
  std::array<TunnelPortEntry, kCapacity> m_entries{};
  std::size_t m_count = 0;
};

// The hub's table (one per process).
TunnelPortTable& hub_tunnel_ports();

// Message-level helpers over one table.
int tunnel_open_ports(TunnelPortTable& table, std::uint16_t port_a, std::uint16_t port_b);
int tunnel_close_ports(TunnelPortTable& table, std::uint16_t port_a, std::uint16_t port_b);

}  // namespace nelvo::overlay
