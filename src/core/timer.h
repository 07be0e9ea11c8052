// A main-thread timer on the core clock (the platform's timer component).
//
// Enabling, or changing the interval while enabled, arms it from now; each
// firing re-arms it one interval after it fired (a late loop never fires
// a burst to catch up). The handler runs on the
// main thread. With a ManualClock the clock's advance() fires it; in the
// program the event loop does.
#pragma once

#include <cstdint>
#include <functional>

#include "core/dispatcher.h"

namespace nelvo::core {

class Timer {
 public:
  Timer() = default;
  explicit Timer(std::uint32_t interval_ms, std::function<void()> on_timer = {});
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  std::uint32_t interval() const { return m_interval; }
  void set_interval(std::uint32_t ms);
  bool enabled() const { return m_enabled; }
  void set_enabled(bool on);
  void set_on_timer(std::function<void()> fn) { m_on_timer = std::move(fn); }

 private:
  void arm(std::uint64_t due);
  void disarm();
  void fire();

  std::uint32_t m_interval = 1000;
  bool m_enabled = false;
  TimerId m_id = 0;
  std::function<void()> m_on_timer;
};

}  // namespace nelvo::core
