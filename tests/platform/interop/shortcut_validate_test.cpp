// Shortcuts checked by desktop-file-validate from desktop-file-utils.
#include <gtest/gtest.h>

#include "platform/shell.h"
#include "support/scoped_env.h"
#include "support/sandbox.h"

namespace stdfs = std::filesystem;

namespace nelvo::platform {
namespace {

// Lets the platform code write desktop entries and hands each one to desktop-file-validate, where
// exit code 0 counts as acceptance. The validator is given by bare name, so spawn needs the
// options made here to look it up on the search path.
SpawnOptions searching_path() {
  SpawnOptions options;
  options.search_path = true;
  return options;
}

TEST(ShortcutInterop, DesktopFileValidateAcceptsOurShortcuts) {
  nelvo::testing::TempDir dir;
  // From plain to awkward: spaces, then quotes, dollar, backticks, backslash and percent, which
  // have a special meaning in an Exec line and must be escaped.
  const char* targets[] = {
      "/opt/Nelvo/chat",
      "/opt/Nelvo/Nelvo Chat/chat run",
      "/opt/Nelvo/odd \"quote\" $dollar `tick` \\back 50%/app",
  };
  int n = 0;
  for (const char* target : targets) {
    SCOPED_TRACE(target);
    stdfs::path link = dir.path() / ("Nelvo App " + std::to_string(n++) + ".lnk");
    auto made = create_desktop_entry(target, link);
    ASSERT_TRUE(made.has_value()) << made.error().message;
    // Two layers: the outer one tells of an error, the inner one whether there is a path. Both are
    // checked before the double dereference below.
    ASSERT_TRUE(made->has_value());
    auto pid = spawn({"desktop-file-validate", (*made)->string()}, searching_path());
    ASSERT_TRUE(pid.has_value()) << pid.error().message;
    EXPECT_EQ(wait_for_exit(*pid).value(), 0);
  }
}

TEST(ShortcutInterop, DesktopFileValidateAcceptsAutostartEntries) {
  nelvo::testing::TempDir dir;
  nelvo::testing::ScopedEnv env;
  env.set("NELVO_ROOT", dir.str());
  env.set("NELVO_AS_ADMIN", "1");
  // The program path holds a space, a dollar and a percent sign, and the last argument is quoted
  // as well.
  auto made = write_autostart_entry("Nelvo Chat", "\"/opt/Nelvo/odd $x 5%/chat\" +startup \"a b\"");
  ASSERT_TRUE(made.has_value()) << made.error().message;
  auto pid = spawn({"desktop-file-validate", made->string()}, searching_path());
  ASSERT_TRUE(pid.has_value()) << pid.error().message;
  EXPECT_EQ(wait_for_exit(*pid).value(), 0);
}

}  // namespace
}  // namespace nelvo::platform
