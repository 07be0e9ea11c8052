// The file layer's faults and crash mode: an injected error changes nothing,
// a short write leaves its prefix, and a simulated power cut keeps exactly
// what was synced (file contents at their last sync, names at their
// folder's last sync).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/locked_file.h"
#include "support/crash_mode.h"

namespace nelvo::platform {
namespace {

namespace fs = std::filesystem;
// Tests declare this before their fault or crash scope, so the folder is deleted after that scope
// has ended. mkdtemp writes the chosen name over the X's, which is why the template is a writable
// array.
struct FaultsDir {
  fs::path dir;
  FaultsDir() {
    char tmpl[] = "/tmp/nelvo-faults-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  ~FaultsDir() { fs::remove_all(dir); }
  const fs::path& path() const { return dir; }
};

// Reads through a plain stream, apart from LockedFile. A missing file reads as an empty string,
// the same as an empty one.
std::string read_file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
// Stream writes are not counted as FileCall::Write: the fault test resets its file this way
// between two counted calls and still expects a count of 2.
void write_file_bytes(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// A failed open is recorded with EXPECT, since gtest's ASSERT can return only from void functions,
// and the caller then gets null.
std::unique_ptr<LockedFile> open_rw(const fs::path& p) {
  auto f = LockedFile::open(p, FileAccess::ReadWrite, FileShare::ReadWrite);
  EXPECT_TRUE(f) << f.error().message;
  return f ? std::move(*f) : nullptr;
}

TEST(FileFaults, TheNthCallOfEachKindFailsWithItsErrorAndChangesNothing) {
  FaultsDir d;
  FaultScope faults;
  const fs::path a = d.path() / "a", b = d.path() / "b";
  const int dir = ::open(d.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  struct Case {
    FileCall call;
    int error;
    std::function<std::expected<void, Error>(LockedFile&)> run;
  };
  const Case cases[] = {
      {FileCall::Write, ENOSPC, [](LockedFile& f) { return f.write_at("NEW", 3, 0); }},
      {FileCall::Truncate, EIO, [](LockedFile& f) { return f.truncate(1); }},
      {FileCall::Sync, EIO, [](LockedFile& f) { return f.sync(); }},
      {FileCall::Sync, EIO, [&](LockedFile&) { return sync_folder(d.path()); }},
      {FileCall::Rename, ENOSPC, [&](LockedFile&) { return rename_file(a, b); }},
      {FileCall::Remove, EIO, [&](LockedFile&) { return remove_file(a); }},
      {FileCall::Create, ENOSPC,
       [&](LockedFile&) -> std::expected<void, Error> {
         auto made = LockedFile::create_plain(b, LockedFile::Plain::New, 0600);
         if (!made) return std::unexpected(made.error());
         return {};
       }},
      {FileCall::Sync, EIO, [&](LockedFile&) { return sync_folder_at(dir); }},
      {FileCall::Rename, ENOSPC, [&](LockedFile&) { return rename_file_at(dir, "a", dir, "b"); }},
      {FileCall::Remove, EIO, [&](LockedFile&) { return remove_file_at(dir, "a"); }},
      {FileCall::Create, ENOSPC,
       [&](LockedFile&) -> std::expected<void, Error> {
         auto made = LockedFile::create_plain_at(dir, "b", LockedFile::Plain::New, 0600);
         if (!made) return std::unexpected(made.error());
         return {};
       }},
  };
  for (const Case& c : cases) {
    write_file_bytes(a, "old");
    auto f = open_rw(a);
    // Armed for call 2 of this kind, so the three runs below pass, fail and pass. New needs b
    // absent on the first run too: the Remove case ahead of each Create case has cleared it.
    set_file_fault(c.call, 2, c.error);
    ASSERT_TRUE(c.run(*f)) << static_cast<int>(c.call);  // the first call passes
    // The first run may have changed the folder: Write leaves "NEW", Truncate leaves "o", Rename
    // moves a to b. Putting a back and deleting b gives the failing run a known start, and gives
    // Rename and Create a free target for the third run.
    write_file_bytes(a, "old");
    std::error_code ec;
    fs::remove(b, ec);
    auto r = c.run(*f);
    ASSERT_FALSE(r) << static_cast<int>(c.call);
    EXPECT_EQ(r.error().code, c.error);
    EXPECT_EQ(file_calls(c.call), 2);
    EXPECT_EQ(read_file_bytes(a), "old");
    EXPECT_FALSE(fs::exists(b));
    EXPECT_TRUE(c.run(*f)) << "only the nth call fails";
    clear_file_faults();
  }
  ::close(dir);
}

// The descriptor forms act on one name inside the open folder: a path, "."
// or ".." is refused, a link at the name is never written through, and a
// link renamed or removed is the link itself.
TEST(FileFaults, TheDescriptorFormsNeverFollowALink) {
  FaultsDir d;
  FaultScope faults;
  fs::create_directory(d.path() / "sub");
  write_file_bytes(d.path() / "victim", "keep");
  // The victim lies outside sub, and both links lead to it: link directly, up by way of the parent
  // folder. A followed link could therefore show as a change to "keep".
  fs::create_symlink(d.path() / "victim", d.path() / "sub" / "link");
  fs::create_directory_symlink(d.path(), d.path() / "sub" / "up");
  const int dir = ::open((d.path() / "sub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);

  // Each bad name is tried for creating, as the source and the target of a rename, and for
  // removal. up/victim would reach a real file if the slash were walked.
  for (const std::string name : {"", ".", "..", "up/victim", "a/b"}) {
    SCOPED_TRACE(name);
    auto made = LockedFile::create_plain_at(dir, name, LockedFile::Plain::Truncate, 0600);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().code, EINVAL);
    EXPECT_EQ(rename_file_at(dir, name, dir, "x").error().code, EINVAL);
    EXPECT_EQ(rename_file_at(dir, "link", dir, name).error().code, EINVAL);
    EXPECT_EQ(remove_file_at(dir, name).error().code, EINVAL);
  }
  // New finds the name taken, even by a link, and gives EEXIST; Truncate would open what is there,
  // and refuses a link with ELOOP, as O_NOFOLLOW does.
  for (const auto how : {LockedFile::Plain::New, LockedFile::Plain::Truncate}) {
    auto made = LockedFile::create_plain_at(dir, "link", how, 0600);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().code, how == LockedFile::Plain::New ? EEXIST : ELOOP);
  }
  ASSERT_TRUE(rename_file_at(dir, "link", dir, "moved"));
  EXPECT_TRUE(fs::is_symlink(d.path() / "sub" / "moved"));
  ASSERT_TRUE(remove_file_at(dir, "moved"));
  ASSERT_TRUE(remove_file_at(dir, "up"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(d.path() / "sub" / "up")));
  EXPECT_EQ(read_file_bytes(d.path() / "victim"), "keep");
  ::close(dir);
}

TEST(FileFaults, AShortWriteKeepsItsPrefixAndReportsAFullDisk) {
  FaultsDir d;
  FaultScope faults;
  write_file_bytes(d.path() / "f", "........");
  auto f = open_rw(d.path() / "f");
  // The first write stores 3 of its 6 bytes: "ABC" lands at offsets 1 to 3 and the rest stays
  // dots. The fault covers that one write, so the repeat stores all six.
  set_short_write(1, 3);
  auto r = f->write_at("ABCDEF", 6, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ENOSPC);
  EXPECT_EQ(read_file_bytes(d.path() / "f"), ".ABC....");
  ASSERT_TRUE(f->write_at("ABCDEF", 6, 1));
  EXPECT_EQ(read_file_bytes(d.path() / "f"), ".ABCDEF.");
}

TEST(CrashMode, APowerCutKeepsWhatWasSyncedAndNothingElse) {
  FaultsDir d;
  const fs::path kept = d.path() / "kept", grown = d.path() / "grown", cut = d.path() / "cut";
  for (const CrashOrder order : kCrashOrders) {
    SCOPED_TRACE(crash_order_name(order));
    // Written before the crash scope begins, these bytes count as already on disk; that is why
    // grown can return to "abc" without a sync.
    write_file_bytes(kept, "0123456789");
    write_file_bytes(grown, "abc");
    write_file_bytes(cut, "0123456789");
    CrashScope crash(order);
    {
      auto f = open_rw(kept);
      ASSERT_TRUE(f->write_at("AB", 2, 0));
      ASSERT_TRUE(f->sync());
      ASSERT_TRUE(f->write_at("CD", 2, 2));  // unsynced: lost
      // Offset 12 lies past the 10-byte end, so this write also grows the file; the cut must undo
      // the length as well as the bytes.
      ASSERT_TRUE(f->write_at("XYZ", 3, 12));
      auto g = open_rw(grown);
      ASSERT_TRUE(g->truncate(0));
      ASSERT_TRUE(g->write_at("longer than before", 18, 0));
      ASSERT_TRUE(g->truncate(4));
      auto h = open_rw(cut);
      // The synced cut to 2 bytes is the state to keep. The later write at offset 8 grows the file
      // to 10 bytes, and the power cut takes it back to "01".
      ASSERT_TRUE(h->truncate(2));
      ASSERT_TRUE(h->sync());
      ASSERT_TRUE(h->write_at("zz", 2, 8));
    }
    power_cut();
    EXPECT_EQ(read_file_bytes(kept), "AB23456789");
    EXPECT_EQ(read_file_bytes(grown), "abc");
    EXPECT_EQ(read_file_bytes(cut), "01");
  }
}

TEST(CrashMode, NamesLastUntilTheirFolderIsSynced) {
  FaultsDir d;
  const fs::path target = d.path() / "target", temp = d.path() / "target.tmp", gone = d.path() / "gone";
  write_file_bytes(target, "old");
  write_file_bytes(gone, "still here");
  CrashScope crash;
  // Replaces target by writing, syncing and closing temp, then renaming it. The sync secures the
  // contents only; the new name waits for the folder. New also needs temp absent, which the first
  // power cut provides for the second call.
  auto replace = [&](const std::string& bytes) {
    auto t = LockedFile::create_plain(temp, LockedFile::Plain::New, 0640);
    ASSERT_TRUE(t);
    ASSERT_TRUE((*t)->write_at(bytes.data(), bytes.size(), 0));
    ASSERT_TRUE((*t)->sync());
    t->reset();
    ASSERT_TRUE(rename_file(temp, target));
  };
  replace("new");
  ASSERT_TRUE(remove_file(gone));
  EXPECT_EQ(read_file_bytes(target), "new");
  power_cut();  // the folder was never synced: the old names come back whole
  EXPECT_EQ(read_file_bytes(target), "old");
  EXPECT_EQ(read_file_bytes(gone), "still here");
  EXPECT_FALSE(fs::exists(temp));

  replace("new");
  ASSERT_TRUE(sync_folder(d.path()));
  power_cut();
  EXPECT_EQ(read_file_bytes(target), "new");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // A file made and written but never synced: its name goes, and a kept
  // name keeps its synced content only.
  auto made = LockedFile::create(d.path() / "made");  // create syncs the folder
  ASSERT_TRUE(made);
  ASSERT_TRUE((*made)->write_at("data", 4, 0));
  made->reset();
  // create_plain does not sync the folder, so this name is lost, whereas made keeps its name and,
  // with its data unsynced, comes back at 0 bytes.
  auto plain = LockedFile::create_plain(d.path() / "plain", LockedFile::Plain::New, 0600);
  ASSERT_TRUE(plain);
  plain->reset();
  power_cut();
  EXPECT_TRUE(fs::exists(d.path() / "made"));
  EXPECT_EQ(fs::file_size(d.path() / "made"), 0u);
  EXPECT_FALSE(fs::exists(d.path() / "plain"));
}

// With names durable at once, the same moves keep their new names through
// the cut, with the data synced before them.
TEST(CrashMode, NamesMadeByDescriptorLastUntilTheirFolderIsSynced) {
  for (const CrashOrder order : kCrashOrders) {
    SCOPED_TRACE(crash_order_name(order));
    const bool at_once = order == CrashOrder::NamesAtOnce;
    FaultsDir d;
    fs::create_directory(d.path() / "from");
    fs::create_directory(d.path() / "to");
    write_file_bytes(d.path() / "to" / "target", "old");
    const int from = ::open((d.path() / "from").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int to = ::open((d.path() / "to").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(from, 0);
    ASSERT_GE(to, 0);
    CrashScope crash(order);
    auto move_in = [&] {
      auto t = LockedFile::create_plain_at(from, "temp", LockedFile::Plain::New, 0644);
      ASSERT_TRUE(t);
      ASSERT_TRUE((*t)->write_at("new", 3, 0));
      ASSERT_TRUE((*t)->sync());
      t->reset();
      // This sync makes the name temp durable in from. If the rename is then undone, temp comes
      // back with its synced "new".
      ASSERT_TRUE(sync_folder_at(from));
      ASSERT_TRUE(rename_file_at(from, "temp", to, "target"));
    };
    move_in();
    power_cut();  // neither folder synced since the rename: both names as before
    EXPECT_EQ(read_file_bytes(d.path() / "to" / "target"), at_once ? "new" : "old");
    EXPECT_EQ(fs::exists(d.path() / "from" / "temp"), !at_once);
    if (!at_once) {
      EXPECT_EQ(read_file_bytes(d.path() / "from" / "temp"), "new");
    }

    // Under NamesAtOnce temp has already gone, so this also relies on remove_file_at accepting a
    // missing name. The name must be free before move_in creates it as New.
    ASSERT_TRUE(remove_file_at(from, "temp"));
    ASSERT_TRUE(sync_folder_at(from));
    move_in();
    // The rename changed two folders, so both need a sync before the new name and the loss of the
    // old one will last.
    ASSERT_TRUE(sync_folder_at(to));
    ASSERT_TRUE(sync_folder_at(from));
    power_cut();
    EXPECT_EQ(read_file_bytes(d.path() / "to" / "target"), "new");
    EXPECT_FALSE(fs::exists(d.path() / "from" / "temp"));
    ::close(from);
    ::close(to);
  }
}

TEST(CrashMode, TheCutComesAtTheNthSyncAndADiskMayKeepUnsyncedWrites) {
  FaultsDir d;
  const fs::path a = d.path() / "a", b = d.path() / "b";
  for (const CrashOrder order : kCrashOrders) {
    SCOPED_TRACE(crash_order_name(order));
    write_file_bytes(a, "aaaa");
    write_file_bytes(b, "bbbb");
    CrashScope crash(order);
    crash_at_sync(2);
    {
      auto f = open_rw(a);
      auto g = open_rw(b);
      ASSERT_TRUE(f->write_at("A", 1, 0));
      ASSERT_TRUE(f->sync());  // the first sync happens
      ASSERT_TRUE(f->write_at("A", 1, 1));
      ASSERT_TRUE(g->write_at("B", 1, 0));
      EXPECT_FALSE(power_is_cut());
      auto r = g->sync();  // the second does not
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, EIO);
      EXPECT_TRUE(power_is_cut());
      EXPECT_FALSE(f->write_at("A", 1, 2));
      EXPECT_FALSE(f->truncate(0));
      EXPECT_FALSE(rename_file(a, b));
      char c;
      EXPECT_TRUE(f->read_at(&c, 1, 0));  // reads still work while unwinding
    }
    // The predicate picks files whose unsynced writes reach the disk: b keeps its "B" although its
    // sync failed, while a loses its second "A". The call also restores power, as the next check
    // shows.
    power_cut([&](const fs::path& p) { return p == b; });
    EXPECT_FALSE(power_is_cut());
    EXPECT_EQ(read_file_bytes(a), "Aaaa");
    EXPECT_EQ(read_file_bytes(b), "Bbbb");  // reached the disk in spite of the cut
  }
}

}  // namespace
}  // namespace nelvo::platform
