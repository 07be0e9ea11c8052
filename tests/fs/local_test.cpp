// The local adapter against a fixture tree made in a temporary folder.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/dispatcher.h"
#include "fs/fs.h"
#include "fs/local_io.h"
#include "support/child_process.h"
#include "support/sandbox.h"

namespace nelvo::fs {
namespace {

namespace stdfs = std::filesystem;

// Checks the local adapter on real files: listings are compared with what `find` prints, changes
// with the bytes on disk, and share modes with a lock held by a second process. The fixture builds
// a fresh tree per test and collects errors through on_error. These come late, because a report
// waits for a timer on the manual clock, so a test advances the clock by 200 before it reads
// m_errors. Streams from create_file() have to be given back with close(), which
// open_stream_count() makes visible. The small file helpers go round the adapter on purpose, so
// that it is not checked against itself.
void write_file(const stdfs::path& p, const std::string& bytes) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A missing file gives an empty string, just like an empty one. Where the difference matters, a
// test has to ask stdfs::exists().
std::string read_file(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

WideString W(const stdfs::path& p) { return utf8_to_wide(p.string()); }

// Another process holding a flock on a file until the holder is destroyed.
class LockHolder {
 public:
  // Forks a child that opens the file, tries the lock and sends 'y' or 'n' through ready, then
  // waits on release. The parent waits for that letter, so on return the lock is either held or
  // known to have failed.
  LockHolder(const stdfs::path& file, int op) {
    int ready[2], release[2];
    // Leaves m_locked false and both numbers at -1, so locked() tells the test and the destructor
    // has nothing to undo.
    if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
    m_pid = ::fork();
    // The child closes its copy of release[1] first. As long as it held a writing end itself, its
    // read below would not end when the parent closes the other copy.
    if (m_pid == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      const int fd = ::open(file.c_str(), O_RDONLY);
      // LOCK_NB makes a conflict an immediate 'n'. A waiting flock would keep the child from
      // answering, and the parent would hang on ready.
      const char ok = (fd >= 0 && ::flock(fd, op | LOCK_NB) == 0) ? 'y' : 'n';
      (void)!::write(ready[1], &ok, 1);
      // No byte is sent on this pipe: the read returns when the parent closes its end. The process
      // then leaves through _exit, which drops the lock and skips the destructors and exit
      // handlers copied from the test program.
      char c;
      (void)!::read(release[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    // Starts as 'n', so a read that brings nothing, as after a failed fork or a child that died
    // early, counts as not locked.
    char ok = 'n';
    (void)!::read(ready[0], &ok, 1);
    ::close(ready[0]);
    m_locked = ok == 'y';
    // This open end keeps the child, and with it the lock, alive.
    m_release = release[1];
  }
  // Close first, then wait: in the other order the child would still sit in its read and waitpid
  // would not return. After the wait the lock is gone and no finished child is left over.
  ~LockHolder() {
    if (m_release >= 0) ::close(m_release);
    if (m_pid > 0) ::waitpid(m_pid, nullptr, 0);
  }
  // To be asserted before a test relies on the lock, since the constructor reports failure in no
  // other way.
  bool locked() const { return m_locked; }

 private:
  pid_t m_pid = -1;
  int m_release = -1;
  bool m_locked = false;
};

// The fixture tree: nested folders, hidden files, blanks, non-ASCII names
// and a link that points out of the tree.
class LocalAdapter : public ::testing::Test {
 protected:
  // MACHINE0 is the name that heads the adapter's own reports, as in "MACHINE0: File not found".
  // The tree gets seven regular files, among them hidden, empty and non-ASCII ones.
  LocalAdapter() : m_fs(u"tester", u"host", u"MACHINE0", 1) {
    m_tree = m_root.path() / "tree";
    m_outside = m_root.path() / "outside";
    write_file(m_tree / "a.txt", "alpha");
    write_file(m_tree / "b c.txt", "with blank");
    write_file(m_tree / ".hidden", "h");
    write_file(m_tree / "ünï cødé.txt", "unicode");
    write_file(m_tree / "a" / "b" / "deep.mp3", std::string(1000, 'x'));
    write_file(m_tree / "a" / ".h2" / "x.txt", "x");
    write_file(m_tree / "a" / "bb.dat", "");
    stdfs::create_directories(m_tree / "empty");
    write_file(m_outside / "keep.txt", "keep");
    // The link leads to a folder beside the tree. If a listing followed it, keep.txt would show
    // up; if a delete followed it, keep.txt would be gone.
    stdfs::create_directory_symlink(m_outside, m_tree / "out");
    // Notes the thread along with the text, so a test can check that reports made on a worker are
    // delivered on the main thread.
    m_fs.on_error = [this](const WideString& message, const WideString& location) {
      m_errors.push_back(wide_to_utf8(location) + ": " + wide_to_utf8(message));
      m_error_on_main.push_back(core::MainDispatcher::instance().is_main_thread());
    };
  }

  // "relative/path<TAB>size" of every regular file that `find` sees.
  std::set<std::string> find_files(const std::vector<std::string>& tests) {
    // The option -mindepth 1 drops the tree folder itself, and the caller's tests are joined with
    // "-type f" as a logical and. Links are not followed, so "out" is no regular file here. A line
    // reads like "a.txt<TAB>5".
    std::vector<std::string> argv{"find", m_tree.string(), "-mindepth", "1"};
    argv.insert(argv.end(), tests.begin(), tests.end());
    argv.insert(argv.end(), {"-type", "f", "-printf", "%P\t%s\n"});
    const auto result = testing::run_program(argv);
    std::set<std::string> out;
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);) out.insert(line);
    return out;
  }

  // Builds the same "path<TAB>size" lines as find_files(), so the two sets compare directly. Being
  // a set, it hides an entry listed twice; ListingDetails therefore counts in the list itself.
  static std::set<std::string> files_of(const EntryList& list) {
    std::set<std::string> out;
    for (const auto& e : list)
      if (e->kind == EntryKind::file) out.insert(wide_to_utf8(e->full_name) + "\t" + std::to_string(e->size));
    return out;
  }

  // Declared before m_fs, so the manual clock is in place when the adapter is built and is removed
  // after the adapter is gone.
  core::ScopedManualClock m_clock;
  testing::TempDir m_root;
  stdfs::path m_tree, m_outside;
  tfs m_fs;
  std::vector<std::string> m_errors;
  // Grows together with m_errors: the same index belongs to the same report.
  std::vector<bool> m_error_on_main;
};

TEST_F(LocalAdapter, ListingsMatchFind) {
  EntryList all;
  // The mask "*.*" has to let the link "out" through as well, though its name has no dot: it is
  // looked up in this list further down.
  EXPECT_TRUE(m_fs.list_entries(W(m_tree), u"", all, true, {u"*.*"}, u""));
  EXPECT_EQ(files_of(all), find_files({}));

  EntryList txt;
  // Among the matches is a/.h2/x.txt, so folders are entered even when their own names do not fit
  // the mask.
  m_fs.list_entries(W(m_tree), u"", txt, true, {u"*.txt"}, u"");
  EXPECT_EQ(files_of(txt), find_files({"-name", "*.txt"}));

  EntryList expression;  // the masks are ignored when an expression is given
  m_fs.list_entries(W(m_tree), u"", expression, true, {u"nothing"}, u"^b");
  EXPECT_EQ(files_of(expression), find_files({"-regextype", "posix-extended", "-regex", ".*/b[^/]*"}));
  EntryList unicode;
  // The expression may match in the middle of a name, and by characters beyond ASCII: "ï c" is
  // found inside "ünï cødé.txt".
  m_fs.list_entries(W(m_tree), u"", unicode, true, {}, u"ï c");
  EXPECT_EQ(files_of(unicode), find_files({"-name", "*ï c*"}));
  ASSERT_EQ(unicode.size(), 1u);

  // The link is one entry for its target folder and is never entered.
  auto link = std::find_if(all.begin(), all.end(), [](const auto& e) { return e->full_name == u"out"; });
  // Stops the test if the link is absent, since the next line dereferences the iterator.
  ASSERT_NE(link, all.end());
  EXPECT_EQ((*link)->kind, EntryKind::folder);
  for (const auto& e : all) EXPECT_NE(wide_to_utf8(e->full_name).rfind("out/", 0), 0u);
}

TEST_F(LocalAdapter, ListingDetails) {
  EntryList twice;  // two masks, one file: listed twice, mask by mask
  // The second argument is put before the names, so a.txt appears as "top/a.txt". It fits both
  // "*.txt" and "a*", which gives the count of 2.
  m_fs.list_entries(W(m_tree), u"top", twice, false, {u"*.txt", u"a*"}, u"");
  EXPECT_EQ(std::count_if(twice.begin(), twice.end(), [](const auto& e) { return e->full_name == u"top/a.txt"; }), 2);
  EntryList none;
  // With neither mask nor expression nothing matches, and that is a success. A folder that does
  // not exist is treated the same way below: true, with an empty list.
  EXPECT_TRUE(m_fs.list_entries(W(m_tree), u"", none, true, {}, u""));
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(m_fs.list_entries(W(m_tree / "missing"), u"", none, true, {u"*"}, u""));
  EXPECT_TRUE(none.empty());

  EntryList flat;
  m_fs.list_entries(W(m_tree), u"", flat, false, {u"*"}, u"");
  // A leading dot is what makes an entry hidden, in addition to the archive flag of a file. A
  // folder reports size 0, whatever the file system keeps for it.
  for (const auto& e : flat) {
    if (e->name == u".hidden") {
      EXPECT_EQ(e->attributes, faHidden | faArchive);
    }
    if (e->name == u"a") {
      EXPECT_EQ(e->attributes, faDirectory);
      EXPECT_EQ(e->size, 0);
    }
  }
}

TEST_F(LocalAdapter, SearchListsTheFolderAndItsFiles) {
  // The first result is the folder itself with a slash at its end, and the files follow.
  // Subfolders are not among them, but hidden files are, as the comparison with `find` shows.
  ASSERT_TRUE(m_fs.search(W(m_tree)));
  EXPECT_TRUE(m_fs.search_done);
  EXPECT_FALSE(m_fs.searching);
  ASSERT_FALSE(m_fs.search_results.empty());
  const auto& own = m_fs.search_results.front();
  EXPECT_EQ(own.path, W(m_tree) + u"/");
  EXPECT_TRUE(own.is_listed_folder);
  EXPECT_TRUE(own.is_folder);
  std::set<std::string> files;
  for (std::size_t i = 1; i < m_fs.search_results.size(); ++i) {
    const auto& r = m_fs.search_results[i];
    EXPECT_FALSE(r.is_folder);
    // The listed folder's path ends in "/", so cutting off its length leaves "a.txt", the same
    // form that `find` prints.
    files.insert(wide_to_utf8(r.path.substr(own.path.size())) + "\t" + std::to_string(r.size));
  }
  EXPECT_EQ(files, find_files({"-maxdepth", "1"}));

  // Even for a missing folder the search succeeds and returns the entry of the folder alone.
  ASSERT_TRUE(m_fs.search(W(m_tree / "missing")));
  ASSERT_EQ(m_fs.search_results.size(), 1u);

  ASSERT_TRUE(m_fs.search(u""));
  ASSERT_FALSE(m_fs.search_results.empty());
  EXPECT_EQ(m_fs.search_results.front().path, u"/");
}

TEST_F(LocalAdapter, OpenModes) {
  const stdfs::path file = m_tree / "a.txt";
  std::uint8_t buffer[16] = {};
  TStream* s = nullptr;

  // Append mode starts at the end: position 5 after "alpha". The write takes 3 of the 4 bytes
  // given, from offset 0, so the file grows to 8 and the "!" stays out.
  ASSERT_EQ(m_fs.create_file(W(file), fmWrite | fmAppend, s, smDenyNone), kOk);
  EXPECT_EQ(m_fs.get_position(s), 5);
  EXPECT_EQ(m_fs.write(s, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("xyz!"), 4), 0, 3), 3);
  EXPECT_EQ(m_fs.get_size(s), 8);
  EXPECT_EQ(m_fs.open_stream_count(), 1u);
  m_fs.close(s);
  EXPECT_EQ(m_fs.open_stream_count(), 0u);
  EXPECT_EQ(read_file(file), "alphaxyz");

  ASSERT_EQ(m_fs.create_file(W(file), fmRead | fmWrite | fmTruncate, s, smExclusive), kOk);
  EXPECT_EQ(m_fs.get_size(s), 0);
  m_fs.close(s);

  write_file(file, "0123456789");
  ASSERT_EQ(m_fs.create_file(W(file), fmRead, s, smDenyWrite), kOk);
  // The origin comes before the distance: 2 counts from the end, so 10 - 4 = 6. Further down, 0
  // counts from the start and 1 from the current position.
  EXPECT_EQ(m_fs.seek(s, 2, -4), 6);
  // Four bytes remain after position 6, so a request for 10 returns 4. They are stored from
  // buffer[2] on, as the offset asks.
  EXPECT_EQ(m_fs.read(s, buffer, 2, 10), 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer + 2), 4), "6789");
  // Offset 10 plus 10 bytes would end at 20 in a buffer of 16. Such a request is turned down
  // whole, not cut to the 6 bytes that fit.
  EXPECT_EQ(m_fs.read(s, buffer, 10, 10), 0) << "outside the buffer";
  EXPECT_EQ(m_fs.seek(s, 0, 1), 1);
  EXPECT_EQ(m_fs.seek(s, 1, 1), 2);
  m_fs.close(s);

  ASSERT_EQ(m_fs.create_file(W(m_tree / "new.bin"), fmCreate, s, smExclusive), kOk);
  m_fs.set_size(s, 3);
  EXPECT_EQ(m_fs.get_size(s), 3);
  m_fs.close(s);
  EXPECT_EQ(m_fs.create_file(W(m_tree / "none"), fmRead, s, smDenyNone), kFileNotFound);
  EXPECT_EQ(m_fs.create_file(W(m_tree / "a"), fmRead, s, smDenyNone), kFileNotFound);  // a folder

  // A stream this adapter did not open has to be recognized: the calls answer -1, or 0 bytes for a
  // read.
  TStream foreign;
  EXPECT_EQ(m_fs.get_size(&foreign), -1);
  EXPECT_EQ(m_fs.get_position(&foreign), -1);
  EXPECT_EQ(m_fs.seek(&foreign, 0, 0), -1);
  EXPECT_EQ(m_fs.read(&foreign, buffer, 0, 1), 0);
}

TEST_F(LocalAdapter, ShareModesAgainstAnotherProcess) {
  const stdfs::path file = m_tree / "a.txt";
  // A shared lock stands for another program that reads the file and denies writing. Opening for
  // reading goes along with that; exclusive use, denying reads or writing does not.
  LockHolder deny_write(file, LOCK_SH);
  ASSERT_TRUE(deny_write.locked());
  const struct {
    std::uint32_t mode;
    int share;
    int code;
  } cases[] = {
      {fmRead, smDenyWrite, kOk},                          // both only read
      {fmRead, smDenyNone, kOk},                           //
      {fmRead | fmWrite, smExclusive, kAccessDenied},      //
      {fmRead, smDenyRead, kAccessDenied},                 //
      {fmWrite | fmTruncate, smExclusive, kAccessDenied},  // the file is not cut short
      {fmWrite | fmCreate, smExclusive, kAlreadyExists},   //
  };
  for (const auto& c : cases) {
    TStream* s = nullptr;
    m_errors.clear();
    // A refused open leaves the stream null, which decides on the close below. For a truncating
    // open the lock must be obtained before the file is cut, or the content check would find it
    // empty.
    EXPECT_EQ(m_fs.create_file(W(file), c.mode, s, c.share), c.code) << c.mode << "/" << c.share;
    if (s != nullptr) m_fs.close(s);
    EXPECT_EQ(read_file(file), "alpha");
  }
  EXPECT_FALSE(tfs::is_file_writable(W(file)));
  // The text is still that of the last case in the table; is_file_writable() is static and leaves
  // the adapter's state alone.
  EXPECT_EQ(m_fs.last_error_text(), u"File already exists");
  // The clock stands still during the loop, so the four refused opens are within one waiting
  // period and the last message alone is delivered.
  m_clock->advance(200);
  ASSERT_EQ(m_errors.size(), 1u);
  EXPECT_EQ(m_errors[0], "MACHINE0: File already exists");
}

TEST_F(LocalAdapter, FoldersAndRenames) {
  // Three missing levels and a closing slash in one call: the parents are made along with the
  // folder itself.
  const WideString deep = W(m_root.path() / "n" / "x" / "y") + u"/";
  EXPECT_EQ(m_fs.make_directory(deep), kOk);
  EXPECT_TRUE(stdfs::is_directory(m_root.path() / "n" / "x" / "y"));
  EXPECT_EQ(m_fs.make_directory(deep), kAlreadyExists);
  EXPECT_EQ(m_fs.last_error_text(), u"Path already exists");
  EXPECT_EQ(m_fs.make_directory(u""), kPathNotFound);
  write_file(m_root.path() / "plain", "");
  // The parent exists but is a file, which counts as a missing path.
  EXPECT_EQ(m_fs.make_directory(W(m_root.path() / "plain" / "sub")), kPathNotFound);

  EXPECT_EQ(m_fs.remove_directory(W(m_tree / "a")), kAccessDenied);  // not empty
  EXPECT_EQ(m_fs.remove_directory(W(m_tree / "nothing")), kPathNotFound);
  EXPECT_EQ(m_fs.remove_directory(W(m_tree / "out")), kPathNotFound);  // a link is no folder
  EXPECT_EQ(m_fs.remove_directory(W(m_tree / "empty")), kOk);

  // The system's own rename would replace the target silently. Here an existing target is refused
  // and keeps its content.
  EXPECT_EQ(m_fs.rename(W(m_tree / "a.txt"), W(m_tree / "b c.txt")), kAccessDenied);  // no replacing
  EXPECT_EQ(read_file(m_tree / "b c.txt"), "with blank");
  EXPECT_EQ(m_fs.rename(W(m_tree / "gone"), W(m_tree / "z")), kFileNotFound);
  EXPECT_EQ(m_fs.rename(W(m_tree / "a.txt"), W(m_tree / "no" / "z")), kPathNotFound);
  EXPECT_EQ(m_fs.rename(W(m_tree / "a.txt"), W(m_tree / "a" / "moved.txt")), kOk);
  // The calls rename_file and rename_folder answer 0 or -1, where rename gives a specific code.
  // The source stays after this failure, and the deletes below count on it.
  EXPECT_EQ(m_fs.rename_file(W(m_tree / "a" / "moved.txt"), W(m_tree / "b c.txt")), -1);
  EXPECT_EQ(m_fs.rename_folder(W(m_tree / "a" / "b"), W(m_tree / "b2")), 0);

  EXPECT_EQ(m_fs.delete_file(W(m_tree / "a" / "moved.txt")), kOk);
  EXPECT_EQ(m_fs.delete_file(W(m_tree / "a" / "moved.txt")), kFileNotFound);
  EXPECT_EQ(m_fs.delete_file(W(m_tree / "a")), kFileNotFound);
  EXPECT_EQ(m_fs.delete_file(W(m_tree / "out")), kOk);  // the link goes, its target stays
  EXPECT_TRUE(stdfs::exists(m_outside / "keep.txt"));

  EXPECT_TRUE(m_fs.directory_exists(u"/"));
  EXPECT_FALSE(m_fs.file_exists(W(m_tree / "a")));
}

TEST_F(LocalAdapter, ExpandsRelativePaths) {
  WideString out;
  // Worked out from the text alone: "." falls away and ".." takes "b" with it, though no such
  // folders need to exist.
  m_fs.expand_path(u"/a/./b/../c", out);
  EXPECT_EQ(out, u"/a/c");
  m_fs.expand_path(u"x/y", out);
  EXPECT_EQ(out, W(stdfs::current_path() / "x" / "y"));
}

TEST_F(LocalAdapter, EntryInformationAndTimes) {
  const stdfs::path file = m_tree / "a.txt";
  TElFSEntryInformation info;
  ASSERT_EQ(m_fs.get_entry_info(W(file), info), kOk);
  EXPECT_EQ(info.name, u"a.txt");
  EXPECT_EQ(info.full_name, u"a.txt");
  EXPECT_EQ(info.size, 5);
  EXPECT_EQ(info.kind, EntryKind::file);
  EXPECT_EQ(info.attributes, faArchive);
  // Times are counted in days, with 25569 standing for the start of 1970 as used below. The bound
  // lies in 2009, so a time left at 0 would fail.
  EXPECT_GT(info.creation_time, 40000.0);
  EXPECT_EQ(m_fs.get_entry_info(W(m_tree / "none"), info), kFileNotFound);
  EXPECT_EQ(m_fs.get_entry_info(W(m_tree / "a.txt" / "x"), info), kPathNotFound);

  TElFSEntryInformation set;
  set.attributes = faReadOnly;
  // 1,000,000,000 seconds divided by 86400 are about 11574.07 days, which gives about 37143.07.
  // The stat call below has to return the same full second.
  set.modification_time = 25569.0 + 1'000'000'000.0 / 86400.0;  // 2001-09-09 01:46:40 UTC
  // The flags pick the fields to apply: creation_time was not filled in and is not named here, so
  // it is not used.
  ASSERT_EQ(m_fs.set_entry_info(W(file), set, eiAttributes | eiModificationTime), kOk);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & S_IWUSR, 0u);
  EXPECT_EQ(st.st_mtime, 1'000'000'000);
  double c = 0, m = 0, a = 0;
  ASSERT_EQ(m_fs.get_file_times(W(file), c, m, a), kOk);
  EXPECT_DOUBLE_EQ(m, set.modification_time);
  set.attributes = 0;
  EXPECT_EQ(m_fs.set_entry_info(W(file), set, eiAttributes), kOk);
  // The calls for times alone pass the system's error number on, added to kSystemError, where
  // get_entry_info answers kFileNotFound.
  EXPECT_EQ(m_fs.get_file_times(W(m_tree / "none"), c, m, a), kSystemError + ENOENT);
  EXPECT_EQ(m_fs.set_file_times(W(m_tree / "none"), c, m, a), kSystemError + ENOENT);
}

TEST_F(LocalAdapter, CopiesByStreams) {
  // 1,048,576 + 17 = 1,048,593 bytes do not fit in one block of a MiB, so the short last piece is
  // copied too.
  write_file(m_tree / "big.bin", std::string((1 << 20) + 17, 'q'));
  EXPECT_EQ(m_fs.copy_by_streams(W(m_tree / "big.bin"), W(m_tree / "copy.bin")), kOk);
  EXPECT_EQ(read_file(m_tree / "copy.bin"), read_file(m_tree / "big.bin"));
  EXPECT_EQ(m_fs.copy_by_streams(W(m_tree / "big.bin"), W(m_tree / "copy.bin")), kAlreadyExists);
  // The count covers the refused copy as well: its source stream must not stay open.
  EXPECT_EQ(m_fs.open_stream_count(), 0u);
}

// A disk whose second read fails (EIO): the copy reports the error and
// leaves no cut-short target behind.
class SecondReadFails : public tfs {
 public:
  using tfs::tfs;
  // Overrides the read that copy_by_streams() calls for each block. The failure returns 0 bytes,
  // just like the end of the file, so errno is the sole sign that tells the two apart.
  std::int32_t read(TStream* stream, std::span<std::uint8_t> buffer, std::int32_t offset,
                    std::int32_t count) override {
    if (++m_reads == 2) {
      errno = EIO;
      return 0;
    }
    return tfs::read(stream, buffer, offset, count);
  }

 private:
  int m_reads = 0;
};

TEST_F(LocalAdapter, CopyByStreamsReportsAFailedRead) {
  const std::string content((1 << 20) + 17, 'q');
  write_file(m_tree / "big.bin", content);
  SecondReadFails failing(u"tester", u"host", u"MACHINE0", 1);
  // The first block has already been written when the error comes. The target must go, while the
  // source stays whole and both streams are closed.
  EXPECT_EQ(failing.copy_by_streams(W(m_tree / "big.bin"), W(m_tree / "copy.bin")), kSystemError + EIO);
  EXPECT_FALSE(stdfs::exists(m_tree / "copy.bin"));
  EXPECT_EQ(read_file(m_tree / "big.bin"), content);
  EXPECT_EQ(failing.open_stream_count(), 0u);
}

TEST_F(LocalAdapter, ReportsReachTheMainThreadThroughTheTimer) {
  m_fs.report_error(u"L1", u"first");
  m_fs.report_error(u"L2", u"second");
  // Nothing is delivered at 199; the next step reaches 200 and brings one report. Two reports in
  // the same period share one delivery, and the timer then stops until there is something new.
  m_clock->advance(199);
  EXPECT_TRUE(m_errors.empty());
  m_clock->advance(1);
  ASSERT_EQ(m_errors.size(), 1u);  // a later report replaces an earlier one
  EXPECT_EQ(m_errors[0], "L2: second");
  EXPECT_FALSE(m_fs.error_timer_enabled());
  m_clock->advance(1000);
  EXPECT_EQ(m_errors.size(), 1u);

  std::thread worker([this] { EXPECT_EQ(m_fs.delete_file(W(m_tree / "none")), kFileNotFound); });
  // After the join the worker's report has been posted for sure. It still has to be taken up by
  // run_pending() on the main thread, which starts the waiting period, so the count stays at 1
  // until then.
  worker.join();
  EXPECT_EQ(m_errors.size(), 1u);
  core::MainDispatcher::instance().run_pending();
  m_clock->advance(200);
  ASSERT_EQ(m_errors.size(), 2u);
  EXPECT_EQ(m_errors[1], "MACHINE0: File not found");
  EXPECT_EQ(m_error_on_main, (std::vector<bool>{true, true}));

  // The settings window's hook learns whether the location is connected.
  m_fs.location_source = [] {
    return std::optional<std::vector<LocationRow>>({{u"peer", u"L3", u"Lin", u"kzar://L3", 0, u"", u""}});
  };
  // Builds the adapters from the rows that location_source returns; before this call there is no
  // adapter for L3 to look up.
  m_fs.location_adapters_refresh();
  ASSERT_NE(m_fs.adapter_for_location(u"L3"), nullptr);
  // Set by hand, without a real connection, to show that the hook passes on the adapter's flag and
  // does not infer a lost connection from the report.
  m_fs.adapter_for_location(u"L3")->connected = true;
  std::vector<std::pair<WideString, bool>> states;
  m_fs.on_connect_state = [&](const WideString& id, bool on) { states.emplace_back(id, on); };
  m_fs.report_error(u"L3", u"lost");
  m_clock->advance(200);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0], std::make_pair(WideString(u"L3"), true));
}

TEST(DriveRoots, MountTable) {
  testing::TempDir dir;
  // The root stays although its source is no device path, the proc and squashfs lines drop out,
  // and /boot, mounted twice, is listed once. In such tables \040 is a blank in octal, so the
  // stick's name has to be decoded.
  std::ofstream(dir.path() / "mounts") << "overlay / overlay rw 0 0\n"
                                          "proc /proc proc rw 0 0\n"
                                          "/dev/sda1 /boot ext4 rw 0 0\n"
                                          "/dev/sdb1 /media/u/USB\\040STICK vfat rw 0 0\n"
                                          "/dev/loop0 /snap/x squashfs ro 0 0\n"
                                          "/dev/sda1 /boot ext4 rw 0 0\n";
  EXPECT_EQ(drive_roots((dir.path() / "mounts").string()),
            (std::vector<std::string>{"/", "/boot/", "/media/u/USB STICK/"}));
}

}  // namespace
}  // namespace nelvo::fs
