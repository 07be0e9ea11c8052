// The piece-hash index: index.db (committed), local_index.db (being built by
// the running indexing run), hash.tmp (the table of the file being hashed)
// and the serving files copied out for UDP.
//
// Record: [64-bit 1][32-bit table length][20-byte file hash][32-bit 1], then
// the table (20 bytes per piece). Offsets are 32-bit, so an index stays
// below 4 GiB.
//
// Appenders: the indexing thread (append_piece_table from hash.tmp,
// copy_piece_hashes), the torrent creators on their own threads
// (append_piece_table of a table they built in memory, through
// tsync_pieces: hash.tmp is the indexing run's alone) and the finished
// downloads (index_completed_download). Each opens its file, finds its end
// and writes its record there; those steps run under index_append_lock, one
// appender at a time in this process, so no two records are given the same
// offset. Committing or resetting local_index.db takes the same lock, so it
// never moves or removes the file under a record being written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "core/clock.h"
#include "core/bytes.h"
#include "core/util.h"
#include "crypto/sha1.h"
#include "share/file_io.h"
#include "share/index.h"

namespace nelvo::share {

namespace {

using core::tutil;

constexpr std::uint64_t k4GiB = 1ull << 32;
constexpr int kSeekTries = 10;
constexpr std::uint32_t kSeekPauseMs = 50;

// Held from finding an index file's end to the last byte of the record
// written there (or its removal after a failed write).
std::mutex& index_append_lock() {
  static std::mutex lock;
  return lock;
}

ByteString piece_head(std::uint32_t table_length, const ByteString& file_hash) {
  ByteString h;
  core::put_le64(h, 1);
  core::put_le32(h, table_length);
  h += file_hash;
  core::put_le32(h, 1);
  return h;
}

bool head_is_valid(std::string_view head) {
  return head.size() == kPieceHeadSize && core::le64_at(head, 0) == 1 && core::le32_at(head, 32) == 1;
}

// The end of the last whole record of an index file, or 0 when the header
// itself is not right. A torn record at the end (a crash during an append)
// lies past it.
std::uint64_t whole_records_end(int fd, std::uint64_t size) {
  if (size < kHeaderSize || io::read_at(fd, 0, kHeaderSize) != file_header("IDNX")) return 0;
  std::uint64_t pos = kHeaderSize;
  while (pos + kPieceHeadSize <= size) {
    const ByteString head = io::read_at(fd, pos, kPieceHeadSize);
    if (!head_is_valid(head)) break;
    const std::uint64_t next = pos + kPieceHeadSize + core::le32_at(head, 8);
    if (next > size) break;
    pos = next;
  }
  return pos;
}

// Opens an index file for appending: a new or empty file gets its header, a
// torn last record is cut off. Returns the append position (0 on failure).
std::uint64_t prepare_append(int fd) {
  const std::int64_t size = io::size_of(fd);
  if (size < 0) return 0;
  std::uint64_t end = size == 0 ? 0 : whole_records_end(fd, static_cast<std::uint64_t>(size));
  if (end == 0) {
    // Empty, or a header that is not ours: the file holds nothing readable.
    if (::ftruncate(fd, 0) != 0 || !io::write_at(fd, 0, file_header("IDNX"))) return 0;
    return kHeaderSize;
  }
  if (end < static_cast<std::uint64_t>(size) && ::ftruncate(fd, static_cast<off_t>(end)) != 0) return 0;
  return end;
}

// Copies `n` bytes from `from` at `from_offset` to `to` at `to_offset` in
// reads of at most 1024 bytes; false when a read comes short.
bool copy_range(int from, std::uint64_t from_offset, int to, std::uint64_t to_offset, std::uint64_t n) {
  std::uint64_t done = 0;
  while (done < n) {
    const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(1024, n - done));
    const ByteString part = io::read_at(from, from_offset + done, chunk);
    if (part.size() != chunk || !io::write_at(to, to_offset + done, part)) return false;
    done += chunk;
  }
  return true;
}

// Appends one record (`head`, then the table that `write_table(fd, at)`
// writes at `at`) to the index file at `path`, under the append lock. The
// record's offset, 0 on failure, which leaves the file as it was before.
template <class WriteTable>
std::uint32_t append_record(const std::filesystem::path& path, const ByteString& head, std::uint64_t table_length,
                            WriteTable&& write_table) {
  std::lock_guard appending(index_append_lock());
  platform::UniqueFd index = io::open_update(path);
  if (!index) return 0;
  const std::uint64_t offset = prepare_append(index.get());
  if (offset == 0 || offset + kPieceHeadSize + table_length >= k4GiB) return 0;
  if (!io::write_at(index.get(), offset, head) || !write_table(index.get(), offset + kPieceHeadSize)) {
    (void)::ftruncate(index.get(), static_cast<off_t>(offset));
    return 0;
  }
  return static_cast<std::uint32_t>(offset);
}

// The head at `offset` of an index file whose size is `size`, sought with the
// bounded retries of readers that share the file with its writers.
ByteString read_head_retrying(int fd, std::uint64_t offset) {
  for (int attempt = 0; attempt < kSeekTries; ++attempt) {
    const std::int64_t size = io::size_of(fd);
    if (size >= 0 && offset + kPieceHeadSize <= static_cast<std::uint64_t>(size))
      return io::read_at(fd, offset, kPieceHeadSize);
    core::sleep_ms(kSeekPauseMs);
  }
  return {};
}

}  // namespace

std::uint32_t tsync::piece_size_for(std::int64_t size) {
  if (size <= 1024) return 0;
  if (size < 10'485'760) return 262'144;
  if (size < 52'428'800) return 524'288;
  if (size < 104'857'600) return 1'048'576;
  if (size < 1'073'741'824) return 2'097'152;
  return 4'194'304;
}

std::uint64_t tsync::piece_count_for(std::int64_t size) {
  const std::uint32_t piece = piece_size_for(size);
  if (piece == 0) return 0;
  return (static_cast<std::uint64_t>(size) + piece - 1) / piece;
}

ByteString tsync::hash_piece_table() {
  ByteString table;
  if (!io::read_file(hash_file(), table, k4GiB)) return {};
  return crypto::TSha1::hash(table);
}

std::uint32_t tsync::append_piece_table(const ByteString& file_hash) {
  if (file_hash.size() != 20) return 0;
  platform::UniqueFd source = io::open_read(hash_file());
  if (!source) return 0;
  const std::int64_t table_length = io::size_of(source.get());
  if (table_length < 0 || table_length % 20 != 0 || static_cast<std::uint64_t>(table_length) >= k4GiB) return 0;
  const auto length = static_cast<std::uint64_t>(table_length);
  return append_record(local_index_file(), piece_head(static_cast<std::uint32_t>(length), file_hash), length,
                       [&](int to, std::uint64_t at) { return copy_range(source.get(), 0, to, at, length); });
}

std::uint32_t tsync::append_piece_table(const ByteString& file_hash, std::string_view table) {
  if (file_hash.size() != 20 || table.size() % 20 != 0 || table.size() >= k4GiB) return 0;
  return append_record(local_index_file(), piece_head(static_cast<std::uint32_t>(table.size()), file_hash),
                       table.size(), [&](int to, std::uint64_t at) { return io::write_at(to, at, table); });
}

void tsync::copy_piece_hashes(record_piece_index& entry) {
  if (entry.copied) return;
  platform::UniqueFd from = io::open_read(index_file());
  if (!from) return;
  const std::int64_t from_size = io::size_of(from.get());
  const ByteString head = io::read_at(from.get(), entry.offset, kPieceHeadSize);
  if (!head_is_valid(head) || head.substr(12, 20) != entry.hash) return;
  const std::uint32_t length = core::le32_at(head, 8);
  if (from_size < 0 || entry.offset + kPieceHeadSize + length > static_cast<std::uint64_t>(from_size)) return;
  const std::uint32_t offset = append_record(local_index_file(), head, length, [&](int to, std::uint64_t at) {
    return copy_range(from.get(), entry.offset + kPieceHeadSize, to, at, length);
  });
  if (offset == 0) return;
  entry.offset = offset;
  entry.copied = true;
}

LoadReport tsync::load_piece_index() {
  LoadReport report;
  platform::UniqueFd fd = io::open_read(index_file());
  if (!fd) return report;
  const std::int64_t signed_size = io::size_of(fd.get());
  if (signed_size < 0) return report;
  const auto size = static_cast<std::uint64_t>(signed_size);
  if (io::read_at(fd.get(), 0, kHeaderSize) != file_header("IDNX")) {
    report.stopped = "index.db: header is not IDNX";
    return report;
  }
  std::uint64_t pos = kHeaderSize;
  while (pos < size) {
    const ByteString head = io::read_at(fd.get(), pos, kPieceHeadSize);
    if (head.size() != kPieceHeadSize) {
      report.stopped = "index.db: record head cut short at offset " + std::to_string(pos);
      break;
    }
    if (!head_is_valid(head)) {
      report.stopped = "index.db: record constants are not 1 at offset " + std::to_string(pos);
      break;
    }
    const std::uint32_t length = core::le32_at(head, 8);
    const std::uint64_t next = pos + kPieceHeadSize + length;
    if (next > size || next > k4GiB) {
      report.stopped = "index.db: table of " + std::to_string(length) + " bytes runs past the end at offset " +
                       std::to_string(pos);
      break;
    }
    auto r = std::make_unique<record_piece_index>();
    r->offset = static_cast<std::uint32_t>(pos);
    r->length = length;
    r->hash = head.substr(12, 20);
    r->key = tutil::hash_sum16(r->hash);
    m_pieces.put(std::move(r));
    ++report.records;
    pos = next;
  }
  return report;
}

void tsync::reset_piece_index() {
  m_pieces.clear();
  std::lock_guard appending(index_append_lock());
  io::remove_file(local_index_file());
  io::remove_file(hash_file());
}

bool tsync::commit_piece_index() {
  m_pieces.clear();
  std::lock_guard appending(index_append_lock());
  io::remove_file(hash_file());
  const std::filesystem::path local = local_index_file();
  const std::filesystem::path index = index_file();
  if (local.empty() || index.empty()) return false;
  std::error_code ec;
  std::filesystem::create_directories(index.parent_path(), ec);
  platform::UniqueFd fd = io::open_read(local);
  if (!fd) {
    // This run built no table: the committed state is an empty index.
    io::remove_file(index);
    return true;
  }
  // The new index must be on disk before its name replaces the old one.
  if (::fsync(fd.get()) != 0) return false;
  fd.reset();
  if (::rename(local.c_str(), index.c_str()) == 0) return static_cast<bool>(platform::sync_folder_of(index));
  if (errno != EXDEV) return false;
  // Folders on two file systems: copy, then replace whole.
  ByteString bytes;
  if (!io::read_file(local, bytes, k4GiB)) return false;
  if (!platform::replace_file(index, bytes, 0600)) return false;
  io::remove_file(local);
  return true;
}

std::uint32_t tsync::index_completed_download(const ByteString& file_hash, std::uint64_t file_size,
                                              std::uint32_t piece_size, const std::vector<ByteString>& piece_hashes,
                                              const std::filesystem::path& piece_table_file) {
  std::uint32_t result = 0;
  const std::uint64_t pieces = piece_size == 0 ? 0 : (file_size + piece_size - 1) / piece_size;
  bool well_formed = file_hash.size() == 20 && pieces > 0 && piece_hashes.size() == pieces;
  for (const ByteString& h : piece_hashes) well_formed = well_formed && h.size() == 20;
  if (well_formed && pieces * 20 < k4GiB) {
    std::error_code ec;
    if (!index_file().empty()) std::filesystem::create_directories(index_file().parent_path(), ec);
    ByteString table;
    table.reserve(pieces * 20);
    for (const ByteString& h : piece_hashes) table += h;
    // The committed index is served from at once: the record is on disk first.
    result = append_record(index_file(), piece_head(static_cast<std::uint32_t>(table.size()), file_hash), table.size(),
                           [&](int to, std::uint64_t at) { return io::write_at(to, at, table) && ::fsync(to) == 0; });
  }
  if (!piece_table_file.empty()) io::remove_file(piece_table_file);
  return result;
}

platform::UniqueFd tsync::export_piece_table(const ByteString& file_hash, std::uint32_t offset) {
  platform::UniqueFd index = io::open_read(index_file());
  if (!index || file_hash.size() != 20) return {};
  if (io::read_at(index.get(), 0, kHeaderSize) != file_header("IDNX")) return {};
  const ByteString head = read_head_retrying(index.get(), offset);
  if (!head_is_valid(head)) return {};
  const std::uint32_t length = core::le32_at(head, 8);
  const std::int64_t size = io::size_of(index.get());
  if (size < 0 || static_cast<std::uint64_t>(size) < offset + kPieceHeadSize + length) return {};
  if (head.substr(12, 20) != file_hash) return {};
  const std::filesystem::path serving = serving_file(file_hash);
  std::error_code ec;
  std::filesystem::create_directories(serving.parent_path(), ec);
  if (ec) return {};
  // Written whole through a temporary file: a serving file, once there, is
  // reused as it is, so it must never be half written.
  auto writer = platform::AtomicFileWriter::create(serving, 0600);
  if (!writer) return {};
  ByteString body = file_header("IDNX") + head;
  bool ok = static_cast<bool>(writer->write(body));
  for (std::uint64_t done = 0; ok && done < length;) {
    const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(1024, length - done));
    const ByteString part = io::read_at(index.get(), offset + kPieceHeadSize + done, chunk);
    ok = part.size() == chunk && static_cast<bool>(writer->write(part));
    done += chunk;
  }
  if (!ok || !writer->commit()) return {};
  return io::open_read(serving);
}

void tsync::serve_piece_table_chunk(const ByteString& request, std::uint32_t record_offset,
                                    const std::function<void(const ByteString& reply)>& send) {
  if (request.size() < 29 || !send) return;
  ByteString reply = request;
  const ByteString file_hash = request.substr(1, 20);
  const std::uint32_t offset = core::le32_at(request, 25);
  platform::UniqueFd file = io::open_read(serving_file(file_hash));
  if (!file) file = export_piece_table(file_hash, record_offset);
  if (!file) {
    reply[0] = 22;
    send(reply);
    return;
  }
  const std::int64_t size = io::size_of(file.get());
  if (size < 0 || offset >= static_cast<std::uint64_t>(size)) {
    reply[0] = 23;
    send(reply);
    return;
  }
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(size) - offset, 1000));
  const ByteString data = io::read_at(file.get(), offset, want);
  if (data.size() != want) {
    reply[0] = 24;
    send(reply);
    return;
  }
  reply.resize(33);
  reply[0] = 21;
  ByteString size_field;
  core::put_le32(size_field, static_cast<std::uint32_t>(size));
  reply.replace(29, 4, size_field);
  reply += data;
  send(reply);
}

}  // namespace nelvo::share
