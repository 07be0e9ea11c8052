// The thread base of the system's long-running workers.
//
// A worker derives from Thread and overrides Execute(): a loop that does one
// step, sleeps briefly on the core clock and checks Terminated(). It touches
// the UI only through Synchronize (wait for the main thread to run a call) or
// Queue (hand the call over and go on).
//
// Invariants:
//  1. No exception leaves Execute(): one that escapes is caught at the thread
//     boundary and kept as FatalException().
//  2. WaitFor() on the main thread keeps running the calls the worker hands
//     over, so a worker blocked in Synchronize never deadlocks its waiter.
//  3. The destructor terminates and waits; a derived class whose Execute()
//     reads its own members must call Terminate() and WaitFor() in its own
//     destructor first.
//  4. The constructor never starts the thread: Execute() would then run on
//     an object whose derived part is not built yet. The owner calls Start()
//     once the object is whole.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace nelvo::core {

class Thread {
 public:
  Thread() = default;
  virtual ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Starts the thread; a second call does nothing.
  void Start();
  // Sets the terminate flag; Execute() ends at its next check.
  void Terminate();
  bool Terminated() const { return m_terminated.load(std::memory_order_acquire); }
  // Waits for Execute() to end and returns ReturnValue. A thread never
  // started returns at once.
  int WaitFor();
  bool Finished() const { return m_finished.load(std::memory_order_acquire); }
  bool Started() const { return m_started; }
  // Text of the exception that ended Execute(), empty when none did.
  std::string FatalException() const;

  // Runs `fn` on the main thread and waits; false when it raised.
  static bool Synchronize(const std::function<void()>& fn);
  // Hands `fn` to the main thread and returns at once.
  static void Queue(std::function<void()> fn);

 protected:
  virtual void Execute() = 0;
  int ReturnValue = 0;

 private:
  void run();

  std::thread m_thread;
  bool m_started = false;
  std::atomic<bool> m_terminated{false};
  std::atomic<bool> m_finished{false};
  mutable std::mutex m_mutex;
  std::string m_fatal;
};

}  // namespace nelvo::core
