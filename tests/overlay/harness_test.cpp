// The multi-node harness: the node program in its own process and sandbox,
// on its own 127.0.4.x address, logs in to scripted routers of the test,
// comes on line when a router reports its address and stops cleanly. Its
// clock runs 20 times faster, so the leaf's start-up idle passes at once.
#include <gtest/gtest.h>

#include <set>

#include "overlay/node_process.h"
#include "overlay/scripted_router.h"

namespace nelvo::overlay {
namespace {

using testing::Node;
using testing::RouterScript;
using testing::ScriptedRouter;

TEST(Harness, NodeProgramLogsInComesOnLineAndStops) {
  ScriptedRouter a(platform::Ipv4::from(127, 0, 4, 2), RouterScript{});
  RouterScript plain;
  plain.door = '<';
  ScriptedRouter b(platform::Ipv4::from(127, 0, 4, 3), plain);
  Node node({"--address", "127.0.4.1", "--uid", "1A2B3C4D", "--port", "5097", "--clock-scale", "20", "--router",
             "127.0.4.2:" + std::to_string(a.port()), "--router", "127.0.4.3:" + std::to_string(b.port())});
  ASSERT_TRUE(node.ok());
  auto pump = [&] {
    a.pump();
    b.pump();
  };
  node.say("start");
  ASSERT_TRUE(node.wait_for("event started", pump));
  std::set<std::string> logins{node.next_line("event login ", pump), node.next_line("event login ", pump)};
  EXPECT_EQ(logins, (std::set<std::string>{"event login 127.0.4.2:" + std::to_string(a.port()),
                                           "event login 127.0.4.3:" + std::to_string(b.port())}));
  // Every connection came from the node's own address.
  for (auto* r : {&a, &b}) {
    ASSERT_EQ(r->conns().size(), 1u);
    EXPECT_EQ(r->conns()[0].socket.peer_endpoint()->address, platform::Ipv4::from(127, 0, 4, 1));
  }
  a.send(0, msg_own_address, ByteString("\x7f\x00\x04\x01\x00\xc9\x13\x01\x00", 9));
  ASSERT_TRUE(node.wait_for("event online", pump));
  node.say("status");
  ASSERT_TRUE(node.wait_for("status online=1 links=2 mapped=1 firewalled=1", pump));
  node.say("stop");
  ASSERT_TRUE(node.wait_for("event stopped", pump));
  node.say("status");
  ASSERT_TRUE(node.wait_for("status online=0 links=0 mapped=0 firewalled=1", pump));
}

}  // namespace
}  // namespace nelvo::overlay
