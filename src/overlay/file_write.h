// Writing a whole buffer at an offset of an open file, for the stores that
// take pieces of files from the network (the router's store, the leaf's
// stored files, the remote file commands).
#pragma once

#include <unistd.h>

#include <cstdint>
#include <string_view>

namespace nelvo::overlay {

// Writes `data` at `offset` with as many pwrite calls as it takes. Returns
// the bytes written: fewer than asked only when a write fails or writes
// nothing, and the caller decides what a short write means.
inline std::size_t write_bytes_at(int fd, std::string_view data, std::uint64_t offset) {
  std::size_t put = 0;
  while (put < data.size()) {
    const ssize_t n = ::pwrite(fd, data.data() + put, data.size() - put, static_cast<off_t>(offset + put));
    if (n <= 0) break;
    put += static_cast<std::size_t>(n);
  }
  return put;
}

}  // namespace nelvo::overlay
