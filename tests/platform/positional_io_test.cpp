#include "platform/positional_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/atomic_file.h"
#include "support/sandbox.h"

namespace nelvo::platform {
namespace {

UniqueFd open_file(const std::filesystem::path& path, int flags) {
  return UniqueFd(::open(path.c_str(), flags | O_CLOEXEC, 0600));
}

// A transfer larger than one call may move, at an offset past the end:
// the gap reads as zeros and every byte comes back where it was written.
TEST(PositionalIo, BytesWrittenAtAnOffsetReadBackWhole) {
  testing::TempDir dir;
  const UniqueFd fd = open_file(dir.path() / "data", O_RDWR | O_CREAT);
  ASSERT_TRUE(fd);
  std::string bytes(3 << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 4093);
  const Transfer w = write_full_at(fd.get(), bytes.data(), bytes.size(), 5000);
  EXPECT_EQ(w.done, bytes.size());
  EXPECT_EQ(w.error, 0);

  std::string back(bytes.size() + 5000, 'x');
  const Transfer r = read_full_at(fd.get(), back.data(), back.size(), 0);
  EXPECT_EQ(r.done, back.size());
  EXPECT_EQ(r.error, 0);
  EXPECT_EQ(back.substr(0, 5000), std::string(5000, '\0'));
  EXPECT_TRUE(back.substr(5000) == bytes);
}

// A read that meets the end of the file stops there without an error, so
// callers tell a short file from a failing one.
TEST(PositionalIo, AReadStopsAtTheEndOfTheFileWithoutAnError) {
  testing::TempDir dir;
  const UniqueFd fd = open_file(dir.path() / "data", O_RDWR | O_CREAT);
  ASSERT_TRUE(fd);
  ASSERT_EQ(write_full_at(fd.get(), "0123456789", 10, 0).done, 10u);
  struct Case {
    std::uint64_t offset;
    std::size_t done;
  };
  for (const Case c : {Case{0, 10}, Case{4, 6}, Case{10, 0}, Case{1000, 0}}) {
    char buffer[32] = {};
    const Transfer r = read_full_at(fd.get(), buffer, sizeof buffer, c.offset);
    EXPECT_EQ(r.done, c.done) << c.offset;
    EXPECT_EQ(r.error, 0) << c.offset;
  }
}

TEST(PositionalIo, AFailingCallStopsTheTransferWithItsError) {
  testing::TempDir dir;
  const std::string name = (dir.path() / "data").string();
  ASSERT_TRUE(open_file(name, O_RDWR | O_CREAT));
  const UniqueFd read_only = open_file(name, O_RDONLY);
  const UniqueFd full = open_file("/dev/full", O_WRONLY);
  ASSERT_TRUE(read_only);
  ASSERT_TRUE(full) << "/dev/full";
  char buffer[16] = {};
  struct Case {
    const char* what;
    Transfer got;
    int error;
  };
  for (const Case& c : {Case{"write to a full device", write_full_at(full.get(), "abc", 3, 0), ENOSPC},
                        Case{"write to a read-only descriptor", write_full_at(read_only.get(), "abc", 3, 0), EBADF},
                        Case{"write to no descriptor", write_full_at(-1, "abc", 3, 0), EBADF},
                        Case{"read from no descriptor", read_full_at(-1, buffer, sizeof buffer, 0), EBADF}}) {
    EXPECT_EQ(c.got.done, 0u) << c.what;
    EXPECT_EQ(c.got.error, c.error) << c.what;
  }
}

}  // namespace
}  // namespace nelvo::platform
