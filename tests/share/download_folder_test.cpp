// The sync-folder check of the download files: the folder may be given with
// a trailing separator, as the file service gives its folders.
#include <gtest/gtest.h>

#include <filesystem>

#include "share/download_internal.h"
#include "support/sandbox.h"

namespace nelvo::share {
namespace {

TEST(DownloadFolder, InsideTheSyncFolderWithOrWithoutTrailingSeparator) {
  testing::TempDir dir;
  const std::filesystem::path sync = dir.path() / "sync";
  std::filesystem::create_directories(sync / "sub");
  struct Case {
    std::filesystem::path folder, path;
    bool inside;
  } cases[] = {
      {sync, sync / "sync_a.zip", true},
      {sync.string() + "/", sync / "sync_a.zip", true},
      {sync.string() + "/", sync / "sub" / "a.zip", true},
      {sync.string() + "/", sync, false},
      {sync.string() + "/", sync.string() + "/", false},
      {sync.string() + "/", dir.path() / "a.zip", false},
      {sync.string() + "/", dir.path() / "sync2" / "a.zip", false},
  };
  for (const auto& c : cases) EXPECT_EQ(inside_folder(c.folder, c.path), c.inside) << c.folder << " " << c.path;
}

}  // namespace
}  // namespace nelvo::share
