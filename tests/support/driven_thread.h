// A worker thread that rests on the driven clock (its sleep mode blocking),
// moved on one step at a time by the test.
#pragma once

#include <cstdint>
#include <thread>

#include "core/clock.h"
#include "core/dispatcher.h"

namespace nelvo::testing {

// One step: once the thread rests, the clock moves by `ms`; the step is over
// when the thread rests again or `ended()` says its work has ended. Called on
// the main thread, the step runs what the thread asks of the main thread
// meanwhile, as the program's main loop would: a thread waiting for that
// never rests. The wait for the next rest is bounded: a thread that neither
// rests nor ends is left after many yields, and the caller's checks then
// show where it stands.
template <class Ended>
void step_driven_thread(core::ManualClock& clock, std::uint64_t ms, Ended ended) {
  auto& main = core::dispatcher();
  const bool on_main = main.is_main_thread();
  auto pump = [&] {
    if (on_main) main.run_pending();
    std::this_thread::yield();
  };
  while (clock.sleepers() < 1 && !ended()) pump();
  const std::uint64_t slept = clock.slept_ms();
  clock.advance(ms);
  for (long spin = 0; spin < 100'000'000 && clock.slept_ms() == slept && !ended(); ++spin) pump();
}

}  // namespace nelvo::testing
