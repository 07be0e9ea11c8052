// Router-to-router links on loopback, driven on the driven clock: the
// handshake in both directions against a scripted router, the close codes,
// the candidate list, and three of our routers linked to each other with
// leaves that publish, search and ask for sources across them.
#include <gtest/gtest.h>

#include "core/util.h"
#include "crypto/random.h"
#include "overlay/leaf_shares.h"
#include "overlay/router_links.h"
#include "overlay/share_wire.h"
#include "router_fixture.h"

namespace nelvo::overlay {
namespace {

using namespace nelvo::overlay::testing;
using core::tutil;

// The length counts the payload alone, low byte first: 300 bytes, 0x012C, go out as 2C 01, then
// the id.
ByteString frame_of(std::uint8_t id, const ByteString& payload) {
  ByteString f;
  f.push_back(static_cast<char>(payload.size() & 0xFF));
  f.push_back(static_cast<char>(payload.size() >> 8));
  f.push_back(static_cast<char>(id));
  return f + payload;
}

// Takes [length 2][id][payload] frames off `in`.
std::vector<Frame> link_frames(ByteString& in) {
  std::vector<Frame> out;
  while (in.size() >= 3) {
    const std::size_t n = static_cast<unsigned char>(in[0]) | (static_cast<unsigned char>(in[1]) << 8);
    if (in.size() < 3 + n) break;
    out.push_back({static_cast<std::uint8_t>(in[2]), in.substr(3, n)});
    in.erase(0, 3 + n);
  }
  return out;
}

// Plays the far router with a ScriptedLeaf. Its door_done is never set, so pump() only collects
// bytes and link_frames() cuts them into frames. handshake() has to come first, then the build
// message, which makes the link ready; ready_peer() does both.
class RouterLinksTest : public RouterTest {
 protected:
  // The challenge the scripted side sends; our router has to return its identity_proof().
  ByteString identity = ByteString(128, '\x5A');
  // Our router obscures its first message with this key and key_index, which it learns from the
  // scripted side.
  std::uint16_t key = 0x4242;
  std::uint8_t key_index = 9;

  // A scripted router through the handshake with our router; the 4-byte
  // refusal, or empty when the link was made.
  ByteString handshake(ScriptedLeaf& peer, bool good_proof = true) {
    peer.send_raw(kRouterOpener);
    // 138 bytes are a 3-byte header and the 135-byte (0x87) challenge, while exactly 4 bytes are a
    // refusal.
    if (!pump_until([&] { return peer.in.size() >= 138 || peer.in.size() == 4 || peer.closed; })) return "timeout";
    if (peer.in.size() == 4) return peer.in;
    const auto challenge = read_router_challenge(std::string_view(peer.in).substr(3, 135));
    EXPECT_TRUE(challenge);
    EXPECT_EQ(peer.in.substr(0, 3), ByteString("\x87\x00\x34", 3));
    peer.in.erase(0, 138);
    const ByteString proof = good_proof ? identity_proof(challenge->identity) : ByteString(20, 'z');
    peer.send_raw(link_answer_frame(proof, 5000, 3, 1, key, key_index, identity));
    if (!pump_until([&] { return peer.in.size() >= 4 || peer.closed; })) return "timeout";
    // A refusal is a code followed by three zero bytes. Message 1 cannot match: it is longer, and
    // its third byte is the id 1. Its bytes stay in `in` for frames().
    if (peer.in.size() == 4 && peer.in[1] == 0 && peer.in[2] == 0) return peer.in;
    return {};
  }

  std::vector<Frame> frames(ScriptedLeaf& peer) {
    pump(3);
    return link_frames(peer.in);
  }

  // The close code the router sent, or -1.
  int close_code(ScriptedLeaf& peer) {
    // 30 rounds of 3 passes give the router 1.8 s of driven time; other frames read on the way are
    // dropped.
    for (int i = 0; i < 30; ++i) {
      for (const auto& f : frames(peer))
        if (f.id == 136 && f.payload.size() == 1) return static_cast<unsigned char>(f.payload[0]);
    }
    return -1;
  }

  // The default build 3100 is above the lowest accepted 2991. The frames our router sent meanwhile
  // stay unread in peer.in.
  ScriptedLeaf& ready_peer(int n, std::uint16_t build = 3100) {
    auto& peer = connect(n);
    EXPECT_EQ(handshake(peer), "");
    peer.send_raw(link_frame(link_build, build_message(build)));
    pump(5);
    return peer;
  }
};

TEST_F(RouterLinksTest, IncomingHandshakeAndBuild) {
  start();
  auto& peer = connect(1);
  ASSERT_EQ(handshake(peer), "");
  // Message 1 carries the proof of our identity and the router's build.
  auto got = frames(peer);
  ASSERT_GE(got.size(), 2u);
  ASSERT_EQ(got[0].id, 1);
  const ByteString answer = reveal_link_payload(key, key_index, got[0].payload);
  // 0x4D is 77, the build number start() sets, low byte first.
  EXPECT_EQ(answer, identity_proof(identity) + ByteString("\x4D\x00", 2));
  EXPECT_EQ(got[1].id, 145);
  EXPECT_EQ(got[1].payload, build_message(77));
  ASSERT_EQ(router->router_links().size(), 1u);
  EXPECT_EQ(router->router_links()[0]->port, 5000);

  // Builds: 2991 makes the link ready; 2990 closes with 8; 4 bytes with 9.
  peer.send_raw(link_frame(link_build, build_message(2991)));
  pump(5);
  EXPECT_EQ(router->router_links()[0]->state, thub::ready);
  struct Case {
    ByteString payload;
    int code;
  } cases[] = {{build_message(2990), 8}, {ByteString(4, '\0'), 9}};
  // Starts at 2 because the peer on leaf address 1 still holds its link, and a second connection
  // from there would be refused.
  int n = 2;
  for (const auto& c : cases) {
    auto& other = connect(n++);
    ASSERT_EQ(handshake(other), "");
    other.send_raw(link_frame(link_build, c.payload));
    EXPECT_EQ(close_code(other), c.code);
  }
}

TEST_F(RouterLinksTest, DoorRefusals) {
  start();
  ready_peer(1);
  // Same address again: refused at the opener.
  auto& again = connect(1);
  EXPECT_EQ(handshake(again), ByteString("\1\0\0\0", 4));
  // A wrong proof.
  auto& wrong = connect(2);
  EXPECT_EQ(handshake(wrong, false), ByteString("\3\0\0\0", 4));
  // The 91st link.
  for (std::uint32_t i = 0; i < 89; ++i) router->add_test_link(0x0A000001 + (i << 24), 1, true);
  // The ready peer and the 89 test links make 90. Shifting i into the top byte gave each test link
  // its own address, from 0x0A000001 to 0x62000001.
  auto& full = connect(3);
  EXPECT_EQ(handshake(full), ByteString("\2\0\0\0", 4));
}

TEST_F(RouterLinksTest, CloseCodes) {
  start();
  // Not ready 30 s after it was made.
  auto& slow = connect(1);
  ASSERT_EQ(handshake(slow), "");
  // The peer never sends its build, so the link stays short of ready while the clock jumps past
  // the limit.
  clock->advance(61000);
  EXPECT_EQ(close_code(slow), 7);
  // A body over 1024 bytes.
  auto& big = ready_peer(2);
  // 0x0401 is 1025, one byte over the limit.
  big.send_raw(ByteString("\x01\x04\x67", 3) + ByteString(1025, 'a'));
  EXPECT_EQ(close_code(big), 1);
  // A bundle that does not inflate, or whose frames do not parse.
  auto& bad = ready_peer(3);
  bad.send_raw(frame_of(kLinkBundle, "not zlib at all"));
  EXPECT_EQ(close_code(bad), 5);
  auto& cut = ready_peer(4);
  // This one inflates, but the inner header announces 9 bytes of body and none follow.
  cut.send_raw(frame_of(kLinkBundle, deflate_text(ByteString("\x09\x00\x67", 3))));
  EXPECT_EQ(close_code(cut), 5);
  // A closed link is freed 10 s after its close frame.
  clock->advance(11000);
  pump(3);
  for (const auto& l : router->router_links()) EXPECT_TRUE(l->state == thub::ready || l->state == thub::handshaken);
}

TEST_F(RouterLinksTest, StatisticsAddTwoCandidates) {
  start();
  // A test link has no scripted peer behind it: messages are handed to dispatch_link() directly,
  // and other tests find the frames meant for it in link.queue.
  thub& link = router->add_test_link(0x0A000001, 1, true);
  ByteString p = stats_message(12, 3, {{0x0B00000A, 1}, {0x0C00000A, 2}, {0x0D00000A, 3}, {0x0E00000A, 4}});
  router->dispatch_link(link, 103, p);
  EXPECT_EQ(link.leaf_count, 12);
  EXPECT_EQ(router->candidates().list().size(), 2u);
  // Sent inside a bundle, the same message is handled as well.
  p = stats_message(1, 1, {{0x0F00000A, 5}});
  router->dispatch_link(link, kLinkBundle, deflate_text(link_frame(link_stats, p)));
  EXPECT_EQ(router->candidates().list().size(), 3u);
  // A bundle that failed to inflate or parse would have closed the link, so ready shows that it
  // was read.
  EXPECT_EQ(link.state, thub::ready);
}

// Works on the list alone, without a router or sockets. The order of the additions matters: 401
// entries fit without a trim, and the later 0x0B0B0B0B sets it off.
TEST(RouterCandidatesTest, TrimAndOrder) {
  RouterCandidates c;
  for (std::uint32_t i = 0; i < 401; ++i) ASSERT_TRUE(c.add(0x0A000000 + i, 1));
  c.count_success(0x0A000000 + 400, 1);  // one with a success survives the trim
  c.list()[3]->in_use = true;           // and one in use
  EXPECT_FALSE(c.add(0x0A000000 + 7, 2));  // same address
  ASSERT_TRUE(c.add(0x0B0B0B0B, 1));
  // Trimmed from the lowest key up: the highest address without success went.
  EXPECT_EQ(c.list().size(), 401u);
  // 0x18F is 399. Counted from 0x0A000000, entry 400 with its one success has key 5 - 400 = -395,
  // above the -399 of entry 399, which is therefore the lowest.
  EXPECT_FALSE(std::any_of(c.list().begin(), c.list().end(), [](const auto& e) { return e->ipv4 == 0x0A00018Fu; }));
  EXPECT_TRUE(std::any_of(c.list().begin(), c.list().end(), [](const auto& e) { return e->successes == 1; }));
  EXPECT_TRUE(std::any_of(c.list().begin(), c.list().end(), [](const auto& e) { return e->in_use; }));
  // The best candidate: the highest key (5 x successes - address).
  RouterCandidate* next = c.next(600000, {});
  ASSERT_TRUE(next);
  // Without a success its key is 0 on the same count, still above the -395 of the entry that has
  // one.
  EXPECT_EQ(next->ipv4, 0x0A000000u);
  EXPECT_EQ(next->attempts, 1u);
  EXPECT_FALSE(c.next(599999, {}));  // tried less than 600 s ago, or never and too early
  EXPECT_FALSE(c.next(600000, [](std::uint32_t) { return true; }));
  // A failed handshake refuses the address for good.
  c.failed(*next, 1);
  EXPECT_FALSE(c.add(0x0A000000, 1));
}

// Our router dials a scripted router that answers with a good or a wrong proof.
TEST_F(RouterLinksTest, OutgoingHandshake) {
  start();
  // The wrong proof goes first: it must leave no link, so the good run can then expect exactly
  // one.
  for (bool good : {false, true}) {
    SCOPED_TRACE(good);
    // Each run has its own address, because one that failed a handshake is not accepted as a
    // candidate again.
    const auto address = platform::Ipv4::from(127, 0, 4, good ? 201 : 200);
    auto listener = platform::TcpSocket::listen({address, 0});
    ASSERT_TRUE(listener);
    const std::uint16_t port = listener->local_endpoint()->port;
    ASSERT_TRUE(router->add_candidate({address.to_memory(), port}));
    // Just past the 600 s that a candidate waits before it is dialled.
    clock->advance(600001);
    std::optional<platform::TcpSocket> s;
    ASSERT_TRUE(pump_until([&] {
      auto a = listener->accept();
      if (a && *a) s = std::move(**a);
      return s.has_value();
    }));
    ByteString in;
    // n is the total length of `in`, not the number of new bytes, so parts already checked are
    // erased or cleared before the next call.
    auto fill = [&](std::size_t n) {
      return pump_until([&] {
        char buf[512];
        auto got = s->receive(buf);
        if (got && *got) in.append(buf, *got);
        return in.size() >= n;
      });
    };
    ASSERT_TRUE(fill(6));
    EXPECT_EQ(in.substr(0, 6), kRouterOpener);
    in.erase(0, 6);
    ASSERT_TRUE(s->send(router_challenge_frame(4, 2, identity, key, key_index)));
    ASSERT_TRUE(fill(160));
    const auto answer = read_link_answer(std::string_view(in).substr(3));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->proof, identity_proof(identity));
    EXPECT_EQ(answer->port, router->port());
    in.clear();
    ByteString reply = good ? identity_proof(answer->identity) : ByteString(20, 'q');
    // 0x0C20, or 3104, is the build, in the place where message 1 of an incoming link carries
    // ours.
    reply += ByteString("\x20\x0C", 2);
    // Each direction uses the key its reader announced: here the one from our router's answer, not
    // the fixture's key and key_index.
    const ByteString sealed = obscure_link_payload(answer->key, answer->key_index, reply);
    ASSERT_TRUE(s->send(frame_of(1, sealed)));
    pump(60);
    if (good) {
      ASSERT_EQ(router->router_links().size(), 1u);
      EXPECT_EQ(router->router_links()[0]->kind, LinkKind::opened);
      ASSERT_TRUE(fill(8));
      EXPECT_EQ(link_frames(in)[0].payload, build_message(77));
    } else {
      EXPECT_TRUE(router->router_links().empty());
      for (const auto& c : router->candidates().list())
        if (c->ipv4 == address.to_memory()) {
          EXPECT_FALSE(c->in_use);
        }
    }
  }
}

// --- three routers ---

class ThreeRouters : public RouterTest {
 protected:
  struct Node {
    std::unique_ptr<trouter> router;
    platform::Ipv4 address;
  };
  // The inherited `router` stays null, since start() is not called. Helpers of RouterTest that use
  // it, such as pump(), connect() and login(), cannot be used here; pump_all(), until() and
  // leaf_at_router() take their place.
  std::vector<Node> nodes;

  void SetUp() override {
    RouterTest::SetUp();
    for (int i = 0; i < 3; ++i) {
      const auto address = platform::Ipv4::from(127, 0, 2, static_cast<std::uint8_t>(11 + i));
      RouterSettings s;
      s.bind_address = address;
      s.free_port = [address] { return free_port_on(address); };
      s.external_ipv4 = [address] { return address.to_memory(); };
      s.store_folder = folder / ("store" + std::to_string(i));
      // Builds 3000 to 3002 pass the lower limit of 2991; with the 77 of start() the routers would
      // close their links to each other.
      s.build_number = 3000 + i;
      s.node_port = [] { return std::uint16_t{6001}; };
      nodes.push_back({std::make_unique<trouter>(s), address});
      ASSERT_TRUE(nodes.back().router->setup());
    }
  }
  void TearDown() override {
    leaves.clear();
    nodes.clear();
    RouterTest::TearDown();
  }

  void pump_all(int passes = 1) {
    for (int i = 0; i < passes; ++i) {
      clock->advance(20);
      for (auto& n : nodes) n.router->turn();
      for (auto& l : leaves) {
        if (!l->closed) l->read();
        if (l->door_done) l->take_frames();
      }
    }
  }
  template <class Pred>
  bool until(Pred pred, int passes = 2000) {
    for (int i = 0; i < passes; ++i) {
      pump_all();
      if (pred()) return true;
    }
    return false;
  }

  ScriptedLeaf& leaf_at_router(int n, int router) {
    trouter& r = *nodes[router].router;
    leaves.push_back(std::make_unique<ScriptedLeaf>(leaf_address(n), platform::Endpoint{nodes[router].address, r.port()}));
    auto& l = *leaves.back();
    EXPECT_TRUE(until([&] { return l.connected(); }));
    l.send_raw(kOpener);
    DoorReply reply;
    EXPECT_TRUE(until([&] {
      reply = parse_door_reply(l.in, r.port());
      return reply.kind != DoorReply::need_more;
    }));
    l.keys = reply.keys;
    l.in.erase(0, reply.consumed);
    l.door_done = true;
    l.send(msg_login, login_payload("anonymous", "|M" + std::to_string(n)));
    EXPECT_TRUE(until([&] { return !l.with_id(msg_own_address).empty(); }));
    return l;
  }
};

// Links the routers, publishes from leaf A on router 0, then lets leaf B on router 1 search by
// keyword and by hash, so the answers have to come over a link. The steps build on each other: B
// can find nothing until the links are ready and A's shares are counted.
TEST_F(ThreeRouters, SearchAndSourcesCrossRouters) {
  // Linked to each other: 0 dials 1 and 2, 1 dials 2.
  for (auto [from, to] : {std::pair{0, 1}, {0, 2}, {1, 2}})
    ASSERT_TRUE(nodes[from].router->add_candidate({nodes[to].address.to_memory(), nodes[to].router->port()}));
  clock->advance(600001);
  ASSERT_TRUE(until([&] {
    for (auto& n : nodes) {
      if (n.router->router_links().size() != 2) return false;
      for (const auto& l : n.router->router_links())
        if (l->state != thub::ready) return false;
    }
    return true;
  })) << [&] {
    // Evaluated only when the wait failed; it lists each router's links and candidates with their
    // states.
    std::string t;
    for (auto& n : nodes) {
      t += "router " + n.address.text() + ":";
      for (const auto& l : n.router->router_links()) t += " " + std::to_string(l->ipv4) + "/" + std::to_string(l->state);
      for (const auto& c : n.router->candidates().list())
        t += " c" + std::to_string(c->ipv4) + "/" + std::to_string(c->attempts) + "/" + std::to_string(std::to_underlying(c->state));
      t += "\n";
    }
    return t;
  }();

  // Leaf A on router 0 shares 751 files and publishes 750 of them.
  auto& a = leaf_at_router(1, 0);
  std::vector<std::unique_ptr<record_shared_file>> list;
  for (int i = 0; i < 751; ++i) {
    auto r = std::make_unique<record_shared_file>();
    r->hash = tutil::sha1_bytes("shared " + std::to_string(i));
    r->extension = ".ogg";
    r->title = "Lighthouse Song " + std::to_string(i);
    r->artist = "Mira Holt";
    r->path = "/srv/music/lighthouse-" + std::to_string(i) + ".ogg";
    r->media_type = nelvo::overlay::MediaType::audio;
    r->size = 3000000 + i;
    r->shared = 1;
    list.push_back(std::move(r));
  }
  // The bundles come complete, so they go out raw rather than through send(), which would wrap
  // them in a second frame.
  for (const auto& b : publishing_pass(list, [] { return false; })) a.send_raw(b);
  ASSERT_TRUE(until([&] { return nodes[0].router->shares().total() == 750; }));

  // Leaf B on router 1 searches a keyword and gets A's shares through router 0.
  auto& b = leaf_at_router(2, 1);
  SearchEntry e;
  e.id = 4242;
  e.media_type = nelvo::overlay::MediaType::audio;
  e.query = "lighthouse";
  b.send(msg_search_start, build_search_query(e));
  ASSERT_TRUE(until([&] { return b.with_id(msg_search_reply).size() >= 20; }));
  // 20 replies are already there; another second of driven time would let a 21st show up.
  pump_all(50);
  const auto results = b.with_id(msg_search_reply);
  EXPECT_EQ(results.size(), 20u);  // 20 per link and search
  auto reply = read_search_reply(results[0].payload);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->search_id, 4242);
  // Results name the router that the owner is on, not B's own router.
  EXPECT_EQ(reply->router_ipv4, nodes[0].address.to_memory());
  EXPECT_EQ(reply->router_port, nodes[0].router->port());
  EXPECT_EQ(reply->owner.ipv4, leaf_address(1).to_memory());
  // The owner's record as router 0 keeps it for A.
  const tlocal* owner = nullptr;
  for (const auto* l : nodes[0].router->leaves())
    if (l->ipv4 == leaf_address(1).to_memory()) owner = l;
  ASSERT_TRUE(owner);
  // The reply's text comes without the closing zero byte that the record has, so it is put back
  // before the comparison, which starts at the record's eighth byte.
  EXPECT_EQ(reply->owner.text + ByteString(1, '\0'), owner->address_record.substr(7));
  auto result = read_search_result(*reply);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->title.substr(0, 15), "Lighthouse Song");

  // A source query from B: 80 -> 70 -> 75 -> 18, naming A.
  const ByteString hash = list[0]->hash;
  // Source replies arrive under the same id as search replies, so the old ones must go or the wait
  // would end at once.
  b.frames.clear();
  b.send(msg_source_query, hash + ByteString(1, '\0'));
  ASSERT_TRUE(until([&] { return !b.with_id(msg_search_reply).empty(); }));
  auto source = read_search_reply(b.with_id(msg_search_reply)[0].payload);
  ASSERT_TRUE(source);
  EXPECT_EQ(source->form, 1);
  EXPECT_EQ(source->hash, hash);
  EXPECT_EQ(source->router_ipv4, nodes[0].address.to_memory());
  EXPECT_EQ(source->owner.ipv4, leaf_address(1).to_memory());

  // Stopping the search answers status 1; searching again within 500 ms is
  // ignored.
  b.frames.clear();
  b.send(msg_search_stop, ByteString("\x92\x10", 2));
  ASSERT_TRUE(until([&] { return !b.with_id(msg_search_status).empty(); }));
  // 0x1092 is 4242, the search id, low byte first, followed by the status.
  EXPECT_EQ(b.with_id(msg_search_status)[0].payload, ByteString("\x92\x10\x01", 3));
}

// One link without a peer shows what is forwarded, as its queue keeps the frames. The steps depend
// on each other: searches from id 2 on stay open and count towards the limit of ten.
TEST_F(RouterTest, LeafSearchRules) {
  start();
  auto& a = login(1, "anonymous");
  auto& b = login(2, "anonymous");
  // A publishes 205 shares of one keyword.
  std::vector<std::unique_ptr<record_shared_file>> list;
  for (int i = 0; i < 205; ++i) {
    auto r = std::make_unique<record_shared_file>();
    r->hash = tutil::sha1_bytes("rule " + std::to_string(i));
    r->extension = ".mp3";
    r->title = "Harbour " + std::to_string(i);
    r->path = "/m/" + std::to_string(i) + ".mp3";
    r->media_type = nelvo::overlay::MediaType::audio;
    r->size = 1000 + i;
    r->shared = 1;
    list.push_back(std::move(r));
  }
  for (const auto& bundle : publishing_pass(list, {})) a.send_raw(bundle);
  ASSERT_TRUE(pump_until([&] { return router->shares().total() == 205; }));
  thub& link = router->add_test_link(0x0A000001, 1, true);

  // The 500 ms at the end keep the next search from being ignored as too quick.
  auto search = [&](std::uint16_t id, const ByteString& word) {
    SearchEntry e;
    e.id = id;
    e.media_type = nelvo::overlay::MediaType::search_any;  // any category
    e.query = word;
    b.send(msg_search_start, build_search_query(e));
    pump(3);
    clock->advance(500);
  };
  auto statuses = [&] {
    std::vector<ByteString> out;
    for (const auto& f : b.with_id(msg_search_status)) out.push_back(f.payload);
    return out;
  };
  // 200 local answers: status 4, not forwarded.
  search(1, "harbour");
  EXPECT_EQ(b.with_id(msg_search_reply).size(), 200u);
  EXPECT_EQ(statuses().back(), ByteString("\x01\x00\x04", 3));
  EXPECT_TRUE(link.queue.empty());
  // A keyword nobody shares: no answer, but forwarded.
  search(2, "nowhere");
  EXPECT_EQ(link.queue.size(), 1u);
  EXPECT_EQ(static_cast<unsigned char>(link.queue.back()[2]), 119);
  // A second search within 500 ms is ignored.
  SearchEntry quick;
  quick.id = 3;
  quick.query = "nowhere";
  b.send(msg_search_start, build_search_query(quick));
  // Both go out before the next turn, so no driven time lies between them; the queue grows by one,
  // not two.
  b.send(msg_search_start, build_search_query(quick));
  pump(3);
  EXPECT_EQ(link.queue.size(), 2u);
  clock->advance(500);
  // Ten open searches: the eleventh ends the oldest with status 2.
  for (std::uint16_t id = 4; id <= 12; ++id) search(id, "nowhere");
  // Search 1 has ended with status 4, so ids 2 to 11 are the ten open ones and id 12 pushes out id
  // 2.
  EXPECT_EQ(statuses().back(), ByteString("\x02\x00\x02", 3));
  // Relayed results: 20 per link and search; none for a stopped search.
  const tlocal* leaf = leaf_at(leaf_address(2));
  ASSERT_TRUE(leaf);
  ByteString match;
  // A relayed result starts with the leaf's slot and the search id, here 12, both low byte first;
  // 40 filler bytes take the place of the rest.
  match.push_back(static_cast<char>(leaf->slot & 0xFF));
  match.push_back(static_cast<char>(leaf->slot >> 8));
  match += ByteString("\x0C\x00", 2) + ByteString(40, 'r');
  const std::size_t before = b.with_id(msg_search_reply).size();
  for (int i = 0; i < 21; ++i) router->dispatch_link(link, 111, match);
  pump(3);
  EXPECT_EQ(b.with_id(msg_search_reply).size(), before + 20);
  b.send(msg_search_stop, ByteString("\x0C\x00", 2));
  pump(3);
  EXPECT_EQ(statuses().back(), ByteString("\x0C\x00\x01", 3));
  router->dispatch_link(link, 111, match);
  ByteString empty_slot = match;
  // 440 is 0x01B8, put in place of b's slot; the search id stays 12.
  empty_slot[0] = static_cast<char>(440 & 0xFF);
  empty_slot[1] = static_cast<char>(440 >> 8);
  router->dispatch_link(link, 111, empty_slot);
  pump(3);
  EXPECT_EQ(b.with_id(msg_search_reply).size(), before + 20);
}

// Shows both sides of the limit of 20 local answers: with 20 the query stays here, with 19 it also
// goes to the link.
TEST_F(RouterTest, SourceQueryForwardingAndUnpublish) {
  start();
  thub& link = router->add_test_link(0x0A000001, 1, true);
  auto& asker = login(0, "anonymous");
  // 20 leaves share one file: 20 local answers and no forwarding.
  TNapCmdList work;
  record_shared_file r;
  r.hash = tutil::sha1_bytes("common");
  r.extension = ".txt";
  r.title = "Common notes";
  r.path = "/d/common.txt";
  r.media_type = nelvo::overlay::MediaType::document;
  r.size = 5000;
  r.shared = 1;
  // The same bundle serves each sharer. Shares are counted per leaf, so 20 leaves with one hash
  // make a total of 20.
  const ByteString bundle = build_bundle(build_share_frame(build_share_record(work, r)));
  std::vector<ScriptedLeaf*> sharers;
  for (int i = 1; i <= 20; ++i) {
    sharers.push_back(&login(i, "anonymous"));
    sharers.back()->send_raw(bundle);
  }
  ASSERT_TRUE(pump_until([&] { return router->shares().total() == 20; }));
  asker.send(msg_source_query, r.hash + ByteString(1, '\0'));
  ASSERT_TRUE(pump_until([&] { return asker.with_id(msg_search_reply).size() == 20; }));
  EXPECT_TRUE(link.queue.empty());
  // One fewer: forwarded as 70.
  sharers[0]->send(msg_unpublish_all, {});
  ASSERT_TRUE(pump_until([&] { return router->shares().total() == 19; }));
  asker.send(msg_source_query, r.hash + ByteString(1, '\0'));
  pump(5);
  ASSERT_EQ(link.queue.size(), 1u);
  // 0x17 is 23, the body length, and 0xAA is the frame id.
  EXPECT_EQ(link.queue[0].substr(0, 3), ByteString("\x17\x00\xAA", 3));
}

}  // namespace
}  // namespace nelvo::overlay
