// SignInSteps: what the login window's buttons do with the profile store,
// and what a headless node calls in their place. Every program signs in
// through these steps: the demo program's login window, suite-node and the
// tests.
//
//   register_user  the registration page's button: the new user is named
//                  (below), the credentials are remembered for the run and
//                  the store goes to reconnecting (the overlay starts).
//                  Once the overlay is on line the new user is authorized
//                  (authorized): the machine opens a new profile and signs
//                  it in (signed_in).
//   sign_in        the login page's button: the user is named as above,
//                  then searching_local: the machine looks for the profile
//                  on this computer (or its backup), then asks the network.
//   sign_out       the store's sign-out (backup, then signing_out).
//
// How a user name names the profile (UserNames):
//   credentials    the login window's: the computer's stored credentials
//                  (tuid::register_credentials makes the profile's pin and
//                  keeps the user name with a verifier of the password;
//                  tuid::check_credentials checks a sign-in against them).
//   pins           a headless node's: the user name is the profile's pin
//                  (four digit-letter pairs, "1a2b3c4d"), nothing is stored.
//
// What must stay true:
//   - A refused step answers the message for the user and leaves the store
//     as it was.
//   - Registration never opens a profile that is already on this computer
//     (its database or its backup): that profile belongs to a user who
//     signs in, and a registration over it would hand it to a new name.
//   - Both steps are refused while a sign-in is under way, a user is
//     signed in (the store is not ready) or a sign-out has not
//     finished (its timer is still to stop the network). The registration
//     page rests in reconnecting (it set that state when it showed): a
//     registration starts from there as from ready, unless one waits.
//   - A registration given up before its profile opened (the login page
//     put the store back to ready, a sign-out, the steps' end) leaves no
//     stored credentials behind: they would refuse the next registration
//     and fail every sign-in, with no profile to sign in to.
//   - Main thread only; the registration's watch is a main-thread timer on
//     the core clock.
#pragma once

#include <cstdint>
#include <expected>

#include "core/timer.h"
#include "core/types.h"
#include "platform/error.h"

namespace nelvo::uid {
class tuid;
}

namespace nelvo::runtime {

enum class UserNames : std::uint8_t { credentials, pins };

class SignInSteps {
 public:
  using Result = std::expected<void, platform::Error>;

  explicit SignInSteps(uid::tuid& store, UserNames names = UserNames::credentials);
  ~SignInSteps();
  SignInSteps(const SignInSteps&) = delete;
  SignInSteps& operator=(const SignInSteps&) = delete;

  [[nodiscard]] Result register_user(const WideString& user, const WideString& password);
  [[nodiscard]] Result sign_in(const WideString& user, const WideString& password);
  [[nodiscard]] Result sign_out();
  // A registration waits for the overlay (reconnecting, watched).
  bool registering() const { return m_watch.enabled(); }

  // How often the registration looks at the overlay, in core clock ms.
  static constexpr std::uint32_t kWatchMs = 100;

 private:
  // Nothing under way: ready (or, on the registration page, reconnecting),
  // no profile open, no sign-out finishing, no registration waiting.
  [[nodiscard]] Result idle(bool registration_page = false) const;
  // Names the user (UserNames) and remembers the credentials.
  [[nodiscard]] Result name_user(const WideString& user, const WideString& password, bool registration);
  void watch();
  // The registration ends before its profile opened.
  void give_up_registration();

  uid::tuid& m_store;
  UserNames m_names;
  core::Timer m_watch;
  // The pin of the registration that waits.
  WideString m_registered_pin;
};

}  // namespace nelvo::runtime
