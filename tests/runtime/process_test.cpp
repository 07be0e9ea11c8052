#include "runtime/process.h"
#include "ui/kit.h"

#include "core/clock.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/i18n.h"
#include "core/net.h"
#include "core/os.h"
#include "core/resources.h"
#include "core/url.h"
#include "core/util.h"
#include "crypto/crypto.h"
#include "fs/cache.h"
#include "fs/fs.h"
#include "media/facade_fixture.h"
#include "media/mme.h"
#include "overlay/kzar.h"
#include "overlay/napcmd.h"
#include "overlay/tprotocol.h"
#include "progress/shared_content.h"
#include "progress/transfer.h"
#include "runtime/host_events.h"
#include "runtime/seams.h"
#include "platform/paths.h"
#include "support/scoped_env.h"
#include "support/sandbox.h"
#include "uid/uid.h"

namespace nelvo::runtime {

using namespace core;
namespace {

namespace stdfs = std::filesystem;

std::string read_file(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The pack the test program carries: one folder "t" with the file "a" ("xyz").
const std::string& embedded_pack() {
  static const std::string pack = [] {
    std::string p = "KzR" + tutil::u16_to_bytes(1) + tutil::u32_to_bytes(1);
    p += tutil::u32_to_bytes(tutil::crc32_text("t")) + tutil::u16_to_bytes(1);
    p += tutil::u32_to_bytes(tutil::crc32_text("t\\a")) + tutil::u32_to_bytes(27) +
         tutil::u32_to_bytes(3);
    return p + "xyz";
  }();
  return pack;
}

const std::vector<std::string> kCreationOrder = {
    "tconsole", "tutil",     "tos",     "ti18n",  "tnet", "tkzar", "tfs",
    "tfs_shell", "tcrypto", "tcache",  "tmme",   "tuid", "turl"};
const std::vector<std::string> kFreeingOrder = {
    "tkzar", "tuid", "tfs",   "tfs_shell", "tos",     "ti18n",   "turl",
    "tnet",  "tutil", "tcache", "tmme",    "tcrypto", "tconsole"};

class ProcessLifecycle : public ::testing::Test {
 protected:
  ProcessLifecycle() {
    m_env.set("NELVO_ROOT", m_root.str());
    m_env.set("HOME", "/home/tester");
    m_env.clear("XDG_DATA_HOME");
    m_env.clear("XDG_CONFIG_HOME");
    m_env.clear("NELVO_AS_ADMIN");
    m_env.clear("PKEXEC_UID");
    platform::set_effective_uid_for_tests(1000);
    const auto& pack = embedded_pack();
    register_embedded_resource(
        "RESOURCES_BIN",
        {reinterpret_cast<const std::uint8_t*>(pack.data()), pack.size()});
    tprocess::set_lifecycle_observer([this](std::string_view event, std::string_view name) {
      (event == "created" ? m_created : m_freed).push_back(std::string(name));
    });
    g_process = new tprocess();
  }
  ~ProcessLifecycle() override {
    g_process->shutdown();
    delete g_process;
    g_process = nullptr;
    tprocess::set_lifecycle_observer(nullptr);
    unregister_embedded_resource("RESOURCES_BIN");
    platform::set_effective_uid_for_tests(std::nullopt);
  }
  stdfs::path data_root() const { return m_root.path() / "home/tester/.local/share/Nelvo"; }
  // The process started, with the profile of "1a2b3c4d" open and signed in.
  uid::tuid& start_signed_in() {
    g_process->startup();
    uid::tuid& store = *uid::g_uid;
    store.open_profile();
    store.state = uid::TUIDState::signed_in;
    store.alias = u"1a2b3c4d";
    return store;
  }

  testing::TempDir m_root;
  testing::ScopedEnv m_env;
  std::vector<std::string> m_created;
  std::vector<std::string> m_freed;
};

// Every hook that a library leaves to one above it is filled by the
// start-up (an empty one makes its caller do nothing, unnoticed), and the
// check names a hook that is taken away.
TEST_F(ProcessLifecycle, StartUpFillsEverySeamAndTheCheckNamesAnEmptyOne) {
  g_process->startup();
  EXPECT_EQ(empty_seams(), std::vector<std::string>{});
  turl::set_known_id_lookup(nullptr);
  EXPECT_EQ(empty_seams(), std::vector<std::string>{"core: turl::set_known_id_lookup"});
}

TEST_F(ProcessLifecycle, StartsInOrderPreparesTheDataFolderAndStopsInOrder) {
  g_process->startup();
  EXPECT_EQ(m_created, kCreationOrder);
  for (const char* name : {"sync", "cache", "transactions"}) {
    EXPECT_TRUE(stdfs::is_directory(data_root() / name)) << name;
  }
  const stdfs::path pack = data_root() / "transactions/resources.bin";
  EXPECT_EQ(read_file(pack), embedded_pack());

  // What start-up wrote is a pack the reader opens.
  TResources res;
  res.Open(pack.string(), true);
  ByteString bytes;
  res.ExtractStream(bytes, "t", "a");
  EXPECT_EQ(bytes, "xyz");

  EXPECT_NE(g_console, nullptr);
  EXPECT_NE(g_util, nullptr);
  EXPECT_NE(g_os, nullptr);
  EXPECT_NE(g_i18n, nullptr);
  EXPECT_NE(g_net, nullptr);
  ASSERT_NE(overlay::g_kzar, nullptr);
  EXPECT_EQ(overlay::g_kzar->m_build_number, 3054);
  EXPECT_FALSE(overlay::g_kzar->m_local_ip_text.empty());
  EXPECT_NE(fs::g_fs, nullptr);
  EXPECT_NE(fs::g_fs_shell, nullptr);
  EXPECT_NE(crypto::g_crypto, nullptr);
  EXPECT_NE(fs::g_cache, nullptr);
  EXPECT_NE(media::g_mme, nullptr);
  EXPECT_NE(uid::g_uid, nullptr);
  EXPECT_NE(g_url, nullptr);

  // A second start-up makes nothing new; the pack is written again over a
  // different older copy.
  { std::ofstream(pack, std::ios::binary) << std::string(4096, 'o'); }
  stdfs::remove(data_root() / "sync");  // the cache folder holds the settings database
  m_created.clear();
  g_process->startup();
  EXPECT_TRUE(m_created.empty());
  EXPECT_EQ(read_file(pack), embedded_pack());
  EXPECT_TRUE(stdfs::is_directory(data_root() / "sync"));  // made again on every start

  g_process->shutdown();
  EXPECT_EQ(m_freed, kFreeingOrder);
  EXPECT_EQ(g_console, nullptr);
  EXPECT_EQ(g_util, nullptr);
  EXPECT_EQ(g_os, nullptr);
  EXPECT_EQ(g_i18n, nullptr);
  EXPECT_EQ(g_net, nullptr);
  EXPECT_EQ(overlay::g_kzar, nullptr);
  EXPECT_EQ(fs::g_fs, nullptr);
  EXPECT_EQ(fs::g_fs_shell, nullptr);
  EXPECT_EQ(crypto::g_crypto, nullptr);
  EXPECT_EQ(fs::g_cache, nullptr);
  EXPECT_EQ(media::g_mme, nullptr);
  EXPECT_EQ(uid::g_uid, nullptr);
  EXPECT_EQ(g_url, nullptr);

  // A second shutdown has nothing left to free.
  m_freed.clear();
  g_process->shutdown();
  EXPECT_TRUE(m_freed.empty());
}

// Each overlay start of the profile store stamps the file system with the
// tick it happened at.
TEST_F(ProcessLifecycle, TheStoresNetworkStartStampsTheFileSystem) {
  g_process->startup();
  ASSERT_NE(uid::g_uid, nullptr);
  ASSERT_NE(fs::g_fs, nullptr);
  core::ManualClock clock(123'456'789);
  core::set_clock(&clock);
  // The hub's threads are not this test's: the start's other steps run.
  uid::g_uid->neighbours.start_network = nullptr;
  EXPECT_EQ(fs::g_fs->network_start_tick(), 0u);
  uid::g_uid->network_start();
  EXPECT_EQ(fs::g_fs->network_start_tick(), 123'456'789u);
  clock.advance(5000);
  uid::g_uid->network_start();
  EXPECT_EQ(fs::g_fs->network_start_tick(), 123'461'789u);
  core::set_clock(nullptr);
}

TEST_F(ProcessLifecycle, AMissingPackEndsStartUp) {
  unregister_embedded_resource("RESOURCES_BIN");
  EXPECT_THROW(g_process->startup(), fs::EFSError);
  EXPECT_EQ(m_created, kCreationOrder);  // the singletons were made before
}

TEST_F(ProcessLifecycle, KnownIdsAreLookedUpInTheCommandList) {
  g_process->startup();
  EXPECT_FALSE(turl::is_known_id(5));  // no list
  overlay::TNapCmdList commands;
  commands.AddCmd(4, "first");
  commands.AddCmd(5, "second");
  commands.AddCmd(5, "third");
  g_process->m_commands = &commands;
  EXPECT_TRUE(turl::is_known_id(5));
  EXPECT_EQ(commands.FindById(5), 1);
  EXPECT_FALSE(turl::is_known_id(6));
  g_process->m_commands = nullptr;
  EXPECT_FALSE(turl::is_known_id(5));
}

TEST_F(ProcessLifecycle, SocksSettingsComeFromTheProfileOfThisMachine) {
  ScopedManualClock clock;
  g_process->startup();
  TSocksSettings socket;
  g_net->apply_socks_proxy(socket);  // nobody signed in: no proxy
  EXPECT_EQ(socket.SocksIP, "");
  EXPECT_EQ(socket.SocksPort, "0");

  auto* store = uid::g_uid;
  store->state = uid::TUIDState::connecting;
  store->open_profile();
  {
    auto lock = store->lock();
    store->table_at(store->table_index("location"))
        ->append({{"location_id", g_os->machine_id(0)},
                  {"socks_type", std::int64_t{2}},
                  {"socks_ip", WideString(u"192.0.2.7")},
                  {"socks_port", WideString(u"1080")},
                  {"socks_username", WideString(u"bob")},
                  {"socks_password", WideString(u"pw")},
                  {"_del_", std::int64_t{0}}});
  }
  overlay::g_kzar->reset_state();  // the hub read the type once, before sign-in
  g_net->apply_socks_proxy(socket);
  EXPECT_EQ(socket.SocksIP, "192.0.2.7");
  EXPECT_EQ(socket.SocksPort, "1080");
  EXPECT_EQ(socket.SocksVersion, 5);
  EXPECT_EQ(socket.SocksUsername, "bob");
  EXPECT_EQ(socket.SocksPassword, "pw");
  EXPECT_EQ(socket.SocksTimer, clock->ticks());
  store->state = uid::TUIDState::ready;
}

TEST_F(ProcessLifecycle, TheTextProtocolReleasesClosedSessionsOnePerTick) {
  ScopedManualClock clock;
  g_process->startup();
  overlay::tprotocol& protocol = overlay::g_kzar->protocol();
  EXPECT_TRUE(protocol.start_call_audio && protocol.stop_call_audio && protocol.apply_call_media);
  // No GUI application here: no screen to grab, so "init" registers nothing.
  EXPECT_FALSE(protocol.desktop_picture);
  protocol.apply_call_media(protocol.own_session());  // no shared-content window: nothing to switch

  const ByteString first = protocol.new_session()->id;
  const ByteString second = protocol.new_session()->id;
  const std::size_t before = protocol.session_count();
  protocol.close_list = {first, second};
  protocol.close_timer_enabled = true;
  clock->advance(99);
  EXPECT_EQ(protocol.session_count(), before);
  clock->advance(1);
  EXPECT_FALSE(protocol.has_session(first));
  EXPECT_TRUE(protocol.has_session(second));
  clock->advance(100);
  EXPECT_FALSE(protocol.has_session(second));
  EXPECT_FALSE(protocol.close_timer_enabled);
}

// The router's notice that a contact's computer left reaches the contact's
// row through the program's own text protocol and store; a notice that
// names someone other than its sender, or nobody the user knows, changes
// nothing and adds no row.
TEST_F(ProcessLifecycle, ARoutersOffNoticeTakesTheContactOffline) {
  ScopedManualClock clock;
  uid::tuid& store = start_signed_in();
  overlay::tprotocol& protocol = overlay::g_kzar->protocol();
  wire_host_events(protocol, store);
  for (const char16_t* pin : {u"5e6f7g8h", u"9i0j1k2l", u"3m4n5o6p"}) {
    store.add_contact(pin, pin, true, 2, {});
    store.set_contact_value(pin, "status", std::int64_t{1});
  }
  store.unlink_contact(u"3m4n5o6p");
  auto status = [&](const char16_t* pin) { return uid::variant_to_int(store.contact_value(pin, "status")); };

  protocol.dispatch("9i0j1k2l", "off|5e6f7g8h");  // a contact speaking for another
  protocol.dispatch("3m4n5o6p", "off|3m4n5o6p");  // deleted
  protocol.dispatch("7q8r9s0t", "off|7q8r9s0t");  // a stranger
  protocol.dispatch("1a2b3c4d", "off|1a2b3c4d|AAAAAAAAAAAAAAA2");  // the user's other computer
  EXPECT_EQ(status(u"5e6f7g8h"), 1);
  EXPECT_EQ(status(u"9i0j1k2l"), 1);
  EXPECT_EQ(store.contact_count(), 2);
  EXPECT_EQ(store.contact_count(true), 3);

  protocol.dispatch("5e6f7g8h", "off|5e6f7g8h");
  EXPECT_EQ(status(u"5e6f7g8h"), 0);
  EXPECT_EQ(status(u"9i0j1k2l"), 1);
  unwire_host_events(protocol);
  store.state = uid::TUIDState::ready;
}

// A contact's status carries its avatar key: a new key lands in the
// contact's row, the avatar file made for the old key goes, and the contact
// leaves the tiles' request list so that its tile asks for the new file;
// the same key again leaves the file alone. The user's own pin, a stranger
// and a key the column cannot hold change nothing. A file the routers sent
// lets the windows refresh.
TEST_F(ProcessLifecycle, AContactsNewAvatarKeyReplacesItsStaleFile) {
  ScopedManualClock clock;
  uid::tuid& store = start_signed_in();
  overlay::tprotocol& protocol = overlay::g_kzar->protocol();
  int refreshed = 0;
  wire_host_events(protocol, store, [&] { ++refreshed; });
  store.add_contact(u"5e6f7g8h", u"5e6f7g8h", true, 2, {});
  auto status = [&](const ByteString& from, const ByteString& key) {
    protocol.dispatch(from, "status|0123456789ABCDEF0123456789ABCDEF|0|0|0|0|" + from + "|0|0|0|0|1a2b3c4d|Online|" +
                                key + "|Alias|Text|AAAAAAAAAAAAAAA1");
  };
  auto key_of = [&](const char16_t* pin) {
    const uid::Variant v = store.contact_value(pin, "avatar_key");
    const auto* t = std::get_if<WideString>(&v);
    return t != nullptr ? wide_to_utf8(*t) : std::string();
  };
  const std::filesystem::path file =
      wide_to_utf8(fs::g_fs->sync_folder() + fs::tcache().avatar_file_name(u"5e6f7g8h") + u".pgp");
  std::filesystem::create_directories(file.parent_path());
  auto place_file = [&] { std::ofstream(file, std::ios::binary) << "made for the old key"; };

  status("5e6f7g8h", "OldKey0123456789abcd");
  EXPECT_EQ(key_of(u"5e6f7g8h"), "OldKey0123456789abcd");
  place_file();
  ui::RequestedAvatars = {u"5e6f7g8h", u"9i0j1k2l"};
  status("5e6f7g8h", "OldKey0123456789abcd");
  EXPECT_TRUE(std::filesystem::exists(file)) << "the same key keeps its file";
  EXPECT_EQ(ui::RequestedAvatars.size(), 2u);

  status("5e6f7g8h", "NewKey0123456789abcd");
  EXPECT_EQ(key_of(u"5e6f7g8h"), "NewKey0123456789abcd");
  EXPECT_FALSE(std::filesystem::exists(file)) << "the file made for the old key is stale";
  EXPECT_EQ(ui::RequestedAvatars, std::vector<WideString>{u"9i0j1k2l"});

  // Nothing changes for these.
  place_file();
  status("5e6f7g8h", "NewKey0123456789abcdX");  // longer than the column
  status("5e6f7g8h", "New\x01Key");             // a control character
  status("7q8r9s0t", "StrangerKey");            // not a contact
  status("1a2b3c4d", "OwnKey");                 // the user's other computer
  EXPECT_EQ(key_of(u"5e6f7g8h"), "NewKey0123456789abcd");
  EXPECT_FALSE(store.contact_exists(u"7q8r9s0t"));
  EXPECT_TRUE(std::filesystem::exists(file));

  // The contact took its avatar away.
  status("5e6f7g8h", "");
  EXPECT_EQ(key_of(u"5e6f7g8h"), "");
  EXPECT_FALSE(std::filesystem::exists(file));

  ASSERT_TRUE(store.on_profile_file_received);
  const int before = refreshed;
  store.on_profile_file_received(&store);
  EXPECT_EQ(refreshed, before + 1);
  unwire_host_events(protocol, &store);
  EXPECT_FALSE(store.on_profile_file_received);
  ui::RequestedAvatars.clear();
  store.state = uid::TUIDState::ready;
}

// A contact's status carries its status message: an accepted contact's
// lands in its row; one longer than the row's column or with a control
// character is ignored. Someone who asked and was not accepted, a
// stranger and the user's own pin change nothing.
TEST_F(ProcessLifecycle, AnAcceptedContactsStatusMessageIsKept) {
  ScopedManualClock clock;
  uid::tuid& store = start_signed_in();
  overlay::tprotocol& protocol = overlay::g_kzar->protocol();
  wire_host_events(protocol, store);
  store.add_contact(u"5e6f7g8h", u"5e6f7g8h", true, 2, {});
  store.add_contact(u"9i0j1k2l", u"9i0j1k2l", true, 0, {});  // asked, not accepted
  auto status = [&](const ByteString& from, const ByteString& text) {
    protocol.dispatch(from, "status|0123456789ABCDEF0123456789ABCDEF|0|0|0|0|" + from + "|0|0|0|0|1a2b3c4d|Online||" +
                                from + "|" + text + "|AAAAAAAAAAAAAAA1");
  };
  auto text_of = [&](const char16_t* pin) {
    const uid::Variant v = store.contact_value(pin, "text");
    const auto* t = std::get_if<WideString>(&v);
    return t != nullptr ? wide_to_utf8(*t) : std::string();
  };
  const std::string longest(128, 'x');
  const struct {
    ByteString sent, kept;
  } cases[] = {
      {"Out until five", "Out until five"},
      {"Bin <b>unterwegs</b> \xc2\xb7 caf\xc3\xa9", "Bin <b>unterwegs</b> \xc2\xb7 caf\xc3\xa9"},
      {longest, longest},
      {longest + "x", longest},  // longer than the column
      {"Tab\there", longest},    // a control character
      {"", ""},                  // the contact took its message away
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    status("5e6f7g8h", c.sent);
    EXPECT_EQ(text_of(u"5e6f7g8h"), c.kept);
  }

  status("9i0j1k2l", "Buy now");  // the asker
  status("7q8r9s0t", "Buy now");  // a stranger
  status("1a2b3c4d", "Mine");     // the user's other computer
  EXPECT_EQ(text_of(u"9i0j1k2l"), "");
  EXPECT_FALSE(store.contact_exists(u"7q8r9s0t"));
  unwire_host_events(protocol, &store);
  EXPECT_FALSE(protocol.on_status_text);
  store.state = uid::TUIDState::ready;
}

// A sender sends an unread message again ("instant_sync") when a receipt
// for an earlier one comes back, often while the first copy is still on
// its way: the receiver stores each message once, answers every copy with
// a receipt (so the sender marks it read), and keeps a message it deleted
// deleted. Another sender's message with the same id is its own message.
TEST_F(ProcessLifecycle, AMessageThatArrivesTwiceIsStoredOnce) {
  ScopedManualClock clock;
  uid::tuid& store = start_signed_in();
  std::vector<ByteString> receipts;
  const auto sender = store.contact_sender;
  store.contact_sender = [&](const ByteString& to, const ByteString& text) {
    if (text.starts_with("instant_read|")) receipts.push_back(to + ":" + text.substr(text.rfind('|') + 1));
  };
  overlay::tprotocol& protocol = overlay::g_kzar->protocol();
  wire_host_events(protocol, store);
  for (const char16_t* pin : {u"5e6f7g8h", u"9i0j1k2l"}) store.add_contact(pin, pin, true, 2, {});
  auto head = [](const ByteString& from) {
    return ByteString("0123456789ABCDEF0123456789ABCDEF|0|0|0|0|") + from + "|0|0|0|0|1a2b3c4d";
  };
  auto pm = [&](const ByteString& from, const ByteString& id, const ByteString& text) {
    protocol.dispatch(from, "instant_pm|" + head(from) + "|" + id + "|" + text);
  };
  auto sync = [&](const ByteString& from, const ByteString& id, const ByteString& text) {
    const ByteString time = std::to_string(local_unix_seconds());
    protocol.dispatch(from, "instant_sync|" + head(from) + "|" + id + "|" + time + "|" + text);
  };
  // Rows as "sender id text", deleted ones marked.
  auto rows = [&] {
    std::vector<std::string> out;
    const int index = store.table_index("message");
    auto guard = store.lock();
    uid::StoreTable* t = store.table_at(index);
    for (int r = 0; t && r < t->record_count(); ++r) {
      auto text = [&](const char* f) {
        const uid::Variant v = t->field(r, f);
        const auto* w = std::get_if<WideString>(&v);
        return w ? wide_to_utf8(*w) : ByteString();
      };
      out.push_back(text("from_msg") + " " + text("unique_msg") + " " + text("msg") +
                    (uid::variant_to_int(t->field(r, "_del_")) != 0 ? " deleted" : ""));
    }
    return out;
  };

  pm("5e6f7g8h", "00000000000000a1", "first");
  sync("5e6f7g8h", "00000000000000a1", "first");  // the copy sent again, after the first
  sync("5e6f7g8h", "00000000000000a2", "second");  // sent again before the first copy arrived
  pm("5e6f7g8h", "00000000000000a2", "second");
  pm("9i0j1k2l", "00000000000000a1", "other");  // another sender's own id space
  pm("9i0j1k2l", "00000000000000a1", "other");
  EXPECT_EQ(rows(), (std::vector<std::string>{"5e6f7g8h 00000000000000a1 first", "5e6f7g8h 00000000000000a2 second",
                                              "9i0j1k2l 00000000000000a1 other"}));
  EXPECT_EQ(receipts, (std::vector<ByteString>{"5e6f7g8h:00000000000000a1", "5e6f7g8h:00000000000000a1",
                                               "5e6f7g8h:00000000000000a2", "5e6f7g8h:00000000000000a2",
                                               "9i0j1k2l:00000000000000a1", "9i0j1k2l:00000000000000a1"}));

  // Unlinking deletes the contact's messages; a late copy (which needs no
  // contact) does not bring one back.
  store.unlink_contact(u"9i0j1k2l");
  sync("9i0j1k2l", "00000000000000a1", "other");
  EXPECT_EQ(rows().back(), "9i0j1k2l 00000000000000a1 other deleted");
  EXPECT_EQ(rows().size(), 3u);

  unwire_host_events(protocol);
  store.contact_sender = sender;
  store.state = uid::TUIDState::ready;
}

// A session's call flags reach the media engine through the shared-content
// panel that the progress unit made before the process started: the user's
// own microphone (with the call consent) and the contact's sound open their
// devices, and the call's end closes both.
TEST_F(ProcessLifecycle, ASessionsCallFlagsReachTheMediaEngineThroughTheSharedContentPanel) {
  progress::progress_unit_initialize();
  g_process->startup();
  ASSERT_NE(progress::g_shared_content, nullptr);
  media::testing::FakeAudio audio;
  media::tmme engine(1, media::TMmeSettings{}, &audio);
  media::tmme* const started = media::g_mme;
  media::g_mme = &engine;
  engine.set_call_consent(true);
  overlay::tprotocol& protocol = overlay::g_kzar->protocol();
  overlay::TYOXNetworkSession session;
  session.a[2] = true;  // the user's microphone
  session.b[1] = true;  // the contact's sound
  protocol.apply_call_media(session);
  EXPECT_TRUE(engine.wave_in()->active());
  EXPECT_TRUE(engine.wave_out()->active());
  EXPECT_EQ(audio.capture_open_now.load(), 1);
  EXPECT_EQ(audio.playback_open_now.load(), 1);
  session.b[3] = true;  // the call ended
  protocol.apply_call_media(session);
  EXPECT_FALSE(engine.wave_in()->active());
  EXPECT_FALSE(engine.wave_out()->active());
  EXPECT_EQ(audio.capture_open_now.load() + audio.playback_open_now.load(), 0);
  media::g_mme = started;
  progress::progress_unit_finalize();
}

TEST(ProcessObject, OwnsItsKeyedList) {
  tprocess p;
  ASSERT_NE(p.m_keyed_list, nullptr);
  EXPECT_EQ(p.m_keyed_list->count(), 0);
  EXPECT_EQ(p.m_commands, nullptr);
  EXPECT_EQ(p.m_flag, 0);
}

}  // namespace
}  // namespace nelvo::runtime

namespace nelvo::runtime {
namespace {

using namespace core;

// The kit opens the pack that start-up wrote, once per process.
TEST_F(ProcessLifecycle, TheKitOpensThePackStartUpWroteOnce) {
  g_process->startup();
  ui::OpenResourcePack();
  core::TResources* first = ui::ResourcePack;
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->FilesInFolder("t"), 1u);
  ByteString bytes;
  first->ExtractStream(bytes, "t", "a");
  EXPECT_EQ(bytes, "xyz");
  ui::OpenResourcePack();
  EXPECT_EQ(ui::ResourcePack, first);
  delete ui::ResourcePack;
  ui::ResourcePack = nullptr;
}

}  // namespace
}  // namespace nelvo::runtime
