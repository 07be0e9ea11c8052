#include "runtime/process.h"
#include "runtime/seams.h"
#include "runtime/shell_images.h"

#include <QGuiApplication>

#include <charconv>
#include <cstdio>
#include <mutex>
#include <string>

#include "core/clock.h"
#include "core/dispatcher.h"
#include "core/i18n.h"
#include "core/lists.h"
#include "core/net.h"
#include "core/thread.h"
#include "core/timer.h"
#include "core/os.h"
#include "core/url.h"
#include "core/util.h"
#include "bt/engine.h"
#include "crypto/crypto.h"
#include "fs/cache.h"
#include "fs/fs.h"
#include "fs/remote.h"
#include "media/converter.h"
#include "media/mme.h"
#include "overlay/kzar.h"
#include "overlay/napcmd.h"
#include "overlay/peer.h"
#include "overlay/tprotocol.h"
#include "platform/gui/application.h"
#include "platform/gui/screen_grab.h"
#include "platform/gui/screens.h"
#include "platform/gui/thumbnails.h"
#include "platform/paths.h"
#include "progress/shared_content.h"
#include "share/catalogue.h"
#include "share/download.h"
#include "share/threads.h"
#include "core/suite.h"
#include "ui/kit.h"
#include "uid/uid.h"

namespace nelvo::runtime {

using namespace core;

tconsole* g_console = nullptr;
tprocess* g_process = nullptr;

namespace {

std::mutex g_observer_lock;
tprocess::LifecycleObserver g_observer;

void tell(std::string_view event, std::string_view name) {
  tprocess::LifecycleObserver observer;
  {
    std::lock_guard lock(g_observer_lock);
    observer = g_observer;
  }
  if (observer) observer(event, name);
}

// Makes the singleton behind `ref` when it is null.
template <typename T, typename Make>
void create(T*& ref, std::string_view name, Make&& make) {
  if (ref) return;
  ref = make();
  tell("created", name);
}

template <typename T>
void release(T*& ref, std::string_view name) {
  if (!ref) return;
  delete ref;
  ref = nullptr;
  tell("freed", name);
}

WideString machine_id0() { return g_os ? g_os->machine_id(0) : WideString(); }

// The per-machine settings: the profile store's location values of machine
// identifier 0. The hub and tnet reach them through these seams because the
// store lives above them.
uid::Variant location_value(const WideString& field) {
  if (!uid::g_uid) return {};
  return uid::g_uid->location_value(machine_id0(), wide_to_utf8(field));
}

WideString location_text(const WideString& field) {
  const uid::Variant v = location_value(field);
  if (const auto* text = std::get_if<WideString>(&v)) return *text;
  if (const auto* number = std::get_if<std::int64_t>(&v)) return utf8_to_wide(std::to_string(*number));
  if (const auto* flag = std::get_if<bool>(&v)) return *flag ? u"True" : u"False";
  return {};
}

// A setting read as an integer: numbers as they are, booleans as 0 or 1,
// texts by their leading decimal digits (0 when there are none).
std::int64_t location_integer(const WideString& field) {
  const uid::Variant v = location_value(field);
  if (const auto* number = std::get_if<std::int64_t>(&v)) return *number;
  if (const auto* flag = std::get_if<bool>(&v)) return *flag ? 1 : 0;
  if (const auto* text = std::get_if<WideString>(&v)) {
    const ByteString s = wide_to_utf8(*text);
    std::int64_t n = 0;
    if (std::from_chars(s.data(), s.data() + s.size(), n).ec == std::errc()) return n;
  }
  return 0;
}

std::unique_ptr<core::Timer> g_close_timer;


// The shared-content panel's call switches act on the media engine.
class EngineCallMedia final : public progress::CallMedia {
 public:
  void start_video_capture() override { with([](media::tmme& m) { m.start_video_capture(); }); }
  void stop_video_capture() override { with([](media::tmme& m) { m.stop_video_capture(); }); }
  void start_microphone() override { with([](media::tmme& m) { m.start_microphone(); }); }
  void stop_microphone() override { with([](media::tmme& m) { m.stop_microphone(); }); }
  void stop_wave_in() override { with([](media::tmme& m) { m.stop_wave_in(); }); }
  void start_wave_out() override { with([](media::tmme& m) { m.start_wave_out(); }); }
  void stop_wave_out() override { with([](media::tmme& m) { m.stop_wave_out(); }); }

 private:
  static void with(const std::function<void(media::tmme&)>& fn) {
    if (media::g_mme) fn(*media::g_mme);
  }
};
EngineCallMedia g_engine_call_media;

std::optional<ByteString> platform_desktop_picture() {
  auto jpeg = platform::gui::desktop_picture_jpeg();
  if (!jpeg) return std::nullopt;
  return ByteString(std::move(*jpeg));
}

// What the profile store's sign-in uses of the hub, its text protocol, the
// file system, the media facade and the screen (the store links none of them).
void install_store_neighbours() {
  if (!uid::g_uid) return;
  uid::tuid::Neighbours& n = uid::g_uid->neighbours;
  n.on_line = [] { return overlay::g_kzar && overlay::g_kzar->connected.load(); };
  n.connecting = [] { return overlay::g_kzar && overlay::g_kzar->connecting.load(); };
  n.router_in_reach = [] { return overlay::g_kzar == nullptr || overlay::g_kzar->router_in_reach(); };
  // The hub's start runs its own steps (reset, lists, threads) in their
  // order; the store's network start calls it once, between its own steps.
  n.start_network = [] {
    if (overlay::g_kzar) overlay::g_kzar->start_network();
  };
  n.stop_network = [] {
    if (overlay::g_kzar) overlay::g_kzar->stop_network();
  };
  n.on_network_down = [] {
    if (overlay::g_kzar) overlay::g_kzar->on_network_down();
  };
  n.broadcast_status = [] {
    if (overlay::g_kzar) overlay::g_kzar->broadcast_status();
  };
  n.reset_network_counters = [] {
    if (g_process) g_process->m_counters[0] = g_process->m_counters[1] = 0;
  };
  n.set_network_start_tick = [](std::uint32_t tick) {
    if (fs::g_fs) fs::g_fs->set_network_start_tick(tick);
  };
  n.location_adapters_refresh = [] {
    if (fs::g_fs) fs::g_fs->location_adapters_refresh();
  };
  n.close_location_adapters = [] {
    if (fs::g_fs) fs::g_fs->close_location_adapters();
  };
  n.disk_free_space = [] {
    std::uint64_t free_bytes = 0, total = 0;
    fs::tfs::disk_free_space(free_bytes, total);
    return std::pair<std::int64_t, std::int64_t>{static_cast<std::int64_t>(free_bytes), static_cast<std::int64_t>(total)};
  };
  n.avatar_file_name = [](const WideString& a) { return fs::g_cache ? fs::g_cache->avatar_file_name(a) : WideString(); };
  n.profile_file_name = [](const WideString& a) { return fs::g_cache ? fs::g_cache->profile_file_name(a) : WideString(); };
  n.has_status_callback = [] { return overlay::g_kzar && static_cast<bool>(overlay::g_kzar->protocol().on_status); };
  n.status_callback = [](const ByteString& alias, const WideString& name) {
    if (!overlay::g_kzar) return;
    overlay::tprotocol& p = overlay::g_kzar->protocol();
    p.own_session().uid_a = alias;
    p.own_session().uid_b = alias;
    if (p.on_status) p.on_status(&p.own_session(), wide_to_utf8(name));
  };
  n.session_text = [](const ByteString& alias, const ByteString& peer) {
    if (!overlay::g_kzar) return ByteString();
    overlay::TYOXNetworkSession& s = overlay::g_kzar->protocol().own_session();
    s.uid_a = alias;
    s.uid_b = peer;
    return s.AsText();
  };
  n.video_card_name = [] { return media::g_mme ? media::g_mme->video_card_name() : std::string(); };
  n.screen_size = [] {
    if (!QGuiApplication::instance()) return std::pair<double, double>{0, 0};
    const QRect g = platform::gui::Screens::current().primary().geometry;
    return std::pair<double, double>{static_cast<double>(g.width()), static_cast<double>(g.height())};
  };
}

void install_seams() {
  overlay::tkzar::set_setting_reader(location_integer);
  bt::install_engine();
  tnet::set_settings_source(
      {[]() -> std::uint8_t { return overlay::g_kzar ? overlay::g_kzar->get_socks_type() : 0; },
       location_text});
  turl::set_known_id_lookup([](std::int32_t id) -> int {
    if (!g_process || !g_process->m_commands) return -1;
    return g_process->m_commands->FindById(id);
  });
  share::install_share_threads();
  // Finished downloads that are torrents go to the engine (share sits below bt).
  share::tcatalog::set_torrent_handler(&bt::ttorrent::add_torrent_file);
  share::set_bittorrent_resume_scan([] { return bt::ttorrent::scan_resume_files(); });
  // The storage locations' peer adapters reach the user's other computers
  // through the hub's text command protocol.
  fs::set_peer_request_channel(std::make_shared<overlay::ProtocolRequestChannel>(
      []() -> overlay::tprotocol* { return overlay::g_kzar ? &overlay::g_kzar->protocol() : nullptr; }));
  fs::g_shell_images = &shell_images();
  install_store_neighbours();
  // Call signalling starts and ends the media engine's call audio (both on
  // the main thread; the engine outlives the hub, so the calls stay valid).
  if (overlay::g_kzar) {
    overlay::tprotocol& protocol = overlay::g_kzar->protocol();
    protocol.start_call_audio = [](std::uint16_t send_port, std::uint16_t receive_port) {
      if (media::g_mme) media::g_mme->start_call_audio(send_port, receive_port);
    };
    protocol.stop_call_audio = [] {
      if (media::g_mme) media::g_mme->stop_call_audio();
    };
    // A session's call flags switch the shared-content window's devices; the
    // media engine still opens none without the user's own call consent.
    if (progress::g_shared_content) progress::g_shared_content->Media = &g_engine_call_media;
    protocol.apply_call_media = [](const overlay::TYOXNetworkSession& session) {
      if (progress::g_shared_content) progress::g_shared_content->ApplyCallMedia(session);
    };
    // Desktop sharing answers "init" only where a grab works: a desktop that
    // refuses grabs (Wayland without permission) leaves the source unset.
    if (platform::gui::grab_screen_corner(1, 1)) protocol.desktop_picture = platform_desktop_picture;
    // Sessions on the close list are released one per 100 ms tick.
    g_close_timer = std::make_unique<core::Timer>(100, [] {
      if (!overlay::g_kzar) return;
      overlay::tprotocol& p = overlay::g_kzar->protocol();
      if (p.close_timer_enabled) p.on_close_timer();
    });
    g_close_timer->set_enabled(true);
  }
}

void remove_seams() {
  if (uid::g_uid) uid::g_uid->neighbours = {};
  g_close_timer.reset();
  share::remove_share_threads();
  share::tcatalog::set_torrent_handler(nullptr);
  share::set_bittorrent_resume_scan(nullptr);
  fs::set_peer_request_channel(nullptr);
  fs::g_shell_images = nullptr;
  if (progress::g_shared_content && progress::g_shared_content->Media == &g_engine_call_media)
    progress::g_shared_content->Media = nullptr;
  overlay::tkzar::set_setting_reader(nullptr);
  tnet::set_settings_source({});
  turl::set_known_id_lookup(nullptr);
}

}  // namespace

void tprocess::set_lifecycle_observer(LifecycleObserver observer) {
  std::lock_guard lock(g_observer_lock);
  g_observer = std::move(observer);
}

tprocess::tprocess() : m_keyed_list(new TSafeList()) {}

tprocess::~tprocess() {
  TSafeList* list = m_keyed_list;
  m_keyed_list = nullptr;
  delete list;
}

void tprocess::startup() {
  create(g_console, "tconsole", [] { return new tconsole(); });
  create(g_util, "tutil", [] {
    auto* u = new tutil();
    tutil::pause();
    return u;
  });
  create(g_os, "tos", [] { return new tos(); });
  create(g_i18n, "ti18n", [] { return new ti18n(u"en_US.msg", 281); });
  create(g_net, "tnet", [] {
    auto* n = new tnet();
    n->reset();
    return n;
  });
  create(overlay::g_kzar, "tkzar", [] {
    auto* k = new overlay::tkzar();
    k->reset_state();
    try {
      const auto address = overlay::tkzar::local_address();
      k->m_local_ip = address.value_or(0);
      k->m_local_ip_text = address ? turl::ip_to_text(*address) : ByteString("0.0.0.0");
    } catch (...) {
      k->m_local_ip = 0;
      k->m_local_ip_text = "0.0.0.0";
    }
    try {
      k->m_build_number = tutil::build_number();
    } catch (...) {
      k->m_build_number = 1;
    }
    k->m_startup_field = 0;
    k->Start();
    return k;
  });
  create(fs::g_fs, "tfs", [] {
    auto* f = new fs::tfs(g_os->user_name(), g_os->computer_name(), g_os->machine_id(0),
                          core::RunningAppId);
    f->set_media_library_folder();
    return f;
  });
  create(fs::g_fs_shell, "tfs_shell", [] {
    return new fs::tfs_shell(g_os->user_name(), g_os->computer_name(), g_os->machine_id(0),
                             core::RunningAppId);
  });
  create(crypto::g_crypto, "tcrypto", [] { return new crypto::tcrypto(); });
  create(fs::g_cache, "tcache", [] { return new fs::tcache(); });
  create(media::g_mme, "tmme", [] { return new media::tmme(core::RunningAppId); });
  create(uid::g_uid, "tuid", [this] {
    auto* u = new uid::tuid();
    u->process_flag = &m_flag;
    // Record-sync messages go to every logged-in router link.
    u->message_sender = [](std::uint8_t id, const ByteString& payload) {
      overlay::tpeer::send_message(nullptr, id, payload);
      // A uid the store names is proven to each router as at login; the
      // routers keep the files of proven uids only.
      if (id == overlay::msg_set_uid) overlay::tpeer::prove_uid();
    };
    // Profile backups and the files the store asks for go through the
    // leaf's stored-file client, which takes their replies.
    u->stored_file_requests.fetch = [](const ByteString& name) { overlay::tkzar::fetch_stored_file(name); };
    u->stored_file_requests.upload_backup = [](const ByteString& name) {
      if (const auto files = overlay::tpeer::stored_files()) files->store_backup(name);
    };
    // A text command for one uid travels as message 184; the routers hand
    // it to every computer signed in with that uid.
    u->contact_sender = [](const ByteString& recipient, const ByteString& command) {
      overlay::tpeer::send_message(nullptr, overlay::msg_text_to_uid, recipient + ";" + command);
    };
    // Another suite application asked this one to end: the normal end.
    u->terminate_application = [] {
      platform::gui::Application::instance().terminate();
      core::dispatcher().quit();
    };
    u->Start();
    while (!u->ready) sleep_ms(1);
    return u;
  });
  create(g_url, "turl", [] { return new turl(); });
  install_seams();
  // A hook left empty here would make its caller do nothing, unnoticed.
  for (const std::string& name : empty_seams()) std::fprintf(stderr, "nelvo: seam not filled at start-up: %s\n", name.c_str());

  // The working folders, made again on every start (the getters cache their
  // answer and would not notice one deleted since); one that exists already,
  // or cannot be made, is not an error here: its users find out.
  const WideString root = fs::g_fs->data_folder();
  if (root.empty()) {
    // Without a data root the pack would land in the current folder.
    throw fs::EFSError("The data folder cannot be determined (no home folder)");
  }
  if (platform::ensure_data_root()) {
    for (const char* name : {"sync", "cache", "transactions"}) {
      (void)platform::ensure_folder(wide_to_utf8(root) + name, platform::is_admin() ? 0755 : 0700);
    }
  }
  const WideString transactions = fs::g_fs->transactions_folder();
  fs::g_fs->save_resource_to_file(u"resources_bin", transactions + u"resources.bin");
  // The kit opens the pack from there; it never sees the file systems itself.
  ui::ResourcePackFolder = transactions;
  // Two-pass statistics of the converter go there too, never to the current folder.
  media::SetConverterPassLogFolder(wide_to_utf8(transactions));
}

void tprocess::shutdown() {
  if (uid::g_uid && uid::g_uid->profile_open) uid::g_uid->sign_out();
  try {
    // The store's machine ends first: while a registration or sign-in still
    // waits to get on line (reconnecting or connecting) it starts the
    // network again whenever no start is under way, and a start after the
    // stop below would leave threads running on the hooks remove_seams
    // takes away.
    if (uid::g_uid) {
      uid::g_uid->Terminate();
      uid::g_uid->WaitFor();
    }
    if (overlay::g_kzar) overlay::g_kzar->stop_network();
    bt::stop_engine();  // when the network was not running
    // Torrent creators read the file services freed below.
    bt::ttorrent::wait_for_creators();
    // Catalogue builders read the share index and the hub freed below.
    share::tcatalog::wait_all();
    if (overlay::g_kzar) overlay::g_kzar->Terminate();
    remove_seams();
    if (overlay::g_kzar) overlay::g_kzar->WaitFor();
    release(overlay::g_kzar, "tkzar");
    release(uid::g_uid, "tuid");
    ui::ResourcePackFolder.clear();
    media::SetConverterPassLogFolder("");
    release(fs::g_fs, "tfs");
    release(fs::g_fs_shell, "tfs_shell");
    release(g_os, "tos");
    release(g_i18n, "ti18n");
    release(g_url, "turl");
    release(g_net, "tnet");
    release(g_util, "tutil");
    release(fs::g_cache, "tcache");
    release(media::g_mme, "tmme");
    release(crypto::g_crypto, "tcrypto");
    release(g_console, "tconsole");
  } catch (...) {
    // The end of the process: nothing is left to report to.
  }
}

}  // namespace nelvo::runtime
