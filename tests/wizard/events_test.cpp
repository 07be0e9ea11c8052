// The wizard driven by the real updater on the fake machine: the updater's
// steps run on the main thread, so each event reaches the window as it is
// raised.
#include <set>

#include "platform/gui/tray.h"
#include "ui/tray.h"
#include "wizard_fixture.h"

namespace nelvo::setup {
namespace {

using Names = std::vector<std::string>;

// Running as an administrator makes the Install frame install in this process instead of
// relaunching, so a test can follow the updater's events through to the last frame.
class EventsTest : public WizardTest {
 protected:
  void SetUp() override {
    WizardTest::SetUp();
    env.set("NELVO_AS_ADMIN", "1");
    RemoveFrame("UpdateFrame");
    RemoveFrame("UACFrame");
  }
  // Records the Install frame's status text after every progress event.
  void record_status() {
    // Each wrapper keeps the handler it replaces and calls it first, so the text it reads is the
    // one that this event produced. The form's handlers must already be set, so this is called
    // after show_form() and before the installation starts.
    for (TNotifyEvent* e : {&Updater->OnDownloadProgress, &Updater->OnInstallProgress, &Updater->OnRegistering}) {
      *e = [this, original = *e](TNelvoUpdate* s) {
        original(s);
        std::string text = wide_to_utf8(SetupForm->InstallFrame->InstallerStepStatus->text());
        // The percentage changes from block to block; the step does not.
        if (auto at = text.find(" ("); at != std::string::npos) text.resize(at);
        if (status.empty() || status.back() != text) status.push_back(text);
      };
    }
  }
  Names status;
};

// The five steps are two downloads, two installations and the registration. The first
// run_updater() only reads the catalogue; the second carries out the installation that entering
// the Install frame has set up.
TEST_F(EventsTest, SetupRunsFromWelcomeThroughTheInstallationToThankYou) {
  serve(suite());
  set_installed("libraries", "1.2.3");  // two packages: the updater and the target
  TSetupForm& f = show_form();
  // The arrow stays hidden until the updater has reported that there is work to do.
  EXPECT_FALSE(f.Styler()->RightArrowShown());
  run_updater();
  EXPECT_TRUE(f.Styler()->RightArrowShown());  // work found: Welcome may go on
  f.NextFrame();
  EXPECT_EQ(f.CurrentEntry(), "LicenseFrame");
  EXPECT_FALSE(f.Styler()->RightArrowShown());
  gui::testing::click(f, *f.LicenseFrame->LicenseStepCheckBox);
  EXPECT_TRUE(f.Styler()->RightArrowShown());
  record_status();
  f.NextFrame();
  EXPECT_EQ(f.CurrentEntry(), "InstallFrame");
  EXPECT_EQ(Updater->GetState(), usDownload);
  run_updater();
  EXPECT_EQ(status, (Names{"Step 1 of 5: Downloading Nelvo Software Update", "Step 2 of 5: Downloading Nelvo Plimet",
                           "Step 3 of 5: Installing Nelvo Software Update", "Step 4 of 5: Installing Nelvo Plimet",
                           "Registering components..."}));
  EXPECT_EQ(f.CurrentEntry(), "ThankYouFrame");
  EXPECT_EQ(caption(), "<b>Installation</b> Complete");
  EXPECT_TRUE(Updater->Finished);
  EXPECT_TRUE(stdfs::exists(host->dirs().program / "plimet.exe"));
}

TEST_F(EventsTest, UnreachableServerMakesNoInternetTheNextFrame) {
  TSetupForm& f = show_form();
  run_updater();  // no catalogue reply
  // The frames for the licence and the installation are gone from the list, so the right arrow
  // leads from Welcome straight to NoInternetFrame.
  EXPECT_EQ(frames(), (Names{"WelcomeFrame", "NoInternetFrame", "UpToDateFrame", "NelvoRunningFrame"}));
  EXPECT_TRUE(f.Styler()->RightArrowShown());
  EXPECT_FALSE(terminated());
  f.NextFrame();
  EXPECT_EQ(f.CurrentEntry(), "NoInternetFrame");
  ui::TYOXHTMLText* text = f.NoInternetFrame->NetworkProblemDescription;
  EXPECT_EQ(wide_to_utf8(text->text()), "<b>Nelvo Installer</b> was unable to connect to server!");
  ui::TYOXButton* close = f.NoInternetFrame->NetworkCloseButton;
  // The button is centred on a width of 494 and rounded to a whole position: a button 100 wide
  // would stand at 247 - 50 = 197.
  EXPECT_FLOAT_EQ(close->x(), std::nearbyint(494 / 2.0f - close->width() / 2));
  EXPECT_FLOAT_EQ(close->y(), 100 + text->y() - 8);
  gui::testing::click(f, *close);
  EXPECT_TRUE(terminated());
}

TEST_F(EventsTest, NoInternetNamesTheModeOfTheRun) {
  const std::pair<TUpdateMode, std::string> cases[] = {
      {umSetup, "<b>Nelvo Installer</b>"},
      {umUninstall, "<b>Uninstall Nelvo</b>"},
      {umUpdate, "<b>Nelvo Update</b>"},
      {umRepair, "<b>Nelvo Repair</b>"},
  };
  for (const auto& [mode, title] : cases) {
    make_updater(mode);
    TSetupForm& f = show_form();
    f.JumpToFrame("NoInternetFrame");
    EXPECT_EQ(wide_to_utf8(f.NoInternetFrame->NetworkProblemDescription->text()),
              title + " was unable to connect to server!");
    EXPECT_TRUE(wide_to_utf8(f.NetworkErrorFrame->NetworkProblemDescription->text()).starts_with(title));
    // Updater and FrameIndex are globals that outlive the round, so they are set back by hand;
    // otherwise the next form could inherit the position that this round's jump left.
    delete SetupForm;
    delete Updater;
    Updater = nullptr;
    FrameIndex = 0;
  }
}

// The package is first published with an extra argument that makes the updater reject it, so the
// run ends in an error with nothing of Plimet installed. Try Again must then complete the job
// within the same wizard.
TEST_F(EventsTest, AFailedPackageLeadsToNetworkErrorAndTryAgainInstalls) {
  serve(suite());
  host->publish("plimet.zip", std::string(2000, 'p'), {{"plimet.exe", false, {{"plimet.exe", "app"}}}}, "forged");
  TSetupForm& f = show_form();
  run_updater();
  f.JumpToFrame("InstallFrame");
  run_updater();
  // The wizard never stays on "Installing" after a failure.
  EXPECT_EQ(f.CurrentEntry(), "NetworkErrorFrame");
  EXPECT_FALSE(Updater->Finished);
  EXPECT_FALSE(stdfs::exists(host->dirs().program / "plimet.exe"));

  // The same package under the same name, now without that argument, is what the second attempt
  // will download.
  host->publish("plimet.zip", std::string(2000, 'p'), {{"plimet.exe", false, {{"plimet.exe", "app"}}}});
  gui::testing::click(f, *f.NetworkErrorFrame->NetworkTryAgainButton);
  EXPECT_EQ(f.CurrentEntry(), "InstallFrame");
  run_updater();
  EXPECT_EQ(f.CurrentEntry(), "ThankYouFrame");
  EXPECT_TRUE(Updater->Finished);
  EXPECT_TRUE(stdfs::exists(host->dirs().program / "plimet.exe"));
}

// The installed versions are 1.0.0 and the catalogue offers 2.0.0, so there is real work to fail
// at. The wizard must stay open on the error frame in update mode too.
TEST_F(EventsTest, AFailedUpdateAlsoLeadsToNetworkError) {
  serve(suite("2.0.0"));
  for (const char* k : {"update", "libraries", "plimet"}) set_installed(k, "1.0.0");
  host->publish("plimet.zip", std::string(2000, 'p'), {{"plimet.exe", false, {{"plimet.exe", "app"}}}}, "forged");
  make_updater(umUpdate);
  TSetupForm& f = show_form();
  run_updater();
  f.JumpToFrame("InstallFrame");
  run_updater();
  EXPECT_EQ(f.CurrentEntry(), "NetworkErrorFrame");
  EXPECT_FALSE(terminated());
  // The first 23 characters are the title with its tags, 19, and " was", 4.
  EXPECT_EQ(wide_to_utf8(f.NetworkErrorFrame->NetworkProblemDescription->text()).substr(0, 23),
            "<b>Nelvo Update</b> was");
}

// The updater has not been run here, so it has no work to repeat, and trying again leads to
// UpToDateFrame instead of InstallFrame.
TEST_F(EventsTest, TryAgainWithNothingToDoGoesToUpToDate) {
  TSetupForm& f = show_form();
  f.JumpToFrame("NetworkErrorFrame");
  gui::testing::click(f, *f.NetworkErrorFrame->NetworkTryAgainButton);
  EXPECT_EQ(f.CurrentEntry(), "UpToDateFrame");
}

// With Welcome and License removed, Install is the first frame and its action runs before there is
// a list. It has to wait, and it runs a second time when the catalogue arrives.
TEST_F(EventsTest, TheElevatedCopyStartsOnInstallAndGoesOnOnceTheCatalogueIsRead) {
  // "-welcome +app:2 +proceed +setup:..." as an administrator.
  for (const char* n : {"WelcomeFrame", "LicenseFrame"}) RemoveFrame(n);
  serve(suite());
  TSetupForm& f = show_form();
  EXPECT_EQ(f.CurrentEntry(), "InstallFrame");
  EXPECT_FALSE(Updater->ListArrived);
  EXPECT_EQ(frames(), (Names{"InstallFrame", "NoInternetFrame", "UpToDateFrame", "NelvoRunningFrame"}));
  // The catalogue arrives: the Install action runs again and proceeds, and
  // the installation goes through.
  run_updater();
  EXPECT_EQ(f.CurrentEntry(), "ThankYouFrame");
  EXPECT_TRUE(Updater->Finished);
  EXPECT_EQ(frames().back(), "ThankYouFrame");  // appended again after the trim
}

TEST_F(EventsTest, ACatalogueThatCannotBeReadOnInstallShowsNoInternet) {
  for (const char* n : {"WelcomeFrame", "LicenseFrame"}) RemoveFrame(n);
  TSetupForm& f = show_form();
  // No catalogue: the request fails and the thread ends.
  for (int i = 0; i < 10 && Updater->RunStep(); ++i) {
  }
  EXPECT_EQ(f.CurrentEntry(), "NoInternetFrame");
}

// The installed versions equal those in the catalogue, so there is nothing to install, and
// UpToDateFrame takes the place of the licence and installation frames.
TEST_F(EventsTest, AlreadyInstalledMakesUpToDateNext) {
  serve(suite("1.0.0"));
  for (const char* k : {"update", "libraries", "plimet"}) set_installed(k, "1.0.0");
  TSetupForm& f = show_form();
  run_updater();
  EXPECT_EQ(frames(), (Names{"WelcomeFrame", "UpToDateFrame", "NelvoRunningFrame"}));
  EXPECT_TRUE(f.Styler()->RightArrowShown());
  f.NextFrame();
  EXPECT_EQ(caption(), "<b>Nelvo Software</b> is up to date");
  gui::testing::click(f, *f.UpToDateFrame->UpToDateButton);
  EXPECT_TRUE(terminated());
}

TEST_F(EventsTest, ASilentUpdateWithNothingToDoEndsWithoutAWindow) {
  struct Case {
    bool reachable;
  };
  // There are two ways of having nothing to do: the catalogue offers only what is installed, or it
  // cannot be fetched. A silent run must end the same way in both.
  for (const Case c : {Case{true}, Case{false}}) {
    // The application object is shared by the rounds. Without the reset, terminated() would still
    // be true from the first round and the second would prove nothing.
    gui::Application::instance().reset();
    host->server.replies.clear();
    if (c.reachable) {
      serve(suite("1.0.0"));
      for (const char* k : {"update", "libraries", "plimet"}) set_installed(k, "1.0.0");
    }
    SilentRun = true;
    make_updater(umUpdate);
    TSetupForm& f = make_form();
    f.ShowForm();
    clock.advance(1);
    run_updater();
    EXPECT_TRUE(terminated()) << c.reachable;
    EXPECT_FALSE(f.WasShown);
    EXPECT_FALSE(f.visible());
    delete SetupForm;
    delete Updater;
    Updater = nullptr;
  }
}

// PopupRun decides how a silent run reports work: with it a tray icon appears and the window stays
// hidden, without it the wizard opens on Welcome. In both cases the application keeps running.
TEST_F(EventsTest, ASilentUpdateWithWorkShowsTheWizardOrTheTrayIcon) {
  for (const bool popup : {false, true}) {
    gui::Application::instance().reset();
    serve(suite("2.0.0"));
    for (const char* k : {"update", "libraries", "plimet"}) set_installed(k, "1.0.0");
    SilentRun = true;
    PopupRun = popup;
    make_updater(umUpdate);
    TSetupForm& f = make_form();
    f.ShowForm();
    clock.advance(1);
    run_updater();
    if (popup) {
      ASSERT_NE(f.TrayIcon, nullptr);
      EXPECT_EQ(wide_to_utf8(f.TrayIcon->Hint()),
                "New updates are available from Nelvo.\nPlease click here to review and install the updates!");
      EXPECT_EQ(wide_to_utf8(gui::Application::instance().title()), "Nelvo Update");
      EXPECT_FALSE(f.WasShown);
    } else {
      EXPECT_EQ(f.TrayIcon, nullptr);
      // Showing the window ends the silent run, so the global flag is cleared.
      EXPECT_FALSE(SilentRun);
      EXPECT_TRUE(f.WasShown);
      EXPECT_TRUE(f.visible());
      EXPECT_EQ(f.CurrentEntry(), "WelcomeFrame");
    }
    EXPECT_FALSE(terminated());
    delete SetupForm;
    delete Updater;
    Updater = nullptr;
    // Both flags are globals and would otherwise carry over into the next round.
    SilentRun = PopupRun = false;
  }
}

TEST_F(EventsTest, AClickOnTheTrayBalloonShowsTheWizardOnItsFirstFrame) {
  gui::FakeTrayIcon* fake = nullptr;
  // The icon belongs to whoever called the factory, and the test keeps only a plain pointer to it.
  // That pointer may be used while the form's tray icon exists, so it must not be touched after
  // the form is deleted.
  gui::TrayIcon::set_factory([&fake] {
    auto icon = std::make_unique<gui::FakeTrayIcon>();
    fake = icon.get();
    return icon;
  });
  serve(suite("2.0.0"));
  for (const char* k : {"update", "libraries", "plimet"}) set_installed(k, "1.0.0");
  SilentRun = true;
  PopupRun = true;
  make_updater(umUpdate);
  TSetupForm& f = make_form();
  f.ShowForm();
  clock.advance(1);
  run_updater();
  ASSERT_NE(fake, nullptr);
  ASSERT_EQ(fake->balloons().size(), 1u);
  EXPECT_EQ(wide_to_utf8(fake->balloons()[0].title), "Nelvo Update");
  EXPECT_EQ(wide_to_utf8(fake->balloons()[0].text),
            "New updates are available from Nelvo.\nPlease click here to review and install the updates!");
  EXPECT_FALSE(f.visible());
  fake->on_message_click();
  EXPECT_FALSE(SilentRun);
  EXPECT_TRUE(f.visible());
  EXPECT_TRUE(f.WasShown);
  EXPECT_EQ(f.CurrentFrame, f.FindFrame(f.CurrentEntry()));
  EXPECT_FALSE(fake->visible());  // the icon is gone
  // The form goes first, together with its icon. The factory must then be cleared before the test
  // returns, since it refers to the local variable fake.
  delete SetupForm;
  gui::TrayIcon::set_factory(nullptr);
}

// The trim removes the last frame from the list. The handler has to add it again before it can
// show it, and is called directly here so that no installation is needed.
TEST_F(EventsTest, FinishedAfterATrimAppendsThankYouAndShowsIt) {
  TSetupForm& f = show_form();
  f.TrimToFrame("NoInternetFrame");
  ASSERT_EQ(FrameList->IndexOf("ThankYouFrame"), -1);
  f.UpdaterFinished(Updater);
  EXPECT_EQ(frames().back(), "ThankYouFrame");
  EXPECT_EQ(f.CurrentEntry(), "ThankYouFrame");
}

// In a setup run, finding work shows the arrow. An uninstallation does not wait for the catalogue,
// so none of the three handlers may change the arrow.
TEST_F(EventsTest, NoHandlerShowsTheRightArrowOnWelcomeWhenUninstalling) {
  make_updater(umUninstall);
  TSetupForm& f = show_form();
  f.UpdaterInstallNetworkError(Updater);
  f.UpdaterWorkFound(Updater);
  f.UpdaterUpdateNetworkError(Updater);
  EXPECT_FALSE(f.Styler()->RightArrowShown());
}

TEST_F(EventsTest, ProgressWithoutASizeShowsNoPercentAndStepsCountFromTheList) {
  // A download entry of size 0 shows 0 %: the text is built before any byte.
  serve({{2, "plimet", "1.2.3", "<b>Nelvo</b> Plimet"}});
  // Replaces only the body of the reply that serve() has prepared, to give the entry a size and a
  // winsize of 0. The percentage then has no total to divide by and must read 0.
  host->server.replies["/software/sync.php"].body =
      "<software><application id=\"2\" name=\"plimet\" fullname=\"P\" version=\"1.2.3\" filename=\"plimet.zip\" "
      "size=\"0\" winsize=\"0\"><description>d</description></application></software>";
  host->publish("plimet.zip", "", {{"plimet.exe", false, {{"plimet.exe", "x"}}}});
  // These versions are newer than anything served, so only Plimet counts: one download, one
  // installation and the registration make three steps.
  set_installed("update", "9.9.9");
  set_installed("libraries", "9.9.9");
  TSetupForm& f = show_form();
  run_updater();
  record_status();
  std::vector<std::string> texts;
  auto original = Updater->OnDownloadProgress;
  Updater->OnDownloadProgress = [&](TNelvoUpdate* s) {
    original(s);
    texts.push_back(wide_to_utf8(f.InstallFrame->InstallerStepStatus->text()));
  };
  f.JumpToFrame("InstallFrame");
  run_updater();
  for (const auto& t : texts) EXPECT_EQ(t, "Step 1 of 3: Downloading P (0%)");
}

// The catalogue's "winsize" is only a claim: a package that unpacks to more
// (here 60 times more) keeps the percentage at 100 at most and the slider at
// its maximum, and the slider ends full.
TEST_F(EventsTest, PercentAndSliderStopAtTheTopWhenTheUnpackedSizeExceedsTheCatalogue) {
  serve({{2, "plimet", "1.2.3", "<b>Nelvo</b> Plimet"}});
  // The files unpack to 3000 + 1500 + 1500 = 6000 bytes.
  host->publish("plimet.zip", std::string(2000, 'p'),
                {{"plimet.exe", false, {{"plimet.exe", std::string(3000, 'a')}}},
                 {"data", true, {{"data/a", std::string(1500, 'b')}, {"data/b", std::string(1500, 'c')}}}});
  set_installed("update", "9.9.9");
  set_installed("libraries", "9.9.9");
  TSetupForm& f = show_form();
  run_updater();
  std::vector<int> percents;
  int events = 0;
  for (TNotifyEvent* e : {&Updater->OnDownloadProgress, &Updater->OnInstallProgress}) {
    *e = [&, original = *e](TNelvoUpdate* s) {
      original(s);
      ++events;
      const std::string text = wide_to_utf8(f.InstallFrame->InstallerStepStatus->text());
      // Searching from the end finds the percentage even if a package's name contains a bracket.
      // stoi() then stops at the percent sign, so "(37%)" gives 37.
      const auto open = text.rfind('(');
      ASSERT_NE(open, std::string::npos) << text;
      percents.push_back(std::stoi(text.substr(open + 1)));
      const ui::TYOXProgressSlider& bar = *f.InstallFrame->InstallProgress;
      EXPECT_LE(bar.EndValue, bar.Maximum) << text;
    };
  }
  f.JumpToFrame("InstallFrame");
  run_updater();
  EXPECT_TRUE(Updater->Finished);
  // Makes sure that events did arrive; without them the checks inside the wrapper would not have
  // run at all.
  EXPECT_GT(events, 2);
  ASSERT_FALSE(percents.empty());
  for (int p : percents) EXPECT_TRUE(p >= 0 && p <= 100) << p;
  EXPECT_EQ(percents.back(), 100);
  EXPECT_FLOAT_EQ(f.InstallFrame->InstallProgress->EndValue, f.InstallFrame->InstallProgress->Maximum);
}

}  // namespace
}  // namespace nelvo::setup
