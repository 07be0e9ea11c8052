/*
 * Tests the setup window as a whole: its size and place, the movement between frames, captions,
 * colours, the idle timer and the question asked on closing. The tests work on globals that the
 * fixture prepares, namely the list of frame names, the index of the current entry, the updater
 * and the form. Many remove the Update frame from the list before the form is shown, so that the
 * walk goes straight from Welcome to License. Tests that loop over cases delete the form, and
 * where the mode or target changes the updater too, before the next round. Slides, fades and
 * timeouts happen only as the test advances the clock.
 */
#include "platform/gui/screens.h"
#include "ui/button.h"
#include "ui/infobox.h"
#include "ui/progress.h"
#include "wizard_fixture.h"

namespace nelvo::setup {
namespace {

using Names = std::vector<std::string>;

// What FillFrameList() leaves once the Update frame is removed. The order counts, since Next and
// Previous step through it by index.
const Names kSetupList{"WelcomeFrame",  "LicenseFrame",    "UACFrame",      "InstallFrame",     "ThankYouFrame",
                       "NetworkErrorFrame", "NoInternetFrame", "UpToDateFrame", "NelvoRunningFrame"};

TEST_F(WizardTest, SetupWithoutParametersShowsWelcomeWithItsCaption) {
  RemoveFrame("UpdateFrame");
  TSetupForm& f = show_form();
  EXPECT_TRUE(f.WasShown);
  EXPECT_EQ(f.CurrentFrame, f.FindFrame("WelcomeFrame"));
  EXPECT_TRUE(f.CurrentFrame->visible());
  EXPECT_FALSE(f.FindFrame("LicenseFrame")->visible());
  EXPECT_EQ(caption(), "<b>Welcome to </b><b>Nelvo</b> Plimet");
  // The application's title is the caption with its tags stripped.
  EXPECT_EQ(wide_to_utf8(gui::Application::instance().title()), "Welcome to Nelvo Plimet");
  // The glass frame widened the 512 x 420 client area.
  EXPECT_EQ(f.width(), 592);
  // The glass adds 80 to the width and 85 to the height: 512 + 80 = 592 and 420 + 85 = 505.
  EXPECT_EQ(f.height(), 505);
  // Centred on the desktop's free area.
  const QRect area = gui::Screens::current().primary().available;
  // One pixel of slack covers integer halving: 505 / 2 gives 252, and the centre of a QRect is
  // rounded as well.
  EXPECT_LE(std::abs(f.left() + f.width() / 2 - area.center().x()), 1);
  EXPECT_LE(std::abs(f.top() + f.height() / 2 - area.center().y()), 1);
}

// Where the frames sit on the glass: the 512 x 420 client gives a body of
// 536 x 447 at (28, 26), and each 494 x 364 frame, made at (8, 8), lands at
// (28, 55) inside it, with room below for the controls that the frames place
// under their own height (layout_test.cpp checks what they show).
TEST_F(WizardTest, FramesSitInTheGlassBodyAt28By55) {
  TSetupForm& f = show_form();
  const gui::Control* body = f.Styler()->Body();
  EXPECT_EQ(QRectF(body->x(), body->y(), body->width(), body->height()), QRectF(28, 26, 536, 447));
  // The Update frame is included because this test leaves the frame list as it was filled.
  for (const char* name : {"WelcomeFrame", "LicenseFrame", "UACFrame", "InstallFrame", "UpdateFrame", "ThankYouFrame",
                           "NetworkErrorFrame", "NelvoRunningFrame", "UpToDateFrame", "NoInternetFrame"}) {
    SCOPED_TRACE(name);
    const TSetupFrame* frame = f.FindFrame(name);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->parent(), body);
    // A frame ends at 55 + 364 = 419, which leaves 28 of the body's 447 below it.
    EXPECT_EQ(QRectF(frame->x(), frame->y(), frame->width(), frame->height()), QRectF(28, 55, 494, 364));
  }
}

TEST_F(WizardTest, NextPreviousAndJumpMoveAlongTheListAndStopAtItsEnds) {
  RemoveFrame("UpdateFrame");
  TSetupForm& f = show_form();
  f.PreviousFrame();  // on the first entry: nothing
  EXPECT_EQ(FrameIndex, 0);
  EXPECT_EQ(f.CurrentFrame->frame_name(), "WelcomeFrame");

  f.NextFrame();
  EXPECT_EQ(FrameIndex, 1);
  EXPECT_EQ(f.CurrentFrame->frame_name(), "LicenseFrame");
  EXPECT_EQ(caption(), "<b>License</b> Agreement");
  EXPECT_EQ(wide_to_utf8(gui::Application::instance().title()), "License Agreement");

  f.PreviousFrame();
  EXPECT_EQ(FrameIndex, 0);
  EXPECT_EQ(f.CurrentFrame->frame_name(), "WelcomeFrame");

  // An unknown name is ignored, and the current entry stays where it was.
  f.JumpToFrame("NotAFrame");
  EXPECT_EQ(FrameIndex, 0);
  f.JumpToFrame("UpToDateFrame");
  EXPECT_EQ(f.CurrentEntry(), "UpToDateFrame");
  EXPECT_EQ(f.CurrentFrame->frame_name(), "UpToDateFrame");
  f.JumpToFrame("NelvoRunningFrame");
  // Noted rather than written as a number, so the check holds if the list grows.
  const int last = FrameIndex;
  f.NextFrame();  // on the last entry: nothing
  EXPECT_EQ(FrameIndex, last);
  // Moving about, even by jumps, removes nothing from the list; only trimming does.
  EXPECT_EQ(frames(), kSetupList);
}

// Trimming drops what lies between the current entry and the named one and keeps everything from
// the named one on. From Welcome at index 0, naming NoInternetFrame at index 6 removes entries 1
// to 5. If the name is not found after the current entry, all that follows the current entry goes.
TEST_F(WizardTest, TrimToFrameKeepsTheNamedFrameNextOrEmptiesTheRest) {
  struct Case {
    std::string name;
    Names expected;
  };
  const Case cases[] = {
      {"NoInternetFrame", {"WelcomeFrame", "NoInternetFrame", "UpToDateFrame", "NelvoRunningFrame"}},
      {"UpToDateFrame", {"WelcomeFrame", "UpToDateFrame", "NelvoRunningFrame"}},
      {"LicenseFrame", kSetupList},
      {"WelcomeFrame", {"WelcomeFrame"}},  // not after the current entry
      {"NotAFrame", {"WelcomeFrame"}},
  };
  TSetupForm& f = make_form();
  for (const Case& c : cases) {
    // Each case shortens the list, so it is filled afresh and the index put back to the first
    // entry.
    FillFrameList();
    RemoveFrame("UpdateFrame");
    FrameIndex = 0;
    f.TrimToFrame(c.name);
    EXPECT_EQ(frames(), c.expected) << c.name;
    EXPECT_EQ(FrameIndex, 0);
  }
}

TEST_F(WizardTest, FramesSlideAndFadeOnTheDrivenClock) {
  RemoveFrame("UpdateFrame");
  TSetupForm& f = show_form();
  TSetupFrame* welcome = f.FindFrame("WelcomeFrame");
  TSetupFrame* license = f.FindFrame("LicenseFrame");
  // Starts the animations without letting time pass, so the checks that follow see the starting
  // positions.
  f.NextFrame();
  // The incoming frame starts at its width, transparent; the outgoing one
  // is still there.
  EXPECT_FLOAT_EQ(license->x(), 494);
  EXPECT_FLOAT_EQ(license->opacity(), 0);
  EXPECT_TRUE(license->visible());
  EXPECT_TRUE(welcome->visible());
  // The times below add up from here: at 100 ms the old frame is hidden, by 300 ms it has slid
  // out, by 400 ms the new frame is in place, and by 700 ms it is fully opaque.
  clock.advance(100);
  EXPECT_FALSE(welcome->visible());  // hidden when its 0.1 s fade ends
  clock.advance(200);
  EXPECT_FLOAT_EQ(welcome->x(), -494);
  clock.advance(100);
  EXPECT_FLOAT_EQ(license->x(), 28);
  // The fade outlasts the slide, so the frame is already in place while still partly transparent.
  EXPECT_LT(license->opacity(), 1);
  clock.advance(300);
  EXPECT_FLOAT_EQ(license->opacity(), 1);

  // Backwards the incoming frame comes from the left.
  f.PreviousFrame();
  EXPECT_FLOAT_EQ(welcome->x(), -494);
  // The same 700 ms that the forward move needed in total.
  clock.advance(700);
  EXPECT_FLOAT_EQ(welcome->x(), 28);
  // Going back, the outgoing frame leaves to the right, where it waits for the next forward move.
  EXPECT_FLOAT_EQ(license->x(), 494);
  EXPECT_FALSE(license->visible());
}

TEST_F(WizardTest, CaptionsFollowTheMode) {
  struct Case {
    TUpdateMode mode;
    std::string welcome, install, thank_you, update;
  };
  const Case cases[] = {
      {umSetup, "<b>Welcome to </b>", "<b>Installing </b>", "<b>Installation</b> Complete",
       "<b>New updates</b> are available"},
      {umUninstall, "<b>Uninstall </b>", "<b>Uninstalling </b>", "<b>Uninstallation</b> Complete",
       "<b>New updates</b> are available"},
      {umUpdate, "<b>Update </b>", "<b>Updating </b>", "<b>Update</b> Complete", "<b>New updates</b> are available"},
      {umRepair, "<b>Repair </b>", "<b>Repairing </b>", "<b>Repair</b> Complete",
       "<b>List of repairs</b> to be done"},
  };
  const std::string title = "<b>Nelvo</b> Plimet";
  for (const Case& c : cases) {
    // The updater has to exist with its mode before the form is made, as make_form() would
    // otherwise supply one in umSetup mode. The captions are read without showing the form, so
    // they must be set when it is created.
    make_updater(c.mode);
    TSetupForm& f = make_form();
    auto tag = [&](const char* name) { return wide_to_utf8(f.FindFrame(name)->tag_string()); };
    EXPECT_EQ(tag("WelcomeFrame"), c.welcome + title) << int(c.mode);
    EXPECT_EQ(tag("InstallFrame"), c.install + title) << int(c.mode);
    EXPECT_EQ(tag("ThankYouFrame"), c.thank_you) << int(c.mode);
    EXPECT_EQ(tag("UpdateFrame"), c.update) << int(c.mode);
    // From here on the captions are the same in every mode.
    EXPECT_EQ(tag("LicenseFrame"), "<b>License</b> Agreement");
    EXPECT_EQ(tag("UACFrame"), "<b>Administrator</b> Authorisation");
    EXPECT_EQ(tag("NetworkErrorFrame"), "<b>Problem</b> with Network");
    EXPECT_EQ(tag("NoInternetFrame"), "<b>Internet</b> Unavailable");
    EXPECT_EQ(tag("UpToDateFrame"), "<b>Nelvo Software</b> is up to date");
    EXPECT_EQ(tag("NelvoRunningFrame"), "<b>Nelvo Software</b> is currently running!");
    // The updater looks at every installed application in update and
    // repair runs, only at the target otherwise.
    EXPECT_EQ(Updater->OnlyTarget, (c.mode == umUpdate || c.mode == umRepair) ? 0 : 1) << int(c.mode);
    // The form goes before the updater, the same order as in TearDown.
    delete SetupForm;
    delete Updater;
    // make_form() and TearDown both test this pointer; left dangling, it would be used again or
    // deleted twice.
    Updater = nullptr;
  }
}

// Targets 1, 2 and 3 give black glass with blue buttons, while 5 and 0 give white glass with gray
// ones. The check boxes take the theme opposite to the glass so that they stand out against it.
TEST_F(WizardTest, ColourSchemeFollowsTheTarget) {
  struct Case {
    std::uint8_t target;
    ui::TNelvo2DTheme glass;
    std::string buttons;
    ui::TNelvo2DTheme boxes;
    std::uint8_t progress;
  };
  const Case cases[] = {
      {1, ui::TNelvo2DTheme::Black, "blue", ui::TNelvo2DTheme::White, 0},
      {2, ui::TNelvo2DTheme::Black, "blue", ui::TNelvo2DTheme::White, 0},
      {3, ui::TNelvo2DTheme::Black, "blue", ui::TNelvo2DTheme::White, 0},
      {5, ui::TNelvo2DTheme::White, "gray", ui::TNelvo2DTheme::Black, 1},
      {0, ui::TNelvo2DTheme::White, "gray", ui::TNelvo2DTheme::Black, 1},
  };
  for (const Case& c : cases) {
    // Set before the form is made, since the colours are checked right after creation.
    core::TargetAppId = c.target;
    make_updater(umSetup);
    TSetupForm& f = make_form();
    EXPECT_EQ(f.Styler()->Theme(), c.glass) << int(c.target);
    EXPECT_EQ(wide_to_utf8(f.ThankYouFrame->ThankYouButton->ColorName), c.buttons) << int(c.target);
    EXPECT_EQ(wide_to_utf8(f.UpToDateFrame->UpToDateButton->ColorName), c.buttons);
    EXPECT_EQ(f.LicenseFrame->LicenseStepCheckBox->Theme, c.boxes);
    EXPECT_EQ(f.ThankYouFrame->ThankYouAutomaticallyLaunchCheckBox->Theme, c.boxes);
    EXPECT_EQ(f.InstallFrame->InstallProgress->Theme, c.progress);
    // The buttons of the network error stay red for every target.
    EXPECT_EQ(wide_to_utf8(f.NetworkErrorFrame->NetworkTryAgainButton->ColorName), "red");
    EXPECT_EQ(wide_to_utf8(f.NetworkErrorFrame->NetworkCloseButton->ColorName), "red");
    delete SetupForm;
    delete Updater;
    Updater = nullptr;
  }
}

TEST_F(WizardTest, SilentFirstShowHidesTheWindowAndRunsNoEntryAction) {
  // The fixture's SetUp clears this flag, so it is set here, before the form exists.
  SilentRun = true;
  TSetupForm& f = make_form();
  f.ShowForm();
  // Gives the form the same millisecond as show_form() does, so that an action merely waiting for
  // the clock would be noticed.
  clock.advance(1);
  EXPECT_FALSE(f.visible());
  EXPECT_FALSE(f.WasShown);
  EXPECT_EQ(f.CurrentFrame, nullptr);
  EXPECT_FALSE(f.Styler()->RightArrowShown());
}

TEST_F(WizardTest, IdleTimerEndsTheRunTwentyMinutesAfterTheLastRestart) {
  RemoveFrame("UpdateFrame");
  TSetupForm& f = show_form();
  // With the millisecond from show_form() the total is kIdleInterval - 1, one short of the limit.
  clock.advance(kIdleInterval - 2);  // 1 ms went by in show_form
  EXPECT_FALSE(terminated());
  f.NextFrame();  // the License frame restarts it
  // Counted from the restart. Had the License frame not restarted the timer, the run would have
  // ended after the first of these milliseconds.
  clock.advance(kIdleInterval - 1);
  EXPECT_FALSE(terminated());
  clock.advance(1);
  EXPECT_TRUE(terminated());
}

TEST_F(WizardTest, FramesThatWaitSwitchTheIdleTimerOff) {
  RemoveFrame("UpdateFrame");
  TSetupForm& f = show_form();
  f.JumpToFrame("UACFrame");
  EXPECT_FALSE(f.IdleTimer->enabled());
  // Goes past the limit, to prove that the timer is really off and not just started again by the
  // jump.
  clock.advance(kIdleInterval + 1000);
  EXPECT_FALSE(terminated());
}

TEST_F(WizardTest, ClosingAsksOnlyOnTheFramesOfTheInstallation) {
  struct Case {
    std::string frame;
    // The number is the index of the button: 0 for Yes, 1 for No, and -1 when the box went away
    // without either, which counts as No.
    std::optional<int> answer;  // queued answer; none: no question expected
    bool closes;
  };
  const Case cases[] = {
      {"LicenseFrame", std::nullopt, true},
      {"WelcomeFrame", std::nullopt, true},
      {"UACFrame", 1, false},          // "No"
      {"InstallFrame", 0, true},       // "Yes"
      {"NelvoRunningFrame", -1, false},  // the box closed otherwise
  };
  for (const Case& c : cases) {
    boxes.asked.clear();
    TSetupForm& f = show_form();
    // Sets the entry directly, without a jump, so the frame's own entry action and its animation
    // stay out of this test.
    FrameIndex = FrameList->IndexOf(c.frame);
    // Queued before close(), which asks at once; an empty queue would answer -1.
    if (c.answer) boxes.answers.push_back(*c.answer);
    f.close();
    EXPECT_EQ(!f.visible(), c.closes) << c.frame;
    if (c.answer) {
      EXPECT_EQ(boxes.asked, Names{"ask:Are you sure you wish to cancel installation process?"}) << c.frame;
    } else {
      EXPECT_TRUE(boxes.asked.empty()) << c.frame;
    }
    delete SetupForm;
    // The list and its index outlive the form, so the index is put back for the next round to
    // start on Welcome.
    FrameIndex = 0;
  }
}

TEST_F(WizardTest, TheKitsQuestionBoxDecidesTheCloseWhileInstalling) {
  SetDialogs(nullptr);  // the kit's own boxes
  // The kit's question box needs this form, which the fixture does not create.
  ui::InfoBoxForm = new ui::TInfoBoxForm();
  for (const auto& [button, closes] : {std::pair{1, false}, std::pair{0, true}}) {
    TSetupForm& f = show_form();
    FrameIndex = FrameList->IndexOf("InstallFrame");
    // close() does not return until the question is answered, so the click is posted beforehand
    // and carried out by the event loop while the box is open. The lambda copies the button's
    // number because it runs later.
    QMetaObject::invokeMethod(
        qApp, [b = button] { gui::testing::click(*ui::InfoBoxForm, *ui::InfoBoxManager->Buttons.at(b).get()); },
        Qt::QueuedConnection);
    f.close();
    EXPECT_EQ(!f.visible(), closes) << button;
    delete SetupForm;
    FrameIndex = 0;
  }
  // TearDown does not know this form; left alive, it would fail the count of live nodes.
  delete ui::InfoBoxForm;
}

TEST_F(WizardTest, ArrowsOfTheGlassFrameMoveBetweenFrames) {
  RemoveFrame("UpdateFrame");
  TSetupForm& f = show_form();
  // Shown by hand, so the click has its target whatever the Welcome frame has done with the arrow.
  f.Styler()->ShowRightArrow();
  gui::testing::click(f, *f.Styler()->RightArrow());
  EXPECT_EQ(f.CurrentEntry(), "LicenseFrame");
  // The License frame shows the left arrow and keeps the right one hidden
  // until its box is ticked.
  EXPECT_TRUE(f.Styler()->LeftArrowShown());
  EXPECT_FALSE(f.Styler()->RightArrowShown());
  gui::testing::click(f, *f.Styler()->LeftArrow());
  EXPECT_EQ(f.CurrentEntry(), "WelcomeFrame");
}

}  // namespace
}  // namespace nelvo::setup
