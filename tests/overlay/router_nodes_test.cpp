// Three node programs on 127.0.5.x: one serves as the router, the leaves of
// two identities (one of them on two computers) log in to it, prove their
// uids, exchange relayed texts and a stored file. Their clocks run 20 times
// faster, so the router's start-up wait passes in a second.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>

#include "overlay/node_process.h"
#include "platform/signature.h"

namespace nelvo::overlay {
namespace {

using testing::Node;

const auto kIdle = [] {};

std::string after(const std::string& line, const std::string& prefix) {
  return line.compare(0, prefix.size(), prefix) == 0 ? line.substr(prefix.size()) : std::string();
}

TEST(RouterNodes, TwoLeavesTalkAndShareAFileThroughOurRouter) {
  Node router({"--address", "127.0.5.1", "--port", "5301", "--clock-scale", "20"});
  ASSERT_TRUE(router.ok());
  router.say("serve");
  const std::string port = after(router.next_line("event router ", kIdle, std::chrono::seconds(30)), "event router ");
  ASSERT_FALSE(port.empty());

  // A's two computers share the identity key, as the profile backup carries
  // it from one to the other.
  const std::string key_file =
      std::filesystem::temp_directory_path() / ("nelvo-node-key-" + std::to_string(::getpid()) + ".pem");
  std::ofstream(key_file) << platform::Ed25519PrivateKey::generate()->to_pem();
  auto leaf = [&](const char* address, const char* uid, const char* machine) {
    std::vector<std::string> args{"--address", address,   "--uid",    uid, "--port", "5302", "--clock-scale",
                                  "20",        "--machine", machine, "--router", "127.0.5.1:" + port};
    if (std::string(uid) == "1A2B3C4D") args.insert(args.end(), {"--key", key_file});
    return std::make_unique<Node>(args);
  };
  auto a = leaf("127.0.5.2", "1A2B3C4D", "A1");
  auto b = leaf("127.0.5.3", "5E6F7G8H", "B1");
  auto a2 = leaf("127.0.5.4", "1A2B3C4D", "A2");
  std::map<Node*, std::string> sync;
  for (Node* n : {a.get(), b.get(), a2.get()}) {
    ASSERT_TRUE(n->ok());
    sync[n] = after(n->next_line("event sync ", kIdle), "event sync ");
    n->say("start");
  }
  for (Node* n : {a.get(), b.get(), a2.get()}) ASSERT_TRUE(n->wait_for("event proven 1", kIdle, std::chrono::seconds(30)));

  // 184 reaches B as 187 with A's proven uid; a uid of 7 or 9 characters
  // goes nowhere.
  a->say("text 5E6F7G8H hello");
  EXPECT_EQ(b->next_line("event text ", kIdle), "event text 1A2B3C4D hello");
  a->say("text 5E6F7G8 short");
  a->say("text 5E6F7G8HX long");
  a->say("text 5E6F7G8H after");
  EXPECT_EQ(b->next_line("event text ", kIdle), "event text 1A2B3C4D after");

  // 186 reaches a contact in state 2 for state 1, and A's other computer
  // once.
  a->say("auth 5E6F7G8H 2");
  a->say("contacts 1 status");
  a->say("text 1A2B3C4D own");
  EXPECT_EQ(b->next_line("event text ", kIdle), "event text 1A2B3C4D status");
  EXPECT_EQ(a2->next_line("event text ", kIdle), "event text 1A2B3C4D status");
  EXPECT_EQ(a2->next_line("event text ", kIdle), "event text 1A2B3C4D own");
  EXPECT_EQ(a->next_line("event text ", kIdle), "event text 1A2B3C4D own");

  // A stores a 150000-byte file; B reads it back in pieces.
  std::string file;
  for (int i = 0; i < 150000; ++i) file.push_back(static_cast<char>((i * 131 + i / 7) & 0xFF));
  std::ofstream(sync[a.get()] + "/big.pgp", std::ios::binary) << file;
  a->say("store big.pgp");
  const std::string cmp = "cmp -s '" + sync[a.get()] + "/big.pgp' '" + sync[b.get()] + "/big.pgp'";
  bool same = false;
  // Until A's last piece is stored, B finds nothing (no answer while signed
  // in) or a shorter file.
  for (int i = 0; i < 20 && !same; ++i) {
    b->say("fetch big.pgp");
    if (b->next_line("event file ", kIdle, std::chrono::seconds(2)) == "event file big.pgp")
      same = std::system(cmp.c_str()) == 0;
  }
  EXPECT_TRUE(same);
  std::filesystem::remove(key_file);
}

}  // namespace
}  // namespace nelvo::overlay
