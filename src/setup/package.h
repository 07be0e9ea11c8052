// What the updater needs from the machine to fetch, check, extract and
// register packages, each behind a small interface so the engine runs and is
// tested headless:
//
//   UpdateTransport   blocking HTTPS GET with begin/data/end callbacks
//   PackageArchive    a zip package's top-level entries and their extraction
//   PackageVerifier   the origin check of a downloaded package
//   UpdaterHost       folders, machine facts, shortcuts, the above factories
//
// Trust anchors (update server, package public key, extra CA file) and the
// maker's addresses are settings of the system store under kSettingsKey,
// which only the administrator can write; each has a built-in default. No
// private key is ever built in.
//
// What must stay true:
//  1. A transport counts only a complete 2xx reply as success; a refused
//     certificate, a cancelled request or any other status is a failure.
//  2. An archive refuses, when it is opened, a package holding any entry with
//     an absolute name, a ".." component or a symbolic link, so a bad entry
//     anywhere installs nothing at all; extraction never writes outside the
//     target folder and never through an existing link.
//  3. A package is trusted only after its length equals the catalogue's size
//     and its detached signature (the file name + ".sig" beside it on the
//     server) verifies against the configured public key.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/types.h"
#include "platform/error.h"

namespace nelvo::setup {

namespace fs = std::filesystem;

// --- HTTPS ---------------------------------------------------------------

// The callbacks of one request, called on the requesting thread. begin and
// data return false to cancel the request (the request then fails).
class HttpSink {
 public:
  virtual ~HttpSink() = default;
  virtual bool on_begin() = 0;
  virtual bool on_data(std::string_view block) = 0;
  virtual void on_end() = 0;
  virtual void on_error() = 0;
};

struct TransportOptions {
  ByteString user_agent;
  std::uint32_t timeout_ms = 60000;
  std::uint32_t send_buffer = 65535;
  fs::path extra_ca_file;  // empty: only the system's trusted roots
};

class UpdateTransport {
 public:
  virtual ~UpdateTransport() = default;
  // Blocking GET; calls on_begin, on_data per block and on_end on a 2xx
  // reply; on_error (once) otherwise. With an expected length (>= 0) a body
  // of any other length fails. An error text on failure.
  [[nodiscard]] virtual std::expected<void, platform::Error> get(const ByteString& url, HttpSink& sink,
                                               std::int64_t expected_length = -1) = 0;
  // Any thread: makes a running request fail soon.
  virtual void cancel() = 0;
};

// --- Packages ------------------------------------------------------------

struct ArchiveEntry {
  WideString name;  // top-level name, no separators
  bool folder = false;
};

class PackageArchive {
 public:
  virtual ~PackageArchive() = default;
  // The top-level entries in archive order (the archive's root directory).
  virtual const std::vector<ArchiveEntry>& root() const = 0;
  // Extracts top-level entry `index` (a folder with everything below it)
  // into `target`, replacing files; `progress` gets the processed-byte
  // figure of this operation as it grows.
  [[nodiscard]] virtual std::expected<void, platform::Error> extract(
      std::size_t index, const fs::path& target,
      const std::function<void(std::uint64_t processed)>& progress) = 0;
};

class PackageVerifier {
 public:
  virtual ~PackageVerifier() = default;
  // Whether `signature` (the bytes of the ".sig" file) proves `package`.
  [[nodiscard]] virtual std::expected<void, platform::Error> verify(const fs::path& package,
                                                  const ByteString& signature) = 0;
};

// --- Settings --------------------------------------------------------------

// The system store key of the updater's settings, and its values.
inline constexpr std::u16string_view kSettingsKey = u"Software\\Nelvo\\Setup";

struct UpdaterSettings {
  ByteString update_server;  // scheme and host, no trailing "/"
  ByteString public_key;     // Ed25519 public key, PEM (SubjectPublicKeyInfo)
  fs::path extra_ca_file;
  WideString help_link, about_link, forum_link, support_mail;
  // Limits against a slow or lying server, on the core clock: the whole
  // catalogue request must end within this many ms; a package download
  // stops when its average speed over a 60 s window stays under this many
  // bytes a second; a catalogue entry's "size" above this is dropped.
  std::uint32_t catalogue_deadline_ms = 120000;
  std::uint32_t min_download_bytes_per_s = 4096;
  std::int64_t max_package_bytes = std::int64_t{4} << 30;

  // The settings in the system store, with the built-in default for each
  // value that is missing or not a string (and all of them when there is no
  // store). A store that exists but is damaged is an error naming it.
  [[nodiscard]] static std::expected<UpdaterSettings, platform::Error> load();
  static UpdaterSettings defaults();
};

// --- The machine -----------------------------------------------------------

struct UpdaterFolders {
  fs::path program;        // P: the program folder
  fs::path transactions;   // T: the data root's "transactions"
  fs::path desktop;        // the invoking user's desktop folder
  fs::path programs_menu;  // the common programs menu
  fs::path autostart;      // XDG autostart entries
};

struct ScreenSize {
  int width = 0;
  int height = 0;
};

// The screen the query reports. The GUI sets it from the primary screen;
// headless runs and tests set what they like (0 x 0 until someone does).
ScreenSize screen_size();
void set_screen_size(ScreenSize size);

class UpdaterHost {
 public:
  virtual ~UpdaterHost() = default;
  virtual UpdaterFolders folders() = 0;
  // An error when the settings cannot be read (a damaged system store).
  [[nodiscard]] virtual std::expected<UpdaterSettings, platform::Error> settings() = 0;
  virtual ByteString machine_id() = 0;
  // The kernel's major and minor version.
  virtual std::pair<int, int> os_version() = 0;
  virtual ByteString user_agent() = 0;
  virtual std::unique_ptr<UpdateTransport> make_transport(const TransportOptions& options) = 0;
  [[nodiscard]] virtual std::expected<std::unique_ptr<PackageArchive>, platform::Error> open_archive(
      const fs::path& package) = 0;
  virtual std::unique_ptr<PackageVerifier> make_verifier(const ByteString& public_key) = 0;
  // A shortcut named `link` (extension ".lnk", changed as the desktop needs)
  // that starts `target`; an existing one is left unchanged.
  [[nodiscard]] virtual std::expected<void, platform::Error> create_shortcut(const fs::path& target,
                                                           const fs::path& link) = 0;
  // The run was asked to proceed at once (the entry's "+proceed").
  virtual bool proceed_run() { return false; }
  // Background update of a suite application (only inside a suite
  // application or when the target is not this program's row).
  virtual bool updater_heartbeat_fresh() { return false; }
  virtual bool app_update_allowed() { return false; }
  virtual void start_background_update(const std::vector<std::string>& /*params*/) {}
};

// --- Registration ------------------------------------------------------------

// The autostart value's content: P + "update.exe" in double quotes, then
// "-welcome +silent +startup".
WideString autostart_command(const fs::path& program_folder);

// The text of the XDG autostart entry that mirrors the autostart value.
std::string autostart_entry_text(const fs::path& program_folder);

// The name of that entry in the autostart folder.
inline constexpr std::string_view kAutostartEntryName = "nelvo-update.desktop";

// "EstimatedSize" of the uninstall entry: (size / 1024) * 4.
std::int32_t estimated_size(std::int64_t size);

// Today's local date as "yyyymmdd", on the core clock.
WideString install_date_text();

}  // namespace nelvo::setup
