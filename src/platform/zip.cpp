#include "platform/zip.h"

#include "platform/locked_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <unordered_set>

namespace nelvo::platform {
namespace {

constexpr std::size_t kChunkBytes = 1024 * 1024;
// The longest file name Linux file systems take: checked up front, so that
// such an entry refuses the archive instead of failing halfway through it.
constexpr std::size_t kMaxNamePartBytes = 255;

struct Entry {
  zip_uint64_t index;
  std::vector<std::string> parts;  // cleaned path components, never empty
  bool is_folder;
  std::uint64_t size;
  bool executable;
  time_t mtime;
};

std::string join(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

// Splits an entry name into safe components, or says why it is unsafe.
[[nodiscard]] std::expected<std::vector<std::string>, Error> clean_name(std::string name) {
  for (auto& c : name) {
    if (c == '\\') c = '/';
  }
  if (name.empty()) return std::unexpected(Error{0, "an empty name"});
  if (name.front() == '/') return std::unexpected(Error{0, "an absolute name"});
  if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) {
    return std::unexpected(Error{0, "a drive name"});
  }
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string part = name.substr(start, end - start);
    if (part == "..") return std::unexpected(Error{0, "a \"..\" component"});
    if (part.size() > kMaxNamePartBytes) return std::unexpected(Error{0, "a name part longer than 255 bytes"});
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = end + 1;
  }
  if (parts.empty()) return std::unexpected(Error{0, "no name left once cleaned"});
  return parts;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : m_fd(fd) {}
  Fd(Fd&& o) noexcept : m_fd(o.m_fd) { o.m_fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      m_fd = o.m_fd;
      o.m_fd = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }
  int get() const { return m_fd; }
  int release() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
  }

 private:
  int m_fd;
};

// The process umask, read without changing it (umask() would, for every
// thread at once); files are made with the mode less this mask.
mode_t current_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8)) & 0777;
  }
  return 022;
}

// Opens (creating when missing) the folder `name` inside `parent`, refusing a
// link or anything that is not a folder. A folder made here has its name
// synced in `parent`, so what is later renamed into it is reachable after a
// power cut.
[[nodiscard]] std::expected<Fd, Error> open_folder(int parent, const std::string& name, const std::string& shown) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    Fd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() >= 0) return fd;
    if (errno == ELOOP || errno == ENOTDIR) {
      return std::unexpected(Error{0, fmt::format("\"{}\" is a link or not a folder", shown)});
    }
    if (errno != ENOENT || attempt) break;
    if (::mkdirat(parent, name.c_str(), 0755) != 0) {
      if (errno != EEXIST) break;
      continue;
    }
    NELVO_TRY_VOID(sync_folder_at(parent));
  }
  return std::unexpected(system_error(errno, "cannot create the folder", shown));
}

// The temporary name of a file being extracted: the prefix and 16 hex
// digits. A name of this form in a folder an extraction writes to is one
// of ours.
constexpr std::string_view kTempPrefix = ".nelvo-extract-";
bool is_extract_temp(std::string_view name) {
  if (!name.starts_with(kTempPrefix) || name.size() != kTempPrefix.size() + 16) return false;
  for (const char c : name.substr(kTempPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Removes the temporary files an extraction a power cut stopped left in
// `folder` (a disk may keep a new name before the bytes written to it):
// only regular files named as ours, never through a link. Best effort: a
// file that stays is removed by a later run and harms nothing meanwhile.
void sweep_extract_temps(int folder) {
  const int listing = ::dup(folder);
  if (listing < 0) return;
  DIR* dir = ::fdopendir(listing);
  if (!dir) {
    ::close(listing);
    return;
  }
  std::vector<std::string> leftovers;
  while (const dirent* d = ::readdir(dir)) {
    if (!is_extract_temp(d->d_name)) continue;
    struct stat st{};
    if (::fstatat(folder, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) leftovers.emplace_back(d->d_name);
  }
  ::closedir(dir);
  for (const auto& name : leftovers) (void)remove_file_at(folder, name);
}

// While an extraction runs it holds a shared lock on its target folder.
// Leftovers are swept only under the exclusive lock, taken without waiting
// at the start: when another extraction into the same target is running,
// its temporary files are live and nothing is swept.
class TargetLock {
 public:
  explicit TargetLock(int root) : m_root(root) {
    m_alone = ::flock(m_root, LOCK_EX | LOCK_NB) == 0;
    if (!m_alone) {
      while (::flock(m_root, LOCK_SH) != 0 && errno == EINTR) {
      }
    }
  }
  // Call once the sweep is done: other extractions may start beside this
  // one.
  void share() {
    if (m_alone) (void)::flock(m_root, LOCK_SH);
  }
  bool alone() const { return m_alone; }

 private:
  int m_root;
  bool m_alone = false;
};

// Sweeps the target and each folder of `entries` that exists already,
// walked without following links (a folder not there yet has no leftover).
template <typename Pick>
void sweep_folders(int root, const std::vector<Entry>& entries, const Pick& pick) {
  using Folder = std::vector<std::string>;
  std::set<Folder> folders = {Folder{}};
  for (const Entry& e : entries) {
    if (!pick(e)) continue;
    const std::size_t count = e.is_folder ? e.parts.size() : e.parts.size() - 1;
    for (std::size_t i = 1; i <= count; ++i) folders.insert(Folder(e.parts.begin(), e.parts.begin() + static_cast<std::ptrdiff_t>(i)));
  }
  for (const auto& parts : folders) {
    Fd folder(::dup(root));
    for (const auto& part : parts) {
      if (folder.get() < 0) break;
      folder = Fd(::openat(folder.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (folder.get() >= 0) sweep_extract_temps(folder.get());
  }
}

}  // namespace

struct ZipReader::Impl {
  zip_t* archive = nullptr;
  std::string path;
  std::vector<Entry> entries;
  std::vector<ZipTopEntry> top;
  std::uint64_t total = 0;

  ~Impl() {
    if (archive) zip_discard(archive);
  }

  [[nodiscard]] std::expected<void, Error> extract_entry(int target, const Entry& e, std::uint64_t* done,
                                              const Progress& progress);
};

ZipReader::ZipReader(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
ZipReader::ZipReader(ZipReader&&) noexcept = default;
ZipReader& ZipReader::operator=(ZipReader&&) noexcept = default;
ZipReader::~ZipReader() = default;

const std::vector<ZipTopEntry>& ZipReader::top_level() const { return m_impl->top; }
std::uint64_t ZipReader::total_size() const { return m_impl->total; }

std::expected<ZipReader, Error> ZipReader::open(const std::filesystem::path& archive,
                                                const ZipLimits& limits) {
  auto impl = std::make_unique<Impl>();
  impl->path = archive.string();
  int code = 0;
  impl->archive = zip_open(impl->path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  if (!impl->archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    Error out{0, fmt::format("cannot open \"{}\" as a zip archive: {}", impl->path, zip_error_strerror(&error))};
    zip_error_fini(&error);
    return std::unexpected(std::move(out));
  }
  const zip_int64_t count = zip_get_num_entries(impl->archive, 0);
  if (count < 0 || static_cast<std::uint64_t>(count) > limits.max_entries) {
    return std::unexpected(Error{0, ErrorKind::too_large,
                                 fmt::format("\"{}\" holds {} entries, more than {}", impl->path, count,
                                             limits.max_entries)});
  }
  std::unordered_set<std::string> files, folders;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(impl->archive, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) {
      return std::unexpected(Error{0, fmt::format("entry {} of \"{}\" cannot be read", i, impl->path)});
    }
    const std::string raw = st.name;
    auto refuse = [&](std::string_view why) {
      return std::unexpected(Error{0, fmt::format("entry \"{}\" of \"{}\" is refused: {}", raw, impl->path, why)});
    };
    auto parts = clean_name(raw);
    if (!parts) return refuse(parts.error().message);

    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    zip_file_get_external_attributes(impl->archive, index, 0, &opsys, &attributes);
    const mode_t unix_mode = opsys == ZIP_OPSYS_UNIX ? static_cast<mode_t>(attributes >> 16) : 0;
    const mode_t type = unix_mode & S_IFMT;
    if (type == S_IFLNK) return refuse("a symbolic link");
    if (type != 0 && type != S_IFREG && type != S_IFDIR) return refuse("a special file");
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
      return refuse("encrypted");
    }
    if ((st.valid & ZIP_STAT_COMP_METHOD) && !zip_compression_method_supported(st.comp_method, 0)) {
      return refuse("an unsupported compression method");
    }
    const bool is_folder = raw.back() == '/' || raw.back() == '\\' || type == S_IFDIR;
    if (is_folder && (st.valid & ZIP_STAT_SIZE) && st.size != 0) return refuse("a folder with data");

    for (std::size_t n = 1; n < parts->size(); ++n) folders.insert(join(*parts, n));
    (is_folder ? folders : files).insert(join(*parts, parts->size()));

    Entry e{index, std::move(*parts), is_folder, (st.valid & ZIP_STAT_SIZE) ? st.size : 0,
            (unix_mode & 0111) != 0, (st.valid & ZIP_STAT_MTIME) ? st.mtime : 0};
    impl->total += e.size;
    if (e.size > limits.max_total_bytes || impl->total > limits.max_total_bytes) {
      return std::unexpected(Error{0, ErrorKind::too_large,
                                   fmt::format("\"{}\" states more than {} bytes in all", impl->path,
                                               limits.max_total_bytes)});
    }
    const std::string& first = e.parts.front();
    const ZipEntryKind kind = (e.parts.size() > 1 || e.is_folder) ? ZipEntryKind::folder : ZipEntryKind::file;
    bool known = false;
    for (const auto& t : impl->top) known = known || t.name == first;
    if (!known) impl->top.push_back({first, kind});
    impl->entries.push_back(std::move(e));
  }
  for (const auto& f : files) {
    if (folders.count(f)) {
      return std::unexpected(
          Error{0, fmt::format("\"{}\" of \"{}\" is both a file and a folder", f, impl->path)});
    }
  }
  for (auto& t : impl->top) {
    if (folders.count(t.name)) t.kind = ZipEntryKind::folder;
  }
  return ZipReader(std::move(impl));
}

std::expected<void, Error> ZipReader::Impl::extract_entry(int target, const Entry& e, std::uint64_t* done,
                                                             const Progress& progress) {
  const std::string shown = join(e.parts, e.parts.size());
  const std::size_t folder_count = e.is_folder ? e.parts.size() : e.parts.size() - 1;
  Fd parent;
  int at = target;
  for (std::size_t i = 0; i < folder_count; ++i) {
    NELVO_TRY(next, open_folder(at, e.parts[i], join(e.parts, i + 1)));
    parent = std::move(next);
    at = parent.get();
  }
  if (e.is_folder) return {};

  zip_file_t* file = zip_fopen_index(archive, e.index, 0);
  if (!file) {
    return std::unexpected(Error{0, fmt::format("cannot read \"{}\": {}", shown, zip_strerror(archive))});
  }
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> file_guard(file, zip_fclose);

  // Every write, sync and rename of the file goes through the file layer,
  // by descriptor of the folder walked above: never through a link.
  std::random_device rd;
  std::string temp;
  std::unique_ptr<LockedFile> out;
  const mode_t mode = (e.executable ? 0755 : 0644) & ~current_umask();
  for (int attempt = 0; attempt < 16 && !out; ++attempt) {
    temp = fmt::format("{}{:08x}{:08x}", kTempPrefix, rd(), rd());
    auto made = LockedFile::create_plain_at(at, temp, LockedFile::Plain::New, mode);
    if (made) {
      out = std::move(*made);
    } else if (made.error().code != EEXIST || attempt == 15) {
      return std::unexpected(Error{made.error().code, fmt::format("cannot create \"{}\": {}", shown, made.error().message)});
    }
  }
  auto fail = [&](std::string message, int code = 0) -> std::expected<void, Error> {
    out.reset();
    (void)remove_file_at(at, temp);
    return std::unexpected(Error{code, std::move(message)});
  };

  std::vector<char> buffer(kChunkBytes);
  std::uint64_t written = 0;
  for (;;) {
    const zip_int64_t n = zip_fread(file, buffer.data(), buffer.size());
    if (n < 0) return fail(fmt::format("cannot read \"{}\": {}", shown, zip_file_strerror(file)));
    if (n == 0) break;
    if (written + static_cast<std::uint64_t>(n) > e.size) {
      return fail(fmt::format("\"{}\" holds more data than its stated {} bytes", shown, e.size));
    }
    if (auto w = out->write_at(buffer.data(), static_cast<std::size_t>(n), static_cast<std::int64_t>(written)); !w) {
      return fail(fmt::format("cannot write \"{}\": {}", shown, w.error().message), w.error().code);
    }
    written += static_cast<std::uint64_t>(n);
    *done += static_cast<std::uint64_t>(n);
    if (progress) progress(*done);
  }
  if (written != e.size) {
    return fail(fmt::format("\"{}\" holds {} bytes, not its stated {}", shown, written, e.size));
  }
  if (e.mtime > 0) {
    const timespec times[2] = {{0, UTIME_OMIT}, {e.mtime, 0}};
    ::utimensat(at, temp.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
  // The file is renamed into place (and later into the program folder,
  // whose sync makes the names durable): its bytes reach the disk first, so
  // a power cut never leaves a named file without its content, and its name
  // is synced in its folder, so the staged tree is whole before it is moved.
  if (auto r = out->sync(); !r) return fail(fmt::format("cannot write \"{}\": {}", shown, r.error().message), r.error().code);
  out.reset();
  if (auto r = rename_file_at(at, temp, at, e.parts.back()); !r) {
    return fail(fmt::format("cannot put \"{}\" in place: {}", shown, r.error().message), r.error().code);
  }
  if (auto r = sync_folder_at(at); !r) {
    return std::unexpected(Error{r.error().code, fmt::format("cannot put \"{}\" in place: {}", shown, r.error().message)});
  }
  return {};
}

std::expected<void, Error> ZipReader::extract(std::string_view top_name, const std::filesystem::path& target,
                                                 const Progress& progress) {
  Fd root(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) {
    return std::unexpected(system_error(errno, "cannot open the folder", target));
  }
  bool found = false;
  std::uint64_t done = 0;
  TargetLock lock(root.get());
  if (lock.alone()) sweep_folders(root.get(), m_impl->entries, [&](const Entry& e) { return e.parts.front() == top_name; });
  lock.share();
  for (const auto& e : m_impl->entries) {
    if (e.parts.front() != top_name) continue;
    found = true;
    NELVO_TRY_VOID(m_impl->extract_entry(root.get(), e, &done, progress));
  }
  if (!found) return std::unexpected(Error{0, fmt::format("\"{}\" has no entry \"{}\"", m_impl->path, top_name)});
  return {};
}

std::expected<void, Error> ZipReader::extract_all(const std::filesystem::path& target, const Progress& progress) {
  Fd root(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) {
    return std::unexpected(system_error(errno, "cannot open the folder", target));
  }
  std::uint64_t done = 0;
  TargetLock lock(root.get());
  if (lock.alone()) sweep_folders(root.get(), m_impl->entries, [](const Entry&) { return true; });
  lock.share();
  for (const auto& e : m_impl->entries) {
    NELVO_TRY_VOID(m_impl->extract_entry(root.get(), e, &done, progress));
  }
  return {};
}

}  // namespace nelvo::platform
