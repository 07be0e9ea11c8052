// Small POSIX file helpers of the share index: every open refuses to follow
// a symbolic link at the last component, and every read and write reports a
// short transfer instead of hiding it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/types.h"
#include "platform/atomic_file.h"

namespace nelvo::share::io {

// Read-only; an invalid fd when the file is missing, a link or not a regular file.
platform::UniqueFd open_read(const std::filesystem::path& path);
// Read-write, created (0600) when missing.
platform::UniqueFd open_update(const std::filesystem::path& path);
// Size of an open file; -1 on error.
std::int64_t size_of(int fd);
// Reads up to `n` bytes at `offset`; fewer only at the end of the file or on error.
ByteString read_at(int fd, std::uint64_t offset, std::size_t n);
// Reads the whole file, at most `limit` bytes; false when it cannot be opened or read.
bool read_file(const std::filesystem::path& path, ByteString& out, std::uint64_t limit);
bool write_at(int fd, std::uint64_t offset, std::string_view bytes);
// Removes a file when present (a link is removed, not followed).
void remove_file(const std::filesystem::path& path);

}  // namespace nelvo::share::io
