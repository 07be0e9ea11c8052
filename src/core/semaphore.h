// A counting semaphore shared by workers that must not all run at once.
//
// Invariants:
//  1. The count never goes below zero: Acquire waits until it can take one.
//  2. Release adds exactly the counts given; nothing else raises the count.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace nelvo::core {

class Semaphore {
 public:
  explicit Semaphore(std::int32_t initial) : m_count(initial) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Takes one count, waiting while there is none.
  void Acquire() {
    std::unique_lock lock(m_mutex);
    m_cond.wait(lock, [this] { return m_count > 0; });
    --m_count;
  }
  // Takes one count when there is one; never waits.
  bool TryAcquire() {
    std::lock_guard lock(m_mutex);
    if (m_count <= 0) return false;
    --m_count;
    return true;
  }
  // Takes one count, waiting at most `timeout` of real time for one; the
  // caller loops to stay responsive to its own stop flag.
  bool TryAcquireFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    if (!m_cond.wait_for(lock, timeout, [this] { return m_count > 0; })) return false;
    --m_count;
    return true;
  }
  void Release(std::int32_t n = 1) {
    {
      std::lock_guard lock(m_mutex);
      m_count += n;
    }
    m_cond.notify_all();
  }
  std::int32_t Count() const {
    std::lock_guard lock(m_mutex);
    return m_count;
  }

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_cond;
  std::int32_t m_count;
};

}  // namespace nelvo::core
