// Control files: the system directory, connection slots shared between
// handles and processes, the table list and the table-locks file's layout.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "sqlbase/excepts.h"
#include "vfs/control_files.h"
#include "vfs/disk_page_manager.h"
#include "vfs/support/disk_check.h"

namespace nelvo::vfs {
namespace {

namespace fs = std::filesystem;

// Runs the control files against a real database file in a temporary directory. The fixture
// creates and commits the database, and each Connection then opens its own handle on it, so
// handles learn of each other's work through the file. Changes to the table list need Save and
// then a commit before another handle can read them, while session slots and table locks show at
// once. Expected errors are compared by number through code_of, which gives 0 when nothing was
// thrown. The last test feeds a database built here, and a stored corpus, to the fuzz function.
template <typename F>
std::int32_t code_of(F&& f) {
  try {
    f();
  } catch (const sql::EVFSException& e) {
    return e.ErrorCode;
  }
  return 0;
}

// Reads the whole file in binary mode. A file that cannot be opened gives an empty string.
std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces the file's whole content. The temporary stream is destroyed at the end of the
// statement, so the bytes are flushed and the file closed before the function returns.
void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// One connection: a handle on the database, multi-user unless told otherwise,
// with the database-wide files open.
struct Connection {
  // Must stay the first member: the three below are built on it, and members are destroyed in
  // reverse order, so it outlives them.
  TVFSDiskPageManager pm;
  TVFSSystemDirectory directory{pm};
  TVFSActiveSessionsFile sessions{pm};
  TVFSTableListFile tables{pm};
  // The order matters: the directory can be loaded only from an open database, and only a loaded
  // directory can tell where the other two files start.
  explicit Connection(const std::string& name, bool multi = true) {
    bool repair = false, read_only = false;
    pm.OpenDatabase(name, {}, multi, false, repair, read_only);
    directory.Load();
    sessions.OpenFile(directory.FindFile(sfActiveSessions));
    tables.OpenFile(directory.FindFile(sfTableList));
    tables.Load();
  }
};

class VfsControlFiles : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/nelvo-control-XXXXXX";
    dir = mkdtemp(tmpl);
    name = (dir / "db.uid").string();
    TVFSDiskPageManager pm;
    pm.CreateDatabase(name, {}, 8, 4096);
    TVFSSystemDirectory directory(pm);
    directory.CreateDirectory();
    // Each file is created first, and its start page is what the directory records. The 20 is the
    // number of session slots, which the tests below fill up.
    directory.AddFile(sfActiveSessions, TVFSActiveSessionsFile(pm).CreateFile(20));
    directory.AddFile(sfTableList, TVFSTableListFile(pm).CreateFile());
    directory.Save();
    // The page manager here is local and ends with SetUp, so what the tests are to find must be
    // committed by now.
    pm.CommitSession(kSystemSession);
  }
  void TearDown() override { fs::remove_all(dir); }
  // Waits on the core clock are counted instead of slept, so retries cost the tests no real time.
  core::ScopedManualClock clock;
  fs::path dir;
  std::string name;
};

TEST_F(VfsControlFiles, DirectoryAndEngineCheck) {
  Connection c(name);
  ASSERT_EQ(c.directory.Items().size(), 2u);
  EXPECT_EQ(c.directory.Items()[0].Kind, sfActiveSessions);
  EXPECT_EQ(c.directory.Items()[1].Kind, sfTableList);
  EXPECT_EQ(c.sessions.SlotCount(), 20);
  // A kind the directory does not hold gives -1 and no exception.
  EXPECT_EQ(c.directory.FindFile(7), -1);
  const std::vector<std::int32_t> reachable = {2, c.directory.FindFile(1), c.directory.FindFile(2)};
  auto check = test::check_disk_file(name, reachable);
  EXPECT_TRUE(check.errors.empty() && check.leaks.empty()) << check.text();
  // The full check finds the same pages through the control files.
  check = test::check_database(name);
  EXPECT_TRUE(check.errors.empty() && check.leaks.empty()) << check.text();
  TVFSSystemDirectory again(c.pm);
  // The database already has a directory, and creating a second one over it is refused.
  EXPECT_EQ(code_of([&] { again.CreateDirectory(); }), 30392);
  // Ends the system session's work after the refused call, so nothing of it is kept.
  c.pm.RollbackSession(kSystemSession);
}

TEST_F(VfsControlFiles, ConnectionSlots) {
  // Held by pointer so that a single connection can be closed later while the others stay open.
  std::vector<std::unique_ptr<Connection>> connections;
  for (int i = 0; i < 20; ++i) {
    connections.push_back(std::make_unique<Connection>(name));
    EXPECT_EQ(connections.back()->sessions.ConnectSession(), i);
  }
  EXPECT_EQ(connections[0]->sessions.GetActiveSessionCount(), 20);
  // The 21st, from another process and from another handle here.
  const pid_t pid = fork();
  // The child reports through its exit code: 0 for the expected error, 3 for another outcome of
  // ConnectSession, 2 when something else was thrown, such as a failure to open. _exit skips the
  // destructors and exit handlers copied from the parent, which would otherwise run a second time
  // here.
  if (pid == 0) {
    int rc = 1;
    try {
      Connection late(name);
      rc = code_of([&] { late.sessions.ConnectSession(); }) == 20094 ? 0 : 3;
    } catch (...) {
      rc = 2;
    }
    _exit(rc);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  Connection late(name);
  EXPECT_EQ(code_of([&] { late.sessions.ConnectSession(); }), 20094);
  connections[5]->sessions.DisconnectSession(5);
  // With the other 19 slots still taken, 5 is the only one that can be given out.
  EXPECT_EQ(late.sessions.ConnectSession(), 5);
  // A closed handle frees its slot too.
  connections[7].reset();
  Connection next(name);
  EXPECT_EQ(next.sessions.ConnectSession(), 7);
  // A single-user claim fails while any slot is taken.
  EXPECT_FALSE(next.sessions.LockAllSessions());
}

TEST_F(VfsControlFiles, SingleUserClaim) {
  Connection single(name);
  Connection other(name);
  ASSERT_TRUE(single.sessions.LockAllSessions());
  // A single-user claim takes the whole range of slots, so another handle counts 20 sessions
  // although only one connection holds them, and gets the same error as when the slots are full.
  EXPECT_EQ(other.sessions.GetActiveSessionCount(), 20);
  EXPECT_EQ(code_of([&] { other.sessions.ConnectSession(); }), 20094);
  single.sessions.UnlockAllSessions();
  EXPECT_EQ(other.sessions.ConnectSession(), 0);
  // Not multi-user: no slot is touched.
  Connection alone(name, false);
  EXPECT_EQ(alone.sessions.ConnectSession(), 0);
}

TEST_F(VfsControlFiles, TableList) {
  Connection c(name);
  const ByteString long_name(300, 'n');
  c.tables.AddTable(11, "Orders", 3, 4, 5);
  EXPECT_EQ(code_of([&] { c.tables.AddTable(12, "ORDERS", 6, 7, 8); }), 30395);
  // The x is not a hexadecimal digit, so the escape ends before it and the name has two bytes. In
  // Latin-1 0xC4 and 0xE4 are one letter in upper and lower case, yet both names are accepted,
  // unlike "Orders" and "ORDERS".
  c.tables.AddTable(13, "\xC4x", 6, 7, 8);
  c.tables.AddTable(14, "\xE4x", 9, 10, 11);  // outside ASCII case counts
  c.tables.AddTable(15, long_name, 12, 13, 14);
  EXPECT_EQ(code_of([&] { c.tables.GetTableInfo("nope"); }), 30396);
  EXPECT_EQ(code_of([&] { c.tables.DeleteTable("nope"); }), 30405);
  EXPECT_EQ(code_of([&] { c.tables.RenameTable("nope", "x"); }), 30397);
  c.tables.Save();
  c.pm.CommitSession(kSystemSession);

  // Another handle sees the committed list at its next GetTableNames.
  Connection other(name);
  std::vector<ByteString> names;
  other.tables.GetTableNames(names);
  ASSERT_EQ(names.size(), 4u);
  // Names are cut to 255 bytes when stored. The lookup with all 300 bytes below still finds the
  // table.
  EXPECT_EQ(names[3], long_name.substr(0, 255));
  EXPECT_EQ(other.tables.GetTableInfo("orders").TableId, 11);
  EXPECT_EQ(other.tables.GetTableInfo(long_name).TableLocksStart, 14);
  c.tables.DeleteTable("orders");
  c.tables.RenameTable("\xC4x", "Renamed");
  c.tables.Save();
  c.pm.CommitSession(kSystemSession);
  other.tables.GetTableNames(names);
  // The deleted entry leaves no gap, and the renamed one keeps its place in the list.
  EXPECT_EQ(names, (std::vector<ByteString>{"Renamed", "\xE4x", long_name.substr(0, 255)}));
}

// A size header claiming far more than its page chain holds (1.7 GB here,
// in a file of a few pages) is refused with the engine's error, and the
// loader never holds the memory the claim names.
TEST_F(VfsControlFiles, ASizeHeaderBeyondTheChainIsRefusedWithoutItsMemory) {
  std::int32_t table_list = -1;
  std::int64_t data_at = 0;
  {
    Connection c(name);
    table_list = c.directory.FindFile(sfTableList);
    // Both values are taken inside this block so that the connection is closed before the file is
    // changed on disk.
    data_at = c.pm.HeaderSize();
  }
  const std::int32_t claim = 0x66666666;
  for (const std::int32_t page : {TVFSSystemDirectory::kStartPage, table_list}) {
    SCOPED_TRACE("file at page " + std::to_string(page));
    const std::string saved = read_bytes(name);
    std::string bytes = saved;
    // The start of the page plus the page header gives the first byte of the file's own data. The
    // two sizes are four bytes each, at offsets 1 and 5 from there.
    const std::int64_t header = PagePosition(0, page, 4096) + data_at;
    std::memcpy(&bytes[static_cast<std::size_t>(header + 1)], &claim, 4);  // stored
    std::memcpy(&bytes[static_cast<std::size_t>(header + 5)], &claim, 4);  // uncompressed
    write_bytes(name, bytes);

    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    TVFSDiskPageManager pm;
    bool multi = false, repair = false, read_only = false;
    pm.OpenDatabase(name, {}, multi, false, repair, read_only);
    TVFSSystemDirectory directory(pm);
    TVFSTableListFile tables(pm);
    // Either Load may be the one that throws, depending on which file was changed, so all the
    // steps share one lambda and one expected code.
    const std::int32_t code = code_of([&] {
      directory.Load();
      tables.OpenFile(directory.FindFile(sfTableList));
      tables.Load();
    });
    EXPECT_EQ(code, 30388);
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    // The peak may grow by 262144 kB, or 256 MB, far less than the 1.7 GB that the header claims.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256 * 1024) << "kB resident more";  // ru_maxrss is in kB
    pm.RollbackSession(kSystemSession);
    // Puts the good bytes back, so that the second round damages only the table list.
    write_bytes(name, saved);
  }
}

TEST_F(VfsControlFiles, TableLocksFileLayout) {
  Connection a(name), b(name);
  TVFSTableLocksFile locks(a.pm);
  // Without an open file each call is refused, with an error number of its own.
  EXPECT_EQ(code_of([&] { locks.GetStartPageNo(); }), 10483);
  EXPECT_EQ(code_of([&] { locks.SetLockByte(0, 0); }), 10489);
  const std::int32_t start = locks.CreateFile(500);
  a.pm.CommitSession(kSystemSession);
  locks.OpenFile(start);
  // For 500 slots: six runs of one byte a slot take 3000 bytes, then 500 record ids of 6 bytes
  // take another 3000.
  EXPECT_EQ(locks.File()->GetSize(), 6000);
  EXPECT_EQ(locks.SlotCount(), 500);
  // Runs follow each other by lock kind: 4 * 500 + 3 = 2003. The record lock bytes are the sixth
  // run, 5 * 500 + 3 = 2503, and the record ids start at 3000, so slot 3 has 3000 + 3 * 6 = 3018.
  EXPECT_EQ(locks.GetLockBytePosition(3, 4), 2003);
  EXPECT_EQ(locks.GetRecordLockBytePosition(3), 2503);
  EXPECT_EQ(locks.GetRecordIdPosition(3), 3018);
  TVFSTableLocksFile seen(b.pm);
  seen.OpenFile(start);

  ASSERT_TRUE(locks.SetRecordLock(3, {0x01020304, 0x0506}));
  unsigned char raw[6];
  seen.File()->DirectReadBuffer(raw, 6, 3018);
  // The id is stored low byte first, four bytes and then two: 0x01020304 becomes 04 03 02 01 and
  // 0x0506 becomes 06 05.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(raw), 6), std::string("\x04\x03\x02\x01\x06\x05", 6));
  EXPECT_TRUE(seen.IsRecordLockedByOthers(4, {0x01020304, 0x0506}));
  EXPECT_FALSE(seen.IsRecordLockedByOthers(4, {0x01020304, 0x0507}));
  EXPECT_TRUE(locks.ClearRecordLock(3));
  EXPECT_FALSE(seen.IsRecordLockedByOthers(4, {0x01020304, 0x0506}));

  // A lock kind out of range just returns false, but a slot out of range throws. With 500 slots
  // the last valid one is 499.
  EXPECT_FALSE(locks.SetLockByte(0, 6));
  EXPECT_EQ(code_of([&] { locks.SetLockByte(500, 0); }), 20200);
  ASSERT_TRUE(locks.SetLockByte(499, 2));
  // Asked on behalf of slot 0, the lock in slot 499 counts as another's, and only for the kind
  // that was set.
  EXPECT_TRUE(seen.IsLockedByOthers(0, 2));
  EXPECT_FALSE(seen.IsLockedByOthers(0, 3));
  EXPECT_TRUE(locks.ClearLockByte(499, 2));
  EXPECT_FALSE(seen.IsLockedByOthers(0, 2));
  ASSERT_TRUE(locks.LockFile());
  EXPECT_FALSE(seen.LockFile());
  EXPECT_TRUE(locks.UnlockFile());
}

}  // namespace
}  // namespace nelvo::vfs

#define NELVO_FUZZ_REPLAY
#include "fuzz/vfs/chains_fuzz.cpp"
#include "support/source_paths.h"

namespace nelvo::vfs {
namespace {

// The seed: a database with its control files, a table and two internal files.
TEST_F(VfsControlFiles, FuzzCorpusReplays) {
  {
    Connection c(name);
    TVFSTableLocksFile locks(c.pm);
    const std::int32_t start = locks.CreateFile(20);
    TVFSInternalDBTransactedAccessFile meta(c.pm, ptTableMetaData);
    meta.CreateFile(kSystemSession);
    const std::string text(6000, 'm');
    meta.WriteFile(kSystemSession, text.data(), 6, kCompressionZlib, 6000);
    // The entry holds the start pages of both files, so the check below can reach their pages from
    // the table list.
    c.tables.AddTable(1, "T", meta.StartPageNo(), -1, start);
    c.tables.Save();
    c.pm.CommitSession(kSystemSession);
  }
  const auto check = test::check_database(name);
  EXPECT_TRUE(check.errors.empty() && check.leaks.empty()) << check.text();
  std::ifstream in(name, std::ios::binary);
  const std::string seed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const fs::path corpus = nelvo::testing::source_dir() / "tests/fuzz/vfs/chains_corpus";
  // Writes the seed into the corpus only when this variable is set. The loop below then replays it
  // from there too.
  if (std::getenv("NELVO_WRITE_SEEDS")) {
    fs::create_directories(corpus);
    std::ofstream(corpus / "control", std::ios::binary) << seed;
  }
  fuzz_chains(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size());
  int n = 0;
  for (const auto& entry : fs::directory_iterator(corpus)) {
    std::ifstream file(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    fuzz_chains(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    ++n;
  }
  // An empty corpus would otherwise pass without replaying anything.
  EXPECT_GT(n, 0);
}

}  // namespace
}  // namespace nelvo::vfs
