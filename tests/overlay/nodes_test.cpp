// The known-node list: scores and orders, the address filters, loading from
// an empty routers table and from rows, saving, adding reported nodes,
// picking a router and the seed-file import.
#include "overlay/nodes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>

namespace nelvo::overlay {
namespace {

constexpr std::uint32_t kNow = 1'800'000'000;

// The list reads its time and its random numbers through lambdas that point back at this object,
// so a test moves the list's clock by changing `now`. The object must stay where it was built,
// since a copy's list would still read the first one's fields.
struct Fixture {
  std::uint32_t now = kNow;
  std::uint32_t next_random = 0;
  NodeList list{[this] { return now; }, [this](std::uint32_t bound) { return next_random % bound; }};
};

// `seen_ago` counts back from kNow and `age` counts back from the last sighting, so (.., 60, 11 *
// 86400) gives a node seen a minute ago and first seen 11 days before that.
tnetwork_node node(std::uint32_t reports, std::uint32_t attempts, std::uint32_t connects, std::uint32_t seen_ago,
                   std::uint32_t age = 0) {
  tnetwork_node n;
  n.reports = reports;
  n.attempts = attempts;
  n.connects = connects;
  n.last_seen = kNow - seen_ago;
  n.first_seen = n.last_seen - age;
  return n;
}

TEST(NodeScore, Vectors) {
  struct Case {
    const char* name;
    tnetwork_node n;
    float score;
  } cases[] = {
      {"never connected, reported 6 times, seen 10 min ago", node(6, 0, 0, 600), 1.0f},
      {"the same seen 40 min ago", node(6, 0, 0, 2400), 0.0f},
      {"never connected, 5 reports", node(5, 0, 0, 600), 0.0f},
      {"never connected, tried once", node(6, 1, 0, 600), 0.0f},
      // r = 2/2 = 1, f = 2 -> (5 + 0.1) * 2 * 2
      {"one connect of one attempt, fresh", node(1, 1, 1, 60), 20.4f},
      // r = 3/5, f = 4 (seen over 10 days) -> (10 + (4 / 0.6) / 10) * 1.2 * 4
      {"old friend", node(4, 4, 2, 60, 11 * 86400), (10.0f + (4.0f / 0.6f) / 10.0f) * 1.2f * 4.0f},
      // f = 86400 / 172800 = 0.5 -> (5 + 0) * 2 * 0.5
      {"seen two days ago", node(0, 1, 1, 172800), 5.0f},
  };
  // The "old friend" row works out as (10 + 0.667) * 1.2 * 4 = 51.2; the tolerance absorbs float
  // rounding.
  for (const auto& c : cases) EXPECT_NEAR(c.n.score(kNow), c.score, 1e-3) << c.name;
}

TEST(NodeOrder, BestFirstRoundsAndWeakestFirstUsesTheRawScore) {
  Fixture f;
  // Scores 2.4, 1.6, 3.5 via connects 0 is not possible; use direct nodes
  // with f = 86400 / seen: score = 10 * 86400 / seen for (0, 1, 1).
  auto add = [&](const char* host, float score) {
    auto n = std::make_unique<tnetwork_node>();
    n->host = host;
    n->attempts = 1;
    n->connects = 1;
    // Turns the wanted score into an age: 1.6 needs 864000 / 1.6 = 540000 seconds, which gives f =
    // 0.16 and (5 + 0) * 2 * 0.16 = 1.6.
    n->last_seen = kNow - static_cast<std::uint32_t>(10.0f * 86400.0f / score);
    n->first_seen = n->last_seen;
    // Held only until the lambda returns; the test takes the same lock for itself after the last
    // add.
    auto l = f.list.lock();
    f.list.nodes_locked().push_back(std::move(n));
  };
  add("1.0.0.1", 1.6f);
  add("1.0.0.2", 2.4f);
  add("1.0.0.3", 3.6f);
  add("1.0.0.4", 1.0f);
  auto l = f.list.lock();
  auto& nodes = f.list.nodes_locked();
  // This order compares rounded scores: 3.6 counts as 4, 2.4 and 1.6 as 2, and 1.0 as 1. Only the
  // first and last places are therefore fixed.
  f.list.sort_best_first_locked();
  EXPECT_EQ(nodes[0]->host, "1.0.0.3");
  EXPECT_EQ(nodes[3]->host, "1.0.0.4");
  // 1.6 and 2.4 both round to 2: either order is the order.
  EXPECT_NEAR(std::nearbyint(nodes[1]->score(kNow)), 2.0, 0);
  EXPECT_NEAR(std::nearbyint(nodes[2]->score(kNow)), 2.0, 0);
  // The raw scores separate the pair that tied above, so all four places can be checked.
  f.list.sort_weakest_first_locked();
  EXPECT_EQ(nodes[0]->host, "1.0.0.4");
  EXPECT_EQ(nodes[1]->host, "1.0.0.1");
  EXPECT_EQ(nodes[2]->host, "1.0.0.2");
  EXPECT_EQ(nodes[3]->host, "1.0.0.3");
}

TEST(AddressFilters, PrivateRangesWithTheLoopbackDecision) {
  struct Case {
    const char* ip;
    bool private_default, private_loopback_peers;
  } cases[] = {
      {"0.1.2.3", true, true},        {"10.0.0.1", true, true},       {"172.16.0.1", true, true},
      {"172.31.0.1", true, true},     {"172.32.0.1", false, false},   {"172.15.0.1", false, false},
      {"192.168.4.4", true, true},    {"192.169.0.1", false, false},  {"224.0.0.1", true, true},
      {"255.255.255.255", true, true}, {"127.0.0.1", true, true},     {"127.0.0.2", true, false},
      {"127.9.8.7", true, false},     {"8.8.8.8", false, false},
  };
  for (bool loop : {false, true}) {
    set_loopback_peers(loop);
    for (const auto& c : cases)
      EXPECT_EQ(is_private_address_text(c.ip), loop ? c.private_loopback_peers : c.private_default)
          << c.ip << " loopback peers " << loop;
  }
  // The switch is not part of an object and would outlast this test, so it goes back to off here.
  set_loopback_peers(false);
  // Text that does not parse as an address counts as private, so it is filtered out rather than
  // let through.
  EXPECT_TRUE(is_private_address_text("not an address"));
  EXPECT_TRUE(is_blocked_address(ipv4_value("100.64.1.1")));
  EXPECT_TRUE(is_blocked_address(ipv4_value("255.255.255.255")));
  EXPECT_FALSE(is_blocked_address(ipv4_value("255.255.255.254")));
  EXPECT_FALSE(is_blocked_address(ipv4_value("100.128.0.1")));
  EXPECT_FALSE(is_blocked_address(ipv4_value("192.0.2.1")));  // the built-in seed
}

// A node store held in two maps keyed by row number. The functions it hands out point at this
// object, which must outlive their use. Counts are map sizes and reads use at(), so rows to be
// loaded must be numbered from 0 without gaps; a gap would throw.
struct MemoryStore {
  std::map<int, SeedLine> rows;
  std::map<int, std::uint32_t> failed;
  NodeStore store() {
    return {[this] { return static_cast<int>(rows.size()); }, [this](int r) { return rows.at(r); },
            [this](int r, const SeedLine& s) { rows[r] = s; },
            [this] { return static_cast<int>(failed.size()); },
            [this](int r) -> std::optional<std::uint32_t> { return failed.at(r); },
            [this](int r, std::uint32_t ip) { failed[r] = ip; }};
  }
};

TEST(NodeLoad, EmptyRoutersTableSeedsOneNodeFromTheLastGoodLine) {
  Fixture f;
  MemoryStore m;
  const std::string seeds =
      "5.5.5.5 5000 1 0 0 0 0 0\n"
      "6.6.6.6 6000 9 1 3 100 200 " + std::to_string(kNow + 50) + "\n"
      "# comment 7.7.7.7 1 0 0 0 0 0 0\n"
      "127.0.0.1 5010 0 0 0 0 0 0\n"
      "8.8.8.8 0 0 0 0 0 0 0\n";
  f.list.load_nodes(m.store(), seeds);
  auto l = f.list.lock();
  ASSERT_EQ(f.list.nodes_locked().size(), 1u);
  const auto& n = *f.list.nodes_locked()[0];
  EXPECT_EQ(n.host, "6.6.6.6");
  EXPECT_EQ(n.port, 6000);
  EXPECT_EQ(n.attempts, 3u);  // raised to connects
  // The future time was replaced by one 1200 seconds before now.
  EXPECT_EQ(n.last_attempt, kNow - 1200);
  EXPECT_EQ(n.first_seen, 100u);
  l.unlock();

  Fixture g;
  // The store still has no rows, so this load seeds as well. The node's first sighting is set
  // three days back by the list's own clock.
  g.list.load_nodes(m.store(), kBuiltinSeedNodes);
  ASSERT_EQ(g.list.size(), 1u);
  auto gl = g.list.lock();
  EXPECT_EQ(g.list.nodes_locked()[0]->host, "192.0.2.1");
  EXPECT_EQ(g.list.nodes_locked()[0]->first_seen, kNow - 3 * 86400);
}

TEST(NodeLoad, RowsAreLoadedAndSaveWritesOnlyTheBestNodeNotOnLoopback) {
  Fixture f;
  MemoryStore m;
  m.rows[0] = {"127.0.0.1", 1, 0, 1, 50, kNow - 10, kNow - 10, 0};
  m.rows[1] = {"9.9.9.9", 2, 0, 1, 1, kNow - 10, kNow - 10, 0};
  m.rows[2] = {"9.9.9.8", 3, 0, 4, 0, kNow - 10, kNow - 10, 0};
  f.list.load_nodes(m.store(), kBuiltinSeedNodes);
  // The three rows alone: a table with rows takes no unrelated node from the seeds.
  EXPECT_EQ(f.list.size(), 3u);
  MemoryStore out;
  f.list.save_nodes(out.store());
  ASSERT_EQ(out.rows.size(), 1u);
  EXPECT_EQ(out.rows.begin()->second.host, "9.9.9.9");
  EXPECT_EQ(out.rows.begin()->first, 1);  // its position after sorting
}

// The router moved: the saved row names its host at the old port, the seed
// list at the new one. Both are in the list and both are tried at once;
// a seed of another host does not join a list that has rows.
TEST(NodeLoad, ASeedNamingASavedRoutersHostAtAnotherPortJoinsTheList) {
  Fixture f;
  MemoryStore m;
  m.rows[0] = {"127.0.0.2", 48700, 3, 9, 9, kNow - 5000, kNow - 60, kNow - 60};
  // Three seeds, three outcomes: another host is ignored, the saved host at a new port joins, and
  // the saved host at its saved port is already listed.
  f.list.load_nodes(m.store(), "9.9.9.9 5000 0 0 0 0 0 0\n127.0.0.2 48712 0 0 0 0 0 0\n127.0.0.2 48700 0 0 0 0 0 0\n");
  {
    auto l = f.list.lock();
    std::vector<std::pair<ByteString, std::uint16_t>> listed;
    for (const auto& n : f.list.nodes_locked()) listed.emplace_back(n->host, n->port);
    EXPECT_EQ(listed, (std::vector<std::pair<ByteString, std::uint16_t>>{{"127.0.0.2", 48700}, {"127.0.0.2", 48712}}));
  }
  std::set<std::uint16_t> tried;
  // The clock stands still, and a pick stamps the node with the current time. Even after its
  // release the first node counts as just tried, so the second pick has to take the other port.
  for (int i = 0; i < 2; ++i) {
    auto* n = f.list.pick_node_to_try();
    ASSERT_TRUE(n);
    tried.insert(n->port);
    f.list.release_node(*n);
  }
  EXPECT_EQ(tried, (std::set<std::uint16_t>{48700, 48712}));
}

TEST(NodeAdd, OneReportedNodeWaitsAtATime) {
  Fixture f;
  MemoryStore m;
  f.list.load_nodes(m.store(), "1.1.1.1 5000 0 0 0 0 0 0\n");
  f.list.add_node_text("2.2.2.2", 5000);
  f.list.add_node_text("3.3.3.3", 5000);  // waits: 2.2.2.2 is not tried yet
  EXPECT_EQ(f.list.size(), 1u);  // 1.1.1.1 was the weakest and was replaced
  {
    auto l = f.list.lock();
    ASSERT_EQ(f.list.nodes_locked().size(), 1u);
    EXPECT_EQ(f.list.nodes_locked()[0]->host, "2.2.2.2");
  }
  // Filters: loopback, zero port, private, blocked, failed.
  f.list.add_failed_router(ipv4_value("4.4.4.4"));
  for (const char* host : {"127.0.0.1", "0.0.0.0", "10.1.1.1", "100.64.0.9", "4.4.4.4"})
    f.list.add_node_address(ipv4_value(host), 5000);
  f.list.add_node_address(ipv4_value("5.5.5.5"), 0);
  EXPECT_EQ(f.list.size(), 1u);
  // Tried: the next report is taken.
  f.now += 10;
  // Picking counts as trying: it clears the node's reported mark, which opens the way for the next
  // report, and marks the node in use.
  auto* n = f.list.pick_node_to_try();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->host, "2.2.2.2");
  EXPECT_FALSE(n->reported_new);
  f.list.add_node_text("3.3.3.3", 5000);
  auto l = f.list.lock();
  ASSERT_EQ(f.list.nodes_locked().size(), 2u);  // the in-use node is never dropped
}

TEST(NodePick, SkipsNodesTriedWithinNSecondsAndPrefersReportedOnes) {
  Fixture f;
  MemoryStore m;
  for (int i = 0; i < 3; ++i)
    m.rows[i] = {"9.9.9." + std::to_string(i + 1), 5000, 0, 1, 1, kNow - 100, kNow - 100, kNow - 2};
  // The other two rows stay at 2 seconds, one short of the limit, so this is the only node that
  // can be picked.
  m.rows[0].last_attempt = kNow - 3;  // tried exactly N = 3 s ago: allowed
  f.list.load_nodes(m.store(), "");
  auto* n = f.list.pick_node_to_try();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->host, "9.9.9.1");
  EXPECT_EQ(n->attempts, 2u);
  EXPECT_EQ(n->last_attempt, kNow);
  EXPECT_TRUE(n->in_use);
  EXPECT_EQ(f.list.pick_node_to_try(), nullptr);  // the others were tried 2 s ago
  // The other two are now 3 seconds past their last attempt. The first node is still in use and
  // was tried a second ago, so it cannot come again.
  f.now += 1;
  auto* second = f.list.pick_node_to_try();
  ASSERT_TRUE(second);
  EXPECT_NE(second, n);
}

TEST(NodeImport, BlockedAddressEndsTheImport) {
  const std::string text =
      "1.1.1.1 1000 0 0 0 0 0 0\n"
      "100.64.0.1 1000 0 0 0 0 0 0\n"
      "10.0.0.1 1000 0 0 0 0 0 0\n"
      "2.2.2.2 0 0 0 0 0 0 0\n"
      "3.3.3.3 3000 0 0 0 0 0 0\n"
      "4.4.4.4 4000 0 0 0 0 0 0\n";
  const auto recs = import_nodes_text(text, 400);
  ASSERT_EQ(recs.size(), 2u);
  // A record is the four address bytes and then the port with its low byte first: 4000 is 0x0FA0,
  // stored as a0 0f.
  EXPECT_EQ(recs[0], ByteString("\x04\x04\x04\x04\xa0\x0f", 6));
  EXPECT_EQ(recs[1], ByteString("\x03\x03\x03\x03\xb8\x0b", 6));
  EXPECT_EQ(import_nodes_text(text, 1).size(), 1u);
}

TEST(NodeFailed, SavedSortedByAddress) {
  Fixture f;
  f.list.add_failed_router(ipv4_value("9.0.0.1"));
  f.list.add_failed_router(ipv4_value("1.0.0.2"));
  f.list.add_failed_router(ipv4_value("1.0.0.2"));  // already excluded
  f.list.add_failed_router(ipv4_value("10.0.0.1"));  // private: excluded already
  MemoryStore m;
  // Added in the opposite order, so the result shows the sorting. The first octet decides, and the
  // address added twice takes one row.
  f.list.save_failed_routers(m.store());
  ASSERT_EQ(m.failed.size(), 2u);
  EXPECT_EQ(m.failed[0], ipv4_value("1.0.0.2"));
  EXPECT_EQ(m.failed[1], ipv4_value("9.0.0.1"));
}

TEST(SeedLine, Parses) {
  EXPECT_TRUE(parse_seed_line("1.2.3.4 5 6 7 8 9 10 11"));
  // A carriage return left over from a CRLF file does not spoil the last field.
  EXPECT_TRUE(parse_seed_line("1.2.3.4 5 6 7 8 9 10 11\r"));
  EXPECT_FALSE(parse_seed_line("1.2.3.4 5 6 7 8 9 10"));
  // 70000 does not fit a 16-bit port, whose highest value is 65535.
  EXPECT_FALSE(parse_seed_line("1.2.3.4 70000 6 7 8 9 10 11"));
  EXPECT_FALSE(parse_seed_line("host 5 6 7 8 9 10 11"));
  EXPECT_FALSE(parse_seed_line("<1.2.3.4 5 6 7 8 9 10 11"));
}

}  // namespace
}  // namespace nelvo::overlay
