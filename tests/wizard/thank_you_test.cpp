#include "setup/wizard/thank_you.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "wizard_fixture.h"

namespace nelvo::setup {
namespace {

using Names = std::vector<std::string>;

class ThankYouTest : public WizardTest {
 protected:
  // The target id and the stored firewall flag are set by callers before this call, so the page is
  // entered with them in place. The returned reference is to the form that the loops free through
  // SetupForm, so it must not be used after that delete.
  TSetupForm& enter(TUpdateMode mode) {
    make_updater(mode);
    TSetupForm& f = show_form();
    f.JumpToFrame("ThankYouFrame");
    return f;
  }
  static bool firewalled(std::uint8_t id) {
    return uid::variant_to_bool(uid::g_uid->config_value(FirewalledSetting(id)));
  }
};

TEST_F(ThankYouTest, OptionsArePlacedByWhatIsOffered) {
  struct Case {
    TUpdateMode mode;
    bool already_firewalled;
    bool firewall_shown;
    bool launch_shown;
    float firewall_y, launch_y;
  };
  // With both boxes shown they stand 16 apart (281 and 297), which leaves a gap of 2 below a box
  // 14 high. Launch alone moves to 286. A 0 marks a position that is not checked because the box
  // is hidden.
  const Case cases[] = {
      {umSetup, false, true, true, 281, 297},
      {umUpdate, false, true, true, 281, 297},
      {umSetup, true, false, true, 0, 286},
      {umUninstall, false, false, false, 0, 0},
  };
  for (const Case& c : cases) {
    uid::g_uid->set_config_value("id2_firewalled", c.already_firewalled);
    TSetupForm& f = enter(c.mode);
    TThankYouFrame& t = *f.ThankYouFrame;
    ui::TYOXCheckBox* fw = t.ThankYouAddToFirewallCheckBox;
    ui::TYOXCheckBox* launch = t.ThankYouAutomaticallyLaunchCheckBox;
    EXPECT_EQ(fw->visible(), c.firewall_shown) << int(c.mode);
    EXPECT_EQ(launch->visible(), c.launch_shown) << int(c.mode);
    EXPECT_FLOAT_EQ(fw->height(), 14);
    if (c.firewall_shown) {
      EXPECT_FLOAT_EQ(fw->y(), c.firewall_y);
      EXPECT_FLOAT_EQ(fw->x(), 494 / 2.0f - fw->width() / 2);
      // When both are shown, only the firewall box is centred; the launch box shares its left
      // edge, so the two line up despite different widths.
      EXPECT_FLOAT_EQ(launch->x(), fw->x());
    } else if (c.launch_shown) {
      EXPECT_FLOAT_EQ(launch->x(), 494 / 2.0f - launch->width() / 2);
    }
    if (c.launch_shown) {
      EXPECT_FLOAT_EQ(launch->y(), c.launch_y);
    }
    EXPECT_FALSE(f.Styler()->LeftArrowShown());
    EXPECT_FALSE(f.Styler()->RightArrowShown());
    EXPECT_TRUE(f.IdleTimer->enabled());
    delete SetupForm;
    delete Updater;
    Updater = nullptr;
    FrameIndex = 0;
  }
}

TEST_F(ThankYouTest, FinishCarriesOutTheTickedOptions) {
  struct Case {
    std::uint8_t target;
    bool firewall, launch;
    Names calls;
    bool stored;
    std::string launched;  // under the program folder; "" none
  };
  // Target 4 has launch ticked yet expects no start, while its firewall calls are still made. The
  // port call comes before the application call, and the comparison depends on that order.
  const Case cases[] = {
      {2, true, true, {"port Nelvo Plimet 32769", "app Nelvo Plimet %P/plimet.exe"}, true, "plimet.exe"},
      {2, false, false, {}, false, ""},
      {5, false, true, {}, false, "sennio.exe"},
      {4, true, true, {"port Nelvo Durvel 32769", "app Nelvo Durvel %P/durvel.exe"}, true, ""},
  };
  for (const Case& c : cases) {
    gui::Application::instance().reset();
    firewall_calls.clear();
    launched.clear();
    // The flag outlives a pass: the first case stores true for target 2, and without this the
    // second case, with the same target, would no longer read false.
    uid::g_uid->set_config_value(FirewalledSetting(c.target), false);
    core::TargetAppId = c.target;
    TSetupForm& f = enter(umSetup);
    TThankYouFrame& t = *f.ThankYouFrame;
    t.ThankYouAddToFirewallCheckBox->SetChecked(c.firewall);
    t.ThankYouAutomaticallyLaunchCheckBox->SetChecked(c.launch);
    gui::testing::click(f, *t.ThankYouButton);
    Names expected;
    for (std::string call : c.calls) {
      // Appending an empty name gives the folder a trailing slash, which restores the one replaced
      // with the marker: with a program folder of /t/p, "%P/plimet.exe" becomes "/t/p/plimet.exe".
      if (auto at = call.find("%P/"); at != std::string::npos) call.replace(at, 3, (program() / "").string());
      expected.push_back(call);
    }
    EXPECT_EQ(firewall_calls, expected) << int(c.target);
    EXPECT_EQ(firewalled(c.target), c.stored) << int(c.target);
    const std::vector<stdfs::path> want =
        c.launched.empty() ? std::vector<stdfs::path>{} : std::vector<stdfs::path>{program() / c.launched};
    EXPECT_EQ(launched, want) << int(c.target);
    EXPECT_TRUE(terminated());
    delete SetupForm;
    delete Updater;
    Updater = nullptr;
    FrameIndex = 0;
  }
}

TEST_F(ThankYouTest, AFailedFirewallRegistrationIsOfferedAgain) {
  firewall_fails = true;
  TSetupForm& f = enter(umSetup);
  gui::testing::click(f, *f.ThankYouFrame->ThankYouButton);
  EXPECT_FALSE(firewalled(2));
  // A failed registration stops the finish there: nothing is stored or launched, the program stays
  // open and one error box is asked.
  EXPECT_FALSE(terminated());
  EXPECT_TRUE(launched.empty());
  ASSERT_EQ(boxes.asked.size(), 1u);
  EXPECT_TRUE(boxes.asked[0].starts_with("error:Unable to register Nelvo Plimet with the firewall")) << boxes.asked[0];
  // A second press, once the firewall answers, finishes the job.
  firewall_fails = false;
  // The same page is pressed again with its boxes untouched. The launch count of 1 covers both
  // presses, so the failed one must not have started anything.
  gui::testing::click(f, *f.ThankYouFrame->ThankYouButton);
  EXPECT_TRUE(firewalled(2));
  EXPECT_TRUE(terminated());
  EXPECT_EQ(launched.size(), 1u);
}

TEST_F(ThankYouTest, TheRegistrationReachesTheSystemFirewall) {
  ResetFirewall();  // the platform's layer: a record in the sandbox
  TSetupForm& f = enter(umSetup);
  f.ThankYouFrame->ThankYouAutomaticallyLaunchCheckBox->SetChecked(false);
  gui::testing::click(f, *f.ThankYouFrame->ThankYouButton);
  // The whole file is compared, so an extra line, a repeated entry or a changed order fails too.
  EXPECT_EQ(slurp(dir.path() / "var/lib/Nelvo/firewall.log"),
            "open-port\tNelvo Plimet\ttcp\t32769\n"
            "authorize-application\tNelvo Plimet\t" + (program() / "plimet.exe").string() + "\n");
  EXPECT_TRUE(firewalled(2));
  EXPECT_TRUE(terminated());
}

// The application started from the Finish page keeps nothing of the
// installer's standing: not the administrator stand-in of a sandbox (with it
// the application would keep its profile in the machine's folder, where a
// start from its menu entry never looks), not pkexec's marker, and under
// pkexec not root either. The real launcher starts a real program that
// reports its user and environment through a pipe.
TEST_F(ThankYouTest, TheLaunchedApplicationInheritsNoElevation) {
  ResetLauncher();
  const stdfs::path report = dir.path() / "report";
  // The mode given to mkfifo is cut by the umask, so the chmod after it is what really opens the
  // pipe to another user.
  ASSERT_EQ(::mkfifo(report.c_str(), 0666), 0);
  ::chmod(report.c_str(), 0666);
  stdfs::create_directories(program());
  // Another user (the pkexec case) reaches the program and the pipe.
  for (stdfs::path p = program(); p != dir.path().parent_path(); p = p.parent_path()) ::chmod(p.c_str(), 0755);
  const stdfs::path exe = program() / "plimet.exe";
  testing::write_file_bytes(exe, "#!/bin/sh\n{ id -u; env; } > '" + report.string() + "'\n");
  ::chmod(exe.c_str(), 0755);
  struct Case {
    const char* what;
    const char* pkexec_uid;
    uid_t runs_as;
  };
  const uid_t me = ::geteuid();
  // Only root can switch to another user, so under pkexec the expected id is 65534 when the test
  // runs as root and the tester's own id otherwise.
  const Case cases[] = {
      {"the administrator stand-in of the sandbox", nullptr, me},
      {"under pkexec", "65534", me == 0 ? 65534u : me},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gui::Application::instance().reset();
    env.set("NELVO_AS_ADMIN", "1");
    if (c.pkexec_uid != nullptr) env.set("PKEXEC_UID", c.pkexec_uid);
    else env.clear("PKEXEC_UID");
    // Opened before the click: a non-blocking read end opens without a writer, and the launched
    // script's own open then finds a reader instead of blocking.
    const int fd = ::open(report.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    TSetupForm& f = enter(umSetup);
    f.ThankYouFrame->ThankYouAutomaticallyLaunchCheckBox->SetChecked(true);
    gui::testing::click(f, *f.ThankYouFrame->ThankYouButton);
    EXPECT_TRUE(terminated());
    // The program's report, until it closes the pipe.
    std::string text;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      // The 20 seconds bound each wait, not the whole report. A read that fails leaves the text as
      // it is and the loop polls again.
      ASSERT_EQ(::poll(&p, 1, 20000), 1) << "the launched program never wrote its report";
      char buf[4096];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) text.append(buf, static_cast<std::size_t>(n));
      if (n == 0) break;  // the writer has closed the pipe
    }
    ::close(fd);
    EXPECT_EQ(text.substr(0, text.find('\n')), std::to_string(c.runs_as));
    // The user id is the first line, so every environment line follows a newline; searching with
    // it matches whole variable names only.
    EXPECT_EQ(text.find("\nNELVO_AS_ADMIN="), std::string::npos) << text;
    EXPECT_EQ(text.find("\nPKEXEC_UID="), std::string::npos) << text;
    EXPECT_NE(text.find("\nNELVO_ROOT=" + dir.str() + "\n"), std::string::npos) << "the sandbox stays";
    delete SetupForm;
    delete Updater;
    Updater = nullptr;
    FrameIndex = 0;
  }
}

// No option is offered in this mode, so the button must skip both actions and still end the
// program.
TEST_F(ThankYouTest, UninstallationFinishOnlyEnds) {
  TSetupForm& f = enter(umUninstall);
  gui::testing::click(f, *f.ThankYouFrame->ThankYouButton);
  EXPECT_TRUE(firewall_calls.empty());
  EXPECT_TRUE(launched.empty());
  EXPECT_TRUE(terminated());
}

}  // namespace
}  // namespace nelvo::setup
