// Record pages and the disk record manager on a real database file: slot
// layout, page ownership, storage-order navigation, record numbers, the
// record-page index and its repair.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <set>

#include "vfs/support/disk_table_support.h"

namespace nelvo::vfs::disk_tables {
namespace {

// The object id written as owner into this table's pages. Tests that need a second table in the
// same file use kTable + 1.
constexpr std::int32_t kTable = 77;

TEST(VfsRecordPages, RecordsPerPage) {
  // A page holds one bit per slot, rounded up to whole bytes, and then the records, and the sum
  // must stay below the payload. With 4055 bytes stored, 1 + 4055 is 4056 and not below it, so
  // none fit; with 4054 one does. With 1 byte stored, 3604 records need 451 + 3604 = 4055.
  struct Case {
    std::int32_t payload, stored, expected;
  } cases[] = {{4056, 4055, 0}, {4056, 4054, 1}, {4056, 100, 40}, {4056, 1, 3604}, {4056, 2028, 1}, {4056, 2027, 2}};
  for (const auto& c : cases) {
    const std::int32_t n = RecordsPerPageFor(c.payload, c.stored);
    EXPECT_EQ(n, c.expected) << c.stored;
    if (n > 0) {
      EXPECT_LT((n + 7) / 8 + n * c.stored, c.payload) << c.stored;
    }
  }
  ScratchDir dir;
  create_database(dir.file("t.uid"));
  auto pm = open_database(dir.file("t.uid"));
  TVFSBaseFieldManager fields(nullptr);
  TVFSDiskRecordManager rm(*pm, fields);
  // The same limit seen from the record manager: a record size that leaves no slot on a page is
  // refused with an error, and one byte less is accepted with a single slot.
  EXPECT_EQ(error_of([&] { rm.Initialize(4100, 4055, 1); }), 20174);
  EXPECT_EQ(error_of([&] { rm.Initialize(4100, 4054, 1); }), 0);
  EXPECT_EQ(rm.RecordsPerPage(), 1);
}

class VfsDiskRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    // Version 3.0 matters: the check of a page's owner, which several tests rely on, is not made
    // for formats below 2.99.
    create_database(dir.file("t.uid"), 3.0);
    pm = open_database(dir.file("t.uid"));
    table = std::make_unique<DiskTable>(*pm, kTable);
    table->create();
  }
  // Returns the id the manager chose: A is the page and B the slot on it. Nothing is committed
  // here, so each test decides when its session's changes become visible.
  TVFSRecordID insert(std::int32_t id, std::int32_t session = 1) {
    auto b = table->buffer();
    DiskTable::set_id(b, id);
    TVFSRecordID rid;
    EXPECT_TRUE(table->records->InsertRecord(session, b.data(), rid));
    return rid;
  }
  // The record ids in the order a scan delivers them, which is storage order.
  std::vector<std::int32_t> ids(std::int32_t session = 1) {
    std::vector<std::int32_t> out;
    for (auto& [id, value] : table->all(session)) out.push_back(id);
    return out;
  }
  // Replaces the fixture's buffer on every call, so DiskTable::id_of(buffer) refers to the latest
  // get only. Pass either a starting id or one of the two flags.
  TVFSNavigationInfo get(std::uint8_t mode, TVFSRecordID from, bool before_first = false, bool after_last = false,
                         std::int32_t session = 1) {
    buffer = table->buffer();
    TVFSNavigationInfo info;
    info.Mode = mode;
    info.RecordID = from;
    info.BeforeFirst = before_first;
    info.AfterLast = after_last;
    info.RecordBuffer = buffer.data();
    table->records->GetRecord(session, info);
    return info;
  }

  // The order matters on teardown: members go in reverse, so the table is destroyed before the
  // page manager it refers to, and that before the directory holding the file.
  core::ScopedManualClock clock;
  ScratchDir dir;
  std::unique_ptr<TVFSDiskPageManager> pm;
  std::unique_ptr<DiskTable> table;
  std::vector<unsigned char> buffer;
};

TEST_F(VfsDiskRecords, NewPageSlotsAndFreeing) {
  auto& rm = *table->records;
  const TVFSRecordID first = insert(1);
  EXPECT_EQ(first.B, 0);
  {
    TVFSPageHold page(*pm, pm->GetPage(1, first.A, true, ptTableRecord));
    const auto h = TVFSPageHeader::Unpack(page->Buffer);
    EXPECT_EQ(h.PageType, ptTableRecord);
    EXPECT_EQ(h.OwnerObjectId, kTable);
    EXPECT_TRUE(rm.IsOwnRecordPage(*page.get()));
  }
  insert(2);
  insert(3);
  EXPECT_TRUE(rm.DeleteRecord(1, {first.A, 1}));
  // Deleting an empty slot returns false and changes nothing, which the update counter below
  // confirms.
  EXPECT_FALSE(rm.DeleteRecord(1, {first.A, 1}));
  // The lowest free slot is taken again: storage order is not insertion order.
  EXPECT_EQ(insert(4).B, 1);
  EXPECT_EQ(ids(), (std::vector<std::int32_t>{1, 4, 3}));
  // Four inserts less one delete leave 3 records. The update counter only goes up: 4 + 1 = 5, with
  // the failed delete not counted.
  EXPECT_EQ(rm.RecordCount, 3);
  EXPECT_EQ(rm.UpdateCounter, 5);
  pm->CommitSession(1);
  // Deleting the page's last record frees it at commit and drops it from the index.
  for (std::int16_t s = 0; s < 3; ++s) EXPECT_TRUE(rm.DeleteRecord(1, {first.A, s}));
  // The page has no records left but still counts as used, so a rollback could bring them back.
  // Only the commit gives it up.
  EXPECT_TRUE(pm->FreeSpace()->IsPageUsed(first.A));
  pm->CommitSession(1);
  EXPECT_FALSE(pm->FreeSpace()->IsPageUsed(first.A));
  std::int32_t page_no = -1;
  EXPECT_FALSE(rm.PageIndex().GetFirstPage(1, page_no));
  // The index must be consistent with no page in it, and the next insert must start a new page at
  // slot 0.
  rm.CheckRecordPageIndex(1);
  EXPECT_EQ(insert(5).B, 0);
  rm.UpdateCounter = 0;
}

TEST_F(VfsDiskRecords, GetRecordAnswers) {
  auto& rm = *table->records;
  // An empty table answers 2 whatever the mode and flags.
  for (std::uint8_t mode : {grmCurrent, grmNext, grmPrior})
    for (bool bf : {false, true}) EXPECT_EQ(get(mode, {1, 0}, bf, !bf).Result, grEOF);
  // Records on three pages.
  const std::int32_t per = rm.RecordsPerPage();
  // With fewer than 150 records to a page, 300 records need at least three pages. The slot number
  // 200 used below is then certain to lie past the end of a page.
  ASSERT_LT(2 * per, 300);
  std::vector<TVFSRecordID> rids;
  for (std::int32_t i = 0; i < 300; ++i) rids.push_back(insert(i));
  struct Case {
    std::uint8_t mode;
    TVFSRecordID from;
    bool before_first, after_last;
    std::uint8_t result;
    std::int32_t id;  // the record reached
  } cases[] = {
      {grmNext, {}, true, false, grOK, 0},           {grmPrior, {}, true, false, grBOF, -1},
      {grmCurrent, {}, true, false, grNotFound, -1}, {grmPrior, {}, false, true, grOK, 299},
      {grmNext, {}, false, true, grEOF, -1},         {grmCurrent, {}, false, true, grNotFound, -1},
      {grmNext, rids[299], false, false, grEOF, -1}, {grmPrior, rids[0], false, false, grBOF, -1},
      {grmNext, rids[per - 1], false, false, grOK, per}, {grmPrior, rids[per], false, false, grOK, per - 1},
      {grmCurrent, rids[7], false, false, grOK, 7},  {grmCurrent, {rids[7].A, 200}, false, false, grNotFound, -1},
  };
  for (const auto& c : cases) {
    const auto info = get(c.mode, c.from, c.before_first, c.after_last);
    EXPECT_EQ(info.Result, c.result) << int(c.mode) << " " << c.before_first << c.after_last;
    if (c.result == grOK) {
      // The records were inserted with ids 0 to 299 in order, so a record's id is also its index
      // in rids.
      EXPECT_EQ(DiskTable::id_of(buffer), c.id);
      EXPECT_EQ(info.RecordID, rids[static_cast<std::size_t>(c.id)]);
      EXPECT_FALSE(info.BeforeFirst || info.AfterLast);
    }
  }
  // Both directions visit every record once.
  std::vector<std::int32_t> back;
  // Each step starts from the id of the step before. The reversed result must equal the forward
  // scan, so no record is missed or repeated at a page boundary.
  for (auto info = get(grmPrior, {}, false, true); info.Result == grOK; info = get(grmPrior, info.RecordID))
    back.push_back(DiskTable::id_of(buffer));
  std::reverse(back.begin(), back.end());
  EXPECT_EQ(back, ids());
  EXPECT_EQ(back.size(), 300u);
  pm->CommitSession(1);
}

TEST_F(VfsDiskRecords, PageFreedOrReusedElsewhere) {
  auto& rm = *table->records;
  const std::int32_t per = rm.RecordsPerPage();
  std::vector<TVFSRecordID> rids;
  // One record more than a page holds, so the last one stands alone on the second page and
  // deleting it empties that page.
  for (std::int32_t i = 0; i <= per; ++i) rids.push_back(insert(i));
  // The second table is created before the page is freed, so its own first pages cannot take it
  // and it stays free for the record inserted later.
  DiskTable other(*pm, kTable + 1);
  other.create();
  pm->CommitSession(1);
  const TVFSRecordID kept = rids.back();  // alone on the second page
  ASSERT_NE(kept.A, rids[0].A);
  // Another connection deletes it; the page is freed at its commit.
  EXPECT_TRUE(rm.DeleteRecord(2, kept));
  pm->CommitSession(2);
  // The record's page is gone, yet the id still has a place in storage order: nothing lies after
  // it, and before it comes the last record of the first page.
  EXPECT_EQ(get(grmCurrent, kept).Result, grNotFound);
  EXPECT_EQ(get(grmNext, kept).Result, grEOF);
  auto info = get(grmPrior, kept);
  EXPECT_EQ(info.Result, grOK);
  EXPECT_EQ(DiskTable::id_of(buffer), per - 1);  // the table's last record
  // The page comes back as another table's record page.
  auto b = other.buffer();
  TVFSRecordID reused;
  ASSERT_TRUE(other.records->InsertRecord(3, b.data(), reused));
  pm->CommitSession(3);
  ASSERT_EQ(reused.A, kept.A);
  // The page is a record page again, and its first slot is filled by the other table. Only the
  // owner in the page header tells that this is not the old record, so the answers must be the
  // same as when the page was free.
  EXPECT_EQ(get(grmCurrent, kept).Result, grNotFound);
  EXPECT_EQ(get(grmNext, kept).Result, grEOF);
  EXPECT_EQ(get(grmPrior, kept).Result, grOK);
  EXPECT_EQ(DiskTable::id_of(buffer), per - 1);
  // A file of format version below 2.99 is read without the owner check.
  {
    TVFSPageHold page(*pm, pm->GetPage(1, reused.A, true, kAnyPageType));
    EXPECT_FALSE(rm.IsOwnRecordPage(*page.get()));
    // The flag is set by hand to stand for an old file, and it turns the foreign page into an
    // accepted one. It is put back at once because it belongs to the whole file and not to this
    // table.
    pm->FreeSpace()->SkipPageCheck = true;
    EXPECT_TRUE(rm.IsOwnRecordPage(*page.get()));
    pm->FreeSpace()->SkipPageCheck = false;
  }
}

// The same through two connections to the file, as two processes see it:
// the reader's cached copy of the page is checked against the file.
TEST(VfsDiskRecordsShared, PageFreedAndReusedByAnotherConnection) {
  core::ScopedManualClock clock;
  ScratchDir dir;
  const std::string name = dir.file("t.uid");
  create_database(name, 3.0);
  auto a = open_database(name, true);
  DiskTable mine(*a, kTable), theirs(*a, kTable + 1);
  mine.create();
  theirs.create();
  const std::int32_t per = mine.records->RecordsPerPage();
  std::vector<TVFSRecordID> rids;
  // Again one record more than fits on a page, so the last record has the second page to itself.
  for (std::int32_t i = 0; i <= per; ++i) rids.push_back(mine.insert(1, i, std::string()));
  a->CommitSession(1);
  const TVFSRecordID kept = rids.back();
  ASSERT_EQ(mine.all(1).size(), rids.size());  // every page now cached here
  {
    auto b = open_database(name, true);
    DiskTable mine_b(*b, kTable), theirs_b(*b, kTable + 1);
    // The tables already exist in the file, so the second connection opens them by their root
    // pages instead of creating them.
    mine_b.open(mine.roots());
    theirs_b.open(theirs.roots());
    EXPECT_TRUE(mine_b.records->DeleteRecord(2, kept));
    // The delete is committed on its own, because the page becomes free only then; the insert that
    // follows can take it over. The assertion on the page number makes sure it did.
    b->CommitSession(2);
    auto buffer = theirs_b.buffer();
    TVFSRecordID reused;
    ASSERT_TRUE(theirs_b.records->InsertRecord(2, buffer.data(), reused));
    b->CommitSession(2);
    ASSERT_EQ(reused.A, kept.A);
  }
  auto buffer = mine.buffer();
  struct Case {
    std::uint8_t mode, result;
  } cases[] = {{grmCurrent, grNotFound}, {grmNext, grEOF}, {grmPrior, grOK}};
  for (const auto& c : cases) {
    // A fresh info for each case, since GetRecord changes the id and flags in it and the next case
    // must start from the deleted record again.
    TVFSNavigationInfo info;
    info.Mode = c.mode;
    info.RecordID = kept;
    info.RecordBuffer = buffer.data();
    mine.records->GetRecord(1, info);
    EXPECT_EQ(info.Result, c.result) << int(c.mode);
    if (c.result == grOK) {
      EXPECT_EQ(DiskTable::id_of(buffer), per - 1);
    }
  }
}

TEST_F(VfsDiskRecords, RecordIdsAndNumbers) {
  auto& rm = *table->records;
  // The slot is compared as an unsigned number: 40000 stored in 16 bits reads as -25536, yet it
  // must come after 1. The page number is compared with its sign, so page -1 comes before page 0.
  EXPECT_EQ(rm.CompareRecordIDs({1, static_cast<std::int16_t>(40000)}, {1, 1}), 1);
  EXPECT_EQ(rm.CompareRecordIDs({-1, 0}, {0, 0}), -1);
  EXPECT_EQ(rm.CompareRecordIDs({3, 2}, {3, 2}), 0);
  std::vector<TVFSRecordID> rids;
  for (std::int32_t i = 0; i < 7; ++i) rids.push_back(insert(i));
  // The answer is the same for all seven records, so this number does not tell them apart;
  // GetRecordNumber below gives the exact position.
  for (const auto& r : rids) EXPECT_EQ(rm.RecordIDToRecordNo(1, r), 3);
  const std::int32_t per = rm.RecordsPerPage();
  // Fills two pages and puts ten records on a third, so that numbers can be checked on both sides
  // of a page boundary.
  for (std::int32_t i = 7; i < 2 * per + 10; ++i) rids.push_back(insert(i));
  const std::int64_t n = rm.RecordCount;
  TVFSRecordID id;
  rm.GotoRecordNumber(1, id, n);
  EXPECT_EQ(id, rids.back());
  EXPECT_EQ(error_of([&] { rm.GotoRecordNumber(1, id, n + 1); }), 20113);
  // The first record, the last of the first page, the first of the second page and the last of
  // all. Going to a number and asking for the number of the id found must give the number back.
  for (std::int64_t k : {std::int64_t{1}, std::int64_t{per}, std::int64_t{per + 1}, n}) {
    rm.GotoRecordNumber(1, id, k);
    EXPECT_EQ(rm.GetRecordNumber(1, id), k);
  }
  // State and the index's figures agree; a wrong count is caught, a rebuild
  // finds the committed pages again.
  pm->CommitSession(1);
  rm.CheckRecordPageIndex(1);
  unsigned char state[TVFSDiskRecordManager::kStateSize];
  rm.SaveState(state);
  const auto counter = rm.UpdateCounter;
  // A false count makes the check fail with 20292. Loading the saved state brings back both the
  // count and the update counter, so the state has to be saved before the damage.
  rm.RecordCount = 5;
  EXPECT_EQ(error_of([&] { rm.CheckRecordPageIndex(1); }), 20292);
  rm.LoadState(state);
  EXPECT_EQ(rm.RecordCount, n);
  EXPECT_EQ(rm.UpdateCounter, counter);
  const auto before = ids();
  // The rebuild works from committed pages, so the commit above must come first. The count and the
  // scan order have to come out unchanged.
  rm.RebuildRecordPageIndex(1);
  EXPECT_EQ(rm.RecordCount, n);
  rm.CheckRecordPageIndex(1);
  EXPECT_EQ(ids(), before);
  pm->CommitSession(1);
}

TEST_F(VfsDiskRecords, EmptyAndDropFreeEveryPage) {
  auto& rm = *table->records;
  std::set<std::int32_t> pages;
  // The set keeps each page number once, however many records lie on it, so afterwards every page
  // can be checked for having been freed.
  for (std::int32_t i = 0; i < 240; ++i) pages.insert(insert(i).A);
  pm->CommitSession(1);
  rm.EmptyTable(1);
  pm->CommitSession(1);
  EXPECT_EQ(rm.RecordCount, 0);
  EXPECT_EQ(ids().size(), 0u);
  for (const auto p : pages) EXPECT_FALSE(pm->FreeSpace()->IsPageUsed(p));
  // The root's number has to be read before the storage is dropped, because the check for a freed
  // page comes after it.
  const std::int32_t root = rm.PageIndex().RootPageNo;
  rm.DropStorage(1);
  pm->CommitSession(1);
  EXPECT_FALSE(pm->FreeSpace()->IsPageUsed(root));
}

// A scan goes on from a kept copy of the page it stands on. Twin files get
// the same operations, one table reading every page from its page manager:
// every answer must be the same, whatever changed between two steps (own
// and another session's writes, commits, rollbacks, pages freed and reused
// by another table).
TEST_F(VfsDiskRecords, KeptPageCopiesAnswerAsThePages) {
  create_database(dir.file("u.uid"), 3.0);
  auto pm2 = open_database(dir.file("u.uid"));
  DiskTable twin(*pm2, kTable);
  twin.create();
  // This is the only intended difference between the two sides: the twin reads its pages anew, so
  // it serves as the reference.
  twin.records->KeepPageCopies = false;
  DiskTable other(*pm, kTable + 1), other_twin(*pm2, kTable + 1);
  other.create();
  other_twin.create();
  struct Side {
    TVFSDiskPageManager* pm;
    DiskTable* table;
    DiskTable* other;
    // The record manager's state as of the last commit. A page rollback does not bring the
    // manager's own counters back, so they are loaded from here.
    std::vector<unsigned char> state = std::vector<unsigned char>(TVFSDiskRecordManager::kStateSize);
  } sides[2] = {{pm.get(), table.get(), &other}, {pm2.get(), &twin, &other_twin}};
  std::mt19937 rng(31);
  std::vector<TVFSRecordID> rids, other_rids;
  // Sessions 2 and 3 write only while this is false. A commit saves one state for the whole table,
  // which would otherwise include changes of session 1 that may still be rolled back.
  bool pending = false;  // session 1 has changes not committed
  std::int32_t next_id = 0;
  auto pick = [&](const std::vector<TVFSRecordID>& v) { return v[rng() % v.size()]; };
  // Runs op on both sides and compares the answers as text, with the error code included, so
  // failing in the same way counts as equal. All random numbers must be drawn before the call: a
  // draw inside op would give the two sides different work.
  auto both = [&](auto&& op) {
    std::string answers[2];
    for (int i = 0; i < 2; ++i) {
      std::string a;
      const std::int32_t code = error_of([&] { a = op(sides[i]); });
      answers[i] = a + " error " + std::to_string(code);
    }
    EXPECT_EQ(answers[0], answers[1]);
    return answers[0];
  };
  // Kind 0 inserts, 1 deletes and 2 updates. Ids are never taken out of rids, so a delete or
  // update may meet a record that is already gone, and both sides must then refuse it alike.
  auto write = [&](std::int32_t session, int kind) {
    if (kind == 0 || rids.empty()) {
      const std::int32_t id = next_id++;
      TVFSRecordID got[2];
      both([&](Side& s) {
        auto b = s.table->buffer();
        DiskTable::set_id(b, id);
        TVFSRecordID rid;
        const bool ok = s.table->records->InsertRecord(session, b.data(), rid);
        // The position of s in the array tells which side is running. The ids were compared as
        // part of the answer, so the first one stands for both.
        got[&s - sides] = rid;
        return std::to_string(ok) + " " + std::to_string(rid.A) + ":" + std::to_string(rid.B);
      });
      rids.push_back(got[0]);
      return;
    }
    const TVFSRecordID rid = pick(rids);
    const std::int32_t id = next_id++;
    both([&](Side& s) {
      if (kind == 1) return std::to_string(s.table->records->DeleteRecord(session, rid));
      auto b = s.table->buffer();
      DiskTable::set_id(b, id);
      return std::to_string(s.table->records->UpdateRecord(session, b.data(), rid));
    });
  };
  auto commit = [&](std::int32_t session) {
    for (Side& s : sides) {
      s.pm->CommitSession(session);
      // The state is saved after the commit, so a later rollback returns to exactly this point.
      s.table->records->SaveState(s.state.data());
    }
  };
  for (int step = 0; step < 6000; ++step) {
    const std::uint32_t r = rng() % 100;
    if (r < 20) {
      write(1, static_cast<int>(rng() % 3));
      pending = true;
    } else if (r < 23) {
      commit(1);
      pending = false;
    } else if (r < 25) {
      // Pages first, then the counters. The ids inserted since the last commit stay in rids and
      // become starting points that no longer exist.
      for (Side& s : sides) {
        s.pm->RollbackSession(1);
        s.table->records->LoadState(s.state.data());
      }
      pending = false;
    } else if (r < 30 && !pending) {
      write(2, static_cast<int>(rng() % 3));
      commit(2);
    } else if (r < 32 && !pending) {
      // Another table takes pages this one freed, or gives its own back.
      const bool insert = other_rids.empty() || rng() % 2 == 0;
      const TVFSRecordID gone = insert ? TVFSRecordID{} : pick(other_rids);
      TVFSRecordID got;
      both([&](Side& s) {
        if (!insert) return std::to_string(s.other->records->DeleteRecord(3, gone));
        auto b = s.other->buffer();
        DiskTable::set_id(b, step);
        s.other->records->InsertRecord(3, b.data(), got);
        return std::to_string(got.A) + ":" + std::to_string(got.B);
      });
      if (insert) other_rids.push_back(got);
      commit(3);
    } else {
      // A step of a scan: from a known record (perhaps gone) or an end.
      const std::uint8_t mode = std::array<std::uint8_t, 3>{grmNext, grmPrior, grmCurrent}[rng() % 3];
      const std::uint32_t where = rng() % 10;
      const TVFSRecordID from = rids.empty() || where < 1 ? TVFSRecordID{} : pick(rids);
      const std::int32_t session = rng() % 4 == 0 ? 2 : 1;
      const bool with_buffer = rng() % 8 != 0;
      // A walk of a few steps, as a scan makes them.
      const int walk = 1 + static_cast<int>(rng() % 6);
      both([&](Side& s) {
        TVFSNavigationInfo info;
        info.Mode = mode;
        info.RecordID = from;
        // One time in ten the walk starts from an end instead of a record, and the parity of the
        // list's length chooses which end.
        info.BeforeFirst = where == 0 && rids.size() % 2 == 0;
        info.AfterLast = where == 0 && rids.size() % 2 == 1;
        auto b = s.table->buffer();
        // A null buffer asks for the move alone. The text then shows -1 for the record, because
        // nothing was written to b.
        info.RecordBuffer = with_buffer ? b.data() : nullptr;
        std::string out;
        for (int w = 0; w < walk; ++w) {
          // Overwritten before each step, so an id left from the step before cannot pass for a
          // newly read record.
          DiskTable::set_id(b, -1);
          s.table->records->GetRecord(session, info);
          out += std::to_string(info.Result) + "@" + std::to_string(info.RecordID.A) + ":" +
                 std::to_string(info.RecordID.B) + "=" + std::to_string(DiskTable::id_of(b)) + " ";
          if (info.Result != grOK) break;
        }
        return out;
      });
    }
    // Once the sides differ, every later step would differ too. Stopping here keeps the first
    // difference and its step number readable.
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "at step " << step;
      break;
    }
  }
  // Whole scans in both directions, after the last changes.
  for (const std::int32_t session : {1, 2}) EXPECT_EQ(table->all(session), twin.all(session));
}

TEST_F(VfsDiskRecords, DamagedPagesGiveErrors) {
  auto& rm = *table->records;
  const TVFSRecordID rid = insert(1);
  pm->CommitSession(1);
  // The index names a page that is not a record page (its own root, before
  // the record's page).
  ASSERT_LT(rm.PageIndex().RootPageNo, rid.A);
  // Enters the index's own root page as if it held one record. It lies before the record's page,
  // so a backward move from the record runs into it and raises an error, while a move from the
  // start answers grNotFound.
  rm.PageIndex().AddRecords(1, rm.PageIndex().RootPageNo, 1);
  EXPECT_EQ(error_of([&] { get(grmPrior, rid); }), 20153);
  EXPECT_EQ(get(grmNext, {}, true).Result, grNotFound);
  // Takes the false entry out again, so the rest of the test works with a sound index.
  pm->RollbackSession(1);
  // A page view whose slots would not fit.
  TVFSPageHold page(*pm, pm->GetPage(1, rid.A, true, ptTableRecord));
  // 4000 slots of 2 bytes would need 500 bytes of bits and 8000 bytes of records, more than the
  // page has. The view refuses this when it is built, before any slot is touched.
  EXPECT_EQ(error_of([&] { TVFSSmallRecordPage(*page.get(), 4000, 2); }), 20140);
  // Bits past the last slot are not records.
  const std::int32_t n = rm.RecordsPerPage();
  // The rest of the test needs spare bits in the last byte of the bitmap, and there are none when
  // the slot count is a multiple of 8.
  ASSERT_NE(n % 8, 0);
  // Sets only the bits from slot n upwards. If n % 8 were 3, the mask would be 0xF8, which is bits
  // 3 to 7.
  page->GetData()[n / 8] |= static_cast<unsigned char>(0xFF << (n % 8));
  TVFSSmallRecordPage view(*page.get(), n, rm.StoredRecordSize());
  EXPECT_EQ(view.GetRecordCount(), 1);
  // Ordinals count from 0, so with one record the ordinal 1 is already out of range, in spite of
  // the extra bits.
  EXPECT_EQ(error_of([&] { view.GetRecordByOrdinal(1); }), 20146);
  std::int32_t slot = -1;
  EXPECT_TRUE(view.FindFreeSlot(slot));
  EXPECT_EQ(slot, 1);
  // Clears exactly the bits set above, since the change was made in the page's own buffer and not
  // in a copy.
  page->GetData()[n / 8] &= static_cast<unsigned char>(~(0xFF << (n % 8)));
}

// A record takes the lowest slot without its bit, whatever the bits past
// the last slot hold.
TEST_F(VfsDiskRecords, FreeSlotIsTheLowestClearBitBelowTheCount) {
  auto& rm = *table->records;
  const TVFSRecordID rid = insert(1);
  TVFSPageHold page(*pm, pm->GetPage(1, rid.A, true, ptTableRecord));
  unsigned char* bits = page->GetData();
  const std::int32_t most = rm.RecordsPerPage();
  // The test writes over the bitmap in the page's buffer, so its bytes are kept here and put back
  // at the end.
  const std::vector<unsigned char> saved(bits, bits + (most + 7) / 8);
  std::mt19937 random(7);
  // Slot counts just below, at and just above multiples of 8 and 64, where a search by bytes or
  // larger words would go wrong first, and the full page. Counts above what the page holds are
  // left out.
  for (const std::int32_t n : {1, 2, 7, 8, 9, 15, 16, 17, 60, 63, 64, 65, 71, 72, 73, most - 1, most}) {
    if (n > most) continue;
    const std::int32_t bytes = (n + 7) / 8;
    for (int round = 0; round < 300; ++round) {
      // Mostly full bytes, as pages fill.
      for (std::int32_t b = 0; b < bytes; ++b)
        bits[b] = random() % 3 != 0 ? 0xFF : static_cast<unsigned char>(random());
      const TVFSSmallRecordPage view(*page.get(), n, rm.StoredRecordSize());
      std::int32_t expected = -1;
      // The reference looks at one bit at a time, lowest bit first. A first byte of 0xF7, for
      // example, has only bit 3 clear and gives slot 3. If no bit below n is clear, expected stays
      // -1 and FindFreeSlot must return false.
      for (std::int32_t k = 0; k < n && expected < 0; ++k)
        if (((bits[k / 8] >> (k % 8)) & 1) == 0) expected = k;
      std::int32_t slot = -1;
      ASSERT_EQ(view.FindFreeSlot(slot), expected >= 0) << n << " " << round;
      if (expected >= 0) {
        EXPECT_EQ(slot, expected) << n << " " << round;
      }
    }
  }
  std::copy(saved.begin(), saved.end(), bits);
}

}  // namespace
}  // namespace nelvo::vfs::disk_tables
