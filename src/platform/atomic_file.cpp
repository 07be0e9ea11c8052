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

std::expected<void, Error> replace_file(const std::filesystem::path& file, std::string_view bytes,
                                        mode_t mode, const std::function<void(ReplaceStage)>& hook) {
  std::filesystem::path temp = file;
  temp += ".tmp";
  auto stage = [&](ReplaceStage s) {
    if (hook) hook(s);
  };
  auto fail = [&](Error e) -> std::expected<void, Error> {
    ::unlink(temp.c_str());
    return std::unexpected(std::move(e));
  };
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) return std::unexpected(system_error(errno, "cannot create", temp));
  const std::size_t half = bytes.size() / 2;
  if (auto r = write_all(fd.get(), bytes.substr(0, half), temp); !r) return fail(r.error());
  stage(ReplaceStage::temp_half_written);
  if (auto r = write_all(fd.get(), bytes.substr(half), temp); !r) return fail(r.error());
  if (::fchmod(fd.get(), mode) != 0) return fail(system_error(errno, "cannot set the mode of", temp));
  if (::fsync(fd.get()) != 0) return fail(system_error(errno, "cannot sync", temp));
  if (auto r = fd.close(temp); !r) return fail(r.error());
  stage(ReplaceStage::temp_written);
  if (::rename(temp.c_str(), file.c_str()) != 0) return fail(system_error(errno, "cannot replace", file));
  stage(ReplaceStage::renamed);
  return sync_folder_of(file);
}

}  // namespace nelvo::platform
