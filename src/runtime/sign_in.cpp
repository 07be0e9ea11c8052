#include "runtime/sign_in.h"

#include <filesystem>

#include "core/dispatcher.h"
#include "uid/uid.h"

namespace nelvo::runtime {

namespace {

using platform::Error;
using platform::ErrorKind;

bool file_with_bytes(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) && std::filesystem::file_size(path, ec) > 0 && !ec;
}

bool flag(const std::function<bool()>& f) { return f && f(); }

// The store's own answer: empty when it succeeded, else the message.
SignInSteps::Result from_store(const WideString& message) {
  if (message.empty()) return {};
  return std::unexpected(Error(ErrorKind::refused, wide_to_utf8(message)));
}

}  // namespace

SignInSteps::SignInSteps(uid::tuid& store, UserNames names) : m_store(store), m_names(names) {
  m_watch.set_interval(kWatchMs);
  m_watch.set_on_timer([this] { watch(); });
}

SignInSteps::~SignInSteps() {
  if (m_watch.enabled()) give_up_registration();
}

void SignInSteps::give_up_registration() {
  m_watch.set_enabled(false);
  // Stored credentials without a profile would refuse the next
  // registration and fail every sign-in: they go with the registration.
  if (m_names == UserNames::credentials) (void)m_store.forget_registration(m_registered_pin);
  m_registered_pin.clear();
}

SignInSteps::Result SignInSteps::idle(bool registration_page) const {
  core::assert_main_thread();
  const uid::TUIDState state = m_store.state.load();
  const bool at_rest = state == uid::TUIDState::ready || (registration_page && state == uid::TUIDState::reconnecting);
  if (!at_rest || m_store.profile_open.load() || m_watch.enabled())
    return std::unexpected(Error(ErrorKind::busy, "A sign-in is under way or a user is signed in. Sign out first."));
  // The router's confirmation brings a sign-out to ready before its last
  // step (the timer that stops the network and forgets the alias): a
  // sign-in let in now would be signed out by it.
  if (m_store.sign_out_timer.enabled())
    return std::unexpected(Error(ErrorKind::busy, "The last sign-out is still finishing. Try again in a moment."));
  return {};
}

SignInSteps::Result SignInSteps::name_user(const WideString& user, const WideString& password, bool registration) {
  if (m_names == UserNames::credentials)
    return from_store(registration ? m_store.register_credentials(user, password)
                                   : m_store.check_credentials(user, password));
  if (!uid::tuid::is_valid_pin(user))
    return std::unexpected(
        Error(ErrorKind::invalid_request, "A user name is four pairs of a digit and a letter, such as 1a2b3c4d."));
  {
    auto guard = m_store.lock();
    m_store.alias = user;
    m_store.user_name = user;
  }
  m_store.remember_credentials(user, password);
  return {};
}

SignInSteps::Result SignInSteps::register_user(const WideString& user, const WideString& password) {
  NELVO_TRY_VOID(idle(true));
  if (file_with_bytes(m_store.profile_file()) || file_with_bytes(m_store.sync_file()))
    return std::unexpected(
        Error(ErrorKind::refused, "A profile is kept on this computer already. Sign in with its user name."));
  NELVO_TRY_VOID(name_user(user, password, true));
  {
    auto guard = m_store.lock();
    m_registered_pin = m_store.alias;
  }
  m_store.state = uid::TUIDState::reconnecting;
  m_watch.set_enabled(true);
  return {};
}

SignInSteps::Result SignInSteps::sign_in(const WideString& user, const WideString& password) {
  NELVO_TRY_VOID(idle());
  NELVO_TRY_VOID(name_user(user, password, false));
  m_store.state = uid::TUIDState::searching_local;
  return {};
}

SignInSteps::Result SignInSteps::sign_out() {
  core::assert_main_thread();
  if (m_watch.enabled()) give_up_registration();
  if (!m_store.sign_out()) return std::unexpected(Error(ErrorKind::invalid_request, "Nobody is signed in"));
  return {};
}

void SignInSteps::watch() {
  // The registration ends when the state leaves reconnecting by another
  // hand (the login page reset it, a sign-out).
  if (m_store.state.load() != uid::TUIDState::reconnecting) {
    give_up_registration();
    return;
  }
  if (!flag(m_store.neighbours.on_line)) return;
  m_watch.set_enabled(false);
  m_registered_pin.clear();
  m_store.state = uid::TUIDState::authorized;
}

}  // namespace nelvo::runtime
