/*
 * Keeps the local file system's folder paths and replaces files whole. Folder texts are computed
 * on first request and kept under one lock, m_lock; data_folder feeds the three working folders
 * and program_folder feeds libraries_folder. Because that lock is not recursive, a method that
 * builds on another folder asks for it before locking. Both file-writing methods go through
 * replace_file, which turns a failed system call into EFSError. The unit's initialize and finalize
 * functions bracket the life of the global adapter list.
 */
#include "fs/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>

#include <fmt/core.h>

#include "core/clock.h"
#include "core/resources.h"
#include "core/util.h"
#include "platform/paths.h"

namespace nelvo::fs {

tfs* g_fs = nullptr;
tfs_shell* g_fs_shell = nullptr;
std::vector<tfs_nelvo_adapter*>* g_location_adapters = nullptr;

namespace {

namespace stdfs = std::filesystem;

constexpr std::uint8_t kFlags = 24;

stdfs::path to_path(const WideString& text) { return stdfs::path(wide_to_utf8(text)); }

// Works on the UTF-8 bytes: "/srv/a" becomes "/srv/a/", and "/" stays as it is. An empty path
// would become "/", the file system root, so callers whose folder may be unknown test for empty
// first.
WideString with_delimiter(const stdfs::path& p) {
  std::string s = p.string();
  if (s.empty() || s.back() != '/') s.push_back('/');
  return utf8_to_wide(s);
}

mode_t folder_mode() { return platform::is_admin() ? 0755 : 0700; }

void make_data_root_in_updater(std::uint8_t running_app_id) {
  // Other applications of the suite rely on the updater having made it.
  if (running_app_id == 0) (void)platform::ensure_data_root();
}

[[noreturn]] void raise_errno(const char* what, const stdfs::path& where, int code) {
  throw EFSError(fmt::format("{} {}: {}", what, where.string(), std::strerror(code)));
}

// A write may take only part of the data, so the loop goes on from where it stopped: if 40000 of
// 65536 bytes go out, the next call offers the remaining 25536. On false, errno still holds the
// cause for the caller to pick up.
bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Replaces `target` with the bytes that `fill` writes to a descriptor: a
// temporary file beside the target, then a rename, so nobody sees half a file
// and a link at the target is replaced rather than followed.
template <typename Fill>
void replace_file(const stdfs::path& target, Fill&& fill) {
  // Same folder as the target, hence the same file system, which rename needs to swap the name in
  // one step. mkstemp overwrites the six X characters in place, so `temp` afterwards holds the
  // real name.
  std::string temp = target.string() + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) raise_errno("Cannot create", target, errno);
  int error = 0;
  if (!fill(fd, error)) {
    ::close(fd);
    ::unlink(temp.c_str());
    // `fill` hands its error code over by reference because close and unlink may change errno in
    // between. A false return with no code is reported as EIO.
    raise_errno("Cannot write", target, error ? error : EIO);
  }
  // mkstemp creates the file for its owner only, so the mode is widened here, whatever the umask.
  // Syncing before the rename keeps the new name from reaching the disk ahead of the content.
  if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0) error = errno;
  // close can report a late write error, so it counts as a failure too, but the first error wins.
  if (::close(fd) != 0 && !error) error = errno;
  // With an error already noted the rename is skipped, and the old target stays untouched.
  if (error || ::rename(temp.c_str(), target.c_str()) != 0) {
    if (!error) error = errno;
    ::unlink(temp.c_str());
    raise_errno("Cannot write", target, error);
  }
}

// An owner going away ends its scanners; their queue lives on with them.
void end_scanners(ScannerQueue& queue) {
  if (queue.scanners.empty()) return;
  // Terminate is called on every scanner first, so they share the one short pause that follows; an
  // empty queue costs no wait.
  for (tfs_dir* s : queue.scanners) s->Terminate();
  core::sleep_ms(10);
}

}  // namespace

tfs::tfs(const WideString& user_name, const WideString& computer_name, const WideString& location_id,
         std::uint8_t running_app_id)
    : tfs_nelvo_adapter(nullptr, location_id, computer_name, 0, user_name, u"", kFlags) {
  connected = true;
  scheme = u"file:///";
  set_path_form(u"", u'/');
  make_data_root_in_updater(running_app_id);
  // Only the interval and handler are set here; the timer is armed when an error is reported.
  m_timer.set_interval(200);
  m_timer.set_on_timer([this] { on_timer(); });
  scan_desktop_items();
}

// The sources of callbacks into this object, its timer and the notifier, are stopped before the
// scanners are ended and the registry is emptied.
tfs::~tfs() {
  m_timer.set_enabled(false);
  set_notifier(false);
  end_scanners(*scanners);
  m_registry.publish({});
}

tfs_shell::~tfs_shell() { end_scanners(*scanners); }

tfs_shell::tfs_shell(const WideString& user_name, const WideString& computer_name,
                     const WideString& location_id, std::uint8_t running_app_id)
    : tfs_nelvo_adapter(nullptr, location_id, computer_name, 0, user_name, u"", kFlags) {
  connected = true;
  scheme = u"file:///";
  set_path_form(u"", u'/');
  make_data_root_in_updater(running_app_id);
}

// Numbers outside the enumeration are allowed and fall through to the empty result. For the common
// data folder, a data root of /var/lib/Nelvo gives /var/lib.
WideString tfs::special_folder(int csidl) const {
  switch (static_cast<SpecialFolder>(csidl)) {
    case SpecialFolder::desktop:
    case SpecialFolder::desktop_directory: {
      auto desk = platform::desktop_folder();
      return desk ? utf8_to_wide(desk->string()) : WideString();
    }
    case SpecialFolder::common_appdata: {
      auto root = platform::data_root();
      return root ? utf8_to_wide(root->parent_path().string()) : WideString();
    }
    case SpecialFolder::program_files:
      return utf8_to_wide(platform::program_folder().parent_path().string());
  }
  return {};
}

WideString tfs::common_appdata_folder() {
  std::lock_guard lock(m_lock);
  if (m_common_appdata.empty()) {
    WideString f = special_folder(static_cast<int>(SpecialFolder::common_appdata));
    // An unknown folder is not cached, so a later request tries again.
    if (!f.empty()) m_common_appdata = with_delimiter(to_path(f));
  }
  return m_common_appdata;
}

WideString tfs::data_folder() {
  std::lock_guard lock(m_lock);
  if (m_data_root.empty()) {
    if (auto root = platform::data_root()) m_data_root = with_delimiter(*root);
  }
  return m_data_root;
}

WideString tfs::working_folder(WideString& cache, const char* name) {
  // Must come before the lock: data_folder takes m_lock itself, and locking it twice on one thread
  // would deadlock.
  const WideString root = data_folder();
  std::lock_guard lock(m_lock);
  // `cache` refers to a member, so it is read only under the lock. An unknown data root returns
  // the empty text and leaves the cache unset.
  if (!cache.empty() || root.empty()) return cache;
  const WideString folder = root + utf8_to_wide(name) + u"/";
  std::error_code ec;
  // symlink_status looks at the name itself, so even a dangling link counts as present and nothing
  // is made in its place.
  if (!stdfs::exists(stdfs::symlink_status(to_path(folder), ec))) {
    // The data root first, with its own mode; then the folder inside it.
    // A failure is not raised: callers find out when they use the folder.
    if (platform::ensure_data_root()) (void)platform::ensure_folder(to_path(folder), folder_mode());
  }
  // Kept even when making the folder failed, so later requests return the path without another
  // attempt.
  cache = folder;
  return cache;
}

WideString tfs::cache_folder() { return working_folder(m_cache, "cache"); }
WideString tfs::sync_folder() { return working_folder(m_sync, "sync"); }
WideString tfs::transactions_folder() { return working_folder(m_transactions, "transactions"); }

WideString tfs::desktop_folder() {
  std::lock_guard lock(m_lock);
  if (m_desktop.empty()) {
    WideString f = special_folder(static_cast<int>(SpecialFolder::desktop));
    if (!f.empty()) m_desktop = with_delimiter(to_path(f));
  }
  return m_desktop;
}

WideString tfs::desktop_directory() const {
  WideString f = special_folder(static_cast<int>(SpecialFolder::desktop_directory));
  return f.empty() ? f : with_delimiter(to_path(f));
}

WideString tfs::program_folder() {
  std::lock_guard lock(m_lock);
  if (m_program.empty()) m_program = with_delimiter(platform::program_folder());
  return m_program;
}

WideString tfs::libraries_folder() {
  // Fetched before locking, since program_folder takes the same lock.
  const WideString program = program_folder();
  std::lock_guard lock(m_lock);
  if (m_libraries.empty()) m_libraries = program + u"libraries/";
  return m_libraries;
}

void tfs::set_media_library_folder() {
  m_index_location = false;
  for (bool& f : m_status_flags) f = false;
  m_counter = 0;
  m_media_library_folder = libraries_folder();
}

void tfs::save_resource_to_file(const WideString& name, const WideString& path) {
  // Looked up before any file is created, so a missing resource leaves the target as it was.
  const auto resource = core::find_embedded_resource(wide_to_utf8(name));
  if (!resource) throw EFSError(fmt::format("Resource {} not found", wide_to_utf8(name)));
  replace_file(to_path(path), [&](int fd, int& error) {
    if (write_all(fd, resource->data(), resource->size())) return true;
    error = errno;
    return false;
  });
}

void tfs::copy_file(const WideString& source, const WideString& target, bool overwrite) {
  if (!file_exists(source)) return;
  if (!overwrite) {
    std::error_code ec;
    // A link at the target, even a dangling one, counts as existing and blocks the copy.
    if (stdfs::exists(stdfs::symlink_status(to_path(target), ec))) return;
  }
  const stdfs::path from = to_path(source);
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) raise_errno("Cannot open", from, errno);
  try {
    // The copy gets the mode set by replace_file, not the source's. The target changes only after
    // the source has been read to its end, so a read error midway keeps the old content.
    replace_file(to_path(target), [&](int out, int& error) {
      std::uint8_t buffer[64 * 1024];
      for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n == 0) return true;
        if (n < 0) {
          if (errno == EINTR) continue;
          error = errno;
          return false;
        }
        if (!write_all(out, buffer, static_cast<std::size_t>(n))) {
          error = errno;
          return false;
        }
      }
    });
  } catch (...) {
    ::close(in);
    // Rethrown once the source descriptor is closed, so the caller still receives the EFSError.
    throw;
  }
  ::close(in);
}

void fs_unit_initialize() {
  // A repeated call keeps the existing list and its adapters.
  if (!g_location_adapters) g_location_adapters = new std::vector<tfs_nelvo_adapter*>();
}

void fs_unit_finalize() {
  if (!g_location_adapters) return;
  // The list owns its adapters, so an adapter in it must not be deleted elsewhere or appear twice.
  // Clearing the pointer afterwards makes a second finalize harmless and lets initialize start
  // afresh.
  for (auto* a : *g_location_adapters) delete a;
  delete g_location_adapters;
  g_location_adapters = nullptr;
}

}  // namespace nelvo::fs
