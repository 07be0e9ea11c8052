// The tunnel port table: its result codes, its packing and its lock's
// 1000-ms wait on the driven clock.
#include "overlay/tunnel_ports.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/clock.h"

namespace nelvo::overlay {
namespace {

TEST(TunnelPorts, ResultCodesAndEntries) {
  core::ScopedManualClock clock;
  TunnelPortTable t;
  EXPECT_EQ(t.add(0, 5), TunnelPortTable::kZeroPort);
  EXPECT_EQ(t.add(5, 0), TunnelPortTable::kZeroPort);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(t.add(static_cast<std::uint16_t>(1000 + i), 2000), 0);
  EXPECT_EQ(t.add(9, 9), TunnelPortTable::kFull);
  EXPECT_EQ(t.count(), 256u);
  const auto e = t.item(1);
  ASSERT_TRUE(e.has_value());
  const TunnelPortEntry want = [] {
    TunnelPortEntry w{};
    w[27] = 2;
    w[30] = 1001 >> 8;
    w[31] = 1001 & 0xFF;
    w[34] = 2000 >> 8;
    w[35] = 2000 & 0xFF;
    return w;
  }();
  EXPECT_EQ(*e, want);
  EXPECT_FALSE(t.item(256).has_value());
  EXPECT_FALSE(t.item(-1).has_value());
  EXPECT_EQ(t.remove(7, 7), TunnelPortTable::kNoEntry);
  EXPECT_EQ(t.remove_at(256), TunnelPortTable::kNoEntry);
  EXPECT_EQ(t.remove_at(-1), TunnelPortTable::kNoEntry);
  // The last entry goes without moving anything.
  EXPECT_EQ(t.remove_at(255), 0);
  EXPECT_EQ(t.count(), 255u);
  EXPECT_EQ(t.item(254)->at(31), (1254 & 0xFF));
  // A middle one moves the rest down.
  EXPECT_EQ(tunnel_close_ports(t, 1001, 2000), 0);
  EXPECT_EQ(t.count(), 254u);
  EXPECT_EQ(t.item(1)->at(31), (1002 & 0xFF));
  EXPECT_EQ(tunnel_open_ports(t, 3, 4), 0);
  EXPECT_EQ(t.count(), 255u);
}

TEST(TunnelPorts, ALockHeldElsewhereTimesOutAfter1000Ms) {
  core::ScopedManualClock clock;
  TunnelPortTable t;
  ASSERT_EQ(t.add(1, 2), 0);
  std::promise<void> held, release;
  std::thread holder([&] {
    std::lock_guard l(t.lock());
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  const std::uint64_t before = core::ticks();
  EXPECT_EQ(t.add(3, 4), TunnelPortTable::kLockTimeout);
  EXPECT_EQ(t.remove(1, 2), TunnelPortTable::kLockTimeout);
  EXPECT_GE(core::ticks() - before, 2000u);
  release.set_value();
  holder.join();
  // Released on every path: the table works again, and re-entrantly for
  // a holder.
  std::lock_guard mine(t.lock());
  EXPECT_EQ(t.add(3, 4), 0);
  EXPECT_EQ(t.count(), 2u);
}

}  // namespace
}  // namespace nelvo::overlay
