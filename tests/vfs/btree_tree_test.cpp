// B-tree page controllers on trees in a database file: splits that grow the
// tree at a root that never moves, merges into either neighbour with the
// separators kept, root shrinks, duplicates in reference order, searches by
// condition, and trees of random record keys against an ordered model.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/btree_support.h"
#include "vfs/support/disk_check.h"

namespace nelvo::vfs {
namespace {

using testing::error_code_of;
using testing::index_def;
using testing::int_key;
using testing::key_int;
using testing::RecordTable;
using testing::Tree;
using testing::TreeFile;
using testing::value_ref;

// 512-byte pages: a leaf of page keys holds (472 - 18) / 6 = 75 entries, a
// node (472 - 18) / 8 = 56.
constexpr int kLeafCapacity = 75;

// Goes down to the leftmost leaf and then follows the next-page links until -1, so the counts come
// in key order. An empty tree gives an empty list, not a single 0, because First finds no entry.
std::vector<std::int32_t> leaf_counts(Tree& t) {
  std::vector<std::int32_t> out;
  TVFSKeyPath path;
  if (!t.read_root()->First(t.session, path)) return out;
  for (std::int32_t no = path.Levels[path.Count - 1].PageNo; no != -1;) {
    auto page = t.read(no);
    out.push_back(page->GetEntryCount());
    no = page->GetNextPageNo();
  }
  return out;
}

// Keys in ascending order with the references dropped; equal keys appear once for each entry.
std::vector<std::int32_t> keys_of(Tree& t) {
  std::vector<std::int32_t> out;
  for (const auto& [k, r] : t.walk(true)) out.push_back(key_int(k));
  return out;
}

TEST(VfsBTree, FirstSplitPushesTheRootDown) {
  TreeFile f;
  TVFSPageKeyRef keys;
  Tree t(*f.pm, keys);
  const std::int32_t root = t.root;
  // Keys 1..75, then 0 in front (not appended: the page halves).
  for (int k = 1; k <= kLeafCapacity; ++k) t.insert(int_key(k).data(), value_ref(1).data());
  EXPECT_TRUE(t.read_root()->GetIsLeaf());
  EXPECT_EQ(t.read_root()->GetEntryCount(), kLeafCapacity);
  // The 76th entry doesn't fit in the root leaf. The entries move out into two new leaves, 0 to 37
  // on the left and 38 to 75 on the right, and the root page becomes their parent, so its page
  // number stays the same.
  t.insert(int_key(0).data(), value_ref(1).data());  // n = 76
  auto r = t.read_root();
  EXPECT_EQ(t.root, root);
  EXPECT_FALSE(r->GetIsLeaf());
  EXPECT_TRUE(r->GetIsRoot());
  ASSERT_EQ(r->GetEntryCount(), 2);
  EXPECT_EQ(key_int(std::string(reinterpret_cast<char*>(r->GetEntryKey(0)), 4)), 0);  // zero key
  // The separator is the first key of the right leaf.
  EXPECT_EQ(key_int(std::string(reinterpret_cast<char*>(r->GetEntryKey(1)), 4)), 38);
  auto left = t.read(r->GetChildPageNo(0)), right = t.read(r->GetChildPageNo(1));
  EXPECT_EQ(left->GetEntryCount(), 38);
  EXPECT_EQ(right->GetEntryCount(), 38);
  EXPECT_FALSE(left->GetIsRoot());
  // The leaves are linked both ways, with -1 at the two ends; a walk along the leaves depends on
  // both links.
  EXPECT_EQ(left->GetPrevPageNo(), -1);
  EXPECT_EQ(left->GetNextPageNo(), right->GetPageNo());
  EXPECT_EQ(right->GetPrevPageNo(), left->GetPageNo());
  EXPECT_EQ(right->GetNextPageNo(), -1);
  left.reset();
  right.reset();
  r.reset();
  t.check();
}

// Keys appended in ascending order leave every page of a level but the last
// full, nodes included; keys arriving in descending order (always in front)
// halve their pages. Both trees hold the same entries in the same order and
// find each of them. Entries in between, random inserts and deletes then
// split and merge the full pages as usual, against an ordered model.
TEST(VfsBTree, AppendingInKeyOrderKeepsPagesFull) {
  TreeFile f;
  TVFSPageKeyRef keys;
  Tree asc(*f.pm, keys), desc(*f.pm, keys);
  // 60 * 75 + 7 = 4507 keys. A node takes 56 children, so 61 full-packed leaves need two nodes
  // under the root, which makes three levels.
  constexpr int kKeys = 60 * kLeafCapacity + 7;  // 61 leaves: the nodes split too
  // Only even keys go in here, which leaves the odd ones free for the inserts in between and for
  // searches that must miss.
  for (int k = 0; k < kKeys; ++k) asc.insert(int_key(2 * k).data(), value_ref(k).data());
  for (int k = kKeys - 1; k >= 0; --k) desc.insert(int_key(2 * k).data(), value_ref(k).data());
  asc.check();
  desc.check();

  std::vector<std::int32_t> full(60, kLeafCapacity);
  full.push_back(7);
  EXPECT_EQ(leaf_counts(asc), full);
  // The last leaf of the descending tree is the right half of its first split, 38 of 76 entries.
  // Later keys all come in front of it, so it doesn't grow again.
  EXPECT_LE(leaf_counts(desc).back(), 38);
  EXPECT_EQ(asc.depth(), 3);
  EXPECT_EQ(asc.read(asc.read_root()->GetChildPageNo(0))->GetEntryCount(), 56);  // a full node
  // 61 leaves, 2 nodes and the root make 64 pages, against leaves about half full in the other
  // tree: the ascending tree must need less than 60 percent of its pages.
  EXPECT_LT(asc.pages().size() * 10, desc.pages().size() * 6);
  EXPECT_EQ(asc.walk(true), desc.walk(true));
  EXPECT_EQ(asc.walk(false), desc.walk(false));
  for (int k = 0; k < kKeys; k += 97) {
    EXPECT_TRUE(asc.find(int_key(2 * k).data(), value_ref(k).data())) << k;
    EXPECT_FALSE(asc.find(int_key(2 * k + 1).data(), value_ref(k).data())) << k;
  }

  // Pairs of key and reference, ordered by key. The reference order plays no part as long as no
  // key occurs twice, which the random steps below take care of.
  std::multiset<std::pair<int, int>> model;
  for (int k = 0; k < kKeys; ++k) model.emplace(2 * k, k);
  auto model_walk = [&] {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [k, r] : model) out.emplace_back(int_key(k), value_ref(r));
    return out;
  };
  // Full pages split in the middle when entries come in between.
  for (int k = 0; k < kKeys; k += 3) {
    asc.insert(int_key(2 * k + 1).data(), value_ref(k).data());
    model.emplace(2 * k + 1, k);
  }
  asc.check();
  EXPECT_EQ(asc.walk(true), model_walk());
  // Random inserts, deletes and appends.
  std::mt19937 rng(2025);
  for (int step = 0; step < 6000; ++step) {
    // Of the eight values, 0 to 2 insert a random key, 3 to 6 remove an entry that exists and 7
    // appends, so removals outnumber random inserts.
    const int what = static_cast<int>(rng() % 8);
    if (what < 3) {
      const int k = static_cast<int>(rng() % (2 * kKeys + 2)), r = static_cast<int>(rng() % 5);
      // References are 0 or more, so {k, 0} is the lowest pair possible for key k and the search
      // finds an entry with that key if there is one.
      const auto at = model.lower_bound({k, 0});
      if (at != model.end() && at->first == k) continue;  // keys stay unique: refs order bytewise
      asc.insert(int_key(k).data(), value_ref(r).data());
      model.emplace(k, r);
    } else if (what < 7) {
      if (model.empty()) continue;
      auto it = model.begin();
      std::advance(it, static_cast<long>(rng() % model.size()));
      ASSERT_TRUE(asc.remove(int_key(it->first).data(), value_ref(it->second).data())) << it->first;
      model.erase(it);
    } else {
      // One above the greatest key in the model, so the insert lands behind the last entry and
      // takes the append path.
      const int k = model.empty() ? 0 : model.rbegin()->first + 1;
      asc.insert(int_key(k).data(), value_ref(0).data());
      model.emplace(k, 0);
    }
    if (step % 1500 == 1499) {
      asc.check();
      ASSERT_EQ(asc.walk(true), model_walk()) << step;
    }
  }
  asc.check();
  EXPECT_EQ(asc.walk(true), model_walk());
  auto backward = model_walk();
  std::reverse(backward.begin(), backward.end());
  EXPECT_EQ(asc.walk(false), backward);
}

TEST(VfsBTree, PageCopies) {
  TreeFile f;
  TVFSPageKeyRef keys;
  // Two single pages that belong to no tree; each is made an empty leaf so that entries can be put
  // in by position.
  auto a = TVFSBTreePage::New(*f.pm, keys, 1), b = TVFSBTreePage::New(*f.pm, keys, 1);
  a->MakeEmptyRoot();
  b->MakeEmptyRoot();
  // The position equals the current count, so each entry goes behind the ones before it.
  for (const int k : {5, 6}) a->LeafController.InsertAt(int_key(k).data(), value_ref(k).data(), a->GetEntryCount());
  for (const int k : {1, 2, 3}) b->LeafController.InsertAt(int_key(k).data(), value_ref(k).data(), b->GetEntryCount());
  a->PrependFrom(*b, 0, 2);
  std::vector<int> got;
  for (int i = 0; i < a->GetEntryCount(); ++i)
    got.push_back(key_int(std::string(reinterpret_cast<char*>(a->GetEntryKey(i)), 4)));
  EXPECT_EQ(got, (std::vector<int>{1, 2, 5, 6}));
  // From position 2, one entry: key 3 ends up behind 6. The page copies go by position and don't
  // put keys in order; that is up to the caller.
  a->AppendFrom(*b, 2, 1);
  EXPECT_EQ(key_int(std::string(reinterpret_cast<char*>(a->GetEntryKey(4)), 4)), 3);
  // a now holds 1, 2, 5, 6, 3. Three entries from position 1 are 2, 5 and 6, and they replace what
  // b held.
  b->CopyFrom(*a, 1, 3);
  EXPECT_EQ(b->GetEntryCount(), 3);
  EXPECT_EQ(key_int(std::string(reinterpret_cast<char*>(b->GetEntryKey(0)), 4)), 2);
  // a is a leaf and the path is empty, so the calls that work on child entries are refused.
  EXPECT_EQ(error_code_of([&] { a->InsertChildEntry(1, nullptr, *std::make_unique<TVFSKeyPath>(), 3); }), 20020);
  TVFSKeyPath p;
  EXPECT_EQ(error_code_of([&] { a->DeleteChildEntry(1, p, true); }), 20024);
  // With the count at 0 there is no entry at position 0 to delete.
  b->SetEntryCount(0);
  EXPECT_EQ(error_code_of([&] { b->LeafController.DeleteAt(0); }), 20025);
}

// Even keys 0, 2, ... ascending, in front of a greatest key removed at the
// end: no insert is an append, so leaves halve and every leaf but the last
// holds 38.
void fill_even(Tree& t, int count) {
  // The greatest 32-bit key stays last throughout the fill. Each even key goes in just in front of
  // it, so a leaf that reaches 76 entries splits into 38 and 38, and the left half is not touched
  // again.
  const std::string last = int_key(std::numeric_limits<std::int32_t>::max());
  t.insert(last.data(), value_ref(1).data());
  for (int k = 0; k < count; ++k) t.insert(int_key(2 * k).data(), value_ref(1).data());
  // A failed ASSERT here leaves only this helper; the calling test goes on.
  ASSERT_TRUE(t.remove(last.data(), value_ref(1).data()));
}

// A leaf is underfull when its entries take less than half of the 454 bytes: 38 * 6 = 228 is
// enough, 37 * 6 = 222 is not. Taking one key from a leaf of 38 therefore starts a merge, and a
// merge needs 75 entries or fewer in the two leaves together.
TEST(VfsBTree, UnderfullLeavesMergeLeftElseRightElseStay) {
  struct Case {
    const char* what;
    std::vector<int> extra;  // odd keys inserted first
    int victim;              // key removed: its leaf drops to 37
    std::vector<std::int32_t> leaves_after;  // the first three leaves
  };
  // Even keys 0 .. 398 fill leaves of 38, 38, 38, 38 and 48.
  const std::vector<Case> cases = {
      {"into the left neighbour", {}, 80, {75, 38, 38}},
      {"into the right neighbour (none on the left)", {}, 0, {75, 38, 38}},
      {"into neither (both hold 39)", {1, 2 * 76 + 1}, 80, {39, 37, 39}},
      {"into the right when the left is full", {1}, 80, {39, 75, 38}},
  };
  for (const auto& c : cases) {
    TreeFile f;
    TVFSPageKeyRef keys;
    Tree t(*f.pm, keys);
    fill_even(t, 200);
    for (const int k : c.extra) t.insert(int_key(k).data(), value_ref(1).data());
    // Taken before the removal, so that a merge which loses, doubles or misplaces an entry shows
    // up as a difference.
    std::vector<std::int32_t> expected = keys_of(t);
    ASSERT_TRUE(t.remove(int_key(c.victim).data(), value_ref(1).data())) << c.what;
    expected.erase(std::find(expected.begin(), expected.end(), c.victim));
    const auto counts = leaf_counts(t);
    EXPECT_EQ(std::vector<std::int32_t>(counts.begin(), counts.begin() + 3), c.leaves_after) << c.what;
    EXPECT_EQ(keys_of(t), expected) << c.what;
    t.check();
  }
}

TEST(VfsBTree, MergeAcrossNodesRaisesTheSeparatorInTheAncestor) {
  TreeFile f;
  TVFSPageKeyRef keys;
  Tree t(*f.pm, keys);
  fill_even(t, 3000);
  ASSERT_EQ(t.depth(), 3);
  std::int32_t n2_no, n2_first_leaf;
  {
    auto root = t.read_root();
    n2_no = root->GetChildPageNo(1);
  }
  // Grow the second node by splitting its last leaf until losing one child
  // leaves it above the underfull limit (29 * 8 >= (472 - 18) / 2).
  for (int odd = 1; t.read(n2_no)->GetEntryCount() < 31; odd += 2) {
    auto n2 = t.read(n2_no);
    auto last = t.read(n2->GetChildPageNo(n2->GetEntryCount() - 1));
    // The first key of the last leaf is even, so base + odd is an odd key that the fill didn't
    // use. It is read again each round, since a split gives the node a new last leaf.
    const std::int32_t base = key_int(std::string(reinterpret_cast<char*>(last->GetEntryKey(0)), 4));
    // Both pages are let go before the insert, which may split them.
    n2.reset();
    last.reset();
    t.insert(int_key(base + odd).data(), value_ref(1).data());
  }
  std::string separator_after;
  std::int32_t victim;
  {
    auto n2 = t.read(n2_no);
    n2_first_leaf = n2->GetChildPageNo(0);
    // Once its first leaf is gone, the second node begins with the child that is now at entry 1.
    // The key of that entry must then become the node's separator in the root, so it is saved
    // before the removal.
    separator_after = std::string(reinterpret_cast<char*>(n2->GetEntryKey(1)), 4);
    auto leaf = t.read(n2_first_leaf);
    ASSERT_EQ(leaf->GetEntryCount(), 38);
    victim = key_int(std::string(reinterpret_cast<char*>(leaf->GetEntryKey(5)), 4));
    auto prev = t.read(leaf->GetPrevPageNo());
    // Both leaves hold 38 entries, so the removal leaves 37 and 37 + 38 = 75 fits. The left
    // neighbour hangs under the first node, which makes this a merge across two parents.
    ASSERT_EQ(prev->GetEntryCount(), 38);
  }
  ASSERT_TRUE(t.remove(int_key(victim).data(), value_ref(1).data()));
  auto root = t.read_root();
  // The second node had at least 31 children and keeps at least 30, so it is not merged away and
  // stays at entry 1 of the root.
  ASSERT_EQ(root->GetChildPageNo(1), n2_no);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(root->GetEntryKey(1)), 4), separator_after);
  root.reset();
  t.check();
  // Undo the raise: the check finds the first node's last key above it.
  {
    auto r = t.read_root();
    r->SetEntryKey(1, int_key(0).data());
  }
  EXPECT_EQ(error_code_of([&] { t.check(); }), 20030);
  {
    auto r = t.read_root();
    // The opposite error: 1 << 30 is far above the filled keys, which end at 5998, so keys of the
    // second node now lie below their separator. This side has its own code.
    r->SetEntryKey(1, int_key(1 << 30).data());
  }
  EXPECT_EQ(error_code_of([&] { t.check(); }), 20031);
}

TEST(VfsBTree, DeletingEverythingShrinksToTheRootAndFreesEveryOtherPage) {
  TreeFile f;
  TVFSPageKeyRef keys;
  Tree t(*f.pm, keys);
  std::vector<int> order(4000);
  // Keys run from -9000 to 18993 in steps of 7, so negative keys must sort in front of positive
  // ones.
  for (int i = 0; i < 4000; ++i) order[i] = i * 7 - 9000;
  std::mt19937 rng(21);
  std::shuffle(order.begin(), order.end(), rng);
  // The reference is the key cut to 16 bits, so -9000 becomes 56536. The removals below use the
  // same cast, because an entry is found by key and reference together.
  for (const int k : order) t.insert(int_key(k).data(), value_ref(static_cast<std::uint16_t>(k)).data());
  ASSERT_EQ(t.depth(), 3);
  t.check();
  t.commit();
  std::shuffle(order.begin(), order.end(), rng);
  for (std::size_t i = 0; i < order.size(); ++i) {
    ASSERT_TRUE(t.remove(int_key(order[i]).data(), value_ref(static_cast<std::uint16_t>(order[i])).data()));
    if (i % 500 == 0) t.check();
  }
  // The key is gone, so a second removal reports false and changes nothing.
  EXPECT_FALSE(t.remove(int_key(order[0]).data(), value_ref(static_cast<std::uint16_t>(order[0])).data()));
  auto root = t.read_root();
  EXPECT_TRUE(root->GetIsLeaf());
  EXPECT_TRUE(root->GetIsRoot());
  // The tree has shrunk back to its root page, again a leaf, and it stays a valid tree with no
  // entries.
  EXPECT_EQ(root->GetEntryCount(), 0);
  TVFSKeyPath path;
  EXPECT_FALSE(root->First(t.session, path));
  // No condition means that any entry would do, so no key is needed; false here can only come from
  // the tree being empty.
  EXPECT_FALSE(root->FindKey(t.session, true, path, scNone, nullptr));
  root.reset();
  t.commit();
  const auto check = test::check_disk_file(f.name, {t.root});
  EXPECT_TRUE(check.errors.empty()) << check.text();
  EXPECT_TRUE(check.leaks.empty()) << check.text();
}

TEST(VfsBTree, FreePagesKeepingTheRoot) {
  TreeFile f;
  TVFSPageKeyRef keys;
  Tree t(*f.pm, keys);
  // 13 and 3001 share no factor, so the 3000 products leave different remainders: unique keys in
  // scattered order.
  for (int k = 0; k < 3000; ++k) t.insert(int_key(k * 13 % 3001).data(), value_ref(1).data());
  t.commit();
  // With all pages of the tree named as in use, nothing may be left over. This is the base for the
  // check after the pages are freed.
  EXPECT_EQ(test::check_disk_file(f.name, t.pages()).leaks.size(), 0u);
  t.read_root()->FreePages(t.session, true);
  // The root still holds the entries that point to the freed children, so it is made an empty leaf
  // again before the commit.
  t.read_root()->MakeEmptyRoot();
  t.commit();
  const auto check = test::check_disk_file(f.name, {t.root});
  EXPECT_TRUE(check.errors.empty()) << check.text();
  EXPECT_TRUE(check.leaks.empty()) << check.text();
}

// --- record keys: duplicates and searches -------------------------------------------------

std::string ref_of(std::int32_t a, std::uint16_t b) {
  // Six bytes: the 32-bit a followed by the 16-bit b, both in the machine's byte order.
  std::string r(6, '\0');
  std::memcpy(r.data(), &a, 4);
  std::memcpy(r.data() + 4, &b, 2);
  return r;
}

// Members are built in the order they are declared, so table exists before keys is built on it,
// and it goes away after keys.
struct IntKeys {
  RecordTable table;
  TVFSRecordKeyRef keys;
  IntKeys() {
    keys.Build(index_def({{u"ID"}}), table.table());
    keys.ReferenceSize = 6;  // record ids, as the record index sets
  }
  // Key bytes as the tree stores them: a flag byte, 1 for NULL, then the four bytes of the value.
  // A null pointer gives the NULL key with its value bytes at zero.
  std::string key(const std::int32_t* v) {
    std::string k(5, '\0');
    if (v) std::memcpy(k.data() + 1, v, 4); else k[0] = 1;
    return k;
  }
};

TEST(VfsBTree, EqualKeysStandInReferenceOrderAcrossLeaves) {
  TreeFile f;
  IntKeys k;
  Tree t(*f.pm, k.keys);
  const std::int32_t seven = 7, six = 6, eight = 8;
  std::vector<int> ids(300);
  for (int i = 0; i < 300; ++i) ids[i] = 1000 + 3 * i;
  std::shuffle(ids.begin(), ids.end(), std::mt19937(5));
  // An entry takes 5 + 6 = 11 bytes, so a leaf holds 454 / 11 = 41 of them. 300 equal keys need at
  // least 8 leaves, and only the references can tell the way down.
  for (const int id : ids) t.insert(k.key(&seven).data(), ref_of(id, 0).data());
  for (int i = 0; i < 40; ++i) {
    t.insert(k.key(&six).data(), ref_of(i, 0).data());
    t.insert(k.key(&eight).data(), ref_of(i, 0).data());
  }
  t.insert(k.key(&seven).data(), ref_of(-5, 9).data());  // below every reference of 7
  t.check();
  ASSERT_GE(t.depth(), 2);
  const auto entries = t.walk(true);
  std::vector<std::string> sevens;
  for (const auto& [key, ref] : entries)
    if (key == k.key(&seven)) sevens.push_back(ref);
  // The 300 shuffled references and the one of -5.
  ASSERT_EQ(sevens.size(), 301u);
  // The first part of a reference compares as a signed number: -5 comes first, though its bytes
  // read as unsigned would come last.
  EXPECT_EQ(sevens.front(), ref_of(-5, 9));
  EXPECT_TRUE(std::is_sorted(sevens.begin(), sevens.end(), [](const std::string& a, const std::string& b) {
    return TVFSBTreeKeyRef::CompareReferences(a.data(), b.data(), 6) < 0;
  }));
  // The search must end on the one entry with this reference, not just on some entry with key 7.
  for (const int id : ids) {
    TVFSKeyPath path;
    ASSERT_TRUE(t.find(k.key(&seven).data(), ref_of(id, 0).data(), &path)) << id;
    auto leaf = t.read(path.Levels[path.Count - 1].PageNo);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(leaf->GetEntryRef(path.Levels[path.Count - 1].EntryNo)), 6),
              ref_of(id, 0));
  }
  // 1001 falls between the references 1000 and 1003. The next search asks for a reference that
  // exists, but only under key 7 and not under 6.
  EXPECT_FALSE(t.find(k.key(&seven).data(), ref_of(1001, 0).data()));
  EXPECT_FALSE(t.find(k.key(&six).data(), ref_of(1000, 0).data()));
}

TEST(VfsBTree, FindKeyByConditionAgainstASortedModel) {
  TreeFile f;
  IntKeys k;
  Tree t(*f.pm, k.keys);
  std::mt19937 rng(7);
  std::vector<std::pair<std::string, std::string>> model;
  for (int i = 0; i < 900; ++i) {
    const std::int32_t v = static_cast<std::int32_t>(rng() % 60) * 2;  // even: odd probes miss
    const bool null = rng() % 15 == 0;
    // The reference i is different for each entry, so the order of key and reference has no ties
    // and the sorted model is the only right answer.
    const std::string key = k.key(null ? nullptr : &v), ref = ref_of(i, 0);
    t.insert(key.data(), ref.data());
    model.emplace_back(key, ref);
  }
  auto less = [&](const auto& a, const auto& b) {
    const int c = k.keys.CompareKeys(a.first.data(), b.first.data(), false, -1, nullptr, nullptr);
    return c != 0 ? c < 0 : TVFSBTreeKeyRef::CompareReferences(a.second.data(), b.second.data(), 6) < 0;
  };
  std::sort(model.begin(), model.end(), less);
  ASSERT_EQ(t.walk(true), model);
  std::vector<std::string> probes{k.key(nullptr)};
  // -3 to -1 lie below the stored values, which go from 0 to 118, and 119 to 122 above them; the
  // odd probes in between hit gaps.
  for (std::int32_t v = -3; v <= 122; v += 1) probes.push_back(k.key(&v));
  for (const auto& probe : probes) {
    for (std::uint8_t condition = 0; condition <= 5; ++condition) {
      // Says whether an entry meets the condition, with the entry on the left: scLess means that
      // the entry is less than the probe. A condition without a case of its own accepts any entry.
      auto meets = [&](const std::string& entry) {
        const int c = k.keys.CompareKeys(entry.data(), probe.data(), false, -1, nullptr, nullptr);
        switch (condition) {
          case scEqual: return c == 0;
          case scLess: return c < 0;
          case scGreater: return c > 0;
          case scLessOrEqual: return c <= 0;
          case scGreaterOrEqual: return c >= 0;
          default: return true;
        }
      };
      for (const bool forward : {true, false}) {
        // A plain scan from the wanted end gives the expected entry: the first match going
        // forward, the last going backward. Among equal keys that is the lowest or the highest
        // reference.
        std::ptrdiff_t expected = -1;
        for (std::size_t i = 0; i < model.size(); ++i) {
          const std::size_t j = forward ? i : model.size() - 1 - i;
          if (meets(model[j].first)) {
            expected = static_cast<std::ptrdiff_t>(j);
            break;
          }
        }
        TVFSKeyPath path;
        const bool found = t.find_key(forward, condition, probe.data(), path);
        ASSERT_EQ(found, expected >= 0) << int(condition) << " " << forward << " " << key_int(probe.substr(1));
        if (!found) continue;
        auto leaf = t.read(path.Levels[path.Count - 1].PageNo);
        const auto e = path.Levels[path.Count - 1].EntryNo;
        // Comparing references, not keys, pins down which of the equal entries was found.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(leaf->GetEntryRef(e)), 6), model[expected].second)
            << int(condition) << " " << forward;
      }
    }
  }
}

// --- random trees against an ordered model ------------------------------------------------------

struct Config {
  const char* name;
  std::vector<testing::ColumnSpec> columns;
};

// An empty fixture that only carries the parameter, so the test below runs once for each set of
// columns.
class VfsBTreeModel : public ::testing::TestWithParam<Config> {};

TEST_P(VfsBTreeModel, RandomBatchesMatchTheModel) {
  TreeFile f;
  RecordTable table;
  TVFSRecordKeyRef keys;
  keys.Build(index_def(GetParam().columns), table.table());
  keys.ReferenceSize = 6;
  std::mt19937 rng(1234);
  // Records with few distinct values: duplicates, NULLs, case variants and
  // texts longer than their key length that share the stored prefix.
  struct Record {
    // buffer is a copy of the whole record in memory, stored is the key made from it, and ref is
    // what table.add returned for the record.
    std::string buffer, stored, ref;
  };
  std::vector<Record> records;
  const char* stems[] = {"abcdefgh", "ABCDEFGH", "abcdefg", "abcdeg", "xy", "Abcdefgz"};
  const std::int32_t size = table.table().GetMemoryRecordSize();
  for (int i = 0; i < 500; ++i) {
    // 500 records share 25 ids from -12 to 12, and six stems with up to four extra letters, so
    // both equal keys and equal prefixes with different ends occur.
    const std::int32_t id = static_cast<std::int32_t>(rng() % 25) - 12;
    std::string name = stems[rng() % 6];
    for (int n = static_cast<int>(rng() % 5); n > 0; --n) name += "aAbB"[rng() % 4];
    const std::u16string wide = ansi_to_wide(name.substr(0, 9));
    const bool null_id = rng() % 10 == 0, null_name = rng() % 10 == 0, null_wide = rng() % 10 == 0;
    Record r;
    r.ref = table.add(null_id ? nullptr : &id, null_name ? nullptr : name.c_str(), null_wide ? nullptr : wide.c_str());
    // The table's buffer is copied right after the add, before the next record is written to it.
    r.buffer.assign(static_cast<const char*>(table.buffer()), static_cast<std::size_t>(size));
    r.stored.assign(static_cast<std::size_t>(keys.KeySize), '\0');
    keys.MakeKey(r.buffer.data(), r.stored.data());
    records.push_back(r);
  }
  // The model orders by the tree's own comparison: a cut text part orders
  // by its stored prefix first and by the full value only where the
  // prefixes tie (a collation is not prefix-consistent: "abcd" sorts before
  // "ABCD" though "abcdz" sorts after "ABCDa").
  auto model_less = [&](int a, int b) {
    // The references go into the comparison too, so that full values can be looked up where the
    // stored prefixes tie. Records that are still equal go by reference, so the set doesn't take
    // two records for the same one.
    const int c = keys.CompareKeys(records[a].stored.data(), records[b].stored.data(), true, 1,
                                   records[a].ref.data(), records[b].ref.data());
    return c != 0 ? c < 0 : TVFSBTreeKeyRef::CompareReferences(records[a].ref.data(), records[b].ref.data(), 6) < 0;
  };
  // Holds indexes into records, and the comparison reads records, which must not change while the
  // set is in use.
  std::set<int, decltype(model_less)> model(model_less);
  Tree t(*f.pm, keys);
  const std::int32_t root = t.root;
  std::string key(static_cast<std::size_t>(keys.KeySize), '\0');
  // Refills the one shared key buffer, so key is right only until the next call.
  auto make_key = [&](int i) { keys.MakeKey(records[i].buffer.data(), key.data()); };
  auto ids_of = [&](const std::vector<std::pair<std::string, std::string>>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.second);
    return out;
  };
  // Checks the structure, both walking directions and that the root has not moved. An ASSERT that
  // fails in here leaves only the lambda.
  auto verify = [&] {
    t.check();
    std::vector<std::string> expected;
    for (const int i : model) expected.push_back(records[i].ref);
    ASSERT_EQ(ids_of(t.walk(true)), expected);
    std::reverse(expected.begin(), expected.end());
    ASSERT_EQ(ids_of(t.walk(false)), expected);
    ASSERT_EQ(t.root, root);
    ASSERT_TRUE(t.read_root()->GetIsRoot());
  };
  std::vector<bool> present(records.size());
  for (int batch = 0; batch < 8; ++batch) {
    // In batches 0 to 4 a drawn record is put in if absent and taken out if present. In the last
    // three an absent record goes in only one time in three, so the tree shrinks and pages merge.
    const bool growing = batch < 5;
    for (int op = 0; op < 220; ++op) {
      const int i = static_cast<int>(rng() % records.size());
      make_key(i);
      if (!present[i] && (growing || rng() % 3 == 0)) {
        t.insert(key.data(), records[i].ref.data());
        model.insert(i);
        present[i] = true;
      } else if (present[i]) {
        ASSERT_TRUE(t.find(key.data(), records[i].ref.data())) << i;
        ASSERT_TRUE(t.remove(key.data(), records[i].ref.data())) << i;
        model.erase(i);
        present[i] = false;
      } else {
        // The record is not in the tree, though entries with an equal key may be. The removal must
        // go by the reference and leave those alone.
        ASSERT_FALSE(t.remove(key.data(), records[i].ref.data()));
      }
    }
    verify();
    t.commit();
  }
  // If everything fitted in one leaf, the batches would not have tried splits and merges between
  // pages.
  ASSERT_GE(t.depth(), 2);
  std::vector<int> left(model.begin(), model.end());
  std::shuffle(left.begin(), left.end(), rng);
  for (const int i : left) {
    make_key(i);
    ASSERT_TRUE(t.remove(key.data(), records[i].ref.data()));
    model.erase(i);
  }
  // The model is empty now, so both walks must give nothing and the root must still be the first
  // page.
  verify();
  EXPECT_TRUE(t.read_root()->GetIsLeaf());
  EXPECT_EQ(t.read_root()->GetEntryCount(), 0);
  t.commit();
  const auto check = test::check_disk_file(f.name, {t.root});
  EXPECT_TRUE(check.errors.empty()) << check.text();
  EXPECT_TRUE(check.leaks.empty()) << check.text();
}

// The sets cover an integer key with NULLs, a descending caseless text cut at 6 with a second
// column behind it, and two cut texts in a row. With a length of 6, "abcdefgh" and "abcdefg" store
// the same prefix, so the full values have to decide.
INSTANTIATE_TEST_SUITE_P(
    Columns, VfsBTreeModel,
    ::testing::Values(Config{"IntegerWithNulls", {{u"ID"}}},
                      Config{"CutNameDescendingCaseless", {{u"NAME", "DESC", "NO_CASE", 6}, {u"ID"}}},
                      Config{"CutWideThenCutName", {{u"W", "ASC", "NO_CASE", 8}, {u"NAME", "ASC", "CASE", 4}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nelvo::vfs
