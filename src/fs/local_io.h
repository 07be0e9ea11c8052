// POSIX pieces shared by the local adapter and the local file helpers.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <expected>
#include <string>
#include <vector>

#include "fs/adapter.h"
#include "platform/error.h"

namespace nelvo::fs {

// An open folder listing; false when the folder cannot be opened.
class DirHandle {
 public:
  explicit DirHandle(const std::string& path);
  ~DirHandle();
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;
  explicit operator bool() const { return m_dir != nullptr; }
  const dirent* next();
  int fd() const;

 private:
  DIR* m_dir = nullptr;
};

inline bool is_dot_name(const char* n) { return n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)); }

// `name` inside `folder`; an empty folder is the current one, as DirHandle
// opens it.
inline std::string join_path(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// The entry's information, a link's target's where it has one, else the
// link's own. False (errno set) when neither can be read.
bool entry_stat(int dir_fd, const char* name, struct stat& st);
// A folder that is not a link (a listing descends only into these).
bool is_real_folder(int dir_fd, const dirent& e);

// Windows attribute bits derived from the mode and name.
std::uint32_t attributes_of(const char* name, const struct stat& st);
// Name, size (0 for folders), attributes, kind and times from `st`.
void fill_entry(const char* name, const struct stat& st, TElFSEntryInformation& info);
// A date-time value (days from 1899-12-30, UTC) of a POSIX time.
double datetime_of(const struct timespec& t);

// Share mode 3 takes no lock; 2 a shared flock; anything else an exclusive
// one; never waits.
bool take_share_lock(int fd, int share);

struct FileTimes {
  double creation = 0;
  double modification = 0;
  double access = 0;
};
// The creation time is the birth time, else the modification time. A
// failure carries the errno of the failing call.
[[nodiscard]] std::expected<FileTimes, platform::Error> read_file_times(const std::string& path);
// Sets the given times (date-time values), leaving the others.
[[nodiscard]] std::expected<void, platform::Error> set_times(const std::string& path, const double* modification,
                                                             const double* access);

// Renames without replacing an existing target; a failure carries the errno
// (EEXIST for a target that is there).
[[nodiscard]] std::expected<void, platform::Error> move_no_replace(const std::string& from, const std::string& to);

// Mount points of the real file systems in the mount table, "/" first, each
// ending with "/".
std::vector<std::string> drive_roots(const std::string& mount_table = "/proc/self/mounts");

}  // namespace nelvo::fs
