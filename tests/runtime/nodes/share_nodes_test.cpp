// A file shared with a contact arrives. Three suite nodes (A and C send, B
// receives), each the whole runtime in its own process, sandbox and
// 127.0.69.x address, meet through one overlay-node router; B has both as
// accepted contacts. Each case is a file offered to B, taken or refused
// through B's transfer window as its tiles show it (the node reads its
// forms offscreen): whole files arrive byte for byte (sha256sum), and
// whatever goes wrong leaves B's chosen folder empty. What a peer may send
// besides a real share is sent raw ("say"). Every clock runs 20 times
// faster, so B's bounded wait for a silent sender passes in moments; the
// test only waits, bounded, for lines the nodes write.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.h"
#include "overlay/node_process.h"
#include "runtime/nodes/node_steps.h"
#include "support/sandbox.h"

namespace nelvo::runtime::share_nodes {
namespace {

using overlay::testing::Node;
using overlay::testing::sha256sum_of;
using overlay::testing::words;
using namespace node_steps;
namespace stdfs = std::filesystem;

struct Peer {
  const char* pin;
  const char* address;
  const char* mac;
  std::unique_ptr<Node> node;
};

std::vector<std::string> names_in(const stdfs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  return out;
}

// A node's tile for an operation `op` on `name`: its ThreadID and session.
struct Offer {
  std::string tid, session;
};
// Why the last transfer a node ended ended, as its share steps logged it
// (in full: the tile shows the text fitted to its width).
std::string g_why = "(no reason told)";

// The next line of a node, the share steps' reason noted on the way.
std::string next_of(Node& n, std::chrono::seconds limit) {
  const std::string line = n.next_line("", kIdle, limit);
  if (const auto at = line.find(" ended: "); line.rfind("log share ", 0) == 0 && at != std::string::npos)
    g_why = line.substr(at + 8);
  return line;
}

Offer tile_of(Node& n, const std::string& op, const std::string& name) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    const std::string line = next_of(n, std::chrono::seconds(5));
    if (line.rfind("event transfer new ", 0) != 0) continue;
    const auto w = words(line);
    // event transfer new <tid> <op> <session> <size> <name>
    if (w.size() >= 8 && w[4] == op && w[7] == name) return {w[3], w[5]};
  }
  return {};
}

// Once the node answered this, it has taken every line said before.
void settled(Node& n) {
  n.say("transfers");
  for (std::string line = "-"; !line.empty() && line != "transfers end";) line = next_of(n, std::chrono::seconds(20));
}

// What B tells of that tile next: "end ring=<v>/<max>", or "error " and
// why the transfer ended.
std::string outcome(Node& b, const std::string& tid, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    const std::string line = next_of(b, std::chrono::seconds(5));
    if (line.rfind("event transfer end " + tid + " ", 0) == 0) return "end " + after(line, "event transfer end " + tid + " ");
    if (line.rfind("event transfer error " + tid + " ", 0) == 0) return "error " + g_why;
  }
  return "(nothing told)";
}

// The bytes B's receive has taken so far (the item's count), once some.
bool some_arrived(Node& b, const std::string& tid) {
  for (int i = 0; i < 500; ++i) {
    b.say("transfers");
    std::string found;
    for (std::string line; (line = next_of(b, std::chrono::seconds(20))) != "transfers end" && !line.empty();)
      if (line.rfind("transfer " + tid + " ", 0) == 0) found = line;
    if (found.find(" moved=") != std::string::npos && found.find(" moved=0 ") == std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

std::string head_of(const std::string& id, const char* from, const char* to) {
  return id + "|0|0|0|0|" + from + "|0|0|0|0|" + to;
}

TEST(ShareNodes, AFileSharedWithAContactArrivesWholeOrLeavesNothing) {
  ASSERT_TRUE(stdfs::exists(suite_node_program())) << "missing peer: " << suite_node_program();
  ASSERT_EQ(sha256sum_of("/dev/null").size(), 64u) << "missing peer: sha256sum";
  Node router({"--address", "127.0.69.10", "--port", "5690", "--clock-scale", "20"});
  ASSERT_TRUE(router.ok());
  router.say("serve");
  const std::string port = after(router.next_line("event router ", kIdle, std::chrono::seconds(30)), "event router ");
  ASSERT_FALSE(port.empty());

  testing::TempDir roots;
  Peer a{"1a2b3c4d", "127.0.69.2", "00:16:3e:69:00:02", nullptr};
  Peer b{"3c4d5e6f", "127.0.69.3", "00:16:3e:69:00:03", nullptr};
  Peer c{"5e6f7a8b", "127.0.69.4", "00:16:3e:69:00:04", nullptr};
  // The three start side by side: registered, then signed in again (the
  // router knows a user by pin from the next sign-in).
  for (Peer* p : {&a, &b, &c}) {
    p->node = std::make_unique<Node>(std::vector<std::string>{"--address", p->address, "--mac", p->mac,
                                                              "--clock-scale", "20", "--seed", "127.0.69.10:" + port},
                                     roots.path() / p->pin, suite_node_program());
    ASSERT_TRUE(p->node->ok());
  }
  const std::pair<std::string, std::string> steps[] = {
      {"", "event state 0"}, {"register ", "event state 9"}, {"signout", "event signed out"}, {"signin ", "event proven 1"}};
  for (const auto& [command, done] : steps) {
    for (Peer* p : {&a, &b, &c})
      if (!command.empty()) p->node->say(command.back() == ' ' ? command + p->pin + " pw-" + p->pin : command);
    for (Peer* p : {&a, &b, &c}) ASSERT_TRUE(p->node->wait_for(done, kIdle, std::chrono::seconds(60))) << p->pin << ": " << done;
  }
  for (Peer* p : {&a, &c}) {
    p->node->say(std::string("request ") + b.pin);
    ASSERT_NE(ask_until(*b.node, std::string("contact ") + p->pin, "contact ", "auth=").find("auth=0"),
              std::string::npos);
    b.node->say(std::string("accept ") + p->pin);
    ASSERT_NE(ask_until(*p->node, std::string("contact ") + b.pin, "contact ", "auth=2").find("auth=2"),
              std::string::npos);
  }

  // The files: 20 MiB of random bytes (NUL and "|" among them), 100 KiB of
  // them for the cases that stop half way, and an empty one.
  const stdfs::path made = roots.path() / "made";
  stdfs::create_directories(made);
  std::string big(20u << 20, '\0');
  std::mt19937_64 random(100);
  for (auto& ch : big) ch = static_cast<char>(random() & 0xFF);
  ASSERT_NE(big.find('\0'), std::string::npos);
  ASSERT_NE(big.find('|'), std::string::npos);
  testing::write_file_bytes(made / "big.bin", big);
  testing::write_file_bytes(made / "empty.bin", "");
  testing::write_file_bytes(made / "ten.bin", "0123456789");
  const std::string big_sum = sha256sum_of(made / "big.bin");
  ASSERT_EQ(big_sum.size(), 64u) << big_sum;

  const std::string ten = "0123456789";
  const std::string ten_b64 = core::base64(ten);
  // A raw offer from `from` of a 10-byte file under a session of the test's.
  auto raw = [&](Peer& from, const std::string& id, const std::string& verb) {
    from.node->say(std::string("say ") + b.pin + " share|" + head_of(id, from.pin, b.pin) + "|" + verb);
  };
  auto write10 = [&](Peer& from, const std::string& id, std::int64_t offset) {
    raw(from, id, "write|" + std::to_string(offset) + "|10|10|" + ten_b64);
  };

  struct Case {
    const char* what;
    std::string name;
    // Offers the file to B (and may act before B accepts).
    std::function<void(const std::string& session)> before;
    bool accept;
    // Acts once B accepted (the tile's id and session).
    std::function<void(const Offer&)> after;
    // What B's tile tells at its end.
    std::string told;
    // The file B's folder holds then, and its sum ("" none).
    std::string sum;
    // A raw offer's size (the test's own writes), 10 unless told.
    std::size_t size = 10;
  };
  // A raw offer of 100,000 bytes (of the big file): a first read of 32000,
  // one of 48000, and the last 20000, which B asks only once it holds the
  // rest. The test answers as a sender would, or as no sender should.
  const std::string hundred = big.substr(0, 100'000);
  auto write_part = [&](const std::string& session, std::size_t offset, std::size_t length) {
    raw(a, session,
        "write|" + std::to_string(offset) + "|" + std::to_string(length) + "|100000|" +
            core::base64(hundred.substr(offset, length)));
  };
  // Waits until B's tile counts `bytes` taken (B has asked what follows).
  auto holds = [&](const std::string& tid, std::size_t bytes) {
    for (int i = 0; i < 500; ++i) {
      b.node->say("transfers");
      bool there = false;
      for (std::string line; (line = next_of(*b.node, std::chrono::seconds(20))) != "transfers end" && !line.empty();)
        there = there || (line.rfind("transfer " + tid + " ", 0) == 0 &&
                          line.find(" moved=" + std::to_string(bytes) + " ") != std::string::npos);
      if (there) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  };
  testing::write_file_bytes(made / "hundred.bin", hundred);
  const std::vector<Case> cases{
      {"20 MiB of random bytes", "big.bin", {}, true, {}, "end ring=20971520/20971520", big_sum},
      {"an empty file", "empty.bin", {}, true, {}, "end ring=0/0", sha256sum_of(made / "empty.bin")},
      {"writes answered out of order", "order.bin", {}, true,
       [&](const Offer& o) {
         // Both open reads answered, the later first; then the last range,
         // once B holds the rest and has asked it.
         write_part(o.session, 32000, 48000);
         write_part(o.session, 0, 32000);
         EXPECT_TRUE(holds(o.tid, 80000));
         write_part(o.session, 80000, 20000);
       },
       "end ring=100000/100000", sha256sum_of(made / "hundred.bin"), 100'000},
      {"a write for bytes not asked yet", "early-end.bin", {}, true,
       [&](const Offer& o) { write_part(o.session, 80000, 20000); },
       "error The contact sent bytes that were not asked for", "", 100'000},
      {"a write outside the offer", "outside.bin", {}, true,
       [&](const Offer& o) { write10(a, o.session, 20); },
       "error The contact sent bytes outside the offered file", ""},
      {"a write before the offer was accepted", "early.bin", [&](const std::string& id) { write10(a, id, 0); }, false,
       {}, "error The contact sent bytes before the share was accepted", ""},
      {"a write from another peer", "ten.bin", {}, true,
       [&](const Offer& o) {
         // C's bytes for A's session change nothing: A's own arrive.
         c.node->say(std::string("say ") + b.pin + " share|" + head_of(o.session, c.pin, b.pin) + "|write|0|10|10|" +
                     core::base64("CCCCCCCCCC"));
         c.node->say(std::string("say ") + b.pin + " share|" + head_of(o.session, c.pin, b.pin) + "|cancel|true");
         write10(a, o.session, 0);
       },
       "end ring=10/10", sha256sum_of(made / "ten.bin")},
  };

  int round = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const stdfs::path folder = roots.path() / ("in-" + std::to_string(++round));
    stdfs::create_directories(folder);
    const bool real = k.name != "ten.bin" && stdfs::exists(made / k.name);
    const std::string id = "00000000000000000000000000000A0" + std::to_string(round);
    if (real) {
      a.node->say(std::string("share ") + b.pin + " " + (made / k.name).string());
    } else {
      raw(a, id, "request|" + std::to_string(k.size) + "|" + k.name);
    }
    const Offer offer = tile_of(*b.node, "receive", stdfs::path(k.name).filename().string());
    if (offer.tid.empty()) {
      ADD_FAILURE() << "B shows no offer";
      continue;
    }
    if (!real) {
      EXPECT_EQ(offer.session, id);
    }
    if (k.before) k.before(offer.session);
    if (k.accept) {
      b.node->say("accept " + offer.tid + " " + folder.string());
      settled(*b.node);
    }
    if (k.after) k.after(offer);
    EXPECT_EQ(outcome(*b.node, offer.tid), k.told);
    if (k.told.rfind("error ", 0) == 0) b.node->say("skip " + offer.tid);
    if (k.sum.empty()) {
      EXPECT_TRUE(names_in(folder).empty()) << names_in(folder).front();
    } else {
      EXPECT_EQ(names_in(folder), std::vector<std::string>{stdfs::path(k.name).filename().string()});
      EXPECT_EQ(sha256sum_of(folder / stdfs::path(k.name).filename()), k.sum);
    }
  }
  EXPECT_FALSE(stdfs::exists(roots.path() / "escape.bin"));

  // Offers that fail at once make nothing at B (no operation, tile or
  // worker): B answers "cancel" and says why. So does every offer past the
  // 32 tiles listed, errors not yet skipped among them.
  auto refused = [&](const std::string& id, const std::string& why) {
    // B's lines up to its refusal: no tile came before it.
    for (std::string line = "-"; !line.empty();) {
      line = next_of(*b.node, std::chrono::seconds(20));
      if (line.rfind("event transfer new ", 0) == 0 && line.find(" " + id + " ") != std::string::npos) return false;
      if (line == std::string("log share an offer from ") + a.pin + " refused: " + why) break;
    }
    b.node->say("transfers");
    bool listed = false;
    for (std::string line; (line = next_of(*b.node, std::chrono::seconds(20))) != "transfers end" && !line.empty();)
      listed = listed || line.find(" " + id + " ") != std::string::npos;
    return !listed;
  };
  const std::pair<std::string, std::string> bad_offers[] = {
      {"request|10|../escape.bin", "a name that is no plain file name"},
      {"request|10|sub/inner.bin", "a name that is no plain file name"},
      {"request|10|..", "a name that is no plain file name"},
      {"request|-5|minus.bin", "a file of no size"},
  };
  int bad = 0;
  for (const auto& [verb, why] : bad_offers) {
    SCOPED_TRACE(verb);
    const std::string id = "000000000000000000000000000000B" + std::to_string(++bad);
    raw(a, id, verb);
    EXPECT_TRUE(refused(id, why));
  }
  std::vector<std::string> errors;  // the tids of tiles that ended in an error
  for (int i = 0; i < 32; ++i) {
    const std::string id = "0000000000000000000000000000C" + std::to_string(100 + i);
    raw(a, id, "request|10|early-" + std::to_string(i) + ".bin");
    write10(a, id, 0);
    const Offer offer = tile_of(*b.node, "receive", "early-" + std::to_string(i) + ".bin");
    ASSERT_FALSE(offer.tid.empty()) << "offer " << i;
    ASSERT_EQ(outcome(*b.node, offer.tid), "error The contact sent bytes before the share was accepted");
    errors.push_back(offer.tid);
  }
  {
    const std::string id = "0000000000000000000000000000C200";
    raw(a, id, "request|10|one-too-many.bin");
    EXPECT_TRUE(refused(id, "32 offers listed already"));
  }
  // One error skipped makes room for one offer.
  b.node->say("skip " + errors.back());
  EXPECT_EQ(outcome(*b.node, errors.back()).rfind("end ", 0), 0u);
  errors.pop_back();
  raw(a, "0000000000000000000000000000C201", "request|10|room.bin");
  const Offer room = tile_of(*b.node, "receive", "room.bin");
  EXPECT_EQ(room.session, "0000000000000000000000000000C201");
  b.node->say("cancel " + room.tid);
  EXPECT_EQ(outcome(*b.node, room.tid).rfind("end ", 0), 0u);
  for (const std::string& tid : errors) {
    b.node->say("skip " + tid);
    EXPECT_EQ(outcome(*b.node, tid).rfind("end ", 0), 0u);
  }

  // Half way (B holds its tile paused after the first bytes): the sender
  // cancels, the sender's program is killed (B, going on, waits for it
  // only so long), the receiver's program closes. B's folder stays empty
  // each time.
  testing::write_file_bytes(made / "half.bin", big.substr(0, 4u << 20));
  struct Stop {
    const char* what;
    Peer* sender;
    std::function<void(const std::string& sender_tid, const std::string& tid)> stop;
    std::string told;  // "" : B itself is gone
  };
  const std::vector<Stop> stops{
      {"the sender cancels", &a, [&](const std::string& tid, const std::string&) { a.node->say("cancel " + tid); },
       "end "},
      {"the sender's program is killed", &a,
       [&](const std::string&, const std::string& tid) {
         std::signal(SIGPIPE, SIG_IGN);
         ::kill(a.node->pid(), SIGKILL);
         b.node->say("pause " + tid);
       },
       "error The contact stopped sending the file"},
      {"the receiver's program closes", &c,
       [&](const std::string&, const std::string&) {
         const int status = b.node->finish();
         EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
       },
       ""},
  };
  for (const Stop& s : stops) {
    SCOPED_TRACE(s.what);
    const stdfs::path folder = roots.path() / ("in-" + std::to_string(++round));
    stdfs::create_directories(folder);
    Node& from = *s.sender->node;
    from.say(std::string("share ") + b.pin + " " + (made / "half.bin").string());
    const std::string sender_tid = tile_of(from, "share", "half.bin").tid;
    const Offer offer = tile_of(*b.node, "receive", "half.bin");
    if (offer.tid.empty()) {
      ADD_FAILURE() << "B shows no offer";
      continue;
    }
    b.node->say("accept " + offer.tid + " " + folder.string());
    b.node->say("pause " + offer.tid);
    if (!some_arrived(*b.node, offer.tid)) {
      ADD_FAILURE() << "no bytes arrived";
      continue;
    }
    s.stop(sender_tid, offer.tid);
    if (!s.told.empty()) {
      EXPECT_EQ(outcome(*b.node, offer.tid).rfind(s.told, 0), 0u);
    }
    EXPECT_TRUE(names_in(folder).empty());
  }
}

}  // namespace
}  // namespace nelvo::runtime::share_nodes
