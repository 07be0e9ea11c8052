// The file layer's crash mode and faults for one test: on for the scope,
// then off, with every fault cleared, whatever the test's outcome. (In the
// platform namespace: a nelvo::testing here would shadow ::testing in the
// unity batches of the test binaries.)
//
//   for (int n = 1;; ++n) {
//     platform::CrashScope crash;
//     platform::crash_at_sync(n);
//     const bool done = run_the_writer();    // sees EIO from the cut on
//     close_everything();
//     const bool reached = platform::power_is_cut();
//     platform::power_cut();
//     check_old_or_new();
//     if (!reached) break;                   // n passed the last sync
//   }
#pragma once

#include "platform/locked_file.h"

namespace nelvo::platform {

class CrashScope {
 public:
  CrashScope() {
    clear_file_faults();
    crash_mode_begin();
  }
  ~CrashScope() {
    crash_mode_end();
    clear_file_faults();
  }
  CrashScope(const CrashScope&) = delete;
  CrashScope& operator=(const CrashScope&) = delete;
};

// Faults only (no crash mode): cleared when the scope ends.
class FaultScope {
 public:
  FaultScope() { clear_file_faults(); }
  ~FaultScope() { clear_file_faults(); }
  FaultScope(const FaultScope&) = delete;
  FaultScope& operator=(const FaultScope&) = delete;
};

}  // namespace nelvo::platform
