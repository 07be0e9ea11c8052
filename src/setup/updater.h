// TNelvoUpdate: the updater thread. It asks the update server for the
// catalogue, decides what to download, downloads and checks the packages,
// extracts them into the program folder with shortcuts and registers the
// applications, reporting every outcome to the main thread through its
// events.
//
// States (TUpdateState) and the moves between them:
//
//                 +------------------- next step (5 -> 0) ---------------------+
//                 v                                                            |
//   creation -> 0 check --step--> 1 waiting --catalogue handled--> 5 idle -----+
//                 |  ^                |                              |  ^
//                 |  |                +--request failed: error,      |  |
//                 |  |                   the thread ends             |  |
//                 |  |                                               |  |
//                 |  +--- any package failure: error ---+            |  |
//                 |                                     |            |  |
//                 +--Proceed--> 2 download <--Proceed---|------------+  |
//                                   |                   |               |
//                          last package                 |               |
//                                   v                   |               |
//                               3 install --------------+               |
//                                   |                   |               |
//                         every archive done            |               |
//                                   v                   |               |
//                               4 finish ---------------+               |
//                                   |                                   |
//                                   +------------- registered ----------+
//
// "Proceed" is the main thread's call, made only in 0 or 5; without
// applications it forces 5 and raises the error; with the updater busy (1 to
// 4) it raises the error and leaves State to the updater thread.
//
// Invariants:
//  1. A step runs when State is 1 to 5, when State is 0 and no catalogue has
//     arrived, or when kCheckInterval ms (unsigned 32-bit tick difference on
//     the core clock) have passed since LastStepTick; so once a catalogue has
//     arrived the check repeats only every 900000 ms.
//  2. The main thread changes State, Downloads and the indexes (in Proceed)
//     only while State is 0 or 5, under m_handover; the updater thread leaves
//     0 and 5 only under the same lock and after checking State again there,
//     so a Proceed never builds Downloads from Applications that the thread
//     is replacing. State, ListArrived and LastStepTick are atomic. Nothing
//     outside the updater changes State.
//  3. Events are raised on the main thread while the updater waits
//     (Synchronize), and a guarded event only when its guard holds then:
//     the result and network-error events need State 0 or 5, download
//     progress State 2, install progress State 3, registering State 4 (and
//     the thread not terminating). OnWorkFound and OnNoWork run on the thread
//     that calls HasWork.
//  4. Every failure of a download, a package check, an extraction or a
//     registration leaves State 0 with both indexes -1, deletes every package
//     of the list from the transactions folder, leaves Finished clear and
//     raises the mode's network-error event; the check after the 900000 ms
//     gate retries. Only a failed catalogue request ends the thread.
//  5. Nothing is extracted from a package before its length and signature
//     were checked, and nothing is written outside the program folder, its
//     staging folder beside it (P + ".staging"), the transactions folder,
//     the shortcut folders and the system store. An archive reaches the
//     program folder whole or not at all.
//  6. Every wait goes through the core clock: 1 ms between steps, 100 ms
//     after each package, 1 ms after each archive entry.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>

#include "core/thread.h"
#include "platform/atomic_file.h"
#include "core/types.h"
#include "setup/catalogue.h"
#include "setup/package.h"

namespace nelvo::setup {

enum TUpdateState : std::uint8_t {
  usCheck = 0,
  usWaiting = 1,
  usDownload = 2,
  usInstall = 3,
  usFinish = 4,
  usIdle = 5,
};

class TNelvoUpdate;
using TNotifyEvent = std::function<void(TNelvoUpdate* sender)>;

// Milliseconds between two catalogue checks once a catalogue has arrived.
inline constexpr std::uint32_t kCheckInterval = 900000;
// The window over which a package download's average speed is measured.
inline constexpr std::uint32_t kSpeedWindowMs = 60000;

class TNelvoUpdate : public core::Thread, private HttpSink {
 public:
  // Created suspended. `host` (not owned) must outlive the updater; nullptr
  // uses the machine's own services.
  explicit TNelvoUpdate(UpdaterHost* host = nullptr);
  ~TNelvoUpdate() override;

  void Start(bool compare_build);
  void Proceed();
  // Whether the network error the last Proceed() raised only means the
  // catalogue was not read yet: its arrival will run the installation. Set
  // by Proceed() from the state it saw under the hand-over lock, since
  // ListArrived is set by the updater's thread at any moment while a reply is
  // read; main thread only.
  bool ProceedAwaitsList = false;
  bool HasWork();
  TRemoteApplicationInfo* CheckInstalled(std::uint8_t id);
  int GetInstalledCount();
  TRemoteApplicationInfo* GetInstalledApplication(int n);
  TRemoteApplicationInfo* GetDownload(int i);
  int GetDownloadCount() const { return static_cast<int>(Downloads.size()); }

  // Catalogue side.
  ByteString BuildSyncQuery();
  bool LoadLocalList();
  bool ListReceived(const ByteString& text);
  bool IsNewer(const WideString& remote, const WideString& installed) const;
  void BuildDownloadList();

  // Progress accessors for the event handlers.
  int DownloadStep() const;
  int InstallStep() const;
  int DownloadStepCount() const;
  int StepCount() const { return static_cast<int>(Downloads.size()); }
  std::int64_t GetDownloadBlockBytes() const;
  std::int64_t GetDownloadedBytes() const;
  std::int64_t GetInstallBlockBytes() const;
  std::int64_t GetInstalledBytes() const;
  std::int64_t DownloadSize() const;
  std::int64_t InstallSize() const;
  WideString CurrentTitle() const;

  // One pass of the step loop (the gate, then one step). False when the
  // thread must end. Execute() calls it; tests drive it directly.
  bool RunStep();

  TUpdateState GetState() const { return State.load(); }
  // The wizard's "Try Again" after a failure: a failed run (State 0) is
  // marked done (5), so the next step starts a fresh one. Main thread.
  void RetryAfterFailure();
  // Tests only: puts the updater in a state to check what it does there.
  void SetStateForTests(TUpdateState s) { State.store(s); }

  // --- the system's fields ---
  std::uint8_t CompareBuild = 0;
  std::uint8_t OnlyTarget = 1;
  std::atomic<std::uint8_t> ListArrived{0};
  std::atomic<TUpdateState> State{usCheck};
  TUpdateMode Mode = umSetup;
  std::atomic<std::uint32_t> LastStepTick{0};
  int DownloadIndex = -1;
  int InstallIndex = -1;
  int EntryIndex = -1;
  std::int64_t DownloadBlockBytes = 0;
  std::int64_t DownloadedBytes = 0;
  std::int64_t InstallBlockBytes = 0;
  std::int64_t InstalledBytes = 0;
  std::int64_t LastArchiveProgress = 0;
  ApplicationList Applications;
  std::vector<TRemoteApplicationInfo*> Downloads;
  std::uint8_t BlockCounter = 0;
  std::uint8_t Finished = 0;

  TNotifyEvent OnDownloadStart, OnUpdateNetworkError, OnUpdateAvailable, OnUpToDate,
      OnInstallNetworkError, OnInstallRequired, OnAlreadyInstalled, OnDownloadProgress,
      OnInstallProgress, OnRegistering, OnFinished, OnWorkFound, OnNoWork;

  // Why the last failure happened (empty after a success), for logs and tests.
  std::string LastError() const;
  // Why the settings could not be read (a damaged system store); empty when
  // they could. With it set the updater never contacts a server.
  const std::string& SettingsError() const { return m_settings_error; }

 protected:
  void Execute() override;

 private:
  // HttpSink: the request callbacks.
  bool on_begin() override;
  bool on_data(std::string_view block) override;
  void on_end() override;
  void on_error() override;

  bool request_catalogue();
  void download_step();
  void install_step();
  void finish_step();
  bool fetch_package(const TRemoteApplicationInfo& entry);
  bool check_package(const TRemoteApplicationInfo& entry, const fs::path& file);
  // An archive is installed whole or not at all: its entries are extracted
  // into a staging folder beside the program folder and moved into place
  // only once every one of them checked out; a failure on the way removes
  // the staging folder and undoes the moves made, so nothing of it remains.
  // A commit marks the staging folder complete ("commit") before its first
  // move; a marked folder found later (a crash cut the commit off) is moved
  // into place by settle_staging, under the run lock, before anything else
  // of the run. An unmarked one never reached the program folder and is
  // removed. So after a crash the program folder holds the old archive or
  // the whole new one.
  fs::path staging_folder() const;
  bool settle_staging();
  bool place_staged();
  bool open_staging();
  bool stage_entry(const ArchiveEntry& entry, std::size_t index);
  bool commit_staging(const TRemoteApplicationInfo& e);
  void drop_staging();
  bool register_downloads();
  bool write_autostart_entry();
  void fail_work(const std::string& why);
  // The mode's network-error event; guarded: only while State is 0 or 5.
  void raise_network_error(bool guarded = true);
  // Raises `event` on the main thread when `guard` holds at that moment.
  void raise(const TNotifyEvent& event, const std::function<bool()>& guard = {});
  void set_error(const std::string& why);
  ByteString server() const;
  bool write_package_block(const ByteString& bytes);
  void close_package_stream();
  bool step_gate_open();
  // The machine root's one-run-at-a-time lock ("update.lock" in the
  // transactions folder): true once held, false while another engine runs.
  [[nodiscard]] std::expected<bool, platform::Error> take_run_lock();

  // Taken by Proceed for the whole hand-over and by the updater thread to
  // leave State 0 or 5 (see invariant 2). Recursive: the main thread's event
  // handlers run inside Proceed and may ask the updater again.
  std::recursive_mutex m_handover;
  UpdaterHost* m_host;
  std::unique_ptr<UpdaterHost> m_own_host;
  UpdaterSettings m_settings;
  UpdaterFolders m_folders;
  std::unique_ptr<UpdateTransport> Client;
  CatalogueDocument Catalogue;
  std::unique_ptr<PackageArchive> Archive;
  ByteString ReceiveBuffer;
  // T + F + ".downloading", renamed to T + F once the body is complete.
  platform::AtomicFileWriter PackageStream;
  // Held from the first download of a run to its end (flock, close-on-exec
  // so no started program inherits it).
  platform::UniqueFd m_run_lock;
  fs::path m_package_file;
  // The current archive's staging folder ("new": its extracted entries,
  // "old": what they replace) while it is installed; empty otherwise.
  struct Staged {
    ByteString name;
    bool folder = false;
  };
  fs::path m_staging;
  std::vector<Staged> m_staged;
  bool m_list_failed = false;
  std::string m_settings_error;
  // The catalogue request's start and the package download's speed window,
  // in core clock ticks (ms).
  std::uint64_t m_request_start = 0;
  std::uint64_t m_window_start = 0;
  std::int64_t m_window_bytes = 0;
  std::int64_t m_received = 0;
  mutable std::mutex m_error_mutex;
  std::string m_last_error;
};

// The host the program uses: the machine's folders, store, screen and
// kernel facts, on the platform layers. `proceed_run` answers whether the
// run was asked to proceed (the entry's run flag); unset means never.
std::unique_ptr<UpdaterHost> make_machine_host(std::function<bool()> proceed_run = {});

}  // namespace nelvo::setup
