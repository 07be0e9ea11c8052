// Traces of work that a long-running loop drops so that it can go on.
//
// A worker's loop that catches a failure inside one unit of work (a turn, a
// frame, a datagram, a session step) and carries on leaves a trace here: one
// line on standard error naming the place and the exception, and a counter
// per place that diagnostics and tests read.
//
// Invariants:
//  1. Noting a failure never allocates and never throws, so it is safe while
//     memory is exhausted: the line is written with a fixed buffer and the
//     counter is an atomic inside the site itself.
//  2. A site is a static object named once at its catch block; it joins the
//     process-wide list the first time it is reached and stays there until
//     the process ends. Sites that were never reached count 0.
//  3. An allocation failure is never treated as one dropped unit: note()
//     reports it as Failure::OutOfMemory and the caller ends its thread's
//     work cleanly (or hands the failure to the loop that owns the thread).
//     The process itself is never terminated for it.
//  4. A test can arm a site by name so that its next pass() throws, to reach a
//     handler that no input can reach. Unarmed, pass() is one relaxed atomic
//     load and changes nothing; an armed fault fires once, at one thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

namespace nelvo::core {

enum class Fault {
  Error,        // a std::runtime_error naming the armed fault
  OutOfMemory,  // std::bad_alloc
};

enum class Failure {
  Dropped,      // the unit of work is given up; the loop goes on
  OutOfMemory,  // std::bad_alloc: the thread's work must end
};

class FailureSite {
 public:
  explicit FailureSite(const char* name) noexcept;
  FailureSite(const FailureSite&) = delete;
  FailureSite& operator=(const FailureSite&) = delete;

  // Marks the start of the unit of work this site guards: throws here when a
  // test armed this site, and does nothing otherwise.
  void pass() {
    if (armed_faults().load(std::memory_order_relaxed) != 0) [[unlikely]]
      fire_if_armed();
  }

  // Called only from inside a catch handler: writes the trace line, counts
  // the failure and says which kind it was.
  Failure note() noexcept;

  // For a unit inside a loop that another handler owns: notes the failure
  // and passes an allocation failure on to that handler by rethrowing it.
  void drop() {
    if (note() == Failure::OutOfMemory) throw;
  }

  std::uint64_t count() const noexcept { return m_count.load(std::memory_order_relaxed); }
  const char* name() const noexcept { return m_name; }

 private:
  friend std::uint64_t failure_count(std::string_view name) noexcept;
  static std::atomic<int>& armed_faults() noexcept;
  void fire_if_armed();
  const char* m_name;
  std::atomic<std::uint64_t> m_count{0};
  FailureSite* m_next = nullptr;
};

// The failures counted so far at every site of that name.
std::uint64_t failure_count(std::string_view name) noexcept;

// Tests only: the next pass() of a site named `name` (at most 63 bytes)
// throws `fault`, once. Arming again replaces an armed fault that has not
// fired yet; disarm_failure() drops it.
void arm_failure(std::string_view name, Fault fault) noexcept;
void disarm_failure() noexcept;
// True while an armed fault has not fired yet.
bool failure_armed() noexcept;

}  // namespace nelvo::core
