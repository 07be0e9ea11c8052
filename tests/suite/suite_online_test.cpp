// The demo suite application on line: the whole runtime in this process
// (its process object, hub, profile store and the program's windows) and a
// second user in a suite node process meet through an overlay-node router
// on loopback. The node's presence and its message reach the program's
// store through the text protocol's host events and show in the main
// window; every socket the program listens on is bound to loopback, as in
// the run command's sandbox. The router, the node and this process run on
// clocks 20 times faster, so the protocol's waits pass in moments; the test
// itself only waits, bounded, for what the nodes and the store report.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/dispatcher.h"
#include "core/resources.h"
#include "core/suite.h"
#include "core/util.h"
#include "overlay-node/scaled_clock.h"
#include "overlay/kzar.h"
#include "panels/contact_tile.h"
#include "overlay/node_process.h"
#include "overlay/nodes.h"
#include "overlay/tprotocol.h"
#include "platform/gui/testing.h"
#include "platform/registry.h"
#include "platform/socket.h"
#include "runtime/process.h"
#include "runtime/units.h"
#include "settings/dialogs.h"
#include "suite.h"
#include "support/sandbox.h"
#include "support/scoped_env.h"
#include "support/uid_state_printer.h"
#include "uid/uid.h"

namespace nelvo::suite {
namespace {

namespace stdfs = std::filesystem;
namespace gt = platform::gui::testing;
using overlay::testing::Node;
using overlay::testing::sha256sum_of;

stdfs::path tools_folder() { return stdfs::read_symlink("/proc/self/exe").parent_path().parent_path() / "tools"; }

std::string after(const std::string& line, const std::string& prefix) {
  return line.compare(0, prefix.size(), prefix) == 0 ? line.substr(prefix.size()) : std::string();
}

// The program draws nothing it needs here: its resource pack is one empty
// folder.
const std::string& empty_pack() {
  static const std::string pack = [] {
    using core::tutil;
    std::string p = "KzR" + tutil::u16_to_bytes(1) + tutil::u32_to_bytes(1);
    return p + tutil::u32_to_bytes(tutil::crc32_text("t")) + tutil::u16_to_bytes(0);
  }();
  return pack;
}

class QuietDialogs final : public settings::SettingsDialogs {
 public:
  std::vector<std::string> shown;
  int Ask(platform::gui::Form*, ui::TInfoBoxKind, const WideString& message, const WideString&) override {
    shown.push_back("ask:" + wide_to_utf8(message));
    return 0;
  }
  void Error(platform::gui::Form*, const WideString& message) override {
    shown.push_back("error:" + wide_to_utf8(message));
  }
};

// The local addresses ("hex address:hex port", as /proc/net gives them) of
// this process's TCP listeners and UDP sockets.
std::vector<std::string> own_listening_sockets() {
  std::set<std::string> inodes;
  for (const auto& fd : stdfs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = stdfs::read_symlink(fd.path(), ec).string();
    if (!ec && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::vector<std::string> out;
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/udp"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    const bool tcp = std::string(table).ends_with("tcp");
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (!inodes.contains(inode)) continue;
      if (tcp && state != "0A") continue;  // connections, not listeners
      out.push_back(std::string(tcp ? "tcp " : "udp ") + local);
    }
  }
  return out;
}

class SuiteOnLine : public ::testing::Test {
 protected:
  void SetUp() override {
    m_env.set("NELVO_ROOT", m_root.str());
    m_env.set("HOME", (m_root.path() / "home").string());
    m_env.clear("XDG_DATA_HOME");
    m_env.clear("XDG_CONFIG_HOME");
    platform::set_destination_guard(true);
    overlay::set_loopback_peers(true);
    core::dispatcher().set_main_thread();
    uid::tuid::credential_iterations = 1000;
  }
  void TearDown() override {
    node.reset();
    windows.reset();
    if (m_started) runtime::g_process->shutdown();
    core::dispatcher().run_pending();
    settings::SetDialogs(nullptr);
    m_units.reset();
    core::unregister_embedded_resource("RESOURCES_BIN");
    router.reset();
    core::set_clock(nullptr);
    overlay::set_loopback_peers(false);
    platform::set_destination_guard(false);
  }

  // One turn of the program's main thread.
  void pump() {
    core::dispatcher().run_pending();
    core::dispatcher().run_due_timers();
    QCoreApplication::processEvents();
  }
  // Pumps until `done` holds; false after a bounded wait (the check that
  // follows fails).
  template <class F>
  bool pump_until(F done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      pump();
      core::dispatcher().wait_for_work(10);
    }
    return true;
  }

  // The router on 127.0.67.10 and the program's runtime with the router as
  // the sandbox's only seed node, its network bound to loopback.
  void start_program() {
    router = std::make_unique<Node>(std::vector<std::string>{"--address", "127.0.67.10", "--port", "5670",
                                                             "--clock-scale", "20"},
                                    stdfs::path(), tools_folder() / "overlay-node/overlay-node");
    ASSERT_TRUE(router->ok()) << "missing peer: overlay-node";
    router->say("serve");
    router_port = after(router->next_line("event router ", [] {}, std::chrono::seconds(30)), "event router ");
    ASSERT_FALSE(router_port.empty()) << "the router did not start";
    auto store = platform::RegistryStore::open(platform::Hive::local_machine);
    ASSERT_TRUE(store && store->set_value(u"Software\\Nelvo\\Overlay", u"SeedNodes",
                                          platform::RegValue::of_string(utf8_to_wide(
                                              "127.0.67.10 " + router_port + " 0 0 0 0 0 0\n"))));
    // The sandbox's own loopback address, as the run command gives it.
    ASSERT_TRUE(store->set_value(u"Software\\Nelvo\\Overlay", u"LoopbackAddress",
                                 platform::RegValue::of_string(u"127.0.67.5")));
    m_clock = std::make_unique<tools::ScaledClock>(20);
    core::set_clock(m_clock.get());
    const auto& pack = empty_pack();
    core::register_embedded_resource("RESOURCES_BIN",
                                     {reinterpret_cast<const std::uint8_t*>(pack.data()), pack.size()});
    m_units = std::make_unique<runtime::UnitScope>();
    core::RunningAppId = core::TargetAppId = 2;
    ASSERT_EQ(SandboxAddress(), platform::Ipv4::from(127, 0, 67, 5));
    BindNetworkToLoopback(SandboxAddress());
    runtime::g_process->startup();
    m_started = true;
    BindHubToLoopback(SandboxAddress());
    settings::SetDialogs(&dialogs);
    windows = std::make_unique<SuiteWindows>();
    windows->Show();
  }

  // Pumps until the store is in `state` on line; the main window then
  // shows it (its buttons follow the state at each refresh).
  bool on_line_as(uid::TUIDState state) {
    const bool reached = pump_until([&] { return uid::g_uid->state == state && overlay::g_kzar->connected.load(); });
    windows->Refresh();
    return reached;
  }

  void type(ui::TYOXTransformer* edit, const WideString& text) { edit->SetText(text); }

  // The person registers, signs out and signs in again (the router then
  // knows the profile by its pin); the pin.
  std::string register_and_sign_in(const WideString& user, const WideString& password) {
    auto& login = windows->LoginForm();
    gt::click(login, *login.RegisterLink);
    type(login.RegisterEdits[0], user);
    type(login.RegisterEdits[1], password);
    type(login.RegisterEdits[2], password);
    gt::click(login, *login.RegisterButton);
    EXPECT_TRUE(on_line_as(uid::TUIDState::signed_in)) << "state " << int(std::to_underlying(uid::g_uid->state.load()));
    const std::string pin = wide_to_utf8(uid::g_uid->alias);
    sign_out();
    sign_in(user, password);
    return pin;
  }
  void sign_out() {
    gt::click(windows->MainForm(), *windows->SignOutButton);
    EXPECT_TRUE(pump_until([] { return uid::g_uid->state == uid::TUIDState::ready && !uid::g_uid->sign_out_timer.enabled(); }))
        << "state " << int(std::to_underlying(uid::g_uid->state.load())) << " timer "
        << uid::g_uid->sign_out_timer.enabled();
    windows->Refresh();
  }
  void sign_in(const WideString& user, const WideString& password) {
    auto& login = windows->LoginForm();
    type(login.LoginUserEdit, user);
    type(login.LoginPasswordEdit, password);
    gt::click(login, *login.LoginButton);
    EXPECT_TRUE(on_line_as(uid::TUIDState::signed_in))
        << "state " << int(std::to_underlying(uid::g_uid->state.load())) << " page "
        << wide_to_utf8(login.VisiblePage() ? login.VisiblePage()->name() : WideString()) << " visible "
        << login.visible();
  }
  // A suite node on `address`, registered and signed in as `user`.
  void start_node(const std::string& address, const std::string& user) {
    const auto idle = [this] { pump(); };
    node = std::make_unique<Node>(std::vector<std::string>{"--address", address, "--mac", "00:16:3e:67:00:03",
                                                           "--clock-scale", "20", "--seed",
                                                           "127.0.67.10:" + router_port},
                                  stdfs::path(), tools_folder() / "suite-node/suite-node");
    ASSERT_TRUE(node->ok()) << "missing peer: suite-node";
    ASSERT_EQ(node->next_line("event state ", idle, std::chrono::seconds(60)), "event state 0");
    node->say("register " + user + " pw-" + user);
    ASSERT_TRUE(node->wait_for("event state 9", idle, std::chrono::seconds(60)));
    node->say("signout");
    ASSERT_TRUE(node->wait_for("event signed out", idle, std::chrono::seconds(60)));
    node->say("signin " + user + " pw-" + user);
    ASSERT_TRUE(node->wait_for("event proven 1", idle, std::chrono::seconds(60)));
  }
  // Asks the node until its answer to `question` holds `part`; the answer.
  std::string ask_node(const std::string& question, const std::string& answer_word, const std::string& part) {
    const auto idle = [this] { pump(); };
    std::string answer;
    for (int i = 0; i < 300 && answer.find(part) == std::string::npos; ++i) {
      node->say(question);
      answer = node->next_line(answer_word, idle);
    }
    return answer;
  }

  nelvo::testing::TempDir m_root;
  nelvo::testing::ScopedEnv m_env;
  QuietDialogs dialogs;
  std::unique_ptr<Node> router, node;
  std::string router_port;
  std::unique_ptr<SuiteWindows> windows;

 private:
  std::unique_ptr<tools::ScaledClock> m_clock;
  std::unique_ptr<runtime::UnitScope> m_units;
  bool m_started = false;
};

TEST_F(SuiteOnLine, AContactsPresenceAndMessageReachTheStoreAndTheMainWindow) {
  ASSERT_TRUE(stdfs::exists(tools_folder() / "suite-node/suite-node")) << "missing peer: suite-node";
  ASSERT_NO_FATAL_FAILURE(start_program());
  const auto idle = [this] { pump(); };

  // The person registers, signs out and signs in again: the router then
  // knows the profile by its pin.
  auto& login = windows->LoginForm();
  gt::click(login, *login.RegisterLink);
  type(login.RegisterEdits[0], u"ann");
  type(login.RegisterEdits[1], u"ann's secret");
  type(login.RegisterEdits[2], u"ann's secret");
  gt::click(login, *login.RegisterButton);
  ASSERT_TRUE(on_line_as(uid::TUIDState::signed_in)) << "state " << int(std::to_underlying(uid::g_uid->state.load()));
  const std::string pin = wide_to_utf8(uid::g_uid->alias);
  gt::click(windows->MainForm(), *windows->SignOutButton);
  ASSERT_TRUE(pump_until([] { return uid::g_uid->state == uid::TUIDState::ready && !uid::g_uid->sign_out_timer.enabled(); }))
        << "state " << int(std::to_underlying(uid::g_uid->state.load())) << " timer "
        << uid::g_uid->sign_out_timer.enabled();
  windows->Refresh();
  type(login.LoginUserEdit, u"ann");
  type(login.LoginPasswordEdit, u"ann's secret");
  gt::click(login, *login.LoginButton);
  ASSERT_TRUE(on_line_as(uid::TUIDState::signed_in)) << "state " << int(std::to_underlying(uid::g_uid->state.load()));

  // Every socket the program listens on is on the sandbox's own loopback
  // address (127.0.67.5, as /proc/net writes it).
  const std::vector<std::string> sockets = own_listening_sockets();
  EXPECT_FALSE(sockets.empty());
  for (const std::string& s : sockets) EXPECT_NE(s.find(" 0543007F:"), std::string::npos) << s;

  // The second user: a suite node, registered and signed in by its pin. It
  // connects from 127.0.0.1, where a sandbox without an address of its own
  // would connect from too: the router keeps one leaf per address, so the
  // two meet only while the program uses the sandbox's own.
  const std::string other = "3c4d5e6f";
  node = std::make_unique<Node>(std::vector<std::string>{"--address", "127.0.0.1", "--mac", "00:16:3e:67:00:03",
                                                         "--clock-scale", "20", "--seed",
                                                         "127.0.67.10:" + router_port},
                                stdfs::path(), tools_folder() / "suite-node/suite-node");
  ASSERT_TRUE(node->ok()) << "missing peer: suite-node";
  ASSERT_EQ(node->next_line("event state ", idle, std::chrono::seconds(60)), "event state 0");
  node->say("register " + other + " pw-" + other);
  ASSERT_TRUE(node->wait_for("event state 9", idle, std::chrono::seconds(60)));
  node->say("signout");
  ASSERT_TRUE(node->wait_for("event signed out", idle, std::chrono::seconds(60)));
  node->say("signin " + other + " pw-" + other);
  ASSERT_TRUE(node->wait_for("event proven 1", idle, std::chrono::seconds(60)));

  // The node asks the program's user; the user accepts (what the
  // program's contact list would do), which makes the router carry the
  // node's presence to the program.
  node->say("request " + pin);
  const WideString other_pin = utf8_to_wide(other);
  ASSERT_TRUE(pump_until([&] { return uid::g_uid->contact_exists(other_pin); }));
  overlay::tprotocol& protocol = overlay::g_kzar->protocol();
  overlay::TYOXNetworkSession* session = protocol.new_session();
  session->uid_a = pin;
  session->uid_b = other;
  protocol.hold_session(session, true);
  uid::g_uid->set_contact_value(other_pin, "auth", std::int64_t{2});
  uid::g_uid->send_auth_level(other, 2);
  uid::g_uid->send_to_contact(other, "accepted|" + session->AsText());
  std::string answer;
  for (int i = 0; i < 300 && answer.find("auth=2") == std::string::npos; ++i) {
    node->say("contact " + pin);
    answer = node->next_line("contact ", idle);
  }
  ASSERT_NE(answer.find("auth=2"), std::string::npos) << answer;

  // Presence: Away reaches the contact's row and the main window.
  node->say("presence 2");
  EXPECT_TRUE(pump_until([&] { return uid::variant_to_int(uid::g_uid->contact_value(other_pin, "status")) == 2; }));
  EXPECT_EQ(windows->ContactsLabel->text(), u"Contacts: " + other_pin + u" <b>Away</b>");

  // A message: kept unread, from the node to the user, and counted.
  EXPECT_EQ(windows->UnreadMessages(), 0);
  node->say("message " + pin + " M1 hello from the node");
  EXPECT_TRUE(pump_until([&] { return windows->UnreadMessages() == 1; }));
  EXPECT_EQ(windows->MessagesLabel->text(), u"Unread messages: <b>1</b>");
  {
    uid::tuid& store = *uid::g_uid;
    const int index = store.table_index("message");
    auto guard = store.lock();
    uid::StoreTable* t = store.table_at(index);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->record_count(), 1);
    EXPECT_EQ(t->field(0, "from_msg"), uid::Variant(other_pin));
    EXPECT_EQ(t->field(0, "to_msg"), uid::Variant(utf8_to_wide(pin)));
    EXPECT_EQ(t->field(0, "msg"), uid::Variant(WideString(u"hello from the node")));
  }
  for (const auto& m : dialogs.shown) ADD_FAILURE() << m;
  protocol.hold_session(session, false);
}

// Two people meet through the program's own windows: the program's user
// asks the node's user by PIN in the contacts window, the node accepts, and
// each sees the other's presence at once; a message written in the window
// reaches the node and shows read once the node's receipt is back; the
// node's message is counted unread until the user opens the conversation.
// After the user signs in again, the node's presence shows without the node
// changing it. The node connects from 127.0.0.1, the address every sandbox
// used to share with the others.
TEST_F(SuiteOnLine, TwoPeopleBecomeContactsAndWriteThroughTheContactsWindow) {
  ASSERT_TRUE(stdfs::exists(tools_folder() / "suite-node/suite-node")) << "missing peer: suite-node";
  ASSERT_NO_FATAL_FAILURE(start_program());
  const std::string pin = register_and_sign_in(u"ann", u"ann's secret");
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(windows->NetworkText(), u"On line");
  // The user's chosen presence, which the node must come to show.
  uid::g_uid->set_status(3);
  const std::string other = "5e6f7g8h";
  const WideString other_pin = utf8_to_wide(other);
  ASSERT_NO_FATAL_FAILURE(start_node("127.0.0.1", other));

  // Refusals first: nothing is asked for.
  windows->OpenContacts();
  ui::TNelvo2DForm& contacts = *windows->ContactsForm();
  ASSERT_TRUE(contacts.visible());
  for (const WideString& bad : {WideString(u"5e6f"), WideString(u"x1y2z3w4"), utf8_to_wide(pin)}) {
    type(windows->PinField, bad);
    gt::click(contacts, *windows->AskButton);
  }
  EXPECT_EQ(uid::g_uid->contact_count(), 0);
  ASSERT_EQ(dialogs.shown.size(), 3u);
  EXPECT_EQ(dialogs.shown[2], "error:That is your own PIN.");
  dialogs.shown.clear();

  // The ask by PIN reaches the node; the node accepts.
  type(windows->PinField, other_pin);
  gt::click(contacts, *windows->AskButton);
  ASSERT_TRUE(uid::g_uid->contact_exists(other_pin));
  windows->Refresh();
  ASSERT_EQ(windows->ContactLinks.size(), 1u);
  EXPECT_EQ(windows->ContactLinks[0]->GetText(), other_pin + u" has not answered yet");
  ASSERT_NE(ask_node("contact " + pin, "contact ", "auth=0").find("auth=0"), std::string::npos);
  // Asking again while no answer came sends the request again.
  type(windows->PinField, other_pin);
  gt::click(contacts, *windows->AskButton);
  EXPECT_EQ(uid::g_uid->contact_count(), 1);
  EXPECT_TRUE(dialogs.shown.empty());
  node->say("accept " + pin);

  // Presence both ways: the node's Online here, the user's Busy there.
  EXPECT_TRUE(pump_until([&] {
    return uid::variant_to_int(uid::g_uid->contact_value(other_pin, "auth")) == 2 &&
           uid::variant_to_int(uid::g_uid->contact_value(other_pin, "status")) == 1;
  }));
  windows->Refresh();
  EXPECT_EQ(windows->ContactLinks[0]->GetText(), other_pin + u" \u00b7 Online");
  EXPECT_EQ(windows->ContactLinks[0]->Tile->Presence, 1);
  EXPECT_NE(ask_node("contact " + pin, "contact ", "status=3").find("status=3 auth=2"), std::string::npos);
  // A contact is not asked for again.
  type(windows->PinField, other_pin);
  gt::click(contacts, *windows->AskButton);
  ASSERT_EQ(dialogs.shown, std::vector<std::string>{"error:This person is in your contacts already."});
  dialogs.shown.clear();

  // A message from the window: the node has it, and it shows read here.
  gt::click(contacts, *windows->ContactLinks[0]);
  EXPECT_EQ(windows->Chosen, other_pin);
  EXPECT_TRUE(windows->SendButton->enabled());
  type(windows->MessageField, u"hello <b>you</b>");
  gt::click(contacts, *windows->SendButton);
  EXPECT_NE(ask_node("messages", "message ", "hello").find("to=" + other + " read=0 hello <b>you</b>"),
            std::string::npos);
  EXPECT_TRUE(pump_until([&] {
    windows->Refresh();
    return windows->Conversation->text() == u"<b>Me</b>: hello &lt;b&gt;you&lt;/b&gt; <i>(read)</i>";
  })) << wide_to_utf8(windows->Conversation->text());

  // The node's message waits unread until the user opens the conversation.
  contacts.HideForm();
  node->say("message " + pin + " N1 and hello to you");
  EXPECT_TRUE(pump_until([&] { return windows->UnreadMessages() == 1; }));
  windows->OpenContacts();
  gt::click(contacts, *windows->ContactLinks[0]);
  EXPECT_EQ(windows->UnreadMessages(), 0);
  EXPECT_NE(windows->Conversation->text().find(u"<b>" + other_pin + u"</b>: and hello to you"), WideString::npos);

  // The node goes Away; after the user signs in again its presence shows
  // at once, though it does not change.
  node->say("presence 2");
  EXPECT_TRUE(pump_until([&] { return uid::variant_to_int(uid::g_uid->contact_value(other_pin, "status")) == 2; }));
  sign_out();
  sign_in(u"ann", u"ann's secret");
  EXPECT_TRUE(pump_until([&] { return uid::variant_to_int(uid::g_uid->contact_value(other_pin, "status")) == 2; },
                         std::chrono::seconds(20)));
  for (const auto& m : dialogs.shown) ADD_FAILURE() << m;
}

}  // namespace
}  // namespace nelvo::suite

namespace nelvo::suite {
namespace {

// Files shared both ways between the program's user and the node's, through
// the program's own windows: the node's offer waits in the transfer window,
// Accept opens the destination chooser, Receive takes the file into the
// chosen folder and the tile's ring reaches its end; the user queues a file
// in the shared-content panel, ticks the contact and sends it, and the node
// receives it whole. Each file is checked with sha256sum.
TEST_F(SuiteOnLine, FilesSharedBothWaysThroughThePanelTheChooserAndTheTiles) {
  ASSERT_TRUE(stdfs::exists(tools_folder() / "suite-node/suite-node")) << "missing peer: suite-node";
  ASSERT_EQ(sha256sum_of("/dev/null").size(), 64u) << "missing peer: sha256sum";
  ASSERT_NO_FATAL_FAILURE(start_program());
  const std::string pin = register_and_sign_in(u"ann", u"ann's secret");
  ASSERT_FALSE(HasFailure());
  const std::string other = "7a8b9c0d";
  const WideString other_pin = utf8_to_wide(other);
  ASSERT_NO_FATAL_FAILURE(start_node("127.0.67.6", other));
  const auto idle = [this] { pump(); };
  windows->OpenContacts();
  type(windows->PinField, other_pin);
  gt::click(*windows->ContactsForm(), *windows->AskButton);
  ASSERT_NE(ask_node("contact " + pin, "contact ", "auth=0").find("auth=0"), std::string::npos);
  node->say("accept " + pin);
  ASSERT_TRUE(pump_until([&] { return uid::variant_to_int(uid::g_uid->contact_value(other_pin, "auth")) == 2; }));
  windows->ContactsForm()->HideForm();

  // Every tile's ring as it was last drawn, when the tile goes.
  auto& transfers = windows->TransferWindow();
  std::vector<std::string> rings;
  transfers.OnProcessRemoved = [&](int index) {
    const progress::TVisualProcess* t = transfers.Tiles[static_cast<std::size_t>(index)];
    rings.push_back(std::to_string(t->Ring->Value) + "/" + std::to_string(t->Ring->Maximum));
  };
  std::string bytes(3u << 20, '\0');
  std::mt19937_64 random(7);
  for (auto& c : bytes) c = static_cast<char>(random() & 0xFF);
  const stdfs::path made = m_root.path() / "made";
  stdfs::create_directories(made);
  nelvo::testing::write_file_bytes(made / "from node.bin", bytes);
  nelvo::testing::write_file_bytes(made / "to node.bin", bytes.substr(1000));

  // The node offers; the tile's Accept, the chooser's folder and Receive.
  node->say("share " + pin + " " + (made / "from node.bin").string());
  ASSERT_TRUE(pump_until([&] { return !transfers.Processes.empty() && transfers.Tiles[0]->AcceptButton->visible(); }));
  gt::click(transfers, *transfers.Tiles[0]->AcceptButton);
  ui::TNelvo2DForm& chooser = *windows->ChooserForm();
  ASSERT_TRUE(chooser.visible());
  const stdfs::path in = m_root.path() / "In";
  stdfs::create_directories(in);
  type(windows->ChooserFolder, utf8_to_wide(in.string()));
  gt::click(chooser, *windows->ChooserReceiveButton);
  ASSERT_TRUE(pump_until([&] { return transfers.Processes.empty(); }));
  EXPECT_EQ(rings, std::vector<std::string>{"3145728/3145728"});
  EXPECT_EQ(sha256sum_of(in / "from node.bin"), sha256sum_of(made / "from node.bin"));

  // The user sends one: queued, the node's contact ticked, Send.
  windows->OpenSharedContent();
  windows->QueueFilesToSend({utf8_to_wide((made / "to node.bin").string())});
  auto& c = *progress::g_shared_content;
  ui::T2DContactLink* link = nullptr;
  for (auto* l : c.ContactLinks)
    if (l->Uid == other_pin && l->visible()) link = l;
  ASSERT_NE(link, nullptr);
  ASSERT_TRUE(link->SelectBox->visible());
  EXPECT_FALSE(windows->SendFilesButton->enabled());
  gt::click(*windows->SharedContentForm(), *link->SelectBox);
  ASSERT_TRUE(windows->SendFilesButton->enabled());
  gt::click(*windows->SharedContentForm(), *windows->SendFilesButton);
  EXPECT_FALSE(link->SelectBox->visible());
  std::string offered;
  for (int i = 0; i < 5 && offered.find(" receive ") == std::string::npos; ++i)
    offered = node->next_line("event transfer new ", idle, std::chrono::seconds(60));
  ASSERT_NE(offered.find(" receive "), std::string::npos) << offered;
  const std::string tid = offered.substr(19, offered.find(' ', 19) - 19);
  const stdfs::path at_node = m_root.path() / "at node";
  stdfs::create_directories(at_node);
  node->say("accept " + tid + " " + at_node.string());
  EXPECT_EQ(node->next_line("event transfer end " + tid, idle, std::chrono::seconds(60)),
            "event transfer end " + tid + " ring=3144728/3144728");
  EXPECT_TRUE(pump_until([&] { return transfers.Processes.empty(); }));
  EXPECT_EQ(rings.back(), "3144728/3144728");
  EXPECT_EQ(sha256sum_of(at_node / "to node.bin"), sha256sum_of(made / "to node.bin"));
  for (const auto& m : dialogs.shown) ADD_FAILURE() << m;
}

// A person's nickname and a receipt that comes late, between the program
// and a suite node through the router: the node's user names herself in
// Cyrillic, and the program shows the name, not the PIN, in its main
// window, its contact list and the conversation. A message written while
// the node's user is signed out goes out again when she comes back; her
// receipt marks it read in the program's conversation.
TEST_F(SuiteOnLine, AContactsNicknameAndALateReceiptShowInTheWindows) {
  ASSERT_TRUE(stdfs::exists(tools_folder() / "suite-node/suite-node")) << "missing peer: suite-node";
  ASSERT_NO_FATAL_FAILURE(start_program());
  const std::string pin = register_and_sign_in(u"boris", u"boris's secret");
  ASSERT_FALSE(HasFailure());
  const std::string other = "7d7u1w3p";
  const WideString other_pin = utf8_to_wide(other);
  ASSERT_NO_FATAL_FAILURE(start_node("127.0.67.8", other));

  windows->OpenContacts();
  ui::TNelvo2DForm& contacts = *windows->ContactsForm();
  type(windows->PinField, other_pin);
  gt::click(contacts, *windows->AskButton);
  ASSERT_NE(ask_node("contact " + pin, "contact ", "auth=0").find("auth=0"), std::string::npos);
  node->say("accept " + pin);
  ASSERT_TRUE(pump_until([&] {
    return uid::variant_to_int(uid::g_uid->contact_value(other_pin, "auth")) == 2 &&
           uid::variant_to_int(uid::g_uid->contact_value(other_pin, "status")) == 1;
  }));

  // The nickname comes with her status; the PIN stays where it is the key.
  const WideString anna = u"Анна Каренина";
  node->say("nick " + wide_to_utf8(anna));
  EXPECT_TRUE(pump_until([&] { return uid::g_uid->contact_value(other_pin, "alias") == uid::Variant(anna); }));
  windows->Refresh();
  EXPECT_EQ(windows->ContactsLabel->GetPlainText(), u"Contacts: " + anna + u" Online");
  ASSERT_EQ(windows->ContactLinks.size(), 1u);
  EXPECT_EQ(windows->ContactLinks[0]->GetText(), anna + u" \u00b7 Online");
  gt::click(contacts, *windows->ContactLinks[0]);
  EXPECT_EQ(windows->Chosen, other_pin);
  EXPECT_EQ(windows->ChosenLabel->GetPlainText(), u"With " + anna);

  // She signs out; the message written now waits, sent but not read.
  node->say("signout");
  ASSERT_TRUE(node->wait_for("event signed out", [this] { pump(); }, std::chrono::seconds(60)));
  EXPECT_TRUE(pump_until([&] { return uid::variant_to_int(uid::g_uid->contact_value(other_pin, "status")) == 0; }));
  type(windows->MessageField, u"while you were away");
  gt::click(contacts, *windows->SendButton);
  windows->Refresh();
  EXPECT_EQ(windows->Conversation->GetPlainText(), u"Me: while you were away (sent)");

  // She comes back and has it; her receipt marks it read here.
  node->say("signin " + other + " pw-" + other);
  ASSERT_TRUE(node->wait_for("event proven 1", [this] { pump(); }, std::chrono::seconds(60)));
  const std::string got = ask_node("messages", "message ", "while you were away");
  EXPECT_NE(got.find("to=" + other + " read=0 while you were away"), std::string::npos) << got;
  EXPECT_TRUE(pump_until([&] {
    windows->Refresh();
    return windows->Conversation->GetPlainText() == u"Me: while you were away (read)";
  })) << wide_to_utf8(windows->Conversation->GetPlainText());
  for (const auto& m : dialogs.shown) ADD_FAILURE() << m;
}

}  // namespace
}  // namespace nelvo::suite
