/*
 * Receives a file through one folder descriptor that create() opens and the destructor closes.
 * create() takes an unnamed file if it can and a partial one otherwise; write() fills it at given
 * offsets, and finish() gives it the final name. An empty m_partial marks the unnamed way, which
 * decides between link and rename at the end.
 */
#include "runtime/share_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "fs/file_process.h"

namespace nelvo::runtime {

namespace {

std::atomic<bool> g_without_unnamed{false};

// A received file is the person's own: readable as any file they make.
constexpr mode_t kFileMode = 0644;

// Any error but ENOENT counts as taken, so a folder that cannot be examined is refused too. A
// dangling link also counts, because the link itself is examined.
bool name_taken(int folder, const std::string& name) {
  struct stat st {};
  return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

}  // namespace

void set_incoming_without_unnamed(bool on) { g_without_unnamed = on; }

std::expected<std::unique_ptr<IncomingFile>, platform::Error> IncomingFile::create(const std::filesystem::path& folder,
                                                                                    const std::string& name,
                                                                                    const std::string& tag) {
  // A slash would lead out of the folder, and a NUL would cut the name short at c_str().
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return std::unexpected(platform::Error(EINVAL, "not a plain file name: " + name));
  // From here on an early return closes the folder through the destructor.
  std::unique_ptr<IncomingFile> f(new IncomingFile());
  f->m_name = name;
  f->m_folder = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (f->m_folder < 0) return std::unexpected(platform::system_error(errno, "cannot open the folder", folder));
  if (name_taken(f->m_folder, name)) return std::unexpected(platform::system_error(EEXIST, "the folder holds", folder / name));
  if (!g_without_unnamed.load()) {
    auto unnamed = platform::LockedFile::create_unnamed_at(f->m_folder, kFileMode);
    if (unnamed) {
      f->m_file = std::move(*unnamed);
      return f;
    }
    const int e = unnamed.error().code;
    // Only these codes, which mean unnamed files are not supported here, lead to the partial file;
    // others, such as ENOSPC, go to the caller.
    if (e != EOPNOTSUPP && e != EISDIR && e != EINVAL) return std::unexpected(unnamed.error());
  }
  f->m_partial = nelvo::fs::partial_name(name, tag);
  NELVO_TRY(file, platform::LockedFile::create_plain_at(f->m_folder, f->m_partial, platform::LockedFile::Plain::New,
                                                        kFileMode));
  f->m_file = std::move(file);
  return f;
}

IncomingFile::~IncomingFile() {
  m_file.reset();
  // The removal goes through m_folder, so the descriptor is closed after it.
  if (!m_finished && !m_partial.empty() && m_folder >= 0) (void)platform::remove_file_at(m_folder, m_partial);
  if (m_folder >= 0) ::close(m_folder);
}

std::expected<void, platform::Error> IncomingFile::write(std::int64_t at, std::string_view bytes) {
  if (!m_file || m_finished) return std::unexpected(platform::Error(EBADF, "the received file is closed"));
  return m_file->write_at(bytes.data(), bytes.size(), at);
}

std::expected<void, platform::Error> IncomingFile::finish() {
  if (!m_file || m_finished) return std::unexpected(platform::Error(EBADF, "the received file is closed"));
  // A failure here or in the naming leaves m_finished false, so the destructor still discards the
  // bytes.
  NELVO_TRY_VOID(m_file->sync());
  if (m_partial.empty()) {
    NELVO_TRY_VOID(m_file->link_at(m_folder, m_name));
  } else {
    NELVO_TRY_VOID(platform::rename_new_file_at(m_folder, m_partial, m_folder, m_name));
  }
  // Named now: whatever the folder's sync says, the file stays.
  m_finished = true;
  m_file.reset();
  return platform::sync_folder_at(m_folder);
}

}  // namespace nelvo::runtime
