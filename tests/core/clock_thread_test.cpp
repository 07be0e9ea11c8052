/*
 * Runs timers, sleeps, worker threads and the dispatcher against a hand-driven clock, so that most
 * timing is exact and takes no real time. Time moves when a test calls advance() or, in the
 * instant sleep mode, when code sleeps; due timer handlers run before advance() returns. Worker
 * threads hand closures to the main thread, which runs them while it waits in WaitFor(). The
 * dispatcher is reached through one global accessor, so state set on it has to be cleared before
 * the next test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/dispatcher.h"
#include "core/thread.h"
#include "core/timer.h"

namespace nelvo::core {
namespace {

struct ClockTest : ::testing::Test {
  ScopedManualClock clock_;
  void TearDown() override { dispatcher().reset(); }
};

TEST_F(ClockTest, SleepInstantModeMovesTimeAndWallClockTogether) {
  const auto t0 = ticks();
  const auto w0 = clock().unix_ms();
  sleep_ms(900'000);
  EXPECT_EQ(ticks() - t0, 900'000u);
  EXPECT_EQ(clock().unix_ms() - w0, 900'000);
  EXPECT_EQ(clock_->slept_ms(), 900'000u);
}

TEST_F(ClockTest, TimersFireInDueOrderWithClockAtDueTime) {
  std::vector<std::string> log;
  Timer slow(100, [&] { log.push_back("slow@" + std::to_string(ticks() % 1000)); });
  Timer fast(38, [&] { log.push_back("fast@" + std::to_string(ticks() % 1000)); });
  slow.set_enabled(true);
  fast.set_enabled(true);
  // One step crosses two due times of fast, 38 and 76, and each handler must read its own due
  // time, not 99.
  clock_->advance(99);
  EXPECT_EQ(log, (std::vector<std::string>{"fast@38", "fast@76"}));
  clock_->advance(1);
  EXPECT_EQ(log.back(), "slow@100");
  fast.set_enabled(false);
  clock_->advance(1000);
  EXPECT_EQ(log.size(), 3u + 10u);  // slow every 100 ms, fast stopped
}

TEST_F(ClockTest, EqualDueTimesFireInArmingOrderAndReenableArmsFromNow) {
  std::vector<int> log;
  Timer a(50, [&] { log.push_back(1); });
  Timer b(50, [&] { log.push_back(2); });
  a.set_enabled(true);
  b.set_enabled(true);
  clock_->advance(50);
  EXPECT_EQ(log, (std::vector<int>{1, 2}));
  clock_->advance(30);
  a.set_enabled(false);
  a.set_enabled(true);  // due again at 80 + 50
  clock_->advance(20);  // b fires at 100
  // On its old schedule a would also have fired at 100; the missing 1 shows that disabling it
  // dropped that due time.
  EXPECT_EQ(log, (std::vector<int>{1, 2, 2}));
  clock_->advance(30);
  EXPECT_EQ(log, (std::vector<int>{1, 2, 2, 1}));
}

TEST_F(ClockTest, HandlerThatDisablesItsTimerStopsIt) {
  int count = 0;
  Timer t(10);
  t.set_on_timer([&] {
    ++count;
    // The advance below spans ten periods, so a timer rearmed regardless of this call would count
    // to 10.
    t.set_enabled(false);
  });
  t.set_enabled(true);
  clock_->advance(100);
  EXPECT_EQ(count, 1);
}

TEST_F(ClockTest, BlockingSleepWaitsForTheDriver) {
  clock_->set_sleep_mode(ManualClock::SleepMode::blocking);
  struct Sleeper : Thread {
    std::atomic<bool> woke{false};
    void Execute() override {
      sleep_ms(5000);
      woke = true;
    }
  } sleeper;
  sleeper.Start();
  // Without this wait the clock could advance before the thread sleeps; its 5000 ms would then
  // start late and WaitFor() would hang.
  clock_->wait_for_sleepers(1);
  clock_->advance(4999);
  EXPECT_FALSE(sleeper.woke.load());
  clock_->advance(1);
  sleeper.WaitFor();
  EXPECT_TRUE(sleeper.woke.load());
}

struct Counter : Thread {
  std::vector<int> seen_on_main;
  void Execute() override {
    for (int i = 0; i < 5 && !Terminated(); ++i) {
      Synchronize([this, i] { seen_on_main.push_back(i); });
      // i is captured by value because a queued call may run after the loop has moved on.
      Queue([this, i] { seen_on_main.push_back(100 + i); });
    }
    ReturnValue = 7;
  }
};

TEST(ThreadTest, SynchronizeRunsOnMainThreadWhileWaitForDrains) {
  Counter c;
  c.Start();
  EXPECT_EQ(c.WaitFor(), 7);
  // Every synchronized and queued call ran, in order, on this (main) thread.
  EXPECT_EQ(c.seen_on_main, (std::vector<int>{0, 100, 1, 101, 2, 102, 3, 103, 4, 104}));
}

TEST(ThreadTest, ExceptionStopsAtTheThreadBoundary) {
  struct Thrower : Thread {
    void Execute() override { throw std::runtime_error("disk full"); }
  } t;
  t.Start();
  t.WaitFor();
  EXPECT_TRUE(t.Finished());
  EXPECT_EQ(t.FatalException(), "disk full");
}

TEST(ThreadTest, TerminateEndsTheLoopAndUnstartedThreadWaitsNothing) {
  ScopedManualClock manual;
  struct Looper : Thread {
    std::atomic<int> steps{0};
    void Execute() override {
      while (!Terminated()) {
        ++steps;
        sleep_ms(10);
      }
    }
  } looper;
  looper.Start();
  // Makes sure the loop is really running before Terminate(), so the test can't pass on a thread
  // that never entered it.
  while (looper.steps.load() < 3) {
  }
  looper.Terminate();
  looper.WaitFor();
  EXPECT_TRUE(looper.Finished());

  struct Idle : Thread {
    void Execute() override {}
  } idle;
  EXPECT_EQ(idle.WaitFor(), 0);
  EXPECT_FALSE(idle.Started());
}

TEST(DispatcherTest, ExceptionInPostedWorkGoesToTheHandler) {
  std::string seen;
  dispatcher().set_exception_handler([&](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      seen = ex.what();
    }
  });
  int after = 0;
  dispatcher().post([] { throw std::runtime_error("bad handler"); });
  dispatcher().post([&] { after = 1; });
  EXPECT_EQ(dispatcher().run_pending(), 2u);
  EXPECT_EQ(seen, "bad handler");
  EXPECT_EQ(after, 1);
  // The handler holds a reference to the local seen, so it must be gone before this test returns.
  dispatcher().set_exception_handler(nullptr);
}

}  // namespace
}  // namespace nelvo::core
