// The profile, update, uninstall and product pages.
#include <gtest/gtest.h>

#include <QImage>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fs/cache.h"
#include "panels/contact_tile.h"
#include "settings_fixture.h"
#include "ui/kit.h"

namespace nelvo::settings {
namespace {

namespace stdfs = std::filesystem;

// The picture is encrypted by the gpg program, not by the code under test, so the page has to read
// a file it did not write itself. The page is then entered three times: with the right key, with a
// wrong one, and with the file gone.
TEST_F(SettingsTest, ProfilePageReadsTheAvatarThatGpgEncrypted) {
  const WideString path = TYOXSettingsForm::AvatarFilePath();
  EXPECT_EQ(path, fs::g_fs->sync_folder() + fs::tcache().avatar_file_name(u"me") + u".pgp");

  // A picture encrypted with the profile's key by gpg itself.
  const stdfs::path work = m_root.path() / "gpg";
  // gpg gets a home directory of its own inside the sandbox, which keeps the keyring and settings
  // of whoever runs the test out of it.
  stdfs::create_directories(work / "home");
  // gpg complains about a home directory that other users can reach, so only the owner keeps
  // access.
  stdfs::permissions(work / "home", stdfs::perms::owner_all);
  QImage picture(16, 16, QImage::Format_ARGB32);
  picture.fill(QColor(10, 200, 30));
  ASSERT_TRUE(picture.save(QString::fromStdString((work / "avatar.png").string()), "PNG"));
  // gpg does not create missing directories for its output file.
  stdfs::create_directories(stdfs::path(wide_to_utf8(path)).parent_path());
  // Batch mode with loopback pinentry takes the passphrase from the command line, so nothing waits
  // for input. It has to equal the avatar_key stored in the profile below, or the page could not
  // open the file.
  const std::string command = "gpg --homedir '" + (work / "home").string() +
                              "' --batch --yes --quiet --pinentry-mode loopback --passphrase 'avatar-key' "
                              "--symmetric -o '" + wide_to_utf8(path) + "' '" + (work / "avatar.png").string() +
                              "' 2>/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  uid::g_uid->set_profile_value("avatar_available", true);
  uid::g_uid->set_profile_value("avatar_key", WideString(u"avatar-key"));
  uid::g_uid->set_profile_value("alias", WideString(u"Nick"));

  TYOXSettingsForm& w = make_window();
  w.ShowFrame(u"ProfileEditFrame", 0);
  EXPECT_TRUE(w.ProfileEditFrame->AvatarTile->AvatarPresent);
  EXPECT_EQ(w.ProfileEditFrame->NameEdit->GetText(), u"Nick");
  // Entering the page has just filled the name field, and that alone must not enable saving.
  EXPECT_FALSE(w.ProfileEditFrame->SaveButton->enabled());
  // No media facade here: no webcam.
  EXPECT_FALSE(w.ProfileEditFrame->WebcamButton->enabled());
  EXPECT_LT(w.ProfileEditFrame->WebcamButton->opacity(), 0.5f) << "and looks it";
  EXPECT_EQ(uid::g_uid->profile_value("avatar_available"), uid::Variant(WideString(u"True")));  // stored as text

  // A wrong key shows no avatar and leaves the user's file alone.
  uid::g_uid->set_profile_value("avatar_key", WideString(u"wrong"));
  // Another page is shown in between, so that the profile page is entered anew under the changed
  // key.
  w.ShowFrame(u"WelcomeFrame", 0);
  w.PushFrame(u"ProfileEditFrame");
  EXPECT_TRUE(stdfs::exists(wide_to_utf8(path)));

  // A missing file turns the setting off.
  stdfs::remove(wide_to_utf8(path));
  w.ShowFrame(u"ProfileEditFrame", 1);
  EXPECT_EQ(uid::g_uid->profile_value("avatar_available"), uid::Variant(WideString(u"False")));
}

// The picture button: the chosen file becomes the avatar the page's tile
// shows and the profile's key opens; a file that is no picture is refused
// with its reason and changes nothing; choosing nothing changes nothing.
TEST_F(SettingsTest, ProfilePageTakesTheAvatarFromAPictureFile) {
  uid::g_uid->state = uid::TUIDState::signed_in;
  const stdfs::path picture = m_root.path() / "me.png";
  QImage drawn(48, 48, QImage::Format_RGB32);
  drawn.fill(QColor(200, 60, 40));
  ASSERT_TRUE(drawn.save(QString::fromStdString(picture.string()), "PNG"));
  // The name ends in .png but the content is text, so the refusal below has to come from the
  // content and not from the extension.
  const stdfs::path text = m_root.path() / "notes.png";
  std::ofstream(text) << "no picture";
  WideString chosen;
  // The chooser returns whatever the local variable holds at the time of the click, and an empty
  // path stands for choosing nothing. Each step below therefore only assigns the variable before
  // it presses the button.
  AvatarPictureChooser() = [&] { return chosen; };
  // Gives an empty string when the stored value is not text, so a key that was never set compares
  // equal to u"".
  auto key = [] {
    const uid::Variant v = uid::g_uid->profile_value("avatar_key");
    const auto* t = std::get_if<WideString>(&v);
    return t != nullptr ? *t : WideString();
  };

  TYOXSettingsForm& w = make_window();
  w.ShowFrame(u"ProfileEditFrame", 0);
  EXPECT_FALSE(w.ProfileEditFrame->AvatarTile->AvatarPresent);
  w.ProfileEditFrame->PictureButton->on_click(*w.ProfileEditFrame->PictureButton);
  EXPECT_EQ(key(), u"") << "nothing chosen";

  chosen = utf8_to_wide(text.string());
  w.ProfileEditFrame->PictureButton->on_click(*w.ProfileEditFrame->PictureButton);
  // The whole list is compared, so this also proves that the earlier click with nothing chosen
  // raised no message.
  EXPECT_EQ(dialogs.asked,
            std::vector<std::string>{"error:The avatar was not changed: the file is not a picture this program reads."});
  EXPECT_EQ(key(), u"");
  // The refusal must come before anything is written: neither a key nor an avatar file is left
  // behind.
  EXPECT_FALSE(stdfs::exists(wide_to_utf8(TYOXSettingsForm::AvatarFilePath())));

  chosen = utf8_to_wide(picture.string());
  w.ProfileEditFrame->PictureButton->on_click(*w.ProfileEditFrame->PictureButton);
  // Still only the one message from the refused file: a successful change raises none.
  EXPECT_EQ(dialogs.asked.size(), 1u);
  EXPECT_TRUE(w.ProfileEditFrame->AvatarTile->AvatarPresent);
  // The key was empty up to this point, so these 20 characters were made by the change itself.
  EXPECT_EQ(key().size(), 20u);
  // The page shows it again when it is entered anew: from the file, with
  // the profile's key.
  w.ShowFrame(u"WelcomeFrame", 0);
  w.ShowFrame(u"ProfileEditFrame", 0);
  EXPECT_TRUE(w.ProfileEditFrame->AvatarTile->AvatarPresent);
  EXPECT_EQ(uid::g_uid->profile_value("avatar_available"), uid::Variant(WideString(u"True")));
  // The chooser refers to a local variable of this test, so it must not outlive it.
  ResetAvatarPictureChooser();
}

// The picture follows the tile and the key follows the order of clicks. Tile index 2 gives
// sprite3.png, index 4 gives sprite5.png, and they land in background_1 and background_2 because
// those are filled first.
TEST_F(SettingsTest, BackgroundTilesFillTheFreeBackgroundKeysInTurn) {
  TYOXSettingsForm& w = make_window();
  w.ShowFrame(u"BackgroundSettingsFrame", 0);
  ASSERT_EQ(w.BackgroundSettingsFrame->Tiles.size(), 6u);
  w.BackgroundMouseClick(w.BackgroundSettingsFrame->Tiles[2]);
  w.BackgroundMouseClick(w.BackgroundSettingsFrame->Tiles[4]);
  EXPECT_EQ(uid::g_uid->config_value("background_1"), uid::Variant(WideString(u"sprite3.png")));
  EXPECT_EQ(uid::g_uid->config_value("background_2"), uid::Variant(WideString(u"sprite5.png")));
}

TEST_F(SettingsTest, ProfilePasswordPageShowsTheUserName) {
  TYOXSettingsForm& w = make_window();
  w.ShowFrame(u"ProfilePasswordFrame", 0);
  EXPECT_EQ(w.ProfilePasswordFrame->LoginEdit->GetText(), u"tester");
}

// The page changes the credentials through the store: a wrong current
// password or a mismatch changes nothing, every typed password is cleared
// from the page and never appears in a message.
TEST_F(SettingsTest, ProfilePasswordPageChangesTheCredentials) {
  // A static member, so the value applies to the whole process and not just to this test's store.
  uid::tuid::credential_iterations = 1000;
  uid::g_uid->user_name.clear();
  // An empty string is the success result; any other text would be the reason for a refusal.
  ASSERT_EQ(uid::g_uid->register_credentials(u"tester", u"old secret"), u"");
  // Kept for comparison: changing the user name must leave the alias as it is.
  const WideString pin = uid::g_uid->alias;
  TYOXSettingsForm& w = make_window();
  w.ShowFrame(u"ProfilePasswordFrame", 0);
  auto* f = w.ProfilePasswordFrame;
  // Fills all four fields on each call, because the page clears the password fields after a save.
  // It returns the newest message, so it relies on every save raising one; the prefix "error:" or
  // "ask:" tells a refusal from a success.
  auto save = [&](const WideString& user, const WideString& current, const WideString& next, const WideString& again) {
    f->LoginEdit->SetText(user);
    f->CurrentPasswordEdit->SetText(current);
    f->NewPasswordEdit->SetText(next);
    f->RepeatPasswordEdit->SetText(again);
    platform::gui::testing::click(w, *f->SaveButton);
    return dialogs.asked.back();
  };
  // Each of the three refusals has a single thing wrong, so the message shows which check stopped
  // it: first the repetition, then the current password, then the empty name.
  EXPECT_EQ(save(u"ann", u"old secret", u"new one", u"new two"), "error:The new passwords do not match.");
  EXPECT_EQ(save(u"ann", u"guess", u"new one", u"new one"), "error:The current password is wrong.");
  EXPECT_EQ(save(u"", u"old secret", u"new one", u"new one"), "error:Enter a username and a password.");
  // After three refusals the original pair must still open the profile.
  EXPECT_TRUE(uid::g_uid->credentials_match(u"tester", u"old secret"));
  EXPECT_EQ(save(u"ann", u"old secret", u"new one", u"new one"), "ask:Your credentials were changed.");
  for (auto* e : {f->CurrentPasswordEdit, f->NewPasswordEdit, f->RepeatPasswordEdit}) EXPECT_EQ(e->GetText(), u"");
  EXPECT_FALSE(uid::g_uid->credentials_match(u"tester", u"old secret"));
  EXPECT_TRUE(uid::g_uid->credentials_match(u"ann", u"new one"));
  EXPECT_EQ(uid::g_uid->user_name, u"ann");
  EXPECT_EQ(uid::g_uid->alias, pin);
  // An empty new password keeps the current one under the new name.
  EXPECT_EQ(save(u"bea", u"new one", u"", u""), "ask:Your credentials were changed.");
  EXPECT_TRUE(uid::g_uid->credentials_match(u"bea", u"new one"));
  // Goes through the messages of refused and accepted saves alike. The fixed texts contain neither
  // search word: "The new passwords do not match." has "new" but not "new one", so a hit means
  // that a typed password leaked into a message.
  for (const auto& m : dialogs.asked) {
    EXPECT_EQ(m.find("secret"), std::string::npos) << m;
    EXPECT_EQ(m.find("new one"), std::string::npos) << m;
  }
}

TEST_F(SettingsTest, UpdateSwitchesShowTheirDefaultsAndStoreTheirKeys) {
  TYOXSettingsForm& w = make_window();
  w.ShowFrame(u"UpdateConfigureFrame", 0);
  auto* f = w.UpdateConfigureFrame;
  // Nothing has been stored by this test yet, so the three boxes show their defaults, which are
  // all on.
  EXPECT_TRUE(f->SystemUpdateBox->Checked);
  EXPECT_TRUE(f->AppUpdateBox->Checked);
  EXPECT_TRUE(f->BetaTesterBox->Checked);
  w.show();
  // One click has to change two things: the box on the page and the stored switch that the rest of
  // the program reads.
  platform::gui::testing::click(w, *f->BetaTesterBox->EmptyImage);
  EXPECT_FALSE(f->BetaTesterBox->Checked);
  EXPECT_FALSE(uid::config_switch("beta_tester"));
}

TEST_F(SettingsTest, UninstallListRowsFillTheDetailsAndRelaunchThisProgram) {
  // Replaces the lookup of installed programs with three fixed entries, so the rows do not depend
  // on the machine. The sizes are 1, 2 and 3 times 1048576 bytes, which keeps the size labels
  // apart.
  InstalledApplications() = [] {
    std::vector<setup::TRemoteApplicationInfo> apps(3);
    const struct {
      std::uint8_t id;
      const char16_t* name;
      const char16_t* version;
    } rows[] = {{1, u"<b>Nelvo</b> Skorra", u"0.9.120"}, {2, u"<b>Nelvo</b> Plimet", u"1.0.31"},
                {7, u"<b>Nelvo</b> Gorrin", u"0.0.1"}};
    for (int i = 0; i < 3; ++i) {
      apps[static_cast<std::size_t>(i)].id = rows[i].id;
      apps[static_cast<std::size_t>(i)].fullname = rows[i].name;
      apps[static_cast<std::size_t>(i)].version = rows[i].version;
      apps[static_cast<std::size_t>(i)].winsize = 1048576 * (i + 1);
    }
    return apps;
  };
  TYOXSettingsForm& w = make_window();
  w.ShowFrame(u"UpdateUninstallFrame", 0);
  auto* f = w.UpdateUninstallFrame;
  ASSERT_EQ(w.UninstallElements.size(), 3u);
  // Rows start at 1 and follow every 32 units: 1, 33, 65. Their fills alternate, beginning with
  // grey.
  const float tops[] = {1, 33, 65};
  const std::uint32_t fills[] = {kTileGrey, kTileWhite, kTileGrey};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_FLOAT_EQ(w.UninstallElements[i].UpdateFrame->y(), tops[i]);
    EXPECT_EQ(w.UninstallElements[i].UpdateFrame->fill().rgba(), fills[i]);
  }
  // Until a row is chosen there is nothing to act on, so the button is off and the name is a
  // placeholder.
  EXPECT_FALSE(f->RepairButton->enabled());
  EXPECT_EQ(f->UninstallApp->text(), u"...");
  w.show();
  // Row index 1 is the entry with id 2, and that id, not the index, must appear in the relaunch
  // arguments below.
  platform::gui::testing::click(w, *w.UninstallElements[1].UpdateFrame);
  EXPECT_EQ(f->UninstallApp->text(), u"<b>Nelvo</b> Plimet");
  EXPECT_EQ(f->UninstallVersion->text(), u"1.0.31");
  EXPECT_EQ(f->UninstallSize->text(), w.UninstallElements[1].UpdateSizeLabel->text());
  EXPECT_TRUE(f->RepairButton->enabled());
  EXPECT_TRUE(f->UninstallButton->enabled());
  // The flag selects the action: false relaunches with "+uninstall:", true with "+repair:", each
  // followed by the id of the chosen row.
  w.UninstallButtonClick(false);
  w.UninstallButtonClick(true);
  EXPECT_EQ(relaunched, (std::vector<std::vector<std::string>>{{"+uninstall:2"}, {"+repair:2"}}));

  // Entering again frees the earlier rows first.
  w.PushFrame(u"UpdateUninstallFrame");
  std::size_t rows = 0;
  // The comparison adds 1 for each child that is a rectangle and 0 for the others. Had the earlier
  // rows stayed, the count would be 6 instead of 3.
  for (auto* c : f->UpdateStepAvailableNew->children()) rows += dynamic_cast<platform::gui::Rectangle*>(c) != nullptr;
  EXPECT_EQ(rows, 3u);
  // The click above had enabled this button, so entering again must also drop the selection.
  EXPECT_FALSE(f->UninstallButton->enabled());
}

TEST_F(SettingsTest, ProductPagesShowVersionsAndTheContactHint) {
  TYOXSettingsForm& w = make_window();
  w.ShowFrame(u"NelvoFrame", 0);
  // The platform version is asked for at run time, while the product version on the next line is a
  // fixed text that has to be changed here together with the page.
  EXPECT_EQ(w.NelvoFrame->NelvoVersionLabel->text(), u"YOX v" + ui::GetPlatformVersion());
  EXPECT_EQ(w.NelvoFrame->ProductVersionLabel->text(), u"Nelvo Software Update v1.6.10");
  w.show();
  platform::gui::testing::click(w, *w.NelvoFrame->ContactUsLabel);
  ASSERT_TRUE(w.NelvoContactFrame->visible());
  auto* name = w.NelvoContactFrame->NameEdit;
  EXPECT_EQ(name->Placeholder->text(), u"Enter your name here");
  // The colour is read as alpha, red, green, blue, so this is opaque blue.
  EXPECT_EQ(name->Placeholder->style().color.rgba(), 0xFF0000FFu);
  EXPECT_TRUE(w.NelvoContactFrame->Departments[0]->Checked);
  // The hint stays 2000 ms; then the field takes the focus.
  clock.advance(1999);
  EXPECT_NE(ui::FocusManager->FocusedControl(), name);
  clock.advance(1);
  EXPECT_EQ(ui::FocusManager->FocusedControl(), name);
}

}  // namespace
}  // namespace nelvo::settings
