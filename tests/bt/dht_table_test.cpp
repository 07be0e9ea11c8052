// The mainline-DHT routing table on second stamps the test hands in: id
// arithmetic, the zone tree's splits and refusals, contact ageing, and the
// node file.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "bt/dht_table.h"
#include "overlay/nodes.h"
#include "support/sandbox.h"

namespace nelvo::bt {
namespace {

mdht_id id_of(std::uint32_t w0, std::uint32_t w1 = 0, std::uint32_t w2 = 0, std::uint32_t w3 = 0,
              std::uint32_t w4 = 0) {
  mdht_id r;
  r.w = {w0, w1, w2, w3, w4};
  return r;
}

std::uint32_t ip(const char* dotted) {
  in_addr a{};
  inet_aton(dotted, &a);
  return a.s_addr;
}

// An address no filter drops: 5.0.x.y.
std::uint32_t public_ip(int n) { return ip(("5.0." + std::to_string(n / 250) + "." + std::to_string(1 + n % 250)).c_str()); }

constexpr std::uint32_t T0 = 1'000'000;

TEST(MdhtIdTest, Arithmetic) {
  const mdht_id one = id_of(0, 0, 0, 0, 1);
  const mdht_id top = id_of(0x80000000u);
  struct Shift {
    mdht_id in;
    unsigned n;
    mdht_id out;
  } shifts[] = {
      {one, 0, one},
      {one, 159, top},
      {one, 160, mdht_id{}},
      {id_of(0, 0, 0, 0, 0x80000001u), 1, id_of(0, 0, 0, 1, 2)},
      {id_of(0x12345678u, 0x9ABCDEF0u, 0, 0, 0), 32, id_of(0x9ABCDEF0u)},
      {id_of(0, 0, 0, 0x000FFFFFu, 0xFFFF0000u), 16, id_of(0, 0, 0xFu, 0xFFFFFFFFu, 0)},
  };
  for (const auto& s : shifts) EXPECT_EQ(s.in.shl(s.n), s.out) << s.n;

  EXPECT_EQ(id_of(0, 0, 0, 0, 0xFFFFFFFFu).add(one), id_of(0, 0, 0, 1, 0));
  EXPECT_EQ(id_of(0, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu).add_small(1), id_of(1));
  EXPECT_EQ(id_of(~0u, ~0u, ~0u, ~0u, ~0u).add(one), mdht_id{});
  EXPECT_EQ(id_of(7, 8).add(mdht_id{}), id_of(7, 8));

  const mdht_id b = id_of(0x80000000u, 1, 0, 0, 1);
  EXPECT_EQ(b.bit(0), 1);
  EXPECT_EQ(b.bit(1), 0);
  EXPECT_EQ(b.bit(63), 1);
  EXPECT_EQ(b.bit(159), 1);
  EXPECT_EQ(b.bit(160), 0);
  mdht_id c;
  c.set_bit(32, true);
  EXPECT_EQ(c, id_of(0, 0x80000000u));
  c.set_bit(32, false);
  EXPECT_TRUE(c.is_zero());

  EXPECT_EQ(id_of(0, 0, 0, 0, 5).compare_small(6), -1);
  EXPECT_EQ(id_of(0, 0, 0, 0, 5).compare_small(5), 0);
  EXPECT_EQ(id_of(0, 0, 1, 0, 0).compare_small(6), 1);

  const std::string bytes = "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\xff";
  const mdht_id r = mdht_id::from_bytes(bytes);
  EXPECT_EQ(r.w[0], 0x01020304u);
  EXPECT_EQ(r.w[4], 0x111213ffu);
  EXPECT_EQ(r.to_bytes(), bytes);

  std::mt19937 random(7);
  const mdht_id src = id_of(0xA5A5A5A5u, 0xF0000000u);
  for (unsigned n : {0u, 1u, 13u, 36u, 160u}) {
    const mdht_id x = mdht_id::random_prefix(src, n, random);
    for (unsigned i = 0; i < n; ++i) ASSERT_EQ(x.bit(i), src.bit(i)) << n << " " << i;
  }
  // The free bits do change.
  EXPECT_NE(mdht_id::random_prefix(src, 8, random), mdht_id::random_prefix(src, 8, random));
}

TEST(MdhtIdTest, SortsByTheTopBitOfAWord) {
  const mdht_id target{};
  ContactList list;
  for (std::uint32_t w2 : {0x80000000u, 0x7FFFFFFFu, 0x80000001u, 0u}) {
    auto c = tmdhtbucket::Create(T0);
    c->set_contact(id_of(1, 2, w2), 1, 1, mdht_id{});
    list.push_back(c);
  }
  sort_by_distance(list, target);
  std::vector<std::uint32_t> got;
  for (auto& c : list) got.push_back(c->id.w[2]);
  EXPECT_EQ(got, (std::vector<std::uint32_t>{0u, 0x7FFFFFFFu, 0x80000000u, 0x80000001u}));
}

TEST(MdhtContactTest, AnswersAndPingsAge) {
  struct Case {
    std::uint32_t age;
    ContactType type;
    std::uint32_t expires_in;
  } cases[] = {{0, ContactType::fresh, 3600},     {3599, ContactType::fresh, 3600},
               {3600, ContactType::proven, 5400}, {7199, ContactType::proven, 5400},
               {7200, ContactType::veteran, 7200}, {90000, ContactType::veteran, 7200}};
  for (const auto& k : cases) {
    auto c = tmdhtbucket::Create(T0);
    EXPECT_EQ(c->type, ContactType::unproven);
    c->note_answer(T0 + k.age);
    EXPECT_EQ(c->type, k.type) << k.age;
    EXPECT_EQ(c->expires, T0 + k.age + k.expires_in) << k.age;
  }
  auto c = tmdhtbucket::Create(T0);
  c->note_answer(T0);
  c->note_ping(T0 + 9);  // too soon after the last change
  EXPECT_EQ(c->type, ContactType::fresh);
  c->note_ping(T0 + 10);
  EXPECT_EQ(c->type, ContactType::unproven);
  EXPECT_EQ(c->expires, T0 + 130);
  c->note_ping(T0 + 20);
  EXPECT_EQ(c->type, ContactType::dead);
  c->note_ping(T0 + 40);  // dead stays dead
  EXPECT_EQ(c->type, ContactType::dead);
}

class RoutingTableTest : public ::testing::Test {
 protected:
  // Own id 0, so a contact's distance is its id.
  TMDHTRoutingTable table{mdht_id{}, T0};
};

TEST_F(RoutingTableTest, RefusesOwnAndZeroIds) {
  TMDHTRoutingTable t(id_of(9, 9, 9, 9, 9), T0);
  EXPECT_FALSE(t.add(mdht_id{}, public_ip(1), 1, T0));
  EXPECT_FALSE(t.add(id_of(9, 9, 9, 9, 9), public_ip(1), 1, T0));
  EXPECT_EQ(t.count(), 0u);
  EXPECT_TRUE(t.add(id_of(9, 9, 9, 9, 8), public_ip(1), 1, T0));
  // The same id again replaces address and port.
  EXPECT_TRUE(t.add(id_of(9, 9, 9, 9, 8), public_ip(2), 2, T0));
  EXPECT_EQ(t.count(), 1u);
  EXPECT_EQ(t.find_by_id(id_of(9, 9, 9, 9, 8))->address, public_ip(2));
}

TEST_F(RoutingTableTest, EleventhContactSplitsOrIsRefusedDeepDown) {
  for (std::uint32_t i = 0; i < 10; ++i) ASSERT_TRUE(table.add(id_of(i << 27 | 1), public_ip(static_cast<int>(i)), 1, T0));
  EXPECT_TRUE(table.root().is_leaf());
  ASSERT_TRUE(table.add(id_of(0xF8000001u), public_ip(10), 1, T0));
  ASSERT_FALSE(table.root().is_leaf());
  EXPECT_EQ(table.count(), 11u);
  EXPECT_EQ(table.root().child[1]->zone_index, id_of(0, 0, 0, 0, 1));
  EXPECT_EQ(table.root().child[1]->level, 1u);
  // Every contact sits on the side of its first distance bit.
  for (int side = 0; side < 2; ++side)
    for (auto& c : table.root().child[side]->bin->contacts) EXPECT_EQ(c->distance.bit(0), side);

  // Far contacts (prefix 1111) push the tree down to zone 15 at level 4,
  // which may not split: the eleventh there is refused.
  TMDHTRoutingTable far(mdht_id{}, T0);
  for (std::uint32_t i = 0; i < 10; ++i) ASSERT_TRUE(far.add(id_of(0xF0000000u | i << 20 | 1), public_ip(static_cast<int>(i)), 1, T0));
  for (std::uint32_t i = 0; i < 4; ++i) EXPECT_TRUE(far.add(id_of(i << 30 | 5), public_ip(20 + static_cast<int>(i)), 1, T0));
  EXPECT_FALSE(far.add(id_of(0xF0000000u | 10 << 20 | 1), public_ip(10), 1, T0));
  EXPECT_EQ(far.count(), 14u);
  const TMDHTRoutingZone* z = &far.root();
  while (!z->is_leaf()) z = z->child[1].get();
  EXPECT_EQ(z->level, 4u);
  EXPECT_EQ(z->zone_index, id_of(0, 0, 0, 0, 15));
  EXPECT_EQ(z->bin->contacts.size(), 10u);
  // Every zone with timers is a live zone of the tree, listed once.
  std::vector<const TMDHTRoutingZone*> seen;
  for (auto* tz : far.timer_zones()) {
    EXPECT_EQ(std::count(seen.begin(), seen.end(), tz), 0);
    seen.push_back(tz);
    EXPECT_TRUE(tz->is_leaf());
  }
}

// Top nibbles 0-4 (near side of target 0) and 8-13 (far side).
const std::uint32_t kSpread[] = {0, 1, 2, 3, 4, 8, 9, 10, 11, 12, 13};

TEST_F(RoutingTableTest, ClosestToFillsFromTheFarSide) {
  for (std::uint32_t i = 0; i < 11; ++i) ASSERT_TRUE(table.add(id_of(kSpread[i] << 28 | 1), public_ip(static_cast<int>(i)), 1, T0));
  for (auto& leaf : {table.root().child[0].get(), table.root().child[1].get()})
    for (auto& c : leaf->bin->contacts) c->note_answer(T0);
  ContactList list;
  // The near side holds 5; the other 3 come from the far side.
  EXPECT_EQ(table.closest_to(ContactType::fresh, mdht_id{}, true, true, list, 8), 8u);
  ASSERT_EQ(list.size(), 8u);
  for (std::uint32_t i = 0; i < 8; ++i) EXPECT_EQ(list[i]->id, id_of(kSpread[i] << 28 | 1));
  for (auto& c : list) EXPECT_EQ(c->in_use, 1u);
  // Unproven contacts are left out below max_type unproven.
  EXPECT_TRUE(table.add(id_of(0x00000002u), public_ip(50), 1, T0));
  table.closest_to(ContactType::fresh, mdht_id{}, false, true, list, 3);
  EXPECT_EQ(list.front()->id, id_of(1));
  table.closest_to(ContactType::unproven, mdht_id{}, false, true, list, 3);
  EXPECT_EQ(list.front()->id, id_of(1));
  EXPECT_EQ(list[1]->id, id_of(2));
}

TEST_F(RoutingTableTest, SmallTimerDropsTheDeadUnlessASearchHoldsThem) {
  for (std::uint32_t i = 0; i < 9; ++i) ASSERT_TRUE(table.add(id_of(i << 27 | 1), public_ip(static_cast<int>(i)), 1, T0));
  auto& bin = *table.root().bin;
  auto held = bin.contacts[0], dropped = bin.contacts[1], unset = bin.contacts[2];
  for (auto& c : {held, dropped, unset}) c->type = ContactType::dead;
  held->expires = dropped->expires = T0 + 5;
  held->in_use = 1;
  std::vector<ContactPtr> pinged;
  table.ping = [&](const ContactPtr& c) { pinged.push_back(c); };
  table.on_small_timer(table.root(), T0 + 6);
  EXPECT_EQ(bin.contacts.size(), 8u);
  EXPECT_NE(bin.find_by_id(held->id), nullptr);
  EXPECT_EQ(bin.find_by_id(dropped->id), nullptr);
  EXPECT_EQ(unset->expires, T0 + 6);  // marked now, removed on a later pass
  // With at most 3 free places the oldest live contact is pinged when due.
  ASSERT_EQ(pinged.size(), 0u);  // the oldest (held) is dead: it moved to the tail
  EXPECT_EQ(bin.contacts.back(), held);
  const auto oldest = bin.contacts[1];  // the first, `unset`, goes on this pass
  table.on_small_timer(table.root(), T0 + 20);
  ASSERT_EQ(pinged.size(), 1u);
  EXPECT_EQ(pinged[0], oldest);
  EXPECT_EQ(oldest->type, ContactType::dead);  // it was 3, unproven
  EXPECT_EQ(bin.find_by_id(unset->id), nullptr);
}

TEST_F(RoutingTableTest, BigTimerRefreshesTowardTheZone) {
  TMDHTRoutingTable t(id_of(0x12345678u, 1, 2, 3, 4), T0);
  std::vector<mdht_id> targets;
  t.start_node_search = [&](const mdht_id& target) { targets.push_back(target); };
  for (std::uint32_t i = 0; i < 11; ++i)
    ASSERT_TRUE(t.add(id_of(kSpread[i] << 28 | 1) ^ t.own_id(), public_ip(static_cast<int>(i)), 1, T0));
  auto& far = *t.root().child[1];
  EXPECT_TRUE(t.on_big_timer(far, T0));
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ((targets[0] ^ t.own_id()).bit(0), 1);  // inside zone 1 of level 1
  EXPECT_FALSE(t.on_big_timer(t.root(), T0));      // an inner zone never refreshes
  // The timer pass refreshes at most one zone per 10 s.
  targets.clear();
  t.timer_pass(T0 + 200, true);
  EXPECT_EQ(targets.size(), 1u);
  t.timer_pass(T0 + 205, true);
  EXPECT_EQ(targets.size(), 1u);
  t.timer_pass(T0 + 211, true);
  EXPECT_EQ(targets.size(), 2u);
}

TEST_F(RoutingTableTest, AddressLookupsFollowMovesSharesAndDrops) {
  for (std::uint32_t i = 0; i < 11; ++i) ASSERT_TRUE(table.add(id_of(kSpread[i] << 28 | 1), public_ip(static_cast<int>(i)), 7, T0));
  ASSERT_FALSE(table.root().is_leaf());  // the split kept every address findable
  for (int i = 0; i < 11; ++i) EXPECT_EQ(table.find_by_address(public_ip(i))->id, id_of(kSpread[i] << 28 | 1)) << i;
  EXPECT_EQ(table.find_by_address(public_ip(99)), nullptr);
  EXPECT_FALSE(table.note_answer(public_ip(99), 7, T0));

  // A known id that comes back from a new address is found there only.
  ASSERT_TRUE(table.add(id_of(kSpread[3] << 28 | 1), public_ip(40), 8, T0));
  EXPECT_EQ(table.find_by_address(public_ip(3)), nullptr);
  EXPECT_EQ(table.find_by_address(public_ip(40))->id, id_of(kSpread[3] << 28 | 1));
  EXPECT_FALSE(table.note_answer(public_ip(40), 7, T0));  // the old port
  EXPECT_TRUE(table.note_answer(public_ip(40), 8, T0));
  EXPECT_EQ(table.find_by_address(public_ip(40))->type, ContactType::fresh);

  // Two contacts on one address: the first in tree order answers, and an
  // answer is credited to the one on the answering port.
  ASSERT_TRUE(table.add(id_of(kSpread[9] << 28 | 3), public_ip(0), 9, T0));
  EXPECT_EQ(table.find_by_address(public_ip(0))->id, id_of(kSpread[0] << 28 | 1));
  EXPECT_TRUE(table.note_answer(public_ip(0), 9, T0));
  EXPECT_EQ(table.find_by_id(id_of(kSpread[9] << 28 | 3))->type, ContactType::fresh);
  EXPECT_EQ(table.find_by_id(id_of(kSpread[0] << 28 | 1))->type, ContactType::unproven);

  // A dead contact the small timer drops is no longer found by address.
  auto& near = *table.root().child[0];
  const ContactPtr dead = table.find_by_address(public_ip(1));
  dead->type = ContactType::dead;
  dead->expires = T0 + 5;
  table.on_small_timer(near, T0 + 6);
  EXPECT_EQ(table.find_by_id(dead->id), nullptr);
  EXPECT_EQ(table.find_by_address(public_ip(1)), nullptr);
  EXPECT_FALSE(table.note_answer(public_ip(1), 7, T0 + 6));
}

TEST_F(RoutingTableTest, ATimerPassSkipsZonesItsOwnRefreshSplit) {
  // The refresh's search finds ten contacts in the refreshed zone at once,
  // which splits it in the middle of the pass: the split zone gets no small
  // timer, its new halves do on the next pass.
  table.start_timers(table.root(), T0);
  std::uint32_t found = 0;
  table.start_node_search = [&](const mdht_id&) {
    for (std::uint32_t i = 0; i < 11; ++i, ++found)
      table.add(id_of(kSpread[i] << 28 | 2), public_ip(static_cast<int>(100 + found)), 1, T0);
  };
  const std::uint32_t small_before = table.root().next_small_timer;
  table.timer_pass(T0 + 100, true);
  ASSERT_FALSE(table.root().is_leaf());
  EXPECT_EQ(table.root().next_small_timer, small_before);
  EXPECT_EQ(table.timer_zones().size(), 2u);
  table.timer_pass(T0 + 101, false);
  for (auto* z : table.timer_zones()) EXPECT_EQ(z->next_small_timer, T0 + 161);
}

class NodeFileTest : public ::testing::Test {
 protected:
  NodeFileTest() { overlay::set_loopback_peers(false); }
  testing::TempDir dir;
};

TEST_F(NodeFileTest, SavesAndLoads) {
  TMDHTRoutingTable a(id_of(0xAAAAAAAAu), T0);
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(a.add(id_of(static_cast<std::uint32_t>(i + 1) << 28, 3, 0, 0, 9), public_ip(i), static_cast<std::uint16_t>(6881 + i), T0));
  a.find_by_id(id_of(1u << 28, 3, 0, 0, 9))->note_answer(T0);
  const std::string path = dir.str() + "/MDHTnodes.dat";
  ASSERT_TRUE(save_dht_nodes(path, a));
  const ByteString bytes = save_dht_nodes_bytes(a);
  ASSERT_EQ(bytes.size(), 4u + 27u * 7u);
  EXPECT_EQ(bytes.substr(0, 4), std::string("\x07\0\0\0", 4));
  // Word 0 of the first record little-endian, then address and port in network order.
  const auto first = a.find_by_id(mdht_id::from_bytes(std::string(
      {bytes[7], bytes[6], bytes[5], bytes[4], bytes[11], bytes[10], bytes[9], bytes[8], bytes[15], bytes[14],
       bytes[13], bytes[12], bytes[19], bytes[18], bytes[17], bytes[16], bytes[23], bytes[22], bytes[21], bytes[20]})));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(bytes.substr(24, 4), std::string(reinterpret_cast<const char*>(&first->address), 4));
  EXPECT_EQ((static_cast<unsigned char>(bytes[28]) << 8) | static_cast<unsigned char>(bytes[29]), first->port);

  TMDHTRoutingTable b(id_of(0xAAAAAAAAu), T0);
  EXPECT_EQ(load_dht_nodes(path, b, T0), 7);
  EXPECT_EQ(b.count(), 7u);
  for (int i = 0; i < 7; ++i) {
    auto c = b.find_by_id(id_of(static_cast<std::uint32_t>(i + 1) << 28, 3, 0, 0, 9));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->address, public_ip(i));
    EXPECT_EQ(c->port, 6881 + i);
    EXPECT_EQ(c->type, ContactType::unproven);  // loaded contacts are unproven again
  }
  TMDHTRoutingTable none(id_of(1), T0);
  EXPECT_EQ(load_dht_nodes(dir.str() + "/missing.dat", none, T0), 0);
}

TEST_F(NodeFileTest, SkipsDeadBlockedAndPrivateRecordsAndStopsAtAShortOne) {
  auto record = [](std::uint32_t w0, std::uint32_t address, std::uint8_t type) {
    std::string r;
    for (std::uint32_t w : {w0, 1u, 2u, 3u, 4u})
      for (int k = 0; k < 4; ++k) r += static_cast<char>(w >> (8 * k));
    r.append(reinterpret_cast<const char*>(&address), 4);
    r += "\x1a\xe1";
    r += static_cast<char>(type);
    return r;
  };
  std::string file = std::string("\x06\0\0\0", 4);
  file += record(0x10000000u, public_ip(1), 0);
  file += record(0x20000000u, public_ip(2), 4);           // dead
  file += record(0x30000000u, ip("10.1.2.3"), 1);         // private
  file += record(0x40000000u, ip("127.0.0.5"), 1);        // loopback, private by default
  file += record(0x50000000u, public_ip(5), 3);
  file += record(0x60000000u, public_ip(6), 2).substr(0, 20);  // cut short
  TMDHTRoutingTable t(id_of(0xFFFFFFFFu), T0);
  EXPECT_EQ(load_dht_nodes_bytes(file, t, T0), 2);
  EXPECT_NE(t.find_by_id(id_of(0x10000000u, 1, 2, 3, 4)), nullptr);
  EXPECT_NE(t.find_by_id(id_of(0x50000000u, 1, 2, 3, 4)), nullptr);
  EXPECT_EQ(t.find_by_id(id_of(0x50000000u, 1, 2, 3, 4))->port, 6881);
  // A count larger than the records, or a file shorter than the count.
  EXPECT_EQ(load_dht_nodes_bytes(std::string("\xff\xff\xff\xff", 4), t, T0), 0);
  EXPECT_EQ(load_dht_nodes_bytes(std::string("\x01\0", 2), t, T0), 0);
}

// A save killed at any point leaves the old node file or the new one, whole.
TEST_F(NodeFileTest, KilledSavesLeaveAWholeFile) {
  TMDHTRoutingTable a(id_of(0xAAAAAAAAu), T0), b(id_of(0xAAAAAAAAu), T0);
  for (int i = 0; i < 9; ++i) a.add(id_of(static_cast<std::uint32_t>(i + 1) << 28, 1, 2, 3, 4), public_ip(i), 1000, T0);
  for (int i = 0; i < 4; ++i) b.add(id_of(static_cast<std::uint32_t>(i + 1) << 27, 9, 9, 9, 9), public_ip(50 + i), 2000, T0);
  const ByteString bytes_a = save_dht_nodes_bytes(a), bytes_b = save_dht_nodes_bytes(b);
  const std::string path = dir.str() + "/MDHTnodes.dat";
  ASSERT_TRUE(save_dht_nodes(path, a));
  for (int round = 0; round < 12; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      for (int k = 0;; ++k) {
        save_dht_nodes(path, k % 2 ? a : b);
        if (::write(ready[1], "s", 1) != 1) ::_exit(1);
      }
    }
    ::close(ready[1]);
    char c;
    for (int k = 0; k <= round; ++k) ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    std::ifstream in(path, std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(got == bytes_a || got == bytes_b) << "round " << round << ", " << got.size() << " bytes";
  }
}

}  // namespace
}  // namespace nelvo::bt
