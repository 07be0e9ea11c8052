/*
 * Replaces files by way of a temporary one, which AtomicFileWriter owns for as long as m_out is
 * set. The calls run create, write any number of times, then commit; abort or a failure closes the
 * file and ends the sequence. replace_file runs that sequence for content already in memory, and
 * remove_leftover_temp clears what an interrupted run left.
 */
#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace nelvo::platform {

void UniqueFd::reset(int fd) {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = fd;
}

// Ownership is given up first, so the destructor cannot close the number again. EINTR counts as
// closed, as Linux has freed the descriptor by then.
std::expected<void, Error> UniqueFd::close(const std::filesystem::path& what) {
  const int fd = release();
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return std::unexpected(system_error(errno, "cannot write", what));
  return {};
}

std::expected<void, Error> sync_folder_of(const std::filesystem::path& file) {
  std::filesystem::path folder = file.parent_path();
  // A bare file name has an empty parent path and lies in the current folder.
  if (folder.empty()) folder = ".";
  return sync_folder(folder);
}

std::expected<AtomicFileWriter, Error> AtomicFileWriter::create(const std::filesystem::path& file, mode_t mode,
                                                               std::string_view suffix) {
  AtomicFileWriter w;
  w.m_file = file;
  w.m_temp = file;
  w.m_temp += std::string(suffix);
  w.m_mode = mode;
  NELVO_TRY(out, LockedFile::create_plain(w.m_temp, LockedFile::Plain::Truncate, mode));
  w.m_out = std::move(out);
  return w;
}

AtomicFileWriter& AtomicFileWriter::operator=(AtomicFileWriter&& o) noexcept {
  if (this != &o) {
    // Drops this writer's own temporary file before its paths are overwritten.
    abort();
    m_file = std::move(o.m_file);
    m_temp = std::move(o.m_temp);
    m_mode = o.m_mode;
    m_out = std::move(o.m_out);
    m_written = o.m_written;
  }
  return *this;
}

std::expected<void, Error> AtomicFileWriter::write(std::string_view bytes) {
  if (!m_out) return std::unexpected(system_error(EBADF, "cannot write", m_temp));
  // Writes at the running offset. After a failure the writer is closed, so further calls return
  // EBADF.
  if (auto r = m_out->write_at(bytes.data(), bytes.size(), m_written); !r) {
    abort();
    return r;
  }
  m_written += static_cast<std::int64_t>(bytes.size());
  return {};
}

void AtomicFileWriter::abort() {
  if (!m_out) return;
  m_out.reset();
  (void)remove_file(m_temp);
}

std::expected<void, Error> AtomicFileWriter::commit(const std::function<void(ReplaceStage)>& hook) {
  if (!m_out) return std::unexpected(system_error(EBADF, "cannot write", m_temp));
  auto fail = [&](Error e) -> std::expected<void, Error> {
    abort();
    return std::unexpected(std::move(e));
  };
  // The content must reach the disk before the rename, or a crash could leave the target's name on
  // incomplete data.
  if (auto r = m_out->sync(); !r) return fail(r.error());
  // From here on abort() does nothing, so a failed rename removes the temporary file itself.
  m_out.reset();
  if (hook) hook(ReplaceStage::temp_written);
  if (auto r = rename_file(m_temp, m_file); !r) {
    (void)remove_file(m_temp);
    return std::unexpected(r.error());
  }
  if (hook) hook(ReplaceStage::renamed);
  return sync_folder_of(m_file);
}

std::expected<void, Error> remove_leftover_temp(const std::filesystem::path& file, std::string_view suffix) {
  std::filesystem::path temp = file;
  temp += std::string(suffix);
  struct stat st{};
  // lstat looks at a link itself, not at what it points to.
  if (::lstat(temp.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return std::unexpected(system_error(errno, "cannot look at", temp));
  }
  if (!S_ISREG(st.st_mode)) return {};
  return remove_file(temp);
}

std::expected<void, Error> replace_file(const std::filesystem::path& file, std::string_view bytes,
                                        mode_t mode, const std::function<void(ReplaceStage)>& hook) {
  NELVO_TRY(writer, AtomicFileWriter::create(file, mode));
  // Split in two only so the hook can run midway: 5 bytes go as 2 and 3.
  const std::size_t half = bytes.size() / 2;
  NELVO_TRY_VOID(writer.write(bytes.substr(0, half)));
  if (hook) hook(ReplaceStage::temp_half_written);
  NELVO_TRY_VOID(writer.write(bytes.substr(half)));
  return writer.commit(hook);
}

}  // namespace nelvo::platform
