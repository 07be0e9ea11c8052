// The one clock of the process.
//
// Every tick count, sleep, timeout and timer of the system goes through
// `clock()`, so a test can install a ManualClock and run waits of 900 s or
// 12 s instantly, in a fixed order, without wall time.
//
// Invariants:
//  1. ticks() never goes back; it counts milliseconds from an arbitrary start.
//  2. unix_ms() moves with ticks() on a ManualClock (both advance together).
//  3. Timers (src/core/timer.h) fire on the main thread only, in due order;
//     equal due times fire in arming order.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace nelvo::core {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since an arbitrary start (the system's tick count).
  virtual std::uint64_t ticks() = 0;
  // Wall time: milliseconds since 1970-01-01 00:00 UTC.
  virtual std::int64_t unix_ms() = 0;
  // Suspends the calling thread for `ms` milliseconds of this clock.
  virtual void sleep(std::uint32_t ms) = 0;
  // True for a clock that tests drive.
  virtual bool is_manual() const { return false; }
};

class RealClock final : public Clock {
 public:
  std::uint64_t ticks() override;
  std::int64_t unix_ms() override;
  void sleep(std::uint32_t ms) override;
};

// A clock that moves only when told to.
//
// Sleep modes:
//  - instant (the default): sleep(ms) moves the clock forward by ms and returns
//    at once, so a worker's waits cost nothing and time still adds up;
//  - blocking: sleep(ms) waits until another thread advances the clock past
//    the deadline (for tests that check what happens *before* a wait ends).
//
// advance() called on the main thread fires due timers one by one, with the
// clock standing at each timer's due time while its handler runs. Called on
// another thread it only moves time; the main thread fires what became due at
// its next advance() or run_due_timers().
class ManualClock final : public Clock {
 public:
  enum class SleepMode { instant, blocking };

  explicit ManualClock(std::uint64_t start_ticks = 10'000'000,
                       std::int64_t start_unix_ms = 1'767'225'600'000);  // 2026-01-01 UTC

  std::uint64_t ticks() override;
  std::int64_t unix_ms() override;
  void sleep(std::uint32_t ms) override;
  bool is_manual() const override { return true; }

  void set_sleep_mode(SleepMode mode);
  void advance(std::uint64_t ms);
  // Total milliseconds that sleep() calls asked for (instant mode included).
  std::uint64_t slept_ms();
  // Blocking mode: waits (real time, event-driven) until at least `n` threads
  // are inside sleep(), so a test advances only once a worker really waits.
  void wait_for_sleepers(int n);
  // The threads inside sleep() now.
  int sleepers();

 private:
  void move_to(std::uint64_t target);

  std::mutex m_mutex;
  std::condition_variable m_moved;
  std::uint64_t m_start_ticks;
  std::uint64_t m_ticks;
  std::int64_t m_start_unix_ms;
  std::uint64_t m_slept = 0;
  int m_sleepers = 0;
  SleepMode m_mode = SleepMode::instant;
};

// The process clock. Never null; a RealClock unless a test installed another.
Clock& clock();
// Installs `c` (not owned) as the process clock; nullptr restores the real one.
void set_clock(Clock* c);

// Installs a ManualClock for the lifetime of the object (tests).
class ScopedManualClock {
 public:
  ScopedManualClock();
  ~ScopedManualClock();
  ScopedManualClock(const ScopedManualClock&) = delete;
  ScopedManualClock& operator=(const ScopedManualClock&) = delete;
  ManualClock& operator*() { return m_clock; }
  ManualClock* operator->() { return &m_clock; }

 private:
  ManualClock m_clock;
  Clock* m_previous;
};

// Shorthands for the common calls.
inline std::uint64_t ticks() { return clock().ticks(); }
inline void sleep_ms(std::uint32_t ms) { clock().sleep(ms); }

}  // namespace nelvo::core
