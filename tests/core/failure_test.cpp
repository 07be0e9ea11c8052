/*
 * Checks how a FailureSite turns a caught exception into one line on stderr, a count and a
 * verdict. note() and drop() take no argument and work on the exception being handled, so they are
 * called inside a catch block. Counts belong to a site and are summed by name in failure_count(),
 * while arm_failure() plants a fault for pass() to throw. Each test uses site names of its own,
 * which keeps their counts apart.
 */
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include "core/failure.h"

namespace nelvo::core {
namespace {

// One row of the table: raise throws, and note() must then return kind and print exactly line.
struct ThrownCase {
  const char* label;
  std::function<void()> raise;
  Failure kind;
  const char* line;
};

TEST(FailureSite, EachCaughtFailureLeavesOneLineAndOneCount) {
  static FailureSite site("core test: unit");
  const ThrownCase cases[] = {
      {"std exception", [] { throw std::runtime_error("disk on fire"); }, Failure::Dropped,
       "nelvo: core test: unit: disk on fire; dropped, going on\n"},
      {"not a std exception", [] { throw 42; }, Failure::Dropped,
       "nelvo: core test: unit: unknown exception; dropped, going on\n"},
      {"allocation failure", [] { throw std::bad_alloc(); }, Failure::OutOfMemory,
       "nelvo: core test: unit: out of memory; the thread's work ends\n"},
  };
  // The site is static and keeps its count between runs of the test, so the checks follow the
  // increase from here.
  std::uint64_t expected = site.count();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::internal::CaptureStderr();
    Failure kind = Failure::Dropped;
    try {
      c.raise();
    } catch (...) {
      kind = site.note();
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    EXPECT_EQ(kind, c.kind);
    // EXPECT_EQ evaluates its arguments once, so expected grows by one per case and the next check
    // sees the same number.
    EXPECT_EQ(site.count(), ++expected);
    EXPECT_EQ(failure_count("core test: unit"), expected);
  }
}

TEST(FailureSite, DropPassesOnlyAnAllocationFailureToTheOwningLoop) {
  static FailureSite site("core test: inner unit");
  auto inner = [](const std::function<void()>& raise) {
    try {
      raise();
    } catch (...) {
      // For bad_alloc this call throws again from within the handler, so the exception leaves
      // inner; the runtime_error ends here.
      site.drop();
    }
  };
  testing::internal::CaptureStderr();
  EXPECT_NO_THROW(inner([] { throw std::runtime_error("bad frame"); }));
  EXPECT_THROW(inner([] { throw std::bad_alloc(); }), std::bad_alloc);
  testing::internal::GetCapturedStderr();
  // Both failures count, including the one that was passed on.
  EXPECT_EQ(site.count(), 2u);
}

TEST(FailureSite, CountsAddUpAcrossSitesOfOneNameAndUnknownNamesCountZero) {
  static FailureSite first("core test: shared name");
  static FailureSite second("core test: shared name");
  testing::internal::CaptureStderr();
  // One note at first and two at second give 3 under the shared name.
  for (FailureSite* s : {&first, &second, &second}) {
    try {
      throw std::logic_error("x");
    } catch (...) {
      s->note();
    }
  }
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(failure_count("core test: shared name"), 3u);
  EXPECT_EQ(failure_count("core test: never reached"), 0u);
}

// An armed fault fires once, at the next pass of the site of that name only,
// as the kind asked for; unarmed, pass() does nothing.
TEST(FailureSite, AnArmedFaultFiresOnceAtTheNamedSiteOnly) {
  static FailureSite site("core test: armed");
  static FailureSite other("core test: not armed");
  EXPECT_NO_THROW(site.pass());
  arm_failure("core test: armed", Fault::Error);
  EXPECT_NO_THROW(other.pass());
  // The pass at the other site must not use up the fault.
  EXPECT_TRUE(failure_armed());
  EXPECT_THROW(site.pass(), std::runtime_error);
  EXPECT_FALSE(failure_armed());
  EXPECT_NO_THROW(site.pass());

  arm_failure("core test: armed", Fault::OutOfMemory);
  EXPECT_THROW(site.pass(), std::bad_alloc);
  EXPECT_NO_THROW(site.pass());

  arm_failure("core test: armed", Fault::Error);
  disarm_failure();
  EXPECT_NO_THROW(site.pass());
  EXPECT_EQ(site.count(), 0u) << "passing never counts; only a handler's note() does";
}

}  // namespace
}  // namespace nelvo::core
