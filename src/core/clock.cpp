/*
 * Supplies the process clock in two forms: one reads std::chrono, the other keeps a counter under
 * a mutex that moves only through sleep() or advance(). Callers reach the installed one through an
 * atomic pointer. On the manual clock, m_moved signals both moved time and a thread entering
 * sleep(), so each waiter rechecks its own condition on waking.
 */
#include "core/clock.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "core/clock_wait.h"
#include "core/dispatcher.h"

namespace nelvo::core {

std::uint64_t RealClock::ticks() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

std::int64_t RealClock::unix_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void RealClock::sleep(std::uint32_t ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

ManualClock::ManualClock(std::uint64_t start_ticks, std::int64_t start_unix_ms)
    : m_start_ticks(start_ticks), m_ticks(start_ticks), m_start_unix_ms(start_unix_ms) {}

std::uint64_t ManualClock::ticks() {
  std::lock_guard lock(m_mutex);
  return m_ticks;
}

std::int64_t ManualClock::unix_ms() {
  std::lock_guard lock(m_mutex);
  return m_start_unix_ms + static_cast<std::int64_t>(m_ticks - m_start_ticks);
}

void ManualClock::set_sleep_mode(SleepMode mode) {
  std::lock_guard lock(m_mutex);
  m_mode = mode;
}

std::uint64_t ManualClock::slept_ms() {
  std::lock_guard lock(m_mutex);
  return m_slept;
}

void ManualClock::sleep(std::uint32_t ms) {
  std::unique_lock lock(m_mutex);
  m_slept += ms;
  if (m_mode == SleepMode::instant) {
    m_ticks += ms;
    m_moved.notify_all();
    return;
  }
  const std::uint64_t deadline = m_ticks + ms;
  ++m_sleepers;
  // Wakes wait_for_sleepers(), which waits on the same variable; the wait below then releases
  // m_mutex so that another thread can move the clock.
  m_moved.notify_all();
  m_moved.wait(lock, [&] { return m_ticks >= deadline; });
  --m_sleepers;
}

void ManualClock::wait_for_sleepers(int n) {
  std::unique_lock lock(m_mutex);
  m_moved.wait(lock, [&] { return m_sleepers >= n; });
}

int ManualClock::sleepers() {
  std::lock_guard lock(m_mutex);
  return m_sleepers;
}

void ManualClock::move_to(std::uint64_t target) {
  std::lock_guard lock(m_mutex);
  // An earlier target is ignored, so ticks never go back, even if a sleep() has already passed it.
  if (target > m_ticks) m_ticks = target;
  m_moved.notify_all();
}

void ManualClock::advance(std::uint64_t ms) {
  const std::uint64_t target = ticks() + ms;
  auto& d = dispatcher();
  // m_mutex is not held here, so a handler may itself read the clock. From 1000, advance(100) with
  // timers due at 1030 and 1080 stops at both, then ends at 1100.
  if (d.is_main_thread()) {
    // Fire in due order, with the clock standing at each due time.
    for (;;) {
      auto due = d.next_due();
      if (!due || *due > target) break;
      move_to(*due);
      d.fire_one_due(*due);
    }
  }
  move_to(target);
}

namespace {
RealClock g_real_clock;
std::atomic<Clock*> g_clock{&g_real_clock};
}  // namespace

Clock& clock() { return *g_clock.load(std::memory_order_acquire); }

void set_clock(Clock* c) { g_clock.store(c ? c : &g_real_clock, std::memory_order_release); }

bool clock_wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::uint32_t ms,
                const std::function<bool()>& done) {
  Clock& c = clock();
  if (&c == &g_real_clock) return cv.wait_for(lock, std::chrono::milliseconds(ms), done);
  const std::uint64_t deadline = c.ticks() + ms;
  // Moving a manual clock does not notify `cv`, so this polls each real millisecond. `done` is
  // tested before the deadline and wins when both hold.
  while (!done()) {
    if (c.ticks() >= deadline) return false;
    cv.wait_for(lock, std::chrono::milliseconds(1));
  }
  return true;
}

ScopedManualClock::ScopedManualClock() : m_previous(&clock()) { set_clock(&m_clock); }

ScopedManualClock::~ScopedManualClock() {
  set_clock(m_previous == &g_real_clock ? nullptr : m_previous);
}

}  // namespace nelvo::core
