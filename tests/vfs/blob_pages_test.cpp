// BLOB pages, the disk BLOB manager and the local BLOB stream on a real
// database file: where images go by size, the page list's packing, slot ids,
// the cache's references, damaged pages, a table of BLOBs read back after a
// reopen and from another process, and commits killed at every step.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <set>

#include "vfs/support/disk_table_support.h"

namespace nelvo::vfs::disk_tables {
namespace {

// The page data size that the cases below count in. A large image puts kD - 32 = 4024 bytes in its
// head page and up to 4056 in each page after it, so a value of 4032 bytes fills the head and
// leaves 8 bytes for a second page.
constexpr std::int32_t kD = 4056;

// Each test gets a fresh database file with one open table and works in session 1. Changes stay in
// that session until the test calls CommitSession, so page use is checked after a commit. The
// members are destroyed in reverse order: the table goes before the page manager it was built on,
// and both go before the scratch directory.
class VfsDiskBlobs : public ::testing::Test {
 protected:
  void SetUp() override {
    create_database(dir.file("t.uid"));
    pm = open_database(dir.file("t.uid"));
    table = std::make_unique<DiskTable>(*pm, 9);
    table->create();
  }
  // The stored id of a record's BLOB field.
  TVFSBlobID blob_id(const TVFSRecordID& rid) {
    auto b = table->buffer();
    TVFSNavigationInfo info;
    info.RecordID = rid;
    info.RecordBuffer = b.data();
    table->records->GetRecord(1, info);
    EXPECT_EQ(info.Result, grOK);
    TVFSBlobID id;
    TVFSBlobCacheItem* item = nullptr;
    table->blobs->GetBlobRef(b.data(), 2, id, item);
    return id;
  }
  // The BLOB ids live in the record's bytes, so the record is read first and its BLOBs are deleted
  // from that buffer before the record goes. In the other order nothing would be left to find the
  // pages by. The caller commits.
  void delete_record(const TVFSRecordID& rid) {
    auto b = table->buffer();
    TVFSNavigationInfo info;
    info.RecordID = rid;
    info.RecordBuffer = b.data();
    table->records->GetRecord(1, info);
    table->blobs->DeleteRecordBlobs(1, b.data());
    EXPECT_TRUE(table->records->DeleteRecord(1, rid));
  }
  bool used(std::int32_t page) { return pm->FreeSpace()->IsPageUsed(page); }

  core::ScopedManualClock clock;
  ScratchDir dir;
  std::unique_ptr<TVFSDiskPageManager> pm;
  std::unique_ptr<DiskTable> table;
};

TEST_F(VfsDiskBlobs, ImagesBySize) {
  // The page list has 4-byte entries, one for each data page with the head included, and starts
  // right behind the image in the last data page if an entry fits there. With 2 * kD - 36 = 8076
  // bytes the second page holds 4052, so one entry fits at offset kD - 4 and the other goes to a
  // second list page. A last data page that also holds entries counts in both data_pages and
  // list_pages, which is why 4032 bytes give 2 and 1 with no third page.
  struct Case {
    std::int64_t size;
    std::size_t data_pages;   // 0: a shared page
    std::size_t list_pages;
    std::int32_t list_offset;  // -1: any
  } cases[] = {
      {4031, 0, 0, -1},
      {4032, 2, 1, 4032 - (kD - 32)},
      {2 * kD - 32, 2, 1, 0},            // head and data page full: the list gets a page of its own
      {2 * kD - 33, 2, 2, kD - 1},       // 1..3 bytes left: no entry fits, the list goes on
      {2 * kD - 35, 2, 2, kD - 3},
      {2 * kD - 36, 2, 2, kD - 4},       // one entry fits behind the image
      {3 * kD - 32 - 10, 3, 2, kD - 10},
      {40000, 10, 1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // The size is also the seed, so a value left over from another case would not compare equal.
    const std::string value = pattern(static_cast<std::size_t>(c.size), static_cast<std::uint32_t>(c.size));
    const TVFSRecordID rid = table->insert(1, 1, value);
    pm->CommitSession(1);
    const TVFSBlobID id = blob_id(rid);
    std::vector<std::int32_t> data, list;
    if (c.data_pages == 0) {
      EXPECT_NE(id.SlotID, kLargeBlobSlot);
      EXPECT_GT(table->blobs->PageIndex().GetUsedSpace(1, id.PageNo), c.size);
      data.push_back(id.PageNo);
    } else {
      EXPECT_EQ(id.SlotID, kLargeBlobSlot);
      table->blobs->ReadPageList(1, id.PageNo, data, list);
      EXPECT_EQ(data.size(), c.data_pages);
      EXPECT_EQ(list.size(), c.list_pages);
      // The hold keeps the head page while the reference to its list is unpacked from the page's
      // data.
      TVFSPageHold head(*pm, pm->GetPage(1, id.PageNo, true, ptTableBlob));
      const auto ref = TVFSBlobPageListRef::Unpack(head->GetData() + TVFSBlobPageListRef::kOffset);
      if (c.list_offset >= 0) {
        EXPECT_EQ(ref.Offset, c.list_offset);
      }
      // Offset 0 means that the list begins on a page of its own; any other offset means that it
      // begins behind the image, in the last data page. The case of 2 * kD - 32 bytes fills both
      // pages and is the one that gives 0.
      EXPECT_EQ(ref.FirstPage == data.back(), ref.Offset != 0);
    }
    auto all = table->all(1);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_TRUE(all[0].second == value);
    delete_record(rid);
    pm->CommitSession(1);
    // The pages noted before the delete must be free after the commit, list pages as well as data
    // pages. The index answers -1 for a page it has no entry for.
    for (auto p : data) EXPECT_FALSE(used(p)) << p;
    for (auto p : list) EXPECT_FALSE(used(p)) << p;
    EXPECT_EQ(table->blobs->PageIndex().GetUsedSpace(1, data.front()), -1);
  }
}

TEST_F(VfsDiskBlobs, SharedPagesAndSlotIds) {
  std::vector<TVFSRecordID> rids;
  for (int i = 0; i < 3; ++i) rids.push_back(table->insert(1, i, pattern(1000, i)));
  pm->CommitSession(1);
  std::vector<TVFSBlobID> ids;
  for (auto& r : rids) ids.push_back(blob_id(r));
  EXPECT_EQ(ids[0].PageNo, ids[1].PageNo);
  EXPECT_EQ(ids[1].PageNo, ids[2].PageNo);
  EXPECT_EQ(std::set<std::int16_t>({ids[0].SlotID, ids[1].SlotID, ids[2].SlotID}).size(), 3u);
  // Each 1000-byte value counts as 1022 used bytes, the image plus 22 bytes kept for it on the
  // page. Three give 3066, and after one delete the page counts 2044.
  EXPECT_EQ(table->blobs->PageIndex().GetUsedSpace(1, ids[0].PageNo), 3 * 1022);
  delete_record(rids[1]);
  pm->CommitSession(1);
  auto all = table->all(1);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_TRUE(all[0].second == pattern(1000, 0) && all[1].second == pattern(1000, 2));
  EXPECT_EQ(table->blobs->PageIndex().GetUsedSpace(1, ids[0].PageNo), 2 * 1022);
  // The last value to leave a shared page frees the page and takes it out of the index; the
  // earlier delete left it in use.
  delete_record(rids[0]);
  delete_record(rids[2]);
  pm->CommitSession(1);
  EXPECT_FALSE(used(ids[0].PageNo));
  EXPECT_EQ(table->blobs->PageIndex().GetUsedSpace(1, ids[0].PageNo), -1);

  // NextBlobSlotID searches upward from start for an id not in taken. It wraps from 0xFFFE to 0,
  // so start 0xFFFE with 0xFFFE, 0 and 1 taken gives 2. It steps over 255, so 254 taken gives 256,
  // and a start of 0xFFFF is refused with error 20172.
  struct Case {
    std::uint16_t start;
    std::vector<std::uint16_t> taken;
    std::int32_t expected;  // -1: 20172
  } cases[] = {
      {0, {}, 0}, {2, {2, 3}, 4}, {0xFFFE, {0xFFFE}, 0}, {0xFFFE, {0xFFFE, 0, 1}, 2},
      {255, {}, 256}, {254, {254}, 256}, {0xFFFF, {}, -1},
  };
  for (const auto& c : cases) {
    std::int32_t got = -1;
    const auto code = error_of([&] { got = NextBlobSlotID(c.start, c.taken); });
    if (c.expected < 0) {
      EXPECT_EQ(code, 20172);
    } else {
      EXPECT_EQ(got, c.expected) << c.start;
    }
  }
}

// Slot id 255 can stand for a small value on a shared page or for a large one, so the id alone
// does not tell which. Loading and deleting must work both ways.
TEST_F(VfsDiskBlobs, Slot255BothWays) {
  const std::string small = pattern(300, 1), large = pattern(9000, 2);
  const TVFSRecordID r1 = table->insert(1, 1, small);
  const TVFSRecordID r2 = table->insert(1, 2, large);
  pm->CommitSession(1);
  // A file written elsewhere may give a small value slot id 255.
  TVFSBlobID s = blob_id(r1);
  {
    TVFSPageHold page(*pm, pm->GetPage(1, s.PageNo, true, ptTableBlob));
    TVFSSmallBlobPage view(*page.get());
    const std::uint16_t slot = 255;
    // Overwrites the two id bytes of the value's entry in place. Dirty makes the commit write the
    // page; the record still holds the old id, which is why s is changed by hand below.
    std::memcpy(page->GetData() + view.GetEntry(view.Find(static_cast<std::uint16_t>(s.SlotID))), &slot, 2);
    page->Dirty = true;
  }
  pm->CommitSession(1);
  s.SlotID = 255;
  TVFSBlobID l = blob_id(r2);
  l.SlotID = 255;
  // The pairs are copied into the loop variables, so DeleteBlob can reset id to -1, -1 without
  // touching s or l.
  for (auto [id, value] : {std::pair{s, small}, std::pair{l, large}}) {
    TVFSBlobCacheItem item;
    table->blobs->LoadBlob(1, item, id);
    EXPECT_EQ(item.DataSize(), static_cast<std::int64_t>(value.size()));
    EXPECT_EQ(std::memcmp(item.Data, value.data(), value.size()), 0);
    item.FreeData();
    table->blobs->DeleteBlob(1, id);
    EXPECT_EQ(id, (TVFSBlobID{-1, -1}));
  }
  pm->CommitSession(1);
  // The records were not updated, so their stored ids still name the pages the BLOBs were on.
  EXPECT_FALSE(used(blob_id(r1).PageNo));
  EXPECT_FALSE(used(blob_id(r2).PageNo));
}

// Follows one cache item through its life: loaded on demand, found through the buffer it was
// loaded for, released while unmodified, kept while modified, and gone after a flush.
TEST_F(VfsDiskBlobs, CacheReferences) {
  auto& bm = *table->blobs;
  const TVFSRecordID rid = table->insert(1, 1, pattern(500, 3));
  pm->CommitSession(1);
  const TVFSBlobID old = blob_id(rid);
  auto b = table->buffer();
  TVFSNavigationInfo info;
  info.RecordID = rid;
  info.RecordBuffer = b.data();
  table->records->GetRecord(1, info);
  const void* data = nullptr;
  TVFSBlobDataInfo di;
  bm.GetBlobData(1, b.data(), 2, data, di);
  EXPECT_EQ(di.DataSize, 500);
  EXPECT_EQ(bm.Cache().Count(), 1);
  // A copy of the buffer carries the handle but not the item.
  auto copy = b;
  TVFSBlobID id;
  TVFSBlobCacheItem* item = nullptr;
  bm.GetBlobRef(copy.data(), 2, id, item);
  EXPECT_EQ(item, nullptr);
  bm.GetBlobRef(b.data(), 2, id, item);
  EXPECT_NE(item, nullptr);
  // Unmodified items go with FreeBlobData; modified ones only when forced or flushed.
  bm.FreeCacheItem(b.data(), 2, false);
  EXPECT_EQ(bm.Cache().Count(), 0);
  // The releases by buffer find an item whose reference the record read
  // over it has wiped.
  bm.GetBlobData(1, b.data(), 2, data, di);
  table->records->GetRecord(1, info);
  bm.GetBlobRef(b.data(), 2, id, item);
  EXPECT_EQ(item, nullptr);
  EXPECT_EQ(bm.Cache().Count(), 1);
  bm.FreeRecordBlobCaches(b.data());
  EXPECT_EQ(bm.Cache().Count(), 0);
  bm.SetBlobData(b.data(), 2, nullptr, TVFSBlobDataInfo{});
  EXPECT_TRUE(sql::GetBufferBit(2, b.data()));
  bm.FreeRecordBlobCaches(b.data());
  EXPECT_EQ(bm.Cache().Count(), 1);
  // The empty value: the flush deletes the stored one and stores nothing.
  bm.FlushRecordBlobs(1, b.data());
  EXPECT_EQ(bm.Cache().Count(), 0);
  bm.GetBlobRef(b.data(), 2, id, item);
  EXPECT_EQ(id, (TVFSBlobID{-1, -1}));
  // The flush changed the id in the buffer alone. UpdateRecord brings it into the stored record,
  // and after the commit the old BLOB's page is free.
  EXPECT_TRUE(table->records->UpdateRecord(1, b.data(), rid));
  pm->CommitSession(1);
  EXPECT_FALSE(used(old.PageNo));
  EXPECT_EQ(table->all(1)[0].second, "<null>");
  // A manager that still holds items frees them and reports them; it never
  // throws (it goes inside other destructors).
  bm.SetBlobData(b.data(), 2, "xy", TVFSBlobDataInfo{0, 2, 2});
  const std::int64_t reported = TVFSDiskBlobManager::UnreleasedAtClose();
  // The pointer is released first, so the table does not delete the manager a second time. The
  // counter is shared by all managers, so the test compares it with the value read just before.
  EXPECT_EQ(error_of([&] { delete table->blobs.release(); }), 0);
  EXPECT_EQ(TVFSDiskBlobManager::UnreleasedAtClose(), reported + 1);
}

TEST_F(VfsDiskBlobs, LocalStreamModes) {
  auto& bm = *table->blobs;
  const std::string value = pattern(5000, 4);
  const TVFSRecordID rid = table->insert(1, 1, value);
  pm->CommitSession(1);
  auto b = table->buffer();
  TVFSNavigationInfo info;
  info.RecordID = rid;
  info.RecordBuffer = b.data();
  table->records->GetRecord(1, info);
  {
    // In read mode the stream refuses to write (10115) or to change its size (10116), and the
    // refused calls leave it unmodified and readable.
    auto s = bm.OpenBlobStream(1, nullptr, b.data(), bomRead, 2, true);
    EXPECT_EQ(s->Size(), 5000);
    EXPECT_EQ(error_of([&] { s->Write("x", 1); }), 10115);
    EXPECT_EQ(error_of([&] { s->SetSize(1); }), 10116);
    EXPECT_EQ(s->Seek(4990, soBeginning), 4990);
    char tail[10];
    EXPECT_EQ(s->Read(tail, 10), 10);
    EXPECT_EQ(std::string(tail, 10), value.substr(4990));
    EXPECT_FALSE(s->Modified);
  }
  {
    // Write mode starts from an empty stream whatever is stored. Nothing is handed to
    // StoreBlobStream here, so the stored value stays as it was and the next block still sees 5000
    // bytes.
    auto s = bm.OpenBlobStream(1, nullptr, b.data(), bomWrite, 2, true);
    EXPECT_EQ(s->Size(), 0);
  }
  {
    auto s = bm.OpenBlobStream(1, nullptr, b.data(), bomReadWrite, 2, true);
    EXPECT_EQ(s->Size(), 5000);
    s->Seek(0, soEnd);
    s->Write("tail", 4);
    // The edited stream takes three steps to reach the file: StoreBlobStream hands its content to
    // the buffer's field, FlushRecordBlobs writes it as a BLOB and puts the new id in the buffer,
    // and UpdateRecord saves that id.
    bm.StoreBlobStream(b.data(), 2, *s);
  }
  bm.FlushRecordBlobs(1, b.data());
  EXPECT_TRUE(table->records->UpdateRecord(1, b.data(), rid));
  pm->CommitSession(1);
  EXPECT_TRUE(table->all(1)[0].second == value + "tail");
  table->fields.FieldDefs.GetItem(2)->BlobBlockSize = 0;
  EXPECT_EQ(error_of([&] { bm.OpenBlobStream(1, nullptr, b.data(), bomRead, 2, true); }), 20149);
}

TEST_F(VfsDiskBlobs, DamagedPagesFreeNothing) {
  const TVFSRecordID small = table->insert(1, 1, pattern(700, 5));
  const TVFSRecordID large = table->insert(1, 2, pattern(20000, 6));
  pm->CommitSession(1);
  const TVFSBlobID s = blob_id(small), l = blob_id(large);
  std::vector<std::int32_t> data, list;
  table->blobs->ReadPageList(1, l.PageNo, data, list);
  // Writes damage into a page as an ordinary change of session 1, so RollbackSession takes it back
  // and each case starts from sound pages. The page may be a list, data or head page, so its type
  // is not checked.
  auto poke = [&](std::int32_t page_no, std::int32_t offset, const void* bytes, std::size_t n) {
    TVFSPageHold page(*pm, pm->GetPage(1, page_no, true, kAnyPageType));
    std::memcpy(page->GetData() + offset, bytes, n);
    page->Dirty = true;
  };
  auto list_at = [&] {
    TVFSPageHold head(*pm, pm->GetPage(1, l.PageNo, true, ptTableBlob));
    return TVFSBlobPageListRef::Unpack(head->GetData() + TVFSBlobPageListRef::kOffset);
  };
  const TVFSBlobPageListRef ref = list_at();
  // The entries at ref.Offset are the head, then data[1], data[2] and so on, 4 bytes each. The
  // 20000 bytes need five pages: 4024 in the head, three times 4056, and 3808 in the last. A list
  // that claims 3 pages is therefore too short for the image.
  struct Case {
    const char* what;
    std::int32_t page, offset;
    std::int32_t value;
  } cases[] = {
      {"a page listed twice", ref.FirstPage, ref.Offset + 8, data[1]},
      {"the head missing", ref.FirstPage, ref.Offset, data[1]},
      {"a page past the file", ref.FirstPage, ref.Offset + 4, 1 << 30},
      {"the record index's root", ref.FirstPage, ref.Offset + 4, table->records->PageIndex().RootPageNo},
      {"a map page", ref.FirstPage, ref.Offset + 4, 0},
      {"a short list", l.PageNo, TVFSBlobPageListRef::kOffset + 6, 3},
      {"a huge list", l.PageNo, TVFSBlobPageListRef::kOffset + 6, 0x7FFFFFFF},
      {"a huge image", l.PageNo, 6, 0x7FFFFFFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    poke(c.page, c.offset, &c.value, 4);
    // DeleteBlob takes the id by reference and may change it, so it gets a copy; l is needed again
    // for the load and for the next case.
    TVFSBlobID id = l;
    EXPECT_NE(error_of([&] { table->blobs->DeleteBlob(1, id); }), 0);
    TVFSBlobCacheItem item;
    EXPECT_NE(error_of([&] { table->blobs->LoadBlob(1, item, l); }), 0);
    item.FreeData();
    pm->RollbackSession(1);
  }
  // A shared page whose entry claims more than the page holds.
  const std::int64_t huge = 5000;
  // The first entry starts at byte 2 of the page, and its 8-byte size lies 6 bytes into it. A size
  // of 5000 cannot fit in 4056 bytes of page data.
  poke(s.PageNo, 2 + 6, &huge, 8);
  TVFSBlobID id = s;
  EXPECT_EQ(error_of([&] { table->blobs->DeleteBlob(1, id); }), 20173);
  pm->RollbackSession(1);
  // Commits after the rollbacks, so a page freed by one of the failed deletes would show here as
  // unused. Both values must also read back whole.
  pm->CommitSession(1);
  for (auto p : data) EXPECT_TRUE(used(p));
  const auto all = table->all(1);
  EXPECT_TRUE(all[0].second == pattern(700, 5) && all[1].second == pattern(20000, 6));
}

// --- a table of BLOBs across reopen, processes and killed commits ------------------------------

std::vector<std::int64_t> blob_sizes() {
  return {0, 1, 4030, 4031, 4032, 4033, 2 * kD - 33, 2 * kD - 32, 2 * kD - 31, 30000};
}

// The expected value follows from the row number alone, so another process can check rows without
// being handed them. Rows 3 and 13 both have 4031 bytes, but their seeds differ, so swapped BLOBs
// are noticed.
std::string value_of(std::int32_t row) {
  const auto sizes = blob_sizes();
  const auto n = sizes[static_cast<std::size_t>(row) % sizes.size()];
  return n == 0 ? std::string("<null>") : pattern(static_cast<std::size_t>(n), static_cast<std::uint32_t>(row));
}

void fill(DiskTable& t, std::int32_t from, std::int32_t to) {
  for (std::int32_t row = from; row < to; ++row) {
    const std::string v = value_of(row);
    t.insert(1, row, v == "<null>" ? std::string() : v);
  }
}

// The order of the rows does not matter. As many rows as expected, with ids in range and none seen
// twice, means that each id from 0 to count - 1 is there once.
bool rows_are(DiskTable& t, std::int32_t count) {
  const auto all = t.all(1);
  if (static_cast<std::int32_t>(all.size()) != count) return false;
  std::set<std::int32_t> seen;
  for (const auto& [id, value] : all)
    if (id < 0 || id >= count || !seen.insert(id).second || value != value_of(id)) return false;
  return true;
}

TEST(VfsDiskBlobTable, EveryAlgorithmAfterReopenAndFromAnotherProcess) {
  core::ScopedManualClock clock;
  ScratchDir dir;
  for (std::uint8_t algorithm : {0, 1, 2, 3}) {
    SCOPED_TRACE(int(algorithm));
    const std::string name = dir.file("a" + std::to_string(algorithm) + ".uid");
    create_database(name);
    TableRoots roots;
    constexpr std::int32_t kRows = 120;
    {
      auto pm = open_database(name);
      DiskTable t(*pm, 5, algorithm, 6);
      t.create();
      fill(t, 0, kRows);
      pm->CommitSession(1);
      // The roots are carried over by hand, since open needs them to find the table's indexes
      // again. The block then closes the table and the page manager before the file is reopened.
      roots = t.roots();
      t.records->CheckRecordPageIndex(1);
      t.blobs->PageIndex().CheckIntegrity(1);
    }
    auto pm = open_database(name);
    DiskTable t(*pm, 5, algorithm, 6);
    t.open(roots);
    EXPECT_TRUE(rows_are(t, kRows));
    // The child opens the file through a page manager of its own while the parent still has it
    // open. Its exit code tells wrong rows (3) from an exception (2).
    const pid_t pid = fork();
    if (pid == 0) {
      int rc = 1;
      try {
        auto other = open_database(name);
        DiskTable o(*other, 5, algorithm, 6);
        o.open(roots);
        rc = rows_are(o, kRows) ? 0 : 3;
      } catch (...) {
        rc = 2;
      }
      // Leaves without running destructors, so the child does not clean up the parent's scratch
      // directory or carry on with the remaining tests.
      _exit(rc);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Emptying frees every record and BLOB page at commit.
    t.blobs->EmptyBlobs(1);
    t.records->EmptyTable(1);
    pm->CommitSession(1);
    std::int32_t used = 0;
    for (std::int32_t p = 1; p < pm->GetPageCount(); ++p)
      if (!pm->FreeSpace()->IsMapPage(p) && pm->FreeSpace()->IsPageUsed(p)) ++used;
    EXPECT_EQ(used, 2);  // the two index roots
  }
}

TEST(VfsDiskBlobTable, KilledCommitsLeaveOldOrNew) {
  core::ScopedManualClock clock;
  ScratchDir dir;
  const std::string base = dir.file("base.uid");
  create_database(base);
  TableRoots roots;
  {
    auto pm = open_database(base);
    DiskTable t(*pm, 5, 1, 1);
    t.create();
    fill(t, 0, 20);
    pm->CommitSession(1);
    roots = t.roots();
  }
  // The change: ten rows more, some with large BLOBs.
  auto change = [&](const std::string& name) {
    // Runs in a child process each time, so a kill takes the page manager and its memory with it.
    // Rows 20 to 29 take each size from blob_sizes once.
    auto pm = open_database(name);
    DiskTable t(*pm, 5, 1, 1);
    t.open(roots);
    fill(t, 20, 30);
    pm->CommitSession(1);
  };
  auto copy = [&](const std::string& to) {
    std::filesystem::copy_file(base, to, std::filesystem::copy_options::overwrite_existing);
  };
  // The steps of one whole commit.
  int fds[2];
  // The child sends one byte through the pipe for each commit point it passes, and the parent
  // counts them. The parent must close its own write end, or the read loop would never see the end
  // of the data.
  ASSERT_EQ(pipe(fds), 0);
  copy(dir.file("ref.uid"));
  if (fork() == 0) {
    ::close(fds[0]);
    g_commit_probe = [&](TVFSCommitPoint p) {
      const auto b = static_cast<char>(p);
      (void)!::write(fds[1], &b, 1);
    };
    change(dir.file("ref.uid"));
    _exit(0);
  }
  ::close(fds[1]);
  std::size_t points = 0;
  char b;
  while (::read(fds[0], &b, 1) == 1) ++points;
  ::close(fds[0]);
  wait(nullptr);
  ASSERT_GT(points, 4u);
  // Spreads the kills over the commit without trying each point of a long one. With 100 points the
  // step is 4 and the kills fall at 1, 5, 9 and so on up to 97; below 48 points the step is 1.
  const std::size_t step = std::max<std::size_t>(1, points / 24);
  for (std::size_t k = 1; k <= points; k += step) {
    SCOPED_TRACE(k);
    const std::string name = dir.file("k.uid");
    copy(name);
    // The name is used again in each round, and a journal left by the last kill does not belong to
    // the fresh copy.
    std::filesystem::remove(JournalName(name));
    const pid_t pid = fork();
    if (pid == 0) {
      rlimit none{0, 0};
      setrlimit(RLIMIT_CORE, &none);
      std::size_t seen = 0;
      g_commit_probe = [&](TVFSCommitPoint) {
        // SIGKILL cannot be caught, so no destructor or exit handler gets to finish or undo the
        // commit.
        if (++seen == k) ::kill(::getpid(), SIGKILL);
      };
      change(name);
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    auto pm = open_database(name);
    DiskTable t(*pm, 5, 1, 1);
    t.open(roots);
    // The state the table's own file would carry is not kept here: walk by
    // the index, which the commit wrote with the pages.
    t.records->RecordCount = 1;
    const bool old_state = rows_are(t, 20), new_state = !old_state && rows_are(t, 30);
    EXPECT_TRUE(old_state || new_state);
    // A child that exited by itself got through the whole commit, so the old state is not accepted
    // from it.
    if (WIFEXITED(status)) {
      EXPECT_TRUE(new_state);
    }
    t.blobs->PageIndex().CheckIntegrity(1);
    t.records->PageIndex().CheckIntegrity(1);
  }
}

}  // namespace
}  // namespace nelvo::vfs::disk_tables
