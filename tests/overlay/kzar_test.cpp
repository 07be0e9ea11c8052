#include "overlay/kzar.h"

#include <gtest/gtest.h>

namespace nelvo::overlay {
namespace {

TEST(Kzar, IdlesUntilToldAndStopsTheNetworkOnce) {
  tkzar hub;
  hub.Start();
  EXPECT_TRUE(hub.Started());
  EXPECT_FALSE(hub.Finished());
  EXPECT_TRUE(hub.m_firewalled);
  EXPECT_FALSE(hub.connected);
  hub.stop_network();
  hub.stop_network();
  EXPECT_EQ(hub.stop_count(), 1);
  hub.Terminate();
  hub.WaitFor();
  EXPECT_TRUE(hub.Finished());
  EXPECT_EQ(hub.FatalException(), "");
}

TEST(Kzar, SocksTypeIsReadOnceAndResetClearsIt) {
  int reads = 0;
  std::int64_t value = 2;
  tkzar::set_setting_reader([&](const WideString& field) -> std::int64_t {
    EXPECT_EQ(field, u"socks_type");
    ++reads;
    return value;
  });
  tkzar hub;
  EXPECT_EQ(hub.get_socks_type(), 2);
  value = 1;
  EXPECT_EQ(hub.get_socks_type(), 2);
  EXPECT_EQ(reads, 1);
  hub.reset_state();
  EXPECT_EQ(hub.get_socks_type(), 1);
  tkzar::set_setting_reader(nullptr);
  hub.reset_state();
  EXPECT_EQ(hub.get_socks_type(), 0);  // nobody signed in
}

TEST(Kzar, LocalAddressNeverRaises) {
  // The machine may have no IPv4 address for its name; either answer is fine,
  // but an answer must come back.
  EXPECT_NO_THROW((void)tkzar::local_address());
}

TEST(Peer, SendMessageQueuesInOrder) {
  tpeer::clear_queued_messages();
  tpeer::send_message(nullptr, 189, "me;avatar.jpg.pgp");
  tpeer::send_message(nullptr, 7, "");
  const auto q = tpeer::queued_messages();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].id, 189);
  EXPECT_EQ(q[0].payload, "me;avatar.jpg.pgp");
  EXPECT_EQ(q[0].link, nullptr);
  EXPECT_EQ(q[1].id, 7);
  tpeer::clear_queued_messages();
}

}  // namespace
}  // namespace nelvo::overlay
