// The hub over the real identity store and file services: presence at
// network up and down, the known-node list kept in the settings database
// across a restart of the store, the stop's clean-up of the cache folder,
// a profile asked for while off line, the own avatar's arrival through the
// leaf's stored-file client, and a sign-out's confirmation that waits for
// the main thread without holding that client. The hub reads the store
// through its default profile.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>

#include "core/clock.h"
#include "core/dispatcher.h"
#include "core/os.h"
#include "core/suite.h"
#include "fs/cache.h"
#include "fs/fs.h"
#include "overlay/kzar.h"
#include "overlay/peer.h"
#include "overlay/stored_files.h"
#include "overlay/tprotocol.h"
#include "support/sandbox.h"
#include "support/scoped_env.h"
#include "support/uid_state_printer.h"
#include "uid/uid.h"

namespace nelvo::overlay {
namespace {

namespace stdfs = std::filesystem;
constexpr const char* kMe = "1a2b3c4d";

class HubOverStore : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("NELVO_ROOT", root.str());
    env.set("HOME", (root.path() / "home").string());
    env.clear("XDG_DATA_HOME");
    env.clear("XDG_CONFIG_HOME");
    core::dispatcher().set_main_thread();
    tkzar::set_profile(std::nullopt);
    set_loopback_peers(true);
    tterminate::set_exit_action([this] { ++watchdog_fired; });
    core::g_os = &os;
    fs::g_fs = new fs::tfs(u"tester", u"pc", os.machine_id(0), 0);
    fs::g_cache = new fs::tcache();
    open_store();
  }
  void TearDown() override {
    close_store();
    delete fs::g_cache;
    fs::g_cache = nullptr;
    delete fs::g_fs;
    fs::g_fs = nullptr;
    core::g_os = nullptr;
    tterminate::set_exit_action(nullptr);
    set_loopback_peers(false);
    core::dispatcher().reset();
    EXPECT_EQ(watchdog_fired, 0);
  }
  void open_store() {
    store = std::make_unique<uid::tuid>();
    store->open_profile();
    store->state = uid::TUIDState::signed_in;
    store->alias = W(kMe);
    uid::g_uid = store.get();
  }
  void close_store() {
    uid::g_uid = nullptr;
    store.reset();
  }
  std::vector<TQueuedMessage> sent(std::uint8_t id) {
    std::vector<TQueuedMessage> out;
    for (const auto& m : tpeer::queued_messages())
      if (m.id == id) out.push_back(m);
    return out;
  }
  // The status names of the status texts (message 186) the store sent.
  std::vector<ByteString> status_names() {
    static const std::set<ByteString> names{"Offline", "Online", "Away", "Busy", "Invisible"};
    std::vector<ByteString> out;
    for (const auto& [id, payload] : store->sent_messages()) {
      if (id != 186) continue;
      std::size_t from = 0;
      for (std::size_t bar; (bar = payload.find('|', from)) != ByteString::npos; from = bar + 1) {
        if (names.contains(payload.substr(from, bar - from))) {
          out.push_back(payload.substr(from, bar - from));
          break;
        }
      }
    }
    return out;
  }

  nelvo::testing::TempDir root;
  nelvo::testing::ScopedEnv env;
  core::ScopedManualClock clock;
  core::tos os;
  std::unique_ptr<uid::tuid> store;
  std::atomic<int> watchdog_fired{0};
};

TEST_F(HubOverStore, NetworkUpPublishesPresenceAndDownTakesItBack) {
  tkzar hub;
  hub.m_local_ip_text = "127.0.0.5";
  ASSERT_TRUE(hub.start_network(false));  // the leaf, not run: its client sends
  tpeer::clear_queued_messages();
  hub.on_network_up();

  EXPECT_EQ(store->presence.load(), 1);
  EXPECT_EQ(status_names(), std::vector<ByteString>{"Online"});
  EXPECT_EQ(store->location_value(os.machine_id(0), "ip"), uid::Variant{WideString(u"127.0.0.5")});
  // The two "available" stored files, the profile backup asked for, the uid.
  const auto writes = sent(196);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].payload,
            ByteString(kMe) + ";0;9;" + wide_to_utf8(fs::g_cache->reference_file_name(W(kMe))) + ".pgp;available");
  EXPECT_EQ(writes[1].payload,
            ByteString(kMe) + ";0;9;" + wide_to_utf8(fs::g_cache->profile_file_name(W(kMe))) + ".pgp;available");
  const auto fetches = sent(189);
  ASSERT_EQ(fetches.size(), 1u);  // no avatar key: only the backup
  EXPECT_EQ(fetches[0].payload, ByteString(kMe) + ";" + wide_to_utf8(store->storage_security[17].name) + ".pgp");
  ASSERT_EQ(sent(181).size(), 1u);
  EXPECT_EQ(sent(181)[0].payload, kMe);

  hub.on_network_down();
  EXPECT_EQ(store->presence.load(), 0);
  EXPECT_EQ(status_names(), (std::vector<ByteString>{"Online", "Offline"}));
}

// The sign-in stores the running application's ports under "port_" and
// "dhtport_" and the application's index; the hub reads those keys,
// whichever application runs.
TEST_F(HubOverStore, ThePortsAreReadUnderTheRunningApplicationsIndex) {
  const std::uint8_t before = core::RunningAppId;
  for (int app : {0, 2, 5}) {
    store->set_config_value("port_" + std::to_string(app), std::int64_t{40000 + app});
    store->set_config_value("dhtport_" + std::to_string(app), std::int64_t{50000 + app});
  }
  for (std::uint8_t app : {0, 2, 5}) {
    core::RunningAppId = app;
    tkzar hub;
    EXPECT_EQ(hub.get_port(), 40000 + app) << int(app);
    EXPECT_EQ(hub.get_dht_port(), 50000 + app) << int(app);
  }
  core::RunningAppId = before;
}

// Contacts tell their presence only when it changes: at every network up
// the hub first asks them for it with the bare "Offline" status (which each
// answers with its own presence), then sends the user's own presence, even
// when it did not change since the last time.
TEST_F(HubOverStore, NetworkUpAsksTheContactsForTheirPresenceBeforeSendingItsOwn) {
  tkzar hub;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    hub.reset_network();
    hub.on_network_up();
    std::vector<ByteString> texts;
    for (const auto& [id, payload] : store->sent_messages())
      if (id == 186) texts.push_back(payload);
    ASSERT_EQ(texts.size(), 2u * (round + 1));
    texts.erase(texts.begin(), texts.end() - 2);
    EXPECT_EQ(texts[0], "2;status|" + hub.protocol().own_session().AsText() + "|Offline");
    EXPECT_TRUE(texts[1].starts_with("2;status|")) << texts[1];
    EXPECT_NE(texts[1].find("|Online|"), ByteString::npos) << texts[1];
    EXPECT_EQ(store->presence.load(), 1);
    // A link that drops without the presence going down (a router's
    // restart seen only as a new network up): the presence is sent again.
    hub.connected = false;
    hub.connecting = false;
  }
}

TEST_F(HubOverStore, StoredPresenceWinsAndOwnAvatarIsAskedWhenMissing) {
  store->set_profile_value("status", std::int64_t{3});
  store->set_profile_value("avatar_key", WideString(u"K1"));
  tkzar hub;
  ASSERT_TRUE(hub.start_network(false));
  tpeer::clear_queued_messages();
  hub.on_network_up();
  EXPECT_EQ(store->presence.load(), 3);
  const ByteString avatar = wide_to_utf8(fs::g_cache->avatar_file_name(W(kMe))) + ".pgp";
  const auto fetches = sent(189);
  EXPECT_TRUE(std::any_of(fetches.begin(), fetches.end(),
                          [&](const auto& m) { return m.payload == ByteString(kMe) + ";" + avatar; }));

  // With the avatar file in the sync folder it is not asked again.
  nelvo::testing::write_file_bytes(wide_to_utf8(fs::g_fs->sync_folder()) + avatar, "x");
  hub.on_network_down();
  hub.reset_network();
  tpeer::clear_queued_messages();
  hub.on_network_up();
  for (const auto& m : sent(189)) EXPECT_NE(m.payload, ByteString(kMe) + ";" + avatar);
}

TEST_F(HubOverStore, KnownRoutersAndFailedRoutersOutliveTheStore) {
  const std::uint32_t failed = ipv4_value("127.0.0.9");
  {
    NodeList list([] { return 1700000000u; }, [](std::uint32_t) { return 0u; });
    list.add_node_text("127.0.0.7", 4321);
    list.add_failed_router(failed);
    list.save_nodes(tkzar::profile().node_store);
  }
  close_store();
  open_store();
  NodeList again([] { return 1700000000u; }, [](std::uint32_t) { return 0u; });
  again.load_nodes(tkzar::profile().node_store, "127.0.0.8 4000 0 0 0 0 0 0");  // the seed is not used
  {
    auto lock = again.lock();
    ASSERT_EQ(again.nodes_locked().size(), 1u);
    EXPECT_EQ(again.nodes_locked()[0]->host, "127.0.0.7");
    EXPECT_EQ(again.nodes_locked()[0]->port, 4321);
  }
  EXPECT_EQ(again.failed_routers(), std::vector<std::uint32_t>{failed});
  EXPECT_TRUE(again.is_excluded_address(failed));
}

TEST_F(HubOverStore, StopEmptiesTheWorkFoldersAndFreesTheLists) {
  const stdfs::path cache = wide_to_utf8(fs::g_fs->cache_folder());
  for (const char* dir : {"Temp/a/b", "TempDl/empty/deeper", "TempDl/part", "TempUl/x"})
    stdfs::create_directories(cache / dir);
  nelvo::testing::write_file_bytes(cache / "Temp/a/b/f", "1");
  nelvo::testing::write_file_bytes(cache / "TempDl/part/file.part", "2");
  nelvo::testing::write_file_bytes(cache / "TempUl/x/u", "3");

  tkzar hub;
  hub.reset_network();
  hub.shares.list.push_back(std::make_unique<record_shared_file>());
  hub.add_push_request(PushRequest{});
  hub.set_keepalive_host(ipv4_value("127.0.0.3"), 4000, 7);
  hub.stop_network();

  EXPECT_TRUE(stdfs::is_directory(cache / "Temp"));
  EXPECT_TRUE(stdfs::is_empty(cache / "Temp"));
  EXPECT_FALSE(stdfs::exists(cache / "TempDl/empty"));
  EXPECT_EQ(nelvo::testing::read_file_bytes(cache / "TempDl/part/file.part"), "2");
  EXPECT_FALSE(stdfs::exists(cache / "TempUl"));
  EXPECT_TRUE(hub.shares.list.empty());
  EXPECT_TRUE(hub.take_push_requests().empty());
  EXPECT_FALSE(hub.has_keepalive_hosts());
}

// A contact's profile asked for while the network was down is asked for
// again once a router answers; the alias stays asked once.
TEST_F(HubOverStore, AProfileAskedWhileOffLineIsAskedAgainAtNetworkUp) {
  store->neighbours.profile_file_name = [](const WideString& a) { return fs::g_cache->profile_file_name(a); };
  store->request_profile_by_alias(u"Bob");
  store->state = uid::TUIDState::signed_in;
  const std::pair<std::uint8_t, ByteString> asked{
      189, ByteString(kMe) + ";" + wide_to_utf8(fs::g_cache->profile_file_name(u"bob")) + ".pgp"};
  auto times_asked = [&] {
    const auto all = store->sent_messages();
    return std::count(all.begin(), all.end(), asked);
  };
  ASSERT_EQ(times_asked(), 1);
  tkzar hub;
  hub.reset_network();
  hub.on_network_up();
  EXPECT_EQ(times_asked(), 2);
  EXPECT_EQ(store->state.load(), uid::TUIDState::fetching_contact);
  EXPECT_EQ(store->asked_aliases, std::vector<WideString>{u"bob"});
}

// The own avatar that the network start asks for arrives through the
// leaf's stored-file client with its default host: the hub's request went
// through that client (nothing here registers it), the reply lands in the
// sync folder the hub looks in, the profile marks it available, and the
// next network start does not ask for it again. A reference file the store
// awaits reaches its avatar event.
TEST_F(HubOverStore, TheOwnAvatarArrivesIsMarkedAvailableAndIsNotAskedAgain) {
  store->set_profile_value("avatar_key", WideString(u"K1"));
  tkzar hub;
  g_kzar = &hub;
  ASSERT_TRUE(hub.start_network(false));
  tpeer::clear_queued_messages();
  hub.on_network_up();
  const ByteString avatar = wide_to_utf8(fs::g_cache->avatar_file_name(W(kMe))) + ".pgp";
  const auto asks = sent(189);
  EXPECT_TRUE(std::any_of(asks.begin(), asks.end(),
                          [&](const auto& m) { return m.payload == ByteString(kMe) + ";" + avatar; }));

  tstored_files& files = hub.leaf()->files();
  int received = 0;
  store->on_profile_file_received = [&](void*) { ++received; };
  // The avatar comes in two pieces; the client asks for the second itself.
  files.route_file_reply(avatar + ";0;6;abc");
  ASSERT_FALSE(sent(191).empty());
  EXPECT_EQ(sent(191).back().payload, ByteString(kMe) + ";" + avatar + ";3");
  files.route_file_reply(avatar + ";3;6;def");
  EXPECT_EQ(nelvo::testing::read_file_bytes(wide_to_utf8(fs::g_fs->sync_folder()) + avatar), "abcdef");
  EXPECT_TRUE(uid::variant_to_bool(store->profile_value("avatar_available")));
  EXPECT_EQ(received, 1);

  std::vector<ByteString> avatars;
  store->on_avatar_received = [&](const ByteString& name) { avatars.push_back(name); };
  const ByteString reference = wide_to_utf8(fs::g_cache->reference_file_name(u"5e6f7g8h")) + ".pgp";
  store->awaited_files.push_back(W(reference));
  tkzar::fetch_stored_file(reference);
  files.route_file_reply(reference + ";0;1;r");
  EXPECT_EQ(avatars, std::vector<ByteString>{reference});
  EXPECT_TRUE(store->awaited_files.empty());
  EXPECT_EQ(store->state.load(), uid::TUIDState::signed_in);

  hub.on_network_down();
  hub.reset_network();
  tpeer::clear_queued_messages();
  hub.on_network_up();
  for (const auto& m : sent(189)) EXPECT_NE(m.payload, ByteString(kMe) + ";" + avatar);
  g_kzar = nullptr;
}

// The leaf's stored-file replies reach the store's own events and timer.
TEST_F(HubOverStore, StoredFileRepliesReachTheStore) {
  tstored_files files(default_stored_file_host());
  std::vector<ByteString> missing;
  store->on_avatar_missing = [&](const ByteString& name) { missing.push_back(name); };
  store->state = uid::TUIDState::fetching_avatar;
  files.fetch("x.pgp");
  files.route_file_reply("NOT_FOUND");
  EXPECT_EQ(missing, std::vector<ByteString>{"x.pgp"});
  EXPECT_EQ(store->state.load(), uid::TUIDState::signed_in);

  int finished = 0;
  store->on_sign_out_finished = [&](void*, const uid::Variant&) { ++finished; };
  store->state = uid::TUIDState::signing_out;
  files.handle_write_done("profile_sync");
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(store->state.load(), uid::TUIDState::ready);
  EXPECT_TRUE(store->sign_out_timer.enabled());
  store->sign_out_timer.set_enabled(false);
}

// A sign-out's confirmation handled on the leaf's thread starts the store's
// sign-out timer through the main thread (Synchronize). Meanwhile the main
// thread may ask for a file; were the client's lock still held while the
// reply waits for the main thread, that fetch() and the reply would wait
// for each other for ever. A helper thread makes the fetch here, while the
// main thread runs none of the handed-over calls: it must get through.
TEST_F(HubOverStore, ASignOutConfirmationWaitsForTheMainThreadWithoutHoldingTheClient) {
  tstored_files files(default_stored_file_host());
  std::atomic<bool> confirmed{false}, fetched{false}, replied{false};
  store->on_sign_out_finished = [&](void*, const uid::Variant&) { confirmed = true; };
  store->state = uid::TUIDState::signing_out;
  const auto progress = [](const auto& done) {
    for (long spin = 0; spin < 20'000'000 && !done(); ++spin) std::this_thread::yield();
    return done();
  };

  std::thread leaf([&] {
    files.route_file_reply("profile_sync");
    replied = true;
  });
  EXPECT_TRUE(progress([&] { return confirmed.load(); }));
  std::thread asker([&] {
    files.fetch("y.pgp");
    fetched = true;
  });
  EXPECT_TRUE(progress([&] { return fetched.load(); })) << "fetch() waited for a reply that waits for the main thread";
  EXPECT_FALSE(replied.load());  // the timer's start is still the main thread's to run

  EXPECT_TRUE(progress([&] {
    core::dispatcher().run_pending();
    return replied.load();
  }));
  leaf.join();
  asker.join();
  EXPECT_EQ(store->state.load(), uid::TUIDState::ready);
  EXPECT_TRUE(store->sign_out_timer.enabled());
  EXPECT_EQ(files.pending_fetches(), 1u);
  store->sign_out_timer.set_enabled(false);
}

}  // namespace
}  // namespace nelvo::overlay
