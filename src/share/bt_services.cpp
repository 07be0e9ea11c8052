#include "share/bt_services.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "core/util.h"
#include "crypto/sha1.h"
#include "fs/fs.h"

namespace nelvo::share {

namespace {
std::mutex g_published_lock;
std::vector<overlay::record_shared_file> g_published;

ByteString transactions_file(const char* name) {
  if (!fs::g_fs) return {};
  const WideString folder = fs::g_fs->transactions_folder();
  if (folder.empty()) return {};
  return wide_to_utf8(folder) + name;
}

bool read_all(const ByteString& path, ByteString& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return n == 0;
}
}  // namespace

void tdht::publish_file(const overlay::record_shared_file& record, bool /*flag*/) {
  std::lock_guard lock(g_published_lock);
  g_published.push_back(record);
}

std::vector<overlay::record_shared_file> tdht::published() {
  std::lock_guard lock(g_published_lock);
  return g_published;
}

void tdht::clear_published() {
  std::lock_guard lock(g_published_lock);
  g_published.clear();
}

namespace tsync_pieces {

std::uint32_t piece_size_for(std::uint64_t file_size) {
  if (file_size <= 1024) return 0;
  if (file_size < (10ull << 20)) return 256u << 10;
  if (file_size < (50ull << 20)) return 512u << 10;
  if (file_size < (100ull << 20)) return 1u << 20;
  if (file_size < (1ull << 30)) return 2u << 20;
  return 4u << 20;
}

ByteString hash_piece_table() {
  ByteString table;
  const ByteString path = transactions_file("hash.tmp");
  if (path.empty() || !read_all(path, table)) return {};
  return crypto::TSha1::hash(table);
}

std::uint32_t append_piece_table(const ByteString& file_hash) {
  ByteString table;
  const ByteString source = transactions_file("hash.tmp");
  const ByteString index = transactions_file("local_index.db");
  if (source.empty() || !read_all(source, table)) return 0;
  int fd = ::open(index.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return 0;
  off_t end = ::lseek(fd, 0, SEEK_END);
  ByteString out;
  if (end == 0) {
    out = "IDNX";
    end = 4;
  }
  out += core::tutil::u64_to_bytes(1);
  out += core::tutil::u32_to_bytes(static_cast<std::uint32_t>(table.size()));
  out += file_hash;
  out += core::tutil::u32_to_bytes(1);
  out += table;
  bool ok = ::write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size());
  ::close(fd);
  return ok && end > 0 && end <= 0xFFFFFFFF ? static_cast<std::uint32_t>(end) : 0;
}

}  // namespace tsync_pieces
}  // namespace nelvo::share
