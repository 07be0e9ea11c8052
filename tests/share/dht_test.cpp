// The overlay DHT's parts one by one on a driven clock: the datagram gate,
// the routing table, the lookups, the store and search answering.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "core/failure.h"

#include "core/bytes.h"
#include "share/dht_fixture.h"

namespace nelvo::share {
namespace {

using namespace testing;

// An id whose distance from `own` has every word far above 10000.
dht_id far_id(const dht_id& own, std::uint32_t salt) {
  // The salt fixes the id: the same `own` and salt give the same id again, so a test can name a
  // contact twice without keeping it.
  dht_id d = dht_id::from_bytes(core::tutil::sha1_bytes("far" + std::to_string(salt)));
  // 0x00010000 is 65536, so whatever the hash gives, no word of the distance falls below that. XOR
  // with `own` then makes an id at exactly this distance, since applying `own` twice cancels out.
  for (auto& w : d.w) w |= 0x00010000u;
  return own.xor_with(d);
}

// Builds target, count byte, then n records of 25 bytes behind a two byte header, so the natural
// size is 19 + 25n: 819 for 32 records, 794 for 31. Ids take salts from 100 up, clear of the small
// salts used for targets, and addresses step by 65536 so that no two records share one.
ByteString node_res(const dht_id& target, int n, std::size_t pad_to, std::uint32_t first_ip, const dht_id& own) {
  ByteString p = target.to_bytes();
  p.push_back(static_cast<char>(n));
  for (int i = 0; i < n; ++i) p += contact_bytes(far_id(own, 100 + i), first_ip + (static_cast<std::uint32_t>(i) << 16));
  ByteString d = plain(dht_node_res, p);
  // Padding only grows the datagram with zero bytes; a `pad_to` of 0, or one below the natural
  // size, leaves it as built. The count byte stays n either way, which lets a test set count and
  // length against each other.
  if (d.size() < pad_to) d.resize(pad_to, '\0');
  return d;
}

TEST(DhtDatagrams, TheGateOfEveryOpcode) {
  SimNet net;
  SimNode& a = net.add(2);
  const dht_id own = a.node->own_id();
  // 40 answered contacts so that node requests have something to give.
  for (int i = 0; i < 40; ++i) {
    // Contacts are looked up by address, so each gets its own: steps of 256 keep the 40 apart.
    const std::uint32_t ip = loop_ip(50) + (static_cast<std::uint32_t>(i) << 8);
    ASSERT_TRUE(a.node->table().add(far_id(own, static_cast<std::uint32_t>(i)), ip, ContactType::veteran, kSimPort, kSimPort));
    a.node->table().set_alive(ip, kSimPort, false);
  }
  const dht_id target = far_id(own, 999);
  auto replies = [&](const ByteString& d, std::uint32_t from = loop_ip(3)) {
    // The log grows through the whole table of cases, so each case is judged by what was appended
    // during its own injection. This relies on `inject` having the datagram answered before it
    // returns.
    const std::size_t before = net.log.size();
    net.inject(a, from, d);
    return std::vector<Sent>(net.log.begin() + static_cast<std::ptrdiff_t>(before), net.log.end());
  };
  struct Case {
    const char* name;
    ByteString datagram;
    int answer_records;  // -1: no answer at all
  };
  // The low five bits of the count byte are 0 in 0x20 and 31 in 0x3F, and the expected answers
  // follow them: none at all, and 31 records. With 40 contacts in the table, neither 11 nor 31 is
  // a limit set by the table.
  ByteString typed_20 = plain(dht_node_req_typed, ByteString(1, '\x20') + target.to_bytes() + own.to_bytes());
  ByteString typed_3f = plain(dht_node_req_typed, ByteString(1, '\x3F') + target.to_bytes() + own.to_bytes());
  const Case cases[] = {
      {"0x60 of 34 bytes", plain(dht_node_req, target.to_bytes() + own.to_bytes()), 11},
      {"0x60 of 35 bytes", plain(dht_node_req, target.to_bytes() + own.to_bytes() + "x"), -1},
      {"0x62 of 34 bytes", plain(dht_node_req_typed, target.to_bytes() + own.to_bytes()), -1},
      {"another receiver id", plain(dht_node_req, target.to_bytes() + far_id(own, 5).to_bytes()), -1},
      {"count byte 0x20", typed_20, -1},
      {"count byte 0x3F", typed_3f, 31},
      {"unknown opcode", plain(0x77, ByteString(40, 'x')), -1},
      {"another protocol", ByteString("d1:ad2:id20:") + ByteString(20, 'x'), -1},
  };
  for (const auto& c : cases) {
    auto out = replies(c.datagram);
    if (c.answer_records < 0) {
      EXPECT_TRUE(out.empty()) << c.name;
      // With nothing sent there is no `out[0]` to read, so the cases without an answer have to end
      // here.
      continue;
    }
    ASSERT_EQ(out.size(), 1u) << c.name;
    const ByteString r = out[0].plain();
    ASSERT_EQ(out[0].opcode(), dht_node_res) << c.name;
    // Offset 18 is the count byte, after two header bytes and the 16 bytes of the target. The size
    // check below ties it to the length: 11 records make 294 bytes and 31 make 794.
    EXPECT_EQ(static_cast<int>(static_cast<std::uint8_t>(r[18])), c.answer_records) << c.name;
    EXPECT_EQ(r.size(), 19u + 25u * static_cast<std::size_t>(c.answer_records)) << c.name;
  }
}

TEST(DhtDatagrams, NodeResponsesBootstrapAnswersAndTheHelloRule) {
  SimNet net;
  SimNode& a = net.add(2);
  const dht_id own = a.node->own_id();
  // A 0x61 with n = 32 reads the same 32 records at 819 and at 844 bytes.
  for (std::size_t size : {819u, 844u}) {
    // Each size gets a net of its own; in a shared one the second datagram would name the same 32
    // contacts, and the count would be 32 even if it had been ignored.
    SimNet fresh;
    SimNode& b = fresh.add(2);
    fresh.inject(b, loop_ip(3), node_res(far_id(b.node->own_id(), 1), 32, size, loop_ip(60), b.node->own_id()));
    EXPECT_EQ(b.node->table().contact_count(), 32u) << size;
  }
  EXPECT_EQ(node_res(own, 32, 0, loop_ip(60), own).size(), 819u);
  {
    SimNet fresh;
    SimNode& b = fresh.add(2);
    // 31 records take 794 bytes and are padded to 844 here, a length that is accepted with a count
    // of 32. No record may be taken, so the count and the length are judged together.
    fresh.inject(b, loop_ip(3), node_res(far_id(b.node->own_id(), 1), 31, 844, loop_ip(60), b.node->own_id()));
    EXPECT_EQ(b.node->table().contact_count(), 0u) << "n = 31 must be exactly 794 bytes";
  }

  // A 0x51 whose count does not match its length is ignored whole.
  const std::uint32_t sender = loop_ip(3);
  // The sender has to be in the table before its datagrams arrive, since its type is what shows
  // whether a response was accepted. Though added with `veteran`, it reads back as `unproven`
  // until it has answered.
  ASSERT_TRUE(a.node->table().add(far_id(own, 77), sender, ContactType::veteran, kSimPort, kSimPort));
  ByteString records = contact_bytes(far_id(own, 1), loop_ip(70)) + contact_bytes(far_id(own, 2), loop_ip(71));
  // The count is two bytes, little-endian: 3 here, with only two records behind it. Neither record
  // may be added, and the sender must not gain a better type from such a datagram.
  ByteString bad = plain(dht_bootstrap_res, ByteString("\x03\x00", 2) + records);
  net.inject(a, sender, bad);
  EXPECT_EQ(a.node->table().contact_count(), 1u);
  EXPECT_EQ(a.node->table().find_by_ip(sender)->type, ContactType::unproven) << "the sender was marked alive";
  // Same records with the right count of 2. The table grows from one contact to two, not three:
  // loop_ip(70) is added, while the last record stands for the sender, which is already known.
  ByteString good = plain(dht_bootstrap_res, ByteString("\x02\x00", 2) + records);
  net.inject(a, sender, good);
  EXPECT_EQ(a.node->table().contact_count(), 2u) << "the last record is the sender's own";
  EXPECT_NE(a.node->table().find_by_ip(loop_ip(70)), nullptr);
  EXPECT_EQ(a.node->table().find_by_ip(sender)->type, ContactType::fresh);

  // A hello from an id too close to the own one (or the own id) is not added,
  // though it is answered.
  dht_id close = own;
  // The distance becomes 9999 in one word and 0 in the others, just below the 10000 that `far_id`
  // stays clear of.
  close.w[2] ^= 9999;
  for (const dht_id& id : {close, own}) {
    // Both ids come from the same address. That is sound only because neither is added: a contact
    // left by the first round would make the second round's check fail.
    const std::size_t before = net.log.size();
    net.inject(a, loop_ip(80), plain(dht_hello_req, contact_bytes(id, 0)));
    EXPECT_EQ(a.node->table().find_by_ip(loop_ip(80)), nullptr);
    ASSERT_EQ(net.log.size(), before + 1);
    EXPECT_EQ(net.log.back().opcode(), dht_hello_res);
  }
  // A private source is ignored, hellos included.
  net.private_ips.insert(loop_ip(81));
  const std::size_t before = net.log.size();
  net.inject(a, loop_ip(81), plain(dht_hello_req, contact_bytes(far_id(own, 3), 0)));
  EXPECT_EQ(net.log.size(), before);
  EXPECT_EQ(a.node->table().find_by_ip(loop_ip(81)), nullptr);
}

// A datagram whose handling fails is dropped, traced and counted, and the
// node answers the next one; out of memory is passed on to the thread's loop.
TEST(DhtDatagrams, AFailingDatagramIsTracedAndTheNodeGoesOn) {
  SimNet net;
  SimNode& a = net.add(2);
  const dht_id own = a.node->own_id();
  // The contact inside the hello carries address 0. A node files the sender under the datagram's
  // source address, so one hello can be reused from several addresses and each sender looked up by
  // its own.
  const ByteString hello = plain(dht_hello_req, contact_bytes(far_id(own, 3), 0));
  // Failure counts are kept by name outside the net, so other tests may have raised them already;
  // only the difference counts.
  const std::uint64_t before = core::failure_count("share dht: datagram");
  ::testing::internal::CaptureStderr();
  // The hook makes the send of the answer throw, so the failure strikes in the middle of handling
  // a well-formed hello, not while it is being parsed.
  net.send_failure = [] { throw std::runtime_error("socket gone"); };
  EXPECT_NO_THROW(net.inject(a, loop_ip(80), hello));
  net.send_failure = [] { throw std::bad_alloc(); };
  EXPECT_THROW(net.inject(a, loop_ip(81), hello), std::bad_alloc);
  // Reading the captured text also ends the capture, so this must come after both failures. The
  // two lines differ in their ending: the first error is swallowed, the second is reported and
  // then thrown on.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "nelvo: share dht: datagram: socket gone; dropped, going on\n"
            "nelvo: share dht: datagram: out of memory; the thread's work ends\n");
  EXPECT_EQ(core::failure_count("share dht: datagram"), before + 2);
  // The hook stays in place until it is cleared; left alone, the next hello would run out of
  // memory again instead of showing that the node goes on.
  net.send_failure = nullptr;
  const std::size_t sent = net.log.size();
  net.inject(a, loop_ip(82), hello);
  ASSERT_EQ(net.log.size(), sent + 1);
  EXPECT_EQ(net.log.back().opcode(), dht_hello_res);
}

// A contact that fails to be added is left out and traced, and the hello is
// still answered; out of memory it is passed on, through the datagram, to the
// thread's loop. The next hello adds its sender as ever.
TEST(DhtDatagrams, AFailingNewContactIsTracedAndLeftOut) {
  SimNet net;
  SimNode& a = net.add(2);
  const dht_id own = a.node->own_id();
  const ByteString hello = plain(dht_hello_req, contact_bytes(far_id(own, 3), 0));
  const std::uint64_t adds = core::failure_count("share dht: adding a contact");
  const std::uint64_t datagrams = core::failure_count("share dht: datagram");
  ::testing::internal::CaptureStderr();
  // The fault is armed by the name of the guarded step, which has to match the name used for the
  // counts and in the trace.
  core::arm_failure("share dht: adding a contact", core::Fault::Error);
  const std::size_t sent = net.log.size();
  EXPECT_NO_THROW(net.inject(a, loop_ip(80), hello));
  EXPECT_EQ(a.node->table().find_by_ip(loop_ip(80)), nullptr);
  ASSERT_EQ(net.log.size(), sent + 1);
  EXPECT_EQ(net.log.back().opcode(), dht_hello_res);
  core::arm_failure("share dht: adding a contact", core::Fault::OutOfMemory);
  EXPECT_THROW(net.inject(a, loop_ip(81), hello), std::bad_alloc);
  // An armed fault is used up when it strikes. Were it still armed here, it would hit the last
  // hello of this test or a later test.
  EXPECT_FALSE(core::failure_armed());
  // The first fault leaves one line, as it stops at the step that adds the contact. Out of memory
  // leaves two, one from that step and one from the datagram around it, innermost first. Hence
  // adding counts two failures and the datagram only one.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "nelvo: share dht: adding a contact: armed fault; dropped, going on\n"
            "nelvo: share dht: adding a contact: out of memory; the thread's work ends\n"
            "nelvo: share dht: datagram: out of memory; the thread's work ends\n");
  EXPECT_EQ(core::failure_count("share dht: adding a contact"), adds + 2);
  EXPECT_EQ(core::failure_count("share dht: datagram"), datagrams + 1);
  net.inject(a, loop_ip(82), hello);
  EXPECT_NE(a.node->table().find_by_ip(loop_ip(82)), nullptr);
}

TEST(DhtDatagrams, DeflatedPayloadsAreCappedAt9998Bytes) {
  SimNet net;
  SimNode& a = net.add(2);
  for (std::size_t n : {9998u, 9999u}) {
    // A run of one letter deflates to under 200 bytes, so both datagrams are tiny on the wire and
    // only the inflated size can tell them apart. The payload is counted without its two header
    // bytes: 9998 is answered, 9999 is dropped.
    const ByteString d = seal_datagram(plain(dht_address_req, ByteString(n, 'z')), true);
    ASSERT_LT(d.size(), 200u);
    const std::size_t before = net.log.size();
    net.inject(a, loop_ip(3), d);
    EXPECT_EQ(net.log.size() - before, n == 9998 ? 1u : 0u) << n;
  }
  // Not one whole zlib stream: dropped.
  ByteString cut = seal_datagram(plain(dht_address_req, ByteString(500, 'q')), true);
  // A zlib stream ends in a four byte checksum, so cutting three bytes damages only that. The data
  // itself could still be inflated in full, yet the datagram has to be dropped.
  cut.resize(cut.size() - 3);
  const std::size_t before = net.log.size();
  net.inject(a, loop_ip(3), cut);
  EXPECT_EQ(net.log.size(), before);
}

TEST(DhtIds, ArithmeticAndWireForm) {
  dht_id a;
  a.w = {0x01020304, 0, 0, 0x80000001};
  EXPECT_EQ(dht_id::from_bytes(a.to_bytes()), a);
  EXPECT_EQ(static_cast<std::uint8_t>(a.to_bytes()[0]), 0x04) << "words travel little-endian";
  // `w[0]` is the most significant word and `w[3]` the least. Shifting 0x80000001 left by one
  // leaves 2 in `w[3]` and carries its top bit into `w[2]`, which becomes 1.
  EXPECT_EQ(a.shift_left(1).w[3], 2u);
  EXPECT_EQ(a.shift_left(1).w[2], 1u);
  // Shifting a 32-bit word by 32 is undefined in C++, so counts of 0 and of whole words are the
  // ones where a word by word shift with carry easily goes wrong.
  EXPECT_TRUE(a.shift_left(128).is_zero());
  EXPECT_EQ(a.shift_left(0), a);
  dht_id m;
  m.w = {0, 0, 0, 0xFFFFFFFF};
  // 0xFFFFFFFF + 1 wraps to 0 in the lowest word, and the carry has to reach the word above it.
  EXPECT_EQ(m.add_small(1).w[2], 1u);
  EXPECT_EQ(m.add_small(1).w[3], 0u);
  // Bits are numbered from the most significant end. The top byte of 0x01020304 is 0x01, so its
  // only set bit is number 7; bit 127 is the lowest bit of `w[3]`, and an index past the end reads
  // as 0.
  EXPECT_EQ(a.bit(7), 1);
  EXPECT_EQ(a.bit(127), 1);
  EXPECT_EQ(a.bit(128), 0);
  EXPECT_EQ(dht_id::small(5).compare_small(5), 0);
  EXPECT_EQ(a.compare_small(5), 1);
  std::mt19937 rng(3);
  // Forty bits are all of `w[0]` and the top 8 bits of `w[1]`, so the kept prefix ends inside a
  // word. Only the prefix can be checked; the rest is random.
  const dht_id k = a.keep_prefix_random(40, rng);
  for (unsigned i = 0; i < 40; ++i) EXPECT_EQ(k.bit(i), a.bit(i));
}

// --- routing table ---

struct Table {
  // The zone works on this very context, as tests move its clock simply by changing `ctx.now`. It
  // is declared before `root` so that it is destroyed after it.
  RoutingContext ctx;
  std::unique_ptr<TRoutingZone> root;
  std::vector<std::pair<std::uint32_t, std::uint16_t>> hellos;
  std::vector<dht_id> lookups;
  Table() {
    ctx.own_id.w = {0x12345678, 0x9abcdef0, 0x0fedcba9, 0x87654321};
    ctx.now = 1000;
    // The callbacks only record what the zone asks for, so no network is needed. They capture
    // `this`, so a Table must stay where it was built; moving it would leave them writing to the
    // old object.
    ctx.send_hello_req = [this](std::uint32_t ip, std::uint16_t port) { hellos.emplace_back(ip, port); };
    ctx.start_node_lookup = [this](const dht_id& t) { lookups.push_back(t); };
    root = std::make_unique<TRoutingZone>(ctx, nullptr, 0, false, dht_id{});
  }
  // An id at the given distance from the own id.
  dht_id at(const dht_id& distance) const { return ctx.own_id.xor_with(distance); }
  // The last two arguments are ports, the second of them the UDP port.
  bool add(const dht_id& distance, std::uint32_t ip) { return root->add(at(distance), ip, ContactType::veteran, 1, 2); }
};

// `w0` picks the branch of the tree. The low word defaults to 1, so that even top(0) is a distance
// of 1 and not the own id, which the table refuses.
dht_id top(std::uint32_t w0, std::uint32_t low = 1) {
  dht_id d;
  d.w = {w0, 0, 0, low};
  return d;
}

TEST(DhtRoutingTable, SplitsNearTheOwnIdAndRefusesFarAway) {
  Table t;
  EXPECT_FALSE(t.root->add(t.ctx.own_id, 1, ContactType::veteran, 1, 2));
  EXPECT_FALSE(t.root->add(dht_id{}, 1, ContactType::veteran, 1, 2));
  // Ten contacts far away (top bit 1), then an 11th: the root (index 0) splits.
  for (std::uint32_t i = 0; i < 10; ++i) ASSERT_TRUE(t.add(top(0x80000000u + i * 0x08000000u), 100 + i));
  EXPECT_TRUE(t.root->is_leaf());
  // All eleven distances have the top bit set, so splitting the root alone leaves eleven in one
  // child, and that has to split again. The second bit then parts them: 0x80000000 to 0xB8000000
  // are eight, 0xC0000000 to 0xD0000000 are three.
  ASSERT_TRUE(t.add(top(0x80000000u + 10 * 0x08000000u), 111));
  EXPECT_FALSE(t.root->is_leaf());
  EXPECT_EQ(t.root->contact_count(), 11u);
  // The far half keeps splitting only while its level is at most 3: fill
  // distances 0b1111... (index 15 at level 4) and see it stop at 10.
  Table u;
  for (std::uint32_t i = 0; i < 10; ++i) ASSERT_TRUE(u.add(top(0xF0000000u + i), 200 + i));
  EXPECT_FALSE(u.add(top(0xF0000000u + 10), 210)) << "split down to index 15 at level 4, then refused";
  // Following the 1 branch leads to where the contacts went, as the distances start with the bits
  // 1111. The splits made while trying to place the refused contact stay, so the leaf is now at
  // level 4 and still holds all ten.
  TRoutingZone* z = u.root.get();
  while (!z->is_leaf()) z = z->child(1);
  EXPECT_EQ(z->level(), 4u);
  EXPECT_EQ(z->bin()->size(), 10u);
  EXPECT_EQ(u.root->contact_count(), 10u);
  // A known id refreshes its address and adds nothing.
  const std::size_t count = u.root->contact_count();
  // The id is one already in the table, with a new address and new ports. It is accepted even
  // though its bin is full, and the contact is then found under the new address.
  ASSERT_TRUE(u.root->add(u.at(top(0xF0000000u + 1)), 999, ContactType::veteran, 7, 8));
  EXPECT_EQ(u.root->contact_count(), count);
  EXPECT_EQ(u.root->find_by_ip(999)->udp_port, 8);
}

TEST(DhtRoutingTable, Level127NeverSplits) {
  Table t;
  // A zone built directly at its level saves filling 126 levels above it to reach the limit.
  TRoutingZone deep(t.ctx, nullptr, 127, false, dht_id{});
  for (std::uint32_t i = 1; i <= 10; ++i) ASSERT_TRUE(deep.add(t.at(dht_id::small(i)), i, ContactType::veteran, 1, 2));
  EXPECT_FALSE(deep.can_split());
  EXPECT_FALSE(deep.add(t.at(dht_id::small(11)), 11, ContactType::veteran, 1, 2));
  TRoutingZone at126(t.ctx, nullptr, 126, false, dht_id{});
  for (std::uint32_t i = 1; i <= 10; ++i) ASSERT_TRUE(at126.add(t.at(dht_id::small(i * 4)), i, ContactType::veteran, 1, 2));
  // This bin is as full as the one above, yet one level higher a split is still allowed.
  EXPECT_TRUE(at126.can_split());
}

TEST(DhtRoutingTable, ClosestTakesTheNearSideThenFillsFromTheFarSide) {
  Table t;
  // 8 contacts with top bit 0 and 10 with top bit 1, after one split.
  for (std::uint32_t i = 0; i < 10; ++i) ASSERT_TRUE(t.add(top(0x80000000u + i), 100 + i));
  // The first of these is the eleventh contact and splits the root. Addresses from 200 up mark the
  // near side, those from 100 the far side, which is how the loop below tells them apart.
  for (std::uint32_t i = 0; i < 8; ++i) ASSERT_TRUE(t.add(top(0x10000000u + i), 200 + i));
  ASSERT_FALSE(t.root->is_leaf());
  std::vector<TContact*> list;
  const dht_id target = t.at(top(0));
  // New contacts are type 3.
  EXPECT_EQ(t.root->get_closest(ContactType::unproven, target, true, true, list, 11, t.ctx.own_id.xor_with(target)), 11u);
  int near = 0;
  for (auto* c : list) near += c->ipv4 >= 200 ? 1 : 0;
  EXPECT_EQ(near, 8);
  // Each contact handed out is held through its `in_use` count. The near side gives 8 and the far
  // side fills the other 3 places out of 10 candidates, so the sum over the whole table must be
  // 11. The sample limit of 100 is above the 18 contacts, so none is missed.
  std::size_t in_use = 0;
  std::vector<TContact*> all;
  t.root->random_sample(all, 100);
  for (auto* c : all) in_use += c->in_use;
  EXPECT_EQ(in_use, 11u) << "the far side's trimmed contacts were released";
  // None of the 18 has ever answered, so all are still `unproven` and a limit of `fresh` shuts
  // every one of them out.
  EXPECT_EQ(t.root->get_closest(ContactType::fresh, target, false, true, list, 11, t.ctx.own_id.xor_with(target)), 0u);
}

TEST(DhtRoutingTable, SmallTimerExpiresCheckedContactsAndProbesTheOldest) {
  Table t;
  for (std::uint32_t i = 0; i < 6; ++i) ASSERT_TRUE(t.add(top(0x80000000u + i), 100 + i));
  t.root->on_small_timer();  // expiry 0 -> now
  t.ctx.now += 60;
  t.root->on_small_timer();
  EXPECT_TRUE(t.hellos.empty()) << "a bin of 6 sends no hello";
  // The seventh contact is what makes the bin large enough for a probe. The pass then asks only
  // one contact, the one added first, and the check takes it from `unproven` to `dead`.
  ASSERT_TRUE(t.add(top(0x80000000u + 6), 106));
  t.ctx.now += 60;
  t.root->on_small_timer();
  ASSERT_EQ(t.hellos.size(), 1u);
  TContact* probed = t.root->find_by_ip(100);
  EXPECT_EQ(probed->type, ContactType::dead);
  // A checked contact held by a lookup survives its expiry, and goes at the
  // first pass after it is released.
  ++probed->in_use;
  t.ctx.now += 121;
  t.root->on_small_timer();
  EXPECT_NE(t.root->find_by_ip(100), nullptr);
  // The count goes down before the pass, because `probed` must not be used after it.
  --probed->in_use;
  t.root->on_small_timer();
  EXPECT_EQ(t.root->find_by_ip(100), nullptr);

  // mark_checked twice within 10 seconds raises the type once.
  TContact c;
  c.assign(t.at(top(1)), 1, t.ctx.own_id, 1, 2, 500);
  c.type = ContactType::proven;
  c.mark_checked(600);
  c.mark_checked(605);
  EXPECT_EQ(c.type, ContactType::fresh);
  // 611 is 11 seconds after the check that counted at 600, but only 6 after the ignored one at
  // 605. The type still moves on, so an ignored check does not start the ten seconds again.
  c.mark_checked(611);
  EXPECT_EQ(c.type, ContactType::unproven);
  c.mark_alive(611 + 7200);
  EXPECT_EQ(c.type, ContactType::veteran);
}

// --- lookups ---

TEST(DhtLookups, NodeLookupLifetimes) {
  SimNet net;
  SimNode& a = net.add(2);
  const dht_id own = a.node->own_id();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(a.node->table().add(far_id(own, i), loop_ip(40 + i), ContactType::veteran, kSimPort, kSimPort));
  const dht_id target = far_id(own, 50);
  a.node->start_node_lookup(target);
  EXPECT_EQ(net.sent_to(0, dht_node_req).size() + 0, 0u);
  std::size_t requests = 0;
  for (const auto& s : net.log) requests += s.opcode() == dht_node_req ? 1 : 0;
  EXPECT_EQ(requests, 1u) << "a type-1 lookup asks one contact first";
  const std::uint32_t asked = net.log.back().to;
  // Its answer empties the lookup; it is gone about 15 s later.
  net.inject(a, asked, node_res(target, 0, 0, 0, own));
  net.run(15000);
  EXPECT_NE(a.node->find_lookup(target), nullptr);
  net.run(2000);
  EXPECT_EQ(a.node->find_lookup(target), nullptr);
  // Nobody answers: deleted after 45 s.
  for (int i = 0; i < 5; ++i) a.node->table().set_alive(loop_ip(40 + i), kSimPort, false);
  // A new target keeps this lookup apart from the first one, whose request is still in the log;
  // the loop below therefore compares the 16 target bytes behind the header as well as the opcode.
  const dht_id silent = far_id(own, 51);
  a.node->start_node_lookup(silent);
  net.run(10000);
  std::size_t asked_silent = 0;
  for (const auto& s : net.log)
    asked_silent += s.opcode() == dht_node_req && s.plain().substr(2, 16) == silent.to_bytes() ? 1 : 0;
  EXPECT_EQ(asked_silent, 5u) << "one more candidate asked each second";
  EXPECT_NE(a.node->find_lookup(silent), nullptr);
  net.run(35000);
  EXPECT_EQ(a.node->find_lookup(silent), nullptr);
}

TEST(DhtLookups, PublicationsStopAfterTenAcknowledgementsAndKeepToTolerance) {
  SimNet net;
  SimNode& a = net.add(2);
  // An empty table: a source publication sends nothing, stops after 20 s
  // and is deleted 15 s later.
  auto file = make_file("lonely song");
  a.queues.add_hash(file->hash);
  a.node->publish_next_hash();
  tenquiry* lonely = a.node->find_lookup(hash_id(file->hash));
  ASSERT_NE(lonely, nullptr);
  net.run(20000);
  // `lonely` points into the node's own lookup. It may be read only until the 16 second run below,
  // after which the lookup is deleted.
  EXPECT_FALSE(lonely->stopping);
  net.run(2000);
  EXPECT_TRUE(lonely->stopping);
  net.run(16000);
  EXPECT_EQ(a.node->find_lookup(hash_id(file->hash)), nullptr);
  EXPECT_TRUE(net.log.empty());

  // A contact within tolerance of the target gets the payload; one outside
  // only node requests. The table holds a far contact y, whose answer names x.
  const dht_id target = keyword_id("tolerance");
  dht_id near_id = target;
  // The first word of the distance is 0x00FFFFFF here, the largest below 2^24, and 0x01000001 for
  // `far`, just above it. The other words equal the target's, so the tolerance alone decides.
  near_id.w[0] ^= 0x00FFFFFF;
  dht_id far = target;
  far.w[0] ^= 0x01000001;
  for (const auto& x : {near_id, far}) {
    SimNet n2;
    SimNode& b = n2.add(2);
    const std::uint32_t ip = loop_ip(30), y = loop_ip(31);
    ASSERT_TRUE(b.node->table().add(far_id(b.node->own_id(), 4), y, ContactType::veteran, kSimPort, kSimPort));
    auto shared = make_file("tolerance");
    std::vector<overlay::record_keyword> one{{"tolerance", core::tutil::keyword_hash_exact("tolerance"), {shared->hash}}};
    // `std::move` is only a cast, so `shared->hash` can still be read for the key; the pointer is
    // emptied by the assignment itself. `one` has taken its hash before this.
    b.shared[shared->hash] = std::move(shared);
    b.queues.add_keywords(one);
    b.node->publish_next_keyword();
    ASSERT_NE(b.node->find_lookup(target), nullptr);
    ByteString answer = target.to_bytes() + ByteString(1, '\x01') + contact_bytes(x, ip);
    n2.inject(b, y, plain(dht_node_res, answer));
    // Both ids are asked for nodes, so being out of tolerance does not keep a contact from taking
    // part in the search. The payload waits until the contact has answered, here with an empty
    // list.
    ASSERT_EQ(n2.sent_to(ip, dht_node_req).size(), 1u);
    n2.inject(b, ip, plain(dht_node_res, target.to_bytes() + ByteString(1, '\0')));
    n2.run(5000);
    const auto payloads = n2.sent_to(ip, dht_publish_keyword_req);
    EXPECT_EQ(payloads.size(), x == near_id ? 1u : 0u);
    // The far contact got no payload, so there is nothing for it to acknowledge.
    if (!(x == near_id)) continue;
    // Ten acknowledgements: stopping at the next upkeep, deleted 15 s later.
    for (int i = 0; i < 10; ++i) n2.inject(b, ip, plain(dht_publish_keyword_res, target.to_bytes()));
    n2.run(1000);
    ASSERT_NE(b.node->find_lookup(target), nullptr);
    EXPECT_TRUE(b.node->find_lookup(target)->stopping);
    // Stopping was set within the second before, so after 14 more seconds the 15 are not yet over;
    // two seconds later they are.
    n2.run(14000);
    EXPECT_NE(b.node->find_lookup(target), nullptr);
    n2.run(2000);
    EXPECT_EQ(b.node->find_lookup(target), nullptr);
  }
}

TEST(DhtLookups, TwentyThousandBytesOfEntriesGoAsThreeDatagrams) {
  SimNet net;
  SimNode& a = net.add(2);
  const dht_id target = keyword_id("bulk");
  dht_id id = target;
  // Both changes stay far inside the tolerance: the first word of the distance is just 0x10.
  id.w[3] ^= 0x5555;
  id.w[0] ^= 0x10;
  ASSERT_TRUE(a.node->table().add(id, loop_ip(30), ContactType::veteran, kSimPort, kSimPort));
  auto q = std::make_unique<tenquiry>();
  q->type = tenquiry::keyword_publication;
  q->target = target;
  std::mt19937 rng(5);
  for (int i = 0; i < 20; ++i) {
    ByteString e(998, '\0');
    // Random bytes keep deflating from shrinking the entries. With its two length bytes each takes
    // 1000, so the twenty make 20000 bytes that have to be divided.
    for (auto& ch : e) ch = static_cast<char>(rng());  // incompressible
    q->entries.push_back(e);
  }
  q->created = net.now();
  // The raw pointer is taken before ownership passes to the node's list, since `q` is empty
  // afterwards.
  tenquiry* raw = q.get();
  a.node->lookups().push_back(std::move(q));
  a.node->start_node_lookup(target);  // already running: nothing new
  EXPECT_EQ(a.node->lookups().size(), 1u);
  // The contact was asked and has responded.
  TContact* c = a.node->table().find_by_ip(loop_ip(30));
  raw->candidates = {c};
  raw->tried = {c};
  raw->responded = {c};
  raw->in_use = {c};
  // The contact's own count has to match its place in `raw->in_use`, which a lookup run in the
  // normal way would have seen to.
  ++c->in_use;
  net.log.clear();
  a.node->lookup_upkeep();
  const auto sent = net.sent_to(loop_ip(30), dht_publish_keyword_req);
  ASSERT_EQ(sent.size(), 3u);
  std::size_t entries = 0;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(static_cast<std::uint8_t>(sent[i].datagram[0]), kFrameDeflated) << i;
    const ByteString p = sent[i].plain();
    EXPECT_LE(p.size(), kMaxDatagram);
    // Entries start at 20, after the header, the target and a two byte port. Each is a two byte
    // length and 998 bytes, so the walk goes 20, 1020, 2020 and so on. A cut or split entry would
    // upset the total of twenty.
    for (std::size_t at = 20; at + 2 <= p.size(); at += 2 + core::le16_at(p, at)) ++entries;
  }
  EXPECT_EQ(entries, 20u);
}

// --- store ---

ByteString entry(const ByteString& hash, const std::vector<std::tuple<int, ByteString>>& words, std::uint8_t category,
                 std::uint64_t size, std::uint32_t v1 = 0, std::uint32_t v2 = 0,
                 const ByteString& tail = ByteString("\x04\x01song", 6)) {
  // The fields are collected first because their total length goes in front of them. Each is type,
  // two byte hash, one byte length and the word, so "alpha" takes 9 bytes. The whole entry is then
  // 20 + 2 + 9 + 1 + 8 + 4 + 4 bytes plus the tail, 54 with the default one.
  ByteString fields;
  for (const auto& [type, w] : words) {
    fields.push_back(static_cast<char>(type));
    core::put_le16(fields, core::tutil::keyword_hash_exact(w));
    fields.push_back(static_cast<char>(w.size()));
    fields += w;
  }
  ByteString e = hash;
  core::put_le16(e, static_cast<std::uint16_t>(fields.size()));
  e += fields;
  e.push_back(static_cast<char>(category));
  core::put_le64(e, size);
  core::put_le32(e, v1);
  core::put_le32(e, v2);
  return e + tail;
}

ByteString query(std::uint8_t filter, const std::vector<std::tuple<int, ByteString>>& words,
                 const ByteString& conditions = {}) {
  ByteString q;
  q.push_back(static_cast<char>(filter));
  core::put_le16(q, 77);
  for (const auto& [type, w] : words) {
    q.push_back(static_cast<char>(type));
    // Here the length comes before the hash, the other way round from the fields of a stored
    // entry.
    q.push_back(static_cast<char>(w.size()));
    core::put_le16(q, core::tutil::keyword_hash_exact(w));
    q += w;
  }
  if (!conditions.empty()) {
    q.push_back(7);
    q.push_back(static_cast<char>(conditions.size()));
    q += conditions;
  }
  return plain(dht_keyword_search_req, q);
}

std::vector<ByteString> hashes_of(const std::vector<ByteString>& answers) {
  std::vector<ByteString> out;
  for (const auto& d : answers) {
    // Results start after two header bytes and two more. The fixed part of each is 45 bytes, the
    // last two of which, at offset 43, give the length of the tail that follows.
    std::size_t at = 4;
    while (at + 45 <= d.size()) {
      out.push_back(d.substr(at, 20));
      at += 45 + core::le16_at(d, at + 43);
    }
  }
  // Sorting lets callers compare sets whatever the order of the answers. Duplicates are kept, so
  // the size is also the true number of results.
  std::sort(out.begin(), out.end());
  return out;
}

ByteString H(int n) { return core::tutil::sha1_bytes("h" + std::to_string(n)); }

TEST(DhtStore, SourcesRequestersAndTheirCaps) {
  DhtStore s;
  const ByteString data("\x01\x02\x03\x04\x05\x06", 6);
  EXPECT_EQ(s.store_source(H(1), data, 10, 100), 1);
  EXPECT_EQ(s.store_source(H(1), "abcdef", 10, 101), 1) << "same address: replaced";
  EXPECT_EQ(s.source_count(H(1)), 1u);
  // 250 new addresses on top of the first make 251, and 200 are kept. The newest has address 11 +
  // 249 = 260, and the answer must begin with it.
  for (std::uint32_t ip = 11; ip < 11 + 250; ++ip) s.store_source(H(1), data, ip, 102);
  EXPECT_EQ(s.source_count(H(1)), 200u);
  const ByteString answer = s.find_sources_answer(H(1), kMaxDatagram);
  ASSERT_FALSE(answer.empty());
  EXPECT_EQ(get_ipv4(answer, 24), 11u + 249u) << "newest first";
  EXPECT_EQ(static_cast<std::uint8_t>(answer[22]), 100) << "popularity 200 x 100 / 200";
  EXPECT_EQ(static_cast<std::uint8_t>(answer[23]), 200);
  EXPECT_LE(s.find_sources_answer(H(1), 1400).size(), 1400u);

  // H(1) already holds one place, so the loop starts at 2 and runs until the table itself reports
  // that it is full. H(-1) hashes a different text and is thus certain to be new.
  for (int i = 2; s.source_hashes() < kMaxStoreHashes; ++i) s.store_source(H(i), data, 1, 100);
  EXPECT_EQ(s.store_source(H(-1), data, 1, 100), 1);
  EXPECT_EQ(s.source_count(H(-1)), 0u) << "a full table keeps no new hash";
  // The youngest source was stored at 102 and is `kSourceAge` + 3 seconds old here, so every hash
  // has to go.
  s.expire_sources(100 + kSourceAge + 5, kSourceAge);
  EXPECT_EQ(s.source_hashes(), 0u);

  // The only requester of a hash gets no 0x84; a second one hears of the first.
  EXPECT_TRUE(s.record_requester(H(1), 4000, 10, 100).empty());
  EXPECT_TRUE(s.record_requester(H(1), 4000, 10, 101).empty());
  // The answer is a 24 byte head and one record of 7 bytes, with the address at 24 and the port at
  // 29. It names the first requester only, not the one who is asking.
  const ByteString r84 = s.record_requester(H(1), 4001, 11, 102);
  ASSERT_EQ(r84.size(), 24u + 7u);
  EXPECT_EQ(get_ipv4(r84, 24), 10u);
  EXPECT_EQ(core::le16_at(r84, 29), 4000);
}

TEST(DhtStore, KeywordEntriesPublishersAndRejections) {
  DhtStore s;
  const ByteString e = entry(H(1), {{1, "alpha"}, {2, "beta"}}, 1, 1000);
  EXPECT_TRUE(s.store_keyword_entry(e, 10, 4000, 100));
  EXPECT_TRUE(s.store_keyword_entry(e, 10, 4001, 101));
  EXPECT_EQ(s.publisher_count(H(1)), 1) << "same address: only refreshed";
  EXPECT_TRUE(s.store_keyword_entry(e, 11, 4001, 102));
  EXPECT_EQ(s.publisher_count(H(1)), 2);
  struct Bad {
    const char* name;
    ByteString bytes;
  };
  // Each entry breaks one rule and has its own hash, so a wrongly accepted one would raise the
  // entry count checked below. The cut at 40 bytes falls right after the size field: 20 + 2 + 9 +
  // 1 + 8.
  const Bad bad[] = {
      {"category 6", entry(H(2), {{1, "alpha"}}, 6, 1000)},
      {"size 0", entry(H(3), {{1, "alpha"}}, 1, 0)},
      {"no keyword of 2..120 bytes", entry(H(4), {{1, "a"}}, 1, 1000)},
      {"keyword too long only", entry(H(5), {{1, ByteString(121, 'k')}}, 1, 1000)},
      {"field type 7", entry(H(6), {{7, "alpha"}}, 1, 1000)},
      {"cut short", entry(H(7), {{1, "alpha"}}, 1, 1000).substr(0, 40)},
  };
  for (const auto& b : bad) EXPECT_FALSE(s.store_keyword_entry(b.bytes, 10, 1, 100)) << b.name;
  EXPECT_EQ(s.file_entries(), 1u);
  // Expiry: entries older than six hours go with their keyword records.
  s.expire_keyword_index(102 + kSourceAge + 1);
  EXPECT_EQ(s.file_entries(), 0u);
  EXPECT_EQ(s.keyword_records(), 0u);
}

TEST(DhtStore, APublicationIsAcknowledgedOnlyWhenItsLastEntryIsStored) {
  SimNet net;
  SimNode& a = net.add(2);
  const dht_id own = a.node->own_id();
  auto publication = [&](const dht_id& target, const std::vector<ByteString>& entries) {
    ByteString p = target.to_bytes();
    core::put_le16(p, 0);  // 0: the datagram's source port
    for (const auto& e : entries) {
      core::put_le16(p, static_cast<std::uint16_t>(e.size()));
      p += e;
    }
    return plain(dht_publish_keyword_req, p);
  };
  const ByteString good = entry(H(1), {{1, "alpha"}}, 1, 1000);
  const ByteString bad = entry(H(2), {{1, "alpha"}}, 6, 1000);
  // The good entry is stored although the one after it is refused, so a missing acknowledgement
  // does not mean that nothing was kept. In the next publication the order is reversed, and the
  // refused first entry does not stop the second.
  net.inject(a, loop_ip(3), publication(own, {good, bad}));
  EXPECT_TRUE(net.sent_to(loop_ip(3), dht_publish_keyword_res).empty());
  EXPECT_EQ(a.node->store().file_entries(), 1u);
  net.inject(a, loop_ip(3), publication(own, {bad, entry(H(3), {{1, "beta"}}, 1, 1000)}));
  EXPECT_EQ(net.sent_to(loop_ip(3), dht_publish_keyword_res).size(), 1u);
  // Outside the 2^24 tolerance of the own id: ignored whole.
  dht_id far = own;
  far.w[0] ^= 0x01000001;
  net.inject(a, loop_ip(4), publication(far, {entry(H(4), {{1, "gamma"}}, 1, 1000)}));
  EXPECT_TRUE(net.sent_to(loop_ip(4)).empty());
  EXPECT_EQ(a.node->store().file_entries(), 2u);
}

TEST(DhtStore, SearchesMatchKeywordsFieldsConditionsAndCategories) {
  DhtStore s;
  // The four entries share the word "red" and differ in one or two points each, so every case
  // below picks its own subset. Only this one has a non-zero first value.
  s.store_keyword_entry(entry(H(1), {{1, "red"}, {1, "river"}}, 1, 1000, 128, 300), 10, 1, 100);
  s.store_keyword_entry(entry(H(2), {{1, "red"}, {2, "river"}}, 1, 900), 10, 1, 100);
  s.store_keyword_entry(entry(H(3), {{1, "red"}, {6, "1999"}}, 3, 1100), 10, 1, 100);
  s.store_keyword_entry(entry(H(4), {{1, "red"}, {5, "french"}}, 1, 2000, 0, 0), 10, 1, 100);
  using W = std::vector<std::tuple<int, ByteString>>;
  // A condition is a type byte and its value. Around 1000 a tenth is 100, so sizes 900 and 1100
  // match exactly at the edges and 2000 does not.
  ByteString about_1000(1, '\x02');
  core::put_le64(about_1000, 1000);
  ByteString at_most_v1(1, '\x04');
  core::put_le16(at_most_v1, 128);
  struct Case {
    const char* name;
    ByteString request;
    std::vector<ByteString> expected;
  };
  const Case cases[] = {
      {"one plain keyword takes all", query(255, W{{20, "red"}}), {H(1), H(2), H(3), H(4)}},
      {"two plain keywords: entries with both", query(255, W{{20, "red"}, {20, "river"}}), {H(1), H(2)}},
      {"unknown keyword: nothing", query(255, W{{20, "red"}, {20, "blue"}}), {}},
      {"field 1 must be field 1", query(255, W{{1, "river"}}), {H(1)}},
      {"single word 5 is linked as field 6", query(255, W{{5, "1999"}}), {H(3)}},
      {"single word 6 is linked as field 5", query(255, W{{6, "french"}}), {H(4)}},
      {"not crossed: no match", query(255, W{{5, "french"}}), {}},
      {"media filter", query(3, W{{20, "red"}}), {H(3)}},
      {"size within 1/10 of 1000", query(255, W{{1, "red"}}, about_1000), {H(1), H(2), H(3)}},
      {"value 1 at most 128, non-zero", query(255, W{{1, "red"}}, at_most_v1), {H(1)}},
      {"no usable terms", query(255, W{}), {}},
  };
  for (const auto& c : cases) {
    auto expected = c.expected;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(hashes_of(s.answer_keyword_search(c.request, 0)), expected) << c.name;
  }
  // 300 matching entries: 200 results, datagrams cut past 9000 bytes.
  DhtStore big;
  // The fixed parts of 200 results alone come to 200 x 45 = 9000 bytes, and the 60 byte tails add
  // to that, so the answer has to spread over several datagrams.
  for (int i = 0; i < 300; ++i)
    big.store_keyword_entry(entry(H(1000 + i), {{1, "many"}}, 1, 5000, 0, 0, ByteString(60, 't')), 10, 1, 100);
  const auto answers = big.answer_keyword_search(query(255, W{{20, "many"}}), 0);
  EXPECT_EQ(hashes_of(answers).size(), 200u);
  EXPECT_GT(answers.size(), 1u);
  for (const auto& d : answers) EXPECT_LE(d.size(), kMaxDatagram);
  // With 0 the answer may take several datagrams; with a limit it is one datagram, cut short to
  // fit.
  const auto limited = big.answer_keyword_search(query(255, W{{20, "many"}}), 1360);
  ASSERT_EQ(limited.size(), 1u);
  EXPECT_LE(limited[0].size(), 1360u);
}

TEST(DhtStore, ResultReadingDropsWhatDoesNotFit) {
  auto record = [](const ByteString& name, std::uint8_t category, std::uint64_t size) {
    ByteString r = H(static_cast<int>(name.size() + size));
    r.push_back(static_cast<char>(category));
    core::put_le64(r, size);
    core::put_le32(r, 1);
    core::put_le32(r, 1);
    put_ipv4(r, loop_ip(9));
    core::put_le16(r, 4000);
    // The tail is built apart because its two byte length has to be written before it.
    ByteString tail;
    tail.push_back(static_cast<char>(name.size()));
    tail.push_back(10);
    tail += name;
    core::put_le16(r, static_cast<std::uint16_t>(tail.size()));
    return r + tail;
  };
  ResultFilters f;
  f.file_category = [](const ByteString& ext) { return fs::tfs::file_category(ext); };
  const std::uint8_t audio = core::tutil::media_type_to_category(1);
  const std::uint8_t video = core::tutil::media_type_to_category(3);
  struct Case {
    const char* name;
    ByteString rec;
    std::uint8_t wanted;
    bool kept;
  };
  // The first record passes, and the others each fail for a single reason: the category does not
  // fit the extension, the video is too small, the asked type 3 is video, or the name is unwanted.
  const Case cases[] = {
      {"audio", record("song.mp3", audio, 5000000), 10, true},
      {"audio extension, video category", record("song.mp3", video, 5000000), 10, false},
      {"a small wmv", record("clip.wmv", video, 1000), 10, false},
      {"another media type than asked", record("song.mp3", audio, 5000000), 3, false},
      {"smplayer", record("smplayer.mp3", audio, 5000000), 10, false},
  };
  for (const auto& c : cases) {
    // Two bytes follow the header before the first record, the same start at offset 4 that
    // `hashes_of` uses.
    ByteString d = plain(dht_keyword_search_res, ByteString("\x05\x00", 2) + c.rec);
    EXPECT_EQ(read_search_results(d, nelvo::overlay::media_type_of(c.wanted), f).size(), c.kept ? 1u : 0u) << c.name;
  }
}

}  // namespace
}  // namespace nelvo::share
