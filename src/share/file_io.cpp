/*
 * Opens, measures, reads, writes and removes files through POSIX descriptors. The open functions
 * hand back an owning descriptor, and the positional calls take a raw one with an explicit offset,
 * so they share no file position. read_file chains open_read, size_of and read_at.
 */
#include "share/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


#include "platform/positional_io.h"

namespace nelvo::share::io {

platform::UniqueFd open_read(const std::filesystem::path& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return fd;
  struct stat st {};
  // The check runs on the open descriptor, so it judges the very file that was opened, whatever
  // the path names by now.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return platform::UniqueFd();
  // Reads of a regular file never block; the flag only kept a fifo from
  // holding the open.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

platform::UniqueFd open_update(const std::filesystem::path& path) {
  // Without O_TRUNC an existing file keeps its contents.
  platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return fd;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return platform::UniqueFd();
  return fd;
}

std::int64_t size_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -1;
  return st.st_size;
}

ByteString read_at(int fd, std::uint64_t offset, std::size_t n) {
  ByteString out(n, '\0');
  out.resize(platform::read_full_at(fd, out.data(), n, offset).done);
  return out;
}

bool read_file(const std::filesystem::path& path, ByteString& out, std::uint64_t limit) {
  platform::UniqueFd fd = open_read(path);
  if (!fd) return false;
  const std::int64_t size = size_of(fd.get());
  if (size < 0) return false;
  // The limit is applied in 64 bits before the cast. A longer file is cut to its first bytes and
  // still returns true.
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(size), limit));
  out = read_at(fd.get(), 0, n);
  return true;
}

bool write_at(int fd, std::uint64_t offset, std::string_view bytes) {
  return platform::write_full_at(fd, bytes.data(), bytes.size(), offset).done == bytes.size();
}

void remove_file(const std::filesystem::path& path) { ::unlink(path.c_str()); }

}  // namespace nelvo::share::io
