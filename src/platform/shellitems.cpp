/*
 * Reads the mount table for drives, lists a desktop folder, and turns inotify events and mount
 * table signals into a list of changes. list_drives and desktop_items keep no state and read
 * afresh on each call. ChangeNotifier holds an inotify instance, one watch in it and a descriptor
 * on the mount table, with -1 for what is not open. watch() and watch_mounts() fill these
 * independently, read_changes() polls whichever are open without waiting, and stop() returns to
 * the start state.
 */
#include "platform/shellitems.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace nelvo::platform {

namespace stdfs = std::filesystem;

namespace {

// The mount table escapes blanks and the like as three octal digits.
std::string unescape_mount_point(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Needs three more characters after the backslash; a shorter tail is copied as it stands.
    // "My\040Disk" gives the digits "040", octal for 32, so a blank.
    if (text[i] == '\\' && i + 3 < text.size()) {
      const std::string digits = text.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// "sdb1" -> "sdb", "nvme0n1p2" -> "nvme0n1", "mmcblk0p1" -> "mmcblk0".
std::string disk_of(std::string name) {
  while (!name.empty() && std::isdigit(static_cast<unsigned char>(name.back()))) name.pop_back();
  // The "p" goes only when a digit stands before it: "nvme0n1p2" is now "nvme0n1p" and becomes
  // "nvme0n1", while "sdp1" is now "sdp" and keeps its letter.
  if (name.size() > 1 && name.back() == 'p' && std::isdigit(static_cast<unsigned char>(name[name.size() - 2])))
    name.pop_back();
  return name;
}

bool is_removable(const stdfs::path& sys_block, const std::string& device) {
  // The device's own name comes first, because a disk mounted without partitions would be cut too
  // short by disk_of ("mmcblk0" to "mmcblk"). The first flag that can be read decides; with none
  // readable the device counts as fixed.
  for (const std::string& name : {device, disk_of(device)}) {
    std::ifstream in(sys_block / name / "removable");
    char c = 0;
    if (in >> c) return c == '1';
  }
  return false;
}

}  // namespace

std::vector<DriveItem> list_drives(const stdfs::path& mount_table, const stdfs::path& sys_block) {
  // The root is put in by hand, so it is listed even when the table can't be read or its root is
  // not a /dev device.
  std::vector<DriveItem> drives{{"/", "/", false, false}};
  std::ifstream in(mount_table);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string device, point, type;
    if (!(fields >> device >> point >> type)) continue;
    if (device.rfind("/dev/", 0) != 0 || type == "squashfs") continue;
    // Unescaping has to follow the split into fields, or a blank in the mount point would end the
    // field early.
    point = unescape_mount_point(point);
    if (point.empty() || point == "/") continue;
    // The closing slash goes on before the duplicate check, so that both sides of the comparison
    // have the same form.
    if (point.back() != '/') point.push_back('/');
    if (std::any_of(drives.begin(), drives.end(), [&](const DriveItem& d) { return d.root == point; })) continue;
    DriveItem d;
    d.root = point;
    // filename() of a path ending in "/" is empty, so the slash comes off first: "/media/usb/"
    // gives "usb".
    d.display_name = stdfs::path(point.substr(0, point.size() - 1)).filename().string();
    const std::string name = device.substr(5);
    d.cdrom = name.rfind("sr", 0) == 0;
    d.removable = d.cdrom || is_removable(sys_block, name);
    drives.push_back(std::move(d));
  }
  return drives;
}

std::expected<std::vector<DesktopItem>, Error> desktop_items(const stdfs::path& desktop) {
  std::error_code ec;
  stdfs::directory_iterator it(desktop, ec);
  if (ec) return std::unexpected(system_error(ec.value(), "Cannot list", desktop));
  std::vector<DesktopItem> items;
  for (const auto& e : it) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    std::error_code type_ec;
    // An entry whose type can't be read is skipped instead of failing the whole list. A link to a
    // folder counts as a folder.
    if (!e.is_directory(type_ec)) continue;
    items.push_back({name, e.path()});
  }
  // Plain byte order, so "Zoo" comes before "apple".
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return items;
}

ChangeNotifier::~ChangeNotifier() { stop(); }

// Closing the inotify descriptor drops its watch too, so m_watch only needs resetting. Calling
// this twice does no harm, and watch() can start again afterwards.
void ChangeNotifier::stop() {
  if (m_inotify >= 0) ::close(m_inotify);
  if (m_mounts >= 0) ::close(m_mounts);
  m_inotify = m_watch = m_mounts = -1;
}

std::expected<void, Error> ChangeNotifier::watch(const stdfs::path& folder) {
  if (m_inotify < 0) {
    m_inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_inotify < 0) return std::unexpected(system_error(errno, "Cannot watch", folder));
  }
  // Events of the old folder may still be queued; they carry the old watch number, by which
  // read_changes drops them.
  if (m_watch >= 0) (void)::inotify_rm_watch(m_inotify, m_watch);
  // IN_CLOSE_WRITE reports a file once its writer closes it, not at each write. A path that is not
  // itself a folder, such as a link to one, is refused.
  m_watch = ::inotify_add_watch(m_inotify, folder.c_str(),
                                IN_CREATE | IN_DELETE | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                    IN_ONLYDIR | IN_DONT_FOLLOW);
  if (m_watch < 0) return std::unexpected(system_error(errno, "Cannot watch", folder));
  m_folder = folder;
  return {};
}

std::expected<void, Error> ChangeNotifier::watch_mounts(const stdfs::path& mount_table) {
  if (m_mounts >= 0) ::close(m_mounts);
  m_mounts = ::open(mount_table.c_str(), O_RDONLY | O_CLOEXEC);
  if (m_mounts < 0) return std::unexpected(system_error(errno, "Cannot watch", mount_table));
  return {};
}

std::vector<ShellChange> ChangeNotifier::read_changes() {
  std::vector<ShellChange> changes;
  if (m_mounts >= 0) {
    // The kernel marks the table's descriptor when a mount comes or goes.
    pollfd p{m_mounts, POLLPRI, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLPRI | POLLERR))) {
      // However many mounts changed since the last call, this is one event without a path.
      changes.push_back({ShellEvent::drive_changed, {}, {}});
      ::lseek(m_mounts, 0, SEEK_SET);
      char sink[4096];
      while (::read(m_mounts, sink, sizeof sink) > 0) {
      }
    }
  }
  if (m_inotify < 0) return changes;
  // Lives outside the read loop, so the two halves of a rename still meet when they arrive in
  // different buffers.
  std::map<std::uint32_t, std::pair<std::string, bool>> moved_from;  // cookie -> path, folder
  alignas(inotify_event) char buffer[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(m_inotify, buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
      // Records vary in length with the name that follows them. The step is taken before the
      // checks below, so that a skipped record is still passed over.
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      // Drops events of a replaced watch and those without a name, which concern the folder itself
      // or the queue.
      if (e->wd != m_watch || e->len == 0) continue;
      const std::string path = (m_folder / e->name).string();
      const bool folder = (e->mask & IN_ISDIR) != 0;
      if (e->mask & IN_CREATE) {
        changes.push_back({folder ? ShellEvent::folder_created : ShellEvent::file_created, path, {}});
      } else if (e->mask & IN_CLOSE_WRITE) {
        changes.push_back({ShellEvent::file_changed, path, {}});
      } else if (e->mask & IN_DELETE) {
        changes.push_back({folder ? ShellEvent::folder_deleted : ShellEvent::file_deleted, path, {}});
      } else if (e->mask & IN_MOVED_FROM) {
        moved_from[e->cookie] = {path, folder};
      } else if (e->mask & IN_MOVED_TO) {
        auto from = moved_from.find(e->cookie);
        // Renaming "a" to "b" inside the folder gives two events with one cookie, reported as one
        // rename with "b" as path and "a" as old path. Without a first half, the item came from
        // elsewhere and is new here.
        if (from != moved_from.end()) {
          changes.push_back({folder ? ShellEvent::folder_renamed : ShellEvent::file_renamed, path, from->second.first});
          moved_from.erase(from);
        } else {
          changes.push_back({folder ? ShellEvent::folder_created : ShellEvent::file_created, path, {}});
        }
      }
    }
  }
  // Moved out of the folder: gone from its view.
  for (const auto& [cookie, item] : moved_from)
    changes.push_back({item.second ? ShellEvent::folder_deleted : ShellEvent::file_deleted, item.first, {}});
  return changes;
}

}  // namespace nelvo::platform
