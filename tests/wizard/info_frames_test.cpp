#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "wizard_fixture.h"

namespace nelvo::setup {
namespace {

using Names = std::vector<std::string>;

// What a writer puts into the pipe `fifo`, up to its close. The wait ends as
// soon as the writer is done; its bound only keeps a broken run from hanging.
std::string ReadPipe(const stdfs::path& fifo) {
  const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "cannot open the pipe";
  std::string out;
  // poll() wakes for data, or for the hang-up once a writer came and went
  // (never before a writer opened the pipe).
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) break;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    else if (n == 0 || errno != EAGAIN) break;
  }
  ::close(fd);
  return out;
}

TEST_F(WizardTest, UninstallWelcomeOffersTheRemovalBoxAndItAloneShowsTheArrow) {
  make_updater(umUninstall);
  TSetupForm& f = show_form();
  ui::TYOXCheckBox* box = f.WelcomeFrame->WelcomeUninstallCheckBox;
  EXPECT_TRUE(box->visible());
  EXPECT_FALSE(box->Checked);
  EXPECT_FLOAT_EQ(box->x(), 494 / 2.0f - box->width() / 2);
  EXPECT_FLOAT_EQ(box->y(), 310);
  EXPECT_EQ(wide_to_utf8(box->Caption->text()).find("I would like to remove <b>Nelvo</b> Plimet from my computer") !=
                std::string::npos,
            true);
  EXPECT_FALSE(f.Styler()->RightArrowShown());
  gui::testing::click(f, *box);
  EXPECT_TRUE(f.Styler()->RightArrowShown());
  gui::testing::click(f, *box);
  EXPECT_FALSE(f.Styler()->RightArrowShown());
}

TEST_F(WizardTest, SetupWelcomeHasNoRemovalBox) {
  TSetupForm& f = show_form();
  EXPECT_FALSE(f.WelcomeFrame->WelcomeUninstallCheckBox->visible());
  ui::TYOXLabel* notice = f.WelcomeFrame->CopyrightLabel;
  EXPECT_FLOAT_EQ(notice->x(), 248 - notice->width() / 2);
  EXPECT_FLOAT_EQ(notice->y(), 340);
}

TEST_F(WizardTest, LicenceNeedsTheAgreeBoxAndKeepsItsStateOnReturn) {
  RemoveFrame("UpdateFrame");
  TSetupForm& f = show_form();
  f.NextFrame();
  TLicenseFrame& l = *f.LicenseFrame;
  EXPECT_FLOAT_EQ(l.y(), 32);
  EXPECT_FALSE(l.LicenseStepCheckBox->Checked);
  EXPECT_FALSE(f.Styler()->RightArrowShown());
  // The licence is the program's own resource, laid out whole.
  EXPECT_TRUE(l.HTMLLayout->Document().toPlainText().contains(QStringLiteral("Nelvo Software Licence Agreement")));
  EXPECT_GT(l.HTMLLayout->height(), l.whitebox->height());
  EXPECT_EQ(l.whitebox->ScrollBar->Extent, static_cast<int>(std::nearbyint(l.HTMLLayout->height())));
  // Every line wraps left of the scroll bar, which lies over the surface's
  // right edge.
  const float text_right = l.whitebox->Surface->x() + l.HTMLLayout->x() + l.HTMLLayout->width();
  EXPECT_GT(l.HTMLLayout->width(), l.whitebox->width() - 40);
  EXPECT_LT(text_right, l.whitebox->ScrollBar->x());
  EXPECT_LE(l.HTMLLayout->Document().size().width(), l.HTMLLayout->width());
  gui::testing::wheel(f, *l.whitebox, -120);
  EXPECT_FLOAT_EQ(l.HTMLLayout->y(), -8);

  l.LicenseStepCheckBox->SetChecked(true);
  l.LicenseStepCheckBox->OnChange(l.LicenseStepCheckBox);
  EXPECT_TRUE(f.Styler()->RightArrowShown());
  f.PreviousFrame();
  f.NextFrame();
  EXPECT_TRUE(l.LicenseStepCheckBox->Checked);
  EXPECT_TRUE(f.Styler()->RightArrowShown());
  EXPECT_FLOAT_EQ(l.HTMLLayout->y(), 0);  // back at the top
}

// The elevation is polkit's (pkexec): the frame says so, names no other
// system's prompt, and its link reaches polkit's manual page through the
// shell layer, here a fake xdg-open that writes what it was given into a
// pipe (the test blocks on the pipe, not on a timer).
TEST_F(WizardTest, AuthorisationFrameSpeaksOfPolkitAndItsLinkOpensTheManualPage) {
  const stdfs::path seen = dir.path() / "seen";
  ASSERT_EQ(::mkfifo(seen.c_str(), 0600), 0);
  const stdfs::path bin = dir.path() / "bin";
  stdfs::create_directories(bin);
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
                                  << seen.string() << "'\n";
  stdfs::permissions(bin / "xdg-open", stdfs::perms::owner_all);
  env.set("PATH", bin.string() + ":/usr/bin:/bin");

  TSetupForm& f = show_form();
  f.JumpToFrame("UACFrame");
  clock.advance(1000);  // the slide is over
  EXPECT_EQ(caption(), "<b>Administrator</b> Authorisation");
  for (const std::string& text : {caption(), wide_to_utf8(f.UACFrame->TopUACDescription->text()),
                                 wide_to_utf8(f.UACFrame->UACDescription->text())}) {
    for (const char* word : {"Windows", "Microsoft", "Vista", "User Account Control", "UAC"}) {
      EXPECT_EQ(text.find(word), std::string::npos) << word << " in " << text;
    }
  }
  EXPECT_NE(wide_to_utf8(f.UACFrame->UACDescription->text()).find("pkexec"), std::string::npos);

  ui::TYOXHTMLText* text = f.UACFrame->UACDescription;
  // Find the link's place in the laid-out text and click it.
  std::optional<QPointF> at;
  for (float y = 0; y < text->height() && !at; y += 2) {
    for (float x = 0; x < text->width() && !at; x += 4) {
      if (!text->RenderAt(true, x, y).empty()) at = QPointF(x, y);
    }
  }
  ASSERT_TRUE(at);
  const QPoint p = text->local_to_form(*at).toPoint();
  gui::testing::press_at(f, p);
  gui::testing::release_at(f, p);
  EXPECT_EQ(ReadPipe(seen), wide_to_utf8(WideString(kAuthorisationHelpAddress)) + "\n");
  EXPECT_EQ(wide_to_utf8(WideString(kAuthorisationHelpAddress)),
            "https://www.freedesktop.org/software/polkit/docs/latest/polkit.8.html");
}

TEST_F(WizardTest, UacFrameShowsTheLeftArrowOnlyWhenItCanGoBack) {
  const std::pair<TUpdateMode, bool> cases[] = {
      {umSetup, false}, {umUninstall, true}, {umUpdate, true}, {umRepair, true}};
  for (const auto& [mode, left] : cases) {
    make_updater(mode);
    TSetupForm& f = show_form();
    f.Styler()->HideLeftArrow();
    f.JumpToFrame("UACFrame");
    EXPECT_EQ(f.Styler()->LeftArrowShown(), left) << int(mode);
    EXPECT_TRUE(f.Styler()->RightArrowShown());
    EXPECT_FALSE(f.IdleTimer->enabled());
    delete SetupForm;
    delete Updater;
    Updater = nullptr;
    FrameIndex = 0;
  }
}

TEST_F(WizardTest, AnUpdateRunWithNothingToDoPrunesTheInstallationFrames) {
  serve(suite("1.0.0"));
  for (const char* k : {"update", "libraries", "plimet"}) set_installed(k, "1.0.0");
  make_updater(umUpdate);
  TSetupForm& f = make_form();
  run_updater();  // before the first show: the window is not there to trim
  EXPECT_TRUE(terminated());
  gui::Application::instance().reset();
  f.ShowForm();
  clock.advance(1);
  EXPECT_EQ(frames(), (Names{"WelcomeFrame", "NoInternetFrame", "UpToDateFrame"}));
  EXPECT_TRUE(f.Styler()->RightArrowShown());
}

}  // namespace
}  // namespace nelvo::setup

namespace nelvo::setup {
namespace {

TEST_F(WizardTest, EachFrameEntryPlaysItsPicture) {
  struct Case {
    std::uint8_t target;
    std::string frame;
    std::string folder;  // "" none played
    std::int32_t cycle_delay;
  };
  const Case cases[] = {
      {1, "WelcomeFrame", "skorra256", 512}, {2, "WelcomeFrame", "plimet256", 512},
      {5, "WelcomeFrame", "sennio256", 512}, {4, "WelcomeFrame", "", 512},
      {2, "UACFrame", "uac256_37", 0},       {2, "UpToDateFrame", "nelvo256", 0},
      {2, "NetworkErrorFrame", "error256", 0}, {2, "NoInternetFrame", "error256", 0},
      {2, "ThankYouFrame", "nelvo256", 0},   {2, "NelvoRunningFrame", "nelvo256", 0},
  };
  for (const Case& c : cases) {
    core::TargetAppId = c.target;
    make_updater(umSetup);
    TSetupForm& f = show_form();
    f.Animator->Stop();
    f.JumpToFrame(c.frame);
    EXPECT_EQ(wide_to_utf8(f.Animator->Folder()), c.folder)
        << c.frame << " " << int(c.target);
    EXPECT_EQ(f.Animator->CycleDelay, c.cycle_delay) << c.frame;
    delete SetupForm;
    delete Updater;
    Updater = nullptr;
    FrameIndex = 0;
  }
}

}  // namespace
}  // namespace nelvo::setup
