// Timed waits on the process clock for a thread that another thread may
// also wake: the rest of a worker between its steps.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace nelvo::core {

// Waits on `cv`, whose mutex `lock` holds, until `done()` or until `ms`
// milliseconds of the process clock (clock()) have passed; answers done().
// Whoever makes done() true changes what it reads with the mutex held and
// then notifies `cv`. On the real clock this is one wait of the condition.
// Another clock (a test's driven one, a tool's faster one) cannot wake `cv`
// when its time passes, so its ticks are looked at every real millisecond;
// the wait never moves a clock.
bool clock_wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::uint32_t ms,
                const std::function<bool()>& done);

}  // namespace nelvo::core
