/*
 * Takes work and timers from any thread and runs their handlers on the main thread. post() fills a
 * queue that run_pending() empties, and schedule() fills an ordered map that fire_one_due()
 * empties; run() alternates the two and sleeps between rounds. One mutex guards the shared state,
 * and handlers and hooks are called after it is released, so they may call back in. Whatever a
 * handler throws goes to report().
 */
#include "core/dispatcher.h"

#include <chrono>
#include <cstdio>
#include <exception>

#include "core/clock.h"

namespace nelvo::core {

MainDispatcher& MainDispatcher::instance() {
  static MainDispatcher d;
  return d;
}

MainDispatcher::MainDispatcher() : m_main(std::this_thread::get_id()) {}

namespace {
// Made during static initialization, which runs on the process's main
// thread: a worker that happens to reach the dispatcher first must never
// become its main thread.
[[maybe_unused]] MainDispatcher& g_made_on_main_thread = MainDispatcher::instance();
}  // namespace

void MainDispatcher::set_main_thread() {
  std::lock_guard lock(m_mutex);
  m_main = std::this_thread::get_id();
}

bool MainDispatcher::is_main_thread() const {
  std::lock_guard lock(m_mutex);
  return m_main == std::this_thread::get_id();
}

void MainDispatcher::post(std::function<void()> fn) {
  // The hook is copied under the lock and called after it: a hook that came back into the
  // dispatcher would otherwise block on the mutex its own thread holds.
  std::function<void()> hook;
  {
    std::lock_guard lock(m_mutex);
    m_queue.push_back(std::move(fn));
    hook = m_wake_hook;
  }
  m_work.notify_all();
  if (hook) hook();
}

bool MainDispatcher::send(const std::function<void()>& fn) {
  // Queueing here would deadlock, because the main thread would wait for a queue that only it
  // empties.
  if (is_main_thread()) {
    try {
      fn();
      return true;
    } catch (...) {
      report(std::current_exception());
      return false;
    }
  }
  // These locals are captured by reference by the posted work; they stay alive because send()
  // returns only after that work has set `done`.
  std::mutex done_mutex;
  std::condition_variable done_cv;
  bool done = false;
  bool ok = true;
  post([&] {
    try {
      fn();
    } catch (...) {
      ok = false;
      report(std::current_exception());
    }
    // Notifying with the mutex held keeps the waiting thread from returning, and destroying
    // done_cv, before notify_all() has finished.
    std::lock_guard lock(done_mutex);
    done = true;
    done_cv.notify_all();
  });
  std::unique_lock lock(done_mutex);
  done_cv.wait(lock, [&] { return done; });
  return ok;
}

std::size_t MainDispatcher::run_pending() {
  assert_main_thread();
  // Swapping the queue out lets handlers post without blocking. What they post waits for the next
  // call and is not in the returned count.
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(m_mutex);
    batch.swap(m_queue);
  }
  for (auto& fn : batch) {
    try {
      fn();
    } catch (...) {
      report(std::current_exception());
    }
  }
  return batch.size();
}

void MainDispatcher::wait_for_work(std::uint32_t timeout_ms) {
  {
    std::unique_lock lock(m_mutex);
    m_work.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                    [&] { return !m_queue.empty() || m_woken; });
    // The flag is used up here, so a wake() made before the wait began still ends it, but ends
    // only one.
    m_woken = false;
  }
  run_pending();
}

void MainDispatcher::wake() {
  {
    std::lock_guard lock(m_mutex);
    m_woken = true;
  }
  m_work.notify_all();
}

void MainDispatcher::run() {
  {
    std::lock_guard lock(m_mutex);
    m_quit = false;
  }
  for (;;) {
    run_pending();
    run_due_timers();
    std::unique_lock lock(m_mutex);
    // The lock is held from these checks until the wait releases it, so a post() or quit() in
    // between cannot go unnoticed.
    if (m_quit) break;
    if (!m_queue.empty()) continue;
    // Without a timer the loop sleeps up to 1000 ms. Otherwise it sleeps until the earliest one:
    // due 5000 at tick 4700 gives 300, an overdue one gives 0 and another round at once.
    std::uint64_t wait = 1000;
    if (!m_timers.empty()) {
      const std::uint64_t due = m_timers.begin()->first.first;
      const std::uint64_t now = clock().ticks();
      wait = due > now ? due - now : 0;
    }
    if (wait == 0) continue;
    if (clock().is_manual()) {
      // A driven clock moves only when a test says so; don't spin on it.
      m_work.wait(lock, [&] { return !m_queue.empty() || m_quit || m_woken; });
    } else {
      m_work.wait_for(lock, std::chrono::milliseconds(wait),
                      [&] { return !m_queue.empty() || m_quit || m_woken; });
    }
    m_woken = false;
  }
}

void MainDispatcher::quit() {
  {
    std::lock_guard lock(m_mutex);
    m_quit = true;
  }
  m_work.notify_all();
}

TimerId MainDispatcher::schedule(std::uint64_t due_ticks, std::function<void()> fn) {
  std::function<void()> hook;
  TimerId id;
  {
    std::lock_guard lock(m_mutex);
    id = m_next_id++;
    // The sequence number keeps equal due times apart and in order: (500, 7) fires before (500,
    // 8).
    auto key = std::make_pair(due_ticks, m_sequence++);
    m_timers.emplace(key, std::make_pair(id, std::move(fn)));
    m_timer_keys.emplace(id, key);
    hook = m_schedule_hook;
  }
  m_work.notify_all();
  if (hook) hook();
  return id;
}

// An id that has fired or was cancelled before is no longer in m_timer_keys, so cancelling it
// again does nothing.
void MainDispatcher::cancel(TimerId id) {
  std::lock_guard lock(m_mutex);
  auto it = m_timer_keys.find(id);
  if (it == m_timer_keys.end()) return;
  m_timers.erase(it->second);
  m_timer_keys.erase(it);
}

std::optional<std::uint64_t> MainDispatcher::next_due() {
  std::lock_guard lock(m_mutex);
  if (m_timers.empty()) return std::nullopt;
  return m_timers.begin()->first.first;
}

bool MainDispatcher::fire_one_due(std::uint64_t now) {
  assert_main_thread();
  std::function<void()> fn;
  std::function<void()> hook;
  {
    std::lock_guard lock(m_mutex);
    if (m_timers.empty() || m_timers.begin()->first.first > now) return false;
    auto it = m_timers.begin();
    // The timer leaves both maps before its handler runs, so the handler may arm a new one, and
    // cancelling its own id does nothing.
    fn = std::move(it->second.second);
    m_timer_keys.erase(it->second.first);
    m_timers.erase(it);
    hook = m_schedule_hook;
  }
  try {
    fn();
  } catch (...) {
    report(std::current_exception());
  }
  if (hook) hook();
  return true;
}

std::size_t MainDispatcher::run_due_timers() {
  std::size_t fired = 0;
  // The clock is read once, so a handler that arms a timer for a later tick cannot keep this loop
  // going.
  const std::uint64_t now = clock().ticks();
  while (fire_one_due(now)) ++fired;
  return fired;
}

void MainDispatcher::set_hooks(std::function<void()> wake_hook,
                               std::function<void()> schedule_hook) {
  std::lock_guard lock(m_mutex);
  m_wake_hook = std::move(wake_hook);
  m_schedule_hook = std::move(schedule_hook);
}

void MainDispatcher::set_exception_handler(std::function<void(std::exception_ptr)> handler) {
  std::lock_guard lock(m_mutex);
  m_exception_handler = std::move(handler);
}

void MainDispatcher::report(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const EAbort&) {
    return;  // silent by design
  } catch (...) {
  }
  std::function<void(std::exception_ptr)> handler;
  {
    std::lock_guard lock(m_mutex);
    handler = m_exception_handler;
  }
  if (handler) {
    handler(e);
    return;
  }
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "nelvo: unhandled exception on the main thread: %s\n", ex.what());
  } catch (...) {
    std::fprintf(stderr, "nelvo: unhandled exception on the main thread\n");
  }
}

// Hooks, the exception handler and the id counter are kept, so an id from before the reset never
// matches a later timer.
void MainDispatcher::reset() {
  std::lock_guard lock(m_mutex);
  m_queue.clear();
  m_timers.clear();
  m_timer_keys.clear();
  m_woken = false;
  m_quit = false;
}

}  // namespace nelvo::core
