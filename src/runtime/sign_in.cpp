#include "runtime/sign_in.h"

#include <filesystem>

#include "core/dispatcher.h"
#include "platform/error.h"
#include "uid/uid.h"

namespace nelvo::runtime {

namespace {

bool file_with_bytes(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) && std::filesystem::file_size(path, ec) > 0 && !ec;
}

}  // namespace

SignInSteps::SignInSteps(uid::tuid& store) : m_store(store) {
  m_watch.set_interval(kWatchMs);
  m_watch.set_on_timer([this] { watch(); });
}

SignInSteps::~SignInSteps() { m_watch.set_enabled(false); }

std::expected<void, std::string> SignInSteps::idle() const {
  core::assert_main_thread();
  if (m_store.state.load() != uid::TUIDState::ready || m_store.profile_open.load())
    return std::unexpected("A sign-in is under way or a user is signed in; sign out first");
  // The router's confirmation brings a sign-out to ready before its last
  // step (the timer that stops the network and forgets the alias): a
  // sign-in let in now would be signed out by it.
  if (m_store.sign_out_timer.enabled()) return std::unexpected("The last sign-out is still finishing; try again");
  return {};
}

std::expected<void, std::string> SignInSteps::take_user(const WideString& user, const WideString& password) {
  if (!uid::tuid::is_valid_pin(user))
    return std::unexpected("A user name is four pairs of a digit and a letter, such as 1a2b3c4d");
  NELVO_TRY_VOID(idle());
  {
    auto guard = m_store.lock();
    m_store.alias = user;
    m_store.user_name = user;
  }
  m_store.remember_credentials(user, password);
  return {};
}

std::expected<void, std::string> SignInSteps::register_user(const WideString& user, const WideString& password) {
  NELVO_TRY_VOID(idle());
  if (file_with_bytes(m_store.profile_file()) || file_with_bytes(m_store.sync_file()))
    return std::unexpected("A profile is kept on this computer already; sign in with its user name");
  NELVO_TRY_VOID(take_user(user, password));
  m_store.state = uid::TUIDState::reconnecting;
  m_watch.set_enabled(true);
  return {};
}

std::expected<void, std::string> SignInSteps::sign_in(const WideString& user, const WideString& password) {
  NELVO_TRY_VOID(take_user(user, password));
  m_store.state = uid::TUIDState::searching_local;
  return {};
}

std::expected<void, std::string> SignInSteps::sign_out() {
  core::assert_main_thread();
  m_watch.set_enabled(false);
  if (!m_store.sign_out()) return std::unexpected("Nobody is signed in");
  return {};
}

void SignInSteps::watch() {
  // The registration ends when the state leaves reconnecting by another
  // hand (the login page reset it, a sign-out).
  if (m_store.state.load() != uid::TUIDState::reconnecting) {
    m_watch.set_enabled(false);
    return;
  }
  const auto& on_line = m_store.neighbours.on_line;
  if (!on_line || !on_line()) return;
  m_watch.set_enabled(false);
  m_store.state = uid::TUIDState::authorized;
}

}  // namespace nelvo::runtime
