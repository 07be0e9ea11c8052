#include "wizard_fixture.h"

namespace nelvo::setup {
namespace {

TEST_F(WizardTest, SetupWithoutParametersShowsWelcomeWithItsCaption) {
  RemoveFrame("UpdateFrame");
  TSetupForm& f = show_form();
  EXPECT_TRUE(f.WasShown);
  EXPECT_EQ(f.CurrentFrame, f.FindFrame("WelcomeFrame"));
  EXPECT_EQ(caption(), "<b>Welcome to </b><b>Nelvo</b> Plimet");
  EXPECT_EQ(wide_to_utf8(gui::Application::instance().title()), "Welcome to Nelvo Plimet");
}

}  // namespace
}  // namespace nelvo::setup
