// Page indexes: record pages with their record counts and BLOB pages with
// their used bytes, kept in B-trees of page-number keys in a database file.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/btree_support.h"
#include "vfs/btree_page_index.h"
#include "vfs/support/disk_check.h"

namespace nelvo::vfs {
namespace {

using testing::error_code_of;
using testing::TreeFile;

// Runs f and returns the message of the EVFSException it throws. An empty string means f returned
// normally; an exception of another type passes through to the test.
std::string error_text_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const sql::EVFSException& e) {
    return e.what();
  }
  return "";
}

std::vector<std::int32_t> pages_forward(TVFSBTreeRecordPageIndex& index) {
  std::vector<std::int32_t> out;
  std::int32_t no = 0;
  // no is both the page to go on from and the place for the next page found. An empty index gives
  // an empty list.
  for (bool more = index.GetFirstPage(1, no); more; more = index.GetNextPage(1, no, no)) out.push_back(no);
  return out;
}

std::vector<std::int32_t> pages_backward(TVFSBTreeRecordPageIndex& index) {
  std::vector<std::int32_t> out;
  std::int32_t no = 0;
  for (bool more = index.GetLastPage(1, no); more; more = index.GetPriorPage(1, no, no)) out.push_back(no);
  return out;
}

TEST(VfsPageIndex, RecordCountsAndPageRemoval) {
  TreeFile f;
  TVFSBTreeRecordPageIndex index(*f.pm);
  index.MaxRecordsPerPage = 10;
  index.CreateIndex(1);
  const std::int32_t root = index.RootPageNo;
  index.AddRecords(1, 30, 2);
  index.AddRecords(1, 10, 3);
  index.AddRecords(1, 20, 50);  // a new page enters whatever its count
  // Page 20 already holds 50, over the limit of 10, so one more record is refused.
  EXPECT_EQ(error_code_of([&] { index.AddRecords(1, 20, 1); }), 20106);
  index.SetRecordCount(1, 20, 5);
  EXPECT_EQ(pages_forward(index), (std::vector<std::int32_t>{10, 20, 30}));
  struct Case {
    std::int64_t record_no;
    std::int32_t page, position;
  };
  // Pages 10, 20 and 30 now hold 3, 5 and 2 records, so records 0 to 2 lie in page 10, 3 to 7 in
  // page 20, 8 and 9 in page 30. Record 8 has position 8 - 3 - 5 = 0.
  for (const auto& c : std::vector<Case>{{0, 10, 0}, {2, 10, 2}, {3, 20, 0}, {8, 30, 0}, {9, 30, 1}}) {
    std::int32_t page = -1, position = -1;
    index.FindPageByRecordNo(1, page, position, c.record_no);
    EXPECT_EQ(page, c.page) << c.record_no;
    EXPECT_EQ(position, c.position) << c.record_no;
  }
  std::int32_t page = 0, position = 0;
  // Record numbers start at 0 and the counts add up to 10, so 10 is the first number past the end.
  EXPECT_EQ(error_code_of([&] { index.FindPageByRecordNo(1, page, position, 10); }), 20113);
  std::int64_t record_no = -1;
  // The way back adds the position to the counts of the pages in front: 3 + 5 + 1 = 9.
  index.GetRecordNoOfPage(1, 30, record_no, 1);
  EXPECT_EQ(record_no, 9);
  EXPECT_EQ(error_code_of([&] { index.GetRecordNoOfPage(1, 25, record_no, 0); }), 20114);
  EXPECT_EQ(index.CheckRecordCount(1, 10), 10);
  const std::string text = error_text_of([&] { index.CheckRecordCount(1, 11); });
  EXPECT_NE(text.find("RecordPageIndex.RecordCount=10, MostUpdated.RecordCount=11"), std::string::npos) << text;
  EXPECT_NE(text.find("20292"), std::string::npos);
  // Lowering by one, then a count of 0 takes the page out.
  index.SetRecordCount(1, 20, -1);
  // The -1 took page 20 from 5 records to 4 and so the total from 10 to 9.
  EXPECT_EQ(index.CheckRecordCount(1, 9), 9);
  index.SetRecordCount(1, 20, 0);
  EXPECT_EQ(pages_forward(index), (std::vector<std::int32_t>{10, 30}));
  std::int32_t next = 0;
  ASSERT_TRUE(index.GetNextPage(1, 10, next));
  EXPECT_EQ(next, 30);
  // Page 20 has left the index, so no step can start from it and its count can't be set.
  EXPECT_EQ(error_code_of([&] { index.GetNextPage(1, 20, next); }), 20104);
  EXPECT_EQ(error_code_of([&] { index.GetPriorPage(1, 20, next); }), 20105);
  EXPECT_EQ(error_code_of([&] { index.SetRecordCount(1, 20, 3); }), 20111);
  EXPECT_EQ(index.RootPageNo, root);
}

TEST(VfsPageIndex, BlobSpace) {
  TreeFile f;
  TVFSBTreeBlobPageIndex index(*f.pm);
  index.CreateIndex(1);
  index.AddUsedSpace(1, 100, 7);
  index.AddUsedSpace(1, 300, 7);
  EXPECT_EQ(index.GetUsedSpace(1, 7), 400);
  // P - 2 = 470 in 512-byte pages: 69 more bytes fit, 70 do not.
  EXPECT_EQ(error_code_of([&] { index.AddUsedSpace(1, 70, 7); }), 20106);
  index.AddUsedSpace(1, 69, 7);
  // 100 + 300 + 69 = 469, so this gives back the last byte and takes the page out: its used space
  // then reads -1, not 0.
  index.ReleaseSpace(1, 469, 7);
  EXPECT_EQ(index.GetUsedSpace(1, 7), -1);
  index.AddUsedSpace(1, 0, 8);  // a page can enter at 0 bytes
  EXPECT_EQ(index.GetUsedSpace(1, 8), 0);
  // Page 8 is in the index but has no byte to give back, while page 9 is not in it at all; the
  // codes tell the two apart.
  EXPECT_EQ(error_code_of([&] { index.ReleaseSpace(1, 1, 8); }), 20112);
  EXPECT_EQ(error_code_of([&] { index.ReleaseSpace(1, 1, 9); }), 20111);
}

TEST(VfsPageIndex, WithoutATreeOrAPosition) {
  TreeFile f;
  TVFSBTreeRecordPageIndex index(*f.pm);
  TVFSKeyPath path;
  std::int32_t page = 0;
  // Before CreateIndex there is no tree, which each call reports with its own code.
  EXPECT_EQ(error_code_of([&] { index.GoFirst(1, path); }), 20115);
  EXPECT_EQ(error_code_of([&] { index.GoLast(1, path); }), 20116);
  EXPECT_EQ(error_code_of([&] { index.FindPage(1, 3, path); }), 20117);
  EXPECT_EQ(error_code_of([&] { index.AddRecords(1, 3, 1); }), 20118);
  EXPECT_EQ(error_code_of([&] { index.SetRecordCount(1, 3, 0); }), 20110);
  index.CreateIndex(1);
  // Now the tree exists, and what fails is the cleared path, which stands on no entry.
  path.Clear();
  EXPECT_EQ(error_code_of([&] { index.GoNext(1, path); }), 20099);
  EXPECT_EQ(error_code_of([&] { index.GoPrior(1, path); }), 20101);
  EXPECT_EQ(error_code_of([&] { index.GetPageNoAt(1, path); }), 20103);
  EXPECT_EQ(error_code_of([&] { index.GetValue(1, path); }), 20107);
  EXPECT_EQ(error_code_of([&] { index.SetValue(1, path, 1); }), 20108);
  // An empty tree is not an error: the searches answer false and the record total is 0.
  EXPECT_FALSE(index.GoFirst(1, path));
  EXPECT_FALSE(index.GetFirstPage(1, page));
  EXPECT_FALSE(index.FindPageWithRoom(1, page));
  EXPECT_EQ(index.CheckRecordCount(1, 0), 0);
}

TEST(VfsPageIndex, WalksAndRoomAcrossLeaves) {
  TreeFile f;
  TVFSBTreeRecordPageIndex index(*f.pm);
  index.MaxRecordsPerPage = 4;
  index.CreateIndex(1);
  std::vector<std::int32_t> pages;
  // 37 and 400 share no factor, so i * 37 % 400 takes each value from 0 to 399 once: 400 different
  // pages from 1000 to 3793, entered out of order.
  for (std::int32_t i = 0; i < 400; ++i) pages.push_back(1000 + 7 * ((i * 37) % 400));
  for (const auto p : pages) index.AddRecords(1, p, 4);  // all full
  std::sort(pages.begin(), pages.end());
  EXPECT_EQ(pages_forward(index), pages);
  std::vector<std::int32_t> reversed(pages.rbegin(), pages.rend());
  EXPECT_EQ(pages_backward(index), reversed);
  TVFSKeyPath first, last;
  ASSERT_TRUE(index.GoFirst(1, first));
  ASSERT_TRUE(index.GoLast(1, last));
  // With two levels or more, the first and the last leaf are different pages, which the searches
  // for room below rely on.
  ASSERT_GE(first.Count, 2);
  const std::int32_t first_leaf = first.Levels[first.Count - 1].EntryCount;
  const std::int32_t last_leaf = last.Levels[last.Count - 1].EntryCount;
  ASSERT_GT(first_leaf, 2);
  ASSERT_GT(last_leaf, 2);
  std::int32_t found = 0;
  // Room only in the middle of the index: not seen.
  index.SetRecordCount(1, pages[200], 3);
  EXPECT_FALSE(index.FindPageWithRoom(1, found));
  // Room in the first entry of the last leaf: beyond the n - 1 looked at.
  index.SetRecordCount(1, pages[400 - last_leaf], 3);
  EXPECT_FALSE(index.FindPageWithRoom(1, found));
  // Room in the first leaf, then in the last: the last leaf is looked at first.
  index.SetRecordCount(1, pages[1], 3);
  ASSERT_TRUE(index.FindPageWithRoom(1, found));
  EXPECT_EQ(found, pages[1]);
  // pages[1] still has room, so getting pages[398] shows that the last leaf comes first.
  index.SetRecordCount(1, pages[398], 2);
  ASSERT_TRUE(index.FindPageWithRoom(1, found));
  EXPECT_EQ(found, pages[398]);
  // The four lowered pages lack 1 + 1 + 1 + 2 records of the full 1600, which leaves 1595.
  EXPECT_EQ(index.CheckRecordCount(1, 400 * 4 - 1 - 1 - 1 - 2), 400 * 4 - 5);
  index.CheckIntegrity(1);
}

TEST(VfsPageIndex, DropAndEmptyGiveEveryPageBack) {
  TreeFile f;
  TVFSBTreeBlobPageIndex kept(*f.pm), dropped(*f.pm);
  kept.CreateIndex(1);
  dropped.CreateIndex(1);
  for (std::int32_t p = 0; p < 500; ++p) {
    kept.AddUsedSpace(1, 10, p);
    dropped.AddUsedSpace(1, 10, p);
  }
  f.pm->CommitSession(1);
  const std::int32_t root = kept.RootPageNo;
  kept.EmptyIndex(1);
  dropped.DropIndex(1);
  EXPECT_EQ(dropped.RootPageNo, -1);
  // Emptying keeps the root page, so the page number stays valid for the index; dropping gives the
  // root back as well and leaves -1.
  EXPECT_EQ(kept.RootPageNo, root);
  EXPECT_EQ(kept.GetUsedSpace(1, 3), -1);
  // The check works on the file by its name, so the freed pages are committed first. Only kept's
  // root is named as a page still in use.
  f.pm->CommitSession(1);
  const auto check = test::check_disk_file(f.name, {root});
  EXPECT_TRUE(check.errors.empty()) << check.text();
  EXPECT_TRUE(check.leaks.empty()) << check.text();
}

}  // namespace
}  // namespace nelvo::vfs
