// The wire-names check: on a small tree of its own (the real tree is its own
// ctest entry), an overlay message id or a presence value spelled as a bare
// number where a message is sent or a presence is set or compared fails and
// is named; the same sites by name pass, and so do the tables that give the
// numbers, comments and texts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/child_process.h"
#include "support/sandbox.h"
#include "support/source_paths.h"

namespace nelvo::core {
namespace {

namespace stdfs = std::filesystem;

// The checker is run as a separate program from the tools directory, so these tests see only its
// exit code and output.
std::string checker() { return nelvo::testing::tools_dir().string() + "/includegraph/nelvo-wirenames"; }

// Each test gets a fresh fixture and so its own temporary tree; files written by one test can't
// add findings to another.
class WireNames : public ::testing::Test {
 protected:
  // Names are relative to src under the temporary root, and missing parent directories are made
  // first because opening an ofstream doesn't create them. The stream is a temporary, so the text
  // is flushed and the file closed before the checker can run.
  void write(const std::string& name, const std::string& text) {
    const stdfs::path path = m_dir.path() / "src" / name;
    stdfs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  // An empty list means the checker gets the tree alone, with no second argument. Otherwise the
  // text is saved as allowed.txt in the root, outside src, and its path is passed after the tree.
  testing::ProgramResult check(const std::string& allowed = {}) {
    if (allowed.empty()) return testing::run_program({checker(), m_dir.path().string()});
    std::ofstream(m_dir.path() / "allowed.txt") << allowed;
    return testing::run_program({checker(), m_dir.path().string(), (m_dir.path() / "allowed.txt").string()});
  }

 private:
  testing::TempDir m_dir;
};

TEST_F(WireNames, NamedSitesAndTheTablesThatGiveTheNumbersPass) {
  write("net/ids.h",
        "enum message_id : unsigned char {\n  msg_fetch = 189,\n  msg_write = 196,\n};\n"
        "enum presence_code : unsigned char { presence_offline = 0, presence_online = 1 };\n");
  // Each line is a near miss: an id inside a comment or a string, a number in a later argument on
  // the next line, a number inside a call that yields the id, and a declaration with a zero
  // initializer. The separator in 1'000 must not be taken for the start of a character literal.
  write("net/send.cpp",
        "#include \"net/ids.h\"\n"
        "// send_message(nullptr, 189, x) in a comment, and a text:\n"
        "void f(Store& store, Link& link) {\n"
        "  store.send_message(msg_fetch, \"send_message(189, \\\"x\\\")\");\n"
        "  tpeer::send_message(nullptr, msg_write,\n      payload(1));\n"
        "  queue_message(link, id_of(3), body);\n"
        "  store.set_status(presence_online);\n"
        "  if (store->presence.load() == presence_offline) store->set_status(presence_online);\n"
        "  std::uint8_t Presence = 0;\n"
        "  const int count = 1'000;\n"
        "}\n");
  const auto result = check();
  EXPECT_EQ(result.exit_code, 0) << result.output;
  // A passing run must also be silent, so any stray message fails the test.
  EXPECT_EQ(result.output, "");
}

TEST_F(WireNames, BareIdsAndPresencesFailAndAreNamed) {
  write("uid/signin.cpp",
        "void g(Store& store) {\n"
        "  store.send_message(189,\n"
        "                     alias + \".pgp\");\n"
        "  tpeer::send_message(nullptr, 196, text);\n"
        "  queue_plain(leaf, std::uint8_t(7), call);\n"
        "  store.set_status(1);\n"
        "  if (store->presence.load() == 0) return;\n"
        "  presence = 0;\n"
        "  switch (Presence) {\n    case 1: break;\n    case presence_busy: break;\n  }\n"
        "}\n");
  const auto result = check();
  EXPECT_EQ(result.exit_code, 1);
  // The whole output is compared, so order, wording and the absence of extra findings all matter.
  EXPECT_EQ(result.output,
            "src/uid/signin.cpp:2: send_message with a bare message id\n"
            "src/uid/signin.cpp:4: send_message with a bare message id\n"
            "src/uid/signin.cpp:5: queue_plain with a bare message id\n"
            "src/uid/signin.cpp:6: set_status with a bare presence\n"
            "src/uid/signin.cpp:7: a presence set or compared as a bare number\n"
            "src/uid/signin.cpp:8: a presence set or compared as a bare number\n"
            "src/uid/signin.cpp:10: a case of a presence as a bare number\n");
}

// The router door's frame ids and the DHT's keyword categories: bare at a
// compare fail, by name pass.
TEST_F(WireNames, BareDoorFrameIdsAndDhtCategoriesFailAndNamedOnesPass) {
  write("overlay/door.cpp",
        "bool door(const FirstBytes& first, const Door& d, Record& r) {\n"
        "  if (first.kind == FirstBytes::frame && first.id == 5) return true;\n"
        "  if (first.id == door_tunnel || is_door_push(first.id)) return true;\n"
        "  if (static_cast<std::uint8_t>(d.head[2]) != 98 || d.body_length > 180) return false;\n"
        "  if (static_cast<std::uint8_t>(d.head[2]) != kRouterChallengeId) return false;\n"
        "  r.dht_category = 4;\n"
        "  r.dht_category = dht_keyword_byte(DhtKeywordCategory::video);\n"
        "  std::uint8_t dht_category = 0;\n"
        "  if (7 == r.dht_category) return true;\n"
        "  return false;\n"
        "}\n");
  const auto result = check();
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.output,
            "src/overlay/door.cpp:2: a door frame id compared as a bare number\n"
            "src/overlay/door.cpp:4: a door frame id compared as a bare number\n"
            "src/overlay/door.cpp:6: a DHT category set or compared as a bare number\n"
            "src/overlay/door.cpp:9: a DHT category set or compared as a bare number\n");
}

TEST_F(WireNames, AnAllowedSitePassesAndNoOtherAndAnUnreadableListIsAnError) {
  write("a/a.cpp", "void h() {\n  send_message(180, x);\n  send_message(181, y);\n}\n");
  auto result = check("src/a/a.cpp:2  # still bare\n");
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.output, "src/a/a.cpp:3: send_message with a bare message id\n");
  result = testing::run_program({checker(), "/nonexistent-tree", "/nonexistent-list"});
  // Exit code 2 keeps a run that couldn't be done apart from 1, which means bare numbers were
  // found.
  EXPECT_EQ(result.exit_code, 2);
}

}  // namespace
}  // namespace nelvo::core
