// Sessions on database files: one database data per file and session name,
// the slots and the single-user claim, the modes refusing each other, the
// write-protected file, the last disconnect (rollback, close, list), create,
// passwords, transactions with and without flush, and a lost connection.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>

#include "core/clock.h"
#include "platform/locked_file.h"
#include "vfs/support/disk_check.h"
#include "vfs/support/disk_table_support.h"
#include "vfs/support/session_support.h"

namespace nelvo::vfs {
namespace {

using disk_tables::ScratchDir;
using sessions::code_of;
using sessions::disk_database_count;
using sessions::make_session;

struct Db {
  ScratchDir dir;
  std::string file = dir.file("a.db");
  Db() {
    auto s = make_session(file, false);
    s->CreateDatabase();
  }
};

TEST(VfsLocalSession, SessionsShareDatabaseDataByFileAndSessionName) {
  core::ScopedManualClock clock;
  Db db;
  const std::string other_name = db.dir.file("sub/../a.db");
  std::filesystem::create_directories(db.dir.file("sub"));
  struct Case {
    const char* what;
    std::string second_file;
    std::string first_name, second_name;
    bool shared;
    std::int32_t second_id;
  };
  const Case cases[] = {
      {"same file, same session name", db.file, "S", "S", true, 1},
      {"same file, session name in another case", db.file, "sales", "SALES", true, 1},
      {"another name of the same file", other_name, "S", "S", true, 1},
      // Another object holds its own handle: the slots are claimed as by another process.
      {"same file, another session name", db.file, "S", "T", false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = make_session(db.file, true, c.first_name);
    auto b = make_session(c.second_file, true, c.second_name);
    a->SetConnected(true);
    b->SetConnected(true);
    EXPECT_EQ(a->SessionID, 0);
    EXPECT_EQ(b->SessionID, c.second_id);
    EXPECT_EQ(a->DatabaseData() == b->DatabaseData(), c.shared);
    EXPECT_EQ(disk_database_count(), c.shared ? 1u : 2u);
    EXPECT_EQ(a->GetActiveSessionCount(), 2);
    // Disconnecting one of two keeps the other's file open.
    b->SetConnected(false);
    EXPECT_FALSE(b->GetConnected());
    EXPECT_EQ(b->SessionID, -1);
    EXPECT_TRUE(a->GetConnected());
    EXPECT_EQ(a->GetActiveSessionCount(), 1);
    a->SetConnected(false);
    EXPECT_EQ(disk_database_count(), 0u);
  }
}

TEST(VfsLocalSession, FilesDifferingInLetterCaseStayTwoDatabases) {
  core::ScopedManualClock clock;
  ScratchDir dir;
  const std::string lower = dir.file("a.db"), upper = dir.file("A.db");
  make_session(lower, false)->CreateDatabase();
  // The second file is no "already open" database, even while the first is.
  auto a = make_session(lower, false);
  a->SetConnected(true);
  make_session(upper, false)->CreateDatabase();
  auto b = make_session(upper, false);
  b->SetConnected(true);
  EXPECT_NE(a->DatabaseData(), b->DatabaseData());
  EXPECT_EQ(disk_database_count(), 2u);
  auto* da = static_cast<TVFSDiskDatabaseData*>(a->DatabaseData());
  auto* db = static_cast<TVFSDiskDatabaseData*>(b->DatabaseData());
  EXPECT_EQ(da->DiskPageManager()->FileName(), lower);
  EXPECT_EQ(db->DiskPageManager()->FileName(), upper);
  // Each holds its own single-user claim: neither ended up read-only.
  EXPECT_FALSE(a->ReadOnly);
  EXPECT_FALSE(b->ReadOnly);
}

TEST(VfsLocalSession, ModesOfOneFileRefuseEachOther) {
  core::ScopedManualClock clock;
  Db db;
  for (bool first_multi : {false, true}) {
    SCOPED_TRACE(first_multi ? "multi-user first" : "single-user first");
    auto a = make_session(db.file, first_multi);
    a->SetConnected(true);
    auto b = make_session(db.file, !first_multi);
    EXPECT_EQ(code_of([&] { b->SetConnected(true); }), 20235);
    EXPECT_FALSE(b->GetConnected());
    EXPECT_TRUE(a->GetConnected());
    EXPECT_EQ(disk_database_count(), 1u);
  }
  EXPECT_EQ(disk_database_count(), 0u);
}

TEST(VfsLocalSession, SingleUserClaimAndSlots) {
  core::ScopedManualClock clock;
  Db db;
  {
    // Single-user sessions share session id 0; the claim keeps multi-user
    // openers (another database data: another session name) out.
    auto a = make_session(db.file, false);
    auto b = make_session(db.file, false);
    a->SetConnected(true);
    b->SetConnected(true);
    EXPECT_EQ(a->SessionID, 0);
    EXPECT_EQ(b->SessionID, 0);
    EXPECT_FALSE(b->ReadOnly);
    auto m = make_session(db.file, true, "OTHER");
    EXPECT_EQ(code_of([&] { m->SetConnected(true); }), 20094);
    EXPECT_EQ(disk_database_count(), 1u);
  }
  {
    // A single-user opener beside a multi-user connection ends up read-only.
    auto m = make_session(db.file, true, "M");
    m->SetConnected(true);
    auto s = make_session(db.file, false);
    s->SetConnected(true);
    EXPECT_TRUE(s->ReadOnly);
  }
  {
    // Slots run out.
    std::vector<std::unique_ptr<TVFSLocalSession>> all;
    for (int i = 0; i < 8; ++i) {
      all.push_back(make_session(db.file, true, "M"));
      all.back()->SetConnected(true);
      EXPECT_EQ(all.back()->SessionID, i);
    }
    auto extra = make_session(db.file, true, "M");
    EXPECT_EQ(code_of([&] { extra->SetConnected(true); }), 20094);
    EXPECT_EQ(disk_database_count(), 1u);
    EXPECT_EQ(all[0]->MaxConnections, 8);
  }
}

// 0: the connection is single-user, read-only, session id 0.
int open_write_protected(const std::string& file) {
  try {
    auto s = make_session(file, true, "M");
    s->SetConnected(true);
    if (s->MultiUser) return 2;
    if (!s->ReadOnly) return 3;
    if (s->SessionID != 0) return 4;
    s->SetConnected(false);
    return 0;
  } catch (...) {
    return 5;
  }
}

TEST(VfsLocalSession, WriteProtectedFileOpensSingleUserReadOnly) {
  core::ScopedManualClock clock;
  Db db;
  ASSERT_EQ(::chmod(db.file.c_str(), 0444), 0);
  if (::geteuid() != 0) {
    EXPECT_EQ(open_write_protected(db.file), 0);
    return;
  }
  // Permissions do not bind root: a child without privileges opens the file.
  ASSERT_EQ(::chmod(db.dir.path.c_str(), 0755), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    ::_exit(open_write_protected(db.file));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(VfsLocalSession, LastDisconnectRollsBackAndClosesTheFile) {
  core::ScopedManualClock clock;
  Db db;
  const auto pages_before = std::filesystem::file_size(db.file);
  std::int32_t last_before = 0;
  {
    auto s = make_session(db.file, false);
    s->SetConnected(true);
    last_before = static_cast<TVFSDiskDatabaseData*>(s->DatabaseData())->DiskPageManager()->GetFileHeader().LastUsedPage;
  }
  {
    auto s = make_session(db.file, false);
    s->SetConnected(true);
    s->StartTransaction();
    auto* d = static_cast<TVFSDiskDatabaseData*>(s->DatabaseData());
    // An uncommitted change of the transaction: new pages of the session.
    for (int i = 0; i < 3; ++i) d->DiskPageManager()->ReleasePage(d->DiskPageManager()->AllocatePage(0, 10));
    s->SetConnected(false);
    EXPECT_FALSE(s->InTransaction);
    EXPECT_EQ(disk_database_count(), 0u);
  }
  // Nothing of the transaction reached the file, and the file is whole.
  auto again = make_session(db.file, false);
  again->SetConnected(true);
  auto* d = static_cast<TVFSDiskDatabaseData*>(again->DatabaseData());
  const auto last_used = d->DiskPageManager()->GetFileHeader().LastUsedPage;
  EXPECT_EQ(last_used, last_before) << "pages of the rolled-back transaction were kept";
  again->SetConnected(false);
  EXPECT_EQ(std::filesystem::file_size(db.file), pages_before);
  const auto check = test::check_disk_file(db.file, {});
  EXPECT_TRUE(check.errors.empty()) << check.text();
}

TEST(VfsLocalSession, CommitAndRollbackOfTransactions) {
  core::ScopedManualClock clock;
  Db db;
  auto s = make_session(db.file, true, "M");
  s->SetConnected(true);
  EXPECT_EQ(code_of([&] { s->Commit(false); }), 20229);
  EXPECT_EQ(code_of([&] { s->Rollback(); }), 20229);
  auto* d = static_cast<TVFSDiskDatabaseData*>(s->DatabaseData());
  auto& pm = *d->DiskPageManager();
  const auto pages = pm.GetFileHeader().PageCount;
  // Every commit syncs the journal before state 1 and the pages before
  // state 2 (flush also syncs state 2 itself).
  std::vector<TVFSCommitPoint> points;
  g_commit_probe = [&](TVFSCommitPoint p) { points.push_back(p); };
  for (bool flush : {false, true}) {
    SCOPED_TRACE(flush ? "flush" : "no flush");
    points.clear();
    s->StartTransaction();
    pm.ReleasePage(pm.AllocatePage(s->SessionID, 10));
    s->Commit(flush);
    EXPECT_FALSE(s->InTransaction);
    auto at = [&](TVFSCommitPoint p) { return std::find(points.begin(), points.end(), p) - points.begin(); };
    const auto end = static_cast<std::ptrdiff_t>(points.size());
    ASSERT_LT(at(TVFSCommitPoint::StateTwoWritten), end);
    EXPECT_LT(at(TVFSCommitPoint::JournalSynced), at(TVFSCommitPoint::StateOneWritten));
    EXPECT_LT(at(TVFSCommitPoint::StateOneWritten), at(TVFSCommitPoint::PagesSynced));
    EXPECT_LT(at(TVFSCommitPoint::PagesSynced), at(TVFSCommitPoint::StateTwoWritten));
  }
  g_commit_probe = nullptr;
  // A commit that fails keeps the transaction for the caller's rollback.
  s->StartTransaction();
  pm.ReleasePage(pm.AllocatePage(s->SessionID, 10));
  g_commit_probe = [](TVFSCommitPoint p) {
    if (p == TVFSCommitPoint::PageWritten) throw std::runtime_error("disk gone");
  };
  EXPECT_THROW(s->Commit(false), std::runtime_error);
  g_commit_probe = nullptr;
  EXPECT_TRUE(s->InTransaction);
  s->Rollback();
  s->StartTransaction();
  pm.ReleasePage(pm.AllocatePage(s->SessionID, 10));
  s->Commit(true);
  s->StartTransaction();
  pm.ReleasePage(pm.AllocatePage(s->SessionID, 10));
  s->Rollback();
  EXPECT_FALSE(s->InTransaction);
  EXPECT_GE(pm.GetFileHeader().PageCount, pages);
  s->SetConnected(false);
  const auto check = test::check_disk_file(db.file, {});
  EXPECT_TRUE(check.errors.empty()) << check.text();
}

TEST(VfsLocalSession, CreateDatabaseRefusesAnOpenFile) {
  core::ScopedManualClock clock;
  Db db;
  auto a = make_session(db.file, false);
  a->SetConnected(true);
  const auto size = std::filesystem::file_size(db.file);
  auto b = make_session(db.file, false);
  EXPECT_EQ(code_of([&] { b->CreateDatabase(); }), 20092);
  EXPECT_FALSE(b->GetConnected());
  EXPECT_EQ(std::filesystem::file_size(db.file), size);
  sql::TStringList names{"x"};
  a->GetTableNames(names);
  EXPECT_TRUE(names.empty());
  EXPECT_FALSE(a->TableExists("T"));
  // A disconnected session's question about another file is refused and
  // leaves no database data behind that would block its creation.
  auto c = make_session(db.dir.file("other.db"), false);
  EXPECT_NE(code_of([&] { c->GetTableNames(names); }), 0);
  EXPECT_EQ(disk_database_count(), 1u);
  c->CreateDatabase();
  c->SetConnected(true);
  EXPECT_FALSE(c->TableExists("T"));
}

TEST(VfsLocalSession, MemoryByExactNameOnly) {
  core::ScopedManualClock clock;
  ScratchDir dir;
  auto mem = sessions::builtin_session("MEMORY");
  EXPECT_NE(dynamic_cast<TVFSMemoryDatabaseData*>(mem->DatabaseData()), nullptr);
  auto temp = sessions::builtin_session("TEMP");
  EXPECT_NE(dynamic_cast<TVFSTemporaryDatabaseData*>(temp->DatabaseData()), nullptr);
  // "memory" is a database file name like any other.
  const std::string file = dir.file("memory");
  auto lower = make_session(file, false);
  lower->DatabaseName = "memory";
  lower->CreateDatabase();
  lower->SetConnected(true);
  EXPECT_NE(dynamic_cast<TVFSDiskDatabaseData*>(lower->DatabaseData()), nullptr);
  lower->SetConnected(false);
  mem->SetConnected(false);
  temp->SetConnected(false);
  // The process's own database data stay when their sessions leave.
  EXPECT_NE(sessions::builtin_session("MEMORY")->DatabaseData(), nullptr);
}

TEST(VfsLocalSession, WrongPasswordDisconnects) {
  core::ScopedManualClock clock;
  ScratchDir dir;
  const std::string file = dir.file("secret.db");
  auto creator = make_session(file, true, "M");
  creator->Password = {"right", 1};
  creator->CreateDatabase();
  auto a = make_session(file, true, "M");
  a->Password = {"right", 1};
  a->SetConnected(true);
  EXPECT_EQ(a->Password.Cipher, 1);
  // The later session of the open file with another password: refused, and
  // its slot is free again.
  auto b = make_session(file, true, "M");
  b->Password = {"wrong", 1};
  EXPECT_EQ(code_of([&] { b->SetConnected(true); }), 20298);
  EXPECT_FALSE(b->GetConnected());
  EXPECT_EQ(a->GetActiveSessionCount(), 1);
  a->SetConnected(false);
  EXPECT_EQ(disk_database_count(), 0u);
  // The first opener with a wrong password is refused by the file itself and
  // leaves nothing behind.
  auto c = make_session(file, true, "M");
  c->Password = {"wrong", 1};
  EXPECT_NE(code_of([&] { c->SetConnected(true); }), 0);
  EXPECT_FALSE(c->GetConnected());
  EXPECT_EQ(disk_database_count(), 0u);
}

TEST(VfsLocalSession, LostConnectionAnswers20302UntilReconnected) {
  core::ScopedManualClock clock;
  Db db;
  auto s = make_session(db.file, true, "M");
  s->SetConnected(true);
  auto* d = static_cast<TVFSDiskDatabaseData*>(s->DatabaseData());
  auto& pm = *d->DiskPageManager();
  s->StartTransaction();
  pm.ReleasePage(pm.AllocatePage(s->SessionID, 10));
  // A lock call failing while the handle holds its slot lock: the handle is lost.
  platform::set_file_fault(platform::FileCall::Lock, 1, ENOLCK);
  EXPECT_FALSE(pm.LockTablesByte());
  platform::clear_file_faults();
  ASSERT_TRUE(pm.File().ConnectionLost());
  EXPECT_EQ(code_of([&] { s->Commit(false); }), 20302);
  EXPECT_EQ(code_of([&] { s->Rollback(); }), 20302);
  sql::TStringList names;
  EXPECT_EQ(code_of([&] { s->GetTableNames(names); }), 20302);
  EXPECT_EQ(code_of([&] { d->GetNextObjectID(); }), 20302);
  // A second session of the same database data is refused as well.
  auto t = make_session(db.file, true, "M");
  EXPECT_EQ(code_of([&] { t->SetConnected(true); }), 20302);
  // Leaving inside the transaction: its changes go with the lost handle.
  EXPECT_TRUE(s->InTransaction);
  s->SetConnected(false);
  EXPECT_FALSE(s->InTransaction);
  EXPECT_EQ(disk_database_count(), 0u);
  // A fresh connect opens the file anew; nothing of the lost transaction is there.
  auto fresh = make_session(db.file, true, "M");
  fresh->SetConnected(true);
  EXPECT_EQ(fresh->SessionID, 0);
  fresh->StartTransaction();
  fresh->Commit(false);
  fresh->SetConnected(false);
  const auto check = test::check_disk_file(db.file, {});
  EXPECT_TRUE(check.errors.empty()) << check.text();
}

}  // namespace
}  // namespace nelvo::vfs
