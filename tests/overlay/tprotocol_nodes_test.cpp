// Two identities as node programs on 127.0.37.x talk through one of our
// routers: contact request and acceptance, presence, an instant message with
// its receipt, the avatar rules and a share read. Their clocks run 20 times
// faster, so the router's start-up wait passes in a second.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "overlay/node_process.h"

namespace nelvo::overlay {
namespace {

using testing::Node;

const auto kIdle = [] {};

std::string after(const std::string& line, const std::string& prefix) {
  return line.compare(0, prefix.size(), prefix) == 0 ? line.substr(prefix.size()) : std::string();
}

TEST(ProtocolNodes, TwoIdentitiesThroughOneRouter) {
  Node router({"--address", "127.0.37.1", "--port", "5371", "--clock-scale", "20"});
  ASSERT_TRUE(router.ok());
  router.say("serve");
  const std::string port = after(router.next_line("event router ", kIdle, std::chrono::seconds(30)), "event router ");
  ASSERT_FALSE(port.empty());
  auto leaf = [&](const char* address, const char* uid, const char* machine) {
    return std::make_unique<Node>(std::vector<std::string>{"--address", address, "--uid", uid, "--port", "5372",
                                                           "--clock-scale", "20", "--machine", machine, "--router",
                                                           "127.0.37.1:" + port});
  };
  auto a = leaf("127.0.37.2", "1A2B3C4D", "AAAAAAAAAAAAAAA1");
  auto b = leaf("127.0.37.3", "5E6F7G8H", "BBBBBBBBBBBBBBB1");
  std::string sync_b;
  for (Node* n : {a.get(), b.get()}) {
    ASSERT_TRUE(n->ok());
    const std::string sync = after(n->next_line("event sync ", kIdle), "event sync ");
    if (n == b.get()) sync_b = sync;
    n->say("start");
  }
  for (Node* n : {a.get(), b.get()}) ASSERT_TRUE(n->wait_for("event proven 1", kIdle, std::chrono::seconds(30)));

  a->say("session 5E6F7G8H");
  const std::string ha = after(a->next_line("event session ", kIdle), "event session ");
  ASSERT_FALSE(ha.empty());
  b->say("session 1A2B3C4D");
  const std::string hb = after(b->next_line("event session ", kIdle), "event session ");
  ASSERT_FALSE(hb.empty());

  // The request adds A to B's contacts, unaccepted; B's acceptance reaches A,
  // whose row the request left.
  a->say("contact 5E6F7G8H 0");
  ASSERT_TRUE(a->wait_for("event contact 5E6F7G8H 0", kIdle));
  a->say("proto 5E6F7G8H request|" + ha);
  EXPECT_EQ(b->next_line("event proto request ", kIdle), "event proto request 1A2B3C4D");
  EXPECT_EQ(b->next_line("event proto status ", kIdle), "event proto status 1A2B3C4D Online");
  b->say("proto 1A2B3C4D accepted|" + hb);
  EXPECT_EQ(a->next_line("event proto contact ", kIdle), "event proto contact 5E6F7G8H ocp");
  EXPECT_EQ(a->next_line("event proto contact ", kIdle), "event proto contact 5E6F7G8H auth");
  auto set_auth = [&](const std::string& auth) {
    b->say("contact 1A2B3C4D " + auth);
    ASSERT_TRUE(b->wait_for("event contact 1A2B3C4D " + auth, kIdle));
  };
  // B accepts A in turn (what its contact list does). Presence, with the location id as the fifth field, and the bare form.
  set_auth("2");
  a->say("proto 5E6F7G8H status|" + ha + "|Away|k|Alice|out|AAAAAAAAAAAAAAA1");
  EXPECT_EQ(b->next_line("event proto status ", kIdle), "event proto status 1A2B3C4D Away");
  a->say("proto 5E6F7G8H status|" + ha + "|Offline");
  EXPECT_EQ(b->next_line("event proto status ", kIdle), "event proto status 1A2B3C4D Offline");
  EXPECT_TRUE(b->wait_for("event proto resend_status", kIdle));

  // An instant message and its receipt; blocked, no message but a receipt.
  a->say("proto 5E6F7G8H instant_pm|" + ha + "|M1|hello there");
  EXPECT_EQ(b->next_line("event proto message ", kIdle), "event proto message 1A2B3C4D M1 hello there");
  EXPECT_EQ(a->next_line("event proto read ", kIdle), "event proto read M1");
  set_auth("3");
  a->say("proto 5E6F7G8H instant_pm|" + ha + "|M2|blocked");
  EXPECT_EQ(a->next_line("event proto read ", kIdle), "event proto read M2");
  set_auth("2");
  a->say("proto 5E6F7G8H instant_pm|" + ha + "|M3|again");
  EXPECT_EQ(b->next_line("event proto message ", kIdle), "event proto message 1A2B3C4D M3 again");
  EXPECT_EQ(b->next_line("event proto sent ", kIdle), "event proto sent 1A2B3C4D instant_read");

  // The avatar goes only to a contact with auth 1 or 2, for the right key.
  // After each refused request the bare "Offline" status, which B answers
  // whatever A's auth: nothing went out before B's answer to it, so the
  // request was not answered.
  std::ofstream(sync_b + "/avatar.pgp", std::ios::binary) << "PICTURE";
  b->say("avatar " + sync_b + "/avatar.pgp");
  auto unanswered = [&](const std::string& auth, const std::string& key) {
    set_auth(auth);
    a->say("proto 5E6F7G8H avatar_request|" + ha + "|" + key);
    a->say("proto 5E6F7G8H status|" + ha + "|Offline");
    std::string line;
    while (!(line = b->next_line("event proto ", kIdle)).empty() && line != "event proto resend_status")
      EXPECT_FALSE(line.starts_with("event proto sent ")) << line << " " << auth << key;
    EXPECT_EQ(line, "event proto resend_status") << auth << key;
  };
  unanswered("0", "AV1");
  unanswered("3", "AV1");
  unanswered("2", "XX");
  set_auth("1");
  a->say("proto 5E6F7G8H avatar_request|" + ha + "|AV1");
  EXPECT_EQ(a->next_line("event proto avatar ", kIdle), "event proto avatar 5E6F7G8H 5E6F7G8H|AV1|PICTURE");

  // The share head filled on both sides: offset 0, length 32000.
  a->say("proto 5E6F7G8H share|" + ha + "|read|0|32000");
  EXPECT_EQ(b->next_line("event proto share_read ", kIdle), "event proto share_read 1A2B3C4D 0 32000");
}

}  // namespace
}  // namespace nelvo::overlay
