// The sign-in machine on the store's thread, presence, and the sign-out's
// profile backup.
//
// What must stay true:
//   - The thread touches the databases only through Synchronize (the main
//     thread); its timed waits (255 ms before opening, 7000 ms of a
//     sign-out, the look at the overlay every millisecond while it waits
//     to get on line) run on the core clock, so tests drive them.
//   - Between passes the thread rests until the state is stored, it is told
//     to end, or its timed wait is over; a state that waits for another
//     hand (ready, the overlay's answers, signed_in) costs nothing.
//   - A profile that fails to open ends the sign-in in failed; the machine
//     never stops.
//   - The database file is deleted at sign-out only after its backup has
//     been written, read back and deciphered to the exact bytes; any failure
//     keeps the file and the old backup, and the next sign-out tries again.
//   - A backup is restored only when it passes every check of
//     restore_backup; a bad one writes nothing, stays where it is and ends
//     the sign-in in failed.
//   - The profile passphrase is never logged, shown or put in a message.
#include <sys/utsname.h>

#include <cstdlib>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/clock.h"
#include "core/clock_wait.h"
#include "core/net.h"
#include "core/os.h"
#include "core/suite.h"
#include "core/util.h"
#include "platform/paths.h"
#include "sql/database.h"
#include "sql/query.h"
#include "sql/table.h"
#include "uid/backup.h"
#include "uid/secrets.h"
#include "uid/store_messages.h"
#include "uid/uid.h"
#include "uid/uid_internal.h"
#include "vfs/file_format.h"
#include "core/codes.h"

namespace nelvo::uid {

namespace {

namespace stdfs = std::filesystem;

// How long a sign-out waits for the overlay's confirmation before it ends
// on its own.
constexpr std::uint32_t kSignOutWaitMs = 7000;

std::int64_t integer_of(const Variant& v) {
  if (const std::int64_t* i = std::get_if<std::int64_t>(&v)) return *i;
  if (const bool* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
  if (const WideString* s = std::get_if<WideString>(&v)) {
    try {
      return std::stoll(wide_to_utf8(*s));
    } catch (...) {
      return 0;
    }
  }
  return 0;
}

WideString text_of(const Variant& v) {
  if (const WideString* s = std::get_if<WideString>(&v)) return *s;
  return {};
}

bool call(const std::function<void()>& f) {
  if (!f) return false;
  f();
  return true;
}

bool flag(const std::function<bool()>& f) { return f && f(); }

std::uint64_t file_size(const std::string& path) {
  std::error_code ec;
  if (!stdfs::is_regular_file(path, ec)) return 0;
  const auto n = stdfs::file_size(path, ec);
  return ec ? 0 : n;
}

bool is_database_file(std::string_view bytes) {
  vfs::TVFSDatabaseStart start;
  std::string reason;
  return vfs::ReadDatabaseStart(bytes, start, reason);
}

// The passphrase as UTF-8, wiped when it goes.
struct Passphrase {
  ByteString bytes;
  explicit Passphrase(tuid& store) {
    WideString wide = store.profile_passphrase();
    bytes = wide_to_utf8(wide);
    secrets::wipe(wide);
  }
  ~Passphrase() { secrets::wipe(bytes); }
};

}  // namespace

// ---- The thread body ----------------------------------------------------------------------

void tuid::Execute() {
  // The store starts reset to Ready (ready, nothing open or unlocked, set
  // by the constructor); the body does not reset those again, since whoever
  // holds the store may already have moved the state when the thread runs.
  {
    auto guard = lock();
    if (status_text.empty()) status_text = u"Ready";
  }
  ready = true;
  running = true;
  while (!Terminated()) {
    const std::uint64_t seen = state.stores();
    StoreInternals::machine_step(*this);
    rest_after_pass(seen);
  }
}

void tuid::Terminate() {
  core::Thread::Terminate();
  state.wake();
}

void tuid::rest_after_pass(std::uint64_t seen) {
  const auto ended = [this] { return Terminated(); };
  switch (state.load()) {
    case TUIDState::connecting:
    case TUIDState::reconnecting:
      // Nothing tells the store when the overlay comes on line or its start
      // ends: it looks again after a millisecond.
      state.rest(seen, 1, ended);
      break;
    case TUIDState::signing_out: {
      // While the backup is written the wait has not begun: look again
      // after a millisecond.
      const std::uint32_t spent = static_cast<std::uint32_t>(core::ticks()) - sign_out_tick.load();
      state.rest(seen, sign_out_writing.load() ? 1 : spent >= kSignOutWaitMs ? 0 : kSignOutWaitMs - spent, ended);
      break;
    }
    default:
      // The machine's own moves are stores too: after one the rest is over
      // at once. Any other state waits for another hand.
      state.rest(seen, std::nullopt, ended);
      break;
  }
}

void SignInState::rest(std::uint64_t seen, std::optional<std::uint32_t> ms, const std::function<bool()>& ended) {
  std::unique_lock l(m_mutex);
  const auto over = [&] { return m_stores != seen || ended(); };
  if (ms)
    core::clock_wait(l, m_stored, *ms, over);
  else
    m_stored.wait(l, over);
}

void StoreInternals::machine_step(tuid& store) {
  auto say = [&store](const char16_t* text) {
    {
      auto guard = store.lock();
      store.status_text = text;
    }
    tuid::Synchronize([&store] { report_status_text(store); });
  };
  // While the overlay connects: "No network" when no router can be reached
  // (no default route, none beside the machine), and the connecting text
  // again once one can. Said only when that changes: each say waits for
  // the main thread.
  auto say_reach = [&store, &say] {
    const bool none = store.neighbours.router_in_reach && !store.neighbours.router_in_reach();
    bool said_none = false;
    {
      auto guard = store.lock();
      said_none = store.status_text == u"No network";
    }
    if (none != said_none) say(none ? u"No network" : u"Connecting to KZAR");
  };
  switch (store.state.load()) {
    case TUIDState::searching_local: {
      say(u"Searching for profile locally");
      int found = 0;
      try {
        found = find_local_profile(store);
      } catch (const std::exception&) {
        found = 0;
      }
      if (found < 0) {
        store.state = TUIDState::failed;
      } else if (found > 0) {
        tuid::Synchronize([&store] { report_profile_found(store); });
        store.state = TUIDState::authorized;
      } else {
        store.state = flag(store.neighbours.on_line) ? TUIDState::asking_network : TUIDState::connecting;
      }
      break;
    }
    case TUIDState::connecting:
      if (flag(store.neighbours.on_line)) {
        store.state = TUIDState::asking_network;
      } else if (!flag(store.neighbours.connecting)) {
        say(u"Connecting to KZAR");
        store.network_start();
      } else {
        say_reach();
      }
      break;
    case TUIDState::asking_network:
      say(u"Searching for network profile");
      store.state = TUIDState::fetching_profile;
      store.fetch_stored_file(wide_to_utf8(store.storage_security[17].name) + ".pgp");
      break;
    case TUIDState::authorized: {
      store.state = TUIDState::authorized;
      say(u"Authorized");
      core::sleep_ms(255);
      store.profile_open = true;
      const bool opened = tuid::Synchronize([&store] { sign_in_profile(store); });
      if (!opened) {
        store.log("uid: the profile could not be opened");
        tuid::Synchronize([&store] {
          try {
            store.close_profile_database();
          } catch (...) {
          }
        });
        store.profile_open = false;
        store.state = TUIDState::failed;
        break;
      }
      say(u"Sign in");
      store.state = TUIDState::signed_in;
      break;
    }
    case TUIDState::failed:
      tuid::Synchronize([&store] { sign_in_failed(store); });
      store.state = TUIDState::ready;
      break;
    case TUIDState::signing_out:
      if (!store.sign_out_writing.load() &&
          static_cast<std::uint32_t>(core::ticks()) - store.sign_out_tick.load() >= kSignOutWaitMs) {
        tuid::Synchronize([&store] { sign_out_finished(store); });
        store.state = TUIDState::ready;
      }
      break;
    case TUIDState::reconnecting:
      if (!flag(store.neighbours.connecting) && !flag(store.neighbours.on_line)) {
        say(u"Connecting to KZAR");
        store.network_start();
      } else if (!flag(store.neighbours.on_line)) {
        say_reach();
      }
      break;
    default:
      break;
  }
}

void StoreInternals::report_status_text(tuid& store) {
  WideString text;
  {
    auto guard = store.lock();
    if (store.status_text == store.reported_status_text) return;
    store.reported_status_text = store.status_text;
    text = store.status_text;
  }
  if (store.on_status_text) store.on_status_text(text);
}

void StoreInternals::report_profile_found(tuid& store) {
  if (store.on_profile_found) store.on_profile_found(store.status_text);
}

std::string tuid::sync_file() {
  return StoreInternals::data_folder("sync") + wide_to_utf8(storage_security[17].name) + ".pgp";
}

int StoreInternals::find_local_profile(tuid& store) {
  const std::string p = store.profile_file();
  if (file_size(p) > 0) {
    const std::size_t stale = 17 + static_cast<std::size_t>(core::RunningAppId);
    if (stale < store.storage_security.size()) {
      if (store.storage_security[stale].name.empty())
        store.storage_security[stale] = derive_storage_security(static_cast<int>(stale));
      std::error_code ec;
      stdfs::remove(data_folder("transactions") + wide_to_utf8(store.storage_security[stale].name) + ".pgp", ec);
    }
    return 1;
  }
  const std::string b = store.sync_file();
  if (file_size(b) == 0) return 0;
  Passphrase pass(store);
  auto restored = restore_backup(
      {b, p, wide_to_utf8(store.storage_security[17].name) + ".pgp", pass.bytes, is_database_file});
  if (!restored) {
    store.log("uid: the profile backup was not restored: " + restored.error().message);
    return -1;
  }
  return 1;
}

void tuid::network_start() {
  // The hub's start_network runs the hub's own steps in their order (its
  // reset, the thread globals and share lists cleared, the keep-alive and
  // share lists made, the threads started and the transfer threads run);
  // the store's steps stand where they stood around them: the counters,
  // the connectivity check and the random seed before (the node list the
  // hub makes draws from the seed), the file system's start tick after.
  call(neighbours.reset_network_counters);
  try {
    if (core::g_net) (void)core::g_net->is_online();
  } catch (...) {
  }
  std::srand(static_cast<unsigned>(core::ticks()));
  // A registration, or a sign-in that fetches its profile, starts the
  // overlay before any profile opens: the port the leaf logs in with and
  // the upload server listens on is chosen now, not at the opening.
  Synchronize([this] { StoreInternals::choose_ports(*this); });
  call(neighbours.start_network);
  if (neighbours.set_network_start_tick) neighbours.set_network_start_tick(static_cast<std::uint32_t>(core::ticks()));
}

// ---- Opening the profile --------------------------------------------------------------------

void StoreInternals::choose_ports(tuid& store) {
  const std::string a = std::to_string(core::RunningAppId);
  if (integer_of(store.config_value("port_" + a)) != 0) return;
  const std::int64_t port = core::g_net ? core::g_net->free_local_port() : 0;
  const std::int64_t dht = core::g_net ? core::g_net->free_local_port() : 0;
  store.set_config_value("port_" + a, static_cast<std::int64_t>(static_cast<std::uint16_t>(port)));
  store.set_config_value("dhtport_" + a, static_cast<std::int64_t>(static_cast<std::uint16_t>(dht)));
}

void StoreInternals::sign_in_profile(tuid& store) {
  store.open_profile();
  const std::int64_t now = core::local_unix_seconds();
  if (integer_of(store.profile_value("created")) == 0) store.set_profile_value("created", now);
  std::pair<std::int64_t, std::int64_t> drive{0, 0};
  if (store.neighbours.disk_free_space) drive = store.neighbours.disk_free_space();

  choose_ports(store);

  // This computer's location row.
  core::tos own_os;
  core::tos& os = core::g_os ? *core::g_os : own_os;
  const WideString id = os.machine_id(0);
  const WideString computer = os.computer_name();
  if (store.location_exists(id)) {
    int i = 0;
    for (const int n = store.location_count(); i < n; ++i) {
      if (store.location_value_at(i, "location_id") == Variant(id)) break;
    }
    for (const auto& [field, floor] : {std::pair{"max_connections", 25}, std::pair{"limit_upload", 25},
                                       std::pair{"max_upload_per_ip", 10}, std::pair{"max_download_allowed", 100}}) {
      if (integer_of(store.location_value_at(i, field)) < 1)
        store.set_location_value_at(i, field, std::int64_t{floor});
    }
    store.set_location_value_at(i, "total_size", drive.second);
    store.set_location_value_at(i, "free_size", drive.first);
    store.set_location_value_at(i, "alias", computer);
  } else {
    const int i = store.add_location(id);
    const std::pair<const char*, Variant> fields[] = {
        {"alias", computer},
        {"location_type", WideString(u"Win")},
        {"location_id", id},
        {"security", std::int64_t{0}},
        {"uri", WideString(u"kzar://") + id},
        {"username", WideString()},
        {"password", WideString()},
        {"ip", WideString(u"127.0.0.1")},
        {"last_access", now},
        {"show_hidden_files", false},
        {"show_system_files", false},
        {"socks_type", std::int64_t{0}},
        {"index_location", false},
        {"index_priority", std::int64_t{3}},
        {"max_connections", std::int64_t{25}},
        {"socks_ip", WideString()},
        {"socks_port", std::int64_t{0}},
        {"socks_username", WideString()},
        {"socks_password", WideString()},
        {"upload_band_allow", std::int64_t{0}},
        {"download_band_allow", std::int64_t{0}},
        {"more_resource_use_on_idle", true},
        {"limit_upload", std::int64_t{25}},
        {"max_upload_per_ip", std::int64_t{10}},
        {"max_download_allowed", std::int64_t{100}},
        {"total_size", drive.second},
        {"free_size", drive.first},
    };
    for (const auto& [field, value] : fields) store.set_location_value_at(i, field, value);
  }

  reset_presence(store);
  store.add_group(u"Family", false);
  store.add_group(u"Business", false);
  call(store.neighbours.location_adapters_refresh);
  const bool on_line = flag(store.neighbours.on_line);
  if (on_line || flag(store.neighbours.connecting)) {
    store.send_message(msg_set_uid, wide_to_utf8(store.alias));
    call(store.neighbours.broadcast_status);
  } else {
    store.network_start();
  }
  if (store.on_signed_in) store.on_signed_in(store);
  if (flag(store.neighbours.on_line) && !text_of(store.profile_value("avatar_key")).empty() &&
      store.neighbours.avatar_file_name) {
    const WideString avatar = store.neighbours.avatar_file_name(store.alias);
    std::error_code ec;
    if (!stdfs::exists(data_folder("sync") + wide_to_utf8(avatar) + ".pgp", ec)) {
      store.fetch_stored_file(wide_to_utf8(avatar) + ".pgp");
    }
  }
  if (store.on_storage_usage) store.on_storage_usage(&store, store.total_encrypted_size());
}

void StoreInternals::reset_presence(tuid& store) {
  // The flag reads back as the table's text ("True"), not as a number.
  const bool upgraded = variant_to_bool(store.profile_value("upgraded_profile"));
  {
    auto guard = store.lock();
    const std::pair<const char*, bool> tables[] = {{"location", false}, {"contact", true}};
    for (const auto& [name, is_contact] : tables) {
      sql::TVFSTable* t = store.find_table(name);
      if (!t) continue;
      try {
        for (t->First(); !t->Eof(); t->Next()) {
          t->Edit();
          if (!is_contact) {
            write_store_field(store, *t, "online", false);
          } else {
            write_store_field(store, *t, "status", std::int64_t{0});
            write_store_field(store, *t, "insync", false);
            const std::int64_t auth = integer_of(read_store_field(store, *t, "auth"));
            if (!upgraded && auth > 0) write_store_field(store, *t, "auth", auth + 1);
          }
          t->Post();
        }
      } catch (const std::exception&) {
        cancel_edit(*t);
        store.log("uid: presence could not be reset in " + std::string(name));
      }
    }
  }
  if (!upgraded) store.set_profile_value("upgraded_profile", true);
}

void StoreInternals::sign_in_failed(tuid& store) {
  store.running = false;
  store.alias = u"anonymous";
  store.set_status(core::presence_offline);
  call(store.neighbours.location_adapters_refresh);
  if (store.on_sign_in_failed) store.on_sign_in_failed(store);
}

// ---- Signing out ------------------------------------------------------------------------------

bool tuid::sign_out() {
  // Two threads may sign out at once (the window and the store's own
  // thread): exactly one moves the state, and only that one writes the
  // backup. The tick is stored before the state, so whoever sees
  // signing_out reads this sign-out's tick.
  TUIDState s = state.load();
  do {
    if (s == TUIDState::signing_out) return true;
    if (s == TUIDState::ready) return false;
    sign_out_tick.store(static_cast<std::uint32_t>(core::ticks()));
  } while (!state.compare_exchange_strong(s, TUIDState::signing_out));
  {
    struct Writing {
      std::atomic<bool>& flag;
      explicit Writing(std::atomic<bool>& f) : flag(f) { flag = true; }
      ~Writing() { flag = false; }
    } writing(sign_out_writing);
    StoreInternals::backup_profile(*this);
  }
  {
    auto guard = lock();
    m_identity_key.reset();
  }
  return true;
}

void StoreInternals::sign_out_finished(tuid& store) {
  if (store.on_sign_out_finished) store.on_sign_out_finished(&store, Variant{});
  store.start_sign_out_timer();
}

void tuid::start_sign_out_timer() {
  sign_out_timer.set_on_timer([this] { StoreInternals::finish_sign_out(*this); });
  sign_out_timer.set_enabled(true);
}

void StoreInternals::finish_sign_out(tuid& store) {
  store.sign_out_timer.set_enabled(false);
  store.state = TUIDState::ready;
  store.profile_open = false;
  store.clear_remembered_credentials();
  {
    auto guard = store.lock();
    store.reported_status_text.clear();
    store.alias.clear();
    store.status_text.clear();
  }
  store.set_status(core::presence_offline);
  store.running = false;
  store.alias = u"anonymous";
  call(store.neighbours.stop_network);
  call(store.neighbours.on_network_down);
  call(store.neighbours.location_adapters_refresh);
}

// ---- Presence --------------------------------------------------------------------------------

void tuid::set_status(std::uint8_t code) {
  if (code != presence.load()) StoreInternals::apply_status(*this, code);
}

void tuid::resend_status() {
  const std::uint8_t code = presence.load();
  presence = core::presence_offline;
  StoreInternals::apply_status(*this, code);
}

void StoreInternals::apply_status(tuid& store, std::uint8_t code) {
  if (code == store.presence.load()) return;
  store.presence = code;
  if (!store.profile_open) return;
  const ByteString alias8 = wide_to_utf8(store.alias);
  WideString name;
  if (code <= 4) core::tutil::status_name(code, name);
  if (flag(store.neighbours.has_status_callback) && store.neighbours.status_callback)
    store.neighbours.status_callback(alias8, name);
  const ByteString session =
      store.neighbours.session_text ? store.neighbours.session_text(alias8, alias8) : ByteString();
  const ByteString text = "status|" + session + "|" + wide_to_utf8(name) + "|" +
                          wide_to_utf8(text_of(store.profile_value("avatar_key"))) + "|" +
                          wide_to_utf8(text_of(store.profile_value("alias"))) + "|" +
                          wide_to_utf8(text_of(store.profile_value("text")));
  send_status_text(store, 2, text);
}

void StoreInternals::send_status_text(tuid& store, std::uint8_t code, const ByteString& text) {
  store.send_message(msg_text_to_contacts, std::to_string(code) + ";" + text);
}

// ---- Backup -----------------------------------------------------------------------------------

WideString StoreInternals::machine_summary(tuid& store) {
  MachineFacts f;
  if (const core::TSuiteApplication* app = core::find_suite_application(core::RunningAppId)) {
    f.software = wide_to_utf8(core::tutil::strip_tags(utf8_to_wide(app->title)));
    f.version = wide_to_utf8(core::tutil::strip_tags(utf8_to_wide(app->version)));
  }
  core::tos own_os;
  core::tos& os = core::g_os ? *core::g_os : own_os;
  f.platform = wide_to_utf8(os.platform_name(2));
  struct utsname u {};
  if (uname(&u) == 0) parse_kernel_release(u.release, f.major, f.minor, f.build);
  for (const char* where : {"etc/os-release", "usr/lib/os-release"}) {
    std::ifstream in(platform::machine_root() / where, std::ios::binary);
    if (!in) continue;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    f.name = os_release_pretty_name(text);
    break;
  }
  f.ram_bytes = os.total_memory();
  f.cpu_count = os.cpu_count();
  f.cpu_mhz = os.cpu_mhz();
  if (store.neighbours.video_card_name) f.video_card = store.neighbours.video_card_name();
  if (store.neighbours.screen_size) std::tie(f.screen_width, f.screen_height) = store.neighbours.screen_size();
  WideString out;
  for (const auto& [key, value] : machine_summary_headers(f)) {
    if (!out.empty()) out += u"\r\n";
    // The separators are written as comments in the armour (see backup.h).
    out += key == "Comment" ? WideString(u"-") : utf8_to_wide(key + ": " + value);
  }
  return out;
}

bool StoreInternals::backup_profile(tuid& store) {
  if (store.unlocked) store.lock_with_credentials(store.m_remembered_user, store.m_remembered_password);
  if (store.on_signing_out) store.on_signing_out(store);
  call(store.neighbours.close_location_adapters);
  std::optional<std::pair<ByteString, std::string>> upload;
  const bool written = write_profile_backup(store, upload);
  // The upload starts once the store's lock is let go: the stored-file
  // client takes its own lock before the store's. The wait for the routers'
  // confirmation runs from here: writing a large backup may take longer than
  // the wait itself, which would stop the network under the upload.
  store.sign_out_tick.store(static_cast<std::uint32_t>(core::ticks()));
  if (upload) store.upload_backup(upload->first, upload->second);
  return written;
}

bool StoreInternals::write_profile_backup(tuid& store, std::optional<std::pair<ByteString, std::string>>& upload) {
  auto guard = store.lock();
  const std::string database = store.profile_file();
  bool written = false;
  try {
    if (!store.m_profile_db) return false;
    store.m_profile_query.reset();
    if (store.m_profile_db->GetActiveSessionCount() != 1) {
      // Another suite process still uses the profile: no backup, the file stays.
      store.close_profile_tables();
      store.close_profile_database();
      return false;
    }
    store.close_profile_tables();
    store.m_profile_db->Close();
    // Compacting is an optimisation: a failure leaves the file as it was.
    try {
      store.m_profile_db->CompactDatabase();
    } catch (const std::exception&) {
      store.log("uid: the profile was not compacted");
    }
    store.m_profile_db.reset();
    store.profile_open = false;

    // Only the exact backup lets the database go.
    BackupRequest request;
    request.database = database;
    request.backup = store.sync_file();
    request.literal_name = wide_to_utf8(store.storage_security[17].name) + ".pgp";
    Passphrase pass(store);
    request.passphrase = pass.bytes;
    const WideString summary = machine_summary(store);
    for (std::size_t at = 0; at <= summary.size();) {
      std::size_t end = summary.find(u"\r\n", at);
      if (end == WideString::npos) end = summary.size();
      const ByteString line = wide_to_utf8(summary.substr(at, end - at));
      if (line == "-") {
        request.headers.emplace_back("Comment", "-");
      } else if (const std::size_t colon = line.find(": "); colon != ByteString::npos) {
        request.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
      }
      at = end + 2;
    }
    request.time = static_cast<std::uint32_t>(core::clock().unix_ms() / 1000);
    request.s2k_iterations = store.backup_s2k_iterations;
    if (store.backup_step_hook) {
      request.step_hook = [&store](BackupStep s) { return store.backup_step_hook(static_cast<int>(s)); };
    }
    auto result = write_backup(request);
    if (!result) {
      store.log("uid: the profile backup was not written (the database is kept): " + result.error().message);
      return false;
    }
    written = true;
    std::error_code ec;
    stdfs::remove(database, ec);
    if (ec) store.log("uid: the profile database was not deleted after its backup");

    // The upload: the whole file, piece by piece.
    std::ifstream in(request.backup, std::ios::binary);
    upload.emplace(request.literal_name,
                   std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  } catch (const std::exception& e) {
    store.log(std::string("uid: the sign-out backup failed: ") + e.what());
    try {
      store.close_profile_tables();
      store.close_profile_database();
    } catch (...) {
    }
  }
  return written;
}

void tuid::request_profile_by_alias(const WideString& requested) {
  if (requested.empty()) return;
  WideString lower = requested;
  for (char16_t& c : lower) c = static_cast<char16_t>(std::towlower(c));
  {
    auto guard = lock();
    for (const WideString& asked : asked_aliases) {
      if (asked == lower) return;
    }
    last_asked_alias = wide_to_utf8(requested);
  }
  state = TUIDState::fetching_contact;
  WideString cache_name;
  if (neighbours.profile_file_name) cache_name = neighbours.profile_file_name(lower);
  fetch_stored_file(wide_to_utf8(cache_name) + ".pgp");
  auto guard = lock();
  asked_aliases.push_back(lower);
}

}  // namespace nelvo::uid
