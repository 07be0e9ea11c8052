// The gateway client never searches where it must not: inside a sandbox
// without a named interface, and while the socket guard keeps a test on
// loopback. (The mapping itself is tested against miniupnpd in a network
// namespace: tests/overlay/interop.)
#include "platform/upnp.h"

#include <gtest/gtest.h>

#include "platform/socket.h"
#include "support/sandbox.h"
#include "support/scoped_env.h"

namespace nelvo::platform {
namespace {

TEST(Upnp, NoSearchInASandboxWithoutItsInterfaceOrUnderTheGuard) {
  {
    nelvo::testing::TempDir root;
    nelvo::testing::ScopedEnv env;
    env.set("NELVO_ROOT", root.path().string());
    UpnpGateway g;
    auto found = g.find();
    ASSERT_FALSE(found);
    EXPECT_NE(found.error().message.find("no UPnP gateway search"), std::string::npos);
    EXPECT_FALSE(g.add_mapping(true, 5010, "NelvoTCP", "tcp", "10.0.0.2", 5010));
    EXPECT_FALSE(g.remove_mapping(5010, "udp"));
  }
  nelvo::testing::ScopedEnv env;
  env.clear("NELVO_ROOT");
  set_destination_guard(true);
  UpnpGateway g;
  EXPECT_FALSE(g.find());
  set_destination_guard(false);
}

}  // namespace
}  // namespace nelvo::platform
