#include "overlay/napcmd.h"

#include <gtest/gtest.h>

namespace nelvo::overlay {
namespace {

TEST(NapCmdList, FindByIdAndOwnership) {
  TNapCmdList list;
  EXPECT_EQ(list.FindById(1), -1);
  list.AddCommand(10, "a");
  list.AddCommand(-3, "b");
  list.AddCommand(10, "c");
  EXPECT_EQ(list.FindById(10), 0);
  EXPECT_EQ(list.FindById(-3), 1);
  EXPECT_EQ(list.FindById(11), -1);
  EXPECT_EQ(list.Command(2)->text, "c");
  list.Clear();  // frees the records (LeakSanitizer checks)
  EXPECT_EQ(list.count(), 0);
  EXPECT_EQ(list.FindById(10), -1);
  list.AddCommand(1, "left for the destructor");
}

TEST(NapCmdList, FreedThroughTheBaseAsWell) {
  core::TSafeList* list = new TNapCmdList();
  static_cast<TNapCmdList*>(list)->AddCommand(1, "x");
  delete list;  // the records go with it (LeakSanitizer checks)
}

}  // namespace
}  // namespace nelvo::overlay
