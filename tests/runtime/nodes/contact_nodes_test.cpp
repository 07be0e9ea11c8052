// Three suite nodes on one overlay-node router: B, its real contact A, and
// S, who knows B's PIN and says to B whatever a peer can say (the nodes'
// "say" sends a raw text command under S's own verified uid). Only B's
// acceptance, or an "accepted" to B's own request, makes a contact: S's
// "accepted" alone, after its own request, and after B deleted it, makes
// none; until B accepts, S's message, a resent message, its status (presence,
// nickname, avatar key, status text) are not kept and its message gets no
// receipt, so S sends it again once accepted and B then holds it. Every
// clock runs 20 times faster; the test waits, bounded, for lines the nodes
// write. Each node's order of lines is the order of its router link: a line
// B shows for S's last word means S's earlier words were handled.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "overlay/node_process.h"
#include "runtime/nodes/node_steps.h"
#include "support/sandbox.h"

namespace nelvo::runtime::contact_nodes {
namespace {

using overlay::testing::Node;
using namespace node_steps;
namespace stdfs = std::filesystem;

struct User {
  const char* pin;
  const char* address;
  const char* mac;
};

TEST(ContactNodes, OnlyAnAcceptanceMakesAContactAndAnAskersWordsWaitForIt) {
  ASSERT_TRUE(stdfs::exists(suite_node_program())) << "missing peer: " << suite_node_program();
  Node router({"--address", "127.0.71.10", "--port", "5710", "--clock-scale", "20"});
  ASSERT_TRUE(router.ok());
  router.say("serve");
  const std::string port = after(router.next_line("event router ", kIdle, std::chrono::seconds(30)), "event router ");
  ASSERT_FALSE(port.empty());

  testing::TempDir roots;
  const User users[] = {{"4d5e6f7g", "127.0.71.2", "00:16:3e:71:00:02"},   // B
                        {"1a2b3c4d", "127.0.71.3", "00:16:3e:71:00:03"},   // A
                        {"8r0y5n2m", "127.0.71.4", "00:16:3e:71:00:04"}};  // S
  std::vector<std::unique_ptr<Node>> nodes;
  for (const User& u : users) {
    auto n = std::make_unique<Node>(std::vector<std::string>{"--address", u.address, "--mac", u.mac, "--seed",
                                                             "127.0.71.10:" + port, "--clock-scale", "20"},
                                    roots.path() / u.pin, suite_node_program());
    ASSERT_TRUE(n->ok());
    ASSERT_EQ(n->next_line("event state ", kIdle, std::chrono::seconds(60)), "event state 0") << u.pin;
    n->say(std::string("register ") + u.pin + " pw-" + u.pin);
    nodes.push_back(std::move(n));
  }
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    EXPECT_TRUE(nodes[i]->wait_for("event state 9", kIdle, std::chrono::seconds(60))) << users[i].pin;
    EXPECT_TRUE(nodes[i]->wait_for("event proven 1", kIdle, std::chrono::seconds(60))) << users[i].pin;
  }
  Node& b = *nodes[0];
  Node& a = *nodes[1];
  Node& s = *nodes[2];
  const std::string B = users[0].pin, A = users[1].pin, S = users[2].pin;
  // What S writes by hand: a head of its own session, from S to B.
  const std::string head = "50000000000000000000000000000005|0|0|0|0|" + S + "|0|0|0|0|" + B;
  auto s_says = [&](const std::string& text) { s.say("say " + B + " " + text); };
  auto contact_at_b = [&](const std::string& wanted) { return ask_until(b, "contact " + S, "contact ", wanted); };

  // A asks and B accepts: A is B's contact, the way it should be.
  a.say("request " + B);
  EXPECT_NE(ask_until(b, "contact " + A, "contact ", "auth=").find("auth=0"), std::string::npos);
  b.say("accept " + A);
  EXPECT_NE(ask_until(a, "contact " + B, "contact ", "auth=2").find("auth=2"), std::string::npos);

  // "accepted" from S, whom B never heard of: no row. S's request after it
  // is the first row B makes for S, an asker's.
  s_says("accepted|" + head);
  s.say("request " + B);
  EXPECT_NE(contact_at_b("auth=").find("auth=0"), std::string::npos);
  EXPECT_NE(ask_until(b, "status", "status ", "contacts=").find("contacts=2/2"), std::string::npos);
  // "accepted" after its own request: still an asker.
  s_says("accepted|" + head);

  // An asker's message, a resent one, its status and its avatar key. Its
  // offer of a file ends the row: B tells the offer was dropped.
  s.say("message " + B + " M1 hello from s");
  s_says("instant_sync|" + head + "|M2|1767225600|resent by hand");
  s_says("status|" + head + "|Online|StrangersKey|Stranger|Buy now|SSSSSSSSSSSSSSSS");
  s_says("share|" + head + "|request|5|offer.bin");
  EXPECT_FALSE(b.next_line("log share an offer from " + S, kIdle).empty());
  const std::string asker = contact_at_b("auth=");
  EXPECT_NE(asker.find(" status=0 auth=0 key=0 alias=" + S + " text="), std::string::npos) << asker;
  EXPECT_EQ(asker.find("Stranger"), std::string::npos) << asker;
  EXPECT_EQ(asker.find("Buy now"), std::string::npos) << asker;
  EXPECT_EQ(messages_of(b).find("from=" + S), std::string::npos);
  // No receipt came back: S's message is still unread at S.
  EXPECT_NE(messages_of(s).find("message M1 from=" + S + " to=" + B + " read=0 hello from s"), std::string::npos);

  // B accepts: S's unread message comes again and is kept now, S's receipt
  // marks it read; the message S made up as a resent one is not in S's
  // store and comes no more. S's presence is B's to see now.
  b.say("accept " + S);
  EXPECT_NE(ask_messages_until(b, "message M1 ").find("message M1 from=" + S + " to=" + B + " read=0 hello from s"),
            std::string::npos);
  EXPECT_NE(ask_messages_until(s, "read=1").find("message M1 from=" + S + " to=" + B + " read=1 hello from s"),
            std::string::npos);
  EXPECT_EQ(messages_of(b).find(" M2 "), std::string::npos);
  EXPECT_NE(ask_until(s, "contact " + B, "contact ", "auth=2").find("auth=2"), std::string::npos);
  s.say("presence 2");
  EXPECT_NE(contact_at_b("status=2").find("status=2 auth=2"), std::string::npos);

  // B deletes S: "accepted" does not bring S back; "link" brings it back as
  // an asker only, in its old row.
  b.say("unlink " + S);
  EXPECT_NE(ask_until(b, "status", "status ", "contacts=1/2").find("contacts=1/2"), std::string::npos);
  // S answers B's unlink with its own, which must reach B before S's words
  // below, or it would delete the row "link" brings back.
  EXPECT_NE(ask_until(s, "contact " + B, "contact ", " none").find(" none"), std::string::npos);
  s_says("accepted|" + head);
  s_says("link|" + head);
  const std::string back = contact_at_b("auth=");
  EXPECT_NE(back.find("auth=0"), std::string::npos) << back;
  EXPECT_NE(ask_until(b, "status", "status ", "contacts=2/").find("contacts=2/2"), std::string::npos);
  // A, never touched, is B's contact throughout.
  EXPECT_NE(ask_until(b, "contact " + A, "contact ", "auth=").find("auth=2"), std::string::npos);
}

}  // namespace
}  // namespace nelvo::runtime::contact_nodes
