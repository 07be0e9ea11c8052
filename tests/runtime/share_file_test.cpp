// A received file in the chosen folder: nothing named before it is whole,
// nothing left by an end that is not whole, never a file replaced; each
// way of keeping the bytes (a file without a name, a hidden partial file)
// through every point where the disk can fail, and killed half way.
#include "runtime/share_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "support/sandbox.h"
#include "support/writer_points.h"

namespace nelvo::runtime {
namespace {

namespace stdfs = std::filesystem;

std::vector<std::string> names_in(const stdfs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Receives `bytes` in chunks of 1000 into folder/name; false on a failure.
bool receive(const stdfs::path& folder, const std::string& name, const std::string& bytes) {
  auto f = IncomingFile::create(folder, name, "0A1B2C3D");
  if (!f) return false;
  for (std::size_t at = 0; at < bytes.size(); at += 1000)
    if (!(*f)->write(static_cast<std::int64_t>(at), std::string_view(bytes).substr(at, 1000))) return false;
  return (*f)->finish().has_value();
}

class ShareFile : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { set_incoming_without_unnamed(!GetParam()); }
  void TearDown() override { set_incoming_without_unnamed(false); }
  testing::TempDir dir;
};

TEST_P(ShareFile, OnlyAWholeFileGetsItsNameAndNothingElseStays) {
  const stdfs::path in = dir.path() / "in";
  stdfs::create_directories(in);
  const std::string bytes(3500, 'b');
  {
    auto f = IncomingFile::create(in, "a.bin", "0A1B2C3D");
    ASSERT_TRUE(f) << f.error().message;
    EXPECT_EQ((*f)->unnamed(), GetParam());
    ASSERT_TRUE((*f)->write(0, bytes));
    // Until it is whole, the name is not there (a partial file is hidden).
    EXPECT_FALSE(stdfs::exists(in / "a.bin"));
    EXPECT_EQ(names_in(in), GetParam() ? std::vector<std::string>{}
                                       : std::vector<std::string>{".a.bin.0A1B2C3D.part"});
  }
  EXPECT_TRUE(names_in(in).empty());  // dropped unfinished: nothing stays

  ASSERT_TRUE(receive(in, "a.bin", bytes));
  EXPECT_EQ(names_in(in), std::vector<std::string>{"a.bin"});
  EXPECT_EQ(testing::read_file_bytes(in / "a.bin"), bytes);

  // A name the folder holds is never replaced, at the start or at the end.
  EXPECT_EQ(IncomingFile::create(in, "a.bin", "0A1B2C3D").error().code, EEXIST);
  stdfs::create_symlink("/etc/hostname", in / "link.bin");
  EXPECT_EQ(IncomingFile::create(in, "link.bin", "0A1B2C3D").error().code, EEXIST);
  {
    auto f = IncomingFile::create(in, "late.bin", "0A1B2C3D");
    ASSERT_TRUE(f);
    ASSERT_TRUE((*f)->write(0, "mine"));
    testing::write_file_bytes(in / "late.bin", "theirs");
    EXPECT_EQ((*f)->finish().error().code, EEXIST);
  }
  EXPECT_EQ(testing::read_file_bytes(in / "late.bin"), "theirs");
  EXPECT_EQ(names_in(in), (std::vector<std::string>{"a.bin", "late.bin", "link.bin"}));
  // Only one plain name, inside the folder.
  for (const std::string bad : {"../out.bin", "x/y.bin", "..", ""})
    EXPECT_FALSE(IncomingFile::create(in, bad, "0A1B2C3D")) << bad;
  EXPECT_FALSE(stdfs::exists(dir.path() / "out.bin"));
}

// Every power cut, error and short write: the folder holds nothing, or the
// whole file. (The hidden partial file of the other way may outlive a
// power cut: that way is checked above, not here.)
TEST(ShareFileWriter, AFileWithoutANameIsWholeOrAbsentAtEveryFailurePoint) {
  testing::TempDir dir;
  const stdfs::path in = dir.path() / "in";
  const std::string bytes(5500, 'w');
  platform::WriterUnderTest w;
  w.reset = [&] {
    stdfs::remove_all(in);
    stdfs::create_directories(in);
  };
  w.write = [&] { return receive(in, "r.bin", bytes); };
  w.state = [&] {
    const auto names = names_in(in);
    if (names.empty()) return 0;
    if (names == std::vector<std::string>{"r.bin"} && testing::read_file_bytes(in / "r.bin") == bytes) return 1;
    return 2;
  };
  EXPECT_GT(platform::try_every_failure_point(w), 10);
}

// A program killed half way: a file without a name leaves nothing; the
// hidden partial file stays (there is nobody left to remove it).
TEST_P(ShareFile, AProgramKilledHalfWayLeavesNoNamedFile) {
  const stdfs::path in = dir.path() / "in";
  stdfs::create_directories(in);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    platform::kill_at_call(platform::FileCall::Write, 3);
    (void)receive(in, "k.bin", std::string(5000, 'k'));
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_EQ(names_in(in), GetParam() ? std::vector<std::string>{} : std::vector<std::string>{".k.bin.0A1B2C3D.part"});
}

INSTANTIATE_TEST_SUITE_P(Ways, ShareFile, ::testing::Bool(), [](const auto& info) {
  return info.param ? std::string("Unnamed") : std::string("HiddenPartial");
});

}  // namespace
}  // namespace nelvo::runtime
