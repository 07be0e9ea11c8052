// A file shared between processes through byte-range locks: the platform
// layer under the storage engine's database file.
//
// Byte locks are open-file-description locks (F_OFD_SETLK, l_pid 0) plus a
// record of the exact ranges this handle holds. So a lock is exclusive, never
// waits, belongs to the handle (not the process), is not re-entrant (a range
// overlapping the handle's own record fails without a system call), reports
// locked to its own handle, must be unlocked exactly as taken, works beyond
// the end of the file, and goes away on close and on process death. Never
// flock and never process-wide fcntl locks (closing any descriptor of the
// file would drop them all); never mmap data (another process's truncation
// would raise SIGBUS), only a file's head through map_head; never dup.
//
// Share modes are announced as read locks on four sentinel bytes far beyond
// any data (2^62 + 0..3: has-read, has-write, denies-read, denies-write): an
// opener takes the bytes of its own access and denials, then tests the
// opposite bytes of others; a conflict closes the handle with EBUSY. Two
// conflicting openers may both fail, but never both succeed.
//
// Read-only access opens read-write where permitted and refuses writes here
// (write locks need a writable descriptor); only on EACCES, EROFS or EPERM
// does it fall back to O_RDONLY, whose byte locks are read locks taken after
// a check that no other handle holds the range.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/paths.h"

namespace nelvo::platform {

enum class FileAccess { Read, ReadWrite };
// What other handles may do while this one is open.
enum class FileShare { None, ReadWrite, Read };

// Test hook: the n-th call (from 1) of a kind fails with the given errno
// (ENOSPC, EIO, ...) and changes nothing. Sync counts file and folder
// syncs; Create counts files made (create_plain, and create making a new
// file); Rename and Remove count rename_file and remove_file.
enum class FileCall { Read, Write, Lock, Unlock, Stat, Sync, Truncate, Rename, Remove, Create };
void set_file_fault(FileCall call, int nth, int error);
// Test hook: the n-th write (from 1) puts only its first `kept` bytes in
// the file, then fails with ENOSPC (a disk that filled up mid-write).
void set_short_write(int nth, std::size_t kept);
// Test hook for kill tests (in a child process): the process kills itself
// with SIGKILL just before the n-th call (from 1) of a kind.
void kill_at_call(FileCall call, int nth);
// Ends every fault, short write and kill point, and restarts the call counts.
void clear_file_faults();
// Test hook: the calls of a kind since the last clear_file_faults (a test
// runs a writer once to learn how many points it has to try).
int file_calls(FileCall call);

// Test hook, the crash mode: a power cut for the files and folders this
// layer writes. While it is on, the layer remembers what each file held at
// its last sync (from the moment the mode began, everything counts as
// synced), and power_cut() throws away everything done since: every file
// gets back its synced content and size. What happens to names depends on
// the order the disk keeps, chosen when the mode begins:
//  - NamesAtFolderSync: a folder's names are durable only at its sync.
//    The cut gives every folder back the names it held at its last sync (a
//    file renamed or removed since comes back whole; a name made since goes
//    away).
//  - NamesAtOnce: every name made, renamed or removed is durable at once,
//    while data is durable only at its file's sync (a file system whose
//    metadata journal commits a rename or unlink before the write-back of a
//    dirty page). The cut keeps every name as it is now; a file removed
//    stays removed, and a file keeps only its synced content, under
//    whatever name it has now.
// Only what went through this layer is remembered. While the mode is on,
// a sync waits for no disk: what the mode records is what counts. Not for
// concurrent use with other tests of the same process.
enum class CrashOrder { NamesAtFolderSync, NamesAtOnce };
void crash_mode_begin(CrashOrder order = CrashOrder::NamesAtFolderSync);
CrashOrder crash_order();
// From now on, the n-th sync (from 1; file or folder) does not happen: the
// power goes just before it. It and every later write, truncate, sync,
// rename, remove or create fails with EIO and changes nothing; reads, locks
// and stats still work, so the writer can unwind. 0 disarms.
void crash_at_sync(int nth);
// The same, but the power goes while the n-th sync runs: of what that sync
// would have made durable, some reaches the disk and some does not, as when
// a disk loses power in the middle of a flush. For a file's sync, each
// sector (kCrashSector bytes from the file's start) that changed since the
// file's last sync holds its new content when `reached`(the sector's
// offset) says so and its synced content otherwise; `reached`(-1) says
// whether the file's new size got there (a grown file that kept its new
// size but not a sector reads zeros there). A folder's sync cut inside
// keeps none of its names (the same as a cut before it). The writer sees
// the sync fail as with crash_at_sync; power_cut applies the choice.
inline constexpr std::int64_t kCrashSector = 512;
void crash_inside_sync(int nth, std::function<bool(std::int64_t offset)> reached);
bool power_is_cut();
// The simulated crash. Close every handle of the files first, as a reboot
// would. `keeps_unsynced` (optional) names files whose unsynced writes
// happened to reach the disk anyway: a disk may write back in any order.
// The mode stays on, with the state after the crash as the synced state.
void power_cut(const std::function<bool(const std::filesystem::path&)>& keeps_unsynced = {});
// Ends the crash mode; the files keep what they hold now.
void crash_mode_end();

// Renames through the layer (a file replaced whole). Not durable until the
// folder is synced (and maybe durable before).
[[nodiscard]] std::expected<void, Error> rename_file(const std::filesystem::path& from, const std::filesystem::path& to);
// Removes a file's name; a missing file is not an error.
[[nodiscard]] std::expected<void, Error> remove_file(const std::filesystem::path& path);
// Syncs a folder, so that the names made, renamed or removed in it are
// durable.
[[nodiscard]] std::expected<void, Error> sync_folder(const std::filesystem::path& folder);

// The same by folder descriptor, for writers that walk a tree by descriptors
// opened without following links: `name` is one name inside the open
// folder, never a path (a "/" in it, "." or ".." is refused with EINVAL), so
// no link anywhere on the way is followed. A link at `name` itself is
// renamed or removed as a name, never followed.
[[nodiscard]] std::expected<void, Error> rename_file_at(int from_folder, const std::string& from, int to_folder,
                                          const std::string& to);
[[nodiscard]] std::expected<void, Error> remove_file_at(int folder, const std::string& name);
[[nodiscard]] std::expected<void, Error> sync_folder_at(int folder);
// rename_file_at to a name that must be free: EEXIST when a file (or
// anything else) has it, which then stays as it was. Counted as a Rename.
[[nodiscard]] std::expected<void, Error> rename_new_file_at(int from_folder, const std::string& from, int to_folder,
                                                            const std::string& to);

// Test hook: from now on, counts the reads (read_at calls) of at least
// min_bytes that start at one of the positions, in any file of this process.
// An empty list stops counting.
void count_file_reads(const std::vector<std::int64_t>& positions, std::size_t min_bytes);
// The counts so far, one per position given.
std::vector<std::uint64_t> counted_file_reads();

// The errnos that mean the file's connection is lost (as opposed to
// contention, EACCES/EAGAIN from a lock call).
bool is_lost_connection_errno(int error);

class LockedFile {
 public:
  static constexpr std::int64_t kShareSentinel = std::int64_t{1} << 62;

  // An existing file.
  [[nodiscard]] static std::expected<std::unique_ptr<LockedFile>, Error> open(const std::filesystem::path& path, FileAccess access,
                                                                FileShare share);
  // An empty file, exclusive, read-write. An existing file is kept (others
  // may hold it open): taken exclusively (EBUSY when another handle has it)
  // and truncated. A file that cannot be opened for writing is checked
  // through a read-only descriptor, then unlinked and made anew. A new file
  // is made with O_EXCL and its folder synced.
  [[nodiscard]] static std::expected<std::unique_ptr<LockedFile>, Error> create(const std::filesystem::path& path);

  // A file of the program's own beside another (a journal, a temporary
  // file): no share mode, and never opened through a link at its name.
  // New: made with O_EXCL (EEXIST when the name is taken); Truncate: made
  // or emptied. The new file gets exactly `mode` (not narrowed by the
  // umask). Its name is not durable until the caller syncs the folder.
  enum class Plain { New, Truncate };
  [[nodiscard]] static std::expected<std::unique_ptr<LockedFile>, Error> create_plain(const std::filesystem::path& path, Plain how,
                                                                        mode_t mode);
  // The same by folder descriptor: `name` is one name inside the open
  // folder (see rename_file_at); a link at it is refused (ELOOP).
  [[nodiscard]] static std::expected<std::unique_ptr<LockedFile>, Error> create_plain_at(int folder, const std::string& name,
                                                                           Plain how, mode_t mode);
  // A file without a name in the open folder (O_TMPFILE), read-write, with
  // exactly `mode`: it goes away with its handle, or with the process,
  // until link_at gives it a name. Counted as a Create. EOPNOTSUPP (or
  // EISDIR, EINVAL) where the folder's file system cannot make one.
  [[nodiscard]] static std::expected<std::unique_ptr<LockedFile>, Error> create_unnamed_at(int folder, mode_t mode);
  // Gives a file made by create_unnamed_at the name `name` in the open
  // folder (one name, see rename_file_at); EEXIST when the name is taken,
  // which is never replaced. Not durable until the folder is synced.
  // Counted as a Rename.
  [[nodiscard]] std::expected<void, Error> link_at(int folder, const std::string& name);
  // An existing file of the program's own, never through a link at its
  // name, read-only unless asked for ReadWrite. No share mode.
  [[nodiscard]] static std::expected<std::unique_ptr<LockedFile>, Error> open_plain(
      const std::filesystem::path& path, FileAccess access = FileAccess::Read);
  // The same by folder descriptor: `name` is one name inside the open
  // folder (see rename_file_at); a link or anything but a regular file at
  // it is refused.
  [[nodiscard]] static std::expected<std::unique_ptr<LockedFile>, Error> open_plain_at(int folder, const std::string& name,
                                                                         FileAccess access);

  ~LockedFile();
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;

  // Bytes read (short only at the end of the file).
  [[nodiscard]] std::expected<std::size_t, Error> read_at(void* buffer, std::size_t count, std::int64_t position);
  [[nodiscard]] std::expected<void, Error> write_at(const void* buffer, std::size_t count, std::int64_t position);
  [[nodiscard]] std::expected<std::int64_t, Error> size();
  [[nodiscard]] std::expected<void, Error> truncate(std::int64_t size);
  [[nodiscard]] std::expected<void, Error> sync();
  // The file's owner (where this process may set it) and mode.
  [[nodiscard]] std::expected<void, Error> set_owner_and_mode(uid_t uid, gid_t gid, mode_t mode);
  // Sequential reading ahead (posix_fadvise).
  void advise_sequential();

  // true: taken; false: held by another handle, or overlapping this
  // handle's own ranges. A zero or negative length is an error (it would
  // lock to infinity).
  [[nodiscard]] std::expected<bool, Error> lock(std::int64_t position, std::int64_t length);
  // Exactly a range this handle holds.
  [[nodiscard]] std::expected<void, Error> unlock(std::int64_t position, std::int64_t length);
  // This handle's own ranges, then F_OFD_GETLK: never takes and drops a lock.
  [[nodiscard]] std::expected<bool, Error> is_locked(std::int64_t position, std::int64_t length);
  bool holds_locks() const { return !m_ranges.empty(); }

  // The identity (st_dev, st_ino) from the open, and a probe that the path
  // and the descriptor still name it.
  dev_t device() const { return m_dev; }
  ino_t inode() const { return m_ino; }
  [[nodiscard]] std::expected<bool, Error> still_same_file() const;

  // A read-only view of the file's first `length` bytes that follows every
  // write to them, by any process, without a system call per look (the
  // page cache is shared). Only for a head that no writer ever cuts off
  // while the file is open (a database's header): a truncation below a
  // mapped byte would raise SIGBUS at the next look. A file shorter than
  // `length` is not mapped. The view lives until the handle closes; a
  // second call gives the same view when it is long enough.
  [[nodiscard]] std::expected<const volatile unsigned char*, Error> map_head(std::size_t length);

  FileAccess access() const { return m_access; }
  bool read_only_descriptor() const { return m_read_only_fd; }
  const std::filesystem::path& path() const { return m_path; }

 private:
  LockedFile() = default;
  // `path` names the file in messages and the crash mode's records.
  [[nodiscard]] static std::expected<std::unique_ptr<LockedFile>, Error> make_plain(int folder, const std::string& name,
                                                                      const std::filesystem::path& path, Plain how,
                                                                      mode_t mode);
  [[nodiscard]] static std::expected<std::unique_ptr<LockedFile>, Error> open_plain_fd(int folder, const char* name,
                                                                         const std::filesystem::path& path,
                                                                         FileAccess access);
  [[nodiscard]] std::expected<void, Error> announce_share(FileShare share);
  int m_fd = -1;
  std::filesystem::path m_path;
  FileAccess m_access = FileAccess::Read;
  bool m_read_only_fd = false;
  dev_t m_dev = 0;
  ino_t m_ino = 0;
  struct Range {
    std::int64_t position, length;
  };
  std::vector<Range> m_ranges;
  void* m_head = nullptr;
  std::size_t m_head_length = 0;
};

}  // namespace nelvo::platform
