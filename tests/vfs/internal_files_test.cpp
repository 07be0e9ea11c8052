// Internal files over a real database file: content placement across pages,
// sizes and compression of transacted files, direct files' positions and
// byte locks, and damaged chains.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>

#include "core/clock.h"
#include "sqlbase/excepts.h"
#include "vfs/disk_page_manager.h"
#include "vfs/internal_files.h"
#include "vfs/support/disk_check.h"

namespace nelvo::vfs {
namespace {

namespace fs = std::filesystem;

template <typename F>
std::int32_t code_of(F&& f) {
  try {
    f();
  } catch (const sql::EVFSException& e) {
    return e.ErrorCode;
  }
  return 0;
}

constexpr std::int32_t kS = 1;  // the session of these tests

// This process's private writable address space (VmData), in bytes: what
// RLIMIT_DATA bounds.
std::int64_t data_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmData:", 0) == 0) return std::stoll(line.substr(7)) * 1024;
  return -1;
}

class VfsInternalFiles : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nelvo-internal-XXXXXX";
    dir = mkdtemp(tmpl);
    name = (dir / "db.uid").string();
    pm.CreateDatabase(name, {}, 8, 4096);
    pm.Close();  // the creator holds the file alone; reopen it shared
    bool multi = true, repair = false, read_only = false;
    pm.OpenDatabase(name, {}, multi, false, repair, read_only);
  }
  void TearDown() override {
    pm.Close();
    fs::remove_all(dir);
  }
  std::string pattern(std::int32_t n, int seed = 0) {
    std::string s(static_cast<std::size_t>(n), '\0');
    for (std::int32_t i = 0; i < n; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>(i * 13 + seed + i / 251);
    return s;
  }
  std::int32_t link_of(std::int32_t page_no) {
    std::int32_t link;
    pm.ReadPageBytes(&link, page_no, 4, 10);
    return link;
  }
  core::ScopedManualClock clock;
  fs::path dir;
  std::string name;
  TVFSDiskPageManager pm;
};

TEST_F(VfsInternalFiles, ContentPlacementAndSizes) {
  TVFSInternalDBTransactedAccessFile f(pm, ptTableMetaData);
  EXPECT_EQ(f.GetPageCount(4046), 1);
  EXPECT_EQ(f.GetPageCount(4047), 2);
  std::int32_t index, offset;
  f.LocatePosition(4046, index, offset);
  EXPECT_EQ(index, 1);
  EXPECT_EQ(offset, 0);
  EXPECT_EQ(code_of([&] { f.ReadFile(kS, nullptr, true, 0); }), 30389);
  f.CreateFile(kS);
  f.ReadFile(kS, nullptr, true, 0);  // an empty file reads nothing
  EXPECT_EQ(code_of([&] { f.WriteFile(kS, "", 6, kCompressionZlib, 0); }), 20187);
  for (const std::int32_t size : {4046, 4047, 10000}) {
    const std::string data = pattern(size, size);
    f.WriteFile(kS, data.data(), 0, kCompressionNone, size);
    EXPECT_EQ(f.GetSize(kS, true).Stored, size);
    std::string back(static_cast<std::size_t>(size), '\0');
    f.ReadFile(kS, back.data(), true, size);
    EXPECT_EQ(back, data) << size;
    std::string prefix(100, '\0');
    f.ReadFile(kS, prefix.data(), true, 100);
    EXPECT_EQ(prefix, data.substr(0, 100));
    EXPECT_EQ(code_of([&] { f.ReadFile(kS, back.data(), true, size + 1); }), 30387);
  }
  pm.CommitSession(kS);
  // Content byte 4046 is data byte 0 of the second page.
  const std::int32_t second = link_of(f.StartPageNo());
  char byte = 0;
  pm.ReadPageBytes(&byte, second, 1, 40);
  EXPECT_EQ(byte, pattern(10000, 10000)[4046]);
  // Shrinking frees the pages past the new end at commit.
  const std::int32_t third = link_of(second);
  f.SetSize(kS, 100, kCompressionNone, 100);
  EXPECT_TRUE(pm.FreeSpace()->IsPageUsed(second));
  pm.CommitSession(kS);
  EXPECT_FALSE(pm.FreeSpace()->IsPageUsed(second));
  EXPECT_FALSE(pm.FreeSpace()->IsPageUsed(third));
  EXPECT_EQ(link_of(f.StartPageNo()), -1);
  // ResetFile empties the file and frees the rest of its chain.
  f.WriteFile(kS, pattern(9000).data(), 0, kCompressionNone, 9000);
  pm.CommitSession(kS);
  const std::int32_t next = link_of(f.StartPageNo());
  f.ResetFile(kS);
  pm.CommitSession(kS);
  EXPECT_EQ(f.GetSize(kS, true).Stored, 0);
  EXPECT_FALSE(pm.FreeSpace()->IsPageUsed(next));
  const auto check = test::check_disk_file(name, {f.StartPageNo()});
  EXPECT_TRUE(check.errors.empty() && check.leaks.empty()) << check.text();
}

TEST_F(VfsInternalFiles, CompressedContentRoundTrips) {
  const std::string data = pattern(20000);
  for (const TVFSCompressionAlgorithm a : {kCompressionZlib, kCompressionBZip, kCompressionPPM}) {
    if (a == kCompressionPPM) {
      CompressionBuffer probe;
      std::int32_t n = 0;
      if (!CompressBuffer(a, 4, data.data(), 100, probe, n)) continue;  // no PPM coder in this build
    }
    TVFSInternalDBTransactedAccessFile f(pm, ptTableMetaData);
    f.CreateFile(kS);
    f.WriteFile(kS, data.data(), a == kCompressionBZip ? 9 : 6, a, static_cast<std::int32_t>(data.size()));
    pm.CommitSession(kS);
    TVFSInternalDBTransactedAccessFile again(pm, ptTableMetaData);
    again.OpenFile(f.StartPageNo());
    const auto size = again.GetSize(kS, true);
    EXPECT_EQ(size.Algorithm, a);
    EXPECT_EQ(size.Uncompressed, 20000);
    EXPECT_LT(size.Stored, 20000);
    std::string back(data.size(), '\0');
    again.ReadFile(kS, back.data(), true, static_cast<std::int32_t>(back.size()));
    EXPECT_EQ(back, data) << int(a);
    again.DeleteFile(kS);
    pm.CommitSession(kS);
  }
}

// A compressed file whose header claims far more than its stream holds
// (2 GB over 300 KB) reads what is there at the cost of what is there, and a
// read past it fails as damage. The reader runs in a child that may map at
// most 256 MB more than it holds: the claim itself would not fit.
TEST_F(VfsInternalFiles, ACompressedSizeClaimBeyondItsStreamCostsOnlyWhatIsThere) {
  constexpr std::int32_t kReal = 300000;
  const std::string data = pattern(kReal);
  for (const TVFSCompressionAlgorithm a : {kCompressionZlib, kCompressionBZip}) {
    SCOPED_TRACE("algorithm " + std::to_string(a));
    TVFSInternalDBTransactedAccessFile f(pm, ptTableMetaData);
    f.CreateFile(kS);
    f.WriteFile(kS, data.data(), a == kCompressionBZip ? 9 : 6, a, kReal);
    pm.CommitSession(kS);
    const std::int32_t claim = 0x7FFFFFF0;
    pm.WritePageBytes(&claim, f.StartPageNo(), 4, 45);  // the uncompressed size
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      TVFSDiskPageManager fresh;
      bool multi = false, repair = false, read_only = false;
      fresh.OpenDatabase(name, {}, multi, false, repair, read_only);
      TVFSInternalDBTransactedAccessFile t(fresh, ptTableMetaData);
      t.OpenFile(f.StartPageNo());
      std::string back(kReal, '\0'), beyond(4 * kReal, '\0');
      const std::int64_t held = data_bytes();
      const rlimit limit{static_cast<rlim_t>(held + (std::int64_t{256} << 20)),
                         static_cast<rlim_t>(held + (std::int64_t{256} << 20))};
      if (held <= 0 || setrlimit(RLIMIT_DATA, &limit) != 0) _exit(4);
      if (code_of([&] { t.ReadFile(kS, back.data(), true, kReal); }) != 0) _exit(1);
      if (back != data) _exit(2);
      if (code_of([&] { t.ReadFile(kS, beyond.data(), true, 4 * kReal); }) != 20189) _exit(3);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the reader died: signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the read within the content failed; 2: it read other bytes; "
                                         "3: a read past the content did not fail with 20189; 4: no limit set";
    f.DeleteFile(kS);
    pm.CommitSession(kS);
  }
}

TEST_F(VfsInternalFiles, DirectFilesSeekWriteAndLock) {
  TVFSInternalDBDirectAccessFile one(pm, ptTableLocks), two(pm, ptTableLocks);
  one.CreateFile(500);
  two.CreateFile(6000);
  pm.CommitSession(kSystemSession);
  TVFSInternalDBDirectAccessFile a(pm, ptTableLocks), b(pm, ptTableLocks);
  a.OpenFile(one.StartPageNo());
  b.OpenFile(two.StartPageNo());
  EXPECT_EQ(a.GetSize(), 500);
  std::int32_t page_no, offset;
  a.Seek(4045, page_no, offset);  // the last byte of the single page
  EXPECT_EQ(offset, 4095);
  EXPECT_EQ(code_of([&] { a.Seek(4046, page_no, offset); }), 20159);
  b.Seek(6000, page_no, offset);
  EXPECT_EQ(code_of([&] { b.Seek(6001, page_no, offset); }), 20159);
  EXPECT_EQ(code_of([&] { a.DirectWriteBuffer("x", 1, 500); }), 20158);
  // Bytes across the page boundary, in place.
  const std::string data = pattern(200);
  b.DirectWriteBuffer(data.data(), 200, 3950);
  std::string back(200, '\0');
  b.DirectReadBuffer(back.data(), 200, 3950);
  EXPECT_EQ(back, data);
  // A lock on the last byte of a range spanning two pages, seen through a second handle.
  TVFSDiskPageManager other;
  bool multi = true, repair = false, read_only = false;
  other.OpenDatabase(name, {}, multi, false, repair, read_only);
  TVFSInternalDBDirectAccessFile c(other, ptTableLocks);
  c.OpenFile(two.StartPageNo());
  EXPECT_FALSE(b.IsRegionLocked(4000, 100));
  ASSERT_TRUE(c.LockByte(4099));
  EXPECT_TRUE(b.IsRegionLocked(4000, 100));
  EXPECT_TRUE(b.IsByteLocked(4099));
  EXPECT_FALSE(b.LockByte(4099));
  EXPECT_FALSE(b.IsRegionLocked(4000, 99));
  EXPECT_TRUE(c.UnlockByte(4099));
  ASSERT_TRUE(c.LockFile());
  EXPECT_FALSE(b.LockFile());
  EXPECT_TRUE(c.UnlockFile());
  // A page of another type in the chain.
  TVFSInternalDBDirectAccessFile wrong(pm, ptTableList);
  EXPECT_EQ(code_of([&] { wrong.OpenFile(two.StartPageNo()); }), 20155);
  other.Close();
  b.DeleteFile();
  a.DeleteFile();
  pm.CommitSession(kSystemSession);
  const auto check = test::check_disk_file(name, {});
  EXPECT_TRUE(check.errors.empty() && check.leaks.empty()) << check.text();
}

// Rewrites that stay on the first page (a table's state after every change)
// and ones that grow the chain and shrink it back, read back each time; a
// first page linked onto itself still fails the rewrite.
TEST_F(VfsInternalFiles, RewritesOnAndOffTheFirstPage) {
  TVFSInternalDBTransactedAccessFile f(pm, ptTableMetaData);
  f.CreateFile(kS);
  for (const std::int32_t size : {0, 20, 20, 3, 9000, 40, 4000, 0, 100}) {
    const std::string data = pattern(size);
    f.WriteFile(kS, data.data(), 0, kCompressionNone, size);
    const auto stored = f.GetSize(kS, true);
    EXPECT_EQ(stored.Stored, size);
    EXPECT_EQ(stored.Uncompressed, size);
    std::string back(static_cast<std::size_t>(size), '\0');
    f.ReadFile(kS, back.data(), true, size);
    EXPECT_EQ(back, data) << size;
  }
  pm.CommitSession(kS);
  const std::int32_t start = f.StartPageNo();
  pm.WritePageBytes(&start, start, 4, 10);
  TVFSDiskPageManager fresh;
  bool multi = false, repair = false, read_only = false;
  fresh.OpenDatabase(name, {}, multi, false, repair, read_only);
  TVFSInternalDBTransactedAccessFile t(fresh, ptTableMetaData);
  t.OpenFile(start);
  const std::string data = pattern(30);
  EXPECT_EQ(code_of([&] { t.WriteFile(kS, data.data(), 0, kCompressionNone, 30); }), 20300);
  fresh.RollbackSession(kS);
}

TEST_F(VfsInternalFiles, DamagedChainsGiveEngineErrors) {
  TVFSInternalDBTransactedAccessFile f(pm, ptTableMetaData);
  f.CreateFile(kS);
  f.WriteFile(kS, pattern(9000).data(), 0, kCompressionNone, 9000);
  TVFSInternalDBDirectAccessFile d(pm, ptTableLocks);
  d.CreateFile(9000);
  pm.CommitSession(kS);
  pm.CommitSession(kSystemSession);
  const std::int32_t start = f.StartPageNo(), second = link_of(start), third = link_of(second);
  const std::int32_t dstart = d.StartPageNo(), dsecond = link_of(dstart), dthird = link_of(dsecond);
  struct Case {
    const char* what;
    std::int32_t link;  // written into the second page
    std::int32_t transacted, direct;
  } cases[] = {
      {"back into the chain", start, 20300, 20300},
      {"onto itself", -2, 20300, 20300},  // replaced below by the page's own number
      {"past the file", 100000, 20299, 20300},
      {"onto a map page", 0, 30434, 30434},
  };
  for (Case c : cases) {
    std::int32_t link = c.link == -2 ? second : c.link;
    std::int32_t dlink = c.link == -2 ? dsecond : c.link == start ? dstart : c.link;
    pm.WritePageBytes(&link, second, 4, 10);
    pm.WritePageBytes(&dlink, dsecond, 4, 10);
    TVFSDiskPageManager fresh;  // nothing cached
    bool multi = false, repair = false, read_only = false;
    fresh.OpenDatabase(name, {}, multi, false, repair, read_only);
    TVFSInternalDBTransactedAccessFile t(fresh, ptTableMetaData);
    t.OpenFile(start);
    std::string back(9000, '\0');
    EXPECT_EQ(code_of([&] { t.ReadFile(kS, back.data(), true, 9000); }), c.transacted) << c.what;
    EXPECT_EQ(code_of([&] { t.DeleteFile(kS); }), c.transacted) << c.what;
    fresh.RollbackSession(kS);
    TVFSInternalDBDirectAccessFile dd(fresh, ptTableLocks);
    EXPECT_EQ(code_of([&] { dd.OpenFile(dstart); }), c.direct) << c.what;
  }
  // A stored size beyond the chain.
  pm.WritePageBytes(&third, second, 4, 10);
  std::int32_t huge = 2000000000;
  pm.WritePageBytes(&huge, start, 4, 41);
  pm.WritePageBytes(&huge, start, 4, 45);
  TVFSDiskPageManager fresh;
  bool multi = false, repair = false, read_only = false;
  fresh.OpenDatabase(name, {}, multi, false, repair, read_only);
  TVFSInternalDBTransactedAccessFile t(fresh, ptTableMetaData);
  t.OpenFile(start);
  std::string back(20000, '\0');
  EXPECT_EQ(code_of([&] { t.ReadFile(kS, back.data(), true, 20000); }), 30388);
  (void)dthird;
}

}  // namespace
}  // namespace nelvo::vfs
