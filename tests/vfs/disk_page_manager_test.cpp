// The disk page manager: the created file's bytes, the open checks, pages
// with their CRC and encryption, object ids, commits that stay atomic when
// the writer is killed at any step, and processes sharing one file.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "core/clock.h"
#include "sqlbase/excepts.h"
#include "vfs/compression.h"
#include "vfs/disk_page_manager.h"
#include "support/crash_mode.h"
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

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/nelvo-diskpages-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  std::string operator/(const std::string& name) const { return (path / name).string(); }
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void spit(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// The file's bytes as xxd prints them (plain hex).
std::string xxd(const std::string& path) {
  std::string out;
  FILE* p = ::popen(("xxd -p -c 1000000 '" + path + "'").c_str(), "r");
  char buf[4096];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  if (p) ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}
struct Opened {
  bool multi_user = false, needs_repair = false, read_only = false;
};

std::unique_ptr<TVFSDiskPageManager> open_db(const std::string& name, const std::string& password = {},
                                             Opened* state = nullptr, bool read_only = false, bool multi = false) {
  auto m = std::make_unique<TVFSDiskPageManager>();
  Opened local;
  Opened& s = state ? *state : local;
  s.read_only = read_only;
  s.multi_user = multi;
  m->OpenDatabase(name, {password, 0}, s.multi_user, false, s.needs_repair, s.read_only);
  return m;
}

void fill(TVFSPage& page, int version) {
  for (std::int32_t i = 0; i < page.GetDataSize(); ++i)
    page.GetData()[i] = static_cast<unsigned char>(version * 31 + page.PageNo * 7 + i);
}

// --- the bytes of a new file -------------------------------------------------

TEST(VfsDiskPages, CreatedFileBytes) {
  TempDir dir;
  {
    TVFSDiskPageManager m;
    m.CreateDatabase(dir / "plain.uid", {}, 8, 4096);
  }
  const std::string plain = xxd(dir / "plain.uid");
  ASSERT_EQ(plain.size(), 2u * 380);
  EXPECT_EQ(plain.substr(0, 6), "564653");          // "VFS"
  EXPECT_EQ(plain.substr(32, 4), "4c00");           // header length 76
  EXPECT_EQ(plain.substr(36, 16), "000000000000f03f");  // 1.0
  EXPECT_EQ(plain.substr(52, 4), "0010");           // page size 4096
  EXPECT_EQ(plain.substr(56, 4), "0800");           // extent size 8
  EXPECT_EQ(plain.substr(60, 8), "00000000");       // page count 0
  EXPECT_EQ(plain.substr(68, 8), "ffffffff");       // last used page -1
  EXPECT_EQ(plain.substr(84, 2), "02");             // commit state
  EXPECT_EQ(plain.substr(86, 2), "00");             // not encrypted
  EXPECT_EQ(plain.substr(152, 4), "1801");          // info length 280
  EXPECT_EQ(plain.substr(156, 2), "00");            // no cipher
  EXPECT_EQ(plain.substr(160, 512), std::string(512, '0'));  // no check bytes
  EXPECT_EQ(plain.substr(672, 8), "00000000");      // check CRC
  EXPECT_EQ(plain.substr(712, 4), "1400");          // reserved length 20

  for (const std::uint8_t id : {0, 3, 7}) {
    const std::string name = dir / ("enc" + std::to_string(id) + ".uid");
    {
      TVFSDiskPageManager m;
      m.CreateDatabase(name, {"secret", id}, 8, 1024);
    }
    const std::string raw = slurp(name);
    ASSERT_EQ(raw.size(), 380u);
    EXPECT_EQ(static_cast<unsigned char>(raw[43]), 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(raw[78]), id);
    std::uint8_t check[256];
    std::memcpy(check, raw.data() + 80, 256);
    std::uint32_t stored;
    std::memcpy(&stored, raw.data() + 336, 4);
    EXPECT_NE(CRC32(0, check, 256), stored);  // stored encrypted
    ASSERT_TRUE(DecryptPageData(id, check, 256, {"secret", id}));
    EXPECT_EQ(CRC32(0, check, 256), stored) << int(id);
  }
}

// --- opening ------------------------------------------------------------------

TEST(VfsDiskPages, OpenCases) {
  TempDir dir;
  const std::string plain = dir / "plain.uid", enc = dir / "enc.uid";
  {
    TVFSDiskPageManager m;
    m.CreateDatabase(plain, {}, 8, 1024);
    TVFSPage* p = m.AllocatePage(1, ptTableRecord);
    fill(*p, 1);
    m.ReleasePage(p);
    m.CommitSession(1);
    TVFSDiskPageManager e;
    e.CreateDatabase(enc, {"right", 2}, 8, 1024);
  }
  const std::string plain_bytes = slurp(plain), enc_bytes = slurp(enc);
  auto variant = [&](const std::string& name, std::string bytes, std::size_t at, char value) {
    if (at != std::string::npos) bytes[at] = value;
    spit(dir / name, bytes);
    return dir / name;
  };
  struct Case {
    const char* what;
    std::string file;
    std::string password;
    std::int32_t code;
    bool needs_repair;
  } cases[] = {
      {"no password opens with any", plain, "anything", 0, false},
      {"right password", enc, "right", 0, false},
      {"wrong password", enc, "wrong", 30445, false},
      {"info names an unknown cipher", variant("c9.uid", enc_bytes, 78, 9), "right", 20237, false},
      {"no VFS", variant("novfs.uid", plain_bytes, 0, 'X'), "", 10470, false},
      {"state 1 without journal", variant("state1.uid", plain_bytes, 42, 1), "", 0, true},
      {"wrong info length", variant("info.uid", plain_bytes, 76, 3), "", 20237, false},
      {"short file", [&] { spit(dir / "short.uid", plain_bytes.substr(0, plain_bytes.size() - 1)); return dir / "short.uid"; }(),
       "", 20237, false},
      // A power cut kept the header's count but not the file's growth:
      // none of the pages past the end is used, so nothing is lost.
      {"free pages past the end", [&] { spit(dir / "free.uid", plain_bytes.substr(0, kFirstPageOffset + 4 * 1024)); return dir / "free.uid"; }(),
       "", 0, false},
      // A used one may be data a copy cut short lost.
      {"a used page past the end", [&] { spit(dir / "used.uid", plain_bytes.substr(0, kFirstPageOffset + 2 * 1024)); return dir / "used.uid"; }(),
       "", 20237, false},
  };
  for (const Case& c : cases) {
    Opened s;
    TVFSDiskPageManager m;
    const std::int32_t code = code_of([&] {
      bool multi = false;
      m.OpenDatabase(c.file, {c.password, 0}, multi, false, s.needs_repair, s.read_only);
    });
    EXPECT_EQ(code, c.code) << c.what;
    if (code == 0) {
      EXPECT_EQ(s.needs_repair, c.needs_repair) << c.what;
    }
  }
  {  // the right password leaves the check bytes clear in memory
    auto m = open_db(enc, "right");
    EXPECT_EQ(CRC32(0, m->GetInfoBlock().CheckBytes, 256), m->GetInfoBlock().CheckCRC);
    EXPECT_EQ(m->GetInfoBlock().CipherAlgorithm, 2);
  }
  {  // creating with an unknown cipher id
    TVFSDiskPageManager m;
    EXPECT_EQ(code_of([&] { m.CreateDatabase(dir / "bad.uid", {"pw", 8}, 8, 1024); }), 20306);
  }
  {  // a database behind 1000 bytes of other data
    spit(dir / "based.uid", std::string(1000, 'z') + plain_bytes);
    auto m = open_db(dir / "based.uid");
    EXPECT_EQ(m->Base(), 1000);
    TVFSPage* p = m->GetPage(1, 2, false, ptTableRecord);
    TVFSPage expect(*m);
    expect.PageNo = 2;
    expect.AllocBuffer();
    fill(expect, 1);
    EXPECT_EQ(std::memcmp(p->GetData(), expect.GetData(), static_cast<std::size_t>(p->GetDataSize())), 0);
    m->ReleasePage(p);
  }
  {  // create and open on an open object
    auto m = open_db(plain);
    bool a = false, b = false, c = false;
    EXPECT_EQ(code_of([&] { m->CreateDatabase(dir / "x.uid", {}, 8, 1024); }), 10461);
    EXPECT_EQ(code_of([&] { m->OpenDatabase(plain, {}, a, false, b, c); }), 10462);
  }
}

// --- pages --------------------------------------------------------------------

TEST(VfsDiskPages, EncryptedPagesCountersAndMapPages) {
  TempDir dir;
  const std::string name = dir / "enc.uid";
  std::int32_t page_no = -1;
  std::string clear;
  {
    TVFSDiskPageManager m;
    m.CreateDatabase(name, {"pw", 0}, 8, 1024);
    std::vector<std::int32_t> numbers;
    for (int i = 0; i < 4; ++i) {
      TVFSPage* p = m.AllocatePage(1, ptTableRecord);
      fill(*p, 4);
      numbers.push_back(p->PageNo);
      m.ReleasePage(p);
    }
    m.CommitSession(1);
    page_no = numbers[1];
    TVFSPage* p = m.GetPage(1, page_no, false, ptTableRecord);
    clear.assign(reinterpret_cast<char*>(p->GetData()), static_cast<std::size_t>(p->GetDataSize()));
    TVFSPage expect(m);
    expect.PageNo = page_no;
    expect.AllocBuffer();
    fill(expect, 4);
    EXPECT_EQ(std::memcmp(p->GetData(), expect.GetData(), clear.size()), 0) << "memory is clear after the write";
    m.ReleasePage(p);
    // Freeing a page marks its counter in the file.
    m.FreePage(1, numbers[2]);
    m.CommitSession(1);
    std::int32_t counter = 0;
    m.ReadPageBytes(&counter, numbers[2], 4, 4);
    EXPECT_EQ(counter, 0x7FFFFFFF);
    for (const std::int32_t map_page : {0, 1}) {
      EXPECT_EQ(code_of([&] { m.GetPage(1, map_page, false, kAnyPageType); }), 30434);
      EXPECT_EQ(code_of([&] { m.FreePage(1, map_page); }), 30434);
    }
  }
  std::string raw = slurp(name);
  const std::int64_t at = 380 + static_cast<std::int64_t>(page_no) * 1024;
  EXPECT_EQ(static_cast<unsigned char>(raw[static_cast<std::size_t>(at + 20)]), 0);  // cipher id in the page header
  EXPECT_NE(raw.substr(static_cast<std::size_t>(at + 40), 984), clear);
  {
    auto m = open_db(name, "pw");
    TVFSPage* p = m->GetPage(1, page_no, false, ptTableRecord);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(p->GetData()), clear.size()), clear);
    m->ReleasePage(p);
  }
  raw[static_cast<std::size_t>(at + 100)] ^= 1;
  spit(name, raw);
  {
    auto m = open_db(name, "pw");
    EXPECT_EQ(code_of([&] { m->GetPage(1, page_no, false, ptTableRecord); }), 30446);
  }
  {
    auto m = open_db(name, "pw");
    m->SuspendChecks = true;
    TVFSPage* p = m->GetPage(1, page_no, false, ptTableRecord);
    m->ReleasePage(p);
  }
}

TEST(VfsDiskPages, ObjectIdsAndShortPages) {
  TempDir dir;
  const std::string name = dir / "ids.uid";
  {
    TVFSDiskPageManager m;
    m.CreateDatabase(name, {}, 8, 1024);
    for (int i = 0; i < 5; ++i) m.GetNextObjectID();
    EXPECT_EQ(m.GetNextObjectID(), 6);
    EXPECT_EQ(m.GetNextObjectID(), 7);
  }
  {
    auto m = open_db(name, {}, nullptr, true);
    std::set<std::int32_t> seen;
    for (int i = 0; i < 200; ++i) {
      const std::int32_t id = m->GetNextObjectID();
      EXPECT_GE(id, 8);
      EXPECT_LE(id, 7 + 10000);
      EXPECT_TRUE(seen.insert(id).second) << id;
    }
  }
  {
    auto m = open_db(name);
    EXPECT_EQ(m->GetNextObjectID(), 8);  // the read-only opener stored nothing
    // A page past the end of the file is a failed read.
    TVFSPage page(*m);
    page.PageNo = 50;
    EXPECT_FALSE(m->InternalReadPage(page));
    EXPECT_EQ(code_of([&] { m->GetPage(1, 50, false, kAnyPageType); }), 20299);
  }
}

// --- crash consistency -----------------------------------------------------------

// The test database: a root page listing the data pages; each data page
// carries a pattern of a version. A change overwrites some pages, frees some
// (the last ones, so the file may shrink) and allocates more than the file
// holds (so it grows).
constexpr std::int16_t kData = ptTableRecord;

std::vector<std::int32_t> read_root(TVFSPage& root) {
  std::int32_t n;
  std::memcpy(&n, root.GetData(), 4);
  std::vector<std::int32_t> out(static_cast<std::size_t>(n));
  if (n > 0) std::memcpy(out.data(), root.GetData() + 4, 4 * out.size());
  return out;
}
void write_root(TVFSPage& root, const std::vector<std::int32_t>& pages) {
  const auto n = static_cast<std::int32_t>(pages.size());
  std::memcpy(root.GetData(), &n, 4);
  std::memcpy(root.GetData() + 4, pages.data(), 4 * pages.size());
}

constexpr std::int32_t kRoot = 2;  // the first page handed out

void make_database(const std::string& name, const std::string& password) {
  TVFSDiskPageManager m;
  m.CreateDatabase(name, {password, 1}, 4, 512);
  TVFSPage* root = m.AllocatePage(1, kData);
  EXPECT_EQ(root->PageNo, kRoot);
  std::vector<std::int32_t> pages;
  for (int i = 0; i < 20; ++i) {
    TVFSPage* p = m.AllocatePage(1, kData);
    fill(*p, 0);
    pages.push_back(p->PageNo);
    m.ReleasePage(p);
  }
  write_root(*root, pages);
  m.ReleasePage(root);
  m.CommitSession(1, true);
}

// spill > 0: the transaction keeps that many changed pages in memory and
// spills the rest, and changes a spilled page again before it commits.
// grow: the pages it allocates (0: the file ends up shorter).
void change_pages(TVFSDiskPageManager& opened, bool flush, int version, std::int32_t spill = 0, int grow = 12) {
  TVFSDiskPageManager* m = &opened;
  m->SpillLimit = spill;
  TVFSPage* root = m->GetPage(1, kRoot, false, kData);
  std::vector<std::int32_t> pages = read_root(*root);
  for (std::size_t i = 0; i < 3 && i < pages.size(); ++i) {
    TVFSPage* p = m->GetPage(1, pages[i], false, kData);
    fill(*p, version);
    p->Dirty = true;
    m->ReleasePage(p);
  }
  for (int i = 0; i < 5 && pages.size() > 3; ++i) {
    m->FreePage(1, pages.back());
    pages.pop_back();
  }
  for (int i = 0; i < grow; ++i) {
    TVFSPage* p = m->AllocatePage(1, kData);
    fill(*p, version);
    pages.push_back(p->PageNo);
    m->ReleasePage(p);
  }
  write_root(*root, pages);
  root->Dirty = true;
  m->ReleasePage(root);
  if (spill > 0) {
    if (m->SpilledPageCount(1) == 0) throw std::runtime_error("nothing spilled");
    TVFSPage* p = m->GetPage(1, pages[0], false, kData);
    fill(*p, version + 10);
    m->ReleasePage(p);
  }
  m->CommitSession(1, flush);
}
void change_database(const std::string& name, const std::string& password, bool flush, int version,
                     std::int32_t spill = 0, int grow = 12) {
  change_pages(*open_db(name, password), flush, version, spill, grow);
}

// What the database holds: each listed page's number and data.
std::string content_of(TVFSDiskPageManager& m, std::vector<std::int32_t>* reachable = nullptr) {
  TVFSPage* root = m.GetPage(7, kRoot, false, kData);
  const std::vector<std::int32_t> pages = read_root(*root);
  m.ReleasePage(root);
  std::string out;
  if (reachable) {
    *reachable = pages;
    reachable->push_back(kRoot);
  }
  for (const std::int32_t n : pages) {
    TVFSPage* p = m.GetPage(7, n, false, kData);
    out += std::to_string(n) + ":" + std::string(reinterpret_cast<char*>(p->GetData()), 40) + ";";
    m.ReleasePage(p);
  }
  return out;
}
// Every page of `pages` holds what fill() wrote for `version`.
template <typename Pages>
void expect_filled(TVFSDiskPageManager& m, const Pages& pages, int version) {
  for (const std::int32_t n : pages) {
    TVFSPage* p = m.GetPage(1, n, false, kData);
    TVFSPage expected(m);
    expected.PageNo = n;
    expected.AllocBuffer();
    fill(expected, version);
    EXPECT_EQ(std::memcmp(p->GetData(), expected.GetData(), static_cast<std::size_t>(p->GetDataSize())), 0) << n;
    m.ReleasePage(p);
  }
}

// The closed file is sound and leaks no page beyond `reachable`.
void expect_sound(const std::string& name, const std::vector<std::int32_t>& reachable) {
  const auto check = test::check_disk_file(name, reachable);
  EXPECT_TRUE(check.errors.empty()) << check.text();
  EXPECT_TRUE(check.leaks.empty()) << check.text();
}

std::string content_of(const std::string& name, const std::string& password) {
  auto m = open_db(name, password);
  return content_of(*m);
}

// A transaction past the spill limit: its pages come back changed, other
// sessions and the file see none of them before commit, a freed spilled
// page stays freed, and rollback drops them all.
TEST(VfsDiskPages, SpilledPagesOfAnOpenTransaction) {
  for (const std::string password : {"", "pw"}) {
    SCOPED_TRACE("password '" + password + "'");
    TempDir dir;
    const std::string name = dir / "spill.uid";
    make_database(name, password);
    const std::string before = content_of(name, password);
    auto m = open_db(name, password);
    m->SpillLimit = 4;
    TVFSPage* root = m->GetPage(1, kRoot, false, kData);
    std::vector<std::int32_t> pages = read_root(*root);
    m->ReleasePage(root);
    for (const std::int32_t n : pages) {
      TVFSPage* p = m->GetPage(1, n, false, kData);
      fill(*p, 5);
      p->Dirty = true;
      m->ReleasePage(p);
    }
    EXPECT_GE(m->SpilledPageCount(1), static_cast<std::int32_t>(pages.size()) - 4);
    // Another session reads the committed pages.
    EXPECT_EQ(content_of(*m), before);
    expect_filled(*m, pages, 5);
    m->RollbackSession(1);
    EXPECT_EQ(m->SpilledPageCount(1), 0);
    EXPECT_EQ(content_of(*m), before);
    // Spilled, then freed: the commit frees it and writes the rest.
    root = m->GetPage(1, kRoot, false, kData);
    for (const std::int32_t n : pages) {
      TVFSPage* p = m->GetPage(1, n, false, kData);
      fill(*p, 6);
      p->Dirty = true;
      m->ReleasePage(p);
    }
    ASSERT_GT(m->SpilledPageCount(1), 0);
    m->FreePage(1, pages.back());
    pages.pop_back();
    write_root(*root, pages);
    root->Dirty = true;
    m->ReleasePage(root);
    m->CommitSession(1, false);
    EXPECT_EQ(m->SpilledPageCount(1), 0);
    m.reset();
    m = open_db(name, password);
    std::vector<std::int32_t> reachable;
    const std::string after = content_of(*m, &reachable);
    EXPECT_EQ(reachable.size(), pages.size() + 1);
    for (const std::int32_t n : pages) {
      TVFSPage* p = m->GetPage(1, n, false, kData);
      EXPECT_EQ(p->GetData()[0], static_cast<unsigned char>(6 * 31 + n * 7)) << n;
      m->ReleasePage(p);
    }
    m.reset();
    const auto check = test::check_disk_file(name, reachable);
    EXPECT_TRUE(check.errors.empty()) << check.text();
  }
}

// Runs f in a child with core dumps off; answers the wait status.
template <typename F>
int in_child(F&& f) {
  const pid_t pid = fork();
  if (pid == 0) {
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    int rc = 0;
    try {
      f();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "child: %s\n", e.what());
      rc = 2;
    }
    _exit(rc);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

struct KillRun {
  std::vector<TVFSCommitPoint> points;  // the steps of one whole commit
  std::string before, after;
};

KillRun reference_run(const TempDir& dir, const std::string& password, bool flush, std::int32_t spill = 0,
                      int grow = 12) {
  KillRun run;
  make_database(dir / "ref.uid", password);
  run.before = content_of(dir / "ref.uid", password);
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  const int status = in_child([&] {
    ::close(fds[0]);
    g_commit_probe = [&](TVFSCommitPoint p) {
      const auto b = static_cast<char>(p);
      (void)!::write(fds[1], &b, 1);
    };
    change_database(dir / "ref.uid", password, flush, 1, spill, grow);
  });
  ::close(fds[1]);
  char b;
  while (::read(fds[0], &b, 1) == 1) run.points.push_back(static_cast<TVFSCommitPoint>(b));
  ::close(fds[0]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  run.after = content_of(dir / "ref.uid", password);
  EXPECT_NE(run.before, run.after);
  return run;
}

// Kills the change at its k-th step (from 1), then checks from this process.
void kill_at(const TempDir& dir, const KillRun& run, const std::string& password, bool flush, std::size_t k,
             const std::string& label, std::int32_t spill = 0, int grow = 12) {
  SCOPED_TRACE(label + " step " + std::to_string(k) + " (" + CommitPointName(run.points[k - 1]) + ")");
  const std::string name = dir / "work.uid";
  fs::remove(name);
  fs::remove(JournalName(name));
  make_database(name, password);
  const std::string file_before = slurp(name);
  const int status = in_child([&] {
    std::size_t hits = 0;
    g_commit_probe = [&](TVFSCommitPoint) {
      if (++hits == k) ::raise(SIGKILL);
    };
    change_database(name, password, flush, 1, spill, grow);
  });
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  bool committed = false;
  for (std::size_t i = 0; i < k; ++i) committed = committed || run.points[i] == TVFSCommitPoint::StateTwoWritten;
  Opened s;
  auto m = open_db(name, password, &s);
  EXPECT_FALSE(s.needs_repair);
  std::vector<std::int32_t> reachable;
  EXPECT_EQ(content_of(*m, &reachable), committed ? run.after : run.before);
  // A rollback gives every page of the old state back byte for byte, the
  // write counters of the pages the change freed included (a record page
  // whose counter says dead is no page of its table).
  if (!committed) {
    const std::string file_now = slurp(name);
    const auto size = static_cast<std::size_t>(m->PageSize());
    for (const std::int32_t n : reachable) {
      const auto at = static_cast<std::size_t>(m->GetPagePosition(n));
      EXPECT_TRUE(file_now.substr(at, size) == file_before.substr(at, size)) << "page " << n;
    }
  }
  m.reset();
  auto check = test::check_disk_file(name, reachable);
  EXPECT_TRUE(check.errors.empty()) << check.text();
  // The pages the dead transaction took went back at the open (the kill
  // came before the commit, or in it and it was rolled back) or are the
  // committed state's.
  EXPECT_TRUE(check.leaks.empty()) << check.text();
  // Another process commits on top.
  change_database(name, password, false, 2);
  m = open_db(name, password);
  content_of(*m, &reachable);
  m.reset();
  check = test::check_disk_file(name, reachable);
  EXPECT_TRUE(check.errors.empty()) << check.text();
}

// flush, password, spill limit (0: no spilling).
class VfsDiskPagesKill : public testing::TestWithParam<std::tuple<bool, const char*, std::int32_t>> {};

TEST_P(VfsDiskPagesKill, EveryStepLeavesTheOldOrTheNewState) {
  const auto [flush, password, spill] = GetParam();
  TempDir dir;
  core::ScopedManualClock clock;
  const KillRun run = reference_run(dir, password, flush, spill);
  ASSERT_GT(run.points.size(), 10u);
  for (std::size_t k = 1; k <= run.points.size(); ++k) kill_at(dir, run, password, flush, k, "", spill);
}

INSTANTIATE_TEST_SUITE_P(Modes, VfsDiskPagesKill,
                         testing::Values(std::make_tuple(false, "", 0), std::make_tuple(true, "pw", 0),
                                         std::make_tuple(false, "", 2), std::make_tuple(true, "pw", 2)));

// A change that frees the last pages of the file, which the commit cuts
// off: a kill at any step gives the old pages back whole.
TEST(VfsDiskPages, KilledShrinkGivesTheCutPagesBack) {
  TempDir dir;
  core::ScopedManualClock clock;
  const KillRun run = reference_run(dir, "", false, 0, 0);
  make_database(dir / "size.uid", "");
  const auto size = fs::file_size(dir / "size.uid");
  change_database(dir / "size.uid", "", false, 1, 0, 0);
  ASSERT_LT(fs::file_size(dir / "size.uid"), size);  // the commit cut pages off
  for (std::size_t k = 1; k <= run.points.size(); ++k) kill_at(dir, run, "", false, k, "shrink", 0, 0);
}

TEST(VfsDiskPages, KillsAtRandomSteps) {
  TempDir dir;
  core::ScopedManualClock clock;
  const std::uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  const KillRun run = reference_run(dir, "", false);
  for (int i = 0; i < 6; ++i)
    kill_at(dir, run, "", false, 1 + rng() % run.points.size(), "random");
}

// Two handles on one file, as two processes would hold it. The first
// commits pages without flush (its journal stays, naming what its list
// held); the second frees them; the first takes them again while that
// journal is still beside the file, so its list and a journal name them for
// two transactions; then it rolls a transaction back and flushes one.
// Answers the pages the first took again.
std::vector<std::int32_t> pages_taken_twice(const std::string& name) {
  auto first = open_db(name, "", nullptr, false, true);
  auto second = open_db(name, "", nullptr, false, true);
  const auto change_root = [](TVFSDiskPageManager& m, const std::function<void(std::vector<std::int32_t>&)>& f) {
    TVFSPage* root = m.GetPage(1, kRoot, true, kData);
    std::vector<std::int32_t> pages = read_root(*root);
    f(pages);
    write_root(*root, pages);
    root->Dirty = true;
    m.ReleasePage(root);
  };
  const auto add = [&](TVFSDiskPageManager& m, int count, int version) {
    std::vector<std::int32_t> taken;
    change_root(m, [&](std::vector<std::int32_t>& pages) {
      for (int i = 0; i < count; ++i) {
        TVFSPage* p = m.AllocatePage(1, kData);
        fill(*p, version);
        taken.push_back(p->PageNo);
        pages.push_back(p->PageNo);
        m.ReleasePage(p);
      }
    });
    return taken;
  };
  const std::vector<std::int32_t> committed = add(*first, 4, 1);
  first->CommitSession(1, false);
  change_root(*second, [&](std::vector<std::int32_t>& pages) {
    for (const std::int32_t n : committed) {
      second->FreePage(1, n);
      pages.erase(std::find(pages.begin(), pages.end(), n));
    }
  });
  second->CommitSession(1, true);
  const std::vector<std::int32_t> again = add(*first, 4, 2);
  first->CommitSession(1, false);
  add(*first, 2, 3);
  first->RollbackSession(1);
  add(*first, 2, 4);
  first->CommitSession(1, true);
  std::vector<std::int32_t> twice;
  for (const std::int32_t n : again)
    if (std::find(committed.begin(), committed.end(), n) != committed.end()) twice.push_back(n);
  return twice;
}

// The writers above killed before each of their writes, truncations,
// removals, creations and syncs: inside each allocation (after the maps
// took the page, after its dead mark, after the list named it), in each
// commit and around each settling of a list. One open then gives back
// every page a dead transaction held: none is left used with the dead mark,
// and none leaks.
TEST(VfsDiskPages, AWriterKilledAtAnyStepOfAnAllocationLeavesNoPageBehind) {
  TempDir dir;
  core::ScopedManualClock clock;
  const std::string name = dir / "steps.uid";
  using platform::FileCall;
  constexpr FileCall kKinds[] = {FileCall::Write, FileCall::Truncate, FileCall::Remove, FileCall::Create,
                                 FileCall::Sync};
  constexpr const char* kKindNames[] = {"write", "truncation", "removal", "creation", "sync"};
  int calls[std::size(kKinds)] = {};
  make_database(name, "");
  const std::string original = slurp(name);
  {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const int status = in_child([&] {
      // A kill keeps what the page cache holds: the writers' syncs need
      // no disk (the crash mode, never cut, skips them).
      platform::CrashScope no_cut;
      if (pages_taken_twice(name).empty()) throw std::runtime_error("no page was taken twice");
      int counted[std::size(kKinds)];
      for (std::size_t k = 0; k < std::size(kKinds); ++k) counted[k] = platform::file_calls(kKinds[k]);
      (void)!::write(fds[1], counted, sizeof counted);
    });
    ::close(fds[1]);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(::read(fds[0], calls, sizeof calls), static_cast<ssize_t>(sizeof calls));
    ::close(fds[0]);
  }
  int kills = 0;
  for (std::size_t k = 0; k < std::size(kKinds); ++k)
    for (int n = 1; n <= calls[k]; ++n) {
      SCOPED_TRACE(std::string("killed before ") + kKindNames[k] + " " + std::to_string(n));
      for (const auto& entry : fs::directory_iterator(dir.path)) fs::remove(entry.path());
      spit(name, original);
      const int status = in_child([&] {
        platform::CrashScope no_cut;
        platform::kill_at_call(kKinds[k], n);
        pages_taken_twice(name);
      });
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
      ++kills;
      platform::CrashScope no_cut;
      Opened s;
      auto m = open_db(name, "", &s);
      EXPECT_FALSE(s.needs_repair);
      std::vector<std::int32_t> reachable;
      content_of(*m, &reachable);
      m.reset();
      const auto check = test::check_disk_file(name, reachable);
      EXPECT_TRUE(check.errors.empty()) << check.text();
      EXPECT_TRUE(check.dead.empty()) << check.text();
      EXPECT_TRUE(check.leaks.empty()) << check.text();
    }
  std::printf("writers killed: %d\n", kills);
}

// A commit whose frees let the file end before a PFS page none of its
// frees touched, rolled back after the cut: the rollback gives the old size
// back, and the map page cut off comes back whole from the journal (not as
// zeros, which would leave the maps unreadable).
TEST(VfsDiskPages, ARolledBackShrinkGivesBackTheMapPageItCut) {
  TempDir dir;
  core::ScopedManualClock clock;
  const std::string name = dir / "maps.uid";
  constexpr std::int32_t kSecondPfs = (512 - kPageHeaderSize) * 8;  // 3776 with 512-byte pages
  std::vector<std::int32_t> pages;
  const auto free_pages = [&](TVFSDiskPageManager& m, auto&& which) {
    std::vector<std::int32_t> kept;
    for (const std::int32_t n : pages) (which(n) ? m.FreePage(1, n) : kept.push_back(n));
    pages = kept;
  };
  {
    TVFSDiskPageManager m;
    m.CreateDatabase(name, {}, 4, 512);
    while (pages.empty() || pages.back() < kSecondPfs + 120) {
      TVFSPage* p = m.AllocatePage(1, kData);
      fill(*p, 1);
      pages.push_back(p->PageNo);
      m.ReleasePage(p);
    }
    m.CommitSession(1, true);
    // The pages the second PFS page maps go: too few for the file to end
    // before it.
    free_pages(m, [&](std::int32_t n) { return n > kSecondPfs; });
    m.CommitSession(1, true);
    ASSERT_GT(m.GetPageCount(), kSecondPfs);
  }
  const std::string before = slurp(name);
  const std::vector<std::int32_t> all = pages;
  const auto last_ones = [&](std::int32_t n) { return n >= kSecondPfs - 300; };
  {
    // For real: the file ends before the PFS page.
    auto m = open_db(name);
    free_pages(*m, last_ones);
    m->CommitSession(1, true);
    ASSERT_LT(m->GetPageCount(), kSecondPfs);
  }
  spit(name, before);
  pages = all;
  {
    auto m = open_db(name);
    free_pages(*m, last_ones);
    g_commit_probe = [](TVFSCommitPoint p) {
      if (p == TVFSCommitPoint::PagesSynced) throw std::runtime_error("cut");
    };
    EXPECT_THROW(m->CommitSession(1, true), std::runtime_error);
    g_commit_probe = nullptr;
  }
  Opened s;
  open_db(name, "", &s).reset();
  EXPECT_FALSE(s.needs_repair);
  const auto check = test::check_disk_file(name, all);
  EXPECT_TRUE(check.errors.empty()) << check.text();
}

// A writer killed in a transaction with pages it took, while another
// process holds pages of its own open transaction: an open gives back the
// dead writer's pages and none of the living one's, which then commits
// them whole.
TEST(VfsDiskPages, AnOpenGivesBackADeadTransactionsPagesAndNoLivingOnes) {
  TempDir dir;
  core::ScopedManualClock clock;
  const std::string name = dir / "shared.uid";
  make_database(name, "");
  int to_parent[2], to_child[2];
  ASSERT_EQ(pipe(to_parent), 0);
  ASSERT_EQ(pipe(to_child), 0);
  constexpr int kLiving = 12, kDead = 30;
  const pid_t living = fork();
  if (living == 0) {
    int rc = 0;
    try {
      auto m = open_db(name, "", nullptr, false, true);
      std::int32_t taken[kLiving];
      for (auto& n : taken) {
        TVFSPage* p = m->AllocatePage(1, kData);
        n = p->PageNo;
        fill(*p, 9);
        m->ReleasePage(p);
      }
      (void)!::write(to_parent[1], taken, sizeof taken);
      char go = 0;
      if (::read(to_child[0], &go, 1) != 1) throw std::runtime_error("no go");
      TVFSPage* root = m->GetPage(1, kRoot, true, kData);
      std::vector<std::int32_t> pages = read_root(*root);
      pages.insert(pages.end(), std::begin(taken), std::end(taken));
      write_root(*root, pages);
      root->Dirty = true;
      m->ReleasePage(root);
      m->CommitSession(1, true);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "living writer: %s\n", e.what());
      rc = 2;
    }
    _exit(rc);
  }
  std::int32_t held[kLiving];
  ASSERT_EQ(::read(to_parent[0], held, sizeof held), static_cast<ssize_t>(sizeof held));
  const int status = in_child([&] {
    auto m = open_db(name, "", nullptr, false, true);
    for (int i = 0; i < kDead; ++i) {
      TVFSPage* p = m->AllocatePage(1, kData);
      fill(*p, 8);
      m->ReleasePage(p);
    }
    ::raise(SIGKILL);
  });
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  {
    Opened s;
    auto m = open_db(name, "", &s, false, true);
    EXPECT_FALSE(s.needs_repair);
    std::vector<std::int32_t> reachable;
    content_of(*m, &reachable);
    // The living transaction's pages count as reached: still taken.
    reachable.insert(reachable.end(), std::begin(held), std::end(held));
    m.reset();
    expect_sound(name, reachable);
  }
  ASSERT_EQ(::write(to_child[1], "g", 1), 1);
  int living_status = 0;
  waitpid(living, &living_status, 0);
  EXPECT_TRUE(WIFEXITED(living_status) && WEXITSTATUS(living_status) == 0);
  for (const int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]}) ::close(fd);
  auto m = open_db(name);
  std::vector<std::int32_t> reachable;
  content_of(*m, &reachable);
  for (const std::int32_t n : held)
    EXPECT_NE(std::find(reachable.begin(), reachable.end(), n), reachable.end()) << n;
  expect_filled(*m, held, 9);
  m.reset();
  expect_sound(name, reachable);
  const auto lists = [&] {
    int found = 0;
    for (const auto& entry : fs::directory_iterator(dir.path))
      found += entry.path().filename().string().starts_with("shared.uid-pages-");
    return found;
  };
  EXPECT_EQ(lists(), 0);
  // A file made anew under the name takes none of the old file's lists.
  ASSERT_TRUE(WIFSIGNALED(in_child([&] {
    auto dying = open_db(name);
    dying->ReleasePage(dying->AllocatePage(1, kData));
    ::raise(SIGKILL);
  })));
  EXPECT_EQ(lists(), 1);
  fs::remove(name);
  make_database(name, "");
  EXPECT_EQ(lists(), 0);
}

// One run of the maps (a bulk load's, a table copy's) in which a rollback
// gives a handle's pages back and another transaction of the handle takes
// one of them again before the run wrote its maps. Killed then, the list
// still names the page for the second transaction and the open gives it
// back; living on, the first one's pages leave the list once the maps are
// written, and the second one's once it commits: nothing is left listed.
TEST(VfsDiskPages, APageTwoTransactionsTookInOneRunStaysListedUntilBothEnd) {
  TempDir dir;
  core::ScopedManualClock clock;
  const std::string name = dir / "twice.uid";
  make_database(name, "");
  const std::string original = slurp(name);
  // Answers the second transaction's page, one the first took.
  const auto take_twice = [](TVFSDiskPageManager& m) {
    std::vector<std::int32_t> first;
    m.FreeSpace()->BeginRun();
    for (int i = 0; i < 3; ++i) {
      TVFSPage* p = m.AllocatePage(1, kData);
      first.push_back(p->PageNo);
      fill(*p, 1);
      m.ReleasePage(p);
    }
    m.RollbackSession(1);
    TVFSPage* p = m.AllocatePage(3, kData);
    const std::int32_t again = p->PageNo;
    fill(*p, 2);
    m.ReleasePage(p);
    m.FreeSpace()->EndRun();
    if (std::find(first.begin(), first.end(), again) == first.end())
      throw std::runtime_error("no page was taken twice");
    return again;
  };
  const auto lists = [&] {
    int found = 0;
    for (const auto& entry : fs::directory_iterator(dir.path))
      found += entry.path().filename().string().starts_with("twice.uid-pages-");
    return found;
  };
  const int status = in_child([&] {
    auto m = open_db(name);
    take_twice(*m);
    ::raise(SIGKILL);
  });
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  {
    Opened s;
    auto m = open_db(name, "", &s);
    EXPECT_FALSE(s.needs_repair);
    std::vector<std::int32_t> reachable;
    content_of(*m, &reachable);
    m.reset();
    const auto check = test::check_disk_file(name, reachable);
    EXPECT_TRUE(check.errors.empty()) << check.text();
    EXPECT_TRUE(check.dead.empty()) << check.text();
    EXPECT_TRUE(check.leaks.empty()) << check.text();
  }
  EXPECT_EQ(lists(), 0);
  spit(name, original);
  std::int32_t again = -1;
  {
    auto m = open_db(name);
    again = take_twice(*m);
    TVFSPage* root = m->GetPage(3, kRoot, true, kData);
    std::vector<std::int32_t> pages = read_root(*root);
    pages.push_back(again);
    write_root(*root, pages);
    root->Dirty = true;
    m->ReleasePage(root);
    m->CommitSession(3, true);
  }
  EXPECT_EQ(lists(), 0);
  auto m = open_db(name);
  std::vector<std::int32_t> reachable;
  content_of(*m, &reachable);
  EXPECT_NE(std::find(reachable.begin(), reachable.end(), again), reachable.end());
  expect_filled(*m, std::vector<std::int32_t>{again}, 2);
  m.reset();
  expect_sound(name, reachable);
}

// The file an older give-back left when a power cut kept the file cut
// short but not the smaller page count it wrote next: the header counts
// pages past the end that the maps still mark used, all of them pages a
// dead writer took and its list names. The open takes the file as it is,
// with its count brought down, and nothing of it is lost.
TEST(VfsDiskPages, AHeaderCountingADeadWritersPagesPastTheEndOpens) {
  TempDir dir;
  core::ScopedManualClock clock;
  const std::string name = dir / "cut.uid";
  make_database(name, "");
  const std::string before = content_of(name, "");
  std::int32_t first = -1;
  {
    auto m = open_db(name);
    first = m->GetPageCount();
  }
  ASSERT_TRUE(WIFSIGNALED(in_child([&] {
    auto m = open_db(name);
    for (int i = 0; i < 40; ++i) m->ReleasePage(m->AllocatePage(1, kData));
    ::raise(SIGKILL);
  })));
  std::string bytes = slurp(name);
  std::int32_t count = 0;
  std::memcpy(&count, bytes.data() + 30, 4);
  ASSERT_GT(count, first + 6);
  bytes.resize(static_cast<std::size_t>(kFirstPageOffset + static_cast<std::int64_t>(first) * 512));
  spit(name, bytes);
  Opened s;
  std::unique_ptr<TVFSDiskPageManager> m;
  ASSERT_EQ(code_of([&] { m = open_db(name, "", &s); }), 0);
  EXPECT_FALSE(s.needs_repair);
  std::vector<std::int32_t> reachable;
  EXPECT_EQ(content_of(*m, &reachable), before);
  m.reset();
  const auto check = test::check_disk_file(name, reachable);
  EXPECT_TRUE(check.errors.empty()) << check.text();
  EXPECT_TRUE(check.leaks.empty()) << check.text();
  EXPECT_EQ(code_of([&] { change_database(name, "", false, 1); }), 0);
}

// Whether the file at `path` holds exactly the first `length` bytes of the
// file at `whole`.
bool is_prefix_of(const std::string& path, const std::string& whole, std::int64_t length) {
  if (static_cast<std::int64_t>(fs::file_size(path)) != length) return false;
  std::ifstream a(path, std::ios::binary), b(whole, std::ios::binary);
  std::vector<char> x(1 << 20), y(1 << 20);
  for (std::int64_t at = 0; at < length;) {
    const auto n = static_cast<std::streamsize>(std::min<std::int64_t>(length - at, 1 << 20));
    a.read(x.data(), n);
    b.read(y.data(), n);
    if (a.gcount() != n || b.gcount() != n || std::memcmp(x.data(), y.data(), static_cast<std::size_t>(n)) != 0)
      return false;
    at += n;
  }
  return true;
}

// Copies of a committed file cut at every space map's boundary and one page
// either side: the header counts pages past the end that maps mark used,
// or that maps lying past the end themselves mark. Each copy is refused
// (20237) and left byte for byte as it was, and the engine check finds it
// short; or it opens with every page the root lists.
TEST(VfsDiskPages, ACopyCutAtAMapBoundaryIsRefusedAndLeftAsItWas) {
  for (const std::int32_t page_size : {512, 4096}) {
    SCOPED_TRACE("page size " + std::to_string(page_size));
    TempDir dir;
    core::ScopedManualClock clock;
    const std::string name = dir / "whole.uid";
    const std::int32_t bits = (page_size - kPageHeaderSize) * 8;
    const int maps = page_size == 512 ? 3 : 1;
    {
      TVFSDiskPageManager m;
      m.CreateDatabase(name, {"", 1}, 4, page_size);
      TVFSPage* root = m.AllocatePage(1, kData);
      ASSERT_EQ(root->PageNo, kRoot);
      std::vector<std::int32_t> taken;
      // In one run of the maps, as a bulk load takes its pages.
      m.FreeSpace()->BeginRun();
      while (taken.empty() || taken.back() < maps * bits + 16) {
        TVFSPage* p = m.AllocatePage(1, kData);
        taken.push_back(p->PageNo);
        m.ReleasePage(p);
      }
      m.FreeSpace()->EndRun();
      // The root lists pages spread over the whole file, the last one too.
      std::vector<std::int32_t> listed;
      const std::size_t every = taken.size() / 100 + 1;
      for (std::size_t i = 0; i < taken.size(); i += every) listed.push_back(taken[i]);
      listed.push_back(taken.back());
      for (const std::int32_t n : listed) {
        TVFSPage* p = m.GetPage(1, n, false, kData);
        fill(*p, 0);
        p->Dirty = true;
        m.ReleasePage(p);
      }
      write_root(*root, listed);
      root->Dirty = true;
      m.ReleasePage(root);
      m.CommitSession(1, true);
    }
    const std::string before = content_of(name, "");
    std::int32_t count = 0;
    {
      std::ifstream f(name, std::ios::binary);
      f.seekg(30);
      f.read(reinterpret_cast<char*>(&count), 4);
    }
    ASSERT_GT(count, maps * bits + 1);
    const std::int64_t page0 = static_cast<std::int64_t>(fs::file_size(name)) - std::int64_t{count} * page_size;
    const std::string cut = dir / "cut.uid";
    int refused = 0;
    for (int k = 1; k <= maps; ++k)
      for (const std::int32_t pages : {k * bits - 1, k * bits, k * bits + 1}) {
        SCOPED_TRACE("cut to " + std::to_string(pages) + " of " + std::to_string(count) + " pages");
        const std::int64_t length = page0 + std::int64_t{pages} * page_size;
        fs::copy_file(name, cut, fs::copy_options::overwrite_existing);
        fs::resize_file(cut, static_cast<std::uintmax_t>(length));
        std::unique_ptr<TVFSDiskPageManager> m;
        const std::int32_t code = code_of([&] { m = open_db(cut); });
        if (code == 0) {
          std::string now;
          EXPECT_EQ(code_of([&] { now = content_of(*m); }), 0);
          EXPECT_EQ(now, before);
          continue;
        }
        ++refused;
        EXPECT_EQ(code, 20237);
        m.reset();
        EXPECT_TRUE(is_prefix_of(cut, name, length));
        EXPECT_FALSE(test::check_disk_file(cut, {}).errors.empty());
      }
    EXPECT_EQ(refused, 3 * maps);  // every one of these cuts loses listed pages
  }
}

// A file whose page count stops just before a space map's boundary, so
// that the next growth makes the map page past it: the pages of the
// `listed` committed filler are reachable besides the root's.
std::vector<std::int32_t> make_database_before_a_map_boundary(const std::string& name) {
  const std::int32_t bits = (512 - kPageHeaderSize) * 8;
  // How many pages one transaction takes before its growth crosses the
  // boundary, learned on a scratch copy.
  const std::string scratch = name + ".scratch";
  make_database(scratch, "");
  std::size_t fits = 0;
  {
    auto m = open_db(scratch);
    for (;; ++fits) {
      TVFSPage* p = m->AllocatePage(1, kData);
      m->ReleasePage(p);
      if (m->GetPageCount() >= bits) break;
    }
    m->RollbackSession(1);
  }
  fs::remove(scratch);
  make_database(name, "");
  std::vector<std::int32_t> filler;
  auto m = open_db(name);
  for (std::size_t i = 0; i < fits; ++i) {
    TVFSPage* p = m->AllocatePage(1, kData);
    filler.push_back(p->PageNo);
    m->ReleasePage(p);
  }
  m->CommitSession(1, true);
  EXPECT_LT(m->GetPageCount(), bits);
  return filler;
}

// An allocation whose growth crossed a map's boundary, cut before its
// commit: killed, and the file then cut back to the count before it (the
// header kept the larger count, the disk not the growth, nor the new map
// page), and power cuts at every sync of such a commit in both orders a
// disk may keep. Every one opens without repair, with the old or the new
// content, and passes the check.
TEST(VfsDiskPages, AnAllocationAcrossAMapBoundaryCutBeforeItsCommitOpens) {
  TempDir dir;
  core::ScopedManualClock clock;
  const std::string name = dir / "edge.uid";
  const std::int32_t bits = (512 - kPageHeaderSize) * 8;
  const std::vector<std::int32_t> filler = make_database_before_a_map_boundary(name);
  const std::string before = content_of(name, "");
  const std::string original = slurp(name);
  std::int32_t first = -1;
  {
    auto m = open_db(name);
    first = m->GetPageCount();
  }
  const auto sound = [&](TVFSDiskPageManager& m, bool leaks) {
    std::vector<std::int32_t> reachable;
    content_of(m, &reachable);
    reachable.insert(reachable.end(), filler.begin(), filler.end());
    return [reachable, leaks, &name] {
      const auto check = test::check_disk_file(name, reachable);
      EXPECT_TRUE(check.errors.empty()) << check.text();
      if (leaks) {
        EXPECT_TRUE(check.leaks.empty()) << check.text();
      }
    };
  };
  ASSERT_TRUE(WIFSIGNALED(in_child([&] {
    auto m = open_db(name);
    for (int i = 0; i < 40; ++i) m->ReleasePage(m->AllocatePage(1, kData));
    ::raise(SIGKILL);
  })));
  std::string bytes = slurp(name);
  std::int32_t count = 0;
  std::memcpy(&count, bytes.data() + 30, 4);
  ASSERT_GT(count, bits);
  bytes.resize(original.size());
  spit(name, bytes);
  {
    Opened s;
    std::unique_ptr<TVFSDiskPageManager> m;
    ASSERT_EQ(code_of([&] { m = open_db(name, "", &s); }), 0);
    EXPECT_FALSE(s.needs_repair);
    EXPECT_EQ(m->GetPageCount(), first);
    EXPECT_EQ(content_of(*m), before);
    auto check = sound(*m, true);
    m.reset();
    check();
    EXPECT_EQ(code_of([&] { change_database(name, "", false, 1); }), 0);
  }

  spit(name, original);
  change_database(name, "", false, 1);
  const std::string after = content_of(name, "");
  {
    auto m = open_db(name);
    ASSERT_GT(m->GetPageCount(), bits);  // this commit's growth crosses the boundary
  }
  const std::string journal = JournalName(name);
  const std::function<bool(const fs::path&)> keeps[] = {{}, [&](const fs::path& p) { return p == name; }};
  int points = 0;
  for (const auto order : platform::kCrashOrders)
    for (const bool flush : {false, true})
      for (int n = 1;; ++n) {
        bool reached = false;
        for (std::size_t k = 0; k < std::size(keeps); ++k) {
          SCOPED_TRACE((flush ? "flush, sync " : "sync ") + std::to_string(n) + ", kept " + std::to_string(k) +
                       ", " + platform::crash_order_name(order));
          for (const auto& entry : fs::directory_iterator(dir.path)) fs::remove(entry.path());
          spit(name, original);
          platform::CrashScope crash(order);
          platform::crash_at_sync(n);
          (void)code_of([&] { change_database(name, "", flush, 1); });
          reached = platform::power_is_cut();
          platform::power_cut(keeps[k]);
          ++points;
          Opened s;
          std::unique_ptr<TVFSDiskPageManager> m;
          ASSERT_EQ(code_of([&] { m = open_db(name, "", &s); }), 0);
          EXPECT_FALSE(s.needs_repair);
          const std::string now = content_of(*m);
          EXPECT_TRUE(now == before || now == after);
          auto check = sound(*m, false);
          m.reset();
          check();
          EXPECT_EQ(code_of([&] { change_database(name, "", false, 2); }), 0);
        }
        if (!reached) break;
      }
  std::printf("power cuts tried: %d\n", points);
}

// A writer killed just after its commit, before it struck the committed
// pages off its list: another handle, open all along, frees those pages in
// a commit and takes them again for a transaction it keeps open. An open
// then finds the dead list naming pages that carry the dead mark and are
// taken: the living handle's, which stay.
TEST(VfsDiskPages, AStaleListNeverGivesBackALivingTransactionsPages) {
  TempDir dir;
  core::ScopedManualClock clock;
  const std::string name = dir / "stale.uid";
  make_database(name, "");
  auto living = open_db(name, "", nullptr, false, true);
  constexpr int kPages = 6;
  const int status = in_child([&] {
    auto m = open_db(name, "", nullptr, false, true);
    g_commit_probe = [](TVFSCommitPoint p) {
      if (p == TVFSCommitPoint::JournalRemoved) ::raise(SIGKILL);
    };
    TVFSPage* root = m->GetPage(1, kRoot, false, kData);
    std::vector<std::int32_t> pages = read_root(*root);
    for (int i = 0; i < kPages; ++i) {
      TVFSPage* p = m->AllocatePage(1, kData);
      fill(*p, 3);
      pages.push_back(p->PageNo);
      m->ReleasePage(p);
    }
    write_root(*root, pages);
    root->Dirty = true;
    m->ReleasePage(root);
    m->CommitSession(1, true);
  });
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // The living handle frees the dead writer's committed pages...
  TVFSPage* root = living->GetPage(1, kRoot, true, kData);
  std::vector<std::int32_t> pages = read_root(*root);
  ASSERT_GE(pages.size(), static_cast<std::size_t>(kPages));
  const std::vector<std::int32_t> theirs(pages.end() - kPages, pages.end());
  pages.resize(pages.size() - kPages);
  for (const std::int32_t n : theirs) living->FreePage(1, n);
  write_root(*root, pages);
  root->Dirty = true;
  living->ReleasePage(root);
  living->CommitSession(1, true);
  // ...and takes them again in a transaction it keeps open.
  std::vector<std::int32_t> mine;
  for (int i = 0; i < kPages; ++i) {
    TVFSPage* p = living->AllocatePage(1, kData);
    fill(*p, 4);
    mine.push_back(p->PageNo);
    living->ReleasePage(p);
  }
  std::vector<std::int32_t> again;
  for (const std::int32_t n : mine)
    if (std::find(theirs.begin(), theirs.end(), n) != theirs.end()) again.push_back(n);
  ASSERT_FALSE(again.empty()) << "the living handle took none of the dead writer's pages";
  {
    Opened s;
    auto other = open_db(name, "", &s, false, true);
    EXPECT_FALSE(s.needs_repair);
  }
  root = living->GetPage(1, kRoot, true, kData);
  pages = read_root(*root);
  pages.insert(pages.end(), mine.begin(), mine.end());
  write_root(*root, pages);
  root->Dirty = true;
  living->ReleasePage(root);
  living->CommitSession(1, true);
  living.reset();
  auto m = open_db(name);
  std::vector<std::int32_t> reachable;
  content_of(*m, &reachable);
  expect_filled(*m, mine, 4);
  m.reset();
  expect_sound(name, reachable);
}

TEST(VfsDiskPages, ForeignOrDamagedJournalMeansRepair) {
  TempDir dir;
  core::ScopedManualClock clock;
  const KillRun run = reference_run(dir, "", false);
  std::size_t k = 0;
  while (run.points[k] != TVFSCommitPoint::StateOneWritten) ++k;
  const std::string name = dir / "work.uid";
  make_database(name, "");
  in_child([&] {
    std::size_t hits = 0;
    g_commit_probe = [&](TVFSCommitPoint) {
      if (++hits == k + 2) ::raise(SIGKILL);  // after the first page write
    };
    change_database(name, "", false, 1);
  });
  const std::string journal = slurp(JournalName(name));
  ASSERT_GT(journal.size(), 132u);
  const std::string database = slurp(name);
  {  // a read-only opener may not roll it back
    Opened s;
    open_db(name, "", &s, true);
    EXPECT_TRUE(s.needs_repair);
    EXPECT_EQ(slurp(name), database);
  }
  std::string bad = journal;
  bad[20] ^= 1;  // the database signature inside
  spit(JournalName(name), bad);
  {
    Opened s;
    open_db(name, "", &s);
    EXPECT_TRUE(s.needs_repair);
  }
  spit(JournalName(name), journal);
  {
    Opened s;
    auto m = open_db(name, "", &s);
    EXPECT_FALSE(s.needs_repair);
    EXPECT_EQ(content_of(*m), run.before);
  }
  EXPECT_FALSE(fs::exists(JournalName(name)));
}

// A database and the journal a dead commit left, copied or restored
// together: the copy is a new file (another inode, maybe another device),
// and its journal is still its own by what both hold. Its commit is rolled
// back, never repaired. A journal of another database, or of an earlier
// commit of this one, is refused.
TEST(VfsDiskPages, AJournalCopiedWithItsFileIsRolledBack) {
  TempDir dir;
  core::ScopedManualClock clock;
  const std::string name = dir / "work.uid", copy = dir / "copy.uid", other = dir / "other.uid";
  const auto kill_mid_commit = [&](const std::string& file, int version) {
    in_child([&] {
      bool state_one = false;
      g_commit_probe = [&](TVFSCommitPoint p) {
        if (state_one) ::raise(SIGKILL);  // the first change after state 1
        state_one = p == TVFSCommitPoint::StateOneWritten;
      };
      change_database(file, "", false, version);
    });
  };
  make_database(name, "");
  change_database(name, "", true, 5);
  std::string stale_journal;
  {
    // A commit without flush leaves its journal until the close.
    auto m = open_db(name);
    change_pages(*m, false, 6);
    stale_journal = slurp(JournalName(name));
  }
  const std::string committed = content_of(name, "");
  kill_mid_commit(name, 7);
  ASSERT_TRUE(fs::exists(JournalName(name)));
  const std::string cut_file = slurp(name), cut_journal = slurp(JournalName(name));
  make_database(other, "");
  kill_mid_commit(other, 7);
  const std::string other_journal = slurp(JournalName(other));
  ASSERT_FALSE(other_journal.empty());
  ASSERT_FALSE(stale_journal.empty());
  const struct {
    const char* label;
    std::string journal;
    bool rolled_back;
  } cases[] = {
      {"its own journal", cut_journal, true},
      {"another database's journal", other_journal, false},
      {"a journal of an earlier commit of the file", stale_journal, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(copy);
    for (int slot = 0; slot < 2; ++slot) fs::remove(JournalName(copy, slot));
    spit(copy, cut_file);  // a new inode
    spit(JournalName(copy), c.journal);
    Opened s;
    auto m = open_db(copy, "", &s);
    EXPECT_EQ(s.needs_repair, !c.rolled_back);
    if (c.rolled_back) {
      EXPECT_EQ(content_of(*m), committed);
      m.reset();
      EXPECT_FALSE(JournalLeft(copy));
    } else {
      m.reset();
      EXPECT_EQ(slurp(copy), cut_file) << "a refused journal changed the file";
    }
  }
}

// A power cut before each sync of a commit (and after the last one), with
// the disk keeping none, all, or only the database's or the journal's
// unsynced writes: the reopened file holds the old or the new state, passes
// the check, and with flush a commit that returned is there.
TEST(VfsDiskPages, PowerCutAtEverySyncLeavesTheOldOrTheNewState) {
  TempDir dir;
  core::ScopedManualClock clock;
  const std::string name = dir / "cut.uid";
  make_database(name, "");
  const std::string before = content_of(name, "");
  const std::string original = slurp(name);
  change_database(name, "", false, 1);
  const std::string after = content_of(name, "");
  const std::string journal = JournalName(name);
  const std::function<bool(const fs::path&)> keeps[] = {
      {}, [](const fs::path&) { return true; }, [&](const fs::path& p) { return p == name; },
      [&](const fs::path& p) { return p == journal; }};
  int points = 0;
  for (const auto order : platform::kCrashOrders)
  for (const bool flush : {false, true}) {
    for (int n = 1;; ++n) {
      bool reached = false;
      for (std::size_t k = 0; k < std::size(keeps); ++k) {
        SCOPED_TRACE((flush ? "flush, sync " : "sync ") + std::to_string(n) + ", kept " + std::to_string(k) + ", " +
                     platform::crash_order_name(order));
        spit(name, original);
        fs::remove(journal);
        fs::remove(JournalName(name, 1));
        platform::CrashScope crash(order);
        platform::crash_at_sync(n);
        bool journal_synced = false;
        g_commit_probe = [&](TVFSCommitPoint p) { journal_synced = journal_synced || p == TVFSCommitPoint::JournalSynced; };
        std::int32_t code = code_of([&] { change_database(name, "", flush, 1); });
        g_commit_probe = nullptr;
        reached = platform::power_is_cut();
        // A cut at the close's sync (a commit without flush left its
        // journal) is no error of the commit.
        if (code != 0 || flush) {
          EXPECT_EQ(code != 0, reached);
        }
        platform::power_cut(keeps[k]);
        ++points;
        Opened s;
        auto m = open_db(name, "", &s);
        EXPECT_FALSE(s.needs_repair);
        std::vector<std::int32_t> reachable;
        const std::string now = content_of(*m, &reachable);
        if (flush && !reached) EXPECT_EQ(now, after);
        else EXPECT_TRUE(now == before || now == after);
        m.reset();
        const auto check = test::check_disk_file(name, reachable);
        EXPECT_TRUE(check.errors.empty()) << check.text();
        // The pages of a commit that the cut took back are free again once
        // the commit synced the list of them with its journal. Before that,
        // only a disk that kept the maps that took them but lost the list
        // (or its name) leaves them taken.
        if (journal_synced || k == 0 || k == 3) {
          EXPECT_TRUE(check.leaks.empty()) << check.text();
        }
        // And the file takes the next commit.
        EXPECT_EQ(code_of([&] { change_database(name, "", false, 2); }), 0);
      }
      if (!reached) break;
    }
  }
  std::printf("power cuts tried: %d\n", points);
}

// A series of commits on one handle, the power cut before each of their
// syncs (and after the last) in both orders a disk may keep, with and
// without flush: the reopened file never needs repair, passes the check and
// holds the state after some prefix of the commits; with flush, every
// commit that returned is there. A commit without flush leaves its state 2
// to the write-back: its journal must outlive it on the disk, whatever
// order the names and pages reach it in.
TEST(VfsDiskPages, PowerCutInASeriesOfCommitsNeverNeedsRepair) {
  TempDir dir;
  core::ScopedManualClock clock;
  const std::string name = dir / "series.uid";
  constexpr int kCommits = 3;
  make_database(name, "");
  const std::string original = slurp(name);
  std::vector<std::string> states{content_of(name, "")};
  {
    auto m = open_db(name);
    for (int v = 1; v <= kCommits; ++v) {
      change_pages(*m, false, v);
      states.push_back(content_of(*m));
    }
  }
  int points = 0;
  for (const auto order : platform::kCrashOrders) {
    for (const bool flush : {false, true}) {
      for (int n = 1;; ++n) {
        SCOPED_TRACE(std::string(flush ? "flush, " : "") + "sync " + std::to_string(n) + ", " +
                     platform::crash_order_name(order));
        spit(name, original);
        for (int slot = 0; slot < 2; ++slot) fs::remove(JournalName(name, slot));
        int returned = 0;
        bool reached = false;
        {
          platform::CrashScope crash(order);
          platform::crash_at_sync(n);
          (void)code_of([&] {
            auto m = open_db(name);
            for (int v = 1; v <= kCommits; ++v) {
              change_pages(*m, flush, v);
              ++returned;
            }
          });
          reached = platform::power_is_cut();
          platform::power_cut();
        }
        ++points;
        Opened s;
        auto m = open_db(name, "", &s);
        EXPECT_FALSE(s.needs_repair);
        std::vector<std::int32_t> reachable;
        const auto found = std::find(states.begin(), states.end(), content_of(*m, &reachable));
        ASSERT_NE(found, states.end()) << "a state no prefix of the commits left";
        const auto prefix = static_cast<int>(found - states.begin());
        if (flush) {
          EXPECT_GE(prefix, returned);
        }
        if (!reached) {
          EXPECT_EQ(prefix, kCommits);  // closed in time: the close made it durable
        }
        m.reset();
        const auto check = test::check_disk_file(name, reachable);
        EXPECT_TRUE(check.errors.empty()) << check.text();
        // The pages of the commits the cut took back are free again.
        EXPECT_TRUE(check.leaks.empty()) << check.text();
        if (!reached) break;
      }
    }
  }
  std::printf("power cuts tried: %d\n", points);
}

// The files of a folder, by name: what a power cut left, put back for each
// cut of the open that recovers from it.
using Folder = std::map<std::string, std::string>;
Folder folder_of(const TempDir& dir) {
  Folder out;
  for (const auto& entry : fs::directory_iterator(dir.path)) out[entry.path().filename().string()] = slurp(entry.path());
  return out;
}
void put_folder(const TempDir& dir, const Folder& files) {
  for (const auto& entry : fs::directory_iterator(dir.path)) fs::remove(entry.path());
  for (const auto& [name, bytes] : files) spit(dir / name, bytes);
}

// Where the power goes at a sync: just before it, or while it runs with
// part of what it was making durable on the disk (the sectors of the file
// it syncs: every other one, the header's alone, all but the header's).
struct SyncCut {
  const char* name;
  std::function<bool(std::int64_t)> reached;  // empty: before the sync
};
const SyncCut kSyncCuts[] = {
    {"before the sync", {}},
    {"inside the sync, even sectors and the size", [](std::int64_t at) { return at < 0 || at / 512 % 2 == 0; }},
    {"inside the sync, odd sectors", [](std::int64_t at) { return at >= 0 && at / 512 % 2 == 1; }},
    {"inside the sync, the header's sector alone", [](std::int64_t at) { return at == 0; }},
    {"inside the sync, all but the header's sector", [](std::int64_t at) { return at != 0; }},
};
void arm(const SyncCut& cut, int n) {
  if (cut.reached) platform::crash_inside_sync(n, cut.reached);
  else platform::crash_at_sync(n);
}

// A series of commits cut at each of its syncs (before it, or inside it),
// then the open that settles the cut (a rollback of the cut commit, the
// give-back of its pages, the header and maps put right) cut again at each
// of its own syncs, before and inside, in both orders a disk may keep: the
// open after that needs no repair, and the file passes the check, leaks no
// page and holds the state after a prefix of the commits, every flushed
// one there.
TEST(VfsDiskPages, ARecoveryCutAtEachOfItsOwnSyncsStillRecovers) {
  TempDir dir;
  core::ScopedManualClock clock;
  const std::string name = dir / "twice.uid";
  constexpr int kCommits = 3;
  make_database(name, "");
  const Folder original = folder_of(dir);
  std::vector<std::string> states{content_of(name, "")};
  {
    auto m = open_db(name);
    for (int v = 1; v <= kCommits; ++v) {
      change_pages(*m, false, v);
      states.push_back(content_of(*m));
    }
  }
  int points = 0, recoveries = 0;
  for (const auto order : platform::kCrashOrders)
    for (const bool flush : {false, true})
      for (int n = 1;; ++n) {
        bool reached = false;
        for (const SyncCut* first : {&kSyncCuts[0], &kSyncCuts[1], &kSyncCuts[4]}) {
          SCOPED_TRACE(std::string(flush ? "flush, " : "") + "series cut " + first->name + " " + std::to_string(n) +
                       ", " + platform::crash_order_name(order));
          put_folder(dir, original);
          int returned = 0;
          {
            platform::CrashScope crash(order);
            arm(*first, n);
            (void)code_of([&] {
              auto m = open_db(name);
              for (int v = 1; v <= kCommits; ++v) {
                change_pages(*m, flush, v);
                ++returned;
              }
            });
            reached = platform::power_is_cut();
            platform::power_cut();
          }
          const Folder cut = folder_of(dir);
          for (int k = 1;; ++k) {
            bool recovery_reached = false;
            for (const SyncCut& again : kSyncCuts) {
              SCOPED_TRACE(std::string("recovery cut ") + again.name + " " + std::to_string(k));
              put_folder(dir, cut);
              {
                platform::CrashScope crash(order);
                arm(again, k);
                (void)code_of([&] { open_db(name).reset(); });
                recovery_reached = platform::power_is_cut();
                platform::power_cut();
              }
              ++points;
              // The check's own syncs need no disk either.
              platform::CrashScope no_cut(order);
              Opened s;
              std::unique_ptr<TVFSDiskPageManager> m;
              const std::int32_t code = code_of([&] { m = open_db(name, "", &s); });
              ASSERT_EQ(code, 0) << "the file no longer opens";
              EXPECT_FALSE(s.needs_repair);
              std::vector<std::int32_t> reachable;
              const auto found = std::find(states.begin(), states.end(), content_of(*m, &reachable));
              ASSERT_NE(found, states.end()) << "a state no prefix of the commits left";
              if (flush) {
                EXPECT_GE(found - states.begin(), returned);
              }
              m.reset();
              const auto check = test::check_disk_file(name, reachable);
              EXPECT_TRUE(check.errors.empty()) << check.text();
              EXPECT_TRUE(check.leaks.empty()) << check.text();
              if (!recovery_reached) break;
            }
            ++recoveries;
            if (!recovery_reached) break;
          }
        }
        if (!reached) break;
      }
  std::printf("power cuts tried: %d (%d cut recoveries)\n", points, recoveries);
}

// An error at each write, sync, truncate, create and removal of a commit:
// the commit reports it (or retries it and succeeds) and the file holds the
// old state, or the new one when the commit succeeded; the same handle then
// commits again.
TEST(VfsDiskPages, AnErrorAtEveryFileCallLeavesTheOldStateAndAUsableFile) {
  TempDir dir;
  core::ScopedManualClock clock;
  const std::string name = dir / "faults.uid";
  make_database(name, "");
  const std::string original = slurp(name);
  const std::string before = content_of(name, "");
  change_database(name, "", true, 1);
  const std::string after = content_of(name, "");
  int points = 0;
  using platform::FileCall;
  for (const FileCall call : {FileCall::Write, FileCall::Sync, FileCall::Truncate, FileCall::Create, FileCall::Remove}) {
    spit(name, original);
    int calls = 0;
    {
      platform::FaultScope faults;
      change_database(name, "", true, 1);
      calls = platform::file_calls(call);
    }
    for (int n = 1; n <= calls; ++n) {
      SCOPED_TRACE("call " + std::to_string(static_cast<int>(call)) + " #" + std::to_string(n));
      spit(name, original);
      fs::remove(JournalName(name));
      std::int32_t code = 0;
      {
        platform::FaultScope faults;
        platform::set_file_fault(call, n, call == FileCall::Write ? ENOSPC : EIO);
        code = code_of([&] { change_database(name, "", true, 1); });
      }
      ++points;
      Opened s;
      auto m = open_db(name, "", &s);
      EXPECT_FALSE(s.needs_repair);
      std::vector<std::int32_t> reachable;
      const std::string now = content_of(*m, &reachable);
      // A failed removal of a finished commit's journal is harmless.
      EXPECT_EQ(now, code == 0 ? after : before) << code;
      m.reset();
      const auto check = test::check_disk_file(name, reachable);
      EXPECT_TRUE(check.errors.empty()) << check.text();
    }
  }
  // One handle: the failed commit's changes stay to be committed again.
  spit(name, original);
  auto m = open_db(name);
  TVFSPage* p = m->GetPage(1, kRoot + 1, false, kData);
  fill(*p, 9);
  p->Dirty = true;
  m->ReleasePage(p);
  {
    platform::FaultScope faults;
    platform::set_file_fault(FileCall::Sync, 3, EIO);  // the journal, its folder, state 1
    EXPECT_EQ(code_of([&] { m->CommitSession(1, true); }), 30379);
  }
  // Everything as it was but the header's change counter (bytes 38..41),
  // which moved: a reader may have looked while the failed commit wrote.
  const auto rolled_back = slurp(name);
  auto without_counter = [](auto bytes) {
    for (int i = 38; i < 42; ++i) bytes[static_cast<std::size_t>(i)] = 0;
    return bytes;
  };
  EXPECT_EQ(without_counter(rolled_back), without_counter(original));
  EXPECT_NE(rolled_back.substr(38, 4), original.substr(38, 4));
  EXPECT_EQ(code_of([&] { m->CommitSession(1, true); }), 0);
  EXPECT_NE(slurp(name), original);
  std::printf("errors injected: %d\n", points);
}

// An allocation marks its page in the maps, then writes the header: a
// process killed between the two leaves the header a page behind, and the
// next writer to open the file sets it right.
TEST(VfsDiskPages, AHeaderBehindTheMapsIsSettledAtOpen) {
  TempDir dir;
  core::ScopedManualClock clock;
  const std::string name = dir / "behind.uid";
  make_database(name, "");
  std::vector<std::int32_t> reachable;
  content_of(*open_db(name), &reachable);
  std::string bytes = slurp(name);
  std::int32_t last = 0;
  std::memcpy(&last, bytes.data() + 34, 4);
  ASSERT_GT(last, 0);
  last -= 1;
  std::memcpy(bytes.data() + 34, &last, 4);
  spit(name, bytes);
  ASSERT_FALSE(test::check_disk_file(name, reachable).errors.empty());
  {
    Opened s;
    auto read_only = open_db(name, "", &s, true);  // a reader changes nothing
  }
  EXPECT_EQ(slurp(name), bytes);
  open_db(name).reset();
  const auto check = test::check_disk_file(name, reachable);
  EXPECT_TRUE(check.errors.empty()) << check.text();
  change_database(name, "", false, 1);
  content_of(*open_db(name), &reachable);
  EXPECT_TRUE(test::check_disk_file(name, reachable).errors.empty());
}

TEST(VfsDiskPages, JournalFailureLeavesTheDatabaseUntouched) {
  TempDir dir;
  core::ScopedManualClock clock;
  const std::string name = dir / "db.uid";
  make_database(name, "");
  const std::string before = slurp(name);
  // Stand where the journals must go.
  for (int slot = 0; slot < 2; ++slot) fs::create_directory(JournalName(name, slot));
  auto m = open_db(name);
  TVFSPage* p = m->GetPage(1, kRoot + 1, false, kData);
  fill(*p, 9);
  p->Dirty = true;
  m->ReleasePage(p);
  EXPECT_EQ(code_of([&] { m->CommitSession(1); }), 20305);
  EXPECT_EQ(slurp(name), before);
  for (int slot = 0; slot < 2; ++slot) fs::remove(JournalName(name, slot));
  m->CommitSession(1, true);  // the change is still there to commit
  EXPECT_NE(slurp(name), before);
  EXPECT_FALSE(JournalLeft(name));
}

// The commit's page writes do not ask one by one whether the file was
// replaced under the handle; the header write that ends the commit does, so
// a replacement while the pages go out still fails the commit, and the file
// now at the name gets none of its bytes.
TEST(VfsDiskPages, FileReplacedDuringACommitFailsIt) {
  TempDir dir;
  const std::string name = dir / "db.uid";
  make_database(name, "");
  auto m = open_db(name);
  for (std::int32_t n : {kRoot + 1, kRoot + 2}) {
    TVFSPage* p = m->GetPage(1, n, false, kData);
    fill(*p, 9);
    p->Dirty = true;
    m->ReleasePage(p);
  }
  std::string stand_in;
  bool replaced = false;
  g_commit_probe = [&](TVFSCommitPoint point) {
    if (point != TVFSCommitPoint::PageWritten || replaced) return;
    replaced = true;
    fs::rename(name, dir / "moved.uid");
    fs::copy_file(dir / "moved.uid", name);
    stand_in = slurp(name);
  };
  EXPECT_EQ(code_of([&] { m->CommitSession(1); }), 20302);
  g_commit_probe = nullptr;
  EXPECT_TRUE(replaced);
  EXPECT_EQ(slurp(name), stand_in);
}

// --- processes sharing a file ----------------------------------------------------

bool busy(std::int32_t code) { return code == 20213 || code == 20230 || code == 20231 || code == 20232; }

template <typename F>
void retry(F&& f) {
  for (;;) {
    try {
      f();
      return;
    } catch (const sql::EVFSException& e) {
      if (!busy(e.ErrorCode)) throw;
      sched_yield();
    }
  }
}

TEST(VfsDiskPages, ProcessesNeverShareAPage) {
  TempDir dir;
  core::ScopedManualClock clock;
  const std::string name = dir / "shared.uid";
  {
    TVFSDiskPageManager m;
    m.CreateDatabase(name, {}, 4, 512);
  }
  constexpr int kChildren = 3, kRounds = 25;
  std::vector<pid_t> pids;
  for (int c = 0; c < kChildren; ++c) {
    const pid_t pid = fork();
    if (pid == 0) {
      int rc = 0;
      try {
        std::unique_ptr<TVFSDiskPageManager> m;
        retry([&] { m = open_db(name, {}, nullptr, false, true); });
        std::vector<std::int32_t> mine;
        std::mt19937 rng(static_cast<unsigned>(c));
        auto tag_ok = [&](std::int32_t n) {
          std::int32_t tag = -1;
          m->ReadPageBytes(&tag, n, 4, 40);
          return tag == c;
        };
        for (int round = 0; round < kRounds && rc == 0; ++round) {
          for (int i = 0; i < 2; ++i) {
            TVFSPage* p = nullptr;
            retry([&] { p = m->AllocatePage(1, kData); });
            std::memcpy(p->GetData(), &c, 4);
            mine.push_back(p->PageNo);
            m->ReleasePage(p);
          }
          retry([&] { m->CommitSession(1); });
          for (const std::int32_t n : mine)
            if (!tag_ok(n)) rc = 3;
          if (round % 2 == 1) {
            const std::size_t at = rng() % mine.size();
            m->FreePage(1, mine[at]);
            mine.erase(mine.begin() + static_cast<std::ptrdiff_t>(at));
            retry([&] { m->CommitSession(1); });
          }
        }
        std::ofstream out(dir / ("pages" + std::to_string(c)));
        for (const std::int32_t n : mine) out << n << "\n";
      } catch (const std::exception& e) {
        std::fprintf(stderr, "child %d: %s\n", c, e.what());
        rc = 2;
      }
      _exit(rc);
    }
    pids.push_back(pid);
  }
  for (const pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  std::vector<std::int32_t> all;
  for (int c = 0; c < kChildren; ++c) {
    std::ifstream in(dir / ("pages" + std::to_string(c)));
    for (std::int32_t n; in >> n;) all.push_back(n);
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kChildren * (2 * kRounds - kRounds / 2)));
  const auto check = test::check_disk_file(name, all);
  EXPECT_TRUE(check.errors.empty()) << check.text();
  EXPECT_TRUE(check.leaks.empty()) << check.text();
}

}  // namespace
}  // namespace nelvo::vfs

#define NELVO_FUZZ_REPLAY
#include "fuzz/vfs/pages_fuzz.cpp"
#include "support/source_paths.h"

namespace nelvo::vfs {
namespace {

// Seeds of the page fuzz target: a plain file, an encrypted one, and a file
// a committer died in with its journal.
std::vector<std::pair<std::string, std::string>> page_seeds() {
  TempDir dir;
  core::ScopedManualClock clock;
  std::vector<std::pair<std::string, std::string>> seeds;
  make_database(dir / "plain.uid", "");
  seeds.emplace_back("plain", std::string(1, '\0') + slurp(dir / "plain.uid"));
  make_database(dir / "enc.uid", "pw");
  seeds.emplace_back("encrypted", std::string(1, '\1') + slurp(dir / "enc.uid"));
  const std::string name = dir / "dead.uid";
  make_database(name, "");
  in_child([&] {
    std::size_t hits = 0;
    g_commit_probe = [&](TVFSCommitPoint p) {
      if (p == TVFSCommitPoint::PageWritten && ++hits == 2) ::raise(SIGKILL);
    };
    change_database(name, "", false, 1);
  });
  const std::string db = slurp(name);
  const auto n = static_cast<std::uint32_t>(db.size());
  seeds.emplace_back("journal", std::string(1, '\2') + std::string(reinterpret_cast<const char*>(&n), 4) + db +
                                    slurp(JournalName(name)));
  // A writer killed with pages it took: the list it left beside the file.
  const std::string listed = dir / "listed.uid";
  make_database(listed, "");
  in_child([&] {
    auto m = open_db(listed);
    for (int i = 0; i < 5; ++i) m->ReleasePage(m->AllocatePage(1, kData));
    ::raise(SIGKILL);
  });
  std::string list;
  for (const auto& entry : fs::directory_iterator(dir.path))
    if (entry.path().filename().string().starts_with("listed.uid-pages-")) list = slurp(entry.path().string());
  EXPECT_GT(list.size(), 16u);
  const std::string listed_db = slurp(listed);
  const auto m = static_cast<std::uint32_t>(listed_db.size());
  seeds.emplace_back("pages_list", std::string(1, '\22') + std::string(reinterpret_cast<const char*>(&m), 4) +
                                       listed_db + list);
  // A header that counts free pages past the end of the file.
  const std::string plain = slurp(dir / "plain.uid");
  std::int32_t count = 0;
  std::memcpy(&count, plain.data() + 30, 4);
  seeds.emplace_back("count_past_end",
                     std::string(1, '\0') + plain.substr(0, static_cast<std::size_t>(kFirstPageOffset + (count - 1) * 512)));
  // A clean file beside the journal of its last commit (made without
  // flush), which names the pages the commit's list held.
  const std::string stale = dir / "stale.uid";
  make_database(stale, "");
  in_child([&] {
    g_commit_probe = [](TVFSCommitPoint p) {
      if (p == TVFSCommitPoint::JournalRemoved) ::raise(SIGKILL);
    };
    change_database(stale, "", false, 1);
  });
  const std::string stale_db = slurp(stale);
  const auto k = static_cast<std::uint32_t>(stale_db.size());
  seeds.emplace_back("stale_journal", std::string(1, '\2') + std::string(reinterpret_cast<const char*>(&k), 4) +
                                          stale_db + slurp(JournalName(stale)));
  return seeds;
}

TEST(VfsDiskPages, FuzzCorpusReplays) {
  const fs::path corpus = nelvo::testing::source_dir() / "tests/fuzz/vfs/pages_corpus";
  const auto seeds = page_seeds();
  if (std::getenv("NELVO_WRITE_SEEDS")) {
    fs::create_directories(corpus);
    for (const auto& [name, bytes] : seeds) spit((corpus / name).string(), bytes);
  }
  int n = 0;
  for (const auto& [name, bytes] : seeds) fuzz_pages(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  for (const auto& entry : fs::directory_iterator(corpus)) {
    const std::string bytes = slurp(entry.path().string());
    fuzz_pages(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    ++n;
  }
  EXPECT_GT(n, 0);
}

}  // namespace
}  // namespace nelvo::vfs
