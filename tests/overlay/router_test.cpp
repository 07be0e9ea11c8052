// The router of ours against scripted leaves on 127.0.x.y, pass by pass on
// the driven clock: the front door and its limits, the UDP kinds, the port
// choice, the login table, the uid proofs, the relays and the stored files.
#include "overlay/router.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/socket.h>
#include <sys/ioctl.h>
#include <linux/sockios.h>

#include <fstream>
#include <functional>
#include <new>
#include <stdexcept>
#include <utility>
#include <thread>

#include "overlay/kzar.h"
#include "overlay/router_store.h"

#include "core/failure.h"
#include "core/url.h"
#include "router_fixture.h"
#include "support/crash_mode.h"
#include "support/driven_thread.h"
#include "support/peers.h"

namespace nelvo::overlay {
namespace {

using testing::leaf_address;
using testing::RouterTest;
using testing::ScriptedLeaf;

using Router = RouterTest;

ByteString bytes(std::initializer_list<int> b) {
  ByteString out;
  for (int v : b) out.push_back(static_cast<char>(v));
  return out;
}

bool raise_fd_limit(rlim_t want) {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return false;
  if (r.rlim_cur >= want) return true;
  if (r.rlim_max < want) return false;
  r.rlim_cur = want;
  return ::setrlimit(RLIMIT_NOFILE, &r) == 0;
}

// --- front door ---

TEST_F(Router, OpenersGetTheirDoorForms) {
  start();
  struct Case {
    ByteString opener;
    int id;  // door id, or -1 for the refusal code 1
  } cases[] = {
      {bytes({3, 0, 0x5A, 6, 6, 5}), msg_door_plain},
      {bytes({3, 0, 0x5A, 1, 2, 5}), msg_door_obscured},
      {bytes({3, 0, 0x5A, 6, 6, 4}), -1},
      {bytes({2, 0, 0x5A, 6, 5}), -1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    auto& l = connect(n++);
    l.send_raw(c.opener);
    ASSERT_TRUE(pump_until([&] { return l.in.size() >= 4; }));
    if (c.id < 0) {
      EXPECT_EQ(l.in, bytes({1, 0, 0, 0}));
      continue;
    }
    EXPECT_EQ(static_cast<std::uint8_t>(l.in[2]), c.id);
    ASSERT_TRUE(pump_until([&] { return parse_door_reply(l.in, router->port()).kind == DoorReply::open; }));
    const auto r = parse_door_reply(l.in, router->port());
    EXPECT_EQ(r.keys.plain, c.id == msg_door_plain);
    EXPECT_EQ(r.token, router->challenge());
    EXPECT_EQ(r.consumed, 3u + 21u);  // no router links: no records
  }
  // Frames with other ids, and short first reads, are closed without a word.
  for (const ByteString& first : {bytes({3, 0, 0x41, 6, 6, 5}), bytes({1, 2})}) {
    auto& l = connect(n++);
    l.send_raw(first);
    ASSERT_TRUE(pump_until([&] { return l.closed; }));
    EXPECT_TRUE(l.in.empty());
  }
}

TEST_F(Router, SeededFormFromSixToTwentyTwoBytes) {
  start();
  struct Case {
    std::size_t length;
    bool seeded;
  } cases[] = {{5, false}, {6, true}, {22, true}, {23, false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    auto& l = connect(n++);
    ByteString seed;
    for (std::size_t i = 0; i < c.length; ++i) seed.push_back(static_cast<char>(0x80 + 7 * i));
    l.send_raw(seed);
    if (!c.seeded) {
      ASSERT_TRUE(pump_until([&] { return l.closed; }));
      continue;
    }
    ASSERT_TRUE(pump_until([&] { return l.in.size() >= 6; }));
    const ByteString block = l.in;
    ASSERT_GE(block.size(), 6u);
    ASSERT_LE(block.size(), 22u);
    std::uint16_t in_key = seed_key(seed);
    ByteString opener = kOpener;
    rolling_scramble(opener, in_key);
    l.send_raw(opener);
    ASSERT_TRUE(pump_until([&] { return l.in.size() >= block.size() + 24; }));
    ByteString reply = l.in.substr(block.size());
    std::uint16_t out_key = seed_key(block);
    rolling_unscramble(reply, out_key);
    const auto r = parse_door_reply(reply, router->port());
    ASSERT_EQ(r.kind, DoorReply::open);
    EXPECT_TRUE(r.keys.plain);
    EXPECT_EQ(static_cast<std::uint8_t>(reply[2]), msg_door_plain);
  }
}

TEST(RouterDoor, ReplyIsCutTo141Bytes) {
  std::vector<RouterRecord> records;
  for (std::uint16_t i = 0; i < 25; ++i) records.push_back({0x01020304u + i, static_cast<std::uint16_t>(7000 + i)});
  const ByteString token(16, 'T');
  EXPECT_EQ(trouter::door_reply_payload(3, token, 0x1234, 9, records).size(), 141u);
  records.resize(5);
  const ByteString five = trouter::door_reply_payload(3, token, 0x1234, 9, records);
  EXPECT_EQ(five.size(), 21u + 30u);
  EXPECT_EQ(five.substr(2, 16), token);
}

TEST_F(Router, SeventhConnectionFromOneAddressIsClosed) {
  start();
  std::vector<std::unique_ptr<ScriptedLeaf>> same;
  for (int i = 0; i < 7; ++i) same.push_back(std::make_unique<ScriptedLeaf>(leaf_address(0), endpoint()));
  pump(5);
  for (auto& l : same) (void)l->connected();
  pump(2);
  EXPECT_EQ(router->door_count(), 6u);
  int closed = 0;
  for (auto& l : same) closed += !l->read();
  EXPECT_EQ(closed, 1);
}

TEST_F(Router, DoorLimitsOf550ConnectionsAnd400Leaves) {
  if (!raise_fd_limit(2400)) NELVO_MISSING_PEER("a limit of 2400 open files (ulimit -Hn)") << "the hard limit is lower";
  start();
  // 550 pending connections from 92 addresses; the 551st is closed at once.
  std::vector<std::unique_ptr<ScriptedLeaf>> pending;
  for (int i = 0; i < 550; ++i) pending.push_back(std::make_unique<ScriptedLeaf>(leaf_address(i / 6), endpoint()));
  ASSERT_TRUE(pump_until([&] { return router->door_count() == 550; }, 200));
  ScriptedLeaf extra(leaf_address(100), endpoint());
  pump(3);
  (void)extra.connected();
  EXPECT_FALSE(extra.read());
  EXPECT_EQ(router->door_count(), 550u);
  pending.clear();
  pump(3, 16000);  // the stalled records go
  ASSERT_EQ(router->door_count(), 0u);

  // 400 logged-in leaves: the next opener gets the busy reply and waits for
  // the close.
  for (int i = 0; i < 400; ++i) leaves.push_back(std::make_unique<ScriptedLeaf>(leaf_address(i), endpoint()));
  ASSERT_TRUE(pump_until([&] { return router->door_count() == 400; }, 200)) << router->door_count();
  for (auto& l : leaves) ASSERT_TRUE(l->connected());
  for (auto& l : leaves) l->send_raw(kOpener);
  ASSERT_TRUE(pump_until([&] {
    for (auto& l : leaves)
      if (parse_door_reply(l->in, router->port()).kind != DoorReply::open) return false;
    return true;
  }));
  for (auto& l : leaves) {
    const auto r = parse_door_reply(l->in, router->port());
    l->keys = r.keys;
    l->in.erase(0, r.consumed);
    l->door_done = true;
    l->send(msg_login, login_payload("anonymous", "|M"));
  }
  ASSERT_TRUE(pump_until([&] { return router->leaf_count() == 400; }));
  auto& busy = connect(500);
  busy.send_raw(kOpener);
  ASSERT_TRUE(pump_until([&] { return busy.in.size() >= 3; }));
  EXPECT_EQ(static_cast<std::uint8_t>(busy.in[2]), msg_door_busy);
  pump(3);
  EXPECT_FALSE(busy.closed);
  busy.socket().close();
  pump(3);
  EXPECT_EQ(router->leaf_count(), 400u);
}

// --- UDP ---

TEST_F(Router, UdpKindsAndTheirBounds) {
  start();
  auto& l = login(0, "anonymous");
  const std::uint16_t slot = leaf_at(l.address())->slot;
  auto udp = platform::UdpSocket::bind({leaf_address(0), 0});
  ASSERT_TRUE(udp);
  auto other = platform::UdpSocket::bind({leaf_address(1), 0});
  ASSERT_TRUE(other);
  const std::uint16_t other_port = other->local_endpoint()->port;
  auto ask = [&](platform::UdpSocket& s, const ByteString& d) -> ByteString {
    (void)s.send_to({testing::kRouterAddress, router->port()}, d);
    pump(2);
    char buf[2048];
    auto got = s.receive_from(buf);
    return got && *got ? ByteString(buf, **got) : ByteString();
  };
  ByteString echo = ask(*other, bytes({7}));
  EXPECT_EQ(echo, bytes({8, other_port & 0xFF, other_port >> 8}));

  // The leaf's keep-alive registers its UDP port under its slot.
  const std::uint16_t leaf_udp = udp->local_endpoint()->port;
  EXPECT_EQ(ask(*udp, bytes({0, slot & 0xFF, slot >> 8})), bytes({1, leaf_udp & 0xFF, leaf_udp >> 8}));

  const std::uint32_t target = l.address().to_memory();
  auto relay = [&](std::size_t size) {
    ByteString d = bytes({2});
    for (int i = 0; i < 4; ++i) d.push_back(static_cast<char>((target >> (8 * i)) & 0xFF));
    while (d.size() < size) d.push_back(static_cast<char>('a' + d.size() % 26));
    return d;
  };
  EXPECT_EQ(ask(*other, relay(24)), "");
  EXPECT_EQ(ask(*other, relay(61)), "");
  const ByteString d = relay(25);
  const ByteString answer = ask(*other, d);
  ASSERT_EQ(answer.size(), 25u);
  EXPECT_EQ(answer.substr(0, 5), bytes({5, leaf_udp & 0xFF, leaf_udp >> 8, 0, 0}));
  char buf[2048];
  auto got = udp->receive_from(buf);
  ASSERT_TRUE(got && *got);
  ByteString forwarded = bytes({6});
  const std::uint32_t sender = leaf_address(1).to_memory();
  for (int i = 0; i < 4; ++i) forwarded.push_back(static_cast<char>((sender >> (8 * i)) & 0xFF));
  forwarded += bytes({other_port & 0xFF, other_port >> 8}) + d.substr(5);
  EXPECT_EQ(ByteString(buf, **got), forwarded);

  // From a private address nothing is answered.
  set_loopback_peers(false);
  EXPECT_EQ(ask(*other, bytes({7})), "");
  set_loopback_peers(true);
}

// --- port ---

TEST_F(Router, PortBelow5000IsNeverUsedAndAFailedBindDrawsAnother) {
  auto run = [&](std::uint16_t offered) -> std::uint16_t {
    RouterSettings s;
    s.bind_address = testing::kRouterAddress;
    s.free_port = [offered] { return offered; };
    s.store_folder = folder / "store";
    trouter r(s);
    EXPECT_TRUE(r.setup());
    const std::uint16_t port = r.port();
    r.teardown();
    return port;
  };
  const std::uint16_t low = run(4000);
  EXPECT_GE(low, 5010);
  EXPECT_LE(low, 65009);
  // A port taken by another listener on the same address.
  platform::TcpSocket busy;
  std::uint16_t taken = 0;
  for (int i = 0; i < 50 && taken < 5000; ++i) {
    auto l = platform::TcpSocket::listen({testing::kRouterAddress, 0});
    ASSERT_TRUE(l);
    taken = l->local_endpoint()->port;
    busy = std::move(*l);
  }
  ASSERT_GE(taken, 5000);
  const std::uint16_t next = run(taken);
  EXPECT_NE(next, taken);
  EXPECT_GE(next, 5010);
  EXPECT_LE(next, 65009);
}

TEST_F(Router, HubRunsOneRouterThreadAndEndsIt) {
  auto hub = std::make_unique<tkzar>();
  RouterSettings s;
  s.bind_address = testing::kRouterAddress;
  s.start_wait_ms = 0;
  s.store_folder = folder / "hub";
  ASSERT_TRUE(hub->start_router(s));
  EXPECT_FALSE(hub->start_router(s));
  for (int spin = 0; spin < 10000000 && hub->m_router_port == 0; ++spin) std::this_thread::yield();
  const std::uint16_t port = hub->m_router_port;
  ASSERT_NE(port, 0);
  EXPECT_EQ(hub->router()->port(), port);
  EXPECT_TRUE(std::filesystem::is_directory(folder / "hub" / "files"));
  hub.reset();  // terminates and waits for the router thread
  auto again = platform::TcpSocket::listen({testing::kRouterAddress, port});
  EXPECT_TRUE(again) << "the router's port is free again";
}

// --- login ---

TEST_F(Router, LoginTable) {
  start();
  // Sizes outside 32..250 and a nick that is neither a uid nor "anonymous".
  struct Bad {
    ByteString payload;
  } bad[] = {{ByteString(31, 'x')}, {ByteString(251, 'x')}, {login_payload("bob", "|M")}};
  int n = 0;
  for (const auto& b : bad) {
    auto& l = connect(n++);
    ASSERT_TRUE(open_door(l));
    l.send(msg_login, b.payload);
    EXPECT_TRUE(pump_until([&] { return l.closed; })) << b.payload.size();
    EXPECT_TRUE(l.with_id(msg_login_accepted).empty());
  }
  EXPECT_EQ(router->leaf_count(), 0u);

  // A second login on one link is ignored; without contact text the nick is
  // "nelvo_" and the address in hex, the client text "Unknown".
  auto& l = connect(n++);
  ASSERT_TRUE(open_door(l));
  l.send(msg_login, login_payload("anonymous", ""));
  l.send(msg_login, login_payload("anonymous", ""));
  pump(10);
  EXPECT_EQ(l.with_id(msg_login_accepted).size(), 1u);
  const ByteString nick = "nelvo_" + core::turl::int_to_hex_le(l.address().to_memory());
  ASSERT_EQ(l.with_id(msg_nick).size(), 1u);
  EXPECT_EQ(l.with_id(msg_nick)[0].payload, nick + bytes({0, 1}));
  EXPECT_EQ(leaf_at(l.address())->client_text, "Unknown");
  // Message 37: address, 0, TCP port, slot, build, node port.
  const ByteString own = l.with_id(msg_own_address).at(0).payload;
  ASSERT_EQ(own.size(), 13u);
  const std::uint32_t ip = l.address().to_memory();
  EXPECT_EQ(own.substr(0, 4), ByteString(reinterpret_cast<const char*>(&ip), 4));
  EXPECT_EQ(own.substr(9, 4), bytes({77, 0, 0x71, 0x17}));

  // A second login from the same address drops the first leaf.
  auto& again = login(n - 1, "anonymous");
  EXPECT_TRUE(pump_until([&] { return l.closed; }));
  EXPECT_FALSE(again.closed);
}

TEST_F(Router, SecondLeafAskingForANickGetsASuffix) {
  start();
  Identity a{"1A2B3C4D"}, b{"5E6F7G8H"};
  auto& la = proven(0, a);
  auto& lb = proven(1, b);
  la.send(msg_set_nick, ByteString("alice\0", 6));
  pump(5);
  lb.send(msg_set_nick, ByteString("alice\0", 6));
  pump(5);
  EXPECT_EQ(la.with_id(msg_nick).back().payload, ByteString("alice\0", 6));
  const ByteString second = lb.with_id(msg_nick).back().payload;
  ASSERT_EQ(second.size(), 8u);
  EXPECT_EQ(second.substr(0, 5), "alice");
  EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(second[5])) &&
              std::isxdigit(static_cast<unsigned char>(second[6])));
  // Another identity's uid is not a nick this leaf may take.
  lb.send(msg_set_nick, ByteString("1A2B3C4D\0", 9));
  pump(5);
  EXPECT_EQ(leaf_at(lb.address())->nick, second.substr(0, 7));
}

TEST_F(Router, SilentLeafIsDroppedAfterTenMinutes) {
  start();
  auto& silent = login(0, "anonymous");
  auto& talking = login(1, "anonymous");
  for (int i = 0; i < 23; ++i) {
    if (i % 4 == 0) talking.send(msg_keepalive, keepalive_payload(1, 2, 3, 4));
    pump(1, 30000);
  }
  EXPECT_TRUE(silent.closed);
  EXPECT_FALSE(talking.closed);
  EXPECT_EQ(router->leaf_count(), 1u);
  // The keep-alive was read as the leaf writes it and answered with 30.
  const tlocal* t = leaf_at(talking.address());
  EXPECT_EQ(t->active_uploads, 1);
  EXPECT_EQ(t->upload_limit, 2);
  EXPECT_EQ(t->queued_uploads, 3);
  EXPECT_EQ(t->upload_rate_100, 4);
  EXPECT_FALSE(talking.with_id(msg_router_list).empty());
}

TEST_F(Router, FullOrStalledSendQueueDropsTheLeaf) {
  std::filesystem::create_directories(folder / "store" / "files");
  std::ofstream(folder / "store" / "files" / "big.pgp", std::ios::binary) << ByteString(64000, 'b');
  start();
  auto block = [&](ScriptedLeaf& l) {
    // Small fixed buffers on both ends, so that the router's socket stays
    // full and the kernel does not grow it.
    int small = 2048;
    ::setsockopt(l.socket().fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ::setsockopt(leaf_at(l.address())->socket.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    l.closed = true;  // the test stops reading it
    for (int i = 0; i < 400 && leaf_at(l.address())->blocked_since == 0; ++i) {
      l.send(msg_fetch_file, ";big.pgp");
      pump(1);
    }
    // On a busy machine the kernel may still be moving bytes between the two
    // socket buffers; a whole frame that gets through then counts as progress
    // and restarts the stall. Wait until the router's send queue stops
    // shrinking, so the stall measured below starts from a real standstill.
    const int fd = leaf_at(l.address())->socket.fd();
    int last = -1, same = 0;
    for (int i = 0; i < 100000 && same < 200; ++i) {
      int queued = 0;
      ::ioctl(fd, SIOCOUTQ, &queued);
      same = queued == last ? same + 1 : 0;
      last = queued;
      std::this_thread::yield();
    }
    pump(1);
    return leaf_at(l.address())->blocked_since != 0;
  };
  // Blocked for more than 180 s.
  auto& stalled = login(0, "anonymous");
  ASSERT_TRUE(block(stalled));
  pump(1, 170000);
  EXPECT_NE(leaf_at(stalled.address()), nullptr);
  pump(2, 11000);
  EXPECT_EQ(leaf_at(stalled.address()), nullptr);

  // 1000 frames waiting.
  auto& full = login(1, "anonymous");
  ASSERT_TRUE(block(full));
  for (int i = 0; i < 1100 && leaf_at(full.address()); ++i) {
    full.send(msg_keepalive, keepalive_payload(0, 0, 0, 0));
    pump(1, 1);
  }
  EXPECT_EQ(leaf_at(full.address()), nullptr);
}

// --- proofs ---

TEST_F(Router, ProofTable) {
  start();
  Identity owner{"1A2B3C4D"};
  auto& first = proven(0, owner);
  EXPECT_EQ(leaf_at(first.address())->uid, "1A2B3C4D");
  EXPECT_EQ(first.with_id(msg_nick).back().payload, ByteString("1A2B3C4D\0\1", 10));

  Identity other{"5E6F7G8H"};
  Identity thief{"1A2B3C4D"};  // the same uid, another key
  struct Case {
    const char* name;
    std::function<ByteString(ScriptedLeaf&)> proof;
    ByteString uid;
  } cases[] = {
      {"bad signature",
       [&](ScriptedLeaf& l) {
         ByteString p = proof(other, l.token, l.router());
         p.back() = p.back() == '0' ? '1' : '0';
         return p;
       },
       other.uid},
      {"another router's token", [&](ScriptedLeaf& l) { return proof(other, ByteString(16, 'X'), l.router()); },
       other.uid},
      {"another router's address",
       [&](ScriptedLeaf& l) { return proof(other, l.token, {leaf_address(9), l.router().port}); }, other.uid},
      {"a second key for a pinned uid", [&](ScriptedLeaf& l) { return proof(thief, l.token, l.router()); },
       thief.uid},
      {"a uid other than the one named", [&](ScriptedLeaf& l) { return proof(owner, l.token, l.router()); },
       other.uid},
  };
  int n = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& l = login(n++, c.uid);
    l.send(msg_set_uid, c.proof(l));
    ASSERT_TRUE(pump_until([&] { return l.with_id(msg_nick).size() == 2; }));
    EXPECT_EQ(l.with_id(msg_nick).back().payload.back(), '\0');
    const tlocal* t = leaf_at(l.address());
    ASSERT_NE(t, nullptr);  // still logged in, as anonymous
    EXPECT_TRUE(t->uid.empty());
    EXPECT_FALSE(l.closed);
    // Nothing keyed by uid reaches it or comes from it.
    first.send(msg_text_to_uid, c.uid + ";ping");
    l.send(msg_text_to_uid, "1A2B3C4D;forged");
    pump(5);
    EXPECT_TRUE(l.with_id(msg_text_delivery).empty());
    for (const auto& f : first.with_id(msg_text_delivery)) EXPECT_EQ(f.payload.find("forged"), ByteString::npos);
  }
  // The refused second key was logged with the uid and address only.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("1A2B3C4D"), ByteString::npos);
  EXPECT_NE(log[0].find(leaf_address(4).text()), ByteString::npos);
  const ByteString thief_hex = uid_proof_text({"1A2B3C4D", thief.key.public_key().to_raw(), ByteString(64, 0)});
  EXPECT_EQ(log[0].find(thief_hex.substr(9, 64)), ByteString::npos);

  // The pin outlives the router: a new run refuses the thief as well.
  leaves.clear();
  router.reset();
  start();
  auto& again = login(20, thief.uid);
  EXPECT_EQ(prove(again, thief), 0);
  auto& owner_again = login(21, owner.uid);
  EXPECT_EQ(prove(owner_again, owner), 1);
}

// A leaf that logged in without a uid (a computer registering a new user)
// proves the new uid later, long after the login's window, and its stored
// files are kept from then on; before the proof they are refused. The proof
// is checked as at login: a wrong signature or a second key still fails.
TEST_F(Router, ALeafThatLoggedInWithoutAUidProvesOneLater) {
  start();
  Identity owner{"1A2B3C4D"};
  (void)proven(0, owner);
  Identity fresh{"5E6F7G8H"};
  Identity thief{"1A2B3C4D"};
  auto& l = login(1, "");
  l.send(msg_backup_upload, "5E6F7G8H;0;5;b.pgp;hello");
  ASSERT_TRUE(pump_until([&] { return !l.with_id(msg_file_piece).empty(); }));
  EXPECT_EQ(l.with_id(msg_file_piece)[0].payload, "NOT_FOUND");

  pump(2, 10000);  // past the 15 s a uid named at login has
  ByteString forged = proof(fresh, l.token, l.router());
  forged.back() = forged.back() == '0' ? '1' : '0';
  l.send(msg_set_uid, forged);
  ASSERT_TRUE(pump_until([&] { return l.with_id(msg_nick).size() == 2; }));
  EXPECT_EQ(l.with_id(msg_nick).back().payload.back(), '\0');
  EXPECT_EQ(prove(l, thief), 0);
  EXPECT_TRUE(leaf_at(l.address())->uid.empty());

  EXPECT_EQ(prove(l, fresh), 1);
  EXPECT_EQ(leaf_at(l.address())->uid, "5E6F7G8H");
  EXPECT_EQ(leaf_at(l.address())->nick, "5E6F7G8H");
  l.send(msg_backup_upload, "5E6F7G8H;0;5;b.pgp;hello");
  ASSERT_TRUE(pump_until([&] { return !l.with_id(msg_write_done).empty(); }));
  EXPECT_EQ(l.with_id(msg_write_done)[0].payload, "profile_sync");
  // One uid per connection: a second proof changes nothing.
  const std::size_t answers = l.with_id(msg_nick).size();
  l.send(msg_set_uid, proof(owner, l.token, l.router()));
  pump(5);
  EXPECT_EQ(l.with_id(msg_nick).size(), answers);
  EXPECT_EQ(leaf_at(l.address())->uid, "5E6F7G8H");
}

// A uid named at login whose proof comes after the claim's 15 s (the
// computer was still opening the profile that keeps the key): the leaf was
// anonymous meanwhile, and the late proof is taken as from a leaf that
// logged in without a uid, checked the same way. Before, the proof was
// refused and the leaf's backups with it until it logged in again.
TEST_F(Router, AProofAfterTheLoginsClaimLapsedIsTakenAsALaterProof) {
  start();
  Identity owner{"1A2B3C4D"};
  auto& l = login(1, owner.uid);
  pump(2, 8000);  // past the 15 s the login's claim lasts
  l.send(msg_backup_upload, "1A2B3C4D;0;5;b.pgp;hello");
  ASSERT_TRUE(pump_until([&] { return !l.with_id(msg_file_piece).empty(); }));
  EXPECT_EQ(l.with_id(msg_file_piece)[0].payload, "NOT_FOUND");
  EXPECT_TRUE(leaf_at(l.address())->uid.empty());

  ByteString forged = proof(owner, l.token, l.router());
  forged.back() = forged.back() == '0' ? '1' : '0';
  l.send(msg_set_uid, forged);
  ASSERT_TRUE(pump_until([&] { return l.with_id(msg_nick).size() == 2; }));
  EXPECT_EQ(l.with_id(msg_nick).back().payload.back(), '\0');
  EXPECT_TRUE(leaf_at(l.address())->uid.empty());

  EXPECT_EQ(prove(l, owner), 1);
  EXPECT_EQ(leaf_at(l.address())->uid, "1A2B3C4D");
  EXPECT_FALSE(l.closed);
  l.send(msg_backup_upload, "1A2B3C4D;0;5;b.pgp;hello");
  ASSERT_TRUE(pump_until([&] { return !l.with_id(msg_write_done).empty(); }));
  EXPECT_EQ(l.with_id(msg_write_done)[0].payload, "profile_sync");
}

// --- relays ---

TEST_F(Router, TextsReachProvenUidsOnly) {
  start();
  Identity a{"1A2B3C4D"}, b{"5E6F7G8H"}, c{"9I8J7K6L"}, d{"2M3N4P5Q"};
  auto& la = proven(0, a, "5E6F7G8H:1;9I8J7K6L:2;2M3N4P5Q:3|MA");
  auto& la2 = proven(1, a, "|MA2");
  auto& lb = proven(2, b);
  auto& lc = proven(3, c);
  auto& ld = proven(4, d);
  auto& anon = login(5, "anonymous");

  la.send(msg_text_to_uid, "5E6F7G8H;hello");
  // A uid of 7 or 9 characters does nothing; the sender part is the
  // router's, whatever the text says.
  la.send(msg_text_to_uid, "5E6F7G8;short");
  la.send(msg_text_to_uid, "5E6F7G8HX;long");
  anon.send(msg_text_to_uid, "5E6F7G8H;anonymous");
  pump(10);
  ASSERT_EQ(lb.with_id(msg_text_delivery).size(), 1u);
  EXPECT_EQ(lb.with_id(msg_text_delivery)[0].payload, "1A2B3C4D;hello");

  // 186 with state 1 reaches contacts in states 1 and 2, and the sender's
  // other leaf once.
  la.send(msg_text_to_contacts, "1;status|x");
  pump(10);
  EXPECT_EQ(lb.with_id(msg_text_delivery).size(), 2u);
  ASSERT_EQ(lc.with_id(msg_text_delivery).size(), 1u);
  EXPECT_EQ(lc.with_id(msg_text_delivery)[0].payload, "1A2B3C4D;status|x");
  EXPECT_TRUE(ld.with_id(msg_text_delivery).empty());
  EXPECT_EQ(la2.with_id(msg_text_delivery).size(), 1u);
  EXPECT_TRUE(la.with_id(msg_text_delivery).empty());

  // 182 and 183 edit the sender's contacts.
  la.send(msg_contact_auth, "2M3N4P5Q;1");
  la.send(msg_contact_remove, "9I8J7K6L");
  la.send(msg_text_to_contacts, "1;again");
  pump(10);
  EXPECT_EQ(ld.with_id(msg_text_delivery).size(), 1u);
  EXPECT_EQ(lc.with_id(msg_text_delivery).size(), 1u);

  // A profile row goes to the sender's other leaves only.
  la.send(msg_profile_row, "1A2B3C4D;row");
  pump(10);
  EXPECT_EQ(la2.with_id(msg_text_delivery).back().payload, "1A2B3C4D;row");
  EXPECT_EQ(lb.with_id(msg_text_delivery).size(), 3u);
  EXPECT_TRUE(la.with_id(msg_text_delivery).empty());
}

// --- stored files ---

ByteString pattern(std::size_t n) {
  ByteString out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>((i * 131 + i / 251) & 0xFF));
  return out;
}

TEST_F(Router, StoredFileWrittenInPiecesAndReadBack) {
  start();
  Identity a{"1A2B3C4D"};
  auto& la = proven(0, a);
  auto& reader = login(1, "anonymous");
  const ByteString file = pattern(150000);
  auto piece_at = [&](std::size_t offset) {
    return "1A2B3C4D;" + std::to_string(offset) + ";150000;backup.pgp;" + file.substr(offset, 64000);
  };
  la.send(msg_file_write, piece_at(0));
  ASSERT_TRUE(pump_until([&] { return la.with_id(msg_write_next).size() == 1; }));
  EXPECT_EQ(la.with_id(msg_write_next)[0].payload, "backup.pgp;64000;150000;" + file.substr(0, 64000));
  la.send(msg_file_write, piece_at(64000));
  ASSERT_TRUE(pump_until([&] { return la.with_id(msg_write_next).size() == 2; }));
  la.send(msg_file_write, piece_at(128000));
  ASSERT_TRUE(pump_until([&] { return !la.with_id(msg_write_done).empty(); }));
  EXPECT_EQ(la.with_id(msg_write_done)[0].payload, "profile_sync");

  // Read back in three pieces by a leaf that proved nothing.
  ByteString back;
  reader.send(msg_fetch_file, "anyone;backup.pgp");
  for (std::size_t offset : {64000u, 128000u, 0u}) {
    ASSERT_TRUE(pump_until([&] { return !reader.with_id(msg_file_piece).empty(); }));
    const auto p = read_stored_piece(reader.with_id(msg_file_piece)[0].payload);
    reader.frames.clear();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->total, 150000u);
    EXPECT_EQ(p->offset, back.size());
    back += p->data;
    if (offset) reader.send(msg_fetch_file_next, "anyone;backup.pgp;" + std::to_string(offset));
  }
  EXPECT_EQ(back, file);
  std::ifstream stored(folder / "store/files/backup.pgp", std::ios::binary);
  EXPECT_EQ(ByteString(std::istreambuf_iterator<char>(stored), {}), file);

  // 194 at offset 0 recreates the file; reaching the total is "profile_sync".
  la.send(msg_backup_upload, "1A2B3C4D;0;5;backup.pgp;hello");
  ASSERT_TRUE(pump_until([&] { return la.with_id(msg_write_done).size() == 2; }));
  reader.send(msg_fetch_profile_next, "x;backup.pgp;0");
  ASSERT_TRUE(pump_until([&] { return !reader.with_id(msg_file_piece).empty(); }));
  EXPECT_EQ(reader.with_id(msg_file_piece)[0].payload, "backup.pgp;0;5;hello");
}

TEST_F(Router, StoredFileRefusalsAnswerNotFound) {
  start({100000, 110000, 150000});
  Identity a{"1A2B3C4D"}, b{"5E6F7G8H"}, c{"9I8J7K6L"};
  auto& la = proven(0, a);
  auto& lb = proven(1, b);
  auto& lc = proven(2, c);
  auto& anon = login(3, "anonymous");
  auto answer = [&](ScriptedLeaf& l, std::uint8_t id, const ByteString& payload) -> ByteString {
    l.frames.clear();
    l.send(id, payload);
    if (!pump_until([&] { return !l.frames.empty(); })) return "(none)";
    return l.frames[0].id == msg_file_piece ? l.frames[0].payload : "ok";
  };
  const ByteString k60(60000, 'k');
  ASSERT_EQ(answer(la, msg_file_write, "1A2B3C4D;0;60000;a.pgp;" + k60), "ok");
  struct Case {
    const char* name;
    ScriptedLeaf* leaf;
    std::uint8_t id;
    ByteString payload;
    ByteString expect;
  } cases[] = {
      {"another uid overwrites", &lb, msg_file_write, "5E6F7G8H;0;3;a.pgp;abc", "NOT_FOUND"},
      {"an anonymous leaf writes", &anon, msg_file_write, "x;0;3;n.pgp;abc", "NOT_FOUND"},
      {"a write past the current size", &la, msg_file_write, "1A2B3C4D;60001;60003;a.pgp;ab", "NOT_FOUND"},
      {"a write at the current size", &la, msg_file_write, "1A2B3C4D;60000;60002;a.pgp;ab", "ok"},
      {"a file over its limit", &la, msg_file_write, "1A2B3C4D;0;100001;b.pgp;abc", "NOT_FOUND"},
      {"a uid over its limit", &la, msg_file_write, "1A2B3C4D;0;60000;b.pgp;" + ByteString(60000, 'x'),
       "NOT_FOUND"},
      {"within the uid limit", &lb, msg_file_write, "5E6F7G8H;0;60000;c.pgp;" + k60, "ok"},
      {"the store over its limit", &lc, msg_file_write, "9I8J7K6L;0;60000;d.pgp;" + k60, "NOT_FOUND"},
      {"a name with a separator", &la, msg_file_write, "1A2B3C4D;0;3;x/y.pgp;abc", "NOT_FOUND"},
      {"a read with a separator", &anon, msg_fetch_file, "x;../store/keys", "NOT_FOUND"},
      {"a read of a missing file", &anon, msg_fetch_file, "x;none.pgp", "NOT_FOUND"},
      {"a read past the end", &anon, msg_fetch_file_next, "x;a.pgp;60003", "NOT_FOUND"},
      {"a read near the end", &anon, msg_fetch_file_next, "x;a.pgp;60000", "a.pgp;60000;60002;ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(*c.leaf, c.id, c.payload), c.expect) << c.name;
}

TEST_F(Router, AFailingSetupIsTracedAndRefused) {
  RouterSettings s;
  s.bind_address = testing::kRouterAddress;
  s.free_port = []() -> std::uint16_t { throw std::runtime_error("no port table"); };
  s.store_folder = folder / "store";
  trouter failing(s);
  const std::uint64_t before = core::failure_count("overlay router: setup");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(failing.setup());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "nelvo: overlay router: setup: no port table; dropped, going on\n");
  EXPECT_EQ(core::failure_count("overlay router: setup"), before + 1);
}

// A failure inside one leaf's message drops that message and is traced; out
// of memory it is passed on from the leaf's read to the loop that owns the
// thread. Either way the router serves the next leaf.
TEST_F(Router, AFailingLeafMessageIsTracedAndOutOfMemoryReachesTheLoop) {
  std::function<void()> fail;  // thrown once, from the login's own-address reply
  RouterSettings s;
  s.bind_address = testing::kRouterAddress;
  s.free_port = [] { return free_port_on(testing::kRouterAddress); };
  s.store_folder = folder / "store";
  s.build_number = 77;
  s.node_port = [&fail]() -> std::uint16_t {
    if (fail) std::exchange(fail, {})();
    return 6001;
  };
  router = std::make_unique<trouter>(s);
  ASSERT_TRUE(router->setup());
  struct Case {
    const char* name;
    std::function<void()> raise;
    const char* line;
    bool out_of_memory;
  } cases[] = {
      {"a failing reply", [] { throw std::runtime_error("no node port"); },
       "nelvo: overlay router: leaf message: no node port; dropped, going on\n", false},
      {"out of memory", [] { throw std::bad_alloc(); },
       "nelvo: overlay router: leaf message: out of memory; the thread's work ends\n"
       "nelvo: overlay router: leaf read: out of memory; the thread's work ends\n",
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t messages = core::failure_count("overlay router: leaf message");
    const std::uint64_t reads = core::failure_count("overlay router: leaf read");
    auto& l = connect(n);
    ASSERT_TRUE(open_door(l));
    fail = c.raise;
    l.send(msg_login, login_payload("anonymous", "|M" + std::to_string(n++)));
    bool passed_on = false;
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 400 && fail; ++i) {
      clock->advance(20);
      try {
        router->turn();
      } catch (const std::bad_alloc&) {
        passed_on = true;
      }
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
    EXPECT_FALSE(fail) << "the login never reached its reply";
    EXPECT_EQ(passed_on, c.out_of_memory);
    EXPECT_EQ(core::failure_count("overlay router: leaf message"), messages + 1);
    EXPECT_EQ(core::failure_count("overlay router: leaf read"), reads + (c.out_of_memory ? 1 : 0));
  }
  auto& next = login(n, "anonymous");
  EXPECT_FALSE(next.with_id(msg_own_address).empty());
}

// Each unit of work inside a turn (the minute's tasks, one front-door step,
// one leaf's bundle) that fails is traced and dropped; out of memory it is
// passed on to the loop that owns the thread. Either way a new leaf still
// gets through the door and logs in afterwards.
TEST_F(Router, AFailingUnitInsideATurnIsTracedAndOutOfMemoryReachesTheLoop) {
  start();
  int n = 0;
  auto& sender = login(n++, "anonymous");
  ASSERT_FALSE(sender.closed);
  struct Case {
    const char* site;
    std::function<void()> provoke;
    const char* outer;  // the unit that passes out of memory on, if any
  } cases[] = {
      {"overlay router: minute tasks", [&] { clock->advance(61000); }, nullptr},
      {"overlay router: front door",
       [&] { leaves.push_back(std::make_unique<ScriptedLeaf>(leaf_address(n++), endpoint())); }, nullptr},
      {"overlay router: leaf bundle", [&] { sender.send_raw(frame_message(msg_bundle, ByteString(40, 'b'))); },
       "overlay router: leaf read"},
  };
  for (const auto& c : cases) {
    for (core::Fault fault : {core::Fault::Error, core::Fault::OutOfMemory}) {
      const bool oom = fault == core::Fault::OutOfMemory;
      SCOPED_TRACE(std::string(c.site) + (oom ? ", out of memory" : ", an error"));
      const std::uint64_t before = core::failure_count(c.site);
      ::testing::internal::CaptureStderr();
      core::arm_failure(c.site, fault);
      c.provoke();
      bool passed_on = false;
      for (int i = 0; i < 400 && core::failure_armed(); ++i) {
        clock->advance(20);
        try {
          router->turn();
        } catch (const std::bad_alloc&) {
          passed_on = true;
        }
      }
      const std::string line = ::testing::internal::GetCapturedStderr();
      core::disarm_failure();
      std::string want = "nelvo: " + std::string(c.site) +
                         (oom ? ": out of memory; the thread's work ends\n" : ": armed fault; dropped, going on\n");
      if (oom && c.outer) want += "nelvo: " + std::string(c.outer) + ": out of memory; the thread's work ends\n";
      EXPECT_EQ(line, want);
      EXPECT_EQ(core::failure_count(c.site), before + 1);
      EXPECT_EQ(passed_on, oom);
    }
  }
  auto& next = login(n, "anonymous");
  EXPECT_FALSE(next.with_id(msg_own_address).empty());
}

// The router's thread: a failing turn is traced and the loop goes on to the
// next; out of memory in a turn ends the thread's work cleanly (torn down,
// never the process). The clock moves only when the thread waits for it.
TEST_F(Router, AFailingTurnOnTheThreadIsTracedAndOutOfMemoryEndsItsWork) {
  RouterSettings s;
  s.bind_address = testing::kRouterAddress;
  s.free_port = [] { return free_port_on(testing::kRouterAddress); };
  s.store_folder = folder / "store";
  s.node_port = [] { return std::uint16_t{6001}; };
  s.start_wait_ms = 0;
  router = std::make_unique<trouter>(s);
  clock->set_sleep_mode(core::ManualClock::SleepMode::blocking);
  router->Start();
  const std::uint64_t before = core::failure_count("overlay router: turn");
  ::testing::internal::CaptureStderr();
  // One turn: the clock moves once the thread rests, and the turn is over
  // when it rests again or its work has ended.
  auto turn_once = [&] { nelvo::testing::step_driven_thread(*clock, 20, [&] { return router->Finished(); }); };
  core::arm_failure("overlay router: turn", core::Fault::Error);
  turn_once();
  EXPECT_FALSE(core::failure_armed());
  EXPECT_FALSE(router->Finished()) << "the loop went on to its next rest";
  EXPECT_EQ(core::failure_count("overlay router: turn"), before + 1);
  core::arm_failure("overlay router: turn", core::Fault::OutOfMemory);
  turn_once();
  EXPECT_FALSE(core::failure_armed());
  router->WaitFor();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "nelvo: overlay router: turn: armed fault; dropped, going on\n"
            "nelvo: overlay router: turn: out of memory; the thread's work ends\n");
  EXPECT_EQ(core::failure_count("overlay router: turn"), before + 2);
  EXPECT_TRUE(router->Finished());
}

}  // namespace
}  // namespace nelvo::overlay

namespace nelvo::overlay {
namespace {

// A stored file is replaced only whole. While a new upload of it is under
// way readers get the old copy; an upload that stops half way (its link
// gone with a router that stopped) leaves the old copy and nothing of
// itself; a power cut before any sync of the last piece, in either order a
// disk may keep, leaves the old copy or the new one. Before, the first
// piece cut the stored backup down to itself until the last one came.
TEST(RouterStoreUpload, AStoredFileIsReplacedOnlyWhole) {
  const auto folder =
      std::filesystem::temp_directory_path() / ("nelvo-store-upload-" + std::to_string(::getpid())) / "store";
  std::filesystem::remove_all(folder.parent_path());
  const ByteString v1 = pattern(150000), v2 = pattern(170000).substr(7, 140000);
  auto upload = [](RouterStore& s, const ByteString& content, std::size_t pieces) {
    std::optional<std::uint64_t> last;
    for (std::size_t i = 0; i < pieces && i * kMaxPiece < content.size(); ++i)
      last = s.write("1A2B3C4D", "a.pgp", i * kMaxPiece, content.size(), content.substr(i * kMaxPiece, kMaxPiece));
    return last;
  };
  auto whole = [](const RouterStore& s) {
    ByteString out;
    for (;;) {
      const auto p = s.read("a.pgp", out.size(), kMaxPiece);
      if (!p) return ByteString("(unreadable)");
      out += p->data;
      if (p->data.empty() || out.size() >= p->size) return out;
    }
  };
  {
    RouterStore s(folder, {});
    ASSERT_TRUE(s.open());
    ASSERT_EQ(upload(s, v1, 3), v1.size());
    EXPECT_TRUE(whole(s) == v1) << whole(s).size() << " bytes";
    ASSERT_EQ(upload(s, v2, 2), 2 * kMaxPiece);
    EXPECT_TRUE(whole(s) == v1) << whole(s).size() << " bytes";
    EXPECT_EQ(s.used(), v1.size() + 2 * kMaxPiece);
  }
  {
    RouterStore s(folder, {});
    ASSERT_TRUE(s.open());
    EXPECT_TRUE(whole(s) == v1) << whole(s).size() << " bytes";
    EXPECT_EQ(s.used(), v1.size());
    EXPECT_TRUE(std::filesystem::is_empty(folder / "uploads"));
    // A new upload from the start replaces the file.
    ASSERT_EQ(upload(s, v2, 3), v2.size());
    EXPECT_TRUE(whole(s) == v2) << whole(s).size() << " bytes";
    EXPECT_EQ(s.used(), v2.size());
  }
  for (const auto order : platform::kCrashOrders)
    for (int n = 1;; ++n) {
      SCOPED_TRACE(std::string(platform::crash_order_name(order)) + ", cut before sync " + std::to_string(n));
      {
        RouterStore s(folder, {});
        ASSERT_TRUE(s.open());
        ASSERT_EQ(upload(s, v1, 3), v1.size());
      }
      bool reached = false;
      {
        platform::CrashScope crash(order);
        platform::crash_at_sync(n);
        {
          RouterStore s(folder, {});
          ASSERT_TRUE(s.open());
          (void)upload(s, v2, 3);
        }
        reached = platform::power_is_cut();
        platform::power_cut();
      }
      RouterStore s(folder, {});
      ASSERT_TRUE(s.open());
      const ByteString now = whole(s);
      EXPECT_TRUE(now == v1 || now == v2) << now.size() << " bytes";
      if (!reached) {
        EXPECT_TRUE(now == v2) << now.size() << " bytes";
        break;
      }
    }
  std::filesystem::remove_all(folder.parent_path());
}

// The store killed after each of its steps in turn: reopened, it holds every
// pin and owner it had committed before the kill, and the kill's own step
// whole or not at all.
TEST(RouterStoreKill, ReopensWithCommittedPinsAndOwners) {
  const auto folder = std::filesystem::temp_directory_path() / ("nelvo-store-kill-" + std::to_string(::getpid()));
  const ByteString key_a(32, 'a'), key_b(32, 'b');
  for (int kill_after = 0; kill_after < 6; ++kill_after) {
    SCOPED_TRACE(kill_after);
    std::filesystem::remove_all(folder);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      RouterStore store(folder, {});
      if (!store.open()) ::_exit(2);
      int step = 0;
      auto point = [&] {
        if (step++ == kill_after) ::kill(::getpid(), SIGKILL);
      };
      store.pin_key("1A2B3C4D", key_a);
      point();
      store.write("1A2B3C4D", "a.pgp", 0, 5, "hello");
      point();
      store.pin_key("5E6F7G8H", key_b);
      point();
      store.write("5E6F7G8H", "b.pgp", 0, 3, "bye");
      point();
      store.write("1A2B3C4D", "a.pgp", 5, 10, "world");
      point();
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    RouterStore store(folder, {});
    ASSERT_TRUE(store.open());
    // What was committed before the kill is there.
    EXPECT_EQ(store.pin_key("1A2B3C4D", key_b), RouterStore::Pin::other_key);
    if (kill_after >= 1) {
      EXPECT_EQ(store.owner("a.pgp"), ByteString("1A2B3C4D"));
      EXPECT_TRUE(store.read("a.pgp", 0, 100));
    }
    if (kill_after >= 2) {
      EXPECT_EQ(store.pin_key("5E6F7G8H", key_a), RouterStore::Pin::other_key);
    }
    if (kill_after >= 3) {
      EXPECT_EQ(store.owner("b.pgp"), ByteString("5E6F7G8H"));
    }
    if (kill_after >= 5) {
      EXPECT_EQ(store.read("a.pgp", 0, 100)->data, "helloworld");
    }
    // And another uid cannot take an owned name after the restart.
    if (kill_after >= 1) {
      EXPECT_FALSE(store.write("9I8J7K6L", "a.pgp", 0, 1, "x"));
    }
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace nelvo::overlay
