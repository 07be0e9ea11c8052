// A clock for the node programs of the multi-process tests: it runs k times
// faster than the real one (sandbox only), so minute-long protocol timers
// pass in seconds.
#pragma once

#include <algorithm>
#include <cstdint>

#include "core/clock.h"

namespace nelvo::tools {

class ScaledClock final : public core::Clock {
 public:
  explicit ScaledClock(double k) : m_k(k), m_start(m_real.ticks()), m_unix(m_real.unix_ms()) {}
  std::uint64_t ticks() override { return m_start + static_cast<std::uint64_t>((m_real.ticks() - m_start) * m_k); }
  std::int64_t unix_ms() override {
    return m_unix + static_cast<std::int64_t>(static_cast<double>(m_real.ticks() - m_start) * m_k);
  }
  // A thread's short pause stays a pause: spinning threads would starve the
  // other nodes of the test.
  void sleep(std::uint32_t ms) override {
    m_real.sleep(ms == 0 ? 0 : std::max<std::uint32_t>(1, static_cast<std::uint32_t>(ms / m_k)));
  }

 private:
  core::RealClock m_real;
  double m_k;
  std::uint64_t m_start;
  std::int64_t m_unix;
};

}  // namespace nelvo::tools
