// The applications' heartbeat in the shared apps table, the quit request as
// the running application sees it, and the lock that clears its status.
#include <openssl/crypto.h>

#include "core/clock.h"
#include "core/suite.h"
#include "sql/table.h"
#include "uid/secrets.h"
#include "uid/uid.h"
#include "uid/uid_internal.h"

namespace nelvo::uid {

namespace {

bool same_secret(const WideString& a, const WideString& b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size() * sizeof(char16_t)) == 0;
}

}  // namespace

void tuid::heartbeat() {
  auto guard = lock();
  heartbeat_timer.set_enabled(false);
  sql::TVFSTable* t = find_table("apps");
  if (t) {
    const Variant id = std::int64_t{core::RunningAppId};
    try {
      // Other processes write this table: read what they wrote.
      t->Refresh();
      bool found = false;
      for (t->First(); !t->Eof(); t->Next()) {
        if (read_store_field(*this, *t, "app_id") == id) {
          found = true;
          break;
        }
      }
      if (found) t->Edit();
      else t->Append();
      write_store_field(*this, *t, "app_id", id);
      if (read_store_field(*this, *t, "quit") == Variant(std::int64_t{1})) {
        for (const char* f : {"quit", "status", "_upd_", "_del_"}) write_store_field(*this, *t, f, std::int64_t{0});
        t->Post();
        // Asked to end: no further beat.
        ++quit_requests;
        if (terminate_application) terminate_application();
        return;
      }
      write_store_field(*this, *t, "quit", std::int64_t{0});
      write_store_field(*this, *t, "status", std::int64_t{unlocked ? 1 : 0});
      write_store_field(*this, *t, "_upd_", core::local_unix_seconds());
      write_store_field(*this, *t, "_del_", std::int64_t{0});
      t->Post();
    } catch (const std::exception&) {
      // A beat that met a lock after its retries is abandoned; the next one
      // comes at the next interval, so the others do not take this
      // application for ended.
      cancel_edit(*t);
      log("uid: a heartbeat was abandoned");
    }
  }
  heartbeat_timer.set_enabled(true);
}

bool tuid::lock_with_credentials(const WideString& user, const WideString& password) {
  {
    auto guard = lock();
    const bool same = same_secret(user, m_remembered_user) & same_secret(password, m_remembered_password);
    if (!same) {
      if (on_lock_refused) on_lock_refused(*this);
      return false;
    }
  }
  // Signed in, or signing out (the sign-out's backup locks the application first).
  const TUIDState s = state.load();
  if (s != TUIDState::signed_in && s != TUIDState::authorized && s != TUIDState::reconnecting &&
      s != TUIDState::signing_out && s != TUIDState::connecting)
    return false;
  bool result = false;
  {
    auto guard = lock();
    sql::TVFSTable* t = find_table("apps");
    unlocked = false;
    if (t) {
      try {
        const Variant id = std::int64_t{core::RunningAppId};
        for (t->First(); !t->Eof(); t->Next()) {
          if (read_store_field(*this, *t, "app_id") != id) continue;
          t->Edit();
          write_store_field(*this, *t, "status", std::int64_t{0});
          t->Post();
          result = true;
          break;
        }
      } catch (const std::exception&) {
        try {
          if (t->State() == sql::dsEdit) t->Cancel();
        } catch (...) {
        }
        result = false;
      }
    }
  }
  if (on_locked) on_locked(*this);
  return result;
}

void tuid::remember_credentials(const WideString& user, const WideString& password) {
  auto guard = lock();
  clear_remembered_credentials();
  m_remembered_user = user;
  m_remembered_password = password;
}

void tuid::clear_remembered_credentials() {
  auto guard = lock();
  secrets::wipe(m_remembered_user);
  secrets::wipe(m_remembered_password);
}

}  // namespace nelvo::uid
