// KRPC against datagrams the test builds and reads: the exact texts of our
// queries and answers, the checks on what arrives, tokens, the peer store,
// and the searches' expiry and stop rules on handed-in second stamps.
#include <gtest/gtest.h>

#include <utility>

#include "bt/dht.h"
#include "engine_fixture.h"
#include "crypto/sha1.h"
#include "overlay/nodes.h"

namespace nelvo::bt {
namespace {

using test::bstr;

constexpr std::uint32_t T0 = 2'000'000;

mdht_id id_of(std::uint32_t w0, std::uint32_t w1 = 0x11111111u, std::uint32_t w2 = 0x22222222u,
              std::uint32_t w3 = 0x33333333u, std::uint32_t w4 = 0x44444444u) {
  mdht_id r;
  r.w = {w0, w1, w2, w3, w4};
  return r;
}

// An id whose every word differs from the test node's own id.
mdht_id far_id(std::uint32_t w0) { return id_of(w0, 0x99999999u, 0xAAAAAAAAu, 0xBBBBBBBBu, 0xCCCCCCCCu); }

std::uint32_t ip(const char* dotted) { return overlay::ipv4_value(dotted); }
std::string six(const char* dotted, std::uint16_t port) {
  const std::uint32_t a = ip(dotted);
  return std::string(reinterpret_cast<const char*>(&a), 4) + static_cast<char>(port >> 8) + static_cast<char>(port & 0xFF);
}

class KrpcTest : public test::BtSandbox {
 protected:
  KrpcTest() : own(id_of(0x80000000u)), node(own, T0) { overlay::set_loopback_peers(true); }
  ~KrpcTest() override { overlay::set_loopback_peers(false); }

  std::string take() {
    if (node.queue.empty()) return {};
    std::string b = node.queue.front().bytes;
    node.queue.pop_front();
    return b;
  }
  std::string query(const std::string& method, const std::string& args, const std::string& sender_id,
                    const std::string& t = "aa") {
    return "d1:ad2:id20:" + sender_id + args + "e1:q" + bstr(method) + "1:t" + bstr(t) + "1:y1:qe";
  }
  // A contact that has answered, so that it is offered to others.
  void known(const mdht_id& id, const char* dotted, std::uint16_t port) {
    ASSERT_TRUE(node.table.add(id, ip(dotted), port, T0));
    node.table.note_answer(ip(dotted), port, T0);
  }

  mdht_id own;
  TMdht node;
  const std::string a_id = far_id(0x01000000u).to_bytes();
  const std::uint32_t A = ip("127.0.0.2");
};

TEST_F(KrpcTest, QueriesAreTheExactTexts) {
  node.listen_port = [] { return std::uint16_t{6889}; };
  const std::string me = own.to_bytes();
  const std::string hash(20, 'H');
  node.transaction = 0x0102;
  node.send_ping(A, 7000, T0);
  node.send_find_node(A, 7000, id_of(5), 0, T0);
  node.send_get_peers(A, 7000, hash, 0, T0);
  node.send_announce(A, 7000, hash, "TOKEN123", T0);
  EXPECT_EQ(take(), "d1:ad2:id20:" + me + "e1:q4:ping1:t2:\x02\x01" "1:y1:qe");
  EXPECT_EQ(take(), "d1:ad2:id20:" + me + "6:target20:" + id_of(5).to_bytes() + "e1:q9:find_node1:t2:\x03\x01" "1:y1:qe");
  EXPECT_EQ(take(), "d1:ad2:id20:" + me + "9:info_hash20:" + hash + "e1:q9:get_peers1:t2:\x04\x01" "1:y1:qe");
  EXPECT_EQ(take(), "d1:ad2:id20:" + me + "9:info_hash20:" + hash +
                        "4:porti6889e5:token8:TOKEN123e1:q13:announce_peer1:t2:\x05\x01" "1:y1:qe");
  ASSERT_EQ(node.pending.size(), 4u);
  EXPECT_EQ(node.pending[0].kind, DhtQuery::ping);
  EXPECT_EQ(node.pending[1].kind, DhtQuery::find_node);
  EXPECT_EQ(node.pending[2].kind, DhtQuery::get_peers);
  EXPECT_EQ(node.pending[3].kind, DhtQuery::announce_peer);
  EXPECT_EQ(node.pending[3].address, A);
  // The counter goes back to 0 after 65533.
  node.transaction = 65533;
  node.send_ping(A, 7000, T0);
  node.send_ping(A, 7000, T0);
  node.queue.clear();
  EXPECT_EQ(node.pending[4].t, 65533);
  EXPECT_EQ(node.pending[5].t, 0);
}

TEST_F(KrpcTest, AnswersAreTheExactTextsWithSortedKeys) {
  const std::string me = own.to_bytes();
  node.handle_datagram(query("ping", "", a_id, "xyz"), A, 7000, T0);
  EXPECT_EQ(take(), "d1:rd2:id20:" + me + "e1:t3:xyz1:y1:re");
  EXPECT_EQ(node.last_valid_packet, T0);

  // find_node: nothing to offer yet, so no answer.
  const std::string target = "6:target20:" + id_of(0x90000000u).to_bytes();
  node.handle_datagram(query("find_node", target, a_id), A, 7000, T0);
  EXPECT_EQ(take(), "");
  known(id_of(0x90000001u), "127.0.0.9", 9009);
  node.handle_datagram(query("find_node", target, a_id), A, 7000, T0);
  const std::string nodes = id_of(0x90000001u).to_bytes() + six("127.0.0.9", 9009);
  EXPECT_EQ(take(), "d1:rd2:id20:" + me + "5:nodes26:" + nodes + "e1:t2:aa1:y1:re");
  // The sender was noted (as a new, unproven contact).
  ASSERT_NE(node.table.find_by_id(far_id(0x01000000u)), nullptr);

  // get_peers: id, nodes, token, values, in that order.
  const std::string hash = id_of(0x80000001u).to_bytes();
  const std::string token = node.token_for(A);
  node.handle_datagram(query("get_peers", "9:info_hash20:" + hash, a_id), A, 7000, T0);
  EXPECT_EQ(take(), "d1:rd2:id20:" + me + "5:nodes26:" + nodes + "5:token8:" + token + "e1:t2:aa1:y1:re");
  node.handle_datagram(query("announce_peer", "9:info_hash20:" + hash + "4:porti6881e5:token8:" + token, a_id), A,
                       7000, T0);
  EXPECT_EQ(take(), "d1:rd2:id20:" + me + "e1:t2:aa1:y1:re");
  node.handle_datagram(query("get_peers", "9:info_hash20:" + hash, a_id), A, 7000, T0);
  EXPECT_EQ(take(), "d1:rd2:id20:" + me + "5:nodes26:" + nodes + "5:token8:" + token + "6:valuesl6:" +
                        six("127.0.0.2", 6881) + "ee1:t2:aa1:y1:re");
}

TEST_F(KrpcTest, DropsWhatItMustNotAnswer) {
  known(id_of(0x90000001u), "127.0.0.9", 9009);
  const std::string hash = id_of(0x80000001u).to_bytes();
  const std::string far_hash = id_of(0x01000001u).to_bytes();  // word 0 xor ours above 0x1000000
  const std::string token = node.token_for(A);
  const std::string cases[] = {
      query("vote", "", a_id),                                     // unknown method
      query("ping", "", "short-id"),                               // id not 20 bytes
      query("get_peers", "9:info_hash3:abc", a_id),                // hash not 20 bytes
      query("announce_peer", "9:info_hash20:" + far_hash + "4:porti6881e5:token8:" + token, a_id),
      query("announce_peer", "9:info_hash20:" + hash + "4:porti6881e5:token8:WRONGTOK", a_id),
      query("announce_peer", "9:info_hash20:" + hash + "4:porti0e5:token8:" + token, a_id),
      query("announce_peer", "9:info_hash20:" + hash + "4:porti70000e5:token8:" + token, a_id),
      "d1:ad2:id20:" + a_id + "e1:q4:ping1:t2:aa1:y1:q",           // no closing e
      "x1:ad2:id20:" + a_id + "e1:q4:ping1:t2:aa1:y1:qe",
      "d1:ad2:id20:" + a_id + "3:fooi12x34ee1:q4:ping1:t2:aa1:y1:qe",  // a broken integer
      "d1:ad2:id99999:" + a_id + "e1:q4:ping1:t2:aa1:y1:qe",       // a string past the end
      "d1:ad2:id20:" + a_id + "e1:q4:ping1:t2:aa1:y1:qe" + "e",     // bytes after the message
      "d1:e" + std::string("li201e5:errore") + "1:t2:aa1:y1:ee",   // an error: ignored
  };
  for (const auto& c : cases) {
    node.handle_datagram(c, A, 7000, T0);
    EXPECT_EQ(take(), "") << c;
  }
  EXPECT_TRUE(node.store.empty());
  // A private sender (loopback is off) and a short datagram are not even looked at.
  overlay::set_loopback_peers(false);
  node.last_valid_packet = 0;
  node.handle_datagram(query("ping", "", a_id), A, 7000, T0);
  EXPECT_EQ(take(), "");
  EXPECT_EQ(node.last_valid_packet, 0u);
}

TEST_F(KrpcTest, CloseSendersAreAnsweredButNotAdded) {
  known(id_of(0x90000001u), "127.0.0.9", 9009);
  const std::string target = "6:target20:" + id_of(0x90000000u).to_bytes();
  // Word 4 of the distance below 10000.
  mdht_id close = own ^ id_of(0x00100000u, 0x10000000u, 0x10000000u, 0x10000000u, 9999u);
  node.handle_datagram(query("find_node", target, close.to_bytes()), A, 7000, T0);
  EXPECT_NE(take(), "");
  EXPECT_EQ(node.table.find_by_id(close), nullptr);
  close.w[4] ^= 9999u ^ 10000u;
  node.handle_datagram(query("find_node", target, close.to_bytes()), A, 7000, T0);
  EXPECT_NE(node.table.find_by_id(close), nullptr);
  // A second id from an address already known is not added either.
  mdht_id other = close;
  other.w[1] ^= 0x00FF0000u;
  node.handle_datagram(query("find_node", target, other.to_bytes()), A, 7000, T0);
  EXPECT_EQ(node.table.find_by_id(other), nullptr);
}

TEST_F(KrpcTest, PeerStoreKeepsTheNewestHundred) {
  const std::string hash = id_of(0x80000001u).to_bytes();
  for (int i = 0; i < 101; ++i) {
    const std::string dotted = "127.0." + std::to_string(1 + i / 200) + "." + std::to_string(2 + i % 200);
    const std::uint32_t from = ip(dotted.c_str());
    node.handle_datagram(query("announce_peer", "9:info_hash20:" + hash + "4:porti" + std::to_string(1000 + i) +
                                                    "e5:token8:" + node.token_for(from),
                               a_id),
                         from, 7000, T0 + static_cast<std::uint32_t>(i));
    ASSERT_NE(take(), "") << i;
  }
  ASSERT_EQ(node.store.size(), 1u);
  const auto& peers = node.store[0].peers;
  ASSERT_EQ(peers.size(), 100u);
  EXPECT_EQ(peers.front(), six("127.0.1.3", 1001));  // the first (port 1000) was dropped
  EXPECT_EQ(peers.back(), six("127.0.1.102", 1100));
  EXPECT_EQ(node.store[0].last_announce, T0 + 100);
  // The same peer again moves to the end instead of doubling.
  node.handle_datagram(query("announce_peer", "9:info_hash20:" + hash + "4:porti1001e5:token8:" +
                                                  node.token_for(ip("127.0.1.3")),
                             a_id),
                       ip("127.0.1.3"), 7000, T0 + 200);
  EXPECT_EQ(peers.size(), 100u);
  EXPECT_EQ(peers.back(), six("127.0.1.3", 1001));
  // Entries not announced for 30 minutes go at the next purge.
  node.dht_upkeep(T0 + 1800);
  EXPECT_EQ(node.store.size(), 1u);
  node.last_purge = T0;
  node.dht_upkeep(T0 + 2001);
  EXPECT_TRUE(node.store.empty());
}

TEST_F(KrpcTest, TokensOfThePreviousSecretOnly) {
  const std::string hash = id_of(0x80000001u).to_bytes();
  auto announce = [&](const std::string& token) {
    node.handle_datagram(query("announce_peer", "9:info_hash20:" + hash + "4:porti6881e5:token8:" + token, a_id),
                         A, 7000, T0);
    return take();
  };
  const std::string first = node.token_for(A);
  EXPECT_EQ(first.size(), 8u);
  EXPECT_NE(first, node.token_for(ip("127.0.0.3")));
  // Not the bare SHA-1 of the address: that one anyone could compute.
  EXPECT_NE(first, crypto::TSha1::hash("127.0.0.2").substr(0, 8));
  node.rotate_secret();
  EXPECT_NE(announce(first), "");
  node.rotate_secret();
  EXPECT_EQ(announce(first), "");
  // Upkeep replaces the secret every 5 minutes.
  const std::string now_token = node.token_for(A);
  node.dht_upkeep(T0 + 299);
  EXPECT_EQ(node.token_for(A), now_token);
  node.dht_upkeep(T0 + 300);
  EXPECT_NE(node.token_for(A), now_token);
}

TEST_F(KrpcTest, AnswersMustMatchAPendingQuery) {
  const std::string b_id = far_id(0x40000000u).to_bytes();
  node.send_ping(A, 7000, T0);
  node.queue.clear();
  const std::string t = std::string("\0\0", 2);
  auto answer = [&](const std::string& tt) { return "d1:rd2:id20:" + b_id + "e1:t" + bstr(tt) + "1:y1:re"; };
  node.handle_datagram(answer(t), ip("127.0.0.3"), 7000, T0);  // another address
  node.handle_datagram(answer(t), A, 7001, T0);                // another port
  node.handle_datagram(answer("\x01\0"), A, 7000, T0);         // another t
  node.handle_datagram(answer("abc"), A, 7000, T0);            // t not 2 bytes
  EXPECT_EQ(node.pending.size(), 1u);
  EXPECT_EQ(node.table.count(), 0u);
  node.handle_datagram(answer(t), A, 7000, T0 + 1);
  EXPECT_TRUE(node.pending.empty());
  auto c = node.table.find_by_id(mdht_id::from_bytes(b_id));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->type, ContactType::fresh);  // it answered
  // The same answer again matches nothing.
  c->type = ContactType::unproven;
  node.handle_datagram(answer(t), A, 7000, T0 + 2);
  EXPECT_EQ(c->type, ContactType::unproven);
  // Pending queries older than 20 s are dropped.
  node.send_ping(A, 7000, T0 + 10);
  node.dht_upkeep(T0 + 30);
  EXPECT_EQ(node.pending.size(), 1u);
  node.dht_upkeep(T0 + 31);
  EXPECT_TRUE(node.pending.empty());
}

TEST_F(KrpcTest, SearchesExpireAndStop) {
  for (int i = 0; i < 5; ++i)
    known(id_of(0x90000000u + static_cast<std::uint32_t>(i) * 0x01000000u),
          ("127.0.0." + std::to_string(10 + i)).c_str(), 9000);
  node.next_own_search = T0 + 100000;
  node.started = T0 - 1000;
  struct Case {
    SearchKind kind;
    std::uint32_t answers;
    std::uint32_t stopped_at;  // 0: never stopped before deletion
    std::uint32_t deleted_at;
  } cases[] = {
      {SearchKind::node, 0, 0, 45},    // a node search lives 45 s
      {SearchKind::node, 10, 0, 10},   // or 10 s once it has more than 9 answers
      {SearchKind::node, 9, 0, 45},
      {SearchKind::peers, 0, 75, 90},  // a peer search stops at 75 s and goes 15 s later
      {SearchKind::peers, 60, 1, 16},  // or stops at 60 answers, and goes 15 s later
  };
  for (const auto& k : cases) {
    node.searches.clear();
    node.pending.clear();
    node.queue.clear();
    ASSERT_TRUE(node.start_search(k.kind, id_of(0x91000000u), T0));
    ASSERT_FALSE(node.start_search(k.kind, id_of(0x91000000u), T0));  // one per target
    auto* s = node.searches[0].get();
    s->answers = k.answers;
    // Keep the search busy so that it does not stop for want of candidates.
    s->candidates.insert(s->candidates.end(), 40, s->initial.front());
    std::uint32_t stopped = 0, deleted = 0;
    for (std::uint32_t sec = 1; sec <= 100 && !deleted; ++sec) {
      s->last_activity = T0 + sec;  // no steps: only the clock rules count
      node.dht_upkeep(T0 + sec);
      if (node.searches.empty()) deleted = sec;
      else if (s->stopping && !stopped) stopped = sec;
    }
    EXPECT_EQ(stopped, k.stopped_at) << int(std::to_underlying(k.kind)) << " " << k.answers;
    EXPECT_EQ(deleted, k.deleted_at) << int(std::to_underlying(k.kind)) << " " << k.answers;
  }
  // Deleted searches give their contacts back.
  ContactList all;
  node.table.closest_to(ContactType::unproven, own, false, true, all, 50);
  for (auto& c : all) EXPECT_EQ(c->in_use, 0u);
  // Without candidates a search stops after 10 s.
  node.searches.clear();
  ASSERT_TRUE(node.start_search(SearchKind::node, id_of(0x92000000u), T0));
  auto* s = node.searches[0].get();
  s->candidates.clear();
  node.dht_upkeep(T0 + 10);
  EXPECT_FALSE(s->stopping);
  node.dht_upkeep(T0 + 11);
  EXPECT_TRUE(s->stopping);
}

TEST_F(KrpcTest, PeerSearchAddsSourcesAndAnnounces) {
  std::vector<std::unique_ptr<tBittorrentTransfer>> transfers;
  transfers.push_back(std::make_unique<tBittorrentTransfer>());
  auto& t = *transfers[0];
  const mdht_id hash = id_of(0x80000077u);
  t.info_hash = hash.to_bytes();
  t.state = TransferState::downloading;
  node.transfers = &transfers;
  node.firewalled = [] { return false; };
  node.listen_port = [] { return std::uint16_t{6881}; };
  const mdht_id near_id = far_id(0x80000070u), distant = far_id(0x10000000u);
  known(near_id, "127.0.0.5", 5005);
  known(distant, "127.0.0.6", 6006);
  node.next_own_search = T0 + 100000;
  node.started = T0 - 100;
  node.dht_upkeep(T0);  // starts the search of the one transfer
  ASSERT_EQ(node.searches.size(), 1u);
  EXPECT_EQ(t.dht_search_stamp, T0);
  // The close node is asked get_peers, the far one find_node.
  ASSERT_EQ(node.queue.size(), 2u);
  EXPECT_NE(node.queue[0].bytes.find("9:get_peers"), std::string::npos);
  EXPECT_EQ(node.queue[0].address, ip("127.0.0.5"));
  EXPECT_NE(node.queue[1].bytes.find("9:find_node"), std::string::npos);
  const DhtTransaction tr = node.pending[0];
  node.queue.clear();
  const std::string newcomer = id_of(0x80000071u).to_bytes() + six("127.0.0.8", 8008);
  const std::string reply = "d1:rd2:id20:" + near_id.to_bytes() + "5:nodes26:" + newcomer + "5:token6:tokenX" +
                            "6:valuesl6:" + six("127.0.0.30", 51413) + "6:" + six("127.0.0.30", 51413) + "6:" +
                            six("127.0.0.31", 51414) + "3:bad" + "ee1:t2:" + std::string{char(tr.t & 0xFF), char(tr.t >> 8)} +
                            "1:y1:re";
  node.handle_datagram(reply, ip("127.0.0.5"), 5005, T0 + 1);
  ASSERT_EQ(t.sources.size(), 2u);
  EXPECT_EQ(t.sources[0]->found_by, "DHT");
  EXPECT_EQ(t.sources[0]->port, 51413);
  EXPECT_EQ(t.sources[1]->address, ip("127.0.0.31"));
  EXPECT_EQ(node.searches[0]->answers, 1u);
  // The new close node joins the best and is asked at once; then we announce.
  ASSERT_EQ(node.queue.size(), 2u);
  EXPECT_EQ(node.queue[0].address, ip("127.0.0.8"));
  EXPECT_NE(node.queue[0].bytes.find("9:get_peers"), std::string::npos);
  EXPECT_EQ(node.queue[1].address, ip("127.0.0.5"));
  EXPECT_NE(node.queue[1].bytes.find("13:announce_peer"), std::string::npos);
  EXPECT_NE(node.queue[1].bytes.find("5:token6:tokenX"), std::string::npos);
  EXPECT_NE(node.table.find_by_id(id_of(0x80000071u)), nullptr);
  // A firewalled node announces nothing.
  node.queue.clear();
  node.firewalled = [] { return true; };
  DhtTransaction tr2;
  for (auto& p : node.pending)
    if (p.address == ip("127.0.0.8")) tr2 = p;
  node.handle_datagram("d1:rd2:id20:" + id_of(0x80000071u).to_bytes() + "5:token1:ke1:t2:" +
                           std::string{char(tr2.t & 0xFF), char(tr2.t >> 8)} + "1:y1:re",
                       ip("127.0.0.8"), 8008, T0 + 2);
  EXPECT_EQ(node.searches[0]->answers, 2u);
  for (auto& d : node.queue) EXPECT_EQ(d.bytes.find("announce_peer"), std::string::npos);
}

TEST_F(KrpcTest, PrivateTransfersAreNeverSearched) {
  std::vector<std::unique_ptr<tBittorrentTransfer>> transfers;
  transfers.push_back(std::make_unique<tBittorrentTransfer>());
  auto& t = *transfers[0];
  t.info_hash = id_of(0x80000077u).to_bytes();
  t.state = TransferState::downloading;
  t.is_private = 1;
  node.transfers = &transfers;
  known(far_id(0x80000070u), "127.0.0.5", 5005);
  node.next_own_search = T0 + 100000;
  node.started = T0 - 100;
  EXPECT_FALSE(node.search_torrent_peers(t, T0));
  for (std::uint32_t at = T0; at < T0 + 30; ++at) node.dht_upkeep(at);
  EXPECT_TRUE(node.searches.empty());
  EXPECT_EQ(t.dht_search_stamp, 0u);
  for (auto& d : node.queue) EXPECT_EQ(d.bytes.find(t.info_hash), std::string::npos);
}

// Two nodes on their own loopback addresses over real UDP sockets.
TEST_F(KrpcTest, TwoNodesPingOverLoopback) {
  TMdht other(far_id(0x40000000u), T0);
  ASSERT_TRUE(node.open_dht_socket({platform::Ipv4::from(127, 0, 0, 2), 0}));
  ASSERT_TRUE(other.open_dht_socket({platform::Ipv4::from(127, 0, 0, 3), 0}));
  const auto a = *node.local_endpoint(), b = *other.local_endpoint();
  node.send_ping(b.address.to_memory(), b.port, T0);
  node.send_dht_queue();
  ASSERT_TRUE(test::wait_readable(other.socket_fd()));
  EXPECT_EQ(other.receive_dht_packets(T0, 16), 1);
  other.send_dht_queue();
  ASSERT_TRUE(test::wait_readable(node.socket_fd()));
  EXPECT_EQ(node.receive_dht_packets(T0, 16), 1);
  auto c = node.table.find_by_id(other.table.own_id());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->type, ContactType::fresh);
  EXPECT_EQ(c->port, b.port);
  (void)a;
}

}  // namespace
}  // namespace nelvo::bt
