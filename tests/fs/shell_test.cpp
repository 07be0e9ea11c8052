// Drives, desktop items and change notifications.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "fs/fs.h"
#include "platform/shellitems.h"
#include "support/sandbox.h"

namespace nelvo::fs {
namespace {

namespace stdfs = std::filesystem;

// Creates missing parent folders first, so a test can name a deep path such as block/sda/removable
// in one call. The stream is a temporary that closes at the end of its statement, so the bytes are
// in the file when the function returns.
void write_file(const stdfs::path& p, const std::string& bytes) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

WideString W(const stdfs::path& p) { return utf8_to_wide(p.string()); }

// Each stream starts with a fixed prefix and carries its input after it, so an expectation can
// tell which call produced it.
class FakeImages : public ShellImages {
 public:
  ByteString icon_stream(const WideString& path) override { return "ICON:" + wide_to_utf8(path); }
  ByteString picture_icon_stream(const ByteString& picture) override { return "PICTURE:" + picture; }
};

// Points the file system under test at a mount table and a block-device folder inside the sandbox,
// so the drive list depends on these files and not on the host's real mounts.
class Shell : public ::testing::Test {
 protected:
  Shell() : m_fs(u"tester", u"host", u"M0", 1) {
    m_fs.mount_table = (m_root.path() / "mounts").string();
    m_fs.sys_block = (m_root.path() / "block").string();
    // The two disks differ only in this flag: sda reads 0 and sdb reads 1, which is what sets the
    // stick on sdb1 apart from the boot partition on sda1.
    write_file(m_root.path() / "block" / "sda" / "removable", "0\n");
    write_file(m_root.path() / "block" / "sdb" / "removable", "1\n");
    set_mounts(false);
    m_fs.on_drives_changed = [this] { ++m_drive_changes; };
    g_shell_images = &m_images;
  }
  // The global points at a member of this fixture, so it must be cleared before that member is
  // destroyed.
  ~Shell() override { g_shell_images = nullptr; }

  // Rewrites the whole table on each call. The stick's line goes before the CD-ROM's, which is why
  // the stick takes index 2 in the drive list and pushes the CD-ROM to 3. In the file the space is
  // written as \040, the mount table's octal escape (octal 40 is 32, a space).
  void set_mounts(bool with_stick) {
    std::ofstream out(m_root.path() / "mounts");
    out << "overlay / overlay rw 0 0\nproc /proc proc rw 0 0\n/dev/sda1 /boot ext4 rw 0 0\n";
    if (with_stick) out << "/dev/sdb1 /media/u/USB\\040STICK vfat rw 0 0\n";
    out << "/dev/sr0 /media/cdrom iso9660 ro 0 0\n";
  }

  // Members are destroyed in reverse order, so the clock, the sandbox and the images all outlive
  // m_fs.
  core::ScopedManualClock m_clock;
  testing::TempDir m_root;
  FakeImages m_images;
  tfs m_fs;
  int m_drive_changes = 0;
};

TEST_F(Shell, DrivesChangedOnlyWhenTheListChanges) {
  m_fs.refresh_drives();
  EXPECT_EQ(m_drive_changes, 1);  // from empty to the first list
  // Four mount lines give three drives, because the proc line is left out.
  ASSERT_EQ(m_fs.drives().size(), 3u);
  EXPECT_EQ(m_fs.drives()[0].path, u"/");
  EXPECT_EQ(m_fs.drives()[1].name, u"boot");
  EXPECT_EQ(m_fs.drives()[2].icon_index, 2);  // the CD-ROM
  m_fs.refresh_drives();
  EXPECT_EQ(m_drive_changes, 1);
  set_mounts(true);
  m_fs.refresh_drives();
  EXPECT_EQ(m_drive_changes, 2);
  ASSERT_EQ(m_fs.drives().size(), 4u);
  EXPECT_EQ(m_fs.drives()[2].name, u"USB STICK");
  EXPECT_EQ(m_fs.drives()[2].path, u"/media/u/USB STICK/");
  EXPECT_EQ(m_fs.drives()[2].icon_index, 1);
  m_fs.refresh_drives();
  EXPECT_EQ(m_drive_changes, 2);

  m_fs.list_removable_drives = false;  // the stick and the CD-ROM leave
  m_fs.refresh_drives();
  EXPECT_EQ(m_drive_changes, 3);
  EXPECT_EQ(m_fs.drives().size(), 2u);

  // The flag alone would bring the list back to four entries, so a size that stays at two shows
  // that the refresh left it alone.
  m_fs.on_drives_changed = nullptr;  // without a handler nothing is rebuilt
  m_fs.list_removable_drives = true;
  m_fs.refresh_drives();
  EXPECT_EQ(m_fs.drives().size(), 2u);
}

TEST_F(Shell, ChangeNotificationsFromInotify) {
  const stdfs::path dir = m_root.path() / "watched";
  stdfs::create_directories(dir);
  // Both files exist before the notifier starts, so only their later rename and removal are
  // expected as events.
  write_file(dir / "old.txt", "o");
  write_file(dir / "gone.txt", "g");
  std::vector<std::string> seen;
  auto note = [&](const std::string& what) { seen.push_back(what); };
  m_fs.on_created = [&](const WideString& p, const ByteString& icon) {
    // Five characters keep just "ICON:" and drop the sandbox path, which is not fixed.
    note("created " + stdfs::path(wide_to_utf8(p)).filename().string() + " " + icon.substr(0, 5));
  };
  m_fs.on_changed = [&](const WideString& p) { note("changed " + stdfs::path(wide_to_utf8(p)).filename().string()); };
  m_fs.on_deleted = [&](const WideString& p) { note("deleted " + stdfs::path(wide_to_utf8(p)).filename().string()); };
  // The new path arrives before the old one, while the note prints them as old>new.
  m_fs.on_renamed = [&](tfs::RenamedKind kind, const WideString& to, const WideString& from) {
    note("renamed " + std::string(kind == tfs::RenamedKind::file ? "file " : "folder ") +
         stdfs::path(wide_to_utf8(from)).filename().string() + ">" + stdfs::path(wide_to_utf8(to)).filename().string());
  };
  m_fs.on_folder_created = [&](const WideString& name, const WideString&, std::int64_t, int, int) {
    note("folder " + wide_to_utf8(name));
  };
  // Claims listed.txt is already shown, so its creation on disk is expected as a change and not as
  // a new item.
  m_fs.on_is_listed = [](const WideString& name) { return name == u"listed.txt"; };
  m_fs.set_notifier(true, W(dir));
  ASSERT_TRUE(m_fs.notifier_enabled());

  write_file(dir / "new.txt", "n");
  write_file(dir / "THUMBS.DB", "t");
  write_file(dir / "listed.txt", "l");
  write_file(dir / ".hidden", "h");
  stdfs::rename(dir / "old.txt", dir / "renamed.txt");
  stdfs::remove(dir / "gone.txt");
  stdfs::create_directory(dir / "sub");
  write_file(dir / "sub" / "deeper.txt", "not recursive");
  // The file operations are real but the clock is manual, so the expected notifications are
  // checked only after it has moved on. The list has no entry for deeper.txt, as only the watched
  // folder itself is reported.
  m_clock->advance(250);
  EXPECT_EQ(seen, (std::vector<std::string>{"created new.txt ICON:", "changed new.txt",
                                            "created THUMBS.DB ICON:", "changed listed.txt", "changed .hidden",
                                            "renamed file old.txt>renamed.txt", "deleted gone.txt", "folder sub"}));
  EXPECT_EQ(m_fs.last_deleted_path(), W(dir / "gone.txt"));

  seen.clear();
  m_fs.set_notifier(false);
  write_file(dir / "quiet.txt", "q");
  // Four times the earlier step, so a notifier still running would have had time to report
  // quiet.txt.
  m_clock->advance(1000);
  EXPECT_TRUE(seen.empty());
}

TEST_F(Shell, ItemFilter) {
  // The masks overlap: 19 is 16+2+1 and 7 is 4+2+1, yet a plain file passes only the first. 0x18
  // and 0x1A differ just in bit 2, which decides the .recycle.bin case, but 19 and 7 contain that
  // bit too and still refuse dot names.
  EXPECT_TRUE(shell_item_accepted(u"file", false, 19));
  EXPECT_FALSE(shell_item_accepted(u".file", false, 19));
  EXPECT_TRUE(shell_item_accepted(u"folder", true, 7));
  EXPECT_FALSE(shell_item_accepted(u"file", false, 7));
  EXPECT_FALSE(shell_item_accepted(u".folder", true, 7));
  EXPECT_FALSE(shell_item_accepted(u".recycle.bin", true, 0x18));
  EXPECT_TRUE(shell_item_accepted(u".recycle.bin", true, 0x1A));
}

TEST_F(Shell, ShellAdapterAnswersAsTfs) {
  tfs_shell shell(u"tester", u"host", u"M0", 1);
  // Covers a folder, a file the fixture has written and a path that does not exist.
  for (const stdfs::path& p : {m_root.path(), m_root.path() / "mounts", m_root.path() / "none"}) {
    EXPECT_EQ(shell.directory_exists(W(p)), m_fs.directory_exists(W(p)));
    EXPECT_EQ(shell.file_exists(W(p)), m_fs.file_exists(W(p)));
  }
  shell.displayed_folder = u"/shown/";
  shell.fixed_folder = u"/fixed/";
  WideString out;
  shell.get_current_folder(out);
  EXPECT_EQ(out, u"/shown/");
  // The fixed folder was already set for the first query, but it is returned only once this switch
  // is on.
  shell.fixed_folder_on = true;
  shell.get_current_folder(out);
  EXPECT_EQ(out, u"/fixed/");

  std::vector<WideString> changed;
  shell.on_changed = [&](const WideString& p) { changed.push_back(p); };
  shell.ignore_thumbs_db = true;
  // The event is handed in directly, so neither a watched folder nor the clock is involved, and
  // the result can be checked at once.
  shell.on_shell_change(platform::ShellEvent::file_changed, u"/x/Thumbs.db");
  shell.on_shell_change(platform::ShellEvent::file_changed, u"/x/a");
  EXPECT_EQ(changed, std::vector<WideString>{u"/x/a"});
  EXPECT_EQ(shell.last_changed_path(), u"/x/a");
}

TEST(DesktopItems, FoldersThatAreNotHidden) {
  testing::TempDir desk;
  stdfs::create_directories(desk.path() / "Projects");
  stdfs::create_directories(desk.path() / ".secret");
  write_file(desk.path() / "note.txt", "");
  const auto items = platform::desktop_items(desk.path());
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].name, "Projects");
  // A missing desktop folder gives no value at all, which callers can tell apart from an empty
  // list.
  EXPECT_FALSE(platform::desktop_items(desk.path() / "none").has_value());
}

}  // namespace
}  // namespace nelvo::fs
