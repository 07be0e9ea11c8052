// A program whose router moved. A suite node (the whole runtime in its own
// process and sandbox on 127.0.74.2) registers through an overlay-node
// router and quits, keeping the router it knew in its profile; the router
// comes back on another port, and the sandbox's system store names the new
// port as its seed node (as the run command writes it at every run). Signed
// in again, the node reaches the router there. Every clock runs 20 times
// faster; the test only waits, bounded, for what the nodes say.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "overlay/node_process.h"
#include "runtime/nodes/node_steps.h"
#include "support/sandbox.h"

namespace nelvo::runtime::router_moved_nodes {
namespace {

using overlay::testing::Node;
using namespace node_steps;
namespace stdfs = std::filesystem;

constexpr const char* kRouterAddress = "127.0.74.10";
constexpr const char* kPin = "2b3c4d5e";

std::unique_ptr<Node> start_router(const stdfs::path& root, const std::string& port, std::string& bound) {
  auto router = std::make_unique<Node>(
      std::vector<std::string>{"--address", kRouterAddress, "--port", port, "--clock-scale", "20"}, root);
  if (!router->ok()) return router;
  router->say("serve");
  bound = after(router->next_line("event router ", kIdle, std::chrono::seconds(30)), "event router ");
  return router;
}

std::unique_ptr<Node> start_node(const stdfs::path& root, const std::string& router_port) {
  auto node = std::make_unique<Node>(std::vector<std::string>{"--address", "127.0.74.2", "--mac",
                                                              "00:16:3e:74:00:02", "--clock-scale", "20", "--seed",
                                                              std::string(kRouterAddress) + ":" + router_port},
                                     root, suite_node_program());
  return node;
}

// Whether the node's uid is proven at a router within the bound.
bool proven(Node& node) {
  std::string status;
  for (int i = 0; i < 1500; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the node's pace
    node.say("status");
    status = node.next_line("status ", kIdle);
    if (status.find(" proven=") != std::string::npos && status.find(" proven=0") == std::string::npos) return true;
  }
  ADD_FAILURE() << "never proven at a router: " << status;
  return false;
}

TEST(RouterMovedNodes, ASignInReachesTheRouterItsSeedNamesAfterTheRouterMoved) {
  ASSERT_TRUE(stdfs::exists(suite_node_program())) << "missing peer: " << suite_node_program();
  testing::TempDir roots;
  std::string first;
  auto router = start_router(roots.path() / "router-1", "5740", first);
  ASSERT_TRUE(router->ok()) << "missing peer: overlay-node";
  ASSERT_FALSE(first.empty());

  // Registered and signed in again: the router is the one the profile
  // keeps when the program ends.
  auto node = start_node(roots.path() / "user", first);
  ASSERT_TRUE(node->ok()) << "missing peer: suite-node";
  ASSERT_TRUE(node->wait_for("event state 0", kIdle, std::chrono::seconds(60)));
  node->say(std::string("register ") + kPin + " pw-" + kPin);
  ASSERT_TRUE(node->wait_for("event state 9", kIdle, std::chrono::seconds(60)));
  node->say("signout");
  ASSERT_TRUE(node->wait_for("event signed out", kIdle, std::chrono::seconds(60)));
  node->say(std::string("signin ") + kPin + " pw-" + kPin);
  ASSERT_TRUE(node->wait_for("event state 9", kIdle, std::chrono::seconds(60)));
  ASSERT_TRUE(proven(*node));
  int status = node->finish();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  status = router->finish();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;

  // The router comes back on another port; the seed names it.
  std::string second;
  router = start_router(roots.path() / "router-2", "5741", second);
  ASSERT_TRUE(router->ok());
  ASSERT_FALSE(second.empty());
  ASSERT_NE(second, first);
  node = start_node(roots.path() / "user", second);
  ASSERT_TRUE(node->ok());
  ASSERT_TRUE(node->wait_for("event state 0", kIdle, std::chrono::seconds(60)));
  node->say(std::string("signin ") + kPin + " pw-" + kPin);
  ASSERT_TRUE(node->wait_for("event state 9", kIdle, std::chrono::seconds(60)));
  EXPECT_TRUE(proven(*node));
}

}  // namespace
}  // namespace nelvo::runtime::router_moved_nodes
