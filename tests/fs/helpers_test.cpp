// The local file helpers of tfs.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/lists.h"
#include "fs/fs.h"
#include "support/sandbox.h"

namespace nelvo::fs {
namespace {

namespace stdfs = std::filesystem;

void write_file(const stdfs::path& p, const std::string& bytes) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

WideString W(const stdfs::path& p) { return utf8_to_wide(p.string()); }

// Copies the list into a vector so that a whole result can be compared, and printed on failure, in
// one check.
std::vector<std::string> lines_of(const core::TSafeStringList& list) {
  std::vector<std::string> out;
  for (int i = 0; i < list.GetCount(); ++i) out.push_back(list.Get(i));
  return out;
}

TEST(FileHelpers, CategoriesAndShareableTypes) {
  // Category and shareability are separate answers: ".torrent" has category 0 but may be shared,
  // "ts" has category 5 but may not. The leading dot is optional, and matching is case-sensitive,
  // so ".MP3" is unknown.
  const struct {
    const char* ext;
    int category;
    bool shareable;
  } cases[] = {
      {".MP3", 0, false}, {".mp3", 1, true},  {"mp3", 1, true},     {".m4a", 1, true},  {".wma", 1, true},
      {".mkv", 5, true},  {".png", 7, true},  {".pdf", 6, true},    {".zip", 3, true},  {".torrent", 0, true},
      {".pgp", 0, true},  {".7z", 0, false},  {"ts", 5, false},     {"", 0, false},     {".tiff", 7, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tfs::file_category(c.ext), c.category) << c.ext;
    EXPECT_EQ(tfs::is_shareable_extension(c.ext), c.shareable) << c.ext;
  }
  EXPECT_TRUE(tfs::is_sync_name("mysync_2.pgp"));
  EXPECT_FALSE(tfs::is_sync_name("mysync.pgp"));
}

TEST(FileHelpers, ReadsCrLfLines) {
  testing::TempDir dir;
  // "a\r\n" fills offsets 0 to 2 and the x's 3 to 510, so "y" is byte 511 and "z" is byte 512, the
  // first of the next block.
  const std::string across(508, 'x');  // the second line crosses the 512-byte block
  const std::string text = "a\r\n" + across + "yz\r\nb\nc\r\n\r\ntail";
  write_file(dir.path() / "l.txt", text);
  core::TSafeStringList list;
  tfs::read_lines_from_file(W(dir.path() / "l.txt"), list);
  // Only CR LF ends a line: the lone LF stays inside "b\nc", the empty line is kept, and "tail" is
  // dropped because nothing ends it.
  const std::vector<std::string> want{"a", across + "yz", "b\nc", ""};
  EXPECT_EQ(lines_of(list), want);

  core::TSafeStringList from_memory;
  // Offset 3 is just past "a\r\n", so the first line is skipped. Afterwards the position stands at
  // the end of the text, although "tail" was not delivered.
  std::size_t position = 3;
  tfs::read_lines_from_stream(text, position, from_memory);
  EXPECT_EQ(lines_of(from_memory), std::vector<std::string>(want.begin() + 1, want.end()));
  EXPECT_EQ(position, text.size());

  core::TSafeStringList none;
  EXPECT_THROW(tfs::read_lines_from_file(W(dir.path() / "missing"), none), EFSError);
}

TEST(FileHelpers, SizesAndDosRoundedTimes) {
  testing::TempDir dir;
  const stdfs::path file = dir.path() / "f.bin";
  write_file(file, std::string(1234, 'z'));
  EXPECT_EQ(tfs::file_size(W(file)), 1234u);
  // A missing file also gives 0, so the size can't tell it from an empty one.
  EXPECT_EQ(tfs::file_size(W(dir.path() / "none")), 0u);

  const time_t odd = 1'700'000'001;  // an odd second: DOS times have two-second steps
  // The first entry is the access time, the second the modification time. The extra half second
  // must vanish in the result.
  const timespec times[2] = {{odd, 0}, {odd, 500'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  std::tm local{};
  ::localtime_r(&odd, &local);
  // Clearing the lowest bit rounds down to an even second, here from 21 to 20.
  local.tm_sec &= ~1;
  // timegm reads the local clock fields as if they were UTC, so the expected value is local wall
  // time and differs from the Unix time by the zone's offset.
  const auto want = static_cast<std::uint32_t>(::timegm(&local));
  EXPECT_EQ(tfs::file_time_by_search(W(file)), want);
  EXPECT_EQ(tfs::file_time_by_handle(W(file)), want);
  EXPECT_EQ(want % 2, 0u);
  EXPECT_EQ(tfs::file_time_by_search(W(dir.path())), 0u);
  EXPECT_EQ(tfs::file_time_by_search(W(dir.path() / "none")), 0u);
  EXPECT_EQ(tfs::file_time_by_handle(W(dir.path() / "none")), 0u);

  // 315'532'799 is the last second of 1979 in UTC. Going back one more day keeps the time before
  // 1980 in every time zone.
  const timespec old[2] = {{315'532'799 - 86'400, 0}, {315'532'799 - 86'400, 0}};  // 1979: no DOS time
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old, 0), 0);
  EXPECT_EQ(tfs::file_time_by_search(W(file)), 0u);

  std::uint64_t a = 0, t = 0, f = 0;
  EXPECT_TRUE(tfs::get_disk_free_space(W(dir.path()), a, t, f));
  EXPECT_GT(t, 0u);
  EXPECT_LE(a, t);
  std::uint64_t free_for_caller = 7, total = 7;
  tfs::disk_free_space(free_for_caller, total);
  EXPECT_GT(total, 0u);
  EXPECT_FALSE(tfs::get_disk_free_space(W(dir.path() / "none"), a, t, f));
}

// A tree with a file that another process holds, and a link out of it.
class FolderTrees : public ::testing::Test {
 protected:
  // Mixes what a tree walk can trip over: a hidden file, a blank and a non-ASCII letter in names,
  // nested empty folders, and links to the outside folder at two depths.
  FolderTrees() {
    m_tree = m_root.path() / "tree";
    m_outside = m_root.path() / "outside";
    write_file(m_tree / "a.txt", "a");
    write_file(m_tree / ".hidden", "h");
    write_file(m_tree / "x y" / "ü.txt", "u");
    write_file(m_tree / "x y" / "held" / "locked.txt", "l");
    write_file(m_tree / "x y" / "held" / "free.txt", "f");
    stdfs::create_directories(m_tree / "e1" / "e2");
    write_file(m_outside / "keep.txt", "keep");
    stdfs::create_directories(m_outside / "sub");
    stdfs::create_directory_symlink(m_outside, m_tree / "out");
    stdfs::create_directory_symlink(m_outside, m_tree / "x y" / "out2");
  }

  // Forks a process that holds `file` with a shared lock; returns its pid
  // and the descriptor that releases it when closed.
  std::pair<pid_t, int> hold(const stdfs::path& file) {
    // One pipe tells the parent that the lock is taken, the other keeps the child waiting until
    // the parent closes its end.
    int ready[2], release[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(release), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      const int fd = ::open(file.c_str(), O_RDONLY);
      // LOCK_NB makes a failed lock come back as 'n' instead of blocking the child and, with it,
      // the test.
      const char ok = (fd >= 0 && ::flock(fd, LOCK_SH | LOCK_NB) == 0) ? 'y' : 'n';
      (void)!::write(ready[1], &ok, 1);
      // Nothing is ever sent: the read ends when the last write end closes. That is why the child
      // closed its own copy of release[1] first.
      char c;
      (void)!::read(release[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    // Starts as 'n' so that a child that dies before reporting counts as a failure.
    char ok = 'n';
    (void)!::read(ready[0], &ok, 1);
    ::close(ready[0]);
    EXPECT_EQ(ok, 'y');
    // The caller owns the descriptor: it has to close it to let the child go, and then wait for
    // the pid.
    return {pid, release[1]};
  }

  void outside_survived() {
    EXPECT_TRUE(stdfs::exists(m_outside / "keep.txt"));
    EXPECT_TRUE(stdfs::is_directory(m_outside / "sub"));
  }

  testing::TempDir m_root;
  stdfs::path m_tree, m_outside;
};

TEST_F(FolderTrees, DeleteLeavesOnlyTheHeldFileAndItsFolders) {
  const auto [pid, release] = hold(m_tree / "x y" / "held" / "locked.txt");
  // A shared lock in another process is enough to make the file count as not writable.
  EXPECT_FALSE(tfs::is_file_writable(W(m_tree / "x y" / "held" / "locked.txt")));
  EXPECT_TRUE(tfs::is_file_writable(W(m_tree / "a.txt")));
  // False means that something was left, not that nothing was deleted; the listing below shows how
  // far it got.
  EXPECT_FALSE(tfs::delete_folder_tree(W(m_tree)));
  ::close(release);
  ::waitpid(pid, nullptr, 0);

  std::vector<std::string> left;
  for (const auto& e : stdfs::recursive_directory_iterator(m_root.path() / "tree"))
    left.push_back(stdfs::relative(e.path(), m_tree).string());
  // Directory iteration has no defined order.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"x y", "x y/held", "x y/held/locked.txt"}));
  outside_survived();

  // With the lock released, a second call finishes the job, and a trailing slash on the path is
  // accepted.
  EXPECT_TRUE(tfs::delete_folder_tree(W(m_tree) + u"/"));
  EXPECT_FALSE(stdfs::exists(m_tree));
  EXPECT_FALSE(tfs::delete_folder_tree(W(m_tree)));
  outside_survived();
}

TEST_F(FolderTrees, ClearAndRemoveEmptyFoldersNeverEnterLinks) {
  // e1 holds only e2, so it can go only if the inner folder is removed first.
  tfs::remove_empty_folders(W(m_tree));
  EXPECT_FALSE(stdfs::exists(m_tree / "e1"));
  EXPECT_TRUE(stdfs::exists(m_tree / "x y" / "held" / "free.txt"));
  EXPECT_TRUE(stdfs::is_symlink(m_tree / "out"));
  outside_survived();

  tfs::clear_folder_tree(W(m_tree));
  // symlink_status looks at the path itself, so a link left in its place would be noticed too.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(m_tree)));
  outside_survived();

  // A link given as the folder itself is removed, not followed.
  stdfs::create_directory_symlink(m_outside, m_root.path() / "link");
  EXPECT_TRUE(tfs::delete_folder_tree(W(m_root.path() / "link")));
  // The link is gone by now, so these two calls get a missing path and must take it without
  // throwing.
  tfs::clear_folder_tree(W(m_root.path() / "link"));
  tfs::remove_empty_folders(W(m_root.path() / "link"));
  outside_survived();
}

}  // namespace
}  // namespace nelvo::fs
