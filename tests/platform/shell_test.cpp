#include "platform/shell.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/sandbox.h"

namespace stdfs = std::filesystem;

namespace nelvo::platform {
namespace {

using nelvo::testing::ScopedEnv;
using nelvo::testing::TempDir;

std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Shell, ParameterTextSplitsAsCommandLines) {
  struct Case {
    const char* text;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"", {}},
      {"   ", {}},
      {"+app 2 +setup", {"+app", "2", "+setup"}},
      {"+setup \"C:\\Program Files\\update.xml\"", {"+setup", "C:\\Program Files\\update.xml"}},
      {"a\"b c\"d e", {"ab cd", "e"}},
      {"\"\"", {""}},
      {"a\\\\\\\"b", {"a\\\"b"}},    // three backslashes and a quote: one backslash, one quote
      {"\"a\\\\\" b", {"a\\", "b"}},  // two backslashes before a closing quote: one backslash
      {"a\\b\\\\c", {"a\\b\\\\c"}},   // backslashes not before a quote stay
      {"x;rm -rf $HOME", {"x;rm", "-rf", "$HOME"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(split_parameters(c.text), c.args) << c.text;
  }
}

TEST(Shell, ElevatedCommandCarriesDisplayAndSandboxInArguments) {
  TempDir dir;
  ScopedEnv env;
  env.clear("NELVO_ELEVATE");
  env.set("DISPLAY", ":7");
  env.clear("WAYLAND_DISPLAY");
  env.clear("XAUTHORITY");
  env.clear("XDG_RUNTIME_DIR");
  env.clear("NELVO_ROOT");
  EXPECT_EQ(elevated_command("/opt/Nelvo/update", {"+app", "2"}),
            (std::vector<std::string>{"pkexec", "env", "DISPLAY=:7", "/opt/Nelvo/update", "+app", "2"}));
  env.set("NELVO_ROOT", dir.str());
  env.set("NELVO_ELEVATE", "/usr/local/bin/elevate");
  EXPECT_EQ(elevated_command("/x/update", {}),
            (std::vector<std::string>{"/usr/local/bin/elevate", "env", "DISPLAY=:7",
                                      "NELVO_ROOT=" + dir.str(), "NELVO_AS_ADMIN=1", "/x/update"}));
}

// With "env" standing in for pkexec the elevated program really runs; its
// arguments arrive as given, never read by a shell.
TEST(Shell, RunElevatedPassesArgumentsVerbatim) {
  TempDir dir;
  ScopedEnv env;
  env.set("NELVO_ELEVATE", "env");
  env.clear("NELVO_ROOT");
  const std::string odd = (dir.path() / "a b;$(touch pwned)'\"").string();
  auto pid = run_elevated("/usr/bin/touch", {odd});
  ASSERT_TRUE(pid.has_value()) << pid.error().message;
  EXPECT_EQ(wait_for_exit(*pid).value(), 0);
  EXPECT_TRUE(stdfs::exists(odd));
  EXPECT_FALSE(stdfs::exists(dir.path() / "pwned"));
  EXPECT_FALSE(run_elevated("relative/update", {}).has_value());

  env.set("NELVO_ELEVATE", (dir.path() / "no-such-elevator").string());
  auto missing = run_elevated("/usr/bin/touch", {odd});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, ENOENT);
}

// A fake xdg-open that writes its arguments into a pipe: the test blocks on
// the pipe, not on a timer.
TEST(Shell, OpenAndOpenProgramUseArgumentArrays) {
  TempDir dir;
  ScopedEnv env;
  const stdfs::path fifo = dir.path() / "seen";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const stdfs::path fake = dir.path() / "xdg-open";
  std::ofstream(fake) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
                      << fifo.string() << "'\n";
  stdfs::permissions(fake, stdfs::perms::owner_all);
  env.set("PATH", dir.str() + ":/usr/bin:/bin");

  struct Case {
    std::function<std::expected<void, Error>()> start;
    std::string expected;
  };
  const Case cases[] = {
      {[] { return shell_open("https://example.org/a?b=1&c=2"); }, "https://example.org/a?b=1&c=2\n"},
      {[] { return shell_open("-help.txt"); }, "./-help.txt\n"},
      {[&] { return open_program(fake, "+app 2 \"+setup x\""); }, "+app\n2\n+setup x\n"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.start().has_value());
    EXPECT_EQ(slurp(fifo), c.expected);
  }
  EXPECT_FALSE(shell_open("").has_value());
}

TEST(Shell, DesktopEntryNameAndExecQuoting) {
  struct Case {
    const char* link;
    const char* expected;
  };
  for (const Case& c : {Case{"/d/Nelvo Chat.lnk", "/d/Nelvo Chat.desktop"}, Case{"/d/Chat", "/d/Chat.desktop"},
                        Case{"/d/v1.2.lnk", "/d/v1.2.desktop"}}) {
    EXPECT_EQ(desktop_entry_path(c.link), stdfs::path(c.expected));
  }
  std::string text = desktop_entry_text("/opt/Nelvo/My \"App\" 100%/run$x", "My App");
  EXPECT_NE(text.find("Name=My App\n"), std::string::npos);
  // Quoted, the quote and dollar escaped, the percent doubled, then the
  // backslashes of those escapes escaped once more as a string value.
  EXPECT_NE(text.find("Exec=\"/opt/Nelvo/My \\\\\"App\\\\\" 100%%/run\\\\$x\"\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("Path=/opt/Nelvo/My \"App\" 100%\n"), std::string::npos) << text;
}

TEST(Shell, ShortcutIsWrittenOnceAndNeverThroughALink) {
  TempDir dir;
  auto first = create_desktop_entry("/opt/Nelvo/chat", dir.path() / "Chat.lnk");
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(**first, dir.path() / "Chat.desktop");

  std::ofstream(**first, std::ios::app) << "# edited by the user\n";
  const std::string edited = slurp(**first);
  auto second = create_desktop_entry("/opt/Nelvo/other", dir.path() / "Chat.lnk");
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->has_value());
  EXPECT_EQ(slurp(**first), edited);

  // A dangling link where the shortcut would go is left alone, not followed.
  stdfs::create_symlink(dir.path() / "victim", dir.path() / "Mail.desktop");
  auto linked = create_desktop_entry("/opt/Nelvo/mail", dir.path() / "Mail");
  ASSERT_TRUE(linked.has_value());
  EXPECT_FALSE(linked->has_value());
  EXPECT_FALSE(stdfs::exists(dir.path() / "victim"));

  EXPECT_FALSE(create_desktop_entry("/opt/Nelvo/x", dir.path() / "missing" / "X.lnk").has_value());
}

}  // namespace
}  // namespace nelvo::platform

namespace nelvo::platform {
namespace {

TEST(Shell, AutostartEntryMirrorsTheRunValue) {
  TempDir dir;
  ScopedEnv env;
  env.set("NELVO_ROOT", dir.str());
  env.set("HOME", "/home/ann");
  env.clear("XDG_CONFIG_HOME");
  env.clear("NELVO_AS_ADMIN");
  set_effective_uid_for_tests(1000);

  auto path = write_autostart_entry("Nelvo Chat", "\"/opt/Nelvo/Nelvo Chat/chat\" +startup");
  ASSERT_TRUE(path.has_value()) << path.error().message;
  EXPECT_EQ(*path, dir.path() / "home/ann/.config/autostart/Nelvo Chat.desktop");
  EXPECT_NE(slurp(*path).find("Exec=\"/opt/Nelvo/Nelvo Chat/chat\" +startup\n"), std::string::npos)
      << slurp(*path);
  // A changed value replaces the entry.
  ASSERT_TRUE(write_autostart_entry("Nelvo Chat", "/opt/Nelvo/chat2"));
  EXPECT_NE(slurp(*path).find("Exec=/opt/Nelvo/chat2\n"), std::string::npos);
  EXPECT_EQ(std::distance(stdfs::directory_iterator(path->parent_path()), stdfs::directory_iterator()), 1);

  for (const char* bad : {"", ".hidden", "../escape", "a/b"}) {
    EXPECT_EQ(write_autostart_entry(bad, "/opt/Nelvo/chat").error().code, EINVAL) << bad;
  }
  EXPECT_EQ(write_autostart_entry("Empty", "  ").error().code, EINVAL);

  EXPECT_TRUE(remove_autostart_entry("Nelvo Chat").value());
  EXPECT_FALSE(remove_autostart_entry("Nelvo Chat").value());

  env.set("NELVO_AS_ADMIN", "1");
  auto system = write_autostart_entry("Nelvo Chat", "/opt/Nelvo/chat");
  ASSERT_TRUE(system.has_value());
  EXPECT_EQ(*system, dir.path() / "etc/xdg/autostart/Nelvo Chat.desktop");
  set_effective_uid_for_tests(std::nullopt);
}

}  // namespace
}  // namespace nelvo::platform
