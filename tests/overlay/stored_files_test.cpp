// The leaf's stored-file client against a fake identity store: fetches in
// pieces, the sign-in states the replies drive, uploads continued on 193,
// and the pieces it must not write.
#include "overlay/stored_files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "overlay/link.h"
#include "support/uid_state_printer.h"

namespace nelvo::overlay {
namespace {

namespace fs = std::filesystem;

ByteString read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

ByteString pattern(std::size_t n) {
  ByteString out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>((i * 97 + i / 13) & 0xFF));
  return out;
}

class StoredFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() /
           ("nelvo-files-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    events.clear();
    sent.clear();
    imports = 0;
    fs::create_directories(root / "sync");
    fs::create_directories(root / "transactions");
    StoredFileHost h;
    h.state = [this] { return state; };
    h.set_state = [this](uid::TUIDState s) { state = s; };
    h.profile_open = [this] { return open; };
    h.uid = [] { return ByteString("1A2B3C4D"); };
    h.sync_folder = [this] { return root / "sync"; };
    h.transactions_folder = [this] { return root / "transactions"; };
    h.backup_name = [] { return ByteString("me"); };
    h.import_profile = [this] { ++imports; };
    h.file_received = [this](const ByteString& n) { events.push_back("received " + n); };
    h.avatar_received = [this](const ByteString& n) { events.push_back("avatar " + n); };
    h.avatar_missing = [this](const ByteString& n) { events.push_back("avatar missing " + n); };
    h.contact_profile_received = [this](const ByteString& n) { events.push_back("contact " + n); };
    h.contact_profile_missing = [this](const ByteString& n) { events.push_back("contact missing " + n); };
    h.sign_out_done = [this] { events.push_back("signed out"); };
    h.backup_stored = [this] { events.push_back("backup stored"); };
    h.start_sign_out_timer = [this] { events.push_back("timer"); };
    h.upload_progressed = [this] { events.push_back("progress"); };
    h.send = [this](std::uint8_t id, const ByteString& p) { sent.push_back({id, p}); };
    files = std::make_unique<tstored_files>(h);
  }
  void TearDown() override { fs::remove_all(root); }

  static ByteString piece(const ByteString& name, std::size_t offset, const ByteString& whole) {
    return name + ";" + std::to_string(offset) + ";" + std::to_string(whole.size()) + ";" +
           whole.substr(offset, 64000);
  }

  fs::path root;
  uid::TUIDState state = uid::TUIDState::signed_in;
  bool open = true;
  int imports = 0;
  std::vector<ByteString> events;
  std::vector<Frame> sent;
  std::unique_ptr<tstored_files> files;
};

TEST_F(StoredFiles, FetchInThreePiecesAsksForTheNextOffsets) {
  const ByteString whole = pattern(150000);
  files->fetch("avatar.pgp");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].id, msg_fetch_file);
  EXPECT_EQ(sent[0].payload, "1A2B3C4D;avatar.pgp");
  // A piece at an offset it does not expect, or of a file it did not ask
  // for, is not written.
  files->route_file_reply(piece("avatar.pgp", 64000, whole));
  files->route_file_reply(piece("other.pgp", 0, whole));
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_FALSE(fs::exists(root / "sync/other.pgp"));
  for (std::size_t offset : {0u, 64000u, 128000u}) files->route_file_reply(piece("avatar.pgp", offset, whole));
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].id, msg_fetch_file_next);
  EXPECT_EQ(sent[1].payload, "1A2B3C4D;avatar.pgp;64000");
  EXPECT_EQ(sent[2].payload, "1A2B3C4D;avatar.pgp;128000");
  EXPECT_EQ(read_file(root / "sync/avatar.pgp"), whole);
  EXPECT_EQ(events, std::vector<ByteString>{"received avatar.pgp"});
  EXPECT_EQ(files->pending_fetches(), 0u);
  // The fetch is over: a repeated last piece writes nothing.
  files->route_file_reply(piece("avatar.pgp", 0, ByteString("x")));
  EXPECT_EQ(read_file(root / "sync/avatar.pgp"), whole);
}

TEST_F(StoredFiles, OwnBackupGoesToTransactionsAndIsImported) {
  std::ofstream(root / "sync/me.pgp") << "old";
  files->fetch("me.pgp");
  files->route_file_reply("me.pgp;0;3;new");
  EXPECT_EQ(read_file(root / "transactions/me.pgp"), "new");
  EXPECT_EQ(read_file(root / "sync/me.pgp"), "old");
  EXPECT_EQ(imports, 1);
}

TEST_F(StoredFiles, PiecesOverTheLimitsAreRefused) {
  files->fetch("a.pgp");
  files->route_file_reply("a.pgp;0;" + std::to_string(tstored_files::kMaxTotal + 1) + ";x");
  files->route_file_reply("a.pgp;0;70000;" + ByteString(64001, 'x'));
  files->route_file_reply("a.pgp;0;3;abcd");
  EXPECT_FALSE(fs::exists(root / "sync/a.pgp"));
  // A name that is not a plain file name is never asked for.
  files->fetch("../a.pgp");
  EXPECT_EQ(sent.size(), 1u);
}

TEST_F(StoredFiles, SignInStates) {
  using enum uid::TUIDState;
  struct Case {
    const char* name;
    uid::TUIDState state;
    bool open;
    ByteString reply;  // to 192, or "195:" + payload
    uid::TUIDState after;
    std::vector<ByteString> events;
  } cases[] = {
      {"NOT_FOUND fetching the own profile", fetching_profile, false, "NOT_FOUND", failed, {}},
      {"NOT_FOUND fetching an avatar", fetching_avatar, true, "NOT_FOUND", signed_in,
       {"avatar missing x.pgp"}},
      {"NOT_FOUND fetching a contact's profile", fetching_contact, true, "NOT_FOUND", signed_in,
       {"contact missing x.pgp"}},
      {"a contact's profile", fetching_contact, false, "x.pgp;0;2;ok", signed_in,
       {"contact x.pgp"}},
      // As it comes: the profile that asked is open. The whole file, written
      // to the sync folder, ends the wait too.
      {"a contact's profile, own profile open", fetching_contact, true, "x.pgp;0;2;ok", signed_in,
       {"contact x.pgp"}},
      {"the own profile, last piece", fetching_profile, false, "x.pgp;0;2;ok", searching_local, {}},
      {"profile_sync while signing out", signing_out, true, "195:profile_sync", ready,
       {"signed out", "timer"}},
      // As it comes: the sign-out closed the profile before its upload.
      {"profile_sync while signing out, the profile closed", signing_out, false, "195:profile_sync", ready,
       {"signed out", "timer"}},
      {"195 while reconnecting", reconnecting, true, "195:profile_sync", reconnecting,
       {"backup stored", "timer"}},
      {"195 while signed in", signed_in, true, "195:profile_sync", signed_in, {}},
      {"an avatar, the profile closed", fetching_avatar, false, "x.pgp;0;2;ok", signed_in, {"avatar x.pgp"}},
      // A late reply to a fetch made while signed in (the hub asks for the
      // own backup at each network start) leaves a sign-out to end, and a
      // store that signed out or signs in again where it was.
      {"a late piece while signing out", signing_out, false, "x.pgp;0;2;ok", signing_out, {}},
      {"a late piece after the sign-out", ready, false, "x.pgp;0;2;ok", ready, {}},
      {"a late piece while searching locally", searching_local, false, "x.pgp;0;2;ok", searching_local, {}},
      {"a late piece while reconnecting", reconnecting, false, "x.pgp;0;2;ok", reconnecting, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    state = c.state;
    open = c.open;
    files->fetch("x.pgp");
    sent.clear();
    if (c.reply.starts_with("195:"))
      files->handle_write_done(c.reply.substr(4));
    else
      files->route_file_reply(c.reply);
    EXPECT_EQ(state, c.after);
    EXPECT_EQ(events, c.events);
    EXPECT_TRUE(sent.empty());
  }
}

// A "NOT_FOUND" names no file. The hub asks for the own backup at each
// network start, so two of them may be on their way when the user asks for
// a contact's profile: neither may end that wait, and the contact's own
// answer still does.
TEST_F(StoredFiles, ARefusalEndsOnlyTheWaitItAnswers) {
  using enum uid::TUIDState;
  files->fetch("me.pgp");
  files->fetch("me.pgp");
  files->route_file_reply("NOT_FOUND");
  state = fetching_contact;
  files->fetch("x.pgp");
  files->route_file_reply("NOT_FOUND");
  EXPECT_EQ(state, fetching_contact);
  EXPECT_TRUE(events.empty());
  files->route_file_reply("NOT_FOUND");
  EXPECT_EQ(state, signed_in);
  EXPECT_EQ(events, std::vector<ByteString>{"contact missing x.pgp"});
  EXPECT_EQ(files->pending_fetches(), 0u);
  // The same with the contact's profile arriving after the late refusal.
  events.clear();
  files->fetch("me.pgp");
  state = fetching_contact;
  files->fetch("x.pgp");
  files->route_file_reply("NOT_FOUND");
  EXPECT_EQ(state, fetching_contact);
  files->route_file_reply("x.pgp;0;2;ok");
  EXPECT_EQ(state, signed_in);
  EXPECT_EQ(events, std::vector<ByteString>{"contact x.pgp"});
  EXPECT_EQ(read_file(root / "sync/x.pgp"), "ok");
}

TEST_F(StoredFiles, UploadContinuesOn193AndStopsWhenTheFileIsGone) {
  const ByteString whole = pattern(150000);
  std::ofstream(root / "sync/up.pgp", std::ios::binary) << whole;
  // A 193 for an upload this leaf does not run is not answered.
  files->send_next_piece("up.pgp;64000;150000;");
  EXPECT_TRUE(sent.empty());
  ASSERT_TRUE(files->store("up.pgp"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].id, msg_file_write);
  EXPECT_EQ(sent[0].payload, "1A2B3C4D;0;150000;up.pgp;" + whole.substr(0, 64000));
  files->send_next_piece("up.pgp;64000;150000;" + whole.substr(0, 64000));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].payload, "1A2B3C4D;64000;150000;up.pgp;" + whole.substr(64000, 64000));
  // Each piece sent tells the host the upload goes on (a sign-out waits).
  EXPECT_EQ(events, std::vector<ByteString>{"progress"});
  fs::remove(root / "sync/up.pgp");
  files->send_next_piece("up.pgp;128000;150000;x");
  EXPECT_EQ(sent.size(), 2u);
  EXPECT_EQ(events, std::vector<ByteString>{"progress"});
  // A router that keeps asking for the same piece is answered, but restarts
  // a sign-out's wait only once for each piece after the first: the
  // sign-out ends within a bound the file's size sets.
  std::ofstream(root / "sync/up.pgp", std::ios::binary) << whole;
  events.clear();
  ASSERT_TRUE(files->store("up.pgp"));
  const std::size_t answered = sent.size();
  for (int i = 0; i < 10; ++i) files->send_next_piece("up.pgp;64000;150000;" + whole.substr(0, 64000));
  EXPECT_EQ(sent.size(), answered + 10);
  EXPECT_EQ(events, (std::vector<ByteString>{"progress", "progress"}));
  // The own backup starts with 194.
  std::ofstream(root / "sync/me.pgp") << "backup";
  ASSERT_TRUE(files->store_backup("me.pgp"));
  EXPECT_EQ(sent.back().id, msg_backup_upload);
  EXPECT_EQ(sent.back().payload, "1A2B3C4D;0;6;me.pgp;backup");
}

// A sign-out's backup of several pieces: a "profile_sync" that comes while
// pieces are still to be sent answers another write (an "available"
// marker), and the sign-out goes on until the last piece's confirmation.
// Before, it ended the sign-out with the router's copy cut short.
TEST_F(StoredFiles, ASignOutEndsOnlyOnceTheLastPieceOfItsBackupIsSent) {
  using enum uid::TUIDState;
  const ByteString whole = pattern(150000);
  std::ofstream(root / "sync/me.pgp", std::ios::binary) << whole;
  state = signing_out;
  open = false;
  ASSERT_TRUE(files->store_backup("me.pgp"));
  files->handle_write_done("profile_sync");
  EXPECT_EQ(state, signing_out);
  files->send_next_piece("me.pgp;64000;150000;" + whole.substr(0, 64000));
  files->handle_write_done("profile_sync");
  EXPECT_EQ(state, signing_out);
  EXPECT_EQ(events, std::vector<ByteString>{"progress"});
  files->send_next_piece("me.pgp;128000;150000;" + whole.substr(64000, 64000));
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].payload, "1A2B3C4D;128000;150000;me.pgp;" + whole.substr(128000));
  files->handle_write_done("profile_sync");
  EXPECT_EQ(state, ready);
  EXPECT_EQ(events, (std::vector<ByteString>{"progress", "progress", "signed out", "timer"}));
}

}  // namespace
}  // namespace nelvo::overlay
