// Drives one writer through every point where the disk can fail it: a power
// cut at each of its syncs (the file layer's crash mode, in both orders it
// models), an injected error
// at each write, sync, truncate, rename, removal and creation it makes, and
// a short write (the disk filling up) at each write. After every point the
// files must hold exactly the old state (the write reported failure) or the
// new state (it reported success), and an injected error must be reported.
// One point is weaker by nature: an error from the folder sync that follows
// the rename (the writer's last sync) comes when the new content already
// holds the name, and whether the name is durable is unknown; the writer
// must report it, and either state may be found.
//
//   reset():  puts the old state back, outside any fault;
//   write():  the writer's one change; true when it reported success;
//   settle(): closes what the writer holds open, as a reboot would;
//   state():  0 for the old state, 1 for the new one, anything else for
//             neither (it may add the writer's own checks). It looks as
//             the writer's next run does (opening the store, the next
//             sign-in), which clears what a cut write left behind: a
//             temporary file found after that is a fault.
//
// A writer made of several steps that each reach the disk whole, and that
// is finished or rolled back when its files are next opened (a table's
// restructure), sets settled_at_open: after a failure it may be found in
// either state, but in one of them; a success still gives the new one.
// A writer that can get past some errors sets may_succeed_after_error (the
// database file reconnects and writes again after a failed write; a journal
// that cannot be removed after its commit is stale, and a file that cannot
// be cut keeps unused pages): an injected error may then end in success,
// which must be the new state.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>

#include "support/crash_mode.h"

namespace nelvo::platform {

struct WriterUnderTest {
  std::function<void()> reset;
  std::function<bool()> write;
  std::function<void()> settle = [] {};
  std::function<int()> state;
  bool settled_at_open = false;
  bool may_succeed_after_error = false;
};

// The number of points tried (power cuts, faults and short writes).
inline int try_every_failure_point(const WriterUnderTest& w) {
  constexpr FileCall kCalls[] = {FileCall::Write,  FileCall::Sync,   FileCall::Truncate,
                                 FileCall::Rename, FileCall::Remove, FileCall::Create};
  int counts[std::size(kCalls)] = {};
  int points = 0;
  // The syncs of settling (a database file synced at its close) come after
  // the write reported: a cut there leaves whatever the writer promised.
  int all_syncs = 0;

  // A clean run: how many calls of each kind there are to fail.
  w.reset();
  {
    FaultScope faults;
    const bool wrote = w.write();
    for (std::size_t k = 0; k < std::size(kCalls); ++k) counts[k] = file_calls(kCalls[k]);
    w.settle();
    all_syncs = file_calls(FileCall::Sync);
    EXPECT_TRUE(wrote) << "the writer fails without a fault";
    EXPECT_EQ(w.state(), 1);
  }
  int syncs = 0;
  for (std::size_t k = 0; k < std::size(kCalls); ++k)
    if (kCalls[k] == FileCall::Sync) syncs = counts[k];
  EXPECT_GT(syncs, 0) << "the writer never syncs";

  // A power cut just before each sync, and one after the last, in each
  // order a disk may keep.
  for (const CrashOrder order : kCrashOrders)
  for (int n = 1; n <= all_syncs + 1; ++n) {
    SCOPED_TRACE("power cut before sync " + std::to_string(n) + ", " + crash_order_name(order));
    w.reset();
    bool wrote = false, reached = false;
    {
      CrashScope crash(order);
      crash_at_sync(n);
      wrote = w.write();
      w.settle();
      reached = power_is_cut();
      power_cut();
    }
    const bool in_write = n <= syncs;
    EXPECT_EQ(reached, n <= all_syncs);
    EXPECT_EQ(wrote, !(reached && in_write));
    const int state = w.state();
    if ((w.settled_at_open && (!wrote || !in_write)) ||
        (order == CrashOrder::NamesAtOnce && !wrote && n == syncs)) {
      // With names durable at once, a rename before the last sync (of its
      // folder) stays: the weak point of an error there, cut alike.
      EXPECT_TRUE(state == 0 || state == 1) << state;
    } else {
      EXPECT_EQ(state, wrote ? 1 : 0);
    }
    ++points;
  }

  // An error at each call, then a short write at each write.
  for (std::size_t k = 0; k < std::size(kCalls); ++k) {
    for (int n = 1; n <= counts[k]; ++n) {
      SCOPED_TRACE("error at call " + std::to_string(n) + " of kind " + std::to_string(static_cast<int>(kCalls[k])));
      w.reset();
      bool wrote = true;
      {
        FaultScope faults;
        set_file_fault(kCalls[k], n, kCalls[k] == FileCall::Write ? ENOSPC : EIO);
        wrote = w.write();
        w.settle();
      }
      if (!w.may_succeed_after_error) {
        EXPECT_FALSE(wrote) << "an injected error passed for success";
      }
      const int state = w.state();
      if (wrote && w.may_succeed_after_error) {
        EXPECT_EQ(state, 1);
      } else if ((kCalls[k] == FileCall::Sync && n == syncs) || w.settled_at_open) {
        EXPECT_TRUE(state == 0 || state == 1) << state;
      } else {
        EXPECT_EQ(state, 0);
      }
      ++points;
    }
  }
  for (std::size_t k = 0; k < std::size(kCalls); ++k) {
    if (kCalls[k] != FileCall::Write) continue;
    for (int n = 1; n <= counts[k]; ++n) {
      SCOPED_TRACE("short write " + std::to_string(n));
      w.reset();
      bool wrote = true;
      {
        FaultScope faults;
        set_short_write(n, 1);
        wrote = w.write();
        w.settle();
      }
      if (!w.may_succeed_after_error) {
        EXPECT_FALSE(wrote) << "a short write passed for success";
      }
      const int state = w.state();
      if (wrote && w.may_succeed_after_error) {
        EXPECT_EQ(state, 1);
      } else if (w.settled_at_open) {
        EXPECT_TRUE(state == 0 || state == 1) << state;
      } else {
        EXPECT_EQ(state, 0);
      }
      ++points;
    }
  }
  w.reset();
  return points;
}

}  // namespace nelvo::platform
