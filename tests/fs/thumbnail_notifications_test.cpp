// A fitted thumbnail's icon file reaches the shell first, then the file
// system's own notification.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fs/fs.h"

namespace nelvo::fs {
namespace {

TEST(Thumbnails, NotificationsGoToTheShellThenTheFileSystem) {
  tfs files(u"u", u"h", u"M", 1);
  tfs_shell shell(u"u", u"h", u"M", 1);
  auto* saved_fs = g_fs;
  auto* saved_shell = g_fs_shell;
  g_fs = &files;
  g_fs_shell = &shell;
  std::vector<std::string> order;
  shell.on_thumbnail = [&](std::intptr_t tag, const ByteString& s) { order.push_back("shell " + std::to_string(tag) + s); };
  files.on_thumbnail = [&](std::intptr_t tag, const ByteString& s) { order.push_back("fs " + std::to_string(tag) + s); };
  raise_thumbnail(5, "!");
  files.on_thumbnail = nullptr;
  raise_thumbnail(6, "?");
  g_fs = saved_fs;
  g_fs_shell = saved_shell;
  EXPECT_EQ(order, (std::vector<std::string>{"shell 5!", "fs 5!", "shell 6?"}));
}

}  // namespace
}  // namespace nelvo::fs
