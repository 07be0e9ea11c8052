// Zip reader of the installer, on libzip: lists an archive's top-level entries
// and extracts them into a target folder.
//
// Invariants:
//  1. An archive is checked whole when it is opened; one unsafe entry refuses
//     the archive, so a refused package writes nothing at all. Unsafe: an
//     absolute name ("/x", "C:x"), a ".." component, a symbolic link or any
//     other special file, an encrypted entry, a compression method libzip
//     cannot read, a path that is both a file and a folder, a name part longer
//     than 255 bytes.
//  2. "\" counts as a folder separator (archives made on Windows); "." and
//     empty components are dropped.
//  3. Every file and folder is created strictly inside the target: each
//     folder on the way is opened without following links (a link where a
//     folder should be is an error), and each file is written to a new
//     temporary file beside its final name and renamed over it. An existing
//     link, hard link or running program at that name is replaced, never
//     written through.
//  4. A file is renamed into place only after all its bytes were read, their
//     count matched the entry's size and libzip's CRC check passed, and
//     after they were synced; its folder is synced after the rename (and a
//     folder's parent after the folder is made), so once extract returns
//     the extracted tree survives a power cut whole. Every write, sync and
//     rename goes through the file layer.
//  5. Files get mode 0755 when the entry has any execute bit, else 0644
//     (both less the process umask); folders 0755. No set-id bits ever.
//  6. A temporary file that a power cut left (a disk may keep its name
//     without its bytes) is removed by the next extraction into the same
//     target, before it writes, unless another extraction into that target
//     is running: only regular files named as the extraction's own, in the
//     folders it writes to, never through a link.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace nelvo::platform {

enum class ZipEntryKind { file, folder };

struct ZipTopEntry {
  std::string name;
  ZipEntryKind kind;
};

// What an archive may hold at most; a larger one is refused when opened.
struct ZipLimits {
  std::uint64_t max_entries = 65536;
  // The sum of the entries' stated uncompressed sizes.
  std::uint64_t max_total_bytes = std::uint64_t{16} << 30;
};

class ZipReader {
 public:
  // The bytes written so far by the current extract call.
  using Progress = std::function<void(std::uint64_t bytes_done)>;

  [[nodiscard]] static std::expected<ZipReader, Error> open(const std::filesystem::path& archive,
                                              const ZipLimits& limits = {});

  ZipReader(ZipReader&&) noexcept;
  ZipReader& operator=(ZipReader&&) noexcept;
  ~ZipReader();

  // Distinct first path components, in the order of their first entry.
  const std::vector<ZipTopEntry>& top_level() const;
  // Sum of the entries' uncompressed sizes, as the archive states them.
  std::uint64_t total_size() const;

  // Extracts one top-level entry (a file, or a folder with everything below
  // it) into `target`, which must exist. Existing files are overwritten.
  [[nodiscard]] std::expected<void, Error> extract(std::string_view top_name, const std::filesystem::path& target,
                                        const Progress& progress = {});
  [[nodiscard]] std::expected<void, Error> extract_all(const std::filesystem::path& target, const Progress& progress = {});

 private:
  struct Impl;
  explicit ZipReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
};

}  // namespace nelvo::platform
