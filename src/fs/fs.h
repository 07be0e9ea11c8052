// tfs: the local file system singleton and the program's folder and path
// service; tfs_shell: the shell file system singleton. Both stand on the
// storage-location adapter base tfs_nelvo_adapter.
//
// Folder layout (on Linux, through platform/paths; every folder path ends
// with the delimiter "/"):
//
//   | folder                  | path                                  | made here             |
//   |-------------------------|---------------------------------------|-----------------------|
//   | data root               | platform data root + "/"              | by the constructors   |
//   |                         | (per user $XDG_DATA_HOME/Nelvo, 0700; | in the updater        |
//   |                         |  root's /var/lib/Nelvo, 0755)         | (running app id 0)    |
//   | cache, sync,            | data root + name + "/"                | at first request      |
//   |   transactions          |                                       |                       |
//   | program                 | /opt/Nelvo/                           | no                    |
//   | libraries               | program + "libraries/"                | no                    |
//   | desktop, desktop dir.   | the invoking user's XDG desktop + "/" | no                    |
//   | common application data | the data root's parent + "/"          | no                    |
//
// Invariants:
//  1. A folder text, once computed, is never recomputed for the life of the
//     object (the desktop directory excepted): a working folder deleted later
//     is not made again by these operations.
//  2. Nothing is created inside, and no folder is accepted that, another user
//     can write; a symbolic link is never followed as the last component.
//  3. The caches are guarded by one lock, so any thread may ask.
//  4. Files are replaced through a temporary file and a rename: a reader sees
//     the old or the new content, and a link at the target is replaced, not
//     followed.
//
// The storage-location adapter side: tfs implements the adapter interface
// over the local POSIX file system ("/" is its delimiter; share modes are
// flock locks taken without waiting, which bind the suite's own processes
// only), reports failures through its 200 ms timer on the main thread, and
// offers the local file helpers. Those helpers, like every deletion here,
// never follow a symbolic link: a link is removed and its target left alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/lists.h"
#include "core/timer.h"
#include "core/types.h"
#include "fs/adapter.h"
#include "fs/registry.h"
#include "fs/scanner.h"
#include "platform/shellitems.h"

namespace nelvo::fs {

// A file or folder operation that failed; the text names the operation and path.
class EFSError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A local file opened by tfs: the descriptor and the flock it holds.
class tfs_file_stream final : public TStream {
 public:
  explicit tfs_file_stream(int fd) : m_fd(fd) {}
  ~tfs_file_stream() override;
  tfs_file_stream(const tfs_file_stream&) = delete;
  tfs_file_stream& operator=(const tfs_file_stream&) = delete;
  int fd() const { return m_fd; }

 private:
  int m_fd;
};

// A drive of the drives folder.
struct TDriveInformation {
  WideString name;
  WideString path;
  std::int32_t icon_index = 0;  // 0 fixed, 1 removable, 2 CD-ROM
  bool operator==(const TDriveInformation&) const = default;
};

// A desktop folder item.
struct xIItemIdList {
  WideString name;
  WideString lower_name;
  WideString path;
};

// The image side of the shell (256x256 icons and picture previews, written
// as an icon resource); the GUI layer installs it, tests fake it.
class ShellImages {
 public:
  virtual ~ShellImages() = default;
  // The icon stream of a new file (a preview for pictures); empty when none.
  virtual ByteString icon_stream(const WideString& path) = 0;
  // The preview icon of a picture held in memory (a decrypted ".kz" file);
  // empty when the bytes are no picture.
  virtual ByteString picture_icon_stream(const ByteString& picture) = 0;
  // The thumbnail of a picture file that an enumeration met, with the item's
  // image index and tag: when the picture decodes, it is fitted into the
  // image lists and raised as the thumbnail notifications (on the main
  // thread); a file that does not decode gets none. Called off the main
  // thread; the default makes none.
  virtual void make_thumbnail(const WideString& /*path*/, std::int32_t /*index*/, std::intptr_t /*tag*/) {}
};
// Whether an enumerated file gets a thumbnail: the picture names (".bmp",
// ".gif", ".jpg", ".png", any case).
bool is_picture_name(const WideString& name);
extern ShellImages* g_shell_images;

// The item filter: with flags 19 it passes what is not hidden; with 7 only
// folders that are not hidden.
bool shell_item_accepted(const WideString& name, bool is_folder, std::uint16_t filter_flags);

// The special folders that the path service answers.
enum class SpecialFolder : int {
  desktop = 0,             // CSIDL_DESKTOP
  desktop_directory = 16,  // CSIDL_DESKTOPDIRECTORY
  common_appdata = 35,     // CSIDL_COMMON_APPDATA
  program_files = 38,      // CSIDL_PROGRAM_FILES
};

class tfs : public tfs_nelvo_adapter {
 public:
  // Start-up passes the user name, the computer name (kept as the uri) and
  // machine identifier 0 (the location id); flags 24, port 0. In the updater
  // (running application id 0) the data root is made when missing; a failure
  // there is not raised (callers find out when they use the folder).
  tfs(const WideString& user_name, const WideString& computer_name,
      const WideString& location_id, std::uint8_t running_app_id);
  ~tfs() override;

  // --- Adapter operations over the local file system ---------------------------
  int open_file(const WideString& path, std::uint32_t mode, TStream*& stream, int share) override;
  void close_file(TStream* stream) override;
  // Relative paths resolve against the current folder; "." and ".." go.
  void expand_path(const WideString& path, WideString& out) const override;
  bool file_exists(const WideString& path) const override;
  bool directory_exists(const WideString& path) const override;
  std::int32_t read(TStream* stream, std::span<std::uint8_t> buffer, std::int32_t offset,
                    std::int32_t count) override;
  std::int32_t write(TStream* stream, std::span<const std::uint8_t> buffer, std::int32_t offset,
                     std::int32_t count) override;
  std::int64_t get_size(TStream* stream) override;
  void set_size(TStream* stream, std::int64_t size) override;
  std::int64_t get_position(TStream* stream) override;
  std::int64_t seek(TStream* stream, int origin, std::int64_t offset) override;
  // Creation time is the birth time where the file system keeps one, else
  // the modification time.
  int get_file_times(const WideString& path, double& creation, double& modification, double& access) override;
  int delete_file(const WideString& path) override;
  // Never replaces an existing target.
  int rename(const WideString& old_path, const WideString& new_path) override;
  int make_directory(const WideString& path) override;
  int remove_directory(const WideString& path) override;
  int get_entry_info(const WideString& path, TElFSEntryInformation& info) override;
  // Attributes toggle only the owner's write bit; a creation time cannot be
  // set here and is left as it is.
  int set_entry_info(const WideString& path, const TElFSEntryInformation& info, std::uint32_t flags) override;
  // Masks are shell wildcards ("*.*" matches every name); `regex` (PCRE2)
  // replaces them when not empty. Links are listed, never entered.
  bool list_entries(const WideString& folder, const WideString& relative_prefix, EntryList& out, bool recursive,
                    const std::vector<WideString>& masks, const WideString& regex) override;
  // The folder's own record and its files (no subfolders); an empty folder
  // lists the mount points of the drives.
  bool search(const WideString& folder) override;
  int rename_file(const WideString& old_path, const WideString& new_path) override;
  int rename_folder(const WideString& old_path, const WideString& new_path) override;
  void connect() override {}
  void disconnect() override {}

  // A peer address ("kzar://" + 16-character id + path) as a local absolute
  // path; any other text unchanged.
  static WideString local_path_from_uri(const WideString& text);

  // --- Error delivery -----------------------------------------------------------
  // Any thread: keeps the pair (a later report replaces an earlier one) and
  // arms the timer, whose tick on the main thread delivers it.
  void report_error(const WideString& location_id, const WideString& message);
  void on_timer();
  void deliver_error(const WideString& message, const WideString& location_id);
  // The error notification (message, location id).
  std::function<void(const WideString&, const WideString&)> on_error;
  // Installed by the settings window: updates its connect button for the
  // location when it shows the remote services page.
  std::function<void(const WideString& location_id, bool connected)> on_connect_state;
  // The entry-removed notification (the entry's name).
  std::function<void(const WideString&)> on_entry_removed;
  void raise_entry_removed(const WideString& name);
  // Raised by file operations on the main thread, each only when assigned:
  // after a delete (the path), after each encrypt or decrypt rename step
  // (original, obfuscated), and when a download's local copy is ready.
  std::function<void(const WideString& path)> on_entry_deleted;
  std::function<void(const WideString& original, const WideString& obfuscated)> on_entry_renamed;
  std::function<void(const WideString& local_path)> on_download_ready;
  bool error_timer_enabled() const { return m_timer.enabled(); }
  // A report waits for the timer (any thread).
  bool error_pending() const;

  // The location a remote adapter last connected to or listed (any thread).
  void set_last_location(const WideString& text);
  WideString last_location() const;

  // The tick count of the last overlay start; the profile store sets it at
  // each start (any thread).
  void set_network_start_tick(std::uint32_t tick) { m_network_start_tick = tick; }
  std::uint32_t network_start_tick() const { return m_network_start_tick.load(); }

  // --- Location adapter registry ------------------------------------------------
  // Rebuilds the registry from the open profile's location rows; empties it
  // while no profile is open. Any thread; two refreshes do not interleave.
  void location_adapters_refresh();
  // Disconnects every registered adapter and keeps them registered, so the
  // next use connects again: a profile backup must not run beside open
  // connections that read the profile's locations. Any thread.
  void close_location_adapters();
  // The first adapter, in registry order, whose uri is a prefix of `path`
  // (exact comparison); nullptr when none.
  AdapterPtr adapter_for_path(const WideString& path) const;
  AdapterPtr adapter_for_location(const WideString& location_id) const;
  const TAvailableAdapters& registry() const { return m_registry; }
  // Where the rows come from (default: the profile store) and how adapters
  // are made (default: placeholders); tests and the remote adapters set them.
  LocationRowSource location_source;
  AdapterFactory adapter_factory;

  // --- Shell integration ----------------------------------------------------------
  bool list_drives = true;
  bool list_removable_drives = true;
  bool ignore_thumbs_db = true;
  std::uint16_t filter_flags = 19;
  // Where the drives are read; tests point them at fake tables.
  std::string mount_table = "/proc/self/mounts";
  std::string sys_block = "/sys/block";
  // Rebuilds the drive list when drives-changed has a handler, and raises it
  // once when the list differs; a refresh inside a refresh returns at once.
  void refresh_drives();
  const std::vector<TDriveInformation>& drives() const { return m_drives; }
  void scan_desktop_items();
  const std::vector<xIItemIdList>& desktop_items() const { return m_desktop_items; }
  // The change notifier (off unless switched on): watches `folder`, not
  // recursively, and the mount table; polled on the main thread.
  void set_notifier(bool on, const WideString& folder = {});
  bool notifier_enabled() const { return m_notifier_timer.enabled(); }
  void on_shell_change(platform::ShellEvent event, const WideString& path, const WideString& old_path);
  const WideString& last_deleted_path() const { return m_last_deleted; }
  // Notifications (raised only with a handler).
  std::function<void(const WideString& path, const ByteString& icon_stream)> on_created;
  std::function<void(const WideString& path)> on_changed;
  std::function<void(const WideString& name, const WideString& path, std::int64_t size, int, int)> on_folder_created;
  // What a rename notification renamed. Its own numbers, the other way
  // round from EntryKind's: handlers may keep them.
  enum class RenamedKind : int { folder = 1, file = 2 };
  std::function<void(RenamedKind kind, const WideString& new_path, const WideString& old_path)> on_renamed;
  std::function<bool(const WideString& name)> on_is_listed;
  std::function<void(const WideString& path)> on_deleted;
  std::function<void()> on_drives_changed;
  // A thumbnail fitted into the image lists: the item's tag and the icon file.
  std::function<void(std::intptr_t tag, const ByteString& icon_stream)> on_thumbnail;
  // The folder scanners of this object's views (see scanner.h).
  std::shared_ptr<ScannerQueue> scanners = std::make_shared<ScannerQueue>();

  // --- Local file helpers (plain local paths; never report) ------------------
  static std::uint8_t file_category(const ByteString& extension);
  static bool is_shareable_extension(const ByteString& extension);
  static bool is_sync_name(const ByteString& name);
  // Appends each CR LF-terminated line; text after the last CR LF is not a
  // line. Raises EFSError when the file cannot be opened.
  static void read_lines_from_file(const WideString& path, core::TSafeStringList& list);
  static void read_lines_from_stream(const ByteString& stream, std::size_t& position, core::TSafeStringList& list);
  static std::uint64_t file_size(const WideString& path);
  // Last write time rounded down to DOS resolution (two seconds, local time
  // taken back to unix seconds); 0 for folders and missing files.
  static std::uint32_t file_time_by_search(const WideString& path);
  static std::uint32_t file_time_by_handle(const WideString& path);
  // Opens read-write and takes the exclusive lock (released at once).
  static bool is_file_writable(const WideString& path);
  static void disk_free_space(std::uint64_t& free_for_caller, std::uint64_t& total);
  static bool get_disk_free_space(const WideString& folder, std::uint64_t& free_for_caller, std::uint64_t& total,
                                  std::uint64_t& free);
  static bool delete_folder_tree(const WideString& path);
  static void clear_folder_tree(const WideString& path);
  static void remove_empty_folders(const WideString& path);

  // Path of a special folder without a trailing delimiter; empty when the
  // folder has none here.
  WideString special_folder(int csidl) const;

  WideString common_appdata_folder();
  // The data root; not created here. Empty when it cannot be determined (no
  // home folder): callers must not fall back to a relative path.
  WideString data_folder();
  WideString cache_folder();
  WideString sync_folder();
  WideString transactions_folder();
  WideString desktop_folder();
  WideString desktop_directory() const;
  WideString program_folder();
  WideString libraries_folder();

  // Clears the index-location flag, the three status flags and the counter,
  // and keeps the libraries folder as the media libraries' folder.
  void set_media_library_folder();
  const WideString& media_library_folder() const { return m_media_library_folder; }
  bool m_index_location = false;
  bool m_status_flags[3] = {false, false, false};
  std::uint32_t m_counter = 0;
  // Set by the download client whenever a download starts, is held, queued,
  // resumed or completes; the host clears it when it refreshed its list.
  std::atomic<bool> m_transfers_changed{false};
  std::atomic<std::uint32_t> m_network_start_tick{0};

  // Writes the program's embedded resource `name` byte for byte to `path`,
  // creating or replacing the file. Raises EFSError when the resource is
  // missing or the file cannot be written.
  void save_resource_to_file(const WideString& name, const WideString& path);

  // Copies the whole file when the source exists and either `overwrite` is
  // set or the target does not exist; otherwise nothing. Raises EFSError when
  // the source cannot be read or the target cannot be written.
  void copy_file(const WideString& source, const WideString& target, bool overwrite);

 private:
  WideString working_folder(WideString& cache, const char* name);

  std::mutex m_lock;
  mutable std::mutex m_report_lock;
  WideString m_pending_message;
  WideString m_pending_location;
  core::Timer m_timer;
  TAvailableAdapters m_registry;
  bool m_refreshing_drives = false;
  std::vector<TDriveInformation> m_drives;
  std::vector<xIItemIdList> m_desktop_items;
  platform::ChangeNotifier m_notifier;
  core::Timer m_notifier_timer;
  WideString m_last_deleted;
  std::mutex m_refresh_lock;
  mutable std::mutex m_last_location_lock;
  WideString m_last_location;
  // Posted work checks this before touching the object.
  std::shared_ptr<int> m_alive = std::make_shared<int>(0);
  WideString m_common_appdata;
  WideString m_data_root;
  WideString m_cache;
  WideString m_sync;
  WideString m_transactions;
  WideString m_desktop;
  WideString m_libraries;
  WideString m_program;
  WideString m_media_library_folder;
};

class tfs_shell : public tfs_nelvo_adapter {
 public:
  // The same arguments as tfs, and the same making of the data root.
  tfs_shell(const WideString& user_name, const WideString& computer_name,
            const WideString& location_id, std::uint8_t running_app_id);

  // What tfs answers for the same path.
  bool file_exists(const WideString& path) const override;
  bool directory_exists(const WideString& path) const override;
  // The fixed folder when that switch is on, else the displayed folder.
  void get_current_folder(WideString& out) const override;
  bool fixed_folder_on = false;
  WideString fixed_folder;
  WideString displayed_folder;
  bool ignore_thumbs_db = false;
  const WideString& last_changed_path() const { return m_last_changed; }
  void on_shell_change(platform::ShellEvent event, const WideString& path);
  std::function<void(const WideString& path)> on_deleted;
  std::function<void(const WideString& path)> on_changed;
  std::function<void(std::intptr_t tag, const ByteString& icon_stream)> on_thumbnail;
  std::shared_ptr<ScannerQueue> scanners = std::make_shared<ScannerQueue>();
  ~tfs_shell() override;

  // The shell namespace has no listing or renaming of its own here.
  bool search(const WideString&) override { return false; }
  int rename_file(const WideString&, const WideString&) override { return -1; }
  int rename_folder(const WideString&, const WideString&) override { return -1; }
  void connect() override {}
  void disconnect() override {}

 private:
  WideString m_last_changed;
};

extern tfs* g_fs;
extern tfs_shell* g_fs_shell;

// Hands a fitted thumbnail's icon file to the thumbnail notification of
// tfs_shell, then of tfs (the singletons), each when it has a handler.
void raise_thumbnail(std::intptr_t tag, const ByteString& icon_stream);
// The list of storage-location adapters (unit wqz.fs): made empty at unit
// start; at the end every adapter in it is freed, then the list.
extern std::vector<tfs_nelvo_adapter*>* g_location_adapters;
void fs_unit_initialize();
void fs_unit_finalize();

}  // namespace nelvo::fs
