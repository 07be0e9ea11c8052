// The settings window's navigation: history, back arrow, fitting and
// centring, the fade-in, and the dispatch of entry actions.
#include <gtest/gtest.h>

#include "settings_fixture.h"

namespace nelvo::settings {
namespace {

// The parameter is the theme passed to ShowFrame: 1 selects the black theme and 0 the white one.
class WindowTest : public SettingsTest, public ::testing::WithParamInterface<int> {};

// The main form has to exist before ShowFrame, which centres the window over it.
TEST_P(WindowTest, ShowFrameStartsOneEntryHistoryFittedAndCentredOverTheMainForm) {
  make_main_form();
  TYOXSettingsForm& w = make_window();
  w.ShowFrame(u"NelvoPrivacyPolicyFrame", static_cast<std::uint8_t>(GetParam()));
  EXPECT_EQ(w.PageHistory, std::vector<WideString>{u"NelvoPrivacyPolicyFrame"});
  EXPECT_EQ(w.PageIndex, 0);
  EXPECT_FALSE(w.BackArrowShown());
  // 700 x 476 + 96 x 124.
  EXPECT_EQ(w.width(), 796);
  EXPECT_EQ(w.height(), 600);
  // The main form's centre is at x = 100 + 500 = 600, and half of the width 796 is 398, so left is
  // 202. In the same way top is 500 - 300 = 200.
  EXPECT_EQ(w.left(), 100 + 500 - 398);
  EXPECT_EQ(w.top(), 100 + 400 - 300);
  EXPECT_TRUE(w.NelvoPrivacyPolicyFrame->visible());
  EXPECT_EQ(w.DialogStyler->Theme, GetParam() == 1 ? ui::TNelvo2DTheme::Black : ui::TNelvo2DTheme::White);
  EXPECT_EQ(w.DialogStyler->GetCaption(), w.NelvoPrivacyPolicyFrame->tag_string());
}

TEST_P(WindowTest, SubPageKeepsTheCentreShowsTheBackArrowAndFadesIn) {
  TYOXSettingsForm& w = make_window();
  w.ShowFrame(u"NelvoFrame", static_cast<std::uint8_t>(GetParam()));
  // The centre is kept in doubles before the page changes size. The later comparisons allow one
  // pixel, because an odd difference in size cannot be split evenly between whole pixel positions.
  const double cx = w.left() + w.width() / 2.0, cy = w.top() + w.height() / 2.0;
  // Time for the first page's own fade-in to end, so that what follows measures the sub-page
  // alone.
  clock.advance(1000);
  w.PushFrame(u"NelvoAboutFrame");
  EXPECT_EQ(w.PageIndex, 1);
  EXPECT_TRUE(w.BackArrowShown());
  EXPECT_FALSE(w.NelvoFrame->visible());
  EXPECT_TRUE(w.NelvoAboutFrame->visible());
  EXPECT_EQ(w.width(), 690 + 96);
  EXPECT_EQ(w.height(), 580 + 124);
  EXPECT_NEAR(w.left() + w.width() / 2.0, cx, 1);
  EXPECT_NEAR(w.top() + w.height() / 2.0, cy, 1);
  EXPECT_FLOAT_EQ(w.NelvoAboutFrame->x(), 20);
  EXPECT_FLOAT_EQ(w.NelvoAboutFrame->opacity(), 0);
  clock.advance(100);
  // The fade starts after a pause: 100 ms after the push the page is still fully transparent, and
  // at 400 ms it is opaque.
  EXPECT_FLOAT_EQ(w.NelvoAboutFrame->opacity(), 0);
  clock.advance(300);
  EXPECT_FLOAT_EQ(w.NelvoAboutFrame->opacity(), 1);

  // The back arrow goes the same way back and lowers PageIndex.
  w.PreviousFrame();
  EXPECT_EQ(w.PageIndex, 0);
  EXPECT_FALSE(w.BackArrowShown());
  EXPECT_TRUE(w.NelvoFrame->visible());
  EXPECT_FALSE(w.NelvoAboutFrame->visible());
  EXPECT_NEAR(w.left() + w.width() / 2.0, cx, 1);
}

TEST_P(WindowTest, WelcomeTilesOpenTheirAreasAndTheWelcomePageNeverShowsTheBackArrow) {
  TYOXSettingsForm& w = make_window();
  w.ShowFrame(u"WelcomeFrame", static_cast<std::uint8_t>(GetParam()));
  ASSERT_EQ(w.WelcomeFrame->Tiles.size(), 5u);
  w.show();
  platform::gui::testing::click(w, *w.WelcomeFrame->Tiles[4].image);
  EXPECT_TRUE(w.NelvoFrame->visible());
  EXPECT_EQ(w.PageIndex, 1);
  // Back to the welcome page through the history, then forward again.
  w.PushFrame(u"WelcomeFrame");
  EXPECT_EQ(w.PageIndex, 2);
  // A position above 0 is not enough for the back arrow. The welcome page hides it even as the
  // third entry of the history.
  EXPECT_FALSE(w.BackArrowShown());
}

// Every page of a tile's area is reached from the welcome page with clicks:
// the tile opens the area's first page, a link there opens the other page
// as a sub-page, and the back arrow returns along the history.
TEST_P(WindowTest, EveryPageOfAnAreaIsReachedFromItsTile) {
  TYOXSettingsForm& w = make_window();
  struct Case {
    std::size_t tile;
    const char16_t* first;
    std::function<ui::TYOXHTMLText*()> link;
    const char16_t* page;
  };
  // The links are lambdas so that each pointer is read from its page when the case runs, after the
  // tile has opened the area, and not while this table is built.
  const Case cases[] = {
      {0, u"ProfileEditFrame", [&] { return w.ProfileEditFrame->CredentialsLink; }, u"ProfilePasswordFrame"},
      {1, u"UpdateConfigureFrame", [&] { return w.UpdateConfigureFrame->UninstallLink; }, u"UpdateUninstallFrame"},
      {2, u"AudioSettingsFrame", [&] { return w.AudioSettingsFrame->BackgroundLink; }, u"BackgroundSettingsFrame"},
      {2, u"AudioSettingsFrame", [&] { return w.AudioSettingsFrame->GraphicsLink; }, u"GraphicsRenderingFrame"},
      {3, u"StorageFrame", [&] { return w.StorageFrame->RemoteServicesLink; }, u"RemoteServicesFrame"},
      {4, u"NelvoFrame", [&] { return w.NelvoFrame->AboutUsLabel; }, u"NelvoAboutFrame"},
      {4, u"NelvoFrame", [&] { return w.NelvoFrame->ContactUsLabel; }, u"NelvoContactFrame"},
      {4, u"NelvoFrame", [&] { return w.NelvoFrame->PrivacyPolicyLabel; }, u"NelvoPrivacyPolicyFrame"},
  };
  w.show();
  for (const Case& c : cases) {
    SCOPED_TRACE(wide_to_utf8(c.page));
    // ShowFrame starts the history afresh, which is why each case can expect exactly three entries
    // whatever the case before it left behind.
    w.ShowFrame(u"WelcomeFrame", static_cast<std::uint8_t>(GetParam()));
    // The 400 ms cover the pause and the fade, so the click meets a page that has finished
    // appearing.
    clock.advance(400);
    platform::gui::testing::click(w, *w.WelcomeFrame->Tiles[c.tile].image);
    ASSERT_TRUE(w.FindFrame(c.first)->visible());
    clock.advance(400);
    ui::TYOXHTMLText* link = c.link();
    ASSERT_TRUE(link->visible());
    // The link lies inside its page, where a person can see and click it.
    const QRectF page(0, 0, w.FindFrame(c.first)->width(), w.FindFrame(c.first)->height());
    // The page rectangle starts at 0, 0 because a link's position is relative to the page that
    // holds it.
    EXPECT_TRUE(page.contains(QRectF(link->x(), link->y(), link->width(), link->height())));
    platform::gui::testing::click(w, *link);
    EXPECT_TRUE(w.FindFrame(c.page)->visible());
    EXPECT_FALSE(w.FindFrame(c.first)->visible());
    EXPECT_EQ(w.PageHistory, (std::vector<WideString>{u"WelcomeFrame", c.first, c.page}));
    EXPECT_TRUE(w.BackArrowShown());
    w.PreviousFrame();
    EXPECT_TRUE(w.FindFrame(c.first)->visible());
  }
  w.hide();
}

// Each TEST_P above runs twice, once per theme. A new test that ignores the theme belongs in a
// TEST_F, like the one below.
INSTANTIATE_TEST_SUITE_P(Themes, WindowTest, ::testing::Values(0, 1));

// The checks after the arrow cover state that other pages set up: the configured adapter, the
// uninstall list and the remote-services timer. Opening this page must leave them all at rest and
// raise no dialog.
TEST_F(SettingsTest, VideoSettingsPageOnlySetsTheArrows) {
  TYOXSettingsForm& w = make_window();
  w.ShowFrame(u"WelcomeFrame", 0);
  w.PushFrame(u"VideoSettingsFrame");
  EXPECT_TRUE(w.VideoSettingsFrame->visible());
  EXPECT_TRUE(w.BackArrowShown());
  EXPECT_EQ(w.ConfiguredAdapter, nullptr);
  EXPECT_TRUE(w.UninstallElements.empty());
  EXPECT_FALSE(w.RemoteServicesTimer->enabled());
  EXPECT_TRUE(dialogs.asked.empty());
}

}  // namespace
}  // namespace nelvo::settings
