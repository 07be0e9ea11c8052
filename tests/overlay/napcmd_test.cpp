/*
 * Exercises a list of entries, each an id with a text, through its index reads, deletes, searches
 * and cleanup. Every test builds its own list, so no state passes from one to the next. The last
 * one drives the same object through a base pointer and a derived one, and both routes must free
 * the entries.
 */
#include "overlay/napcmd.h"

#include <gtest/gtest.h>

namespace nelvo::overlay {
namespace {

TEST(NapCmdList, ReadsOutsideTheListAndDeleteOfABadIndex) {
  TNapCmdList list;
  list.AddCmd(10, "a");
  list.AddCmd(-3, "bb");
  list.AddCmd(10, "ccc");
  // With three entries the valid indexes are 0 to 2, so these are the nearest bad ones on each
  // side.
  for (int bad : {-1, 3}) {
    list.Delete(bad);
    EXPECT_EQ(list.count(), 3) << bad;
  }
  const TNapCmd outside = list.Cmd(5);
  EXPECT_EQ(outside.id, -1);
  EXPECT_EQ(outside.text, "");
  EXPECT_EQ(list.Id(-1), -1);
  EXPECT_EQ(list.Str(3), "");
  list.Delete(1);
  ASSERT_EQ(list.count(), 2);
  EXPECT_EQ(list.Str(1), "ccc");
  // Both remaining entries have id 10, and the search returns the first.
  EXPECT_EQ(list.FindById(10), 0);
  EXPECT_EQ(list.FindById(-3), -1);
}

TEST(NapCmdList, SearchesAndLength) {
  TNapCmdList list;
  EXPECT_EQ(list.GetLength(), 0);
  list.AddCmd(1, "Red");
  list.AddCmd(2, "red");
  list.AddCmd(3, "reds");
  EXPECT_EQ(list.FindByCmd("RED", false), -1);
  EXPECT_EQ(list.FindByCmd("RED", true), 0);
  EXPECT_EQ(list.FindByCmd("red", false), 1);
  EXPECT_EQ(list.FindByCmd("re", true), -1);  // same start, other length
  EXPECT_EQ(list.FindItem(2, "red"), 1);
  EXPECT_EQ(list.FindItem(3, "red"), -1);  // same text, other id
  // Only the texts count: 3 + 3 + 4.
  EXPECT_EQ(list.GetLength(), 10);
  TNapCmdList two;
  two.AddCmd(0, "ab");
  two.AddCmd(0, "cde");
  EXPECT_EQ(two.GetLength(), 5);
}

TEST(NapCmdList, KeepsCopiesAndFreesThemThroughTheBaseAsWell) {
  TNapCmd mine{7, "mine"};
  core::TSafeList* list = new TNapCmdList();
  auto* napcmds = static_cast<TNapCmdList*>(list);
  napcmds->Add(mine);
  napcmds->Insert(0, TNapCmd{8, "first"});
  EXPECT_THROW(napcmds->Insert(5, TNapCmd{9, "x"}), core::EListError);
  mine.text = "changed";
  EXPECT_EQ(napcmds->Str(1), "mine");
  EXPECT_EQ(napcmds->Id(0), 8);
  list->Clear();  // the base's clear frees the copies too (LeakSanitizer checks)
  EXPECT_EQ(list->count(), 0);
  EXPECT_EQ(list->capacity(), 0);
  napcmds->AddCmd(1, "left for the destructor");
  delete list;
}

}  // namespace
}  // namespace nelvo::overlay
