// Writing a file whole: the one way the program replaces a file that its
// success depends on (the registry store, a downloaded package, the
// autostart entry).
//
// replace_file writes a temporary file beside the target, syncs it, renames
// it over the target and syncs the folder, so after a crash at any point the
// target holds either its old or its new content, never a mix. Every step's
// result is checked; a failure removes the temporary file and leaves the
// target as it was.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>

#include "platform/error.h"
#include "platform/locked_file.h"

namespace nelvo::platform {

// Owns a file descriptor: closed when it goes out of scope.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : m_fd(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : m_fd(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return m_fd; }
  explicit operator bool() const { return m_fd >= 0; }
  int release() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
  }
  void reset(int fd = -1);
  // Closes now and reports a failed close (a late write error on some file
  // systems).
  [[nodiscard]] std::expected<void, Error> close(const std::filesystem::path& what);

 private:
  int m_fd = -1;
};

// Writes all of `bytes` to `fd`, retrying short writes and EINTR. Counted as
// a Write of the file layer: its faults and short writes reach it.
[[nodiscard]] std::expected<void, Error> write_all(int fd, std::string_view bytes, const std::filesystem::path& what);

// Syncs the folder that holds `file`, so a rename in it is durable (through
// the file layer: sync_folder).
[[nodiscard]] std::expected<void, Error> sync_folder_of(const std::filesystem::path& file);

enum class ReplaceStage { temp_half_written, temp_written, renamed };

// A file replaced whole by content that arrives in pieces (a download): the
// pieces go to a temporary file beside the target, and commit() syncs it,
// renames it over the target and syncs the folder. Until commit() succeeds
// the target keeps its old content; dropping the writer uncommitted (or a
// failed commit) removes the temporary file.
class AtomicFileWriter {
 public:
  // Creates (truncating) `file` + `suffix` with permissions `mode`; a link
  // at that name is never followed.
  [[nodiscard]] static std::expected<AtomicFileWriter, Error> create(const std::filesystem::path& file, mode_t mode,
                                                       std::string_view suffix = ".tmp");

  AtomicFileWriter() = default;
  AtomicFileWriter(AtomicFileWriter&&) noexcept = default;
  AtomicFileWriter& operator=(AtomicFileWriter&& o) noexcept;
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;
  ~AtomicFileWriter() { abort(); }

  // Whether a temporary file is open (created and not yet committed or
  // aborted).
  bool is_open() const { return static_cast<bool>(m_out); }
  [[nodiscard]] std::expected<void, Error> write(std::string_view bytes);
  // `hook` runs after the temporary file is complete and after the rename.
  [[nodiscard]] std::expected<void, Error> commit(const std::function<void(ReplaceStage)>& hook = {});
  // Closes and removes the temporary file; nothing happens to the target.
  void abort();

 private:
  std::filesystem::path m_file;
  std::filesystem::path m_temp;
  mode_t m_mode = 0;
  // Every write, sync and rename goes through the file layer (its faults and
  // crash mode reach them).
  std::unique_ptr<LockedFile> m_out;
  std::int64_t m_written = 0;
};

// Removes the temporary file a replacement of `file` left behind (`file` +
// `suffix`), as a power cut can when the disk keeps the new name before the
// data or the rename: the writer's next run calls it before anything reads
// the folder as its own. Only a regular file at that exact name is removed;
// a link, a folder or anything else there is left alone (and the next
// replacement refuses it). Nothing there is not an error. The caller makes
// sure no replacement of `file` is running (its lock, or it is the only
// writer).
[[nodiscard]] std::expected<void, Error> remove_leftover_temp(const std::filesystem::path& file,
                                                              std::string_view suffix = ".tmp");

// Replaces `file` by `bytes` with permissions `mode` (see the top). The
// temporary file is `file` + ".tmp"; it is never followed if it is a link.
// `hook` (tests: kill points, injected failures) runs at each stage.
[[nodiscard]] std::expected<void, Error> replace_file(const std::filesystem::path& file, std::string_view bytes,
                                        mode_t mode,
                                        const std::function<void(ReplaceStage)>& hook = {});

}  // namespace nelvo::platform
