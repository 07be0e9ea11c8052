// SignInSteps: what the login window's buttons do with the profile store,
// and what a headless node calls in their place.
//
//   register_user  the registration page's button: the user name becomes
//                  the alias, the credentials are remembered for the run
//                  and the store goes to reconnecting (the overlay starts).
//                  Once the overlay is on line the new user is authorized
//                  (authorized): the machine opens a new profile and signs
//                  it in (signed_in).
//   sign_in        the login page's button: alias and credentials as
//                  above, then searching_local: the machine looks for the profile
//                  on this computer (or its backup), then asks the network.
//   sign_out       the store's sign-out (backup, then signing_out).
//
// What must stay true:
//   - A user name is a pin (four digit-letter pairs, "1a2b3c4d"): the
//     overlay addresses users by it. Anything else is refused with a
//     message and the store is left as it was.
//   - Registration never opens a profile that is already on this computer
//     (its database or its backup): that profile belongs to a user who
//     signs in, and a registration over it would hand it to a new name.
//   - Both steps are refused while a sign-in is under way, a user is
//     signed in (the store is not ready) or a sign-out has not
//     finished (its timer is still to stop the network).
//   - Main thread only; the registration's watch is a main-thread timer on
//     the core clock.
#pragma once

#include <expected>
#include <string>

#include "core/timer.h"
#include "core/types.h"

namespace nelvo::uid {
class tuid;
}

namespace nelvo::runtime {

class SignInSteps {
 public:
  explicit SignInSteps(uid::tuid& store);
  ~SignInSteps();
  SignInSteps(const SignInSteps&) = delete;
  SignInSteps& operator=(const SignInSteps&) = delete;

  [[nodiscard]] std::expected<void, std::string> register_user(const WideString& user, const WideString& password);
  [[nodiscard]] std::expected<void, std::string> sign_in(const WideString& user, const WideString& password);
  [[nodiscard]] std::expected<void, std::string> sign_out();
  // A registration waits for the overlay (reconnecting, watched).
  bool registering() const { return m_watch.enabled(); }

  // How often the registration looks at the overlay, in core clock ms.
  static constexpr std::uint32_t kWatchMs = 100;

 private:
  // Nothing under way: ready, no profile open, no sign-out finishing.
  [[nodiscard]] std::expected<void, std::string> idle() const;
  [[nodiscard]] std::expected<void, std::string> take_user(const WideString& user, const WideString& password);
  void watch();

  uid::tuid& m_store;
  core::Timer m_watch;
};

}  // namespace nelvo::runtime
