// A profile comes back from the router after the disk is lost. A real router
// (overlay-node) and suite nodes, each the whole runtime in its own process,
// sandbox and 127.0.67.x address: nothing of the test stands between a
// node's stored-file client and the senders of its requests. A user who
// has just registered signs out, and the router holds the backup, byte for
// byte; on the computer with an empty disk the same name and password sign
// in, and the profile comes from the router with its contacts and its
// messages. A contact asks for the user's profile file and gets it. Every
// clock runs 20 times faster; the test only waits, bounded, for lines the
// nodes write. The time from "signin" to the signed-in state is printed.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "overlay/node_process.h"
#include "runtime/nodes/node_steps.h"
#include "platform/digest.h"
#include "support/child_process.h"
#include "support/sandbox.h"

namespace nelvo::runtime::profile_nodes {
namespace {

using overlay::testing::Node;
using namespace node_steps;
namespace stdfs = std::filesystem;

// The message lines a node lists, up to "messages end".
std::vector<std::string> messages_of(Node& n) {
  n.say("messages");
  std::vector<std::string> out;
  for (;;) {
    const std::string line = n.next_line("message", kIdle);
    if (line.empty() || line == "messages end") break;
    out.push_back(line);
  }
  return out;
}

// The one profile backup in a sync folder (its only ".pgp" file).
stdfs::path backup_in(const stdfs::path& sync) {
  stdfs::path found;
  for (const auto& e : stdfs::directory_iterator(sync))
    if (e.path().extension() == ".pgp") {
      if (!found.empty()) return {};
      found = e.path();
    }
  return found;
}

// The file of that name the router keeps, wherever its store is.
stdfs::path kept_by(const Node& router, const stdfs::path& name) {
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(router.root(), ec); it != stdfs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file() && it->path().filename() == name) return it->path();
  return {};
}

struct User {
  std::string pin;
  std::string address;
  std::string mac;
  stdfs::path root;
  std::unique_ptr<Node> node;
  stdfs::path sync = {};
  std::string password() const { return "pw-" + pin; }
};

class ProfileNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(stdfs::exists(suite_node_program())) << "missing peer: " << suite_node_program();
    router = std::make_unique<Node>(std::vector<std::string>{"--address", "127.0.67.10", "--port", "5670",
                                                             "--clock-scale", "20"});
    ASSERT_TRUE(router->ok()) << "missing peer: overlay-node";
    router->say("serve");
    port = after(router->next_line("event router ", kIdle, std::chrono::seconds(30)), "event router ");
    ASSERT_FALSE(port.empty()) << "missing peer: the overlay-node router";
  }

  void start(User& u) {
    u.node = std::make_unique<Node>(std::vector<std::string>{"--address", u.address, "--mac", u.mac, "--clock-scale",
                                                             "20", "--seed", "127.0.67.10:" + port},
                                    u.root, suite_node_program());
    ASSERT_TRUE(u.node->ok()) << "missing peer: suite-node";
    u.sync = after(u.node->next_line("event sync ", kIdle, std::chrono::seconds(60)), "event sync ");
    ASSERT_FALSE(u.sync.empty());
    ASSERT_EQ(u.node->next_line("event state ", kIdle, std::chrono::seconds(60)), "event state 0");
  }

  void register_user(User& u) {
    u.node->say("register " + u.pin + " " + u.password());
    // On line first (state 11 waits for it), then authorized and signed in.
    ASSERT_TRUE(u.node->wait_for("event state 9", kIdle, std::chrono::seconds(60))) << u.pin;
    // Contacts reach a user only once the router has verified the uid: a
    // fresh registration proves it after its login, which a loaded machine
    // may delay past the router's window until the leaf logs in again.
    std::string status;
    for (int i = 0; i < 3000 && (status.empty() || status.find(" proven=0") != std::string::npos); ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the node's pace
      u.node->say("status");
      status = u.node->next_line("status ", kIdle);
    }
    ASSERT_TRUE(status.find(" proven=") != std::string::npos && status.find(" proven=0") == std::string::npos)
        << u.pin << " was never proven at the router: " << status;
  }

  // Both register; A asks B, who accepts: contacts on both sides.
  void meet(User& a, User& b) {
    for (User* u : {&a, &b}) {
      ASSERT_NO_FATAL_FAILURE(start(*u));
      ASSERT_NO_FATAL_FAILURE(register_user(*u));
    }
    a.node->say("request " + b.pin);
    EXPECT_NE(ask_until(*b.node, "contact " + a.pin, "contact ", "auth=").find("auth=0"), std::string::npos);
    b.node->say("accept " + a.pin);
    ASSERT_NE(ask_until(*a.node, "contact " + b.pin, "contact ", "auth=2").find("auth=2"), std::string::npos);
  }

  // Signs out; the backup it left in the sync folder, which the router must
  // hold byte for byte.
  stdfs::path sign_out_and_find_backup_on_router(User& u) {
    u.node->say("signout");
    EXPECT_TRUE(u.node->wait_for("event state 10", kIdle)) << u.pin;
    EXPECT_TRUE(u.node->wait_for("event signed out", kIdle, std::chrono::seconds(60))) << u.pin;
    const stdfs::path backup = backup_in(u.sync);
    EXPECT_FALSE(backup.empty()) << "no single backup in " << u.sync;
    if (backup.empty()) return {};
    const stdfs::path kept = kept_by(*router, backup.filename());
    EXPECT_FALSE(kept.empty()) << "the router holds no " << backup.filename();
    if (!kept.empty()) {
      EXPECT_EQ(testing::read_file_bytes(kept), testing::read_file_bytes(backup)) << "the router's copy differs";
    }
    return backup;
  }

  // The computer's disk is lost: the same computer (its network card, from
  // which the backup's name and passphrase derive) with an empty disk (a new
  // sandbox: no profile database, no backup, no settings), and the same user
  // signs in. The states it passes, and the milliseconds from the command to
  // the signed-in state.
  std::pair<std::vector<std::string>, long long> sign_in_after_the_disk_is_lost(User& u) {
    u.node.reset();
    u.root += "-new";
    start(u);
    if (::testing::Test::HasFatalFailure()) return {};
    EXPECT_TRUE(backup_in(u.sync).empty());
    const auto asked = std::chrono::steady_clock::now();
    u.node->say("signin " + u.pin + " " + u.password());
    std::vector<std::string> states;
    while (states.empty() || (states.back() != "9" && states.back() != "0")) {
      const std::string s = after(u.node->next_line("event state ", kIdle, std::chrono::seconds(60)), "event state ");
      if (s.empty()) break;
      states.push_back(s);
    }
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count();
    return {states, took};
  }

  // The disk is lost and the user signs in: asked the network for the
  // backup (state 3) and signed in (9). Whether the store is seen waiting
  // for the pieces (4) depends on how fast they come: pieces that are all
  // there by its next pass send it straight back to the local search, which
  // finds the fetched backup. The time it took is printed for `what`.
  void sign_in_from_the_router(User& u, const std::string& what, const char* property) {
    const auto [states, took] = sign_in_after_the_disk_is_lost(u);
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), "9") << ::testing::PrintToString(states);
    EXPECT_NE(std::find(states.begin(), states.end(), "3"), states.end())
        << "the network was never asked: " << ::testing::PrintToString(states);
    std::printf("[ figure ] sign-in to signed in, profile from the router, %s: %lld ms "
                "(node clocks 20x, shared machine)\n",
                what.c_str(), took);
    RecordProperty(property, std::to_string(took));
  }

  std::unique_ptr<Node> router;
  std::string port;
  ::nelvo::testing::TempDir roots;
};

// Registered, signed out at once: the backup is on the router. The disk is
// lost; the profile comes back from the router with its contact and its
// message. The contact fetches the user's profile file meanwhile.
TEST_F(ProfileNodes, AProfileOnlyTheRouterHoldsComesBackAfterTheDiskIsLost) {
  User a{"1a2b3c4d", "127.0.67.2", "00:16:3e:67:00:02", roots.path() / "a", nullptr};
  User b{"3c4d5e6f", "127.0.67.3", "00:16:3e:67:00:03", roots.path() / "b", nullptr};
  ASSERT_NO_FATAL_FAILURE(meet(a, b));
  a.node->say("message " + b.pin + " M1 kept in the profile");
  // B's program takes the message, and its receipt marks it read here: the
  // profile to compare with is the one after that.
  std::vector<std::string> before;
  for (int i = 0; i < 300; ++i) {
    before = messages_of(*a.node);
    if (before.size() == 1 && before[0].find(" read=1 ") != std::string::npos) break;
    // The node's pace, not a pass mark: one more look after a short pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(before.size(), 1u);
  EXPECT_NE(before[0].find(" read=1 "), std::string::npos) << before[0];

  // B asks for A's profile file; the answer ends B's wait, so B's store
  // serves again.
  b.node->say("profile " + a.pin);
  const std::string got = b.node->next_line("event profile ", kIdle, std::chrono::seconds(30));
  EXPECT_FALSE(got.empty()) << "B's profile request was never answered";
  EXPECT_EQ(got.find("missing"), std::string::npos) << got;
  EXPECT_NE(ask_until(*b.node, "status", "status ", "state=9").find("state=9"), std::string::npos);

  // The first sign-out after the registration.
  ASSERT_FALSE(sign_out_and_find_backup_on_router(a).empty());

  ASSERT_NO_FATAL_FAILURE(sign_in_from_the_router(a, "one-piece backup", "signin_from_router_one_piece_ms"));
  EXPECT_NE(ask_until(*a.node, "contact " + b.pin, "contact ", "auth=2").find("auth=2"), std::string::npos);
  EXPECT_NE(ask_until(*a.node, "status", "status ", "contacts=1/1").find("contacts=1/1"), std::string::npos);
  EXPECT_EQ(messages_of(*a.node), before);
  // The restored profile signs out again and its backup goes up again.
  EXPECT_FALSE(sign_out_and_find_backup_on_router(a).empty());
}

// A sets an avatar from a picture ImageMagick made; B, A's contact, learns
// the new key from A's status, its tile asks the router for the file, and
// the file opens with the key B stored: the very pixels ImageMagick drew.
// Then A sets another picture: B's old file is stale, and its tile asks
// again in the same run.
TEST_F(ProfileNodes, AContactSeesTheAvatarTheUserSets) {
  User a{"5e6f7a8b", "127.0.67.4", "00:16:3e:67:00:04", roots.path() / "a", nullptr};
  User b{"7a8b9c0d", "127.0.67.5", "00:16:3e:67:00:05", roots.path() / "b", nullptr};
  ASSERT_NO_FATAL_FAILURE(meet(a, b));
  EXPECT_EQ(after(ask_until(*b.node, "avatar " + a.pin, "avatar ", "key="), "avatar " + a.pin), " key=0 file=0");

  // The pictures and their pixels as ImageMagick reads them.
  struct Picture {
    stdfs::path file;
    std::string size;
    std::string rgb;
  };
  auto draw = [&](const std::string& name, const std::vector<std::string>& how) {
    Picture p{roots.path() / (name + ".png"), {}, {}};
    std::vector<std::string> argv{"convert", "-size", "96x96"};
    argv.insert(argv.end(), how.begin(), how.end());
    argv.insert(argv.end(), {"-depth", "8", p.file.string()});
    ::nelvo::testing::run_checked(argv);
    const stdfs::path raw = roots.path() / (name + ".rgb");
    ::nelvo::testing::run_checked({"convert", p.file.string(), "-depth", "8", "rgb:" + raw.string()});
    const std::string bytes = ::nelvo::testing::read_file_bytes(raw);
    EXPECT_EQ(bytes.size(), 96u * 96u * 3u);
    const auto sum = platform::digest("SHA1", bytes);
    static const char* const kDigits = "0123456789abcdef";
    if (sum)
      for (const unsigned char c : *sum) (p.rgb += kDigits[c >> 4]) += kDigits[c & 15];
    p.size = "96x96";
    return p;
  };
  const Picture first = draw("first", {"gradient:#204080-#f0c020", "-fill", "#c03030", "-draw", "circle 48,48 48,20"});
  const Picture second = draw("second", {"xc:#30a050", "-fill", "#ffffff", "-draw", "rectangle 10,10 60,40"});
  ASSERT_NE(first.rgb, second.rgb);

  for (const Picture* p : {&first, &second}) {
    a.node->say("avatar set " + p->file.string());
    EXPECT_EQ(a.node->next_line("avatar set", kIdle, std::chrono::seconds(30)), "avatar set uploaded=1");
    const std::string wanted = "picture=" + p->size + " rgb=" + p->rgb;
    const std::string own = ask_until(*a.node, "avatar " + a.pin, "avatar ", wanted);
    EXPECT_NE(own.find(wanted), std::string::npos) << "A's own file: " << own << ", not " << wanted;
    const std::string seen = ask_until(*b.node, "avatar " + a.pin, "avatar ", wanted);
    EXPECT_NE(seen.find(wanted), std::string::npos)
        << "B never got A's avatar (" << p->file.filename() << "): " << seen << ", not " << wanted;
  }
  // Both end cleanly (a sanitizer's report would end a node with 1).
  for (User* u : {&a, &b}) {
    const int status = u->node->finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << u->pin << " ended with " << status;
  }
}

// A backup of several pieces: A keeps hundreds of messages of the longest
// text a message holds, random so that it does not compress, written while
// B is away (kept in A's profile; the router relays nothing), so its
// backup passes three pieces of 64000 bytes. The sign-out uploads it
// whole, each piece as the router asks for it; on an empty disk the
// sign-in fetches it whole.
TEST_F(ProfileNodes, ABackupOfSeveralPiecesGoesUpAndComesBackWhole) {
  User a{"1a2b3c4d", "127.0.67.6", "00:16:3e:67:00:06", roots.path() / "a", nullptr};
  User b{"3c4d5e6f", "127.0.67.7", "00:16:3e:67:00:07", roots.path() / "b", nullptr};
  ASSERT_NO_FATAL_FAILURE(meet(a, b));
  b.node.reset();

  std::uint64_t seed = 0x9E3779B97F4A7C15ull;
  const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  constexpr int kMessages = 700;
  for (int m = 0; m < kMessages; ++m) {
    std::string text(256, ' ');  // a message's longest text
    for (char& c : text) {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      c = letters[(seed >> 33) % letters.size()];
    }
    a.node->say("message " + b.pin + " M" + std::to_string(m) + " " + text);
  }
  // The node takes its commands in order: the status comes once every
  // message is stored.
  a.node->say("status");
  ASSERT_FALSE(a.node->next_line("status ", kIdle, std::chrono::seconds(240)).empty());
  const std::vector<std::string> before = messages_of(*a.node);
  ASSERT_EQ(before.size(), std::size_t{kMessages});

  const stdfs::path backup = sign_out_and_find_backup_on_router(a);
  ASSERT_FALSE(backup.empty());
  const std::uintmax_t size = stdfs::file_size(backup);
  EXPECT_GT(size, 3u * 64000u) << "the backup fits in three pieces";

  ASSERT_NO_FATAL_FAILURE(sign_in_from_the_router(a, "backup of " + std::to_string(size) + " bytes",
                                                  "signin_from_router_several_pieces_ms"));
  EXPECT_EQ(messages_of(*a.node), before);
  EXPECT_NE(ask_until(*a.node, "contact " + b.pin, "contact ", "auth=2").find("auth=2"), std::string::npos);
}

}  // namespace
}  // namespace nelvo::runtime::profile_nodes
