// The download thread: its passes, sessions and sources, the client side of
// the transfer protocol, the piece choice and the reading of data.
#include "share/download_internal.h"
#include "share/seams.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <deque>

#include "core/bytes.h"
#include "core/clock.h"
#include "core/failure.h"
#include "core/net.h"
#include "core/url.h"
#include "core/util.h"
#include "crypto/crypto.h"
#include "crypto/peer_constants.h"
#include "crypto/random.h"
#include "fs/fs.h"
#include "overlay/kzar.h"
#include "overlay/nodes.h"
#include "platform/locked_file.h"
#include "share/catalogue.h"
#include "share/dht_thread.h"
#include "share/file_io.h"
#include "share/index.h"
#include "share/upload_wire.h"

namespace nelvo::share {

ByteString restored_nick();

namespace {

using core::tutil;

// Time in milliseconds for a connection to be made, and again for a request to leave in full.
// check_connect and send_request both compare with kConnectTimeout + 1, so a source fails from
// 15001 ms on.
constexpr std::uint32_t kConnectTimeout = 15000;
constexpr std::uint32_t kReplyTimeout = 25000;
constexpr std::uint32_t kSilentMs = 60000;
// Pause between two attempts at a source that holds no queue place. A source with a queue place
// waits for its next_poll instead, which is set kPollLater after the reply.
constexpr std::uint32_t kRetryMs = 45000;
constexpr std::uint32_t kPollLater = 60000;
// The sources that count as receiving: over TCP and over UDP.
constexpr std::uint16_t kReceivingMask = source_bit(SourceState::receiving) | source_bit(SourceState::udp_receiving);

// Guards g_new_downloads alone. Callers append from their own threads and take_new_sessions swaps
// the whole list out, so the lock is held for moments and no session work runs under it.
std::mutex g_queue_lock;
std::deque<NewDownload> g_new_downloads;
// Guards g_thread and g_bt_resume_scan. The hand_* functions keep it while they queue, so a thread
// pointer cannot be replaced half-way through a hand-over. The order is this lock first and the
// thread's m_pending_lock second; code holding m_pending_lock must not ask for this one.
std::mutex g_thread_lock;
tdownload* g_thread = nullptr;
std::function<int()> g_bt_resume_scan;

// A random number from 0 to hi. When the generator yields nothing the result is 0, so callers get
// a usable value in range but must not count on it being different each time.
int random_to(int hi) { return crypto::random_between(0, hi).value_or(0); }

// Four hex digits out of two random bytes: 0x3F and 0xA0 give "3FA0", or "3fa0" in lower case.
// They make placeholder nicks differ, which matters because assign_sources and
// has_same_nick_source treat an equal nick as the same peer.
ByteString hex4(bool upper) {
  const char* d = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  ByteString s;
  for (int i = 0; i < 2; ++i) {
    const int b = random_to(255);
    s.push_back(d[b >> 4]);
    s.push_back(d[b & 15]);
  }
  return s;
}

// Folds ASCII letters only, without the locale, so the bytes of UTF-8 names pass unchanged and
// comparisons give the same result on every system.
ByteString lower(std::string_view s) {
  ByteString out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

ByteString extension_of(const std::filesystem::path& p) { return lower(p.extension().string()); }

// Fills each callback the host left empty with one that reads the running program, and leaves
// those it did set alone. The defaults look at g_kzar when they are called, not here, so a
// download thread may be built before the overlay exists: until then the figures are 0 or empty,
// and off_line and firewalled answer true.
void fill_defaults(DownloadEnvironment& e) {
  using overlay::g_kzar;
  if (e.sync_folder.empty() && fs::g_fs) e.sync_folder = wide_to_utf8(fs::g_fs->sync_folder());
  if (e.transactions_folder.empty() && fs::g_fs) e.transactions_folder = wide_to_utf8(fs::g_fs->transactions_folder());
  if (!e.download_band_allow) e.download_band_allow = [] { return g_kzar ? g_kzar->get_download_band_allow() : 0u; };
  if (!e.upload_band_allow) e.upload_band_allow = [] { return g_kzar ? g_kzar->get_upload_band_allow() : 0u; };
  if (!e.max_download_allowed)
    e.max_download_allowed = [] { return g_kzar ? g_kzar->get_max_download_allowed() : std::uint8_t{0}; };
  if (!e.max_connections)
    e.max_connections = [] {
      const overlay::HubProfile p = overlay::tkzar::profile();
      return p.location_integer ? p.location_integer("max_connections") : std::int64_t{0};
    };
  if (!e.signed_in)
    e.signed_in = [] {
      const overlay::HubProfile p = overlay::tkzar::profile();
      return p.signed_in && p.signed_in();
    };
  if (!e.off_line) e.off_line = [] { return !g_kzar || !g_kzar->connected.load(); };
  if (!e.firewalled) e.firewalled = [] { return !g_kzar || g_kzar->m_firewalled.load(); };
  if (!e.external_address_text)
    e.external_address_text = [] { return g_kzar ? g_kzar->external_address_text() : ByteString(); };
  if (!e.local_address) e.local_address = [] { return g_kzar ? g_kzar->m_local_ip : 0u; };
  if (!e.my_address_block) e.my_address_block = [] { return g_kzar ? g_kzar->my_address_block() : ByteString(); };
  if (!e.listening_port) e.listening_port = [] { return g_kzar ? g_kzar->get_port() : std::uint16_t{0}; };
  if (!e.alias)
    e.alias = [] {
      const overlay::HubProfile p = overlay::tkzar::profile();
      return p.uid ? p.uid() : ByteString();
    };
  if (!e.figures)
    e.figures = [] {
      DownloadEnvironment::Figures f;
      if (g_kzar) {
        f.upload_speed = g_kzar->m_upload_rate.load();
        // The figure goes out in a 16-bit field, so a larger count is held at 65535 instead of
        // wrapping: 70000 files are told as 65535, not as 4464.
        f.shared_files = static_cast<std::uint16_t>(std::min<std::uint32_t>(g_kzar->m_share_count.load(), 0xFFFF));
      }
      return f;
    };
  if (!e.add_nodes)
    e.add_nodes = [](std::string_view packed) {
      if (g_kzar && g_kzar->leaf()) g_kzar->nodes().add_nodes_from_packed(packed);
    };
  if (!e.note_bootstrap_peer)
    e.note_bootstrap_peer = [](std::uint32_t ip, std::uint16_t port) {
      if (!g_kzar) return;
      g_kzar->m_dht_bootstrap_ip = ip;
      g_kzar->m_dht_bootstrap_port = port;
    };
  if (!e.index_completed)
    e.index_completed = [](const ByteString& hash, std::uint64_t size, std::uint32_t piece,
                           const std::vector<ByteString>& pieces) -> std::uint32_t {
      return g_sync ? g_sync->index_completed_download(hash, size, piece, pieces, {}) : 0;
    };
  if (!e.transfers_changed)
    e.transfers_changed = [] {
      if (fs::g_fs) fs::g_fs->m_transfers_changed = true;
    };
  if (!e.publish)
    e.publish = [](const DownloadFigures& f) {
      if (g_kzar) {
        g_kzar->m_bytes_downloaded = f.bytes_received;
        g_kzar->m_download_speed = f.speed;
        g_kzar->m_download_peak = f.peak_speed;
      }
      if (core::g_net) core::g_net->m_mib_received += f.mib_steps;
    };
  if (!e.want_hash) e.want_hash = [](const ByteString& hash, bool wanted) { dht_want_hash(hash, wanted); };
  if (!e.on_completed)
    e.on_completed = [](const DownloadEnvironment::Completed& c) {
      // The finished file is shared at once by the catalogue builder, which
      // checks it against the hash the download expected.
      CatalogueJob job;
      static_cast<MediaDescription&>(job) = c;
      job.path = c.path.string();
      job.size = c.size;
      job.media_type = c.media_type;
      job.piece_table_hash = c.piece_table_hash;
      job.piece_table_offset = c.index_offset;
      job.expected_hash = c.hash;
      job.expected_key = c.hash.size() == 20 ? tutil::hash_sum16(c.hash) : std::uint16_t{0};
      tcatalog::start(std::move(job));
    };
}

}  // namespace

// Hands a download over from any thread; the session itself is made at the next half-second pass
// while the user is signed in. False means the entry was refused, because the hash is not 20 bytes
// or there is no name to build the file name from.
bool queue_new_download(const NewDownload& d) {
  if (d.hash.size() != 20 || d.name.empty()) return false;
  std::lock_guard l(g_queue_lock);
  g_new_downloads.push_back(d);
  return true;
}

// startup copies the scan once when the thread's work begins, so a function set after that point
// is stored but not run by the thread already going.
void set_bittorrent_resume_scan(std::function<int()> scan) {
  std::lock_guard l(g_thread_lock);
  g_bt_resume_scan = std::move(scan);
}

bool seams::bittorrent_resume_scan_filled() {
  std::lock_guard l(g_thread_lock);
  return static_cast<bool>(g_bt_resume_scan);
}

// Without a running thread the source is dropped, not kept for later. The same holds for the three
// functions that follow; post_to_download_thread is the one that reports it.
void hand_source(const ByteString& hash, std::uint32_t pa, std::uint16_t pp, std::uint32_t a, std::uint16_t p) {
  std::lock_guard l(g_thread_lock);
  if (g_thread) g_thread->queue_source(hash, pa, pp, a, p);
}

void hand_alt_sources(const ByteString& hash, std::string_view packed) {
  std::lock_guard l(g_thread_lock);
  if (g_thread) g_thread->queue_alt_sources(hash, packed);
}

void hand_source_text(const ByteString& hash, std::string_view text) {
  std::lock_guard l(g_thread_lock);
  if (g_thread) g_thread->queue_source_text(hash, text);
}

void hand_dht_source(const ByteString& hash, std::uint32_t address, std::uint16_t port, std::uint32_t local_address,
                     const ByteString& nick, const ByteString& router_records) {
  std::lock_guard l(g_thread_lock);
  if (g_thread) g_thread->queue_dht_source(hash, address, port, local_address, nick, router_records);
}

// Queues work to be run by the download thread itself, where sessions and sources may be touched
// without a lock. True means queued, not done: the function runs in a later apply_pending, and one
// that is still waiting when the thread stops is not run.
bool post_to_download_thread(std::function<void(tdownload&)> fn) {
  std::lock_guard l(g_thread_lock);
  if (!g_thread) return false;
  g_thread->post(std::move(fn));
  return true;
}

// The lock covers the reading of the pointer, not its use afterwards. A caller has to know by
// other means that the thread outlives that use; post_to_download_thread needs no such knowledge.
tdownload* download_thread() {
  std::lock_guard l(g_thread_lock);
  return g_thread;
}

void set_download_thread(tdownload* t) {
  std::lock_guard l(g_thread_lock);
  g_thread = t;
}

// The pass timers start at the current tick, so the first passes come one full period after
// construction. startup sets them again, because the scan before the first turn may take long.
tdownload::tdownload(DownloadEnvironment env) : m_env(std::move(env)) {
  fill_defaults(m_env);
  tick();
  m_last_share = m_last_second = m_last_five = m_last_half = m_now;
}

// Waits for the thread's work to end before the members go. The mailbox is shared with calls still
// queued for the main thread; marking it closed makes such a late call return without reaching the
// watch hook.
tdownload::~tdownload() {
  Terminate();
  WaitFor();
  std::lock_guard l(m_watch_box->lock);
  m_watch_box->closed = true;
}

// Keeps the low 32 bits of the clock. Times are compared as unsigned differences, which stay right
// across the wrap: from 0xFFFFFF00 to 0x00000100 is 0x200, so 512 ms. A direct "later than"
// comparison of two ticks would fail there.
void tdownload::tick() { m_now = static_cast<std::uint32_t>(core::ticks()); }

platform::ConnectOptions tdownload::connect_options() const {
  platform::ConnectOptions o;
  if (!m_env.connect_from.any()) o.local_address = m_env.connect_from;
  return o;
}

// --- thread body ------------------------------------------------------------------------

void tdownload::Execute() {
  core::sleep_ms(500);
  // Set when startup itself ran out of memory. The loop is then skipped altogether and shutdown
  // still runs, so the downloads found so far are saved.
  bool out_of_memory = false;
  try {
    startup();
  } catch (const std::exception&) {
    static core::FailureSite site("share download: startup");
    out_of_memory = site.note() == core::Failure::OutOfMemory;
  }
  while (!out_of_memory && !Terminated()) {
    try {
      turn();
    } catch (const std::exception&) {
      // One failing turn is dropped; the loop goes on. Out of memory the
      // thread's work ends here and the downloads are shut down.
      static core::FailureSite site("share download: turn");
      if (site.note() == core::Failure::OutOfMemory) break;
    }
    core::sleep_ms(10);
  }
  shutdown();
}

// Order matters here: the torrent scan comes first, then the partial downloads, then the clearing
// of piece tables, which judges a table by the sessions the scan found. A failure in either scan
// is noted and the thread goes on with what it has.
void tdownload::startup() {
  std::function<int()> bt_scan;
  {
    std::lock_guard l(g_thread_lock);
    // The scan is copied out so that it runs without g_thread_lock. It may take long, and it may
    // itself call functions that need that lock.
    bt_scan = g_bt_resume_scan;
  }
  try {
    if (bt_scan) (void)bt_scan();
  } catch (const std::exception&) {
    static core::FailureSite site("share download: torrent resume scan");
    site.drop();
  }
  if (m_env.resume_scan && !m_env.sync_folder.empty()) {
    try {
      // The scan and the clearing share one try block on purpose of order: when the scan throws,
      // the clearing is skipped too, since with sessions missing from the list their piece tables
      // would count as stale and be deleted.
      resume_partial_downloads(m_env.sync_folder, 0);
      mark_transfers_changed();
      clean_piece_table_files();
    } catch (const std::exception&) {
      static core::FailureSite site("share download: partial download scan");
      site.drop();
    }
  }
  tick();
  m_last_share = m_last_second = m_last_five = m_last_half = m_now;
  m_attempts = 0;
  Synchronize([this] { refresh_settings(); });
}

// One round of the loop, about every 10 ms. The clock is read again between the two passes because
// the first may wait for the main thread. Connections are stepped before data is read, so a source
// whose reply head arrives in this turn can have its data read in the same turn.
void tdownload::turn() {
  ++m_turns;
  tick();
  if (m_now - m_last_half > 504) half_second_pass();
  tick();
  if (m_now - m_last_second >= 1000) second_pass();
  if (m_watched.load()) watched_update();
  step_open_connections();
  receive_data();
}

// Saving comes first, while sources and their write caches still exist. The sources are then
// cleared before m_receiving, whose raw pointers are not followed in between; the display's
// first_word of -1 marks the host's record as no longer backed by a session.
void tdownload::shutdown() {
  save_all_sessions();
  for (auto& s : m_sessions) {
    if (s->display) s->display->first_word = -1;
    for (auto& r : s->sources) r->cache.reset();
    s->sources.clear();
  }
  m_receiving.clear();
  m_sessions.clear();
  m_new_sources.clear();
  m_initial_sources.clear();
}

// Takes one snapshot of the host's settings, called on the main thread through Synchronize. The
// other passes read these copies, so a value stays the same through a whole pass.
void tdownload::refresh_settings() {
  m_band = m_env.download_band_allow();
  const std::uint32_t up = m_env.upload_band_allow();
  // An upload allowance of 1 to 7 permits one download at a time; 0 does not set the rule.
  // apply_download_limits acts on it.
  one_download_rule = up >= 1 && up <= 7;
  max_download_allowed_value = m_env.max_download_allowed();
  m_off_line = m_env.off_line();
  m_external_text = m_env.external_address_text();
  m_figures = m_env.figures();
}

// --- resume scan ------------------------------------------------------------------------

void tdownload::resume_partial_downloads(const std::filesystem::path& folder, int level) {
  std::error_code ec;
  int handled = 0;
  std::vector<std::filesystem::path> folders;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::path p = it->path();
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      folders.push_back(p);
      continue;
    }
    if (!S_ISREG(st.st_mode) || p.filename().string().rfind("sync_", 0) != 0) continue;
    // A data file ends with a trailer of kTrailerSize bytes that describes the download. A shorter
    // file cannot hold one, so nothing could be resumed from it and it is removed.
    if (static_cast<std::uint64_t>(st.st_size) < kTrailerSize) {
      io::remove_file(p);
      if (++handled > 100) break;
      continue;
    }
    auto s = std::make_unique<tdownload_session>();
    s->data_path = p;
    s->media_type = overlay::media_type_of(fs::tfs::file_category(extension_of(p)));
    s->piece_order = s->media_type == overlay::MediaType::video ? PieceOrder::video : PieceOrder::plain;
    tdownload_session& ref = *s;
    // The session joins the list before its file is prepared and before the hooks run. The
    // reference stays good because the list holds pointers: the session object does not move when
    // the vector grows.
    m_sessions.push_back(std::move(s));
    if (m_env.hooks.session_found) Synchronize([&] { m_env.hooks.session_found(ref); });
    prepare_data_file(ref);
    if (m_env.hooks.session_opened) Synchronize([&] { m_env.hooks.session_opened(ref); });
    // Removed files and opened ones share this counter. With openings alone, the scan of one
    // folder stops after the 51st.
    if (++handled > 50) break;
  }
  if (level + 1 > 10) return;
  int n = 0;
  for (const auto& f : folders) {
    if (Terminated() || ++n > 51) break;
    resume_partial_downloads(f, level + 1);
  }
}

// Deletes piece tables that belong to no session. A name is "hash_", 40 hex digits and ".tmp", so
// 5 + 40 + 4 = 49 characters; one of another length has no hash to match and counts as unused.
// Paths are gathered first and removed after the walk, so the folder does not change under the
// iterator.
void tdownload::clean_piece_table_files() {
  std::error_code ec;
  int looked = 0;
  std::vector<std::filesystem::path> stale;
  for (std::filesystem::directory_iterator it(m_env.transactions_folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    const ByteString name = it->path().filename().string();
    if (name.rfind("hash_", 0) != 0 || name.size() < 9 || name.compare(name.size() - 4, 4, ".tmp") != 0) continue;
    if (++looked > 501) break;
    const ByteString hash = name.size() == 49 ? tutil::hex_to_bytes(name.substr(5, 40)) : ByteString();
    const bool used = std::any_of(m_sessions.begin(), m_sessions.end(),
                                  [&](const auto& s) { return !hash.empty() && s->hash == hash; });
    if (!used) stale.push_back(it->path());
  }
  for (const auto& p : stale) io::remove_file(p);
}

// --- new sessions and sources -------------------------------------------------------------

void tdownload::take_new_sessions() {
  std::deque<NewDownload> list;
  {
    std::lock_guard l(g_queue_lock);
    list.swap(g_new_downloads);
  }
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    const NewDownload& d = *it;
    tdownload_session* existing = find_session_by_hash(d.hash);
    for (const auto& n : m_new_sessions)
      if (n->hash == d.hash) existing = n.get();
    auto s = std::make_unique<tdownload_session>();
    // The sources name their session by this pointer, and assign_sources looks it up later in
    // m_sessions. It stays valid because moving the unique_ptr between lists leaves the session
    // where it is.
    tdownload_session* target = existing ? existing : s.get();
    for (const auto& [address, port] : d.sources) {
      auto r = std::make_unique<tdownload_resource>();
      r->address = address;
      r->port = port;
      r->nick = "mesh" + hex4(false) + "@????";
      r->producer_session = target;
      m_initial_sources.push_back(std::move(r));
    }
    if (existing) continue;
    s->hash = d.hash;
    s->hash_key = tutil::hash_sum16(d.hash);
    s->size = d.size;
    static_cast<MediaDescription&>(*s) = d;
    s->sub_path = clean_sub_path(d.sub_path);
    s->display = d.display;
    const ByteString name = clean_name(d.name);
    std::filesystem::path folder = m_env.sync_folder;
    // The walk starts at 1 to step over the leading separator. For "\a\bc" it takes "a" from 1 to
    // 2, then "bc" from 3 to 5, and at becomes 6, past the end. An empty sub-path skips the loop
    // and leaves the file in the main folder.
    for (std::size_t at = 1; at < s->sub_path.size();) {
      const std::size_t end = std::min(s->sub_path.find('\\', at), s->sub_path.size());
      folder /= s->sub_path.substr(at, end - at);
      at = end + 1;
    }
    // The sub-folders are made one by one, none of them through a link.
    std::error_code ec;
    if (inside_folder(m_env.sync_folder, folder / "x")) std::filesystem::create_directories(folder, ec);
    std::filesystem::path path = folder / ("sync_" + name);
    // symlink_status looks at the link itself, so a link that leads nowhere still counts as taken
    // and the new file is not created through it.
    auto taken = [&] { return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found; };
    for (int n = 1; n < 100 && taken(); ++n) {
      const std::filesystem::path base(name);
      // With "song.mp3" taken the next names tried are "sync_song(1).mp3", "sync_song(2).mp3" and
      // so on up to 99. The number goes before the extension because the media type is read from
      // the extension.
      path = folder / ("sync_" + base.stem().string() + "(" + std::to_string(n) + ")" + base.extension().string());
    }
    s->data_path = path;
    s->media_type = overlay::media_type_of(fs::tfs::file_category(extension_of(path)));
    m_new_sessions.push_back(std::move(s));
  }
}

// Takes sessions from the back, which take_new_sessions filled newest first, so they start in the
// order they were queued. Each goes to the front of m_sessions, leaving the newest first there;
// apply_download_limits walks from the other end when it must put downloads on hold.
void tdownload::start_new_sessions() {
  while (!m_new_sessions.empty()) {
    std::unique_ptr<tdownload_session> s = std::move(m_new_sessions.back());
    m_new_sessions.pop_back();
    tdownload_session& ref = *s;
    if (m_sessions.empty()) m_sessions.push_back(std::move(s));
    else m_sessions.insert(m_sessions.begin(), std::move(s));
    prepare_data_file(ref);
    // The limits are applied after each start and not once at the end, so a batch of new downloads
    // is held back as it goes in.
    apply_download_limits(active_session_count());
    mark_transfers_changed();
  }
  // The sources a new download came with join it as soon as it started,
  // not with the next round of the hub's sources up to five seconds later.
  if (!m_initial_sources.empty()) assign_sources(m_initial_sources);
}

void tdownload::assign_new_sources() { assign_sources(m_new_sources); }

// Moves waiting sources into their sessions. The list is taken out first, so anything queued
// meanwhile waits for the next call. Dropped here are sources whose session is gone or finished,
// those beyond 200 per session, our own address, banned addresses, and any with an address or nick
// the session already has.
void tdownload::assign_sources(std::vector<std::unique_ptr<tdownload_resource>>& from) {
  auto list = std::move(from);
  from.clear();
  std::vector<tdownload_session*> grown;
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    std::unique_ptr<tdownload_resource> r = std::move(*it);
    tdownload_session* s = find_session(r->producer_session);
    if (!s || s->sources.size() >= 200 || session_state_5_8_13(*s)) continue;
    // Our own external address alone does not mean ourselves, since another machine may sit behind
    // the same router. The source is skipped when its local address is ours as well.
    if (!m_external_text.empty() && overlay::ipv4_text(r->address) == m_external_text &&
        r->local_address == m_env.local_address())
      continue;
    if (r->local_address == 0) r->local_address = r->address;
    if (s->is_source_banned(r->address)) continue;
    const bool listed = std::any_of(s->sources.begin(), s->sources.end(), [&](const auto& o) {
      return o->address == r->address || o->nick == r->nick;
    });
    if (listed) continue;
    // A session that is on hold gets its new sources idle, so resume_session finds them and makes
    // them ready together with the older ones.
    if (session_state_10_to_12(*s)) r->state = SourceState::idle;
    r->session = s;
    s->sources.push_back(std::move(r));
    if (std::find(grown.begin(), grown.end(), s) == grown.end()) grown.push_back(s);
  }
  // The trailer keeps the sources, so a download killed before its first
  // save still knows where to resume from.
  for (tdownload_session* s : grown) update_sync_trailer(*s);
  // The entries were moved out but the vector keeps its length, so this asks whether sources were
  // offered, not whether one was accepted.
  if (!list.empty() && m_env.hooks.sources_assigned) Synchronize([this] { m_env.hooks.sources_assigned(); });
}

// Called from other threads: it copies the values and leaves, and the checks wait for
// apply_pending on the download thread. At 4096 waiting entries further ones are dropped, which
// bounds the memory a flood of sources can take.
void tdownload::queue_source(const ByteString& hash, std::uint32_t pa, std::uint16_t pp, std::uint32_t a,
                             std::uint16_t p) {
  std::lock_guard l(m_pending_lock);
  if (m_pending.size() >= 4096) return;
  Pending e;
  e.hash = hash;
  e.push_address = pa;
  e.address = a;
  e.push_port = pp;
  e.port = p;
  m_pending.push_back(std::move(e));
}

void tdownload::queue_alt_sources(const ByteString& hash, std::string_view packed) {
  std::lock_guard l(m_pending_lock);
  if (m_pending.size() >= 4096) return;
  Pending e;
  e.kind = PendingKind::alt_block;
  e.hash = hash;
  // Records are 12 bytes, so the cut keeps at most 140 of them, 1680 bytes. That is also the
  // largest number of sources add_source aims to keep for a video.
  e.text = ByteString(packed.substr(0, 12 * 140));
  m_pending.push_back(std::move(e));
}

void tdownload::queue_source_text(const ByteString& hash, std::string_view text) {
  std::lock_guard l(m_pending_lock);
  if (m_pending.size() >= 4096 || text.size() > 64) return;
  Pending e;
  e.kind = PendingKind::text;
  e.hash = hash;
  e.text = ByteString(text);
  m_pending.push_back(std::move(e));
}

void tdownload::queue_dht_source(const ByteString& hash, std::uint32_t address, std::uint16_t port,
                                 std::uint32_t local_address, const ByteString& nick, const ByteString& router_records) {
  std::lock_guard l(m_pending_lock);
  if (m_pending.size() >= 4096) return;
  Pending p;
  p.kind = PendingKind::dht_source;
  p.hash = hash;
  p.text = router_records.substr(0, 30);  // at most five records
  p.nick = nick.substr(0, 64);
  p.address = address;
  p.port = port;
  p.local_address = local_address;
  m_pending.push_back(std::move(p));
}

void tdownload::post(std::function<void(tdownload&)> fn) {
  std::lock_guard l(m_pending_lock);
  m_posted.push_back(std::move(fn));
}

// Runs on the download thread and applies what others queued. Both lists are swapped out under the
// lock and worked on after it is released, so a posted function may itself post or queue a source
// without a deadlock; what it adds is handled in the next pass.
void tdownload::apply_pending() {
  std::vector<Pending> list;
  std::vector<std::function<void(tdownload&)>> posted;
  {
    std::lock_guard l(m_pending_lock);
    list.swap(m_pending);
    posted.swap(m_posted);
  }
  // Posted functions go before the sources, so one that adds or removes a session has taken effect
  // when the hashes are looked up.
  for (auto& fn : posted) fn(*this);
  for (const Pending& p : list) {
    tdownload_session* s = find_session_by_hash(p.hash);
    if (!s || session_state_5_8_13(*s)) continue;
    if (p.kind == PendingKind::dht_source) {
      // The download's new sources, assigned with the five-second pass.
      if (p.address == 0 || p.port == 0 || overlay::is_blocked_address(p.address)) continue;
      auto r = std::make_unique<tdownload_resource>();
      r->address = p.address;
      r->port = p.port;
      r->local_address = p.local_address;
      r->nick = p.nick.empty() ? "dht" + hex4(false) + "@????" : p.nick;
      r->set_push_hosts(p.text);
      r->producer_session = s;
      if (m_new_sources.size() < 4096) m_new_sources.push_back(std::move(r));
    } else if (p.kind == PendingKind::source) add_source(*s, p.push_address, p.push_port, p.address, p.port);
    else if (p.kind == PendingKind::alt_block) add_sources_from_alt(*s, p.text);
    else add_source_from_text(*s, p.text);
  }
}

// --- hub operations on sources ------------------------------------------------------------

void tdownload::add_source(tdownload_session& s, std::uint32_t pa, std::uint16_t pp, std::uint32_t a,
                           std::uint16_t p) {
  if (pp == 0 || p == 0 || pa == 0 || a == 0) return;
  if (overlay::is_private_address(pa) || overlay::is_blocked_address(pa) || overlay::is_private_address(a) ||
      overlay::is_blocked_address(a) || s.is_source_banned(a))
    return;
  for (auto& r : s.sources) {
    if (r->address != a) continue;
    // The push host is left alone while the source holds a queue place or is receiving, since in
    // those states it is being reached as it is.
    if (r->queue_position == 0 && r->state != SourceState::receiving) r->add_push_host(pa, pp, false);
    return;
  }
  const std::size_t cap = s.media_type == overlay::MediaType::video ? 140 : 70;
  // The limit is 140 sources for a video and 70 otherwise. It is a soft one: drop_weakest_source
  // may find nothing it is allowed to drop, and the new source is added all the same.
  if (s.sources.size() >= cap) drop_weakest_source(s);
  auto r = std::make_unique<tdownload_resource>();
  r->state = s.state == SessionState::paused ? SourceState::idle : SourceState::ready;
  r->producer_session = &s;
  r->nick = "mesh" + hex4(false) + "@????";
  r->address = a;
  r->port = p;
  r->add_push_host(pa, pp, false);
  r->session = &s;
  if (m_env.hooks.source_added) Synchronize([&] { m_env.hooks.source_added(s, *r); });
  s.sources.push_back(std::move(r));
}

// A record is push address (4 bytes), push port (2), source address (4), source port (2). A tail
// shorter than 12 bytes is ignored: 30 bytes give two sources.
void tdownload::add_sources_from_alt(tdownload_session& s, std::string_view packed) {
  for (std::size_t at = 0; at + 12 <= packed.size(); at += 12)
    add_source(s, core::le32_at(packed, at), core::le16_at(packed, at + 4), core::le32_at(packed, at + 6),
               core::le16_at(packed, at + 10));
}

// Reads "push:port|source:port", the form of an alternate in a reply. A missing, unreadable or too
// large port becomes 0, and add_source then refuses the pair, so errors in the numbers need no
// branch of their own.
void tdownload::add_source_from_text(tdownload_session& s, std::string_view text) {
  const std::size_t bar = text.find('|');
  if (bar == std::string_view::npos) return;
  auto split = [](std::string_view part, ByteString& address, std::uint16_t& port) {
    const std::size_t colon = part.find(':');
    address = ByteString(part.substr(0, colon));
    port = 0;
    if (colon != std::string_view::npos) {
      const auto v = read_decimal(part.substr(colon + 1));
      if (v && *v <= 65535) port = static_cast<std::uint16_t>(*v);
    }
  };
  ByteString push_text, source_text;
  std::uint16_t push_port = 0, port = 0;
  split(text.substr(0, bar), push_text, push_port);
  split(text.substr(bar + 1), source_text, port);
  if (!core::turl::is_ipv4_text(source_text) || source_text == m_external_text) return;
  add_source(s, overlay::ipv4_value(push_text), push_port, overlay::ipv4_value(source_text), port);
}

// Lists sources to tell a peer about. Only those that have delivered a verified piece are named,
// and not the peer itself. With more than six sources the order is shuffled first, so different
// peers hear of different ones. The loop stops at 60 bytes, which is five records of 12 when the
// push host part is 6 bytes.
ByteString tdownload::alt_sources_field(tdownload_session& s, const tdownload_resource& for_source) {
  if (s.sources.size() > 6) overlay::shuffle_from(s.sources, 0);
  ByteString out;
  for (const auto& r : s.sources) {
    if (out.size() >= 60) break;
    if (r.get() == &for_source || !r->delivered) continue;
    out += r->first_push_host();
    core::put_le32(out, r->address);
    core::put_le16(out, r->port);
  }
  return out;
}

// Sorts the most failed sources to the front, then drops one: first a ready source without a queue
// place, else one that needs a push, else one waiting for it. Sources in other states are spared,
// so it may drop none. It frees the source, so pointers a caller holds into this session may be
// dead afterwards.
void tdownload::drop_weakest_source(tdownload_session& s) {
  std::stable_sort(s.sources.begin(), s.sources.end(),
                   [](const auto& a, const auto& b) { return a->failures > b->failures; });
  for (SourceState wanted : {SourceState::ready, SourceState::needs_push, SourceState::waiting_push}) {
    for (auto& r : s.sources) {
      if (r->state != wanted || (wanted == SourceState::ready && r->queue_position != 0)) continue;
      remove_source(*r, false);
      return;
    }
  }
}

bool tdownload::has_same_nick_source(const tdownload_resource& r) const {
  if (!r.session) return false;
  const ByteString nick = lower(r.nick);
  return std::any_of(r.session->sources.begin(), r.session->sources.end(),
                     [&](const auto& o) { return o.get() != &r && lower(o->nick) == nick; });
}

// Counts other tried sources with the same address and port over all active sessions, since one
// peer may serve several downloads. connect_next_source allows up to two others, so three in all.
std::uint32_t tdownload::count_sources_on_host(const tdownload_resource& r) const {
  std::uint32_t n = 0;
  for (const auto& s : m_sessions) {
    if (!session_is_active(*s)) continue;
    for (const auto& o : s->sources)
      if (o.get() != &r && o->attempted && o->address == r.address && o->port == r.port && o->failures < 20) ++n;
  }
  return n;
}

// Compares the pointer without following it, so it can safely be asked about a session that has
// been freed. Stored pointers such as producer_session are passed through here before use.
tdownload_session* tdownload::find_session(const tdownload_session* s) const {
  for (const auto& p : m_sessions)
    if (p.get() == s) return p.get();
  return nullptr;
}

tdownload_session* tdownload::find_session_by_hash(const ByteString& hash) const {
  for (const auto& p : m_sessions)
    if (p->hash == hash) return p.get();
  return nullptr;
}

std::uint32_t tdownload::active_session_count() const {
  return static_cast<std::uint32_t>(
      std::count_if(m_sessions.begin(), m_sessions.end(), [](const auto& s) { return session_is_active(*s); }));
}

// --- releasing and removing -------------------------------------------------------------------

void tdownload::give_up_piece(tdownload_resource& r) {
  if (r.piece) r.piece->in_use = r.piece->verified;
  r.piece = nullptr;
}

// Acts for the one source that is fetching the piece table and does nothing for the rest. Clearing
// the session's flag lets another source ask for the table; leaving it set would keep every source
// waiting for an answer that no longer comes.
void tdownload::clear_piece_hash_request(tdownload_resource& r) {
  if (!r.piece_hash_fetcher) return;
  r.piece_hash_fetcher = false;
  if (r.session) {
    r.session->piece_hash_request = false;
    r.session->piece_table.reset();
  }
}

// Takes the source off the receiving list and leaves it ready. The session's count is lowered only
// if the source was on that list, so calling this twice does not count it down twice.
void tdownload::stop_receiving(tdownload_resource& r) {
  r.cache.reset();
  const auto it = std::find(m_receiving.begin(), m_receiving.end(), &r);
  if (it != m_receiving.end()) {
    m_receiving.erase(it);
    if (r.session) settle_receiving_count(*r.session);
  }
  clear_piece_hash_request(r);
  r.state = SourceState::ready;
}

// The session goes back from receiving to active when its last receiving source leaves. Other
// states are not touched, so a session that is completed or on hold keeps its state.
void tdownload::settle_receiving_count(tdownload_session& s) {
  if (s.receiving_count > 0) --s.receiving_count;
  if (s.receiving_count == 0 && s.state == SessionState::receiving) s.state = SessionState::active;
}

// Returns a source to ready with nothing of the last transfer left, but keeps it in the session.
// The piece is given up first, while the pointer is still set. state_tick becomes the start of the
// retry pause, so connect_next_source leaves it alone for 45 seconds unless a queue place sets
// another time.
void tdownload::release_source(tdownload_resource& r, bool close_socket) {
  give_up_piece(r);
  clear_piece_hash_request(r);
  stop_receiving(r);
  r.state_tick = m_now;
  r.request.clear();
  if (close_socket) {
    r.socket.reset();
    r.udp.reset();
  }
  r.speed = 0;
  r.range_start = r.range_end = r.range_length = 0;
  r.received_total = 0;
  r.state = SourceState::ready;
}

// Frees the source. The session pointer is copied first because r is gone once its entry is
// erased; the comparison uses the address of r and not its contents.
void tdownload::erase_source(tdownload_resource& r) {
  tdownload_session* s = r.session;
  if (!s) return;
  std::erase_if(s->sources, [&](const auto& p) { return p.get() == &r; });
}

// Detaches the source from its piece, the receiving list and the table request before freeing it,
// since each of these would otherwise keep a trace of it. The ban needs r.address and so comes
// before the erase. After this call the caller must not touch r, which is why callers return at
// once or work on a copied list.
void tdownload::remove_source(tdownload_resource& r, bool ban) {
  give_up_piece(r);
  stop_receiving(r);
  clear_piece_hash_request(r);
  if (ban && r.session) r.session->ban_source(r.address);
  erase_source(r);  // frees it
}

// The source is not erased here, so callers may still hold it. With bad set and 250 failures,
// connect_next_source removes it when it next comes to it.
void tdownload::mark_bad(tdownload_resource& r) {
  r.failures = 250;
  r.attempted = false;
  r.bad = true;
  release_source(r, true);
}

// --- download limits ---------------------------------------------------------------------------

void tdownload::pause_session(tdownload_session& s) {
  for (auto& p : s.pieces) p.in_use = p.verified;
  for (auto& r : s.sources) {
    if (r->state == SourceState::idle) continue;
    stop_receiving(*r);
    r->state = SourceState::idle;
    r->state_tick = 0;
    r->queue_position = 0;
    r->piece = nullptr;
    r->socket.reset();
    r->range_start = r->range_end = r->range_length = 0;
    r->received_total = r->remaining = r->received_in_range = 0;
    r->attempted = false;
  }
  s.sources_stopped = true;
  s.receiving_count = 0;
}

void tdownload::resume_session(tdownload_session& s) {
  for (auto& r : s.sources) {
    if (r->state != SourceState::idle) continue;
    r->state = SourceState::ready;
    r->queue_position = 0;
    // Back-dates the last attempt by the full retry pause: the difference is then 45000, no longer
    // below kRetryMs, and the source may be connected in the next pass.
    r->state_tick = m_now - kRetryMs;
  }
  s.sources_stopped = false;
}

void tdownload::mark_transfers_changed() {
  if (m_env.transfers_changed) Synchronize([this] { m_env.transfers_changed(); });
}

void tdownload::set_display_state(tdownload_session& s, SessionState state) {
  if (!s.display) return;
  Synchronize([&] { s.display->state = std::to_underlying(state); });
}

// The size and the texts a reply told, copied into the host's record.
void tdownload::show_display(tdownload_session& s) {
  if (!s.display) return;
  Synchronize([&] {
    DownloadDisplay& d = *s.display;
    d.size = s.size;
    static_cast<MediaDescription&>(d) = s;
  });
}

// Brings the number of running downloads in line with the settings. Under the one-download rule
// the first active session goes on and the others are held; when none is active the first held one
// is resumed. Without the rule held sessions are all resumed, and then the maximum decides which
// are queued; a maximum of 0 means no limit.
void tdownload::apply_download_limits(std::uint32_t active) {
  // Every change tells the host once the adjustment is done.
  struct Changes {
    tdownload* t;
    bool any = false;
    ~Changes() {
      if (any) t->mark_transfers_changed();
    }
  } changes{this};
  auto hold = [&](tdownload_session& s, SessionState state) {
    pause_session(s);
    s.state = state;
    set_display_state(s, state);
    changes.any = true;
  };
  auto resume = [&](tdownload_session& s) {
    resume_session(s);
    s.state = SessionState::active;
    changes.any = true;
  };
  auto drop_request = [&](tdownload_session& s) {
    s.piece_hash_request = false;
    s.piece_table.reset();
    for (auto& r : s.sources) r->piece_hash_fetcher = false;
  };
  if (one_download_rule) {
    if (active > 1) {
      bool first = true;
      for (auto& s : m_sessions) {
        if (!session_is_active(*s)) continue;
        if (first) {
          first = false;
          continue;
        }
        hold(*s, SessionState::held);
        drop_request(*s);
      }
    } else if (active == 0) {
      for (auto& s : m_sessions)
        if (s->state == SessionState::held) {
          resume(*s);
          break;
        }
    }
    return;
  }
  for (auto& s : m_sessions)
    if (s->state == SessionState::held) {
      resume(*s);
      ++active;
    }
  const std::uint32_t limit = max_download_allowed_value;
  if (limit == 0) return;
  if (active < limit) {
    // There is room: with 2 active and a limit of 5, want is 3 and the first three queued sessions
    // from the front are resumed.
    std::uint32_t want = limit - active;
    for (auto& s : m_sessions) {
      if (want == 0) break;
      if (s->state != SessionState::queued) continue;
      resume(*s);
      --want;
    }
    return;
  }
  // With 5 active and a limit of 3, two must go. Walking from the back, sessions that receive
  // nothing are queued first, and those with a source in a real queue place (1 to 101) are spared,
  // since stopping them would lose that place.
  std::uint32_t over = active - limit;
  for (auto it = m_sessions.rbegin(); it != m_sessions.rend() && over > 0; ++it) {
    tdownload_session& s = **it;
    if (s.state != SessionState::active) continue;
    drop_request(s);
    const bool queued_somewhere = std::any_of(s.sources.begin(), s.sources.end(), [](const auto& r) {
      return r->queue_position >= 1 && r->queue_position <= 101;
    });
    if (queued_somewhere) continue;
    hold(s, SessionState::queued);
    --over;
  }
  // If that was not enough, the place in a queue no longer protects a session: active ones go
  // next, and receiving ones last.
  for (SessionState state : {SessionState::active, SessionState::receiving})
    for (auto it = m_sessions.rbegin(); it != m_sessions.rend() && over > 0; ++it)
      if ((*it)->state == state) {
        hold(**it, SessionState::queued);
        --over;
      }
}

// --- passes -------------------------------------------------------------------------------------

void tdownload::half_second_pass() {
  m_last_half = m_now;
  Synchronize([this] {
    if (!m_env.signed_in()) return;
    refresh_settings();
    take_incoming_connections();
    take_new_sessions();
  });
  try {
    start_new_sessions();
  } catch (const std::exception&) {
    static core::FailureSite site("share download: starting sessions");
    site.drop();
  }
  apply_pending();
  for (auto& s : m_sessions) {
    if (Terminated()) break;
    if (!session_is_active(*s)) continue;
    try {
      step_sources(*s);
    } catch (const std::exception&) {
      static core::FailureSite site("share download: session");
      site.drop();
    }
  }
}

// Steps the sources whose state is in the mask. The pointers are copied first because a step can
// remove its own source or, through a freed slot or a finished download, others too; each is
// looked up again before it is followed. A failure in one source is noted and the rest go on.
void tdownload::step_sources(tdownload_session& s, std::uint16_t mask) {
  std::vector<tdownload_resource*> list;
  for (auto& r : s.sources)
    if (source_state_in_mask(r->state, mask)) list.push_back(r.get());
  for (tdownload_resource* r : list) {
    const bool alive = std::any_of(s.sources.begin(), s.sources.end(), [&](const auto& p) { return p.get() == r; });
    if (!alive || session_state_5_8_13(s)) continue;
    tick();
    try {
      switch (r->state) {
        case SourceState::connecting:
        case SourceState::request_due: check_connect(s, *r); break;
        case SourceState::sending_request: send_request(s, *r); break;
        case SourceState::awaiting_reply: read_reply_head(s, *r); break;
        case SourceState::piece_hashes: read_piece_hashes(s, *r); break;
        case SourceState::udp_ask_push:
        case SourceState::udp_greeting:
        case SourceState::udp_receiving:
        case SourceState::udp_piece_hashes:
        case SourceState::udp_requesting: step_udp_source(s, *r); break;
        default: break;
      }
    } catch (const std::exception&) {
      static core::FailureSite site("share download: source");
      site.drop();
    }
  }
}

// A TCP source whose connection is being made, or that waits for its next
// request to go out or for the peer's answer, is stepped at every turn, not
// only by the half-second pass: between two ranges of one connection
// nothing else runs, so waiting for the pass would idle the source for up
// to a second per range. Every step is a zero-wait readiness check, and
// what goes on the wire is the same.
void tdownload::step_open_connections() {
  constexpr std::uint16_t kOpen = source_bit(SourceState::connecting) | source_bit(SourceState::request_due) |
                                  source_bit(SourceState::sending_request) | source_bit(SourceState::awaiting_reply) |
                                  source_bit(SourceState::piece_hashes);
  for (auto& sp : m_sessions) {
    tdownload_session& s = *sp;
    if (!session_is_active(s)) continue;
    bool any = false;
    for (const auto& r : s.sources)
      if (r->socket && source_state_in_mask(r->state, kOpen)) {
        any = true;
        break;
      }
    if (any) step_sources(s, kOpen);
  }
}

// Publishes the figures and then starts connections. The speed is the number of bytes counted
// since the last pass, held at the 32-bit maximum, and the counters are cleared once they are
// handed over. peak_speed only grows, and sources_per_round depends on it.
void tdownload::second_pass() {
  const auto speed = static_cast<std::uint32_t>(std::min<std::uint64_t>(m_second_bytes, 0xFFFFFFFFu));
  if (speed > peak_speed) peak_speed = speed;
  DownloadFigures f;
  f.bytes_received = m_bytes_received;
  f.speed = speed;
  f.peak_speed = peak_speed;
  f.mib_steps = m_mib_steps;
  m_mib_steps = 0;
  if (m_env.publish) Synchronize([&] { m_env.publish(f); });
  m_second_bytes = 0;
  m_last_second = m_now;
  connect_pass();
  open_push_connections();
  step_push_connections();
  sync_dht_wanted();
  if (m_now - m_last_five > 4999) {
    m_last_five = m_now;
    for (auto& s : m_sessions)
      for (auto& r : s->sources)
        if (r->state == SourceState::waiting_push && m_now - r->state_tick > 29999) release_source(*r, true);
    assign_new_sources();
  }
}

// Compares the hashes of the unfinished downloads with those reported last time and tells only the
// differences: with {A, B} before and {B, C} now, A is withdrawn and C is announced. The set is
// replaced at the end, after all calls were made.
void tdownload::sync_dht_wanted() {
  if (!m_env.want_hash) return;
  std::set<ByteString> now;
  for (const auto& s : m_sessions)
    if (s->hash.size() == 20 && !session_state_5_8_13(*s)) now.insert(s->hash);
  for (const auto& h : m_dht_wanted)
    if (!now.count(h)) m_env.want_hash(h, false);
  for (const auto& h : now)
    if (!m_dht_wanted.count(h)) m_env.want_hash(h, true);
  m_dht_wanted = std::move(now);
}

// How many sources of one session may receive at once, from the best speed seen so far: 7999 bytes
// a second allow 2, 8000 allow 4, 15000 allow 6 and 45000 allow 8.
std::uint32_t tdownload::sources_per_round() const {
  if (peak_speed < 8000) return 2;
  if (peak_speed < 15000) return 4;
  if (peak_speed < 45000) return 6;
  return 8;
}

// Starts at most one new connection per session and second. Attempts are counted anew over all
// sessions, and that total is compared with the host's maximum, where 0 or less means no limit.
// While off line a single attempt at a time is allowed, which is enough to notice that the network
// is back.
void tdownload::connect_pass() {
  const std::uint32_t n = sources_per_round();
  m_attempts = 0;
  for (auto& s : m_sessions)
    for (auto& r : s->sources) m_attempts += r->state == SourceState::connecting ? 1 : 0;
  apply_download_limits(active_session_count());
  const std::int64_t max_connections = m_env.max_connections();
  std::size_t walked = 0;
  for (auto& sp : m_sessions) {
    tdownload_session& s = *sp;
    if (++walked % 10 == 0) watched_update();
    if (s.state == SessionState::allocating) continue;
    if (s.state == SessionState::allocated) {
      if (s.allocator) {
        // The allocator's thread has done its work when the state says allocated; it is waited for
        // before the object is destroyed, and the session can then connect.
        s.allocator->WaitFor();
        s.allocator.reset();
      }
      s.state = SessionState::active;
    }
    if (!s.data || s.error != 0 || s.hash.size() != 20) continue;
    if (session_state_10_to_12(s)) {
      // sources_stopped keeps this from being done each second. The flag is cleared by
      // resume_session when the session becomes active again.
      if (!s.sources_stopped) pause_session(s);
      continue;
    }
    if (session_is_active(s) && s.sources_stopped) resume_session(s);
    if (!session_is_active(s)) continue;
    if (s.sources.empty()) break;
    if ((max_connections > 0 && m_attempts >= max_connections) || (m_off_line && m_attempts > 0)) break;
    std::uint32_t receiving = 0;
    for (auto& r : s.sources)
      if (!r->bad && source_state_in_mask(r->state, kReceivingMask)) ++receiving;
    if (receiving < n) connect_next_source(s);
  }
}

// Walks the sources in order until one is being connected, and clears out those that are bad or
// have failed 20 times on the way. It works on copied pointers since remove_source changes the
// session's list.
void tdownload::connect_next_source(tdownload_session& s) {
  std::vector<tdownload_resource*> list;
  for (auto& r : s.sources) list.push_back(r.get());
  for (tdownload_resource* r : list) {
    if (r->bad || r->failures >= 20) {
      remove_source(*r, false);
      continue;
    }
    if (r->state != SourceState::ready) continue;
    // This source could not give the piece table. Until another one has, there is no piece to ask
    // it for; with the table in place it becomes useful again.
    if (r->no_piece_hashes && s.pieces.empty() && s.piece_size > 0) continue;
    if (r->queue_position != 0) {
      // The signed difference keeps this right across the clock's wrap: with the next poll 60000
      // ms ahead it is -60000 and the source waits; from 0 on it is due.
      if (static_cast<std::int32_t>(m_now - r->next_poll) < 0) continue;
    } else if (r->state_tick != 0 && m_now - r->state_tick < kRetryMs) {
      continue;
    }
    if (count_sources_on_host(*r) > 2) continue;
    r->request.clear();
    r->queue_position = 0;
    if (connect_source(s, *r)) {
      ++m_attempts;
      return;
    }
    remove_source(*r, false);  // the node itself
  }
}

// Starts a connection without waiting for it; check_connect follows it up. It returns false for
// our own address alone, and the caller then removes the source. If no socket could be made the
// result is still true: check_connect finds the socket missing and turns to the reverse route.
bool tdownload::connect_source(tdownload_session&, tdownload_resource& r) {
  std::uint32_t target = r.address;
  // The source shares our external address, so it sits behind the same router, and it is dialled
  // at its local address instead.
  if (!m_external_text.empty() && overlay::ipv4_text(r.address) == m_external_text) {
    if (r.local_address == m_env.local_address()) return false;
    target = r.local_address;
  }
  r.prefer_local = r.local_address == 0 || r.local_address == r.address;
  if (r.local_address != 0 && r.local_address != r.address && r.prefer_local && !r.local_failed)
    target = r.local_address;
  r.attempted = true;
  r.state = SourceState::connecting;
  r.request.clear();
  r.received_total = 0;
  r.queue_position = 0;
  r.buffer.clear();
  r.state_tick = m_now;
  r.target_text = overlay::ipv4_text(target);
  r.target_port = r.port;
  auto sock = platform::TcpSocket::connect({platform::Ipv4::from_memory(target), r.port}, connect_options());
  if (sock) r.socket.emplace(std::move(*sock));
  else r.socket.reset();
  return true;
}

// --- the client side of the transfer protocol -----------------------------------------------------

ByteString tdownload::client_info_plain(const tdownload_session& s) const {
  ByteString b;
  b.push_back(static_cast<char>(~(m_env.firewalled() ? 1 : 0)));
  core::put_le16(b, static_cast<std::uint16_t>(std::min<std::uint32_t>(m_figures.upload_speed / 100, 0xFFFF)));
  core::put_le16(b, static_cast<std::uint16_t>(std::min<std::uint32_t>(peak_speed / 100, 0xFFFF)));
  b.push_back(static_cast<char>(std::min<std::size_t>(s.sources.size(), 255)));
  b.push_back(static_cast<char>(s.size == 0 ? 0 : std::min<std::uint64_t>(100, s.bytes_done * 100 / s.size)));
  core::put_le32(b, s.client_value);
  core::put_le32(b, m_figures.uploaded_kib);
  core::put_le16(b, m_figures.promotion);
  b.push_back(0x11);
  core::put_le16(b, m_figures.shared_files);
  b.push_back(0x0A);
  b.push_back(0x01);
  b.push_back(static_cast<char>(0xFF));
  return b;
}

ByteString tdownload::client_info_encoded(const tdownload_session& s, bool full) const {
  ByteString b = client_info_plain(s);
  if (!full) {
    // The short form leaves out what the full one tells: the client value at 7 to 10 becomes zero,
    // the share count at 18 and the byte at 20 become random numbers, and the byte at 21 is
    // dropped, so 22 bytes remain.
    for (std::size_t i = 7; i < 11; ++i) b[i] = 0;
    const auto r = static_cast<std::uint16_t>(250 + random_to(254));
    core::set_le<std::uint16_t>(b, 18, r);
    b[20] = static_cast<char>(5 + random_to(9));
    b.erase(21, 1);
  }
  return crypto::tcrypto::scramble_d(b, crypto::peer_constants().client_state_key);
}

// Builds the request for the range the source holds, so the piece choice or ask_for_piece_table
// must come first. The reply key must be set too, as it is sent along and read_head decodes the
// answer with it. An unknown size sends the range 0 to 0 and asks for the details; a missing piece
// table is asked for in the same request.
ByteString tdownload::build_request(tdownload_session& s, tdownload_resource& r) {
  ByteString body(1, static_cast<char>(FrameKind::request));
  ByteString key(1, static_cast<char>(r.key_flag));
  core::put_le16(key, r.reply_key);
  body += typed_field(RequestField::reply_key, key);
  body += typed_field(RequestField::hash, s.hash);
  body += typed_field(RequestField::address_block, m_env.my_address_block());
  body += typed_field(RequestField::alias, m_env.alias());
  body += typed_field(RequestField::version, kClientVersionText);
  if (s.size == 0 && !r.piece) body += typed_field(RequestField::wants_details, ByteString(1, '\x01'));
  if (s.size > 0)
    body += typed_field(RequestField::scrambled_client_info,
                        tutil::scrambled_request_field(client_info_encoded(s, true)));
  ByteString range;
  core::put_le64(range, s.size == 0 ? 0 : r.range_start);
  core::put_le64(range, s.size == 0 ? 0 : r.range_end);
  body += typed_field(RequestField::range64, range);
  body += typed_field(RequestField::alt_sources, alt_sources_field(s, r));
  // While fewer than two push hosts are known for this source, our own contact goes along: 6 zero
  // bytes, external address, port and 4 zero bytes, 16 in all. It is the layout that
  // handle_reply_head reads from "x-b6mi", with the port at 10 and the local address at 12.
  if (r.push_hosts.size() < 2) {
    ByteString me(6, '\0');
    core::put_le32(me, overlay::ipv4_value(m_external_text));
    core::put_le16(me, m_env.listening_port());
    core::put_le32(me, 0);
    body += typed_field(RequestField::external_address, me);
    body += typed_field(RequestField::client_info, client_info_encoded(s, false));
  }
  if (s.pieces.empty() && s.size > 0) body += typed_field(RequestField::wants_piece_hashes, ByteString(1, '\x01'));
  return build_frame(body);
}

// Serves two states. A connecting source is followed until its connection stands; a request_due
// source already has one and goes straight to the next request. Both end by choosing a range,
// building the request and sending it at once.
void tdownload::check_connect(tdownload_session& s, tdownload_resource& r) {
  if (m_now - r.state_tick >= kConnectTimeout + 1) {
    if (r.failures < 255) ++r.failures;
    r.request.clear();
    // True when the dialled address was not the source's public one. Such a failure says nothing
    // about the public address, so the local one is forgotten and the source is kept for another
    // try.
    const bool to_local = r.target_text != overlay::ipv4_text(r.address) && r.local_address != r.address;
    if (!to_local) {
      if (!r.push_hosts.empty()) {
        if (r.never_reached) try_reverse_route(r);
        else release_source(r, true);
      } else if (r.never_reached && r.failures > 3) {
        remove_source(r, false);
      } else {
        release_source(r, true);
      }
    } else {
      r.local_failed = true;
      r.local_address = r.address;
      release_source(r, true);
    }
    return;
  }
  if (!r.socket) {
    r.request.clear();
    try_reverse_route(r);
    return;
  }
  if (r.state == SourceState::connecting) {
    auto p = r.socket->connect_progress();
    if (!p) {
      r.request.clear();
      try_reverse_route(r);
      return;
    }
    if (!*p) return;
    // The connection shows which address works, and the other is overwritten with it, so later
    // attempts go there directly.
    if (r.local_address != r.address && r.local_address != 0) {
      if (r.target_text == overlay::ipv4_text(r.address)) r.local_address = r.address;
      else r.address = r.local_address;
    }
    r.never_reached = false;
  }
  // A range is picked when the pieces are known, when the file has none, when the size is still
  // unknown, or when another source is already fetching the table. In that last case there is no
  // piece to pick yet and the source is released; otherwise this source becomes the one to fetch
  // it.
  if (!s.pieces.empty() || s.piece_size == 0 || s.size == 0 || s.piece_hash_request) {
    if (!pick_piece_for_source(s, r)) {
      release_source(r, true);
      return;
    }
  } else {
    ask_for_piece_table(s, r);
  }
  r.reply_key = static_cast<std::uint16_t>(random_to(65534));
  r.key_flag = 1;
  r.request = build_request(s, r);
  r.state = SourceState::sending_request;
  r.state_tick = m_now;
  send_request(s, r);
}

void tdownload::send_request(tdownload_session&, tdownload_resource& r) {
  auto fail = [&] {
    if (r.failures < 255) ++r.failures;
    if (r.score > 0) --r.score;
    release_source(r, true);
  };
  // state_tick is set when the request is built and not moved by partial sends, so the limit
  // covers the whole request and a peer that takes a few bytes at a time cannot stretch it.
  if (m_now - r.state_tick >= kConnectTimeout + 1 || !r.socket) return fail();
  auto sent = r.socket->send(r.request);
  if (!sent) return fail();
  // The socket may take a part. The rest stays in r.request with the state unchanged, and the next
  // step goes on with it.
  r.request.erase(0, *sent);
  if (!r.request.empty()) return;
  r.buffer.clear();
  r.state_tick = m_now;
  r.last_activity = m_now;
  r.state = SourceState::awaiting_reply;
}

// Gathers the reply until its head is whole. Timeouts cost a failure and a point but keep the
// source. Bytes are read once per call, and read_head is run on all that has come so far, also
// when nothing new arrived.
void tdownload::read_reply_head(tdownload_session& s, tdownload_resource& r) {
  if (m_now - r.state_tick > kReplyTimeout || !r.socket) {
    if (r.failures < 255) ++r.failures;
    if (r.score > 0) --r.score;
    release_source(r, true);
    return;
  }
  if (r.socket->readable()) {
    char chunk[kReadChunk];
    auto got = r.socket->receive(std::span<char>(chunk, sizeof chunk));
    if (!got) {
      // A connection that ends before the first byte of a reply is what a
      // server's idle close of a kept connection looks like when our next
      // request crossed it: the source is slow or busy, not faulty, and is
      // tried again like one that did not answer. A reply broken off
      // part-way still bans.
      if (r.buffer.empty()) {
        if (r.failures < 255) ++r.failures;
        if (r.score > 0) --r.score;
        release_source(r, true);
      } else {
        remove_source(r, true);
      }
      return;
    }
    r.buffer.append(chunk, *got);
  }
  const HeadRead h = read_head(r.buffer, r.reply_key);
  switch (h.status) {
    case HeadStatus::wait: return;
    case HeadStatus::bad:
    case HeadStatus::plain_no_size: return mark_bad(r);
    case HeadStatus::plain_complete:
      // A plain reply is accepted only while the size is still unknown; once it is known, replies
      // have to come scrambled.
      if (s.size != 0) return release_source(r, true);
      break;
    // The key as it stands after the bytes decoded so far. The stream goes on from there, so
    // read_piece_hashes and read_source_data carry it forward; starting again from the first key
    // would garble the data.
    case HeadStatus::scrambled_complete: r.reply_key = h.running_key; break;
  }
  r.buffer = h.text;
  handle_reply_head(s, r, h);
}

// Works through the reply in a fixed order: who the peer is, its addresses, the piece table,
// alternates, the size, a queue place, and last the data. A branch that releases or removes the
// source returns, since r may be gone. The text views point into h and not into r.buffer, so they
// stay good when the buffer is replaced or cleared.
void tdownload::handle_reply_head(tdownload_session& s, tdownload_resource& r, const HeadRead& h) {
  const std::string_view text = h.text;
  // Keeps the line end of the last header and leaves out the empty line, so each header line, the
  // last included, ends the same way.
  const std::string_view head = text.substr(0, h.head_end - 2);
  const std::string_view body = text.substr(h.head_end);
  const std::string_view first_line = head.substr(0, head.find("\r\n"));
  HeaderList headers = parse_headers(head.substr(std::min(head.size(), first_line.size())));

  ByteString nick = tutil::reject_web_address(take_header(headers, "x-my-nick"));
  if (nick.empty()) nick = "nelvo_" + hex4(true);
  ByteString client;
  const ByteString server = take_header(headers, "server");
  if (!server.empty()) {
    const ByteString t = lower(server);
    if (t.rfind("kzar ", 0) == 0 && r.address != 0 && r.port != 0) {
      const std::int32_t build = build_number_of(server);
      if (build > 2995) Synchronize([&] { m_env.note_bootstrap_peer(r.address, r.port); });
    }
    const std::size_t blank = server.find(' ');
    r.client_version = blank != ByteString::npos ? server.substr(blank + 1) : tutil::from_first_digit(server);
    client = tutil::capitalize(tutil::first_word(tutil::leading_letters(server)));
  }
  r.nick = nick + "@" + client;
  // The same nick in one session means the same peer reached by another address. This entry is
  // removed and the older one kept, so one peer does not take two places.
  if (has_same_nick_source(r)) return remove_source(r, false);

  // The source's addresses: "x-b6mi" (scrambled) when it came, else
  // "x-acdet". Both are read only when whole.
  const ByteString b6mi = take_header(headers, "x-b6mi");
  const ByteString acdet = take_header(headers, "x-acdet");
  if (!b6mi.empty()) {
    if (const auto raw = base64_decode(b6mi); raw && raw->size() >= 16) {
      // In the unscrambled block the first 6 bytes are a push host, the port is at 10 and the
      // local address at 12, so 16 bytes are needed. A port of 0 leaves the known one in place.
      const ByteString block = crypto::tcrypto::unscramble_c(*raw, crypto::peer_constants().btrnt_header_key);
      r.set_push_hosts(std::string_view(block).substr(0, 6));
      const std::uint16_t port = core::le16_at(block, 10);
      if (port != 0) r.port = port;
      r.local_address = core::le32_at(block, 12);
    }
    const ByteString lip = take_header(headers, "x-mylip");
    if (lip.size() == 8 && lip != "00000000" &&
        std::all_of(lip.begin(), lip.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
      r.local_address = core::le32_at(tutil::hex_to_bytes(lip), 0);
  } else if (!acdet.empty()) {
    if (const auto block = base64_decode(acdet); block && block->size() >= 10) {
      const std::uint16_t port = core::le16_at(*block, 4);
      if (port != 0) r.port = port;
      r.local_address = core::le32_at(*block, 6);
      r.set_push_hosts(std::string_view(*block).substr(10));
    }
  }

  if (s.pieces.empty() && s.piece_size > 0) {
    const ByteString index = take_header(headers, "phashidx");
    if (index.empty()) {
      r.no_piece_hashes = true;
      release_source(r, true);
    } else {
      // The peer names the file its table belongs to. Another hash means that the table is of no
      // use, and the session's request is taken back so that another source can be asked.
      if (index != tutil::bytes_to_hex(s.hash)) {
        s.piece_hash_request = false;
        s.piece_table.reset();
        r.no_piece_hashes = true;
        return release_source(r, true);
      }
      const auto phsize = read_decimal(take_header(headers, "phsize"));
      if (phsize && *phsize > 0 && static_cast<std::uint64_t>(*phsize) != s.piece_size) {
        r.no_piece_hashes = true;
        return release_source(r, true);
      }
      r.state = SourceState::piece_hashes;
      // The table may begin in the bytes that came with the head. The buffer now holds table bytes
      // only, and read_piece_hashes appends to it from the socket.
      r.buffer = ByteString(body);
      r.last_activity = m_now;
      switch (check_received_table(r.buffer, s)) {
        case TableCheck::bad:
          r.no_piece_hashes = true;
          return release_source(r, true);
        case TableCheck::wait: return;
        case TableCheck::complete: break;
      }
      read_piece_hashes(s, r);
      return;
    }
  }

  // Alternates are applied with the next pass: adding one may drop the
  // weakest source, which must never be the one whose reply this is.
  for (ByteString alt; !(alt = take_header(headers, "x-alt")).empty();) queue_source_text(s.hash, alt);

  if (const ByteString size = take_header(headers, "x-size"); !size.empty()) {
    const auto v = read_decimal(size);
    // The size is accepted once, while it is unknown. A peer that tells a size later cannot change
    // that of a running download and is released.
    if (v && *v > 0 && s.size == 0) {
      s.size = static_cast<std::uint64_t>(*v);
      s.piece_size = tsync::piece_size_for(*v);
      // The connection stays open. With the size known, the next step picks a piece or asks for
      // the piece table and sends a new request over the same socket.
      r.state = SourceState::request_due;
      r.state_tick = m_now;
      struct {
        const char* name;
        ByteString* field;
      } texts[] = {{"x-title", &s.title},       {"x-artist", &s.artist}, {"x-album", &s.album},
                   {"x-type", &s.category}, {"x-language", &s.language}, {"x-date", &s.year},
                   {"x-comments", &s.comments}};
      for (auto& t : texts) {
        const ByteString value = core::turl::decode(take_header(headers, t.name));
        if (!value.empty()) *t.field = value;
      }
      // The data file was made while the size was unknown: it gets its
      // length and trailer now.
      if (s.data && ::ftruncate(s.data.get(), static_cast<off_t>(s.size + kTrailerSize)) != 0) fail_data_write(s);
      show_display(s);
      update_sync_trailer(s);
    } else {
      release_source(r, true);
    }
    return;
  }

  if (const ByteString queued = take_header(headers, "x-queued"); !queued.empty()) {
    ++r.score;
    r.next_poll = m_now + kPollLater;
    r.queue_position = 1;
    const std::size_t at = queued.find("position=");
    if (at != ByteString::npos) {
      const ByteString rest = queued.substr(at + 9);
      const auto v = read_decimal(rest.substr(0, rest.find(',')));
      // From "position=7,..." the place 7 is taken. Without a readable number between 1 and 101
      // the place stays 1, which still marks the source as queued, so next_poll decides when it is
      // tried again.
      if (v && *v >= 1 && *v <= 101) r.queue_position = static_cast<std::uint32_t>(*v);
    }
    const std::uint32_t position = r.queue_position;
    release_source(r, true);
    r.queue_position = position;
    return;
  }

  // In a file with pieces, data without a piece assigned could be neither placed nor checked, so
  // the source is released before its body is looked at.
  if (s.piece_size > 0 && (s.pieces.empty() || !r.piece)) return release_source(r, true);
  r.request.clear();
  r.failures = 0;
  switch (http_reply_class(first_line)) {
    case ReplyClass::busy:
      ++r.score;
      release_source(r, true);
      // 102 lies outside the real places 1 to 101: the source is busy but holds no place. It is
      // polled after the same minute, yet apply_download_limits does not spare the session for its
      // sake.
      r.queue_position = 102;
      r.next_poll = m_now + kPollLater;
      return;
    case ReplyClass::refused: return remove_source(r, true);
    case ReplyClass::ok: break;
  }
  // Data for another range would be written at the wrong place in the file. With 250 failures the
  // source is removed at the next connect pass.
  if (!content_range_matches(take_header(headers, "content-range"), r.range_start, r.range_end, s.size)) {
    r.failures = 250;
    r.attempted = false;
    return release_source(r, true);
  }
  // Points and the peer's push hosts count only once receiving has begun. On false the source may
  // have been released already, so nothing more is done with it.
  if (start_receiving(r, s, body)) {
    r.score += 10;
    ByteString packed;
    for (const auto& p : r.push_hosts) packed += p;
    if (!packed.empty()) m_env.add_nodes(packed);
  }
}

// Reads the piece table that follows the head, over as many steps as it takes. The limit is 60
// seconds without a byte, not for the whole table. Each failure marks the source as unable to give
// the table, so it is passed over until another source has delivered it.
void tdownload::read_piece_hashes(tdownload_session& s, tdownload_resource& r) {
  auto refuse = [&] {
    r.no_piece_hashes = true;
    release_source(r, true);
  };
  if (!r.socket || m_now - r.last_activity > kSilentMs) return refuse();
  TableCheck check = check_received_table(r.buffer, s);
  if (check == TableCheck::wait && r.socket->readable()) {
    // Never more than the table still lacks: what follows it is not ours.
    const std::uint64_t whole = kPieceTableHead + s.piece_count() * 20;
    const std::uint64_t lacking = whole - std::min<std::uint64_t>(r.buffer.size(), whole);
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk, lacking));
    char chunk[kReadChunk];
    auto got = r.socket->receive(std::span<char>(chunk, std::max<std::size_t>(want, 1)));
    if (!got) return refuse();
    if (*got > 0) {
      r.reply_key = crypto::tcrypto::unscramble_in_place(
          crypto::ScramblerPair::c, std::span(reinterpret_cast<unsigned char*>(chunk), *got), r.reply_key);
      r.buffer.append(chunk, *got);
      r.last_activity = m_now;
    }
    check = check_received_table(r.buffer, s);
  }
  if (check == TableCheck::wait) return;
  if (check == TableCheck::bad) return refuse();
  // The table is whole: it becomes the piece table file and the pieces.
  r.state = SourceState::request_due;
  r.state_tick = m_now;
  // The state was set for the next request beforehand, so success needs nothing more here; a table
  // that cannot be adopted is refused, and releasing the source replaces that state.
  if (!adopt_received_table(s, r)) refuse();
}

// Makes this source the one that fetches the table. The range 0 to 2 stands in for a piece, since
// none can be chosen before the table is there. Both flags go together and are cleared together by
// clear_piece_hash_request.
void tdownload::ask_for_piece_table(tdownload_session& s, tdownload_resource& r) {
  give_up_piece(r);
  r.range_start = 0;
  r.range_end = 2;
  r.range_length = 3;
  r.piece_hash_fetcher = true;
  s.piece_hash_request = true;
}

// Common start of a transfer over TCP or UDP. Both ends of the range count, so 0 to 2 is 3 bytes.
// The session's receiving count goes up here and must come down once, in settle_receiving_count;
// the write cache starts at the first byte of the range.
void tdownload::begin_range_transfer(tdownload_session& s, tdownload_resource& r, SourceState state) {
  r.remaining = r.range_end - r.range_start + 1;
  r.speed = 0;
  r.received_total = 0;
  r.received_in_range = 0;
  r.queue_position = 0;
  r.transfer_start = r.last_data = r.state_tick = m_now;
  r.state = state;
  s.state = SessionState::receiving;
  ++s.receiving_count;
  r.cache = std::make_unique<TWriteCache>(s.data.get(), r.range_start);
}

bool tdownload::start_receiving(tdownload_resource& r, tdownload_session& s, std::string_view body) {
  if (s.error != 0 || !s.data) return false;
  begin_range_transfer(s, r, SourceState::receiving);
  m_receiving.push_back(&r);
  r.buffer.clear();
  // Bytes beyond the range are cut off: they were not asked for and would run into the next piece.
  body = body.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(body.size(), r.remaining)));
  while (!body.empty()) {
    const std::string_view part = body.substr(0, kReadChunk);
    body.remove_prefix(part.size());
    if (!write_received_data(r, part)) {
      end_range(r);
      return false;
    }
  }
  // A range that came whole with the head ends at the next reading step,
  // after the caller is done with the source.
  return true;
}

// Writes through the cache first and counts afterwards, so a failed write leaves all figures as
// they were and remaining stays above 0. That is what makes range_finished treat the range as
// broken. The piece's written count is also where the next source goes on.
bool tdownload::write_received_data(tdownload_resource& r, std::string_view bytes) {
  if (!r.cache || !r.cache->write(bytes)) return false;
  const std::size_t n = bytes.size();
  if (r.piece) r.piece->written += n;
  r.received_in_range += n;
  m_bytes_received += n;
  m_second_bytes += n;
  m_mib_counter += n;
  if (m_mib_counter > 1048575) {
    ++m_mib_steps;
    m_mib_counter = 0;
  }
  r.last_data = m_now;
  // Held at 0 so that the unsigned value cannot wrap; 0 is what tells the readers that the range
  // is complete.
  r.remaining -= std::min<std::uint64_t>(r.remaining, n);
  r.received_total += n;
  if (r.session) r.session->bytes_done += n;
  const std::uint32_t elapsed = m_now - r.transfer_start;
  // The average since the range began, in bytes a second: 30000 bytes in 1500 ms give 20000.
  // Within the first millisecond the byte count itself stands in and nothing is divided by zero.
  r.speed = elapsed > 0 ? r.received_in_range * 1000 / elapsed : r.received_in_range;
  if (const void* w = m_watched.load(); w && (w == &r || w == r.session)) watched_update(true);
  return true;
}

// Reports progress of the one session or source the host is watching. The item is found by
// comparing pointers, so one that was freed is not followed and nothing is sent. Calls without new
// data are limited to one per 55 ms; a block of data for the item passes at once.
void tdownload::watched_update(bool data_block) {
  const void* item = m_watched.load();
  if (!item || !m_env.hooks.watched) return;
  if (!data_block && m_now - m_last_watch < 55) return;
  m_last_watch = m_now;
  WatchedProgress p;
  for (const auto& s : m_sessions) {
    if (s.get() == item) {
      p.item = item;
      p.state = std::to_underlying(s->state.load());
      p.size = s->size;
      p.bytes_done = s->bytes_done;
      for (const auto& r : s->sources)
        if (r->state == SourceState::receiving || r->state == SourceState::udp_receiving) p.speed += r->speed;
      break;
    }
    for (const auto& r : s->sources)
      if (r.get() == item) {
        p.item = item;
        p.is_source = true;
        p.state = std::to_underlying(r->state);
        p.size = s->size;
        p.bytes_done = r->received_in_range;
        p.speed = r->speed;
        break;
      }
    if (p.item) break;
  }
  if (!p.item) return;
  // One call waits for the main thread at a time; newer figures replace the
  // waiting ones, so a busy item never floods the main thread.
  const std::shared_ptr<WatchMailbox> box = m_watch_box;
  {
    std::lock_guard l(box->lock);
    // The newest figures are stored before the pending test, so the call that already waits picks
    // them up when it runs.
    box->latest = p;
    if (box->pending) return;
    box->pending = true;
  }
  // The queued call holds the mailbox and a copy of the hook, not the thread object, and can
  // therefore run after the thread is gone. pending is cleared under the lock and before the hook,
  // so figures that come during the hook queue a new call.
  Queue([box, hook = m_env.hooks.watched] {
    WatchedProgress latest;
    {
      std::lock_guard l(box->lock);
      if (box->closed) return;
      latest = box->latest;
      box->pending = false;
    }
    hook(latest);
  });
}

// --- push connections ------------------------------------------------------------------------------

void tdownload::try_reverse_route(tdownload_resource& r) {
  static const char* const kHex = "0123456789ABCDEF";
  r.token.clear();
  for (int i = 0; i < 4; ++i) {
    const int b = random_to(255);
    r.token.push_back(kHex[b >> 4]);
    r.token.push_back(kHex[b & 15]);
  }
  r.socket.reset();
  give_up_piece(r);
  clear_piece_hash_request(r);
  if (!m_env.firewalled() && !r.push_hosts.empty()) {
    r.state = SourceState::needs_push;
    return;
  }
  // Both sides firewalled: the file comes over UDP through a push host.
  if (m_env.firewalled() && start_udp_route(r)) return;
  if (r.failures < 255) ++r.failures;
  release_source(r, true);
}

namespace {

// The source of `s` in `state` that carries `token`, or null.
tdownload_resource* source_with_token(tdownload_session& s, SourceState state, const ByteString& token) {
  for (auto& r : s.sources)
    if (r->state == state && r->token == token) return r.get();
  return nullptr;
}

}  // namespace

// Starts at most one push request per session, for the first source that needs one and was not
// asked within the last 30 seconds. The session keeps copies of token, target and push host, so
// the exchange can go on or be cleaned up even if the source is removed meanwhile.
void tdownload::open_push_connections() {
  for (auto& sp : m_sessions) {
    tdownload_session& s = *sp;
    if (!session_is_active(s) || s.push_connection) continue;
    for (auto& r : s.sources) {
      if (r->state != SourceState::needs_push || m_now - r->push_tick <= 29999) continue;
      r->state = SourceState::push_asked;
      r->push_tick = m_now;
      s.push_connected = s.push_sent = false;
      s.push_tick = m_now;
      s.push_token = r->token;
      s.push_target = r->address;
      s.push_kind = 97;
      r->push_host_address(s.push_host, s.push_port);
      s.push_answer.clear();
      auto sock = platform::TcpSocket::connect({platform::Ipv4::from_memory(s.push_host), s.push_port}, connect_options());
      if (sock) s.push_connection.emplace(std::move(*sock));
      else s.push_connection.emplace();
      break;
    }
  }
}

void tdownload::step_push_connections() {
  for (auto& sp : m_sessions) {
    tdownload_session& s = *sp;
    if (!session_is_active(s) || !s.push_connection) continue;
    // Closes the link and strikes this push host from the source, so the next try uses another.
    // The source is found by its token, since it may have been removed since the request began.
    auto fail = [&] {
      s.push_connection.reset();
      if (tdownload_resource* r = source_with_token(s, SourceState::push_asked, s.push_token)) {
        r->remove_push_host(s.push_host);
        release_source(*r, true);
      }
    };
    platform::TcpSocket& sock = *s.push_connection;
    if (!s.push_sent) {
      if (m_now - s.push_tick >= 15000 || !sock.is_open()) {
        fail();
        continue;
      }
      if (!s.push_connected) {
        auto p = sock.connect_progress();
        if (!p) {
          fail();
          continue;
        }
        if (!*p) continue;
        s.push_connected = true;
      }
      ByteString message;
      core::put_le32(message, s.push_target);
      core::put_le16(message, m_env.listening_port());
      message += s.hash;
      message += s.push_token;
      message.push_back(static_cast<char>(s.push_kind));
      ByteString id;
      core::put_le32(id, s.push_host);
      const ByteString body = crypto::tcrypto::scramble_layered(id, s.push_port, message);
      ByteString frame;
      // The frame is the body's length in 2 bytes, low byte first, the type 7, and the scrambled
      // body. The plain message is address (4), port (2), hash (20), token (8) and kind (1), 35
      // bytes.
      core::put_le16(frame, static_cast<std::uint16_t>(body.size()));
      frame.push_back(7);
      frame += body;
      auto sent = sock.send(frame);
      if (!sent) {
        fail();
        continue;
      }
      // Nothing went out, so the frame is built and tried again in the next pass, within the 15
      // seconds set for this step.
      if (*sent == 0) continue;
      if (*sent < frame.size()) {
        fail();  // the frame is small; a part sent means a broken link
        continue;
      }
      s.push_tick = m_now;
      s.push_sent = true;
      if (tdownload_resource* r = source_with_token(s, SourceState::push_asked, s.push_token)) {
        r->state = SourceState::waiting_push;
        r->state_tick = m_now;
      }
      continue;
    }
    // The push host has 10 seconds to answer. Silence is no failure: the link is closed and the
    // source goes on waiting for the incoming connection until second_pass gives it up.
    if (m_now - s.push_tick >= 10000) {
      s.push_connection.reset();
      continue;
    }
    char buf[4];
    auto got = sock.receive(std::span<char>(buf, 4 - std::min<std::size_t>(4, s.push_answer.size())));
    if (got && *got == 0 && s.push_answer.size() < 4) continue;
    if (got) s.push_answer.append(buf, *got);
    if (got && s.push_answer.size() < 4) continue;
    // The answer "0000" strikes the push host and releases the source without waiting further. Any
    // other answer, or a link closed by the other side, just ends this exchange.
    if (s.push_answer == "0000")
      if (tdownload_resource* r = source_with_token(s, SourceState::waiting_push, s.push_token)) {
        r->remove_push_host(s.push_host);
        release_source(*r, true);
      }
    s.push_connection.reset();
  }
}

void tdownload::take_incoming_connections() {
  for (auto& c : take_incoming_pushes()) {
    if (!c) continue;
    c->last_activity = m_now;
    if (c->buffer.rfind("PUSH ", 0) == 0) accept_push_connection(std::move(c));
    // Other hand-overs are not kept: nothing reads them.
  }
}

// Takes over a connection a source opened to us after a push request. The text is "PUSH SHA1:", 40
// hex digits and the token, so after the first 5 characters the token begins at 45. Hash and token
// must both match a source waiting for its push; returning early lets the connection go with its
// owner.
void tdownload::accept_push_connection(std::unique_ptr<UploadConnection> c) {
  if (!m_external_text.empty() && c->address == m_external_text) return;
  ByteString text = c->buffer.substr(5);
  text = text.substr(0, text.find('\n'));
  if (text.rfind("SHA1:", 0) != 0 || text.size() < 45) return;
  const ByteString hex = text.substr(5, 40);
  if (!std::all_of(hex.begin(), hex.end(), [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)); }))
    return;
  const ByteString hash = tutil::hex_to_bytes(hex);
  const ByteString token = text.substr(45);
  const std::uint16_t key = tutil::hash_sum16(hash);
  tdownload_resource* found = nullptr;
  for (auto& sp : m_sessions) {
    tdownload_session& s = *sp;
    // The 16-bit key is compared first because it is cheap and rules out most sessions; the full
    // hash then decides, as different hashes can share a key.
    if (s.hash_key != key || s.hash != hash || !session_is_active(s)) continue;
    std::uint32_t receiving = 0;
    for (auto& r : s.sources) receiving += source_state_in_mask(r->state, kReceivingMask) ? 1 : 0;
    if (receiving >= sources_per_round()) return;
    found = source_with_token(s, SourceState::waiting_push, token);
    if (found) break;
  }
  if (!found) return;
  tdownload_session& s = *found->session;
  tdownload_resource& r = *found;
  if (!s.pieces.empty() || s.piece_size == 0 || s.size == 0 || s.piece_hash_request) {
    bool picked = pick_piece_for_source(s, r);
    if (!picked) {
      // No piece is free, but this source is connected now. A source that is still connecting
      // gives way, or else one that has sent no data yet, and the choice is tried once more.
      tdownload_resource* victim = nullptr;
      for (auto& o : s.sources)
        if (o->state == SourceState::connecting) victim = victim ? victim : o.get();
      for (auto& o : s.sources)
        if (!victim && (o->state == SourceState::sending_request || o->state == SourceState::awaiting_reply)) victim = o.get();
      if (victim) {
        release_source(*victim, true);
        picked = pick_piece_for_source(s, r);
      }
    }
    if (!picked) {
      release_source(r, true);
      return;
    }
  } else {
    ask_for_piece_table(s, r);
  }
  r.socket.emplace(std::move(c->socket));
  r.buffer.clear();
  r.target_text = overlay::ipv4_text(r.address);
  r.target_port = r.port;
  r.state_tick = m_now;
  r.queue_position = 0;
  r.reply_key = static_cast<std::uint16_t>(random_to(65534));
  r.key_flag = 1;
  r.request = build_request(s, r);
  // The request is left for the next step of open connections in the same turn, so nothing is sent
  // here, where the main thread is waiting.
  r.state = SourceState::sending_request;
}

// --- piece choice ------------------------------------------------------------------------------------

bool tdownload::pick_piece_for_source(tdownload_session& s, tdownload_resource& r) {
  if (!session_is_active(s)) return false;
  auto take = [&](std::size_t i) {
    TDownloadPiece& p = s.pieces[i];
    const std::uint64_t len = s.piece_length(i);
    if (p.written >= len) p.written = 0;
    // Goes on behind the bytes already written. With a piece size of 1000000, a size of 2500000
    // and 200000 bytes written, the third piece gives 2200000 to 2499999, so 300000 bytes. A piece
    // written in full but still chosen is not verified, and starts again from 0.
    r.range_start = p.start + p.written;
    r.range_end = std::min<std::uint64_t>(p.start + s.piece_size, s.size) - 1;
    r.range_length = r.range_end - r.range_start + 1;
    p.in_use = true;
    r.piece = &p;
    return true;
  };
  // The size is unknown: three bytes are enough to get a reply whose head tells it.
  if (s.size == 0) {
    r.range_start = 0;
    r.range_end = 2;
    r.range_length = 3;
    return true;
  }
  if (s.piece_size == 0) {
    if (s.bytes_done >= s.size) return false;
    // A file without pieces is one run from the bytes done to the end. No piece is marked, so the
    // range itself is all the source holds.
    r.range_start = s.bytes_done;
    r.range_end = s.size - 1;
    r.range_length = r.range_end - r.range_start + 1;
    return true;
  }
  if (s.pieces.empty()) return false;
  auto is_free = [&](std::size_t i) { return !s.pieces[i].in_use && !s.pieces[i].verified; };
  const std::size_t count = s.pieces.size();
  if (s.piece_order == PieceOrder::after_position && s.position > 0) {
    for (std::size_t i = count; i-- > 0;) {
      const std::uint64_t end = std::min<std::uint64_t>(s.pieces[i].start + s.piece_size, s.size);
      if (end < s.position) break;
      if (is_free(i)) return take(i);
    }
  }
  for (std::size_t i = 0; i < count; ++i)
    if (is_free(i) && s.pieces[i].written > 0) return take(i);
  if (is_free(0)) return take(0);
  if (s.media_type == overlay::MediaType::video) {
    // Walks the last three pieces from the end: with 10 pieces these are 9, 8 and 7. A shorter
    // file is simply walked from its end to its start.
    for (std::size_t i = count; i-- > 0 && i + 3 >= count;)
      if (is_free(i)) return take(i);
  }
  // Starting at a random piece spreads the choice, so that peers loading the same file hold
  // different parts. The search goes up from there to the end and then down to 0, which covers
  // every piece.
  const auto start = static_cast<std::size_t>(random_to(static_cast<int>(std::min<std::size_t>(count - 1, 0x7FFFFFFE))));
  for (std::size_t i = start; i < count; ++i)
    if (is_free(i)) return take(i);
  for (std::size_t i = start + 1; i-- > 0;)
    if (is_free(i)) return take(i);
  return false;
}

// Called when no piece is free for a source that has just finished one. It takes a piece from a
// slower source, and the caller then chooses again. True means that something was released, not
// that a piece is certain.
bool tdownload::take_over_slow_source(tdownload_session& s, tdownload_resource& r) {
  for (auto& o : s.sources)
    if (o.get() != &r && o->piece && o->state == SourceState::connecting) {
      release_source(*o, true);
      return true;
    }
  std::vector<tdownload_resource*> list;
  for (auto& o : s.sources) list.push_back(o.get());
  std::stable_sort(list.begin(), list.end(), [](auto* a, auto* b) { return a->speed < b->speed; });
  for (tdownload_resource* o : list) {
    if (o == &r || o->state != SourceState::receiving || m_now - o->transfer_start < 5000) continue;
    // The other source must be at most half as fast and need at least five more seconds. With r at
    // 40000, one at 15000 with 200000 bytes left gives way: 30000 is not above 40000, and 75000 is
    // not above 200000. A source within its first five seconds is left alone, as its speed says
    // little yet.
    if (o->speed * 2 > r.speed || o->remaining < o->speed * 5) continue;
    end_range(*o);
    update_sync_trailer(s);
    return true;
  }
  return false;
}

// Ends a range however it came out. The source leaves the receiving list before range_finished
// runs, since that may start the next range, free the source or complete the download. Treat r as
// gone afterwards.
void tdownload::end_range(tdownload_resource& r) {
  const auto it = std::find(m_receiving.begin(), m_receiving.end(), &r);
  if (it != m_receiving.end()) {
    m_receiving.erase(it);
    if (r.session) settle_receiving_count(*r.session);
  }
  range_finished(r);
}

// Decides what follows a range. A broken one saves its progress and releases the source. A
// complete one is verified, and then the file is completed or the same source goes on with another
// piece over its open connection or UDP route.
void tdownload::range_finished(tdownload_resource& r) {
  tdownload_session& s = *r.session;
  if (r.remaining > 0) {
    r.cache.reset();
    if (r.piece) save_piece_progress(s);
    else update_sync_trailer(s);
    release_source(r, true);
    return;
  }
  r.state = SourceState::ready;
  r.cache.reset();
  if (r.piece) {
    // A failed check bans the source only if it sent the piece from its first byte. If it went on
    // from another's bytes, the fault may lie in those, and it is merely released.
    const bool whole = r.range_start == r.piece->start;
    const bool good = verify_piece(s, r);
    if (good) {
      save_piece_progress(s);
      update_sync_trailer(s);
    }
    give_up_piece(r);
    if (!good) {
      if (whole) remove_source(r, true);
      else release_source(r, true);
      return;
    }
    r.delivered = true;
  }
  // Faster sources earn more points: 12 above 20000 bytes a second, 8 above 10000, otherwise 4.
  // save_all_sessions orders the sources by them.
  r.score += r.speed > 20000 ? 12 : r.speed > 10000 ? 8 : 4;
  r.buffer.clear();
  r.request.clear();
  r.received_total = 0;
  r.range_length = 0;
  r.queue_position = 0;
  r.received_in_range = 0;
  r.state_tick = m_now;
  const bool whole_file = s.pieces.empty() ? s.bytes_done >= s.size
                                            : std::all_of(s.pieces.begin(), s.pieces.end(),
                                                          [](const auto& p) { return p.verified; });
  if (whole_file) {
    complete_session(s);
    return;
  }
  bool picked = pick_piece_for_source(s, r);
  if (!picked && take_over_slow_source(s, r)) picked = pick_piece_for_source(s, r);
  if (!picked) {
    release_source(r, true);
    return;
  }
  if (r.udp) {
    r.state = SourceState::udp_requesting;
    r.restart_udp(5000);
    r.received_in_range = 0;
    udp_request_range(s, r);
    return;
  }
  if (r.socket) {
    // A new reply key is drawn for each request, also on the same connection, and read_head starts
    // from it for the next reply.
    r.reply_key = static_cast<std::uint16_t>(random_to(65534));
    r.key_flag = 1;
    r.request = build_request(s, r);
    r.state = SourceState::sending_request;
    r.state_tick = m_now;
    r.speed = 0;
    // The connection is open: the request goes out now, as after a connect.
    send_request(s, r);
  } else {
    release_source(r, true);
  }
}

// Splits an allowance in KiB a second into reads and bytes per read for one source and half a
// second. 100 KiB and 4 sources give 51200 / 4 = 12800 bytes; above 1024 that becomes 12800 / 1024
// + 1 = 13 reads of 984. With 10 KiB and 8 sources it is one read of 640. The rounding is
// downwards, so the allowance is not exceeded.
std::pair<int, std::size_t> tdownload::allowance_split(std::uint32_t kib, std::size_t sources) {
  if (sources == 0) sources = 1;
  const std::uint64_t b = static_cast<std::uint64_t>(kib) * 1024 / 2 / sources;
  if (b > 1024) {
    const std::uint64_t c = b / 1024 + 1;
    return {static_cast<int>(c), static_cast<std::size_t>(b / c)};
  }
  return {1, static_cast<std::size_t>(b)};
}

void tdownload::receive_data() {
  if (m_receiving.empty()) return;
  // No limit is set: each receiving source is read in every turn. The list is copied, and each
  // entry is looked up in m_receiving before use, because ending one range may remove or free
  // others.
  if (m_band == 0) {
    std::vector<tdownload_resource*> list = m_receiving;
    std::size_t walked = 0;
    for (tdownload_resource* r : list) {
      if (std::find(m_receiving.begin(), m_receiving.end(), r) == m_receiving.end()) continue;
      if (++walked % 10 == 0) watched_update();
      if (m_now - r->last_data > kSilentMs) {
        end_range(*r);
        break;
      }
      (void)read_source_data(*r, kReadChunk, 20);
    }
    return;
  }
  // With a limit, data is taken once per half second, and allowance_split counts on exactly that
  // period.
  if (m_now - m_last_share < 500) return;
  m_last_share = m_now;
  const auto [reads, chunk] = allowance_split(m_band, m_receiving.size());
  std::vector<tdownload_resource*> list = m_receiving;
  for (tdownload_resource* r : list) {
    if (std::find(m_receiving.begin(), m_receiving.end(), r) == m_receiving.end()) continue;
    if (m_now - r->last_data >= kSilentMs + 1) {
      end_range(*r);
      continue;
    }
    (void)read_source_data(*r, chunk, reads);
  }
}

// Reads up to the given number of chunks. 1 means that all reads were used, 0 that no more data is
// waiting, and -1 that the range has ended; after -1 the source may be freed and must not be
// touched.
int tdownload::read_source_data(tdownload_resource& r, std::size_t chunk, int reads) {
  // The reads a turn allows come off the socket together: one non-blocking
  // call takes what up to twenty of them would, and "nothing waits" comes
  // back as 0 bytes, so no readiness check is needed. The bytes, the pacing
  // and the order are those of the single reads; only the system calls are
  // fewer.
  constexpr int kReadsPerCall = 20;
  char buf[kReadsPerCall * kReadChunk];
  chunk = std::clamp<std::size_t>(chunk, 1, kReadChunk);
  while (reads > 0) {
    if (!r.socket || r.remaining == 0) {
      end_range(r);
      return -1;
    }
    const int batch = std::min(reads, kReadsPerCall);
    reads -= batch;
    // Asks for no more than the range still lacks, so the head of the next reply on this
    // connection cannot be taken for data.
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(chunk * static_cast<std::size_t>(batch), r.remaining));
    auto got = r.socket->receive(std::span<char>(buf, want));
    if (!got) {
      end_range(r);
      return -1;
    }
    if (*got == 0) return 0;
    // The bytes are decoded in place, and the key moves on by what was read. They have to be
    // decoded in the order received and exactly once.
    r.reply_key = crypto::tcrypto::unscramble_in_place(
        crypto::ScramblerPair::c, std::span(reinterpret_cast<unsigned char*>(buf), *got), r.reply_key);
    for (std::size_t at = 0; at < *got; at += chunk) {
      if (!write_received_data(r, std::string_view(buf + at, std::min(chunk, *got - at)))) {
        r.remaining = std::max<std::uint64_t>(r.remaining, 1);  // a broken range: kept, not verified
        end_range(r);
        return -1;
      }
    }
    if (r.remaining == 0) {
      end_range(r);
      return -1;
    }
    if (*got < want) return 0;
  }
  return 1;
}

// --- completion, freeing, saving ---------------------------------------------------------------------

void tdownload::complete_session(tdownload_session& s) {
  if (s.state == SessionState::completed) return;
  s.state = SessionState::completed;
  while (!s.sources.empty()) remove_source(*s.sources.front(), false);
  // The host reads the figure while it shows the finished download.
  Synchronize([&] { s.bytes_done = s.size; });
  if (!s.data) return;
  // The trailer goes only once every byte is on disk, and the file counts
  // as complete only once its final length is on disk too (through the file
  // layer, which sees every sync and cut). A failure on the way leaves the
  // download unfinished with the system's error, its trailer in place, so
  // the next start picks it up again.
  auto unfinished = [&](const platform::Error& e) {
    errno = e.code;
    fail_data_write(s);
    s.state = SessionState::open_failed;
    s.data.reset();
    mark_transfers_changed();
  };
  {
    auto file = platform::LockedFile::open(s.data_path, platform::FileAccess::ReadWrite, platform::FileShare::ReadWrite);
    if (!file) return unfinished(file.error());
    platform::LockedFile& f = **file;
    if (auto r = f.sync(); !r) return unfinished(r.error());
    if (auto r = f.truncate(static_cast<std::int64_t>(s.size)); !r) return unfinished(r.error());
    if (auto r = f.sync(); !r) {
      // The cut may or may not have reached the disk: the trailer goes back.
      if (f.truncate(static_cast<std::int64_t>(s.size + kTrailerSize)))
        (void)f.write_at(build_trailer(s, false, 0).data(), kTrailerSize, static_cast<std::int64_t>(s.size));
      (void)f.sync();
      return unfinished(r.error());
    }
  }
  s.data.reset();
  rename_completed_download(s);
  DownloadEnvironment::Completed c;
  if (!s.pieces.empty() && s.piece_size > 0) {
    // The table hash is normally known already and is computed from the pieces otherwise. The
    // pieces are indexed before the table file is removed, and the offset this returns goes to the
    // catalogue builder with the rest.
    c.piece_table_hash = s.piece_table_hash.size() == 20 ? s.piece_table_hash : piece_table_hash_of(progress_form(s));
    std::vector<ByteString> hashes;
    for (const auto& p : s.pieces) hashes.push_back(p.hash);
    c.index_offset = m_env.index_completed(s.hash, s.size, static_cast<std::uint32_t>(s.piece_size), hashes);
  }
  io::remove_file(piece_table_path(s.hash));
  c.path = s.data_path;
  c.size = s.size;
  c.hash = s.hash;
  c.sub_path = s.sub_path;
  c.media_type = s.media_type;
  static_cast<MediaDescription&>(c) = s;
  // The catalogue builder is started here for the completed file.
  if (m_env.on_completed) m_env.on_completed(c);
  mark_transfers_changed();
}

// Does nothing for a session that is not in the list, so a pointer that is already dead is
// harmless. Sources go first, then the files if asked for, and the session last, since the earlier
// steps still use it.
void tdownload::free_session(tdownload_session* s, bool delete_files) {
  if (!find_session(s)) return;
  while (!s->sources.empty()) remove_source(*s->sources.front(), false);
  if (delete_files) delete_download_files(*s);
  if (s->display) s->display->first_word = -1;
  std::erase_if(m_sessions, [&](const auto& p) { return p.get() == s; });
}

void tdownload::save_all_sessions() {
  for (auto& s : m_sessions) {
    // Sessions without a usable file are passed over: finished ones, those with an error or no
    // open file, and those whose file is still being allocated.
    if (session_state_5_8_13(*s) || s->error != 0 || !s->data || s->state == SessionState::allocating) continue;
    for (auto& r : s->sources) r->cache.reset();
    // Best sources first, so the trailer lists them in that order for the next start. The sort is
    // stable, so sources with equal points keep their order.
    std::stable_sort(s->sources.begin(), s->sources.end(),
                     [](const auto& a, const auto& b) { return a->score > b->score; });
    if (!s->pieces.empty()) save_piece_progress(*s);
    update_sync_trailer(*s);
  }
}

}  // namespace nelvo::share
