// Sets a process-wide switch (a fast path's on/off, a test hook) for one
// scope and puts back what it held before, however the scope is left.
#pragma once

#include <utility>

namespace nelvo::testing {

template <class T>
class ScopedSwitch {
 public:
  ScopedSwitch(T& target, T value) : m_target(target), m_saved(std::exchange(target, std::move(value))) {}
  ~ScopedSwitch() { m_target = std::move(m_saved); }
  ScopedSwitch(const ScopedSwitch&) = delete;
  ScopedSwitch& operator=(const ScopedSwitch&) = delete;

 private:
  T& m_target;
  T m_saved;
};

}  // namespace nelvo::testing
