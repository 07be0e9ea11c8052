// The table pages cache: lock counts and known states per session and table,
// page stamps, and which cached pages a multi-user connection trusts without
// asking the file.
#include <gtest/gtest.h>

#include "vfs/support/disk_table_support.h"
#include "vfs/table_pages_cache.h"

namespace nelvo::vfs::disk_tables {
namespace {

TEST(VfsTablePagesCache, LockCountsAndStates) {
  TVFSDiskTablePagesCacheManager c;
  constexpr std::int32_t s = 3, t = 40;
  std::int32_t state = 0;
  // Steps and what the session knows afterwards.
  struct Step {
    const char* what;
    std::function<void()> run;
    bool known;
    std::int32_t state;
  } steps[] = {
      {"a state without a lock is kept until a lock comes", [&] { c.SetState(s, t, 9); }, true, 9},
      {"first read lock forgets", [&] { c.IncReadLocks(s, t); }, false, -1},
      {"set", [&] { c.SetState(s, t, 5); }, true, 5},
      {"a known state is never overwritten", [&] { c.SetState(s, t, 6); }, true, 5},
      {"second read lock keeps it", [&] { c.IncReadLocks(s, t); }, true, 5},
      {"commit lock keeps it", [&] { c.IncCommitLocks(s, t); }, true, 5},
      {"one read released", [&] { c.DecReadLocks(s, t); }, true, 5},
      {"the other read released", [&] { c.DecReadLocks(s, t); }, true, 5},
      {"a read below zero stays zero", [&] { c.DecReadLocks(s, t); }, true, 5},
      {"last lock released forgets", [&] { c.DecCommitLocks(s, t); }, false, -1},
      {"counter 0x7FFFFFFF", [&] { c.IncReadLocks(s, t), c.SetState(s, t, 0x7FFFFFFF); }, true, 0x7FFFFFFF},
  };
  for (const auto& step : steps) {
    step.run();
    EXPECT_EQ(c.IsStateKnown(s, t), step.known) << step.what;
    EXPECT_EQ(c.GetSessionInfo(s).FindTable(t).State, step.state) << step.what;
  }
  // The current table decides; without one there is no state.
  EXPECT_FALSE(c.GetCurrentTableState(s, state));
  c.PushCurrentTable(s, t + 1);
  EXPECT_FALSE(c.GetCurrentTableState(s, state));  // no lock on it
  EXPECT_EQ(state, -1);
  c.PushCurrentTable(s, t);
  EXPECT_TRUE(c.GetCurrentTableState(s, state));
  EXPECT_EQ(state, 0x7FFFFFFF);
  c.PopCurrentTable(s, t + 1);
  EXPECT_TRUE(c.GetCurrentTableState(s, state));
  c.PopCurrentTable(s, t);
  EXPECT_FALSE(c.GetCurrentTableState(s, state));
  // Tables in order of first use; sessions at id + 2.
  EXPECT_EQ(c.GetSessionInfo(s).Tables.size(), 2u);
  EXPECT_EQ(c.GetSessionInfo(s).Tables[0].TableID, t);
  TVFSDiskTablePagesCacheManager d;
  d.GetSessionInfo(-2);
  EXPECT_EQ(d.SessionSlots(), 1u);
  d.GetSessionInfo(-1);
  EXPECT_EQ(d.SessionSlots(), 2u);
  d.GetSessionInfo(5);
  EXPECT_EQ(d.SessionSlots(), 8u);
}

class VfsTablePagesCacheFile : public ::testing::Test {
 protected:
  void SetUp() override {
    name = dir.file("t.uid");
    create_database(name);
    auto pm = open_database(name);
    TVFSPageHold page(*pm, pm->AllocatePage(kSystemSession, ptTableRecord));
    page_no = page->PageNo;
    page->GetData()[0] = 1;
    page.reset();
    pm->CommitSession(kSystemSession);
  }
  // Another connection writes the page's first byte (0: frees it).
  void other_writes(unsigned char value) {
    auto pm = open_database(name, true);
    if (value == 0) {
      pm->FreePage(4, page_no);
    } else {
      TVFSPageHold page(*pm, pm->GetPage(4, page_no, true, ptTableRecord));
      page->GetData()[0] = value;
      page->Dirty = true;
    }
    pm->CommitSession(4);
  }
  unsigned char first_byte(TVFSDiskPageManager& pm, std::int32_t session) {
    TVFSPageHold page(pm, pm.GetPage(session, page_no, true, ptTableRecord));
    return page->GetData()[0];
  }

  core::ScopedManualClock clock;
  ScratchDir dir;
  std::string name;
  std::int32_t page_no = -1;
};

TEST_F(VfsTablePagesCacheFile, SingleUserStampsNothing) {
  auto pm = open_database(name);
  ASSERT_FALSE(pm->MultiUser);
  pm->TablePagesCache.IncReadLocks(1, 7);
  pm->TablePagesCache.SetState(1, 7, 3);
  pm->TablePagesCache.PushCurrentTable(1, 7);
  TVFSPageHold page(*pm, pm->GetPage(1, page_no, true, ptTableRecord));
  EXPECT_TRUE(pm->IsPageCurrent(1, *page.get()));
  pm->MarkPageCurrent(1, *page.get());
  EXPECT_TRUE(page->TableStates.empty());
}

TEST_F(VfsTablePagesCacheFile, StampsSpareReadsUntilTheStateMoves) {
  auto pm = open_database(name, true);
  ASSERT_TRUE(pm->MultiUser);
  auto& cache = pm->TablePagesCache;
  constexpr std::int32_t s = 5, t = 7;
  // No current table: no stamp, and every checked read asks the file.
  EXPECT_EQ(first_byte(*pm, s), 1);
  {
    TVFSPageHold page(*pm, pm->GetPage(s, page_no, true, ptTableRecord));
    EXPECT_FALSE(pm->IsPageCurrent(s, *page.get()));
    EXPECT_TRUE(page->TableStates.empty());
  }
  other_writes(2);
  EXPECT_EQ(first_byte(*pm, s), 2);
  // Under a read lock with a known state the page is stamped; while the
  // state stays, the cached copy is trusted without a look at the file.
  cache.IncReadLocks(s, t);
  cache.SetState(s, t, 100);
  cache.PushCurrentTable(s, t);
  EXPECT_EQ(first_byte(*pm, s), 2);
  {
    TVFSPageHold page(*pm, pm->GetPage(s, page_no, true, ptTableRecord));
    std::int32_t stamp = -1;
    EXPECT_TRUE(page->GetTableState(s, stamp));
    EXPECT_EQ(stamp, 100);
    EXPECT_EQ(page->TableStates.size(), 8u);
    EXPECT_FALSE(page->GetTableState(2, stamp));
  }
  other_writes(3);
  EXPECT_EQ(first_byte(*pm, s), 2);
  // Another commit moved the table's state: the page is read again.
  cache.PopCurrentTable(s, t);
  cache.DecReadLocks(s, t);
  cache.IncReadLocks(s, t);
  cache.SetState(s, t, 101);
  cache.PushCurrentTable(s, t);
  EXPECT_EQ(first_byte(*pm, s), 3);
  // A page the file marks freed keeps its content and takes the mark.
  cache.PopCurrentTable(s, t);
  other_writes(0);
  TVFSPageHold page(*pm, pm->GetPage(s, page_no, true, ptTableRecord));
  EXPECT_EQ(page->GetData()[0], 3);
  EXPECT_EQ(TVFSPageHeader::Unpack(page->Buffer).WriteCounter, kDeadPageCounter);
}

}  // namespace
}  // namespace nelvo::vfs::disk_tables
