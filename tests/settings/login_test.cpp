// The login window: the page for each state of the profile store, what each
// page prepares, and the switch itself.
#include <QTest>
#include <utility>

#include <gtest/gtest.h>

#include "settings/uid_form.h"
#include "settings_fixture.h"
#include "support/uid_state_printer.h"

namespace nelvo::settings {
namespace {

class LoginTest : public SettingsTest, public ::testing::WithParamInterface<int> {
 protected:
  void TearDown() override {
    form.reset();
    SettingsTest::TearDown();
  }
  TUIDForm& make() {
    form = std::make_unique<TUIDForm>();
    form->SetTheme(GetParam() == 1 ? ui::TNelvo2DTheme::Black : ui::TNelvo2DTheme::White);
    return *form;
  }
  std::unique_ptr<TUIDForm> form;
};

TEST_P(LoginTest, NoProfileShowsTheLoginPageMaskedWithTheTimedHint) {
  uid::g_uid->state = uid::TUIDState::ready;
  uid::g_uid->profile_open = false;
  TUIDForm& f = make();
  f.ShowStateFrame();
  EXPECT_TRUE(f.visible());
  EXPECT_EQ(f.VisiblePage(), f.LoginFrame);
  EXPECT_EQ(f.CurrentPageIndex, 0);
  EXPECT_EQ(uid::g_uid->state.load(), uid::TUIDState::ready);
  EXPECT_EQ(f.BoardImage->parent(), f.LoginFrame);
  EXPECT_FLOAT_EQ(f.LoginFrame->x(), 28);
  for (ui::TYOXTransformer* e : {f.LoginUserEdit, f.LoginPasswordEdit}) {
    EXPECT_TRUE(e->PasswordMode);
    ASSERT_NE(e->EyeButton, nullptr);
    EXPECT_EQ(e->EyeButton->ImageName, u"uid_eye_off");
  }
  EXPECT_TRUE(f.LoginUserEdit->Placeholder->visible());
  EXPECT_EQ(f.LoginUserEdit->Placeholder->text(), u"Enter your username to login");
  EXPECT_EQ(f.LoginUserEdit->Placeholder->style().color.rgba(), 0xFF008080u);
  EXPECT_FLOAT_EQ(f.LoginFrame->opacity(), 0);
  clock.advance(400);
  EXPECT_FLOAT_EQ(f.LoginFrame->opacity(), 1);
  EXPECT_NE(ui::FocusManager->FocusedControl(), f.LoginUserEdit);
  clock.advance(2100);
  EXPECT_EQ(ui::FocusManager->FocusedControl(), f.LoginUserEdit);

  // The register page sets state 11 and offers the way back.
  EXPECT_EQ(f.SwitchFrame(u"RegisterFrame"), 1);
  EXPECT_EQ(uid::g_uid->state.load(), uid::TUIDState::reconnecting);
  EXPECT_FALSE(f.LoginFrame->visible());
  EXPECT_EQ(f.BoardImage->parent(), f.RegisterFrame);
  EXPECT_EQ(f.RegisterEdits[0]->Placeholder->text(), u"Choose username");
  EXPECT_EQ(f.SwitchFrame(u"NoSuchFrame"), -1);
  EXPECT_TRUE(f.RegisterFrame->visible());
}

// "The passwords differ" takes the confirm field's placeholder for its
// time only: when it ends, or when the person goes into another field
// first, the field's hint comes back. Typed text never has a placeholder
// under it.
TEST_P(LoginTest, AMessageGivesItsFieldsHintBackAndTypedTextHidesThePlaceholder) {
  uid::g_uid->state = uid::TUIDState::ready;
  uid::g_uid->profile_open = false;
  TUIDForm& f = make();
  f.ShowStateFrame();
  f.SwitchFrame(u"RegisterFrame");
  clock.advance(3000);  // the page's own "Choose username" is over
  ui::TYOXTransformer* password = f.RegisterEdits[1];
  ui::TYOXTransformer* confirm = f.RegisterEdits[2];
  EXPECT_EQ(f.RegisterEdits[0]->Placeholder->text(), u"Username");
  for (const bool wait : {true, false}) {
    SCOPED_TRACE(wait ? "the message runs out" : "another field is entered first");
    password->SetText(u"secret1");
    confirm->SetText(u"secret2");
    platform::gui::testing::click(f, *f.RegisterButton);
    EXPECT_EQ(confirm->GetText(), u"");
    EXPECT_EQ(confirm->Placeholder->text(), u"The passwords differ");
    if (wait) {
      clock.advance(2500);
      EXPECT_EQ(ui::FocusManager->FocusedControl(), confirm);
    } else {
      clock.advance(500);
      ui::FocusManager->SetFocusedControl(password);
    }
    EXPECT_EQ(confirm->Placeholder->text(), u"Confirm password");
    EXPECT_EQ(confirm->Placeholder->style().color.rgba(), 0xFFC0C0C0u);
    // Typing into the field: no placeholder under the text.
    ui::FocusManager->SetFocusedControl(confirm);
    EXPECT_FALSE(confirm->Placeholder->visible());
    confirm->SetPlaceholder(u"Confirm password");
    EXPECT_FALSE(confirm->Placeholder->visible()) << "not while the field is edited";
    QTest::keyClicks(confirm->Edit->native(), "secret1");
    EXPECT_EQ(confirm->GetText(), u"secret1");
    EXPECT_FALSE(confirm->Placeholder->visible());
    // Emptied and left: the hint shows again.
    confirm->SetText(u"");
    ui::FocusManager->ClearFocus();
    EXPECT_TRUE(confirm->Placeholder->visible());
    EXPECT_EQ(confirm->Placeholder->text(), u"Confirm password");
  }
}

TEST_P(LoginTest, SwitchesFollowTheEyeSettings) {
  uid::g_uid->profile_open = false;
  uid::g_uid->state = uid::TUIDState::ready;
  uid::g_uid->set_config_value("show_username", true);
  TUIDForm& f = make();
  f.ShowStateFrame();
  EXPECT_FALSE(f.LoginUserEdit->PasswordMode);
  EXPECT_EQ(f.LoginUserEdit->EyeButton->ImageName, u"uid_eye_on");
  EXPECT_TRUE(f.LoginPasswordEdit->PasswordMode);
}

TEST_P(LoginTest, OpenProfilesShowUnlockOrSignedInPages) {
  uid::g_uid->set_profile_value("alias", WideString(u"Mika"));
  // Signed in without a user name, the page shows the nickname.
  const WideString user = std::exchange(uid::g_uid->user_name, WideString());
  TUIDForm& f = make();
  f.ShowIfLocked();
  EXPECT_FALSE(f.visible());
  f.ShowStateFrame();
  EXPECT_EQ(f.VisiblePage(), f.inFrame);
  EXPECT_EQ(f.LoggedInInfo->text(), u"<b>Mika</b>");
  // Signed in under a user name, the page names it, not the nickname; its
  // brackets open no markup.
  uid::g_uid->user_name = u"<i>ann";
  f.SwitchFrame(u"inFrame");
  EXPECT_EQ(f.LoggedInInfo->text(), u"<b>&lt;i&gt;ann</b>");
  uid::g_uid->user_name = user;
  f.hide();
  uid::g_uid->unlocked = true;
  f.ShowIfLocked();
  EXPECT_TRUE(f.visible());
  EXPECT_EQ(f.VisiblePage(), f.UnlockFrame);
  EXPECT_EQ(f.UnlockEdits[0]->Placeholder->text(), u"Correct username");
  // Switching to the visible page prepares it again without a fade.
  clock.advance(500);
  f.SwitchFrame(u"UnlockFrame");
  EXPECT_FLOAT_EQ(f.UnlockFrame->opacity(), 1);
  // Signing out keeps the inputs hidden behind the loading indicator.
  f.SwitchFrame(u"LogoutFrame");
  EXPECT_TRUE(f.LoadingIndicator->visible());
  EXPECT_FALSE(f.UnlockEdits[0]->visible());
}

INSTANTIATE_TEST_SUITE_P(Themes, LoginTest, ::testing::Values(0, 1));

}  // namespace
}  // namespace nelvo::settings
