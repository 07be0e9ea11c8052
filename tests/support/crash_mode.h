// The file layer's crash mode and faults for one test: on for the scope,
// then off, with every fault cleared, whatever the test's outcome. (In the
// platform namespace: a nelvo::testing here would shadow ::testing in the
// unity batches of the test binaries.)
//
//   for (const auto order : platform::kCrashOrders)
//   for (int n = 1;; ++n) {
//     platform::CrashScope crash(order);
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

// The orders a disk may keep names and data in: a writer's crash test runs
// under each of them.
inline constexpr CrashOrder kCrashOrders[] = {CrashOrder::NamesAtFolderSync, CrashOrder::NamesAtOnce};
inline const char* crash_order_name(CrashOrder order) {
  return order == CrashOrder::NamesAtOnce ? "names durable at once" : "names durable at their folder's sync";
}

class CrashScope {
 public:
  explicit CrashScope(CrashOrder order = CrashOrder::NamesAtFolderSync) {
    clear_file_faults();
    crash_mode_begin(order);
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
