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
// The storage-location adapter side of tfs comes with the adapters; what is
// here is what start-up, the installer and the UI kit need.
#pragma once

#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "core/types.h"

namespace nelvo::fs {

// A file or folder operation that failed; the text names the operation and path.
class EFSError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The base of every storage-location adapter (the location's identity).
class tfs_nelvo_adapter {
 public:
  tfs_nelvo_adapter(int flags, const WideString& user_name, std::uint16_t port,
                    const WideString& uri, const WideString& location_id);
  virtual ~tfs_nelvo_adapter() = default;
  tfs_nelvo_adapter(const tfs_nelvo_adapter&) = delete;
  tfs_nelvo_adapter& operator=(const tfs_nelvo_adapter&) = delete;

  int flags() const { return m_flags; }
  const WideString& user_name() const { return m_user_name; }
  std::uint16_t port() const { return m_port; }
  const WideString& uri() const { return m_uri; }
  const WideString& location_id() const { return m_location_id; }

  // True when `path` names an existing regular file (or a link to one).
  virtual bool file_exists(const WideString& path) const;

 private:
  int m_flags;
  WideString m_user_name;
  std::uint16_t m_port;
  WideString m_uri;
  WideString m_location_id;
};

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

  // Writes the program's embedded resource `name` byte for byte to `path`,
  // creating or replacing the file. Raises EFSError when the resource is
  // missing or the file cannot be written.
  void save_resource_to_file(const WideString& name, const WideString& path);

  // Copies the whole file when the source exists and either `overwrite` is
  // set or the target does not exist; otherwise nothing. Raises EFSError when
  // the source cannot be read or the target cannot be written.
  void copy_file(const WideString& source, const WideString& target, bool overwrite);

  // --- Local file helpers (the BitTorrent engine's share of them) ---
  // Size of a file; 0 when it cannot be opened.
  static std::uint64_t file_size(const WideString& path);
  // Last-write time of a file as unix seconds of its local time at
  // two-second resolution (the DOS date and time); 0 for folders and
  // missing files.
  static std::uint32_t file_time_by_search(const WideString& path);
  // Deletes a folder tree (each direct subfolder, then the folder itself).
  // A symbolic link is removed, never followed; failures are not reported.
  static void clear_folder_tree(const WideString& path);

 private:
  WideString working_folder(WideString& cache, const char* name);

  std::mutex m_lock;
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
};

extern tfs* g_fs;
extern tfs_shell* g_fs_shell;

// The list of storage-location adapters (unit wqz.fs): made empty at unit
// start; at the end every adapter in it is freed, then the list.
extern std::vector<tfs_nelvo_adapter*>* g_location_adapters;
void fs_unit_initialize();
void fs_unit_finalize();

}  // namespace nelvo::fs
