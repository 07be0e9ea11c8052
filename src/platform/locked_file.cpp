/*
 * Gives callers files that they can open, create, lock, read, write, rename and remove through OFD
 * locks and descriptor-relative calls, with switches that let tests break those calls on purpose.
 * A typical changing operation looks up an injected fault, refuses if a simulated power cut has
 * happened, records the old state, and then makes the system call. The crash mode keeps its
 * records in one global structure: writes and renames add to it, syncs clear what has become
 * durable, and the power cut rolls the real files back to it. A test begins the mode first, then
 * arms a cut, runs the code under test, plays the cut and ends the mode; beginning it drops a cut
 * armed earlier.
 */
#include "platform/locked_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/atomic_file.h"
#include "platform/positional_io.h"

namespace nelvo::platform {

namespace {

// The fault table is indexed by the numeric value of FileCall without a bounds check, so this has
// to stay above the largest enumerator.
constexpr std::size_t kCallKinds = 10;

// The test switches for one kind of call. Positions count from 1 and 0 means off: with nth 3 and
// error ENOSPC, calls one and two go through, the third fails with ENOSPC and the fourth goes
// through again.
struct Fault {
  std::atomic<int> nth{0};
  std::atomic<int> calls{0};
  std::atomic<int> error{0};
  // Number of the call at which the process kills itself; it shares the counter with nth, so both
  // are measured from the same start.
  std::atomic<int> kill_nth{0};
};
std::array<Fault, kCallKinds> g_faults;
// Number of the write that is cut short, or 0. It has no counter of its own and is compared with
// the count of FileCall::Write.
std::atomic<int> g_short_nth{0};
// How many bytes of that write still reach the file before ENOSPC is reported.
std::atomic<std::size_t> g_short_kept{0};

// The injected errno of this call, or 0. Every call is counted, armed or not.
int injected(FileCall call) {
  Fault& f = g_faults[static_cast<std::size_t>(call)];
  // The increment is one atomic step, so concurrent calls get different numbers and no two of them
  // can both match nth.
  const int n = ++f.calls;
  // SIGKILL cannot be caught, so no destructor or cleanup runs: the files stay exactly as the
  // calls before this one left them.
  if (f.kill_nth.load() != 0 && n == f.kill_nth.load()) ::raise(SIGKILL);
  if (f.nth.load() != 0 && n == f.nth.load()) return f.error.load();
  return 0;
}

Error fail(int code, const char* what, const std::filesystem::path& path) { return system_error(code, what, path); }

// --- the crash mode --------------------------------------------------------------------

using Inode = std::pair<dev_t, ino_t>;

// A file changed since its last sync: its own descriptor (kept open, so a
// file removed since can still be brought back) and what undoes the changes.
struct Tracked {
  // Owned by the record and closed by clear_tracking(). While it is open the inode cannot be
  // reused, which keeps the map key valid even after the last name is gone.
  int fd = -1;
  std::filesystem::path path;
  // The size at the last sync, or when the file was first tracked; a power cut brings the file
  // back to it.
  std::int64_t synced_size = 0;
  // Stays false for a file tracked merely because its folder was listed; power_cut() leaves the
  // content of such a file alone.
  bool changed = false;
  // The bytes that stood at an offset before one change. Bytes appended past the old end have no
  // entry, because cutting the file to synced_size removes them.
  struct Undo {
    std::int64_t at;
    std::string old;
  };
  std::vector<Undo> undo;
};

// The mutex guards the plain members. The two atomics are also read without it, so that normal
// operation pays for one load and no lock.
struct Crash {
  std::mutex lock;
  std::atomic<bool> on{false};
  std::atomic<bool> cut{false};
  CrashOrder order = CrashOrder::NamesAtFolderSync;
  // Number of the sync at which the power goes, counted from 1 over file and folder syncs
  // together; 0 means no cut is armed.
  int cut_at = 0;
  int syncs = 0;
  // A cut inside the sync: which sectors of the file it was syncing got to
  // the disk (empty: a cut before the sync), and that file once cut.
  std::function<bool(std::int64_t)> inside;
  // Set when a cut with a sector predicate lands on a file; it stays empty when the cut lands on a
  // folder sync, which then counts as a cut before the sync.
  std::optional<Inode> cut_file;
  // Keyed by device and inode rather than by path, so a rename does not separate a file from its
  // undo list.
  std::map<Inode, Tracked> files;
  // Folders whose names changed since their last sync: the names they held
  // then, regular files only.
  std::map<std::filesystem::path, std::map<std::string, Inode>> folders;
};
Crash g_crash;

// A folder's key in the records: its path with links resolved, so a folder
// reached by name and the same folder reached by descriptor are one.
std::filesystem::path normal_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(folder, ec).lexically_normal();
  // A trailing slash leaves an empty last component: "/a/b/" becomes "/a/b" here, so both
  // spellings give one key.
  if (!absolute.has_filename()) absolute = absolute.parent_path();
  // The weak form accepts a path whose last parts do not exist; if links cannot be resolved, the
  // plain absolute path serves as the key.
  auto resolved = std::filesystem::weakly_canonical(absolute, ec);
  return ec ? absolute : resolved;
}

// Links are resolved in the folder part alone. A link that is itself renamed or removed therefore
// belongs to the folder holding it, not to that of its target.
std::filesystem::path folder_of(const std::filesystem::path& path) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec).lexically_normal();
  auto folder = absolute.parent_path();
  return normal_folder(folder.empty() ? std::filesystem::path(".") : folder);
}

// The tracked entry of an open file, made on its first change (caller
// holds the crash lock). A descriptor of its own: never a dup of the
// handle's (that would keep the handle's locks alive).
Tracked* track_fd(int fd, const std::filesystem::path& path) {
  struct stat st {};
  // Null tells the caller there is nothing to record, as for a pipe or a device.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  // An existing record is kept as it is. Overwriting it would replace the synced size with the
  // size after unsynced changes. Map nodes do not move, so the returned pointer holds until the
  // records are cleared.
  auto [it, fresh] = g_crash.files.try_emplace(Inode{st.st_dev, st.st_ino});
  if (fresh) {
    // Opening through /proc creates a new open file description, to which no OFD lock of the
    // handle belongs, and it reaches the file even when its name is already gone.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    it->second.fd = ::open(self.c_str(), O_RDWR | O_CLOEXEC);
    // A file that refuses writing is still opened for reading, which is enough for power_cut() to
    // copy its content back under a lost name.
    if (it->second.fd < 0) it->second.fd = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
    it->second.path = path;
    it->second.synced_size = st.st_size;
  }
  return &it->second;
}

// The same for a file known by its name (about to be renamed or removed).
void track_name(const std::filesystem::path& path) {
  // O_NOFOLLOW keeps a link from being recorded as its target, and O_NONBLOCK keeps the open from
  // hanging on a FIFO without a writer. A missing name, such as the new name of a rename, is
  // simply skipped.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  track_fd(fd, path);
  ::close(fd);
}

// Before a change to the byte range [at, at + count) (count -1: to the end)
// of an open file: its old bytes go to the undo list.
void before_change(int fd, const std::filesystem::path& path, std::int64_t at, std::int64_t count) {
  if (!g_crash.on.load()) return;
  std::lock_guard guard(g_crash.lock);
  Tracked* t = track_fd(fd, path);
  if (!t) return;
  struct stat st {};
  if (fstat(fd, &st) != 0) return;
  // Set ahead of the early return below: an append or a growing truncate has no old bytes to save,
  // yet the size must still be put back.
  t->changed = true;
  // Only bytes that exist can be saved. Writing 50 bytes at 80 into a 100-byte file gives end =
  // min(100, 130) = 100, so 20 bytes are kept; truncating that file to 40 passes count -1 and
  // keeps bytes 40 to 99.
  const std::int64_t end = count < 0 ? st.st_size : std::min<std::int64_t>(st.st_size, at + count);
  if (end <= at) return;
  Tracked::Undo u{at, std::string(static_cast<std::size_t>(end - at), '\0')};
  // Shrinks the entry to what was really read, so a short read never puts zeros back over real
  // data.
  u.old.resize(read_full_at(fd, u.old.data(), u.old.size(), static_cast<std::uint64_t>(at)).done);
  t->undo.push_back(std::move(u));
}

void after_sync(int fd) {
  if (!g_crash.on.load()) return;
  std::lock_guard guard(g_crash.lock);
  struct stat st {};
  if (fstat(fd, &st) != 0) return;
  // From here on the present content is the durable one, so the old undo steps must go; a file
  // without a record had no change to forget.
  auto it = g_crash.files.find(Inode{st.st_dev, st.st_ino});
  if (it == g_crash.files.end()) return;
  it->second.undo.clear();
  it->second.changed = false;
  it->second.synced_size = st.st_size;
}

// Before a name in the folder changes: the folder's synced names, taken
// once, and the files behind the names about to change.
void before_names_change(std::initializer_list<std::filesystem::path> paths) {
  if (!g_crash.on.load()) return;
  std::lock_guard guard(g_crash.lock);
  // Names durable at once: nothing to bring back. A renamed file's content
  // is undone through its own descriptor, whatever its name is now.
  if (g_crash.order == CrashOrder::NamesAtOnce) return;
  for (const auto& path : paths) {
    const auto folder = folder_of(path);
    // The listing is taken at the first change since the folder's last sync. Taking it again at a
    // later change would record names that are not durable yet as if they were.
    if (!g_crash.folders.contains(folder)) {
      auto& names = g_crash.folders[folder];
      std::error_code ec;
      for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        names[entry.path().filename().string()] = Inode{st.st_dev, st.st_ino};
        // Every file the folder names is kept reachable until the crash.
        track_name(entry.path());
      }
    }
    // Needed even when the listing already exists: a file that entered the folder after it was
    // taken has not been tracked by the loop above.
    track_name(path);
  }
}

// The n-th sync under an armed cut: the power goes now. `fd` is the file
// being synced (-1 for a folder): a cut inside its sync remembers it.
bool cut_before_sync(int fd) {
  if (!g_crash.on.load()) return false;
  // Once the power is gone, later syncs fail as well until the records are cleared.
  if (g_crash.cut.load()) return true;
  std::lock_guard guard(g_crash.lock);
  // Syncs are counted while a cut is armed. With cut_at 3, syncs one and two succeed and the third
  // returns true before anything has become durable.
  if (g_crash.cut_at != 0 && ++g_crash.syncs == g_crash.cut_at) {
    g_crash.cut = true;
    struct stat st {};
    if (g_crash.inside && fd >= 0 && fstat(fd, &st) == 0) g_crash.cut_file = Inode{st.st_dev, st.st_ino};
    return true;
  }
  return false;
}

// A file whose sync the power cut part of the way: each sector that changed
// since its last sync gets its new content or its synced one, as `reached`
// says, and the file its new size or its synced one.
void restore_partly(Tracked& t, const std::function<bool(std::int64_t)>& reached) {
  // Builds the present and the synced content in memory, picks between them sector by sector, and
  // writes the mixture back. If the size cannot be read, the file is left as it is.
  struct stat st {};
  if (fstat(t.fd, &st) != 0) return;
  std::string now(static_cast<std::size_t>(st.st_size), '\0');
  now.resize(read_full_at(t.fd, now.data(), now.size(), 0).done);
  // The synced content: the changes undone, the newest first.
  std::string synced = now;
  // The order matters when the same bytes changed twice. With "A" synced, then "B" and "C"
  // written, the list holds A, B; undoing B first and A last ends at the synced "A".
  for (auto u = t.undo.rbegin(); u != t.undo.rend(); ++u) {
    const auto at = static_cast<std::size_t>(u->at);
    // An undone truncate can reach past the present end: a file cut from 100 to 40 bytes has 60
    // old bytes at offset 40, so the string grows to 100 first.
    if (synced.size() < at + u->old.size()) synced.resize(at + u->old.size(), '\0');
    synced.replace(at, u->old.size(), u->old);
  }
  // Drops what was appended since the sync.
  synced.resize(static_cast<std::size_t>(t.synced_size), '\0');
  // Offset -1 asks the predicate about the file size; it is asked just when the two sizes differ.
  const std::size_t size = now.size() != synced.size() && reached(-1) ? now.size() : synced.size();
  // Bytes beyond the end of one version read as zeros, so a sector can be compared even when the
  // other version is shorter.
  const auto sector = [](const std::string& from, std::size_t at, std::size_t n) {
    std::string part(n, '\0');
    if (at < from.size()) part.replace(0, std::min(n, from.size() - at), from, at, std::min(n, from.size() - at));
    return part;
  };
  std::string out(size, '\0');
  for (std::size_t at = 0; at < size; at += static_cast<std::size_t>(kCrashSector)) {
    const std::size_t n = std::min(static_cast<std::size_t>(kCrashSector), size - at);
    const std::string old = sector(synced, at, n), fresh = sector(now, at, n);
    // The predicate is consulted only for sectors whose two versions differ, so it never sees
    // offsets of unchanged data.
    out.replace(at, n, old == fresh || !reached(static_cast<std::int64_t>(at)) ? old : fresh);
  }
  (void)write_full_at(t.fd, out.data(), out.size(), 0);
  (void)!ftruncate(t.fd, static_cast<off_t>(size));
}

// Operations that change files call this and answer EIO, so nothing reaches the disk between the
// cut and the rollback in power_cut().
bool power_gone() { return g_crash.cut.load(std::memory_order_relaxed); }

// The caller holds the crash lock. The mode itself and its order are left alone, so after a power
// cut the same mode goes on with empty records, no armed cut and working files.
void clear_tracking() {
  for (auto& [inode, t] : g_crash.files)
    if (t.fd >= 0) ::close(t.fd);
  g_crash.files.clear();
  g_crash.folders.clear();
  g_crash.cut = false;
  g_crash.cut_at = 0;
  g_crash.syncs = 0;
  g_crash.inside = nullptr;
  g_crash.cut_file.reset();
}

// The read counter of the test hook; the flag spares the mutex while off.
std::atomic<bool> g_counting{false};
// Guards the positions, counts and minimum below. The two vectors have the same length and belong
// together by index.
std::mutex g_count_lock;
std::vector<std::int64_t> g_count_positions;
std::vector<std::uint64_t> g_counts;
std::size_t g_count_min = 0;

void count_read(std::int64_t position, std::size_t count) {
  if (!g_counting.load(std::memory_order_relaxed)) return;
  std::lock_guard guard(g_count_lock);
  if (count < g_count_min) return;
  // Compares the start of the read, not the range it covers. With positions 0 and 4096 and a
  // minimum of 512, a read of 8192 bytes at 0 counts for the first alone, and one of 100 bytes at
  // 0 is ignored.
  for (std::size_t i = 0; i < g_count_positions.size(); ++i)
    if (g_count_positions[i] == position) ++g_counts[i];
}

// Ranges are half-open, so neighbours do not overlap: for [0, 10) and [10, 15) the test 10 < 0 +
// 10 is false.
bool overlaps(std::int64_t a, std::int64_t alen, std::int64_t b, std::int64_t blen) {
  return a < b + blen && b < a + alen;
}

// The kernel rejects OFD commands unless l_pid is 0. A length of 0 would mean "to the end of the
// file and beyond", a value that lock() and is_locked() turn away before they get here.
struct flock ofd(short type, std::int64_t position, std::int64_t length) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = position;
  fl.l_len = length;
  fl.l_pid = 0;
  return fl;
}


// The path of an open folder (for the crash mode's records and messages).
std::filesystem::path folder_path(int folder) {
  // If the link cannot be read, the /proc path itself is returned. The system calls of the callers
  // work on the descriptor, so this path decides the records and messages, not which file is
  // touched.
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(folder), ec);
  return ec ? std::filesystem::path("/proc/self/fd/" + std::to_string(folder)) : p;
}

// One name inside a folder: never a path, so nothing on the way is a link.
bool is_single_name(const std::string& name) {
  // A NUL has to be refused because c_str() ends there: a std::string holding "a", NUL, "b" would
  // be checked as one name and used as "a".
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

// The count restarts, so nth is relative to this call. nth is stored last, so the fault is armed
// once its error code and the fresh count are in place.
void set_file_fault(FileCall call, int nth, int error) {
  Fault& f = g_faults[static_cast<std::size_t>(call)];
  f.calls = 0;
  f.error = error;
  f.nth = nth;
}

// Resets the count of FileCall::Write, and with it the start of any write fault or kill that is
// already armed.
void set_short_write(int nth, std::size_t kept) {
  g_faults[static_cast<std::size_t>(FileCall::Write)].calls = 0;
  g_short_kept = kept;
  g_short_nth = nth;
}

void kill_at_call(FileCall call, int nth) {
  Fault& f = g_faults[static_cast<std::size_t>(call)];
  f.calls = 0;
  f.kill_nth = nth;
}

void clear_file_faults() {
  for (auto& f : g_faults) {
    f.nth = 0;
    f.kill_nth = 0;
    f.calls = 0;
  }
  g_short_nth = 0;
}

// Counts attempts since the counter was last reset, including those that an injected error
// stopped.
int file_calls(FileCall call) { return g_faults[static_cast<std::size_t>(call)].calls.load(); }

void crash_mode_begin(CrashOrder order) {
  std::lock_guard guard(g_crash.lock);
  // Discards records and any armed cut of an earlier run, which is why the cut has to be armed
  // after this call.
  clear_tracking();
  g_crash.order = order;
  g_crash.on = true;
}

CrashOrder crash_order() {
  std::lock_guard guard(g_crash.lock);
  return g_crash.order;
}

// Restarts the count and removes a predicate left by crash_inside_sync(), so this cut falls before
// the sync. Passing 0 disarms it.
void crash_at_sync(int nth) {
  std::lock_guard guard(g_crash.lock);
  g_crash.cut_at = nth;
  g_crash.syncs = 0;
  g_crash.inside = nullptr;
}

// The predicate runs later, inside power_cut() and with the crash lock held. It must not call
// functions that take that lock, and whatever it refers to has to live until then.
void crash_inside_sync(int nth, std::function<bool(std::int64_t offset)> reached) {
  std::lock_guard guard(g_crash.lock);
  g_crash.cut_at = nth;
  g_crash.syncs = 0;
  g_crash.inside = std::move(reached);
}

bool power_is_cut() { return g_crash.cut.load(); }

void power_cut(const std::function<bool(const std::filesystem::path&)>& keeps_unsynced) {
  std::lock_guard guard(g_crash.lock);
  // File contents first, newest change undone first, then the synced size.
  for (auto& [inode, t] : g_crash.files) {
    // The callback chooses files whose unsynced content happened to reach the disk; an empty one
    // keeps none. It runs under the crash lock too.
    if (t.fd < 0 || !t.changed || (keeps_unsynced && keeps_unsynced(t.path))) continue;
    if (g_crash.cut_file == inode) {
      restore_partly(t, g_crash.inside);
      continue;
    }
    // Old bytes go back before the size is set. Take 100 synced bytes cut to 40 and then extended
    // to 120: the undo restores bytes 40 to 99, and the truncate below removes the last 20.
    for (auto u = t.undo.rbegin(); u != t.undo.rend(); ++u)
      (void)write_full_at(t.fd, u->old.data(), u->old.size(), static_cast<std::uint64_t>(u->at));
    if (ftruncate(t.fd, static_cast<off_t>(t.synced_size)) != 0) continue;
  }
  // Then the names: those made since go, those lost since come back.
  for (const auto& [folder, names] : g_crash.folders) {
    std::error_code ec;
    std::vector<std::filesystem::path> now;
    // The names are collected before anything is unlinked, because whether a running directory
    // iterator sees such changes is unspecified.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) now.push_back(entry.path());
    for (const auto& path : now) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
      auto it = names.find(path.filename().string());
      // A name counts as unchanged only if it still leads to the same inode. One that a rename has
      // replaced is removed here, so the next loop can bring the old file back.
      if (it == names.end() || it->second != Inode{st.st_dev, st.st_ino}) ::unlink(path.c_str());
    }
    for (const auto& [name, inode] : names) {
      const auto path = folder / name;
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0) continue;  // kept, same file
      auto t = g_crash.files.find(inode);
      if (t == g_crash.files.end() || t->second.fd < 0) continue;
      struct stat src {};
      if (fstat(t->second.fd, &src) != 0) continue;
      // The lost file comes back as a new file filled from the descriptor kept in its record. Its
      // content has already been rolled back by the first loop, so contents must be handled before
      // names.
      const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, src.st_mode & 07777);
      if (out < 0) continue;
      std::string bytes(static_cast<std::size_t>(src.st_size), '\0');
      bytes.resize(read_full_at(t->second.fd, bytes.data(), bytes.size(), 0).done);
      (void)write_full_at(out, bytes.data(), bytes.size(), 0);
      ::close(out);
    }
  }
  // Also lifts the cut: from here on files can be changed again, as after a restart.
  clear_tracking();
}

void crash_mode_end() {
  std::lock_guard guard(g_crash.lock);
  clear_tracking();
  g_crash.order = CrashOrder::NamesAtFolderSync;
  g_crash.on = false;
}

std::expected<void, Error> rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  // The fault lookup comes first, so attempts are counted even when the power is already gone.
  if (int e = injected(FileCall::Rename)) return std::unexpected(fail(e, "cannot rename to", to));
  if (power_gone()) return std::unexpected(fail(EIO, "cannot rename to", to));
  // Has to run before the rename, since it reads the folders as they are. The new name becomes
  // durable only when the folder is synced.
  before_names_change({from, to});
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(fail(errno, "cannot rename to", to));
  return {};
}

std::expected<void, Error> remove_file(const std::filesystem::path& path) {
  if (int e = injected(FileCall::Remove)) return std::unexpected(fail(e, "cannot remove", path));
  if (power_gone()) return std::unexpected(fail(EIO, "cannot remove", path));
  before_names_change({path});
  // A file that is already missing counts as removed, so a repeated removal succeeds.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(fail(errno, "cannot remove", path));
  return {};
}

std::expected<void, Error> sync_folder(const std::filesystem::path& folder) {
  // The parent of a bare file name is an empty path, which stands for the current folder.
  const auto name = folder.empty() ? std::filesystem::path(".") : folder;
  if (int e = injected(FileCall::Sync)) return std::unexpected(fail(e, "cannot sync the folder", name));
  if (cut_before_sync(-1)) return std::unexpected(fail(EIO, "cannot sync the folder", name));
  const int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fail(errno, "cannot open the folder", name));
  // In the crash mode the records are the disk: no wait for the real one.
  const int r = g_crash.on.load() ? 0 : ::fsync(fd);
  // Saved because close() may overwrite errno.
  const int e = errno;
  ::close(fd);
  if (r != 0) return std::unexpected(fail(e, "cannot sync the folder", name));
  if (g_crash.on.load()) {
    std::lock_guard guard(g_crash.lock);
    // The present names become the durable ones, and the next change takes a new listing. The key
    // must be built by normal_folder() as it was when recorded, or the entry would not be found.
    g_crash.folders.erase(normal_folder(name));
  }
  return {};
}

namespace {
// A rename between two open folders; `flags` as renameat2 takes them (0 is
// renameat's replacing rename).
std::expected<void, Error> rename_at(int from_folder, const std::string& from, int to_folder, const std::string& to,
                                     unsigned flags) {
  const auto from_path = folder_path(from_folder) / from, to_path = folder_path(to_folder) / to;
  // Checked before the fault lookup, so a refused name does not use up a counted call.
  if (!is_single_name(from) || !is_single_name(to)) return std::unexpected(fail(EINVAL, "not a single name:", to_path));
  if (int e = injected(FileCall::Rename)) return std::unexpected(fail(e, "cannot rename to", to_path));
  if (power_gone()) return std::unexpected(fail(EIO, "cannot rename to", to_path));
  before_names_change({from_path, to_path});
  if (::renameat2(from_folder, from.c_str(), to_folder, to.c_str(), flags) != 0)
    return std::unexpected(fail(errno, "cannot rename to", to_path));
  return {};
}
}  // namespace

std::expected<void, Error> rename_file_at(int from_folder, const std::string& from, int to_folder,
                                          const std::string& to) {
  return rename_at(from_folder, from, to_folder, to, 0);
}

// With RENAME_NOREPLACE the kernel tests for an existing target and renames in one step: an
// existing file stays untouched and the call fails with EEXIST.
std::expected<void, Error> rename_new_file_at(int from_folder, const std::string& from, int to_folder,
                                              const std::string& to) {
  return rename_at(from_folder, from, to_folder, to, RENAME_NOREPLACE);
}

std::expected<void, Error> remove_file_at(int folder, const std::string& name) {
  const auto path = folder_path(folder) / name;
  if (!is_single_name(name)) return std::unexpected(fail(EINVAL, "not a single name:", path));
  if (int e = injected(FileCall::Remove)) return std::unexpected(fail(e, "cannot remove", path));
  if (power_gone()) return std::unexpected(fail(EIO, "cannot remove", path));
  before_names_change({path});
  // With flags 0 a folder is not removed, and a missing name counts as success as in
  // remove_file().
  if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(fail(errno, "cannot remove", path));
  return {};
}

std::expected<void, Error> sync_folder_at(int folder) {
  const auto path = folder_path(folder);
  if (int e = injected(FileCall::Sync)) return std::unexpected(fail(e, "cannot sync the folder", path));
  if (cut_before_sync(-1)) return std::unexpected(fail(EIO, "cannot sync the folder", path));
  if (!g_crash.on.load() && ::fsync(folder) != 0) return std::unexpected(fail(errno, "cannot sync the folder", path));
  if (g_crash.on.load()) {
    std::lock_guard guard(g_crash.lock);
    // Reached only when no cut fell on this sync; a cut returns earlier and leaves the old names
    // on record for the rollback.
    g_crash.folders.erase(normal_folder(path));
  }
  return {};
}

void count_file_reads(const std::vector<std::int64_t>& positions, std::size_t min_bytes) {
  std::lock_guard guard(g_count_lock);
  g_count_positions = positions;
  g_counts.assign(positions.size(), 0);
  g_count_min = min_bytes;
  // An empty list turns counting off. Each call starts the counts from zero, with one slot per
  // position.
  g_counting = !positions.empty();
}

std::vector<std::uint64_t> counted_file_reads() {
  std::lock_guard guard(g_count_lock);
  return g_counts;
}

// Picks out errors typical of a network share or device that went away under an open descriptor.
// Some, such as EIO, have local causes too, and a simulated power cut reports EIO as well.
bool is_lost_connection_errno(int e) {
  switch (e) {
    case EIO: case ESTALE: case EBADF: case ENOLCK: case ENOTCONN: case ETIMEDOUT: case EHOSTDOWN:
    case EHOSTUNREACH: case ENETDOWN: case ENETUNREACH: case ENETRESET: case ECONNRESET: case ECONNABORTED:
    case EREMOTEIO: case ENODEV: case ENXIO:
      return true;
    default:
      return false;
  }
}

std::expected<std::unique_ptr<LockedFile>, Error> LockedFile::open(const std::filesystem::path& path,
                                                                   FileAccess access, FileShare share) {
  std::unique_ptr<LockedFile> f(new LockedFile());
  f->m_path = path;
  f->m_access = access;
  // Tried read-write even for reading, because an exclusive OFD lock needs a descriptor open for
  // writing. Only a refusal for lack of write permission falls back to a read-only one, and lock()
  // then works differently.
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0 && access == FileAccess::Read && (errno == EACCES || errno == EROFS || errno == EPERM)) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    f->m_read_only_fd = fd >= 0;
  }
  if (fd < 0) return std::unexpected(fail(errno, "cannot open", path));
  // From here the object owns the descriptor, so each later error return closes it and drops any
  // locks already taken.
  f->m_fd = fd;
  struct stat st {};
  if (fstat(fd, &st) != 0) return std::unexpected(fail(errno, "cannot stat", path));
  f->m_dev = st.st_dev;
  f->m_ino = st.st_ino;
  NELVO_TRY_VOID(f->announce_share(share));
  return f;
}

// Four bytes from kShareSentinel on stand for: reads, writes, denies reading, denies writing. A
// handle first locks the bytes that apply to it, then looks for others on the conflicting ones. In
// this order two handles opening at once cannot miss each other, though both may get EBUSY.
std::expected<void, Error> LockedFile::announce_share(FileShare share) {
  const bool reads = true;
  const bool writes = m_access == FileAccess::ReadWrite;
  const bool deny_read = share == FileShare::None;
  const bool deny_write = share == FileShare::None || share == FileShare::Read;
  const bool mine[4] = {reads, writes, deny_read, deny_write};
  for (int i = 0; i < 4; ++i) {
    if (!mine[i]) continue;
    // Shared locks, so that several compatible handles can mark the same byte; they also work on a
    // read-only descriptor.
    auto fl = ofd(F_RDLCK, kShareSentinel + i, 1);
    if (fcntl(m_fd, F_OFD_SETLK, &fl) != 0) {
      const int e = errno;
      return std::unexpected(fail(e == EAGAIN || e == EACCES ? EBUSY : e, "cannot announce the share mode of", m_path));
    }
  }
  // Others' bytes that conflict with ours: their denials of what we do, and
  // their access to what we deny.
  const int opposite[4] = {2, 3, 0, 1};
  // Two readers sharing for reading hold bytes 0 and 3 and test bytes 2 and 1, which are free. If
  // the other handle shares nothing, it holds byte 2, and the reader's test there ends in EBUSY.
  for (int i = 0; i < 4; ++i) {
    if (!mine[i]) continue;
    // Asks for a write lock because that conflicts with others' shared locks as well. It takes
    // nothing, and locks of this same handle are not reported.
    auto fl = ofd(F_WRLCK, kShareSentinel + opposite[i], 1);
    if (fcntl(m_fd, F_OFD_GETLK, &fl) != 0) return std::unexpected(fail(errno, "cannot test the share mode of", m_path));
    if (fl.l_type != F_UNLCK) return std::unexpected(fail(EBUSY, "the file is in use", m_path));
  }
  return {};
}

std::expected<std::unique_ptr<LockedFile>, Error> LockedFile::create(const std::filesystem::path& path) {
  if (power_gone()) return std::unexpected(fail(EIO, "cannot create", path));
  before_names_change({path});
  const int e = injected(FileCall::Create);
  // O_EXCL tells a newly made file from an existing one, which needs the separate path below.
  int fd = e ? -1 : ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd >= 0) {
    ::close(fd);
    // The new file's name must survive a crash.
    const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    // If the name cannot be made durable, the new empty file is removed again instead of being
    // left behind after an error.
    if (auto r = sync_folder(folder); !r) {
      ::unlink(path.c_str());
      return std::unexpected(r.error());
    }
    return open(path, FileAccess::ReadWrite, FileShare::None);
  }
  // The injected code is looked at before errno, which no open call has set in that case.
  if (e) return std::unexpected(fail(e, "cannot create", path));
  if (errno != EEXIST) return std::unexpected(fail(errno, "cannot create", path));
  auto existing = open(path, FileAccess::ReadWrite, FileShare::None);
  if (existing) {
    // Emptied only after open() has been granted exclusive use, so a file that another handle is
    // using keeps its content.
    NELVO_TRY_VOID((*existing)->truncate(0));
    return existing;
  }
  // In use means stop; only other failures go on to the replacement.
  if (existing.error().code == EBUSY) return std::unexpected(existing.error());
  // Not writable for us: make sure nobody has it open, then replace it.
  NELVO_TRY(probe, open(path, FileAccess::Read, FileShare::None));
  // The probe has served its purpose once its exclusive open succeeded; its handle is closed
  // before the name is removed.
  probe.reset();
  if (::unlink(path.c_str()) != 0) return std::unexpected(fail(errno, "cannot replace", path));
  // The name is free now, so the second pass normally creates the file; if someone made it again
  // meanwhile, the whole decision is taken anew.
  return create(path);
}

std::expected<std::unique_ptr<LockedFile>, Error> LockedFile::create_plain(const std::filesystem::path& path, Plain how,
                                                                         mode_t mode) {
  // The folder is opened first and make_plain() works on the last name relative to it. A path
  // ending in a slash has an empty last name and fails there with EINVAL.
  const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fail(errno, "cannot open the folder", folder));
  auto f = make_plain(fd, path.filename().string(), path, how, mode);
  ::close(fd);
  return f;
}

std::expected<std::unique_ptr<LockedFile>, Error> LockedFile::create_plain_at(int folder, const std::string& name,
                                                                            Plain how, mode_t mode) {
  return make_plain(folder, name, folder_path(folder) / name, how, mode);
}

std::expected<std::unique_ptr<LockedFile>, Error> LockedFile::create_unnamed_at(int folder, mode_t mode) {
  const auto where = folder_path(folder);
  if (int e = injected(FileCall::Create)) return std::unexpected(fail(e, "cannot create a file in", where));
  if (power_gone()) return std::unexpected(fail(EIO, "cannot create a file in", where));
  // O_TMPFILE creates a file without a name, which disappears when closed unless link_at() names
  // it first. O_EXCL must stay out of these flags, as it would forbid that.
  const int fd = ::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode & 07777);
  if (fd < 0) return std::unexpected(fail(errno, "cannot create a file in", where));
  std::unique_ptr<LockedFile> f(new LockedFile());
  f->m_fd = fd;
  // A label for messages, not a real path, until link_at() sets the proper one.
  f->m_path = where / "(unnamed)";
  f->m_access = FileAccess::ReadWrite;
  struct stat st {};
  if (fstat(fd, &st) != 0) return std::unexpected(fail(errno, "cannot stat", f->m_path));
  f->m_dev = st.st_dev;
  f->m_ino = st.st_ino;
  // The umask may have removed bits at creation; this sets the mode exactly.
  if (fchmod(fd, mode & 07777) != 0) return std::unexpected(fail(errno, "cannot set the mode of", f->m_path));
  return f;
}

std::expected<void, Error> LockedFile::link_at(int folder, const std::string& name) {
  const auto path = folder_path(folder) / name;
  if (!is_single_name(name)) return std::unexpected(fail(EINVAL, "not a single name:", path));
  // Naming shares the fault switch and the counter of renames.
  if (int e = injected(FileCall::Rename)) return std::unexpected(fail(e, "cannot name", path));
  if (power_gone()) return std::unexpected(fail(EIO, "cannot name", path));
  before_names_change({path});
  // The descriptor's link in /proc names the open file itself: a caller
  // without CAP_DAC_READ_SEARCH cannot link by AT_EMPTY_PATH.
  const std::string self = "/proc/self/fd/" + std::to_string(m_fd);
  // An existing name is never replaced: linkat fails with EEXIST.
  if (::linkat(AT_FDCWD, self.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) != 0)
    return std::unexpected(fail(errno, "cannot name", path));
  m_path = path;
  return {};
}

std::expected<std::unique_ptr<LockedFile>, Error> LockedFile::make_plain(int folder, const std::string& name,
                                                                       const std::filesystem::path& path, Plain how,
                                                                       mode_t mode) {
  // Handles made here do not announce a share mode, so open() does not notice them and they do not
  // notice its handles.
  if (!is_single_name(name)) return std::unexpected(fail(EINVAL, "not a single name:", path));
  if (int e = injected(FileCall::Create)) return std::unexpected(fail(e, "cannot create", path));
  if (power_gone()) return std::unexpected(fail(EIO, "cannot create", path));
  before_names_change({path});
  // New insists on a file that did not exist; otherwise an existing one is opened and keeps its
  // inode.
  const int flags = how == Plain::New ? O_EXCL : 0;
  const int fd = ::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | flags, mode & 07777);
  if (fd < 0) return std::unexpected(fail(errno, "cannot create", path));
  std::unique_ptr<LockedFile> f(new LockedFile());
  f->m_fd = fd;
  f->m_path = path;
  f->m_access = FileAccess::ReadWrite;
  struct stat st {};
  if (fstat(fd, &st) != 0) return std::unexpected(fail(errno, "cannot stat", path));
  if (!S_ISREG(st.st_mode)) return std::unexpected(fail(EINVAL, "not a regular file:", path));
  f->m_dev = st.st_dev;
  f->m_ino = st.st_ino;
  // Needed for two cases: the umask has narrowed the mode of a new file, or an existing file still
  // has its old one.
  if (fchmod(fd, mode & 07777) != 0) return std::unexpected(fail(errno, "cannot set the mode of", path));
  // Done last, after the checks have passed, and through truncate() so that the crash mode saves
  // the old bytes. That method needs m_access to be set already.
  if (how == Plain::Truncate && st.st_size > 0) NELVO_TRY_VOID(f->truncate(0));
  return f;
}

std::expected<std::unique_ptr<LockedFile>, Error> LockedFile::open_plain(const std::filesystem::path& path,
                                                                         FileAccess access) {
  return open_plain_fd(AT_FDCWD, path.c_str(), path, access);
}

std::expected<std::unique_ptr<LockedFile>, Error> LockedFile::open_plain_at(int folder, const std::string& name,
                                                                          FileAccess access) {
  const auto path = folder_path(folder) / name;
  if (!is_single_name(name)) return std::unexpected(fail(EINVAL, "not a single name:", path));
  return open_plain_fd(folder, name.c_str(), path, access);
}

std::expected<std::unique_ptr<LockedFile>, Error> LockedFile::open_plain_fd(int folder, const char* name,
                                                                          const std::filesystem::path& path,
                                                                          FileAccess access) {
  const bool writes = access == FileAccess::ReadWrite;
  // O_NOFOLLOW covers the last component only; links in earlier folders of a whole path are still
  // followed.
  const int fd = ::openat(folder, name, (writes ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fail(errno, "cannot open", path));
  std::unique_ptr<LockedFile> f(new LockedFile());
  f->m_fd = fd;
  f->m_path = path;
  f->m_access = access;
  // Makes lock() use shared locks, since this descriptor cannot take exclusive ones.
  f->m_read_only_fd = !writes;
  struct stat st {};
  if (fstat(fd, &st) != 0) return std::unexpected(fail(errno, "cannot stat", path));
  if (!S_ISREG(st.st_mode)) return std::unexpected(fail(EINVAL, "not a regular file:", path));
  f->m_dev = st.st_dev;
  f->m_ino = st.st_ino;
  return f;
}

std::expected<void, Error> LockedFile::set_owner_and_mode(uid_t uid, gid_t gid, mode_t mode) {
  if (fchmod(m_fd, mode & 07777) != 0) return std::unexpected(fail(errno, "cannot set the mode of", m_path));
  // Only root can give a file to another user. For anyone else a foreign uid skips this step
  // without an error, and just the mode is set.
  if ((::geteuid() == 0 || uid == ::geteuid()) && fchown(m_fd, uid, gid) != 0)
    return std::unexpected(fail(errno, "cannot set the owner of", m_path));
  return {};
}

LockedFile::~LockedFile() {
  if (m_head) ::munmap(m_head, m_head_length);
  if (m_fd >= 0) ::close(m_fd);  // drops every OFD lock of this handle
}

std::expected<const volatile unsigned char*, Error> LockedFile::map_head(std::size_t length) {
  if (length == 0) return std::unexpected(fail(EINVAL, "an empty head of", m_path));
  // A shorter request reuses the view. A longer one replaces it, after which pointers from earlier
  // calls must not be used.
  if (m_head && m_head_length >= length) return static_cast<const volatile unsigned char*>(m_head);
  struct stat st{};
  if (::fstat(m_fd, &st) != 0) return std::unexpected(fail(errno, "cannot stat", m_path));
  // Touching a mapped page that lies wholly past the end of the file raises SIGBUS, so a file
  // shorter than the request is refused.
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) < length)
    return std::unexpected(fail(EINVAL, "too short to map:", m_path));
  void* view = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, m_fd, 0);
  if (view == MAP_FAILED) return std::unexpected(fail(errno, "cannot map", m_path));
  // The old view is dropped only after the new one exists, so a failed mmap leaves the earlier
  // pointer valid.
  if (m_head) ::munmap(m_head, m_head_length);
  m_head = view;
  m_head_length = length;
  return static_cast<const volatile unsigned char*>(m_head);
}

// Declared with the atomic writer; here so that the fault switch reaches it
// (a test fills the disk under a download).
std::expected<void, Error> write_all(int fd, std::string_view bytes, const std::filesystem::path& what) {
  if (int e = injected(FileCall::Write)) return std::unexpected(fail(e, "cannot write", what));
  // The lookup above has just counted this call, so the counter holds its number. After
  // set_short_write(2, 100) a second write of 4096 bytes stores 100 and reports ENOSPC.
  if (const int nth = g_short_nth.load(); nth != 0 && file_calls(FileCall::Write) == nth) {
    const std::size_t kept = std::min(bytes.size(), g_short_kept.load());
    if (kept > 0 && ::write(fd, bytes.data(), kept) < 0) return std::unexpected(fail(errno, "cannot write", what));
    return std::unexpected(fail(ENOSPC, "cannot write", what));
  }
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(fail(errno, "cannot write", what));
    // A zero result for a non-empty block would repeat forever, so it is turned into an error.
    if (n == 0) return std::unexpected(fail(EIO, "cannot write", what));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<std::size_t, Error> LockedFile::read_at(void* buffer, std::size_t count, std::int64_t position) {
  if (int e = injected(FileCall::Read)) return std::unexpected(fail(e, "cannot read", m_path));
  count_read(position, count);
  const Transfer t = read_full_at(m_fd, buffer, count, static_cast<std::uint64_t>(position));
  if (t.error != 0) return std::unexpected(fail(t.error, "cannot read", m_path));
  // Can be less than count without an error, so callers have to check it.
  return t.done;
}

std::expected<void, Error> LockedFile::write_at(const void* buffer, std::size_t count, std::int64_t position) {
  // Checked here because the descriptor may be open for writing even when the caller asked for
  // reading only; see open().
  if (m_access != FileAccess::ReadWrite) return std::unexpected(fail(EBADF, "opened read-only:", m_path));
  if (int e = injected(FileCall::Write)) return std::unexpected(fail(e, "cannot write", m_path));
  if (power_gone()) return std::unexpected(fail(EIO, "cannot write", m_path));
  // Must come before both write paths below. The short one may change fewer bytes than were saved,
  // but putting the rest back changes nothing.
  before_change(m_fd, m_path, position, static_cast<std::int64_t>(count));
  if (const int nth = g_short_nth.load(); nth != 0 && file_calls(FileCall::Write) == nth) {
    // The disk filled up part of the way through.
    const std::size_t kept = std::min(count, g_short_kept.load());
    if (kept > 0 && pwrite(m_fd, buffer, kept, static_cast<off_t>(position)) < 0)
      return std::unexpected(fail(errno, "cannot write", m_path));
    return std::unexpected(fail(ENOSPC, "cannot write", m_path));
  }
  const Transfer t = write_full_at(m_fd, buffer, count, static_cast<std::uint64_t>(position));
  if (t.error != 0) return std::unexpected(fail(t.error, "cannot write", m_path));
  return {};
}

std::expected<std::int64_t, Error> LockedFile::size() {
  if (int e = injected(FileCall::Stat)) return std::unexpected(fail(e, "cannot stat", m_path));
  struct stat st {};
  if (fstat(m_fd, &st) != 0) return std::unexpected(fail(errno, "cannot stat", m_path));
  return static_cast<std::int64_t>(st.st_size);
}

std::expected<void, Error> LockedFile::truncate(std::int64_t size) {
  if (m_access != FileAccess::ReadWrite) return std::unexpected(fail(EBADF, "opened read-only:", m_path));
  if (int e = injected(FileCall::Truncate)) return std::unexpected(fail(e, "cannot truncate", m_path));
  if (power_gone()) return std::unexpected(fail(EIO, "cannot truncate", m_path));
  // Count -1 saves everything from the new size to the old end; when the file grows there is
  // nothing to save and it is only marked as changed.
  before_change(m_fd, m_path, size, -1);
  if (ftruncate(m_fd, static_cast<off_t>(size)) != 0) return std::unexpected(fail(errno, "cannot truncate", m_path));
  return {};
}

std::expected<void, Error> LockedFile::sync() {
  if (int e = injected(FileCall::Sync)) return std::unexpected(fail(e, "cannot sync", m_path));
  if (cut_before_sync(m_fd)) return std::unexpected(fail(EIO, "cannot sync", m_path));
  // fdatasync also writes the file size when that is needed to read the data back, but may leave
  // out the timestamps.
  if (!g_crash.on.load() && fdatasync(m_fd) != 0) return std::unexpected(fail(errno, "cannot sync", m_path));
  // Comes only after success: a failed sync keeps the undo list, so a later cut still returns to
  // the last durable content.
  after_sync(m_fd);
  return {};
}

void LockedFile::advise_sequential() { posix_fadvise(m_fd, 0, 0, POSIX_FADV_SEQUENTIAL); }

// Never waits. False means the range is taken, by another handle or by this one; an error means
// the lock could not be tried.
std::expected<bool, Error> LockedFile::lock(std::int64_t position, std::int64_t length) {
  if (length <= 0 || position < 0) return std::unexpected(fail(EINVAL, "invalid lock range on", m_path));
  // The kernel sees no conflict between locks of one open file description and would grant the
  // range again, so this list is what refuses it.
  for (const Range& r : m_ranges)
    if (overlaps(r.position, r.length, position, length)) return false;  // not re-entrant
  if (int e = injected(FileCall::Lock)) {
    if (e == EAGAIN || e == EACCES) return false;
    return std::unexpected(fail(e, "cannot lock", m_path));
  }
  short type = F_WRLCK;
  if (m_read_only_fd) {
    // Read locks only: take one when no other handle holds the range.
    auto probe = ofd(F_WRLCK, position, length);
    if (fcntl(m_fd, F_OFD_GETLK, &probe) != 0) return std::unexpected(fail(errno, "cannot test a lock on", m_path));
    if (probe.l_type != F_UNLCK) return false;
    type = F_RDLCK;
  }
  auto fl = ofd(type, position, length);
  if (fcntl(m_fd, F_OFD_SETLK, &fl) != 0) {
    if (errno == EAGAIN || errno == EACCES) return false;
    return std::unexpected(fail(errno, "cannot lock", m_path));
  }
  // Noted only once the kernel has granted the lock, so the list matches what is held.
  m_ranges.push_back({position, length});
  return true;
}

std::expected<void, Error> LockedFile::unlock(std::int64_t position, std::int64_t length) {
  // Both ends must match a held range exactly: after lock(0, 10), unlock(0, 5) fails with ENOLCK
  // and releases nothing.
  auto it = std::find_if(m_ranges.begin(), m_ranges.end(),
                         [&](const Range& r) { return r.position == position && r.length == length; });
  if (it == m_ranges.end()) return std::unexpected(fail(ENOLCK, "unlock of a range not held on", m_path));
  if (int e = injected(FileCall::Unlock)) return std::unexpected(fail(e, "cannot unlock", m_path));
  auto fl = ofd(F_UNLCK, position, length);
  if (fcntl(m_fd, F_OFD_SETLK, &fl) != 0) return std::unexpected(fail(errno, "cannot unlock", m_path));
  // Removed after the kernel has released the range; if that fails, the range still counts as
  // held.
  m_ranges.erase(it);
  return {};
}

std::expected<bool, Error> LockedFile::is_locked(std::int64_t position, std::int64_t length) {
  if (length <= 0 || position < 0) return std::unexpected(fail(EINVAL, "invalid lock range on", m_path));
  // Own ranges are looked up here because F_OFD_GETLK does not report locks of the asking handle.
  for (const Range& r : m_ranges)
    if (overlaps(r.position, r.length, position, length)) return true;
  auto fl = ofd(F_WRLCK, position, length);
  if (fcntl(m_fd, F_OFD_GETLK, &fl) != 0) return std::unexpected(fail(errno, "cannot test a lock on", m_path));
  return fl.l_type != F_UNLCK;
}

// Detects that the path now leads to another file, for instance after a rename over it, while this
// handle still reads the old inode.
std::expected<bool, Error> LockedFile::still_same_file() const {
  if (int e = injected(FileCall::Stat)) return std::unexpected(fail(e, "cannot stat", m_path));
  struct stat by_fd {}, by_name {};
  if (fstat(m_fd, &by_fd) != 0) return std::unexpected(fail(errno, "cannot stat", m_path));
  if (by_fd.st_dev != m_dev || by_fd.st_ino != m_ino) return false;
  // A name that cannot be looked up gives false, not an error: the path no longer leads to this
  // file.
  if (::stat(m_path.c_str(), &by_name) != 0) return false;
  return by_name.st_dev == m_dev && by_name.st_ino == m_ino;
}

}  // namespace nelvo::platform
