/*
 * Ends a wizard run: Enter decides which of the two options are shown and places them, and
 * ApplicationExit carries out those that are both visible and ticked. Visibility therefore counts
 * as a condition, not just as looks. The firewall registration goes first, and its failure leaves
 * the frame open with no launch and no exit. The profile remembers a registration per application
 * id, which hides the offer until ForgetFirewallRegistrations clears it.
 */
#include "setup/wizard/thank_you.h"

#include <cmath>
#include <variant>

#include "core/util.h"
#include "fs/fs.h"
#include "core/suite.h"
#include "setup/wizard/chrome.h"
#include "setup/wizard/dialogs.h"
#include "setup/wizard/entry_actions.h"
#include "setup/wizard/services.h"
#include "ui/sprites.h"
#include "uid/uid.h"

namespace nelvo::setup {

namespace {

ui::TYOXCheckBox* MakeOption(gui::Control* frame, const WideString& caption) {
  auto* box = new ui::TYOXCheckBox(frame);
  ui::SetControlParent(box, frame);
  box->SetText(caption);
  box->set_height(14);
  box->SetChecked(true);
  return box;
}

// Without a profile the answer is false, so the offer is shown.
bool AlreadyFirewalled(std::uint8_t id) {
  if (uid::g_uid == nullptr) return false;
  return uid::variant_to_bool(uid::g_uid->config_value(FirewalledSetting(id)));
}

}  // namespace

// Id 5 gives "id5_firewalled". Reading, storing and clearing all build the key here, so a changed
// format would orphan the values already stored.
std::string FirewalledSetting(std::uint8_t id) { return "id" + std::to_string(id) + "_firewalled"; }

void ForgetFirewallRegistrations() {
  if (uid::g_uid == nullptr) return;
  // Every row, not only the last application's: the port they shared is
  // closed now, and an application removed earlier would never offer it
  // again.
  for (const core::TSuiteApplication& row : core::SuiteApplications) {
    // Writes only where a registration is stored, so the other applications get no needless entry.
    if (AlreadyFirewalled(row.id)) uid::g_uid->set_config_value(FirewalledSetting(row.id), false);
  }
}

TThankYouFrame::TThankYouFrame(gui::Object* owner) : TSetupFrame(owner, u"ThankYouFrame") {
  ThankYouImage3D = MakeFramePicture(this, 120, 12, 256, 256);
  // The captions take the title once, at construction; Enter does not refresh them.
  const WideString title = TargetTitle();
  ThankYouAddToFirewallCheckBox =
      MakeOption(this, u"Register " + title + u" with system FireWall <u>(Required by UID)</u>");
  ThankYouAutomaticallyLaunchCheckBox = MakeOption(this, u"Launch " + title + u" application");
  ThankYouButton = new ui::TYOXButton(this);
  ui::SetControlParent(ThankYouButton, this);
  ThankYouButton->set_position(208, 340);
  ThankYouButton->SetText(u"Finish");
  ThankYouButton->set_width(80);
}

void TThankYouFrame::Enter(TSetupForm& form) {
  form.RestartIdleTimer();
  form.Styler()->HideLeftArrow();
  form.Styler()->HideRightArrow();
  if (form.Animator != nullptr) form.Animator->Play(ThankYouImage3D, u"nelvo256");
  const bool uninstall = form.Mode() == umUninstall;
  ui::TYOXCheckBox* firewall = ThankYouAddToFirewallCheckBox;
  ui::TYOXCheckBox* launch = ThankYouAutomaticallyLaunchCheckBox;
  firewall->set_visible(!uninstall && !AlreadyFirewalled(core::TargetAppId));
  launch->set_visible(true);
  // With both 14-high boxes shown, the firewall box moves up by 14 / 2 - 2 = 5 to y 281 and the
  // launch box lands at 281 + 14 + 2 = 297. Alone, the launch box stays at 286.
  float y = 286;
  if (firewall->visible()) {
    y -= firewall->height() / 2 - 2;
    firewall->set_y(y);
    y += firewall->height() + 2;
  }
  launch->set_y(y);
  if (firewall->visible()) {
    firewall->set_x(width() / 2 - firewall->width() / 2);
    // Shares the left edge of the centred firewall box, so that the two ticks line up.
    launch->set_x(firewall->x());
  } else {
    launch->set_x(width() / 2 - launch->width() / 2);
  }
  // Hiding the box also stops the launch, because ApplicationExit tests visibility as well as the
  // tick.
  if (uninstall) launch->set_visible(false);
}

void TThankYouFrame::ApplicationExit(TSetupForm& form) {
  const core::TSuiteApplication* row = core::find_suite_application(core::TargetAppId);
  const std::string name =
      wide_to_utf8(core::tutil::strip_tags(row != nullptr ? utf8_to_wide(row->title) : WideString()));
  const std::filesystem::path program(
      nelvo::fs::g_fs != nullptr ? wide_to_utf8(nelvo::fs::g_fs->program_folder()) : std::string());
  if (ThankYouAddToFirewallCheckBox->visible() && ThankYouAddToFirewallCheckBox->Checked && row != nullptr) {
    auto opened = Firewall().open_port(name, kFirewallPort);
    // The executable is authorized only once the port is open; otherwise the port's error is
    // carried over, so the single check below covers both calls.
    auto authorized = opened ? Firewall().authorize_application(name, program / std::string(row->exe))
                             : std::expected<void, platform::Error>(std::unexpected(opened.error()));
    if (!authorized) {
      // Nothing is recorded, so the offer stands; the user may try again.
      Dialogs().Error(&form, u"Unable to register " + utf8_to_wide(name) + u" with the firewall: " +
                                 utf8_to_wide(authorized.error().message));
      return;
    }
    if (uid::g_uid != nullptr) uid::g_uid->set_config_value(FirewalledSetting(core::TargetAppId), true);
  }
  if (ThankYouAutomaticallyLaunchCheckBox->visible() && ThankYouAutomaticallyLaunchCheckBox->Checked) {
    // An empty name skips the launch; without this test the path would be the program folder
    // itself.
    if (const std::string exe = OwnExecutable(core::TargetAppId); !exe.empty()) {
      // A launch that fails leaves the installation as it is; the program
      // ends all the same.
      (void)Launcher()(program / exe);
    }
  }
  form.Terminate();
}

}  // namespace nelvo::setup
