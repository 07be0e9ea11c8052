/*
 * Runs the folder and file operations of tfs, the cache path lookup and the start of file
 * processes against a temporary directory that stands in for the root of the file system. The
 * fixture sets environment variables and a pretended user id before a test builds its tfs, and the
 * tests then compare the wide-string paths they get back with what is really on disk. The last
 * constructor argument matters throughout: with 0 the data root is created, with 2 it is not.
 * Process-wide state such as g_fs, the embedded resources and the adapter list is set and cleared
 * inside the test that uses it.
 */
#include "fs/fs.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/resources.h"
#include "fs/cache.h"
#include "fs/file_process.h"
#include "platform/paths.h"
#include "support/scoped_env.h"
#include "support/sandbox.h"

namespace nelvo::fs {
namespace {

namespace stdfs = std::filesystem;

// An ofstream does not create folders, so the parents come first. The temporary stream closes at
// the end of the statement, so the bytes can be read back at once.
void write_file(const stdfs::path& p, const std::string& bytes) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A missing file reads as an empty string, so only a comparison with non-empty text also proves
// that the file exists.
std::string read_file(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A trailing slash survives the conversion, which is why the expected folder paths below have "/"
// appended.
stdfs::path P(const WideString& w) { return stdfs::path(wide_to_utf8(w)); }

// Uses lstat, so a link reports its own mode and not that of its target. A missing path gives 0,
// which fails the mode checks below as well.
mode_t mode_of(const stdfs::path& p) {
  struct stat st {};
  if (lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// An ordinary user's machine inside a sandbox.
class FolderService : public ::testing::Test {
 protected:
  FolderService() {
    m_env.set("NELVO_ROOT", m_root.str());
    // HOME is given without the sandbox prefix; with NELVO_ROOT set, the tests find it at
    // <root>/home/tester.
    m_env.set("HOME", "/home/tester");
    // Cleared so that the settings of whoever runs the tests can't move the data root or switch to
    // the administrator's folders.
    m_env.clear("XDG_DATA_HOME");
    m_env.clear("XDG_CONFIG_HOME");
    m_env.clear("NELVO_AS_ADMIN");
    m_env.clear("PKEXEC_UID");
    platform::set_effective_uid_for_tests(1000);  // not an administrator, even under root
  }
  // The override is process-wide and would otherwise carry over into later tests.
  ~FolderService() override { platform::set_effective_uid_for_tests(std::nullopt); }
  stdfs::path data_root() const { return m_root.path() / "home/tester/.local/share/Nelvo"; }

  testing::TempDir m_root;
  testing::ScopedEnv m_env;
};

TEST_F(FolderService, TheUpdaterMakesItsOwnDataRootAndOthersDoNot) {
  {
    // Both objects are gone before the updater below is built, so the data root it needs can't
    // have come from them.
    tfs other(u"tester", u"host", u"ID", 2);
    tfs_shell other_shell(u"tester", u"host", u"ID", 2);
    EXPECT_FALSE(stdfs::exists(data_root()));
    EXPECT_EQ(other.uri, u"host");
    EXPECT_EQ(other.flags, 24);
    EXPECT_EQ(other.location_id, u"ID");
  }
  tfs updater(u"tester", u"host", u"ID", 0);
  ASSERT_TRUE(stdfs::is_directory(data_root()));
  EXPECT_EQ(mode_of(data_root()), 0700u);  // an ordinary user's data is their own
  EXPECT_EQ(P(updater.data_folder()), data_root().string() + "/");
}

TEST_F(FolderService, CacheFilesLiveInTheCacheFolder) {
  tfs files(u"tester", u"host", u"ID", 0);
  const tcache cache;
  EXPECT_EQ(cache.cache_file_path(u"x", u".bin"), u"") << "no file system yet";
  // The same const cache object answers differently once g_fs is set, so the pointer is looked up
  // on each call and not kept from construction.
  g_fs = &files;
  const WideString path = cache.cache_file_path(u"x", u".bin");
  // Reset before the checks because files is a local; a pointer left behind would dangle after the
  // test.
  g_fs = nullptr;
  // Plain concatenation works because cache_folder() already ends in a slash.
  EXPECT_EQ(path, files.cache_folder() + cache.cache_key(u"x") + u".bin");
  EXPECT_EQ(P(path).parent_path(), data_root() / "cache");
}

TEST_F(FolderService, TheAdministratorsDataRootIsSystemWide) {
  // Has to be set before the constructor runs, as that is where the data root is chosen and made.
  // The pretended uid is still 1000, so this variable alone brings the switch.
  m_env.set("NELVO_AS_ADMIN", "1");
  tfs f(u"root", u"host", u"ID", 0);
  const stdfs::path root = m_root.path() / "var/lib/Nelvo";
  EXPECT_EQ(P(f.data_folder()), root.string() + "/");
  EXPECT_EQ(mode_of(root), 0755u);
  EXPECT_EQ(P(f.transactions_folder()), (root / "transactions").string() + "/");
  EXPECT_EQ(mode_of(root / "transactions"), 0755u);
}

TEST_F(FolderService, WorkingFoldersAreMadeOnceAndCached) {
  tfs f(u"tester", u"host", u"ID", 2);
  struct Case {
    const char* name;
    // A pointer to member function lets the three getters go through the same checks.
    WideString (tfs::*get)();
  };
  const Case cases[] = {{"cache", &tfs::cache_folder},
                        {"sync", &tfs::sync_folder},
                        {"transactions", &tfs::transactions_folder}};
  for (const auto& c : cases) {
    const WideString first = (f.*c.get)();
    EXPECT_EQ(P(first), (data_root() / c.name).string() + "/") << c.name;
    EXPECT_TRUE(stdfs::is_directory(P(first))) << c.name;
    EXPECT_EQ(mode_of(P(first)), 0700u) << c.name;
    // With the folder gone, a second call that returns the same text and leaves the disk alone
    // shows that the getter answers from its cache.
    stdfs::remove(P(first));
    EXPECT_EQ((f.*c.get)(), first) << c.name;
    EXPECT_FALSE(stdfs::exists(P(first))) << c.name << ": made again";
  }
}

TEST_F(FolderService, ProgramDesktopAndCommonFolders) {
  // The desktop comes from this file: $HOME is expanded and the sandbox root put in front, so
  // "$HOME/Desk1" becomes <root>/home/tester/Desk1/.
  write_file(m_root.path() / "home/tester/.config/user-dirs.dirs",
             "XDG_DESKTOP_DIR=\"$HOME/Desk1\"\n");
  tfs f(u"tester", u"host", u"ID", 2);
  EXPECT_EQ(P(f.program_folder()), (m_root.path() / "opt/Nelvo").string() + "/");
  EXPECT_EQ(P(f.libraries_folder()), (m_root.path() / "opt/Nelvo/libraries").string() + "/");
  EXPECT_EQ(P(f.common_appdata_folder()), data_root().parent_path().string() + "/");
  const std::string desk1 = (m_root.path() / "home/tester/Desk1").string() + "/";
  EXPECT_EQ(P(f.desktop_folder()), desk1);
  EXPECT_EQ(P(f.desktop_directory()), desk1);
  // Unlike the named getters, special_folder returns its path without a trailing slash.
  EXPECT_EQ(wide_to_utf8(f.special_folder(38)), (m_root.path() / "opt").string());
  EXPECT_EQ(f.special_folder(5), u"");  // a folder without a path here

  // The desktop directory follows a move of the desktop; the desktop folder is cached.
  write_file(m_root.path() / "home/tester/.config/user-dirs.dirs",
             "XDG_DESKTOP_DIR=\"$HOME/Desk2\"\n");
  EXPECT_EQ(P(f.desktop_directory()), (m_root.path() / "home/tester/Desk2").string() + "/");
  EXPECT_EQ(P(f.desktop_folder()), desk1);

  // Both start from values other than the expected ones, so the checks prove that
  // set_media_library_folder resets them.
  f.m_index_location = true;
  f.m_counter = 9;
  f.set_media_library_folder();
  EXPECT_FALSE(f.m_index_location);
  EXPECT_EQ(f.m_counter, 0u);
  EXPECT_EQ(f.media_library_folder(), f.libraries_folder());
}

TEST_F(FolderService, NothingIsMadeInAFolderOthersCanWrite) {
  const stdfs::path shared = m_root.path() / "shared";
  stdfs::create_directories(shared);
  // Set in a separate step because the umask would take bits away from the mode at creation.
  stdfs::permissions(shared, stdfs::perms::all);  // 0777, no sticky bit
  m_env.set("XDG_DATA_HOME", "/shared");
  tfs f(u"tester", u"host", u"ID", 0);
  EXPECT_FALSE(stdfs::exists(shared / "Nelvo"));
  // The path is still returned although nothing was made, so a caller can't take a returned path
  // as proof that the folder exists.
  const WideString transactions = f.transactions_folder();
  EXPECT_EQ(P(transactions), (shared / "Nelvo/transactions").string() + "/");
  EXPECT_FALSE(stdfs::exists(shared / "Nelvo"));
}

TEST_F(FolderService, SaveResourceReplacesTheWholeFile) {
  static const std::uint8_t pack[] = {'K', 'z', 'R', 1, 0, 1, 0, 0, 0};
  // Registered in upper case and requested below in both cases: the lookup ignores case.
  core::register_embedded_resource("RESOURCES_BIN", pack);
  tfs f(u"tester", u"host", u"ID", 0);
  const stdfs::path target = P(f.transactions_folder()) / "resources.bin";
  // Writing over this copy without truncating it would leave 4991 old bytes behind the 9 new ones.
  write_file(target, std::string(5000, 'o'));  // an older, larger copy
  f.save_resource_to_file(u"resources_bin", utf8_to_wide(target.string()));
  EXPECT_EQ(read_file(target), std::string(reinterpret_cast<const char*>(pack), sizeof pack));
  EXPECT_EQ(mode_of(target), 0644u);

  // A link at the target is replaced, never written through.
  const stdfs::path victim = m_root.path() / "victim";
  write_file(victim, "keep");
  stdfs::remove(target);
  stdfs::create_symlink(victim, target);
  f.save_resource_to_file(u"RESOURCES_BIN", utf8_to_wide(target.string()));
  EXPECT_EQ(read_file(victim), "keep");
  EXPECT_FALSE(stdfs::is_symlink(target));
  EXPECT_EQ(read_file(target).size(), sizeof pack);

  // An unknown resource and a target folder that does not exist both end in EFSError.
  EXPECT_THROW(f.save_resource_to_file(u"no_such_resource", utf8_to_wide(target.string())),
               EFSError);
  EXPECT_THROW(f.save_resource_to_file(u"resources_bin", utf8_to_wide((m_root.path() / "missing/dir/x.bin").string())),
               EFSError);
  for (const auto& e : stdfs::directory_iterator(target.parent_path())) {
    EXPECT_EQ(e.path().filename(), "resources.bin") << "a temporary file was left behind";
  }
  core::unregister_embedded_resource("RESOURCES_BIN");
}

TEST_F(FolderService, CopyFile) {
  tfs f(u"tester", u"host", u"ID", 0);
  const stdfs::path dir = m_root.path() / "copy";
  write_file(dir / "source", std::string(200000, 's'));
  write_file(dir / "target", "old target");
  auto W8 = [](const stdfs::path& p) { return utf8_to_wide(p.string()); };

  // The last argument allows overwriting. Without it an existing target is kept silently, with no
  // exception to tell the caller.
  f.copy_file(W8(dir / "source"), W8(dir / "target"), false);
  EXPECT_EQ(read_file(dir / "target"), "old target");
  // A missing source is silent too, and the target survives even though overwriting is allowed.
  f.copy_file(W8(dir / "missing"), W8(dir / "target"), true);
  EXPECT_EQ(read_file(dir / "target"), "old target");
  f.copy_file(W8(dir / "source"), W8(dir / "target"), true);
  EXPECT_EQ(read_file(dir / "target"), std::string(200000, 's'));
  f.copy_file(W8(dir / "source"), W8(dir / "fresh"), false);
  EXPECT_EQ(read_file(dir / "fresh"), std::string(200000, 's'));
  // The program copies itself through a link such as /proc/self/exe.
  stdfs::create_symlink(dir / "source", dir / "link");
  f.copy_file(W8(dir / "link"), W8(dir / "through_link"), false);
  EXPECT_EQ(read_file(dir / "through_link"), std::string(200000, 's'));
  EXPECT_FALSE(stdfs::is_symlink(dir / "through_link"));
  // A missing destination folder throws, in contrast to the missing source above.
  EXPECT_THROW(f.copy_file(W8(dir / "source"), W8(dir / "no/such/folder/x"), true), EFSError);
}

TEST(FileProcess, StartRecordsTheRequestAndTheUnitsMakeAndFreeTheirObjects) {
  // The record of started processes is shared by the whole process, so it is emptied before and
  // after to keep the count of one exact.
  clear_started_file_processes();
  TAdapterFileInfo item;
  item.path = u"/a/b.txt";
  item.folder = u"/a/";
  StartFileProcess(nullptr, TYOXProcessType::ptShare, {item}, 0, 0, u"PIN123");
  const auto started = started_file_processes();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].kind, TYOXProcessType::ptShare);
  EXPECT_EQ(started[0].items.at(0).folder, u"/a/");
  EXPECT_EQ(started[0].destination, u"PIN123");
  clear_started_file_processes();

  fs_unit_initialize();
  ASSERT_NE(g_location_adapters, nullptr);
  g_location_adapters->push_back(new tfs_shell(u"u", u"ftp.example", u"L1", 1));
  fs_unit_finalize();  // frees the adapter with the list (LeakSanitizer checks)
  EXPECT_EQ(g_location_adapters, nullptr);
}

}  // namespace
}  // namespace nelvo::fs
