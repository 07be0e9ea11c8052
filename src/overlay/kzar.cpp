#include "overlay/kzar.h"
#include "overlay/seams.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <algorithm>

#include "core/bytes.h"
#include "core/clock.h"
#include "core/failure.h"
#include "core/net.h"
#include "core/os.h"
#include "core/suite.h"
#include "overlay/peer.h"
#include "overlay/router_wire.h"
#include "overlay/tprotocol.h"
#include "overlay/tprotocol_desktop.h"
#include "fs/cache.h"
#include "fs/fs.h"
#include "platform/os.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "uid/uid.h"
#include "core/codes.h"

namespace nelvo::overlay {

tkzar* g_kzar = nullptr;

namespace {

std::mutex g_profile_lock;
tkzar::SettingReader g_reader;
std::optional<HubProfile> g_profile;
std::atomic<bool> g_port_mapped{false};

// Steps the hub gives up and goes on without; each leaves a trace.
core::FailureSite g_stop_failed("overlay hub: network stop");
core::FailureSite g_free_failed("overlay hub: freeing a list");
core::FailureSite g_promotion_failed("overlay hub: router promotion check");

std::mutex g_exit_lock;
std::function<void()> g_exit_action;

std::int64_t variant_integer(const uid::Variant& v) {
  if (const auto* n = std::get_if<std::int64_t>(&v)) return *n;
  if (const auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
  if (const auto* t = std::get_if<WideString>(&v)) {
    const ByteString s = wide_to_utf8(*t);
    return std::strtoll(s.c_str(), nullptr, 10);
  }
  return 0;
}

ByteString utf8_of(const uid::Variant& v) {
  if (const auto* t = std::get_if<WideString>(&v)) return wide_to_utf8(*t);
  return {};
}

WideString machine_id0() { return core::g_os ? core::g_os->machine_id(0) : WideString(); }

bool store_signed_in() { return uid::g_uid && uid::g_uid->profile_signed_in(); }

// The seed list: the system store's "SeedNodes" under the overlay key, else
// the built-in list; inside a sandbox only the store's.
ByteString seed_nodes_setting() {
  auto store = platform::RegistryStore::open(platform::Hive::local_machine);
  if (store) {
    auto v = store->value(u"Software\\Nelvo\\Overlay", u"SeedNodes");
    if (v && *v && (*v)->kind == platform::ValueKind::string && !(*v)->text.empty())
      return wide_to_utf8((*v)->text);
  }
  return platform::in_sandbox() ? ByteString() : ByteString(kBuiltinSeedNodes);
}

// The known-node list kept in the settings database: the routers table
// by row number, and the failed routers as dotted addresses, one a row.
NodeStore store_node_store() {
  NodeStore n;
  n.router_count = []() -> int { return uid::g_uid ? uid::g_uid->router_count() : -1; };
  n.router_at = [](int row) {
    SeedLine s;
    if (!uid::g_uid) return s;
    uid::tuid& u = *uid::g_uid;
    s.host = utf8_of(u.router_value_at(row, "host"));
    auto number = [&](const char* field) {
      return static_cast<std::uint32_t>(std::clamp<std::int64_t>(variant_integer(u.router_value_at(row, field)), 0,
                                                                  UINT32_MAX));
    };
    s.port = static_cast<std::uint16_t>(number("port") & 0xFFFF);
    s.reports = number("reports");
    s.attempts = number("attempts");
    s.connects = number("connects");
    s.first_seen = number("first_seen");
    s.last_seen = number("last_seen");
    s.last_attempt = number("last_attempt");
    return s;
  };
  n.set_router_at = [](int row, const SeedLine& s) {
    if (!uid::g_uid) return;
    uid::tuid& u = *uid::g_uid;
    u.set_router_value_at(row, "host", utf8_to_wide(s.host));
    const std::pair<const char*, std::int64_t> fields[] = {
        {"port", s.port},           {"reports", s.reports},       {"attempts", s.attempts},
        {"connects", s.connects},   {"first_seen", s.first_seen}, {"last_seen", s.last_seen},
        {"last_attempt", s.last_attempt}};
    for (const auto& [field, value] : fields) u.set_router_value_at(row, field, value);
  };
  // The failed routers go through the table's own rows: the store keeps no
  // accessors of its own for them.
  auto with_failed = [](const std::function<void(uid::StoreTable&)>& fn) {
    if (!uid::g_uid) return false;
    const int index = uid::g_uid->table_index("failed_routers");
    auto lock = uid::g_uid->lock();
    uid::StoreTable* t = uid::g_uid->table_at(index);
    if (!t) return false;
    try {
      fn(*t);
    } catch (const std::exception&) {
      return false;
    }
    return true;
  };
  n.failed_router_count = [with_failed]() -> int {
    int count = -1;
    with_failed([&](uid::StoreTable& t) { count = t.record_count(); });
    return count;
  };
  n.failed_router_at = [with_failed](int row) -> std::optional<std::uint32_t> {
    std::optional<std::uint32_t> ip;
    with_failed([&](uid::StoreTable& t) {
      if (row < 0 || row >= t.record_count()) return;
      const std::uint32_t v = ipv4_value(utf8_of(t.field(row, "host")));
      if (v != 0) ip = v;
    });
    return ip;
  };
  n.set_failed_router_at = [with_failed](int row, std::uint32_t ipv4) {
    with_failed([&](uid::StoreTable& t) {
      const WideString host = utf8_to_wide(ipv4_text(ipv4));
      if (row >= 0 && row < t.record_count())
        t.set_field(row, "host", host);
      else
        t.append({{"host", host}});
    });
  };
  return n;
}

HubProfile store_profile() {
  HubProfile p;
  p.signed_in = store_signed_in;
  p.profile_open = [] {
    return uid::g_uid && uid::g_uid->profile_open.load() && uid::g_uid->state.load() == uid::TUIDState::signed_in;
  };
  p.location_integer = [](std::string_view field) -> std::int64_t {
    tkzar::SettingReader reader;
    {
      std::lock_guard l(g_profile_lock);
      reader = g_reader;
    }
    if (reader) return reader(utf8_to_wide(field));
    if (!uid::g_uid) return 0;
    return variant_integer(uid::g_uid->location_value(machine_id0(), field));
  };
  p.config_integer = [](std::string_view key) -> std::int64_t {
    return uid::g_uid ? variant_integer(uid::g_uid->config_value(key)) : 0;
  };
  p.identity_sign = [](const ByteString& data) -> std::optional<std::pair<ByteString, ByteString>> {
    if (!uid::g_uid || !store_signed_in()) return std::nullopt;
    const auto key = uid::g_uid->identity_key();
    if (!key) return std::nullopt;
    auto signature = key->sign(data);
    if (!signature) return std::nullopt;
    return std::pair{key->public_key().to_raw(), std::move(*signature)};
  };
  p.uid = []() -> ByteString {
    if (!uid::g_uid || !store_signed_in()) return {};
    return wide_to_utf8(uid::g_uid->alias);
  };
  p.identities = []() {
    std::vector<IdentityEntry> out;
    if (!uid::g_uid || !store_signed_in()) return out;
    const int index = uid::g_uid->table_index("contact");
    auto lock = uid::g_uid->lock();
    auto* t = uid::g_uid->table_at(index);
    if (!t) return out;
    for (int row = 0; row < t->record_count(); ++row) {
      if (variant_integer(t->field(row, "_del_")) != 0) continue;
      const auto pin = t->field(row, "pin");
      const auto* text = std::get_if<WideString>(&pin);
      if (!text || text->empty()) continue;
      out.push_back({wide_to_utf8(*text), variant_integer(t->field(row, "auth"))});
    }
    return out;
  };
  p.machine_id = [] { return wide_to_utf8(machine_id0()); };
  p.node_store = store_node_store();
  p.port_mapped = [] { return g_port_mapped.load(); };
  p.set_port_mapped = [](bool v) { g_port_mapped = v; };
  p.cpu_mhz = []() -> double { return core::g_os ? core::g_os->cpu_mhz() : 0.0; };
  p.available_memory = []() -> std::uint64_t {
    std::uint64_t total = 0, available = 0;
    if (core::g_os) core::g_os->memory_status(total, available);
    return available;
  };
  p.seed_nodes = seed_nodes_setting;
  p.unix_now = [] { return static_cast<std::uint32_t>(core::clock().unix_ms() / 1000); };
  p.on_main = [](const std::function<void()>& fn) { core::Thread::Synchronize(fn); };
  return p;
}

}  // namespace

namespace {
std::mutex g_share_threads_lock;
tkzar::ShareThreads g_share_threads;

tkzar::ShareThreads share_threads() {
  std::lock_guard lock(g_share_threads_lock);
  return g_share_threads;
}
}  // namespace

void tkzar::set_share_threads(ShareThreads threads) {
  std::lock_guard lock(g_share_threads_lock);
  g_share_threads = std::move(threads);
}

namespace {
std::mutex g_download_sources_lock;
tkzar::DownloadSources g_download_sources;

tkzar::DownloadSources download_sources() {
  std::lock_guard lock(g_download_sources_lock);
  return g_download_sources;
}
}  // namespace

void tkzar::set_download_sources(DownloadSources sources) {
  std::lock_guard lock(g_download_sources_lock);
  g_download_sources = std::move(sources);
}

void tkzar::add_source(const ByteString& hash, std::uint32_t push_address, std::uint16_t push_port,
                       std::uint32_t address, std::uint16_t port) {
  if (const DownloadSources d = download_sources(); d.add_source) d.add_source(hash, push_address, push_port, address, port);
}

void tkzar::add_sources_from_alt(const ByteString& hash, std::string_view packed) {
  if (const DownloadSources d = download_sources(); d.add_sources_from_alt) d.add_sources_from_alt(hash, packed);
}

void tkzar::add_source_from_text(const ByteString& hash, std::string_view text) {
  if (const DownloadSources d = download_sources(); d.add_source_from_text) d.add_source_from_text(hash, text);
}

namespace {
std::mutex g_bittorrent_lock;
std::function<void()> g_bittorrent_stop;
}  // namespace

void tkzar::set_bittorrent_stop(std::function<void()> stop) {
  std::lock_guard lock(g_bittorrent_lock);
  g_bittorrent_stop = std::move(stop);
}

void tkzar::stop_bittorrent() {
  std::function<void()> stop;
  {
    std::lock_guard lock(g_bittorrent_lock);
    stop = g_bittorrent_stop;
  }
  if (stop) stop();
}

void tkzar::add_shared_record(const record_shared_file& record) {
  auto shared = std::make_unique<record_shared_file>(record);
  shared->handover = 0;
  {
    std::lock_guard l(shares.hash_lock);
    shares.shared_hashes.push_back(record.hash);
  }
  shares.list.push_back(std::move(shared));
  ++m_share_count;
  queue_catalog_record(record);
}

void tkzar::queue_catalog_record(const record_shared_file& record) {
  shares.pending.push_back(std::make_unique<record_shared_file>(record));
}

void tkzar::set_setting_reader(SettingReader reader) {
  std::lock_guard lock(g_profile_lock);
  g_reader = std::move(reader);
}

bool seams::setting_reader_filled() {
  std::lock_guard lock(g_profile_lock);
  return static_cast<bool>(g_reader);
}

bool seams::share_threads_filled() {
  std::lock_guard lock(g_share_threads_lock);
  return g_share_threads.start && g_share_threads.stop && g_share_threads.make;
}

bool seams::download_sources_filled() {
  std::lock_guard lock(g_download_sources_lock);
  return g_download_sources.add_source && g_download_sources.add_sources_from_alt &&
         g_download_sources.add_source_from_text;
}

bool seams::bittorrent_stop_filled() {
  std::lock_guard lock(g_bittorrent_lock);
  return static_cast<bool>(g_bittorrent_stop);
}

void tkzar::set_profile(std::optional<HubProfile> profile) {
  std::lock_guard lock(g_profile_lock);
  g_profile = std::move(profile);
}

HubProfile tkzar::profile() {
  {
    std::lock_guard lock(g_profile_lock);
    if (g_profile) return *g_profile;
  }
  return store_profile();
}

tkzar::tkzar() { reset_state(); }

tkzar::~tkzar() {
  stop_network();
  Terminate();
  WaitFor();
}

void tkzar::Execute() {
  std::unique_lock lock(m_idle_lock);
  m_idle.wait(lock, [this] { return Terminated(); });
}

void tkzar::Terminate() {
  {
    std::lock_guard lock(m_idle_lock);
    core::Thread::Terminate();
  }
  m_idle.notify_all();
}

// --- settings ---

template <class T>
T tkzar::cached(Cached<T>& c, const std::function<T(const HubProfile&)>& read) {
  if (c.read) return c.value;
  const HubProfile p = profile();
  if (!p.signed_in || !p.signed_in()) return T{};
  const T value = read(p);
  // Before the profile opens (a registration) the store may not hold the
  // value yet: it is read again next time.
  if (p.profile_open && p.profile_open()) {
    c.value = value;
    c.read = true;
  }
  return value;
}

std::uint16_t tkzar::get_port() {
  // The sign-in stores each application's port under its own index.
  return cached<std::uint16_t>(m_port, [](const HubProfile& p) {
    return static_cast<std::uint16_t>(p.config_integer("port_" + std::to_string(core::RunningAppId)));
  });
}

std::uint16_t tkzar::get_dht_port() {
  // Chosen and stored by the sign-in beside the port, per application: two
  // applications of the suite on one computer each run their own DHT node.
  return cached<std::uint16_t>(m_dht_port, [](const HubProfile& p) {
    return static_cast<std::uint16_t>(p.config_integer("dhtport_" + std::to_string(core::RunningAppId)));
  });
}

std::uint32_t tkzar::get_download_band_allow() {
  return cached<std::uint32_t>(m_download_allow, [](const HubProfile& p) {
    return static_cast<std::uint32_t>(p.location_integer("download_band_allow"));
  });
}

std::uint32_t tkzar::get_upload_band_allow() {
  return cached<std::uint32_t>(m_upload_allow, [](const HubProfile& p) {
    return static_cast<std::uint32_t>(p.location_integer("upload_band_allow"));
  });
}

std::uint8_t tkzar::get_limit_upload() {
  return cached<std::uint8_t>(m_limit_upload, [](const HubProfile& p) {
    return static_cast<std::uint8_t>(p.location_integer("limit_upload"));
  });
}

std::uint8_t tkzar::get_max_upload_per_ip() {
  return cached<std::uint8_t>(m_max_upload_per_ip, [](const HubProfile& p) {
    return static_cast<std::uint8_t>(p.location_integer("max_upload_per_ip"));
  });
}

bool tkzar::get_more_resource_use_on_idle() {
  return cached<bool>(m_more_resources,
                      [](const HubProfile& p) { return p.location_integer("more_resource_use_on_idle") != 0; });
}

std::uint8_t tkzar::get_max_download_allowed() {
  return cached<std::uint8_t>(m_max_download_allowed, [](const HubProfile& p) {
    return static_cast<std::uint8_t>(p.location_integer("max_download_allowed"));
  });
}

std::uint8_t tkzar::get_socks_type() {
  return cached<std::uint8_t>(m_socks_type, [](const HubProfile& p) {
    return static_cast<std::uint8_t>(p.location_integer("socks_type"));
  });
}

void tkzar::set_limit_upload(std::uint8_t value) {
  m_limit_upload.value = value;
  m_limit_upload.read = true;
}

// --- start and stop ---

void tkzar::reset_state() {
  connected = false;
  connecting = false;
  stopping = false;
  m_first_login_tick = 0;
  m_upload_queue_length = 0;
  m_active_uploads = 0;
  m_firewalled = true;
  m_socks_type = {};
}

void tkzar::reset_network() {
  stopping = false;
  // The upload server raises the cached slot limit for idle use once per
  // run; each run reads the stored "limit_upload" again, so the raises of
  // earlier runs in this process do not add up.
  m_limit_upload = {};
  m_start_tick = static_cast<std::uint32_t>(core::ticks());
  set_external_address(m_local_ip_text.empty() ? ByteString("0.0.0.0") : m_local_ip_text);
  m_share_count = 0;
  connecting = true;
}

bool tkzar::start_network(bool run_leaf) {
  if (connected || connecting) return false;
  reset_network();
  const HubProfile p = profile();
  clear_keepalive_list();
  m_nodes = std::make_unique<NodeList>(p.unix_now, [](std::uint32_t bound) -> std::uint32_t {
    return bound == 0 ? 0 : static_cast<std::uint32_t>(std::rand()) % bound;
  });
  // The share threads exist before the leaf runs, which hands them push
  // requests and sources; they run once it does.
  const ShareThreads t = share_threads();
  if (t.make) t.make();
  m_peer = std::make_unique<tpeer>(*this);
  m_peer->set_bind_address(m_bind_address);
  if (run_leaf) m_peer->Start();
  if (t.start) t.start();
  return true;
}

void tkzar::stop_network() {
  // A network that went down before any router answered is neither
  // connecting nor on line, yet its leaf and share threads run: the leaf
  // says it was started.
  if (stopping || !(connecting || connected || m_peer)) return;
  stopping = true;
  connecting = false;
  connected = false;
  ++m_stop_count;
  try {
    // The watchdog runs before the first join: a BitTorrent or share thread
    // that never ends is a hung stop as much as a leaf or router thread.
    tterminate watchdog;
    watchdog.Start();
    stop_bittorrent();
    if (const ShareThreads t = share_threads(); t.stop) t.stop();
    if (m_peer) m_peer->Terminate();
    if (m_router) m_router->Terminate();
    if (m_router) {
      if (m_router->Started()) m_router->WaitFor();
      m_router.reset();
      m_router_port = 0;
    }
    if (m_peer) {
      if (m_peer->Started()) m_peer->WaitFor();
      m_peer.reset();
    }
    watchdog.Terminate();
    watchdog.WaitFor();
    clean_cache_folders();
    if (m_nodes) {
      const HubProfile p = profile();
      m_nodes->save_nodes(p.node_store);
      m_nodes.reset();
    }
    free_lists();
  } catch (...) {
    // A failing step ends the stop; the sign-out goes on.
    g_stop_failed.note();
  }
}

void tkzar::clean_cache_folders() {
  if (!fs::g_fs) return;
  const std::filesystem::path cache = wide_to_utf8(fs::g_fs->cache_folder());
  if (cache.empty()) return;
  namespace stdfs = std::filesystem;
  std::error_code ec;
  // "Temp" stays, empty; "TempDl" keeps the part files of unfinished
  // downloads and loses only its empty folders; "TempUl" goes whole.
  if (stdfs::is_directory(cache / "Temp", ec)) {
    for (const auto& entry : stdfs::directory_iterator(cache / "Temp", ec)) stdfs::remove_all(entry.path(), ec);
  }
  if (stdfs::is_directory(cache / "TempDl", ec)) {
    std::vector<stdfs::path> folders;
    for (auto it = stdfs::recursive_directory_iterator(cache / "TempDl", ec); !ec && it != stdfs::end(it); it.increment(ec))
      if (it->is_directory(ec) && !it->is_symlink(ec)) folders.push_back(it->path());
    // Deepest first, so that a folder emptied by its children goes too.
    std::sort(folders.rbegin(), folders.rend());
    for (const auto& f : folders)
      if (stdfs::is_empty(f, ec)) stdfs::remove(f, ec);
  }
  stdfs::remove_all(cache / "TempUl", ec);
}

void tkzar::free_lists() {
  // Each list on its own: a failure in one leaves the others to be freed.
  auto guarded = [](const std::function<void()>& step) {
    try {
      step();
    } catch (...) {
      g_free_failed.note();
    }
  };
  guarded([this] {
    shares.list.clear();
    shares.pending.clear();
  });
  guarded([this] {
    std::lock_guard l(shares.hash_lock);
    shares.shared_hashes.clear();
  });
  guarded([this] {
    std::lock_guard l(m_push_lock);
    m_push_requests.clear();
  });
  guarded([this] { clear_keepalive_list(); });
}

// --- status ---

void tkzar::fetch_stored_file(const ByteString& name) {
  // Through the leaf's client, which takes only replies to what it asked.
  if (const auto files = tpeer::stored_files()) files->fetch(name);
}

void tkzar::on_network_up() {
  if (!connecting || connected) return;
  connected = true;
  connecting = false;
  broadcast_status();
  if (on_online_event) on_online_event();
  uid::tuid* store = uid::g_uid;
  const bool open = store && store->profile_open.load();
  if (open && fs::g_fs && fs::g_cache) {
    // The own avatar is asked for once the routers can answer, when the
    // profile names one and the sync folder lacks its file.
    const WideString avatar = fs::g_cache->avatar_file_name(store->alias) + u".pgp";
    const bool keyed = !utf8_of(store->profile_value("avatar_key")).empty();
    std::error_code ec;
    if (keyed && !std::filesystem::exists(wide_to_utf8(fs::g_fs->sync_folder() + avatar), ec))
      fetch_stored_file(wide_to_utf8(avatar));
  }
  const HubProfile p = profile();
  if (p.signed_in && p.signed_in() && p.uid) {
    const ByteString uid = p.uid();
    if (!uid.empty()) tpeer::send_message(nullptr, msg_set_uid, uid);
  }
  if (open) {
    // A profile asked for while the network was down goes out now: the
    // store forgets the alias so that asking again is not refused.
    WideString pending;
    {
      auto guard = store->lock();
      if (!store->asked_aliases.empty()) {
        pending = store->asked_aliases.front();
        store->asked_aliases.erase(store->asked_aliases.begin());
      }
    }
    if (!pending.empty()) store->request_profile_by_alias(pending);
  }
}

void tkzar::on_network_down() {
  if (connected) {
    connected = false;
    connecting = false;
    if (uid::g_uid) uid::g_uid->set_status(core::presence_offline);
    if (on_offline_event) on_offline_event();
  } else {
    connecting = false;
  }
  m_port = {};
  m_dht_port = {};
  m_download_allow = {};
  m_upload_allow = {};
}

void tkzar::broadcast_status() {
  uid::tuid* store = uid::g_uid;
  if (!store || !store->profile_open.load()) return;
  if (connected) {
    // A contact sends its presence only when it changes, so one that came on
    // line before this user would show Offline here until its next change.
    // The bare "Offline" status asks every contact to send its own again
    // (and its unread messages); the user's own presence follows it, sent
    // even when unchanged, since the ask has just shown this user off line.
    store->send_message(uid::msg_text_to_contacts, "2;status|" + protocol().own_session().AsText() + "|Offline");
    store->presence = core::presence_offline;
  }
  // The stored presence, and "Online" when that is none or "Offline": a
  // profile that comes on line is seen.
  const uid::Variant stored = store->profile_value("status");
  if (std::holds_alternative<std::monostate>(stored)) {
    store->set_status(core::presence_online);
  } else {
    store->set_status(static_cast<std::uint8_t>(std::clamp<std::int64_t>(variant_integer(stored), 0, 255)));
    if (store->presence.load() == core::presence_offline) store->set_status(core::presence_online);
  }
  store->set_location_value(machine_id0(), "ip", utf8_to_wide(external_address_text()));
  const ByteString uid = wide_to_utf8(store->alias);
  if (fs::g_cache) {
    // Both stored-file names say "available": the reference file of the uid
    // and the profile file of the lower-cased alias.
    WideString lower = store->alias;
    for (char16_t& c : lower)
      if (c < 128) c = static_cast<char16_t>(std::tolower(c));
    for (const WideString& name : {fs::g_cache->reference_file_name(store->alias), fs::g_cache->profile_file_name(lower)})
      tpeer::send_message(nullptr, uid::msg_file_write, uid + ";0;9;" + wide_to_utf8(name) + ".pgp;available");
  }
  fetch_stored_file(wide_to_utf8(store->storage_security[17].name) + ".pgp");
}

// --- keep-alive list ---

bool tkzar::has_keepalive_hosts() { return m_keepalive_flag.load() != 0; }

bool tkzar::has_keepalive_host(std::uint32_t ipv4) {
  std::lock_guard l(m_keepalive_lock);
  for (const auto& e : m_keepalive)
    if (e.ipv4 == ipv4) return true;
  return false;
}

void tkzar::set_keepalive_host(std::uint32_t ipv4, std::uint16_t port, std::int32_t token) {
  std::lock_guard l(m_keepalive_lock);
  bool found = false;
  for (auto& e : m_keepalive)
    if (e.ipv4 == ipv4) {
      e.token = token;
      found = true;
      break;
    }
  if (!found) m_keepalive.push_back({ipv4, port, token, 0, 0});
  m_keepalive_flag = static_cast<std::uint8_t>(m_keepalive.size() & 0xFF);
}

void tkzar::remove_keepalive_host(std::uint32_t ipv4) {
  std::lock_guard l(m_keepalive_lock);
  for (auto it = m_keepalive.begin(); it != m_keepalive.end(); ++it)
    if (it->ipv4 == ipv4) {
      m_keepalive.erase(it);
      break;
    }
  m_keepalive_flag = static_cast<std::uint8_t>(m_keepalive.size() & 0xFF);
}

void tkzar::clear_keepalive_list() {
  std::lock_guard l(m_keepalive_lock);
  m_keepalive.clear();
  m_keepalive_flag = 0;
}

std::vector<KeepaliveEntry> tkzar::keepalive_entries() {
  std::lock_guard l(m_keepalive_lock);
  return m_keepalive;
}

ByteString tkzar::keepalive_hosts_field() {
  std::lock_guard l(m_keepalive_lock);
  ByteString out;
  if (m_keepalive_flag == 0) return out;
  int n = 0;
  for (auto it = m_keepalive.rbegin(); it != m_keepalive.rend() && n < 5; ++it, ++n) {
    core::put_le32(out, it->ipv4);
    core::put_le16(out, it->port);
  }
  return out;
}

int tkzar::send_keepalives(std::uint32_t now_tick, platform::UdpSocket* udp) {
  if (!udp || !udp->is_open() || m_keepalive_flag == 0) return 0;
  std::lock_guard l(m_keepalive_lock);
  int sent = 0;
  for (auto& e : m_keepalive) {
    if (e.token == -1 || now_tick - e.last_sent <= 60000) continue;
    ByteString datagram(1, router_udp_byte(RouterUdp::keepalive));
    core::put_le16(datagram, static_cast<std::uint16_t>(e.token));
    auto r = udp->send_to({platform::Ipv4::from_memory(e.ipv4), e.port}, datagram);
    if (!r || !*r) break;  // a failure ends the pass
    e.last_sent = now_tick;
    ++sent;
  }
  return sent;
}

// --- addresses ---

std::optional<std::uint32_t> tkzar::local_address() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0 || host[0] == 0) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) return std::nullopt;
  std::optional<std::uint32_t> result;
  for (auto* a = found; a; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addr) {
      std::uint32_t value = 0;
      std::memcpy(&value, &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr, 4);
      result = value;
      break;
    }
  }
  freeaddrinfo(found);
  return result;
}

ByteString tkzar::external_address_text() {
  std::lock_guard l(m_address_lock);
  return m_external_text;
}

std::uint32_t tkzar::external_address() {
  std::lock_guard l(m_address_lock);
  return m_external_ip;
}

void tkzar::set_external_address(const ByteString& dotted) {
  std::lock_guard l(m_address_lock);
  m_external_text = dotted;
  m_external_ip = ipv4_value(dotted);
}

ByteString tkzar::my_address_block() {
  ByteString out;
  core::put_le32(out, external_address());
  core::put_le16(out, get_port());
  core::put_le32(out, m_local_ip);
  if (m_firewalled) out += keepalive_hosts_field();
  return out;
}

// --- promotion ---

bool tkzar::check_router_promotion() {
  try {
    // The operating-system condition holds on Linux; the caller starts the
    // router once this answers true.
    if (m_router_promoted) return false;
    const HubProfile p = profile();
    if (!p.cpu_mhz || p.cpu_mhz() < 1400.0) return false;
    if (!p.available_memory || p.available_memory() / 1048576 < 120) return false;
    if (static_cast<std::uint32_t>(core::ticks()) - m_start_tick < 3600000) return false;
    if (m_firewalled) return false;
    m_router_promoted = true;
    return true;
  } catch (...) {
    g_promotion_failed.note();
    return false;
  }
}

bool tkzar::start_router(RouterSettings settings) {
  if (m_router) return false;
  if (!settings.free_port)
    settings.free_port = [] { return core::g_net ? core::g_net->free_local_port() : std::uint16_t{0}; };
  if (!settings.publish_port) settings.publish_port = [this](std::uint16_t port) { m_router_port = port; };
  if (!settings.external_ipv4) settings.external_ipv4 = [this] { return external_address(); };
  if (!settings.node_port) settings.node_port = [this] { return get_port(); };
  if (settings.build_number == 0) settings.build_number = static_cast<std::uint16_t>(m_build_number);
  // The store's limits are settings; unset (0) keeps the defaults.
  const HubProfile p = profile();
  auto limit = [&p](std::string_view key, std::uint64_t& value) {
    const std::int64_t v = p.config_integer ? p.config_integer(key) : 0;
    if (v > 0) value = static_cast<std::uint64_t>(v);
  };
  limit("router_file_limit", settings.limits.file);
  limit("router_uid_limit", settings.limits.per_uid);
  limit("router_store_limit", settings.limits.store);
  if (settings.store_folder.empty()) {
    auto root = platform::data_root();
    if (!root) return false;
    settings.store_folder = *root / "router";
  }
  m_router = std::make_unique<trouter>(std::move(settings));
  m_router->Start();
  return true;
}

// --- messages ---

void tkzar::set_text_handler(TextHandler handler) {
  std::lock_guard l(m_text_lock);
  m_text_handler = std::move(handler);
}

void tkzar::dispatch_text_message(const ByteString& sender, const ByteString& text) {
  TextHandler h;
  {
    std::lock_guard l(m_text_lock);
    h = m_text_handler;
  }
  if (h)
    h(sender, text);
  else
    protocol().dispatch(sender, text);
}

tprotocol& tkzar::protocol() {
  if (!m_protocol) {
    m_protocol_store = store_from_uid();
    m_protocol = std::make_unique<tprotocol>(*m_protocol_store);
    m_protocol->send_router_message = [](std::uint8_t id, const ByteString& payload) {
      tpeer::send_message(nullptr, id, payload);
    };
    m_protocol->local_fs = fs::g_fs;
    m_photographer = std::make_unique<tdesktop_photographer>(*m_protocol);
    m_protocol->on_desktop_resume = [this] { m_photographer->resume(); };
  }
  return *m_protocol;
}

void tkzar::add_push_request(const PushRequest& request) {
  std::lock_guard l(m_push_lock);
  if (m_push_requests.size() <= 20) m_push_requests.push_back(request);
}

std::optional<PushRequest> tkzar::take_push_request() {
  std::lock_guard l(m_push_lock);
  if (m_push_requests.empty()) return std::nullopt;
  PushRequest r = std::move(m_push_requests.front());
  m_push_requests.erase(m_push_requests.begin());
  return r;
}

std::vector<PushRequest> tkzar::take_push_requests() {
  std::lock_guard l(m_push_lock);
  return std::exchange(m_push_requests, {});
}

// --- watchdog ---

void tterminate::set_exit_action(std::function<void()> action) {
  std::lock_guard l(g_exit_lock);
  g_exit_action = std::move(action);
}

tterminate::tterminate() = default;

tterminate::~tterminate() {
  Terminate();
  WaitFor();
}

void tterminate::Terminate() {
  {
    std::lock_guard lock(m_wait_lock);
    core::Thread::Terminate();
  }
  m_wake.notify_all();
}

void tterminate::Execute() {
  int slept = 0;
  const bool manual = core::clock().is_manual();
  while (slept < tkzar::kWatchdogSleeps && !Terminated()) {
    // One sleep of 500 ms of the core clock; a stop that finishes wakes the
    // watchdog at once. On a driven clock the time is whatever the test
    // advances, looked at every millisecond.
    const std::uint64_t deadline = core::ticks() + tkzar::kWatchdogSleepMs;
    std::unique_lock lock(m_wait_lock);
    while (!Terminated()) {
      const std::uint64_t now = core::ticks();
      if (now >= deadline) break;
      m_wake.wait_for(lock, std::chrono::milliseconds(manual ? 1 : deadline - now));
    }
    if (Terminated()) break;
    ++slept;
  }
  // Told to stop before its 59th sleep: the stop finished in time.
  if (Terminated() && slept < tkzar::kWatchdogSleeps - 1) {
    m_quiet = true;
    return;
  }
  std::function<void()> action;
  {
    std::lock_guard l(g_exit_lock);
    action = g_exit_action;
  }
  if (action) {
    action();
    return;
  }
  std::fputs("nelvo: the overlay network did not stop within 30 seconds; ending the process\n", stderr);
  std::fflush(stderr);
  std::_Exit(3);
}

bool tkzar::router_in_reach() {
  if (core::g_net == nullptr || core::g_net->is_online() || !m_nodes) return true;
  // The sign-in asks every millisecond while it connects: the route table
  // is read again at most once a second.
  const auto now = static_cast<std::uint32_t>(core::ticks());
  if (m_reach_checked.load() && now - m_reach_tick.load() < 1000) return m_reach.load();
  const platform::DirectNetworks nets = platform::direct_networks();
  const bool reach = nodes().any_node(
      [&nets](const tnetwork_node& n) { return nets.reaches(platform::Ipv4::from_memory(n.ipv4()).octets); });
  m_reach = reach;
  m_reach_tick = now;
  m_reach_checked = true;
  return reach;
}

}  // namespace nelvo::overlay
