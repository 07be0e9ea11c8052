// tos: the operating-system facade. Through it the program asks about the
// machine and the user (names, memory, processor, administrator, UAC),
// starts programs plainly or elevated, creates shortcuts, derives the
// machine identifier and asks the profile store's applications table
// whether a suite application runs.
//
// On Linux (src/platform underneath):
//   administrator   effective uid 0 (NELVO_AS_ADMIN=1 inside a sandbox)
//   UAC             the system store's "EnableLUA" under
//                   "SOFTWARE\Microsoft\Windows\CurrentVersion\Policies\System";
//                   on unless the value is an integer 0
//   elevation       NELVO_ELEVATE (default pkexec), argument arrays only
//   shell "open"    xdg-open
//   shortcuts       freedesktop ".desktop" files in place of ".lnk"
//   machine id      the hardware address of the first physical network
//                   device in name order (platform/os.h); none: empty text
//
// What must stay true:
//   - Caches (machine identifiers per index, computer name, administrator
//     and UAC answers) are filled once and never re-read; the computer name
//     is cached only after a successful read. The main thread and the
//     updater both ask, so the caches sit under m_cache_mutex; the slow
//     questions run outside it and two racing threads store the same value.
//   - machine_id(0) names the profile store's files: its derivation never
//     changes.
//   - The applications-table operations work on the table that the profile
//     store installed with set_apps_table; without one nothing runs.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/types.h"
#include "platform/error.h"

namespace nelvo::core {

// The applications table "apps" of the profile store, as tos sees it:
// rows in table order, integer fields by name ("app_id", "_upd_", "_del_",
// "status", "quit"), nullopt for a null field. set_field stores the row.
// core cannot link the profile store, so the store installs its table here.
class AppsTable {
 public:
  virtual ~AppsTable() = default;
  virtual int row_count() = 0;
  virtual std::optional<std::int64_t> field(int row, std::string_view name) = 0;
  virtual void set_field(int row, std::string_view name, std::int64_t value) = 0;
};

// Installs (or with nullptr removes) the applications table; not owned.
void set_apps_table(AppsTable* table);
AppsTable* apps_table();

// Now as the heartbeat counts it: Unix seconds of the local date and time
// read as if it were UTC, on the core clock.
std::int64_t local_unix_seconds();

// A heartbeat younger than this many seconds means running.
inline constexpr std::int64_t kHeartbeatSeconds = 6;

class tos {
 public:
  tos();
  virtual ~tos() = default;

  // 0 "Windows", 1 "MacOS", 2 "Linux" (kPlatformLinux), any other
  // "UNKNOWN OS Platform".
  WideString platform_name(std::uint8_t code) const;
  WideString computer_name();
  WideString user_name() const;
  // Total and available physical memory in bytes; 0 and 0 when unreadable.
  void memory_status(std::uint64_t& total, std::uint64_t& available) const;
  std::uint64_t total_memory() const;
  // Measured over 400 ms of the core clock's ticks.
  double cpu_mhz() const;
  int cpu_count() const;
  bool is_admin();
  bool uac_enabled();

  // Starts the program elevated in its own folder, the parameter text split
  // as a command line. Nothing (0) when the file does not exist; otherwise
  // the pid of the elevating command, which the caller keeps alive for and
  // waits on with wait_elevated. An Error when the start fails.
  [[nodiscard]] std::expected<int, platform::Error> run_elevated(const void* owner, const WideString& program,
                                                   const WideString& parameters);
  // The exit code of an elevated start; an Error of kind `refused` (code
  // EACCES) when the elevation was refused or not authorized (pkexec's 126
  // and 127).
  [[nodiscard]] std::expected<int, platform::Error> wait_elevated(int pid);

  // The desktop's "open"; false when it could not be started.
  bool shell_open(const WideString& path_or_address);
  bool shell_open_params(const WideString& program, const WideString& parameters);

  // A shortcut to `target` at `link` with its extension changed to
  // ".desktop". An existing file of that name is left as it is and
  // `out_link` is not touched; after a new shortcut `out_link` is its path.
  // False only when writing failed (out_link then unchanged too).
  bool create_shortcut(const WideString& target, const WideString& link, WideString& out_link);

  // 16 upper-case hex digits for index 0..127; cached per index. Throws
  // std::out_of_range for another index.
  WideString machine_id(int index);

  bool check_app_running(std::uint8_t id, bool clear_status, bool clear_status_allowed,
                         bool request_quit);
  int running_app_count();
  void clear_app_heartbeat(std::uint8_t id);

  // Where the network devices are listed (default "/sys/class/net"); tests
  // point it at a fake tree before the first machine_id call.
  void set_sys_class_net(std::filesystem::path root) { m_sys_class_net = std::move(root); }

  // The identifier for a hardware address (nullopt: no adapter) and index.
  static WideString machine_id_for(const std::optional<std::array<std::uint8_t, 6>>& address,
                                   int index);

 private:
  std::mutex m_cache_mutex;  // guards the cache fields below
  std::array<WideString, 128> m_machine_ids;
  WideString m_computer_name;
  std::uint8_t m_is_admin = 0;
  std::uint8_t m_is_admin_known = 0;
  std::uint8_t m_uac_enabled = 0;
  std::uint8_t m_uac_known = 0;
  std::filesystem::path m_sys_class_net = "/sys/class/net";
};

// The global instance, created by tprocess.startup and freed by shutdown.
extern tos* g_os;

}  // namespace nelvo::core
