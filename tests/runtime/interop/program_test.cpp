// The program end to end: its entry, the wizard clicked through, the real
// updater thread against nginx, the sandbox's folders and store afterwards.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "program_run.h"

namespace nelvo::setup {
namespace {

const std::u16string kUninstall = u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

std::string first_line(const stdfs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// What a process and its descendants are doing: each one's command, and
// each thread's state, kernel wait point and system call. Printed when a
// copy of the program outlives its deadline, so that the failure says where
// it stood.
std::string describe_process_tree(pid_t root) {
  std::vector<pid_t> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string stat = first_line(e.path() / "stat");
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      char state = 0;
      long parent = 0;
      rest >> state >> parent;
      const pid_t pid = static_cast<pid_t>(std::stol(name));
      if (parent == tree[i] && std::find(tree.begin(), tree.end(), pid) == tree.end()) tree.push_back(pid);
    }
  }
  std::ostringstream out;
  for (pid_t pid : tree) {
    const stdfs::path proc = "/proc/" + std::to_string(pid);
    std::string command = slurp(proc / "cmdline");
    std::replace(command.begin(), command.end(), '\0', ' ');
    out << "process " << pid << ": " << command << "\n";
    std::error_code ec;
    for (const auto& task : stdfs::directory_iterator(proc / "task", ec)) {
      const std::string stat = first_line(task.path() / "stat");
      const auto open = stat.find('('), close = stat.rfind(')');
      out << "  thread " << task.path().filename().string() << " "
          << (open != std::string::npos && close != std::string::npos ? stat.substr(open, close - open + 3) : stat)
          << " wchan " << first_line(task.path() / "wchan") << " syscall " << first_line(task.path() / "syscall")
          << "\n";
    }
  }
  return out.str();
}

TEST_F(ProgramRun, AdministratorInstallsThroughWelcomeLicenseAndInstall) {
  std::vector<std::string> seen;
  ASSERT_EQ(run({}, [&] {
              next_from("WelcomeFrame");
              seen.push_back(entry());
              click(*SetupForm->LicenseFrame->LicenseStepCheckBox);
              next_from("LicenseFrame");
              seen.push_back(entry());
              finish();
              seen.push_back("ThankYouFrame");
            }),
            0);
  EXPECT_EQ(seen, (std::vector<std::string>{"LicenseFrame", "InstallFrame", "ThankYouFrame"}));

  // The application, the updater and the libraries in the program folder.
  EXPECT_EQ(slurp(program() / "plimet.exe"), "#!/bin/sh\necho plimet 1\n");
  EXPECT_TRUE(stdfs::exists(program() / "update.exe"));
  EXPECT_TRUE(stdfs::exists(program() / "libraries/readme.txt"));
  // Its keys in the system store, and its shortcuts.
  EXPECT_EQ(installed_version("plimet"), u"1.0.31");
  EXPECT_EQ(installed_version("update"), u"1.6.10");
  EXPECT_TRUE(key_exists(kUninstall + u"Nelvo Plimet"));
  EXPECT_TRUE(stdfs::exists(*platform::desktop_folder() / "Nelvo Plimet.desktop"));
  EXPECT_TRUE(stdfs::exists(*platform::programs_menu_folder() / "Nelvo Plimet.desktop"));
  // Finish: the firewall request (the sandbox's record) and the launch.
  EXPECT_EQ(slurp(platform::firewall_record_file()),
            "open-port\tNelvo Plimet\ttcp\t32769\n"
            "authorize-application\tNelvo Plimet\t" + (program() / "plimet.exe").string() + "\n");
  EXPECT_EQ(launched, std::vector<stdfs::path>{program() / "plimet.exe"});
  // A finished installation leaves no transaction files behind.
  EXPECT_FALSE(stdfs::exists(admin_transactions() / "resources.bin"));
  EXPECT_FALSE(stdfs::exists(admin_transactions() / "update.xml"));
  EXPECT_TRUE(boxes.asked.empty());
}

TEST_F(ProgramRun, StandardUserWithUacRelaunchesAnElevatedCopyThatInstalls) {
  env.clear("NELVO_AS_ADMIN");
  // The stand-in for pkexec: notes its exact arguments and its pid, then
  // becomes the copy, which the sandbox counts as the administrator through
  // the NELVO_AS_ADMIN=1 it was handed.
  const auto args_file = m_sandbox->path() / "elevate.args";
  const auto pid_file = m_sandbox->path() / "elevate.pid";
  const auto elevate = m_sandbox->path() / "elevate.sh";
  write_file(elevate, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + args_file.string() + "'\necho $$ > '" +
                          pid_file.string() + "'\nexec \"$@\"\n");
  stdfs::permissions(elevate, stdfs::perms::owner_all);
  env.set("NELVO_ELEVATE", elevate.string());
  // The copy is the real program.
  SetOwnProgramPath(built_program());
  // The copy ends on its ThankYou frame, waiting for a click nobody makes
  // here: once the last thing an installation writes (the autostart entry)
  // is there, it is stopped.
  const auto autostart = m_sandbox->path() / "etc/xdg/autostart";
  stdfs::create_directories(autostart);
  bool installed = false;
  std::thread watcher([&] {
    // The copy is a whole sanitized program that fetches and installs: on a
    // busy machine that takes minutes. Wait while it lives; stop when it has
    // ended without the entry, or at a cap no healthy run comes near.
    const auto entry = autostart / std::string(kAutostartEntryName);
    bool ended = false;
    for (int second = 0; second < 900 && !installed && !ended; ++second) {
      installed = wait_for_file(entry, 1000);
      if (installed || !stdfs::exists(pid_file)) continue;
      const long pid = std::strtol(slurp(pid_file).c_str(), nullptr, 10);
      ended = pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
    }
    if (!installed && !ended && stdfs::exists(pid_file)) {
      const long pid = std::strtol(slurp(pid_file).c_str(), nullptr, 10);
      if (pid > 0) ADD_FAILURE() << "the copy still runs after 15 minutes:\n" << describe_process_tree(static_cast<pid_t>(pid));
    }
    if (wait_for_file(pid_file, 1000)) {
      const pid_t pid = std::stoi(slurp(pid_file));
      ::kill(pid, SIGTERM);
    }
  });

  std::vector<std::string> seen;
  const int code = run({}, [&] {
    next_from("WelcomeFrame");
    click(*SetupForm->LicenseFrame->LicenseStepCheckBox);
    next_from("LicenseFrame");
    seen.push_back(entry());
    next_from("UACFrame");  // the relaunch waits here until the copy ends
    EXPECT_TRUE(pump_until([&] { return terminated(); }));
  });
  if (!stdfs::exists(pid_file)) {
    // The copy never started: let the watcher go.
    write_file(autostart / std::string(kAutostartEntryName), "");
  }
  watcher.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(seen, std::vector<std::string>{"UACFrame"});
  EXPECT_TRUE(installed);

  std::vector<std::string> args;
  std::istringstream in(slurp(args_file));
  for (std::string line; std::getline(in, line);) args.push_back(line);
  const auto copy = user_transactions() / "nelvo-setup";
  EXPECT_EQ(args, (std::vector<std::string>{"env", "NELVO_ROOT=" + m_sandbox->str(), "NELVO_AS_ADMIN=1",
                                            copy.string(), "-welcome", "+app:2", "+proceed",
                                            "+setup:" + (user_transactions() / "update.xml").string()}));
  // The copy installed for the machine, in the administrator's places.
  EXPECT_EQ(slurp(program() / "plimet.exe"), "#!/bin/sh\necho plimet 1\n");
  EXPECT_EQ(installed_version("plimet"), u"1.0.31");
  EXPECT_TRUE(key_exists(kUninstall + u"Nelvo Plimet"));
}

TEST_F(ProgramRun, UpdateListInstallsOnlyTheTickedUpdates) {
  install(2);
  install(5);
  ASSERT_EQ(installed_version("sennio"), u"1.0.8");
  const auto newer = m_sandbox->path() / "newer.xml";
  write_file(newer, catalogue(newer_suite()));
  std::vector<std::uint8_t> listed;
  // As the background update starts it: the wizard stays hidden until the
  // updater has found work, then opens on the update list.
  ASSERT_EQ(run({"+silent", "+update:" + newer.string()}, [&] {
              ASSERT_TRUE(pump_until([&] {
                return entry() == "UpdateFrame" && !SetupForm->UpdateFrame->UpdateRows.empty();
              })) << entry();
              settle();
              EXPECT_TRUE(SetupForm->visible());
              for (const auto& row : SetupForm->UpdateFrame->UpdateRows) listed.push_back(row.ID);
              // Untick Sennio.
              for (const auto& row : SetupForm->UpdateFrame->UpdateRows) {
                if (row.ID == 5) click(*row.UpdateCheckBox);
              }
              next_from("UpdateFrame");
              finish();
            }),
            0);
  EXPECT_NE(std::find(listed.begin(), listed.end(), 2), listed.end());
  EXPECT_NE(std::find(listed.begin(), listed.end(), 5), listed.end());
  EXPECT_EQ(installed_version("plimet"), u"1.0.40");
  EXPECT_EQ(slurp(program() / "plimet.exe"), "#!/bin/sh\necho plimet 2\n");
  EXPECT_EQ(installed_version("sennio"), u"1.0.8");
  EXPECT_EQ(slurp(program() / "sennio.exe"), "#!/bin/sh\necho sennio 1\n");
}

TEST_F(ProgramRun, RepairReinstallsTheApplication) {
  install(2);
  stdfs::remove(program() / "plimet.exe");
  ASSERT_EQ(run({"+repair:2"}, [&] {
              next_from("WelcomeFrame");
              if (entry() == "UpdateFrame") next_from("UpdateFrame");
              finish();
            }),
            0);
  EXPECT_EQ(slurp(program() / "plimet.exe"), "#!/bin/sh\necho plimet 1\n");
}

// Uninstalls `id` through the wizard: the removal box on Welcome, Install,
// ThankYou.
void uninstall(ProgramRun& t, int id) {
  ASSERT_EQ(t.run({"+uninstall:" + std::to_string(id)}, [&] {
              ASSERT_TRUE(t.pump_until([&] { return t.entry() == "WelcomeFrame"; }));
              t.settle();
              t.click(*SetupForm->WelcomeFrame->WelcomeUninstallCheckBox);
              t.next_from("WelcomeFrame");
              t.finish();
            }),
            0);
}

// Every desktop entry in the sandbox (its desktop, menu and autostart
// folders among them), as find lists them: relative to the sandbox, sorted.
std::vector<std::string> DesktopEntries(const stdfs::path& root) {
  const std::string listed = testing::run_checked({"find", ".", "-name", "*.desktop", "-printf", "%P\\n"}, root);
  std::vector<std::string> out;
  std::istringstream lines(listed);
  for (std::string line; std::getline(lines, line);) out.push_back(line);
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(ProgramRun, UninstallingTheLastApplicationRemovesTheProgramFolderAndKeys) {
  install(2);
  install(5);
  // Each application has its shortcut on the desktop and in the menu; the
  // updater starts at login through an autostart entry and a store value.
  const std::u16string run_key = u"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  const stdfs::path& root = m_sandbox->path();
  auto in_sandbox = [&](const std::expected<stdfs::path, platform::Error>& folder, const std::string& name) {
    EXPECT_TRUE(folder.has_value());
    return folder ? stdfs::relative(*folder / name, root).string() : std::string();
  };
  const std::string autostart = in_sandbox(platform::autostart_folder(), "nelvo-update.desktop");
  auto shortcuts = [&](const std::string& title) {
    return std::vector<std::string>{in_sandbox(platform::desktop_folder(), title + ".desktop"),
                                    in_sandbox(platform::programs_menu_folder(), title + ".desktop")};
  };
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  std::vector<std::string> expected{autostart};
  for (const char* title : {"Nelvo Plimet", "Nelvo Sennio"}) {
    for (const std::string& s : shortcuts(title)) expected.push_back(s);
  }
  EXPECT_EQ(DesktopEntries(root), sorted(expected));
  EXPECT_TRUE(value(run_key, u"Nelvo Update").has_value());

  // Each Finish page registered its application with the firewall (the
  // port once: the second found it open); the user's own applications keep
  // their working folder beside the user's profile.
  const std::string firewall = slurp(platform::firewall_record_file());
  EXPECT_EQ(firewall, "open-port\tNelvo Plimet\ttcp\t32769\n"
                      "authorize-application\tNelvo Plimet\t" + (program() / "plimet.exe").string() + "\n"
                      "authorize-application\tNelvo Sennio\t" + (program() / "sennio.exe").string() + "\n");
  write_file(user_transactions() / "resources.bin", "pack");
  write_file(user_transactions().parent_path() / "profile.db", "the user's profile");

  uninstall(*this, 2);
  // Another application is still installed: the folder and the shared keys stay.
  EXPECT_FALSE(stdfs::exists(program() / "plimet.exe"));
  EXPECT_FALSE(key_exists(u"Software\\Nelvo\\plimet"));
  EXPECT_TRUE(stdfs::exists(program() / "sennio.exe"));
  EXPECT_TRUE(stdfs::exists(program() / "update.exe"));
  EXPECT_TRUE(key_exists(u"Software\\Nelvo\\update"));

  expected = shortcuts("Nelvo Sennio");
  expected.push_back(autostart);
  EXPECT_EQ(DesktopEntries(root), sorted(expected));
  EXPECT_TRUE(value(run_key, u"Nelvo Update").has_value());

  EXPECT_EQ(slurp(platform::firewall_record_file()), firewall);
  EXPECT_TRUE(stdfs::exists(user_transactions() / "resources.bin"));

  uninstall(*this, 5);
  EXPECT_FALSE(stdfs::exists(program()));
  EXPECT_FALSE(key_exists(u"Software\\Nelvo"));
  EXPECT_FALSE(key_exists(kUninstall + u"Nelvo Sennio"));
  // Nothing of the suite is left to start: no menu entry, no shortcut, no
  // autostart entry, no autostart value.
  EXPECT_EQ(DesktopEntries(root), std::vector<std::string>{});
  EXPECT_FALSE(value(run_key, u"Nelvo Update").has_value());
  EXPECT_TRUE(boxes.asked.empty()) << boxes.asked.front();
  // Nor open in the firewall; and no working files are left, the run's nor
  // the user's own, while the user's profile stays.
  EXPECT_FALSE(stdfs::exists(platform::firewall_record_file()));
  EXPECT_FALSE(stdfs::exists(admin_transactions()));
  EXPECT_FALSE(stdfs::exists(user_transactions()));
  EXPECT_EQ(slurp(user_transactions().parent_path() / "profile.db"), "the user's profile");

  // A new installation offers the firewall again (the sandbox's trust
  // anchors went with the suite's keys: they are set again, as the README's
  // run command does).
  set_setting(u"UpdateServer", s_server->url(""));
  set_setting(u"PackagePublicKey", slurp(s_stage / "pkg.pub"));
  set_setting(u"ExtraCAFile", s_ca->root_cert().string());
  install(2);
  EXPECT_EQ(slurp(platform::firewall_record_file()),
            "open-port\tNelvo Plimet\ttcp\t32769\n"
            "authorize-application\tNelvo Plimet\t" + (program() / "plimet.exe").string() + "\n");
}

TEST_F(ProgramRun, RunningSuiteApplicationHoldsTheInstallUntilForceUpdate) {
  runtime::g_process->startup();
  apps.rows = {{3, true}, {5, true}};
  core::set_apps_table(&apps);
  bool waited = false;
  ASSERT_EQ(run({}, [&] {
              next_from("WelcomeFrame");
              click(*SetupForm->LicenseFrame->LicenseStepCheckBox);
              next_from("LicenseFrame");
              ASSERT_EQ(entry(), "NelvoRunningFrame");
              waited = true;
              click(*SetupForm->NelvoRunningFrame->NelvoRunningButton);
              finish();
            }),
            0);
  EXPECT_TRUE(waited);
  EXPECT_EQ(apps.rows[0].quit, 1);
  EXPECT_EQ(apps.rows[1].quit, 1);
  EXPECT_EQ(installed_version("plimet"), u"1.0.31");
}

TEST_F(ProgramRun, SilentUpdateWithNothingToDoEndsWithoutAWindow) {
  install(2);
  const auto same = m_sandbox->path() / "same.xml";
  write_file(same, catalogue(first_suite()));
  ASSERT_EQ(run({"+silent", "+update:" + same.string(), "+app:2"},
                [&] { EXPECT_TRUE(pump_until([&] { return terminated(); })); }),
            0);
  EXPECT_EQ(app->runs, 1);
  EXPECT_FALSE(app->ever_shown);
}

TEST_F(ProgramRun, AnotherRunningUpdaterEndsTheRunQuietly) {
  runtime::g_process->startup();
  apps.rows = {{0, true}};
  core::set_apps_table(&apps);
  ASSERT_EQ(run({}, [] { FAIL() << "no message loop when another updater runs"; }), 0);
  EXPECT_EQ(app->runs, 0);
  EXPECT_FALSE(app->ever_shown);
  EXPECT_TRUE(boxes.asked.empty());
  EXPECT_FALSE(stdfs::exists(program()));
}

TEST_F(ProgramRun, SwitchOrderDecidesBetweenInstallAndRemoval) {
  const auto saved = m_sandbox->path() / "saved.xml";
  write_file(saved, catalogue(first_suite()));
  // The catalogue first: setup mode for Sennio, without License.
  std::vector<std::string> seen;
  ASSERT_EQ(run({"+setup:" + saved.string(), "+uninstall:5"}, [&] {
              ASSERT_TRUE(pump_until([&] { return entry() == "WelcomeFrame"; }));
              for (int i = 0; i < FrameList->GetCount(); ++i) seen.push_back(FrameList->Get(i));
              next_from("WelcomeFrame");
              finish();
            }),
            0);
  EXPECT_EQ(std::find(seen.begin(), seen.end(), "LicenseFrame"), seen.end());
  EXPECT_EQ(installed_version("sennio"), u"1.0.8");
  EXPECT_TRUE(stdfs::exists(program() / "sennio.exe"));

  // The uninstall switch first: the catalogue is not read, Sennio goes.
  ASSERT_EQ(run({"+uninstall:5", "+setup:" + saved.string()}, [&] {
              ASSERT_TRUE(pump_until([&] { return entry() == "WelcomeFrame"; }));
              EXPECT_TRUE(core::local_catalogue_path.empty());
              settle();
              click(*SetupForm->WelcomeFrame->WelcomeUninstallCheckBox);
              next_from("WelcomeFrame");
              finish();
            }),
            0);
  EXPECT_FALSE(stdfs::exists(program()));
  EXPECT_FALSE(key_exists(u"Software\\Nelvo\\sennio"));
}

TEST_F(ProgramRun, UnknownApplicationIsRejectedBeforeAnyUpdaterWork) {
  ASSERT_EQ(run({"+uninstall:257"}, [] { FAIL() << "no message loop"; }), 2);
  EXPECT_EQ(app->registered, 0);
  EXPECT_EQ(app->runs, 0);
  ASSERT_EQ(app->errors.size(), 1u);
  EXPECT_NE(app->errors[0].find("+uninstall"), std::string::npos);
  EXPECT_EQ(SetupForm, nullptr);
  EXPECT_FALSE(stdfs::exists(admin_transactions() / "update.xml"));  // no catalogue was asked for

  // The program's own application tells the user in an error box.
  m_units.reset();
  m_units = std::make_unique<runtime::UnitScope>();
  EXPECT_EQ(RunProgram({"+app:x"}, gui_entry_application()), 2);
  ASSERT_EQ(boxes.asked.size(), 1u);
  EXPECT_TRUE(boxes.asked[0].starts_with("error:The switch \"+app\"")) << boxes.asked[0];
  EXPECT_EQ(ui::InfoBoxForm, nullptr);
}

}  // namespace
}  // namespace nelvo::setup
