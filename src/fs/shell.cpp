// The shell side of tfs and tfs_shell: drives, desktop items and change
// notifications.
#include <sys/stat.h>

#include <filesystem>

#include "fs/fs.h"
#include "platform/paths.h"
#include "uid/uid.h"

namespace nelvo::fs {

// Null until start-up fills it, so callers test it before use.
ShellImages* g_shell_images = nullptr;

namespace {

constexpr std::uint32_t kNotifierPollMs = 250;

// Folds ASCII letters of the text alone, so the prefix must be given in upper case: "Thumbs.db"
// matches "THUMBS.DB", but a lower-case prefix would match nothing.
bool starts_with_no_case(const WideString& text, std::u16string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char16_t c = text[i];
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    if (c != prefix[i]) return false;
  }
  return true;
}

// A path that ends in a slash gives an empty name.
WideString last_component(const WideString& path) {
  const auto at = path.find_last_of(u'/');
  return at == WideString::npos ? path : path.substr(at + 1);
}

bool is_thumbs_db(const WideString& path) {
  const WideString name = last_component(path);
  // The length test turns the prefix match into a whole-name match: "Thumbs.db.bak" has 13
  // characters and is not taken.
  return name.size() == 9 && starts_with_no_case(name, u"THUMBS.DB");
}

bool is_drive_event(platform::ShellEvent e) { return e == platform::ShellEvent::drive_changed; }

// The counterpart of starts_with_no_case, but here the suffix must be in lower case. For
// "photo.JPG" and ".jpg" the comparison starts at index 9 - 4 = 5.
bool ends_with_no_case(const WideString& text, std::u16string_view suffix) {
  if (text.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char16_t c = text[text.size() - suffix.size() + i];
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    if (c != suffix[i]) return false;
  }
  return true;
}

// The icon of a new file. An encrypted file (".kz") of the signed-in
// profile shows its picture when its name before encryption was one: the
// picture is decrypted in memory only, never written out in the clear; any
// failure keeps the plain icon.
ByteString created_file_icon(const WideString& path, const WideString& name) {
  if (g_shell_images == nullptr) return {};
  // Fetched first, so that the later exits have the plain icon to return.
  ByteString stream = g_shell_images->icon_stream(path);
  uid::tuid* store = uid::g_uid;
  if (!ends_with_no_case(path, u".kz") || store == nullptr || !store->profile_open.load()) return stream;
  // Without a registry entry the name on disk is used. That ends in ".kz", so it fails the picture
  // test below and the plain icon stays.
  WideString original = name;
  uid::TYOXURIRegistry row;
  if (const int index = store->find_uri_entry(path); index >= 0 && store->uri_entry_at(index, row))
    original = row.original;
  // The whole picture is decrypted into memory: a file past the limit keeps
  // the plain icon.
  constexpr off_t kMaxPreviewBytes = 64 << 20;
  // The size is checked before any decryption; a file of exactly 64 << 20 = 67108864 bytes still
  // passes. Folders and special files are turned away as well.
  struct stat st {};
  if (!is_picture_name(original) || ::stat(wide_to_utf8(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size > kMaxPreviewBytes)
    return stream;
  ByteString picture;
  try {
    if (!store->decrypt_file_to_stream(path, picture)) return stream;
  } catch (const std::exception&) {
    return stream;
  }
  ByteString preview = g_shell_images->picture_icon_stream(picture);
  return preview.empty() ? stream : preview;
}

}  // namespace

bool is_picture_name(const WideString& name) {
  for (const std::u16string_view e : {u".bmp", u".gif", u".jpg", u".png"})
    if (ends_with_no_case(name, e)) return true;
  return false;
}

// Bit 0x10 admits items that are not folders, 0x08 admits dot names, and 0x02 admits dot names
// that begin with "RECYCL" after the dot. The last one matters only together with 0x08, since dot
// names are otherwise refused a line earlier. Flags 19 (0x13) accept "note.txt" and refuse
// ".note"; flags 7 accept folders without a leading dot and no files.
bool shell_item_accepted(const WideString& name, bool is_folder, std::uint16_t flags) {
  const bool hidden = !name.empty() && name[0] == u'.';
  if (!((flags & 0x10) || is_folder)) return false;
  if (!((flags & 0x08) || !hidden)) return false;
  return (flags & 0x02) || !(hidden && starts_with_no_case(name.substr(1), u"RECYCL"));
}

void tfs::refresh_drives() {
  // Keeps a handler of on_drives_changed that calls back in here from starting a second refresh
  // inside the first.
  if (m_refreshing_drives) return;
  m_refreshing_drives = true;
  // Without a handler m_drives stays as it was, so the first refresh after one is set still
  // reports the difference.
  if (on_drives_changed) {
    std::vector<TDriveInformation> next;
    for (const auto& d : platform::list_drives(mount_table, sys_block)) {
      // With list_drives off the new list is empty, which counts as a change if drives were known
      // before.
      if (!list_drives) break;
      if (!list_removable_drives && (d.removable || d.cdrom)) continue;
      next.push_back({utf8_to_wide(d.display_name), utf8_to_wide(d.root), d.cdrom ? 2 : (d.removable ? 1 : 0)});
    }
    const bool changed = next != m_drives;
    // Stored before the handler runs, so that it sees the new list.
    m_drives = std::move(next);
    if (changed) on_drives_changed();
  }
  m_refreshing_drives = false;
}

void tfs::scan_desktop_items() {
  // Cleared first: a missing desktop folder or a failed read leaves an empty list, not the
  // previous one.
  m_desktop_items.clear();
  const WideString desktop = desktop_directory();
  if (desktop.empty()) return;
  const auto items = platform::desktop_items(std::filesystem::path(wide_to_utf8(desktop)));
  if (!items) return;
  for (const auto& item : *items) {
    const WideString name = utf8_to_wide(item.name);
    // Every item is passed as a folder, so plain files are kept too; flags 7 then drop just the
    // dot names.
    if (!shell_item_accepted(name, true, 7)) continue;
    WideString lower = name;
    for (char16_t& c : lower)
      if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    m_desktop_items.push_back({name, lower, utf8_to_wide(item.path.string())});
  }
}

// Changes are collected by polling: the timer reads what the notifier has gathered and hands it to
// on_shell_change one by one. The results of the watch calls are ignored, so a folder that cannot
// be watched does not keep the timer from starting.
void tfs::set_notifier(bool on, const WideString& folder) {
  if (!on) {
    m_notifier_timer.set_enabled(false);
    m_notifier.stop();
    return;
  }
  if (!folder.empty()) (void)m_notifier.watch(std::filesystem::path(wide_to_utf8(folder)));
  (void)m_notifier.watch_mounts(mount_table);
  m_notifier_timer.set_interval(kNotifierPollMs);
  m_notifier_timer.set_on_timer([this] {
    for (const auto& c : m_notifier.read_changes())
      on_shell_change(c.event, utf8_to_wide(c.path), utf8_to_wide(c.old_path));
  });
  m_notifier_timer.set_enabled(true);
}

// Drive events go to refresh_drives; the others are filtered and passed to whichever handlers are
// set.
void tfs::on_shell_change(platform::ShellEvent event, const WideString& path, const WideString& old_path) {
  using platform::ShellEvent;
  if (is_drive_event(event)) {
    refresh_drives();
    return;
  }
  switch (event) {
    case ShellEvent::file_changed:
      if (ignore_thumbs_db && is_thumbs_db(path)) return;
      // A change can be read after its file has gone, so the file must still exist to be reported.
      if (file_exists(path) && on_changed) on_changed(path);
      return;
    case ShellEvent::file_deleted:
    case ShellEvent::folder_deleted:
      m_last_deleted = path;
      if (on_deleted) on_deleted(path);
      return;
    case ShellEvent::file_created: {
      const WideString name = last_component(path);
      // Tested as a non-folder, so filter_flags needs bit 0x10 for any new file to be announced.
      if (!shell_item_accepted(name, false, filter_flags)) return;
      // A file the view already lists is not announced twice, and its icon is not built.
      if (on_is_listed && on_is_listed(name)) return;
      if (on_created) on_created(path, created_file_icon(path, name));
      return;
    }
    case ShellEvent::folder_created:
      if (on_folder_created) on_folder_created(last_component(path), path, 0, 1, 1);
      return;
    case ShellEvent::file_renamed:
    case ShellEvent::folder_renamed:
      if (on_renamed)
        on_renamed(event == ShellEvent::file_renamed ? RenamedKind::file : RenamedKind::folder, path, old_path);
      return;
    default:
      return;
  }
}

// stat follows symbolic links, so a link to a regular file counts as a file and a broken link does
// not.
bool tfs_shell::file_exists(const WideString& path) const {
  struct stat st {};
  return !path.empty() && ::stat(wide_to_utf8(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool tfs_shell::directory_exists(const WideString& path) const {
  struct stat st {};
  return !path.empty() && ::stat(wide_to_utf8(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void tfs_shell::get_current_folder(WideString& out) const { out = fixed_folder_on ? fixed_folder : displayed_folder; }

// Coarser than the tfs handler: creations and renames arrive through on_changed like any other
// change. Drive events are handed to g_fs, which keeps the drive list.
void tfs_shell::on_shell_change(platform::ShellEvent event, const WideString& path) {
  using platform::ShellEvent;
  if (is_drive_event(event)) {
    if (g_fs != nullptr) g_fs->refresh_drives();
    return;
  }
  if (event == ShellEvent::file_changed && ignore_thumbs_db && is_thumbs_db(path)) return;
  // Deleted paths are recorded here too, before the split below.
  m_last_changed = path;
  if (event == ShellEvent::file_deleted || event == ShellEvent::folder_deleted) {
    if (on_deleted) on_deleted(path);
    return;
  }
  if (on_changed) on_changed(path);
}

}  // namespace nelvo::fs

namespace nelvo::fs {

// Both views get the notification if they have a handler; the tag tells them which item it belongs
// to.
void raise_thumbnail(std::intptr_t tag, const ByteString& icon_stream) {
  if (g_fs_shell != nullptr && g_fs_shell->on_thumbnail) g_fs_shell->on_thumbnail(tag, icon_stream);
  if (g_fs != nullptr && g_fs->on_thumbnail) g_fs->on_thumbnail(tag, icon_stream);
}

}  // namespace nelvo::fs
