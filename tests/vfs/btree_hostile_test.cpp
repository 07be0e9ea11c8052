// Damaged index pages: counts, sizes, flags and links that no sound tree
// holds give engine errors (never a read past a page or an endless
// descent), and the fuzz target's corpus replays.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "support/btree_support.h"
#include "vfs/btree_page_index.h"

#define NELVO_FUZZ_REPLAY
#include "fuzz/vfs/btree_fuzz.cpp"
#include "support/source_paths.h"

namespace nelvo::vfs {
namespace {

using testing::error_code_of;
using testing::int_key;
using testing::Tree;
using testing::TreeFile;
using testing::value_ref;

// Every operation on the damaged tree ends, with or without an engine error.
void run_everything(Tree& t) {
  // Swallows engine errors only; any other exception leaves the helper and fails the test. Each
  // operation has its own call, so an error in one does not keep the next from running.
  auto quietly = [](const std::function<void()>& f) {
    try {
      f();
    } catch (const sql::EVFSException&) {
    }
  };
  TVFSKeyPath path;
  quietly([&] { t.read_root()->First(t.session, path); });
  quietly([&] { t.read_root()->Last(t.session, path); });
  // Tries the search codes 0 to 5 in both directions, with a key that the undamaged tree holds.
  for (std::uint8_t c = 0; c <= 5; ++c)
    for (const bool forward : {true, false}) quietly([&] { t.find_key(forward, c, int_key(1500).data(), path); });
  quietly([&] { t.find(int_key(77).data(), value_ref(1).data()); });
  // The odd keys 201 to 799 are new to a tree of even keys, so these are real insertions. The
  // first engine error ends the whole loop.
  quietly([&] {
    for (int k = 100; k < 400; ++k) t.insert(int_key(2 * k + 1).data(), value_ref(1).data());
  });
  quietly([&] {
    for (int k = 0; k < 300; ++k) t.remove(int_key(2 * k).data(), value_ref(1).data());
  });
  // Comes last because it gives up the tree's pages, which leaves nothing for the other operations
  // to walk.
  quietly([&] { t.read_root()->FreePages(t.session, true); });
}

// Builds and commits one sound tree, then damages a single page per case without committing. The
// integrity check must report the expected code, the ordinary operations must end, and a rollback
// brings back the sound tree for the next case.
TEST(VfsBTreeHostile, DamagedPagesGiveEngineErrors) {
  TreeFile f;
  TVFSPageKeyRef keys;
  Tree t(*f.pm, keys);
  // Descending: half-full leaves, so three levels.
  for (int k = 2999; k >= 0; --k) t.insert(int_key(2 * k).data(), value_ref(1).data());
  // The cases need a root, an inner node and a leaf that are three different pages.
  ASSERT_EQ(t.depth(), 3);
  std::int32_t record_page;
  {
    // A page of another type for a child link to point at. It is allocated before the commit, so
    // the rollbacks between cases leave it in place.
    TVFSPage* p = f.pm->AllocatePage(1, ptTableRecord);
    record_page = p->PageNo;
    f.pm->ReleasePage(p);
  }
  t.commit();
  std::int32_t node, leaf;
  {
    auto root = t.read_root();
    node = root->GetChildPageNo(0);
    // Child 2 of the leftmost node is an inner leaf with neighbours, so its links to both sides
    // can be damaged.
    leaf = t.read(node)->GetChildPageNo(2);
  }
  // The damage function gets a view of the page and edits it in place; the code is the one the
  // integrity check must raise, not the one other operations may meet.
  struct Case {
    const char* what;
    std::function<std::int32_t()> page;  // which page is damaged
    std::function<void(TVFSBTreePage&)> damage;
    std::int32_t code;  // of the integrity check
  };
  auto at = [](std::int32_t no) { return [no] { return no; }; };
  // The codes separate the kinds of damage: bad headers and misordered entries give 20028, while a
  // child link back to the page itself or to an ancestor gives 20032.
  const std::vector<Case> cases = {
      {"entry count past the page", at(t.root), [](TVFSBTreePage& p) { p.SetEntryCount(1000); }, 20028},
      {"key size 0", at(t.root), [](TVFSBTreePage& p) { p.SetKeySize(0); }, 20028},
      {"key size beyond the page", at(leaf), [](TVFSBTreePage& p) { p.SetKeySize(4000); }, 20028},
      {"extra header beyond the page", at(leaf), [](TVFSBTreePage& p) { p.SetExtraHeaderSize(60000); }, 20028},
      {"leaf flag 7", at(leaf), [](TVFSBTreePage& p) { p.GetData()[1] = 7; }, 20028},
      {"node without entries", at(node), [](TVFSBTreePage& p) { p.SetEntryCount(0); }, 20028},
      {"child is the page itself", at(t.root),
       [](TVFSBTreePage& p) { std::memcpy(p.GetEntryRef(0), &p.Page->PageNo, 4); }, 20032},
      {"child is an ancestor", at(node),
       [&t](TVFSBTreePage& p) { std::memcpy(p.GetEntryRef(0), &t.root, 4); }, 20032},
      {"child past the file", at(node),
       [](TVFSBTreePage& p) { const std::int32_t n = 1 << 30; std::memcpy(p.GetEntryRef(0), &n, 4); }, 20033},
      {"child is a map page", at(node),
       [](TVFSBTreePage& p) { const std::int32_t n = 0; std::memcpy(p.GetEntryRef(0), &n, 4); }, 30434},
      {"child is a record page", at(node),
       [&](TVFSBTreePage& p) { std::memcpy(p.GetEntryRef(0), &record_page, 4); }, 20153},
      {"neighbour past the file", at(leaf), [](TVFSBTreePage& p) { p.SetNextPageNo(1 << 30); }, 20034},
      {"neighbour is the page itself", at(leaf), [](TVFSBTreePage& p) { p.SetPrevPageNo(p.Page->PageNo); }, 20033},
      {"entries out of order", at(leaf),
       [](TVFSBTreePage& p) { p.SetEntryKey(4, int_key(1 << 30).data()); }, 20028},
  };
  for (const auto& c : cases) {
    {
      // Damaged through the raw page: the header checks must not stand in the way.
      TVFSPage* raw = f.pm->GetPage(1, c.page(), true, ptTableIndex);
      TVFSBTreePage page(*f.pm, keys);
      page.Page = raw;
      c.damage(page);
      page.SetModified();
    }
    EXPECT_EQ(error_code_of([&] { t.check(); }), c.code) << c.what;
    run_everything(t);
    // Drops the damage together with whatever run_everything inserted, removed or freed.
    f.pm->RollbackSession(1);
    t.check();  // the committed tree is whole again
  }
  // A descent that meets its own path stops.
  {
    // Points the first child of the leftmost node back at the root, so a descent along the left
    // edge goes root, node, root.
    TVFSPage* raw = f.pm->GetPage(1, node, true, ptTableIndex);
    TVFSBTreePage page(*f.pm, keys);
    page.Page = raw;
    std::memcpy(page.GetEntryRef(0), &t.root, 4);
    page.SetModified();
  }
  TVFSKeyPath path;
  // All three calls take that left edge: First by definition, key 0 as the smallest key, and -1
  // because it sorts before it. Each must stop when the root turns up a second time.
  EXPECT_EQ(error_code_of([&] { t.read_root()->First(t.session, path); }), 20032);
  EXPECT_EQ(error_code_of([&] { t.find_key(true, scEqual, int_key(0).data(), path); }), 20032);
  EXPECT_EQ(error_code_of([&] { t.insert(int_key(-1).data(), value_ref(1).data()); }), 20032);
  f.pm->RollbackSession(1);
}

// --- the fuzz target ----------------------------------------------------------------------

std::string slurp(const std::filesystem::path& p) {
  // Binary mode keeps the bytes unchanged. A file that cannot be opened gives an empty string.
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Seeds: trees the engine made, of page keys and of record keys, and one
// whose node points back at the root.
std::vector<std::pair<std::string, std::string>> btree_seeds() {
  using namespace btree_fuzz;
  std::vector<std::pair<std::string, std::string>> seeds;
  auto page_tree = [](bool circular) {
    MemoryPageManager pm;
    TVFSPageKeyRef keys;
    testing::Tree t(pm, keys);
    // 7919 and 1000 share no factor, so the 500 keys are distinct but arrive scattered: 0, 919,
    // 838 and so on.
    for (int k = 0; k < 500; ++k) t.insert(int_key((k * 7919) % 1000).data(), value_ref(k % 9 + 1).data());
    // The link is damaged before the commit, so that the page image taken below contains the loop.
    if (circular) {
      auto root = t.read_root();
      auto child = t.read(root->GetChildPageNo(1));
      std::memcpy(child->GetEntryRef(0), &t.root, 4);
      child->SetModified();
    }
    t.commit();
    // A seed is one byte for the key kind, 0 for page keys and 1 for record keys, followed by the
    // page image. Page seeds also carry a key behind the image.
    return std::string(1, '\0') + pm.image() + int_key(420);
  };
  seeds.emplace_back("pages", page_tree(false));
  seeds.emplace_back("circular", page_tree(true));
  MemoryPageManager pm;
  TVFSRecordKeyRef keys;
  make_record_keys(keys);
  testing::Tree t(pm, keys);
  for (int i = 0; i < 30; ++i) {
    // The 27 key bytes are filled by hand: name from byte 1, wide text from byte 10, number in
    // bytes 23 to 26; the rest stay zero. Names repeat every 11 entries, so 0, 11 and 22 share
    // "n0" but have the wide texts "wa", "wc" and "wb".
    std::string key(27, '\0'), ref(6, '\0');
    const std::string name = "n" + std::to_string(i % 11);  // short: the prefixes decide
    std::memcpy(key.data() + 1, name.data(), name.size());
    const char16_t wide[] = {u'w', static_cast<char16_t>(u'a' + i % 3), 0};
    std::memcpy(key.data() + 10, wide, sizeof wide);
    std::memcpy(key.data() + 23, &i, 4);
    std::memcpy(ref.data(), &i, 4);
    t.insert(key.data(), ref.data());
  }
  t.check();
  t.commit();
  seeds.emplace_back("records", std::string(1, '\1') + pm.image());
  return seeds;
}

TEST(VfsBTreeHostile, FuzzCorpusReplays) {
  const std::filesystem::path corpus = nelvo::testing::source_dir() / "tests/fuzz/vfs/btree_corpus";
  const auto seeds = btree_seeds();
  // Writing the seeds is opt-in and comes before the directory is read, so a newly created corpus
  // is replayed in the same run.
  if (std::getenv("NELVO_WRITE_SEEDS")) {
    std::filesystem::create_directories(corpus);
    for (const auto& [name, bytes] : seeds) std::ofstream(corpus / name, std::ios::binary) << bytes;
  }
  // The seeds are replayed from memory as well, so they are covered even if the files on disk
  // differ.
  for (const auto& [name, bytes] : seeds) fuzz_btree(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    const std::string bytes = slurp(entry.path());
    fuzz_btree(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    ++n;
  }
  // An empty corpus directory would otherwise pass without replaying a single file.
  EXPECT_GT(n, 0);
}

}  // namespace
}  // namespace nelvo::vfs
