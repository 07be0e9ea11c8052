// Anonymous temporary files: the storage engine's spill files and the files
// its temporary streams move to once they outgrow memory. They may hold
// decrypted data, so no other process may find them by name:
//
//   - The file lives in the system's temporary folder ($TMPDIR when it names
//     an absolute folder, else /tmp).
//   - First choice: open(O_TMPFILE) with mode 0600 and O_CLOEXEC; the file
//     never has a name.
//   - Where the folder's file system lacks O_TMPFILE: mkostemp with the
//     caller's prefix, O_NOFOLLOW and O_CLOEXEC (mode 0600), then unlink at
//     once; the name exists only between those two calls and is never opened
//     again.
//
// Only the descriptor is kept; the file goes away with it (closing, or the
// process ending).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace nelvo::platform {

// $TMPDIR when set to an absolute path, else "/tmp".
std::filesystem::path temp_folder();

// Test hook: skip O_TMPFILE, as on a file system without it.
void set_temp_file_without_o_tmpfile(bool on);

// How many temporary files this process has made so far (callers that must
// make none check it).
std::int64_t temp_files_created();

class TempFile {
 public:
  // A new, empty, anonymous file in temp_folder(). `prefix` names the short
  // lived file of the fallback path.
  [[nodiscard]] static std::expected<std::unique_ptr<TempFile>, Error> create(std::string_view prefix);

  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Bytes read (short only at the end of the file).
  [[nodiscard]] std::expected<std::size_t, Error> read_at(void* buffer, std::size_t count, std::int64_t position);
  // All bytes, or an error.
  [[nodiscard]] std::expected<void, Error> write_at(const void* buffer, std::size_t count, std::int64_t position);
  [[nodiscard]] std::expected<std::int64_t, Error> size() const;
  [[nodiscard]] std::expected<void, Error> truncate(std::int64_t size);

  int descriptor() const { return m_fd; }

 private:
  explicit TempFile(int fd) : m_fd(fd) {}
  int m_fd = -1;
};

}  // namespace nelvo::platform
