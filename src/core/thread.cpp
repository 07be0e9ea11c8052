/*
 * Runs a worker's Execute() on its own std::thread and joins it. run() traps what Execute()
 * throws, keeps the text under the mutex, then sets the finished flag and wakes the dispatcher.
 * WaitFor() on the main thread watches that flag while handed-over calls are served, and then
 * joins.
 */
#include "core/thread.h"

#include <exception>

#include "core/dispatcher.h"

namespace nelvo::core {

Thread::~Thread() {
  Terminate();
  WaitFor();
}

void Thread::Start() {
  if (m_started) return;
  m_started = true;
  m_thread = std::thread([this] { run(); });
}

void Thread::Terminate() { m_terminated.store(true, std::memory_order_release); }

void Thread::run() {
  try {
    Execute();
  } catch (const std::exception& e) {
    std::lock_guard lock(m_mutex);
    m_fatal = e.what();
  } catch (...) {
    std::lock_guard lock(m_mutex);
    m_fatal = "unknown exception";
  }
  m_finished.store(true, std::memory_order_release);
  dispatcher().wake();
}

int Thread::WaitFor() {
  if (!m_started) return ReturnValue;
  if (m_thread.joinable()) {
    auto& d = dispatcher();
    if (d.is_main_thread()) {
      while (!Finished()) d.wait_for_work(50);
      // Serves calls handed over just before the flag was seen, which the loop may have left.
      d.run_pending();
    }
    m_thread.join();
  }
  return ReturnValue;
}

std::string Thread::FatalException() const {
  std::lock_guard lock(m_mutex);
  return m_fatal;
}

bool Thread::Synchronize(const std::function<void()>& fn) { return dispatcher().send(fn); }

void Thread::Queue(std::function<void()> fn) { dispatcher().post(std::move(fn)); }

}  // namespace nelvo::core
