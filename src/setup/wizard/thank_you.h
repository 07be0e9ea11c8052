// TThankYouFrame: the last frame of every successful run. After an
// installation, update or repair it offers to register the application with
// the firewall (once per application: the profile setting "id<N>_firewalled")
// and to launch it; after an uninstallation it only confirms. Finish carries
// out the ticked options and ends the program.
//
// What must stay true:
//  - "id<N>_firewalled" is stored only after both firewall calls succeeded,
//    so a failed registration is offered again on the next run;
//  - a failed firewall call ends nothing: the box says why and the user may
//    press Finish again;
//  - the last application's removal takes the registrations back (the
//    firewall's rules and every "id<N>_firewalled"), so the offer returns;
//  - only the suite's own executables in the program folder are launched.
#pragma once

#include <string>

#include "setup/wizard/frames.h"

namespace nelvo::setup {

// Firewall registration values.
inline constexpr int kFirewallPort = 32769;

class TThankYouFrame : public TSetupFrame {
 public:
  explicit TThankYouFrame(gui::Object* owner);

  // The frame's entry action (the window calls it from EnterFrame).
  void Enter(TSetupForm& form);
  // The Finish button.
  void ApplicationExit(TSetupForm& form);

  gui::Image* ThankYouImage3D = nullptr;
  ui::TYOXCheckBox* ThankYouAddToFirewallCheckBox = nullptr;
  ui::TYOXCheckBox* ThankYouAutomaticallyLaunchCheckBox = nullptr;
  ui::TYOXButton* ThankYouButton = nullptr;
};

// The profile setting of the firewall registration of application `id`.
std::string FirewalledSetting(std::uint8_t id);
// Clears every application's firewall registration setting, so that the
// next installation of any of them offers the firewall again.
void ForgetFirewallRegistrations();

}  // namespace nelvo::setup
