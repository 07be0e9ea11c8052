// tfs as a storage-location adapter over the local POSIX file system.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

// Has to come before the include: it maps the generic pcre2 names to the 8-bit functions, which
// take the UTF-8 bytes used here.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "core/dispatcher.h"
#include "fs/fs.h"
#include "fs/local_io.h"

namespace nelvo::fs {

namespace {

namespace stdfs = std::filesystem;

WideString errno_text(int code) { return utf8_to_wide(std::strerror(code)); }

// The descriptor of one of tfs's own streams; -1 for any other stream.
int fd_of(TStream* stream) {
  // dynamic_cast of a null pointer yields null, so a null stream also ends as -1, which the stream
  // methods below treat as nothing to work on.
  auto* s = dynamic_cast<tfs_file_stream*>(stream);
  return s != nullptr ? s->fd() : -1;
}

// Checks that offset and count describe a part inside the buffer: with size 10, offset 4 and count
// 6 fit, count 7 does not. The sum is formed in size_t, since two large 32-bit signed values could
// overflow.
bool buffer_holds(std::size_t size, std::int32_t offset, std::int32_t count) {
  return offset >= 0 && count >= 0 && static_cast<std::size_t>(offset) + static_cast<std::size_t>(count) <= size;
}

// The last component of a path (one trailing delimiter ignored).
std::string last_component(std::string p) {
  // "/a/b/" and "/a/b" both give "b". The root "/" keeps its slash here and comes out as an empty
  // name.
  if (p.size() > 1 && p.back() == '/') p.pop_back();
  const auto at = p.rfind('/');
  return at == std::string::npos ? p : p.substr(at + 1);
}

// A compiled listing expression; no match when it failed to compile.
class Pattern {
 public:
  explicit Pattern(const std::string& expression) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    // The error code and offset must be passed but are not looked at; a null m_code is the only
    // trace of a failed compile, and matches then answers false for each name.
    m_code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression.data()), expression.size(), PCRE2_UTF,
                           &error, &offset, nullptr);
    if (m_code != nullptr) m_data = pcre2_match_data_create_from_pattern(m_code, nullptr);
  }
  ~Pattern() {
    if (m_data != nullptr) pcre2_match_data_free(m_data);
    if (m_code != nullptr) pcre2_code_free(m_code);
  }
  // The destructor frees both pcre2 objects, so a copy would free them twice.
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  bool matches(const std::string& name) const {
    if (m_code == nullptr || m_data == nullptr) return false;
    // The expression may match any part of the name: "txt" finds "a.txt.bak". PCRE2_NOTEMPTY
    // rejects an empty match, so "a*" does not accept "bbb". Negative results cover both no match
    // and an error, such as a name that is not valid UTF-8.
    return pcre2_match(m_code, reinterpret_cast<PCRE2_SPTR>(name.data()), name.size(), 0, PCRE2_NOTEMPTY, m_data,
                       nullptr) >= 0;
  }

 private:
  pcre2_code* m_code = nullptr;
  pcre2_match_data* m_data = nullptr;
};

// Shell wildcards: "*.*" (and "*") match every name, whether it has a dot
// or not; the rest follows fnmatch, case-sensitive as the file system is.
bool mask_matches(const std::string& mask, const char* name) {
  if (mask == "*.*" || mask == "*") return true;
  // With no flags set, a leading dot is an ordinary character: "*rc" finds ".bashrc".
  return ::fnmatch(mask.c_str(), name, 0) == 0;
}

// The part of a listing that stays the same through the recursion. The pointers are borrowed from
// list_entries, which keeps their targets alive until list_folder returns; pattern is null when no
// expression was given.
struct ListRequest {
  const std::vector<std::string>* masks;
  const Pattern* pattern;
  EntryList* out;
  bool recursive;
};

// Reads the folder once per mask and then, if asked, once more for its subfolders. Entries
// therefore come grouped by mask, those of subfolders last, and a name that fits two masks is
// added twice.
void list_folder(const std::string& folder, const std::string& prefix, const ListRequest& r) {
  for (const std::string& mask : *r.masks) {
    DirHandle dir(folder);
    if (!dir) return;  // a folder that cannot be searched adds nothing
    while (const dirent* e = dir.next()) {
      if (is_dot_name(e->d_name)) continue;
      if (!mask_matches(mask, e->d_name)) continue;
      if (r.pattern != nullptr && !r.pattern->matches(e->d_name)) continue;
      struct stat st {};
      // An entry that cannot be examined, for instance because it has gone since the folder was
      // read, is left out.
      if (!entry_stat(dir.fd(), e->d_name, st)) continue;
      auto info = std::make_unique<TElFSEntryInformation>();
      fill_entry(e->d_name, st, *info);
      // full_name is relative to the start of the listing: prefix "sub" and entry "a.txt" give
      // "sub/a.txt", while the path of the listed folder is not part of it.
      info->full_name = utf8_to_wide(prefix.empty() ? std::string(e->d_name) : prefix + "/" + e->d_name);
      r.out->push_back(std::move(info));
    }
  }
  if (!r.recursive) return;
  // Subfolders get their own pass that looks at neither masks nor pattern, so "*.txt" still finds
  // docs/a.txt although "docs" does not fit the mask.
  DirHandle dir(folder);
  if (!dir) return;
  while (const dirent* e = dir.next()) {
    if (is_dot_name(e->d_name) || !is_real_folder(dir.fd(), *e)) continue;
    list_folder(join_path(folder, e->d_name), prefix.empty() ? std::string(e->d_name) : prefix + "/" + e->d_name, r);
  }
}

}  // namespace

tfs_file_stream::~tfs_file_stream() {
  if (m_fd >= 0) ::close(m_fd);  // the flock goes with the descriptor
}

// Makes a path absolute against the current directory and tidies it as text only, so it need not
// exist: "/a/b/../c" becomes "/a/c" without looking whether b is a link. An empty path stays
// empty, which several callers rely on to turn it down.
void tfs::expand_path(const WideString& path, WideString& out) const {
  if (path.empty()) {
    out = path;
    return;
  }
  stdfs::path p(wide_to_utf8(path));
  if (!p.is_absolute()) {
    std::error_code ec;
    const stdfs::path here = stdfs::current_path(ec);
    // If the current directory cannot be determined, the path stays relative and is only
    // normalized.
    if (!ec) p = here / p;
  }
  std::string text = p.lexically_normal().string();
  // lexically_normal keeps a trailing delimiter as given; keep it so.
  out = utf8_to_wide(text);
}

// stat follows links, so a link to a regular file counts and a dangling link does not.
bool tfs::file_exists(const WideString& path) const {
  WideString full;
  expand_path(path, full);
  struct stat st {};
  return !full.empty() && ::stat(wide_to_utf8(full).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// As with file_exists, a link counts as what it points to.
bool tfs::directory_exists(const WideString& path) const {
  WideString full;
  expand_path(path, full);
  struct stat st {};
  return !full.empty() && ::stat(wide_to_utf8(full).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// On kOk the stream belongs to the caller until close_file. On each failure stream stays null, a
// message is reported and a code is returned. When fmCreate is set, the read and write bits play
// no part in choosing the open flags.
int tfs::open_file(const WideString& path, std::uint32_t mode, TStream*& stream, int share) {
  stream = nullptr;
  WideString full;
  expand_path(path, full);
  const std::string p = wide_to_utf8(full);
  int flags = O_CLOEXEC;
  if (mode & fmCreate) {
    if (file_exists(full)) {
      report(u"File already exists");
      return kAlreadyExists;
    }
    // A new file of size 0; O_EXCL keeps a file made meanwhile (or a link
    // planted there) untouched.
    flags |= O_RDWR | O_CREAT | O_EXCL;
  } else if ((mode & fmWrite) && (mode & fmRead)) {
    flags |= O_RDWR;
  } else if (mode & fmWrite) {
    flags |= O_WRONLY;
  } else {
    // Also the choice when neither fmRead nor fmWrite is set.
    flags |= O_RDONLY;
  }
  // The permissions matter only when a file is created, and the process's umask is taken off them.
  const int fd = ::open(p.c_str(), flags, 0666);
  if (fd < 0) {
    // errno is saved at once, since building the message could change it.
    const int code = errno;
    // Reached for names that file_exists does not count as files, such as a folder or a dangling
    // link, and for a file created since that check.
    if (code == EEXIST) {
      report(u"File already exists");
      return kAlreadyExists;
    }
    report(utf8_to_wide("Cannot open file \"" + p + "\". ") + errno_text(code));
    return kAccessDenied;
  }
  // From here on the stream object owns the descriptor, so the early returns below close it.
  auto file = std::make_unique<tfs_file_stream>(fd);
  struct stat st {};
  // Opening a folder read-only succeeds, so the type has to be tested afterwards. The EISDIR text
  // is used for whatever is not a regular file.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    report(utf8_to_wide("Cannot open file \"" + p + "\". ") + errno_text(EISDIR));
    return kAccessDenied;
  }
  // The lock comes before any truncation, so a file that someone else holds
  // is never cut short.
  if (!take_share_lock(fd, share)) {
    report(u"Access denied");
    return kAccessDenied;
  }
  // Truncation wins if fmAppend is set as well. Appending only places the position at the end
  // once; a later seek can move it away.
  if (mode & fmTruncate) {
    if (::ftruncate(fd, 0) != 0) {
      report(errno_text(errno));
      return kAccessDenied;
    }
  } else if (mode & fmAppend) {
    ::lseek(fd, 0, SEEK_END);
  }
  stream = file.release();
  return kOk;
}

// Deleting the stream closes its descriptor, and with it the lock, so the pointer must not be used
// afterwards. A null stream does nothing.
void tfs::close_file(TStream* stream) { delete stream; }

// Keeps reading until count bytes are there or the file ends: asked for 1000 with 300 left, it
// returns 300. offset is a place in the buffer, not in the file. A foreign stream or a range
// outside the buffer gives 0 without a report.
std::int32_t tfs::read(TStream* stream, std::span<std::uint8_t> buffer, std::int32_t offset, std::int32_t count) {
  const int fd = fd_of(stream);
  if (fd < 0 || !buffer_holds(buffer.size(), offset, count)) return 0;
  std::int32_t done = 0;
  while (done < count) {
    const ssize_t n = ::read(fd, buffer.data() + offset + done, static_cast<std::size_t>(count - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      report(errno_text(errno));
      // The bytes read before the error still count, and the position in the file has moved past
      // them.
      return done;
    }
    if (n == 0) break;
    done += static_cast<std::int32_t>(n);
  }
  return done;
}

// The counterpart of read: the system may take fewer bytes than offered, so the loop offers the
// remainder again. A result below count means that an error was reported or the arguments were
// refused.
std::int32_t tfs::write(TStream* stream, std::span<const std::uint8_t> buffer, std::int32_t offset,
                        std::int32_t count) {
  const int fd = fd_of(stream);
  if (fd < 0 || !buffer_holds(buffer.size(), offset, count)) return 0;
  std::int32_t done = 0;
  while (done < count) {
    const ssize_t n = ::write(fd, buffer.data() + offset + done, static_cast<std::size_t>(count - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      report(errno_text(errno));
      return done;
    }
    done += static_cast<std::int32_t>(n);
  }
  return done;
}

// Asks the open descriptor, not a path, and returns -1 when there is no size to give.
std::int64_t tfs::get_size(TStream* stream) {
  const int fd = fd_of(stream);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return -1;
  return st.st_size;
}

void tfs::set_size(TStream* stream, std::int64_t size) {
  const int fd = fd_of(stream);
  if (fd < 0) return;
  // A negative size never reaches ftruncate and is reported as EINVAL. Growing a file fills the
  // new part with zeros, and the stream's position does not move either way.
  if (size < 0 || ::ftruncate(fd, size) != 0) report(errno_text(size < 0 ? EINVAL : errno));
}

std::int64_t tfs::get_position(TStream* stream) {
  const int fd = fd_of(stream);
  // A move by 0 from the current place only reads the position.
  return fd < 0 ? -1 : ::lseek(fd, 0, SEEK_CUR);
}

std::int64_t tfs::seek(TStream* stream, int origin, std::int64_t offset) {
  const int fd = fd_of(stream);
  if (fd < 0) return -1;
  // Origin 1 counts from the current position, 2 from the end, and other values from the start. In
  // a file of 100 bytes, origin 2 with offset -10 leads to 90; a target before the start fails and
  // leaves the position as it was.
  const int whence = origin == 1 ? SEEK_CUR : (origin == 2 ? SEEK_END : SEEK_SET);
  const off_t at = ::lseek(fd, offset, whence);
  if (at < 0) {
    report(errno_text(errno));
    return -1;
  }
  return at;
}

// The three outputs are written only on success. A failed read answers kSystemError plus the
// error's code, and no message is reported.
int tfs::get_file_times(const WideString& path, double& creation, double& modification, double& access) {
  if (!is_active()) return kNotActive;
  WideString full;
  expand_path(path, full);
  const auto t = read_file_times(wide_to_utf8(full));
  if (!t) return kSystemError + t.error().code;
  creation = t->creation;
  modification = t->modification;
  access = t->access;
  return kOk;
}

int tfs::delete_file(const WideString& path) {
  WideString full;
  expand_path(path, full);
  const std::string p = wide_to_utf8(full);
  struct stat st {};
  // lstat looks at the link itself, so a dangling link can be deleted. A folder is answered as not
  // found; remove_directory is the method for those.
  if (p.empty() || ::lstat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    report(u"File not found");
    return kFileNotFound;
  }
  if (::unlink(p.c_str()) != 0) {
    report(u"Access denied");
    return kAccessDenied;
  }
  return kOk;
}

int tfs::rename(const WideString& old_path, const WideString& new_path) {
  WideString from, to;
  expand_path(old_path, from);
  expand_path(new_path, to);
  const auto moved = move_no_replace(wide_to_utf8(from), wide_to_utf8(to));
  if (moved) return kOk;
  const int error = moved.error().code;
  struct stat st {};
  // ENOENT can mean a missing source or a missing folder on the target side. Looking for the
  // source once more tells the two apart.
  if (error == ENOENT && ::lstat(wide_to_utf8(from).c_str(), &st) != 0) {
    report(u"File not found");
    return kFileNotFound;
  }
  if (error == ENOENT || error == ENOTDIR) {
    report(u"Path not found");
    return kPathNotFound;
  }
  report(u"Access denied");
  return kAccessDenied;
}

// Creates missing parents first by calling itself: for "/a/b/c" with only "/a" present, it makes
// "/a/b" and then "/a/b/c". The recursion ends at a parent that exists or is empty.
int tfs::make_directory(const WideString& path) {
  if (path.empty()) {
    report(u"Path not found");
    return kPathNotFound;
  }
  WideString folder = path;
  // Without this cut, "/a/b/" would end in an empty last component instead of "b". The root keeps
  // its only character.
  if (folder.size() > 1 && folder.back() == delimiter()) folder.pop_back();
  if (directory_exists(folder)) {
    report(u"Path already exists");
    return kAlreadyExists;
  }
  WideString parent, name;
  split_path(folder, parent, name);
  // The result can be ignored: if the parent is still missing, the mkdir below fails with ENOENT
  // and gives the answer.
  if (!parent.empty() && !directory_exists(parent)) (void)make_directory(parent);
  WideString full;
  expand_path(path, full);
  if (::mkdir(wide_to_utf8(full).c_str(), 0777) == 0) return kOk;
  if (errno == ENOENT || errno == ENOTDIR) {
    report(u"Path not found");
    return kPathNotFound;
  }
  report(u"Access denied");
  return kAccessDenied;
}

int tfs::remove_directory(const WideString& path) {
  WideString full;
  expand_path(path, full);
  const std::string p = wide_to_utf8(full);
  struct stat st {};
  if (p.empty() || ::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    report(u"Path not found");
    return kPathNotFound;
  }
  // rmdir takes only an empty folder, so one that still has entries ends as kAccessDenied.
  if (::rmdir(p.c_str()) != 0) {
    report(u"Access denied");
    return kAccessDenied;
  }
  return kOk;
}

int tfs::get_entry_info(const WideString& path, TElFSEntryInformation& info) {
  WideString full;
  expand_path(path, full);
  const std::string p = wide_to_utf8(full);
  struct stat st {};
  if (p.empty() || !entry_stat(AT_FDCWD, p.c_str(), st)) {
    // errno has to be read right after entry_stat, before another call can change it. An empty
    // path made no system call, so it gets its code here.
    const int error = p.empty() ? ENOENT : errno;
    if (error == ENOENT) return kFileNotFound;
    if (error == ENOTDIR) return kPathNotFound;
    return kSystemError + error;
  }
  fill_entry(last_component(p).c_str(), st, info);
  info.full_name = info.name;
  double c = 0, m = 0, a = 0;
  // When the times cannot be had, for instance because the adapter is not active, info keeps what
  // fill_entry left and the answer is still kOk.
  if (get_file_times(full, c, m, a) == kOk) {
    info.creation_time = c;
    info.modification_time = m;
    info.access_time = a;
  }
  return kOk;
}

// Changes only what the flags name; with none of the tested flags set it returns kOk and touches
// nothing.
int tfs::set_entry_info(const WideString& path, const TElFSEntryInformation& info, std::uint32_t flags_) {
  WideString full;
  expand_path(path, full);
  const std::string p = wide_to_utf8(full);
  int answer = kOk;
  if (flags_ & eiAttributes) {
    struct stat st {};
    answer = kOk;
    if (::stat(p.c_str(), &st) != 0) {
      answer = kSystemError;
    } else {
      mode_t mode = st.st_mode & 07777;
      // Only the owner's write bit changes: 0664 becomes 0464 when read-only is set, and clearing
      // it gives 0664 again. The other permission bits are carried over.
      mode = (info.attributes & faReadOnly) ? (mode & ~S_IWUSR) : (mode | S_IWUSR);
      if (::chmod(p.c_str(), mode) != 0) answer = kSystemError;
    }
  }
  if (flags_ & (eiModificationTime | eiCreationTime | eiAccessTime)) {
    // A time whose flag is not set is passed as null instead of the value in info.
    const auto set = set_times(p, (flags_ & eiModificationTime) ? &info.modification_time : nullptr,
                               (flags_ & eiAccessTime) ? &info.access_time : nullptr);
    answer = set ? kOk : kSystemError + set.error().code;
  }
  return answer;
}

// Appends to out without clearing it. The answer is true even when the folder cannot be opened or
// the expression does not compile; both simply add nothing.
bool tfs::list_entries(const WideString& folder, const WideString& relative_prefix, EntryList& out, bool recursive,
                       const std::vector<WideString>& masks, const WideString& regex) {
  std::vector<std::string> narrow_masks;
  std::unique_ptr<Pattern> pattern;
  if (!regex.empty()) {
    pattern = std::make_unique<Pattern>(wide_to_utf8(regex));
    // With an expression the caller's masks are ignored. The single mask lets each name through,
    // so the folder is read once and the pattern alone decides.
    narrow_masks.emplace_back("*.*");
  } else {
    for (const WideString& m : masks) narrow_masks.push_back(wide_to_utf8(m));
  }
  const ListRequest request{&narrow_masks, pattern.get(), &out, recursive};
  list_folder(wide_to_utf8(folder), wide_to_utf8(relative_prefix), request);
  return true;
}

// Fills search_results anew: first a record for the folder itself, then one for each entry in it
// that is not a folder. An empty folder argument lists the drive roots instead.
bool tfs::search(const WideString& folder) {
  searching = true;
  search_results.clear();
  try {
    if (!folder.empty()) {
      WideString listed = folder;
      // The entry paths below are formed by plain joining, so the delimiter must be there: "/a"
      // becomes "/a/", and its file b becomes "/a/b".
      if (listed.back() != delimiter()) listed.push_back(delimiter());
      TAdvancedSearchRec own;
      own.is_folder = true;
      own.is_listed_folder = true;
      own.path = listed;
      search_results.push_back(own);
      const std::string p = wide_to_utf8(listed);
      DirHandle dir(p);
      // A folder that cannot be opened leaves its own record as the only result, and the search
      // still succeeds.
      if (dir) {
        while (const dirent* e = dir.next()) {
          if (is_dot_name(e->d_name)) continue;
          struct stat st {};
          if (!entry_stat(dir.fd(), e->d_name, st) || S_ISDIR(st.st_mode)) continue;
          TAdvancedSearchRec r;
          r.path = listed + utf8_to_wide(e->d_name);
          r.size = st.st_size;
          search_results.push_back(std::move(r));
        }
      }
    } else {
      for (const std::string& root : drive_roots()) {
        TAdvancedSearchRec r;
        r.is_folder = true;
        r.path = utf8_to_wide(root);
        search_results.push_back(std::move(r));
      }
    }
  } catch (const std::exception& e) {
    report(utf8_to_wide(e.what()));
    return false;
  }
  searching = false;
  search_done = true;
  return true;
}

// Takes the paths as given, without expand_path, and reports nothing; the caller has only 0 or -1
// to go by.
int tfs::rename_file(const WideString& old_path, const WideString& new_path) {
  return move_no_replace(wide_to_utf8(old_path), wide_to_utf8(new_path)) ? 0 : -1;
}

// The same move serves files and folders.
int tfs::rename_folder(const WideString& old_path, const WideString& new_path) {
  return rename_file(old_path, new_path);
}

// Turns a location address into a local path: the scheme, a 16-character id and "/home/a" give
// "/home/a". Text without the scheme comes back unchanged. An address with nothing after the id
// gives an empty string, which search takes as the request for the drive roots.
WideString tfs::local_path_from_uri(const WideString& text) {
  constexpr std::size_t kSchemeAndId = 23;  // "kzar://" and the 16-character location id
  auto lower = [](char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; };
  const std::u16string_view scheme = u"kzar://";
  if (text.size() < scheme.size()) return text;
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if (lower(text[i]) != scheme[i]) return text;
  if (text.size() <= kSchemeAndId) return {};  // a computer's root address: its drives
  WideString rest = text.substr(kSchemeAndId);
  // rest has at least one character here, because shorter texts have already returned. "home/a"
  // directly after the id becomes "/home/a".
  if (rest.front() != u'/') rest.insert(rest.begin(), u'/');
  return rest;
}

// --- Error delivery -------------------------------------------------------------

void tfs::report_error(const WideString& location_id_, const WideString& message) {
  {
    // There is room for one error: a second report before the timer fires replaces the first. The
    // lock keeps message and location together as a pair.
    std::lock_guard lock(m_report_lock);
    m_pending_location = location_id_;
    m_pending_message = message;
  }
  auto& main = core::MainDispatcher::instance();
  if (main.is_main_thread()) {
    m_timer.set_enabled(true);
  } else {
    // The posted call may run after this object is gone. It holds only a weak reference and
    // touches the timer only if m_alive still exists.
    std::weak_ptr<int> alive = m_alive;
    main.post([this, alive] {
      if (alive.lock()) m_timer.set_enabled(true);
    });
  }
}

bool tfs::error_pending() const {
  std::lock_guard lock(m_report_lock);
  // The location is the mark of a pending error, so a report with an empty location counts as
  // none, here and in on_timer.
  return !m_pending_location.empty();
}

void tfs::on_timer() {
  // Switched off first, so each report leads to one delivery and a report made during that
  // delivery can switch the timer on again.
  m_timer.set_enabled(false);
  WideString message, location;
  {
    std::lock_guard lock(m_report_lock);
    // Swapping with empty strings takes the error and clears the slot in one step. The handlers
    // run after the lock is released, so they may report a new error themselves.
    message.swap(m_pending_message);
    location.swap(m_pending_location);
  }
  if (!location.empty()) deliver_error(message, location);
}

// The error handler comes first, then the connection state of the location's adapter. A handler
// that is not set is skipped, and so is the state when no adapter is found for the location.
void tfs::deliver_error(const WideString& message, const WideString& location) {
  if (on_error) on_error(message, location);
  if (!on_connect_state) return;
  if (const AdapterPtr a = adapter_for_location(location)) on_connect_state(location, a->connected);
}

void tfs::raise_entry_removed(const WideString& name) {
  if (on_entry_removed) on_entry_removed(name);
}

}  // namespace nelvo::fs
