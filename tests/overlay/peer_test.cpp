// The leaf against scripted routers on 127.0.1.x, on the driven clock: the
// opener, the door forms, the login bytes, keep-alives, the router messages
// the leaf handles, the frame limit, the link caps and the failure table.
#include "overlay/peer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <new>
#include <thread>

#include "core/failure.h"
#include "core/net.h"
#include "overlay/kzar.h"
#include "crypto/crypto.h"
#include "overlay/router_wire.h"
#include "overlay_fixture.h"
#include "scripted_router.h"

namespace nelvo::overlay {
namespace {

using testing::OverlayTest;
using testing::RouterScript;
using testing::ScriptedRouter;

// `last` is cut to one byte, so it must stay within 0 to 255. The leaf binds to 1 and the scripted
// routers count up from 2.
platform::Ipv4 at(int last) { return platform::Ipv4::from(127, 0, 1, static_cast<std::uint8_t>(last)); }

// Runs a leaf and its scripted routers on the test's own thread. A test adds routers, calls
// start(), which lists them in the profile, and then moves everything forward with step() or
// drive(). Nothing happens between those calls, so what a test sees does not depend on real time.
class Leaf : public OverlayTest {
 protected:
  // The hub has to go first: the base class takes away the profile that the hub reads through.
  void TearDown() override {
    stop();
    OverlayTest::TearDown();
  }

  ScriptedRouter& add_router(RouterScript script = {}) {
    routers.push_back(std::make_unique<ScriptedRouter>(at(static_cast<int>(routers.size()) + 2), script));
    return *routers.back();
  }

  void start() {
    const auto now = static_cast<std::uint32_t>(core::clock().unix_ms() / 1000);
    profile.routers.clear();
    // Seen 100 seconds ago and never tried, so the wait between attempts holds none of them back.
    for (auto& r : routers) profile.routers.push_back({r->address().text(), r->port(), 0, 0, 0, now - 100, now - 100, 0});
    profile.config["port_0"] = 0x1389;
    hub = std::make_unique<tkzar>();
    hub->m_local_ip = platform::Ipv4::from(192, 168, 7, 9).to_memory();
    // With false the leaf gets no thread of its own; the test makes the setup and turn calls
    // itself.
    ASSERT_TRUE(hub->start_network(false));
    leaf = hub->leaf();
    leaf->set_bind_address(at(1));
    leaf->setup();
  }

  // Does nothing when no hub exists, so a test may call it and TearDown may call it again. The
  // leaf belongs to the hub, so its pointer is cleared along with it.
  void stop() {
    if (hub) hub->stop_network();
    hub.reset();
    leaf = nullptr;
  }

  // One round: time moves, the leaf takes its turn, then the routers answer. The leaf reads an
  // answer in the next step at the earliest. The highest pending count is kept across steps, so a
  // brief excess still shows at the end.
  void step(std::uint32_t ms = 334) {
    clock->advance(ms);
    leaf->turn();
    for (auto& r : routers) r->pump();
    max_pending = std::max(max_pending, leaf->pending_count());
  }

  template <class Pred>
  bool drive(Pred pred, int steps = 60, std::uint32_t ms = 334) {
    // At least one step runs before the predicate is asked. The defaults cover 60 * 334 ms, about
    // 20 seconds of driven time, which is past the leaf's 15 second limits. A predicate that
    // always returns false simply lets the given number of steps pass.
    for (int i = 0; i < steps; ++i) {
      step(ms);
      if (pred()) return true;
    }
    return false;
  }

  // Gathers matching frames from all connections the router has had, as copies that later steps do
  // not change.
  std::vector<Frame> frames_with(ScriptedRouter& r, std::uint8_t id) {
    std::vector<Frame> out;
    for (auto& c : r.conns())
      for (auto& f : c.frames)
        if (f.id == id) out.push_back(f);
    return out;
  }

  std::vector<std::unique_ptr<ScriptedRouter>> routers;
  std::unique_ptr<tkzar> hub;
  tpeer* leaf = nullptr;
  int max_pending = 0;
};

TEST_F(Leaf, OpenerDoorFormsAndLoginLayout) {
  struct Case {
    std::uint8_t door;
    bool plain, challenged;
  } cases[] = {{'8', false, false}, {'<', true, false}, {'3', false, true}};
  // Each door byte gets a fresh router and hub, because the reply decides how the login is
  // written: '8' and '<' ask for no challenge, '<' takes the login unenciphered, and '3' sets a
  // challenge.
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<char>(c.door));
    RouterScript s;
    s.door = c.door;
    s.door_routers = {{0x01020300, 7000}, {at(77).to_memory(), 7001}};
    routers.clear();
    auto& r = add_router(s);
    profile.identities = {{"PIN00001", 2}};
    profile.key = *platform::Ed25519PrivateKey::generate();  // the uid is named only when it can be proven
    start();
    ASSERT_TRUE(drive([&] { return leaf->logged_in_count() == 1; }));
    ASSERT_EQ(r.conns().size(), 1u);
    // A frame is a two-byte length with the low byte first, an id and the payload. Here that is
    // length 3, id 0x5A and three bytes. The size is given explicitly because the text holds a
    // zero byte.
    EXPECT_EQ(r.conns()[0].opener, ByteString("\x03\x00\x5A\x06\x06\x05", 6));
    const ByteString payload = r.login_payload(0);
    if (c.plain) {
      // Skipping 3 bytes drops the length and the id. In the plain form what remains is already
      // the payload; otherwise it must differ from the deciphered one.
      EXPECT_EQ(r.conns()[0].login_frame.substr(3), payload);
    } else {
      EXPECT_NE(r.conns()[0].login_frame.substr(3), payload);
    }
    const auto login = parse_login(payload, c.challenged);
    ASSERT_TRUE(login);
    EXPECT_EQ(login->proof.size(), c.challenged ? 23u : 20u);
    if (!c.challenged) {
      // Without a challenge the proof field is filled with twenty '0' characters, not zero bytes.
      EXPECT_EQ(login->proof, ByteString(20, '0'));
    }
    EXPECT_EQ(login->uid, "1A2B3C4D");
    EXPECT_EQ(login->port, 0x1389);
    EXPECT_EQ(login->upload_limit, 25);
    EXPECT_EQ(login->local_ipv4, platform::Ipv4::from(192, 168, 7, 9).to_memory());
    EXPECT_EQ(login->identities, "PIN00001:2;");
    EXPECT_EQ(login->machine_id, "00112233AABBCCDD");
    // Only the '3' reply carries routers the leaf reads; a 0 record is skipped.
    auto l = hub->nodes().lock();
    bool learnt = false;
    for (auto& n : hub->nodes().nodes_locked()) learnt = learnt || n->host == at(77).text();
    EXPECT_EQ(learnt, c.challenged);
    // stop() destroys the hub and its node list, so the lock on that list must be let go before.
    l.unlock();
    stop();
  }
}

TEST_F(Leaf, SignedOutLoginRegisters) {
  add_router();
  profile.signed_in = false;
  start();
  ASSERT_TRUE(drive([&] { return leaf->logged_in_count() == 1; }));
  const auto login = parse_login(routers[0]->login_payload(0), false);
  ASSERT_TRUE(login);
  EXPECT_EQ(login->uid, "");
  // rfind with position 0 tests only the start of the text, so this asks whether the entry begins
  // with "register-".
  EXPECT_EQ(login->identities.rfind("register-", 0), 0u);
  EXPECT_EQ(login->identities.substr(login->identities.size() - 2), ":0");
  EXPECT_EQ(login->port, 0);  // settings read as 0 while signed out
}

TEST_F(Leaf, BusyAndBadDoorRepliesCloseWithoutLoginOrFailure) {
  struct Case {
    const char* name;
    std::function<void(RouterScript&, std::uint16_t port)> script;
    bool learns;
  } cases[] = {
      {"busy", [](RouterScript& s, std::uint16_t) { s.door = ';'; s.door_routers = {{at(88).to_memory(), 7}}; }, true},
      {"length 20",
       [](RouterScript& s, std::uint16_t port) {
         // The id is right and the payload is scrambled with the router's port as usual, so the
         // length is the only thing wrong with this reply.
         s.raw_door = frame_message('8', crypto::tcrypto::scramble_f(ByteString(20, 'a'), port));
       },
       false},
      {"length 2049",
       [](RouterScript& s, std::uint16_t port) {
         s.raw_door = frame_message('8', crypto::tcrypto::scramble_f(ByteString(2049, 'a'), port));
       },
       false},
      {"unknown id", [](RouterScript& s, std::uint16_t) { s.door = '7'; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    routers.clear();
    auto& r = add_router();
    // The script needs the router's port, which is known only once the router exists, and it must
    // be in place before start() lets the leaf connect.
    c.script(r.script(), r.port());
    start();
    // Asks for a connection that reached stage 1 and was then closed, so a run in which the leaf
    // never connected cannot pass.
    ASSERT_TRUE(drive([&] { return !r.conns().empty() && r.conns()[0].stage == 1 && !r.conns()[0].socket.is_open(); }));
    EXPECT_TRUE(r.conns()[0].login_frame.empty());
    EXPECT_EQ(leaf->logged_in_count(), 0);
    // Turning the leaf away at the door is not held against the router: it stays off the failed
    // list, and its node is free to be picked again.
    EXPECT_TRUE(hub->nodes().failed_routers().empty());
    auto l = hub->nodes().lock();
    bool learnt = false;
    for (auto& n : hub->nodes().nodes_locked()) {
      learnt = learnt || n->host == at(88).text();
      if (n->host == r.address().text()) {
        EXPECT_FALSE(n->in_use);
      }
    }
    EXPECT_EQ(learnt, c.learns);
    l.unlock();
    stop();
  }
}

// The dividing line is the login. A router that fails before it is only released, while one that
// spoils or withholds the answer to it is listed as failed.
TEST_F(Leaf, FailureTable) {
  struct Case {
    const char* name;
    std::function<void(ScriptedRouter&)> script;
    bool counted_failed;
  } cases[] = {
      {"connect refused", [](ScriptedRouter& r) { r.close_listener(); }, false},
      {"no door reply within 15 s", [](ScriptedRouter& r) { r.script().answer_door = false; }, false},
      {"login answered with another id", [](ScriptedRouter& r) { r.script().login_reply = msg_nick; }, true},
      {"no acceptance within 15 s", [](ScriptedRouter& r) { r.script().login_reply.reset(); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    routers.clear();
    auto& r = add_router();
    c.script(r);
    start();
    tnetwork_node* node = nullptr;
    {
      auto l = hub->nodes().lock();
      // The list owns its nodes through pointers, so this address stays good after the lock is
      // dropped for as long as the node is listed.
      node = hub->nodes().nodes_locked()[0].get();
    }
    // Both conditions are needed, since the node is also not in use before the first attempt. 80
    // steps make about 26.7 seconds, enough for a 15 second limit to run out after the connection
    // is made.
    ASSERT_TRUE(drive([&] { return node->attempts == 1 && !node->in_use; }, 80));
    EXPECT_EQ(leaf->logged_in_count(), 0);
    EXPECT_EQ(hub->nodes().failed_routers().size(), c.counted_failed ? 1u : 0u);
    stop();
  }
}

// Out of memory inside a turn the link loop ends, its links close and the
// network is reported down; the process goes on.
TEST_F(Leaf, OutOfMemoryInATurnEndsTheLoopAndReportsTheNetworkDown) {
  const std::thread::id test_thread = std::this_thread::get_id();
  std::atomic<int> leaf_calls{0};
  std::atomic<bool> connecting_at_failure{false};
  HubProfile p = profile.hub();
  // The leaf thread's first call is its setup's; the second is its first turn's.
  p.on_main = [&](const std::function<void()>& fn) {
    // The thread check comes first, so calls from the test's thread are not counted. Exactly one
    // call throws, the second from the leaf's thread.
    if (std::this_thread::get_id() != test_thread && ++leaf_calls == 2) {
      // Recorded just before the throw, so the later check for false shows a change and not a flag
      // that was never set.
      connecting_at_failure = hub->connecting.load();
      throw std::bad_alloc();
    }
    fn();
  };
  tkzar::set_profile(p);
  profile.routers.clear();
  // The counter carries on from earlier failures in the process, so the test compares against its
  // value beforehand.
  const std::uint64_t before = core::failure_count("overlay leaf links: turn");
  hub = std::make_unique<tkzar>();
  // Set before the network starts, because the leaf's own thread runs its setup without waiting
  // for the test.
  hub->m_bind_address = at(1);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(hub->start_network(true));
  // Returns only once the thread has ended, so the checks below see its final state and its
  // complete error output.
  hub->leaf()->WaitFor();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "nelvo: overlay leaf links: turn: out of memory; the thread's work ends\n");
  // Empty because the error was handled inside the thread's work and did not escape from it.
  EXPECT_EQ(hub->leaf()->FatalException(), "");
  EXPECT_EQ(core::failure_count("overlay leaf links: turn"), before + 1);
  EXPECT_TRUE(connecting_at_failure.load());
  EXPECT_FALSE(hub->connecting.load()) << "the network was not reported down";
  EXPECT_FALSE(hub->connected.load());
}

TEST_F(Leaf, ProvesItsUidToEachRouterAndFailsOneThatRefuses) {
  profile.key = *platform::Ed25519PrivateKey::generate();
  for (bool refuse : {false, true}) {
    SCOPED_TRACE(refuse);
    routers.clear();
    auto& r = add_router();
    start();
    ASSERT_TRUE(drive([&] { return leaf->logged_in_count() == 1; }));
    ASSERT_TRUE(drive([&] { return !frames_with(r, msg_set_uid).empty(); }, 10));
    const auto proof = read_uid_proof(frames_with(r, msg_set_uid)[0].payload);
    ASSERT_TRUE(proof);
    EXPECT_EQ(proof->uid, "1A2B3C4D");
    auto key = platform::Ed25519PublicKey::from_raw(proof->public_key);
    ASSERT_TRUE(key);
    // Made for this router's token, address and port only.
    EXPECT_TRUE(key->verify(uid_proof_data(r.script().token, r.ipv4(), r.port(), "1A2B3C4D"), proof->signature));
    // One port further the same signature must not hold, so a proof given to one router is of no
    // use at another.
    EXPECT_FALSE(key->verify(uid_proof_data(r.script().token, r.ipv4(), r.port() + 1, "1A2B3C4D"), proof->signature));
    // The nick of the login answer is not the verdict.
    r.send(0, msg_nick, ByteString("anonymous\0\1", 11));
    // The answer is the nick, a zero byte and a flag byte. The explicit sizes keep both trailing
    // bytes: 8 + 2 = 10 for the uid and 9 + 2 = 11 for "anonymous".
    r.send(0, msg_nick, refuse ? ByteString("anonymous\0\0", 11) : ByteString("1A2B3C4D\0\1", 10));
    drive([] { return false; }, 5);
    EXPECT_EQ(leaf->logged_in_count(), refuse ? 0 : 1);
    EXPECT_EQ(leaf->proofs_accepted(), refuse ? 0 : 1);
    EXPECT_EQ(hub->nodes().failed_routers().size(), refuse ? 1u : 0u);
    stop();
  }
}

// A profile still on its way (fetched from the routers) has a uid but no
// key yet: the login names no uid, since a router takes the proof of a
// named uid only just after the login. Once the store names its uid with
// the key at hand, the proof goes to the router on the next turn, once.
TEST_F(Leaf, AUidThatCannotBeProvenYetIsNamedLaterWithItsProof) {
  auto& r = add_router();
  profile.identities = {{"PIN00001", 2}};
  start();
  ASSERT_TRUE(drive([&] { return leaf->logged_in_count() == 1; }));
  const auto login = parse_login(r.login_payload(0), false);
  ASSERT_TRUE(login);
  EXPECT_EQ(login->uid, "");
  drive([] { return false; }, 5);
  // Five more turns pass without a proof, so the leaf waits to be told and does not send one with
  // no key.
  EXPECT_TRUE(frames_with(r, msg_set_uid).empty());

  profile.key = *platform::Ed25519PrivateKey::generate();
  // The call needs no leaf object and only makes the request; the frame goes out in a later turn,
  // hence the drive that follows.
  tpeer::prove_uid();
  ASSERT_TRUE(drive([&] { return !frames_with(r, msg_set_uid).empty(); }, 10));
  const auto proof = read_uid_proof(frames_with(r, msg_set_uid)[0].payload);
  ASSERT_TRUE(proof);
  EXPECT_EQ(proof->uid, "1A2B3C4D");
  auto key = platform::Ed25519PublicKey::from_raw(proof->public_key);
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->verify(uid_proof_data(r.script().token, r.ipv4(), r.port(), "1A2B3C4D"), proof->signature));
  // The contacts the login left out follow the proof.
  const auto auth = frames_with(r, msg_contact_auth);
  ASSERT_EQ(auth.size(), 1u);
  // The separate message writes a contact as "PIN00001;2", while the login writes it as
  // "PIN00001:2;".
  EXPECT_EQ(auth[0].payload, "PIN00001;2");
  r.send(0, msg_nick, ByteString("1A2B3C4D\0\1", 10));
  ASSERT_TRUE(drive([&] { return leaf->proofs_accepted() == 1; }));
  // A router that accepted the uid is not asked again.
  tpeer::prove_uid();
  drive([] { return false; }, 5);
  // Still the one proof from before, although five turns have passed since the second request.
  EXPECT_EQ(frames_with(r, msg_set_uid).size(), 1u);
  stop();
}

TEST_F(Leaf, KeepalivesGo20SecondsAfterLoginThenEvery60) {
  auto& r = add_router();
  hub.reset();
  start();
  ASSERT_TRUE(drive([&] { return leaf->logged_in_count() == 1; }));
  std::uint64_t login_at = clock->ticks();
  hub->m_active_uploads = 3;
  hub->m_upload_queue_length = 4;
  hub->m_upload_rate = 51200;
  std::vector<std::uint64_t> sent_at;
  // Keepalives fall due at about 20, 80 and 140 seconds. The fourth would come at 200, so exactly
  // three fit.
  for (int i = 0; i < 1700; ++i) {  // 170 s in 100 ms steps
    step(100);
    // A time is noted only while the router holds more keepalives than have been noted, so each
    // one adds a single entry, accurate to one 100 ms step.
    for (auto& f : frames_with(r, msg_keepalive))
      if (sent_at.size() < frames_with(r, msg_keepalive).size()) {
        sent_at.push_back(clock->ticks() - login_at);
        EXPECT_EQ(f.payload, ByteString("\x03\x19\x00\x04\x00\x02\x00", 7));
      }
  }
  ASSERT_EQ(sent_at.size(), 3u);
  EXPECT_GT(sent_at[0], 20000u);
  EXPECT_LE(sent_at[0], 21500u);
  EXPECT_NEAR(static_cast<double>(sent_at[1] - sent_at[0]), 60000.0, 1500.0);
  EXPECT_NEAR(static_cast<double>(sent_at[2] - sent_at[1]), 60000.0, 1500.0);
}

TEST_F(Leaf, OwnAddressAndFirewallVerdicts) {
  auto& r = add_router();
  start();
  ASSERT_TRUE(drive([&] { return leaf->logged_in_count() == 1; }));
  // 8 bytes: address and on line, no token.
  r.send(0, msg_own_address, ByteString("\xcb\x00\x71\x05\x00\x89\x13\x07", 8));
  // The first four bytes are the address in reading order: cb 00 71 05 is 203.0.113.5.
  ASSERT_TRUE(drive([&] { return hub->connected.load(); }, 10));
  EXPECT_EQ(hub->external_address_text(), "203.0.113.5");
  EXPECT_EQ(leaf->own_address_text(), "203.0.113.5");
  // The 8-byte form ends before a token would be complete, so the router is not entered as a
  // keepalive host.
  EXPECT_FALSE(hub->has_keepalive_host(r.ipv4()));
  // 13 bytes: token at 7, DHT port at 11.
  r.send(0, msg_own_address, ByteString("\xcb\x00\x71\x05\x00\x89\x13\x34\x12\x00\x00\xe1\x1a", 13));
  ASSERT_TRUE(drive([&] { return hub->has_keepalive_host(r.ipv4()); }, 10));
  // The token is stored low byte first: 34 12 at offset 7 reads as 0x1234. The port at offset 11
  // works the same way, e1 1a giving 0x1ae1.
  EXPECT_EQ(hub->keepalive_entries()[0].token, 0x1234);
  EXPECT_EQ(hub->m_dht_bootstrap_port.load(), 0x1ae1);
  EXPECT_EQ(hub->m_dht_bootstrap_ip.load(), r.ipv4());
  // Verdicts: a 0 changes nothing; the third 1 clears firewalled.
  struct Step {
    ByteString payload;
    bool firewalled_after;
  } steps[] = {{ByteString("\x00\x01\x00", 3), true},
               {ByteString("\x01\x02\x00", 3), true},
               {ByteString("\x01", 1), true},
               {ByteString("\x01\x03\x00", 3), false},
               {ByteString("\x00\x04\x00", 3), false},
               {ByteString("\x01\x05\x00", 3), false}};
  // The one-byte message has no token but still counts as the second 1, so the message with token
  // 3 brings the third. Once cleared, the flag stays cleared even when a 0 follows.
  for (const auto& s : steps) {
    r.send(0, msg_firewall_verdict, s.payload);
    drive([] { return false; }, 3);
    EXPECT_EQ(hub->m_firewalled.load(), s.firewalled_after) << ::testing::PrintToString(s.payload);
  }
  // The token of the latest verdict has replaced the 0x1234 received earlier.
  EXPECT_EQ(hub->keepalive_entries()[0].token, 5);
}

TEST_F(Leaf, FrameOf65533IsReadAnd65534Closes) {
  add_router();
  add_router();
  start();
  ASSERT_TRUE(drive([&] { return leaf->logged_in_count() == 2; }));
  auto& a = *routers[0];
  auto& b = *routers[1];
  // 65533 is the largest payload length the leaf accepts. A normal message follows on the same
  // link, which must still be open afterwards.
  a.send_raw(0, frame_message(250, ByteString(65533, 'z')));  // an id the leaf does not handle
  a.send(0, msg_router_list, ByteString(12, '\2'));
  // The header announces 0xFFFE, or 65534, bytes but only 100 follow, so the link has to be closed
  // on the length alone and not after the whole frame.
  b.send_raw(0, ByteString("\xfe\xff\x05", 3) + ByteString(100, 'y'));
  ASSERT_TRUE(drive([&] { return leaf->logged_in_count() == 1; }, 10));
  EXPECT_TRUE(a.conns()[0].socket.is_open());
  auto links = leaf->logged_in_links();
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0]->host, a.address().text());
  // The leaf has dropped the link already; the router notices only when it is pumped again.
  drive([&] { return !b.conns()[0].socket.is_open(); }, 10);
  EXPECT_FALSE(b.conns()[0].socket.is_open());
}

TEST_F(Leaf, FiveLinksFourPendingAndTheSixthAcceptedIsReleased) {
  for (int i = 0; i < 9; ++i) add_router();
  start();
  ASSERT_TRUE(drive([&] { return leaf->logged_in_count() == 5 && leaf->pending_count() == 0; }, 120));
  // Twenty further steps with routers to spare show that the count settles at five and does not
  // creep up.
  drive([] { return false; }, 20);
  EXPECT_EQ(leaf->logged_in_count(), 5);
  EXPECT_LE(max_pending, 4);
  int open = 0;
  for (auto& r : routers)
    for (auto& c : r->conns()) open += c.socket.is_open() && c.stage == 2 ? 1 : 0;
  // Counted from the routers' side: a link the leaf let go after its login was accepted must be
  // closed there too.
  EXPECT_EQ(open, 5);
}

// A machine (or container) with no default route: a router on loopback is
// still reached and the hub counts a router as in reach; one that needs a
// gateway is never tried, and with only such routers known nothing is in
// reach (the sign-in then says "No network").
TEST_F(Leaf, WithoutADefaultRouteARouterBesideTheMachineIsStillReached) {
  core::tnet net;
  core::g_net = &net;
  core::tnet::set_connectivity_query([]() -> std::expected<bool, platform::Error> { return false; });
  // Undoes the global settings even when an ASSERT leaves the test early. It is declared after
  // `net`, so it runs first and the global pointer never refers to a destroyed object.
  struct Restore {
    ~Restore() {
      core::tnet::set_connectivity_query(nullptr);
      core::g_net = nullptr;
    }
  } restore;
  ASSERT_FALSE(net.is_online());
  add_router();
  start();
  EXPECT_TRUE(hub->router_in_reach());
  ASSERT_TRUE(drive([&] { return leaf->logged_in_count() == 1; }));
  stop();

  // Only a router past a gateway (TEST-NET-2, on no network of a test
  // machine): not in reach, and no connection is tried.
  routers.clear();
  const auto now = static_cast<std::uint32_t>(core::clock().unix_ms() / 1000);
  // Set up by hand because start() would fill the list from the scripted routers.
  profile.routers = {{"198.51.100.7", 5000, 0, 0, 0, now - 100, now - 100, 0}};
  hub = std::make_unique<tkzar>();
  ASSERT_TRUE(hub->start_network(false));
  leaf = hub->leaf();
  leaf->set_bind_address(at(1));
  leaf->setup();
  // The first half of the test left its own peak here, which would hide the zero expected below.
  max_pending = 0;
  EXPECT_FALSE(hub->router_in_reach());
  drive([] { return false; }, 30);
  EXPECT_EQ(max_pending, 0);
  auto l = hub->nodes().lock();
  ASSERT_EQ(hub->nodes().nodes_locked().size(), 1u);
  EXPECT_EQ(hub->nodes().nodes_locked()[0]->attempts, 0u);
}

TEST_F(Leaf, AtMostFourPendingWhileRoutersStaySilent) {
  for (int i = 0; i < 7; ++i) {
    RouterScript s;
    s.answer_door = false;
    add_router(s);
  }
  start();
  // 30 steps are about 10 seconds, less than the 15 second limit for a door reply, so no attempt
  // has timed out and the silent routers keep their places.
  drive([] { return false; }, 30);
  // Equality shows that the limit is reached as well as kept.
  EXPECT_EQ(max_pending, 4);
  EXPECT_EQ(leaf->logged_in_count(), 0);
}

TEST_F(Leaf, FirewallTestConnectsOnlyToAllowedAddresses) {
  auto& r = add_router();
  start();
  ASSERT_TRUE(drive([&] { return leaf->logged_in_count() == 1; }));
  // Port 0 lets the system choose a free port, which is read back for the request.
  auto target = platform::TcpSocket::listen({at(60), 0});
  const auto te = target->local_endpoint().value();
  // The request holds the four octets in reading order and then the port, low byte first.
  ByteString reachable = ByteString(reinterpret_cast<const char*>(te.address.octets.data()), 4);
  reachable.push_back(static_cast<char>(te.port & 0xFF));
  reachable.push_back(static_cast<char>(te.port >> 8));
  r.send(0, msg_firewall_test, ByteString("\x0a\x00\x00\x01\x89\x13", 6));  // private: never connected to
  r.send(0, msg_firewall_test, reachable);
  ASSERT_TRUE(drive([&] { return frames_with(r, msg_firewall_test).size() == 2; }, 20));
  const auto results = frames_with(r, msg_firewall_test);
  // A result is a flag, 1 for reached and 0 for not, followed by the address without the port. The
  // private address gets its 0 too, so the router has an answer to each request.
  EXPECT_EQ(results[0].payload, ByteString("\x00\x0a\x00\x00\x01", 5));
  EXPECT_EQ(results[1].payload, ByteString(1, '\1') + reachable.substr(0, 4));
}

TEST_F(Leaf, ContactsLeftOutOfTheLoginFollowAsMessage182AndSendsReachTheLinks) {
  auto& r = add_router();
  for (int i = 0; i < 30; ++i) profile.identities.push_back({"PIN" + std::to_string(10000 + i), 1});
  profile.key = *platform::Ed25519PrivateKey::generate();  // a login names its contacts with a provable uid
  start();
  ASSERT_TRUE(drive([&] { return leaf->logged_in_count() == 1; }));
  const auto login = parse_login(r.login_payload(0), false);
  ASSERT_TRUE(login);
  // Each entry has the form "PIN10000:1;", 11 characters, so the division gives the number of
  // contacts that fitted into the login.
  const std::size_t in_login = login->identities.size() / 11;
  tpeer::send_message(nullptr, msg_fetch_file, "1A2B3C4D;avatar.jpg.pgp");
  ASSERT_TRUE(drive([&] { return !frames_with(r, msg_fetch_file).empty(); }, 10));
  const auto auth = frames_with(r, msg_contact_auth);
  ASSERT_EQ(auth.size() + in_login, 30u);
  // The rest follow in list order, one message for each contact: if 20 had fitted, the first
  // message would name PIN10020.
  EXPECT_EQ(auth[0].payload, "PIN" + std::to_string(10000 + in_login) + ";1");
  EXPECT_EQ(frames_with(r, msg_fetch_file)[0].payload, "1A2B3C4D;avatar.jpg.pgp");
}

}  // namespace
}  // namespace nelvo::overlay

namespace nelvo::overlay {
namespace {

class Probe : public testing::OverlayTest {};

TEST_F(Probe, RatesARandomNodeAndDoesNothingWithOneNode) {
  // The listener never accepts, yet a connect to it succeeds, because the system completes the
  // handshake for a listening socket.
  auto listener = platform::TcpSocket::listen({platform::Ipv4::from(127, 0, 1, 90), 0});
  const auto port = listener->local_endpoint()->port;
  const auto now = static_cast<std::uint32_t>(core::clock().unix_ms() / 1000);
  profile.routers = {{"127.0.1.90", port, 0, 0, 0, now - 100, now - 100, 0}};
  tkzar hub;
  ASSERT_TRUE(hub.start_network(false));
  hub.leaf()->setup();
  tping probe(hub, platform::Ipv4::from(127, 0, 1, 1));
  EXPECT_FALSE(probe.probe_random_node());  // one node: nothing to do
  auto l = hub.nodes().lock();
  EXPECT_EQ(hub.nodes().nodes_locked()[0]->attempts, 0u);
  // Let go before the network is stopped and restarted. The same lock object is taken again
  // further down, which works because the hub lives on.
  l.unlock();
  hub.stop_network();

  // A second node that refuses, beside the listening one: whichever is
  // picked gets an attempt; only the listening one a connect.
  profile.routers.push_back({"127.0.1.91", 9, 0, 0, 0, now - 100, now - 100, 0});
  // Starting again loads the node list afresh from the profile, now with both rows.
  ASSERT_TRUE(hub.start_network(false));
  hub.leaf()->setup();
  int ok = 0;
  for (int i = 0; i < 20; ++i) ok += probe.probe_random_node() ? 1 : 0;
  l.lock();
  std::uint32_t attempts = 0, connects = 0;
  for (auto& n : hub.nodes().nodes_locked()) {
    attempts += n->attempts;
    if (n->host == "127.0.1.90") connects = n->connects;
    if (n->host == "127.0.1.91") {
      EXPECT_EQ(n->connects, 0u);
    }
  }
  l.unlock();
  // Each probe makes exactly one attempt, so the sum is 20 however the random picks fall. For the
  // same reason the connects are compared with the counted successes and not with a fixed number.
  EXPECT_EQ(attempts, 20u);
  EXPECT_EQ(static_cast<int>(connects), ok);
  EXPECT_GT(ok, 0);
  hub.stop_network();
}

}  // namespace
}  // namespace nelvo::overlay
