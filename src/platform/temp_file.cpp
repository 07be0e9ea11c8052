/*
 * Makes nameless temporary files and wraps their descriptor for reads and writes at explicit
 * positions. TempFile::create is the way in: it tries an unnamed open first and falls back to a
 * named file that it unlinks at once. Both routes end in a TempFile that owns the descriptor until
 * its destructor closes it. The process-wide state is two atomics, the switch that skips the first
 * route and the count of files made.
 */
#include "platform/temp_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/positional_io.h"

namespace nelvo::platform {

namespace {

std::atomic<bool> g_without_o_tmpfile{false};
std::atomic<std::int64_t> g_created{0};

// The errnos by which open() says the folder's file system (or the kernel)
// cannot make unnamed files.
bool lacks_o_tmpfile(int error) { return error == EOPNOTSUPP || error == EISDIR || error == EINVAL; }

}  // namespace

void set_temp_file_without_o_tmpfile(bool on) { g_without_o_tmpfile.store(on); }

std::int64_t temp_files_created() { return g_created.load(); }

std::filesystem::path temp_folder() {
  const char* dir = std::getenv("TMPDIR");
  // An empty or relative TMPDIR fails the test for a leading slash, so "tmp/x" gives /tmp.
  if (dir && dir[0] == '/') return dir;
  return "/tmp";
}

std::expected<std::unique_ptr<TempFile>, Error> TempFile::create(std::string_view prefix) {
  const std::filesystem::path folder = temp_folder();
  if (!g_without_o_tmpfile.load()) {
    int fd;
    do {
      fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
      g_created.fetch_add(1);
      return std::unique_ptr<TempFile>(new TempFile(fd));
    }
    // Only an errno that means "not supported here" leads on to the fallback; others, such as
    // ENOSPC or EACCES, are returned, since a named file would not cure them.
    if (!lacks_o_tmpfile(errno)) return std::unexpected(system_error(errno, "cannot create a temporary file in", folder));
  }
  // A name made by mkostemp lives only until the unlink right below; the
  // descriptor is the file from then on.
  std::string pattern = (folder / (std::string(prefix) + "XXXXXX")).string();
  // mkostemp overwrites the six X characters in place, so it needs a writable, null-terminated
  // copy: prefix "spill" in /tmp starts as "/tmp/spillXXXXXX".
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = ::mkostemp(name.data(), O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(system_error(errno, "cannot create a temporary file in", folder));
  if (::unlink(name.data()) != 0) {
    // Saved first because close() may change errno. A file that keeps its name is not handed out
    // or counted.
    const int error = errno;
    ::close(fd);
    return std::unexpected(system_error(error, "cannot unlink the temporary file", name.data()));
  }
  g_created.fetch_add(1);
  return std::unique_ptr<TempFile>(new TempFile(fd));
}

TempFile::~TempFile() {
  if (m_fd >= 0) ::close(m_fd);
}

std::expected<std::size_t, Error> TempFile::read_at(void* buffer, std::size_t count, std::int64_t position) {
  if (position < 0) return std::unexpected(Error(EINVAL, "negative read position in a temporary file"));
  // The sign check must precede this cast, which would turn -1 into 2^64 - 1.
  const Transfer t = read_full_at(m_fd, buffer, count, static_cast<std::uint64_t>(position));
  if (t.error != 0) return std::unexpected(system_error(t.error, "cannot read a temporary file"));
  return t.done;
}

std::expected<void, Error> TempFile::write_at(const void* buffer, std::size_t count, std::int64_t position) {
  if (position < 0) return std::unexpected(Error(EINVAL, "negative write position in a temporary file"));
  const Transfer t = write_full_at(m_fd, buffer, count, static_cast<std::uint64_t>(position));
  if (t.error != 0) return std::unexpected(system_error(t.error, "cannot write a temporary file"));
  return {};
}

std::expected<std::int64_t, Error> TempFile::size() const {
  struct stat st {};
  if (::fstat(m_fd, &st) != 0) return std::unexpected(system_error(errno, "cannot query a temporary file"));
  return static_cast<std::int64_t>(st.st_size);
}

std::expected<void, Error> TempFile::truncate(std::int64_t size) {
  if (size < 0) return std::unexpected(Error(EINVAL, "negative size of a temporary file"));
  int rc;
  do {
    // Growing the file adds bytes that read as zero; a signal's interruption is retried.
    rc = ::ftruncate(m_fd, size);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(system_error(errno, "cannot set the size of a temporary file"));
  return {};
}

}  // namespace nelvo::platform
