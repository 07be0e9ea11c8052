/*
 * Runs the update engine as a state machine on its own thread: it gets the catalogue, compares it
 * with the versions in the system store, downloads and checks packages, installs them through a
 * staging folder and registers them. RunStep does one step for the current State, and the main
 * thread starts a run through Proceed, with m_handover guarding that change of hands. The object
 * is also the sink of its catalogue and package requests, so State tells the callbacks which of
 * the two they are receiving. A failed download, install or finish step ends in fail_work, which
 * cleans up and reports.
 */
#include "setup/updater.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include "core/bytes.h"
#include "core/clock.h"
#include "core/dispatcher.h"
#include "core/util.h"
#include "platform/atomic_file.h"
#include "platform/registry.h"
#include "core/suite.h"

namespace nelvo::setup {

namespace {

using core::tutil;
using platform::Hive;
using platform::RegistryStore;
using platform::RegValue;

// Each application has a key under this root: installed_version reads the version there and
// register_downloads writes it.
constexpr std::u16string_view kAppKeyRoot = u"Software\\Nelvo\\";
constexpr std::u16string_view kUninstallRoot =
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
constexpr std::u16string_view kRunKey = u"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr std::u16string_view kRunValue = u"Nelvo Update";
constexpr std::size_t kMaxSignatureBytes = 4096;

// These two ids are packages but not suite applications. The counts and HasWork skip them, while
// BuildDownloadList looks at them first, even when only one target is wanted.
bool is_package_row(std::uint8_t id) { return id == core::kUpdaterAppId || id == core::kLibrariesAppId; }

WideString app_key(const WideString& name) { return WideString(kAppKeyRoot) + name; }

// The installed version of a key, or nullopt when the key does not exist.
std::optional<WideString> installed_version(const WideString& name) {
  auto store = RegistryStore::open(Hive::local_machine);
  // A store that cannot be opened reads as "not installed", the same answer as a missing key.
  if (!store) return std::nullopt;
  auto exists = store->key_exists(app_key(name));
  if (!exists || !*exists) return std::nullopt;
  auto v = store->value(app_key(name), u"version");
  if (v && *v && (*v)->kind == platform::ValueKind::string) return (*v)->text;
  // The key exists but has no string version: the application still counts as installed, with an
  // empty version, because callers test for nullopt.
  return WideString{};
}

fs::path wpath(const WideString& text) { return fs::path(wide_to_utf8(text)); }

// Used for cleanup, where the file often does not exist, so the error code is dropped.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);  // a link is removed, never followed
}

// Percent-encodes everything outside the unreserved characters.
ByteString url_escape(const ByteString& text) {
  ByteString out;
  // The unsigned type matters: std::isalnum is undefined for the negative values a plain char may
  // hold.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      // Works byte by byte: a space becomes %20 and a two-byte UTF-8 character becomes two
      // escapes. A "/" is escaped as well, so a file name stays one segment of the URL.
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The ".sig" file, collected in memory with a size cap.
class MemorySink final : public HttpSink {
 public:
  // Keeps a reference only, so the sink must not outlive the thread object; check_package makes it
  // on the stack for one request.
  explicit MemorySink(const core::Thread& thread) : m_thread(thread) {}
  bool on_begin() override {
    m_bytes.clear();
    return !m_thread.Terminated();
  }
  bool on_data(std::string_view block) override {
    // The cap is tested before the append, so the buffer never exceeds it: with 4000 bytes held, a
    // block of 96 still fits and one of 97 cancels the request.
    if (m_thread.Terminated() || m_bytes.size() + block.size() > kMaxSignatureBytes) return false;
    m_bytes.append(block);
    return true;
  }
  void on_end() override {}
  void on_error() override { core::sleep_ms(1); }
  const ByteString& bytes() const { return m_bytes; }

 private:
  const core::Thread& m_thread;
  ByteString m_bytes;
};

}  // namespace

// A null host makes the engine create and own one. A host that is passed in is only borrowed and
// must live as long as the thread uses it.
TNelvoUpdate::TNelvoUpdate(UpdaterHost* host) : m_host(host) {
  if (!m_host) {
    m_own_host = make_machine_host();
    m_host = m_own_host.get();
  }
  // The installed suite applications, in table order (ids 1 to 8 only).
  for (const auto& row : core::SuiteApplications) {
    // Until a catalogue arrives, Applications holds these installed rows; ListReceived then
    // replaces them with the catalogue's entries.
    if (is_package_row(row.id)) continue;
    const WideString name = utf8_to_wide(row.key);
    auto version = installed_version(name);
    if (!version) continue;
    auto e = std::make_unique<TRemoteApplicationInfo>();
    e->id = row.id;
    e->name = name;
    e->fullname = tutil::strip_tags(utf8_to_wide(row.title));
    e->version = *version;
    e->filename = utf8_to_wide(row.exe);
    Applications.push_back(std::move(e));
  }
  if (auto settings = m_host->settings()) {
    m_settings = std::move(*settings);
  } else {
    // No server and no key: nothing is fetched until the store is mended.
    m_settings_error = "the updater's settings cannot be read: " + settings.error().message;
  }
  m_folders = m_host->folders();
  TransportOptions options;
  options.user_agent = m_host->user_agent();
  // Needs the settings loaded above, since the transport gets its options once, when it is made.
  options.extra_ca_file = m_settings.extra_ca_file;
  Client = m_host->make_transport(options);
}

TNelvoUpdate::~TNelvoUpdate() {
  // The order matters: Terminate makes the loop and the callbacks give up, cancel ends a request
  // that is still blocking, and WaitFor must return before the members the thread works on are
  // torn down.
  Terminate();
  if (Client) Client->cancel();
  WaitFor();
  close_package_stream();
  Archive.reset();
  drop_staging();
  // Downloads points into Applications, so it is emptied before the entries are destroyed.
  Downloads.clear();
  Applications.clear();
}

void TNelvoUpdate::Start(bool compare_build) {
  // Set before the thread starts, because its first step may already use the value in the query.
  CompareBuild = compare_build ? 1 : 0;
  core::Thread::Start();
}

std::string TNelvoUpdate::LastError() const {
  // Returns a copy made under the lock, as the updater thread may replace the text meanwhile. An
  // empty text means that no error is recorded.
  std::lock_guard lock(m_error_mutex);
  return m_last_error;
}

void TNelvoUpdate::set_error(const std::string& why) {
  std::lock_guard lock(m_error_mutex);
  m_last_error = why;
}

ByteString TNelvoUpdate::server() const {
  // The callers append paths that begin with "/", so every trailing slash of the setting is
  // dropped, two in a row included.
  ByteString s = m_settings.update_server;
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// --- events --------------------------------------------------------------------

void TNelvoUpdate::raise(const TNotifyEvent& event, const std::function<bool()>& guard) {
  // The guard is evaluated inside the synchronized call, right before the handler, because State
  // can change until that call runs. An event without a handler is skipped.
  Synchronize([&] {
    if (event && (!guard || guard())) event(this);
  });
}

void TNelvoUpdate::raise_network_error(bool guarded) {
  // When guarded, the report is dropped once a new run has left usCheck and usIdle. Proceed passes
  // false where it reports while another run is in progress.
  auto idle = [this, guarded] { return !guarded || State == usCheck || State == usIdle; };
  // Setup has its own handler, update and repair share one, and any other mode raises nothing.
  if (Mode == umSetup) raise(OnInstallNetworkError, idle);
  else if (Mode == umUpdate || Mode == umRepair) raise(OnUpdateNetworkError, idle);
}

// --- the step loop ---------------------------------------------------------------

void TNelvoUpdate::Execute() {
  // RunStep returns false after unreadable settings or a failed catalogue request, which ends the
  // thread's loop. A failed download or installation returns true and the loop goes on.
  while (!Terminated()) {
    if (!RunStep()) break;
    core::sleep_ms(1);
  }
}

bool TNelvoUpdate::step_gate_open() {
  // Holds back only a repeated check: State is usCheck, a list has arrived and the last step is
  // less than kCheckInterval ago. The first check and the steps of a run pass at once.
  const auto now = static_cast<std::uint32_t>(core::ticks());
  const TUpdateState s = State;
  // The unsigned 32-bit difference stays right when the counter wraps: a last step at 4294967290
  // and a present value of 10 give 16.
  return static_cast<std::uint32_t>(now - LastStepTick) >= kCheckInterval || s != usCheck ||
         !ListArrived;
}

bool TNelvoUpdate::RunStep() {
  if (!step_gate_open()) return true;
  // A step that passes the gate restarts the interval. Proceed reads the same tick to space
  // background updates.
  LastStepTick = static_cast<std::uint32_t>(core::ticks());
  switch (State.load()) {
    case usCheck: {
      if (!m_settings_error.empty()) {
        set_error(m_settings_error);
        State = usIdle;
        raise_network_error();
        return false;
      }
      {
        std::lock_guard lock(m_handover);
        // A Proceed may have taken the run between the gate and here.
        if (State != usCheck) break;
        // Set before the request, because the callbacks take bytes for the catalogue only in
        // usWaiting, and because Proceed leaves a run in this state alone.
        State = usWaiting;
      }
      // An old text would be taken for this request's cause, since request_catalogue prefers
      // LastError to the transport's message.
      set_error({});
      // With either source the text goes through ListReceived, which also raises the events for
      // the result.
      const bool ok = core::local_catalogue_path.empty() ? request_catalogue() : LoadLocalList();
      if (!ok) {
        State = usIdle;
        raise_network_error();
        return false;
      }
      // State is not written after a success: a handler called from ListReceived may already have
      // used Proceed to set usDownload.
      core::sleep_ms(1);
      break;
    }
    case usWaiting:
      break;
    case usDownload:
      download_step();
      core::sleep_ms(100);
      break;
    case usInstall:
      install_step();
      core::sleep_ms(1);
      break;
    case usFinish:
      finish_step();
      break;
    case usIdle: {
      // No event is raised while this thread holds m_handover. The main thread may be waiting for
      // the same mutex in Proceed and could not run the handler.
      std::lock_guard lock(m_handover);
      // Checked again under the lock, because Proceed may have started a download since the switch
      // read State, and resetting the indexes would disturb it.
      if (State != usIdle) break;
      State = usCheck;
      DownloadIndex = -1;
      InstallIndex = -1;
      break;
    }
  }
  return true;
}

// --- main-thread operations --------------------------------------------------------

void TNelvoUpdate::RetryAfterFailure() {
  core::assert_main_thread();
  std::lock_guard lock(m_handover);
  // Only a waiting check is moved; a request, download or installation in progress keeps its
  // state. The next usIdle step resets both indexes and returns to usCheck.
  if (State == usCheck) State = usIdle;
}

void TNelvoUpdate::Proceed() {
  core::assert_main_thread();
  std::lock_guard lock(m_handover);
  // The run happens in this engine when the updater itself is the target or the host asks to
  // proceed. Any other target is left to a background update further down.
  if (core::TargetAppId == core::kUpdaterAppId || m_host->proceed_run()) {
    const TUpdateState s = State;
    if (s != usCheck && s != usIdle) {
      // The updater thread owns a run in progress (a catalogue request, a
      // download...): its state is left alone, or the reply it is reading
      // would be taken for something else. The error is reported at once;
      // while the catalogue is read, its arrival runs the installation.
      ProceedAwaitsList = s == usWaiting;
      raise_network_error(false);
      return;
    }
    if (Applications.empty()) {
      // A list that arrived empty leaves nothing to wait for, so the flag is set only while no
      // list has arrived.
      ProceedAwaitsList = !ListArrived;
      State = usIdle;
      raise_network_error();
      return;
    }
    ProceedAwaitsList = false;
    BuildDownloadList();
    // Both indexes rest at -1; download_step increments before it uses its index, so the first
    // package is number 0.
    DownloadIndex = -1;
    InstallIndex = -1;
    raise(OnDownloadStart);
    // Written last: from here the updater thread works on the download list and the indexes, so
    // they must be complete.
    State = usDownload;
    return;
  }
  // A suite application is the target: a background update, when allowed.
  const TUpdateState s = State;
  // A fresh heartbeat, a run in progress or a missing permission each drop the request without an
  // event.
  if (m_host->updater_heartbeat_fresh() || (s != usCheck && s != usIdle) ||
      !m_host->app_update_allowed()) {
    return;
  }
  // The catalogue that ListReceived saved, handed to the background run so that it can work from
  // the same list.
  const fs::path catalogue = m_folders.transactions / "update.xml";
  std::vector<std::string> params{"+popup", "+silent",
                                  fmt::format("+update:\"{}\"", catalogue.string()),
                                  fmt::format("+app:{}", core::TargetAppId)};
  if (core::RunningAppId != core::kUpdaterAppId) {
    const auto now = static_cast<std::uint32_t>(core::ticks());
    // When the engine runs inside another program than the updater, a request within
    // kCheckInterval of the last step is dropped, unless State is usIdle.
    if (static_cast<std::uint32_t>(now - LastStepTick) < kCheckInterval && s != usIdle) return;
  }
  m_host->start_background_update(params);
}

bool TNelvoUpdate::HasWork() {
  // Without a catalogue the answer is unknown: false comes back and OnNoWork is not called.
  if (!ListArrived) return false;
  for (const auto& e : Applications) {
    if (is_package_row(e->id)) continue;
    bool work = false;
    if (OnlyTarget) {
      if (e->id != core::TargetAppId) continue;
      TRemoteApplicationInfo* installed = CheckInstalled(e->id);
      // With OnlyTarget a target that is not installed counts as work too. Otherwise only an
      // installed application with a newer catalogue version does, so nothing new is offered.
      work = !installed || installed->UpdateNeeded;
    } else {
      TRemoteApplicationInfo* installed = CheckInstalled(e->id);
      work = installed && installed->UpdateNeeded;
    }
    if (work) {
      // Called directly on the calling thread and not through raise. From ListReceived that is the
      // updater thread, so a handler must not count on the main thread.
      if (OnWorkFound) OnWorkFound(this);
      return true;
    }
  }
  if (OnNoWork) OnNoWork(this);
  return false;
}

TRemoteApplicationInfo* TNelvoUpdate::CheckInstalled(std::uint8_t id) {
  for (auto& e : Applications) {
    if (e->id != id) continue;
    // The version is read from the store at each call, and UpdateNeeded is refreshed as a side
    // effect. The result is the catalogue's entry; nullptr means either that no entry has the id
    // or that it is not installed.
    auto version = installed_version(e->name);
    if (!version) continue;
    e->UpdateNeeded = IsNewer(e->version, *version) ? 1 : 0;
    return e.get();
  }
  return nullptr;
}

int TNelvoUpdate::GetInstalledCount() {
  int n = 0;
  for (auto& e : Applications) {
    if (!is_package_row(e->id) && installed_version(e->name)) ++n;
  }
  return n;
}

TRemoteApplicationInfo* TNelvoUpdate::GetInstalledApplication(int n) {
  if (n < 0) return nullptr;
  for (auto& e : Applications) {
    if (is_package_row(e->id) || !installed_version(e->name)) continue;
    // Counts n down over the installed suite entries, skipping the same rows as GetInstalledCount.
    // With A not installed and B and C installed, n = 1 passes B and returns C.
    if (n-- == 0) return e.get();
  }
  return nullptr;
}

TRemoteApplicationInfo* TNelvoUpdate::GetDownload(int i) {
  // An index outside the list, the resting -1 included, gives nullptr. The entry belongs to
  // Applications and is destroyed when the next catalogue replaces it.
  if (i < 0 || i >= static_cast<int>(Downloads.size())) return nullptr;
  return Downloads[static_cast<std::size_t>(i)];
}

// --- progress accessors ---------------------------------------------------------------

namespace {
// The sign is tested before the cast, so the resting -1 is never inside a list.
bool within(int index, std::size_t count) { return index >= 0 && static_cast<std::size_t>(index) < count; }
}  // namespace

int TNelvoUpdate::DownloadStep() const {
  // Steps count from 1 for display. After three downloads DownloadIndex stays 2, so the step still
  // reads 3 during the installation; in usDownload before the first package, -1 gives 0.
  const bool active = State == usDownload || within(DownloadIndex, Downloads.size());
  return active ? DownloadIndex + 1 : 0;
}
int TNelvoUpdate::InstallStep() const {
  // After the last package InstallIndex equals the list's size, which is outside it, so in
  // usFinish the step reads 0.
  const bool active = State == usInstall || within(InstallIndex, Downloads.size());
  return active ? InstallIndex + 1 : 0;
}
int TNelvoUpdate::DownloadStepCount() const {
  const bool active = State == usDownload || within(DownloadIndex, Downloads.size());
  return active ? static_cast<int>(Downloads.size()) : 0;
}
std::int64_t TNelvoUpdate::GetDownloadBlockBytes() const {
  // Tests the same condition as DownloadStep, so the step and byte figures fall to 0 together
  // instead of showing a stale count.
  return (State == usDownload || within(DownloadIndex, Downloads.size())) ? DownloadBlockBytes : 0;
}
std::int64_t TNelvoUpdate::GetDownloadedBytes() const {
  return (State == usDownload || within(DownloadIndex, Downloads.size())) ? DownloadedBytes : 0;
}
std::int64_t TNelvoUpdate::GetInstallBlockBytes() const {
  return (State == usInstall || within(InstallIndex, Downloads.size())) ? InstallBlockBytes : 0;
}
std::int64_t TNelvoUpdate::GetInstalledBytes() const {
  return (State == usInstall || within(InstallIndex, Downloads.size())) ? InstalledBytes : 0;
}
std::int64_t TNelvoUpdate::DownloadSize() const {
  // The size comes from the catalogue entry, not from the file on disk.
  return within(DownloadIndex, Downloads.size()) ? Downloads[DownloadIndex]->size : 0;
}
std::int64_t TNelvoUpdate::InstallSize() const {
  return within(InstallIndex, Downloads.size()) ? Downloads[InstallIndex]->size : 0;
}
WideString TNelvoUpdate::CurrentTitle() const {
  // Needs both the state and a valid index: in usDownload before the first package the placeholder
  // is returned.
  if (State == usDownload && within(DownloadIndex, Downloads.size())) {
    return Downloads[DownloadIndex]->fullname;
  }
  if (State == usInstall && within(InstallIndex, Downloads.size())) {
    return Downloads[InstallIndex]->fullname;
  }
  return u"[N/A]";
}

// --- the catalogue ------------------------------------------------------------------------

ByteString TNelvoUpdate::BuildSyncQuery() {
  SyncQueryFacts f;
  f.machine_id = m_host->machine_id();
  const core::TSuiteApplication* row = core::find_suite_application(core::RunningAppId);
  // A running id without a table row sends an empty version instead of failing the query.
  f.version = row ? ByteString(row->version) : ByteString();
  f.running_app_id = core::RunningAppId;
  // Fetched once, so width and height come from the same setting even if the main thread changes
  // it meanwhile.
  const ScreenSize screen = screen_size();
  f.screen_width = screen.width;
  f.screen_height = screen.height;
  const auto [major, minor] = m_host->os_version();
  f.os_major = major;
  f.os_minor = minor;
  f.compare_build = CompareBuild != 0;
  return server() + "/software/sync.php?" + sync_query(f);
}

bool TNelvoUpdate::request_catalogue() {
  if (!Client) {
    set_error("no HTTPS client");
    return false;
  }
  // Carries a failure out of on_end, which returns nothing: the request can succeed while the
  // catalogue it brought cannot be used.
  m_list_failed = false;
  // Taken before the request, so the deadline that on_data tests includes the time spent
  // connecting.
  m_request_start = core::ticks();
  auto r = Client->get(BuildSyncQuery(), *this);
  if (!r) {
    // A reason the callbacks set (too large, too slow) names the real cause
    // rather than the transport's "cancelled".
    const std::string why = LastError();
    set_error("catalogue request failed: " + (why.empty() ? r.error().message : why));
    return false;
  }
  return !m_list_failed;
}

bool TNelvoUpdate::LoadLocalList() {
  const fs::path file = wpath(core::local_catalogue_path);
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    // A vanished saved catalogue is a failed request, never an endless wait.
    set_error("the saved catalogue cannot be read: " + file.string());
    return false;
  }
  // Read at most one byte more than a catalogue may have: the name may lead
  // to anything, an endless device included.
  ByteString bytes(kMaxCatalogueBytes + 1, '\0');
  // A short read is the normal case and gcount gives the real length. A buffer filled to its last
  // byte means that the file is over the limit.
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (bytes.size() > kMaxCatalogueBytes) {
    set_error("the saved catalogue is too large");
    return false;
  }
  // The byte-order mark decides the encoding, else the system code page.
  WideString text;
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    text = utf8_to_wide(std::string_view(bytes).substr(3));
  } else if (bytes.size() >= 2 && (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF"))) {
    const bool little = bytes[0] == '\xFF';
    // Starts behind the two-byte mark and drops an odd last byte: 7 bytes give two units, from
    // offsets 2 and 4.
    for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
      text.push_back(static_cast<char16_t>(little ? core::le16_at(bytes, i) : core::be16_at(bytes, i)));
    }
  } else {
    text = ansi_to_wide(bytes);
  }
  // Lines joined with line breaks.
  WideString joined;
  joined.reserve(text.size());
  std::size_t start = 0;
  bool first = true;
  while (start < text.size()) {
    // A CR LF pair, a lone CR and a lone LF each end one line, and lines are joined with CR LF. A
    // break at the very end adds nothing: "a\nb\r\n" becomes "a\r\nb".
    auto end = text.find_first_of(u"\r\n", start);
    if (end == WideString::npos) end = text.size();
    if (!first) joined += u"\r\n";
    joined.append(text, start, end - start);
    first = false;
    if (end < text.size() && text[end] == u'\r' && end + 1 < text.size() && text[end + 1] == u'\n') ++end;
    start = end + 1;
  }
  // From here a saved catalogue is handled just like a server reply.
  return ListReceived(wide_to_ansi(joined));
}

bool TNelvoUpdate::ListReceived(const ByteString& text) {
  // Set even if the text then fails to load: it says that a reply came, which is what the step
  // gate, HasWork and Proceed ask.
  ListArrived = 1;
  bool ok = true;
  // An empty text is no error by itself: loading and saving are skipped and the entries are read
  // from the catalogue already held.
  if (!text.empty()) {
    if (auto error = Catalogue.load(text)) {
      set_error(*error);
      ok = false;
    } else if (auto error = Catalogue.save((m_folders.transactions / "update.xml").string())) {
      set_error(*error);
      ok = false;
    }
  }
  // Emptied before Applications, so that no pointer outlives its entry.
  Downloads.clear();
  Applications.clear();
  if (ok) {
    std::string why;
    if (!Catalogue.read_entries(Applications, &why, m_settings.max_package_bytes)) {
      set_error(why);
      ok = false;
    }
  }
  // Must come before the events: their guard passes only usCheck and usIdle, and a handler that
  // calls Proceed needs one of these states to start a run. A false result makes RunStep raise the
  // network error.
  State = usIdle;
  if (!ok) return false;
  auto idle = [this] { return State == usCheck || State == usIdle; };
  if (Mode == umSetup) {
    if (HasWork()) raise(OnInstallRequired, idle);
    else raise(OnAlreadyInstalled, idle);
  } else if (Mode == umUpdate || Mode == umRepair) {
    if (HasWork()) raise(OnUpdateAvailable, idle);
    else raise(OnUpToDate, idle);
  }
  return true;
}

bool TNelvoUpdate::IsNewer(const WideString& remote, const WideString& installed) const {
  return is_newer(remote, installed, Mode, CompareBuild != 0);
}

void TNelvoUpdate::BuildDownloadList() {
  Downloads.clear();
  for (auto& e : Applications) {
    const WideString installed = installed_version(e->name).value_or(WideString{});
    // Decided before the mode and OnlyTarget are looked at, so a run also brings these packages
    // when they are missing or older. One that is current falls through to the tests below.
    if (is_package_row(e->id)) {
      if (!CheckInstalled(e->id) || IsNewer(e->version, installed)) {
        Downloads.push_back(e.get());
        continue;
      }
    }
    // The target is taken whatever version is installed, so the same version can be installed
    // again. Without OnlyTarget, update and repair take installed applications that are older, and
    // setup adds no suite application here.
    if (OnlyTarget && e->id == core::TargetAppId) {
      Downloads.push_back(e.get());
    } else if ((Mode == umUpdate || Mode == umRepair) && !OnlyTarget && CheckInstalled(e->id) &&
               IsNewer(e->version, installed)) {
      Downloads.push_back(e.get());
    }
  }
}

// --- HTTPS callbacks ------------------------------------------------------------------

bool TNelvoUpdate::on_begin() {
  if (Terminated()) return false;
  ReceiveBuffer.clear();
  DownloadBlockBytes = 0;
  DownloadedBytes = 0;
  m_received = 0;
  m_window_start = core::ticks();
  m_window_bytes = 0;
  // A catalogue reply is collected in memory alone; only a package needs a file.
  if (State == usWaiting) return true;
  close_package_stream();
  // The package reaches its name only whole and synced (on_end).
  auto stream = platform::AtomicFileWriter::create(m_package_file, 0600, ".downloading");
  // The text is set before the request is refused, because fetch_package shows it as the reason
  // instead of the transport's own message.
  if (!stream) {
    set_error(stream.error().message);
    return false;
  }
  PackageStream = std::move(*stream);
  return true;
}

bool TNelvoUpdate::on_data(std::string_view block) {
  if (Terminated()) return false;
  const std::uint64_t now = core::ticks();
  if (State == usWaiting) {
    // Tested before the append, so the buffer never passes the limit.
    if (ReceiveBuffer.size() + block.size() > kMaxCatalogueBytes) {
      set_error("the catalogue reply is too large");
      return false;
    }
    if (now - m_request_start > m_settings.catalogue_deadline_ms) {
      set_error(fmt::format("the catalogue request took longer than {} ms", m_settings.catalogue_deadline_ms));
      return false;
    }
  } else {
    // A dribbling server never trips the transport's idle timeout: the
    // average speed over each window must reach the floor.
    m_received += static_cast<std::int64_t>(block.size());
    const std::uint64_t elapsed = now - m_window_start;
    if (elapsed >= kSpeedWindowMs) {
      const std::int64_t bytes = m_received - m_window_bytes;
      // Multiplies before dividing to keep precision. With a floor of 4096, 300000 bytes in 60000
      // ms are 5000 a second and pass, while 200000 bytes are 3333 and cancel the download.
      if (static_cast<std::uint64_t>(bytes) * 1000 / elapsed < m_settings.min_download_bytes_per_s) {
        set_error(fmt::format("the download of {} is slower than {} bytes a second",
                              m_package_file.filename().string(), m_settings.min_download_bytes_per_s));
        return false;
      }
      // The windows follow one another and each counts only its own bytes, so a fast start cannot
      // hide a later slowdown.
      m_window_start = now;
      m_window_bytes = m_received;
    }
  }
  ReceiveBuffer.append(block);
  if (State == usWaiting) return true;
  ++BlockCounter;  // wraps at 256, kept across packages
  // Blocks are gathered and written at every 64th count. As the counter runs on across packages,
  // the first write of a package may come after fewer blocks. 256 is a multiple of 64, so the wrap
  // keeps the rhythm, and on_end writes what is left.
  if (BlockCounter % 64 == 0) {
    if (!write_package_block(ReceiveBuffer)) return false;
    DownloadBlockBytes = static_cast<std::int64_t>(ReceiveBuffer.size());
    DownloadedBytes += DownloadBlockBytes;
    ReceiveBuffer.clear();
    // The guard drops a progress event whose turn comes after the download state has ended.
    raise(OnDownloadProgress, [this] { return State == usDownload && !Terminated(); });
  }
  return true;
}

void TNelvoUpdate::on_end() {
  // A run that is being ended commits nothing; fetch_package then closes the stream and finds no
  // package under the final name.
  if (Terminated()) return;
  if (State != usWaiting && !ReceiveBuffer.empty()) {
    if (!write_package_block(ReceiveBuffer)) {
      close_package_stream();
      return;  // the missing rename fails the package
    }
    DownloadBlockBytes = static_cast<std::int64_t>(ReceiveBuffer.size());
    DownloadedBytes += DownloadBlockBytes;
    ReceiveBuffer.clear();
    raise(OnDownloadProgress, [this] { return State == usDownload && !Terminated(); });
  }
  const bool had_stream = PackageStream.is_open();
  if (State == usWaiting) {
    close_package_stream();
    ByteString text;
    text.swap(ReceiveBuffer);
    if (!ListReceived(text)) m_list_failed = true;
    return;
  }
  if (had_stream) {
    // The commit gives the file its final name. A failure can only be left in LastError, which
    // fetch_package reads even after the transport reported success.
    if (auto r = PackageStream.commit(); !r) set_error(r.error().message);
  }
}

void TNelvoUpdate::on_error() { core::sleep_ms(1); }

bool TNelvoUpdate::write_package_block(const ByteString& bytes) {
  if (auto r = PackageStream.write(bytes); !r) {
    set_error(r.error().message);
    return false;
  }
  return true;
}

// fetch_package calls this after a successful commit too, so it relies on an abort leaving a
// committed file in place.
void TNelvoUpdate::close_package_stream() { PackageStream.abort(); }

// --- download, check, install, finish --------------------------------------------------------

void TNelvoUpdate::fail_work(const std::string& why) {
  set_error(why);
  // The stream, the archive and the staging folder are let go first, because the files deleted
  // below may still be in use by them.
  close_package_stream();
  Archive.reset();
  drop_staging();
  // Nothing of a failed run stays behind: every package of the list goes,
  // the ones already downloaded included.
  for (const TRemoteApplicationInfo* e : Downloads) {
    // fetch_package refused such a name, so there is nothing to remove, and joined to the folder
    // it might point outside it.
    if (!is_safe_package_name(e->filename)) continue;
    const fs::path file = m_folders.transactions / wide_to_utf8(e->filename);
    remove_quietly(file.string() + ".downloading");
    remove_quietly(file);
  }
  DownloadIndex = -1;
  InstallIndex = -1;
  // Released only after the files are gone. Another engine could otherwise start in between and
  // lose its own packages to this cleanup.
  m_run_lock.reset();
  // Set before the event, whose guard requires usCheck or usIdle.
  State = usCheck;
  raise_network_error();
}

bool TNelvoUpdate::fetch_package(const TRemoteApplicationInfo& entry) {
  if (!is_safe_package_name(entry.filename)) {
    set_error("refused package file name: " + wide_to_utf8(entry.filename));
    return false;
  }
  if (!Client) {
    set_error("no HTTPS client");
    return false;
  }
  const ByteString name = wide_to_utf8(entry.filename);
  m_package_file = m_folders.transactions / name;
  // Leftovers go first, so a file found after the request can only come from it.
  remove_quietly(m_package_file.string() + ".downloading");
  remove_quietly(m_package_file);
  // The callbacks report through LastError, so it must be empty here: any text found after the
  // request counts as a failure of this download.
  set_error({});
  auto r = Client->get(server() + "/software/updates/" + url_escape(name), *this, entry.size);
  close_package_stream();
  if (!r) {
    const std::string why = LastError();
    set_error("download of " + name + " failed: " + (why.empty() ? r.error().message : why));
    return false;
  }
  // A complete body that could not be put in place (written, synced or
  // renamed) fails the package too.
  if (const std::string why = LastError(); !why.empty()) {
    set_error("download of " + name + " failed: " + why);
    return false;
  }
  // symlink_status does not follow links, so the name itself must be a regular file. This also
  // catches a request that ended while the thread was being terminated and committed nothing.
  if (!fs::is_regular_file(fs::symlink_status(m_package_file))) {
    if (LastError().empty()) set_error("download of " + name + " left no package");
    return false;
  }
  return check_package(entry, m_package_file);
}

bool TNelvoUpdate::check_package(const TRemoteApplicationInfo& entry, const fs::path& file) {
  std::error_code ec;
  const auto length = fs::file_size(file, ec);
  // The length is compared first, which spares the signature request for a package that is already
  // wrong.
  if (ec || static_cast<std::int64_t>(length) != entry.size) {
    set_error(fmt::format("{} has {} bytes, the catalogue says {}", file.filename().string(),
                          ec ? 0 : length, entry.size));
    return false;
  }
  // A sink of its own is needed: with State at usDownload, this object's on_begin would open a new
  // stream on the package's name.
  MemorySink sig(*this);
  auto r = Client->get(server() + "/software/updates/" + url_escape(file.filename().string()) + ".sig",
                       sig);
  if (!r) {
    set_error("the signature of " + file.filename().string() + " cannot be fetched: " + r.error().message);
    return false;
  }
  auto verifier = m_host->make_verifier(m_settings.public_key);
  if (!verifier) {
    set_error("no package verifier");
    return false;
  }
  // Checks the file under its final name, the one that install_step opens later.
  auto v = verifier->verify(file, sig.bytes());
  if (!v) {
    set_error(file.filename().string() + " failed its signature check: " + v.error().message);
    return false;
  }
  return true;
}

std::expected<bool, platform::Error> TNelvoUpdate::take_run_lock() {
  // Has three results: true when the lock is held, false when another engine holds it, and an
  // error. The lock stays across the steps of a run until fail_work or finish_step releases it.
  if (m_run_lock) return true;
  const fs::path file = m_folders.transactions / "update.lock";
  // O_NOFOLLOW refuses a link in place of the lock file. O_CLOEXEC keeps started programs from
  // inheriting the descriptor, which would hold the lock beyond this run.
  platform::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected(platform::system_error(errno, "cannot open the update lock", file));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    // Busy or interrupted is not a failure; download_step tries again in its next step.
    if (errno == EWOULDBLOCK || errno == EINTR) return false;
    return std::unexpected(platform::system_error(errno, "cannot lock", file));
  }
  // Held before the staging folder is settled, since that changes shared folders. If settling
  // fails, download_step goes to fail_work, which releases the lock.
  m_run_lock = std::move(fd);
  // An installation cut off by a crash in its commit is finished first: the
  // program folder must never stay half old, half new.
  if (!settle_staging()) return std::unexpected(platform::Error{LastError()});
  return true;
}

void TNelvoUpdate::download_step() {
  // Two engines in one machine root would delete each other's packages in
  // the shared transactions folder: a run starts only with the lock, and
  // waits for it step by step while another engine runs.
  auto locked = take_run_lock();
  if (!locked) {
    fail_work(locked.error().message);
    return;
  }
  if (!*locked) {
    // State and DownloadIndex stay as they are, so the next step asks for the lock again.
    set_error("another updater is busy in this machine root; waiting for it");
    return;
  }
  // One package per step, from 0. With an empty list index 0 is already outside, nothing is
  // fetched and control passes through usInstall to usFinish, so the registration still runs.
  ++DownloadIndex;
  if (within(DownloadIndex, Downloads.size())) {
    if (!fetch_package(*Downloads[DownloadIndex])) {
      fail_work(LastError());
      return;
    }
  }
  // With three packages, indexes 0 and 1 report progress and stay in usDownload, while index 2
  // moves on to usInstall. The cast to int keeps an empty list's 0 - 2 negative.
  if (DownloadIndex >= 0 && DownloadIndex <= static_cast<int>(Downloads.size()) - 2) {
    raise(OnDownloadProgress, [this] { return State == usDownload && !Terminated(); });
  } else {
    InstallIndex = 0;
    State = usInstall;
  }
}

void TNelvoUpdate::install_step() {
  const fs::path& P = m_folders.program;
  std::error_code ec;
  fs::create_directories(P, ec);
  if (within(InstallIndex, Downloads.size())) {
    const TRemoteApplicationInfo& e = *Downloads[InstallIndex];
    m_package_file = m_folders.transactions / wide_to_utf8(e.filename);
    // A null Archive marks the start of a package. It is opened once, each step then stages one
    // entry, and the step after the last entry commits: an archive with two entries takes three
    // steps.
    if (!Archive) {
      auto opened = m_host->open_archive(m_package_file);
      if (!opened) {
        fail_work("cannot open " + m_package_file.filename().string() + ": " + opened.error().message);
        return;
      }
      Archive = std::move(*opened);
      EntryIndex = -1;
      InstallBlockBytes = 0;
      InstalledBytes = 0;
      LastArchiveProgress = 0;
      if (!open_staging()) {
        fail_work(LastError());
        return;
      }
    }
    ++EntryIndex;
    const auto& root = Archive->root();
    if (within(EntryIndex, root.size())) {
      if (!stage_entry(root[EntryIndex], static_cast<std::size_t>(EntryIndex))) {
        fail_work(LastError());
        return;
      }
      raise(OnInstallProgress, [this] { return State == usInstall && !Terminated(); });
    } else {
      // Every entry checked out: only now does anything of the archive
      // reach the program folder.
      if (!commit_staging(e)) {
        fail_work(LastError());
        return;
      }
      // Closed before its file is removed; the null pointer makes the next step open the next
      // package.
      Archive.reset();
      remove_quietly(m_package_file);
      ++InstallIndex;
    }
  }
  if (!within(InstallIndex, Downloads.size())) State = usFinish;
}

fs::path TNelvoUpdate::staging_folder() const {
  fs::path P = m_folders.program;
  // A path with a trailing slash has no file name, so the slash is taken off first: "/opt/x/"
  // gives "/opt/x.staging". Lying beside the program folder, it is normally on the same file
  // system, which the renames need.
  if (!P.has_filename()) P = P.parent_path();
  return P.parent_path() / (P.filename().string() + ".staging");
}

bool TNelvoUpdate::settle_staging() {
  const fs::path S = staging_folder();
  struct stat st {};
  // lstat does not follow links, so only a regular file counts as the mark. Without a mark there
  // is nothing to finish, and the folder is left for open_staging to delete.
  if (::lstat((S / "commit").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
  // The commit mark is written only once every entry was extracted whole
  // into "new", so what is left there goes into place now, as the commit
  // would have done.
  drop_staging();
  // The lists of the run that was cut off are gone, so they are rebuilt from the disk. Entries
  // already placed have left "new": if two of five were moved, three are found here.
  m_staging = S;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(S / "new", ec)) {
    m_staged.push_back({entry.path().filename().string(), entry.is_directory(ec)});
  }
  if (ec) {
    set_error("cannot read the staging folder " + S.string() + ": " + ec.message());
    // Forgotten, not deleted: with m_staging empty, a later drop_staging cannot remove the folder
    // that the next try needs.
    m_staging.clear();
    m_staged.clear();
    return false;
  }
  const bool placed = place_staged();
  if (!placed) {
    // Keep the staging folder and its mark: the next run tries again.
    m_staging.clear();
    m_staged.clear();
    return false;
  }
  drop_staging();
  return true;
}

bool TNelvoUpdate::open_staging() {
  drop_staging();
  // An interrupted commit is finished before the folder is deleted below, or the entries not yet
  // placed would be lost.
  if (!settle_staging()) return false;
  const fs::path S = staging_folder();
  // A staging folder without its commit mark, left by a run that was
  // killed, is stale: nothing of it reached the program folder, its archive
  // is gone, and the check starts over.
  if (!tutil::delete_folder(utf8_to_wide(S.string()))) {
    set_error("cannot remove the stale staging folder " + S.string());
    return false;
  }
  for (const fs::path& dir : {S, S / "new", S / "old"}) {
    // mkdir fails on a path that already exists, so all three folders are known to be new and
    // empty. The outer one comes first, as the others lie in it.
    if (::mkdir(dir.c_str(), 0755) != 0) {
      set_error(fmt::format("cannot create {}: {}", dir.string(), std::strerror(errno)));
      drop_staging();
      return false;
    }
    m_staging = S;  // ours from here on: a failure removes it
  }
  // Their names are durable before anything is staged in them.
  for (const fs::path& folder : {S.parent_path(), S}) {
    if (auto r = platform::sync_folder(folder); !r) {
      set_error(r.error().message);
      drop_staging();
      return false;
    }
  }
  return true;
}

void TNelvoUpdate::drop_staging() {
  // An empty path means that no folder is claimed, so a second call, or one after settle_staging
  // let a folder go, deletes nothing.
  if (m_staging.empty()) return;
  // What stays here is either the refused archive's entries or the files
  // the installed ones replaced: nothing anyone needs.
  (void)tutil::delete_folder(utf8_to_wide(m_staging.string()));
  m_staging.clear();
  m_staged.clear();
}

bool TNelvoUpdate::stage_entry(const ArchiveEntry& entry, std::size_t index) {
  const fs::path& P = m_folders.program;
  const ByteString name = wide_to_utf8(entry.name);
  // The name is joined to the program folder, so it must be one plain component: the refused forms
  // would mean the folder itself, its parent or a place in another folder.
  if (name.empty() || name == "." || name == ".." || name.find('/') != ByteString::npos) {
    set_error("refused archive entry: " + name);
    return false;
  }
  const fs::path target = P / name;
  std::error_code ec;
  const auto st = fs::symlink_status(target, ec);
  if (entry.folder && fs::is_directory(st)) {
    // A folder whose files are in use cannot be moved away; then it stays
    // and the archive's folder is not installed.
    const fs::path aside = P / (name + "_");
    // The rename to, say, "Data_" and back is only a trial. If the first one fails, true is
    // returned with nothing staged, and the remaining entries go on.
    if (::rename(target.c_str(), aside.c_str()) != 0) return true;
    if (::rename(aside.c_str(), target.c_str()) != 0) {
      set_error(fmt::format("cannot move {} back: {}", target.string(), std::strerror(errno)));
      return false;
    }
  }
  auto progress = [this](std::uint64_t processed) {
    // The archive reports a running total for the entry, so a block is the difference: totals of
    // 100 and 250 give blocks of 100 and 150.
    InstallBlockBytes = static_cast<std::int64_t>(processed) - LastArchiveProgress;
    InstalledBytes += InstallBlockBytes;
    LastArchiveProgress = static_cast<std::int64_t>(processed);
    raise(OnInstallProgress, [this] { return State == usInstall && !Terminated(); });
  };
  // The total starts again with each entry, so the last figure must as well, or the first
  // difference would be negative.
  LastArchiveProgress = 0;
  auto r = Archive->extract(index, m_staging / "new", progress);
  if (!r) {
    set_error("cannot extract " + name + ": " + r.error().message);
    return false;
  }
  // Listed only once extracted whole, because place_staged moves exactly what is listed.
  m_staged.push_back({name, entry.folder});
  return true;
}

bool TNelvoUpdate::place_staged() {
  const fs::path& P = m_folders.program;
  const fs::path fresh = m_staging / "new";
  const fs::path old = m_staging / "old";
  // Every rename made so far, undone in reverse order when a later one
  // fails, so the program folder ends as it was.
  std::vector<std::pair<fs::path, fs::path>> moves;
  std::set<ByteString> placed;
  auto move = [&](const fs::path& from, const fs::path& to) {
    if (auto r = platform::rename_file(from, to); !r) {
      set_error(fmt::format("cannot move {} to {}: {}", from.string(), to.string(), r.error().message));
      return false;
    }
    moves.emplace_back(from, to);
    return true;
  };
  auto undo = [&] {
    std::string lost;
    // In reverse, the new file first leaves the name and then the old one returns to it; the other
    // way round the two would collide.
    for (auto it = moves.rbegin(); it != moves.rend(); ++it) {
      // Only files that were in the program folder before are named as lost. A new file that
      // cannot go back to "new" was never part of the earlier state.
      if (!platform::rename_file(it->second, it->first) && it->first.parent_path() != fresh) {
        lost += " " + it->first.string();
      }
    }
    if (!lost.empty()) set_error(LastError() + "; not restored:" + lost);
    return false;
  };
  for (const auto& s : m_staged) {
    // The updater's own program is installed as "update.exe".
    const ByteString final_name = s.name == "Setup.exe" ? ByteString("update.exe") : s.name;
    const fs::path target = P / final_name;
    std::error_code ec;
    // symlink_status sees the link itself, so a link with no target still counts as existing and
    // is moved aside like a file.
    const bool exists = fs::exists(fs::symlink_status(target, ec));
    // Tells an entry of this archive from one installed earlier. If an archive holds both
    // "Setup.exe" and "update.exe", the one placed first is deleted rather than moved to "old",
    // where it would push out the earlier program that undo needs.
    if (exists && placed.count(final_name)) {
      // Two entries of this archive for one name: the later one wins, as
      // if they had been extracted in order.
      if (!tutil::delete_folder(utf8_to_wide(target.string())) && ::unlink(target.c_str()) != 0) {
        set_error("cannot replace " + target.string());
        return undo();
      }
    } else if (exists) {
      // A commit cut off by a crash may have put this one aside already.
      if (fs::exists(fs::symlink_status(old / final_name, ec)) &&
          !tutil::delete_folder(utf8_to_wide((old / final_name).string())) &&
          ::unlink((old / final_name).c_str()) != 0) {
        set_error("cannot clear " + (old / final_name).string());
        return undo();
      }
      // The installed one is kept in "old" until every entry is in place, so undo can bring it
      // back.
      if (!move(target, old / final_name)) return undo();
    }
    if (!move(fresh / s.name, target)) return undo();
    placed.insert(final_name);
  }
  // Synced before success is reported, because the caller then deletes the mark and the replaced
  // files.
  if (auto r = platform::sync_folder_of(P / "."); !r) {
    set_error(r.error().message);
    return undo();
  }
  return true;
}

bool TNelvoUpdate::commit_staging(const TRemoteApplicationInfo& e) {
  const fs::path& P = m_folders.program;
  // The mark says that "new" is complete: from here on a crash is finished
  // forward at the next run (settle_staging), never left half done.
  if (auto r = platform::replace_file(m_staging / "commit", "", 0600); !r) {
    set_error("cannot mark the staging folder complete: " + r.error().message);
    return false;
  }
  // The moves are already undone at this point. fail_work then deletes the staging folder with its
  // mark, so no later run takes up this commit.
  if (!place_staged()) return false;
  // Taken out first, since drop_staging clears m_staged and the names are still needed for the
  // shortcuts.
  std::vector<Staged> staged = std::move(m_staged);
  drop_staging();

  const WideString title = clean_display_name(e.fullname);
  // The files are already in place, so a title with nothing left after cleaning means no shortcut,
  // not a failure.
  if (title.empty()) return true;
  const ByteString link = wide_to_utf8(title) + ".lnk";
  for (const auto& s : staged) {
    // Every program that passes asks for the same link name. As create_shortcut leaves an existing
    // link unchanged, the first one keeps it.
    if (s.folder || s.name == "Setup.exe" || tutil::extract_file_ext(utf8_to_wide(s.name)) != u".exe") continue;
    for (const fs::path& folder : {m_folders.desktop, m_folders.programs_menu}) {
      if (folder.empty()) continue;
      std::error_code ec;
      fs::create_directories(folder, ec);
      // A failure here fails the step but no longer takes the placed files back.
      if (auto r = m_host->create_shortcut(P / s.name, folder / link); !r) {
        set_error("cannot create the shortcut " + (folder / link).string() + ": " + r.error().message);
        return false;
      }
    }
  }
  return true;
}

bool TNelvoUpdate::register_downloads() {
  auto store = RegistryStore::open(Hive::local_machine);
  if (!store) {
    set_error("the system store cannot be opened: " + store.error().message);
    return false;
  }
  const fs::path& P = m_folders.program;
  // Joining an empty name leaves a trailing separator, so file names can be appended directly:
  // "/opt/x" becomes "/opt/x/".
  const WideString p_text = utf8_to_wide((P / "").string());
  const WideString quoted_p = u"\"" + p_text + u"\"";
  const WideString update_exe = u"\"" + p_text + u"update.exe\"";
  const WideString date = install_date_text();
  auto r = store->update([&](platform::RegKey& root) {
    for (const TRemoteApplicationInfo* e : Downloads) {
      if (!is_package_row(e->id)) {
        const WideString title = clean_display_name(e->fullname);
        // Without a usable title there is no uninstall entry, but the application's own key below
        // is still written.
        if (!title.empty()) {
          platform::RegKey& k = root.make_path(WideString(kUninstallRoot) + title);
          const core::TSuiteApplication* row = core::find_suite_application(e->id);
          const WideString exe = row ? utf8_to_wide(row->exe) : WideString{};
          const WideString id_text = utf8_to_wide(std::to_string(e->id));
          k.set_value(u"DisplayIcon", RegValue::of_string(u"\"" + p_text + exe + u"\""));
          k.set_value(u"DisplayName", RegValue::of_string(e->fullname));
          k.set_value(u"DisplayVersion", RegValue::of_string(e->version));
          k.set_value(u"Publisher", RegValue::of_string(u"Nelvo"));
          k.set_value(u"NoModify", RegValue::of_integer(0));
          k.set_value(u"NoRepair", RegValue::of_integer(0));
          k.set_value(u"Version", RegValue::of_string(e->version));
          k.set_value(u"InstallLocation", RegValue::of_string(quoted_p));
          k.set_value(u"InstallSource", RegValue::of_string(quoted_p));
          k.set_value(u"HelpLink", RegValue::of_string(m_settings.help_link));
          k.set_value(u"URLInfoAbout", RegValue::of_string(m_settings.about_link));
          k.set_value(u"URLUpdateInfo", RegValue::of_string(m_settings.forum_link));
          k.set_value(u"Contact", RegValue::of_string(m_settings.support_mail));
          // The division drops the remainder first: 1000000 bytes give 976 * 4 = 3904.
          k.set_value(u"EstimatedSize", RegValue::of_integer(estimated_size(e->size)));
          k.set_value(u"UninstallString", RegValue::of_string(update_exe + u"+uninstall:" + id_text));
          k.set_value(u"ModifyPath", RegValue::of_string(update_exe + u"+repair:" + id_text));
          k.set_value(u"InstallDate", RegValue::of_string(date));
        }
      }
      // The key that installed_version reads: the version stored here decides what later checks
      // count as installed or older. Package rows get it as well, though they have no uninstall
      // entry.
      platform::RegKey& app = root.make_path(app_key(e->name));
      app.set_value(u"id", RegValue::of_integer(e->id));
      app.set_value(u"version", RegValue::of_string(e->version));
    }
    // Written in every registration, even when the download list is empty.
    root.make_path(kRunKey).set_value(kRunValue, RegValue::of_string(autostart_command(P)));
    return true;
  });
  if (!r) {
    set_error("the registration failed: " + r.error().message);
    return false;
  }
  return true;
}

bool TNelvoUpdate::write_autostart_entry() {
  // An empty path means that there is no autostart folder to write to, which counts as success.
  if (m_folders.autostart.empty()) return true;
  std::error_code ec;
  fs::create_directories(m_folders.autostart, ec);
  if (ec) {
    set_error("cannot create " + m_folders.autostart.string() + ": " + ec.message());
    return false;
  }
  const fs::path file = m_folders.autostart / std::string(kAutostartEntryName);
  // Replaced at each finish, so the entry follows the present program folder.
  auto r = platform::replace_file(file, autostart_entry_text(m_folders.program), 0644);
  if (!r) {
    set_error("cannot write the autostart entry: " + r.error().message);
    return false;
  }
  return true;
}

void TNelvoUpdate::finish_step() {
  raise(OnRegistering, [this] { return State == usFinish && !Terminated(); });
  if (!register_downloads()) {
    // The installed files stay. Until a registration succeeds, versions are judged by what the
    // store holds.
    fail_work(LastError());
    return;
  }
  // The autostart value is stored; its entry must exist too, or the
  // registration failed.
  if (!write_autostart_entry()) {
    fail_work(LastError());
    return;
  }
  // Set, and the lock released, before the event, so the handler sees a finished run and another
  // engine can already start.
  Finished = 1;
  m_run_lock.reset();
  raise(OnFinished);
  // Written after the event: during the handler State is still usFinish, in which Proceed starts
  // no new run.
  State = usIdle;
}

}  // namespace nelvo::setup
