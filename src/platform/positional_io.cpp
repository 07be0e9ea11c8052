/*
 * Loops over pread and pwrite that advance by whatever each call moved, until the whole size is
 * done or a call stops them.
 */
#include "platform/positional_io.h"

#include <unistd.h>

#include <cerrno>

namespace nelvo::platform {

Transfer read_full_at(int fd, void* data, std::size_t size, std::uint64_t offset) {
  Transfer t;
  auto* p = static_cast<char*>(data);
  while (t.done < size) {
    const ssize_t n = ::pread(fd, p + t.done, size - t.done, static_cast<off_t>(offset + t.done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) t.error = errno;
    // A return of 0 is the end of the file, so the loop ends with error still 0 and done below
    // size.
    if (n <= 0) break;
    t.done += static_cast<std::size_t>(n);
  }
  return t;
}

Transfer write_full_at(int fd, const void* data, std::size_t size, std::uint64_t offset) {
  Transfer t;
  const auto* p = static_cast<const char*>(data);
  while (t.done < size) {
    const ssize_t n = ::pwrite(fd, p + t.done, size - t.done, static_cast<off_t>(offset + t.done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      t.error = n < 0 ? errno : EIO;
      break;
    }
    t.done += static_cast<std::size_t>(n);
  }
  return t;
}

}  // namespace nelvo::platform
