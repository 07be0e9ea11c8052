#include "overlay/stored_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cwctype>

#include "core/clock.h"
#include "core/thread.h"
#include "core/types.h"
#include "fs/cache.h"
#include "overlay/kzar.h"
#include "overlay/link.h"
#include "overlay/peer.h"
#include "platform/paths.h"
#include "platform/positional_io.h"
#include "uid/uid.h"

namespace nelvo::overlay {

namespace fs = std::filesystem;
using uid::TUIDState;

namespace {

const ByteString kNotFound = "NOT_FOUND";
const ByteString kProfileSync = "profile_sync";

bool exists_as_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(p, ec));
}

fs::path data_folder(const char* name) {
  auto root = platform::data_root();
  return root ? *root / name : fs::path();
}

}  // namespace

StoredFileHost default_stored_file_host() {
  StoredFileHost h;
  h.state = [] { return uid::g_uid ? uid::g_uid->state.load() : TUIDState::ready; };
  h.set_state = [](TUIDState s) {
    if (uid::g_uid) uid::g_uid->state = s;
  };
  h.profile_open = [] { return uid::g_uid && uid::g_uid->profile_open.load(); };
  h.uid = []() -> ByteString { return uid::g_uid ? wide_to_utf8(uid::g_uid->alias) : ByteString(); };
  h.sync_folder = [] { return data_folder("sync"); };
  h.transactions_folder = [] { return data_folder("transactions"); };
  h.send = [](std::uint8_t id, const ByteString& payload) { tpeer::send_message(nullptr, id, payload); };
  h.backup_name = []() -> ByteString {
    return uid::g_uid ? wide_to_utf8(uid::g_uid->storage_security[17].name) : ByteString();
  };
  h.import_profile = [] {
    if (uid::g_uid) uid::g_uid->import_network_profile();
  };
  h.file_received = [](const ByteString&) {
    uid::tuid* store = uid::g_uid;
    if (!store) return;
    // The own avatar that the network start asked for has arrived: the
    // profile says so, and the user's own tile shows it from then on.
    if (g_kzar && g_kzar->connected.load() && store->profile_open.load() && nelvo::fs::g_cache &&
        !uid::variant_to_bool(store->profile_value("avatar_available"))) {
      const uid::Variant avatar_key = store->profile_value("avatar_key");
      const auto* key = std::get_if<WideString>(&avatar_key);
      const WideString own = nelvo::fs::g_cache->avatar_file_name(store->alias) + u".pgp";
      if (key && !key->empty() && exists_as_file(data_folder("sync") / wide_to_utf8(own)))
        store->set_profile_value("avatar_available", true);
    }
    if (store->on_profile_file_received) store->on_profile_file_received(store);
  };
  h.take_reference_name = [](const ByteString& name) {
    if (!uid::g_uid) return false;
    auto guard = uid::g_uid->lock();
    auto& awaited = uid::g_uid->awaited_files;
    const auto it = std::find(awaited.begin(), awaited.end(), utf8_to_wide(name));
    if (it == awaited.end()) return false;
    awaited.erase(it);
    return true;
  };
  auto event = [](std::function<void(const ByteString&)> uid::tuid::*member) {
    return [member](const ByteString& name) {
      if (uid::g_uid && uid::g_uid->*member) (uid::g_uid->*member)(name);
    };
  };
  h.avatar_received = event(&uid::tuid::on_avatar_received);
  h.avatar_missing = event(&uid::tuid::on_avatar_missing);
  // An answered profile request leaves the pending list, so that the alias
  // may be asked for again.
  auto answered = [](std::function<void(const ByteString&)> then) {
    return [then](const ByteString& name) {
      if (uid::tuid* store = uid::g_uid) {
        auto guard = store->lock();
        WideString lower = utf8_to_wide(store->last_asked_alias);
        for (char16_t& c : lower) c = static_cast<char16_t>(std::towlower(c));
        std::erase(store->asked_aliases, lower);
      }
      then(name);
    };
  };
  h.contact_profile_received = answered(event(&uid::tuid::on_contact_profile_received));
  h.contact_profile_missing = answered(event(&uid::tuid::on_contact_profile_missing));
  h.sign_out_done = [] {
    if (uid::g_uid && uid::g_uid->on_sign_out_finished) uid::g_uid->on_sign_out_finished(uid::g_uid, uid::Variant{});
  };
  // A sign-out waits for the routers' confirmation as long as its backup
  // goes up piece by piece: each piece starts the wait again.
  h.upload_progressed = [] {
    if (uid::g_uid && uid::g_uid->state.load() == TUIDState::signing_out)
      uid::g_uid->sign_out_tick.store(static_cast<std::uint32_t>(core::ticks()));
  };
  // The sign-out timer belongs to the main thread.
  h.start_sign_out_timer = [] {
    core::Thread::Synchronize([] {
      if (uid::g_uid) uid::g_uid->start_sign_out_timer();
    });
  };
  return h;
}

void tstored_files::later_set_state(HostCalls& calls, TUIDState s) const {
  if (m_host.set_state) calls.push_back([set = m_host.set_state, s] { set(s); });
}

void tstored_files::later(HostCalls& calls, const std::function<void()>& call) {
  if (call) calls.push_back(call);
}

void tstored_files::later(HostCalls& calls, const std::function<void(const ByteString&)>& event,
                          const ByteString& name) {
  if (event) calls.push_back([event, name] { event(name); });
}

void tstored_files::run(HostCalls& calls) {
  for (const auto& call : calls) call();
}

std::size_t tstored_files::pending_fetches() {
  std::lock_guard l(m_lock);
  return m_fetches.size();
}

void tstored_files::fetch(const ByteString& name) {
  if (!is_plain_store_name(name)) return;
  {
    std::lock_guard l(m_lock);
    const TUIDState s = state();
    bool known = false;
    for (auto& f : m_fetches)
      if (f.name == name) {
        f.expected = 0;
        ++f.waiting;
        f.asked_in = s;
        known = true;
      }
    if (!known) m_fetches.push_back({name, 0, false, 1, s});
  }
  send(msg_fetch_file, uid() + ";" + name);
}

bool tstored_files::store(const ByteString& name) { return upload_piece(msg_file_write, name, 0); }

bool tstored_files::store_backup(const ByteString& name) { return upload_piece(msg_backup_upload, name, 0); }

bool tstored_files::upload_piece(std::uint8_t id, const ByteString& name, std::uint64_t offset) {
  std::lock_guard l(m_lock);
  if (!is_plain_store_name(name) || !m_host.sync_folder) return false;
  const fs::path file = m_host.sync_folder() / fs::path(name);
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    m_uploads.erase(name);
    return false;
  }
  struct stat st {};
  ByteString data;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= kMaxTotal &&
            offset <= static_cast<std::uint64_t>(st.st_size);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (ok) {
    data.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kMaxPiece, size - offset)));
    ok = platform::read_full_at(fd, data.data(), data.size(), offset).done == data.size();
  }
  ::close(fd);
  if (!ok) {
    m_uploads.erase(name);
    return false;
  }
  // The router asks for the next piece (193) until the last one is stored.
  if (offset + data.size() >= size)
    m_uploads.erase(name);
  else if (offset == 0)
    m_uploads[name] = (size - 1) / kMaxPiece;
  send(id, uid() + ";" + std::to_string(offset) + ";" + std::to_string(size) + ";" + name + ";" + data);
  return true;
}

std::optional<std::uint64_t> tstored_files::write_piece(const fs::path& file, std::uint64_t offset,
                                                        const ByteString& data) {
  const bool append = offset != 0 && exists_as_file(file);
  if (offset != 0 && !append) return std::nullopt;
  const int fd = ::open(file.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | (append ? 0 : O_CREAT | O_TRUNC), 0600);
  if (fd < 0) return std::nullopt;
  bool ok = platform::write_full_at(fd, data.data(), data.size(), offset).done == data.size();
  if (::close(fd) != 0) ok = false;
  if (!ok) return std::nullopt;
  return offset + data.size();
}

void tstored_files::route_file_reply(const ByteString& payload) {
  HostCalls calls;
  {
    std::lock_guard l(m_lock);
    route_locked(payload, calls);
  }
  run(calls);
}

void tstored_files::route_locked(const ByteString& payload, HostCalls& calls) {
  const bool not_found = payload == kNotFound;
  const TUIDState s = state();
  const bool open = m_host.profile_open && m_host.profile_open();
  std::optional<StoredPiece> piece;
  Fetch* fetch = nullptr;
  std::size_t index = 0;
  if (not_found) {
    // A refusal names no file: it answers the oldest request still waiting
    // for an answer, which is forgotten once all its requests are answered,
    // whether or not a row below takes it.
    for (auto& f : m_fetches)
      if (f.waiting > 0) {
        fetch = &f;
        break;
      }
    if (fetch) --fetch->waiting;
  } else if (payload != kProfileSync) {
    piece = read_stored_piece(payload);
    if (!piece) return;
    for (; index < m_fetches.size(); ++index)
      if (m_fetches[index].name == piece->name) {
        fetch = &m_fetches[index];
        break;
      }
    // Only the piece this leaf expects next of a file it asked for.
    if (!fetch || piece->offset != fetch->expected || piece->data.size() > kMaxPiece || piece->total > kMaxTotal ||
        piece->offset + piece->data.size() > piece->total)
      return;
    if (fetch->waiting > 0) --fetch->waiting;
  }
  const ByteString requested = fetch ? fetch->name : ByteString();
  auto forget = [&] {
    if (!fetch) return;
    // A fetch asked again keeps its place for the answer still to come.
    if (not_found && fetch->waiting > 0) {
      fetch = nullptr;
      return;
    }
    for (auto it = m_fetches.begin(); it != m_fetches.end(); ++it)
      if (&*it == fetch) {
        m_fetches.erase(it);
        break;
      }
    fetch = nullptr;
  };

  if (open && piece && s != TUIDState::signing_out) {
    receive_file_piece(*fetch, *piece, calls);
  } else if (not_found && fetch && fetch->asked_in != s) {
    // A refusal that answers another request (a fetch asked twice, a late
    // answer) leaves the wait running for its own answer.
  } else if (not_found && s == TUIDState::fetching_profile) {
    forget();
    later_set_state(calls, TUIDState::failed);
  } else if (s == TUIDState::fetching_profile && piece) {
    receive_profile_piece(*fetch, *piece, calls);
  } else if (not_found && s == TUIDState::fetching_avatar) {
    forget();
    later_set_state(calls, TUIDState::signed_in);
    later(calls, m_host.avatar_missing, requested);
  } else if (not_found && s == TUIDState::fetching_contact) {
    forget();
    later_set_state(calls, TUIDState::signed_in);
    later(calls, m_host.contact_profile_missing, requested);
  } else if (payload == kProfileSync && s == TUIDState::signing_out && backup_upload_running()) {
    // A "profile_sync" names no file: while the backup still has pieces to
    // send it answers another write (an "available" marker sent before the
    // sign-out), and taking it would end the sign-out, and the network,
    // with the router's copy cut short.
  } else if (payload == kProfileSync && s == TUIDState::signing_out) {
    // The whole backup is stored. The sign-out closed the profile before it
    // uploaded the backup, so this confirmation never finds one open.
    if (state() == TUIDState::signing_out) later(calls, m_host.sign_out_done);
    later_set_state(calls, TUIDState::ready);
    later(calls, m_host.start_sign_out_timer);
  } else if (piece && s == TUIDState::fetching_contact) {
    forget();
    later_set_state(calls, TUIDState::signed_in);
    later(calls, m_host.contact_profile_received, requested);
  } else if (piece && (s == TUIDState::fetching_avatar || s == TUIDState::signed_in)) {
    forget();
    later_set_state(calls, TUIDState::signed_in);
    later(calls, m_host.avatar_received, requested);
  } else if (piece) {
    // A late reply (the hub's fetch of the own backup at network start
    // answered after the sign-out began, or after it ended) moves nothing:
    // "signed in" would end a sign-out's wait for good, or claim a profile
    // that no one opened.
    forget();
  }
  if (not_found) forget();
}

bool tstored_files::backup_upload_running() const {
  const ByteString backup = m_host.backup_name ? m_host.backup_name() : ByteString();
  return !backup.empty() && m_uploads.contains(backup + ".pgp");
}

void tstored_files::receive_file_piece(Fetch& f, const StoredPiece& piece, HostCalls& calls) {
  const ByteString name = f.name;
  auto forget = [&] { std::erase_if(m_fetches, [&](const Fetch& x) { return &x == &f; }); };
  if (!m_host.sync_folder) {
    forget();
    return;
  }
  const fs::path sync = m_host.sync_folder() / fs::path(name);
  if (piece.offset == 0) {
    const ByteString backup = m_host.backup_name ? m_host.backup_name() : ByteString();
    f.to_transactions = !backup.empty() && name == backup + ".pgp" && exists_as_file(sync) &&
                        m_host.transactions_folder;
  }
  const fs::path file = f.to_transactions ? m_host.transactions_folder() / fs::path(name) : sync;
  const auto position = write_piece(file, piece.offset, piece.data);
  if (!position) {
    forget();
    return;
  }
  if (*position < piece.total) {
    f.expected = *position;
    send(msg_fetch_file_next, uid() + ";" + name + ";" + std::to_string(*position));
    return;
  }
  const bool imported = f.to_transactions;
  forget();
  if (imported) later(calls, m_host.import_profile);
  if (state() == TUIDState::fetching_contact) {
    // A whole file ends the wait for a contact's profile as its refusal
    // does: the store would otherwise answer nothing for good (it serves
    // only a signed-in profile).
    later_set_state(calls, TUIDState::signed_in);
    later(calls, m_host.contact_profile_received, name);
  } else if (state() == TUIDState::signed_in) {
    later(calls, m_host.file_received, name);
    if (m_host.take_reference_name && m_host.take_reference_name(name)) {
      later_set_state(calls, TUIDState::signed_in);
      later(calls, m_host.avatar_received, name);
    }
  }
}

void tstored_files::receive_profile_piece(Fetch& f, const StoredPiece& piece, HostCalls& calls) {
  const ByteString name = f.name;
  auto forget = [&] { std::erase_if(m_fetches, [&](const Fetch& x) { return &x == &f; }); };
  if (!m_host.sync_folder) {
    forget();
    return;
  }
  const auto position = write_piece(m_host.sync_folder() / fs::path(name), piece.offset, piece.data);
  if (!position) {
    forget();
    return;
  }
  if (*position >= piece.total) {
    forget();
    later_set_state(calls, TUIDState::searching_local);
    return;
  }
  f.expected = *position;
  send(msg_fetch_profile_next, uid() + ";" + name + ";" + std::to_string(*position));
}

void tstored_files::send_next_piece(const ByteString& payload) {
  std::function<void()> progressed;
  {
    std::lock_guard l(m_lock);
    const auto piece = read_stored_piece(payload);
    if (!piece) return;
    const auto it = m_uploads.find(piece->name);
    if (it == m_uploads.end()) return;
    const bool restarts = it->second > 0;
    if (restarts) --it->second;
    if (upload_piece(msg_file_write, piece->name, piece->offset) && restarts) progressed = m_host.upload_progressed;
  }
  if (progressed) progressed();
}

void tstored_files::handle_write_done(const ByteString& payload) {
  HostCalls calls;
  {
    std::lock_guard l(m_lock);
    const TUIDState s = state();
    if (s == TUIDState::reconnecting) {
      later(calls, m_host.backup_stored);
      later(calls, m_host.start_sign_out_timer);
    } else if (s == TUIDState::signing_out) {
      route_locked(payload, calls);
    }
  }
  run(calls);
}

}  // namespace nelvo::overlay
