/*
 * Turns environment variables and the password database into the folders the program uses, and
 * creates those folders on request. Each entry of the folder map starts from a fixed system path,
 * a home folder or xdg_folder, and goes through rooted() once; a second pass would put the sandbox
 * prefix on twice. is_admin() picks between the system and the user variant. The uid override is
 * the only state kept between calls. ensure_folder does the creating, working from the top of the
 * path down.
 */
#include "platform/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

namespace stdfs = std::filesystem;

namespace nelvo::platform {

namespace {

// getpwuid_r returns its error number and reports an unknown user as 0 with a null result, so the
// Error code is 0 for a missing entry. The entry's strings point into the local buffer, so the
// folder is copied into a path before returning.
[[nodiscard]] std::expected<stdfs::path, Error> passwd_home(uid_t uid) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  int rc = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
  if (rc != 0 || !found || !found->pw_dir || found->pw_dir[0] != '/') {
    return std::unexpected(
        Error{rc, "cannot find the home folder of user id " + std::to_string(uid)});
  }
  return stdfs::path(found->pw_dir);
}

// An XDG base folder: the variable when it holds an absolute path (the base
// directory rules ignore relative ones), else home + fallback.
[[nodiscard]] std::expected<stdfs::path, Error> xdg_folder(const char* variable, const char* fallback) {
  std::string value = env_value(variable);
  if (!value.empty() && value[0] == '/') return stdfs::path(value);
  NELVO_TRY(home, home_folder());
  return home / fallback;
}

// The desktop entry of user-dirs.dirs: XDG_DESKTOP_DIR="$HOME/Desktop" or an
// absolute path. Anything else leaves the default.
stdfs::path desktop_from_user_dirs(const stdfs::path& file, const stdfs::path& home) {
  std::ifstream in(file);
  std::string line;
  stdfs::path result = home / "Desktop";
  while (std::getline(in, line)) {
    // The key includes the opening quote, so the value runs from key.size() to the next quote.
    // XDG_DESKTOP_DIR="$HOME/Desk" gives "$HOME/Desk", then rest "/Desk", then "Desk", joined to
    // home. A later matching line replaces an earlier one.
    const std::string key = "XDG_DESKTOP_DIR=\"";
    if (line.rfind(key, 0) != 0) continue;
    auto end = line.find('"', key.size());
    if (end == std::string::npos) continue;
    std::string value = line.substr(key.size(), end - key.size());
    if (value.rfind("$HOME", 0) == 0) {
      // The leading slashes must go, since joining an absolute right-hand path would drop home.
      // When nothing is left, the home folder itself is the desktop.
      std::string rest = value.substr(5);
      while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
      result = rest.empty() ? home : home / rest;
    } else if (!value.empty() && value[0] == '/') {
      result = value;
    }
  }
  return result;
}

// Whether another user could create or replace entries in this folder.
bool writable_by_others(const struct stat& st) {
  if (st.st_mode & S_IWOTH) return true;
  if ((st.st_mode & S_IWGRP) && st.st_gid != getegid()) return true;
  // An owner can change the mode at will, so a folder owned by someone other than us or root
  // counts whatever its bits say.
  return st.st_uid != geteuid() && st.st_uid != 0;
}

}  // namespace

std::string env_value(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

stdfs::path machine_root() {
  std::string value = env_value("NELVO_ROOT");
  if (value.empty()) return stdfs::path("/");
  std::error_code ec;
  // A relative value is resolved against the current folder; "." and ".." are then folded by text
  // alone, without reading links.
  stdfs::path root = stdfs::absolute(stdfs::path(value), ec);
  if (ec) return stdfs::path(value);
  return root.lexically_normal();
}

bool in_sandbox() { return !env_value("NELVO_ROOT").empty(); }

stdfs::path rooted(const stdfs::path& system_path) {
  if (!in_sandbox()) {
    return system_path.is_absolute() ? system_path : stdfs::path("/") / system_path;
  }
  // relative_path() takes off the leading "/", since joining an absolute path would discard the
  // root. With NELVO_ROOT=/tmp/box, "/etc/x" becomes "etc/x" and then "/tmp/box/etc/x".
  return machine_root() / system_path.relative_path();
}

namespace {
std::atomic<long long> g_uid_override{-1};
}  // namespace

uid_t effective_uid() {
  long long forced = g_uid_override.load();
  return forced >= 0 ? static_cast<uid_t>(forced) : geteuid();
}

void set_effective_uid_for_tests(std::optional<uid_t> uid) {
  g_uid_override.store(uid ? static_cast<long long>(*uid) : -1);
}

bool is_admin() {
  if (effective_uid() == 0) return true;
  return in_sandbox() && env_value("NELVO_AS_ADMIN") == "1";
}

std::expected<stdfs::path, Error> home_folder() {
  std::string home = env_value("HOME");
  if (!home.empty() && home[0] == '/') return stdfs::path(home);
  return passwd_home(effective_uid());
}

std::expected<stdfs::path, Error> invoking_home_folder() {
  std::string invoker = env_value("PKEXEC_UID");
  if (effective_uid() == 0 && !invoker.empty()) {
    char* end = nullptr;
    errno = 0;
    unsigned long uid = std::strtoul(invoker.c_str(), &end, 10);
    // The whole text must be a number. The limit leaves out 0xFFFFFFFF, which is (uid_t)-1 and no
    // real user; "-1" wraps to the largest value and is refused too. A bad value is an error, with
    // no fallback to home_folder().
    if (errno == 0 && end && *end == '\0' && uid <= 0xFFFFFFFEul) {
      return passwd_home(static_cast<uid_t>(uid));
    }
    return std::unexpected(Error{0, "PKEXEC_UID is not a user id: \"" + invoker + "\""});
  }
  return home_folder();
}

stdfs::path program_folder() { return rooted("/opt/Nelvo"); }

std::expected<stdfs::path, Error> data_root() {
  if (is_admin()) return rooted("/var/lib/Nelvo");
  return user_data_root();
}

std::expected<stdfs::path, Error> user_data_root() {
  NELVO_TRY(base, xdg_folder("XDG_DATA_HOME", ".local/share"));
  return rooted(base / "Nelvo");
}

stdfs::path system_store_folder() { return rooted("/var/lib/Nelvo/registry"); }

std::expected<stdfs::path, Error> user_store_folder() {
  NELVO_TRY(base, xdg_folder("XDG_CONFIG_HOME", ".config"));
  return rooted(base / "Nelvo");
}

std::expected<stdfs::path, Error> desktop_folder() {
  NELVO_TRY(home, invoking_home_folder());
  auto own = home_folder();
  // Under pkexec the environment is root's; the invoking user's folders
  // come from that user's own configuration only.
  stdfs::path config = home / ".config";
  // Equal homes mean that XDG_CONFIG_HOME applies to the invoking user; otherwise, or when
  // home_folder() fails, that user's ".config" stays in use.
  if (own && *own == home) {
    auto xdg = xdg_folder("XDG_CONFIG_HOME", ".config");
    if (xdg) config = *xdg;
  }
  return rooted(desktop_from_user_dirs(rooted(config / "user-dirs.dirs"), home));
}

std::expected<stdfs::path, Error> programs_menu_folder() {
  if (is_admin()) return rooted("/usr/share/applications");
  NELVO_TRY(base, xdg_folder("XDG_DATA_HOME", ".local/share"));
  return rooted(base / "applications");
}

std::expected<stdfs::path, Error> autostart_folder() {
  if (is_admin()) return rooted("/etc/xdg/autostart");
  NELVO_TRY(base, xdg_folder("XDG_CONFIG_HOME", ".config"));
  return rooted(base / "autostart");
}

std::expected<stdfs::path, Error> ensure_folder(const stdfs::path& folder, mode_t mode) {
  if (!folder.is_absolute()) {
    return std::unexpected(Error{EINVAL, "not an absolute folder: \"" + folder.string() + "\""});
  }
  stdfs::path target = folder.lexically_normal();
  // Normalising keeps a trailing slash: "/a/b/" has an empty last name and its parent is "/a/b".
  // Without this step the chain would hold the same folder twice.
  if (target.has_filename() == false && target != target.root_path()) {
    target = target.parent_path();
  }
  // Deepest first, without the root: "/a/b/c" gives "/a/b/c", "/a/b", "/a". For "/" the chain
  // stays empty and only the checks after the loop run.
  std::vector<stdfs::path> chain;
  for (stdfs::path p = target; p != p.root_path(); p = p.parent_path()) chain.push_back(p);
  // Walk from the top; the first missing component and everything below it
  // is created by us.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const stdfs::path& component = *it;
    const bool last = component == target;
    struct stat st{};
    if (lstat(component.c_str(), &st) == 0) {
      // A parent may be a link, and then the folder it points to is judged; the last component may
      // not be one.
      if (S_ISLNK(st.st_mode)) {
        if (last) return std::unexpected(system_error(ELOOP, "refusing a linked folder", component));
        if (stat(component.c_str(), &st) != 0) {
          return std::unexpected(system_error(errno, "cannot read folder", component));
        }
      }
      if (!S_ISDIR(st.st_mode)) {
        return std::unexpected(system_error(ENOTDIR, "not a folder", component));
      }
      continue;
    }
    if (errno != ENOENT) return std::unexpected(system_error(errno, "cannot read folder", component));
    // The parent is judged just before something is made in it. On deeper rounds it is normally
    // the 0700 folder made one step earlier.
    struct stat parent{};
    stdfs::path up = component.parent_path();
    if (stat(up.c_str(), &parent) != 0) {
      return std::unexpected(system_error(errno, "cannot read folder", up));
    }
    if (writable_by_others(parent)) {
      return std::unexpected(
          system_error(EPERM, "refusing to create in a folder other users can write", up));
    }
    // EEXIST is accepted because another process may have made the folder since the lstat; the
    // last component is read again after the loop.
    if (mkdir(component.c_str(), last ? mode : 0700) != 0 && errno != EEXIST) {
      return std::unexpected(system_error(errno, "cannot create folder", component));
    }
  }
  struct stat st{};
  if (lstat(target.c_str(), &st) != 0) {
    return std::unexpected(system_error(errno, "cannot read folder", target));
  }
  if (S_ISLNK(st.st_mode)) return std::unexpected(system_error(ELOOP, "refusing a linked folder", target));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(system_error(ENOTDIR, "not a folder", target));
  if (st.st_uid != geteuid()) {
    return std::unexpected(system_error(EPERM, "folder belongs to another user", target));
  }
  // The umask may have narrowed the mode, and an old folder may be wider
  // than allowed: the folder always ends with exactly the mode asked for.
  if ((st.st_mode & 07777) != mode && chmod(target.c_str(), mode) != 0) {
    return std::unexpected(system_error(errno, "cannot set the access of folder", target));
  }
  return target;
}

std::expected<stdfs::path, Error> ensure_data_root() {
  NELVO_TRY(root, data_root());
  return ensure_folder(root, is_admin() ? 0755 : 0700);
}

}  // namespace nelvo::platform
