/*
 * Wraps the POSIX calls for listing folders, reading entry data, share locks, timestamps and
 * renames. A listing walks a DirHandle, whose fd() lets entry_stat and is_real_folder resolve
 * names relative to the open folder; fill_entry turns the resulting stat into an entry. Times
 * leave through datetime_of, and set_times converts them back.
 */
#include "fs/local_io.h"

#include "platform/shellitems.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>

namespace nelvo::fs {

// A failed open leaves m_dir null; next() then answers null and fd() -1.
DirHandle::DirHandle(const std::string& path) : m_dir(::opendir(path.empty() ? "." : path.c_str())) {}

DirHandle::~DirHandle() {
  if (m_dir != nullptr) ::closedir(m_dir);
}

// Null means the end, a read error or a folder that never opened. The entry belongs to the stream,
// so copy what you need before the next call.
const dirent* DirHandle::next() { return m_dir != nullptr ? ::readdir(m_dir) : nullptr; }

int DirHandle::fd() const { return m_dir != nullptr ? ::dirfd(m_dir) : -1; }

bool entry_stat(int dir_fd, const char* name, struct stat& st) {
  // Follows links; a dangling link fails here and is described by its own data instead.
  if (::fstatat(dir_fd, name, &st, 0) == 0) return true;
  return ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool is_real_folder(int dir_fd, const dirent& e) {
  if (e.d_type == DT_DIR) return true;
  // A link (DT_LNK) is refused here; a stat is spent only where the file system gives no type.
  if (e.d_type != DT_UNKNOWN) return false;
  struct stat st {};
  return ::fstatat(dir_fd, e.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

std::uint32_t attributes_of(const char* name, const struct stat& st) {
  std::uint32_t a = 0;
  if (S_ISDIR(st.st_mode)) a |= faDirectory;
  if (S_ISREG(st.st_mode)) a |= faArchive;
  // Looks at the owner's write bit alone, whoever runs the program: mode 0464 counts as read-only.
  if (!(st.st_mode & S_IWUSR)) a |= faReadOnly;
  if (name[0] == '.') a |= faHidden;
  return a;
}

double datetime_of(const struct timespec& t) {
  // 25569 is the day number of 1970-01-01, so 43200 seconds after the epoch gives 25569.5.
  return 25569.0 + (static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9) / 86400.0;
}

void fill_entry(const char* name, const struct stat& st, TElFSEntryInformation& info) {
  info.name = utf8_to_wide(name);
  info.attributes = attributes_of(name, st);
  info.kind = S_ISDIR(st.st_mode) ? EntryKind::folder : EntryKind::file;
  info.size = S_ISDIR(st.st_mode) ? 0 : st.st_size;
  info.access_time = datetime_of(st.st_atim);
  info.modification_time = datetime_of(st.st_mtim);
  info.creation_time = info.modification_time;  // no birth time in stat
  info.number = 0;
  info.text.clear();
}

bool take_share_lock(int fd, int share) {
  if (share == smDenyNone) return true;
  const int op = share == smDenyWrite ? LOCK_SH : LOCK_EX;
  for (;;) {
    if (::flock(fd, op | LOCK_NB) == 0) return true;
    // Retries only an interrupted call; through LOCK_NB a conflicting lock fails at once.
    if (errno != EINTR) return false;
  }
}

std::expected<FileTimes, platform::Error> read_file_times(const std::string& path) {
  struct statx sx {};
  if (path.empty()) return std::unexpected(platform::system_error(ENOENT, "cannot read the times of", path));
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME | STATX_ATIME, &sx) != 0) {
    return std::unexpected(platform::system_error(errno, "cannot read the times of", path));
  }
  auto to_ts = [](const struct statx_timestamp& t) {
    return timespec{static_cast<time_t>(t.tv_sec), static_cast<long>(t.tv_nsec)};
  };
  FileTimes out;
  out.modification = datetime_of(to_ts(sx.stx_mtime));
  out.access = datetime_of(to_ts(sx.stx_atime));
  // Without the mask bit the file system supplied no birth time, and stx_btime must not be used.
  out.creation = (sx.stx_mask & STATX_BTIME) ? datetime_of(to_ts(sx.stx_btime)) : out.modification;
  return out;
}

std::expected<void, platform::Error> set_times(const std::string& path, const double* modification,
                                               const double* access) {
  auto to_ts = [](const double* value) {
    if (value == nullptr) return timespec{0, UTIME_OMIT};
    // To the microsecond first: a date-time value cannot carry more, and a
    // whole second must not come back as the nanosecond before it.
    const long long micros = std::llround((*value - 25569.0) * 86400.0 * 1e6);
    long long whole = micros / 1'000'000;
    long long rest = micros % 1'000'000;
    // Division truncates toward zero, but tv_nsec must not be negative. A quarter second before
    // 1970 gives whole 0 and rest -250000, which become -1 and 750000.
    if (rest < 0) {
      rest += 1'000'000;
      --whole;
    }
    return timespec{static_cast<time_t>(whole), static_cast<long>(rest * 1000)};
  };
  const timespec times[2] = {to_ts(access), to_ts(modification)};
  struct stat st {};
  // With both times omitted Linux succeeds without looking at the path, so the stat is what makes
  // a missing file fail.
  if (::stat(path.c_str(), &st) != 0 || ::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
    return std::unexpected(platform::system_error(errno, "cannot set the times of", path));
  }
  return {};
}

std::expected<void, platform::Error> move_no_replace(const std::string& from, const std::string& to) {
  auto failed = [&](int code) {
    return std::unexpected(platform::system_error(code, "cannot rename \"" + from + "\" to", to));
  };
  if (from.empty() || to.empty()) return failed(ENOENT);
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return failed(errno);
  // A file system without the flag: check, then rename.
  struct stat st {};
  // lstat counts a dangling link at the target as present; stat would miss it and rename would
  // replace it.
  if (::lstat(to.c_str(), &st) == 0) return failed(EEXIST);
  if (::rename(from.c_str(), to.c_str()) != 0) return failed(errno);
  return {};
}

std::vector<std::string> drive_roots(const std::string& mount_table) {
  std::vector<std::string> roots;
  for (const auto& d : platform::list_drives(mount_table)) roots.push_back(d.root);
  return roots;
}

}  // namespace nelvo::fs
