/*
 * Checks where the program's folders lie and how they are created, for an ordinary user and for an
 * administrator. The fixture points NELVO_ROOT at a temporary folder, so absolute paths such as
 * /home/ann turn up below it, and sets the effective uid through a test override. Tests then
 * change a variable or the uid and ask again, which works because the answers follow the
 * environment at the time of the call. The later tests go on to real folders, checking modes and
 * the error codes for parents, links and files that must be refused.
 */
#include "platform/paths.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/sandbox.h"

namespace stdfs = std::filesystem;

namespace nelvo::platform {
namespace {

using nelvo::testing::ScopedEnv;
using nelvo::testing::TempDir;

// A sandbox with a known user: HOME=/home/ann, no XDG overrides, no pkexec.
class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_env.set("NELVO_ROOT", m_dir.str());
    m_env.set("HOME", "/home/ann");
    // These are cleared so that values from the shell that runs the tests cannot change the
    // expected paths.
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "NELVO_AS_ADMIN", "PKEXEC_UID"}) {
      m_env.clear(name);
    }
    set_effective_uid_for_tests(1000);
  }
  // The uid override is set through a free function and is not part of the fixture object, so it
  // has to be taken back here or it would reach the next test.
  void TearDown() override { set_effective_uid_for_tests(std::nullopt); }

  // The argument must not start with a slash: joining an absolute path with / replaces the left
  // side, and the result would lie outside the sandbox.
  stdfs::path in_root(const std::string& rel) const { return m_dir.path() / rel; }

  TempDir m_dir;
  ScopedEnv m_env;
};

TEST_F(PathsTest, FolderMapForUserAndAdministrator) {
  struct Case {
    const char* as_admin;
    const char* data;
    const char* menu;
    const char* autostart;
  };
  // Inside the sandbox the value "1" makes an administrator, while "" and "0" both leave an
  // ordinary user.
  const Case cases[] = {
      {"", "home/ann/.local/share/Nelvo", "home/ann/.local/share/applications",
       "home/ann/.config/autostart"},
      {"0", "home/ann/.local/share/Nelvo", "home/ann/.local/share/applications",
       "home/ann/.config/autostart"},
      {"1", "var/lib/Nelvo", "usr/share/applications", "etc/xdg/autostart"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.as_admin);
    m_env.set("NELVO_AS_ADMIN", c.as_admin);
    EXPECT_EQ(is_admin(), std::string(c.as_admin) == "1");
    EXPECT_EQ(data_root().value(), in_root(c.data));
    EXPECT_EQ(programs_menu_folder().value(), in_root(c.menu));
    EXPECT_EQ(autostart_folder().value(), in_root(c.autostart));
    // These do not depend on the privilege.
    EXPECT_EQ(program_folder(), in_root("opt/Nelvo"));
    EXPECT_EQ(system_store_folder(), in_root("var/lib/Nelvo/registry"));
    EXPECT_EQ(user_store_folder().value(), in_root("home/ann/.config/Nelvo"));
    EXPECT_EQ(desktop_folder().value(), in_root("home/ann/Desktop"));
    EXPECT_EQ(user_data_root().value(), in_root("home/ann/.local/share/Nelvo"));
  }
}

TEST_F(PathsTest, XdgVariablesCountOnlyWhenAbsolute) {
  // An absolute value is still placed below the sandbox root, giving srv/data/Nelvo. The relative
  // XDG_CONFIG_HOME is passed over in favour of .config under HOME.
  m_env.set("XDG_DATA_HOME", "/srv/data");
  m_env.set("XDG_CONFIG_HOME", "relative/config");
  EXPECT_EQ(data_root().value(), in_root("srv/data/Nelvo"));
  EXPECT_EQ(user_store_folder().value(), in_root("home/ann/.config/Nelvo"));
}

TEST_F(PathsTest, WithoutSandboxNothingMovesAndAsAdminIsIgnored) {
  m_env.clear("NELVO_ROOT");
  m_env.set("NELVO_AS_ADMIN", "1");
  EXPECT_FALSE(in_sandbox());
  EXPECT_FALSE(is_admin());
  EXPECT_EQ(machine_root(), stdfs::path("/"));
  EXPECT_EQ(program_folder(), stdfs::path("/opt/Nelvo"));
  EXPECT_EQ(data_root().value(), stdfs::path("/home/ann/.local/share/Nelvo"));
  // Without NELVO_ROOT the effective uid alone decides, so uid 0 switches the data root to the
  // system folder.
  set_effective_uid_for_tests(0);
  EXPECT_TRUE(is_admin());
  EXPECT_EQ(data_root().value(), stdfs::path("/var/lib/Nelvo"));
}

TEST_F(PathsTest, DesktopFollowsUserDirsFile) {
  struct Case {
    const char* line;
    const char* expected;
  };
  const Case cases[] = {
      {"XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"", "home/ann/Schreibtisch"},
      {"XDG_DESKTOP_DIR=\"/data/desk\"", "data/desk"},
      {"# XDG_DESKTOP_DIR=\"/ignored\"", "home/ann/Desktop"},
      {"XDG_DESKTOP_DIR=\"relative\"", "home/ann/Desktop"},
  };
  stdfs::create_directories(in_root("home/ann/.config"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Opening without append empties the file, so each case sees just its own line. The music
    // entry in front checks that other keys are skipped, and $HOME in a value stands for the
    // user's home.
    std::ofstream(in_root("home/ann/.config/user-dirs.dirs")) << "XDG_MUSIC_DIR=\"$HOME/Music\"\n"
                                                              << c.line << "\n";
    EXPECT_EQ(desktop_folder().value(), in_root(c.expected));
  }
}

TEST_F(PathsTest, DesktopUnderPkexecIsTheInvokingUsers) {
  set_effective_uid_for_tests(0);
  m_env.set("HOME", "/root");
  m_env.set("PKEXEC_UID", "0");
  // uid 0's home comes from the password database, not from HOME.
  EXPECT_EQ(desktop_folder().value().parent_path(), m_dir.path() / "root");
  // A number with trailing characters is an error that names the variable. It is neither read as
  // 12 nor replaced by HOME.
  m_env.set("PKEXEC_UID", "12x");
  auto bad = desktop_folder();
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message.find("PKEXEC_UID"), std::string::npos);
}

// Uses lstat so that a link would show its own mode, not its target's. The mask 07777 keeps the
// setuid, setgid and sticky bits, so comparing with 0700 also shows that those are clear. If lstat
// fails, the zeroed struct makes the result 0.
mode_t mode_of(const stdfs::path& p) {
  struct stat st{};
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST_F(PathsTest, DataRootIsCreatedPrivateForUserAndOpenForAdministrator) {
  auto user = ensure_data_root();
  ASSERT_TRUE(user.has_value()) << user.error().message;
  EXPECT_EQ(mode_of(*user), 0700u);
  // Parents created on the way get the private mode too, not just the last folder.
  EXPECT_EQ(mode_of(in_root("home/ann/.local")), 0700u);
  // A folder left wider than allowed is narrowed again.
  chmod(user->c_str(), 0777);
  ASSERT_TRUE(ensure_data_root().has_value());
  EXPECT_EQ(mode_of(*user), 0700u);

  m_env.set("NELVO_AS_ADMIN", "1");
  auto admin = ensure_data_root();
  ASSERT_TRUE(admin.has_value()) << admin.error().message;
  EXPECT_EQ(*admin, in_root("var/lib/Nelvo"));
  EXPECT_EQ(mode_of(*admin), 0755u);
}

TEST_F(PathsTest, UnsafeFoldersAreRefused) {
  // A parent that every user can write: nothing is created in it.
  stdfs::create_directories(in_root("home/ann"));
  chmod(in_root("home/ann").c_str(), 0777);
  auto open_parent = ensure_data_root();
  ASSERT_FALSE(open_parent.has_value());
  EXPECT_NE(open_parent.error().message.find("other users can write"), std::string::npos);
  EXPECT_FALSE(stdfs::exists(in_root("home/ann/.local")));
  // The parent is made acceptable again; otherwise the checks below would fail because of it and
  // not because of the link.
  chmod(in_root("home/ann").c_str(), 0755);

  // A link in place of the data root is never followed.
  stdfs::create_directories(in_root("home/ann/.local/share"));
  stdfs::create_directories(in_root("elsewhere"));
  // The link's target is an existing folder, so following it would succeed. ELOOP shows that the
  // link itself was noticed.
  stdfs::create_directory_symlink(in_root("elsewhere"), in_root("home/ann/.local/share/Nelvo"));
  auto linked = ensure_data_root();
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().code, ELOOP);

  // A file in place of a folder.
  std::ofstream(in_root("plain")) << "x";
  EXPECT_EQ(ensure_folder(in_root("plain/sub"), 0700).error().code, ENOTDIR);
  // Only absolute paths are accepted; a relative one would depend on the current folder.
  EXPECT_EQ(ensure_folder("relative/path", 0700).error().code, EINVAL);
}

}  // namespace
}  // namespace nelvo::platform
