// The identity store's sign-in state (tuid::state): what the store is doing
// with the user's profile, one byte that the store's thread, the overlay's
// stored-file replies and the login window all read and move.
//
// The states and who moves them (machine: the store's thread, one pass of
// tuid::machine_step; overlay: the leaf's stored-file replies,
// overlay/stored_files; login: the login window's frames and sign-in steps,
// settings/uid_form and runtime/sign_in; store: a call on the store from
// any thread):
//
//   any --(login: the login frame is shown)--> ready
//   ready --(login: sign-in with a user name)--> searching_local
//   any --(login: the registration frame is shown, or a registration)--> reconnecting
//   reconnecting --(login: the overlay is on line)--> authorized
//   reconnecting --(machine: overlay neither on line nor connecting)--> reconnecting, network started
//   searching_local --(machine: profile file there, or backup restored)--> authorized
//   searching_local --(machine: the backup refused)--> failed
//   searching_local --(machine: nothing here; overlay on line | off line)--> asking_network | connecting
//   connecting --(machine: overlay on line)--> asking_network
//   connecting --(machine: overlay neither on line nor connecting)--> connecting, network started
//   asking_network --(machine: backup asked for, 189)--> fetching_profile
//   fetching_profile --(overlay: last piece of the backup stored)--> searching_local
//   fetching_profile --(overlay: NOT_FOUND)--> failed
//   authorized --(machine: profile opened)--> signed_in
//   authorized --(machine: profile did not open)--> failed
//   failed --(machine: sign-in failure reported)--> ready
//   any but ready and signing_out --(store: sign_out, backup written)--> signing_out
//   signing_out --(machine: 7000 ms; or overlay: profile_sync)--> ready
//   any --(store: finish_sign_out, 500 ms after that)--> ready
//   any --(store: request_profile_by_alias)--> fetching_contact
//   fetching_avatar | fetching_contact --(overlay: the answer)--> signed_in
//
// What must stay true:
//  1. The numbers are the byte the other subsystems read and the tools
//     show; they never change.
//  2. Each writer stores a whole new value; nothing holds a lock around the
//     state, so a reader acts on the value it loaded once.
//  3. A profile counts as signed in, and the profile tables answer, only in
//     connecting, authorized, signed_in and reconnecting
//     (tuid::profile_signed_in); profile_value also in fetching_avatar.
//  4. Every store wakes the store's thread, which rests between its passes
//     (SignInState::rest) until a store, the thread's end, or the end of a
//     timed rest on the core clock; a store of the same value wakes it too.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace nelvo::uid {

enum class TUIDState : std::uint8_t {
  ready = 0,             // idle: nobody signed in, or a sign-out ended
  searching_local = 1,   // looks for the profile file or its backup here
  connecting = 2,        // starts the overlay and waits for it to come on line
  asking_network = 3,    // asks the overlay for the profile's backup
  fetching_profile = 4,  // waits for the backup's pieces (the overlay moves it)
  fetching_avatar = 5,   // waits for an overlay answer; nothing here enters it
  fetching_contact = 6,  // waits for another user's profile (the overlay moves it)
  authorized = 7,        // opens the profile
  failed = 8,            // the sign-in failed; reported, then ready
  signed_in = 9,         // a profile is open and signed in
  signing_out = 10,      // backup written; waits for the overlay or 7000 ms
  reconnecting = 11,     // a registration: keeps the overlay started
};

// The cell of tuid::state: loaded and stored whole by any thread, and the
// rest of the store's thread between its passes.
class SignInState {
 public:
  TUIDState load() const { return m_value.load(); }
  operator TUIDState() const { return load(); }
  SignInState& operator=(TUIDState s) {
    store(s);
    return *this;
  }
  void store(TUIDState s) {
    {
      std::lock_guard l(m_mutex);
      m_value.store(s);
      ++m_stores;
    }
    m_stored.notify_all();
  }
  // Stores `s` only while the state is still `expected`, as one step;
  // otherwise stores nothing and sets `expected` to the state found.
  bool compare_exchange_strong(TUIDState& expected, TUIDState s) {
    bool stored = false;
    {
      std::lock_guard l(m_mutex);
      stored = m_value.compare_exchange_strong(expected, s);
      if (stored) ++m_stores;
    }
    if (stored) m_stored.notify_all();
    return stored;
  }
  // How many stores so far: the thread notes it before it looks at the
  // state, so a store made while it works ends its next rest at once.
  std::uint64_t stores() const {
    std::lock_guard l(m_mutex);
    return m_stores;
  }
  // Rests until a store after the first `seen`, until `ended()`, or until
  // `ms` milliseconds of the core clock have passed (no time limit without
  // `ms`). Whatever makes ended() true calls wake() after it.
  void rest(std::uint64_t seen, std::optional<std::uint32_t> ms, const std::function<bool()>& ended);
  void wake() {
    // Taken and let go, so that a rest which has just found ended() false
    // is already waiting when the notice comes.
    { std::lock_guard l(m_mutex); }
    m_stored.notify_all();
  }

 private:
  std::atomic<TUIDState> m_value{TUIDState::ready};
  mutable std::mutex m_mutex;
  std::condition_variable m_stored;
  std::uint64_t m_stores = 0;  // guarded by m_mutex
};

}  // namespace nelvo::uid
