// The storage-location page: tiles, loading and saving a row, the
// unavailable state of another computer, deletion, and the text helpers.
#include <gtest/gtest.h>

#include "settings_fixture.h"

namespace nelvo::settings {
namespace {

// Six rows of mixed kinds: 0, 1, 3 and 5 are devices, while 2 and 4 are servers that get no tile.
// A tile's position therefore differs from its row index after the second tile, which the colour
// checks rely on.
class StorageTest : public SettingsTest {
 protected:
  // The base SetUp has to run first, because it creates g_uid, which receives the rows, and g_os,
  // which own_id asks.
  void SetUp() override {
    SettingsTest::SetUp();
    add_location(own_id(), u"Win", u"This pc");
    add_location(u"AAAA", u"Lin", u"Laptop");
    add_location(u"S1", u"FTP", u"Server one");
    add_location(u"BBBB", u"Mac", u"Studio");
    add_location(u"S2", u"SFTP", u"Server two");
    add_location(u"CCCC", u"Android", u"Phone");
    uid::g_uid->set_location_value_at(1, "socks_port", std::int64_t{0});
    uid::g_uid->set_location_value_at(0, "upload_band_allow", std::int64_t{250});
  }
  // The fixture's window member owns the form, so the returned page stays valid until make_window
  // runs again or TearDown resets it.
  TStorageFrame& page() {
    TYOXSettingsForm& w = make_window();
    w.ShowFrame(u"StorageFrame", 0);
    return *w.StorageFrame;
  }
};

TEST_F(StorageTest, DeviceRowsGetTilesInAlternatingColoursAndTheOwnTileNoDeleteButton) {
  TStorageFrame& p = page();
  ASSERT_EQ(p.LocationElements.size(), 4u);
  // Made with fills by row index (rows 0, 1, 3 and 5: odd white, even
  // grey); selecting the first tile gives the others their colours by
  // position.
  const std::uint32_t made[] = {kTileGrey, kTileWhite, kTileWhite, kTileWhite};
  // Position 2 holds row 3: it is made white because 3 is odd, and turns grey once colours go by
  // position.
  const std::uint32_t shown[] = {kTileSelected, kTileWhite, kTileGrey, kTileWhite};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(static_cast<std::uint32_t>(p.LocationElements[i].Tile->tag()), made[i]) << i;
    EXPECT_EQ(p.LocationElements[i].Tile->fill().rgba(), shown[i]) << i;
  }
  // Tiles are stacked at a pitch of 32 below a margin of 1, so their tops are at 1, 33, 65 and 97.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(p.LocationElements[i].Tile->y(), 1 + 32 * static_cast<float>(i));
  EXPECT_FALSE(p.LocationElements[0].DeleteButton->visible());
  EXPECT_TRUE(p.LocationElements[1].DeleteButton->visible());
  EXPECT_EQ(p.SelectedIndex, 0);
  EXPECT_TRUE(p.IndexBox->enabled());
  EXPECT_EQ(p.UploadLabel->text(), u"Upload 250.00 kb/s");
}

// This computer runs Linux: its tile shows the Linux badge while its row
// keeps the stored type "Win" that profiles and peers rely on; the tiles
// of the other devices keep the badge they had.
TEST_F(StorageTest, ThisComputersTileShowsTheLinuxBadgeAndKeepsItsStoredType) {
  TStorageFrame& p = page();
  ASSERT_EQ(p.LocationElements.size(), 4u);
  auto skin = [](const WideString& name) {
    gui::Image image;
    ui::LoadResourceImage(image, name);
    return image.bitmap();
  };
  EXPECT_EQ(p.LocationElements[0].LocationId, own_id());
  EXPECT_EQ(p.LocationElements[0].Icon->bitmap(), skin(u"protocol_linux_on"));
  // If both names loaded the same picture, the check above would pass without proving anything.
  EXPECT_NE(skin(u"protocol_linux_on"), skin(u"protocol_windows_on"));
  // The Lin, Mac and Android rows all carry the Windows badge, so the badge does not follow the
  // stored type of another device.
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(p.LocationElements[i].Icon->bitmap(), skin(u"protocol_windows_on")) << i;
  EXPECT_EQ(uid::g_uid->location_value_at(0, "location_type"), uid::Variant(WideString(u"Win")));
}

TEST_F(StorageTest, SlidersNameTheirValuesAndSaveOnlyOutsideLoading) {
  TStorageFrame& p = page();
  // Zero means no limit, so the label changes its wording instead of printing 0.00, and the row
  // stores the plain 0.
  p.UploadLimitChange(0);
  EXPECT_EQ(p.UploadLabel->text(), u"Unlimited upload");
  EXPECT_EQ(uid::g_uid->location_value_at(0, "upload_band_allow"), uid::Variant(std::int64_t{0}));
  p.DownloadLimitChange(1234.5f);
  EXPECT_EQ(p.DownloadLabel->text(), u"Download 1,234.50 kb/s");
  const struct {
    float value;
    const char16_t* name;
  } priorities[] = {{3.5f, u"Higher"}, {2.5f, u"Lower"}, {0, u"Idle"}, {5, u"Highest"}};
  // The values 3.5 and 2.5 lie between two steps and pin down which name a fraction gets. The
  // order matters too: 5 comes last, so it is the priority expected in the row after the loop.
  for (const auto& c : priorities) {
    p.PriorityChange(c.value);
    EXPECT_EQ(p.PriorityLabel->text(), c.name) << c.value;
  }
  EXPECT_EQ(uid::g_uid->location_value_at(0, "index_priority"), uid::Variant(std::int64_t{5}));
  // A number edit keeps its leading digits.
  p.UploadsEdit->SetText(u"42abc");
  p.SaveLocationSettings();
  EXPECT_EQ(uid::g_uid->location_value_at(0, "limit_upload"), uid::Variant(std::int64_t{42}));
}

TEST_F(StorageTest, AnotherComputerShowsUnavailableAndAnEmptyPortField) {
  TStorageFrame& p = page();
  // Tile 1 is the Laptop row, whose socks_port was set to 0 in SetUp. The port field shows that
  // zero as empty text.
  p.LocationTileClick(p.LocationElements[1].Tile);
  EXPECT_EQ(p.SelectedIndex, 1);
  EXPECT_EQ(p.ProxyPortEdit->GetText(), u"");
  EXPECT_EQ(p.FileStatus->text(), u"Unavailable");
  EXPECT_EQ(p.FolderStatus->text(), u"Unavailable");
  EXPECT_EQ(p.SizeStatus->text(), u"Unavailable");
  EXPECT_FLOAT_EQ(p.IndexFilesProgress->Maximum, 0);
  EXPECT_FALSE(p.IndexBox->enabled());
  // Loading a row writes nothing back.
  EXPECT_EQ(uid::g_uid->location_value_at(1, "limit_upload"), uid::schema_default(false, "location/limit_upload"));

  platform::gui::Rectangle stray;
  stray.set_tag_string(u"NO-SUCH-ROW");
  // The click handler looks the row up by the sender's tag string. An unknown tag reports an error
  // and leaves the selection on tile 1. The exact comparison of asked also shows that the valid
  // click before it raised no message.
  p.LocationTileClick(&stray);
  EXPECT_EQ(dialogs.asked, std::vector<std::string>{"error:Location index is out of bounds!"});
  EXPECT_EQ(p.SelectedIndex, 1);
}

TEST_F(StorageTest, DeleteAsksAndOnYesMarksTheRowDeleted) {
  TStorageFrame& p = page();
  // Answers are button indexes taken from the front of the queue: 1 declines, so the first click
  // leaves all six rows, and 0 is yes. With the queue empty, Ask would return -1.
  dialogs.answers = {1, 0};
  p.DeleteLocationClick(p.LocationElements[1].DeleteButton);
  EXPECT_EQ(uid::g_uid->location_count(), 6);
  p.DeleteLocationClick(p.LocationElements[1].DeleteButton);
  ASSERT_EQ(dialogs.asked.size(), 2u);
  EXPECT_EQ(dialogs.asked[1],
            "ask:You are about to delete location <b>Laptop</b>. Next time you login from that location, it will be "
            "mounted with your profile automatically. Are you sure you wish to do that?");
  EXPECT_EQ(uid::g_uid->location_count(), 5);
  // The row count has already dropped, but the tiles are counted after the driven clock moves on,
  // so that a delayed rebuild has had its turn.
  clock.advance(100);
  EXPECT_EQ(p.LocationElements.size(), 3u);
}

TEST_F(StorageTest, MiddleEllipsisKeepsFittingTextAndShortensLongText) {
  TStorageFrame& p = page();
  EXPECT_EQ(MiddleEllipsisText(p.UploadLabel, u"short", 200), u"short");
  const WideString long_text = u"a rather long location alias that cannot fit in the label at all";
  const WideString cut = MiddleEllipsisText(p.UploadLabel, long_text, 80);
  EXPECT_NE(cut.find(u"..."), WideString::npos);
  EXPECT_LT(cut.size(), long_text.size());
  // The cut is taken from the middle, so the first letter of "a rather" and the last of "all" both
  // survive around the dots.
  EXPECT_EQ(cut.front(), u'a');
  EXPECT_EQ(cut.back(), u'l');
}

}  // namespace
}  // namespace nelvo::settings
