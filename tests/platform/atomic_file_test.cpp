#include "platform/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "support/crash_mode.h"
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

// A power cut before each sync of a replacement (and after the last), and
// an error at each of its file calls: the target holds the old content or
// the new, and an error is reported with the old content in place.
TEST(AtomicFileWriter, APowerCutOrAnErrorAtAnyPointLeavesTheOldOrTheNewFile) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "store.dat";
  const std::string old_bytes(5000, 'o'), new_bytes(7000, 'n');
  int points = 0;
  for (const CrashOrder order : kCrashOrders)
  for (int n = 1;; ++n) {
    SCOPED_TRACE(crash_order_name(order));
    std::ofstream(file, std::ios::trunc) << old_bytes;
    CrashScope crash(order);
    crash_at_sync(n);
    const bool ok = static_cast<bool>(replace_file(file, new_bytes, 0600));
    const bool reached = power_is_cut();
    EXPECT_EQ(ok, !reached) << n;
    power_cut();
    ++points;
    const std::string now = slurp(file);
    EXPECT_TRUE(now == old_bytes || now == new_bytes) << n;
    if (!reached) {
      EXPECT_EQ(now, new_bytes);
      break;
    }
  }
  EXPECT_GE(points, 6);  // the file, the folder, and once after both, in each order
  for (const FileCall call : {FileCall::Create, FileCall::Write, FileCall::Sync, FileCall::Rename}) {
    for (int n = 1; n <= 2; ++n) {
      std::ofstream(file, std::ios::trunc) << old_bytes;
      FaultScope faults;
      set_file_fault(call, n, call == FileCall::Write ? ENOSPC : EIO);
      const bool ok = static_cast<bool>(replace_file(file, new_bytes, 0600));
      const bool hit = file_calls(call) >= n;
      // Only the folder sync comes after the rename: when it fails, the new
      // content (synced whole) is at the name but may not stay there.
      const bool after_rename = call == FileCall::Sync && n == 2;
      EXPECT_EQ(slurp(file), ok || after_rename ? new_bytes : old_bytes) << static_cast<int>(call) << " " << n;
      if (hit) {
        EXPECT_FALSE(ok) << static_cast<int>(call) << " " << n;
      }
      EXPECT_FALSE(fs::exists(dir.path() / "store.dat.tmp"));
      ++points;
    }
  }
  std::printf("replace points tried: %d\n", points);
}

}  // namespace
}  // namespace nelvo::platform
