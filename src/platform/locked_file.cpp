#include "platform/locked_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace nelvo::platform {

namespace {

struct Fault {
  std::atomic<int> nth{0};
  std::atomic<int> calls{0};
  std::atomic<int> error{0};
};
std::array<Fault, 7> g_faults;

// The injected errno of this call, or 0.
int injected(FileCall call) {
  Fault& f = g_faults[static_cast<std::size_t>(call)];
  if (f.nth.load() == 0) return 0;
  if (++f.calls == f.nth.load()) return f.error.load();
  return 0;
}

// The read counter of the test hook; the flag spares the mutex while off.
std::atomic<bool> g_counting{false};
std::mutex g_count_lock;
std::vector<std::int64_t> g_count_positions;
std::vector<std::uint64_t> g_counts;
std::size_t g_count_min = 0;

void count_read(std::int64_t position, std::size_t count) {
  if (!g_counting.load(std::memory_order_relaxed)) return;
  std::lock_guard guard(g_count_lock);
  if (count < g_count_min) return;
  for (std::size_t i = 0; i < g_count_positions.size(); ++i)
    if (g_count_positions[i] == position) ++g_counts[i];
}

Error fail(int code, const char* what, const std::filesystem::path& path) { return system_error(code, what, path); }

bool overlaps(std::int64_t a, std::int64_t alen, std::int64_t b, std::int64_t blen) {
  return a < b + blen && b < a + alen;
}

struct flock ofd(short type, std::int64_t position, std::int64_t length) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = position;
  fl.l_len = length;
  fl.l_pid = 0;
  return fl;
}

}  // namespace

void set_file_fault(FileCall call, int nth, int error) {
  Fault& f = g_faults[static_cast<std::size_t>(call)];
  f.calls = 0;
  f.error = error;
  f.nth = nth;
}

void clear_file_faults() {
  for (auto& f : g_faults) {
    f.nth = 0;
    f.calls = 0;
  }
}

void count_file_reads(const std::vector<std::int64_t>& positions, std::size_t min_bytes) {
  std::lock_guard guard(g_count_lock);
  g_count_positions = positions;
  g_counts.assign(positions.size(), 0);
  g_count_min = min_bytes;
  g_counting = !positions.empty();
}

std::vector<std::uint64_t> counted_file_reads() {
  std::lock_guard guard(g_count_lock);
  return g_counts;
}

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
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0 && access == FileAccess::Read && (errno == EACCES || errno == EROFS || errno == EPERM)) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    f->m_read_only_fd = fd >= 0;
  }
  if (fd < 0) return std::unexpected(fail(errno, "cannot open", path));
  f->m_fd = fd;
  struct stat st {};
  if (fstat(fd, &st) != 0) return std::unexpected(fail(errno, "cannot stat", path));
  f->m_dev = st.st_dev;
  f->m_ino = st.st_ino;
  if (auto r = f->announce_share(share); !r) return std::unexpected(r.error());
  return f;
}

std::expected<void, Error> LockedFile::announce_share(FileShare share) {
  const bool reads = true;
  const bool writes = m_access == FileAccess::ReadWrite;
  const bool deny_read = share == FileShare::None;
  const bool deny_write = share == FileShare::None || share == FileShare::Read;
  const bool mine[4] = {reads, writes, deny_read, deny_write};
  for (int i = 0; i < 4; ++i) {
    if (!mine[i]) continue;
    auto fl = ofd(F_RDLCK, kShareSentinel + i, 1);
    if (fcntl(m_fd, F_OFD_SETLK, &fl) != 0) {
      const int e = errno;
      return std::unexpected(fail(e == EAGAIN || e == EACCES ? EBUSY : e, "cannot announce the share mode of", m_path));
    }
  }
  // Others' bytes that conflict with ours: their denials of what we do, and
  // their access to what we deny.
  const int opposite[4] = {2, 3, 0, 1};
  for (int i = 0; i < 4; ++i) {
    if (!mine[i]) continue;
    auto fl = ofd(F_WRLCK, kShareSentinel + opposite[i], 1);
    if (fcntl(m_fd, F_OFD_GETLK, &fl) != 0) return std::unexpected(fail(errno, "cannot test the share mode of", m_path));
    if (fl.l_type != F_UNLCK) return std::unexpected(fail(EBUSY, "the file is in use", m_path));
  }
  return {};
}

std::expected<std::unique_ptr<LockedFile>, Error> LockedFile::create(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd >= 0) {
    ::close(fd);
    // The new file's name must survive a crash.
    const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      fsync(dfd);
      ::close(dfd);
    }
    return open(path, FileAccess::ReadWrite, FileShare::None);
  }
  if (errno != EEXIST) return std::unexpected(fail(errno, "cannot create", path));
  auto existing = open(path, FileAccess::ReadWrite, FileShare::None);
  if (existing) {
    if (auto r = (*existing)->truncate(0); !r) return std::unexpected(r.error());
    return existing;
  }
  if (existing.error().code == EBUSY) return std::unexpected(existing.error());
  // Not writable for us: make sure nobody has it open, then replace it.
  auto probe = open(path, FileAccess::Read, FileShare::None);
  if (!probe) return std::unexpected(probe.error());
  probe->reset();
  if (::unlink(path.c_str()) != 0) return std::unexpected(fail(errno, "cannot replace", path));
  return create(path);
}

LockedFile::~LockedFile() {
  if (m_fd >= 0) ::close(m_fd);  // drops every OFD lock of this handle
}

std::expected<std::size_t, Error> LockedFile::read_at(void* buffer, std::size_t count, std::int64_t position) {
  if (int e = injected(FileCall::Read)) return std::unexpected(fail(e, "cannot read", m_path));
  count_read(position, count);
  std::size_t done = 0;
  auto* p = static_cast<char*>(buffer);
  while (done < count) {
    const ssize_t n = pread(m_fd, p + done, count - done, static_cast<off_t>(position + static_cast<std::int64_t>(done)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fail(errno, "cannot read", m_path));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::expected<void, Error> LockedFile::write_at(const void* buffer, std::size_t count, std::int64_t position) {
  if (m_access != FileAccess::ReadWrite) return std::unexpected(fail(EBADF, "opened read-only:", m_path));
  if (int e = injected(FileCall::Write)) return std::unexpected(fail(e, "cannot write", m_path));
  std::size_t done = 0;
  const auto* p = static_cast<const char*>(buffer);
  while (done < count) {
    const ssize_t n = pwrite(m_fd, p + done, count - done, static_cast<off_t>(position + static_cast<std::int64_t>(done)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fail(errno, "cannot write", m_path));
    }
    if (n == 0) return std::unexpected(fail(EIO, "cannot write", m_path));
    done += static_cast<std::size_t>(n);
  }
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
  if (ftruncate(m_fd, static_cast<off_t>(size)) != 0) return std::unexpected(fail(errno, "cannot truncate", m_path));
  return {};
}

std::expected<void, Error> LockedFile::sync() {
  if (int e = injected(FileCall::Sync)) return std::unexpected(fail(e, "cannot sync", m_path));
  if (fsync(m_fd) != 0) return std::unexpected(fail(errno, "cannot sync", m_path));
  return {};
}

void LockedFile::advise_sequential() { posix_fadvise(m_fd, 0, 0, POSIX_FADV_SEQUENTIAL); }

std::expected<bool, Error> LockedFile::lock(std::int64_t position, std::int64_t length) {
  if (length <= 0 || position < 0) return std::unexpected(fail(EINVAL, "invalid lock range on", m_path));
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
  m_ranges.push_back({position, length});
  return true;
}

std::expected<void, Error> LockedFile::unlock(std::int64_t position, std::int64_t length) {
  auto it = std::find_if(m_ranges.begin(), m_ranges.end(),
                         [&](const Range& r) { return r.position == position && r.length == length; });
  if (it == m_ranges.end()) return std::unexpected(fail(ENOLCK, "unlock of a range not held on", m_path));
  if (int e = injected(FileCall::Unlock)) return std::unexpected(fail(e, "cannot unlock", m_path));
  auto fl = ofd(F_UNLCK, position, length);
  if (fcntl(m_fd, F_OFD_SETLK, &fl) != 0) return std::unexpected(fail(errno, "cannot unlock", m_path));
  m_ranges.erase(it);
  return {};
}

std::expected<bool, Error> LockedFile::is_locked(std::int64_t position, std::int64_t length) {
  if (length <= 0 || position < 0) return std::unexpected(fail(EINVAL, "invalid lock range on", m_path));
  for (const Range& r : m_ranges)
    if (overlaps(r.position, r.length, position, length)) return true;
  auto fl = ofd(F_WRLCK, position, length);
  if (fcntl(m_fd, F_OFD_GETLK, &fl) != 0) return std::unexpected(fail(errno, "cannot test a lock on", m_path));
  return fl.l_type != F_UNLCK;
}

std::expected<bool, Error> LockedFile::still_same_file() const {
  if (int e = injected(FileCall::Stat)) return std::unexpected(fail(e, "cannot stat", m_path));
  struct stat by_fd {}, by_name {};
  if (fstat(m_fd, &by_fd) != 0) return std::unexpected(fail(errno, "cannot stat", m_path));
  if (by_fd.st_dev != m_dev || by_fd.st_ino != m_ino) return false;
  if (::stat(m_path.c_str(), &by_name) != 0) return false;
  return by_name.st_dev == m_dev && by_name.st_ino == m_ino;
}

}  // namespace nelvo::platform
