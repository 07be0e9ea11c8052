// A worker thread that rests on the driven clock (its sleep mode blocking),
// moved on one step at a time by the test.
#pragma once

#include <cstdint>
#include <thread>

#include "core/clock.h"

namespace nelvo::testing {

// One step: once the thread rests, the clock moves by `ms`; the step is over
// when the thread rests again or `ended()` says its work has ended. The wait
// for the next rest is bounded: a thread that neither rests nor ends is left
// after many yields, and the caller's checks then show where it stands.
template <class Ended>
void step_driven_thread(core::ManualClock& clock, std::uint64_t ms, Ended ended) {
  clock.wait_for_sleepers(1);
  const std::uint64_t slept = clock.slept_ms();
  clock.advance(ms);
  for (long spin = 0; spin < 100'000'000 && clock.slept_ms() == slept && !ended(); ++spin) std::this_thread::yield();
}

}  // namespace nelvo::testing
