#include "platform/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "support/sandbox.h"

namespace nelvo::platform {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(AtomicFileWriter, TheTargetChangesOnlyAtTheCommit) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "package.zip";
  std::ofstream(file) << "old";
  auto w = AtomicFileWriter::create(file, 0600, ".downloading");
  ASSERT_TRUE(w) << w.error().message;
  ASSERT_TRUE(w->write("new "));
  ASSERT_TRUE(w->write("content"));
  EXPECT_EQ(slurp(file), "old");
  EXPECT_EQ(slurp(dir.path() / "package.zip.downloading"), "new content");
  std::vector<ReplaceStage> stages;
  ASSERT_TRUE(w->commit([&](ReplaceStage s) { stages.push_back(s); }));
  EXPECT_EQ(stages, (std::vector<ReplaceStage>{ReplaceStage::temp_written, ReplaceStage::renamed}));
  EXPECT_FALSE(w->is_open());
  EXPECT_EQ(slurp(file), "new content");
  EXPECT_FALSE(fs::exists(dir.path() / "package.zip.downloading"));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AtomicFileWriter, AnAbandonedWriterLeavesTheTargetAndNoTemporaryFile) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "entry.desktop";
  std::ofstream(file) << "old";
  {
    auto w = AtomicFileWriter::create(file, 0644);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->write("half"));
  }
  EXPECT_EQ(slurp(file), "old");
  EXPECT_FALSE(fs::exists(dir.path() / "entry.desktop.tmp"));

  // A failed rename (the target is a non-empty folder) removes the
  // temporary file and leaves the folder.
  fs::create_directories(dir.path() / "busy/inside");
  auto w = AtomicFileWriter::create(dir.path() / "busy", 0644);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->write("x"));
  EXPECT_FALSE(w->commit());
  EXPECT_TRUE(fs::is_directory(dir.path() / "busy/inside"));
  EXPECT_FALSE(fs::exists(dir.path() / "busy.tmp"));
}

TEST(AtomicFileWriter, ALinkAtTheTemporaryNameIsNeverFollowed) {
  testing::TempDir dir;
  std::ofstream(dir.path() / "victim") << "precious";
  fs::create_symlink(dir.path() / "victim", dir.path() / "file.tmp");
  EXPECT_FALSE(AtomicFileWriter::create(dir.path() / "file", 0644));
  EXPECT_FALSE(replace_file(dir.path() / "file", "bytes", 0644));
  EXPECT_EQ(slurp(dir.path() / "victim"), "precious");
}

}  // namespace
}  // namespace nelvo::platform
