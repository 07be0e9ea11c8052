// Two suite nodes, each the whole runtime in its own process, sandbox,
// profile databases and 127.0.66.x address, meet through one overlay-node
// router: they register, sign out and sign in through the login window's
// steps, become contacts, see each other's presence, exchange a message
// that ends read in both stores, and after a restart with the seed node
// switched off reach the router from their stored routers table; a status
// from a deleted contact adds no contact; a file in a node's sync folder and
// a torrent added to its engine join its shares; a film made by ffmpeg is
// found by title, year and language through the router and downloaded by
// the other node, and so is the torrent file from its owner's upload server,
// each copy checked byte for byte. A node that is killed, and one that
// signs out, is shown Offline to its contact. Every
// clock runs 20 times faster, so the router's start-up wait and the
// sign-out's wait pass in moments; the test itself only waits, bounded, for
// lines the nodes write.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "overlay/node_process.h"
#include "runtime/nodes/node_steps.h"
#include "support/sandbox.h"

namespace nelvo::runtime {
namespace {

using overlay::testing::Node;
using namespace node_steps;
namespace stdfs = std::filesystem;

// Runs a Debian tool quietly; false when it is missing or fails.
bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

struct User {
  const char* pin;
  const char* address;
  const char* mac;
  stdfs::path root;
  std::unique_ptr<Node> node;
  stdfs::path sync = {};  // the folder the node shares
};

// The sign-in states the node reports next, in order.
std::vector<std::string> next_states(Node& n, std::size_t count) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(after(n.next_line("event state ", kIdle), "event state "));
  return out;
}

// The SHA-1 of a file as Debian's sha1sum gives it (40 hex digits), or
// what went wrong.
std::string sha1sum_of(const stdfs::path& file) {
  const std::string command = "sha1sum '" + file.string() + "'";
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return "missing peer: sha1sum";
  char buf[128] = {};
  const std::string out = std::fgets(buf, sizeof buf, p) ? buf : "";
  ::pclose(p);
  return out.size() >= 40 ? out.substr(0, 40) : "sha1sum failed: " + out;
}

// A registration waits on line (state 11) and starts the network again
// each time a try ends; quitting then must end the store's machine before
// the network stops, or it starts the network once more while the share
// threads' hooks are being taken away. Each round quits at another point
// of the tries; the node must end cleanly every time (a sanitizer's report
// ends it with 1).
TEST(SuiteNodes, QuittingDuringARegistrationThatNeverGotOnLineEndsCleanly) {
  ASSERT_TRUE(stdfs::exists(suite_node_program())) << "missing peer: " << suite_node_program();
  testing::TempDir roots;
  for (int round = 0; round < 3; ++round) {
    // No seed node and no routers: the registration never gets on line.
    Node n({"--address", "127.0.66.4", "--mac", "00:16:3e:66:00:04", "--clock-scale", "20"},
           roots.path() / std::to_string(round), suite_node_program());
    ASSERT_TRUE(n.ok());
    ASSERT_EQ(n.next_line("event state ", kIdle, std::chrono::seconds(60)), "event state 0");
    n.say("register 5e6f7a8b pw-5e6f7a8b");
    ASSERT_EQ(n.next_line("event state ", kIdle), "event state 11");
    for (int look = 0; look < round; ++look) {
      n.say("status");
      EXPECT_NE(n.next_line("status ", kIdle).find("state=11 online=0"), std::string::npos);
    }
    const int status = n.finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round << ", wait status " << status;
  }
}

TEST(SuiteNodes, TwoUsersMeetThroughARouterAndComeBackWithoutTheSeed) {
  ASSERT_TRUE(stdfs::exists(suite_node_program())) << "missing peer: " << suite_node_program();
  Node router({"--address", "127.0.66.10", "--port", "5660", "--clock-scale", "20"});
  ASSERT_TRUE(router.ok());
  router.say("serve");
  const std::string port = after(router.next_line("event router ", kIdle, std::chrono::seconds(30)), "event router ");
  ASSERT_FALSE(port.empty());

  testing::TempDir roots;
  User a{"1a2b3c4d", "127.0.66.2", "00:16:3e:66:00:02", roots.path() / "a", nullptr};
  User b{"3c4d5e6f", "127.0.66.3", "00:16:3e:66:00:03", roots.path() / "b", nullptr};
  auto start = [&](User& u, bool with_seed) {
    std::vector<std::string> args{"--address", u.address, "--mac", u.mac, "--clock-scale", "20"};
    if (with_seed) args.insert(args.end(), {"--seed", "127.0.66.10:" + port});
    u.node = std::make_unique<Node>(args, u.root, suite_node_program());
    ASSERT_TRUE(u.node->ok());
    u.sync = after(u.node->next_line("event sync ", kIdle, std::chrono::seconds(60)), "event sync ");
    ASSERT_FALSE(u.sync.empty());
    // The store's thread idles, nobody signed in.
    ASSERT_EQ(u.node->next_line("event state ", kIdle, std::chrono::seconds(60)), "event state 0");
  };
  auto sign_in = [&](User& u) {
    u.node->say(std::string("signin ") + u.pin + " pw-" + u.pin);
    // Found on this computer (restored from the sign-out's backup), opened.
    EXPECT_EQ(next_states(*u.node, 3), (std::vector<std::string>{"1", "7", "9"})) << u.pin;
    EXPECT_TRUE(u.node->wait_for("event online", kIdle, std::chrono::seconds(30))) << u.pin;
  };

  // A film made by ffmpeg, which A shares from its first network start.
  const std::string film = "Harbour Lights.mp4";
  const stdfs::path made = roots.path() / "made";
  stdfs::create_directories(made);
  ASSERT_TRUE(run("ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=duration=8:size=160x120:rate=10 "
                  "-metadata date=1987 -metadata language=english -c:v mpeg4 -y '" +
                  (made / film).string() + "'"))
      << "missing peer: ffmpeg";
  const std::string film_sha1 = sha1sum_of(made / film);
  ASSERT_EQ(film_sha1.size(), 40u) << film_sha1;
  const std::string film_size = std::to_string(stdfs::file_size(made / film));

  for (User* u : {&a, &b}) {
    ASSERT_NO_FATAL_FAILURE(start(*u, true));
    Node& n = *u->node;
    if (u == &a) stdfs::copy_file(made / film, a.sync / film);
    // Refused with a message, the store untouched: a name that is no pin,
    // and a sign-out with nobody signed in.
    n.say("register alice pw");
    EXPECT_TRUE(n.next_line("error register: ", kIdle).find("pairs of a digit and a letter") != std::string::npos);
    n.say("signout");
    EXPECT_EQ(n.next_line("error ", kIdle), "error signout: Nobody is signed in");

    n.say(std::string("register ") + u->pin + " pw-" + u->pin);
    EXPECT_EQ(next_states(n, 3), (std::vector<std::string>{"11", "7", "9"})) << u->pin;
    n.say("signout");
    EXPECT_EQ(next_states(n, 2), (std::vector<std::string>{"10", "0"})) << u->pin;
    EXPECT_TRUE(n.wait_for("event signed out", kIdle)) << u->pin;
    // The profile is this computer's now: a new registration would take it.
    n.say("register 9z8y7x6w pw");
    EXPECT_EQ(n.next_line("error ", kIdle).rfind("error register: A profile is kept", 0), 0u);
    sign_in(*u);
    // The router accepted the profile's identity key for the uid.
    EXPECT_TRUE(n.wait_for("event proven 1", kIdle, std::chrono::seconds(30))) << u->pin;
  }

  // A asks, B accepts: both rows at auth 2.
  a.node->say(std::string("request ") + b.pin);
  EXPECT_NE(ask_until(*b.node, std::string("contact ") + a.pin, "contact ", "auth=").find("auth=0"), std::string::npos);
  b.node->say(std::string("accept ") + a.pin);
  EXPECT_NE(ask_until(*a.node, std::string("contact ") + b.pin, "contact ", "auth=2").find("auth=2"), std::string::npos);

  // A's presence reaches B only through A's contact list at the router,
  // which A's message 182 (sent on B's acceptance) filled: A logged in
  // before it had contacts.
  a.node->say("presence 2");
  EXPECT_NE(ask_until(*b.node, std::string("contact ") + a.pin, "contact ", "status=2").find("status=2"),
            std::string::npos);
  // A message stored unread on both sides, read by B, and B's receipt marks
  // it read in A's store.
  a.node->say(std::string("message ") + b.pin + " M1 hello from a");
  EXPECT_NE(ask_messages_until(*b.node, "message M1 from=1a2b3c4d to=3c4d5e6f read=0 hello from a"), "");
  b.node->say("read M1");
  EXPECT_NE(ask_messages_until(*b.node, "read=1").find("message M1 from=1a2b3c4d to=3c4d5e6f read=1 hello from a"),
            std::string::npos);
  EXPECT_NE(ask_messages_until(*a.node, "read=1").find("message M1 from=1a2b3c4d to=3c4d5e6f read=1 hello from a"),
            std::string::npos);

  // A burst of messages: each receipt that comes back to A draws one of its
  // unread messages again, often one whose first copy is still on its way,
  // so B gets some twice and must store each once. Once A has every receipt
  // a last message follows the copies down the same links: when it is at B,
  // so are they.
  const int burst = 30;
  auto burst_id = [](int i) { return "B" + std::to_string(100 + i); };
  for (int i = 0; i < burst; ++i) a.node->say(std::string("message ") + b.pin + " " + burst_id(i) + " burst");
  std::string at_a;
  for (int i = 0; i < 300 && ((at_a = messages_of(*a.node)).find(burst_id(burst - 1)) == std::string::npos ||
                              at_a.find("read=0") != std::string::npos);
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(at_a.find("read=0"), std::string::npos) << at_a;
  a.node->say(std::string("message ") + b.pin + " Z1 last");
  const std::string at_b = ask_messages_until(*b.node, "message Z1 ");
  std::string not_once;  // the ids B stores other than once, with their count
  for (int i = 0; i < burst; ++i) {
    const std::string line = "message " + burst_id(i) + " from=1a2b3c4d to=3c4d5e6f ";
    std::size_t count = 0;
    for (std::size_t at = at_b.find(line); at != std::string::npos; at = at_b.find(line, at + 1)) ++count;
    if (count != 1) not_once += " " + burst_id(i) + "x" + std::to_string(count);
  }
  EXPECT_EQ(not_once, "") << at_b;

  // The indexer takes a film's title from its name and leaves its year and
  // language to the user's edit, which the next indexing run applies.
  const std::string film_item = " " + film_sha1 + ":" + film_size + ":" + film;
  EXPECT_NE(ask_until(*a.node, "shares", "shares ", film_item).find(film_item), std::string::npos);
  a.node->say("details 1987 english " + film);

  // Both quit (signed out on the way) and start again with no seed node:
  // the router comes from the settings database's routers table. A file put
  // in A's sync folder meanwhile is shared from the next network start, its
  // hash the one sha1sum gives (a document shorter than 32 KiB is not
  // shared).
  const std::string shared_name = "Concert 1999 english.rtf";
  for (User* u : {&a, &b}) {
    u->node.reset();
    if (u == &a) testing::write_file_bytes(a.sync / shared_name, "{\\rtf1 " + std::string(40000, 'c') + "}\n");
    ASSERT_NO_FATAL_FAILURE(start(*u, false));
    u->node->say("routers");
    EXPECT_EQ(u->node->next_line("routers ", kIdle), "routers 1 127.0.66.10:" + port) << u->pin;
    sign_in(*u);
  }
  for (User* u : {&a, &b}) EXPECT_TRUE(u->node->wait_for("event proven 1", kIdle, std::chrono::seconds(30))) << u->pin;
  const std::string sha1 = sha1sum_of(a.sync / shared_name);
  ASSERT_EQ(sha1.size(), 40u);
  // Beside it the sign-out's profile backup, kept in the same folder.
  const std::string item = " " + sha1 + ":40009:" + shared_name;
  EXPECT_NE(ask_until(*a.node, "shares", "shares ", item).find(item), std::string::npos);
  // B signed in last: its "Online" reached A, a contact of B's at the
  // router since A's login. A's change to Busy reaches B.
  const std::string b_seen = ask_until(*a.node, std::string("contact ") + b.pin, "contact ", "status=1");
  EXPECT_NE(b_seen.find("status=1"), std::string::npos) << b_seen;
  a.node->say("presence 3");
  EXPECT_NE(ask_until(*b.node, std::string("contact ") + a.pin, "contact ", "status=3").find("status=3"),
            std::string::npos);

  // A's computer drops off the network without a word (killed): the router
  // tells A's contacts, and B shows A Offline. A comes back, and then signs
  // out: B shows A Offline again.
  {
    // The killed node's stdin is closed: the "quit" its holder writes must
    // not end this test.
    std::signal(SIGPIPE, SIG_IGN);
    ::kill(a.node->pid(), SIGKILL);
    a.node.reset();
    EXPECT_NE(ask_until(*b.node, std::string("contact ") + a.pin, "contact ", "status=0").find("status=0"),
              std::string::npos);
    ASSERT_NO_FATAL_FAILURE(start(a, false));
    sign_in(a);
    EXPECT_TRUE(a.node->wait_for("event proven 1", kIdle, std::chrono::seconds(30)));
    a.node->say("presence 2");
    EXPECT_NE(ask_until(*b.node, std::string("contact ") + a.pin, "contact ", "status=2").find("status=2"),
              std::string::npos);
    a.node->say("signout");
    EXPECT_TRUE(a.node->wait_for("event signed out", kIdle, std::chrono::seconds(60)));
    EXPECT_NE(ask_until(*b.node, std::string("contact ") + a.pin, "contact ", "status=0").find("status=0"),
              std::string::npos);
  }

  // B deletes A while A is away (B's notice to A goes nowhere). A comes
  // back with B still among the contacts of its login, so its status
  // reaches B's deleted row: B adds no contact and tells A, whose row goes
  // too (the sign that the status arrived).
  a.node.reset();
  b.node->say(std::string("unlink ") + a.pin);
  EXPECT_NE(ask_until(*b.node, "status", "status ", "contacts=0/1").find("contacts=0/1"), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(start(a, false));
  sign_in(a);
  EXPECT_TRUE(a.node->wait_for("event proven 1", kIdle, std::chrono::seconds(30)));
  a.node->say("presence 2");
  EXPECT_EQ(ask_until(*a.node, std::string("contact ") + b.pin, "contact ", "none"), std::string("contact ") + b.pin + " none");
  EXPECT_NE(ask_until(*b.node, "status", "status ", "contacts=").find("contacts=0/1"), std::string::npos);

  // B looks for the film by title, year and language through the router:
  // the same search with another year, asked first, finds nothing. B then
  // downloads the film from A's upload server, the copy's hash the one
  // sha1sum gives.
  {
    b.node->say("search 8 5 1988 english harbour");
    b.node->say("search 7 5 1987 english harbour");
    std::string found;
    bool other_year = false;
    for (int i = 0; i < 50 && found.empty(); ++i) {
      const std::string line = b.node->next_line("result ", kIdle, std::chrono::seconds(30));
      if (line.empty()) break;
      other_year = other_year || line.starts_with("result 8 ");
      if (line.starts_with("result 7 ")) found = line;
    }
    EXPECT_FALSE(other_year);
    const std::string head = "result 7 " + film_sha1 + " " + film_size + " 127.0.66.2:";
    ASSERT_EQ(found.rfind(head, 0), 0u) << found;
    EXPECT_NE(found.find(" year=1987 language=english " + film), std::string::npos) << found;
    const std::string owner = found.substr(head.size() - 11, found.find(' ', head.size()) - head.size() + 11);
    b.node->say("stop 7");
    b.node->say("stop 8");
    b.node->say("get " + film_sha1 + " " + film_size + " " + owner + " " + film);
    EXPECT_TRUE(b.node->wait_for("event downloaded " + film, kIdle, std::chrono::seconds(60)));
    EXPECT_EQ(sha1sum_of(b.sync / film), film_sha1);
    // The finished download joins B's own shares.
    EXPECT_NE(ask_until(*b.node, "shares", "shares ", film_item).find(film_item), std::string::npos);
  }

  // A torrent made by mktorrent, added to B's engine: B shares a copy of the
  // ".torrent" file from its sync folder at once, byte for byte.
  {
    testing::write_file_bytes(made / "payload.bin", std::string(70000, 'p'));
    const stdfs::path torrent = made / "payload.torrent";
    const std::string command = "mktorrent -p -a http://127.0.0.1:9/announce -o '" + torrent.string() + "' '" +
                                (made / "payload.bin").string() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << "missing peer: mktorrent";
    b.node->say("torrent " + torrent.string());
    const std::string offered = " " + sha1sum_of(torrent) + ":" + std::to_string(stdfs::file_size(torrent)) +
                                ":payload.torrent";
    EXPECT_NE(ask_until(*b.node, "shares", "shares ", offered).find(offered), std::string::npos);
    EXPECT_EQ(testing::read_file_bytes(b.sync / "payload.torrent"), testing::read_file_bytes(torrent));
    // B's upload server offers it: A finds it by its title through the
    // router (any kind of file) and downloads it from B. A router answers
    // a search from the records it holds when the search starts, and B's
    // new record reaches it on B's next upkeep: A asks again, with a new
    // search id, until the router has it.
    const std::string tail = " " + sha1sum_of(torrent) + " " + std::to_string(stdfs::file_size(torrent)) +
                             " 127.0.66.3:";
    std::string head, found;
    for (int id = 9; id < 40 && found.empty(); ++id) {
      a.node->say("search " + std::to_string(id) + " 10 -- -- payload");
      head = "result " + std::to_string(id) + tail;
      found = a.node->next_line("result " + std::to_string(id) + " ", kIdle, std::chrono::seconds(5));
      a.node->say("stop " + std::to_string(id));
    }
    ASSERT_EQ(found.rfind(head, 0), 0u) << found;
    const std::string owner = found.substr(head.size() - 11, found.find(' ', head.size()) - head.size() + 11);
    a.node->say("get " + sha1sum_of(torrent) + " " + std::to_string(stdfs::file_size(torrent)) + " " + owner +
                " payload.torrent");
    EXPECT_TRUE(a.node->wait_for("event downloaded payload.torrent", kIdle, std::chrono::seconds(60)));
    EXPECT_EQ(testing::read_file_bytes(a.sync / "payload.torrent"), testing::read_file_bytes(torrent));
  }
}

}  // namespace
}  // namespace nelvo::runtime
