// The local file helpers of tfs: plain local paths, no error reports.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string_view>

#include <fmt/core.h>

#include "core/util.h"
#include "fs/fs.h"
#include "fs/local_io.h"

namespace nelvo::fs {

namespace {

// Each entry is an extension with its dot, closed by ";". A lookup searches for the whole ".ext;"
// text, so a new entry needs both marks, the last one in the list included.
constexpr std::string_view kAudio =
    ".mp3; .vqf; .wav; .voc; .mod; .ra; .ram; .mid; .au; .ogg; .mp2; .mpc; .wma; .ape; .flac; .shn; .mmf; .m4p; "
    ".m4a; .aiff;";
constexpr std::string_view kVideo =
    ".flv; .fla; .mp4; .mkv; .avi; .mov; .mpg; .swf; .3gp; .divx; .fli; .flc; .lsf; .m1v; .mpa; .mpe; .mpeg; "
    ".ogm; .qt; .rm; .ts; .viv; .vivo; .wmv; .wma; .asf; .m4p; .m4a;";
constexpr std::string_view kImage = ".bmp; .img; .gif; .jpeg; .jpg; .png; .psd; .psp; .tga; .tif; .tiff;";
constexpr std::string_view kDocument = ".book; .doc; .lit; .pdf; .pps; .ppt; .ps; .rtf; .wri;";
constexpr std::string_view kArchive = ".ace; .cab; .iso; .rar; .tar; .zip;";
constexpr std::string_view kOtherShareable = ".pgp; .torrent;";

// Ties one extension list to the number that file_category answers for it.
struct Category {
  std::string_view list;
  std::uint8_t number;
};
// The order decides for extensions that stand in two lists: ".wma", ".m4p" and ".m4a" are in both
// the audio and the video list and get 1, because audio is searched first.
constexpr Category kCategories[] = {{kAudio, 1}, {kVideo, 5}, {kImage, 7}, {kDocument, 6}, {kArchive, 3}};

// Holds a descriptor for the length of a call.
class Fd {
 public:
  explicit Fd(int fd) : m_fd(fd) {}
  ~Fd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  // A copy would close the same descriptor number a second time, perhaps after the system has
  // given it to another file.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return m_fd; }
  explicit operator bool() const { return m_fd >= 0; }

 private:
  int m_fd;
};

std::string narrow(const WideString& path) { return wide_to_utf8(path); }

// Unix seconds of a modification time as the DOS date and time of the local
// clock carries it (two-second resolution, years 1980 to 2107), read back
// as if it were UTC; 0 outside the DOS range.
std::uint32_t dos_rounded(time_t when) {
  std::tm local{};
  if (::localtime_r(&when, &local) == nullptr) return 0;
  // tm_year counts from 1900, so 124 stands for 2024.
  const int year = local.tm_year + 1900;
  if (year < 1980 || year > 2107) return 0;
  // Clearing the lowest bit gives the two-second steps: 37 becomes 36, and 36 stays.
  local.tm_sec &= ~1;
  local.tm_isdst = 0;
  // timegm takes the local fields as UTC, so the result is off from the true time by the zone
  // offset: 14:05:37 on a clock two hours ahead of UTC gives the seconds of 14:05:36 UTC, not of
  // 12:05:36.
  return static_cast<std::uint32_t>(::timegm(&local));
}

// Moves each line ended by CR LF into the list, without the CR LF, and keeps the rest for the next
// block: "ab\r\ncd" adds "ab" and leaves "cd". A CR at the end of one block with its LF in the
// next is still found, since the CR stays in the buffer.
void cut_lines(ByteString& buffer, core::TSafeStringList& list) {
  std::size_t start = 0;
  for (;;) {
    const auto at = buffer.find("\r\n", start);
    if (at == ByteString::npos) break;
    list.Add(buffer.substr(start, at - start));
    start = at + 2;
  }
  buffer.erase(0, start);
}

// A file the tree walk may delete: a link (removed, never followed), or a
// regular file this process can open for writing that no other handle holds.
bool may_delete_entry(int folder_fd, const char* name) {
  struct stat st {};
  // Links are settled first, because the open below refuses them through O_NOFOLLOW.
  if (::fstatat(folder_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return true;
  // O_NONBLOCK keeps the open from waiting on a pipe or device; the S_ISREG test then turns such
  // entries down.
  Fd fd(::openat(folder_fd, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return false;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // The lock serves as a test only: Fd closes the descriptor on return, and the lock goes with it.
  return take_share_lock(fd.get(), smExclusive);
}

// The walk works on descriptors, so a folder swapped for a link while it runs
// is removed as a link, never entered.
bool delete_tree(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  // The callback answers true for an entry that has to stay, hence the negation.
  return core::remove_tree_at(AT_FDCWD, path.c_str(),
                              [](int folder_fd, const char* name) { return !may_delete_entry(folder_fd, name); });
}

// Works from the bottom up: subfolders go first, so a folder that held nothing but empty folders
// is empty itself when its own rmdir comes. With a/b/c and no files, c goes, then b, then a.
void remove_empty(const std::string& path) {
  {
    // The inner block ends the use of the directory handle before the folder is removed.
    DirHandle dir(path);
    while (const dirent* e = dir.next()) {
      if (is_dot_name(e->d_name) || !is_real_folder(dir.fd(), *e)) continue;
      remove_empty(join_path(path, e->d_name));
    }
  }
  (void)::rmdir(path.c_str());  // a folder that still holds something stays
}

}  // namespace

// Returns the number of the first list that holds the extension, or 0 for none. The comparison is
// exact, so ".mp3" gives 1 and ".MP3" gives 0.
std::uint8_t tfs::file_category(const ByteString& extension) {
  // A name without extension would find the bare ";" in the first list.
  if (extension.empty()) return 0;
  // The closing ";" stops a match on a mere beginning: ".ra;" is not found inside ".ram;".
  const ByteString key = extension + ";";
  for (const Category& c : kCategories)
    if (c.list.find(key) != std::string_view::npos) return c.number;
  return 0;
}

bool tfs::is_shareable_extension(const ByteString& extension) {
  // Asks for at least a dot and two characters: ".ra" goes on to the lists, ".c" does not.
  if (extension.size() < 3) return false;
  return file_category(extension) != 0 || kOtherShareable.find(extension + ";") != std::string_view::npos;
}

// The mark counts anywhere in the name, so "old_sync_1" qualifies as well as "sync_1".
bool tfs::is_sync_name(const ByteString& name) { return name.find("sync_") != ByteString::npos; }

// Appends the lines to the list without clearing it. Throws EFSError when the file cannot be
// opened or the share lock is refused.
void tfs::read_lines_from_file(const WideString& path, core::TSafeStringList& list) {
  const std::string p = narrow(path);
  Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw EFSError(fmt::format("Cannot open file \"{}\". {}", p, std::strerror(errno)));
  if (!take_share_lock(fd.get(), smDenyWrite))
    throw EFSError(fmt::format("Cannot open file \"{}\". {}", p, std::strerror(EWOULDBLOCK)));
  ByteString buffer;
  char block[512];
  for (;;) {
    const ssize_t n = ::read(fd.get(), block, sizeof block);
    // A signal arrived before any data did; the read is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a read error ends the reading quietly
    buffer.append(block, static_cast<std::size_t>(n));
    cut_lines(buffer, list);
    // A short block is taken as the end of the file: 1300 bytes come as 512, 512 and 276, and the
    // last one ends the loop. A file of exactly 1024 bytes needs a third read that returns 0.
    if (static_cast<std::size_t>(n) < sizeof block) break;
  }
}

// Reads from position to the end of the stream in the same block steps as the file version. The
// caller's position moves with each block and ends at stream.size(); a position already there or
// beyond adds nothing.
void tfs::read_lines_from_stream(const ByteString& stream, std::size_t& position, core::TSafeStringList& list) {
  ByteString buffer;
  while (position < stream.size()) {
    const std::size_t n = std::min<std::size_t>(512, stream.size() - position);
    buffer.append(stream, position, n);
    position += n;
    cut_lines(buffer, list);
    if (n < 512) break;
  }
}

// 0 stands for an empty file and also for one that cannot be opened for reading.
std::uint64_t tfs::file_size(const WideString& path) {
  Fd fd(::open(narrow(path).c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

// Looks the path up without opening it, so the file itself need not be readable. Folders and
// failures give 0.
std::uint32_t tfs::file_time_by_search(const WideString& path) {
  struct stat st {};
  if (::stat(narrow(path).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return 0;
  return dos_rounded(st.st_mtime);
}

// Opens the path first, so it needs read permission; unlike file_time_by_search it has no folder
// test and gives a folder's time too.
std::uint32_t tfs::file_time_by_handle(const WideString& path) {
  Fd fd(::open(narrow(path).c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) return 0;
  return dos_rounded(st.st_mtime);
}

// Tries the real thing instead of reading permission bits: the file must open for reading and
// writing and grant an exclusive lock. Nothing is created or truncated, and a link is followed to
// its target.
bool tfs::is_file_writable(const WideString& path) {
  Fd fd(::open(narrow(path).c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return take_share_lock(fd.get(), smExclusive);
}

// Reports on the file system that holds "/". When the query fails, both outputs keep the values
// the caller put there.
void tfs::disk_free_space(std::uint64_t& free_for_caller, std::uint64_t& total) {
  std::uint64_t a = 0, t = 0, f = 0;
  if (get_disk_free_space(u"/", a, t, f)) {
    free_for_caller = a;
    total = t;
  }
}

bool tfs::get_disk_free_space(const WideString& folder, std::uint64_t& free_for_caller, std::uint64_t& total,
                              std::uint64_t& free) {
  struct statvfs v {};
  if (::statvfs(narrow(folder).c_str(), &v) != 0) return false;
  // Block counts are in units of f_frsize: 1000 blocks of 4096 make 4096000 bytes. f_bavail leaves
  // out the blocks reserved for privileged users, which f_bfree includes. The cast comes before
  // the multiplication, so the product is formed in 64 bits.
  free_for_caller = static_cast<std::uint64_t>(v.f_bavail) * v.f_frsize;
  total = static_cast<std::uint64_t>(v.f_blocks) * v.f_frsize;
  free = static_cast<std::uint64_t>(v.f_bfree) * v.f_frsize;
  return true;
}

bool tfs::delete_folder_tree(const WideString& path) {
  // Trailing slashes are cut because lstat on "link/" would look at the folder behind the link
  // instead of the link. "/" alone stays as it is.
  std::string p = narrow(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return !p.empty() && delete_tree(p);
}

// Deletes the subfolders one by one and then the whole tree, ignoring the results, so a subfolder
// that cannot be removed does not keep the others from being tried.
void tfs::clear_folder_tree(const WideString& path) {
  std::string p = narrow(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty()) return;
  struct stat st {};
  if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    // The names are collected first, so the folder is not changed while it is being read.
    std::vector<std::string> folders;
    {
      DirHandle dir(p);
      while (const dirent* e = dir.next())
        if (!is_dot_name(e->d_name) && is_real_folder(dir.fd(), *e)) folders.push_back(join_path(p, e->d_name));
    }
    for (const std::string& f : folders) (void)delete_tree(f);
  }
  (void)delete_tree(p);
}

void tfs::remove_empty_folders(const WideString& path) {
  std::string p = narrow(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  struct stat st {};
  // lstat does not follow a link, so a link to a folder is left alone. The starting folder itself
  // is removed too if it ends up empty.
  if (p.empty() || ::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  remove_empty(p);
}

}  // namespace nelvo::fs
