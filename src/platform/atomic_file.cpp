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

std::expected<void, Error> UniqueFd::close(const std::filesystem::path& what) {
  const int fd = release();
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return std::unexpected(system_error(errno, "cannot write", what));
  return {};
}

std::expected<void, Error> write_all(int fd, std::string_view bytes, const std::filesystem::path& what) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(system_error(errno, "cannot write", what));
    if (n == 0) return std::unexpected(system_error(EIO, "cannot write", what));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, Error> sync_folder_of(const std::filesystem::path& file) {
  std::filesystem::path folder = file.parent_path();
  if (folder.empty()) folder = ".";
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(system_error(errno, "cannot open the folder", folder));
  if (::fsync(dir.get()) != 0) return std::unexpected(system_error(errno, "cannot sync the folder", folder));
  return dir.close(folder);
}

std::expected<AtomicFileWriter, Error> AtomicFileWriter::create(const std::filesystem::path& file, mode_t mode,
                                                               std::string_view suffix) {
  AtomicFileWriter w;
  w.m_file = file;
  w.m_temp = file;
  w.m_temp += std::string(suffix);
  w.m_mode = mode;
  w.m_fd = UniqueFd(::open(w.m_temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!w.m_fd) return std::unexpected(system_error(errno, "cannot create", w.m_temp));
  return w;
}

AtomicFileWriter& AtomicFileWriter::operator=(AtomicFileWriter&& o) noexcept {
  if (this != &o) {
    abort();
    m_file = std::move(o.m_file);
    m_temp = std::move(o.m_temp);
    m_mode = o.m_mode;
    m_fd = std::move(o.m_fd);
  }
  return *this;
}

std::expected<void, Error> AtomicFileWriter::write(std::string_view bytes) {
  if (!m_fd) return std::unexpected(system_error(EBADF, "cannot write", m_temp));
  if (auto r = write_all(m_fd.get(), bytes, m_temp); !r) {
    abort();
    return r;
  }
  return {};
}

void AtomicFileWriter::abort() {
  if (!m_fd) return;
  m_fd.reset();
  ::unlink(m_temp.c_str());
}

std::expected<void, Error> AtomicFileWriter::commit(const std::function<void(ReplaceStage)>& hook) {
  if (!m_fd) return std::unexpected(system_error(EBADF, "cannot write", m_temp));
  auto fail = [&](Error e) -> std::expected<void, Error> {
    abort();
    ::unlink(m_temp.c_str());
    return std::unexpected(std::move(e));
  };
  if (::fchmod(m_fd.get(), m_mode) != 0) return fail(system_error(errno, "cannot set the mode of", m_temp));
  if (::fsync(m_fd.get()) != 0) return fail(system_error(errno, "cannot sync", m_temp));
  if (auto r = m_fd.close(m_temp); !r) return fail(r.error());
  if (hook) hook(ReplaceStage::temp_written);
  if (::rename(m_temp.c_str(), m_file.c_str()) != 0) return fail(system_error(errno, "cannot replace", m_file));
  if (hook) hook(ReplaceStage::renamed);
  return sync_folder_of(m_file);
}

std::expected<void, Error> replace_file(const std::filesystem::path& file, std::string_view bytes,
                                        mode_t mode, const std::function<void(ReplaceStage)>& hook) {
  NELVO_TRY(writer, AtomicFileWriter::create(file, mode));
  const std::size_t half = bytes.size() / 2;
  NELVO_TRY_VOID(writer.write(bytes.substr(0, half)));
  if (hook) hook(ReplaceStage::temp_half_written);
  NELVO_TRY_VOID(writer.write(bytes.substr(half)));
  return writer.commit(hook);
}

}  // namespace nelvo::platform
