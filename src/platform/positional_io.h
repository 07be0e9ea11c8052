// Whole reads and writes at an offset of an open file: as many pread or
// pwrite calls as a transfer takes, a call interrupted by a signal (EINTR)
// made again. Every store that moves bytes at an offset goes through these,
// so a short transfer means the same thing everywhere.
//
// Stateless: the file offset of the descriptor is never moved.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nelvo::platform {

struct Transfer {
  std::size_t done = 0;  // bytes moved, from the start of the buffer
  // The errno of the call that stopped the transfer short; 0 when all of it
  // moved, or when a read met the end of the file first. A write that moves
  // nothing without an error stops with EIO.
  int error = 0;
};

Transfer read_full_at(int fd, void* data, std::size_t size, std::uint64_t offset);
Transfer write_full_at(int fd, const void* data, std::size_t size, std::uint64_t offset);

}  // namespace nelvo::platform
