// The engine's streams: the memory stream's growth and gaps, the temporary
// stream's move to an anonymous file at 1 MiB, whole-stream copies and the
// helpers that turn short reads, writes and seeks into engine errors.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <random>
#include <string>

#include "platform/temp_file.h"
#include "sqlbase/excepts.h"
#include "support/sandbox.h"
#include "support/scoped_env.h"
#include "vfs/memory.h"
#include "vfs/streams.h"

namespace nelvo::vfs {
namespace {

namespace fs = std::filesystem;

template <typename F>
std::string message_of(F&& f) {
  try {
    f();
  } catch (const sql::EVFSException& e) {
    return e.what();
  }
  return {};
}

std::string read_all(TStream& s) {
  s.SetPosition(0);
  std::string out(static_cast<std::size_t>(s.Size()), '\0');
  if (!out.empty()) {
    EXPECT_EQ(s.Read(out.data(), static_cast<std::int32_t>(out.size())), static_cast<std::int32_t>(out.size()));
  }
  return out;
}

void write(TStream& s, std::string_view bytes) {
  ASSERT_EQ(s.Write(bytes.data(), static_cast<std::int32_t>(bytes.size())), static_cast<std::int32_t>(bytes.size()));
}

// What /proc says the descriptor is: an unnamed or deleted file.
std::string fd_target(int fd) {
  return fs::read_symlink("/proc/self/fd/" + std::to_string(fd)).string();
}

TEST(VfsStreams, MemoryStreamGrowsZeroFillsAndReleases) {
  TVFSMemoryStream s;
  EXPECT_EQ(s.Memory(), nullptr);
  s.Seek(10, soBeginning);
  write(s, "abc");
  EXPECT_EQ(s.Size(), 13);
  EXPECT_EQ(read_all(s), std::string(10, '\0') + "abc");
  // Reading at or beyond the end gives nothing.
  char c;
  EXPECT_EQ(s.Read(&c, 1), 0);
  s.Seek(5, soEnd);
  EXPECT_EQ(s.Position(), 18);
  EXPECT_EQ(s.Read(&c, 1), 0);
  // A size that shrinks and grows again shows zeros, not the old bytes.
  s.SetPosition(0);
  write(s, std::string(100, '\xFF'));
  s.SetSize(10);
  EXPECT_EQ(s.Position(), 10);
  s.SetSize(100);
  EXPECT_EQ(read_all(s), std::string(10, '\xFF') + std::string(90, '\0'));
  // Writing past the end within the capacity also zero-fills the gap.
  s.SetSize(20);
  s.Seek(50, soBeginning);
  write(s, "z");
  EXPECT_EQ(read_all(s), std::string(10, '\xFF') + std::string(40, '\0') + "z");
  EXPECT_GE(s.Capacity(), 100);
  // A negative position takes no write.
  s.Seek(-5, soBeginning);
  EXPECT_EQ(s.Position(), -5);
  EXPECT_EQ(s.Write("x", 1), 0);
  EXPECT_EQ(s.Read(&c, 1), 0);
  s.SetSize(0);
  EXPECT_EQ(s.Memory(), nullptr);
  EXPECT_EQ(s.Size(), 0);
  EXPECT_EQ(s.Capacity(), 0);
}

TEST(VfsStreams, MemoryStreamAdoptsAnEngineBlock) {
  void* block = MemoryManager().GetMem(6);
  std::memcpy(block, "abcdef", 6);
  TVFSMemoryStream s(block);
  EXPECT_EQ(s.Size(), 6);
  EXPECT_EQ(read_all(s), "abcdef");
  TVFSMemoryStream reserved(nullptr, 4096);
  EXPECT_EQ(reserved.Size(), 0);
  EXPECT_EQ(reserved.Capacity(), 4096);
}

class VfsTemporaryStream : public ::testing::Test {
 protected:
  void SetUp() override { m_env.set("TMPDIR", m_dir.str()); }
  void TearDown() override { platform::set_temp_file_without_o_tmpfile(false); }
  bool tmpdir_empty() const { return fs::is_empty(m_dir.path()); }
  nelvo::testing::TempDir m_dir;
  nelvo::testing::ScopedEnv m_env;
};

TEST_F(VfsTemporaryStream, MovesToAnUnnamedFileOnePastOneMebibyte) {
  for (bool without_o_tmpfile : {false, true}) {
    SCOPED_TRACE(without_o_tmpfile);
    platform::set_temp_file_without_o_tmpfile(without_o_tmpfile);
    std::mt19937 rng(5);
    std::string data(TVFSTemporaryStream::kThreshold, '\0');
    for (auto& ch : data) ch = static_cast<char>(rng());
    TVFSTemporaryStream s;
    write(s, std::string_view(data).substr(0, 1000));
    write(s, std::string_view(data).substr(1000));
    EXPECT_TRUE(s.InMemory());
    EXPECT_EQ(s.Size(), TVFSTemporaryStream::kThreshold);
    // The test is on the content's size: one byte written inside the stream
    // still moves it, and the position survives.
    s.SetPosition(100);
    write(s, "Q");
    data[100] = 'Q';
    EXPECT_FALSE(s.InMemory());
    EXPECT_EQ(s.Position(), 101);
    EXPECT_EQ(s.Size(), TVFSTemporaryStream::kThreshold);
    s.Seek(0, soEnd);
    write(s, "tail");
    data += "tail";
    EXPECT_EQ(read_all(s), data);
    // Nothing in $TMPDIR's listing; the descriptor names no reachable file.
    EXPECT_TRUE(tmpdir_empty());
    const std::string target = fd_target(s.FileDescriptor());
    EXPECT_NE(target.find("(deleted)"), std::string::npos) << target;
    if (without_o_tmpfile) {
      EXPECT_NE(target.find("/VFS"), std::string::npos) << target;
    }
    struct stat st {};
    ASSERT_EQ(fstat(s.FileDescriptor(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_nlink, 0u);
    // Shrinking does not bring it back to memory.
    s.SetSize(10);
    EXPECT_FALSE(s.InMemory());
    EXPECT_EQ(read_all(s), data.substr(0, 10));
  }
}

// A process killed while its stream lives on a file leaves nothing behind.
TEST_F(VfsTemporaryStream, KilledProcessLeavesNoFile) {
  for (bool without_o_tmpfile : {false, true}) {
    platform::set_temp_file_without_o_tmpfile(without_o_tmpfile);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      TVFSTemporaryStream s;
      const std::string block(TVFSTemporaryStream::kThreshold / 2 + 1, 'd');
      for (int i = 0; i < 3; ++i) s.Write(block.data(), static_cast<std::int32_t>(block.size()));
      if (s.InMemory()) _exit(3);
      kill(getpid(), SIGKILL);
      _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_TRUE(tmpdir_empty()) << without_o_tmpfile;
  }
}

TEST_F(VfsTemporaryStream, MemoryOnlyStaysAndAFailedMoveKeepsTheData) {
  TVFSTemporaryStream memory_only(true);
  write(memory_only, std::string(TVFSTemporaryStream::kThreshold + 5000, 'm'));
  EXPECT_TRUE(memory_only.InMemory());
  EXPECT_EQ(memory_only.Size(), TVFSTemporaryStream::kThreshold + 5000);

  m_env.set("TMPDIR", (m_dir.path() / "missing").string());
  TVFSTemporaryStream s;
  write(s, std::string(TVFSTemporaryStream::kThreshold, 'k'));
  const std::string big(10, 'x');
  EXPECT_EQ(message_of([&] { s.Write(big.data(), 10); }),
            "Cannot create file. FileName = " + (m_dir.path() / "missing").string() + "; UID error: 10104");
  EXPECT_TRUE(s.InMemory());
  EXPECT_EQ(read_all(s), std::string(TVFSTemporaryStream::kThreshold, 'k'));
}

TEST(VfsStreams, FileStreamSeeksAndSizes) {
  TVFSFileStream f;
  write(f, "0123456789");
  EXPECT_EQ(f.Size(), 10);
  EXPECT_EQ(f.Seek(-1, soBeginning), -1);
  EXPECT_EQ(f.Position(), 10);
  EXPECT_EQ(f.Seek(20, soBeginning), 20);
  write(f, "x");
  EXPECT_EQ(read_all(f), std::string("0123456789") + std::string(10, '\0') + "x");
  f.SetPosition(15);
  f.SetSize(5);  // below the position: the position follows
  EXPECT_EQ(f.Position(), 5);
  f.SetPosition(2);
  f.SetSize(8);  // above it: the position stays
  EXPECT_EQ(f.Position(), 2);
  EXPECT_EQ(read_all(f), std::string("01234") + std::string(3, '\0'));
  EXPECT_EQ(message_of([&] { SetStreamPosition(f, 12345, -3); }),
            "Cannot set stream position to -3. Position = 8, Size = 8; UID error: 12345");
}

TEST(VfsStreams, WholeStreamCopiesKeepPositions) {
  TVFSMemoryStream src;
  write(src, "hello, world");
  src.SetPosition(3);
  TVFSMemoryStream dest;
  write(dest, "AB");
  dest.SetPosition(1);
  src.BlockSize = 5;
  std::vector<double> progress;
  src.OnProgress = [&](TVFSStream& sender, double percent) {
    EXPECT_EQ(&sender, &src);
    progress.push_back(percent);
  };
  src.SaveToStream(dest);
  EXPECT_EQ(src.Position(), 3);
  EXPECT_EQ(dest.Position(), 1);
  EXPECT_EQ(read_all(dest), "Ahello, world");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), 0);
  EXPECT_EQ(progress.back(), 100);

  TVFSMemoryStream target;
  target.BlockSize = 4;
  write(target, "old content that is longer");
  target.SetPosition(2);
  target.LoadFromStream(src, 5, 7);
  EXPECT_EQ(read_all(target), "world");
  target.LoadFromStream(src);
  EXPECT_EQ(read_all(target), "hello, world");
  TVFSMemoryStream empty;
  target.LoadFromStream(empty);
  EXPECT_EQ(target.Size(), 0);

  // A block size of 0 fails before either stream is touched.
  src.BlockSize = 0;
  src.SetPosition(4);
  dest.SetPosition(2);
  EXPECT_EQ(message_of([&] { src.SaveToStream(dest); }), "Stream block size = 0 is not allowed; UID error: 10418");
  EXPECT_EQ(message_of([&] { src.LoadFromStream(dest); }), "Stream block size = 0 is not allowed; UID error: 10419");
  EXPECT_EQ(read_all(src), "hello, world");
  EXPECT_EQ(read_all(dest), "Ahello, world");
}

TEST(VfsStreams, ShortReadsAndWritesRaiseTheCallersCode) {
  TVFSMemoryStream s;
  write(s, "12345");
  char buf[4];
  EXPECT_EQ(message_of([&] { LoadDataFromStream(buf, 4, s, 23456); }),
            "Cannot read from stream. Position = 5, Stream size = 5, Block size = 4, Bytes Read = 0; UID error: 23456");
  s.SetPosition(-1);
  EXPECT_EQ(message_of([&] { SaveDataToStream("ab", 2, s, 10001); }),
            "Cannot write to stream. Position = -1, Stream size = 5, Block size = 2, Bytes Write = 0; UID error: 10001");
  // A copy that reads short names the position, the size and both counts.
  TVFSTemporaryStream t(true);
  write(t, "abcdef");
  TVFSMemoryStream into;
  EXPECT_EQ(message_of([&] { into.LoadFromStream(t, 10, 2); }),
            "Cannot read from stream. Position = 2, Stream size = 6, Block size = 10, Bytes Read = 4; UID error: 10148");
}

}  // namespace
}  // namespace nelvo::vfs
