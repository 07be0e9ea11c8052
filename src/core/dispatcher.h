// The main thread's work queue and timer heap.
//
// Worker threads hand work to the main thread through post() (the thread
// base's Queue) and send() (its Synchronize). In the program the Qt event
// loop drains the queue through the wake-up hook; in headless runs and tests
// the owner pumps it with run_pending() or run().
//
// Timers live here too, keyed by due ticks of the core clock. With a
// ManualClock the clock's advance() fires them; with the real clock run()
// (or the Qt layer, through the schedule hook) does.
//
// Invariants:
//  1. Posted work runs on the main thread only, in posting order.
//  2. A handler's exception stops at this boundary: it goes to the exception
//     handler and never unwinds into the caller's thread.
//  3. Timers fire in due order, equal due times in arming order.
#pragma once

#include "platform/error.h"

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <condition_variable>
#include <optional>
#include <thread>
#include <utility>

namespace nelvo::core {

using TimerId = std::uint64_t;

// The silent abort: ends an operation without a message. The dispatcher's
// report() drops it, so posted work, Synchronize calls and timers that end
// this way show nothing.
class EAbort : public std::exception {
 public:
  const char* what() const noexcept override { return "Operation aborted"; }
};

class MainDispatcher {
 public:
  static MainDispatcher& instance();

  // The thread that calls this becomes the main thread. Without a call, the
  // main thread is the one that ran static initialization.
  void set_main_thread();
  bool is_main_thread() const;

  // Queue: runs `fn` on the main thread later; returns at once.
  void post(std::function<void()> fn);
  // Synchronize: runs `fn` on the main thread and waits for it; on the main
  // thread it runs at once. Returns false when `fn` raised.
  bool send(const std::function<void()>& fn);

  // Runs everything posted so far; returns how many items ran.
  std::size_t run_pending();
  // Waits (real time) until work is posted or wake() is called, at most
  // `timeout_ms`; then runs what is pending.
  void wait_for_work(std::uint32_t timeout_ms);
  // Wakes a wait_for_work() (a thread ending, say).
  void wake();

  // Headless message loop with the real clock: runs posted work and due
  // timers until quit().
  void run();
  void quit();

  // Timers (used by core::Timer).
  TimerId schedule(std::uint64_t due_ticks, std::function<void()> fn);
  void cancel(TimerId id);
  std::optional<std::uint64_t> next_due();
  // Fires the earliest timer if it is due at `now`; returns whether one fired.
  bool fire_one_due(std::uint64_t now);
  // Fires every timer due at the current clock ticks.
  std::size_t run_due_timers();

  // Hooks for a foreign event loop (the Qt layer): `wake_hook` is called
  // (from any thread) when work is posted; `schedule_hook` on the main thread
  // when the earliest due time may have changed.
  void set_hooks(std::function<void()> wake_hook, std::function<void()> schedule_hook);

  // Where exceptions raised by posted work and timers go. Default: stderr.
  void set_exception_handler(std::function<void(std::exception_ptr)> handler);
  void report(std::exception_ptr e);

  // Tests: drops all posted work and timers.
  void reset();

 private:
  MainDispatcher();

  mutable std::mutex m_mutex;
  std::condition_variable m_work;
  std::deque<std::function<void()>> m_queue;
  bool m_woken = false;
  bool m_quit = false;
  std::thread::id m_main;
  // (due, sequence) -> (id, handler)
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::pair<TimerId, std::function<void()>>> m_timers;
  std::map<TimerId, std::pair<std::uint64_t, std::uint64_t>> m_timer_keys;
  std::uint64_t m_sequence = 0;
  TimerId m_next_id = 1;
  std::function<void()> m_wake_hook;
  std::function<void()> m_schedule_hook;
  std::function<void(std::exception_ptr)> m_exception_handler;
};

inline MainDispatcher& dispatcher() { return MainDispatcher::instance(); }

// States that the caller runs on the main thread: checked in the sanitizer
// build (NELVO_ASSERT), nothing in release.
inline void assert_main_thread() { NELVO_ASSERT(MainDispatcher::instance().is_main_thread()); }

}  // namespace nelvo::core
