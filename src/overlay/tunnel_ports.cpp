#include "overlay/tunnel_ports.h"

#include "core/bytes.h"
#include "core/clock.h"

namespace nelvo::overlay {

bool TunnelPortTable::take_lock() {
  const std::uint64_t start = core::ticks();
  while (!m_lock.try_lock()) {
    if (core::ticks() - start >= kLockWaitMs) return false;
    core::sleep_ms(10);
  }
  return true;
}

int TunnelPortTable::add(std::uint16_t port_a, std::uint16_t port_b) {
  if (port_a == 0 || port_b == 0) return kZeroPort;
  if (!take_lock()) return kLockTimeout;
  std::lock_guard held(m_lock, std::adopt_lock);
  if (m_count >= kCapacity) return kFull;
  TunnelPortEntry& e = m_entries[m_count];
  e.fill(0);
  core::store_be<std::uint32_t>(e.data() + 24, kCallTunnelKind);
  core::store_be<std::uint32_t>(e.data() + 28, port_a);
  core::store_be<std::uint32_t>(e.data() + 32, port_b);
  ++m_count;
  return kDone;
}

int TunnelPortTable::remove(std::uint16_t port_a, std::uint16_t port_b) {
  if (!take_lock()) return kLockTimeout;
  std::lock_guard held(m_lock, std::adopt_lock);
  for (std::size_t i = 0; i < m_count; ++i) {
    const TunnelPortEntry& e = m_entries[i];
    if (core::load_be<std::uint32_t>(e.data() + 24) == kCallTunnelKind &&
        core::load_be<std::uint32_t>(e.data() + 28) == port_a && core::load_be<std::uint32_t>(e.data() + 32) == port_b)
      return remove_at_locked(static_cast<int>(i));
  }
  return kNoEntry;
}

int TunnelPortTable::remove_at(int index) {
  if (!take_lock()) return kLockTimeout;
  std::lock_guard held(m_lock, std::adopt_lock);
  return remove_at_locked(index);
}

int TunnelPortTable::remove_at_locked(int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= m_count) return kNoEntry;
  for (std::size_t i = static_cast<std::size_t>(index); i + 1 < m_count; ++i) m_entries[i] = m_entries[i + 1];
  --m_count;
  m_entries[m_count].fill(0);
  return kDone;
}

std::optional<TunnelPortEntry> TunnelPortTable::item(int index) {
  if (!take_lock()) return std::nullopt;
  std::lock_guard held(m_lock, std::adopt_lock);
  if (index < 0 || static_cast<std::size_t>(index) >= m_count) return std::nullopt;
  return m_entries[static_cast<std::size_t>(index)];
}

std::size_t TunnelPortTable::count() {
  if (!take_lock()) return 0;
  std::lock_guard held(m_lock, std::adopt_lock);
  return m_count;
}

TunnelPortTable& hub_tunnel_ports() {
  static TunnelPortTable table;
  return table;
}

int tunnel_open_ports(TunnelPortTable& table, std::uint16_t port_a, std::uint16_t port_b) {
  return table.add(port_a, port_b);
}

int tunnel_close_ports(TunnelPortTable& table, std::uint16_t port_a, std::uint16_t port_b) {
  return table.remove(port_a, port_b);
}

}  // namespace nelvo::overlay
