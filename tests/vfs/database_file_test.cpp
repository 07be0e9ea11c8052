// The file format's constants and checks, and the database file: guards,
// reads at the end, byte locks, the search for a database inside a larger
// file, lost connections, the read ahead and the retry loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>

#include "core/clock.h"
#include "sqlbase/excepts.h"
#include "platform/locked_file.h"
#include "vfs/database_file.h"
#include "vfs/file_format.h"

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

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/nelvo-dbfile-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  std::string file(const std::string& name, const std::string& bytes) const {
    std::ofstream(path / name, std::ios::binary) << bytes;
    return (path / name).string();
  }
};

TEST(VfsFormat, PageTypesCountersAndTheDatabaseStart) {
  EXPECT_EQ(GetPageTypeName(3), "PFS Page");
  EXPECT_EQ(GetPageTypeName(12), "TableIndex Page");
  EXPECT_EQ(message_of([] { GetPageTypeName(13); }), "Unknown Page Type: (13); UID error: 30382");
  EXPECT_EQ(message_of([] { CheckPageType(3, 2, 30427); }),
            "Wrong page type. Found 'PFS Page', but expecting: 'EAM Page'; UID error: 30427");
  CheckPageType(2, 2, 1);
  EXPECT_EQ(NextWriteCounter(2147483644), 0);
  EXPECT_EQ(NextWriteCounter(2147483643), 2147483644);
  EXPECT_EQ(NextWriteCounter(5), 6);

  TVFSRandom::Instance().Seed(1);
  TVFSDatabaseStart start;
  start.Header = NewFileHeader(4096, 8);
  const ByteString bytes = WriteDatabaseStart(start);
  ASSERT_EQ(bytes.size(), 380u);
  EXPECT_EQ(bytes.substr(0, 3), "VFS");
  for (int i = 3; i < 16; ++i) EXPECT_NE(static_cast<unsigned char>(bytes[i]), 255);
  TVFSDatabaseStart back;
  std::string reason;
  ASSERT_TRUE(ReadDatabaseStart(bytes, back, reason)) << reason;
  EXPECT_EQ(back.Header.PageCount, 0);
  EXPECT_EQ(back.Header.LastUsedPage, -1);
  EXPECT_EQ(back.Header.ChangeCounter, 0);
  EXPECT_EQ(back.Header.CommitState, TVFSCommitState::clean);
  EXPECT_EQ(back.Header.PageSize, 4096);
  EXPECT_EQ(back.NextObjectId, 0);
  EXPECT_EQ(PagePosition(0, 2, 4096), 380 + 2 * 4096);
  // Each cut and each bad length is refused with a reason.
  for (std::size_t cut = 0; cut < bytes.size(); cut += 7)
    EXPECT_FALSE(ReadDatabaseStart(std::string_view(bytes).substr(0, cut), back, reason)) << cut;
  ByteString bad = bytes;
  bad[76] = 1;  // info block length
  EXPECT_FALSE(ReadDatabaseStart(bad, back, reason));
  bad = bytes;
  bad[16] = 10;  // header length
  EXPECT_FALSE(ReadDatabaseStart(bad, back, reason));

  TVFSPageHeader page;
  page.WriteCounter = NewWriteCounter();
  EXPECT_LE(page.WriteCounter, 1073741822);
  page.PageType = ptPFS;
  unsigned char raw[40];
  page.Pack(raw);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(raw), 4), "VFSP");
  const TVFSPageHeader again = TVFSPageHeader::Unpack(raw);
  EXPECT_EQ(again.PageType, ptPFS);
  EXPECT_EQ(again.NextPage, -1);
  EXPECT_EQ(again.OwnerObjectId, -1);
}

TEST(VfsDatabaseFile, GuardsAndReads) {
  TempDir d;
  TVFSDatabaseFile f;
  EXPECT_EQ(message_of([&] { f.Seek(0); }), "Cannot perform this operation (Seek) on a closed file; UID error: 30376");
  char buf[100];
  EXPECT_NE(message_of([&] { f.ReadBuffer(buf, 0, 1); }).find("(ReadBuffer)"), std::string::npos);
  EXPECT_NE(message_of([&] { f.CreateFile(""); }).find("30374"), std::string::npos);
  const std::string name = d.file("a.db", std::string(200, 'a'));
  EXPECT_NE(message_of([&] { f.OpenFile(name, 2, 0); }).find("30366"), std::string::npos);
  EXPECT_NE(message_of([&] { f.OpenFile(name, 1, 3); }).find("30367"), std::string::npos);
  EXPECT_NE(message_of([&] { f.OpenFile((d.path / "none").string(), 1, 0); }).find("30364"), std::string::npos);
  f.OpenFile(name, 1, 1);
  EXPECT_NE(message_of([&] { f.OpenFile(name, 1, 1); }).find("30377"), std::string::npos);
  std::memset(buf, 'z', sizeof buf);
  EXPECT_TRUE(f.ReadBuffer(buf, 190, 100));
  EXPECT_EQ(buf[9], 'a');
  EXPECT_EQ(buf[10], 'z');  // past the end: as it was
  EXPECT_EQ(buf[99], 'z');
  f.WriteBuffer("xy", 10001, 300, 2);
  EXPECT_EQ(f.GetSize(), 302);
  f.SetSize(50);
  EXPECT_EQ(f.GetSize(), 50);
  f.FlushFileBuffers();
  EXPECT_TRUE(f.LockByte(1, 360));
  EXPECT_TRUE(f.IsByteLocked(360));
  EXPECT_FALSE(f.IsByteLocked(361));
  EXPECT_TRUE(f.LockByte(1, 361));  // the probe left it free
  f.CloseFile();
  EXPECT_FALSE(f.IsOpen());
}

TEST(VfsDatabaseFile, CreateOverAFileOpenElsewhere) {
  TempDir d;
  const std::string name = d.file("b.db", "precious");
  TVFSDatabaseFile other;
  other.OpenFile(name, 1, 1);
  TVFSDatabaseFile f;
  const std::string msg = message_of([&] { f.CreateFile(name); });
  EXPECT_NE(msg.find("30361"), std::string::npos);
  EXPECT_NE(msg.find("Device or resource busy"), std::string::npos) << msg;
  char buf[8];
  other.ReadBufferChecked(buf, 1, 0, 8);
  EXPECT_EQ(std::string(buf, 8), "precious");
  other.CloseFile();
  f.CreateFile(name);
  EXPECT_EQ(f.GetSize(), 0);
}

TEST(VfsDatabaseFile, FindsADatabaseInsideALargerFile) {
  TempDir d;
  std::mt19937 rng(3);
  TVFSDatabaseStart start;
  start.Header = NewFileHeader(4096, 8);
  const ByteString db = WriteDatabaseStart(start) + ByteString(500, '\0');
  for (std::int64_t at : {0, 1000, 5000, 9983, 9984, 25000}) {
    ByteString padding(static_cast<std::size_t>(at), '\0');
    for (auto& c : padding) {
      c = static_cast<char>(rng() % 256);
      if (c == 'V') c = 'W';
    }
    const std::string name = d.file("pad.db", padding + db);
    TVFSDatabaseFile f;
    f.OpenFile(name, 0, 1);
    f.SetPosition(7);
    std::int64_t base = -1;
    EXPECT_TRUE(f.FindDatabaseStart(base)) << at;
    EXPECT_EQ(base, at);
    EXPECT_EQ(f.GetPosition(), 7);
  }
  const std::string none = d.file("none.db", ByteString(30000, 'V'));
  TVFSDatabaseFile f;
  f.OpenFile(none, 0, 1);
  std::int64_t base = -1;
  EXPECT_FALSE(f.FindDatabaseStart(base));
  EXPECT_EQ(f.GetPosition(), 0);
}

TEST(VfsDatabaseFile, LostConnections) {
  TempDir d;
  const std::string name = d.file("c.db", std::string(1000, 'c'));
  core::ScopedManualClock clock;
  {
    // A lock call failing while locks are held: the handle is lost.
    TVFSDatabaseFile f;
    f.OpenFile(name, 1, 1);
    ASSERT_TRUE(f.LockByte(1, 360));
    platform::set_file_fault(platform::FileCall::Lock, 1, ENOLCK);
    EXPECT_FALSE(f.LockByte(1, 359));
    platform::clear_file_faults();
    EXPECT_TRUE(f.ConnectionLost());
    EXPECT_FALSE(f.LockByte(1, 358));
    EXPECT_TRUE(f.UnlockByte(1, 360));
    EXPECT_NE(message_of([&] { f.WriteBuffer("x", 1, 0, 1); }).find("20302"), std::string::npos);
    EXPECT_NE(message_of([&] { f.FlushFileBuffers(); }).find("20302"), std::string::npos);
    f.CloseFile();
    f.OpenFile(name, 1, 1);  // a fresh connection works
    f.WriteBuffer("x", 1, 0, 1);
    EXPECT_TRUE(f.LockByte(1, 360));
  }
  {
    // The file renamed over under an open handle: never a silent write.
    TVFSDatabaseFile f;
    f.OpenFile(name, 1, 1);
    fs::rename(name, d.path / "moved.db");
    d.file("c.db", "new file");
    EXPECT_NE(message_of([&] { f.WriteBuffer("x", 1, 0, 1); }).find("Connection to UID file lost"), std::string::npos);
  }
  {
    // A handle that holds nothing reconnects unseen.
    TVFSDatabaseFile f;
    f.OpenFile(name, 1, 1);
    platform::set_file_fault(platform::FileCall::Read, 1, EIO);
    char buf[3];
    EXPECT_TRUE(f.ReadBuffer(buf, 0, 3));
    platform::clear_file_faults();
    EXPECT_FALSE(f.ConnectionLost());
    EXPECT_EQ(std::string(buf, 3), "new");
  }
}

// Read ahead: every read answers what the file holds, after any mix of
// forward runs, jumps, writes inside and beside the window, failed writes
// that left part of their bytes, and size changes.
TEST(VfsDatabaseFile, ReadAheadAnswersWhatTheFileHolds) {
  constexpr std::int32_t kPage = 4096;
  TempDir d;
  const std::string name = d.file("ahead.db", "");
  TVFSDatabaseFile f;
  f.OpenFile(name, 1, 0);
  f.SetReadAhead(true);
  std::mt19937 random(7);
  const auto bytes = [&](std::size_t n) {
    std::string b(n, '\0');
    for (auto& c : b) c = static_cast<char>(random());
    return b;
  };
  std::string model = bytes(64 * kPage);
  f.WriteBuffer(model.data(), 1, 0, static_cast<std::int32_t>(model.size()));
  const auto check_read = [&](std::int64_t at, std::int32_t n) {
    std::string got(static_cast<std::size_t>(n), '\x5a');
    ASSERT_TRUE(f.ReadBuffer(got.data(), at, n));
    const auto size = static_cast<std::int64_t>(model.size());
    const auto have = static_cast<std::size_t>(std::clamp<std::int64_t>(size - at, 0, n));
    ASSERT_EQ(got.substr(0, have), model.substr(std::min<std::size_t>(at, model.size()), have)) << "at " << at;
    ASSERT_EQ(got.substr(have), std::string(n - have, '\x5a')) << "at " << at;  // past the end: untouched
    ASSERT_EQ(f.GetPosition(), at + static_cast<std::int64_t>(have));
  };
  // A forward scan takes a few reads of the window's size, not one a page.
  platform::clear_file_faults();
  for (std::int64_t at = 0; at < 64 * kPage; at += kPage) check_read(at, kPage);
  EXPECT_LE(platform::file_calls(platform::FileCall::Read), 2 + 64 * kPage / TVFSDatabaseFile::kReadAhead + 1);

  std::int64_t next = 0;
  for (int step = 0; step < 4000; ++step) {
    const auto pages = static_cast<std::int64_t>(model.size() / kPage) + 2;
    const int what = static_cast<int>(random() % 12);
    if (what < 7) {  // forward, now and then over a page or a few (reads that leave windows mostly unused)
      const auto skip = random() % 8;
      if (skip < 2) next += kPage;
      if (skip == 2) next += 5 * kPage;
      if (next > pages * kPage) next = 0;
      check_read(next, kPage);
      next += kPage;
    } else if (what == 7) {  // a jump, a page or a page's counter
      next = static_cast<std::int64_t>(random() % pages) * kPage;
      check_read(next + (random() % 2 ? 8 : 0), random() % 2 ? 4 : kPage);
    } else if (what == 8 || what == 9) {  // a write of a page or a counter, the file growing at times
      const std::int64_t at = static_cast<std::int64_t>(random() % pages) * kPage + (random() % 2 ? 8 : 0);
      const std::string b = bytes(random() % 2 ? 4 : kPage);
      f.WriteBuffer(b.data(), 1, at, static_cast<std::int32_t>(b.size()));
      if (at + b.size() > model.size()) model.resize(at + b.size(), '\0');
      model.replace(static_cast<std::size_t>(at), b.size(), b);
    } else if (what == 10 && pages > 2) {  // a write that put part of its bytes in the file and failed
      const std::int64_t at = static_cast<std::int64_t>(random() % (pages - 2)) * kPage;
      const std::string b = bytes(kPage);
      const std::size_t kept = random() % kPage;
      platform::set_short_write(1, kept);
      platform::set_file_fault(platform::FileCall::Write, 2, EIO);  // the retry fails too
      EXPECT_THROW(f.WriteBuffer(b.data(), 1, at, kPage), sql::EVFSException);
      platform::clear_file_faults();
      model.replace(static_cast<std::size_t>(at), kept, b.substr(0, kept));
    } else if (what == 11) {  // a size change, on or off a page's bounds
      const auto size = static_cast<std::int64_t>(random() % 80) * kPage + (random() % 3 == 0 ? 7 : 0);
      f.SetSize(size);
      model.resize(static_cast<std::size_t>(size), '\0');
    }
  }
  f.CloseFile();
}

TEST(VfsDatabaseFile, TryWithRetriesSleepsOnTheCoreClock) {
  core::ScopedManualClock clock;
  int calls = 0;
  EXPECT_FALSE(TryWithRetries(3, 20, [&] { return ++calls < 0; }));
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(clock->slept_ms(), 60u);
  calls = 0;
  EXPECT_TRUE(TryWithRetries(5, 20, [&] { return ++calls == 2; }));
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace nelvo::vfs

#define NELVO_FUZZ_REPLAY
#include "fuzz/vfs/start_fuzz.cpp"
#include "support/source_paths.h"

namespace nelvo::vfs {
namespace {

// The fuzz corpus (and every input that once crashed) replayed under g++.
TEST(VfsDatabaseFile, FuzzCorpusReplays) {
  int n = 0;
  for (const auto& entry : fs::directory_iterator(nelvo::testing::source_dir() / "tests/fuzz/vfs/start_corpus")) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    fuzz_start(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    ++n;
  }
  EXPECT_GT(n, 0);
}

}  // namespace
}  // namespace nelvo::vfs
