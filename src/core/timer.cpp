#include "core/timer.h"

#include "core/clock.h"

namespace nelvo::core {

Timer::Timer(std::uint32_t interval_ms, std::function<void()> on_timer)
    : m_interval(interval_ms), m_on_timer(std::move(on_timer)) {}

Timer::~Timer() { disarm(); }

void Timer::set_interval(std::uint32_t ms) {
  m_interval = ms;
  if (m_enabled) {
    disarm();
    arm(clock().ticks() + m_interval);
  }
}

void Timer::set_enabled(bool on) {
  if (on == m_enabled) return;
  m_enabled = on;
  if (on) {
    arm(clock().ticks() + m_interval);
  } else {
    disarm();
  }
}

void Timer::arm(std::uint64_t due) {
  // An interval of 0 never fires, as with the platform's timer component.
  if (m_interval == 0) return;
  m_id = dispatcher().schedule(due, [this] { fire(); });
}

void Timer::disarm() {
  if (m_id != 0) {
    dispatcher().cancel(m_id);
    m_id = 0;
  }
}

void Timer::fire() {
  m_id = 0;
  if (!m_enabled) return;
  // Re-arm before the handler runs, so a handler that disables or re-times
  // the timer wins over the periodic re-arm.
  arm(clock().ticks() + m_interval);
  if (m_on_timer) m_on_timer();
}

}  // namespace nelvo::core
