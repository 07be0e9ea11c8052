// The sign-in machine on the driven clock with a recording overlay: a local
// profile found and opened, a registration, a backup download restoring, a
// failed open and bad backups ending in failed, the sign-out's backup and
// its timers, the thread's rest between passes, presence and the overlay
// messages' payloads.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "core/net.h"
#include "core/os.h"
#include "core/suite.h"
#include "core/util.h"
#include "platform/armor.h"
#include "platform/pgp.h"
#include "sql/database.h"
#include "sql/engine.h"
#include "uid/backup.h"
#include "uid_fixture.h"

namespace nelvo::uid {
namespace {

namespace stdfs = std::filesystem;

// The overlay, file system and screen as the store sees them: every call
// recorded by name, the two hub flags set by the test.
struct RecordingNeighbours {
  std::vector<std::string> calls;
  bool on_line = false;
  bool connecting = false;
  bool router_in_reach = true;
  std::vector<std::pair<ByteString, WideString>> status_calls;

  void install(tuid& store) {
    auto& n = store.neighbours;
    n.on_line = [this] { return on_line; };
    n.connecting = [this] { return connecting; };
    n.router_in_reach = [this] { return router_in_reach; };
    auto rec = [this](const char* name) { return [this, name] { calls.push_back(name); }; };
    // The hub's start begins with its reset, which sets connecting.
    n.start_network = [this] {
      calls.push_back("start_network");
      connecting = true;
    };
    n.stop_network = rec("stop_network");
    n.on_network_down = rec("on_network_down");
    n.broadcast_status = rec("broadcast_status");
    n.reset_network_counters = rec("reset_network_counters");
    n.set_network_start_tick = [this](std::uint32_t) { calls.push_back("set_network_start_tick"); };
    n.location_adapters_refresh = rec("location_adapters_refresh");
    n.close_location_adapters = rec("close_location_adapters");
    n.disk_free_space = [] { return std::pair<std::int64_t, std::int64_t>{1000, 5000}; };
    n.avatar_file_name = [](const WideString& a) { return a + u"Avatar"; };
    n.profile_file_name = [](const WideString& a) { return a + u"Profile"; };
    n.has_status_callback = [] { return true; };
    n.status_callback = [this](const ByteString& alias, const WideString& name) {
      status_calls.emplace_back(alias, name);
    };
    n.session_text = [](const ByteString& alias, const ByteString& peer) {
      return "S1|0|0|0|0|" + alias + "|0|0|0|0|" + peer;
    };
    n.video_card_name = [] { return std::string(); };
    n.screen_size = [] { return std::pair<double, double>{0, 0}; };
  }
  bool called(const std::string& name) const { return std::find(calls.begin(), calls.end(), name) != calls.end(); }
};

const std::vector<std::string> kStartSteps = {"reset_network_counters", "start_network", "set_network_start_tick"};

class SignIn : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store = std::make_unique<tuid>();
    store->backup_s2k_iterations = 1024;
    store->alias = u"1a2b3c4d";
    overlay.install(*store);
    store->on_status_text = [this](const WideString& t) { texts.push_back(t); };
    store->on_sign_in_failed = [this](tuid&) { ++failed; };
    store->on_signed_in = [this](tuid&) { ++signed_in; };
  }
  void TearDown() override {
    store.reset();
    StoreTest::TearDown();
  }
  std::string name() const { return wide_to_utf8(store->storage_security[17].name); }
  std::string database() { return store->profile_file(); }
  std::string backup() { return store->sync_file(); }
  // Steps the machine until it leaves `from` (at most a few passes).
  void step_from(TUIDState from) {
    for (int i = 0; i < 5 && store->state == from; ++i) StoreInternals::machine_step(*store);
  }
  std::vector<ByteString> messages(std::uint8_t id) {
    std::vector<ByteString> out;
    for (const auto& [mid, payload] : store->sent_messages()) {
      if (mid == id) out.push_back(payload);
    }
    return out;
  }
  // A profile signed in through the machine from a database file, with a
  // value to find again.
  void sign_in_fresh() {
    store->open_profile();
    store->state = TUIDState::signed_in;
    store->set_profile_value("text", WideString(u"hello from the profile"));
    store->close_profile_tables();
    store->close_profile_database();
    store->state = TUIDState::searching_local;
    step_from(TUIDState::searching_local);
    ASSERT_EQ(store->state, TUIDState::authorized);
    step_from(TUIDState::authorized);
    ASSERT_EQ(store->state, TUIDState::signed_in);
  }

  std::unique_ptr<tuid> store;
  RecordingNeighbours overlay;
  std::vector<WideString> texts;
  int failed = 0;
  int signed_in = 0;
};

TEST_F(SignIn, ALocalProfileIsFoundOpenedAndSignedIn) {
  overlay.on_line = true;
  sign_in_fresh();
  EXPECT_EQ(texts, (std::vector<WideString>{u"Searching for profile locally", u"Authorized", u"Sign in"}));
  EXPECT_EQ(signed_in, 1);
  EXPECT_TRUE(store->profile_open);
  // This computer's location row, the default groups, message 181.
  core::tos os;
  const WideString id = os.machine_id(0);
  ASSERT_TRUE(store->location_exists(id));
  EXPECT_EQ(store->location_value(id, "uri"), Variant(WideString(u"kzar://") + id));
  EXPECT_EQ(store->location_value(id, "index_priority"), Variant(std::int64_t{3}));
  EXPECT_EQ(store->location_value(id, "total_size"), Variant(std::int64_t{5000}));
  EXPECT_TRUE(store->group_exists(u"Family"));
  EXPECT_TRUE(store->group_exists(u"Business"));
  EXPECT_EQ(messages(181), (std::vector<ByteString>{"1a2b3c4d"}));
  EXPECT_TRUE(overlay.called("broadcast_status"));
  EXPECT_FALSE(overlay.called("start_network"));
  EXPECT_EQ(store->profile_value("text"), Variant(WideString(u"hello from the profile")));

  // A second opening adds no second location row and repairs the limits.
  const int locations = store->location_count();
  store->set_location_value(id, "max_connections", std::int64_t{0});
  StoreInternals::sign_in_profile(*store);
  EXPECT_EQ(store->location_count(), locations);
  EXPECT_EQ(store->location_value(id, "max_connections"), Variant(std::int64_t{25}));
}

TEST_F(SignIn, ContactsAreRaisedOnceAndNotAtEverySignIn) {
  overlay.on_line = true;
  sign_in_fresh();
  store->add_contact(u"5e6f7g8h", u"5e6f7g8h", false, 2, WideString());
  // Later openings read the stored flag back (as the table's text) and
  // leave the level alone.
  for (int i = 0; i < 2; ++i) StoreInternals::sign_in_profile(*store);
  EXPECT_EQ(variant_to_int(store->contact_value(u"5e6f7g8h", "auth")), 2);
}

TEST_F(SignIn, NoProfileWhileOfflineStartsTheOverlayThenAsksForTheBackup) {
  store->state = TUIDState::searching_local;
  StoreInternals::machine_step(*store);
  EXPECT_EQ(store->state, TUIDState::connecting);
  StoreInternals::machine_step(*store);
  EXPECT_EQ(overlay.calls, kStartSteps);
  EXPECT_EQ(texts.back(), u"Connecting to KZAR");
  StoreInternals::machine_step(*store);  // still connecting: no second start
  EXPECT_EQ(overlay.calls.size(), kStartSteps.size());
  overlay.on_line = true;
  StoreInternals::machine_step(*store);
  EXPECT_EQ(store->state, TUIDState::asking_network);
  StoreInternals::machine_step(*store);
  EXPECT_EQ(store->state, TUIDState::fetching_profile);
  EXPECT_EQ(texts.back(), u"Searching for network profile");
  EXPECT_EQ(messages(189), (std::vector<ByteString>{"1a2b3c4d;" + name() + ".pgp"}));
}

// While the overlay connects with no way to any router (no default route,
// none beside the machine), the window says so, and says it connects again
// once a way appears; the start is not repeated.
TEST_F(SignIn, WithNoWayToARouterTheStatusSaysNoNetwork) {
  for (const TUIDState from : {TUIDState::connecting, TUIDState::reconnecting}) {
    SCOPED_TRACE(static_cast<int>(from));
    overlay = {};
    overlay.install(*store);
    store->state = from;
    StoreInternals::machine_step(*store);
    EXPECT_EQ(texts.back(), u"Connecting to KZAR");
    overlay.router_in_reach = false;
    StoreInternals::machine_step(*store);
    EXPECT_EQ(texts.back(), u"No network");
    overlay.router_in_reach = true;
    StoreInternals::machine_step(*store);
    EXPECT_EQ(texts.back(), u"Connecting to KZAR");
    EXPECT_EQ(overlay.calls, kStartSteps);
    EXPECT_EQ(store->state, from);
  }
}

TEST_F(SignIn, ARegistrationStartsTheOverlayOnce) {
  store->state = TUIDState::reconnecting;
  StoreInternals::machine_step(*store);
  EXPECT_EQ(overlay.calls, kStartSteps);
  StoreInternals::machine_step(*store);
  EXPECT_EQ(overlay.calls.size(), kStartSteps.size());
  EXPECT_EQ(store->state, TUIDState::reconnecting);
}

// The overlay's first start in a registration (or in a sign-in that
// fetches the profile) comes before any profile is open: the running
// application's ports are chosen then, so the leaf's login, the upload
// server and BitTorrent name the port from the first; the opened profile
// keeps them, and ports stored already stay.
TEST_F(SignIn, TheApplicationsPortsAreChosenBeforeTheOverlayFirstStarts) {
  core::tnet net;
  core::g_net = &net;
  struct Restore {
    ~Restore() { core::g_net = nullptr; }
  } restore;
  const std::string app = std::to_string(core::RunningAppId);
  std::vector<std::int64_t> at_start;
  store->neighbours.start_network = [&] {
    at_start.push_back(variant_to_int(store->config_value("port_" + app)));
    at_start.push_back(variant_to_int(store->config_value("dhtport_" + app)));
    overlay.connecting = true;
  };
  store->state = TUIDState::reconnecting;
  StoreInternals::machine_step(*store);
  ASSERT_EQ(at_start.size(), 2u);
  EXPECT_GT(at_start[0], 0);
  EXPECT_GT(at_start[1], 0);
  overlay.on_line = true;
  store->state = TUIDState::authorized;
  step_from(TUIDState::authorized);
  ASSERT_EQ(store->state, TUIDState::signed_in);
  EXPECT_EQ(variant_to_int(store->config_value("port_" + app)), at_start[0]);
  EXPECT_EQ(variant_to_int(store->config_value("dhtport_" + app)), at_start[1]);

  store->set_config_value("port_" + app, std::int64_t{40001});
  overlay.connecting = overlay.on_line = false;
  at_start.clear();
  store->state = TUIDState::connecting;
  StoreInternals::machine_step(*store);
  ASSERT_EQ(at_start.size(), 2u);
  EXPECT_EQ(at_start[0], 40001);
}

// The thread rests between its passes: while it waits for the overlay it
// looks again only once a millisecond of the clock has passed, a stored
// state is acted on at once with the clock standing still, and the thread's
// end ends a rest that has no time limit.
TEST_F(SignIn, TheThreadActsOnStoresAndOnTheClockAndRestsMeanwhile) {
  std::atomic<int> looks{0};
  store->neighbours.connecting = [&] {
    ++looks;
    return true;  // a start under way: nothing to do but look again
  };
  const auto progress = [](const auto& done) {
    for (long spin = 0; spin < 20'000'000 && !done(); ++spin) std::this_thread::yield();
    return done();
  };
  store->state = TUIDState::reconnecting;
  store->Start();
  ASSERT_TRUE(progress([&] { return looks.load() == 1; }));
  for (int spin = 0; spin < 100'000; ++spin) std::this_thread::yield();
  EXPECT_EQ(looks.load(), 1) << "the clock stands: no second look";
  clock->advance(1);
  EXPECT_TRUE(progress([&] { return looks.load() == 2; }));

  // A failed sign-in is reported on the main thread and ends in ready.
  store->state = TUIDState::failed;
  EXPECT_TRUE(progress([&] {
    core::dispatcher().run_pending();
    return store->state == TUIDState::ready;
  }));
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(looks.load(), 2);

  store->Terminate();
  EXPECT_TRUE(progress([&] { return store->Finished(); }));
  if (!store->Finished()) store->state = TUIDState::ready;  // a rest that missed the end: wake it
  store->WaitFor();
}

// sign_out runs on the caller's thread while the store's thread rests in
// signed_in; the store's thread then waits out the sign-out's 7000 ms on the
// clock from the tick the caller took, and not a millisecond less.
TEST_F(SignIn, ASignOutFromTheCallersThreadEndsOnTheStoresThreadAfter7000Ms) {
  overlay.on_line = true;
  sign_in_fresh();
  const auto progress = [](const auto& done) {
    for (long spin = 0; spin < 20'000'000 && !done(); ++spin) {
      core::dispatcher().run_pending();
      std::this_thread::yield();
    }
    return done();
  };
  store->Start();
  ASSERT_TRUE(progress([&] { return store->running.load(); }));
  ASSERT_TRUE(store->sign_out());
  EXPECT_EQ(store->state, TUIDState::signing_out);
  const std::uint32_t spent = static_cast<std::uint32_t>(core::ticks()) - store->sign_out_tick.load();
  ASSERT_LT(spent, 6999u);
  clock->advance(6999 - spent);
  for (int spin = 0; spin < 100'000; ++spin) {
    core::dispatcher().run_pending();
    std::this_thread::yield();
  }
  EXPECT_EQ(store->state, TUIDState::signing_out) << "one millisecond early";
  clock->advance(1);
  EXPECT_TRUE(progress([&] { return store->state == TUIDState::ready; }));

  store->Terminate();
  EXPECT_TRUE(progress([&] { return store->Finished(); }));
  store->WaitFor();
}

TEST_F(SignIn, SignOutBacksUpUploadsAndFinishesOnTheClock) {
  overlay.on_line = true;
  sign_in_fresh();
  EXPECT_FALSE(store->sign_out() == false);
  EXPECT_EQ(store->state, TUIDState::signing_out);
  EXPECT_TRUE(store->sign_out());  // again: no second backup
  EXPECT_FALSE(stdfs::exists(database()));
  const std::string text = file_bytes(backup());
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.find("\r\nCPU Count : "), std::string::npos);
  EXPECT_NE(text.find("\r\nComment: -\r\n"), std::string::npos);
  EXPECT_TRUE(overlay.called("close_location_adapters"));
  // Message 194: alias, position 0, the whole length, the name, the first
  // bytes (a backup shorter than 64000 bytes goes whole).
  ASSERT_LT(text.size(), 64000u);
  EXPECT_EQ(messages(194), (std::vector<ByteString>{"1a2b3c4d;0;" + std::to_string(text.size()) + ";" + name() +
                                                    ".pgp;" + text}));

  // No confirmation from the overlay: state 0 after 7000 ms, the network
  // stopped 500 ms later.
  // (Writing the backup took some of the clock's time already.)
  const std::uint32_t spent = static_cast<std::uint32_t>(core::ticks()) - store->sign_out_tick;
  ASSERT_LT(spent, 6999u);
  clock->advance(6999 - spent);
  StoreInternals::machine_step(*store);
  EXPECT_EQ(store->state, TUIDState::signing_out);
  clock->advance(1);
  StoreInternals::machine_step(*store);
  EXPECT_EQ(store->state, TUIDState::ready);
  EXPECT_FALSE(overlay.called("stop_network"));
  clock->advance(500);
  EXPECT_TRUE(overlay.called("stop_network"));
  EXPECT_TRUE(overlay.called("on_network_down"));
  EXPECT_EQ(store->alias, u"anonymous");
  EXPECT_FALSE(store->profile_open);
  EXPECT_FALSE(store->sign_out());  // state 0: nothing to do

  // The downloaded (here: the same) backup restores at the next sign-in.
  store->alias = u"1a2b3c4d";
  store->state = TUIDState::searching_local;
  step_from(TUIDState::searching_local);
  ASSERT_EQ(store->state, TUIDState::authorized);
  step_from(TUIDState::authorized);
  ASSERT_EQ(store->state, TUIDState::signed_in);
  EXPECT_EQ(store->profile_value("text"), Variant(WideString(u"hello from the profile")));
}

// Another suite application that still holds the profile database open
// (here a second session of the engine, which the file counts as one more
// holder, as it counts another process): the sign-out closes this one's
// tables but leaves the file in place and writes and uploads no backup.
TEST_F(SignIn, ASignOutWhileAnotherHolderHasTheProfileOpenKeepsItAndBacksNothingUp) {
  overlay.on_line = true;
  sign_in_fresh();
  sql::TVFSSession other_session;
  other_session.SetSessionName("OtherApplication");
  sql::TVFSDatabase other;
  other.SetSessionName("OtherApplication");
  other.SetDatabaseName("other_profile");
  other.SetDatabaseFileName(database());
  other.MultiUser = true;
  other.MaxConnections = 20;
  other.Open();
  ASSERT_EQ(other.GetActiveSessionCount(), 2);

  store->sign_out();
  EXPECT_TRUE(stdfs::exists(database()));
  EXPECT_FALSE(stdfs::exists(backup()));
  EXPECT_TRUE(messages(194).empty());
  EXPECT_FALSE(store->profile_open);
  // The other holder still reads its file.
  EXPECT_TRUE(other.TableExists("profile"));
  other.Close();
}

// A failed comparison of states names them: every state prints its own
// name and number, and a byte outside the table still prints as a number.
TEST(SignInStatePrinter, FailedComparisonsNameTheStates) {
  std::set<std::string> printed;
  for (int n = 0; n <= 11; ++n) {
    const std::string text = ::testing::PrintToString(static_cast<TUIDState>(n));
    EXPECT_TRUE(text.ends_with(" (" + std::to_string(n) + ")")) << text;
    EXPECT_EQ(text.find("byte"), std::string::npos) << text;
    printed.insert(text);
  }
  EXPECT_EQ(printed.size(), 12u);
  EXPECT_EQ(::testing::PrintToString(TUIDState::failed), "failed (8)");
  EXPECT_EQ(::testing::PrintToString(static_cast<TUIDState>(40)), "TUIDState(40)");
}

TEST(BackupUpload, ALongBackupUploadsItsLengthAndFirst64000Bytes) {
  std::string text(70001, 'x');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('A' + i % 26);
  EXPECT_EQ(backup_upload_payload("1a2b3c4d", "N.pgp", text), "1a2b3c4d;0;70001;N.pgp;" + text.substr(0, 64000));
  EXPECT_EQ(backup_upload_payload("1a2b3c4d", "N.pgp", "short"), "1a2b3c4d;0;5;N.pgp;short");
  EXPECT_EQ(backup_upload_payload("1a2b3c4d", "N.pgp", ""), "1a2b3c4d;0;0;N.pgp;");
}

TEST_F(SignIn, BadBackupsEndFailedAndChangeNothing) {
  overlay.on_line = true;
  sign_in_fresh();
  store->sign_out();
  const std::string good = file_bytes(backup());
  ASSERT_FALSE(good.empty());
  std::string flipped = good;
  const std::size_t body = good.find("\r\n\r\n") + 4;
  flipped[body + 50] = flipped[body + 50] == 'A' ? 'B' : 'A';
  std::string bad_crc = good;
  const std::size_t crc_at = good.rfind("\r\n=") + 3;
  bad_crc[crc_at] = bad_crc[crc_at] == 'A' ? 'B' : 'A';
  // A message under another passphrase, another literal name, no database.
  auto made = [&](const std::string& content, const std::string& literal, const std::string& pass) {
    platform::PgpEncryptOptions o{literal, 1, 1024};
    auto m = platform::encrypt_with_passphrase(content, pass, o);
    EXPECT_TRUE(m.has_value());
    return *platform::armor_encode(*m, "PGP MESSAGE", {});
  };
  const WideString default_pass = store->profile_passphrase();
  const std::string pass8 = wide_to_utf8(default_pass);
  const std::string db_bytes = [&] {
    // The restored database of the good backup, for the other variants.
    const auto r = restore_backup({backup(), root.path() / "probe.vfs", name() + ".pgp", pass8,
                                   [](std::string_view) { return true; }});
    EXPECT_TRUE(r.has_value());
    return file_bytes((root.path() / "probe.vfs").string());
  }();
  struct Case {
    const char* what;
    std::string text;
  };
  const Case cases[] = {
      {"truncated", good.substr(0, good.size() / 2)},
      {"flipped byte", flipped},
      {"wrong passphrase", made(db_bytes, name() + ".pgp", "not the passphrase")},
      {"bad CRC-24", bad_crc},
      {"another literal name", made(db_bytes, "OTHER.pgp", pass8)},
      {"not a database", made("plain text, no database", name() + ".pgp", pass8)},
  };
  for (const Case& c : cases) {
    std::ofstream(backup(), std::ios::binary | std::ios::trunc) << c.text;
    failed = 0;
    store->state = TUIDState::searching_local;
    StoreInternals::machine_step(*store);
    EXPECT_EQ(store->state, TUIDState::failed) << c.what;
    EXPECT_FALSE(stdfs::exists(database())) << c.what;
    EXPECT_EQ(file_bytes(backup()), c.text) << c.what;
    StoreInternals::machine_step(*store);
    EXPECT_EQ(store->state, TUIDState::ready) << c.what;
    EXPECT_EQ(failed, 1) << c.what;
  }
}

TEST_F(SignIn, AProfileThatFailsToOpenEndsFailed) {
  std::ofstream(database(), std::ios::binary) << "this is no database file at all";
  store->state = TUIDState::searching_local;
  step_from(TUIDState::searching_local);
  ASSERT_EQ(store->state, TUIDState::authorized);
  StoreInternals::machine_step(*store);
  EXPECT_EQ(store->state, TUIDState::failed);
  EXPECT_FALSE(store->profile_open);
  StoreInternals::machine_step(*store);
  EXPECT_EQ(store->state, TUIDState::ready);
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(store->alias, u"anonymous");
}

TEST_F(SignIn, AFailedBackupKeepsTheDatabaseAndTheOldBackup) {
  overlay.on_line = true;
  sign_in_fresh();
  store->sign_out();
  const std::string old_backup = file_bytes(backup());
  for (int failing = 0; failing <= 4; ++failing) {
    store->state = TUIDState::searching_local;
    step_from(TUIDState::searching_local);
    step_from(TUIDState::authorized);
    ASSERT_EQ(store->state, TUIDState::signed_in);
    store->backup_step_hook = [failing](int s) -> std::expected<void, platform::Error> {
      if (s == failing) return std::unexpected(platform::Error{28, "no space left (injected)"});
      return {};
    };
    const auto uploads = messages(194).size();
    store->sign_out();
    EXPECT_TRUE(stdfs::exists(database())) << failing;
    EXPECT_GT(stdfs::file_size(database()), 0u) << failing;
    EXPECT_EQ(file_bytes(backup()), old_backup) << failing;
    EXPECT_EQ(messages(194).size(), uploads) << failing;
    store->backup_step_hook = nullptr;
    clock->advance(7000);
    StoreInternals::machine_step(*store);
    clock->advance(500);
  }
}

TEST_F(SignIn, PresenceChangesCallTheStatusCallbackAndSendMessage186) {
  overlay.on_line = true;
  sign_in_fresh();
  store->set_profile_value("avatar_key", WideString(u"AK"));
  store->set_profile_value("alias", WideString(u"Ann"));
  overlay.status_calls.clear();
  const auto before = messages(186).size();
  store->set_status(1);
  store->set_status(1);  // unchanged: nothing
  store->resend_status();
  const auto sent = messages(186);
  ASSERT_EQ(sent.size(), before + 2);
  const std::string expected =
      "2;status|S1|0|0|0|0|1a2b3c4d|0|0|0|0|1a2b3c4d|Online|AK|Ann|hello from the profile";
  EXPECT_EQ(sent[before], expected);
  EXPECT_EQ(sent[before + 1], expected);
  ASSERT_EQ(overlay.status_calls.size(), 2u);
  EXPECT_EQ(overlay.status_calls[0], (std::pair<ByteString, WideString>{"1a2b3c4d", u"Online"}));
  store->set_status(3);
  EXPECT_EQ(overlay.status_calls.back().second, u"Busy");
  EXPECT_EQ(store->presence, 3);
}

TEST_F(SignIn, AnotherUsersProfileIsAskedForOnce) {
  store->request_profile_by_alias(u"Bob");
  store->request_profile_by_alias(u"bOB");
  store->request_profile_by_alias(u"");
  EXPECT_EQ(messages(189), (std::vector<ByteString>{"1a2b3c4d;bobProfile.pgp"}));
  EXPECT_EQ(store->state, TUIDState::fetching_contact);
  EXPECT_EQ(store->last_asked_alias, "Bob");
}

}  // namespace
}  // namespace nelvo::uid
