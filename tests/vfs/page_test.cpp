// The page manager base on a small in-memory store: sessions' private
// changes, commit and rollback, the shared cache and its eviction rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "sqlbase/excepts.h"
#include "vfs/file_format.h"
#include "vfs/page.h"

namespace nelvo::vfs {
namespace {

template <typename F>
std::int32_t code_of(F&& f) {
  try {
    f();
  } catch (const sql::EVFSException& e) {
    return e.ErrorCode;
  }
  return 0;
}

class StorePageManager final : public TVFSPageManager {
 public:
  StorePageManager() : TVFSPageManager(128, 40) {}
  void InternalAllocatePage(TVFSPage& page) override {
    page.PageNo = next++;
    page.AllocBuffer();
  }
  void InternalFreePage(std::int32_t no) override { returned.insert(no); }
  bool InternalReadPage(TVFSPage& page) override {
    ++reads;
    auto it = store.find(page.PageNo);
    if (it == store.end()) return false;
    page.AllocBuffer();
    std::memcpy(page.Buffer, it->second.data(), 128);
    return true;
  }
  void InternalWritePage(TVFSPage& page) override {
    store[page.PageNo] = std::string(reinterpret_cast<char*>(page.Buffer), 128);
    ++writes;
  }
  // A committed page of a type holding a byte.
  void put(std::int32_t no, std::int16_t type, char value) {
    std::string bytes(128, '\0');
    TVFSPageHeader h;
    h.PageType = type;
    h.Pack(bytes.data());
    bytes[40] = value;
    store[no] = bytes;
  }
  std::map<std::int32_t, std::string> store;
  std::set<std::int32_t> returned;
  std::int32_t next = 100;
  int reads = 0, writes = 0;
};

TEST(VfsPages, SessionsSeeTheirOwnChangesUntilCommit) {
  StorePageManager m;
  m.put(5, ptTableRecord, 'a');
  EXPECT_EQ(code_of([&] { m.GetPage(-1, 5, false, 255); }), 20186);
  TVFSPage* a = m.GetPage(1, 5, false, ptTableRecord);
  EXPECT_EQ(code_of([&] { m.GetPage(2, 5, false, ptTableRecord); }), 20090);
  a->GetData()[0] = 'A';
  a->Dirty = true;
  m.ReleasePage(a);
  // B reads the committed version from the store.
  TVFSPage* b = m.GetPage(2, 5, false, ptTableRecord);
  EXPECT_EQ(b->GetData()[0], 'a');
  m.ReleasePage(b);
  m.CommitSession(1);
  TVFSPage* b2 = m.GetPage(2, 5, false, ptTableRecord);
  EXPECT_EQ(b2->GetData()[0], 'A');
  EXPECT_EQ(m.SharedCache.Count(), 1);  // one entry for the number
  m.ReleasePage(b2);
  m.Close();
}

TEST(VfsPages, TypesReadsCommitAndRollback) {
  StorePageManager m;
  m.put(7, ptTableIndex, 'x');
  EXPECT_EQ(code_of([&] { m.GetPage(1, 7, false, ptTableRecord); }), 20153);
  EXPECT_EQ(m.SharedCache.Count(), 0);
  TVFSPage* any = m.GetPage(1, 7, false, 255);
  m.ReleasePage(any);
  m.SharedCache.Delete(7);
  delete any;
  m.SuspendChecks = true;
  m.ReleasePage(m.GetPage(1, 7, false, ptTableRecord));
  m.SuspendChecks = false;

  const int before = m.reads;
  EXPECT_EQ(code_of([&] { m.GetPage(1, 99, false, 255); }), 20299);
  EXPECT_EQ(code_of([&] { m.GetPage(1, 99, false, 255); }), 20299);
  EXPECT_EQ(m.reads, before + 2);  // asked again, read again

  // Commit with a page still in use writes nothing.
  TVFSPage* held = m.GetPage(3, 7, false, 255);
  held->Dirty = true;
  EXPECT_EQ(code_of([&] { m.CommitSession(3); }), 20152);
  EXPECT_EQ(m.writes, 0);
  m.ReleasePage(held);
  m.CommitSession(3);
  EXPECT_EQ(m.writes, 1);

  // Rollback gives the allocated numbers back and drops the changes.
  for (int i = 0; i < 3; ++i) m.ReleasePage(m.AllocatePage(4, ptTableBlob));
  m.RollbackSession(4);
  EXPECT_EQ(m.returned, (std::set<std::int32_t>{100, 101, 102}));
  EXPECT_EQ(m.writes, 1);
  // Freed numbers go back only at commit.
  m.FreePage(5, 7);
  EXPECT_TRUE(m.returned.count(7) == 0);
  m.CommitSession(5);
  EXPECT_TRUE(m.returned.count(7) == 1);
  EXPECT_EQ(m.SharedCache.GetPage(7), nullptr);
  TVFSPage* open = m.AllocatePage(6, ptTableBlob);
  EXPECT_EQ(code_of([&] { m.Close(); }), 20097);
  m.ReleasePage(open);
}

TEST(VfsPages, SortedListAndTheEvictionRule) {
  TVFSSortedPageList list;
  EXPECT_EQ(code_of([&] { list.Delete(3); }), 20165);
  StorePageManager m;
  TVFSPage p1(m), p2(m);
  p1.PageNo = 4;
  p2.PageNo = 2;
  list.Add(&p1);
  list.Add(&p2);
  EXPECT_EQ(list.At(0), &p2);
  EXPECT_EQ(list.Capacity(), 2000);
  try {
    list.Delete(9);
    ADD_FAILURE();
  } catch (const sql::EVFSException& e) {
    EXPECT_NE(std::string(e.what()).find("key = 9, itemCount = 2"), std::string::npos);
    EXPECT_EQ(e.ErrorCode, 20166);
  }
  EXPECT_EQ(list.FindLeastRecentlyUsed(), &p1);
  list.Touch(&p1);
  EXPECT_EQ(list.FindLeastRecentlyUsed(), &p2);
  list.Clear();

  m.CacheLimit = 1000;
  for (int i = 0; i <= 1001; ++i) m.put(i, ptTableRecord, 'r');
  for (int i = 0; i < 1000; ++i) m.ReleasePage(m.GetPage(1, i, false, 255));
  EXPECT_EQ(m.SharedCache.Count(), 1000);
  m.ReleasePage(m.GetPage(1, 1000, false, 255));  // 1001 cached: the oldest, page 0, leaves
  EXPECT_EQ(m.SharedCache.Count(), 1000);
  EXPECT_EQ(m.SharedCache.GetPage(0), nullptr);
  TVFSPage* pinned = m.GetPage(2, 1, false, 255);  // now the oldest, and in use
  m.ReleasePage(m.GetPage(1, 1001, false, 255));
  EXPECT_EQ(m.SharedCache.Count(), 1001);  // nothing leaves
  m.ReleasePage(pinned);                   // back to the limit: page 2, now the oldest, leaves
  EXPECT_EQ(m.SharedCache.Count(), 1000);
  // A session's new pages count against the cache: while the two fill it,
  // each new page takes the place of the cached page used least recently
  // (pages 3 to 12 here; page 1 was used last).
  m.next = 5000;  // numbers no cached page has
  for (int i = 0; i < 10; ++i) m.ReleasePage(m.AllocatePage(3, ptTableRecord));
  EXPECT_EQ(m.SharedCache.Count(), 990);
  EXPECT_EQ(m.SharedCache.GetPage(3), nullptr);
  EXPECT_EQ(m.SharedCache.GetPage(12), nullptr);
  EXPECT_NE(m.SharedCache.GetPage(13), nullptr);
  EXPECT_NE(m.SharedCache.GetPage(1), nullptr);
  m.RollbackSession(3);
  m.Close();
}

// The spill map against a model: keys crowded into few home positions
// (multiples of the table size collide) and spread ones, many erases in
// the middle of probe runs, growth, and a clear.
TEST(VfsPages, SpillMapFollowsItsModel) {
  TVFSSpillMap map;
  std::map<std::int32_t, std::int64_t> model;
  std::mt19937 rng(8);
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 60000; ++i) {
      const std::int32_t key = rng() % 2 == 0 ? static_cast<std::int32_t>(rng() % 64) * 4096
                                              : static_cast<std::int32_t>(rng() % 5000);
      const unsigned op = rng() % 3;
      if (op == 0) {
        map.erase(key);
        model.erase(key);
      } else if (op == 1) {
        const std::int64_t slot = rng();
        map.set(key, {slot, slot % 2 == 0});
        model[key] = slot;
      } else {
        const TVFSSpillMap::Spilled* found = map.find(key);
        const auto it = model.find(key);
        ASSERT_EQ(found != nullptr, it != model.end()) << key;
        if (found) {
          ASSERT_EQ(found->slot, it->second);
          ASSERT_EQ(found->encrypt, it->second % 2 == 0);
        }
      }
      ASSERT_EQ(map.size(), model.size());
    }
    std::map<std::int32_t, std::int64_t> seen;
    map.each([&](std::int32_t key, const TVFSSpillMap::Spilled& v) { seen[key] = v.slot; });
    ASSERT_EQ(seen, model);
    EXPECT_EQ(map.find(-1), nullptr);
    map.clear();
    model.clear();
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(map.find(0), nullptr);
  }
}

// The least recently used page of a list against a model (the smallest
// stamp of the last add or touch) through a long mix of adds, touches and
// deletes and batch removals, so that its record of uses is compacted many times over.
// Lookups by number, positions and the ascending order are checked against
// the model on the way.
TEST(VfsPages, LeastRecentlyUsedFollowsAddsTouchesAndDeletes) {
  StorePageManager m;
  std::vector<std::unique_ptr<TVFSPage>> pages;
  for (int i = 0; i < 40; ++i) {
    pages.push_back(std::make_unique<TVFSPage>(m));
    pages.back()->PageNo = (i * 37) % 101;
  }
  TVFSSortedPageList list;
  std::map<std::int32_t, std::int64_t> model;  // page number -> when last used
  std::int64_t clock = 0;
  std::uint32_t rng = 12345;
  const auto next = [&rng] { return rng = rng * 1103515245u + 12345u, (rng >> 8) % 1000; };
  for (int op = 0; op < 20000; ++op) {
    TVFSPage* p = pages[next() % pages.size()].get();
    const bool in = model.count(p->PageNo) > 0;
    const std::uint32_t r = next();
    if (!in) {
      list.Add(p);
      model[p->PageNo] = ++clock;
    } else if (r < 600) {
      list.Touch(p);
      model[p->PageNo] = ++clock;
    } else if (r < 620) {
      // A batch: every page whose number has the drawn remainder.
      const std::int32_t rest = static_cast<std::int32_t>(next() % 5);
      list.RemoveIf([&](const TVFSPage* q) { return q->PageNo % 5 == rest; });
      for (auto it = model.begin(); it != model.end();) it = it->first % 5 == rest ? model.erase(it) : std::next(it);
    } else {
      list.Delete(p->PageNo);
      model.erase(p->PageNo);
    }
    ASSERT_EQ(list.Count(), static_cast<std::int32_t>(model.size()));
    if (op % 97 == 0) {
      for (std::int32_t no = -1; no <= 101; ++no) {
        const TVFSPage* found = list.GetPage(no);
        ASSERT_EQ(found != nullptr, model.count(no) > 0) << no << " after operation " << op;
        if (found) {
          ASSERT_EQ(found->PageNo, no);
        }
        const std::int32_t at = list.IndexOf(no);
        ASSERT_EQ(at >= 0, found != nullptr);
        if (at >= 0) {
          ASSERT_EQ(list.At(at), found);
        }
      }
      std::int32_t i = 0;
      for (const auto& [no, used] : model) {
        ASSERT_EQ(list.At(i)->PageNo, no);
        ASSERT_EQ(list.StampAt(i) > 0, true);
        ++i;
      }
    }
    if (model.empty()) {
      EXPECT_EQ(list.FindLeastRecentlyUsed(), nullptr);
      continue;
    }
    const auto oldest = std::min_element(model.begin(), model.end(),
                                         [](const auto& a, const auto& b) { return a.second < b.second; });
    ASSERT_EQ(list.FindLeastRecentlyUsed()->PageNo, oldest->first) << "after operation " << op;
  }
  list.Clear();
  EXPECT_EQ(list.FindLeastRecentlyUsed(), nullptr);
}

}  // namespace
}  // namespace nelvo::vfs
