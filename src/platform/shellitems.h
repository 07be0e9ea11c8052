// The shell's items on Linux in plain POSIX: the drives (real file systems
// of the mount table), the desktop's folders, and a change notifier over
// inotify and the mount table. Nothing here waits: the notifier is read
// when its owner polls it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/paths.h"

namespace nelvo::platform {

struct DriveItem {
  std::string display_name;  // the mount point's last component ("/" for the root)
  std::string root;          // the mount point, ending with "/"
  bool removable = false;    // /sys/block/<disk>/removable says 1
  bool cdrom = false;        // an sr device
};

// "/" first, then every mount of a /dev device (squashfs images left out),
// each mount point once, in the table's order.
std::vector<DriveItem> list_drives(const std::filesystem::path& mount_table = "/proc/self/mounts",
                                   const std::filesystem::path& sys_block = "/sys/block");

struct DesktopItem {
  std::string name;
  std::filesystem::path path;
};
// The folders of the desktop folder that are not hidden, sorted by name.
[[nodiscard]] std::expected<std::vector<DesktopItem>, Error> desktop_items(const std::filesystem::path& desktop);

enum class ShellEvent {
  file_changed,
  file_created,
  file_deleted,
  file_renamed,
  folder_created,
  folder_deleted,
  folder_renamed,
  drive_changed,  // the mount table changed
};

struct ShellChange {
  ShellEvent event;
  std::string path;      // the item (the new path of a rename)
  std::string old_path;  // a rename's old path
};

// Watches one folder (not recursive) and, when asked, the mount table.
class ChangeNotifier {
 public:
  ChangeNotifier() = default;
  ~ChangeNotifier();
  ChangeNotifier(const ChangeNotifier&) = delete;
  ChangeNotifier& operator=(const ChangeNotifier&) = delete;

  // Replaces the watched folder.
  [[nodiscard]] std::expected<void, Error> watch(const std::filesystem::path& folder);
  [[nodiscard]] std::expected<void, Error> watch_mounts(const std::filesystem::path& mount_table = "/proc/self/mounts");
  void stop();
  // The changes since the last call, in order; never blocks.
  std::vector<ShellChange> read_changes();

 private:
  int m_inotify = -1;
  int m_watch = -1;
  int m_mounts = -1;
  std::filesystem::path m_folder;
};

}  // namespace nelvo::platform
